// The media session tracker.
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

#include "SAL/Log/LogChannel.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

// Keeps a shared, lazily created record of who is in a media session, in three maps guarded by
// m_lock: dialogs, open windows and circuit-switched calls. Changes are made under that lock,
// while events go to the listeners after it is released. Queries gather users from the maps by
// kind, and the online and offline notices are passed on when their user is among those gathered.
// A circuit-switched call can also be driven by id: deactivateCsCall leaves an inactive entry,
// setCsCallId labels it, and activateCsCall and stopCsCall then find it by that id.
SAL_LOG_CHANNEL(getTrackerLog, "sip.session.tracker")

namespace SIP {

namespace {

SAL::Mutex g_instanceLock;
SAL::SmartPtr<MediaSessionTrackerImpl>& instanceSlot() {
  static SAL::SmartPtr<MediaSessionTrackerImpl> slot;
  return slot;
}

// When either side is a tel URI the host is left out of the comparison: a tel URI with user 100
// matches a SIP URI with user 100 on any host. Otherwise Uri::matches decides.
bool sameUser(const Uri& a, const Uri& b) {
  if (a.isTel() || b.isTel() || a.getScheme() == "tel" || b.getScheme() == "tel") return a.getUser() == b.getUser();
  return a.matches(b);
}

void addUnique(SAL::Array<Uri>& list, const Uri& uri) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i] == uri) return;
  list.add(uri);
}

}  // namespace

// The lock makes concurrent first callers share one tracker. After releaseInstance the next call
// builds a new, empty one, while holders of the old pointer keep the old one.
SAL::SmartPtr<MediaSessionTrackerImpl> MediaSessionTrackerImpl::getInstance() {
  SAL::MutexLock lock(g_instanceLock);
  SAL::SmartPtr<MediaSessionTrackerImpl>& slot = instanceSlot();
  if (!slot) slot.attach(new MediaSessionTrackerImpl);
  return slot;
}

SAL::SmartPtr<MediaSessionTracker> MediaSessionTrackerImpl::getTracker() {
  SAL::SmartPtr<MediaSessionTrackerImpl> tracker = getInstance();
  return SAL::SmartPtr<MediaSessionTracker>(tracker.get());
}

void MediaSessionTrackerImpl::releaseInstance() {
  SAL::SmartPtr<MediaSessionTrackerImpl> released;  // dropped outside the lock
  // Declared after `released`, so it is destroyed first and the tracker's destructor cannot run
  // under g_instanceLock.
  SAL::MutexLock lock(g_instanceLock);
  released.swap(instanceSlot());
}

void MediaSessionTrackerImpl::notifyEvent(const MediaSessionEvent& event) {
  m_listeners.notifyAll(&MediaSessionEventListener::onMediaSessionEvent, event);
}

// An invalid URI does not suppress the event: listeners then get a remote URI with just the scheme
// "sip" set.
void MediaSessionTrackerImpl::raise(int32_t kind, const Uri& uri) {
  MediaSessionEvent event;
  event.kind = kind;
  if (uri.isValid())
    event.remoteUri = uri;
  else
    event.remoteUri.setScheme("sip");
  notifyEvent(event);
}

// ---- windows and circuit-switched calls -----------------------------------------------------

void MediaSessionTrackerImpl::onWindowOpened(const Uri& uri, int32_t kind) {
  SAL::logTimed(getTrackerLog, SAL::LOG_INFO, "%s(%s)", "SIP::MediaSessionTrackerImpl::onWindowOpened",
                uri.getUriText().c_str());
  SAL::MutexLock lock(m_lock);
  // Reopening a window for the same URI overwrites its kind. Kind 0 makes the user count as
  // present in collectUsers.
  m_windows[SipUri(uri)] = kind;
}

void MediaSessionTrackerImpl::onWindowClosed(const Uri& uri) {
  SAL::logTimed(getTrackerLog, SAL::LOG_INFO, "%s(%s)", "SIP::MediaSessionTrackerImpl::onWindowClosed",
                uri.getUriText().c_str());
  SAL::MutexLock lock(m_lock);
  m_windows.removeKey(SipUri(uri));
}

