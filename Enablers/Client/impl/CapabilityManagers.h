#pragma once
// The two capability managers the SIP client creates, as far as the client
// uses them: RCS::OptionsManagerImpl (the OPTIONS capability manager, owner
// of the known feature-tag table) and RCS::RcseCapabilitiesImpl (the
// capabilities manager the client tells about registration and asks for
// contact queries). The query traffic itself belongs to the RCS services;
// here the managers keep what the client hands them.
#include <cstdint>

#include "Enablers/Client/impl/KnownFeatureTags.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Stack/Transaction.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {
class SIPClient;
}

namespace RCS {

// Hears what OPTIONS exchanges learn about contacts (the capabilities
// manager listens). Called on the socket-queue thread (answers, incoming
// OPTIONS) or the stack's timer thread (time-outs).
class OptionsListener : public virtual RefCounter {
 public:
  ~OptionsListener() override = default;
  // The contact's normalised feature tags; timestamp: the creation time of
  // the OPTIONS sent (milliseconds since 1970), or for an incoming OPTIONS
  // the current time in seconds.
  virtual void onServiceDiscovery(const SIP::Uri& contact, const SAL::Array<SAL::aString>& tags,
                                  int64_t timestamp) = 0;
  // result: 1 the answer says nothing about the contact, 2 unreachable,
  // 3 no RCS user; timeMs: milliseconds since 1970.
  virtual void onServiceDiscoveryFailed(const SIP::Uri& contact, int32_t result, int64_t timeMs) = 0;
};

// The OPTIONS capability exchange: answers every incoming OPTIONS with the
// feature tags offered to that contact (and an SDP describing image and video
// share when they are offered), sends OPTIONS on request and reports the tags
// of a contact's request or answer to its one listener. Owns the known-tag
// table and the own tag list (KnownTagTable, which has its own lock).
// Incoming requests, answers, time-outs and retry offers arrive on the socket
// queue's and the stack's timer threads; the other operations are called on
// the client's and the capabilities enabler's threads. m_lock guards the
// identity, the stack, the client, the individual records, the answer media
// and the 403 counter. setHandler sets the listener.
class OptionsManagerImpl : public KnownTagTable,
                           public SAL::HandlerHolder<OptionsListener>,
                           public SIP::TransactionHandler,
                           public SIP::TransactionListener {
 public:
  // Registers itself at the end of the handler list of the stack's
  // transaction manager.
  explicit OptionsManagerImpl(SIP::SIPStack* stack);
  ~OptionsManagerImpl() override;

  void setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity);
  SAL::SmartPtr<SIP::SIPStackIdentity> getIdentity();
  // The client it answers for (null detaches it; the client clears it in
  // quit). Calls into the client hold a reference for their duration.
  void setClient(SIP::SIPClient* client);
  SIP::SIPClient* getClient();
  // Lets go of the listener, the identity, the client and the stack, and
  // leaves the transaction manager's handler list.
  void quit();

  // Sends one OPTIONS to the contact; false when it could not be sent.
  bool sendOptions(const SIP::Uri& uri);
  // include none or empty and exclude none: the contact's record is removed.
  void setIndividualCaps(const SIP::Uri& uri, const SAL::Array<SAL::aString>* include,
                         const SAL::Array<SAL::aString>* exclude);
  bool getIndividualCaps(const SIP::Uri& uri, SAL::Array<SAL::aString>* include, SAL::Array<SAL::aString>* exclude);
  // The video and message media descriptions of the answer SDP.
  void setMediaA(const SIP::SDPMediaDescription& video);
  void setMediaB(const SIP::SDPMediaDescription& message);

  // The tags offered to one contact: the own list without image and video
  // share, with the contact's include list (tags of the own list only) and
  // without its exclude list, without file transfer and image share when the
  // disk is low. sdp: image or video share is offered.
  void applyIndividual(const SIP::Uri& uri, SAL::Array<SAL::aString>& tags, bool& sdp);
  // The answer SDP for the stack's local address family.
  SAL::aString answerSdp();

  // One feature-tag text of the tags: with "Options.Compatability" 0, the
  // IARI values and the ICSI values are merged into one tag each (their
  // quoted values joined with ","), after the other tags; otherwise the
  // tags as they are. Joined with ";".
  static SAL::aString combineFeatureTags(const SAL::Array<SAL::aString>& tags);
  // A peer's tag in its wire form: colons as "%3A", the value quoted.
  static SAL::aString normalizeTag(const SAL::aString& tag);
  // The tags of a feature-parameter text (an Accept-Contact value), one per
  // value of a comma-separated parameter; appended unnormalised.
  static void parseFeatureParameters(const SAL::aString& text, SAL::Array<SAL::aString>& tags);
  // The tags of the parameters of a Contact value (none without parameters).
  static void parseContactParameters(const SAL::aString& contact, SAL::Array<SAL::aString>& tags);
  // Enough free space for offering file transfer and image share.
  static bool hasDiskSpace();

