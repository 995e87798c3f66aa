// Memory of an idle registered client beside baresip registered at the same
// registrar. Each round starts kamailio on loopback (the registrar of the
// client's kamailio tests: digest authentication of alice, UDP), then our
// idle_client (the stack and the client, default configuration, signed in
// over UDP) and baresip (baresip-core; account alice over UDP, no audio or
// video module, no user interface) side by side, waits until both are
// registered and then BM_IdleRegistered's settle time (3 s), and reads each
// process's /proc/<pid>/smaps_rollup (Rss, Pss) and its thread count. The
// counters are the medians over the rounds (--benchmark_min_time or the
// round count below sets them); ratio_rss and ratio_pss are ours / baresip's
// (<= 1: no more memory than baresip).
//
// Needs kamailio and baresip installed; idle_client is found beside this
// program (the environment variable IDLE_CLIENT names another build of it,
// to compare two). IDLE_SMAPS_DIR names a folder where each round leaves
// both processes' /proc/<pid>/smaps (ours-<round>.smaps,
// baresip-<round>.smaps), for a breakdown per mapping.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/support/ExternalProgram.h"
#include "../tests/support/Kamailio.h"
#include "../tests/support/TempDir.h"
#include "../tests/support/WaitUntil.h"

namespace {

struct Usage {
  long rssKiB = -1;
  long pssKiB = -1;
  long threads = -1;
};

long fieldOf(const std::string& path, const char* name) {
  std::ifstream in(path);
  std::string line;
  const size_t length = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  return -1;
}

Usage usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Usage u;
  u.rssKiB = fieldOf(proc + "/smaps_rollup", "Rss");
  u.pssKiB = fieldOf(proc + "/smaps_rollup", "Pss");
  u.threads = fieldOf(proc + "/status", "Threads");
  return u;
}

std::string besideThisProgram(const char* name) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/') + 1);
  return dir + name;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// baresip's configuration: SIP on loopback, the account module only (no
// audio or video driver, codec or user interface module).
void writeBaresipConfig(const testsupport::TempDir& dir, int registrarPort) {
  dir.write("config",
            "poll_method\t\tepoll\n"
            "sip_listen\t\t127.0.0.1:" +
                std::to_string(testsupport::freePort()) +
                "\n"
                "module_path\t\t/usr/lib/baresip/modules\n"
                "module_app\t\taccount.so\n");
  dir.write("accounts", "<sip:alice@test.local;transport=udp>;auth_pass=s3cret;outbound=\"sip:127.0.0.1:" +
                            std::to_string(registrarPort) + ";transport=udp\";regint=3600\n");
  dir.write("contacts", "");
}

void BM_IdleRegistered(benchmark::State& state) {
  const int settleMs = 3000;
  std::vector<double> oursRss, oursPss, oursThreads, peerRss, peerPss, peerThreads;
  int failedRounds = 0;
  for (auto _ : state) {
    testsupport::Kamailio kamailio;
    testsupport::KamailioSettings settings;
    if (kamailio.start(settings) == 0) {
      state.SkipWithError(("kamailio did not start: " + kamailio.describe()).c_str());
      break;
    }
    testsupport::TempDir ourDir("rcse-idle");
    testsupport::TempDir peerDir("rcse-baresip");
    writeBaresipConfig(peerDir, kamailio.port());
    testsupport::ExternalProgram ours, peer;
    const char* program = getenv("IDLE_CLIENT");
    if (!ours.start({program ? program : besideThisProgram("idle_client"), std::to_string(kamailio.port()), ourDir.path()}, "",
                    {{"RCSE_DATA_ROOT", ourDir.path() + "/data"}}) ||
        !peer.start({"baresip", "-f", peerDir.path()})) {
      state.SkipWithError("a client did not start");
      break;
    }
    const bool registered = testsupport::waitUntil(
        [&] {
          return ours.output().find("registered ") != std::string::npos &&
                 peer.output().find("200 OK") != std::string::npos;
        },
        20000);
    if (!registered) {
      // A round where either did not register is left out (and told).
      std::fprintf(stderr, "round left out, not registered: ours [%s] baresip [%s]\n", ours.output().c_str(),
                   peer.output().c_str());
      ++failedRounds;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const Usage a = usageOf(ours.pid());
    const Usage b = usageOf(peer.pid());
    if (const char* smapsDir = getenv("IDLE_SMAPS_DIR")) {
      const std::string round = std::to_string(oursRss.size() + size_t(failedRounds));
      const std::pair<pid_t, std::string> copies[] = {{ours.pid(), "/ours-"}, {peer.pid(), "/baresip-"}};
      for (const auto& [pid, name] : copies) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
        std::ofstream(smapsDir + name + round + ".smaps") << in.rdbuf();
      }
    }
    oursRss.push_back(double(a.rssKiB));
    oursPss.push_back(double(a.pssKiB));
    oursThreads.push_back(double(a.threads));
    peerRss.push_back(double(b.rssKiB));
    peerPss.push_back(double(b.pssKiB));
    peerThreads.push_back(double(b.threads));
  }
  if (oursRss.empty()) {
    state.SkipWithError("no round registered both clients");
    return;
  }
  state.counters["rounds_left_out"] = failedRounds;
  const double rss = median(oursRss), pss = median(oursPss), prss = median(peerRss), ppss = median(peerPss);
  state.counters["ours_rss_kib"] = rss;
  state.counters["ours_pss_kib"] = pss;
  state.counters["ours_threads"] = median(oursThreads);
  state.counters["baresip_rss_kib"] = prss;
  state.counters["baresip_pss_kib"] = ppss;
  state.counters["baresip_threads"] = median(peerThreads);
  state.counters["ratio_rss"] = prss > 0 ? rss / prss : 0;
  state.counters["ratio_pss"] = ppss > 0 ? pss / ppss : 0;
}

BENCHMARK(BM_IdleRegistered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
