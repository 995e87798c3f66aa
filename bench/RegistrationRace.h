#pragma once
// Helpers of the benchmarks that time a whole process from its start until
// it is registered, beside baresip at the same registrar: the loopback IMS
// core of scripts/run (kamailio from scripts/ims/kamailio.cfg, users alice
// and bob of rcse.test with fresh random passwords, its location table read
// with kamcmd), baresip's configuration, a process's resident memory, and
// the table of alternating rounds.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/ExternalProgram.h"
#include "../tests/support/RunProgram.h"
#include "../tests/support/TempDir.h"

#ifndef RCSE_SOURCE_DIR
#error "RCSE_SOURCE_DIR names the repository (bench/CMakeLists.txt sets it)"
#endif

namespace regrace {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls probe every stepUs microseconds until it answers true; false after
// timeoutMs.
inline bool pollUntil(const std::function<bool()>& probe, int timeoutMs, int stepUs = 1000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!probe()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(stepUs));
  }
  return true;
}

inline std::string besideThisProgram(const std::string& relative) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
  return dir.substr(0, dir.rfind('/') + 1) + relative;
}

// A "name: value kB" line of /proc/<pid>/status or smaps_rollup; -1 when absent.
inline long procField(pid_t pid, const char* file, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  const size_t length = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  return -1;
}
inline long rssKiB(pid_t pid) { return procField(pid, "status", "VmRSS"); }
inline long pssKiB(pid_t pid) { return procField(pid, "smaps_rollup", "Pss"); }
inline long threadsOf(pid_t pid) { return procField(pid, "status", "Threads"); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline std::string randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const int c = in.get();
    out += digits[(c >> 4) & 15];
    out += digits[c & 15];
  }
  return out;
}

// True when an OPTIONS to the port over UDP is answered with 200 within 500 ms.
inline bool optionsAnswered(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof me;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&me), &length) == 0;
  if (ok) {
    const std::string tag = randomHex(6);
    const std::string p = std::to_string(port);
    const std::string message = "OPTIONS sip:127.0.0.1:" + p + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(ntohs(me.sin_port)) + ";rport;branch=z9hG4bK" + tag +
                                "\r\nMax-Forwards: 70\r\nFrom: <sip:bench@127.0.0.1>;tag=" + tag +
                                "\r\nTo: <sip:127.0.0.1:" + p + ">\r\nCall-ID: " + tag +
                                "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char answer[2048];
    ok = sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    const ssize_t n = ok ? recv(fd, answer, sizeof answer, 0) : -1;
    ok = n > 11 && std::memcmp(answer, "SIP/2.0 200", 11) == 0;
  }
  close(fd);
  return ok;
}

// The loopback IMS core of scripts/run: kamailio from the repository's
// scripts/ims/kamailio.cfg (unchanged; its fields filled in), its SQLite
// database made from kamailio's own schema files with alice and bob of
// rcse.test, each with a fresh random password.
class LoopbackCore {
 public:
  static constexpr const char* kDomain = "rcse.test";

