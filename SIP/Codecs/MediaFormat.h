#pragma once
// The media-format registry: every format the system handles (its encoding
// name and clock rate) and what it creates for a negotiated SDP format
// (packers, unpackers; encoders and decoders where a platform codec exists).
// The SIP stack creates the process-wide factory and registers the built-in
// formats; lookups happen after that, so the array is not locked.
#include <cstdint>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Codecs/Codec.h"
#include "SIP/Codecs/RTPPacker.h"

namespace SIP {

class SDPAttributeList;

// A voice-path configuration a format can offer the media sessions; no
// format of this system offers one.
class VoiceConfig : public virtual SAL::RefCounter {};

// Every creator comes in two forms with the same arguments: the one taking
// the format's attributes by reference is what the factory's own creators
// call; the one taking a pointer is what the media sessions call, through the
// factory's name-based creators or directly. Each leaves out null when it
// cannot create.
class MediaFormat {
 public:
  MediaFormat(const char* name, int32_t mediaType, int32_t clockRate) : m_name(name), m_mediaType(mediaType), m_clockRate(clockRate) {}
  virtual ~MediaFormat() = default;
  virtual bool isAvailable() = 0;
  virtual void createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList& format) {
    (void)format;
    out = nullptr;
  }
  virtual void createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
    (void)format;
    out = nullptr;
  }
  virtual void createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList& format) {
    (void)format;
    out = nullptr;
  }
  virtual void createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
    (void)format;
    out = nullptr;
  }
  virtual void createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList& format) {
    (void)format;
    out = nullptr;
  }
  virtual void createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format) {
    (void)format;
    out = nullptr;
  }
  virtual void createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList& format) {
    (void)format;
    out = nullptr;
  }
  virtual void createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format) {
    (void)format;
    out = nullptr;
  }
  virtual void getVoiceConfigIn(SAL::SmartPtr<VoiceConfig>& out, int32_t argument) {
    (void)argument;
    out = nullptr;
  }
  virtual void getVoiceConfigOut(SAL::SmartPtr<VoiceConfig>& out) { out = nullptr; }
  virtual bool matches(const char* encodingName) = 0;
  const aString& getName() const { return m_name; }
  int32_t getMediaType() const { return m_mediaType; }
  int32_t getClockRate() const { return m_clockRate; }
  uint8_t getCapability(int i) const { return (i >= 0 && i < 4) ? m_caps[i] : 0; }

 protected:
  uint8_t m_caps[4] = {0, 0, 0, 0};
  aString m_name;
  int32_t m_mediaType;
  int32_t m_clockRate;
};

// Base of audio formats (8000 Hz); encoders, decoders, packers and unpackers
// for the media sessions are not made here. No audio format is registered.
class AudioMediaFormat : public MediaFormat {
 public:
  explicit AudioMediaFormat(const char* name) : MediaFormat(name, 1, 8000) {}
  using MediaFormat::createDecoder;
  using MediaFormat::createEncoder;
  using MediaFormat::createPacker;
  using MediaFormat::createUnpacker;
  void createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) override;
  void createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) override;
  void createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format) override;
  void createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format) override;
};

// Base of a video format built on a platform codec; nothing creates one.
class VideoMediaFormat : public MediaFormat {
 public:
  VideoMediaFormat() : MediaFormat("H264", 2, 90000) {}
};

// "H264/90000": creates the H.264 packer and unpacker.
class H264MediaFormat : public MediaFormat {
 public:
  H264MediaFormat();
  bool isAvailable() override { return true; }
  bool matches(const char* encodingName) override;
  using MediaFormat::createDecoder;
  using MediaFormat::createEncoder;
  using MediaFormat::createPacker;
  using MediaFormat::createUnpacker;
  // The libopenh264 encoder and decoder (OpenH264Codecs.h).
  void createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) override;
  void createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) override;
  void createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format) override;
  void createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format) override;
  // "Codec.H264" (default 0).
  static bool is_h264_available();
};

class MediaFormatFactory {
 public:
  MediaFormatFactory();
  ~MediaFormatFactory();
  MediaFormatFactory(const MediaFormatFactory&) = delete;
  MediaFormatFactory& operator=(const MediaFormatFactory&) = delete;

