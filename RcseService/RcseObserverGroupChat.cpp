// The observer's side of group chat: the enabler's reports turned into the
// chat application's events, and the applications' group chat commands.
//
// Threads: listener callbacks on the enabler's threads (command, socket
// queue, timer), commands on the uplink command thread. No lock is taken; a
// state report of a message is held back only while the same thread is
// inside SendGroupChatMessage's send (the send reports the state itself).
#include <string>
#include <thread>

#include "Enablers/Client/impl/SIPClient.h"
#include "RcseService/RcseIpcTokenList.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "SIP/Stack/SIPStackIdentity.h"

namespace {

// Takes the length from the value itself instead of looking for a terminating zero, so a zero byte
// inside the text does not cut the copy short.
std::string text(const SAL::aString& value) { return std::string(value.c_str(), size_t(value.length())); }

// Used for tracing only. The events themselves are chosen by comparing with the RCS constants, and
// a value outside 0 to 3 is traced as "NA".
const char* originName(int32_t origin) {
  switch (origin) {
    case 0: return "CHAT_INCOMING_PENDING";
    case 1: return "CHAT_AUTO_ACCEPTED";
    case 2: return "CHAT_EXTENDED_ONE_TO_ONE";
    case 3: return "CHAT_RESUME_EXISTING";
    default: return "NA";
  }
}

const char* connectivityName(int32_t value) {
  switch (value) {
    case 0: return "CHAT_DISCONNECTED";
    case 1: return "CHAT_JOINING";
    case 2: return "CHAT_CONNECTED";
    case 3: return "CHAT_DEPARTED";
    default: return "NA";
  }
}

// Names a state for the trace. Progress states are positive and failed ones negative, so -1 gives
// "ChatMessageError" while 0, which has no name here, gives "NA".
const char* messageStateName(int32_t state) {
  switch (state) {
    case 1: return "ChatMessageQueued";
    case 2: return "ChatMessageSending";
    case 3: return "ChatMessageSent";
    case -1: return "ChatMessageError";
    case -2: return "ChatMessageCanceled";
    default: return "NA";
  }
}

// Returns a null pointer when there is no context or no services object, so each caller has to
// test the result before using it. Accepting a null context lets the commands call this before
// they have checked their own context.
SAL::SmartPtr<RCS::GroupChat> groupChatOf(RcseObserverContext* context) {
  if (!context) return SAL::SmartPtr<RCS::GroupChat>();
  SAL::SmartPtr<RCS::RcsServices> services = context->Services();
  return services ? services->getGroupChat() : SAL::SmartPtr<RCS::GroupChat>();
}

// The own identity's URI, or null when the client has none.
bool ownUri(RcseObserverContext* context, SIP::Uri& out) {
  // On false, out is left as it was. Callers keep the result in haveOwn and compare against the
  // URI only when it is true.
  if (!context || !context->Client()) return false;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = context->Client()->getIdentity();
  if (!identity) return false;
  out = identity->getUri();
  return true;
}

// The URIs of a received participant list.
void readParticipants(const char* method, SIP::SIPClient* client, const char* participants,
                      SAL::Array<SIP::Uri>& uris) {
  // Parses the token list text that came with the command. The URIs are appended to whatever uris
  // already holds, and client is used without a check, so it has to be valid.
  IpcTokenList list(participants);
  const char* item = nullptr;
  // Ends when the list has no more items, or earlier at a null item, in which case the items after
  // it are not read.
  while (list.Next(&item)) {
    if (!item) break;
    RCSE_TRACE_TEXT(method, std::string("participant = ") + item);
    // The applications name participants by phone number while the stack works with URIs, so the
    // client converts each item before it is added.
    uris.add(client->formatSipUriFromPhoneNumber(item));
  }
}

// Declared for the body of each message sent by SendGroupChatMessage. That body is passed on byte
// for byte, so the text handed in has to be UTF-8 already.
constexpr const char* kGroupContentType = "text/plain; charset=\"utf-8\"";

}  // namespace

