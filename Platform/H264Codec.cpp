// H.264 over libopenh264.
#include "Platform/H264Codec.h"

#include <dlfcn.h>
#include <wels/codec_api.h>

#include <cstring>

namespace Platform {

namespace {

// The library is loaded the first time an encoder or decoder opens, not at
// the program's start: a client that never runs video does not map it.
struct OpenH264 {
  // Typed from the library's own declarations, so calls through them are checked by the compiler.
  // A null create pointer tells the open() methods that the library is unavailable.
  decltype(&WelsCreateSVCEncoder) createEncoder = nullptr;
  decltype(&WelsDestroySVCEncoder) destroyEncoder = nullptr;
  decltype(&WelsCreateDecoder) createDecoder = nullptr;
  decltype(&WelsDestroyDecoder) destroyDecoder = nullptr;

  OpenH264() {
    void* library = dlopen(RCSE_OPENH264_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    createEncoder = reinterpret_cast<decltype(createEncoder)>(dlsym(library, "WelsCreateSVCEncoder"));
    destroyEncoder = reinterpret_cast<decltype(destroyEncoder)>(dlsym(library, "WelsDestroySVCEncoder"));
    createDecoder = reinterpret_cast<decltype(createDecoder)>(dlsym(library, "WelsCreateDecoder"));
    destroyDecoder = reinterpret_cast<decltype(destroyDecoder)>(dlsym(library, "WelsDestroyDecoder"));
    // One missing symbol makes the whole library unusable. Clearing the two create pointers is
    // enough: no codec can then be made, so the destroy pointers are never reached.
    if (!createEncoder || !destroyEncoder || !createDecoder || !destroyDecoder) {
      createEncoder = nullptr;
      createDecoder = nullptr;
    }
    // Kept loaded until the process ends: codecs may be opened again.
  }
};

// The static is built once even if two threads come here together. A failed load is kept as well:
// later opens fail at once without another dlopen.
const OpenH264& openH264() {
  static const OpenH264 library;
  return library;
}

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Start-code length at p (3 or 4), or 0.
size_t startCodeAt(const uint8_t* p, size_t left) {
  // The left checks come before the reads, so a start code cut off by the buffer's end counts as
  // none.
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  return 0;
}

// Appends to out without clearing it, so callers build a stream unit by unit. The nal bytes must
// come without framing, and their size must fit the 32-bit prefix.
void appendNal(std::vector<uint8_t>& out, const uint8_t* nal, size_t size, NalFraming framing) {
  if (framing == NalFraming::AnnexB) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
  } else {
    // Big-endian, high byte first: a unit of 300 bytes gets 00 00 01 2C.
    const uint8_t length[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    out.insert(out.end(), length, length + 4);
  }
  out.insert(out.end(), nal, nal + size);
}

}  // namespace

// The units are offsets into data, not copies, so they mean nothing without that buffer. Empty
// input is valid and gives no units. On false, out may still hold the units found before the
// break.
bool splitNalUnits(const uint8_t* data, size_t size, NalFraming framing, std::vector<NalUnit>& out) {
  out.clear();
  if (framing == NalFraming::LengthPrefixed) {
    size_t at = 0;
    while (at < size) {
      // at never passes size, so size - at cannot wrap, whereas at + 4 or at + length might.
      if (size - at < 4) return false;
      const size_t length = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 |
                            size_t(data[at + 3]);
      at += 4;
      // A unit needs at least its header byte, which the next line reads for the type. For example
      // 00 00 00 02 65 88 gives offset 4, size 2 and type 5, from 0x65 & 0x1F.
      if (length == 0 || length > size - at) return false;
      out.push_back(NalUnit{at, length, uint8_t(data[at] & 0x1F)});
      at += length;
    }
    return true;
  }
  // The buffer must begin with a start code; bytes in front of the first one make the framing
  // broken. In 00 00 00 01 67 42 00 00 01 68 the units are offset 4, size 2, type 7 and offset 9,
  // size 1, type 8.
  size_t at = startCodeAt(data, size);
  if (size > 0 && at == 0) return false;
  while (at < size) {
    size_t end = at;
    size_t next = 0;
    while (end < size && (next = startCodeAt(data + end, size - end)) == 0) ++end;
    // Zero bytes before a start code belong to it, not to the unit.
    size_t last = end;
    while (last > at && data[last - 1] == 0 && end < size) --last;
    // Two start codes with nothing or just zero bytes between them are an error, like a zero
    // length in the other framing.
    if (last == at) return false;
    out.push_back(NalUnit{at, last - at, uint8_t(data[at] & 0x1F)});
    // At the buffer's end no start code was found, so next is 0 and at becomes size, which ends
    // the loop.
    at = end + next;
  }
  return true;
}

// Writes three planes one after another: full-size Y, then U and V at half width and half height.
// A 176x144 picture has 25344 Y bytes, U at 25344, V at 31680 and 38016 bytes in all.
void rgb24ToI420(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& i420) {
  const size_t pixels = size_t(width) * size_t(height);
  i420.assign(pixels + pixels / 2, 0);
  uint8_t* y = i420.data();
  uint8_t* u = y + pixels;
  uint8_t* v = u + pixels / 4;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col) {
      const uint8_t* p = rgb + (size_t(row) * size_t(width) + size_t(col)) * 3;
      const int r = p[0], g = p[1], b = p[2];
      // Fixed-point weights in 256ths, with 128 added to round. Black gives 16; white gives (220 *
      // 255 + 128) >> 8 = 219, plus 16 = 235.
      y[size_t(row) * size_t(width) + size_t(col)] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      // The chroma of a 2x2 block is taken from its top left pixel, not averaged over the four.
      if ((row & 1) == 0 && (col & 1) == 0) {
        const size_t c = size_t(row / 2) * size_t(width / 2) + size_t(col / 2);
        // Both sets of chroma weights sum to zero, so a grey pixel gives exactly 128. Pure blue
        // gives U = 240 and pure yellow U = 16, so the result stays within a byte.
        u[c] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        v[c] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

// ---- encoder ----

H264Encoder::~H264Encoder() { close(); }

// Closes what was open first, so it also serves to change the size. After false the encoder is
// closed, and m_settings still holds the values of the last successful open.
bool H264Encoder::open(const Settings& settings) {
  close();
  // I420 has one chroma sample for two pixels each way, so odd sizes cannot be represented.
  if (settings.width <= 0 || settings.height <= 0 || (settings.width & 1) || (settings.height & 1) ||
      settings.frameRate <= 0 || settings.bitrate <= 0)
    return false;
  const OpenH264& library = openH264();
  if (!library.createEncoder || library.createEncoder(&m_encoder) != 0 || !m_encoder) {
    m_encoder = nullptr;
    return false;
  }
  SEncParamExt param;
  std::memset(&param, 0, sizeof param);
  // The library's defaults go in before our values; called later, this would overwrite them.
  m_encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = settings.width;
  param.iPicHeight = settings.height;
  param.iTargetBitrate = settings.bitrate;
  param.iMaxBitrate = settings.maxBitrate > 0 ? settings.maxBitrate : UNSPECIFIED_BIT_RATE;
  param.iRCMode = settings.qualityControl ? RC_QUALITY_MODE : RC_BITRATE_MODE;
  param.fMaxFrameRate = settings.frameRate;
  param.iTemporalLayerNum = 1;
  param.iSpatialLayerNum = 1;
  param.iNumRefFrame = 1;
  param.uiIntraPeriod = 0;  // key frames when asked
  // 0 selects CAVLC; the Baseline profile has no CABAC.
  param.iEntropyCodingModeFlag = 0;
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  param.iMinQp = settings.minQp;
  param.iMaxQp = settings.maxQp;
  // SPS and PPS keep the same ids from one IDR picture to the next.
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  if (settings.loopFilter <= 0) {
    param.iLoopFilterDisableIdc = 1;
  } else {
    // Levels 1 to 7 become offsets 0 to 6, and higher levels are held at 6, the largest offset
    // H.264 allows.
    const int offset = settings.loopFilter > 7 ? 6 : settings.loopFilter - 1;
    param.iLoopFilterDisableIdc = 0;
    param.iLoopFilterAlphaC0Offset = offset;
    param.iLoopFilterBetaOffset = offset;
  }
  // The single spatial layer carries its own size, rate and bit rate, which have to agree with the
  // picture-wide values above.
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = settings.width;
  layer.iVideoHeight = settings.height;
  layer.fFrameRate = settings.frameRate;
  layer.iSpatialBitrate = settings.bitrate;
  layer.iMaxSpatialBitrate = settings.maxBitrate > 0 ? settings.maxBitrate : UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  if (settings.levelIdc > 0) layer.uiLevelIdc = ELevelIdc(settings.levelIdc);
  if (settings.maxSliceBytes > 0) {
    layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    layer.sSliceArgument.uiSliceSizeConstraint = settings.maxSliceBytes;
    param.uiMaxNalSize = settings.maxSliceBytes;
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  // Settings the library refuses show up here. The encoder exists but was not initialised, so it
  // is destroyed directly instead of through close().
  if (m_encoder->InitializeExt(&param) != 0) {
    library.destroyEncoder(m_encoder);
    m_encoder = nullptr;
    return false;
  }
  int format = videoFormatI420;
  m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  m_settings = settings;
  return true;
}

// Does nothing when already closed, so open() and the destructor call it without a test.
// m_settings is kept, so getSettings() still answers afterwards.
void H264Encoder::close() {
  if (!m_encoder) return;
  m_encoder->Uninitialize();
  openH264().destroyEncoder(m_encoder);
  m_encoder = nullptr;
}

// Just marks the request; the key frame comes out of the next encode(). With an intra period of 0,
// this is how a key frame is had after the first picture.
bool H264Encoder::requestKeyFrame() { return m_encoder && m_encoder->ForceIntraFrame(true) == 0; }

bool H264Encoder::setBitrate(int32_t bitsPerSecond) {
  if (!m_encoder || bitsPerSecond <= 0) return false;
  SBitrateInfo info;
  std::memset(&info, 0, sizeof info);
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = bitsPerSecond;
  // m_settings follows only after the library has accepted the value, so getSettings() shows the
  // rate in force.
  if (m_encoder->SetOption(ENCODER_OPTION_BITRATE, &info) != 0) return false;
  m_settings.bitrate = bitsPerSecond;
  return true;
}

bool H264Encoder::setFrameRate(float framesPerSecond) {
  if (!m_encoder || framesPerSecond <= 0) return false;
  if (m_encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &framesPerSecond) != 0) return false;
  m_settings.frameRate = framesPerSecond;
  return true;
}

// i420 must hold width * height * 3 / 2 bytes of the opened size, laid out as rgb24ToI420() writes
// them with no padding between rows.
bool H264Encoder::encode(const uint8_t* i420, int64_t timeMs, NalFraming framing, std::vector<uint8_t>& out,
                         bool& keyFrame) {
  out.clear();
  keyFrame = false;
  if (!m_encoder || !i420) return false;
  const int32_t w = m_settings.width;
  const int32_t h = m_settings.height;
  SSourcePicture picture;
  std::memset(&picture, 0, sizeof picture);
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = w;
  picture.iPicHeight = h;
  picture.iStride[0] = w;
  picture.iStride[1] = picture.iStride[2] = w / 2;
  // The library reads the planes only.
  uint8_t* base = const_cast<uint8_t*>(i420);
  picture.pData[0] = base;
  picture.pData[1] = base + size_t(w) * size_t(h);
  picture.pData[2] = picture.pData[1] + size_t(w / 2) * size_t(h / 2);
  picture.uiTimeStamp = timeMs;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (m_encoder->EncodeFrame(&picture, &info) != cmResultSuccess) return false;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return true;
  keyFrame = info.eFrameType == videoFrameTypeIDR;
  // A layer's units lie back to back in pBsBuf, and the lengths include the start codes. Each
  // start code is cut off and appendNal() writes the framing the caller asked for; p moves by the
  // full length.
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    const uint8_t* p = layer.pBsBuf;
    for (int n = 0; n < layer.iNalCount; ++n) {
      const size_t total = size_t(layer.pNalLengthInByte[n]);
      const size_t code = startCodeAt(p, total);
      if (total > code) appendNal(out, p + code, total - code, framing);
      p += total;
    }
  }
  return true;
}

bool H264Encoder::encodeRgb24(const uint8_t* rgb, int64_t timeMs, NalFraming framing, std::vector<uint8_t>& out,
                              bool& keyFrame) {
  if (!m_encoder || !rgb) return false;
  // m_converted is a member so that its memory is reused from picture to picture.
  rgb24ToI420(rgb, m_settings.width, m_settings.height, m_converted);
  return encode(m_converted.data(), timeMs, framing, out, keyFrame);
}

// ---- decoder ----

H264Decoder::~H264Decoder() { close(); }

bool H264Decoder::open() {
  close();
  const OpenH264& library = openH264();
  if (!library.createDecoder || library.createDecoder(&m_decoder) != 0 || !m_decoder) {
    m_decoder = nullptr;
    return false;
  }
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  // Without concealment a damaged picture is an error from decode(), not a picture patched up from
  // earlier ones.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (m_decoder->Initialize(&param) != 0) {
    library.destroyDecoder(m_decoder);
    m_decoder = nullptr;
    return false;
  }
  return true;
}

void H264Decoder::close() {
  if (!m_decoder) return;
  m_decoder->Uninitialize();
  openH264().destroyDecoder(m_decoder);
  m_decoder = nullptr;
}

// Splits the input first, which rejects broken framing before the decoder sees it, then joins the
// units again with 4-byte start codes, the form the decoder reads.
bool H264Decoder::decode(const uint8_t* data, size_t size, NalFraming framing, std::vector<uint8_t>& i420,
                         int32_t& width, int32_t& height, bool& picture) {
  picture = false;
  if (!m_decoder || !data) return false;
  std::vector<NalUnit> units;
  if (!splitNalUnits(data, size, framing, units) || units.empty()) return false;
  m_annexB.clear();
  for (const NalUnit& unit : units) appendNal(m_annexB, data + unit.offset, unit.size, NalFraming::AnnexB);
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  const DECODING_STATE state =
      m_decoder->DecodeFrameNoDelay(m_annexB.data(), int(m_annexB.size()), planes, &info);
  if (state != dsErrorFree) return false;
  // No picture is ready, for example after SPS and PPS alone. That is a success with picture
  // false, and i420, width and height stay as they were.
  if (info.iBufferStatus != 1) return true;
  width = info.UsrData.sSystemBuffer.iWidth;
  height = info.UsrData.sSystemBuffer.iHeight;
  // The decoder's rows can be longer than the picture is wide, so rows are copied one by one into
  // tightly packed planes. The copy also frees the caller from the decoder's own buffers. U and V
  // share one stride.
  const int32_t strideY = info.UsrData.sSystemBuffer.iStride[0];
  const int32_t strideC = info.UsrData.sSystemBuffer.iStride[1];
  const size_t pixels = size_t(width) * size_t(height);
  i420.resize(pixels + pixels / 2);
  uint8_t* out = i420.data();
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(out + size_t(row) * size_t(width), planes[0] + size_t(row) * size_t(strideY), size_t(width));
  for (int c = 1; c < 3; ++c) {
    // c = 1 puts U right after Y, and c = 2 puts V a quarter of the pixels further on.
    uint8_t* plane = out + pixels + size_t(c - 1) * (pixels / 4);
    for (int32_t row = 0; row < height / 2; ++row)
      std::memcpy(plane + size_t(row) * size_t(width / 2), planes[c] + size_t(row) * size_t(strideC),
                  size_t(width / 2));
  }
  picture = true;
  return true;
}

}  // namespace Platform
