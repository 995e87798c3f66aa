#pragma once
// Locks and signals: the recursive mutex (critical section) and its scoped
// holder, the condition variable that works with it, the counting semaphore,
// the auto-reset event and the named system-wide mutex.
#include <pthread.h>

#include <cstdint>

#include "SAL/OS/ThreadSafety.h"

namespace SAL {

// Time-out value that means "wait without limit".
constexpr uint32_t WAIT_INFINITE = 0xFFFFFFFFu;

class Condition;

// A recursive lock: the owning thread may enter it again.
class SAL_CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() SAL_ACQUIRE();
  void unlock() SAL_RELEASE();
  // Enters when the lock is free or already owned by the caller.
  bool tryLock() SAL_TRY_ACQUIRE(true);

 private:
  friend class Condition;
  pthread_mutex_t m_cs;  // never moved: a Mutex is neither copied nor moved
};

// Scoped holder: enters at construction, leaves at destruction when held.
class SAL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SAL_ACQUIRE(mutex) : m_bLocked(false), m_pMutex(&mutex) { lock(); }
  explicit MutexLock(Mutex* mutex) SAL_ACQUIRE(mutex) : m_bLocked(false), m_pMutex(mutex) { lock(); }
  ~MutexLock() SAL_RELEASE() { unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Enters only when not held.
  void lock() SAL_ACQUIRE() SAL_NO_THREAD_SAFETY_ANALYSIS {
    if (!m_bLocked && m_pMutex) {
      m_pMutex->lock();
      m_bLocked = true;
    }
  }
  // Leaves only when held.
  void unlock() SAL_RELEASE() SAL_NO_THREAD_SAFETY_ANALYSIS {
    if (m_bLocked) {
      m_bLocked = false;
      m_pMutex->unlock();
    }
  }
  bool isLocked() const { return m_bLocked; }

 private:
  bool m_bLocked;
  Mutex* m_pMutex;
};

// Condition variable used with a SAL::Mutex held exactly once by the waiter.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Releases the mutex while waiting; true when woken, false on time-out.
  // WAIT_INFINITE waits without limit. Spurious wake-ups count as woken.
  bool wait(Mutex& mutex, uint32_t timeoutMs = WAIT_INFINITE) SAL_REQUIRES(mutex);
  void signal();     // wakes one waiter
  void broadcast();  // wakes every waiter

 private:
  pthread_cond_t* m_pCond;
};

// Counting semaphore with a maximum count.
class Semaphore {
 public:
  Semaphore(int32_t initialCount, int32_t maximumCount);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one count; waits without limit (or for the time-out); true when taken.
  bool wait(uint32_t timeoutMs = WAIT_INFINITE);
  // Adds count; false (nothing added) when the result would exceed the maximum
  // or count is not positive, or the semaphore is closed.
  bool release(int32_t count = 1, int32_t* previousCount = nullptr);
  // Closes the semaphore: waiters return false, later calls fail.
  void close();
  bool isValid() const;

 private:
  struct State;
  State* m_pState;
};

// Auto-reset event, not signalled at creation: one waiter consumes a set.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool set();
  bool reset();
  // True when signalled within the time (the signal is consumed).
  bool wait(uint32_t timeoutMs = WAIT_INFINITE);
  // Closes the event: waiters return false, later calls fail.
  void close();
  bool isValid() const;

 private:
  struct State;
  State* m_pState;
};

// A system-wide named mutex, owned by its creator until released. Only one
// holder of a name exists on the machine at a time (across processes too).
class NamedMutex {
 public:
  NamedMutex();
  ~NamedMutex();  // releases when held
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the name (UTF-8); false when another holder has it already or the
  // name cannot be used (empty or too long).
  bool create(const char* name);
  // Gives the name back, when held.
  void release();
  bool isHeld() const { return m_handle >= 0; }

 private:
  int m_handle;  // -1 when not held
};

}  // namespace SAL
