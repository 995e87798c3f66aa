/*
 * Chooses between Wi-Fi and cellular and tells the listener when the choice changes. Start() runs
 * MonitorLoop() on a thread, which a network change, RefreshConnectivity() or a timeout wakes for
 * a DoCheck() pass. A pass has AvailableBearers() read the adapters and DNS servers, test both
 * bearer types, store their addresses and set m_bearer; a changed WLAN usage takes the same
 * decision on its caller's thread. m_state is 0 from Start(), 3 once Stop() asks for the end and 4
 * when the loop has ended. Locks nest in the order m_passLock, m_decisionLock, m_connectionLock.
 */
#include "RcseService/Monitors/RcseBearerMonitor.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseUtil.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

constexpr const char* kClass = "RcseBearerMonitor::";

std::string method(const char* name) { return std::string(kClass) + name; }

int osFamily(int32_t family) { return family == RcseBearerMonitor::kFamilyV6 ? AF_INET6 : AF_INET; }

const char* familyName(int32_t family) { return family == RcseBearerMonitor::kFamilyV6 ? "AF_INET6" : "AF_INET"; }

// Splits at commas, spaces and tabs and drops empty items, so "wwan*, ppp*" gives two patterns.
// The comma added at the end flushes the last item.
std::vector<std::string> patterns(const std::string& list) {
  std::vector<std::string> out;
  std::string item;
  for (char c : list + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

// Shell-style matching of the whole name: "wwan*" matches "wwan0" but not "xwwan0". An empty list
// matches nothing.
bool matches(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& pattern : list)
    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

// The sysfs device type of an interface ("wwan" for mobile broadband).
std::string deviceType(const std::string& name) {
  // The name becomes part of a path, so one with a slash or a leading dot is refused to keep the
  // lookup inside /sys/class/net. A file that cannot be opened gives an empty type.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return std::string();
  std::ifstream in("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  return std::string();
}

// Link-local IPv4 (169.254.0.0/16) is never a connection address.
bool isLinkLocalV4(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return false;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  // In host order the first two octets are the high 16 bits on any machine: 169 is 0xA9 and 254 is
  // 0xFE.
  const uint32_t host = ntohl(v4.sin_addr.s_addr);
  return (host >> 16) == 0xA9FEu;
}

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  return text;
}

// Copies an address into a record slot in the slot's layout.
void copyInto(RcseBearerAddresses& record, RcseBearerAddresses::Slot slot, const sockaddr_storage& address) {
  sockaddr_in6& target = record.Address(slot);
  // An IPv4 address fills only the first part of the slot, so the rest is cleared first. The slot
  // then holds a sockaddr_in layout, which sameAddress() has to read back the same way.
  std::memset(&target, 0, sizeof target);
  if (address.ss_family == AF_INET)
    std::memcpy(&target, &address, sizeof(sockaddr_in));
  else
    std::memcpy(&target, &address, sizeof(sockaddr_in6));
}

// Compares the address bytes alone; port and IPv6 scope play no part. For IPv4, b is copied out as
// a sockaddr_in because the address sits at a different offset there than in a sockaddr_in6.
bool sameAddress(const sockaddr_storage& a, int family, const sockaddr_in6& b) {
  if (a.ss_family != family) return false;
  if (family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &b, sizeof v4);
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == v4.sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &b.sin6_addr, sizeof b.sin6_addr) == 0;
}

}  // namespace

// Both pointers may be null; without a configuration the WLAN usage counts as 1. The usage is
// remembered here so that the first configuration change decides anew only if the value really
// differs. Registration comes last, when the members are ready for a callback.
RcseBearerMonitor::RcseBearerMonitor(RcseBearerMonitorObserver* listener, RcseConfigurationMonitor* configuration,
                                     RcseBearerMonitorOptions options)
    : m_listener(listener),
      m_configuration(configuration),
      m_clock(options.clock ? *options.clock : Platform::MonitorClock::steady()),
      m_connection(options.connection ? *options.connection : Platform::CellularConnection::simulated()),
      m_resolverFile(options.resolverFile),
      m_netlinkOptions(options.netlink),
      m_lastWlanUsage(configuration ? configuration->GetWLANUsage() : 1) {
  RCSE_TRACE_ENTRY("RcseBearerMonitor::RcseBearerMonitor");
  if (m_configuration) m_configuration->AddConfigurationObserver(this);
  RCSE_TRACE_EXIT("RcseBearerMonitor::RcseBearerMonitor");
}

