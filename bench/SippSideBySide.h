#pragma once
// Helpers of the benchmarks that put the stack beside sipp under one sipp
// UAC: CPU time of this process, of a sipp process and of the UAC, medians,
// the table of interleaved rounds, and a sipp UAS's registration at kamailio.
// The UAC's CPU per operation tells whether the UAC, not the UAS, was the
// bound: a UAC near one CPU second per second is.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Sipp.h"

namespace sippside {

// CPU seconds of this process (every thread) so far.
inline double processCpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU seconds (user + system) of this process's children that ended and
// were reaped so far (the sipp UAC of a round, once it has been waited for).
inline double reapedChildrenCpu() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds (user + system) of a running process, from /proc; -1 when unknown.
inline double cpuOfPid(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return -1;
  const double ticks = double(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One run: operations per wall second and CPU microseconds per operation of
// the side under test (the UAS).
struct Sample {
  double rate = 0;
  double cpuUs = 0;
  double uacCpuUs = 0;  // the sipp UAC's CPU microseconds per operation, when measured
  double heapPerOp = 0;  // heap bytes still held per operation once the batch ended, when measured
  bool ok = false;
};

// Samples of each side over interleaved rounds, and the pairwise ratios to
// the yardstick (the last side).
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<Sample>> samples;

  explicit Table(std::vector<std::string> sideNames) : names(std::move(sideNames)), samples(names.size()) {}

  void print(const char* unit) const {
    const size_t ref = names.size() - 1;
    std::printf("\n%-26s %10s %12s %12s %14s %14s %12s\n", "side", unit, "cpu us/op", "rate ratio", "cpu x ref",
                "uac cpu us/op", "heap B/op");
    for (size_t s = 0; s < names.size(); ++s) {
      std::vector<double> rate, cpu, rateRatio, cpuRatio, uacCpu, heap;
      for (size_t r = 0; r < samples[s].size(); ++r) {
        const Sample& a = samples[s][r];
        if (!a.ok) continue;
        rate.push_back(a.rate);
        cpu.push_back(a.cpuUs);
        if (a.uacCpuUs > 0) uacCpu.push_back(a.uacCpuUs);
        if (a.heapPerOp > 0) heap.push_back(a.heapPerOp);
        if (r < samples[ref].size() && samples[ref][r].ok) {
          rateRatio.push_back(a.rate / samples[ref][r].rate);
          cpuRatio.push_back(a.cpuUs / samples[ref][r].cpuUs);
        }
      }
      std::printf("%-26s %10.0f %12.1f %12.2f %14.2f", names[s].c_str(), median(rate), median(cpu), median(rateRatio),
                  median(cpuRatio));
      if (uacCpu.empty())
        std::printf(" %14s", "-");
      else
        std::printf(" %14.1f", median(uacCpu));
      if (heap.empty())
        std::printf(" %12s\n", "-");
      else
        std::printf(" %12.0f\n", median(heap));
    }
    std::printf("(medians over %zu interleaved rounds; ratios are taken round by round against \"%s\")\n\n",
                samples[ref].size(), names[ref].c_str());
    std::fflush(stdout);
  }
};

// Registers user@rcs.test at kamailio (digest with the tests' password)
// with the sipp UAS's port as its contact; false, said on stderr, on failure.
inline bool registerSippUas(int kamailioPort, int uasPort, const std::string& user) {
  testsupport::ExternalProgram sipp;
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"register\">\n" +
                         testsupport::sippRegisterSteps(user) + "</scenario>\n";
  for (size_t at; (at = scenario.find("[uasport]")) != std::string::npos;)
    scenario.replace(at, 9, std::to_string(uasPort));
  const std::string file = sipp.dir().file("register.xml");
  std::ofstream(file) << scenario;
  if (!sipp.start({"sipp", "127.0.0.1:" + std::to_string(kamailioPort), "-sf", file, "-i", "127.0.0.1", "-p",
                   std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", "1", "-nostdin", "-timeout",
                   "20"}))
    return false;
  if (sipp.wait(30000) == 0) return true;
  std::fprintf(stderr, "the UAS was not registered: %s\n", sipp.describe().c_str());
  return false;
}

// Starts a sipp UAS on the scenario (on a free UDP port of loopback) that
// runs until it is stopped; its port, or 0.
inline int startSippUas(const std::string& scenario, testsupport::ExternalProgram& uas) {
  const std::string file = uas.dir().file("uas.xml");
  std::ofstream(file) << scenario;
  return uas.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port),
                                        "-nostdin"};
      },
      [](int port) { return testsupport::udpPortTaken(port); }, testsupport::PORT_UDP);
}

}  // namespace sippside