// Adds the user part of each URI, leaving out the own identity, since the application is told
// about the other participants. When the guard refuses, nothing is added and the caller gets its
// list back unchanged.
void RcseObserver::ToItemList(const SAL::Array<SIP::Uri>& uris, IpcTokenList& list) {
  static constexpr const char* Method = "RcseObserver::ToItemList";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  SIP::Uri own;
  const bool haveOwn = ownUri(context.get(), own);
  for (int i = 0; i < uris.size(); ++i) {
    // Only the user parts are compared, so the own number is left out whatever domain it comes
    // with: own sip:100@a also removes sip:100@b. Without an own identity nothing is filtered.
    if (haveOwn && uris[i].getUser() == own.getUser()) continue;
    list.Add(uris[i].getUser().c_str());
  }
}

// ---------------------------------------------------------------- events

void RcseObserver::onNewGroupChat(const SAL::aString& contributionId, const SIP::Uri& inviter,
                                  const SAL::Array<SIP::Uri>& invitees, int32_t origin) {
  static constexpr const char* Method = "RcseObserver::onNewGroupChat";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "Contribution ID      : " << text(contributionId));
  RCSE_TRACE_LINE(Method, "Number of invitees   : " << invitees.size());
  RCSE_TRACE_LINE(Method, "Origin               : " << originName(origin));
  SAL::SmartPtr<RcseObserverContext> context;
  // Everything above this point only wakes Wi-Fi and traces. When the guard refuses, the
  // application hears nothing of the chat and no display name is set.
  if (!Ready(Method, Guard::CapsManager, context)) return;
  IpcTokenList participants;
  ToItemList(invitees, participants);
  SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get());
  // These defaults stand when there is no group chat service, and an unknown chat keeps the empty
  // message. The application is still told of the chat, with file sending off or an empty subject.
  bool canSendFile = false;
  std::string message;
  if (group) {
    canSendFile = group->canSendFile(contributionId);
    RCS::GroupChatInfo info;
    if (group->getGroupChatInfo(contributionId, info)) {
      // The chat's subject travels in the event's message argument.
      message = text(info.subject);
      RCSE_TRACE_TEXT(Method, "Subject              : " + message);
    }
  }
  const std::string id = text(contributionId), creator = text(inviter.getUser());
  // A resumed chat is announced as an existing one, and the other origins, unknown values
  // included, as an incoming one. Both events carry the same data, with an empty conference id.
  if (origin == RCS::CHAT_RESUME_EXISTING)
    m_chatApp->OnExistingGroupChat(id.c_str(), "", creator.c_str(), &participants, message.c_str(), canSendFile);
  else
    m_chatApp->OnIncomingGroupChat(id.c_str(), "", creator.c_str(), &participants, message.c_str(), canSendFile);
  // Without a configuration the nickname is an empty string, and SetDisplayName is still called
  // with it.
  const std::string nick = m_configuration ? m_configuration->NickName() : std::string();
  SetDisplayName(nick.c_str(), id.c_str());
}

void RcseObserver::onGroupMessage(const SAL::aString& contributionId, const SIP::Uri& sender,
                                  const SIP::SimpleMessage& message, const SAL::aString& messageId, uint32_t flags) {
  static constexpr const char* Method = "RcseObserver::onGroupMessage";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  const std::string body = text(message.getWireBody());
  RCSE_TRACE_LINE(Method, "Contribution ID      : " << text(contributionId) << "; body " << body.size() << " bytes");
  // A message without a DateTime header is passed on with an empty time stamp, not with a null
  // one.
  const std::string dateTime = message.hasHeader("DateTime") ? text(message.getHeader("DateTime")) : std::string();
  // The strings made by text() live until the end of this statement. The pointers are therefore
  // good during the call only, and a receiver that needs the texts later has to copy them.
  m_chatApp->OnGroupChatMessageReceived(text(contributionId).c_str(), text(sender.getUser()).c_str(), body.c_str(),
                                        text(messageId).c_str(), text(sender.getDisplayName()).c_str(),
                                        int32_t(flags), dateTime.c_str());
}

