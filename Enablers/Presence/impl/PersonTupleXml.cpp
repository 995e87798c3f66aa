// The children of the person element: how the person writes them into an
// outgoing document and reads them from a received one.
#include <cinttypes>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/PersonTuple.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Parameters.h"

// Converts a person to and from the children of its PIDF element. generateTupleContent writes the
// fields in a fixed order, leaving out those that are unset, and parseTupleContent resets the
// person and refills it from a received element. Both sides use the same namespaced names, so a
// child or attribute renamed on one side must be renamed on the other. Configuration keys choose
// between alternative forms for the note, the time offset and the social networks; the reader
// looks at the keys for the note and the networks too, but takes either form of the offset. The
// helpers at the top handle attribute lookup, numbers, times and Base64.
SAL_LOG_CHANNEL(getPersonXmlLog, "sip.presence.tuple.person")

namespace SIP {

namespace {

using presencexml::text;

// Both conversions pass the length along with the data, so the text is not cut at an embedded zero
// byte.
std::string toStd(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
aString fromStd(const std::string& s) { return aString(s.data(), int(s.size())); }

// A key missing from the store counts as 0, so each alternative form is off until it is
// configured. The store is asked on every call, so nothing is remembered between two documents.
bool keySet(const char* key) { return SAL::ConfigurationStore::getInt(key, 0) != 0; }

aString formatTime(const SAL::Timeval& time) {
  aString out;
  SAL::Time::formatISO8601Date(out, time);
  return out;
}

// The first attribute whose local name (after the last ":") is `local`.
const std::string* attributeByLocalName(const TiXmlElement* element, const char* local) {
  // Null is accepted so that callers can pass the result of a child lookup directly. The returned
  // pointer refers to the string inside the attribute: copy it if it must outlive the element.
  if (!element) return nullptr;
  const size_t n = std::char_traits<char>::length(local);
  for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
    const std::string& name = a->NameTStr();
    const size_t colon = name.rfind(':');
    const size_t start = colon == std::string::npos ? 0 : colon + 1;
    // The lengths are compared as well as the characters; otherwise "etags" would match "etag".
    // For "urn:oma:xml:pde:pidf:ext:etag" the local part starts after the last colon and has
    // length 4.
    if (name.size() - start == n && name.compare(start, n, local) == 0) return &a->ValueStr();
  }
  return nullptr;
}

// An unprefixed attribute as it reads after normalisation: plain, or in the
// default namespace (PIDF in a presence document).
const std::string* plainAttribute(const TiXmlElement* element, const char* name) {
  if (!element) return nullptr;
  // The bare name is tried first, then the same name in the PIDF namespace: "name", then
  // "urn:ietf:params:xml:ns:pidf:name".
  if (const std::string* value = element->Attribute(std::string(name))) return value;
  return element->Attribute(std::string("urn:ietf:params:xml:ns:pidf:") + name);
}

// The number at the start of the text ("-60" is -60; none is 0).
int32_t leadingOffset(const aString& text) {
  const char* p = text.c_str();
  bool minus = false;
  // Either sign is stepped over, but only "-" negates the result: "+120" gives 120 and "-60" gives
  // -60.
  if (*p == '-' || *p == '+') minus = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. A
    // number beyond the 32-bit range gives 0: "2147483648" reads as 0, not as a clipped value.
    if (value > INT32_MAX) return 0;
  }
  return int32_t(minus ? -value : value);
}

// The text decoded from Base64 when every decoded byte is printable (32 to
// 126) and there is at least one; otherwise false.
bool decodePrintable(const aString& text, aString& out) {
  // Works as a test of whether a peer encoded the text, since nothing in the element says so.
  // "SGk" has 3 characters, gets one "=" and decodes to "Hi". On false, the caller's output is
  // untouched and the text is kept as received.
  aString padded(text);
  // Padded to a whole number of four-character groups.
  for (int fill = (4 - text.getLength() % 4) % 4; fill > 0; --fill) padded.append('=');
  std::vector<uint8_t> bytes(size_t(SAL::Base64::decodedCapacity(padded.getLength())) + 1);
  const int n = SAL::Base64::decode(padded.c_str(), bytes.data(), padded.getLength());
  // Covers a failed decode as well as an empty result.
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i)
    if (bytes[size_t(i)] < 32 || bytes[size_t(i)] > 126) return false;
  out = aString(reinterpret_cast<const char*>(bytes.data()), n);
  return true;
}