  bool start() {
    if (!m_dir.ok()) return fail("no temporary folder");
    m_port = testsupport::freePort();
    if (m_port == 0) return fail("no free port");
    m_alicePassword = randomHex(16);
    m_bobPassword = randomHex(16);
    const std::string db = m_dir.file("kamailio.db");
    std::string schema = "PRAGMA journal_mode=DELETE;\n.read /usr/share/kamailio/db_sqlite/standard-create.sql\n";
    for (const char* table : {"auth_db", "usrloc", "presence"})
      schema += std::string(".read /usr/share/kamailio/db_sqlite/") + table + "-create.sql\n";
    schema += "INSERT INTO subscriber (username, domain, password) VALUES ('alice', 'rcse.test', '" +
              m_alicePassword + "');\nINSERT INTO subscriber (username, domain, password) VALUES ('bob', "
              "'rcse.test', '" + m_bobPassword + "');\n";
    m_dir.write("schema.sql", schema);
    std::string output;
    if (testsupport::runProgram({"sqlite3", "-bail", db, ".read " + m_dir.file("schema.sql")}, &output) != 0)
      return fail("kamailio's database not made: " + output);

    std::ifstream in(std::string(RCSE_SOURCE_DIR) + "/scripts/ims/kamailio.cfg");
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = text.str();
    if (cfg.empty()) return fail("scripts/ims/kamailio.cfg not read");
    replaceAll(cfg, "@SIP_PORT@", std::to_string(m_port));
    replaceAll(cfg, "@RUN_DIR@", m_dir.path());
    replaceAll(cfg, "@DB@", db);
    m_dir.write("kamailio.cfg", cfg);
    if (!m_kamailio.start({"kamailio", "-DD", "-E", "-f", m_dir.file("kamailio.cfg"), "-Y", m_dir.path(), "-P",
                           m_dir.file("kamailio.pid"), "-w", m_dir.path(), "-m", "64", "-M", "8"}))
      return fail("kamailio did not start");
    if (!m_kamailio.waitReady([&] { return optionsAnswered(m_port); }, 15000))
      return fail("kamailio did not answer OPTIONS: " + m_kamailio.output());
    return true;
  }
  void stop() { m_kamailio.stop(5000); }

  int port() const { return m_port; }
  const std::string& password(const std::string& user) const {
    return user == "alice" ? m_alicePassword : m_bobPassword;
  }
  const std::string& why() const { return m_why; }
  const testsupport::TempDir& dir() const { return m_dir; }
  std::string log() const { return m_kamailio.output(); }

  const std::string controlSocket() const { return "unix:" + m_dir.path() + "/kamailio-ctl.sock"; }

 private:
  static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  bool fail(const std::string& why) {
    m_why = why;
    return false;
  }

  testsupport::TempDir m_dir{"rcse-regrace"};
  testsupport::ExternalProgram m_kamailio;
  int m_port = 0;
  std::string m_alicePassword, m_bobPassword, m_why;
};

