#pragma once
// Conference state of a group chat (RFC 4575, "application/conference-info+xml"
// bodies of conference-event NOTIFY requests).
//
// Every record with lists or nested records comes in two halves: an abstract
// interface that carries the simple fields as public data and declares getters
// for the rest, and an ...Impl class that adds the lists and nested records.
// An indexed getter answers a pointer to the i-th element, or null when i is
// out of range.
//
// SIP::ConferenceInfoNotifyImpl keeps the current state and applies every
// full, partial or deleted document to it; the media dialog owns one.
// Not synchronised: one owner calls everything on its own thread.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/Uri.h"

class TiXmlElement;

namespace SIP {

class SimpleMessage;

// The referred, joining-info, disconnection-info and modified parts.
struct ConferenceExecution {
  SAL_RELOCATABLE(ConferenceExecution)
  int64_t when = 0;  // never read from documents
  aString reason;
  Uri by;
};

// ---- URI list entry ---------------------------------------------------------
class ConferenceUriEntry {
 public:
  virtual ~ConferenceUriEntry() = default;
  virtual const ConferenceExecution& getModified() const = 0;

  Uri uri;
  aString displayText;
  aString purpose;
};

class ConferenceUriEntryImpl : public ConferenceUriEntry {
  SAL_RELOCATABLE(ConferenceUriEntryImpl)

 public:
  const ConferenceExecution& getModified() const override { return modified; }
  ConferenceExecution modified;
};

// ---- available-media entry (plain) --------------------------------------------
struct ConferenceMediaEntry {
  SAL_RELOCATABLE(ConferenceMediaEntry)
  aString displayText;
  aString type;
  aString status;
  aString label;
};

// ---- conference-description ----------------------------------------------------
class ConferenceDescription {
 public:
  virtual ~ConferenceDescription() = default;
  virtual int getConfUriCount() const = 0;
  virtual const ConferenceUriEntry* getConfUri(int i) const = 0;
  virtual int getServiceUriCount() const = 0;
  virtual const ConferenceUriEntry* getServiceUri(int i) const = 0;
  virtual int getAvailableMediaCount() const = 0;
  virtual const ConferenceMediaEntry* getAvailableMedia(int i) const = 0;

  aString displayText;
  aString subject;
  aString freeText;
  aString keywords;
};

class ConferenceDescriptionImpl : public ConferenceDescription {
 public:
  int getConfUriCount() const override { return confUris.size(); }
  const ConferenceUriEntry* getConfUri(int i) const override;
  int getServiceUriCount() const override { return serviceUris.size(); }
  const ConferenceUriEntry* getServiceUri(int i) const override;
  int getAvailableMediaCount() const override { return availableMedia.size(); }
  const ConferenceMediaEntry* getAvailableMedia(int i) const override;

  int32_t maximumUserCount = -1;
  SAL::Array<ConferenceUriEntryImpl> confUris;
  SAL::Array<ConferenceUriEntryImpl> serviceUris;
  SAL::Array<ConferenceMediaEntry> availableMedia;
};

// ---- host-info -------------------------------------------------------------------
class ConferenceHostInfo {
 public:
  virtual ~ConferenceHostInfo() = default;
  virtual int getUriCount() const = 0;
  virtual const ConferenceUriEntry* getUri(int i) const = 0;

  aString displayText;
  Uri webPage;
};

class ConferenceHostInfoImpl : public ConferenceHostInfo {
 public:
  int getUriCount() const override { return uris.size(); }
  const ConferenceUriEntry* getUri(int i) const override;

