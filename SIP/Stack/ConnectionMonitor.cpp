// The connection monitor: the OPTIONS probe, its three timers and the states
// they lead to.
#include "SIP/Stack/ConnectionMonitor.h"

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SIP/Stack/SIPStack.h"

SAL_LOG_CHANNEL(getMonitorLog, "sip.stack")

namespace SIP {

using SAL::ConfigurationStore;

namespace {
// Negative settings count as 0. Without the check, -1 would turn into 4294967295 when converted to
// unsigned, a delay of about 49 days.
uint32_t configuredMs(const char* key, int fallback) {
  const int value = ConfigurationStore::getInt(key, fallback);
  return value < 0 ? 0u : uint32_t(value);
}
}  // namespace

ConnectionMonitor::ConnectionMonitor()
    : m_bVerifyRegistration(ConfigurationStore::getInt("SIP.ConnectionVerifyRegistration", 0) != 0) {}

ConnectionMonitor::~ConnectionMonitor() { stop(); }

SAL::SmartPtr<ConnectionMonitor> ConnectionMonitor::create() {
  SAL::SmartPtr<ConnectionMonitor> monitor;
  monitor.attach(new ConnectionMonitor);
  return monitor;
}

aString ConnectionMonitor::branchOf(MessagePtr& message) {
  if (!message) return aString();
  return message->getTopViaBranch();
}

// Copies the manager pointer under m_lock and calls it after unlocking. It ends with
// removeAll(this), which covers all of this object's timers, so a timer meant to survive has to be
// armed after this call.
void ConnectionMonitor::cancelTimers() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timerManager;
  }
  if (!timers) return;
  timers->cancel(m_sendTimer);
  timers->cancel(m_problemTimer);
  timers->cancel(m_failedTimer);
  timers->removeAll(this);
}

// With a null stack it returns before registering or arming anything, and the monitor stays idle.
// Otherwise the first test goes out one full interval after the start, not immediately.
void ConnectionMonitor::start(SIPStack* stack, ConnectionMonitorListener* listener) {
  stop();
  SAL::SmartPtr<TransactionManager> manager;
  {
    SAL::MutexLock lock(m_lock);
    m_stack = stack;
    m_listener = listener;
    m_nState = connectionOk;
    m_testBranch.empty();
    if (!m_stack) return;
    m_timerManager = m_stack->getTimerManager();
    manager = m_stack->getTransactionManager();
  }
  cancelTimers();
  if (manager) {
    // Removed before being added, so that the monitor is not registered twice and told of each
    // event twice.
    manager->removeTransactionHandler(this);
    manager->addTransactionHandler(this, false);
  }
  scheduleNextTest();
}

// The order matters: the handler is removed first so that no new events come in, then the timers
// are cancelled while m_timerManager is still set, as cancelTimers() does nothing without it. The
// state returns to connectionOk directly, without telling the listener.
void ConnectionMonitor::stop() {
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<ConnectionMonitorListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
  }
  if (stack) {
    SAL::SmartPtr<TransactionManager> manager = stack->getTransactionManager();
    if (manager) manager->removeTransactionHandler(this);
  }
  cancelTimers();
  SAL::MutexLock lock(m_lock);
  m_stack.clear();
  m_timerManager.clear();
  m_testBranch.empty();
  listener.swap(m_listener);  // released after the lock
  m_nState = connectionOk;
}

void ConnectionMonitor::scheduleNextTest() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timerManager;
  }
  if (!timers) return;
  // Cancelling first restarts the interval, so at most one send timer is pending however often
  // this is called.
  timers->cancel(m_sendTimer);
  timers->setTimer(configuredMs("SIP.ConnectionCheckInterval", 60000), this, nullptr, m_sendTimer);
}

// Only a real change is reported. The listener is called through a local reference after
// unlocking, so it may call back into the monitor and stays alive even if stop() clears m_listener
// meanwhile.
void ConnectionMonitor::setState(int state) {
  SAL::SmartPtr<ConnectionMonitorListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    if (state == m_nState) return;
    m_nState = state;
    listener = m_listener;
  }
  SAL_LOG_INFO(getMonitorLog, "%s(): connection state %d", __func__, state);
  if (listener) listener->onConnectionStateChanged(this);
}

// Must be called without m_lock, which it takes itself. The branch stored here identifies the
// test: answers and time-outs that carry another one are ignored.
void ConnectionMonitor::buildAndSendTest(SAL::SmartPtr<SIPStack>& stack) {
  SAL::SmartPtr<SIPStackIdentity> identity = stack->getDefaultIdentity();
  SAL::SmartPtr<TransactionManager> manager = stack->getTransactionManager();
  if (!identity || !manager) {
    SAL_LOG_WARN(getMonitorLog, "%s(): no identity or transaction manager: nothing sent", __func__);
    return;
  }
  const Uri target = identity->getIdentityUri();
  MessagePtr request =
      stack->createRequest(identity, Method::OPTIONS, SAL::Math::random32(), target, nullptr, nullptr, nullptr);
  if (!request) return;
  request->setHeader("Content-Type", "text/plain");
  request->setHeader("Content-Length", "0");
  {
    // Recorded before sending: the answer may arrive on the socket-queue
    // thread before send returns.
    SAL::MutexLock lock(m_lock);
    m_testBranch = request->getTopViaBranch();
  }
  manager->send(request, this, nullptr);
}

