#pragma once
// RCS::RcseCapabilitiesImpl: capability discovery and publication. Learns
// which RCS services each contact supports (OPTIONS through the options
// manager, or presence subscriptions), keeps the answers in
// "servicecaps.db3", tells its listener when a contact's capabilities change,
// polls the address book in the background and publishes the user's own
// capabilities.
//
// Threads: OPTIONS answers, subscription results and notifications arrive on
// the socket-queue thread; timers on the client's timer thread; the API on
// the phone side's threads; state changes on the client's threads; the
// contact-list reload on the worker thread "reloadContactList". m_lock
// guards the queues, the pending maps and the configuration values; m_dbLock
// the database; m_publishLock the publication fields. When two are held,
// m_lock was taken first. The listener and the contact-list provider are
// called with none of them held.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/OS/WorkerThreadObject.h"
#include "Enablers/Presence/impl/PresenceManager.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "SIP/UA/Publisher.h"
#include "SIP/UA/Subscription.h"

namespace SIP {
class UriFormatterImpl;
}

namespace RCS {

// Maps keyed by a URI's address (parameters and letter case do not count).
template <class V>
using UriMap = SAL::Map<SIP::Uri, V, SIP::UriAddressKey>;

// The enabler's own capability bits above the options manager's.
enum : uint32_t {
  CAP_VOLTE_VOICE_CAPABLE = CAP_VOLTE_VOICE_CAP,
  CAP_VOLTE_VIDEO_CAPABLE = CAP_VOLTE_VIDEO_CAP,
};

// The phone side's view of the address book. Called on the enabler's worker
// thread (getContactsUris) and on the thread that starts or ends a polling
// cycle (the poll events).
class ContactListProvider : public virtual RefCounter {
 public:
  ~ContactListProvider() override = default;
  // With the contact ids parallel to the URIs; this form asks the two-argument
  // one and leaves the ids empty.
  virtual bool getContactsUris(SAL::Array<SIP::Uri>& uris, SIP::UriFormatterImpl* formatter,
                               SAL::Array<SAL::aString>& ids) {
    (void)ids;
    return getContactsUris(uris, formatter);
  }
  virtual bool getContactsUris(SAL::Array<SIP::Uri>& uris, SIP::UriFormatterImpl* formatter) = 0;
  virtual void onPollStarted(int32_t queued) { (void)queued; }
  virtual void onPollProgress(int32_t remaining) { (void)remaining; }
  virtual void onPollEnded() {}
};

// Told of contacts' capabilities; called with no lock of the enabler held,
// on the thread of the answer (socket queue, timer, worker or caller).
class RcseCapabilitiesListener : public virtual RefCounter {
 public:
  ~RcseCapabilitiesListener() override = default;
  virtual void onCapsChanged(const SIP::Uri& uri, uint32_t newCaps, uint32_t oldCaps) = 0;
  virtual void onCapsReceived(const SIP::Uri& uri, bool success) = 0;
  virtual void onMyCapsChanged(uint32_t caps) = 0;
  virtual void onContactsChanged() {}
};

// Told the outcome of a contact sweep, on the socket-queue or timer thread.
class ContactSweepListener : public virtual RefCounter {
 public:
  ~ContactSweepListener() override = default;
  virtual void onSweepResults(const UriMap<uint32_t>& results) = 0;
  virtual void onSweepFailed() = 0;
};

class ContactSweepImpl;

// One cache row.
struct CapsRow {
  SIP::Uri uri;
  SAL::aString uids;
  SAL::aString phonenum;
  int64_t timestamp = -1;
  uint32_t caps = 0;
};

class RcseCapabilitiesImpl : public RcseCapabilities,
                             public SAL::TimerHandler,
                             public OptionsListener,
                             public SIP::SubscriptionListener,
                             public SAL::HandlerHolder<RcseCapabilitiesListener>,
                             public SIP::PresenceHandler,
                             public SIP::PresenceCapabilities,
                             public ContactSweepListener,
                             public SIP::ClientStateListener,
                             public SIP::ClientConfigurationListener,
                             public SAL::WorkerThreadObject {
 public:
  // Makes the SIP client create the enabler through this class.
  static void installFactory();
  static void create(SAL::SmartPtr<RcseCapabilities>& out, SIP::SIPClient* client, OptionsManagerImpl* options);

  RcseCapabilitiesImpl(SAL::SmartPtr<RcseCapabilities>& out, SIP::SIPClient* client, OptionsManagerImpl* options);
  ~RcseCapabilitiesImpl() override;

  // ---- the client's calls (RcseCapabilities)
  void setClient(SIP::SIPClient* client) override;
  void quit() override;
  void setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) override;
  SAL::SmartPtr<SIP::SIPStackIdentity> getIdentity() override;
  void onRegistered() override;
  void queryUri(const SIP::Uri& uri, uint32_t flags) override;
  bool queryUriDeferred(const SIP::Uri& uri, int64_t nowMs) override;
  uint32_t getCachedCapabilities(const SIP::Uri& uri) override;
  void markFailedCall(const SIP::Uri& uri, int32_t state, int64_t timeMs) override;
  void setMyCapabilities(const SAL::Array<SAL::aString>& tags) override;
  void getMyCapabilities(SAL::Array<SAL::aString>& tags) override;
  uint32_t getStateFlags() override;
  void setStateFlags(uint32_t flags) override;

