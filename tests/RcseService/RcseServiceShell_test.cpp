// The service shell through the real bridge, with the stand-in application on
// the other side: the service object from RCS_CreateServiceInstance, the
// dispatcher, the event gate, the stub and the hub watcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Cellular/SimulatedModem.h"
#include "Platform/DataRoot.h"
#include "Platform/SimulatedDevice.h"
#include "RcseService/RcseHubWatcher.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseServiceProxy.h"
#include "RcseService/RcseShellDoubles.h"
#include "RcseService/RcseTestHelpers.h"
#include "RcseService/RcseTraceFixture.h"
#include "RcseService/SkellanUtil.h"
#include "support/HoldGate.h"
#include "support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

using shelltest::RecordingObserverFactory;
using shelltest::ShellRoot;

using rcsetest::commandsFrom;
using rcsetest::hex;
using rcsetest::kDevice;
using rcsetest::repeat;
using rcsetest::writeDevice;

using testsupport::readFile;
using testsupport::writeFile;


// A service object from the export with the hub installed, and the stand-in
// application connected at the foreground.
class ShellService : public ::testing::Test {
 protected:
  void Open(bool initOk, const char* hub = "hub-1") {
    writeDevice(root, kDevice);
    factory = std::make_unique<RecordingObserverFactory>(initOk);
    ASSERT_NO_FATAL_FAILURE(rcsetest::startServiceWithHub(app, service, hub));
    ASSERT_NE(factory->latest(), nullptr);
    ASSERT_EQ(app.ConnectUplink(), 0u);
  }
  void TearDown() override {
    if (service) service->Stop();
    service.reset();
    app.StopDownlinks();
  }
  shelltest::RecordingObserver& observer() { return *factory->latest(); }
  bool waitCall(const std::string& call) {
    return testsupport::waitUntil([&] { return observer().Has(call); }, 5000);
  }

  ShellRoot root;
  phoneapp::PhoneApp app;
  std::unique_ptr<RecordingObserverFactory> factory;
  std::unique_ptr<RcseServiceInterface> service;
};

TEST(RcseShellRecord, FreshRecordAndOneTextField) {
  IpcArgRecord record;
  ASSERT_GT(record.Encode(), 0);
  const std::vector<uint8_t> fresh(record.Text(), record.Text() + record.TextLength());
  EXPECT_EQ(hex(fresh), "2d31" + repeat("0102", 5) + repeat("0130", 3) + repeat("0102", 3) + repeat("0130", 10) +
                            repeat("0102", 3));
  record.SetCode(58);
  record.SetText3("a");
  ASSERT_GT(record.Encode(), 0);
  const std::vector<uint8_t> text(record.Text(), record.Text() + record.TextLength());
  EXPECT_EQ(hex(text).substr(0, 12), "353801020161");
}

TEST_F(ShellService, BeforeInitCommandsAnswerLocalUnregisteredWithTheReason) {
  Open(false);
  EXPECT_EQ(app.SendCommand(1, {}), 0u);
  // The answer to the command carries the reason 1100; the service's own
  // readiness, reported from the bearer monitor's thread, may add an 84
  // without one before or after it.
  const std::string answer = "3834" + repeat("0102", 5) + "0131313030" + "0130" + "0130" + repeat("0102", 3) +
                             repeat("0130", 10) + repeat("0102", 3);
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        for (const phoneapp::Event& event : commandsFrom(app, "app", 84))
          if (hex(event.bytes) == answer) return true;
        return false;
      },
      5000));
  EXPECT_FALSE(observer().Has("Start"));
}

