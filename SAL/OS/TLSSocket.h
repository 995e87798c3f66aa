#pragma once
// TLS sockets: SAL::SSLSocket is a TCP socket that runs TLS (OpenSSL) over a
// pair of memory buffers. It reads the encrypted bytes from its TCP
// connection itself, feeds them to OpenSSL and keeps the decrypted bytes in a
// buffer the owner reads from; what the owner writes goes through OpenSSL
// into the other buffer, which the socket sends over TCP. This keeps the
// socket on the non-blocking, event-driven socket queue.
//
// Owners pass every socket-queue event to socketEventPreNotify before they
// handle it themselves, and run their write path when it answers 4.
//
// Reading is bounded like plain TCP: a read event decrypts while fewer than
// kReadBudget decrypted bytes wait for the owner (and reads at most
// kMaxEncryptedPerRead encrypted bytes); the rest stays in the kernel, whose
// readiness brings the next read event, or in the TLS engine. Once the owner
// has taken the decrypted bytes, read() decrypts on, from the engine and
// the connection alike, so an owner reads as much per event as it would
// from a plain socket. hasBufferedInput is true while decrypted bytes wait
// or the engine may hold more: no read event announces those.
//
// Protocol: TLS 1.2 or later, cipher list "HIGH:!aNULL:!eNULL". A verifying
// client checks the server's chain against the trust store and the name
// given with setPeerName (RFC 6125 rules, and the name is sent as SNI); an
// expected fingerprint, when set, replaces the chain check and is enforced
// whether or not the context verifies. A server does not ask for client
// certificates.
//
// Packet-capture trace: the TCP part of the socket never traces (its bytes
// are encrypted); when tracing applies to the socket's flags, the socket
// keeps a connection tracer of its own that records the decrypted payload
// with made-up connection frames: the handshake when the TLS handshake
// starts (client) or at accept (server), the plaintext the owner reads and
// writes, and the close.
//
// Error codes (getSslError):
//   0 none, 1 certificate failed verification, 2 not yet valid, 3 expired,
//   4 does not match the verification host (or no host was given),
//   5 sending over TCP failed, 6 any other TLS failure.
#include <openssl/types.h>

// The two OpenSSL types this header names that <openssl/types.h> leaves out.
typedef struct ssl_method_st SSL_METHOD;
typedef struct ssl_session_st SSL_SESSION;

#include <atomic>
#include <cstdint>
#include <vector>
#include <memory>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"

namespace SAL {

class SelfSignedCert;

// Verify modes of contexts and sockets.
enum SslVerifyMode : int {
  SSL_VERIFY_FROM_CONFIG = 0,  // "SSLSocket.VerifyCertificate" (default 1; non-zero verifies)
  SSL_VERIFY_ON = 1,
  SSL_VERIFY_OFF = 2,
};

// An OpenSSL context with its verification setting.
class SslContext {
 public:
  SslContext();
  ~SslContext();
  SslContext(const SslContext&) = delete;
  SslContext& operator=(const SslContext&) = delete;

  // The OpenSSL context, created on first use (null when that failed).
  SSL_CTX* getContext();
  bool create();
  void setVerify(int verifyMode);
  bool isVerifying() const { return m_verify != 0; }
  // Loads a PEM certificate chain and its private key as the server's own.
  bool loadServerCerts(const char* chainFile, const char* keyFile);
  // Uses the other context's OpenSSL context (creating it) and verify flag.
  void shareFrom(SslContext& other);

 private:
  Mutex m_lock;
  SSL_CTX* m_ctx SAL_GUARDED_BY(m_lock) = nullptr;
  const SSL_METHOD* m_method SAL_GUARDED_BY(m_lock) = nullptr;
  uint8_t m_verify = 1;
  uint8_t m_ownsContext SAL_GUARDED_BY(m_lock) = 0;
};

// A TLS session that later connections can resume.
class SslSession : public virtual RefCounter {
 public:
  static bool create(SmartPtr<SslSession>& out);
  ~SslSession() override;

  // Replaces the saved session by the connection's current one.
  void save(SSL* ssl);
  // Offers the saved session for resumption; false (logged) when refused.
  bool applyTo(SSL* ssl);
  SslContext& getContext() { return m_context; }
  bool hasSession();

