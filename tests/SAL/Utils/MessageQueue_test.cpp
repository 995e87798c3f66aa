/*
 * Runs queues whose posted items are handed to registered handlers by one dispatcher thread, and
 * checks order, refusal, limits and shutdown. An item is offered to the handlers in the order they
 * were added until one takes it; otherwise it goes to a default handler or is reported in the log.
 * Because delivery happens on another thread, the tests wait on atomic counters that are raised
 * after the data they announce. Where the number of waiting items matters, a handler holds the
 * dispatcher on its first item until the test releases it. The last test drives the process-wide
 * dispatcher and has to shut it down again.
 */
#include "SAL/Utils/MessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "support/LogCapture.h"

using namespace SAL;

namespace {

// Opens the channel to debug and collects its lines while it lives.
struct ChannelCapture : testsupport::LogCapture {
  explicit ChannelCapture(const char* channel) : LogCapture(channel, LOG_DEBUG) {}
};

using IntQueue = MQueue<int>;

// Records the items it sees; takes them when `accept` is set. Can hold the
// dispatcher thread on the first item until released.
class Recorder : public MQueueHandler<int> {
 public:
  explicit Recorder(bool accept = true, bool blockFirst = false) : m_accept(accept), m_block(blockFirst) {}
  bool dispatch(const int& item, void* context) override {
    EXPECT_EQ(context, nullptr);
    // exchange clears the flag as it reads it, so only the first item blocks. Setting m_entered
    // before waiting tells the test that this item has left the queue, and the timeout lets a
    // failing test end instead of hanging.
    if (m_block.exchange(false)) {
      m_entered.set();
      m_release.wait(10000);
    }
    {
      MutexLock lock(m_lock);
      m_items.push_back(item);
      m_threads.push_back(Thread::currentId());
    }
    // Raised after the item is stored, so once waitFor(n) returns true, items() holds at least n
    // entries.
    m_seen.fetch_add(1);
    return m_accept;
  }
  std::vector<int> items() {
    // Returns a copy made under the lock, because the dispatcher may still be appending while the
    // test compares.
    MutexLock lock(m_lock);
    return m_items;
  }
  std::vector<uint32_t> threads() {
    MutexLock lock(m_lock);
    return m_threads;
  }
  // Waits (generously) until n items were seen.
  bool waitFor(int n) {
    for (int i = 0; i < 5000 && m_seen.load() < n; ++i) Thread::sleep(2);
    return m_seen.load() >= n;
  }
  Event m_entered;
  Event m_release;

 private:
  bool m_accept;
  std::atomic<bool> m_block;
  std::atomic<int> m_seen{0};
  Mutex m_lock;
  std::vector<int> m_items;
  std::vector<uint32_t> m_threads;
};

SmartPtr<Recorder> newRecorder(bool accept = true, bool blockFirst = false) {
  SmartPtr<Recorder> r;
  // attach takes over the reference that comes with new instead of adding one. The later checks
  // for a reference count of 1 rely on this.
  r.attach(new Recorder(accept, blockFirst));
  return r;
}

template <class Q>
SmartPtr<Q> newQueue() {
  SmartPtr<Q> q;
  q.attach(new Q);
  return q;
}

// A queue that records what nobody took; it stops its thread before its own
// part goes away.
class ReportingQueue : public IntQueue {
 public:
  // The dispatcher thread calls the overridden notHandled, which writes the counters below, so it
  // must have ended before these members are destroyed. Stopping in the base destructor would be
  // too late.
  ~ReportingQueue() override { stop(); }
  std::atomic<int> unhandled{0};
  std::atomic<int> lastUnhandled{-1};

