#pragma once
// A thread-backed queue of work items: producers post items from any thread,
// one dispatcher thread per queue offers each item, in posting order, to the
// queue's handlers. Also the process-wide dispatcher built on one such queue,
// with which code registers message handlers and posts messages to them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Thread.h"

namespace SAL {

// A handler (dispatcher) of a queue: offered each item in turn, it answers
// true when it took the item, which ends the item's dispatch. Called on the
// queue's dispatcher thread (the caller's thread for an unthreaded queue).
template <class T>
class MQueueHandler : public virtual RefCounter {
 public:
  virtual bool dispatch(const T& item, void* context) = 0;
};

// Receives the items that no handler took, when set on a queue. Called on the
// queue's dispatcher thread.
template <class T>
class MQueueDefaultHandler {
 public:
  virtual ~MQueueDefaultHandler() = default;
  virtual void handleDefault(const T& item) = 0;
};

// The threading of a queue: a lock, an auto-reset wake-up event, the
// dispatcher thread and a state word (negative: stop).
class MQueueThreadModelThreaded {
 public:
  // What the dispatcher thread runs: takes and dispatches one item; answers 1
  // when it did, 0 when the queue was empty (the event is reset then, under
  // the lock), -1 when the thread must end.
  class Owner {
   public:
    virtual int processNext() = 0;

   protected:
    ~Owner() = default;
  };

  MQueueThreadModelThreaded();
  ~MQueueThreadModelThreaded();  // stops the thread when still running
  MQueueThreadModelThreaded(const MQueueThreadModelThreaded&) = delete;
  MQueueThreadModelThreaded& operator=(const MQueueThreadModelThreaded&) = delete;

  // Starts the dispatcher thread "SIP::MQueue<name>" for the owner.
  bool start(Owner* owner, const char* name);
  // Sets the state to -1 and wakes the thread, then joins and drops it.
  // Returns at once after the state change when called on the thread itself.
  void stop();
  Mutex& lock() SAL_RETURN_CAPABILITY(*m_pLock) { return *m_pLock; }
  Event& event() { return m_event; }
  // Read and changed under the lock.
  int32_t state() const SAL_REQUIRES(*m_pLock) { return m_state; }
  bool isDispatcherThread() const;

 private:
  static uint32_t threadMain(void* self);

  Owner* m_owner = nullptr;
  std::unique_ptr<Mutex> m_pLock;
  Event m_event;
  SmartPtr<Thread> m_thread;
  int32_t m_state SAL_GUARDED_BY(*m_pLock) = 0;
};

namespace mqueue_detail {
// The queue's reports, written on the channel "sal.queue".
void warnNoDispatchers();
void warnItemCount(int count);
void warnQueueFull();
void warnNotHandled();
}  // namespace mqueue_detail

// The queue. A derived class that overrides notHandled must call stop() in
// its own destructor, so that the thread is gone before its part is.
template <class T, class ThreadModel = MQueueThreadModelThreaded>
class MQueue : public virtual RefCounter, private ThreadModel::Owner {
 public:
  explicit MQueue(const char* name = "queueHandler") : m_items(8) { m_model.start(this, name); }
  ~MQueue() override { stop(); }
  MQueue(const MQueue&) = delete;
  MQueue& operator=(const MQueue&) = delete;

  // Queues the item for the dispatcher thread. False (logged) when the queue
  // has no handler or is full.
  bool post(const T& item) {
    {
      MutexLock lock(m_model.lock());
      bool hasHandlers;
      {
        MutexLock handlersLock(m_handlersLock);
        hasHandlers = !m_handlers.isEmpty();
      }
      if (!hasHandlers) {
        mqueue_detail::warnNoDispatchers();
        return false;
      }
      if (m_maxSize >= 0 && m_items.size() >= m_maxSize) {
        mqueue_detail::warnQueueFull();
        return false;
      }
      if (m_items.size() > 50) mqueue_detail::warnItemCount(m_items.size());
      if (!m_items.addTail(item)) return false;
    }
    m_model.event().set();
    return true;
  }

