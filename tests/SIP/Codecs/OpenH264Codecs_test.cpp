// The H.264 encoder and decoder of the media chains: synthetic camera
// pictures through encoder and decoder (frame numbers survive), the access
// units' flags and stamps, key frames on request, sizes from the bitmap info
// or the sample length, and the format factory's creators.
#include "SIP/Codecs/OpenH264Codecs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/H264Codec.h"
#include "Platform/SyntheticCamera.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace {

using Platform::SyntheticCamera;

class Collector : public SAL::MediaSampleHandler {
 public:
  void onMediaSample(SAL::MediaSample& s) override {
    data.emplace_back(s.data(), s.data() + s.size());
    flags.push_back(s.getFlag());
    stamps.push_back(s.getTimestamp());
    formats.push_back(s.getFormat().c_str());
    if (next) next->onMediaSample(s);
  }
  void setBitmapInfo(int32_t w, int32_t h, int32_t, int32_t) override {
    width = w;
    height = h;
  }
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint8_t> flags;
  std::vector<int64_t> stamps;
  std::vector<std::string> formats;
  int32_t width = 0, height = 0;
  SAL::MediaSampleHandler* next = nullptr;
};

TEST(OpenH264Codecs, CameraPicturesThroughEncoderAndDecoder) {
  struct Case {
    const char* input;
    SyntheticCamera::PixelFormat format;
    int32_t w, h;
    bool bitmapInfo;
  } cases[] = {
      {"I420", SyntheticCamera::PixelFormat::I420, 176, 144, false},
      {"RGB3", SyntheticCamera::PixelFormat::Rgb24, 352, 288, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    SAL::SmartPtr<SIP::OpenH264Encoder> encoder;
    encoder.attach(new SIP::OpenH264Encoder);
    SAL::SmartPtr<SIP::OpenH264Decoder> decoder;
    decoder.attach(new SIP::OpenH264Decoder);
    SAL::SmartPtr<Collector> encoded, decoded;
    encoded.attach(new Collector);
    decoded.attach(new Collector);
    ASSERT_FALSE(encoder->init("PCMU/8000", "H264/90000"));
    ASSERT_TRUE(encoder->init(c.input, "H264/90000"));
    ASSERT_FALSE(decoder->init("H264/90000", "RGB3"));
    ASSERT_TRUE(decoder->init("H264/90000", "I420"));
    encoder->setHandler(encoded.get());
    decoder->setHandler(decoded.get());
    encoded->next = decoder.get();
    if (c.bitmapInfo) encoder->setBitmapInfo(c.w, c.h, c.w * 3, 0);
    std::vector<uint8_t> picture;
    for (uint32_t n = 0; n < 12; ++n) {
      if (n == 6) encoder->requestKeyFrame();
      SyntheticCamera::render(c.w, c.h, c.format, n, false, picture);
      SAL::MediaSample sample;
      sample.setFormat(c.input);
      sample.setData(picture.data(), uint32_t(picture.size()));
      sample.setTimeMs(1000 + n * 66);
      encoder->onMediaSample(sample);
    }
    ASSERT_EQ(encoded->data.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(encoded->formats[i], "H264/90000");
      EXPECT_EQ(encoded->flags[i], (i == 0 || i == 6) ? 1 | 8 | 16 : 0) << i;
      EXPECT_EQ(encoded->stamps[i], int64_t(1000 + i * 66) * 90);
      std::vector<Platform::NalUnit> units;
      EXPECT_TRUE(Platform::splitNalUnits(encoded->data[i].data(), encoded->data[i].size(),
                                          Platform::NalFraming::LengthPrefixed, units));
    }
    ASSERT_EQ(decoded->data.size(), 12u);
    EXPECT_EQ(decoded->width, c.w);
    EXPECT_EQ(decoded->height, c.h);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(decoded->formats[i], "I420");
      ASSERT_EQ(decoded->data[i].size(), size_t(c.w * c.h * 3 / 2));
      EXPECT_EQ(SyntheticCamera::readFrameNumber(decoded->data[i].data(), c.w, SyntheticCamera::PixelFormat::I420), i);
    }
    encoder->stop();
    decoder->stop();
    encoder->setHandler(nullptr);
    decoder->setHandler(nullptr);
  }
}

