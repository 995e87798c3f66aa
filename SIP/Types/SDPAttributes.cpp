// The typed media attributes: RTP header extension maps ("a=extmap",
// RFC 5285), RTCP feedback ("a=rtcp-fb", RFC 4585/5104), capability
// negotiation ("a=tcap", "a=acap", "a=pcfg", RFC 5939) and "qos"
// preconditions ("a=curr", "a=des", "a=conf", RFC 3312): their parsers, their
// text forms and the media description's accessors for them.
//
// The parsers report failure by their result only; the callers log.
#include "SIP/Types/SDPAttributes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/TextScanner.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPText.h"

namespace SIP {

namespace {

using sdptext::toInt32;

// A token's place in each of these tables is the number the records store, so reordering a table
// changes the meaning of stored values. "sendrecv" is 3 among the precondition directions but 0
// among the extension map directions; the two scales must not be mixed.
const char* const kPreconditionDirections[] = {"none", "send", "recv", "sendrecv"};
const char* const kPreconditionStrengths[] = {"none", "unknown", "failure", "optional", "mandatory"};
const char* const kPreconditionStatus[] = {"local", "remote"};
const char* const kExtMapDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};

struct FeedbackText {
  uint32_t bit;
  const char* text;
};
// The order here is the order in which SDPRtcpFeedback::toString writes its lines.
// SDPRtcpFeedback::parse does not use this table but keeps its own choices, so a new feedback type
// has to be added in both places.
const FeedbackText kFeedbackTexts[] = {
    {SDPRtcpFeedback::ACK, "ack"},           {SDPRtcpFeedback::ACK_RPSI, "ack rpsi"},
    {SDPRtcpFeedback::ACK_APP, "ack app"},   {SDPRtcpFeedback::NACK, "nack"},
    {SDPRtcpFeedback::NACK_PLI, "nack pli"}, {SDPRtcpFeedback::NACK_SLI, "nack sli"},
    {SDPRtcpFeedback::NACK_RPSI, "nack rpsi"}, {SDPRtcpFeedback::NACK_APP, "nack app"},
    {SDPRtcpFeedback::CCM_FIR, "ccm fir"},   {SDPRtcpFeedback::CCM_TMMBR, "ccm tmmbr"},
    {SDPRtcpFeedback::CCM_TSTR, "ccm tstr"}, {SDPRtcpFeedback::CCM_VBCM, "ccm vbcm"},
};

// N is deduced from the table, so the readers follow a table that grows, while the writers below
// compare against a fixed 4 or 5 that has to be changed by hand.
template <int N>
int32_t indexIn(const char* const (&table)[N], const char* text) {
  if (!text) return -1;
  for (int i = 0; i < N; ++i)
    if (std::strcmp(table[i], text) == 0) return i;
  return -1;
}

// The value split at single blanks after its leading blanks are removed
// (two blanks in a row give an empty token).
void splitAtBlanks(const char* text, SAL::Array<aString>& tokens) {
  while (text && *text == ' ') ++text;
  // A null text is split as an empty one, so callers need no check of their own.
  SAL::split(aString(text ? text : ""), " ", tokens);
}

// Both ranges include their ends: 255 and 4096 pass, while 0, 256 and 4352 are refused.
bool isValidExtMapId(int32_t id) { return (id >= 1 && id <= 255) || (id >= 4096 && id <= 4351); }

}  // namespace

// ---- text tables ------------------------------------------------------------------------------

const char* sdpPreconditionDirectionToString(int32_t direction) {
  return direction >= 0 && direction < 4 ? kPreconditionDirections[direction] : "unknown";
}

int32_t sdpPreconditionDirectionFromString(const char* text) { return indexIn(kPreconditionDirections, text); }

const char* sdpPreconditionStrengthToString(int32_t strength) {
  return strength >= 0 && strength < 5 ? kPreconditionStrengths[strength] : "unknown";
}

int32_t sdpPreconditionStrengthFromString(const char* text) { return indexIn(kPreconditionStrengths, text); }

int32_t sdpPreconditionStatusFromString(const char* text) { return indexIn(kPreconditionStatus, text); }

