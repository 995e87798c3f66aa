// The presence document: building and printing it, and reading the PIDF
// bodies of presence NOTIFYs into it.
#include "Enablers/Presence/impl/UserPresence.h"

#include <strings.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/PresenceTuple.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SimpleMessage.h"

// Converts one presentity's tuples to and from PIDF text, with element names handled as full
// namespace URIs in between. Writing runs from toString() through generateDocument() to the
// virtual generatePresenceContent(), where UserPresenceImpl appends the person; prefixes are
// declared last, on the finished tree. Reading runs from parseNotify() through parseNotifyBody(),
// which touches no member, to readNotify(), which normalizes the names, empties the document,
// settles the entity and then sorts the root's children. setEntity() keeps the entity and the
// person's contact in step, while reset() leaves the person alone, so clear() and parseNotify() of
// UserPresenceImpl empty it themselves.
SAL_LOG_CHANNEL(getDocumentLog, "sip.presence.basicuserpresence")
SAL_LOG_CHANNEL(getUserPresenceLog, "sip.presence.UserPresenceImpl")

namespace SIP {

namespace {

std::string toStd(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
aString fromStd(const std::string& s) { return aString(s.data(), int(s.size())); }

// Preferred prefixes of the namespaces a presence document uses.
constexpr const char* kPrefixes[][2] = {
    {"urn:ietf:params:xml:ns:pidf", ""},
    {"urn:ietf:params:xml:ns:pidf:rpid", "rpid"},
    {"urn:ietf:params:xml:ns:pidf:cipid", "cipid"},
    {"urn:ietf:params:xml:ns:pidf:person", "pp"},
    {"urn:ietf:params:xml:ns:pidf:device", "pd"},
    {"urn:oma:params:xml:ns:pidf:oma-tuple-status", "ots"},
    {"urn:oma:params:xml:ns:pidf:oma-person-status", "ops"},
    {"urn:oma:params:xml:ns:pidf:oma-tuple", "ot"},
    {"urn:oma:xml:prs:pidf:oma-pres", "op"},
    {"urn:oma:xml:pde:pidf:ext", "opd"},
    {"urn:ietf:params:xml:ns:pidf:data-model", "pdm"},
    {"urn:ietf:params:xml:ns:pidf:geopriv10", "gp"},
    {pidfns::kGml, "gml"},
    {"urn:ietf:params:xml:ns:pidf:caps", "c"},
    {pidfns::kGaming, "gx"},
};

// The presentity an entity attribute names. PIDF writes it as the "pres"
// URI, which SIP presence resolves to the SIP URI of the same user and host.
SipUri entityFromAttribute(const char* text) {
  if (strncasecmp(text, "pres:", 5) == 0) return SipUri(aString("sip:") + aString(text + 5));
  return SipUri(text);
}

// The header's first value as an address without parameters.
bool entityFromHeader(const SimpleMessage& message, const char* header, SipUri& out) {
  // True says only that the header is there, not that its address could be read; readNotify()
  // therefore asks isValid() as well. Without the header, out keeps its value.
  if (!message.hasHeader(header)) return false;
  out.parseAddress(message.getHeader(header, 0));
  out.clearParameters();
  return true;
}

}  // namespace

// ---- BasicUserPresence -----------------------------------------------------------------

BasicUserPresence::BasicUserPresence() { registerPrefixes(); }

BasicUserPresence::BasicUserPresence(const Uri& entity) : m_entity(entity) { registerPrefixes(); }

// The copy starts with its own reference count, and the normalizer is not copied but given the
// preferred prefixes afresh.
BasicUserPresence::BasicUserPresence(const BasicUserPresence& other)
    : RefCounter(),
      m_entity(other.m_entity),
      m_serviceTuples(other.m_serviceTuples),
      m_devices(other.m_devices),
      m_geoPriv(other.m_geoPriv) {
  registerPrefixes();
}

// The reference count stays with the object, since only the content is assigned. Device pointers
// handed out earlier must not be used afterwards, because the deque's elements are replaced.
BasicUserPresence& BasicUserPresence::operator=(const BasicUserPresence& other) {
  if (this == &other) return *this;
  m_entity = other.m_entity;
  m_serviceTuples = other.m_serviceTuples;
  m_devices = other.m_devices;
  m_geoPriv = other.m_geoPriv;
  registerPrefixes();
  return *this;
}

BasicUserPresence::~BasicUserPresence() = default;

void BasicUserPresence::createInstance(SAL::SmartPtr<BasicUserPresence>& out, const Uri& entity) {
  out.attach(new BasicUserPresence(entity));
}

void BasicUserPresence::registerPrefixes() {
  for (const auto& entry : kPrefixes) m_normalizer.setPrefix(entry[0], entry[1]);
}

void BasicUserPresence::setEntity(const Uri& entity) { m_entity = entity; }

// Clears m_entity directly, not through the virtual setEntity(), so in a UserPresenceImpl neither
// the person nor its contact is touched here.
void BasicUserPresence::reset() {
  m_entity.clear();
  m_serviceTuples.removeAll();
  m_devices.clear();
  m_geoPriv.resetLocation();
  registerPrefixes();
}

// The pointer leads into the map's own node, so it must not outlive the tuple:
// removeServiceTuple(), reset() and reading a NOTIFY all end it.
ServiceTuple* BasicUserPresence::findServiceTuple(const aString& serviceId) {
  auto* node = m_serviceTuples.findNode(serviceId);
  return node ? &node->value : nullptr;
}

const ServiceTupleImpl* BasicUserPresence::findServiceTupleImpl(const aString& serviceId) const {
  auto* node = m_serviceTuples.findNode(serviceId);
  return node ? &node->value : nullptr;
}

ServiceTuple* BasicUserPresence::getOrCreateServiceTuple(const aString& serviceId) {
  if (auto* node = m_serviceTuples.findNode(serviceId)) return &node->value;
  auto* node = m_serviceTuples.setAt(serviceId, ServiceTupleImpl(m_entity, serviceId));
  // Null when the map could not add the tuple; callers have to check, as readNotify() does.
  if (!node) return nullptr;
  // For "urn:service:chat" the last colon is at 11, so the display name is "chat". An id without a
  // colon, or with its only colon in front as in ":chat", is used whole. This happens on creation
  // only, so a name set later on a stored tuple is kept.
  const int colon = serviceId.reverseFind(':');
  node->value.setDisplayName(colon > 0 ? serviceId.mid(colon + 1) : serviceId);
  return &node->value;
}

void BasicUserPresence::removeServiceTuple(const aString& serviceId) { m_serviceTuples.removeKey(serviceId); }

int BasicUserPresence::getServiceIds(SAL::Array<aString>& out) const {
  out.removeAll();
  for (auto pos = m_serviceTuples.getStartPosition(); pos; pos = m_serviceTuples.getNext(pos)) out.add(pos->key);
  return out.size();
}

DeviceTuple* BasicUserPresence::findDevice(const aString& deviceId) {
  for (DeviceTupleImpl& device : m_devices)
    if (device.getDeviceId() == deviceId) return &device;
  return nullptr;
}

DeviceTuple* BasicUserPresence::getOrCreateDevice(const aString& deviceId) {
  if (DeviceTuple* found = findDevice(deviceId)) return found;
  m_devices.emplace_back(deviceId.c_str());
  return &m_devices.back();
}

GeoPrivTuple& BasicUserPresence::getGeoPrivTuple() { return m_geoPriv; }
const GeoPrivTuple& BasicUserPresence::getGeoPrivTuple() const { return m_geoPriv; }

// The order of the calls is the order in the printed document. The attribute name carries the full
// namespace URI, like the element names, and gets its short form only when generateDocument()
// declares the namespaces. An invalid position is left out altogether.
void BasicUserPresence::generatePresenceContent(TiXmlElement& presence) {
  presence.SetAttribute(std::string("urn:ietf:params:xml:ns:pidf:entity"), toStd(m_entity.getAddress(true)));
  for (auto pos = m_serviceTuples.getStartPosition(); pos; pos = m_serviceTuples.getNext(pos))
    pos->value.generate(presence);
  for (DeviceTupleImpl& device : m_devices) device.generate(presence);
  if (m_geoPriv.isGeoValid()) m_geoPriv.generate(presence);
}

TiXmlDocument* BasicUserPresence::generateDocument() {
  TiXmlDocument* document = new TiXmlDocument;
  document->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  // The document takes ownership of whatever is linked into it, so deleting the document frees the
  // declaration and the presence tree too.
  TiXmlElement* presence = new TiXmlElement("urn:ietf:params:xml:ns:pidf:presence");
  generatePresenceContent(*presence);
  document->LinkEndChild(presence);
  // Only the namespaces this document uses are declared.
  m_normalizer.resetAssigned();
  // Has to come after the content, because the namespaces in use are known only from the complete
  // tree. The normalizer is a member and lives on between calls, which is why its assignments are
  // reset first.
  m_normalizer.declareNamespaces(*document);
  return document;
}

void BasicUserPresence::toString(aString& out) {
  TiXmlDocument* document = generateDocument();
  aString text;
  SAL::XmlPrinter::print(text, *document);
  delete document;
  text.append('\n');
  out = text;
}

// False means "not mine" and makes readNotify() log an unknown tuple. An override that recognizes
// the element answers true, even when its content cannot be read.
bool BasicUserPresence::parseTuple(const aString&, const TiXmlElement&) { return false; }

// ---- timestamps of received documents ------------------------------------------------------

namespace {
const TiXmlElement* timestampChild(const TiXmlElement& element, aString& text) {
  const TiXmlElement* child = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:timestamp");
  // The data-model timestamp is tried only when there is no PIDF one. A PIDF timestamp that is
  // present but empty counts as none and does not lead to the second lookup.
  if (!child) child = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:data-model:timestamp");
  text = presencexml::text(child);
  return text.isEmpty() ? nullptr : child;
}
}  // namespace

bool BasicUserPresence::readTimestamp(const TiXmlElement& element, int64_t& ms) {
  aString text;
  // Set before the search, so that an element without a timestamp leaves 0 and not the caller's
  // old value.
  ms = 0;
  if (!timestampChild(element, text)) return false;
  return parsePresenceTimestamp(text.c_str(), ms);
}

bool BasicUserPresence::readTimestamp(const TiXmlElement& element, SAL::Timeval& time) {
  aString text;
  time = SAL::Timeval();
  if (!timestampChild(element, text)) return false;
  return parsePresenceTimestampTimeval(text.c_str(), time.tv_sec, time.tv_usec);
}

int BasicUserPresence::countNewerTimestamps(const TiXmlElement& root, const char* name) {
  int newer = 0;
  bool first = true;
  SAL::Timeval latest;
  for (const TiXmlElement* child = root.FirstChildElement(name); child; child = child->NextSiblingElement(name)) {
    aString text;
    if (!timestampChild(*child, text)) continue;
    SAL::Timeval time;
    if (!parsePresenceTimestampTimeval(text.c_str(), time.tv_sec, time.tv_usec)) {
      SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "parseNotify: unable to parse timestamp '%s' from %s tuple",
                    text.c_str(), name);
      continue;
    }
    SAL::logTimed(getDocumentLog, SAL::LOG_DEBUG, "parseNotify: %s tuple timestamp '%s', timeval={%lld,%d}", name,
                  text.c_str(), static_cast<long long>(time.tv_sec), time.tv_usec);
    // The first readable timestamp only sets the mark and is not counted. Times of 10:00, 12:00,
    // 11:00 and 13:00 give 2: 12:00 and 13:00 each pass the latest so far, 11:00 does not. An
    // equal time does not count either, and children with a missing or unreadable timestamp are
    // passed over.
    if (first) {
      latest = time;
      first = false;
    } else if (time > latest) {
      latest = time;
      ++newer;
    }
  }
  return newer;
}

void BasicUserPresence::collectPrefixes(const TiXmlElement& element, SAL::Array<aString>& prefixes) {
  // Depth first without recursion: documents from outside may nest deeply.
  std::vector<const TiXmlElement*> stack{&element};
  while (!stack.empty()) {
    const TiXmlElement* current = stack.back();
    stack.pop_back();
    const std::string& name = current->ValueStr();
    const size_t colon = name.find(':');
    // "rpid:mood" yields "rpid", while ":mood" yields nothing. After normalizing, a name begins
    // with its namespace URI and would yield "urn", so this is of use only on a tree whose names
    // still have their prefixes.
    if (colon != std::string::npos && colon > 0) {
      const aString prefix(name.data(), int(colon));
      if (!prefixes.contains(prefix)) prefixes.add(prefix);
    }
    std::vector<const TiXmlElement*> children;
    for (const TiXmlElement* child = current->FirstChildElement(); child; child = child->NextSiblingElement())
      children.push_back(child);
    // Pushed in reverse because the stack gives back the last one first: for children b and c, c
    // goes in before b, so b and its whole subtree are visited before c. This keeps the prefixes
    // in document order.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

// ---- reading a NOTIFY body ------------------------------------------------------------------

bool BasicUserPresence::parseNotifyBody(const SimpleMessage& message, TiXmlDocument& document) {
  if (!SAL::parseXmlDocument(document, message.getWireBody())) {
    SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "%s(): Unable to parse presence notify document",
                  "SIP::BasicUserPresence::parseNotify");
    return false;
  }
  // A text without any element (TinyXML takes plain text as an empty
  // document) is refused before the document changes.
  if (!document.FirstChildElement()) {
    SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "parseNotify(): Missing root element!");
    return false;
  }
  return true;
}

// Split in two steps so that UserPresenceImpl can clear its person between them, once the body is
// known to be XML with a root.
bool BasicUserPresence::parseNotify(const SimpleMessage& message) {
  TiXmlDocument document;
  if (!parseNotifyBody(message, document)) return false;
  return readNotify(message, document);
}

bool BasicUserPresence::readNotify(const SimpleMessage& message, TiXmlDocument& document) {
  static const char* const kName = "SIP::BasicUserPresence::parseNotify";
  SAL::XmlNamespaceNormalizer normalizer;
  // Must precede every name comparison below: senders choose their own prefixes, and only the full
  // URI form can be compared. A local normalizer is used, so m_normalizer keeps the prefixes meant
  // for writing.
  normalizer.normalize(document);
  // The previous content is gone from here on, also when one of the entity checks below answers
  // false.
  reset();

  // The presentity: the From address; a Content-ID names a part of a list
  // NOTIFY, not an identity, and stands in only for a missing attribute.
  SipUri fromEntity;
  const bool hasFrom = entityFromHeader(message, "from", fromEntity);
  SipUri partEntity;
  // The virtual setEntity() also gives a UserPresenceImpl's person its contact, which parseTuple()
  // later hands to each person it reads.
  if (hasFrom) setEntity(fromEntity);
  else if (entityFromHeader(message, "content-id", partEntity)) setEntity(partEntity);

  const TiXmlElement* root = document.FirstChildElement();
  if (!root) return false;  // refused by parseNotifyBody
  // Written without prefix, so under whichever default namespace the sender
  // chose.
  const char* attribute = presencexml::unprefixedAttribute(*root, "urn:ietf:params:xml:ns:pidf:entity", "entity");
  if (!attribute) {
    // By default a missing attribute is accepted and the entity from the headers stands; a
    // non-zero setting makes the attribute mandatory.
    if (SAL::ConfigurationStore::getInt("Subscribe.CheckNotifyEntityAttribute", 0) != 0) {
      SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "parseNotify(): Entity attribute not found");
      return false;
    }
  } else {
    const SipUri named = entityFromAttribute(attribute);
    // A usable From address is the measure the attribute is held against. If From is missing or
    // unreadable, the attribute decides alone and also replaces an entity taken from Content-ID.
    if (hasFrom && m_entity.isValid()) {
      // A body about another presentity than the one that sent it is refused.
      if (!named.isValid() || !m_entity.matches(named)) {
        SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "parseNotify(): Entity attribute mismatch (expected %s, got %s)",
                      m_entity.getAddress(true).c_str(), attribute);
        return false;
      }
      m_entity = named;
    } else {
      setEntity(named);
    }
  }
  // Catches what the branches above let through: neither header nor attribute present, or an
  // attribute that is no valid URI and had no From address to be compared with.
  if (!m_entity.isValid()) {
    SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "%s(): Could not find entity for presence document", kName);
    return false;
  }

  SAL::logTimed(getDocumentLog, SAL::LOG_DEBUG, "parseNotify() '%s'", m_entity.getAddress(true).c_str());
  m_serviceTuples.removeAll();
  m_devices.clear();
  m_geoPriv.resetLocation();

  for (const TiXmlElement* element = root->FirstChildElement(); element; element = element->NextSiblingElement()) {
    const std::string& name = element->ValueStr();
    // Marks a child as consumed. A tuple whose position was read is not stored as a service tuple
    // as well; if the position cannot be read, the same element is tried as a service tuple.
    // Whatever is still not done goes to parseTuple().
    bool done = false;
    const bool isTuple = name == "urn:ietf:params:xml:ns:pidf:tuple";
    if (isTuple && element->FirstChildElement("urn:ietf:params:xml:ns:pidf:geopriv10:geopriv")) {
      // Read aside, so that a position that cannot be read leaves the stored
      // one as it was (not half read, without id or tag).
      GeoPrivTupleImpl position;
      if (position.parseTupleContent(*element)) {
        // With 2000 stored, a position stamped 1000, 2000 or 0 is dropped and one stamped 3000 is
        // taken. A stored timestamp of 0 gives way to any position that could be read.
        if (m_geoPriv.getTimestamp() == 0 || position.getTimestamp() > m_geoPriv.getTimestamp())
          m_geoPriv.swap(position);
        done = true;
      }
    }
    if (!done && isTuple) {
      ServiceTupleImpl tuple;
      if (!tuple.parseTupleContent(*element)) {
        SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "parseNotify(): Error parsing Service tuple");
      } else {
        ServiceTuple* stored = getOrCreateServiceTuple(tuple.getServiceId());
        // The cast holds because the map's values are ServiceTupleImpl objects. Null stays null
        // and is caught by the checks on impl.
        ServiceTupleImpl* impl = static_cast<ServiceTupleImpl*>(stored);
        // More lenient than for the position: with 2000 stored, a tuple stamped 1000 is skipped,
        // but one stamped 2000 or without timestamp (0) replaces it. The later of two equal tuples
        // in a body therefore wins.
        if (impl && (tuple.getTimestamp() == 0 || !(impl->getTimestamp() > tuple.getTimestamp()))) {
          *impl = tuple;
        } else if (impl) {
          SAL::logTimed(getDocumentLog, SAL::LOG_INFO, "%s(): Skipping this service %s tuple (old timestamp)", kName,
                        tuple.getServiceId().c_str());
        }
        done = true;
      }
    }
    if (!done && name == "urn:ietf:params:xml:ns:pidf:device:device") {
      DeviceTupleImpl device;
      if (!device.parseTupleContent(*element))
        SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "%s(): Error parsing device tuple", kName);
    }
    if (!done && !parseTuple(fromStd(name), *element))
      SAL::logTimed(getDocumentLog, SAL::LOG_WARN, "%s(): Unknown tuple, tag '%s'", kName, name.c_str());
  }
  // True even if single children could not be read: they are logged and left out, and the rest of
  // the document stands.
  return true;
}

