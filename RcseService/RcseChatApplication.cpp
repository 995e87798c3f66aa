// The chat application: one downlink event per notification. The events of
// one-to-one messages, typing, presence, registration, provisioning and
// end-user requests are here; file transfer, group chat and location sharing
// are in the files beside it.
#include "RcseService/RcseChatApplication.h"

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseAppTrace.h"
#include "RcseService/RcseEventRecords.h"
#include "RcseService/RcseIpcEventSender.h"

using rcseapp::TraceScope;
using rcseapp::traceArg;
using rcseapp::traceLength;

RcseChatApplication::RcseChatApplication(RcseIpcEventSender& sender) : m_sender(sender) {}

RcseChatApplication::~RcseChatApplication() = default;

// The members that build their own record end here; the two helpers below call Enqueue themselves,
// because this method is private to the class.
void RcseChatApplication::Send(IpcArgRecord& record) { (void)m_sender.Enqueue(record); }

// Taking the array by reference fixes its size at 22 and lets sizeof give the whole buffer, where
// a plain pointer would give only the pointer's size. When the time is not known, field 12 is left
// unset.
void RcseChatApplication::SetCurrentTime(IpcArgRecord& record, char (&buffer)[22]) {
  if (rcseapp::currentTimeString(buffer, sizeof buffer)) record.SetText12(buffer);
}

bool RcseChatApplication::IsAppRunning() { return m_sender.IsAppRunning(); }

void RcseChatApplication::StartHubUI() { TraceScope scope("RcseChatApplication::StartHubUI"); }

// 0 is a real command code here (kind 2), so an unknown kind has to give -1; a default of 0 would
// be taken for a group message.
int32_t RcseChatApplication::FailedRequestCode(int32_t kind) {
  switch (kind) {
    case 0: return 1;
    case 1: return 16;
    case 2: return 0;
    case 3: return 6;
    case 4: return 10;
    case 5: return 25;
    case 6: return 2059;
    case 7: return 2050;
    default: return -1;
  }
}

namespace {

// Events that carry the remote alone.
void remoteOnly(RcseIpcEventSender& sender, const char* method, int32_t code, const char* remote) {
  // The method name is passed in so that the trace shows the notification that was called and not
  // this shared helper.
  TraceScope scope(method);
  traceArg(method, "Remote = ", remote);
  IpcArgRecord record;
  record.SetCode(code);
  record.SetText3(remote);
  (void)sender.Enqueue(record);
}

// Events that carry the remote, a message id and an error.
void messageStatus(RcseIpcEventSender& sender, const char* method, int32_t code, const char* remote,
                   const char* messageId, int32_t error) {
  // The delivered, read and queued events share this layout and differ only in their code. The
  // error is copied to number 7 as it comes, with zero given no special treatment.
  TraceScope scope(method);
  traceArg(method, "Remote = ", remote);
  traceArg(method, "MessageId = ", messageId);
  traceArg(method, "Error = ", error);
  IpcArgRecord record;
  record.SetCode(code);
  record.SetText3(remote);
  record.SetText5(messageId);
  record.SetNumber7(error);
  (void)sender.Enqueue(record);
}

}  // namespace

// The four presence events differ only in the code: 69 and 54 for online and offline, 71 and 72
// for the local pair. The numbers are not in sequence, so one cannot be worked out from another.
void RcseChatApplication::OnOnline(const char* remote) {
  remoteOnly(m_sender, "RcseChatApplication::OnOnline", 69, remote);
}

void RcseChatApplication::OnOffline(const char* remote) {
  remoteOnly(m_sender, "RcseChatApplication::OnOffline", 54, remote);
}

void RcseChatApplication::OnLocalOnline(const char* remote) {
  remoteOnly(m_sender, "RcseChatApplication::OnLocalOnline", 71, remote);
}

void RcseChatApplication::OnLocalOffline(const char* remote) {
  remoteOnly(m_sender, "RcseChatApplication::OnLocalOffline", 72, remote);
}

void RcseChatApplication::OnMessageDelivered(const char* remote, const char* messageId, int32_t error) {
  messageStatus(m_sender, "RcseChatApplication::OnMessageDelivered", 50, remote, messageId, error);
}

void RcseChatApplication::OnMessageRead(const char* remote, const char* messageId, int32_t error) {
  messageStatus(m_sender, "RcseChatApplication::OnMessageRead", 51, remote, messageId, error);
}

