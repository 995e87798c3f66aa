// Is-composing documents (RFC 3994) and the timers that drive them.
#include "SIP/Types/IsComposing.h"

#include <cstdlib>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/SimpleMessage.h"

namespace SIP {

// Reads and writes the XML that tells a peer whether someone is typing, and runs the timers that
// keep that state fresh in both directions. A local keystroke goes through the state machine to a
// per-peer delegate, which announces "active" and falls back to idle when its timer fires. A
// remote state goes into one list ordered by expiry and served by a single timer, and its changes
// are reported through a queue with no lock held. Locks are taken in the order delegate, state
// machine, timer manager. Delegates and the remote handler hold references back to the state
// machine, so they have to be detached before it can be freed.
SAL_LOG_CHANNEL(getLog, "sip.iscomposing")
SAL_LOG_CHANNEL(getSmLog, "sip.iscomposing.sm")
SAL_LOG_CHANNEL(getLocalLog, "sip.iscomposing.sm.local")

namespace {

// Generate writes this as the default namespace. The three names below are what parseBody looks
// up: the same URI, a colon and the local name.
const char kNamespace[] = "urn:ietf:params:xml:ns:im-iscomposing";
const char kStateName[] = "urn:ietf:params:xml:ns:im-iscomposing:state";
const char kContentTypeName[] = "urn:ietf:params:xml:ns:im-iscomposing:contenttype";
const char kRefreshName[] = "urn:ietf:params:xml:ns:im-iscomposing:refresh";

// Remote entries carry their expiry (seconds since 1970) as this URI header
// parameter.
const char kExpiresParameter[] = "expires";

// The text of the element's first child when it is a text node; false when
// the element has no such child.
bool firstText(const TiXmlElement* element, aString& out) {
  if (!element) return false;
  const TiXmlNode* child = element->FirstChild();
  if (!child || !child->ToText()) return false;
  out = SAL::xmlValue(*child);
  return true;
}

// The leading decimal number of a text (blanks and a "+" skipped); 0 when
// there is none; saturates instead of wrapping.
uint32_t leadingNumber(const aString& text) {
  // Examples: " +90s" gives 90, while "-5" and "abc" give 0 because the scan stops before a digit
  // is seen.
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p == '+') ++p;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + uint64_t(*p - '0');
    // Checked after each digit, so `value` is at most 4294967295 before the next multiplication
    // and the 64-bit sum cannot wrap. "4294967296" therefore returns UINT32_MAX.
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return uint32_t(value);
}

// Whether a token arms a timer, read under the manager's lock.
bool isArmed(SAL::TimerManager* manager, const TimerToken& token) {
  // With no manager there is no lock to take. removeAllIsComposingTimers relies on this branch
  // when the manager has already gone.
  if (!manager) return token.isArmed();
  manager->lock();
  const bool armed = token.isArmed();
  manager->unlock();
  return armed;
}

// A URI without any parameter (display name kept).
Uri withoutParameters(const Uri& uri) {
  Uri copy(uri);
  copy.clearParameters();
  return copy;
}

}  // namespace

// ===========================================================================
// IsComposing
// ===========================================================================

IsComposing::IsComposing() : m_state("idle"), m_refresh(120) {}

// The result of Parse is dropped: a message it refuses leaves the object at "idle" with a refresh
// of 120.
IsComposing::IsComposing(const SimpleMessage& message) : IsComposing() { Parse(message); }

bool IsComposing::isActive() const { return m_state.compareNoCase("active") == 0; }

// Not the negation of isActive: a state text that is neither word makes both return false.
bool IsComposing::isIdle() const { return m_state.compareNoCase("idle") == 0; }

// The content type is checked before the body is decoded, so a message of another type changes no
// field.
bool IsComposing::Parse(const SimpleMessage& message) {
  const ContentType type = message.getContentType();
  if (type.getKnownType() != ContentType::APPLICATION_IM_ISCOMPOSING_XML) {
    SAL_LOG_WARN(getLog, "Wrong content type '%s'", type.getText().c_str());
    return false;
  }
  return parseBody(message.getDecodedBody());
}

