#pragma once
// SIP::PresenceManagerImpl: the presence hub of one SIP client. It follows
// the client's states, downloads the contact lists into Ready, publishes the
// user's live state (and hard state), subscribes to the contacts through the
// resource-list server (or one by one), keeps the contacts' presence with a
// file cache, fetches and uploads avatars, clears revoked contacts, and signs
// out in timed phases before the client unregisters.
//
// Threads: no thread of its own. SIP, HTTP and XCAP results and client state
// changes arrive on the socket-queue thread, timers on the client's timer
// thread, the interface operations on application threads.
// Locks: m_lock guards the contacts' presence and resource states (and the
// RLMI resources of each list subscription); m_stateLock guards the state,
// the queues, the downloads under way, the publications and the references to
// the client's services. Neither is held while handlers, the publisher, the
// subscription manager, the XDMS client or the XCAP client are called.
// m_localLock guards what the manager itself reads and writes of the own
// document (the own NOTIFYs and the hard state change it on the socket
// queue while application threads publish it); it is taken with neither of
// the others held and held only over the document's own work, the
// capabilities object adding its tuples and the hard state copying it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/HardStatePublisher.h"
#include "Enablers/Presence/impl/PresenceManager.h"
#include "Enablers/Presence/impl/RCSWatcherInfo.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "Enablers/Presence/impl/WatcherInfo.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/List.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/UA/Publisher.h"
#include "SIP/UA/Subscription.h"
#include "SIP/UA/XCAPAuthenticatingClient.h"

