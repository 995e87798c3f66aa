// POSIX threads behind SAL::Thread. Every started thread is joinable; it is
// joined by join()/wait() or when its object is destroyed. Only when the
// object's last reference is dropped by the thread itself (its own end) is
// the thread detached, since a thread cannot join itself.
#include "SAL/OS/Thread.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/PerfTimer.h"
#include "SAL/OS/Time.h"

// Runs a function on its own pthread and follows it through state guarded by m_stateLock: whether
// the handle still needs a join or detach, and whether the function is running. start() takes a
// reference for the new thread; entry() runs the function there, publishes the exit code, signals
// the end and gives the reference back. join() and wait() sleep until that signal and then reap
// the handle. The sleep, thread-local storage and trace helpers do not use this state.
SAL_LOG_CHANNEL(getThreadLog, "sal.thread")

namespace SAL {

namespace {

// Stays null on threads not started through this class, so current() returns null there.
thread_local Thread* t_currentThread = nullptr;

// Linux limits thread names to 15 bytes plus the terminator.
void nameSystemThread(const aString& name) {
  // pthread_setname_np refuses longer names outright, so the text is cut first:
  // "NetworkReceiverMain" becomes "NetworkReceiver".
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "%s", name.c_str());
  pthread_setname_np(pthread_self(), shortName);
}

}  // namespace

Thread::Thread(ThreadFunction function, void* arg, uint32_t stackSize, const char* name)
    : m_handle(), m_function(function), m_arg(arg), m_stackSize(stackSize), m_name(name ? name : "") {}

// The lock is a local of the body, so it is released before the mutex member is destroyed.
Thread::~Thread() {
  MutexLock lock(m_stateLock);
  if (m_hasHandle) {
    if (pthread_equal(m_handle, pthread_self())) {
      // The thread dropped its own last reference on its way out.
      pthread_detach(m_handle);
    } else {
      // The thread no longer holds its reference, so it has finished its
      // function (at most it is returning): reap it.
      pthread_join(m_handle, nullptr);
    }
    m_hasHandle = false;
  }
}

// The object is returned even when start() failed; hasHandle() tells the difference. It is null
// only when the allocation failed.
SmartPtr<Thread> Thread::create(const char* name, ThreadFunction function, void* arg) {
  SmartPtr<Thread> thread = adopt(new (std::nothrow) Thread(function, arg, 0, name));
  SAL_ASSERT_MSG(thread.get() != nullptr, "m_pPtr != 0");
  if (thread.get()) thread->start();
  return thread;
}

SmartPtr<Thread> Thread::create(ThreadFunction function, void* arg, uint32_t stackSize) {
  SmartPtr<Thread> thread = adopt(new (std::nothrow) Thread(function, arg, stackSize, nullptr));
  SAL_ASSERT_MSG(thread.get() != nullptr, "m_pPtr != 0");
  if (thread.get()) thread->start();
  return thread;
}

bool Thread::start() {
  SAL_LOG_INFO(getThreadLog, "Thread(): Creating new thread %s", m_name.c_str());
  // Held until m_hasHandle is set: entry() needs the same lock to report its end, so even a very
  // short thread cannot clear m_running before start() has finished its bookkeeping.
  MutexLock lock(m_stateLock);
  if (m_hasHandle) {
    // A thread object runs one system thread at a time; reap an ended one.
    if (m_running) return false;
    reapLocked();
  }
  // Taken before pthread_create, because the new thread may finish and release it before that call
  // returns.
  addRef();  // the running thread's reference
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (m_stackSize > 0) {
    // Sizes below the minimum are raised, as pthread_attr_setstacksize would reject them. A size
    // of 0 keeps the system default.
    size_t size = m_stackSize < PTHREAD_STACK_MIN ? size_t(PTHREAD_STACK_MIN) : size_t(m_stackSize);
    pthread_attr_setstacksize(&attr, size);
  }
  m_running = true;
  const int rc = pthread_create(&m_handle, &attr, &Thread::entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    m_running = false;
    // Unlocked first, because release() may destroy the object together with this mutex.
    lock.unlock();
    SAL_LOG_ERROR(getThreadLog, "Thread(): Error[%d] \"%s\" creating thread", rc, "");
    release();
    return false;
  }
  m_hasHandle = true;
  return true;
}