void RcseObserver::onParticipantChange(const SAL::aString& contributionId, const SIP::Uri& participant,
                                       int32_t change, int32_t data) {
  static constexpr const char* Method = "RcseObserver::onParticipantChange";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "Contribution ID      : " << text(contributionId) << "; Change type          : " << change
                                                   << "; Connectivity         : " << connectivityName(data));
  // The single participant is wrapped in an array so that ToItemList can apply its filter. A
  // change that concerns the own identity therefore ends up as an empty list.
  SAL::Array<SIP::Uri> one;
  one.add(participant);
  IpcTokenList list;
  ToItemList(one, list);
  const std::string id = text(contributionId);
  // A participant counts as added either by an explicit join or by a connectivity change to
  // connected. The data argument is read as a connectivity value only when change says that
  // connectivity changed.
  const bool joined = change == RCS::PARTICIPANT_JOINED ||
                      (change == RCS::PARTICIPANT_CHANGED_CONNECTIVITY && data == RCS::CHAT_CONNECTED);
  // Leaving follows the same pattern as joining: an explicit leave, or a connectivity change to
  // departed.
  const bool left = change == RCS::PARTICIPANT_LEFT ||
                    (change == RCS::PARTICIPANT_CHANGED_CONNECTIVITY && data == RCS::CHAT_DEPARTED);
  if (joined) {
    RCSE_TRACE_TEXT(Method, "Adding participant");
    m_chatApp->OnParticipantsAddedToGroupChat(id.c_str(), &list);
  } else if (left) {
    RCSE_TRACE_TEXT(Method, "Removing intentionally left participant");
    m_chatApp->OnParticipantsLeftFromGroupChat(id.c_str(), &list);
  } else if (change == RCS::PARTICIPANT_CHANGED_CONNECTIVITY && data == RCS::CHAT_DISCONNECTED) {
    // A lost connection is kept apart from leaving and has its own event, because the participant
    // may come back. The remaining combinations, such as a change to joining, are traced above but
    // produce no event.
    RCSE_TRACE_TEXT(Method, "Removing temporarily disconnected participant");
    m_chatApp->OnParticipantsDisconnectedFromGroupChat(id.c_str(), &list);
  }
}

// The full list is not passed on. The application learns of participants from onParticipantChange
// and from the lists sent when a chat is announced, established or queried.
void RcseObserver::onParticipantList(const SAL::aString&, const SAL::Array<RCS::GroupParticipant>&) {}

void RcseObserver::onConnectivityChange(const SAL::aString& contributionId, int32_t connectivity) {
  static constexpr const char* Method = "RcseObserver::onConnectivityChange";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "Contribution ID      : " << text(contributionId) << "; Connectivity         : "
                                                   << connectivityName(connectivity));
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  const std::string id = text(contributionId);
  // Losing the connection and leaving look the same to the application: first a failure event,
  // then the end of the session.
  if (connectivity == RCS::CHAT_DISCONNECTED || connectivity == RCS::CHAT_DEPARTED) {
    RCSE_TRACE_TEXT(Method, "Local was disconnected or left");
    m_chatApp->OnGroupChatFailed(id.c_str(), -301);
    // GroupChatTerminated checks the guard again, so this second event is skipped if the observer
    // stopped being ready after the first.
    GroupChatTerminated(id.c_str());
    return;
  }
  // Only the connected state goes further. Joining, for example, is traced and otherwise ignored.
  if (connectivity != RCS::CHAT_CONNECTED) return;
  RCSE_TRACE_TEXT(Method, "Local was connected");
  SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get());
  RCS::GroupChatInfo info;
  // Without the chat's details there is no participant list to report, so the established event is
  // not sent at all.
  if (!group || !group->getGroupChatInfo(contributionId, info)) return;
  RCSE_TRACE_TEXT(Method, "Cheking participants");
  SIP::Uri own;
  const bool haveOwn = ownUri(context.get(), own);
  IpcTokenList list;
  for (int i = 0; i < info.participants.size(); ++i) {
    const RCS::GroupParticipant& p = info.participants[i];
    // Participants who are still joining, disconnected or departed are left out. With A connected,
    // B departed and the own identity connected, the event lists only A.
    if (p.state != RCS::CHAT_CONNECTED) continue;
    // Here the whole URI is matched through the stack's own comparison, not just the user part as
    // in ToItemList.
    if (haveOwn && p.uri.matches(own)) continue;
    list.Add(p.uri.getUser().c_str());
  }
  m_chatApp->OnGroupChatEstablished(id.c_str(), "", &list);
}