const char* sdpExtMapDirectionToString(int32_t direction) {
  return direction >= 0 && direction < 4 ? kExtMapDirections[direction] : nullptr;
}

const char* sdpRtcpFeedbackBitText(uint32_t bit) {
  for (const FeedbackText& entry : kFeedbackTexts)
    if (entry.bit == bit) return entry.text;
  return nullptr;
}

// ---- SDPExtMap --------------------------------------------------------------------------------

// "<id>[/<direction>] <uri>[ <extension attributes>]"
bool SDPExtMap::parse(const char* text) {
  if (!text) return false;
  // The id is stored before it is checked, and the direction before the URI is read, so a record
  // whose parse returned false may already be partly changed.
  m_nId = toInt32(text);
  if (!isValidExtMapId(m_nId)) return false;

  SAL::TextScanner scanner(text);
  // Past the number (and anything else) to the first blank or "/"; a text
  // that starts with one of them has no id at all.
  if (!scanner.skipUntilAny(" /", false)) return false;
  if (scanner.skipChar('/')) {
    aString direction;
    if (!scanner.readUntil(' ', direction, true)) return false;
    const int32_t value = indexIn(kExtMapDirections, direction.c_str());
    if (value >= 0) m_nDirection = value;  // an unknown token leaves the direction alone
  }
  // Exactly one blank before the URI.
  if (!scanner.skipChar(' ') || scanner.peek() == ' ') return false;
  aString uri;
  if (!scanner.readUntil(' ', uri) || uri.isEmpty()) return false;
  // Reached only with a non-empty URI; the local string keeps the former m_uri intact when reading
  // fails.
  m_uri = uri;
  // All that follows the blank is kept as one piece, further blanks included. Without it the old
  // attributes are cleared, so that a record parsed twice doesn't keep those of the first text.
  if (scanner.skipChar(' '))
    m_extensionAttributes = aString(scanner.current(), scanner.end());
  else
    m_extensionAttributes.empty();
  return true;
}

// Writes the value only; the generator adds "a=extmap:" and the line end. Id 3 with direction 1
// and URI "urn:x" gives "3/sendonly urn:x", and with a direction outside 0 to 3 it gives "3
// urn:x".
aString& SDPExtMap::toString(aString& out) const {
  out.format("%d", m_nId);
  if (const char* direction = sdpExtMapDirectionToString(m_nDirection)) {
    out.append('/');
    out.append(direction);
  }
  out.append(' ');
  out.append(m_uri);
  if (!m_extensionAttributes.isEmpty()) {
    out.append(' ');
    out.append(m_extensionAttributes);
  }
  return out;
}

// ---- SDPRtcpFeedback --------------------------------------------------------------------------

bool SDPRtcpFeedback::parse(uint32_t& bits, const char* text) {
  // Bits are only ever added to the caller's value, never cleared, so several feedback lines can
  // be gathered into one mask. Tokens after the second are ignored.
  SAL::Array<aString> tokens;
  splitAtBlanks(text, tokens);
  if (tokens.isEmpty()) return false;
  const aString& kind = tokens[0];
  const bool hasParameter = tokens.size() > 1;
  const char* parameter = hasParameter ? tokens[1].c_str() : "";

  struct Choice {
    const char* parameter;
    uint32_t bit;
  };
  // A parameter that matches no choice sets nothing, yet the "ack", "nack" and "ccm" branches
  // still return true for it: "nack foo" is accepted and leaves the mask as it was.
  auto pick = [&](const Choice* choices, int count) {
    for (int i = 0; i < count; ++i)
      if (std::strcmp(choices[i].parameter, parameter) == 0) {
        bits |= choices[i].bit;
        return;
      }
  };
  if (kind == "ack") {
    static const Choice choices[] = {{"rpsi", ACK_RPSI}, {"app", ACK_APP}};
    if (!hasParameter)
      bits |= ACK;
    else
      pick(choices, 2);
    return true;
  }
  if (kind == "nack") {
    static const Choice choices[] = {{"pli", NACK_PLI}, {"sli", NACK_SLI}, {"rpsi", NACK_RPSI}, {"app", NACK_APP}};
    // The plain form and the forms with a parameter are separate bits: "nack pli" sets NACK_PLI
    // without NACK.
    if (!hasParameter)
      bits |= NACK;
    else
      pick(choices, 4);
    return true;
  }
  if (kind == "ccm") {
    static const Choice choices[] = {{"fir", CCM_FIR}, {"tmmbr", CCM_TMMBR}, {"tstr", CCM_TSTR}, {"vbcm", CCM_VBCM}};
    // Unlike "ack" and "nack", "ccm" has no bit for its bare form, so a missing parameter is a
    // failure.
    if (!hasParameter) return false;
    pick(choices, 4);
    return true;
  }
  return false;
}

