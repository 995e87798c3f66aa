/*
 * Exercises the timer manager mostly on the real clock with its own timer thread. A test arms
 * timers for a recording handler, waits until enough callbacks are on record, then compares their
 * names, arguments, order and threads. Where exact control over time matters, the manager is quit
 * first or made virtual, and due timers are fired by hand on the calling thread. The handler's
 * call list is shared between the two threads, so it is reached under a lock and handed out as a
 * copy. Tests with a live timer thread mostly end in finish(), so that the thread has let go of
 * the manager before the locals go away. The last test drives the worker thread base class
 * directly.
 */
#include "SAL/OS/TimerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Thread.h"
#include "SAL/OS/Time.h"
#include "support/LogCapture.h"

using namespace SAL;

namespace {

// Records what reaches a handler, and on which thread.
class RecordingHandler : public TimerHandler {
 public:
  // One callback as it arrived. The name is copied into a std::string so that it outlives the
  // callback; arg is kept as the bare pointer, because the tests compare only its address.
  struct Call {
    bool cancel;
    std::string name;
    void* arg;
    uint32_t thread;
  };

  void onTimer(uint64_t id, void* arg, const aString& name) override {
    EXPECT_EQ(id, 0u);
    // Sleep and hook run before the lock is taken: a hook may quit the manager, which calls
    // onTimerCancel on this same thread and takes m_lock there. Recording comes last, so once
    // waitFor(n) returns, the hook of the nth call has finished.
    if (blockMs) Thread::sleep(blockMs);
    if (onFire) onFire(name);
    MutexLock lock(m_lock);
    m_calls.push_back({false, name.c_str(), arg, Thread::currentId()});
    m_signal.broadcast();
  }
  void onTimerCancel(uint64_t id, void* arg, const aString& name) override {
    EXPECT_EQ(id, 0u);
    MutexLock lock(m_lock);
    // Cancellations go into the same list as firings, so tests can check how the two interleave,
    // for example a cancel at index 0 and a firing at index 1.
    m_calls.push_back({true, name.c_str(), arg, Thread::currentId()});
    m_signal.broadcast();
  }

  // Waits until n calls were recorded (5 s at most).
  bool waitFor(size_t n) {
    // n is a total since the handler was created and counts firings and cancellations alike. After
    // waitFor(1), waiting for one more call therefore means waitFor(2).
    MutexLock lock(m_lock);
    // The deadline is fixed once. Starting a fresh 5 s after each wakeup would let a stream of
    // unrelated calls stretch the wait.
    const int64_t end = Time::currentTimeMs() + 5000;
    while (m_calls.size() < n) {
      const int64_t left = end - Time::currentTimeMs();
      // Tested while still signed: a negative remainder cast to uint32_t below would become a wait
      // of many days.
      if (left <= 0) return false;
      m_signal.wait(m_lock, uint32_t(left));
    }
    return true;
  }
  std::vector<Call> calls() {
    // The copy is made under the lock, so callers can walk it while the timer thread goes on
    // recording.
    MutexLock lock(m_lock);
    return m_calls;
  }
  std::vector<std::string> fired() {
    std::vector<std::string> names;
    for (auto& c : calls())
      if (!c.cancel) names.push_back(c.name);
    return names;
  }
  std::vector<std::string> cancelled() {
    std::vector<std::string> names;
    for (auto& c : calls())
      if (c.cancel) names.push_back(c.name);
    return names;
  }

  // Atomic because a test changes it between timers while the timer thread is running.
  std::atomic<uint32_t> blockMs{0};
  // Not guarded by anything, so it has to be set before the first timer is armed; the timer thread
  // reads it in each onTimer.
  std::function<void(const aString&)> onFire;

 private:
  Mutex m_lock;
  Condition m_signal;
  std::vector<Call> m_calls;
};

SmartPtr<RecordingHandler> newHandler() {
  SmartPtr<RecordingHandler> h;
  // attach() takes over the reference that the new object starts with, instead of adding one.
  h.attach(new RecordingHandler);
  return h;
}

SmartPtr<TimerManager> newManager() {
  SmartPtr<TimerManager> m;
  // Taking over the first reference matters here, since finish() expects the count to come down to
  // exactly 1.
  m.attach(new TimerManager);
  return m;
}

// Opens the channel to debug and collects its lines while it lives.
struct ChannelCapture : testsupport::LogCapture {
  // Declare it ahead of the manager in a test: it then listens before the first timer is armed and
  // is destroyed after the manager.
  explicit ChannelCapture(const char* channel) : LogCapture(channel, LOG_DEBUG) {}
};

// Ends a manager and waits until only the test holds it.
void finish(SmartPtr<TimerManager>& manager) {
  manager->quit();
  // The timer thread may keep its reference for a moment after quit(), above all when quit() was
  // called on that thread and could not join it. 2500 rounds of 2 ms give it at least 5 s.
  for (int i = 0; i < 2500 && manager->getRefCount() > 1; ++i) Thread::sleep(2);
  EXPECT_EQ(manager->getRefCount(), 1);
}

}  // namespace