TEST(OpenH264Codecs, UnknownPictureSizesAreRefusedAndTheFactoryCreatesBoth) {
  SAL::SmartPtr<SIP::OpenH264Encoder> encoder;
  encoder.attach(new SIP::OpenH264Encoder);
  ASSERT_TRUE(encoder->init("I420", "H264/90000"));
  SAL::SmartPtr<Collector> out;
  out.attach(new Collector);
  encoder->setHandler(out.get());
  std::vector<uint8_t> odd(1000, 0);
  SAL::MediaSample sample;
  sample.setFormat("I420");
  sample.setData(odd.data(), uint32_t(odd.size()));
  encoder->onMediaSample(sample);
  EXPECT_TRUE(out->data.empty());
  encoder->setHandler(nullptr);

  SIP::H264MediaFormat format;
  SAL::SmartPtr<SIP::Codec> codec;
  format.createEncoder(codec, static_cast<const SIP::SDPAttributeList*>(nullptr));
  EXPECT_TRUE(dynamic_cast<SIP::OpenH264Encoder*>(codec.get()));
  format.createDecoder(codec, static_cast<const SIP::SDPAttributeList*>(nullptr));
  EXPECT_TRUE(dynamic_cast<SIP::OpenH264Decoder*>(codec.get()));
}

}  // namespace

namespace {

using Platform::SyntheticCamera;

// Encodes n camera pictures through the encoder into the collector.
void encodePictures(SIP::OpenH264Encoder& encoder, int32_t w, int32_t h, uint32_t first, uint32_t n) {
  std::vector<uint8_t> picture;
  for (uint32_t i = first; i < first + n; ++i) {
    SyntheticCamera::render(w, h, SyntheticCamera::PixelFormat::I420, i, false, picture);
    SAL::MediaSample sample;
    sample.setFormat("I420");
    sample.setData(picture.data(), uint32_t(picture.size()));
    sample.setTimeMs(1000 + i * 66);
    encoder.onMediaSample(sample);
  }
}

TEST(OpenH264EncoderSettings, QualitySettingsMapOntoQpBounds) {
  struct Case {
    int32_t mode;
    float crf;
    int32_t filter;
    int32_t minQp, maxQp;
  } cases[] = {
      {SIP::H264_RC_ABR, 0.0f, 0, 0, 51},      // nothing set: the library's whole range
      {SIP::H264_RC_ABR, 30.0f, 0, 18, 42},    // bit rate kept, QP within CRF +-12
      {SIP::H264_RC_CRF, 28.5f, 0, 27, 33},    // quality kept near the CRF (rounded)
      {SIP::H264_RC_CRF, 35.0f, 900, 37, 43},  // a filter level of 900 lifts both by 4
      {SIP::H264_RC_CQP, 26.0f, 600, 26, 26},  // fixed QP
      {SIP::H264_RC_CRF, 50.0f, 1200, 51, 51}, // clamped to the H.264 range
      {SIP::H264_RC_ABR, 5.0f, 0, 0, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.crf) + " " + std::to_string(c.filter));
    int32_t minQp = -1, maxQp = -1;
    SIP::OpenH264Encoder::qpBounds(c.mode, c.crf, c.filter, minQp, maxQp);
    EXPECT_EQ(minQp, c.minQp);
    EXPECT_EQ(maxQp, c.maxQp);
  }
  // Applied at the next picture: the encoder reopens with the bounds and
  // the picture after the change is a key frame.
  SAL::SmartPtr<SIP::OpenH264Encoder> encoder;
  encoder.attach(new SIP::OpenH264Encoder);
  SAL::SmartPtr<Collector> out;
  out.attach(new Collector);
  ASSERT_TRUE(encoder->init("I420", "H264/90000"));
  encoder->setHandler(out.get());
  encoder->setRcMode(SIP::H264_RC_CRF);
  encodePictures(*encoder, 176, 144, 0, 3);
  EXPECT_EQ(encoder->getOpenedMinQp(), 0);
  EXPECT_TRUE(encoder->setQuality(10, 300, 30.0f));
  float crf = 0;
  int32_t fps = 0, filter = 0;
  ASSERT_TRUE(encoder->getQuality(crf, fps, filter));
  EXPECT_FLOAT_EQ(crf, 30.0f);
  EXPECT_EQ(fps, 10);
  EXPECT_EQ(filter, 300);
  EXPECT_FLOAT_EQ(encoder->getCurrentCrf(), 30.0f);
  encodePictures(*encoder, 176, 144, 3, 2);
  EXPECT_EQ(encoder->getOpenedMinQp(), 29);
  EXPECT_EQ(encoder->getOpenedMaxQp(), 35);
  ASSERT_EQ(out->flags.size(), 5u);
  EXPECT_EQ(out->flags[3] & SIP::OpenH264Encoder::FLAG_IDR, SIP::OpenH264Encoder::FLAG_IDR);
  EXPECT_EQ(out->flags[4], 0);
  double best = 0, worst = 0, start = 0;
  ASSERT_TRUE(encoder->getInitialCrf(best, worst, start));
  EXPECT_DOUBLE_EQ(best, 28.0);
  EXPECT_DOUBLE_EQ(worst, 35.0);
  EXPECT_DOUBLE_EQ(start, 30.0);
}

