#pragma once
// SIP::SDPNegotiator: offer/answer over whole session descriptions. Given
// our offer and the peer's answer, or the peer's offer and our
// capabilities, it picks for every "m=" line one common format in the
// peer's order, numbers it as the peer does, lowers an fmtp "MaxBR" to the
// smaller of both sides, and records the negotiated payload types and
// encoding names per media type for later questions. Media are paired by
// type and position: the k-th media of a type in one description goes with
// the k-th of that type in the other.
//
// A plain working object: one caller at a time. Log channel
// "sip.sdp.negotiator".
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class SDPNegotiator : public virtual RefCounter {
 public:
  // Modes.
  enum Mode : int32_t { MODE_NONE = -1, MODE_OUTGOING = 0, MODE_INCOMING = 1 };

  SDPNegotiator();
  ~SDPNegotiator() override;

  // We offer the description.
  bool initOffer(const SDP& sdp);
  // The peer offers the message's SDP; false when it does not parse.
  bool initResponse(const MessagePtr& message);
  bool reset(int32_t mode);
  // Our capabilities for the peer's offer (incoming only).
  bool negotiateSDPOffer(const SDP& sdp);
  // The peer's answer to our offer (outgoing only).
  bool negotiateSDPResponse(const MessagePtr& message);

  const SDP& getNegotiatedSDP() const { return m_Negotiated; }
  int32_t getMode() const { return m_nMode; }
  bool isIncoming() const { return m_nMode == MODE_INCOMING; }
  bool isOutgoing() const { return m_nMode == MODE_OUTGOING; }
  const SDP& getAnswerSDP() const { return m_Answer; }
  const SDP& getLocalSDP() const { return m_nMode == MODE_INCOMING ? m_Answer : m_Offer; }
  const SDP& getRemoteSDP() const { return m_nMode == MODE_INCOMING ? m_Offer : m_Answer; }

  int32_t getRemotePayloadType(const char* mediaType, int index) const;
  int32_t getLocalPayloadType(const char* mediaType, int index) const;
  // Payload type -1: the first name of the type. Null when unknown.
  const char* getRemoteEncodingName(const char* mediaType, int32_t payloadType) const;
  const char* getLocalEncodingName(const char* mediaType, int32_t payloadType) const;
  // The payload type of the index-th format of the offer's video media
  // ("SDP.Video" names its type); -1 when there is none.
  int32_t getOfferVideoPayloadType(int index) const;
  // The attributes bound to the payload type of the first media of the type
  // (the answer's also those bound to none); false without such a media.
  bool getRemoteAttributes(const char* mediaType, int32_t payloadType, SAL::Array<SDPAttribute>& out) const;
  bool getCapabilityAttributes(const char* mediaType, int32_t payloadType, SAL::Array<SDPAttribute>& out) const;
  bool getAnswerAttributes(const char* mediaType, int32_t payloadType, SAL::Array<SDPAttribute>& out) const;
  // The same payload types and encoding names per media type.
  bool isSameResult(const SDPNegotiator* other) const;

 private:
  typedef SAL::Map<aString, SAL::Array<int32_t>> TypeMap;
  typedef SAL::Map<aString, SAL::Array<aString>> NameMap;

  void clearAll();
  bool negotiate();
  static int32_t payloadTypeAt(const TypeMap& map, const char* mediaType, int index);
  static const char* nameOf(const TypeMap& types, const NameMap& names, const char* mediaType, int32_t payloadType);
  static bool attributesOf(const SDP& sdp, const char* mediaType, int32_t payloadType, bool unbound,
                           SAL::Array<SDPAttribute>& out);

  TypeMap m_RemoteTypes{17};
  TypeMap m_LocalTypes{17};
  NameMap m_RemoteNames{17};
  NameMap m_LocalNames{17};
  SDP m_Negotiated;
  SDP m_Offer;
  SDP m_Answer;
  SDP m_Capabilities;
  int32_t m_nMode = MODE_NONE;
};

}  // namespace SIP
