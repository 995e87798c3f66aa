/*
 * Drives one group chat from creation to release: it starts or rejoins the conference session,
 * answers repeated INVITEs, leaves, and settles what happens when a dialog ends. A dialog waits in
 * m_pending until onDialogEstablished moves it to m_active, while m_lastActive keeps its
 * conference state for a later rejoin. activateSession calls the stored contact directly when it
 * has a host and otherwise restarts through the conference factory, and onDialogEnded chooses
 * which of these comes next by clearing or keeping that contact. m_lock guards the shared fields,
 * and calls to dialogs, timers and the listener are mostly made after it is released, on smart
 * pointers copied under it. init must run before a chat can activate, and dropReferences undoes
 * it.
 */
#include "Enablers/RCS/impl/MyGroupChat.h"

#include <cstring>
#include <mutex>
#include <random>

#include "Enablers/Client/impl/Retry403.h"
#include "Enablers/RCS/impl/RcsGroupChatImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"

SAL_LOG_CHANNEL(getLog, "rcs.groupchat.new")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

constexpr int kMessageIdLength = 6;

int64_t nowMs() { return SAL::Time::currentTimeMs(); }

// A switch is stored as an integer, and a value other than 0 counts as on.
bool configOn(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue) != 0; }

bool containsNoCase(const aString& text, const char* part) { return text.findNoCase(part) >= 0; }

// The "Reason" value of a final message (empty when none).
aString reasonOf(const SIP::MessagePtr& message) {
  // A null message gives an empty string too, so onDialogEnded can test the result without
  // checking the message first.
  if (!message || !message->hasHeader("Reason")) return aString();
  return message->getHeader("Reason", 0);
}

// The jitter generator of delayed activations: seeded once from RAND_bytes
// (reseeding the process-wide generator from the clock gave every chat of one
// rejoin pass the same delay).
std::mutex g_jitterLock;
// Created on first use by rejoinDelayMs and guarded by g_jitterLock, because all chats draw from
// it.
std::mt19937* g_jitter = nullptr;

}  // namespace

// The retry of a pending dialog that ended with a 403.
class GroupChatRetry403 : public SIP::Retry403 {
 public:
  // Holds a counted reference, so the chat stays alive while the retry waits for registration,
  // even if its owner lets go of it meanwhile.
  GroupChatRetry403(SIP::SIPClient* client, MyGroupChat* chat) : SIP::Retry403(client), m_chat(chat) {}
  void retry(bool registered) override {
    SAL::SmartPtr<MyGroupChat> chat;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Swapping the pointer out makes the retry one-shot: a second call finds it null and
      // returns. It also lets the chat be called without m_mutex held.
      chat.swap(m_chat);
    }
    if (!chat) return;
    // activateSession(false) leaves the origin to signal as it is, so a retry does not turn the
    // chat into an auto-accepted one. Without registration just the 403 count goes back to 0, and
    // a later activation starts with a fresh count.
    if (registered)
      chat->activateSession(false);
    else
      chat->reset403FailCount();
  }

 private:
  std::mutex m_mutex;
  SAL::SmartPtr<MyGroupChat> m_chat;
};

// The two low bits of the random number choose the delay, giving 1000, 2000, 3000 or 4000 ms: bits
// 10 are 2, and (2 + 1) * 1000 is 3000. The spread keeps chats that rejoin together from sending
// their INVITEs at the same moment.
uint32_t MyGroupChat::rejoinDelayMs() {
  std::lock_guard<std::mutex> lock(g_jitterLock);
  if (!g_jitter) {
    uint32_t seed[8] = {};
    // When randomBytes fails, the clock mixed with a stack address stands in for the first seed
    // word.
    if (!SAL::Math::randomBytes(seed, int(sizeof seed)))
      seed[0] = uint32_t(nowMs()) ^ uint32_t(reinterpret_cast<uintptr_t>(&seed));
    std::seed_seq sequence(std::begin(seed), std::end(seed));
    g_jitter = new std::mt19937(sequence);  // lives for the process
  }
  return (((*g_jitter)() & 3u) + 1u) * 1000u;
}

aString MyGroupChat::randomId() {
  // The zeroed buffer is one longer than the id, so the text stays terminated.
  char id[kMessageIdLength + 1] = {};
  SAL::randomString(id, kMessageIdLength, SAL::kAlphanumericAlphabet, 62);
  return aString(id, kMessageIdLength);
}

// An address without a host stands for "no conference contact known"; activateSession tests the
// host to choose between a rejoin and a restart.
MyGroupChat::MyGroupChat() : m_contact("sip:") {}

MyGroupChat::~MyGroupChat() {
  // Normally released through dropReferences; a chat dropped otherwise
  // leaves no timer behind.
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timers;
  }
  if (timers) timers->removeAll(this);
}

// ------------------------------------------------------------------ creation

SAL::SmartPtr<MyGroupChat> MyGroupChat::createInstance(const GroupChatRecord& record) {
  SAL_LOG_INFO(getLog, "%s(): %d participants, contrib %s, flags 0x%x, contact %s", "RCS::MyGroupChat::createInstance",
               record.participants.size(), record.contributionId.c_str(), record.flags,
               record.contact.getUriText().c_str());
  // The chat has no client, timers or store until init is called, so activateSession returns early
  // before that.
  SAL::SmartPtr<MyGroupChat> chat = SAL::adopt(new MyGroupChat());
  chat->m_contributionId = record.contributionId;
  SAL::MutexLock lock(chat->m_lock);
  chat->m_subject = record.subject;
  SAL_LOG_INFO(getLog, "%s(): Subject %s", "RCS::MyGroupChat::createInstance", record.subject.c_str());
  chat->m_displayName = record.displayName;
  chat->m_departed = record.departed;
  chat->m_lastActivity = record.lastActivity;
  chat->m_flags |= record.flags;
  for (const SIP::Uri& uri : record.participants) {
    SAL_LOG_INFO(getLog, "%s(): %s is disconencted", "RCS::MyGroupChat::addDisconnected", uri.getUriText().c_str());
    GroupParticipant participant;
    participant.uri = uri;
    // The record holds addresses without a state, so everybody starts as disconnected until a
    // session brings the conference's own list.
    participant.state = CHAT_DISCONNECTED;
    chat->m_participants.add(participant);
  }
  // A contact without a host is not taken over, and the chat then restarts through the factory on
  // its first activation. Turning the setting off has the same effect for all loaded chats.
  if (configOn("RCS.GroupChat.SaveContact", 1) && !record.contact.getHost().isEmpty())
    chat->m_contact = record.contact;
  // Departure is kept in three places, m_departed, GRCH_DEPARTED and the connectivity, and a
  // loaded chat must have them agree: activateSession tests the first, onDialogEstablished the
  // second, and listeners see the third.
  if (record.departed) {
    chat->m_flags |= GRCH_DEPARTED;
    chat->m_connectivity = CHAT_DEPARTED;
  }
  chat->logFlags();
  return chat;
}

