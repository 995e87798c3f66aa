// Containers of URIs as the capability module uses them, against the
// standard containers doing the same work in the same run:
//  - sorting 10,000 URI pointers by the name a user sees:
//    SAL::Array<SIP::SipUri*>::sort against std::sort, same comparison;
//  - looking up present and absent URIs in a map keyed by SIP::SipUri by
//    address: SAL::Map (UriAddressKey) against std::unordered_map with the
//    same hash (SIP::Uri::hashKey) and equality (SIP::Uri::isEqualAddress).
// Printed with each pair: items per second; compare the SAL line with the
// std line of the same size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/Uri.h"

namespace {

// Contacts as an address book gives them: some with display names, most as
// numbers, a few tel URIs; many share a prefix.
std::vector<SIP::SipUri> makeUris(int n) {
  std::vector<SIP::SipUri> uris;
  uris.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    const unsigned mixed = unsigned(i) * 2654435761u;
    if (i % 5 == 0)
      uris.emplace_back(aString::formatted("\"Contact %u\" <sip:user%u@example.com>", mixed % 100000, mixed));
    else if (i % 7 == 0)
      uris.emplace_back(aString::formatted("tel:+44%010u", mixed));
    else
      uris.emplace_back(aString::formatted("sip:+44%010u@ims.example.com;user=phone", mixed));
  }
  return uris;
}

// The same shuffled starting order for both sorts.
std::vector<SIP::SipUri*> pointersOf(std::vector<SIP::SipUri>& uris) {
  std::vector<SIP::SipUri*> pointers;
  pointers.reserve(uris.size());
  for (SIP::SipUri& uri : uris) pointers.push_back(&uri);
  return pointers;
}

void BM_SalArray_SortUrisByDisplayText(benchmark::State& state) {
  auto uris = makeUris(int(state.range(0)));
  const auto start = pointersOf(uris);
  for (auto _ : state) {
    state.PauseTiming();
    SAL::Array<SIP::SipUri*> array;
    array.assign(start.data(), start.data() + start.size());
    state.ResumeTiming();
    array.sort(SIP::UriDisplayOrder());
    benchmark::DoNotOptimize(array.getData());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SalArray_SortUrisByDisplayText)->Arg(10000);

void BM_StdSort_SortUrisByDisplayText(benchmark::State& state) {
  auto uris = makeUris(int(state.range(0)));
  const auto start = pointersOf(uris);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<SIP::SipUri*> vector(start);
    state.ResumeTiming();
    std::sort(vector.begin(), vector.end(), SIP::UriDisplayOrder());
    benchmark::DoNotOptimize(vector.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdSort_SortUrisByDisplayText)->Arg(10000);

// ---- look-ups by address ---------------------------------------------------------------

struct AddressHash {
  size_t operator()(const SIP::SipUri& uri) const { return uri.hashKey(); }
};
struct AddressEqual {
  bool operator()(const SIP::SipUri& a, const SIP::SipUri& b) const { return a.isEqualAddress(b); }
};

// The keys looked up: every stored address written another way (letter
// case, parameters) and as many absent ones.
std::vector<SIP::SipUri> makeProbes(const std::vector<SIP::SipUri>& stored) {
  std::vector<SIP::SipUri> probes;
  probes.reserve(stored.size() * 2);
  for (const SIP::SipUri& uri : stored) {
    SIP::SipUri probe(uri);
    aString user(probe.getUser());
    user.makeUpper();
    probe.setUser(user);
    probe.setUriParameter(aString("transport"), aString("tcp"));
    probes.push_back(probe);
    SIP::SipUri absent(uri);
    absent.setHost(aString("absent.example.org"));
    probes.push_back(absent);
  }
  return probes;
}

void BM_SalMap_UriLookup(benchmark::State& state) {
  const auto uris = makeUris(int(state.range(0)));
  const auto probes = makeProbes(uris);
  SIP::UriAddressMap<int32_t> map(uint32_t(uris.size()));
  for (size_t i = 0; i < uris.size(); ++i) map[uris[i]] = int32_t(i);
  for (auto _ : state) {
    int64_t found = 0;
    for (const SIP::SipUri& probe : probes) found += map.findNode(probe) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(probes.size()));
}
BENCHMARK(BM_SalMap_UriLookup)->Arg(1000)->Arg(10000);

void BM_StdUnorderedMap_UriLookup(benchmark::State& state) {
  const auto uris = makeUris(int(state.range(0)));
  const auto probes = makeProbes(uris);
  std::unordered_map<SIP::SipUri, int32_t, AddressHash, AddressEqual> map(uris.size());
  for (size_t i = 0; i < uris.size(); ++i) map[uris[i]] = int32_t(i);
  for (auto _ : state) {
    int64_t found = 0;
    for (const SIP::SipUri& probe : probes) found += map.find(probe) != map.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(probes.size()));
}
BENCHMARK(BM_StdUnorderedMap_UriLookup)->Arg(1000)->Arg(10000);

}  // namespace
