// fuzz-links: sipcodecs
// Feeds arbitrary bytes to the RTP packet parser (with and without padding
// removal) and writes the result back out.
#include <cstddef>
#include <cstdint>

#include "SIP/Codecs/RTPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  SIP::RTPPacket packet;
  if (packet.parse(data, int(size))) {
    aString out;
    packet.serialize(out);
    SIP::RTPPacket again;
    (void)again.parse(reinterpret_cast<const uint8_t*>(out.c_str()), out.getLength());
    uint16_t profile = 0;
    aString ext;
    (void)packet.getExtension(profile, ext);
  }
  SIP::RTPPacket kept;
  if (kept.parseKeepPadding(data, int(size))) (void)kept.stripPadding();
  return 0;
}
