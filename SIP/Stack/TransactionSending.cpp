// The sending path (next hop, service routes, UDP size limit, transport
// choice, retransmission arming) and the transaction state machine
// (responses on transactions and fired timers).
#include <cstdlib>
#include <cstring>
#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/TransactionManager.h"

SAL_LOG_CHANNEL(getManagerLog, "sip.stack.transactionmanager")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

int sendRequestsToProxy() {
  static const int value = ConfigurationStore::getInt("SIP.Transport.SendRequestsToProxy", 0);
  return value;
}

// An endpoint made from a URI is usable when its host gives an address of
// known type with a port and the address is not empty.
bool endpointFromUri(SipEndpoint& endpoint, const Uri& uri) {
  endpoint = SipEndpoint();
  return endpoint.fromUriWithMaddr(uri);
}

// The same for a URI of the caller's own that it no longer needs: moved in.
bool endpointFromOwnUri(SipEndpoint& endpoint, Uri&& uri) {
  endpoint = SipEndpoint();
  return endpoint.fromUriWithMaddr(std::move(uri));
}

bool samePort(uint16_t a, uint16_t b) {
  if (a == 0) a = 5060;
  if (b == 0) b = 5060;
  return a == b;
}

uint32_t cseqNumber(const Message& message) { return uint32_t(std::strtoul(message.getCSeq().c_str(), nullptr, 10)); }

// A request inside a dialog: its To carries the peer's tag.
bool inDialog(const Message& request) {
  SipUri to(request.getHeader("To"));
  aString tag;
  return to.getTag(tag);
}

}  // namespace

bool TransactionManagerImpl::isUnreliable(const MessagePtr& request) const {
  if (!request) return m_transportType == 0;
  const int kind = request->getDestinationAddress().getTransport();
  return kind == 0 || (kind == -1 && m_transportType == 0);
}

SipEndpoint TransactionManagerImpl::computeNextHop(MessagePtr& message, TopViaRead& topVia) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  SipEndpoint endpoint;
  Message& msg = *message;
  if (msg.isResponse()) {
    // The top Via as getTopVia takes it, read without building a Via.
    bool full;
    const aString* text = msg.topViaValue(full);
    ViaView view;
    if (text && view.parse(text->c_str(), text->getLength())) {
      const bool found = endpoint.fromViaView(view, true, topVia.sentBy);
      if (full) {
        topVia.text = *text;
        topVia.valid = true;
      }
      if (found) return endpoint;
    }
    SAL_LOG_WARN(getManagerLog, "Top via %s is not valid, routing rule failed", msg.getHeader("Via").c_str());
  }
  if (!sendRequestsToProxy()) {
    SAL::SmartPtr<SIPStackIdentity> identity = msg.getIdentity();
    if (!msg.hasHeader("Route") && identity && identity->hasServiceRoute()) {
      SipUri route(identity->getServiceRoutes()[0]);
      if (!route.hasParameter("lr")) {
        if (endpointFromUri(endpoint, route)) return endpoint;
        SAL_LOG_WARN(getManagerLog, "Route host %s is not valid, routing rule failed", route.getUriText().c_str());
      }
    }
    if (msg.hasHeader("Route")) {
      SipUri route(msg.getHeader("Route"));
      if (endpointFromUri(endpoint, route)) return endpoint;
      SAL_LOG_WARN(getManagerLog, "Route host %s is not valid, routing rule failed", route.getUriText().c_str());
    }
  }
  if (stack) {
    // The proxy is a copy of our own (made under the stack's lock), used no
    // more once in the endpoint.
    SipUri proxy(stack->getProxy(m_transportType));
    if (proxy.hasHostAndPort() && endpointFromOwnUri(endpoint, std::move(proxy))) return endpoint;
  }
  // One object returned on every path: it is built in the caller's place.
  endpoint = SipEndpoint();
  return endpoint;
}