// Builds a chat from a dialog that already exists, such as a received invitation. A null dialog or
// one without a contribution id gives a null pointer, since the id is what names the chat towards
// the listener and the store.
SAL::SmartPtr<MyGroupChat> MyGroupChat::createFromMediaDialog(SIP::MSRPMediaDialog* dialog, SIP::SIPClient* client) {
  if (!dialog) return SAL::SmartPtr<MyGroupChat>();
  aString contribution;
  if (!dialog->getContributionId(contribution) || contribution.isEmpty()) return SAL::SmartPtr<MyGroupChat>();
  SAL::SmartPtr<MyGroupChat> chat = SAL::adopt(new MyGroupChat());
  chat->m_contributionId = contribution;
  SIP::Uri origin;
  aString subject;
  dialog->getInviteOrigin(origin, subject);
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = dialog->getIdentity();
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(dialog);
  {
    SAL::MutexLock lock(chat->m_lock);
    chat->m_lastActivity = nowMs();
    if (identity) chat->m_displayName = identity->getUri().getDisplayName();
    chat->m_subject = subject;
    if (!subject.isEmpty())
      SAL_LOG_INFO(getLog, "%s(): Has subject %s", "RCS::MyGroupChat::createFromMediaDialog", subject.c_str());
    else
      SAL_LOG_INFO(getLog, "%s(): No subject", "RCS::MyGroupChat::createFromMediaDialog");
    const SIP::ConferenceInfo& state = dialog->getConferenceUsers();
    for (int i = 0; i < state.getUserCount(); ++i) {
      const SIP::ConferenceUser* user = state.getUser(i);
      // The own entry is left out by the conference's own mark here; removeOwnParticipantsLocked
      // below also takes out entries that match the identity but carry no such mark.
      if (!user || user->yourown.compareNoCase("true") == 0 || !user->entity.isValid()) continue;
      // Formatting comes before the duplicate check, so that two spellings of one address that
      // format alike are recognised as one participant.
      SIP::Uri uri = client ? client->formatUri(user->entity) : user->entity;
      if (chat->findParticipantLocked(uri) >= 0) continue;
      const aString& status = user->getEndpoint().status;
      GroupParticipant participant;
      participant.uri = uri;
      // A status other than "connected" or "pending", an empty one included, counts as
      // disconnected.
      participant.state = status == "connected" ? CHAT_CONNECTED : status == "pending" ? CHAT_JOINING : CHAT_DISCONNECTED;
      chat->m_participants.add(participant);
    }
    chat->removeOwnParticipantsLocked(identity.get());
    if (session) {
      // An active SDP state means the session is already up, so the chat starts connected and
      // learns its contact at once. In other states the dialog is pending, and onDialogEstablished
      // does the same work later.
      if (dialog->getSDPState() == SIP::MediaDialog::SDPStateActive) {
        chat->m_active = dialog;
        chat->m_lastActive = dialog;
        chat->m_connectivity = CHAT_CONNECTED;
        if (SIP::DialogPtr sipDialog = dialog->getDialog()) chat->m_contact = sipDialog->getRemoteTarget();
      } else {
        chat->m_pending = dialog;
      }
      SAL::List<SIP::ContentType> wrapped = session->getRemoteAcceptWrappedTypes();
      SAL::List<SIP::ContentType>::Position pos = wrapped.getHeadPosition();
      while (pos) chat->m_acceptWrapped.push_back(wrapped.getNext(pos).getText());
    }
  }
  // The callbacks are attached once the fields are filled and the lock is released, so an event
  // arriving at once finds the chat complete. A dialog without chat media is not attached and is
  // kept neither as active nor as pending.
  if (session) {
    dialog->setListener(chat.get());
    session->setMSRPHandler(chat.get());
  }
  return chat;
}

void MyGroupChat::init(RcsGroupChatImpl* enabler) {
  // A null enabler leaves the chat without a client, and such a chat counts as offline.
  if (!enabler) return;
  SAL::SmartPtr<SIP::SIPClient> client = enabler->getClient();
  SAL::MutexLock lock(m_lock);
  logFlags();
  m_timers = client ? client->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
  m_store = enabler->getStore();
  m_maxParticipants = enabler->getMaxGroupSize();
  // Flags inside kGroupChatOwnFlags keep the chat's value, and the others are taken from the
  // enabler. Were the mask 0xF0, a chat with 0x35 and an enabler with 0x1A would give 0x3A.
  // GRCH_DEPARTED is then set again from m_departed, whatever the mask holds.
  m_flags = (enabler->getFlags() & ~kGroupChatOwnFlags) | (m_flags & kGroupChatOwnFlags) |
            (m_departed ? uint32_t(GRCH_DEPARTED) : 0u);
  logFlags();
  m_manager = enabler->getManager();
  m_blockedList = enabler->getBlockedList();
  m_fileTransfer = enabler->getFtHandler();
  m_location = enabler->getLocation();
  m_client = client;
  m_listener = enabler->getListener();
  m_identity = enabler->getIdentity();
  SIP::IMDN::createInstance(m_imdn);
}

void MyGroupChat::setListener(GroupChatListener* listener) {
  SAL::MutexLock lock(m_lock);
  // m_client doubles as the mark of a wired chat. It is also null before init, so a listener set
  // that early is ignored, and init then installs the enabler's.
  if (m_client) m_listener = listener;  // not after dropReferences
}

// Copies the collaborators in one locked step, so a method works on a matching set. The counted
// references keep them alive even if dropReferences clears the members while the method runs.
MyGroupChat::Refs MyGroupChat::refs() {
  SAL::MutexLock lock(m_lock);
  return Refs{m_manager, m_client, m_timers, m_listener, m_blockedList, m_fileTransfer, m_location, m_identity, m_store};
}

void MyGroupChat::setServices(FtChatMessageHandler* fileTransfer, GroupLocationHandler* location) {
  SAL::MutexLock lock(m_lock);
  if (!m_client) return;  // not after dropReferences
  m_fileTransfer = fileTransfer;
  m_location = location;
}

SAL::SmartPtr<GroupChatListener> MyGroupChat::listener() {
  SAL::MutexLock lock(m_lock);
  return m_listener;
}

void MyGroupChat::logFlags() {
  // Reads the fields without locking; the callers in createInstance and init hold m_lock already.
  SAL_LOG_DEBUG(getLog, "%s(): %d - flags=0x%x", "RCS::MyGroupChat::logFlags", int(m_departed), m_flags);
}

// Takes m_lock itself, so callers must have released it. Without a client the address comes back
// unchanged.
SIP::Uri MyGroupChat::normalise(const SIP::Uri& uri) {
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_lock);
    client = m_client;
  }
  return client ? client->formatUri(uri) : uri;
}

// Uses its arguments alone and no chat state, so it may be called with or without the lock. A null
// identity or an invalid address is not our own.
bool MyGroupChat::isOwnUri(SIP::SIPStackIdentity* identity, const SIP::Uri& uri) {
  if (!identity || !uri.isValid()) return false;
  return identity->getUri().matches(uri) || identity->isAssociatedUri(uri);
}

SAL::SmartPtr<SIP::MSRPChatSession> MyGroupChat::chatSession(SIP::MediaDialog* dialog) {
  // dynamic_cast turns a null dialog into null, so callers may pass one. The result is also null
  // when the dialog is not an MSRP one or its session is of another type, and callers must test
  // it.
  auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
  if (!msrp) return SAL::SmartPtr<SIP::MSRPChatSession>();
  SAL::SmartPtr<SIP::MSRPMediaSession> session = msrp->getMSRPSession("MSRPChatSession");
  return SAL::SmartPtr<SIP::MSRPChatSession>(dynamic_cast<SIP::MSRPChatSession*>(session.get()));
}