void MediaSessionTrackerImpl::onCsCallStarted(const Uri& uri) {
  SAL::logTimed(getTrackerLog, SAL::LOG_INFO, "%s(%s)", "SIP::MediaSessionTrackerImpl::onStartCS",
                uri.getUriText().c_str());
  {
    SAL::MutexLock lock(m_lock);
    m_csCalls[SipUri(uri)].active = true;
  }
  raise(MEDIA_EVENT_CS_STARTED, uri);
}

void MediaSessionTrackerImpl::onCsCallStopped(const Uri& uri) {
  SAL::logTimed(getTrackerLog, SAL::LOG_INFO, "%s(%s)", "SIP::MediaSessionTrackerImpl::onStopCS",
                uri.getUriText().c_str());
  {
    SAL::MutexLock lock(m_lock);
    m_csCalls.removeKey(SipUri(uri));
  }
  raise(MEDIA_EVENT_CS_STOPPED, uri);
}

bool MediaSessionTrackerImpl::isCsCallActive() {
  SAL::MutexLock lock(m_lock);
  // Counts entries, not active flags, so a call that deactivateCsCall has marked inactive still
  // gives true until it is removed.
  return m_csCalls.getCount() > 0;
}

void MediaSessionTrackerImpl::deactivateCsCall(const Uri& uri) {
  SAL::MutexLock lock(m_lock);
  // Indexing creates the entry when the URI is unknown, so this can also register a call that is
  // not yet active.
  m_csCalls[SipUri(uri)].active = false;
}

// The id goes to the first inactive entry in map order, replacing any id it had. With no inactive
// entry nothing changes.
void MediaSessionTrackerImpl::setCsCallId(const aString& id) {
  SAL::MutexLock lock(m_lock);
  for (auto* node = m_csCalls.getStartPosition(); node; node = m_csCalls.getNext(node)) {
    if (!node->value.active) {
      node->value.id = id;
      return;
    }
  }
}

void MediaSessionTrackerImpl::activateCsCall(const aString& id) {
  SipUri uri;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* node = m_csCalls.getStartPosition(); node; node = m_csCalls.getNext(node)) {
      if (node->value.id == id) {
        node->value.active = true;
        uri = node->key;
        break;
      }
    }
  }
  raise(MEDIA_EVENT_CS_STARTED, uri);
}

void MediaSessionTrackerImpl::stopCsCall(const aString& id) {
  SipUri uri;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* node = m_csCalls.getStartPosition(); node; node = m_csCalls.getNext(node)) {
      if (node->value.id == id) {
        // Copied before the removal, which destroys the node and its key; the loop must also stop
        // here because it cannot step on from a removed node.
        uri = node->key;
        m_csCalls.removeKey(uri);
        break;
      }
    }
  }
  raise(MEDIA_EVENT_CS_STOPPED, uri);
}

// ---- sessions -----------------------------------------------------------------------------------

void MediaSessionTrackerImpl::addSession(MediaDialog* dialog, int32_t kind) {
  if (!dialog) return;
  SAL::MutexLock lock(m_lock);
  // A repeated add keeps the kind first recorded. The entry holds a reference, so the dialog
  // behind the raw pointer key stays alive while it is listed.
  if (m_sessions.findNode(dialog)) return;
  Session& session = m_sessions[dialog];
  session.dialog = dialog;
  session.kind = kind;
}

void MediaSessionTrackerImpl::removeSession(MediaDialog* dialog) {
  Session removed;  // released after the lock
  SAL::MutexLock lock(m_lock);
  if (auto* node = m_sessions.findNode(dialog)) {
    removed = node->value;
    m_sessions.removeKey(dialog);
  }
}

