#pragma once
// The steady clock the monitors wait with, injectable: the real one waits on
// std::chrono::steady_clock; a manual one (tests) moves only when told and
// wakes waiters whose deadline it passes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class RcseClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~RcseClock() = default;
  virtual time_point Now() const = 0;
  // Waits on cv (lock held) until done() is true or Now() reaches deadline;
  // answers done().
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                         const std::function<bool()>& done) = 0;

  // The process's steady clock.
  static RcseClock& Steady();
};

// A clock for tests: starts at an arbitrary point and moves by Advance.
// Waiters look at it at least every millisecond of real time.
class RcseManualClock : public RcseClock {
 public:
  time_point Now() const override { return time_point(duration(m_ticks.load())); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                 const std::function<bool()>& done) override {
    m_waiters.fetch_add(1);
    while (!done() && Now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
    m_waiters.fetch_sub(1);
    return done();
  }
  void Advance(duration by) { m_ticks.fetch_add(by.count()); }
  // Threads waiting on this clock now.
  int Waiters() const { return m_waiters.load(); }

 private:
  std::atomic<duration::rep> m_ticks{duration(std::chrono::hours(1)).count()};
  std::atomic<int> m_waiters{0};
};