bool TransactionManagerImpl::privateSend(MessagePtr message, TransactionImpl* transaction, bool arm) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!message) return false;
  SAL::SmartPtr<SIPTransport> mainUdp = getMainTransport(0), mainTcp = getMainTransport(1);
  if (!mainUdp || !mainTcp) return false;
  Message& msg = *message;

  // 1. Destination: kept once recorded (retransmissions go where the first send went).
  // A response's top Via read there serves step 6 too while it stays unchanged.
  // The recorded destination is read in place (a copy is resolved only when
  // its host is a name); a computed one moves into the message.
  TopViaRead topVia;
  bool complete = false;
  if (!msg.getDestinationAddress().isCompleteWithoutLookup(complete)) {
    SipEndpoint recorded = msg.getDestinationAddress();
    complete = recorded.isComplete();
  }
  if (!complete) {
    SipEndpoint next = computeNextHop(message, topVia);
    if (!next.isComplete()) {
      SAL_LOG_WARN(getManagerLog, "Message does not have a valid destination");
      return false;
    }
    msg.takeDestinationAddress(next);
  }
  const SipEndpoint& destination = msg.getDestinationAddress();
  const int method = msg.getMethod().getCode();

  // 2. Service-Route of the identity for initial out-of-dialog requests.
  SAL::SmartPtr<SIPStackIdentity> identity = msg.getIdentity();
  if (msg.isRequest() && method != Method::REGISTER && identity && identity->hasServiceRoute() && msg.hasCallID()) {
    SipUri to(msg.getHeader("To"));
    aString tag;
    if (!to.getTag(tag)) {
      SAL::SmartPtr<DialogManager> dialogs = stack ? stack->getDialogManager() : nullptr;
      SAL::SmartPtr<SIPDialog> dialog = dialogs ? dialogs->getDialog(msg.getCallID()) : nullptr;
      if (!dialog || (dialog->isNullOrEarly() && method != Method::PRACK)) {
        SAL::Array<aString>& routes = identity->getServiceRoutes();
        // A request sent again (a retransmission) carries them already from
        // its first send: it goes out as it went then.
        bool present = routes.size() > 0 && msg.getHeaderCount("Route") >= routes.size();
        for (int i = 0; present && i < routes.size(); ++i) present = msg.getHeader("Route", i) == routes[i];
        if (!present)
          for (int i = routes.size() - 1; i >= 0; --i) msg.insertRoute(routes[i], 0);
      }
    }
  }

  // 3. A top Route marked "fendalsdk" has served to force TCP: pop it.
  if (msg.hasHeader("Route")) {
    SipUri top(msg.getHeader("Route"));
    if (top.hasHdrParameter("fendalsdk")) {
      SAL_LOG_INFO(getManagerLog, "Popping top route '%s'", msg.getHeader("Route").c_str());
      msg.removeFirstHeaderValue("Route");
    }
  }

  // 4. Large requests leave UDP for TCP.
  if (m_sizeLimitSipOverUdp > 0 && !destination.isTcp() && !destination.isTls() && msg.isRequest() &&
      method != Method::REGISTER && stack) {
    SipUri tcpProxy(stack->getProxy(1));
    if (!tcpProxy.isValid() || !tcpProxy.hasHostAndPort()) {
      SAL_LOG_WARN(getManagerLog, "SIP-over-UDP size limit is set but there is no P-CSCF defined for TCP");
    } else {
      aString text;
      msg.toString(text);
      if (text.getLength() + 16 > m_sizeLimitSipOverUdp) {
        SAL_LOG_INFO(getManagerLog, "SIP message size (%d) + overhead (%d) > limit (%d) => using TCP instead",
                     text.getLength(), 16, m_sizeLimitSipOverUdp);
        SipUri udpProxy(stack->getProxy(0));
        SAL::Host udpAddress = udpProxy.resolveHost();
        SipEndpoint rerouted;
        bool rewritten = false;
        if (msg.hasHeader("Route")) {
          SipUri route(msg.getHeader("Route"));
          SipEndpoint routeEndpoint;
          if (endpointFromUri(routeEndpoint, route) && !routeEndpoint.isTcp() && !routeEndpoint.isTls() &&
              routeEndpoint.getResolvedAddress().isSameAddress(udpAddress) &&
              samePort(route.getPort(), udpProxy.getPort())) {
            route.setHost(tcpProxy.getHost());
            if (route.getPort() != tcpProxy.getPort()) route.setPort(tcpProxy.getPort());
            route.setUriParameter("transport", "TCP");
            SAL_LOG_INFO(getManagerLog, "Changed top route from UDP proxy to TCP proxy");
            msg.replaceFirstHeaderValue("Route", route.getNameAddrText());
            endpointFromUri(rerouted, route);
            rewritten = true;
          }
        }
        if (!rewritten) {
          SAL_LOG_INFO(getManagerLog, "Inserting TCP proxy as top route");
          tcpProxy.removeParameter("type");
          if (!tcpProxy.hasUriParameter("transport")) tcpProxy.setUriParameter("transport", "TCP");
          aString value;
          value.format("<%s>", tcpProxy.getUriText().c_str());
          msg.insertRoute(value, 0);
          endpointFromUri(rerouted, tcpProxy);
        }
        if (rerouted.isTransportUnset() || rerouted.isUdp()) rerouted.setTransport(1);
        msg.takeDestinationAddress(rerouted);
      }
    }
  }

  // 5. The transports: sending, Via and Contact.
  int kind = destination.getTransport();
  if (kind == -1) kind = m_transportType;
  if (kind < 0 || kind > 2) kind = 0;
  const bool isRegister = msg.isRequest() && method == Method::REGISTER;
  const bool protectedRegister = isRegister && msg.hasHeader("Security-Verify");
  const bool unprotectedRegister = isRegister && !protectedRegister;
  SAL::SmartPtr<SIPTransport> sending, viaTransport, contactTransport;
  {
    SAL::MutexLock lock(m_transportLock);
    if (kind == 0) {
      sending = protectedRegister && m_pTransportUdpUac2 ? m_pTransportUdpUac2
                : m_pTransportUdpUac                     ? m_pTransportUdpUac
                                                         : m_pTransportUdp;
      viaTransport = unprotectedRegister && m_pTransportUdpUac ? m_pTransportUdpUac : m_pTransportUdp;
      contactTransport = m_pTransportUdp;
    } else if (kind == 1) {
      sending = protectedRegister && m_pTransportTcpUac2                 ? m_pTransportTcpUac2
                : unprotectedRegister && m_pTransportTcpUac ? m_pTransportTcpUac
                                                                           : m_pTransportTcp;
      viaTransport = unprotectedRegister && m_pTransportTcpUac ? m_pTransportTcpUac : m_pTransportTcp;
      contactTransport = m_pTransportTcp;
    } else {
      sending = m_pTransportTlsUac ? m_pTransportTlsUac : m_pTransportTls;
      viaTransport = unprotectedRegister && m_pTransportTlsUac ? m_pTransportTlsUac : m_pTransportTls;
      contactTransport = m_pTransportTls;
    }
  }
  if (!sending) {
    SAL_LOG_WARN(getManagerLog, "Transport not found");
    return false;
  }
  if (contactTransport) contactTransport->prepareMessage(message, 0xF0);
  if (viaTransport) viaTransport->prepareMessage(message, 0x0F);

  // 6. A usable local address in the top Via (read again only when it
  // changed since step 1, or was not read there).
  bool sentByComplete;
  bool full;
  const aString* via = topVia.valid ? msg.topViaValue(full) : nullptr;
  if (via && full && topVia.text == *via) {
    sentByComplete = topVia.sentBy.isComplete();
  } else {
    // What getTopVia and the Via's getSentBy would answer, read through the
    // view without building the Via (its texts and parameter map).
    const char* name = msg.hasHeader("Via") ? "Via" : msg.hasHeader("v") ? "v" : nullptr;
    ViaView view;
    sentByComplete = false;
    if (name) {
      const aString& text = msg.getHeader(name);
      sentByComplete = view.parse(text.c_str(), text.getLength()) && Via::sentByAddress(view).isComplete();
    }
  }
  if (!sentByComplete) {
    SAL_LOG_WARN(getManagerLog, "No valid stack address - won't send");
    if (m_timerManager) {
      m_timerManager->lock();
      if (!m_updateAddressToken.isArmed()) {
        const int delay = ConfigurationStore::getInt("SIP.Transport.UpdateAddressTimer", 5000);
        m_timerManager->setTimer(uint32_t(delay), this, transaction, m_updateAddressToken);
        SAL_LOG_INFO(getManagerLog, "Set %d ms timer to check address", delay);
      }
      m_timerManager->unlock();
    }
    return false;
  }

  msg.joinListHeaders();

  // 7. Retransmission arming (UDP only).
  if (transaction && arm && kind == 0 && !msg.isAck()) {
    if (method != Method::INVITE && ConfigurationStore::getInt("RCSe.ID_4_12", 1) != 0)
      transaction->setRetransmitInterval(uint32_t(ConfigurationStore::getInt("SIP.Transport.T2", 4000)));
    updateTimeout(transaction, transaction->getRetransmitInterval(), T_RETRANSMIT);
  }

  // Sending runs on the callers' threads, the socket-queue thread and the
  // timer thread at once: one of them takes the second's log line.
  const int64_t now = m_timerManager ? m_timerManager->now() : 0;
  int64_t lastLog = m_lastRateLog.load(std::memory_order_relaxed);
  if (now - lastLog > 1000 && m_lastRateLog.compare_exchange_strong(lastLog, now, std::memory_order_relaxed)) {
    SAL_LOG_DEBUG(getManagerLog, "%.1f TPS average, %d messages, window size %d ms", m_rateMeter.getRate(),
                  m_rateMeter.getCount(), m_rateMeter.getWindow());
  }
  if (m_messageMonitor.hasHandler()) m_messageMonitor.getHandler()->onSipMessage(message, false);

  if (!sending->send(message)) {
    if (transaction) updateTimeout(transaction, 0, T_RETRANSMIT);
    return false;
  }
  m_rateMeter.add();
  if (msg.isRequest() && (method == Method::INVITE || method == Method::MESSAGE)) {
    const int timeout = ConfigurationStore::getInt("SIP.Transport.NoResponseTimeout", 0);
    if (timeout > 1000) updateTimeout(nullptr, uint32_t(timeout), T_NO_RESPONSE);
  }
  return true;
}

