// The MSRP session transport: binding, SDP lines, connecting directly or
// through a relay (SRV, AUTH, Use-Path), sending, and the connection events.
#include "Enablers/MSRP/MSRPMediaSessionTransport.h"

#include <cinttypes>
#include <cstring>

#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/DNSMessage.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/MD5Authenticator.h"
#include "SIP/Stack/SIPStack.h"

// Carries one session's MSRP traffic over a single TCP or TLS connection. bindLocal comes first:
// it stores the socket queue that later connections need, then listens, connects to a configured
// relay or looks one up. startTransport replaces that connection with an outgoing one when this
// side connects. Events arrive through a listener tied to one connection and are dropped once that
// connection is no longer m_connection. m_lock guards the shared state and is released before the
// handler is called or a connection is closed. teardown breaks the reference cycle between
// transport and connection.
SAL_LOG_CHANNEL(getLog, "sip.media.transport.msrp")

#define MSRP_TRANSPORT_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

namespace {

const char kTcpParameter[] = "tcp";
// Only fills the port of this side's own URI when it talks through a relay. The connection to the
// relay is outgoing, so nothing listens on this port.
const uint16_t kRelayPlaceholderPort = 9000;
// The registered MSRP port (RFC 4975 section 15.4), for a relay URI without port.
const uint16_t kMsrpPort = 2855;

// A message transport's events, forwarded with the connection they come
// from (an event of a connection that was replaced meanwhile is dropped).
class ConnectionEvents : public MSRPTransportListener {
 public:
  // Holds counted references to both the transport and the connection, so neither can be destroyed
  // while an event is being delivered. The price is a cycle, connection to listener to transport
  // to connection, which closeConnection() breaks by clearing the listener.
  ConnectionEvents(MSRPMediaSessionTransport* owner, MSRPConnection* source) : m_owner(owner), m_source(source) {}
  void onConnection(bool incoming, const SAL::Host& remote) override {
    m_owner->onConnection(m_source.get(), incoming, remote);
  }
  void onMessage(MSRPMessage& message) override { m_owner->onMessage(m_source.get(), message); }
  void onSocketError() override { m_owner->onSocketError(m_source.get()); }
  void onStreamCorrupt() override { m_owner->onStreamCorrupt(m_source.get()); }
  void onClose() override { m_owner->onClose(m_source.get()); }
  void onWritable() override { m_owner->onWritable(m_source.get()); }