bool MyGroupChat::isOffline() {
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_lock);
    client = m_client;
  }
  // A chat without a client counts as offline, which stops activations before init and after
  // dropReferences.
  return !client || client->getState() != kClientRegistered;
}

// ------------------------------------------------------------------ activity

void MyGroupChat::armTimer(SAL::TimerToken& token, uint32_t delayMs) {
  // The manager is copied under the lock and called after it is released. Once dropReferences has
  // cleared m_timers nothing can be armed, so no timer can bring a released chat back to work.
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timers;
  }
  if (timers) timers->setTimer(delayMs, this, nullptr, token);
}

void MyGroupChat::cancelTimer(SAL::TimerToken& token) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timers;
  }
  if (timers) timers->cancel(token);
}

void MyGroupChat::removeAllTimers() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timers;
  }
  if (timers) timers->removeAll(this);
}

void MyGroupChat::touch() {
  {
    SAL::MutexLock lock(m_lock);
    // Every touch moves the activity time, but the row is written later from onTimer, which saves
    // the value current at that time.
    m_lastActivity = nowMs();
  }
  // An armed timer is left running, so a burst of changes costs one write, at most about kStoreMs
  // after the first of them. Restarting it each time would let steady traffic postpone the write
  // without end.
  if (!m_storeTimer.isArmed()) armTimer(m_storeTimer, kStoreMs);
}

void MyGroupChat::setConnectivity(int32_t state) {
  SAL::SmartPtr<GroupChatListener> l;
  {
    SAL::MutexLock lock(m_lock);
    // Reporting the same state again neither tells the listener nor counts as activity. Callers
    // that must save something else as well, such as a flag, therefore call touch themselves.
    if (m_connectivity == state) return;
    m_connectivity = state;
    l = m_listener;
  }
  // The listener is called last and without m_lock, so it may call back into the chat and already
  // sees the new state.
  touch();
  if (l) l->onConnectivityChange(m_contributionId, state);
}

void MyGroupChat::markAllowRestart() {
  SAL_LOG_INFO(getLog, "%s(): ", "RCS::MyGroupChat::markAllowRestart");
  SAL::MutexLock lock(m_lock);
  // Allows a restart through the factory again after rejoinOnly or onDialogEnded forbade it.
  m_flags &= ~uint32_t(DONT_RESTART);
}

void MyGroupChat::resetAttemptCounter() {
  SAL_LOG_DEBUG(getLog, "%s(): Reset attempts to 0", "RCS::MyGroupChat::resetAttemptCounter");
  SAL::MutexLock lock(m_lock);
  // m_attempts counts restarts through the factory; at the configured limit activateSession
  // refuses further ones.
  m_attempts = 0;
}

void MyGroupChat::setSignalWhenEstablished() {
  SAL_LOG_INFO(getLog, "%s(): Origin %d", "RCS::MyGroupChat::setSignalWhenEstablished", int(CHAT_RESUME_EXISTING));
  SAL::MutexLock lock(m_lock);
  // The origin is held until the next established dialog, where onDialogEstablished passes it to
  // onNewGroupChat once and sets it back to -1.
  m_originToSignal = CHAT_RESUME_EXISTING;
}

void MyGroupChat::reset403FailCount() {
  SAL_LOG_INFO(getLog, "%s()", "RCS::MyGroupChat::reset403FailCount");
  SAL::MutexLock lock(m_lock);
  m_403Count = 0;
}

// ------------------------------------------------------------------ sessions

void MyGroupChat::prepareDialog(SIP::MSRPMediaDialog* dialog, const Refs& r) {
  (void)r;
  dialog->enableSessionExpires();
  SIP::MediaDialog::Attributes parameters;
  parameters.setAt(aString("type"), aString("chat"));
  parameters.setAt(aString("GroupChat"), aString("1"));
  dialog->addMedia(aString("msrp"), parameters);
  dialog->setIsGroupCall(true);
  {
    SAL::MutexLock lock(m_lock);
    // The dialog must be pending before its listener is set: onDialogEstablished hangs up a dialog
    // that is not m_pending, and onDialogEnded ignores one that is neither pending nor active. For
    // the same reason callers run this before sendOffer.
    m_pending = dialog;
  }
  dialog->setListener(this);
  if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(dialog)) session->setMSRPHandler(this);
}

