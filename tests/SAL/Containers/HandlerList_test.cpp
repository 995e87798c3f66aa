/*
 * Checks a handler list and a single-handler slot, mostly from one thread. Recorder handlers write
 * their calls to a log they share by pointer, so a test reads the dispatch order from the log and
 * ownership from reference counts. A dispatch walks a snapshot that holds references of its own,
 * so handlers may add or remove entries, even themselves, while they are being called. Tests that
 * watch destruction add a new handler and then release their own reference, which leaves the list
 * as the owner.
 */
#include "SAL/Containers/HandlerList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"

using SAL::SmartPtr;

namespace {

// A request passed by smart pointer to the first-taker operation.
struct Request : virtual RefCounter {};

struct Listener : virtual RefCounter {
  virtual void onEvent(int code) = 0;
  virtual bool onOffer(int code, SmartPtr<Request> request) = 0;
};

struct Recorder : Listener {
  Recorder(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
  ~Recorder() override {
    // Both hooks are optional. The count goes up before the callback runs, and the callback may
    // call back into the list that is just letting this handler go.
    if (m_destroyed) ++*m_destroyed;
    if (m_onDestroy) m_onDestroy();
  }
  void onEvent(int code) override {
    // Logged before the hook runs, so a handler that removes itself in the hook still shows up in
    // the log.
    m_log->push_back(m_name + ":" + std::to_string(code));
    if (m_onEvent) m_onEvent();
  }
  bool onOffer(int code, SmartPtr<Request> request) override {
    m_log->push_back(m_name + "?" + std::to_string(code));
    // An empty request is allowed and records nothing. When the caller holds one reference, the
    // by-value parameter holds the second, so 2 is recorded.
    if (request) m_seenRefs.push_back(request->getRefCount());
    return m_takes;
  }

  std::string m_name;
  // Borrowed: the vector must outlive the calls made on this recorder.
  std::vector<std::string>* m_log;
  bool m_takes = false;
  // Borrowed too, and written by the destructor, so the int must outlive the recorder itself.
  int* m_destroyed = nullptr;
  std::function<void()> m_onEvent;
  std::function<void()> m_onDestroy;
  std::vector<int32_t> m_seenRefs;
};

SmartPtr<Recorder> make(const char* name, std::vector<std::string>* log) {
  SmartPtr<Recorder> p;
  // attach takes over the reference that the new object starts with and adds none, so the count is
  // 1 when make returns.
  p.attach(new Recorder(name, log));
  return p;
}

}  // namespace

TEST(HandlerListTest, OrderDuplicatesAndNulls) {
  std::vector<std::string> log;
  auto a = make("A", &log), b = make("B", &log), c = make("C", &log);
  SAL::Handlers<Listener> handlers;
  handlers.add(a.get());
  // With true a handler goes to the front, otherwise to the end: A, then B A, then B A C.
  handlers.add(b.get(), true);
  handlers.add(c.get(), false);
  handlers.add(a.get(), true);  // already there: its place does not change
  handlers.add(nullptr);        // reported, ignored
  EXPECT_EQ(3, handlers.size());
  // The second add of A took no further reference, so a single remove gives back all that the list
  // held.
  EXPECT_EQ(2, a->getRefCount());  // ours and the list's

  handlers.notifyAll(&Listener::onEvent, 1);
  EXPECT_EQ((std::vector<std::string>{"B:1", "A:1", "C:1"}), log);

  handlers.remove(a.get());
  handlers.remove(a.get());  // no longer there: nothing happens
  handlers.remove(static_cast<Listener*>(nullptr));
  EXPECT_EQ(1, a->getRefCount());
  EXPECT_FALSE(handlers.contains(a.get()));
  EXPECT_EQ(2, handlers.size());

  // getHandlers appends after what the array holds.
  SAL::Array<SmartPtr<Listener>> snapshot;
  snapshot.add(SmartPtr<Listener>(a.get()));
  handlers.getHandlers(snapshot);
  ASSERT_EQ(3, snapshot.size());
  EXPECT_EQ(a.get(), snapshot[0].get());
  EXPECT_EQ(b.get(), snapshot[1].get());
  EXPECT_EQ(c.get(), snapshot[2].get());
  // Three holders: our pointer, the list and the snapshot array.
  EXPECT_EQ(3, b->getRefCount());

  handlers.removeAll();
  EXPECT_TRUE(handlers.isEmpty());
  log.clear();
  handlers.notifyAll(&Listener::onEvent, 2);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(nullptr, handlers.firstTaker(&Listener::onOffer, 1, SmartPtr<Request>()).get());
}

TEST(HandlerListTest, FirstTakerStopsAtTheHandlerThatTakes) {
  std::vector<std::string> log;
  auto a = make("A", &log), b = make("B", &log), c = make("C", &log);
  b->m_takes = true;
  c->m_takes = true;
  SAL::Handlers<Listener> handlers;
  for (auto* h : {a.get(), b.get(), c.get()}) handlers.add(h);

  SmartPtr<Request> request;
  request.attach(new Request);
  SmartPtr<Listener> taker = handlers.firstTaker(&Listener::onOffer, 7, request);
  EXPECT_EQ(b.get(), taker.get());
  // C would take the request as well, but B's true ended the walk before C was asked.
  EXPECT_EQ((std::vector<std::string>{"A?7", "B?7"}), log);
  // Each call got its own copy of the request, released after the call.
  EXPECT_EQ((std::vector<int32_t>{2}), a->m_seenRefs);
  EXPECT_EQ((std::vector<int32_t>{2}), b->m_seenRefs);
  EXPECT_EQ(1, request->getRefCount());

  // forEach with an adapter of one's own.
  int visited = 0;
  // The callable returns true to go on and false to stop, the reverse of onOffer, and forEach
  // answers with the handler that stopped it. With limit 3 the tests are 1 < 3, 2 < 3 and 3 < 3,
  // so the walk ends at C.
  auto stopAt = handlers.forEach([&](Listener* h, int limit) { return ++visited < limit && h; }, 3);
  EXPECT_EQ(c.get(), stopAt.get());
  EXPECT_EQ(3, visited);
}

TEST(HandlerListTest, HandlersChangingTheListDuringDispatch) {
  std::vector<std::string> log;
  SAL::Handlers<Listener> handlers;
  int destroyed = 0;

  // A removes itself; only the list holds it, so the snapshot keeps it alive
  // until the dispatch ends.
  Recorder* a = new Recorder("A", &log);
  a->m_destroyed = &destroyed;
  // Captures the plain pointer: a SmartPtr stored in the recorder's own hook would make it hold
  // itself and never be freed.
  a->m_onEvent = [&handlers, a] { handlers.remove(a); };
  handlers.add(a);
  // Released only after add, since the creator's reference has to last until the list has taken
  // its own.
  a->release();
  EXPECT_EQ(1, a->getRefCount());

  // B adds C the first time it is called.
  auto b = make("B", &log);
  auto c = make("C", &log);
  b->m_onEvent = [&handlers, &c] { handlers.add(c.get()); };
  handlers.add(b.get());

  handlers.notifyAll(&Listener::onEvent, 1);
  // C is missing because B added it after the snapshot was taken. It is called from the next
  // dispatch on.
  EXPECT_EQ((std::vector<std::string>{"A:1", "B:1"}), log);
  EXPECT_EQ(1, destroyed);  // A's last reference went with the snapshot

  log.clear();
  b->m_onEvent = nullptr;
  handlers.notifyAll(&Listener::onEvent, 2);
  EXPECT_EQ((std::vector<std::string>{"B:2", "C:2"}), log);
}

TEST(HandlerListTest, RemoveAllWhileDestructorsRemoveThemselves) {
  std::vector<std::string> log;
  int destroyed = 0;
  {
    SAL::Handlers<Listener> handlers;
    for (int i = 0; i < 12; ++i) {
      auto* r = new Recorder("R" + std::to_string(i), &log);
      r->m_destroyed = &destroyed;
      // Each destructor enters the list again while removeAll is still letting handlers go. A lock
      // held across the release, or an array left half changed, could show up here as a hang or a
      // second release.
      r->m_onDestroy = [&handlers, r] { handlers.remove(r); };
      handlers.add(r);
      r->release();  // the list holds the only reference
    }
    EXPECT_EQ(12, handlers.size());
    handlers.removeAll();
    EXPECT_EQ(12, destroyed);
    EXPECT_EQ(0, handlers.size());

    // The destructor of the list empties it the same way.
    auto* last = new Recorder("last", &log);
    last->m_destroyed = &destroyed;
    last->m_onDestroy = [&handlers, last] { handlers.remove(last); };
    handlers.add(last);
    last->release();
  }
  // Twelve went with removeAll and the last one with the list's destructor.
  EXPECT_EQ(13, destroyed);
}

TEST(HandlerListTest, ConcurrentRegistrationAndDispatch) {
  std::vector<std::string> unusedLog;
  struct Counter : Listener {
    std::atomic<int> calls{0};
    void onEvent(int) override { ++calls; }
    bool onOffer(int, SmartPtr<Request>) override { return false; }
  };
  SAL::Handlers<Listener> handlers;
  std::vector<SmartPtr<Counter>> counters(4);
  for (auto& c : counters) c.attach(new Counter);
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    while (!stop) handlers.notifyAll(&Listener::onEvent, 0);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // Thread t adds counter t and removes counter (t + 1) % 4, so each counter is added by one
    // thread and removed by another: thread 3 adds counter 3 and removes counter 0. A remove may
    // come before the matching add and then finds nothing.
    workers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        handlers.add(counters[size_t(t)].get(), i % 2 == 0);
        handlers.remove(counters[size_t((t + 1) % 4)].get());
      }
    });
  }
  for (auto& w : workers) w.join();
  // Stopped only after the workers have finished, so that dispatches can overlap the changes. The
  // join must come before the counts are read, because a snapshot still in use would hold extra
  // references.
  stop = true;
  dispatcher.join();
  handlers.removeAll();
  for (auto& c : counters) EXPECT_EQ(1, c->getRefCount());
}

