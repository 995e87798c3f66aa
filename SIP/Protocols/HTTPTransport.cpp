/*
 * Takes a request from send to a connecting socket and clears up after it once it ends. send
 * copies the request into a transaction; ProcessTransaction queues it or settles where to connect
 * (proxy, numeric address or DNS); hostResolved builds the socket, lists the transaction as
 * active, starts its timer and connects. From there socket events go to the transaction, not to
 * this class. Failures, cancels and time-outs may race on several threads, so two one-shot flags
 * in the transaction decide who calls the listener and who completes. Completion frees the slot
 * and starts the next queued transaction.
 */
#include "SIP/Protocols/HTTPTransport.h"

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Types/ProxyProvider.h"

namespace SIP {

SAL_LOG_CHANNEL(getLog, "sip.transport.http")

namespace {

// The URL's host without the brackets of an IPv6 literal.
aString bareHost(const Uri& url) {
  // The brackets belong to URL syntax only; the numeric-address test and the TLS peer name need
  // the plain address. For "[::1]", length 5, mid(1, 3) gives "::1".
  aString host = url.getHost();
  if (host.startsWith("[") && host.endsWith("]")) host = host.mid(1, host.getLength() - 2);
  return host;
}

bool isHttps(const Uri& url) { return url.getScheme().compareNoCase("https") == 0; }

}  // namespace

HTTPTransport::HTTPTransport(SAL::AbstractSocketQueue* queue, SAL::TimerManager* timers)
    : SAL::SocketHandler("HTTPTransport"), m_timerManager(timers) {
  SAL_LOG_INFO(getLog, "HTTPTransport()");
  // Read once here, so a later change of the setting does not reach this transport. When empty,
  // send adds no User-Agent header.
  m_userAgent = SAL::ConfigurationStore::getString("UserAgent", "");
  m_socketQueue = queue ? SAL::SmartPtr<SAL::AbstractSocketQueue>(queue) : SAL::SocketQueueManager::getDefault();
  // Only the warning is tied to construction: send reads the setting again for each request it
  // logs.
  if (SAL::ConfigurationStore::getInt("HTTP.Debug", 0) != 0)
    SAL_LOG_WARN(getLog, "HTTP.Debug is on: response bodies are logged and may hold secrets");
}

HTTPTransport::~HTTPTransport() {
  SAL_LOG_INFO(getLog, "~HTTPTransport()");
  m_timerManager.clear();
  m_socketQueue.clear();
  m_active.removeAll();
  m_queue.removeAll();
}

void HTTPTransport::onMessage(SAL::SocketMessage& message) {
  (void)message;
  SAL_REPORT("false");
}

// ProcessTransaction calls this even when the flags or the configuration rule a proxy out, and
// then ignores the answer.
void HTTPTransport::getProxies(const HTTPMessage& request, SAL::Array<SAL::Host>& proxies) {
  ProxyProvider::getInstance()->getProxies(request.getUrl(), proxies, request.getFlags());
}

void HTTPTransport::send(SAL::SmartPtr<HTTPTransaction>& out, const HTTPMessage& request,
                         HTTPResponseListener* listener, int timeoutMs) {
  out.clear();
  SAL_LOG_INFO(getLog, "%s to %s", request.getMethodName(), HTTPMessage::maskUrlForLog(request.getUrl().getUriText()).c_str());
  SAL::SmartPtr<HTTPTransaction> transaction;
  transaction.attach(new HTTPTransaction(this, m_socketQueue.get()));
  transaction->m_nTimeoutMs = timeoutMs;
  // The listener must be in place before ProcessTransaction, which can already report a failure to
  // it.
  transaction->setListener(listener);
  // The edits below go to the transaction's own copy, so the caller's request keeps its headers
  // and URL.
  HTTPMessage& copy = transaction->getRequest();
  copy = request;
  transaction->m_nFlags = request.getFlags();
  // A User-Agent set by the caller wins over the configured one.
  if (!m_userAgent.isEmpty() && !copy.hasHeader("User-Agent")) copy.setHeader("User-Agent", m_userAgent);
  if (copy.getUrl().getPath().isEmpty()) {
    Uri url(copy.getUrl());
    url.setPath("/");
    copy.setUrl(url);
  }
  if (SAL::Logger* log = getLog(SAL::LOG_DEBUG)) {
    (void)log;
    const bool bodies = SAL::ConfigurationStore::getInt("HTTP.Debug", 0) != 0;
    SAL_LOG_DEBUG(getLog, "Request:\n%s", copy.toLogText(bodies).c_str());
  }
  if (ProcessTransaction(transaction.get())) out = transaction;
}

// Runs for new requests and for those taken off the queue; one of the latter goes back to the tail
// if the active list has filled up meanwhile. False comes back only for an unusable forced proxy,
// which makes send leave its out parameter null.
bool HTTPTransport::ProcessTransaction(HTTPTransaction* transaction) {
  SAL::SmartPtr<HTTPTransaction> keep(transaction);
  {
    SAL::MutexLock lock(m_lock);
    // With four active, 4 > 4 is false and the request goes ahead; with five it waits. A queued
    // transaction has no socket and no timer yet, and counts as accepted.
    if (m_active.size() > kMaxActive - 1) {
      SAL_LOG_INFO(getLog, "Too many active transactions %d>%d, queueing.", m_active.size(), kMaxActive - 1);
      m_queue.addTail(keep);
      DumpTransactions(false);
      return true;
    }
  }
  HTTPMessage& request = transaction->getRequest();
  const uint32_t flags = transaction->m_nFlags;
  SAL::Array<SAL::Host> proxies;
  getProxies(request, proxies);
  const bool forced = (flags & HTTP_FLAG_FORCE_PROXY) != 0;
  // The force flag overrides both the no-proxy flag and the HTTP.UseProxy setting.
  const bool wanted =
      forced || ((flags & HTTP_FLAG_NO_PROXY) == 0 && SAL::ConfigurationStore::getInt("HTTP.UseProxy", 1) != 0);
  if (wanted && proxies.size() > 0) {
    // Unusable entries are dropped from the front, but the last one always stays, so proxies[0]
    // exists even if none is usable; it is therefore tested once more below.
    auto usable = [](const SAL::Host& h) {
      return h.getType() != SAL::Host::Unknown && (h.getPort() != 0 || !h.isEmpty());
    };
    while (proxies.size() > 1 && !usable(proxies[0])) proxies.removeAt(0);
    const SAL::Host proxy = proxies[0];
    if (usable(proxy)) {
      // HTTPS needs a tunnel through the proxy, and the flag makes hostResolved open a plain TCP
      // socket for it. Plain HTTP instead names the full URL in its request line, which must be
      // set before hostResolved serialises the request.
      if (isHttps(request.getUrl()))
        transaction->m_bTunnel = true;
      else
        request.setAbsoluteUrl(true);
      hostResolved(transaction, proxy);
    } else if (forced) {
      SAL_LOG_WARN(getLog, "Proxy host [%s] is invalid but forcing proxy - cannot send request",
                   proxy.toString().c_str());
      failTransaction(transaction, HTTP_ERROR_PROXY, true);
      return false;
    } else {
      SAL_LOG_WARN(getLog, "Proxy host [%s] is invalid", proxy.toString().c_str());
      hostResolved(transaction, SAL::Host());
    }
    // The result of hostResolved is not passed on: a failure there has already gone to the
    // listener, and send still hands out the transaction.
    return true;
  }

  const aString host = bareHost(request.getUrl());
  SAL::Host address;
  // An address literal needs no DNS query. Its port is zeroed so that hostResolved takes the port
  // from the URL.
  if (SAL::Host::isNumeric(host.c_str(), &address)) {
    address.setPort(0);
    hostResolved(transaction, address);
  } else {
    // The transaction is itself the query's callback, so the work continues on a resolver thread.
    // Until hostResolved lists it, it is in neither m_active nor m_queue.
    SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance();
    if (resolver)
      resolver->query(host.c_str(), 1, transaction,
                      (flags & HTTP_FLAG_CELLULAR) ? uint32_t(SAL::DNSQuery::FLAG_CELLULAR) : 0u);
    else
      hostResolved(transaction, SAL::Host());
  }
  return true;
}

bool HTTPTransport::hostResolved(HTTPTransaction* transaction, const SAL::Host& resolved) {
  // Holds a reference of its own, because completing the transaction drops the one in the list.
  SAL::SmartPtr<HTTPTransaction> keep(transaction);
  HTTPMessage& request = transaction->getRequest();
  const Uri& url = request.getUrl();
  const bool https = isHttps(url);
  SAL::Host endpoint(resolved);
  uint16_t port = endpoint.getPort();
  if (port == 0) port = url.getPort();
  if (port == 0) port = https ? 443 : 80;
  endpoint.setPort(port);
  if (endpoint.getType() == SAL::Host::Unknown || endpoint.getPort() == 0 || endpoint.isEmpty()) {
    SAL_LOG_WARN(getLog, "No valid endpoint, cannot proceed with this transaction");
    failTransaction(transaction, HTTP_ERROR_NO_ENDPOINT, true);
    return false;
  }

  const uint32_t flags = transaction->m_nFlags;
  // A tunnelled request starts unencrypted, since the first peer is the proxy; the TLS steps below
  // are skipped for it.
  const bool secure = https && !transaction->m_bTunnel;
  SAL::SmartPtr<SAL::TCPSocket> socket;
  uint32_t traceWord = request.getTraceCategory();
  if (secure) {
    if (flags & HTTP_FLAG_NO_TRACE) traceWord |= SAL::Socket::TRACE_NEVER;
    // The flag can only switch verification on; without it the configuration decides.
    const int verify = (flags & HTTP_FLAG_VERIFY_CERT) ? SAL::SSL_VERIFY_ON : SAL::SSL_VERIFY_FROM_CONFIG;
    SAL::SmartPtr<SAL::SSLSocket> tls;
    tls.attach(new SAL::SSLSocket(endpoint.getType(), false, verify, traceWord, request.getSslSession().get()));
    // The name comes from the URL, not from the resolved address, because the certificate is
    // issued for the host the user asked for.
    tls->setPeerName(bareHost(url).c_str());
    socket = tls;
    transaction->m_bSecure = true;
  } else {
    socket.attach(new SAL::TCPSocket(endpoint.getType(), false));
  }
  if (!socket->create(endpoint.getType(), traceWord)) {
    SAL_LOG_WARN(getLog, "Socket creation failed");
    failTransaction(transaction, HTTP_ERROR_CONNECTION, true);
    return false;
  }
  // Unlike the cellular binding below, a certificate that can't be installed only logs a warning
  // and the connection goes on without it.
  if (secure && (flags & HTTP_FLAG_CLIENT_CERT)) {
    SAL::SSLSocket* tls = static_cast<SAL::SSLSocket*>(socket.get());
    if (!tls->useCertificate(request.getClientCertificate()))
      SAL_LOG_WARN(getLog, "Client certificate could not be installed");
  }
  // Must come before the connect, and failure ends the request: going on could send it over
  // another interface than the one asked for.
  if ((flags & HTTP_FLAG_CELLULAR) && !socket->bindToCellular()) {
    SAL_LOG_WARN(getLog, "bindToCellular failed");
    socket->close();
    failTransaction(transaction, HTTP_ERROR_BIND_CELLULAR, true);
    return false;
  }

  {
    // The bytes must be ready before the connect starts, since a socket event may begin writing
    // them at once on the queue's thread.
    SAL::MutexLock txLock(transaction->m_txLock);
    request.toString(transaction->m_writeBuffer);
  }
  {
    // Listed before the timer starts, because onTimer ignores a transaction it finds in neither
    // list.
    SAL::MutexLock lock(m_lock);
    m_active.addTail(keep);
  }
  startTransactionTimer(transaction);
  onTransactionStarted(transaction);
  SAL_LOG_DEBUG(getLog, "Connecting to %s with socket %p (%u) for transaction %s", endpoint.toString().c_str(),
                static_cast<void*>(socket.get()), unsigned(socket->getHandle()), HTTPMessage::maskUrlForLog(request.getTarget()).c_str());
  bool connected;
  {
    // Held across the connect: the queue may report it before this returns.
    SAL::MutexLock txLock(transaction->m_txLock);
    if (transaction->getState() == HTTPTransaction::httpReadError) {
      // Cancelled while its address was looked up: the cancel has reported
      // and completed it, possibly before it was listed here.
      socket->close();
      txLock.unlock();
      // Called directly, not through completeOnce: the cancel may already have set m_completed,
      // and completeOnce would then return and leave the entry just added in m_active. This also
      // stops the timer started above.
      TransactionComplete(transaction);
      return false;
    }
    transaction->m_socket = socket;
    connected = socket->asyncConnect(endpoint, m_socketQueue.get(), transaction);
    if (!connected) transaction->m_socket.clear();
  }
  // Handled after m_txLock is released, because failTransaction calls the listener. The local
  // pointer still holds the socket for closing.
  if (!connected) {
    SAL_LOG_WARN(getLog, "asyncConnect to %s failed", endpoint.toString().c_str());
    socket->close();
    failTransaction(transaction, HTTP_ERROR_CONNECTION, true);
    return false;
  }
  return true;
}

void HTTPTransport::failTransaction(HTTPTransaction* transaction, int error, bool complete) {
  SAL::SmartPtr<HTTPTransaction> keep(transaction);
  // The local reference keeps the listener alive through the callback even if the transaction
  // drops it meanwhile. The error is set before the call because the listener reads it from the
  // request.
  SAL::SmartPtr<HTTPResponseListener> listener = transaction->getListener();
  if (listener && transaction->claimFinalCallback()) {
    transaction->getRequest().setError(error);
    listener->onHTTPError(transaction->getRequest());
  }
  if (complete) completeOnce(transaction);
}

// The atomic exchange lets one caller through when, say, a time-out and a failure meet; a second
// would start another queued transaction for the same freed slot. If the next transaction fails at
// once, it comes back here and the queue moves on within the same call.
void HTTPTransport::completeOnce(HTTPTransaction* transaction) {
  SAL::SmartPtr<HTTPTransaction> keep(transaction);
  if (transaction->m_completed.exchange(true)) return;
  TransactionComplete(transaction);
  ProcessNextTransaction();
}

void HTTPTransport::startTransactionTimer(HTTPTransaction* transaction) {
  const int timeout = transaction->m_nTimeoutMs;
  if (timeout <= 0) {
    SAL_LOG_DEBUG(getLog, "Timeout is %d ms, no timer will be set for trans=%p", timeout,
                  static_cast<void*>(transaction));
    return;
  }
  // Copied under the lock because quit may clear the member on another thread; the manager is then
  // called with the lock released.
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timerManager;
  }
  if (!timers) {
    SAL_LOG_WARN(getLog, "No timer manager, can't set %d ms timer for trans=%p", timeout,
                 static_cast<void*>(transaction));
    return;
  }
  SAL_LOG_DEBUG(getLog, "Setting a %d ms timer for this transaction, trans=%p", timeout,
                static_cast<void*>(transaction));
  timers->setTimer(uint32_t(timeout), this, transaction, transaction->m_timerToken);
}

