// SRTP and SRTCP: the RFC 3711 vectors, index estimation and replay, and
// interoperation with libsrtp2 in both directions.
#include "SIP/Codecs/SrtpContext.h"

#include <gtest/gtest.h>

#include <string>

#include "LibSrtpPeer.h"
#include "MediaCapture.h"
#include "SIP/Codecs/RTCPPacket.h"
#include "SIP/Codecs/RTPPacket.h"
#include "support/LogCapture.h"

using SIP::RTCPPacket;
using SIP::RTPPacket;
using SIP::SrtpContext;

namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string wire(const SIP::NetworkPacket& p) {
  aString out;
  p.serialize(out);
  return std::string(out.c_str(), size_t(out.getLength()));
}

// Payload byte i is i * 7 + seq cut to eight bits, so packets with neighbouring sequence numbers
// differ in content as well as in header. The default SSRC is the one receiverReport uses.
RTPPacket rtp(uint16_t seq, int size = 160, uint32_t ssrc = 0xDEADBEEF) {
  RTPPacket p;
  std::string payload(size_t(size), '\0');
  for (int i = 0; i < size; ++i) payload[size_t(i)] = char(i * 7 + seq);
  p.setPayload(payload.data(), size);
  p.setPayloadType(96);
  p.setSequenceNumber(seq);
  p.setTimestamp(uint32_t(seq) * 160);
  p.setSsrc(ssrc);
  return p;
}

// Key and salt of a context as the 30 bytes libsrtp takes.
std::string keySalt(const uint8_t* key, const uint8_t* salt) {
  // Lengths are explicit because random key bytes may include zeros, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(key), 16) + std::string(reinterpret_cast<const char*>(salt), 14);
}

RTCPPacket receiverReport() {
  RTCPPacket rr;
  RTCPPacket::ReportBlock b;
  b.ssrc = 0x11111111;
  b.extendedHighestSeq = 100;
  rr.setReportBlocks(0xDEADBEEF, {b});
  return rr;
}

}  // namespace

TEST(Srtp, Rfc3711KeyDerivationVectors) {
  const std::string key = mediatest::unhex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const std::string salt = mediatest::unhex("0EC675AD498AFEEBB6960B3AABE6");
  uint8_t cipher[16], auth[20], sessionSalt[14];
  // The third argument is the RFC 3711 label: 0 derives the cipher key, 1 the authentication key
  // and 2 the session salt, from the same master pair.
  ASSERT_TRUE(SrtpContext::deriveSessionKey(u8(key), u8(salt), 0, cipher, 16));
  ASSERT_TRUE(SrtpContext::deriveSessionKey(u8(key), u8(salt), 1, auth, 20));
  ASSERT_TRUE(SrtpContext::deriveSessionKey(u8(key), u8(salt), 2, sessionSalt, 14));
  EXPECT_EQ(mediatest::hex(std::string(reinterpret_cast<char*>(cipher), 16)), "C61E7A93744F39EE10734AFE3FF7A087");
  EXPECT_EQ(mediatest::hex(std::string(reinterpret_cast<char*>(auth), 20)), "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4");
  EXPECT_EQ(mediatest::hex(std::string(reinterpret_cast<char*>(sessionSalt), 14)), "30CBBC08863D8C85D49DB34A9AE1");
}

TEST(Srtp, Rfc3711AesCounterModeVector) {
  const std::string key = mediatest::unhex("2B7E151628AED2A6ABF7158809CF4F3C");
  const std::string iv = mediatest::unhex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  uint8_t stream[32];
  // The 32 bytes span two AES blocks, and the IV ends in a zero 16-bit block counter. The second
  // half matches only if the counter goes up by one between the blocks.
  ASSERT_TRUE(SrtpContext::aesCtrKeystream(u8(key), u8(iv), stream, 32));
  EXPECT_EQ(mediatest::hex(std::string(reinterpret_cast<char*>(stream), 32)),
            "E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB");
}

TEST(Srtp, KeysAreRandomPerContext) {
  SAL::SmartPtr<SrtpContext> a, b;
  SrtpContext::create(a, SrtpContext::AUTH_HMAC_SHA1_80, 1);
  SrtpContext::create(b, SrtpContext::AUTH_HMAC_SHA1_80, 1);
  EXPECT_NE(std::memcmp(a->getLocalMasterKey(), b->getLocalMasterKey(), 16), 0);
  EXPECT_NE(std::memcmp(a->getLocalMasterSalt(), b->getLocalMasterSalt(), 14), 0);
}

