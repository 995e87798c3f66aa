#pragma once
// The tuple layer of the presence document model: the PIDF document of
// RFC 3863 with the OMA presence extensions, as RCS clients publish and
// receive it. Every tuple-like element of a presence document is one object:
// PresenceTuple holds what each of them has (its id and its element name) and
// writes the element; BasicTuple holds the contents of a PIDF tuple (status
// with the OMA willingness values, contact, OMA service description, note,
// status icon, display name, device id, timestamp and any further leaf
// elements) and converts them to and from XML.
//
// Names of elements and attributes are in qualified form: the namespace URI,
// ":" and the local name ("urn:ietf:params:xml:ns:pidf:status"). A received
// document has been rewritten into this form by the namespace normaliser; a
// document being written gets its prefixes and declarations from the
// document's normaliser when it is printed. A name without a colon
// ("tuple") is written unchanged.
//
// Tuples are plain values inside their owners (no lock): the owner's thread
// reads and writes them.
#include <cstdint>

#include <tinyxml.h>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// Namespaces of the presence documents.
namespace pidfns {
inline constexpr const char* kPidf = "urn:ietf:params:xml:ns:pidf";
inline constexpr const char* kDataModel = "urn:ietf:params:xml:ns:pidf:data-model";
inline constexpr const char* kRpid = "urn:ietf:params:xml:ns:pidf:rpid";
inline constexpr const char* kCipid = "urn:ietf:params:xml:ns:pidf:cipid";
inline constexpr const char* kOmaPres = "urn:oma:xml:prs:pidf:oma-pres";
inline constexpr const char* kOmaExt = "urn:oma:xml:pde:pidf:ext";
inline constexpr const char* kCaps = "urn:ietf:params:xml:ns:pidf:caps";
inline constexpr const char* kGeopriv = "urn:ietf:params:xml:ns:pidf:geopriv10";
// The GML 3.0 namespace of location objects, fixed by RFC 4119 and written
// on the wire unchanged (joined here from its pieces).
inline constexpr const char* kGml = "urn:opengis:" "spec" "ification:gml:schema-xsd:feature:v3.0";
// This system's own extensions: time zone, social networks, and the gaming
// extension (the willingness "until" child and livecasting). They
// interoperate only with this system.
inline constexpr const char* kTimezone = "urn:fendal:ns:pidf:timezone";
inline constexpr const char* kSns = "urn:fendal:ns:pidf:sns";
inline constexpr const char* kGaming = "urn:fendal:ns:pidf:gaming";
// The IMS test domain whose users carry the willingness end time as the
// gaming extension's "until" child rather than as the OMA attribute.
inline constexpr const char* kGamingTestDomain = "ims.fendal.test";
// The element name of the person.
inline constexpr const char* kPersonTag = "urn:ietf:params:xml:ns:pidf:data-model:person";
}  // namespace pidfns

// The PIDF/OMA basic value.
enum PresenceBasic : int32_t {
  PRESENCE_BASIC_NONE = 0,
  PRESENCE_BASIC_CLOSED = 1,
  PRESENCE_BASIC_OPEN = 2,
};
// "closed" for 1, "open" for 2, "" for any other value.
const char* presenceBasicToString(int32_t value);
// Exactly "open" gives 2, exactly "closed" 1, anything else (null too) 0.
PresenceBasic presenceBasicFromString(const char* text);

// Reads an ISO 8601 date-time of a presence document (2012-05-06T10:20:30.123Z,
// or a date alone) into milliseconds since 1970 UTC. The fraction is scaled to
// milliseconds (".5" is 500 ms, digits beyond the third are dropped) and a zone
// offset ("+02:00") is applied; "Z" and no designator mean UTC. False, with
// out 0, when year, month or day is missing or below 1, or the value
// overflows.
bool parsePresenceTimestamp(const char* text, int64_t& ms);
// The same as whole seconds and microseconds (the millisecond remainder times
// 1000); all outputs zero on failure.
bool parsePresenceTimestampTimeval(const char* text, int64_t& seconds, int32_t& microseconds);

// A further leaf element of a tuple, kept as read and written back.
struct ExtraTag {
  SAL_RELOCATABLE(ExtraTag)
  ExtraTag() {}
  aString name;   // qualified element name
  aString value;  // its text
  SAL::Map<aString, aString> attributes;  // attribute name -> value
};

// The base of all tuples: id and element name.
class PresenceTuple {
 public:
  // Sets the tag and, from a non-empty text, the id; an empty id is made by
  // generateId.
  PresenceTuple(const char* id, const char* tag);
  PresenceTuple(const PresenceTuple& other) = default;
  PresenceTuple& operator=(const PresenceTuple& other) = default;
  virtual ~PresenceTuple();

  // Writes the element: named by the tag, carrying the id, filled by
  // generateTupleContent, appended to the parent.
  virtual void generate(TiXmlElement& parent);
  // The element's children; none here.
  virtual void generateTupleContent(TiXmlElement& element);

  // Makes the id from the id text (or the tag when there is none): with
  // "Presence.FixedPersonID" and "Presence.FixedTupleID" both 0 a random id
  // ("p" for the person, else "t", and 12 lower-case hex digits); otherwise
  // the fixed "t%08x" of the text's byte sum added to 0x4FE346E8.
  void generateId(const char* idText = nullptr);
  // Empties id and tag.
  void clear();
  void swap(PresenceTuple& other) noexcept;

  const aString& getId() const { return m_szId; }
  void setId(const aString& id) { m_szId = id; }
  const aString& getTag() const { return m_szTag; }
  void setTag(const aString& tag) { m_szTag = tag; }

 protected:
  // The checks of generate (they only log).
  void checkBeforeGenerate() const;

