#pragma once
// Watcher information and the owner's presence permissions: who subscribes
// to the user's presence (the "presence.winfo" event package) and which
// watchers may see it (the pres-rules document on the XDMS).
//
// - WatcherInfo: the record kept per owner: the watchers the presence server
//   reported and the owner's permission lists with the default permission.
// - WatcherInfoManagerImpl: the base of the watcher-info managers: subscribes
//   to watcher information, reads the watcherinfo NOTIFYs, keeps one record
//   per owner, fetches the pres-rules document and re-provisions it when the
//   concrete manager rejects it.
// - PresRulesDelegate: the XCAP listener of every pres-rules request.
//
// Threads: NOTIFYs and XCAP answers arrive on the socket-queue thread,
// permission changes come from the presence manager's callers. m_lock guards
// the record table and the records' lists and watchers; no lock is held
// while a handler, a listener or an XCAP or SIP request is called.
#include <tinyxml.h>

#include <cstdint>

#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/UA/Subscription.h"
#include "SIP/UA/XCAPAuthenticatingClient.h"

namespace SIP {

enum WatcherPermission : int32_t {
  WatcherPermission_Invalid = -1,
  WatcherPermission_Allow = 0,
  WatcherPermission_Block = 10,
  WatcherPermission_PoliteBlock = 20,
  WatcherPermission_Confirm = 30,
  WatcherPermission_Revoked = 40,
  WatcherPermission_BasicSPI = 50,
  WatcherPermission_AnonymousFetch = 70,
  WatcherPermission_Poll = 80,
  WatcherPermission_PollBasicSPI = 90,
};
// "allow", "block", "polite-block", "confirm" without regard to case; any
// other text (null too) is Invalid.
int32_t watcherPermissionFromText(const char* text);
// "allow", "block", "polite-block" for 0, 10, 20; "" otherwise.
const char* watcherPermissionToText(int32_t permission);
// The process-wide default permission of new records (Confirm until the
// basic_allow mode sets Allow).
int32_t getDefaultWatcherPermission();
void setDefaultWatcherPermission(int32_t permission);

struct WatcherEntry {
  SAL_RELOCATABLE(WatcherEntry)
  aString m_status;
  SipUri m_uri;
};

class WatcherInfo;

// Told about watcher information, on the socket-queue thread.
class WatcherInfoHandler : public virtual RefCounter {
 public:
  virtual void onWatcherInfo(const Uri& owner, WatcherInfo* info) = 0;
  virtual void onWatcherRejected(const Uri& owner, const Uri& watcher) = 0;
};

// Results of rules requests and permission changes, on the socket-queue
// thread (or the caller's thread when nothing was sent).
class WatcherPermissionListener : public virtual RefCounter {
 public:
  virtual void onPresenceRulesLoaded(const Uri& owner, WatcherInfo* info) = 0;
  virtual void onPermissionsUpdated(const Uri& owner, WatcherInfo* info) = 0;
  virtual void onPermissionsFailed(const Uri& owner, WatcherInfo* info, const Uri& watcher) = 0;
  // A fetch of the rules failed; only a listener that waits for the rules to
  // go on (a change asked for before they were loaded) needs to hear of it.
  virtual void onPresenceRulesFetchFailed(const Uri&, WatcherInfo*) {}
};

class WatcherInfo : public virtual RefCounter {
 public:
  // Empties the permission lists; the default permission becomes the
  // process-wide one.
  virtual void resetPresenceRules() = 0;

  bool m_rulesLoaded = false;
  SAL::SmartPtr<WatcherInfoHandler> m_handler;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SubscriptionPtr m_subscription;
  UriAddressMap<WatcherEntry> m_watchers{17};
  SipUri m_owner;
  int32_t m_defaultPermission = WatcherPermission_Confirm;
  SAL::Array<Uri> m_allow;
  SAL::Array<Uri> m_block;
  SAL::Array<Uri> m_revoked;
  SAL::Array<Uri> m_politeBlock;
  SAL::Array<Uri> m_basicSpi;
  SAL::Array<Uri> m_poll;
  SAL::Array<Uri> m_pollBasicSpi;
};

class WatcherInfoImpl : public WatcherInfo {
 public:
  explicit WatcherInfoImpl(const Uri& owner);
  ~WatcherInfoImpl() override;
  void resetPresenceRules() override;
};

using WatcherInfoPtr = SAL::SmartPtr<WatcherInfo>;

class WatcherInfoManager : public virtual RefCounter {
 public:
  virtual bool subscribeToWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) = 0;
  virtual bool resubscribeToWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) = 0;
  virtual void fetchPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener, bool autoProvision) = 0;
  virtual bool dropSubscription(const SipUri& owner) = 0;
  virtual bool parsePresenceRules(IdentityPtr identity, HTTPMessage& response, WatcherPermissionListener* listener,
                                  bool autoProvision) = 0;
  virtual void setDefaultPermission_Legacy(IdentityPtr identity, WatcherPermissionListener* listener,
                                           int32_t permission) = 0;
  virtual void onRlmi(IdentityPtr identity, const SimpleMessage& rlmi, PresenceXdmsClientImpl* xdms,
                      void* target) = 0;
  virtual void setWatcherPermission(IdentityPtr identity, const Uri& watcher, WatcherPermissionListener* listener,
                                    int32_t permission) = 0;
  virtual void removeWatcherPermission(IdentityPtr identity, const Uri& watcher, WatcherPermissionListener* listener,
                                       int32_t permission) = 0;
  virtual void provisionPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener) = 0;
  virtual HttpUri getPresRulesUri(const Uri& identityUri) = 0;
  virtual void reset() = 0;
  virtual WatcherInfoPtr getWatcherInfo(const SipUri& owner) = 0;
  virtual WatcherInfoPtr getOrCreateWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) = 0;
  virtual bool isSharingPresenceWith(const Uri&) { return false; }
};