void* Thread::entry(void* self) {
  Thread* thread = static_cast<Thread*>(self);
  t_currentThread = thread;
  thread->m_threadId.store(currentId(), std::memory_order_release);
  SAL_LOG_INFO(getThreadLog, "Thread(): Thread '%s' started", thread->m_name.c_str());
  // Each thread gets its own C library random sequence.
  srand(unsigned(thread->getId() + uint32_t(HrTimer::now())));
  if (!thread->m_name.isEmpty()) nameSystemThread(thread->m_name);

  const uint32_t result = thread->m_function ? thread->m_function(thread->m_arg) : 0;

  SAL_LOG_INFO(getThreadLog, "Thread(): Thread '%s' ended", thread->m_name.c_str());
  // Stored before m_running is cleared, so whoever returns from join() finds the final exit code.
  thread->m_exitCode.store(result, std::memory_order_release);
  thread->m_threadId.store(0, std::memory_order_release);
  {
    // The block ends before release() below, so the mutex is no longer in use if the object is
    // destroyed there.
    MutexLock lock(thread->m_stateLock);
    thread->m_running = false;
    thread->m_ended.broadcast();
  }
  // Cleared while the reference is still held, so current() cannot return an object that is
  // already gone.
  t_currentThread = nullptr;
  thread->release();  // may destroy the object (then the thread is detached)
  return nullptr;
}

// The caller holds m_stateLock. Joining under it does not deadlock: with m_running false, entry()
// has already passed its last use of the lock for this run.
void Thread::reapLocked() {
  if (m_hasHandle && !m_running) {
    pthread_join(m_handle, nullptr);
    m_hasHandle = false;
  }
}

// Sleeps on m_ended rather than in pthread_join, since entry() needs m_stateLock to finish and the
// condition gives it up meanwhile. Of several callers, the first one awake reaps and the rest find
// nothing to do.
void Thread::join() {
  MutexLock lock(m_stateLock);
  if (!m_hasHandle) {
    SAL_ASSERT_MSG(false, "m_Handle");
    return;
  }
  if (pthread_equal(m_handle, pthread_self())) return;
  while (m_running) m_ended.wait(m_stateLock);
  reapLocked();
}

// True means the thread ended and was reaped; false means a time-out or a call from the thread
// itself. Without a handle it only reports whether the function has stopped.
bool Thread::wait(uint32_t timeoutMs) {
  MutexLock lock(m_stateLock);
  if (!m_hasHandle) {
    SAL_ASSERT_MSG(false, "m_Handle");
    return !m_running;
  }
  if (pthread_equal(m_handle, pthread_self())) return false;
  if (timeoutMs == WAIT_INFINITE) {
    while (m_running) m_ended.wait(m_stateLock);
  } else {
    // In counter units: at 1000000000 counts per second, 250 ms are 250000000 counts.
    const int64_t deadline = HrTimer::now() + int64_t(timeoutMs) * int64_t(HrTimer::getFrequency() / 1000);
    while (m_running) {
      const int64_t left = deadline - HrTimer::now();
      if (left <= 0) break;
      // ticksToMs drops the fraction, so 0.4 ms left would give 0 and the loop would spin. Adding
      // 1 makes it sleep.
      const int64_t leftMs = HrTimer::ticksToMs(left) + 1;
      m_ended.wait(m_stateLock, uint32_t(leftMs));
    }
  }
  if (m_running) return false;
  reapLocked();
  return true;
}

int32_t Thread::suspend() {
  MutexLock lock(m_stateLock);
  SAL_ASSERT_MSG(m_hasHandle, "m_Handle");
  SAL_LOG_WARN(getThreadLog, "suspending a thread is not supported on this platform");
  return -1;
}

int32_t Thread::resume() {
  MutexLock lock(m_stateLock);
  SAL_ASSERT_MSG(m_hasHandle, "m_Handle");
  SAL_LOG_WARN(getThreadLog, "resuming a thread is not supported on this platform");
  return -1;
}