// Our protected packets through libsrtp2, and libsrtp2's through ours.
TEST(Srtp, InteroperatesWithLibsrtp) {
  for (int alg : {SrtpContext::AUTH_HMAC_SHA1_80, SrtpContext::AUTH_HMAC_SHA1_32}) {
    SCOPED_TRACE(alg);
    // The RTP tag length in bytes: 80 bits are 10, 32 bits are 4.
    const int tag = alg == SrtpContext::AUTH_HMAC_SHA1_80 ? 10 : 4;
    SAL::SmartPtr<SrtpContext> ours;
    SrtpContext::create(ours, alg, 1);
    const std::string localKey = keySalt(ours->getLocalMasterKey(), ours->getLocalMasterSalt());
    mediatest::LibSrtpPeer receiver(u8(localKey), alg == SrtpContext::AUTH_HMAC_SHA1_32, true);
    ASSERT_TRUE(receiver.ok());

    // RTP from us.
    RTPPacket packet = rtp(1);
    // protectRtp rewrites the packet in place, so the clear bytes have to be saved first.
    const std::string plain = wire(packet);
    ours->protectRtp(packet);
    std::string protectedBytes = wire(packet);
    EXPECT_EQ(protectedBytes.size(), plain.size() + size_t(tag));
    // unprotect turns its argument back into the clear packet, so the replay needs a copy of the
    // protected bytes.
    std::string replay = protectedBytes;
    ASSERT_EQ(receiver.unprotect(protectedBytes), 0);
    EXPECT_EQ(protectedBytes, plain);
    EXPECT_NE(receiver.unprotect(replay), 0) << "libsrtp2 must refuse a replayed packet";

    // SRTCP from us: E flag, index 1, the 80-bit tag.
    RTCPPacket rr = receiverReport();
    const std::string rrPlain = wire(rr);
    ours->protectRtcp(rr);
    std::string rrProtected = wire(rr);
    // The 14 bytes are a 4-byte word with flag and index, then a 10-byte tag, even in the round
    // where RTP carries a 4-byte tag. In 80000001 the top bit is the flag and the other 31 bits
    // hold the index.
    ASSERT_EQ(rrProtected.size(), rrPlain.size() + 14);
    EXPECT_EQ(mediatest::hex(rrProtected.substr(rrPlain.size(), 4)), "80000001");
    ASSERT_EQ(receiver.unprotectRtcp(rrProtected), 0);
    EXPECT_EQ(rrProtected, rrPlain);

    // The reverse direction: libsrtp2 protects under our remote key.
    std::string remoteKey = mediatest::unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D");
    // Bytes 00 to 0F are the master key, 10 to 1D the master salt.
    ours->setRemoteMasterKey(u8(remoteKey), u8(remoteKey) + 16);
    mediatest::LibSrtpPeer sender(u8(remoteKey), alg == SrtpContext::AUTH_HMAC_SHA1_32, false);
    ASSERT_TRUE(sender.ok());
    for (uint16_t seq : {uint16_t(10), uint16_t(11)}) {
      std::string bytes = wire(rtp(seq, 160, 0x12345678));
      const std::string original = bytes;
      ASSERT_EQ(sender.protect(bytes), 0);
      RTPPacket in;
      ASSERT_TRUE(in.parseKeepPadding(u8(bytes), int(bytes.size())));
      ASSERT_TRUE(ours->decrypt_rtp_packet(in)) << seq;
      EXPECT_EQ(wire(in), original);
      // The same packet again: refused.
      RTPPacket again;
      // Decryption changed the first object in place, so the replay is parsed afresh from the
      // untouched protected bytes.
      ASSERT_TRUE(again.parseKeepPadding(u8(bytes), int(bytes.size())));
      EXPECT_FALSE(ours->decrypt_rtp_packet(again));
    }
    std::string rtcpBytes = rrPlain;
    ASSERT_EQ(sender.protectRtcp(rtcpBytes), 0);
    RTCPPacket inRtcp;
    inRtcp.setRaw(aString(rtcpBytes.data(), int(rtcpBytes.size())));
    ASSERT_TRUE(ours->unprotectRtcp(inRtcp));
    EXPECT_EQ(wire(inRtcp), rrPlain);
    RTCPPacket replayed;
    replayed.setRaw(aString(rtcpBytes.data(), int(rtcpBytes.size())));
    EXPECT_FALSE(ours->unprotectRtcp(replayed));
  }
}

