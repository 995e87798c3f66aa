// The RTP packers and the unpacker's SSRC selection.
#include "SIP/Codecs/RTPPacker.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/LogCapture.h"

using SIP::RTPPacket;

namespace {

// Checks the raw packer and the unpacker's choice of SSRC with stub classes at the open ends.
// Samples go into the packer, which stamps sequence number, timestamp and SSRC and hands each
// packet to a Sink; the Sink keeps copies, so earlier packets can still be examined after later
// sends. Each test runs as one sequence on a single packer or unpacker, so the numbers expected at
// a step depend on the steps before it.
class Sink : public SIP::RtpSender {
 public:
  void sendPacket(RTPPacket& packet, int) override { packets.push_back(packet); }
  bool isRateControlled() override { return false; }
  std::vector<RTPPacket> packets;
};

class TestUnpacker : public SIP::RTPUnpacker {
 public:
  void onPacket(RTPPacket&) override {}
  void setNextSeq(uint16_t) override {}
  aString getEncodingName() const override { return aString("PCMU/8000"); }
};

}  // namespace

TEST(RTPPacker, DefaultsAndPayloadLimits) {
  SAL::SmartPtr<SIP::RTPRawPacker> packer;
  packer.attach(new SIP::RTPRawPacker("PCMU/8000", 20));
  EXPECT_EQ(packer->getSeq(), 0);  // "RTP.seq" 0
  EXPECT_EQ(packer->getTimestamp(), 0u);
  EXPECT_EQ(packer->getSSRC(), 0x0BADF00Du);
  EXPECT_EQ(packer->getClockRate(), 8000);
  EXPECT_EQ(packer->getMaxPayload(), 1260);
  packer->setIpVersion(true);
  // 20 bytes less, as an IPv6 header is 40 bytes and an IPv4 header 20.
  EXPECT_EQ(packer->getMaxPayload(), 1240);
  packer->enableRed(100, 101);
  EXPECT_EQ(packer->getMaxPayload(), 1221);
  packer->setIpVersion(false);
  // RED costs 19 bytes under both IP versions, so the limit has to follow from both settings,
  // whichever changed last.
  EXPECT_EQ(packer->getMaxPayload(), 1241);
}

TEST(RTPPacker, RawSamplesAndKeepAlive) {
  SAL::SmartPtr<SIP::RTPRawPacker> packer;
  packer.attach(new SIP::RTPRawPacker("L16/16000", 20));
  SAL::SmartPtr<Sink> sink;
  sink.attach(new Sink);
  packer->setSender(sink.get());
  packer->setPayloadType(97);
  packer->setSSRC(0x1234);
  packer->setMarker(true);
  SAL::MediaSample sample;
  std::vector<uint8_t> pcm(320, 1);
  sample.setData(pcm.data(), 320);
  packer->onMediaSample(sample);
  packer->onMediaSample(sample);
  ASSERT_EQ(sink->packets.size(), 2u);
  EXPECT_EQ(packer->getPacketsSent(), 2);
  EXPECT_EQ(sink->packets[0].getTimestamp(), 0u);
  EXPECT_EQ(sink->packets[1].getTimestamp(), 160u);  // 320 bytes of 16-bit audio
  EXPECT_TRUE(sink->packets[0].getMarker());
  // The marker is used up by the first packet.
  EXPECT_FALSE(sink->packets[1].getMarker());
  EXPECT_EQ(sink->packets[1].getSequenceNumber(), 1);
  EXPECT_EQ(sink->packets[1].getPayloadType(), 97);
  EXPECT_EQ(sink->packets[1].getSsrc(), 0x1234u);

  packer->sendKeepAlive(nullptr);
  ASSERT_EQ(sink->packets.size(), 3u);
  const RTPPacket& ka = sink->packets[2];
  EXPECT_EQ(ka.getPayloadType(), 20);
  EXPECT_FALSE(ka.getMarker());
  EXPECT_EQ(ka.getPayload().getLength(), 0);
  EXPECT_EQ(ka.getSequenceNumber(), 2);
  EXPECT_EQ(packer->getSeq(), 3);

  // A sample width below one byte must not stop the packer.
  packer->setBitsPerSample(4);
  packer->onMediaSample(sample);
  ASSERT_EQ(sink->packets.size(), 4u);
  // Two samples of 160 units each came before; the keep-alive took a sequence number but left the
  // timestamp alone. At 4 bits the step is 320, one unit per byte.
  EXPECT_EQ(sink->packets.back().getTimestamp(), 320u);
  EXPECT_EQ(packer->getTimestamp(), 640u);

  // Without a sender packets are dropped with a warning.
  packer->setSender(nullptr);
  testsupport::LogCapture log("sip.protocols.rtp.rawpacker");
  const int sentBefore = packer->getPacketsSent();
  packer->onMediaSample(sample);
  EXPECT_EQ(packer->getPacketsSent(), sentBefore);
  EXPECT_EQ(sink->packets.size(), 4u);
  // 320 bytes of samples and the 12-byte header.
  EXPECT_TRUE(log.contains("Handler not defined, discarding rtp packet of 332 bytes"));
}

TEST(RTPUnpacker, SwitchesAfterFiveConsecutivePackets) {
  SAL::SmartPtr<TestUnpacker> u;
  u.attach(new TestUnpacker);
  EXPECT_TRUE(u->canProcessSsrc(1));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(u->canProcessSsrc(2)) << i;
  EXPECT_TRUE(u->canProcessSsrc(1));  // the followed SSRC restarts the count
  // Refusals before the restart no longer count; otherwise the first of these would be the fifth
  // and succeed.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(u->canProcessSsrc(2)) << i;
  EXPECT_TRUE(u->canProcessSsrc(2));
  EXPECT_EQ(u->getRemoteSsrc(), 2u);
  // After the switch the formerly followed SSRC is refused in its turn.
  EXPECT_FALSE(u->canProcessSsrc(1));
  u->setAcceptAnySsrc(true);
  EXPECT_TRUE(u->canProcessSsrc(3));
}
