// Device elements and the geopriv position of presence documents.
#include "Enablers/Presence/impl/DeviceTuple.h"

#include <charconv>
#include <string>

#include "SAL/Log/Assert.h"
#include "SAL/Utils/StringUtils.h"

namespace SIP {

namespace {

// A name in the GML namespace of the position, as the normalised documents
// write it (namespace URI, ':', local name).
std::string gmlName(const char* local) { return std::string(pidfns::kGml) + ":" + local; }

}  // namespace

namespace {
// Copies by length, so the result does not depend on a terminating zero; TinyXML's std::string
// overloads take it from there.
std::string toStd(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
}  // namespace

// ---- coordinates --------------------------------------------------------------------

namespace geoprivtext {

aString formatCoordinates(double latitude, double longitude) {
  // Both numbers share one buffer and p marks the end of what is written. The limit passed is end
  // - 1, which keeps a byte for the blank. A conversion that fails leaves p where it was, so that
  // number adds no text. For 1.5 and -2.25 the result is "1.500000 -2.250000".
  char buffer[128];
  char* p = buffer;
  char* const end = buffer + sizeof buffer;
  auto put = [&](double value) {
    const auto result = std::to_chars(p, end - 1, value, std::chars_format::fixed, 6);
    if (result.ec == std::errc()) p = result.ptr;
  };
  put(latitude);
  *p++ = ' ';
  put(longitude);
  // Nothing terminates the buffer, so the length has to be passed.
  return aString(buffer, int(p - buffer));
}

namespace {
// The number at the start of the token (an optional "+" first), 0 when there
// is none.
double leadingDouble(const char* begin, const char* end) {
  // std::from_chars takes a minus sign but refuses a plus, so the plus is stepped over first. It
  // also ignores the locale, as to_chars does in formatCoordinates, so the decimal separator is a
  // point in both directions.
  if (begin < end && *begin == '+') ++begin;
  double value = 0.0;
  const auto result = std::from_chars(begin, end, value);
  return result.ec == std::errc() ? value : 0.0;
}
}  // namespace

bool parseCoordinates(const aString& text, Geo::Point& point) {
  const char* p = text.c_str();
  const char* const end = p + text.getLength();
  // p marks the start of a number and q runs ahead to its end. "37.5S 122.25W" is traced as
  // follows: q stops at 'S', the latitude becomes -37.5, q steps over the letter and must then
  // stand on the blank. The second scan stops at 'W' and gives -122.25.
  const char* q = p;
  while (q < end && *q != ' ' && *q != 'N' && *q != 'S') ++q;
  double latitude = leadingDouble(p, q);
  // The letter turns a positive value only, so "-37.5S" stays -37.5 and is not flipped back to the
  // north.
  if (q < end && *q != 'N' && *q == 'S' && latitude > 0) latitude = -latitude;
  if (q < end && (*q == 'N' || *q == 'S')) ++q;
  // Text that ends after the latitude, or has something other than a blank there, is refused. The
  // point is cleared first so that the caller does not keep an earlier position.
  if (q >= end || *q != ' ') {
    point = Geo::Point();
    return false;
  }
  p = ++q;
  while (q < end && *q != ' ' && *q != 'E' && *q != 'W') ++q;
  double longitude = leadingDouble(p, q);
  if (q < end && *q != 'E' && *q == 'W' && longitude > 0) longitude = -longitude;
  point = Geo::Point(latitude, longitude);
  return true;
}

}  // namespace geoprivtext

// ---- DeviceTupleImpl --------------------------------------------------------------------

DeviceTupleImpl::DeviceTupleImpl() : BasicTuple(nullptr, nullptr, "device"), m_networkId("IMS") {
  generateDeviceId();
}

// Delegating first means a generated id is already in place, and it stays when the argument is
// null or empty.
DeviceTupleImpl::DeviceTupleImpl(const char* deviceId) : DeviceTupleImpl() {
  if (deviceId && *deviceId) m_omaDeviceId = deviceId;
}

DeviceTupleImpl::~DeviceTupleImpl() = default;

void DeviceTupleImpl::generateDeviceId() {
  char buffer[12];
  // The buffer has exactly 12 characters and no room for a terminator, hence the explicit length
  // when it is turned into a string below.
  SAL::randomString(buffer, 12, SAL::kLowerHexAlphabet, 16);
  m_omaDeviceId = aString("urn:omai:t") + aString(buffer, 12);
}

void DeviceTupleImpl::generate(TiXmlElement& parent) {
  // Runs before the tuple id is read for the attribute below.
  checkBeforeGenerate();
  TiXmlElement* element = new TiXmlElement("urn:ietf:params:xml:ns:pidf:data-model:device");
  element->SetAttribute(std::string("urn:ietf:params:xml:ns:pidf:id"), toStd(m_szId));
  generateTupleContent(*element);
  // The parent owns the element from here on, as LinkEndChild takes over the pointer.
  parent.LinkEndChild(element);
}

void DeviceTupleImpl::generateTupleContent(TiXmlElement& element) {
  TiXmlElement* availability = addChildElement(element, "urn:oma:xml:prs:pidf:oma-pres:network-availability");
  TiXmlElement* network = addChildElement(*availability, "urn:oma:xml:prs:pidf:oma-pres:network");
  network->SetAttribute(std::string("id"), toStd(m_networkId));
  addChildElement(*network, "urn:oma:xml:prs:pidf:oma-pres:active");
  addChildElement(element, "urn:ietf:params:xml:ns:pidf:data-model:deviceID", &m_omaDeviceId);
}

bool DeviceTupleImpl::parseTupleContent(const TiXmlElement&) {
  BasicTuple::reset();
  SAL_REPORT("false");
  return false;
}

// ---- GeoPrivTupleImpl ------------------------------------------------------------------

GeoPrivTupleImpl::GeoPrivTupleImpl() : BasicTuple(nullptr, nullptr, "tuple") {}

GeoPrivTupleImpl::GeoPrivTupleImpl(const char* contact, const char* tag) : BasicTuple(nullptr, contact, tag) {}

GeoPrivTupleImpl::GeoPrivTupleImpl(const aString& id) : BasicTuple(id.c_str(), nullptr, "tuple") {}

GeoPrivTupleImpl::~GeoPrivTupleImpl() = default;

// The basic-tuple fields and the own-tuple flag are left alone, so a tuple can take over another's
// position and keep its own identity.
void GeoPrivTupleImpl::assignLocation(const GeoPrivTupleImpl& other) {
  m_point = other.m_point;
  m_locationTimestamp = other.m_locationTimestamp;
  m_label1 = other.m_label1;
  m_label2 = other.m_label2;
  m_label3 = other.m_label3;
}

void GeoPrivTupleImpl::swap(GeoPrivTupleImpl& other) noexcept {
  BasicTuple::swap(other);
  m_point.swap(other.m_point);
  std::swap(m_locationTimestamp, other.m_locationTimestamp);
  m_label1.swap(other.m_label1);
  m_label2.swap(other.m_label2);
  m_label3.swap(other.m_label3);
}

bool GeoPrivTupleImpl::isGeoValid() const { return Geo::isValidPoint(m_point); }

void GeoPrivTupleImpl::generate(TiXmlElement& parent) {
  if (!isGeoValid()) return;
  // Set before writing, because generateGeoPriv in its full form writes the status through
  // generateStatus.
  m_status = PRESENCE_BASIC_OPEN;
  // Written in the full form its reader takes: status, geopriv and the time
  // of the position.
  checkBeforeGenerate();
  TiXmlElement* element = new TiXmlElement(toStd(m_szTag));
  element->SetAttribute(std::string("urn:ietf:params:xml:ns:pidf:id"), toStd(m_szId));
  generateGeoPriv(*element, true);
  parent.LinkEndChild(element);
}

void GeoPrivTupleImpl::generateGeoPriv(TiXmlElement& element, bool full) {
  if (full) generateStatus(element);
  // Built detached and linked at the end, so that the element lands after the status and before
  // the timestamp.
  TiXmlElement* geopriv = new TiXmlElement("urn:ietf:params:xml:ns:pidf:geopriv10:geopriv");
  TiXmlElement* info = addChildElement(*geopriv, "urn:ietf:params:xml:ns:pidf:geopriv10:location-info");
  TiXmlElement* location = addChildElement(*info, gmlName("location").c_str());
  TiXmlElement* point = addChildElement(*location, gmlName("Point").c_str());
  point->SetAttribute(gmlName("id"), std::string("point1"));
  point->SetAttribute(gmlName("srsName"), std::string("urn:ogc:def:crs:EPSG:6.6:4326"));
  const aString coordinates = geoprivtext::formatCoordinates(m_point.lat, m_point.lng);
  addChildElement(*point, gmlName("coordinates").c_str(), &coordinates);
  addChildElement(*geopriv, "urn:ietf:params:xml:ns:pidf:geopriv10:usage-rules");
  element.LinkEndChild(geopriv);
  if (full) generateTimestamp(element, m_locationTimestamp);
}

bool GeoPrivTupleImpl::parseTupleContent(const TiXmlElement& element) {
  // Both readers run before the results are combined. Joining the calls with && would skip the
  // position after a failed basic part and leave the old point in place.
  const bool basic = BasicTuple::parseTupleContent(element);
  const bool position = parseGeoPriv(element);
  return basic && position;
}

bool GeoPrivTupleImpl::parseGeoPriv(const TiXmlElement& element) {
  const TiXmlElement* node = &element;
  for (const std::string& name :
       {std::string("urn:ietf:params:xml:ns:pidf:geopriv10:geopriv"),
        std::string("urn:ietf:params:xml:ns:pidf:geopriv10:location-info"), gmlName("location"), gmlName("Point"),
        gmlName("coordinates")}) {
    // Goes one level down for each name, taking the first child that matches. Once a level is
    // missing the node stays null for the remaining names, and the empty text below then clears
    // the point.
    node = node ? node->FirstChildElement(name.c_str()) : nullptr;
  }
  const aString text = presencexml::text(node);
  if (text.isEmpty()) {
    m_point = Geo::Point();
    return false;
  }
  return geoprivtext::parseCoordinates(text, m_point);
}

aString GeoPrivTupleImpl::getLocationText() const {
  aString out;
  for (const aString* label : {&m_label1, &m_label2, &m_label3}) {
    // Empty labels are skipped before the separator is added, so "A", "" and "C" give "A, C"
    // without a doubled comma.
    if (label->isEmpty()) continue;
    if (!out.isEmpty()) out.append(", ");
    out.append(*label);
  }
  if (out.isEmpty()) out = "Unknown";
  return out;
}

void GeoPrivTupleImpl::resetLocation() {
  m_point = Geo::Point();
  m_locationTimestamp = 0;
  // A tuple that is not its own, such as the person, keeps its basic fields here and loses just
  // the point and its time. The document's own tuple starts over with a new id, and its tag is set
  // again after the base reset.
  if (m_bOwnTuple) {
    BasicTuple::reset();
    // The time of the position read last goes with it: a later document's
    // position is not compared with it.
    m_timestamp = 0;
    m_szTag = "tuple";
    generateId("geo");
  }
}

}  // namespace SIP
