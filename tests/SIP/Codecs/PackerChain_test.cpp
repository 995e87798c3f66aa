// Packers as the last stage of a media-sample chain: an encoder stage hands
// its output samples to the packer through its output handler, and the
// packer's RTP packets reach the sender.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SIP/Codecs/Codec.h"
#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Codecs/RTPPacker.h"

using SIP::RTPPacket;

namespace {

// An encoder stage that passes its input on unchanged, in chunks of the
// given size (0: whole samples).
class PassEncoder : public SIP::Codec {
 public:
  explicit PassEncoder(uint32_t frameSize) : m_frameSize(frameSize) {}
  bool init(const char* in, const char* out) override {
    m_inputType = in;
    m_outputType = out;
    return true;
  }
  bool stop() override { return true; }
  bool canProcess(SAL::MediaSample&) override { return true; }
  bool process(SAL::MediaSample& in, SAL::MediaSample& out) override {
    out.setData(in.data(), in.size());
    return true;
  }
  uint32_t getInputFrameSize() override { return m_frameSize; }
  int32_t getFrameDuration() override { return 20; }

 private:
  uint32_t m_frameSize;
};

class Sink : public SIP::RtpSender {
 public:
  void sendPacket(RTPPacket& packet, int) override { packets.push_back(packet); }
  bool isRateControlled() override { return false; }
  std::vector<RTPPacket> packets;
};

template <typename T, typename... A>
SAL::SmartPtr<T> make(A... args) {
  SAL::SmartPtr<T> p;
  p.attach(new T(args...));
  return p;
}

std::string payloadOf(const RTPPacket& p) {
  return std::string(p.getPayload().data(), size_t(p.getPayload().getLength()));
}

std::string nal(uint8_t header, size_t size) {
  std::string s(size, '\0');
  s[0] = char(header);
  for (size_t i = 1; i < size; ++i) s[i] = char((i * 13 + 5) & 0xFF);
  return s;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

SAL::MediaSample sampleOf(const std::string& bytes, const char* format, int64_t timestamp) {
  SAL::MediaSample s;
  s.setFormat(format);
  s.setData(bytes.data(), uint32_t(bytes.size()));
  s.setTimestamp(timestamp);
  return s;
}

}  // namespace

// 16-bit audio re-cut into 20 ms frames by the encoder stage: one RTP packet
// per frame, numbered and stamped by the raw packer, payload byte for byte.
TEST(PackerChain, AudioFramesThroughAnEncoderBecomeRawPackets) {
  auto encoder = make<PassEncoder>(320u);
  ASSERT_TRUE(encoder->init("L16/8000", "L16/8000"));
  auto packer = make<SIP::RTPRawPacker>("L16/8000", 20);
  auto sink = make<Sink>();
  packer->setSender(sink.get());
  packer->setPayloadType(97);
  packer->setSSRC(0x51A7E);
  packer->setMarker(true);
  encoder->setHandler(packer.get());
  EXPECT_EQ(encoder->getHandler().get(), static_cast<SAL::MediaSampleHandler*>(packer.get()));

  std::string pcm;
  for (int i = 0; i < 1000; ++i) pcm += char((i * 7) & 0xFF);
  size_t at = 0;
  for (size_t n : {200u, 200u, 600u}) {
    SAL::MediaSample s = sampleOf(pcm.substr(at, n), "L16/8000", int64_t(at / 2));
    encoder->onMediaSample(s);
    at += n;
  }

  ASSERT_EQ(sink->packets.size(), 3u);  // 960 of the 1000 bytes; 40 wait for the next frame
  for (size_t i = 0; i < 3; ++i) {
    const RTPPacket& p = sink->packets[i];
    EXPECT_EQ(payloadOf(p), pcm.substr(i * 320, 320)) << i;
    EXPECT_EQ(p.getSequenceNumber(), uint16_t(i)) << i;
    EXPECT_EQ(p.getTimestamp(), uint32_t(i * 160)) << i;
    EXPECT_EQ(p.getPayloadType(), 97);
    EXPECT_EQ(p.getSsrc(), 0x51A7Eu);
    EXPECT_EQ(p.getMarker(), i == 0) << i;
  }
  EXPECT_EQ(packer->getPacketsSent(), 3);
  EXPECT_EQ(packer->getTotalBytes(), 3 * 332);
}

// Encoded H.264 access units through the encoder stage: the key frame (Annex
// B with SPS, PPS and a large IDR slice) gives the parameter sets as marker
// packets and the slice as FU-A fragments; the next frame one single NAL unit
// packet. Every packet carries its sample's timestamp.
TEST(PackerChain, AccessUnitsThroughAnEncoderBecomeH264Packets) {
  auto encoder = make<PassEncoder>(0u);
  ASSERT_TRUE(encoder->init("H264/90000", "H264/90000"));
  auto packer = make<SIP::H264RtpPacker>("packetization-mode=1");
  auto sink = make<Sink>();
  packer->setSender(sink.get());
  packer->setPayloadType(96);
  encoder->setHandler(packer.get());
  const int m = packer->getMaxPayload();
  ASSERT_GT(m, 100);

  const std::string sps = nal(0x67, 12), pps = nal(0x68, 5), idr = nal(0x65, size_t(2 * m + 500));
  const std::string startCode("\0\0\0\1", 4);
  SAL::MediaSample key = sampleOf(startCode + sps + startCode + pps + startCode + idr, "H264/90000", 90000);
  encoder->onMediaSample(key);
  const std::string slice = nal(0x41, 400);
  std::string delta;
  put32(delta, uint32_t(slice.size()));
  delta += slice;
  SAL::MediaSample next = sampleOf(delta, "H264/90000", 93000);
  encoder->onMediaSample(next);

  const std::vector<RTPPacket>& out = sink->packets;
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(payloadOf(out[0]), sps);
  EXPECT_TRUE(out[0].getMarker());
  EXPECT_EQ(payloadOf(out[1]), pps);
  EXPECT_TRUE(out[1].getMarker());
  // The IDR slice in three fragments: start, middle, end with the marker.
  std::string rebuilt(1, char((uint8_t(payloadOf(out[2])[0]) & 0xE0) | (uint8_t(payloadOf(out[2])[1]) & 0x1F)));
  const uint8_t fuHeaders[] = {0x85, 0x05, 0x45};
  for (size_t i = 2; i < 5; ++i) {
    const std::string p = payloadOf(out[i]);
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(uint8_t(p[0]), 0x60 | 28) << i;  // FU indicator
    EXPECT_EQ(uint8_t(p[1]), fuHeaders[i - 2]) << i;
    EXPECT_LE(int(p.size()), m) << i;
    EXPECT_EQ(out[i].getMarker(), i == 4) << i;
    rebuilt += p.substr(2);
  }
  EXPECT_EQ(rebuilt, idr);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i].getTimestamp(), 90000u) << i;
  EXPECT_EQ(payloadOf(out[5]), slice);
  EXPECT_TRUE(out[5].getMarker());
  EXPECT_EQ(out[5].getTimestamp(), 93000u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].getSequenceNumber(), uint16_t(i)) << i;
    EXPECT_EQ(out[i].getPayloadType(), 96) << i;
  }
  EXPECT_EQ(packer->getDeliveredPackets(), 6u);
}
