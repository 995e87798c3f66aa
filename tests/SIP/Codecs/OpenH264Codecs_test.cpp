// The H.264 encoder and decoder of the media chains: synthetic camera
// pictures through encoder and decoder (frame numbers survive), the access
// units' flags and stamps, key frames on request, sizes from the bitmap info
// or the sample length, and the format factory's creators.
#include "SIP/Codecs/OpenH264Codecs.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/H264Codec.h"
#include "Platform/SyntheticCamera.h"
#include "SIP/Types/SDPMediaDescription.h"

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
