// The chat application's group-chat events: creation, invitations, the
// session's life, participants, messages and their fate, and the answers to
// the group-chat queries.
#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseAppTrace.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseIpcEventSender.h"
#include "RcseService/RcseIpcTokenList.h"

using rcseapp::TraceScope;
using rcseapp::traceArg;
using rcseapp::traceLength;

namespace {

// The text of a list argument (null for no list or an empty one).
const char* const* listAddress(const IpcTokenList* list) {
  // The static gives a null text pointer an address that stays valid after the return, so a caller
  // without a list still gets a pointer it may dereference, not a null one. A plain local variable
  // would leave that pointer dangling.
  static const char* const kNone = nullptr;
  return list ? list->TextAddress() : &kNone;
}

// Traces the number of entries, not their text. A null list is traced as 0, so it looks the same
// as an empty one.
void traceList(const char* method, const char* name, const IpcTokenList* list) {
  traceArg(method, name, int64_t(list ? list->Count() : 0));
}

// Events that carry the contribution id and a message id.
void groupMessageStatus(RcseIpcEventSender& sender, const char* method, int32_t code, const char* contributionId,
                        const char* messageId) {
  // The scope and the trace lines use the name passed in, so the trace shows the public event and
  // not this helper.
  TraceScope scope(method);
  traceArg(method, "ContributionId = ", contributionId);
  traceArg(method, "MessageId = ", messageId);
  // This free function puts the record on the sender it was given, rather than going through Send.
  // The result of Enqueue is dropped, so the caller gets no word of whether the record was queued.
  IpcArgRecord record;
  record.SetCode(code);
  record.SetText5(messageId);
  record.SetText23(contributionId);
  (void)sender.Enqueue(record);
}

}  // namespace

// Links the local id to the contribution id, the key by which the session, participant and message
// events below name the group.
void RcseChatApplication::OnGroupCreated(uint32_t localId, const char* contributionId, int32_t canSendFiles) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupCreated";
  TraceScope scope(Method);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "CanSendFiles = ", canSendFiles);
  IpcArgRecord record;
  record.SetCode(73);
  // Passed on as the number received, not reduced to 0 or 1 as SendGroupChatInvitation does with
  // its bool.
  record.SetNumber14(canSendFiles);
  record.SetNumber22(int32_t(localId));
  // Group events put the contribution id in text 23 and, where there is one, the conference id in
  // text 24. The file-transfer events use 23 for the session id and 24 for the contribution id, so
  // the slots can't be read without the code.
  record.SetText23(contributionId);
  Send(record);
}

void RcseChatApplication::OnGroupRejoining(uint32_t localId, const char* contributionId) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupRejoining";
  TraceScope scope(Method);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "ContributionId = ", contributionId);
  IpcArgRecord record;
  record.SetCode(1004);
  record.SetNumber22(int32_t(localId));
  record.SetText23(contributionId);
  Send(record);
}

// Shared body of the two invitation events. Both go out with code 74, so kind, stored in number 7,
// is what separates them: -1 from OnIncomingGroupChat and 3 from OnExistingGroupChat.
void RcseChatApplication::SendGroupChatInvitation(const char* method, int32_t kind, const char* contributionId,
                                                  const char* conferenceId, const char* creator,
                                                  const IpcTokenList* participants, const char* message,
                                                  bool canSendFiles) {
  TraceScope scope(method);
  traceArg(method, "ContributionId = ", contributionId);
  traceArg(method, "ConferenceId = ", conferenceId);
  traceArg(method, "Creator = ", creator);
  traceList(method, "Participants = ", participants);
  // The length is traced in place of the text, which keeps the message body out of the trace.
  traceLength(method, "Message length = ", message);
  traceArg(method, "CanSendFiles = ", int32_t(canSendFiles));
  IpcArgRecord record;
  record.SetCode(74);
  record.SetText3(creator);
  record.SetText4(message);
  record.SetNumber7(kind);
  record.SetNumber14(canSendFiles ? 1 : 0);
  record.SetText23(contributionId);
  record.SetText24(conferenceId);
  // A missing participant list still fills this slot, with the address of a null text, so the slot
  // is set in both cases.
  record.SetList25(listAddress(participants));
  Send(record);
}

void RcseChatApplication::OnIncomingGroupChat(const char* contributionId, const char* conferenceId,
                                              const char* creator, const IpcTokenList* participants,
                                              const char* message, bool canSendFiles) {
  SendGroupChatInvitation("RcseChatApplication::OnIncomingGroupChat", -1, contributionId, conferenceId, creator,
                          participants, message, canSendFiles);
}

void RcseChatApplication::OnExistingGroupChat(const char* contributionId, const char* conferenceId,
                                              const char* creator, const IpcTokenList* participants,
                                              const char* message, bool canSendFiles) {
  SendGroupChatInvitation("RcseChatApplication::OnExistingGroupChat", 3, contributionId, conferenceId, creator,
                          participants, message, canSendFiles);
}