// Brings the session up by the first way that fits: accept an offer already received, rejoin at
// the known contact, or restart through the factory with the stored participants. It returns
// without an INVITE when the chat is active, departed, disabled or offline, or when its own offer
// is still open.
void MyGroupChat::activateSession(bool signalIncoming) {
  static const char* kFn = "RCS::MyGroupChat::activateSession";
  SAL_LOG_INFO(getLog, "%s(): (%s)", kFn, m_contributionId.c_str());
  {
    SAL::MutexLock lock(m_lock);
    if (m_active || m_departed) {
      SAL_LOG_WARN(getLog, "%s(): Already an active dialog, or user departed", kFn);
      return;
    }
    if (m_flags & GRCH_SERVICE_DISABLED) {
      SAL_LOG_INFO(getLog, "%s(): Service is disabled - not sending an INVITE", kFn);
      return;
    }
  }
  if (isOffline()) {
    SAL_LOG_INFO(getLog, "%s(): IMS client is not registered - will not send an INVITE", kFn);
    return;
  }
  SAL::SmartPtr<SIP::MSRPMediaDialog> pending;
  {
    SAL::MutexLock lock(m_lock);
    if (signalIncoming) {
      // Remembered for onDialogEstablished, because the chat is announced as auto-accepted once
      // the session is really up.
      m_originToSignal = CHAT_AUTO_ACCEPTED;
      SAL_LOG_DEBUG(getLog, "%s(): signalIncoming set to %d", kFn, int(m_originToSignal));
    }
    pending = m_pending;
    // A pending dialog that has ended never blocks the next activation.
    if (pending && pending->getEndReason() != 6) {
      m_pending.clear();
      pending.clear();
    }
  }
  if (pending) {
    // An offer of ours that is under way is left alone, or two INVITEs would compete for one chat.
    // An offer from the other side is accepted instead of being answered with a new one. In other
    // states a new dialog is made below and takes over m_pending.
    const int32_t state = pending->getSDPState();
    if (state == SIP::MediaDialog::SDPStateOfferSent || state == SIP::MediaDialog::SDPStateActive) {
      SAL_LOG_INFO(getLog, "%s(): (%s) - A dialog already exist, in state %d", kFn, m_contributionId.c_str(),
                   int(state));
      return;
    }
    if (state == SIP::MediaDialog::SDPStateOfferRecvd) {
      SAL_LOG_INFO(getLog, "%s(): (%s) - A dialog already exist, in state %d", kFn, m_contributionId.c_str(),
                   int(state));
      setConnectivity(CHAT_JOINING);
      pending->acceptPendingChange();
      return;
    }
  }
  Refs r = refs();
  // The manager is missing before init and after dropReferences, and no dialog can be made without
  // it.
  if (!r.manager) return;
  SIP::Uri contact;
  {
    SAL::MutexLock lock(m_lock);
    contact = m_contact;
  }
  if (!contact.getHost().isEmpty()) {
    SAL_LOG_INFO(getLog, "%s(): Contact %s", kFn, contact.getUriText().c_str());
    if (configOn("RCS.GroupChat.RemoveHeaderParameters", 1)) {
      contact.clearHdrParameters();
      SAL_LOG_DEBUG(getLog, "%s(): Removing header parameters before rejoin, conference contact is now: %s", kFn,
                    contact.getUriText().c_str());
    }
    SAL::SmartPtr<SIP::MediaDialog> made;
    // The cast below accepts an MSRP dialog alone; with another kind or none, the chat stops here
    // and its connectivity stays as it was.
    r.manager->createDialog(made, contact, false);
    SAL::SmartPtr<SIP::MSRPMediaDialog> dialog(dynamic_cast<SIP::MSRPMediaDialog*>(made.get()));
    if (!dialog) return;
    prepareDialog(dialog.get(), r);
    // Carries the chat's own id, so that the rejoined session can be matched to this conversation.
    dialog->addExtraHeader("Contribution-ID", m_contributionId.c_str());
    SAL::SmartPtr<SIP::MSRPMediaDialog> lastActive;
    {
      SAL::MutexLock lock(m_lock);
      lastActive = m_lastActive;
      // A rejoin at the contact is not limited by the attempt counter and clears it, so a restart
      // that follows a failed rejoin has the full number of attempts.
      m_attempts = 0;
    }
    // The new dialog starts with the conference state of the last session. It is copied before the
    // offer goes out, so that the answer meets it already in place.
    if (lastActive) dialog->copyConferenceState(lastActive.get());
    // Joining is reported before the offer is sent; the other way round, a quick failure could
    // report disconnected first and then be overwritten by joining.
    setConnectivity(CHAT_JOINING);
    dialog->sendOffer();
    return;
  }
  // Restart through the conference factory.
  SAL::Array<SIP::Uri> recipients;
  aString subject;
  bool restart = false;
  {
    SAL::MutexLock lock(m_lock);
    // With the default of 2, the calls that find 0 and 1 attempts go ahead, and the third finds 2
    // and leaves the session closed until something resets the counter.
    const int32_t limit = ConfigurationStore::getInt("RCS.GroupChat.ReestablishAttempts", 2);
    if (m_attempts >= limit) {
      SAL_LOG_INFO(getLog, "%s(): Exceeded maximum establish attempts - session will remain closed", kFn);
      if (configOn("RCS.GroupChat.DontRestartOnFail", 0)) {
        SAL_LOG_INFO(getLog, "%s(): Marking DONT_RESTART - this will prevent auto-rejoin", kFn);
        m_flags |= DONT_RESTART;
      }
    } else if (m_flags & DONT_RESTART) {
      SAL_LOG_INFO(getLog, "%s(): Session is marked as DONT_RESTART - session will remain closed", kFn);
    } else {
      // Everybody in the list is invited again, whatever state the participant was in.
      for (const GroupParticipant& p : m_participants) recipients.add(p.uri);
      m_addedWithoutSession.removeAll();  // the INVITE names them
      subject = m_subject;
      ++m_attempts;
      restart = true;
    }
  }
  if (!restart) {
    setConnectivity(CHAT_DISCONNECTED);
    // Needed besides setConnectivity, which does nothing when the chat was already disconnected,
    // while DONT_RESTART may just have been set and must reach the row.
    touch();
    return;
  }
  const int32_t maxSize = ConfigurationStore::getInt("max_adhoc_group_size", 0);
  // A limit of 0 or 1 means none. Otherwise the list is cut from the front to one below the limit:
  // with a limit of 5 and 7 recipients the first 3 go and 4 remain. A list of exactly 5 also loses
  // one, though without the warning.
  if (maxSize > 1) {
    if (recipients.size() > maxSize)
      SAL_LOG_WARN(getLog, "%s(): Too many contacts in group chat invite: %d > %d", kFn, recipients.size(),
                   int(maxSize));
    while (recipients.size() > maxSize - 1) recipients.removeAt(0);
  }
  SAL_LOG_INFO(getLog, "%s(): Creating group session for %d recipients", kFn, recipients.size());
  SAL_LOG_INFO(getLog, "%s(): Subject %s", kFn, subject.c_str());
  // A subject that is empty is passed as null, so the session is created without one.
  SAL::SmartPtr<SIP::MSRPMediaDialog> dialog =
      r.manager->createGroupSession(recipients, subject.isEmpty() ? nullptr : subject.c_str(), m_contributionId.c_str());
  if (!dialog) {
    // The attempt has been counted already, so repeated failures here reach the limit too.
    setConnectivity(CHAT_DISCONNECTED);
    return;
  }
  prepareDialog(dialog.get(), r);
  setConnectivity(CHAT_JOINING);
  dialog->sendOffer();
}

void MyGroupChat::activateDelayed() {
  // The delay already running stands, so several reasons to rejoin within a few seconds lead to a
  // single activation.
  if (m_reactivateTimer.isArmed()) {
    SAL_LOG_WARN(getLog, "%s(): (%s) reactivate timer is already set", "RCS::MyGroupChat::activateDelayed",
                 m_contributionId.c_str());
    return;
  }
  armTimer(m_reactivateTimer, rejoinDelayMs());
  SAL_LOG_INFO(getLog, "%s(): (%s)", "RCS::MyGroupChat::activateDelayed", m_contributionId.c_str());
}

void MyGroupChat::rejoinOnly() {
  {
    SAL::MutexLock lock(m_lock);
    SAL_LOG_INFO(getLog, "%s(): (%s) delayed=%d, flags %8x, %d messages queued", "RCS::MyGroupChat::rejoinOnly",
                 m_contributionId.c_str(), 1, m_flags, int(m_queued.size()));
    // DONT_RESTART is tested in the factory branch of activateSession alone, so the chat can still
    // rejoin at its contact. With messages waiting the flag is not added here, because a restart
    // may be needed to deliver them.
    if (m_queued.empty()) m_flags |= DONT_RESTART;
  }
  activateDelayed();
  SAL_LOG_WARN(getLog, "%s(): Delayed", "RCS::MyGroupChat::rejoinOnly");
}

