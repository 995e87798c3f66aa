// The observer's context against de-initialisation on another thread: a
// client report or a command that took the context before DeInit ended it
// goes on with a context that is still alive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/OS/Device.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "RcseObserverDoubles.h"
#include "support/LogGate.h"
#include "support/RacingThread.h"

namespace {

using namespace observertest;

// Holds the first report of the armed kind after arm() until open(): the
// video-share "unregistered" report (a client report stays in flight
// meanwhile), the application's "registering" event (a provisioning success
// about to sign in) or the read of the proxy (a manual sign-in loading its
// configuration).
struct GatedRecorder : Recorder {
  enum class Gate { VsUnregistered, Registering, Proxy };
  void OnLocalUnRegistered() override {
    Recorder::OnLocalUnRegistered();
    pass(Gate::VsUnregistered);
  }
  void OnLocaRegistering() override {
    Recorder::OnLocaRegistering();
    pass(Gate::Registering);
  }
  void pass(Gate at) {
    std::unique_lock<std::mutex> hold(gateLock);
    if (!armed || gate != at) return;
    armed = false;
    inside = true;
    gateChanged.notify_all();
    gateChanged.wait(hold, [this] { return opened; });
  }
  void arm(Gate at = Gate::VsUnregistered) {
    std::lock_guard<std::mutex> hold(gateLock);
    armed = true;
    gate = at;
  }
  void waitInside() {
    std::unique_lock<std::mutex> hold(gateLock);
    gateChanged.wait(hold, [this] { return inside; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(gateLock);
    opened = true;
    gateChanged.notify_all();
  }
  // Closed and disarmed again, for the next case.
  void reset() {
    std::lock_guard<std::mutex> hold(gateLock);
    armed = inside = opened = false;
  }
  using Recorder::OnLocalUnRegistered;
  // The application is told its own capabilities (event 65).
  void OnLocalCapsChanged(uint32_t caps) override {
    add("own caps");
    Recorder::OnLocalCapsChanged(caps);
  }

  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool armed = false, inside = false, opened = false;
  Gate gate = Gate::VsUnregistered;
};

// The phone-side configuration, whose proxy read passes the recorder's gate.
struct GatedMonitor : ObserverMonitor {
  std::string GetProxyAddress() override {
    if (gate) gate->pass(GatedRecorder::Gate::Proxy);
    return ObserverMonitor::GetProxyAddress();
  }
  GatedRecorder* gate = nullptr;
};

class RcseObserverLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcseStack::StoreIMSI(kImsi);
    monitor.gate = &recorder;
    monitor.enabled = false;
    observer = SAL::adopt(new RcseObserver(&recorder, &recorder, &recorder, &recorder, &monitor));
  }
  void TearDown() override {
    recorder.open();
    if (observer) observer->quit();
    observer.clear();
    SIP::MediaSessionTrackerImpl::releaseInstance();
  }
  // A context with the service on but nothing started (Start is not run:
  // the recorder knows no observer).
  void initQuietly() {
    monitor.enabled = true;
    ASSERT_TRUE(observer->Init());
    ASSERT_NE(observer->Context(), nullptr);
  }
  // For a table's next case: a fresh observer of that provisioning type, its
  // recorder emptied and disarmed, initialised quietly.
  void restartQuietly(int32_t provisioning) {
    TearDown();
    recorder.clear();
    recorder.reset();
    monitor.type = provisioning;
    SetUp();
    ASSERT_NO_FATAL_FAILURE(initQuietly());
  }

