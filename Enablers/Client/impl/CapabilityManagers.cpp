#include "Enablers/Client/impl/CapabilityManagers.h"

#include <cstring>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getCapsLog, "rcse.capabilities")

namespace RCS {
RcseCapabilitiesImpl::RcseCapabilitiesImpl(SIP::SIPClient* client) : m_pClient(client) {}

RcseCapabilitiesImpl::~RcseCapabilitiesImpl() = default;

void RcseCapabilitiesImpl::setClient(SIP::SIPClient* client) {
  SAL::MutexLock lock(m_lock);
  m_pClient = client;
}

void RcseCapabilitiesImpl::quit() {
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;  // released outside the lock
  SAL::MutexLock lock(m_lock);
  m_quit = true;
  m_pClient = nullptr;
  m_queued.setSize(0);
  identity.swap(m_identity);
}

void RcseCapabilitiesImpl::onRegistered() {
  SAL::MutexLock lock(m_lock);
  ++m_registeredCount;
}

void RcseCapabilitiesImpl::queryUri(const SIP::Uri& uri, int32_t flag) {
  (void)flag;
  SAL::MutexLock lock(m_lock);
  if (m_quit) return;
  SAL_LOG_DEBUG(getCapsLog, "%s", uri.getAddress(true).c_str());
  m_queued.add(uri);
}

RcseCapabilitiesImpl::Remote& RcseCapabilitiesImpl::remoteLocked(const SIP::Uri& uri) {
  SAL::aString key = uri.getAddress(true);
  key.makeLower();
  return m_remotes[key];
}

bool RcseCapabilitiesImpl::queryUriDeferred(const SIP::Uri& uri, int64_t nowMs) {
  const int64_t minGap = SAL::ConfigurationStore::getInt("RCSe.MinTimeBetweenQueries", 2000);
  {
    SAL::MutexLock lock(m_lock);
    Remote& remote = remoteLocked(uri);
    if (remote.lastQueryMs >= 0 && nowMs - remote.lastQueryMs < minGap) return false;
    remote.lastQueryMs = nowMs;
  }
  queryUri(uri, 0);
  return true;
}

uint32_t RcseCapabilitiesImpl::getCachedCapabilities(const SIP::Uri& uri) {
  SAL::MutexLock lock(m_lock);
  return remoteLocked(uri).caps;
}

void RcseCapabilitiesImpl::setCachedCapabilities(const SIP::Uri& uri, uint32_t caps) {
  SAL::MutexLock lock(m_lock);
  remoteLocked(uri).caps = caps;
}

void RcseCapabilitiesImpl::markFailedCall(const SIP::Uri& uri, int32_t state, int64_t timeMs) {
  SAL::MutexLock lock(m_lock);
  Remote& remote = remoteLocked(uri);
  remote.lastState = state;
  remote.lastSeenMs = timeMs;
}

void RcseCapabilitiesImpl::setMyCapabilities(const SAL::Array<SAL::aString>& tags) {
  SAL::MutexLock lock(m_lock);
  m_myTags = tags;
}

void RcseCapabilitiesImpl::getMyCapabilities(SAL::Array<SAL::aString>& tags) {
  SAL::MutexLock lock(m_lock);
  for (int i = 0; i < m_myTags.size(); ++i) tags.add(m_myTags[i]);
}

void RcseCapabilitiesImpl::setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) {
  SAL::SmartPtr<SIP::SIPStackIdentity> old(identity);
  SAL::MutexLock lock(m_lock);
  m_identity.swap(old);
}

SAL::SmartPtr<SIP::SIPStackIdentity> RcseCapabilitiesImpl::getIdentity() {
  SAL::MutexLock lock(m_lock);
  return m_identity;
}

uint32_t RcseCapabilitiesImpl::getStateFlags() {
  SAL::MutexLock lock(m_lock);
  return m_stateFlags;
}

void RcseCapabilitiesImpl::setStateFlags(uint32_t flags) {
  SAL::MutexLock lock(m_lock);
  m_stateFlags = flags;
}

void RcseCapabilitiesImpl::getQueuedQueries(SAL::Array<SIP::Uri>& uris) {
  SAL::MutexLock lock(m_lock);
  for (int i = 0; i < m_queued.size(); ++i) uris.add(m_queued[i]);
}

int32_t RcseCapabilitiesImpl::getRegisteredCount() {
  SAL::MutexLock lock(m_lock);
  return m_registeredCount;
}

bool RcseCapabilitiesImpl::isQuit() {
  SAL::MutexLock lock(m_lock);
  return m_quit;
}

}  // namespace RCS
