/*
 * Exercises the locking primitives by running real threads against each other and checking who
 * gets through. Exclusion is probed from a second thread, because a recursive lock would let its
 * owner in again. Timed waits are checked against a steady clock: a lower bound shows that a
 * timeout really waited, and a generous upper limit keeps a missed wake-up from hanging the run.
 * Helper threads are joined before their results are checked, so plain variables can be read
 * afterwards without a lock.
 */
#include "SAL/OS/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

using namespace SAL;
using Clock = std::chrono::steady_clock;

// These tests take the lock recursively and leave it across statements on
// purpose, which clang's thread-safety analysis does not follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {
// The cast drops fractions, so 29.9 ms reads as 29. The tests compare a 30 ms wait with 25 to
// leave room for this and for timer granularity.
int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
}  // namespace

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
  Mutex mutex;
  mutex.lock();
  mutex.lock();  // the owner may enter again
  std::atomic<bool> otherGotIt{false};
  std::thread other([&] { otherGotIt = mutex.tryLock(); });
  other.join();
  EXPECT_FALSE(otherGotIt);
  mutex.unlock();
  std::thread stillHeld([&] { otherGotIt = mutex.tryLock(); });
  stillHeld.join();
  EXPECT_FALSE(otherGotIt) << "one unlock of two must keep the lock";
  mutex.unlock();
  std::thread free([&] {
    otherGotIt = mutex.tryLock();
    // The thread that took the lock has to give it back, or the mutex would be destroyed while
    // still held.
    if (otherGotIt) mutex.unlock();
  });
  free.join();
  EXPECT_TRUE(otherGotIt);
}

TEST(MutexLock, LocksOnceAndUnlocksOnlyWhenHeld) {
  Mutex mutex;
  int counter = 0;
  {
    MutexLock lock(mutex);
    EXPECT_TRUE(lock.isLocked());
    lock.lock();  // already held: no second entry
    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
    lock.unlock();  // not held: nothing
    // The mutex is free now for another thread.
    std::thread t([&] {
      MutexLock inner(mutex);
      ++counter;
    });
    t.join();
    // Taken again so that the destructor has a held lock to release; after the explicit unlocks it
    // would otherwise have nothing to do.
    lock.lock();
  }
  // Destruction released it.
  std::thread t([&] {
    // A failed assertion leaves only this lambda, so counter would stay at 1 and the final check
    // would fail as well.
    ASSERT_TRUE(mutex.tryLock());
    ++counter;
    mutex.unlock();
  });
  t.join();
  EXPECT_EQ(counter, 2);
}

TEST(MutexLock, GuardsACounterAcrossThreads) {
  Mutex mutex;
  int counter = 0;
  std::thread threads[4];
  for (auto& t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(mutex);
        // A plain int on purpose: without exclusion, increments could be lost and the total fall
        // short of 4 * 10000.
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Condition, TimesOutAndWakesOnSignal) {
  Mutex mutex;
  Condition cond;
  {
    MutexLock lock(mutex);
    const auto start = Clock::now();
    EXPECT_FALSE(cond.wait(mutex, 30));
    EXPECT_GE(msSince(start), 25);
  }
  bool ready = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MutexLock lock(mutex);
    // Set under the mutex the waiter holds while testing it, so the signal cannot slip in between
    // its test and its wait. If this thread runs first, the waiter skips the wait.
    ready = true;
    cond.signal();
  });
  {
    MutexLock lock(mutex);
    const auto start = Clock::now();
    while (!ready) ASSERT_TRUE(cond.wait(mutex, 5000));
    EXPECT_LT(msSince(start), 4000);
  }
  signaller.join();
}

TEST(Condition, BroadcastWakesEveryWaiter) {
  Mutex mutex;
  Condition cond;
  bool go = false;
  std::atomic<int> woken{0};
  std::thread waiters[3];
  for (auto& t : waiters)
    t = std::thread([&] {
      MutexLock lock(mutex);
      while (!go) cond.wait(mutex);
      ++woken;
    });
  {
    MutexLock lock(mutex);
    go = true;
    // Waking a single waiter could leave the others blocked and the joins below would never
    // return. Threads that start late see go already set.
    cond.broadcast();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
}

TEST(Semaphore, CountsRespectsMaximumAndTimesOut) {
  Semaphore sem(1, 2);
  EXPECT_TRUE(sem.wait(0));
  const auto start = Clock::now();
  EXPECT_FALSE(sem.wait(30));
  EXPECT_GE(msSince(start), 25);

  int32_t previous = -1;
  // Raises the count from 0 to the maximum of 2. The two refused releases must leave it there,
  // which the next three waits prove: two succeed, the third fails.
  EXPECT_TRUE(sem.release(2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(sem.release(1)) << "beyond the maximum";
  EXPECT_FALSE(sem.release(0));
  EXPECT_TRUE(sem.wait(0));
  EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(0));

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sem.release();
  });
  EXPECT_TRUE(sem.wait(5000));
  releaser.join();

  sem.close();
  EXPECT_FALSE(sem.isValid());
  EXPECT_FALSE(sem.release());
  EXPECT_FALSE(sem.wait(0));
}

TEST(Semaphore, CloseReleasesAWaiter) {
  Semaphore sem(0, 1);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = sem.wait() ? 1 : 0; });
  // Gives the waiter time to block, so that close() has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sem.close();
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(Event, IsAutoResetAndNotSignalledAtCreation) {
  Event event;
  EXPECT_FALSE(event.wait(0));
  const auto start = Clock::now();
  EXPECT_FALSE(event.wait(30));
  EXPECT_GE(msSince(start), 25);

  EXPECT_TRUE(event.set());
  EXPECT_TRUE(event.set());  // setting twice still lets only one wait through
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0)) << "the first wait reset it";

  event.set();
  EXPECT_TRUE(event.reset());
  EXPECT_FALSE(event.wait(0));

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    event.set();
  });
  EXPECT_TRUE(event.wait(5000));
  setter.join();

  event.close();
  EXPECT_FALSE(event.isValid());
  EXPECT_FALSE(event.set());
  EXPECT_FALSE(event.wait(0));
}

TEST(NamedMutex, SecondCreateOfANameFailsAndLeavesTheOwner) {
  NamedMutex first;
  NamedMutex second;
  // The process id keeps test runs going on at the same time from competing for one name.
  const std::string name = "thr-test-" + std::to_string(::getpid());
  ASSERT_TRUE(first.create(name.c_str()));
  EXPECT_FALSE(second.create(name.c_str()));
  EXPECT_TRUE(first.isHeld());
  EXPECT_FALSE(second.isHeld());
  // Another name is independent.
  NamedMutex third;
  EXPECT_TRUE(third.create((name + "-other").c_str()));
  // Once released, the name can be taken again.
  first.release();
  EXPECT_FALSE(first.isHeld());
  EXPECT_TRUE(second.create(name.c_str()));
}

TEST(NamedMutex, RejectsEmptyAndOverlongNames) {
  NamedMutex m;
  EXPECT_FALSE(m.create(""));
  EXPECT_FALSE(m.create(std::string(200, 'x').c_str()));
}