 private:
  const SAL::SmartPtr<MSRPMediaSessionTransport> m_owner;
  const SAL::SmartPtr<MSRPConnection> m_source;
};

// The session id of an MSRP URI: its path without the leading "/".
aString sessionIdOf(const MsrpUri& uri) {
  // A path "/ab12;" style prefix matters here: only a leading "/" is cut, so "/ab12" gives "ab12"
  // and a path without the slash is returned whole. Both sides of a session comparison must go
  // through this function.
  const aString& path = uri.getPath();
  return path.startsWith("/") ? path.mid(1) : path;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length in raw bytes, half the number of hex digits. An unknown hash type gives 0, which
// setFingerprint() treats as a refusal.
int digestLength(uint32_t hashType) {
  switch (hashType) {
    case SAL::SSLSocket::FINGERPRINT_MD5:
      return 16;
    case SAL::SSLSocket::FINGERPRINT_SHA1:
      return 20;
    case SAL::SSLSocket::FINGERPRINT_SHA256:
      return 32;
    default:
      return 0;
  }
}

// Splits a path attribute or header value at blanks into msrp URIs; false
// when a token is not one.
bool parsePath(const aString& text, SAL::Array<MsrpUri>& out) {
  // The result list is cleared first and filled as tokens parse, so after a false return it may
  // hold the URIs before the bad one. A blank text returns true with an empty list; callers
  // therefore test the size as well.
  out.removeAll();
  SAL::Array<aString> tokens;
  SAL::split(tokens, ' ', text.c_str());
  for (int i = 0; i < tokens.size(); ++i) {
    // Several blanks in a row produce empty tokens, which are skipped and do not make the path
    // invalid.
    if (tokens[i].isEmpty()) continue;
    MsrpUri uri(tokens[i]);
    if (!uri.isValid()) return false;
    out.add(uri);
  }
  return true;
}

// "host" of "host:port", "[v6]:port", "v4" or "[v6]".
aString hostOfHostText(const aString& hostText) {
  aString host = hostText;
  // A port is cut only where its colon is unambiguous: behind a closing bracket, or when it is the
  // sole colon. "host:2855" gives "host" and "[::1]:2855" first gives "[::1]", then "::1". A bare
  // "::1" has several colons and no bracket, so it stays whole.
  const int colon = host.reverseFind(':');
  const int bracket = host.reverseFind(']');
  if (colon >= 0 && colon > bracket && (bracket >= 0 || host.find(':') == colon)) host = host.left(colon);
  if (host.startsWith("[") && host.endsWith("]")) host = host.mid(1, host.getLength() - 2);
  return host;
}

}  // namespace

// ---- MSRPConnection ------------------------------------------------------------------------

bool MSRPConnection::listen(const SAL::Host& local) {
  // The connections made in makeConnection() wrap either a TCP or a TLS transport, and each method
  // forwards to the one that is set. With neither set, the calls that return a result report
  // failure.
  if (m_tcp) return m_tcp->listen(local);
  return m_tls && m_tls->listen(local);
}

bool MSRPConnection::connect(const SAL::Host& remote) {
  if (m_tcp) return m_tcp->connect(remote);
  return m_tls && m_tls->connect(remote);
}

void MSRPConnection::close() {
  if (m_tcp) m_tcp->close();
  if (m_tls) m_tls->close();
}

void MSRPConnection::closeConnection() {
  if (m_tcp) m_tcp->closeConnection();
  if (m_tls) m_tls->closeConnection();
}

// A connection without a transport returns -1, the same value callers take as a socket error.
int MSRPConnection::send(const MSRPMessage& message) {
  if (m_tcp) return m_tcp->send(message);
  if (m_tls) return m_tls->send(message);
  return -1;
}

void MSRPConnection::setListener(MSRPTransportListener* listener) {
  if (m_tcp) m_tcp->setListener(listener);
  if (m_tls) m_tls->setListener(listener);
}

bool MSRPConnection::isActive() const {
  if (m_tcp) return m_tcp->isActive();
  return m_tls && m_tls->isActive();
}

bool MSRPConnection::isConnected() const {
  if (m_tcp) return m_tcp->isConnected();
  return m_tls && m_tls->isConnected();
}

uint16_t MSRPConnection::getLocalPort() const {
  if (m_tcp) return m_tcp->getLocalPort();
  return m_tls ? m_tls->getLocalPort() : 0;
}

void MSRPConnection::setMaxBufferedBytes(int bytes) {
  if (m_tcp) m_tcp->setMaxBufferedBytes(bytes);
  if (m_tls) m_tls->setMaxBufferedBytes(bytes);
}

// Expects bare hex digits, so the caller removes the colons first. The length must match the hash
// exactly: SHA-1 needs 40 digits for its 20 bytes. False means that no fingerprint was set, and
// startTransport() then gives up the connection.
bool MSRPConnection::setFingerprint(uint32_t hashType, const aString& hexDigits) {
  if (!m_tls) return false;
  const int length = digestLength(hashType);
  if (length == 0 || hexDigits.getLength() != 2 * length) return false;
  char raw[64];
  for (int i = 0; i < length; ++i) {
    // Each digit pair becomes one byte, the first digit being the high half: "A3" is 10 * 16 + 3 =
    // 163. One character that is not a hex digit rejects the whole digest.
    const int high = hexValue(hexDigits[2 * i]);
    const int low = hexValue(hexDigits[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    raw[i] = char(high * 16 + low);
  }
  // The length is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  m_tls->getSocket()->setFingerprint(hashType, aString(raw, length));
  return true;
}

bool MSRPConnection::useCertificate(const SAL::SelfSignedCert& certificate) {
  return m_tls && m_tls->getSocket()->useCertificate(certificate);
}

void MSRPConnection::setLocalCertificate(const SAL::SelfSignedCert& certificate) {
  if (m_tls) m_tls->setLocalCertificate(certificate);
}

void MSRPConnection::setPeerName(const char* name) {
  if (m_tls) m_tls->getSocket()->setPeerName(name);
}

// Plain TCP has no TLS error and gives 0, which makes onSocketError() report ERROR_SOCKET and not
// ERROR_TLS.
int MSRPConnection::getSslError() const { return m_tls ? m_tls->getSocket()->getSslError() : 0; }

// ---- construction ----------------------------------------------------------------------------

MSRPMediaSessionTransport::MSRPMediaSessionTransport(MSRPTransportHandler* handler, SAL::SocketTraceFile* trace)
    : m_trace(trace) {
  // A peer must not guess the session id: it is all that ties a connection
  // to its session.
  char id[kSessionIdLength];
  if (!SAL::randomStringStrong(id, kSessionIdLength, SAL::kLowerHexAlphabet, 16)) {
    MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): The strong random source failed, session id from the weak one");
    SAL::randomString(id, kSessionIdLength, SAL::kLowerHexAlphabet, 16);
  }
  m_sessionId.assign(id, kSessionIdLength);
  SAL::MutexLock lock(m_lock);
  m_handler = handler;
  // Decides how the session reaches its peer. With the relay enabled, a valid configured URI goes
  // straight to authentication, while a missing or unparsable one means the relay must first be
  // found by DNS. bindLocal() acts on this state.
  if (SAL::ConfigurationStore::getInt("MSRP.Relay.Enable", 0) != 0) {
    m_relayUri.parse(SAL::ConfigurationStore::getString("MSRP.Relay.URI", ""));
    m_relayState = m_relayUri.isValid() ? RELAY_AUTHENTICATING : RELAY_DISCOVER;
  }
}

// While a connection has its listener installed, that listener keeps the transport's count above
// zero, so this destructor cannot stand in for teardown(). Whoever lets go of the transport must
// call teardown() for it to be freed.
MSRPMediaSessionTransport::~MSRPMediaSessionTransport() {
  SAL::SmartPtr<MSRPConnection> connection;
  {
    SAL::MutexLock lock(m_lock);
    connection = takeConnectionLocked();
  }
  closeConnection(connection);
}

void MSRPMediaSessionTransport::setIdentity(SIPStackIdentity* identity) {
  SAL::MutexLock lock(m_lock);
  m_identity = identity;
}

void MSRPMediaSessionTransport::setClientCertificate(const SAL::SelfSignedCert& certificate) {
  SAL::MutexLock lock(m_lock);
  m_clientCertificate = certificate;
}

// The handler is swapped out under the lock but released after it. Dropping the last reference may
// run the handler's destructor, which must not happen while m_lock is held. With no handler left,
// adoptConnection() refuses new connections.
void MSRPMediaSessionTransport::clearHandler() {
  SAL::SmartPtr<MSRPTransportHandler> former;
  SAL::MutexLock lock(m_lock);
  former.swap(m_handler);
  lock.unlock();
}

// Gives a counted copy, so the handler stays alive during a callback even if clearHandler() runs
// on another thread meanwhile.
SAL::SmartPtr<MSRPTransportHandler> MSRPMediaSessionTransport::handler() const {
  SAL::MutexLock lock(m_lock);
  return m_handler;
}

SAL::Array<MsrpUri> MSRPMediaSessionTransport::getLocalPath() const {
  SAL::MutexLock lock(m_lock);
  return m_localPath;
}

SAL::Array<MsrpUri> MSRPMediaSessionTransport::getRemotePath() const {
  SAL::MutexLock lock(m_lock);
  return m_remotePath;
}

MsrpUri MSRPMediaSessionTransport::getRelayPath() const {
  SAL::MutexLock lock(m_lock);
  return m_relayPath;
}

MsrpUri MSRPMediaSessionTransport::getRelayUri() const {
  SAL::MutexLock lock(m_lock);
  return m_relayUri;
}

int32_t MSRPMediaSessionTransport::getRelayState() const {
  SAL::MutexLock lock(m_lock);
  return m_relayState;
}

SAL::SmartPtr<MSRPConnection> MSRPMediaSessionTransport::getConnection() const {
  SAL::MutexLock lock(m_lock);
  return m_connection;
}

// ---- connections ------------------------------------------------------------------------------

int MSRPMediaSessionTransport::configuredVerifyMode() {
  // Only 0 and 1 override the setting; the default -1 and other values leave FROM_CONFIG. The
  // difference matters in startTransport(), where a fingerprint replaces chain checking only for
  // FROM_CONFIG, so a forced 1 keeps the chain check as well.
  const int32_t value = SAL::ConfigurationStore::getInt("SSLSocket.VerifyCertificate.MSRP", -1);
  if (value == 0) {
    MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): DISABLING SSL cert validation for MSRP by config");
    return SAL::SSL_VERIFY_OFF;
  }
  if (value == 1) {
    MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): FORCING SSL cert validation for MSRP by config");
    return SAL::SSL_VERIFY_ON;
  }
  return SAL::SSL_VERIFY_FROM_CONFIG;
}

// Needs m_queue, so bindLocal() must have stored it before. The new connection already has its
// listener but is not yet m_connection: until it is stored there, its events fail isCurrent() and
// are dropped. A caller that does not keep it must pass it to closeConnection().
SAL::SmartPtr<MSRPConnection> MSRPMediaSessionTransport::makeConnection(bool secure, int verifyMode) {
  SAL::SmartPtr<SAL::AbstractSocketQueue> queue;
  {
    SAL::MutexLock lock(m_lock);
    queue = m_queue;
  }
  SAL::SmartPtr<MSRPConnection> connection;
  if (secure)
    connection = SAL::adopt(new MSRPConnection(MSRPTlsTransport::create(queue.get(), m_trace.get(), verifyMode).get()));
  else
    connection = SAL::adopt(new MSRPConnection(MSRPTcpTransport::create(queue.get(), m_trace.get()).get()));
  connection->setMaxBufferedBytes(
      SAL::ConfigurationStore::getInt("MSRP.MaxBufferedBytes", MSRPTcpTransport::kDefaultMaxBufferedBytes));
  SAL::SmartPtr<ConnectionEvents> events = SAL::adopt(new ConnectionEvents(this, connection.get()));
  connection->setListener(events.get());
  return connection;
}

