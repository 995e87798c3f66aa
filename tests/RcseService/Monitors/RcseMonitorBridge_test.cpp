// The capability monitor's events through the real bridge to the stand-in
// application: the service runs on a thread inside a private network
// namespace whose only interface, wlan0, carries the bearer, with a resolver
// file of the test, so it becomes ready the same way on every machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseEventCapture.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseShellDoubles.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/RunProgram.h"
#include "support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

using shelltest::RecordingObserverFactory;
using shelltest::ShellRoot;

// The search has no break, so the last executable path in the list wins: with /sbin/ip and /bin/ip
// both present, /bin/ip runs. With none found, the bare name is left for runProgram to resolve. A
// nonzero exit is recorded here with the output of ip, and the false result lets the caller's
// ASSERT_TRUE stop the setup.
bool ip(std::vector<std::string> args) {
  std::string program = "ip";
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) program = path;
  args.insert(args.begin(), program);
  std::string output;
  testsupport::Redirect redirect;
  redirect.errorToOutput = true;
  const int rc = testsupport::runProgram(args, &output, redirect);
  if (rc != 0) ADD_FAILURE() << "ip failed (" << rc << "): " << output;
  return rc == 0;
}

class RcseMonitorBridge : public ::testing::Test {
 protected:
  // The key lives in a static store that outlasts the test, and gtest runs TearDown even after a
  // failed ASSERT, so the path to this test's resolver file does not stay behind for a later one.
  void TearDown() override { SAL::ConfigurationStore::remove("Platform.Bearer.ResolverFile"); }

  // The application's events with this code, as field lists.
  std::vector<std::vector<std::string>> events(phoneapp::PhoneApp& app, int32_t code) {
    std::vector<std::vector<std::string>> out;
    for (const phoneapp::Event& e : app.Events())
      if (e.kind == "command" && e.source == "app" && e.code == code)
        out.push_back(eventtest::fieldsOf(std::string(e.bytes.begin(), e.bytes.end())));
    return out;
  }
};

TEST_F(RcseMonitorBridge, CallStateRoamingAndACallReachTheApplication) {
  // unshare moves just the calling thread, so the body needs a thread of its own. Threads started
  // from it later inherit the namespace, which is why the service is also built in here. A failed
  // ASSERT returns from the lambda alone, and the join below still runs.
  std::thread worker([&] {
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    // A veth end has carrier only while its peer is up as well, so both ends are brought up below.
    ASSERT_TRUE(ip({"link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"}));
    ASSERT_TRUE(ip({"addr", "add", "192.168.1.10/24", "dev", "wlan0"}));
    ASSERT_TRUE(ip({"link", "set", "wlan0p", "up"}));
    ASSERT_TRUE(ip({"link", "set", "wlan0", "up"}));

    ShellRoot root;
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::AppLocal));
    const std::string resolver = root.path("resolv.conf");
    // The unnamed stream closes at the end of the statement, so the file is complete before its
    // path is handed on.
    std::ofstream(resolver) << "nameserver 192.168.1.1\n";
    SAL::ConfigurationStore::setString("Platform.Bearer.ResolverFile", resolver.c_str());
    std::filesystem::create_directories(root.path("local"));
    std::ofstream(root.path("local/device.conf")) << "imsi=001010123456789\nmccmnc=001001\n";
    RecordingObserverFactory factory(true);
    phoneapp::PhoneApp app;
    ASSERT_TRUE(app.StartDownlinks());
    app.SetInstalled("hub-1", true);
    ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
    auto service = std::make_unique<RcseService>(nullptr);
    ASSERT_EQ(service->Start(), 1);
    ASSERT_EQ(app.ConnectUplink(), 0u);
    ASSERT_EQ(app.Foreground(), 0u);
    // Ready once the bearer monitor has found wlan0: the observer starts.
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->CapabilityMonitor().IsResourcesReserved(); }, 10000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return factory.latest() != nullptr; }, 10000));

    app.SendCommand(24, {});
    ASSERT_TRUE(testsupport::waitUntil([&] { return !events(app, 86).empty(); }, 5000));
    app.SendCommand(46, {});
    ASSERT_TRUE(testsupport::waitUntil([&] { return !events(app, 1003).empty(); }, 5000));
    service->CapabilityMonitor().OnCallConnected("+358401234567", 1, 4, 0, false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !events(app, 85).empty(); }, 5000));
    // A copy, not a reference: the vector that events() returns is gone at the end of this
    // statement.
    const auto call = events(app, 85).front();
    EXPECT_EQ(call[20], "204");
    EXPECT_EQ(call[21], "210");

    // Stopped and destroyed while the downlinks are still open and the factory and data root still
    // exist.
    service->Stop();
    service.reset();
    app.StopDownlinks();
  });
  worker.join();
}

}  // namespace