// kamailio's location table, read by one interactive kamcmd on the core's
// control socket (a kamcmd per look costs 50 to 150 ms on a busy machine,
// one command to a running kamcmd a few).
class LocationTable {
 public:
  explicit LocationTable(const LoopbackCore& core) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDERR_FILENO);
    const std::string socket = core.controlSocket();
    const char* argv[] = {"kamcmd", "-s", socket.c_str(), nullptr};
    if (posix_spawnp(&m_pid, "kamcmd", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
    std::string banner;
    m_ready = m_pid > 0 && readToPrompt(banner);
  }
  ~LocationTable() {
    if (m_in >= 0) close(m_in);  // kamcmd ends at the end of its input
    if (m_pid > 0) {
      int status = 0;
      if (!pollUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 2000)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
    }
    if (m_out >= 0) close(m_out);
  }
  LocationTable(const LocationTable&) = delete;
  LocationTable& operator=(const LocationTable&) = delete;

  // True when the table holds a binding of the user (false also when
  // kamcmd gave no answer within 5 s).
  bool hasBinding(const std::string& user) {
    if (m_pid <= 0 || !m_ready) return false;
    const std::string command = "ul.lookup location " + user + "\n";
    if (::write(m_in, command.data(), command.size()) != ssize_t(command.size())) return false;
    std::string answer;
    return readToPrompt(answer) && answer.find("AoR: " + user + "\n") != std::string::npos;
  }

 private:
  // Reads kamcmd's output up to its next prompt, which follows the banner
  // and every answer (an answer starts with the command's echo).
  bool readToPrompt(std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (text.find("kamcmd> ") == std::string::npos) {
      pollfd p{m_out, POLLIN, 0};
      if (Clock::now() >= deadline || ::poll(&p, 1, 100) < 0) return false;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char bytes[8192];
      const ssize_t n = ::read(m_out, bytes, sizeof bytes);
      if (n <= 0) return false;
      text.append(bytes, size_t(n));
    }
    return true;
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  bool m_ready = false;
};

// baresip's configuration in dir: SIP on loopback, the account module only
// (no audio or video driver, codec or user interface module), one account
// of rcse.test with digest over UDP through the core.
inline void writeBaresipConfig(const testsupport::TempDir& dir, const LoopbackCore& core, const std::string& user) {
  dir.write("config", "poll_method\t\tepoll\nsip_listen\t\t127.0.0.1:" + std::to_string(testsupport::freePort()) +
                          "\nmodule_path\t\t/usr/lib/baresip/modules\nmodule_app\t\taccount.so\n");
  dir.write("accounts", "<sip:" + user + "@rcse.test;transport=udp>;auth_pass=" + core.password(user) +
                            ";outbound=\"sip:127.0.0.1:" + std::to_string(core.port()) +
                            ";transport=udp\";regint=3600\n");
  dir.write("contacts", "");
}

// One side's figures over the rounds.
struct Side {
  explicit Side(std::string sideName) : name(std::move(sideName)) {}
  std::string name;
  std::vector<double> ms, rssKiB, pssKiB, threads;
  int failed = 0;
};

// Medians of the round-by-round ratios ours / peer: time and RSS.
inline std::pair<double, double> ratios(const Side& ours, const Side& peer) {
  std::vector<double> timeRatio, rssRatio;
  for (size_t i = 0; i < ours.ms.size() && i < peer.ms.size(); ++i) {
    timeRatio.push_back(ours.ms[i] / peer.ms[i]);
    rssRatio.push_back(ours.rssKiB[i] / peer.rssKiB[i]);
  }
  return {median(timeRatio), median(rssRatio)};
}

// The benchmark's counters: each side's medians ("<name>_ms",
// "<name>_rss_kib"), the two ratios and the failed starts.
inline void setCounters(benchmark::State& state, const Side& ours, const Side& peer) {
  for (const Side* s : {&ours, &peer}) {
    state.counters[s->name + "_ms"] = median(s->ms);
    state.counters[s->name + "_rss_kib"] = median(s->rssKiB);
  }
  const auto [time, rss] = ratios(ours, peer);
  state.counters["ratio_time"] = time;
  state.counters["ratio_rss"] = rss;
  state.counters["failed"] = ours.failed + peer.failed;
}

// Prints the medians of each side and the round-by-round ratios of the
// first side to the second (the yardstick).
inline void printTable(const char* what, const Side& ours, const Side& peer, const char* memoryWhen) {
  std::printf("\n%s, %zu alternating rounds (medians; min..max)\n", what, std::min(ours.ms.size(), peer.ms.size()));
  std::printf("%-10s %22s %22s %10s %8s %7s\n", "side", "ms to registered", memoryWhen, "Pss KiB", "threads",
              "failed");
  for (const Side* s : {&ours, &peer}) {
    const auto [msMin, msMax] = std::minmax_element(s->ms.begin(), s->ms.end());
    const auto [rMin, rMax] = std::minmax_element(s->rssKiB.begin(), s->rssKiB.end());
    char timeText[64], rssText[64];
    std::snprintf(timeText, sizeof timeText, "%.1f (%.1f..%.1f)", median(s->ms), s->ms.empty() ? 0 : *msMin,
                  s->ms.empty() ? 0 : *msMax);
    std::snprintf(rssText, sizeof rssText, "%.0f (%.0f..%.0f)", median(s->rssKiB), s->rssKiB.empty() ? 0 : *rMin,
                  s->rssKiB.empty() ? 0 : *rMax);
    std::printf("%-10s %22s %22s %10.0f %8.0f %7d\n", s->name.c_str(), timeText, rssText, median(s->pssKiB),
                median(s->threads), s->failed);
  }
  const auto [time, rss] = ratios(ours, peer);
  std::printf("ratio %s / %s: time %.2f, RSS %.2f (medians of the round-by-round ratios)\n\n", ours.name.c_str(),
              peer.name.c_str(), time, rss);
  std::fflush(stdout);
}

}  // namespace regrace