// Takes a new INVITE for a chat that already exists. It is accepted unless the user has left the
// chat and the rules below refuse it; an older pending dialog then gives way to it.
void MyGroupChat::replaceDialog(SIP::MSRPMediaDialog* dialog) {
  static const char* kFn = "RCS::MyGroupChat::replaceDialog";
  if (!dialog) return;
  SAL_LOG_INFO(getLog, "%s(): dlg=%s, %d", kFn, dialog->getCallID().c_str(), int(dialog->getSDPState()));
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(dialog);
  // An INVITE without chat media is not answered here, and the chat's state stays unchanged.
  if (!session) return;
  SAL::SmartPtr<SIP::MSRPMediaDialog> old;
  SAL::SmartPtr<SIP::MSRPMediaDialog> lastActive;
  enum { Take, Decline, TooSoon } action = Take;
  {
    SAL::MutexLock lock(m_lock);
    if (m_departed && !(m_flags & GRCH_ACCEPT_REINVITE)) {
      if ((m_flags & GRCH_BLACKBIRD) && configOn("RCS.GroupChat.NeverAcceptAfterDepart", 1)) {
        SAL_LOG_DEBUG(getLog, "%s(): Blackbird behavior - sending 603 Decline", kFn);
        // Setting the flag makes this refusal a single one: the next INVITE skips the whole
        // departed check and is taken.
        m_flags |= GRCH_ACCEPT_REINVITE;
        action = Decline;
      } else {
        SAL_LOG_DEBUG(getLog, "%s(): Bye sent at %lld", kFn, static_cast<long long>(m_byeTime));
        // leaveSession stores -1 when there was no active dialog to send a BYE on. The conference
        // may still count us in, so the session is taken and then ended: onDialogEstablished
        // starts the depart timer, which runs sendBye.
        if (m_byeTime == -1) {
          SAL_LOG_DEBUG(getLog, "%s(): Will depart after establish", kFn);
          // With the default of 15000 ms, a BYE sent at 100000 and an INVITE at 112000 are 12000
          // apart, which is too soon. The refusal also needs its own setting, which is off by
          // default, and without it the INVITE is taken.
          m_flags |= GRCH_DEPART_AFTER_ESTABLISH;
        } else if (nowMs() - m_byeTime <= ConfigurationStore::getInt("RCS.GroupChat.MinDelayReinvite", 15000) &&
                   configOn("RCS.GroupChat.RejectInviteRightAfterDepart", 0)) {
          action = TooSoon;
        }
      }
    }
    if (action == Take) {
      // GRCH_DEPARTED stays set here. onDialogEstablished reads it on entry and then does not
      // invite missing participants, since the conference has invited us.
      m_departed = false;
      old = m_pending;
      m_pending = dialog;
      lastActive = m_lastActive;
    }
  }
  if (action == Decline) {
    // The flag set above must reach the row, or after a restart the chat would decline once more.
    touch();
    dialog->rejectPendingChange(603, "User departed");
    return;
  }
  if (action == TooSoon) {
    dialog->rejectPendingChange(603, "Reinvite too soon after BYE was sent");
    return;
  }
  touch();
  if (old && old.get() != dialog) {
    SAL_LOG_INFO(getLog, "%s(): Hanging up current dialog %s", kFn, old->getCallID().c_str());
    // Without a listener the end of the old dialog is not reported to the chat, which already has
    // the new one as pending.
    old->setListener(nullptr);
    old->hangUp(486, nullptr);
    // A resend meant for the earlier session is dropped; onDialogEstablished arms it again when
    // messages are still queued.
    cancelTimer(m_resendTimer);
  }
  if (lastActive) dialog->copyConferenceState(lastActive.get());
  dialog->setListener(this);
  session->setMSRPHandler(this);
  // Accepting comes last, so that the listener, the message handler and the copied conference
  // state are in place before the session comes up.
  dialog->acceptPendingChange();
}

void MyGroupChat::acceptInvite() {
  SAL::SmartPtr<SIP::MSRPMediaDialog> pending;
  {
    SAL::MutexLock lock(m_lock);
    pending = m_pending;
  }
  if (!pending) {
    SAL_LOG_WARN(getLog, "%s(): Nothing to accept", "RCS::MyGroupChat::acceptInvite");
    return;
  }
  SAL_LOG_INFO(getLog, "%s(): Accepting pending dialog %s", "RCS::MyGroupChat::acceptInvite",
               pending->getCallID().c_str());
  setConnectivity(CHAT_JOINING);
  // m_pending keeps the dialog, because onDialogEstablished recognises it by that pointer.
  pending->acceptPendingChange();
}

void MyGroupChat::rejectInvite() {
  SAL::SmartPtr<SIP::MSRPMediaDialog> pending;
  {
    SAL::MutexLock lock(m_lock);
    m_departed = true;
    // Stored as departed (its connectivity is what the row keeps), as a
    // departed chat is loaded; the listener is not told.
    m_connectivity = CHAT_DEPARTED;
    pending.swap(m_pending);
  }
  // The departure is saved even when there is no invitation left to decline.
  touch();
  if (!pending) {
    SAL_LOG_WARN(getLog, "%s(): Nothing to reject", "RCS::MyGroupChat::rejectInvite");
    return;
  }
  SAL_LOG_INFO(getLog, "%s(): call-id %s", "RCS::MyGroupChat::rejectInvite", pending->getCallID().c_str());
  // Declined: the chat reports nothing of that session and is not rejoined.
  pending->setListener(nullptr);
  if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(pending.get())) session->setMSRPHandler(nullptr);
  pending->rejectPendingChange(603, nullptr);
}

// Ends the active session with a BYE. It runs from the depart timer, either after leaveSession
// waited for responses or after a session that was taken only to be left.
void MyGroupChat::sendBye(const char* function) {
  SAL::SmartPtr<SIP::MSRPMediaDialog> active;
  // A chat taken again only to be left (not departed while it was up) is
  // departed from here on, as it was before that INVITE.
  bool leftAgain = false;
  {
    SAL::MutexLock lock(m_lock);
    // Swapping the dialog out under the lock makes a second call find none, so one session gets
    // one BYE.
    active.swap(m_active);
    if (active) {
      m_byeTime = nowMs();
      leftAgain = !m_departed;
      m_departed = true;
      m_flags |= GRCH_DEPARTED;
    }
  }
  if (!active) {
    SAL_LOG_INFO(getLog, "%s(): Wanted to send a BYE but there is no active dialog", function);
    return;
  }
  removeAllTimers();
  // Responses can no longer arrive once the handler is removed, so messages still waiting are
  // settled as failed first.
  changeSentMessagesTo(ChatMessageError);
  active->setListener(nullptr);
  if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(active.get())) session->setMSRPHandler(nullptr);
  const aString reason = ConfigurationStore::getString("RCS.GroupChat.DepartReason", "Call completed");
  active->hangUp(200, reason.c_str(), 3);
  // After a lingering leaveSession the chat was already departed, its listener told and its row
  // written, so nothing remains to be done. Otherwise replaceDialog had cleared m_departed, and
  // the departure is reported and stored below.
  if (!leftAgain) return;
  clearComposers();
  setConnectivity(CHAT_DEPARTED);
  storeToDb();
}

