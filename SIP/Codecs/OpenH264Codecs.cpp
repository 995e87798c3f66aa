// The H.264 encoder and decoder over libopenh264.
#include "SIP/Codecs/OpenH264Codecs.h"

#include <strings.h>

#include <vector>

#include "Platform/H264Codec.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLogEncoder, "sip.codec.h264.encoder")
SAL_LOG_CHANNEL(getLogDecoder, "sip.codec.h264.decoder")

namespace SIP {

namespace {

bool isH264(const char* type) { return type && strncasecmp(type, "H264", 4) == 0; }
bool isRgb(const char* type) { return type && strncasecmp(type, "RGB3", 4) == 0; }
bool isI420(const char* type) { return type && strncasecmp(type, "I420", 4) == 0; }

// A picture size from a raw sample's length among the camera sizes.
bool sizeFromLength(uint32_t length, bool rgb, int32_t& width, int32_t& height) {
  static const int32_t sizes[][2] = {{176, 144}, {320, 240}, {352, 288}, {640, 480}};
  for (const auto& s : sizes) {
    const uint32_t pixels = uint32_t(s[0] * s[1]);
    if (length == (rgb ? pixels * 3 : pixels * 3 / 2)) {
      width = s[0];
      height = s[1];
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- encoder ----

OpenH264Encoder::OpenH264Encoder() : m_encoder(new Platform::H264Encoder) {
  m_baseBitrate = SAL::ConfigurationStore::getInt("codec.h264.bitrate", 128000);
  if (m_baseBitrate <= 0) m_baseBitrate = 128000;
  m_frameRate = float(SAL::ConfigurationStore::getDouble("codec.h264.framerate", 15.0));
  if (!(m_frameRate > 0)) m_frameRate = 15.0f;
}

OpenH264Encoder::~OpenH264Encoder() = default;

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

bool OpenH264Encoder::stop() {
  m_encoder->close();
  return true;
}

bool OpenH264Encoder::canProcess(SAL::MediaSample& input) {
  return !m_outputType.isEmpty() && (isRgb(input.getFormat().c_str()) || isI420(input.getFormat().c_str()));
}

int32_t OpenH264Encoder::getFrameDuration() { return int32_t(1000.0f / m_frameRate); }

void OpenH264Encoder::setBitmapInfo(int32_t width, int32_t height, int32_t stride, int32_t format) {
  (void)stride;
  (void)format;
  m_width = width;
  m_height = height < 0 ? -height : height;
}

void OpenH264Encoder::setBitrateFactor(float factor) {
  if (factor > 0) m_wantedBitrate = int32_t(float(m_baseBitrate) * factor);
}

void OpenH264Encoder::setFrameRate(float framesPerSecond) {
  if (framesPerSecond > 0) m_wantedFrameRate = framesPerSecond;
}

bool OpenH264Encoder::ensureOpen(int32_t width, int32_t height) {
  const Platform::H264Encoder::Settings& current = m_encoder->getSettings();
  if (m_encoder->isOpen() && current.width == width && current.height == height) return true;
  Platform::H264Encoder::Settings settings;
  settings.width = width;
  settings.height = height;
  settings.frameRate = m_frameRate;
  settings.bitrate = m_wantedBitrate.load() > 0 ? m_wantedBitrate.load() : m_baseBitrate;
  settings.qualityControl = getRcMode() != H264_RC_ABR;
  if (!m_encoder->open(settings)) {
    SAL_LOG_ERROR(getLogEncoder, "cannot open the encoder at %dx%d", int(width), int(height));
    return false;
  }
  SAL_LOG_INFO(getLogEncoder, "encoding %dx%d at %d bit/s", int(width), int(height), int(settings.bitrate));
  return true;
}

bool OpenH264Encoder::process(SAL::MediaSample& input, SAL::MediaSample& output) {
  int32_t width = m_width, height = m_height;
  const bool rgb = isRgb(input.getFormat().c_str());
  const uint32_t pixels = uint32_t(width > 0 ? width : 0) * uint32_t(height > 0 ? height : 0);
  const uint32_t expected = rgb ? pixels * 3 : pixels * 3 / 2;
  if (width <= 0 || height <= 0 || input.size() != expected) {
    if (!sizeFromLength(input.size(), rgb, width, height)) {
      SAL_LOG_WARN(getLogEncoder, "picture of %u bytes has no known size", unsigned(input.size()));
      return false;
    }
  }
  if (!ensureOpen(width, height)) return false;
  if (const int32_t rate = m_wantedBitrate.exchange(0); rate > 0) m_encoder->setBitrate(rate);
  if (const float fps = m_wantedFrameRate.exchange(0.0f); fps > 0) {
    m_encoder->setFrameRate(fps);
    m_frameRate = fps;
  }
  if (m_keyFrameWanted.exchange(false)) m_encoder->requestKeyFrame();
  const int64_t timeMs = input.getTimestamp() != 0 ? input.getTimestamp() / 90 : input.getTimeMs();
  std::vector<uint8_t> au;
  bool key = false;
  const bool ok = rgb ? m_encoder->encodeRgb24(input.data(), timeMs, Platform::NalFraming::LengthPrefixed, au, key)
                      : m_encoder->encode(input.data(), timeMs, Platform::NalFraming::LengthPrefixed, au, key);
  if (!ok) return false;
  if (au.empty()) return true;  // a skipped picture
  std::vector<Platform::NalUnit> units;
  Platform::splitNalUnits(au.data(), au.size(), Platform::NalFraming::LengthPrefixed, units);
  uint8_t flag = 0;
  for (const Platform::NalUnit& unit : units) {
    if (unit.type == 5) flag |= FLAG_IDR;
    if (unit.type == 7) flag |= FLAG_SPS;
    if (unit.type == 8) flag |= FLAG_PPS;
  }
  output.setData(au.data(), uint32_t(au.size()));
  output.setFlag(flag);
  output.setTimestamp(timeMs * 90);
  countFrame();
  return true;
}

// ---- decoder ----

OpenH264Decoder::OpenH264Decoder() : m_decoder(new Platform::H264Decoder) {}

OpenH264Decoder::~OpenH264Decoder() = default;

bool OpenH264Decoder::init(const char* inputType, const char* outputType) {
  if (!isH264(inputType) || !isI420(outputType)) {
    SAL_LOG_WARN(getLogDecoder, "cannot decode %s to %s", inputType ? inputType : "", outputType ? outputType : "");
    return false;
  }
  m_inputType = inputType;
  m_outputType = outputType;
  return m_decoder->open();
}

bool OpenH264Decoder::stop() {
  m_decoder->close();
  return true;
}

bool OpenH264Decoder::canProcess(SAL::MediaSample& input) {
  return m_decoder->isOpen() && isH264(input.getFormat().c_str());
}

bool OpenH264Decoder::process(SAL::MediaSample& input, SAL::MediaSample& output) {
  if (parameterSetsChanged && !decoderSps.isEmpty()) {
    prefixParameterSets(input);
    parameterSetsChanged = false;
  }
  std::vector<uint8_t> picture;
  int32_t width = 0, height = 0;
  bool got = false;
  if (!m_decoder->decode(input.data(), input.size(), Platform::NalFraming::LengthPrefixed, picture, width, height,
                         got)) {
    SAL_LOG_WARN(getLogDecoder, "cannot decode an access unit of %u bytes", unsigned(input.size()));
    return false;
  }
  if (!got) return true;
  if (width != m_width || height != m_height) {
    m_width = width;
    m_height = height;
    SAL_LOG_INFO(getLogDecoder, "picture size %dx%d", int(width), int(height));
    if (SAL::SmartPtr<SAL::MediaSampleHandler> next = getHandler()) next->setBitmapInfo(width, height, width, 0);
  }
  output.setData(picture.data(), uint32_t(picture.size()));
  countFrame();
  return true;
}

}  // namespace SIP