 protected:
  void notHandled(const int& item) override {
    IntQueue::notHandled(item);  // the report comes first: tests wait on the count
    // The value is stored before the count goes up, so a test that has seen the count can read the
    // matching item.
    lastUnhandled.store(item);
    unhandled.fetch_add(1);
  }
};

class Fallback : public MQueueDefaultHandler<int> {
 public:
  void handleDefault(const int& item) override {
    last.store(item);
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
  std::atomic<int> last{-1};
};

// Polls a limited number of times and reads the value once more at the end, so a timeout shows as
// false and does not hang the test.
bool waitUntil(const std::atomic<int>& value, int atLeast) {
  for (int i = 0; i < 5000 && value.load() < atLeast; ++i) Thread::sleep(2);
  return value.load() >= atLeast;
}

}  // namespace

TEST(MQueue, PostingWithoutHandlersDropsTheItem) {
  ChannelCapture capture("sal.queue");
  auto queue = newQueue<IntQueue>();
  EXPECT_FALSE(queue->post(1));
  EXPECT_EQ(queue->size(), 0);
  // The logged text names QueueHandlerPtr although this queue carries int: the message is the same
  // whatever the item type.
  EXPECT_TRUE(capture.appender->contains(
      LOG_WARN,
      "SAL::MQueue<class QueueHandlerPtr,class SAL::MQueueThreadModelThreaded>::post(): This queue has no dispatchers"));
}

TEST(MQueue, ItemsReachTheHandlersInPostingOrderOnTheDispatcherThread) {
  auto queue = newQueue<IntQueue>();
  auto recorder = newRecorder();
  queue->addHandler(recorder);
  // -1 stands for no limit; the 1000 posts below are all accepted with it.
  EXPECT_EQ(queue->getMaxSize(), -1);

  // Four producers; each one's items must arrive in its own order.
  constexpr int kProducers = 4, kPerProducer = 250;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&queue, p] {
      // The item encodes its origin: 20003 is item 3 of producer 2. Division and remainder by
      // 10000 take it apart again below.
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(queue->post(p * 10000 + i));
    });
  for (auto& t : producers) t.join();
  ASSERT_TRUE(recorder->waitFor(kProducers * kPerProducer));

  const auto items = recorder->items();
  ASSERT_EQ(items.size(), size_t(kProducers * kPerProducer));
  // next[p] is the index expected from producer p. Items of different producers may mix freely,
  // but a lost, repeated or swapped item of one producer breaks its own sequence.
  std::vector<int> next(kProducers, 0);
  for (int item : items) {
    const int p = item / 10000;
    EXPECT_EQ(item % 10000, next[p]) << "producer " << p;
    next[p] = item % 10000 + 1;
  }
  // One dispatcher thread, not the poster's.
  const auto threads = recorder->threads();
  for (uint32_t id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), Thread::currentId());
  queue->stop();
}

TEST(MQueue, TheFirstHandlerThatTakesAnItemEndsItsDispatch) {
  auto queue = newQueue<ReportingQueue>();
  // Sees each item and returns false, so the item moves on to the next handler. It was added
  // before first, so once first has seen five items, this one has seen them too.
  auto declines = newRecorder(false);
  auto first = newRecorder(true);
  auto second = newRecorder(true);
  queue->addHandler(declines);
  queue->addHandler(nullptr);  // a null entry is skipped
  queue->addHandler(first);
  queue->addHandler(second);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue->post(i));
  ASSERT_TRUE(first->waitFor(5));
  EXPECT_EQ(declines->items(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(first->items(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(second->items().empty());
  EXPECT_EQ(queue->unhandled.load(), 0);
}

TEST(MQueue, ItemsNobodyTakesGoToTheDefaultHandlerOrAreReported) {
  ChannelCapture capture("sal.queue");
  auto queue = newQueue<ReportingQueue>();
  auto declines = newRecorder(false);
  queue->addHandler(declines);

  ASSERT_TRUE(queue->post(11));
  ASSERT_TRUE(waitUntil(queue->unhandled, 1));
  EXPECT_EQ(queue->lastUnhandled.load(), 11);
  // Can be checked without another wait: notHandled logs through the base class before it raises
  // the count waited for above.
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "dispatch(): Last message not handled."));

  Fallback fallback;
  queue->setDefaultHandler(&fallback);
  ASSERT_TRUE(queue->post(12));
  ASSERT_TRUE(waitUntil(fallback.calls, 1));
  EXPECT_EQ(fallback.last.load(), 12);
  // Still 1: an item passed to the default handler is not reported as unhandled.
  EXPECT_EQ(queue->unhandled.load(), 1);
  // The fallback lives on the stack and is destroyed before the queue, so the dispatcher thread
  // must end while the fallback still exists.
  queue->stop();

  // Dispatch called directly: a queue without handlers reports every item.
  auto bare = newQueue<ReportingQueue>();
  // Runs in the calling thread, so the counts can be read at once without waiting.
  EXPECT_FALSE(bare->dispatchToHandlers(5));
  EXPECT_FALSE(bare->dispatchToHandlers(6));
  EXPECT_EQ(bare->unhandled.load(), 2);
  EXPECT_EQ(bare->lastUnhandled.load(), 6);
}

TEST(MQueue, ItemCountWarningAndTheSizeLimitWhileTheThreadIsBlocked) {
  ChannelCapture capture("sal.queue");
  auto queue = newQueue<IntQueue>();
  auto recorder = newRecorder(true, true);
  queue->addHandler(recorder);

  ASSERT_TRUE(queue->post(0));
  ASSERT_TRUE(recorder->m_entered.wait(10000));  // the thread holds item 0
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(queue->post(i));
  // The item held by the handler is not counted: 0 is with the recorder, and 1 to 51 are waiting.
  EXPECT_EQ(queue->size(), 51);
  EXPECT_FALSE(capture.appender->contains(LOG_WARN, "Queue has"));
  // The warning looks at the count before adding. Posting 51 found 50 waiting and stayed silent;
  // posting 52 finds 51 and warns.
  ASSERT_TRUE(queue->post(52));  // the 52nd posted while blocked
  EXPECT_EQ(capture.appender->countOf(LOG_WARN, "::post(): Queue has 51 items"), 1);

  // A limit at or below the count refuses further items.
  queue->setMaxSize(53);
  EXPECT_TRUE(queue->post(53));
  EXPECT_FALSE(queue->post(54));
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "post(): Queue is full"));

  recorder->m_release.set();
  ASSERT_TRUE(recorder->waitFor(54));
  std::vector<int> expected;
  for (int i = 0; i <= 53; ++i) expected.push_back(i);
  EXPECT_EQ(recorder->items(), expected);
}

