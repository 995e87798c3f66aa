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

// Entered from the client's threads; the table has its own lock, the
// listener slot its own, the client pointer follows the client's
// single-command rule. setHandler replaces the listener it holds.
class OptionsManagerImpl : public KnownTagTable, public SAL::HandlerHolder<OptionsListener> {
 public:
  explicit OptionsManagerImpl(SIP::SIPStack* stack);
  ~OptionsManagerImpl() override;

  // The client it answers for (null detaches it; not a counted reference:
  // the client clears it in quit).
  void setClient(SIP::SIPClient* client) { m_pClient = client; }
  SIP::SIPClient* getClient() const { return m_pClient; }
  // Lets go of the listener, the stack and the client.
  void quit();

  // One feature-tag text of the tags: with "Options.Compatability" 0, the
  // IARI values and the ICSI values are merged into one tag each (their
  // quoted values joined with ","), after the other tags; otherwise the
  // tags as they are. Joined with ";".
  static SAL::aString combineFeatureTags(const SAL::Array<SAL::aString>& tags);

 private:
  SAL::SmartPtr<SIP::SIPStack> m_stack;
  SIP::SIPClient* m_pClient = nullptr;
};

// Entered from the client's threads (state changes, queries) and the
// phone side; its lock guards every member.
class RcseCapabilitiesImpl : public virtual RefCounter {
 public:
  // State flag set by the client after a successful validation.
  static constexpr uint32_t kStateValidated = 0x4;
  // Capability bit of instant messaging.
  static constexpr uint32_t kCapInstantMessaging = 0x40;

  explicit RcseCapabilitiesImpl(SIP::SIPClient* client);
  ~RcseCapabilitiesImpl() override;

  void setClient(SIP::SIPClient* client);
  void quit();

  // The client became registered.
  void onRegistered();
  // Queues a capability query of the URI (the client passes flag 0).
  void queryUri(const SIP::Uri& uri, int32_t flag);
  // Queries again, but not sooner than "RCSe.MinTimeBetweenQueries" ms
  // (default 2000) after the previous query of the URI; whether it queued one.
  bool queryUriDeferred(const SIP::Uri& uri, int64_t nowMs);
  // The capability bits last learnt for the URI (0 when none).
  uint32_t getCachedCapabilities(const SIP::Uri& uri);
  void setCachedCapabilities(const SIP::Uri& uri, uint32_t caps);
  // Records that the remote was last seen in a state at a time.
  void markFailedCall(const SIP::Uri& uri, int32_t state, int64_t timeMs);
  void setMyCapabilities(const SAL::Array<SAL::aString>& tags);
  void getMyCapabilities(SAL::Array<SAL::aString>& tags);
  void setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity);
  SAL::SmartPtr<SIP::SIPStackIdentity> getIdentity();
  uint32_t getStateFlags();
  void setStateFlags(uint32_t flags);

  // What the client asked so far (the queued queries in order, and how many
  // times it reported registration).
  void getQueuedQueries(SAL::Array<SIP::Uri>& uris);
  int32_t getRegisteredCount();
  bool isQuit();

 private:
  struct Remote {
    uint32_t caps = 0;
    int64_t lastQueryMs = -1;
    int32_t lastState = 0;
    int64_t lastSeenMs = 0;
  };
  Remote& remoteLocked(const SIP::Uri& uri) SAL_REQUIRES(m_lock);

  SAL::Mutex m_lock;
  SIP::SIPClient* m_pClient SAL_GUARDED_BY(m_lock) = nullptr;
  SAL::Map<SAL::aString, Remote> m_remotes SAL_GUARDED_BY(m_lock){17};
  SAL::Array<SIP::Uri> m_queued SAL_GUARDED_BY(m_lock);
  SAL::Array<SAL::aString> m_myTags SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity SAL_GUARDED_BY(m_lock);
  uint32_t m_stateFlags SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_registeredCount SAL_GUARDED_BY(m_lock) = 0;
  bool m_quit SAL_GUARDED_BY(m_lock) = false;
};

}  // namespace RCS