// Leaves the chat for good from the user's side. The departure is reported at once, while the BYE
// may wait up to kDepartMs for messages still without a response.
void MyGroupChat::leaveSession() {
  static const char* kFn = "RCS::MyGroupChat::leaveSession";
  const int64_t now = nowMs();
  bool changed = false;
  SAL::SmartPtr<GroupChatListener> l;
  {
    SAL::MutexLock lock(m_lock);
    if (m_connectivity != CHAT_DEPARTED) {
      m_connectivity = CHAT_DEPARTED;
      changed = true;
      l = m_listener;
    }
  }
  if (changed) {
    touch();
    if (l) l->onConnectivityChange(m_contributionId, CHAT_DEPARTED);
  }
  clearComposers();
  // This also cancels the store timer that touch has just armed; both ways out of this method call
  // storeToDb directly instead.
  removeAllTimers();
  SAL::SmartPtr<SIP::MSRPMediaDialog> active;
  SAL::SmartPtr<SIP::MSRPMediaDialog> pending;
  bool linger = false;
  {
    SAL::MutexLock lock(m_lock);
    m_departed = true;
    m_flags |= GRCH_DEPARTED;
    active = m_active;
    pending.swap(m_pending);
    // Messages the queue's resend put on the session wait for their MSRP
    // response as much as those sent directly.
    bool onTheirWay = !m_sent.empty();
    // A queued message with an MSRP id has been handed to the session, while one without an id has
    // not. Two queued messages with empty ids and nothing in m_sent therefore cause no waiting.
    for (const QueuedGroupMessage& q : m_queued) onTheirWay = onTheirWay || !q.msrpId.isEmpty();
    linger = active && onTheirWay;
    if (linger) m_lastActivity = now;
  }
  if (active) {
    SAL_LOG_INFO(getLog, "%s(): call-id %s", kFn, active->getCallID().c_str());
    if (linger) {
      SAL_LOG_INFO(getLog, "%s(): Some sent messages did not receive a response yet. Lingering %d ms", kFn,
                   int(kDepartMs));
      storeToDb();
      // m_active stays set during the wait so that responses still arrive; sendBye takes it when
      // the timer fires.
      armTimer(m_departTimer, kDepartMs);
      if (pending) {
        pending->setListener(nullptr);
        pending->hangUp(486, nullptr);
      }
      return;
    }
    changeSentMessagesTo(ChatMessageError);
    {
      SAL::MutexLock lock(m_lock);
      m_active.clear();
      // replaceDialog measures from this time whether a new INVITE comes too soon after the BYE.
      m_byeTime = now;
      SAL_LOG_INFO(getLog, "%s(): User left explicitly - setting GRCH_ACCEPT_REINVITE", kFn);
      // After a real BYE, a later INVITE is a new invitation, and with this flag replaceDialog
      // takes it without the departed checks.
      m_flags |= GRCH_ACCEPT_REINVITE;
    }
    active->setListener(nullptr);
    if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(active.get())) session->setMSRPHandler(nullptr);
    const aString reason = ConfigurationStore::getString("RCS.GroupChat.DepartReason", "Call completed");
    active->hangUp(200, reason.c_str(), 3);
  } else {
    SAL_LOG_INFO(getLog, "%s(): No active dialog", kFn);
    SAL::MutexLock lock(m_lock);
    // No BYE could be sent, so the conference may invite us again unaware that the user left. The
    // -1 together with the cleared flag makes replaceDialog accept such a session and leave it
    // properly.
    m_byeTime = -1;
    SAL_LOG_INFO(getLog, "%s(): User left while disconnecting - clearing GRCH_ACCEPT_REINVITE", kFn);
    m_flags &= ~uint32_t(GRCH_ACCEPT_REINVITE);
  }
  if (pending) {
    SAL_LOG_INFO(getLog, "%s(): Hangingup pending call-id %s", kFn, pending->getCallID().c_str());
    pending->setListener(nullptr);
    pending->hangUp(486, nullptr);
  }
  {
    SAL::MutexLock lock(m_lock);
    m_lastActivity = now;
  }
  storeToDb();
}

void MyGroupChat::setDisplayName(const aString& name) {
  SAL::SmartPtr<SIP::MSRPMediaDialog> active;
  {
    SAL::MutexLock lock(m_lock);
    // Kept even without a session; onDialogEstablished gives the name to the next one.
    m_displayName = name;
    active = m_active;
  }
  if (active)
    if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(active.get())) session->setDisplayName(name.c_str());
  touch();
}

bool MyGroupChat::setSuppressNotifications(bool suppress) {
  bool changed;
  {
    SAL::MutexLock lock(m_lock);
    const uint32_t before = m_flags;
    if (suppress)
      m_flags |= GRCH_SUPPRESS_NOTIFICATIONS;
    else
      m_flags &= ~uint32_t(GRCH_SUPPRESS_NOTIFICATIONS);
    // Comparing the whole flag word shows whether the bit really moved; setting it to what it
    // already was returns false and writes nothing.
    changed = before != m_flags;
  }
  if (changed) touch();
  return changed;
}

void MyGroupChat::fillChatInfo(GroupChatInfo& info) {
  // One lock covers all fields, so the copy shows a single moment of the chat. The flags are
  // reduced to the chat's own, without those taken from the enabler.
  SAL::MutexLock lock(m_lock);
  info.contributionId = m_contributionId;
  info.subject = m_subject;
  info.connectivity = m_connectivity;
  info.displayName = m_displayName;
  info.participants = m_participants;
  info.maxParticipants = m_maxParticipants;
  info.flags = m_flags & kGroupChatOwnFlags;
}

void MyGroupChat::endChat() {
  bool departed;
  {
    SAL::MutexLock lock(m_lock);
    departed = m_departed;
  }
  // Nobody will answer messages still under way. A departed chat cannot send them again, so they
  // fail; in other chats they return to the queue for the next session.
  changeSentMessagesTo(departed ? ChatMessageError : ChatMessageQueued);
  SAL::SmartPtr<SIP::MSRPMediaDialog> active;
  SAL::SmartPtr<SIP::MSRPMediaDialog> pending;
  {
    SAL::MutexLock lock(m_lock);
    active.swap(m_active);
    pending.swap(m_pending);
    // With this cleared, the next activation starts without an earlier conference state to copy.
    m_lastActive.clear();
  }
  for (SIP::MSRPMediaDialog* dialog : {active.get(), pending.get()}) {
    if (!dialog) continue;
    // Both callbacks are removed before the hang-up, so the end does not come back through
    // onDialogEnded and set off a rejoin.
    dialog->setListener(nullptr);
    if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(dialog)) session->setMSRPHandler(nullptr);
    dialog->hangUp(486, nullptr);
  }
  // The composing indications ended with the session that carried them (its
  // end is not told to the chat, which has let go of it).
  if (active) clearComposers();
}

void MyGroupChat::dropReferences() {
  // Must be read before removeAllTimers, which disarms the timer and would hide that a write was
  // due.
  const bool storePending = m_storeTimer.isArmed();
  removeAllTimers();
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIP::MSRPMediaDialog> active, pending, lastActive;
  {
    SAL::MutexLock lock(m_lock);
    if (storePending) m_lastActivity = nowMs();
    // From here on armTimer finds no manager. m_store is left in place, because the storeToDb at
    // the end still needs it.
    timers.swap(m_timers);
    m_manager.clear();
    m_client.clear();
    m_blockedList.clear();
    m_fileTransfer.clear();
    m_location.clear();
    m_listener.clear();
    active.swap(m_active);
    pending.swap(m_pending);
    lastActive.swap(m_lastActive);
  }
  // Catches a timer armed by another thread between the first removal and the swap above.
  if (timers) timers->removeAll(this);
  for (SIP::MSRPMediaDialog* dialog : {active.get(), pending.get()}) {
    if (!dialog) continue;
    // The dialogs are detached but not hung up here; endChat is the method that ends them.
    dialog->setListener(nullptr);
    if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(dialog)) session->setMSRPHandler(nullptr);
  }
  // The row a cancelled "STORE_TO_DB" was to write is written now: what
  // changed in its last seconds (the contact learnt at the join, a flag, the
  // participants) would otherwise be lost with the stop.
  if (storePending) storeToDb();
}

void MyGroupChat::releaseFromMemory() {
  removeAllTimers();
  // The references are dropped from onTimer after kQuitMs, not within this call.
  armTimer(m_quitTimer, kQuitMs);
}

// ------------------------------------------------------------------ dialog events

void MyGroupChat::onDialogProgress(SIP::MediaDialog*, SIP::MessagePtr&) {}
void MyGroupChat::onMediaUpdate(SIP::MediaDialog*, SIP::MediaUpdate&) {}