TEST(MQueue, MaximumOfTwoDropsTheThirdItem) {
  ChannelCapture capture("sal.queue");
  auto queue = newQueue<IntQueue>();
  auto recorder = newRecorder(true, true);
  queue->addHandler(recorder);
  ASSERT_TRUE(queue->post(0));
  ASSERT_TRUE(recorder->m_entered.wait(10000));
  // Set after the handler has taken item 0, so the limit covers only waiting items: 1 and 2 fit,
  // and 3 is refused.
  queue->setMaxSize(2);
  EXPECT_TRUE(queue->post(1));
  EXPECT_TRUE(queue->post(2));
  EXPECT_FALSE(queue->post(3));
  EXPECT_EQ(capture.appender->countOf(LOG_WARN, "post(): Queue is full"), 1);
  EXPECT_EQ(queue->size(), 2);
  recorder->m_release.set();
  ASSERT_TRUE(recorder->waitFor(3));
  // Leaves time for a wrongly kept item 3 to arrive; without the pause the comparison could pass
  // too early.
  Thread::sleep(20);
  EXPECT_EQ(recorder->items(), (std::vector<int>{0, 1, 2}));

  // A limit of 0 refuses everything.
  queue->setMaxSize(0);
  EXPECT_FALSE(queue->post(4));
}

TEST(MQueue, AHandlerAddedDuringDispatchSeesOnlyLaterItems) {
  auto queue = newQueue<IntQueue>();
  // Declines its items, so item 1 would go on to any later handler in the list used for it. If it
  // took the item, the missing call to late would prove nothing.
  auto blocker = newRecorder(false, true);
  queue->addHandler(blocker);
  ASSERT_TRUE(queue->post(1));
  ASSERT_TRUE(blocker->m_entered.wait(10000));
  auto late = newRecorder();
  queue->addHandler(late);  // while item 1 is being dispatched
  blocker->m_release.set();
  ASSERT_TRUE(queue->post(2));
  ASSERT_TRUE(late->waitFor(1));
  Thread::sleep(20);
  EXPECT_EQ(late->items(), (std::vector<int>{2}));
}

TEST(MQueue, StopEndsTheThreadAndLaterPostsAreRefused) {
  ChannelCapture capture("sal.queue");
  auto queue = newQueue<IntQueue>();
  auto recorder = newRecorder(true, true);
  queue->addHandler(recorder);
  ASSERT_TRUE(queue->post(1));
  ASSERT_TRUE(recorder->m_entered.wait(10000));
  ASSERT_TRUE(queue->post(2));
  // Released before stop, which waits for the running dispatch and would otherwise sit there until
  // the handler's own timeout.
  recorder->m_release.set();
  queue->stop();  // waits for item 1; item 2 stays undelivered
  const size_t seen = recorder->items().size();
  // Whether the thread still reaches item 2 before stop takes effect depends on timing, so the
  // test asks for at least one item and later checks that the number no longer changes.
  EXPECT_GE(seen, 1u);
  EXPECT_FALSE(queue->post(3));
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "This queue has no dispatchers"));
  queue->stop();  // idempotent
  EXPECT_EQ(recorder->items().size(), seen);
  // The handler's reference was dropped by stop.
  EXPECT_EQ(recorder->getRefCount(), 1);
}

