/*
 * Converts a pushed location to and from its XML envelope. Both directions work on a tree whose
 * names are spelled "namespace URI:local name", so the same lookup and naming helpers serve both.
 * The writer builds that tree and turns the URIs into prefixes as its last step; the reader first
 * expands the sender's prefixes and then walks down from the root. Zero values in RcsLocation
 * stand for "not set" and decide which optional elements are written. The reader fills the
 * location as it goes, so its content counts only when parse returns true.
 */
#include "Enablers/RCS/impl/RcsLocationPushXml.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Geolocation.h"

SAL_LOG_CHANNEL(getPushLocationLog, "rcs.pushlocation.xml")

using SAL::aString;

namespace {

// These strings form part of each element name that is written or looked up, and are compared byte
// by byte. Changing one breaks exchange with peers that use the old one.
constexpr const char* kPidf = "urn:ietf:params:xml:ns:pidf";
constexpr const char* kRpid = "urn:ietf:params:xml:ns:pidf:rpid";
constexpr const char* kGeopriv = "urn:ietf:params:xml:ns:pidf:geopriv10";
constexpr const char* kPdeExtension = "urn:oma:xml:pde:pidf:ext";
constexpr const char* kGml = "http://www.opengis.net/gml";
constexpr const char* kShapes = "http://www.opengis.net/pidflo/1.0";
// EPSG 4326 is WGS 84 with latitude before longitude, the order in which the position text is
// written.
constexpr const char* kSrsName = "urn:ogc:def:crs:EPSG::4326";
constexpr const char* kMetre = "urn:ogc:def:uom:EPSG::9001";
// A valid-until default of the writer, in seconds.
constexpr int64_t kDefaultValiditySeconds = 30 * 60;

// The place types of the location-type registry, "other" aside.
constexpr const char* kPlaceTypes[] = {
    "aircraft",   "airport",          "arena",      "automobile",       "bank",          "bar",
    "bicycle",    "bus",              "bus-station", "cafe",            "classroom",     "club",
    "construction", "convention-center", "government", "hospital",      "hotel",         "industrial",
    "library",    "motorcycle",       "office",     "outdoors",         "parking",       "place-of-worship",
    "prison",     "public",           "public-transport", "residence",  "restaurant",    "school",
    "shopping-area", "stadium",       "store",      "street",           "theater",       "train",
    "train-station", "truck",         "underway",   "unknown",          "warehouse",     "water",
    "watercraft"};

// For example, kPidf with "rcsenvelope" gives "urn:ietf:params:xml:ns:pidf:rcsenvelope".
std::string qualified(const char* ns, const char* local) { return std::string(ns) + ":" + local; }

// LinkEndChild takes ownership of the new node, so callers must not delete the element they get
// back.
TiXmlElement* addElement(TiXmlNode& parent, const char* ns, const char* local) {
  return parent.LinkEndChild(new TiXmlElement(qualified(ns, local)))->ToElement();
}

void addText(TiXmlElement& element, const aString& text) { element.LinkEndChild(new TiXmlText(text.c_str())); }

// A null parent gives null, which lets lookups be nested without a check at each level. With
// duplicate elements the first one counts.
const TiXmlElement* child(const TiXmlNode* parent, const char* ns, const char* local) {
  return parent ? parent->FirstChildElement(qualified(ns, local)) : nullptr;
}

// The element's text, null when its first child is no text.
const char* textOf(const TiXmlElement* element) {
  const TiXmlNode* first = element ? element->FirstChild() : nullptr;
  const TiXmlText* text = first ? first->ToText() : nullptr;
  // Points into the node's own string, so it is valid only as long as the document is.
  return text ? text->Value() : nullptr;
}

// False for a missing element as well as an empty one; after true, textOf gives a non-null,
// non-empty string.
bool hasText(const TiXmlElement* element) {
  const char* text = textOf(element);
  return text && *text;
}

// For optional elements: parse carries on after this, whereas a missing required element is logged
// as a warning and ends it.
void logMissing(const char* name) {
  SAL_LOG_INFO(getPushLocationLog, "Missing %s element", name);
}

// The first `count` characters of a UTF-8 text (a byte that starts no
// well-formed sequence counts as one character).
aString firstCharacters(const aString& text, int32_t count) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  const size_t length = size_t(text.getLength());
  size_t at = 0;
  for (int32_t n = 0; n < count && at < length; ++n) {
    const int step = SAL::xmlUtf8SequenceLength(p + at, length - at);
    // Moving by at least one byte guarantees progress on malformed input. With "aéb" and a count
    // of 2 the steps are 1 and 2 bytes, so the cut falls at byte 3, behind the whole "é".
    at += size_t(step > 0 ? step : 1);
  }
  return at >= length ? text : aString(text.c_str(), int(at));
}

