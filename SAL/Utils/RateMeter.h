#pragma once
// Small statistics over recent samples: a time-weighted sliding window of
// float samples, an events-per-second rate meter, a fixed-count moving
// average and the mean / standard deviation of a list of values.
#include <cstdint>
#include <vector>

#include "SAL/Containers/List.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

// Float samples of the last window of milliseconds (wall clock, ms since
// 1970). Not locked: its owner serialises the calls. Each operation has a
// form that takes "now" explicitly; the others read the clock once.
class SlidingWindow {
 public:
  SlidingWindow() = default;
  SlidingWindow(const SlidingWindow&) = delete;
  SlidingWindow& operator=(const SlidingWindow&) = delete;

  void setWindow(int64_t windowMs) { m_windowMs = windowMs; }
  int64_t getWindow() const { return m_windowMs; }

  void add(float value);
  void add(float value, int64_t nowMs);
  // Time-weighted average over the window; 0 and false when no sample is held.
  bool getAverage(float& out) const;
  bool getAverage(float& out, int64_t nowMs) const;
  // Sum of the samples in the window. Always true.
  bool getSum(float& out) const;
  bool getSum(float& out, int64_t nowMs) const;
  // False when no sample is held; with none in the window the oldest's value.
  bool getMax(float& out) const;
  bool getMax(float& out, int64_t nowMs) const;
  bool getMin(float& out) const;
  bool getMin(float& out, int64_t nowMs) const;
  // Sum of the window's values per second between its oldest and newest
  // sample; 0 when they coincide.
  float getRate() const;
  float getRate(int64_t nowMs) const;

  int getSampleCount() const { return m_samples.size(); }

 private:
  struct Sample {
    float value;
    int64_t time;
  };
  bool inWindow(const Sample& s, int64_t now) const { return s.time + m_windowMs >= now; }
  bool getExtreme(float& out, int64_t now, bool wantMax) const;

  List<Sample> m_samples;  // oldest first
  int64_t m_windowMs = 0;
};

// Events per second within a sliding window, on the monotonic millisecond
// tick (immune to wall-clock changes). Called from several threads: every
// operation takes the meter's own lock.
class RateMeter {
 public:
  // The time value that stands for "now" (all bits set).
  static constexpr int64_t NOW = -1;

  explicit RateMeter(int32_t windowMs);
  ~RateMeter();
  RateMeter(const RateMeter&) = delete;
  RateMeter& operator=(const RateMeter&) = delete;

  // The monotonic tick in milliseconds that the meter's times are read on.
  static int64_t currentTick();

  // Records one event at the given tick (NOW = the current tick). Events more
  // than the window older than it leave; with more than 5 events left the
  // rate becomes (events - 1) x 1000 / span (positive infinity for a zero
  // span), else 0.
  void add(int64_t timeMs = NOW);
  // The older name of add.
  void addEvent(int64_t timeMs = NOW) { add(timeMs); }

  // Drops the events that have left the window as of now; the number left.
  int getCount();
  int getCount(int64_t nowMs);
  int32_t getWindow() const { return m_windowMs; }
  // Forgets every event; the rate becomes 0.
  void reset();
  // The rate, recomputed from now when the newest event is at least 16 ms old
  // and more than 5 events are held; otherwise the last rate.
  double getRate();
  double getRate(int64_t nowMs);

 private:
  int32_t m_windowMs;
  // The event times in the window, oldest first, in one ring of memory (a
  // busy window holds tens of thousands; one block each would stay spread
  // over the heap after a burst).
  class TimeRing {
   public:
    bool isEmpty() const { return m_count == 0; }
    int size() const { return int(m_count); }
    int64_t getHead() const { return m_slots[m_head]; }
    int64_t getTail() const { return m_slots[(m_head + m_count - 1) % m_slots.size()]; }
    void addTail(int64_t time);
    void dropHead();
    void clear();

   private:
    std::vector<int64_t> m_slots;
    size_t m_head = 0;
    size_t m_count = 0;
  };
  TimeRing m_times SAL_GUARDED_BY(m_lock);
  Mutex m_lock;
  double m_rate SAL_GUARDED_BY(m_lock) = 0.0;
};

// Running mean of the last N values (before N have arrived: their sum / N).
class MovingAverage {
 public:
  explicit MovingAverage(int32_t count);
  void add(float value);
  bool getMean(float& out) const {
    out = m_mean;
    return true;
  }
  void clear();

 private:
  List<float> m_values;
  float m_mean = 0.0f;
  int32_t m_count;
};

// Mean and population standard deviation of all values added.
class SampleStats {
 public:
  void add(float value) { m_values.addTail(value); }
  void clear() { m_values.removeAll(); }
  int getCount() const { return m_values.size(); }
  void getMean(float& out) const;
  void getStdDev(float& out) const;

 private:
  List<float> m_values;
};

}  // namespace SAL