TEST(MQueue, TheConcreteQueueCarriesHandlerMessages) {
  class Counter : public QueueMessageHandler {
   public:
    void handleMessage(uintptr_t message) override { sum.fetch_add(int(message)); }
    std::atomic<int> sum{0};
  };
  class Forward : public MQueueHandler<QueueHandlerPtr> {
   public:
    // Passes the message on to the handler named in the item. The queue itself only moves the pair
    // and does not call handleMessage.
    bool dispatch(const QueueHandlerPtr& item, void*) override {
      item.handler->handleMessage(item.message);
      return true;
    }
  };
  auto queue = QueueHandler::create();
  ASSERT_TRUE(queue);
  SmartPtr<Forward> forward;
  forward.attach(new Forward);
  queue->addHandler(forward);
  SmartPtr<Counter> counter;
  counter.attach(new Counter);
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(queue->post(QueueHandlerPtr{counter, uintptr_t(i)}));
  // 55 is 1 + 2 + ... + 10, so the sum reaches it only when the last outstanding message has been
  // added.
  ASSERT_TRUE(waitUntil(counter->sum, 55));
  queue = nullptr;  // stops and joins the thread
  // The queued items held references to the counter; a count of 1 shows that they were all given
  // back.
  EXPECT_EQ(counter->getRefCount(), 1);
}

TEST(GlobalDispatcher, RegisteredHandlersGetTheirMessagesInOrder) {
  class Log : public QueueMessageHandler {
   public:
    void handleMessage(uintptr_t message) override {
      MutexLock lock(m_lock);
      messages.push_back(int(message));
      // Raised after the message is stored, so a test that has waited for the count finds the
      // message in get().
      count.fetch_add(1);
    }
    std::vector<int> get() {
      MutexLock lock(m_lock);
      return messages;
    }
    std::atomic<int> count{0};

   private:
    Mutex m_lock;
    std::vector<int> messages;
  };
  ChannelCapture capture("sal.queue");
  SmartPtr<Log> a, b;
  a.attach(new Log);
  b.attach(new Log);

  EXPECT_FALSE(GlobalDispatcher::post(a.get(), 1));  // no queue yet
  ASSERT_TRUE(GlobalDispatcher::registerHandler(a.get()));
  ASSERT_TRUE(GlobalDispatcher::registerHandler(b.get()));
  // The second registration adds another entry for b, yet its messages arrive once, because
  // dispatch ends at the first entry that takes them.
  ASSERT_TRUE(GlobalDispatcher::registerHandler(b.get()));  // twice
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(GlobalDispatcher::post(i % 2 ? b.get() : a.get(), uintptr_t(i)));
  ASSERT_TRUE(waitUntil(b->count, 10));
  ASSERT_TRUE(waitUntil(a->count, 10));
  EXPECT_EQ(a->get(), (std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_EQ(b->get(), (std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));

  // Unregistering removes every entry of the handler: its messages are then
  // reported as not handled.
  GlobalDispatcher::unregisterHandler(b.get());
  // The dispatcher thread may still hold its copy of the last item for b.
  for (int i = 0; i < 2500 && b->getRefCount() > 1; ++i) Thread::sleep(2);
  EXPECT_EQ(b->getRefCount(), 1);
  // The post is accepted because the queue still has a handler, a. That no handler takes the
  // message only shows during dispatch, as the warning checked below.
  ASSERT_TRUE(GlobalDispatcher::post(b.get(), 99));
  // Serves as a marker: items are dispatched in order on one thread, so once a has its eleventh
  // message, the one for b has been dealt with and its count is final.
  ASSERT_TRUE(GlobalDispatcher::post(a.get(), 100));
  ASSERT_TRUE(waitUntil(a->count, 11));
  EXPECT_EQ(b->count.load(), 10);
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "dispatch(): Last message not handled."));

  GlobalDispatcher::shutdown();
  EXPECT_FALSE(GlobalDispatcher::post(a.get(), 1));
  // After shutdown neither the registration nor a queued item holds a reference to a any more.
  EXPECT_EQ(a->getRefCount(), 1);
  GlobalDispatcher::shutdown();  // twice is harmless
}
