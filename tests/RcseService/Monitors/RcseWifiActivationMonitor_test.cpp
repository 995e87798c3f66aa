// The Wi-Fi activation monitor and its periodic task on a virtual clock,
// with a Wi-Fi power stand-in: the idle time, restarts, dormancy, and the
// retries of a failed activation.
#include "RcseService/RcseWifiActivationMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseTraceFixture.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Platform::VirtualMonitorClock;

struct FakeWifiPower : Platform::WifiPower {
  std::atomic<bool> fail{false};
  std::atomic<int> activations{0}, dormant{0};
  bool setActive(Handle& handle) override {
    ++activations;
    if (fail) return false;
    handle = 42;
    return true;
  }
  void setDormant(Handle handle) override {
    EXPECT_EQ(handle, 42u);
    ++dormant;
  }
};

struct CountingClient : RcsePeriodicTaskClient {
  VirtualMonitorClock* clock = nullptr;
  std::mutex lock;
  std::vector<int64_t> calledAt;  // virtual seconds
  int32_t answer = 0;
  int32_t PeriodicTaskExecute() override {
    std::lock_guard<std::mutex> hold(lock);
    calledAt.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count());
    return answer;
  }
  std::vector<int64_t> calls() {
    std::lock_guard<std::mutex> hold(lock);
    return calledAt;
  }
};

// A virtual clock that tells when a wait ran out, and that holds the next
// reading of the time on a thread armed for it until opened.
struct HeldClock : VirtualMonitorClock {
  TimePoint now() override {
    {
      std::unique_lock<std::mutex> hold(gateLock);
      if (armedFor == std::this_thread::get_id()) {
        armedFor = std::thread::id();
        inside = true;
        changed.notify_all();
        changed.wait(hold, [this] { return opened; });
      }
    }
    return VirtualMonitorClock::now();
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, TimePoint deadline,
                 const std::function<bool()>& done) override {
    const bool signalled = VirtualMonitorClock::waitUntil(lock, signal, deadline, done);
    if (!signalled) {
      std::lock_guard<std::mutex> hold(gateLock);
      ++timeouts;
      changed.notify_all();
    }
    return signalled;
  }
  void armHere() {
    std::lock_guard<std::mutex> hold(gateLock);
    armedFor = std::this_thread::get_id();
  }
  void waitInside() {
    std::unique_lock<std::mutex> hold(gateLock);
    changed.wait(hold, [this] { return inside; });
  }
  void waitTimeouts(int n) {
    std::unique_lock<std::mutex> hold(gateLock);
    changed.wait(hold, [&] { return timeouts >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(gateLock);
    opened = true;
    changed.notify_all();
  }
  std::mutex gateLock;
  std::condition_variable changed;
  std::thread::id armedFor;
  bool inside = false, opened = false;
  int timeouts = 0;
};

class RcseWifiActivationMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared)); }
  // Waits until a wait ends at now + d, then moves the clock by d.
  void advanceToWait(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock.waitForDeadline(clock.now() + d));
    clock.advance(d);
  }
  void setBearer(int32_t bearer) { configuration.StoreBearer(bearer); }

  testsupport::RcseTraceToFile trace;
  VirtualMonitorClock clock;
  FakeWifiPower power;
  RcseConfigurationMonitor configuration;
};

TEST_F(RcseWifiActivationMonitorTest, IdleTimeFromTheKey) {
  const struct {
    const char* value;
    uint32_t expected;
  } cases[] = {{nullptr, 120000},
               {"0", 120000},
               {"-5", 120000},
               {"30", 30000},
               // Longer than the milliseconds a 32-bit time holds (about 49.7
               // days): the longest it holds, not a wrapped remainder (704 ms).
               {"4294968", 4294967295u},
               {"2147483647", 4294967295u}};
  for (const auto& c : cases) {
    if (c.value) configuration.StoreConfigValue("Vesmo.Rcse.WifiActiveWhenIdleTime", c.value);
    RcseWifiActivationMonitor monitor(&configuration, &power, &clock);
    EXPECT_EQ(monitor.IdleTime(), c.expected) << (c.value ? c.value : "absent");
  }
}

TEST_F(RcseWifiActivationMonitorTest, IdleTimeOutSetsDormantOnce) {
  configuration.StoreConfigValue("Vesmo.Rcse.WifiActiveWhenIdleTime", "30");
  RcseWifiActivationMonitor monitor(&configuration, &power, &clock);
  ASSERT_TRUE(monitor.Start());
  EXPECT_EQ(power.activations, 1);
  // Within 2 s nothing restarts, nothing activates again.
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + 30000ms));
  clock.advance(1000ms);
  EXPECT_FALSE(monitor.Start());
  EXPECT_EQ(power.activations, 1);
  // After 5 s the idle time starts again from then.
  clock.advance(4000ms);
  EXPECT_FALSE(monitor.Start());
  advanceToWait(30000ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !monitor.IsRunning(); }, 5000));
  EXPECT_EQ(power.dormant, 1);
  EXPECT_TRUE(trace.contains("Thread ended."));
  EXPECT_TRUE(trace.contains("Restarting wait"));
  EXPECT_EQ(monitor.Stop(), 0);
  EXPECT_EQ(power.dormant, 1);
}