// Fields are overwritten one by one and only when their element has text. A document without a
// refresh thus leaves 120 on a new object, but on a reused object it leaves the value of the
// previous document.
bool IsComposing::parseBody(const aString& body) {
  TiXmlDocument document;
  aString error;
  if (!SAL::parseXmlDocument(document, body, &error, size_t(kMaxDocumentSize))) {
    SAL_LOG_WARN(getLog, "Error parsing xml document (%s)", error.c_str());
    return false;
  }
  SAL::XmlNamespaceNormalizer normalizer;
  // Has to run before the lookups below, which use full namespace names; a document is then
  // matched whatever prefix it chose.
  normalizer.normalize(document);

  const TiXmlElement* root = document.FirstChildElement();
  if (!root) {
    SAL_LOG_WARN(getLog, "Missing isComposing element");
    return false;
  }
  const TiXmlElement* contentType = root->FirstChildElement(kContentTypeName);
  const TiXmlElement* state = root->FirstChildElement(kStateName);
  const TiXmlElement* refresh = root->FirstChildElement(kRefreshName);
  // The one element that is required. It is tested before the first assignment, so a false return
  // leaves the object as it was.
  if (!state) {
    SAL_LOG_WARN(getLog, "Missing state element");
    return false;
  }
  aString text;
  if (firstText(contentType, text)) m_contentType = text;
  if (firstText(state, text)) m_state = text;
  // Text without a leading number stores 0, not the default: "60" gives 60 and "soon" gives 0.
  if (firstText(refresh, text)) m_refresh = leadingNumber(text);
  return true;
}

// The root declares the default namespace, which its unprefixed children inherit; that is what
// lets parseBody find them under their full names. Linked nodes belong to the document, which
// deletes them, so nothing is freed here.
aString IsComposing::Generate() const {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement("isComposing");
  root->SetAttribute("xmlns", kNamespace);
  SAL::xmlAddTextElement(*root, "state", SAL::xmlSafeText(m_state));
  // Left out when empty, since an empty element would carry no text for a reader to use.
  if (!m_contentType.isEmpty()) SAL::xmlAddTextElement(*root, "contenttype", SAL::xmlSafeText(m_contentType));
  // The refresh is an unsigned count of seconds: written as such, never as a
  // negative number past the signed range.
  SAL::xmlAddTextElement(*root, "refresh", aString::formatted("%u", unsigned(m_refresh)));
  document.LinkEndChild(root);

  aString out;
  SAL::XmlPrinter::print(out, document);
  return out;
}

// ===========================================================================
// IsComposingRemoteTimerHandler
// ===========================================================================

IsComposingRemoteTimerHandler::IsComposingRemoteTimerHandler(IsComposingStateMachine* owner) : m_owner(owner) {}

// The owner is copied under the lock and called after it is released. The copy keeps the state
// machine alive during the call even if detach runs at the same time, and the handler's lock is
// not held while the machine takes its own.
void IsComposingRemoteTimerHandler::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  SAL::SmartPtr<IsComposingStateMachine> owner;
  {
    SAL::MutexLock lock(m_lock);
    owner = m_owner;
  }
  if (owner) owner->onIsComposingTimer(timerId, arg, timerName);
}

// Breaks the reference cycle between the machine and this handler. Swapping under the lock means a
// firing that comes later finds no owner and does nothing, and a second detach returns early. The
// local reference keeps the machine alive until its timers are removed.
void IsComposingRemoteTimerHandler::detach() {
  SAL::SmartPtr<IsComposingStateMachine> owner;
  {
    SAL::MutexLock lock(m_lock);
    owner.swap(m_owner);
  }
  if (!owner) return;
  SAL::SmartPtr<SAL::TimerManager> manager;
  owner->getTimerManager(manager);
  if (manager) manager->removeAll(this);
}

