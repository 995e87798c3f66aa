// The media-format registry, the H.264 format and the H.264 codec helpers.
#include "SIP/Codecs/MediaFormat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPRecords.h"
#include "support/LogCapture.h"

namespace {

class Counting : public SIP::H264MediaFormat {
 public:
  explicit Counting(int* deleted) : m_deleted(deleted) {}
  ~Counting() override { ++*m_deleted; }
  int* m_deleted;
};

SIP::SDPAttributeList withFmtp(const char* fmtp) {
  SIP::SDPAttributeList list;
  if (fmtp) list.add(SIP::SDPAttribute("fmtp", fmtp));
  return list;
}

}  // namespace

TEST(MediaFormatFactory, RegistryLookupsAndCreation) {
  testsupport::LogCapture logs("sip.codec.formatfactory");
  EXPECT_EQ(SIP::MediaFormatFactory::getMediaFormat("H264/90000"), nullptr);
  EXPECT_TRUE(logs.contains("Media format factory not created"));
  // Formats added below are deleted with the factory, after this block.
  int deleted = 0;
  {
    SIP::MediaFormatFactory factory;
    SIP::MediaFormatFactory second;
    EXPECT_TRUE(logs.contains("Factory is already initialized"));
    EXPECT_EQ(SIP::MediaFormatFactory::instance(), &factory);
    SIP::MediaFormatFactory::registerInternalCodecs();
    SIP::MediaFormat* f = SIP::MediaFormatFactory::getMediaFormat("h264/90000");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->getClockRate(), 90000);
    EXPECT_EQ(SIP::MediaFormatFactory::getMediaFormatIndex(f), 0);
    // A second format of the same name replaces and deletes the first.
    SIP::MediaFormatFactory::addMediaFormat(new Counting(&deleted));
    SIP::MediaFormatFactory::addMediaFormat(new Counting(&deleted));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(factory.getFormatCount(), 1);

    SAL::SmartPtr<SIP::RTPPacker> packer;
    SIP::SDPAttributeList none;
    SIP::MediaFormatFactory::createPacker(packer, "H264/90000", &none);
    ASSERT_TRUE(packer);
    auto* h264 = dynamic_cast<SIP::H264RtpPacker*>(packer.get());
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->getSdp().profile, 66);
    EXPECT_EQ(h264->getSdp().packetizationMode, 0);
    SIP::SDPAttributeList high = withFmtp("profile-level-id=640028");
    SIP::MediaFormatFactory::createPacker(packer, "H264/90000", &high);
    EXPECT_FALSE(packer);
    SAL::SmartPtr<SIP::RTPUnpacker> unpacker;
    SIP::MediaFormatFactory::createUnpacker(unpacker, "H264/90000", &none);
    EXPECT_TRUE(unpacker);
    SIP::MediaFormatFactory::createUnpacker(unpacker, "VP8/90000", &none);
    EXPECT_FALSE(unpacker);
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(SIP::MediaFormatFactory::instance(), nullptr);
}

// A stack can be destroyed on the socket thread that released it last while
// the next one is made on another: the factory of the one going and of the
// one coming meet on the process-wide pointer (the thread-sanitizer build
// checks it).
TEST(MediaFormatFactory, UnmadeOnOneThreadWhileTheNextIsMadeOnAnother) {
  auto* first = new SIP::MediaFormatFactory;
  ASSERT_EQ(SIP::MediaFormatFactory::instance(), first);
  std::atomic<bool> gone{false};
  std::thread releaser([&] {
    delete first;
    gone.store(true, std::memory_order_relaxed);
  });
  while (!gone.load(std::memory_order_relaxed)) std::this_thread::yield();
  SIP::MediaFormatFactory next;
  EXPECT_EQ(SIP::MediaFormatFactory::instance(), &next);
  releaser.join();
}

TEST(H264Adaptation, ConfigurationRecordStartCodesAndPrefix) {
  testsupport::LogCapture logs("sip.codec.h264.decoder");
  SIP::H264DecoderAdaptation d;
  const uint8_t seven[7] = {1, 66, 0, 30, 0xFF, 0xE1, 0};
  EXPECT_FALSE(d.setConfigurationRecord(seven, 7));
  EXPECT_TRUE(logs.contains("invalid extradata size. len:7, sz:0"));
  // avcC: SPS of 4 bytes, PPS of 2.
  const uint8_t rec[] = {1, 66, 0, 30, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0x00, 0x1e, 1, 0, 2, 0x68, 0xce};
  EXPECT_TRUE(d.setConfigurationRecord(rec, sizeof rec));
  EXPECT_TRUE(d.parameterSetsChanged);
  d.parameterSetsChanged = false;
  EXPECT_TRUE(d.setConfigurationRecord(rec, sizeof rec));
  EXPECT_FALSE(d.parameterSetsChanged);
  // A PPS length that runs past the record.
  uint8_t bad[sizeof rec];
  memcpy(bad, rec, sizeof rec);
  bad[14] = 9;
  EXPECT_FALSE(d.setConfigurationRecord(bad, sizeof bad));

  SAL::MediaSample s;
  const uint8_t au[] = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41};
  s.setData(au, sizeof au);
  d.setAnnexBOutput(true);
  d.toStartCodes(s);  // the second length reads as a start code: the walk stops there
  EXPECT_EQ(s.data()[3], 1);
  d.setAnnexBOutput(false);
  s.setData(au, 6);
  d.prefixParameterSets(s);
  ASSERT_EQ(s.size(), 4u + 4 + 4 + 2 + 6);
  EXPECT_EQ(s.data()[3], 4);
  EXPECT_EQ(s.data()[4], 0x67);
  EXPECT_STREQ(SIP::h264RcModeText(1), "CRF");
  EXPECT_STREQ(SIP::h264RcModeText(7), "CRF");
  EXPECT_EQ(SIP::h264RcModeParse("Abr"), 0);
}
