#pragma once
// The clock the device monitors' threads wait on: the real one is
// std::chrono::steady_clock; the virtual one moves only when a test advances
// it, so a 20-second re-check or a 120-second idle time runs at once and in
// a known order.
//
// A monitor waits with its own mutex held and its own condition variable:
//   std::unique_lock<std::mutex> hold(m_lock);
//   clock.waitUntil(hold, m_wake, clock.now() + 20s, [&] { return m_signalled; });
// and signals the variable under the same mutex. The wait ends when the
// predicate holds or the deadline has come (TimePoint::max(): never).
//
// Threads: every operation is safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace Platform {

class MonitorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~MonitorClock() = default;
  virtual TimePoint now() = 0;
  // Answers the predicate's last value: false means the deadline came.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, TimePoint deadline,
                         const std::function<bool()>& done) = 0;
  // Milliseconds since the clock's start (a tick count).
  uint64_t tickCount();

  // The process's steady clock.
  static MonitorClock& steady();
};

// A clock for tests: starts at its own zero and moves by advance() only.
// advance() must not run while a monitor waiting on this clock is destroyed.
class VirtualMonitorClock : public MonitorClock {
 public:
  TimePoint now() override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, TimePoint deadline,
                 const std::function<bool()>& done) override;

  // Moves the time and wakes every waiter so it can look at it.
  void advance(Duration by);
  // The deadlines of the waits in progress (TimePoint::max() for unlimited).
  std::vector<TimePoint> deadlines();
  // Waits (in real time, at most the limit) until a wait in progress has this
  // deadline; true when one has.
  bool waitForDeadline(TimePoint deadline, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Waits until the number of waits in progress is n.
  bool waitForWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  struct Waiter {
    std::mutex* lock;
    std::condition_variable* signal;
    TimePoint deadline;
  };
  std::mutex m_lock;  // guards m_now and m_waiters
  std::condition_variable m_changed;
  TimePoint m_now{};
  std::vector<Waiter*> m_waiters;
};

}  // namespace Platform