  // The process-wide factory, null outside its life.
  static MediaFormatFactory* instance();
  static void registerInternalCodecs();
  // Takes ownership.
  static void addMediaFormat(MediaFormat* format);
  static MediaFormat* getMediaFormat(const char* encodingName);
  static int getMediaFormatIndex(const MediaFormat* format);
  // By the encoding name of the format's rtpmap, through the format's own
  // creators (reference form).
  static void createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format);
  static void createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format);
  static void createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format);
  static void createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format);
  static void getVoiceConfigIn(SAL::SmartPtr<VoiceConfig>& out, const char* encodingName, int32_t argument);
  static void getVoiceConfigOut(SAL::SmartPtr<VoiceConfig>& out, const char* encodingName);
  static void createEncoder(SAL::SmartPtr<Codec>& out, const char* encodingName, const SDPAttributeList* format);
  static void createDecoder(SAL::SmartPtr<Codec>& out, const char* encodingName, const SDPAttributeList* format);
  // By the format's encoding name (from its rtpmap).
  static void createPacker(SAL::SmartPtr<RTPPacker>& out, const char* encodingName, const SDPAttributeList* format);
  static void createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const char* encodingName, const SDPAttributeList* format);
  int getFormatCount() const { return int(m_formats.size()); }

 private:
  std::vector<MediaFormat*> m_formats;
};

// Helpers for a platform H.264 decoder and encoder.
class H264DecoderAdaptation {
 public:
  // Takes SPS and PPS from an avcC record with one of each; false (nothing
  // changed) for a malformed record.
  bool setConfigurationRecord(const uint8_t* data, uint32_t length);
  // Length prefixes to start codes in place (when Annex B output is set).
  void toStartCodes(SAL::MediaSample& sample) const;
  // Prepends SPS and PPS (with lengths, or start codes).
  void prefixParameterSets(SAL::MediaSample& sample) const;
  void setAnnexBOutput(bool on) { annexBOutput = on; }

  aString decoderSps;
  aString decoderPps;
  bool parameterSetsChanged = false;
  bool annexBOutput = false;
};

// Encoder rate-control modes.
enum H264RcMode : int32_t { H264_RC_ABR = 0, H264_RC_CRF = 1, H264_RC_CQP = 2 };
const char* h264RcModeText(int32_t mode);
int32_t h264RcModeParse(const char* text);

// Base of a platform H.264 decoder: configuration records arrive as codec
// configuration data; the adaptation turns samples into what a start-code
// decoder expects. init, stop, canProcess and process are the platform's.
class H264Decoder : public VideoDecoder, public H264DecoderAdaptation {
 public:
  int32_t getFrameDuration() override { return 0; }
  void setExtraData(const uint8_t* data, uint32_t length) override { setConfigurationRecord(data, length); }
};

class VideoCapabilitySource;

// Base of a platform H.264 encoder: carries the rate-control mode; the
// level, rate and quality settings do nothing unless the platform's encoder
// takes them.
class H264Encoder : public VideoCodec {
 public:
  void setRcMode(int32_t mode);
  int32_t getRcMode() const { return m_rcMode; }

  // The highest level the stream may use (level numbers times 100; 0 none).
  virtual void setMaxLevel(int32_t level) { (void)level; }
  // The level the stream uses now; 0 when not known.
  virtual int32_t getCurrentLevel() { return 0; }
  // The service scheme's outgoing video limit clips the maximum level.
  virtual void setServiceScheme(VideoCapabilitySource* scheme) { (void)scheme; }
  // The bit rate never goes above this many kbit/s (0: no limit).
  virtual void setMaxBitrate(uint32_t kbps) { (void)kbps; }
  // The bit rate becomes the configured rate times the factor.
  virtual void setBitrateFactor(float factor) { (void)factor; }
  // The remote party lost count packets from the packet ID on, which the
  // packer sent.
  virtual void onNackRequest(RTPPacker* packer, uint16_t packetId, int count) {
    (void)packer;
    (void)packetId;
    (void)count;
  }
  // Quality settings of the rate control: CRF (constant rate factor, a QP
  // scale), frame rate and filter level; false when not taken.
  virtual bool setQuality(int32_t frameRate, int32_t filterLevel, float crf) {
    (void)frameRate;
    (void)filterLevel;
    (void)crf;
    return false;
  }
  virtual bool getQuality(float& crf, int32_t& frameRate, int32_t& filterLevel) {
    (void)crf;
    (void)frameRate;
    (void)filterLevel;
    return false;
  }
  // The best, worst and start CRF of the quality control; false when none.
  virtual bool getInitialCrf(double& best, double& worst, double& start) {
    (void)best;
    (void)worst;
    (void)start;
    return false;
  }
  // The CRF in use; 0 when the encoder has none.
  virtual float getCurrentCrf() { return 0.0f; }

 private:
  int32_t m_rcMode = H264_RC_ABR;
};

}  // namespace SIP