// A receiver of our own protected stream: sequence wrap, reordering, a
// forged tag, too-short packets and the replay window.
TEST(Srtp, IndexEstimationAndReplay) {
  SAL::SmartPtr<SrtpContext> sender, receiver;
  SrtpContext::create(sender, SrtpContext::AUTH_HMAC_SHA1_80, 1);
  SrtpContext::create(receiver, SrtpContext::AUTH_HMAC_SHA1_80, 1);
  receiver->setRemoteMasterKey(sender->getLocalMasterKey(), sender->getLocalMasterSalt());
  auto send = [&](uint16_t seq) {
    RTPPacket p = rtp(seq, 20);
    // Protecting advances the sender's rollover counter, so packets are protected in sequence
    // order and kept as bytes for delivery in another order.
    sender->protectRtp(p);
    return wire(p);
  };
  auto receive = [&](const std::string& bytes) {
    RTPPacket p;
    if (!p.parseKeepPadding(u8(bytes), int(bytes.size()))) return false;
    return receiver->decrypt_rtp_packet(p);
  };
  testsupport::LogCapture log("srtp.context");
  const std::string p65534 = send(65534);
  const std::string p65535 = send(65535);
  const std::string p0 = send(0);  // ROC 1 from here
  const std::string p1 = send(1);
  // Sequence 65534 becomes the highest seen. Sequence 0 lies more than 32768 below it, so the
  // receiver takes it as wrapped: ROC 1, index 65536.
  EXPECT_TRUE(receive(p65534));
  // A forged wrapped packet must not move the ROC.
  std::string forged = p0;
  // The last byte belongs to the tag. The header stays intact, so the index estimate is the same
  // as for the genuine packet and the tag comparison has to catch the change.
  forged[forged.size() - 1] ^= 1;
  EXPECT_FALSE(receive(forged));
  EXPECT_TRUE(log.contains("Integrity check failed"));
  EXPECT_FALSE(log.contains("Updating remote ROC"));
  // The genuine packet still passes, so the forged one left no mark in the replay record either.
  EXPECT_TRUE(receive(p0));
  EXPECT_TRUE(log.contains("Updating remote ROC => 1"));
  // 65535 arrives after 0: reordered by one, authenticated with ROC 0.
  EXPECT_TRUE(receive(p65535));
  EXPECT_TRUE(receive(p1));
  EXPECT_FALSE(receive(p1));
  // The highest index is now 65537. Index 65534 is three behind, still inside the window, so it is
  // refused as already seen and not as too old.
  EXPECT_FALSE(receive(p65534));
  // Older than the window of 64.
  std::string old;
  for (uint16_t s = 2; s < 80; ++s) {
    // Sequence 5 is protected in its turn but held back. Once 79 has arrived it lies 74 behind,
    // outside the window, and is refused although it was not delivered before.
    const std::string b = send(s);
    if (s == 5) old = b;
    if (s != 5) {
      EXPECT_TRUE(receive(b));
    }
  }
  EXPECT_FALSE(receive(old));

  // Too short to authenticate, and a 10-byte SRTCP datagram.
  RTPPacket tiny;
  tiny.setPayload("abc", 3);
  tiny.setSsrc(1);
  EXPECT_FALSE(receiver->decrypt_rtp_packet(tiny));
  // The log line shows that the size check refused the packet, not a tag mismatch: 3 payload bytes
  // cannot hold a 10-byte tag.
  EXPECT_TRUE(log.contains("Cannot authenticate - packet is too small"));
  RTCPPacket shortRtcp;
  // The length is passed because the literal contains zero bytes. An SRTCP packet with this tag
  // needs at least 8 header bytes, 4 for the index and 10 for the tag, 22 in all.
  shortRtcp.setRaw(aString("\x80\xC9\x00\x01\x00\x00\x00\x01\x00\x00", 10));
  EXPECT_FALSE(receiver->unprotectRtcp(shortRtcp));
}

TEST(Srtp, UnknownAuthenticationPassesOutgoingAndDropsIncoming) {
  SAL::SmartPtr<SrtpContext> ctx;
  SrtpContext::create(ctx, 7, 1);
  RTPPacket p = rtp(1);
  const std::string before = wire(p);
  ctx->protectRtp(p);
  // With an algorithm number the context does not know, protectRtp adds no tag and leaves the
  // bytes alone, while the receiving side refuses that same packet.
  EXPECT_EQ(wire(p), before);
  EXPECT_FALSE(ctx->decrypt_rtp_packet(p));
}