TEST(TimerManager, NamedTimersFireOnTheManagerThreadInDueOrder) {
  auto manager = newManager();
  auto handler = newHandler();
  int a = 1, b = 2, c = 3;
  // Spaced widely enough that arming all three takes less than one gap even
  // on a loaded machine.
  EXPECT_TRUE(manager->setTimer(900, handler.get(), &c, "c"));
  EXPECT_TRUE(manager->setTimer(300, handler.get(), &a, "a"));
  EXPECT_TRUE(manager->setTimer(600, handler.get(), &b, "b"));
  ASSERT_TRUE(handler->waitFor(3));
  // The timers were armed as c, a, b, so a queue that merely kept the arming order would fail
  // here.
  EXPECT_EQ(handler->fired(), (std::vector<std::string>{"a", "b", "c"}));
  const auto calls = handler->calls();
  EXPECT_EQ(calls[0].arg, &a);
  EXPECT_EQ(calls[2].arg, &c);
  for (auto& call : calls) {
    // No callback may run on the test's thread; the next check ties them all to a single other
    // thread.
    EXPECT_NE(call.thread, Thread::currentId());
    EXPECT_EQ(call.thread, calls[0].thread) << "all on the one timer thread";
  }
  EXPECT_EQ(manager->getTimerCount(), 0);
  finish(manager);
}

TEST(TimerManager, DelayZeroFiresAtOnce) {
  auto manager = newManager();
  auto handler = newHandler();
  const int64_t start = Time::currentTimeMs();
  manager->setTimer(0, handler.get(), nullptr);
  ASSERT_TRUE(handler->waitFor(1));
  EXPECT_LT(Time::currentTimeMs() - start, 1000);
  // A timer armed without a name reports an empty one.
  EXPECT_EQ(handler->fired(), (std::vector<std::string>{""}));
  finish(manager);
}

TEST(TimerManager, EqualDueTimesFireInReverseOrderOfArming) {
  auto manager = newManager();
  // After quit() the manager still accepts timers, but no thread takes them, so they stay queued
  // until fireDueTimers is called.
  manager->quit();  // fire by hand, with full control over the time
  auto handler = newHandler();
  // Arm both within one millisecond (retry when the clock ticked between).
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int64_t before = Time::currentTimeMs();
    manager->setTimer(10, handler.get(), nullptr, "first");
    manager->setTimer(10, handler.get(), nullptr, "second");
    // An unchanged clock means both calls saw the same millisecond, hence got the same due time.
    // Otherwise both timers are cancelled and armed again; the cancellations do no harm, as
    // fired() filters them out.
    if (Time::currentTimeMs() == before) break;
    manager->cancelTimer(nullptr, "first");
    manager->cancelTimer(nullptr, "second");
  }
  manager->fireDueTimers(Time::currentTimeMs() + 1000);
  EXPECT_EQ(handler->fired(), (std::vector<std::string>{"second", "first"}));
}

