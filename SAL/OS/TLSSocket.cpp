#include "SAL/OS/TLSSocket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLogSsl, "sal.sslsocket")
SAL_LOG_CHANNEL(getLogSession, "ssl.session")

namespace SAL {

namespace {

const char* const kCipherList = "HIGH:!aNULL:!eNULL";

// The verify flag a mode gives (0 reads the configuration).
uint8_t verifyFlagOf(int verifyMode) {
  if (verifyMode == SSL_VERIFY_ON) return 1;
  if (verifyMode == SSL_VERIFY_OFF) return 0;
  return ConfigurationStore::getInt("SSLSocket.VerifyCertificate", 1) != 0 ? 1 : 0;
}

void logOpensslInfo() {
  static std::once_flag once;
  std::call_once(once, [] {
    SAL_LOG_INFO(getLogSsl, "compiled openssl version:%lx '%s'", static_cast<unsigned long>(OPENSSL_VERSION_NUMBER),
                 OPENSSL_VERSION_TEXT);
    SAL_LOG_INFO(getLogSsl, "  linked openssl version:%lx '%s'", static_cast<unsigned long>(OpenSSL_version_num()),
                 OpenSSL_version(OPENSSL_VERSION));
  });
}

void infoCallback(const SSL* ssl, int where, int ret) {
  (void)where;
  (void)ret;
  SAL_LOG_WARN(getLogSsl, "%s", SSL_state_string_long(ssl));
}

// The name or address a certificate must carry: an IPv6 address in its URI
// form ("[2001:db8::1]", as SIP and HTTP URIs hold it) is the address
// inside the brackets; anything else is taken as it is.
std::string identityOf(const char* host) {
  const size_t n = host ? strlen(host) : 0;
  if (n > 2 && host[0] == '[' && host[n - 1] == ']') {
    std::string inner(host + 1, n - 2);
    if (Host::isNumericIPv6(inner.c_str())) return inner;
  }
  return host ? std::string(host) : std::string();
}

const char* errorText(unsigned long e, char* buf, size_t size) {
  ERR_error_string_n(e, buf, size);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// SslContext

SslContext::SslContext() { m_verify = verifyFlagOf(SSL_VERIFY_FROM_CONFIG); }

SslContext::~SslContext() {
  if (m_ctx && m_ownsContext) SSL_CTX_free(m_ctx);
  m_ctx = nullptr;
}

bool SslContext::create() {
  sslLibraryInit();
  MutexLock lock(m_lock);
  if (m_ctx) return true;
  m_ownsContext = 1;
  m_ctx = SSL_CTX_new(m_method ? m_method : TLS_method());
  if (!m_ctx) {
    SAL_REPORT("ctx");
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  if (m_verify) {
    SslCertificateStore::instance().applyTo(m_ctx);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_BOTH);
  SSL_CTX_set_cipher_list(m_ctx, kCipherList);
  ERR_clear_error();
  return true;
}

SSL_CTX* SslContext::getContext() {
  {
    MutexLock lock(m_lock);
    if (m_ctx) return m_ctx;
  }
  create();
  MutexLock lock(m_lock);
  return m_ctx;
}

void SslContext::setVerify(int verifyMode) {
  MutexLock lock(m_lock);
  const uint8_t flag = verifyFlagOf(verifyMode);
  if (m_ctx && flag != m_verify) {
    // Already made: bring the context in line (the trust store when it
    // starts verifying).
    if (flag) SslCertificateStore::instance().applyTo(m_ctx);
    SSL_CTX_set_verify(m_ctx, flag ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE, nullptr);
  }
  m_verify = flag;
}

bool SslContext::loadServerCerts(const char* chainFile, const char* keyFile) {
  SSL_CTX* ctx = getContext();
  if (!ctx || !chainFile || !keyFile) return false;
  MutexLock lock(m_lock);
  char buf[256];
  if (SSL_CTX_use_certificate_chain_file(ctx, chainFile) != 1) {
    SAL_LOG_WARN(getLogSsl, "Failed to load certificate chain file: %s", errorText(ERR_get_error(), buf, sizeof buf));
    ERR_clear_error();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    SAL_LOG_WARN(getLogSsl, "Failed to load private key file: %s", errorText(ERR_get_error(), buf, sizeof buf));
    ERR_clear_error();
    return false;
  }
  return true;
}

void SslContext::shareFrom(SslContext& other) {
  SSL_CTX* ctx = other.getContext();
  MutexLock lock(m_lock);
  if (m_ctx && m_ownsContext) SSL_CTX_free(m_ctx);
  m_ctx = nullptr;
  m_ownsContext = 0;
  if (ctx && SSL_CTX_up_ref(ctx) == 1) {
    m_ctx = ctx;
    m_ownsContext = 1;  // our own reference
  }
  m_verify = other.m_verify;
}

// ---------------------------------------------------------------------------
// SslSession

SslSession::SslSession() { m_context.setVerify(SSL_VERIFY_FROM_CONFIG); }

SslSession::~SslSession() {
  SSL_SESSION_free(m_session);
  m_session = nullptr;
}

bool SslSession::create(SmartPtr<SslSession>& out) {
  out.attach(new SslSession());
  return true;
}

void SslSession::save(SSL* ssl) {
  if (!ssl) return;
  SSL_SESSION* s = SSL_get1_session(ssl);
  if (!s) return;
  MutexLock lock(m_lock);
  SSL_SESSION_free(m_session);
  m_session = s;
}

bool SslSession::applyTo(SSL* ssl) {
  MutexLock lock(m_lock);
  if (!ssl || !m_session) return false;
  if (SSL_set_session(ssl, m_session) != 1) {
    ERR_clear_error();
    SAL_LOG_WARN(getLogSession, "Failed to apply session to SSL connection");
    return false;
  }
  return true;
}

bool SslSession::hasSession() {
  MutexLock lock(m_lock);
  return m_session != nullptr;
}

// ---------------------------------------------------------------------------
// SSLSocket

SSLSocket::SSLSocket(Host::Type type, bool createNow, int verifyMode, uint32_t socketFlags, SslSession* session,
                     SocketTraceFile* trace)
    : TCPSocket(type, false, trace) {
  m_connecting = 1;
  m_socketFlags = socketFlags;
  logOpensslInfo();
  if (session) {
    m_context.shareFrom(session->getContext());
  } else {
    m_context.setVerify(verifyMode);
  }
  {
    MutexLock lock(m_lock);
    m_session = session;
    if (makeSsl(false) && m_session) m_session->applyTo(m_ssl);
  }
  if (createNow) create(type, socketFlags);
}

SSLSocket::~SSLSocket() {
  SSLSocket::close();
  MutexLock lock(m_lock);
  m_plainTracer.reset();
}

bool SSLSocket::createInstance(SmartPtr<SSLSocket>& out, Host::Type type, bool createNow, int verifyMode,
                               uint32_t socketFlags, SslSession* session, SocketTraceFile* trace) {
  out.attach(new SSLSocket(type, createNow, verifyMode, socketFlags, session, trace));
  return !createNow || out->TCPSocket::isValid();
}

bool SSLSocket::makeSsl(bool server) {
  SSL_CTX* ctx = m_context.getContext();
  if (!ctx) return false;
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!ssl || !rbio || !wbio) {
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    ERR_clear_error();
    return false;
  }
  // An empty buffer means "no bytes yet", never end of stream.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);  // the TLS object owns both
  SSL_set_app_data(ssl, this);
  m_ssl = ssl;
  m_readBio = rbio;
  m_writeBio = wbio;
  if (server) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);  // no client certificate is asked for
    SSL_set_accept_state(ssl);
  } else if (m_fingerprintAlgorithm != FINGERPRINT_NONE) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, &SSLSocket::verifyCallback);
  }
  if (ConfigurationStore::getInt("SSL.Logging", 0) != 0) {
    SAL_LOG_DEBUG(getLogSsl, "SSL Logging enabled");
    SSL_set_info_callback(ssl, infoCallback);
  }
  return true;
}