RcseBearerMonitor::~RcseBearerMonitor() {
  RCSE_TRACE_ENTRY("RcseBearerMonitor::~RcseBearerMonitor");
  // Unregistering comes before Stop(), and Stop() before the members go away, because the thread
  // uses them up to its end.
  if (m_configuration) m_configuration->RemoveConfigurationObserver(this);
  Stop();
  RCSE_TRACE_EXIT("RcseBearerMonitor::~RcseBearerMonitor");
}

int32_t RcseBearerMonitor::Start() {
  RCSE_TRACE_ENTRY("RcseBearerMonitor::Start");
  std::lock_guard<std::mutex> hold(m_threadLock);
  // A thread whose loop has ended by itself is still joinable, so Start() keeps answering 0 until
  // Stop() has collected it.
  if (m_thread.joinable()) {
    RCSE_TRACE_TEXT("RcseBearerMonitor::Start", "Failed to create notification thread");
    return 0;
  }
  // State and signal may be left over from an earlier run. A state of 3 would end the new loop at
  // its first test, and an old signal would cut its first wait short.
  m_state = 0;
  {
    std::lock_guard<std::mutex> wait(m_waitLock);
    m_signalled = false;
  }
  try {
    m_thread = std::thread([this] { MonitorLoop(); });
  } catch (const std::system_error&) {
    RCSE_TRACE_TEXT("RcseBearerMonitor::Start", "Failed to create notification thread");
    // m_thread is still empty after a failed creation, so Start() can be tried again.
    return 0;
  }
  RCSE_TRACE_EXIT("RcseBearerMonitor::Start");
  return 1;
}

void RcseBearerMonitor::Stop() {
  RCSE_TRACE_ENTRY("RcseBearerMonitor::Stop");
  // The stop is asked for before the connection is released: a pass still
  // running activates no new connection once it is (see
  // DoActivateCellularConnection), so none is left behind.
  m_state = 3;
  {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    if (m_connectionHandle) {
      RCSE_TRACE_TEXT("RcseBearerMonitor::Stop", "DeactivateCellularConnection Do");
      m_connection.deactivate(m_connectionHandle);
      RCSE_TRACE_TEXT("RcseBearerMonitor::Stop", "DeactivateCellularConnection Done");
      m_connectionHandle = 0;
    }
    // Released: a later Start activates it again.
    m_connectionActivated = false;
  }
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(m_threadLock);
    // The loop may be in a wait without a time limit; without this signal it would not get to see
    // state 3.
    Signal();
    // Moving the thread out lets the join happen without m_threadLock, so Start() and
    // RefreshConnectivity() are not held up by a long last pass. A second Stop() finds an empty
    // thread and skips the join.
    thread = std::move(m_thread);
  }
  if (thread.joinable()) {
    RCSE_TRACE_TEXT("RcseBearerMonitor::Stop", "Going to wait m_hMonitorLoopThread to complete...");
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // a listener stopping its own monitor: the loop ends at its next test
    else
      thread.join();
    RCSE_TRACE_TEXT("RcseBearerMonitor::Stop", "m_hMonitorLoopThread Done");
  }
  // Cleared so that the next Start() reports readiness to the listener again.
  m_readyReported = false;
  RCSE_TRACE_EXIT("RcseBearerMonitor::Stop");
}

void RcseBearerMonitor::Signal() {
  std::lock_guard<std::mutex> hold(m_waitLock);
  // The flag stays set until the loop takes it, so a signal sent during a pass is not lost but
  // starts another pass. Several signals before that merge into one.
  m_signalled = true;
  m_wake.notify_all();
}

void RcseBearerMonitor::RefreshConnectivity() {
  RCSE_TRACE_ENTRY("RcseBearerMonitor::RefreshConnectivity");
  // Only tries the lock: a pass in progress is already reading the adapters, and the caller must
  // not wait for it.
  std::unique_lock<std::mutex> pass(m_passLock, std::try_to_lock);
  if (!pass.owns_lock()) {
    RCSE_TRACE_TEXT("RcseBearerMonitor::RefreshConnectivity", "Monitor loop busy, don't do anything");
  } else {
    bool running;
    {
      std::lock_guard<std::mutex> hold(m_threadLock);
      // In state 4 the loop has ended, although the thread stays joinable until Stop(), and nobody
      // would answer a signal.
      running = m_thread.joinable() && m_state.load() < 4;
    }
    if (running) {
      RCSE_TRACE_TEXT("RcseBearerMonitor::RefreshConnectivity", "Force monitor loop to execute");
      Signal();
    } else {
      RCSE_TRACE_TEXT("RcseBearerMonitor::RefreshConnectivity", "No event");
    }
  }
  RCSE_TRACE_EXIT("RcseBearerMonitor::RefreshConnectivity");
}

