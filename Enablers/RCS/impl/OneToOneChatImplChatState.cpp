// The chat with one contact: which session wins, how a message is sent (open
// session, waiting for its connection, or a new INVITE that carries it),
// what is reported for it, and the notifications of received messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Enablers/RCS/impl/ChatImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Types/ContentTypeList.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

// Keeps the conversation with one remote URI alive across SIP dialogs: at most one active MSRP
// session, a list of pending dialogs, and queues of messages whose fate is still open. A dialog
// goes through addPendingSession to setActiveSession, and once its MSRP connection is up
// onMSRPConnected drains m_failedMsrp; onDialogEnded refills that queue and starts a new INVITE
// from it. m_lock guards the shared fields, so methods copy or swap smart pointers out under it
// and call listeners or hang up dialogs after releasing it. quit clears the owner, and the methods
// that would keep a dialog or arm the inactivity timer test for that under the same lock.
SAL_LOG_CHANNEL(getStateLog, "rcs.chat.state")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

// A stored value other than 0 counts as on, so 2 or -1 enables a key just as 1 does. The default
// passed here decides whether a key that is not configured is on.
bool configOn(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue) != 0; }
// Turns an aString into a key for the std maps. The length is passed explicitly, so a zero byte
// inside the value does not cut the key short.
std::string text(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
const char* kAnonymous = "sip:anonymous@anonymous.invalid";
constexpr const char* kFtHttpType = "application/vnd.gsma.rcs-ft-http+xml";
constexpr const char* kPushLocationType = "application/vnd.gsma.rcspushlocation+xml";

// Compares the media type alone and ignores case, so a charset or other parameter on the header
// does not stop a match.
bool isType(const SIP::SimpleMessage& message, const char* type) {
  return message.getContentType().getType().compareNoCase(type) == 0;
}

// Gives null for a null dialog, for one that is not an MSRP dialog and for one without a chat
// session, so callers test the result instead of checking the dialog's kind first.
SAL::SmartPtr<SIP::MSRPChatSession> chatOf(SIP::MediaDialog* dialog) {
  auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
  if (!msrp) return nullptr;
  SAL::SmartPtr<SIP::MSRPMediaSession> session = msrp->getMSRPSession("MSRPChatSession");
  return SAL::SmartPtr<SIP::MSRPChatSession>(dynamic_cast<SIP::MSRPChatSession*>(session.get()));
}

// Accepts a null dialog, which isBlocked relies on when setReceivedMessageDisposition has no
// dialog to pass.
SIP::MessagePtr inviteOf(SIP::MediaDialog* dialog) {
  if (!dialog || !dialog->getDialog()) return nullptr;
  return dialog->getDialog()->getInitialRequest();
}

// Whether the received message asked for the notification that carries
// this disposition (the anonymous notification's builder does not look).
bool askedFor(const SIP::IMDN& received, const aString& messageId, uint32_t disposition) {
  SIP::ImdnNotificationInfo info;
  // A message id with no saved request information counts as not having asked, so nothing is sent
  // for it.
  if (!received.getNotificationInfo(messageId, info)) return false;
  // Delivered, failed and forbidden are matched as whole values, while the groups below are
  // matched as bit masks. A value that mixes a delivery bit with a processing or display bit
  // therefore falls through to the mask tests.
  if (disposition == uint32_t(SIP::IMDN_DELIVERED)) return (info.requested & SIP::IMDN_REQUEST_POSITIVE_DELIVERY) != 0;
  if (disposition == uint32_t(SIP::IMDN_DELIVERY_FAILED) || disposition == uint32_t(SIP::IMDN_DELIVERY_FORBIDDEN))
    return (info.requested & SIP::IMDN_REQUEST_NEGATIVE_DELIVERY) != 0;
  if (disposition & uint32_t(SIP::IMDN_PROCESSED | SIP::IMDN_STORED | SIP::IMDN_PROCESSING_FORBIDDEN |
                             SIP::IMDN_PROCESSING_ERROR))
    return (info.requested & SIP::IMDN_REQUEST_PROCESSING) != 0;
  if (disposition & uint32_t(SIP::IMDN_DISPLAYED | SIP::IMDN_DISPLAY_FORBIDDEN | SIP::IMDN_DISPLAY_ERROR))
    return (info.requested & SIP::IMDN_REQUEST_DISPLAY) != 0;
  return false;
}

}  // namespace

ChatImpl::ChatState::ChatState(ChatImpl* owner, SIP::MSRPDialogManager* manager, SAL::TimerManager* timers,
                               const SIP::Uri& remote)
    : m_remote(remote), m_owner(owner), m_manager(manager), m_timers(timers) {
  // A tag belongs to a single dialog, but this URI outlives dialogs: it is the target of new
  // INVITEs, the CPIM To address and the contact named to the listener.
  m_remote.removeParameter("tag");
  // The store of what received messages asked for. onDialogStart and onMSRPCPIM fill it, and
  // setReceivedMessageDisposition builds notifications from it, without a null check in either
  // place.
  SIP::IMDN::createInstance(m_received);
  m_lastActivity = SAL::Time::currentTimeSeconds();
  SAL_LOG_DEBUG(getStateLog, "%s(%s)", "ChatState", m_remote.getAddress(true).c_str());
}

ChatImpl::ChatState::~ChatState() {
  SAL_LOG_DEBUG(getStateLog, "%s(%s)", "~ChatState", m_remote.getAddress(true).c_str());
  // When quit has already been called, this second run finds the owner cleared and the containers
  // empty, and just cancels the timers again.
  quit();
}

// Returns a counted reference taken under the lock, so the chat stays alive while the caller uses
// it even if quit runs meanwhile. After quit it is null, and callers must test for that.
SAL::SmartPtr<ChatImpl> ChatImpl::ChatState::owner() {
  SAL::MutexLock lock(m_lock);
  return m_owner;
}

SAL::SmartPtr<ChatListener> ChatImpl::ChatState::listener() {
  SAL::SmartPtr<ChatImpl> chat = owner();
  return chat ? chat->getListener() : nullptr;
}

aString ChatImpl::ChatState::getRemoteInstance() {
  SAL::MutexLock lock(m_lock);
  return m_remoteInstance;
}

int ChatImpl::ChatState::getPendingCount() {
  SAL::MutexLock lock(m_lock);
  return int(m_pendingSessions.size());
}

bool ChatImpl::ChatState::hasActiveSession() {
  SAL::MutexLock lock(m_lock);
  return bool(m_activeDialog);
}

bool ChatImpl::ChatState::isWaitingToRetry() {
  if (!m_timers) return false;
  // The armed flag is read under the timer manager's own lock. That lock is released before m_lock
  // is taken elsewhere, whereas restartInactivityTimer calls the timer manager with m_lock held;
  // nesting them the other way round could deadlock.
  m_timers->lock();
  const bool armed = m_retryAfterTimer.isArmed();
  m_timers->unlock();
  return armed;
}

bool ChatImpl::ChatState::hasSessionAccepting(const char* contentType) {
  SAL::SmartPtr<SIP::MSRPChatSession> session;
  {
    // The session is copied out so that the query on it runs without m_lock; the copy keeps it
    // alive if the chat ends in between.
    SAL::MutexLock lock(m_lock);
    session = m_activeSession;
  }
  if (!session) return false;
  // The accept-type search for the media type asked about (its parameters,
  // a charset for instance, do not decide whether the peer takes it).
  const SIP::ContentType wanted(SIP::ContentType(contentType).getType());
  const SAL::List<SIP::ContentType> types = session->getRemoteAcceptTypes();
  return SAL::findAcceptType(types, wanted) != nullptr;
}

// Tells whether a machine answered for the contact. onDialogEstablished then treats the message as
// stored and not as delivered, and setIsComposing sends it no typing state.
bool ChatImpl::ChatState::isAutomaton(SIP::MediaDialog* dialog) {
  if (!dialog || !dialog->getDialog()) return false;
  // The tag is a header parameter of the remote Contact (RFC 3840); one
  // written into the URI itself still counts.
  const SIP::SipUri target = dialog->getDialog()->getRemoteTarget();
  return target.hasHdrParameter("automata") || target.getUriText().find("automata") >= 0;
}

// Rebuilds a message from what a QueuedMessage keeps, its body and content type. Other headers of
// the original message are not carried through the queues.
SIP::SimpleMessage ChatImpl::ChatState::messageFrom(const aString& contentType, const aString& body) {
  SIP::SimpleMessage message;
  message.setHeader("Content-Type", contentType.isEmpty() ? aString("text/plain;charset=utf-8") : contentType);
  message.setBody(body, true);
  return message;
}

// Reads both CPIM layouts that sendMessageInternal can write. With Content-Type among the CPIM
// headers the body is the content itself; without it the body is a MIME entity with its own
// headers.
bool ChatImpl::ChatState::innerMessage(const SIP::CPIMMessage& cpim, SIP::SimpleMessage& out) {
  if (cpim.hasHeader("Content-Type")) {
    // Starts from an empty message so that headers the caller's object already held do not mix
    // with the new ones.
    out = SIP::SimpleMessage();
    out.setHeader("Content-Type", cpim.getHeader("Content-Type"));
    out.setBody(cpim.getDecodedBody(), true);
  } else if (!cpim.getInnerMessage(out)) {
    return false;
  }
  if (!out.hasHeader("Content-Type")) out.setHeader("Content-Type", "text/plain;charset=utf-8");
  if (cpim.hasHeader("DateTime")) out.setHeader("DateTime", cpim.getHeader("DateTime"));
  return true;
}