  SAL::Array<ConferenceUriEntryImpl> uris;
};

// ---- conference-state, media, call-info (plain) ------------------------------------
struct ConferenceState {
  int32_t userCount = 0;
  aString active;  // as received
  aString locked;  // as received
};

struct ConferenceMedia {
  aString displayText;
  aString type;
  aString label;
  aString srcId;
  aString status;
};

struct ConferenceSipDialogId {
  aString displayText;
  aString callId;
  aString fromTag;
  aString toTag;
};

class ConferenceCallInfo {
 public:
  virtual ~ConferenceCallInfo() = default;
  virtual const ConferenceSipDialogId& getSip() const { return sip; }
  ConferenceSipDialogId sip;
};

// ---- endpoint --------------------------------------------------------------------------
class ConferenceEndpoint {
 public:
  virtual ~ConferenceEndpoint() = default;
  virtual const ConferenceExecution& getReferred() const = 0;
  virtual const ConferenceExecution& getJoiningInfo() const = 0;
  virtual const ConferenceExecution& getDisconnectionInfo() const = 0;
  virtual const ConferenceMedia& getMedia() const = 0;
  virtual const ConferenceCallInfo& getCallInfo() const = 0;

  aString entity;
  aString state = "full";
  aString displayText;
  aString status;
  aString joiningMethod;
  aString disconnectionMethod;
};

class ConferenceEndpointImpl : public ConferenceEndpoint {
  SAL_RELOCATABLE(ConferenceEndpointImpl)

 public:
  const ConferenceExecution& getReferred() const override { return referred; }
  const ConferenceExecution& getJoiningInfo() const override { return joiningInfo; }
  const ConferenceExecution& getDisconnectionInfo() const override { return disconnectionInfo; }
  const ConferenceMedia& getMedia() const override { return media; }
  const ConferenceCallInfo& getCallInfo() const override { return callInfo; }
  // Every text empty (the state too), executions, media and call-info emptied.
  void reset();

  ConferenceExecution referred;
  ConferenceExecution joiningInfo;
  ConferenceExecution disconnectionInfo;
  ConferenceMedia media;
  ConferenceCallInfo callInfo;
};

// ---- user -----------------------------------------------------------------------------------
class ConferenceUser {
 public:
  virtual ~ConferenceUser() = default;
  virtual int getAssociatedAorCount() const = 0;
  virtual const ConferenceUriEntry* getAssociatedAor(int i) const = 0;
  virtual int getRoleCount() const = 0;
  virtual const aString* getRole(int i) const = 0;
  virtual const ConferenceEndpoint& getEndpoint() const = 0;

  aString displayText;
  aString languages;
  Uri cascadedFocus;
  Uri entity;
  aString state;
  aString yourown;  // "true" marks the local user's own entry
};

class ConferenceUserImpl : public ConferenceUser {
  SAL_RELOCATABLE(ConferenceUserImpl)

 public:
  int getAssociatedAorCount() const override { return associatedAors.size(); }
  const ConferenceUriEntry* getAssociatedAor(int i) const override;
  int getRoleCount() const override { return roles.size(); }
  const aString* getRole(int i) const override;
  const ConferenceEndpoint& getEndpoint() const override { return endpoint; }

  SAL::Array<ConferenceUriEntryImpl> associatedAors;
  SAL::Array<aString> roles;
  ConferenceEndpointImpl endpoint;
};

// ---- the conference ------------------------------------------------------------------------
class ConferenceInfo {
 public:
  virtual ~ConferenceInfo() = default;
  virtual const ConferenceDescription& getDescription() const = 0;
  virtual const ConferenceHostInfo& getHostInfo() const = 0;
  virtual const ConferenceState& getConferenceState() const = 0;
  virtual int getUserCount() const = 0;
  virtual const ConferenceUser* getUser(int i) const = 0;
  virtual int getSidebarCount() const = 0;
  virtual const ConferenceUriEntry* getSidebar(int i) const = 0;
  // The endpoint status / disconnection-method of the first user whose entity
  // matches the URI (Uri::matches); a shared empty text when none does.
  virtual const aString& getEndpointStatus(const Uri& entity) const = 0;
  virtual const aString& getEndpointDisconnectionMethod(const Uri& entity) const = 0;

