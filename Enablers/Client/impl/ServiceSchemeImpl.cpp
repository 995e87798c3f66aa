/*
 * Keeps, for each radio technology, the service tags a client advertises, its video bitrates and a
 * secure media flag, and turns the current technology's entry into the feature tag text for
 * REGISTER. A named scheme fills the table first; authorisations from a configuration object then
 * take capabilities away or add a few, so they have to run after the load. Capabilities are not
 * stored as a mask: the options manager translates them to tags on the way in and back to a mask
 * when they are queried. One lock guards the table and the telephony value, and is held only for
 * short steps, with options manager and listener calls made outside it.
 */
#include "Enablers/Client/impl/ServiceSchemeImpl.h"

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getSchemeLog, "service.scheme")

using SAL::aString;
using SAL::ConfigurationStore;
using namespace RCS;

namespace SIP {

namespace {

// One row ties a technology's code to its log name and to its bit in the masks that callers pass.
struct Technology {
  int32_t code;
  const char* name;
  uint32_t bit;
};
// Every loop over technologies runs on this table, so a technology without a row gets no entry
// from a scheme load and is skipped by all mask-based changes.
const Technology kTechnologies[] = {
    {TECH_NONE, "NONE", TECHMASK_NONE},     {TECH_2G, "2G", TECHMASK_2G},
    {TECH_2G_EDGE, "2G/EDGE", TECHMASK_2G_EDGE}, {TECH_3G, "3G", TECHMASK_3G},
    {TECH_3G_PLUS, "3G+ (HSPA)", TECHMASK_3G_PLUS}, {TECH_LTE, "LTE", TECHMASK_LTE},
    {TECH_WIFI, "WiFi", TECHMASK_WIFI},
};

// Each text carries its own trailing separator, which capsToString cuts off after the last match.
struct CapText {
  uint32_t bit;
  const char* text;
};
// In the order of the text form.
const CapText kCapTexts[] = {
    {CAP_OFFLINE, "OFFLINE + "},
    {CAP_RCS, "RCS + "},
    {CAP_CHAT_SESSION, "IM + "},
    {CAP_SOCIAL_PRESENCE, "PRESENCE/SP + "},
    {CAP_DISCOVERY_PRESENCE, "PRESENCE/DP + "},
    {CAP_FILE_TRANSFER, "FT + "},
    {CAP_FILE_TRANSFER_THUMB, "FT-Thumb + "},
    {CAP_FILE_TRANSFER_THUMB_FENDAL, "FT-ThumbFendal + "},
    {CAP_FILE_TRANSFER_STANDFW, "FT-S&F/Oddwyn + "},
    {CAP_FT_STANDFW_HTTP, "FT-HTTP + "},
    {CAP_GEO_PUSH, "GEO/PUSH + "},
    {CAP_GEO_PULL, "GEO/PULL + "},
    {CAP_GEO_PULL_FT, "GEO/PULL-FT + "},
    {CAP_VIDEO_SHARE, "VS + "},
    {CAP_VIDEO_SHARE_OUTSIDE_CALL, "VS/NO-CALL + "},
    {CAP_IMAGE_SHARE, "IS + "},
    {CAP_FENDAL, "FENDAL + "},
    {CAP_VOIP_VOICE, "VOIP/VOICE + "},
    {CAP_VOIP_VIDEO, "VOIP/VIDEO + "},
    {CAP_CARRABEL_SIVVON, "SIVVON + "},
    {CAP_BE_VOICE_VIDEO, "BeVoiceVideo + "},
    {CAP_VOLTE_VOICE, "VOLTE/VOICE + "},
    {CAP_VOLTE_VIDEO, "VOLTE/VIDEO + "},
    {CAP_VOLTE_VOICE_CAP, "VOLTE/VOICE CAP + "},
    {CAP_VOLTE_VIDEO_CAP, "VOLTE/VIDEO CAP + "},
    {CAP_CPM_MSG, "CPM/PAGER + "},
    {CAP_CPM_LARGEMSG, "CPM/LARGE + "},
};

// A name outside this list is replaced with Carrabel at load time. A new scheme needs an entry
// here as well as a branch in loadPredefinedScheme, or its branch is not reached.
const char* const kRecognisedSchemes[] = {"Carrabel", "Fendal", "VoLTE2012", "WendocDownloadable",
                                          "Bexo",     "Ondry",  "Zennet"};

constexpr const char* kIariPrefix = "+g.3gpp.iari-ref=";
constexpr const char* kIcsiPrefix = "+g.3gpp.icsi-ref=";
// Both prefixes are 17 characters long, so one offset of 17 + 1 = 18 serves IARI and ICSI tags
// alike. A prefix of another length would need its own offset.
constexpr int kQuotedValueOffset = 18;  // the prefix and the opening quote

bool flag(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue) != 0; }

void addUnique(SAL::Array<aString>& list, const aString& tag) {
  if (!list.contains(tag)) list.add(tag);
}

// The quoted value of an IARI or ICSI tag.
aString quotedValue(const aString& tag) {
  // For +g.3gpp.iari-ref="abc" the cut at 18 leaves abc" and the next step drops the closing
  // quote, giving abc. The caller must have matched one of the two prefixes already, as nothing is
  // checked here.
  aString value = tag.mid(kQuotedValueOffset);
  if (value.endsWith("\"")) value = value.left(value.getLength() - 1);
  return value;
}

// Translates an authorisation bit field into technology bits: 1 is WiFi, 2 is 3G, 4 is 3G+ and 8
// is LTE. A value of 9 gives WiFi and LTE, and 0 gives an empty mask. No bit stands for 2G,
// 2G/EDGE or NONE, so these cannot be authorised this way.
uint32_t techMaskOfAuth(int32_t auth) {
  uint32_t mask = 0;
  if (auth & 0x1) mask |= TECHMASK_WIFI;
  if (auth & 0x2) mask |= TECHMASK_3G;
  if (auth & 0x4) mask |= TECHMASK_3G_PLUS;
  if (auth & 0x8) mask |= TECHMASK_LTE;
  return mask;
}

}  // namespace

