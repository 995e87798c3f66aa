#pragma once
// SIP::SDPMediaDescription: one "m=" section of a session description: media
// type, port, transport profile, the format list with payload types and
// encoding names, the media-level connection, bandwidths, key, attributes and
// the typed media attributes (extension maps, RTCP feedback, capability
// negotiation, preconditions).
//
// Also here: SDPFormat (one entry of the format list), SDPAttributeList (the
// attributes that apply to one format) and SDPPayloadTypeRegistry, which
// keeps dynamic payload types stable within one media dialog.
//
// A media description is a plain value; only the registry is reference
// counted and shared. Log channel "sip.sdp.mediadescription".
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Utils/Parameters.h"
#include "SAL/Utils/TextScanner.h"
#include "SIP/Types/SDPRecords.h"

namespace SIP {

// The attributes that apply to one format (out value of
// SDPMediaDescription::getAttributesForFormat).
class SDPAttributeList {
 public:
  SDPAttributeList() = default;  // empty array, empty text
  ~SDPAttributeList() = default;
  SDPAttributeList(const SDPAttributeList&) = default;
  SDPAttributeList& operator=(const SDPAttributeList&) = default;

  void clear() { m_attributes.removeAll(); }
  int add(const SDPAttribute& attribute) { return m_attributes.add(attribute); }
  int size() const { return m_attributes.size(); }
  int getSize() const { return m_attributes.size(); }
  bool isEmpty() const { return m_attributes.isEmpty(); }
  const SDPAttribute& operator[](int index) const { return m_attributes[index]; }
  SDPAttribute& operator[](int index) { return m_attributes[index]; }
  SAL::Array<SDPAttribute>::ConstIterator begin() const { return m_attributes.begin(); }
  SAL::Array<SDPAttribute>::ConstIterator end() const { return m_attributes.end(); }

  SAL::Array<SDPAttribute> m_attributes;
  aString m_text;
};

// One entry of the format list of an "m=" line.
class SDPFormat {
  SAL_RELOCATABLE(SDPFormat)

 public:
  SDPFormat() = default;  // -1, empty, not numeric
  SDPFormat(int32_t payloadType, const char* name, bool numeric)
      : m_nPayloadType(payloadType), m_name(name), m_bNumeric(numeric) {}
  SDPFormat(const SDPFormat&) = default;
  SDPFormat& operator=(const SDPFormat&) = default;

  // Renumbers the format; reports the failed check when the old or the new
  // type lies below the dynamic range, and assigns anyway.
  void setPayloadType(int32_t payloadType);
  int32_t getPayloadType() const { return m_nPayloadType; }
  const aString& getName() const { return m_name; }
  bool isNumeric() const { return m_bNumeric; }

  // Payload type, name (exact) and numeric flag.
  bool operator==(const SDPFormat& other) const;
  bool operator!=(const SDPFormat& other) const { return !(*this == other); }

  // On a format's attribute list: the first attribute of the name
  // (case-sensitive), or null; and the two common names.
  static const SDPAttribute* hasAttribute(const SDPAttributeList& list, const char* name);
  static const SDPAttribute* hasFmtp(const SDPAttributeList& list) { return hasAttribute(list, "fmtp"); }
  static const SDPAttribute* hasRtpmap(const SDPAttributeList& list) { return hasAttribute(list, "rtpmap"); }

  int32_t m_nPayloadType = -1;
  aString m_name;
  bool m_bNumeric = false;
};

class SDPPayloadTypeRegistry;
typedef SAL::SmartPtr<SDPPayloadTypeRegistry> SDPPayloadTypeRegistryPtr;

// ---------------------------------------------------------------------------
class SDPMediaDescription {
  SAL_RELOCATABLE(SDPMediaDescription)

 public:
  typedef SAL::Map<aString, int32_t> BandwidthMap;  // case-sensitive types

  SDPMediaDescription();
  // Copies everything except the registry.
  SDPMediaDescription(const SDPMediaDescription& other);
  SDPMediaDescription& operator=(const SDPMediaDescription& other);
  virtual ~SDPMediaDescription();

  // Empties media type, transport text, formats, title, bandwidths, key and
  // attributes, clears the connection, port 0, preconditions off. Transport
  // type, registry, extension maps, RTCP feedback and capability negotiation
  // stay.
  void clear();
  // clear, then copies media type, port, transport text, title, connection,
  // bandwidths, key and the attributes bound to no payload type (except
  // "ptime" and "maxptime"); not the formats nor the transport type.
  void copyFrom(const SDPMediaDescription& other);
  // Copies one format of an offer (with its attributes) under a new payload
  // type (-1 keeps the number); false when the other has no such named format.
  bool copyFormat(const SDPMediaDescription& other, int32_t payloadType, int32_t newPayloadType);
  // Parses the rest of an "m=" line and the media-level lines that follow at
  // the document scanner. On failure the scanner stays at the failing line.
  bool Parse(const aString& mLineText, SAL::TextScanner& scanner);

