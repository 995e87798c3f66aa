#pragma once
// SIP dialogs (RFC 3261 section 12): the dialog record with its tags, route
// set, CSeq counters, state, end reason, early dialogs of forked INVITEs and
// session-timer values; the storage that keeps dialogs by Call-ID; and the
// interfaces through which dialog users reach the dialog manager.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/Method.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class DialogStorage;
class DialogListener;

// One dialog. It is changed by the threads that call the dialog manager
// (socket-queue thread, the stack's timer thread, users). What a removal or
// a clearing lets go on one of them while another reads it (the messages,
// the identity, the listener, the early dialogs) is under m_requestLock; what
// an answer sets while a hang-up builds its CANCEL or BYE from it (the remote
// address, target and route set) is under m_remoteLock and read as copies;
// the counters and flags are atomic; the rest is set up by one thread at a
// time.
class SIPDialog : public virtual RefCounter {
 public:
  enum State : int {
    dialogNull = -1,
    dialogEarly = 0,
    dialogCompleted = 1,
    dialogConfirmed = 2,
    dialogCancelling = 3,
    dialogTerminated = 4
  };
  enum EndReason : int {
    ER_LocalCanceled = 0,
    ER_LocalEnded = 1,
    ER_RemoteCanceled = 2,
    ER_RemoteEnded = 3,
    ER_Rejected = 4,
    ER_Failed = 5,
    ER_Unknown = 6
  };

  // The addresses are taken by value: a caller done with its own moves them in.
  static SAL::SmartPtr<SIPDialog> create(SAL::SmartPtr<SIPStackIdentity> identity, DialogStorage* storage,
                                         bool incoming, const aString& callId, Uri from, Uri to, Uri remoteTarget,
                                         int32_t localCSeq, int32_t remoteCSeq, DialogListener* listener, int state);
  ~SIPDialog() override;

  bool isDialogMessage(const MessagePtr& message) const;
  // Gives the dialog a local tag unless it has one: the owner's thread (a
  // rejection) and the socket thread (a response) may both answer at once,
  // and only one of them writes the tag.
  void ensureLocalTag() SAL_EXCLUDES(m_tagLock);
  SAL::SmartPtr<SIPDialog> addEarlyDialog(const MessagePtr& response) SAL_EXCLUDES(m_requestLock);
  SAL::SmartPtr<SIPDialog> getEarlyDialog(const aString& toTag, bool remove) SAL_EXCLUDES(m_requestLock);
  SAL::SmartPtr<SIPDialog> getEarlyDialog(const MessagePtr& message, bool remove) SAL_EXCLUDES(m_requestLock);
  void removeEarlyDialog(const aString& toTag) SAL_EXCLUDES(m_requestLock);
  int getEarlyDialogCount() const SAL_EXCLUDES(m_requestLock) {
    SAL::MutexLock lock(m_requestLock);
    return int(m_earlyDialogs.size());
  }
  // Takes the remote tag, target and route set of the early dialog the 2xx
  // answers; also on a dialog a hang-up ended while the 2xx was handled, so
  // that its BYE reaches the peer's dialog.
  void confirmEarlyDialog(const MessagePtr& response) SAL_EXCLUDES(m_remoteLock);
  int copyRouteSetFromResponse(const MessagePtr& response) SAL_EXCLUDES(m_remoteLock);
  int copyRouteSetFromRequest(const MessagePtr& request) SAL_EXCLUDES(m_remoteLock);
  int addRouteHeaders(MessagePtr& message) const SAL_EXCLUDES(m_remoteLock);
  bool hasRouteSet() const SAL_EXCLUDES(m_remoteLock) { return getRouteCount() > 0; }
  SAL::Array<aString> getRouteSet() const SAL_EXCLUDES(m_remoteLock) {
    SAL::MutexLock lock(m_remoteLock);
    return m_routeSet;
  }

  void switchEndReason(int reason, const char* phrase);
  int getEndReason() const { return m_nEndReason.load(); }
  const char* getEndReasonName() const { return endReasonName(m_nEndReason.load()); }
  static const char* endReasonName(int reason);
  aString getEndReasonPhrase() const SAL_EXCLUDES(m_requestLock);
  // The Reason header value of a local hang-up's CANCEL: the BYE that ends a
  // 2xx crossing that CANCEL carries it too.
  void setHangUpReason(const aString& value) SAL_EXCLUDES(m_requestLock);
  aString getHangUpReason() const SAL_EXCLUDES(m_requestLock);