// False covers a missing INVITE, no CPIM part, a part that does not parse and one without a
// readable inner message. onDialogStart then falls back to the Subject header.
bool ChatImpl::ChatState::readInviteMessage(const SIP::MessagePtr& invite, SIP::CPIMMessage& cpim,
                                            SIP::SimpleMessage& out) {
  SIP::SimpleMessage part;
  if (!invite || !invite->findPart("message/cpim", part)) return false;
  return cpim.parse(part.getDecodedBody()) && innerMessage(cpim, out);
}

// Every byte below 0x20 or above 0x7F and every double quote becomes "?".
aString ChatImpl::ChatState::subjectOf(const aString& body) {
  std::string out = text(body);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7f || c == '"') c = '?';
  }
  return aString(out.c_str(), int(out.size()));
}

// ------------------------------------------------------------ sending

aString ChatImpl::ChatState::sendMessage(aString& messageId, const SIP::SimpleMessage& message, uint32_t* requested,
                                         const char* requestedId, uint32_t* disposition) {
  return sendMessageInternal(messageId, message, requested, requestedId, disposition);
}

// Tries three routes in order: queue while the Retry-After timer runs, use the active session, or
// build an INVITE. The id is both returned and written to messageId, and a resend passes
// requestedId so that with IMDN on the message keeps its identity. The disposition tells which
// route was taken, and requested is written just when IMDN is on.
aString ChatImpl::ChatState::sendMessageInternal(aString& messageId, const SIP::SimpleMessage& message,
                                                 uint32_t* requested, const char* requestedId, uint32_t* disposition) {
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (!chat) {
    if (disposition) *disposition = Chat_Error;
    return aString();
  }
  const aString body = message.getDecodedBody();
  const aString contentType =
      message.hasHeader("Content-Type") ? message.getHeader("Content-Type") : aString("text/plain;charset=utf-8");
  bool pendingOnly;
  {
    SAL::MutexLock lock(m_lock);
    pendingOnly = !m_activeDialog && !m_pendingSessions.empty();
  }
  // In start mode 2 the first reply accepts a received invitation, so the message can use that
  // session instead of crossing it with an INVITE of its own. When the pending dialogs are all
  // outgoing, chatOpened finds no received offer and changes nothing.
  if (pendingOnly && chat->getSessionStartMode() == 2) chatOpened();

  aString id = requestedId ? aString(requestedId) : aString();
  if (m_timers) {
    m_timers->lock();
    const bool retryArmed = m_retryAfterTimer.isArmed();
    m_timers->unlock();
    // The server asked for a pause, so no INVITE may go out yet. The message joins m_failedMsrp,
    // which onMSRPConnected sends once the retried INVITE has led to a connected session.
    if (retryArmed) {
      SAL_LOG_INFO(getStateLog,
                   "%s(): Retry-after timer is set -- This message will be queued until the session is established",
                   "sendMessageInternal");
      // The id has to exist now, because the caller gets it back here and the later resend uses it
      // to report the outcome for the same message.
      if (id.isEmpty()) id = randomMessageId();
      {
        SAL::MutexLock lock(m_lock);
        m_failedMsrp.push_back(QueuedMessage{id, body, contentType});
      }
      if (disposition) *disposition = Chat_Queued;
      SAL_LOG_INFO(getStateLog, "%s(): -- QUEUED MESSAGE [%-10.10s] imdn.Message-ID %s (+media)", "sendMessageInternal",
                   body.c_str(), id.c_str());
      messageId = id;
      return id;
    }
  }
  {
    SAL::MutexLock lock(m_lock);
    // Sending the message ends the typing. If the flag stayed set, onMSRPConnected would announce
    // typing for text that has already gone out.
    m_typing = false;
  }
  SIP::CPIMMessage cpim;
  const bool imdn = configOn("RCS.IMDN", 1);
  if (imdn) {
    if (!configOn("RCS.Chat.AnonymizeCPIM", 0)) {
      cpim.setHeader("From", "<" + chat->getLocalUriFor(m_remote).getAddress(true) + ">");
      cpim.setHeader("To", "<" + m_remote.getAddress(true) + ">");
    } else {
      cpim.setHeader("From", aString("<") + kAnonymous + ">");
      cpim.setHeader("To", aString("<") + kAnonymous + ">");
    }
    // RCS.Chat.NotifyAll wins over RCS.Chat.NotifyProcessing. With neither set the request is
    // 0x0A; NotifyProcessing adds 0x04 and gives 0x0E, and NotifyAll adds 0x01 as well and gives
    // 0x0F.
    uint32_t bits = configOn("RCS.Chat.NotifyAll", 0) ? 0x0F : configOn("RCS.Chat.NotifyProcessing", 0) ? 0x0E : 0x0A;
    SIP::IMDN::addToCPIMMessage(cpim, id, SIP::ImdnRequestFlags(bits));
    if (requested) *requested = bits;
    if (configOn("RCS.Chat.CPIM.SeparateHeaders", 1)) {
      // The whole MIME entity of the message is the CPIM body.
      SIP::SimpleMessage entity = message;
      if (!entity.hasHeader("Content-Type")) entity.setHeader("Content-Type", "text/plain;charset=utf-8");
      aString entityText;
      entity.toString(entityText);
      cpim.setBody(entityText, false);
    } else {
      // The second layout: the content type moves into the CPIM headers and the body holds the
      // bare content. innerMessage tells the two apart by this header.
      cpim.setHeader("Content-Type", contentType);
      cpim.setBody(body, true);
    }
  }

  SAL::SmartPtr<SIP::MediaDialog> active;
  SAL::SmartPtr<SIP::MSRPChatSession> session;
  {
    // Dialog and session are read under one lock so that they belong together; setActiveSession
    // can replace the pair at any moment.
    SAL::MutexLock lock(m_lock);
    active = m_activeDialog;
    session = m_activeSession;
  }
  if (active && session) {
    const bool deferred = session->isDeferredInvite();
    const bool standfw = session->isStandfwInvite();
    SAL_LOG_DEBUG(getStateLog, "%s(): Media deferred=%d standfw=%d", "sendMessageInternal", int(deferred), int(standfw));
    // A peer that declared itself send-only will not receive, so a message on this session could
    // not reach it.
    const bool recvOnly = session->getRemoteActive().isSendOnly();
    // The session is usable when it is not deferred, the peer receives, and it is not a
    // store-and-forward one, unless RCS.Chat.HangupStandfw is off and allows that kind. Otherwise
    // it is hung up below and replaced by a new INVITE.
    if (!deferred && (!configOn("RCS.Chat.HangupStandfw", 1) || !standfw) && !recvOnly) {
      if (session->isConnected()) {
        restartInactivityTimer();
        if (disposition) *disposition = Chat_Sending;
        aString transactionId;
        if (!imdn) {
          // Without the CPIM wrapper there is no IMDN message id, so the id returned by the
          // session serves as both message id and transaction id and replaces a requested one.
          id = session->sendMessage(messageFrom(contentType, body), false, false);
          transactionId = id;
        } else {
          session->sendCpimMessage(cpim, id, &transactionId);
        }
        // An empty transaction id means the session did not take the message. It goes to
        // m_failedMsrp and is tried again when a session connects or a dialog ends.
        if (transactionId.isEmpty()) {
          SAL_LOG_WARN(getStateLog, "%s(): Message failed to send, adding to failed list", "sendMessageInternal");
          SAL::MutexLock lock(m_lock);
          m_failedMsrp.push_back(QueuedMessage{id, body, contentType});
        } else {
          SAL_LOG_INFO(getStateLog, "%s(): -- SENT MESSAGE [%10.10s] imdn.Message-ID %s (+media)",
                       "sendMessageInternal", body.c_str(), id.c_str());
          SAL::MutexLock lock(m_lock);
          // onMSRPMessageSuccessful gets the transaction id and needs this entry to find the
          // message. The copy in m_pendingMsrp stays until that confirmation, so a session that
          // ends earlier does not lose the message.
          m_msrpIds[text(transactionId)] = text(id);
          m_pendingMsrp.push_back(QueuedMessage{id, body, contentType});
        }
        messageId = id;
        return id;
      }
      SAL_LOG_DEBUG(getStateLog, "%s(): This media is not queued", "sendMessageInternal");
      // The session exists but its MSRP connection is not up. The message waits in m_failedMsrp,
      // and onMSRPConnected sends it with this id.
      if (id.isEmpty()) id = randomMessageId();
      {
        SAL::MutexLock lock(m_lock);
        m_failedMsrp.push_back(QueuedMessage{id, body, contentType});
      }
      if (disposition) *disposition = Chat_WaitingForSession;
      SAL_LOG_INFO(getStateLog, "%s(): -- QUEUED MESSAGE [%-10.10s] imdn.Message-ID %s (+media)", "sendMessageInternal",
                   body.c_str(), id.c_str());
      messageId = id;
      return id;
    }
    SAL_LOG_DEBUG(getStateLog, "%s(): This media is queued", "sendMessageInternal");
    if (deferred) SAL_LOG_WARN(getStateLog, "%s(): Active session is a deferred session, hanging up", "sendMessageInternal");
    else if (standfw) SAL_LOG_WARN(getStateLog, "%s(): Active session is a S&F session, hanging up", "sendMessageInternal");
    else SAL_LOG_WARN(getStateLog, "%s(): Active session is a recv-only session, hanging up", "sendMessageInternal");
    std::vector<SAL::SmartPtr<SIP::MediaDialog>> incoming;
    {
      SAL::MutexLock lock(m_lock);
      // The active pair is cleared under the lock before the hang-up, so other threads stop
      // choosing this session while it is being closed.
      m_activeDialog.clear();
      m_activeSession.clear();
      // One received offer is enough to take the whole list, outgoing dialogs included: with one
      // sent and one received dialog pending, both are hung up with 486. Without a received offer
      // the pending list stays as it is.
      for (auto& pending : m_pendingSessions)
        if (pending->getSDPState() == SIP::MediaDialog::SDPStateOfferRecvd) {
          incoming.swap(m_pendingSessions);
          break;
        }
    }
    // Handler and listener are detached before the hang-up. Otherwise the end of this dialog would
    // reach onDialogEnded, which could start a resend while this message is still being sent.
    session->setMSRPHandler(nullptr);
    active->setListener(nullptr);
    active->hangUp(603, nullptr);
    hangUpSessions(incoming, 486);
  }
  {
    SAL::MutexLock lock(m_lock);
    // addPendingSession accepts a new dialog at once while this flag is set. Left set, it would
    // make the code try to accept the outgoing dialog created below.
    m_wasChatOpened = false;
  }
  if (disposition) *disposition = Chat_Sending;

  // A new INVITE that carries the message.
  SAL::SmartPtr<SIP::MediaDialog> made;
  // Without a manager, made stays empty, the cast gives null, and the call ends with Chat_Error
  // below.
  if (m_manager) m_manager->createDialog(made, m_remote, false);
  SAL::SmartPtr<SIP::MSRPMediaDialog> dialog(dynamic_cast<SIP::MSRPMediaDialog*>(made.get()));
  if (!dialog) {
    if (disposition) *disposition = Chat_Error;
    messageId = id;
    return id;
  }
  dialog->enableSessionExpires();
  chat->addChatMedia(dialog.get());
  // Stays empty when the offer cannot be made (no identity to send from).
  SIP::MessagePtr invite(nullptr);
  // The INVITE comes back through the pointer and goes out with sendInvite at the end, which
  // leaves room to add headers and the CPIM part in between.
  dialog->sendOffer(&invite);
  if (!invite) {
    if (disposition) *disposition = Chat_Error;
    // The dialog is not in m_pendingSessions yet, so neither hangUpSessions nor removeSession
    // would clean it up; it is given back to the manager here.
    m_manager->deleteSession(dialog.get());
    messageId = id;
    return id;
  }
  // The Subject repeats the text for a peer that does not read the CPIM part; onDialogStart itself
  // falls back to it. Other content types get none, since their bodies are not meant to be read as
  // text.
  if (message.getContentType().getType().compareNoCase("text/plain") == 0 && !body.isEmpty())
    invite->setHeader("Subject", subjectOf(body));
  // A file-info document or a location goes only to devices that take it.
  const char* requiredTag = nullptr;
  if (isType(message, "application/vnd.gsma.rcs-ft-http+xml"))
    requiredTag = "*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.fthttp\";explicit;require";
  else if (isType(message, kPushLocationType))
    requiredTag = "*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.geopush\";explicit;require";
  if (requiredTag) {
    dialog->addAcceptContact(aString(requiredTag));
    // The INVITE has already been built at this point, so the header is added to it as well as to
    // the dialog.
    invite->addHeader("Accept-Contact", aString(requiredTag));
  }
  // A session a focus may later replace when the chat grows into a group.
  if (SAL::ConfigurationStore::getInt("RCS.SessionReplaces", 0) != 0) {
    SIP::Uri from;
    aString tag;
    // The id is the From tag with ".c" appended, so a tag of "a1b2" gives "a1b2.c". If From is
    // missing, does not parse or has no tag, the header is left out.
    if (invite->hasHeader("From") && from.parseAddress(invite->getHeader("From")) && from.getTag(tag))
      invite->setHeader("Contribution-ID", tag + ".c");
  }
  if (!imdn) {
    // Without IMDN the Call-ID is the message id. That is why mapCallIdToToMsgId returns the
    // Call-ID itself when it finds no entry.
    id = invite->getHeader("Call-ID");
  } else {
    SAL_LOG_DEBUG(getStateLog, "%s(): Including body with content-type: %s", "sendMessageInternal", contentType.c_str());
    // An INVITE with no parts holds the bare SDP as its body. The SDP is made a part of its own
    // first, so that the body ends up as the session description followed by the message.
    if (invite->getPartCount() == 0) {
      const aString sdp = invite->getWireBody();
      invite->addPart(aString("application/sdp"), sdp);
    }
    aString cpimText;
    cpim.toString(cpimText);
    invite->addPart(aString("message/cpim"), cpimText);
    SAL_LOG_INFO(getStateLog, "%s(): -- SENT MESSAGE [%-10.10s] imdn.Message-ID %s (no media)", "sendMessageInternal",
                 body.c_str(), id.c_str());
    SAL_LOG_DEBUG(getStateLog, "%s(): Saving mapping for call-id '%s' to message id '%s'", "sendMessageInternal",
                  invite->getHeader("Call-ID").c_str(), id.c_str());
  }
  {
    SAL::MutexLock lock(m_lock);
    // Stored before the INVITE is sent, because a response can arrive at once and onDialogProgress
    // looks the message up by Call-ID.
    if (imdn) m_callIds[text(invite->getHeader("Call-ID"))] = text(id);
    // Kept for the case of a 503 with Retry-After: onTimer builds the next INVITE from this copy.
    m_lastInvite = QueuedMessage{id, body, contentType};
  }
  SAL_LOG_DEBUG(getStateLog, "%s(): Creating new INVITE for this message", "sendMessageInternal");
  // Registering comes before sending, since this call sets the dialog's listener and puts the
  // dialog on the pending list; responses that came earlier would find neither.
  addPendingSession(dialog.get());
  dialog->sendInvite(invite);
  messageId = id;
  return id;
}

