#pragma once
// The dialog layer of the SIP stack: creates dialogs in both directions,
// builds and sends in-dialog requests and responses, retransmits a UAS's 2xx
// until the ACK, settles forks and CANCEL races, runs PRACK and session
// timers, and removes ended dialogs after a delay.
#include "SAL/Containers/HandlerList.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Stack/TransactionManager.h"

namespace SIP {

class SIPStack;

// No lock of its own: the handler list and the storage guard themselves; the
// records are not locked. Listener and handler calls are made with no lock held.
class DialogManagerImpl : public DialogManager,
                          public TransactionListener,
                          public TransactionHandler,
                          public SAL::TimerHandler {
 public:
  static SAL::SmartPtr<DialogManagerImpl> create(SAL::SmartPtr<SIPStack> stack, SAL::TimerManager* timerManager);
  ~DialogManagerImpl() override;

  // DialogManager
  void quit() override;
  void addHandler(DialogHandler* handler, bool first) override;
  void removeHandler(DialogHandler* handler) override;
  MessagePtr createOutDialog(SAL::SmartPtr<SIPStackIdentity> identity, int method, const Uri& localUri,
                             const Uri& remoteUri, DialogListener* listener, DialogPtr& dialog, const char* callId,
                             int privacy) override;
  MessagePtr createOutDialog(SAL::SmartPtr<SIPStackIdentity> identity, int method, const Uri& remoteUri,
                             DialogListener* listener, DialogPtr& dialog, const char* callId, int privacy) override;
  MessagePtr createResponse(DialogPtr dialog, const MessagePtr& request, int status) override;
  DialogPtr getDialog(const aString& callId) override;
  bool removeDialog(DialogPtr dialog, int delaySeconds) override;
  bool removeDialog(DialogPtr dialog) override { return removeDialog(dialog, 0); }
  MessagePtr createRequest(DialogPtr dialog, int method, const Uri& from, const Uri& to) override;
  MessagePtr createRequest(DialogPtr dialog, int method) override;
  MessagePtr createRequest(DialogPtr dialog, int method, const Uri& requestUri);
  MessagePtr createRequest(DialogPtr dialog, int method, const Uri& from, const Uri& to, const Uri& requestUri);
  MessagePtr cancelDialogRequest(DialogPtr dialog, const MessagePtr& request) override;
  void cancelAllPendingDialogRequests() override;
  MessagePtr createAccept(DialogPtr dialog, int status) override;
  bool acceptDialog(DialogPtr dialog, MessagePtr response) override;
  bool acceptDialog(DialogPtr dialog, int status) override;
  bool rejectDialog(DialogPtr dialog, MessagePtr response) override;
  bool rejectDialog(DialogPtr dialog, int status, const char* warning) override;
  void leaveDialog(DialogPtr dialog, int status, const char* reason, int flags) override;
  bool send(MessagePtr message) override;
  bool sendResponse(DialogPtr dialog, const MessagePtr& request, int status) override;
  bool sendPrack(DialogPtr dialog, const MessagePtr& response, const char* body, const char* contentType) override;
  aString newCallId() override;
  void setSessionExpires(DialogPtr dialog, MessagePtr& message, int interval, int refresher) override;
  int getDefaultSessionExpires() override;

  DialogPtr createInDialog(const MessagePtr& request);
  void setStorageHandler(SAL::SmartPtr<DialogStorage> storage);
  SAL::SmartPtr<DialogStorage> getStorageHandler() const;

  // TransactionHandler: new requests, on the socket-queue thread.
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) override;
  // TransactionListener: responses and matched ACK/CANCEL on the socket-queue
  // thread; time-outs and retries on the transaction timers' thread.
  bool onTransactionResponse(MessagePtr& message, MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) override;
  void onTransactionTimeout(MessagePtr& message, int state) override;
  bool onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) override;
  // TimerHandler: the dialog timers, on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  bool setDialogState(DialogPtr dialog, int state, MessagePtr message);
  // What follows a state change already made: the record flushed, the
  // listener told, retransmissions stopped where the state ends them.
  bool tellStateChange(DialogPtr dialog, int previous, int state, MessagePtr message);
  MessagePtr cloneRequest(DialogPtr dialog, const MessagePtr& request);

  // Session timers.
  void set2xxSessionExpires(DialogPtr dialog, const MessagePtr& request, MessagePtr& response);
  void handle2xxSessionExpires(DialogPtr dialog, const MessagePtr& request, MessagePtr& response);
  bool handleUpdateSessionExpires(DialogPtr dialog, const MessagePtr& request);
  void setRefreshTimer(DialogPtr dialog);
  void removeRefreshTimer(DialogPtr dialog);

 private:
  // createRequest with the request's From, To and request URI already
  // chosen (taken by value: a caller's temporaries move in).
  MessagePtr makeRequest(DialogPtr dialog, int method, Uri from, Uri to, Uri target);
  DialogManagerImpl(SAL::SmartPtr<SIPStack> stack, SAL::TimerManager* timerManager);
  void storeDialog(DialogPtr dialog);
  void cancelTimers(SIPDialog* dialog, bool withDelete);
  void stopRetransmission(SIPDialog* dialog);
  void startRetransmission(DialogPtr dialog, const MessagePtr& response);
  bool sendPlain(MessagePtr message);  // through the transaction manager, no listener
  // Sends a CANCEL, or holds it until its INVITE has a provisional response
  // (true then too); `listened`: this manager hears of its response.
  bool sendCancel(DialogPtr dialog, const MessagePtr& cancel, bool listened);
  // Whether the dialog holds a CANCEL whose INVITE's transaction lives on
  // (its first provisional response may still come and send it). A CANCEL
  // whose transaction has gone without a word is dropped here.
  bool holdsLiveCancel(DialogPtr dialog);
  // The dialog's remote target becomes the message's Contact (RFC 3261
  // section 12.2): a target refresh request we accept, or the 2xx to ours.
  void refreshRemoteTarget(DialogPtr dialog, const MessagePtr& message);
  void answer(const MessagePtr& request, int status);
  void ackResponse(const MessagePtr& response);
  void onRefreshTimer(DialogPtr dialog);
  bool retry422(DialogPtr dialog, MessagePtr& response, MessagePtr& request);
  // Takes the transaction's reports when it can have any (see DialogEvents.cpp).
  void listenTo(SAL::SmartPtr<Transaction>& transaction, int method);
  bool handleRequestInDialog(DialogPtr dialog, MessagePtr& request, SAL::SmartPtr<Transaction>& transaction);
  void handleLaterStates(DialogPtr dialog, MessagePtr& request, bool& result);

  // The stack, the transaction manager and the storage, or null once quit
  // has let them go.
  SAL::SmartPtr<SIPStack> getStackRef() const;
  SAL::SmartPtr<TransactionManager> getTransactions() const;

  SAL::Handlers<DialogHandler> m_handlers;
  // Read for every request and response on the socket queue's thread; quit
  // lets them go on the caller's.
  mutable SAL::Mutex m_partsLock;
  SAL::SmartPtr<SIPStack> m_stack SAL_GUARDED_BY(m_partsLock);
  SAL::SmartPtr<TransactionManager> m_transactionManager SAL_GUARDED_BY(m_partsLock);
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  SAL::SmartPtr<DialogStorage> m_storage SAL_GUARDED_BY(m_partsLock);
};

}  // namespace SIP