  aString state = "full";
};

class ConferenceInfoImpl : public ConferenceInfo {
 public:
  const ConferenceDescription& getDescription() const override { return description; }
  const ConferenceHostInfo& getHostInfo() const override { return hostInfo; }
  const ConferenceState& getConferenceState() const override { return conferenceState; }
  int getUserCount() const override { return users.size(); }
  const ConferenceUser* getUser(int i) const override;
  int getSidebarCount() const override { return sidebarsByRef.size(); }
  const ConferenceUriEntry* getSidebar(int i) const override;
  const aString& getEndpointStatus(const Uri& entity) const override;
  const aString& getEndpointDisconnectionMethod(const Uri& entity) const override;

  // The state of a full or deleted document before it is applied: state
  // "full", every text empty, maximum user count -1, conference-state user
  // count -1, every list empty.
  void reset();

  ConferenceDescriptionImpl description;
  ConferenceHostInfoImpl hostInfo;
  ConferenceState conferenceState;
  SAL::Array<ConferenceUserImpl> users;
  SAL::Array<ConferenceUriEntryImpl> sidebarsByRef;
};

// ---- identity of URI-keyed records --------------------------------------------------------
// A stored record is "the same" as a key when its address text
// (Uri::getAddress with scheme) does not sort below the key's in byte order
// and the two URIs match (Uri::matches). The index of the first such record
// from index 0, or -1.
int findConferenceEntry(const SAL::Array<ConferenceUriEntryImpl>& entries, const Uri& key);
int findConferenceUser(const SAL::Array<ConferenceUserImpl>& users, const Uri& entity);
// Removes the record found as above; false, and the array unchanged, when none.
bool removeConferenceEntry(SAL::Array<ConferenceUriEntryImpl>& entries, const Uri& key);
bool removeConferenceUser(SAL::Array<ConferenceUserImpl>& users, const Uri& entity);

// Maps the entity URI of a user read from a document to the URI to store
// (e.g. a network alias to the contact's own address).
class ConferenceUriTranslator : public virtual RefCounter {
 public:
  virtual Uri translateUri(const Uri& uri) = 0;
};

// ---- the NOTIFY reader ------------------------------------------------------------------
class ConferenceInfoNotifyImpl {
 public:
  // Bodies longer than this are refused.
  static constexpr int kMaxDocumentSize = 1024 * 1024;

  ConferenceInfoNotifyImpl() = default;
  virtual ~ConferenceInfoNotifyImpl() = default;

  // Applies the NOTIFY's body to the held state. False, and the state
  // unchanged, when the body is not a well-formed document with a root
  // element (or is too large or too deeply nested).
  bool parse(const SimpleMessage& message, ConferenceUriTranslator* translator = nullptr);
  // The same over a body text.
  bool parseBody(const aString& body, ConferenceUriTranslator* translator = nullptr);
  // True when the last NOTIFY given to `parse` was discarded as older than
  // the document held (a lower version of the same subscription).
  bool wasStale() const { return m_stale; }

  // Empties the users, then adds one per recipient (entity = the recipient,
  // endpoint entity = its address text; yourown "true" when its address equals
  // one of the own identities). Always true.
  bool setInitialUsers(const SAL::Array<Uri>& recipients, const SAL::Array<Uri>& ownIdentities);
  // Appends a user with endpoint status "connected" (no duplicate check).
  void addConnectedUser(const Uri& uri);

  // The entities (valid URIs only) of the held users whose endpoint status or
  // disconnection-method differs from what `other` has for them.
  virtual void getChangedUsers(const ConferenceInfo& other, SAL::Array<Uri>& out) const;
  virtual const ConferenceInfoImpl& getConferenceInfo() const { return m_info; }
  // The held document for its owner's own changes (a media dialog taking
  // over the endpoint states of an earlier dialog of the same group).
  ConferenceInfoImpl& editConferenceInfo() { return m_info; }

 private:
  void apply(TiXmlElement* root);
  bool parseDocument(const aString& body, ConferenceUriTranslator* translator, const aString* scope);

  ConferenceInfoImpl m_info;
  // The version of the last document applied and the subscription it came
  // on (versions are numbered per subscription).
  aString m_versionScope;
  bool m_hasVersion = false;
  uint32_t m_version = 0;
  bool m_stale = false;
};

}  // namespace SIP
