// The video input over the synthetic camera: made by the installed maker,
// pictures to the sink in the capture format and to the preview in its own
// pixel format, sizes and frame rate, nothing after close.
#include "SAL/OS/SyntheticVideoIn.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Platform/SyntheticCamera.h"
#include "SAL/OS/MediaSampleHandler.h"
#include "tests/support/WaitUntil.h"

namespace {

using Platform::SyntheticCamera;

// Two tests run a synthetic camera into a pair of recorders, one set as primary handler and one as
// secondary, then compare what each was given. The recorders append to parallel vectors under
// their mutex while the test thread polls count(). The handlers are set before open(), and the
// vectors are read directly only after close(), with both mutexes held. The fixture resets the
// maker that the first test installs.
class SampleRecorder : public SAL::MediaSampleHandler, public SAL::MediaHandler {
 public:
  void onMediaEvent(int32_t) override {}
  void onMediaSample(SAL::MediaSample& sample) override {
    std::lock_guard<std::mutex> lock(m);
    formats.push_back(sample.getFormat().c_str());
    sizes.push_back(sample.size());
    times.push_back(sample.getTimeMs());
    const bool rgb = formats.back() == "RGB3";
    // The row width is fixed at 176, so this recorder suits only captures opened at that width.
    numbers.push_back(SyntheticCamera::readFrameNumber(sample.data(), 176,
                                                       rgb ? SyntheticCamera::PixelFormat::Rgb24
                                                           : SyntheticCamera::PixelFormat::I420));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return formats.size();
  }
  std::mutex m;
  std::vector<std::string> formats;
  std::vector<uint32_t> sizes, numbers;
  std::vector<int64_t> times;
};

class SyntheticVideoInput : public ::testing::Test {
 protected:
  // The maker is static state that outlives a test, so it is reset here, where it also runs after
  // a failed ASSERT.
  void TearDown() override { SAL::VideoIn::setMaker(nullptr); }
};

TEST_F(SyntheticVideoInput, SinkAndPreviewTakeThePicturesInTheirFormats) {
  SAL::SyntheticVideoIn::install();
  SAL::SmartPtr<SAL::VideoIn> camera = SAL::VideoIn::createInstance();
  ASSERT_TRUE(camera);
  SAL::Array<SAL::VideoResolution> sizes;
  ASSERT_EQ(camera->getSupportedResolutions(sizes), 4);
  // Width and height are packed into one number: 176 * 1000 + 144 = 176144.
  EXPECT_EQ(sizes[0].width * 1000 + sizes[0].height, 176144);
  EXPECT_EQ(sizes[3].width * 1000 + sizes[3].height, 640480);

  SAL::SmartPtr<SampleRecorder> sink, preview;
  sink.attach(new SampleRecorder);
  preview.attach(new SampleRecorder);
  camera->setPrimaryHandler(sink.get());
  camera->setSecondaryHandler(preview.get());
  camera->setPixelFormat("RGB3");
  int32_t w = 0, h = 0, nw = 0, nh = 0;
  EXPECT_FALSE(camera->getSizes(w, h, nw, nh)) << "closed";
  // A refused size must leave the camera able to open with a supported one, as the next line does.
  EXPECT_FALSE(camera->open(100, 100, 15));
  ASSERT_TRUE(camera->open(176, 144, 15));
  EXPECT_TRUE(camera->isOpen());
  EXPECT_EQ(camera->getFrameRate(), 15.0);
  ASSERT_TRUE(camera->getSizes(w, h, nw, nh));
  EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(nw) + "x" + std::to_string(nh),
            "176x144 640x480");
  ASSERT_TRUE(testsupport::waitUntil([&] { return preview->count() >= 3; }));
  camera->close();
  EXPECT_FALSE(camera->isOpen());
  const size_t sent = sink->count();
  // At 15 fps a picture is due about every 67 ms, so 150 ms leaves room for two more if the camera
  // were still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(sink->count(), sent) << "nothing after close";

  // Held to the end of the test. count() takes the same non-recursive mutex, so it must not be
  // called from here on.
  std::lock_guard<std::mutex> a(sink->m);
  std::lock_guard<std::mutex> b(preview->m);
  ASSERT_EQ(sink->formats.size(), preview->formats.size());
  for (size_t i = 0; i < sink->formats.size(); ++i) {
    EXPECT_EQ(sink->formats[i], "I420");
    // I420 has one full plane and two quarter planes: 25344 * 3 / 2 = 38016 bytes, against 76032
    // for RGB3.
    EXPECT_EQ(sink->sizes[i], 176u * 144u * 3u / 2u);
    EXPECT_EQ(preview->formats[i], "RGB3");
    EXPECT_EQ(preview->sizes[i], 176u * 144u * 3u);
    // Number equals index, so numbering starts at 0 and no picture is lost, repeated or swapped.
    EXPECT_EQ(sink->numbers[i], i);
    EXPECT_EQ(preview->numbers[i], i) << "the same picture";
    if (i > 0) EXPECT_GE(sink->times[i], sink->times[i - 1]);
  }
  // 15 fps: picture n is never made before n x 66.7 ms.
  for (size_t i = 0; i < sink->times.size(); ++i) EXPECT_GE(sink->times[i], int64_t(i) * 66);
  // Locals are destroyed in reverse order, the recorders before the camera, so the camera must let
  // go of them first.
  camera->setPrimaryHandler(nullptr);
  camera->setSecondaryHandler(nullptr);
}

class FlagRecorder : public SAL::MediaSampleHandler, public SAL::MediaHandler {
 public:
  void onMediaEvent(int32_t) override {}
  void onMediaSample(SAL::MediaSample& sample) override {
    std::lock_guard<std::mutex> lock(m);
    formats.push_back(sample.getFormat().c_str());
    flags.push_back(sample.getFlag());
    stamps.push_back(sample.getTimestamp());
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return flags.size();
  }
  std::mutex m;
  std::vector<std::string> formats;
  std::vector<uint8_t> flags;
  std::vector<int64_t> stamps;
};

TEST_F(SyntheticVideoInput, EncodedCaptureHonoursKeyFrameRequests) {
  SAL::SmartPtr<SAL::SyntheticVideoIn> camera;
  // Built directly, not through the maker, because the encoded format is a constructor argument.
  camera.attach(new SAL::SyntheticVideoIn("H264/90000"));
  SAL::SmartPtr<FlagRecorder> sink, preview;
  sink.attach(new FlagRecorder);
  preview.attach(new FlagRecorder);
  camera->setPrimaryHandler(sink.get());
  camera->setSecondaryHandler(preview.get());
  ASSERT_TRUE(camera->open(176, 144, 30));
  ASSERT_TRUE(testsupport::waitUntil([&] { return sink->count() >= 3; }));
  camera->requestKeyFrame();
  const size_t asked = sink->count();
  ASSERT_TRUE(testsupport::waitUntil([&] { return sink->count() >= asked + 3; }));
  camera->close();
  std::lock_guard<std::mutex> a(sink->m);
  std::lock_guard<std::mutex> b(preview->m);
  EXPECT_EQ(sink->formats[0], "H264/90000");
  // The whole byte is compared: 1 | 8 | 16 = 25 on the first picture, without any request, and 0
  // on the second.
  EXPECT_EQ(sink->flags[0], 1 | 8 | 16);
  EXPECT_EQ(sink->flags[1], 0);
  int keys = 0;
  // Each match adds 1. Starting at asked, which is at least 3, keeps the opening key frame out of
  // the count.
  for (size_t i = asked; i < sink->flags.size(); ++i) keys += sink->flags[i] == (1 | 8 | 16);
  EXPECT_GE(keys, 1);
  // Strictly increasing, so two pictures sharing a timestamp fail.
  for (size_t i = 1; i < sink->stamps.size(); ++i) EXPECT_GT(sink->stamps[i], sink->stamps[i - 1]);
  // Guards the index below, since the waits above watched only the sink. No pixel format was set
  // in this test, so RGB3 is what the preview gets by default.
  ASSERT_FALSE(preview->formats.empty());
  EXPECT_EQ(preview->formats[0], "RGB3") << "the preview stays raw";
  camera->setPrimaryHandler(nullptr);
  camera->setSecondaryHandler(nullptr);
}

}  // namespace
