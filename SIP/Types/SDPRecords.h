#pragma once
// The small value records of a session description, shared by the session
// level (SIP::SDP, SDPSession.h) and the media level (SDPMediaDescription.h):
// one "a=" line (SDPAttribute), the "o=" line (OwnerCreator), a "c=" line
// (SDPConnection) and a "t=" line with its "r=" lines (SDPTimeDescription),
// plus the typed media attributes kept in records of their own: extension
// maps ("a=extmap"), RTCP feedback ("a=rtcp-fb"), capability negotiation
// ("a=tcap", "a=acap", "a=pcfg") and "qos" preconditions ("a=curr", "a=des",
// "a=conf").
//
// All of them are plain values: copied by value, owning their strings, never
// shared between threads.
//
// Where the bodies live: parsing, construction and the connection helpers in
// SDPRecords.cpp; the text forms and equality tests (toString, operator==) in
// SDPGenerator.cpp; the typed attributes' parse/toString and the capability
// setters in SDPAttributes.cpp.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/Utils/TextScanner.h"

namespace SIP {

// First RTP payload type of the dynamic range.
enum : int32_t { SDP_FIRST_DYNAMIC_PAYLOAD_TYPE = 96, SDP_LAST_DYNAMIC_PAYLOAD_TYPE = 127 };

// Media directions (also the direction of an extension map).
enum SDPDirection : int32_t {
  SDP_DIRECTION_SENDRECV = 0,
  SDP_DIRECTION_SENDONLY = 1,
  SDP_DIRECTION_RECVONLY = 2,
  SDP_DIRECTION_INACTIVE = 3,
  SDP_DIRECTION_NONE = 15,  // none given, or not recognised
};

// Transport types of an "m=" line: the low four bits give the base protocol,
// 16 marks a secure profile, 32 a feedback profile.
enum SDPTransportType : int32_t {
  SDP_TRANSPORT_UNKNOWN = 0,
  SDP_TRANSPORT_RTP_AVP = 1,
  SDP_TRANSPORT_UDP = 2,
  SDP_TRANSPORT_TCP = 4,
  SDP_TRANSPORT_TCP_MSRP = 5,
  SDP_TRANSPORT_RTP_SAVP = 17,
  SDP_TRANSPORT_RTP_AVPF = 33,
  SDP_TRANSPORT_RTP_SAVPF = 49,
  SDP_TRANSPORT_BASE_MASK = 0x0F,
  SDP_TRANSPORT_FLAG_SECURE = 16,
  SDP_TRANSPORT_FLAG_FEEDBACK = 32,
};

// ---------------------------------------------------------------------------
// One "a=" line, at session or media level.
class SDPAttribute {
  SAL_RELOCATABLE(SDPAttribute)

 public:
  enum Kind : int32_t { KIND_NONE = 0, KIND_FLAG = 1, KIND_VALUE = 2 };

  SDPAttribute() = default;                            // kind 0, payload type -1
  explicit SDPAttribute(const char* name);             // flag attribute (kind 1)
  SDPAttribute(const char* name, const char* value);   // attribute with a value (kind 2)
  SDPAttribute(const SDPAttribute&) = default;
  SDPAttribute& operator=(const SDPAttribute&) = default;

  // Empties name and value and sets kind 0; the payload type is kept.
  void clear();
  // Parses one line ("a=" optional). False for a flag attribute (the name is
  // still set) ; true for name:value. For rtpmap, fmtp and framesize the
  // payload type is read from the value and the value is the rest after it.
  bool parse(const char* line);
  bool parse(const aString& line) { return parse(line.c_str()); }

  // The attribute's "a=" line with CR LF (generator); returns out.
  aString& toString(aString& out) const;
  // Kind, name, value (exact) and payload type.
  bool operator==(const SDPAttribute& other) const;
  bool operator!=(const SDPAttribute& other) const { return !(*this == other); }

  const aString& getName() const { return m_name; }
  const aString& getValue() const { return m_value; }
  int32_t getKind() const { return m_nKind; }
  int32_t getPayloadType() const { return m_nPayloadType; }
  bool hasValue() const { return m_nKind == KIND_VALUE; }
  void setPayloadType(int32_t payloadType) { m_nPayloadType = payloadType; }