TEST_F(ShellService, ReadyCommandsReachTheObserver) {
  Open(true);
  // Readiness comes from the bearer monitor's thread, after Start returns.
  EXPECT_TRUE(waitCall("Start"));
  app.SendCommand(1, {{3, "+123"}, {4, "hi"}, {22, "7"}});
  EXPECT_TRUE(waitCall("SendMessageW +123|hi|7"));
  app.SendCommand(1, {{3, "+123"}, {4, "hi"}, {22, "7"}, {23, "c"}});
  EXPECT_TRUE(waitCall("SendGroupChatMessage c|hi|7"));
  app.SendCommand(2050, {{3, "+1"}, {6, "12.50000#-7.25000#30#0.00000#600.00000#"}});
  EXPECT_TRUE(waitCall("ShareLocation +1|(null)|12.5|-7.25|30|600|0|0"));
  app.SendCommand(2050, {{3, "+1"}, {6, "1.5##2.5#7"}});
  EXPECT_TRUE(waitCall("ShareLocation +1|(null)|1.5|2.5|7|0|0|0"));
  app.SendCommand(2050, {{3, "+2"}, {6, std::string(400, '1')}});  // a long text is read within its bounds
  app.SendCommand(5, {{23, "g"}});
  EXPECT_TRUE(waitCall("NotifyGroupChatTyping g"));
  for (int code = 34; code <= 41; ++code) app.SendCommand(code, {{3, "+9"}});
  EXPECT_TRUE(waitCall("OnNotifyWindowStatus +9|41"));
  EXPECT_TRUE(observer().Has("OnNotifyWindowStatus +9|34"));
  const size_t before = observer().Calls().size();
  app.SendCommand(8000, {});
  app.SendCommand(23, {});
  EXPECT_TRUE(waitCall("QueryLocalRegistration"));
  EXPECT_EQ(observer().Calls().size(), before + 1);  // 8000 reached no observer
}

TEST_F(ShellService, QueriesAnswerWithoutTheCapabilityServices) {
  Open(true);
  // The answers come once the service is ready (from the bearer monitor's
  // thread, after Start returns).
  ASSERT_TRUE(waitCall("Start"));
  app.ClearEvents();
  app.SendCommand(24, {});
  app.SendCommand(46, {});
  app.SendCommand(49, {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return !commandsFrom(app, "app", 1005).empty(); }, 5000));
  EXPECT_EQ(commandsFrom(app, "app", 86).size(), 1u);
  EXPECT_EQ(commandsFrom(app, "app", 1003).size(), 1u);
  IpcArgRecord decoded;
  const std::vector<uint8_t> bytes = commandsFrom(app, "app", 1005)[0].bytes;
  ASSERT_TRUE(decoded.LoadText(bytes.data(), static_cast<uint32_t>(bytes.size())));
  decoded.Decode();
  EXPECT_STREQ(decoded.GetText23(), "001010123456789");
  // No call yet: the call model's stored call reads as none, status and
  // direction -1, plus 200 and 210.
  EXPECT_EQ(decoded.GetNumber20(), 199);
  EXPECT_EQ(decoded.GetNumber21(), 209);
}