  // ---- the API
  void init(ContactListProvider* provider);
  using SAL::WorkerThreadObject::start;
  using SAL::WorkerThreadObject::stop;
  void start();
  void stop();
  void suspendPolling();
  void resumePolling();
  uint32_t getMyCapabilities();
  void refreshContactList();
  void queryUris(const SAL::Array<SIP::Uri>& uris);
  void queryUriNow(const SIP::Uri& uri);
  // 0 no row, 1 stale row, 2 fresh row.
  int32_t getCaps(const SIP::Uri& uri, uint32_t& caps);
  bool isImCapAlwaysOn();
  bool isFtCapAlwaysOn();
  bool isFtHttpCapAlwaysOn();
  void getContactsWithCaps(uint32_t mask, SAL::List<CapsRow>& rows);
  SIP::Uri formatSipUriFromPhoneNumber(const char* text);
  void setIndividualCaps(const SIP::Uri& uri, const SAL::Array<SAL::aString>* include,
                         const SAL::Array<SAL::aString>* exclude);
  void setListener(RcseCapabilitiesListener* listener) { setHandler(listener); }

  // ---- called directly
  int32_t kickPolling();
  void reportUnreachable(const SIP::Uri& uri);
  void onOmaReconfigured(SIP::ClientConfigurationObject* configuration);

  // ---- queries and the poll queue
  static bool isQueryableUri(const SIP::Uri& uri);
  bool canSend();
  bool canQueryAgain(const SIP::Uri& uri, int32_t windowSeconds, uint32_t flags);
  // False when the question could not leave: an OPTIONS the options manager
  // could not hand to the stack gets neither an answer nor a time-out.
  bool sendQuery(const SIP::Uri& uri, int32_t method);
  // A pending question whose query could not leave ends at once as a
  // failure that learned nothing about the contact (nothing is stored,
  // the listener hears of it) and frees its place among the pending ones.
  void unsentQuery(const SIP::Uri& uri);
  // Questions of the poll queue whose query could not leave, freed from the
  // pending ones under the lock: each told to the listener as failed (the
  // lock let go).
  void tellUnsent(const SAL::Array<SIP::Uri>& uris, const char* where) SAL_EXCLUDES(m_lock);
  void addPollRequest(const SIP::Uri& uri, int32_t isExplicit, bool atHead);
  bool removePollRequest(const SIP::Uri& uri);
  bool isInPollQueue(const SIP::Uri& uri);
  int32_t pollQueueSize();
  void clearPollQueue();
  int32_t pendingCount();
  // The 200s kept for subscriptions whose record is not stored yet.
  int32_t earlySubscribeReplyCount();
  void runNextRequest();
  void subscribeList();
  int32_t onServiceReply(const SIP::Uri& uri);
  void finishSubscribe(const SAL::aString& id);

  // ---- answers
  void storeCaps(const SIP::Uri& uri, uint32_t caps, uint32_t keep, int64_t timeMs);
  void onServiceDiscovery(const SIP::Uri& contact, const SAL::Array<SAL::aString>& tags, int64_t timestamp) override;
  void onServiceDiscoveryFailed(const SIP::Uri& contact, int32_t result, int64_t timeMs) override;
  // One presence document of a contact (the subscription may be null).
  // trusted: the presence manager vouched for its entity.
  void handlePresenceDocument(SIP::Subscription* subscription, const SAL::aString& body, bool trusted = false);
  // A contact whose OPTIONS answer offered discovery by presence is now in
  // the user's anonymous-fetch list: its kept tags become its capabilities
  // (the owner and the watcher info are not used).
  void onListEntryAdded(const SIP::Uri& owner, SIP::WatcherInfo* info, const SIP::Uri& uri);

