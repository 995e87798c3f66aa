// The network self-configuration test: the three padded OPTIONS probes and
// the result they lead to.
#include "SIP/Stack/SelfConfiguration.h"

#include <cstdio>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SIP/Stack/SIPStack.h"

// Finds out which transport and message size get through to the identity's host, by sending up to
// three padded OPTIONS requests one after another. nextTest picks a probe from the results so far;
// then a response, a transaction timeout or the probe's own timer ends it. These three compete in
// claimTest, and the winner passes its outcome to analyzeResult, which moves on to the next probe
// or finishes in reportAndQuit. A run holds a reference to its own object from start until
// reportAndQuit, so every run has to end there. m_lock guards the run's flags, its request and the
// listener.
SAL_LOG_CHANNEL(getSelfConfigLog, "sip.selfconfig")

namespace SIP {

namespace {
struct TestDescription {
  int transportKind;
  int size;
};
// The index is the test number used throughout. The kinds are those of getTransportType: 0 for
// UDP, 1 for TCP.
const TestDescription kTests[3] = {{0, 1480}, {0, 10000}, {1, 10000}};

// Gives 4 for 1480 and 5 for 10000; anything below 10 counts as one digit.
int decimalDigits(int value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}
}  // namespace

SelfConfiguration::SelfConfiguration(SIPStack* stack, SIPStackIdentity* identity)
    : m_pStack(stack), m_pIdentity(identity) {}

SelfConfiguration::~SelfConfiguration() {
  // An armed timer still refers to this object as its handler, so it must not outlast it.
  if (m_timerToken.isArmed() && m_pStack) {
    SAL::SmartPtr<SAL::TimerManager> timers = m_pStack->getTimerManager();
    if (timers) timers->cancel(m_timerToken);
  }
}

SAL::SmartPtr<SelfConfiguration> SelfConfiguration::create(SIPStack* stack, SIPStackIdentity* identity) {
  SAL::SmartPtr<SelfConfiguration> test;
  test.attach(new SelfConfiguration(stack, identity));
  return test;
}

int SelfConfiguration::testSize(int index) { return index >= 0 && index < 3 ? kTests[index].size : 0; }

void SelfConfiguration::start(SelfConfigurationListener* listener) {
  // Reference and running flag come before the check below, because reportAndQuit may run at once:
  // it does nothing unless the flag is set, and it drops this reference.
  addRef();  // released by reportAndQuit
  {
    SAL::MutexLock lock(m_lock);
    m_listener = listener;
    m_bRunning = true;
  }
  if (m_pStack && m_pIdentity && m_pStack->getTransactionManager()) {
    nextTest();
  } else {
    reportAndQuit(0);
  }
}

MessagePtr SelfConfiguration::createTestRequest(const Uri& target, int size) {
  if (!m_pStack || !m_pIdentity) return nullptr;
  MessagePtr request = m_pStack->createRequest(SAL::SmartPtr<SIPStackIdentity>(m_pIdentity), Method::OPTIONS,
                                               uint32_t(m_nCSeq++), target, nullptr, nullptr, nullptr);
  if (!request) return request;
  request->setHeader("Content-Type", "text/plain");
  aString text;
  request.toString(text);
  const int present = text.getLength();
  const int digits = decimalDigits(size);
  // The header is padded to a fixed width, so its length does not depend on the body's. With size
  // 10000 and 400 bytes present, the body gets 10000 - 5 - 400 - 7 = 9588 bytes and the header
  // value is " 9588".
  int bodyLength = size - digits - present - 7;
  // A request that already exceeds the wanted size goes out with an empty body.
  if (bodyLength < 0) bodyLength = 0;
  char length[32];
  std::snprintf(length, sizeof length, "%*d", digits, bodyLength);
  // The body goes in without touching Content-Length: its padded form
  // ("%*d" at the width of the size's digits) is part of the size sum.
  const std::string body(size_t(bodyLength), 'A');
  request->SimpleMessage::setBody(body.data(), bodyLength, false);
  request->setHeader("Content-Length", length);
  return request;
}

void SelfConfiguration::nextTest() {
  if (!m_pStack || !m_pIdentity) {
    reportAndQuit(0);
    return;
  }
  SipUri target;
  target.parse(aString("sip:") + m_pIdentity->getIdentityUri().getHost());

  int index;
  // A negative number means that no probe has run yet. Large UDP is tried only after small UDP has
  // passed, and TCP only after one of the UDP probes has failed.
  if (m_nTest < 0) {
    index = 0;
  } else if (m_nTest == 0) {
    index = m_bPassed[0] ? 1 : 2;
  } else if (m_nTest == 1) {
    index = m_bPassed[1] ? -1 : 2;
  } else {
    index = -1;
  }

  SAL::SmartPtr<TransactionManager> manager = m_pStack->getTransactionManager();
  if (index < 0) {
    // The order ranks the results: large UDP, then TCP, then small UDP alone. If test 0 passes, 1
    // fails and 2 passes, the result is 6 with TCP; if 2 fails as well, it is 7 and the manager
    // goes back from TCP to UDP.
    if (manager && m_bPassed[1]) {
      manager->setTransportType(0);
      reportAndQuit(5);
    } else if (manager && m_bPassed[2]) {
      manager->setTransportType(1);
      reportAndQuit(6);
    } else if (manager && m_bPassed[0]) {
      manager->setTransportType(0);
      reportAndQuit(7);
    } else {
      reportAndQuit(2);
    }
    return;
  }

  m_nTest = index;
  const TestDescription& test = kTests[index];
  if (manager) manager->setTransportType(test.transportKind);
  MessagePtr request = createTestRequest(target, test.size);
  {
    // The request and the awaiting flag are set before the timer starts and the message is sent,
    // since an answer may arrive at once and claimTest refuses it without them.
    SAL::MutexLock lock(m_lock);
    if (!m_bRunning) return;  // stopped meanwhile
    m_request = request;
    m_bAwaiting = true;
  }
  // The timer carries the test's number: one left over from the previous
  // test must not take this one.
  SAL::SmartPtr<SAL::TimerManager> timers = m_pStack->getTimerManager();
  if (timers) timers->setTimer(5000, this, reinterpret_cast<void*>(intptr_t(index + 1)), m_timerToken);
  if (index == 0) SAL_LOG_INFO(getSelfConfigLog, "%s(): Test #1 UDP %d bytes", __func__, test.size);
  else if (index == 1) SAL_LOG_INFO(getSelfConfigLog, "%s(): Test #2 UDP %d bytes", __func__, test.size);
  else SAL_LOG_INFO(getSelfConfigLog, "%s(): Test #3 TCP %d bytes", __func__, test.size);
  // If no request could be made, nothing is sent, and the timer ends this test as failed.
  if (manager && request) manager->send(request, this, nullptr);
}

void SelfConfiguration::analyzeResult(MessagePtr& response) {
  // An empty response stands for no answer and becomes -1. That alone marks the probe as failed
  // and goes on to the next; a status outside 200 to 299 ends the whole run.
  const int status = response ? response->getStatusCode() : -1;
  const int index = m_nTest >= 0 && m_nTest < 3 ? m_nTest : 0;
  if (status == -1) {
    m_bPassed[index] = false;
    nextTest();
    return;
  }
  if (status == 403 || status == 404) {
    SAL_LOG_INFO(getSelfConfigLog,
                 "%s(): Self-configuration test returned 403 Forbidden => we're not connected through our SBC",
                 __func__);
    reportAndQuit(1);
    return;
  }
  if (status < 200 || status > 299) {
    SAL_LOG_INFO(getSelfConfigLog, "%s(): Self-configuration test returned %d %s - aborting", __func__, status,
                 StatusCode(status).getReasonPhrase());
    reportAndQuit(4);
    return;
  }
  aString text;
  response.toString(text);
  SAL_LOG_INFO(getSelfConfigLog, "%s(): Test response: %d (%d bytes)", __func__, status, text.getLength());
  m_bPassed[index] = true;
  nextTest();
}

void SelfConfiguration::reportAndQuit(int code) {
  SAL::SmartPtr<SelfConfigurationListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    // Also keeps the reference from being released twice.
    if (!m_bRunning) return;  // one report per run
    m_bRunning = false;
    m_bAwaiting = false;
    m_request.clear();
    listener = m_listener;
  }
  SAL_LOG_INFO(getSelfConfigLog, "%s(): Testing complete - reporting result %d", __func__, code);
  if (m_pStack) {
    SAL::SmartPtr<SAL::TimerManager> timers = m_pStack->getTimerManager();
    if (timers) {
      timers->cancel(m_timerToken);
      timers->removeAll(this);
    }
  }
  // Called on a copy and without the lock, so the listener may call back into this object.
  if (listener) listener->onSelfConfigurationResult(code);
  // May destroy the object, so nothing here or in the callers may touch a member afterwards unless
  // they hold a reference of their own.
  release();  // the reference taken by start
}

