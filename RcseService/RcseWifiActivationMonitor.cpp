/*
 * Holds a Wi-Fi activation handle while Start calls keep coming, then gives it up from an idle
 * thread. Start gets the handle through ActivateWifi and launches MonitorLoop; while that runs,
 * later calls can only raise a wake flag that makes the loop wait anew. Stop raises the same flag
 * with m_state at 3, which tells the loop to leave. Where both locks are held, m_lock is taken
 * before m_waitLock. A failed activation hands over to the periodic task, which comes back through
 * PeriodicTaskExecute.
 */
#include "RcseService/RcseWifiActivationMonitor.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseTrace.h"

RcseWifiActivationMonitor::RcseWifiActivationMonitor(RcseConfigurationMonitor* configuration,
                                                     Platform::WifiPower* power, Platform::MonitorClock* clock)
    : m_configuration(configuration),
      m_power(power ? *power : Platform::WifiPower::simulated()),
      m_clock(clock ? *clock : Platform::MonitorClock::steady()),
      m_task(std::make_unique<RcsePeriodicTask>(this, &m_clock)) {
  constexpr const char* Method = "RcseWifiActivationMonitor::RcseWifiActivationMonitor";
  RCSE_TRACE_ENTRY(Method);
  if (m_configuration) {
    // Zero or less keeps the default of 120000 ms. The product needs 64 bits: 4,320,000 s (50
    // days) gives 4,320,000,000 ms and is cut to 4,294,967,295, where 32 bits would wrap to about
    // 7 hours.
    const int32_t seconds = m_configuration->Dictionary().GetInt("Vesmo.Rcse.WifiActiveWhenIdleTime");
    // In milliseconds, at most what the 32-bit time holds (about 49.7 days).
    if (seconds > 0)
      m_idleTime = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000u, UINT32_MAX));
  }
  RCSE_TRACE_LINE(Method, "m_ActivationMonitorIdleTime = " << m_idleTime);
  RCSE_TRACE_EXIT(Method);
}

RcseWifiActivationMonitor::~RcseWifiActivationMonitor() {
  RCSE_TRACE_ENTRY("RcseWifiActivationMonitor::~RcseWifiActivationMonitor");
  // The retry thread first: it may be starting an idle thread.
  m_task.reset();
  Stop();
  RCSE_TRACE_EXIT("RcseWifiActivationMonitor::~RcseWifiActivationMonitor");
}

bool RcseWifiActivationMonitor::IsRunning() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_running;
}

bool RcseWifiActivationMonitor::ActivateWifi() {
  constexpr const char* Method = "RcseWifiActivationMonitor::ActivateWifi";
  m_handle = 0;
  Platform::WifiPower::Handle handle = 0;
  // A reported success without a handle counts as a failure, because 0 means "no handle" in the
  // rest of the class.
  const bool ok = m_power.setActive(handle) && handle != 0;
  RCSE_TRACE_LINE(Method, "Wifi activation was " << (ok ? "succesfull" : "failed"));
  if (ok) m_handle = handle;
  if (m_task) {
    if (!ok && !m_task->IsRunning()) m_task->TryAfter();
    // Not waiting: the retry thread may be waiting for this monitor's lock.
    if (ok && m_task->IsRunning()) m_task->Stop(false);
  }
  return ok;
}

bool RcseWifiActivationMonitor::Start() {
  constexpr const char* Method = "RcseWifiActivationMonitor::Start";
  RCSE_TRACE_ENTRY(Method);
  std::unique_lock<std::recursive_mutex> hold(m_lock);
  if (m_running) {
    Restart();
    return false;
  }
  // An idle thread that ended by itself has left the lock for good.
  if (m_thread.joinable()) m_thread.join();
  if (!ActivateWifi()) return false;
  {
    // A stopped loop exits with the wake flag still set, which would end the new thread's first
    // wait at once; an old m_started would satisfy the wait below too early.
    std::lock_guard<std::mutex> wait(m_waitLock);
    m_started = false;
    m_wakeSignalled = false;
  }
  RCSE_TRACE_TEXT(Method, "Forcing Wifi to be active");
  m_state = 0;
  try {
    m_thread = std::thread([this] { MonitorLoop(); });
  } catch (const std::system_error&) {
    RCSE_TRACE_TEXT(Method, "Failed to create monitor thread");
    return false;
  }
  // Cannot overwrite the false from CleanUp, however short the idle time: the new thread needs
  // m_lock, held here, to get that far.
  m_running = true;
  std::unique_lock<std::mutex> wait(m_waitLock);
  // m_lock stays held during this wait, so the loop must announce its start under m_waitLock
  // alone.
  const bool started = m_wake.wait_for(wait, std::chrono::seconds(10), [this] { return m_started; });
  RCSE_TRACE_EXIT(Method);
  return started;
}

// Called with m_lock held. Only a wait at least 2000 ms old is renewed: if it began at tick 10000,
// a Start at 11999 changes nothing, while one at 12000 wakes the loop.
void RcseWifiActivationMonitor::Restart() {
  const uint64_t now = m_clock.tickCount();
  std::lock_guard<std::mutex> wait(m_waitLock);
  if (IsOverTreshold(m_waitStart, now)) {
    m_wakeSignalled = true;
    m_wake.notify_all();
  }
}