// ---- UserPresenceImpl -------------------------------------------------------------------

void UserPresence::createInstance(SAL::SmartPtr<UserPresence>& out, const Uri& entity) {
  out.attach(new UserPresenceImpl(entity));
}

UserPresenceImpl::UserPresenceImpl() : m_person(SipUri()) {}

// The entity goes to both parts here, because the base constructor cannot reach the setEntity()
// override that would set the person's contact.
UserPresenceImpl::UserPresenceImpl(const Uri& entity) : BasicUserPresence(entity), m_person(entity) {}

// RefCounter is a virtual base shared by both parents, so this class constructs it itself, and the
// copy gets a count of its own.
UserPresenceImpl::UserPresenceImpl(const UserPresenceImpl& other)
    : RefCounter(), BasicUserPresence(other), UserPresence(), m_person(other.m_person) {}

UserPresenceImpl& UserPresenceImpl::operator=(const UserPresenceImpl& other) {
  if (this == &other) return *this;
  BasicUserPresence::operator=(other);
  m_person = other.m_person;
  return *this;
}

UserPresenceImpl::~UserPresenceImpl() = default;

void UserPresenceImpl::setEntity(const Uri& entity) {
  m_entity = entity;
  m_person.setContact(entity);
}

bool UserPresenceImpl::parseNotify(const SimpleMessage& message) {
  TiXmlDocument document;
  // A refused body changes nothing, the person included.
  if (!parseNotifyBody(message, document)) return false;
  // reset() in readNotify() does not reach the person, and parseTuple() merges into it, so without
  // this the person from the previous NOTIFY would be the starting point.
  m_person.clear();
  return readNotify(message, document);
}