void SSLSocket::freeSsl() {
  if (!m_ssl) return;
  SSL_free(m_ssl);  // frees both buffers
  m_ssl = nullptr;
  m_readBio = nullptr;
  m_writeBio = nullptr;
  m_engineHolds = 0;
  m_hasIncoming.store(!m_incoming.empty(), std::memory_order_release);
}

bool SSLSocket::isValid() const {
  // No socket lock here: the socket queue asks while it holds the handle
  // lock, which close takes inside the socket lock.
  return TCPSocket::isValid() || m_hasIncoming.load(std::memory_order_acquire);
}

void SSLSocket::close() {
  // A closed socket needs no queue; dropping it here also keeps a queue that
  // still holds this socket (a change it has not applied yet) from being
  // held in return. Released after the lock is left.
  SmartPtr<AbstractSocketQueue> queue;
  MutexLock lock(m_lock);
  queue.swap(m_queue);
  m_connecting = 0;
  if (m_ssl) {
    if (m_session) m_session->save(m_ssl);
    SSL_set_quiet_shutdown(m_ssl, 1);  // nothing more is sent
    SSL_shutdown(m_ssl);
    freeSsl();
    m_closed = 1;
  }
  ERR_clear_error();
  traceEndLocked(false);
  if (TCPSocket::isValid()) TCPSocket::close();
}

