// The configuration monitor in the service, through the real bridge with the
// stand-in application: the mute and audio-device replies and the
// new-settings command.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationFile.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseServiceProxy.h"
#include "RcseService/RcseShellDoubles.h"
#include "RcseService/RcseTestHelpers.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

using rcsetest::hex;
using rcsetest::repeat;

// What the configuration monitor tells its observers.
struct ConfigurationCalls : rcsetest::ConfigurationCallLog {
  // Notes the value from before the change, which the snapshot carries; the new one has to be
  // asked from the monitor.
  void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) override {
    add(std::string("changed, enabled before ") + (previous.enabled ? "1" : "0"));
  }
  // Left out of the log, so that a registration cannot disturb the call counts the tests wait for.
  void OnRegistrationChanged(int32_t, int32_t) override {}
  void StoreOldTraces() override { add("old traces"); }
};

class RcseConfigurationBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(rcsetest::writeDevice(root, rcsetest::kDevice));
    // Must be set before the service starts, because the service gets its observer from this
    // factory. The factory also puts the call log on the monitor and keeps both pointers for the
    // tests.
    RcseService::SetObserverFactory([this](const RcseObserverParts& parts) {
      parts.configuration->AddConfigurationObserver(&configurationCalls);
      monitor.store(parts.configuration);
      auto* created = new shelltest::RecordingObserver(parts.listener, true);
      observer.store(created);
      return SAL::SmartPtr<RcseObserverControl>(SAL::adopt(static_cast<RcseObserverControl*>(created)));
    });
    ASSERT_NO_FATAL_FAILURE(rcsetest::startServiceWithHub(app, service));
    ASSERT_NE(monitor.load(), nullptr);
    ASSERT_EQ(app.ConnectUplink(), 0u);
  }
  void TearDown() override {
    // The service is still null if SetUp stopped early.
    if (service) service->Stop();
    service.reset();
    // The factory captured this fixture, so it must not outlive it.
    RcseService::SetObserverFactory(nullptr);
    app.StopDownlinks();
  }
  std::vector<phoneapp::Event> events(int32_t code) { return rcsetest::commandsFrom(app, "app", code); }
  // Waits until the service is ready (the observer started): the cellular
  // side has then made its own start-up changes (its registration report
  // stores the cellular system). Answers the calls seen so far, which the
  // commands must only add to.
  std::vector<std::string> settled() {
    // A failed ASSERT returns without a value, which a function with a result cannot do, hence
    // EXPECT.
    EXPECT_TRUE(testsupport::waitUntil([&] { return observer.load() && observer.load()->Has("Start"); }, 10000));
    return configurationCalls.all();
  }

  shelltest::ShellRoot root;
  ConfigurationCalls configurationCalls;
  // Atomic, as the factory need not run on the test's thread.
  std::atomic<RcseConfigurationMonitor*> monitor{nullptr};
  std::atomic<shelltest::RecordingObserver*> observer{nullptr};
  phoneapp::PhoneApp app;
  // Declared last and so destroyed first, while the application, the call log and the data root it
  // uses still exist.
  std::unique_ptr<RcseServiceInterface> service;
};

TEST_F(RcseConfigurationBridge, MuteAndAudioDeviceReplies) {
  const std::vector<std::string> before = settled();
  app.ClearEvents();
  app.SendCommand(103, {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return events(104).size() == 1; }, 5000));
  // Compares the whole reply byte for byte, so a changed separator or field count fails here even
  // if decoding would still cope with it.
  EXPECT_EQ(hex(events(104)[0].bytes), "313034" + repeat("0102", 5) + repeat("0130", 3) + repeat("0102", 3) +
                                           repeat("0130", 9) + "0130" + repeat("0102", 3));
  app.SendCommand(104, {{22, "1"}});
  app.SendCommand(106, {{22, "2"}});
  app.SendCommand(107, {});
  // Two events 104 are expected by now: the answer to 103 and the one to 104 itself.
  ASSERT_TRUE(testsupport::waitUntil([&] { return events(104).size() == 2 && events(106).size() == 1; }, 5000));
  for (int32_t code : {104, 106}) {
    const std::vector<uint8_t> bytes = events(code).back().bytes;
    IpcArgRecord reply;
    ASSERT_TRUE(reply.LoadText(bytes.data(), static_cast<uint32_t>(bytes.size())));
    reply.Decode();
    // The replies carry 0 although the commands sent 1 and 2 in the same field.
    EXPECT_EQ(reply.GetField22(), 0) << code;
  }
  // None of these commands may tell the observers anything.
  EXPECT_EQ(configurationCalls.all(), before);
}

TEST_F(RcseConfigurationBridge, NewSettingsCommand) {
  std::vector<std::string> expected = settled();
  app.SendCommand(110, {{6, root.path("shared/missing.txt")}});
  // Waits for the single call of the missing file before the second command goes out, so that the
  // later total of three splits into one and two.
  ASSERT_TRUE(testsupport::waitUntil([&] { return configurationCalls.all().size() == expected.size() + 1; }, 5000));
  testsupport::writeFile(root.path("shared/new.txt"), RcseConfigurationFile::ToUtf16le("ServiceAvailability#0#"));
  app.SendCommand(110, {{6, root.path("shared/new.txt")}});
  ASSERT_TRUE(testsupport::waitUntil([&] { return configurationCalls.all().size() == expected.size() + 3; }, 5000));
  // Old traces are stored for both commands, but just the readable file leads to a change. Its
  // snapshot still says enabled, while the monitor already answers no.
  expected.insert(expected.end(), {"old traces", "old traces", "changed, enabled before 1"});
  EXPECT_EQ(configurationCalls.all(), expected);
  EXPECT_FALSE(monitor.load()->Enabled());
}

}  // namespace
