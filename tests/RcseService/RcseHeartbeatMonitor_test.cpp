// The heartbeat monitor: silence measured on its own clock, heartbeat
// requests through the manufacturer trigger, and the event cache flushed to
// the stand-in application.
#include <gtest/gtest.h>

#include <atomic>

#include "Platform/ManufacturerTrigger.h"
#include "RcseService/RcseHubWatcher.h"
#include "RcseService/RcseServiceProxy.h"
#include "RcseService/RcseShellDoubles.h"
#include "support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

using shelltest::ShellRoot;

// Records the start calls the monitor makes and lets a test choose the answer to IsServiceStarted.
// OnServiceStart only counts and leaves started alone, so a test that needs a running service sets
// the flag itself.
struct FakeStarter : RcseServiceStarter {
  bool OnServiceStart() override {
    ++starts;
    return true;
  }
  bool IsServiceStarted() override { return started; }
  std::atomic<int> starts{0};
  std::atomic<bool> started{false};
};

TEST(RcseHeartbeatMonitor, SilenceOfAnHourIsAliveThenThreeRequestsThenDead) {
  ShellRoot root;
  ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
  std::atomic<uint64_t> now{5000000};
  FakeStarter starter;
  // The clock reads now on each call, so the test moves time by assigning to it and never sleeps.
  RcseHeartbeatMonitor monitor(&starter, [&] { return now.load(); });
  monitor.OnHeartbeatReceived(1);  // last heartbeat at 5,000,000
  RcseAppLiveness result;
  // Exactly one hour of silence still counts as alive; one millisecond more, at 3600001 below, is
  // the first value past the limit.
  now = 5000000 + 3600000;
  monitor.IsOneAlive(result);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.nextWait, 3600000u);
  const uint32_t before = Platform::manufacturerTriggerCount();
  now = 5000000 + 3600001;
  // Past the limit the status is 2 three times with a 30-second wait, then 1 with an hour's wait.
  // The fifth row shows that the round of requests begins again after status 1.
  const std::pair<int32_t, uint32_t> expected[] = {{2, 30000}, {2, 30000}, {2, 30000}, {1, 3600000}, {2, 30000}};
  for (const auto& e : expected) {
    monitor.IsOneAlive(result);
    EXPECT_EQ(result.status, e.first);
    EXPECT_EQ(result.nextWait, e.second);
  }
  // Five checks but four triggers: the check that answers 1 sends no request.
  EXPECT_EQ(Platform::manufacturerTriggerCount(), before + 4);
  EXPECT_EQ(Platform::lastManufacturerTrigger(), u"vesmo.rcse.event3");
}

TEST(RcseHeartbeatMonitor, AliveButNeverStartedWaits) {
  ShellRoot root;
  FakeStarter starter;
  // The clock stands at 100 ms, far below the hour, so the status 2 here comes from the starter
  // saying it has not started. The long wait and the zero requests tell it apart from the status 2
  // of silence.
  RcseHeartbeatMonitor monitor(&starter, [] { return uint64_t{100}; });
  RcseAppLiveness result;
  monitor.IsOneAlive(result);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.nextWait, 3600000u);
  EXPECT_EQ(monitor.Requests(), 0u);
  monitor.OnHeartbeatReceived(2063);  // no identifier file: nothing starts
  EXPECT_EQ(starter.starts.load(), 0);
  ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
  monitor.OnHeartbeatReceived(2063);
  EXPECT_EQ(starter.starts.load(), 1);
}

TEST(RcseHeartbeatMonitor, FifteenEventsAreKeptAndFlushedInOrder) {
  ShellRoot root;
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  RcseIpcDatapath::GetInstance().Open(nullptr);
  ASSERT_EQ(app.ConnectUplink(), 0u);
  FakeStarter starter;
  starter.started = true;
  RcseHeartbeatMonitor monitor(&starter);
  const uint32_t before = Platform::manufacturerTriggerCount();
  // One event more than the cache holds: 1000 to 1014 are kept and 1015 is dropped, yet each of
  // the 16 calls still fires the trigger.
  for (int i = 0; i < 16; ++i) {
    RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
    event.Record().SetCode(1000 + i);
    ASSERT_GT(event.Record().Encode(), 0);
    EXPECT_EQ(monitor.WaitForHeartbeat(event, "001010123456789", 1), 0);
  }
  EXPECT_EQ(Platform::manufacturerTriggerCount(), before + 16);
  EXPECT_EQ(monitor.CachedEvents(), 15u);
  // Emptied just before the heartbeat, so that the commands counted below come from the flush.
  app.ClearEvents();
  monitor.OnHeartbeatReceived(2063);
  EXPECT_EQ(monitor.CachedEvents(), 0u);
  std::vector<int32_t> codes;
  auto commands = [&] {
    // The wait may run this lambda many times; without the clear, codes from earlier rounds would
    // be counted again.
    codes.clear();
    for (const phoneapp::Event& e : app.Events())
      if (e.kind == "command") codes.push_back(e.code);
    return codes.size() >= 15;
  };
  EXPECT_TRUE(testsupport::waitUntil(commands, 5000));
  // The wait ends at 15 or more, so this catches a surplus and also guards the indexing in the
  // loop below.
  ASSERT_EQ(codes.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(codes[i], 1000 + i);
  app.StopDownlinks();
}

}  // namespace