bool SSLSocket::bind(Host& host) { return TCPSocket::bind(host); }

bool SSLSocket::create(Host::Type type, uint32_t flags) {
  // The encrypted bytes are never traced; the plaintext is, by the socket's
  // own connection tracer.
  const bool ok = TCPSocket::create(type, flags | TRACE_NEVER);
  if (ok) setBlocking(false);
  MutexLock lock(m_lock);
  m_socketFlags = flags;
  if (!m_ssl) {
    // Closed before (a reconnect with the same socket object): a fresh TLS
    // connection, never a plain one.
    resetStateLocked();
    if (makeSsl(false) && m_session) m_session->applyTo(m_ssl);
  }
  if (ok) setUpTraceLocked(flags);
  return ok;
}

void SSLSocket::resetStateLocked() {
  m_outgoing.clear();
  m_incoming.clear();
  m_engineHolds = 0;
  m_hasIncoming.store(false, std::memory_order_release);
  m_handshakeStarted = 0;
  m_wantsRead = 0;
  m_closed = 0;
  m_endOfStream = 0;
  m_accepting = 0;
  m_verifyPending = 0;
  m_sslError = ErrNone;
}

// ---------------------------------------------------------------------------
// The connection trace of the plaintext

void SSLSocket::setUpTraceLocked(uint32_t flags) {
  SmartPtr<SocketTraceFile> t = effectiveTrace();
  SocketConnectionTracer* fresh = (t && t->isTracing(flags)) ? t->newConnectionTracer(flags) : nullptr;
  traceEndLocked(false);
  m_plainTracer.reset(fresh);
  m_traceOpen = false;
}

void SSLSocket::traceDataLocked(bool outgoing, const void* data, int size) {
  if (m_plainTracer && m_traceOpen && data && size > 0) m_plainTracer->writeData(outgoing, data, size);
}

void SSLSocket::traceEndLocked(bool byPeer) {
  if (!m_plainTracer || !m_traceOpen) return;
  m_traceOpen = false;
  if (byPeer)
    m_plainTracer->writeRemoteClose();
  else
    m_plainTracer->writeClose();
}

void SSLSocket::setSocketQueue(AbstractSocketQueue* queue) {
  if (!queue) return;
  MutexLock lock(m_lock);
  m_queue = queue;
}

bool SSLSocket::hasPendingOutput() const {
  MutexLock lock(m_lock);
  return !m_outgoing.empty() || (m_writeBio && BIO_ctrl_pending(m_writeBio) > 0);
}

bool SSLSocket::asyncConnect(const Host& host, AbstractSocketQueue* queue, SocketHandler* handler) {
  // Held throughout: the queue may deliver the connect before this returns.
  MutexLock lock(m_lock);
  m_closed = 0;
  m_sslError = ErrNone;
  m_queue = queue ? SmartPtr<AbstractSocketQueue>(queue) : SocketQueueManager::getDefault();
  m_connecting = 1;
  const bool ok = TCPSocket::asyncConnect(host, m_queue.get(), handler);
  if (!ok) {
    m_connecting = 0;
    return false;
  }
  if (m_plainTracer) {
    // As for plain sockets: a made-up local port, so that both ends of a
    // loopback connection traced by one process stay apart.
    traceEndLocked(false);
    m_plainTracer->setRemote(host);
    m_plainTracer->writeSyn();
    m_traceOpen = true;
  }
  return true;
}