// The warning timer is armed only from connectionOk. With the default settings, a test sent at 0
// ms and never answered leads to connectionProblem at 10000 ms and connectionFailed at 35000 ms,
// and the next test goes out at 95000 ms.
void ConnectionMonitor::sendTest() {
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SAL::TimerManager> timers;
  bool armProblem = false;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
    if (!stack) return;
    m_testBranch.empty();
    timers = m_timerManager;
    armProblem = m_nState == connectionOk;
  }
  buildAndSendTest(stack);
  // A test sent again at once after a time-out leaves the warning time
  // running from the first unanswered test: arming the token anew would
  // put the problem off with every time-out.
  if (armProblem && timers && !m_problemTimer.isArmed()) {
    timers->setTimer(configuredMs("SIP.ConnectionWarningTime", 10000), this, nullptr, m_problemTimer);
  }
}

void ConnectionMonitor::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  bool hasBranch = false;
  {
    SAL::MutexLock lock(m_lock);
    // A timer that fires while stop() is running finds no stack and does nothing.
    if (!m_stack) return;
    hasBranch = !m_testBranch.isEmpty();
  }
  if (m_sendTimer == timerName) {
    SAL_ASSERT_MSG(!hasBranch, "!szTestBranchID.getLength()");
    sendTest();
  } else if (m_problemTimer == timerName) {
    SAL_ASSERT_MSG(hasBranch, "szTestBranchID.getLength()");
    setState(connectionProblem);
    SAL::SmartPtr<SAL::TimerManager> timers;
    {
      SAL::MutexLock lock(m_lock);
      timers = m_timerManager;
    }
    // This time runs from the warning, not from the test, so the two settings add up: 10000 +
    // 25000 ms by default.
    if (timers) timers->setTimer(configuredMs("SIP.ConnectionFailedTime", 25000), this, nullptr, m_failedTimer);
  } else if (m_failedTimer == timerName) {
    SAL_ASSERT_MSG(hasBranch, "szTestBranchID.getLength()");
    {
      SAL::MutexLock lock(m_lock);
      // Forgetting the branch makes onTransactionResponse() and onTransactionTimeout() ignore
      // whatever still comes from this test.
      m_testBranch.empty();
    }
    setState(connectionFailed);
    scheduleNextTest();
  }
}

bool ConnectionMonitor::onTransactionResponse(MessagePtr& response, MessagePtr& request,
                                              SAL::SmartPtr<Transaction>& transaction) {
  (void)transaction;
  const int status = response ? response->getStatusCode() : -1;
  // A provisional answer (a proxy's 100 Trying) is no verdict: the test
  // stays in flight until its final answer, a rejection included.
  if (status >= 100 && status < 200) return true;
  const aString branch = branchOf(request);
  {
    SAL::MutexLock lock(m_lock);
    // Comparing and clearing under one lock lets only one outcome count, even when the answer and
    // the time-out arrive on different threads.
    if (m_testBranch.isEmpty() || !(branch == m_testBranch)) return true;
    m_testBranch.empty();
  }
  cancelTimers();
  SAL_LOG_DEBUG(getMonitorLog, "%s(): test answered %d", __func__, status);
  // Only 400 to 499 means rejected, and no new test is scheduled then. Other final answers, such
  // as 200 or 503, lead to connectionOk and a new interval.
  if (status >= 400 && status <= 499) {
    setState(connectionRejected);
    return true;
  }
  setState(connectionOk);
  scheduleNextTest();
  return true;
}

void ConnectionMonitor::onTransactionTimeout(MessagePtr& request, int state) {
  (void)state;
  const aString branch = branchOf(request);
  int current = 0;
  {
    SAL::MutexLock lock(m_lock);
    if (m_testBranch.isEmpty() || !(branch == m_testBranch)) return;
    m_testBranch.empty();
    current = m_nState;
  }
  // Relies on the order of the enum values. In connectionOk (0) and connectionProblem (1) the test
  // is repeated at once while the timers already armed keep running; from connectionFailed (2)
  // upwards the next try waits for the normal interval.
  if (current < connectionFailed) {
    sendTest();
    return;
  }
  setState(connectionFailed);
  scheduleNextTest();
}

bool ConnectionMonitor::onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) {
  (void)transaction;
  (void)response;
  SAL::SmartPtr<SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
    if (!stack) return false;
    // The retry is a new request with its own branch, so the old one is dropped first. The warning
    // and failure timers are left alone and still count from the earlier test.
    m_testBranch.empty();
  }
  buildAndSendTest(stack);
  return true;
}

bool ConnectionMonitor::onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) {
  (void)transaction;
  SAL::SmartPtr<SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
  }
  if (!stack || !request || request->getMethod().getCode() != Method::OPTIONS) return false;
  MessagePtr response = stack->createResponse(request, 200, nullptr);
  SAL::SmartPtr<TransactionManager> manager = stack->getTransactionManager();
  if (response && manager) manager->send(response, nullptr, nullptr);
  return true;
}

void ConnectionMonitor::onMessageReceived(const MessagePtr& message) {
  // The answer to the test itself is judged by its status when the
  // transaction delivers it (a 4xx must not count as proof of a good path).
  const bool isTestAnswer = message && message->isResponse();
  const aString branch = isTestAnswer ? message->getTopViaBranch() : aString();
  {
    SAL::MutexLock lock(m_lock);
    // Without a listener, or when registration is to be verified, received traffic changes neither
    // the state nor the timers; only the test's own outcome does.
    if (!m_stack || !m_listener || m_bVerifyRegistration) return;
    if (isTestAnswer && !m_testBranch.isEmpty() && branch == m_testBranch) return;
    // The message settles the question, so a test in flight is abandoned. As each such message
    // also restarts the interval, no test is sent while messages keep arriving less than one
    // interval apart.
    m_testBranch.empty();
  }
  // Has to come before scheduleNextTest(), as it would otherwise cancel the send timer just armed.
  cancelTimers();
  scheduleNextTest();
  setState(connectionOk);
}

}  // namespace SIP