// ---- state machine ----

bool TransactionManagerImpl::absorbRetransmission(TransactionImpl* transaction, MessagePtr& message) {
  // As for a transaction that keeps its messages (see processResponse): an
  // ACK goes to the listener, which a compact transaction has not; another
  // request is a retransmission, answered again with the final response over UDP.
  if (message->isAck()) return true;
  if (message->getMethod().getCode() == Method::CANCEL) return answerCancel(message);
  MessagePtr last = transaction->getCompactResponse();
  Via lastVia;
  if (last && last->getTopVia(lastVia) && lastVia.getTransportType() == 0) {
    SAL_LOG_INFO(getManagerLog, "Received retransmitted message (%s), resending %s", message->getSummary().c_str(),
                 last->getSummary().c_str());
    sendWithoutTransaction(last);
  } else {
    SAL_LOG_INFO(getManagerLog, "Received retransmitted message (%s), but did not send a retransmit",
                 message->getSummary().c_str());
  }
  return true;
}

bool TransactionManagerImpl::answerCancel(MessagePtr& cancel) {
  // Sent outside the transaction the CANCEL matched: that one keeps the
  // answer to its own request.
  SAL::SmartPtr<SIPStack> stack = getStack();
  MessagePtr ok = stack ? stack->createResponse(cancel, 200, nullptr) : MessagePtr(nullptr);
  if (ok) sendWithoutTransaction(ok);
  return true;
}