// The caller holds m_lock and closes the returned connection, which may be null, after releasing
// it. m_peerUnverified describes the connection being taken and is reset with it, so that the next
// one does not start out as unverified.
SAL::SmartPtr<MSRPConnection> MSRPMediaSessionTransport::takeConnectionLocked() {
  SAL::SmartPtr<MSRPConnection> connection;
  connection.swap(m_connection);
  m_peerUnverified = false;
  return connection;
}

// Clearing the listener drops its counted references to the transport and the connection; without
// that step both would stay in memory. Callers pass a local copy and hold no lock.
void MSRPMediaSessionTransport::closeConnection(const SAL::SmartPtr<MSRPConnection>& connection) {
  if (!connection) return;
  connection->close();
  connection->setListener(nullptr);
}

// A connection made while the session let go of the transport (its handler
// cleared, then torn down on another thread) is closed here: stored after
// the tear-down, it and the transport would hold each other for ever.
bool MSRPMediaSessionTransport::adoptConnection(const SAL::SmartPtr<MSRPConnection>& connection) {
  {
    SAL::MutexLock lock(m_lock);
    if (m_handler) {
      m_connection = connection;
      return true;
    }
  }
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): The session has let go of the transport; not connecting");
  closeConnection(connection);
  return false;
}

// Filters late events. After a replacement or a teardown, the old connection's callbacks can still
// arrive on the socket-queue thread, and acting on them would disturb the new connection. A null
// source is never current.
bool MSRPMediaSessionTransport::isCurrent(MSRPConnection* source) const {
  SAL::MutexLock lock(m_lock);
  return source && m_connection.get() == source;
}

// ---- binding ---------------------------------------------------------------------------------

bool MSRPMediaSessionTransport::bindLocal(int32_t family, SIPStack* stack, const char* scheme,
                                          const PortSource* ports, SAL::AbstractSocketQueue* queue) {
  if (family == 0) return false;
  if (!stack || !scheme) {
    MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): No stack or scheme");
    return false;
  }
  aString srvName;
  bool connectRelay = false;
  MsrpUri relayUri;
  {
    SAL::MutexLock lock(m_lock);
    // Authentication and the SRV name both take their user or domain from the identity. Without
    // one the relay is given up and the session goes on with a direct connection.
    if (m_relayState != RELAY_NONE && !m_identity) {
      MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Identity must be set to use MSRP relay");
      m_relayState = RELAY_NONE;
    }
    if (m_relayState == RELAY_DISCOVER) {
      // The service label and the identity's host form the query name, "_msrp._tcp." followed by
      // the domain, or "_msrps._tcp." with TLS configured. m_discovering marks the query as
      // awaited; the query itself is sent at the end of this method, once the lock is free and the
      // local path exists.
      srvName = SAL::ConfigurationStore::getInt("MSRP.Relay.TLS", 0) != 0 ? "_msrps._tcp." : "_msrp._tcp.";
      srvName.append(m_identity->getUri().getHost());
      m_discovering = true;
    } else if (m_relayState == RELAY_AUTHENTICATING) {
      // Stored before connectToRelay(), which makes its connection on this queue.
      m_queue = queue;
      connectRelay = true;
      relayUri = m_relayUri;
    }
  }
  if (connectRelay) {
    SAL::Array<SAL::Host> addresses;
    const int hostFamily = family == SAL::Host::IPv6 ? SAL::HOST_FAMILY_IPV6 : SAL::HOST_FAMILY_IPV4;
    // A configured relay is resolved here on the caller's thread, unlike one found by SRV. From
    // here connectToRelay() builds the local path itself, so the listening part below is not
    // reached.
    if (!SAL::Host::resolveList(relayUri.getHost().c_str(), addresses, hostFamily) || addresses.size() == 0) {
      MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): Failed to resolve hosts for '%s'", relayUri.getHost().c_str());
      return false;
    }
    SAL::Host address = addresses[0];
    address.setPort(relayUri.getPort() ? relayUri.getPort() : kMsrpPort);
    return connectToRelay(address);
  }

  const SAL::Host local = stack->getLocalAddress();
  // An msrps session that waits for its peer listens with TLS and presents
  // the certificate its a=fingerprint announces: a connection of the other
  // kind is not kept.
  const bool secure = aString(scheme).compareNoCase("msrps") == 0;
  bool bound = false;
  SAL::SmartPtr<MSRPConnection> old;
  {
    SAL::MutexLock lock(m_lock);
    // A second call for the same session keeps the active connection, and with it the port already
    // announced to the peer. Only a connection of the wrong kind, plain where TLS is wanted or the
    // reverse, or an inactive one is replaced.
    if (m_connection && m_connection->isActive() && m_connection->isSecure() == secure) {
      const bool sameScheme = m_localPath.size() > 0 && m_localPath[0].getScheme().compareNoCase(scheme) == 0;
      // The URI is rebuilt when the path is empty or has another scheme. The connection's port and
      // the session id stay the same.
      if (!sameScheme) {
        SAL::Host address = local;
        address.setPort(m_connection->getLocalPort());
        m_localPath.removeAll();
        m_localPath.add(MsrpUri(aString::formatted("%s://%s/%s;tcp", scheme, address.toString(true).c_str(),
                                                   m_sessionId.c_str())));
      }
      MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Found connection %s for session %s",
                         m_localPath.size() ? m_localPath[0].getUriText().c_str() : "", m_sessionId.c_str());
      bound = true;
    } else {
      m_queue = queue;
      old = takeConnectionLocked();
    }
  }
  if (!bound) {
    closeConnection(old);
    SAL::SmartPtr<MSRPConnection> connection = makeConnection(secure, SAL::SSL_VERIFY_FROM_CONFIG);
    int32_t relayState;
    {
      SAL::MutexLock lock(m_lock);
      relayState = m_relayState;
      // Set before listening, so that the first accepted peer already sees this certificate.
      if (secure) connection->setLocalCertificate(m_clientCertificate);
      m_connection = connection;
    }
    const SAL::Host wildcard(family == SAL::Host::IPv6 ? SAL::Host::IPv6 : SAL::Host::IPv4);
    if (ports && ports->take) {
      bool listening = false;
      // At most five ports are tried. If the first two are busy, each is handed back and the third
      // is listened on; that one is not given back here. An exhausted pool ends the loop early.
      for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        uint16_t port = 0;
        if (!ports->take(port)) break;
        SAL::Host address = wildcard;
        address.setPort(port);
        listening = connection->listen(address);
        if (!listening && ports->give) ports->give(port);
      }
      if (!listening) {
        MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): No port of the pool could be listened on");
        return false;
      }
    } else if (relayState == RELAY_NONE) {
      if (!connection->listen(wildcard)) {
        MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): Listening failed");
        SAL::SmartPtr<MSRPConnection> failed;
        {
          SAL::MutexLock lock(m_lock);
          // Another thread may have replaced or taken the connection meanwhile; only the one that
          // failed here may be removed.
          if (m_connection == connection) failed = takeConnectionLocked();
        }
        closeConnection(failed);
        return false;
      }
    }
    // The URI names the stack's local address, since a peer cannot connect to the wildcard
    // address. It is built after listening because the port may be known only then.
    SAL::Host address = local;
    address.setPort(connection->getLocalPort());
    SAL::MutexLock lock(m_lock);
    m_localPath.removeAll();
    m_localPath.add(MsrpUri(
        aString::formatted("%s://%s/%s;tcp", scheme, address.toString(true).c_str(), m_sessionId.c_str())));
    MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Created connection %s for session %s",
                       m_localPath[0].getUriText().c_str(), m_sessionId.c_str());
  }
  // The relay is looked up last: the answer may come at once, on this thread.
  if (!srvName.isEmpty()) {
    MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Looking up the relay %s", srvName.c_str());
    SAL::DNSResolver::getInstance()->query(srvName.c_str(), SAL::dns::DNS_T_SRV, this, 0);
  }
  return true;
}

uint16_t MSRPMediaSessionTransport::getLocalPort() const {
  SAL::SmartPtr<MSRPConnection> connection = getConnection();
  return connection ? connection->getLocalPort() : 0;
}

// A direct connection counts only after its peer is verified, so an accepted one stays "not
// connected" until acceptRequest() has passed its first request. Through a relay, the open socket
// is not enough either: the relay must have granted its path.
bool MSRPMediaSessionTransport::isConnected() const {
  SAL::MutexLock lock(m_lock);
  if (!m_connection || !m_connection->isConnected()) return false;
  if (m_relayState == RELAY_NONE) return !m_peerUnverified;
  return m_relayState == RELAY_READY;
}

// True while the relay is being looked up or authenticated with. Until that ends there is no relay
// URI to put into an SDP path.
bool MSRPMediaSessionTransport::awaitsRelayPath() const {
  SAL::MutexLock lock(m_lock);
  return m_relayState == RELAY_DISCOVER || m_relayState == RELAY_AUTHENTICATING;
}

// Weaker than isConnected() for a direct session: an active connection is enough, even before a
// peer is connected. With a relay the two are the same.
bool MSRPMediaSessionTransport::isReady() const {
  {
    SAL::MutexLock lock(m_lock);
    if (m_relayState == RELAY_NONE) return m_connection && m_connection->isActive();
  }
  return isConnected();
}

// ---- SDP --------------------------------------------------------------------------------------

bool MSRPMediaSessionTransport::addToSDP(SDPMediaDescription& media, const SAL::Host& localHost) {
  MsrpUri relayPath;
  SAL::SmartPtr<MSRPConnection> connection;
  SAL::Array<MsrpUri> localPath;
  SAL::SelfSignedCert certificate;
  {
    // All values are copied in one locked step, so the port, path and scheme written below belong
    // to the same moment even if the relay grants its path meanwhile.
    SAL::MutexLock lock(m_lock);
    relayPath = m_relayPath;
    connection = m_connection;
    localPath = m_localPath;
    certificate = m_clientCertificate;
  }
  const bool relay = relayPath.isValid();
  if (!relay) {
    if (!connection) return false;
    media.getConnection().setAddress(localHost);
    aString setup;
    // The port depends on a=setup, which must therefore already be in the description. An active
    // side accepts no connection and writes 9, the discard port that RFC 4145 prescribes; any
    // other side writes the port it listens on.
    const bool hasSetup = media.getAttribute("setup", setup);
    if (!hasSetup) MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): a=setup should be added to SDP before calling this method");
    media.setPort(hasSetup && setup.compareNoCase("active") == 0 ? 9 : connection->getLocalPort());
  } else {
    // The peer connects to the relay, so the relay's host and port replace the local ones. A host
    // name cannot be stored as a numeric address and goes in as text.
    SAL::Host numeric;
    if (SAL::Host::isNumeric(relayPath.getHost().c_str(), &numeric))
      media.getConnection().setAddress(numeric);
    else
      media.getConnection().setAddressText(relayPath.getHost().c_str());
    media.setPort(relayPath.getPort());
  }
  media.removeAttribute("path");
  // An own URI must exist, and only one, because it identifies this session at the end of the
  // path. The old path attribute is already removed at this point, so after a false return the
  // description must not be sent.
  if (localPath.size() != 1) {
    MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): m_localPath.size()==%d - invalid SDP", localPath.size());
    return false;
  }
  aString path;
  if (relay) {
    // The path lists hops in the order the peer meets them: relay URI, a blank, then this side's
    // URI. With no relay it is the local URI alone.
    path = relayPath.getUriText();
    path.append(' ');
  }
  path.append(localPath[0].getUriText());
  media.addAttribute("path", path.c_str());
  // The scheme of the first hop decides, because that is the one the peer connects to. The old
  // fingerprint is removed first, so writing the same description again neither duplicates it nor
  // leaves one on a plain TCP line.
  const aString& scheme = relay ? relayPath.getScheme() : localPath[0].getScheme();
  media.removeAttribute("fingerprint");
  if (scheme.compareNoCase("msrps") == 0) {
    media.setTransport("TCP/TLS/MSRP");
    if (certificate.hasCertificate())
      media.addAttribute("fingerprint", certificate.fingerprint().c_str());
    else
      MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): No client certificate for MSRPoTLS");
  } else {
    media.setTransport("TCP/MSRP");
  }
  // A relay URI without a port ends here as false, since a media line with port 0 means a declined
  // stream.
  return media.getPort() != 0;
}

bool MSRPMediaSessionTransport::updateRemote(const SDPMediaDescription& media, aString& hostText) {
  aString value;
  if (!media.getAttribute("path", value)) {
    MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): Missing 'path' attribute");
    return false;
  }
  SAL::Array<MsrpUri> path;
  if (!parsePath(value, path)) {
    MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Not an MSRP path: '%s'", value.c_str());
    return false;
  }
  if (path.size() == 0) {
    MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): No remote URIs");
    return false;
  }
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Updated remote path to %s", value.c_str());
  MsrpUri first;
  {
    SAL::MutexLock lock(m_lock);
    // The stored path is replaced as a whole, so the relay's hop has to be put in front again each
    // time: a peer path [peer] becomes [relay, peer]. handleAuthResponse() does the same when the
    // grant comes after the peer's path.
    m_remotePath = path;
    if (m_relayPath.isValid()) {
      MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Inserting relay in remote path (%s)", m_relayPath.getUriText().c_str());
      m_remotePath.insertAt(0, m_relayPath);
    }
    first = m_remotePath[0];
  }
  const SDPConnection& c = media.getConnection();
  // Unless configured otherwise, the address and port of the c= and m= lines are used, and the
  // path's first URI serves when either is absent or the port is 0. This affects only where to
  // connect; m_remotePath still holds the URIs written into requests.
  if (SAL::ConfigurationStore::getInt("MSRP.ConnectionInfoTakesPrecedence", 1) != 0 && c.isSet() &&
      media.getPort() != 0) {
    SAL::Host v6;
    // An IPv6 address needs brackets before a port can be appended, or the port would read as part
    // of the address.
    if (SAL::Host::isNumericIPv6(c.m_address.c_str(), &v6)) {
      v6.setPort(media.getPort());
      hostText = v6.toString(true);
    } else {
      hostText.format("%s:%u", c.m_address.c_str(), unsigned(media.getPort()));
    }
  } else {
    hostText.format("%s:%hu", first.getHost().c_str(), first.getPort());
  }
  return true;
}