void UserPresenceImpl::generatePresenceContent(TiXmlElement& presence) {
  BasicUserPresence::generatePresenceContent(presence);
  if (SAL::ConfigurationStore::getInt("Publish.PersonTuple", 1) != 0) m_person.generate(presence);
}

bool UserPresenceImpl::parseTuple(const aString& name, const TiXmlElement& element) {
  if (name != pidfns::kPersonTag) return false;
  // Read aside, so a person element that cannot be parsed leaves m_person as it was.
  PersonTupleImpl person(m_person.getContact());
  if (person.parseTupleContent(element)) {
    m_person.merge(person, person);
  } else {
    SAL::logTimed(getUserPresenceLog, SAL::LOG_WARN, "%s(): Error parsing person tuple",
                  "SIP::UserPresenceImpl::parseTuple");
  }
  // Also true after a failed parse: the tag was recognized, and false would have readNotify()
  // report it as unknown too.
  return true;
}

bool UserPresenceImpl::parsePersonElement(const TiXmlElement& element) { return m_person.parseTupleContent(element); }

GeoPrivTuple& UserPresenceImpl::getGeoPrivTuple() {
  // The setting is looked up on each call, so a reference kept across a change of it may belong to
  // the tuple no longer in use.
  if (SAL::ConfigurationStore::getInt("Publish.GeoPrivInPersonTuple", 0) != 0) return m_person;
  return m_geoPriv;
}

