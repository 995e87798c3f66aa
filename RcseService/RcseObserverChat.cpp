// One-to-one chat between the applications and the chat service: the chat
// listener's events become downlink events, the chat commands calls on the
// service; the block list commands.
//
// A send reports its first state itself, after event 66 has given the
// application the message id: the reports the chat service makes for that
// message inside the send call, on the sending thread, are held back. The
// reports of other messages, and those made on other threads, pass.
#include <string>

#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

// The message the current thread is sending (null outside a send).
thread_local const SAL::aString* t_sendingMessageId = nullptr;

// Lets a null argument go into a trace stream or the number formatter. The result is the caller's
// own pointer or a literal, so nothing is copied or has to be freed.
const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

// Serves the trace only. onDispositionNotification sorts by number, so a value that prints as NA
// here can still fall into one of its ranges and reach the application.
const char* RcseObserver::DispositionName(uint32_t disposition) {
  switch (disposition) {
    case RCS::DispositionUnknown: return "DispositionUnknown";
    case RCS::Delivery_Delivered: return "Delivery_Delivered";
    case RCS::Delivery_Failed: return "Delivery_Failed";
    case RCS::Delivery_Forbidden: return "Delivery_Forbidden";
    case RCS::Processing_Processed: return "Processing_Processed";
    case RCS::Processing_Stored: return "Processing_Stored";
    case RCS::Processing_Forbidden: return "Processing_Forbidden";
    case RCS::Processing_Error: return "Processing_Error";
    case RCS::Display_Displayed: return "Display_Displayed";
    case RCS::Display_Forbidden: return "Display_Forbidden";
    case RCS::Display_Error: return "Display_Error";
    case RCS::Chat_Queued: return "Chat_Queued";
    case RCS::Chat_Sending: return "Chat_Sending";
    case RCS::Chat_Error: return "Chat_Error";
    case RCS::Chat_Canceled: return "Chat_Canceled";
    default: return "NA";
  }
}

// Returns a default-constructed Uri when there is no context or client. A null number is formatted
// as an empty string, which is why the block list commands can pass their argument on unchecked.
SIP::Uri RcseObserver::FormatWithClient(const char* number) {
  SAL::SmartPtr<RcseObserverContext> context = Context();
  if (!context || !context->Client()) return SIP::Uri();
  return context->Client()->formatSipUriFromPhoneNumber(orEmpty(number));
}

// ---------------------------------------------------------------------------
// Events

void RcseObserver::onIsComposing(const SIP::Uri& remote, int32_t composing) {
  static constexpr const char* Method = "RcseObserver::onIsComposing";
  m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "remote = " << remote.getUser().c_str());
  m_chatApp->OnTyping(nullptr, remote.getUser().c_str(), composing != 0);
}

void RcseObserver::onMessage(const SIP::Uri& remote, const SAL::aString& messageId, const SIP::SimpleMessage& message,
                             uint32_t requested, bool blocked) {
  static constexpr const char* Method = "RcseObserver::onMessage";
  m_capabilityMonitor->EnsureWifi();
  // Only the store-and-forward bit decides whether the application sees the message as deferred.
  // The other requested notifications are just traced.
  const bool deferred = (requested & RCS::Request_StoreAndForward) != 0;
  // Stays empty when the message has no DateTime header, and the application then receives an
  // empty string rather than null.
  std::string dateTime;
  if (message.hasHeader("DateTime")) dateTime = message.getHeader("DateTime", 0).c_str();
  RCSE_TRACE_LINE(Method, "msg id          = " << messageId.c_str());
  RCSE_TRACE_LINE(Method, "remote          = " << remote.getUser().c_str());
  RCSE_TRACE_LINE(Method, "DateTime        = " << dateTime);
  RCSE_TRACE_LINE(Method, "autAccept       = " << SAL::ConfigurationStore::getInt("autAccept", 0));
  RCSE_TRACE_LINE(Method, "imSessionStart  = " << SAL::ConfigurationStore::getInt("RCS.IM_SESSION_START", 0));
  RCSE_TRACE_LINE(Method, "requestedNotifications  = " << requested);
  RCSE_TRACE_LINE(Method, "IsDeferredMessage  = " << deferred);
  // The text itself is never traced, only its length.
  const SAL::aString& body = message.getDecodedBody();
  RCSE_TRACE_LINE(Method, "text length     = " << body.length());
  if (blocked) {
    // The chat service told the sender nothing beyond what it may; the
    // user does not see messages of a blocked contact.
    RCSE_TRACE_TEXT(Method, "remote is blocked: message not passed on");
    // Leaving here skips both the application event and the delivered report below.
    return;
  }
  // The application gets the message before the delivered report is made. In the opposite order
  // the sender could be told of a delivery that had not yet taken place.
  m_chatApp->OnMessageReceived(remote.getUser().c_str(), body.c_str(), messageId.c_str(), dateTime.c_str(),
                               remote.getDisplayName().c_str(), deferred);
  SAL::SmartPtr<RcseObserverContext> context = Context();
  // By now the message has been passed on, so a missing context or chat service costs only the
  // delivered report.
  if (!context) return;
  if (SAL::SmartPtr<RCS::ChatImpl> chat = context->Chat()) {
    RCSE_TRACE_TEXT(Method, "Doing delivered report");
    chat->setReceivedMessageDisposition(remote, messageId.c_str(), RCS::Delivery_Delivered);
  }
}