// Used for the end of the willingness and for the last input. The warning is a format string and
// must hold exactly one "%s", which receives the method name.
void readUntil(const aString& value, SAL::Timeval& out, const char* warning) {
  int64_t ms = 0;
  if (SAL::parseISO8601Date(value.c_str(), ms)) {
    // Milliseconds are split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    out = SAL::Timeval(ms / 1000, int32_t(ms % 1000) * 1000);
  } else {
    // A zero time stands for "no time" here: the writer emits a time only when its seconds are
    // above 0, so an unreadable one is not sent on.
    out = SAL::Timeval();
    SAL::logTimed(getPersonXmlLog, SAL::LOG_WARN, warning, "SIP::PersonTupleImpl::parseTupleContent");
  }
}

}  // namespace

// ---- writing ------------------------------------------------------------------------------

void PersonTupleImpl::generateDisplayName(TiXmlElement& element) {
  // With this key set the name stays in the person but is left out of the outgoing document.
  if (keySet("Publish.PersonTupleImpl.NoDisplayName")) return;
  BasicTuple::generateDisplayName(element);
}

// Builds the element detached and links it only if it received a child, so a person without
// activities has no activities element. The social networks step in generateTupleContent allows
// for that absence.
void PersonTupleImpl::generateActivities(TiXmlElement& element) {
  TiXmlElement* activities = new TiXmlElement("urn:ietf:params:xml:ns:pidf:rpid:activities");
  for (const aString& activity : m_activities) {
    // The other activity may also be in the list. It is skipped here because it is written below
    // as the text of an "other" element, and would otherwise appear twice.
    if (activity == m_otherActivity) continue;
    SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "%s(): %s", "SIP::PersonTupleImpl::generateActivities",
                  activity.c_str());
    // The list holds bare names, so the RPID namespace is put back: "away" becomes
    // "urn:ietf:params:xml:ns:pidf:rpid:away".
    addChildElement(*activities, (aString("urn:ietf:params:xml:ns:pidf:rpid:") + activity).c_str());
  }
  if (!m_otherActivity.isEmpty()) {
    SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "%s(): other %s", "SIP::PersonTupleImpl::generateActivities",
                  m_otherActivity.c_str());
    addChildElement(*activities, "urn:ietf:params:xml:ns:pidf:rpid:other", &m_otherActivity);
  }
  // Linking hands ownership to the parent element. An element that is not linked has no owner and
  // must be deleted here.
  if (activities->FirstChildElement()) element.LinkEndChild(activities);
  else delete activities;
}

void PersonTupleImpl::generateMood(TiXmlElement& element) {
  TiXmlElement* mood = new TiXmlElement("urn:ietf:params:xml:ns:pidf:rpid:mood");
  for (const aString& entry : m_moods) {
    if (entry.isEmpty()) continue;  // no element can carry an empty name
    addChildElement(*mood, entry.c_str());
  }
  // Same ownership rule as for the activities: either the parent takes the element or it is
  // deleted.
  if (mood->FirstChildElement()) element.LinkEndChild(mood);
  else delete mood;
}

// Activities must be written before the social networks, which may add a note to the activities
// element already present.
void PersonTupleImpl::generateTupleContent(TiXmlElement& element) {
  generateDisplayName(element);
  if (m_contact.isValid()) {
    const aString address = m_contact.getAddress(true);
    addChildElement(element, "urn:ietf:params:xml:ns:pidf:contact", &address);
  }
  generateActivities(element);
  generateMood(element);
  generateExtraTags(element);

  // The end time is written only as part of the willingness, so an end time without a willingness
  // is not sent.
  if (m_overridingWillingness != PRESENCE_BASIC_NONE) {
    TiXmlElement* willingness = addBasicChildElement(element, "urn:oma:xml:prs:pidf:oma-pres:overriding-willingness",
                                                     presenceBasicToString(m_overridingWillingness));
    if (m_willingnessUntil.tv_sec > 0) {
      const aString until = formatTime(m_willingnessUntil);
      // For this host the end time goes out as a child element, for others as an attribute. The
      // reader accepts both forms whatever the host, preferring the child.
      if (m_contact.getHost().compareNoCase(pidfns::kGamingTestDomain) == 0)
        addChildElement(*willingness, "urn:fendal:ns:pidf:gaming:until", &until);
      else
        willingness->SetAttribute(std::string("urn:oma:xml:pde:pidf:ext:until"), toStd(until));
    }
  }

  if (isGeoValid()) {
    SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "%s(): Adding geo priv", "SIP::PersonTupleImpl::generateTupleContent");
    generateGeoPriv(element, false);
  } else {
    SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "%s(): Geo priv not valid",
                  "SIP::PersonTupleImpl::generateTupleContent");
  }

  if (!m_statusIcon.isEmpty()) {
    TiXmlElement* icon = addChildElement(element, "urn:ietf:params:xml:ns:pidf:rpid:status-icon", &m_statusIcon);
    if (!m_statusIconEtag.isEmpty())
      icon->SetAttribute(std::string("urn:oma:xml:pde:pidf:ext:etag"), toStd(m_statusIconEtag));
  }
  if (!m_link.isEmpty()) {
    TiXmlElement* link = addChildElement(element, "urn:oma:xml:pde:pidf:ext:1.1:link", &m_link);
    if (!m_linkLabel.isEmpty())
      link->SetAttribute(std::string("urn:oma:xml:pde:pidf:ext:1.1:label"), toStd(m_linkLabel));
  }
  // The last input time hangs on this element, so it is sent only when there is also a user input
  // state.
  if (!m_userInput.isEmpty()) {
    TiXmlElement* input = addChildElement(element, "urn:ietf:params:xml:ns:pidf:rpid:user-input", &m_userInput);
    if (m_lastInput.tv_sec > 0)
      input->SetAttribute(std::string("urn:ietf:params:xml:ns:pidf:rpid:last-input"), toStd(formatTime(m_lastInput)));
  }
  if (!m_livecasting.isEmpty()) addChildElement(element, "urn:fendal:ns:pidf:gaming:livecasting", &m_livecasting);
  if (!m_placeType.isEmpty()) {
    TiXmlElement* place = addChildElement(element, "urn:ietf:params:xml:ns:pidf:rpid:place-type");
    addChildElement(*place, "urn:ietf:params:xml:ns:pidf:rpid:other", &m_placeType);
  }
  // -999 is the marker for "no offset". Zero is a real offset and is written as "0", so this test
  // must not become a test for non-zero.
  if (m_timezoneOffset != -999) {
    const aString offset = aString::formatted("%d", m_timezoneOffset);
    // The two forms differ in the attribute name too: "reference" with tzOffset, "description"
    // with time-offset.
    if (keySet("Publish.PersonTupleImpl.TzOffset")) {
      TiXmlElement* zone = addChildElement(element, "urn:fendal:ns:pidf:timezone:tzOffset", &offset);
      if (!m_timezoneReference.isEmpty()) zone->SetAttribute(std::string("reference"), toStd(m_timezoneReference));
    } else {
      TiXmlElement* zone = addChildElement(element, "urn:ietf:params:xml:ns:pidf:rpid:time-offset", &offset);
      if (!m_timezoneReference.isEmpty()) zone->SetAttribute(std::string("description"), toStd(m_timezoneReference));
    }
  }
  if (!m_socialNetworks.isEmpty()) {
    // The reader consults the same key, so networks written in one form are read back only where
    // the key has the same setting.
    if (!keySet("Publish.PersonTuple.UseClassForSNS")) {
      TiXmlElement* networks = addChildElement(element, "urn:fendal:ns:pidf:sns:sns");
      for (auto pos = m_socialNetworks.getStartPosition(); pos; pos = m_socialNetworks.getNext(pos)) {
        TiXmlElement* network = addChildElement(*networks, "urn:fendal:ns:pidf:sns:sn", &pos->value);
        network->SetAttribute(std::string("name"), toStd(pos->key));
      }
    } else {
      aString joined;
      SAL::joinParameters(joined, m_socialNetworks, ",");
      TiXmlElement* activities = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:activities");
      // Needed when the person has no activities, since generateActivities then linked no element.
      if (!activities) activities = addChildElement(element, "urn:ietf:params:xml:ns:pidf:rpid:activities");
      addChildElement(*activities, "urn:ietf:params:xml:ns:pidf:rpid:note", &joined);
    }
  }
  if (!m_homepage.isEmpty()) addChildElement(element, "urn:ietf:params:xml:ns:pidf:cipid:homepage", &m_homepage);
  // The flag decides, not the text: a note set to the empty text is still written as an element.
  // On reading, an empty note element counts as no note.
  if (m_bNoteSet) {
    if (keySet("Publish.PersonTupleImpl.Base64Note")) {
      aString encoded;
      // The reader decodes with the same key set, and only if the result is printable ASCII; other
      // content stays in its encoded form there.
      SAL::Base64::encode(m_note.c_str(), m_note.getLength(), encoded);
      addChildElement(element, "urn:ietf:params:xml:ns:pidf:data-model:note", &encoded);
    } else {
      addChildElement(element, "urn:ietf:params:xml:ns:pidf:data-model:note", &m_note);
    }
  }
  // With this key set the person goes out without a timestamp, the value by which persons are
  // compared when merged.
  if (!keySet("Client.Presence.Multi")) generateTimestamp(element, m_timestamp);
}

