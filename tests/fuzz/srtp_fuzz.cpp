// fuzz-links: sipcodecs
// Feeds arbitrary bytes to SRTP and SRTCP unprotection: the first byte picks
// the suite, the rest is the datagram. Also protects what parses, so both
// directions meet odd packets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SIP/Codecs/RTCPPacket.h"
#include "SIP/Codecs/RTPPacket.h"
#include "SIP/Codecs/SrtpContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t salt[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  SAL::SmartPtr<SIP::SrtpContext> ctx;
  SIP::SrtpContext::create(ctx, (data[0] & 1) ? SIP::SrtpContext::AUTH_HMAC_SHA1_32 : SIP::SrtpContext::AUTH_HMAC_SHA1_80,
                           1);
  ctx->setRemoteMasterKey(key, salt);
  const uint8_t* d = data + 1;
  const int n = int(size - 1);
  SIP::RTPPacket rtp;
  if (rtp.parseKeepPadding(d, n)) {
    SIP::RTPPacket copy(rtp);
    (void)ctx->decrypt_rtp_packet(rtp);
    ctx->protectRtp(copy);
  }
  SIP::RTCPPacket rtcp;
  rtcp.setRaw(aString(reinterpret_cast<const char*>(d), n));
  (void)ctx->unprotectRtcp(rtcp);
  std::vector<uint8_t> buffer(d, d + n);
  buffer.resize(size_t(n) + 32);
  int length = n;
  (void)ctx->unprotectRtpBuffer(buffer.data(), length);
  length = n;
  (void)ctx->unprotectRtcpBuffer(buffer.data(), length);
  return 0;
}