// The list of changes is ignored because each pass reads the adapters from scratch.
void RcseBearerMonitor::onNetworkChanged(const std::vector<Platform::NetworkChange>&) { Signal(); }

void RcseBearerMonitor::OnConfigurationChanged(const RcseConfigurationSnapshot&) {
  RCSE_TRACE_ENTRY("RcseBearerMonitor::OnConfigurationChanged");
  if (!m_configuration) return;
  // The snapshot does not carry the WLAN usage: the monitor keeps the last
  // value it saw.
  const int32_t usage = m_configuration->GetWLANUsage();
  // The exchange is atomic, so when two notifications bring the same new value at once, only one
  // of them decides and the other sees no difference.
  if (m_lastWlanUsage.exchange(usage) != usage) {
    // The bearer before and after this decision, not around it: a pass of
    // the thread deciding meanwhile tells its own change itself.
    const Decision decision = AvailableBearers();
    RCSE_TRACE_LINE("RcseBearerMonitor::OnConfigurationChanged",
                    "Bearer from " << decision.before << " to " << decision.after);
    if (decision.Changed()) {
      RCSE_TRACE_TEXT("RcseBearerMonitor::OnConfigurationChanged", "Doing bearer changed");
      if (m_listener) m_listener->OnBearerChanged();
    }
  }
  RCSE_TRACE_EXIT("RcseBearerMonitor::OnConfigurationChanged");
}

// ---------------------------------------------------------------------------
// Decisions

RcseBearerMonitor::Decision RcseBearerMonitor::NotifyPacketDataAvailability() {
  m_adaptersReadable = true;
  const Decision decision = AvailableBearers();
  // Says whether cellular can be used, not whether it is in use. With both bearers found the
  // answer is 1 even if Wi-Fi is chosen; with Wi-Fi alone or nothing it is 0. The listener hears
  // this at each call, changed or not.
  const bool available = !(decision.count == 0 || (decision.count == 1 && decision.after == kWlan));
  if (m_listener) m_listener->OnPacketDataAvailable(available ? 1 : 0);
  return decision;
}

RcseBearerMonitor::Decision RcseBearerMonitor::AvailableBearers() {
  static const std::string Method = method("AvailableBearers");
  // The loop's thread and a configuration change can decide at the same time. The lock covers
  // m_adapters, m_dnsServers and the step from the old bearer to the new one, so that before and
  // after belong to this decision.
  std::lock_guard<std::mutex> hold(m_decisionLock);
  Decision decision;
  decision.before = m_bearer.load();
  RcseBearerAddresses cellular;
  RcseBearerAddresses wifi;
  // Every decision reads the list anew and goes by that read: a list that
  // could not be read once does not stand for a later one that could (a
  // configuration change decides without the pass's availability check).
  m_adaptersReadable = ReadAdapters();
  // This test can itself activate the cellular connection, through IpAddress(), when a cellular
  // adapter is not connected.
  const int32_t packet = AvailableBearer(kCellular, cellular) ? kCellular : kNoBearer;
  const int32_t wlan = AvailableBearer(kWlan, wifi) ? kWlan : kNoBearer;
  // Each comparison adds 0 or 1, so count runs from 0 to 2. The WLAN usage matters only at 2.
  const int32_t count = (packet == kCellular) + (wlan == kWlan);
  const int32_t usage = m_configuration ? m_configuration->GetWLANUsage() : 1;
  auto using_ = [&](const char* what, RcseBearerAddresses& record) {
    RCSE_TRACE_TEXT(Method.c_str(), what);
    const std::string ip =
        record.IsSet(RcseBearerAddresses::ConnectionV4) ? record.ToString(RcseBearerAddresses::ConnectionV4) : "none";
    RCSE_TRACE_LINE(Method.c_str(), "IP: " << ip << ":" << record.Port(RcseBearerAddresses::ConnectionV4));
  };
  if (count == 0) {
    m_bearer = kNoBearer;
    RCSE_TRACE_TEXT(Method.c_str(), "NoConnection");
  } else if (count == 1 && packet == kCellular) {
    m_bearer = kCellular;
    using_("Using PacketDataConnection", cellular);
  } else if (count == 1) {
    m_bearer = kWlan;
    // Both bearers are there: usage 0 takes cellular and 1 takes Wi-Fi. Any other value leaves
    // m_bearer as the previous decision set it.
    using_("Using WifiConnection", wifi);
  } else if (usage == 0) {
    m_bearer = kCellular;
    using_("Using PacketDataConnection", cellular);
  } else if (usage == 1) {
    m_bearer = kWlan;
    using_("Using WifiConnection", wifi);
  }
  // Both records are stored whatever was chosen. The record of a bearer that does not count may be
  // empty or partly filled.
  if (m_configuration) m_configuration->StoreBearerAddresses(cellular, wifi);
  const int32_t bearer = m_bearer.load();
  RCSE_TRACE_LINE(Method.c_str(), "Available bearers " << count);
  RCSE_TRACE_LINE(Method.c_str(), "Using bearer "
                              << (bearer == kCellular ? "PacketDataConnection" : bearer == kWlan ? "WifiConnection" : "NA")
                              << "( packet=" << packet << " wifi=" << wlan << " WLANUsage=" << usage << " )");
  if (m_configuration) m_configuration->PrintConfiguration();
  decision.count = count;
  decision.after = bearer;
  return decision;
}