const char* ServiceSchemeImpl::technologyName(int32_t technology) {
  for (const Technology& t : kTechnologies)
    if (t.code == technology) return t.name;
  return "UNKNOWN";
}

uint32_t ServiceSchemeImpl::technologyBit(int32_t technology) {
  for (const Technology& t : kTechnologies)
    if (t.code == technology) return t.bit;
  return 0;
}

// Bits without a row in kCapTexts, such as CAP_SMS_IP, leave no trace in the text. That is why the
// log lines print the hex mask next to it.
aString ServiceSchemeImpl::capsToString(uint32_t caps) {
  aString text;
  for (const CapText& c : kCapTexts)
    if (caps & c.bit) text.append(c.text);
  if (text.isEmpty()) return aString("NO CAPS");
  // The separator is three characters, so "RCS + IM + " becomes "RCS + IM".
  if (text.endsWith(" + ")) text = text.left(text.getLength() - 3);
  return text;
}

ServiceSchemeImpl::ServiceSchemeImpl(const char* schemeName, const SAL::SmartPtr<KnownTagTable>& optionsManager)
    : m_optionsManager(optionsManager) {
  // Has to come before the scheme is loaded, because the Ondry scheme overwrites this value with
  // its own.
  setTelephonySupport(
      uint32_t(ConfigurationStore::getInt("ServiceScheme.TelephonySupport", int32_t(kTelephonyNotAdvertised))));
  // The client's own tags are read for the log only; the entries are filled from the scheme alone.
  if (m_optionsManager) {
    SAL::Array<aString> own;
    m_optionsManager->getOwnTags(own);
    const uint32_t caps = m_optionsManager->capsFromTags(own);
    SAL_LOG_INFO(getSchemeLog, "Initial caps from OptionsMgr: %s  (0x%x)", capsToString(caps).c_str(), caps);
  }
  loadPredefinedScheme(schemeName ? schemeName : "");
}

ServiceSchemeImpl::~ServiceSchemeImpl() = default;

// Creates the entry if the technology has none yet. Call it with m_lock held, and do not keep the
// reference after releasing the lock, since a scheme load empties the table.
ServiceSchemeImpl::Entry& ServiceSchemeImpl::entryOf(int32_t technology) { return m_entries[technology]; }

// Unlike entryOf this adds nothing and returns null for an unknown technology. The same locking
// rule applies to the returned pointer.
ServiceSchemeImpl::Entry* ServiceSchemeImpl::findEntry(int32_t technology) {
  auto* node = m_entries.findNode(technology);
  return node ? &node->value : nullptr;
}

// Calls fn for each technology whose bit is in the mask, creating missing entries on the way. The
// caller holds m_lock, so fn must not call methods that take it.
template <class Fn>
void ServiceSchemeImpl::forEachTechnology(uint32_t techMask, Fn fn) {
  for (const Technology& t : kTechnologies)
    if (techMask & t.bit) fn(t.code, entryOf(t.code));
}

// The mask is derived from the tags on each call, so tags added or removed as plain text count
// too. Without an options manager the result is 0. Callers pass a copy of the entry so that the
// options manager runs without m_lock.
uint32_t ServiceSchemeImpl::entryCaps(const Entry& entry) const {
  return m_optionsManager ? m_optionsManager->capsFromTags(entry.advertisedTags) : 0;
}