// Reached in two ways: as an event from the chat service, and by a direct call from SendMessageW
// with the first state of a message. Both take the same sorting into delivered, displayed, queued
// and sending events.
void RcseObserver::onDispositionNotification(const SIP::Uri& remote, const SAL::aString& messageId,
                                             uint32_t disposition) {
  static constexpr const char* Method = "RcseObserver::onDispositionNotification";
  m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "remote = " << remote.getUser().c_str());
  RCSE_TRACE_LINE(Method, "msg id = " << messageId.c_str());
  RCSE_TRACE_LINE(Method, "disposition = " << DispositionName(disposition) << " straight print: " << disposition);
  // The send reports this message's state itself once the application
  // knows its id.
  if (t_sendingMessageId && *t_sendingMessageId == messageId) return;
  const char* user = remote.getUser().c_str();
  // The signed form makes the start value of SendMessageW, all bits set, into -1. That lies below
  // both ranges, so a state the service never filled in is not mistaken for a delivered or
  // displayed report.
  const int32_t d = static_cast<int32_t>(disposition);
  if ((d >= 0 && d <= 4) || disposition == RCS::Chat_Error || disposition == RCS::Chat_Canceled) {
    // Failures share the delivered event and differ only in the result: 0 and 1 give 0, while 2, 3
    // and 4 give -100.
    const int32_t result = (d == 0 || d == 1) ? 0 : -100;
    RCSE_TRACE_LINE(Method, "Its delivered report. failed " << result);
    m_chatApp->OnMessageDelivered(user, messageId.c_str(), result);
  } else if (d >= 128 && d <= 512) {
    // The displayed range splits at 256: 128 to 255 give 0, 256 to 512 give -100. For example, 128
    // is reported as read and 256 as a failure. A value such as 64 that is none of the named chat
    // states fits no branch and ends in the trace alone.
    const int32_t result = d < 256 ? 0 : -100;
    RCSE_TRACE_LINE(Method, "Its displayed report. failed " << result);
    m_chatApp->OnMessageRead(user, messageId.c_str(), result);
  } else if (disposition == RCS::Chat_Queued) {
    RCSE_TRACE_TEXT(Method, "Its queued report");
    m_chatApp->OnMessageQueued(user, messageId.c_str(), 0);
  } else if (disposition == RCS::Chat_Sending) {
    RCSE_TRACE_TEXT(Method, "Its sending report");
    m_chatApp->OnMessageSending(user, messageId.c_str());
  }
  RCSE_TRACE_EXIT(Method);
}

// An established chat session is what the application sees as the contact being online;
// onSessionEnded is the counterpart.
void RcseObserver::onSessionEstablished(const SIP::Uri& remote) {
  m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE("RcseObserver::onSessionEstablished", "remote = " << remote.getUser().c_str());
  m_chatApp->OnOnline(remote.getUser().c_str());
}

void RcseObserver::onSessionEnded(const SIP::Uri& remote) {
  m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE("RcseObserver::onSessionEnded", "remote = " << remote.getUser().c_str());
  m_chatApp->OnOffline(remote.getUser().c_str());
}

// Traced only. The application gets no event, so the contact's online state there does not change
// on a mere suspicion.
void RcseObserver::onRemoteUserSuspectedOffline(const SIP::Uri& remote, const SAL::aString& messageId) {
  static constexpr const char* Method = "RcseObserver::onRemoteUserSuspectedOffline";
  m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "remote = " << remote.getUser().c_str());
  RCSE_TRACE_LINE(Method, "messageId = " << messageId.c_str());
}

// ---------------------------------------------------------------------------
// Commands

