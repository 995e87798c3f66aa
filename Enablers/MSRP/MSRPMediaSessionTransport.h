#pragma once
// SIP::MSRPMediaSessionTransport: the network end of one MSRP media session.
// It binds the local end (a listening connection and the local path URI),
// writes the MSRP lines of the local SDP media description, reads the peer's
// path from the remote one, connects to the peer over TCP or TLS (RFC 4975,
// the connection model of RFC 6135, fingerprints of RFC 4572), or goes
// through an MSRP relay (RFC 4976: DNS SRV discovery, AUTH with digest
// authentication, Use-Path), sends the messages the session builds, answers
// requests with responses and success reports, and turns connection events
// into calls on the session's SIP::MSRPTransportHandler.
//
// Also here: SIP::MSRPConnection, the holder of the one TCP or TLS message
// transport of a session, and SIP::MSRPTransportHandler, the session side.
//
// Checks on what arrives (RFC 4975 section 7.3.1): a request whose last
// To-Path URI does not carry this session's id is answered 481 and goes no
// further. On an accepted connection the first request's last From-Path URI
// must carry the session id of the peer's a=path; otherwise it is answered
// 481 and that connection is closed while the listener goes on waiting for
// the right peer. The session hears of an accepted connection only once its
// first request passed (onConnection, isConnected).
//
// TLS: a remote a=fingerprint must match the peer's certificate (an
// unusable one, such as an unknown hash name, fails the session with code
// 7); without one the peer's chain and host name are verified, the relay's
// too. "SSLSocket.VerifyCertificate.MSRP" 0 turns verification off (with a
// warning), 1 forces it. An msrps session that listens does so with TLS and
// presents its client certificate, the one its a=fingerprint announces.
//
// Relay authentication ends after the third 401, or on any other failure
// response to AUTH, with code 2.
//
// Threads: connection events run on the socket-queue thread, DNS answers
// where the resolver delivers them, the operations on the session's threads.
// The transport's fields are guarded by its lock, which is never held while
// the session's handler or a connection is called.
//
// Log channel "sip.media.transport.msrp".
#include <cstdint>
#include <functional>

#include "Enablers/MSRP/MSRPMessage.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TCPMessageTransport.h"
#include "SAL/OS/TLSSocket.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class SIPStack;
class MSRPMediaSessionTransport;

typedef SAL::TCPMessageTransport<MSRPMessage, SAL::TCPSocket> MSRPTcpTransport;
typedef SAL::TCPMessageTransport<MSRPMessage, SAL::SSLSocket> MSRPTlsTransport;
typedef SAL::TCPMessageTransportListener<MSRPMessage> MSRPTransportListener;

// The session side of the transport; every call arrives on the socket-queue
// thread, except onTransportError, which may also come on the resolver's
// threads (3) or the session's own thread (7, an unusable a=fingerprint).
class MSRPTransportHandler : public virtual RefCounter {
 public:
  ~MSRPTransportHandler() override = default;
  // The relay granted a path: the session offers its SDP again with it.
  virtual void onRelayPathReady(MSRPMediaSessionTransport* transport) = 0;
  // The MSRP connection is up; incoming when the peer connected to us.
  virtual void onConnection(bool incoming) = 0;
  // An incoming MSRP request or response.
  virtual void onMessage(MSRPMessage& message) = 0;
  // The connection failed or closed (codes: see MSRPMediaSessionTransport).
  virtual void onTransportError(int32_t code) = 0;
  // The connection took the bytes that waited: room for more.
  virtual void onWriteReady() = 0;
};

// The one TCP or TLS message transport of a session (exactly one is set).
// Its operations forward to it; the TLS ones do nothing for TCP.
class MSRPConnection : public virtual RefCounter {
 public:
  explicit MSRPConnection(MSRPTcpTransport* tcp) : m_tcp(tcp) {}
  explicit MSRPConnection(MSRPTlsTransport* tls) : m_tls(tls) {}

  bool listen(const SAL::Host& local);
  bool connect(const SAL::Host& remote);
  void close();
  // Closes the data connection only; a listening connection goes on
  // listening.
  void closeConnection();
  // -1 when no transport is set.
  int send(const MSRPMessage& message);
  void setListener(MSRPTransportListener* listener);
  bool isActive() const;
  bool isConnected() const;
  uint16_t getLocalPort() const;
  bool isSecure() const { return bool(m_tls); }
  void setMaxBufferedBytes(int bytes);

