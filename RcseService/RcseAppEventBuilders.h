#pragma once
// Downlink events that the chat and video-share applications build alike:
// one traced operation, one record, handed to the sender once (the result is
// not looked at).
#include <cstdint>

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseAppTrace.h"
#include "RcseService/RcseIpcEventSender.h"

namespace rcseapp {

// The trace name of an automatic rejection's reason.
inline const char* autoRejectReasonName(int32_t reason) {
  switch (reason) {
    case -401: return "KRcseIpcFtAutoRejectReasonNoSpace";
    case -402: return "KRcseIpcFtAutoRejectReasonTooBig";
    case -403: return "KRcseIpcFtAutoRejectReasonWrongFormat";
    default: return "NA";
  }
}

// Events that carry the remote and the session id alone.
inline void sendSessionEvent(RcseIpcEventSender& sender, const char* method, int32_t code, const char* remote,
                             const char* sessionId) {
  TraceScope scope(method);
  traceArg(method, "Remote = ", remote);
  traceArg(method, "SessionId = ", sessionId);
  IpcArgRecord record;
  record.SetCode(code);
  record.SetText3(remote);
  record.SetText23(sessionId);
  (void)sender.Enqueue(record);
}

// Events that carry the remote, the session id and how far a transfer has come.
inline void sendSessionProgress(RcseIpcEventSender& sender, const char* method, int32_t code, const char* remote,
                                const char* sessionId, int32_t percent) {
  TraceScope scope(method);
  traceArg(method, "Remote = ", remote);
  traceArg(method, "SessionId = ", sessionId);
  traceArg(method, "Prosentage = ", percent);
  IpcArgRecord record;
  record.SetCode(code);
  record.SetText3(remote);
  record.SetNumber17(percent);
  record.SetText23(sessionId);
  (void)sender.Enqueue(record);
}

}  // namespace rcseapp