// ---- reading ------------------------------------------------------------------------------

bool PersonTupleImpl::parseTupleContent(const TiXmlElement& element) {
  static const char* const kName = "SIP::PersonTupleImpl::parseTupleContent";
  // A copy of the contact is taken before the reset and put back after it, so the person stays
  // tied to its presentity whatever the reset does to the contact.
  const SipUri contact(m_contact);
  static_cast<PersonTuple*>(this)->clear();
  m_bValid = true;
  m_contact = contact;

  if (!BasicTuple::parseTupleContent(element)) {
    // A person element without id: the person keeps its own name and an id,
    // so that it can still be written.
    m_szTag = pidfns::kPersonTag;
    generateId();
  }

  const TiXmlElement* willingness =
      element.FirstChildElement("urn:oma:xml:prs:pidf:oma-pres:overriding-willingness");
  // Some documents nest the willingness inside the contact element. That place is searched only
  // when the person has no direct child of this name.
  if (!willingness)
    willingness = presencexml::child(presencexml::child(&element, "urn:ietf:params:xml:ns:pidf:contact"),
                                     "urn:oma:xml:prs:pidf:oma-pres:overriding-willingness");
  if (willingness) {
    const int32_t pidf = parseBasic(willingness, "urn:ietf:params:xml:ns:pidf");
    const int32_t oma = parseBasic(willingness, "urn:oma:xml:prs:pidf:oma-pres");
    // The basic value may be in the PIDF or the OMA namespace. Both are read and the numerically
    // larger one is kept.
    m_overridingWillingness = pidf > oma ? pidf : oma;
    const TiXmlElement* until = willingness->FirstChildElement("urn:fendal:ns:pidf:gaming:until");
    const std::string* attribute = willingness->Attribute(std::string("urn:oma:xml:pde:pidf:ext:until"));
    if (until) readUntil(text(until), m_willingnessUntil, "%s(): Failed to parse :until attribute in overriding-willingness");
    else if (attribute)
      readUntil(fromStd(*attribute), m_willingnessUntil,
                "%s(): Failed to parse :until attribute in overriding-willingness");
  }

  const aString livecasting = text(element.FirstChildElement("urn:fendal:ns:pidf:gaming:livecasting"));
  if (!livecasting.isEmpty()) m_livecasting = livecasting;

  // Only the text of an "other" child is read, the form the writer uses. A place type given as an
  // element of its own, such as "home", is not taken.
  const aString placeType = text(presencexml::child(
      element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:place-type"), "urn:ietf:params:xml:ns:pidf:rpid:other"));
  if (!placeType.isEmpty()) m_placeType = placeType;

  const TiXmlElement* activities = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:activities");
  if (activities) {
    const TiXmlElement* other = activities->FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:other");
    const aString otherText = text(other);
    if (!otherText.isEmpty()) {
      SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "parseTupleContent(): activity other '%s'", otherText.c_str());
      // The text goes through addActivity like an element name does, so a known activity sent as
      // "other" still ends up in the list.
      addActivity(otherText.c_str());
    }
    for (const TiXmlElement* child = activities->FirstChildElement(); child; child = child->NextSiblingElement()) {
      // The text of this element was handled above. Without the skip, its name "other" would be
      // added as an activity.
      if (child == other) continue;
      const aString local = presencexml::localName(child->ValueStr());
      if (local.isEmpty()) continue;
      // The note is no activity: it may carry the social networks, which are read from it further
      // down when the key says so.
      if (local.compareNoCase("note") == 0) {
        SAL::logTimed(getPersonXmlLog, SAL::LOG_INFO, "%s(): Ignoring <note/> activity", kName);
        continue;
      }
      SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "parseTupleContent(): activity '%s'", child->Value());
      addActivity(local.c_str());
    }
  }

  if (const TiXmlElement* mood = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:mood")) {
    for (const TiXmlElement* child = mood->FirstChildElement(); child; child = child->NextSiblingElement())
      m_moods.add(presencexml::localName(child->ValueStr()));
  }

  const TiXmlElement* icon = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:status-icon");
  const aString iconText = text(icon);
  if (!iconText.isEmpty()) {
    m_statusIcon = iconText;
    const std::string* etag = attributeByLocalName(icon, "etag");
    // The tag is replaced together with the icon, and emptied when the element has none, so a tag
    // is not left paired with a different icon.
    m_statusIconEtag = etag ? fromStd(*etag) : aString();
  }

  const TiXmlElement* link = element.FirstChildElement("urn:oma:xml:pde:pidf:ext:1.1:link");
  const aString linkText = text(link);
  if (!linkText.isEmpty()) {
    m_link = linkText;
    // Written in the link's namespace; a peer may write it unprefixed.
    const std::string* label = attributeByLocalName(link, "label");
    m_linkLabel = label ? fromStd(*label) : aString();
  }

  const bool base64 = keySet("Publish.PersonTupleImpl.Base64Note");
  const TiXmlElement* note = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:data-model:note");
  // The data-model note is preferred; the RPID one is read only when the first element is absent,
  // not when it is merely empty.
  if (!note) note = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:note");
  const aString noteText = text(note);
  if (!noteText.isEmpty()) {
    m_note = noteText;
    m_bNoteSet = true;
    aString decoded;
    // The received text was stored first, so it remains the note when it does not decode to
    // printable characters.
    if (base64 && decodePrintable(noteText, decoded)) m_note = decoded;
  }
  // The same key covers the display name, which goes through the same test and stays as received
  // if that fails.
  if (!m_displayName.isEmpty() && base64) {
    aString decoded;
    if (decodePrintable(m_displayName, decoded)) m_displayName = decoded;
  }

  if (const TiXmlElement* input = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:user-input")) {
    m_userInput = text(input);
    if (const std::string* last = input->Attribute(std::string("urn:ietf:params:xml:ns:pidf:rpid:last-input")))
      readUntil(fromStd(*last), m_lastInput, "%s(): Failed to parse :last-input attribute in user-input");
  }

  const aString timestamp = text(element.FirstChildElement("urn:ietf:params:xml:ns:pidf:data-model:timestamp"));
  if (!timestamp.isEmpty()) {
    // An unreadable timestamp becomes 0 and so counts as the oldest when persons are compared by
    // time. The received text is kept beside it regardless.
    if (!parsePresenceTimestamp(timestamp.c_str(), m_timestamp)) m_timestamp = 0;
    m_timestampText = timestamp;
  }

  const aString homepage = text(element.FirstChildElement("urn:ietf:params:xml:ns:pidf:cipid:homepage"));
  if (!homepage.isEmpty()) m_homepage = homepage;

  // Both are reset because the two elements below fill them independently, and either element or
  // its attribute may be absent.
  m_timezoneReference.clear();
  m_timezoneOffset = -999;
  if (const TiXmlElement* zone = element.FirstChildElement("urn:fendal:ns:pidf:timezone:tzOffset")) {
    const aString zoneText = text(zone);
    SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "%s(): Found tzOffset '%s'", kName,
                  zone->FirstChild() && zone->FirstChild()->ToText() ? zoneText.c_str() : "null");
    const std::string* reference = zone->Attribute(std::string("reference"));
    // The attribute may arrive bare, in the timezone namespace or in the PIDF default namespace;
    // the first one found is used.
    if (!reference) reference = zone->Attribute(std::string("urn:fendal:ns:pidf:timezone:reference"));
    if (!reference) reference = zone->Attribute(std::string("urn:ietf:params:xml:ns:pidf:reference"));
    if (reference) m_timezoneReference = fromStd(*reference);
    // An empty element leaves the offset at -999, while text without a leading number sets it to
    // 0.
    if (!zoneText.isEmpty()) m_timezoneOffset = leadingOffset(zoneText);
  }
  // Read after tzOffset, so its offset wins when both elements are present. A reference from
  // tzOffset survives if this element has no description.
  if (const TiXmlElement* zone = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:rpid:time-offset")) {
    const aString zoneText = text(zone);
    SAL::logTimed(getPersonXmlLog, SAL::LOG_DEBUG, "%s(): Found time-offset '%s'", kName,
                  zone->FirstChild() && zone->FirstChild()->ToText() ? zoneText.c_str() : "null");
    // Written unprefixed: it reads in the document's default namespace.
    if (const std::string* description = plainAttribute(zone, "description"))
      m_timezoneReference = fromStd(*description);
    if (!zoneText.isEmpty()) m_timezoneOffset = leadingOffset(zoneText);
  }

  m_socialNetworks.removeAll();
  if (keySet("Publish.PersonTuple.UseClassForSNS")) {
    // The activities element may be absent here, so the lookup is passed a null parent in that
    // case.
    const aString pairs =
        text(presencexml::child(activities, "urn:ietf:params:xml:ns:pidf:rpid:note"));
    SAL::ParameterMap parsed;
    // Undoes the writer's joined form: pairs separated by ",", name and value by "=", with double
    // quotes as the quoting character.
    SAL::parseParameters(pairs, parsed, "=", ",", '"', true);
    for (auto pos = parsed.getStartPosition(); pos; pos = parsed.getNext(pos))
      m_socialNetworks.setAt(pos->key, pos->value);
  } else if (const TiXmlElement* networks = element.FirstChildElement("urn:fendal:ns:pidf:sns:sns")) {
    for (const TiXmlElement* network = networks->FirstChildElement("urn:fendal:ns:pidf:sns:sn"); network;
         network = network->NextSiblingElement("urn:fendal:ns:pidf:sns:sn")) {
      // Written unprefixed: it reads in the document's default namespace.
      const std::string* name = plainAttribute(network, "name");
      const TiXmlNode* first = network->FirstChild();
      // An entry counts only with both a name and a first child that is text, so a network with an
      // empty value is dropped.
      if (name && first && first->ToText()) m_socialNetworks.setAt(fromStd(*name), fromStd(first->ValueStr()));
    }
  }
  SAL::logTimed(getPersonXmlLog, SAL::LOG_INFO, "%s(): Parsed %d social networks", kName,
                int(m_socialNetworks.getCount()));

  // The position is read last and does not affect the result: a person without a usable position
  // is still accepted.
  parseGeoPriv(element);
  return true;
}

}  // namespace SIP
