// The person of a presence document: its fields, the merge of person
// elements and the inline status icons kept as files.
#include "Enablers/Presence/impl/PersonTuple.h"

#include <vector>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"

// Holds the person part of a presence document and folds one person into another. In a merge most
// fields follow the timestamps, while willingness, activities and moods have rules of their own.
// Inline icons take a separate path: extractIcon hashes the Base64 text, decodes it into a file in
// the avatars cache and remembers hash and path, so that an unchanged icon is not decoded again. A
// new person object can profit from this only if copyIconState has run before extractIcon.
SAL_LOG_CHANNEL(getPersonLog, "sip.presence.tuple.person")

namespace SIP {

namespace {

constexpr const char* kRpidPrefix = "urn:ietf:params:xml:ns:pidf:rpid:";

// The RPID activities this system knows, in the order they are searched.
constexpr const char* kKnownActivities[] = {"busy",        "away",        "appointment", "holiday",
                                            "in-transit",  "meal",        "meeting",     "on-the-phone",
                                            "performance", "permanent-absence", "sleeping", "steering",
                                            "travel",      "vacation",    nullptr};

bool later(const SAL::Timeval& a, const SAL::Timeval& b) { return a > b; }

}  // namespace

// Each character outside ASCII letters, digits, dot, underscore and at sign becomes one
// underscore, so "a/b-c" turns into "a_b_c" and the length stays the same. A slash in a contact
// therefore cannot add a folder level to the name iconFileName builds.
aString avatarFileNamePart(const aString& text) {
  aString out(text);
  for (int i = 0; i < out.getLength(); ++i) {
    const char c = out[i];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '@';
    if (!keep) out.setAt(i, '_');
  }
  return out;
}

PersonTupleImpl::PersonTupleImpl(const Uri& contact)
    : GeoPrivTupleImpl(contact.getAddress(true).c_str(), pidfns::kPersonTag) {
  setOwnTuple(false);
  // The setting counts as on when it is absent, because the default is 1.
  if (SAL::ConfigurationStore::getInt("Presence.Timestamp.PDM", 1) != 0) m_timestampNamespace = pidfns::kDataModel;
}

PersonTupleImpl::~PersonTupleImpl() = default;

// Takes over the hash of the other person and its current icon path as the last one. extractIcon
// can then recognise the same text and reuse the file. An object of another PersonTuple
// implementation is ignored.
void PersonTupleImpl::copyIconState(const PersonTuple& other) {
  const PersonTupleImpl* impl = dynamic_cast<const PersonTupleImpl*>(&other);
  if (!impl) return;
  m_iconHash = impl->m_iconHash;
  m_lastIconPath = impl->m_iconPath;
}

// A known word joins m_activities once, in the letter case it came in. Anything else replaces the
// single m_otherActivity, so of two unknown texts the later one stays.
void PersonTupleImpl::addActivity(const char* text) {
  if (!text) return;
  aString activity(text);
  // 33 is the length of kRpidPrefix, so "urn:ietf:params:xml:ns:pidf:rpid:away" is cut to "away".
  // The number and the prefix must change together.
  if (activity.startsWithNoCase(kRpidPrefix)) activity = activity.mid(33);
  for (const char* const* known = kKnownActivities; *known; ++known) {
    if (activity.compareNoCase(*known) != 0) continue;
    SAL::logTimed(getPersonLog, SAL::LOG_DEBUG, "%s(): known activity %s", "SIP::PersonTupleImpl::addActivity",
                  activity.c_str());
    if (!m_activities.contains(activity)) m_activities.add(activity);
    return;
  }
  SAL::logTimed(getPersonLog, SAL::LOG_DEBUG, "%s(): other: %s", "SIP::PersonTupleImpl::addActivity",
                activity.c_str());
  m_otherActivity = activity;
}

// The text is compared as given, without cutting off a prefix. Both its bare and its prefixed
// spelling are taken out of the list.
void PersonTupleImpl::removeActivity(const char* text) {
  if (!text) return;
  const aString activity(text);
  if (!m_otherActivity.isEmpty() && m_otherActivity == activity) m_otherActivity.clear();
  m_activities.remove(activity);
  m_activities.remove(aString(kRpidPrefix) + activity);
}

void PersonTupleImpl::clearActivities() {
  m_activities.removeAll();
  m_otherActivity.clear();
}

void PersonTupleImpl::addActivityText(const char* text) { static_cast<PersonTuple*>(this)->addActivity(text); }

void PersonTupleImpl::addMood(const char* text) { m_moods.add(aString(text)); }

void PersonTupleImpl::removeMood(const char* text) { m_moods.remove(aString(text)); }

void PersonTupleImpl::setStatusIcon(const char* icon, const char* etag) {
  m_statusIcon = aString(icon);
  m_statusIconEtag = aString(etag);
  // HTTP puts entity tags in double quotes; the stored tag goes without them.
  m_statusIconEtag.trim("\"");
}

void PersonTupleImpl::setNote(const char* note) {
  m_note = aString(note);
  // The flag tells a note that was set to empty text from no note at all, and merge relies on that
  // difference.
  m_bNoteSet = true;
}

void PersonTupleImpl::setUserInput(const SAL::Timeval& lastInput, const char* state) {
  m_lastInput = lastInput;
  m_userInput = aString(state);
}

void PersonTupleImpl::clearUserInput() {
  m_lastInput = SAL::Timeval();
  m_userInput.clear();
}

void PersonTupleImpl::setTimezone(const char* reference, int32_t offsetMinutes) {
  SAL::logTimed(getPersonLog, SAL::LOG_INFO, "%s() %s offset %d", "SIP::PersonTupleImpl::setTimezone",
                reference ? reference : "null", offsetMinutes);
  m_timezoneReference = aString(reference);
  m_timezoneOffset = offsetMinutes;
}

void PersonTupleImpl::clear() {
  BasicTuple::reset();
  m_szTag = pidfns::kPersonTag;
  generateId();
  m_overridingWillingness = PRESENCE_BASIC_NONE;
  m_activities.removeAll();
  m_moods.removeAll();
  m_statusIcon.clear();
  m_note.clear();
  m_iconPath.clear();
  m_livecasting.clear();
  m_placeType.clear();
  m_homepage.clear();
  m_timezoneReference.clear();
  m_bNoteSet = false;
  m_bValid = false;
  // -999 marks an offset that is not set, and merge tests for the same value. Zero would not do,
  // since it is a real offset.
  m_timezoneOffset = -999;
  m_socialNetworks.removeAll();
  resetLocation();
}

bool PersonTupleImpl::isBusy() const {
  // A closed overriding willingness counts as busy even when no busy activity is present.
  return m_overridingWillingness == PRESENCE_BASIC_CLOSED || m_activities.contains(aString("busy"));
}

bool PersonTupleImpl::isAway() const { return static_cast<const PersonTuple*>(this)->hasActivity("away"); }

bool PersonTupleImpl::hasActivity(const char* text) const {
  // Without this test an empty text would equal an empty m_otherActivity and be reported as a
  // present activity.
  if (!text || !*text) return false;
  const aString activity(text);
  return m_activities.contains(activity) || activity == m_otherActivity;
}

void PersonTupleImpl::setIconPath(const char* path, bool notify) {
  m_iconPath = aString(path);
  if (notify) onIconChanged();
}

void PersonTupleImpl::onIconChanged() {}

// True only while no file is known and the icon text is a valid HTTP address; other icon text,
// such as inline data, asks for no download.
bool PersonTupleImpl::needsIconDownload() const { return m_iconPath.isEmpty() && HttpUri(m_statusIcon).isValid(); }

HttpUri PersonTupleImpl::getStatusIconUri() const { return HttpUri(m_statusIcon); }

void PersonTupleImpl::generate(TiXmlElement& parent) { PresenceTuple::generate(parent); }

// ---- merge -------------------------------------------------------------------------------

void PersonTupleImpl::merge(const PersonTuple& o, const PersonTupleImpl& g) {
  // Must be worked out before m_timestamp is raised, since the rest of the merge depends on it.
  // With 100 here and 200 in o, the display name of o replaces an existing one. With 200 on both
  // sides o is not newer, and its name is taken only if there is none here.
  const bool newer = m_timestamp < o.getTimestamp();
  if (newer) m_timestamp = o.getTimestamp();
  // The greater enum value wins whatever the timestamps. This comes before the end time below,
  // which is judged by the merged willingness.
  if (o.getOverridingWillingness() > m_overridingWillingness) m_overridingWillingness = o.getOverridingWillingness();
  SAL::Timeval otherInput;
  o.getLastInput(otherInput);
  if (later(otherInput, m_lastInput)) m_lastInput = otherInput;
  m_bValid = m_bValid || o.isValid();
  SAL::Timeval otherUntil;
  o.getWillingnessUntil(otherUntil);
  // An end time is taken over only for an open willingness. Zero seconds means none was given, and
  // of two end times the later one stays.
  if (m_overridingWillingness == PRESENCE_BASIC_OPEN && otherUntil.tv_sec > 0 && later(otherUntil, m_willingnessUntil))
    m_willingnessUntil = otherUntil;

  // The activity list is replaced rather than joined, even when o is older or has no activities.
  // Moods are joined without duplicates.
  m_activities.removeAll();
  for (const aString& activity : o.getActivities()) addActivity(activity.c_str());
  if (!o.getOtherActivity().isEmpty()) addActivity(o.getOtherActivity().c_str());
  for (const aString& mood : o.getMoods())
    if (!m_moods.contains(mood)) m_moods.add(mood);

  if (!o.getDisplayName().isEmpty() && (newer || m_displayName.isEmpty())) m_displayName = o.getDisplayName();
  // Icon and entity tag move together, because a tag kept from another icon would describe the
  // wrong content.
  if (!o.getStatusIcon().isEmpty() && (newer || m_statusIcon.isEmpty())) {
    m_statusIcon = o.getStatusIcon();
    m_statusIconEtag = o.getStatusIconEtag();
  }
  // A note set to empty text can replace an older one here, whereas the other texts count as not
  // given when they are empty.
  if (o.hasNote() && (newer || !m_bNoteSet)) {
    m_note = o.getNote();
    m_bNoteSet = true;
  }
  if (!o.getHomepage().isEmpty() && (newer || m_homepage.isEmpty())) m_homepage = o.getHomepage();
  if (!o.getLink().isEmpty() && (newer || m_link.isEmpty())) {
    m_link = o.getLink();
    m_linkLabel = o.getLinkLabel();
  }
  if (!o.getLivecasting().isEmpty() && (newer || m_livecasting.isEmpty())) m_livecasting = o.getLivecasting();
  if (o.getTimezoneOffset() != -999 && (newer || m_timezoneOffset == -999)) {
    m_timezoneOffset = o.getTimezoneOffset();
    m_timezoneReference = o.getTimezoneReference();
  }
  // Social networks come over as a whole list and only from a newer person; an empty list here is
  // not filled from an older one.
  if (!o.getSocialNetworks().isEmpty() && newer) m_socialNetworks = o.getSocialNetworks();
  if (!o.getPlaceType().isEmpty()) m_placeType = o.getPlaceType();
  // g serves for the location alone. A valid location in an older person still fills in when there
  // is no valid point here.
  if (g.isGeoValid() && (newer || !Geo::isValidPoint(getPoint()))) assignLocation(g);
}

// ---- inline status icons ------------------------------------------------------------------

aString PersonTupleImpl::iconFileName(const aString& folder, int candidate) const {
  const aString user = avatarFileNamePart(m_contact.getUser());
  const aString host = avatarFileNamePart(m_contact.getHost());
  // User "anna" at host "example.org" gives "anna_example.org_in.jpg" for candidate 1 and
  // "anna_example.org_in3.jpg" for candidate 3.
  if (candidate <= 1) return folder + aString::formatted("%s_%s_in.jpg", user.c_str(), host.c_str());
  return folder + aString::formatted("%s_%s_in%d.jpg", user.c_str(), host.c_str(), candidate);
}

// Returns true when m_iconPath names the file for the icon, whether written now or kept from
// before. On false this call has stored no file, and the text of the element remains the only
// source.
bool PersonTupleImpl::extractIcon(const TiXmlElement* element) {
  static const char* const kName = "SIP::PersonTupleImpl::extractIcon";
  if (!element) {
    SAL::logTimed(getPersonLog, SAL::LOG_WARN, "%s: Status icon element is null", kName);
    return false;
  }
  if (const TiXmlElement* image = element->FirstChildElement("image")) {
    SAL::logTimed(getPersonLog, SAL::LOG_INFO, "%s: Using first child element 'image'", kName);
    element = image;
  }
  const TiXmlNode* first = element->FirstChild();
  if (!first || !first->ToText()) {
    SAL::logTimed(getPersonLog, SAL::LOG_WARN, "%s: Element has no text", kName);
    return false;
  }
  const std::string& text = first->ValueStr();
  // Text of up to 128 characters is not taken as an inline picture and leaves the remembered hash
  // untouched; from 129 on it is examined.
  if (text.size() <= 128) return false;

  aString hash;
  SAL::MD5::hexDigest(text.data(), text.size(), hash);
  // The hash alone is not enough: without a remembered path there is no file to reuse, and the
  // text has to be decoded again.
  if (hash == m_iconHash && !m_lastIconPath.isEmpty()) {
    SAL::logTimed(getPersonLog, SAL::LOG_INFO, "%s: The icon has not changed", kName);
    m_iconPath = m_lastIconPath;
    return true;
  }
  m_iconHash = hash;
  if (aString(text.c_str(), 7).startsWithNoCase("http://")) {
    SAL::logTimed(getPersonLog, SAL::LOG_INFO, "%s: Found an HTTP URL", kName);
    return false;
  }

  const aString cache = SAL::File::getAppCacheFolderUTF8();
  const aString avatars = cache + "avatars";
  const aString thumbs = avatars + "/thumbs/";
  SAL::File::createDirectory(avatars.c_str());
  SAL::File::createDirectory((avatars + "/thumbs").c_str());

  // The Base64 calls take the length as int, so this bound must come before the casts below.
  if (text.size() > size_t(INT32_MAX / 2)) return false;
  std::vector<uint8_t> bytes(size_t(SAL::Base64::decodedCapacity(int(text.size()))) + 1);
  const int decoded = SAL::Base64::decode(text.c_str(), bytes.data(), int(text.size()));
  if (decoded <= 0) {
    SAL::logTimed(getPersonLog, SAL::LOG_WARN, "%s: Base64 decoding failed", kName);
    return false;
  }

  aString written;
  for (int candidate = 1; candidate <= 9; ++candidate) {
    const aString name = iconFileName(thumbs, candidate);
    // The name is a plain file name inside the thumbs folder; a link of that
    // name is removed, never followed.
    SAL::File::deleteFile(name.c_str());
    // The file used last is deleted but its name is not reused, so a changed icon gets a changed
    // path. If the last one ended in "_in.jpg", the new picture goes to "_in2.jpg", and the next
    // change can return to "_in.jpg".
    if (name == m_lastIconPath) continue;
    if (SAL::File::writeReplacing(name.c_str(), bytes.data(), decoded)) {
      written = name;
      break;
    }
  }
  if (written.isEmpty()) {
    SAL::logTimed(getPersonLog, SAL::LOG_WARN, "%s: Could not save icon", kName);
    // No file names the icon: the caller keeps the element's text.
    m_iconPath.clear();
    // m_iconHash already belongs to the new text. An old path left beside it would make a repeat
    // of that text look unchanged and bring back the previous picture.
    m_lastIconPath.clear();
    return false;
  }
  // Both paths are set, so the next call with the same text ends at the hash comparison.
  m_iconPath = m_lastIconPath = written;
  return true;
}

}  // namespace SIP
