// bench-links: rcseservice phoneapp_core monitors rcseservice
// The capability monitor behind the real bridge:
// - command 13 with 300 contacts from the stand-in application, through the
//   uplink, the dispatcher and the monitor (capability services of ours that
//   call every other contact capable) to one event 81 and one event 80 of
//   300 items each at the stand-in (contacts per second), beside a plain
//   AF_UNIX echo of the same record bytes (the command, then each event) in
//   the same run (goal: at least half of it);
// - once settled, the wake-ups of every thread of the process in 60 s
//   without changes (goal: none); the threads that woke are printed.
// Each runs once per benchmark run; the figures are read side by side,
// never checked here.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ServiceBench.h"

namespace {

using servicebench::EventCounter;
using servicebench::Observer;
using servicebench::ServiceSetup;

constexpr int kContacts = 300;
constexpr int kRounds = 1000;

// Capability services of ours: every contact is registered, every other one
// is capable, the number text is the contact.
class FakeServices : public Observer {
 public:
  using Observer::Observer;
  uint32_t GetCurrentRcseServices(const char* contact, char* numberText) override {
    if (numberText && contact) {
      std::strncpy(numberText, contact, RcseCapabilityMonitor::kNumberText - 1);
      numberText[RcseCapabilityMonitor::kNumberText - 1] = '\0';
    }
    const size_t n = contact ? std::strlen(contact) : 0;
    return n && (contact[n - 1] - '0') % 2 == 0 ? 0x40 : 0;
  }
  int32_t OnContactAdded(const char*, int32_t* changed, bool) override {
    if (changed) *changed = 1;
    return 2;
  }
};

std::vector<std::string> contacts() {
  std::vector<std::string> out;
  char text[20];
  for (int i = 0; i < kContacts; ++i) {
    std::snprintf(text, sizeof text, "+49170%07d", 1000000 + i);
    out.push_back(text);
  }
  return out;
}

// The record bytes of one round, filled by the bridge run: command 13, then
// events 81 and 80.
std::vector<std::string> g_recordBytes;

void BM_ContactsAddedThroughBridge(benchmark::State& state) {
  ServiceSetup setup([](RcseObserverCallback* listener) { return new FakeServices(listener, true); });
  if (!setup.ok() || !setup.waitReady()) {
    state.SkipWithError("service not ready");
    return;
  }
  EventCounter counter;
  counter.attach(setup.app);
  const phoneapp::Fields fields{{25, phoneapp::ListText(contacts())}};
  // One round outside the timing: the records' bytes for the plain side.
  if (setup.app.SendCommand(13, fields) != 0 || !counter.waitFor(81, 1) || !counter.waitFor(80, 1)) {
    state.SkipWithError("no events 81/80");
    return;
  }
  g_recordBytes = {servicebench::encodedCommand(13, fields), setup.received(81).at(0), setup.received(80).at(0)};
  setup.app.ClearEvents();
  uint64_t rounds = 1;
  for (auto _ : state) {
    if (setup.app.SendCommand(13, fields) != 0) {
      state.SkipWithError("command failed");
      break;
    }
    ++rounds;
    if (!counter.waitFor(81, rounds) || !counter.waitFor(80, rounds)) {
      state.SkipWithError("events missing");
      break;
    }
    if (rounds % 64 == 0) setup.app.ClearEvents();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kContacts);
  state.counters["command_bytes"] = double(g_recordBytes[0].size());
  state.counters["event81_bytes"] = double(g_recordBytes[1].size());
  state.counters["event80_bytes"] = double(g_recordBytes[2].size());
}
BENCHMARK(BM_ContactsAddedThroughBridge)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainEchoSameBytes(benchmark::State& state) {
  if (g_recordBytes.size() != 3) {
    state.SkipWithError("the bridge run gave no records");
    return;
  }
  servicebench::PlainPeer peer;
  for (auto _ : state) {
    for (const std::string& record : g_recordBytes)
      if (!peer.exchange(record, servicebench::kEcho)) state.SkipWithError("plain exchange failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kContacts);
}
BENCHMARK(BM_PlainEchoSameBytes)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Ready, one command 13 handled, then left alone: how often the process's
// threads (the monitors' among them) wake in 60 s.
void BM_SettledWakeups(benchmark::State& state) {
  ServiceSetup setup([](RcseObserverCallback* listener) { return new FakeServices(listener, true); });
  if (!setup.ok() || !setup.waitReady()) {
    state.SkipWithError("service not ready");
    return;
  }
  EventCounter counter;
  counter.attach(setup.app);
  setup.app.SendCommand(13, {{25, phoneapp::ListText(contacts())}});
  counter.waitFor(80, 1);
  // Settling: the start-up's own timers and reports run out (the bearer
  // monitor checks once more 20 s after its start, then waits without a
  // time-out).
  std::this_thread::sleep_for(std::chrono::seconds(25));
  std::fprintf(stderr, "threads once settled:\n");
  for (const std::string& line : servicebench::threadList()) std::fprintf(stderr, "  %s\n", line.c_str());
  servicebench::Wakeups wakeups;
  for (auto _ : state) wakeups = servicebench::wakeupsOver(std::chrono::seconds(60));
  std::fprintf(stderr, "threads that woke in 60 s: %zu\n", wakeups.threads.size());
  for (const std::string& line : wakeups.threads) std::fprintf(stderr, "  %s\n", line.c_str());
  state.counters["wakeups_60s"] = double(wakeups.total);
  state.counters["threads_woken"] = double(wakeups.threads.size());
}
BENCHMARK(BM_SettledWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
