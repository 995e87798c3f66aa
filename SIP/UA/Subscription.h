#pragma once
// The subscriber side of SIP event notification (RFC 3265), with resource
// lists (RFC 4662) and SUBSCRIBE requests that carry their own list (RFC
// 5367): one record per subscription, the manager that builds, sends,
// refreshes, retries and ends SUBSCRIBE requests, and the state machine
// driven by answers, NOTIFY requests and dialog events.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"

class TiXmlDocument;

namespace SIP {

class Subscription;

// Outcomes of a subscription. Called on the socket-queue thread (answers,
// NOTIFY requests) or the stack's timer thread (time-outs), with no
// subscription-manager lock held; first on the record's own listener, then on
// the manager-wide one. "Empty" messages have neither method nor status.
class SubscriptionListener : public virtual RefCounter {
 public:
  ~SubscriptionListener() override = default;
  virtual void onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) = 0;
  virtual void onSubscribeFailed(Subscription* subscription, MessagePtr& response, MessagePtr& request) = 0;
  virtual void onSubscriptionTerminated(Subscription* subscription, MessagePtr& message) = 0;
  virtual void onNotify(Subscription* subscription, MessagePtr& notify) = 0;
  // One "application/pidf+xml" part of a list NOTIFY; entity from its Content-ID.
  virtual void onRLSNotify(Subscription* subscription, const Uri& entity, const SimpleMessage& part) = 0;
  // The "application/rlmi+xml" part of a list NOTIFY.
  virtual void onRLMINotify(Subscription* subscription, const SimpleMessage& part) = 0;
};

typedef SAL::SmartPtr<SubscriptionListener> SubscriptionListenerPtr;

// One subscription. The manager changes its dialog Call-ID, expiry, remote
// target and last request on every thread that drives it (the stack's timer
// thread, the socket-queue thread, the application threads that subscribe and
// unsubscribe), and the subscribing components read the Call-ID on theirs:
// those four live under a small leaf lock of the record's own and are read as
// copies. State and flags are atomic words; the rest is set before the first
// SUBSCRIBE leaves, or never changes.
class Subscription : public SAL::HandlerHolder<SubscriptionListener>, public virtual RefCounter {
 public:
  enum State : int {
    StateTerminated = 0,
    StateUnsubscribed = 1,
    StateInactive = 2,
    StatePending_Unsubscribe = 3,
    StatePending_Subscribe = 4,
    StatePending_Resubscribe = 5,
    StateActive = 6
  };
  enum Flag : uint32_t {
    FlagInDialog = 0x01,
    FlagRLS = 0x02,
    FlagAnonymous = 0x04,
    FlagSucceeded = 0x08,
    FlagPersistent = 0x10,
    FlagPeriodicPolling = 0x40,
    FlagContactChange = 0x80,
    FlagRetryOnRegister = 0x100
  };

  Subscription(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target, const aString& event,
               const aString& accept, const aString& callId, SubscriptionListener* listener);
  ~Subscription() override;

  static const char* stateName(int state);
  static bool isTerminated(int state) { return state < StatePending_Unsubscribe; }
  static bool isPending(int state) { return state >= StatePending_Unsubscribe && state <= StatePending_Resubscribe; }
  static bool isActive(int state) { return state >= StateActive; }
  bool isTerminated() const { return isTerminated(m_state); }
  bool isPending() const { return isPending(m_state); }
  bool isActive() const { return isActive(m_state); }

  const aString& getEvent() const { return m_event; }
  const aString& getAccept() const { return m_accept; }
  const Uri& getResourceUri() const { return m_resourceUri; }
  Uri getRemoteTarget() const SAL_EXCLUDES(m_recordLock);
  void setRemoteTarget(const Uri& uri) SAL_EXCLUDES(m_recordLock);
  aString getCallId() const SAL_EXCLUDES(m_recordLock);
  void setCallId(const aString& callId) SAL_EXCLUDES(m_recordLock);
  const aString& getSubId() const { return m_subId; }
  int getState() const { return m_state; }
  void setState(int state);
  int32_t getExpires() const SAL_EXCLUDES(m_recordLock);
  void setExpires(int32_t expires) SAL_EXCLUDES(m_recordLock);
  int32_t getFailCount() const { return m_failCount; }
  void setFailCount(int32_t count) { m_failCount = count; }
  // A copy: the manager's quit clears it while the socket thread reads it.
  SAL::SmartPtr<SIPStackIdentity> getIdentity() const SAL_EXCLUDES(m_identityLock);
  void setIdentity(SAL::SmartPtr<SIPStackIdentity> identity) SAL_EXCLUDES(m_identityLock);
  void clearIdentity() SAL_EXCLUDES(m_identityLock);
  const aString& getContactSuffix() const { return m_contactSuffix; }
  void setContactSuffix(const aString& suffix) { m_contactSuffix = suffix; }
  const aString& getAcceptContact() const { return m_acceptContact; }
  void setAcceptContact(const aString& value) { m_acceptContact = value; }
  MessagePtr getLastRequest() const SAL_EXCLUDES(m_recordLock);
  uint32_t getFlags() const { return m_flags; }

