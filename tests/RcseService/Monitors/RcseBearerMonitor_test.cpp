// The bearer monitor against the kernel: every test runs on a thread of its
// own that first moves into a new, private network namespace (the monitor's
// thread and the programs it starts inherit it), where veth interfaces named
// wlan0 and wwan0 stand for the WLAN and the cellular interface, and a
// resolver file of the test gives the DNS server.
#include "RcseService/Monitors/RcseBearerMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "support/ProcessStats.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

ino_t namespaceInode(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 ? info.st_ino : 0;
}

void inPrivateNamespace(const std::function<void()>& body) {
  std::thread worker([&] {
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "unshare(CLONE_NEWNET): " << strerror(errno);
    ASSERT_NE(namespaceInode("/proc/self/ns/net"), namespaceInode("/proc/thread-self/ns/net"))
        << "the thread did not leave the host's network namespace";
    body();
  });
  worker.join();
}

std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return "ip";
}

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), ipProgram());
  std::string output;
  testsupport::Redirect redirect;
  redirect.errorToOutput = true;
  const int rc = testsupport::runProgram(args, &output, redirect);
  if (rc != 0) ADD_FAILURE() << "ip failed (" << rc << "): " << output;
  return rc == 0;
}

// Whether the interface is up and running as getifaddrs sees it from this
// thread's namespace (the carrier of a veth comes a moment after "up").
bool running(const std::string& name) {
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (struct ifaddrs* i = all; i; i = i->ifa_next)
    if (name == i->ifa_name && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING)) found = true;
  freeifaddrs(all);
  return found;
}

// A veth pair whose first end is named name, up, with an IPv4 address; it
// answers once the end is running, as a real interface is when a phone
// starts.
bool veth(const std::string& name, const std::string& address) {
  if (!(ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
        (address.empty() || ip({"addr", "add", address, "dev", name})) && ip({"link", "set", name + "p", "up"}) &&
        ip({"link", "set", name, "up"})))
    return false;
  const bool up = testsupport::waitUntil([&] { return running(name); }, 10000);
  if (!up) ADD_FAILURE() << name << " never came up and running";
  return up;
}

// No IPv6 in the thread's namespace: no address of the kernel's own (a
// link-local one, its duplicate detection) wakes the monitor unasked.
bool withoutIpv6() {
  if (access("/proc/sys/net/ipv6", F_OK) != 0) return true;  // a kernel without IPv6
  for (const char* which : {"all", "default"}) {
    std::ofstream out(std::string("/proc/sys/net/ipv6/conf/") + which + "/disable_ipv6");
    if (!(out << "1\n" << std::flush)) {
      ADD_FAILURE() << "cannot disable IPv6 (" << which << ")";
      return false;
    }
  }
  return true;
}

// What the monitor tells its listener and does with the cellular
// connection, in one order.
class Log : public RcseBearerMonitorObserver, public Platform::CellularConnection {
 public:
  RcseBearerMonitor* monitor = nullptr;
  void OnBearerMonitorReady(int32_t available) override {
    add("ready " + std::to_string(available) + " " + std::to_string(monitor->Bearer()));
  }
  void OnBearerChanged() override { add("changed " + std::to_string(monitor->Bearer())); }
  void OnPacketDataAvailable(int32_t available) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_packetData = available;
    }
    if (onPacketData) onPacketData(available);
  }
  // Called on the monitor's thread after each decision (set before Start).
  std::function<void(int32_t)> onPacketData;
  bool activate(const std::u16string&, std::u16string& apn, Handle& handle) override {
    apn = u"internet";
    handle = ++m_handles;
    add("activate");
    return true;
  }
  bool deactivate(Handle) override {
    add("deactivate");
    return true;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lines;
  }
  bool has(const std::string& line) { return count(line) > 0; }
  size_t count(const std::string& line) {
    size_t n = 0;
    for (const std::string& l : lines()) n += l == line ? 1 : 0;
    return n;
  }
  int32_t packetData() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_packetData;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.clear();
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.push_back(line);
  }
  std::mutex m_lock;
  std::vector<std::string> m_lines;
  int32_t m_packetData = -1;
  Handle m_handles = 0;
};

class RcseBearerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
    std::ofstream(resolver()) << "# test resolver\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n";
  }
  std::string resolver() const { return dir.path() + "/resolv.conf"; }
  RcseBearerMonitorOptions options() {
    RcseBearerMonitorOptions o;
    o.connection = &log;
    o.resolverFile = resolver();
    o.netlink.quiet = std::chrono::milliseconds(50);
    o.netlink.longest = std::chrono::milliseconds(500);
    o.netlink.postToDispatcher = false;
    return o;
  }
  void setWlanUsage(int32_t usage) {
    RcseConfigurationInterface* copy = configuration.CloneCurrentConfiguration();
    copy->StoreWLANUsage(usage);
    configuration.FireConfigurationChange(copy);
  }

  testsupport::TempDir dir{"rcse-bearer"};
  RcseConfigurationMonitor configuration;
  Log log;
};