 private:
  SslSession();
  Mutex m_lock;
  SslContext m_context;
  SSL_SESSION* m_session SAL_GUARDED_BY(m_lock) = nullptr;
};

class SSLSocket : public TCPSocket {
 public:
  enum FingerprintAlgorithm : uint32_t {
    FINGERPRINT_NONE = 0,
    FINGERPRINT_MD5 = 1,
    FINGERPRINT_SHA1 = 2,
    FINGERPRINT_SHA256 = 3,
  };
  enum ErrorCode : int {
    ErrNone = 0,
    ErrVerifyFailed = 1,
    ErrNotYetValid = 2,
    ErrExpired = 3,
    ErrHostMismatch = 4,
    ErrSendFailed = 5,
    ErrOther = 6,
  };
  // Bytes moved per step, and the most encrypted bytes kept waiting per write.
  static constexpr int kChunk = 1024;
  static constexpr int kMaxPendingWrite = 131072;
  // The most encrypted bytes one read event takes off the connection: two
  // read budgets, above one full record with its overhead.
  static constexpr int kMaxEncryptedPerRead = 2 * kReadBudget;

  // type: the address family; verifyMode: SslVerifyMode; socketFlags: the
  // TCP socket's flags; session: shared context and resumption, or null.
  SSLSocket(Host::Type type, bool createNow, int verifyMode, uint32_t socketFlags, SslSession* session,
            SocketTraceFile* trace = nullptr);
  ~SSLSocket() override;

  static bool createInstance(SmartPtr<SSLSocket>& out, Host::Type type, bool createNow, int verifyMode,
                             uint32_t socketFlags, SslSession* session, SocketTraceFile* trace = nullptr);
  // Turns an open TCP connection into a TLS client connection and starts the
  // handshake at once. The TCP socket gives its handle up. Call it on the
  // queue's thread (from the TCP socket's event handler) or for a TCP socket
  // that is not registered with the queue. peerName is the name the peer's
  // certificate must carry; it is set before the handshake starts (a
  // verifying socket without one fails with code 4).
  static bool fromTcpSocket(SmartPtr<SSLSocket>& out, TCPSocket* tcp, SocketHandler* handler, int verifyMode,
                            AbstractSocketQueue* queue, uint32_t socketFlags, const char* peerName = nullptr);

  // Socket
  bool isValid() const override;
  void close() override;
  bool bind(Host& host) override;
  int read(void* buffer, int size) override;
  int write(const void* buffer, int size, int& written) override;
  int socketEventPreNotify(SocketMessage& message) override;
  bool isSecure() const override { return true; }

  // TCPSocket
  bool create(Host::Type type, uint32_t flags) override;
  bool asyncConnect(const Host& host, AbstractSocketQueue* queue, SocketHandler* handler) override;
  // Blocking connects are not supported: false.
  bool connect(const Host& host, int retries, int timeoutMs) override;
  bool connect(const char* hostText, uint16_t port, int retries, int timeoutMs) override;
  bool listen(int backlog) override;
  // TCP accept into newSocket (which must be an SSLSocket), then the server
  // handshake set-up on it.
  bool accept(TCPSocket* newSocket, Host& peer, int lingerSeconds, int* error) override;
  void setPeerName(const char* name) override;
  int getSslError() const override;
  void onConnect() override;
  // With what the TLS engine holds: bytes decrypted for the owner, records
  // not yet decrypted and encrypted bytes not yet taken by the engine.
  int getPendingInput() const override;
  // Called when the client handshake starts (the connection trace).
  virtual void onHandshakeStarted() SAL_REQUIRES(m_lock);

  // Expected digest of the peer's certificate (raw bytes), checked in place
  // of the chain; enforced whether or not the context verifies.
  void setFingerprint(uint32_t algorithm, const aString& digest);
  // Installs the certificate and key as this connection's own.
  bool useCertificate(const SelfSignedCert& certificate);
  // Server side, after the TCP accept: prepares the TLS object for accepting.
  bool startSslAccept();

  // The queue this socket asks for write notifications (owners that register
  // the socket with another queue than the default one set theirs).
  void setSocketQueue(AbstractSocketQueue* queue);
  // Encrypted bytes wait to be sent (the owner keeps write notification on).
  bool hasPendingOutput() const;
  // Decrypted bytes wait to be read by the owner, or the TLS engine holds
  // received bytes it may decrypt for the next read (no read event will
  // announce those).
  bool hasBufferedInput() const { return m_hasIncoming.load(std::memory_order_acquire); }
  // Decrypted bytes waiting for the owner (diagnostic and tests).
  int getBufferedInputSize() const {
    MutexLock lock(m_lock);
    return int(m_incoming.size());
  }
  // The connection trace of the decrypted payload (null when not tracing).
  SocketConnectionTracer* getPlainTracer() const {
    MutexLock lock(m_lock);
    return m_plainTracer.get();
  }

