/*
 * Checks the pseudo-random generator in Math, the draws derived from it, the shuffle, the strong
 * bytes and some integer helpers. The generator is state shared by the whole process, so tests
 * that expect exact values seed it right before drawing, while the others check ranges and
 * properties. std::mt19937 is the reference because the C++ standard fixes its output for a given
 * seed.
 */
#include "SAL/Utils/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace Math = SAL::Math;

// GoogleTest runs suites whose names end in DeathTest before the others. The threadsafe style
// starts the binary anew for each child, so the generator state there is untouched by this
// process.
TEST(RandomDeathTest, UnseededGeneratorStartsFromReferenceSeed) {
  // A fresh process: random() alone seeds with 5489.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool wasSeeded = Math::isSeeded();
        const uint32_t first = Math::random();
        std::exit(!wasSeeded && first == 3499211612u && Math::isSeeded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // random32() in a fresh process seeds from the clock instead.
  EXPECT_EXIT(
      {
        Math::random32();
        std::exit(Math::isSeeded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Random, ReferenceSequence) {
  Math::seed(5489);
  EXPECT_EQ(3499211612u, Math::random());
  // The rest matches the standard library's MT19937 across several refills.
  Math::seed(5489);
  std::mt19937 reference(5489);
  // MT19937 holds 624 words of state, so 2000 draws go through it more than three times and cover
  // the refill as well as the first block.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(reference(), Math::random()) << i;
  Math::seed(12345);
  std::mt19937 other(12345);
  EXPECT_EQ(other(), Math::random());
}

TEST(Random, InitByArray) {
  // init_by_array with the key {0x12345678, 0x9abcdef0}.
  Math::initRandomByArray(0x12345678u, 0x9abcdef0u);
  EXPECT_EQ(3681691136u, Math::random());
  EXPECT_EQ(708875580u, Math::random());
  EXPECT_EQ(2410480993u, Math::random());
}

TEST(Random, DerivedForms) {
  Math::seed(5489);
  // random31 drops the lowest bit of a draw and random16 keeps the upper 16 bits. Seeding before
  // each makes both start from the same first output.
  EXPECT_EQ(3499211612u >> 1, Math::random31());
  Math::seed(5489);
  EXPECT_EQ(uint16_t(3499211612u >> 16), Math::random16());  // already seeded: no reseed
  for (int i = 0; i < 1000; ++i) {
    // The forms differ in their bounds: randomReal1 may return 1, randomReal2 and randomRes53 may
    // not, and randomReal3 excludes 0 as well.
    const double r1 = Math::randomReal1(), r2 = Math::randomReal2(), r3 = Math::randomReal3(),
                 r53 = Math::randomRes53();
    ASSERT_TRUE(r1 >= 0.0 && r1 <= 1.0);
    ASSERT_TRUE(r2 >= 0.0 && r2 < 1.0);
    ASSERT_TRUE(r3 > 0.0 && r3 < 1.0);
    ASSERT_TRUE(r53 >= 0.0 && r53 < 1.0);
  }
}

TEST(Random, RandomInRange) {
  bool seen[4] = {false, false, false, false};
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = Math::randomInRange(1, 3);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 3u);
    // v indexes the array directly, so slot 0 stays unused. Both bounds belong to the range, and
    // 2000 draws make a missed value practically impossible.
    seen[v] = true;
  }
  EXPECT_TRUE(seen[1] && seen[2] && seen[3]);
  EXPECT_EQ(5u, Math::randomInRange(5, 5));  // reports "a < b"
  EXPECT_EQ(3u, Math::randomInRange(9, 3));  // reported; b comes back
  for (int i = 0; i < 200; ++i) {
    // The range ends at the largest uint32_t, where an exclusive bound of b + 1 would wrap to 0 in
    // 32 bits.
    ASSERT_GE(Math::randomInRange(0xFFFFFFF0u, 0xFFFFFFFFu), 0xFFFFFFF0u);  // no 64-bit overflow
    ASSERT_LE(Math::randomRange(0, 1), 1u);
  }
}

TEST(Random, ShuffleIsAPermutation) {
  std::vector<uint32_t> values(100);
  for (uint32_t i = 0; i < 100; ++i) values[i] = i;
  Math::shuffle(values.data(), 100);
  // Finding 0 to 99 again after sorting a copy shows that nothing was lost or doubled; it says
  // nothing about how well the order is mixed.
  std::vector<uint32_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(i, sorted[i]);
  uint32_t one = 7;
  Math::shuffle(&one, 1);
  EXPECT_EQ(7u, one);
  Math::shuffle(nullptr, 5);
}

TEST(Random, IntegerHelpers) {
  struct Case {
    uint32_t x;
    int floorLog2;
  } floors[] = {{0, 0}, {1, 0}, {2, 1}, {5, 2}, {8, 3}, {0x80000000u, 31}};
  // Zero has no logarithm, and the function answers 0 for it.
  for (const Case& c : floors) EXPECT_EQ(c.floorLog2, Math::floorLog2(c.x)) << c.x;

  struct CeilCase {
    uint32_t x;
    int ceilLog2;
  } ceils[] = {{1, 0}, {2, 1}, {3, 2}, {5, 3}, {8, 3}, {9, 4}, {65536, 16}};
  for (const CeilCase& c : ceils) EXPECT_EQ(c.ceilLog2, Math::ceilLog2(c.x)) << c.x;

  struct SqrtCase {
    uint32_t x;
    uint32_t root;
  } roots[] = {{0, 0}, {1, 1}, {16, 4}, {100, 10}, {1u << 30, 32768}, {0xFFFFFFFFu, 32768}};
  for (const SqrtCase& c : roots) EXPECT_EQ(c.root, Math::isqrt(c.x)) << c.x;
}

TEST(Random, ConcurrentDrawsShareOneSequence) {
  // Under the lock, the outputs handed to several threads together are
  // exactly the generator's sequence: nothing torn, repeated or lost.
  constexpr int kThreads = 4, kEach = 5000;
  Math::seed(5489);
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only to drawn[t], and the outer vector has its full size before the first
    // thread starts, so the results need no lock.
    threads.emplace_back([&drawn, t] {
      drawn[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(Math::random());
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  std::vector<uint32_t> expected;
  std::mt19937 reference(5489);
  for (int i = 0; i < kThreads * kEach; ++i) expected.push_back(reference());
  // Scheduling decides which thread gets which output, so both sides are sorted before the 20000
  // values are compared.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, all);
}

TEST(Random, StrongBytes) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(Math::randomBytes(a, sizeof a));
  ASSERT_TRUE(Math::randomBytes(b, sizeof b));
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  EXPECT_TRUE(Math::randomBytes(a, 0));
  EXPECT_FALSE(Math::randomBytes(nullptr, 4));
}