TEST(HandlerListTest, HandlerHolder) {
  std::vector<std::string> log;
  auto a = make("A", &log), b = make("B", &log);
  SAL::HandlerHolder<Listener> holder;
  EXPECT_FALSE(holder.hasHandler());
  holder.removeHandler(a.get());  // empty slot: silent
  holder.setHandler(a.get());
  EXPECT_TRUE(holder.hasHandler());
  EXPECT_EQ(2, a->getRefCount());
  // Replacing the handler drops the reference to the old one, so A falls from 2 back to 1.
  holder.setHandler(b.get());
  EXPECT_EQ(1, a->getRefCount());
  EXPECT_EQ(b.get(), holder.getHandler().get());
  holder.getHandler()->onEvent(5);
  EXPECT_EQ((std::vector<std::string>{"B:5"}), log);

  holder.removeHandler(a.get());  // another handler is held: reported, cleared anyway
  EXPECT_FALSE(holder.hasHandler());
  EXPECT_EQ(1, b->getRefCount());
  holder.setHandler(a.get());
  holder.removeHandler(a.get());
  EXPECT_EQ(nullptr, static_cast<const SAL::HandlerHolder<Listener>&>(holder).getHandler().get());
  holder.setHandler(a.get());
  // Setting null empties the slot and gives the reference back, just as removing the handler does.
  holder.setHandler(nullptr);
  EXPECT_EQ(1, a->getRefCount());
}
