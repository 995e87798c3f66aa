/*
 * Calls a client's operation on a separate thread after a delay and repeats it until the client
 * returns non-zero or the attempts run out. TryAfter sets the delays under m_lock and starts the
 * thread. MonitorLoop waits, calls the client with the lock released and decides on a retry. Stop
 * reaches the loop through m_state, m_signalled and m_wake, and the loop resets the shared fields
 * as it ends, so the task can be armed again.
 */
#include "RcseService/RcsePeriodicTask.h"

#include <system_error>

#include "RcseService/RcseTrace.h"

RcsePeriodicTask::RcsePeriodicTask(RcsePeriodicTaskClient* client, Platform::MonitorClock* clock)
    : m_client(client), m_clock(clock ? *clock : Platform::MonitorClock::steady()) {}

RcsePeriodicTask::~RcsePeriodicTask() {
  RCSE_TRACE_ENTRY("RcsePeriodicTask::~RcsePeriodicTask");
  Stop();
  RCSE_TRACE_EXIT("RcsePeriodicTask::~RcsePeriodicTask");
}

bool RcsePeriodicTask::IsRunning() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

uint32_t RcsePeriodicTask::Attempts() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_attempts;
}

void RcsePeriodicTask::TryAfter() {
  constexpr const char* Method = "RcsePeriodicTask::TryAfter";
  RCSE_TRACE_ENTRY(Method);
  std::unique_lock<std::mutex> hold(m_lock);
  if (!m_running) {
    // A thread that ended by itself has left its last lock already.
    if (m_thread.joinable()) {
      std::thread ended = std::move(m_thread);
      hold.unlock();
      ended.join();
      hold.lock();
    }
    // The lock was released for the join, so another caller may have armed the task meanwhile.
    // Assigning to a std::thread that is still joinable would end the process.
    if (!m_running && !m_thread.joinable()) {
      m_retryDelay = 3;
      m_attemptLimit = 3;
      m_currentWait = 3;
      m_signalled = false;
      m_state = 0;
      try {
        m_thread = std::thread([this] { MonitorLoop(); });
        // The new thread first has to take m_lock, which is held here, so it cannot clear
        // m_running before this line sets it.
        m_running = true;
      } catch (const std::system_error&) {
        RCSE_TRACE_TEXT(Method, "Failed to create monitor thread");
      }
    }
  }
  RCSE_TRACE_EXIT(Method);
}

void RcsePeriodicTask::Stop(bool wait) {
  constexpr const char* Method = "RcsePeriodicTask::Stop";
  RCSE_TRACE_ENTRY(Method);
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_retryDelay = 0;
    // A limit of 0 also ends a loop that is inside the client's call: if that attempt returns 0, 1
    // < 0 is false and no retry follows.
    m_attemptLimit = 0;
    m_currentWait = 0;
    if (!m_running) {
      RCSE_TRACE_TEXT(Method, "task not running");
      m_state = 0;
      m_attempts = 0;
    } else {
      m_state = 3;
      m_signalled = true;
      m_wake.notify_all();
    }
    // A thread cannot join itself. When the client's operation calls Stop, m_thread is left in
    // place for a later join.
    const bool own = m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
    if (wait && !own) thread = std::move(m_thread);
  }
  if (thread.joinable()) {
    RCSE_TRACE_TEXT(Method, "Going to wait task thread to complete...");
    thread.join();
    RCSE_TRACE_TEXT(Method, "task thread done");
    std::lock_guard<std::mutex> hold(m_lock);
    m_state = 0;
    m_attempts = 0;
  }
  RCSE_TRACE_EXIT(Method);
}

void RcsePeriodicTask::MonitorLoop() {
  constexpr const char* Method = "RcsePeriodicTask::MonitorLoop";
  std::unique_lock<std::mutex> hold(m_lock);
  while (true) {
    RCSE_TRACE_LINE(Method, "Waiting for " << m_currentWait << " s");
    const auto deadline = m_clock.now() + std::chrono::seconds(m_currentWait);
    const bool signalled = m_clock.waitUntil(hold, m_wake, deadline, [this] { return m_signalled; });
    if (m_state >= 3) {
      RCSE_TRACE_TEXT(Method, "STOP was signalled");
      break;
    }
    if (signalled) continue;
    const uint32_t attempt = ++m_attempts;
    RCSE_TRACE_LINE(Method, "Gonna execute " << attempt << ". time");
    hold.unlock();
    // The lock is released so that the client may call TryAfter, Stop or IsRunning from here.
    // Without a client the first attempt counts as satisfied.
    const int32_t happy = m_client ? m_client->PeriodicTaskExecute() : 1;
    hold.lock();
    if (happy) {
      RCSE_TRACE_TEXT(Method, "Client was happy. Terminate this task.");
      break;
    }
    // With a limit of 3, failed attempts 1 and 2 lead to another wait; after the third, 3 < 3 is
    // false and the loop ends.
    if (m_attempts < m_attemptLimit) {
      RCSE_TRACE_TEXT(Method, "Client wasn't happy. Have to retry");
      m_currentWait = m_retryDelay;
      RCSE_TRACE_LINE(Method, "Client is needed to wake up after " << m_currentWait);
      m_signalled = false;
      continue;
    }
    RCSE_TRACE_TEXT(Method, "Client wasn't happy");
    RCSE_TRACE_TEXT(Method, "Retry done too many times. Terminate this task.");
    break;
  }
  m_running = false;
  m_attempts = 0;
  m_state = 0;
  m_signalled = false;
}