// ------------------------------------------------------------ sessions

void ChatImpl::ChatState::addPendingSession(SIP::MediaDialog* dialog) {
  // Decides between the new dialog and those already there. A new dialog displaces an active one,
  // a newer received invitation displaces older received ones, and our own unanswered INVITE beats
  // a received one. Decisions are made under the lock and carried out after it.
  SAL::SmartPtr<SIP::MediaDialog> oldActive;
  std::vector<SAL::SmartPtr<SIP::MediaDialog>> older;
  bool closed = false;
  bool reject = false;
  bool openAtOnce = false;
  int pending = 0;
  {
    SAL::MutexLock lock(m_lock);
    // A state that has quit keeps no dialog: one kept now would hold the
    // state as its listener for ever (the INVITE raced the chat's quit).
    if (!m_owner) {
      closed = true;
    } else if (m_activeDialog) {
      SAL_LOG_ERROR(getStateLog, "%s(): An active session already exists", "addPendingSession");
      // The old dialog is moved into a local variable, so the state no longer points at it and the
      // hang-up can happen outside the lock.
      oldActive.swap(m_activeDialog);
      m_activeSession.clear();
    }
    const int newState = dialog->getSDPState();
    for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end();) {
      const int state = (*it)->getSDPState();
      // Both sides have invited each other. Our own INVITE stays and the received one is turned
      // down with 486, so the two do not both become sessions.
      if (state == SIP::MediaDialog::SDPStateOfferSent && newState == SIP::MediaDialog::SDPStateOfferRecvd) {
        reject = true;
        break;
      }
      // The contact invited again before the earlier invitation was answered. The newer one
      // counts, and the older is taken off the list here and hung up once the new one is in place.
      if (state == SIP::MediaDialog::SDPStateOfferRecvd && newState == SIP::MediaDialog::SDPStateOfferRecvd) {
        older.push_back(*it);
        it = m_pendingSessions.erase(it);
      } else {
        ++it;
      }
    }
    if (!reject && !closed) {
      m_pendingSessions.push_back(dialog);
      // The chat is already open on this side, so the dialog need not wait for chatOpened and is
      // accepted further down.
      openAtOnce = m_wasChatOpened;
    }
    pending = int(m_pendingSessions.size());
  }
  if (closed) {
    std::vector<SAL::SmartPtr<SIP::MediaDialog>> refused{SAL::SmartPtr<SIP::MediaDialog>(dialog)};
    hangUpSessions(refused, 486);
    return;
  }
  if (oldActive) {
    oldActive->setListener(nullptr);
    oldActive->hangUp(486, nullptr);
  }
  if (reject) {
    dialog->rejectPendingChange(486, "Pending outgoing invite");
    return;
  }
  // Listener and handler are set before the dialog is accepted, so events caused by accepting it
  // already arrive here.
  dialog->setListener(this);
  if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatOf(dialog)) session->setMSRPHandler(this);
  if (openAtOnce) {
    dialog->acceptPendingChange();
    setActiveSession(dialog);
  }
  hangUpSessions(older, 486);
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onPendingSessions(m_remote, pending);
  SAL_LOG_DEBUG(getStateLog, "%s(): %d pending", "addPendingSession", pending);
}

