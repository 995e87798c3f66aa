// Start-up to registered and idle memory, whole process: skellan (the
// service host, --profile loopback) signing in as alice beside baresip
// (baresip-core, account module only) as bob, alternating, on one loopback
// kamailio (the IMS core of scripts/run) in one run. A side's time runs from
// its exec until kamailio's location table holds its user (kamcmd, polled);
// its resident memory is read 10 s after that. Each side is stopped (and
// de-registers) before the other starts.
//
// skellan's data root is made once before the rounds by a run like
// scripts/run's (skellan with the stand-in phone application, which names
// itself as the hub with command 48), so every timed start finds the hub
// already known and no first-start wipe. As in scripts/run, each timed start
// starts the phone application (the platform side that reports the hub
// installed; the service signs in once it connects and sends command 48)
// when skellan says "started"; the time runs from skellan's exec.
//
// Counters: medians of the milliseconds from exec to registered and of the
// RSS (KiB) 10 s later, and ratio_time / ratio_rss, the medians of the
// round-by-round ratios skellan / baresip (goal: <= 1 on both). A readable
// table is printed at the end.
//
// Needs kamailio, kamcmd, sqlite3 and baresip; skellan and rcse-phoneapp
// are found in the build tree of this program (SKELLAN names another
// skellan).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "RegistrationRace.h"

namespace {

using namespace regrace;

constexpr int kIdleMs = 10000;

// The stand-in phone application as scripts/run starts it: it serves the
// platform's side (the hub is installed), connects and names itself as the
// hub (command 48), then asks for the registration state (23).
std::vector<std::string> phoneCommand() {
  return {besideThisProgram("../tools/rcse-phoneapp"), "--installed", "rcse-phoneapp", "--watch-state", "--serve",
          "--connect", "--command", "48", "2=rcse-phoneapp", "4=en", "--command", "23", "--stay"};
}

// Starts the command (and, once the command printed startedLine, the
// companion), waits until kamailio holds the user, records the time since
// the start, waits kIdleMs and records the command's memory; stops both
// (the command de-registers) after.
void timeToBinding(Side& side, LocationTable& table, const std::string& user, const std::vector<std::string>& command,
                   const std::map<std::string, std::string>& env = {}, const std::string& startedLine = "",
                   const std::vector<std::string>& companion = {}) {
  testsupport::ExternalProgram program, partner;
  partner.useInputPipe();
  const auto start = Clock::now();
  bool started = program.start(command, "", env);
  if (started && !companion.empty())
    started = program.waitReady([&] { return program.output().find(startedLine) != std::string::npos; }, 30000) &&
              partner.start(companion, "", env);
  const bool registered = started && pollUntil([&] { return table.hasBinding(user); }, 20000, 500);
  const double ms = msSince(start);
  if (!registered || !program.running()) {
    std::fprintf(stderr, "%s not registered:\n%s\n%s\n", side.name.c_str(), program.describe().c_str(),
                 partner.describe().c_str());
    ++side.failed;
    partner.stop(5000);
    program.stop(15000);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
  side.ms.push_back(ms);
  side.rssKiB.push_back(double(rssKiB(program.pid())));
  side.pssKiB.push_back(double(pssKiB(program.pid())));
  side.threads.push_back(double(threadsOf(program.pid())));
  partner.stop(5000);
  program.stop(15000);
}

// A run like scripts/run's first one: skellan and the stand-in phone
// application until alice is registered; leaves the data root with the hub
// known.
bool prepareDataRoot(const LoopbackCore& core, LocationTable& table, const std::string& skellan, const std::string& passwordFile,
                     const std::string& dataRoot, std::string& why) {
  const std::map<std::string, std::string> env{{"RCSE_DATA_ROOT", dataRoot}};
  testsupport::ExternalProgram host, phone;
  if (!host.start({skellan, "--profile", "loopback", "--sip-port", std::to_string(core.port()), "--password-file",
                   passwordFile},
                  "", env) ||
      !host.waitReady([&] { return host.output().find("skellan: started") != std::string::npos; }, 30000)) {
    why = "skellan did not start: " + host.describe();
    return false;
  }
  phone.useInputPipe();
  if (!phone.start(phoneCommand(), "", env)) {
    why = "rcse-phoneapp did not start";
    return false;
  }
  const bool registered = pollUntil([&] { return table.hasBinding("alice"); }, 30000, 20000) &&
                          pollUntil([&] { return phone.output().find("STATE registered") != std::string::npos; },
                                    10000, 20000);
  if (!registered) why = "alice not registered in the preparing run: " + host.describe() + phone.describe();
  phone.stop(5000);
  host.stop(15000);
  return registered;
}

void BM_StartToRegisteredAndIdle(benchmark::State& state) {
  LoopbackCore core;
  if (!core.start()) {
    state.SkipWithError(("loopback core: " + core.why()).c_str());
    return;
  }
  LocationTable table(core);
  const char* chosen = std::getenv("SKELLAN");
  const std::string skellan = chosen ? chosen : besideThisProgram("../Skellan/skellan");
  core.dir().write("alice.password", core.password("alice") + "\n");
  const std::string dataRoot = core.dir().file("data");
  const std::map<std::string, std::string> env{{"RCSE_DATA_ROOT", dataRoot}};
  std::string why;
  if (!prepareDataRoot(core, table, skellan, core.dir().file("alice.password"), dataRoot, why)) {
    state.SkipWithError(why.c_str());
    core.stop();
    return;
  }
  testsupport::TempDir baresipDir("rcse-baresip");
  writeBaresipConfig(baresipDir, core, "bob");
  const std::vector<std::string> skellanCommand{skellan,         "--profile", "loopback",
                                                "--sip-port",    std::to_string(core.port()),
                                                "--password-file", core.dir().file("alice.password")};
  Side ours{"skellan"}, peer{"baresip"};
  int round = 0;
  for (auto _ : state) {
    if (!pollUntil([&] { return !table.hasBinding("alice") && !table.hasBinding("bob"); }, 10000, 20000)) {
      state.SkipWithError("kamailio still holds a binding");
      break;
    }
    const auto runSkellan = [&] {
      timeToBinding(ours, table, "alice", skellanCommand, env, "skellan: started", phoneCommand());
    };
    const auto runBaresip = [&] { timeToBinding(peer, table, "bob", {"baresip", "-f", baresipDir.path()}); };
    // A B, then B A: neither side always goes first.
    if (round++ % 2 == 0) {
      runSkellan();
      runBaresip();
    } else {
      runBaresip();
      runSkellan();
    }
  }
  core.stop();
  if (ours.ms.empty() || peer.ms.empty()) {
    state.SkipWithError("no round registered both sides");
    return;
  }
  setCounters(state, ours, peer);
  printTable("exec to registered in kamailio's location table; RSS 10 s after", ours, peer, "RSS KiB idle 10 s");
}

BENCHMARK(BM_StartToRegisteredAndIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
