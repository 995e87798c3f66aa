#pragma once
// Tells the phone's contact store which contacts are RCS contacts: it
// answers each batch the store asks about, and publishes a contact on its
// own when the stack learns its capabilities. A contact gets 2, or 1 when
// "Vesmo.Rcse.CapsPublisherOnlyCapable" is on and the stack knows no
// capabilities of it.
//
// Threads: created and deleted on the capability monitor's life-cycle
// threads; RcsePFNCallback on the store's thread; Publish on the stack's
// thread. The destructor unregisters, then waits for a callback in progress.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Platform/PhoneContactStore.h"

class RcseObserverServices;
class RcseConfigurationMonitor;

class RcseCapabilityPublisher {
 public:
  static constexpr size_t kMaxContact = 100;

  RcseCapabilityPublisher(RcseObserverServices* services, RcseConfigurationMonitor* configuration,
                          Platform::PhoneContactStore* store = nullptr);
  ~RcseCapabilityPublisher();
  RcseCapabilityPublisher(const RcseCapabilityPublisher&) = delete;
  RcseCapabilityPublisher& operator=(const RcseCapabilityPublisher&) = delete;

  void RcsePFNCallback(uint32_t count, const char16_t* const* contacts);
  void Publish(const char* contact, int32_t sdkCaps);
  static void CallbackEntry(void* context, uint32_t count, const char16_t* const* contacts);

 private:
  bool OnlyCapable();

  RcseObserverServices* m_services;
  RcseConfigurationMonitor* m_configuration;
  Platform::PhoneContactStore& m_store;
  std::mutex m_callbackLock;  // held while a batch is answered
  bool m_closed = false;      // guarded by m_callbackLock
};
