// SIP::SDP: the session level of a session description and its parser.
#include "SIP/Types/SDPSession.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "SAL/Containers/SALString.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/Multipart.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/SDPText.h"

namespace SIP {

namespace {
SAL_LOG_CHANNEL(getLog, "sip.sdp")

using sdptext::skipEmptyLines;
using sdptext::readKeyLine;

// The decoded body wins, and the wire body serves when there is no decoded one. The result is a
// reference, so the message must outlive its use.
const aString& bodyText(const SimpleMessage& message) {
  return message.getDecodedBody().isEmpty() ? message.getWireBody() : message.getDecodedBody();
}

// ---- the application/sdp parts of a multipart body ----------------------------------------
// The number of application/sdp parts of a multipart message, and the body of the first.
int findSdpParts(const SimpleMessage& message, aString& firstBody) {
  // A body that does not parse as multipart also answers 0, so callers cannot tell it from one
  // without an SDP part. firstBody is written only when a part is found, and as a copy, because
  // the parts belong to the local Mime object.
  Mime mime;
  if (!mime.parse(message)) return 0;
  int count = 0;
  for (int i = 0; i < mime.getPartCount(); ++i) {
    const SimpleMessage& part = mime.partAt(i);
    if (!part.getContentType().isType("application/sdp")) continue;
    if (count == 0) firstBody = bodyText(part);
    ++count;
  }
  return count;
}

bool isMultipart(const ContentType& type) { return type.getMainType().compareNoCase("multipart") == 0; }

}  // namespace

// ---- construction, copy, reset ----------------------------------------------------------------

SDP::SDP() = default;

SDP::SDP(const SDP& other) { copyValues(other, true); }

SDP& SDP::operator=(const SDP& other) {
  if (this != &other) copyValues(other, true);
  return *this;
}

SDP::~SDP() = default;

// Without withMedia the target's own media list is left as it is; copySessionFrom relies on its
// clear() to empty that list beforehand.
void SDP::copyValues(const SDP& other, bool withMedia) {
  m_version = other.m_version;
  m_owner = other.m_owner;
  m_sessionName = other.m_sessionName;
  m_information = other.m_information;
  m_uri = other.m_uri;
  m_email = other.m_email;
  m_phone = other.m_phone;
  m_connection = other.m_connection;
  m_bandwidths = other.m_bandwidths;
  m_times = other.m_times;
  m_timeZones = other.m_timeZones;
  m_key = other.m_key;
  m_attributes = other.m_attributes;
  if (withMedia) m_media = other.m_media;
}

void SDP::copySessionFrom(const SDP& other) {
  // Needed because clear() would otherwise wipe the source before it is copied.
  if (this == &other) return;
  clear();
  copyValues(other, false);
}

void SDP::clear() {
  m_version = "0";
  m_owner.clear();
  m_sessionName.empty();
  m_information.empty();
  m_phone.empty();
  m_timeZones.empty();
  m_key.empty();
  m_uri.clear();
  m_email.clear();
  m_connection.clear();
  m_bandwidths.removeAll();
  m_times.removeAll();
  m_attributes.removeAll();
  m_media.removeAll();
}

// ---- parsing --------------------------------------------------------------------------------------

bool SDP::containsSDP(const SimpleMessage* message) {
  SAL_ASSERT_MSG(message, "Msg");
  // Only content types are looked at here, not the SDP text. A multipart body with two SDP parts
  // therefore answers true, although Parse refuses it with SDP_PARSE_MULTIPLE_SDP.
  if (!message) return false;
  const ContentType type = message->getContentType();
  if (!isMultipart(type)) return !type.isEmpty() && type.isType("application/sdp");
  aString first;
  return findSdpParts(*message, first) > 0;
}

bool SDP::Parse(const SimpleMessage* message, int32_t* errorCode) {
  // parseText adds to the lists of times, attributes and media instead of replacing them, so what
  // an earlier parse left there has to go first. It also means that an early error leaves no old
  // media behind.
  clear();
  int32_t code = SDP_PARSE_OK;
  const ContentType type = message ? message->getContentType() : ContentType();
  // The wire body is tested before the type, so an empty message reports SDP_PARSE_EMPTY_BODY
  // whatever its Content-Type says.
  if (!message || message->getWireBody().isEmpty()) {
    code = SDP_PARSE_EMPTY_BODY;
  } else if (type.isType("application/sdp")) {
    code = Parse(bodyText(*message)) ? SDP_PARSE_OK : SDP_PARSE_INVALID_SDP;
  } else if (isMultipart(type)) {
    aString part;
    const int count = findSdpParts(*message, part);
    // With several SDP parts none is chosen: the first body was copied but is not parsed.
    if (count > 1) {
      SAL_LOG_WARN(getLog, "More than one SDP found in multipart message");
      code = SDP_PARSE_MULTIPLE_SDP;
    } else if (count == 0) {
      SAL_LOG_WARN(getLog, "Missing a application/sdp part or body");
      code = SDP_PARSE_NO_SDP;
    } else {
      code = Parse(part) ? SDP_PARSE_OK : SDP_PARSE_INVALID_SDP;
    }
  } else {
    SAL_LOG_WARN(getLog, "unrecognized Content-Type");
    code = SDP_PARSE_NO_SDP;
  }
  if (errorCode) *errorCode = code;
  return code == SDP_PARSE_OK;
}

bool SDP::Parse(const char* text) {
  // One private copy, scanned once.
  const aString copy(text ? text : "");
  SAL::TextScanner scanner(copy);
  if (!parseText(scanner)) {
    // parseText fills the members as it goes, so a failure halfway through would otherwise leave a
    // partial description.
    clear();
    return false;
  }
  return true;
}

// The lines are expected in one fixed order, and each step takes its line only if it comes next. A
// line out of place matches no later step, so it and what follows end up in the leftover text
// reported at the end, and the parse still succeeds. Version, owner and session name are required;
// the other lines may be absent. When "z=" or "k=" is repeated, the last one wins.
bool SDP::parseText(SAL::TextScanner& scanner) {
  aString line;
  // 1. version
  if (!readKeyLine(scanner, "v=", line)) {
    SAL_LOG_WARN(getLog, "SDPParseException: Missing sdp version");
    return false;
  }
  m_version = line;
  // 2. owner
  skipEmptyLines(scanner);
  if (!m_owner.Parse(scanner)) {
    SAL_LOG_WARN(getLog, "SDPParseException: Error parsing owner/creator line");
    return false;
  }
  // 3. session name (may be empty)
  skipEmptyLines(scanner);
  if (!scanner.skipString("s=")) {
    SAL_LOG_WARN(getLog, "SDPParseException: Missing session name");
    return false;
  }
  scanner.readLineOrEmpty(m_sessionName);
  // 4. - 8.
  if (readKeyLine(scanner, "i=", line)) m_information = line;
  // A malformed URI rejects the whole description, as a malformed "c=" line does below, whereas a
  // malformed email is just logged.
  if (readKeyLine(scanner, "u=", line) && !m_uri.parse(line)) {
    SAL_LOG_WARN(getLog, "SDPParseException: Could not parse uri %s", line.c_str());
    return false;
  }
  if (readKeyLine(scanner, "e=", line) && !m_email.parse(line))
    SAL_LOG_DEBUG(getLog, "SDPParseException: Could not parse email %s", line.c_str());
  if (readKeyLine(scanner, "p=", line)) m_phone = line;
  if (readKeyLine(scanner, "c=", line) && !m_connection.parse(line)) {
    SAL_LOG_WARN(getLog, "SDPParseException: Could not parse SDPConnectionInfo %s", line.c_str());
    return false;
  }
  // 9. bandwidths
  while (readKeyLine(scanner, "b=", line)) sdptext::parseBandwidth(line, m_bandwidths);
  // 10. times with their repeats
  while (readKeyLine(scanner, "t=", line)) {
    SDPTimeDescription time;
    // This also consumes the "r=" lines that follow, so the scanner stands at the next "t=" line
    // or a later key when the loop goes on.
    time.parse(line, scanner);
    m_times.add(time);
  }
  // 11., 12.
  while (readKeyLine(scanner, "z=", line)) m_timeZones = line;
  while (readKeyLine(scanner, "k=", line)) m_key = line;
  // 13. session attributes
  while (readKeyLine(scanner, "a=", line)) {
    SDPAttribute attribute;
    // The result is ignored on purpose: false merely marks a flag attribute such as "sendrecv",
    // which is valid.
    attribute.parse(line);
    // Extension maps go to m_extMaps and not to m_attributes, so getAttribute does not find them.
    // One without a value or with a malformed value is dropped with a warning, and parsing
    // continues.
    if (attribute.m_name.compareNoCase("extmap") == 0) {
      SDPExtMap extMap;
      if (attribute.m_nKind == SDPAttribute::KIND_VALUE && extMap.parse(attribute.m_value.c_str()))
        m_extMaps.addTail(extMap);
      else
        SAL_LOG_WARN(getLog, "Invalid extmap attribute");
    } else {
      m_attributes.add(attribute);
    }
  }
  // 14. media sections
  while (readKeyLine(scanner, "m=", line)) {
    // Parsed in place: a description is large to copy.
    const int index = m_media.add(SDPMediaDescription());
    // The section reads its own lines from the shared scanner, which then stands at the next "m="
    // line or at the leftover text. Its entry is already in the list, so sections keep the order
    // of the text.
    m_media[index].Parse(line, scanner);
  }
  // 15. - 17.
  skipEmptyLines(scanner);
  // Runs once all sections are known, so that each section lacking a "c=" line gets the session's.
  propagateConnection();
  if (!scanner.atEnd()) {
    const aString rest(scanner.current(), scanner.end());
    SAL_LOG_WARN(getLog, "Finished parsing SDP, but document not empty:\n%s", rest.c_str());
  }
  return true;
}

// ---- media ------------------------------------------------------------------------------------------

const SDPMediaDescription* SDP::getMediaByPosition(int position) const {
  // The cast lets both overloads share one search; the non-const one changes nothing itself.
  return const_cast<SDP*>(this)->getMediaByPosition(position);
}

// Positions count from 0. The pointer refers to an element of m_media, so do not keep it across
// adding or removing sections.
SDPMediaDescription* SDP::getMediaByPosition(int position) {
  if (position >= 0 && position < m_media.size()) return &m_media[position];
  SAL_LOG_INFO(getLog, "%s: Media #%d not found", "SIP::SDP::getMediaByPosition", position);
  return nullptr;
}

const SDPMediaDescription* SDP::getMediaByType(const char* mediaType, int n) const {
  return const_cast<SDP*>(this)->getMediaByType(mediaType, n);
}

// n counts from 0 among the sections of the same type, since seen advances only on a type match.
// With audio, video, audio, the call ("audio", 1) returns the third section and ("video", 1)
// returns null.
SDPMediaDescription* SDP::getMediaByType(const char* mediaType, int n) {
  int seen = 0;
  if (mediaType) {
    for (SDPMediaDescription& media : m_media)
      if (media.m_mediaType.compareNoCase(mediaType) == 0 && seen++ == n) return &media;
  }
  SAL_LOG_INFO(getLog, "%s: Media type %s, #%d not found", "SIP::SDP::getMediaByType", mediaType ? mediaType : "",
               n);
  return nullptr;
}

// Port 0 is a real answer, the SDP way of marking a stream as refused or disabled; only -1 means
// that no such section exists.
int32_t SDP::getPortByType(const char* mediaType, int n) const {
  int seen = 0;
  if (mediaType) {
    for (const SDPMediaDescription& media : m_media)
      if (media.m_mediaType.compareNoCase(mediaType) == 0 && seen++ == n) return media.m_nPort;
  }
  SAL_LOG_INFO(getLog, "%s: Media type %s, #%d not found", "SIP::SDP::getPortByType", mediaType ? mediaType : "", n);
  return -1;
}

bool SDP::removeMediaByType(const char* mediaType, int n) {
  int seen = 0;
  for (int i = 0; mediaType && i < m_media.size(); ++i) {
    if (m_media[i].m_mediaType.compareNoCase(mediaType) == 0 && seen++ == n) {
      // The sections behind the removed one move down by one position, so positions and pointers
      // obtained earlier no longer fit.
      m_media.removeAt(i);
      SAL_LOG_INFO(getLog, "%s: Media type %s, #%d removed", "SIP::SDP::removeMediaByType", mediaType, n);
      return true;
    }
  }
  SAL_LOG_INFO(getLog, "%s: Media type %s, #%d not found", "SIP::SDP::removeMediaByType", mediaType ? mediaType : "",
               n);
  return false;
}

// ---- session fields ----------------------------------------------------------------------------------

void SDP::setSessionName(const char* text) {
  SAL_ASSERT_MSG(text, "str");
  m_sessionName = text ? text : "";
}

void SDP::setInformation(const char* text) {
  SAL_ASSERT_MSG(text, "str");
  m_information = text ? text : "";
}

void SDP::setBandwidth(const char* type, int32_t value) {
  if (!type || !*type) return;
  // The index operator adds a missing type and overwrites an existing one, so there is one value
  // per type.
  m_bandwidths[aString(type)] = value;
}

void SDP::removeAttribute(const char* name) { sdptext::removeAttributes(m_attributes, name); }

bool SDP::getAttribute(const char* name, aString& value) const {
  return sdptext::findAttribute(m_attributes, name, value);
}

// The order of the tests decides when several direction attributes are present: sendonly beats
// recvonly, and inactive counts only if sendrecv is absent. With none of them the answer is
// sendrecv, the default of SDP.
int32_t SDP::getDirection() const {
  aString value;
  if (getAttribute("sendonly", value)) return SDP_DIRECTION_SENDONLY;
  if (getAttribute("recvonly", value)) return SDP_DIRECTION_RECVONLY;
  if (getAttribute("inactive", value) && !getAttribute("sendrecv", value)) return SDP_DIRECTION_INACTIVE;
  return SDP_DIRECTION_SENDRECV;
}

int32_t SDP::getMediaDirection(int position) const {
  if (position >= 0 && position < m_media.size()) {
    const SDPMediaDescription& media = m_media[position];
    aString value;
    // All four names are probed first, because a section without a direction of its own takes the
    // session's. A position out of range gets the session's direction too.
    if (media.getAttribute("sendrecv", value) || media.getAttribute("sendonly", value) ||
        media.getAttribute("recvonly", value) || media.getAttribute("inactive", value))
      return media.getDirection();
  }
  return getDirection();
}

// ---- addresses and payload types ---------------------------------------------------------------------------

SAL::Host SDP::getMediaAddressByPosition(int position) const {
  if (position < 0 || position >= m_media.size()) return SAL::Host();
  const SDPMediaDescription& media = m_media[position];
  SAL::Host host = media.m_connection.getHost();
  // The session address steps in not only when the section has no connection but also when its
  // address does not resolve.
  if (!host.isValid()) host = m_connection.getHost();
  // The port is set even if neither address resolved, so callers should test the host with isValid
  // and not by its port.
  host.setPort(media.m_nPort);
  return host;
}

SAL::Host SDP::getMediaAddressByType(const char* mediaType, int n) const {
  int seen = 0;
  for (int i = 0; mediaType && i < m_media.size(); ++i)
    if (m_media[i].m_mediaType.compareNoCase(mediaType) == 0 && seen++ == n) return getMediaAddressByPosition(i);
  return SAL::Host();
}

// The search starts one above the configured number, which itself is not handed out. With 96
// configured and formats 98, 97 in use, it starts at 97, moves to 98 in the first walk and to 99
// in the second; the third finds no clash and 99 is returned.
int32_t SDP::getNextDynamicPayloadType() const {
  int32_t candidate = SAL::ConfigurationStore::getInt("RTP.FirstDynamicPayloadType", 96);
  // The guard avoids signed overflow. The same limit in the loop below keeps moved false at the
  // top value, so the loop ends.
  if (candidate < INT32_MAX) ++candidate;
  // Walked again after every move: a format met earlier in the walk may use
  // the raised number (formats listed from the higher numbers down).
  for (bool moved = true; moved;) {
    moved = false;
    for (const SDPMediaDescription& media : m_media)
      for (const SDPFormat& format : media.m_formats)
        if (format.m_bNumeric && format.m_nPayloadType == candidate && candidate < INT32_MAX) {
          ++candidate;
          moved = true;
        }
  }
  return candidate;
}

// ---- connection placement -------------------------------------------------------------------------------------

void SDP::propagateConnection() {
  // Without a session connection there is nothing to hand down, and the sections stay as they are.
  // The session keeps its own copy after handing it down.
  if (!m_connection.isSet()) return;
  for (SDPMediaDescription& media : m_media)
    if (!media.m_connection.isSet()) media.m_connection = m_connection;
}

// The reverse of propagateConnection: a connection shared by the sections moves up to the session.
// With no session connection and sections using A, A, B, the session gets A, the first two are
// cleared and the third keeps B. Nothing happens when the first section has no connection, even if
// later ones do.
void SDP::hoistConnection() {
  if (m_media.isEmpty() || !m_media[0].m_connection.isSet()) return;
  if (!m_connection.isSet()) {
    // The copy has to come before the clear, which empties its source.
    m_connection = m_media[0].m_connection;
    m_media[0].m_connection.clear();
  }
  // The comparison ignores the explicit flag, so an inherited copy counts as equal to the
  // session's. A cleared section is no longer set, and propagateConnection would fill it again
  // with the same value.
  for (SDPMediaDescription& media : m_media)
    if (media.m_connection == m_connection) media.m_connection.clear();
}

}  // namespace SIP