bool TransactionManagerImpl::tellListener(TransactionImpl* transaction, MessagePtr& message, MessagePtr& request) {
  SAL::SmartPtr<TransactionListener> listener = transaction->getListener();
  if (!listener) return true;
  SAL::SmartPtr<Transaction> held(transaction);
  return listener->onTransactionResponse(message, request, held);
}

bool TransactionManagerImpl::processResponse(SAL::SmartPtr<TransactionImpl> transaction, MessagePtr& message) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!transaction) {
    SAL_LOG_WARN(getManagerLog, "Transaction is null");
    return false;
  }
  if (!message) {
    SAL_LOG_WARN(getManagerLog, "Message is NULL");
    return false;
  }
  if (transaction->isCompact() && message->isRequest()) return absorbRetransmission(transaction.get(), message);
  MessagePtr request = transaction->getRequest();
  if (!request) {
    SAL_LOG_WARN(getManagerLog, "Original message is NULL");
    return false;
  }
  Message& msg = *message;
  SAL::SmartPtr<SIPStackIdentity> identity = request->getIdentity();
  if (!identity && stack) identity = stack->getDefaultIdentity();
  if (identity) msg.setIdentity(identity);
  if (cseqNumber(msg) != cseqNumber(*request)) {
    SAL_LOG_WARN(getManagerLog, "Error: response has wrong CSeq %s, request was CSeq %s", msg.getCSeq().c_str(),
                 request->getCSeq().c_str());
  }
  TransactionImpl* t = transaction.get();
  const bool inviteTransaction = request->getMethod().getCode() == Method::INVITE;

  if (msg.isRequest()) {
    if (t->getKind() != Transaction::SERVER) return false;
    if (msg.isAck() || (msg.getMethod().getCode() == Method::CANCEL && inviteTransaction && t->getListener())) {
      return tellListener(t, message, request);
    }
    // A CANCEL of a request that is no INVITE, or that nobody of ours
    // follows (the stack or a handler answered it on its own): the request's
    // answer stands, and the CANCEL gets its own 200 (RFC 3261 9.2).
    if (msg.getMethod().getCode() == Method::CANCEL) {
      MessagePtr answer = t->getResponse();
      if (inviteTransaction && (!answer || answer->getStatusCode() < 200)) return true;
      return answerCancel(message);
    }
    // A retransmitted request: resend the recorded response over UDP. An
    // INVITE gets its provisional or failure response again (its sender
    // lost it, and waits for its Timer B otherwise); a 2xx is sent again by
    // the dialog until the ACK comes.
    SAL::SmartPtr<TransactionImpl> stored = getTransactionImpl(msg.getTopViaBranch(), Transaction::SERVER);
    MessagePtr last = stored ? stored->getResponse() : MessagePtr(nullptr);
    Via lastVia;
    if (stored && last && stored->getRequest() &&
        (!inviteTransaction || (last->getStatusCode() >= 100 && last->getStatusCode() < 200) ||
         last->getStatusCode() >= 300) &&
        last->getTopVia(lastVia) && lastVia.getTransportType() == 0) {
      SAL_LOG_INFO(getManagerLog, "Received retransmitted message (%s), resending %s", msg.getSummary().c_str(),
                   last->getSummary().c_str());
      sendWithoutTransaction(MessagePtr::clone(last));
    } else {
      SAL_LOG_INFO(getManagerLog, "Received retransmitted message (%s), but did not send a retransmit",
                   msg.getSummary().c_str());
    }
    return true;
  }

  // A response on a client transaction.
  bool listenerTakesIt = t->getListener().get() != nullptr;
  if (t->getState() < Transaction::COMPLETED && stack) {
    bool retry = false;
    stack->previewResponse(message, request, retry);
    if (retry) {
      SAL::SmartPtr<TransactionListener> listener = t->getListener();
      if (listener && listener->onTransactionRetry(SAL::SmartPtr<Transaction>(t), message)) {
        listenerTakesIt = false;
      } else {
        SAL_LOG_INFO(getManagerLog, "Stack indicated that message should be retried");
      }
    }
  }
  const int status = msg.getStatusCode();
  const bool unreliable = isUnreliable(request);
  const uint32_t t1 = uint32_t(ConfigurationStore::getInt("SIP.Transport.T1", 500));
  const bool cancelClient = request->getMethod().getCode() == Method::CANCEL;

  if (inviteTransaction || cancelClient) {
    updateTimeout(t, 0, T_RETRANSMIT);
    updateTimeout(t, 0, TIMER_B);
    if (status >= 100 && status < 200) {
      if (t->getState() >= Transaction::COMPLETED) {
        SAL_LOG_INFO(getManagerLog, "Received 1xx Provisional response while transaction in state %s, discarding response",
                     t->getStateName());
        return true;
      }
      t->setState(Transaction::PROCEEDING);
      t->flush();
      if (inviteTransaction) updateTimeout(t, 300000, T_TIMEOUT);
      if (status > 100 && msg.isReliableProvisional() && ConfigurationStore::getInt("Stack.IsProxy", 0) == 0) {
        const aString rseqText = msg.getHeader("RSeq");
        const uint32_t rseq = uint32_t(std::strtoul(rseqText.c_str(), nullptr, 10));
        if (rseq == 0) {
          SAL_LOG_WARN(getManagerLog, "Received 100rel provisional response with invalid RSeq string '%s'; message discarded",
                       rseqText.c_str());
          return true;
        }
        SipUri to(msg.getHeader("To"));
        aString toTag;
        if (!to.getTag(toTag)) SAL_LOG_WARN(getManagerLog, "No to-tag");
        const uint32_t last = t->getLastRSeq(toTag);
        if (last != 0 && rseq == last) {
          SAL_LOG_INFO(getManagerLog,
                       "Received retransmit of 100rel provisional response with RSeq '%s' for to-tag '%s'; message discarded",
                       rseqText.c_str(), toTag.c_str());
          return true;
        }
        if (last != 0 && rseq != last + 1) {
          SAL_LOG_WARN(getManagerLog,
                       "Received out-of-order 100rel provisional response with RSeq '%s' for to-tag '%s', last RSeq received %u; message discarded",
                       rseqText.c_str(), toTag.c_str(), last);
          return true;
        }
        t->setLastRSeq(toTag, rseq);
      }
      return listenerTakesIt ? tellListener(t, message, request) : true;
    }
    if (status >= 200 && status < 300) {
      updateTimeout(t, 0, T_TIMEOUT);
      updateTimeout(t, 0, TIMER_B);
      // A 2xx from another fork may come later still: the transaction waits
      // for it 64 x T1 over a reliable transport too (RFC 6026 Timer M).
      updateTimeout(t, unreliable ? 32000 : 64 * t1, T_TERMINATE);
      // The 2xx to a re-INVITE (a request in a dialog, its To tagged) that
      // met our CANCEL: the CANCEL had no effect and the call goes on, so it
      // reaches the listener like any other. Only an initial INVITE that was
      // cancelled has its 2xx ended with BYE below; the 200 to a CANCEL is
      // never taken for the INVITE's answer.
      const bool answersInvite = msg.getCSeq().find("INVITE") >= 0;
      if (!t->isCancelled() || (answersInvite && inviteTransaction && inDialog(*request))) {
        t->setResponse(message);
        t->flush();
        return listenerTakesIt ? tellListener(t, message, request) : true;
      }
      if (answersInvite && stack) {
        MessagePtr ack = stack->createAck(message);
        if (!ack || !sendWithoutTransaction(ack)) return false;
        SipUri from(msg.getFrom()), to(msg.getHeader("To"));
        aString fromTag, toTag;
        if (msg.hasContact() && msg.hasFrom() && msg.hasHeader("To") && msg.hasCallID() && msg.hasCSeq() &&
            from.getTag(fromTag) && to.getTag(toTag)) {
          if (!t->markEndedByBye(toTag)) {
            SAL_LOG_INFO(getManagerLog, "2xx sent again on canceled Call-ID %s; its BYE is already sent",
                         msg.getCallID().c_str());
            return true;
          }
          SAL_LOG_INFO(getManagerLog, "Dialog already canceled - sending a BYE on Call-ID %s", msg.getCallID().c_str());
          SipUri target;
          target.parseAddress(msg.getContact());
          target.clearHdrParameters();
          target.setDisplayName("");
          Uri fromUri(from), toUri(to);
          MessagePtr bye = stack->createRequest(request->getIdentity(), fromUri, toUri, Method::BYE,
                                                  cseqNumber(msg) + 1, target, msg.getCallID().c_str(),
                                                  fromTag.c_str(), toTag.c_str());
          if (bye) {
            for (int i = msg.getHeaderCount("Record-Route") - 1; i >= 0; --i)
              bye->addHeader("Route", msg.getHeader("Record-Route", i));
            if (ConfigurationStore::getInt("SIP.Dialog.SendReason", 1) != 0)
              bye->setHeader("Reason", "SIP;cause=486;text=\"Call was canceled\"");
            return send(bye, t->getListener().get(), nullptr);
          }
        }
        return true;
      }
      SAL_LOG_INFO(getManagerLog, "Received 2xx successful response while %s transaction %s in state %s, discarding response",
                   t->getKindName(), t->getBranch().c_str(), t->getStateName());
      return true;
    }
    if (status >= 300 && status <= 699) {
      if (!listenerTakesIt && status != 481 && status != 404 && stack) {
        MessagePtr ack = stack->createAck(message);
        if (ack) sendWithoutTransaction(ack);
      }
      if (t->getState() >= Transaction::COMPLETED) {
        if (msg.getCSeq().find("INVITE") >= 0 && stack) {
          MessagePtr ack = stack->createAck(message);
          if (ack) sendWithoutTransaction(ack);
        }
        return true;
      }
      t->setResponse(message);
      t->flush();
      updateTimeout(t, 0, T_TIMEOUT);
      updateTimeout(t, 0, TIMER_B);
      updateTimeout(t, unreliable ? 32000 : 100, T_TERMINATE);
      return listenerTakesIt ? tellListener(t, message, request) : true;
    }
    SAL_LOG_WARN(getManagerLog, "processReponse(): Last response not handled by transaction manager (should not happen)");
    return false;
  }

  // Other client transactions.
  if (status >= 100 && status < 200) {
    // A provisional response late after the final one arms nothing again.
    if (t->getState() >= Transaction::COMPLETED) {
      SAL_LOG_INFO(getManagerLog, "Received 1xx Provisional response while transaction in state %s, discarding response",
                   t->getStateName());
      return true;
    }
    if (unreliable) updateTimeout(t, uint32_t(ConfigurationStore::getInt("SIP.Transport.T2", 4000)), T_RETRANSMIT);
    t->setState(Transaction::PROCEEDING);
    t->flush();
    return listenerTakesIt ? tellListener(t, message, request) : true;
  }
  updateTimeout(t, 0, T_RETRANSMIT);
  updateTimeout(t, 0, T_TIMEOUT);
  updateTimeout(t, 0, TIMER_B);
  if (t->getState() >= Transaction::COMPLETED) {
    SAL_LOG_INFO(getManagerLog, "Transaction(%s/%s) Received 2xx-6xx response while transaction in state %s, discarding response",
                 t->getBranch().c_str(), t->getKindName(), t->getStateName());
    return true;
  }
  updateTimeout(t, unreliable ? 5000 : 100, T_TERMINATE);
  SAL_LOG_INFO(getManagerLog, "Transaction(%s/%s) Received %d response. Transaction state => COMPLETED",
               t->getBranch().c_str(), t->getKindName(), status);
  t->setResponse(message);
  t->flush();
  if (!t->getListener()) {
    SAL_LOG_INFO(getManagerLog, "Note - This transaction has no handler");
    return true;
  }
  return listenerTakesIt ? tellListener(t, message, request) : true;
}

