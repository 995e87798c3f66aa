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
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// What the configuration monitor tells its observers.
struct ConfigurationCalls : RcseConfigurationObserver {
  std::mutex lock;
  std::vector<std::string> calls;
  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) override {
    add(std::string("changed, enabled before ") + (previous.enabled ? "1" : "0"));
  }
  void OnRegistrationChanged(int32_t, int32_t) override {}
  void StoreOldTraces() override { add("old traces"); }
};

class RcseConfigurationBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::AppLocal));
    testsupport::writeFile(root.path("local/device.conf"),
                           "imsi=001010123456789\nimei=490154203237518\nbearer=100\nconnected=1\n");
    RcseService::SetObserverFactory([this](const RcseObserverParts& parts) {
      parts.configuration->AddConfigurationObserver(&configurationCalls);
      monitor.store(parts.configuration);
      return SAL::SmartPtr<RcseObserverControl>(
          SAL::adopt(static_cast<RcseObserverControl*>(new shelltest::RecordingObserver(parts.listener, true))));
    });
    ASSERT_TRUE(app.StartDownlinks());
    app.SetInstalled("hub-1", true);
    ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
    service.reset(RCS_CreateServiceInstance());
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->Start(), 1);
    ASSERT_NE(monitor.load(), nullptr);
    ASSERT_EQ(app.ConnectUplink(), 0u);
  }
  void TearDown() override {
    if (service) service->Stop();
    service.reset();
    RcseService::SetObserverFactory(nullptr);
    app.StopDownlinks();
  }
  std::vector<phoneapp::Event> events(int32_t code) {
    std::vector<phoneapp::Event> out;
    for (const phoneapp::Event& e : app.Events())
      if (e.kind == "command" && e.source == "app" && e.code == code) out.push_back(e);
    return out;
  }

  shelltest::ShellRoot root;
  ConfigurationCalls configurationCalls;
  std::atomic<RcseConfigurationMonitor*> monitor{nullptr};
  phoneapp::PhoneApp app;
  std::unique_ptr<RcseServiceInterface> service;
};

TEST_F(RcseConfigurationBridge, MuteAndAudioDeviceReplies) {
  app.ClearEvents();
  app.SendCommand(103, {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return events(104).size() == 1; }, 5000));
  EXPECT_EQ(hex(events(104)[0].bytes), "313034" + repeat("0102", 5) + repeat("0130", 3) + repeat("0102", 3) +
                                           repeat("0130", 9) + "0130" + repeat("0102", 3));
  app.SendCommand(104, {{22, "1"}});
  app.SendCommand(106, {{22, "2"}});
  app.SendCommand(107, {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return events(104).size() == 2 && events(106).size() == 1; }, 5000));
  for (int32_t code : {104, 106}) {
    const std::vector<uint8_t> bytes = events(code).back().bytes;
    IpcArgRecord reply;
    ASSERT_TRUE(reply.LoadText(bytes.data(), static_cast<uint32_t>(bytes.size())));
    reply.Decode();
    EXPECT_EQ(reply.GetField22(), 0) << code;
  }
  EXPECT_TRUE(configurationCalls.all().empty());
}

TEST_F(RcseConfigurationBridge, NewSettingsCommand) {
  app.SendCommand(110, {{6, root.path("shared/missing.txt")}});
  ASSERT_TRUE(testsupport::waitUntil([&] { return !configurationCalls.all().empty(); }, 5000));
  testsupport::writeFile(root.path("shared/new.txt"), RcseConfigurationFile::ToUtf16le("ServiceAvailability#0#"));
  app.SendCommand(110, {{6, root.path("shared/new.txt")}});
  ASSERT_TRUE(testsupport::waitUntil([&] { return configurationCalls.all().size() == 3; }, 5000));
  EXPECT_EQ(configurationCalls.all(),
            (std::vector<std::string>{"old traces", "old traces", "changed, enabled before 1"}));
  EXPECT_FALSE(monitor.load()->Enabled());
}

}  // namespace