  // TLS: the expected digest of the peer's certificate (hash type 1 MD5,
  // 2 SHA-1, 3 SHA-256; hexadecimal digits), false when the digits are not
  // a digest of that hash.
  bool setFingerprint(uint32_t hashType, const aString& hexDigits);
  // TLS: our certificate on the outgoing connection, and the one presented
  // on accepted connections.
  bool useCertificate(const SAL::SelfSignedCert& certificate);
  void setLocalCertificate(const SAL::SelfSignedCert& certificate);
  // TLS: the name (or address) the peer's certificate must carry.
  void setPeerName(const char* name);
  // TLS: the TLS error of the data socket (0 none).
  int getSslError() const;

  const SAL::SmartPtr<MSRPTcpTransport>& getTcp() const { return m_tcp; }
  const SAL::SmartPtr<MSRPTlsTransport>& getTls() const { return m_tls; }

 private:
  const SAL::SmartPtr<MSRPTcpTransport> m_tcp;
  const SAL::SmartPtr<MSRPTlsTransport> m_tls;
};

class MSRPMediaSessionTransport : public SAL::DNSQueryCallback {
 public:
  // Relay states.
  enum RelayState : int32_t { RELAY_NONE = 0, RELAY_DISCOVER = 5, RELAY_AUTHENTICATING = 10, RELAY_READY = 30 };
  // Codes of MSRPTransportHandler::onTransportError.
  enum ErrorCode : int32_t {
    ERROR_SOCKET = 2,          // a failed read, connect or send; a failed relay authentication
    ERROR_DNS = 3,             // the relay's SRV query timed out or found no relay
    ERROR_STREAM_CORRUPT = 4,  // the incoming stream cannot be framed
    ERROR_NO_USE_PATH = 5,     // the relay accepted AUTH without a Use-Path
    ERROR_CLOSED = 6,          // the peer closed the connection
    ERROR_TLS = 7,             // TLS failed (certificate, fingerprint)
  };
  // Session-id digits of the local URI.
  static constexpr int kSessionIdLength = 16;
  // Relay 401s answered before the attempt ends.
  static constexpr int kMaxRelayChallenges = 2;

  // A source of local ports (the media port pool): take one, give one back.
  struct PortSource {
    std::function<bool(uint16_t&)> take;
    std::function<void(uint16_t)> give;
  };

  MSRPMediaSessionTransport(MSRPTransportHandler* handler, SAL::SocketTraceFile* trace);
  ~MSRPMediaSessionTransport() override;

  void setIdentity(SIPStackIdentity* identity);
  // Keeps its own copy of the key and certificate.
  void setClientCertificate(const SAL::SelfSignedCert& certificate);

  // Opens the local end (family 1 IPv4, 2 IPv6) for the scheme "msrp" or
  // "msrps", with the stack's local address in the local URI. With ports,
  // up to five ports of the source are tried.
  bool bindLocal(int32_t family, SIPStack* stack, const char* scheme, const PortSource* ports,
                 SAL::AbstractSocketQueue* queue);
  bool bindLocal(int32_t family, SIPStack* stack, SAL::AbstractSocketQueue* queue) {
    return bindLocal(family, stack, "msrp", nullptr, queue);
  }
  // Writes port, connection and the path, transport and fingerprint lines;
  // true when the media port is not 0.
  bool addToSDP(SDPMediaDescription& media, const SAL::Host& localHost);
  // Connects to the peer of the remote description (the host argument is not
  // used); true when a connect was started.
  bool startTransport(const SAL::Host& remote, const SDPMediaDescription& media);
  // Takes the peer's path; `hostText` gets "host:port" to connect to.
  bool updateRemote(const SDPMediaDescription& media, aString& hostText);
  bool updateRemote(const SDPMediaDescription& media) {
    aString ignored;
    return updateRemote(media, ignored);
  }
  void teardown();
  uint16_t getLocalPort() const;

  bool isConnected() const;
  bool isReady() const;
  // A relay is being found or authenticated: the path it grants is not known yet.
  bool awaitsRelayPath() const;
  // The connection's send result; -1 without connection.
  int sendMessage(const MSRPMessage& message);
  // The empty SEND (1-0/0) that opens the session; its transaction
  // identifier, empty when it was not sent.
  aString sendEmptyInitialRequest();
  void sendMSRPResponse(const MSRPMessage& request, int32_t code, const char* reason);
  // The response only when the request's Failure-Report asks for it: a
  // sender that asked for no failure reports gets no response at all, one
  // that asked for partial ones only a failure (RFC 4975 section 7.1.2).
  void sendMSRPResponseAsAsked(const MSRPMessage& request, int32_t code, const char* reason);
  void sendSuccessReport(const MSRPMessage& request);
  bool connectToRelay(const SAL::Host& relay);
  // No further report reaches the session.
  void clearHandler();