class WatcherInfoManagerImpl : public WatcherInfoManager, public SubscriptionListener {
 public:
  enum Operation : int32_t { Provision = 0, Fetch = 1, Update = 2 };

  // The legacy manager for the basic modes (basic_allow also makes Allow the
  // default permission), the RCS manager for every other mode.
  static SAL::SmartPtr<WatcherInfoManager> createInstance(SIPStack* stack, SubscriptionManager* subscriptions,
                                                          XCAPAuthenticatingClient* xcap,
                                                          PresenceXdmsClientImpl* xdms);
  ~WatcherInfoManagerImpl() override;

  bool subscribeToWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) override;
  bool resubscribeToWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) override {
    return subscribeToWatcherInfo(identity, handler);
  }
  void fetchPresenceRules(IdentityPtr identity, WatcherPermissionListener* listener, bool autoProvision) override;
  bool dropSubscription(const SipUri& owner) override;
  bool parsePresenceRules(IdentityPtr identity, HTTPMessage& response, WatcherPermissionListener* listener,
                          bool autoProvision) override;
  void setDefaultPermission_Legacy(IdentityPtr identity, WatcherPermissionListener* listener,
                                   int32_t permission) override;
  void onRlmi(IdentityPtr, const SimpleMessage&, PresenceXdmsClientImpl*, void*) override {}
  HttpUri getPresRulesUri(const Uri& identityUri) override;
  void reset() override;
  WatcherInfoPtr getWatcherInfo(const SipUri& owner) override;
  WatcherInfoPtr getOrCreateWatcherInfo(IdentityPtr identity, WatcherInfoHandler* handler) override;
  // Checks a fetched document (names in full form) into the record.
  virtual bool parsePresenceRules(IdentityPtr identity, const TiXmlDocument& document, WatcherInfo& info) = 0;

  // SubscriptionListener
  void onSubscribeSuccessful(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscribeFailed(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscriptionTerminated(Subscription*, MessagePtr&) override {}
  void onNotify(Subscription* subscription, MessagePtr& notify) override;
  void onRLSNotify(Subscription*, const Uri&, const SimpleMessage&) override {}
  void onRLMINotify(Subscription*, const SimpleMessage&) override {}

  // Reads a watcherinfo body into the owner's record; the record, or null
  // when the body or the owner is refused.
  WatcherInfoPtr readWatcherInfo(const Uri& owner, const aString& body);
  // The lock that guards the records' lists and watchers.
  SAL::Mutex& recordLock() SAL_RETURN_CAPABILITY(m_lock) { return m_lock; }
  SAL::SmartPtr<XCAPAuthenticatingClient> getXcap() SAL_EXCLUDES(m_lock);
  // The content type of pres-rules PUTs ("XDMS.UTF8").
  static aString presRulesContentType();

 protected:
  WatcherInfoManagerImpl(SIPStack* stack, SubscriptionManager* subscriptions, XCAPAuthenticatingClient* xcap,
                         PresenceXdmsClientImpl* xdms);
  // PUT of a pres-rules document for the identity through a new delegate.
  void putPresRules(IdentityPtr identity, const TiXmlDocument& document, Operation operation,
                    WatcherPermissionListener* listener, bool autoProvision);

  // Copies of the references reset clears (on the quitting thread) while
  // answers, NOTIFYs and timers still read them on theirs.
  SAL::SmartPtr<SIPStack> getStack() SAL_EXCLUDES(m_lock);
  SAL::SmartPtr<SubscriptionManager> getSubscriptionManager() SAL_EXCLUDES(m_lock);
  IdentityPtr getIdentity() SAL_EXCLUDES(m_lock);

  SAL::Mutex m_lock;
  SAL::SmartPtr<SIPStack> m_stack SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SubscriptionManager> m_subscriptionManager SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<PresenceXdmsClientImpl> m_xdmsClient;  // set by the constructor, never replaced
  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcapClient SAL_GUARDED_BY(m_lock);
  UriAddressMap<WatcherInfoPtr> m_watcherInfos SAL_GUARDED_BY(m_lock){17};
  IdentityPtr m_identity SAL_GUARDED_BY(m_lock);
};

// The XCAP listener of one pres-rules request.
class PresRulesDelegate : public XCAPResponseListener {
 public:
  static SAL::SmartPtr<PresRulesDelegate> create(WatcherInfoManagerImpl* manager, WatcherInfoPtr info,
                                                 int32_t operation);
  void onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response, TiXmlDocument& document,
                      int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, IdentityPtr identity, int userValue) override;

  SAL::SmartPtr<WatcherInfoManagerImpl> m_manager;
  SAL::SmartPtr<WatcherPermissionListener> m_listener;
  WatcherInfoPtr m_watcherInfo;
  int32_t m_operation = WatcherInfoManagerImpl::Fetch;
  bool m_autoProvision = true;
};

}  // namespace SIP
