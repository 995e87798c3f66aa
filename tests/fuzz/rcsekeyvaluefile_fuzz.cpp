// fuzz-links: rcseservice
// Feeds one input as a key and value line file: every pair handed to the
// sink must have a non-empty key without line ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "RcseService/RcseConfigFiles.h"

namespace {

struct CheckingSink : RcseConfigValueSink {
  void StoreConfigValue(const char* key, const char* value) override {
    const std::string k(key);
    if (k.empty() || k.find('\n') != std::string::npos) abort();
    if (std::string(value).find('\n') != std::string::npos) abort();
  }
};

std::string temporaryPath() {
  char pattern[] = "/tmp/rcse-kvfuzz-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = temporaryPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  CheckingSink sink;
  DoReadConfigurationFile(path.c_str(), &sink);
  return 0;
}
