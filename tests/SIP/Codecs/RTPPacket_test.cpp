// The RTP packet: parsing and writing of the wire form.
#include "SIP/Codecs/RTPPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "MediaCapture.h"

using SIP::RTPPacket;

namespace {

// Checks the RTP packet against hand-written datagrams: parse fills a packet from bytes, wire
// produces bytes again, and payload extracts the content for comparison. Datagrams that break a
// length, version or padding rule must be refused, while accepted ones must yield their header
// fields, CSRC list, extension and payload. Other tests cover packets built with setters, the
// reset and the comparison of two packets.
std::string wire(const RTPPacket& p) {
  aString out;
  p.serialize(out);
  return std::string(out.c_str(), size_t(out.getLength()));
}

bool parse(RTPPacket& p, const std::string& bytes) {
  return p.parse(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

std::string payload(const RTPPacket& p) { return std::string(p.getPayload().c_str(), size_t(p.getPayload().getLength())); }

}  // namespace

TEST(RTPPacket, FixedHeaderOnlyParsesIntoEmptyPayload) {
  RTPPacket p;
  ASSERT_TRUE(parse(p, mediatest::unhex("80 60 00 01 00 00 00 A0 DE AD BE EF")));
  EXPECT_EQ(p.getPayloadType(), 0x60);
  EXPECT_EQ(p.getSequenceNumber(), 1);
  EXPECT_EQ(p.getTimestamp(), 160u);
  EXPECT_EQ(p.getSsrc(), 0xDEADBEEFu);
  EXPECT_EQ(p.getPayload().getLength(), 0);
  EXPECT_EQ(p.getSize(), 12);
}

TEST(RTPPacket, RefusedDatagrams) {
  // 0x40 is version 1. 0x90 announces an extension, whose header takes 4 bytes and in the longer
  // case counts 2 words, 8 bytes, where only 4 follow. 0x82 promises two CSRCs but one is present.
  // 0xA0 announces padding whose last byte counts itself too, so 0 is impossible and 5 exceeds the
  // two bytes after the header.
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"short", "80 60 00 01 00 00 00 A0 DE AD BE"},
      {"version 1", "40 60 00 01 00 00 00 A0 DE AD BE EF"},
      {"extension header missing", "90 60 00 01 00 00 00 A0 DE AD BE EF BE DE"},
      {"extension longer than the datagram", "90 60 00 01 00 00 00 A0 DE AD BE EF BE DE 00 02 01 02 03 04"},
      {"CSRC list cut", "82 60 00 01 00 00 00 A0 DE AD BE EF 00 00 00 01"},
      {"padding count beyond the payload", "A0 60 00 01 00 00 00 A0 DE AD BE EF 01 05"},
      {"padding count zero", "A0 60 00 01 00 00 00 A0 DE AD BE EF 01 00"},
  };
  for (const Case& c : cases) {
    RTPPacket p;
    EXPECT_FALSE(parse(p, mediatest::unhex(c.hex))) << c.name;
  }
}

TEST(RTPPacket, EmptyExtensionRoundTrips) {
  const std::string bytes = mediatest::unhex("90 60 00 01 00 00 00 A0 DE AD BE EF BE DE 00 00 AA BB");
  RTPPacket p;
  ASSERT_TRUE(parse(p, bytes));
  uint16_t profile = 0;
  aString data;
  ASSERT_TRUE(p.getExtension(profile, data));
  EXPECT_EQ(profile, 0xBEDE);
  // An extension of zero words still counts as present, which is why getExtension succeeds and its
  // header is written back.
  EXPECT_EQ(data.getLength(), 0);
  EXPECT_EQ(payload(p), std::string("\xAA\xBB", 2));
  EXPECT_EQ(wire(p), bytes);
}

TEST(RTPPacket, ExtensionDataIsPaddedToWords) {
  RTPPacket p;
  p.setPayload("x", 1);
  p.setExtension(0xBEDE, aString("\x10\x22\x33\x44\x55", 5));
  // One payload byte, 4 of extension header and the 5 data bytes rounded up to 8, which gives the
  // word count 2 in the bytes below.
  EXPECT_EQ(p.getPayloadAndExtensionSize(), 1 + 4 + 8);
  const std::string w = wire(p);
  ASSERT_EQ(w.size(), 12u + 4 + 8 + 1);
  EXPECT_EQ(mediatest::hex(w.substr(12, 12)), std::string("BEDE00021022334455000000"));
  EXPECT_EQ(w.back(), 'x');
}

TEST(RTPPacket, SetPayloadMakesVersionTwo) {
  RTPPacket p;
  EXPECT_FALSE(p.isValid());
  p.setPayload("ab", 2);
  EXPECT_TRUE(p.isValid());
  EXPECT_EQ(p.getHeader().byte0, 0x80);
}

TEST(RTPPacket, PaddedPacketWithTwoCsrcsYieldsExactlyItsPayload) {
  // V=2, P, CC=2; payload "hello" then 3 bytes of padding.
  const std::string bytes =
      mediatest::unhex("A2 E0 12 34 00 00 10 00 11 22 33 44 00 00 00 0A 00 00 00 0B") + "hello" +
      std::string("\x00\x00\x03", 3);
  RTPPacket p;
  ASSERT_TRUE(parse(p, bytes));
  EXPECT_EQ(payload(p), "hello");
  EXPECT_EQ(p.getCsrcCount(), 2);
  EXPECT_TRUE(p.getMarker());
  EXPECT_EQ(p.getPayloadType(), 0x60);
  // The CSRC list is written back; the padding is gone.
  const std::string w = wire(p);
  EXPECT_EQ(w.size(), 12u + 8 + 5);
  // The padding bit 0x20 is cleared along with the padding, while the count of two CSRCs stays:
  // 0xA2 becomes 0x82.
  EXPECT_EQ(uint8_t(w[0]), 0x82);
}

TEST(RTPPacket, ResetKeepsTimestampAndSsrc) {
  RTPPacket p;
  ASSERT_TRUE(parse(p, mediatest::unhex("80 E0 00 07 00 00 00 A0 DE AD BE EF 01 02")));
  p.arrivalMs = 5;
  p.reset();
  EXPECT_EQ(p.arrivalMs, 0u);
  EXPECT_EQ(p.getSequenceNumber(), 0);
  EXPECT_EQ(p.getHeader().byte1, 0);
  EXPECT_EQ(p.getTimestamp(), 160u);
  EXPECT_EQ(p.getSsrc(), 0xDEADBEEFu);
  EXPECT_EQ(p.getPayload().getLength(), 0);
}

TEST(RTPPacket, SamePacketIgnoresMarker) {
  RTPPacket a, b;
  ASSERT_TRUE(parse(a, mediatest::unhex("80 E0 00 07 00 00 00 A0 DE AD BE EF")));
  ASSERT_TRUE(parse(b, mediatest::unhex("80 60 00 07 00 00 00 FF DE AD BE EF 00")));
  // The two differ in marker, timestamp (0xA0 against 0xFF) and payload length, and still count as
  // the same; a new sequence number is enough to separate them.
  EXPECT_TRUE(a.isSamePacket(b));
  b.setSequenceNumber(8);
  EXPECT_FALSE(a.isSamePacket(b));
}
