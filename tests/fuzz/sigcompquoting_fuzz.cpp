// fuzz-links: sipsigcomp
// Stream record marking: unquoting arbitrary bytes never reads past them, and
// whatever unquotes also quotes back to a record that unquotes to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SIP/Stack/SigComp/SigCompManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> record;
  size_t consumed = 0;
  if (SIP::SigCompManagerImpl::unquote(data, size, record, &consumed)) {
    if (consumed > size) abort();
    std::vector<uint8_t> quoted, back;
    SIP::SigCompManagerImpl::quote(record.data(), record.size(), quoted);
    if (!SIP::SigCompManagerImpl::unquote(quoted.data(), quoted.size(), back) || back != record) abort();
  }
  // Any bytes, quoted and unquoted, come back unchanged.
  std::vector<uint8_t> quoted, back;
  SIP::SigCompManagerImpl::quote(data, size, quoted);
  if (!SIP::SigCompManagerImpl::unquote(quoted.data(), quoted.size(), back)) abort();
  if (back != std::vector<uint8_t>(data, data + size)) abort();
  SIP::SigCompStreamReader reader;
  reader.feed(data, size);
  while (reader.next(record) == SIP::SigCompStreamReader::MESSAGE) {
  }
  return 0;
}