// ---- connecting -----------------------------------------------------------------------------

bool MSRPMediaSessionTransport::startTransport(const SAL::Host& remote, const SDPMediaDescription& media) {
  (void)remote;
  {
    SAL::MutexLock lock(m_lock);
    // With a granted relay path, traffic goes over the relay connection. Connecting elsewhere
    // would replace that connection and lose the path already announced.
    if (m_relayPath.isValid()) {
      MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Relay path is set, cannot connect to another host");
      return false;
    }
  }
  aString hostText;
  if (!updateRemote(media, hostText)) return false;
  SAL::SmartPtr<MSRPConnection> old;
  MsrpUri first;
  SAL::SelfSignedCert certificate;
  {
    SAL::MutexLock lock(m_lock);
    // The connection made by bindLocal() to listen ends here, as this side is now the one that
    // connects. updateRemote() has succeeded, so m_remotePath holds at least one URI.
    old = takeConnectionLocked();
    first = m_remotePath[0];
    certificate = m_clientCertificate;
  }
  closeConnection(old);

  const bool secure = first.getScheme().compareNoCase("msrps") == 0;
  uint32_t hashType = SAL::SSLSocket::FINGERPRINT_NONE;
  aString digest;
  int verifyMode = SAL::SSL_VERIFY_FROM_CONFIG;
  if (secure) {
    verifyMode = configuredVerifyMode();
    aString fingerprint;
    if (media.getAttribute("fingerprint", fingerprint)) {
      SAL::Array<aString> tokens;
      SAL::split(tokens, ' ', fingerprint.c_str());
      // The attribute must be a hash name and a digest. "SHA-1 AB:CD:..." selects SHA-1 and leaves
      // the digits "ABCD...". Anything else keeps FINGERPRINT_NONE and fails the start, so an
      // unreadable fingerprint is not treated like an absent one.
      if (tokens.size() == 2) {
        if (tokens[0].compareNoCase("SHA-1") == 0)
          hashType = SAL::SSLSocket::FINGERPRINT_SHA1;
        else if (tokens[0].compareNoCase("MD5") == 0)
          hashType = SAL::SSLSocket::FINGERPRINT_MD5;
        else if (tokens[0].compareNoCase("SHA-256") == 0)
          hashType = SAL::SSLSocket::FINGERPRINT_SHA256;
        digest = tokens[1];
        digest.trim();
        digest.remove(':');
      }
      if (hashType == SAL::SSLSocket::FINGERPRINT_NONE) {
        MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Unusable fingerprint '%s'", fingerprint.c_str());
        reportError(ERROR_TLS);
        return false;
      }
      // The fingerprint identifies the peer's (usually self-signed)
      // certificate in place of its chain and name.
      if (verifyMode == SAL::SSL_VERIFY_FROM_CONFIG) verifyMode = SAL::SSL_VERIFY_OFF;
    }
  }
  SAL::SmartPtr<MSRPConnection> connection = makeConnection(secure, verifyMode);
  if (secure) {
    if (certificate.hasCertificate() && !connection->useCertificate(certificate))
      MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): Failed to configure client certificate on our SSL socket");
    if (hashType != SAL::SSLSocket::FINGERPRINT_NONE && !connection->setFingerprint(hashType, digest)) {
      MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Unusable fingerprint digest '%s'", digest.c_str());
      closeConnection(connection);
      reportError(ERROR_TLS);
      return false;
    }
    // The name belongs to the TLS peer, so the port and any IPv6 brackets are removed from the
    // host text first.
    connection->setPeerName(hostOfHostText(hostText).c_str());
  }
  // Adopted before connecting: an event that arrives during the connect is dropped unless this
  // connection is already m_connection.
  if (!adoptConnection(connection)) return false;
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Connecting to %s", hostText.c_str());
  SAL::Array<SAL::Host> addresses;
  // The address type of the peer's c= line selects the family to resolve for, even when the host
  // text came from the path.
  const int family =
      media.getConnection().getAddressType() == 2 ? SAL::HOST_FAMILY_IPV6 : SAL::HOST_FAMILY_IPV4;
  if (!SAL::Host::resolveList(hostText.c_str(), addresses, family) || addresses.size() == 0) {
    MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): Failed to resolve hosts for '%s'", hostText.c_str());
    return false;
  }
  return connectCurrent(connection, addresses[0]);
}

bool MSRPMediaSessionTransport::connectToRelay(const SAL::Host& relay) {
  SAL::SmartPtr<MSRPConnection> old;
  MsrpUri relayUri;
  SAL::SmartPtr<SIPStackIdentity> identity;
  {
    SAL::MutexLock lock(m_lock);
    // Runs both from bindLocal() and from a DNS answer. In the second case bindLocal() has already
    // stored a connection, which must give way to the one going to the relay.
    old = takeConnectionLocked();
    relayUri = m_relayUri;
    identity = m_identity;
  }
  closeConnection(old);
  if (!identity) {
    MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Identity must be set to use MSRP relay");
    return false;
  }
  const bool secure = relayUri.getScheme().compareNoCase("msrps") == 0;
  // This side's URI toward the relay is made of the identity's user and host, the session id as
  // path and the "tcp" parameter. It replaces the URI with the local address, and the relay's own
  // URI is later put in front of it in the SDP.
  MsrpUri local;
  local.setScheme(secure ? "msrps" : "msrp");
  local.setUser(identity->getUri().getUser());
  local.setHost(identity->getUri().getHost());
  local.setPort(kRelayPlaceholderPort);
  local.setPath(aString("/") + m_sessionId);
  local.setUriParameter(kTcpParameter, "");
  SAL::SmartPtr<MSRPConnection> connection = makeConnection(secure, secure ? configuredVerifyMode() : 0);
  if (secure) connection->setPeerName(relayUri.getHost().c_str());
  if (!adoptConnection(connection)) return false;
  {
    SAL::MutexLock lock(m_lock);
    m_localPath.removeAll();
    m_localPath.add(local);
    // Challenges and the awaited AUTH transaction belong to one connection. An earlier attempt
    // must not use up the tries of this one, nor have its response accepted here.
    m_relayChallenges = 0;
    m_authTransactionId.empty();
  }
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Connecting to %s", relay.toString(true).c_str());
  return connectCurrent(connection, relay);
}