  bool isInDialog() const { return (m_flags & FlagInDialog) != 0; }
  bool isRLS() const { return (m_flags & FlagRLS) != 0; }
  bool isAnonymous() const { return (m_flags & FlagAnonymous) != 0; }
  bool isSucceeded() const { return (m_flags & FlagSucceeded) != 0; }
  bool isPersistent() const { return (m_flags & FlagPersistent) != 0; }
  bool isPeriodicPolling() const { return (m_flags & FlagPeriodicPolling) != 0; }
  bool isContactChange() const { return (m_flags & FlagContactChange) != 0; }
  bool isRetryOnRegister() const { return (m_flags & FlagRetryOnRegister) != 0; }
  void setInDialog(bool on) { changeFlag(1, FlagInDialog, on); }
  void setRLS(bool on) { changeFlag(2, FlagRLS, on); }
  void setAnonymous(bool on) { changeFlag(3, FlagAnonymous, on); }
  void setSucceeded(bool on) { changeFlag(4, FlagSucceeded, on); }
  void setPersistent(bool on) { changeFlag(5, FlagPersistent, on); }
  void setPeriodicPolling(bool on) { changeFlag(6, FlagPeriodicPolling, on); }
  void setContactChange(bool on) { changeFlag(7, FlagContactChange, on); }
  void setRetryOnRegister(bool on) { changeFlag(8, FlagRetryOnRegister, on); }

  // The target as records are keyed: parameters "transport", "tag" and "lr"
  // removed from both parameter maps.
  static Uri normalizeTarget(const Uri& target);

 private:
  friend class SubscriptionManager;
  void changeFlag(int setter, uint32_t bit, bool on);
  // A request becomes the last request once its send is over: the send still
  // fills it in (Via, Route, its transaction), and another thread reads the
  // last request to cancel its transaction. `before` is the last request read
  // before the send; when another SUBSCRIBE of the record was sent and made
  // last meanwhile, that one stays.
  void publishLastRequest(const MessagePtr& before, MessagePtr sent) SAL_EXCLUDES(m_recordLock);
  // Sets the expiry and returns the one it replaces, in one step.
  int32_t exchangeExpires(int32_t expires) SAL_EXCLUDES(m_recordLock);

  aString m_event;
  aString m_accept;
  aString m_acceptContact;
  aString m_contactSuffix;
  mutable SAL::Mutex m_recordLock;  // a leaf lock
  int32_t m_expires SAL_GUARDED_BY(m_recordLock) = -1;
  int32_t m_failCount = 0;
  Uri m_resourceUri;
  Uri m_remoteTarget SAL_GUARDED_BY(m_recordLock);
  // Set by the caller (un-SUBSCRIBE) while the socket-queue and timer threads
  // read it.
  std::atomic<int32_t> m_state{StateInactive};
  MessagePtr m_lastRequest SAL_GUARDED_BY(m_recordLock){nullptr};
  aString m_acceptEncoding, m_contentEncoding, m_body, m_contentType, m_contentDisposition, m_require, m_privacy;
  mutable SAL::Mutex m_identityLock;  // a leaf lock
  SAL::SmartPtr<SIPStackIdentity> m_identity SAL_GUARDED_BY(m_identityLock);
  // Set by the owner's thread (a conference's "deleted" ends persistence)
  // while the socket thread reads them: one atomic word.
  std::atomic<uint32_t> m_flags{FlagPersistent};
  aString m_callId SAL_GUARDED_BY(m_recordLock);
  aString m_subId;
};

typedef SAL::SmartPtr<Subscription> SubscriptionPtr;