bool SSLSocket::connect(const Host& host, int retries, int timeoutMs) {
  (void)host;
  (void)retries;
  (void)timeoutMs;
  return false;
}

bool SSLSocket::connect(const char* hostText, uint16_t port, int retries, int timeoutMs) {
  (void)hostText;
  (void)port;
  (void)retries;
  (void)timeoutMs;
  return false;
}

bool SSLSocket::listen(int backlog) {
  {
    MutexLock lock(m_lock);
    m_queue = SocketQueueManager::getDefault();
  }
  return TCPSocket::listen(backlog);
}

bool SSLSocket::accept(TCPSocket* newSocket, Host& peer, int lingerSeconds, int* error) {
  SSLSocket* secure = dynamic_cast<SSLSocket*>(newSocket);
  if (!secure) {
    SAL_REPORT("newSocket is an SSLSocket");
    if (error) *error = -1;
    return false;
  }
  if (!TCPSocket::accept(newSocket, peer, lingerSeconds, error)) return false;
  SAL_LOG_DEBUG(getLogSsl, "hRemote=%s", peer.toString().c_str());
  return secure->startSslAccept();
}

bool SSLSocket::startSslAccept() {
  MutexLock lock(m_lock);
  // A socket object that held an ended connection starts afresh (its end of
  // stream would otherwise keep the new connection from being read).
  resetStateLocked();
  m_accepting = 1;
  m_handshakeStarted = 1;
  m_queue = SocketQueueManager::getDefault();
  setBlocking(false);
  if (m_ssl) {
    // The client-side object every socket starts with is replaced while it
    // is unused; one that has exchanged bytes is a fault of the caller.
    if (m_encryptedIn != 0 || BIO_ctrl_pending(m_writeBio) != 0 || !SSL_in_before(m_ssl)) {
      SAL_LOG_ERROR(getLogSsl, "SSL* should not exist here!");
      return false;
    }
    freeSsl();
  }
  aString chain, key;
  if (ConfigurationStore::getValue("SSL.Server.CA", chain) &&
      ConfigurationStore::getValue("SSL.Server.PrivateKey", key)) {
    SAL_LOG_INFO(getLogSsl, "Loading certificate files for SSL");
    m_context.loadServerCerts(chain.c_str(), key.c_str());
  }
  if (!makeSsl(true)) return false;
  setUpTraceLocked(m_socketFlags);
  if (m_plainTracer) {
    m_plainTracer->setEndpoints(getLocal(), getPeerWithPort());
    m_plainTracer->writeAccepted();
    m_traceOpen = true;
  }
  return true;
}

void SSLSocket::setPeerName(const char* name) {
  MutexLock lock(m_lock);
  m_verifyHost = name ? name : "";
}

aString SSLSocket::getPeerName() {
  MutexLock lock(m_lock);
  return m_verifyHost;
}

int SSLSocket::getSslError() const {
  MutexLock lock(m_lock);
  return m_sslError;
}

void SSLSocket::onConnect() {
  MutexLock lock(m_lock);
  m_handshakeStarted = 0;
}

void SSLSocket::onHandshakeStarted() {
  // Called with the socket's lock held.
  if (m_plainTracer && m_traceOpen) m_plainTracer->writeEstablished();
}

void SSLSocket::setFingerprint(uint32_t algorithm, const aString& digest) {
  MutexLock lock(m_lock);
  m_fingerprintAlgorithm = algorithm;
  m_fingerprint = digest;
  // The digest replaces the chain check and is always enforced.
  if (m_ssl && !m_accepting)
    SSL_set_verify(m_ssl, algorithm != FINGERPRINT_NONE ? SSL_VERIFY_PEER : SSL_get_verify_mode(m_ssl),
                   algorithm != FINGERPRINT_NONE ? &SSLSocket::verifyCallback : nullptr);
}