// A tear-down on another thread between the adoption and the connect has
// closed the connection before the connect opened its socket: checked after
// the connect, the connection is closed again here (left open, it and its
// socket would hold each other for ever). A tear-down after the check
// closes it itself.
bool MSRPMediaSessionTransport::connectCurrent(const SAL::SmartPtr<MSRPConnection>& connection,
                                               const SAL::Host& remote) {
  const bool connecting = connection->connect(remote);
  if (isCurrent(connection.get())) return connecting;
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Torn down while connecting; closed");
  closeConnection(connection);
  return false;
}

void MSRPMediaSessionTransport::teardown() {
  SAL::SmartPtr<MSRPConnection> connection;
  {
    SAL::MutexLock lock(m_lock);
    connection = takeConnectionLocked();
    // These two reset the pending DNS steps. Answers and time-outs that still arrive then find
    // nothing awaited and are dropped, so they do not connect a transport that was torn down.
    m_discovering = false;
    m_relayTarget.empty();
  }
  if (!connection) {
    MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Nothing to tear down");
    return;
  }
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s()");
  closeConnection(connection);
}

// ---- sending ----------------------------------------------------------------------------------

int MSRPMediaSessionTransport::sendMessage(const MSRPMessage& message) {
  SAL::SmartPtr<MSRPConnection> connection = getConnection();
  if (!connection) return -1;
  const int result = connection->send(message);
  // A send failure takes the same way as a socket error from the network: the connection is torn
  // down and the handler is told, on the caller's thread, before this method returns. Callers must
  // therefore hold no lock that the handler's error callback needs.
  if (result == -1) onSocketError(connection.get());
  return result;
}

// RFC 4975 has the connecting side send a request at once, so that the other end can tie the
// connection to a session; this one has no body. Returns the transaction id, by which the caller
// can match the response, or an empty string when there is no connection or sending failed.
aString MSRPMediaSessionTransport::sendEmptyInitialRequest() {
  SAL::SmartPtr<MSRPConnection> connection;
  MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
  {
    SAL::MutexLock lock(m_lock);
    connection = m_connection;
    send.setFromPath(m_localPath);
    send.setToPath(m_remotePath);
  }
  if (!connection) return aString();
  send.generateMessageId();
  send.setEmptySend();
  if (connection->send(send) == -1) {
    onSocketError(connection.get());
    return aString();
  }
  MSRP_TRANSPORT_LOG(SAL::LOG_DEBUG, "%s(): Sent %s, message id %s, range (%" PRIu64 " - %" PRIu64 ")",
                     send.getStartLine().c_str(), send.getMessageId().c_str(), send.getByteRange().from,
                     send.getByteRange().end);
  return send.getTransactionId();
}

// Takes the connection as a parameter so that a response goes back where its request came from,
// even if m_connection changes meanwhile. The transaction id is the request's, and its two paths
// are swapped so that the response travels back.
void MSRPMediaSessionTransport::sendResponseOn(const SAL::SmartPtr<MSRPConnection>& connection,
                                               const MSRPMessage& request, int32_t code, const char* reason) {
  if (!connection) return;
  MSRPMessage response(code, reason);
  response.setTransactionId(request.getTransactionId());
  response.setFromPath(request.getToPath());
  response.setToPath(request.getFromPath());
  if (request.hasHeader("Byte-Range")) {
    response.m_byteRange = request.getByteRange();
    response.setHeader("Byte-Range", request.getByteRange().toString());
  }
  if (connection->send(response) == -1) {
    onSocketError(connection.get());
    return;
  }
  MSRP_TRANSPORT_LOG(SAL::LOG_DEBUG, "%s(): Sent %s, message id %s, range (%" PRIu64 " - %" PRIu64 ")",
                     response.getStartLine().c_str(), request.getMessageId().c_str(), request.getByteRange().from,
                     request.getByteRange().end);
}

void MSRPMediaSessionTransport::sendMSRPResponse(const MSRPMessage& request, int32_t code, const char* reason) {
  sendResponseOn(getConnection(), request, code, reason);
}

// Follows the request's Failure-Report value: "no" suppresses every response, "yes" lets every
// response through, and any other mode lets through only codes from 300 up. In that last mode a
// 200 is dropped and a 415 is sent.
void MSRPMediaSessionTransport::sendMSRPResponseAsAsked(const MSRPMessage& request, int32_t code,
                                                        const char* reason) {
  const int32_t mode = request.getFailureReport();
  if (mode == MSRPMessage::FAILURE_REPORT_NO) return;
  if (code < 300 && mode != MSRPMessage::FAILURE_REPORT_YES) return;
  sendMSRPResponse(request, code, reason);
}

// Reports a message as received, under its original message id and with the paths swapped. It does
// not look at whether the sender asked for a report; the caller decides that.
void MSRPMediaSessionTransport::sendSuccessReport(const MSRPMessage& request) {
  SAL::SmartPtr<MSRPConnection> connection = getConnection();
  if (!connection) return;
  MSRPMessage report(MSRPMessage::MSRP_METHOD_REPORT);
  report.setStatusOk();
  report.setFromPath(request.getToPath());
  report.setToPath(request.getFromPath());
  report.setMessageId(request.getMessageId());
  if (connection->send(report) == -1) {
    onSocketError(connection.get());
    return;
  }
  MSRP_TRANSPORT_LOG(SAL::LOG_DEBUG, "%s(): Sent %s, message id %s", report.getStartLine().c_str(),
                     report.getMessageId().c_str());
}

// ---- relay authentication ------------------------------------------------------------------

void MSRPMediaSessionTransport::sendAuth(const SAL::SmartPtr<MSRPConnection>& connection,
                                         const aString& authorization) {
  MSRPMessage auth(MSRPMessage::MSRP_METHOD_AUTH);
  {
    SAL::MutexLock lock(m_lock);
    MsrpUri to = m_relayUri;
    if (m_identity) to.setUser(m_identity->getUri().getUser());
    to.setUriParameter(kTcpParameter, "");
    SAL::Array<MsrpUri> toPath;
    toPath.add(to);
    auth.setToPath(toPath);
    auth.setFromPath(m_localPath);
    // Noted before the request is sent, since the response may arrive on the socket-queue thread
    // at any moment afterwards. A repeated AUTH overwrites it, so that only the answer to the
    // latest one is taken.
    m_authTransactionId = auth.getTransactionId();
  }
  auth.setContinuationFlag(MSRPMessage::MSRP_FLAG_COMPLETE);
  if (!authorization.isEmpty()) auth.setHeader("Authorization", authorization);
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): %s%s", auth.getStartLine().c_str(),
                     authorization.isEmpty() ? "" : " with credentials");
  if (connection->send(auth) == -1) onSocketError(connection.get());
}