// Whoever clears m_bAwaiting first owns the outcome, and later callers get false. A negative tag
// skips the number check: a timer from test 0 carries 1 and is refused during test 1, which
// expects 2.
bool SelfConfiguration::claimTest(int tag, const MessagePtr* answered, MessagePtr& request) {
  SAL::MutexLock lock(m_lock);
  if (!m_bRunning || !m_bAwaiting) return false;
  if (tag >= 0 && tag != m_nTest + 1) return false;
  // The top Via branch identifies the transaction, so a late answer to an earlier probe does not
  // match the current request.
  if (answered && (!m_request || !*answered || !((*answered)->getTopViaBranch() == m_request->getTopViaBranch())))
    return false;
  m_bAwaiting = false;
  request = m_request;
  return true;
}

bool SelfConfiguration::onTransactionResponse(MessagePtr& response, MessagePtr& request,
                                              SAL::SmartPtr<Transaction>& transaction) {
  (void)transaction;
  // Only the final answer to the test in flight counts.
  if (!request) return true;
  // A provisional response leaves the probe waiting and its timer running.
  if (response && response->getStatusCode() >= 100 && response->getStatusCode() < 200) return true;
  MessagePtr taken;
  if (!claimTest(-1, &request, taken)) return true;
  if (m_pStack) {
    SAL::SmartPtr<SAL::TimerManager> timers = m_pStack->getTimerManager();
    if (timers) timers->cancel(m_timerToken);
  }
  analyzeResult(response);
  return true;
}

