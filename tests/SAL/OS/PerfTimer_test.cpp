/*
 * Checks elapsed-time text and tick conversions against fixed counts, and scoped, accumulating and
 * rate timers against short sleeps or made-up clock values. Scoped timers are nested on purpose:
 * the inner one ends first and the outer one then delivers a single report for both. The rate
 * timer takes its time as an argument to tick, so those tests run without waiting and can state
 * exact results.
 */
#include "SAL/OS/PerfTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/Thread.h"

using namespace SAL;

namespace {
std::string format(int64_t counts, uint64_t frequency, uint64_t resolution) {
  char buffer[48];
  HrTimer::formatElapsed(counts, frequency, resolution, buffer, sizeof buffer);
  return buffer;
}
}  // namespace

TEST(HrTimer, FormatsElapsedTimesByUnitAndResolution) {
  // Counts divided by frequency give seconds, and resolution limits the decimals. For 1500 counts
  // at 1000000 per second the time is 1.5 ms; a resolution of 10000 means steps of 0.1 ms, hence
  // one decimal. Digits are cut, not rounded: 12345 gives 12.34ms.
  struct Case {
    int64_t counts;
    uint64_t frequency;
    uint64_t resolution;
    const char* text;
  } cases[] = {
      {0, 1000000, 1000000, "0"},
      {1500, 1000000, 1000000, "1.500ms"},
      {2500000, 1000000, 1000000, "2.500s"},
      {250, 1000000, 1000000, "250micro"},
      {1000, 1000000, 1000000, "1000micro"},      // up to one millisecond counts in micro
      {1000000, 1000000, 1000000, "1000ms"},      // exactly one second: ms, no decimals at 1000
      {12345, 1000000, 1000000, "12.34ms"},       // 10 to 99: hundredths
      {123456, 1000000, 1000000, "123.4ms"},      // 100 to 999: tenths
      {123456789, 1000000, 1000000, "123.4s"},
      {1234567890, 1000000, 1000000, "1234s"},
      {1500, 1000000, 10000, "1.5ms"},            // a coarse counter shows tenths
      {1500, 1000000, 1000, "1ms"},               // resolution equal to the unit: whole numbers
      {250, 1000000, 100000, "0.25ms"},           // no micro unit below microsecond resolution
      {1500000, 1000000000, 25000000, "1.500ms"},  // nanosecond counter
      {5, 1000000, 1000000, "5micro"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format(c.counts, c.frequency, c.resolution), c.text)
        << c.counts << " counts at " << c.frequency << "/" << c.resolution;
}

TEST(HrTimer, CounterAndConversions) {
  EXPECT_EQ(HrTimer::getFrequency(), 1000000000u);
  const int64_t a = HrTimer::now();
  Thread::sleep(5);
  const int64_t b = HrTimer::now();
  // The bound lies 1 ms under the requested sleep, leaving room for the conversion to whole
  // milliseconds.
  EXPECT_GE(HrTimer::ticksToMs(b - a), 4);
  EXPECT_EQ(HrTimer::ticksToUs(2000000), 2000);
  // The start lies one second ahead (1000000000 ticks at 1000000000 per second), so the difference
  // is negative and has to come back as 0.
  EXPECT_EQ(HrTimer::elapsedSince(HrTimer::now() + 1000000000), 0) << "a counter going backwards gives 0";
  // The calibrated resolution is what the process's own formatting uses.
  EXPECT_EQ(HrTimer::formatElapsed(0), aString("0"));
  EXPECT_GT(HrTimer::getResolution(), 0u);
  EXPECT_LE(HrTimer::getResolution(), HrTimer::getFrequency());
}

namespace {
class SilentAppender : public Appender {
 public:
  SilentAppender() : Appender("null") {}
  void doAppend(LoggingEvent*) override {}
};
}  // namespace

TEST(ScopedTimer, NestedTimersReportOnceAsAnIndentedTree) {
  SmartPtr<SilentAppender> appender;
  appender.attach(new SilentAppender);
  Logger::configureLevel("sal.perf", LOG_DEBUG);
  Logger::addAppender(Logger::getLogger("sal.perf"), appender.get());
  {
    ScopedTimer outer("outer");
    {
      ScopedTimer inner("inner");
      EXPECT_GE(inner.elapsedUs(), 0);
    }
    EXPECT_EQ(ScopedTimer::lastReport(), aString("")) << "no report before the outermost ends";
  }
  const std::string report = ScopedTimer::lastReport().c_str();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(report.rfind("ScopedTimer:   outer, elapsed: ", 0), 0u) << report;
  EXPECT_NE(report.find("\n    inner, elapsed: "), std::string::npos) << report;
  EXPECT_EQ(report.back(), '\n');
  // One line per timer: with the last character a newline, two newlines leave room for nothing
  // else.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2);

  ScopedTimer empty;
  EXPECT_EQ(empty.elapsedMs(), 0);
  EXPECT_EQ(empty.elapsedUs(), 0);
  // The channel outlives this test, so its appender and level are put back for the tests that
  // follow.
  Logger::removeAppender(Logger::getLogger("sal.perf"), appender.get());
  Logger::configureLevel("sal.perf", LOG_INHERIT);
}

TEST(AccumulatingTimer, AddsElapsedMilliseconds) {
  double total = 1.0;
  {
    AccumulatingTimer t(&total);
    Thread::sleep(5);
  }
  // The start value of 1.0 plus about 5 ms makes about 6, so the lower bound leaves about 1 ms of
  // slack.
  EXPECT_GE(total, 5.0);
  EXPECT_LT(total, 1000.0);
  PerfTimer named("named");  // logs (or not) at destruction; must not crash
}

TEST(FpsTimer, FirstTickOnlySetsTheReportTime) {
  FpsTimer fps("cam");
  fps.tick(100000);
  EXPECT_EQ(fps.getLastReportTime(), 100000);
  EXPECT_EQ(fps.getLastRate(), 0.0f);
  EXPECT_EQ(fps.getEventCount(), 1);
}

TEST(FpsTimer, ReportsWithEnoughEventsAfterFiveSeconds) {
  FpsTimer fps;
  int64_t t = 100000;
  fps.tick(t);
  // 10 events per second for 5 s: 50 events after the first.
  for (int i = 0; i < 50; ++i) {
    t += 100;
    fps.tick(t);
  }
  EXPECT_EQ(fps.getLastReportTime(), t) << "more than 4950 ms passed";
  // The 51 ticks span 50 intervals in 5000 ms, which is 10 per second; counting all 51 would give
  // 10.2 and miss the tolerance.
  EXPECT_NEAR(fps.getLastRate(), 10.0f, 0.01f);

  // Too few events in the window: only the report time moves.
  FpsTimer sparse;
  sparse.tick(0 + 100000);
  sparse.tick(100000 + 3000);
  sparse.tick(100000 + 6000);
  EXPECT_EQ(sparse.getLastReportTime(), 106000);
  EXPECT_EQ(sparse.getLastRate(), 0.0f);
}

TEST(FpsTimer, HighRateShrinksTheWindow) {
  FpsTimer fps;
  int64_t t = 100000;
  for (int i = 0; i < 50; ++i) fps.tick(t + i);  // 50 events: no shrink yet
  EXPECT_EQ(fps.getWindow(), 10000);
  int ticks = 0;
  // The window is 1000 after 18 ticks, so a 19th is needed to reach 500. The cap of 100 ends the
  // loop if the window never shrinks.
  while (fps.getWindow() >= 1000 && ticks < 100) {
    fps.tick(t + 50 + ticks);
    ++ticks;
  }
  EXPECT_EQ(ticks, 19) << "500 ms per tick from 10000 down to 500";
  EXPECT_EQ(fps.getWindow(), 500);
  fps.tick(t + 200);
  EXPECT_EQ(fps.getWindow(), 500) << "never below 500";
}

TEST(FpsTimer, OldEventsLeaveTheWindow) {
  FpsTimer fps;
  fps.tick(100000);
  fps.tick(101000);
  // The nearer of the two earlier events is 10500 ms old here, so just the new one is counted.
  fps.tick(111500);  // more than 10000 ms after both
  EXPECT_EQ(fps.getEventCount(), 1);
}
