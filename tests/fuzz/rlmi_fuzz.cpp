// fuzz-links: presence
// Feeds one input to the RLMI reader and walks what it read.
#include <cstddef>
#include <cstdint>

#include "Enablers/Presence/impl/RlmiDocument.h"
#include "SAL/Log/Logger.h"

// Runs once, before the first input, so the log level is already set when parsing starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 300000) return 0;
  SIP::RlmiDocument rlmi;
  if (!rlmi.parse(SAL::aString(reinterpret_cast<const char*>(data), int(size)))) return 0;
  // The sum makes the walk touch each name and each resource's three strings, and the comparison
  // at the end keeps the result in use.
  size_t total = size_t(rlmi.uri.getLength());
  for (const SAL::aString& name : rlmi.names) total += size_t(name.getLength());
  for (const SIP::RlmiResource& r : rlmi.resources)
    total += size_t(r.uri.getLength() + r.state.getLength() + r.reason.getLength());
  return total == size_t(-1) ? 1 : 0;
}