TEST_F(ShellService, BackgroundGateParksStoresAndWakesTheAgent) {
  Open(true);
  ASSERT_EQ(app.Background(), 0u);
  app.ClearEvents();
  const std::string lowprio = root.path("shared/001010123456789_lowprio_events.txt");
  const std::string events = root.path("shared/001010123456789_events.txt");

  RcseIpcCommandEvent parked(RcseIpcDatapath::GetInstance());
  parked.Record().SetCode(1028);
  parked.Record().SetText3("x\ny");
  EXPECT_FALSE(parked.Enqueue() == false);  // kept by the gate, encoded
  std::string expected(parked.Record().Text(), static_cast<size_t>(parked.Record().TextLength()));
  expected.replace(expected.find('\n'), 1, "\r\n");
  EXPECT_EQ(readFile(lowprio), expected + "\r\n");

  RcseIpcCommandEvent dropped(RcseIpcDatapath::GetInstance());
  dropped.Record().SetCode(84);
  dropped.Enqueue();

  RcseIpcCommandEvent message(RcseIpcDatapath::GetInstance());
  message.Record().SetCode(53);
  message.Record().SetText3("+44");
  EXPECT_TRUE(message.Enqueue());
  ASSERT_TRUE(testsupport::waitUntil([&] { return !commandsFrom(app, "oba", 53).empty(); }, 5000));
  IpcArgRecord sent;
  const std::vector<uint8_t> bytes = commandsFrom(app, "oba", 53)[0].bytes;
  ASSERT_TRUE(sent.LoadText(bytes.data(), static_cast<uint32_t>(bytes.size())));
  sent.Decode();
  EXPECT_STREQ(sent.GetText2(), "hub-1");
  const std::string stored = readFile(events);
  EXPECT_EQ(stored.find("hub-1"), std::string::npos);
  EXPECT_EQ(stored.substr(0, 2), "53");

  RcseIpcCommandEvent suppressed(RcseIpcDatapath::GetInstance());
  suppressed.Record().SetCode(53);
  suppressed.Record().SetText3("+44");
  suppressed.Record().SetNumber8(8);
  EXPECT_TRUE(suppressed.Enqueue());
  EXPECT_GT(readFile(events).size(), stored.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(commandsFrom(app, "oba", 53).size(), 1u);
  EXPECT_TRUE(commandsFrom(app, "app", 84).empty());
  EXPECT_TRUE(commandsFrom(app, "app", 1028).empty());
}

// A hub identifier of the usual form (a braced GUID, too long to be kept
// inside a short text) reaches the background agent whole in field 2 of each
// notifying event.
TEST_F(ShellService, BackgroundAgentEventsCarryALongHubIdentifier) {
  const char* hub = "{5B04B775-356B-4AA0-AAF8-6491FFEA5602}";
  Open(true, hub);
  ASSERT_EQ(app.Background(), 0u);
  app.ClearEvents();
  for (int32_t code : {53, 1027}) {
    RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
    event.Record().SetCode(code);
    event.Record().SetText3("+44");
    EXPECT_TRUE(event.Enqueue()) << code;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !commandsFrom(app, "oba", code).empty(); }, 5000)) << code;
    IpcArgRecord sent;
    const std::vector<uint8_t> bytes = commandsFrom(app, "oba", code)[0].bytes;
    ASSERT_TRUE(sent.LoadText(bytes.data(), static_cast<uint32_t>(bytes.size())));
    sent.Decode();
    EXPECT_STREQ(sent.GetText2(), hub) << code;
    EXPECT_STREQ(sent.GetText3(), "+44") << code;
  }
}

TEST(RcseShellStub, CommandFortyEightStoresTheHubAndStartsTheService) {
  ShellRoot root;
  writeDevice(root, kDevice);
  RecordingObserverFactory factory(false);
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  auto proxy = std::make_unique<RcseServiceProxy>();
  ASSERT_EQ(proxy->Start(), 1);
  EXPECT_FALSE(proxy->IsServiceStarted());
  EXPECT_EQ(proxy->WaitTimeout(), RcseAppWatcher::LongWait);
  EXPECT_EQ(app.SendCommand(48, {{2, "hub-1"}, {4, "en"}}), 0u);
  ASSERT_TRUE(testsupport::waitUntil([&] { return proxy->IsServiceStarted(); }, 5000));
  std::string expected(100, '\0');
  const std::string id = "hub-1";
  for (size_t i = 0; i < id.size(); ++i) expected[2 * i] = id[i];
  EXPECT_EQ(readFile(root.path("shared/hubguid.txt")), expected);
  char language[RcseService::LanguageBufferSize];
  ASSERT_TRUE(RcseService::GetHandsetLanguage(language));
  EXPECT_STREQ(language, "en");
  proxy->Stop();
  proxy.reset();
  app.StopDownlinks();
}

TEST(RcseShellService, DestroyedWithoutStopWhileTheObserverHasItsStack) {
  // The service's own observer: once ready it builds its stack and starts
  // provisioning (event 1051); the service then ends without a Stop, so the
  // observer signs out while the service is being destroyed.
  ShellRoot root;
  writeDevice(root, kDevice);
  phoneapp::PhoneApp app;
  std::unique_ptr<RcseServiceInterface> service;
  ASSERT_NO_FATAL_FAILURE(rcsetest::startServiceWithHub(app, service));
  ASSERT_EQ(app.ConnectUplink(), 0u);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !commandsFrom(app, "app", 1051).empty(); }, 10000));
  service.reset();
  EXPECT_FALSE(RcseIpcDatapath::GetInstance().HasBridge());
  app.StopDownlinks();
}

