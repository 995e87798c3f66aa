/*
 * Keeps recent values or event times and derives averages, sums, extremes and rates from them.
 * SlidingWindow drops old samples only when a new one is added; its queries just filter by the
 * given time. RateMeter holds event times in a growing ring under a lock, sets its rate on each
 * add and lowers it on a query once events pause. MovingAverage maintains a running mean over a
 * fixed count, while SampleStats recomputes from all its values. The overloads without a time read
 * different clocks in SlidingWindow and RateMeter, so explicit times given to an object must come
 * from the clock its other calls use.
 */
#include "SAL/Utils/RateMeter.h"

#include <cmath>
#include <limits>

#include "SAL/Log/Assert.h"
#include "SAL/OS/PerfTimer.h"
#include "SAL/OS/Time.h"

namespace SAL {

// --- SlidingWindow ---------------------------------------------------------------------
void SlidingWindow::add(float value) { add(value, Time::currentTimeMs()); }

void SlidingWindow::add(float value, int64_t now) {
  // At most one sample before the window start stays: it carries the value
  // that holds from the window start to the next sample.
  while (m_samples.size() > 1) {
    // The head goes only when the sample after it is outside the window too. With a window of 1000
    // and now 5000, samples at 3000, 3500 and 4500 lose 3000 but keep 3500, whose value getAverage
    // needs from 4000 to 4500.
    List<Sample>::Position pos = m_samples.getHeadPosition();
    m_samples.getNext(pos);
    if (inWindow(m_samples.getAt(pos), now)) break;
    m_samples.dropHead();
  }
  m_samples.addTail(Sample{value, now});
}

bool SlidingWindow::getAverage(float& out) const { return getAverage(out, Time::currentTimeMs()); }

bool SlidingWindow::getAverage(float& out, int64_t now) const {
  out = 0.0f;
  if (m_samples.isEmpty()) return false;
  // Avoids dividing by a zero window; the average is then reported as 0.
  if (m_windowMs <= 0) return true;
  double total = 0.0;
  double prevValue = 0.0;
  int64_t start = 0;
  const int64_t windowStart = now - m_windowMs;
  for (const Sample& s : m_samples) {
    const bool in = inWindow(s, now);
    // Each value is weighted by how long it held. With a window of 1000 and now 5000, value 10 at
    // 3500 and 20 at 4500 give (500 * 10 + 500 * 20) / 1000 = 15. A start of 0 means no earlier
    // sample, so time before the first one adds nothing, though the division still uses the whole
    // window.
    if (in && start > 0) total += double(s.time - start) * prevValue;
    start = in ? s.time : windowStart;
    prevValue = s.value;
  }
  total += double(now - start) * prevValue;
  out = float(total / double(m_windowMs));
  return true;
}

bool SlidingWindow::getSum(float& out) const { return getSum(out, Time::currentTimeMs()); }

// Succeeds on an empty list as well, with a sum of 0, unlike getAverage and the extremes.
bool SlidingWindow::getSum(float& out, int64_t now) const {
  float sum = 0.0f;
  for (const Sample& s : m_samples)
    if (inWindow(s, now)) sum += s.value;
  out = sum;
  return true;
}

bool SlidingWindow::getExtreme(float& out, int64_t now, bool wantMax) const {
  if (m_samples.isEmpty()) {
    out = 0.0f;
    return false;
  }
  // The head's value is the answer when no sample is in the window. Otherwise the first flag makes
  // the first sample inside replace it, so an expired 100 cannot beat a current 5 as maximum.
  float result = m_samples.getHead().value;
  bool first = true;
  for (const Sample& s : m_samples) {
    if (!inWindow(s, now)) continue;
    if (first || (wantMax ? s.value > result : s.value < result)) result = s.value;
    first = false;
  }
  out = result;
  return true;
}

bool SlidingWindow::getMax(float& out) const { return getExtreme(out, Time::currentTimeMs(), true); }
bool SlidingWindow::getMax(float& out, int64_t now) const { return getExtreme(out, now, true); }
bool SlidingWindow::getMin(float& out) const { return getExtreme(out, Time::currentTimeMs(), false); }
bool SlidingWindow::getMin(float& out, int64_t now) const { return getExtreme(out, now, false); }

float SlidingWindow::getRate() const { return getRate(Time::currentTimeMs()); }

float SlidingWindow::getRate(int64_t now) const {
  if (m_samples.isEmpty()) return 0.0f;
  double sum = 0.0;
  bool any = false;
  int64_t first = 0;
  int64_t last = 0;
  for (const Sample& s : m_samples) {
    if (!inWindow(s, now)) continue;
    if (!any) first = s.time;
    last = s.time;
    any = true;
    sum += s.value;
  }
  // The span runs between the first and last samples inside, not over the window: 100 at 1000 ms
  // and 100 at 1500 ms give 200 * 1000 / 500 = 400 per second. A zero span would divide by zero.
  if (!any || first == last) return 0.0f;
  return float(sum * 1000.0 / double(last - first));
}

// --- RateMeter -------------------------------------------------------------------------
RateMeter::RateMeter(int32_t windowMs) : m_windowMs(windowMs) {}

RateMeter::~RateMeter() = default;

int64_t RateMeter::currentTick() { return HrTimer::ticksToMs(HrTimer::now()); }

void RateMeter::add(int64_t time) {
  if (time == NOW) time = currentTick();
  MutexLock lock(m_lock);
  m_times.addTail(time);
  // A negative window empties the list down to the event just added.
  while (m_times.size() > 1 && time - m_times.getHead() > int64_t(m_windowMs)) m_times.dropHead();
  const int count = m_times.size();
  // A rate needs at least six events; with fewer, the rate of an earlier burst is cleared.
  if (count <= 5) {
    m_rate = 0.0;
    return;
  }
  const uint32_t span = uint32_t(time) - uint32_t(m_times.getHead());
  // Several events at one millisecond: an infinite rate, made explicit.
  m_rate = span ? double(count - 1) * 1000.0 / double(span) : std::numeric_limits<double>::infinity();
}

int RateMeter::getCount() { return getCount(currentTick()); }

// Prunes as well as counts, so it changes the list that getRate reads, but it leaves m_rate alone.
int RateMeter::getCount(int64_t now) {
  MutexLock lock(m_lock);
  while (!m_times.isEmpty() && now - m_times.getHead() > int64_t(m_windowMs)) m_times.dropHead();
  return m_times.size();
}

void RateMeter::reset() {
  MutexLock lock(m_lock);
  m_times.clear();
  m_rate = 0.0;
}

// A ring without slots is also full (0 == 0), so it grows before the modulo below could divide by
// zero.
void RateMeter::TimeRing::addTail(int64_t time) {
  if (m_count == m_slots.size()) {
    // Grown in order, oldest first.
    std::vector<int64_t> grown;
    grown.reserve(m_slots.empty() ? 16 : m_slots.size() * 2);
    for (size_t i = 0; i < m_count; ++i) grown.push_back(m_slots[(m_head + i) % m_slots.size()]);
    // The ring's size is m_slots.size(), so the spare capacity must become real elements before it
    // can be indexed.
    grown.resize(grown.capacity());
    m_slots.swap(grown);
    m_head = 0;
  }
  m_slots[(m_head + m_count) % m_slots.size()] = time;
  ++m_count;
}

void RateMeter::TimeRing::dropHead() {
  if (m_count == 0) return;
  m_head = (m_head + 1) % m_slots.size();
  --m_count;
  // Emptied after a burst: its memory goes too.
  if (m_count == 0 && m_slots.size() > 1024) clear();
}

// The swap releases the memory, which the vector's own clear would keep; the next addTail starts
// again at 16 slots.
void RateMeter::TimeRing::clear() {
  std::vector<int64_t>().swap(m_slots);
  m_head = 0;
  m_count = 0;
}

double RateMeter::getRate() { return getRate(currentTick()); }

double RateMeter::getRate(int64_t now) {
  MutexLock lock(m_lock);
  if (m_times.isEmpty()) return 0.0;  // the last rate stays as it is
  const int64_t newest = m_times.getTail();
  const int64_t oldest = m_times.getHead();
  const int count = m_times.size();
  // Once the newest event is 16 ms old, the span stretches to now and the rate falls during
  // silence: six events from 0 to 500 ms give 10 per second, but 5 when asked at 1000 ms.
  if (now - newest >= 16 && count > 5 && now > oldest) m_rate = double(count - 1) * 1000.0 / double(now - oldest);
  return m_rate;
}

// --- MovingAverage ---------------------------------------------------------------------
MovingAverage::MovingAverage(int32_t count) : m_count(count) {
  SAL_ASSERT(count > 0);
  // Keeps the divisions in add valid if the assertion does not stop the program.
  if (m_count < 1) m_count = 1;
}

void MovingAverage::add(float value) {
  // A value leaves with the same share it brought. Until the list is full the empty places count
  // as zero: with a count of 4, a first value of 8 gives a mean of 2.
  if (m_values.size() >= m_count) m_mean -= m_values.removeHead() / float(m_count);
  m_values.addTail(value);
  m_mean += value / float(m_count);
}

void MovingAverage::clear() {
  // List and mean must be reset together, because add adjusts the mean and never recomputes it
  // from the list.
  m_values.removeAll();
  m_mean = 0.0f;
}

// --- SampleStats -----------------------------------------------------------------------
void SampleStats::getMean(float& out) const {
  if (m_values.isEmpty()) {
    out = 0.0f;
    return;
  }
  double sum = 0.0;
  for (float v : m_values) sum += v;
  out = float(sum / m_values.size());
}

void SampleStats::getStdDev(float& out) const {
  if (m_values.isEmpty()) {
    out = 0.0f;
    return;
  }
  float mean;
  getMean(mean);
  double sq = 0.0;
  // Divides by the full count, not count - 1: for 2 and 4 the mean is 3, the squares add up to 2
  // and the result is 1.
  for (float v : m_values) sq += (double(v) - mean) * (double(v) - mean);
  out = float(std::sqrt(sq / m_values.size()));
}

}  // namespace SAL
