#pragma once
// One side of a race, repeated on a thread of its own while the test does
// the other side once. The flags the two threads share are relaxed atomics
// on purpose: they order nothing, so only the locking of the code under test
// can order the two sides, and ThreadSanitizer reports an access that
// neither side guards.
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace testsupport {

class RacingThread {
 public:
  // Starts repeating `round` and returns once it has run at least once.
  explicit RacingThread(std::function<void()> round) : m_round(std::move(round)) {
    m_thread = std::thread([this] {
      while (!m_stop.load(std::memory_order_relaxed)) {
        m_round();
        m_rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (m_rounds.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  }
  ~RacingThread() { stop(); }
  RacingThread(const RacingThread&) = delete;
  RacingThread& operator=(const RacingThread&) = delete;

  // Lets a few more rounds run (so this side also runs after the test's
  // side), then stops and joins the thread.
  void finish(int more = 3) {
    const int at = m_rounds.load(std::memory_order_relaxed);
    while (m_thread.joinable() && m_rounds.load(std::memory_order_relaxed) < at + more) std::this_thread::yield();
    stop();
  }
  void stop() {
    m_stop.store(true, std::memory_order_relaxed);
    if (m_thread.joinable()) m_thread.join();
  }
  int rounds() const { return m_rounds.load(std::memory_order_relaxed); }

 private:
  std::function<void()> m_round;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_rounds{0};
  std::thread m_thread;
};

}  // namespace testsupport
