/*
 * Runs real threads and checks what a Thread object reports about them: start, wait, join, exit
 * code, name, references, a sleep that a flag can end, and per-thread slots; the last test covers
 * the length limit of debugTrace. The thread functions take a Probe from the test's stack, write
 * what they see into it and, in recordAndWait, block until the test sets its event. A test
 * therefore has to see the thread end before its Probe goes out of scope.
 */
#include "SAL/OS/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "SAL/OS/Mutex.h"

using namespace SAL;
using Clock = std::chrono::steady_clock;

namespace {

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// osName is a plain array, so read it after a join or a successful wait; the atomic members can be
// polled while the thread still runs.
struct Probe {
  std::atomic<uint32_t> id{0};
  std::atomic<bool> joinedSelf{false};
  char osName[32] = {};
  std::atomic<Thread*> self{nullptr};
  Event release;
};

// Stores self last, so a test that sees it non-null knows id and osName are filled. The wait is
// bounded: if release is never set, the thread goes on after five seconds, and it returns 42
// either way.
uint32_t recordAndWait(void* arg) {
  Probe* probe = static_cast<Probe*>(arg);
  probe->id = Thread::currentId();
  pthread_getname_np(pthread_self(), probe->osName, sizeof probe->osName);
  probe->self = Thread::current();
  probe->release.wait(5000);
  return 42;
}

// A join that blocked on its own thread would never reach the store to joinedSelf, which is how
// the test notices it.
uint32_t joinItself(void* arg) {
  Probe* probe = static_cast<Probe*>(arg);
  Thread::current()->join();  // must return at once
  probe->joinedSelf = true;
  return 7;
}

}  // namespace

TEST(Thread, StartsRunsAndJoins) {
  Probe probe;
  SmartPtr<Thread> thread = Thread::create("worker", &recordAndWait, &probe);
  ASSERT_TRUE(thread.get());
  EXPECT_TRUE(thread->hasHandle());
  EXPECT_FALSE(thread->wait(20)) << "still blocked in its function";
  probe.release.set();
  thread->join();
  EXPECT_FALSE(thread->isRunning());
  EXPECT_EQ(thread->getExitCode(), 42u);
  EXPECT_EQ(thread->getId(), 0u) << "id is cleared when the thread ended";
  EXPECT_NE(probe.id.load(), 0u);
  EXPECT_NE(probe.id.load(), Thread::currentId());
  EXPECT_EQ(probe.self.load(), thread.get());
  EXPECT_STREQ(probe.osName, "worker");
  EXPECT_TRUE(thread->wait(0)) << "an ended thread waits no time";
  EXPECT_EQ(thread->getRefCount(), 1) << "the running thread gave its reference back";
}

TEST(Thread, LongNameIsCutForTheSystemOnly) {
  Probe probe;
  const char* longName = "SocketQueueManagerImpl";
  SmartPtr<Thread> thread = Thread::create(longName, &recordAndWait, &probe);
  // The thread may not have reached its wait yet, so the event has to stay set until it does.
  probe.release.set();
  ASSERT_TRUE(thread->wait(5000));
  // Linux keeps 15 characters and a terminator for a thread's name: the 22 characters here become
  // "SocketQueueMana", while getName returns them whole.
  EXPECT_STREQ(probe.osName, std::string(longName, 15).c_str());
  EXPECT_STREQ(thread->getName().c_str(), longName);
}

TEST(Thread, JoiningItselfReturnsAtOnce) {
  Probe probe;
  SmartPtr<Thread> thread = Thread::create("selfjoin", &joinItself, &probe);
  ASSERT_TRUE(thread->wait(5000));
  EXPECT_TRUE(probe.joinedSelf);
  EXPECT_EQ(thread->getExitCode(), 7u);
}