void HTTPTransport::stopTransactionTimer(HTTPTransaction* transaction) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timerManager;
  }
  if (!timers) return;
  SAL_LOG_DEBUG(getLog, "Removing timer trans=%p", static_cast<void*>(transaction));
  timers->cancel(transaction->m_timerToken);
}

void HTTPTransport::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)timerName;
  // Only a transaction still listed here can time out.
  SAL::SmartPtr<HTTPTransaction> transaction;
  {
    SAL::MutexLock lock(m_lock);
    // The argument is only compared as an address; the transaction is used through the counted
    // reference taken from the list.
    for (SAL::SmartPtr<HTTPTransaction>& t : m_active)
      if (t.get() == arg) transaction = t;
    for (SAL::SmartPtr<HTTPTransaction>& t : m_queue)
      if (t.get() == arg) transaction = t;
  }
  if (!transaction) return;
  SAL_LOG_WARN(getLog, "Transaction timed out on host %s", HTTPMessage::maskUrlForLog(transaction->getRequest().getTarget()).c_str());
  cancelTransaction(transaction.get(), true);
}

void HTTPTransport::cancelTransaction(HTTPTransaction* transaction, bool timedOut) {
  if (!transaction) return;
  SAL::SmartPtr<HTTPTransaction> keep(transaction);
  {
    SAL::MutexLock txLock(transaction->m_txLock);
    // Set under m_txLock together with the close, so that a hostResolved still to come sees the
    // error state and does not connect.
    transaction->setState(HTTPTransaction::httpReadError);
    transaction->closeTransaction();
  }
  SAL::SmartPtr<HTTPResponseListener> listener = transaction->getListener();
  if (listener && transaction->claimFinalCallback()) {
    transaction->getRequest().setError(timedOut ? HTTP_ERROR_TIMEOUT : HTTP_ERROR_CANCELLED);
    listener->onHTTPError(transaction->getRequest());
  }
  // Dropped even if the result was delivered earlier, so that later events find no listener.
  transaction->setListener(nullptr);
  completeOnce(transaction);
}

