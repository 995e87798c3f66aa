// The SDP negotiator.
#include "SIP/UA/MediaSessions/SDPNegotiator.h"

#include <cstdlib>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Parameters.h"

// Settles which media and formats two session descriptions have in common. A caller first fixes
// the direction with initOffer(), initResponse() or reset(), which empty the stored descriptions,
// then hands over its own capabilities or the peer's answer; both entries end in negotiate().
// There m_Negotiated is our side, and m_Offer or m_Answer is the peer's, depending on the mode.
// The outcome is a built m_Answer for incoming sessions and, for both directions, four maps keyed
// by media type whose type and name arrays run in parallel. The getters read this stored state and
// change nothing.
SAL_LOG_CHANNEL(getNegotiatorLog, "sip.sdp.negotiator")

namespace SIP {

namespace {

// The value of the named fmtp parameter ("name=value" pairs between
// blanks, names without case, values may be quoted); false when absent.
bool fmtpParameter(const aString& fmtp, const char* name, long& value) {
  SAL::ParameterMap parameters(17);
  SAL::parseParameters(fmtp, parameters, "=", " ", '"', true);
  const auto* node = parameters.findNode(name);
  if (!node || node->value.isEmpty()) return false;
  // The whole value must be a decimal number: "512" is taken, while "512k" stops at the k and
  // gives false. In that case value has already been overwritten, so callers must look at the
  // result first.
  char* end = nullptr;
  value = std::strtol(node->value.c_str(), &end, 10);
  return end && *end == 0;
}

// Takes the first fmtp of the media whatever payload type it is bound to. Without one, out keeps
// its old content.
bool firstFmtp(const SDPMediaDescription& media, aString& out) {
  for (const SDPAttribute& attribute : media.getAttributes())
    if (attribute.getName().compareNoCase("fmtp") == 0) {
      out = attribute.getValue();
      return true;
    }
  return false;
}

}  // namespace

SDPNegotiator::SDPNegotiator() = default;
SDPNegotiator::~SDPNegotiator() = default;

// Only the descriptions are emptied. The mode is set by the callers, and the maps of types and
// names stay until negotiate() clears them at its start.
void SDPNegotiator::clearAll() {
  m_Negotiated = SDP();
  m_Offer = SDP();
  m_Answer = SDP();
  m_Capabilities = SDP();
}

// The offer is stored twice: as m_Offer it is the local side for the getters, as m_Negotiated it
// is what negotiate() compares the answer with. The argument must not be one of this object's own
// descriptions, because clearAll() empties those before the copy is made.
bool SDPNegotiator::initOffer(const SDP& sdp) {
  SAL::logTimed(getNegotiatorLog, SAL::LOG_INFO, "initOffer()");
  clearAll();
  m_nMode = MODE_OUTGOING;
  m_Offer = sdp;
  m_Negotiated = sdp;
  return true;
}

// The mode is already incoming when parsing fails. After success m_Negotiated is still empty;
// negotiateSDPOffer() has to supply our side before there is a result.
bool SDPNegotiator::initResponse(const MessagePtr& message) {
  SAL::logTimed(getNegotiatorLog, SAL::LOG_INFO, "initResponse()");
  clearAll();
  m_nMode = MODE_INCOMING;
  int32_t result = 0;
  if (!message || !m_Offer.Parse(message.get(), &result)) {
    SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "init(): Unable to parse SDP offer from message");
    return false;
  }
  return true;
}

// Takes the mode as given, without a range check, and leaves all four descriptions empty.
bool SDPNegotiator::reset(int32_t mode) {
  clearAll();
  m_nMode = mode;
  return true;
}

bool SDPNegotiator::negotiateSDPOffer(const SDP& sdp) {
  SAL::logTimed(getNegotiatorLog, SAL::LOG_INFO, "negotiateSDPOffer()");
  if (m_nMode == MODE_OUTGOING) {
    SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "Cannot negotiate SDP offer for outgoing sessions.");
    return false;
  }
  // The capabilities are kept apart for getCapabilityAttributes(), while the copy in m_Negotiated
  // is our side of the comparison. Neither is touched when the call is refused for an outgoing
  // session.
  m_Capabilities = sdp;
  m_Negotiated = sdp;
  return negotiate();
}