// Rebuilds the whole table from the scheme name. For each technology it chooses capabilities and
// bitrates, has the options manager turn the capabilities into tags, and stores both. Null counts
// as an empty name and so ends up as the default scheme.
void ServiceSchemeImpl::loadPredefinedScheme(const char* schemeName) {
  aString name(schemeName ? schemeName : "");
  SAL_LOG_INFO(getSchemeLog, "scheme %s", name.c_str());
  bool recognised = false;
  for (const char* known : kRecognisedSchemes) recognised = recognised || name == known;
  if (!recognised) {
    SAL_LOG_WARN(getSchemeLog, "Unrecognized scheme name '%s' replaced with default '%s'", name.c_str(), "Carrabel");
    name = "Carrabel";
  }
  m_schemeName = name;
  {
    SAL::MutexLock lock(m_lock);
    // This drops the entries whole, including register tags that were added, excluded or set as an
    // override at run time.
    m_entries.removeAll();
  }

  const bool carrabel = name == "Carrabel";
  const bool fendal = name == "Fendal";
  for (const Technology& t : kTechnologies) {
    const int32_t tech = t.code;
    uint32_t caps = 0;
    int32_t up = 0, down = 0, upCall = 0;
    if (carrabel || fendal) {
      // The baseline also holds for TECH_NONE, which takes neither branch below and so gets no
      // file transfer and bitrates of 0.
      caps = CAP_CHAT_SESSION;
      if (flag("RCS.GeoPush", 1)) caps |= CAP_GEO_PUSH;
      if (flag("RCS.VS.OutsideCall", 0)) caps |= CAP_VIDEO_SHARE_OUTSIDE_CALL;
      if (flag("RCS.GeoPull.Fendal", 1)) caps |= CAP_GEO_PULL_FT;
      auto ftHttp = [&caps]() {
        if (flag("Client.FTHTTP", 1)) {
          caps |= CAP_FT_STANDFW_HTTP;
        } else {
          SAL_LOG_INFO(getSchemeLog, "FT-HTTP disabled (Client.FTHTTP=0)");
        }
      };
      if (tech == TECH_2G || tech == TECH_2G_EDGE) {
        caps |= CAP_IMAGE_SHARE | CAP_FILE_TRANSFER;
        ftHttp();
      } else if (tech != TECH_NONE) {
        caps |= CAP_IMAGE_SHARE | CAP_VIDEO_SHARE | CAP_FILE_TRANSFER;
        ftHttp();
        caps |= CAP_VOIP_VOICE | CAP_VOIP_VIDEO;
        if (fendal) caps |= CAP_FENDAL | CAP_RCS;
      }
      // The thumbnail and store-and-forward variants are tied to file transfer and are considered
      // only where that was granted above. Store and forward further needs the Carrabel scheme and
      // its setting.
      if (caps & CAP_FILE_TRANSFER) {
        if (flag("RCS.FT.STandFW", 0) && carrabel) caps |= CAP_FILE_TRANSFER_STANDFW;
        caps |= CAP_FILE_TRANSFER_THUMB;
        if (flag("RCS.FT.Thumbs.Fendal", 0)) caps |= CAP_FILE_TRANSFER_THUMB_FENDAL;
      }
      if (tech == TECH_LTE || tech == TECH_WIFI) {
        up = down = upCall = 1024;
      } else if (tech == TECH_3G) {
        up = ConfigurationStore::getInt("Carrabel.CsCall3GBitrate", 128);
        down = 256;
        upCall = ConfigurationStore::getInt("Carrabel.CsCall3GBitrate", 128);
      } else if (tech == TECH_3G_PLUS) {
        // With default settings 3G+ sends 256 normally and receives 384, but drops to 128 for
        // sending during a circuit-switched call, the same figure and the same setting as plain
        // 3G.
        up = ConfigurationStore::getInt("Carrabel.3GPlusMaxBitrateOut", 256);
        down = 384;
        upCall = ConfigurationStore::getInt("Carrabel.CsCall3GBitrate", 128);
      }
    } else if (name.startsWithNoCase("VoLTE")) {
      if (tech == TECH_2G || tech == TECH_2G_EDGE) {
        caps = CAP_DISCOVERY_PRESENCE;
      } else if (tech == TECH_3G || tech == TECH_3G_PLUS || tech == TECH_WIFI) {
        // Despite its name the setting also decides for 3G and 3G+, not just WiFi. When off, these
        // technologies offer discovery presence only, while the bitrates stay at 500 either way.
        caps = flag("Volte.RcsServicesInWifi", 0)
                   ? CAP_FILE_TRANSFER | CAP_CHAT_SESSION | CAP_RCS | CAP_VOLTE_VIDEO | CAP_VOLTE_VOICE
                   : CAP_DISCOVERY_PRESENCE;
        up = down = upCall = 500;
      } else if (tech == TECH_LTE) {
        caps = CAP_DISCOVERY_PRESENCE | CAP_RCS | CAP_VOLTE_VIDEO | CAP_VOLTE_VOICE;
        up = down = upCall = 256;
      }
    } else if (name == "WendocDownloadable") {
      caps = CAP_VIDEO_SHARE_OUTSIDE_CALL | CAP_IMAGE_SHARE | CAP_VIDEO_SHARE | CAP_FILE_TRANSFER | CAP_CHAT_SESSION |
             CAP_GEO_PUSH | CAP_FILE_TRANSFER_THUMB | CAP_GEO_PULL_FT;
      if (tech == TECH_WIFI) caps |= CAP_VOIP_VOICE | CAP_VOIP_VIDEO | CAP_BE_VOICE_VIDEO;
      up = down = upCall = 1024;
    } else if (name == "Zennet") {
      caps = CAP_SMS_IP | CAP_FILE_TRANSFER | CAP_CHAT_SESSION | CAP_VOIP_VOICE | CAP_FILE_TRANSFER_THUMB;
      up = down = upCall = 1024;
    } else if (name == "Bexo") {
      // Technologies outside this condition keep no capabilities and bitrates of 0.
      if (tech == TECH_3G_PLUS || tech == TECH_LTE || tech == TECH_WIFI) {
        caps = CAP_SMS_IP | CAP_FILE_TRANSFER | CAP_CHAT_SESSION | CAP_VOIP_VOICE | CAP_VOIP_VIDEO;
        up = down = upCall = tech == TECH_3G_PLUS ? 384 : ConfigurationStore::getInt("Bexo.VideoKbps", 768);
      }
    } else if (name == "Ondry") {
      // Choosing this scheme also changes three settings in the shared configuration store, so the
      // effect reaches beyond this object and is not undone when another scheme is loaded.
      ConfigurationStore::setString("Client.RegisterInTechNONE", "0");
      ConfigurationStore::setString("Client.ClearDnsCacheOnAddressChange", "1");
      ConfigurationStore::setString("MediaDialog.RTCP.Audio", "1");
      if (tech == TECH_3G || tech == TECH_3G_PLUS || tech == TECH_LTE) {
        caps = CAP_CPM_MSG | CAP_CPM_LARGEMSG;
        // The mask covers all three technologies, so the first of them to be reached creates the
        // entries of the others. Later passes find the tag present and add nothing. The call takes
        // m_lock itself, which is why the loop does not hold it here.
        addRegisterFeatureTag(TECHMASK_3G | TECHMASK_3G_PLUS | TECHMASK_LTE, "+g.oma.sip-im");
      } else if (tech == TECH_WIFI) {
        caps = CAP_VOIP_VOICE | CAP_CPM_MSG | CAP_CPM_LARGEMSG;
        addRegisterFeatureTag(TECHMASK_WIFI, "+g.oma.sip-im");
        addRegisterFeatureTag(TECHMASK_WIFI, "+g.gsma.rcs.ipcall");
      }
      up = down = upCall = tech == TECH_3G_PLUS ? 384 : ConfigurationStore::getInt("Ondry.VideoKbps", 768);
    }

    SAL::Array<aString> advertised;
    if (m_optionsManager) m_optionsManager->knownCaps(caps, advertised);
    {
      SAL::MutexLock lock(m_lock);
      // The fields are set one by one rather than by assigning a new Entry, because the Ondry
      // branch may already have put register tags into this entry and they have to survive.
      Entry& entry = entryOf(tech);
      entry.advertisedTags = advertised;
      entry.videoUpload = up;
      entry.videoDownload = down;
      entry.videoUploadDuringCall = upCall;
      entry.secureMedia = 0;
    }
    // Translating the tags back shows what was really stored: a capability for which the options
    // manager has no tag is missing from this log line.
    const uint32_t actual = m_optionsManager ? m_optionsManager->capsFromTags(advertised) : 0;
    SAL_LOG_INFO(getSchemeLog, "Tech %s has caps %s (0x%x)", t.name, capsToString(actual).c_str(), actual);
  }
  // Runs after the loop so that it has the last word over the telephony value the constructor took
  // from the configuration.
  if (name == "Ondry") {
    addRegisterFeatureTag(TECHMASK_ALL, RCS_ICSI("oma.cab_1.0"));
    setTelephonySupport(kTelephonyNotAdvertised);
  }
}

