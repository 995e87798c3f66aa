#pragma once
// H.264 in SDP: the fmtp parameters of an "H264/90000" format (read and
// written), H.264 levels as small integers (level_idc x 10, 101 for level
// 1b) with their texts, and the send size, frame rate and bit-rate a level
// allows, narrowed by the operator's video capabilities.
#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SIP {

class SDPAttributeList;

// The video bit rates the operator's service scheme allows. Implemented
// above this layer (the client's service scheme together with the
// media-session tracker); called on the caller's thread.
class VideoCapabilitySource {
 public:
  virtual ~VideoCapabilitySource() = default;
  // The current access technology (mobile technology value).
  virtual int32_t getCurrentTechnology() = 0;
  // Whether a circuit-switched call is active.
  virtual bool isCsCallActive() = 0;
  // Send (up) and receive (down) capabilities in kbps for a technology.
  virtual void getVideoCapability(int32_t technology, bool csCall, int32_t* up, int32_t* down) = 0;
};

struct VideoSize {
  int32_t width = 0;
  int32_t height = 0;
};

class H264SDP {
 public:
  aString avcConfig;
  aString sps;
  aString pps;
  int32_t profile = 66;
  int32_t packetizationMode = 0;
  uint32_t reserved = 1;
  uint8_t constraints = 0;  // bit 0 set0 ... bit 3 set3
  int32_t level = 120;
  int32_t localMaxLevel = 0;

  // Reads the fmtp attribute of a format's attribute list; always true.
  static bool parseSdp(H264SDP& record, const SDPAttributeList* format);
  // Reads an fmtp value ("profile-level-id=...; ...") directly.
  static void parseFmtp(H264SDP& record, const char* fmtp);
  // Replaces text with the fmtp value; true.
  static bool addToSdp(const H264SDP& record, aString& text);
  static int32_t stringToLevel(const char* text);
  static const char* levelToString(int32_t level);
  static void setLevel(H264SDP& record, int32_t level);
  static void setLocalMaxLevel(H264SDP& record, int32_t level) { record.localMaxLevel = level; }
  static int32_t getMaxEncodeLevel();
  static bool getBestSendVideoSize(const H264SDP& record, VideoSize& size);
  static bool getBestSendFameRate(const H264SDP& record, const VideoSize& size, int32_t& fps);
  static bool getMaxSendBitrate(const H264SDP& record, int32_t& out);
  static void applyServiceSchemeIn(H264SDP& record, VideoCapabilitySource* scheme);
  static void applyServiceSchemeOut(H264SDP& record, VideoCapabilitySource* scheme);
  static void applyServiceScheme(H264SDP& record, int32_t cap, const char* prefix);
  static bool isSupported(const H264SDP& record);

 private:
  static void setDefaults(H264SDP& record);
  static void applyScheme(H264SDP& record, VideoCapabilitySource* scheme, bool in);
};

}  // namespace SIP
