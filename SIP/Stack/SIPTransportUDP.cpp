// SIP over UDP.
#include "SIP/Stack/SIPTransportUDP.h"

#include <sys/socket.h>

#include <ctime>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"

// Sends and receives SIP messages as datagrams on one socket, which is either connected to the
// proxy or left open to every remote address. Binding happens in setLocal, where initialize,
// reconnect and rebind all end, and the socket joins the queue as its last step. Read events come
// in through onMessage, and handleDatagram turns each datagram into a message and dispatches it;
// sendMessage encodes and writes the other way. A failed write or a close event leads to rebind,
// which opens the same port again. The proxy address and the route cache have a lock each, because
// senders use them from other threads.
SAL_LOG_CHANNEL(getUdpLog, "sip.transport.udp")

namespace SIP {

using SAL::ConfigurationStore;

SIPTransportUDP::SIPTransportUDP(SAL::AbstractSocketQueue* queue, SipKeepAlive* keepAlive, SigCompManager* sigComp,
                                 uint32_t flags, SAL::SocketTraceFile* trace)
    : SIPTransportImpl(keepAlive, sigComp),
      SAL::SocketHandler("SIPTransportUDP"),
      m_socketQueue(queue),
      m_flags(flags),
      m_logMessages(ConfigurationStore::getInt("SIP.Transport.LogMessages", 1) != 0) {
  // This socket object stays for the life of the transport. Closing and binding again reuse it,
  // with setLocal calling create whenever it is not valid.
  m_socket.attach(new SAL::UDPSocket(SAL::Host::Unknown, false, trace));
  SAL_LOG_INFO(getUdpLog, "%p", static_cast<void*>(this));
}

// Goes through close so that the queue lets go of this handler before it is destroyed.
SIPTransportUDP::~SIPTransportUDP() { close(); }

bool SIPTransportUDP::isConnectMode() { return ConfigurationStore::getInt("SIP.Transport.UDP.Connect", 1) != 0; }

// Tests one copy of the proxy, so a change on another thread cannot mix two addresses. A known
// type with either a port or an address is enough; an Unknown type is not.
bool SIPTransportUDP::remoteSet() const {
  const SAL::Host proxy = remote();
  return proxy.getType() != SAL::Host::Unknown && (proxy.getPort() != 0 || !proxy.isEmpty());
}

bool SIPTransportUDP::isReady() { return m_socket && m_socket->isValid(); }

// There is no handshake behind this: a valid socket and a known proxy count as connected, in
// either mode.
bool SIPTransportUDP::isConnected() { return isReady() && remoteSet(); }

void SIPTransportUDP::shutdown() {
  close();
  SIPTransportImpl::shutdown();
}

void SIPTransportUDP::close() {
  // Must come before the socket is closed: unregisterSocket does nothing for an invalid socket, so
  // the other order would leave the queue holding it.
  unregisterSocket();
  if (m_socket) m_socket->close();
}

void SIPTransportUDP::disconnect(const Uri& endpoint) {
  (void)endpoint;
  SAL_LOG_WARN(getUdpLog, "Not applicable to UDP");
}

void SIPTransportUDP::disconnectAll() { SAL_LOG_WARN(getUdpLog, "Not applicable to UDP"); }

// The endpoint plays no part, as one socket serves all of them. The socket is bound again to the
// same family and port, with no particular address.
void SIPTransportUDP::reconnect(const Uri& endpoint) {
  (void)endpoint;
  SAL::Host any(m_local.getType());
  any.setPort(m_local.getPort());
  initialize(any);
}

void SIPTransportUDP::rebind() {
  SAL_LOG_INFO(getUdpLog, "Re-creating socket");
  SAL::Host any(m_local.getType());
  // The port comes from m_listeningPort and not from m_local, because connectToProxy replaces
  // m_local with a bare address of the new family just before it calls this.
  any.setPort(m_listeningPort);
  setLocal(any);
  SAL_LOG_INFO(getUdpLog, "Done");
}

bool SIPTransportUDP::prepareMessage(MessagePtr& message, int flags) {
  prepareRegister(message);
  return updateMessage(message, flags, nullptr);
}

// Any failure returns before registerSocket, so the queue is not given a socket that is only
// partly set up.
bool SIPTransportUDP::setLocal(const SAL::Host& address) {
  close();
  forgetRoutes();
  if (!SIPTransportImpl::setLocal(address)) return false;
  if (!m_socket->isValid() && !m_socket->create(address.getType(), 256)) return false;
  SAL::Host bindAddress(address);
  if (!m_socket->bind(bindAddress)) return false;
  // Arrival times let the transaction layer see how long a request waited.
  m_socket->setOption(SOL_SOCKET, SO_TIMESTAMP, 1);
  // A newly created socket has no peer, so the connection to a known proxy has to be made again
  // after each bind.
  if (isConnectMode() && remoteSet()) {
    SAL::Host proxy = remote();
    if (!m_socket->connect(proxy)) return false;
  }
  // bindAddress is read after the bind, so a port filled in by that call is the one kept; if it is
  // zero, the requested port is used.
  m_listeningPort = bindAddress.getPort() ? bindAddress.getPort() : address.getPort();
  m_local.setPort(m_listeningPort);
  SAL_LOG_INFO(getUdpLog, "succeeded. ListeningPort = %hu", m_listeningPort);
  registerSocket();
  return true;
}

// m_socketQueue is set at construction and not changed afterwards, so registering and
// unregistering always choose the same side.
void SIPTransportUDP::registerSocket() {
  if (m_socketQueue) m_socketQueue->RegisterSocket(this, m_socket.get(), false);
  else SAL::SocketQueueManager::registerSocket(this, m_socket.get());
}

void SIPTransportUDP::unregisterSocket() {
  // Makes a second close harmless, such as the destructor's after shutdown.
  if (!m_socket || !m_socket->isValid()) return;
  if (m_socketQueue) m_socketQueue->UnregisterSocket(m_socket.get());
  else SAL::SocketQueueManager::unregisterSocket(m_socket.get());
}

SAL::Host SIPTransportUDP::getLocal(const SAL::Host& remote) {
  // A connected socket knows which local address it uses. Otherwise the socket may be bound to no
  // particular address, and the system's routes have to be asked.
  if (isConnectMode() && isReady() && remoteSet()) {
    SAL::Host local = m_socket->getLocal();
    if (!local.isComplete()) {
      SAL_LOG_WARN(getUdpLog, "getLocal() returned an invalid address %s", local.toString().c_str());
      SAL::SmartPtr<TransportListener> listener = getListener();
      // An incomplete address on a connected socket is reported to the listener as a lost
      // connection, yet it is still returned, so callers have to check it.
      if (listener) listener->onDisconnected(this, remote);
    }
    return local;
  }
  SAL::Host local = routeTowards(remote);
  local.setPort(getLocalPort());
  if (!local.isComplete())
    SAL_LOG_WARN(getUdpLog, "getLocalAddress(%s) returned an invalid address %s", remote.toString().c_str(),
                 local.toString().c_str());
  return local;
}

namespace {
constexpr int64_t kRouteLifetimeMs = 1000;
constexpr size_t kMaxRoutes = 16;

// Read from the monotonic clock, so setting the device's time neither prolongs nor ends a cached
// route. For example, 12 s and 345678901 ns give 12345.
int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

SAL::Host SIPTransportUDP::routeTowards(const SAL::Host& remote) {
  const int64_t now = monotonicMs();
  // Read before the system is asked: if the generation moves on during the lookup, the result is
  // stored under the old number and will not be matched later.
  const uint32_t generation = routeGeneration();
  if (remote.getType() != SAL::Host::Unknown) {
    SAL::MutexLock lock(m_routeLock);
    for (const Route& route : m_routes) {
      // A route stored at 5000 expires at 6000: it still answers at 5999, and at 6000 the system
      // is asked again.
      if (route.generation == generation && route.expires > now && route.remote.isSameAddress(remote))
        return route.local;
    }
  }
  SAL::Host local;
  // The lock is not held during this call, so two threads may look up the same address at once.
  // The loop below then removes the earlier entry, which keeps one per destination.
  if (!SAL::winGetLocalAddress(local, remote, false)) return local;  // failures are asked again
  SAL::MutexLock lock(m_routeLock);
  for (auto it = m_routes.begin(); it != m_routes.end();) {
    if (it->generation != generation || it->expires <= now || it->remote.isSameAddress(remote)) it = m_routes.erase(it);
    else ++it;
  }
  // New routes are appended, so the first entry is the oldest and is the one to give way when 16
  // are still live.
  if (m_routes.size() >= kMaxRoutes) m_routes.erase(m_routes.begin());
  Route route;
  route.remote = remote;
  route.local = local;
  route.expires = now + kRouteLifetimeMs;
  route.generation = generation;
  m_routes.push_back(route);
  return local;
}

void SIPTransportUDP::forgetRoutes() {
  SAL::MutexLock lock(m_routeLock);
  m_routes.clear();
}

void SIPTransportUDP::connectToProxy(const SAL::Host& proxy) {
  {
    SAL::MutexLock lock(m_remoteLock);
    // An unchanged proxy ends here, without a new connect and without a call to the listener.
    if (proxy == m_remote) return;
    // Stored before any rebind, since setLocal connects to whatever remote() returns. The lock is
    // released first because remote() takes it too.
    m_remote = proxy;
  }
  if (isConnectMode() && proxy.isValid()) {
    // A socket of one address family cannot connect to a peer of the other, so it is created again
    // in the proxy's family.
    if (m_local.getType() != proxy.getType()) {
      SAL_LOG_INFO(getUdpLog, "Changing local socket type to %s", proxy.getType() == SAL::Host::IPv6 ? "IPv6" : "IPv4");
      m_local = SAL::Host(proxy.getType());
      rebind();
    }
    // After a rebind the socket may already be connected to this proxy; connecting a UDP socket
    // again just sets its peer anew.
    if (!m_socket->connect(proxy)) {
      SAL_LOG_WARN(getUdpLog, "Failed to connect UDP socket to %s", proxy.toString().c_str());
      return;
    }
    SAL_LOG_INFO(getUdpLog, "Connected UDP socket to %s", proxy.toString().c_str());
  }
  // Also reached when connect mode is off. With no handshake to wait for, the listener is told at
  // once.
  SAL::SmartPtr<TransportListener> listener = getListener();
  if (listener) listener->onTransportConnected(this, proxy, m_socket->getLocal());
}

void SIPTransportUDP::logPacket(bool sent, bool ok, const SAL::Host& remote, const MessagePtr& message,
                                const char* bytes, int length) {
  // Nothing is built (addresses, the masked text) unless a line is written:
  // below debug level only a failed send or a message that failed to parse is.
  if (!getUdpLog(SAL::LOG_DEBUG) && ok && message) return;
  if (!getUdpLog(SAL::LOG_WARN)) return;
  const aString local = m_socket && m_socket->isValid() ? m_socket->getLocal().toString() : aString("unknown");
  const char* startLine = message ? message->getStartLine().c_str() : (sent ? "(null)" : "null");
  if (sent) {
    if (ok)
      SAL_LOG_DEBUG(getUdpLog, "OUT #%d ==> %s/%s: %s, %d bytes to %s from local %s", int(++m_outCount), "sip", "UDP",
                    startLine, length, remote.toString().c_str(), local.c_str());
    else
      SAL_LOG_WARN(getUdpLog, "OUT #%d ==> FAILED TO SEND - %s/%s: %s, %d bytes to %s from local %s", int(++m_outCount),
                   "sip", "UDP", startLine, length, remote.toString().c_str(), local.c_str());
  } else {
    SAL_LOG_DEBUG(getUdpLog, "IN #%d <== %s/%s: %s, %d bytes from %s to %s", int(++m_inCount), "sip", "UDP", startLine,
                  length, remote.toString().c_str(), local.c_str());
    if (!message) {
      // The raw text, with what a parsed message's dump hides hidden too.
      aString masked;
      SimpleMessage::maskSecrets(bytes, length, masked);
      SAL_LOG_WARN(getUdpLog, "Failed to parse: %.*s\n------------------------", masked.getLength(), masked.c_str());
      return;
    }
  }
  if (!message) {
    SAL_LOG_WARN(getUdpLog, "Message is null");
  } else if (m_logMessages) {
    aString masked;
    message->toLogString(masked);
    SAL_LOG_DEBUG(getUdpLog, "%.*s\n------------------------", masked.getLength(), masked.c_str());
  } else {
    SAL_LOG_DEBUG(getUdpLog, "%s", message->getSummary().c_str());
  }
}

bool SIPTransportUDP::sendMessage(const MessagePtr& message) {
  const SipEndpoint& destination = message->getDestinationAddress();
  const SAL::Host to = destination.getResolvedAddress();
  if (!to.isComplete()) {
    SAL_LOG_ERROR(getUdpLog, "Remote endpoint %s is invalid, send will fail, not sending %s.",
                  destination.getUriText().c_str(), message->getStartLine().c_str());
    return true;
  }
  std::vector<uint8_t> compressed;
  aString text;
  int size = 0;
  // The encoder is given both buffers, so they must stay alive and unmoved until the bytes have
  // been sent and logged; text is moved away only at the end.
  const char* data = encodeMessage(*message, false, compressed, text, size);
  bool ok;
  // With a connected socket the datagram goes to the proxy, whatever the message's own destination
  // is; that address then serves the check above and the log.
  if (!isConnectMode() || !remoteSet()) {
    ok = m_socket->sendTo(to, data, size);
  } else {
    int written = 0;
    const int result = m_socket->write(data, size, written);
    SAL_LOG_DEBUG(getUdpLog, "UDPSocket::write returned %d bytes_written=%d", result, written);
    ok = result >= 0;
  }
  logPacket(true, ok, to, message, data, size);
  // Comes after logPacket, which reads the local address from the socket that rebind closes.
  if (!ok) rebind();
  // The text written, for a transaction that answers retransmissions with it.
  if (!text.isEmpty()) message->keepSentText(std::move(text));
  return true;
}

bool SIPTransportUDP::handleDatagram(const SAL::Host& sender, const char* bytes, int length) {
  // Too short to be a SIP message, for instance a bare CRLF CRLF. Returning true lets the read
  // loop go on to the next datagram.
  if (length <= 4) {
    if (SAL::Logger* logger = getUdpLog(SAL::LOG_DEBUG)) {
      (void)logger;
      aString contents;
      for (int i = 0; i < length; ++i) contents.appendFormat(i ? " 0x%02X" : "0x%02X", (unsigned char)bytes[i]);
      SAL_LOG_DEBUG(getUdpLog, "receive(): Received a datagram of length %d. Datagram will be ignored (Contents: %s)",
                    length, contents.c_str());
    }
    return true;
  }
  MessagePtr message(nullptr);
  // The mask keeps the five high bits: 0xFA gives 0xF8 and matches, while the letter I (0x49)
  // gives 0x48 and is parsed as text.
  if ((static_cast<unsigned char>(bytes[0]) & 0xF8) == 0xF8) {
    // A SigComp message (RFC 3320: the first byte has its five high bits set).
    if (!sigCompEnabled()) {
      logPacket(false, false, sender, MessagePtr(nullptr), bytes, length);
      SAL_LOG_WARN(getUdpLog, "Sigcomp is not enabled -- discarding message");
      return false;
    }
    message = decompressMessage(reinterpret_cast<const uint8_t*>(bytes), size_t(length));
    // A CRLF keep-alive has no place on a datagram transport (RFC 5626 4.4.1).
    if (!message || message->isKeepAlive()) {
      logPacket(false, false, sender, message, bytes, length);
      return false;
    }
  } else {
    message = MessagePtr(bytes, length);
    if (!message) {
      logPacket(false, false, sender, message, bytes, length);
      return false;
    }
  }
  SAL::Host source(sender);
  // A sender without a port is given SIP's default one; the log still shows the sender as
  // received.
  if (source.getPort() == 0) source.setPort(5060);
  message->setSourceAddress(source, 0);
  if (m_arrivalMs > 0) {
    // The system stamps arrivals on the wall clock, which can be stepped
    // (network time set on the device) and drifts from the stack's own time:
    // only the datagram's age, taken on the wall clock at once, is moved
    // onto the stack's time. Both clocks are read together, here: the
    // message took its own time before it was parsed (or decompressed), and
    // taking the age from that would count the parsing twice.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t stackNow = SAL::Time::currentTimeMs();
    const int64_t ageMs = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - m_arrivalMs;
    // With an arrival at 100000, a wall clock of 100250 and a stack time of 7000, the age is 250
    // and the creation time 6750. If the wall clock was set back in between, the age is not
    // positive and the message keeps the time it has.
    if (ageMs > 0) message->setCreationTime(stackNow - ageMs);
  }
  logPacket(false, true, sender, message, bytes, length);
  dispatchReceivedMessage(message);
  return true;
}

void SIPTransportUDP::onMessage(SAL::SocketMessage& event) {
  // The transport outlives its socket: a close event opens a new one on the same port.
  if (event.event == SAL::SOCKET_EVENT_CLOSE) {
    rebind();
    return;
  }
  if (event.event != SAL::SOCKET_EVENT_READ) return;
  SAL::SmartPtr<SAL::UDPSocket> socket = m_socket;
  // At most kDatagramsPerEvent datagrams per read event: the socket stays
  // readable, so the rest come with the next event, after the other sockets
  // of the queue (another stack's responses) had their turn.
  for (int i = 0; i < kDatagramsPerEvent; ++i) {
    SAL::Host sender;
    const int result = socket->receiveFrom(sender, m_buffer, sizeof m_buffer, &m_arrivalMs);
    if (result < 0) {
      SAL_LOG_WARN(getUdpLog, "receive(): result=%d, last socket err=%d", result, socket->getLastError());
      m_arrivalMs = 0;
      return;
    }
    if (result == 0) break;
    // A datagram that cannot be used ends this read event; the rest wait
    // for the next one.
    const bool usable = handleDatagram(sender, m_buffer, result);
    // Cleared after each datagram, so that its time cannot be applied to a later one that comes
    // without a stamp.
    m_arrivalMs = 0;
    if (!usable) return;
  }
  m_arrivalMs = 0;
}

}  // namespace SIP