void RcseObserver::SendMessageW(const char* remote, const char* text, int32_t localId) {
  static constexpr const char* Method = "RcseObserver::SendMessageW";
  RCSE_TRACE_ENTRY(Method);
  // A null argument ends the command without any event, so the application hears nothing about its
  // local id in this case.
  if (!text || !remote) {
    RCSE_TRACE_EXIT(Method);
    return;
  }
  RCSE_TRACE_LINE(Method, "Remote = " << remote);
  RCSE_TRACE_LINE(Method, "Message length = " << std::string(text).size());
  RCSE_TRACE_LINE(Method, "nLocalId = " << localId);
  SAL::SmartPtr<RcseObserverContext> context = Context();
  // A missing context, client or chat service all end in the same empty handle, so the single test
  // below covers the three.
  SAL::SmartPtr<RCS::ChatImpl> chat = context && context->Client() ? context->Chat() : SAL::SmartPtr<RCS::ChatImpl>();
  if (!chat) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
    RCSE_TRACE_LINE(Method, "Failed to map local id " << localId);
    // The application is waiting for its local id to be matched with a message id. This event
    // tells it that no match will come.
    m_chatApp->OnFailedToMapLocalId(0, remote, static_cast<uint32_t>(localId));
    return;
  }
  // The user's answer counts as opening the chat, so a pending session can be accepted before the
  // message goes out. This takes effect only when the configured session start is 2.
  NotifyChatOpened(2, remote);
  SIP::SimpleMessage body;
  body.setBody(SAL::aString(text), true);
  body.setHeader("Content-Type", "text/plain");
  // A marker for no state yet. The service writes the first state through the pointer passed to
  // sendMessage.
  uint32_t disposition = static_cast<uint32_t>(-1);
  const SIP::Uri uri = FormatWithClient(remote);
  // The id is chosen here so that the reports of this message made inside
  // the send are recognised.
  const SAL::aString requestedId = RCS::randomMessageId();
  SAL::aString messageId;
  // Kept so that a send started from inside another send on the same thread puts the outer
  // message's id back instead of clearing it.
  const SAL::aString* outer = t_sendingMessageId;
  // Points to a local variable, so it must be in place before sendMessage and withdrawn before
  // this method returns; otherwise later reports on the thread would be compared with a destroyed
  // string.
  t_sendingMessageId = &requestedId;
  m_bSendingMessage = true;
  messageId = chat->sendMessage(messageId, uri, body, nullptr, &disposition, requestedId.c_str());
  m_bSendingMessage = false;
  // Has to come before the direct call of onDispositionNotification below, which would otherwise
  // drop this message's first state as one reported inside the send.
  t_sendingMessageId = outer;
  // Links the application's local id to the message id. The state below names the message by that
  // id alone, so these two calls must not change places.
  m_chatApp->OnMessageStored(remote, static_cast<uint32_t>(localId), messageId.c_str());
  onDispositionNotification(uri, messageId, disposition);
  RCSE_TRACE_EXIT(Method);
}

// Reading a message also counts as opening the chat, with policy 0. The display report goes out
// after that, and only when both the contact and the message id are given.
void RcseObserver::NotifyMessageRead(const char* remote, const char* messageId) {
  static constexpr const char* Method = "RcseObserver::NotifyMessageRead";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  RCSE_TRACE_LINE(Method, "Remote = " << orEmpty(remote) << " MsgId = " << orEmpty(messageId));
  if (remote && messageId) {
    NotifyChatOpened(0, remote);
    if (SAL::SmartPtr<RCS::ChatImpl> chat = context->Chat())
      chat->setReceivedMessageDisposition(FormatWithClient(remote), messageId, RCS::Display_Displayed);
  }
  RCSE_TRACE_EXIT(Method);
}

// Opens the chat as NotifyMessageRead does but sends no display report, so nothing here tells the
// sender that the message was read. The message id is used for the trace only.
void RcseObserver::NotifyMessageReadSilent(const char* remote, const char* messageId) {
  static constexpr const char* Method = "RcseObserver::NotifyMessageReadSilent";
  RCSE_TRACE_ENTRY(Method);
  if (!Ready(Method, Guard::Chat)) return;
  RCSE_TRACE_LINE(Method, "Remote = " << orEmpty(remote) << " MsgId = " << orEmpty(messageId));
  if (remote) NotifyChatOpened(0, remote);
  RCSE_TRACE_EXIT(Method);
}

