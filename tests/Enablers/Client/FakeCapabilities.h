/*
 * Keeps everything the client hands over in memory and sends nothing: queries are queued and
 * cached capabilities come from what a test has set. install() has to run before the client
 * creates its enabler, since the factory is used at that moment. Client calls and test reads go
 * through the same lock, so they may come from different threads. After quit() the queue stays
 * empty.
 */
#pragma once
// A capabilities enabler for the client's tests (the real one lies in the
// RCS library above the client): it records what the client hands it.
// Install() makes the client create one; fake() finds it again.
#include <cstdint>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace clienttest {

class FakeCapabilities : public RCS::RcseCapabilities {
 public:
  static void install() { RCS::RcseCapabilities::setFactory(&make); }
  // Null when the pointer is empty or holds another implementation, so check it before use.
  static FakeCapabilities* fake(const SAL::SmartPtr<RCS::RcseCapabilities>& capabilities) {
    return dynamic_cast<FakeCapabilities*>(capabilities.get());
  }

  void setClient(SIP::SIPClient* client) override {
    SAL::MutexLock lock(m_lock);
    m_client = client;
  }
  void quit() override {
    // Declared before the lock and so destroyed after it: the identity's reference is released
    // when m_lock is free again, and whatever that release runs cannot meet the held lock.
    SAL::SmartPtr<SIP::SIPStackIdentity> identity;
    SAL::MutexLock lock(m_lock);
    m_quit = true;
    m_client = nullptr;
    m_queued.setSize(0);
    identity.swap(m_identity);
  }
  void setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) override {
    // After the swap this holds the previous identity, which is likewise released outside the
    // lock.
    SAL::SmartPtr<SIP::SIPStackIdentity> old(identity);
    SAL::MutexLock lock(m_lock);
    m_identity.swap(old);
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> getIdentity() override {
    SAL::MutexLock lock(m_lock);
    return m_identity;
  }
  void onRegistered() override {
    SAL::MutexLock lock(m_lock);
    ++m_registeredCount;
  }
  void queryUri(const SIP::Uri& uri, uint32_t) override {
    SAL::MutexLock lock(m_lock);
    if (!m_quit) m_queued.add(uri);
  }
  bool queryUriDeferred(const SIP::Uri& uri, int64_t nowMs) override {
    // With a gap of 2000, a query at 10000 makes one at 11999 answer false and one at 12000 pass.
    // A refused query does not move the time, so repeated tries do not extend the wait.
    const int64_t minGap = SAL::ConfigurationStore::getInt("RCSe.MinTimeBetweenQueries", 2000);
    {
      // The block ends before queryUri, which takes m_lock itself.
      SAL::MutexLock lock(m_lock);
      Remote& remote = m_remotes[key(uri)];
      if (remote.lastQueryMs >= 0 && nowMs - remote.lastQueryMs < minGap) return false;
      remote.lastQueryMs = nowMs;
    }
    queryUri(uri, 0);
    return true;
  }
  uint32_t getCachedCapabilities(const SIP::Uri& uri) override {
    SAL::MutexLock lock(m_lock);
    // An address not seen before gets a new entry and answers 0.
    return m_remotes[key(uri)].caps;
  }
  void setCachedCapabilities(const SIP::Uri& uri, uint32_t caps) {
    SAL::MutexLock lock(m_lock);
    m_remotes[key(uri)].caps = caps;
  }
  void markFailedCall(const SIP::Uri& uri, int32_t state, int64_t timeMs) override {
    SAL::MutexLock lock(m_lock);
    Remote& remote = m_remotes[key(uri)];
    remote.lastState = state;
    remote.lastSeenMs = timeMs;
  }
  void setMyCapabilities(const SAL::Array<SAL::aString>& tags) override {
    SAL::MutexLock lock(m_lock);
    m_myTags = tags;
  }
  void getMyCapabilities(SAL::Array<SAL::aString>& tags) override {
    SAL::MutexLock lock(m_lock);
    // Appends to the caller's array without emptying it first.
    for (int i = 0; i < m_myTags.size(); ++i) tags.add(m_myTags[i]);
  }
  uint32_t getStateFlags() override {
    SAL::MutexLock lock(m_lock);
    return m_stateFlags;
  }
  void setStateFlags(uint32_t flags) override {
    SAL::MutexLock lock(m_lock);
    m_stateFlags = flags;
  }

  void getQueuedQueries(SAL::Array<SIP::Uri>& uris) {
    SAL::MutexLock lock(m_lock);
    for (int i = 0; i < m_queued.size(); ++i) uris.add(m_queued[i]);
  }
  int32_t getRegisteredCount() {
    SAL::MutexLock lock(m_lock);
    return m_registeredCount;
  }
  bool isQuit() {
    SAL::MutexLock lock(m_lock);
    return m_quit;
  }

 private:
  static void make(SAL::SmartPtr<RCS::RcseCapabilities>& out, SIP::SIPClient* client, RCS::OptionsManagerImpl*) {
    out.attach(new FakeCapabilities);
    out->setClient(client);
  }
  // Lower case makes addresses that differ only in case share one Remote.
  static SAL::aString key(const SIP::Uri& uri) {
    SAL::aString text = uri.getAddress(true);
    text.makeLower();
    return text;
  }
  struct Remote {
    uint32_t caps = 0;
    // -1 means not queried yet, so the first query passes whatever the time.
    int64_t lastQueryMs = -1;
    int32_t lastState = 0;
    int64_t lastSeenMs = 0;
  };
  SAL::Mutex m_lock;
  SIP::SIPClient* m_client SAL_GUARDED_BY(m_lock) = nullptr;
  SAL::Map<SAL::aString, Remote> m_remotes SAL_GUARDED_BY(m_lock){17};
  SAL::Array<SIP::Uri> m_queued SAL_GUARDED_BY(m_lock);
  SAL::Array<SAL::aString> m_myTags SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity SAL_GUARDED_BY(m_lock);
  uint32_t m_stateFlags SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_registeredCount SAL_GUARDED_BY(m_lock) = 0;
  bool m_quit SAL_GUARDED_BY(m_lock) = false;
};

}  // namespace clienttest