TEST_F(RcseBearerMonitorTest, ChoosesWlanOrCellularByTheSettingAndFollowsTheLinks) {
  inPrivateNamespace([&] {
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(veth("wlan0", "192.168.1.10/24"));
    ASSERT_TRUE(veth("wwan0", "10.20.0.2/24"));
    RcseBearerMonitor monitor(&log, &configuration, options());
    log.monitor = &monitor;
    ASSERT_EQ(monitor.Init(), 1);
    ASSERT_EQ(monitor.Start(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.has("ready 1 71"); }, 10000));
    EXPECT_EQ(log.packetData(), 1);
    RcseBearerAddresses wifi = configuration.GetWifiAddresses();
    EXPECT_STREQ(wifi.ToString(RcseBearerAddresses::ConnectionV4), "192.168.1.10");
    EXPECT_STREQ(wifi.ToString(RcseBearerAddresses::DnsV4), "192.168.1.1");
    EXPECT_EQ(wifi.Port(RcseBearerAddresses::DnsV4), 53);
    RcseBearerAddresses cellular = configuration.GetCellularAddresses();
    EXPECT_STREQ(cellular.ToString(RcseBearerAddresses::ConnectionV4), "10.20.0.2");

    // The WLAN usage setting switches on the changing thread.
    setWlanUsage(0);
    EXPECT_EQ(monitor.Bearer(), 244);
    EXPECT_TRUE(log.has("changed 244"));
    setWlanUsage(1);
    EXPECT_EQ(monitor.Bearer(), 71);

    // WLAN going down: cellular, with the connection activated again first.
    log.clear();
    ASSERT_TRUE(ip({"link", "set", "wlan0", "down"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.has("changed 244"); }, 10000));
    // The activation of the switch back to WLAN may be told after the clear.
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"deactivate", "activate", "changed 244"}))
        << lines.size();
    EXPECT_LE(lines.size(), 4u);
    EXPECT_EQ(log.packetData(), 1);
    monitor.Stop();
    EXPECT_TRUE(log.has("deactivate"));
  });
}

TEST_F(RcseBearerMonitorTest, AStartAfterAStopActivatesTheReleasedConnectionAgain) {
  inPrivateNamespace([&] {
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(veth("wlan0", "192.168.1.10/24"));
    ASSERT_TRUE(veth("wwan0", "10.20.0.2/24"));
    RcseBearerMonitor monitor(&log, &configuration, options());
    log.monitor = &monitor;
    ASSERT_EQ(monitor.Start(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.has("ready 1 71") && log.has("activate"); }, 10000));
    monitor.Stop();
    ASSERT_EQ(log.count("activate"), log.count("deactivate")) << testing::PrintToString(log.lines());

    // The service started again (its Stop and Start keep the monitors): the
    // connection the stop released is asked for again, with both bearers up.
    log.clear();
    ASSERT_EQ(monitor.Start(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.has("ready 1 71"); }, 10000));
    EXPECT_TRUE(testsupport::waitUntil([&] { return log.has("activate"); }, 10000))
        << testing::PrintToString(log.lines());
    // The preference for cellular is then served by a held connection.
    setWlanUsage(0);
    EXPECT_EQ(monitor.Bearer(), 244);
    monitor.Stop();
    EXPECT_EQ(log.count("activate"), log.count("deactivate")) << testing::PrintToString(log.lines());
  });
}

TEST_F(RcseBearerMonitorTest, OnlyLinkLocalIsNoBearerButOther169AddressesCount) {
  inPrivateNamespace([&] {
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(veth("wlan0", "169.254.1.1/16"));
    RcseBearerMonitor monitor(&log, &configuration, options());
    log.monitor = &monitor;
    ASSERT_EQ(monitor.Start(), 1);
    // Nothing usable: no readiness from the first decision.
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.packetData() == 0; }, 10000));
    EXPECT_FALSE(log.has("ready 1 71"));
    ASSERT_TRUE(ip({"addr", "add", "169.1.2.3/16", "dev", "wlan0"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.has("ready 1 71"); }, 10000));
    EXPECT_EQ(monitor.Bearer(), 71);
    // Only WLAN: packet data is not available.
    EXPECT_EQ(log.packetData(), 0);
    RcseBearerAddresses wifi = configuration.GetWifiAddresses();
    EXPECT_STREQ(wifi.ToString(RcseBearerAddresses::ConnectionV4), "169.1.2.3");
    monitor.Stop();
  });
}

TEST_F(RcseBearerMonitorTest, WithoutDnsTheInterfaceDoesNotCount) {
  std::ofstream(resolver(), std::ios::trunc) << "search example\n";
  inPrivateNamespace([&] {
    ASSERT_TRUE(veth("wlan0", "192.168.1.10/24"));
    RcseBearerMonitor monitor(&log, &configuration, options());
    log.monitor = &monitor;
    ASSERT_EQ(monitor.Start(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.packetData() == 0; }, 10000));
    EXPECT_EQ(monitor.Bearer(), 1);
    EXPECT_FALSE(log.has("ready 1 71"));
    // A refresh between passes runs one more (one during a pass, which the
    // kernel's own address changes may cause, is dropped: ask again).
    std::ofstream(resolver(), std::ios::trunc) << "nameserver 192.168.1.1\n";
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          monitor.RefreshConnectivity();
          return log.has("ready 1 71");
        },
        10000));
    monitor.Stop();
  });
}