  aString m_szId;
  aString m_szTag;
};

// The contents of a PIDF tuple.
class BasicTuple : public PresenceTuple {
 public:
  BasicTuple(const char* id, const char* contact, const char* tag);
  BasicTuple(const BasicTuple& other) = default;
  BasicTuple& operator=(const BasicTuple& other) = default;
  ~BasicTuple() override;
  void assign(const BasicTuple& other) { *this = other; }
  void swap(BasicTuple& other) noexcept;

  // Writes the children in this order: status, OMA service description,
  // extra tags, display name, note, status icon, contact, timestamp.
  void generateTupleContent(TiXmlElement& element) override;
  // Reads a tuple element (names normalised); false when it has no id.
  virtual bool parseTupleContent(const TiXmlElement& element);
  virtual SAL::Array<ExtraTag>& getExtraTags() { return m_extraTags; }
  // Takes an inline status icon; false here (the person keeps icons).
  virtual bool extractIcon(const TiXmlElement* element);
  // Writes the CIPID display name when there is one.
  virtual void generateDisplayName(TiXmlElement& element);

  // Clears what a parse fills: id and tag, the four basic values, contact,
  // service id, version, description, device id and timestamp text.
  void reset();

  int32_t getStatus() const { return m_status; }
  void setStatus(int32_t status) { m_status = status; }
  int32_t getWillingness() const { return m_willingness; }
  void setWillingness(int32_t value) { m_willingness = value; }
  int32_t getSessionParticipation() const { return m_sessionParticipation; }
  void setSessionParticipation(int32_t value) { m_sessionParticipation = value; }
  int32_t getOverridingWillingness() const { return m_overridingWillingness; }
  void setOverridingWillingness(int32_t value) { m_overridingWillingness = value; }
  const Uri& getContact() const { return m_contact; }
  void setContact(const Uri& contact) { m_contact = contact; }
  const aString& getServiceId() const { return m_serviceId; }
  // The service id, and the version "1.0".
  void setServiceId(const aString& serviceId);
  const aString& getVersion() const { return m_version; }
  void setVersion(const aString& version) { m_version = version; }
  const aString& getDescription() const { return m_description; }
  void setDescription(const aString& description) { m_description = description; }
  const aString& getNote() const { return m_note; }
  void setNote(const aString& note) { m_note = note; }
  const aString& getStatusIcon() const { return m_statusIcon; }
  void setStatusIcon(const aString& icon) { m_statusIcon = icon; }
  const aString& getDisplayName() const { return m_displayName; }
  void setDisplayName(const aString& name) { m_displayName = name; }
  const aString& getDeviceId() const { return m_deviceId; }
  void setDeviceId(const aString& id) { m_deviceId = id; }
  const aString& getTimestampText() const { return m_timestampText; }
  int64_t getTimestamp() const { return m_timestamp; }
  void setTimestamp(int64_t ms) { m_timestamp = ms; }
  const aString& getTimestampNamespace() const { return m_timestampNamespace; }
  void clearExtraTags() { m_extraTags.removeAll(); }

  // Appends an extra tag unless one of the same name and value exists.
  void setExtraTag(const aString& name, const aString& value);
  void setExtraTag(const aString& name, const aString& value, const SAL::Map<aString, aString>& attributes);

  // A new element of the qualified name (with the text as its only child
  // when given), appended to the parent; answers it.
  static TiXmlElement* addChildElement(TiXmlElement& parent, const char* name, const aString* text = nullptr);
  // The named element holding one OMA basic element with the text.
  static TiXmlElement* addBasicChildElement(TiXmlElement& parent, const char* name, const char* text);

  // The parts of generateTupleContent.
  void generateStatus(TiXmlElement& element);
  void generateServiceDescription(TiXmlElement& element);
  // Only while service id and version are both set.
  void generateExtraTags(TiXmlElement& element);
  // The timestamp element of the timestamp namespace; 0 means now.
  void generateTimestamp(TiXmlElement& element, int64_t ms);

  // The child "<namespace>:basic" of the element: 2 for "open", 1 for
  // "closed", else 0.
  static int32_t parseBasic(const TiXmlElement* element, const char* ns);

 protected:
  int32_t m_status = PRESENCE_BASIC_NONE;
  int32_t m_willingness = PRESENCE_BASIC_NONE;
  int32_t m_sessionParticipation = PRESENCE_BASIC_NONE;
  int32_t m_overridingWillingness = PRESENCE_BASIC_NONE;
  SipUri m_contact;
  aString m_serviceId;
  aString m_version;
  aString m_description;
  aString m_note;
  aString m_statusIcon;
  aString m_displayName;
  aString m_deviceId;
  aString m_timestampText;
  aString m_timestampNamespace;
  int64_t m_timestamp = 0;
  SAL::Array<ExtraTag> m_extraTags;
};

namespace presencexml {
// The text of the element's first child when that is a text node, else "".
aString text(const TiXmlElement* element);
// The first child element of the exact (qualified) name, or null.
const TiXmlElement* child(const TiXmlElement* element, const char* name);
// The attribute's value, or null.
const std::string* attribute(const TiXmlElement* element, const char* name);
// The part of a qualified name after its last ":" (the whole name without one).
aString localName(const std::string& name);
// An attribute that a document type writes without prefix (an id, uri or
// name attribute) in a normalised document. The normaliser files such an
// attribute under the default namespace in force where it stands, and that
// is each writer's choice (a peer may bind the document's namespace to a
// prefix and have another default namespace, or none): the qualified name
// asked for first, then the bare name, then the local name under any other
// namespace. Null when the element has none of them.
const char* unprefixedAttribute(const TiXmlElement& element, const char* qualified, const char* local);
}  // namespace presencexml

}  // namespace SIP