// One manager per stack. m_lock (recursive) guards m_subscriptions only;
// records are read and written without it (a record's own leaf lock is taken
// under it, never the other way round), and listeners are called without
// it. Operations come from the subscribing components' threads, the
// socket-queue thread (dialog and transaction events) and the stack's timer
// thread (onTimer, time-outs).
class SubscriptionManager : public SAL::HandlerHolder<SubscriptionListener>,
                            public DialogListener,
                            public SAL::TimerHandler,
                            public TransactionListener {
 public:
  typedef SAL::NoCaseMap<aString> HeaderValues;

  static SAL::SmartPtr<SubscriptionManager> create(SIPStack* stack);
  ~SubscriptionManager() override;

  SubscriptionPtr Subscribe(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target, const char* accept,
                            const char* event, bool rls, int expires, SubscriptionListener* listener,
                            bool anonymous, const HeaderValues* extraHeaders);
  SubscriptionPtr Subscribe(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target,
                            const SAL::Array<aString>& accepts, const char* event, int expires,
                            SubscriptionListener* listener);
  SubscriptionPtr SubscribeWithList(SAL::SmartPtr<SIPStackIdentity> identity, const TiXmlDocument& document,
                                    SubscriptionListener* listener);
  SubscriptionPtr Subscribe(DialogPtr dialog, const Uri& target, const char* accept, const char* event, bool rls,
                            int expires, SubscriptionListener* listener);
  MessagePtr createSubscribeRequest(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target, DialogPtr dialog,
                                    bool rls, bool anonymous);
  SubscriptionPtr sendSubscribe(SAL::SmartPtr<SIPStackIdentity> identity, MessagePtr request, const Uri& target,
                                const char* accept, const char* event, bool inOtherDialog,
                                SubscriptionListener* listener, int expires);
  void Resubscribe(SubscriptionPtr subscription, bool newDialog);
  bool Unsubscribe(SubscriptionPtr subscription);
  bool Unsubscribe(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target, const char* event);
  void UnsubscribeAll(SAL::SmartPtr<SIPStackIdentity> identity);
  SubscriptionPtr find(const SIPStackIdentity* identity, const char* target, const char* event, const char* subId,
                       const char* callId);
  SubscriptionPtr find(const SIPStackIdentity* identity, const char* target, const char* event) {
    return find(identity, target, event, nullptr, nullptr);
  }
  SubscriptionPtr findByCallId(const aString& callId) {
    return find(nullptr, nullptr, nullptr, nullptr, callId.c_str());
  }
  void remove(SubscriptionPtr subscription);
  void dnr(SubscriptionPtr subscription);
  void refreshSubscriptions();
  void cancelPendingRetries();
  // Whether a failed persistent subscription is tried again (default true);
  // cleared while signing out.
  void setRetry(bool retry) { m_retry.store(retry); }
  bool isRetry() const { return m_retry.load(); }
  int getSubscriptionCountByState(int state);
  void reset();
  void quit();

  // The state machine (answers, NOTIFY requests and time-outs end here).
  void setSubscriptionState(SubscriptionPtr subscription, int state, MessagePtr request, MessagePtr response);
  // True for 480, 486, 500, 503 and 600; seconds then becomes the
  // Retry-After value (at least 1) when the response has one.
  static bool getRetryAfter(const MessagePtr& response, int& seconds);
  // The state a NOTIFY's Subscription-State value asks for (null: header
  // absent), given the record's current state; `terminated` tells whether the
  // value contains "terminated".
  static int stateFromSubscriptionState(const char* value, int currentState, bool* terminated);
  // Whether a 2xx's Subscription-State leaves the subscription pending.
  static bool isPendingSubscriptionState(const char* value);

  // DialogListener (socket-queue thread; time-outs on the timer thread).
  void onDialogTimeout(DialogPtr dialog, MessagePtr& request) override;
  bool onDialogRequest(DialogPtr dialog, MessagePtr& request) override;
  bool onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) override;
  void onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message, bool& accept) override;
  // TransactionListener, for subscriptions sent inside another dialog.
  bool onTransactionResponse(MessagePtr& response, MessagePtr& request,
                             SAL::SmartPtr<Transaction>& transaction) override;
  void onTransactionTimeout(MessagePtr& message, int state) override;
  bool onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) override;
  // TimerHandler: the four subscription timers, on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Timers "<base>:<sub id>", armed in seconds.
  void setTimer(const char* base, const aString& subId, int seconds);
  void cancelTimer(const char* base, const aString& subId);
  void cancelAllTimers(const aString& subId);
  int getSubscriptionCount();

 private:
  explicit SubscriptionManager(SIPStack* stack);
  void add(SubscriptionPtr subscription);
  void finalFailure(SubscriptionPtr subscription, MessagePtr& request, MessagePtr& response);
  void notifyListeners(SubscriptionPtr subscription, int kind, MessagePtr& first, MessagePtr& second);
  bool quelletRules(SubscriptionPtr subscription, MessagePtr& response, MessagePtr& request, bool& handled);
  void deliverNotify(SubscriptionPtr subscription, MessagePtr& request);

  SAL::Mutex m_lock;
  SAL::List<SubscriptionPtr> m_subscriptions SAL_GUARDED_BY(m_lock);
  // The stack's parts, dropped by quit while the socket thread may still
  // handle a request: read as counted copies under a leaf lock.
  mutable SAL::Mutex m_refsLock;
  SAL::SmartPtr<SAL::TimerManager> m_timerManager SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<DialogManager> m_dialogManager SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<TransactionManager> m_transactionManager SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIPStack> m_stack SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SAL::TimerManager> timerManagerRef() const SAL_EXCLUDES(m_refsLock) {
    SAL::MutexLock lock(m_refsLock);
    return m_timerManager;
  }
  SAL::SmartPtr<DialogManager> dialogManagerRef() const SAL_EXCLUDES(m_refsLock) {
    SAL::MutexLock lock(m_refsLock);
    return m_dialogManager;
  }
  SAL::SmartPtr<TransactionManager> transactionManagerRef() const SAL_EXCLUDES(m_refsLock) {
    SAL::MutexLock lock(m_refsLock);
    return m_transactionManager;
  }
  SAL::SmartPtr<SIPStack> stackRef() const SAL_EXCLUDES(m_refsLock) {
    SAL::MutexLock lock(m_refsLock);
    return m_stack;
  }
  std::atomic<bool> m_retry{true};
};

typedef SAL::SmartPtr<SubscriptionManager> SubscriptionManagerPtr;

}  // namespace SIP