void RcseObserver::onComposing(const SAL::aString& contributionId, const SAL::Array<SIP::Uri>& composers) {
  static constexpr const char* Method = "RcseObserver::onComposing";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  const std::string id = text(contributionId);
  // An empty list means that nobody is typing any more. It is reported once, with an empty name
  // and false, and that stands for all who were typing before.
  if (composers.size() == 0) {
    RCSE_TRACE_TEXT(Method, "No one is composing");
    m_chatApp->OnTyping(id.c_str(), "", false);
    return;
  }
  // One event goes out per composer, each with true. When one of several stops typing, no event
  // names that person; the stop is only reported once the list is empty.
  for (int i = 0; i < composers.size(); ++i)
    m_chatApp->OnTyping(id.c_str(), text(composers[i].getUser()).c_str(), true);
}

void RcseObserver::onChatMessageState(const SAL::aString& contributionId, const SAL::aString& messageId,
                                      int32_t state) {
  static constexpr const char* Method = "RcseObserver::onChatMessageState";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "msg_state            : " << messageStateName(state));
  // Both conditions are needed: the flag says that a send is running, and the thread id says that
  // this report comes from inside it. Reports arriving on other threads during the send still go
  // through.
  if (m_bSendingGroupMessage.load() && m_groupSendThread.load() == std::this_thread::get_id()) {
    RCSE_TRACE_TEXT(Method, "Reported by the send itself");
    // Dropping the report keeps the order of events. SendGroupChatMessage first tells the
    // application which message id belongs to its local id and only then reports the state.
    return;
  }
  DoOnChatMessageState(text(contributionId).c_str(), text(messageId).c_str(), state);
}

// Shared by the stack's reports and by SendGroupChatMessage, so a state leads to the same event
// whichever way it arrives. A null id drops the report.
void RcseObserver::DoOnChatMessageState(const char* contributionId, const char* messageId, int32_t state) {
  if (!contributionId || !messageId) return;
  switch (state) {
    case RCS::ChatMessageSent: m_chatApp->OnGroupChatMessageSucceeded(contributionId, messageId); break;
    case RCS::ChatMessageError:
    // An error and a cancellation share the failed event. The state is passed as the reason, so
    // the application can still tell them apart.
    case RCS::ChatMessageCanceled: m_chatApp->OnGroupChatMessageFailed(contributionId, messageId, state); break;
    case RCS::ChatMessageQueued: m_chatApp->OnGroupChatMessageQueued(contributionId, messageId); break;
    case RCS::ChatMessageSending: m_chatApp->OnGroupChatMessageSending(contributionId, messageId); break;
    default: break;
  }
}