// ===========================================================================
// LocalIsComposingTimerDelegate
// ===========================================================================

LocalIsComposingTimerDelegate::LocalIsComposingTimerDelegate(const Uri& peer, IsComposingStateMachine* owner)
    : m_peer(peer),
      m_owner(owner),
      m_activeToken("ISCOMPOSING_ACTIVE_STATE_TIMER", true),
      m_idleToken("ISCOMPOSING_IDLE_TIMER", true) {}

LocalIsComposingTimerDelegate::~LocalIsComposingTimerDelegate() = default;

// Null once the delegate has been detached.
SAL::SmartPtr<IsComposingStateMachine> LocalIsComposingTimerDelegate::getOwner() {
  SAL::MutexLock lock(m_lock);
  return m_owner;
}

// An armed active token means that "active" was announced and is still current; the idle token
// measures the time since the last keystroke. The lock has to be recursive: onTimer calls this
// method while holding it, and the removal at the end comes back through detach.
void LocalIsComposingTimerDelegate::setLocalIsComposing(bool composing, bool quiet) {
  SAL_LOG_DEBUG(getLocalLog, "(%s, %d)", m_peer.getUriText().c_str(), int(composing));
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<IsComposingStateMachine> owner = m_owner;
  if (!owner) return;  // detached: the session is going away
  SAL::SmartPtr<SAL::TimerManager> manager;
  owner->getTimerManager(manager);
  if (!manager) {
    SAL_LOG_WARN(getLocalLog, "(%d) - Timer manager is not set", int(composing));
    return;
  }
  const IsComposingStateMachine::Timings& timings = owner->getTimings();

  if (composing) {
    // Limits the traffic to one "active" per active period. With an active time of 90 s and an
    // idle time of 15 s, say, keystrokes at 0 s and 5 s send one document, and the idle timer ends
    // up due at 20 s.
    if (!isArmed(manager.get(), m_activeToken)) {
      owner->sendIsComposing(m_peer, true, timings.activeRefreshS);
      SAL_LOG_DEBUG(getLocalLog, "(%d) - setting active timer to %d", int(composing), int(timings.activeStateMs / 1000));
      manager->setTimer(timings.activeStateMs, this, nullptr, m_activeToken);
    }
    // The pending idle timer is cancelled first because the same token is armed again just below,
    // which restarts the full idle time.
    if (isArmed(manager.get(), m_idleToken)) {
      SAL_LOG_DEBUG(getLocalLog, "(%d) - clearing idle timer", int(composing));
      manager->cancel(m_idleToken);
    }
    SAL_LOG_DEBUG(getLocalLog, "(%d) - setting idle timer to %d", int(composing), int(timings.idleMs / 1000));
    manager->setTimer(timings.idleMs, this, nullptr, m_idleToken);
    return;
  }

  if (isArmed(manager.get(), m_idleToken)) {
    SAL_LOG_DEBUG(getLocalLog, "(%d) - clearing idle timer", int(composing));
    manager->cancel(m_idleToken);
  }
  // "Idle" is sent only if an "active" is still running, so a peer that was told nothing gets no
  // document. `quiet` suppresses it after a sent message, which itself shows that composing has
  // ended.
  if (isArmed(manager.get(), m_activeToken)) {
    SAL_LOG_DEBUG(getLocalLog, "(%d) - clearing active timer", int(composing));
    manager->cancel(m_activeToken);
    if (!quiet) owner->sendIsComposing(m_peer, false, 0);
  }
  // Still under the delegate's lock, so that a timer that fired meanwhile
  // finds the delegate detached instead of sending "active" after "idle".
  const Uri peer(m_peer);
  // Takes this delegate off the machine's list and clears m_owner, so the next keystroke for the
  // peer starts with a new delegate. The local `owner` keeps the machine referenced until this
  // call returns.
  owner->removeIsComposingTimers(peer);
}

