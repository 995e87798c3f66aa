// Performance measurement on the monotonic counter (nanosecond counts).
#include "SAL/OS/PerfTimer.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Thread.h"
#include "SAL/OS/Time.h"

// Measures elapsed time on the monotonic clock, formats it as short text and computes event rates.
// HrTimer supplies the counts; PerfTimer, ScopedTimer and AccumulatingTimer take a stamp when
// built and deliver the result when destroyed. Scoped timers collect in a registry per thread,
// which is reported and emptied when the outermost one ends. The first text formatted without an
// explicit resolution triggers a calibration, which limits the decimals shown. FpsTimer stands
// apart: it counts millisecond stamps in a sliding window under its own lock.
SAL_LOG_CHANNEL(getPerfLog, "sal.perf")
SAL_LOG_CHANNEL(getFpsLog, "FpsTimer")

namespace SAL {

namespace {

constexpr uint64_t kFrequency = 1000000000ull;  // CLOCK_MONOTONIC counts nanoseconds

std::atomic<int32_t> g_calibrationOnce{0};
std::atomic<int32_t> g_minStep{1};
std::atomic<uint64_t> g_resolution{1000000};

// Per-thread registry of the scoped timers.
struct ScopedRecord {
  // The pointer is kept, not the text, so a name must stay valid until the outermost scope has
  // reported.
  const char* msg;
  int64_t start;  // the elapsed counts once the scope ended
  int32_t depth;
  char msgCheck[4];
};

struct ScopedRegistry {
  int32_t depth = 0;
  int64_t lastReset = 0;
  std::vector<ScopedRecord> timers;
  std::string lastReport;
};

ScopedRegistry& registry() {
  // One per thread, so no lock is needed, but a ScopedTimer must end on the thread that made it:
  // its index refers to that thread's list.
  thread_local ScopedRegistry t_registry;
  return t_registry;
}

void copyCheck(char* check, const char* name) {
  // Short names are padded with zeros so that all 4 bytes can be compared: "ab" is kept as a, b,
  // 0, 0.
  std::memset(check, 0, 4);
  for (int i = 0; i < 4 && name[i]; ++i) check[i] = name[i];
}

}  // namespace

uint64_t HrTimer::getFrequency() {
  static const uint64_t frequency = [] {
    timespec res;
    // A clock failure is reported once, and the fixed frequency is returned all the same.
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) SAL_REPORT("timer_pf != 0");
    return kFrequency;
  }();
  return frequency;
}

int64_t HrTimer::now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t HrTimer::ticksToMs(int64_t counts) { return int64_t((__int128)counts * 1000 / int64_t(getFrequency())); }

// The product needs 128 bits: in 64 it would overflow after about 2.5 hours of nanoseconds. The
// division truncates, so 1999 counts are 1 microsecond.
int64_t HrTimer::ticksToUs(int64_t counts) { return int64_t((__int128)counts * 1000000 / int64_t(getFrequency())); }

int64_t HrTimer::elapsedSince(int64_t stamp) {
  const int64_t diff = now() - stamp;
  // A stamp later than the current reading gives 0, not a negative time.
  return diff > 0 ? diff : 0;
}

void HrTimer::measureTime() {
  Thread::sleep(1);
  int64_t previous = now();
  const int64_t begin = previous;
  int64_t minDiff = 0;
  for (int i = 0; i < 999; ++i) {
    const int64_t reading = now();
    if (reading != previous) {
      const int64_t diff = reading - previous;
      // Looks for the smallest step between two differing readings. A smallest step of 25 ns gives
      // a resolution of 40000000 per second.
      if (diff > 0 && (minDiff == 0 || diff < minDiff)) minDiff = diff;
      previous = reading;
    }
  }
  const int64_t spent = now() - begin;
  // With no step seen the former value stays. It starts at 1 and only positive values are stored,
  // so the division below cannot be by zero.
  if (minDiff > 0) g_minStep.store(int32_t(minDiff > INT32_MAX ? INT32_MAX : minDiff));
  const uint64_t resolution = getFrequency() / uint64_t(g_minStep.load());
  g_resolution.store(resolution);
  SAL_LOG_DEBUG(getPerfLog, "min diff: %d, time: %d (%d micro) timer_pres: %u", g_minStep.load(), int(spent),
                int(ticksToUs(spent)), unsigned(resolution));
}

uint64_t HrTimer::getResolution() { return g_resolution.load(); }

