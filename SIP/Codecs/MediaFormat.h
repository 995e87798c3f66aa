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
#include "SIP/Codecs/RTPPacker.h"

namespace SIP {

class SDPAttributeList;

class MediaFormat {
 public:
  MediaFormat(const char* name, int32_t mediaType, int32_t clockRate) : m_name(name), m_mediaType(mediaType), m_clockRate(clockRate) {}
  virtual ~MediaFormat() = default;
  virtual bool isAvailable() = 0;
  virtual void createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format) {
    (void)format;
    out = nullptr;
  }
  virtual void createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format) {
    (void)format;
    out = nullptr;
  }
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

// "H264/90000": creates the H.264 packer and unpacker.
class H264MediaFormat : public MediaFormat {
 public:
  H264MediaFormat();
  bool isAvailable() override { return true; }
  bool matches(const char* encodingName) override;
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

}  // namespace SIP