// Puts the conference id and participants in the slots the invitation uses, 24 and 25. The
// creator, message and file-sending ability are not part of this event.
void RcseChatApplication::OnGroupChatEstablished(const char* contributionId, const char* conferenceId,
                                                 const IpcTokenList* participants) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatEstablished";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "ConferenceId = ", conferenceId);
  traceList(Method, "Participants = ", participants);
  IpcArgRecord record;
  record.SetCode(75);
  record.SetText23(contributionId);
  record.SetText24(conferenceId);
  record.SetList25(listAddress(participants));
  Send(record);
}

// The reason travels unchanged in number 7, the slot that OnGroupChatMessageFailed uses for its
// reason too.
void RcseChatApplication::OnGroupChatFailed(const char* contributionId, int32_t reason) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatFailed";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "Reason = ", reason);
  IpcArgRecord record;
  record.SetCode(79);
  record.SetNumber7(reason);
  record.SetText23(contributionId);
  Send(record);
}

// Carries no reason, unlike OnGroupChatFailed; code 77 and the contribution id are the whole
// record.
void RcseChatApplication::OnGroupChatSessionTerminated(const char* contributionId) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatSessionTerminated";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  IpcArgRecord record;
  record.SetCode(77);
  record.SetText23(contributionId);
  Send(record);
}

// Shared body of the three membership events. The record tells which change took place by its code
// alone, 76, 78 or 1006, so a caller that passes the wrong code turns one change into another
// without any error here.
void RcseChatApplication::SendParticipants(const char* method, int32_t code, const char* contributionId,
                                           const IpcTokenList* participants) {
  TraceScope scope(method);
  traceArg(method, "ContributionId = ", contributionId);
  traceList(method, "Participants = ", participants);
  IpcArgRecord record;
  record.SetCode(code);
  record.SetText23(contributionId);
  record.SetList25(listAddress(participants));
  Send(record);
}

void RcseChatApplication::OnParticipantsAddedToGroupChat(const char* contributionId,
                                                         const IpcTokenList* participants) {
  SendParticipants("RcseChatApplication::OnParticipantsAddedToGroupChat", 76, contributionId, participants);
}

void RcseChatApplication::OnParticipantsLeftFromGroupChat(const char* contributionId,
                                                          const IpcTokenList* participants) {
  SendParticipants("RcseChatApplication::OnParticipantsLeftFromGroupChat", 78, contributionId, participants);
}

// A disconnection has its own code, 1006, so that it is not mistaken for a departure, which goes
// out as 78.
void RcseChatApplication::OnParticipantsDisconnectedFromGroupChat(const char* contributionId,
                                                                  const IpcTokenList* participants) {
  SendParticipants("RcseChatApplication::OnParticipantsDisconnectedFromGroupChat", 1006, contributionId,
                   participants);
}

// The contribution id in text 23 names the group and the remote party in text 3 names the sender,
// so a receiver needs both to place the message.
void RcseChatApplication::OnGroupChatMessageReceived(const char* contributionId, const char* remote,
                                                     const char* message, const char* messageId,
                                                     const char* nickName, int32_t flags, const char* timeStamp) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatMessageReceived";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "Remote = ", remote);
  traceLength(Method, "Message length = ", message);
  traceArg(Method, "MessageId = ", messageId);
  traceArg(Method, "Remote nick name = ", nickName);
  // Traces the full value, since the record keeps less of it: 4 goes out as 8, while 0, 5 and 12
  // go out as 0, because the test below is for equality and not for a bit.
  traceArg(Method, "Flags = ", flags);
  traceArg(Method, "TimeStamp = ", timeStamp);
  IpcArgRecord record;
  record.SetCode(53);
  record.SetText2(timeStamp);
  record.SetText3(remote);
  record.SetText4(message);
  record.SetText5(messageId);
  // Exactly 4: the group's notifications are suppressed.
  record.SetNumber8(flags == 4 ? 8 : 0);
  record.SetText10(nickName);
  char now[22];
  SetCurrentTime(record, now);
  record.SetText23(contributionId);
  Send(record);
}

// Links the local id to the message id. The sending, queued, succeeded and failed events carry the
// message id without the local id, so this is the link by which they can be tied to the local
// message.
void RcseChatApplication::OnGroupChatMessageStored(const char* contributionId, uint32_t localId,
                                                   const char* messageId) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatMessageStored";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "LocalId = ", int64_t(localId));
  traceArg(Method, "MessageId = ", messageId);
  IpcArgRecord record;
  record.SetCode(1007);
  record.SetText5(messageId);
  record.SetNumber22(int32_t(localId));
  record.SetText23(contributionId);
  Send(record);
}

// This and the next two events differ in the record by code alone: 1056 for sending, 1030 for
// queued and 1009 for succeeded. None has a slot for an error; a failure goes through
// OnGroupChatMessageFailed.
void RcseChatApplication::OnGroupChatMessageSending(const char* contributionId, const char* messageId) {
  groupMessageStatus(m_sender, "RcseChatApplication::OnGroupChatMessageSending", 1056, contributionId, messageId);
}