  aString m_name;
  aString m_value;
  int32_t m_nKind = KIND_NONE;
  int32_t m_nPayloadType = -1;
};

// ---------------------------------------------------------------------------
// The "o=" line. The address type token is not stored: it follows from the
// address family.
class OwnerCreator {
 public:
  OwnerCreator() = default;  // network type "IN", everything else empty

  // Reads an "o=" line at the scanner's position. False (and a WARN) when the
  // line is missing or lacks one of its six tokens; an address that does not
  // resolve still counts as parsed (the address then stays of unknown family).
  bool Parse(SAL::TextScanner& scanner);
  // Empties the texts, network type "IN", address reset (family kept).
  void clear();
  // User name, session id, session version, network type, address.
  bool operator==(const OwnerCreator& other) const;
  bool operator!=(const OwnerCreator& other) const { return !(*this == other); }

  aString m_userName;
  aString m_sessionId;
  aString m_sessionVersion;
  aString m_networkType{"IN"};
  SAL::Host m_address;
  // The address text as written on the line (kept so that a name that did
  // not resolve can still be written back).
  aString m_addressText;
};

// ---------------------------------------------------------------------------
// A "c=" line, at session or media level.
class SDPConnection {
  SAL_RELOCATABLE(SDPConnection)

 public:
  SDPConnection() = default;  // not explicit, "IN", empty address type and address
  // Network type from the text (empty when null or empty), address from the
  // host (as setAddress); the explicit flag is then cleared.
  SDPConnection(const SAL::Host& host, const char* networkType);
  SDPConnection(const SDPConnection&) = default;
  SDPConnection& operator=(const SDPConnection&) = default;

  // "<nettype> <addrtype> <address>"; false (and cleared) when a token is missing.
  bool parse(const char* text);
  bool parse(const aString& text) { return parse(text.c_str()); }
  void clear();
  // Explicit, or a non-empty address with network type "IN" (any case).
  bool isSet() const;
  // Explicit; address = the host's text without port; "IP6" or "IP4".
  void setAddress(const SAL::Host& host);
  // Address = text, address type "IP4" (null asserts and counts as empty).
  void setAddressText(const char* text);
  // 1 for "IP4", 2 for "IP6", else 0.
  int getAddressType() const;
  // Resolves the address text (IPv4 for "IP4", IPv6 for "IP6", either
  // otherwise); the first result, or a host of unknown family when nothing
  // resolves.
  SAL::Host getHost() const;
  // Address, network type and address type (exact); the explicit flag does
  // not count.
  bool operator==(const SDPConnection& other) const;
  bool operator!=(const SDPConnection& other) const { return !(*this == other); }

  bool m_bExplicit = false;
  aString m_networkType{"IN"};
  aString m_addressType;
  aString m_address;
};

// ---------------------------------------------------------------------------
// A "t=" line and the "r=" lines that follow it.
class SDPTimeDescription {
  SAL_RELOCATABLE(SDPTimeDescription)

 public:
  SDPTimeDescription() = default;
  SDPTimeDescription(const SDPTimeDescription&) = default;
  SDPTimeDescription& operator=(const SDPTimeDescription&) = default;

  // time = the line text; then every "r=" line at the scanner is appended to
  // the repeats. Never fails.
  bool parse(const aString& lineText, SAL::TextScanner& scanner);
  // time = start, one blank, stop.
  void setTime(const char* start, const char* stop);
  void setTime(uint64_t start, uint64_t stop);
  void clear();
  // Time text and every repeat text (exact).
  bool operator==(const SDPTimeDescription& other) const;
  bool operator!=(const SDPTimeDescription& other) const { return !(*this == other); }

  SAL::Array<aString> m_repeats;
  aString m_time;
};

// ===========================================================================
// Typed media attributes.

// One RTP header extension map ("a=extmap", RFC 5285).
class SDPExtMap {
  SAL_RELOCATABLE(SDPExtMap)

 public:
  SDPExtMap() = default;  // direction 15, empty texts, id 0
  SDPExtMap(const SDPExtMap&) = default;
  SDPExtMap& operator=(const SDPExtMap&) = default;

  // Parses the text after "extmap:"; false on a malformed line (the fields
  // may then be partly filled: discard the object).
  bool parse(const char* text);
  // The text written after "a=extmap:"; returns out.
  aString& toString(aString& out) const;

