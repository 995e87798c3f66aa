#pragma once
// Cheap measurements of how long code takes, logged on "sal.perf": a named
// stopwatch, nested per-thread scoped timers, an accumulating stopwatch and
// an events-per-second rate meter (channel "FpsTimer"). All rest on the
// monotonic high-resolution counter.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

class HrTimer {
 public:
  // Counts per second of the counter (constant for the process).
  static uint64_t getFrequency();
  // The current counter value.
  static int64_t now();
  // counts x 1000 / frequency.
  static int64_t ticksToMs(int64_t counts);
  // now - stamp, 0 when the counter went backwards.
  static int64_t elapsedSince(int64_t stamp);
  // counts x 1000000 / frequency.
  static int64_t ticksToUs(int64_t counts);

  // Writes the elapsed-time text ("0", "250micro", "1.500ms", "2.500s").
  // Runs the calibration on its first call in the process.
  static void formatElapsed(int64_t counts, char* buffer, size_t size);
  static aString formatElapsed(int64_t counts);
  // The same for a given frequency and resolution (distinct readings per second).
  static void formatElapsed(int64_t counts, uint64_t frequency, uint64_t resolution, char* buffer,
                            size_t size);

  // Measures the counter's smallest step once per process and logs it.
  static void measureTime();
  // Distinct readings per second, as calibrated (1000000 before calibration).
  static uint64_t getResolution();
};

// Named stopwatch: logs "<name>. elapsed: <text>" at DEBUG when it ends.
class PerfTimer {
 public:
  explicit PerfTimer(const char* name);
  ~PerfTimer();
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

 private:
  int64_t m_start;
  const char* m_name;
};

struct ScopedTimerRecord;

// Nested scoped timers: each thread collects a tree of timings, printed as
// one indented report when its outermost scoped timer ends.
class ScopedTimer {
 public:
  ScopedTimer();  // an empty timer: measures and records nothing
  explicit ScopedTimer(const char* staticName);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

  int64_t elapsedMs() const;
  int64_t elapsedUs() const;

  // The text of the calling thread's last report (for checks; empty until one).
  static aString lastReport();

 private:
  int32_t m_index = -1;
  int64_t m_start = 0;
};

// Adds its elapsed milliseconds to the caller's total when it ends.
class AccumulatingTimer {
 public:
  explicit AccumulatingTimer(double* totalMs);
  ~AccumulatingTimer();
  AccumulatingTimer(const AccumulatingTimer&) = delete;
  AccumulatingTimer& operator=(const AccumulatingTimer&) = delete;

 private:
  int64_t m_start;
  double* m_total;
};

// Events-per-second meter over a sliding window, reported about every 5 s.
class FpsTimer {
 public:
  explicit FpsTimer(const char* name = nullptr);
  ~FpsTimer();
  FpsTimer(const FpsTimer&) = delete;
  FpsTimer& operator=(const FpsTimer&) = delete;

  void setName(const char* name);
  // Records one event now.
  void tick();
  // Records one event at the given time (ms since 1970).
  void tick(int64_t nowMs);

  float getLastRate() const;
  int64_t getLastReportTime() const;
  int32_t getWindow() const;
  int32_t getEventCount() const;

 private:
  std::atomic<int64_t> m_lastReport{0};
  std::atomic<float> m_lastRate{0.0f};
  aString m_name;                 // guarded by m_lock
  mutable Mutex m_lock;
  std::vector<int64_t> m_events SAL_GUARDED_BY(m_lock);  // event times, oldest first
  std::atomic<int32_t> m_window{10000};
};

}  // namespace SAL