// A whole decimal integer that fits 32 bits.
bool readInt32(const char* text, int32_t& out) {
  if (!text || !*text) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
  // The 64-bit value makes the range test possible: "2147483648" converts but is refused, as is
  // "12x", while "12 " gives 12. On failure out is left untouched.
  if (errno != 0 || !end || *end || value < INT32_MIN || value > INT32_MAX) return false;
  out = int32_t(value);
  return true;
}

}  // namespace

namespace RCS {

// Radius 0 marks an exact point, which generate writes as a point instead of a circle.
void RcsLocation::setPosition(double latitude, double longitude) { setPosition(latitude, longitude, 0.0); }

void RcsLocation::setPosition(double latitude, double longitude, double radius) {
  m_latitude = SIP::Geo::normalizeLatitude(latitude);
  m_longitude = SIP::Geo::normalizeLongitude(longitude);
  m_radius = radius;
}

void RcsLocation::setLabel(const char* label) {
  // Null keeps the present label; an empty string replaces it.
  if (label) m_label = label;
}

// Takes a duration and stores a point in time: 3600 means one hour from this call, not from when
// the document is generated.
void RcsLocation::setRetentionExpiry(int64_t seconds) {
  m_retentionExpiry = SAL::Timeval::fromMs(SAL::Time::currentTimeMs());
  m_retentionExpiry.add(seconds, 0);
}

// These zeros have a meaning for generate: no valid-until time, no time offset, a point without
// radius and no retention expiry.
void RcsLocation::reset() {
  m_label.empty();
  m_validUntil = SAL::Timeval();
  m_timeOffset = 0;
  m_latitude = 0.0;
  m_longitude = 0.0;
  m_radius = 0.0;
  m_retentionExpiry = SAL::Timeval();
}

}  // namespace RCS

