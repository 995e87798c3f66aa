#include "SAL/OS/Media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"

using namespace SAL;

namespace {
bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}
// Consecutive values make a moved or missing byte visible. They wrap past 255, since each is
// reduced to eight bits.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}
}  // namespace

TEST(AlignedBlocks, AreSixteenAlignedAndFreed) {
  for (size_t size : {0u, 1u, 15u, 16u, 1000u}) {
    // Size 0 still has to give a real block, because the padding behind the data is usable even
    // then.
    uint8_t* p = static_cast<uint8_t*>(alignedAlloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // The byte just below the block must hold 1 to 16, so code using the block must not write in
    // front of it.
    EXPECT_GE(p[-1], 1);
    EXPECT_LE(p[-1], 16);
    std::memset(p, 0xAB, size + MEDIA_SAMPLE_PADDING);  // room for data and padding
    alignedFree(p);
  }
  alignedFree(nullptr);
}

TEST(MediaSample, ResizeIsDeferredUntilDataIsTouched) {
  MediaSample s;
  s.resize(100);
  // 100 is rounded up to the next multiple of 16, which is 112. The figure is reported before
  // data() has been called, and touching the data doesn't change it.
  EXPECT_EQ(s.capacity(), 112u);
  EXPECT_EQ(s.size(), 100u);
  uint8_t* d = s.data();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 16, 0u);
  // The 512 bytes behind the data must read as zero, so a reader that runs slightly past the end
  // finds no stale content.
  EXPECT_TRUE(allZero(d + 100, 512));
  EXPECT_EQ(s.capacity(), 112u);
  // Shrinking within the capacity takes effect at once and keeps the block.
  s.resize(10);
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(s.data(), d);
  // The zeroed stretch follows the size: after shrinking it has to begin at byte 10, inside what
  // used to be data.
  EXPECT_TRUE(allZero(d + 10, 512));
}

TEST(MediaSample, ClearFreesOnlyLargeBlocks) {
  struct Case {
    uint32_t size;
    bool freed;
  } cases[] = {{300000, true}, {200000, false}, {204800, false}};
  for (const Case& c : cases) {
    MediaSample s;
    s.resize(c.size);
    // resize() alone allocates nothing yet, so the data is touched to give clear() a real block to
    // keep or free.
    ASSERT_NE(s.data(), nullptr);
    s.setFlag(1);
    s.clear();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.getFlag(), 0);
    // The size drops to 0 in every case; the capacity tells whether the block went too. A block of
    // 204800 bytes is still kept for reuse, one of 300000 is given back.
    EXPECT_EQ(s.capacity() == 0, c.freed) << c.size;
  }
  MediaSample s;
  s.resize(64);
  s.data();
  s.clear(true);
  EXPECT_EQ(s.capacity(), 0u) << "freed on request";
}

TEST(MediaSample, SetDataAppendAndErase) {
  MediaSample s;
  const auto src = bytes(40);
  s.setData(src.data(), 40);
  ASSERT_EQ(s.size(), 40u);
  EXPECT_EQ(std::memcmp(s.data(), src.data(), 40), 0);
  EXPECT_TRUE(allZero(s.data() + 40, 512));

  s.append(src.data(), 10);
  ASSERT_EQ(s.size(), 50u);
  EXPECT_EQ(s.data()[40], 1);
  EXPECT_TRUE(allZero(s.data() + 50, 512));

  // Appending the sample's own bytes while it grows.
  s.append(s.data(), 50);
  // Growing can move the block the source pointer refers to, so append() must not lose those bytes
  // before copying them. Both halves being equal shows that it didn't.
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(std::memcmp(s.data() + 50, s.data(), 50), 0);

  s.erase(0, 10);  // removes the first ten bytes
  ASSERT_EQ(s.size(), 90u);
  // The source began 1, 2, 3 and so on, so with ten bytes removed the first one left is 11.
  EXPECT_EQ(s.data()[0], 11);
  s.erase(200, 5);  // past the end: nothing
  EXPECT_EQ(s.size(), 90u);
  s.erase(30, -1);  // negative count cuts
  EXPECT_EQ(s.size(), 30u);
  s.erase(20, 10);  // reaching the end cuts too
  EXPECT_EQ(s.size(), 20u);
  EXPECT_TRUE(allZero(s.data() + 20, 512));

  // Own bytes from inside the block move to the front.
  s.setData(s.data() + 5, 10);
  ASSERT_EQ(s.size(), 10u);
  // The data started at 11 after the earlier erase, so offset 5 holds 16. Source and target share
  // one block here, so the bytes have to be moved without being overwritten or freed first.
  EXPECT_EQ(s.data()[0], 16);
  EXPECT_TRUE(allZero(s.data() + 10, 512));

  // A null source empties the sample even though the size says 5, so no unset bytes are exposed.
  s.setData(nullptr, 5);
  EXPECT_EQ(s.size(), 0u);
}

TEST(MediaSample, TimestampsFollowTheFormatsClockRate) {
  // Time is timestamp * 1000 / clock rate: 16000 at 8000 gives 2000 ms. A format with no rate, or
  // a rate of 0, must give 0 ms instead of dividing by zero.
  struct Case {
    const char* format;
    int64_t timestamp;
    int64_t ms;
  } cases[] = {{"H264/90000", 90000, 1000}, {"H264", 90000, 0}, {"AMR/8000", 16000, 2000}, {"x/0", 5, 0}};
  for (const Case& c : cases) {
    MediaSample s;
    s.setFormat(c.format);
    s.setTimestamp(c.timestamp);
    EXPECT_EQ(s.getTimeMs(), c.ms) << c.format;
  }
  MediaSample s;
  s.setFormat("H264/90000");
  // The reverse conversion: 2000 ms * 90000 / 1000 = 180000 ticks.
  s.setTimeMs(2000);
  EXPECT_EQ(s.getTimestamp(), 180000);
  s.setFormat("PCMU/8000");  // a new format takes its own rate
  s.setTimeMs(1000);
  EXPECT_EQ(s.getTimestamp(), 8000);
  EXPECT_EQ(s.getClockRate(), 8000);
}

TEST(MediaSample, CopySwapAndSwapData) {
  MediaSample a;
  a.setFormat("H264/90000");
  a.setTimestamp(9000);
  a.setFlag(1);
  a.setAttribute(0, 7);
  a.setAttribute(3, 9);
  const auto src = bytes(20);
  a.setData(src.data(), 20);

  MediaSample b(a);
  EXPECT_EQ(b.size(), 20u);
  // The copy has a block of its own, so changing or freeing one sample leaves the other intact.
  EXPECT_NE(b.data(), a.data());
  EXPECT_EQ(std::memcmp(b.data(), src.data(), 20), 0);
  EXPECT_EQ(b.getFormat(), aString("H264/90000"));
  // 9000 ticks at 90000 per second are 100 ms, so the copy took the clock rate along with the
  // timestamp.
  EXPECT_EQ(b.getTimeMs(), 100);
  EXPECT_EQ(b.getFlag(), 1);
  EXPECT_EQ(b.getAttribute(0), 7u);
  EXPECT_EQ(b.getAttribute(3), 9u);

  MediaSample c;
  c.swapData(b);
  EXPECT_EQ(c.size(), 20u);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(c.getFormat(), aString("")) << "swapData leaves the other fields";
  // Before this, c has the bytes and b has the format. A full swap exchanges both, so each ends up
  // with what the other held.
  c.swap(b);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_EQ(c.getFormat(), aString("H264/90000"));

  // reset() goes further than clear(): even this small block is released, and the format is
  // dropped as well.
  b.reset();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.getFormat(), aString(""));
}

TEST(MediaFormats, ClassifyNames) {
  // Names match in any letter case. Audio needs a clock rate after the slash, so plain "L16" is
  // neither audio nor L16, while video names are recognised without one. "MPEG4-GENERIC" is audio
  // at 48000 but not at 90000. Each raw format in the table is also video.
  struct Case {
    const char* name;
    bool audio, l16, video, raw;
  } cases[] = {
      {"MPEG4-GENERIC/90000", false, false, false, false},
      {"mpeg4-generic/48000", true, false, false, false},
      {"MPEG4-GENERIC", false, false, false, false},
      {"h264", false, false, true, false},
      {"VP8/90000", false, false, true, false},
      {"I420", false, false, true, true},
      {"r565", false, false, true, true},
      {"L16/16000", true, true, false, false},
      {"amr-wb/16000", true, false, false, false},
      {"Opus/48000", true, false, false, false},
      {"L16", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAudioFormat(c.name), c.audio) << c.name;
    EXPECT_EQ(isL16Format(c.name), c.l16) << c.name;
    EXPECT_EQ(isVideoFormat(c.name), c.video) << c.name;
    EXPECT_EQ(isRawVideoFormat(c.name), c.raw) << c.name;
  }
  MediaSample s;
  s.setFormat("YV12");
  EXPECT_TRUE(s.isRawVideo());
  EXPECT_FALSE(s.isAudio());
}

TEST(MediaSamplePool, ReusesSamplesAndTheirSmallBlocks) {
  MediaSamplePool pool;
  // get() hands out a bare pointer that the test must give back with put(). size() counts the
  // samples waiting in the pool, not those handed out.
  MediaSample* a = pool.get();
  a->resize(1000);
  uint8_t* block = a->data();
  a->setFlag(1);
  pool.put(a);
  EXPECT_EQ(pool.size(), 1);
  MediaSample* again = pool.get();
  EXPECT_EQ(again, a);
  // A reused sample must look new: size and flag are cleared although the object and its block are
  // the old ones.
  EXPECT_EQ(again->size(), 0u);
  EXPECT_EQ(again->getFlag(), 0);
  again->resize(10);
  EXPECT_EQ(again->data(), block) << "the block was kept";
  // The only pooled sample is in use at this point, so the pool has to supply a second one.
  MediaSample* big = pool.get();
  big->resize(300000);
  big->data();
  pool.put(big);
  pool.put(again);
  EXPECT_EQ(pool.size(), 2);
  pool.clear();
  EXPECT_EQ(pool.size(), 0);
  pool.put(pool.get());  // the destructor frees what is left
}

TEST(MediaFrameAssembler, CutsAStreamIntoFrames) {
  MediaFrameAssembler assembler;
  assembler.setFrameSize(10);
  MediaSample s;
  const auto first = bytes(6, 1);
  s.setData(first.data(), 6);
  // Six bytes are too few for a frame of ten. The assembler takes them over and leaves the sample
  // empty, so the caller can fill it again.
  EXPECT_FALSE(assembler.assemble(s));
  EXPECT_EQ(s.size(), 0u);
  const auto second = bytes(6, 7);
  s.setData(second.data(), 6);
  // Six pending and six new bytes make twelve: ten come back in the same sample and two wait for
  // the next call. The values run on from 1 to 12, so the loop below also proves the order.
  EXPECT_TRUE(assembler.assemble(s));
  ASSERT_EQ(s.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.data()[i], i + 1);
  EXPECT_EQ(assembler.pendingSize(), 2u);

  // A whole frame with nothing pending passes straight through.
  MediaFrameAssembler direct;
  direct.setFrameSize(4);
  MediaSample whole;
  whole.setData(first.data(), 4);
  EXPECT_TRUE(direct.assemble(whole));
  EXPECT_EQ(whole.size(), 4u);
  MediaSample empty;
  MediaFrameAssembler unsized;
  // With no frame size set and no data there is no frame to deliver, so the answer is false.
  EXPECT_FALSE(unsized.assemble(empty));
}

namespace {
// Packs kind and size into one number, for example kind 2 with 33 bytes as 2033, which stays
// readable while sizes are below 1000. The data pointer is never read, so the tests can pass null.
class RecordingHandler : public MediaHandler {
 public:
  void onMediaEvent(int32_t event) override { events.push_back(event); }
  void onMediaData(int32_t kind, const uint8_t*, uint32_t size, uint32_t) override {
    data.push_back(kind * 1000 + int(size));
  }
  std::vector<int> events;
  std::vector<int> data;
};

// Records what reaches the overridden hooks. Methods it leaves out, such as isOpen() and
// getSizes(), are answered by the base class, which one of the tests relies on.
class TestVideoIn : public VideoIn {
 public:
  int getSupportedResolutions(Array<VideoResolution>& out) override {
    out.add(VideoResolution(176, 144));
    return 1;
  }
  bool open(int32_t w, int32_t h, int32_t fps) override {
    opened = std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps);
    return true;
  }
  void setSize(int32_t, int32_t) override {}
  void close() override {}
  std::string opened;
  void applyValue(int32_t v, int32_t w) override { applied = v * 10 + w; }
  void applyParameters(const Array<aString>& pieces, void*) override {
    // Pieces from an earlier call are dropped, so the list shows the latest parameters alone.
    received.clear();
    for (int i = 0; i < pieces.size(); ++i) received.push_back(pieces[i].c_str());
  }
  int applied = 0;
  std::vector<std::string> received;
};

std::vector<std::string> preference() {
  Array<VideoResolution> out;
  const int n = VideoIn::getResolutionsPreference(out);
  std::vector<std::string> sizes;
  for (int i = 0; i < out.size(); ++i) sizes.push_back(std::to_string(out[i].width) + "x" + std::to_string(out[i].height));
  EXPECT_EQ(n, int(sizes.size()));
  return sizes;
}
}  // namespace

