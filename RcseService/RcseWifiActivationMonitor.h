#pragma once
// Keeps Wi-Fi out of its dormant power-saving mode while the service works
// over Wi-Fi: Start asks the platform to keep Wi-Fi active and starts an
// idle thread that lets it go dormant once no further Start has come for
// the idle time ("Vesmo.Rcse.WifiActiveWhenIdleTime" seconds, 120 unless
// above 0). A Start at least 2 seconds after the idle wait began starts the
// wait again. When the activation fails, the periodic task retries 3, 6 and
// 9 seconds later while the bearer is still Wi-Fi.
//
// Threads: Start and Stop on the capability monitor's callers' threads (the
// bearer monitor's thread, RPC workers) and on the retry thread; the idle
// thread handles the end of each wait under the monitor's lock. Stop joins
// the idle thread; from the idle thread itself it does not wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/MonitorClock.h"
#include "Platform/WifiPower.h"
#include "RcseService/RcsePeriodicTask.h"

class RcseConfigurationMonitor;

class RcseWifiActivationMonitor : public RcsePeriodicTaskClient {
 public:
  static constexpr uint32_t kDefaultIdleTime = 120000;  // ms
  static constexpr uint64_t kRestartThreshold = 2000;   // ms

  explicit RcseWifiActivationMonitor(RcseConfigurationMonitor* configuration, Platform::WifiPower* power = nullptr,
                                     Platform::MonitorClock* clock = nullptr);
  ~RcseWifiActivationMonitor() override;
  RcseWifiActivationMonitor(const RcseWifiActivationMonitor&) = delete;
  RcseWifiActivationMonitor& operator=(const RcseWifiActivationMonitor&) = delete;

  // True only when it started a new idle thread that signalled its start
  // within 10 seconds.
  bool Start();
  // 1 when an idle thread was running.
  int32_t Stop();
  int32_t PeriodicTaskExecute() override;

  uint32_t IdleTime() const { return m_idleTime; }
  bool IsRunning();
  RcsePeriodicTask& Task() { return *m_task; }

 private:
  bool ActivateWifi();
  void Restart();
  bool IsOverTreshold(uint64_t start, uint64_t now);
  void MonitorLoop();
  void CleanUp();  // under m_lock

  RcseConfigurationMonitor* m_configuration;
  Platform::WifiPower& m_power;
  Platform::MonitorClock& m_clock;
  uint32_t m_idleTime = kDefaultIdleTime;

  std::recursive_mutex m_lock;  // Start, Stop and the thread's handling of a finished wait
  Platform::WifiPower::Handle m_handle = 0;
  bool m_running = false;  // an idle thread exists and has not ended
  int32_t m_state = 0;
  std::thread m_thread;

  std::mutex m_waitLock;  // guards the three fields below
  std::condition_variable m_wake;
  bool m_wakeSignalled = false;
  bool m_started = false;
  uint64_t m_waitStart = 0;

  std::unique_ptr<RcsePeriodicTask> m_task;
};