// Moves a dialog from pending to active and closes the one it replaces. It can run twice for the
// same dialog, for example from chatOpened and again from onDialogEstablished, so the steps have
// to tolerate a dialog that is already active.
void ChatImpl::ChatState::setActiveSession(SIP::MediaDialog* dialog) {
  SAL::SmartPtr<SIP::MediaDialog> previous;
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatOf(dialog);
  bool closed = false;
  {
    SAL::MutexLock lock(m_lock);
    // A dialog established after the state quit is not kept: it and the
    // inactivity timer would hold the state for ever.
    closed = !m_owner;
    // The comparison matters on a second call for the same dialog, which would otherwise hang up
    // the very session it is establishing.
    if (!closed && m_activeDialog && m_activeDialog.get() != dialog) previous = m_activeDialog;
    for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end(); ++it)
      if (it->get() == dialog) {
        m_pendingSessions.erase(it);
        break;
      }
    if (closed) {
      // nothing kept
    } else if (session) {
      m_activeDialog = dialog;
      m_activeSession = session;
    } else {
      // A dialog without a chat session cannot carry messages. The active pair is left empty so
      // that sendMessageInternal does not pick it, and the dialog is hung up below.
      m_activeDialog.clear();
      m_activeSession.clear();
    }
  }
  if (closed) {
    SAL_LOG_INFO(getStateLog, "%s(): The chat has quit: hanging up", "setActiveSession");
    dialog->setListener(nullptr);
    dialog->hangUp(486, nullptr);
    return;
  }
  if (previous) {
    previous->setListener(nullptr);
    previous->hangUp(486, nullptr);
  }
  dialog->setListener(this);
  if (!session) {
    SAL_LOG_ERROR(getStateLog, "%s(): No MSRP media in this dialog", "setActiveSession");
    dialog->hangUp(486, nullptr);
    return;
  }
  SAL_LOG_DEBUG(getStateLog, "%s(): Media deferred=%d standfw=%d", "setActiveSession", int(session->isDeferredInvite()),
                int(session->isStandfwInvite()));
  session->setMSRPHandler(this);
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onSessionEstablished(m_remote);
  restartInactivityTimer();
  // The connection may have come up before this state became the handler, or while onMSRPConnected
  // still ignored it as too early. Calling it here makes sure the queued messages go out.
  if (session->isConnected()) onMSRPConnected(session.get());
}

// Forgets a dialog that has ended, whether pending or active. It does not hang up, and the
// listener hears of the end just when the dialog was the active one.
void ChatImpl::ChatState::removeSession(SIP::MediaDialog* dialog) {
  bool wasActive = false;
  SAL::SmartPtr<SIP::MSRPChatSession> session;
  int pending;
  {
    SAL::MutexLock lock(m_lock);
    for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end(); ++it)
      if (it->get() == dialog) {
        m_pendingSessions.erase(it);
        break;
      }
    if (m_activeDialog.get() == dialog) {
      wasActive = true;
      session.swap(m_activeSession);
      m_activeDialog.clear();
    }
    pending = int(m_pendingSessions.size());
  }
  dialog->setListener(nullptr);
  if (wasActive) {
    if (SAL::SmartPtr<ChatListener> l = listener()) l->onSessionEnded(m_remote);
    if (session) session->setMSRPHandler(nullptr);
  }
  SAL_LOG_DEBUG(getStateLog, "%s(): %d pending", "removeSession", pending);
}

// Closes dialogs silently: handler and listener are detached first, so their end does not reach
// onDialogEnded. A caller that closes the active session this way must requeue unconfirmed
// messages itself, as endChat does. Callers release m_lock first, because it is taken again here
// for each dialog.
void ChatImpl::ChatState::hangUpSessions(std::vector<SAL::SmartPtr<SIP::MediaDialog>>& dialogs, int32_t code) {
  for (auto& dialog : dialogs) {
    if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatOf(dialog.get())) session->setMSRPHandler(nullptr);
    dialog->setListener(nullptr);
    dialog->hangUp(code, nullptr);
    SAL::MutexLock lock(m_lock);
    // Some callers have already taken the dialogs off the pending list and others have not, so the
    // entry is removed if it is still there.
    for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end(); ++it)
      if (it->get() == dialog.get()) {
        m_pendingSessions.erase(it);
        break;
      }
  }
}

void ChatImpl::ChatState::chatOpened() {
  SAL::SmartPtr<SIP::MediaDialog> found;
  std::vector<SAL::SmartPtr<SIP::MediaDialog>> others;
  {
    SAL::MutexLock lock(m_lock);
    // Opening is a one-time step: with an active session or the flag already set there is nothing
    // to accept, which makes repeated calls harmless to the running session.
    if (m_activeDialog || m_wasChatOpened || m_pendingSessions.empty()) return;
    // The search runs from the back so that the newest received offer wins. With received A, sent
    // B and received C pending, C is accepted and A and B are hung up.
    for (auto it = m_pendingSessions.rbegin(); it != m_pendingSessions.rend(); ++it)
      if ((*it)->getSDPState() == SIP::MediaDialog::SDPStateOfferRecvd) {
        found = *it;
        break;
      }
    if (!found) return;
    for (auto& dialog : m_pendingSessions)
      if (dialog.get() != found.get()) others.push_back(dialog);
    m_pendingSessions.clear();
    m_pendingSessions.push_back(found);
    // Set under the same lock as the choice, so a second call cannot pick another dialog. It stays
    // set for later invitations, which addPendingSession then accepts at once, until endChat or a
    // new outgoing INVITE clears it.
    m_wasChatOpened = true;
  }
  SAL_LOG_INFO(getStateLog, "%s(): Marked wasChatOpened=true for URI=%s", "chatOpened", m_remote.getAddress(true).c_str());
  found->acceptPendingChange();
  setActiveSession(found.get());
  // The other dialogs are hung up after the chosen one has become active, so there is no moment in
  // which the contact has neither.
  hangUpSessions(others, 486);
}

void ChatImpl::ChatState::setIsComposing(bool composing) {
  SAL::SmartPtr<SIP::MediaDialog> active;
  SAL::SmartPtr<SIP::MSRPChatSession> session;
  bool pending;
  {
    SAL::MutexLock lock(m_lock);
    active = m_activeDialog;
    session = m_activeSession;
    pending = !m_pendingSessions.empty();
  }
  if (active && session && active->getSDPState() == SIP::MediaDialog::SDPStateActive) {
    // Nobody reads a typing notice behind an automaton, and leaving the timer alone lets such a
    // session run into its idle timeout.
    if (!isAutomaton(active.get())) {
      session->setIsComposing(composing);
      restartInactivityTimer();
    }
    return;
  }
  SAL::SmartPtr<ChatImpl> chat = owner();
  // In start mode 1 the first keystroke accepts a waiting invitation; mode 2 waits for the first
  // message and mode 3 accepts on arrival.
  if (pending && composing && chat && chat->getSessionStartMode() == 1) chatOpened();
  SAL::MutexLock lock(m_lock);
  // With no active session the state is remembered, and onMSRPConnected announces it when a
  // session comes up.
  m_typing = composing;
}

// Without hangUp the sessions go on, and the call just clears the typing display and the opened
// flag, so the next invitation waits to be opened again.
void ChatImpl::ChatState::endChat(bool hangUp) {
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onIsComposing(m_remote, 0);
  if (hangUp) {
    std::vector<SAL::SmartPtr<SIP::MediaDialog>> dialogs;
    int remaining;
    {
      SAL::MutexLock lock(m_lock);
      for (auto it = m_pendingSessions.begin(); it != m_pendingSessions.end();) {
        // Received offers are dropped, but outgoing INVITEs stay pending because they may carry a
        // message that is still on its way.
        if ((*it)->getSDPState() == SIP::MediaDialog::SDPStateOfferRecvd) {
          dialogs.push_back(*it);
          it = m_pendingSessions.erase(it);
        } else {
          ++it;
        }
      }
      if (m_activeDialog) dialogs.push_back(m_activeDialog);
      m_activeDialog.clear();
      m_activeSession.clear();
      // The session's end is not reported here: what it sent and had not
      // confirmed goes with the next session.
      requeueUnconfirmedLocked("endChat");
      remaining = int(m_pendingSessions.size());
    }
    hangUpSessions(dialogs, 0);
    if (remaining) SAL_LOG_INFO(getStateLog, "%s(): %d pending sessions remaining", "endChat", remaining);
  }
  {
    SAL::MutexLock lock(m_lock);
    m_wasChatOpened = false;
  }
  SAL_LOG_INFO(getStateLog, "%s(): Marking wasChatOpened=false for URI=%s", "endChat", m_remote.getAddress(true).c_str());
}

// Takes the dialogs and the hand-over out in one locked step together with the owner, then shuts
// them down outside the lock. Callbacks that arrive later find no owner and do little or nothing.
void ChatImpl::ChatState::quit() {
  std::vector<SAL::SmartPtr<SIP::MediaDialog>> pending;
  SAL::SmartPtr<SIP::MediaDialog> active;
  SAL::SmartPtr<SIP::MSRPChatSession> session;
  SAL::SmartPtr<SessionReplacesHandler> handOver;
  {
    SAL::MutexLock lock(m_lock);
    // An empty owner is the mark of a closed state. addPendingSession, setActiveSession and
    // restartInactivityTimer check it under this same lock.
    m_owner.clear();
    handOver.swap(m_handOver);
    pending.swap(m_pendingSessions);
    active.swap(m_activeDialog);
    session.swap(m_activeSession);
  }
  if (handOver) handOver->detach();
  if (active) {
    active->setListener(nullptr);
    active->hangUp(486, nullptr);
  }
  if (session) session->setMSRPHandler(nullptr);
  hangUpSessions(pending, 486);
  // Cancelling comes after the owner is cleared; in the opposite order restartInactivityTimer
  // could arm its timer again in between.
  if (m_timers) {
    m_timers->cancel(m_inactivityTimer);
    m_timers->cancel(m_retryAfterTimer);
  }
}

// ------------------------------------------------------------ incoming INVITE

