#include "Enablers/Client/impl/CapabilityManagers.h"

#include <cstring>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getCapsLog, "rcse.capabilities")

namespace RCS {

OptionsManagerImpl::OptionsManagerImpl(SIP::SIPStack* stack) : m_stack(stack) {}

OptionsManagerImpl::~OptionsManagerImpl() = default;

void OptionsManagerImpl::quit() {
  setHandler(nullptr);
  m_pClient = nullptr;
  m_stack.clear();
}

namespace {

// The quoted value of a tag "<prefix>"value"" without its quotes.
SAL::aString quotedValue(const SAL::aString& tag, size_t prefixLength) {
  std::string value(tag.c_str() + prefixLength);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return SAL::aString(value.c_str());
}

}  // namespace

SAL::aString OptionsManagerImpl::combineFeatureTags(const SAL::Array<SAL::aString>& tags) {
  static const char kIari[] = "+g.3gpp.iari-ref=";
  static const char kIcsi[] = "+g.3gpp.icsi-ref=";
  std::string out;
  const auto append = [&out](const std::string& text) {
    if (text.empty()) return;
    if (!out.empty()) out += ';';
    out += text;
  };
  if (SAL::ConfigurationStore::getInt("Options.Compatability", 0) != 0) {
    for (int i = 0; i < tags.size(); ++i) append(tags[i].c_str());
    return SAL::aString(out.c_str());
  }
  std::string iari, icsi;
  for (int i = 0; i < tags.size(); ++i) {
    const SAL::aString& tag = tags[i];
    if (strncmp(tag.c_str(), kIari, sizeof kIari - 1) == 0) {
      if (!iari.empty()) iari += ',';
      iari += quotedValue(tag, sizeof kIari - 1).c_str();
    } else if (strncmp(tag.c_str(), kIcsi, sizeof kIcsi - 1) == 0) {
      if (!icsi.empty()) icsi += ',';
      icsi += quotedValue(tag, sizeof kIcsi - 1).c_str();
    } else {
      append(tag.c_str());
    }
  }
  if (!iari.empty()) append(std::string(kIari) + '"' + iari + '"');
  if (!icsi.empty()) append(std::string(kIcsi) + '"' + icsi + '"');
  return SAL::aString(out.c_str());
}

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