// Turns the pending dialog into the active one, learns the contact for later rejoins, announces
// the chat if an origin is waiting, and starts the resend of queued messages.
void MyGroupChat::onDialogEstablished(SIP::MediaDialog* dialog) {
  static const char* kFn = "RCS::MyGroupChat::onDialogEstablished";
  bool departedFlagOnEntry;
  bool departAfter = false;
  int32_t origin = -1;
  SAL::SmartPtr<SIP::MSRPMediaDialog> established;
  Refs r = refs();
  {
    SAL::MutexLock lock(m_lock);
    SAL_LOG_DEBUG(getLog, "%s() signalIncoming=%d, flags 0x%x", kFn, int(m_originToSignal), m_flags);
    m_403Count = 0;
    // A dialog that was replaced, declined or cancelled meanwhile is no longer m_pending. It must
    // not become the session, so it is hung up below.
    if (!dialog || dialog != m_pending.get()) {
      established = nullptr;
    } else {
      established = m_pending;
    }
  }
  if (!established) {
    SAL_LOG_INFO(getLog, "%s(): Established a dialog which is not our pending dialog - sending a BYE", kFn);
    if (dialog) {
      dialog->setListener(nullptr);
      dialog->hangUp(486, nullptr);
    }
    return;
  }
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(dialog);
  // A session the focus invited us into again replaces the one we had: the
  // old one is taken down, or the focus would keep us in the conference
  // through it and send every message on both.
  SAL::SmartPtr<SIP::MSRPMediaDialog> superseded;
  {
    SAL::MutexLock lock(m_lock);
    // Read before anything changes it; the last step uses it to tell a chat that had been left
    // from one that was merely disconnected.
    departedFlagOnEntry = (m_flags & GRCH_DEPARTED) != 0;
    if (m_active && m_active.get() != dialog) superseded = m_active;
    m_active = established;
    m_lastActive = established;
    m_pending.clear();
    // The remote target is the address of the conference itself, and activateSession calls it
    // directly on the next rejoin.
    if (SIP::DialogPtr sipDialog = dialog->getDialog()) m_contact = sipDialog->getRemoteTarget();
    SAL_LOG_DEBUG(getLog, "%s(): Reset attempts to 0", kFn);
    m_attempts = 0;
    for (GroupParticipant& p : m_participants) p.uri.clearHdrParameters();
    if (session) session->setDisplayName(m_displayName.c_str());
    SAL_LOG_DEBUG(getLog, "%s(): Reset gotNotify %d => 0", kFn, int(m_gotNotify));
    m_gotNotify = false;
  }
  if (superseded) {
    SAL_LOG_INFO(getLog, "%s(): Hanging up replaced dialog %s", kFn, superseded->getCallID().c_str());
    superseded->setListener(nullptr);
    superseded->hangUp(486, nullptr);
  }
  appendParticipants(dialog->getConferenceUsers(), r.identity.get(), false, SAL::Array<SIP::Uri>());
  SAL::Array<SIP::Uri> invited;
  {
    SAL::MutexLock lock(m_lock);
    removeOwnParticipantsLocked(r.identity.get());
    // A session taken only to be left is not announced as a new chat; its origin stays stored for
    // a later one.
    if (m_flags & GRCH_DEPART_AFTER_ESTABLISH) {
      m_flags &= ~uint32_t(GRCH_DEPART_AFTER_ESTABLISH);
      departAfter = true;
    } else if (m_originToSignal >= 0) {
      origin = m_originToSignal;
      m_originToSignal = -1;
    }
    m_acceptWrapped.clear();
    if (session) {
      SAL::List<SIP::ContentType> wrapped = session->getRemoteAcceptWrappedTypes();
      SAL::List<SIP::ContentType>::Position pos = wrapped.getHeadPosition();
      while (pos) m_acceptWrapped.push_back(wrapped.getNext(pos).getText());
    }
  }
  if (departAfter) {
    armTimer(m_departTimer, kDepartMs);
  } else if (origin >= 0) {
    if (r.listener) {
      const SIP::ConferenceInfo& state = dialog->getConferenceUsers();
      for (int i = 0; i < state.getUserCount(); ++i) {
        const SIP::ConferenceUser* user = state.getUser(i);
        if (!user || user->yourown.compareNoCase("true") == 0 || !user->entity.isValid()) continue;
        const SIP::Uri uri = normalise(user->entity);
        // Own addresses and repeated entries are left out, so the listener gets each invited
        // address once.
        if (isOwnUri(r.identity.get(), uri) || invited.contains(uri)) continue;
        invited.add(uri);
      }
      r.listener->onNewGroupChat(m_contributionId, dialog->getReferredBy(), invited, origin);
    } else {
      SAL_LOG_WARN(getLog, "%s(): No handler is set", kFn);
    }
  }
  if (!session) SAL_LOG_WARN(getLog, "%s(): Dialog does not have chat media!", kFn);
  bool departed, queued;
  {
    SAL::MutexLock lock(m_lock);
    departed = m_departed;
    queued = !m_queued.empty();
  }
  // The resend is armed before the chat reports itself connected: whoever
  // reacts to the report finds the queued messages already on their way.
  if (queued) armTimer(m_resendTimer, kResendMs);
  if (!departed) setConnectivity(CHAT_CONNECTED);
  // A chat rejoined from our side invites those the conference lacks. One whose departed flag was
  // set on entry came back by invitation and leaves the membership alone.
  if (!departedFlagOnEntry) inviteMissingParticipants();
}

