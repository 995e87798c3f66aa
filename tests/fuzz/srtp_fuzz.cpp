// fuzz-links: sipcodecs
// Feeds arbitrary bytes to SRTP and SRTCP unprotection: the first byte picks
// the suite and the mode, the rest is the datagram. In the round-trip mode
// the datagram is first protected by a sender sharing the receiver's key,
// so the tag passes and deciphering, index estimation and replay run on odd
// header shapes; what comes back must be what went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SIP/Codecs/RTCPPacket.h"
#include "SIP/Codecs/RTPPacket.h"
#include "SIP/Codecs/SrtpContext.h"

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const int suite = (data[0] & 1) ? SIP::SrtpContext::AUTH_HMAC_SHA1_32 : SIP::SrtpContext::AUTH_HMAC_SHA1_80;
  const bool roundTrip = (data[0] & 2) != 0;
  SAL::SmartPtr<SIP::SrtpContext> receiver, sender;
  SIP::SrtpContext::create(receiver, suite, 1);
  receiver->setRemoteMasterKey(kKey, kSalt);
  SIP::SrtpContext::create(sender, suite, 1);
  sender->setLocalMasterKey(kKey, kSalt);
  const uint8_t* d = data + 1;
  const int n = int(size - 1);
  std::vector<uint8_t> buffer(d, d + n);
  buffer.resize(size_t(n) + 32);

  if (roundTrip) {
    int length = n;
    if (sender->protectRtpBuffer(buffer.data(), length, int(buffer.size()))) {
      if (!receiver->unprotectRtpBuffer(buffer.data(), length) || length != n ||
          std::memcmp(buffer.data(), d, size_t(n)) != 0)
        std::abort();
      if (receiver->unprotectRtpBuffer(buffer.data(), length)) std::abort();  // the tag is gone
    }
    std::memcpy(buffer.data(), d, size_t(n));
    length = n;
    if (sender->protectRtcpBuffer(buffer.data(), length, int(buffer.size()))) {
      std::vector<uint8_t> copy(buffer.begin(), buffer.begin() + length);
      int copyLength = length;
      const bool ok = receiver->unprotectRtcpBuffer(buffer.data(), length);
      if (n >= 9 && (d[0] & 0xC0) == 0x80 && (!ok || length != n || std::memcmp(buffer.data(), d, size_t(n)) != 0))
        std::abort();
      if (ok && receiver->unprotectRtcpBuffer(copy.data(), copyLength)) std::abort();  // replayed
    }
    return 0;
  }

  SIP::RTPPacket rtp;
  if (rtp.parseKeepPadding(d, n)) {
    SIP::RTPPacket copy(rtp);
    (void)receiver->decrypt_rtp_packet(rtp);
    sender->protectRtp(copy);
  }
  SIP::RTCPPacket rtcp;
  rtcp.setRaw(aString(reinterpret_cast<const char*>(d), n));
  (void)receiver->unprotectRtcp(rtcp);
  int length = n;
  (void)receiver->unprotectRtpBuffer(buffer.data(), length);
  std::memcpy(buffer.data(), d, size_t(n));
  length = n;
  (void)receiver->unprotectRtcpBuffer(buffer.data(), length);
  return 0;
}