// Hundreds of timers due at the same moment: any of them can be cancelled or
// armed again, and the rest fire newest arming first.
TEST(TimerManager, ManyEqualDueTimesAreCancelledOrReArmedOneByOne) {
  SmartPtr<TimerManager> manager = TimerManager::createVirtual(1000);
  auto handler = newHandler();
  std::vector<std::string> armedOrder;  // names by their last arming
  // Keeps the expected order next to the manager's: a name armed again moves to the end of the
  // list, so each name is listed once, at its latest arming.
  auto arm = [&](const std::string& name) {
    armedOrder.erase(std::remove(armedOrder.begin(), armedOrder.end(), name), armedOrder.end());
    armedOrder.push_back(name);
    manager->setTimer(50, handler.get(), nullptr, name.c_str());
  };
  for (int i = 0; i < 300; ++i) arm("t" + std::to_string(i));
  // Cancels 299, 296, down to 2, which is 100 timers whose number leaves remainder 2 when divided
  // by 3; 200 stay armed.
  for (int i = 299; i >= 0; i -= 3) {
    const std::string name = "t" + std::to_string(i);
    EXPECT_TRUE(manager->cancelTimer(nullptr, name.c_str()));
    armedOrder.erase(std::remove(armedOrder.begin(), armedOrder.end(), name), armedOrder.end());
  }
  for (int i = 1; i < 300; i += 7) {
    const std::string name = "t" + std::to_string(i);
    // Skips numbers cancelled above. 1 is cancelled and armed again, while 8 is passed over
    // because 8 leaves remainder 2.
    if (std::find(armedOrder.begin(), armedOrder.end(), name) == armedOrder.end()) continue;
    EXPECT_TRUE(manager->cancelTimer(nullptr, name.c_str()));
    arm(name);
  }
  EXPECT_EQ(int(armedOrder.size()), manager->getTimerCount());
  manager->fireDueTimers(2000);
  // The clock stood at 1000, so all timers are due at 1050. With equal due times the newest arming
  // fires first, which is the list read backwards.
  EXPECT_EQ(handler->fired(), std::vector<std::string>(armedOrder.rbegin(), armedOrder.rend()));
  EXPECT_EQ(0, manager->getTimerCount());
  manager->quit();
}

TEST(TimerManager, FireDueTimersFiresOnlyDueOnesOnTheCaller) {
  auto manager = newManager();
  manager->quit();
  auto handler = newHandler();
  // Taken before arming, so the true due times lie at or after now plus each delay. At now + 300
  // the 500 ms timer therefore cannot be due yet.
  const int64_t now = Time::currentTimeMs();
  manager->setTimer(500, handler.get(), nullptr, "late");
  manager->setTimer(100, handler.get(), nullptr, "early");
  manager->setTimer(200, handler.get(), nullptr, "middle");
  manager->fireDueTimers(now + 300);
  EXPECT_EQ(handler->fired(), (std::vector<std::string>{"early", "middle"}));
  EXPECT_EQ(handler->calls()[0].thread, Thread::currentId());
  EXPECT_EQ(manager->getTimerCount(), 1);
  EXPECT_GE(manager->getNextEventTimeout(), 1000u) << "at least 1000 even when nearer";
  manager->fireDueTimers(now + 10000);
  EXPECT_EQ(manager->getTimerCount(), 0);
  // 0 means that no timer is waiting. With the floor of 1000 checked above, a near timer cannot be
  // mistaken for an empty queue.
  EXPECT_EQ(manager->getNextEventTimeout(), 0u);
}

TEST(TimerManager, DuplicateNameIsReportedAndCancelHitsTheSecond) {
  ChannelCapture asserts("sal.assert");
  auto manager = newManager();
  auto handler = newHandler();
  int first = 1, second = 2;
  // The second is armed and cancelled long before the first fires.
  manager->setTimer(1000, handler.get(), &first, "dup");
  manager->setTimer(10000, handler.get(), &second, "dup");
  // The duplicate is reported but not refused: both timers are queued, and the name now leads to
  // the second one, which the cancel below removes.
  EXPECT_TRUE(asserts.appender->contains(LOG_ERROR, "Can't set two timers with the same name!"));
  EXPECT_EQ(manager->getTimerCount(), 2);
  EXPECT_TRUE(manager->cancelTimer(&second, "dup"));
  ASSERT_TRUE(handler->waitFor(2));
  const auto calls = handler->calls();
  EXPECT_TRUE(calls[0].cancel);
  EXPECT_EQ(calls[0].arg, &second);
  EXPECT_FALSE(calls[1].cancel);
  EXPECT_EQ(calls[1].arg, &first) << "the first timer still fires";
  EXPECT_FALSE(manager->cancelTimer(&first, "dup")) << "fired timers are gone";
  finish(manager);
}

TEST(TimerManager, DuplicateNameLosesItsMappingWhenTheFirstFires) {
  auto manager = newManager();
  auto handler = newHandler();
  int first = 1, second = 2;
  // Far enough apart that the second is armed before the first fires, even
  // on a loaded machine.
  manager->setTimer(150, handler.get(), &first, "dup");
  manager->setTimer(600, handler.get(), &second, "dup");
  ASSERT_TRUE(handler->waitFor(1));
  // Firing the first timer removed the name's entry, although that entry belonged to the second.
  // The second can no longer be cancelled by name, yet it still fires at its time.
  EXPECT_FALSE(manager->cancelTimer(&second, "dup"));
  ASSERT_TRUE(handler->waitFor(2));
  const auto calls = handler->calls();
  EXPECT_FALSE(calls[1].cancel);
  EXPECT_EQ(calls[1].arg, &second);
  finish(manager);
}