void RcseObserver::onChatImdnReceived(const SAL::aString& contributionId, const SAL::aString& messageId,
                                      const SIP::Uri& remote, int32_t disposition) {
  static constexpr const char* Method = "RcseObserver::onChatImdnReceived";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  // Made unsigned so that a negative disposition becomes a very large number: -1 turns into
  // 4294967295, which falls in neither range below and produces no event.
  const uint32_t value = uint32_t(disposition);
  RCSE_TRACE_LINE(Method, "Disposition          : " << value);
  const std::string id = text(contributionId), message = text(messageId), user = text(remote.getUser());
  // Values 0 to 4 give a delivered event and 128 to 512 a read event, each with error 0 in its
  // lower part and -100 above. So 1 is delivered with 0, 3 is delivered with -100, 128 is read
  // with 0 and 256 is read with -100. Values from 5 to 127 and above 512 are ignored.
  if (value <= 4)
    m_chatApp->OnGroupChatMessageDelivered(id.c_str(), message.c_str(), user.c_str(), value <= 1 ? 0 : -100);
  else if (value >= 128 && value <= 512)
    m_chatApp->OnGroupChatMessageRead(id.c_str(), message.c_str(), user.c_str(), value < 256 ? 0 : -100);
}

void RcseObserver::GroupChatTerminated(const char* contributionId) {
  if (!Ready("RcseObserver::GroupChatTerminated", Guard::CapsManager)) return;
  m_chatApp->OnGroupChatSessionTerminated(contributionId);
}

void RcseObserver::GroupChatCreated(int32_t localId, const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::GroupChatCreated", Guard::CapsManager, context)) return;
  // Local id 0 gets no created event. Any other id is returned to the application, which uses it
  // to match the new chat to its request.
  if (localId == 0) return;
  SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get());
  // A missing group chat service is reported as not being able to send files; the created event
  // goes out all the same.
  const bool canSend = group && group->canSendFile(SAL::aString(contributionId));
  m_chatApp->OnGroupCreated(uint32_t(localId), contributionId, canSend ? 1 : 0);
}

// ---------------------------------------------------------------- commands

void RcseObserver::EstablishGroupChat(const char* participants, const char* subject, int32_t localId,
                                      const char* contributionId) {
  static constexpr const char* Method = "RcseObserver::EstablishGroupChat";
  RCSE_TRACE_ENTRY(Method);
  // The context is fetched and checked by hand here, not through Ready, because a refusal has to
  // be answered. The application is waiting on localId and would otherwise never hear what became
  // of it.
  SAL::SmartPtr<RcseObserverContext> context = Context();
  SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get());
  if (!context || !context->Client() || !context->Chat() || !group) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
    RCSE_TRACE_LINE(Method, "Failed to map local id " << localId << " type=" << 1);
    // The first argument tells the application which kind of request failed: 1 here for creating a
    // chat, 2 in SendGroupChatMessage for a message.
    m_chatApp->OnFailedToMapLocalId(1, contributionId, uint32_t(localId));
    return;
  }
  SAL::Array<SIP::Uri> uris;
  readParticipants(Method, context->Client().get(), participants, uris);
  SAL::Map<SAL::aString, SAL::aString> properties;
  // A null subject or contribution id leaves its property out altogether, whereas an empty string
  // is still set.
  if (subject) properties.setAt(SAL::aString("Subject"), SAL::aString(subject));
  if (contributionId) properties.setAt(SAL::aString("ContributionId"), SAL::aString(contributionId));
  SAL::aString created;
  // The id the chat goes by is the one the stack writes to created. The steps below use that id,
  // not the contributionId that came with the command.
  group->createGroupChat(uris, created, &properties);
  RCSE_TRACE_TEXT(Method, "contribId from stack = " + text(created));
  const std::string id = text(created);
  const std::string nick = m_configuration ? m_configuration->NickName() : std::string();
  // The display name is set before the application learns of the chat, so it is in place by the
  // time the created event arrives.
  SetDisplayName(nick.c_str(), id.c_str());
  GroupChatCreated(localId, id.c_str());
  RCSE_TRACE_EXIT(Method);
}

