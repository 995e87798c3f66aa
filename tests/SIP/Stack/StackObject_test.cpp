// The stack object's life: its timer manager and the refcount tracking.
#include <atomic>
#include <thread>

#include "SIP/Codecs/MediaFormat.h"
#include "SIP/Codecs/RTPPacker.h"
#include "SIP/Types/SDPMediaDescription.h"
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

// A stack made while the one before it still lives (its last reference is
// still held by a transport on the socket-queue thread) keeps the media
// formats once that one goes, on this thread or on another: video still
// finds H.264. The other thread waits on a relaxed flag, so that only the
// stacks' own locking orders its release with the making of the next one
// (the thread-sanitizer build checks it).
TEST(StackObject, MediaFormatsStayWhenTheStackBeforeGoesAfterTheNextIsMade) {
  SAL::ConfigurationStore::clear();
  SAL::ConfigurationStore::setInt("Codec.H264", 1);
  for (const bool onAnotherThread : {false, true}) {
    SCOPED_TRACE(onAnotherThread ? "released on another thread" : "released on this thread");
    SAL::SmartPtr<SIPStack> before = SIPStackImpl::create(nullptr);
    ASSERT_NE(MediaFormatFactory::getMediaFormat("H264/90000"), nullptr);
    before->quit();
    std::atomic<bool> made{false};
    std::thread releaser;
    if (onAnotherThread) {
      releaser = std::thread([&] {
        while (!made.load(std::memory_order_relaxed)) std::this_thread::yield();
        before.clear();
      });
    }
    SAL::SmartPtr<SIPStack> next = SIPStackImpl::create(nullptr);
    made.store(true, std::memory_order_relaxed);
    if (releaser.joinable()) releaser.join();
    before.clear();
    EXPECT_EQ(MediaFormatFactory::instance(), next->getMediaFormatFactory());
    EXPECT_NE(MediaFormatFactory::getMediaFormat("H264/90000"), nullptr);
    SAL::SmartPtr<RTPPacker> packer;
    SDPAttributeList none;
    MediaFormatFactory::createPacker(packer, "H264/90000", &none);
    EXPECT_TRUE(packer);
    next->quit();
    next.clear();
    EXPECT_EQ(MediaFormatFactory::instance(), nullptr);
  }
  SAL::ConfigurationStore::clear();
}

}  // namespace
}  // namespace stacktest
