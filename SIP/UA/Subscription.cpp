// The subscription record: target, event, dialog Call-ID, state and flags of
// one subscription.
#include "SIP/UA/Subscription.h"

#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"

// Builds a subscription record and gives several threads access to it in small, self-contained
// steps. Call-ID, expiry, remote target and last request share m_recordLock, the identity has
// m_identityLock, and state and flags are atomics that need neither. Getters return copies, so a
// caller holds no lock while using a value. No method here takes both locks or calls a listener,
// which keeps them leaf locks.
SAL_LOG_CHANNEL(getSubscriptionLog, "sip.ua.subscription")

namespace SIP {

namespace {

const char kSubIdAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

// Works on a copy rebuilt from the text, so the caller's URI keeps its parameters. A target ending
// in ";transport=tcp;lr" gets the same key as one without them.
Uri Subscription::normalizeTarget(const Uri& target) {
  Uri uri(target.getUriText());
  uri.removeParameter("transport");
  uri.removeParameter("tag");
  uri.removeParameter("lr");
  return uri;
}

Subscription::Subscription(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target, const aString& event,
                           const aString& accept, const aString& callId, SubscriptionListener* listener)
    : SAL::HandlerHolder<SubscriptionListener>(listener),
      m_event(event),
      m_accept(accept),
      m_resourceUri(normalizeTarget(target)),
      m_identity(identity),
      m_callId(callId) {
  // Taken from the target as passed in, not from the normalized key; no lock is needed while the
  // record is still being constructed.
  target.toAddressOnly(m_remoteTarget);
  SAL::Math::randomizeIfUnseeded();
  char id[17];
  // Draws from 62 characters: sizeof also counts the closing NUL, and the "- 1" keeps it from
  // being picked.
  SAL::randomString(id, 16, kSubIdAlphabet, int(sizeof kSubIdAlphabet - 1));
  id[16] = 0;
  m_subId = id;
  SAL_LOG_DEBUG(getSubscriptionLog, "%s(): Call-id %s, sub id %s", "Subscription", m_callId.c_str(), m_subId.c_str());
}

Subscription::~Subscription() = default;

const char* Subscription::stateName(int state) {
  switch (state) {
    case StateTerminated: return "StateTerminated";
    case StateUnsubscribed: return "StateUnsubscribed";
    case StateInactive: return "StateInactive";
    case StatePending_Unsubscribe: return "StatePending_Unsubscribe";
    case StatePending_Subscribe: return "StatePending_Subscribe";
    case StatePending_Resubscribe: return "StatePending_Resubscribe";
    case StateActive: return "StateActive";
    default: return "UNKNOWN";
  }
}

// Accepts any state without checking the transition; the old value is read only for the log.
void Subscription::setState(int state) {
  SAL_LOG_DEBUG(getSubscriptionLog, "%s(): Subscription state change for %s: %d => %d", "setState",
                m_resourceUri.getUriText().c_str(), int(m_state), state);
  m_state = state;
}

aString Subscription::getCallId() const {
  SAL::MutexLock lock(m_recordLock);
  return m_callId;
}

void Subscription::setCallId(const aString& callId) {
  // Starts as the new value and holds the old one after the swap, so logging needs no lock.
  aString replaced(callId);
  {
    SAL::MutexLock lock(m_recordLock);
    m_callId.swap(replaced);
  }
  SAL_LOG_DEBUG(getSubscriptionLog, "%s(): Call ID %s => %s for sub id %s", "setCallId", replaced.c_str(),
                callId.c_str(), m_subId.c_str());
}

Uri Subscription::getRemoteTarget() const {
  SAL::MutexLock lock(m_recordLock);
  return m_remoteTarget;
}

void Subscription::setRemoteTarget(const Uri& uri) {
  // Declared before the lock, so the old URI is destroyed after unlocking.
  Uri replaced(uri);
  SAL::MutexLock lock(m_recordLock);
  m_remoteTarget.swap(replaced);
}

int32_t Subscription::getExpires() const {
  SAL::MutexLock lock(m_recordLock);
  return m_expires;
}

void Subscription::setExpires(int32_t expires) {
  SAL::MutexLock lock(m_recordLock);
  m_expires = expires;
}

// If two threads exchange 3600 for 0, one gets 3600 and the other 0.
int32_t Subscription::exchangeExpires(int32_t expires) {
  SAL::MutexLock lock(m_recordLock);
  const int32_t old = m_expires;
  m_expires = expires;
  return old;
}

MessagePtr Subscription::getLastRequest() const {
  SAL::MutexLock lock(m_recordLock);
  return m_lastRequest;
}

void Subscription::publishLastRequest(const MessagePtr& before, MessagePtr sent) {
  {
    SAL::MutexLock lock(m_recordLock);
    // If A was read before the send and B became last meanwhile, B stays and the request just sent
    // is released.
    if (m_lastRequest == before) std::swap(m_lastRequest, sent);
  }
}  // the one replaced is let go outside the lock

SAL::SmartPtr<SIPStackIdentity> Subscription::getIdentity() const {
  SAL::MutexLock lock(m_identityLock);
  return m_identity;
}

void Subscription::setIdentity(SAL::SmartPtr<SIPStackIdentity> identity) {
  if (!identity) SAL_REPORT("pIdentity");
  {
    SAL::MutexLock lock(m_identityLock);
    m_identity.swap(identity);
  }
}  // the one replaced is let go outside the lock

void Subscription::clearIdentity() {
  // Must precede the lock: locals die in reverse order, so the identity is released after
  // unlocking.
  SAL::SmartPtr<SIPStackIdentity> released;
  SAL::MutexLock lock(m_identityLock);
  m_identity.swap(released);
}

void Subscription::changeFlag(int setter, uint32_t bit, bool on) {
  const uint32_t old = on ? m_flags.fetch_or(bit) : m_flags.fetch_and(~bit);
  // Computed from the fetched word, not reread, so the log shows this change alone: 0x10 with 0x02
  // set gives 0x12, and setting it again logs nothing.
  const uint32_t now = on ? (old | bit) : (old & ~bit);
  if (old != now) SAL_LOG_INFO(getSubscriptionLog, "%s(): (%d) Flag 0x%x => 0x%x", "changeFlag", setter, old, now);
}

}  // namespace SIP