TEST(OpenH264EncoderSettings, LevelRateCapNackAndSliceLimit) {
  SAL::SmartPtr<SIP::OpenH264Encoder> encoder;
  encoder.attach(new SIP::OpenH264Encoder);
  SAL::SmartPtr<Collector> out;
  out.attach(new Collector);
  ASSERT_TRUE(encoder->init("I420", "H264/90000"));
  encoder->setHandler(out.get());
  // The maximum bit rate caps what the controller's factor asks for.
  encoder->setMaxBitrate(100);
  EXPECT_EQ(encoder->getMaxBitrate(), 100u);
  encoder->setBitrateFactor(2.0f);
  EXPECT_EQ(encoder->getRequestedBitrate(), 100000);
  encoder->setBitrateFactor(0.5f);
  EXPECT_EQ(encoder->getRequestedBitrate(), 64000);
  // The level goes into the SPS (level_idc is its third byte).
  encoder->setMaxLevel(300);
  EXPECT_EQ(encoder->getCurrentLevel(), 300);
  // Slices that fit a packet of packetization mode 0.
  encoder->setMaxSliceBytes(600);
  encodePictures(*encoder, 640, 480, 0, 4);
  ASSERT_EQ(out->data.size(), 4u);
  bool sawSps = false;
  size_t units = 0;
  for (const auto& au : out->data) {
    std::vector<Platform::NalUnit> nals;
    ASSERT_TRUE(Platform::splitNalUnits(au.data(), au.size(), Platform::NalFraming::LengthPrefixed, nals));
    for (const Platform::NalUnit& nal : nals) {
      EXPECT_LE(nal.size, 600u);
      ++units;
      if (nal.type == 7) {
        sawSps = true;
        EXPECT_EQ(au[nal.offset + 3], 30);  // level_idc of level 3
      }
    }
  }
  EXPECT_TRUE(sawSps);
  EXPECT_GT(units, 8u);
  // A NACK from the remote: lost packets are not sent again, the next
  // picture is a key frame.
  encoder->onNackRequest(nullptr, 1234, 4);
  encodePictures(*encoder, 640, 480, 4, 2);
  ASSERT_EQ(out->flags.size(), 6u);
  EXPECT_EQ(out->flags[4] & SIP::OpenH264Encoder::FLAG_IDR, SIP::OpenH264Encoder::FLAG_IDR);
  EXPECT_EQ(out->flags[5], 0);
}

TEST(OpenH264DecoderRecording, TheReceivedStreamIsRecordedFromAKeyFrameIntoAPlainNamedNewFile) {
  testsupport::TempDir root("rcse-record");
  ASSERT_TRUE(root.ok());
  ::setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  SAL::SmartPtr<SIP::OpenH264Encoder> encoder;
  encoder.attach(new SIP::OpenH264Encoder);
  SAL::SmartPtr<SIP::OpenH264Decoder> decoder;
  decoder.attach(new SIP::OpenH264Decoder);
  SAL::SmartPtr<Collector> encoded, decoded;
  encoded.attach(new Collector);
  decoded.attach(new Collector);
  ASSERT_TRUE(encoder->init("I420", "H264/90000"));
  ASSERT_TRUE(decoder->init("H264/90000", "I420"));
  encoder->setHandler(encoded.get());
  decoder->setHandler(decoded.get());
  encoded->next = decoder.get();
  // No target, another mode, or a name that is no plain name after its
  // folders are stripped: refused.
  SAL::SmartPtr<SIP::RecordingTarget> empty;
  empty.attach(new SIP::RecordingTarget(".."));
  EXPECT_FALSE(decoder->startRecording(nullptr, 1));
  EXPECT_FALSE(decoder->startRecording(empty.get(), 1));
  SAL::SmartPtr<SIP::RecordingTarget> target;
  target.attach(new SIP::RecordingTarget("../../escape/call.h264"));
  EXPECT_FALSE(decoder->startRecording(target.get(), 0));
  // Started in the middle of a stream: the file begins at the next key
  // frame, with the parameter sets.
  encodePictures(*encoder, 176, 144, 0, 3);
  ASSERT_TRUE(decoder->startRecording(target.get(), 1));
  const std::string path = decoder->getRecordingPath();
  EXPECT_EQ(path, root.path() + "/documents/call.h264");
  encodePictures(*encoder, 176, 144, 3, 4);  // delta pictures: not recorded
  encoder->requestKeyFrame();
  encodePictures(*encoder, 176, 144, 7, 20);
  decoder->stopRecording();
  EXPECT_EQ(decoder->getRecordingPath(), "");
  encodePictures(*encoder, 176, 144, 27, 3);  // after the end: not recorded
  int code = -1;
  const std::string out = testsupport::programOutput(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", path},
      &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("width=176"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=20"), std::string::npos) << out;
  // An existing file is never replaced.
  EXPECT_FALSE(decoder->startRecording(target.get(), 1));
  int32_t w = 0, h = 0;
  ASSERT_TRUE(decoder->getPictureSize(w, h));
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  ::unsetenv("RCSE_DATA_ROOT");
}

}  // namespace