void RcseBearerMonitor::DoActivateCellularConnection() {
  static const std::string Method = method("DoActivateCellularConnection");
  // IpAddress() gets here with m_decisionLock held, so nothing under this lock may ask for a new
  // decision; that would deadlock.
  std::lock_guard<std::mutex> hold(m_connectionLock);
  if (m_connectionActivated) return;
  // Stop has begun: it releases the connection it finds under this lock, and
  // one activated after that would be left to the platform.
  if (m_state.load() >= 3) {
    RCSE_TRACE_TEXT(Method.c_str(), "Stopping: cellular connection not activated");
    return;
  }
  std::u16string apn;
  Platform::CellularConnection::Handle handle = 0;
  // Success needs a non-zero handle as well, because 0 stands for no connection when Stop() and
  // ReActivateCellularConnection() look for something to release.
  if (m_connection.activate(u"www.example.com", apn, handle) && handle) {
    if (apn.size() > 100) apn.resize(100);
    RCSE_TRACE_LINE(Method.c_str(), "Cellular connection activated. APN = " << RcseUtil::ToUtf8(apn));
    if (m_configuration) m_configuration->StoreAccessPointName(apn.c_str());
    m_connectionHandle = handle;
    // A success restarts the count that DoCheck() uses to limit its rechecks.
    m_forcedReactivations = 0;
    m_connectionActivated = true;
  } else {
    RCSE_TRACE_TEXT(Method.c_str(), "Cellular connection activation failed");
  }
}

void RcseBearerMonitor::ReActivateCellularConnection() {
  static const std::string Method = method("ReActivateCellularConnection");
  {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    if (m_connectionHandle && m_connectionActivated) {
      RCSE_TRACE_TEXT(Method.c_str(), "-- DeactivateCellularConnection");
      if (!m_connection.deactivate(m_connectionHandle))
        RCSE_TRACE_TEXT(Method.c_str(), "-- DeactivateCellularConnection is not de-activated");
      // The handle is given up even if the release failed, so the same one is not released twice.
      m_connectionHandle = 0;
    }
    m_connectionActivated = false;
  }
  // Called after the block because it takes m_connectionLock itself, and a std::mutex cannot be
  // locked twice by one thread. If Stop() has begun by now, nothing is activated.
  DoActivateCellularConnection();
}