TEST(VideoIn, HandlersValuesAndParameters) {
  SmartPtr<TestVideoIn> in;
  in.attach(new TestVideoIn);
  SmartPtr<RecordingHandler> primary;
  primary.attach(new RecordingHandler);
  SmartPtr<RecordingHandler> secondary;
  secondary.attach(new RecordingHandler);

  in->notifyPrimaryHandler(1);  // no handler: nothing
  in->setPrimaryHandler(primary.get());
  // The temporary pointer to the forwarder ends with this statement, so the camera must hold the
  // forwarder itself for the later notifications to arrive.
  in->setSecondaryHandler(MediaHandlerForwarder::create(secondary.get()).get());
  EXPECT_EQ(in->getPrimaryHandler().get(), primary.get());
  in->notifyPrimaryHandler(5);
  in->notifyPrimaryHandler(2, nullptr, 33, 0);
  in->notifySecondaryHandler(6);
  in->notifySecondaryHandler(3, nullptr, 44, 1);
  // Only 5 is present: the event 1 sent before a handler was set is dropped, not saved for later.
  EXPECT_EQ(primary->events, std::vector<int>{5});
  EXPECT_EQ(primary->data, std::vector<int>{2033});
  EXPECT_EQ(secondary->events, std::vector<int>{6}) << "through the forwarder";
  EXPECT_EQ(secondary->data, std::vector<int>{3044});

  in->setValue(4, 2);
  // The first argument of setValue() is stored as the second value. The hook gets both in the
  // order given, so 4 * 10 + 2 is 42.
  EXPECT_EQ(in->getSecondValue(), 4);
  EXPECT_EQ(in->applied, 42);
  in->setFirstValue(9);
  EXPECT_EQ(in->getFirstValue(), 9);
  in->setValuePair(3, 5);
  int32_t a = 0, b = 0;
  in->getValuePair(a, b);
  EXPECT_EQ(a * 10 + b, 35);

  // Three bars separate pieces, while two bars remain part of a piece. The separator at the end
  // yields an empty last piece, and a text without one arrives as a single piece.
  in->setParameters("a|||bb||c|||", nullptr);
  EXPECT_EQ(in->received, (std::vector<std::string>{"a", "bb||c", ""}));
  in->setParameters("single", nullptr);
  EXPECT_EQ(in->received, (std::vector<std::string>{"single"}));
  in->setPrimaryHandler(nullptr);
  in->setSecondaryHandler(nullptr);
}

namespace {
SmartPtr<VideoIn> makeTestVideoIn() {
  SmartPtr<VideoIn> in;
  in.attach(new TestVideoIn);
  return in;
}
}  // namespace

TEST(VideoIn, CreateInstanceUsesTheInstalledMaker) {
  EXPECT_FALSE(VideoIn::createInstance()) << "no maker: no camera";
  // setMaker() returns the maker it replaces, null here, so a caller can put the earlier one back.
  EXPECT_EQ(VideoIn::setMaker(&makeTestVideoIn), nullptr);
  SmartPtr<VideoIn> camera = VideoIn::createInstance();
  ASSERT_TRUE(camera);
  EXPECT_NE(camera.get(), VideoIn::createInstance().get()) << "a new camera each time";
  // The base answers what a camera does not know.
  EXPECT_FALSE(camera->isOpen());
  EXPECT_EQ(camera->getFrameRate(), 0.0);
  // Different start values summing to 10 reveal a change to any single one: a failed getSizes()
  // must leave its outputs alone.
  int32_t w = 1, h = 2, nw = 3, nh = 4;
  EXPECT_FALSE(camera->getSizes(w, h, nw, nh));
  EXPECT_EQ(w + h + nw + nh, 10);
  ASSERT_TRUE(camera->open(176, 144, 15));
  // The cast is valid because the installed maker creates this very class.
  EXPECT_EQ(static_cast<TestVideoIn*>(camera.get())->opened, "176x144@15");
  EXPECT_EQ(VideoIn::setMaker(nullptr), &makeTestVideoIn);
  EXPECT_FALSE(VideoIn::createInstance());
}

TEST(VideoIn, ResolutionPreferenceFromConfiguration) {
  // Empties the shared store so that the built-in choices apply; settings from other tests would
  // otherwise change the list.
  ConfigurationStore::clear();
  EXPECT_EQ(preference(), (std::vector<std::string>{"352x288", "320x240", "176x144"}));
  ConfigurationStore::setInt("VideoIn.VGA", 1);
  EXPECT_EQ(preference(), (std::vector<std::string>{"640x480", "352x288", "320x240", "176x144"}));
  // Setting 0 removes a size that is on by default, just as 1 adds one that is off.
  ConfigurationStore::setInt("VideoIn.QCIF", 0);
  EXPECT_EQ(preference(), (std::vector<std::string>{"640x480", "352x288", "320x240"}));
  ConfigurationStore::setInt("VideoIn.1920x1080", 1);  // the size key is the name key's default
  ConfigurationStore::setInt("VideoIn.Custom.Width", 100);
  ConfigurationStore::setInt("VideoIn.Custom.Height", 50);
  // The custom size comes first although it is the smallest; the others follow from largest to
  // smallest.
  EXPECT_EQ(preference(), (std::vector<std::string>{"100x50", "1920x1080", "640x480", "352x288", "320x240"}));
  ConfigurationStore::clear();
  // Swapping width and height doesn't matter for equality, so the same size in portrait and
  // landscape counts as one.
  EXPECT_TRUE(VideoResolution(640, 480) == VideoResolution(480, 640));
  EXPECT_TRUE(VideoResolution(176, 144) < VideoResolution(320, 240));
}