  int getState() const { return m_nState; }
  const char* getStateName() const { return stateName(m_nState); }
  static const char* stateName(int state);
  void setState(int state);
  // The state moved to `to` only from one below `below`, as one step: a
  // local hang-up and an answer handled at once cannot both act on the
  // state they saw. `previous` is set to the state found either way.
  bool moveStateFromBelow(int below, int to, int& previous);
  bool isNull() const { return m_nState == dialogNull; }
  // Held by the first send of an outgoing dialog's request until it is out,
  // and by a hang-up while it decides between ending the dialog here (the
  // request never went out: it never will) and a CANCEL, made from the
  // request as sent. Taken before any other lock; nothing is called under it
  // but the sending itself.
  SAL::Mutex& getFirstSendLock() SAL_RETURN_CAPABILITY(m_firstSendLock) { return m_firstSendLock; }
  // Set when a hang-up ended the dialog before its request went out.
  bool endedUnsent() const { return m_bEndedUnsent.load(); }
  void setEndedUnsent() { m_bEndedUnsent.store(true); }
  bool isEarly() const { return m_nState == dialogEarly; }
  bool isCompleted() const { return m_nState == dialogCompleted; }
  bool isConfirmed() const { return m_nState == dialogConfirmed; }
  bool isTerminated() const { return m_nState == dialogTerminated; }
  bool isEstablished() const { return isCompleted() || isConfirmed(); }
  bool isNullOrEarly() const { return m_nState == dialogNull || m_nState == dialogEarly; }
  bool isIncoming() const { return m_nIncoming == 1; }
  bool isOutgoing() const { return m_nIncoming == 0; }

  const aString& getCallId() const { return m_callId; }
  Uri getLocalUri() const SAL_EXCLUDES(m_tagLock) {
    SAL::MutexLock lock(m_tagLock);
    return m_localUri;
  }
  Uri getRemoteUri() const SAL_EXCLUDES(m_remoteLock) {
    SAL::MutexLock lock(m_remoteLock);
    return m_remoteUri;
  }
  void setRemoteUri(const Uri& uri) SAL_EXCLUDES(m_remoteLock) {
    SAL::MutexLock lock(m_remoteLock);
    m_remoteUri = uri;
  }
  SipUri getRemoteTarget() const SAL_EXCLUDES(m_remoteLock) {
    SAL::MutexLock lock(m_remoteLock);
    return m_remoteTarget;
  }
  // What getRemoteUri().getNameAddrText() and getRemoteTarget().isValid()
  // answer, without copying the URI.
  aString getRemoteNameAddrText() const SAL_EXCLUDES(m_remoteLock) {
    SAL::MutexLock lock(m_remoteLock);
    return m_remoteUri.getNameAddrText();
  }
  bool hasValidRemoteTarget() const SAL_EXCLUDES(m_remoteLock) {
    SAL::MutexLock lock(m_remoteLock);
    return m_remoteTarget.isValid();
  }
  SAL::SmartPtr<SIPStackIdentity> getIdentity() const SAL_EXCLUDES(m_requestLock) {
    SAL::MutexLock lock(m_requestLock);
    return m_identity;
  }
  SAL::SmartPtr<DialogListener> getListener() const SAL_EXCLUDES(m_requestLock);
  MessagePtr getInitialRequest() const SAL_EXCLUDES(m_requestLock) {
    SAL::MutexLock lock(m_requestLock);
    return m_initialRequest;
  }
  MessagePtr getLastFinalResponse() const SAL_EXCLUDES(m_requestLock) {
    SAL::MutexLock lock(m_requestLock);
    return m_lastFinalResponse;
  }
  const aString& getInitialBranch() const { return m_initialBranch; }
  int getRouteCount() const SAL_EXCLUDES(m_remoteLock) {
    SAL::MutexLock lock(m_remoteLock);
    return m_routeSet.size();
  }
  int32_t getLocalCSeq() const { return m_nLocalCSeq.load(); }
  int32_t getRemoteCSeq() const { return m_nRemoteCSeq; }
  const SAL::Array<Uri>& getAssertedIdentities() const { return m_assertedIdentities; }
  aString getLocalTag() const;
  aString getRemoteTag() const SAL_EXCLUDES(m_remoteLock);
  void setLocalTag(const aString& tag);
  void setListener(DialogListener* listener) SAL_EXCLUDES(m_requestLock);
  void setAssertedIdentities(const SAL::Array<Uri>& uris) { m_assertedIdentities = uris; }
  void setLastFinalResponse(const MessagePtr& response) SAL_EXCLUDES(m_requestLock);
  void setRemoteTarget(const Uri& uri) SAL_EXCLUDES(m_remoteLock);
  // One number per request, also when requests are built on several threads.
  int32_t nextLocalCSeq();
  // Answers the request it replaces.
  MessagePtr setInitialRequest(const MessagePtr& request) SAL_EXCLUDES(m_requestLock);
  void clearReferences() SAL_EXCLUDES(m_requestLock);
  // A CANCEL goes out only once its INVITE has had a provisional response
  // (RFC 3261 section 9.1): before that it may overtake the INVITE or reach
  // a peer that has no transaction for it yet, which answers 481 and lets
  // the call ring on. True: no provisional response has come on the
  // CANCEL's branch yet, and the dialog keeps the CANCEL until one does;
  // false: send it now. `listened`: whether the dialog manager hears of
  // the CANCEL's response, handed back with the CANCEL when it is let go.
  bool holdCancel(const MessagePtr& cancel, bool listened) SAL_EXCLUDES(m_requestLock);
  // A response to one of our INVITEs (its branch): a provisional one lets
  // a later CANCEL of that INVITE go at once and hands back the CANCEL held
  // for it, to be sent; a final one (or a time-out) drops that CANCEL, with
  // nothing left to cancel.
  MessagePtr releaseHeldCancel(const aString& branch, bool provisional, bool* listened = nullptr)
      SAL_EXCLUDES(m_requestLock);
  // The branch of the INVITE whose CANCEL the dialog holds; empty when it
  // holds none.
  aString getHeldCancelBranch() const SAL_EXCLUDES(m_requestLock);
  void removeRemoteTag() SAL_EXCLUDES(m_remoteLock);
  int getMethod() const { return m_method; }

