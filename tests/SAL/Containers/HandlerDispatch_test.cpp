// Handler lists dispatched on several threads while other threads add and
// remove handlers (run under ThreadSanitizer with the threaded tests): every
// dispatch works on a snapshot, a handler dropped meanwhile stays alive until
// the dispatches that hold it end, and the list's lock is never held while a
// handler runs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"

using SAL::SmartPtr;

namespace {

struct Event : virtual RefCounter {
  std::atomic<int> seen{0};
};

struct EventHandler : virtual RefCounter {
  virtual void onEvent(int dispatch, std::vector<int>* calledIds) = 0;
  virtual bool onOffer(int dispatch, SmartPtr<Event> event) = 0;
};

// The lock that the registering threads hold while they add handlers, and
// that a handler takes while it runs: were the list's own lock held during
// a call, the two would be taken in both orders.
std::mutex g_ownerLock;

struct Worker : EventHandler {
  Worker(int id, std::atomic<int>* alive) : id(id), alive(alive) { alive->fetch_add(1); }
  ~Worker() override {
    state = -1;
    alive->fetch_sub(1);
  }
  void onEvent(int, std::vector<int>* calledIds) override {
    EXPECT_EQ(0, state.load());  // never called once destroyed
    calls.fetch_add(1);
    calledIds->push_back(id);
    std::lock_guard<std::mutex> lock(g_ownerLock);
  }
  bool onOffer(int dispatch, SmartPtr<Event> event) override {
    EXPECT_EQ(0, state.load());
    event->seen.fetch_add(1);
    return (dispatch + id) % 5 == 0;
  }
  const int id;
  std::atomic<int>* alive;
  std::atomic<int> state{0};
  std::atomic<int> calls{0};
};

TEST(HandlerDispatchThreaded, DispatchWhileHandlersComeAndGo) {
  std::atomic<int> alive{0};
  const uint32_t liveBefore = RefCounter::getLiveCount();
  {
    SAL::Handlers<EventHandler> handlers;
    std::atomic<bool> stop{false};
    std::atomic<int> dispatches{0};

    std::vector<std::thread> dispatchers;
    for (int d = 0; d < 2; ++d) {
      dispatchers.emplace_back([&, d] {
        int n = 0;
        while (!stop.load()) {
          std::vector<int> called;
          handlers.notifyAll(&EventHandler::onEvent, n, &called);
          // One snapshot per dispatch: no handler twice.
          EXPECT_EQ(called.size(), std::set<int>(called.begin(), called.end()).size());
          SmartPtr<Event> event;
          event.attach(new Event);
          SmartPtr<EventHandler> taker = handlers.firstTaker(&EventHandler::onOffer, n + d, event);
          // Every call's own copy of the event is gone again.
          EXPECT_EQ(1, event->getRefCount());
          ++n;
          dispatches.fetch_add(1);
        }
      });
    }

    std::vector<std::thread> registrars;
    for (int t = 0; t < 3; ++t) {
      registrars.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          // Only the list holds the new handler: removing it lets it go as
          // soon as no dispatch holds it either.
          Worker* worker = new Worker(t * 1000 + i, &alive);
          {
            std::lock_guard<std::mutex> lock(g_ownerLock);
            handlers.add(worker, i % 3 == 0);
          }
          worker->release();
          SAL::Handlers<EventHandler>::Snapshot current;
          handlers.getHandlers(current);
          if (current.size() > 6) handlers.remove(current[i % current.size()].get());
        }
      });
    }
    for (auto& r : registrars) r.join();
    // A few dispatches over the final list before stopping.
    const int target = dispatches.load() + 4;
    while (dispatches.load() < target) std::this_thread::yield();
    stop = true;
    for (auto& d : dispatchers) d.join();

    EXPECT_GT(handlers.size(), 0);
    EXPECT_GT(alive.load(), 0);
    handlers.removeAll();
    EXPECT_EQ(0, alive.load());
  }
  EXPECT_EQ(liveBefore, RefCounter::getLiveCount());
}

TEST(HandlerDispatchThreaded, HandlersRemovingThemselvesDuringConcurrentDispatches) {
  std::atomic<int> alive{0};
  SAL::Handlers<EventHandler> handlers;
  struct SelfRemover : Worker {
    SelfRemover(int id, std::atomic<int>* alive, SAL::Handlers<EventHandler>* list) : Worker(id, alive), list(list) {}
    void onEvent(int dispatch, std::vector<int>* calledIds) override {
      Worker::onEvent(dispatch, calledIds);
      list->remove(this);
    }
    SAL::Handlers<EventHandler>* list;
  };
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 8; ++i) {
      SelfRemover* handler = new SelfRemover(i, &alive, &handlers);
      handlers.add(handler);
      handler->release();
    }
    std::vector<std::thread> dispatchers;
    for (int d = 0; d < 3; ++d) {
      dispatchers.emplace_back([&] {
        std::vector<int> called;
        handlers.notifyAll(&EventHandler::onEvent, 0, &called);
      });
    }
    for (auto& d : dispatchers) d.join();
    // Each handler removed itself the first time it ran; none is left, and
    // each was freed once the last dispatch holding it ended.
    EXPECT_EQ(0, handlers.size());
    EXPECT_EQ(0, alive.load());
  }
}

}  // namespace
