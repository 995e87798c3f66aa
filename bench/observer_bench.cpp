// Start-up to registered, whole process: observer_probe (the service
// observer with its tests' doubles, manual configuration, digest over UDP)
// from its start until it prints event 83, beside baresip (baresip-core,
// account module only) from its start until it prints its REGISTER's
// "200 OK", alternating, against one loopback kamailio (the IMS core of
// scripts/run) in one run. Each side's resident memory is read the moment it
// is registered. The probe signs in as alice, baresip as bob; each is
// stopped (and de-registers) before the other starts, and a round begins
// only once kamailio's location table holds neither.
//
// Two forms: a new data root for every probe start (argument 0: a first
// start, which makes the databases and the client certificate), and one
// data root made by an untimed start before the rounds (argument 1).
//
// Counters: medians of the milliseconds from start to registered and of the
// RSS (KiB) once registered, and ratio_time / ratio_rss, the medians of the
// round-by-round ratios probe / baresip (goal: <= 1). A readable table is
// printed at the end.
//
// Needs kamailio, kamcmd, sqlite3 and baresip; observer_probe is found
// beside this program.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "RegistrationRace.h"

namespace {

using namespace regrace;

// Starts the command, waits until its output holds needle, and records the
// time since the start and its memory; stops it (de-registration) after.
bool timeToOutput(Side& side, const std::vector<std::string>& command, const std::string& needle,
                  const std::map<std::string, std::string>& env = {}) {
  testsupport::ExternalProgram program;
  const auto start = Clock::now();
  if (!program.start(command, "", env)) return false;
  const bool registered = pollUntil([&] { return program.output().find(needle) != std::string::npos; }, 20000);
  const double ms = msSince(start);
  if (registered) {
    side.ms.push_back(ms);
    side.rssKiB.push_back(double(rssKiB(program.pid())));
    side.pssKiB.push_back(double(pssKiB(program.pid())));
    side.threads.push_back(double(threadsOf(program.pid())));
  } else {
    std::fprintf(stderr, "%s not registered:\n%s\n", side.name.c_str(), program.describe().c_str());
    ++side.failed;
  }
  program.stop(15000);
  return registered;
}

void BM_StartToRegistered(benchmark::State& state) {
  LoopbackCore core;
  if (!core.start()) {
    state.SkipWithError(("loopback core: " + core.why()).c_str());
    return;
  }
  LocationTable table(core);
  Side ours{"probe"}, peer{"baresip"};
  const std::string probe = besideThisProgram("observer_probe");
  // Argument 1: every probe start finds the data root of an earlier start
  // (databases and the client certificate made); 0: a new data root each.
  const bool warm = state.range(0) == 1;
  std::unique_ptr<testsupport::TempDir> warmRoot;
  if (warm) {
    warmRoot = std::make_unique<testsupport::TempDir>("rcse-probe");
    warmRoot->write("alice.password", core.password("alice") + "\n");
    Side untimed("untimed");
    timeToOutput(untimed, {probe, std::to_string(core.port()), warmRoot->file("alice.password")}, "83 ",
                 {{"RCSE_DATA_ROOT", warmRoot->path()}});
  }
  int round = 0;
  for (auto _ : state) {
    if (!pollUntil([&] { return !table.hasBinding("alice") && !table.hasBinding("bob"); }, 10000, 20000)) {
      state.SkipWithError("kamailio still holds a binding");
      break;
    }
    testsupport::TempDir freshRoot("rcse-probe"), baresipDir("rcse-baresip");
    const testsupport::TempDir& probeRoot = warm ? *warmRoot : freshRoot;
    writeBaresipConfig(baresipDir, core, "bob");
    probeRoot.write("alice.password", core.password("alice") + "\n");
    const auto runProbe = [&] {
      timeToOutput(ours, {probe, std::to_string(core.port()), probeRoot.file("alice.password")}, "83 ",
                   {{"RCSE_DATA_ROOT", probeRoot.path()}});
    };
    const auto runBaresip = [&] { timeToOutput(peer, {"baresip", "-f", baresipDir.path()}, "200 OK"); };
    // A B, then B A: neither side always goes first.
    if (round++ % 2 == 0) {
      runProbe();
      runBaresip();
    } else {
      runBaresip();
      runProbe();
    }
  }
  core.stop();
  if (ours.ms.empty() || peer.ms.empty()) {
    state.SkipWithError("no round registered both sides");
    return;
  }
  setCounters(state, ours, peer);
  printTable(warm ? "start to registered (probe: event 83, data root of an earlier start; baresip: REGISTER's 200 OK)"
                  : "start to registered (probe: event 83, new data root; baresip: REGISTER's 200 OK)",
             ours, peer, "RSS KiB registered");
}

BENCHMARK(BM_StartToRegistered)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace
