// H.264 over libopenh264: synthetic pictures encoded and decoded again (the
// drawn frame numbers survive), key frames on demand with SPS and PPS,
// both framings, size-limited slices, rate changes, and ffprobe decoding our
// stream with its own decoder.
#include "Platform/H264Codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Platform/SyntheticCamera.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace {

using Platform::H264Decoder;
using Platform::H264Encoder;
using Platform::NalFraming;
using Platform::NalUnit;
using Platform::SyntheticCamera;

// Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
// returns one. When the split fails, the caller's comparison of types normally fails as well.
std::vector<uint8_t> typesOf(const std::vector<uint8_t>& au, NalFraming framing) {
  std::vector<NalUnit> units;
  EXPECT_TRUE(Platform::splitNalUnits(au.data(), au.size(), framing, units));
  std::vector<uint8_t> types;
  for (const NalUnit& u : units) types.push_back(u.type);
  return types;
}

// Runs the same 20 pictures through a new encoder and decoder per framing, so no stream state
// carries over from one framing to the other.
TEST(H264Codec, EncodedPicturesDecodeBackInBothFramings) {
  for (NalFraming framing : {NalFraming::LengthPrefixed, NalFraming::AnnexB}) {
    SCOPED_TRACE(framing == NalFraming::AnnexB ? "Annex B" : "lengths");
    H264Encoder encoder;
    H264Encoder::Settings settings;
    settings.bitrate = 512000;
    ASSERT_TRUE(encoder.open(settings));
    H264Decoder decoder;
    ASSERT_TRUE(decoder.open());
    std::vector<uint8_t> picture, au, decoded;
    int decodedCount = 0;
    for (uint32_t n = 0; n < 20; ++n) {
      // Asked for before picture 10 is encoded, so that very picture has to come out as the key
      // frame, not a later one.
      if (n == 10) ASSERT_TRUE(encoder.requestKeyFrame());
      SyntheticCamera::render(176, 144, SyntheticCamera::PixelFormat::I420, n, false, picture);
      bool key = false;
      ASSERT_TRUE(encoder.encode(picture.data(), n * 66, framing, au, key));
      ASSERT_FALSE(au.empty());
      const std::vector<uint8_t> types = typesOf(au, framing);
      if (n == 0 || n == 10) {
        EXPECT_TRUE(key) << n;
        // Types 7, 8 and 5 are SPS, PPS and an IDR slice: a key picture carries its parameter
        // sets, so a decoder can start there. Type 1 below is a slice of a picture that is not
        // IDR.
        EXPECT_EQ(types, (std::vector<uint8_t>{7, 8, 5})) << n;
      } else {
        EXPECT_FALSE(key) << n;
        EXPECT_EQ(types, (std::vector<uint8_t>{1})) << n;
      }
      int32_t w = 0, h = 0;
      bool got = false;
      ASSERT_TRUE(decoder.decode(au.data(), au.size(), framing, decoded, w, h, got));
      // No output for one call is tolerated here, but the count after the loop still requires all
      // 20 pictures.
      if (!got) continue;
      ++decodedCount;
      EXPECT_EQ(w, 176);
      EXPECT_EQ(h, 144);
      // The number is drawn into the picture itself, so reading back n shows that this picture
      // came out, not an earlier one, and that it survived the lossy coding.
      EXPECT_EQ(SyntheticCamera::readFrameNumber(decoded.data(), w, SyntheticCamera::PixelFormat::I420), n);
    }
    EXPECT_EQ(decodedCount, 20);
  }
}