void RcseObserver::SendGroupChatMessage(const char* contributionId, const char* text_, int32_t localId) {
  static constexpr const char* Method = "RcseObserver::SendGroupChatMessage";
  SAL::SmartPtr<RcseObserverContext> context = Context();
  SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get());
  if (!context || !context->Client() || !context->Chat() || !group) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
    RCSE_TRACE_LINE(Method, "Failed to map local id " << localId << " type=" << 2);
    m_chatApp->OnFailedToMapLocalId(2, contributionId, uint32_t(localId));
    return;
  }
  // A null text is sent as an empty body.
  const std::string body = text_ ? text_ : "";
  RCSE_TRACE_LINE(Method, "text " << body.size() << " bytes");
  // Starts as an error, so a send that returns without setting a state is reported to the
  // application as failed.
  int32_t state = -1;
  SAL::aString messageId;
  // The thread id is stored before the flag is raised and cleared after the flag is lowered, so
  // whoever sees the flag set also finds the id of the sending thread. One pair of members is
  // enough because commands run one at a time.
  m_groupSendThread.store(std::this_thread::get_id());
  m_bSendingGroupMessage.store(true);
  group->sendMessage(messageId, SAL::aString(contributionId), SAL::aString(kGroupContentType),
                     SAL::aString(body.c_str(), int(body.size())), state);
  // From here on state reports go straight to the application again, including later ones for this
  // same message.
  m_bSendingGroupMessage.store(false);
  m_groupSendThread.store(std::thread::id());
  const std::string id = text(messageId);
  // A null chat id becomes an empty string. DoOnChatMessageState drops null ids, and the state of
  // this message would be lost with it.
  const std::string chat = contributionId ? contributionId : "";
  // This event ties the application's local id to the stack's message id. It has to come before
  // the state, which names the message by the stack's id only.
  m_chatApp->OnGroupChatMessageStored(chat.c_str(), uint32_t(localId), id.c_str());
  DoOnChatMessageState(chat.c_str(), id.c_str(), state);
}

void RcseObserver::NotifyGroupChatTyping(const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::NotifyGroupChatTyping", Guard::Chat, context) || !contributionId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get()))
    group->sendComposingNotification(SAL::aString(contributionId), true);
}

void RcseObserver::NotifyGroupChatMessageRead(const char* contributionId, const char* remote, const char* messageId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::NotifyGroupChatMessageRead", Guard::Chat, context)) return;
  // Empty texts are refused as well as null ones, since the notification needs the chat, the
  // sender and the message to refer to.
  if (!contributionId || !remote || !messageId || !*contributionId || !*remote || !*messageId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get())) {
    SAL::aString id;
    // The read report is addressed to the sender of the message, whom the application names by
    // phone number, so the number is turned into a URI first.
    group->sendDisplayedImdn(id, SAL::aString(contributionId), context->Client()->formatSipUriFromPhoneNumber(remote),
                             SAL::aString(messageId));
  }
}

void RcseObserver::CancelGroupChatMessage(const char* contributionId, const char* messageId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::CancelGroupChatMessage", Guard::Chat, context) || !contributionId || !messageId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get()))
    group->cancelQueuedMessage(SAL::aString(contributionId), SAL::aString(messageId));
}

void RcseObserver::TerminateGroupChatSession(const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::TerminateGroupChatSession", Guard::Chat, context) || !contributionId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get()))
    group->leaveGroupChat(SAL::aString(contributionId));
}

void RcseObserver::AddParticipantsToGroupChat(const char* contributionId, const char* participants) {
  static constexpr const char* Method = "RcseObserver::AddParticipantsToGroupChat";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context) || !contributionId) return;
  SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get());
  if (!group) return;
  SAL::Array<SIP::Uri> uris;
  // The participants arrive as token list text, just as in EstablishGroupChat, and are converted
  // in the same way.
  readParticipants(Method, context->Client().get(), participants, uris);
  group->addParticipants(SAL::aString(contributionId), uris);
}