bool RcsLocationPushXml::generate(TiXmlDocument& document, const RCS::RcsLocation& location, const SIP::Uri& entity,
                                  SIP::ClientConfigurationObject* configuration) {
  // The caller may pass in a used document; without this the new envelope would be added behind
  // the old content.
  document.Clear();
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = addElement(document, kPidf, "rcsenvelope");
  root->SetAttribute("entity", entity.getAddress(true).c_str());
  TiXmlElement* push = addElement(*root, kPidf, "rcspushlocation");
  SAL::Math::randomizeIfUnseeded();
  // An XML ID may not begin with a digit, which a hexadecimal number can, hence the leading
  // letter: 0x1f becomes "a1f".
  push->SetAttribute("id", aString::formatted("a%x", SAL::Math::random()).c_str());

  SAL::Timeval validUntil = location.getValidUntil();
  if (validUntil.tv_sec == 0 && validUntil.tv_usec == 0) {
    SAL_LOG_INFO(getPushLocationLog, "No valid-until value, default to 30 min");
    validUntil = SAL::Timeval::fromMs(SAL::Time::currentTimeMs());
    validUntil.add(kDefaultValiditySeconds, 0);
  }
  aString label = location.getLabel();
  if (configuration) {
    const int32_t limit =
        configuration->getInt("APPLICATION/PRESENCE/LOCATION/TextMaxLength", kDefaultLabelLength);
    // The limit counts characters, not bytes, so a multi-byte character is never split, and a
    // negative setting counts as 0. Without a configuration the label is not shortened.
    label = firstCharacters(label, limit < 0 ? 0 : limit);
  }
  if (!label.isEmpty()) push->SetAttribute("label", SAL::xmlSafeText(label).c_str());

  // With offset 0 the element is left out, and parse then keeps the 0 set by reset, so both sides
  // agree.
  if (location.getTimeOffset() != 0) {
    TiXmlElement* offset = addElement(*push, kRpid, "time-offset");
    aString until;
    SAL::Time::formatISO8601Date(until, validUntil);
    offset->SetAttribute(qualified(kPdeExtension, "until"), std::string(until.c_str()));
    addText(*offset, aString::formatted("%d", int(location.getTimeOffset())));
  }

  const std::pair<double, double> position = location.getPosition();
  // Latitude comes first. Four decimals are steps of about 11 metres in latitude: 48.85837 and
  // 2.29448 become "48.8584 2.2945".
  const aString pos = aString::formatted("%.4f %.4f", position.first, position.second);
  TiXmlElement* geopriv = addElement(*push, kGeopriv, "geopriv");
  TiXmlElement* info = addElement(*geopriv, kGeopriv, "location-info");
  // The exact comparison works because the two-argument setPosition and reset store a literal 0.0,
  // not a computed value.
  if (location.getRadius() == 0.0) {
    TiXmlElement* point = addElement(*info, kGml, "point");
    point->SetAttribute("srsName", kSrsName);
    addText(*addElement(*point, kGml, "pos"), pos);
  } else {
    TiXmlElement* circle = addElement(*info, kShapes, "circle");
    circle->SetAttribute("srsName", kSrsName);
    // The position inside the circle stays in the GML namespace although circle and radius are in
    // the shapes one; parse looks for the same mix.
    addText(*addElement(*circle, kGml, "pos"), pos);
    TiXmlElement* radius = addElement(*circle, kShapes, "radius");
    radius->SetAttribute("uom", kMetre);
    addText(*radius, aString::formatted("%f", location.getRadius()));
  }
  const SAL::Timeval& expiry = location.getRetentionExpiry();
  if (expiry.tv_sec != 0 || expiry.tv_usec != 0) {
    TiXmlElement* rules = addElement(*geopriv, kGeopriv, "usage-rules");
    aString text;
    SAL::Time::formatISO8601Date(text, expiry);
    addText(*addElement(*rules, kGeopriv, "retention-expiry"), text);
  }

  // Has to come after the last element is added, since a node linked later would keep its full URI
  // as its name. The empty prefix makes kPidf the default namespace, so the root is written as
  // plain "rcsenvelope".
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix(kPidf, "");
  normalizer.setPrefix(kRpid, "rpid");
  normalizer.setPrefix(kGeopriv, "gp");
  normalizer.setPrefix(kGml, "glm");
  normalizer.setPrefix(kShapes, "gs");
  normalizer.setPrefix(kPdeExtension, "opd");
  normalizer.declareNamespaces(document);
  return true;
}

