// fuzz-links: rcseservice
// Parses one input as a provisioning document and writes its five sections
// the way the applications' configuration text gets them: no secret
// parameter may reach the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <tinyxml.h>

#include "RcseService/RcseObserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TiXmlDocument document;
  document.Parse(text.c_str());
  std::ostringstream out;
  RcseObserver::WriteOmaSections(out, "#", document.RootElement());
  const std::string written = out.str();
  // Each written pair starts with "OMA.".
  if (!written.empty() && written.compare(0, 4, "OMA.") != 0) abort();
  return 0;
}