  // ---- state (sessions and tests) ---------------------------------------------------
  const aString& getSessionId() const { return m_sessionId; }
  SAL::Array<MsrpUri> getLocalPath() const;
  SAL::Array<MsrpUri> getRemotePath() const;
  MsrpUri getRelayPath() const;
  MsrpUri getRelayUri() const;
  int32_t getRelayState() const;
  SAL::SmartPtr<MSRPConnection> getConnection() const;

  // ---- connection events (socket-queue thread), by the connection they come from ----
  void onConnection(MSRPConnection* source, bool incoming, const SAL::Host& remote);
  void onMessage(MSRPConnection* source, MSRPMessage& message);
  void onSocketError(MSRPConnection* source);
  void onStreamCorrupt(MSRPConnection* source);
  void onClose(MSRPConnection* source);
  void onWritable(MSRPConnection* source);

  // ---- DNS (resolver threads) -----------------------------------------------------------
  void onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) override;
  void onDNSQueryTimeout(SAL::DNSQuery* query) override;

 private:
  // The TLS verification mode from "SSLSocket.VerifyCertificate.MSRP".
  static int configuredVerifyMode();
  SAL::SmartPtr<MSRPTransportHandler> handler() const;
  // Makes a connection of the kind and makes this transport its listener.
  SAL::SmartPtr<MSRPConnection> makeConnection(bool secure, int verifyMode);
  // Drops the current connection (closed, listener cleared); it is returned.
  SAL::SmartPtr<MSRPConnection> takeConnectionLocked() SAL_REQUIRES(m_lock);
  // Stores a new connection unless the session has let go of the transport
  // (then closes it and answers false).
  bool adoptConnection(const SAL::SmartPtr<MSRPConnection>& connection) SAL_EXCLUDES(m_lock);
  // Connects an adopted connection; closes it when torn down meanwhile.
  bool connectCurrent(const SAL::SmartPtr<MSRPConnection>& connection, const SAL::Host& remote) SAL_EXCLUDES(m_lock);
  static void closeConnection(const SAL::SmartPtr<MSRPConnection>& connection);
  bool isCurrent(MSRPConnection* source) const;
  // The AUTH request towards the relay (with the credentials when given).
  void sendAuth(const SAL::SmartPtr<MSRPConnection>& connection, const aString& authorization);
  void handleAuthResponse(MSRPConnection* source, MSRPMessage& response);
  // The relay found by DNS (or failed to be): connects or reports code 3.
  void relayResolved(const SAL::Host& address);
  void reportError(int32_t code);
  // A socket error of the current connection: teardown and the code.
  void failConnection(MSRPConnection* source, int32_t code);
  // RFC 4975 section 7.3.1 checks; false when the request goes no further.
  bool acceptRequest(MSRPConnection* source, MSRPMessage& request, bool& reportConnection);
  void sendResponseOn(const SAL::SmartPtr<MSRPConnection>& connection, const MSRPMessage& request, int32_t code,
                      const char* reason);

  SAL::SmartPtr<SAL::SocketTraceFile> m_trace;
  aString m_sessionId;
  mutable SAL::Mutex m_lock;
  SAL::SelfSignedCert m_clientCertificate SAL_GUARDED_BY(m_lock);
  MsrpUri m_relayPath SAL_GUARDED_BY(m_lock);
  MsrpUri m_relayUri SAL_GUARDED_BY(m_lock);
  SAL::Array<MsrpUri> m_localPath SAL_GUARDED_BY(m_lock);
  SAL::Array<MsrpUri> m_remotePath SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<MSRPConnection> m_connection SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<MSRPTransportHandler> m_handler SAL_GUARDED_BY(m_lock);
  int32_t m_relayState SAL_GUARDED_BY(m_lock) = RELAY_NONE;
  SAL::SmartPtr<SIPStackIdentity> m_identity SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SAL::AbstractSocketQueue> m_queue SAL_GUARDED_BY(m_lock);
  // Relay authentication: the 401s answered so far and the AUTH in flight.
  int m_relayChallenges SAL_GUARDED_BY(m_lock) = 0;
  aString m_authTransactionId SAL_GUARDED_BY(m_lock);
  // The relay's SRV query is outstanding; the SRV target whose address is
  // being looked up. teardown ends both: a late answer connects nothing.
  bool m_discovering SAL_GUARDED_BY(m_lock) = false;
  aString m_relayTarget SAL_GUARDED_BY(m_lock);
  // An accepted connection whose first request has not been checked yet.
  bool m_peerUnverified SAL_GUARDED_BY(m_lock) = false;
};

}  // namespace SIP
