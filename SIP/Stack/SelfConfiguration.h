#pragma once
// The network self-configuration test: up to three OPTIONS requests padded
// to a given size go to the user's home domain (small over UDP, large over
// UDP, large over TCP); the answers decide the transaction manager's default
// transport and a result code for the listener. A 403 or 404 answer shows
// that the device does not reach the network through the operator's border
// controller.
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/Transaction.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class SIPStack;
class SIPStackIdentity;

// Told the result code once per run: 0 not started, 1 answered 403/404,
// 2 no test passed, 3 stopped, 4 another failure answer, 5 large UDP passed,
// 6 TCP passed after large UDP failed, 7 only small UDP passed. Called on the
// socket-queue thread, the stack's timer thread or the caller of start/stop.
class SelfConfigurationListener : public virtual RefCounter {
 public:
  ~SelfConfigurationListener() override = default;
  virtual void onSelfConfigurationResult(int code) = 0;
};

class SelfConfiguration : public TransactionListener, public SAL::TimerHandler {
 public:
  SelfConfiguration(SIPStack* stack, SIPStackIdentity* identity);
  ~SelfConfiguration() override;
  static SAL::SmartPtr<SelfConfiguration> create(SIPStack* stack, SIPStackIdentity* identity);

  // Runs the tests (the object keeps itself alive until it reports).
  void start(SelfConfigurationListener* listener);
  // Abandons a running test (result 3) and forgets stack and identity.
  void stop();

  void analyzeResult(MessagePtr& response);
  void nextTest();
  void reportAndQuit(int code);

  // Sizes of the three test requests in bytes.
  static int testSize(int index);
  // The padded test request for the target (exposed for tests).
  MessagePtr createTestRequest(const Uri& target, int size);

  // TransactionListener: answers on the socket-queue thread, time-outs on
  // the stack's timer thread.
  bool onTransactionResponse(MessagePtr& response, MessagePtr& request,
                             SAL::SmartPtr<Transaction>& transaction) override;
  void onTransactionTimeout(MessagePtr& request, int state) override;
  // TimerHandler: "SelfConfig", on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

 private:
  // Takes the test in flight for its answer, time-out or timer (the test
  // numbered tag when tag >= 0, the test whose request has the branch when
  // given): true for the first of them only.
  bool claimTest(int tag, const MessagePtr* answered, MessagePtr& request) SAL_EXCLUDES(m_lock);
  // Drops stack, identity, request and listener (end of stop).
  void forget() SAL_EXCLUDES(m_lock);

  // One test is in flight at a time: its answer (socket-queue thread), its
  // transaction's time-out and its 5-second timer (timer thread) race for
  // it under m_lock, and only the one that takes it goes on to the next
  // step. The rest is touched by that step alone.
  SAL::Mutex m_lock;
  SAL::SmartPtr<SelfConfigurationListener> m_listener SAL_GUARDED_BY(m_lock);
  SIPStack* m_pStack;
  SIPStackIdentity* m_pIdentity;
  MessagePtr m_request SAL_GUARDED_BY(m_lock);
  int m_nCSeq = 1;
  int m_nTest = -1;
  TimerToken m_timerToken{"SelfConfig"};
  bool m_bPassed[3] = {false, false, false};
  bool m_bRunning SAL_GUARDED_BY(m_lock) = false;  // between start and the one report
  bool m_bAwaiting SAL_GUARDED_BY(m_lock) = false;  // the test in flight is not yet taken
};

}  // namespace SIP
