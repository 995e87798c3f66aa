// The chat application's file-transfer events: offers, start, progress,
// completion, cancellation, queuing, thumbnails and automatic rejections.
#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseAppTrace.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseIpcEventSender.h"

using rcseapp::TraceScope;
using rcseapp::traceArg;

namespace {

// The trace name of an automatic rejection's reason.
const char* rejectReasonName(int32_t reason) {
  // The name is for the trace alone; the record gets the raw number. A reason outside these three,
  // such as -405, reads as NA in the trace and still goes out as -405.
  switch (reason) {
    case -401: return "KRcseIpcFtAutoRejectReasonNoSpace";
    case -402: return "KRcseIpcFtAutoRejectReasonTooBig";
    case -403: return "KRcseIpcFtAutoRejectReasonWrongFormat";
    default: return "NA";
  }
}

}  // namespace

// Builds a record with code 55 from the offer and hands it to Send. Values are placed by slot
// number, and the deferred offer below uses the same slots for the values the two have in common,
// so a change of slot here has to be made there too.
void RcseChatApplication::OnFileTransferRequest(const char* remote, const char* fileName, uint32_t size,
                                                const char* sessionId, const char* contributionId,
                                                const char* nickName, const char* timeStamp) {
  static constexpr const char* Method = "RcseChatApplication::OnFileTransferRequest";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "Filename = ", fileName);
  // Widened to 64 bits so that the trace shows the size as an unsigned number: 3000000000 stays
  // 3000000000, though the record holds it as a negative int32_t.
  traceArg(Method, "Size = ", int64_t(size));
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "Remote nick name = ", nickName);
  traceArg(Method, "TimeStamp = ", timeStamp);
  IpcArgRecord record;
  record.SetCode(55);
  record.SetText2(timeStamp);
  record.SetText3(remote);
  record.SetText6(fileName);
  record.SetText10(nickName);
  // The buffer belongs to the whole function, not to an inner block, so its storage is still there
  // when Send runs after SetCurrentTime has been given both it and the record.
  char now[22];
  SetCurrentTime(record, now);
  // The slot takes a signed 32-bit number, so a size from 2147483648 up turns negative: 3000000000
  // becomes -1294967296. Converting the number back to uint32_t gives the size again.
  record.SetNumber19(int32_t(size));
  record.SetText23(sessionId);
  record.SetText24(contributionId);
  Send(record);
}

// Adds the url, the IMDN message id, the note and the thumbnail flag to the values of the plain
// offer. Code 1024 in place of 55 tells the two offers apart.
void RcseChatApplication::OnDeferredFileTransferRequest(const char* remote, const char* fileName, uint32_t size,
                                                        const char* sessionId, const char* url,
                                                        const char* imdnMessageId, const char* contributionId,
                                                        const char* nickName, bool hasThumbnail, int32_t note,
                                                        const char* timeStamp) {
  static constexpr const char* Method = "RcseChatApplication::OnDeferredFileTransferRequest";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "Filename = ", fileName);
  traceArg(Method, "Size = ", int64_t(size));
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Url = ", url);
  traceArg(Method, "ImdnMessageId = ", imdnMessageId);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "Remote nick name = ", nickName);
  traceArg(Method, "Thumbnail = ", int32_t(hasThumbnail));
  traceArg(Method, "Note = ", note);
  traceArg(Method, "TimeStamp = ", timeStamp);
  IpcArgRecord record;
  record.SetCode(1024);
  record.SetText2(timeStamp);
  record.SetText3(remote);
  record.SetText4(url);
  record.SetText5(imdnMessageId);
  record.SetText6(fileName);
  record.SetNumber7(note);
  // Number 8 depends on the code for its meaning: 1 marks a thumbnail here, 2 a deferred file in
  // OnFileQueued and 4 a resumable transfer in OnFileTransferCanceled.
  record.SetNumber8(hasThumbnail ? 1 : 0);
  record.SetText10(nickName);
  char now[22];
  SetCurrentTime(record, now);
  record.SetNumber19(int32_t(size));
  record.SetText23(sessionId);
  record.SetText24(contributionId);
  Send(record);
}

// Names the transfer by remote party and session id, the pair that the progress, completion and
// cancellation events repeat, so they can be matched to this one.
void RcseChatApplication::OnFileTransferStarted(const char* remote, const char* sessionId) {
  static constexpr const char* Method = "RcseChatApplication::OnFileTransferStarted";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  IpcArgRecord record;
  record.SetCode(56);
  record.SetText3(remote);
  record.SetText23(sessionId);
  Send(record);
}

