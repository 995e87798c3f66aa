// The value records of a session description: attribute lines, the owner
// line, connection lines and time descriptions.
#include "SIP/Types/SDPRecords.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "SAL/Containers/SALString.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SIP/Types/SDPText.h"

namespace SIP {

namespace {
SAL_LOG_CHANNEL(getOwnerLog, "sip.sdp.ownercreator")

using sdptext::toInt32;
using sdptext::isName;

// These attributes carry a payload type number at the start of their value, which parse splits
// off.
bool isPayloadBoundName(const aString& name) {
  return isName(name, "rtpmap") || isName(name, "fmtp") ||
         isName(name, "framesize");
}
}  // namespace

// ---- SDPAttribute ------------------------------------------------------------------

SDPAttribute::SDPAttribute(const char* name) : m_name(name), m_nKind(KIND_FLAG) {}

SDPAttribute::SDPAttribute(const char* name, const char* value) : m_name(name), m_value(value), m_nKind(KIND_VALUE) {}

void SDPAttribute::clear() {
  m_name.empty();
  m_value.empty();
  m_nKind = KIND_NONE;
}

// "a=rtpmap:101 telephone-event/8000" gives the name "rtpmap", payload type 101 and the value
// "telephone-event/8000". "a=sendrecv" gives just a name and the answer false, which is no error:
// callers tell the two forms apart by m_nKind.
bool SDPAttribute::parse(const char* line) {
  const char* p = line ? line : "";
  if (p[0] == 'a' && p[1] == '=') p += 2;
  // The line is one line: stop at its end even when the caller passed more.
  const char* lineEnd = p;
  while (*lineEnd && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
  // The search is bounded by lineEnd so that a colon on a following line is not taken for this
  // one. Only the first colon splits, so a value may contain more of them.
  const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(lineEnd - p)));
  m_name.assign(p, int((colon ? colon : lineEnd) - p));
  if (!colon) {
    m_nKind = KIND_FLAG;
    return false;
  }
  m_nKind = KIND_VALUE;
  p = colon + 1;
  if (isPayloadBoundName(m_name)) {
    // The number as strtol reads it from the rest of the line.
    char buffer[64];
    const size_t n = size_t(lineEnd - p);
    // toInt32 needs a terminated string, but the line may be followed by more text, hence the
    // copy. Up to 63 characters fit the stack buffer with their terminator; longer values go
    // through a temporary string.
    if (n < sizeof buffer) {
      std::memcpy(buffer, p, n);
      buffer[n] = '\0';
      m_nPayloadType = toInt32(buffer);
    } else {
      m_nPayloadType = toInt32(aString(p, lineEnd).c_str());
    }
    while (p < lineEnd && *p != ' ') ++p;
    if (p < lineEnd) ++p;
  }
  // For the payload-bound names p now stands after the first blank. If there was no blank, the
  // value is empty.
  m_value.assign(p, int(lineEnd - p));
  return true;
}

// ---- OwnerCreator --------------------------------------------------------------------

void OwnerCreator::clear() {
  m_userName.empty();
  m_sessionId.empty();
  m_sessionVersion.empty();
  m_networkType = "IN";
  m_address.reset();
  m_addressText.empty();
}

// The fields are filled only after all six tokens have been read, so a bad line never leaves a mix
// of old and new values.
bool OwnerCreator::Parse(SAL::TextScanner& scanner) {
  if (!scanner.skipString("o=")) {
    SAL_LOG_WARN(getOwnerLog, "Missing owner/creator line");
    return false;
  }
  aString line;
  scanner.readLine(line);
  // Six tokens, each followed by exactly one blank; the last runs to the
  // next blank or the end.
  SAL::TextScanner sc(line);
  aString tokens[6];
  bool ok = true;
  for (int i = 0; i < 6 && ok; ++i) {
    // An empty token means two blanks in a row or a line that ended early; both reject the line.
    if (!sc.readUntil(' ', tokens[i]) || tokens[i].isEmpty()) {
      ok = false;
      break;
    }
    if (i < 5 && !sc.skipChar(' ')) ok = false;
  }
  if (!ok) {
    clear();
    SAL_LOG_WARN(getOwnerLog, "Error parsing owner/creator line %s", line.c_str());
    return false;
  }
  m_userName = tokens[0];
  m_sessionId = tokens[1];
  m_sessionVersion = tokens[2];
  m_networkType = tokens[3];
  // tokens[4], the address type, follows from the address family.
  m_addressText = tokens[5];
  SAL::Host host;
  if (SAL::_parseHostPort(m_addressText.c_str(), &host, 1, SAL::HOST_FAMILY_ANY, 0) > 0) {
    m_address = host;
  } else {
    // A fresh host replaces any earlier address, which would otherwise stand beside the new
    // address text.
    m_address = SAL::Host();
    SAL_LOG_WARN(getOwnerLog, "Failed to resolve the host in owner/creator line: %s", m_addressText.c_str());
  }
  return true;
}