TEST(TimerManager, CancelAndRestartByName) {
  auto manager = newManager();
  auto handler = newHandler();
  EXPECT_FALSE(manager->cancelTimer(nullptr, "absent"));
  manager->setTimer(10000, handler.get(), nullptr, "t");
  EXPECT_TRUE(manager->cancelTimer(nullptr, "t"));
  EXPECT_FALSE(manager->cancelTimer(nullptr, "t"));
  EXPECT_EQ(handler->cancelled(), (std::vector<std::string>{"t"}));

  manager->setTimer(10000, handler.get(), nullptr, "r");
  // Restarting cancels the old timer, with its onTimerCancel call, and arms a new one. The handler
  // then sees three calls in all: cancel "t", cancel "r", fire "r".
  EXPECT_TRUE(manager->restartTimer(20, handler.get(), "r"));
  EXPECT_EQ(manager->getTimerCount(), 1);
  ASSERT_TRUE(handler->waitFor(3));
  EXPECT_EQ(handler->cancelled(), (std::vector<std::string>{"t", "r"}));
  EXPECT_EQ(handler->fired(), (std::vector<std::string>{"r"}));
  finish(manager);
}

TEST(TimerManager, TokensArmCancelAndRearm) {
  auto manager = newManager();
  auto handler = newHandler();
  TimerToken token("retry");
  TimerToken other(nullptr);
  const std::string name = token.getName().c_str();
  // rfind with start position 0 is a prefix test. By default a token extends its base name from an
  // "@" on, so two tokens with the same base differ; a null base becomes "TimerToken".
  EXPECT_EQ(name.rfind("retry@", 0), 0u);
  EXPECT_EQ(std::string(other.getName().c_str()).rfind("TimerToken@", 0), 0u);
  EXPECT_NE(token.getName(), other.getName());
  EXPECT_TRUE(token == name.c_str());
  EXPECT_FALSE(token == "retry");
  // With true as second argument the name is used exactly as given, without the "@" part.
  TimerToken exact("exact", true);
  EXPECT_TRUE(exact == "exact");

  manager->cancel(token);  // not armed: nothing
  int oldArg = 1, newArg = 2;
  manager->setTimer(10000, handler.get(), &oldArg, token);
  EXPECT_TRUE(token.isArmed());
  manager->setTimer(20, handler.get(), &newArg, token);  // cancels the old one first
  ASSERT_TRUE(handler->waitFor(2));
  auto calls = handler->calls();
  EXPECT_TRUE(calls[0].cancel);
  EXPECT_EQ(calls[0].arg, &oldArg);
  EXPECT_EQ(calls[0].name, name);
  EXPECT_FALSE(calls[1].cancel);
  EXPECT_EQ(calls[1].arg, &newArg);
  EXPECT_EQ(calls[1].name, name) << "a token timer fires with the token's name";
  // Asked as soon as the callback is on record, so the token has to be disarmed before onTimer
  // runs, not after it returns.
  EXPECT_FALSE(token.isArmed());

  manager->setTimer(10000, handler.get(), nullptr, token);
  manager->cancel(token);
  EXPECT_FALSE(token.isArmed());
  EXPECT_EQ(handler->cancelled().size(), 2u);
  finish(manager);
}

// Whether a token is armed may be asked on any thread while the timer
// thread fires it and the owner re-arms it. The flags between the test's
// threads are relaxed on purpose: nothing else orders the asker and the
// timer thread, so ThreadSanitizer reports a plain read of the token.
TEST(TimerManager, TokenAskedOnAnotherThreadWhileItFiresAndIsReArmed) {
  auto manager = newManager();
  auto handler = newHandler();
  TimerToken token("asked");
  std::atomic<bool> stop{false};
  std::atomic<int> armedSeen{0};
  std::thread asker([&] {
    while (!stop.load(std::memory_order_relaxed))
      if (token.isArmed()) armedSeen.fetch_add(1, std::memory_order_relaxed);
  });
  constexpr size_t kRounds = 20;
  for (size_t i = 0; i < kRounds; ++i) {
    manager->setTimer(1, handler.get(), nullptr, token);
    // The call count keeps growing, so round i waits for i + 1. Arming again only after the
    // previous firing is what keeps the list of cancellations empty.
    ASSERT_TRUE(handler->waitFor(i + 1));
  }
  stop.store(true, std::memory_order_relaxed);
  asker.join();
  EXPECT_EQ(handler->fired().size(), kRounds);
  EXPECT_TRUE(handler->cancelled().empty());
  EXPECT_FALSE(token.isArmed());
  finish(manager);
}

