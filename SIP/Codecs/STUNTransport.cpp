// STUN on the media ports: answering Binding Requests, handing responses to
// the STUN handler, and the STUN client with its credential keep-alive.
#include "SIP/Codecs/STUNTransport.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Codecs/RtpRtcpTransport.h"

// Answers STUN requests arriving on a media port, passes results to a registered handler, and runs
// a client that keeps a list of credentials alive. STUNClient::start() registers the client as
// that handler and arms a timer. Each tick sends a Binding Request for the credentials that have
// none pending; the answer comes back through onStunMessage() to the client's callbacks, which
// match it by transaction id. Success frees the entry for the next tick, while failure or 30
// seconds without an answer removes it. The timer and the callbacks share m_credentials under
// m_credentialsLock.
SAL_LOG_CHANNEL(getLogStunTransport, "sip.transport.stun")
SAL_LOG_CHANNEL(getLogStunClient, "sip.stun.client")

namespace SIP {

// ---------------------------------------------------------------------------
// Transport

SAL::SmartPtr<STUNHandler> STUNTransport::getHandler() {
  SAL::MutexLock lock(m_lock);
  // The SmartPtr is copied while the lock is held, so the caller keeps its own reference even if
  // setHandler() replaces the handler right after.
  return m_handler;
}

void STUNTransport::setHandler(STUNHandler* handler) {
  SAL::MutexLock lock(m_lock);
  m_handler = handler;
}

void STUNTransport::setLocalPassword(const aString& password) {
  SAL::MutexLock lock(m_lock);
  m_localPassword = password;
}

int STUNTransport::sendMessage(const STUNMessage& message, const SAL::Host& to) {
  SAL_LOG_DEBUG(getLogStunTransport, "Sending message type %d to %s", int(message.getMessageType()),
                to.toString().c_str());
  // A closed port is not an error for the caller: nothing is serialized or sent and the result is
  // 0.
  if (!isStunOpen()) return 0;
  aString out;
  message.serialize(out);
  return sendStunRaw(to, reinterpret_cast<const uint8_t*>(out.c_str()), out.getLength());
}

void STUNTransport::onStunMessage(const STUNMessage& message) {
  const SAL::Host& source = message.source;
  SAL::SmartPtr<STUNHandler> handler;
  aString password;
  {
    // Copies both under the lock and releases it before any reply or callback. The client's
    // callbacks take m_credentialsLock, so calling them with m_lock held would nest the two locks.
    SAL::MutexLock lock(m_lock);
    handler = m_handler;
    password = m_localPassword;
  }
  switch (message.getMessageType()) {
    case STUNMessage::BindingRequest: {
      SAL_LOG_DEBUG(getLogStunTransport, "Received Binding Request from %s", source.toString().c_str());
      // Decides more than the check below: a signed request also gets a signed response, with
      // XOR-MAPPED-ADDRESS even in the classic format.
      const bool signedRequest = !password.isEmpty() && message.hasMessageIntegrity();
      if (signedRequest && (!message.checkMessageIntegrity(password) || !message.checkFingerprint())) {
        // A connectivity check that does not carry our password.
        SAL_LOG_INFO(getLogStunTransport, "Binding Request from %s failed its integrity check",
                     source.toString().c_str());
        STUNMessage error(isClassic());
        error.setMessageType(STUNMessage::BindingErrorResponse);
        error.setTransactionId(message.getTransactionId());
        error.addErrorCode(401, "Unauthorized");
        sendMessage(error, source);
        // Leaves before the handler is called, so a refused request cannot change the client's
        // credentials.
        return;
      }
      STUNMessage response(isClassic());
      response.setMessageType(STUNMessage::BindingResponse);
      // The requester finds its pending request by this id, so it is echoed unchanged. It must be
      // set before addXorMappedAddress(), which uses it in the mask.
      response.setTransactionId(message.getTransactionId());
      if (const STUNAttribute* user = message.findAttribute(STUNAttribute::USERNAME)) {
        STUNAttribute a(STUNAttribute::USERNAME, 0, isClassic());
        a.appendText(user->getValue());
        response.addAttribute(a);
      }
      // appendIPv4Address() asserts an IPv4 host, so other families must not get there.
      if (source.getType() == SAL::Host::IPv4) {
        STUNAttribute mapped(STUNAttribute::MAPPED_ADDRESS, 0, isClassic());
        mapped.appendIPv4Address(source);
        response.addAttribute(mapped);
      }
      // A client of the standard format reads only XOR-MAPPED-ADDRESS (and
      // over IPv6 there is no MAPPED-ADDRESS): it follows, for either family.
      if (signedRequest || !isClassic()) response.addXorMappedAddress(source);
      if (signedRequest) {
        // Nothing but the fingerprint may be added after this. The hash would not cover it, and
        // parse() drops other attributes that follow MESSAGE-INTEGRITY.
        response.addMessageIntegrity(password);
        response.addFingerprint();
      }
      sendMessage(response, source);
      // The handler hears of the request only after the response has been handed to sendMessage().
      if (handler) handler->onBindingRequest(source, message);
      break;
    }
    case STUNMessage::BindingResponse:
      SAL_LOG_DEBUG(getLogStunTransport, "Received Binding Response from %s", source.toString().c_str());
      if (handler) {
        // A response that carries ERROR-CODE counts as failed even though its type says success.
        if (message.findAttribute(STUNAttribute::ERROR_CODE))
          handler->onBindingFailed(source, message.getTransactionId());
        else
          handler->onBindingSucceeded(source, message.getTransactionId(), message.getMappedAddress(), message);
      }
      break;
    case STUNMessage::BindingErrorResponse:
      SAL_LOG_INFO(getLogStunTransport, "Received Binding Error Response from %s", source.toString().c_str());
      if (handler) handler->onBindingFailed(source, message.getTransactionId());
      break;
    default: {
      // Only a request gets an answer: an indication (an ICE peer's
      // keep-alive) or a response is never answered, else two agents
      // would answer each other's answers.
      if (message.getMessageType() & 0x0110) {
        SAL_LOG_DEBUG(getLogStunTransport, "Ignoring message type 0x%04x from %s", unsigned(message.getMessageType()),
                      source.toString().c_str());
        break;
      }
      STUNMessage error(isClassic());
      error.setMessageType(message.getErrorType());
      error.setTransactionId(message.getTransactionId());
      error.addErrorCode(600, "Operation Not Supported");
      sendMessage(error, source);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Client

void STUNClient::create(SAL::SmartPtr<STUNClient>& out, SAL::TimerManager* timerManager, RtpRtcpTransport* transport,
                        bool rtcpComponent) {
  out.attach(new STUNClient(timerManager, transport, rtcpComponent));
}

STUNClient::STUNClient(SAL::TimerManager* timerManager, RtpRtcpTransport* transport, bool rtcpComponent)
    : m_timerManager(timerManager), m_transport(transport), m_component(rtcpComponent), m_clock(&SAL::Time::currentTimeMs) {}

STUNClient::~STUNClient() {
  if (m_timerManager) m_timerManager->cancel(m_timer);
}

// Picks the RTCP or the RTP side by m_component. The result is null when there is no transport for
// that side, so callers test it each time.
STUNTransport* STUNClient::getTransport() {
  if (!m_transport) return nullptr;
  SAL::SmartPtr<UdpTransportBase> t =
      m_component ? SAL::SmartPtr<UdpTransportBase>(m_transport->getRtcpTransport().get())
                  : SAL::SmartPtr<UdpTransportBase>(m_transport->getRtpTransport().get());
  return t ? t->getStunTransport() : nullptr;
}

void STUNClient::start() {
  if (STUNTransport* t = getTransport()) t->setHandler(this);
  // Arms the first tick only; onTimer() sets the timer again at its end, which gives the 500 ms
  // rhythm.
  if (m_keepAlive && m_timerManager) m_timerManager->setTimer(500, this, nullptr, m_timer);
}

void STUNClient::stop() {
  if (m_timerManager) m_timerManager->cancel(m_timer);
  // start() does not clear this flag, so a client that was stopped sends no more keep-alives.
  m_stopped = true;
}

void STUNClient::addCredentials(const SAL::Host& host, const aString& username, const aString& password) {
  SAL::MutexLock lock(m_credentialsLock);
  Credential c;
  c.host = host;
  c.username = username;
  c.password = password;
  // The new entry is expected to have no transaction id, which makes the next tick send its first
  // request. Adding the same host twice gives two entries, each with its own requests.
  m_credentials.push_back(c);
}

int STUNClient::credentialCount() {
  SAL::MutexLock lock(m_credentialsLock);
  return int(m_credentials.size());
}

void STUNClient::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  (void)timerName;
  // Catches a tick that was armed or already under way while stop() cancelled the timer; returning
  // here also means it is not armed again.
  if (m_stopped) return;
  const uint64_t now = uint64_t(m_clock());
  {
    SAL::MutexLock lock(m_credentialsLock);
    for (auto it = m_credentials.begin(); it != m_credentials.end();) {
      // A lastSendMs of 0 means that no request is pending, so such an entry cannot expire. With a
      // request sent at 10000, the entry goes at the first tick later than 40000.
      if (it->lastSendMs != 0 && now > it->lastSendMs + 30000) {
        SAL_LOG_INFO(getLogStunClient, "Abandoning credentials for host %s", it->host.toString().c_str());
        it = m_credentials.erase(it);
        continue;
      }
      // Only an entry without a pending request sends one. A set id blocks further requests until
      // a callback empties it or the entry expires.
      if (it->transactionId.isEmpty()) {
        // Twelve characters: the whole id goes on the wire and is compared.
        char id[12];
        // Without a random id nothing is sent; the entry stays as it was and is tried again at the
        // next tick.
        if (!SAL::randomStringStrong(id, 12, SAL::kAlphanumericAlphabet, 62)) {
          ++it;
          continue;
        }
        // Set together with the id before sending, so the 30 seconds also run when there is no
        // transport or the send fails.
        it->lastSendMs = now;
        it->transactionId.assign(id, 12);
        STUNMessage request(false);
        request.setMessageType(STUNMessage::BindingRequest);
        request.setTransactionId(it->transactionId);
        STUNAttribute user(STUNAttribute::USERNAME, 0, false);
        // The peer's name comes first and ours second. Requests from the peer carry them the other
        // way round, which is why onBindingRequest() cuts ours from the front.
        user.appendText(it->username);
        user.appendText(m_username);
        request.addAttribute(user);
        if (STUNTransport* t = getTransport()) t->sendMessage(request, it->host);
      }
      ++it;
    }
  }
  if (m_timerManager && !m_stopped) m_timerManager->setTimer(500, this, nullptr, m_timer);
}

void STUNClient::onBindingRequest(const SAL::Host& source, const STUNMessage& message) {
  const STUNAttribute* user = message.findAttribute(STUNAttribute::USERNAME);
  if (!user) return;
  // Something must remain after our own name, so an equal length is refused too.
  if (user->getValue().getLength() <= m_username.getLength()) {
    SAL_LOG_WARN(getLogStunClient, "Received Binding Request but username portion is too small");
    return;
  }
  // With m_username "abcd", a USERNAME of "abcdwxyz" leaves "wxyz", which is compared with the
  // stored peer names.
  const aString rest = user->getValue().mid(m_username.getLength());
  SAL::MutexLock lock(m_credentialsLock);
  for (Credential& c : m_credentials) {
    if (!(c.username == rest)) continue;
    // A request from the peer shows that it is alive: the expiry stops and the emptied id lets the
    // next tick send a new request. A late answer to the old request then no longer matches this
    // entry.
    c.lastSendMs = 0;
    c.transactionId.empty();
    // Later requests go to the address the peer was actually seen at; for a source of another
    // family the stored host stays.
    if (source.getType() == SAL::Host::IPv4) c.host = source;
  }
}

void STUNClient::onBindingFailed(const SAL::Host& source, const aString& transactionId) {
  (void)source;
  SAL::MutexLock lock(m_credentialsLock);
  for (auto it = m_credentials.begin(); it != m_credentials.end();) {
    // An entry with nothing pending has an empty id and must not match, or a failure with an empty
    // id would remove it.
    if (!it->transactionId.isEmpty() && it->transactionId == transactionId)
      it = m_credentials.erase(it);
    else
      ++it;
  }
}

void STUNClient::onBindingSucceeded(const SAL::Host& source, const aString& transactionId, const SAL::Host& mapped,
                                    const STUNMessage& message) {
  (void)source;
  (void)mapped;
  (void)message;
  SAL::MutexLock lock(m_credentialsLock);
  for (Credential& c : m_credentials) {
    if (!c.transactionId.isEmpty() && c.transactionId == transactionId) {
      c.transactionId.empty();
      // Both fields are reset together: the empty id allows the next request and the zero stops
      // the expiry until that one is sent.
      c.lastSendMs = 0;
    }
  }
}

}  // namespace SIP
