// The video-share application's events.
#include "RcseService/RcseVsApplication.h"

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseAppEventBuilders.h"
#include "RcseService/RcseAppTrace.h"
#include "RcseService/RcseIpcEventSender.h"
#include "RcseService/RcseVsInterface.h"

using rcseapp::autoRejectReasonName;
using rcseapp::sendSessionEvent;
using rcseapp::TraceScope;
using rcseapp::traceArg;
using rcseapp::traceLength;

// Nothing is called on the arguments here. The object becomes the camera target only when an
// RcseVsInterface is made with it; the destructor withdraws it from there.
RcseVsApplication::RcseVsApplication(RcseCallMonitor* callMonitor, RcseIpcEventSender& sender, RcseIpcMediaPath& media)
    : m_callMonitor(callMonitor), m_sender(sender), m_media(media) {}

// The camera input never reports to an application that is gone.
RcseVsApplication::~RcseVsApplication() { RcseVsInterface::ForgetCameraTarget(this); }

// Shows the pattern of the events here: trace the arguments, fill a record whose code names the
// event, and queue it. The result of Enqueue is dropped, so the caller does not learn of an event
// that was not queued.
void RcseVsApplication::OnImageShareRequest(const char* remote, const char* fileName, uint32_t size,
                                            const char* sessionId, const char* nickName) {
  static constexpr const char* Method = "RcseVsApplication::OnImageShareRequest";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "Filename = ", fileName);
  // Widened to 64 bits so that a large unsigned size is traced as a positive number.
  traceArg(Method, "Size = ", int64_t(size));
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Remote nick name = ", nickName);
  IpcArgRecord record;
  record.SetCode(58);
  record.SetText3(remote);
  record.SetText6(fileName);
  // The record takes the size as a signed number with the same bits: 3000000000 goes in as
  // -1294967296, and a reader has to turn it back to unsigned.
  record.SetNumber19(int32_t(size));
  record.SetText23(sessionId);
  record.SetText10(nickName);
  (void)m_sender.Enqueue(record);
}

// Events made up of just a party and a session id go through the shared helper, with the code as
// the only difference.
void RcseVsApplication::OnImageShareStarted(const char* remote, const char* sessionId) {
  sendSessionEvent(m_sender, "RcseVsApplication::OnImageShareStarted", 59, remote, sessionId);
}

// The percentage is handed on as received, with no range check here.
void RcseVsApplication::OnImageShareProgress(const char* remote, const char* sessionId, int32_t percent) {
  rcseapp::sendSessionProgress(m_sender, "RcseVsApplication::OnImageShareProgress", 60, remote, sessionId, percent);
}

// Built by hand because it carries two fixed numbers besides the party and session: 100 in number
// 17 and 0 in number 7, the field where OnImageShareCanceled puts its error.
void RcseVsApplication::OnImageShareCompleted(const char* remote, const char* sessionId) {
  static constexpr const char* Method = "RcseVsApplication::OnImageShareCompleted";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  IpcArgRecord record;
  record.SetCode(91);
  record.SetText3(remote);
  record.SetText23(sessionId);
  record.SetNumber17(100);
  record.SetNumber7(0);
  (void)m_sender.Enqueue(record);
}

// Number 7 holds the error unchanged. Unlike the completed event, this one sets no number 17.
void RcseVsApplication::OnImageShareCanceled(const char* remote, const char* sessionId, int32_t error) {
  static constexpr const char* Method = "RcseVsApplication::OnImageShareCanceled";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Error = ", error);
  IpcArgRecord record;
  record.SetCode(92);
  record.SetText3(remote);
  record.SetText23(sessionId);
  record.SetNumber7(error);
  (void)m_sender.Enqueue(record);
}

void RcseVsApplication::OnImageShareFileQueued(const char* remote, uint32_t localId, const char* sessionId,
                                               bool flag) {
  static constexpr const char* Method = "RcseVsApplication::OnImageShareFileQueued";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "nLocalId = ", int64_t(localId));
  traceArg(Method, "SessionId = ", sessionId);
  IpcArgRecord record;
  record.SetCode(93);
  record.SetText3(remote);
  record.SetText23(sessionId);
  record.SetNumber22(int32_t(localId));
  // The flag travels as 2 or 0, not as 1 or 0, and it is not traced.
  record.SetNumber8(flag ? 2 : 0);
  (void)m_sender.Enqueue(record);
}

// Leaves only the entry and exit traces; no record is queued, so the phone application is not
// told.
void RcseVsApplication::OnLocalUnRegistered() { TraceScope scope("RcseVsApplication::OnLocalUnRegistered"); }

void RcseVsApplication::OnIncomingImageAutoRejected(const char* remote, const char* fileName, uint32_t size,
                                                    int32_t reason, const char* nickName) {
  static constexpr const char* Method = "RcseVsApplication::OnIncomingImageAutoRejected";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "Filename = ", fileName);
  traceArg(Method, "Size = ", int64_t(size));
  // The name is for the trace alone; the record carries the reason as a number.
  traceArg(Method, "Reason = ", autoRejectReasonName(reason));
  traceArg(Method, "Remote nick name = ", nickName);
  IpcArgRecord record;
  record.SetCode(1011);
  record.SetText3(remote);
  record.SetText6(fileName);
  record.SetNumber19(int32_t(size));
  record.SetNumber7(reason);
  record.SetText10(nickName);
  (void)m_sender.Enqueue(record);
}

