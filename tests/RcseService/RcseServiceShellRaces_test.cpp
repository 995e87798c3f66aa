// The shell's races: readiness reported from two threads at once, the
// datapath closed and opened while commands arrive, and events produced
// while commands are dispatched.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseVsApplication.h"
#include "RcseService/RcseShellDoubles.h"
#include "RcseService/RcseTestHelpers.h"
#include "support/RacingThread.h"
#include "support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

using shelltest::RecordingObserverFactory;
using shelltest::ShellRoot;

TEST(RcseShellRaces, TwoReadinessReportsInitialiseTheObserverOnce) {
  ShellRoot root;
  RecordingObserverFactory factory(true);
  RcseService service(nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { service.OnCapabilityMonitorReady(true); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(factory.latest()->inits.load(), 1);
}

// The service's own observer behind a control that runs a hook once the
// service has ended it (the final DeInit or quit), before the service goes on.
class EndHookedObserver : public RcseObserverControl {
 public:
  explicit EndHookedObserver(const RcseObserverParts& parts)
      : m_real(new RcseObserver(parts.listener, parts.chat, parts.vs, parts.capabilityMonitor, parts.configuration)),
        m_control(SAL::adopt(static_cast<RcseObserverControl*>(m_real))) {}
  RcseObserver& real() { return *m_real; }
  std::function<void()> afterFinalDeInit;
  std::function<void()> afterQuit;

  bool Init() override { return m_control->Init(); }
  bool Start() override { return m_control->Start(); }
  void Stop() override { m_control->Stop(); }
  void DeInit(bool final) override {
    m_control->DeInit(final);
    if (final && afterFinalDeInit) afterFinalDeInit();
  }
  void quit() override {
    m_control->quit();
    if (afterQuit) afterQuit();
  }

 private:
  RcseObserver* m_real;
  SAL::SmartPtr<RcseObserverControl> m_control;
};

// The capability monitor's readiness (SIM, then the bearer monitor up)
// arriving on a thread of its own while the service ends its observer, before
// the service stops or deletes the capability monitor: the observer stays
// ended, with no context and no client left behind.
TEST(RcseShellRaces, ReadinessWhileTheServiceEndsLeavesTheObserverEnded) {
  struct Case {
    const char* name;
    bool byStop;  // else destroyed without a Stop
  };
  const Case cases[] = {{"stop", true}, {"destruction", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRoot root;
    std::atomic<EndHookedObserver*> made{nullptr};
    RcseService::SetObserverFactory([&made](const RcseObserverParts& parts) {
      EndHookedObserver* observer = new EndHookedObserver(parts);
      made = observer;
      return SAL::SmartPtr<RcseObserverControl>(SAL::adopt(static_cast<RcseObserverControl*>(observer)));
    });
    auto service = std::make_unique<RcseService>(nullptr);
    RcseService::SetObserverFactory(nullptr);
    EndHookedObserver* observer = made.load();
    ASSERT_NE(observer, nullptr);
    RcseCapabilityMonitor& monitor = service->CapabilityMonitor();
    std::atomic<bool> reported{false};
    std::atomic<bool> contextAfterReport{false};
    const std::function<void()> report = [&] {
      std::thread bearer([&] {
        monitor.OnSIMReady("001010123456789", "00101");
        monitor.OnBearerMonitorReady(1);
      });
      bearer.join();
      reported = true;
      contextAfterReport = static_cast<bool>(observer->real().Context());
    };
    if (c.byStop) {
      observer->afterFinalDeInit = report;
      service->Stop();
      EXPECT_TRUE(reported.load());
      EXPECT_FALSE(observer->real().Context()) << "the observer has a context after Stop";
    } else {
      observer->afterQuit = report;
    }
    service.reset();
    EXPECT_TRUE(reported.load());
    EXPECT_FALSE(contextAfterReport.load()) << "the report made the ended observer a new context";
  }
}

// The device's reports go on while the service stops, until it stops the
// capability monitor: the network reports roaming and home again (a
// configuration change on the cellular side), with the SIM and the bearer
// ready before the Stop (the observer signed in) or becoming ready during
// it. Once Stop has ended the observer, no such change signs it in again.
TEST(RcseShellRaces, ConfigurationChangesWhileTheServiceStopsLeaveTheObserverEnded) {
  for (const bool readyBefore : {true, false}) {
    SCOPED_TRACE(readyBefore ? "ready before the stop" : "ready during the stop");
    ShellRoot root;
    std::atomic<EndHookedObserver*> made{nullptr};
    RcseService::SetObserverFactory([&made](const RcseObserverParts& parts) {
      EndHookedObserver* observer = new EndHookedObserver(parts);
      made = observer;
      return SAL::SmartPtr<RcseObserverControl>(SAL::adopt(static_cast<RcseObserverControl*>(observer)));
    });
    auto service = std::make_unique<RcseService>(nullptr);
    RcseService::SetObserverFactory(nullptr);
    EndHookedObserver* observer = made.load();
    ASSERT_NE(observer, nullptr);
    RcseCapabilityMonitor& monitor = service->CapabilityMonitor();
    auto ready = [&monitor] {
      monitor.OnSIMReady("001010123456789", "00101");
      monitor.OnBearerMonitorReady(1);
    };
    if (readyBefore) {
      ready();
      ASSERT_TRUE(observer->real().Context());
    }
    std::atomic<bool> contextAfterReports{false};
    observer->afterFinalDeInit = [&] {
      std::thread device([&] {
        if (!readyBefore) ready();
        monitor.OnRegStatusChanged(5, 0);
        monitor.OnRegStatusChanged(2, 0);
      });
      device.join();
      contextAfterReports = static_cast<bool>(observer->real().Context());
    };
    service->Stop();
    EXPECT_FALSE(contextAfterReports.load()) << "a configuration change signed the ended observer in";
    EXPECT_FALSE(observer->real().Context());
    service.reset();
  }
}

TEST(RcseShellRaces, RefusedInitTellsEveryReport) {
  ShellRoot root;
  RecordingObserverFactory factory(false);
  RcseService service(nullptr);
  std::thread a([&] { service.OnCapabilityMonitorReady(true); });
  std::thread b([&] { service.OnCapabilityMonitorReady(true); });
  a.join();
  b.join();
  EXPECT_EQ(factory.latest()->inits.load(), 2);
}

// Counts the commands the datapath hands it.
class CountingObserver : public IPenlarkUplinkObserver {
 public:
  void DataReceived(CRcseRpcData&) override { ++commands; }
  void ClientConnected() override {}
  void ClientDisconnected() override {}
  std::atomic<int> commands{0};
};

TEST(RcseShellRaces, CloseAndOpenWhileCommandsArrive) {
  ShellRoot root;
  CountingObserver observer;
  RcseIpcDatapath& datapath = RcseIpcDatapath::GetInstance();
  datapath.Open(&observer);
  phoneapp::PhoneApp app;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) app.SendCommand(1, {{3, "+1"}});
    done = true;
  });
  while (!done) {
    datapath.Close();
    datapath.Open(&observer);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sender.join();
  datapath.Close();
  EXPECT_FALSE(datapath.HasBridge());
  EXPECT_EQ(datapath.ObserverCount(), 0u);
}

// Closes the datapath from inside a command, on the bridge's thread.
class ClosingObserver : public IPenlarkUplinkObserver {
 public:
  void DataReceived(CRcseRpcData&) override {
    RcseIpcDatapath::GetInstance().Close();
    ++commands;
  }
  void ClientConnected() override {}
  void ClientDisconnected() override {}
  std::atomic<int> commands{0};
};

TEST(RcseShellRaces, CloseOnTheBridgeThreadKeepsTheUplinkItRunsIn) {
  ShellRoot root;
  ClosingObserver observer;
  RcseIpcDatapath& datapath = RcseIpcDatapath::GetInstance();
  datapath.Open(&observer);
  phoneapp::PhoneApp app;
  EXPECT_EQ(app.SendCommand(111, {}), 0u);
  EXPECT_EQ(observer.commands.load(), 1);
  EXPECT_EQ(datapath.ObserverCount(), 0u);
  EXPECT_TRUE(datapath.HasBridge());
  datapath.Close();
  EXPECT_FALSE(datapath.HasBridge());
}

TEST(RcseShellRaces, EventsWhileCommandsAreDispatched) {
  ShellRoot root;
  // The simulated modem's SIM: without one the service never becomes ready.
  ASSERT_NO_FATAL_FAILURE(rcsetest::writeDevice(root, rcsetest::kDevice));
  RecordingObserverFactory factory(true);
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  auto service = std::make_unique<RcseService>(nullptr);
  ASSERT_EQ(service->Start(), 1);
  ASSERT_EQ(app.ConnectUplink(), 0u);
  // Commands reach the observer once the service is ready (reported from
  // the bearer monitor's thread, after Start returns).
  ASSERT_TRUE(testsupport::waitUntil([&] { return factory.latest() && factory.latest()->Has("Start"); }, 5000));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done) {
      RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
      event.Record().SetCode(63);
      event.Record().SetText3("+1");
      event.Enqueue();
    }
  });
  for (int i = 0; i < 100; ++i) app.SendCommand(1, {{3, "+2"}, {4, "t"}, {22, "1"}});
  done = true;
  producer.join();
  EXPECT_TRUE(testsupport::waitUntil([&] { return factory.latest()->Calls().size() >= 100; }, 5000));
  service->Stop();
  service.reset();
  app.StopDownlinks();
}

TEST(RcseShellRaces, CommandsWhileTheServiceEndsWithoutStop) {
  // The service's own observer, ready and provisioning; the application
  // keeps sending commands while the service is destroyed without a Stop.
  ShellRoot root;
  ASSERT_NO_FATAL_FAILURE(rcsetest::writeDevice(root, rcsetest::kDevice));
  phoneapp::PhoneApp app;
  std::unique_ptr<RcseServiceInterface> service;
  ASSERT_NO_FATAL_FAILURE(rcsetest::startServiceWithHub(app, service));
  ASSERT_EQ(app.ConnectUplink(), 0u);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !rcsetest::commandsFrom(app, "app", 1051).empty(); }, 10000));
  testsupport::RacingThread commands([&] {
    app.SendCommand(23, {});
    app.SendCommand(1, {{3, "+2"}, {4, "t"}, {22, "1"}});
  });
  service.reset();
  commands.finish();
  EXPECT_FALSE(RcseIpcDatapath::GetInstance().HasBridge());
  app.StopDownlinks();
}

}  // namespace
