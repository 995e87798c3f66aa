#pragma once
// SIP::SDP: the in-memory form of a session description (RFC 4566) carried
// in INVITE, UPDATE, 18x/200 and ACK bodies: the session level, its media
// descriptions (SDPMediaDescription.h) and the parser. Text generation, the
// equality tests and the debug dump are in SDPGenerator.cpp.
//
// A plain value: copied by value, owning all its strings and containers;
// never shared between threads. Log channel "sip.sdp".
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPRecords.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class SimpleMessage;

// Results of SDP::Parse(message).
enum SDPParseError : int32_t {
  SDP_PARSE_OK = 0,
  SDP_PARSE_EMPTY_BODY = 1,
  SDP_PARSE_NO_SDP = 2,         // no application/sdp body or part
  SDP_PARSE_MULTIPLE_SDP = 3,   // more than one application/sdp part
  SDP_PARSE_INVALID_SDP = 4,    // the SDP text did not parse
};

class SDP {
 public:
  typedef SAL::Map<aString, int32_t> BandwidthMap;  // case-sensitive types

  SDP();  // version "0", owner cleared, everything else empty
  // Copies every field except the session-level extension maps (the target
  // keeps its own).
  SDP(const SDP& other);
  SDP& operator=(const SDP& other);
  ~SDP();

  // clear, then copies the session level (not the media, not the extension maps).
  void copySessionFrom(const SDP& other);
  // Resets everything except the extension maps.
  void clear();

  // ---- parsing -------------------------------------------------------------
  // Finds the SDP in a message (the body, or the one application/sdp part of
  // a multipart body) and parses it; clears first. errorCode (may be null)
  // receives an SDPParseError; true exactly when it is 0.
  bool Parse(const SimpleMessage* message, int32_t* errorCode);
  // Parses one SDP text into this object (without clearing it first). On
  // failure the object is cleared and false returned.
  bool Parse(const char* text);
  bool Parse(const aString& text) { return Parse(text.c_str()); }
  // Whether the message carries an SDP body or part.
  static bool containsSDP(const SimpleMessage* message);

  // ---- generation, comparison, dump ---------------------------------------------
  aString& Generate(aString& out) const;
  bool operator==(const SDP& other) const;
  bool operator!=(const SDP& other) const { return !(*this == other); }
  void dump() const;

  // ---- media ---------------------------------------------------------------
  int getMediaCount() const { return m_media.size(); }
  const SDPMediaDescription& getMediaAt(int index) const { return m_media[index]; }
  SDPMediaDescription& getMediaAt(int index) { return m_media[index]; }
  const SDPMediaDescription* getMediaByPosition(int position) const;
  SDPMediaDescription* getMediaByPosition(int position);
  // The n-th (from 0) media description of the type (any case), or null.
  const SDPMediaDescription* getMediaByType(const char* mediaType, int n = 0) const;
  SDPMediaDescription* getMediaByType(const char* mediaType, int n = 0);
  int32_t getPortByType(const char* mediaType, int n = 0) const;
  bool removeMediaByType(const char* mediaType, int n = 0);
  void addMedia(const SDPMediaDescription& media) { m_media.add(media); }

  // ---- session fields ----------------------------------------------------------
  const aString& getVersion() const { return m_version; }
  const OwnerCreator& getOwner() const { return m_owner; }
  OwnerCreator& getOwner() { return m_owner; }
  const aString& getSessionName() const { return m_sessionName; }
  void setSessionName(const char* text);
  const aString& getInformation() const { return m_information; }
  void setInformation(const char* text);
  const SDPConnection& getConnection() const { return m_connection; }
  SDPConnection& getConnection() { return m_connection; }
  void setBandwidth(const char* type, int32_t value);
  const BandwidthMap& getBandwidths() const { return m_bandwidths; }
  void addTime(const SDPTimeDescription& time) { m_times.add(time); }

  // ---- session attributes ----------------------------------------------------
  void addAttribute(const SDPAttribute& attribute) { m_attributes.add(attribute); }
  // Removes every session attribute of the name (any case).
  void removeAttribute(const char* name);
  // The last session attribute of the name (case-sensitive): its value, true.
  bool getAttribute(const char* name, aString& value) const;
  int32_t getDirection() const;
  int32_t getMediaDirection(int position) const;

  // ---- addresses and payload types ---------------------------------------------
  SAL::Host getMediaAddressByPosition(int position) const;
  SAL::Host getMediaAddressByType(const char* mediaType, int n = 0) const;
  int32_t getNextDynamicPayloadType() const;

  // Static payload types 0 to 34 (RFC 3551): the name ("PCMU/8000"), null
  // for the unassigned numbers, "" for 35 and above (and negatives).
  static const char* staticPayloadTypeName(int32_t payloadType);
  // The lowest static number whose name equals the text (any case), else -1.
  static int32_t staticPayloadTypeByName(const char* name);

  // ---- connection placement ------------------------------------------------------
  // Gives every media description without a set connection a copy of the
  // session connection (when that is set).
  void propagateConnection();
  // Moves a connection shared by all media up to the session level.
  void hoistConnection();

  // ---- fields ------------------------------------------------------------------
  aString m_version{"0"};
  OwnerCreator m_owner;
  aString m_sessionName;
  SDPConnection m_connection;
  SAL::Array<SDPTimeDescription> m_times;
  aString m_information;
  Uri m_uri;
  Uri m_email;
  aString m_phone;
  BandwidthMap m_bandwidths{17};
  aString m_timeZones;
  aString m_key;
  SAL::Array<SDPAttribute> m_attributes;
  SAL::Array<SDPMediaDescription> m_media;
  SAL::List<SDPExtMap> m_extMaps;

 private:
  bool parseText(SAL::TextScanner& scanner);
  void copyValues(const SDP& other, bool withMedia);
};

}  // namespace SIP