  // ---- formats -----------------------------------------------------------
  // Adds a format (payload type -1: chosen) with an optional fmtp text;
  // returns the payload type, or -1 when no dynamic type was free.
  int32_t addFormat(const char* name, int32_t payloadType, const char* fmtp);
  // Appends the non-numeric format "*" (MSRP).
  void addAnyFormat();
  // First format named so (or by its alternative spelling), any case.
  const SDPFormat* getFormatByName(const char* name) const;
  // Payload type of the first numeric format of that name, else -1.
  int32_t findFormatPayloadID(const char* name) const;
  // Appends every matching format to the list; the list's size.
  int getAllFormatsByFormat(const char* name, SAL::Array<SDPFormat>& out) const;
  int getFormatCount() const { return m_formats.size(); }
  const SDPFormat* getFormatAt(int index) const;
  SDPFormat* getFormatAt(int index);
  int32_t getPayloadTypeAt(int index) const;
  aString getFormatNameAt(int index) const;
  int indexOfFormat(int32_t payloadType) const;
  // The name of the format with that payload type, null when none.
  const char* getFormatName(int32_t payloadType) const;
  // Removes every attribute bound to the payload type, then the first format.
  void removeFormat(int32_t payloadType);
  // Renumbers the first format "old" and rebinds every attribute of it.
  void modifyAssignedPayloadType(int32_t oldPayloadType, int32_t newPayloadType);
  void setPayloadTypeRegistry(SDPPayloadTypeRegistry* registry);
  SDPPayloadTypeRegistry* getPayloadTypeRegistry() const { return m_registry.get(); }
  const SAL::Array<SDPFormat>& getFormats() const { return m_formats; }

  // ---- attributes --------------------------------------------------------
  // Appends name:value bound to the payload type (-1 none); "rtpmap" is refused.
  void addSDPAttribute(int32_t payloadType, const char* name, const char* value);
  // Appends name:value, or the flag attribute for a null value. Also named
  // setAttribute.
  void addAttribute(const char* name, const char* value = nullptr);
  void setAttribute(const char* name, const char* value = nullptr) { addAttribute(name, value); }
  // Removes every attribute of the name (any case). Also named findAttribute.
  void removeAttribute(const char* name);
  void findAttribute(const char* name) { removeAttribute(name); }
  // The last attribute of the name (case-sensitive): its value, true.
  bool getAttribute(const char* name, aString& value) const;
  // The attributes bound to the payload type and those bound to none, in order.
  void getAttributesForFormat(int32_t payloadType, SDPAttributeList& out) const;
  void removeAttributeForFormat(int32_t payloadType, const char* name);
  int getAttributeCount() const { return m_attributes.size(); }
  const SDPAttribute& getAttributeAt(int index) const { return m_attributes[index]; }
  SDPAttribute& getAttributeAt(int index) { return m_attributes[index]; }
  const SAL::Array<SDPAttribute>& getAttributes() const { return m_attributes; }
  // "framesize" of the payload type as "%d-%d"; (0, 0) when none.
  void getFrameSize(int32_t payloadType, int& width, int& height) const;
  // bandwidths[type] = value; an empty or null type is ignored.
  void setBandwidth(const char* type, int32_t value);
  const BandwidthMap& getBandwidths() const { return m_bandwidths; }

  // ---- direction ---------------------------------------------------------
  void setDirection(int32_t direction);
  int32_t getDirection() const;
  int32_t getReverseDirection() const;
  bool isSendRecv() const { return getDirection() == SDP_DIRECTION_SENDRECV; }
  bool isSendOnly() const { return getDirection() == SDP_DIRECTION_SENDONLY; }
  bool isRecvOnly() const { return getDirection() == SDP_DIRECTION_RECVONLY; }
  bool isInactive() const { return getDirection() == SDP_DIRECTION_INACTIVE; }
  static const char* directionToString(int32_t direction);
  static int32_t directionFromString(const char* text);

  // ---- transport and the rest ----------------------------------------------
  void setTransport(const char* text);
  void setTransportType(int32_t type);
  void addTransportFlags(int32_t bits);
  int32_t getTransportType() const { return m_nTransportType; }
  bool isRtp() const { return (m_nTransportType & SDP_TRANSPORT_BASE_MASK) == SDP_TRANSPORT_RTP_AVP; }
  bool isSecureRtp() const { return isRtp() && (m_nTransportType & SDP_TRANSPORT_FLAG_SECURE) != 0; }
  bool isFeedbackRtp() const { return isRtp() && (m_nTransportType & SDP_TRANSPORT_FLAG_FEEDBACK) != 0; }
  const aString& getTransport() const { return m_transport; }
  // The text written for a transport type (the configured "RTP.AVP" for 1),
  // and the type recognised from a text (the configured "RTP.AVP" first).
  static aString transportTypeToString(int32_t type);
  static int32_t transportTypeFromString(const char* text);