bool ChatImpl::ChatState::onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& invite) {
  // The steps run in a fixed order: read the carried message, replace an existing session,
  // register the dialog, accept it if the mode asks for it, send a postponed delivery
  // notification, then tell the listener. False means that the owner, the dialog or the INVITE was
  // missing.
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (!chat || !dialog || !invite) return false;
  SAL_LOG_INFO(getStateLog, "%s() From %s", "onDialogStart", invite->getHeader("From").c_str());
  const bool blocked = isBlocked(dialog);
  const aString instance = dialog->getRemoteInstanceId();
  {
    SAL::MutexLock lock(m_lock);
    // Stored before a notification is sent, because setReceivedMessageDisposition reads it to
    // address the device that sent the message.
    m_remoteInstance = instance;
  }
  if (instance.isEmpty()) SAL_LOG_DEBUG(getStateLog, "%s(): No remote sip.instance found", "onDialogStart");
  else SAL_LOG_DEBUG(getStateLog, "%s(): Remote sip.instance found '%s'", "onDialogStart", instance.c_str());

  SIP::SimpleMessage message;
  aString messageId;
  SIP::ImdnRequestFlags requested = 0;
  bool deferDelivered = false;
  bool sendDeliveredNow = false;
  SIP::SimpleMessage part;
  SIP::CPIMMessage cpim;
  const int startMode = chat->getSessionStartMode();
  bool active;
  {
    SAL::MutexLock lock(m_lock);
    active = bool(m_activeDialog);
  }
  if (invite->findPart("message/cpim", part) && readInviteMessage(invite, cpim, message)) {
    SAL_LOG_DEBUG(getStateLog, "%s(%s): Found a message/cpim part of %d bytes with a body of %d bytes", "onDialogStart",
                  m_remote.getAddress(true).c_str(), part.getDecodedBody().getLength(),
                  message.getDecodedBody().getLength());
    if (isType(message, kFtHttpType)) {
      if (SAL::SmartPtr<FtChatMessageHandler> ft = chat->getFtHandler())
        ft->handleFtChatMessage(m_remote, instance, cpim, message, aString());
    } else if (isType(message, kPushLocationType)) {
      // A blocked contact's location is not passed on, as their messages are not shown.
      if (blocked)
        SAL_LOG_INFO(getStateLog, "%s(): Location from a blocked contact - dropped", "onDialogStart");
      else if (SAL::SmartPtr<ChatLocationHandler> location = chat->getLocationHandler())
        location->handleChatMessage(m_remote, cpim, message);
    }
    // Besides returning the id and the requested notifications, this records them in m_received,
    // from which the delivered and displayed notifications are built later.
    if (!m_received->saveImdnNotificationInfo(cpim, messageId, requested)) {
      SAL_LOG_WARN(getStateLog, "%s(): Failed to parse IMDN headers", "onDialogStart");
    } else {
      SAL_LOG_DEBUG(getStateLog, "%s(%s): Parsed IMDN header for message-id '%s', requested notifications 0x%x",
                    "onDialogStart", m_remote.getAddress(true).c_str(), messageId.c_str(), unsigned(requested));
      // A delivered notification goes out unless automatic ones are switched off. For a blocked
      // contact RCS.Chat.SendDeliveredToBlockedUsers decides as well, and it is on by default.
      if (!configOn("RCS.Chat.NoAutomaticImdn", 0) &&
          !(blocked && !configOn("RCS.Chat.SendDeliveredToBlockedUsers", 1))) {
        if (startMode == 3) {
          SAL_LOG_WARN(getStateLog, "%s(): The session will be auto-accepted; IMDN will be sent after accept",
                       "onDialogStart");
          // Postponed until after chatOpened, when this dialog can be the active session.
          deferDelivered = true;
        } else if (!active) {
          sendDeliveredNow = true;
        } else {
          SAL_LOG_WARN(getStateLog, "%s(): Another session is already active; IMDN will be sent after accepting the new one",
                       "onDialogStart");
          deferDelivered = true;
        }
      }
      // A blocked contact's message is passed on without bit 8, so a request of 0x0A reaches the
      // listener as 0x02.
      if (blocked) requested &= ~SIP::ImdnRequestFlags(8);
    }
  } else {
    // Without a readable CPIM part the Call-ID serves as message id and the Subject as text. A
    // missing Subject gives an empty message, and no notification is requested.
    messageId = invite->getHeader("Call-ID");
    message = messageFrom(aString("text/plain;charset=utf-8"), invite->hasHeader("Subject") ? invite->getHeader("Subject") : aString());
  }
  if (sendDeliveredNow) setReceivedMessageDisposition(messageId, Delivery_Delivered);
  if (active) {
    SAL_LOG_WARN(getStateLog, "%s(%s): There is already an active media with this recipient", "onDialogStart",
                 m_remote.getAddress(true).c_str());
    std::vector<SAL::SmartPtr<SIP::MediaDialog>> dialogs;
    {
      SAL::MutexLock lock(m_lock);
      // The pending dialogs go together with the active one, so the new dialog meets an empty list
      // in addPendingSession and cannot lose against an older INVITE.
      dialogs.swap(m_pendingSessions);
      if (m_activeDialog) dialogs.push_back(m_activeDialog);
      m_activeDialog.clear();
      m_activeSession.clear();
      // The old session is hung up without its end being reported here:
      // what it sent and had not confirmed goes over the new one.
      requeueUnconfirmedLocked("onDialogStart");
    }
    hangUpSessions(dialogs, 0);
  }
  if (!blocked) {
    SAL_LOG_DEBUG(getStateLog, "%s(): %s is not blocked", "onDialogStart", m_remote.getAddress(true).c_str());
    addPendingSession(dialog);
  } else {
    SAL_LOG_DEBUG(getStateLog, "%s(): %s is blocked", "onDialogStart", m_remote.getAddress(true).c_str());
    dialog->rejectPendingChange(486, nullptr);
  }
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatOf(dialog);
  if (session && session->isStandfwInvite()) requested |= SIP::ImdnRequestFlags(Request_StoreAndForward);
  if (startMode == 3 && !blocked) {
    if (configOn("RCS.Chat.180AutoAccept", 1)) {
      const int32_t code = m_manager ? m_manager->msrpRingingCode(dialog) : 0;
      SAL::SmartPtr<SIP::DialogManager> dialogs = dialog->getDialogManager();
      // A code of 0 sends nothing. A code of -1 or from 100 to 699 is passed on, so 180 stays 180,
      // and something outside that range, such as 700, is passed as 0.
      if (code != 0 && dialogs && dialog->getDialog())
        dialogs->acceptDialog(dialog->getDialog(), (code == -1 || (code >= 100 && code <= 699)) ? code : 0);
    } else {
      SAL_LOG_WARN(getStateLog, "%s(): 18x not sent due to config", "onDialogStart");
    }
    SAL_LOG_INFO(getStateLog, "%s(): Auto-accepting chat because of 'autAccept' value", "onDialogStart");
    // Must follow addPendingSession, since chatOpened chooses from the pending list. If that call
    // has already accepted the dialog because the chat was open, this one returns at once.
    chatOpened();
  }
  if (deferDelivered) setReceivedMessageDisposition(messageId, Delivery_Delivered);
  // File and location messages were handed to their own handlers above, so just plain text is
  // reported as a chat message here.
  if (message.getContentType().getType().compareNoCase("text/plain") == 0)
    if (SAL::SmartPtr<ChatListener> l = listener()) l->onMessage(m_remote, messageId, message, uint32_t(requested), blocked);
  return true;
}

bool ChatImpl::ChatState::isBlocked(SIP::MediaDialog* dialog) {
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (!chat) return false;
  if (chat->isBlocked(m_remote)) return true;
  SIP::MessagePtr invite = inviteOf(dialog);
  if (!invite) return false;
  // The network may assert several identities for the caller, and one blocked identity is enough.
  // Headers that do not parse as an address are passed over.
  for (int i = 0; i < invite->getHeaderCount("P-Asserted-Identity"); ++i) {
    SIP::Uri uri;
    if (uri.parseAddress(invite->getHeader("P-Asserted-Identity", i)) && chat->isBlocked(uri)) return true;
  }
  return false;
}

// ------------------------------------------------------------ dialog events

aString ChatImpl::ChatState::mapCallIdToToMsgId(const aString& callId, bool erase) {
  // Returns the argument itself when there is no entry, which is the right id for messages sent
  // without IMDN. Callers erase the entry when they expect no further event to need it.
  SAL::MutexLock lock(m_lock);
  auto it = m_callIds.find(text(callId));
  if (it == m_callIds.end()) return callId;
  const aString id(it->second.c_str());
  if (erase) m_callIds.erase(it);
  SAL_LOG_DEBUG(getStateLog, "%s(): Mapped call-id '%s' back to message id '%s'", "mapCallIdToToMsgId", callId.c_str(),
                id.c_str());
  return id;
}

void ChatImpl::ChatState::onDialogProgress(SIP::MediaDialog* dialog, SIP::MessagePtr& message) {
  if (!dialog || !message || dialog->isIncoming()) return;
  const int status = message->getStatusCode();
  // Ringing and session progress, 180 to 183, show that the INVITE got somewhere; 100 just comes
  // from the next hop and is left out.
  if (status < 180 || status > 183) return;
  const aString id = mapCallIdToToMsgId(dialog->getCallID(), false);
  // With IMDN off no delivery report will follow, so the provisional response stands in for one.
  // With IMDN on it counts as stored at most, and RCS.Chat.180Sent can switch that off.
  uint32_t disposition = 0;
  if (!configOn("RCS.IMDN", 1)) disposition = Delivery_Delivered;
  else if (configOn("RCS.Chat.180Sent", 1)) disposition = Processing_Stored;
  if (SAL::SmartPtr<ChatImpl> chat = owner()) chat->messageOutcome(id);
  if (!id.isEmpty() && disposition && getSentMessageDisposition(id) == 0) setSentMessageDisposition(id, disposition);
  SAL::MutexLock lock(m_lock);
  if (!m_pendingMsrp.empty())
    SAL_LOG_WARN(getStateLog, "%s(): FIXME - There are pending MSRP messages - we should send a new INVITE",
                 "onDialogProgress");
}