// The event depends on the entry having been there, so a second call for the same dialog raises
// nothing. The reference is dropped after m_lock is released and before listeners are told.
void MediaSessionTrackerImpl::endSession(MediaDialog* dialog, const Uri& uri) {
  bool recorded = false;
  {
    Session removed;
    SAL::MutexLock lock(m_lock);
    if (auto* node = m_sessions.findNode(dialog)) {
      removed = node->value;
      m_sessions.removeKey(dialog);
      recorded = true;
    }
  }
  if (recorded && uri.isValid()) raise(MEDIA_EVENT_CALL_FAILED_2, uri);
}

void MediaSessionTrackerImpl::notifyFileTransferFailed(const Uri& uri) { raise(MEDIA_EVENT_FT_FAILED, uri); }

void MediaSessionTrackerImpl::notifyMediaFailed(const Uri& uri) { raise(MEDIA_EVENT_CALL_FAILED, uri); }

void MediaSessionTrackerImpl::notifyUserActive(const Uri& uri) {
  if (isUserInSession(uri)) raise(MEDIA_EVENT_REMOTE_ONLINE, uri);
}

void MediaSessionTrackerImpl::notifyUserInactive(const Uri& uri) {
  if (isUserInSession(uri)) raise(MEDIA_EVENT_REMOTE_OFFLINE, uri);
}

// Call with m_lock held. Results are appended, so one array can collect several kinds in turn.
void MediaSessionTrackerImpl::collectUsers(int32_t kind, SAL::Array<Uri>& uris) {
  if (kind == MEDIA_SESSION_SHARE) {
    for (auto* node = m_csCalls.getStartPosition(); node; node = m_csCalls.getNext(node))
      if (node->value.active) uris.add(node->key);
    return;
  }
  for (auto* node = m_sessions.getStartPosition(); node; node = m_sessions.getNext(node)) {
    if (node->value.kind != kind) continue;
    MediaDialog* dialog = node->value.dialog.get();
    if (kind == 0) {
      if (dialog->isGroupCall())
        dialog->getRemoteUsers(uris);
      else
        addUnique(uris, dialog->getRemoteUri());
    } else if (dialog->getSDPState() != MediaDialog::SDPStateNone) {
      uris.add(dialog->getRemoteUri());
    }
  }
  // An open window of kind 0 counts like a session: a user with both a one-to-one dialog and such
  // a window is added once.
  if (kind == 0)
    for (auto* node = m_windows.getStartPosition(); node; node = m_windows.getNext(node))
      if (node->value == 0) addUnique(uris, node->key);
}

void MediaSessionTrackerImpl::getSessionUris(int32_t kind, SAL::Array<Uri>& uris) {
  SAL::MutexLock lock(m_lock);
  collectUsers(kind, uris);
}

bool MediaSessionTrackerImpl::isUserInSession(const Uri& uri) {
  SAL::Array<Uri> users;
  {
    SAL::MutexLock lock(m_lock);
    collectUsers(0, users);
    collectUsers(1, users);
    collectUsers(3, users);
  }
  // Compared on the copied list after the lock is gone, so the answer may be out of date by the
  // time the caller acts on it.
  for (int i = 0; i < users.size(); ++i)
    if (sameUser(uri, users[i])) return true;
  return false;
}

int32_t MediaSessionTrackerImpl::disconnectSessions(int32_t kind) {
  SAL::Array<SAL::SmartPtr<MediaDialog>> dialogs;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* node = m_sessions.getStartPosition(); node;) {
      // Fetched first, since removing the current node would leave nothing to step on from.
      auto* next = m_sessions.getNext(node);
      if (node->value.kind == kind) {
        dialogs.add(node->value.dialog);
        MediaDialog* const key = node->key;
        m_sessions.removeKey(key);
      }
      node = next;
    }
  }
  // Hung up outside m_lock and after the entries are gone: a dialog that reaches endSession from
  // here finds no record and raises no failure event. The array's references keep the dialogs
  // alive meanwhile.
  for (int i = 0; i < dialogs.size(); ++i) dialogs[i]->hangUp(503, "Forced disconnect due to change in coverage");
  return dialogs.size();
}

}  // namespace SIP