  int32_t resetRetransmitInterval();
  int32_t nextRetransmitInterval();
  int32_t getRetransmitInterval() const { return m_nRetransmitInterval; }

  void parseAllow(const MessagePtr& message);
  bool isMethodAllowed(int method) const;
  void setReliableProvisional(bool enabled) { m_bReliableProvisional = enabled; }
  bool isReliableProvisionalEnabled() const { return m_bReliableProvisional; }
  void setTerminateOnConfirmed(bool terminate) { m_bTerminateOnConfirmed = terminate; }
  bool isTerminateOnConfirmed() const { return m_bTerminateOnConfirmed; }
  int getPrivacy() const { return m_nPrivacy; }
  void setPrivacy(int privacy) { m_nPrivacy = privacy; }
  int getSessionInterval() const { return m_nSessionExpires; }
  void setSessionInterval(int seconds) { m_nSessionExpires = seconds; }
  int getRefresher() const { return m_nRefresher; }
  void setRefresher(int refresher) { m_nRefresher = refresher; }
  int getMinSE() const { return m_nMinSE; }
  void setMinSE(int seconds) { m_nMinSE = seconds < 90 ? 90 : seconds; }

  void flush();
  bool isModified() const { return m_bModified.load(); }
  bool isRequestModified() const { return m_bRequestModified.load(); }
  void setModified() { m_bModified = true; }
  void clearModified() {
    m_bModified = false;
    m_bRequestModified = false;
  }
  DialogStorage* getStorage() const { return m_pStorage.get(); }

  // Armed and cancelled by the dialog manager only.
  SAL::TimerToken m_timerH{"TIMER_H", true};
  SAL::TimerToken m_retransmitTimer{"2xxRETRANSMIT", true};
  SAL::TimerToken m_deleteTimer{"DELETE", true};
  SAL::TimerToken m_refreshTimer{"REFRESH", true};

 private:
  SIPDialog() = default;
  void generateLocalTag() SAL_REQUIRES(m_tagLock);
  // Inserts into `routes` the route that forces in-dialog traffic over TCP
  // when the message travelled over TCP.
  static void addForcedTcpRoute(SAL::Array<aString>& routes, const MessagePtr& message, bool outgoing);

