#include "SAL/Utils/RateMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace SAL;

// --- SlidingWindow ------------------------------------------------------------------------

TEST(SlidingWindowTest, TimeWeightedAverageCarriesOlderValues) {
  const int64_t T = 1700000000000;
  SlidingWindow w;
  w.setWindow(1000);
  float avg = -1;
  EXPECT_FALSE(w.getAverage(avg, T));
  EXPECT_EQ(avg, 0.0f);

  w.add(10, T);
  w.add(20, T + 500);
  ASSERT_TRUE(w.getAverage(avg, T + 1000));
  EXPECT_FLOAT_EQ(avg, 15.0f);  // 500 x 10 + 500 x 20
  // Both samples before the window start: the newer one covers all of it.
  ASSERT_TRUE(w.getAverage(avg, T + 1700));
  EXPECT_FLOAT_EQ(avg, 20.0f);
  // Time before the first sample counts as 0.
  SlidingWindow fresh;
  fresh.setWindow(1000);
  fresh.add(8, T);
  ASSERT_TRUE(fresh.getAverage(avg, T + 250));
  EXPECT_FLOAT_EQ(avg, 2.0f);
}

TEST(SlidingWindowTest, TrimsToOneSampleBeforeTheWindow) {
  const int64_t T = 1000000;
  SlidingWindow w;
  w.setWindow(1000);
  for (int i = 0; i < 10; ++i) w.add(float(i), T + i * 500);
  // Samples at T+3500, T+4000 and T+4500 lie in the window of T+4500; one older stays.
  EXPECT_EQ(w.getSampleCount(), 4);

  float v;
  ASSERT_TRUE(w.getSum(v, T + 4500));
  EXPECT_FLOAT_EQ(v, 7 + 8 + 9);
  ASSERT_TRUE(w.getMax(v, T + 4500));
  EXPECT_FLOAT_EQ(v, 9);
  ASSERT_TRUE(w.getMin(v, T + 4500));
  EXPECT_FLOAT_EQ(v, 7);
  // Sum 24 over 1000 ms between oldest and newest in the window.
  EXPECT_FLOAT_EQ(w.getRate(T + 4500), 24.0f);
  // Nothing left in the window: the oldest sample's value, rate 0, sum 0.
  ASSERT_TRUE(w.getMax(v, T + 99999));
  EXPECT_FLOAT_EQ(v, 6);
  ASSERT_TRUE(w.getMin(v, T + 99999));
  EXPECT_FLOAT_EQ(v, 6);
  EXPECT_EQ(w.getRate(T + 99999), 0.0f);
  ASSERT_TRUE(w.getSum(v, T + 99999));
  EXPECT_EQ(v, 0.0f);
}

TEST(SlidingWindowTest, SingleAndNoSamples) {
  SlidingWindow w;
  w.setWindow(1000);
  float v = 5;
  EXPECT_FALSE(w.getMax(v));
  EXPECT_FALSE(w.getMin(v));
  EXPECT_EQ(w.getRate(), 0.0f);
  EXPECT_TRUE(w.getSum(v));
  EXPECT_EQ(v, 0.0f);
  w.add(42);  // on the wall clock
  EXPECT_TRUE(w.getMax(v));
  EXPECT_EQ(v, 42.0f);
  EXPECT_EQ(w.getRate(), 0.0f);
  EXPECT_TRUE(w.getSum(v));
  EXPECT_EQ(v, 42.0f);
}

// --- RateMeter ----------------------------------------------------------------------------

TEST(RateMeterTest, RateNeedsMoreThanFiveEvents) {
  const int64_t T = 5000000;
  RateMeter m(30000);
  EXPECT_EQ(m.getWindow(), 30000);
  EXPECT_EQ(m.getRate(T), 0.0);
  for (int i = 0; i < 5; ++i) m.add(T + i * 100);
  EXPECT_EQ(m.getRate(T + 400), 0.0);  // five events: still 0
  m.add(T + 1000);
  // (6 - 1) x 1000 / 1000 ms
  EXPECT_DOUBLE_EQ(m.getRate(T + 1000), 5.0);
  // Not recomputed until the newest event is 16 ms old; then from now: 5 x 1000 / 2000.
  EXPECT_DOUBLE_EQ(m.getRate(T + 1015), 5.0);
  EXPECT_DOUBLE_EQ(m.getRate(T + 2000), 2.5);
  // A query before the newest event recomputes nothing.
  EXPECT_DOUBLE_EQ(m.getRate(T + 500), 2.5);
}