void RcseObserver::AcceptGroupChat(const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::AcceptGroupChat", Guard::Chat, context) || !contributionId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get()))
    group->acceptGroupChat(SAL::aString(contributionId));
}

void RcseObserver::RejectGroupChat(const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::RejectGroupChat", Guard::CapsManager, context) || !contributionId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get()))
    group->rejectGroupChat(SAL::aString(contributionId));
}

// Makes no call to the stack. The application gets its own local id and contribution id back in
// the rejoining event.
void RcseObserver::RejoinGroupChat(int32_t localId, const char* contributionId) {
  if (!Ready("RcseObserver::RejoinGroupChat", Guard::CapsManager)) return;
  m_chatApp->OnGroupRejoining(uint32_t(localId), contributionId);
}

void RcseObserver::QueryAllGroupChats() {
  static constexpr const char* Method = "RcseObserver::QueryAllGroupChats";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  // The list is created before the service is looked up, so the query is answered with an empty
  // list when there is no group chat service or no chat.
  IpcTokenList list;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get())) {
    SAL::Array<SAL::aString> ids;
    group->getAllGroupChats(ids);
    for (int i = 0; i < ids.size(); ++i) {
      // An id that the list cannot take is skipped without a placeholder. That is fine here
      // because this list stands alone, unlike the three lists in QueryGroupChat.
      if (list.Add(ids[i].c_str())) RCSE_TRACE_TEXT(Method, "Group:" + text(ids[i]) + " added");
    }
  }
  m_chatApp->OnAllGroupChats(&list);
}

void RcseObserver::QueryGroupChat(const char* contributionId) {
  static constexpr const char* Method = "RcseObserver::QueryGroupChat";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context) || !contributionId) return;
  SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get());
  RCS::GroupChatInfo info;
  // An unknown chat gets no answer, since there would be nothing to put into the event.
  if (!group || !group->getGroupChatInfo(SAL::aString(contributionId), info)) return;
  // The three lists are read side by side: a name a list cannot take stands
  // there as an empty item, so that item i still describes participant i.
  auto addInPlace = [](IpcTokenList& list, const char* item) {
    // With participants A and B, if A's alias is refused, aliases holds an empty item and then B's
    // alias. Without the placeholder B's alias would move to the first place and be shown for A.
    if (!list.Add(item)) list.Add("");
  };
  IpcTokenList users, states, aliases;
  // No one is filtered out here: the own identity and participants who are not connected are
  // listed too, which is why each state is sent along.
  for (int i = 0; i < info.participants.size(); ++i) {
    const RCS::GroupParticipant& p = info.participants[i];
    addInPlace(users, p.uri.getUser().c_str());
    // The lists carry text, so the numeric state is written as a decimal number.
    addInPlace(states, std::to_string(p.state).c_str());
    addInPlace(aliases, p.uri.getDisplayName().c_str());
  }
  m_chatApp->OnGroupChatInfo(contributionId, text(info.subject).c_str(), info.connectivity,
                             text(info.displayName).c_str(), &users, &states, &aliases, info.maxParticipants);
}

// Turns the stack's suppress setting on for this one chat. UnSuppressGroupChatNotifications makes
// the same call with false, and neither sends an event to the application.
void RcseObserver::SuppressGroupChatNotifications(const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::SuppressGroupChatNotifications", Guard::Chat, context) || !contributionId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get()))
    group->setSuppressNotifications(SAL::aString(contributionId), true);
}

void RcseObserver::UnSuppressGroupChatNotifications(const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::UnSuppressGroupChatNotifications", Guard::Chat, context) || !contributionId) return;
  if (SAL::SmartPtr<RCS::GroupChat> group = groupChatOf(context.get()))
    group->setSuppressNotifications(SAL::aString(contributionId), false);
}