  // The first end reason given wins (the socket thread and a hang-up may
  // both give one); the phrase is the last one given.
  std::atomic<int> m_nEndReason{ER_Unknown};
  aString m_endReasonPhrase SAL_GUARDED_BY(m_requestLock);
  aString m_hangUpReason SAL_GUARDED_BY(m_requestLock);
  // Read by requests and responses on the socket queue's thread and by the
  // timers while removing or clearing the dialog lets them go on another.
  // Never held while another dialog's lock is taken or anything is called
  // (what is let go is released after it).
  mutable SAL::Mutex m_requestLock;
  // A leaf: the local address, whose tag an incoming dialog gets with its
  // first answer while the socket thread matches requests and responses
  // against it.
  mutable SAL::Mutex m_tagLock;
  // A leaf: the remote address, target and route set, written by the
  // socket thread's handling of an answer while a hang-up on another thread
  // builds its CANCEL or BYE from them.
  mutable SAL::Mutex m_remoteLock;
  SAL::Mutex m_firstSendLock;
  std::atomic<bool> m_bEndedUnsent{false};
  SAL::SmartPtr<SIPStackIdentity> m_identity SAL_GUARDED_BY(m_requestLock);
  SAL::SmartPtr<DialogListener> m_listener SAL_GUARDED_BY(m_requestLock);
  MessagePtr m_initialRequest SAL_GUARDED_BY(m_requestLock){nullptr};
  MessagePtr m_lastFinalResponse SAL_GUARDED_BY(m_requestLock){nullptr};
  // The CANCEL waiting for its INVITE's first provisional response, and
  // the branch of the INVITE that had the latest one (one INVITE of a
  // dialog is pending at a time).
  MessagePtr m_heldCancel SAL_GUARDED_BY(m_requestLock){nullptr};
  aString m_heldCancelBranch SAL_GUARDED_BY(m_requestLock);
  bool m_heldCancelListened SAL_GUARDED_BY(m_requestLock) = false;
  aString m_provisionalBranch SAL_GUARDED_BY(m_requestLock);
  aString m_initialBranch;
  // Read on the socket queue's thread while the application's accept or
  // hang-up moves it on.
  std::atomic<int> m_nState{dialogNull};
  int m_nIncoming = 0;
  aString m_callId;
  Uri m_localUri SAL_GUARDED_BY(m_tagLock);
  Uri m_remoteUri SAL_GUARDED_BY(m_remoteLock);
  SipUri m_remoteTarget SAL_GUARDED_BY(m_remoteLock);
  SAL::Array<Uri> m_assertedIdentities;
  SAL::Array<aString> m_routeSet SAL_GUARDED_BY(m_remoteLock);
  SAL::Array<int> m_allowedMethods;
  std::atomic<int32_t> m_nLocalCSeq{0};
  int32_t m_nRemoteCSeq = 0;
  int32_t m_nRetransmitInterval = 500;
  bool m_bTerminateOnConfirmed = false;
  bool m_bReliableProvisional = false;
  std::atomic<bool> m_bModified{true};
  std::atomic<bool> m_bRequestModified{false};
  // Held, not only pointed at: the dialog can outlive its manager, whose
  // quit lets the storage go while the application still ends the dialog.
  SAL::SmartPtr<DialogStorage> m_pStorage;
  int m_nPrivacy = 0;
  int m_nSessionExpires = 0;
  int m_nMinSE = 120;
  int m_nRefresher = 0;
  SAL::Map<aString, SAL::SmartPtr<SIPDialog>> m_earlyDialogs SAL_GUARDED_BY(m_requestLock){17};
  int m_method = -1;
};

typedef SAL::SmartPtr<SIPDialog> DialogPtr;

// Keeps dialogs by Call-ID. Called from the socket-queue thread, the stack's
// timer thread and the dialog users' threads.
class DialogStorage : public virtual RefCounter {
 public:
  ~DialogStorage() override = default;
  virtual void clearAll() = 0;
  virtual bool saveDialog(SIPDialog* dialog) = 0;
  virtual DialogPtr addDialog(DialogPtr dialog) = 0;
  virtual DialogPtr getDialog(const aString& callId) = 0;
  virtual bool removeDialog(DialogPtr dialog) = 0;
  virtual void getAllDialogs(SAL::Array<DialogPtr>& out) = 0;
};

