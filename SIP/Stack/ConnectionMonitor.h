#pragma once
// The connection monitor: probes the path to the operator's network with an
// OPTIONS to the user's own URI at a fixed interval and reports good,
// problem (no answer within a warning time), failed (no answer within a
// further time) or rejected (a 4xx answer). While it runs it answers every
// incoming OPTIONS with 200 and, unless "SIP.ConnectionVerifyRegistration"
// is set, takes any received message as proof that the path works.
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/Transaction.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class SIPStack;
class ConnectionMonitor;

// Told of each state change; reads the new state with getState(). Called on
// the stack's timer thread or the socket-queue thread, with no lock held.
class ConnectionMonitorListener : public virtual RefCounter {
 public:
  ~ConnectionMonitorListener() override = default;
  virtual void onConnectionStateChanged(ConnectionMonitor* monitor) = 0;
};

class ConnectionMonitor : public SAL::TimerHandler, public TransactionListener, public TransactionHandler {
 public:
  enum State : int { connectionOk = 0, connectionProblem = 1, connectionFailed = 2, connectionRejected = 3 };

  ConnectionMonitor();
  ~ConnectionMonitor() override;
  static SAL::SmartPtr<ConnectionMonitor> create();

  // Begins monitoring (stopping a previous run first); on the caller's thread.
  void start(SIPStack* stack, ConnectionMonitorListener* listener);
  // Ends monitoring; on the caller's thread.
  void stop();
  int getState() const { return m_nState; }

  // Timer handler: the monitor's three timers, on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  // Every received message, told by the transaction manager on the
  // socket-queue thread.
  virtual void onMessageReceived(const MessagePtr& message);

  // TransactionListener: answers to the test (socket-queue thread), its
  // time-out (timer thread), a retry asked by the stack.
  bool onTransactionResponse(MessagePtr& response, MessagePtr& request,
                             SAL::SmartPtr<Transaction>& transaction) override;
  void onTransactionTimeout(MessagePtr& request, int state) override;
  bool onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) override;
  // TransactionHandler: incoming OPTIONS, on the socket-queue thread.
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) override;

 private:
  void scheduleNextTest();
  void setState(int state);
  void sendTest();
  void buildAndSendTest(SAL::SmartPtr<SIPStack>& stack);
  void cancelTimers();
  static aString branchOf(MessagePtr& message);

  // m_lock guards the fields below (timer thread, socket-queue thread and
  // caller meet here); it is never held while calling out. The tokens are
  // armed and cancelled under the timer manager's lock.
  mutable SAL::Mutex m_lock;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<ConnectionMonitorListener> m_listener;
  aString m_testBranch;
  int m_nState = connectionOk;
  bool m_bVerifyRegistration = false;
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;  // the stack's, kept to cancel after stop
  TimerToken m_sendTimer{"sendTestMessage"};
  TimerToken m_problemTimer{"connectionProblem"};
  TimerToken m_failedTimer{"connectionFailed"};
};

}  // namespace SIP