bool SDPNegotiator::negotiateSDPResponse(const MessagePtr& message) {
  SAL::logTimed(getNegotiatorLog, SAL::LOG_INFO, "negotiateSDPResponse()");
  if (m_nMode == MODE_INCOMING) {
    SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "Cannot negotiate SDP response for incoming sessions.");
    return false;
  }
  int32_t result = 0;
  if (!message || !m_Answer.Parse(message.get(), &result)) {
    SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "Unable to parse SDP offer from message");
    return false;
  }
  return negotiate();
}

// Walks the peer's media lines, finds our line for each and takes the first format both know. It
// returns true as soon as one line found a common format, even if others did not. Each run starts
// with empty maps, so results of an earlier run do not mix in.
bool SDPNegotiator::negotiate() {
  const bool incoming = m_nMode == MODE_INCOMING;
  m_RemoteTypes.removeAll();
  m_LocalTypes.removeAll();
  m_RemoteNames.removeAll();
  m_LocalNames.removeAll();
  // The answer takes its session-level data from our description but the session name from the
  // peer's offer. Media lines are added one by one in the loop below.
  if (incoming) {
    m_Answer = SDP();
    m_Answer.copySessionFrom(m_Negotiated);
    m_Answer.setSessionName(m_Offer.getSessionName().c_str());
  }
  // For outgoing sessions this refers to m_Answer itself. That is why the loop adds media to
  // m_Answer only when incoming: otherwise it would extend the list it is walking.
  const SDP& peer = incoming ? m_Offer : m_Answer;
  int negotiated = 0;
  for (int p = 0; p < peer.getMediaCount(); ++p) {
    const SDPMediaDescription& theirs = peer.getMediaAt(p);
    const aString& type = theirs.getMediaType();
    // Counts the earlier lines of the same type to get the position within the type. With audio,
    // video, video the third line (p = 2) gets k = 1 and is paired with our second video line.
    int k = 0;
    for (int q = 0; q < p; ++q)
      if (peer.getMediaAt(q).getMediaType().compareNoCase(type) == 0) ++k;
    const SDPMediaDescription* ours = m_Negotiated.getMediaByType(type.c_str(), k);
    if (!ours) continue;

    SDPMediaDescription result;
    result.copyFrom(*ours);
    result.setTransport(ours->getTransport().c_str());
    const SDPFormat* chosen = nullptr;
    int32_t peerType = -1;
    // The outer order is the peer's, so its preference decides: if it lists PCMU, PCMA and we list
    // PCMA, PCMU, the choice is PCMU. The loop ends at the first match, so each line adds at most
    // one remote entry.
    for (int f = 0; f < theirs.getFormatCount() && !chosen; ++f) {
      const SDPFormat* format = theirs.getFormatAt(f);
      if (!format) continue;
      const SDPFormat* match = ours->getFormatByName(format->getName().c_str());
      if (!match) continue;
      chosen = match;
      // A format without a number is recorded as -1, and our own number is then used in the
      // result.
      peerType = format->isNumeric() ? format->getPayloadType() : -1;
      m_RemoteTypes[type].add(peerType);
      m_RemoteNames[type].add(format->getName());
    }
    if (chosen) {
      const int32_t ourType = chosen->getPayloadType();
      // If H264 is 97 with us and 104 with the peer, 104 is passed as the number in the result;
      // ourType is still needed to find the format in our description.
      result.copyFormat(*ours, ourType, peerType >= 0 ? peerType : ourType);
      aString ourFmtp, peerFmtp;
      long ourRate = 0, peerRate = 0;
      // The rate is changed only when both sides state a MaxBR and the peer's is the smaller one:
      // ours 512 and theirs 256 give "MaxBR=256" in our fmtp text. Equal or higher peer rates
      // leave the line as copied.
      if (firstFmtp(*ours, ourFmtp) && firstFmtp(theirs, peerFmtp) && fmtpParameter(ourFmtp, "MaxBR", ourRate) &&
          fmtpParameter(peerFmtp, "MaxBR", peerRate) && ourRate >= 0 && peerRate >= 0 && peerRate < ourRate) {
        aString lowered(ourFmtp);
        lowered.replace(aString::formatted("MaxBR=%ld", ourRate).c_str(), aString::formatted("MaxBR=%ld", peerRate).c_str());
        // The same number that copyFormat() was given. Using ourType would miss the format in the
        // result whenever the peer numbers it differently.
        const int32_t boundType = peerType >= 0 ? peerType : ourType;
        result.removeAttributeForFormat(boundType, "fmtp");
        result.addSDPAttribute(boundType, "fmtp", lowered.c_str());
      }
      // Records our own number, not the peer's, so the local and the remote map can differ for the
      // same format.
      for (const SDPFormat& format : ours->getFormats()) {
        if (format.getPayloadType() != ourType) continue;
        m_LocalTypes[type].add(format.getPayloadType());
        m_LocalNames[type].add(format.getName());
      }
    }
    // The media-level attributes copyFrom leaves out.
    for (const SDPAttribute& attribute : ours->getAttributes())
      if (attribute.getPayloadType() < 0 &&
          (attribute.getName().compareNoCase("ptime") == 0 || attribute.getName().compareNoCase("maxptime") == 0))
        result.m_attributes.add(attribute);
    // A line without a common format is only logged; it adds nothing to the answer or the count.
    if (result.getFormatCount() > 0) {
      if (incoming) m_Answer.addMedia(result);
      SAL::logTimed(getNegotiatorLog, SAL::LOG_DEBUG, "Negotiated media type %s, response has %d formats", type.c_str(),
                    result.getFormatCount());
      ++negotiated;
    } else {
      SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "Could not negotiate media type %s; no matching formats",
                    type.c_str());
    }
  }
  // The counts compared here only choose the log text. With two media in our capabilities and one
  // in the answer a warning is logged, yet the result is true.
  if (incoming) {
    if (m_Answer.getMediaCount() == 0)
      SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "SDP negotiation response has no media formats, negotiation failed");
    else if (m_Answer.getMediaCount() >= m_Negotiated.getMediaCount())
      SAL::logTimed(getNegotiatorLog, SAL::LOG_INFO, "SDP negotiation succeeded for all %d media formats",
                    m_Negotiated.getMediaCount());
    else
      SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "SDP negotiation response has %d media formats, local SDP had %d",
                    m_Answer.getMediaCount(), m_Negotiated.getMediaCount());
    return negotiated > 0;
  }
  if (negotiated == 0) {
    SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN,
                  "SDP response has no matching media formats from the offer, negotiation failed");
    return false;
  }
  if (m_Offer.getMediaCount() >= negotiated)
    SAL::logTimed(getNegotiatorLog, SAL::LOG_INFO, "SDP negotiation succeeded for all %d media formats",
                  m_Negotiated.getMediaCount());
  else
    SAL::logTimed(getNegotiatorLog, SAL::LOG_WARN, "SDP response has %d media formats, local SDP had %d",
                  m_Offer.getMediaCount(), m_Negotiated.getMediaCount());
  return true;
}