// Gives up the handle without stopping the thread; join() and wait() cannot reap it afterwards.
void Thread::closeHandle() {
  MutexLock lock(m_stateLock);
  if (!m_hasHandle) {
    SAL_ASSERT_MSG(false, "m_Handle");
    return;
  }
  if (m_running)
    pthread_detach(m_handle);  // it still holds its reference on this object
  else
    pthread_join(m_handle, nullptr);
  m_hasHandle = false;
}

bool Thread::hasHandle() const {
  MutexLock lock(const_cast<Mutex&>(m_stateLock));
  return m_hasHandle;
}

bool Thread::isRunning() const {
  MutexLock lock(const_cast<Mutex&>(m_stateLock));
  return m_running;
}

Thread* Thread::current() { return t_currentThread; }

void Thread::yield() { sched_yield(); }

void Thread::sleep(uint32_t ms) {
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = long(ms % 1000) * 1000000L;
  // When a signal interrupts it, nanosleep writes the remaining time back to ts, so the next round
  // sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t Thread::currentId() { return uint32_t(syscall(SYS_gettid)); }

namespace {

template <class Flag>
void sleepWhileImpl(uint32_t ms, const Flag* runFlag) {
  // Without a flag this is a plain sleep.
  if (!runFlag) {
    Thread::sleep(ms);
    return;
  }
  if (!runFlag->load(std::memory_order_acquire)) return;
  // Shorter than one slice, so the flag is not looked at again.
  if (ms < 10) {
    Thread::sleep(ms);
    return;
  }
  const int64_t start = Time::currentTimeMs();
  for (;;) {
    const int64_t passed = Time::currentTimeMs() - start;
    // A negative value means the clock was set back; returning ends the sleep early instead of
    // stretching it.
    if (passed < 0 || passed >= int64_t(ms)) return;
    const int64_t left = int64_t(ms) - passed;
    // Slices of at most 10 ms let a cleared flag end the sleep soon: 25 ms runs as about 10, 10
    // and 5.
    Thread::sleep(uint32_t(left < 10 ? left : 10));
    if (!runFlag->load(std::memory_order_acquire)) return;
  }
}

}  // namespace

void Thread::sleepWhile(uint32_t ms, const std::atomic<int32_t>* runFlag) { sleepWhileImpl(ms, runFlag); }
void Thread::sleepWhile(uint32_t ms, const std::atomic<bool>* runFlag) { sleepWhileImpl(ms, runFlag); }

uint32_t Thread::tlsAlloc() {
  pthread_key_t key;
  // No destructor is registered, so a value still in the slot when a thread ends is not freed; its
  // owner must do that.
  if (pthread_key_create(&key, nullptr) != 0) return TLS_OUT_OF_INDEXES;
  return uint32_t(key);
}

bool Thread::tlsFree(uint32_t slot) { return pthread_key_delete(pthread_key_t(slot)) == 0; }

void* Thread::tlsGetValue(uint32_t slot) { return pthread_getspecific(pthread_key_t(slot)); }

bool Thread::tlsSetValue(uint32_t slot, void* value) {
  return pthread_setspecific(pthread_key_t(slot), value) == 0;
}

void debugTrace(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int result = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // A text that does not fit (more than 1021 characters) is dropped.
  if (result < 0) return;
  // vsnprintf returns the full length even when it cut the text, so 1500 characters are noticed
  // here. At the limit of 1021 the newline replaces the terminator at index 1021, still inside the
  // buffer.
  if (result > int(sizeof buffer - 3)) {
    SAL_ASSERT_MSG(false, "nResult <= (int)(sizeof(szBuffer)/sizeof(tChar)-3)");
    return;
  }
  if (result == 0) return;
  buffer[result] = '\n';
  // Written by length, since the text is no longer terminated, and in one call so that the newline
  // stays with it.
  std::fwrite(buffer, 1, size_t(result) + 1, stdout);
  std::fflush(stdout);
}

}  // namespace SAL
