#pragma once
// A one-shot gate for race tests. The code under test passes through it
// (pass()) at the point to hold; once armed, the first thread to pass stands
// there until open(), and waitInside() returns when one does. Unarmed, or
// after that first thread, pass() returns at once.
#include <condition_variable>
#include <mutex>

namespace testsupport {

class HoldGate {
 public:
  void arm() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_armed = true;
  }
  void pass() {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_armed) return;
    m_armed = false;
    m_inside = true;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_opened; });
  }
  void waitInside() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [this] { return m_inside; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_opened = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_armed = false, m_inside = false, m_opened = false;
};

}  // namespace testsupport
