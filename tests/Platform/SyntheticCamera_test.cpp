// The synthetic camera: its pictures (sizes, formats, the frame number drawn
// into them, black while muted) and its frame thread (numbers in order,
// rising stamps, size changes, nothing after close, reopening).
#include "Platform/SyntheticCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Platform/H264Codec.h"
#include "tests/support/WaitUntil.h"

namespace {

using Platform::SyntheticCamera;
using Format = SyntheticCamera::PixelFormat;

TEST(SyntheticCameraPictures, SizesFormatsAndTheDrawnFrameNumber) {
  // The expected sizes are written out by hand rather than taken from frameBytes. For 176x144 they
  // are 76032 bytes in RGB (three per pixel) and 38016 in I420 (one and a half per pixel).
  struct Case {
    int32_t w, h;
    Format format;
    size_t bytes;
  } cases[] = {
      {176, 144, Format::Rgb24, 176 * 144 * 3}, {176, 144, Format::I420, 176 * 144 * 3 / 2},
      {320, 240, Format::I420, 320 * 240 * 3 / 2}, {352, 288, Format::Rgb24, 352 * 288 * 3},
      {640, 480, Format::I420, 640 * 480 * 3 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    EXPECT_EQ(SyntheticCamera::frameBytes(c.w, c.h, c.format), c.bytes);
    std::vector<uint8_t> a, b;
    // The values reach both ends of the 32-bit number: 0x80000001 sets the highest and lowest
    // bits, and 1 and 15 would expose a reversed bit order.
    for (uint32_t n : {0u, 1u, 15u, 0x80000001u, 0xDEADBEEFu}) {
      SyntheticCamera::render(c.w, c.h, c.format, n, false, a);
      // A wrong size stops the test here, because the next line reads the number from the buffer
      // without passing its length.
      ASSERT_EQ(a.size(), c.bytes);
      EXPECT_EQ(SyntheticCamera::readFrameNumber(a.data(), c.w, c.format), n);
    }
    // The pattern moves: two frames differ beyond the number row.
    SyntheticCamera::render(c.w, c.h, c.format, 7, false, a);
    SyntheticCamera::render(c.w, c.h, c.format, 8, false, b);
    // The bytes taken by the strip that holds the number, c.w / 32 lines high: at width 176 that
    // is 5 lines, or 880 bytes in I420 and 2640 in RGB. They are skipped since 7 and 8 differ
    // there anyway.
    const size_t row = size_t(c.w) * (c.format == Format::Rgb24 ? 3 : 1) * size_t(c.w / 32);
    EXPECT_FALSE(std::equal(a.begin() + long(row), a.end(), b.begin() + long(row)));
    // Muted: black (RGB zero; I420 luma 16 and neutral chroma).
    SyntheticCamera::render(c.w, c.h, c.format, 9, true, a);
    // I420 stores the whole luma plane first, so this is also the offset where chroma begins:
    // 25344 of 38016 bytes at 176x144.
    const size_t luma = size_t(c.w) * size_t(c.h);
    if (c.format == Format::Rgb24) {
      EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0; }));
    } else {
      EXPECT_TRUE(std::all_of(a.begin(), a.begin() + long(luma), [](uint8_t v) { return v == 16; }));
      EXPECT_TRUE(std::all_of(a.begin() + long(luma), a.end(), [](uint8_t v) { return v == 128; }));
    }
  }
  // Only certain sizes are supported, so even ordinary ones such as 160x120 and 1280x720 give 0
  // bytes, as do zero and negative sizes.
  for (auto bad : {std::pair<int32_t, int32_t>{160, 120}, {1280, 720}, {0, 0}, {-176, 144}})
    EXPECT_EQ(SyntheticCamera::frameBytes(bad.first, bad.second, Format::I420), 0u);
}

// Filled on the camera's thread and read on the test's. All vectors grow together under m, so one
// index means the same frame in each of them.
class Recorder {
 public:
  void operator()(const SyntheticCamera::Frame& f) {
    std::lock_guard<std::mutex> lock(m);
    numbers.push_back(f.number);
    stamps.push_back(f.timestamp90k);
    widths.push_back(f.width);
    drawn.push_back(SyntheticCamera::readFrameNumber(f.data, f.width, f.format));
    black.push_back(f.format == Format::I420 && f.data[size_t(f.width) * size_t(f.height) / 2] == 16);
  }
  // Takes m itself, so it must not be called by a thread that already holds m.
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return numbers.size();
  }
  std::mutex m;
  std::vector<uint32_t> numbers, stamps, drawn;
  std::vector<int32_t> widths;
  std::vector<bool> black;
};

