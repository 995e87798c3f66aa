// Session description text generation (SIP::SDP::Generate and the attribute
// line), the equality tests used to tell a real change of the session from a
// repeated offer, and the debug dump.
//
// Generation never fails: it writes whatever the model holds, in the fixed
// line order of RFC 4566, into one growing string, every line ended by
// CR LF. It never writes a description its own parser would refuse: an empty
// session name is written "s= " and an owner address that did not resolve is
// written back as the text it was read from.
#include <cstring>
#include <initializer_list>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SDPAttributes.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPRecords.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/Types/SimpleMessage.h"

namespace SIP {

namespace {
SAL_LOG_CHANNEL(getLog, "sip.sdp")
SAL_LOG_CHANNEL(getMediaLog, "sip.sdp.mediadescription")
SAL_LOG_CHANNEL(getOwnerLog, "sip.sdp.ownercreator")
SAL_LOG_CHANNEL(getTimeLog, "sip.sdp.timedescription")

const char* addressTypeOf(const SAL::Host& host) { return host.getType() == SAL::Host::IPv6 ? "IP6" : "IP4"; }

// The address type token for an address that did not resolve: the stored
// token when there is one, else guessed from the text (a colon only occurs
// in IPv6 literals).
const char* addressTypeOfText(const aString& storedType, const aString& address) {
  if (!storedType.isEmpty()) return storedType.c_str();
  return address.find(':') >= 0 ? "IP6" : "IP4";
}

bool isPayloadBoundName(const aString& name) {
  return name.compareNoCase("fmtp") == 0 || name.compareNoCase("framesize") == 0;
}

// Appends C texts, each up to its terminating zero as "%s" would write it;
// the lines are built without a format pass.
void put(aString& out, std::initializer_list<const char*> pieces) {
  for (const char* piece : pieces) out.append(piece, int(std::strlen(piece)));
}

bool isDirectionName(const aString& name) {
  return name.compareNoCase("sendrecv") == 0 || name.compareNoCase("recvonly") == 0 ||
         name.compareNoCase("sendonly") == 0 || name.compareNoCase("inactive") == 0;
}

// Appends the attribute's "a=" line.
void appendAttribute(aString& out, const SDPAttribute& attribute) {
  if (attribute.m_nKind == SDPAttribute::KIND_VALUE) {
    if (attribute.m_nPayloadType != -1 && isPayloadBoundName(attribute.m_name))
    {
      put(out, {"a=", attribute.m_name.c_str(), ":"});
      out.append(int(attribute.m_nPayloadType));
      put(out, {" ", attribute.m_value.c_str(), "\r\n"});
    }
    else
      put(out, {"a=", attribute.m_name.c_str(), ":", attribute.m_value.c_str(), "\r\n"});
  } else {
    put(out, {"a=", attribute.m_name.c_str(), "\r\n"});
  }
}

void appendBandwidths(aString& out, const SAL::Map<aString, int32_t>& bandwidths) {
  for (auto* node = bandwidths.getStartPosition(); node; node = bandwidths.getNext(node))
  {
    put(out, {"b=", node->key.c_str(), ":"});
    out.append(int(node->value));
    out.append("\r\n", 2);
  }
}

void appendExtMaps(aString& out, const SAL::List<SDPExtMap>& extMaps) {
  aString text;
  for (auto pos = extMaps.getHeadPosition(); pos; pos = pos->m_pNext) {
    out.append("a=extmap:", 9);
    out.append(pos->data.toString(text));
    out.append("\r\n", 2);
  }
}

void appendOwner(aString& out, const OwnerCreator& owner) {
  const int type = owner.m_address.getType();
  if (type == SAL::Host::IPv4 || type == SAL::Host::IPv6) {
    put(out, {"o=", owner.m_userName.c_str(), " ", owner.m_sessionId.c_str(), " ", owner.m_sessionVersion.c_str(), " ",
              owner.m_networkType.c_str(), " ", addressTypeOf(owner.m_address), " ",
              owner.m_address.toString(false).c_str(), "\r\n"});
  } else if (!owner.m_addressText.isEmpty()) {
    // A name that did not resolve: written back as read, since the "o="
    // line is mandatory and the parser accepts an unresolved address.
    out.appendFormat("o=%s %s %s %s %s %s\r\n", owner.m_userName.c_str(), owner.m_sessionId.c_str(),
                     owner.m_sessionVersion.c_str(), owner.m_networkType.c_str(),
                     addressTypeOfText(aString(), owner.m_addressText), owner.m_addressText.c_str());
  }
  // An owner that never had an address has nothing to write.
}

// `inherited` (may be null) is the session connection when it wrote no line
// of its own: a media description without a connection then carries it.
void appendMedia(aString& out, const SDPMediaDescription& media, bool korbune, const SDPConnection* inherited) {
  // 1. The "m=" line.
  put(out, {"m=", media.m_mediaType.c_str(), " "});
  out.append(unsigned(media.m_nPort));
  put(out, {" ", media.m_transport.c_str()});
  for (const SDPFormat& format : media.m_formats) {
    if (!format.m_bNumeric) {
      put(out, {" ", format.m_name.c_str()});
    } else if (format.m_nPayloadType >= 0) {
      out.append(' ');
      out.append(int(format.m_nPayloadType));
    }
  }
  out.append("\r\n", 2);
  if (media.isRtp() && media.m_nPort != 0 && media.m_formats.isEmpty())
    SAL_LOG_WARN(getLog, "Generating an SDP with non-zero port but no media formats");

  // 2. Title.
  if (!media.m_title.isEmpty()) put(out, {"i=", media.m_title.c_str(), "\r\n"});

  // 3. Connection, with the address as stored. An empty address would give
  // a line the parser refuses, so none is written for it.
  const SDPConnection& connection = inherited && !media.m_connection.isSet() ? *inherited : media.m_connection;
  if (connection.isSet() && !connection.m_address.isEmpty()) {
    const SAL::Host host = connection.getHost();
    const char* addressType = host.getType() == SAL::Host::Unknown
                                  ? addressTypeOfText(connection.m_addressType, connection.m_address)
                                  : addressTypeOf(host);
    put(out, {"c=", connection.m_networkType.c_str(), " ", addressType, " ", connection.m_address.c_str(), "\r\n"});
  }

  // 4. Bandwidths; 5. key; 6. capability negotiation; 7. preconditions.
  // The key comes before every "a=" line (RFC 4566 order): a "k=" line after
  // them would end the media section for the parser, which would then lose
  // the attributes that follow.
  appendBandwidths(out, media.m_bandwidths);
  if (!media.m_key.isEmpty()) put(out, {"k=", media.m_key.c_str(), "\r\n"});
  media.m_capNeg.toString(out);
  if (media.m_preconditions.isActive()) {
    aString lines;
    out.append(media.m_preconditions.toString(lines));
  }

  // 8. Attributes bound to no payload type. Precondition lines read from a
  // description are kept among them; those the preconditions wrote above are
  // not written a second time.
  const bool preconditions = media.m_preconditions.isActive();
  for (const SDPAttribute& attribute : media.m_attributes) {
    if (attribute.m_nPayloadType >= 0) continue;
    if (preconditions && (attribute.m_name.compareNoCase("curr") == 0 || attribute.m_name.compareNoCase("des") == 0 ||
                          (attribute.m_name.compareNoCase("conf") == 0 && media.m_preconditions.m_bLocalConfirm)))
      continue;
    appendAttribute(out, attribute);
  }

  // 9. Per numeric format: rtpmap, its fmtp attributes, its other attributes.
  for (const SDPFormat& format : media.m_formats) {
    if (!format.m_bNumeric || format.m_nPayloadType < 0) continue;
    const int32_t pt = format.m_nPayloadType;
    if (!(korbune && pt <= 18)) {
      out.append("a=rtpmap:", 9);
      out.append(int(pt));
      put(out, {" ", format.m_name.c_str(), "\r\n"});
    }
    for (const SDPAttribute& attribute : media.m_attributes)
      if (attribute.m_nPayloadType == pt && attribute.m_name.compareNoCase("fmtp") == 0)
        appendAttribute(out, attribute);
    for (const SDPAttribute& attribute : media.m_attributes)
      if (attribute.m_nPayloadType == pt && attribute.m_name.compareNoCase("fmtp") != 0)
        appendAttribute(out, attribute);
  }

  // 10. Extension maps; 11. RTCP feedback.
  appendExtMaps(out, media.m_extMaps);
  aString feedback;
  const SDPRtcpFeedback::FeedbackMap& feedbackMap = media.m_rtcpFeedback;
  for (auto* node = feedbackMap.getStartPosition(); node; node = feedbackMap.getNext(node))
    out.append(SDPRtcpFeedback::toString(node->value, feedback, node->key));
}

}  // namespace

// ---- attribute line ---------------------------------------------------------------------------

aString& SDPAttribute::toString(aString& out) const {
  out.empty();
  appendAttribute(out, *this);
  return out;
}

// ---- generation ---------------------------------------------------------------------------------

aString& SDP::Generate(aString& out) const {
  out.empty();
  const bool korbune = SAL::ConfigurationStore::getInt("Sdp.KorbuneWorkaround", 0) != 0;

  put(out, {"v=", m_version.c_str(), "\r\n"});
  appendOwner(out, m_owner);
  // RFC 4566 allows a single blank for a session without a name; the line
  // itself is mandatory.
  if (m_sessionName.isEmpty())
    out.append("s= \r\n", 5);
  else
    put(out, {"s=", m_sessionName.c_str(), "\r\n"});
  if (!m_information.isEmpty()) put(out, {"i=", m_information.c_str(), "\r\n"});
  if (m_uri.isValid()) out.appendFormat("u=%s\r\n", m_uri.getUriText().c_str());
  if (m_email.isValid()) out.appendFormat("e=%s\r\n", m_email.getUriText().c_str());
  if (!m_phone.isEmpty()) out.appendFormat("p=%s\r\n", m_phone.c_str());

  // The session connection is written only for an address that resolves,
  // with the resolved host's text. Otherwise (a name that does not resolve,
  // the unspecified address of a hold) the media descriptions without a
  // connection of their own carry it on their own lines, so that the peer
  // still has an address for each.
  const SDPConnection* inherited = nullptr;
  if (m_connection.isSet()) {
    const SAL::Host host = m_connection.getHost();
    if (host.isValid())
      put(out, {"c=", m_connection.m_networkType.c_str(), " ", addressTypeOf(host), " ", host.toString(false).c_str(),
                "\r\n"});
    else if (!m_connection.m_address.isEmpty())
      inherited = &m_connection;
  }
  appendBandwidths(out, m_bandwidths);
  for (const SDPTimeDescription& time : m_times) {
    put(out, {"t=", time.m_time.c_str(), "\r\n"});
    for (const aString& repeat : time.m_repeats) put(out, {"r=", repeat.c_str(), "\r\n"});
  }
  if (!m_timeZones.isEmpty()) out.appendFormat("z=%s\r\n", m_timeZones.c_str());
  if (!m_key.isEmpty()) out.appendFormat("k=%s\r\n", m_key.c_str());
  for (const SDPAttribute& attribute : m_attributes) appendAttribute(out, attribute);
  appendExtMaps(out, m_extMaps);
  for (const SDPMediaDescription& media : m_media) appendMedia(out, media, korbune, inherited);
  return out;
}

// ---- equality -------------------------------------------------------------------------------------

bool SDPAttribute::operator==(const SDPAttribute& other) const {
  return m_nKind == other.m_nKind && m_name == other.m_name && m_value == other.m_value &&
         m_nPayloadType == other.m_nPayloadType;
}

bool SDPFormat::operator==(const SDPFormat& other) const {
  return m_nPayloadType == other.m_nPayloadType && m_name == other.m_name && m_bNumeric == other.m_bNumeric;
}

bool SDPConnection::operator==(const SDPConnection& other) const {
  return m_address == other.m_address && m_networkType == other.m_networkType &&
         m_addressType == other.m_addressType;
}

bool OwnerCreator::operator==(const OwnerCreator& other) const {
  const bool equal = m_userName == other.m_userName && m_sessionId == other.m_sessionId &&
                     m_sessionVersion == other.m_sessionVersion && m_networkType == other.m_networkType &&
                     m_address == other.m_address &&
                     // Two names that did not resolve are told apart by their text.
                     (m_address.getType() != SAL::Host::Unknown || m_addressText == other.m_addressText);
  if (!equal) SAL_LOG_INFO(getOwnerLog, "SDP media description does not match");
  return equal;
}

bool SDPTimeDescription::operator==(const SDPTimeDescription& other) const {
  bool equal = m_time == other.m_time && m_repeats.size() == other.m_repeats.size();
  for (int i = 0; equal && i < m_repeats.size(); ++i) equal = m_repeats[i] == other.m_repeats[i];
  if (!equal) SAL_LOG_INFO(getTimeLog, "Time description does not match");
  return equal;
}

bool SDPMediaDescription::attributesEqual(const SAL::Array<SDPAttribute>& other, bool oneWay) const {
  auto ignored = [](const SDPAttribute& attribute) {
    return isDirectionName(attribute.m_name) || attribute.m_name.startsWithNoCase("X-");
  };
  auto contains = [](const SAL::Array<SDPAttribute>& list, const SDPAttribute& attribute) {
    for (const SDPAttribute& candidate : list)
      if (candidate == attribute) return true;
    return false;
  };
  for (const SDPAttribute& attribute : m_attributes)
    if (!ignored(attribute) && !contains(other, attribute)) return false;
  if (oneWay) return true;
  for (const SDPAttribute& attribute : other)
    if (!ignored(attribute) && !contains(m_attributes, attribute)) return false;
  return true;
}

bool SDPMediaDescription::operator==(const SDPMediaDescription& other) const {
  if (m_mediaType != other.m_mediaType) {
    SAL_LOG_INFO(getMediaLog, "Media type does not match");
    return false;
  }
  if (m_nPort != other.m_nPort) {
    SAL_LOG_INFO(getMediaLog, "Port does not match");
    return false;
  }
  if (m_transport != other.m_transport) {
    SAL_LOG_INFO(getMediaLog, "Transport type does not match");
    return false;
  }
  if (m_nTransportType != other.m_nTransportType) {
    SAL_LOG_INFO(getMediaLog, "Transport not match");
    return false;
  }
  if (m_formats.size() != other.m_formats.size()) {
    SAL_LOG_INFO(getMediaLog, "Format count does not match");
    return false;
  }
  if (m_title != other.m_title) {
    SAL_LOG_INFO(getMediaLog, " Media title does not match");
    return false;
  }
  if (m_connection != other.m_connection) {
    SAL_LOG_INFO(getMediaLog, "Connection info does not match");
    return false;
  }
  if (getDirection() != other.getDirection()) {
    SAL_LOG_INFO(getMediaLog, "Media direction does not match");
    return false;
  }
  if (m_bandwidths.getCount() != other.m_bandwidths.getCount()) {
    SAL_LOG_INFO(getMediaLog, "# of BW info does not match");
    return false;
  }
  for (auto* node = m_bandwidths.getStartPosition(); node; node = m_bandwidths.getNext(node)) {
    int32_t value = 0;
    if (!other.m_bandwidths.lookup(node->key, value)) {
      SAL_LOG_INFO(getMediaLog, "[rhs] does not have the BW info for '%s'", node->key.c_str());
      return false;
    }
    if (value != node->value) {
      SAL_LOG_INFO(getMediaLog, "[rhs] value for BW info '%s' does not match", node->key.c_str());
      return false;
    }
  }
  if (m_key != other.m_key) {
    SAL_LOG_INFO(getMediaLog, "Encryption key does not match");
    return false;
  }
  for (int i = 0; i < m_formats.size(); ++i) {
    if (m_formats[i] != other.m_formats[i]) {
      SAL_LOG_INFO(getMediaLog, "Formats do not match");
      return false;
    }
  }
  if (!attributesEqual(other.m_attributes, false)) {
    SAL_LOG_INFO(getMediaLog, "Attributes do not match");
    return false;
  }
  return true;
}

bool SDP::operator==(const SDP& other) const {
  auto differ = [] {
    SAL_LOG_INFO(getLog, "SDP does not match");
    return false;
  };
  if (m_version != other.m_version) return differ();
  if (m_owner != other.m_owner) return differ();
  if (m_sessionName != other.m_sessionName || m_information != other.m_information) return differ();
  if (!m_uri.matches(other.m_uri) || !m_email.matches(other.m_email)) return differ();
  if (m_phone != other.m_phone) return differ();
  if (m_connection != other.m_connection) return differ();
  if (m_bandwidths.getCount() != other.m_bandwidths.getCount() || m_times.size() != other.m_times.size() ||
      m_timeZones != other.m_timeZones || m_key != other.m_key ||
      m_attributes.size() != other.m_attributes.size() || m_media.size() != other.m_media.size())
    return differ();
  for (int i = 0; i < m_times.size(); ++i)
    if (m_times[i] != other.m_times[i]) return differ();
  for (int i = 0; i < m_attributes.size(); ++i)
    if (m_attributes[i] != other.m_attributes[i]) return differ();
  for (int i = 0; i < m_media.size(); ++i)
    if (m_media[i] != other.m_media[i]) return differ();
  for (auto* node = m_bandwidths.getStartPosition(); node; node = m_bandwidths.getNext(node)) {
    int32_t value = 0;
    if (!other.m_bandwidths.lookup(node->key, value) || value != node->value) return differ();
  }
  return true;
}

// ---- dump -----------------------------------------------------------------------------------------

void SDP::dump() const {
  if (!getLog(SAL::LOG_DEBUG)) return;
  aString text;
  const SAL::Host connectionHost = m_connection.getHost();
  const aString ownerAddress = m_owner.m_address.getType() == SAL::Host::Unknown ? m_owner.m_addressText
                                                                                : m_owner.m_address.toString(true);
  text.appendFormat(
      "Dumping SDP\n\tVersion     : %s\n\tCreator     : %s %s %s %s %s %s\n\tSession Name: %s\n\tSession Info: "
      "%s\n\tDescr. URI  : %s\n\tEmail URI   : %s\n\tPhone Number: %s\n\tConn Info   : %s %s %s\n",
      m_version.c_str(), m_owner.m_userName.c_str(), m_owner.m_sessionId.c_str(), m_owner.m_sessionVersion.c_str(),
      m_owner.m_networkType.c_str(), addressTypeOf(m_owner.m_address), ownerAddress.c_str(), m_sessionName.c_str(),
      m_information.c_str(), m_uri.getUriText().c_str(), m_email.getUriText().c_str(), m_phone.c_str(),
      m_connection.m_networkType.c_str(), addressTypeOf(connectionHost), connectionHost.toString(true).c_str());
  for (const SDPTimeDescription& time : m_times) {
    text.appendFormat("\tActive time : %s\n", time.m_time.c_str());
    for (const aString& repeat : time.m_repeats) text.appendFormat("\t\tRepeat time: %s\n", repeat.c_str());
  }
  text.appendFormat("\tTZ Adjust   : %s\n\tEncr. Key   : %s\n", m_timeZones.c_str(), m_key.c_str());
  for (const SDPAttribute& attribute : m_attributes) {
    if (attribute.m_nKind == SDPAttribute::KIND_VALUE)
      text.appendFormat("\tAttr. Line:   %s:%s\n", attribute.m_name.c_str(), attribute.m_value.c_str());
    else
      text.appendFormat("\tAttr. Line:   %s\n", attribute.m_name.c_str());
  }
  for (const SDPMediaDescription& media : m_media) {
    text.appendFormat("\tMedia\n\t\tType     : %s\n\t\tPort     : %d\n\t\tTransport: %s\n\t\tFormats  : ",
                      media.m_mediaType.c_str(), int(media.m_nPort), media.m_transport.c_str());
    for (const SDPFormat& format : media.m_formats) text.appendFormat("%d ", format.m_bNumeric ? format.m_nPayloadType : -1);
    text.append('\n');
    text.appendFormat("\t\tTitle    : %s\n\t\tConn Info: %s %s %s\n\t\tEnc Key  : %s\n", media.m_title.c_str(),
                      media.m_connection.m_networkType.c_str(),
                      media.m_connection.getAddressType() == 2 ? "IP6" : "IP4", media.m_connection.m_address.c_str(),
                      media.m_key.c_str());
    for (const SDPAttribute& attribute : media.m_attributes) {
      if (attribute.m_nKind == SDPAttribute::KIND_VALUE) {
        // Never an SDES key in clear: its length only.
        aString value;
        SimpleMessage::maskSdesKeys(attribute.m_value.c_str(), attribute.m_value.getLength(), value);
        text.appendFormat("\t\tAttr Line: %s:%s\n", attribute.m_name.c_str(), value.c_str());
      } else {
        text.appendFormat("\t\tAttr Line: %s\n", attribute.m_name.c_str());
      }
    }
  }
  SAL_LOG_DEBUG(getLog, "%s", text.c_str());
}

}  // namespace SIP