void SelfConfiguration::onTransactionTimeout(MessagePtr& request, int state) {
  (void)state;
  MessagePtr taken;
  if (!request || !claimTest(-1, &request, taken)) return;
  if (m_pStack) {
    SAL::SmartPtr<SAL::TimerManager> timers = m_pStack->getTimerManager();
    if (timers) timers->cancel(m_timerToken);
  }
  MessagePtr none;
  analyzeResult(none);
}

void SelfConfiguration::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  MessagePtr request;
  if (!(m_timerToken == timerName) || !claimTest(int(reinterpret_cast<intptr_t>(arg)), nullptr, request)) return;
  if (m_pStack && request) {
    // The transaction is still open in the manager when the timer wins, so it is ended before the
    // next probe starts.
    SAL::SmartPtr<TransactionManager> manager = m_pStack->getTransactionManager();
    if (manager) manager->cancel(request);
  }
  MessagePtr none;
  analyzeResult(none);
}

void SelfConfiguration::stop() {
  MessagePtr request;
  bool inFlight;
  {
    SAL::MutexLock lock(m_lock);
    inFlight = m_bRunning && m_request;
    request = m_request;
  }
  if (m_pStack && inFlight) {
    SAL::SmartPtr<SAL::TimerManager> timers = m_pStack->getTimerManager();
    if (timers) {
      timers->cancel(m_timerToken);
      timers->removeAll(this);
    }
    SAL::SmartPtr<TransactionManager> manager = m_pStack->getTransactionManager();
    if (manager) manager->cancel(request);
    SAL::SmartPtr<SelfConfiguration> keep(this);  // reportAndQuit drops the run's reference
    reportAndQuit(3);
    // Must follow reportAndQuit, which still needs the stack for its timers and the listener for
    // the result.
    forget();
    return;
  }
  forget();
}

// With both pointers cleared, a later start goes straight to result 0.
void SelfConfiguration::forget() {
  m_pStack = nullptr;
  m_pIdentity = nullptr;
  SAL::MutexLock lock(m_lock);
  m_request.clear();
  m_listener.clear();
}

}  // namespace SIP
