// RCS service tuples with their service capabilities.
#include "Enablers/Presence/impl/ServiceTuple.h"

#include <string>

#include "SAL/Utils/ConfigurationStore.h"

namespace SIP {

namespace {

// The decimal number at the start of the text (0 when none; digits beyond
// what an int holds are ignored).
int leadingInt(const char* p, const char* end) {
  // The sum is 64 bits wide so that one digit too many cannot overflow before the check:
  // "2147483648" returns 0, while "12b3" stops at the letter and returns 12.
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return 0;
  }
  return int(value);
}

// The duplex setters accept any integer, so an unknown mode can arrive here; null tells
// generateTupleContent to leave it out.
const char* duplexElement(int32_t mode) {
  switch (mode) {
    case DUPLEX_FULL: return "urn:ietf:params:xml:ns:pidf:caps:full";
    case DUPLEX_HALF: return "urn:ietf:params:xml:ns:pidf:caps:half";
    case DUPLEX_SEND_ONLY: return "urn:ietf:params:xml:ns:pidf:caps:send-only";
    case DUPLEX_RECEIVE_ONLY: return "urn:ietf:params:xml:ns:pidf:caps:receive-only";
    default: return nullptr;
  }
}

}  // namespace

ServiceTupleImpl::ServiceTupleImpl() : BasicTuple(nullptr, nullptr, "urn:ietf:params:xml:ns:pidf:tuple") {}

ServiceTupleImpl::ServiceTupleImpl(const Uri&, const aString& serviceId) : ServiceTupleImpl() {
  m_contact.clear();
  setServiceId(serviceId);
  generateId(serviceId.c_str());
}

ServiceTupleImpl::~ServiceTupleImpl() = default;

// The base part and all three arrays have to change places together; a field added to the class
// must be added here too, or it stays behind with the wrong tuple.
void ServiceTupleImpl::swap(ServiceTupleImpl& other) noexcept {
  BasicTuple::swap(other);
  m_capabilities.swap(other.m_capabilities);
  m_supportedDuplex.swap(other.m_supportedDuplex);
  m_unsupportedDuplex.swap(other.m_unsupportedDuplex);
}

void ServiceTupleImpl::setServiceCapability(const aString& name, bool supported) {
  // Setting "Audio" after "audio" changes the existing entry, which keeps its first spelling, and
  // that spelling becomes the element name when the tuple is written.
  if (ServiceCapability* existing = findServiceCapability(name)) {
    existing->setSupported(supported);
    return;
  }
  m_capabilities.add(ServiceCapability(name, supported));
}

// The pointer leads to the tuple's own entry, so changing it changes what is written later; the
// tuple keeps ownership.
ServiceCapability* ServiceTupleImpl::findServiceCapability(const aString& name) {
  for (ServiceCapability& capability : m_capabilities)
    if (capability.getName().compareNoCase(name) == 0) return &capability;
  return nullptr;
}

// Each mode held here becomes one element, so the check prevents duplicates. The unsupported list
// is not consulted: a mode added to both is written under both.
void ServiceTupleImpl::addSupportedDuplex(int32_t mode) {
  if (!m_supportedDuplex.contains(mode)) m_supportedDuplex.add(mode);
}

void ServiceTupleImpl::addUnsupportedDuplex(int32_t mode) {
  if (!m_unsupportedDuplex.contains(mode)) m_unsupportedDuplex.add(mode);
}

int ServiceTupleImpl::getMajorVersion() const {
  const char* p = m_version.c_str();
  const int dot = m_version.find('.');
  // Without a dot the whole version counts as major: "2" gives 2, as does "2.10".
  return leadingInt(p, dot < 0 ? p + m_version.getLength() : p + dot);
}

int ServiceTupleImpl::getMinorVersion() const {
  const int dot = m_version.find('.');
  if (dot < 0) return 0;
  // The digits form a whole number, not a fraction: "1.10" gives 10. In "1.2.3" reading stops at
  // the second dot and gives 2.
  return leadingInt(m_version.c_str() + dot + 1, m_version.c_str() + m_version.getLength());
}

