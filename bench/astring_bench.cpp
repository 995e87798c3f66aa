// aString beside std::string on the operations every parser leans on:
// appending (a short header line, and a body grown piece by piece) and
// comparing (exact, and without case as header names are compared).
#include <benchmark/benchmark.h>
#include <strings.h>

#include <string>

#include "SAL/Containers/aString.h"

namespace {

// The length 17 is repeated as a literal in both growing benchmarks, for the append and for the
// byte count, so a change of this text must be made there too.
const char kPiece[] = "Via: SIP/2.0/TCP ";  // 17 bytes

void BM_aString_AppendSmall(benchmark::State& state) {
  for (auto _ : state) {
    aString s;
    s.append("To: ", 4);
    s.append("<sip:bob@x>", 11);
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_aString_AppendSmall);

// The two pieces make 15 characters, just what libstdc++'s std::string holds in the object, so
// there no heap allocation is timed.
void BM_std_AppendSmall(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    s.append("To: ", 4);
    s.append("<sip:bob@x>", 11);
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_std_AppendSmall);

void BM_aString_AppendGrowing(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  for (auto _ : state) {
    aString s;
    // No capacity is reserved, so the regrowth on the way to the full length is part of the time.
    for (int i = 0; i < pieces; ++i) s.append(kPiece, 17);
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * pieces * 17);
}
// With 17-byte pieces the finished strings are 272, 4352 and 69632 bytes long.
BENCHMARK(BM_aString_AppendGrowing)->Arg(16)->Arg(256)->Arg(4096);

void BM_std_AppendGrowing(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < pieces; ++i) s.append(kPiece, 17);
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * pieces * 17);
}
BENCHMARK(BM_std_AppendGrowing)->Arg(16)->Arg(256)->Arg(4096);

// A header line too long for std::string's in-object buffer: both allocate.
void BM_aString_AppendLine(benchmark::State& state) {
  for (auto _ : state) {
    aString s;
    s.append("To: ", 4);
    s.append("<sip:bob@example.com>", 21);
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_aString_AppendLine);

void BM_std_AppendLine(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    s.append("To: ", 4);
    s.append("<sip:bob@example.com>", 21);
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_std_AppendLine);

const char kA[] = "application/vnd.gsma.rcs-ft-http+xml; charset=UTF-8";
// Differs from kA in letter case alone, at equal length, so a comparison without case finds no
// mismatch and has to go through all 51 characters.
const char kB[] = "APPLICATION/vnd.gsma.RCS-FT-HTTP+XML; charset=utf-8";

void BM_aString_CompareEqual(benchmark::State& state) {
  // Both strings are built before the loop, which leaves just the comparison in the time. Equal
  // text means that neither the length nor an early difference can settle it.
  const aString a(kA), b(kA);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_aString_CompareEqual);

void BM_std_CompareEqual(benchmark::State& state) {
  const std::string a(kA), b(kA);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_std_CompareEqual);

void BM_aString_CompareNoCase(benchmark::State& state) {
  const aString a(kA), b(kB);
  for (auto _ : state) benchmark::DoNotOptimize(a.compareNoCase(b));
}
BENCHMARK(BM_aString_CompareNoCase);

void BM_std_CompareNoCase(benchmark::State& state) {
  const std::string a(kA), b(kB);
  // strcasecmp stops at the first difference or at the NUL, so c_str() has to supply the
  // terminator; here it reaches the end and returns 0.
  for (auto _ : state) benchmark::DoNotOptimize(::strcasecmp(a.c_str(), b.c_str()));
}
BENCHMARK(BM_std_CompareNoCase);

}  // namespace