bool SSLSocket::useCertificate(const SelfSignedCert& certificate) {
  MutexLock lock(m_lock);
  return m_ssl && certificate.useInContext(m_ssl);
}

void SSLSocket::notifyWrite(bool on) {
  if (m_queue) m_queue->NotifyWrite(this, on);
}

void SSLSocket::failLocked(int code) {
  m_sslError = code;
  m_closed = 1;
}

// ---------------------------------------------------------------------------
// The engine

int SSLSocket::socketEventPreNotify(SocketMessage& message) {
  MutexLock lock(m_lock);
  if (!m_ssl) return 0;
  if (!m_queue) {
    SAL_LOG_ERROR(getLogSsl, "SQM is not set, this SSL socket will not work");
    return 0;
  }
  if (m_verifyPending) {
    verifyPeerCertificate();
    if (m_closed) return 0;
  }
  switch (message.event) {
    case SOCKET_EVENT_READ: {
      trySslRead();
      if (m_verifyPending) verifyPeerCertificate();
      if (m_wantsRead && !m_closed) {
        m_wantsRead = 0;
        if (flushOutput() >= 0) return 4;
      }
      break;
    }
    case SOCKET_EVENT_CLOSE:
      m_connecting = 0;
      break;
    case SOCKET_EVENT_WRITE: {
      if (!m_handshakeStarted && !m_closed) {
        // A verifying client needs a name to check the peer against.
        if (m_context.isVerifying() && m_verifyHost.isEmpty()) {
          SAL_LOG_WARN(getLogSsl, "No verification host specified for connection with peer %s",
                       getPeerWithPort().toString().c_str());
          failLocked(ErrHostMismatch);
          traceEndLocked(false);
          TCPSocket::close();
          return 0;
        }
        if (!m_verifyHost.isEmpty()) {
          const std::string identity = identityOf(m_verifyHost.c_str());
          const char* host = identity.c_str();
          if (Host::isNumeric(host)) {
            if (m_context.isVerifying()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host);
          } else {
            SSL_set_tlsext_host_name(m_ssl, host);
            if (m_context.isVerifying()) SSL_set1_host(m_ssl, host);
          }
        }
        SSL_set_connect_state(m_ssl);
        m_handshakeStarted = 1;
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        if (r <= 0) {
          const int e = SSL_get_error(m_ssl, r);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            classifyError(ERR_get_error());
            ERR_clear_error();
            return 0;
          }
        }
        m_verifyPending = m_context.isVerifying() ? 1 : 0;
        onHandshakeStarted();
      }
      flushOutput();
      break;
    }
    default:
      break;
  }
  return 0;
}

void SSLSocket::trySslRead() { decryptLocked(true); }

// Decrypted bytes are held for the owner up to one read budget, as plain TCP
// takes at most that much off the socket per read event: the rest waits in
// the kernel (whose readiness brings the next read event, and whose full
// buffer holds a flooding peer back) or, already read, inside the engine.
// Nothing announces what the engine holds, so it is marked (m_engineHolds,
// part of hasBufferedInput) for owners that wait for readiness, and read()
// decrypts it (and reads on from the connection) when the owner has taken
// the bytes before it.
void SSLSocket::decryptLocked(bool readEvent) {
  uint8_t buf[kChunk];
  int fed = 0;
  bool drained = false;  // the engine needs bytes it does not hold
  while (m_ssl && !m_closed) {
    const bool accepting = m_accepting != 0;
    drained = false;
    if (!accepting && m_incoming.size() >= size_t(kReadBudget)) break;
    ERR_clear_error();
    const int r = accepting ? SSL_accept(m_ssl) : SSL_read(m_ssl, buf, kChunk);
    if (r > 0) {
      if (accepting) {
        SAL_LOG_INFO(getLogSsl, "SSL_accept is complete");
        m_accepting = 0;
      } else {
        m_incoming.insert(m_incoming.end(), buf, buf + r);
        m_decryptedOut += uint32_t(r);
      }
      continue;
    }
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      m_closed = 1;
      break;
    }
    if (e == SSL_ERROR_WANT_READ) {
      drained = true;
      if (readEvent) m_wantsRead = 1;
      // Encrypted bytes per read event are bounded as well (records that
      // carry nothing for the owner must not keep the thread here).
      if (m_endOfStream || fed >= kMaxEncryptedPerRead) break;
      const int n = TCPSocket::read(buf, kChunk);
      if (n > 0) {
        const int used = BIO_write(m_readBio, buf, n);
        SAL_ASSERT_MSG(used == n, "bytesUsed == (size_t)nRet");
        m_encryptedIn += uint32_t(n);
        fed += n;
        continue;
      }
      if (n == 0) m_endOfStream = 1;
      // A failed read (a reset connection, which the TCP part has closed)
      // ends the connection as a failure, never as the peer's clean end.
      if (n < 0 && n != -2 && m_sslError == ErrNone) failLocked(ErrOther);
      break;
    }
    if (e == SSL_ERROR_WANT_WRITE) SAL_REPORT("getErrorVal != SSL_ERROR_WANT_WRITE");
    const unsigned long err = ERR_get_error();
    char text[256];
    SAL_LOG_WARN(getLogSsl, "SSLSocket: SSL read error, ERR_error_string()=%s, SSL_get_error()=%i,",
                 errorText(err, text, sizeof text), e);
    classifyError(err);
    drained = true;
    break;
  }
  ERR_clear_error();
  m_engineHolds = (m_ssl && !m_closed && !drained) ? 1 : 0;
  m_hasIncoming.store(!m_incoming.empty() || m_engineHolds, std::memory_order_release);
}