namespace SIP {

// What the manager asks of the RCS capabilities object: it adds the user's
// service capabilities to the published document and reads the contacts'
// capabilities from the presence parts of list NOTIFYs. Called on the
// manager's calling thread, with no manager lock held.
class PresenceCapabilities : public virtual RefCounter {
 public:
  ~PresenceCapabilities() override = default;
  virtual void addServCapsToPresenceDoc(UserPresence& document, Publication* publication) = 0;
  // The last document before sign-out; true when it holds a service tuple.
  virtual bool addOfflineServCapsToPresenceDoc(UserPresence& document, Publication* publication) = 0;
  // Told of every presence part of the manager's subscriptions whose entity
  // the manager trusts, before the manager's own handling (its onRLSNotify).
  virtual SubscriptionListener* getSubscriptionListener() = 0;
};

class PresenceManagerImpl : public PresenceManager,
                            public PublicationListener,
                            public SubscriptionListener,
                            public DownloadContactsListener,
                            public HTTPResponseListener,
                            public SAL::TimerHandler,
                            public RejectedContactTarget,
                            public ClientStateListener,
                            public HardStateListener,
                            public WatcherInfoHandler,
                            public XdmsListListener {
 public:
  // Makes the manager for the client and hands it to setPresenceManager; the
  // client's capabilities enabler, when it builds presence documents, becomes
  // the manager's capabilities object.
  static void create(SIPClientImpl* client);
  // Installs create as the client library's presence factory.
  static void installFactory();

  PresenceManagerImpl(SAL::SmartPtr<PresenceManagerImpl>& out, SIPClientImpl* client);
  ~PresenceManagerImpl() override;

  // The capabilities object (null: none; nothing is added to documents).
  void setCapabilities(PresenceCapabilities* capabilities);

  // ---- PresenceManager
  void init() override;
  void quit() override;
  int getState() override;
  void addHandler(PresenceHandler* handler) override;
  void removeHandler(PresenceHandler* handler) override;
  void addStateListener(PresenceHandlerPtr listener) override;
  void removeStateListener(PresenceHandlerPtr listener) override;
  void publishAndSignOut() override;
  SAL::SmartPtr<Subscription> subscribe(const Uri& resource, const SAL::Array<aString>& accepts, const char* event,
                                        int expires, SubscriptionListener* listener) override;
  SAL::SmartPtr<Subscription> subscribe(const Uri& resource, const char* accept, const char* event, bool list,
                                        int expires, SubscriptionListener* listener) override;
  bool unsubscribe(const Uri& resource, const char* event) override;
  SAL::SmartPtr<Subscription> subscribeToPollList() override;
  SAL::SmartPtr<Publisher> getPublisher() override;
  bool fetchHardState(HardStateListener* listener) override;
  bool fetchPresenceRules(WatcherPermissionListener* listener) override;
  bool subscribeToWatcherInfo(WatcherInfoHandler* handler) override;
  SAL::SmartPtr<WatcherInfoManager> getWatcherInfoManager() override;
  SAL::SmartPtr<BuddyListEntry> getBuddyList() override;
  SAL::SmartPtr<BuddyListEntry> getDefaultList() override;
  void downloadAvatar(SAL::SmartPtr<UserPresence> presence) override;
  bool uploadAvatar(const char* path) override;
  aString getTempUploadAvatarPath() override;
  aString getAvatarFolder() override;
  bool publishLocalPresence() override;
  void publishWhenReady() override;
  SAL::SmartPtr<UserPresence> getLocalPresence() override;
  SAL::SmartPtr<UserPresence> getUserPresence(const Uri& contact) override;
  void getPresences(PresenceMap& out) override;
  bool isPresenceEnabled() override { return m_presenceEnabled.load(); }
  bool isPublishEnabled() override { return m_publishEnabled.load(); }
  bool isXdmsEnabled() override { return m_xdmsEnabled.load(); }
  SAL::SmartPtr<PresenceXdmsClientImpl> getXdmsClient() override;
  SAL::SmartPtr<XCAPClient> getXcapClient() override;
  bool isDefaultListSubscribed() override;
  void setOfflinePresence() override;
  aString getDisplayName(const Uri& contact) override;
  SAL::SmartPtr<SIPStackIdentity> getStackIdentity() override;
  void downloadContacts() override;
  SAL::SmartPtr<UserPresence> getLiveStatePresence() override;

  // ---- outside the interface
  // Gives the manager an XDMS list client made elsewhere (init then keeps it).
  void setXdmsClient(SAL::SmartPtr<PresenceXdmsClientImpl> xdms);
  void clearPresences();
  SAL::SmartPtr<HardStatePublisherImpl> getHardStateManager();
  void setAvatarFolder(const char* folder);
  // Whether the client's discovery mechanism is presence, rfc5367 or fetchonly.
  bool usesPresenceDiscovery();
  static const char* stateText(int state);
  // The avatar file of a document's icon in the folder (empty for none).
  static aString avatarFileName(const aString& folder, const UserPresence* presence);
  // The cache file of a contact (empty for an invalid URI).
  aString cacheFileName(const Uri& contact);
  void cacheUserPresence(const Uri& contact, UserPresence& presence);
  void loadCachedPresence(SAL::SmartPtr<SIPStackIdentity> identity);
  void subscribeToLists();
  void subscribeToLists2();
  SAL::SmartPtr<Subscription> subscribeToRlsResource(const Uri& uri, bool anonymous, SubscriptionListener* listener);
  void parseRlmi(Subscription* subscription, const SimpleMessage& part);
  void setRevokedCleanupTimer();
  void cleanupRevoked();
  void signOut(SAL::SmartPtr<Publication> publication, MessagePtr message);
  // The last RLMI state of a resource; false when none.
  bool getResourceState(const Uri& resource, ResourceState& out);

  // ---- PublicationListener (socket-queue or timer thread)
  void onPublishSuccessful(SAL::SmartPtr<Publication> publication, MessagePtr& response, MessagePtr& request) override;
  void onPublishFailed(SAL::SmartPtr<Publication> publication, MessagePtr& response, MessagePtr& request) override;
  // ---- SubscriptionListener (socket-queue or timer thread)
  void onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
  void onSubscribeFailed(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
  void onSubscriptionTerminated(Subscription* subscription, MessagePtr& message) override;
  void onNotify(Subscription* subscription, MessagePtr& notify) override;
  void onRLSNotify(Subscription* subscription, const Uri& entity, const SimpleMessage& part) override;
  void onRLMINotify(Subscription* subscription, const SimpleMessage& part) override;
  // ---- DownloadContactsListener (socket-queue thread)
  void onDownloadContactsSucceeded(IdentityPtr identity, BuddyListEntryPtr tree) override;
  void onDownloadContactsFailed(IdentityPtr identity, const char* text) override;
  // ---- HTTPResponseListener (socket-queue thread)
  int onHTTPResponse(HTTPMessage& request, HTTPMessage& response) override;
  void onHTTPError(HTTPMessage& request) override;
  // ---- TimerHandler (the client's timer thread)
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  // ---- RejectedContactTarget (socket-queue thread): a contact that rejected
  // the user was removed from the lists.
  void onContactRejected(const Uri& contact) override;
  // ---- ClientStateListener (the thread of the client's state change)
  void onClientStateChange(int32_t oldState, int32_t newState) override;
  // ---- HardStateListener (socket-queue thread, or the caller's for a cache)
  void onGetHardState(UserPresence* document) override;
  void onHardStateFailure() override;
  void onPutHardState(UserPresence* document) override;
  void onPutHardStateFailure() override;
  // ---- WatcherInfoHandler (socket-queue thread)
  void onWatcherInfo(const Uri& owner, WatcherInfo* info) override;
  void onWatcherRejected(const Uri& owner, const Uri& watcher) override;
  // ---- XdmsListListener (socket-queue thread)
  void onListChanged(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) override;

 private:
  friend class AvatarDownloadDelegate;
  friend class AvatarUploadDelegate;

  // Copies of the references to the client's services.
  struct Services {
    SAL::SmartPtr<SIPClientImpl> client;
    SAL::SmartPtr<PresenceCapabilities> capabilities;
    SAL::SmartPtr<PresenceXdmsClientImpl> xdms;
    SAL::SmartPtr<Publisher> publisher;
    SAL::SmartPtr<SubscriptionManager> subscriptions;
    SAL::SmartPtr<HardStatePublisherImpl> hardState;
    SAL::SmartPtr<WatcherInfoManager> watcherInfo;
    SAL::SmartPtr<HTTPTransport> http;
    SAL::SmartPtr<SAL::TimerManager> timers;
    SAL::SmartPtr<SIPStack> stack;
    SAL::SmartPtr<XCAPAuthenticatingClient> xcap;
  };
  Services services();
  SAL::SmartPtr<SIPStackIdentity> identity();
  bool isOwnUri(const SAL::SmartPtr<SIPStackIdentity>& identity, const Uri& uri);
  void setState(int state);
  bool setStateSilently(int state);
  // Moves a sign-out on to the state (Idle ends it), handlers told; false,
  // nothing changed, when another thread (the un-publish timer, an answer on
  // the socket queue) has already ended it.
  bool advanceSignOut(int state);
  // Tells the handlers and state listeners of a state change made under
  // m_stateLock (and publishes when the change asked for it).
  void stateChanged(int old, int state, bool publish);
  void armTimer(TimerToken& token, uint32_t delayMs);
  void cancelTimer(TimerToken& token);
  bool isArmed(TimerToken& token);
  void notifyPresenceChanged(const SAL::SmartPtr<UserPresence>& newPresence,
                             const SAL::SmartPtr<UserPresence>& oldPresence);
  void ownAvatarFromHardState(const PersonTuple& hardPerson);
  // A copy of the own document, for those that only read it.
  SAL::SmartPtr<UserPresence> localCopy();
  void sendAvatarGet(const Uri& iconUri, const Uri& entity, const aString& file, bool own);
  // Whether a presence part with this entity may change anything.
  bool isTrustedEntity(Subscription* subscription, const Uri& entity);
  void subscribeNextContact();
  void storeAvatar(const Uri& contact, const aString& file, const aString& body);
  // Puts the picture's path on a copy of the contact's stored document that
  // takes its place (when it is still the one stored under contact); the
  // document handed out stays as it was. False when another took its place.
  bool replaceWithIconPath(const Uri& contact, const SAL::SmartPtr<UserPresence>& presence, const aString& file);

  SAL::Handlers<PresenceHandler> m_handlers{};  // has its own lock

  SAL::Mutex m_stateLock;
  SAL::SmartPtr<SIPClientImpl> m_client SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<PresenceCapabilities> m_RcseMgr SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<PresenceXdmsClientImpl> m_xdmsClient SAL_GUARDED_BY(m_stateLock);
  SAL::Mutex m_localLock;
  SAL::SmartPtr<UserPresence> m_localPresence;  // made by the constructor, never replaced; content: m_localLock
  SAL::SmartPtr<Publisher> m_publisher SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<SubscriptionManager> m_subscriptionMgr SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<HardStatePublisherImpl> m_hardStateMgr SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<WatcherInfoManager> m_watcherInfoMgr SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<HTTPTransport> m_http SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<SAL::TimerManager> m_timerMgr SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<SIPStack> m_Stack SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcap SAL_GUARDED_BY(m_stateLock);
  aString m_finalPublicationKey SAL_GUARDED_BY(m_stateLock);
  // True in Ready; otherwise logs the method's "Wrong state" line (a warning
  // when warn, else information) and answers false.
  bool readyFor(const char* method, bool warn);
  // True once for the answer to the final PUBLISH of a sign-out.
  bool takeFinalPublication(const aString& key);
  aString m_avatarFolder SAL_GUARDED_BY(m_stateLock);
  aString m_presenceCacheFolder;  // set by the constructor
  int m_state SAL_GUARDED_BY(m_stateLock) = 0;
  struct RlsEntry {
    SipUri uri;
    bool anonymous = false;
    SAL::SmartPtr<SubscriptionListener> listener;
  };
  std::deque<RlsEntry> m_rlsQueue SAL_GUARDED_BY(m_stateLock);
  std::deque<Uri> m_contactQueue SAL_GUARDED_BY(m_stateLock);
  // Contact address -> the file its avatar download goes to.
  std::map<std::string, std::string> m_downloadingAvatars SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<Publication> m_publication SAL_GUARDED_BY(m_stateLock);
  // The last body sent on a publication, as compared (see publishLocalPresence).
  SAL::SmartPtr<Publication> m_lastPublication SAL_GUARDED_BY(m_stateLock);
  std::string m_lastPublishedKey SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<Publication> m_finalPublication SAL_GUARDED_BY(m_stateLock);
  MessagePtr m_finalMessage SAL_GUARDED_BY(m_stateLock){nullptr};
  bool m_publishWhenReady SAL_GUARDED_BY(m_stateLock) = false;
  int m_publishExpires SAL_GUARDED_BY(m_stateLock) = -1;
  bool m_quit SAL_GUARDED_BY(m_stateLock) = false;

  // Timers: armed and cancelled under the timer manager's own lock.
  TimerToken m_unsubscribeNotifyTimer{"STATE_UNREGISTERING_UNSUBSCRIBE_NOTIFY", true};
  TimerToken m_unpublishTimer{"STATE_UNREGISTERING_UNPUBLISH", true};
  TimerToken m_subscribeRlsTimer{"SUBSCRIBERLS", true};
  TimerToken m_clearRevokedTimer{"CLEARREVOKED", true};
  TimerToken m_subscribeContactTimer{"SUBSCRIBECONTACT", true};

  std::atomic<bool> m_xdmsEnabled{false};
  std::atomic<bool> m_presenceEnabled{false};
  std::atomic<bool> m_publishEnabled{false};

  SAL::Mutex m_lock;
  std::map<std::string, SAL::SmartPtr<UserPresence>> m_presences SAL_GUARDED_BY(m_lock);
  std::map<std::string, ResourceState> m_resourceStates SAL_GUARDED_BY(m_lock);
  // Call-id of a list subscription -> the resources its RLMI named.
  std::map<std::string, std::set<std::string>> m_rlmiResources SAL_GUARDED_BY(m_lock);

  SAL::Mutex m_stateListenerLock;
  SAL::List<PresenceHandlerPtr> m_stateListeners SAL_GUARDED_BY(m_stateListenerLock);
};

}  // namespace SIP