// Also correct for a transaction in neither list, such as one whose socket could not be created:
// then only the timer call and the log remain. m_queue is searched because a waiting transaction
// can be cancelled too.
void HTTPTransport::TransactionComplete(HTTPTransaction* transaction) {
  SAL_LOG_DEBUG(getLog, "");
  stopTransactionTimer(transaction);
  {
    SAL::MutexLock lock(m_lock);
    SAL::List<SAL::SmartPtr<HTTPTransaction>>::Position pos = m_active.find(SAL::SmartPtr<HTTPTransaction>(transaction));
    if (pos) {
      m_active.removeAt(pos);
    } else {
      pos = m_queue.find(SAL::SmartPtr<HTTPTransaction>(transaction));
      if (pos) m_queue.removeAt(pos);
    }
  }
  DumpTransactions(true);
}

// Returns the listener's answer, or 0 when there is no listener or a final callback was already
// made. It does not free the slot; that is left to completeOnce.
int HTTPTransport::onResponse(HTTPTransaction* transaction) {
  SAL::SmartPtr<HTTPResponseListener> listener = transaction->getListener();
  stopTransactionTimer(transaction);
  if (!listener) return 0;
  if (!transaction->claimFinalCallback()) return 0;
  return listener->onHTTPResponse(transaction->getRequest(), transaction->getResponse());
}