void ChatImpl::ChatState::onDialogEstablished(SIP::MediaDialog* dialog) {
  if (!dialog) return;
  const bool automata = isAutomaton(dialog);
  aString id;
  const bool outgoing = !dialog->isIncoming();
  if (outgoing) {
    // For an automaton the outcome is settled here, so the mapping is removed. Otherwise it stays
    // for onDialogEnded, which still has to look up the message.
    if (automata) id = mapCallIdToToMsgId(dialog->getCallID(), true);
    else id = mapCallIdToToMsgId(dialog->getCallID(), false);
    if (SAL::SmartPtr<ChatImpl> chat = owner()) chat->messageOutcome(id);
  }
  // An answer from an automaton shows that the message was stored, not that the contact's device
  // has it. A disposition that is already recorded is left alone.
  if (outgoing && (!configOn("RCS.IMDN", 1) || automata) && getSentMessageDisposition(id) == 0)
    setSentMessageDisposition(id, automata ? Processing_Stored : Delivery_Delivered);
  {
    SAL::MutexLock lock(m_lock);
    // Set before setActiveSession, which may call onMSRPConnected at once and flush waiting
    // notifications to this instance. An automaton's instance is not kept, so they are not
    // addressed to it.
    m_remoteInstance = automata ? aString() : dialog->getRemoteInstanceId();
  }
  setActiveSession(dialog);
  if (outgoing) {
    SAL::SmartPtr<ChatImpl> chat = owner();
    if (automata) {
      if (SAL::SmartPtr<ChatListener> l = listener()) l->onRemoteUserSuspectedOffline(m_remote, id);
      if (chat) chat->raiseTrackerEvent(SIP::MEDIA_EVENT_REMOTE_OFFLINE, m_remote);
    } else if (chat) {
      chat->raiseTrackerEvent(SIP::MEDIA_EVENT_REMOTE_ONLINE, m_remote);
    }
  }
}

void ChatImpl::ChatState::onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code,
                                        SIP::MessagePtr& message) {
  if (!dialog) return;
  SAL::SmartPtr<ChatImpl> chat = owner();
  bool wasActive;
  {
    SAL::MutexLock lock(m_lock);
    // Read before removeSession clears the active dialog; the offline event further down depends
    // on it.
    wasActive = m_activeDialog.get() == dialog;
  }
  if (!dialog->isIncoming()) {
    const aString id = mapCallIdToToMsgId(dialog->getCallID(), true);
    // A message that already has a disposition, from ringing or a notification for instance, is
    // not changed by the way its dialog ends.
    if (getSentMessageDisposition(id) == 0) {
      uint32_t disposition = 0;
      bool retryArmed = false;
      if (endReason == SIP::SIPDialog::ER_LocalCanceled) {
        SAL_LOG_WARN(getStateLog, "%s(): Local canceled with no disposition set - considering it failed delivery",
                     "onDialogEnded");
        disposition = Delivery_Failed;
      } else if (code == 486) {
        SAL_LOG_INFO(getStateLog, "%s(): Got error %d, treating as sent notification", "onDialogEnded", int(code));
        disposition = Processing_Stored;
      } else if ((endReason == SIP::SIPDialog::ER_Rejected || endReason == SIP::SIPDialog::ER_Failed) && code == 503 &&
                 message && message->hasHeader("Retry-After")) {
        const aString value = message->getHeader("Retry-After");
        // Seconds beyond 32 bits are the longest wait, never their low bits.
        const long long asked = std::strtoll(value.c_str(), nullptr, 10);
        // "120" gives 120 seconds and "5000000000" is held at 4294967295. Text without leading
        // digits parses as 0, which the next test rejects.
        const int64_t seconds = asked > int64_t(UINT32_MAX) ? int64_t(UINT32_MAX) : int64_t(asked);
        SAL_LOG_INFO(getStateLog, "%s(): Got 503 with Retry-After %s (%lld)", "onDialogEnded", value.c_str(),
                     static_cast<long long>(seconds));
        if (seconds <= 0) {
          SAL_LOG_ERROR(getStateLog, "%s(): Invalid Retry-After value", "onDialogEnded");
        } else if (!m_timers) {
          SAL_LOG_WARN(getStateLog, "%s(): Timer manager is not set", "onDialogEnded");
        } else {
          m_timers->lock();
          const bool armed = m_retryAfterTimer.isArmed();
          m_timers->unlock();
          if (armed) {
            // A second 503 while the retry waits: its message goes with the
            // retry's session instead of being lost.
            SAL::MutexLock lock(m_lock);
            QueuedMessage last = m_lastInvite;
            if (!last.body.isEmpty()) m_failedMsrp.push_back(last);
            SAL_LOG_WARN(getStateLog, "%s(): Retry-after timer already set; message %s waits for its session",
                         "onDialogEnded", last.messageId.c_str());
          } else {
            SAL::MutexLock lock(m_lock);
            SAL_LOG_INFO(getStateLog, "%s(): Retry-after timer set for %lld seconds for message-id %s",
                         "onDialogEnded", static_cast<long long>(seconds), m_lastInvite.messageId.c_str());
            // The message to retry stays in m_lastInvite, where onTimer picks it up. While this
            // timer is armed sendMessageInternal queues new messages instead of inviting.
            m_timers->setTimer(SAL::timerMilliseconds(seconds), this, nullptr, m_retryAfterTimer);
          }
          retryArmed = true;
        }
      } else if (endReason == SIP::SIPDialog::ER_Rejected || endReason == SIP::SIPDialog::ER_Failed) {
        SAL_LOG_WARN(getStateLog, "%s(): Got error %d treating as failed delivery", "onDialogEnded", int(code));
        disposition = Delivery_Failed;
      }
      if (disposition) setSentMessageDisposition(id, disposition);
      if (retryArmed) {
        // Returning early skips the resend at the end of this method, which would go against the
        // wait the server asked for.
        removeSession(dialog);
        return;
      }
    }
  }
  if (wasActive && endReason == SIP::SIPDialog::ER_RemoteEnded && !isAutomaton(dialog) && chat)
    chat->raiseTrackerEvent(SIP::MEDIA_EVENT_REMOTE_OFFLINE, m_remote);
  {
    SAL::MutexLock lock(m_lock);
    m_remoteInstance.empty();
  }
  removeSession(dialog);
  bool runNotifs = false;
  std::list<QueuedMessage> toOffline;
  QueuedMessage first;
  bool resend = false;
  int failedCount = 0;
  {
    SAL::MutexLock lock(m_lock);
    // Messages sent on the session but not confirmed may not have arrived, so they join the failed
    // ones before the next step is chosen.
    requeueUnconfirmedLocked("onDialogEnded");
    if (m_failedMsrp.empty()) {
      runNotifs = true;
    } else if (chat && !chat->isClientRegistered() && chat->getClient()) {
      // Without registration an INVITE cannot succeed, so the whole queue goes to the offline
      // store, with the ids kept.
      toOffline.swap(m_failedMsrp);
    } else {
      failedCount = int(m_failedMsrp.size());
      // One message is enough to open a session. With three queued, the first rides in the new
      // INVITE and the other two wait for onMSRPConnected.
      first = m_failedMsrp.front();
      m_failedMsrp.pop_front();
      resend = true;
    }
  }
  if (runNotifs && chat) chat->notifsRunNext();
  if (!toOffline.empty() && chat) {
    SAL_LOG_INFO(getStateLog, "%s(): Client is not registered.  %d failed MSRP messages will be queued.",
                 "onDialogEnded", int(toOffline.size()));
    for (const QueuedMessage& entry : toOffline) {
      chat->addOfflineMessage(m_remote, messageFrom(entry.contentType, entry.body), entry.messageId);
      SAL_LOG_DEBUG(getStateLog, "%s(): Message-id %s copied to OfflineMsgs", "onDialogEnded", entry.messageId.c_str());
    }
  }
  if (resend) {
    SAL_LOG_INFO(getStateLog, "%s(): Re-inviting because we have %d failed MSRP messages", "onDialogEnded", failedCount);
    aString id;
    sendMessageInternal(id, messageFrom(first.contentType, first.body), nullptr, first.messageId.c_str(), nullptr);
  }
}

// The caller must hold m_lock, as the name says. Entries are appended in sending order behind
// those that had already failed.
void ChatImpl::ChatState::requeueUnconfirmedLocked(const char* caller) {
  for (QueuedMessage& entry : m_pendingMsrp) {
    SAL_LOG_INFO(getStateLog, "%s(): Moved Message-ID %s from pendingMsrp to the failedMsrp list", caller,
                 entry.messageId.c_str());
    m_failedMsrp.push_back(entry);
  }
  m_pendingMsrp.clear();
}

// ------------------------------------------------------------ MSRP events

