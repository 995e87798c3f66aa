/*
 * Keeps a map from feature tag text to capability bits and, separately, the list of the device's
 * own tags. The constructor fills both from the configuration; knownCaps then turns bits into tags
 * and capsFromTags turns tags into bits. The directions are not symmetric, as several tags can
 * share a bit and knownCaps leaves some out. It also reads the service scheme on each call, while
 * the map keeps the bits chosen for the scheme at construction.
 */
#include "Enablers/Client/impl/KnownFeatureTags.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getOptionsLog, "sip.options")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {
bool configFlag(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue) != 0; }
}  // namespace

// Fills both members without the lock, as no other thread can hold the object yet.
KnownTagTable::KnownTagTable() {
  const aString scheme = ConfigurationStore::getString("ServiceScheme", "");
  auto add = [this](const char* tag, uint32_t bits) { m_known[aString(tag)] = bits; };
  add(tags::kGsmaIs, CAP_IMAGE_SHARE);
  add(tags::kCsVoice, CAP_VIDEO_SHARE);
  add(tags::kGsmaVs, CAP_VIDEO_SHARE_OUTSIDE_CALL);
  add(tags::kFt, CAP_FILE_TRANSFER);
  add(tags::kIm, CAP_CHAT_SESSION);
  if (configFlag("Client.Presence", 0)) add(tags::kSocialPresence, CAP_SOCIAL_PRESENCE);
  add(tags::kDiscoveryPresence, CAP_DISCOVERY_PRESENCE);
  // The scheme decides what the same tag means: kMmtel gives 0x8000 under a VoLTE scheme and
  // 0x1000 otherwise.
  if (scheme.startsWithNoCase("VoLTE")) {
    add(tags::kMmtel, CAP_VOLTE_VOICE);
    add(tags::kVideo, CAP_VOLTE_VIDEO);
  } else {
    add(tags::kMmtel, CAP_VOIP_VOICE);
    add(tags::kVideo, CAP_VOIP_VIDEO);
    add(tags::kMmtelVideo, CAP_VOIP_VIDEO);
    add(tags::kHdVoip, CAP_VOIP_VOICE);
    add(tags::kHdVideoIp, CAP_VOIP_VIDEO);
    add(tags::kWebCall, CAP_VOIP_VOICE);
    add(tags::kWebVc, CAP_VOIP_VIDEO);
  }
  add(tags::kVsExt, CAP_FENDAL);
  add(tags::kGeoPush, CAP_GEO_PUSH);
  add(tags::kGeoPull, CAP_GEO_PULL);
  add(tags::kFtThumb, CAP_FILE_TRANSFER_THUMB);
  add(tags::kVsThumb, CAP_FILE_TRANSFER_THUMB_FENDAL);
  add(tags::kFtStandFw, CAP_FILE_TRANSFER_STANDFW);
  add(tags::kFtHttp, CAP_FT_STANDFW_HTTP);
  add(tags::kGeoPullFt, CAP_GEO_PULL_FT);
  add(tags::kSmsIp, CAP_SMS_IP);
  add(tags::kCpmMsg, CAP_CPM_MSG);
  add(tags::kCpmLargeMsg, CAP_CPM_LARGEMSG);
  add(tags::kIntMsg, CAP_RCS_INTMSG);

  // Schemes starting with "VoLTE20" begin with an empty own list, until setOwnTags fills it.
  // kBeVoiceVideo is listed here but has no map entry, so capsFromTags ignores it unless
  // setTagBits adds one.
  if (!scheme.startsWithNoCase("VoLTE20")) {
    for (const char* tag : {tags::kIm, tags::kFt, tags::kGsmaIs, tags::kCsVoice, tags::kMmtel, tags::kVideo,
                            tags::kVsExt, tags::kBeVoiceVideo})
      m_ownTags.add(aString(tag));
    if (configFlag("RCS.GeoPush", 1)) m_ownTags.add(aString(tags::kGeoPush));
    if (configFlag("RCS.FileTransferThumbnail", 1)) m_ownTags.add(aString(tags::kFtThumb));
    if (configFlag("RCS.VS.OutsideCall", 0)) m_ownTags.add(aString(tags::kGsmaVs));
    if (configFlag("RCS.GeoPull.Fendal", 1)) m_ownTags.add(aString(tags::kGeoPullFt));
    if (configFlag("Client.FTHTTP", 1)) {
      m_ownTags.add(aString(tags::kFtHttp));
    } else {
      SAL_LOG_INFO(getOptionsLog, "FT-HTTP disabled (Client.FTHTTP=0)");
    }
  }
}

KnownTagTable::~KnownTagTable() = default;

uint32_t KnownTagTable::knownCaps(uint32_t mask, SAL::Array<aString>& out) const {
  const aString scheme = ConfigurationStore::getString("ServiceScheme", "");
  const bool bexo = scheme == "Bexo";
  const bool carrabelOrFendal = scheme == "Carrabel" || scheme == "Fendal";
  const bool hdAllowed = bexo || scheme.startsWithNoCase("VoLTE201");
  uint32_t result = 0;
  {
    SAL::MutexLock lock(m_lock);
    for (const auto& node : m_known) {
      // One shared bit is enough for a match.
      if ((node.value & mask) == 0) continue;
      const aString& tag = node.key;
      if (bexo && (tag == tags::kMmtel || tag == tags::kVideo)) continue;
      if (!carrabelOrFendal && tag == tags::kMmtelVideo) continue;
      if (!hdAllowed && (tag == tags::kHdVoip || tag == tags::kHdVideoIp)) continue;
      // Not offered under any scheme, yet kept in the map so that capsFromTags understands them
      // when received.
      if (tag == tags::kWebCall || tag == tags::kWebVc) continue;
      out.add(tag);
      result |= node.value;
    }
  }
  // Bits without a listed tag are dropped: the constructor maps no tag to CAP_OFFLINE, so it is
  // missing from the result even when the mask asks for it.
  if (result != mask)
    SAL_LOG_INFO(getOptionsLog, "input caps: %x, output caps: %x, excluded caps:%x", mask, result, mask & ~result);
  return result;
}

uint32_t KnownTagTable::capsFromTags(const SAL::Array<aString>& list) const {
  uint32_t caps = 0;
  SAL::MutexLock lock(m_lock);
  for (const aString& tag : list) {
    uint32_t bits = 0;
    // Unknown tags add nothing, and repeated ones do no harm because the bits are ORed.
    if (m_known.lookup(tag, bits)) caps |= bits;
  }
  return caps;
}

bool KnownTagTable::hasTag(const aString& tag) const {
  SAL::MutexLock lock(m_lock);
  return m_known.contains(tag);
}

void KnownTagTable::setTagBits(const aString& tag, uint32_t bits) {
  SAL::MutexLock lock(m_lock);
  m_known[tag] = bits;
}

void KnownTagTable::removeTagBits(const aString& tag) {
  SAL::MutexLock lock(m_lock);
  m_known.removeKey(tag);
}

void KnownTagTable::getOwnTags(SAL::Array<aString>& out) const {
  SAL::MutexLock lock(m_lock);
  out.append(m_ownTags);
}

void KnownTagTable::setOwnTags(const SAL::Array<aString>& list) {
  // Replaces the whole list; the tag map is not affected.
  SAL::MutexLock lock(m_lock);
  m_ownTags = list;
}

}  // namespace RCS