// Works on tags: first those of both masks are removed, then those of addCaps are put back at the
// end of the list. A capability in both masks therefore ends up advertised, and a tag shared by a
// removed and an added capability survives. Without an options manager nothing happens and no
// listener is told.
void ServiceSchemeImpl::modifyAdvertisedCaps(uint32_t techMask, uint32_t removeCaps, uint32_t addCaps) {
  if (!m_optionsManager) return;
  SAL::Array<aString> removeTags, addTags;
  m_optionsManager->knownCaps(removeCaps | addCaps, removeTags);
  m_optionsManager->knownCaps(addCaps, addTags);
  for (const Technology& t : kTechnologies) {
    if (!(techMask & t.bit)) continue;
    {
      SAL::MutexLock lock(m_lock);
      Entry& entry = entryOf(t.code);
      for (const aString& tag : removeTags) entry.advertisedTags.remove(tag);
      for (const aString& tag : addTags) addUnique(entry.advertisedTags, tag);
    }
    if (removeCaps)
      SAL_LOG_INFO(getSchemeLog, "Tech %s - remove caps %s (0x%08x)", t.name, capsToString(removeCaps).c_str(),
                   removeCaps);
    if (addCaps)
      SAL_LOG_INFO(getSchemeLog, "Tech %s - add caps %s (0x%08x)", t.name, capsToString(addCaps).c_str(), addCaps);
  }
  // The listener is called after the lock is released, so it may query this object. It is told on
  // each call, even if no tag changed.
  if (hasHandler()) {
    SAL::SmartPtr<ServiceSchemeListener> listener = getHandler();
    listener->onServiceSchemeChanged();
  }
}

// Changes the advertised tags directly and, unlike modifyAdvertisedCaps, does not notify the
// listener. Null is ignored.
void ServiceSchemeImpl::addServiceTag(uint32_t techMask, const char* tag) {
  if (!tag) return;
  const aString text(tag);
  SAL::MutexLock lock(m_lock);
  forEachTechnology(techMask, [&](int32_t, Entry& entry) { addUnique(entry.advertisedTags, text); });
}

void ServiceSchemeImpl::removeServiceTag(uint32_t techMask, const char* tag) {
  if (!tag) return;
  const aString text(tag);
  SAL::MutexLock lock(m_lock);
  forEachTechnology(techMask, [&](int32_t, Entry& entry) { entry.advertisedTags.remove(text); });
}

// Mind the argument order: the rate during a call stands between upload and download, and all
// three share one type.
void ServiceSchemeImpl::setVideoRates(uint32_t techMask, int32_t upload, int32_t uploadDuringCall, int32_t download) {
  SAL::MutexLock lock(m_lock);
  forEachTechnology(techMask, [&](int32_t, Entry& entry) {
    entry.videoUpload = upload;
    entry.videoUploadDuringCall = uploadDuringCall;
    entry.videoDownload = download;
  });
}