const GeoPrivTuple& UserPresenceImpl::getGeoPrivTuple() const {
  if (SAL::ConfigurationStore::getInt("Publish.GeoPrivInPersonTuple", 0) != 0) return m_person;
  return m_geoPriv;
}

void UserPresenceImpl::clone(SAL::SmartPtr<UserPresence>& out) const { out.attach(new UserPresenceImpl(*this)); }

void UserPresenceImpl::copyPersonIconState(const UserPresence& other) {
  m_person.copyIconState(other.getPersonTuple());
}

void UserPresenceImpl::clear(bool clearEntity) {
  // A copy, since reset() empties m_entity before setEntity() puts the value back into the
  // document and the person.
  const SipUri entity(m_entity);
  m_person.clear();
  reset();
  if (!clearEntity) setEntity(entity);
}

bool UserPresenceImpl::applyHardState(UserPresence& hardState, const Uri& entity, bool withPosition) {
  // hardState must be a different document from this one, or the source would be emptied before it
  // is copied. For the same reason entity must not refer to hardState's own entity, which this
  // call clears.
  hardState.clear(true);
  hardState.setEntity(entity);
  PersonTuple& person = hardState.getPersonTuple();
  person.setDisplayName(m_person.getDisplayName().c_str());
  // The note goes with its state: a note never set stays unset.
  if (m_person.hasNote()) person.setNote(m_person.getNote().c_str());
  person.setHomepage(m_person.getHomepage());
  person.setStatusIcon(m_person.getStatusIcon().c_str(), m_person.getStatusIconEtag().c_str());

  const GeoPrivTuple& position = getGeoPrivTuple();
  // The position is written through GeoPrivTupleImpl, which the UserPresence interface does not
  // offer; a hard state of another class gets everything but the position.
  UserPresenceImpl* target = dynamic_cast<UserPresenceImpl*>(&hardState);
  if (withPosition && position.isGeoValid() && target) {
    // Picks the tuple by the same setting as getGeoPrivTuple(), so the assertion below looks at
    // the very tuple that was filled.
    GeoPrivTupleImpl& published =
        SAL::ConfigurationStore::getInt("Publish.GeoPrivInPersonTuple", 0) != 0
            ? static_cast<GeoPrivTupleImpl&>(target->m_person)
            : target->m_geoPriv;
    published.setContact(entity);
    published.setLongitude(position.getLongitude());
    published.setLatitude(position.getLatitude());
    SAL_ASSERT_MSG(hardState.getGeoPrivTuple().isGeoValid(), "hardState.getGeoPrivTuple().isGeoValid()");
  }

  // Only an empty reference together with -999 leaves the timezone unset. An offset of 0 is a
  // value like others and is copied even without a reference.
  if (!m_person.getTimezoneReference().isEmpty() || m_person.getTimezoneOffset() != -999)
    person.setTimezone(m_person.getTimezoneReference().c_str(), m_person.getTimezoneOffset());
  if (!m_person.getPlaceType().isEmpty()) person.setPlaceType(m_person.getPlaceType());
  if (!m_person.getSocialNetworks().isEmpty()) person.setSocialNetworks(m_person.getSocialNetworks());
  return true;
}

}  // namespace SIP
