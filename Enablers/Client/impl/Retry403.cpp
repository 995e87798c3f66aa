/*
 * Decides whether a final 403 deserves another attempt and runs the one-shot wait before it. Both
 * public tests go through one shared counting rule. The constructor stores the client and its
 * timer manager, and start() must follow to hook the object into both. A registration, a timer
 * expiry or a timer cancel then all end in triggerRetry, where an atomic flag lets the first one
 * through to retry() and turns the others away.
 */
#include "Enablers/Client/impl/Retry403.h"

#include "SAL/Log/LogChannel.h"
#include "SIP/Stack/Dialog.h"

SAL_LOG_CHANNEL(getRetry403Log, "sip.retry403")

namespace SIP {

bool Retry403::shouldRetry(const char* function, const MessagePtr& response, int32_t& count) {
  if (!response || response->getStatusCode() != 403) return false;
  ++count;
  // The count was raised before this test and before the Warning test, so a 403 carrying a warning
  // uses up an attempt as well. With kMaxCount at 5, counts 1 to 4 can still be retried and the
  // fifth ends it.
  if (count >= kMaxCount) return false;
  if (response->hasHeader("Warning")) {
    SAL_LOG_WARN(getRetry403Log, "%s() - 403 has warning, won't retry", function);
    return false;
  }
  SAL_LOG_WARN(getRetry403Log, "%s() true", function);
  return true;
}

bool Retry403::shouldRetry403Dialog(int32_t reason, const MessagePtr& response, int32_t& count) {
  if (reason != SIPDialog::ER_Failed || !response) return false;
  return shouldRetry("shouldRetry403Dialog", response, count);
}

bool Retry403::shouldRetry403Transaction(const MessagePtr& response, int32_t& count) {
  return shouldRetry("shouldRetry403Transaction", response, count);
}

Retry403::Retry403(SIPClient* client) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  if (client) timers = client->getTimerManager();
  if (!client || !timers) {
    SAL_LOG_WARN(getRetry403Log, "%s() - timer mgr or client not set", "Retry403");
    return;
  }
  SAL_LOG_INFO(getRetry403Log, "%s()", "Retry403");
  m_client = client;
  m_timerManager = timers;
}

void Retry403::start() {
  // Copied first: once the object is a listener, a registration on another
  // thread may fire it and let both go.
  const SAL::SmartPtr<SIPClient> client = m_client;
  const SAL::SmartPtr<SAL::TimerManager> timers = m_timerManager;
  if (!client || !timers) return;
  // The object is referenced by the client's listener list from here on, so
  // it outlives its creator's reference until it fires.
  client->addHandler(this);
  timers->setTimer(kWaitMs, this, nullptr);
}

Retry403::~Retry403() { SAL_LOG_INFO(getRetry403Log, "%s()", "~Retry403"); }

void Retry403::onClientStateChange(int32_t oldState, int32_t newState) {
  (void)oldState;
  (void)newState;
}

void Retry403::onRegistrationSuccessful(int32_t expires, int32_t reserved) {
  (void)expires;
  (void)reserved;
  SAL_LOG_INFO(getRetry403Log, "%s()", "onRegistrationSuccessful");
  triggerRetry(true);
}

void Retry403::onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) {
  (void)timerId;
  (void)arg;
  (void)timerName;
  SAL_LOG_INFO(getRetry403Log, "%s()", "onTimer");
  triggerRetry(false);
}

void Retry403::onTimerCancel(uint64_t timerId, void* arg, const SAL::aString& timerName) {
  (void)timerId;
  (void)arg;
  (void)timerName;
  SAL_LOG_INFO(getRetry403Log, "%s()", "onTimerCancel");
  triggerRetry(false);
}

void Retry403::triggerRetry(bool registered) {
  // Keeps the object alive to the end of this call, since removeHandler below may drop the last
  // other reference to it.
  SAL::SmartPtr<Retry403> self(this);
  if (m_fired.exchange(true)) return;
  SAL_LOG_INFO(getRetry403Log, "%s() retry %d", "triggerRetry", int(registered));
  retry(registered);
  // Moving the references into locals ends the cycle in which the client's listener list holds
  // this object and this object holds the client.
  SAL::SmartPtr<SIPClient> client;
  SAL::SmartPtr<SAL::TimerManager> timers;
  client.swap(m_client);
  timers.swap(m_timerManager);
  if (client) client->removeHandler(this);
  if (timers) timers->removeAll(this);
}

}  // namespace SIP
