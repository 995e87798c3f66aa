// fuzz-links: skellan_core
// The update descriptor "rcsedllversioninfo.txt": any text gives a number and
// a name, and only a plain name passes the name rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Skellan/UpdateDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Skellan::DllInfoRecord record = Skellan::ParseDllInfo(text, size <= Skellan::kDllInfoMaxBytes);
  if (Skellan::IsPlainUpdateName(record.name)) {
    if (record.name.size() > 23 || record.name.find('/') != std::string::npos ||
        record.name.find("..") != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