// The output is cleared first, so a technology without an entry yields an empty list rather than
// old content.
void ServiceSchemeImpl::getServiceTags(int32_t technology, SAL::Array<aString>& tags) {
  tags.removeAll();
  SAL::MutexLock lock(m_lock);
  if (Entry* entry = findEntry(technology)) tags = entry->advertisedTags;
}

// A result of 0 can mean no entry, no options manager or simply no capabilities.
uint32_t ServiceSchemeImpl::getCapabilities(int32_t technology) {
  // The options manager computes the mask from a copy, outside the lock.
  Entry copy;
  {
    SAL::MutexLock lock(m_lock);
    Entry* entry = findEntry(technology);
    if (!entry) return 0;
    copy.advertisedTags = entry->advertisedTags;
  }
  return entryCaps(copy);
}

// Either output pointer may be null, but not both. Without an entry for the technology both rates
// are 4096.
void ServiceSchemeImpl::getVideoCapability(int32_t technology, bool csCall, int32_t* upload, int32_t* download) {
  if (!upload && !download) {
    SAL_LOG_ERROR(getSchemeLog, "null pointers");
    return;
  }
  int32_t up = 4096, down = 4096;
  bool found = false;
  {
    SAL::MutexLock lock(m_lock);
    if (Entry* entry = findEntry(technology)) {
      found = true;
      up = csCall ? entry->videoUploadDuringCall : entry->videoUpload;
      down = entry->videoDownload;
    }
  }
  if (found) {
    SAL_LOG_INFO(getSchemeLog, "%s, cs call=%d, up=%d, down=%d", technologyName(technology), int(csCall), up, down);
  } else {
    SAL_LOG_INFO(getSchemeLog, "%s: cs call=%d, using defaults: up=%d, down=%d", technologyName(technology),
                 int(csCall), up, down);
  }
  // Debug settings override the entry, and the incoming one is read only if the outgoing one is
  // not positive. With rates of 128 up and 256 down, an outgoing value of 1000 gives 1000 and 256,
  // whatever the incoming setting says.
  const int32_t forceOut = ConfigurationStore::getInt("Debug.ForceKbpsOut", 0);
  if (forceOut > 0) {
    up = forceOut;
    SAL_LOG_INFO(getSchemeLog, "forcing up=%d", up);
  } else {
    const int32_t forceIn = ConfigurationStore::getInt("Debug.ForceKbpsIn", 0);
    if (forceIn > 0) {
      down = forceIn;
      SAL_LOG_INFO(getSchemeLog, "forcing down=%d", down);
    }
  }
  if (upload) *upload = up;
  if (download) *download = down;
}

void ServiceSchemeImpl::getRegisterFeatureTags(aString& out) { computeRegisterTags(out); }