void HTTPTransport::onRequestSent(HTTPTransaction* transaction) {
  // With this flag the time-out covers only the time up to the sent request, and the response may
  // take as long as it needs.
  if (transaction->getRequest().getFlags() & HTTP_FLAG_STOP_TIMER_AFTER_SEND) stopTransactionTimer(transaction);
}

void HTTPTransport::ProcessNextTransaction() {
  SAL::SmartPtr<HTTPTransaction> next;
  int left = 0;
  {
    SAL::MutexLock lock(m_lock);
    if (m_queue.isEmpty()) return;
    next = m_queue.removeHead();
    left = m_queue.size();
  }
  SAL_LOG_DEBUG(getLog, "Processing next transaction, %d left", left);
  // Called after the lock is released, as it takes m_lock itself and may end in a listener
  // callback.
  ProcessTransaction(next.get());
}

void HTTPTransport::DumpTransactions(bool verbose) {
  // verbose picks the debug level, so completions are logged there and queueing at info level. The
  // check below skips the lock and the walk when that level is off.
  const int level = verbose ? SAL::LOG_DEBUG : SAL::LOG_INFO;
  if (!getLog(level)) return;
  SAL::MutexLock lock(m_lock);
  SAL_LOG(getLog, level, "%d active, %d in queue", m_active.size(), m_queue.size());
  for (SAL::SmartPtr<HTTPTransaction>& t : m_active)
    SAL_LOG(getLog, level, "State %d, transaction %s %s", t->getState(), t->getRequest().getMethodName(),
            HTTPMessage::maskUrlForLog(t->getRequest().getTarget()).c_str());
  for (SAL::SmartPtr<HTTPTransaction>& t : m_queue)
    SAL_LOG(getLog, level, "IN QUEUE: transaction %s %s", t->getRequest().getMethodName(),
            HTTPMessage::maskUrlForLog(t->getRequest().getTarget()).c_str());
}

int HTTPTransport::getActiveCount() {
  SAL::MutexLock lock(m_lock);
  return m_active.size();
}

int HTTPTransport::getQueuedCount() {
  SAL::MutexLock lock(m_lock);
  return m_queue.size();
}

void HTTPTransport::quit() {
  SAL_LOG_INFO(getLog, "");
  SAL::List<SAL::SmartPtr<HTTPTransaction>> active, queued;
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    // Copies, so that the timers can be cancelled without holding m_lock; the lists themselves
    // stay as they are.
    active = m_active;
    queued = m_queue;
    timers = m_timerManager;
  }
  if (timers) {
    for (SAL::SmartPtr<HTTPTransaction>& t : active) timers->cancel(t->m_timerToken);
    for (SAL::SmartPtr<HTTPTransaction>& t : queued) timers->cancel(t->m_timerToken);
    // Also catches timers of transactions that are not in the copies.
    timers->removeAll(this);
  }
  SAL::MutexLock lock(m_lock);
  // From here on startTransactionTimer finds no manager and sets no timer, so a later request runs
  // without a time-out.
  m_timerManager.clear();
}

}  // namespace SIP
