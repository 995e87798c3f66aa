#pragma once
// The base of objects that run one worker thread of their own.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Thread.h"

namespace SAL {

class WorkerThreadObject : public virtual RefCounter {
 public:
  WorkerThreadObject();
  ~WorkerThreadObject() override;

  // Starts a worker thread with that name running workerThread(); a previous
  // worker is detached and joined first. The running worker holds a
  // reference on this object. False when no thread could be started.
  virtual bool start(const char* threadName);
  // Detaches the worker; with wait, joins it. Does not tell the body to end:
  // the subclass makes workerThread() return (it sees isActive() drop).
  virtual void stop(bool wait);

  // Starts "workerThread" when no worker is registered; true when started.
  bool startIfIdle();
  void stopAndWait() { stop(true); }
  bool isActive() const { return m_workerThreadActive.load(std::memory_order_acquire) > 0; }
  // The id of the worker's system thread while it runs, else 0.
  uint32_t getWorkerThreadId() const { return m_workerThreadId.load(std::memory_order_acquire); }

 protected:
  // The thread body, supplied by the subclass.
  virtual void workerThread() = 0;
  // Takes m_workerThread out and lowers the count (stop without joining).
  SmartPtr<Thread> detachWorker();

  Mutex m_workerLock;
  SmartPtr<Thread> m_workerThread SAL_GUARDED_BY(m_workerLock);
  std::atomic<int32_t> m_workerThreadActive{0};  // started, not finished; never below 0
  std::atomic<uint32_t> m_workerThreadId{0};

 private:
  static uint32_t workerEntry(void* arg);
  void decrementActive();
};

}  // namespace SAL
