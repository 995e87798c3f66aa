// SIP keep-alive: Via "keep", "rkeep" and RFC 5626 outbound.
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SipKeepAlive.h"

#include <cstdint>
#include <cstdlib>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/Via.h"

SAL_LOG_CHANNEL(getKeepAliveLog, "sip.keepalive")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// The remote setting wins when both are on; with neither, the Via "keep" parameter is used.
int mechanismFromSettings() {
  if (ConfigurationStore::getInt("SIP.Keepalive.Remote", 0) != 0) return SipKeepAlive::RKEEP;
  if (ConfigurationStore::getInt("SIP.Keepalive.rfc5626", 0) != 0) return SipKeepAlive::OUTBOUND;
  return SipKeepAlive::KEEP;
}

// Whether a comma-separated header (all its values) lists the token.
bool listsToken(const Message& message, const char* header, const char* token) {
  if (!message.hasHeader(header)) return false;
  for (int i = 0; i < message.getHeaderCount(header); ++i) {
    SAL::Array<aString> tokens;
    SAL::split(tokens, ',', message.getHeader(header, i).c_str());
    for (int j = 0; j < tokens.size(); ++j) {
      aString t = tokens[j];
      // Splitting "path, outbound" leaves a space before the second token, which would fail the
      // whole-token comparison.
      t.trim();
      if (t.compareNoCase(token) == 0) return true;
    }
  }
  return false;
}

// An unsigned decimal; false when the text is not one or overflows.
bool readUnsigned(const aString& text, unsigned& out) {
  aString t = text;
  t.trim();
  // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the loop needs no
  // overflow check. On failure out keeps its old value.
  if (t.isEmpty() || t.getLength() > 9) return false;
  unsigned value = 0;
  for (int i = 0; i < t.getLength(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    value = value * 10 + unsigned(t[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

SipKeepAlive::SipKeepAlive(SIPStack* stack) : m_nMechanism(mechanismFromSettings()) {
  SAL::MutexLock lock(m_lock);
  m_pStack = stack;
  if (stack) m_pTimerManager = stack->getTimerManager();
  // With RKEEP the other side sends the keep-alives, so the timeout is 0 and start arms nothing.
  m_nTimeout = m_nMechanism == RKEEP ? 0u : unsigned(ConfigurationStore::getInt("SIP.KeepAlive.Timeout", 15));
  SAL_LOG_INFO(getKeepAliveLog, "%s(): mechanism:%d", "SipKeepAlive", m_nMechanism);
}

SipKeepAlive::~SipKeepAlive() { quit(); }

SAL::SmartPtr<SipKeepAlive> SipKeepAlive::create(SIPStack* stack) {
  SAL::SmartPtr<SipKeepAlive> keepAlive;
  keepAlive.attach(new SipKeepAlive(stack));
  return keepAlive;
}

SAL::SmartPtr<SIPStack> SipKeepAlive::getStack() {
  SAL::MutexLock lock(m_lock);
  return m_pStack;
}

SAL::SmartPtr<SAL::TimerManager> SipKeepAlive::getTimerManager() {
  SAL::MutexLock lock(m_lock);
  return m_pTimerManager;
}

unsigned SipKeepAlive::getTimeout() {
  SAL::MutexLock lock(m_lock);
  return m_nTimeout;
}

int64_t SipKeepAlive::getExpiryTime() {
  SAL::MutexLock lock(m_lock);
  return m_expiryTimeMs;
}

// Arms one period; onTimer calls this again for the next. The getters lock m_lock themselves, so
// callers release it first.
void SipKeepAlive::start() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  const unsigned timeout = getTimeout();
  if (timeout == 0 || !timers || (m_nMechanism != KEEP && m_nMechanism != OUTBOUND)) return;
  timers->setTimer(SAL::timerMilliseconds(timeout), this, nullptr, m_timer);
  SAL_LOG_DEBUG(getKeepAliveLog, "%s(): keepalive timer set to %d sec", "start", int(timeout));
}

void SipKeepAlive::stop() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    // A callback already under way that reads -1 finds the registration expired and does not arm
    // the timer again.
    m_expiryTimeMs = -1;
    timers = m_pTimerManager;
  }
  if (timers) timers->cancel(m_timer);
}

// Empties both pointers under the lock, so a later onTimer finds no stack and a later start no
// timer manager. Cancelling and dropping the references happen after the lock is released, because
// onTimer takes the same lock. A second call finds null pointers and does nothing.
void SipKeepAlive::quit() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    timers.swap(m_pTimerManager);
    stack.swap(m_pStack);
  }
  if (timers) timers->cancel(m_timer);
}