TEST(RcseShellFiles, HubGuidKeepsFiftyUnitsAndReadsBackFortyNine) {
  ShellRoot root;
  char guid[RcseService::HubGuidBufferSize];
  EXPECT_FALSE(RcseService::GetHubGuid(guid));
  EXPECT_FALSE(RcseService::SetHubGuid(nullptr));
  ASSERT_TRUE(RcseService::SetHubGuid(std::string(60, 'g').c_str()));
  EXPECT_EQ(readFile(root.path("shared/hubguid.txt")).size(), 100u);
  ASSERT_TRUE(RcseService::GetHubGuid(guid));
  EXPECT_EQ(std::string(guid), std::string(49, 'g'));
  ASSERT_TRUE(RcseService::SetHandsetLanguage("abcdefghij"));
  char language[RcseService::LanguageBufferSize];
  ASSERT_TRUE(RcseService::GetHandsetLanguage(language));
  EXPECT_STREQ(language, "abcdefghi");
}

TEST(RcseShellHubWatcher, MissingApplicationCountsThreeAnsweredMisses) {
  ShellRoot root;
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  RcseHubWatcher watcher;
  RcseAppLiveness result;
  watcher.IsOneAlive(result);  // no identifier: undecided, uncounted
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.nextWait, 3600000u);
  ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
  RcseIpcDatapath::GetInstance().Open(nullptr);
  const std::pair<int32_t, uint32_t> expected[] = {{2, 30000}, {2, 30000}, {1, 3600000}, {2, 30000}};
  for (const auto& e : expected) {
    watcher.IsOneAlive(result);
    EXPECT_EQ(result.status, e.first);
    EXPECT_EQ(result.nextWait, e.second);
  }
  app.SetInstalled("hub-1", true);
  watcher.IsOneAlive(result);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.nextWait, 3600000u);
  EXPECT_EQ(watcher.Misses(), 0u);
  app.StopDownlinks();
}

TEST(RcseShellHubWatcher, UnservedAgentIsNotAMiss) {
  ShellRoot root;
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks(true, false));
  ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
  RcseIpcDatapath::GetInstance().Open(nullptr);
  RcseHubWatcher watcher;
  RcseAppLiveness result;
  for (int i = 0; i < 4; ++i) {
    watcher.IsOneAlive(result);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.nextWait, 30000u);
  }
  EXPECT_EQ(watcher.Misses(), 0u);
  app.StopDownlinks();
}

// Answers from a script and counts the questions.
class ScriptedWatcher : public RcseAppWatcher {
 public:
  explicit ScriptedWatcher(std::vector<RcseAppLiveness> script) : m_script(std::move(script)) {}
  RcseAppLiveness& IsOneAlive(RcseAppLiveness& result) override {
    std::lock_guard<std::mutex> hold(m_lock);
    result = m_script[std::min(m_asked, m_script.size() - 1)];
    ++m_asked;
    return result;
  }
  void OnHeartbeatReceived(int32_t) override {}
  int32_t WaitForHeartbeat(RcseIpcCommandEvent&, const char*, int32_t flag) override { return flag; }

 private:
  std::mutex m_lock;
  std::vector<RcseAppLiveness> m_script;
  size_t m_asked = 0;
};

// Records each wait; a wait runs out only when the test lets one tick pass.
class TestClock : public RcseProxyClock {
 public:
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, uint32_t ms,
            const std::function<bool()>& woken) override {
    {
      std::lock_guard<std::mutex> hold(m_waitsLock);
      m_waits.push_back(ms);
    }
    while (!woken()) {
      if (m_ticks.load() > 0) {
        --m_ticks;
        return false;
      }
      wake.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }
  size_t Waits() {
    std::lock_guard<std::mutex> hold(m_waitsLock);
    return m_waits.size();
  }
  std::atomic<int> m_ticks{0};

 private:
  std::mutex m_waitsLock;
  std::vector<uint32_t> m_waits;
};

