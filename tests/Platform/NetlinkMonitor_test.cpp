// The netlink monitor against the kernel: every test runs on a thread of its
// own that first moves into a new, private network namespace (the threads
// and programs it starts inherit it), so the host's interfaces are never
// touched. Addresses are added and removed there with `ip`.
#include "Platform/NetlinkMonitor.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NetworkEvents.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace Platform;
using namespace std::chrono_literals;

ino_t namespaceInode(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 ? info.st_ino : 0;
}

// Runs the body on a new thread inside a new network namespace of its own.
void inPrivateNamespace(const std::function<void()>& body) {
  std::thread worker([&] {
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << "unshare(CLONE_NEWNET): " << strerror(errno);
    const ino_t process = namespaceInode("/proc/self/ns/net");
    const ino_t thread = namespaceInode("/proc/thread-self/ns/net");
    ASSERT_NE(0u, thread);
    // Never go on in the host's namespace.
    ASSERT_NE(process, thread) << "the thread did not leave the host's network namespace";
    body();
  });
  worker.join();
}

std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return "ip";
}

// Runs `ip` with the arguments in the caller's namespace; true on success.
bool ip(std::vector<std::string> args, const testsupport::Redirect& redirect = {}) {
  args.insert(args.begin(), ipProgram());
  std::string output;
  testsupport::Redirect r = redirect;
  r.errorToOutput = true;
  const int rc = testsupport::runProgram(args, &output, r);
  if (rc != 0) ADD_FAILURE() << "ip failed (" << rc << "): " << output;
  return rc == 0;
}

