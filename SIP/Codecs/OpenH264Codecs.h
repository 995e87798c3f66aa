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
#include <string>

#include "SAL/OS/File.h"
#include "SAL/OS/Mutex.h"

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
  // 128000) times the factor at the next picture, under the maximum.
  void setBitrateFactor(float factor) override;
  // The bit rate asked for and not yet applied; 0 when none.
  int32_t getRequestedBitrate() const { return m_wantedBitrate.load(); }
  void setFrameRate(float framesPerSecond);

  // The level goes into the stream's SPS from the next (re)opening.
  void setMaxLevel(int32_t level) override;
  int32_t getCurrentLevel() override { return m_maxLevel.load(); }
  void setServiceScheme(VideoCapabilitySource* scheme) override;
  void setMaxBitrate(uint32_t kbps) override;
  uint32_t getMaxBitrate() const { return m_maxBitrateKbps.load(); }
  // Lost packets cannot be sent again from here: the next picture becomes
  // a key frame, which ends the damage the loss left.
  void onNackRequest(RTPPacker* packer, uint16_t packetId, int count) override;
  // Quality settings, applied by reopening at the next picture (a key frame
  // follows). The rate-control mode chooses the QP bounds around the CRF:
  // ABR keeps the bit rate within [CRF - 12, CRF + 12], CRF keeps the
  // quality within [CRF - 2, CRF + 4], CQP fixes the QP at the CRF. A filter
  // level raises both bounds by one for every 200 and strengthens the
  // deblocking filter by one step for every 200 (a smoother picture at
  // fewer bits).
  bool setQuality(int32_t frameRate, int32_t filterLevel, float crf) override;
  bool getQuality(float& crf, int32_t& frameRate, int32_t& filterLevel) override;
  bool getInitialCrf(double& best, double& worst, double& start) override;
  float getCurrentCrf() override { return m_crf.load(); }
  // Slices no larger than this many bytes (packetization mode 0 carries one
  // NAL unit a packet); 0 for one slice a picture.
  void setMaxSliceBytes(uint32_t bytes) {
    m_maxSliceBytes = bytes;
    m_reopen = true;
  }
  uint32_t getMaxSliceBytes() const { return m_maxSliceBytes.load(); }
  // The QP bounds the quality settings give (for the current mode).
  static void qpBounds(int32_t rcMode, float crf, int32_t filterLevel, int32_t& minQp, int32_t& maxQp);
  // The settings of the last opening (tests).
  int32_t getOpenedMinQp() const;
  int32_t getOpenedMaxQp() const;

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
  std::atomic<int32_t> m_maxLevel{0};
  std::atomic<uint32_t> m_maxBitrateKbps{0};
  std::atomic<uint32_t> m_maxSliceBytes{0};
  std::atomic<float> m_crf{0.0f};
  std::atomic<int32_t> m_filterLevel{0};
  std::atomic<int32_t> m_qualityFrameRate{0};
  std::atomic<bool> m_reopen{false};
};

// The target of a recording: a plain file name, written in the public
// documents folder of the data root.
class RecordingTarget : public virtual SAL::RefCounter {
 public:
  explicit RecordingTarget(const char* name) : m_name(name ? name : "") {}
  const aString& getName() const { return m_name; }

 private:
  aString m_name;
};

class OpenH264Decoder : public H264Decoder {
 public:
  OpenH264Decoder();
  ~OpenH264Decoder() override;

  bool init(const char* inputType, const char* outputType) override;
  bool stop() override;
  bool canProcess(SAL::MediaSample& input) override;
  bool process(SAL::MediaSample& input, SAL::MediaSample& output) override;
  int32_t getWidth() const { return m_width.load(); }
  int32_t getHeight() const { return m_height.load(); }
  bool getPictureSize(int32_t& width, int32_t& height) override;
  // Writes every access unit received from the next key frame on, as an
  // H.264 Annex B stream, to a new file of the target's plain name in the
  // public documents folder (an existing file is never replaced). The path
  // of the recording, empty when none runs.
  bool startRecording(SAL::RefCounter* target, int32_t mode) override;
  void stopRecording() override;
  std::string getRecordingPath();

 private:
  void record(SAL::MediaSample& input);

  std::unique_ptr<Platform::H264Decoder> m_decoder;
  std::atomic<int32_t> m_width{0};
  std::atomic<int32_t> m_height{0};
  SAL::Mutex m_recordLock;
  std::unique_ptr<SAL::File> m_recording SAL_GUARDED_BY(m_recordLock);
  std::string m_recordingPath SAL_GUARDED_BY(m_recordLock);
  bool m_recordingStarted SAL_GUARDED_BY(m_recordLock) = false;
};

}  // namespace SIP