// Builds the list in stages: tags derived from capabilities, telephony, tags added by hand, then
// exclusions, and finally joins it with semicolons. If the current technology has no entry, out is
// left as the caller passed it.
void ServiceSchemeImpl::computeRegisterTags(aString& out) {
  // A copy of the entry: the list is built outside the lock.
  Entry copy;
  {
    SAL::MutexLock lock(m_lock);
    Entry* entry = findEntry(m_currentTechnology);
    if (!entry) return;
    copy = *entry;
  }
  const Entry* entry = &copy;
  // A non-empty override replaces the result entirely; added and excluded tags, telephony and
  // compression do not touch it.
  if (!entry->registerTagsOverride.isEmpty()) {
    out = entry->registerTagsOverride;
    return;
  }
  const uint32_t caps = entryCaps(*entry);
  SAL::Array<aString> list;
  auto add = [&list](const char* tag) { list.add(aString(tag)); };
  if (caps & (CAP_CHAT_SESSION | CAP_FILE_TRANSFER)) add("+g.oma.sip-im");
  // One voice tag serves both image and video share, hence the combined test; the share tags
  // themselves follow separately.
  if (caps & (CAP_IMAGE_SHARE | CAP_VIDEO_SHARE)) add(tags::kCsVoice);
  if (caps & CAP_IMAGE_SHARE) add(tags::kGsmaIs);
  if (caps & CAP_VIDEO_SHARE_OUTSIDE_CALL) add(tags::kGsmaVs);
  if (caps & CAP_FILE_TRANSFER) add(tags::kFt);
  if (caps & CAP_FT_STANDFW_HTTP) add(tags::kFtHttp);
  if (caps & CAP_FILE_TRANSFER_STANDFW) add(tags::kFtStandFw);
  if (caps & CAP_FILE_TRANSFER_THUMB) add(tags::kFtThumb);
  if ((caps & CAP_CHAT_SESSION) && flag("RCS.Chat.BlackbirdFeatureTag", 1)) add(tags::kIm);
  if (caps & (CAP_VOIP_VOICE | CAP_VOIP_VIDEO)) {
    add(tags::kMmtel);
    if (m_schemeName == "WendocDownloadable") add(tags::kBeVoiceVideo);
    if (caps & CAP_VOIP_VIDEO) add(tags::kVideo);
  }
  if (caps & CAP_SMS_IP) add(tags::kSmsIp);
  if (caps & CAP_CPM_MSG) {
    if (ConfigurationStore::getInt("PagerMode.CPM", 0) == 0) {
      // The same tag may already be in the list from chat or file transfer above, so it must not
      // be added blindly.
      addUnique(list, aString("+g.oma.sip-im"));
    } else {
      add(tags::kCpmMsg);
    }
  }
  if (caps & CAP_CPM_LARGEMSG) {
    if (ConfigurationStore::getInt("LargeMode.CPM", 0) == 0) {
      add("+g.oma.sip-im.large-message");
    } else {
      add(tags::kCpmLargeMsg);
    }
  }
  if (caps & CAP_GEO_PUSH) add(tags::kGeoPush);
  // This call takes m_lock itself, so it belongs after the block that copied the entry.
  const uint32_t telephony = getTelephonySupport();
  if (telephony != kTelephonyNotAdvertised) {
    aString words;
    const struct {
      uint32_t bit;
      const char* word;
    } kWords[] = {{0x1, "cs"}, {0x2, "volte"}, {0x4, "vohspa"}};
    // Joins the words of the set bits with commas: 0x5 gives "cs,vohspa". If none of the three
    // bits is set, the tag is still sent, with the value "none".
    for (const auto& w : kWords) {
      if (!(telephony & w.bit)) continue;
      if (!words.isEmpty()) words.append(',');
      words.append(w.word);
    }
    if (words.isEmpty()) words = "none";
    list.add(aString::formatted("+g.gsma.rcs.telephony=\"%s\"", words.c_str()));
  }
  for (const aString& tag : entry->addedRegisterTags) addUnique(list, tag);
  // Exclusions come last and so win over both derived and added tags.
  for (const aString& tag : entry->excludedRegisterTags) list.remove(tag);
  for (int i = 0; i < list.size(); ++i)
    SAL_LOG_DEBUG(getSchemeLog, "REGISTER tags for %s [%d/%d]: %s", technologyName(m_currentTechnology), i + 1,
                  list.size(), list[i].c_str());

  out.empty();
  // With this setting at 0 the tags are joined one after another in list order, with no merging.
  if (ConfigurationStore::getInt("ServiceScheme.CompressIari", 1) == 0) {
    for (int i = 0; i < list.size(); ++i) {
      if (i) out.append(';');
      out.append(list[i]);
    }
    return;
  }
  // IARI and ICSI values are gathered into one tag each and placed after all others. The tags x,
  // +g.3gpp.iari-ref="a", y, +g.3gpp.iari-ref="b" become x;y;+g.3gpp.iari-ref="a,b". With
  // Register.CompressTags at 0 nothing is gathered and the list order stays.
  aString iari, icsi;
  for (const aString& tag : list) {
    if (flag("Register.CompressTags", 1)) {
      aString* collected = tag.startsWithNoCase(kIariPrefix) ? &iari : tag.startsWithNoCase(kIcsiPrefix) ? &icsi : nullptr;
      if (collected) {
        if (!collected->isEmpty()) collected->append(',');
        collected->append(quotedValue(tag));
        continue;
      }
    }
    if (!out.isEmpty()) out.append(';');
    out.append(tag);
  }
  if (!iari.isEmpty()) {
    if (!out.isEmpty()) out.append(';');
    out.appendFormat("%s\"%s\"", kIariPrefix, iari.c_str());
  }
  if (!icsi.isEmpty()) {
    if (!out.isEmpty()) out.append(';');
    out.appendFormat("%s\"%s\"", kIcsiPrefix, icsi.c_str());
  }
}

// Null or an empty text lifts the override, so the computed tags apply again. The next scheme load
// lifts it as well.
void ServiceSchemeImpl::modifyRegisterFeatureTags(uint32_t techMask, const char* text) {
  SAL::MutexLock lock(m_lock);
  forEachTechnology(techMask, [&](int32_t tech, Entry& entry) {
    entry.registerTagsOverride = text ? text : "";
    SAL_LOG_INFO(getSchemeLog, "Tech %s - tags %s", technologyName(tech), entry.registerTagsOverride.c_str());
  });
}

// The tag goes into a list separate from the advertised ones, so it affects the REGISTER text but
// not getCapabilities.
void ServiceSchemeImpl::addRegisterFeatureTag(uint32_t techMask, const char* tag) {
  if (!tag) return;
  const aString text(tag);
  SAL::MutexLock lock(m_lock);
  forEachTechnology(techMask, [&](int32_t tech, Entry& entry) {
    if (entry.addedRegisterTags.contains(text)) return;
    entry.addedRegisterTags.add(text);
    SAL_LOG_INFO(getSchemeLog, "Tech %s - tag %s", technologyName(tech), tag);
  });
}

// Records an exclusion instead of deleting anything, so it also suppresses tags derived from
// capabilities. Adding the same tag later does not lift it; only a reset or a new scheme load
// does.
void ServiceSchemeImpl::removeRegisterFeatureTag(uint32_t techMask, const char* tag) {
  if (!tag) return;
  const aString text(tag);
  SAL::MutexLock lock(m_lock);
  for (const Technology& t : kTechnologies) {
    if (!(techMask & t.bit)) {
      SAL_LOG_DEBUG(getSchemeLog, "Mask 0x%x not in tech 0x%x", techMask, t.bit);
      continue;
    }
    Entry& entry = entryOf(t.code);
    if (entry.excludedRegisterTags.contains(text)) {
      SAL_LOG_DEBUG(getSchemeLog, "Tag '%s' already excluded exlcude for tech %d", tag, t.code);
      continue;
    }
    entry.excludedRegisterTags.add(text);
    SAL_LOG_DEBUG(getSchemeLog, "Tag '%s' added to exlcude for tech %d", tag, t.code);
  }
}

