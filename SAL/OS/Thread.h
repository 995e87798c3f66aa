#pragma once
// The thread object every long-lived thread of the system is started
// through, plus thread-local storage slots and a few operating-system
// wrappers (sleeping, yielding, thread ids).
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

class Thread : public virtual RefCounter {
 public:
  // The thread body: takes the argument, returns the exit code.
  typedef uint32_t (*ThreadFunction)(void* arg);

  // A thread object, not yet started. Stack size 0 = the system default.
  Thread(ThreadFunction function, void* arg, uint32_t stackSize = 0, const char* name = nullptr);
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // A new named thread object, started at once (stack size 0).
  static SmartPtr<Thread> create(const char* name, ThreadFunction function, void* arg);
  // The same without a name.
  static SmartPtr<Thread> create(ThreadFunction function, void* arg, uint32_t stackSize = 0);

  // Starts the system thread; true when it was created. The running thread
  // holds a reference on this object until its function has returned.
  bool start();
  // Waits without limit for the thread to end; returns at once when called
  // on the thread itself.
  void join();
  // True when the thread ended within the time.
  bool wait(uint32_t timeoutMs);
  // Not available on this platform: report and answer -1 (as a failed call).
  int32_t suspend();
  int32_t resume();
  // Forgets the system thread: it is reaped when ended, else detached (the
  // thread keeps its own reference on this object while it runs).
  void closeHandle();

  bool hasHandle() const;
  bool isRunning() const;
  // The system thread id while the thread runs, 0 otherwise.
  uint32_t getId() const { return m_threadId.load(std::memory_order_acquire); }
  const aString& getName() const { return m_name; }
  uint32_t getExitCode() const { return m_exitCode.load(std::memory_order_acquire); }

  // The thread object whose function runs on the calling thread, or null.
  static Thread* current();

  static void yield();
  static void sleep(uint32_t ms);
  static uint32_t currentId();
  // Sleeps ms, or until the run flag becomes 0 (checked every 10 ms at
  // most). A null flag sleeps ms; a flag already 0 returns at once.
  static void sleepWhile(uint32_t ms, const std::atomic<int32_t>* runFlag);
  static void sleepWhile(uint32_t ms, const std::atomic<bool>* runFlag);

  // Thread-local storage slots. tlsAlloc answers TLS_OUT_OF_INDEXES on failure.
  static constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
  static uint32_t tlsAlloc();
  static bool tlsFree(uint32_t slot);
  static void* tlsGetValue(uint32_t slot);
  static bool tlsSetValue(uint32_t slot, void* value);

 private:
  static void* entry(void* self);
  void reapLocked() SAL_REQUIRES(m_stateLock);  // joins the ended system thread once (lock held)

  pthread_t m_handle;
  bool m_hasHandle = false;
  ThreadFunction m_function;
  void* m_arg;
  uint32_t m_stackSize;
  aString m_name;
  std::atomic<uint32_t> m_threadId{0};
  std::atomic<uint32_t> m_exitCode{0};

  // End-of-thread signalling, so that several callers may wait or join.
  Mutex m_stateLock;
  Condition m_ended;
  bool m_running SAL_GUARDED_BY(m_stateLock) = false;
};

// Debug trace: printf-style, at most 1021 characters (a longer text is
// reported and dropped); written to standard output with a line feed.
void debugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace SAL