  // The TLS object (for SelfSignedCert::useInContext by the owners).
  SSL* getSsl() const {
    MutexLock lock(m_lock);
    return m_ssl;
  }
  SslContext& getContext() { return m_context; }
  aString getPeerName();
  // Counters: encrypted bytes received, decrypted bytes produced.
  uint32_t getBytesReceived() const { return m_encryptedIn; }
  uint32_t getBytesDecrypted() const { return m_decryptedOut; }

  // The host check: true when the certificate carries the host (a name or a
  // numeric address), by OpenSSL's RFC 6125 rules.
  static bool verifyHost(X509* certificate, const char* host);

 private:
  bool makeSsl(bool server) SAL_REQUIRES(m_lock);
  void freeSsl() SAL_REQUIRES(m_lock);
  void trySslRead() SAL_REQUIRES(m_lock);
  // Decrypts into m_incoming up to the read budget, reading encrypted bytes
  // from the connection (at most kMaxEncryptedPerRead) when the engine needs
  // them; a server completes its handshake here first. readEvent: called for
  // a read event (whose end runs the write path when the engine wanted more).
  void decryptLocked(bool readEvent) SAL_REQUIRES(m_lock);
  int flushOutput() SAL_REQUIRES(m_lock);
  void classifyError(unsigned long err) SAL_REQUIRES(m_lock);
  void verifyPeerCertificate() SAL_REQUIRES(m_lock);
  void failLocked(int code) SAL_REQUIRES(m_lock);
  bool fingerprintMatches(X509* certificate);
  void notifyWrite(bool on) SAL_REQUIRES(m_lock);
  // The connection trace (lock held): a new tracer when tracing applies to
  // the socket flags, the payload, and the end of the connection.
  void setUpTraceLocked(uint32_t flags) SAL_REQUIRES(m_lock);
  void traceDataLocked(bool outgoing, const void* data, int size) SAL_REQUIRES(m_lock);
  void traceEndLocked(bool byPeer) SAL_REQUIRES(m_lock);
  void resetStateLocked() SAL_REQUIRES(m_lock);
  static int verifyCallback(int preverifyOk, X509_STORE_CTX* storeContext);

  uint32_t m_fingerprintAlgorithm = FINGERPRINT_NONE;
  aString m_fingerprint;
  aString m_verifyHost;
  SslContext m_context;
  mutable Mutex m_lock;
  SSL* m_ssl SAL_GUARDED_BY(m_lock) = nullptr;
  BIO* m_readBio SAL_GUARDED_BY(m_lock) = nullptr;   // network -> TLS (encrypted bytes received)
  BIO* m_writeBio SAL_GUARDED_BY(m_lock) = nullptr;  // TLS -> network (encrypted bytes to send)
  SmartPtr<AbstractSocketQueue> m_queue;
  std::vector<uint8_t> m_outgoing SAL_GUARDED_BY(m_lock);
  std::vector<uint8_t> m_incoming SAL_GUARDED_BY(m_lock);
  std::atomic<bool> m_hasIncoming{false};  // m_incoming is not empty, or m_engineHolds
  uint8_t m_engineHolds SAL_GUARDED_BY(m_lock) = 0;  // decrypting stopped at the budget, not for want of bytes
  uint8_t m_handshakeStarted = 0;
  uint8_t m_wantsRead = 0;
  uint8_t m_closed = 0;
  uint8_t m_connecting = 0;
  uint8_t m_endOfStream = 0;
  uint8_t m_accepting = 0;
  uint8_t m_verifyPending = 0;
  uint32_t m_socketFlags = 0;
  SmartPtr<SslSession> m_session;
  std::atomic<uint32_t> m_encryptedIn{0};  // read without the lock
  std::atomic<uint32_t> m_decryptedOut{0};
  int m_sslError = ErrNone;
  std::unique_ptr<SocketConnectionTracer> m_plainTracer SAL_GUARDED_BY(m_lock);
  bool m_traceOpen SAL_GUARDED_BY(m_lock) = false;  // the traced connection has begun and not ended
};

}  // namespace SAL
