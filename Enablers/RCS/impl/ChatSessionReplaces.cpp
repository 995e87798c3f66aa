// A one-to-one chat grown into a group chat: the extension we start
// (extendToRcsGroupChat) and the one a focus brings (an INVITE that
// replaces one of our sessions), with the hand-over of its session to the
// group chat enabler.
#include <cctype>

#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/RcsGroupChatImpl.h"
#include "SAL/Containers/Map.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

// Links one-to-one chat states to the group chat enabler in two directions. Outgoing, the
// contact's URI in the participant list carries the Contribution-ID of the current session, and
// createGroupChat does the rest. Incoming, an INVITE whose Session-Replaces equals that id is
// accepted with a SessionReplacesHandler as its listener, which passes the dialog on once it is
// established and then ends the old chat. Both directions rely on replaceableContributionId, so
// with "RCS.SessionReplaces" at 0, its default, no session is replaced.
SAL_LOG_CHANNEL(getLog, "rcs.chat")

namespace RCS {

using SAL::aString;

namespace {

bool sessionReplacesOn() { return SAL::ConfigurationStore::getInt("RCS.SessionReplaces", 0) != 0; }

// RFC 3261 token characters.
bool isTokenText(const aString& text) {
  if (text.isEmpty()) return false;
  for (int i = 0; i < text.getLength(); ++i) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can give for
    // bytes above 127. An id such as "a b" fails at the space.
    const unsigned char c = static_cast<unsigned char>(text.c_str()[i]);
    if (std::isalnum(c)) continue;
    switch (c) {
      case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// An empty result covers every reason not to replace: no state, setting off, no active MSRP
// dialog, or no id. Callers test only for empty.
aString ChatImpl::replaceableContributionId(ChatState* state) {
  if (!state || !sessionReplacesOn()) return aString();
  SAL::SmartPtr<SIP::MediaDialog> active = state->getActiveDialog();
  auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(active.get());
  if (!msrp || msrp->getSDPState() != SIP::MediaDialog::SDPStateActive) {
    SAL_LOG_DEBUG(getLog, "%s(): No established session (state %d)", "replaceableContributionId",
                  msrp ? int(msrp->getSDPState()) : -1);
    return aString();
  }
  aString id;
  if (!msrp->getContributionId(id)) {
    SAL_LOG_DEBUG(getLog, "%s(): The session has no Contribution-ID", "replaceableContributionId");
    return aString();
  }
  return id;
}

bool ChatImpl::extendToRcsGroupChat(aString& contributionId, const SIP::Uri& remote,
                                    const SAL::Array<SIP::Uri>& participants, const char* subject) {
  constexpr const char* kFn = "extendToRcsGroupChat";
  // Cleared first, so that every failure leaves the caller with an empty id.
  contributionId = aString();
  SAL::SmartPtr<GroupChat> groupChat = getGroupChat();
  if (!groupChat) {
    SAL_LOG_WARN(getLog, "%s(): This method can only be called when RCS_GROUP_CHAT_NEW flag is passed", kFn);
    return false;
  }
  // The contact's URI loses its parameters before the method parameter is added. With id abc123
  // that parameter becomes "INVITE?Session-Replaces: abc123".
  SIP::Uri old = remote;
  old.clearParameters();
  SAL::SmartPtr<ChatState> state = findState(remote);
  const aString replaced = replaceableContributionId(state.get());
  if (!replaced.isEmpty()) {
    // Only a Contribution-ID that is a token goes into the URI (which
    // escapes what its syntax needs); another leaves the old contact invited
    // without it.
    if (isTokenText(replaced))
      old.setUriParameter(aString("method"), aString("INVITE?Session-Replaces: ") + replaced);
    else
      SAL_LOG_WARN(getLog, "%s(): Contribution-ID of the session is not a token; not replacing it", kFn);
  }
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  SAL::Array<SIP::Uri> list;
  bool matched = false;
  for (const SIP::Uri& participant : participants) {
    // Matching is by user part alone. The contact's entry is replaced by the prepared URI once and
    // its repeats are dropped: with contact B, the list B, C, B becomes prepared B, C. Other
    // participants are reformatted by the client when there is one, and are not checked for
    // repeats.
    if (participant.getUser() == old.getUser()) {
      if (!matched) list.add(old);
      matched = true;
    } else if (client) {
      list.add(client->formatSipUriFromPhoneNumber(SIP::numberOfUserPart(participant.getUser()).c_str()));
    } else {
      list.add(participant);
    }
  }
  // The contact of the old chat is invited even when the caller left it out; C, D becomes C, D,
  // prepared B.
  if (!matched) list.add(old);
  SAL::Map<aString, aString> headers(5);
  if (subject) headers.setAt(aString("Subject"), aString(subject));
  headers.setAt(aString("OneToOne Extension"), aString("true"));
  aString made;
  groupChat->createGroupChat(list, made, &headers);
  contributionId = made;
  // Success is judged by the id that createGroupChat filled in.
  return !made.isEmpty();
}

SAL::SmartPtr<ChatImpl::ChatState> ChatImpl::getStateForSessionReplaces(const SIP::Uri& referredBy,
                                                                       const SIP::MessagePtr& invite) {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  if (!client) SAL_LOG_WARN(getLog, "%s(): client is not set, app will abort", "getStateForSessionReplaces");
  SIP::Uri contact = referredBy;
  // Formatted by the client so that the lookup does not depend on the form in which the network
  // wrote the contact.
  if (client) contact = client->formatSipUriFromPhoneNumber(SIP::numberOfUserPart(referredBy.getUser()).c_str());
  SAL::SmartPtr<ChatState> state = findState(contact);
  if (!state || !invite || !invite->hasHeader("Session-Replaces")) return nullptr;
  const aString replaced = replaceableContributionId(state.get());
  // The ids must be equal as text. An INVITE that names an earlier session of the same contact
  // therefore matches nothing.
  if (replaced.isEmpty() || invite->getHeader("Session-Replaces") != replaced) return nullptr;
  return state;
}

// False means not taken, with the dialog left untouched for the caller. A blocked contact counts
// as taken, because the dialog is refused here with 486.
bool ChatImpl::onExtensionInvite(SIP::MSRPMediaDialog* dialog, const SIP::MessagePtr& invite) {
  constexpr const char* kFn = "onExtensionInvite";
  SIP::Uri contact;
  if (!contact.parseAddress(invite->getHeader("Referred-By")) || !contact.isValid()) return false;
  // The list holds contacts as the client formats them; the network may name
  // the same contact in another form (a tel URI, another host).
  if (isBlocked(contact) || isBlocked(normalize(contact))) {
    SAL_LOG_INFO(getLog, "%s(): %s is blocked", kFn, contact.getAddress(true).c_str());
    dialog->rejectPendingChange(486, nullptr);
    return true;
  }
  SAL::SmartPtr<ChatState> state = getStateForSessionReplaces(contact, invite);
  if (!state || !getListener()) return false;
  SAL_LOG_INFO(getLog, "%s(): Group chat replaces the session with %s", kFn,
               state->getRemote().getAddress(true).c_str());
  SAL::SmartPtr<SessionReplacesHandler> handOver;
  handOver.attach(new SessionReplacesHandler(this, state->getRemote()));
  // Registering with the state first detaches the handler of an earlier INVITE, so two focus
  // sessions cannot both take over this chat.
  state->setHandOver(handOver.get());
  dialog->setIsGroupCall(true);
  // The listener is set before the accept, so that the established event cannot arrive without a
  // handler.
  dialog->setListener(handOver.get());
  dialog->acceptPendingChange();
  return true;
}

// ------------------------------------------------------------ the hand-over

SAL::SmartPtr<SIP::MediaDialog> ChatImpl::ChatState::getActiveDialog() {
  SAL::MutexLock lock(m_lock);
  return m_activeDialog;
}

void ChatImpl::ChatState::setHandOver(SessionReplacesHandler* handOver) {
  SAL::SmartPtr<SessionReplacesHandler> before;
  {
    SAL::MutexLock lock(m_lock);
    before = m_handOver;
    m_handOver = handOver;
  }
  // Called after the state's lock is released, because detach takes the handler's own lock.
  // Setting the same handler again must not detach it.
  if (before && before.get() != handOver) before->detach();
}

ChatImpl::SessionReplacesHandler::SessionReplacesHandler(ChatImpl* owner, const SIP::Uri& contact)
    : m_owner(owner), m_contact(contact) {}

void ChatImpl::SessionReplacesHandler::detach() {
  SAL::MutexLock lock(m_lock);
  m_owner.clear();
}

void ChatImpl::SessionReplacesHandler::onDialogProgress(SIP::MediaDialog* dialog, SIP::MessagePtr& message) {
  (void)dialog, (void)message;
}

void ChatImpl::SessionReplacesHandler::onDialogEstablished(SIP::MediaDialog* dialog) {
  SAL::SmartPtr<SessionReplacesHandler> self(this);  // the dialog drops its reference below
  dialog->setListener(nullptr);
  SAL::SmartPtr<ChatImpl> owner;
  {
    SAL::MutexLock lock(m_lock);
    // Swapping the owner out under the lock makes the hand-over happen once: a second call, or one
    // after detach, finds null and returns. It also ends this handler's reference to the enabler.
    owner.swap(m_owner);
  }
  if (!owner) return;
  SAL::SmartPtr<GroupChat> groupChat = owner->getGroupChat();
  auto* enabler = dynamic_cast<RcsGroupChatImpl*>(groupChat.get());
  // Without an enabler that can adopt the dialog, the one-to-one chat is left running.
  if (!enabler) return;
  aString contributionId;
  // The group chat takes the dialog before the one-to-one chat is hung up, and the listener hears
  // of the end last.
  enabler->adoptIncomingGroupChat(contributionId, dialog);
  owner->endChat(m_contact, true);
  if (SAL::SmartPtr<ChatListener> listener = owner->getListener()) listener->onSessionEnded(m_contact);
}

// Nothing to undo here: the one-to-one chat is ended only in onDialogEstablished, so a focus
// session that fails earlier leaves it as it was.
void ChatImpl::SessionReplacesHandler::onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code,
                                                     SIP::MessagePtr& message) {
  (void)dialog, (void)endReason, (void)code, (void)message;
}

}  // namespace RCS