void MSRPMediaSessionTransport::handleAuthResponse(MSRPConnection* source, MSRPMessage& response) {
  SAL::SmartPtr<MSRPConnection> connection(source);
  const int32_t code = response.getStatusCode();
  if (code == 401) {
    if (response.getFromPath().size() == 0) {
      MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Missing From-Path header");
      onClose(source);
      return;
    }
    SAL::SmartPtr<SIPStackIdentity> identity;
    bool giveUp;
    {
      SAL::MutexLock lock(m_lock);
      identity = m_identity;
      // Counts the 401 responses on this connection. Once the count exceeds the limit, the
      // connection fails; otherwise wrong credentials and new challenges could alternate without
      // end.
      giveUp = ++m_relayChallenges > kMaxRelayChallenges;
    }
    if (giveUp || !identity) {
      MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): The relay refused authentication");
      failConnection(source, ERROR_SOCKET);
      return;
    }
    MD5Authenticator* authenticator = identity->getAuthenticator();
    // The relay's URI is taken from the response's From-Path and used both for the challenge and
    // for the credentials, hence the check above that the header is there.
    const Uri& relay = response.getFromPath()[0];
    bool retry = false;
    const aString realm = authenticator->processUnauthorizedSync(401, response, relay, retry);
    MSRPMessage placeholder(MSRPMessage::MSRP_METHOD_AUTH);
    const aString credentials = authenticator->getAuthorization(realm, "AUTH", relay, &placeholder);
    if (credentials.isEmpty()) MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): No credentials for realm '%s'", realm.c_str());
    // Also sent when no credentials were found. The request then has no Authorization header, and
    // the challenge count ends the exchange if the relay keeps refusing.
    sendAuth(connection, credentials);
    return;
  }
  if (code >= 200 && code < 300) {
    MsrpUri relayPath;
    if (response.checkHeader("Use-Path")) {
      SAL::Array<MsrpUri> path;
      // The first URI of Use-Path is kept as the relay's hop. A missing header, an unparsable one
      // and an empty one all leave relayPath invalid and end in the error below.
      if (parsePath(response.getHeader("Use-Path", 0), path) && path.size() > 0) relayPath = path[0];
    }
    if (!relayPath.isValid()) {
      aString text;
      response.toLogString(text);
      MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): The relay granted no usable Use-Path: %s", text.c_str());
      reportError(ERROR_NO_USE_PATH);
      // The handler was told first and may have torn down or replaced the connection in its
      // callback, so it is checked again before the teardown.
      if (isCurrent(source)) teardown();
      return;
    }
    {
      SAL::MutexLock lock(m_lock);
      m_relayPath = relayPath;
      // Covers a peer path that arrived before the grant: [peer] becomes [relay, peer]. A path
      // that arrives later gets the relay from updateRemote().
      m_remotePath.insertAt(0, relayPath);
      m_relayState = RELAY_READY;
      m_relayChallenges = 0;
      m_authTransactionId.empty();
    }
    MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Relay path %s", relayPath.getUriText().c_str());
    // Called after the state is RELAY_READY and with the lock released, because the handler can
    // call back into the transport, for instance to write the granted path into its SDP.
    if (SAL::SmartPtr<MSRPTransportHandler> h = handler()) h->onRelayPathReady(this);
    return;
  }
  // Any other answer to AUTH: the relay path will never come.
  MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): The relay answered AUTH with %d %s", int(code),
                     response.getStatusReason().c_str());
  failConnection(source, ERROR_SOCKET);
}

// ---- DNS --------------------------------------------------------------------------------------

void MSRPMediaSessionTransport::onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) {
  if (!query) return;
  SAL::Host address;
  bool lookUpTarget = false;
  aString target;
  if (query->getType() == SAL::dns::DNS_T_SRV) {
    const SAL::DNSResult* srv = SAL::dns::getFirstRecord(results, SAL::dns::DNS_T_SRV);
    {
      SAL::MutexLock lock(m_lock);
      // Takes one answer per lookup. Clearing m_discovering makes a second answer, or one after
      // teardown(), fall through here.
      if (m_relayState != RELAY_DISCOVER || !m_discovering) return;
      m_discovering = false;
      if (srv) {
        m_relayUri.setScheme(SAL::ConfigurationStore::getInt("MSRP.Relay.TLS", 0) != 0 ? "msrps" : "msrp");
        m_relayUri.setHost(srv->name);
        m_relayUri.setPort(srv->port);
        m_relayUri.setUriParameter(kTcpParameter, "");
        m_relayState = RELAY_AUTHENTICATING;
        // Marks the host whose address is still wanted. It stays set through a separate address
        // query and is the sign, checked in relayResolved(), that the session still wants the
        // relay.
        m_relayTarget = srv->name;
        target = srv->name;
      }
    }
    if (!srv) {
      // No relay: reported like a time-out, never left waiting.
      MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): No relay found for %s", query->getName().c_str());
      reportError(ERROR_DNS);
      return;
    }
    // An SRV target written as a numeric address needs no further lookup; the call fills in the
    // address directly.
    if (!SAL::Host::isNumeric(target.c_str(), &address)) {
      // The target's address from the answer's additional records, else a
      // query of its own (no waiting on the thread that brings answers).
      for (int i = 0; i < results.size(); ++i) {
        const SAL::DNSResult& r = results[i];
        if ((r.type == SAL::dns::DNS_T_A || r.type == SAL::dns::DNS_T_AAAA) && r.name.compareNoCase(target) == 0 &&
            r.address.getType() != SAL::Host::Unknown) {
          address = r.address;
          break;
        }
      }
      lookUpTarget = address.getType() == SAL::Host::Unknown;
    }
    address.setPort(srv->port);
  } else if (query->getType() == SAL::dns::DNS_T_A || query->getType() == SAL::dns::DNS_T_AAAA) {
    uint16_t port = 0;
    {
      SAL::MutexLock lock(m_lock);
      // Accepts an address only for the target still awaited, compared without regard to case as
      // DNS names are. After teardown() the target is empty and the answer is ignored.
      if (m_relayState != RELAY_AUTHENTICATING || m_relayTarget.isEmpty() ||
          m_relayTarget.compareNoCase(query->getName()) != 0)
        return;
      port = m_relayUri.getPort();
    }
    const SAL::DNSResult* a = SAL::dns::getFirstRecord(results, query->getType());
    if (!a || a->address.getType() == SAL::Host::Unknown) {
      MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): While resolving %s", query->getName().c_str());
      {
        SAL::MutexLock lock(m_lock);
        m_relayTarget.empty();
      }
      reportError(ERROR_DNS);
      return;
    }
    address = a->address;
    address.setPort(port);
  } else {
    return;
  }
  if (lookUpTarget) {
    MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Looking up the relay host %s", target.c_str());
    SAL::DNSResolver::getInstance()->query(target.c_str(), SAL::dns::DNS_T_A, this, 0);
    return;
  }
  relayResolved(address);
}

