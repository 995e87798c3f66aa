#pragma once
// Polling a condition in tests until it holds or the time is up.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls the probe every `step` until it holds or `limit` has passed; answers
// whether it held (the probe is asked once more at the end).
inline bool waitUntil(const std::function<bool()>& probe,
                      std::chrono::milliseconds limit = std::chrono::seconds(15),
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(step);
  }
  return probe();
}

// The same with the limit in milliseconds, polling every 20 ms (probes that
// start a connection or scan a program's output).
inline bool waitUntil(const std::function<bool()>& probe, int timeoutMs) {
  return waitUntil(probe, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
}

}  // namespace testsupport