// A result of -1 has two sources: an unknown type or index, or a remote format that negotiate()
// stored without a number.
int32_t SDPNegotiator::payloadTypeAt(const TypeMap& map, const char* mediaType, int index) {
  if (!mediaType) return -1;
  const auto* node = map.findNode(aString(mediaType));
  if (!node || index < 0 || index >= node->value.size()) return -1;
  return node->value[index];
}

int32_t SDPNegotiator::getRemotePayloadType(const char* mediaType, int index) const {
  return payloadTypeAt(m_RemoteTypes, mediaType, index);
}

int32_t SDPNegotiator::getLocalPayloadType(const char* mediaType, int index) const {
  return payloadTypeAt(m_LocalTypes, mediaType, index);
}

// The position of the payload type in one array selects the name in the other, so both must be
// filled together as negotiate() does. The returned pointer refers to a string inside the map and
// must not be kept across another negotiation.
const char* SDPNegotiator::nameOf(const TypeMap& types, const NameMap& names, const char* mediaType,
                                  int32_t payloadType) {
  if (!mediaType) return nullptr;
  const auto* typeNode = types.findNode(aString(mediaType));
  const auto* nameNode = names.findNode(aString(mediaType));
  if (!typeNode || !nameNode) return nullptr;
  if (payloadType == -1) return nameNode->value.size() > 0 ? nameNode->value[0].c_str() : nullptr;
  const int index = typeNode->value.find(payloadType);
  if (index < 0 || index >= nameNode->value.size()) return nullptr;
  return nameNode->value[index].c_str();
}