TEST(TimerManager, DestroyingAnArmedTokenIsReportedAndDropsItsTimer) {
  ChannelCapture timerLog("sal.timer.manager");
  ChannelCapture asserts("sal.assert");
  auto manager = newManager();
  auto handler = newHandler();
  {
    TimerToken token("dropped");
    manager->setTimer(10000, handler.get(), nullptr, token);
  }
  EXPECT_TRUE(timerLog.appender->contains(LOG_ERROR, "TimerToken wasn't cleared for timerName: dropped@"));
  EXPECT_TRUE(asserts.appender->contains(LOG_ERROR, "m_pNode == NULL"));
  EXPECT_EQ(manager->getTimerCount(), 0);
  finish(manager);
  // The destroyed token took its timer along silently: the handler saw neither a firing nor a
  // cancellation, not even from the quit() in finish().
  EXPECT_TRUE(handler->calls().empty());
}

TEST(TimerManager, RemoveAllCancelsOnlyThatHandlersTimers) {
  auto manager = newManager();
  auto mine = newHandler();
  auto theirs = newHandler();
  TimerToken token;
  manager->setTimer(10000, mine.get(), nullptr, "m1");
  // One timer each by name, without a name and by token: removeAll has to find them by handler,
  // whichever way they were armed.
  manager->setTimer(10000, mine.get(), nullptr);
  manager->setTimer(10000, mine.get(), nullptr, token);
  manager->setTimer(10000, theirs.get(), nullptr, "t1");
  manager->removeAll(mine.get());
  EXPECT_EQ(mine->cancelled().size(), 3u);
  EXPECT_FALSE(token.isArmed());
  EXPECT_EQ(manager->getTimerCount(), 1);
  // The name entry went with the timer, so "m1" is unknown now, while the other handler's "t1" can
  // still be cancelled.
  EXPECT_FALSE(manager->cancelTimer(nullptr, "m1"));
  EXPECT_TRUE(manager->cancelTimer(nullptr, "t1"));
  finish(manager);
}

TEST(TimerManager, QuitCancelsPendingTimersAndEndsTheThread) {
  auto manager = newManager();
  auto handler = newHandler();
  TimerToken token("q");
  manager->setTimer(10000, handler.get(), nullptr, "x");
  manager->setTimer(20000, handler.get(), nullptr, token);
  manager->setTimer(5000, handler.get(), nullptr);
  EXPECT_TRUE(manager->isActive());
  manager->quit();
  EXPECT_FALSE(manager->isActive());
  EXPECT_EQ(manager->getWorkerThreadId(), 0u) << "the thread has ended";
  const auto cancelled = handler->cancelled();
  // Stops the test here on a wrong count, because the lines below index the vector. The expected
  // order is by due time, 5000, 10000, 20000, not by arming.
  ASSERT_EQ(cancelled.size(), 3u);
  EXPECT_EQ(cancelled[0], "");  // in due order
  EXPECT_EQ(cancelled[1], "x");
  EXPECT_EQ(cancelled[2], token.getName().c_str());
  for (auto& call : handler->calls()) EXPECT_EQ(call.thread, Thread::currentId()) << "on the cancelling thread";
  EXPECT_FALSE(token.isArmed());
  EXPECT_EQ(manager->getTimerCount(), 0);
  finish(manager);
}

TEST(TimerManager, QuitFromInsideOnTimerDoesNotJoin) {
  auto manager = newManager();
  auto handler = newHandler();
  Event quitReturned;
  // A raw pointer for the hook: another smart pointer would add a reference, and finish() would
  // not see the count reach 1.
  TimerManager* raw = manager.get();
  handler->onFire = [&](const aString& name) {
    if (name == "stop") {
      // This runs on the timer thread. A quit() that joined here would wait for its own thread and
      // never return, so the event below would stay unset.
      raw->quit();
      quitReturned.set();
    }
  };
  manager->setTimer(10000, handler.get(), nullptr, "pending");
  manager->setTimer(10, handler.get(), nullptr, "stop");
  ASSERT_TRUE(quitReturned.wait(5000));
  finish(manager);
  EXPECT_EQ(handler->cancelled(), (std::vector<std::string>{"pending"}));
}