TEST(H264Codec, SizeLimitedSlicesRatesAndRgbInput) {
  H264Encoder encoder;
  H264Encoder::Settings settings;
  settings.width = 352;
  settings.height = 288;
  settings.bitrate = 1000000;
  // Caps a unit at 1000 bytes, which forces a detailed 352x288 key picture to be cut into several
  // slices.
  settings.maxSliceBytes = 1000;
  ASSERT_TRUE(encoder.open(settings));
  std::vector<uint8_t> rgb, au;
  SyntheticCamera::render(352, 288, SyntheticCamera::PixelFormat::Rgb24, 3, false, rgb);
  bool key = false;
  ASSERT_TRUE(encoder.encodeRgb24(rgb.data(), 0, NalFraming::LengthPrefixed, au, key));
  EXPECT_TRUE(key);
  std::vector<NalUnit> units;
  ASSERT_TRUE(Platform::splitNalUnits(au.data(), au.size(), NalFraming::LengthPrefixed, units));
  // SPS, PPS and one slice make three units, so a fourth means the picture was split.
  EXPECT_GT(units.size(), 3u) << "more than one slice";
  for (const NalUnit& u : units) EXPECT_LE(u.size, 1000u);
  EXPECT_TRUE(encoder.setBitrate(200000));
  EXPECT_TRUE(encoder.setFrameRate(10.0f));
  // The settings must follow the change made while the encoder runs. The zero rate after it is
  // refused.
  EXPECT_EQ(encoder.getSettings().bitrate, 200000);
  EXPECT_FALSE(encoder.setBitrate(0));

  // Never opened successfully, so requests and pictures must be refused instead of reaching a
  // codec that is not there.
  H264Encoder closed;
  EXPECT_FALSE(closed.requestKeyFrame());
  EXPECT_FALSE(closed.encode(rgb.data(), 0, NalFraming::AnnexB, au, key));
  H264Encoder::Settings odd;
  // I420 halves the chroma planes in both directions, and 175 has no whole half.
  odd.width = 175;
  EXPECT_FALSE(closed.open(odd));
}

TEST(H264Codec, BrokenFramingIsRefused) {
  // The four length bytes announce 9 bytes, but only 2 follow.
  const uint8_t shortLength[] = {0, 0, 0, 9, 0x65, 1};
  const uint8_t noStartCode[] = {0x65, 1, 2};
  // Two start codes in a row enclose a unit of zero bytes. The valid unit after them does not
  // rescue the buffer.
  const uint8_t emptyUnit[] = {0, 0, 0, 1, 0, 0, 0, 1, 0x65};
  std::vector<NalUnit> units;
  EXPECT_FALSE(Platform::splitNalUnits(shortLength, sizeof shortLength, NalFraming::LengthPrefixed, units));
  EXPECT_FALSE(Platform::splitNalUnits(noStartCode, sizeof noStartCode, NalFraming::AnnexB, units));
  EXPECT_FALSE(Platform::splitNalUnits(emptyUnit, sizeof emptyUnit, NalFraming::AnnexB, units));
  H264Decoder decoder;
  ASSERT_TRUE(decoder.open());
  std::vector<uint8_t> out;
  int32_t w = 0, h = 0;
  // Starts as true so the check below proves that a failed decode clears it.
  bool got = true;
  EXPECT_FALSE(decoder.decode(shortLength, sizeof shortLength, NalFraming::LengthPrefixed, out, w, h, got));
  EXPECT_FALSE(got);
}

// Annex B units carry their own start codes, so the encoded pictures can be written one after
// another and read as a raw stream without a container.
TEST(H264Codec, FfprobeCountsOurFrames) {
  testsupport::TempDir dir("h264");
  const std::string path = dir.path() + "/stream.h264";
  H264Encoder encoder;
  ASSERT_TRUE(encoder.open(H264Encoder::Settings()));
  std::ofstream file(path, std::ios::binary);
  std::vector<uint8_t> picture, au;
  for (uint32_t n = 0; n < 30; ++n) {
    SyntheticCamera::render(176, 144, SyntheticCamera::PixelFormat::I420, n, false, picture);
    bool key = false;
    ASSERT_TRUE(encoder.encode(picture.data(), n * 66, NalFraming::AnnexB, au, key));
    file.write(reinterpret_cast<const char*>(au.data()), std::streamsize(au.size()));
  }
  // Flushes the buffered tail; ffprobe could otherwise miss the last pictures of the 30 it must
  // count.
  file.close();
  // Preset to a failure value, so a run that never reports a code does not pass as 0.
  int code = -1;
  const std::string out = testsupport::programOutput(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,profile,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", path},
      &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("profile=Constrained Baseline"), std::string::npos) << out;
  EXPECT_NE(out.find("width=176"), std::string::npos) << out;
  EXPECT_NE(out.find("height=144"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=30"), std::string::npos) << out;
}

}  // namespace