TEST(RcseShellProxy, LoopWaitsAsTheWatcherSays) {
  ShellRoot root;
  auto clock = std::make_unique<TestClock>();
  TestClock* c = clock.get();
  auto watcher = std::make_unique<ScriptedWatcher>(
      std::vector<RcseAppLiveness>{{2, 30000}, {2, 30000}, {2, 3600000}});
  auto waits = [&] { return c->Waits(); };
  RcseServiceProxy proxy(std::move(watcher), std::move(clock));
  EXPECT_EQ(proxy.Start(), 1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return proxy.WaitTimeout() == 30000 && waits() >= 2; }, 5000));
  c->m_ticks = 1;
  ASSERT_TRUE(testsupport::waitUntil([&] { return proxy.WaitTimeout() == 30000 && waits() >= 3; }, 5000));
  c->m_ticks = 1;
  ASSERT_TRUE(testsupport::waitUntil([&] { return proxy.WaitTimeout() == 3600000 && waits() >= 4; }, 5000));
  proxy.Stop();
  EXPECT_FALSE(proxy.IsServiceStarted());
}

TEST(RcseShellProxy, HostStartAndTheLoopAskForTheHubTogether) {
  // The hub's identifier is known but the application is not installed: the
  // loop asks again and again while the host starts the proxy again and
  // again; each asks the one hub watcher, which counts the misses.
  ShellRoot root;
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
  auto clock = std::make_unique<TestClock>();
  TestClock* c = clock.get();
  RcseServiceProxy proxy(nullptr, std::move(clock));
  ASSERT_EQ(proxy.Start(), 1);
  std::thread host([&] {
    for (int i = 0; i < 20; ++i) proxy.Start();
  });
  for (int i = 0; i < 20; ++i) {
    c->m_ticks = 1;
    ASSERT_TRUE(testsupport::waitUntil([&] { return c->m_ticks.load() == 0; }, 5000));
  }
  host.join();
  EXPECT_FALSE(proxy.IsServiceStarted());
  proxy.Stop();
  app.StopDownlinks();
}