int SSLSocket::flushOutput() {
  int sent = 0;
  for (;;) {
    if (m_outgoing.empty()) {
      const size_t pending = m_writeBio ? BIO_ctrl_pending(m_writeBio) : 0;
      if (pending == 0) {
        notifyWrite(false);
        return sent;
      }
      const int take = int(std::min<size_t>(pending, kChunk));
      m_outgoing.resize(size_t(take));
      const int got = BIO_read(m_writeBio, m_outgoing.data(), take);
      m_outgoing.resize(got > 0 ? size_t(got) : 0);
      if (got <= 0) continue;
    }
    int written = 0;
    const int r = TCPSocket::write(m_outgoing.data(), int(m_outgoing.size()), written);
    if (written > 0) {
      SAL_ASSERT_MSG(m_outgoing.size() >= size_t(written), "buffer.size() >= (int)n");
      m_outgoing.erase(m_outgoing.begin(), m_outgoing.begin() + std::min<size_t>(size_t(written), m_outgoing.size()));
      sent += written;
    }
    if (r == -2) {
      notifyWrite(true);
      return -2;
    }
    if (r < 0) {
      failLocked(ErrSendFailed);
      return -1;
    }
  }
}

int SSLSocket::read(void* buffer, int size) {
  MutexLock lock(m_lock);
  // The owner took what was decrypted for it: the engine's held bytes and
  // the connection's next ones, once the handshake is done and checked.
  if (m_incoming.empty() && m_ssl && !m_closed && !m_accepting && !m_verifyPending && m_handshakeStarted &&
      SSL_is_init_finished(m_ssl) && buffer && size > 0) {
    decryptLocked(false);
    // What reading produced for the peer (a key update's answer) goes out
    // with the next write event.
    if (m_writeBio && BIO_ctrl_pending(m_writeBio) > 0) notifyWrite(true);
  }
  if (!m_incoming.empty()) {
    if (!buffer || size <= 0) return 0;
    const size_t n = std::min(m_incoming.size(), size_t(size));
    std::memcpy(buffer, m_incoming.data(), n);
    traceDataLocked(false, m_incoming.data(), int(n));
    m_incoming.erase(m_incoming.begin(), m_incoming.begin() + n);
    m_hasIncoming.store(!m_incoming.empty() || m_engineHolds, std::memory_order_release);
    return int(n);
  }
  if (m_closed) {
    // The peer's close_notify ends it from the peer's side; a failure of
    // ours (an error code) from this side.
    traceEndLocked(m_sslError == ErrNone);
    return -1;
  }
  if (m_endOfStream) {
    traceEndLocked(true);
    return 0;
  }
  return -2;
}