  // Appends a handler; handlers are offered each item in the order added.
  void addHandler(const SmartPtr<MQueueHandler<T>>& handler) {
    MutexLock lock(m_handlersLock);
    m_handlers.add(handler);
  }
  // The receiver of items no handler took (null: none); not owned.
  void setDefaultHandler(MQueueDefaultHandler<T>* handler) {
    m_defaultHandler.store(handler, std::memory_order_release);
  }
  // Maximum number of queued items; -1 (the initial value) for no limit.
  void setMaxSize(int32_t maxSize) {
    MutexLock lock(m_model.lock());
    m_maxSize = maxSize;
  }
  int32_t getMaxSize() {
    MutexLock lock(m_model.lock());
    return m_maxSize;
  }
  // Items waiting for the dispatcher thread.
  int size() {
    MutexLock lock(m_model.lock());
    return m_items.size();
  }

  // Removes every handler and ends the dispatcher thread (waits for the item
  // being dispatched). Items still queued stay undelivered. Idempotent.
  void stop() {
    {
      MutexLock lock(m_handlersLock);
      m_handlers.removeAll();
    }
    m_model.stop();
  }

  // Offers the item to the handlers, in order, until one takes it; true when
  // one did. Otherwise the default handler gets it, or notHandled when there
  // is none. The handlers are copied under their lock first, so a handler
  // added meanwhile does not see this item.
  bool dispatchToHandlers(const T& item) {
    Array<SmartPtr<MQueueHandler<T>>> handlers;
    {
      MutexLock lock(m_handlersLock);
      handlers = m_handlers;
    }
    for (int i = 0; i < handlers.size(); ++i) {
      if (handlers[i] && handlers[i]->dispatch(item, nullptr)) return true;
    }
    if (MQueueDefaultHandler<T>* handler = m_defaultHandler.load(std::memory_order_acquire))
      handler->handleDefault(item);
    else
      notHandled(item);
    return false;
  }

 protected:
  // The report of an item that nobody took.
  virtual void notHandled(const T& item) {
    (void)item;
    mqueue_detail::warnNotHandled();
  }

 private:
  int processNext() override {
    T item;
    {
      MutexLock lock(m_model.lock());
      if (m_model.state() < 0) return -1;
      if (m_items.isEmpty()) {
        m_model.event().reset();
        return 0;
      }
      item = m_items.removeHead();
    }
    dispatchToHandlers(item);
    return 1;
  }

  std::atomic<MQueueDefaultHandler<T>*> m_defaultHandler{nullptr};
  ThreadModel m_model;
  List<T> m_items SAL_GUARDED_BY(m_model.lock());
  int32_t m_maxSize = -1;
  Mutex m_handlersLock;
  Array<SmartPtr<MQueueHandler<T>>> m_handlers SAL_GUARDED_BY(m_handlersLock);
};

// ---- the process-wide dispatcher ------------------------------------------

// A handler registered with the process-wide dispatcher; called on its
// dispatcher thread.
class QueueMessageHandler : public virtual RefCounter {
 public:
  virtual void handleMessage(uintptr_t message) = 0;
};

// The work item of the process-wide queue: the target handler and the message.
struct QueueHandlerPtr {
  SmartPtr<QueueMessageHandler> handler;
  uintptr_t message = 0;
};

// The concrete queue of the process-wide dispatcher.
class QueueHandler : public MQueue<QueueHandlerPtr, MQueueThreadModelThreaded> {
 public:
  // A new queue (its thread started), held by the returned pointer.
  static SmartPtr<QueueHandler> create();
  ~QueueHandler() override;

 private:
  QueueHandler() = default;
};

// Registration and posting through one process-wide queue. Handlers run on
// the queue's thread, one message at a time, in posting order.
class GlobalDispatcher {
 public:
  // Creates the handler list, the queue and its forwarding handler (done by
  // the first registration). True when ready.
  static bool initialize();
  // Registers the handler (a reference is kept), initialising on demand.
  static bool registerHandler(QueueMessageHandler* handler);
  // Removes every registration of the handler.
  static void unregisterHandler(QueueMessageHandler* handler);
  // Queues the message for the handler; false when there is no queue (or it
  // refused the item). A message whose handler is no longer registered when
  // its turn comes is reported as not handled.
  static bool post(QueueMessageHandler* handler, uintptr_t message);
  // Stops the queue and forgets the registrations.
  static void shutdown();
};

}  // namespace SAL