void RcseChatApplication::OnGroupChatMessageQueued(const char* contributionId, const char* messageId) {
  groupMessageStatus(m_sender, "RcseChatApplication::OnGroupChatMessageQueued", 1030, contributionId, messageId);
}

void RcseChatApplication::OnGroupChatMessageSucceeded(const char* contributionId, const char* messageId) {
  groupMessageStatus(m_sender, "RcseChatApplication::OnGroupChatMessageSucceeded", 1009, contributionId,
                     messageId);
}

// Fills its own record, since groupMessageStatus has no parameter for the reason that number 7
// carries here.
void RcseChatApplication::OnGroupChatMessageFailed(const char* contributionId, const char* messageId,
                                                   int32_t reason) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatMessageFailed";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "MessageId = ", messageId);
  traceArg(Method, "Reason = ", reason);
  IpcArgRecord record;
  record.SetCode(1008);
  record.SetText5(messageId);
  record.SetNumber7(reason);
  record.SetText23(contributionId);
  Send(record);
}

namespace {

// 1028 and 1029: the participant who received or read a group message.
void groupMessageReport(RcseIpcEventSender& sender, const char* method, int32_t code, const char* contributionId,
                        const char* messageId, const char* remote, int32_t error) {
  // Works as groupMessageStatus does, with the passed name in the trace and the Enqueue result
  // dropped, but adds remote and error. Text 3 names the participant the report is about, not the
  // author of the message.
  TraceScope scope(method);
  traceArg(method, "ContributionId = ", contributionId);
  traceArg(method, "MessageId = ", messageId);
  traceArg(method, "Remote = ", remote);
  traceArg(method, "Error = ", error);
  IpcArgRecord record;
  record.SetCode(code);
  record.SetText3(remote);
  record.SetText5(messageId);
  record.SetNumber7(error);
  record.SetText23(contributionId);
  (void)sender.Enqueue(record);
}

}  // namespace

// The error goes out in number 7 whatever its value, so code 1028 alone does not tell the outcome.
void RcseChatApplication::OnGroupChatMessageDelivered(const char* contributionId, const char* messageId,
                                                      const char* remote, int32_t error) {
  groupMessageReport(m_sender, "RcseChatApplication::OnGroupChatMessageDelivered", 1028, contributionId, messageId,
                     remote, error);
}

// Same record as a delivery but with code 1029, so a message delivered to and then read by one
// participant gives two records that match in message id and remote party.
void RcseChatApplication::OnGroupChatMessageRead(const char* contributionId, const char* messageId,
                                                 const char* remote, int32_t error) {
  groupMessageReport(m_sender, "RcseChatApplication::OnGroupChatMessageRead", 1029, contributionId, messageId,
                     remote, error);
}

void RcseChatApplication::OnGroupChatFileTransferSupport(const char* contributionId, int32_t supported) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatFileTransferSupport";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceArg(Method, "Supported = ", supported);
  IpcArgRecord record;
  record.SetCode(1044);
  // Number 14 is the slot that OnGroupCreated and the invitations use for file sending, so a
  // receiver finds the ability in one place under all of these codes.
  record.SetNumber14(supported);
  record.SetText23(contributionId);
  Send(record);
}

// With no list or an empty one the event is still sent, so a query gets its answer even when there
// are no groups.
void RcseChatApplication::OnAllGroupChats(const IpcTokenList* groupChats) {
  static constexpr const char* Method = "RcseChatApplication::OnAllGroupChats";
  TraceScope scope(Method);
  traceList(Method, "Group chats = ", groupChats);
  IpcArgRecord record;
  record.SetCode(1045);
  record.SetList25(listAddress(groupChats));
  Send(record);
}

void RcseChatApplication::OnGroupChatInfo(const char* contributionId, const char* subject, int32_t participantCount,
                                          const char* ownDisplayName, const IpcTokenList* participants,
                                          const IpcTokenList* states, const IpcTokenList* aliases,
                                          int32_t maxUsers) {
  static constexpr const char* Method = "RcseChatApplication::OnGroupChatInfo";
  TraceScope scope(Method);
  traceArg(Method, "ContributionId = ", contributionId);
  traceLength(Method, "Subject length = ", subject);
  traceArg(Method, "Participant count = ", participantCount);
  traceArg(Method, "Own display name = ", ownDisplayName);
  traceList(Method, "Participants = ", participants);
  traceArg(Method, "MaxUsers = ", maxUsers);
  IpcArgRecord record;
  record.SetCode(1046);
  // Number 8 is the user limit under this code, not a flag as in the received-message event.
  record.SetNumber8(maxUsers);
  // Slot 10 holds a list under code 1046, though the received-message event uses it for a nick
  // name as text. Whoever reads the slot has to look at the code first.
  record.SetList10(listAddress(states));
  record.SetList12(listAddress(aliases));
  record.SetList25(listAddress(participants));
  Send(record);
}