void TransactionManagerImpl::retransmit(TransactionImpl* transaction) {
  // The final response may have been handled on the socket-queue thread
  // while this timer fired: it cancelled the retransmissions already.
  if (transaction->getState() >= Transaction::COMPLETED) return;
  MessagePtr request = transaction->getRequest();
  if (!request) {
    SAL_LOG_ERROR(getManagerLog, "transaction message is NULL");
    return;
  }
  const uint32_t current = transaction->getRetransmitInterval();
  uint32_t next = current * 2;
  if (request->getMethod().getCode() == Method::INVITE) {
    const uint32_t t2 = uint32_t(ConfigurationStore::getInt("SIP.Transport.T2", 4000));
    if (next > t2) next = t2;
  }
  transaction->setRetransmitInterval(next);
  transaction->flush();
  SAL::MutexLock sending(transaction->getSendLock());
  if (!(request->getTopViaBranch() == transaction->getBranch())) {
    SAL_LOG_ERROR(getManagerLog, "Branch should be %s but is %s", transaction->getBranch().c_str(),
                  request->getTopViaBranch().c_str());
    return;
  }
  privateSend(request, transaction, true);
  if (!(request->getTopViaBranch() == transaction->getBranch())) {
    SAL_LOG_WARN(getManagerLog, "Branch should be %s but is %s - our address must have changed",
                 transaction->getBranch().c_str(), request->getTopViaBranch().c_str());
  }
}

