/*
 * Keeps one shared list of running media sessions and a count of circuit-switched calls, in an
 * object the first getInstance creates. Callers add and remove entries and raise events, while
 * others query the list by kind or clear a kind. One mutex guards the list and the count and
 * another guards the instance slot; events go straight to the listeners with neither held, so a
 * listener may query the tracker from its callback.
 */
#include "Enablers/Client/impl/MediaSessionTracker.h"

#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getTrackerLog, "media.session.tracker")

namespace SIP {

namespace {
SAL::Mutex g_instanceLock;
SAL::SmartPtr<MediaSessionTrackerImpl>& instanceSlot() {
  static SAL::SmartPtr<MediaSessionTrackerImpl> slot;
  return slot;
}
}  // namespace

SAL::SmartPtr<MediaSessionTrackerImpl> MediaSessionTrackerImpl::getInstance() {
  SAL::MutexLock lock(g_instanceLock);
  SAL::SmartPtr<MediaSessionTrackerImpl>& slot = instanceSlot();
  if (!slot) slot.attach(new MediaSessionTrackerImpl);
  return slot;
}

void MediaSessionTrackerImpl::releaseInstance() {
  SAL::SmartPtr<MediaSessionTrackerImpl> released;  // dropped outside the lock
  SAL::MutexLock lock(g_instanceLock);
  released.swap(instanceSlot());
}

void MediaSessionTrackerImpl::notifyEvent(const MediaSessionEvent& event) {
  m_listeners.notifyAll(&MediaSessionEventListener::onMediaSessionEvent, event);
}

void MediaSessionTrackerImpl::onCsCallStarted() {
  SAL::MutexLock lock(m_lock);
  ++m_csCalls;
}

void MediaSessionTrackerImpl::onCsCallStopped() {
  SAL::MutexLock lock(m_lock);
  // A stop without a counted start is ignored; going to -1 would make the next start give 0 and
  // hide a running call.
  if (m_csCalls > 0) --m_csCalls;
}

bool MediaSessionTrackerImpl::isCsCallActive() {
  SAL::MutexLock lock(m_lock);
  return m_csCalls > 0;
}

void MediaSessionTrackerImpl::addSession(int32_t kind, const Uri& remoteUri) {
  SAL::MutexLock lock(m_lock);
  m_sessions.add(Session{kind, remoteUri});
}

void MediaSessionTrackerImpl::removeSession(int32_t kind, const Uri& remoteUri) {
  SAL::MutexLock lock(m_lock);
  // Takes out one match only, so a session added twice with the same kind and URI needs two
  // removals.
  for (int i = 0; i < int(m_sessions.size()); ++i) {
    if (m_sessions[i].kind == kind && m_sessions[i].remoteUri == remoteUri) {
      m_sessions.removeAt(i);
      return;
    }
  }
}

void MediaSessionTrackerImpl::getSessionUris(int32_t kind, SAL::Array<Uri>& uris) {
  SAL::MutexLock lock(m_lock);
  for (int i = 0; i < int(m_sessions.size()); ++i)
    if (m_sessions[i].kind == kind) uris.add(m_sessions[i].remoteUri);
}

int32_t MediaSessionTrackerImpl::disconnectSessions(int32_t kind) {
  SAL::MutexLock lock(m_lock);
  int32_t ended = 0;
  // Runs backwards because removeAt shifts later entries down: for kinds 1, 0, 1 and kind 1 it
  // removes index 2, then index 0, and returns 2.
  for (int i = int(m_sessions.size()) - 1; i >= 0; --i) {
    if (m_sessions[i].kind != kind) continue;
    SAL_LOG_INFO(getTrackerLog, "Forced disconnect due to change in coverage: %s",
                 m_sessions[i].remoteUri.getAddress(true).c_str());
    m_sessions.removeAt(i);
    ++ended;
  }
  return ended;
}

}  // namespace SIP