TEST(TimerManager, HandlersMayArmAndCancelFromTheirCallbacks) {
  auto manager = newManager();
  auto handler = newHandler();
  TimerManager* raw = manager.get();
  RecordingHandler* h = handler.get();
  handler->onFire = [&](const aString& name) {
    // Arms a timer while the manager is in the middle of a callback, so the manager must be able
    // to take setTimer calls from its own timer thread at that point.
    if (name == "one") raw->setTimer(5, h, nullptr, "two");
  };
  manager->setTimer(5, handler.get(), nullptr, "one");
  ASSERT_TRUE(handler->waitFor(2));
  EXPECT_EQ(handler->fired(), (std::vector<std::string>{"one", "two"}));
  finish(manager);
}

TEST(TimerManager, SlowHandlersAreLoggedByDuration) {
  ChannelCapture events("sal.timer.event");
  auto manager = newManager();
  auto handler = newHandler();
  handler->blockMs = 5;
  manager->setTimer(0, handler.get(), nullptr, "quick");
  ASSERT_TRUE(handler->waitFor(1));
  // "quick" has finished its sleep by now, since the handler records a call only after sleeping,
  // so the new value affects just "slow".
  handler->blockMs = 120;
  manager->setTimer(0, handler.get(), nullptr, "slow");
  ASSERT_TRUE(handler->waitFor(2));
  // The duration is known only once the handler has returned, which may be after waitFor(2) came
  // back. Finishing first makes sure the line has been logged.
  finish(manager);
  const auto lines = events.appender->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].second.find("slow) blocked timer thread for"), std::string::npos) << lines[0].second;
  // Either level passes, as a loaded machine can stretch the 120 ms.
  EXPECT_TRUE(lines[0].first == LOG_WARN || lines[0].first == LOG_ERROR);
}

TEST(TimerManager, TimerDueDuringABlockingHandlerFiresRightAfter) {
  auto manager = newManager();
  auto handler = newHandler();
  handler->onFire = [&](const aString& name) {
    // "next" falls due after 20 ms, in the middle of this 100 ms sleep. It must neither be lost
    // nor overtake the running handler.
    if (name == "block") Thread::sleep(100);
  };
  manager->setTimer(0, handler.get(), nullptr, "block");
  manager->setTimer(20, handler.get(), nullptr, "next");
  ASSERT_TRUE(handler->waitFor(2));
  EXPECT_EQ(handler->fired(), (std::vector<std::string>{"block", "next"}));
  finish(manager);
}

TEST(TimerManager, ReleasedManagerEndsOnceItsTimersFired) {
  auto handler = newHandler();
  // Counted after the handler was made, so the baseline includes it and only the manager and its
  // thread object have to disappear.
  const uint32_t liveBefore = RefCounter::getLiveCount();
  {
    auto manager = newManager();
    manager->setTimer(10, handler.get(), nullptr, "last");
  }  // only the timer thread holds it now
  ASSERT_TRUE(handler->waitFor(1));
  for (int i = 0; i < 2500 && RefCounter::getLiveCount() > liveBefore; ++i) Thread::sleep(2);
  EXPECT_EQ(RefCounter::getLiveCount(), liveBefore) << "manager and its thread object are gone";
}

namespace {
// Runs until the worker is told to stop and counts how often it was started. The 1 ms sleep bounds
// how long a stop goes unnoticed.
class CountingWorker : public WorkerThreadObject {
 public:
  void workerThread() override {
    ++runs;
    while (isActive()) Thread::sleep(1);
  }
  std::atomic<int> runs{0};
};
}  // namespace

TEST(WorkerThreadObject, StartStopAndStartIfIdle) {
  SmartPtr<CountingWorker> worker;
  worker.attach(new CountingWorker);
  EXPECT_FALSE(worker->isActive());
  EXPECT_TRUE(worker->startIfIdle());
  EXPECT_FALSE(worker->startIfIdle()) << "one worker at a time";
  EXPECT_TRUE(worker->isActive());
  worker->stopAndWait();
  EXPECT_FALSE(worker->isActive());
  EXPECT_EQ(worker->runs, 1);
  // No reference may remain from the finished run, or the object would never be freed.
  EXPECT_EQ(worker->getRefCount(), 1);
  EXPECT_TRUE(worker->start("again"));
  // stop(true) has to wait for the thread like stopAndWait(), because the run count and the
  // reference count are checked right after it.
  worker->stop(true);
  EXPECT_EQ(worker->runs, 2);
  EXPECT_EQ(worker->getRefCount(), 1);
}
