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
#include "support/RacingThread.h"

namespace {

using namespace observertest;

// Holds the first video-share "unregistered" report after arm() until
// open(): the client report that made it stays in flight meanwhile.
struct GatedRecorder : Recorder {
  void OnLocalUnRegistered() override {
    Recorder::OnLocalUnRegistered();
    std::unique_lock<std::mutex> hold(gateLock);
    if (!armed) return;
    armed = false;
    inside = true;
    gateChanged.notify_all();
    gateChanged.wait(hold, [this] { return opened; });
  }
  void arm() {
    std::lock_guard<std::mutex> hold(gateLock);
    armed = true;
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
  using Recorder::OnLocalUnRegistered;

  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool armed = false, inside = false, opened = false;
};

class RcseObserverLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcseStack::StoreIMSI(kImsi);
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

  testsupport::RcseTraceToFile trace;
  ObserverMonitor monitor;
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

}  // namespace
