/*
 * Implements waiting on a condition variable against either real time or a time moved by hand. A
 * virtual wait registers itself in a list, then alternates between testing its predicate and the
 * time and sleeping on the caller's variable. advance() moves the time and wakes the listed waits,
 * while the waitFor functions let a test see that a wait has begun before it advances.
 */
#include "Platform/MonitorClock.h"

#include <algorithm>

namespace Platform {

namespace {

class SteadyMonitorClock final : public MonitorClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, TimePoint deadline,
                 const std::function<bool()>& done) override {
    // An unlimited wait can end only through its predicate, so the answer is true.
    if (deadline == TimePoint::max()) {
      signal.wait(lock, done);
      return true;
    }
    return signal.wait_until(lock, deadline, done);
  }
};

}  // namespace

uint64_t MonitorClock::tickCount() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count());
}

MonitorClock& MonitorClock::steady() {
  static SteadyMonitorClock clock;
  return clock;
}

MonitorClock::TimePoint VirtualMonitorClock::now() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_now;
}

bool VirtualMonitorClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                                    TimePoint deadline, const std::function<bool()>& done) {
  // Lives on this call's stack; the list holds a pointer to it, so it must be erased before
  // returning.
  Waiter self{lock.mutex(), &signal, deadline};
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_waiters.push_back(&self);
    m_changed.notify_all();
  }
  bool result = false;
  while (true) {
    // Tested before the deadline, so a predicate that holds at the deadline still answers true.
    if (done()) {
      result = true;
      break;
    }
    if (now() >= deadline) break;
    // advance() takes the waiter's mutex before it notifies: no wake-up is
    // lost between the test above and this wait.
    signal.wait(lock);
  }
  std::lock_guard<std::mutex> hold(m_lock);
  m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &self));
  m_changed.notify_all();
  return result;
}

void VirtualMonitorClock::advance(Duration by) {
  std::vector<std::pair<std::mutex*, std::condition_variable*>> wake;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_now += by;
    for (Waiter* waiter : m_waiters) wake.emplace_back(waiter->lock, waiter->signal);
  }
  // m_lock is released by now. Waiters hold their own mutex when they take m_lock in now(), so
  // taking the two in the opposite order here could deadlock.
  for (auto& [mutex, signal] : wake) {
    std::lock_guard<std::mutex> hold(*mutex);
    signal->notify_all();
  }
}

std::vector<MonitorClock::TimePoint> VirtualMonitorClock::deadlines() {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<TimePoint> out;
  for (Waiter* waiter : m_waiters) out.push_back(waiter->deadline);
  return out;
}

bool VirtualMonitorClock::waitForDeadline(TimePoint deadline, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, limit, [&] {
    return std::any_of(m_waiters.begin(), m_waiters.end(), [&](Waiter* w) { return w->deadline == deadline; });
  });
}

bool VirtualMonitorClock::waitForWaiters(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, limit, [&] { return m_waiters.size() == n; });
}

}  // namespace Platform
