// SAL::Map against std::unordered_map: filling a map with N keys and looking
// N present keys up, with string keys (aString / std::string) and int keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"

namespace {

// Header-name-like keys of 8 to 20 bytes.
std::vector<std::string> makeKeys(int n) {
  std::vector<std::string> keys;
  keys.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    char buf[32];
    // The decimal index keeps the keys distinct, and the unsigned product wraps instead of
    // overflowing. Index 0 gives "X-Header-0-0", index 1 gives "X-Header-1-9e3779b1"; even a
    // ten-digit index needs only 29 bytes with the terminator, so buf is never cut.
    std::snprintf(buf, sizeof buf, "X-Header-%d-%x", i, unsigned(i) * 2654435761u);
    keys.emplace_back(buf);
  }
  return keys;
}

// Same texts in the same order as the std::string keys, so both kinds of map are given equal work.
std::vector<aString> toAStrings(const std::vector<std::string>& keys) {
  std::vector<aString> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.emplace_back(k.c_str(), int(k.size()));
  return out;
}

std::vector<int> makeIntKeys(int n) {
  std::vector<int> keys;
  keys.reserve(size_t(n));
  // Multiplying by an odd constant modulo 2^32 maps different indexes to different keys, so the
  // map ends up with exactly n entries. The keys are scattered over the int range, negatives
  // included: 0, -1640531535, 1013904226 for the first three.
  for (int i = 0; i < n; ++i) keys.push_back(int(unsigned(i) * 2654435761u));
  return keys;
}

// ---- string keys ------------------------------------------------------------

void BM_SalMap_String_Insert(benchmark::State& state) {
  // Keys are made before the loop, so generating and converting them is not timed.
  const auto keys = toAStrings(makeKeys(int(state.range(0))));
  for (auto _ : state) {
    // A new map for each pass: growth from empty and the destruction of the filled map are both
    // part of the measured time.
    SAL::Map<aString, int> map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
    benchmark::DoNotOptimize(map.getCount());
  }
  // Counts keys, not passes, so the items-per-second figures can be compared between map sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SalNoCaseMap_String_Insert(benchmark::State& state) {
  const auto keys = toAStrings(makeKeys(int(state.range(0))));
  for (auto _ : state) {
    // The keys differ in their decimal index, not just in letter case, so ignoring case merges
    // none of them.
    SAL::NoCaseMap<int> map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
    benchmark::DoNotOptimize(map.getCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_String_Insert(benchmark::State& state) {
  const auto keys = makeKeys(int(state.range(0)));
  for (auto _ : state) {
    // No reserve here, as in the SAL benchmarks, so rehashing while the map grows is included.
    std::unordered_map<std::string, int> map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SalMap_String_Find(benchmark::State& state) {
  const auto keys = toAStrings(makeKeys(int(state.range(0))));
  SAL::Map<aString, int> map;
  // Filled once outside the loop; the passes only read the map.
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
  for (auto _ : state) {
    long sum = 0;
    // The node is used without a check, which holds because every key looked up was inserted
    // above. Adding up the values makes each lookup's result needed; with 16 keys the sum is 120.
    for (const auto& k : keys) sum += map.findNode(k)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SalNoCaseMap_String_Find(benchmark::State& state) {
  const auto keys = toAStrings(makeKeys(int(state.range(0))));
  SAL::NoCaseMap<int> map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
  for (auto _ : state) {
    // With 100000 keys the sum reaches 4999950000, more than 32 bits hold, so it relies on a
    // 64-bit long.
    long sum = 0;
    for (const auto& k : keys) sum += map.findNode(k)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_String_Find(benchmark::State& state) {
  const auto keys = makeKeys(int(state.range(0)));
  std::unordered_map<std::string, int> map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
  for (auto _ : state) {
    long sum = 0;
    // Dereferencing the iterator directly requires the key to be present; a missing one would give
    // end().
    for (const auto& k : keys) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- int keys -----------------------------------------------------------------

void BM_SalMap_Int_Insert(benchmark::State& state) {
  const auto keys = makeIntKeys(int(state.range(0)));
  for (auto _ : state) {
    SAL::Map<int, int> map;
    // Keys arrive in scattered rather than ascending order, the same sequence the
    // std::unordered_map benchmark inserts.
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
    benchmark::DoNotOptimize(map.getCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_Int_Insert(benchmark::State& state) {
  const auto keys = makeIntKeys(int(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<int, int> map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SalMap_Int_Find(benchmark::State& state) {
  const auto keys = makeIntKeys(int(state.range(0)));
  SAL::Map<int, int> map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
  for (auto _ : state) {
    long sum = 0;
    // Lookups follow insertion order, and all of them are hits; the cost of a miss is not
    // measured.
    for (int k : keys) sum += map.findNode(k)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_Int_Find(benchmark::State& state) {
  const auto keys = makeIntKeys(int(state.range(0)));
  std::unordered_map<int, int> map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = int(i);
  for (auto _ : state) {
    long sum = 0;
    for (int k : keys) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Each Arg registers a separate run whose value the benchmark reads as state.range(0). The macro
// starts without an arrow because the lines below write it before the name.
#define MAP_SIZES Arg(16)->Arg(1000)->Arg(100000)
BENCHMARK(BM_SalMap_String_Insert)->MAP_SIZES;
BENCHMARK(BM_SalNoCaseMap_String_Insert)->MAP_SIZES;
BENCHMARK(BM_StdMap_String_Insert)->MAP_SIZES;
BENCHMARK(BM_SalMap_String_Find)->MAP_SIZES;
BENCHMARK(BM_SalNoCaseMap_String_Find)->MAP_SIZES;
BENCHMARK(BM_StdMap_String_Find)->MAP_SIZES;
BENCHMARK(BM_SalMap_Int_Insert)->MAP_SIZES;
BENCHMARK(BM_StdMap_Int_Insert)->MAP_SIZES;
BENCHMARK(BM_SalMap_Int_Find)->MAP_SIZES;
BENCHMARK(BM_StdMap_Int_Find)->MAP_SIZES;
