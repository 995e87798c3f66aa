#pragma once
// H.264 over the system's libopenh264: an encoder of Constrained Baseline
// (profile 66, CAVLC, one reference) from I420 or RGB24 pictures to NAL
// units, with key frames on demand and bit-rate and frame-rate changes while
// it runs, and a decoder from NAL units back to I420 pictures. NAL units go
// out and come in either with a 4-byte big-endian length before each, or as
// Annex B with a 4-byte start code before each.
//
// Threads: an encoder or decoder is used by one thread at a time; no lock.
#include <cstddef>
#include <cstdint>
#include <vector>

class ISVCEncoder;
class ISVCDecoder;

namespace Platform {

enum class NalFraming { LengthPrefixed, AnnexB };

// One NAL unit of an encoded or framed buffer: where its bytes (without
// length or start code) are, and its type (5 IDR slice, 7 SPS, 8 PPS, ...).
struct NalUnit {
  size_t offset;
  size_t size;
  uint8_t type;
};

// The NAL units of a buffer in the framing; false when the framing is broken.
bool splitNalUnits(const uint8_t* data, size_t size, NalFraming framing, std::vector<NalUnit>& out);

// RGB24 (three bytes a pixel, top row first) to I420 (BT.601 studio range);
// even width and height.
void rgb24ToI420(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& i420);

class H264Encoder {
 public:
  struct Settings {
    int32_t width = 176;
    int32_t height = 144;
    float frameRate = 15.0f;
    int32_t bitrate = 128000;  // bits per second
    // Bit-rate control keeps the bit rate; quality control keeps the QP
    // between the bounds and lets the rate follow.
    bool qualityControl = false;
    int32_t minQp = 0;
    int32_t maxQp = 51;
    // Above 0: slices no larger than this many bytes (for RTP payloads
    // carried one NAL unit a packet).
    uint32_t maxSliceBytes = 0;
    // Above 0: the bit rate never goes above this (bits per second).
    int32_t maxBitrate = 0;
    // The deblocking filter: 0 off; 1 to 7 on, with alpha and beta offsets
    // of the level minus 1 (a stronger filter for a higher level).
    int32_t loopFilter = 1;
    // The level_idc written into the SPS (10 times the level, 9 for 1b); 0
    // lets the encoder choose.
    int32_t levelIdc = 0;
  };

  H264Encoder() = default;
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  bool open(const Settings& settings);
  void close();
  bool isOpen() const { return m_encoder != nullptr; }
  const Settings& getSettings() const { return m_settings; }

  // The next picture becomes an IDR picture with SPS and PPS before it.
  bool requestKeyFrame();
  bool setBitrate(int32_t bitsPerSecond);
  bool setFrameRate(float framesPerSecond);

  // One I420 picture of the opened size into out (replaced); keyFrame tells
  // whether it became an IDR picture. An empty out with true is a skipped
  // picture.
  bool encode(const uint8_t* i420, int64_t timeMs, NalFraming framing, std::vector<uint8_t>& out, bool& keyFrame);
  bool encodeRgb24(const uint8_t* rgb, int64_t timeMs, NalFraming framing, std::vector<uint8_t>& out,
                   bool& keyFrame);

 private:
  ISVCEncoder* m_encoder = nullptr;
  Settings m_settings;
  std::vector<uint8_t> m_converted;
};

class H264Decoder {
 public:
  H264Decoder() = default;
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  bool open();
  void close();
  bool isOpen() const { return m_decoder != nullptr; }

  // One access unit in; a picture out when one is complete (picture true).
  // False on a decoding error (the next IDR picture recovers).
  bool decode(const uint8_t* data, size_t size, NalFraming framing, std::vector<uint8_t>& i420, int32_t& width,
              int32_t& height, bool& picture);

 private:
  ISVCDecoder* m_decoder = nullptr;
  std::vector<uint8_t> m_annexB;
};

}  // namespace Platform