aString& SDPRtcpFeedback::toString(uint32_t bits, aString& out, int32_t payloadType) {
  out.empty();
  // An entry without known bits gives an empty text, so the generator can append the result for
  // each map entry without testing it first.
  if ((bits & 0xFFFu) == 0) return out;
  aString prefix;
  // Payload type -1 stands for all formats and is written as "*".
  if (payloadType == -1)
    prefix = "a=rtcp-fb:* ";
  else
    prefix.format("a=rtcp-fb:%d ", payloadType);
  // One full line per set bit: NACK and NACK_PLI for payload type 96 give "a=rtcp-fb:96 nack" and
  // then "a=rtcp-fb:96 nack pli".
  for (const FeedbackText& entry : kFeedbackTexts) {
    if (!(bits & entry.bit)) continue;
    out.append(prefix);
    out.append(entry.text);
    out.append("\r\n", 2);
  }
  return out;
}

// ---- SDPCapabilityNegotiation -----------------------------------------------------------------

void SDPCapabilityNegotiation::setAcap(int32_t number, const char* text) { m_acap[number] = text ? text : ""; }

// Setting a number again replaces its text, and a null text is stored as an empty one; the same
// holds for the other two setters.
void SDPCapabilityNegotiation::setTcap(int32_t number, const char* text) { m_tcap[number] = text ? text : ""; }

void SDPCapabilityNegotiation::setPcfg(int32_t number, const char* text) { m_pcfg[number] = text ? text : ""; }

// Appends to the text without clearing it first, unlike the other toString methods here. The
// generator passes the description it is building, so clearing would lose the lines already
// written. The result is the number of lines added.
int SDPCapabilityNegotiation::toString(aString& out) const {
  int lines = 0;
  auto write = [&](const SAL::Map<int32_t, aString>& map, const char* name) {
    for (auto* node = map.getStartPosition(); node; node = map.getNext(node)) {
      out.appendFormat("a=%s:%d %s\r\n", name, node->key, node->value.c_str());
      ++lines;
    }
  };
  write(m_tcap, "tcap");
  write(m_acap, "acap");
  write(m_pcfg, "pcfg");
  return lines;
}

// ---- SDPPreconditions -------------------------------------------------------------------------

