// fuzz-links: monitors
// EF IMSI as the card answers a record read: any bytes, any length.
#include <cstddef>
#include <cstdint>

#include "Monitors/RcseSimRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RcseEfImsi out;
  if (RcseEfImsi::Decode(data, size, out)) {
    if (out.imsi.size() > RcseEfImsi::MaxDigits || out.imsi.size() < 5) __builtin_trap();
    for (char c : out.imsi)
      if (c < '0' || c > '9') __builtin_trap();
    if (out.mcc > 999 || out.mnc > 999) __builtin_trap();
  }
  return 0;
}
