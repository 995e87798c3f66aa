// PIDF tuples: ids, status and the OMA values, service description, extra
// leaf elements, timestamps, and their reading.
#include "Enablers/Presence/impl/PresenceTuple.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"

// Turns presence tuples into PIDF XML and back. PresenceTuple::generate creates the element from
// the tag and id, then hands it to generateTupleContent, where BasicTuple appends the status,
// service data, extra leaf elements, contact and timestamp. parseTupleContent goes the other way:
// it resets the values, requires an id and sorts the child elements into members by their
// normalised name. Both directions share the "<namespace URI>:<local name>" form, so an element is
// recognised whichever prefix the sender chose. The timestamp functions convert ISO 8601 text to
// milliseconds since the epoch and can be used without a tuple.
SAL_LOG_CHANNEL(getTupleLog, "sip.presence.tuple.basic")

namespace SIP {

// ---- basic values -----------------------------------------------------------------

const char* presenceBasicToString(int32_t value) {
  // NONE and unlisted values give "", never null, so the result can go straight into an aString.
  // generateStatus tests for NONE first and so writes no empty basic element.
  switch (value) {
    case PRESENCE_BASIC_CLOSED: return "closed";
    case PRESENCE_BASIC_OPEN: return "open";
    default: return "";
  }
}

PresenceBasic presenceBasicFromString(const char* text) {
  if (!text) return PRESENCE_BASIC_NONE;
  // The match is exact: "Open" or " open" gives NONE, the same as a missing value.
  if (std::strcmp(text, "open") == 0) return PRESENCE_BASIC_OPEN;
  if (std::strcmp(text, "closed") == 0) return PRESENCE_BASIC_CLOSED;
  return PRESENCE_BASIC_NONE;
}

// ---- small XML helpers ---------------------------------------------------------------

namespace presencexml {

aString text(const TiXmlElement* element) {
  if (!element) return aString();
  // Only the first child counts, and it must be a text node. An element whose first child is
  // another element gives an empty string, even if text follows.
  const TiXmlNode* first = element->FirstChild();
  if (!first || !first->ToText()) return aString();
  const std::string& value = first->ValueStr();
  return aString(value.data(), int(value.size()));
}

const TiXmlElement* child(const TiXmlElement* element, const char* name) {
  return element ? element->FirstChildElement(name) : nullptr;
}

const std::string* attribute(const TiXmlElement* element, const char* name) {
  // The std::string argument selects TinyXML's overload that returns a string pointer. The result
  // points into the element and is valid only while the attribute exists.
  return element ? element->Attribute(std::string(name)) : nullptr;
}

// Looks for the qualified name, then the bare local name, then any attribute that ends in ":" plus
// the local name. For "id", "urn:x:id" matches but "grid" does not, because the character before
// the suffix must be a colon. The size test keeps that index inside the string.
const char* unprefixedAttribute(const TiXmlElement& element, const char* qualified, const char* local) {
  if (const char* value = element.Attribute(qualified)) return value;
  if (const char* value = element.Attribute(local)) return value;
  const size_t n = std::strlen(local);
  for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
    const std::string& name = a->NameTStr();
    if (name.size() > n && name[name.size() - n - 1] == ':' && name.compare(name.size() - n, n, local) == 0)
      return a->Value();
  }
  return nullptr;
}

aString localName(const std::string& name) {
  // The last colon is the separator, since the namespace URI contains colons itself:
  // "urn:ietf:params:xml:ns:pidf:status" gives "status". A name without a colon is returned whole.
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos) return aString(name.data(), int(name.size()));
  return aString(name.data() + colon + 1, int(name.size() - colon - 1));
}

}  // namespace presencexml

