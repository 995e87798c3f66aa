#pragma once
// The system's one table of feature tags and capability bits, which the
// OPTIONS capability manager owns: the client's service scheme and REGISTER
// tags, the capabilities enabler and the phone side all turn tags into bits
// and back through it. It lives beside the client (which lies below the RCS
// services) so that the client can use it; the options manager builds on it.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

namespace RCS {

// Capability bits.
enum : uint32_t {
  CAP_OFFLINE = 0x1,
  CAP_SMS_IP = 0x2,
  CAP_VIDEO_SHARE_OUTSIDE_CALL = 0x4,
  CAP_IMAGE_SHARE = 0x8,
  CAP_VIDEO_SHARE = 0x10,
  CAP_FILE_TRANSFER = 0x20,
  CAP_CHAT_SESSION = 0x40,
  CAP_SOCIAL_PRESENCE = 0x80,
  CAP_DISCOVERY_PRESENCE = 0x100,
  CAP_RCS_INTMSG = 0x200,
  CAP_FENDAL = 0x400,
  CAP_RCS = 0x800,
  CAP_VOIP_VOICE = 0x1000,
  CAP_VOIP_VIDEO = 0x2000,
  CAP_VOLTE_VIDEO = 0x4000,
  CAP_VOLTE_VOICE = 0x8000,
  CAP_GEO_PUSH = 0x10000,
  CAP_GEO_PULL = 0x20000,
  CAP_FILE_TRANSFER_THUMB = 0x40000,
  CAP_FILE_TRANSFER_THUMB_FENDAL = 0x80000,
  CAP_FILE_TRANSFER_STANDFW = 0x100000,
  CAP_GEO_PULL_FT = 0x200000,
  CAP_CARRABEL_SIVVON = 0x400000,
  CAP_FT_STANDFW_HTTP = 0x800000,
  CAP_CPM_MSG = 0x1000000,
  CAP_CPM_LARGEMSG = 0x2000000,
  CAP_BE_VOICE_VIDEO = 1u << 27,
  CAP_VOLTE_VOICE_CAP = 1u << 28,
  CAP_VOLTE_VIDEO_CAP = 1u << 29,
};

// Feature tag texts as they stand on the wire.
#define RCS_IARI(suffix) "+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari." suffix "\""
#define RCS_ICSI(suffix) "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi." suffix "\""

namespace tags {
inline constexpr const char* kGsmaIs = RCS_IARI("gsma-is");
inline constexpr const char* kGsmaVs = RCS_IARI("gsma-vs");
inline constexpr const char* kFt = RCS_IARI("rcse.ft");
inline constexpr const char* kIm = RCS_IARI("rcse.im");
inline constexpr const char* kSocialPresence = RCS_IARI("rcse.sp");
inline constexpr const char* kDiscoveryPresence = RCS_IARI("rcse.dp");
inline constexpr const char* kIntMsg = RCS_IARI("joyn.intmsg");
inline constexpr const char* kVsExt = RCS_IARI("rcse.VS.ext");
inline constexpr const char* kVsThumb = RCS_IARI("rcse.VS.thumb");
inline constexpr const char* kWebCall = RCS_IARI("rcse.CRB.webcall");
inline constexpr const char* kWebVc = RCS_IARI("rcse.CRB.webvc");
inline constexpr const char* kGeoPush = RCS_IARI("rcs.geopush");
inline constexpr const char* kGeoPull = RCS_IARI("rcs.geopull");
inline constexpr const char* kFtThumb = RCS_IARI("rcs.ftthumb");
inline constexpr const char* kFtStandFw = RCS_IARI("rcs.ftstandfw");
inline constexpr const char* kFtHttp = RCS_IARI("rcs.fthttp");
inline constexpr const char* kGeoPullFt = RCS_IARI("rcs.geopullft");
inline constexpr const char* kMmtel = RCS_ICSI("mmtel");
inline constexpr const char* kMmtelVideo = RCS_ICSI("mmtel.video");
inline constexpr const char* kCpmMsg = RCS_ICSI("oma.cpm.msg");
inline constexpr const char* kCpmLargeMsg = RCS_ICSI("oma.cpm.largemsg");
inline constexpr const char* kCsVoice = "+g.3gpp.cs-voice";
inline constexpr const char* kSmsIp = "+g.3gpp.smsip";
inline constexpr const char* kVideo = "video";
inline constexpr const char* kHdVoip = "hd.voip";
inline constexpr const char* kHdVideoIp = "hd.videoip";
inline constexpr const char* kBeVoiceVideo = "+g.gsma.rcs.bevoicevideo";
}  // namespace tags

// The known-tag table (tag text -> capability bits) and the device's own tag
// list. Built from the configuration at construction ("ServiceScheme",
// "Client.Presence" and the own-tag keys). Thread-safe: its lock guards both.
class KnownTagTable : public virtual RefCounter {
 public:
  KnownTagTable();
  ~KnownTagTable() override;

  // Appends every tag whose bits meet the mask (leaving out tags the current
  // "ServiceScheme" never advertises); the OR of the bits of the tags appended.
  uint32_t knownCaps(uint32_t mask, SAL::Array<SAL::aString>& tags) const;
  // The OR of the bits of the listed tags the table knows.
  uint32_t capsFromTags(const SAL::Array<SAL::aString>& tags) const;

  bool hasTag(const SAL::aString& tag) const;
  void setTagBits(const SAL::aString& tag, uint32_t bits);
  void removeTagBits(const SAL::aString& tag);

  // The device's own tag list (appended to the caller's array).
  void getOwnTags(SAL::Array<SAL::aString>& tags) const;
  void setOwnTags(const SAL::Array<SAL::aString>& tags);

 private:
  mutable SAL::Mutex m_lock;                    // guards both members
  SAL::Map<SAL::aString, uint32_t> m_known;     // case-sensitive tag texts
  SAL::Array<SAL::aString> m_ownTags;
};

}  // namespace RCS
