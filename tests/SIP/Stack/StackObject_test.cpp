// The stack object's life: its timer manager and the refcount tracking.
#include <atomic>

#include "support/LogCapture.h"
#include "tests/SIP/Stack/StackFixture.h"
#include "tests/support/RacingThread.h"

namespace stacktest {
namespace {

TEST(StackObject, RefcountTrackingRepeatsAtItsPeriod) {
  SAL::ConfigurationStore::clear();
  testsupport::LogCapture capture("sip.stack", SAL::LOG_INFO);
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(0);
  SAL::ConfigurationStore::setInt("Stack.TrackRefCounter", 500);  // below 1000: every 15000 ms
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(timers.get());
  EXPECT_EQ(capture.appender->count("refcounter objects"), 1);
  timers->fireDueTimers(14999);
  EXPECT_EQ(capture.appender->count("refcounter objects"), 1);
  timers->fireDueTimers(30000);
  EXPECT_EQ(capture.appender->count("refcounter objects"), 3);
  stack->quit();
  EXPECT_EQ(timers->getTimerCount(), 0);
  timers->fireDueTimers(100000);
  EXPECT_EQ(capture.appender->count("refcounter objects"), 3);
  SAL::ConfigurationStore::clear();
}

TEST(StackObject, OwnTimerManagerIsQuitGivenOneIsNot) {
  SAL::ConfigurationStore::clear();
  SAL::SmartPtr<SAL::TimerManager> given = SAL::TimerManager::createVirtual(0);
  SAL::SmartPtr<SIPStack> withGiven = SIPStackImpl::create(given.get());
  EXPECT_EQ(withGiven->getTimerManager().get(), given.get());
  withGiven->quit();
  EXPECT_FALSE(withGiven->getTimerManager());
  EXPECT_FALSE(withGiven->getTransactionManager());
  EXPECT_EQ(withGiven->getTransport(), -1);
  EXPECT_FALSE(withGiven->createResponse(MessagePtr::createEmpty(), 200, nullptr));

  SAL::SmartPtr<SIPStack> own = SIPStackImpl::create(nullptr);
  SAL::SmartPtr<SAL::TimerManager> ownTimers = own->getTimerManager();
  ASSERT_TRUE(ownTimers);
  EXPECT_TRUE(ownTimers->isActive());
  own->quit();
  EXPECT_FALSE(ownTimers->isActive());
}

// The client's parts take the stack's timer manager on their own threads
// (a provisioning report building the MSRP and media dialog managers) while
// the client's quit ends the stack on another.
TEST(StackObject, TimerManagerTakenWhileTheStackQuits) {
  SAL::ConfigurationStore::clear();
  for (int round = 0; round < 5; ++round) {
    SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
    std::atomic<int> found{0};
    testsupport::RacingThread taker([&] {
      if (stack->getTimerManager()) found.fetch_add(1, std::memory_order_relaxed);
    });
    stack->quit();
    taker.finish();
    EXPECT_FALSE(stack->getTimerManager());
    EXPECT_GT(found.load(), 0);
  }
}

}  // namespace
}  // namespace stacktest