void LocalIsComposingTimerDelegate::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  SAL_LOG_DEBUG(getLocalLog, "(%s, %s)", m_peer.getUriText().c_str(), timerName.c_str());
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<IsComposingStateMachine> owner = m_owner;
  if (!owner) return;
  SAL::SmartPtr<SAL::TimerManager> manager;
  owner->getTimerManager(manager);
  // A token armed again since this timer fired (a keystroke got in first)
  // makes this firing stale.
  if (m_activeToken == timerName) {
    if (isArmed(manager.get(), m_activeToken)) return;
    SAL_LOG_DEBUG(getLocalLog, "(%s)", timerName.c_str());
    // The active token is no longer armed here, so this call sends "active" again and starts
    // another period.
    setLocalIsComposing(true, false);
  } else if (m_idleToken == timerName) {
    if (isArmed(manager.get(), m_idleToken)) return;
    SAL_LOG_DEBUG(getLocalLog, "(%s)", timerName.c_str());
    // Normally the active token is still armed at this point, which is what makes this call send
    // "idle".
    setLocalIsComposing(false, false);
  }
}

// Same scheme as the remote handler's detach. It sends nothing: a peer that was told "active" has
// to rely on its own refresh timeout.
void LocalIsComposingTimerDelegate::detach() {
  SAL::SmartPtr<IsComposingStateMachine> owner;
  {
    SAL::MutexLock lock(m_lock);
    owner.swap(m_owner);
  }
  if (!owner) return;
  SAL::SmartPtr<SAL::TimerManager> manager;
  owner->getTimerManager(manager);
  if (manager) manager->removeAll(this);
}

// ===========================================================================
// IsComposingStateMachine
// ===========================================================================

IsComposingStateMachine::IsComposingStateMachine() : m_remoteToken("ISCOMPOSING_REMOTE_TIMEOUT", true) {}

IsComposingStateMachine::~IsComposingStateMachine() = default;

int64_t IsComposingStateMachine::currentTimeSeconds() { return SAL::Time::currentTimeSeconds(); }

// The caller must hold m_lock, as the position points into m_remote. Only the user part is
// compared, so two URIs with the same user and different hosts share one entry; local delegates
// are compared with matches() instead.
SAL::List<SipUri>::Position IsComposingStateMachine::findRemote(const Uri& peer) const {
  for (SAL::List<SipUri>::Position pos = m_remote.getHeadPosition(); pos; pos = pos->m_pNext) {
    if (pos->data.getUser() == peer.getUser()) return pos;
  }
  return nullptr;
}

void IsComposingStateMachine::setLocalIsComposing(const Uri& peer, bool composing) {
  SAL_LOG_DEBUG(getSmLog, "(%d, %s)", int(composing), peer.getUriText().c_str());
  SAL::SmartPtr<LocalIsComposingTimerDelegate> delegate;
  {
    SAL::MutexLock lock(m_lock);
    for (auto& item : m_delegates) {
      if (item->getPeer().matches(peer)) {
        delegate = item;
        break;
      }
    }
    if (!delegate) {
      delegate.attach(new LocalIsComposingTimerDelegate(peer, this));
      m_delegates.addTail(delegate);
      SAL_LOG_DEBUG(getSmLog, "Added delegate for %s", peer.getUriText().c_str());
    }
  }
  // Called after m_lock is released, because the delegate takes its own lock first and then the
  // machine's. Holding m_lock here would reverse that order and could deadlock.
  delegate->setLocalIsComposing(composing, false);
}

// Looks up a delegate but does not create one: without it no "active" is outstanding and there is
// nothing to stop.
void IsComposingStateMachine::setLocalMessageSent(const Uri& peer) {
  SAL_LOG_DEBUG(getSmLog, "(%s)", peer.getUriText().c_str());
  SAL::SmartPtr<LocalIsComposingTimerDelegate> delegate;
  {
    SAL::MutexLock lock(m_lock);
    for (auto& item : m_delegates) {
      if (item->getPeer().matches(peer)) {
        delegate = item;
        break;
      }
    }
  }
  if (delegate) delegate->setLocalIsComposing(false, true);
}