  // ---- the cache database
  void openDb() SAL_REQUIRES(m_dbLock);
  void checkDbVersion() SAL_REQUIRES(m_dbLock);
  void closeDb() SAL_REQUIRES(m_dbLock);
  SAL::aString getDbPath();
  // False stops the walk.
  using RowCallback = bool (*)(const CapsRow& row, RcseCapabilitiesImpl* self, void* context);
  void selectContacts(RowCallback callback, void* context, uint32_t mask);
  uint32_t getCapsOrElse(const SIP::Uri& uri, int64_t& timestamp);
  void updateCaps(const SIP::Uri& uri, uint32_t caps, int64_t timeMs);
  void createUriIfNotExists(const SIP::Uri& uri, const SAL::Array<SAL::aString>* ids);
  void removeUris(const SAL::Array<SIP::Uri>& uris);
  void updatePhoneNumbers(const UriMap<SAL::aString>& numbers);
  void updateUids(const UriMap<SAL::Array<SAL::aString>>& uids);
  void setLastPollTime(int64_t timeMs);
  void loadLastPolling();
  int64_t getLastPollTime();

  // ---- publication of the own capabilities
  // False when publishing is disabled, there is no presence manager, or it refused.
  bool publishServCaps();
  void publishVolteCapsAndForget(bool dp, bool audio, bool video, int32_t expires);
  // PresenceCapabilities: the presence manager asks for these while it builds
  // the user's document (on the thread that publishes).
  // The service tuples of the own capabilities into the user's document.
  void addServCapsToPresenceDoc(SIP::UserPresence& document, SIP::Publication* publication) override;
  // The last document before sign-out; true when it holds a tuple.
  bool addOfflineServCapsToPresenceDoc(SIP::UserPresence& document, SIP::Publication* publication) override;
  // The presence parts of the manager's list NOTIFYs come here (onRLSNotify).
  SIP::SubscriptionListener* getSubscriptionListener() override { return this; }
  static bool tagsDiffer(const SAL::Array<SAL::aString>& a, const SAL::Array<SAL::aString>& b);
  // PresenceHandler (socket-queue thread)
  void onPresenceStateChange(int oldState, int newState) override;
  void onPublishFailed(SAL::SmartPtr<SIP::Publication> publication, SIP::MessagePtr& response) override;

  // ---- the contact sweep's results (socket-queue or timer thread)
  void onSweepResults(const UriMap<uint32_t>& results) override;
  void onSweepFailed() override;
  SAL::SmartPtr<ContactSweepImpl> getContactSweep();

  // ---- polling and reload
  void setupNextPoll();
  void reloadContactList();
  void reloadContactListAsync();

  // TimerHandler (timer thread)
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;
  // SubscriptionListener (socket-queue thread)
  void onSubscribeSuccessful(SIP::Subscription* subscription, SIP::MessagePtr& response,
                             SIP::MessagePtr& request) override;
  void onSubscribeFailed(SIP::Subscription* subscription, SIP::MessagePtr& response, SIP::MessagePtr& request) override;
  void onSubscriptionTerminated(SIP::Subscription*, SIP::MessagePtr&) override {}
  void onNotify(SIP::Subscription* subscription, SIP::MessagePtr& notify) override;
  void onRLSNotify(SIP::Subscription* subscription, const SIP::Uri& entity, const SIP::SimpleMessage& part) override;
  void onRLMINotify(SIP::Subscription*, const SIP::SimpleMessage&) override {}
  // ClientStateListener (client's threads)
  void onClientStateChange(int32_t oldState, int32_t newState) override;
  // ClientConfigurationListener: a later provisioning document was applied
  // (on the thread that applied it); listened to from start to quit.
  void onConfigurationChanged(SIP::ClientConfigurationObject* configuration) override {
    onOmaReconfigured(configuration);
  }

 protected:
  void workerThread() override { reloadContactListAsync(); }

