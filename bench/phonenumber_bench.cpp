// bench-links: phonenumbers
// Phone numbers: parses and formats per second over a mixed set of numbers
// and regions, and the cost of a region's first lookup (building its record,
// which compiles all its patterns) for two of the largest entries.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Enablers/PhoneNumbers/Generated/RegionBuilders.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"

namespace {

struct Sample {
  const char* text;
  const char* region;
};

// Dialled and stored forms as the client meets them: with "+", with an
// international prefix, national with a trunk prefix, and plain.
const Sample kSamples[] = {
    {"+442079460018", "US"},  {"011442079460018", "US"}, {"12125550123", "US"},  {"2125550123", "US"},
    {"02079460018", "GB"},    {"07700900123", "GB"},     {"+4930123456", "GB"},  {"030123456", "DE"},
    {"015112345678", "DE"},   {"0312345678", "CO"},      {"3211234567", "CO"},   {"886377", "SM"},
    {"84951234567", "RU"},    {"+79123456789", "DE"},    {"0312345678", "JP"},   {"09012345678", "JP"},
    {"+80012345678", "FR"},   {"0612345678", "FR"},      {"+5215598765432", "MX"}, {"0445512345678", "MX"},
    {"01123456789", "AR"},    {"1123456789", "BR"},      {"+390236618300", "IT"}, {"2684641234", "AG"},
};
constexpr int kSampleCount = int(sizeof kSamples / sizeof kSamples[0]);

SAL::SmartPtr<PhoneNumberUtil> warmUtil() {
  SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
  ParsedNumber n;
  for (const Sample& s : kSamples) util->parse(n, s.text, s.region);  // builds the records used
  return util;
}

void BM_PhoneNumberParse(benchmark::State& state) {
  SAL::SmartPtr<PhoneNumberUtil> util = warmUtil();
  int i = 0;
  for (auto _ : state) {
    ParsedNumber n;
    benchmark::DoNotOptimize(util->parse(n, kSamples[i].text, kSamples[i].region));
    if (++i == kSampleCount) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhoneNumberParse);

// One format call per iteration, cycling through the numbers and the forms
// the client writes: E.164, international, national, URI, dialling.
void BM_PhoneNumberFormat(benchmark::State& state) {
  SAL::SmartPtr<PhoneNumberUtil> util = warmUtil();
  ParsedNumber numbers[kSampleCount];
  for (int i = 0; i < kSampleCount; ++i) util->parse(numbers[i], kSamples[i].text, kSamples[i].region);
  int i = 0, kind = 0;
  aString out;
  for (auto _ : state) {
    const ParsedNumber& n = numbers[i];
    switch (kind) {
      case 0: util->format(n, NumberFormatKind::E164, out); break;
      case 1: util->format(n, NumberFormatKind::International, out); break;
      case 2: util->format(n, NumberFormatKind::National, out); break;
      case 3: util->formatForUri(n, out); break;
      default: util->formatForDialling(n, kSamples[i].region, out); break;
    }
    benchmark::DoNotOptimize(out.c_str());
    if (++kind == 5) {
      kind = 0;
      if (++i == kSampleCount) i = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhoneNumberFormat);

// The first lookup of a region runs its builder once; this is that cost.
void firstLookup(benchmark::State& state, const char* region) {
  MetadataRegistry::getInstance();  // registration is not part of it
  RegionMetadata* (*create)() = nullptr;
  for (int i = 0; i < kRegionEntryCount; ++i)
    if (std::strcmp(kRegionEntries[i].key, region) == 0) create = kRegionEntries[i].create;
  for (auto _ : state) {
    RegionMetadata* record = create();
    benchmark::DoNotOptimize(record);
    delete record;
  }
}
void BM_FirstLookupDE(benchmark::State& state) { firstLookup(state, "DE"); }
void BM_FirstLookupJP(benchmark::State& state) { firstLookup(state, "JP"); }
BENCHMARK(BM_FirstLookupDE)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstLookupJP)->Unit(benchmark::kMicrosecond);

// Creating the registry: 253 registrations, no pattern compiled.
void BM_RegistryConstruction(benchmark::State& state) {
  for (auto _ : state) {
    MetadataRegistry* registry = new MetadataRegistry;
    benchmark::DoNotOptimize(registry);
    registry->release();
  }
}
BENCHMARK(BM_RegistryConstruction)->Unit(benchmark::kMicrosecond);

}  // namespace