void ServiceTupleImpl::generateTupleContent(TiXmlElement& element) {
  // The base class writes its full content first, because the removals and the placing of servcaps
  // below work on the children it created.
  BasicTuple::generateTupleContent(element);
  // Service tuples carry neither a display name nor a timestamp.
  if (TiXmlElement* name = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:cipid:display-name"))
    element.RemoveChild(name);
  if (TiXmlElement* timestamp = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:timestamp"))
    element.RemoveChild(timestamp);
  // Duplex modes are written inside servcaps, so a tuple without any capability entry publishes no
  // duplex modes either.
  if (m_capabilities.isEmpty()) return;

  // Inserting into a TinyXML tree stores a copy, so this element has to be complete before it is
  // inserted at the end; later changes to it would not reach the tuple.
  TiXmlElement servcaps("urn:ietf:params:xml:ns:pidf:caps:servcaps");
  for (const ServiceCapability& capability : m_capabilities) {
    if (capability.getName().isEmpty()) continue;  // no element can carry it
    const aString name = aString("urn:ietf:params:xml:ns:pidf:caps:") + capability.getName();
    const aString text(capability.isSupported() ? "true" : "false");
    addChildElement(servcaps, name.c_str(), &text);
  }
  // The setting counts as on when absent; a value of 0 leaves out the whole duplex element but
  // keeps the capabilities.
  if ((!m_supportedDuplex.isEmpty() || !m_unsupportedDuplex.isEmpty()) &&
      SAL::ConfigurationStore::getInt("Publish.MMtelDuplex", 1) != 0) {
    TiXmlElement* duplex = addChildElement(servcaps, "urn:ietf:params:xml:ns:pidf:caps:duplex");
    const struct {
      const SAL::Array<int32_t>* modes;
      const char* name;
    } lists[] = {{&m_supportedDuplex, "urn:ietf:params:xml:ns:pidf:caps:supported"},
                 {&m_unsupportedDuplex, "urn:ietf:params:xml:ns:pidf:caps:unsupported"}};
    for (const auto& list : lists) {
      // An empty list gets no holder element, so with only supported modes there is no
      // "unsupported" element.
      if (list.modes->isEmpty()) continue;
      TiXmlElement* holder = addChildElement(*duplex, list.name);
      for (int32_t mode : *list.modes)
        if (const char* child = duplexElement(mode)) addChildElement(*holder, child);
    }
  }
  // RFC 3863 orders a tuple's children status, extensions, contact, note,
  // timestamp: servcaps is an extension and goes before the contact.
  if (TiXmlElement* contact = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:contact"))
    element.InsertBeforeChild(contact, servcaps);
  else
    element.InsertEndChild(servcaps);
}

bool ServiceTupleImpl::parseTupleContent(const TiXmlElement& element) {
  // A failure of the basic content ends the reading before any capability is added, whereas a
  // missing servcaps still counts as success.
  if (!BasicTuple::parseTupleContent(element)) return false;
  const TiXmlElement* servcaps = element.FirstChildElement("urn:ietf:params:xml:ns:pidf:caps:servcaps");
  if (!servcaps) return true;
  for (const TiXmlElement* child = servcaps->FirstChildElement(); child; child = child->NextSiblingElement()) {
    // The comparison is exact: a child whose text is "TRUE" or "1" is skipped rather than read as
    // unsupported.
    const aString text = presencexml::text(child);
    bool supported;
    if (text == "true") supported = true;
    else if (text == "false") supported = false;
    else continue;
    // Entries are appended without looking for the name, unlike in setServiceCapability. If
    // "audio" occurs twice both are kept and findServiceCapability returns the first; entries
    // already in the tuple before parsing stay ahead of the new ones.
    m_capabilities.add(ServiceCapability(presencexml::localName(child->ValueStr()), supported));
  }
  return true;
}

}  // namespace SIP