 private:
  struct PollRequest {
    SIP::Uri uri;  // as asked
    SIP::Uri key;  // normalised: the key of the queue index and the pending map
    int32_t isExplicit = 0;
  };
  struct PendingSubscribe {
    SAL::aString id;
    SAL::Array<SIP::Uri> uris;
    SAL::TimerToken timer{"NOTIFY TIMEOUT", true};
  };
  // What came for a subscription whose pending record was not stored yet.
  struct EarlySubscribeEvents {
    SAL::aString id;
    SIP::SubscriptionPtr subscription;
    std::vector<SAL::aString> documents;  // presence documents of its NOTIFYs, in order
    bool finished = false;                // a NOTIFY ended it
    bool failed = false;                  // its SUBSCRIBE was refused
  };
  struct RecentQuery {
    int64_t timeMs = 0;
    SIP::Uri uri;
  };
  struct ReloadState;
  class ListEntryCallback;
  static bool reloadRow(const CapsRow& row, RcseCapabilitiesImpl* self, void* context);
  static bool collectRow(const CapsRow& row, RcseCapabilitiesImpl* self, void* context);

  SAL::SmartPtr<SIP::SIPClient> clientRef();
  SAL::SmartPtr<OptionsManagerImpl> optionsRef();
  SAL::SmartPtr<ContactListProvider> providerRef();
  SIP::Uri normalize(const SIP::Uri& uri);
  bool isOwnUri(const SIP::Uri& uri);
  bool isTimerArmed(SAL::TimerToken& token);
  void armTimer(SAL::TimerToken& token, uint32_t delayMs, void* arg = nullptr);
  void cancelTimer(SAL::TimerToken& token);
  int32_t readDiscoveryMechanism();
  void addPollRequestLocked(const SIP::Uri& uri, const SIP::Uri& key, int32_t isExplicit, bool atHead)
      SAL_REQUIRES(m_lock);
  sqlite3_stmt* prepareLocked(sqlite3_stmt*& slot, const char* sql) SAL_REQUIRES(m_dbLock);
  bool execLocked(const char* sql) SAL_REQUIRES(m_dbLock);
  void pollEnded();
  // True when the subscription has no record while a SUBSCRIBE is leaving:
  // what came for it is kept for later (the caller fills the entry).
  bool deferForRecordLocked(const SAL::aString& id, SIP::Subscription* subscription,
                            EarlySubscribeEvents*& events) SAL_REQUIRES(m_lock);
  void replayEarly(std::vector<EarlySubscribeEvents>& events);
  void subscriptionFailed(SIP::Subscription* subscription);
  SIP::PresenceManagerPtr presenceManager();
  SAL::SmartPtr<SIP::Publication> presencePublication(const SIP::PresenceManagerPtr& manager, bool& succeeded);
  bool publishNow(const SIP::PresenceManagerPtr& manager);
  void addServiceTuple(SIP::UserPresence& document, const char* id, bool open, const char* version,
                       const char* description);