// Must run before the REGISTER is sent: the time noted here is the base from which
// handleRegisterResponse computes the expiry.
void SipKeepAlive::prepareRegister(MessagePtr& request, const Uri& destination) {
  if (!request || !request->hasHeader("Via")) return;
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  const int64_t now = timers ? timers->now() : 0;
  Message& msg = *request;
  aString via = msg.getHeader("Via", 0);
  if (m_nMechanism == KEEP) {
    // The check keeps a request that is prepared twice from carrying the parameter twice.
    if (!Via(via).hasParameter("keep")) via.append(";keep");
  } else if (m_nMechanism == RKEEP) {
    if (!Via(via).hasParameter("rkeep")) via.append(";rkeep");
  } else {
    if (!listsToken(msg, "Supported", "path")) msg.addHeader("Supported", "path");
    if (!listsToken(msg, "Supported", "outbound")) msg.addHeader("Supported", "outbound");
  }
  msg.replaceFirstHeaderValue("Via", via);
  SipUri target(destination);
  SAL::Host host = target.resolveHost();
  host.setPort(destination.getPort() ? destination.getPort() : 5060);
  // Taken only after the host is resolved, so a slow lookup does not block the timer callback or
  // the getters.
  SAL::MutexLock lock(m_lock);
  m_registerDestination = host;
  m_registerSentMs = now;
}