TEST(RateMeterTest, RecomputedFromNowOnlyAfter16Ms) {
  const int64_t T = 9000000;
  RateMeter m(1000);
  for (int i = 0; i < 6; ++i) m.add(T + i * 200);
  EXPECT_DOUBLE_EQ(m.getRate(T + 1000), 5.0);
  // Six events, oldest 1000 ms before the query, newest at least 16 ms before it.
  RateMeter n(10000);
  for (int i = 0; i < 6; ++i) n.add(T + i * 196);
  EXPECT_DOUBLE_EQ(n.getRate(T + 1000), 5.0);
}

TEST(RateMeterTest, WindowDropsOldEvents) {
  const int64_t T = 100000;
  RateMeter m(1000);
  for (int i = 0; i < 8; ++i) m.add(T + i * 100);  // T .. T+700
  EXPECT_EQ(m.getCount(T + 700), 8);
  // An event 1500 ms later drops everything more than 1000 ms older than it.
  m.add(T + 1500);
  EXPECT_EQ(m.getCount(T + 1500), 4);  // T+500 (exactly the window), T+600, T+700, T+1500
  // getCount drops relative to now even without a new event.
  EXPECT_EQ(m.getCount(T + 1650), 2);
  EXPECT_EQ(m.getCount(T + 5000), 0);
  // No events held: the rate reads 0.
  EXPECT_EQ(m.getRate(T + 5000), 0.0);
}

TEST(RateMeterTest, SameMillisecondGivesInfinityAndResetClears) {
  RateMeter m(3000);
  for (int i = 0; i < 6; ++i) m.add(777777);
  const double r = m.getRate(777777);
  EXPECT_TRUE(std::isinf(r) && r > 0);
  m.reset();
  EXPECT_EQ(m.getCount(777777), 0);
  EXPECT_EQ(m.getRate(777777), 0.0);
}

TEST(RateMeterTest, NowUsesTheMonotonicTickAndAddEventIsAnAlias) {
  RateMeter m(60000);
  const int64_t before = RateMeter::currentTick();
  for (int i = 0; i < 3; ++i) m.add();
  for (int i = 0; i < 3; ++i) m.addEvent(RateMeter::NOW);
  const int64_t after = RateMeter::currentTick();
  EXPECT_LE(before, after);
  EXPECT_EQ(m.getCount(after), 6);
  // All six at most a few ms apart: a large (possibly infinite) rate.
  EXPECT_GT(m.getRate(after), 100.0);
  // Those events are on the tick, not on the wall clock: a wall-clock "now"
  // would be decades later and empty the window.
  EXPECT_EQ(m.getCount(), 6);
}

TEST(RateMeterTest, ConcurrentAddersAndReaders) {
  RateMeter m(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) m.add(1000000 + t * 10 + i);
    });
  threads.emplace_back([&m] {
    for (int i = 0; i < 2000; ++i) {
      (void)m.getRate(1000000 + i);
      (void)m.getCount(1000000);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.getCount(1000000), 8000);
}

// --- MovingAverage and SampleStats ------------------------------------------------------------

TEST(MovingAverageTest, MeanOverTheLastN) {
  MovingAverage a(4);
  float mean = -1;
  a.add(4);
  a.add(8);
  ASSERT_TRUE(a.getMean(mean));
  EXPECT_FLOAT_EQ(mean, 3.0f);  // (4 + 8) / 4 before four values arrived
  a.add(12);
  a.add(16);
  a.add(20);  // 4 leaves
  a.getMean(mean);
  EXPECT_FLOAT_EQ(mean, 14.0f);
  a.clear();
  a.getMean(mean);
  EXPECT_EQ(mean, 0.0f);
}

TEST(SampleStatsTest, MeanAndPopulationDeviation) {
  SampleStats s;
  float v = 1;
  s.getMean(v);
  EXPECT_EQ(v, 0.0f);
  s.getStdDev(v);
  EXPECT_EQ(v, 0.0f);
  for (float x : {2.f, 4.f, 4.f, 4.f, 5.f, 5.f, 7.f, 9.f}) s.add(x);
  s.getMean(v);
  EXPECT_FLOAT_EQ(v, 5.0f);
  s.getStdDev(v);
  EXPECT_FLOAT_EQ(v, 2.0f);
}
