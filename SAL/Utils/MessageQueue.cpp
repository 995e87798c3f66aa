/*
 * Runs the dispatcher thread behind a queue and builds one process-wide queue on top of it. A post
 * sets the event; the thread wakes, calls processNext until it answers 0, then waits again, or
 * ends on a negative answer. In the process-wide part a single forwarding handler looks up each
 * item's target in the registered list and hands it the message. One mutex guards that list, the
 * queue and the forwarder, and it is released before a handler runs or the thread is joined.
 */
#include "SAL/Utils/MessageQueue.h"

#include <mutex>

#include "SAL/Log/LogChannel.h"

namespace SAL {

namespace {

SAL_LOG_CHANNEL(getQueueLog, "sal.queue")
SAL_LOG_CHANNEL(getThreadLog, "sal.thread")

// The queue's reports carry a fixed function name of their own rather than
// the compiler's spelling of the template.
const char* const kPostName = "SAL::MQueue<class QueueHandlerPtr,class SAL::MQueueThreadModelThreaded>::post";

}  // namespace

namespace mqueue_detail {
void warnNoDispatchers() { logTimed(getQueueLog, LOG_WARN, "%s(): This queue has no dispatchers", kPostName); }
// Called by post before it adds an item to more than 50 waiting ones, so the 52nd waiting item is
// the first to log, with a count of 51.
void warnItemCount(int count) { logTimed(getQueueLog, LOG_WARN, "%s(): Queue has %d items", kPostName, count); }
void warnQueueFull() { logTimed(getQueueLog, LOG_WARN, "post(): Queue is full"); }
void warnNotHandled() { logTimed(getQueueLog, LOG_WARN, "dispatch(): Last message not handled."); }
}  // namespace mqueue_detail

// ---- thread model -----------------------------------------------------------

MQueueThreadModelThreaded::MQueueThreadModelThreaded() : m_pLock(std::make_unique<Mutex>()) {}

MQueueThreadModelThreaded::~MQueueThreadModelThreaded() {
  // Must come first: the thread waits on the event and takes the lock in processNext.
  stop();
  m_event.close();
  m_pLock.reset();
}

bool MQueueThreadModelThreaded::start(Owner* owner, const char* name) {
  MutexLock lock(*m_pLock);
  if (m_thread) return true;
  m_owner = owner;
  // Lets a stopped model start again; a leftover -1 would end the new thread at its first
  // processNext.
  m_state = 0;
  aString threadName = aString::formatted("SIP::MQueue<%s>", name ? name : "queueHandler");
  m_thread = Thread::create(threadName.c_str(), &MQueueThreadModelThreaded::threadMain, this);
  if (!m_thread) {
    SAL_LOG_ERROR(getThreadLog, "could not start the thread %s", threadName.c_str());
    return false;
  }
  return true;
}

void MQueueThreadModelThreaded::stop() {
  SmartPtr<Thread> thread;
  {
    MutexLock lock(*m_pLock);
    // Set under the lock that processNext takes, so the woken thread sees -1 and returns before it
    // could reset the event.
    if (m_state >= 0) m_state = -1;
    m_event.set();
    // Taking the pointer out under the lock leaves the join to one caller; a second stop finds
    // null. The join itself waits until the lock is free, because the thread needs it to read the
    // state.
    thread.swap(m_thread);
  }
  if (thread) thread->join();  // returns at once on the thread itself
}

bool MQueueThreadModelThreaded::isDispatcherThread() const {
  Thread* current = Thread::current();
  MutexLock lock(*m_pLock);
  return current && current == m_thread.get();
}

uint32_t MQueueThreadModelThreaded::threadMain(void* self) {
  auto* model = static_cast<MQueueThreadModelThreaded*>(self);
  for (;;) {
    model->m_event.wait();
    // One wake-up may stand for several posts, so the queue is drained: three waiting items give
    // 1, 1, 1, then 0.
    for (;;) {
      const int result = model->m_owner->processNext();
      if (result < 0) return 0;
      if (result == 0) break;
    }
  }
}

// ---- the concrete queue -----------------------------------------------------

SmartPtr<QueueHandler> QueueHandler::create() {
  SmartPtr<QueueHandler> queue = adopt(new QueueHandler);
  return queue;
}

QueueHandler::~QueueHandler() { stop(); }

// ---- the process-wide dispatcher ---------------------------------------------

namespace {

using HandlerList = List<SmartPtr<QueueMessageHandler>>;

struct GlobalState {
  std::mutex lock;
  HandlerList* handlers = nullptr;
  SmartPtr<QueueHandler> queue;
  SmartPtr<MQueueHandler<QueueHandlerPtr>> forwarder;
};

GlobalState& global() {
  static GlobalState* state = new GlobalState;  // lives until process exit
  return *state;
}

// Passes each item to its target when that target is registered.
class ForwardingDispatcher : public MQueueHandler<QueueHandlerPtr> {
 public:
  bool dispatch(const QueueHandlerPtr& item, void* context) override {
    (void)context;
    SmartPtr<QueueMessageHandler> target;
    {
      GlobalState& state = global();
      std::lock_guard<std::mutex> lock(state.lock);
      if (!state.handlers || !item.handler) return false;
      for (auto& handler : *state.handlers) {
        if (handler == item.handler) {
          // The counted reference keeps the target alive through handleMessage even if it is
          // unregistered meanwhile. Stopping at the first match delivers a message once to a
          // handler registered twice.
          target = handler;
          break;
        }
      }
    }
    // Called outside the registry lock, so that a handler may register,
    // unregister or post.
    if (!target) return false;
    target->handleMessage(item.message);
    return true;
  }
};

bool initializeLocked(GlobalState& state) {
  if (state.queue) return true;
  if (!state.handlers) state.handlers = new HandlerList;
  state.queue = QueueHandler::create();
  if (!state.queue) return false;
  state.forwarder.attach(new ForwardingDispatcher);
  // Done while the caller still holds the registry lock, so no post can find the queue without a
  // handler and be refused.
  state.queue->addHandler(state.forwarder);
  return true;
}

}  // namespace

bool GlobalDispatcher::initialize() {
  GlobalState& state = global();
  std::lock_guard<std::mutex> lock(state.lock);
  return initializeLocked(state);
}

bool GlobalDispatcher::registerHandler(QueueMessageHandler* handler) {
  if (!handler) return false;
  GlobalState& state = global();
  std::lock_guard<std::mutex> lock(state.lock);
  if (!initializeLocked(state)) return false;
  return state.handlers->addTail(SmartPtr<QueueMessageHandler>(handler)) != nullptr;
}

void GlobalDispatcher::unregisterHandler(QueueMessageHandler* handler) {
  // The references are dropped outside the lock: a handler's destructor may
  // come back here.
  HandlerList removed;
  {
    GlobalState& state = global();
    std::lock_guard<std::mutex> lock(state.lock);
    if (!state.handlers) return;
    auto pos = state.handlers->getHeadPosition();
    while (pos) {
      auto current = pos;
      // Step on before removing, so that pos never refers to the removed node.
      state.handlers->getNext(pos);
      if (state.handlers->getAt(current) == handler) {
        removed.addTail(state.handlers->getAt(current));
        state.handlers->removeAt(current);
      }
    }
  }
}

bool GlobalDispatcher::post(QueueMessageHandler* handler, uintptr_t message) {
  SmartPtr<QueueHandler> queue;
  {
    GlobalState& state = global();
    std::lock_guard<std::mutex> lock(state.lock);
    queue = state.queue;
  }
  if (!queue) return false;
  QueueHandlerPtr item;
  item.handler = handler;
  item.message = message;
  return queue->post(item);
}

void GlobalDispatcher::shutdown() {
  SmartPtr<QueueHandler> queue;
  SmartPtr<MQueueHandler<QueueHandlerPtr>> forwarder;
  HandlerList* handlers = nullptr;
  {
    GlobalState& state = global();
    std::lock_guard<std::mutex> lock(state.lock);
    queue.swap(state.queue);
    forwarder.swap(state.forwarder);
    handlers = state.handlers;
    state.handlers = nullptr;
  }
  // The queue's thread may be inside a handler that takes the registry
  // lock: stop it without holding that lock.
  if (queue) queue->stop();
  // Deleted outside the lock, as a handler destroyed here may call unregisterHandler, which locks
  // the same non-recursive mutex.
  delete handlers;
}

}  // namespace SAL