void HrTimer::formatElapsed(int64_t counts, uint64_t frequency, uint64_t resolution, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  if (counts <= 0 || frequency == 0) {
    std::snprintf(buffer, size, "0");
    return;
  }
  const unsigned __int128 c = uint64_t(counts);
  const char* unit;
  uint64_t scale;
  // Exactly one second still counts as milliseconds and prints "1000ms". A clock too coarse for
  // the smaller unit moves the choice up to the next.
  if (c <= frequency && resolution >= 1000) {
    if (c * 1000 <= frequency && resolution >= 1000000) {
      unit = "micro";
      scale = 1000000;
    } else {
      unit = "ms";
      scale = 1000;
    }
  } else {
    unit = "s";
    scale = 1;
  }
  const int64_t whole = int64_t(c * scale / frequency);
  const int thousandths = int((c * scale % frequency) * 1000 / frequency);
  if (whole == 0 && thousandths == 0) {
    std::snprintf(buffer, size, "0");
    return;
  }
  // Decimals appear only as far as the clock resolves them, and are cut, not rounded. At 1000000
  // steps per second, 1500000 ns prints "1.500ms" and 12345678 ns prints "12.34ms".
  if (whole < 1000 && resolution > scale) {
    if (whole < 100) {
      if (resolution <= scale * 10)
        std::snprintf(buffer, size, "%d.%d%s", int(whole), thousandths / 100, unit);
      else if (whole < 10 && resolution > scale * 100)
        std::snprintf(buffer, size, "%d.%03d%s", int(whole), thousandths, unit);
      else
        std::snprintf(buffer, size, "%d.%02d%s", int(whole), thousandths / 10, unit);
    } else {
      std::snprintf(buffer, size, "%d.%d%s", int(whole), thousandths / 100, unit);
    }
  } else {
    std::snprintf(buffer, size, "%lld%s", (long long)whole, unit);
  }
}

void HrTimer::formatElapsed(int64_t counts, char* buffer, size_t size) {
  // The thread that finds 0 calibrates. Others arriving meanwhile do not wait and may format with
  // the initial resolution.
  if (g_calibrationOnce.fetch_add(1) == 0) measureTime();
  formatElapsed(counts, getFrequency(), g_resolution.load(), buffer, size);
}

aString HrTimer::formatElapsed(int64_t counts) {
  char buffer[48];
  formatElapsed(counts, buffer, sizeof buffer);
  return aString(buffer);
}

// ---- PerfTimer ----

PerfTimer::PerfTimer(const char* name) : m_start(HrTimer::now()), m_name(name) {}

PerfTimer::~PerfTimer() {
  const int64_t elapsed = HrTimer::elapsedSince(m_start);
  if (getPerfLog(LOG_DEBUG)) {
    char text[48];
    HrTimer::formatElapsed(elapsed, text, sizeof text);
    SAL_LOG_DEBUG(getPerfLog, "%s. elapsed: %s", m_name ? m_name : "", text);
  }
}

// ---- ScopedTimer ----

ScopedTimer::ScopedTimer() = default;

ScopedTimer::ScopedTimer(const char* staticName) {
  ScopedRegistry& reg = registry();
  // Reserving ahead keeps the list from growing inside a scope being timed; clear() at the end
  // retains the capacity for the next round.
  if (reg.timers.capacity() < 500) reg.timers.reserve(500);
  ScopedRecord record;
  record.msg = staticName ? staticName : "";
  copyCheck(record.msgCheck, record.msg);
  record.depth = reg.depth;
  record.start = 0;
  m_index = int32_t(reg.timers.size());
  reg.timers.push_back(record);
  reg.depth += 1;
  // Read after the bookkeeping, so registering the timer is not part of its own time.
  m_start = HrTimer::now();
  reg.timers[size_t(m_index)].start = m_start;
}