  // TransactionHandler: incoming OPTIONS (socket-queue thread).
  bool onTransactionStart(SIP::MessagePtr& request, SAL::SmartPtr<SIP::Transaction>& transaction) override;
  // TransactionListener: answers to our OPTIONS (socket-queue thread), their
  // time-outs (timer thread) and retry offers.
  bool onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                             SAL::SmartPtr<SIP::Transaction>& transaction) override;
  void onTransactionTimeout(SIP::MessagePtr& message, int state) override;
  bool onTransactionRetry(SAL::SmartPtr<SIP::Transaction> transaction, SIP::MessagePtr& response) override;

 private:
  struct Individual {
    SAL::Array<SAL::aString> include;
    SAL::Array<SAL::aString> exclude;
  };
  // The record key of a contact: the user part of its URI as the client
  // formats it from a phone number.
  SAL::aString individualKey(const SIP::Uri& uri);
  SAL::SmartPtr<SIP::SIPClient> clientRef();
  SAL::SmartPtr<SIP::SIPStack> stackRef();
  // The contact's URI of an incoming request (P-Asserted-Identity or From).
  SIP::Uri chooseContactUri(const SIP::Message& request);
  void respond(const SIP::MessagePtr& request, int status);
  // The 403 counter and, for a retryable 403, the wait for a new registration.
  void retryAfter403(const SIP::MessagePtr& response, const SIP::Uri& uri);

  SAL::Mutex m_lock;
  SAL::SmartPtr<SIP::SIPStack> m_stack SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity SAL_GUARDED_BY(m_lock);
  SIP::SIPClient* m_pClient SAL_GUARDED_BY(m_lock) = nullptr;
  SAL::Map<SAL::aString, Individual> m_individual SAL_GUARDED_BY(m_lock){17};
  SIP::SDPMediaDescription m_mediaA SAL_GUARDED_BY(m_lock);
  SIP::SDPMediaDescription m_mediaB SAL_GUARDED_BY(m_lock);
  int m_retry403Count SAL_GUARDED_BY(m_lock) = 0;
  bool m_registered = false;  // in the transaction manager's handler list (constructor and quit only)
};

// The capabilities enabler as the client sees it: the calls the client makes
// on it. The RCS library installs the factory that makes the enabler
// (RcseCapabilitiesImpl::installFactory); without one the client has none.
// Entered from the client's threads (state changes, queries) and the phone
// side.
class RcseCapabilities : public virtual RefCounter {
 public:
  // State flag set by the client after a successful validation.
  static constexpr uint32_t kStateValidated = 0x4;
  // Capability bit of instant messaging.
  static constexpr uint32_t kCapInstantMessaging = 0x40;

  // Makes the enabler for a client (with the client's options manager) into `out`.
  using Factory = void (*)(SAL::SmartPtr<RcseCapabilities>& out, SIP::SIPClient* client,
                           OptionsManagerImpl* optionsManager);
  static void setFactory(Factory factory);
  // The installed factory's enabler for the client; null without a factory.
  static SAL::SmartPtr<RcseCapabilities> create(SIP::SIPClient* client, OptionsManagerImpl* optionsManager);

  ~RcseCapabilities() override = default;

  virtual void setClient(SIP::SIPClient* client) = 0;
  virtual void quit() = 0;
  virtual void setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) = 0;
  virtual SAL::SmartPtr<SIP::SIPStackIdentity> getIdentity() = 0;
  // The client became registered.
  virtual void onRegistered() = 0;
  // A capability query of the URI (flags as the enabler's queryUri).
  virtual void queryUri(const SIP::Uri& uri, uint32_t flags) = 0;
  // Queries again, but not sooner than "RCSe.MinTimeBetweenQueries" ms
  // (default 2000) after the previous query of the URI; whether it queued one.
  virtual bool queryUriDeferred(const SIP::Uri& uri, int64_t nowMs) = 0;
  // The cached capability mask of the URI (0 when none).
  virtual uint32_t getCachedCapabilities(const SIP::Uri& uri) = 0;
  // A session with the contact failed: state 2 reports it unreachable at timeMs.
  virtual void markFailedCall(const SIP::Uri& uri, int32_t state, int64_t timeMs) = 0;
  // The own feature tags (after a change of technology or of the own tags).
  virtual void setMyCapabilities(const SAL::Array<SAL::aString>& tags) = 0;
  // Appends the own feature tags.
  virtual void getMyCapabilities(SAL::Array<SAL::aString>& tags) = 0;
  virtual uint32_t getStateFlags() = 0;
  virtual void setStateFlags(uint32_t flags) = 0;
};

}  // namespace RCS
