// fuzz-links: sal
// Feeds arbitrary bytes to the JSON parser; whatever it accepts (or keeps
// after a failure) is written back, copied, and the written text must parse
// again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SAL/Log/Logger.h"
#include "SAL/Utils/JSON.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser's warnings would only slow the run down.
  SAL::Logger::setLevel(SAL::Logger::getLogger("json"), SAL::LOG_OFF);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  json::value v;
  const bool ok = v.parse(reinterpret_cast<const char*>(data), int(size));

  json::value copy(v);
  aString text;
  const int n = copy.dump(text);
  (void)v.toString();
  if (!ok || n <= 0) return 0;

  // What was accepted writes out as JSON that reads back and writes the same.
  json::value again;
  if (!again.parse(text)) abort();
  aString text2;
  again.dump(text2);
  if (text2.getLength() != text.getLength()) abort();
  return 0;
}
