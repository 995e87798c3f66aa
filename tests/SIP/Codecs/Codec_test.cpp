// The codec base (sample loop, chunks, error latching, pool, statistics), the
// video decoder's key-frame wait, the factory's creators and the transcoder.
#include "SIP/Codecs/Codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/MediaFormat.h"
#include "SIP/Codecs/Transcoder.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPRecords.h"
#include "support/LogCapture.h"

namespace {

// Takes the length from the sample, so zero bytes inside H.264 data survive the copy.
std::string bytesOf(SAL::MediaSample& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// The flag stands for the key-frame mark in the video tests: 1 for a key frame, 0 for a delta
// frame.
SAL::MediaSample sampleOf(const std::string& bytes, const char* format, uint8_t flag = 0) {
  SAL::MediaSample s;
  s.setFormat(format);
  s.setData(bytes.data(), uint32_t(bytes.size()));
  s.setFlag(flag);
  return s;
}

// Copies its input, optionally through a byte map, and records each chunk.
template <typename Base>
class CopyCodec : public Base {
 public:
  // A null format makes getFormats() add nothing, so the codec offers no format to a transcoder. A
  // frame size of 0 hands each input to process() whole instead of cutting it into chunks.
  CopyCodec(const char* format, uint32_t frameSize = 0) : m_format(format), m_frameSize(frameSize) {}
  bool init(const char* in, const char* out) override {
    // The this-> is needed: Base is a template parameter, so the compiler does not look up plain
    // inherited names in it.
    this->m_inputType = in;
    this->m_outputType = out;
    inits.emplace_back(std::string(in) + ">" + out);
    return initOk;
  }
  bool stop() override {
    ++stops;
    return true;
  }
  bool canProcess(SAL::MediaSample&) override { return ready; }
  // The chunk is recorded before the suffix is added, so `chunks` shows what the codec was fed and
  // the output shows what it made of it. The output is filled even when processOk is false, which
  // lets a test prove that the base discards it.
  bool process(SAL::MediaSample& in, SAL::MediaSample& out) override {
    std::string b = bytesOf(in);
    chunks.push_back(b);
    if (!suffix.empty()) b += suffix;
    out.setData(b.data(), uint32_t(b.size()));
    return processOk;
  }
  void getFormats(SAL::Array<aString>& out) override {
    if (m_format) out.add(aString(m_format));
  }
  uint32_t getInputFrameSize() override { return m_frameSize; }
  int32_t getFrameDuration() override { return 0; }

  const char* m_format;
  uint32_t m_frameSize;
  bool ready = true;
  bool initOk = true;
  bool processOk = true;
  std::string suffix;
  std::vector<std::string> chunks;
  std::vector<std::string> inits;
  int stops = 0;
};

// The end of a chain. It copies what it needs out of each sample, because the sample goes back to
// the codec's pool and may be filled again. The vectors grow together, so one index means the same
// sample in all of them.
class Collect : public SAL::MediaSampleHandler {
 public:
  void onMediaSample(SAL::MediaSample& s) override {
    samples.push_back(bytesOf(s));
    formats.emplace_back(s.getFormat().c_str());
    times.push_back(s.getTimeMs());
    stamps.push_back(s.getTimestamp());
    // The mark is set after recording, so the marked sample still counts as delivered. The codec
    // finds it on the sample once this call returns.
    if (errorToSet) setMediaError(s, errorToSet);
  }
  void setExtraData(const uint8_t* data, uint32_t length) override {
    extra.assign(reinterpret_cast<const char*>(data), length);
  }
  std::vector<std::string> samples;
  std::vector<std::string> formats;
  std::vector<int64_t> times;
  std::vector<int64_t> stamps;
  std::string extra;
  uint32_t errorToSet = 0;
};

class Errors : public SIP::CodecEventListener {
 public:
  void onMediaError(uint32_t code) override { codes.push_back(code); }
  std::vector<uint32_t> codes;
};

// The argument types are deduced and passed by value. A nullptr therefore keeps its own type and
// still converts to the const char* that CopyCodec takes.
template <typename T, typename... A>
SAL::SmartPtr<T> make(A... args) {
  SAL::SmartPtr<T> p;
  p.attach(new T(args...));
  return p;
}

using Plain = CopyCodec<SIP::Codec>;
using Decoder = CopyCodec<SIP::VideoDecoder>;

}  // namespace

TEST(Codec, ChunksOfTheInputFrameSize) {
  auto codec = make<Plain>("L16/8000", 320u);
  auto out = make<Collect>();
  codec->init("L16/8000", "PCMU/8000");
  codec->setHandler(out.get());
  // The inputs add up to 1000 bytes, which is 3 * 320 + 40. The first leaves 200 buffered, the
  // second makes 400, so one chunk and 80 left, and the third makes 680, so two chunks and 40
  // left.
  for (size_t n : {200u, 200u, 600u}) {
    SAL::MediaSample s = sampleOf(std::string(n, 'x'), "L16/8000");
    codec->onMediaSample(s);
    EXPECT_EQ(s.size(), 0u);  // the input is used up
  }
  ASSERT_EQ(codec->chunks.size(), 3u);
  for (const std::string& c : codec->chunks) EXPECT_EQ(c.size(), 320u);
  // 40 bytes stay buffered: 280 more make one more chunk.
  SAL::MediaSample s = sampleOf(std::string(280, 'y'), "L16/8000");
  codec->onMediaSample(s);
  ASSERT_EQ(codec->chunks.size(), 4u);
  // A chunk may span two inputs, and the older bytes come first.
  EXPECT_EQ(codec->chunks[3], std::string(40, 'x') + std::string(280, 'y'));
  // Every output carries the codec's output type and goes back to the pool.
  ASSERT_EQ(out->formats.size(), 4u);
  EXPECT_EQ(out->formats[0], "PCMU/8000");
  // Four outputs leave one free sample: each went back before the next was needed, so the same one
  // served them all.
  EXPECT_EQ(codec->getFreeSampleCount(), 1);
}

// The output carries the input's timestamp exactly, also one that falls
// between two whole milliseconds; its time in ms follows from it.
TEST(Codec, OutputKeepsTheInputTimestamp) {
  auto codec = make<Plain>("H264/90000");
  auto out = make<Collect>();
  codec->init("H264/90000", "H264/90000");
  codec->setHandler(out.get());
  // At 90 ticks per millisecond, 183000 and 183001 both fall into millisecond 2033. Going back
  // from 2033 ms would give 182970, so a timestamp rebuilt from milliseconds would fail here.
  for (int64_t stamp : {180000, 183000, 183001}) {
    SAL::MediaSample s = sampleOf("frame", "H264/90000");
    s.setTimestamp(stamp);
    codec->onMediaSample(s);
  }
  ASSERT_EQ(out->stamps.size(), 3u);
  EXPECT_EQ(out->stamps, (std::vector<int64_t>{180000, 183000, 183001}));
  EXPECT_EQ(out->times, (std::vector<int64_t>{2000, 2033, 2033}));
}

TEST(Codec, WholeInputTimesAndStatistics) {
  auto codec = make<Plain>("H264/90000");
  auto out = make<Collect>();
  codec->init("H264/90000", "YUV/90000");
  codec->setHandler(out.get());
  SAL::MediaSample s = sampleOf("frame", "H264/90000");
  s.setTimestamp(180000);
  codec->onMediaSample(s);
  ASSERT_EQ(out->samples.size(), 1u);
  EXPECT_EQ(out->samples[0], "frame");
  EXPECT_EQ(out->times[0], 2000);
  // A failed call and an empty output reach nobody.
  codec->processOk = false;
  codec->onMediaSample(s);
  codec->processOk = true;
  codec->suffix = "";
  SAL::MediaSample empty = sampleOf("", "H264/90000");
  codec->onMediaSample(empty);
  EXPECT_EQ(out->samples.size(), 1u);
  const std::string stats = codec->formatStatistics().c_str();
  // rfind() with position 0 tests for a prefix. Only the fixed parts of the text are compared,
  // since the measured times differ from run to run.
  EXPECT_EQ(stats.rfind("stats for 'H264/90000' => 'YUV/90000': 2 calls (", 0), 0u) << stats;
  EXPECT_NE(stats.find("Failed 1 calls ("), std::string::npos) << stats;
  EXPECT_NE(stats.find("% of CPU)"), std::string::npos) << stats;
}

TEST(Codec, NotReadyAndMediaErrorsLatch) {
  testsupport::LogCapture logs("sip.codec");
  auto codec = make<Plain>("H264/90000");
  auto out = make<Collect>();
  auto errors = make<Errors>();
  codec->init("H264/90000", "YUV/90000");
  codec->setHandler(out.get());
  codec->setEventListener(errors.get());
  // Not being ready only drops the sample. It latches nothing and the listener hears nothing,
  // unlike the media error that follows.
  codec->ready = false;
  SAL::MediaSample s = sampleOf("a", "H264/90000");
  codec->onMediaSample(s);
  EXPECT_TRUE(logs.contains("encoder or decoder is not ready (input type H264/90000, output type YUV/90000)"));
  codec->ready = true;
  SAL::MediaSample bad = sampleOf("b", "H264/90000");
  SAL::MediaSampleHandler::setMediaError(bad, 7);
  codec->onMediaSample(bad);
  EXPECT_TRUE(logs.contains("Input marked media error 7"));
  // This sample carries no mark of its own; the error latched from the one before is what stops
  // it.
  codec->onMediaSample(s);
  EXPECT_TRUE(logs.contains("Cannot proceed due to previous media error 7"));
  EXPECT_TRUE(codec->chunks.empty());
  // The listener is told once, when the error latches, and not again for the sample refused
  // afterwards.
  EXPECT_EQ(errors->codes, std::vector<uint32_t>{7});

  // The next stage marks an error on the output sample.
  auto second = make<Plain>("H264/90000");
  // A fresh codec is needed, because the first one keeps its latched error 7. Both share the
  // listener, so its codes add up to 7 and 9.
  second->init("H264/90000", "YUV/90000");
  second->setHandler(out.get());
  second->setEventListener(errors.get());
  out->errorToSet = 9;
  second->onMediaSample(s);
  // With the handler's mark switched off again, only the latch can refuse the second sample. That
  // is why a single chunk is expected.
  out->errorToSet = 0;
  second->onMediaSample(s);
  EXPECT_TRUE(logs.contains("Handler reported media error 9"));
  EXPECT_EQ(second->chunks.size(), 1u);
  EXPECT_EQ(second->getLatchedMediaError(), 9u);
  EXPECT_EQ(errors->codes, (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(codec->setParameter(1, 2, "x"), 0);
  EXPECT_TRUE(logs.contains("(1, 2, x) - NOT IMPLEMENTED"));
}

TEST(VideoDecoder, WaitsForKeyFramesAfterLoss) {
  testsupport::LogCapture logs("sip.videodecoder");
  for (int stopOnLoss : {1, 0}) {
    SAL::ConfigurationStore::setInt("Video.StopDecodingOnFrameLoss", stopOnLoss);
    auto dec = make<Decoder>("H264/90000");
    dec->init("H264/90000", "YUV/90000");
    EXPECT_TRUE(dec->isWaitingForKeyFrame());
    SAL::MediaSample delta = sampleOf("d", "H264/90000", 0);
    SAL::MediaSample key = sampleOf("k", "H264/90000", 1);
    // A new decoder waits, so the first delta frame is dropped, the key frame ends the wait and
    // the next delta frame passes. After the loss, setting 1 starts the wait again and drops the
    // following delta frame, while setting 0 lets it through. The last key frame passes either
    // way.
    dec->onMediaSample(delta);
    dec->onMediaSample(key);
    dec->onMediaSample(delta);
    dec->onPacketsLost(3);
    dec->onMediaSample(delta);
    dec->onMediaSample(key);
    const std::vector<std::string> expected =
        stopOnLoss ? std::vector<std::string>{"k", "d", "k"} : std::vector<std::string>{"k", "d", "d", "k"};
    EXPECT_EQ(dec->chunks, expected) << stopOnLoss;
    dec->countFrame();
    EXPECT_GE(dec->getFrameRate(), 0.0);
  }
  EXPECT_TRUE(logs.contains("(3), waiting for key frame"));
  // The setting is shared by the whole process and the loop leaves it at 0, which would carry over
  // into later tests.
  SAL::ConfigurationStore::setInt("Video.StopDecodingOnFrameLoss", 1);
}

namespace {

class Pcmu : public SIP::AudioMediaFormat {
 public:
  Pcmu() : AudioMediaFormat("PCMU") {}
  bool isAvailable() override { return true; }
  // The null check comes first because building a std::string from a null pointer is undefined.
  // The match is exact, so "PCMU/8000/1" would not be accepted here.
  bool matches(const char* name) override { return name && std::string(name) == "PCMU/8000"; }
};

SIP::SDPAttributeList formatWith(const char* rtpmap) {
  SIP::SDPAttributeList list;
  if (rtpmap) list.add(SIP::SDPAttribute("rtpmap", rtpmap));
  return list;
}

}  // namespace

TEST(MediaFormatFactory, CreatorsByFormatAndAudioFormats) {
  // Two captures, because the audio format logs under a name of its own.
  testsupport::LogCapture logs("sip.codec.formatfactory");
  testsupport::LogCapture audio("sip.codec.audioformat");
  SIP::MediaFormatFactory factory;
  SIP::MediaFormatFactory::registerInternalCodecs();
  SIP::MediaFormatFactory::addMediaFormat(new Pcmu);
  // The static calls fill the list that this object counts, here the H.264 format and Pcmu.
  EXPECT_EQ(factory.getFormatCount(), 2);

  SAL::SmartPtr<SIP::RTPPacker> packer;
  // The cast gives the null pointer its type, so that the form taking an attribute list is called.
  SIP::MediaFormatFactory::createPacker(packer, static_cast<const SIP::SDPAttributeList*>(nullptr));
  EXPECT_TRUE(logs.contains("Null pointer"));
  const SIP::SDPAttributeList h264 = formatWith("H264/90000");
  // The H.264 format creates through the media sessions' form only.
  SIP::MediaFormatFactory::createPacker(packer, &h264);
  EXPECT_FALSE(packer);
  EXPECT_TRUE(logs.contains("Can't create: H264/90000"));
  SAL::SmartPtr<SIP::Codec> codec;
  const SIP::SDPAttributeList vp8 = formatWith("VP8/90000");
  SIP::MediaFormatFactory::createDecoder(codec, &vp8);
  // An unknown format and a known one that lacks the creator fail with different messages: VP8 is
  // not found, whereas H264 above is found but can't create.
  EXPECT_TRUE(logs.contains("Format not found: VP8/90000"));
  SIP::MediaFormatFactory::createEncoder(codec, "H264/90000", &h264);
  EXPECT_TRUE(codec) << "the libopenh264 encoder";
  codec = nullptr;
  SIP::MediaFormatFactory::createPacker(packer, "H264/90000", &h264);
  EXPECT_TRUE(packer);

  // The pointer still holds the H.264 packer from the call before, so the check that follows also
  // shows that a failed creation clears it.
  SIP::MediaFormatFactory::createPacker(packer, "PCMU/8000", &h264);
  EXPECT_FALSE(packer);
  SIP::MediaFormatFactory::createDecoder(codec, "PCMU/8000", &h264);
  EXPECT_TRUE(audio.contains("Not applicable for audio"));
  // The trailing "/1" is the channel count of an rtpmap value. The factory must cut it off before
  // the lookup, or Pcmu would not match and the message would be "Format not found".
  const SIP::SDPAttributeList pcmu = formatWith("PCMU/8000/1");
  SAL::SmartPtr<SIP::RTPUnpacker> unpacker;
  SIP::MediaFormatFactory::createUnpacker(unpacker, &pcmu);
  EXPECT_TRUE(logs.contains("Can't create: PCMU/8000"));

  SAL::SmartPtr<SIP::VoiceConfig> voice;
  SIP::MediaFormatFactory::getVoiceConfigIn(voice, "AMR/8000", 1);
  EXPECT_TRUE(logs.contains("getVoiceConfigIn(): Format not found: AMR/8000"));
  SIP::MediaFormatFactory::getVoiceConfigOut(voice, "H264/90000");
  EXPECT_FALSE(voice);
  EXPECT_TRUE(logs.contains("Can't create: H264/90000"));
  SIP::MediaFormat* f = SIP::MediaFormatFactory::getMediaFormat("PCMU/8000");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->getMediaType(), 1);
  // Pcmu hands its base only the name, so the clock rate comes from the audio base class.
  EXPECT_EQ(f->getClockRate(), 8000);
  EXPECT_EQ(f->getCapability(0), 0);
}

namespace {

// A converter between two middle formats: appends "+c".
void makeConverter(SAL::SmartPtr<SIP::Codec>& out) {
  auto c = make<Plain>(nullptr);
  c->suffix = "+c";
  // `out` needs a reference of its own, since `c` gives up its reference when the function
  // returns.
  out = c.get();
}

// The transcoder gets only a pointer to the table, so the row of nulls marks its end.
const SIP::TransformationEntry kTable[] = {{"M1", "M2", &makeConverter}, {nullptr, nullptr, nullptr}};

}  // namespace

TEST(Transcoder, ChainsRoutesAndPassThrough) {
  testsupport::LogCapture logs("sip.codec.transcoder");
  auto out = make<Collect>();
  {
    // Equal formats: untouched, configuration data included.
    auto first = make<Plain>("M");
    auto second = make<Plain>("M");
    SAL::SmartPtr<SIP::Transcoder> t;
    SIP::Transcoder::create(t, first.get(), second.get());
    ASSERT_TRUE(t->Init("A", "A"));
    t->setHandler(out.get());
    SAL::MediaSample s = sampleOf("raw", "A");
    t->onMediaSample(s);
    t->setExtraData(reinterpret_cast<const uint8_t*>("cfg"), 3);
    EXPECT_EQ(out->samples, std::vector<std::string>{"raw"});
    EXPECT_EQ(out->extra, "cfg");
    // With equal formats neither codec is even initialized; samples and configuration data go
    // straight to the handler.
    EXPECT_TRUE(first->inits.empty());
  }
  out->samples.clear();
  {
    // The two codecs meet on "M": A -> M -> B.
    auto first = make<Plain>("M");
    first->suffix = "+1";
    auto second = make<Plain>("M");
    second->suffix = "+2";
    SAL::SmartPtr<SIP::Transcoder> t;
    SIP::Transcoder::create(t, first.get(), second.get());
    ASSERT_TRUE(t->Init("A", "B"));
    EXPECT_EQ(first->inits, std::vector<std::string>{"A>M"});
    EXPECT_EQ(second->inits, std::vector<std::string>{"M>B"});
    t->setHandler(out.get());
    SAL::MediaSample s = sampleOf("x", "A");
    t->onMediaSample(s);
    // The order of the suffixes proves the order of the codecs: "x" becomes "x+1" in format M,
    // then "x+1+2" in format B.
    EXPECT_EQ(out->samples, std::vector<std::string>{"x+1+2"});
    EXPECT_EQ(out->formats.back(), "B");
    SAL::MediaSample odd = sampleOf("?", "Q");
    t->onMediaSample(odd);
    EXPECT_TRUE(logs.contains("Unknown format received 'Q'"));
    EXPECT_EQ(out->samples.size(), 1u);
    // The transcoder goes away without stop: the codecs hold no reference to it.
  }
  out->samples.clear();
  {
    // Codecs that offer no formats; then formats only a converter bridges.
    auto none = make<Plain>(nullptr);
    auto first = make<Plain>("M1");
    auto second = make<Plain>("M2");
    SAL::SmartPtr<SIP::Transcoder> t;
    SIP::Transcoder::create(t, none.get(), second.get());
    // With no format on offer from the first codec there is nothing to meet on, so Init() fails.
    EXPECT_FALSE(t->Init("A", "B"));
    EXPECT_TRUE(logs.contains("Can't find a transformation chain from A to B"));
    SIP::Transcoder::create(t, first.get(), second.get());
    // M1 and M2 differ and no table is set yet, so this fails as well. The same pair succeeds once
    // the table offers M1 to M2.
    EXPECT_FALSE(t->Init("A", "B"));
    SIP::Transcoder::setTransformationTable(kTable);
    SIP::Transcoder::create(t, first.get(), second.get());
    ASSERT_TRUE(t->Init("A", "B"));
    // The table is shared by all transcoders, so it is taken away again at once. The chain built
    // by Init() holds its converter already and works on without it.
    SIP::Transcoder::setTransformationTable(nullptr);
    EXPECT_TRUE(logs.contains("Transformation M1 => M2"));
    EXPECT_EQ(t->getConverterCount(), 1);
    t->setHandler(out.get());
    SAL::MediaSample s = sampleOf("y", "A");
    t->onMediaSample(s);
    // The route is A, M1, M2, B. The two codecs add nothing here, so the single "+c" shows that
    // the converter ran exactly once.
    EXPECT_EQ(out->samples, std::vector<std::string>{"y+c"});
    // The failed Init() above used the same codec and may have stopped it too, so only the
    // increase is checked.
    const int stopsBefore = first->stops;
    EXPECT_TRUE(t->stop());
    EXPECT_EQ(first->stops, stopsBefore + 1);
    EXPECT_EQ(t->getConverterCount(), 0);
  }
  {
    // A first codec whose output format equals the input format is not fed
    // its own output again.
    auto first = make<Plain>("A");
    auto second = make<Plain>("A");
    SAL::SmartPtr<SIP::Transcoder> t;
    SIP::Transcoder::create(t, first.get(), second.get());
    // The first codec turns A into A and the second A into B. A route chosen by the sample's
    // format alone would send the first codec's output back to it without end.
    ASSERT_TRUE(t->Init("A", "B"));
    t->setHandler(out.get());
    out->samples.clear();
    SAL::MediaSample s = sampleOf("z", "A");
    t->onMediaSample(s);
    EXPECT_EQ(first->chunks.size(), 1u);
    EXPECT_EQ(out->samples, std::vector<std::string>{"z"});
  }
}

namespace {

class PlatformDecoder : public SIP::H264Decoder {
 public:
  bool init(const char*, const char*) override { return true; }
  bool stop() override { return true; }
  bool canProcess(SAL::MediaSample&) override { return true; }
  bool process(SAL::MediaSample& in, SAL::MediaSample& out) override {
    // Rewrites the sample in place, so it has to come before the copy to the output.
    toStartCodes(in);
    out.setData(in.data(), in.size());
    return true;
  }
};

// Fills in what the encoder base leaves to a platform, just enough to create one. The test sets
// its rate control mode and encodes nothing.
class PlatformEncoder : public SIP::H264Encoder {
 public:
  bool init(const char*, const char*) override { return true; }
  bool stop() override { return true; }
  bool canProcess(SAL::MediaSample&) override { return true; }
  bool process(SAL::MediaSample&, SAL::MediaSample&) override { return false; }
  int32_t getFrameDuration() override { return 0; }
};

}  // namespace

// A platform decoder on the H.264 base: the configuration record arrives as
// codec configuration data, delta frames wait for a key frame, and a start-code
// decoder gets start codes.
TEST(H264Decoder, ConfigurationKeyFrameWaitAndStartCodes) {
  auto dec = make<PlatformDecoder>();
  auto out = make<Collect>();
  dec->init("H264/90000", "H264/90000");
  dec->setHandler(out.get());
  dec->setAnnexBOutput(true);
  const uint8_t rec[] = {1, 66, 0, 30, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0x00, 0x1e, 1, 0, 2, 0x68, 0xce};
  // Calls go through the handler interface, the way a preceding stage makes them. The pointer is
  // borrowed: `dec` keeps the object alive.
  SAL::MediaSampleHandler* asHandler = dec.get();
  asHandler->setExtraData(rec, sizeof rec);
  EXPECT_EQ(dec->decoderSps.getLength(), 4);
  EXPECT_TRUE(dec->parameterSetsChanged);
  // The explicit length of 6 is needed because the literal begins with zero bytes and would
  // otherwise end at once. Four bytes give the length, 2, and the unit follows. The low five bits
  // of 0x41 are 1, a non-key slice; those of 0x65 below are 5, a key-frame slice.
  SAL::MediaSample delta = sampleOf(std::string("\0\0\0\2\x41\x9a", 6), "H264/90000", 0);
  SAL::MediaSample key = sampleOf(std::string("\0\0\0\2\x65\x88", 6), "H264/90000", 1);
  asHandler->onMediaSample(delta);
  asHandler->onMediaSample(key);
  ASSERT_EQ(out->samples.size(), 1u);
  // The start code 0 0 0 1 replaces the four length bytes, so the size stays 6 and the unit itself
  // is unchanged.
  EXPECT_EQ(out->samples[0], std::string("\0\0\0\1\x65\x88", 6));

  testsupport::LogCapture logs("sip.codec.h264.encoder");
  auto enc = make<PlatformEncoder>();
  enc->setRcMode(SIP::H264_RC_CQP);
  EXPECT_EQ(enc->getRcMode(), 2);
  EXPECT_TRUE(logs.contains("2 CQP"));
}