void IsComposingStateMachine::removeIsComposingTimers(const Uri& peer) {
  SAL::SmartPtr<LocalIsComposingTimerDelegate> delegate;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_delegates.getHeadPosition(); pos; pos = pos->m_pNext) {
      if (pos->data->getPeer().matches(peer)) {
        delegate = m_delegates.takeAt(pos);
        break;
      }
    }
  }
  if (!delegate) return;
  // Outside m_lock for the sake of the lock order. The entry is already off the list, so two
  // threads cannot both take the same delegate.
  delegate->detach();
  SAL_LOG_DEBUG(getSmLog, "Removed delegate for %s", peer.getUriText().c_str());
}

// Entries get the same lifetime and join at the tail, so the head expires first and one timer is
// enough. With a lifetime of 120 s, A at 1000 expires at 1120 and B at 1030 at 1150. If A
// refreshes at 1060 it moves behind B with 1180, and the timer is set for B in 90 s.
void IsComposingStateMachine::setRemoteIsComposing(const Uri& peer, bool composing) {
  SAL_LOG_DEBUG(getSmLog, "(%s,%d)", peer.getUriText().c_str(), int(composing));
  SAL::SmartPtr<SAL::TimerManager> manager;
  getTimerManager(manager);
  if (!manager) {
    SAL_LOG_WARN(getSmLog, "Timer manager not set");
    return;
  }
  {
    SAL::MutexLock lock(m_lock);
    SAL::List<SipUri>::Position pos = findRemote(peer);
    if (!composing) {
      if (!pos) return;  // nothing was shown: nothing to report
      m_remote.removeAt(pos);
    } else {
      // A refresh replaces the old entry instead of editing it, which keeps one entry per user and
      // the list in expiry order.
      if (pos) m_remote.removeAt(pos);
      SipUri entry(peer);
      const int64_t expiry = currentTimeSeconds() + int64_t(m_timings.remoteLifetimeS);
      entry.setHdrParameter(kExpiresParameter, aString::formatted("%u", unsigned(expiry)));
      m_remote.addTail(entry);
    }

    // The head may have changed, so the timer is set anew for it; with an empty list it just stays
    // cancelled.
    if (isArmed(manager.get(), m_remoteToken)) manager->cancel(m_remoteToken);
    if (!m_remote.isEmpty()) {
      const aString expires = m_remote.getHead().getHdrParameter(kExpiresParameter, "120");
      const int64_t now = currentTimeSeconds();
      int64_t delta = int64_t(leadingNumber(expires)) - now;
      // An entry already past its expiry (a late timer) is due at once.
      if (delta < 0) delta = 0;
      // Keeps the milliseconds below within 32 bits: 4294967 s becomes 4294967000, under the limit
      // of 4294967295.
      if (delta > int64_t(UINT32_MAX / 1000)) delta = int64_t(UINT32_MAX / 1000);
      SAL_LOG_DEBUG(getSmLog, "Timer will hit in %u seconds", unsigned(delta));
      if (!m_remoteHandler) m_remoteHandler.attach(new IsComposingRemoteTimerHandler(this));
      manager->setTimer(uint32_t(delta * 1000), m_remoteHandler.get(), nullptr, m_remoteToken);
    }
    // Queued under the same lock as the list change, so changes are reported in the order in which
    // they were made.
    m_remoteChanges.addTail(RemoteChange{withoutParameters(peer), composing});
  }
  tellRemoteChanges();
}

