#pragma once
// Points the data root at a private folder and the phone-side trace at a file
// in it for one test; the trace is read back line by line.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "RcseService/RcseTrace.h"
#include "SAL/OS/PcapFile.h"
#include "support/TempDir.h"

namespace testsupport {

class RcseTraceToFile {
 public:
  // Keeps a data root the test has set already.
  RcseTraceToFile() {
    const char* current = std::getenv("RCSE_DATA_ROOT");
    m_ownRoot = !(current && *current);
    if (m_ownRoot) setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    setenv("RCSE_TRACE", "observer-trace.txt", 1);
    RcseTrace::Reconfigure();
  }
  ~RcseTraceToFile() {
    unsetenv("RCSE_TRACE");
    RcseTrace::Reconfigure();
    if (m_ownRoot) unsetenv("RCSE_DATA_ROOT");
  }
  RcseTraceToFile(const RcseTraceToFile&) = delete;
  RcseTraceToFile& operator=(const RcseTraceToFile&) = delete;

  // A private folder (the data root unless the test set its own).
  const TempDir& root() const { return m_root; }
  std::string path() const { return SAL::PcapFile::traceFolder() + "/observer-trace.txt"; }
  std::string text() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  TempDir m_root{"rcse-observer"};
  bool m_ownRoot = true;
};

// Keeps the phone-side trace in memory for one test; events() takes what
// was written since the last call.
class RcseTraceToMemory {
 public:
  RcseTraceToMemory() { RcseTrace::UseMemory(); }
  ~RcseTraceToMemory() {
    unsetenv("RCSE_TRACE");
    RcseTrace::Reconfigure();
  }
  RcseTraceToMemory(const RcseTraceToMemory&) = delete;
  RcseTraceToMemory& operator=(const RcseTraceToMemory&) = delete;

  std::vector<RcseTrace::Event> events() { return RcseTrace::TakeMemory(); }
  // Whether a kept event of that method has a message containing needle
  // (the events stay kept).
  bool contains(const std::string& method, const std::string& needle) {
    std::vector<RcseTrace::Event> taken = RcseTrace::TakeMemory();
    m_kept.insert(m_kept.end(), taken.begin(), taken.end());
    for (const RcseTrace::Event& event : m_kept) {
      if (event.method == method && event.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<RcseTrace::Event> m_kept;
};

}  // namespace testsupport
