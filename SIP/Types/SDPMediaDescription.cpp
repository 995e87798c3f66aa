// SIP::SDPMediaDescription: one "m=" section: construction, the media-level
// parser, formats, attributes, direction and transport.
#include "SIP/Types/SDPMediaDescription.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "SAL/Containers/SALString.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/Types/SDPText.h"

namespace SIP {

namespace {

SAL_LOG_CHANNEL(getLog, "sip.sdp.mediadescription")

using sdptext::toInt32;
using sdptext::isName;
using sdptext::skipEmptyLines;
using sdptext::readKeyLine;
using sdptext::parseBandwidth;

// The alternative spelling of an encoding name accepted by the format
// look-ups (the given name is compared exactly), or null.
const char* alternativeSpelling(const char* name) {
  // Looked up from left to right only, so a pair that should work both ways needs two rows. AMR
  // and AMR-WB have both; PCMU, PCMA and G722 have one, so asking for "PCMU/8000/1" also finds
  // "PCMU/8000", while asking for "PCMU/8000" does not find "PCMU/8000/1".
  static const char* const kPairs[][2] = {
      {"AMR/8000/1", "AMR/8000"},       {"AMR/8000", "AMR/8000/1"},   {"AMR-WB/16000/1", "AMR-WB/16000"},
      {"AMR-WB/16000", "AMR-WB/16000/1"}, {"PCMU/8000/1", "PCMU/8000"}, {"PCMA/8000/1", "PCMA/8000"},
      {"G722/8000/1", "G722/8000"},
  };
  if (!name) return nullptr;
  for (const auto& pair : kPairs)
    if (std::strcmp(pair[0], name) == 0) return pair[1];
  return nullptr;
}

bool isDirectionName(const aString& name) {
  return isName(name, "sendrecv") || isName(name, "sendonly") ||
         isName(name, "recvonly") || isName(name, "inactive");
}

}  // namespace

// ---- construction and copying ------------------------------------------------------------

SDPMediaDescription::SDPMediaDescription() = default;

// The members start from their in-class defaults and copyValues overwrites them, so a copy begins
// with a null registry and needs setPayloadTypeRegistry if it is to share one.
SDPMediaDescription::SDPMediaDescription(const SDPMediaDescription& other) { copyValues(other); }

SDPMediaDescription& SDPMediaDescription::operator=(const SDPMediaDescription& other) {
  // The self check is needed: copyValues assigns containers that are emptied before they are
  // filled, so copying an object onto itself would lose their contents.
  if (this != &other) copyValues(other);
  return *this;
}

SDPMediaDescription::~SDPMediaDescription() = default;

// Shared by the copy constructor and the assignment. The fields are listed by hand, so a new field
// must be added here or copies silently miss it. m_registry is left out on purpose of both
// callers: an assigned object keeps the registry it already had.
void SDPMediaDescription::copyValues(const SDPMediaDescription& other) {
  m_mediaType = other.m_mediaType;
  m_nPort = other.m_nPort;
  m_transport = other.m_transport;
  m_nTransportType = other.m_nTransportType;
  m_formats = other.m_formats;
  m_title = other.m_title;
  m_connection = other.m_connection;
  m_bandwidths = other.m_bandwidths;
  m_key = other.m_key;
  m_attributes = other.m_attributes;
  m_preconditions = other.m_preconditions;
  m_extMaps = other.m_extMaps;          // the list is emptied first
  m_rtcpFeedback = other.m_rtcpFeedback;  // the map is emptied first
  m_capNeg = other.m_capNeg;
}

void SDPMediaDescription::clear() {
  // On aString, empty() is the action that empties the text; the test is isEmpty(). The media type
  // and transport end up as "", not as the "unknown" of a newly built object.
  m_mediaType.empty();
  m_transport.empty();
  m_formats.removeAll();
  m_title.empty();
  m_bandwidths.removeAll();
  m_key.empty();
  m_attributes.removeAll();
  m_connection.clear();
  m_nPort = 0;
  m_preconditions.disable();
}

void SDPMediaDescription::copyFrom(const SDPMediaDescription& other) {
  // clear() would wipe the source as well if both were the same object.
  if (this == &other) return;
  clear();
  m_mediaType = other.m_mediaType;
  m_nPort = other.m_nPort;
  m_transport = other.m_transport;
  m_title = other.m_title;
  m_connection = other.m_connection;
  m_bandwidths = other.m_bandwidths;
  m_key = other.m_key;
  for (const SDPAttribute& attribute : other.m_attributes) {
    // Attributes bound to a payload type make sense only together with their format. copyFormat
    // brings them over, and it also sets the transport type that this method leaves alone.
    if (attribute.m_nPayloadType != -1) continue;
    if (attribute.m_name == "ptime" || attribute.m_name == "maxptime") continue;
    m_attributes.add(attribute);
  }
}

// Works on top of what is already here: the format goes through addFormat, so an identical entry
// is not doubled, but the bound attributes are appended each time. Each call also takes over the
// other side's transport text and type.
bool SDPMediaDescription::copyFormat(const SDPMediaDescription& other, int32_t payloadType, int32_t newPayloadType) {
  const int index = other.indexOfFormat(payloadType);
  // A format whose name is still empty, as one above 34 without an rtpmap, counts as missing
  // because there would be no encoding to add.
  if (index < 0 || other.m_formats[index].m_name.isEmpty()) {
    SAL_LOG_DEBUG(getLog, "Payload type %d does not exist", payloadType);
    return false;
  }
  const aString name = other.m_formats[index].m_name;
  // Resolved before addFormat, which reads -1 as "choose a number". With payload type 96 and -1
  // here, 96 is kept; with 96 and 100, the format and its attributes arrive as 100.
  if (newPayloadType == -1) newPayloadType = payloadType;
  addFormat(name.c_str(), newPayloadType, nullptr);
  m_nTransportType = other.m_nTransportType;
  m_transport = other.m_transport;
  // For a text format such as "*" the payload type is -1, which on an attribute means "bound to no
  // format". Without this test every media-level attribute would be copied along with it.
  if (payloadType >= 0) {
    for (const SDPAttribute& attribute : other.m_attributes) {
      if (attribute.m_nPayloadType != payloadType) continue;
      SDPAttribute copy(attribute);
      copy.m_nPayloadType = newPayloadType;
      m_attributes.add(copy);
    }
  }
  SAL_LOG_DEBUG(getLog, "Copied media format %s, payload id %d => %d", name.c_str(), payloadType, newPayloadType);
  return true;
}

// ---- parsing --------------------------------------------------------------------------------

bool SDPMediaDescription::Parse(const aString& mLineText, SAL::TextScanner& scanner) {
  // 1. media type, port, transport.
  SAL::TextScanner m(mLineText);
  aString mediaType, portText, transport;
  // Splits off three non-empty tokens and leaves the rest for step 4: "audio 49170 RTP/AVP 0 8"
  // gives "audio", "49170" and "RTP/AVP", with the formats 0 and 8 still to be read.
  bool ok = m.readUntil(' ', mediaType) && !mediaType.isEmpty() && m.skipChar(' ') && m.readUntil(' ', portText) &&
            !portText.isEmpty() && m.skipChar(' ') && m.readUntil(' ', transport) && !transport.isEmpty();
  // 3. The port (of a range "49170/2" the first number); a port that does
  // not fit 16 bits makes the line malformed rather than wrapping.
  unsigned long port = 0;
  if (ok) {
    // strtoul sets errno only on an error and never resets it, so a stale ERANGE from an earlier
    // call would otherwise reject a good port.
    errno = 0;
    port = std::strtoul(portText.c_str(), nullptr, 10);
    // The minus sign is tested separately because strtoul accepts it and negates the result in
    // unsigned arithmetic, which can land inside the valid range.
    if (errno == ERANGE || port > 65535 || portText[0] == '-') ok = false;
  }
  if (!ok) {
    SAL_LOG_WARN(getLog, "Error parsing m= line '%s'", mLineText.c_str());
    // Only a bad m= line clears the object. The failures further down return false with everything
    // parsed so far still in place, so the caller must not use the object after a false result.
    clear();
    return false;
  }
  // Fields are written only once the whole line has proved good. Formats, bandwidths and
  // attributes below are added to what is there, so parsing should start from a new or cleared
  // object.
  m_mediaType = mediaType;
  // 2. transport.
  m_nTransportType = transportTypeFromString(transport.c_str());
  m_transport = transport;
  m_nPort = uint16_t(port);

  // 4. The format list.
  for (;;) {
    m.skipChar(' ', -1);
    if (m.atEnd()) break;
    aString token;
    if (!m.readUntil(' ', token) || token.isEmpty()) break;
    const int32_t number = toInt32(token.c_str());
    // A result of 0 counts as payload type 0 only for the exact token "0"; anything else that
    // reads as 0 is kept as text. A literal "-1" is also kept as text, since -1 is the mark for
    // "no payload type".
    if ((number == 0 && token != "0") || number == -1) {
      m_formats.add(SDPFormat(-1, token.c_str(), false));
    } else if (number > 34 || number < 0) {
      // The name stays empty until an rtpmap line fills it. Step 10 rejects the section if a
      // number in the dynamic range is still unnamed by then.
      m_formats.add(SDPFormat(number, "", true));
    } else if (const char* name = SDP::staticPayloadTypeName(number)) {
      // Static types get their name at once, so they need no rtpmap line; if one follows, its
      // value replaces this name.
      m_formats.add(SDPFormat(number, name, true));
    } else {
      // The placeholder, "FMT20" for an unassigned 20, is not empty, so step 10 passes over the
      // format and the section is still accepted.
      m_formats.add(SDPFormat(number, aString::formatted("FMT%d", number).c_str(), true));
      SAL_LOG_WARN(getLog, "%s: Unknown static format %d", "SIP::SDPMediaDescription::Parse", number);
    }
  }
  if (m_formats.isEmpty()) SAL_LOG_WARN(getLog, "Format list is empty.");

  aString line;
  // 5. title.
  if (readKeyLine(scanner, "i=", line)) m_title = line;
  // 6. connection (a failure leaves it cleared).
  if (readKeyLine(scanner, "c=", line)) m_connection.parse(line);
  // 7. bandwidths.
  while (readKeyLine(scanner, "b=", line)) parseBandwidth(line, m_bandwidths);
  // 8. keys.
  while (readKeyLine(scanner, "k=", line)) m_key = line;
  // 9. attributes.
  for (;;) {
    skipEmptyLines(scanner);
    // Taken after the blank lines and before the line is consumed, so that a failure can put the
    // scanner back at the start of the offending attribute line.
    const char* mark = scanner.current();
    if (!readKeyLine(scanner, "a=", line)) break;
    SDPAttribute attribute;
    attribute.parse(line);
    const aString& name = attribute.m_name;
    // Only lines that carry a payload type are handled here. An fmtp without one falls through to
    // the last branch and is stored as a media-level attribute.
    if (attribute.m_nKind == SDPAttribute::KIND_VALUE && attribute.m_nPayloadType != -1 &&
        (isName(name, "rtpmap") || isName(name, "fmtp") ||
         isName(name, "framesize"))) {
      if (attribute.m_value.isEmpty()) {
        SAL_LOG_WARN(getLog, "Error %s line '%s', could not extract value", name.c_str(), line.c_str());
        scanner.setCurrent(mark);
        return false;
      }
      if (isName(name, "rtpmap")) {
        // The m= line decides which formats exist; an rtpmap can name one of them but not
        // introduce a new one.
        const int index = indexOfFormat(attribute.m_nPayloadType);
        if (index < 0) {
          SAL_LOG_WARN(getLog, "Error parsing %s line '%s', payload type %d not found in m= line", name.c_str(),
                       line.c_str(), attribute.m_nPayloadType);
          scanner.setCurrent(mark);
          return false;
        }
        // The value becomes the name of the format and the attribute itself is not stored, so the
        // encoding name has a single home. addSDPAttribute refuses rtpmap to the same end.
        m_formats[index].m_name = attribute.m_value;
      } else {
        m_attributes.add(attribute);
      }
    } else if (isName(name, "curr") || isName(name, "des") || isName(name, "conf")) {
      // A malformed precondition fails that line only.
      if (!m_preconditions.parse(line.c_str())) {
        SAL_LOG_WARN(getLog, "Ignoring malformed precondition line '%s'", line.c_str());
        continue;
      }
      // Kept twice: parsed in m_preconditions and, unbound, as a plain attribute in the list.
      attribute.m_nPayloadType = -1;
      m_attributes.add(attribute);
    } else if (isName(name, "extmap")) {
      // A valid extmap goes to m_extMaps alone and not into the attribute list. An invalid one is
      // dropped with a warning and parsing goes on.
      SDPExtMap extMap;
      if (extMap.parse(attribute.m_value.c_str()))
        m_extMaps.addTail(extMap);
      else
        SAL_LOG_WARN(getLog, "Invalid extmap attribute");
    } else if (isName(name, "rtcp-fb")) {
      const aString& value = attribute.m_value;
      const int blank = value.find(' ');
      // "96 nack" is split into payload type 96 and the text "nack"; "*" is filed under key -1. A
      // value with no blank, or with nothing before it, is ignored.
      if (blank > 0) {
        const aString first = value.left(blank);
        const int32_t payloadType = first == "*" ? -1 : toInt32(first.c_str());
        uint32_t& bits = m_rtcpFeedback[payloadType];
        SDPRtcpFeedback::parse(bits, value.c_str() + blank + 1);
      }
    } else {
      // Whatever number the attribute parser left is discarded, which makes the attribute
      // media-level: copyFrom copies it and getAttributesForFormat returns it for every format.
      attribute.m_nPayloadType = -1;
      m_attributes.add(attribute);
    }
  }
  // 10. Formats still without a name.
  for (SDPFormat& format : m_formats) {
    // Text formats never have an rtpmap, so only numeric ones are checked.
    if (!format.m_bNumeric || !format.m_name.isEmpty()) continue;
    const int32_t pt = format.m_nPayloadType;
    if (pt >= SDP_FIRST_DYNAMIC_PAYLOAD_TYPE) {
      SAL_LOG_WARN(getLog, "No rtpmap attribute for dynamic payload type %d", pt);
      return false;
    }
    if (pt >= 0 && pt <= 34) {
      const char* name = SDP::staticPayloadTypeName(pt);
      if (!name) {
        SAL_LOG_WARN(getLog, "Specified static payload type %d is not assigned.", pt);
        return false;
      }
      format.m_name = name;
    }
  }
  return true;
}

// ---- formats ----------------------------------------------------------------------------------

int32_t SDPMediaDescription::addFormat(const char* name, int32_t payloadType, const char* fmtp) {
  if (!name) name = "";
  if (std::strcmp(name, "*") == 0) {
    addAnyFormat();
    return payloadType;
  }
  if (payloadType == -1) {
    payloadType = SDP::staticPayloadTypeByName(name);
    if (payloadType == -1 && m_registry) {
      payloadType = m_registry->assign(name, fmtp);
    } else if (payloadType == -1) {
      // Above every format at or over the configured first dynamic type...
      int32_t candidate = SAL::ConfigurationStore::getInt("RTP.FirstDynamicPayloadType", 115);
      // Ends one above the highest number in use, whatever the order of the list: with a start of
      // 115 and formats 116 and 115, the result is 117. The INT32_MAX test keeps the addition from
      // overflowing.
      for (const SDPFormat& format : m_formats)
        if (format.m_bNumeric && format.m_nPayloadType >= candidate && format.m_nPayloadType < INT32_MAX)
          candidate = format.m_nPayloadType + 1;
      // ...but never beyond the dynamic range: then the lowest number of
      // the range that no format uses.
      if (candidate > SDP_LAST_DYNAMIC_PAYLOAD_TYPE) {
        candidate = -1;
        for (int32_t n = SDP_FIRST_DYNAMIC_PAYLOAD_TYPE; n <= SDP_LAST_DYNAMIC_PAYLOAD_TYPE && candidate < 0; ++n)
          if (indexOfFormat(n) < 0) candidate = n;
      }
      if (candidate < 0) {
        SAL_LOG_WARN(getLog, "No free dynamic payload type for %s", name);
        return -1;
      }
      payloadType = candidate;
    }
  }
  bool exists = false;
  for (const SDPFormat& format : m_formats) {
    // A duplicate needs the same number and exactly the same name. The same number under another
    // name is added as a second entry, and look-ups by number then find the first.
    if (format.m_bNumeric && format.m_nPayloadType == payloadType && format.m_name == name) {
      exists = true;
      break;
    }
  }
  if (!exists) m_formats.add(SDPFormat(payloadType, name, true));
  if (fmtp) {
    SDPAttributeList list;
    getAttributesForFormat(payloadType, list);
    // The first fmtp wins: a later call for the same payload type leaves it unchanged. The list
    // also holds unbound attributes, so an unbound fmtp prevents the addition too.
    if (!SDPFormat::hasFmtp(list)) addSDPAttribute(payloadType, "fmtp", fmtp);
  }
  return payloadType;
}

void SDPMediaDescription::addAnyFormat() { m_formats.add(SDPFormat(-1, "*", false)); }

// The format's own name is compared in any case, but the alternative is found only for the exact
// spelling asked for: "AMR/8000" matches "amr/8000/1", while "amr/8000" does not.
bool SDPMediaDescription::formatNameMatches(const aString& formatName, const char* name) const {
  if (formatName.compareNoCase(name) == 0) return true;
  const char* alternative = alternativeSpelling(name);
  return alternative && formatName.compareNoCase(alternative) == 0;
}

// The result points into m_formats, so it must not be kept across a call that adds or removes
// formats.
const SDPFormat* SDPMediaDescription::getFormatByName(const char* name) const {
  if (!name) return nullptr;
  for (const SDPFormat& format : m_formats)
    if (formatNameMatches(format.m_name, name)) return &format;
  return nullptr;
}

int32_t SDPMediaDescription::findFormatPayloadID(const char* name) const {
  int32_t result = -1;
  if (name) {
    for (const SDPFormat& format : m_formats) {
      if (format.m_bNumeric && formatNameMatches(format.m_name, name)) {
        result = format.m_nPayloadType;
        break;
      }
    }
  }
  SAL_LOG_DEBUG(getLog, "findFormatPayloadID(%s) = %d", name ? name : "", result);
  return result;
}

// The list is not emptied first, so the count includes earlier entries: one match added to a list
// of two returns 3.
int SDPMediaDescription::getAllFormatsByFormat(const char* name, SAL::Array<SDPFormat>& out) const {
  if (name) {
    for (const SDPFormat& format : m_formats) {
      if (!formatNameMatches(format.m_name, name)) continue;
      out.add(format);
      SAL_LOG_DEBUG(getLog, "%s(%s) = %d", format.m_name.c_str(), name, format.m_nPayloadType);
    }
  }
  return out.size();
}

const SDPFormat* SDPMediaDescription::getFormatAt(int index) const {
  return index >= 0 && index < m_formats.size() ? &m_formats[index] : nullptr;
}

SDPFormat* SDPMediaDescription::getFormatAt(int index) {
  return index >= 0 && index < m_formats.size() ? &m_formats[index] : nullptr;
}

// -1 stands both for an index out of range and for a text format; getFormatAt tells them apart.
int32_t SDPMediaDescription::getPayloadTypeAt(int index) const {
  const SDPFormat* format = getFormatAt(index);
  return format && format->m_bNumeric ? format->m_nPayloadType : -1;
}

aString SDPMediaDescription::getFormatNameAt(int index) const {
  const SDPFormat* format = getFormatAt(index);
  return format ? format->m_name : aString();
}

// The numeric flag is not looked at, so -1 finds the first text format. With duplicate numbers the
// first entry wins.
int SDPMediaDescription::indexOfFormat(int32_t payloadType) const {
  return m_formats.findIf([payloadType](const SDPFormat& f) { return f.m_nPayloadType == payloadType; });
}

// The text belongs to the format entry and lasts only as long as that entry is unchanged. An
// unnamed format gives "", not null.
const char* SDPMediaDescription::getFormatName(int32_t payloadType) const {
  const int index = indexOfFormat(payloadType);
  return index >= 0 ? m_formats[index].m_name.c_str() : nullptr;
}

void SDPMediaDescription::removeFormat(int32_t payloadType) {
  // Runs backwards because removeAt shifts the later elements down; going forwards would skip the
  // one after each removal. Passing -1 removes all attributes bound to no format.
  for (int i = m_attributes.size() - 1; i >= 0; --i)
    if (m_attributes[i].m_nPayloadType == payloadType) m_attributes.removeAt(i);
  const int index = indexOfFormat(payloadType);
  if (index >= 0) m_formats.removeAt(index);
}

// Attributes are tied to formats by number alone, so the new number should be unused here:
// changing 96 to 97 beside an existing 97 would merge the attributes of both. They are rebound
// even when no format has the old number.
void SDPMediaDescription::modifyAssignedPayloadType(int32_t oldPayloadType, int32_t newPayloadType) {
  const int index = indexOfFormat(oldPayloadType);
  if (index >= 0)
    m_formats[index].setPayloadType(newPayloadType);
  else
    SAL_LOG_WARN(getLog, "Can't find existing format with payload type %d", oldPayloadType);
  for (SDPAttribute& attribute : m_attributes)
    if (attribute.m_nPayloadType == oldPayloadType) attribute.m_nPayloadType = newPayloadType;
}

void SDPMediaDescription::setPayloadTypeRegistry(SDPPayloadTypeRegistry* registry) { m_registry = registry; }

// ---- attributes --------------------------------------------------------------------------------

void SDPMediaDescription::addSDPAttribute(int32_t payloadType, const char* name, const char* value) {
  if (!name) return;
  if (SAL::stricmp(name, "rtpmap") == 0) {
    SAL_LOG_WARN(getLog, "Do not call addSDPAttribute to set rtpmap attribute");
    return;
  }
  SDPAttribute attribute(name, value ? value : "");
  attribute.m_nPayloadType = payloadType;
  m_attributes.add(attribute);
}

// A null value makes a flag such as "sendonly", while "" makes an attribute with an empty value.
// Nothing is replaced, so repeated calls pile up, and getAttribute then reports the newest.
void SDPMediaDescription::addAttribute(const char* name, const char* value) {
  if (!name) return;
  if (value)
    m_attributes.add(SDPAttribute(name, value));
  else
    m_attributes.add(SDPAttribute(name));
}

void SDPMediaDescription::removeAttribute(const char* name) { sdptext::removeAttributes(m_attributes, name); }

bool SDPMediaDescription::getAttribute(const char* name, aString& value) const {
  return sdptext::findAttribute(m_attributes, name, value);
}

void SDPMediaDescription::getAttributesForFormat(int32_t payloadType, SDPAttributeList& out) const {
  out.clear();
  for (const SDPAttribute& attribute : m_attributes)
    if (attribute.m_nPayloadType == payloadType || attribute.m_nPayloadType == -1) out.add(attribute);
}

void SDPMediaDescription::removeAttributeForFormat(int32_t payloadType, const char* name) {
  if (!name) return;
  for (int i = m_attributes.size() - 1; i >= 0; --i)
    if (m_attributes[i].m_nPayloadType == payloadType && m_attributes[i].m_name.compareNoCase(name) == 0)
      m_attributes.removeAt(i);
}

// Only the first framesize of the payload type is read. "352-288" gives 352 and 288; "352x288"
// stops at the "x" and gives 352 and 0.
void SDPMediaDescription::getFrameSize(int32_t payloadType, int& width, int& height) const {
  width = 0;
  height = 0;
  for (const SDPAttribute& attribute : m_attributes) {
    if (attribute.m_nPayloadType != payloadType || attribute.m_name != "framesize") continue;
    // "%d-%d", read without the overflow of sscanf.
    char* end = nullptr;
    const char* text = attribute.m_value.c_str();
    const int32_t w = toInt32(text, &end);
    if (end == text) return;
    width = w;
    if (*end != '-') return;
    const char* second = end + 1;
    const int32_t h = toInt32(second, &end);
    if (end != second) height = h;
    return;
  }
}

void SDPMediaDescription::setBandwidth(const char* type, int32_t value) {
  if (!type || !*type) return;
  m_bandwidths[aString(type)] = value;
}

// ---- direction ----------------------------------------------------------------------------------

void SDPMediaDescription::setDirection(int32_t direction) {
  // The old direction goes before the new one is checked, so an invalid value leaves no direction
  // attribute at all, and getDirection then reports sendrecv.
  for (int i = m_attributes.size() - 1; i >= 0; --i)
    if (isDirectionName(m_attributes[i].m_name)) m_attributes.removeAt(i);
  if (direction < SDP_DIRECTION_SENDRECV || direction > SDP_DIRECTION_INACTIVE) {
    SAL_LOG_DEBUG(getLog, "(%d): Invalid direction", direction);
    return;
  }
  addAttribute(directionToString(direction));
}

// If several direction attributes are present, sendonly wins over recvonly, and inactive counts
// only without sendrecv. With none, the result is sendrecv, the SDP default.
int32_t SDPMediaDescription::getDirection() const {
  aString value;
  if (getAttribute("sendonly", value)) return SDP_DIRECTION_SENDONLY;
  if (getAttribute("recvonly", value)) return SDP_DIRECTION_RECVONLY;
  if (getAttribute("inactive", value) && !getAttribute("sendrecv", value)) return SDP_DIRECTION_INACTIVE;
  return SDP_DIRECTION_SENDRECV;
}

// The direction as the other end sees it: their sendonly is our recvonly. Sendrecv and inactive
// are the same from both ends.
int32_t SDPMediaDescription::getReverseDirection() const {
  const int32_t direction = getDirection();
  if (direction == SDP_DIRECTION_SENDONLY) return SDP_DIRECTION_RECVONLY;
  if (direction == SDP_DIRECTION_RECVONLY) return SDP_DIRECTION_SENDONLY;
  return direction;
}

const char* SDPMediaDescription::directionToString(int32_t direction) {
  switch (direction) {
    case SDP_DIRECTION_SENDONLY:
      return "sendonly";
    case SDP_DIRECTION_RECVONLY:
      return "recvonly";
    case SDP_DIRECTION_INACTIVE:
      return "inactive";
    default:
      return "sendrecv";
  }
}

int32_t SDPMediaDescription::directionFromString(const char* text) {
  if (!text || !*text) return SDP_DIRECTION_NONE;
  // Relies on the direction constants being consecutive from sendrecv to inactive.
  // directionToString answers "sendrecv" for an unknown value, so a gap would not be noticed here.
  for (int32_t d = SDP_DIRECTION_SENDRECV; d <= SDP_DIRECTION_INACTIVE; ++d)
    if (SAL::stricmp(text, directionToString(d)) == 0) return d;
  return SDP_DIRECTION_NONE;
}

// ---- transport ------------------------------------------------------------------------------------

aString SDPMediaDescription::transportTypeToString(int32_t type) {
  switch (type) {
    case SDP_TRANSPORT_RTP_AVP:
      return SAL::ConfigurationStore::getString("RTP.AVP", "RTP/AVP");
    case SDP_TRANSPORT_UDP:
      return "udp";
    case SDP_TRANSPORT_TCP:
      return "tcp";
    case SDP_TRANSPORT_TCP_MSRP:
      return "TCP/MSRP";
    case SDP_TRANSPORT_RTP_SAVP:
      return "RTP/SAVP";
    case SDP_TRANSPORT_RTP_AVPF:
      return "RTP/AVPF";
    case SDP_TRANSPORT_RTP_SAVPF:
      return "RTP/SAVPF";
    default:
      return aString();
  }
}

int32_t SDPMediaDescription::transportTypeFromString(const char* text) {
  if (!text) return SDP_TRANSPORT_UNKNOWN;
  // Tried before the table so that text written by transportTypeToString with a configured profile
  // name is read back as the same type. The standard "RTP/AVP" is still recognised through the
  // table. An empty setting is skipped, or it would match an empty text.
  const aString configured = SAL::ConfigurationStore::getString("RTP.AVP", "RTP/AVP");
  if (!configured.isEmpty() && configured.compareNoCase(text) == 0) return SDP_TRANSPORT_RTP_AVP;
  static const struct {
    const char* text;
    int32_t type;
  } kTable[] = {
      {"RTP/AVP", SDP_TRANSPORT_RTP_AVP},   {"udp", SDP_TRANSPORT_UDP},           {"tcp", SDP_TRANSPORT_TCP},
      {"TCP/MSRP", SDP_TRANSPORT_TCP_MSRP}, {"RTP/SAVP", SDP_TRANSPORT_RTP_SAVP}, {"RTP/AVPF", SDP_TRANSPORT_RTP_AVPF},
      {"RTP/SAVPF", SDP_TRANSPORT_RTP_SAVPF},
  };
  for (const auto& entry : kTable)
    if (SAL::stricmp(entry.text, text) == 0) return entry.type;
  return SDP_TRANSPORT_UNKNOWN;
}

void SDPMediaDescription::setTransport(const char* text) {
  SAL_ASSERT_MSG(text, "str");
  // An unrecognised text is kept as it is and only the type becomes unknown.
  m_transport = text ? text : "";
  m_nTransportType = transportTypeFromString(m_transport.c_str());
}

void SDPMediaDescription::setTransportType(int32_t type) {
  // The text is regenerated from the type so that the two agree; a type without a known text
  // leaves it empty. addTransportFlags relies on this after adding its bits.
  m_transport = transportTypeToString(type);
  m_nTransportType = type;
}

void SDPMediaDescription::addTransportFlags(int32_t bits) { setTransportType(m_nTransportType | bits); }

// ---- extension maps ---------------------------------------------------------------------------------

void SDPMediaDescription::setExtMap(const SDPExtMap& extMap) {
  for (auto pos = m_extMaps.getHeadPosition(); pos; pos = pos->m_pNext) {
    SDPExtMap& existing = pos->data;
    // An existing id is updated in place and keeps its position in the list; only a new id is
    // appended.
    if (existing.m_nId == extMap.m_nId) {
      existing.m_nDirection = extMap.m_nDirection;
      existing.m_uri = extMap.m_uri;
      existing.m_extensionAttributes = extMap.m_extensionAttributes;
      return;
    }
  }
  m_extMaps.addTail(extMap);
}

}  // namespace SIP
