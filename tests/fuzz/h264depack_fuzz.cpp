// fuzz-links: sipcodecs
// The H.264 depacketiser and the RED/FEC decoder on arbitrary RTP payloads:
// the input is cut into packets (2-byte length, 1 flag byte, payload).
#include <cstddef>
#include <cstdint>

#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Codecs/RedFec.h"

namespace {
class Sink : public SAL::MediaSampleHandler {
 public:
  void onMediaSample(SAL::MediaSample& s) override { bytes += s.size(); }
  size_t bytes = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SAL::SmartPtr<SIP::H264RtpUnpacker> u;
  u.attach(new SIP::H264RtpUnpacker(static_cast<const char*>(nullptr)));
  SAL::SmartPtr<Sink> sink;
  sink.attach(new Sink);
  u->setHandler(sink.get());
  u->setAcceptAnySsrc(true);
  // Packet headers below carry only 100 or 96, so 101 can only turn up inside a payload.
  u->enableRedFec(100, 101);
  size_t pos = 0;
  uint16_t seq = 0;
  while (pos + 3 <= size) {
    // Big-endian length reduced to 0..1499: bytes 05 DD are 1501 and give 1. It is then clipped to
    // the bytes left.
    const size_t len = size_t((data[pos] << 8) | data[pos + 1]) % 1500;
    const uint8_t flags = data[pos + 2];
    pos += 3;
    const size_t n = len < size - pos ? len : size - pos;
    SIP::RTPPacket p;
    SIP::RTPPacket::Header h;
    h.byte0 = 0x80;
    h.byte1 = uint8_t((flags & 0x80) | ((flags & 1) ? 100 : 96));
    // Steps by 1 to 4, so the stream has gaps as if packets were lost: flags 0x06 adds 4. The cast
    // wraps after 65535.
    seq = uint16_t(seq + 1 + ((flags >> 1) & 3));
    h.sequenceNumber = seq;
    // Sequence numbers 4 to 7 share timestamp 3000, so several packets can belong to one frame.
    h.timestamp = uint32_t(seq / 4) * 3000;
    h.ssrc = 1;
    p.assignPayload(reinterpret_cast<const char*>(data + pos), int(n));
    p.setHeader(h);
    if (flags & 0x40) u->processPacket(p);
    else u->onPacket(p);
    pos += n;
  }
  u->flush();
  return 0;
}