void ChatImpl::ChatState::onMSRPConnected(SIP::MSRPMediaSession* session) {
  SAL::SmartPtr<SIP::MSRPChatSession> active;
  bool typing;
  aString instance;
  {
    SAL::MutexLock lock(m_lock);
    active = m_activeSession;
    typing = m_typing;
    m_typing = false;
    instance = m_remoteInstance;
  }
  // The connection can come up before setActiveSession has run for this dialog. The event is
  // ignored then, because setActiveSession calls this method itself when it finds the session
  // connected.
  if (!active || active.get() != session) {
    SAL_LOG_DEBUG(getStateLog, "%s(): Too soon", "onMSRPConnected");
    return;
  }
  SAL::SmartPtr<ChatImpl> chat = owner();
  // Notifications that were waiting for a session go first, then the typing state, then the queued
  // messages. A deferred session gets neither of the first two.
  if (chat && !active->isDeferredInvite()) chat->flushPendingImdns(m_remote, instance, active.get());
  if (typing && !active->isDeferredInvite()) active->setIsComposing(true);
  std::list<QueuedMessage> failed;
  {
    SAL::MutexLock lock(m_lock);
    // The queue is emptied before the loop, because sendMessageInternal may put a message back
    // into m_failedMsrp. Working on a local list keeps the loop finite.
    failed.swap(m_failedMsrp);
  }
  for (const QueuedMessage& entry : failed) {
    uint32_t disposition = 0;
    aString id;
    sendMessageInternal(id, messageFrom(entry.contentType, entry.body), nullptr, entry.messageId.c_str(), &disposition);
    if (SAL::SmartPtr<ChatListener> l = listener()) l->onDispositionNotification(m_remote, entry.messageId, disposition);
  }
}

void ChatImpl::ChatState::onMSRPMessageSuccessful(SIP::MSRPMediaSession* session, const aString& messageId,
                                                  const aString& transactionId) {
  const bool automata = session ? isAutomaton(session->getMediaDialog().get()) : false;
  aString id = messageId;
  bool mapped = false;
  {
    SAL::MutexLock lock(m_lock);
    auto it = m_msrpIds.find(text(transactionId));
    if (it != m_msrpIds.end()) {
      id = aString(it->second.c_str());
      // The entry is used once. Notifications sent by sendImdnOverMsrp have no entry in this map,
      // so their confirmations leave mapped false and do not change a message's disposition.
      m_msrpIds.erase(it);
      mapped = true;
      SAL_LOG_DEBUG(getStateLog, "%s(): Mapped transaction-id %s to message-id %s", "onMSRPMessageSuccessful",
                    transactionId.c_str(), id.c_str());
    }
    for (auto it2 = m_pendingMsrp.begin(); it2 != m_pendingMsrp.end(); ++it2)
      if (it2->messageId == id) {
        // Once confirmed, the message leaves the pending list; otherwise requeueUnconfirmedLocked
        // would send it again when the session ends.
        m_pendingMsrp.erase(it2);
        break;
      }
  }
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (chat) {
    chat->onMsrpSuccessful(m_remote, transactionId);
    if (mapped) chat->messageOutcome(id);
  }
  if (mapped && getSentMessageDisposition(id) == 0 &&
      (!configOn("RCS.IMDN", 1) || configOn("RCS.Chat.180Sent", 1) || automata))
    setSentMessageDisposition(id, Processing_Stored);
}

void ChatImpl::ChatState::onMSRPError(SIP::MSRPMediaSession* session, const aString& messageId,
                                      const SIP::MSRPMessage& message) {
  (void)session, (void)message;
  bool found = false;
  {
    SAL::MutexLock lock(m_lock);
    for (auto it = m_pendingMsrp.begin(); it != m_pendingMsrp.end(); ++it) {
      if (it->messageId == messageId) {
        bool already = false;
        // The message may already be in the failed list, and a second entry would deliver it
        // twice.
        for (auto& failed : m_failedMsrp) already = already || failed.messageId == messageId;
        if (!already) m_failedMsrp.push_back(*it);
        m_pendingMsrp.erase(it);
        found = true;
        SAL_LOG_INFO(getStateLog, "%s(): Added Message-ID %s to the failedMsrp list", "onMSRPError", messageId.c_str());
        break;
      }
    }
  }
  if (found) return;
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (!chat) {
    SAL_LOG_WARN(getStateLog, "%s(): ChatImpl (mgr) is NULL!", "onMSRPError");
    return;
  }
  // The id is not one of this state's pending messages, so the chat gets the failure and can match
  // it against what it sent itself.
  chat->onMsrpFailed(m_remote, messageId);
}

void ChatImpl::ChatState::onMSRPCPIM(SIP::MSRPMediaSession* session, const aString& messageId,
                                     const SIP::CPIMMessage& cpim) {
  SAL_LOG_DEBUG(getStateLog, "%s(%s)", "onMSRPCPIM", m_remote.getAddress(true).c_str());
  SIP::SimpleMessage message;
  if (!innerMessage(cpim, message)) return;
  SAL::SmartPtr<ChatImpl> chat = owner();
  // Aggregated notifications: the inner entity itself is multipart (the
  // inner message above holds only its first part).
  SIP::SimpleMessage entity;
  // A CPIM without its own Content-Type wraps a MIME entity, which is parsed again in full so that
  // a multipart of several notifications can be recognised. If parsing fails, the inner message is
  // used.
  if (!cpim.hasHeader("Content-Type")) {
    const aString& wire = cpim.getWireBody();
    if (!entity.parse("", 0, wire.c_str(), wire.getLength(), false)) entity = message;
  } else {
    entity = message;
  }
  if (!SIP::Mime::hasBoundary(entity) &&
      (isType(message, SIP::IMDN::kContentType) || isType(cpim, SIP::IMDN::kContentType))) {
    onImdnReceived(cpim);
    return;
  }
  SIP::MediaDialog* dialog = session ? session->getMediaDialog().get() : nullptr;
  if (SIP::Mime::hasBoundary(entity)) {
    SIP::Mime parts(entity);
    for (int i = 0; i < parts.getPartCount(); ++i) {
      const SIP::SimpleMessage& part = parts.partAt(i);
      if (!isType(part, SIP::IMDN::kContentType)) continue;
      aString id;
      const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnXml(part.getDecodedBody(), id);
      // A part that yields no disposition is skipped, and the remaining parts are still handled.
      if (!disposition) continue;
      // As for a single notification: a message another chat sent is not
      // this contact's to report on.
      SAL::SmartPtr<ChatState> holder = chat ? chat->findStateByMessageId(id) : nullptr;
      if (holder && holder.get() != this) {
        SAL_LOG_WARN(getStateLog, "%s(): notification for %s from %s, not its contact: dropped", "onMSRPCPIM",
                     id.c_str(), m_remote.getAddress(true).c_str());
        continue;
      }
      setSentMessageDisposition(id, uint32_t(disposition));
    }
    return;
  }
  aString id;
  SIP::ImdnRequestFlags requested = 0;
  if (m_received->saveImdnNotificationInfo(cpim, id, requested)) {
    SAL_LOG_DEBUG(getStateLog, "%s(%s): Parsed IMDN header for message-id '%s'", "onMSRPCPIM",
                  m_remote.getAddress(true).c_str(), id.c_str());
    if (!configOn("RCS.Chat.NoAutomaticImdn", 0)) setReceivedMessageDisposition(id, Delivery_Delivered);
  } else {
    // Without IMDN headers the MSRP message id stands in, no notifications are requested and none
    // is sent.
    id = messageId;
    requested = 0;
  }
  auto* chatSession = dynamic_cast<SIP::MSRPMediaSession*>(session);
  if (chatSession && chatSession->isStandfwInvite()) requested |= SIP::ImdnRequestFlags(Request_StoreAndForward);
  if (isType(message, kFtHttpType)) {
    if (chat)
      if (SAL::SmartPtr<FtChatMessageHandler> ft = chat->getFtHandler())
        ft->handleFtChatMessage(m_remote, getRemoteInstance(), cpim, message, aString());
  } else if (isType(message, kPushLocationType)) {
    if (isBlocked(dialog))
      SAL_LOG_INFO(getStateLog, "%s(): Location from a blocked contact - dropped", "onMSRPCPIM");
    else if (chat)
      if (SAL::SmartPtr<ChatLocationHandler> location = chat->getLocationHandler())
        location->handleChatMessage(m_remote, cpim, message);
  } else if (SAL::SmartPtr<ChatListener> l = listener()) {
    l->onMessage(m_remote, id, message, uint32_t(requested), isBlocked(dialog));
  }
  // Content messages count as activity. Notifications return earlier in this method, so they do
  // not keep an otherwise idle session open.
  restartInactivityTimer();
}

void ChatImpl::ChatState::onMSRPMessage(SIP::MSRPMediaSession* session, const aString& messageId,
                                        const SIP::SimpleMessage& message) {
  SIP::MediaDialog* dialog = session ? session->getMediaDialog().get() : nullptr;
  // A message without the CPIM wrapper has no IMDN headers, so it is reported with 0 requested
  // notifications and no delivered notification is sent.
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onMessage(m_remote, messageId, message, 0, isBlocked(dialog));
}

void ChatImpl::ChatState::onMSRPIsComposing(SIP::MSRPMediaSession* session, const SIP::Uri& uri, bool active) {
  (void)uri;
  SAL_LOG_DEBUG(getStateLog, "%s(%s) %d", "onMSRPIsComposing", m_remote.getAddress(true).c_str(), int(active));
  if (SAL::SmartPtr<ChatListener> l = listener())
    if (!session || !session->isDeferredInvite()) l->onIsComposing(m_remote, active ? 1 : 0);
  restartInactivityTimer();
}

// ------------------------------------------------------------ dispositions