  const aString& getMediaType() const { return m_mediaType; }
  void setMediaType(const char* text) { m_mediaType = text ? text : ""; }
  uint16_t getPort() const { return m_nPort; }
  void setPort(uint16_t port) { m_nPort = port; }
  const aString& getTitle() const { return m_title; }
  void setTitle(const char* text) { m_title = text ? text : ""; }
  const SDPConnection& getConnection() const { return m_connection; }
  SDPConnection& getConnection() { return m_connection; }
  void setConnection(const SDPConnection& connection) { m_connection = connection; }
  const aString& getEncryptionKey() const { return m_key; }
  void setEncryptionKey(const char* text) { m_key = text ? text : ""; }

  // ---- typed attributes ------------------------------------------------------
  // Sets or replaces (by id) an extension map. Also named setFormat.
  void setExtMap(const SDPExtMap& extMap);
  void setFormat(const SDPExtMap& extMap) { setExtMap(extMap); }
  // Id of the first extension map with that URI (exact), -1; copied out when asked.
  int32_t findExtMapByUri(const char* uri, SDPExtMap* out) const;
  void copyExtMaps(const SDPMediaDescription& other);
  const SAL::List<SDPExtMap>& getExtMaps() const { return m_extMaps; }
  SAL::List<SDPExtMap>& getExtMaps() { return m_extMaps; }

  void setRtcpFeedback(int32_t payloadType, uint32_t bits);
  uint32_t& getRtcpFeedbackEntry(int32_t payloadType);
  uint32_t getRtcpFeedback(int32_t payloadType) const;
  const SDPRtcpFeedback::FeedbackMap& getRtcpFeedbackMap() const { return m_rtcpFeedback; }
  SDPRtcpFeedback::FeedbackMap& getRtcpFeedbackMap() { return m_rtcpFeedback; }

  SDPCapabilityNegotiation& getCapabilityNegotiation() { return m_capNeg; }
  const SDPCapabilityNegotiation& getCapabilityNegotiation() const { return m_capNeg; }
  const SDPPreconditions& getPreconditions() const { return m_preconditions; }
  SDPPreconditions& getPreconditions() { return m_preconditions; }
  void setPreconditions(const SDPPreconditions& preconditions) { m_preconditions = preconditions; }

  // ---- comparison ----------------------------------------------------------
  bool operator==(const SDPMediaDescription& other) const;
  bool operator!=(const SDPMediaDescription& other) const { return !(*this == other); }
  // Every attribute of this one (but direction and "X-" attributes) is in the
  // other; both ways unless oneWay.
  bool attributesEqual(const SAL::Array<SDPAttribute>& other, bool oneWay) const;

  // ---- fields ------------------------------------------------------------------
  aString m_mediaType{"unknown"};
  uint16_t m_nPort = 0;
  int32_t m_nTransportType = SDP_TRANSPORT_UNKNOWN;
  aString m_title;
  SDPConnection m_connection;
  BandwidthMap m_bandwidths{17};
  aString m_key;
  SAL::Array<SDPAttribute> m_attributes;
  SDPPayloadTypeRegistryPtr m_registry;
  SAL::List<SDPExtMap> m_extMaps;
  SDPPreconditions m_preconditions;
  SDPRtcpFeedback::FeedbackMap m_rtcpFeedback{17};
  SDPCapabilityNegotiation m_capNeg;
  SAL::Array<SDPFormat> m_formats;
  aString m_transport{"unknown"};

 private:
  void copyValues(const SDPMediaDescription& other);
  bool formatNameMatches(const aString& formatName, const char* name) const;
};

// ---------------------------------------------------------------------------
// Dynamic payload types given out within one media dialog: a codec with the
// same name and fmtp parameters keeps its number across re-offers.
class SDPPayloadTypeRegistry : public virtual RefCounter {
 public:
  struct Entry {
    SAL_RELOCATABLE(Entry)
    aString name;
    SAL::ExactParameterMap parameters{17};
    int32_t payloadType = -1;
  };

  // Sets out to a new registry (held once by out).
  static void create(SAL::SmartPtr<SDPPayloadTypeRegistry>& out);

  // The payload type of (name, fmtp parameters); a new one when unknown
  // (-1 when the dynamic range is used up).
  int32_t assign(const char* name, const char* fmtp);
  // The lowest free number from the configured first dynamic type up to
  // 127, else -1.
  int32_t nextFreePayloadType() const;
  // Drops the entries of the first's formats, then records the second's.
  void syncFromMedia(const SDPMediaDescription& first, const SDPMediaDescription& second);
  int getEntryCount() const { return m_entries.size(); }
  const SAL::List<Entry>& getEntries() const { return m_entries; }

 protected:
  SDPPayloadTypeRegistry() = default;
  ~SDPPayloadTypeRegistry() override = default;

 private:
  SAL::List<Entry> m_entries{8};
};

}  // namespace SIP