// The in-memory storage; m_lock guards m_dialogs (not the records).
class MemoryDialogStorage : public DialogStorage {
 public:
  MemoryDialogStorage() = default;
  ~MemoryDialogStorage() override;
  void clearAll() override;
  bool saveDialog(SIPDialog* dialog) override;
  DialogPtr addDialog(DialogPtr dialog) override;
  DialogPtr getDialog(const aString& callId) override;
  bool removeDialog(DialogPtr dialog) override;
  void getAllDialogs(SAL::Array<DialogPtr>& out) override;

 private:
  SAL::Mutex m_lock;
  SAL::Map<aString, DialogPtr> m_dialogs{17};
};

SAL::SmartPtr<DialogStorage> createMemoryStorage();

// Offered each new incoming dialog (INVITE without To tag), in order.
// Called on the socket-queue thread.
class DialogHandler : public virtual RefCounter {
 public:
  ~DialogHandler() override = default;
  virtual bool onDialogStart(MessagePtr& request, DialogPtr dialog) = 0;
};

// Receives one dialog's events. Called on the socket-queue thread (messages)
// or the stack's timer thread (time-outs, session timers), with no dialog
// manager lock held.
class DialogListener : public virtual RefCounter {
 public:
  ~DialogListener() override = default;
  virtual void onDialogTimeout(DialogPtr dialog, MessagePtr& request) = 0;
  virtual bool onDialogRequest(DialogPtr dialog, MessagePtr& request) = 0;
  virtual bool onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) = 0;
  virtual void onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message, bool& accept) = 0;
  virtual bool onDialogReInvite(DialogPtr dialog, MessagePtr& request) {
    (void)dialog;
    (void)request;
    return false;
  }
  virtual void onDialogRefreshFailed(DialogPtr dialog) { (void)dialog; }
  virtual void onDialogFinalResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) {
    (void)dialog;
    (void)response;
    (void)request;
  }
  virtual bool onDialogRefreshRequest(MessagePtr& request) {
    (void)request;
    return false;
  }
};

// The dialog layer as its users see it.
class DialogManager : public virtual RefCounter {
 public:
  ~DialogManager() override = default;
  virtual void quit() = 0;
  virtual void addHandler(DialogHandler* handler, bool first) = 0;
  virtual void removeHandler(DialogHandler* handler) = 0;
  virtual MessagePtr createOutDialog(SAL::SmartPtr<SIPStackIdentity> identity, int method, const Uri& localUri,
                                     const Uri& remoteUri, DialogListener* listener, DialogPtr& dialog,
                                     const char* callId, int privacy) = 0;
  virtual MessagePtr createOutDialog(SAL::SmartPtr<SIPStackIdentity> identity, int method, const Uri& remoteUri,
                                     DialogListener* listener, DialogPtr& dialog, const char* callId,
                                     int privacy) = 0;
  virtual MessagePtr createResponse(DialogPtr dialog, const MessagePtr& request, int status) = 0;
  virtual DialogPtr getDialog(const aString& callId) = 0;
  virtual bool removeDialog(DialogPtr dialog, int delaySeconds) = 0;
  virtual bool removeDialog(DialogPtr dialog) = 0;
  virtual MessagePtr createRequest(DialogPtr dialog, int method, const Uri& from, const Uri& to) = 0;
  virtual MessagePtr createRequest(DialogPtr dialog, int method) = 0;
  virtual MessagePtr cancelDialogRequest(DialogPtr dialog, const MessagePtr& request) = 0;
  virtual void cancelAllPendingDialogRequests() = 0;
  virtual MessagePtr createAccept(DialogPtr dialog, int status) = 0;
  virtual bool acceptDialog(DialogPtr dialog, MessagePtr response) = 0;
  virtual bool acceptDialog(DialogPtr dialog, int status) = 0;
  virtual bool rejectDialog(DialogPtr dialog, MessagePtr response) = 0;
  virtual bool rejectDialog(DialogPtr dialog, int status, const char* warning) = 0;
  virtual void leaveDialog(DialogPtr dialog, int status, const char* reason, int flags) = 0;
  virtual bool send(MessagePtr message) = 0;
  virtual bool sendResponse(DialogPtr dialog, const MessagePtr& request, int status) = 0;
  virtual bool sendPrack(DialogPtr dialog, const MessagePtr& response, const char* body,
                         const char* contentType) = 0;
  virtual aString newCallId() = 0;
  virtual void setSessionExpires(DialogPtr dialog, MessagePtr& message, int interval, int refresher) = 0;
  virtual int getDefaultSessionExpires() = 0;
};

}  // namespace SIP