// Records what the monitor reports and what reaches the dispatcher.
class Recorder : public NetlinkMonitor::Listener, public NetworkEventSink {
 public:
  void onNetworkChanged(const std::vector<NetworkChange>& changes) override {
    std::vector<std::string> batch;
    for (const NetworkChange& change : changes) batch.push_back(describe(change));
    std::lock_guard<std::mutex> lock(m_lock);
    m_batches.push_back(std::move(batch));
    m_changed.notify_all();
  }
  void onConnectionEvent(int32_t event, int32_t detail) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(std::to_string(event) + " " + std::to_string(detail));
    m_changed.notify_all();
  }
  void onSimOrCarrierChanged(const std::string&, const std::string&) override {}
  void onNetworkTechnology(int32_t, bool) override {}
  void onAccessNetworkInfo(const std::string&) override {}

  // Waits until some batch holds the line; answers that batch (empty when none came).
  std::vector<std::string> waitFor(const std::string& line, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(m_lock);
    std::vector<std::string> found;
    m_changed.wait_for(lock, limit, [&] {
      for (const auto& batch : m_batches)
        if (std::find(batch.begin(), batch.end(), line) != batch.end()) {
          found = batch;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_batches;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_batches.clear();
    m_events.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::vector<std::string>> m_batches;
  std::vector<std::string> m_events;
};

constexpr NetlinkMonitorOptions kFast{100ms, 2000ms, true};

bool holdsAddress(const NetlinkMonitor& monitor, const std::string& address) {
  for (const NetworkChange& known : monitor.addresses())
    if (known.address == address) return true;
  return false;
}

TEST(NetlinkMonitorTest, ReportsAddressesAddedAndRemovedAsAConfigurationChange) {
  inPrivateNamespace([] {
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    Recorder recorder;
    NetlinkMonitor monitor(&recorder, kFast);
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(NetworkEvents::attach(&recorder));
    // What was there before start is known, not reported.
    EXPECT_TRUE(holdsAddress(monitor, "127.0.0.1"));

    ASSERT_TRUE(ip({"addr", "add", "10.1.2.3/24", "dev", "lo"}));
    EXPECT_FALSE(recorder.waitFor("address added 10.1.2.3/24 on lo (1)").empty()) << ::testing::PrintToString(recorder.batches());
    EXPECT_TRUE(holdsAddress(monitor, "10.1.2.3"));
    ASSERT_TRUE(ip({"-6", "addr", "add", "fd00:1::5/64", "dev", "lo", "nodad"}));
    EXPECT_FALSE(recorder.waitFor("address added fd00:1::5/64 on lo (1)").empty());
    ASSERT_TRUE(ip({"addr", "del", "10.1.2.3/24", "dev", "lo"}));
    EXPECT_FALSE(recorder.waitFor("address removed 10.1.2.3/24 on lo (1)").empty());
    EXPECT_FALSE(holdsAddress(monitor, "10.1.2.3"));

    // Every batch went to the dispatcher as the configuration-change event
    // (posted right after the listener heard it).
    const size_t batches = recorder.batches().size();
    EXPECT_TRUE(testsupport::waitUntil([&] { return recorder.events().size() >= batches; }, 5000));
    const auto events = recorder.events();
    EXPECT_EQ(batches, events.size());
    for (const std::string& event : events) EXPECT_EQ("15 0", event);
    NetworkEvents::detach(&recorder);
    monitor.stop();
  });
}

TEST(NetlinkMonitorTest, GathersABurstIntoOneEvent) {
  inPrivateNamespace([] {
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    testsupport::TempDir dir;
    const std::string script = dir.path() + "/burst";
    {
      std::ofstream out(script);
      for (int i = 1; i <= 5; ++i) out << "addr add 10.7.0." << i << "/32 dev lo\n";
    }
    Recorder recorder;
    NetlinkMonitor monitor(&recorder, NetlinkMonitorOptions{300ms, 3000ms, true});
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(NetworkEvents::attach(&recorder));
    testsupport::Redirect fromFile;
    fromFile.input = script;
    ASSERT_TRUE(ip({"-batch", "-"}, fromFile));
    const auto batch = recorder.waitFor("address added 10.7.0.5/32 on lo (1)");
    std::this_thread::sleep_for(900ms);  // three quiet times: nothing more comes
    EXPECT_EQ((std::vector<std::string>{"address added 10.7.0.1/32 on lo (1)", "address added 10.7.0.2/32 on lo (1)",
                                        "address added 10.7.0.3/32 on lo (1)", "address added 10.7.0.4/32 on lo (1)",
                                        "address added 10.7.0.5/32 on lo (1)"}),
              batch);
    EXPECT_EQ(1u, recorder.batches().size());
    EXPECT_EQ(std::vector<std::string>{"15 0"}, recorder.events());
    NetworkEvents::detach(&recorder);
  });
}

TEST(NetlinkMonitorTest, ReportsALinkGoingDownAndUp) {
  inPrivateNamespace([] {
    ASSERT_TRUE(ip({"addr", "add", "10.1.2.3/24", "dev", "lo"}));
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    Recorder recorder;
    NetlinkMonitor monitor(&recorder, kFast);
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(ip({"link", "set", "lo", "down"}));
    EXPECT_FALSE(recorder.waitFor("link changed on lo (1) down").empty()) << ::testing::PrintToString(recorder.batches());
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    EXPECT_FALSE(recorder.waitFor("link changed on lo (1) up running").empty()) << ::testing::PrintToString(recorder.batches());
    // No sink attached: the batches were still delivered to the listener.
    EXPECT_FALSE(NetworkEvents::hasSink());
  });
}

TEST(NetlinkMonitorTest, NothingWithoutAChangeAndNoPostWhenSwitchedOff) {
  inPrivateNamespace([] {
    Recorder recorder;
    NetlinkMonitor monitor(&recorder, NetlinkMonitorOptions{100ms, 1000ms, false});
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.isRunning());
    ASSERT_TRUE(NetworkEvents::attach(&recorder));
    // Setting a link to the state it has is no change.
    ASSERT_TRUE(ip({"link", "set", "lo", "down"}));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(recorder.batches().empty()) << ::testing::PrintToString(recorder.batches());
    ASSERT_TRUE(ip({"addr", "add", "192.0.2.9/24", "dev", "lo"}));
    EXPECT_FALSE(recorder.waitFor("address added 192.0.2.9/24 on lo (1)").empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(recorder.events().empty());
    NetworkEvents::detach(&recorder);
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    // Started again, it knows the address and does not report it.
    ASSERT_TRUE(monitor.start());
    EXPECT_TRUE(holdsAddress(monitor, "192.0.2.9"));
    monitor.stop();
  });
}

}  // namespace