  std::atomic<bool> m_quitting{false};
  SAL::Mutex m_lock;
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<ContactListProvider> m_contactProvider SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<OptionsManagerImpl> m_optionsManager SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<ContactSweepImpl> m_contactSweep SAL_GUARDED_BY(m_lock);
  uint32_t m_sweepFlags SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_sweepValidity SAL_GUARDED_BY(m_lock) = 0;
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;  // set at construction, kept until destruction
  SAL::TimerToken m_nextRepollTimer{"NEXT_REPOLL", true};
  SAL::TimerToken m_nextEventTimer{"NEXT_EVENT", true};
  SAL::TimerToken m_UpdateContactsTimer{"UPDATE_CONTACTS", true};
  SAL::TimerToken m_publishTimer{"PUBLISH_SERVCAPS", true};
  UriMap<int32_t> m_PendingRequests SAL_GUARDED_BY(m_lock){31};
  // The tags of an OPTIONS answer, kept while the contact is being added to
  // the presence list.
  UriMap<SAL::Array<SAL::aString>> m_OptionsTagsByUri SAL_GUARDED_BY(m_lock){7};
  SAL::List<RecentQuery> m_RecentQueries SAL_GUARDED_BY(m_lock);
  SAL::Map<SAL::aString, PendingSubscribe*> m_PendingSubscribes SAL_GUARDED_BY(m_lock){7};
  // Call-IDs of subscriptions whose 200 came before their pending record was
  // stored (the SUBSCRIBE leaves without the lock): the record arms its
  // "NOTIFY TIMEOUT" as it is stored.
  std::set<std::string> m_EarlySubscribeReplies SAL_GUARDED_BY(m_lock);
  // SUBSCRIBEs being handed to the subscription manager with the lock let go.
  int32_t m_subscribesSending SAL_GUARDED_BY(m_lock) = 0;
  // By Call-ID, the NOTIFYs and failures of subscriptions not recorded while
  // a SUBSCRIBE was leaving: handled as the record is stored, or, for a
  // subscription that has none, once no SUBSCRIBE is leaving.
  std::map<std::string, EarlySubscribeEvents> m_EarlySubscribeEvents SAL_GUARDED_BY(m_lock);
  SAL::List<PollRequest> m_PollQueueX SAL_GUARDED_BY(m_lock);
  UriMap<int32_t> m_PollQueueZ SAL_GUARDED_BY(m_lock){31};
  int64_t m_capInfoExpiry SAL_GUARDED_BY(m_lock) = 900000;
  int32_t m_msgCapValidity SAL_GUARDED_BY(m_lock) = 0;
  SAL::aString m_imsi SAL_GUARDED_BY(m_lock);
  int64_t m_pollingPeriod SAL_GUARDED_BY(m_lock) = 0;
  uint32_t m_OfflineCapsMask SAL_GUARDED_BY(m_lock) = 0x400880;
  bool m_optionsEnabled SAL_GUARDED_BY(m_lock) = true;
  bool m_pollInProgress SAL_GUARDED_BY(m_lock) = false;
  bool m_suspended SAL_GUARDED_BY(m_lock) = false;
  bool m_firstContactLoad SAL_GUARDED_BY(m_lock) = true;
  bool m_imCapAlwaysOn SAL_GUARDED_BY(m_lock) = false;
  bool m_ftCapAlwaysOn SAL_GUARDED_BY(m_lock) = false;
  bool m_ftHttpCapAlwaysOn SAL_GUARDED_BY(m_lock) = false;
  int32_t m_discoveryMechanism SAL_GUARDED_BY(m_lock) = 1;
  int32_t m_queryMethod SAL_GUARDED_BY(m_lock) = 1;
  int32_t m_pollReason SAL_GUARDED_BY(m_lock) = 0;
  int64_t m_updateContactsDeadline SAL_GUARDED_BY(m_lock) = 0;
  uint32_t m_stateFlags SAL_GUARDED_BY(m_lock) = 0;
  UriMap<int64_t> m_deferredQueries SAL_GUARDED_BY(m_lock){17};
  SAL::SmartPtr<SIP::ClientConfigurationObject> m_configuration SAL_GUARDED_BY(m_lock);

  // The publication fields: written by commands, read on the stack's threads.
  SAL::Mutex m_publishLock;
  int64_t m_lastPublishTime SAL_GUARDED_BY(m_publishLock) = 0;
  uint32_t m_lastPublishedCaps SAL_GUARDED_BY(m_publishLock) = 0;
  int32_t m_lastPublishedTech SAL_GUARDED_BY(m_publishLock) = 0;
  bool m_overridePublish SAL_GUARDED_BY(m_publishLock) = false;
  int32_t m_overrideExpires SAL_GUARDED_BY(m_publishLock) = 0;
  SAL::Array<SAL::aString> m_overrideTags SAL_GUARDED_BY(m_publishLock);
  bool m_publishPending SAL_GUARDED_BY(m_publishLock) = false;
  bool m_publishDisabled SAL_GUARDED_BY(m_publishLock) = false;

  SAL::Mutex m_dbLock;
  sqlite3* m_db SAL_GUARDED_BY(m_dbLock) = nullptr;
  sqlite3_stmt* m_selectCaps SAL_GUARDED_BY(m_dbLock) = nullptr;
  sqlite3_stmt* m_selectAll SAL_GUARDED_BY(m_dbLock) = nullptr;
  sqlite3_stmt* m_selectMasked SAL_GUARDED_BY(m_dbLock) = nullptr;
  sqlite3_stmt* m_updatePhone SAL_GUARDED_BY(m_dbLock) = nullptr;
  sqlite3_stmt* m_updateIds SAL_GUARDED_BY(m_dbLock) = nullptr;
  sqlite3_stmt* m_insert SAL_GUARDED_BY(m_dbLock) = nullptr;
  sqlite3_stmt* m_updateCaps SAL_GUARDED_BY(m_dbLock) = nullptr;
  int64_t m_lastPollTime SAL_GUARDED_BY(m_dbLock) = 0;
};

}  // namespace RCS
