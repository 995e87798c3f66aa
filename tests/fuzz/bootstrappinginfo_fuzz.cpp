// fuzz-links: client
// Feeds one input as the body of a BSF's final answer to the
// BootstrappingInfo reader of GBA bootstrapping.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Enablers/Client/impl/GbaModuleImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  SAL::aString btid;
  int64_t expiry = 0;
  if (SIP::GbaModuleImpl::readBootstrappingInfo(SAL::aString(text.c_str()), btid, expiry)) {
    if (btid.isEmpty()) __builtin_trap();
  }
  return 0;
}
