#pragma once
// The host program's lock: a plain mutex the thread-safety analysis knows.
#include <condition_variable>
#include <mutex>

#include "SAL/OS/ThreadSafety.h"

namespace Skellan {

class SAL_CAPABILITY("mutex") HostMutex {
 public:
  void lock() SAL_ACQUIRE() { m_mutex.lock(); }
  void unlock() SAL_RELEASE() { m_mutex.unlock(); }
  // Waits on the condition, leaving the lock while waiting; the caller holds it.
  void wait(std::condition_variable_any& condition) SAL_REQUIRES(this) { condition.wait(m_mutex); }

 private:
  std::mutex m_mutex;
};

class SAL_SCOPED_CAPABILITY HostLock {
 public:
  explicit HostLock(HostMutex& mutex) SAL_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~HostLock() SAL_RELEASE() { m_mutex.unlock(); }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  HostMutex& m_mutex;
};

}  // namespace Skellan