TEST(RcseShellProxyDeathTest, HostStopsWhileTheLoopEndsTheUninstalledHubsService) {
  // The hub is installed at Start, so the real service runs. The host's Stop
  // is held inside the service (in the observer's DeInit) while the loop's
  // next check finds the hub gone and stops, deletes, resets and restarts;
  // it goes on once the reset has begun removing the temporary files, or
  // after a second. That Stop must return before the service is deleted:
  // the process ends by the restart only.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShellRoot root;
        writeDevice(root, kDevice);
        // Enough temporary files that the reset takes a while.
        Platform::ensureFolder(Platform::Folder::AppTemp);
        for (int i = 0; i < 2000; ++i) writeFile(root.path("local/Temp/t" + std::to_string(i)), "x");
        const std::string first = root.path("local/Temp/t0");
        RecordingObserverFactory factory(true);
        phoneapp::PhoneApp app;
        app.StartDownlinks();
        auto clock = std::make_unique<TestClock>();
        TestClock* c = clock.get();
        auto watcher = std::make_unique<ScriptedWatcher>(
            std::vector<RcseAppLiveness>{{RcseAppWatcher::Installed, 30000}, {RcseAppWatcher::Uninstalled, 30000}});
        RcseServiceProxy proxy(std::move(watcher), std::move(clock));
        if (proxy.Start() != 1 || !proxy.IsServiceStarted() || !factory.latest()) std::_Exit(2);
        std::atomic<bool> held{false};
        factory.latest()->onDeInit = [&] {
          if (held.exchange(true)) return;  // only the host's, the first
          struct stat info {};
          for (int i = 0; i < 1000 && stat(first.c_str(), &info) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        std::thread host([&proxy] { proxy.Stop(); });
        host.detach();
        while (!held.load()) std::this_thread::yield();
        c->m_ticks = 1;
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1467 & 0xFF), ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

// Holds the first caller of hold() until opened. Made for the cellular
// object, it holds the real service's Start where its call monitor makes
// that object, then makes the device file's modem, as the process's default
// does.
class StartGate {
 public:
  explicit StartGate(bool atCellular) : m_atCellular(atCellular) {
    m_gate.arm();
    instance() = this;
    if (m_atCellular) Platform::Cellular::setCellularFactory(&make);
  }
  ~StartGate() {
    open();
    if (m_atCellular) Platform::Cellular::setCellularFactory(nullptr);
    instance() = nullptr;
  }
  void hold() { m_gate.pass(); }
  void waitInside() { m_gate.waitInside(); }
  void open() { m_gate.open(); }

 private:
  static StartGate*& instance() {
    static StartGate* gate = nullptr;
    return gate;
  }
  static Platform::Cellular::Ref<Platform::Cellular::Cellular> make() {
    if (StartGate* gate = instance()) gate->hold();
    Platform::SimulatedDevice device;
    device.load(Platform::SimulatedDevice::defaultConfigPath());
    Platform::Cellular::SimulatedModem modem(Platform::Cellular::SimulatedModem::fromDevice(device));
    return modem.cellular();
  }

  const bool m_atCellular;
  testsupport::HoldGate m_gate;  // armed: the first start holds
};

TEST(RcseShellProxy, HostStopWaitsForTheStartInFlight) {
  // The loop starts the real service on the watcher's word and is held
  // while the service is made (at its observer's creation) or inside its
  // Start, while the host stops the proxy. The Stop reaches the service only
  // once Start has returned, and then stops it.
  for (const bool inStart : {false, true}) {
    SCOPED_TRACE(inStart ? "held inside Start" : "held while the service is made");
    ShellRoot root;
    writeDevice(root, kDevice);
    StartGate gate(inStart);
    RecordingObserverFactory factory(true);
    if (!inStart) factory.onCreate = [&gate] { gate.hold(); };
    phoneapp::PhoneApp app;
    ASSERT_TRUE(app.StartDownlinks());
    auto clock = std::make_unique<TestClock>();
    TestClock* c = clock.get();
    auto watcher = std::make_unique<ScriptedWatcher>(
        std::vector<RcseAppLiveness>{{RcseAppWatcher::Undecided, RcseAppWatcher::ShortWait},
                                     {RcseAppWatcher::Installed, RcseAppWatcher::LongWait}});
    RcseServiceProxy proxy(std::move(watcher), std::move(clock));
    ASSERT_EQ(proxy.Start(), 1);
    ASSERT_FALSE(proxy.IsServiceStarted());
    c->m_ticks = 1;
    gate.waitInside();
    std::atomic<bool> stopped{false};
    std::thread host([&] {
      proxy.Stop();
      stopped = true;
    });
    auto deInit = [&] {
      shelltest::RecordingObserver* observer = factory.latest();
      return observer && observer->Has("DeInit 1");
    };
    const bool stopPassedTheStart = testsupport::waitUntil([&] { return stopped.load() || deInit(); }, 500);
    gate.open();
    host.join();
    EXPECT_FALSE(stopPassedTheStart);
    EXPECT_TRUE(deInit());
    EXPECT_FALSE(RcseIpcDatapath::GetInstance().HasBridge());
    app.StopDownlinks();
  }
}

// The hub is undecided; the heartbeat of command 48 is held at the gate, in
// the stub, before the command starts the real service.
class HeldHeartbeatWatcher : public RcseAppWatcher {
 public:
  explicit HeldHeartbeatWatcher(testsupport::HoldGate& gate) : m_gate(gate) {}
  RcseAppLiveness& IsOneAlive(RcseAppLiveness& result) override {
    result = {RcseAppWatcher::Undecided, RcseAppWatcher::LongWait};
    return result;
  }
  void OnHeartbeatReceived(int32_t code) override {
    if (code == 48) m_gate.pass();
  }
  int32_t WaitForHeartbeat(RcseIpcCommandEvent&, const char*, int32_t flag) override { return flag; }

 private:
  testsupport::HoldGate& m_gate;
};

TEST(RcseShellProxy, StartInFlightWhileTheHostEndsTheProxyLeavesNoService) {
  // Command 48 has reached the stub when the host stops and destroys the
  // proxy; it goes on once the proxy's end is taking the bridge away. The
  // real service it asks for must not outlive the proxy.
  ShellRoot root;
  writeDevice(root, kDevice);
  RecordingObserverFactory factory(false);
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  testsupport::HoldGate gate;
  gate.arm();
  auto proxy = std::make_unique<RcseServiceProxy>(std::make_unique<HeldHeartbeatWatcher>(gate),
                                                  std::make_unique<TestClock>());
  ASSERT_EQ(proxy->Start(), 1);
  ASSERT_FALSE(proxy->IsServiceStarted());
  std::thread command([&] { app.SendCommand(48, {{2, "hub-1"}, {4, "en"}}); });
  gate.waitInside();
  std::thread host([&] {
    proxy->Stop();
    proxy.reset();
  });
  const bool ending =
      testsupport::waitUntil([] { return !RcseIpcDatapath::GetInstance().HasBridge(); }, 10000);
  gate.open();
  host.join();
  command.join();
  EXPECT_TRUE(ending);
  EXPECT_EQ(factory.latest(), nullptr);
  EXPECT_EQ(RcseEventGate::Installed(), nullptr);
  EXPECT_FALSE(RcseIpcDatapath::GetInstance().HasBridge());
  app.StopDownlinks();
}

TEST(RcseShellProxyDeathTest, LoopEndsTheUninstalledHubsServiceOnceItsStartReturns) {
  // Command 48 starts the real service on a bridge thread; its Start is held
  // inside the service while the loop's next check finds the hub gone and
  // stops, deletes, resets and restarts. The Start goes on once the loop's
  // Stop has reached the observer, or after a second. The loop must not
  // stop the service under that Start, which would leave what Start starts
  // afterwards running while the service is deleted: the process ends by
  // the restart only.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShellRoot root;
        writeDevice(root, kDevice);
        StartGate gate(true);
        RecordingObserverFactory factory(false);
        phoneapp::PhoneApp app;
        app.StartDownlinks();
        auto clock = std::make_unique<TestClock>();
        TestClock* c = clock.get();
        auto watcher = std::make_unique<ScriptedWatcher>(
            std::vector<RcseAppLiveness>{{RcseAppWatcher::Undecided, RcseAppWatcher::ShortWait},
                                         {RcseAppWatcher::Uninstalled, RcseAppWatcher::ShortWait}});
        RcseServiceProxy proxy(std::move(watcher), std::move(clock));
        if (proxy.Start() != 1 || proxy.IsServiceStarted()) std::_Exit(2);
        std::thread command([&app] { app.SendCommand(48, {{2, "hub-1"}, {4, "en"}}); });
        command.detach();
        gate.waitInside();
        std::atomic<bool> stopping{false};
        factory.latest()->onDeInit = [&stopping] { stopping = true; };
        c->m_ticks = 1;
        testsupport::waitUntil([&] { return stopping.load(); }, 1000);
        gate.open();
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1467 & 0xFF), ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

TEST(RcseShellUtil, SoftResetDeletesDatabasesAndEmptiesTemp) {
  ShellRoot root;
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::AppTemp));
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
  for (const char* name : {"local/a.db3", "local/B.DB3", "local/keep.txt", "shared/dorvelcontacts.db3",
                           "shared/keep.db3", "local/Temp/t1", "local/Temp/.hidden"}) {
    writeFile(root.path(name), "x");
  }
  ASSERT_EQ(mkdir(root.path("local/Temp/sub").c_str(), 0700), 0);
  writeFile(root.path("local/Temp/sub/t2"), "x");
  // A link in Temp to a file outside it: the link goes, the file stays.
  ASSERT_EQ(symlink(root.path("shared/keep.db3").c_str(), root.path("local/Temp/link").c_str()), 0);
  SkellanUtil::SoftReset();
  struct stat info {};
  auto exists = [&](const char* name) { return lstat(root.path(name).c_str(), &info) == 0; };
  EXPECT_FALSE(exists("local/a.db3"));
  EXPECT_FALSE(exists("local/B.DB3"));
  EXPECT_FALSE(exists("shared/dorvelcontacts.db3"));
  EXPECT_TRUE(exists("local/keep.txt"));
  EXPECT_TRUE(exists("shared/keep.db3"));
  EXPECT_TRUE(exists("local/Temp"));
  EXPECT_TRUE(exists("local/Temp/.hidden"));
  EXPECT_FALSE(exists("local/Temp/t1"));
  EXPECT_FALSE(exists("local/Temp/sub"));
  EXPECT_FALSE(exists("local/Temp/link"));
  SkellanUtil::SoftReset();  // nothing left to delete: ends normally
}