void MyGroupChat::onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code,
                                SIP::MessagePtr& message) {
  static const char* kFn = "RCS::MyGroupChat::onDialogEnded";
  bool isPending = false, isActive = false;
  Refs r = refs();
  {
    SAL::MutexLock lock(m_lock);
    // The two pointers decide everything: a failed attempt and a lost session follow different
    // rules, and the end of a dialog that is neither is ignored.
    isPending = dialog && dialog == m_pending.get();
    isActive = dialog && dialog == m_active.get();
  }
  if (isPending) {
    bool retry;
    {
      SAL::MutexLock lock(m_lock);
      retry = SIP::Retry403::shouldRetry403Dialog(endReason, message, m_403Count);
      // The count covers 403 answers in a row, so another outcome starts it again at 0.
      if (!retry) m_403Count = 0;
      // An ended pending dialog never blocks the next activation.
      m_pending.clear();
    }
    if (retry) {
      SAL_LOG_INFO(getLog, "%s(): Got 403, waiting for registration", kFn);
      SAL_LOG_INFO(getLog, "%s(): Retrying", kFn);
      // Starting the waiter does not end the handling, and the rules below still apply. For end
      // reason 4 or 5 with code 403 they clear the contact, so the later retry goes through the
      // factory.
      SAL::SmartPtr<SIP::Retry403> waiter = SAL::adopt(new GroupChatRetry403(r.client.get(), this));
      waiter->start();
    }
    if (SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(dialog)) {
      // Returning here skips the delayed activation below, since a new attempt would meet the same
      // certificate problem.
      if (session->getLastTransportError() == 7) {
        SAL_LOG_DEBUG(getLog, "%s(): MSRP transport error was '%d'", kFn, 7);
        SAL_LOG_ERROR(getLog, "%s(): MSRP indicated certificate issue; chat will remain disconnected", kFn);
        setConnectivity(CHAT_DISCONNECTED);
        return;
      }
    }
    bool hasActive;
    SIP::Uri contact;
    {
      SAL::MutexLock lock(m_lock);
      // A failed replacement is harmless while the earlier session is still up, so the
      // connectivity stays as it is.
      hasActive = bool(m_active);
      contact = m_contact;
    }
    if (hasActive) {
      SAL_LOG_DEBUG(getLog, "%s(): Pending dialog failed but we can continue with the active dialog", kFn);
      return;
    }
    if (endReason == 0 || endReason == 1) {
      SAL_LOG_INFO(getLog, "%s(): Local canceled, chat will remain disconnected", kFn);
      setConnectivity(CHAT_DISCONNECTED);
      return;
    }
    if (endReason >= 2 && endReason <= 5) {
      SAL_LOG_INFO(getLog, "%s(): Pending dialog with end-reason %d end-code %d", kFn, int(endReason), int(code));
      // A failure other than 404 closes the chat and forgets the contact, so a later activation
      // uses the factory. A 404 says that the conference at that address is gone, which the
      // branches below treat as a reason to start a new one.
      if ((endReason == 4 || endReason == 5) && code != 404) {
        SAL_LOG_INFO(getLog, "%s(): Rejoin/restart failed, but error is not 404. Chat will remain disconnected", kFn);
        {
          SAL::MutexLock lock(m_lock);
          m_contact = SIP::Uri("sip:");
        }
        setConnectivity(CHAT_DISCONNECTED);
        touch();
      } else if (contact.getHost().isEmpty()) {
        // With no contact the failed attempt was already the factory's, so there is nothing
        // further to fall back on and the waiting messages fail.
        changeSentMessagesTo(ChatMessageError);
        setConnectivity(CHAT_DISCONNECTED);
        touch();
      } else {
        {
          SAL::MutexLock lock(m_lock);
          // Clearing the contact sends the delayed activation to the factory. If that fails with
          // 404 too, the branch above ends the sequence, so the two ways do not alternate forever.
          m_contact = SIP::Uri("sip:");
        }
        activateDelayed();
      }
      return;
    }
    SAL_LOG_WARN(getLog, "%s(): Pending dialog ended with unhandled reason code %d", kFn, int(endReason));
    return;
  }
  if (!isActive) return;
  {
    SAL::MutexLock lock(m_lock);
    // m_lastActive is kept, so that a rejoin can copy the conference state of the session that
    // just ended.
    m_active.clear();
  }
  clearComposers();
  setConnectivity(CHAT_DISCONNECTED);
  const aString reason = reasonOf(message);
  if (!reason.isEmpty())
    SAL_LOG_WARN(getLog, "%s(): %s contained reason header '%s'", kFn,
                 message->isRequest() ? message->getMethod().getName().c_str() : "response", reason.c_str());
  if (endReason == 3) {
    // The conference reports a temporary failure, so the chat rejoins by itself after the random
    // delay. A remote end without 503 in its Reason leaves it disconnected.
    if (containsNoCase(reason, "503")) {
      SAL_LOG_INFO(getLog, "%s(): Remote ended with reason 503, will try to re-join", kFn);
      changeSentMessagesTo(ChatMessageQueued);
      activateDelayed();
    } else {
      SAL_LOG_INFO(getLog, "%s(): Remote ended, will not try to rejoin", kFn);
      if (reason.find("480") >= 0 && configOn("RCS.GroupChat.DontRestartOn480", 0)) {
        SAL_LOG_INFO(getLog, "%s(): Marking DONT_RESTART - this will prevent auto-rejoin", kFn);
        SAL::MutexLock lock(m_lock);
        m_flags |= DONT_RESTART;
      }
      // Messages without a response go back to the queue, and onDialogEstablished sends them again
      // when a later session comes up.
      changeSentMessagesTo(ChatMessageQueued);
      touch();
    }
  } else if (endReason == 1) {
    bool departed;
    {
      SAL::MutexLock lock(m_lock);
      departed = m_departed;
    }
    if (departed) {
      if (code == 603) {
        SAL::MutexLock lock(m_lock);
        m_departed = false;
      }
      changeSentMessagesTo(ChatMessageError);
      touch();
    } else if (code == 504 || code == 503) {
      {
        SAL::MutexLock lock(m_lock);
        m_sent.clear();
      }
      // A local end with 503 or 504 is a failure and not the user's choice, so a chat that was not
      // left rejoins by itself.
      activateDelayed();
    } else {
      SAL_LOG_INFO(getLog, "%s(): Local ended with end code %d - not re-activating", kFn, int(code));
      changeSentMessagesTo(ChatMessageQueued);
      touch();
    }
  } else {
    SAL_LOG_WARN(getLog, "%s(): Active dialog ended with unhandled reason %d", kFn, int(endReason));
    changeSentMessagesTo(ChatMessageQueued);
    touch();
  }
}

// ------------------------------------------------------------------ timers

void MyGroupChat::onTimer(uint64_t, void*, const aString& timerName) {
  SAL_LOG_INFO(getLog, "%s(): (%s) timer %s", "RCS::MyGroupChat::onTimer", m_contributionId.c_str(),
               timerName.c_str());
  // All timers of the chat arrive here, and the name is matched against the stored tokens to find
  // out which one fired. A name that matches none is ignored.
  if (m_resendTimer == timerName) {
    resendQueue();
  } else if (m_reactivateTimer == timerName) {
    activateSession(false);
  } else if (m_departTimer == timerName) {
    sendBye("RCS::MyGroupChat::onTimer");
  } else if (m_storeTimer == timerName) {
    storeToDb();
  } else if (m_quitTimer == timerName) {
    dropReferences();
  }
}

// ------------------------------------------------------------------ readers

bool MyGroupChat::isDeparted() {
  SAL::MutexLock lock(m_lock);
  // This reader and those below return copies made under the lock, and the chat may have changed
  // by the time the caller looks at them.
  return m_departed;
}
int32_t MyGroupChat::getConnectivity() {
  SAL::MutexLock lock(m_lock);
  return m_connectivity;
}
uint32_t MyGroupChat::getFlags() {
  SAL::MutexLock lock(m_lock);
  // Returns the whole flag word, the enabler's flags included, unlike fillChatInfo.
  return m_flags;
}
int64_t MyGroupChat::getLastActivity() {
  SAL::MutexLock lock(m_lock);
  return m_lastActivity;
}
SIP::Uri MyGroupChat::getConferenceContact() {
  SAL::MutexLock lock(m_lock);
  // The host is empty when no conference is known.
  return m_contact;
}
SAL::Array<GroupParticipant> MyGroupChat::getParticipants() {
  SAL::MutexLock lock(m_lock);
  return m_participants;
}
SAL::Array<SIP::Uri> MyGroupChat::getComposers() {
  SAL::MutexLock lock(m_lock);
  return m_composers;
}
int MyGroupChat::getQueuedCount() {
  SAL::MutexLock lock(m_lock);
  return int(m_queued.size());
}
int MyGroupChat::getSentCount() {
  SAL::MutexLock lock(m_lock);
  return int(m_sent.size());
}
int32_t MyGroupChat::getAttempts() {
  SAL::MutexLock lock(m_lock);
  return m_attempts;
}
SAL::SmartPtr<SIP::MSRPMediaDialog> MyGroupChat::getActiveDialog() {
  SAL::MutexLock lock(m_lock);
  // The counted pointer keeps the dialog usable for the caller even if the chat lets go of it; it
  // is null while no session is up.
  return m_active;
}
SAL::SmartPtr<SIP::MSRPMediaDialog> MyGroupChat::getPendingDialog() {
  SAL::MutexLock lock(m_lock);
  return m_pending;
}

}  // namespace RCS