void TransactionManagerImpl::onTransactionTimeout(TransactionImpl* transaction) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  updateTimeout(transaction, 100, T_TERMINATE);
  updateTimeout(transaction, 0, T_RETRANSMIT);
  updateTimeout(transaction, 0, TIMER_B);
  updateTimeout(transaction, 0, T_TIMEOUT);
  SAL::SmartPtr<TransactionListener> listener = transaction->getListener();
  if (!listener) return;
  MessagePtr request = transaction->getRequest();
  if (!request) {
    SAL_LOG_ERROR(getManagerLog, "transaction message is NULL (2)");
    return;
  }
  if (stack) {
    MessagePtr empty = MessagePtr::createResponse(-1);
    empty->copyHeader(*request, "Call-ID");
    empty->copyHeader(*request, "CSeq");
    empty->setIdentity(request->getIdentity());
    bool retry = false;
    stack->previewResponse(empty, request, retry);
  }
  listener->onTransactionTimeout(request, transaction->getState());
}

void TransactionManagerImpl::onReliableProvisionalTimer(TransactionImpl* transaction) {
  if (transaction->getState() >= Transaction::COMPLETED) return;
  const uint32_t t1 = uint32_t(ConfigurationStore::getInt("SIP.Transport.T1", 500));
  // Stays null when a PRACK took the response while the timer fired.
  MessagePtr response(nullptr);
  TimerToken* token = nullptr;
  uint32_t interval = 0;
  {
    SAL::MutexLock lock(transaction->getLock());
    SAL::Array<ReliableProvisional>& pending = transaction->getReliableProvisionals();
    for (int i = 0; i < pending.size(); ++i) {
      if (pending[i].token) {
        if (pending[i].interval == 32 * t1) {
          response = pending[i].response;
          interval = 0;
        } else {
          pending[i].interval *= 2;
          response = pending[i].response;
          token = pending[i].token;
          interval = pending[i].interval;
        }
        break;
      }
    }
  }
  if (!response) return;
  if (interval == 0) {
    SAL_LOG_WARN(getManagerLog, "Retransmitted a reliable provisional response for 64*T1 without receiving PRACK branch=%s",
                 transaction->getBranch().c_str());
    SAL::SmartPtr<TransactionListener> listener = transaction->getListener();
    if (listener) listener->onTransactionTimeout(response, transaction->getState());
    return;
  }
  if (!sendWithoutTransaction(MessagePtr::clone(response))) return;
  MessagePtr request = transaction->getRequest();
  if (!request) {
    SAL_LOG_ERROR(getManagerLog, "transaction message is NULL (3)");
    return;
  }
  bool stillThere = false;
  {
    SAL::MutexLock lock(transaction->getLock());
    SAL::Array<ReliableProvisional>& pending = transaction->getReliableProvisionals();
    for (int i = 0; i < pending.size() && !stillThere; ++i) stillThere = pending[i].token == token;
  }
  if (stillThere && isUnreliable(request)) transaction->setTimer(interval, *token);
}

void TransactionManagerImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  (void)timerId;
  SAL_LOG_DEBUG(getManagerLog, "%s timer fired for pArg=%p", timerName.c_str(), arg);
  if (m_noResponseToken == timerName) {
    if (stack) stack->triggerStackEvent(4);
    return;
  }
  const bool updateAddress = m_updateAddressToken == timerName;
  if (updateAddress) {
    SAL_LOG_INFO(getManagerLog, "Updating local address");
    if (stack) stack->updateLocalAddress();
  }
  SAL::SmartPtr<TransactionImpl> transaction = findTransactionImpl(arg);
  if (!transaction) {
    SAL_LOG_DEBUG(getManagerLog, "%s timer fired but pArg is null", timerName.c_str());
    return;
  }
  SAL_LOG_DEBUG(getManagerLog, "%s timer fired for %s transaction branch %s", timerName.c_str(),
                transaction->getKindName(), transaction->getBranch().c_str());
  if (updateAddress || timerName == "RETRANSMIT") {
    retransmit(transaction.get());
  } else if (timerName == "TIMEOUT" || timerName == "TIMER_B") {
    onTransactionTimeout(transaction.get());
  } else if (timerName == "TERMINATE") {
    if (!keepUnansweredInvite(transaction.get())) removeTransaction(transaction.get());
  } else if (timerName == "100REL RETRANS") {
    onReliableProvisionalTimer(transaction.get());
  }
}

}  // namespace SIP
