#pragma once
// The capability monitor: learns the SIM identity and the bearer, tells the
// service when both are ready, relays the observer's life-cycle reports and
// answers the applications' capability, call-state, roaming and
// service-state queries.
//
// The readiness source here is the simulated device (local/device.conf):
// Start stores its IMSI, IMEI, SIM MSISDN, bearer, connection and roaming in
// the configuration, as the SIM and bearer reports do, and reports the
// service ready. The capability handlers that need the stack's capability
// services only trace until those services exist.
//
// Threads: Start and Stop on the service's start and stop paths; the
// queries on the uplink command thread; the observer's reports on the
// stack's threads.
#include <atomic>
#include <cstdint>
#include <memory>

class RcseConfigurationMonitor;
class RcseObserverCommands;
class RcseVsCommands;
class RcseObserverServices;
namespace Platform {
class SimulatedDevice;
}

// The service, as the capability monitor reports readiness to it.
class RcseCapabilityMonitorObserver {
 public:
  virtual ~RcseCapabilityMonitorObserver() = default;
  // SIM and bearer are ready; available: signing in may be tried.
  virtual void OnCapabilityMonitorReady(bool available) = 0;
};

class RcseCapabilityMonitor {
 public:
  // None of the three is owned; without a device the monitor reads its own
  // from local/device.conf at Start.
  explicit RcseCapabilityMonitor(RcseCapabilityMonitorObserver* observer = nullptr,
                                 RcseConfigurationMonitor* configuration = nullptr,
                                 Platform::SimulatedDevice* device = nullptr);
  virtual ~RcseCapabilityMonitor();
  RcseCapabilityMonitor(const RcseCapabilityMonitor&) = delete;
  RcseCapabilityMonitor& operator=(const RcseCapabilityMonitor&) = delete;

  // --- Life cycle (the service)
  virtual bool Start();
  virtual void Stop();
  virtual void OnRcseObserverInitialized(RcseObserverCommands* commands, RcseVsCommands* vsCommands,
                                         RcseObserverServices* services);
  virtual void OnRcseObserverUnInitialized();
  virtual void OnRcseObserverReady(int32_t registered);

  // --- What the observer asks
  // On Wi-Fi, keeps the WLAN awake.
  virtual void EnsureWifi() {}
  // Whether a call is going on (the call monitor's answer; none here).
  virtual bool IsCallOngoing() { return false; }
  // The SIM and the bearer have been reported ready.
  virtual bool IsResourcesReserved() { return m_ready.load(); }
  virtual bool IsFlightMode() { return false; }
  // The last packet-data availability the bearer monitor reported.
  virtual bool HasPacketData();
  virtual void OnServiceReady();  // event 100, or 1001 without a SIM
  virtual void RefreshConnectivity() {}

  // --- Uplink commands
  virtual void QueryCaps(const char* contact);
  virtual void ContactsAdded(const char* contacts);
  virtual void ContactsDeleted(const char* contacts);
  virtual void QueryCallState();     // event 86 (no call)
  virtual void QueryRoaming();       // event 1002 or 1003
  virtual void QueryServiceState();  // event 1005
  virtual void GetCurrentCaps(const char* contact);
  virtual void NotifyWindowStatus(const char* contact, int32_t code);

  // The registration state as QueryServiceState reports it: 2 registered,
  // 0 not.
  int32_t RegistrationState() const { return m_registration.load(); }

 private:
  RcseCapabilityMonitorObserver* m_observer;
  RcseConfigurationMonitor* m_configuration;
  Platform::SimulatedDevice* m_device;
  std::unique_ptr<Platform::SimulatedDevice> m_ownDevice;
  std::atomic<RcseObserverServices*> m_services{nullptr};
  std::atomic<int32_t> m_registration{0};
  std::atomic<bool> m_ready{false};
};