TEST_F(RcseWifiActivationMonitorTest, StopWhileWaitingSetsDormantOnlyOnce) {
  RcseWifiActivationMonitor monitor(&configuration, &power, &clock);
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(clock.waitForWaiters(1));
  EXPECT_EQ(monitor.Stop(), 1);
  EXPECT_EQ(power.dormant, 1);
  EXPECT_FALSE(monitor.IsRunning());
  EXPECT_EQ(monitor.Stop(), 0);
  EXPECT_EQ(power.dormant, 1);
}

TEST_F(RcseWifiActivationMonitorTest, FailedActivationRetriesAt3_6_9WhileOnWifi) {
  setBearer(100);
  power.fail = true;
  RcseWifiActivationMonitor monitor(&configuration, &power, &clock);
  EXPECT_FALSE(monitor.Start());
  EXPECT_TRUE(monitor.Task().IsRunning());
  for (int i = 0; i < 3; ++i) advanceToWait(3000ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !monitor.Task().IsRunning(); }, 5000));
  EXPECT_EQ(power.activations, 4);
  EXPECT_TRUE(trace.contains("Retry done too many times. Terminate this task."));

  // The bearer leaves Wi-Fi before the first retry: it ends satisfied.
  EXPECT_FALSE(monitor.Start());
  setBearer(0);
  advanceToWait(3000ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !monitor.Task().IsRunning(); }, 5000));
  EXPECT_EQ(power.activations, 5);

  // A retry that succeeds starts the idle thread and ends the retries.
  setBearer(100);
  EXPECT_FALSE(monitor.Start());
  power.fail = false;
  advanceToWait(3000ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return monitor.IsRunning() && !monitor.Task().IsRunning(); }, 5000));
  EXPECT_EQ(monitor.Stop(), 1);
}

TEST_F(RcseWifiActivationMonitorTest, StopEndsPendingRetries) {
  setBearer(100);
  power.fail = true;
  RcseWifiActivationMonitor monitor(&configuration, &power, &clock);
  EXPECT_FALSE(monitor.Start());
  ASSERT_TRUE(clock.waitForWaiters(1));
  EXPECT_EQ(monitor.Stop(), 0);
  EXPECT_FALSE(monitor.Task().IsRunning());
  EXPECT_EQ(power.activations, 1);
}

TEST_F(RcseWifiActivationMonitorTest, StartAndStopRaceTheIdleThread) {
  configuration.StoreConfigValue("Vesmo.Rcse.WifiActiveWhenIdleTime", "3");
  RcseWifiActivationMonitor monitor(&configuration, &power, &clock);
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock.advance(1000ms);
      std::this_thread::yield();
    }
  });
  std::thread starter([&] {
    for (int i = 0; i < 200; ++i) monitor.Start();
  });
  for (int i = 0; i < 100; ++i) monitor.Stop();
  starter.join();
  done = true;
  ticker.join();
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
  EXPECT_EQ(power.dormant.load() <= power.activations.load(), true);
}

TEST_F(RcseWifiActivationMonitorTest, StartAsTheIdleTimeRunsOutKeepsWifiActive) {
  // The service asks for Wi-Fi again just as the idle time runs out: the
  // request restarts the idle time before the idle thread has handled the
  // end of its wait. Wi-Fi stays active and the idle time starts again.
  configuration.StoreConfigValue("Vesmo.Rcse.WifiActiveWhenIdleTime", "30");
  HeldClock held;
  RcseWifiActivationMonitor monitor(&configuration, &power, &held);
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(held.waitForDeadline(held.now() + 30000ms));
  std::thread again([&] {
    held.armHere();
    EXPECT_FALSE(monitor.Start());
  });
  held.waitInside();
  held.advance(30000ms);
  held.waitTimeouts(1);
  held.open();
  again.join();
  // Either the wait starts again or the thread ends.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return !monitor.IsRunning() || !held.deadlines().empty(); }, 5000));
  EXPECT_EQ(power.dormant, 0);
  EXPECT_TRUE(monitor.IsRunning());
  EXPECT_EQ(monitor.Stop(), 1);
  EXPECT_EQ(power.dormant, 1);
}

TEST(RcsePeriodicTaskTest, ThreeAttemptsThreeSecondsApart) {
  VirtualMonitorClock clock;
  CountingClient client;
  client.clock = &clock;
  RcsePeriodicTask task(&client, &clock);
  task.TryAfter();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.waitForDeadline(clock.now() + 3000ms));
    if (i == 0) task.TryAfter();  // armed: nothing changes
    clock.advance(3000ms);
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return !task.IsRunning(); }, 5000));
  EXPECT_EQ(client.calls(), (std::vector<int64_t>{3, 6, 9}));

  // Satisfied at once: one call.
  client.answer = 1;
  task.TryAfter();
  ASSERT_TRUE(clock.waitForDeadline(clock.now() + 3000ms));
  clock.advance(3000ms);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !task.IsRunning(); }, 5000));
  EXPECT_EQ(client.calls().size(), 4u);

  // Stopped during the wait: no call.
  task.TryAfter();
  ASSERT_TRUE(clock.waitForWaiters(1));
  task.Stop();
  EXPECT_FALSE(task.IsRunning());
  EXPECT_EQ(client.calls().size(), 4u);
  task.Stop();  // not running: returns at once
}

}  // namespace