TEST(RcseShellUtil, FolderOutsideTheDataRootIsLeftAlone) {
  ShellRoot root;
  testsupport::TempDir outside("rcse-outside");
  writeFile(outside.path() + "/f", "x");
  SkellanUtil::RemoveDirectoryContent(outside.path());
  struct stat info {};
  EXPECT_EQ(stat((outside.path() + "/f").c_str(), &info), 0);
}

TEST(RcseShellUtilDeathTest, RestartEndsTheProcessWith1467) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SkellanUtil::Restart(), ::testing::ExitedWithCode(1467 & 0xFF), "");
}

TEST(RcseShellUtilDeathTest, CommandOneElevenStopsAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShellRoot root;
        writeDevice(root, kDevice);
        setenv("RCSE_TRACE", "stderr", 1);
        RcseTrace::Reconfigure();
        RecordingObserverFactory factory(true);
        phoneapp::PhoneApp app;
        app.StartDownlinks();
        app.SetInstalled("hub-1", true);
        RcseService::SetHubGuid("hub-1");
        std::unique_ptr<RcseServiceInterface> service(RCS_CreateServiceInstance());
        service->Start();
        app.SendCommand(111, {});
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(1467 & 0xFF), "RcseService::Stop -->.*observer DeInit 1.*RcseIpcDatapath::Close.*BYE");
}