bool RcseBearerMonitor::DoCheck() {
  static const std::string Method = method("DoCheck");
  bool wasActivated;
  {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    // Read before the first decision, since that decision may activate the connection and the pass
    // must still see it as new.
    wasActivated = m_connectionActivated;
  }
  // The bearer before this pass's first decision and after its last one;
  // a change that a configuration change decided in between is told there.
  const Decision first = NotifyPacketDataAvailability();
  const int32_t old = first.before;
  int32_t now = first.after;
  bool ownChange = first.Changed();
  bool recheck = false;
  const int32_t count = first.count;
  RCSE_TRACE_LINE(Method.c_str(), "Bearer from " << old << " to " << now);
  auto activated = [&] {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    return m_connectionActivated;
  };
  if (count == 0) {
    RCSE_TRACE_TEXT(Method.c_str(), "-- No Connection.");
    // With no bearer at all the cellular connection is dropped and set up afresh, in case it is up
    // but no longer carries an address.
    ReActivateCellularConnection();
    const bool nowActivated = activated();
    // An unreadable adapter list says nothing about the network, and a connection that came up in
    // this pass may not have its address yet. Both call for another look soon.
    if (!m_adaptersReadable.load() || (!wasActivated && nowActivated)) {
      RCSE_TRACE_TEXT(Method.c_str(), "-- Adapter address failure or connection activated first time, use retry timer");
      if (nowActivated) {
        RCSE_TRACE_TEXT(Method.c_str(), "-- Connection activated, check for IP immediately");
        // A second decision in the same pass can pick up the new address without waiting for the
        // timer. Its result replaces now, while old stays the bearer from before the pass.
        const Decision again = NotifyPacketDataAvailability();
        now = again.after;
        ownChange = ownChange || again.Changed();
      }
      recheck = true;
    } else {
      std::lock_guard<std::mutex> hold(m_connectionLock);
      RCSE_TRACE_LINE(Method.c_str(), "-- Forced deactive/activate, retry counter " << m_forcedReactivations);
      // Failed activations get one timed recheck: the first pass finds 0 and asks for it, the next
      // finds 1 and leaves the loop waiting for a signal. A successful activation has just set the
      // count back to 0, so it is rechecked each time.
      if (m_forcedReactivations == 0) {
        RCSE_TRACE_TEXT(Method.c_str(), "-- Do retry after while");
        recheck = true;
      }
      ++m_forcedReactivations;
    }
  } else if (!activated()) {
    // Wi-Fi alone is enough to get here, so the cellular connection is also prepared while Wi-Fi
    // carries the traffic.
    RCSE_TRACE_TEXT(Method.c_str(), "-- Having bearer but connection not yet activated, try activating");
    DoActivateCellularConnection();
  }
  // MonitorLoop() reports readiness at the start only if it found a bearer. Otherwise the first
  // pass reports it here, whatever it finds, so the listener does not wait for a network that may
  // not come.
  if (!m_readyReported.load()) {
    if (m_listener) m_listener->OnBearerMonitorReady(1);
    m_readyReported = true;
  }
  // Both tests are needed. If Wi-Fi is lost in the first decision and back in the second, now
  // equals old and nothing is told. If only another thread's decision changed the bearer,
  // ownChange is false and that thread tells it.
  if (ownChange && now != old) {
    RCSE_TRACE_TEXT(Method.c_str(), "Doing bearer changed");
    if (old == kWlan && now == kCellular) {
      RCSE_TRACE_TEXT(Method.c_str(),
                      "-- Bearer changed from Wifi to 3G, Cellular might be idle. ReActivateCellularConnection ...");
      // Done before the listener is told, so the connection has been renewed, or at least tried,
      // when the listener starts to use it.
      ReActivateCellularConnection();
    }
    if (m_listener) m_listener->OnBearerChanged();
    recheck = true;
  }
  return recheck;
}

void RcseBearerMonitor::MonitorLoop() {
  static const std::string Method = method("MonitorLoop");
  // Changes from now on wake the loop; the first check comes after.
  Platform::NetlinkMonitor netlink(this, m_netlinkOptions);
  // Watching starts before the first decision. A change that comes in between leaves m_signalled
  // set and cuts the first wait short; started later, the watch could miss it.
  const bool watching = netlink.start();
  {
    // Held for the first check as for later passes, so RefreshConnectivity() leaves this one alone
    // too.
    std::lock_guard<std::mutex> pass(m_passLock);
    if (NotifyPacketDataAvailability().count > 0) {
      if (m_listener) m_listener->OnBearerMonitorReady(1);
      m_readyReported = true;
    }
    DoActivateCellularConnection();
  }
  RCSE_TRACE_TEXT(Method.c_str(), "NotifyAddrChange called for MonitorLoop");
  // Without change notices the loop is skipped: the first check stands, the state goes to 4 and
  // the thread ends.
  if (!watching) {
    RCSE_TRACE_TEXT(Method.c_str(), "NotifyAddrChange error ");
  } else {
    // The first wait is limited, so DoCheck() runs at least once soon after the start even if the
    // network stays quiet.
    Platform::MonitorClock::Duration wait = kRecheck;
    bool infinite = false;
    while (true) {
      RCSE_TRACE_TEXT(Method.c_str(), "MonitorLoop looping");
      // Catches a Stop() made during the previous pass or before the first wait.
      if (m_state.load() >= 3) {
        RCSE_TRACE_TEXT(Method.c_str(), "m_hMonitorLoopThreadState: STOP signalled");
        break;
      }
      RCSE_TRACE_TEXT(Method.c_str(), "MonitorLoop waiting event");
      {
        std::unique_lock<std::mutex> hold(m_waitLock);
        const auto deadline = infinite ? Platform::MonitorClock::TimePoint::max() : m_clock.now() + wait;
        const bool signalled = m_clock.waitUntil(hold, m_wake, deadline, [this] { return m_signalled; });
        // Cleared before the pass reads anything, so a change that arrives while it is reading
        // wakes the loop again.
        m_signalled = false;
        RCSE_TRACE_LINE(Method.c_str(), "MonitorLoop event signalled res = " << (signalled ? 0 : 258));
      }
      std::lock_guard<std::mutex> pass(m_passLock);
      // Stop() ends the wait through the same signal as a network change; this second test keeps a
      // stopping monitor from running one more pass.
      if (m_state.load() >= 3) {
        RCSE_TRACE_TEXT(Method.c_str(), "m_hMonitorLoopThreadState: STOP signalled");
        break;
      }
      if (DoCheck()) {
        RCSE_TRACE_TEXT(Method.c_str(), "MonitorLoop set shorter timeout for wait");
        infinite = false;
      } else {
        RCSE_TRACE_TEXT(Method.c_str(), "MonitorLoop set infinite timeout for wait");
        infinite = true;
      }
      RCSE_TRACE_TEXT(Method.c_str(), "NotifyAddrChange called again for MonitorLoop");
    }
  }
  RCSE_TRACE_TEXT(Method.c_str(), "Doing CancelIPChangeNotify");
  // Stopped while the monitor is still valid, since netlink calls back into it.
  netlink.stop();
  m_state = 4;
}