TEST_F(RcseBearerMonitorTest, StopDuringAPassLeavesNoConnectionActivated) {
  inPrivateNamespace([&] {
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    RcseBearerMonitor monitor(&log, &configuration, options());
    log.monitor = &monitor;
    // Nothing is connected, so every pass activates the connection anew. The
    // second decision (a refresh's pass) is held until the stop has released
    // the connection that the start activated.
    std::atomic<int> decisions{0};
    std::atomic<bool> held{false};
    log.onPacketData = [&](int32_t) {
      if (++decisions != 2) return;
      held = true;
      testsupport::waitUntil([&] { return log.has("deactivate"); }, 10000);
    };
    ASSERT_EQ(monitor.Start(), 1);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          monitor.RefreshConnectivity();
          return held.load();
        },
        10000));
    monitor.Stop();
    // Whatever the pass did after the stop began, no connection it
    // activated is left to the platform.
    EXPECT_GE(log.count("activate"), 1u);
    EXPECT_EQ(log.count("activate"), log.count("deactivate")) << testing::PrintToString(log.lines());
  });
}

TEST_F(RcseBearerMonitorTest, AConfigurationChangeDuringAPassReportsTheBearerChangeOnce) {
  inPrivateNamespace([&] {
    ASSERT_TRUE(withoutIpv6());
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(veth("wlan0", "192.168.1.10/24"));
    ASSERT_TRUE(veth("wwan0", "10.20.0.2/24"));
    RcseBearerMonitor monitor(&log, &configuration, options());
    log.monitor = &monitor;
    ASSERT_EQ(monitor.Start(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.has("ready 1 71"); }, 10000));
    log.clear();

    // The resolver file becomes a pipe for one read: the next decision waits
    // in it, inside its decision, until the test writes the lines.
    const std::string pipe = dir.path() + "/resolv.pipe";
    const std::string link = dir.path() + "/resolv.link";
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600)) << strerror(errno);
    ASSERT_EQ(0, ::link(pipe.c_str(), link.c_str())) << strerror(errno);
    ASSERT_EQ(0, rename(link.c_str(), resolver().c_str())) << strerror(errno);
    // The switch to cellular on a thread of its own (a configuration change).
    std::thread change([&] { setWlanUsage(0); });
    int writer = -1;
    const bool reading = testsupport::waitUntil(
        [&] {
          writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0;
        },
        10000);
    // Later decisions read a plain file again.
    std::ofstream(dir.path() + "/resolv.next") << "nameserver 192.168.1.1\n";
    EXPECT_EQ(0, rename((dir.path() + "/resolv.next").c_str(), resolver().c_str()));
    if (reading) {
      // A pass begins meanwhile: it takes the bearer as it still is and
      // waits for the decision that the change holds.
      monitor.RefreshConnectivity();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string lines = "nameserver 192.168.1.1\n";
      EXPECT_EQ(ssize_t(lines.size()), write(writer, lines.data(), lines.size()));
      close(writer);
    } else if ((writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0) {
      close(writer);  // a reader that came too late ends its read
    }
    change.join();
    ASSERT_TRUE(reading) << "no decision read the resolver file";
    monitor.Stop();
    EXPECT_EQ(monitor.Bearer(), 244);
    // One change, told once (whichever of the two decided it).
    EXPECT_EQ(log.count("changed 244"), 1u) << testing::PrintToString(log.lines());
  });
}

TEST_F(RcseBearerMonitorTest, AConfigurationChangeAfterAnUnreadableAdapterListDecidesAfresh) {
  inPrivateNamespace([&] {
    ASSERT_TRUE(withoutIpv6());
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(veth("wlan0", "192.168.1.10/24"));
    ASSERT_TRUE(veth("wwan0", "10.20.0.2/24"));
    RcseBearerMonitor monitor(&log, &configuration, options());
    log.monitor = &monitor;
    ASSERT_EQ(monitor.Start(), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.has("ready 1 71"); }, 10000));
    log.clear();
    {
      // Without a descriptor to spare the adapter list cannot be read: the
      // pass finds no bearer.
      testsupport::DescriptorExhaustion exhaustion;
      ASSERT_TRUE(exhaustion.exhausted());
      monitor.RefreshConnectivity();
      const bool seen = testsupport::waitUntil([&] { return log.has("changed 1"); }, 10000);
      exhaustion.release();
      ASSERT_TRUE(seen) << testing::PrintToString(log.lines());
    }
    EXPECT_EQ(log.packetData(), 0);
    // The list is readable again: a change of the WLAN usage setting decides
    // from it (both bearers are up, cellular is preferred now).
    setWlanUsage(0);
    EXPECT_EQ(monitor.Bearer(), 244);
    EXPECT_TRUE(log.has("changed 244")) << testing::PrintToString(log.lines());
    EXPECT_STREQ(configuration.GetCellularAddresses().ToString(RcseBearerAddresses::ConnectionV4), "10.20.0.2");
    monitor.Stop();
  });
}

}  // namespace