// One thread at a time drains the queue, with m_lock released around each notification. A listener
// that calls setRemoteIsComposing from its callback only adds to the queue, and the outer loop
// delivers it. That method can therefore return before its own change has been reported.
void IsComposingStateMachine::tellRemoteChanges() {
  {
    SAL::MutexLock lock(m_lock);
    if (m_tellingRemoteChanges) return;  // the thread telling now tells ours too
    m_tellingRemoteChanges = true;
  }
  for (;;) {
    RemoteChange change;
    {
      SAL::MutexLock lock(m_lock);
      if (m_remoteChanges.isEmpty()) {
        // Cleared in the same locked section that found the queue empty; otherwise a change added
        // in between could be left with no thread to report it.
        m_tellingRemoteChanges = false;
        return;
      }
      change = m_remoteChanges.removeHead();
    }
    notifyRemoteIsComposing(change.peer, change.composing);
  }
}

void IsComposingStateMachine::onIsComposingTimer(uint64_t time, void* arg, const aString& timerName) {
  (void)time;
  (void)arg;
  if (!(m_remoteToken == timerName)) return;
  SAL_LOG_DEBUG(getSmLog, "(%s)", timerName.c_str());
  SAL::SmartPtr<SAL::TimerManager> manager;
  getTimerManager(manager);
  Uri head;
  {
    SAL::MutexLock lock(m_lock);
    // Re-armed since it fired (a newer document got in first): stale.
    if (isArmed(manager.get(), m_remoteToken)) return;
    if (m_remote.isEmpty()) return;
    head = withoutParameters(m_remote.getHead());
  }
  SAL_LOG_INFO(getSmLog, "IsComposing timed out for %s", head.getUriText().c_str());
  // Removes the expired head, reports it and sets the timer for the next entry. If that one is
  // also due, its delay is 0 and it follows in a firing of its own.
  setRemoteIsComposing(head, false);
}

// Remote peers still shown as composing are reported as stopped, while local delegates are
// detached without sending "idle". Both lists are swapped out under the lock so that listeners and
// detach run without it. The remote handler stays attached.
void IsComposingStateMachine::removeAllIsComposingTimers() {
  SAL::List<SipUri> remote;
  SAL::List<SAL::SmartPtr<LocalIsComposingTimerDelegate>> delegates;
  {
    SAL::MutexLock lock(m_lock);
    remote.swap(m_remote);
    delegates.swap(m_delegates);
    for (const SipUri& entry : remote) m_remoteChanges.addTail(RemoteChange{withoutParameters(entry), false});
  }
  tellRemoteChanges();
  for (auto& delegate : delegates) delegate->detach();

  SAL::SmartPtr<SAL::TimerManager> manager;
  getTimerManager(manager);
  SAL::MutexLock lock(m_lock);
  if (isArmed(manager.get(), m_remoteToken)) {
    if (!manager) {
      SAL_LOG_WARN(getSmLog, "Timer manager no longer exists -- cannot remove remote refresh timer");
    } else {
      SAL_LOG_DEBUG(getSmLog, "Removed remote refresh timer");
      manager->cancel(m_remoteToken);
    }
  }
}

// Drops the references that the handler and the delegates hold on this machine; without this call
// the handler would keep it alive. Nothing is reported and m_remote is left as it is. A later
// setRemoteIsComposing that arms the timer creates a new handler and with it a new reference, so
// this belongs at the end of the machine's use.
void IsComposingStateMachine::detachTimerHandlers() {
  SAL::SmartPtr<IsComposingRemoteTimerHandler> handler;
  {
    SAL::MutexLock lock(m_lock);
    handler = m_remoteHandler;
  }
  if (handler) handler->detach();

  SAL::List<SAL::SmartPtr<LocalIsComposingTimerDelegate>> delegates;
  {
    SAL::MutexLock lock(m_lock);
    delegates.swap(m_delegates);
  }
  for (auto& delegate : delegates) delegate->detach();

  SAL::MutexLock lock(m_lock);
  m_remoteHandler.clear();
}

// An entry past its expiry still counts until the timer has removed it.
int IsComposingStateMachine::getRemoteCount() {
  SAL::MutexLock lock(m_lock);
  return m_remote.size();
}

int IsComposingStateMachine::getLocalDelegateCount() {
  SAL::MutexLock lock(m_lock);
  return m_delegates.size();
}

}  // namespace SIP