void RcseChatApplication::OnMessageQueued(const char* remote, const char* messageId, int32_t error) {
  messageStatus(m_sender, "RcseChatApplication::OnMessageQueued", 1048, remote, messageId, error);
}

// Does not go through messageStatus because there is no error to report: number 7 stays unset
// here, where the helper would fill it.
void RcseChatApplication::OnMessageSending(const char* remote, const char* messageId) {
  static constexpr const char* Method = "RcseChatApplication::OnMessageSending";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "MessageId = ", messageId);
  IpcArgRecord record;
  record.SetCode(1057);
  record.SetText3(remote);
  record.SetText5(messageId);
  Send(record);
}

void RcseChatApplication::OnTyping(const char* contributionId, const char* remote, bool composing) {
  static constexpr const char* Method = "RcseChatApplication::OnTyping";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "Composing = ", int32_t(composing));
  IpcArgRecord record;
  // Two choices give four codes. Without a contribution id, composing sends 52 and its end 1013;
  // with one, 90 and 1014. Only null counts as no id: an empty text takes the second pair.
  if (!contributionId) record.SetCode(composing ? 52 : 1013);
  else record.SetCode(composing ? 90 : 1014);
  record.SetText23(contributionId);
  record.SetText3(remote);
  Send(record);
}

void RcseChatApplication::OnMessageReceived(const char* remote, const char* message, const char* messageId,
                                            const char* timeStamp, const char* nickName, bool deferred) {
  static constexpr const char* Method = "RcseChatApplication::OnMessageReceived";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  // Only the length is traced, which keeps the message's content out of the trace.
  traceLength(Method, "Message length = ", message);
  traceArg(Method, "MessageId = ", messageId);
  traceArg(Method, "TimeStamp = ", timeStamp);
  traceArg(Method, "Remote nick name = ", nickName);
  traceArg(Method, "Deferred = ", int32_t(deferred));
  IpcArgRecord record;
  record.SetCode(53);
  // Two times travel in this event: text 2 is the time stamp given with the message, text 12 the
  // service's own time at the moment of handing over. For a deferred message they can lie far
  // apart.
  record.SetText2(timeStamp);
  record.SetText3(remote);
  record.SetText4(message);
  record.SetText5(messageId);
  // Deferred is sent as 2, not 1, so the receiver must not test this field for 1.
  record.SetNumber8(deferred ? 2 : 0);
  record.SetText10(nickName);
  // Declared in this frame, not inside SetCurrentTime, because the text must still exist when Send
  // runs.
  char now[22];
  SetCurrentTime(record, now);
  Send(record);
  StartHubUI();
}

// Carries both ids of one message, the local number and the message id text, so the receiver can
// connect the two.
void RcseChatApplication::OnMessageStored(const char* remote, uint32_t localId, const char* messageId) {
  static constexpr const char* Method = "RcseChatApplication::OnMessageStored";
  TraceScope scope(Method);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "MessageId = ", messageId);
  IpcArgRecord record;
  record.SetCode(66);
  record.SetText3(remote);
  record.SetText5(messageId);
  // The record's field is signed, so a local id above 2147483647 goes out negative: 4294967295
  // becomes -1. Converting back to unsigned restores it. The trace widens to 64 bits instead and
  // shows the original number.
  record.SetNumber22(int32_t(localId));
  Send(record);
}

// From here to OnEndUserAgreementRequired, RcseEventRecords fills the record, code included; these
// methods only trace the arguments and send. A change to the layout of such an event therefore
// belongs there.
void RcseChatApplication::OnLocalRegistered(int32_t status) {
  static constexpr const char* Method = "RcseChatApplication::OnLocalRegistered";
  TraceScope scope(Method);
  traceArg(Method, "Status = ", status);
  IpcArgRecord record;
  RcseEventRecords::OnLocalRegistered(record, status);
  Send(record);
}

void RcseChatApplication::OnLocalUnRegistered(int32_t status) {
  static constexpr const char* Method = "RcseChatApplication::OnLocalUnRegistered";
  TraceScope scope(Method);
  traceArg(Method, "Status = ", status);
  IpcArgRecord record;
  RcseEventRecords::OnLocalUnRegistered(record, status);
  Send(record);
}

void RcseChatApplication::OnSignInFailed(int32_t reason) {
  static constexpr const char* Method = "RcseChatApplication::OnSignInFailed";
  TraceScope scope(Method);
  traceArg(Method, "Reason = ", reason);
  IpcArgRecord record;
  RcseEventRecords::OnSignInFailed(record, reason);
  Send(record);
}

