#pragma once
// Helpers of the benchmarks that put the stack beside sipp under one sipp
// UAC: CPU time of this process and of a sipp process, medians, and the
// table of interleaved rounds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace sippside {

// CPU seconds of this process (every thread) so far.
inline double processCpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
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
    std::printf("\n%-26s %10s %12s %12s %14s\n", "side", unit, "cpu us/op", "rate ratio", "cpu x ref");
    for (size_t s = 0; s < names.size(); ++s) {
      std::vector<double> rate, cpu, rateRatio, cpuRatio;
      for (size_t r = 0; r < samples[s].size(); ++r) {
        const Sample& a = samples[s][r];
        if (!a.ok) continue;
        rate.push_back(a.rate);
        cpu.push_back(a.cpuUs);
        if (r < samples[ref].size() && samples[ref][r].ok) {
          rateRatio.push_back(a.rate / samples[ref][r].rate);
          cpuRatio.push_back(a.cpuUs / samples[ref][r].cpuUs);
        }
      }
      std::printf("%-26s %10.0f %12.1f %12.2f %14.2f\n", names[s].c_str(), median(rate), median(cpu),
                  median(rateRatio), median(cpuRatio));
    }
    std::printf("(medians over %zu interleaved rounds; ratios are taken round by round against \"%s\")\n\n",
                samples[ref].size(), names[ref].c_str());
    std::fflush(stdout);
  }
};

}  // namespace sippside