namespace {

std::string toStd(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// ---- timestamps -------------------------------------------------------------------------

// The decimal number at the start of the token ("12ab" is 12; no digits is 0).
// False when it does not fit an int.
bool leadingNumber(std::string_view token, int& out) {
  // The value is held in 64 bits and checked after each digit, so the multiplication cannot
  // overflow before the limit is noticed: "2147483647" passes and "2147483648" fails. On failure
  // out is left unchanged.
  int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  out = int(value);
  return true;
}

// A step of the scan: the text from the cursor up to the first of the
// delimiters (false when none follows and the end is not allowed).
bool scanUntil(std::string_view text, size_t& cursor, const char* delimiters, bool endAllowed,
               std::string_view& token) {
  if (cursor > text.size()) return false;
  // On a match the cursor stays on the delimiter, so the caller can see which one was found and
  // must step over it before the next scan. On failure neither the cursor nor the token changes.
  const size_t at = text.find_first_of(delimiters, cursor);
  if (at == std::string_view::npos) {
    if (!endAllowed) return false;
    token = text.substr(cursor);
    cursor = text.size();
    return true;
  }
  token = text.substr(cursor, at - cursor);
  cursor = at;
  return true;
}

}  // namespace

// Reads date, time, fraction and zone in turn. The date is mandatory; a time that cannot be read
// leaves the date at midnight. "1970-01-02T01:00:00.25+01:00" is 90000 s local, less 3600 s offset
// is 86400 s, which gives 86400250 ms. On false, ms is 0.
bool parsePresenceTimestamp(const char* text, int64_t& ms) {
  ms = 0;
  if (!text) return false;
  const std::string_view s(text);
  size_t cursor = 0;
  std::string_view token;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millis = 0;
  bool haveYear = false, haveMonth = false, haveDay = false, haveTime = false;
  int64_t offsetMinutes = 0;

  // Each step runs only when the one before it matched.
  do {
    // A missing number reads as 0 here and is rejected by the range test after the loop. This also
    // covers text with a leading "-", whose year token is empty.
    if (!scanUntil(s, cursor, "-", false, token) || !leadingNumber(token, year)) break;
    haveYear = true;
    ++cursor;
    if (!scanUntil(s, cursor, "-", false, token) || !leadingNumber(token, month)) break;
    haveMonth = true;
    ++cursor;
    // The end of the text is accepted here because a bare date such as "2024-03-05" is valid
    // input; the next test then leaves the loop with the day recorded.
    if (!scanUntil(s, cursor, "T", true, token) || !leadingNumber(token, day)) break;
    haveDay = true;
    if (cursor >= s.size() || s[cursor] != 'T') break;
    ++cursor;
    // The parts go into locals first and are copied only when all three have been read, so a
    // broken time never leaves a half-filled hour or minute behind.
    int h = 0, m = 0, sec = 0;
    if (!scanUntil(s, cursor, ":", false, token) || !leadingNumber(token, h)) break;
    ++cursor;
    if (!scanUntil(s, cursor, ":", false, token) || !leadingNumber(token, m)) break;
    ++cursor;
    if (!scanUntil(s, cursor, ".Z+-", true, token) || !leadingNumber(token, sec)) break;
    hour = h;
    minute = m;
    second = sec;
    haveTime = true;
    if (cursor < s.size() && s[cursor] == '.') {
      ++cursor;
      if (!scanUntil(s, cursor, "Z+-", true, token)) break;
      // Milliseconds from the first three digits; fewer are scaled.
      int digits = 0;
      // Digits after the third are dropped, not rounded: "1239" gives 123. The loop below pads
      // short fractions, so "5" becomes 500 and "25" becomes 250. A fraction without digits stays
      // 0.
      for (char c : token) {
        if (c < '0' || c > '9' || digits == 3) break;
        millis = millis * 10 + (c - '0');
        ++digits;
      }
      for (; digits > 0 && digits < 3; ++digits) millis *= 10;
    }
    if (cursor < s.size() && (s[cursor] == '+' || s[cursor] == '-')) {
      const bool minus = s[cursor] == '-';
      ++cursor;
      int zoneHours = 0, zoneMinutes = 0;
      // Three zone forms are read: with a colon ("05:30"), four characters ("0530") and hours only
      // ("05"). The first two both give 5 * 60 + 30 = 330 minutes. The four-character test must
      // come before the hours-only one, which would read "0530" as 530 hours.
      std::string_view rest = s.substr(cursor);
      const size_t colon = rest.find(':');
      if (colon != std::string_view::npos) {
        if (!leadingNumber(rest.substr(0, colon), zoneHours) || !leadingNumber(rest.substr(colon + 1), zoneMinutes))
          break;
      } else if (rest.size() == 4 && leadingNumber(rest.substr(0, 2), zoneHours) &&
                 leadingNumber(rest.substr(2), zoneMinutes)) {
        // "+hhmm"
      } else if (!leadingNumber(rest, zoneHours)) {
        break;
      }
      offsetMinutes = int64_t(zoneHours) * 60 + zoneMinutes;
      // The offset is what local time is ahead of UTC, and it is subtracted below. "-08:00"
      // becomes -480, so eight hours are added to reach UTC.
      if (minus) offsetMinutes = -offsetMinutes;
    }
  } while (false);

  if (!haveYear || !haveMonth || !haveDay || year < 1 || month < 1 || day < 1) return false;
  if (!haveTime) hour = minute = second = millis = 0;

  struct tm t;
  std::memset(&t, 0, sizeof t);
  // struct tm counts years from 1900 and months from 0, while days start at 1. The memset gives
  // the remaining fields a defined value.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const int64_t seconds = SAL::Time::mkgmtime(&t);
  int64_t result = 0;
  // Each step is checked because a very large year can exceed 64 bits once scaled to milliseconds.
  // The sum is built in result, so ms keeps its 0 if a step overflows.
  if (__builtin_sub_overflow(seconds, offsetMinutes * 60, &result) ||
      __builtin_mul_overflow(result, int64_t(1000), &result) || __builtin_add_overflow(result, int64_t(millis), &result))
    return false;
  ms = result;
  return true;
}

bool parsePresenceTimestampTimeval(const char* text, int64_t& seconds, int32_t& microseconds) {
  int64_t ms = 0;
  seconds = 0;
  microseconds = 0;
  if (!parsePresenceTimestamp(text, ms)) return false;
  // For example, 1500 ms becomes 1 second and 500000 microseconds. Both outputs were zeroed first,
  // so they hold 0 when the parse fails.
  seconds = ms / 1000;
  microseconds = int32_t(ms % 1000) * 1000;
  return true;
}

// ---- PresenceTuple ----------------------------------------------------------------------

PresenceTuple::PresenceTuple(const char* id, const char* tag) {
  // The tag must be set before the id, because generateId reads it for the prefix letter and as
  // the fallback text. A null or empty id asks for a generated one.
  if (tag && *tag) m_szTag = tag;
  SAL_ASSERT_MSG(m_szTag.getLength(), "m_szTag.getLength()");
  if (id && *id) m_szId = id;
  else generateId();
}

PresenceTuple::~PresenceTuple() = default;

// Makes a random id unless either configuration switch asks for fixed ids, in which case the id is
// computed from the text and is the same on every run. The argument matters only in the fixed
// case; without it the tag is used.
void PresenceTuple::generateId(const char* idText) {
  const char* base = (idText && *idText) ? idText : m_szTag.c_str();
  if (SAL::ConfigurationStore::getInt("Presence.FixedPersonID", 0) == 0 &&
      SAL::ConfigurationStore::getInt("Presence.FixedTupleID", 0) == 0) {
    // One prefix letter, 'p' for a person and 't' otherwise, and 12 random hex digits make the 13
    // characters copied below.
    char buffer[14];
    buffer[0] = m_szTag == pidfns::kPersonTag ? 'p' : 't';
    SAL::randomString(buffer + 1, 12, SAL::kLowerHexAlphabet, 16);
    m_szId = aString(buffer, 13);
    return;
  }
  // Adds the bytes as signed values to a fixed start, wrapping at 32 bits. The cast to signed char
  // gives the same id whether or not plain char is signed on the platform. The text "a" (0x61)
  // gives 0x4FE34749, so the id is "t4fe34749".
  uint32_t sum = 0x4FE346E8u;
  for (const char* p = base; *p; ++p) sum += uint32_t(int32_t(static_cast<signed char>(*p)));
  m_szId = aString::formatted("t%08x", sum);
}

// Leaves both id and tag empty, a state checkBeforeGenerate asserts against, so both must be set
// again before generate is called.
void PresenceTuple::clear() {
  m_szId.clear();
  m_szTag.clear();
}

void PresenceTuple::swap(PresenceTuple& other) noexcept {
  m_szId.swap(other.m_szId);
  m_szTag.swap(other.m_szTag);
}

void PresenceTuple::checkBeforeGenerate() const {
  SAL_ASSERT_MSG(m_szTag.getLength(), "m_szTag.getLength()");
  SAL_ASSERT_MSG(m_szId.getLength(), "m_szId.getLength()");
}

void PresenceTuple::generate(TiXmlElement& parent) {
  checkBeforeGenerate();
  // The element is filled while still detached and linked last. LinkEndChild hands ownership to
  // the parent, so it must not be deleted here.
  TiXmlElement* element = new TiXmlElement(toStd(m_szTag));
  element->SetAttribute(std::string("urn:ietf:params:xml:ns:pidf:id"), toStd(m_szId));
  generateTupleContent(*element);
  parent.LinkEndChild(element);
}

void PresenceTuple::generateTupleContent(TiXmlElement&) {}

// ---- BasicTuple -----------------------------------------------------------------------

BasicTuple::BasicTuple(const char* id, const char* contact, const char* tag)
    : PresenceTuple(id, tag), m_contact(contact ? contact : ""), m_timestampNamespace(pidfns::kPidf) {}

BasicTuple::~BasicTuple() = default;

// Exchanges the base part first, then each member. A member added to the class has to be added
// here as well, or two swapped tuples would end up with mixed values.
void BasicTuple::swap(BasicTuple& other) noexcept {
  PresenceTuple::swap(other);
  std::swap(m_status, other.m_status);
  std::swap(m_willingness, other.m_willingness);
  std::swap(m_sessionParticipation, other.m_sessionParticipation);
  std::swap(m_overridingWillingness, other.m_overridingWillingness);
  m_contact.swap(other.m_contact);
  m_serviceId.swap(other.m_serviceId);
  m_version.swap(other.m_version);
  m_description.swap(other.m_description);
  m_note.swap(other.m_note);
  m_statusIcon.swap(other.m_statusIcon);
  m_displayName.swap(other.m_displayName);
  m_deviceId.swap(other.m_deviceId);
  m_timestampText.swap(other.m_timestampText);
  m_timestampNamespace.swap(other.m_timestampNamespace);
  std::swap(m_timestamp, other.m_timestamp);
  m_extraTags.swap(other.m_extraTags);
}

void BasicTuple::setServiceId(const aString& serviceId) {
  m_serviceId = serviceId;
  // The version is set with the id because generateExtraTags needs both to be non-empty. A caller
  // wanting another version must set it after this call, which overwrites it.
  m_version = "1.0";
}

void BasicTuple::reset() {
  PresenceTuple::clear();
  m_status = m_willingness = m_sessionParticipation = m_overridingWillingness = PRESENCE_BASIC_NONE;
  m_contact.clear();
  m_serviceId.clear();
  m_version.clear();
  m_description.clear();
  m_deviceId.clear();
  m_timestampText.clear();
}

void BasicTuple::setExtraTag(const aString& name, const aString& value) {
  setExtraTag(name, value, SAL::Map<aString, aString>());
}

// A tag counts as present when name and value both match; the attributes are not compared. The
// first entry therefore wins, and a second call with different attributes changes nothing. The
// same name with another value is added as a further element.
void BasicTuple::setExtraTag(const aString& name, const aString& value,
                             const SAL::Map<aString, aString>& attributes) {
  for (const ExtraTag& tag : m_extraTags) {
    if (tag.name == name && tag.value == value) {
      SAL::logTimed(getTupleLog, SAL::LOG_DEBUG, "setExtraTag(%s, %s): Already exists", name.c_str(), value.c_str());
      return;
    }
  }
  ExtraTag tag;
  tag.name = name;
  tag.value = value;
  tag.attributes = attributes;
  m_extraTags.add(tag);
}

bool BasicTuple::extractIcon(const TiXmlElement*) { return false; }

// A null text gives an element without a text node, ready to take children. The parent owns the
// new element, and the returned pointer is only for adding to it.
TiXmlElement* BasicTuple::addChildElement(TiXmlElement& parent, const char* name, const aString* text) {
  TiXmlElement* element = new TiXmlElement(name ? name : "");
  if (text) element->LinkEndChild(new TiXmlText(toStd(*text)));
  parent.LinkEndChild(element);
  return element;
}

// Builds the nested OMA form, in which the value sits in a basic element inside the named one.
// parseBasic reads the same shape back.
TiXmlElement* BasicTuple::addBasicChildElement(TiXmlElement& parent, const char* name, const char* text) {
  TiXmlElement* wrapper = addChildElement(parent, name);
  const aString value(text);
  addChildElement(*wrapper, "urn:oma:xml:prs:pidf:oma-pres:basic", &value);
  return wrapper;
}

void BasicTuple::generateStatus(TiXmlElement& element) {
  TiXmlElement* status = new TiXmlElement("urn:ietf:params:xml:ns:pidf:status");
  if (m_status != PRESENCE_BASIC_NONE) {
    const aString text(presenceBasicToString(m_status));
    addChildElement(*status, "urn:ietf:params:xml:ns:pidf:basic", &text);
  }
  if (m_willingness != PRESENCE_BASIC_NONE)
    addBasicChildElement(*status, "urn:oma:xml:prs:pidf:oma-pres:willingness", presenceBasicToString(m_willingness));
  if (m_sessionParticipation != PRESENCE_BASIC_NONE)
    addBasicChildElement(*status, "urn:oma:xml:prs:pidf:oma-pres:session-participation",
                         presenceBasicToString(m_sessionParticipation));
  if (m_overridingWillingness != PRESENCE_BASIC_NONE)
    addBasicChildElement(*status, "urn:oma:xml:prs:pidf:oma-pres:overriding-willingness",
                         presenceBasicToString(m_overridingWillingness));
  // An element with no values is not written. It was never linked in that case, so it has no owner
  // and must be deleted here.
  if (status->FirstChildElement()) element.LinkEndChild(status);
  else delete status;
}

void BasicTuple::generateServiceDescription(TiXmlElement& element) {
  // The service id decides whether the block is written at all; a version or description without
  // it is left out.
  if (m_serviceId.isEmpty()) return;
  TiXmlElement* description = addChildElement(element, "urn:oma:xml:prs:pidf:oma-pres:service-description");
  addChildElement(*description, "urn:oma:xml:prs:pidf:oma-pres:service-id", &m_serviceId);
  if (!m_version.isEmpty()) addChildElement(*description, "urn:oma:xml:prs:pidf:oma-pres:version", &m_version);
  if (!m_description.isEmpty())
    addChildElement(*description, "urn:oma:xml:prs:pidf:oma-pres:description", &m_description);
}

void BasicTuple::generateExtraTags(TiXmlElement& element) {
  // Extra elements belong to a described service, so they are written only when both service id
  // and version are set. setServiceId satisfies both conditions.
  if (m_serviceId.isEmpty() || m_version.isEmpty()) return;
  for (const ExtraTag& tag : m_extraTags) {
    if (tag.name.isEmpty()) continue;  // no element can carry an empty name
    TiXmlElement* child = addChildElement(element, tag.name.c_str(), &tag.value);
    for (auto pos = tag.attributes.getStartPosition(); pos; pos = tag.attributes.getNext(pos)) {
      if (pos->key.isEmpty()) continue;
      child->SetAttribute(toStd(pos->key), toStd(pos->value));
    }
  }
}

void BasicTuple::generateDisplayName(TiXmlElement& element) {
  if (!m_displayName.isEmpty())
    addChildElement(element, "urn:ietf:params:xml:ns:pidf:cipid:display-name", &m_displayName);
}

void BasicTuple::generateTimestamp(TiXmlElement& element, int64_t ms) {
  aString text;
  SAL::Time::formatISO8601DateMs(text, ms == 0 ? -1 : ms);
  // The namespace is a member, initially the PIDF one, so the same code can write the timestamp
  // under another schema's namespace.
  const aString name = m_timestampNamespace + ":timestamp";
  addChildElement(element, name.c_str(), &text);
}

// The order of the calls is the order of the children in the document. PIDF's schema expects
// status first, extension elements next, then contact, with timestamp last, so a new extension
// element belongs before the contact.
void BasicTuple::generateTupleContent(TiXmlElement& element) {
  generateStatus(element);
  generateServiceDescription(element);
  generateExtraTags(element);
  generateDisplayName(element);
  if (!m_note.isEmpty()) addChildElement(element, "urn:ietf:params:xml:ns:pidf:data-model:note", &m_note);
  if (!m_statusIcon.isEmpty())
    addChildElement(element, "urn:ietf:params:xml:ns:pidf:rpid:status-icon", &m_statusIcon);
  if (m_contact.isValid()) {
    const aString address = m_contact.getAddress(true);
    addChildElement(element, "urn:ietf:params:xml:ns:pidf:contact", &address);
  }
  // Passes 0, not m_timestamp, so a time read by parseTupleContent is not written back. The
  // timestamp is on unless the configuration sets it to 0.
  if (SAL::ConfigurationStore::getInt("Publish.Tuple.Timestamp", 1) != 0) generateTimestamp(element, 0);
}

// Trailing colons of the namespace are removed and one is put back, so "urn:x" and "urn:x:" both
// look up "urn:x:basic". A null element gives NONE, which lets callers pass the result of a child
// lookup unchecked.
int32_t BasicTuple::parseBasic(const TiXmlElement* element, const char* ns) {
  if (!element) return PRESENCE_BASIC_NONE;
  std::string name = ns ? ns : "";
  if (!name.empty()) {
    while (!name.empty() && name.back() == ':') name.pop_back();
    name += ':';
  }
  name += "basic";
  const TiXmlElement* basic = element->FirstChildElement(name);
  if (!basic) return PRESENCE_BASIC_NONE;
  const TiXmlNode* first = basic->FirstChild();
  if (!first || !first->ToText()) return PRESENCE_BASIC_NONE;
  return presenceBasicFromString(first->Value());
}

bool BasicTuple::parseTupleContent(const TiXmlElement& element) {
  // reset clears the contact, so it is saved and restored around the call. A tuple without a
  // contact element, or with an empty one, thus keeps the contact it had before.
  const SipUri contact(m_contact);
  reset();
  m_contact = contact;

  // Written without prefix, so under whichever default namespace the sender
  // chose.
  const char* id = presencexml::unprefixedAttribute(element, "urn:ietf:params:xml:ns:pidf:id", "id");
  // The values were already reset at this point, so after a false return the id and tag are empty
  // and the earlier content is gone.
  if (!id) {
    SAL::logTimed(getTupleLog, SAL::LOG_WARN, "parseTupleContent(): missing 'id' attribute");
    return false;
  }
  m_szId = aString(id);
  // The tag is taken from the element read, so a later generate writes the tuple under the same
  // name.
  m_szTag = aString(element.ValueStr().data(), int(element.ValueStr().size()));

  for (const TiXmlElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement()) {
    const std::string& name = child->ValueStr();
    if (name == "urn:ietf:params:xml:ns:pidf:status") {
      // The PIDF basic is a direct child of status, while each OMA value has its own wrapper
      // around a basic. A missing wrapper gives NONE.
      m_status = parseBasic(child, "urn:ietf:params:xml:ns:pidf:");
      if (child->FirstChildElement()) {
        m_willingness = parseBasic(child->FirstChildElement("urn:oma:xml:prs:pidf:oma-pres:willingness"),
                                   "urn:oma:xml:prs:pidf:oma-pres:");
        m_sessionParticipation = parseBasic(
            child->FirstChildElement("urn:oma:xml:prs:pidf:oma-pres:session-participation"),
            "urn:oma:xml:prs:pidf:oma-pres:");
        m_overridingWillingness = parseBasic(
            child->FirstChildElement("urn:oma:xml:prs:pidf:oma-pres:overriding-willingness"),
            "urn:oma:xml:prs:pidf:oma-pres:");
      }
    } else if (name == "urn:ietf:params:xml:ns:pidf:contact") {
      const aString text = presencexml::text(child);
      if (!text.isEmpty()) m_contact = SipUri(text);
    } else if (name.find("service-description") != std::string::npos) {
      // The enclosing element was matched by part of its name and so may be in any namespace, but
      // the items in it must have the exact OMA names. An item without text is skipped and does
      // not overwrite a value.
      for (const TiXmlElement* item = child->FirstChildElement(); item; item = item->NextSiblingElement()) {
        const aString text = presencexml::text(item);
        if (text.isEmpty()) continue;
        const std::string& itemName = item->ValueStr();
        if (itemName == "urn:oma:xml:prs:pidf:oma-pres:service-id") m_serviceId = text;
        else if (itemName == "urn:oma:xml:prs:pidf:oma-pres:description") m_description = text;
        else if (itemName == "urn:oma:xml:prs:pidf:oma-pres:version") m_version = text;
      }
    } else if (name == "urn:ietf:params:xml:ns:pidf:cipid:display-name") {
      const aString text = presencexml::text(child);
      if (!text.isEmpty()) m_displayName = text;
    } else if (name == "urn:ietf:params:xml:ns:pidf:rpid:status-icon" ||
               name == "urn:ietf:params:xml:ns:pidf:status-icon") {
      // extractIcon gets the first chance to handle the element. The implementation here returns
      // false, so the text is stored as the icon; an empty text leaves the icon as it was.
      if (!extractIcon(child)) {
        const aString text = presencexml::text(child);
        if (!text.isEmpty()) m_statusIcon = text;
      }
    } else if (name == "urn:ietf:params:xml:ns:pidf:device:deviceID") {
      m_deviceId = presencexml::text(child);
    } else if (name == "urn:ietf:params:xml:ns:pidf:timestamp") {
      const aString text = presencexml::text(child);
      if (!text.isEmpty()) {
        // Text that cannot be parsed gives time 0 and is still kept in m_timestampText, so the
        // sender's original form stays available.
        if (!parsePresenceTimestamp(text.c_str(), m_timestamp)) m_timestamp = 0;
        m_timestampText = text;
        const aString seconds = aString::formatted("%" PRId64, m_timestamp / 1000);
        SAL::logTimed(getTupleLog, SAL::LOG_DEBUG, "parseTupleContent(%s): timestamp '%s' => %s.%06d", m_szTag.c_str(),
                      text.c_str(), seconds.c_str(), int(m_timestamp % 1000));
      }
    } else if (name == "urn:ietf:params:xml:ns:pidf:data-model:note") {
      m_note = presencexml::text(child);
    } else if (!name.empty() && !child->FirstChildElement() && name != "urn:ietf:params:xml:ns:pidf:contact" &&
               aString(name.data(), int(name.size())).compareNoCase("contact") != 0) {
      // What remains is a leaf under a name not handled above, kept with its full normalised name
      // and attributes so that generateExtraTags can write it again. Elements with child elements,
      // leaves without text and a bare "contact" in any letter case are not kept.
      const aString text = presencexml::text(child);
      if (text.isEmpty()) continue;
      ExtraTag tag;
      tag.name = aString(name.data(), int(name.size()));
      tag.value = text;
      for (const TiXmlAttribute* a = child->FirstAttribute(); a; a = a->Next())
        tag.attributes.setAt(aString(a->NameTStr().data(), int(a->NameTStr().size())),
                             aString(a->ValueStr().data(), int(a->ValueStr().size())));
      m_extraTags.add(tag);
    }
  }
  return true;
}

}  // namespace SIP
