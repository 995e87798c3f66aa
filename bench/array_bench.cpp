// SAL::Array growth beside std::vector: appends of ints and of a relocatable
// record, and insertion at the front.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "SAL/Containers/Array.h"

namespace {

// A record that owns heap memory: std::vector moves it with its (noexcept)
// move constructor, SAL::Array relocates its bytes.
struct Record {
  // Relocating by raw bytes works because the record holds just a heap pointer and two ints, and
  // nothing points into the record itself; a field that did would dangle after a move.
  SAL_RELOCATABLE(Record)
  char* name = nullptr;
  int a = 0;
  int b = 0;
  Record() = default;
  // Copies seven bytes: the six letters of "record" and the terminating NUL. Each record built
  // this way costs one heap allocation.
  explicit Record(int v) : name(new char[8]), a(v), b(v) { std::memcpy(name, "record", 7); }
  // Deep copy, so both records own a buffer; a null name, as in a default or moved-from record,
  // stays null.
  Record(const Record& o) : name(o.name ? new char[8] : nullptr), a(o.a), b(o.b) {
    if (name) std::memcpy(name, o.name, 8);
  }
  // Without noexcept, std::vector would copy records when it grows, since they are copyable, and
  // each copy allocates. Nulling the source keeps its destructor from freeing the buffer now owned
  // here.
  Record(Record&& o) noexcept : name(o.name), a(o.a), b(o.b) { o.name = nullptr; }
  Record& operator=(const Record& o) {
    if (this != &o) {
      // Copying first leaves this record untouched if the allocation throws; after the swap, tmp
      // frees the old name.
      Record tmp(o);
      std::swap(name, tmp.name);
      a = o.a;
      b = o.b;
    }
    return *this;
  }
  Record& operator=(Record&& o) noexcept {
    // Nothing is freed here: the old buffer passes to the source, whose destructor releases it.
    std::swap(name, o.name);
    a = o.a;
    b = o.b;
    return *this;
  }
  ~Record() { delete[] name; }
};

void BM_SalArrayAddInt(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    // Built anew in each iteration, so growth from empty and the final release are both timed.
    SAL::Array<int> a;
    for (int i = 0; i < n; ++i) a.add(i);
    benchmark::DoNotOptimize(a.getData());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_VectorPushBackInt(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SalArrayAddRecord(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    SAL::Array<Record> a;
    for (int i = 0; i < n; ++i) a.add(Record(i));
    benchmark::DoNotOptimize(a.getData());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_VectorPushBackRecord(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    std::vector<Record> v;
    for (int i = 0; i < n; ++i) v.push_back(Record(i));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SalArrayInsertAtFront(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    SAL::Array<int> a;
    for (int i = 0; i < n; ++i) a.insertAt(0, i);
    benchmark::DoNotOptimize(a.getData());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_VectorInsertAtFront(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    std::vector<int> v;
    // Each insertion shifts all elements present, so n insertions move n(n-1)/2 of them: 2016 for
    // n = 64.
    for (int i = 0; i < n; ++i) v.insert(v.begin(), i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_SalArrayInsertAtMiddleRecord(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    SAL::Array<Record> a;
    // The index is taken before each insertion: 0, 0, 1, 1 for the first four, which leaves 1, 3,
    // 2, 0.
    for (int i = 0; i < n; ++i) a.insertAt(a.size() / 2, Record(i));
    benchmark::DoNotOptimize(a.getData());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_VectorInsertAtMiddleRecord(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    std::vector<Record> v;
    // begin() is fetched again each time because an insertion may reallocate and invalidate
    // iterators.
    for (int i = 0; i < n; ++i) v.insert(v.begin() + std::ptrdiff_t(v.size() / 2), Record(i));
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_SalArrayAddInt)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_VectorPushBackInt)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_SalArrayAddRecord)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_VectorPushBackRecord)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_SalArrayInsertAtFront)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 13);
BENCHMARK(BM_VectorInsertAtFront)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 13);
BENCHMARK(BM_SalArrayInsertAtMiddleRecord)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 13);
BENCHMARK(BM_VectorInsertAtMiddleRecord)->Arg(1 << 6)->Arg(1 << 10)->Arg(1 << 13);