const char* SDPNegotiator::getRemoteEncodingName(const char* mediaType, int32_t payloadType) const {
  return nameOf(m_RemoteTypes, m_RemoteNames, mediaType, payloadType);
}

const char* SDPNegotiator::getLocalEncodingName(const char* mediaType, int32_t payloadType) const {
  return nameOf(m_LocalTypes, m_LocalNames, mediaType, payloadType);
}

// Looks at the offer as it stands, so it can be asked before any negotiation has taken place.
int32_t SDPNegotiator::getOfferVideoPayloadType(int index) const {
  const aString type = SAL::ConfigurationStore::getString("SDP.Video", "video");
  const SDPMediaDescription* media = m_Offer.getMediaByType(type.c_str(), 0);
  if (!media) return -1;
  return media->getPayloadTypeAt(index);
}

// The list is emptied first, also when the result is false. True with an empty list means that the
// media exists but has no matching attribute.
bool SDPNegotiator::attributesOf(const SDP& sdp, const char* mediaType, int32_t payloadType, bool unbound,
                                 SAL::Array<SDPAttribute>& out) {
  out.removeAll();
  const SDPMediaDescription* media = mediaType ? sdp.getMediaByType(mediaType, 0) : nullptr;
  if (!media) return false;
  for (const SDPAttribute& attribute : media->getAttributes())
    if (attribute.getPayloadType() == payloadType || (unbound && attribute.getPayloadType() < 0)) out.add(attribute);
  return true;
}

// The remote side depends on the mode: the offer for incoming sessions, otherwise the answer.
bool SDPNegotiator::getRemoteAttributes(const char* mediaType, int32_t payloadType,
                                        SAL::Array<SDPAttribute>& out) const {
  return attributesOf(getRemoteSDP(), mediaType, payloadType, false, out);
}

bool SDPNegotiator::getCapabilityAttributes(const char* mediaType, int32_t payloadType,
                                            SAL::Array<SDPAttribute>& out) const {
  return attributesOf(m_Capabilities, mediaType, payloadType, false, out);
}

bool SDPNegotiator::getAnswerAttributes(const char* mediaType, int32_t payloadType,
                                        SAL::Array<SDPAttribute>& out) const {
  return attributesOf(m_Answer, mediaType, payloadType, true, out);
}

// Compares only the four maps, not the mode or the descriptions. Keys are unique, so equal counts
// plus finding every key of one map in the other is enough. Order within a type matters: 96, 97
// and 97, 96 are different results.
bool SDPNegotiator::isSameResult(const SDPNegotiator* other) const {
  if (!other) return false;
  auto sameTypes = [](const TypeMap& a, const TypeMap& b) {
    if (a.getCount() != b.getCount()) return false;
    for (auto* node = a.getStartPosition(); node; node = a.getNext(node)) {
      const auto* theirs = b.findNode(node->key);
      if (!theirs || theirs->value.size() != node->value.size()) return false;
      for (int i = 0; i < node->value.size(); ++i)
        if (theirs->value[i] != node->value[i]) return false;
    }
    return true;
  };
  auto sameNames = [](const NameMap& a, const NameMap& b) {
    if (a.getCount() != b.getCount()) return false;
    for (auto* node = a.getStartPosition(); node; node = a.getNext(node)) {
      const auto* theirs = b.findNode(node->key);
      if (!theirs || theirs->value.size() != node->value.size()) return false;
      for (int i = 0; i < node->value.size(); ++i)
        if (!(theirs->value[i] == node->value[i])) return false;
    }
    return true;
  };
  return sameTypes(m_RemoteTypes, other->m_RemoteTypes) && sameTypes(m_LocalTypes, other->m_LocalTypes) &&
         sameNames(m_RemoteNames, other->m_RemoteNames) && sameNames(m_LocalNames, other->m_LocalNames);
}

}  // namespace SIP