// ---------------------------------------------------------------------------
// Adapter queries

bool RcseBearerMonitor::ReadAdapters() {
  // Runs under m_decisionLock, held by AvailableBearers(). Both lists are emptied first, so a
  // failed read leaves no adapters from an earlier one behind.
  m_adapters.clear();
  m_dnsServers.clear();
  // The resolver's servers, in the file's order.
  const std::string resolverFile =
      m_resolverFile.empty() ? SAL::ConfigurationStore::getStdString("Platform.Bearer.ResolverFile", "/etc/resolv.conf")
                             : m_resolverFile;
  std::ifstream resolver(resolverFile);
  std::string line;
  while (std::getline(resolver, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    // inet_pton() does not accept a scope, so "%eth0" behind an address is cut off. Without a '%'
    // find() gives npos and the value stays whole.
    value = value.substr(0, value.find('%'));
    // The family is set only once the text has parsed; a line that is neither IPv4 nor IPv6 is
    // skipped. A file that cannot be opened gives no servers, and then no adapter can count as a
    // bearer.
    sockaddr_storage server{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(server);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(server);
    if (inet_pton(AF_INET, value.c_str(), &v4.sin_addr) == 1)
      server.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, value.c_str(), &v6.sin6_addr) == 1)
      server.ss_family = AF_INET6;
    else
      continue;
    m_dnsServers.push_back(server);
  }

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  const std::vector<std::string> wlan = patterns(SAL::ConfigurationStore::getStdString("Platform.Bearer.Wlan", ""));
  const std::vector<std::string> cellular =
      patterns(SAL::ConfigurationStore::getStdString("Platform.Bearer.Cellular", "wwan*,rmnet*,ppp*"));
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    const std::string name = entry->ifa_name;
    // getifaddrs() gives one entry per address, so an interface with several addresses appears
    // several times; the entries are gathered under its name.
    auto adapter = std::find_if(m_adapters.begin(), m_adapters.end(), [&](const Adapter& a) { return a.name == name; });
    if (adapter == m_adapters.end()) {
      Adapter fresh;
      fresh.name = name;
      fresh.index = if_nametoindex(name.c_str());
      fresh.flags = entry->ifa_flags;
      // The order matters: a name in both lists is Wi-Fi, and the lists win over the loopback
      // test. What matches nothing and is not loopback counts as Wi-Fi too, so a wired "eth0"
      // outside the lists is handled as kWlan.
      if (matches(wlan, name))
        fresh.type = kWlan;
      else if (matches(cellular, name) || deviceType(name) == "wwan")
        fresh.type = kCellular;
      else if (entry->ifa_flags & IFF_LOOPBACK)
        fresh.type = 0;
      else
        fresh.type = kWlan;
      m_adapters.push_back(fresh);
      // push_back() may move the elements, so the iterator is taken anew.
      adapter = m_adapters.end() - 1;
    }
    // An interface may have an entry without an address. It is kept as an adapter all the same, so
    // that an unconnected cellular one can still trigger an activation.
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage address{};
    // Copies just the size of the family's own structure; the full sockaddr_storage would read
    // past the end of the source.
    std::memcpy(&address, entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    // An adapter counts as IPv6 capable once it has an IPv6 address of any kind.
    if (family == AF_INET6) adapter->ipv6Enabled = true;
    adapter->unicast.push_back(address);
  }
  freeifaddrs(list);
  return true;
}

