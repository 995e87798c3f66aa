// fuzz-links: skellan_core
// The ELF version-note reader over any bytes: bounded, never reads outside.
#include <cstddef>
#include <cstdint>

#include "Skellan/FileVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t ms = 0, ls = 0;
  Skellan::ReadVersionNoteFromMemory(data, size, ms, ls);
  return 0;
}