bool ChatImpl::ChatState::setSentMessageDisposition(const aString& messageId, uint32_t disposition) {
  uint32_t old;
  {
    SAL::MutexLock lock(m_lock);
    auto it = m_sentDispositions.find(text(messageId));
    old = it == m_sentDispositions.end() ? 0 : it->second;
    SAL_LOG_DEBUG(getStateLog, "%s(%s) %d => %d", "setSentMessageDisposition", messageId.c_str(), int(old),
                  int(disposition));
    // A late failure cannot undo a confirmed delivery: it is neither stored nor reported.
    if ((disposition & Delivery_Failed) && (old & Delivery_Delivered)) {
      SAL_LOG_DEBUG(getStateLog, "%s(delivery-failed): Got delivery-delivered previously, ignoring",
                    "setSentMessageDisposition");
      return true;
    }
    // Dispositions are collected as bits, so stored, delivered and displayed can all be recorded
    // for one message, and a value of 0 means that nothing is known yet.
    m_sentDispositions[text(messageId)] = old | disposition;
    // Notifications can overtake each other. When delivered arrives after displayed it is
    // recorded, but reporting it would move the message backwards for the listener.
    if ((old & Display_Displayed) && disposition == Delivery_Delivered) {
      SAL_LOG_WARN(getStateLog, "%s(): Not dispatching delivered because displayed was already dispatched",
                   "setSentMessageDisposition");
      return true;
    }
  }
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (chat) chat->messageOutcome(messageId);
  // Compared with the value before the update: if the bits were already there, the listener and
  // the file handler have had the report and do not get it twice.
  if ((old & disposition) == disposition) return true;
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onDispositionNotification(m_remote, messageId, disposition);
  if (chat)
    if (SAL::SmartPtr<FtChatMessageHandler> ft = chat->getFtHandler()) ft->onReceivedImdn(m_remote, messageId, disposition);
  return true;
}

uint32_t ChatImpl::ChatState::getSentMessageDisposition(const aString& messageId) {
  // Gives 0 for an unknown id, which callers read as no outcome yet. Using find avoids creating an
  // entry just by asking.
  SAL::MutexLock lock(m_lock);
  auto it = m_sentDispositions.find(text(messageId));
  return it == m_sentDispositions.end() ? 0 : it->second;
}

bool ChatImpl::ChatState::onImdnReceived(const SIP::CPIMMessage& cpim) {
  aString id;
  const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnNotification(cpim, id);
  if (disposition == 0) return true;
  // A notification for a message that another chat sent is not this
  // contact's to give (it came over this contact's session).
  if (SAL::SmartPtr<ChatImpl> chat = owner()) {
    SAL::SmartPtr<ChatState> holder = chat->findStateByMessageId(id);
    // If no chat claims the id, the notification is still accepted here; it is dropped just when a
    // different state holds the message.
    if (holder && holder.get() != this) {
      SAL_LOG_WARN(getStateLog, "%s(): notification for %s from %s, not its contact: dropped", "onImdnReceived",
                   id.c_str(), m_remote.getAddress(true).c_str());
      return true;
    }
  }
  setSentMessageDisposition(id, uint32_t(disposition));
  return true;
}

int32_t ChatImpl::ChatState::setReceivedMessageDisposition(const aString& messageId, uint32_t disposition) {
  SAL_LOG_DEBUG(getStateLog, "%s(%s,%d)", "setReceivedMessageDisposition", messageId.c_str(), int(disposition));
  // Relies on the numeric order of the dispositions: values above Delivery_Delivered are withheld
  // from a blocked contact, while delivered itself still passes. With no dialog at hand the check
  // covers the contact's own URI and not asserted identities.
  if (disposition > Delivery_Delivered && isBlocked(nullptr)) {
    SAL_LOG_WARN(getStateLog, "%s(): %s is blocked, not sending '%s' disposition", "setReceivedMessageDisposition",
                 m_remote.getAddress(true).c_str(), SIP::IMDN::dispositionToString(SIP::ImdnDisposition(disposition)));
    return 0;
  }
  if (disposition >= Display_Displayed && !configOn("RCS.Chat.NotifyDisplayed", 1)) {
    SAL_LOG_DEBUG(getStateLog, "%s(): Won't send displayed notification - disabled by config",
                  "setReceivedMessageDisposition");
    return 0;
  }
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (!chat) return 0;
  SIP::CPIMMessage notification;
  bool built;
  if (configOn("RCS.Chat.AnonymizeCPIM", 0)) {
    // From the anonymous sender too, a message gets only the notifications
    // it asked for.
    built = askedFor(*m_received, messageId, disposition) &&
            m_received->createAnonymousImdnNotification(notification, messageId, SIP::ImdnDisposition(disposition));
    if (!built)
      SAL_LOG_DEBUG(getStateLog, "%s(): '%s' was not asked for by message %s", "setReceivedMessageDisposition",
                    SIP::IMDN::dispositionToString(SIP::ImdnDisposition(disposition)), messageId.c_str());
  } else {
    built = m_received->createImdnNotification(notification, messageId, chat->getLocalUriFor(m_remote),
                                               SIP::ImdnDisposition(disposition));
  }
  if (built) {
    // An empty instance is passed on as null, meaning that no particular device is known.
    const aString instance = getRemoteInstance();
    chat->sendImdnInternal(m_remote, instance.isEmpty() ? nullptr : instance.c_str(), notification, this, nullptr);
  }
  return 0;
}

// There are three outcomes: true when the session took the notification, false with inProgress set
// when a session exists but is not connected yet, and plain false when no session can be used or
// the send failed.
bool ChatImpl::ChatState::sendImdnOverMsrp(const SIP::CPIMMessage& cpim, bool& inProgress, aString& msrpId,
                                           aString& msrpMessageId) {
  const bool deferredAllowed = configOn("RCS.Chat.DeferredNotificationsInMSRP", 1);
  inProgress = false;
  // Both ids are reset first, so a caller that gets false before the send does not see values from
  // an earlier call.
  msrpId.empty();
  msrpMessageId.empty();
  SAL::SmartPtr<SIP::MSRPChatSession> session;
  {
    SAL::MutexLock lock(m_lock);
    if (!m_activeDialog || !m_activeSession) return false;
    session = m_activeSession;
  }
  if (session->isDeferredInvite() && !deferredAllowed) return false;
  if (!session->isConnected()) {
    inProgress = true;
    return false;
  }
  msrpMessageId = session->sendCpimMessage(cpim, aString(), &msrpId);
  return !msrpId.isEmpty();
}

// ------------------------------------------------------------ timers

void ChatImpl::ChatState::restartInactivityTimer() {
  if (!configOn("RCS.Chat.InactivityTimeout", 1) || !m_timers) return;
  {
    // Armed under the lock quit clears the owner with before it cancels the
    // timer: never armed again once the state has quit.
    SAL::MutexLock lock(m_lock);
    if (!m_owner) return;
    // Works on the same timer handle each time, so activity moves the deadline instead of adding a
    // second timer.
    m_timers->setTimer(kInactivityMs, this, nullptr, m_inactivityTimer);
  }
  // Read by isStale without m_lock. It is not updated when the inactivity timeout is switched off
  // or there is no timer manager, because the method returns earlier.
  m_lastActivity = SAL::Time::currentTimeSeconds();
}

bool ChatImpl::ChatState::isStale() {
  const int64_t idle = SAL::Time::currentTimeSeconds() - m_lastActivity.load();
  const int32_t max = ConfigurationStore::getInt("Chat.Cleanup.Timeout", 0);
  SAL_LOG_DEBUG(getStateLog, "%s(): %s last activity %d sec ago, max %d sec", "isStale",
                m_remote.getAddress(true).c_str(), int(idle), int(max));
  // The limit itself is not yet stale: with a maximum of 600, 600 seconds idle gives false and 601
  // gives true. With the default of 0, one full second is enough.
  return idle > max;
}

void ChatImpl::ChatState::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg;
  // Both timers of this state end up here and are told apart by the start of their names.
  if (timerName.startsWith("MSRP_TIMEOUT")) {
    SAL::SmartPtr<SIP::MediaDialog> active;
    {
      SAL::MutexLock lock(m_lock);
      active = m_activeDialog;
    }
    if (active && owner()) {
      SAL_LOG_DEBUG(getStateLog, "%s(): Hanging up idle session", "onTimer");
      // The listener stays attached, unlike in hangUpSessions, so the end can still reach
      // onDialogEnded, which removes the session and takes care of unconfirmed messages.
      active->hangUp(504, "Inactivity Timeout");
      if (SAL::SmartPtr<ChatListener> l = listener()) l->onSessionIdleTimeout(m_remote);
    }
  } else if (timerName.startsWith("1_1_RETRY_AFTER")) {
    SAL_LOG_INFO(getStateLog, "%s(): Retry-after timer triggered", "onTimer");
    QueuedMessage last;
    {
      SAL::MutexLock lock(m_lock);
      last = m_lastInvite;
      // Taking the message out leaves an empty one behind, so a timer that fires again without a
      // new INVITE finds no body and stops.
      m_lastInvite = QueuedMessage();
    }
    if (last.body.isEmpty()) {
      SAL_LOG_ERROR(getStateLog, "%s(): Pending message has no body", "onTimer");
      return;
    }
    SAL_LOG_INFO(getStateLog, "%s(): Sending a new INVITE for message-id %s", "onTimer", last.messageId.c_str());
    uint32_t disposition = 0;
    aString id;
    // Goes through the normal sending path with the original id, so the INVITE is stored in
    // m_lastInvite again and another 503 can start a new wait. The listener is then told the new
    // disposition for that id.
    sendMessageInternal(id, messageFrom(last.contentType, last.body), nullptr, last.messageId.c_str(), &disposition);
    if (SAL::SmartPtr<ChatListener> l = listener()) l->onDispositionNotification(m_remote, last.messageId, disposition);
  }
}

}  // namespace RCS
