// bench-links: rcseservice phoneapp_core monitors rcseservice
// Command 103 from the stand-in application through the real bridge to the
// service, answered with event 104 back through the bridge (round trips per
// second), beside two plain AF_UNIX request/reply exchanges of the same sizes
// (the 103 record with a 4-byte reply, the 104 record with a 4-byte reply) in
// the same run (goal: at least 0.6 of the plain rate). Each runs once per
// benchmark run; the figures are read side by side, never checked here.
#include <string>

#include "bench/ServiceBench.h"

namespace {

using servicebench::EventCounter;
using servicebench::ServiceSetup;

constexpr int kRounds = 20000;

// The two records of a round, filled by the bridge run: command 103 and
// event 104.
std::string g_command;
std::string g_event;

void BM_ConfigRoundTripThroughBridge(benchmark::State& state) {
  ServiceSetup setup;
  if (!setup.ok() || !setup.waitReady()) {
    state.SkipWithError("service not ready");
    return;
  }
  EventCounter counter;
  counter.attach(setup.app);
  if (setup.app.SendCommand(103, {}) != 0 || !counter.waitFor(104, 1)) {
    state.SkipWithError("no event 104");
    return;
  }
  g_command = servicebench::encodedCommand(103, {});
  g_event = setup.received(104).at(0);
  setup.app.ClearEvents();
  uint64_t rounds = 1;
  for (auto _ : state) {
    if (setup.app.SendCommand(103, {}) != 0) {
      state.SkipWithError("command failed");
      break;
    }
    if (!counter.waitFor(104, ++rounds)) {
      state.SkipWithError("event 104 missing");
      break;
    }
    if (rounds % 256 == 0) setup.app.ClearEvents();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["command_bytes"] = double(g_command.size());
  state.counters["event_bytes"] = double(g_event.size());
}
BENCHMARK(BM_ConfigRoundTripThroughBridge)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainTwoExchanges(benchmark::State& state) {
  if (g_command.empty() || g_event.empty()) {
    state.SkipWithError("the bridge run gave no records");
    return;
  }
  servicebench::PlainPeer up;
  servicebench::PlainPeer down;
  for (auto _ : state) {
    if (!up.exchange(g_command, 4) || !down.exchange(g_event, 4)) state.SkipWithError("plain exchange failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PlainTwoExchanges)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