// Fills record from the adapters of one type and stops at the first that counts. The record can
// hold addresses even when the answer is 0.
int32_t RcseBearerMonitor::AvailableBearer(int32_t type, RcseBearerAddresses& record) {
  static const std::string Method = method("AvailableBearer");
  RCSE_TRACE_TEXT(Method.c_str(), "Resolving");
  RCSE_TRACE_LINE(Method.c_str(), "  interface  : " << type);
  if (!m_adaptersReadable.load()) {
    RCSE_TRACE_TEXT(Method.c_str(), "Call to GetAdaptersAddresses failed ret -1");
    return 0;
  }
  for (const Adapter& adapter : m_adapters) {
    if (adapter.type != type) continue;
    RCSE_TRACE_TEXT(Method.c_str(), "Trying to resolve addresses");
    RCSE_TRACE_LINE(Method.c_str(), "  adapter    : " << adapter.name);
    RCSE_TRACE_LINE(Method.c_str(), "  description: " << adapter.name);
    RCSE_TRACE_LINE(Method.c_str(), "  interface  : " << adapter.type);
    RCSE_TRACE_LINE(Method.c_str(), "  index      : " << adapter.index);
    RCSE_TRACE_TEXT(Method.c_str(), "Checking AF_INET addresses");
    // IPv4 alone decides whether the adapter counts. The IPv6 call below is made for the slots it
    // fills, and its answer is only traced.
    const bool counts = IpAddress(kFamilyV4, adapter, record) != 0;
    if (counts) RCSE_TRACE_TEXT(Method.c_str(), "AF_INET connection found!!");
    RCSE_TRACE_TEXT(Method.c_str(), "Checking AF_INET6 addresses");
    if (IpAddress(kFamilyV6, adapter, record)) RCSE_TRACE_TEXT(Method.c_str(), "AF_INET6 connection found!!");
    if (counts) {
      RCSE_TRACE_LINE(Method.c_str(), "Found connected interface " << type << " at index " << adapter.index);
      return 1;
    }
  }
  return 0;
}

int32_t RcseBearerMonitor::IpAddress(int32_t family, const Adapter& adapter, RcseBearerAddresses& record) {
  static const std::string Method = method("IpAddress");
  RCSE_TRACE_TEXT(Method.c_str(), "Trying to find connection and DNS server IP addresses");
  RCSE_TRACE_LINE(Method.c_str(), familyName(family) << " type " << adapter.type << " index " << adapter.index);
  // The slots are filled only for a connected interface. An activation started here does not fill
  // them in this call; a later decision picks up the new address.
  if (IsInterfaceConnected(family, adapter)) {
    RCSE_TRACE_LINE(Method.c_str(), "Interface " << adapter.type << " is connected");
    DnsServerIpAddress(family, m_dnsServers, record);
    ConnectionIpAddress(family, adapter.unicast, record);
  } else if (family == kFamilyV4 && adapter.type == kCellular) {
    // Limited to IPv4, because AvailableBearer() asks for both families in turn and one attempt
    // for each adapter is enough.
    RCSE_TRACE_TEXT(Method.c_str(), "Cellular accesspoint not connected, activating connection ...");
    DoActivateCellularConnection();
  } else if (family == kFamilyV4 || adapter.ipv6Enabled) {
    RCSE_TRACE_TEXT(Method.c_str(), "the interface is NOT connected to a network access point or");
    RCSE_TRACE_LINE(Method.c_str(), "GetIpInterfaceEntry FAILED! ERROR: " << adapter.flags);
  }
  const auto connection = family == kFamilyV4 ? RcseBearerAddresses::ConnectionV4 : RcseBearerAddresses::ConnectionV6;
  const auto dns = family == kFamilyV4 ? RcseBearerAddresses::DnsV4 : RcseBearerAddresses::DnsV6;
  const bool best = IsBestInterface(adapter.index, family, record.Address(connection)) != 0;
  // An address without a DNS server of the same family is not enough. An interface with an IPv4
  // address but only IPv6 name servers gives 0 for IPv4 and so is no bearer.
  const int32_t answer = best && record.IsSet(connection) && record.IsSet(dns) ? 1 : 0;
  RCSE_TRACE_LINE(Method.c_str(), "IsBestInterface gives " << answer);
  return answer;
}