  testsupport::RcseTraceToFile trace;
  GatedMonitor monitor;
  GatedRecorder recorder;
  SAL::SmartPtr<RcseObserver> observer;
};

TEST_F(RcseObserverLifetimeTest, ClientReportInFlightOutlivesDeInit) {
  ASSERT_NO_FATAL_FAILURE(initQuietly());
  recorder.arm();
  // The client reports being unregistered; the report stops at the
  // video-share application while it still holds the context.
  std::thread report([this] { observer->onClientStateChange(SIP::CLIENT_REGISTERED, SIP::CLIENT_UNREGISTERED); });
  recorder.waitInside();
  // The service is turned off: DeInit cannot sign in again and ends the
  // context; its Stop asks the report to look at the context once more.
  monitor.enabled = false;
  observer->DeInit(false);
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(recorder.has("uninitialized"));
  recorder.open();
  report.join();
  EXPECT_TRUE(recorder.has("84 1100"));
}

TEST_F(RcseObserverLifetimeTest, CommandsWhileContextsComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(initQuietly());
  testsupport::RacingThread commands([this] {
    char userPart[64] = {};
    observer->GetCurrentRcseServices("+491701110002", userPart);
    observer->DiscoverRcseServices("+491701110003");
    observer->QueryLocalRegistration();
    observer->IsVsActive();
  });
  for (int round = 0; round < 10; ++round) {
    observer->DeInit(true);
    ASSERT_EQ(observer->Context(), nullptr);
    ASSERT_TRUE(observer->Init());
  }
  commands.finish();
  EXPECT_GT(commands.rounds(), 0);
}

TEST_F(RcseObserverLifetimeTest, ConfigurationTakenWhileDeInitEndsTheContext) {
  // A provisioning report holds the context and builds its services from the
  // configuration, again and again, while DeInit on this thread ends the
  // context: the end and the building never touch the parts at once, and
  // once the context has ended nothing more is built.
  ASSERT_NO_FATAL_FAILURE(initQuietly());
  SAL::SmartPtr<RcseObserverContext> context = observer->Context();
  testsupport::RacingThread provisioning([&context] { context->UseConfig(); });
  observer->DeInit(true);
  EXPECT_EQ(observer->Context(), nullptr);
  provisioning.finish();
  EXPECT_GT(provisioning.rounds(), 0);
  SAL::SmartPtr<RCS::RcsServices> ended = context->Services();
  context->UseConfig();
  EXPECT_EQ(context->Services(), ended);
  context.clear();
}

TEST_F(RcseObserverLifetimeTest, ConfigurationInFlightAcrossTheEndSignsNothingIn) {
  // A provisioning success, or a manual sign-in, has taken the context and
  // is held while it configures the client; DeInit ends the context
  // meanwhile. Once let go, the report signs the ended client in no more
  // and tells the phone side of no service ready.
  struct Case {
    const char* name;
    int32_t provisioning;
    GatedRecorder::Gate gate;
    void (*report)(RcseObserver&);
  };
  const Case cases[] = {
      {"provisioning success", EProvisionTypeAuto, GatedRecorder::Gate::Registering,
       [](RcseObserver& o) { o.onProvisioningSucceeded(); }},
      {"manual sign-in", EProvisionTypeManual, GatedRecorder::Gate::Proxy, [](RcseObserver& o) { o.Start(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartQuietly(c.provisioning));
    SAL::SmartPtr<SIP::SIPClient> client = observer->Context()->Client();
    recorder.arm(c.gate);
    std::thread report([this, &c] { c.report(*observer); });
    recorder.waitInside();
    observer->DeInit(true);
    ASSERT_EQ(observer->Context(), nullptr);
    recorder.clear();
    recorder.open();
    report.join();
    EXPECT_FALSE(recorder.has("100"));
    EXPECT_EQ(observer->CurrentState(), RcseObserver::EStateShuttingDown);
    EXPECT_EQ(client->getState(), SIP::CLIENT_UNREGISTERED);
    client.clear();
  }
}

TEST_F(RcseObserverLifetimeTest, ConfigurationEndedMidwayTellsNoCapabilities) {
  // A provisioning success, or a manual sign-in, is held while it builds the
  // context's services; DeInit ends the context meanwhile. Once let go, the
  // report finishes the configuration of the ended client without telling
  // the application its own capabilities.
  struct Case {
    const char* name;
    int32_t provisioning;
    void (*report)(RcseObserver&);
  };
  const Case cases[] = {
      {"provisioning success", EProvisionTypeAuto, [](RcseObserver& o) { o.onProvisioningSucceeded(); }},
      {"manual sign-in", EProvisionTypeManual, [](RcseObserver& o) { o.Start(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartQuietly(c.provisioning));
    {
      testsupport::LogGate building("rcs.services", SAL::LOG_INFO, "RCS::RcsServicesImpl::RcsServicesImpl");
      std::thread report([this, &c] { c.report(*observer); });
      const bool held = building->waitHeld(std::chrono::seconds(30));
      if (held) {
        observer->DeInit(true);
        EXPECT_EQ(observer->Context(), nullptr);
        EXPECT_TRUE(recorder.has("uninitialized"));
        recorder.clear();
      }
      building->open();
      report.join();
      ASSERT_TRUE(held);
    }
    EXPECT_FALSE(recorder.has("own caps"));
    EXPECT_FALSE(recorder.has("100"));
  }
}

}  // namespace
