#pragma once
// Retries one operation of its owner on a thread of its own: 3 seconds after
// TryAfter it calls the owner's PeriodicTaskExecute, and again every 3
// seconds until the owner is satisfied or three attempts are made; then the
// thread ends by itself.
//
// Threads: TryAfter and Stop from the owner's callers' threads or from the
// task thread itself (the owner's operation arming or stopping its own
// task); Stop from the task thread does not wait for it. A thread that ended
// by itself is joined by the next TryAfter, Stop or the destructor.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Platform/MonitorClock.h"

class RcsePeriodicTaskClient {
 public:
  virtual ~RcsePeriodicTaskClient() = default;
  // Called on the task thread: non-zero when satisfied, 0 for another try.
  virtual int32_t PeriodicTaskExecute() = 0;
};

class RcsePeriodicTask {
 public:
  explicit RcsePeriodicTask(RcsePeriodicTaskClient* client, Platform::MonitorClock* clock = nullptr);
  ~RcsePeriodicTask();
  RcsePeriodicTask(const RcsePeriodicTask&) = delete;
  RcsePeriodicTask& operator=(const RcsePeriodicTask&) = delete;

  // Arms the task when no task thread runs.
  void TryAfter();
  // Ends a running task; waits for its thread (at most until the attempt in
  // progress ends) unless wait is false or it is called on the task thread.
  void Stop(bool wait = true);
  // A task thread runs (armed, waiting or calling the client).
  bool IsRunning();
  uint32_t Attempts();

 private:
  void MonitorLoop();

  RcsePeriodicTaskClient* m_client;
  Platform::MonitorClock& m_clock;
  std::mutex m_lock;  // guards every field below
  std::condition_variable m_wake;
  bool m_signalled = false;
  bool m_running = false;
  int32_t m_state = 0;
  uint32_t m_retryDelay = 0;
  uint32_t m_attemptLimit = 0;
  uint32_t m_attempts = 0;
  uint32_t m_currentWait = 0;
  std::thread m_thread;
};
