#pragma once
// The capability monitor: owns the device monitors (bearer, call, proximity,
// Wi-Fi activation) and, while the stack side is initialised, the capability
// publisher; decides when the SIM and the bearer are both ready and then
// tells the service (OnCapabilityMonitorReady); copies the device facts into
// the phone-side configuration; and turns capability, call and service-state
// reports into downlink events for the applications.
//
// Readiness: whichever of OnSIMReady and OnBearerMonitorReady comes second
// calls the owner, on its own thread. The two decisions are serialised, so
// the owner is called once when both arrive together, and again on every
// later bearer report while the SIM is ready (a restarted bearer monitor).
//
// The call monitor (given, or RcseCallMonitor on the platform's cellular
// object) reports the SIM through OnSIMReady / OnSIMRemoved; Start starts it
// and Stop stops it, with no lock of this monitor held. The platform's
// default cellular object is the simulated modem, which takes its SIM, IMEI,
// MSISDN and registration from the device file (local/device.conf).
//
// Threads: Start, Stop and the destructor on the service's start and stop
// paths; the bearer reports on the bearer monitor's thread (OnBearerChanged
// also on the thread changing the WLAN usage setting); the cellular reports
// on the platform's notification threads; the proximity reports on the
// sensor's thread; the capability reports on the stack's threads; the
// queries and uplink commands on the RPC worker threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RcseService/Monitors/RcseBearerMonitorObserver.h"
#include "Monitors/RcseCallMonitor.h"
#include "Monitors/RcseCallMonitorObserver.h"
#include "RcseService/RcseCallMonitorInterfaces.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseProximityMonitor.h"

class RcseConfigurationMonitor;
class RcseBearerMonitor;
class RcseCapabilityPublisher;
class RcseWifiActivationMonitor;
class RcseIpcEventSender;
class IpcArgRecord;
namespace Platform {
class WifiPower;
class PhoneContactStore;
}

// The service, as the capability monitor reports readiness to it.
class RcseCapabilityMonitorObserver {
 public:
  virtual ~RcseCapabilityMonitorObserver() = default;
  // SIM and bearer are ready; available: signing in may be tried.
  virtual void OnCapabilityMonitorReady(bool available) = 0;
};

// What tests and the platform wiring give the monitor; every part is
// optional.
struct RcseCapabilityMonitorParts {
  RcseIpcEventSender* sender = nullptr;            // the datapath when null
  // The cellular side's call monitor; RcseCallMonitor on the platform's
  // cellular object when null.
  std::unique_ptr<RcseCallMonitorInterface> callMonitor;
  bool bearerMonitor = true;                       // false: no bearer monitor
  RcseBearerMonitorOptions bearer;
  Platform::ProximitySensor* proximitySensor = nullptr;
  Platform::WifiPower* wifiPower = nullptr;             // the simulated phone's when null
  Platform::MonitorClock* clock = nullptr;              // Wi-Fi idle and retry waits
  Platform::PhoneContactStore* contactStore = nullptr;  // the simulated phone's when null
};