ScopedTimer::~ScopedTimer() {
  // A default-constructed timer was not registered and must leave the depth alone.
  if (m_index < 0) return;
  ScopedRegistry& reg = registry();
  if (size_t(m_index) < reg.timers.size()) reg.timers[size_t(m_index)].start = HrTimer::now() - m_start;
  reg.depth -= 1;
  // Inner scopes stop here; their records wait for the outermost scope, which logs the whole nest.
  if (reg.depth > 0) return;

  if (getPerfLog(LOG_DEBUG)) {
    aString report("ScopedTimer: ");
    for (const ScopedRecord& record : reg.timers) {
      char check[4];
      copyCheck(check, record.msg);
      // A mismatch means the text behind the stored pointer changed while the scopes ran.
      SAL_ASSERT_MSG(std::memcmp(check, record.msgCheck, 4) == 0,
                     "0 == memcmp(sc_timers.timers[i].msg, sc_timers.timers[i].msgCheck, 4)");
      char text[48];
      HrTimer::formatElapsed(record.start, text, sizeof text);
      // The width indents by nesting: depth 2 gives 6 spaces, and depth 0 still prints one.
      report.appendFormat("%*c %s, elapsed: %s\n", int(record.depth * 3), ' ', record.msg, text);
    }
    reg.lastReport.assign(report.c_str(), size_t(report.getLength()));
    SAL_LOG_DEBUG(getPerfLog, "%s", report.c_str());
  }
  reg.depth = 0;
  reg.timers.clear();
  reg.lastReset = Time::currentTimeMs();
}

int64_t ScopedTimer::elapsedMs() const {
  if (m_index < 0) return 0;
  return HrTimer::ticksToMs(HrTimer::now() - m_start);
}

int64_t ScopedTimer::elapsedUs() const {
  if (m_index < 0) return 0;
  return HrTimer::ticksToUs(HrTimer::now() - m_start);
}

aString ScopedTimer::lastReport() { return aString(registry().lastReport.c_str()); }

// ---- AccumulatingTimer ----

AccumulatingTimer::AccumulatingTimer(double* totalMs) : m_start(HrTimer::now()), m_total(totalMs) {}

AccumulatingTimer::~AccumulatingTimer() {
  // Going through microseconds keeps the fraction: 1234567 ns adds 1.234. The addition is
  // unsynchronised, so the total must outlive the timer and not be updated by two threads at once.
  if (m_total) *m_total += double(HrTimer::ticksToUs(HrTimer::now() - m_start)) / 1000.0;
}

// ---- FpsTimer ----

FpsTimer::FpsTimer(const char* name) : m_name(name ? name : "") {}

FpsTimer::~FpsTimer() = default;

void FpsTimer::setName(const char* name) {
  MutexLock lock(m_lock);
  m_name = name ? name : "";
}

void FpsTimer::tick() { tick(Time::currentTimeMs()); }

void FpsTimer::tick(int64_t now) {
  size_t count;
  uint32_t span;
  {
    MutexLock lock(m_lock);
    // An event exactly as old as the window is kept. While more than 50 events are held, each tick
    // takes 500 ms off the window until it is below 1000.
    const int64_t window = m_window.load();
    size_t drop = 0;
    while (drop < m_events.size() && now - m_events[drop] > window) ++drop;
    if (drop) m_events.erase(m_events.begin(), m_events.begin() + std::ptrdiff_t(drop));
    m_events.push_back(now);
    span = uint32_t(now - m_events.front());
    count = m_events.size();
  }
  // A high rate keeps the array short: the window shrinks.
  if (count > 50 && m_window.load() >= 1000) m_window.fetch_sub(500);

  const int64_t sinceReport = now - m_lastReport.load();
  if (sinceReport > 4950) {
    if (count > 5 && span > 0) {
      // n events enclose n - 1 intervals: 51 events over 1000 ms are 50.0 per second. The span
      // test above avoids dividing by zero when the stamps are equal.
      const float rate = float(double(count - 1) * 1000.0 / double(span));
      m_lastRate.store(rate);
      if (getFpsLog(LOG_INFO)) {
        aString name;
        {
          // The name is copied under the lock, so a concurrent setName cannot change it during
          // logging and the lock is not held for the log call.
          MutexLock lock(m_lock);
          name = m_name;
        }
        SAL_LOG_INFO(getFpsLog, "%s : %.1f fps (dur: %d)", name.isEmpty() ? "rate" : name.c_str(), double(rate),
                     int(m_window.load()));
      }
    }
    // Moved on even when there were too few events for a rate, so the next attempt again waits
    // over 4950 ms.
    m_lastReport.store(now);
  }
}

float FpsTimer::getLastRate() const { return m_lastRate.load(); }
int64_t FpsTimer::getLastReportTime() const { return m_lastReport.load(); }
int32_t FpsTimer::getWindow() const { return m_window.load(); }
// Old events are dropped by tick alone, so after a pause this still counts those of the last
// window.
int32_t FpsTimer::getEventCount() const {
  MutexLock lock(m_lock);
  return int32_t(m_events.size());
}

}  // namespace SAL
