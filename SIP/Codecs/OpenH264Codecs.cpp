// The H.264 encoder and decoder over libopenh264.
#include "SIP/Codecs/OpenH264Codecs.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/DataRoot.h"
#include "Platform/H264Codec.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264SDP.h"

// Turns raw pictures into H.264 access units and H.264 access units back into I420 pictures, with
// one Platform codec object behind each direction. On the encoding side the setters leave their
// values in atomics and process() collects them at the next picture: ensureOpen() opens or reopens
// the library for what must be known at opening, then bit rate, frame rate and key-frame requests
// go to the open encoder. On the decoding side process() first puts changed parameter sets ahead
// of the access unit, then records it, then decodes it. The recording state is shared between
// threads and guarded by m_recordLock.
SAL_LOG_CHANNEL(getLogEncoder, "sip.codec.h264.encoder")
SAL_LOG_CHANNEL(getLogDecoder, "sip.codec.h264.decoder")

namespace SIP {

namespace {

// Compares four characters and ignores case, so "H264/90000" matches as well as "h264". Null
// matches nothing.
bool isH264(const char* type) { return type && strncasecmp(type, "H264", 4) == 0; }
bool isRgb(const char* type) { return type && strncasecmp(type, "RGB3", 4) == 0; }
bool isI420(const char* type) { return type && strncasecmp(type, "I420", 4) == 0; }

// The largest bit rate of a level (bits per second) the library accepts:
// four fifths of the level's maximum; 0 for no level.
int32_t levelBitrate(int32_t level) {
  // Pairs of level and kbit/s, the level written as ten times its number. Level 310 gives 14000 *
  // 1000 * 4 / 5 = 11200000 bit/s.
  static const int32_t table[][2] = {{100, 64},    {101, 128},   {110, 192},    {120, 384},    {130, 768},
                                     {200, 2000},  {210, 4000},  {220, 4000},   {300, 10000},  {310, 14000},
                                     {320, 20000}, {400, 20000}, {410, 50000},  {420, 50000},  {500, 135000},
                                     {510, 240000}};
  for (const auto& row : table)
    if (row[0] == level) return int32_t(int64_t(row[1]) * 1000 * 4 / 5);
  // ensureOpen() takes 0 as "no cap from the level".
  return 0;
}

// A picture size from a raw sample's length among the camera sizes.
bool sizeFromLength(uint32_t length, bool rgb, int32_t& width, int32_t& height) {
  static const int32_t sizes[][2] = {{176, 144}, {320, 240}, {352, 288}, {640, 480}};
  for (const auto& s : sizes) {
    // RGB3 has 3 bytes a pixel, I420 one and a half. 352x288 is 101376 pixels, so 304128 bytes
    // mean RGB3 and 152064 bytes mean I420 at that size.
    const uint32_t pixels = uint32_t(s[0] * s[1]);
    if (length == (rgb ? pixels * 3 : pixels * 3 / 2)) {
      width = s[0];
      height = s[1];
      return true;
    }
  }
  // No size matched: width and height keep what the caller put in.
  return false;
}

}  // namespace

// ---- encoder ----

OpenH264Encoder::OpenH264Encoder() : m_encoder(new Platform::H264Encoder) {
  // A configured rate or frame rate that is not positive falls back to the default. The frame rate
  // must stay above zero because getFrameDuration() divides by it; the negated test also catches
  // NaN.
  m_baseBitrate = SAL::ConfigurationStore::getInt("codec.h264.bitrate", 128000);
  if (m_baseBitrate <= 0) m_baseBitrate = 128000;
  m_frameRate = float(SAL::ConfigurationStore::getDouble("codec.h264.framerate", 15.0));
  if (!(m_frameRate > 0)) m_frameRate = 15.0f;
}

// Defined here because the header only forward-declares the Platform class, and unique_ptr needs
// the complete type to delete it.
OpenH264Encoder::~OpenH264Encoder() = default;

// Checks and stores the formats without opening the library: the picture size is not known yet, so
// ensureOpen() does that at the first picture.
bool OpenH264Encoder::init(const char* inputType, const char* outputType) {
  if (!isH264(outputType) || !(isRgb(inputType) || isI420(inputType))) {
    SAL_LOG_WARN(getLogEncoder, "cannot encode %s to %s", inputType ? inputType : "", outputType ? outputType : "");
    return false;
  }
  m_inputType = inputType;
  m_outputType = outputType;
  m_rgbInput = isRgb(inputType);
  return true;
}

// The requested settings survive a stop. A later process() finds the encoder closed and opens it
// again with them.
bool OpenH264Encoder::stop() {
  m_encoder->close();
  return true;
}

bool OpenH264Encoder::canProcess(SAL::MediaSample& input) {
  return !m_outputType.isEmpty() && (isRgb(input.getFormat().c_str()) || isI420(input.getFormat().c_str()));
}

// Whole milliseconds, rounded down: 15 pictures a second give 66.
int32_t OpenH264Encoder::getFrameDuration() { return int32_t(1000.0f / m_frameRate); }

void OpenH264Encoder::setBitmapInfo(int32_t width, int32_t height, int32_t stride, int32_t format) {
  (void)stride;
  (void)format;
  m_width = width;
  // A negative height, the usual mark of a bottom-up bitmap, counts by its magnitude.
  m_height = height < 0 ? -height : height;
}

void OpenH264Encoder::setBitrateFactor(float factor) {
  // Zero, negative and NaN factors leave the pending rate as it is.
  if (!(factor > 0)) return;
  int32_t rate = int32_t(float(m_baseBitrate) * factor);
  // With a base of 128000 and a factor of 0.5 the rate is 64000; a maximum of 50 kbit/s lowers
  // that to 50000. A maximum of 0 means none, and the 64-bit product keeps large maxima from
  // overflowing.
  const uint32_t cap = m_maxBitrateKbps.load();
  if (cap != 0 && int64_t(rate) > int64_t(cap) * 1000) rate = int32_t(int64_t(cap) * 1000);
  m_wantedBitrate = rate;
}

void OpenH264Encoder::setFrameRate(float framesPerSecond) {
  // Goes into an atomic of its own because m_frameRate is a plain float that process() writes on
  // the sample thread.
  if (framesPerSecond > 0) m_wantedFrameRate = framesPerSecond;
}

void OpenH264Encoder::setMaxLevel(int32_t level) {
  // exchange() returns the old level, so setting the same level again does not cost a reopening.
  if (m_maxLevel.exchange(level) != level) m_reopen = true;
}

void OpenH264Encoder::setServiceScheme(VideoCapabilitySource* scheme) {
  if (!scheme) return;
  H264SDP record;
  // The scheme is applied to a record that starts at the current level, or at 510 when none is
  // set, and the result is taken only if it is lower. From 310, a result of 220 becomes the new
  // level, while 400 or 0 changes nothing.
  const int32_t before = m_maxLevel.load() != 0 ? m_maxLevel.load() : 510;
  record.level = before;
  H264SDP::applyServiceSchemeOut(record, scheme);
  if (record.level != 0 && record.level < before) {
    SAL_LOG_INFO(getLogEncoder, "service scheme limits the level to %s", H264SDP::levelToString(record.level));
    setMaxLevel(record.level);
  }
}

void OpenH264Encoder::setMaxBitrate(uint32_t kbps) {
  if (m_maxBitrateKbps.exchange(kbps) == kbps) return;
  // The maximum is handed to the library at opening, hence the reopening. A maximum of 0 lifts the
  // limit.
  m_reopen = true;
  if (kbps != 0 && int64_t(m_baseBitrate) > int64_t(kbps) * 1000) m_wantedBitrate = int32_t(int64_t(kbps) * 1000);
}

void OpenH264Encoder::onNackRequest(RTPPacker* packer, uint16_t packetId, int count) {
  (void)packer;
  SAL_LOG_INFO(getLogEncoder, "%d packets lost from %u: next picture is a key frame", count, unsigned(packetId));
  m_keyFrameWanted = true;
}

void OpenH264Encoder::qpBounds(int32_t rcMode, float crf, int32_t filterLevel, int32_t& minQp, int32_t& maxQp) {
  // CRF 30 with filter level 400 has a lift of 2: CRF mode gives 30 to 36, ABR mode 20 to 44. CQP
  // ignores the lift and gives 30 for both.
  const int32_t lift = filterLevel > 0 ? filterLevel / 200 : 0;
  // Without a CRF the whole H.264 QP range is open.
  if (!(crf > 0)) {
    minQp = 0;
    maxQp = 51;
  } else {
    const int32_t qp = int32_t(std::lround(crf));
    if (rcMode == H264_RC_CQP) {
      minQp = maxQp = qp;
    } else if (rcMode == H264_RC_CRF) {
      minQp = qp - 2 + lift;
      maxQp = qp + 4 + lift;
    } else {
      minQp = qp - 12 + lift;
      maxQp = qp + 12 + lift;
    }
  }
  // The lower bound is clamped first because it then serves as the floor for the upper one;
  // std::clamp needs its limits in order. CRF 50 in ABR mode gives 38 to 62, which becomes 38 to
  // 51.
  minQp = std::clamp(minQp, 0, 51);
  maxQp = std::clamp(maxQp, minQp, 51);
}

bool OpenH264Encoder::setQuality(int32_t frameRate, int32_t filterLevel, float crf) {
  // The frame rate changes on the running encoder. Filter level and CRF shape the opening
  // settings, so a change in either asks for a reopening.
  if (frameRate > 0) setFrameRate(float(frameRate));
  m_qualityFrameRate = frameRate;
  if (m_filterLevel.exchange(filterLevel) != filterLevel) m_reopen = true;
  if (m_crf.exchange(crf) != crf) m_reopen = true;
  return true;
}

bool OpenH264Encoder::getQuality(float& crf, int32_t& frameRate, int32_t& filterLevel) {
  crf = m_crf.load();
  // Reports the frame rate asked for through setQuality(), or the rate in use when none was given
  // there.
  frameRate = m_qualityFrameRate.load() > 0 ? m_qualityFrameRate.load() : int32_t(std::lround(m_frameRate));
  filterLevel = m_filterLevel.load();
  return true;
}

bool OpenH264Encoder::getInitialCrf(double& best, double& worst, double& start) {
  best = SAL::ConfigurationStore::getDouble("codec.h264.rf.best", 28.0);
  worst = SAL::ConfigurationStore::getDouble("codec.h264.rf.worst", 35.0);
  const float current = m_crf.load();
  // With no CRF set the start is the midpoint, 31.5 for the default 28 and 35.
  start = current > 0 ? double(current) : (best + worst) / 2;
  return true;
}

int32_t OpenH264Encoder::getOpenedMinQp() const { return m_encoder->getSettings().minQp; }
int32_t OpenH264Encoder::getOpenedMaxQp() const { return m_encoder->getSettings().maxQp; }

bool OpenH264Encoder::ensureOpen(int32_t width, int32_t height) {
  const Platform::H264Encoder::Settings& current = m_encoder->getSettings();
  // The flag is cleared before the settings are read. A setter that runs during the opening raises
  // it again, and the next picture reopens with the newer value.
  const bool reopen = m_reopen.exchange(false);
  if (m_encoder->isOpen() && !reopen && current.width == width && current.height == height) return true;
  Platform::H264Encoder::Settings settings;
  settings.width = width;
  settings.height = height;
  settings.frameRate = m_frameRate;
  // A pending request comes first, then the rate of the encoder still open, so that a reopening
  // for another reason does not fall back to the configured base.
  settings.bitrate = m_wantedBitrate.load() > 0 ? m_wantedBitrate.load()
                     : m_encoder->isOpen()      ? current.bitrate
                                                : m_baseBitrate;
  const uint32_t cap = m_maxBitrateKbps.load();
  if (cap != 0) {
    // Maxima above 2147483 kbit/s do not fit the 32-bit setting and stop at INT32_MAX.
    settings.maxBitrate = int32_t(std::min<int64_t>(int64_t(cap) * 1000, INT32_MAX));
    settings.bitrate = std::min(settings.bitrate, settings.maxBitrate);
  }
  settings.qualityControl = getRcMode() != H264_RC_ABR;
  const int32_t filter = m_filterLevel.load();
  qpBounds(getRcMode(), m_crf.load(), filter, settings.minQp, settings.maxQp);
  // The strength starts at 1 and gains one step for every 200 of filter level: 400 gives 3, and
  // from 1200 on it stays at 7.
  settings.loopFilter = std::clamp(1 + (filter > 0 ? filter / 200 : 0), 1, 7);
  settings.maxSliceBytes = m_maxSliceBytes.load();
  const int32_t level = m_maxLevel.load();
  // The library wants the level_idc of the standard: 310 becomes 31, and 101, which is level 1b,
  // becomes 9. No level gives 0, which leaves the choice to the library.
  settings.levelIdc = level == 101 ? 9 : level / 10;
  // The level bounds the bit rate too.
  if (const int32_t levelCap = levelBitrate(level); levelCap > 0) {
    settings.bitrate = std::min(settings.bitrate, levelCap);
    settings.maxBitrate = settings.maxBitrate > 0 ? std::min(settings.maxBitrate, levelCap) : levelCap;
  }
  if (!m_encoder->open(settings) && settings.levelIdc > 0) {
    // A picture too large for the level: the library chooses the level.
    SAL_LOG_WARN(getLogEncoder, "level %s refused at %dx%d", H264SDP::levelToString(level), int(width), int(height));
    // The level's bit rate cap goes together with the level, so maxBitrate returns to the
    // configured maximum, or to 0 for none.
    settings.levelIdc = 0;
    settings.maxBitrate = cap != 0 ? int32_t(std::min<int64_t>(int64_t(cap) * 1000, INT32_MAX)) : 0;
    if (m_wantedBitrate.load() > 0) settings.bitrate = m_wantedBitrate.load();
  }
  // After a successful opening above, isOpen() skips this second attempt.
  if (!m_encoder->isOpen() && !m_encoder->open(settings)) {
    SAL_LOG_ERROR(getLogEncoder, "cannot open the encoder at %dx%d", int(width), int(height));
    return false;
  }
  SAL_LOG_INFO(getLogEncoder, "encoding %dx%d at %d bit/s, QP %d to %d", int(width), int(height),
               int(settings.bitrate), int(settings.minQp), int(settings.maxQp));
  return true;
}

bool OpenH264Encoder::process(SAL::MediaSample& input, SAL::MediaSample& output) {
  int32_t width = m_width, height = m_height;
  const bool rgb = isRgb(input.getFormat().c_str());
  // Sizes that are not positive count as zero here, so the conversion to unsigned cannot turn them
  // into huge values.
  const uint32_t pixels = uint32_t(width > 0 ? width : 0) * uint32_t(height > 0 ? height : 0);
  const uint32_t expected = rgb ? pixels * 3 : pixels * 3 / 2;
  // The announced size holds only if the sample has exactly its length. With 640x480 announced, an
  // I420 sample of 152064 bytes is taken as 352x288 instead.
  if (width <= 0 || height <= 0 || input.size() != expected) {
    if (!sizeFromLength(input.size(), rgb, width, height)) {
      SAL_LOG_WARN(getLogEncoder, "picture of %u bytes has no known size", unsigned(input.size()));
      return false;
    }
  }
  // Must come before the pending bit rate is taken: ensureOpen() reads m_wantedBitrate without
  // clearing it. When the opening fails, the request stays for the next picture.
  if (!ensureOpen(width, height)) return false;
  if (int32_t rate = m_wantedBitrate.exchange(0); rate > 0) {
    // The opened maximum may be lower than the one from setMaxBitrate(), because the level can cap
    // it too.
    if (const int32_t cap = m_encoder->getSettings().maxBitrate; cap > 0) rate = std::min(rate, cap);
    m_encoder->setBitrate(rate);
  }
  if (const float fps = m_wantedFrameRate.exchange(0.0f); fps > 0) {
    m_encoder->setFrameRate(fps);
    // Remembered so that a later reopening starts at this frame rate.
    m_frameRate = fps;
  }
  if (m_keyFrameWanted.exchange(false)) m_encoder->requestKeyFrame();
  // The stamp runs at 90 ticks a millisecond, so 270000 is 3000 ms. A stamp of 0 counts as missing
  // and the sample's own time is used.
  const int64_t timeMs = input.getTimestamp() != 0 ? input.getTimestamp() / 90 : input.getTimeMs();
  std::vector<uint8_t> au;
  bool key = false;
  const bool ok = rgb ? m_encoder->encodeRgb24(input.data(), timeMs, Platform::NalFraming::LengthPrefixed, au, key)
                      : m_encoder->encode(input.data(), timeMs, Platform::NalFraming::LengthPrefixed, au, key);
  if (!ok) return false;
  // Still a success, with the output left untouched and the picture not counted.
  if (au.empty()) return true;  // a skipped picture
  std::vector<Platform::NalUnit> units;
  Platform::splitNalUnits(au.data(), au.size(), Platform::NalFraming::LengthPrefixed, units);
  uint8_t flag = 0;
  for (const Platform::NalUnit& unit : units) {
    // NAL type 5 is an IDR slice, 7 an SPS and 8 a PPS. A key frame with both parameter sets ends
    // up with 1 + 8 + 16 = 25.
    if (unit.type == 5) flag |= FLAG_IDR;
    if (unit.type == 7) flag |= FLAG_SPS;
    if (unit.type == 8) flag |= FLAG_PPS;
  }
  output.setData(au.data(), uint32_t(au.size()));
  output.setFlag(flag);
  // Derived from the milliseconds given to the encoder, so an input stamp of 90045 leaves as
  // 90000.
  output.setTimestamp(timeMs * 90);
  countFrame();
  return true;
}

// ---- decoder ----

OpenH264Decoder::OpenH264Decoder() : m_decoder(new Platform::H264Decoder) {}

OpenH264Decoder::~OpenH264Decoder() { stopRecording(); }

bool OpenH264Decoder::init(const char* inputType, const char* outputType) {
  if (!isH264(inputType) || !isI420(outputType)) {
    SAL_LOG_WARN(getLogDecoder, "cannot decode %s to %s", inputType ? inputType : "", outputType ? outputType : "");
    return false;
  }
  m_inputType = inputType;
  m_outputType = outputType;
  // Opened at once, unlike the encoder, since the picture size comes out of the stream.
  return m_decoder->open();
}

bool OpenH264Decoder::stop() {
  m_decoder->close();
  stopRecording();
  return true;
}

bool OpenH264Decoder::canProcess(SAL::MediaSample& input) {
  return m_decoder->isOpen() && isH264(input.getFormat().c_str());
}

bool OpenH264Decoder::getPictureSize(int32_t& width, int32_t& height) {
  width = m_width.load();
  height = m_height.load();
  // False, with zeros in both values, until a first picture has been decoded.
  return width > 0 && height > 0;
}

bool OpenH264Decoder::startRecording(SAL::RefCounter* target, int32_t mode) {
  // RecordingTarget derives virtually from RefCounter, which rules out a static_cast down. A null
  // target or one of another type yields null and is refused below.
  auto* file = dynamic_cast<RecordingTarget*>(target);
  if (!file || mode != 1) {
    SAL_LOG_WARN(getLogDecoder, "recording needs a file target and mode 1");
    return false;
  }
  // A name from outside: only its plain file name counts.
  const std::string name = Platform::plainName(file->getName().c_str());
  if (name.empty() || !Platform::ensureFolder(Platform::Folder::PublicDocuments)) {
    SAL_LOG_WARN(getLogDecoder, "no place to record '%s'", name.c_str());
    return false;
  }
  const std::string path = Platform::folderPathWithSlash(Platform::Folder::PublicDocuments) + name;
  std::unique_ptr<SAL::File> out(new SAL::File);
  // The file is created before the lock is taken, so slow file work does not hold up record() on
  // the sample thread.
  if (!out->open(path.c_str(), SAL::File::ACCESS_WRITE | SAL::File::CREATE_NEW)) {
    SAL_LOG_WARN(getLogDecoder, "cannot create the recording %s", path.c_str());
    return false;
  }
  SAL::MutexLock lock(m_recordLock);
  // Another recording runs already. The file created a moment ago is removed, so the refused start
  // leaves no empty file behind.
  if (m_recording) {
    out->close();
    SAL::File::deleteFile(path.c_str());
    SAL_LOG_WARN(getLogDecoder, "already recording to %s", m_recordingPath.c_str());
    return false;
  }
  m_recording = std::move(out);
  m_recordingPath = path;
  // Makes record() wait for the next key frame.
  m_recordingStarted = false;
  SAL_LOG_INFO(getLogDecoder, "recording to %s", path.c_str());
  return true;
}

void OpenH264Decoder::stopRecording() {
  SAL::MutexLock lock(m_recordLock);
  // Makes repeated calls harmless: stop() and the destructor both come here.
  if (!m_recording) return;
  m_recording->close();
  m_recording.reset();
  SAL_LOG_INFO(getLogDecoder, "recording %s ended", m_recordingPath.c_str());
  m_recordingPath.clear();
}

std::string OpenH264Decoder::getRecordingPath() {
  SAL::MutexLock lock(m_recordLock);
  return m_recordingPath;
}

void OpenH264Decoder::record(SAL::MediaSample& input) {
  SAL::MutexLock lock(m_recordLock);
  if (!m_recording) return;
  std::vector<Platform::NalUnit> units;
  // An access unit that does not split is left out and the recording goes on.
  if (!Platform::splitNalUnits(input.data(), input.size(), Platform::NalFraming::LengthPrefixed, units)) return;
  // The file starts at a key frame with its parameter sets, so it plays
  // from its first byte.
  if (!m_recordingStarted) {
    bool sps = false, idr = false;
    for (const Platform::NalUnit& unit : units) {
      sps = sps || unit.type == 7;
      idr = idr || unit.type == 5;
    }
    // Units ahead of the first IDR picture are dropped, as they refer to pictures the file would
    // lack.
    if (!idr) return;
    // The key frame came without an SPS, so the parameter sets held by the decoder are written
    // ahead of it.
    if (!sps && !decoderSps.isEmpty()) {
      static const uint8_t start[4] = {0, 0, 0, 1};
      m_recording->write(start, 4);
      m_recording->write(decoderSps.data(), int(decoderSps.getLength()));
      m_recording->write(start, 4);
      m_recording->write(decoderPps.data(), int(decoderPps.getLength()));
    }
    m_recordingStarted = true;
  }
  // Annex B separates units by start codes, so each 4-byte length gives way to 0, 0, 0, 1. A unit
  // of 100 bytes takes 104 in the file.
  std::vector<uint8_t> annexB;
  annexB.reserve(input.size() + units.size() * 4);
  for (const Platform::NalUnit& unit : units) {
    static const uint8_t start[4] = {0, 0, 0, 1};
    annexB.insert(annexB.end(), start, start + 4);
    annexB.insert(annexB.end(), input.data() + unit.offset, input.data() + unit.offset + unit.size);
  }
  if (m_recording->write(annexB.data(), int(annexB.size())) != int(annexB.size()))
    SAL_LOG_WARN(getLogDecoder, "cannot write the recording %s", m_recordingPath.c_str());
}

bool OpenH264Decoder::process(SAL::MediaSample& input, SAL::MediaSample& output) {
  // Done before record() so that the recording gets the new parameter sets as well. While the SPS
  // is still empty the flag stays set for a later unit.
  if (parameterSetsChanged && !decoderSps.isEmpty()) {
    prefixParameterSets(input);
    parameterSetsChanged = false;
  }
  record(input);
  std::vector<uint8_t> picture;
  int32_t width = 0, height = 0;
  bool got = false;
  if (!m_decoder->decode(input.data(), input.size(), Platform::NalFraming::LengthPrefixed, picture, width, height,
                         got)) {
    SAL_LOG_WARN(getLogDecoder, "cannot decode an access unit of %u bytes", unsigned(input.size()));
    return false;
  }
  // The decoder took the data but has no picture to give yet: a success with the output untouched.
  if (!got) return true;
  if (width != m_width.load() || height != m_height.load()) {
    m_width = width;
    m_height = height;
    SAL_LOG_INFO(getLogDecoder, "picture size %dx%d", int(width), int(height));
    // The next stage learns the new size before it receives the first picture of that size. The
    // stride equals the width.
    if (SAL::SmartPtr<SAL::MediaSampleHandler> next = getHandler()) next->setBitmapInfo(width, height, width, 0);
  }
  output.setData(picture.data(), uint32_t(picture.size()));
  countFrame();
  return true;
}

}  // namespace SIP
