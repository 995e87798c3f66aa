#pragma once
// The H.264 encoder and decoder of the media chains, over the platform's
// libopenh264 codec. The encoder takes raw pictures ("I420" or "RGB3"; the
// size from setBitmapInfo, else from the sample's length among the camera
// sizes) and gives "H264/90000" access units: NAL units with 4-byte
// big-endian lengths, flags 1 (IDR), 8 (SPS) and 16 (PPS), 90 kHz stamps.
// The decoder takes such access units (configuration records through
// setExtraData) and gives "I420" pictures, telling the next stage the
// picture size through setBitmapInfo when it changes.
//
// Threads: samples arrive on the thread of the previous stage; key-frame
// requests and rate changes may come from any thread and take effect at the
// next picture.
#include <atomic>
#include <memory>

#include "SIP/Codecs/MediaFormat.h"

namespace Platform {
class H264Encoder;
class H264Decoder;
}  // namespace Platform

namespace SIP {

class OpenH264Encoder : public H264Encoder {
 public:
  enum : uint8_t { FLAG_IDR = 1, FLAG_SPS = 8, FLAG_PPS = 16 };

  OpenH264Encoder();
  ~OpenH264Encoder() override;

  bool init(const char* inputType, const char* outputType) override;
  bool stop() override;
  bool canProcess(SAL::MediaSample& input) override;
  bool process(SAL::MediaSample& input, SAL::MediaSample& output) override;
  int32_t getFrameDuration() override;
  void setBitmapInfo(int32_t width, int32_t height, int32_t stride, int32_t format) override;

  void requestKeyFrame() { m_keyFrameWanted = true; }
  // The bit rate becomes the configured rate ("codec.h264.bitrate", default
  // 128000) times the factor at the next picture.
  void setBitrateFactor(float factor);
  // The bit rate asked for and not yet applied; 0 when none.
  int32_t getRequestedBitrate() const { return m_wantedBitrate.load(); }
  void setFrameRate(float framesPerSecond);

 private:
  bool ensureOpen(int32_t width, int32_t height);

  std::unique_ptr<Platform::H264Encoder> m_encoder;
  bool m_rgbInput = false;
  int32_t m_width = 0;   // from setBitmapInfo; the sample thread
  int32_t m_height = 0;
  int32_t m_baseBitrate;
  std::atomic<bool> m_keyFrameWanted{false};
  std::atomic<int32_t> m_wantedBitrate{0};
  std::atomic<float> m_wantedFrameRate{0.0f};
  float m_frameRate;
};

class OpenH264Decoder : public H264Decoder {
 public:
  OpenH264Decoder();
  ~OpenH264Decoder() override;

  bool init(const char* inputType, const char* outputType) override;
  bool stop() override;
  bool canProcess(SAL::MediaSample& input) override;
  bool process(SAL::MediaSample& input, SAL::MediaSample& output) override;
  int32_t getWidth() const { return m_width; }
  int32_t getHeight() const { return m_height; }

 private:
  std::unique_ptr<Platform::H264Decoder> m_decoder;
  int32_t m_width = 0;  // the sample thread
  int32_t m_height = 0;
};

}  // namespace SIP