// Reloads the current scheme, applies the authorisations if a configuration is given, and returns
// whether the REGISTER text for the current technology differs. Changes on other technologies do
// not show in the result.
bool ServiceSchemeImpl::resetServiceScheme(ClientConfigurationObject* configuration) {
  SAL_LOG_INFO(getSchemeLog, "scheme %s", m_schemeName.c_str());
  {
    SAL::MutexLock lock(m_lock);
    for (const Technology& t : kTechnologies) {
      if (Entry* entry = findEntry(t.code)) {
        entry->addedRegisterTags.removeAll();
        entry->excludedRegisterTags.removeAll();
      }
    }
  }
  aString before, after;
  computeRegisterTags(before);
  const aString name = m_schemeName;
  loadPredefinedScheme(name.c_str());
  // The load has just granted the scheme's full set, so the restrictions must be applied after it
  // or they would be overwritten.
  if (configuration) applyAuthorisations(*configuration);
  computeRegisterTags(after);
  return before != after;
}

// Collects the changes in two masks and applies them together. Defaults differ by key: a missing
// vsAuth, isAuth, ftAuth or chatAuth means allowed, while missing thumbnail, store-and-forward,
// geolocation and presence keys mean denied. Call it without m_lock, as the methods it uses take
// it.
void ServiceSchemeImpl::applyAuthorisations(ClientConfigurationObject& config) {
  uint32_t remove = 0, add = 0;
  if (!config.getBool("APPLICATION/SERVICES/vsAuth", true)) {
    remove |= CAP_VIDEO_SHARE;
    SAL_LOG_INFO(getSchemeLog, "Video share disabled by ACS (vsAuth=false)");
  }
  if (!config.getBool("APPLICATION/SERVICES/isAuth", true)) {
    remove |= CAP_IMAGE_SHARE;
    SAL_LOG_INFO(getSchemeLog, "Image share disabled by ACS (isAuth=false)");
  }
  if (!config.getBool("APPLICATION/SERVICES/ftAuth", true)) {
    remove |= CAP_FILE_TRANSFER | CAP_FILE_TRANSFER_THUMB | CAP_FILE_TRANSFER_THUMB_FENDAL | CAP_FT_STANDFW_HTTP;
    SAL_LOG_INFO(getSchemeLog, "File transfer disabled by ACS (ftAuth=false)");
  }
  if (!config.getBool("APPLICATION/SERVICES/chatAuth", true)) {
    remove |= CAP_CHAT_SESSION | CAP_CPM_MSG | CAP_CPM_LARGEMSG;
    SAL_LOG_INFO(getSchemeLog, "Chat transfer disabled by ACS (chatAuth=false)");
    // The Ondry scheme adds this tag by hand on WiFi, so taking away the chat capabilities would
    // not remove it from the REGISTER text; it needs an explicit exclusion.
    if (ConfigurationStore::getString("ServiceScheme", "").find("Ondry") >= 0)
      removeRegisterFeatureTag(TECHMASK_WIFI, "+g.oma.sip-im");
  }
  if (!config.getBool("APPLICATION/IM/ftThumb", false)) {
    remove |= CAP_FILE_TRANSFER_THUMB;
    SAL_LOG_INFO(getSchemeLog, "FT thumb disabled");
  }
  if (!config.getBool("APPLICATION/IM/ftStAndFwEnabled", false)) {
    remove |= CAP_FILE_TRANSFER_STANDFW;
    SAL_LOG_INFO(getSchemeLog, "File transfer Store and Forward disabled by by ACS (ftStandFw=false)");
  }
  const bool ftHttpWanted = ConfigurationStore::getInt("Client.FtHttp", 1) != 0;
  if (!ftHttpWanted) {
    remove |= CAP_FT_STANDFW_HTTP;
    SAL_LOG_INFO(getSchemeLog, "Ft-Http disabled by config");
  }
  const aString csUri = config.getString("APPLICATION/IM/ftHTTPCSURI", "");
  const aString csUser = config.getString("APPLICATION/IM/ftHTTPCSUser", "");
  const aString csPwd = config.getString("APPLICATION/IM/ftHTTPCSPwd", "");
  // HTTP file transfer needs address, user and password together; a single empty value counts as
  // none.
  const bool allPresent = !csUri.isEmpty() && !csUser.isEmpty() && !csPwd.isEmpty();
  if (ftHttpWanted && !allPresent) {
    remove |= CAP_FT_STANDFW_HTTP;
    ConfigurationStore::setString("Client.FtHttp", "0");
    SAL_LOG_INFO(getSchemeLog, "Ft-Http disabled by acs (ftHTTPCSURI, ftHTTPCSUser, or ftHTTPCSPwd missing)");
  } else if (allPresent) {
    ConfigurationStore::setInt("Client.FtHttp", 1);
    SAL_LOG_INFO(getSchemeLog, "Ft-Http is enabled");
  }
  if (config.getBool("APPLICATION/SERVICEPROVIDEREXT/joyn/UX/messagingUX", false)) {
    add |= CAP_RCS_INTMSG;
    SAL_LOG_INFO(getSchemeLog, "messagingUX enabled, adding INTMSG cap");
  }
  if (!config.getBool("APPLICATION/SERVICES/geolocPullAuth", false)) {
    remove |= CAP_GEO_PULL | CAP_GEO_PULL_FT;
    // The setting is stored as well, so a later load of Carrabel or Fendal leaves the capability
    // out even without a configuration object. Geo push below works the same way.
    ConfigurationStore::setInt("RCS.GeoPull.Fendal", 0);
    SAL_LOG_INFO(getSchemeLog, "Geo pull disabled by ACS (geolocPullAuth=false)");
  }
  if (!config.getBool("APPLICATION/SERVICES/geolocPushAuth", false)) {
    remove |= CAP_GEO_PUSH;
    ConfigurationStore::setInt("RCS.GeoPush", 0);
    SAL_LOG_INFO(getSchemeLog, "Geo push disabled by ACS (geolocPushAuth=false)");
  }
  if (!config.getBool("APPLICATION/SERVICES/presencePrfl", false)) {
    remove |= CAP_SOCIAL_PRESENCE;
    SAL_LOG_INFO(getSchemeLog, "Social Presence disabled by ACS (presencePrfl=false)");
  }
  if (remove || add) {
    if (remove)
      SAL_LOG_INFO(getSchemeLog, "Removing caps for disallowed services %s (0x%08x)", capsToString(remove).c_str(),
                   remove);
    if (add)
      SAL_LOG_INFO(getSchemeLog, "Adding caps for allowed services %s (0x%08x)", capsToString(add).c_str(), add);
    modifyAdvertisedCaps(TECHMASK_ALL, remove, add);
  }

  // The masks name the allowed technologies, so their complement is what loses the service. A
  // video value of 9 allows WiFi and LTE and removes video calls from the rest; a missing key
  // reads as 0 and removes them everywhere. The logged masks are these complements.
  const uint32_t videoMask = techMaskOfAuth(config.getInt("APPLICATION/SERVICES/rcsIPVideoCallAuth", 0));
  const uint32_t voiceMask = techMaskOfAuth(config.getInt("APPLICATION/SERVICES/rcsIPVoiceCallAuth", 0));
  SAL_LOG_INFO(getSchemeLog, "rcsIPVideoCallAuth mask=0x%08x", ~videoMask & TECHMASK_ALL);
  modifyAdvertisedCaps(~videoMask & TECHMASK_ALL, CAP_VOIP_VIDEO, 0);
  SAL_LOG_INFO(getSchemeLog, "rcsIPVoiceCallAuth mask=0x%08x", ~voiceMask & TECHMASK_ALL);
  modifyAdvertisedCaps(~voiceMask & TECHMASK_ALL, CAP_VOIP_VOICE, 0);
  // This capability covers voice and video together, so it goes only where neither is authorised.
  // With video 1 and voice 0 it stays on WiFi.
  if (m_schemeName == "WendocDownloadable")
    modifyAdvertisedCaps(~(videoMask | voiceMask) & TECHMASK_ALL, CAP_BE_VOICE_VIDEO, 0);

  int32_t cap = config.getInt(kVideoShareBwCapPath, -1);
  if (cap > 0) {
    // Values from 1000 up are divided down to kbps: 128000 becomes 128, while 500 is taken as it
    // is. Zero, negative or missing values leave the scheme's rates alone.
    if (cap >= 1000) cap /= 1000;
    SAL_LOG_INFO(getSchemeLog, "Limiting video send bandwidth to %u kbps on 3G", unsigned(cap));
    SAL::MutexLock lock(m_lock);
    // Only the upload rate during a circuit-switched call is replaced; the normal upload and the
    // download keep the scheme's values.
    entryOf(TECH_3G).videoUploadDuringCall = cap;
    entryOf(TECH_3G_PLUS).videoUploadDuringCall = cap;
  }

  const aString psMedia = config.getString("APPLICATION/OTHER/transportProto/psRTMedia", "RTP");
  const aString wifiMedia = config.getString("APPLICATION/OTHER/transportProto/wifiRTMedia", "RTP");
  SAL::MutexLock lock(m_lock);
  for (const Technology& t : kTechnologies) {
    const aString& media = t.code == TECH_WIFI ? wifiMedia : psMedia;
    // Any value other than RTP, in any letter case, marks the media as secure. The WiFi setting
    // applies to WiFi alone and the other one to all remaining technologies. A scheme load resets
    // the flag to 0, so this has to follow it.
    entryOf(t.code).secureMedia = media.compareNoCase("RTP") != 0 ? 1 : 0;
  }
}

void ServiceSchemeImpl::setTelephonySupport(uint32_t value) {
  SAL::MutexLock lock(m_lock);
  m_telephonySupport = value;
}

uint32_t ServiceSchemeImpl::getTelephonySupport() {
  SAL::MutexLock lock(m_lock);
  return m_telephonySupport;
}

// Returns 0 as well when the current technology has no entry.
int32_t ServiceSchemeImpl::isSecureMediaOnCurrentTech() {
  SAL::MutexLock lock(m_lock);
  Entry* entry = findEntry(m_currentTechnology);
  return entry ? entry->secureMedia : 0;
}

// Only switches which entry later queries use. The entries stay as they are, and neither the
// listener nor the REGISTER text is updated from here.
void ServiceSchemeImpl::onMobileTechnologyChanged(int32_t technology, bool) {
  const int32_t before = m_currentTechnology.exchange(technology);
  SAL_LOG_INFO(getSchemeLog, "%d => %d", before, technology);
}

bool ServiceSchemeImpl::isCsCallActive() { return MediaSessionTrackerImpl::getInstance()->isCsCallActive(); }

}  // namespace SIP