bool RcseWifiActivationMonitor::IsOverTreshold(uint64_t start, uint64_t now) {
  constexpr const char* Method = "RcseWifiActivationMonitor::IsOverTreshold";
  const uint64_t elapsed = now - start;
  RCSE_TRACE_LINE(Method, "Timer was started " << elapsed << " ms in the past");
  const bool over = elapsed >= kRestartThreshold;
  RCSE_TRACE_LINE(Method, "Timer restart is " << (over ? "needed" : "NOT needed"));
  return over;
}

void RcseWifiActivationMonitor::CleanUp() {
  m_handle = 0;
  m_running = false;
  m_state = 0;
}

void RcseWifiActivationMonitor::MonitorLoop() {
  constexpr const char* Method = "RcseWifiActivationMonitor::MonitorLoop";
  {
    std::lock_guard<std::mutex> wait(m_waitLock);
    m_started = true;
    m_wake.notify_all();
  }
  while (true) {
    RCSE_TRACE_LINE(Method, "Waiting for " << m_idleTime << " ms");
    bool signalled;
    {
      std::unique_lock<std::mutex> wait(m_waitLock);
      m_waitStart = m_clock.tickCount();
      const auto deadline = m_clock.now() + std::chrono::milliseconds(m_idleTime);
      // The flag is tested before sleeping, so a signal sent before this wait is not lost, and a
      // spurious wake-up does not end it.
      signalled = m_clock.waitUntil(wait, m_wake, deadline, [this] { return m_wakeSignalled; });
    }
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!signalled) {
      // A restart asked for while this thread waited for the lock, after its
      // wait had run out, still keeps Wi-Fi active.
      std::lock_guard<std::mutex> wait(m_waitLock);
      signalled = m_wakeSignalled;
    }
    RCSE_TRACE_LINE(Method, "Wait ended because of " << (signalled ? "signal" : "TIMEOUT"));
    // Tested before the signal, since Stop raises the same flag and would otherwise look like a
    // restart.
    if (m_state >= 3) {
      RCSE_TRACE_TEXT(Method, "STOP was signalled");
      CleanUp();
      break;
    }
    if (!signalled) {
      if (m_handle)
        m_power.setDormant(m_handle);
      else
        RCSE_TRACE_TEXT(Method, "No handle, don't set dormant");
      RCSE_TRACE_TEXT(Method, "Wifi is now back in dormant state. Closing the thread...");
      CleanUp();
      break;
    }
    RCSE_TRACE_TEXT(Method, "Restarting wait");
    std::lock_guard<std::mutex> wait(m_waitLock);
    // Restart and Stop raise the flag under m_lock, which this thread still holds, so no request
    // is lost between reading and clearing it.
    m_wakeSignalled = false;
  }
  RCSE_TRACE_TEXT(Method, "Thread ended.");
}

int32_t RcseWifiActivationMonitor::Stop() {
  constexpr const char* Method = "RcseWifiActivationMonitor::Stop";
  RCSE_TRACE_ENTRY(Method);
  // The retry thread is stopped outside the lock: it may be waiting for it.
  if (m_task && m_task->IsRunning()) m_task->Stop();
  std::thread thread;
  bool running;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    running = m_running;
    if (!running) {
      RCSE_TRACE_TEXT(Method, "Monitor not running");
      thread = std::move(m_thread);  // one that ended by itself, if any
    } else {
      if (m_handle) {
        m_power.setDormant(m_handle);
        RCSE_TRACE_TEXT(Method, "Wifi is now back in dormant state");
        m_handle = 0;
      }
      m_state = 3;
      {
        std::lock_guard<std::mutex> wait(m_waitLock);
        m_wakeSignalled = true;
        m_wake.notify_all();
      }
      // A thread cannot join itself, so a Stop from the idle thread leaves m_thread for a later
      // Start or Stop to join.
      if (m_thread.get_id() != std::this_thread::get_id()) thread = std::move(m_thread);
    }
  }
  if (!running) {
    if (thread.joinable()) thread.join();
    RCSE_TRACE_EXIT(Method);
    return 0;
  }
  RCSE_TRACE_TEXT(Method, "Going to wait monitor thread to complete...");
  // Joined without m_lock, which the loop needs in order to see m_state 3 and finish.
  if (thread.joinable()) thread.join();
  RCSE_TRACE_TEXT(Method, "Monitor thread done");
  RCSE_TRACE_EXIT(Method);
  return 1;
}

// Gives 0 only when a Start was tried and returned false; with another bearer, no configuration or
// a running monitor there is nothing to retry and it gives 1.
int32_t RcseWifiActivationMonitor::PeriodicTaskExecute() {
  bool idle;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    idle = !m_running;
  }
  if (m_configuration && m_configuration->Bearer() == ERcseBearerWIFI && idle) return Start() ? 1 : 0;
  return 1;
}
