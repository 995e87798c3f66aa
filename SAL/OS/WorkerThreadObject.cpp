// The worker-thread base: starting, detaching and joining one worker.
#include "SAL/OS/WorkerThreadObject.h"

#include "SAL/Log/Assert.h"

namespace SAL {

WorkerThreadObject::WorkerThreadObject() = default;

WorkerThreadObject::~WorkerThreadObject() {
  bool registered;
  {
    MutexLock lock(m_workerLock);
    registered = m_workerThread.get() != nullptr;
  }
  // The worker holds a reference while it runs, so by now it should have ended or been detached;
  // this checks both the count and the registration.
  SAL_ASSERT_MSG(m_workerThreadActive.load() == 0 && !registered,
                 "m_workerThreadActive == 0 && !m_workerThread");
}

void WorkerThreadObject::decrementActive() {
  int32_t count = m_workerThreadActive.load(std::memory_order_acquire);
  // After stop(false), both detachWorker() and the ending worker lower the count. The loop stops
  // at 0, which a plain subtraction would not; a failed exchange reloads count.
  while (count > 0 && !m_workerThreadActive.compare_exchange_weak(count, count - 1)) {
  }
}

SmartPtr<Thread> WorkerThreadObject::detachWorker() {
  SmartPtr<Thread> thread;
  {
    MutexLock lock(m_workerLock);
    // Swapping under the lock hands the thread to one caller. Joining happens after the lock is
    // released, since the ending worker needs it too.
    thread.swap(m_workerThread);
  }
  decrementActive();
  return thread;
}

bool WorkerThreadObject::start(const char* threadName) {
  addRef();  // the worker's reference, given back when it ends
  stop(true);
  // Raised before the thread starts, so the body does not see isActive() false at its first check.
  m_workerThreadActive.fetch_add(1);
  SmartPtr<Thread> thread = adopt(new (std::nothrow) Thread(&WorkerThreadObject::workerEntry, this, 0, threadName));
  if (thread.get()) {
    {
      MutexLock lock(m_workerLock);
      // Registered before it starts, so even a very short worker finds its entry to clear.
      m_workerThread = thread;
    }
    if (thread->start()) return true;
    // The system thread could not be made: forget it again.
    MutexLock lock(m_workerLock);
    if (m_workerThread.get() == thread.get()) m_workerThread.clear();
  }
  decrementActive();
  release();
  return false;
}

void WorkerThreadObject::stop(bool wait) {
  SmartPtr<Thread> thread = detachWorker();
  if (wait && thread.get()) thread->join();
}

bool WorkerThreadObject::startIfIdle() {
  if (m_workerThreadActive.load() != 0) return false;
  return start("workerThread");
}

uint32_t WorkerThreadObject::workerEntry(void* arg) {
  WorkerThreadObject* self = static_cast<WorkerThreadObject*>(arg);
  SmartPtr<Thread> me(Thread::current());
  const uint32_t id = Thread::currentId();
  self->m_workerThreadId.store(id, std::memory_order_release);
  self->workerThread();
  uint32_t expected = id;
  // Clears the id just when it is still this worker's, leaving a newer worker's id alone.
  self->m_workerThreadId.compare_exchange_strong(expected, 0);
  self->decrementActive();
  {
    MutexLock lock(self->m_workerLock);
    if (self->m_workerThread.get() == me.get()) self->m_workerThread.clear();
  }
  self->release();  // the reference taken by start(); may destroy the object
  return 0;
}

}  // namespace SAL