void RcseVsApplication::OnVideoShareRequest(const char* remote, const char* message, const char* sessionId,
                                            const char* nickName) {
  static constexpr const char* Method = "RcseVsApplication::OnVideoShareRequest";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  // Only the length of the message is traced, which keeps its wording out of the trace; the record
  // carries the full text.
  traceLength(Method, "Message length = ", message);
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Remote nick name = ", nickName);
  IpcArgRecord record;
  record.SetCode(61);
  record.SetText3(remote);
  record.SetText4(message);
  record.SetText23(sessionId);
  record.SetText10(nickName);
  (void)m_sender.Enqueue(record);
}

// The local id is the one given to RcseVsInterface::startVsOut. It comes back here beside the
// newly made session id, so this event ties the request to the session that later events name.
void RcseVsApplication::OnVideoShareQueued(const char* remote, uint32_t localId, const char* sessionId) {
  static constexpr const char* Method = "RcseVsApplication::OnVideoShareQueued";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "SessionId = ", sessionId);
  IpcArgRecord record;
  record.SetCode(88);
  record.SetText3(remote);
  record.SetNumber22(int32_t(localId));
  record.SetText23(sessionId);
  (void)m_sender.Enqueue(record);
}

// RcseVsInterface passes 0 for an incoming share. For an outgoing one it passes 1 when the remote
// side's video session has the orientation extension, and 2 otherwise.
void RcseVsApplication::OnVideoShareStarted(const char* remote, const char* sessionId, int32_t orientationMode) {
  static constexpr const char* Method = "RcseVsApplication::OnVideoShareStarted";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Orientation = ", orientationMode);
  IpcArgRecord record;
  record.SetCode(62);
  record.SetText3(remote);
  record.SetText23(sessionId);
  record.SetNumber16(orientationMode);
  (void)m_sender.Enqueue(record);
}

// RcseVsInterface keeps the party and session id until this call, so both are still filled in
// although the share is over.
void RcseVsApplication::OnVideoShareTerminated(const char* remote, const char* sessionId) {
  sendSessionEvent(m_sender, "RcseVsApplication::OnVideoShareTerminated", 89, remote, sessionId);
}

// RcseVsInterface reports the remote side's figures with direction 1 and the local ones with 0.
// Packet loss uses number 7, which holds an error or a reason in other events, so the field can be
// read only together with the code.
void RcseVsApplication::OnVideoShareCallHealth(int32_t direction, int32_t latency, int32_t packetLoss) {
  static constexpr const char* Method = "RcseVsApplication::OnVideoShareCallHealth";
  TraceScope scope(Method);
  traceArg(Method, "Direction = ", direction);
  traceArg(Method, "Latency = ", latency);
  traceArg(Method, "PktLoss = ", packetLoss);
  IpcArgRecord record;
  record.SetCode(98);
  record.SetNumber21(direction);
  record.SetNumber20(latency);
  record.SetNumber7(packetLoss);
  (void)m_sender.Enqueue(record);
}

// Media bypasses the event records and goes straight to the media path. RcseVsInterface calls this
// once per NAL unit, with its length prefix, and also for its packet-loss notice. The call leaves
// no entry or exit trace, unlike the events.
bool RcseVsApplication::OnVideoShareMediaSample(const uint8_t* bytes, uint32_t length) {
  return m_media.WriteMedia(bytes, length);
}

// The observer is the camera source that receives the phone's frames. It has to stay alive until
// OnVideoShareCloseMedia has been called with the same pointer.
void RcseVsApplication::OnVideoShareOpenMedia(IPenlarkUplinkMediaObserver* observer) {
  TraceScope scope("RcseVsApplication::OnVideoShareOpenMedia");
  (void)m_media.SetMediaObserver(observer);
}

// Called from the camera source's close and, if it is still registered, from its destructor, so
// the datapath lets go of it before the object is gone.
void RcseVsApplication::OnVideoShareCloseMedia(IPenlarkUplinkMediaObserver* observer) {
  TraceScope scope("RcseVsApplication::OnVideoShareCloseMedia");
  (void)m_media.ClearMediaObserver(observer);
}

// RcseVsInterface calls this when the rotation of a received sample differs from the last one, not
// for each sample. Number 8 is also the flag field of OnImageShareFileQueued; the code tells them
// apart.
void RcseVsApplication::OnUpdateReceivingRotation(int32_t rotation) {
  static constexpr const char* Method = "RcseVsApplication::OnUpdateReceivingRotation";
  TraceScope scope(Method);
  traceArg(Method, "Rotation = ", rotation);
  IpcArgRecord record;
  record.SetCode(1026);
  record.SetNumber8(rotation);
  (void)m_sender.Enqueue(record);
}