void RcseChatApplication::OnFileTransferProgress(const char* remote, const char* sessionId, int32_t percent) {
  static constexpr const char* Method = "RcseChatApplication::OnFileTransferProgress";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Prosentage = ", percent);
  IpcArgRecord record;
  record.SetCode(57);
  record.SetText3(remote);
  // The percentage goes out as given, with no clamping here, so keeping it within 0 to 100 is up
  // to the caller. The completion events put their 100 in this same slot.
  record.SetNumber17(percent);
  record.SetText23(sessionId);
  Send(record);
}

// Differs from OnFileTransferCompleted in its code, 1020 instead of 67, and in carrying a message
// id in text 5.
void RcseChatApplication::OnFileUploadCompleted(const char* remote, const char* sessionId, const char* messageId) {
  static constexpr const char* Method = "RcseChatApplication::OnFileUploadCompleted";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "MessageId = ", messageId);
  IpcArgRecord record;
  record.SetCode(1020);
  record.SetText3(remote);
  record.SetText5(messageId);
  // Zero stands for no error: OnFileTransferCanceled puts its error in this same slot.
  record.SetNumber7(0);
  record.SetNumber17(100);
  record.SetText23(sessionId);
  Send(record);
}

void RcseChatApplication::OnFileTransferCompleted(const char* remote, const char* sessionId) {
  static constexpr const char* Method = "RcseChatApplication::OnFileTransferCompleted";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  IpcArgRecord record;
  record.SetCode(67);
  record.SetText3(remote);
  record.SetNumber7(0);
  // Set outright, so the transfer ends at 100 even if the last progress event said less, say 97.
  record.SetNumber17(100);
  record.SetText23(sessionId);
  Send(record);
}

void RcseChatApplication::OnFileTransferCanceled(const char* remote, const char* sessionId, int32_t error,
                                                 bool resumable) {
  static constexpr const char* Method = "RcseChatApplication::OnFileTransferCanceled";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Error = ", error);
  traceArg(Method, "Resumable = ", int32_t(resumable));
  IpcArgRecord record;
  record.SetCode(68);
  record.SetText3(remote);
  record.SetNumber7(error);
  // Resumable is sent as 4, not 1, so a receiver testing for 1 would miss it.
  record.SetNumber8(resumable ? 4 : 0);
  record.SetText23(sessionId);
  Send(record);
}

// Ties the local id to the session id. The start, progress, completion and cancellation events
// carry the session id without the local id, so this is the link between them.
void RcseChatApplication::OnFileQueued(const char* remote, uint32_t localId, const char* sessionId, bool deferred) {
  static constexpr const char* Method = "RcseChatApplication::OnFileQueued";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Deferred = ", int32_t(deferred));
  IpcArgRecord record;
  record.SetCode(70);
  record.SetText3(remote);
  record.SetNumber8(deferred ? 2 : 0);
  record.SetNumber22(int32_t(localId));
  record.SetText23(sessionId);
  Send(record);
}

// Shares code 70 with OnFileQueued. The two are told apart by their slots: a group file has the
// contribution id in text 24 and an error in number 7, a one-to-one file has the remote party in
// text 3 and the deferred flag in number 8.
void RcseChatApplication::OnGroupChatFileQueued(const char* contributionId, uint32_t localId, const char* sessionId,
                                                int32_t error) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatFileQueued";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Error = ", error);
  IpcArgRecord record;
  record.SetCode(70);
  record.SetNumber7(error);
  record.SetNumber22(int32_t(localId));
  record.SetText23(sessionId);
  record.SetText24(contributionId);
  Send(record);
}

void RcseChatApplication::OnFileThumbLoaded(const char* remote, const char* sessionId, const char* fileName) {
  static constexpr const char* Method = "RcseChatApplication::OnFileThumbLoaded";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "SessionId = ", sessionId);
  traceArg(Method, "Filename = ", fileName);
  IpcArgRecord record;
  record.SetCode(1022);
  record.SetText3(remote);
  record.SetText6(fileName);
  record.SetText23(sessionId);
  Send(record);
}

// No session id or time stamp goes with this event, so the remote party, file name, size and
// contribution id are what identify the refused offer.
void RcseChatApplication::OnIncomingFileAutoRejected(const char* remote, const char* fileName, uint32_t size,
                                                     int32_t reason, const char* contributionId,
                                                     const char* nickName) {
  static constexpr const char* Method = "RcseChatApplication::OnIncomingFileAutoRejected";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "Filename = ", fileName);
  traceArg(Method, "Size = ", int64_t(size));
  traceArg(Method, "Reason = ", rejectReasonName(reason));
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "Remote nick name = ", nickName);
  IpcArgRecord record;
  record.SetCode(1010);
  record.SetText3(remote);
  record.SetText6(fileName);
  record.SetNumber7(reason);
  record.SetText10(nickName);
  record.SetNumber19(int32_t(size));
  record.SetText24(contributionId);
  Send(record);
}
