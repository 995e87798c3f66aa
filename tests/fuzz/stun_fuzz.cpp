// fuzz-links: sipcodecs
// Feeds arbitrary bytes to the STUN parser in both formats and runs the
// attribute readers and the integrity checks on the result.
#include <cstddef>
#include <cstdint>

#include "SIP/Codecs/STUNMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  for (bool classic : {false, true}) {
    SIP::STUNMessage m(classic);
    if (!m.parse(data, int(size))) continue;
    (void)m.getMappedAddress();
    (void)m.checkMessageIntegrity(aString("password"));
    (void)m.checkFingerprint();
    (void)m.getErrorType();
    for (const SIP::STUNAttribute& a : m.getAttributes())
      if (a.getType() == SIP::STUNAttribute::MAPPED_ADDRESS) (void)a.getIPv4Address();
    aString out;
    m.serialize(out);
  }
  return 0;
}