TEST(SyntheticCameraThread, FramesInOrderUntilClose) {
  SyntheticCamera camera;
  Recorder rec;
  camera.setSink([&rec](const SyntheticCamera::Frame& f) { rec(f); });
  camera.setPixelFormat(Format::I420);
  EXPECT_FALSE(camera.open(160, 120, 15));
  EXPECT_FALSE(camera.open(176, 144, 0));
  EXPECT_FALSE(camera.open(176, 144, 61));
  EXPECT_FALSE(camera.isOpen());
  // The refused calls above, for size and for rates 0 and 61, leave the camera closed with no
  // rate.
  EXPECT_EQ(camera.frameRate(), 0.0);
  ASSERT_TRUE(camera.open(176, 144, 30));
  EXPECT_FALSE(camera.open(176, 144, 30)) << "already open";
  EXPECT_TRUE(camera.isOpen());
  EXPECT_EQ(camera.frameRate(), 30.0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return rec.count() >= 3; }));
  EXPECT_FALSE(camera.setSize(100, 100));
  ASSERT_TRUE(camera.setSize(352, 288));
  // The new size shows up in a later frame, not at the moment setSize returns, so the test waits
  // for it.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard<std::mutex> lock(rec.m);
    return rec.widths.back() == 352;
  }));
  camera.mute(true);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard<std::mutex> lock(rec.m);
    // An element of vector<bool> is a proxy object. The conversion reads the bit while the lock is
    // held instead of returning the proxy.
    return bool(rec.black.back());
  }));
  camera.close();
  EXPECT_FALSE(camera.isOpen());
  const size_t after = rec.count();
  {
    // The inner block releases the lock before count is called again below, which locks the same
    // mutex.
    std::lock_guard<std::mutex> lock(rec.m);
    for (size_t i = 0; i < rec.numbers.size(); ++i) {
      EXPECT_EQ(rec.numbers[i], i);
      // A muted picture is plain black and carries no number, so only the other frames are
      // compared. The frame's own number keeps counting through the size change and the muting.
      if (!rec.black[i]) EXPECT_EQ(rec.drawn[i], i);
      if (i > 0) EXPECT_GT(rec.stamps[i], rec.stamps[i - 1]);
    }
    // 30 fps: picture n is never made before n x 3000 units of 90 kHz.
    for (size_t i = 0; i < rec.stamps.size(); ++i) EXPECT_GE(rec.stamps[i], i * 3000u);
  }
  // About three frame periods at 30 fps, enough for a thread that was still running to deliver
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.count(), after) << "no frame after close";
  EXPECT_FALSE(camera.setSize(176, 144)) << "closed";

  // Reopening starts the numbers anew.
  camera.mute(false);
  ASSERT_TRUE(camera.open(640, 480, 60));
  ASSERT_TRUE(testsupport::waitUntil([&] { return rec.count() >= after + 2; }));
  camera.close();
  std::lock_guard<std::mutex> lock(rec.m);
  // The recorder is not cleared between the two runs, so index after is the first frame of the
  // second one.
  EXPECT_EQ(rec.numbers[after], 0u);
  EXPECT_EQ(rec.widths[after], 640);
}

}  // namespace

namespace {

TEST(SyntheticCameraThread, EncodedModeGivesKeyFramesOnRequest) {
  SyntheticCamera camera;
  std::mutex m;
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> flags;
  std::vector<uint32_t> numbers;
  camera.setSink([&](const SyntheticCamera::Frame& f) {
    std::lock_guard<std::mutex> lock(m);
    // The bytes are copied because decoding happens only after the camera is closed.
    units.emplace_back(f.data, f.data + f.size);
    flags.push_back(f.flags);
    numbers.push_back(f.number);
  });
  camera.setPixelFormat(Format::H264);
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return units.size();
  };
  ASSERT_TRUE(camera.open(176, 144, 30));
  ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 4; }));
  camera.requestKeyFrame();
  // Key frames are counted from this index on, so the one that opens the stream cannot satisfy the
  // check.
  const size_t asked = count();
  ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= asked + 3; }));
  camera.close();
  std::lock_guard<std::mutex> lock(m);
  // The first picture has all three flag bits set, 25 in total, and the second has none. The loop
  // below recognises key frames by that exact value.
  EXPECT_EQ(flags[0], 1 | 8 | 16);
  EXPECT_EQ(flags[1], 0);
  int keyFrames = 0;
  for (size_t i = asked; i < flags.size(); ++i) keyFrames += flags[i] == (1 | 8 | 16);
  EXPECT_GE(keyFrames, 1) << "the request is honoured";
  // Our decoder reads every picture back with its number.
  Platform::H264Decoder decoder;
  ASSERT_TRUE(decoder.open());
  std::vector<uint8_t> picture;
  // Decoding starts at the first unit and skips none, since pictures between key frames build on
  // earlier ones.
  for (size_t i = 0; i < units.size(); ++i) {
    int32_t w = 0, h = 0;
    bool got = false;
    ASSERT_TRUE(decoder.decode(units[i].data(), units[i].size(), Platform::NalFraming::LengthPrefixed, picture, w,
                               h, got));
    ASSERT_TRUE(got);
    // Checks both dimensions at once: 176 * 1000 + 144 is 176144.
    EXPECT_EQ(w * 1000 + h, 176144);
    // The drawn number must survive lossy encoding, and a match also shows that pictures come out
    // in the order they went in.
    EXPECT_EQ(SyntheticCamera::readFrameNumber(picture.data(), w, Format::I420), numbers[i]);
  }
}

}  // namespace