void RcseObserver::NotifyTyping(const char* remote) {
  static constexpr const char* Method = "RcseObserver::NotifyTyping";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  RCSE_TRACE_LINE(Method, "Remote = " << orEmpty(remote));
  if (remote) {
    // Typing is policy 1, between reading (0) and sending (2). The composing state is always set
    // to true here; no command in these files sets it back.
    NotifyChatOpened(1, remote);
    if (SAL::SmartPtr<RCS::ChatImpl> chat = context->Chat()) chat->setIsComposing(FormatWithClient(remote), true);
  }
  RCSE_TRACE_EXIT(Method);
}

void RcseObserver::GoOffline(const char* remote) {
  static constexpr const char* Method = "RcseObserver::GoOffline";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  RCSE_TRACE_LINE(Method, "Remote = " << orEmpty(remote));
  if (remote) {
    // Ends the chat session with this contact only.
    if (SAL::SmartPtr<RCS::ChatImpl> chat = context->Chat()) chat->endChat(FormatWithClient(remote), true);
  }
  RCSE_TRACE_EXIT(Method);
}

void RcseObserver::CancelChatMessage(const char* remote, const char* messageId) {
  static constexpr const char* Method = "RcseObserver::CancelChatMessage";
  RCSE_TRACE_ENTRY(Method);
  // The null test comes first because the trace below streams both pointers directly, without
  // orEmpty.
  if (!remote || !messageId) return;
  RCSE_TRACE_LINE(Method, "Remote = " << remote << " MsgId = " << messageId);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  if (SAL::SmartPtr<RCS::ChatImpl> chat = context->Chat())
    chat->cancelQueuedMessage(FormatWithClient(remote), messageId);
  RCSE_TRACE_EXIT(Method);
}

// Tells the chat service that the user has turned to a chat, if this kind of action is the
// configured trigger. The callers pass 0 for reading, 1 for typing and 2 for sending.
void RcseObserver::NotifyChatOpened(int32_t policy, const char* remote) {
  static constexpr const char* Method = "RcseObserver::NotifyChatOpened";
  SAL::SmartPtr<RcseObserverContext> context = Context();
  // A client in state 0 is treated like a missing one. Callers carry on afterwards, since this
  // method reports nothing back.
  if (!context || !context->Client() || context->Client()->getState() == 0) {
    RCSE_TRACE_TEXT(Method, "SDK not ready");
    return;
  }
  SAL::SmartPtr<RCS::ChatImpl> chat = context->Chat();
  // The policy must equal the setting exactly; a higher one does not include the lower. With
  // RCS.IM_SESSION_START at 1, typing opens the chat, but reading and sending do not. With both
  // settings absent the defaults are 0, so only reading does. Any other autAccept value turns this
  // off altogether.
  if (chat && SAL::ConfigurationStore::getInt("autAccept", 0) == 0 &&
      SAL::ConfigurationStore::getInt("RCS.IM_SESSION_START", 0) == policy) {
    RCSE_TRACE_TEXT(Method, "Going to notify SDK to reply 200OK to INVITE if not already done");
    chat->chatOpened(FormatWithClient(remote));
  }
}

// ---------------------------------------------------------------------------
// Block list

void RcseObserver::AddToBlockedList(const char* remote) {
  static constexpr const char* Method = "RcseObserver::AddToBlockedList";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  // The client's form of no number names nobody: nothing to block.
  if (!remote || !*remote) {
    RCSE_TRACE_TEXT(Method, "no number: nothing added");
    return;
  }
  if (SAL::SmartPtr<RCS::BlockedList> list = context->BlockList()) list->addToList(FormatWithClient(remote));
  RCSE_TRACE_EXIT(Method);
}

void RcseObserver::RemoveFromBlockedList(const char* remote) {
  static constexpr const char* Method = "RcseObserver::RemoveFromBlockedList";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  // There is no test for an empty number here, unlike in AddToBlockedList: a null contact is
  // formatted as an empty string and passed to the list.
  if (SAL::SmartPtr<RCS::BlockedList> list = context->BlockList())
    list->removeFromList(FormatWithClient(remote));
  RCSE_TRACE_EXIT(Method);
}

// The answer is also false when the guard refuses or there is no list, so false does not prove
// that the contact is absent from the list.
bool RcseObserver::IsBlocked(const char* remote) {
  static constexpr const char* Method = "RcseObserver::IsBlocked";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return false;
  SAL::SmartPtr<RCS::BlockedList> list = context->BlockList();
  const bool blocked = list && list->isBlocked(FormatWithClient(remote));
  RCSE_TRACE_EXIT(Method);
  return blocked;
}