TEST(Thread, ObjectLivesWhileItsThreadRuns) {
  Probe probe;
  {
    SmartPtr<Thread> thread = Thread::create(&recordAndWait, &probe, 256 * 1024);
    ASSERT_TRUE(thread.get());
    // Dropping the creator's reference leaves the thread's own.
  }
  for (int i = 0; i < 500 && !probe.self; ++i) Thread::sleep(2);
  ASSERT_NE(probe.self.load(), nullptr);
  // Taken while the thread is still blocked, so its object is in the count. With no pointer left
  // to join, a falling count is the sign that it ended.
  const uint32_t before = RefCounter::getLiveCount();
  probe.release.set();  // the thread ends, drops the last reference and is reaped
  for (int i = 0; i < 1000 && RefCounter::getLiveCount() >= before; ++i) Thread::sleep(2);
  EXPECT_LT(RefCounter::getLiveCount(), before);
}

TEST(Thread, SeveralWaitersSeeTheEnd) {
  Probe probe;
  SmartPtr<Thread> thread = Thread::create("multi", &recordAndWait, &probe);
  std::atomic<int> done{0};
  std::thread a([&] {
    thread->join();
    ++done;
  });
  std::thread b([&] {
    if (thread->wait(5000)) ++done;
  });
  // Gives both waiters time to block first; the expected result is the same if one arrives late.
  Thread::sleep(10);
  probe.release.set();
  a.join();
  b.join();
  EXPECT_EQ(done, 2);
}

TEST(Thread, JoinWithoutHandleReturns) {
  SmartPtr<Thread> thread;
  // Built with the constructor instead of create, so no thread runs and joinItself never gets the
  // null argument.
  thread.attach(new Thread(&joinItself, nullptr));
  thread->join();  // reported, returns
  EXPECT_FALSE(thread->hasHandle());
}

TEST(Thread, SleepWhileStopsWhenTheFlagDrops) {
  std::atomic<int32_t> run{1};
  // Timed from before the dropper starts: a loaded machine may run the
  // dropper's whole pause before this thread calls sleepWhile.
  auto start = Clock::now();
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    run = 0;
  });
  Thread::sleepWhile(5000, &run);
  const int64_t took = msSince(start);
  dropper.join();
  EXPECT_GE(took, 20);
  EXPECT_LT(took, 2500) << "well before the whole sleep, with room for a loaded machine";

  // A flag already 0 returns at once; a null flag sleeps the whole time.
  start = Clock::now();
  Thread::sleepWhile(5000, &run);
  EXPECT_LT(msSince(start), 2500);
  start = Clock::now();
  // The cast gives the null pointer a flag type, which a bare nullptr lacks.
  Thread::sleepWhile(30, static_cast<const std::atomic<int32_t>*>(nullptr));
  EXPECT_GE(msSince(start), 25);
  std::atomic<bool> on{true};
  start = Clock::now();
  Thread::sleepWhile(30, &on);
  EXPECT_GE(msSince(start), 25);
}

TEST(Thread, LocalStorageSlotsArePerThread) {
  const uint32_t slot = Thread::tlsAlloc();
  ASSERT_NE(slot, Thread::TLS_OUT_OF_INDEXES);
  int mine = 1;
  int theirs = 2;
  EXPECT_TRUE(Thread::tlsSetValue(slot, &mine));
  // Starts non-null, so the nullptr expected below has to come from the other thread's read of its
  // own empty slot.
  void* seen = &mine;
  std::thread other([&] {
    seen = Thread::tlsGetValue(slot);
    Thread::tlsSetValue(slot, &theirs);
  });
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(Thread::tlsGetValue(slot), &mine);
  EXPECT_TRUE(Thread::tlsFree(slot));
}

TEST(DebugTrace, PrintsUpTo1021CharactersAndDropsLonger) {
  const std::string exact(1021, 'a');
  testing::internal::CaptureStdout();
  debugTrace("%s", exact.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), exact + "\n");

  // One character more and the whole line is dropped, not cut to fit.
  const std::string tooLong(1022, 'b');
  testing::internal::CaptureStdout();
  debugTrace("%s", tooLong.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  debugTrace("%d-%s", 5, "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "5-x\n");
}