// ---- SDPConnection -------------------------------------------------------------------

SDPConnection::SDPConnection(const SAL::Host& host, const char* networkType)
    : m_networkType(networkType ? networkType : "") {
  setAddress(host);
  // This has to follow setAddress, which raises the flag. From here isSet depends on the network
  // type being "IN" and the address text not being empty.
  m_bExplicit = false;
}

bool SDPConnection::parse(const char* text) {
  clear();
  SAL::TextScanner sc(text);
  aString networkType, addressType;
  bool ok = sc.readUntil(' ', networkType) && !networkType.isEmpty() && sc.skipChar(' ') &&
            sc.readUntil(' ', addressType) && !addressType.isEmpty() && sc.skipChar(' ');
  aString address;
  if (ok) {
    // The address runs to the end of the line, not to the next blank, and is stored as text;
    // resolving it is left to getHost.
    const char* end = sc.current();
    while (end < sc.end() && *end != '\r' && *end != '\n') ++end;
    address = aString(sc.current(), end);
    ok = !address.isEmpty();
  }
  if (!ok) {
    m_bExplicit = false;
    clear();
    return false;
  }
  m_networkType = networkType;
  m_addressType = addressType;
  m_address = address;
  m_bExplicit = true;
  return true;
}

void SDPConnection::clear() {
  m_bExplicit = false;
  m_networkType = "IN";
  m_addressType.empty();
  m_address.empty();
}

// A successfully parsed line counts with any network type. propagateConnection and hoistConnection
// in SDP use this test to decide whether a level has a connection of its own.
bool SDPConnection::isSet() const {
  return m_bExplicit || (!m_address.isEmpty() && m_networkType.compareNoCase("IN") == 0);
}

void SDPConnection::setAddress(const SAL::Host& host) {
  m_bExplicit = true;
  m_address = host.toString(false);
  // Any family other than IPv6, an unknown one included, is written as "IP4". The network type is
  // left alone.
  m_addressType = host.getType() == SAL::Host::IPv6 ? "IP6" : "IP4";
}

// The explicit flag is not touched here, so on an object where it is false isSet still depends on
// the network type.
void SDPConnection::setAddressText(const char* text) {
  SAL_ASSERT_MSG(text, "str");
  m_address = text ? text : "";
  m_addressType = "IP4";
}

int SDPConnection::getAddressType() const {
  if (m_addressType == "IP4") return 1;
  if (m_addressType == "IP6") return 2;
  return 0;
}

// Nothing is cached: each call resolves the text again, so keep the result when it is needed more
// than once.
SAL::Host SDPConnection::getHost() const {
  int family = SAL::HOST_FAMILY_ANY;
  if (m_addressType == "IP4")
    family = SAL::HOST_FAMILY_IPV4;
  else if (m_addressType == "IP6")
    family = SAL::HOST_FAMILY_IPV6;
  SAL::Array<SAL::Host> hosts;
  if (!m_address.isEmpty() && SAL::Host::resolveList(m_address.c_str(), hosts, family) && hosts.size() > 0)
    return hosts[0];
  return SAL::Host();
}

// ---- SDPTimeDescription ------------------------------------------------------------------

bool SDPTimeDescription::parse(const aString& lineText, SAL::TextScanner& scanner) {
  m_time = lineText;
  for (;;) {
    // skipString moves past "r=" before the rest of the line is known, so the position is saved
    // first to allow going back.
    const char* mark = scanner.current();
    if (!scanner.skipString("r=")) break;
    aString repeat;
    if (!scanner.readLine(repeat)) {
      // An empty "r=" line is not taken: it ends the recognised part.
      scanner.setCurrent(mark);
      break;
    }
    m_repeats.add(repeat);
  }
  return true;
}

void SDPTimeDescription::setTime(const char* start, const char* stop) {
  m_time = start ? start : "";
  m_time.append(' ');
  m_time.append(stop ? stop : "");
}

// A zero start and stop give "0 0". Plain literal zeros fit this overload and the pointer one
// equally well and do not compile; pass uint64_t values.
void SDPTimeDescription::setTime(uint64_t start, uint64_t stop) {
  m_time.format("%llu %llu", static_cast<unsigned long long>(start), static_cast<unsigned long long>(stop));
}

void SDPTimeDescription::clear() {
  m_time.empty();
  m_repeats.removeAll();
}

}  // namespace SIP