class RcseCapabilityMonitor : public RcseBearerMonitorObserver,
                              public RcseCallMonitorObserver,
                              public RcseProximityObserver,
                              public RcseConfigurationObserver {
 public:
  // Application capability bits.
  static constexpr int32_t kImageShare = 0x4;
  static constexpr int32_t kVideoShare = 0x8;
  static constexpr int32_t kLocationShare = 0x200;
  static constexpr int32_t kOtpPort = 37273;
  static constexpr size_t kNumberText = 50;

  // Neither is owned.
  explicit RcseCapabilityMonitor(RcseCapabilityMonitorObserver* observer = nullptr,
                                 RcseConfigurationMonitor* configuration = nullptr);
  RcseCapabilityMonitor(RcseCapabilityMonitorObserver* observer, RcseConfigurationMonitor* configuration,
                        RcseCapabilityMonitorParts parts);
  ~RcseCapabilityMonitor() override;
  RcseCapabilityMonitor(const RcseCapabilityMonitor&) = delete;
  RcseCapabilityMonitor& operator=(const RcseCapabilityMonitor&) = delete;

  // --- Life cycle (the service)
  // Starts the call and bearer monitors; true even when one failed.
  virtual bool Start();
  virtual void Stop();
  // Removes the monitor from the configuration monitor's observers.
  void quit();
  virtual void OnRcseObserverInitialized(RcseObserverCommands* commands, RcseVsCommands* vsCommands,
                                         RcseObserverServices* services);
  virtual void OnRcseObserverUnInitialized();
  virtual void OnRcseObserverReady(int32_t registered);

  // --- What the observer asks
  // On a Wi-Fi bearer, keeps the WLAN awake.
  virtual void EnsureWifi();
  virtual int32_t DeActivateWifi();
  // The ready flag: the owner has been told once.
  virtual bool IsResourcesReserved() { return m_ready.load(); }
  virtual bool IsFlightMode() { return m_flightMode.load(); }
  // The last packet-data availability the bearer monitor reported.
  virtual bool HasPacketData() { return m_packetData.load(); }
  virtual void OnServiceReady();  // event 100, or 1001 without a SIM
  virtual void RefreshConnectivity();
  // The call monitor's current call; null without a call monitor (no call).
  RcseCallStateInterface* CallState();
  // Uplink command 42, passed to the call monitor.
  int32_t HangUpCall();

  // --- Capability reports from the stack (SDK capability sets)
  virtual void OnRemoteCaps(const char* contact, const char* numberText, uint32_t caps);
  virtual void OnNewCaps(const char* contact, const char* numberText, uint32_t caps);
  virtual void OnLocalCapsChanged(uint32_t caps);
  virtual void OnCapsReceived(const char* contact, const char* numberText, uint32_t caps, bool success);
  virtual void OnPollStarted();
  virtual void OnPollEnded();

  // --- Uplink commands
  virtual void QueryCaps(const char* contact);
  virtual void ContactsAdded(const char* contacts);
  virtual void ContactsDeleted(const char* contacts);
  virtual void QueryCallState();     // event 85 or 86
  virtual void QueryRoaming();       // event 1002 or 1003
  virtual void QueryServiceState();  // event 1005
  virtual void GetCurrentCaps(const char* contact);
  virtual void NotifyWindowStatus(const char* contact, int32_t code);

  // --- RcseBearerMonitorObserver
  void OnBearerMonitorReady(int32_t available) override;
  void OnBearerChanged() override;
  void OnPacketDataAvailable(int32_t available) override;

  // --- RcseCallMonitorObserver
  void OnCallConnected(const char* number, int32_t callId, int32_t status, int32_t direction,
                       bool conference) override;
  void OnCallDisconnected(const char* number, int32_t callId, int32_t status, int32_t direction, bool existingCall,
                          bool conference) override;
  void OnRegStatusChanged(int32_t status, int32_t cellularSystem) override;
  void OnSIMRemoved() override;
  void OnSIMReady(const char* imsi, const char* mccMnc) override;
  void OnSMSReceived(const char* originator) override;
  int32_t OnOTPReceived(const char* text, uint32_t port) override;
  void OnFirstConfigurationRequested(const char* imsi) override;
  void OnReConfigurationRequested(const char* privateIdentity) override;
  void OnEnteringFlightMode() override;
  void OnExitingFlightMode() override;

  // --- RcseProximityObserver
  void OnObjectDetected() override;
  void OnObjectNotDetected(const char* remote) override;

  // --- RcseConfigurationObserver
  void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) override;
  void OnRegistrationChanged(int32_t oldState, int32_t newState) override;
  void StoreOldTraces() override {}

  // The registration state as QueryServiceState reports it.
  int32_t RegistrationState() const { return m_registration.load(); }
  // The own capabilities (application set) masked by the call state.
  int32_t GetLocalCaps();
  // 0 until the first SIM report, 2 ready, 1 removed.
  int32_t SimState() const { return m_simState.load(); }

  // The conversions between the stack's SDK capability set and the
  // applications' set.
  static int32_t ToHostCap(uint32_t sdkBit);
  static int32_t ToHostCaps(uint32_t sdkCaps);
  static uint32_t ToNetCap(int32_t hostBit);
  static uint32_t ToNetCaps(int32_t hostCaps);

  RcseBearerMonitor* BearerMonitor() { return m_bearerMonitor.get(); }
  RcseProximityMonitor* ProximityMonitor() { return m_proximityMonitor.get(); }
  RcseWifiActivationMonitor* WifiActivationMonitor() { return m_wifi.get(); }
  bool HasPublisher();

 private:
  void Send(IpcArgRecord& record);
  void OnCapsChanged(const char* contact, const char* numberText, int32_t caps);
  void OnMassCapabilityNotify(const std::vector<std::string>& contacts);
  void SendContactListEvent(int32_t code, const std::vector<std::string>& items);
  bool MustAdvertiseVideoSharing(const char* contact, int32_t contactCaps, char* numberText);
  void OnCallStateChanged(int32_t code, const char* numberText, int32_t callId, int32_t status, int32_t direction,
                          bool withTime);
  void OnCallReport(RcseObserverServices* services, int32_t code, const char* number, int32_t callId, int32_t status, int32_t direction,
                    bool conference);
  void OnRoaming();
  void OnNotRoaming();
  void OnServiceNotReady();
  // Splits an uplink token list into its contacts.
  static std::vector<std::string> Contacts(const char* list);

  RcseCapabilityMonitorObserver* m_observer;
  RcseConfigurationMonitor* m_configuration;
  RcseIpcEventSender& m_sender;
  std::unique_ptr<RcseBearerMonitor> m_bearerMonitor;
  std::unique_ptr<RcseCallMonitorInterface> m_callMonitor;
  std::unique_ptr<RcseProximityMonitor> m_proximityMonitor;
  std::unique_ptr<RcseWifiActivationMonitor> m_wifi;
  Platform::PhoneContactStore* m_contactStore;
  std::mutex m_publisherLock;  // guards m_publisher: created, used and deleted on different threads
  std::unique_ptr<RcseCapabilityPublisher> m_publisher;

  std::atomic<RcseObserverServices*> m_services{nullptr};
  std::atomic<RcseVsCommands*> m_vsCommands{nullptr};
  std::atomic<int32_t> m_registration{0};
  std::atomic<int32_t> m_myCaps{3};
  std::atomic<uint32_t> m_advertisements{0};
  std::atomic<bool> m_packetData{false};
  std::atomic<bool> m_flightMode{false};
  std::atomic<bool> m_ready{false};
  std::atomic<int32_t> m_simState{0};
  // Serialises the two readiness decisions.
  std::mutex m_readinessLock;
  bool m_bearerReported = false;  // guarded by m_readinessLock
  // One start or stop of the proximity monitor at a time; the decision to
  // start it is taken under it too.
  std::mutex m_proximityLock;
};