int SSLSocket::getPendingInput() const {
  const int received = TCPSocket::getPendingInput();
  MutexLock lock(m_lock);
  size_t held = m_incoming.size();
  if (m_ssl) held += size_t(SSL_pending(m_ssl));
  if (m_readBio) held += BIO_ctrl_pending(m_readBio);
  const size_t total = size_t(received) + held;
  return total > size_t(INT32_MAX) ? INT32_MAX : int(total);
}

int SSLSocket::write(const void* buffer, int size, int& written) {
  MutexLock lock(m_lock);
  written = 0;
  if (!m_ssl || m_closed) return -1;
  // Before the TCP connection is up the TLS object has no role yet: the
  // owner writes again at the write event that starts the handshake.
  if (!m_handshakeStarted) return -2;
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  int flushed = flushOutput();
  int taken = 0;
  while (flushed >= 0 && m_sslError == ErrNone && taken < size && data) {
    const size_t pending = BIO_ctrl_pending(m_writeBio);
    if (pending >= size_t(kMaxPendingWrite)) break;
    const int chunk = std::min(size - taken, kMaxPendingWrite - int(pending));
    if (chunk <= 0) break;
    ERR_clear_error();
    const int r = SSL_write(m_ssl, data + taken, chunk);
    if (r > 0) {
      taken += r;
      flushed = flushOutput();
      continue;
    }
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      m_closed = 1;
      break;
    }
    if (e == SSL_ERROR_WANT_READ) {
      if (!m_wantsRead) {
        m_wantsRead = 1;
        notifyWrite(false);
      }
      flushed = flushOutput();
      break;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      flushed = flushOutput();
      break;
    }
    const unsigned long err = ERR_get_error();
    char text[256];
    SAL_LOG_ERROR(getLogSsl, "SSLSocket: SSL write error, ERR_error_string()=%s, SSL_get_error()=%i",
                  errorText(err, text, sizeof text), e);
    classifyError(err);
    break;
  }
  ERR_clear_error();
  written = taken;
  if (m_closed) return -1;
  traceDataLocked(true, data, taken);
  if (flushed < 0) return flushed;
  // Data left behind (the handshake is still running, or the buffer limit
  // was reached): the caller writes the rest after the next write event.
  if (taken < size) return -2;
  return taken;
}

void SSLSocket::classifyError(unsigned long err) {
  int code = ErrOther;
  if (ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long result = m_ssl ? SSL_get_verify_result(m_ssl) : X509_V_OK;
    switch (result) {
      case X509_V_ERR_CERT_NOT_YET_VALID:
        code = ErrNotYetValid;
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        code = ErrExpired;
        break;
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        code = ErrHostMismatch;
        break;
      default:
        code = ErrVerifyFailed;
        break;
    }
  }
  failLocked(code);
}

void SSLSocket::verifyPeerCertificate() {
  if (!m_ssl) return;
  X509* cert = SSL_get0_peer_certificate(m_ssl);
  if (!cert) return;
  m_verifyPending = 0;
  bool ok = true;
  if (m_verifyHost.isEmpty()) {
    SAL_LOG_WARN(getLogSsl, "No verification host specified for connection with peer %s",
                 getPeerWithPort().toString().c_str());
    ok = false;
  } else if (SSL_get_verify_result(m_ssl) != X509_V_OK) {
    SAL_LOG_WARN(getLogSsl, "Could not retrieve peer certificate from SSL connection %p", static_cast<void*>(m_ssl));
    ok = false;
  } else if (!verifyHost(cert, m_verifyHost.c_str())) {
    ok = false;
  }
  if (!ok) {
    SAL_LOG_WARN(getLogSsl, "Verification failed");
    failLocked(ErrHostMismatch);
    m_incoming.clear();  // nothing from an unverified peer reaches the owner
    m_engineHolds = 0;
    m_hasIncoming.store(false, std::memory_order_release);
    traceEndLocked(false);
    TCPSocket::close();
  } else {
    SAL_LOG_DEBUG(getLogSsl, "cert ok for '%s'", m_verifyHost.c_str());
  }
}

