#pragma once
// The bearer monitor: decides whether the service uses WLAN (71) or cellular
// packet data (244), keeps the cellular data connection activated, fills the
// configuration's two bearer address records and tells its listener, the
// capability monitor, when the bearer is first known, when it changes and
// whether packet data is available.
//
// Its thread ("BearerMonitor") sleeps until the netlink monitor it owns
// reports an address or link change, a refresh is asked for, or, after a
// check that asked for it, 20 seconds have passed; it does no polling.
//
// Interfaces come from getifaddrs: connected is IFF_UP and IFF_RUNNING; an
// interface named in "Platform.Bearer.Wlan" is WLAN; one whose sysfs DEVTYPE
// is wwan, or whose name matches a pattern of "Platform.Bearer.Cellular"
// (default "wwan*,rmnet*,ppp*"), is cellular; loopback is neither; every
// other interface counts as WLAN (a wired LAN too). DNS servers come from
// the resolver file ("Platform.Bearer.ResolverFile", /etc/resolv.conf unless
// set); the best interface for an
// address is the one holding it.
//
// Threads: Init, Start, Stop and the destructor on the capability monitor's
// life-cycle thread; RefreshConnectivity from any thread; the listener is
// called on the monitor's thread, and OnBearerChanged also on the thread that
// changes the WLAN usage setting (OnConfigurationChanged).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "Platform/NetlinkMonitor.h"
#include "RcseService/Monitors/RcseBearerMonitorObserver.h"
#include "RcseService/RcseBearerAddresses.h"
#include "RcseService/RcseObserverInterfaces.h"

class RcseConfigurationMonitor;

class RcseBearerMonitor : public RcseConfigurationObserver, private Platform::NetlinkMonitor::Listener {
 public:
  static constexpr int32_t kUndecided = 0;
  static constexpr int32_t kNoBearer = 1;
  static constexpr int32_t kWlan = 71;
  static constexpr int32_t kCellular = 244;
  // Families as the address queries name them.
  static constexpr int32_t kFamilyV4 = 2;
  static constexpr int32_t kFamilyV6 = 23;
  static constexpr std::chrono::milliseconds kRecheck{20000};

  // Registers with the configuration monitor (when there is one).
  RcseBearerMonitor(RcseBearerMonitorObserver* listener, RcseConfigurationMonitor* configuration,
                    RcseBearerMonitorOptions options = RcseBearerMonitorOptions());
  ~RcseBearerMonitor() override;
  RcseBearerMonitor(const RcseBearerMonitor&) = delete;
  RcseBearerMonitor& operator=(const RcseBearerMonitor&) = delete;

  int32_t Init() { return 1; }
  // Starts the thread; 1, or 0 when it could not be created (or runs).
  int32_t Start();
  // Releases the cellular connection, ends the thread and waits for it.
  void Stop();
  // An immediate re-check, unless a pass is running.
  void RefreshConnectivity();

  int32_t Bearer() const { return m_bearer.load(); }
  bool IsReadyReported() const { return m_readyReported.load(); }

  // RcseConfigurationObserver: a WLAN usage change re-decides the bearer.
  void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) override;
  void OnRegistrationChanged(int32_t, int32_t) override {}
  void StoreOldTraces() override {}

  // --- Adapter queries (on the deciding thread)
  struct Adapter {
    std::string name;
    unsigned index = 0;
    unsigned flags = 0;
    int32_t type = 0;  // 71, 244 or 0
    bool ipv6Enabled = false;
    std::vector<sockaddr_storage> unicast;  // in the platform's order
  };
  // Whether an interface of that type has a usable IPv4 connection; fills
  // the record. 1 or 0.
  int32_t AvailableBearer(int32_t type, RcseBearerAddresses& record);
  int32_t IpAddress(int32_t family, const Adapter& adapter, RcseBearerAddresses& record);
  int32_t IsInterfaceConnected(int32_t family, const Adapter& adapter);
  void DnsServerIpAddress(int32_t family, const std::vector<sockaddr_storage>& servers, RcseBearerAddresses& record);
  void ConnectionIpAddress(int32_t family, const std::vector<sockaddr_storage>& addresses,
                           RcseBearerAddresses& record);
  int32_t IsBestInterface(unsigned index, int32_t family, const sockaddr_in6& address);

 private:
  // One bearer decision: the number of available bearers, and the bearer
  // before and after it. Decisions take turns (the thread's passes, the
  // configuration changes), so each change of the bearer shows in exactly
  // one decision and is told once.
  struct Decision {
    int32_t count = 0;
    int32_t before = kUndecided;
    int32_t after = kUndecided;
    bool Changed() const { return before != after; }
  };
  Decision NotifyPacketDataAvailability();
  Decision AvailableBearers();
  void DoActivateCellularConnection();
  void ReActivateCellularConnection();
  bool DoCheck();
  void MonitorLoop();
  void Signal();
  void onNetworkChanged(const std::vector<Platform::NetworkChange>& changes) override;
  // The interfaces and the resolver's servers, read anew; false when the
  // interface list cannot be read.
  bool ReadAdapters();

  RcseBearerMonitorObserver* m_listener;
  RcseConfigurationMonitor* m_configuration;
  Platform::MonitorClock& m_clock;
  Platform::CellularConnection& m_connection;
  const std::string m_resolverFile;
  const Platform::NetlinkMonitorOptions m_netlinkOptions;

  std::atomic<int32_t> m_bearer{kUndecided};
  std::atomic<int32_t> m_state{0};  // 3: stop asked; 4: thread ended
  std::atomic<bool> m_readyReported{false};
  std::atomic<bool> m_adaptersReadable{true};
  std::atomic<int32_t> m_lastWlanUsage;

  // The cellular connection: the monitor thread and Stop (after the thread).
  std::mutex m_connectionLock;
  Platform::CellularConnection::Handle m_connectionHandle = 0;
  bool m_connectionActivated = false;
  uint32_t m_forcedReactivations = 0;

  // One bearer decision at a time (the thread's pass, a configuration change).
  std::mutex m_decisionLock;
  std::vector<Adapter> m_adapters;                 // guarded by m_decisionLock
  std::vector<sockaddr_storage> m_dnsServers;      // guarded by m_decisionLock

  std::mutex m_passLock;  // held by the thread for a pass; RefreshConnectivity only tries it
  std::mutex m_waitLock;  // guards m_signalled
  std::condition_variable m_wake;
  bool m_signalled = false;
  std::mutex m_threadLock;  // guards m_thread
  std::thread m_thread;
};