TEST(RcseShellUtilDeathTest, CommandOneElevenWhileTheHostStopsEndsTheObserverOnceAtATime) {
  // The host stops the service (a SIGTERM to the host, or its own stop) and
  // the application sends command 111 at the same moment, while the host's
  // Stop is still ending the observer. The command's Stop waits for the
  // host's: the observer is never ended by both at once, and the process
  // ends by the restart.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShellRoot root;
        writeDevice(root, kDevice);
        RecordingObserverFactory factory(true);
        phoneapp::PhoneApp app;
        app.StartDownlinks();
        app.SetInstalled("hub-1", true);
        RcseService::SetHubGuid("hub-1");
        std::unique_ptr<RcseServiceInterface> service(RCS_CreateServiceInstance());
        if (!service || service->Start() != 1 || app.ConnectUplink() != 0u) std::_Exit(2);
        if (!testsupport::waitUntil([&] { return factory.latest() && factory.latest()->Has("Start"); }, 5000))
          std::_Exit(2);
        std::atomic<int> deInits{0};
        std::atomic<bool> firstInside{false};
        factory.latest()->onDeInit = [&] {
          if (deInits.fetch_add(1) == 0) {
            // The host's: the command arrives while it is still here.
            firstInside = true;
            std::thread command([&app] { app.SendCommand(111, {}); });
            command.detach();
            testsupport::waitUntil([&] { return deInits.load() > 1; }, 1000);
            firstInside = false;
          } else if (firstInside.load()) {
            std::fprintf(stderr, "two stops end the observer at once\n");
          }
        };
        service->Stop();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1467 & 0xFF),
      ::testing::AllOf(::testing::Not(::testing::HasSubstr("two stops end the observer at once")),
                       ::testing::Not(::testing::HasSubstr("Sanitizer"))));
}

TEST(RcseShellExports, VersionHandshakeAndFactory) {
  EXPECT_EQ(RCS_Version(7), RcseVersionHandshake(7));
  ShellRoot root;
  std::unique_ptr<RcseServiceInterface> a(RcseServiceFactory().NewInstance());
  std::unique_ptr<RcseServiceInterface> b(RCS_CreateServiceInstance());
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
}

}  // namespace