bool SDPPreconditions::parse(const char* line) {
  SDPAttribute attribute;
  attribute.parse(line ? line : "");
  const aString& name = attribute.getName();
  const bool current = name.compareNoCase("curr") == 0;
  const bool desired = name.compareNoCase("des") == 0;
  const bool confirm = name.compareNoCase("conf") == 0;
  // Other attributes count as success and change nothing, so a caller can pass any attribute line;
  // false means a malformed precondition.
  if (!current && !desired && !confirm) return true;

  SAL::Array<aString> tokens;
  splitAtBlanks(attribute.getValue().c_str(), tokens);
  // A desired line has one token more, the strength. The count is tested first, which keeps the
  // indexing below within the array; a doubled blank adds an empty token and so fails here.
  if (tokens.size() != (desired ? 4 : 3) || tokens[0] != "qos") return false;
  const int32_t strength = desired ? sdpPreconditionStrengthFromString(tokens[1].c_str()) : 0;
  const int32_t status = sdpPreconditionStatusFromString(tokens[desired ? 2 : 1].c_str());
  const int32_t direction = sdpPreconditionDirectionFromString(tokens[desired ? 3 : 2].c_str());
  // Everything is checked before anything is stored, so a refused line leaves the preconditions
  // untouched. "des:qos mandatory local sendrecv" gives strength 4, status 0 and direction 3.
  if (strength < 0 || status < 0 || direction < 0) return false;

  const bool local = status == STATUS_LOCAL;
  if (current) {
    (local ? m_localCurrent : m_remoteCurrent) = direction;
    // Counts accepted lines, not distinct sides: a second "curr" line for the same side overwrites
    // the direction and still raises the count.
    ++m_nCurrentLines;
  } else if (desired) {
    (local ? m_localDesiredStrength : m_remoteDesiredStrength) = strength;
    (local ? m_localDesiredDirection : m_remoteDesiredDirection) = direction;
    ++m_nDesiredLines;
  } else {
    (local ? m_bLocalConfirm : m_bRemoteConfirm) = direction != DIR_NONE;
  }
  return true;
}

aString& SDPPreconditions::toString(aString& out) const {
  out.empty();
  if (!isActive()) return out;
  // Once active, both sides are written for "curr" and "des", whether or not a line was read for
  // each.
  out.appendFormat("a=curr:qos local %s\r\n", sdpPreconditionDirectionToString(m_localCurrent));
  out.appendFormat("a=curr:qos remote %s\r\n", sdpPreconditionDirectionToString(m_remoteCurrent));
  out.appendFormat("a=des:qos %s local %s\r\n", sdpPreconditionStrengthToString(m_localDesiredStrength),
                   sdpPreconditionDirectionToString(m_localDesiredDirection));
  out.appendFormat("a=des:qos %s remote %s\r\n", sdpPreconditionStrengthToString(m_remoteDesiredStrength),
                   sdpPreconditionDirectionToString(m_remoteDesiredDirection));
  if (m_bLocalConfirm)
    out.appendFormat("a=conf:qos remote %s\r\n", sdpPreconditionDirectionToString(m_remoteDesiredDirection));
  return out;
}

// ---- the media description's typed attributes -------------------------------------------------

int32_t SDPMediaDescription::findExtMapByUri(const char* uri, SDPExtMap* out) const {
  // The first map with this URI wins. Parsed ids start at 1, so -1 can't be mistaken for one, and
  // the output record is left alone when nothing matches.
  if (!uri) return -1;
  for (auto pos = m_extMaps.getHeadPosition(); pos; pos = pos->m_pNext) {
    const SDPExtMap& extMap = pos->data;
    if (extMap.m_uri == uri) {
      if (out) *out = extMap;
      return extMap.m_nId;
    }
  }
  return -1;
}

void SDPMediaDescription::copyExtMaps(const SDPMediaDescription& other) {
  if (this == &other) return;
  m_extMaps = other.m_extMaps;
}

// Replaces the whole mask of this payload type; to add single bits, go through
// getRtcpFeedbackEntry.
void SDPMediaDescription::setRtcpFeedback(int32_t payloadType, uint32_t bits) { m_rtcpFeedback[payloadType] = bits; }

// The reference can be handed to SDPRtcpFeedback::parse to gather bits in place. An entry created
// by merely asking for it stays zero and produces no line.
uint32_t& SDPMediaDescription::getRtcpFeedbackEntry(int32_t payloadType) {
  // operator[] inserts a zero-initialised entry when the key is absent.
  return m_rtcpFeedback[payloadType];
}

// Merges the type's own bits with those stored under -1. With NACK under -1 and CCM_FIR under 96,
// asking for 96 gives both, while 97 or -1 gives NACK alone.
uint32_t SDPMediaDescription::getRtcpFeedback(int32_t payloadType) const {
  uint32_t bits = 0;
  m_rtcpFeedback.lookup(payloadType, bits);
  if (payloadType != -1) {
    uint32_t any = 0;
    if (m_rtcpFeedback.lookup(-1, any)) bits |= any;
  }
  return bits;
}

}  // namespace SIP