// Each refusal calls stop and returns; the accepted paths settle the timeout, then fall through to
// record the transport and expiry and start the timer.
void SipKeepAlive::handleRegisterResponse(MessagePtr& response, int expires) {
  Via via;
  if (!response || !response->getTopVia(via)) {
    SAL_LOG_WARN(getKeepAliveLog, "%s(): No top-via in this response!", "handleRegisterResponse");
    stop();
    return;
  }
  if (expires == 0) {
    SAL_LOG_INFO(getKeepAliveLog, "%s(): Unregistered", "handleRegisterResponse");
    stop();
    return;
  }
  if (m_nMechanism == KEEP) {
    unsigned value = 0;
    const aString keep = via.getParameter("keep");
    // A server that ignores the parameter returns our Via with a bare "keep", so an empty value
    // counts as a refusal just like a missing one.
    if (!via.hasParameter("keep") || keep.isEmpty()) {
      SAL_LOG_WARN(getKeepAliveLog, "%s(): SBC did not accept our keep request", "handleRegisterResponse");
      stop();
      return;
    }
    // A value of 0 or one that is not a number leaves the previous timeout in force.
    if (readUnsigned(keep, value) && value != 0) {
      SAL::MutexLock lock(m_lock);
      m_nTimeout = value;
      SAL_LOG_INFO(getKeepAliveLog, "%s(): SBC signalled keep-alive timeout of %d seconds", "handleRegisterResponse",
                   int(value));
    }
  } else if (m_nMechanism == RKEEP) {
    if (!via.hasParameter("rkeep")) {
      SAL_LOG_WARN(getKeepAliveLog, "%s(): SBC did not accept our rkeep request", "handleRegisterResponse");
      stop();
      return;
    }
    SAL_LOG_INFO(getKeepAliveLog, "%s(): SBC accepted server-initiated keep-alive", "handleRegisterResponse");
  } else if (!listsToken(*response, "Require", "outbound")) {
    SAL_LOG_ERROR(getKeepAliveLog, "%s(): Missing 'Require: outbound' header", "handleRegisterResponse");
    if (ConfigurationStore::getInt("SIP.Keepalive.rfc5626.force", 0) == 0) {
      stop();
      return;
    }
    // Reads the same setting as the constructor but falls back to 660 instead of 15.
    const int timeout = ConfigurationStore::getInt("SIP.KeepAlive.Timeout", 660);
    {
      SAL::MutexLock lock(m_lock);
      m_nTimeout = unsigned(timeout);
    }
    SAL_LOG_INFO(getKeepAliveLog, "%s(): Forcing keep-alive anyways, using timeout %d", "handleRegisterResponse",
                 timeout);
  } else {
    SAL_LOG_INFO(getKeepAliveLog, "%s(): Found 'Require: outbound' header", "handleRegisterResponse");
    SAL::MutexLock lock(m_lock);
    if (response->hasHeader("Flow-Timer")) {
      const aString& text = response->getHeader("Flow-Timer");
      unsigned value = 0;
      // An unreadable value, like a missing header, keeps the timeout already held, which may come
      // from an earlier response.
      if (readUnsigned(text, value)) m_nTimeout = value;
      SAL_LOG_INFO(getKeepAliveLog, "%s(): Found 'Flow-Timer' header value of %s", "handleRegisterResponse",
                   text.c_str());
    }
    // A Flow-Timer of 120 is kept. Without the header and with the setting unset, the first
    // response finds the constructor's 15 here and changes it to 600.
    if (m_nTimeout < 16) {
      const int fallback = ConfigurationStore::getInt("SIP.KeepAlive.Timeout", 600);
      SAL_LOG_INFO(getKeepAliveLog, "%s(): Timeout %d too low, defaulting to %d", "handleRegisterResponse",
                   int(m_nTimeout), fallback);
      m_nTimeout = unsigned(fallback);
    }
  }
  {
    SAL::MutexLock lock(m_lock);
    m_nTransportKind = response->getSourceAddress().getTransport();
    // Sent at 5000 ms with expires 3600, the registration ends at 3605000 ms. Counting from the
    // sending time avoids overrunning the server's own count. The cast comes before the product,
    // which would leave a 32-bit int above 2147483 seconds.
    m_expiryTimeMs = m_registerSentMs + int64_t(expires) * 1000;
  }
  start();
}

void SipKeepAlive::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  (void)timerName;
  // The local pointer keeps the stack alive for the whole callback, even if quit runs meanwhile.
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) {
    SAL_LOG_WARN(getKeepAliveLog, "%s(): Stack was are not set (are we quitting?)", "onTimer");
    return;
  }
  int kind;
  int64_t expiry;
  {
    SAL::MutexLock lock(m_lock);
    // Both values are copied under one lock, so they belong together and the lock is not held
    // while resolving and sending.
    kind = m_nTransportKind;
    expiry = m_expiryTimeMs;
  }
  if (kind < 0 || kind > 2) return;
  SAL::SmartPtr<SIPTransport> transport = stack->getSipTransport(kind);
  SipUri proxy(stack->getProxy(kind));
  // Returning here skips start, so the timer stays off until a later register response arms it.
  if (!transport || !proxy.isValid()) return;
  if (kind == 1 || kind == 2) {
    SAL_LOG_DEBUG(getKeepAliveLog, "%s(): Sending TCP/TLS keepalive", "onTimer");
    MessagePtr ping = MessagePtr::createKeepAlive();
    SAL::Host host = proxy.resolveHost();
    // Without an explicit port, kind 2 uses 5061 and kind 1 uses 5060.
    host.setPort(proxy.getPort() ? proxy.getPort() : (kind == 2 ? 5061 : 5060));
    ping->setDestinationAddress(host, kind);
    transport->send(ping);
  }
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  // A refreshed registration has moved the expiry forward by now, so the timer goes on; after stop
  // or quit this test fails and the chain ends.
  if (timers && timers->now() <= expiry) {
    start();
  } else {
    SAL_LOG_WARN(getKeepAliveLog, "%s(): Stopping keepalive timer - registration has expired", "onTimer");
  }
}

}  // namespace SIP