void MSRPMediaSessionTransport::onDNSQueryTimeout(SAL::DNSQuery* query) {
  MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): While resolving %s", query ? query->getName().c_str() : "");
  {
    SAL::MutexLock lock(m_lock);
    // A time-out matters only if the SRV answer or the relay host's address is still awaited. Both
    // marks are cleared before reporting, so that a late answer cannot start a connection after
    // the handler was told of the failure.
    const bool relayTarget = query && !m_relayTarget.isEmpty() && m_relayTarget.compareNoCase(query->getName()) == 0;
    if (!m_discovering && !relayTarget) return;
    m_discovering = false;
    m_relayTarget.empty();
  }
  reportError(ERROR_DNS);
}

void MSRPMediaSessionTransport::relayResolved(const SAL::Host& address) {
  {
    SAL::MutexLock lock(m_lock);
    // Torn down meanwhile: nothing to connect for.
    if (m_relayTarget.isEmpty()) return;
    // Cleared in the same locked step as the check, so one resolved target leads to one connection
    // attempt.
    m_relayTarget.empty();
  }
  connectToRelay(address);
}

// ---- connection events ----------------------------------------------------------------------

void MSRPMediaSessionTransport::reportError(int32_t code) {
  if (SAL::SmartPtr<MSRPTransportHandler> h = handler()) h->onTransportError(code);
}

// Tearing down before reporting has two effects: the handler finds the transport without a
// connection, and a second failure of the same connection no longer passes isCurrent(). A failed
// send followed by a socket error is thus reported once.
void MSRPMediaSessionTransport::failConnection(MSRPConnection* source, int32_t code) {
  if (!isCurrent(source)) return;
  teardown();
  reportError(code);
}

void MSRPMediaSessionTransport::onConnection(MSRPConnection* source, bool incoming, const SAL::Host& remote) {
  if (!isCurrent(source)) return;
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s: host %s, %s", remote.toString(true).c_str(),
                     incoming ? "incoming" : "outgoing");
  int32_t relayState;
  {
    SAL::MutexLock lock(m_lock);
    relayState = m_relayState;
    if (incoming) m_peerUnverified = true;
  }
  // The first step on a relay connection is AUTH, without credentials so that the relay can send
  // its challenge. The handler hears nothing here; it is told by onRelayPathReady() once the path
  // is granted.
  if (relayState == RELAY_AUTHENTICATING) {
    sendAuth(SAL::SmartPtr<MSRPConnection>(source), aString());
    return;
  }
  // An accepted connection is reported once its first request passed the
  // checks (acceptRequest).
  if (incoming) return;
  if (SAL::SmartPtr<MSRPTransportHandler> h = handler()) h->onConnection(false);
}

bool MSRPMediaSessionTransport::acceptRequest(MSRPConnection* source, MSRPMessage& request, bool& reportConnection) {
  SAL::SmartPtr<MSRPConnection> connection(source);
  // A REPORT gets no response in MSRP, so a mismatch on one is only logged and dropped.
  const bool answer = request.getMethod() != MSRPMessage::MSRP_METHOD_REPORT;
  const SAL::Array<MsrpUri>& to = request.getToPath();
  // The last To-Path URI names the endpoint, and any before it are relays. Its session id must be
  // the one generated for this transport.
  if (to.size() == 0 || sessionIdOf(to[to.size() - 1]) != m_sessionId) {
    MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): %s is not for session %s", request.getStartLine().c_str(),
                       m_sessionId.c_str());
    if (answer) sendResponseOn(connection, request, 481, "Session does not exist");
    return false;
  }
  bool foreign = false;
  {
    SAL::MutexLock lock(m_lock);
    // Runs until the first request on an accepted connection passes. The sender's last From-Path
    // URI must hold the session id of the last URI in the peer's SDP path; [relay, peer] is
    // therefore compared by "peer" alone.
    if (m_peerUnverified) {
      const SAL::Array<MsrpUri>& from = request.getFromPath();
      if (m_remotePath.size() > 0) {
        const aString expected = sessionIdOf(m_remotePath[m_remotePath.size() - 1]);
        foreign = from.size() == 0 || sessionIdOf(from[from.size() - 1]) != expected;
      } else {
        MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s(): Peer path not known yet, first request taken as is");
      }
      if (!foreign) {
        m_peerUnverified = false;
        // Tells onMessage() to announce the connection. It is set together with clearing
        // m_peerUnverified, so an accepted connection is announced once.
        reportConnection = true;
      }
    }
  }
  if (foreign) {
    MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s(): %s on an accepted connection comes from a foreign session",
                       request.getStartLine().c_str());
    if (answer) sendResponseOn(connection, request, 481, "Session does not exist");
    // Sent after the 481 so that the sender can learn the reason. Here only the peer's connection
    // is closed; m_connection keeps its place, and the handler is not told.
    connection->closeConnection();
    return false;
  }
  return true;
}

void MSRPMediaSessionTransport::onMessage(MSRPConnection* source, MSRPMessage& message) {
  if (!isCurrent(source)) return;
  bool authResponse = false;
  {
    SAL::MutexLock lock(m_lock);
    // Only the response to the latest AUTH is handled here. Other responses go on to the handler
    // like ordinary traffic.
    authResponse = m_relayState == RELAY_AUTHENTICATING && message.isResponse() &&
                   !m_authTransactionId.isEmpty() && message.getTransactionId() == m_authTransactionId;
  }
  if (authResponse) {
    handleAuthResponse(source, message);
    return;
  }
  bool reportConnection = false;
  if (message.isRequest() && !acceptRequest(source, message, reportConnection)) return;
  SAL::SmartPtr<MSRPTransportHandler> h = handler();
  if (!h) return;
  // The connection is reported before the request that proved it, so the handler learns that it is
  // connected before the first message reaches it.
  if (reportConnection) h->onConnection(true);
  h->onMessage(message);
}

void MSRPMediaSessionTransport::onSocketError(MSRPConnection* source) {
  MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s()");
  if (!isCurrent(source)) return;
  int32_t code = ERROR_SOCKET;
  // Read before failConnection(), which closes the connection. A TLS error gets its own code so
  // that a failed handshake can be told from a network failure.
  if (const int ssl = source->getSslError()) {
    MSRP_TRANSPORT_LOG(SAL::LOG_ERROR, "%s(): Got ssl socket error %d", ssl);
    code = ERROR_TLS;
  }
  failConnection(source, code);
}

void MSRPMediaSessionTransport::onStreamCorrupt(MSRPConnection* source) {
  MSRP_TRANSPORT_LOG(SAL::LOG_WARN, "%s()");
  failConnection(source, ERROR_STREAM_CORRUPT);
}

void MSRPMediaSessionTransport::onClose(MSRPConnection* source) {
  MSRP_TRANSPORT_LOG(SAL::LOG_INFO, "%s()");
  if (!isCurrent(source)) return;
  // Unlike failConnection(), this leaves the closed connection in m_connection. The transport
  // keeps its state and its reference cycle until teardown() is called.
  reportError(ERROR_CLOSED);
}

void MSRPMediaSessionTransport::onWritable(MSRPConnection* source) {
  if (!isCurrent(source)) return;
  if (SAL::SmartPtr<MSRPTransportHandler> h = handler()) h->onWriteReady();
}

}  // namespace SIP