bool SSLSocket::verifyHost(X509* certificate, const char* host) {
  if (!certificate || !host || !*host) return false;
  const std::string identity = identityOf(host);
  int r;
  if (Host::isNumeric(identity.c_str()))
    r = X509_check_ip_asc(certificate, identity.c_str(), 0);
  else
    r = X509_check_host(certificate, identity.c_str(), identity.size(), 0, nullptr);
  ERR_clear_error();
  if (r == 1) {
    SAL_LOG_INFO(getLogSsl, "%s matched", host);
    return true;
  }
  SAL_LOG_INFO(getLogSsl, "certificate subject name does not match target host name %s", host);
  return false;
}

bool SSLSocket::fingerprintMatches(X509* certificate) {
  const EVP_MD* md = nullptr;
  if (m_fingerprintAlgorithm == FINGERPRINT_MD5)
    md = EVP_md5();
  else if (m_fingerprintAlgorithm == FINGERPRINT_SHA1)
    md = EVP_sha1();
  else if (m_fingerprintAlgorithm == FINGERPRINT_SHA256)
    md = EVP_sha256();
  if (!md) {
    SAL_LOG_ERROR(getLogSsl, "Unknown fingerprint algorithm specified");
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!certificate || X509_digest(certificate, md, digest, &len) != 1) {
    SAL_LOG_ERROR(getLogSsl, "Unable to generate X509 fingerprint");
    return false;
  }
  return int(len) == m_fingerprint.length() && memcmp(digest, m_fingerprint.c_str(), len) == 0;
}

int SSLSocket::verifyCallback(int preverifyOk, X509_STORE_CTX* storeContext) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSLSocket* self = ssl ? static_cast<SSLSocket*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self) return 0;
  const int error = X509_STORE_CTX_get_error(storeContext);
  // The name check still holds when a host was given to a verifying context.
  if (!preverifyOk && (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)) return 0;
  // The expected digest of the leaf replaces the chain check.
  if (!self->fingerprintMatches(X509_STORE_CTX_get0_cert(storeContext))) {
    X509_STORE_CTX_set_error(storeContext, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  X509_STORE_CTX_set_error(storeContext, X509_V_OK);
  return 1;
}

// ---------------------------------------------------------------------------

bool SSLSocket::fromTcpSocket(SmartPtr<SSLSocket>& out, TCPSocket* tcp, SocketHandler* handler, int verifyMode,
                              AbstractSocketQueue* queue, uint32_t socketFlags, const char* peerName) {
  out.clear();
  if (!tcp || !tcp->isValid()) return false;
  SmartPtr<TCPSocket> keep(tcp);
  SmartPtr<AbstractSocketQueue> q = queue ? SmartPtr<AbstractSocketQueue>(queue) : SocketQueueManager::getDefault();
  if (!q) return false;
  q->UnregisterSocket(tcp);
  SmartPtr<SSLSocket> s = adopt(new SSLSocket(tcp->getAddressType(), false, verifyMode, socketFlags, nullptr));
  // The platform socket object moves over with its handle; the TCP socket
  // is left without one.
  // The plain connection's own trace ends here; the TLS payload that
  // follows is traced by the new socket.
  SocketConnectionTracer* TCPSocket::*tracer = &SSLSocket::m_tracer;
  if (SocketConnectionTracer* old = tcp->*tracer) old->writeClose();
  SocketImpl* Socket::*impl = &SSLSocket::m_impl;
  std::swap(s.get()->*impl, tcp->*impl);
  s->setFlags(socketFlags | TRACE_NEVER);
  s->setBlocking(false);
  {
    MutexLock lock(s->m_lock);
    s->m_socketFlags = socketFlags;
    s->m_queue = q;
    s->m_connecting = 1;
    s->m_closed = 0;
    s->m_sslError = ErrNone;
    if (peerName) s->m_verifyHost = peerName;
    s->setUpTraceLocked(socketFlags);
    if (s->m_plainTracer) {
      // Established at the handshake's start (a made-up local port, as for
      // every outgoing connection).
      s->m_plainTracer->setRemote(s->getPeerWithPort());
      s->m_traceOpen = true;
    }
  }
  q->RegisterSocket(handler, s.get(), true);
  SocketMessage msg;
  msg.event = SOCKET_EVENT_WRITE;
  s->socketEventPreNotify(msg);
  out = s;
  return true;
}

}  // namespace SAL