int32_t RcseBearerMonitor::IsInterfaceConnected(int32_t family, const Adapter& adapter) {
  static const std::string Method = method("IsInterfaceConnected");
  RCSE_TRACE_TEXT(Method.c_str(), "Trying to find if interface is connected");
  RCSE_TRACE_LINE(Method.c_str(), familyName(family) << " type " << adapter.type);
  RCSE_TRACE_LINE(Method.c_str(), "  index for ipv4 : " << adapter.index);
  RCSE_TRACE_LINE(Method.c_str(), "  index for ipv6 : " << adapter.index);
  RCSE_TRACE_LINE(Method.c_str(), "  ipv6 enabled   : " << adapter.ipv6Enabled);
  if (family == kFamilyV6 && !adapter.ipv6Enabled) {
    RCSE_TRACE_LINE(Method.c_str(), "IPV6 not supported by interface " << adapter.type);
    return 0;
  }
  // IFF_UP means switched on and IFF_RUNNING ready to carry traffic; a Wi-Fi interface that is on
  // but not associated usually has only the first.
  return (adapter.flags & IFF_UP) && (adapter.flags & IFF_RUNNING) ? 1 : 0;
}

void RcseBearerMonitor::DnsServerIpAddress(int32_t family, const std::vector<sockaddr_storage>& servers,
                                           RcseBearerAddresses& record) {
  static const std::string Method = method("DnsServerIpAddress");
  RCSE_TRACE_TEXT(Method.c_str(), "Trying to find DNS server address");
  RCSE_TRACE_TEXT(Method.c_str(), familyName(family));
  if (servers.empty()) {
    RCSE_TRACE_TEXT(Method.c_str(), "DNS Server address not found");
    return;
  }
  const auto slot = family == kFamilyV4 ? RcseBearerAddresses::DnsV4 : RcseBearerAddresses::DnsV6;
  const char* label = family == kFamilyV4 ? "IPV4" : "IPV6";
  int number = 0;
  for (const sockaddr_storage& server : servers) {
    RCSE_TRACE_LINE(Method.c_str(), "Checking " << ++number << ". address");
    // The first server of the family wins, in the file's order; later ones are only traced. A slot
    // that is already set is left alone.
    if (server.ss_family != osFamily(family) || record.IsSet(slot)) continue;
    copyInto(record, slot, server);
    RCSE_TRACE_LINE(Method.c_str(), "Found DNS: " << label << " address " << record.ToString(slot));
    RCSE_TRACE_LINE(Method.c_str(), "Found DNS: " << label << " port " << record.Port(slot));
  }
}

void RcseBearerMonitor::ConnectionIpAddress(int32_t family, const std::vector<sockaddr_storage>& addresses,
                                            RcseBearerAddresses& record) {
  static const std::string Method = method("ConnectionIpAddress");
  RCSE_TRACE_TEXT(Method.c_str(), "Trying to find connection address");
  RCSE_TRACE_TEXT(Method.c_str(), familyName(family));
  if (addresses.empty()) {
    RCSE_TRACE_TEXT(Method.c_str(), "Connection address not found");
    return;
  }
  const auto slot = family == kFamilyV4 ? RcseBearerAddresses::ConnectionV4 : RcseBearerAddresses::ConnectionV6;
  const char* label = family == kFamilyV4 ? "IPV4" : "IPV6";
  int number = 0;
  for (const sockaddr_storage& address : addresses) {
    RCSE_TRACE_LINE(Method.c_str(), "Checking " << ++number << ". address");
    // Only link-local IPv4 is skipped (not every address written "169...").
    if (isLinkLocalV4(address)) continue;
    // The first address of the family that is not skipped wins. An IPv6 link-local address is not
    // skipped, so it is taken if it comes first.
    if (address.ss_family != osFamily(family) || record.IsSet(slot)) continue;
    copyInto(record, slot, address);
    RCSE_TRACE_LINE(Method.c_str(), "Found CONNECTION: " << label << " address " << addressText(address));
    RCSE_TRACE_LINE(Method.c_str(), "Found CONNECTION: " << label << " port " << record.Port(slot));
  }
}

int32_t RcseBearerMonitor::IsBestInterface(unsigned index, int32_t family, const sockaddr_in6& address) {
  static const std::string Method = method("IsBestInterface");
  // Routing towards an own address answers the loopback interface: the best
  // interface for a local address is the one that holds it.
  int32_t answer = 0;
  // Gives 1 if an adapter with this index holds the address. When index 3 is asked about an
  // address found only on index 2, the answer is 0. After a match elsewhere the search goes on, so
  // an address held by two adapters is right for both.
  for (const Adapter& adapter : m_adapters)
    for (const sockaddr_storage& own : adapter.unicast)
      if (!answer && sameAddress(own, osFamily(family), address)) answer = adapter.index == index ? 1 : 0;
  RCSE_TRACE_LINE(Method.c_str(), "Is " << index << " the best interface index for family " << family << ". OK=" << answer);
  return answer;
}