  int32_t m_nDirection = SDP_DIRECTION_NONE;
  aString m_uri;
  aString m_extensionAttributes;
  int32_t m_nId = 0;
};

// RTCP feedback capabilities of one payload type: a bit set.
class SDPRtcpFeedback {
 public:
  enum Bits : uint32_t {
    ACK = 0x1,
    ACK_RPSI = 0x2,
    ACK_APP = 0x4,
    NACK = 0x8,
    NACK_PLI = 0x10,
    NACK_SLI = 0x20,
    NACK_RPSI = 0x40,
    NACK_APP = 0x80,
    CCM_FIR = 0x100,
    CCM_TMMBR = 0x200,
    CCM_TSTR = 0x400,
    CCM_VBCM = 0x800,
  };
  // Payload type (-1 for "*") -> feedback bits.
  typedef SAL::Map<int32_t, uint32_t> FeedbackMap;

  // ORs the bits of one "a=rtcp-fb" value (after the payload type and its
  // blank) into bits; false for an unknown kind.
  static bool parse(uint32_t& bits, const char* text);
  // One "a=rtcp-fb:" line per set bit (the text is emptied first); returns out.
  static aString& toString(uint32_t bits, aString& out, int32_t payloadType);
};

// SDP capability negotiation (RFC 5939), written in offers only.
class SDPCapabilityNegotiation {
 public:
  SDPCapabilityNegotiation() : m_acap(17), m_tcap(17), m_pcfg(17) {}

  void setAcap(int32_t number, const char* text);
  void setTcap(int32_t number, const char* text);
  void setPcfg(int32_t number, const char* text);
  void clear() {
    m_acap.removeAll();
    m_tcap.removeAll();
    m_pcfg.removeAll();
  }
  // Appends the tcap, then acap, then pcfg lines; the number of lines.
  int toString(aString& out) const;

  SAL::Map<int32_t, aString> m_acap;  // attribute capabilities
  SAL::Map<int32_t, aString> m_tcap;  // transport capabilities
  SAL::Map<int32_t, aString> m_pcfg;  // potential configurations
};

// The "qos" precondition state of a media description (RFC 3312).
class SDPPreconditions {
 public:
  enum Status : int32_t { STATUS_LOCAL = 0, STATUS_REMOTE = 1 };
  enum Direction : int32_t { DIR_NONE = 0, DIR_SEND = 1, DIR_RECV = 2, DIR_SENDRECV = 3 };
  enum Strength : int32_t {
    STRENGTH_NONE = 0,
    STRENGTH_UNKNOWN = 1,
    STRENGTH_FAILURE = 2,
    STRENGTH_OPTIONAL = 3,
    STRENGTH_MANDATORY = 4,
  };

  // All fields 0, enabled true; the line counts are kept.
  void enable() {
    m_localCurrent = m_localDesiredDirection = m_localDesiredStrength = 0;
    m_remoteCurrent = m_remoteDesiredDirection = m_remoteDesiredStrength = 0;
    m_bLocalConfirm = m_bRemoteConfirm = false;
    m_bEnabled = true;
  }
  // Enabled false, both line counts 0.
  void disable() {
    m_bEnabled = false;
    m_nCurrentLines = 0;
    m_nDesiredLines = 0;
  }
  // Enabled, or at least one "curr" and one "des" line parsed.
  bool isActive() const { return m_bEnabled || (m_nCurrentLines > 0 && m_nDesiredLines > 0); }
  // Parses a whole "a=curr", "a=des" or "a=conf" line; other names answer
  // true and change nothing.
  bool parse(const char* line);
  // The precondition lines, empty when not active; returns out.
  aString& toString(aString& out) const;

  bool m_bEnabled = false;
  int32_t m_localCurrent = 0;
  int32_t m_localDesiredDirection = 0;
  int32_t m_localDesiredStrength = 0;
  bool m_bLocalConfirm = false;
  int32_t m_remoteCurrent = 0;
  int32_t m_remoteDesiredDirection = 0;
  int32_t m_remoteDesiredStrength = 0;
  bool m_bRemoteConfirm = false;
  int32_t m_nCurrentLines = 0;
  int32_t m_nDesiredLines = 0;
};

}  // namespace SIP