bool RcsLocationPushXml::parse(const aString& text, RCS::RcsLocation& location) {
  // Clears what an earlier parse left, because the optional parts below are assigned only when
  // present.
  location.reset();
  TiXmlDocument document;
  aString error;
  // The byte and depth limits bound the work and nesting that a received document can cause.
  if (!SAL::parseXmlDocument(document, text, &error, kMaxDocumentBytes, SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN)) {
    SAL_LOG_WARN(getPushLocationLog, "Document refused (%d bytes): %s", text.getLength(), error.c_str());
    return false;
  }
  // Senders may choose any prefix. After this step "gp:geopriv" and "x:geopriv" have the same name
  // if both prefixes are bound to the same URI, so the lookups below need not know prefixes.
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setStrictAttributes();
  normalizer.normalize(document);

  const TiXmlElement* root = document.RootElement();
  if (!root || qualified(kPidf, "rcsenvelope") != root->Value()) {
    SAL_LOG_WARN(getPushLocationLog, "Missing %s element", "rcsenvelope");
    return false;
  }
  const TiXmlElement* push = child(root, kPidf, "rcspushlocation");
  if (!push) {
    SAL_LOG_WARN(getPushLocationLog, "Missing %s element", "rcspushlocation");
    return false;
  }

  // A label attribute wins over the place type even when it is empty, since only its absence gives
  // null.
  if (const char* label = push->Attribute("label")) {
    location.m_label = label;
  } else if (const TiXmlElement* place = child(push, kRpid, "place-type")) {
    // Free text is preferred to a registered type. If "other" is empty, the branch below may meet
    // that same element, but the table does not contain it, so the label stays empty.
    const char* other = textOf(child(place, kRpid, "other"));
    if (other && *other) {
      location.m_label = other;
    } else if (const TiXmlElement* kind = place->FirstChildElement()) {
      const std::string name(kind->Value());
      // The closing colon makes the match end at the namespace boundary, so what follows is
      // exactly the local name.
      const std::string prefix = std::string(kRpid) + ":";
      if (name.compare(0, prefix.size(), prefix) == 0) {
        const aString local(name.c_str() + prefix.size());
        for (const char* placeType : kPlaceTypes) {
          if (local.compareNoCase(placeType) == 0) {
            // Stores the table's spelling rather than the sender's: "Cafe" becomes "cafe". A type
            // not in the table leaves the label empty.
            location.m_label = placeType;
            break;
          }
        }
      }
    }
    const char* until = place->Attribute("until");
    if (!until) {
      SAL_LOG_INFO(getPushLocationLog, "Attribute %s missing", "until");
    } else {
      SAL::parseISO8601Date(until, location.m_validUntil);
    }
  }

  const TiXmlElement* offset = child(push, kRpid, "time-offset");
  int32_t offsetValue = 0;
  if (!hasText(offset)) {
    logMissing("time-offset");
  } else if (readInt32(textOf(offset), offsetValue)) {
    // An unreadable number is not an error; the offset just stays 0.
    location.m_timeOffset = offsetValue;
  }

  // From here to the position the elements are required, and a missing one makes parse fail.
  const TiXmlElement* geopriv = child(push, kGeopriv, "geopriv");
  if (!geopriv) {
    SAL_LOG_WARN(getPushLocationLog, "Missing %s element", "geopriv");
    return false;
  }
  const TiXmlElement* info = child(geopriv, kGeopriv, "location-info");
  if (!info) {
    SAL_LOG_WARN(getPushLocationLog, "Missing %s element", "location-info");
    return false;
  }
  const TiXmlElement* point = child(info, kGml, "point");
  const TiXmlElement* circle = child(info, kShapes, "circle");
  const char* positionText = nullptr;
  // If both shapes are present the circle is used, as it also carries a radius.
  if (circle) {
    const TiXmlElement* pos = child(circle, kGml, "pos");
    if (!hasText(pos)) {
      SAL_LOG_WARN(getPushLocationLog, "Missing %s element", "pos");
      return false;
    }
    const TiXmlElement* radius = child(circle, kShapes, "radius");
    if (!hasText(radius)) {
      SAL_LOG_WARN(getPushLocationLog, "Missing %s element", "radius");
      return false;
    }
    positionText = textOf(pos);
    // The hasText check above is what makes this call valid: strtod must not be given null.
    location.m_radius = std::strtod(textOf(radius), nullptr);
  } else if (point) {
    const TiXmlElement* pos = child(point, kGml, "pos");
    if (!hasText(pos)) {
      SAL_LOG_WARN(getPushLocationLog, "Missing %s element", "pos");
      return false;
    }
    positionText = textOf(pos);
  } else {
    SAL_LOG_WARN(getPushLocationLog, "No location element found");
    return false;
  }

  std::string trimmed(positionText);
  // Indented XML can put line breaks and blanks around the numbers; a leading blank would
  // otherwise be taken for the separator below.
  const size_t first = trimmed.find_first_not_of(" \t\r\n");
  const size_t last = trimmed.find_last_not_of(" \t\r\n");
  trimmed = first == std::string::npos ? std::string() : trimmed.substr(first, last - first + 1);
  const size_t blank = trimmed.find(' ');
  // Puts a comma between the numbers for parsePoint: "48.8584 2.2945" becomes "48.8584,2.2945".
  // Only the first space is replaced.
  if (blank != std::string::npos) trimmed[blank] = ',';
  const SIP::Geo::Point parsed = SIP::Geo::parsePoint(trimmed.c_str());
  if (!SIP::Geo::isValidPoint(parsed)) {
    SAL_LOG_WARN(getPushLocationLog, "Unable to parse %s as position", positionText);
    return false;
  }
  // Assigned only after the validity check, so a refused position leaves the coordinates at 0 from
  // reset.
  location.m_latitude = parsed.lat;
  location.m_longitude = parsed.lng;

  const TiXmlElement* rules = child(geopriv, kGeopriv, "usage-rules");
  if (!rules) {
    // Without usage rules the expiry stays zero, which generate treats as none.
    logMissing("usage-rules");
  } else if (const char* expiry = textOf(child(rules, kGeopriv, "retention-expiry")); expiry && *expiry) {
    SAL::parseISO8601Date(expiry, location.m_retentionExpiry);
  }
  // True promises a valid position only; label, offset and expiry may still have their reset
  // values.
  return true;
}