// Has no argument, so the record holds just what RcseEventRecords puts into it.
void RcseChatApplication::OnLocaRegistering() {
  TraceScope scope("RcseChatApplication::OnLocaRegistering");
  IpcArgRecord record;
  RcseEventRecords::OnLocaRegistering(record);
  Send(record);
}

void RcseChatApplication::OnLocalProvisioning() {
  TraceScope scope("RcseChatApplication::OnLocalProvisioning");
  IpcArgRecord record;
  RcseEventRecords::OnLocalProvisioning(record);
  Send(record);
}

void RcseChatApplication::OnProvisioningFailed(int32_t reason, int32_t bearer) {
  static constexpr const char* Method = "RcseChatApplication::OnProvisioningFailed";
  TraceScope scope(Method);
  traceArg(Method, "Reason = ", reason);
  traceArg(Method, "Bearer = ", bearer);
  IpcArgRecord record;
  RcseEventRecords::OnProvisioningFailed(record, reason, bearer);
  Send(record);
}

void RcseChatApplication::OnMsisdnRequired(int32_t code) {
  static constexpr const char* Method = "RcseChatApplication::OnMsisdnRequired";
  TraceScope scope(Method);
  traceArg(Method, "Code = ", code);
  IpcArgRecord record;
  RcseEventRecords::OnMsisdnRequired(record, code);
  Send(record);
}

void RcseChatApplication::OnAdvertisingService(const char* imsi) {
  static constexpr const char* Method = "RcseChatApplication::OnAdvertisingService";
  TraceScope scope(Method);
  traceArg(Method, "Text = ", imsi);
  IpcArgRecord record;
  RcseEventRecords::OnAdvertisingService(record, imsi);
  Send(record);
}

void RcseChatApplication::OnMsisdnProvided(const char* msisdn) {
  static constexpr const char* Method = "RcseChatApplication::OnMsisdnProvided";
  TraceScope scope(Method);
  traceArg(Method, "MSISDN = ", msisdn);
  IpcArgRecord record;
  RcseEventRecords::OnMsisdnProvided(record, msisdn);
  Send(record);
}

// Subject and text are traced by length only, while the two button texts are traced in full.
void RcseChatApplication::OnEndUserConfirmation(const char* requestId, int32_t type, const char* subject,
                                                const char* text, const char* acceptText, const char* rejectText) {
  static constexpr const char* Method = "RcseChatApplication::OnEndUserConfirmation";
  TraceScope scope(Method);
  traceArg(Method, "RequestId = ", requestId);
  traceArg(Method, "Type = ", type);
  traceLength(Method, "Subject length = ", subject);
  traceLength(Method, "Text length = ", text);
  traceArg(Method, "Accept = ", acceptText);
  traceArg(Method, "Reject = ", rejectText);
  IpcArgRecord record;
  RcseEventRecords::OnEndUserConfirmation(record, requestId, type, subject, text, acceptText, rejectText);
  Send(record);
}

// The flags are passed on as they come, without being interpreted here.
void RcseChatApplication::OnEndUserAgreementRequired(const char* firstText, const char* secondText, int32_t flags) {
  static constexpr const char* Method = "RcseChatApplication::OnEndUserAgreementRequired";
  TraceScope scope(Method);
  traceLength(Method, "First text length = ", firstText);
  traceLength(Method, "Second text length = ", secondText);
  traceArg(Method, "Flags = ", flags);
  IpcArgRecord record;
  RcseEventRecords::OnEndUserAgreementRequired(record, firstText, secondText, flags);
  Send(record);
}

// Tells the application that its request could not be matched to a local id. For kind 5 and local
// id 12 the event is 1055 with 25 in number 7 and 12 in number 22.
void RcseChatApplication::OnFailedToMapLocalId(int32_t kind, const char* remote, uint32_t localId) {
  static constexpr const char* Method = "RcseChatApplication::OnFailedToMapLocalId";
  TraceScope scope(Method);
  traceArg(Method, "Kind = ", kind);
  traceArg(Method, "Remote = ", remote);
  traceArg(Method, "LocalId = ", int64_t(localId));
  IpcArgRecord record;
  record.SetCode(1055);
  record.SetText3(remote);
  // Number 7 holds a command code in this event, not an error as in the message status events; a
  // kind outside 0 to 7 is still sent, with -1.
  record.SetNumber7(FailedRequestCode(kind));
  record.SetNumber22(int32_t(localId));
  Send(record);
}
