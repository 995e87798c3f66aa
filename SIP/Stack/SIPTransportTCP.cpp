// SIP over TCP and TLS.
#include "SIP/Stack/SIPTransportTCP.h"

#include <cctype>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SigComp/SigCompManager.h"
#include "SIP/Stack/SipKeepAlive.h"
#include "SIP/Types/MessageFraming.h"

// Sends and receives SIP messages over TCP or TLS connections kept in one map by remote address.
// sendMessage looks up or opens a connection and writes the encoded message; onData cuts the
// incoming byte stream into messages, answers pings and dispatches the rest. The socket callbacks
// keep the map in step with accepted and closed connections and tell the listener about the proxy
// connection and about losses. m_hostLock guards the connection map, the proxy address, the TLS
// names and the set of SigComp streams. It is held for short lookups and updates and released
// before a client is started, written to or closed.
SAL_LOG_CHANNEL(getTcpLog, "sip.transport.servertcp")

namespace SIP {

using SAL::ConfigurationStore;

// Bit 1 of flags selects TLS and bit 2 the larger size of 8192 instead of 256, so flags 3 means
// TLS with 8192. A null queue falls back to the process default, for the server base and for
// outgoing clients alike.
SIPTransportTCP::SIPTransportTCP(SAL::AbstractSocketQueue* queue, SipKeepAlive* keepAlive, SigCompManager* sigComp,
                                 uint32_t flags, SAL::SocketTraceFile* trace)
    : SIPTransportImpl(keepAlive, sigComp),
      SAL::TCPServerTransportBase(queue ? queue : SAL::SocketQueueManager::getDefault().get(), (flags & 1) != 0,
                                  (flags & 2) ? 8192u : 256u, trace),
      m_tls((flags & 1) != 0),
      m_flags(flags),
      m_socketQueue(queue ? queue : SAL::SocketQueueManager::getDefault().get()),
      m_pcap(trace),
      m_logMessages(ConfigurationStore::getInt("SIP.Transport.LogMessages", 1) != 0) {
  SAL_LOG_INFO(getTcpLog, "%p tls=%d", static_cast<void*>(this), int(m_tls));
}

SIPTransportTCP::~SIPTransportTCP() = default;

bool SIPTransportTCP::initialize(const SAL::Host& address) {
  SAL_LOG_INFO(getTcpLog, "%s", address.toString().c_str());
  // Stops listening and drops the existing connections first, so a transport can be initialized
  // again with another address.
  shutdown();
  const bool ok = setLocal(address);
  if (!ok) SAL_LOG_WARN(getTcpLog, "failed");
  return ok;
}

bool SIPTransportTCP::isReady() {
  // Without a listening socket to check, the transport counts as ready, as it can still open
  // outgoing connections. TLS is reported ready even where it listens.
  if (!m_listen || m_tls) return true;
  SAL::SmartPtr<SAL::TCPSocket> listening = getListeningSocket();
  return listening && listening->isValid();
}

bool SIPTransportTCP::isConnected() {
  SAL::SmartPtr<SipTcpClient> client;
  {
    // Only the lookup runs under the lock; the reference in client keeps the connection alive for
    // the isConnected call after it.
    SAL::MutexLock lock(m_hostLock);
    if (m_proxy.getPort() == 0 && m_proxy.isEmpty()) return false;
    if (!m_HostSockets.lookup(m_proxy, client)) return false;
  }
  return client && client->isConnected();
}

void SIPTransportTCP::close() { TCPServerTransportBase::stop(); }

void SIPTransportTCP::shutdown() {
  // Listening stops before the connections are collected, so that the map is not refilled by new
  // accepts after disconnectAll has emptied it.
  close();
  disconnectAll();
  SIPTransportImpl::shutdown();
}

bool SIPTransportTCP::setLocal(const SAL::Host& address) {
  SAL_LOG_INFO(getTcpLog, "%s", address.toString().c_str());
  close();
  SIPTransportImpl::setLocal(address);
  const bool proxyMode = ConfigurationStore::getInt("Stack.IsProxy", 0) != 0;
  // Outside proxy mode TLS is used for outgoing connections only, and plain TCP listens unless
  // stack.tcplisten is 0. In proxy mode both kinds listen.
  if (m_tls && !proxyMode) return true;
  if (!m_tls && !proxyMode) {
    m_listen = ConfigurationStore::getInt("stack.tcplisten", 1) != 0;
    if (!m_listen) return true;
  }
  SAL::Host listenAddress(address);
  if (!start(listenAddress)) {
    SAL_LOG_WARN(getTcpLog, "unable to listen on %s failed", address.toString().c_str());
    return false;
  }
  // With port 0 requested, the port is taken from listenAddress after start, so that m_local names
  // the port in use.
  if (m_local.getPort() == 0) m_local.setPort(listenAddress.getPort());
  return true;
}

SAL::Host SIPTransportTCP::getLocal(const SAL::Host& remote) {
  // With Client.ShowRealIp set to 0, a client gives a fixed link-local address of the right family
  // in place of its own. Only the port is real.
  if (ConfigurationStore::getInt("Client.ShowRealIp", 1) == 0 && ConfigurationStore::getInt("Stack.IsProxy", 0) == 0) {
    static const SAL::Host v4("169.254.1.1");
    static const SAL::Host v6("fe80::1");
    SAL::Host placeholder = m_local.getType() == SAL::Host::IPv6 ? v6 : v4;
    placeholder.setPort(getLocalPort());
    return placeholder;
  }
  SAL::SmartPtr<SipTcpClient> found;
  {
    SAL::MutexLock lock(m_hostLock);
    for (auto it = m_HostSockets.begin(); it != m_HostSockets.end(); ++it) {
      // Matched with isSameAddress instead of the full key, as the question is which local
      // interface reaches that host. The first match is enough.
      if (it->key.isSameAddress(remote)) {
        found = it->value;
        break;
      }
    }
  }
  if (found) {
    SAL::SmartPtr<SAL::TCPSocket> socket = found->getSocket();
    SAL::Host local = socket ? socket->getLocal() : SAL::Host();
    if (local.getType() != SAL::Host::Unknown && !local.isEmpty()) {
      // The connection supplies only the address. Its own port is replaced by getLocalPort(), the
      // same port the other branches report.
      local.setPort(getLocalPort());
      return local;
    }
    SAL_LOG_DEBUG(getTcpLog, "TCPClient found but local address is invalid");
  }
  SAL::Host local;
  // No usable connection to this host: the system is asked which local address it would use for
  // the remote one.
  SAL::winGetLocalAddress(local, remote, false);
  local.setPort(getLocalPort());
  return local;
}

void SIPTransportTCP::disconnect(const Uri& endpoint) {
  SipUri copy(endpoint);
  SAL::Host address = copy.resolveHost();
  // Map keys include the port, so a URI without one needs the default port filled in to find its
  // connection.
  address.setPort(endpoint.getPort() ? endpoint.getPort() : defaultPort());
  SAL::SmartPtr<SipTcpClient> client;
  {
    SAL::MutexLock lock(m_hostLock);
    // Removed from the map before it is closed, so onClientClosed no longer finds it stored and
    // does not report a requested disconnect to the listener as a loss.
    if (m_HostSockets.lookup(address, client)) m_HostSockets.remove(address);
    if (client) m_sigCompStreams.erase(client.get());
  }
  if (!client) {
    SAL_LOG_WARN(getTcpLog, "Endpoint %s is not connected", endpoint.getUriText().c_str());
    return;
  }
  SAL_LOG_DEBUG(getTcpLog, "Disconnecting endpoint %s", endpoint.getUriText().c_str());
  client->close();
}

void SIPTransportTCP::disconnectAll() {
  SAL::Array<SAL::SmartPtr<SipTcpClient>> clients;
  {
    SAL::MutexLock lock(m_hostLock);
    // The array holds references, so the clients survive removeAll and can be closed after the
    // lock is released. Closing leads to onClientClosed, which takes m_hostLock itself.
    for (auto it = m_HostSockets.begin(); it != m_HostSockets.end(); ++it) clients.add(it->value);
    m_HostSockets.removeAll();
    m_sigCompStreams.clear();
  }
  SAL_LOG_INFO(getTcpLog, "Disconnecting %d sockets total", clients.size());
  for (int i = 0; i < clients.size(); ++i) {
    SAL_LOG_DEBUG(getTcpLog, "Disconnecting remote endpoint %s", clients[i]->getRemoteHost().toString().c_str());
    clients[i]->close();
  }
}

void SIPTransportTCP::reconnect(const Uri& endpoint) {
  SipUri copy(endpoint);
  SAL::Host address = copy.resolveHost();
  address.setPort(endpoint.getPort() ? endpoint.getPort() : defaultPort());
  SAL::SmartPtr<SipTcpClient> client;
  {
    SAL::MutexLock lock(m_hostLock);
    m_HostSockets.lookup(address, client);
  }
  if (client) {
    SAL_LOG_INFO(getTcpLog, "Calling retryConnection");
    // The connection keeps its place in the map while it retries. An endpoint without a connection
    // is ignored; nothing is opened for it here.
    client->retryConnection();
  }
}

void SIPTransportTCP::rebind() {
  if (!m_listen) return;
  if (m_local.getType() == SAL::Host::Unknown) {
    SAL_LOG_INFO(getTcpLog, "Cannot determine socket type IPv4/v6 - won't rebind");
    return;
  }
  SAL_LOG_INFO(getTcpLog, "Re-creating listening socket");
  reopenListeningSocket();
}

bool SIPTransportTCP::prepareMessage(MessagePtr& message, int flags) {
  prepareRegister(message);
  return updateMessage(message, flags, m_tls ? "tls" : "tcp");
}

void SIPTransportTCP::setProxyFqdn(const Uri& proxy, const aString& name) {
  SipUri copy(proxy);
  SAL::Host address = copy.resolveHost();
  address.setPort(proxy.getPort() ? proxy.getPort() : defaultPort());
  SAL_LOG_INFO(getTcpLog, "%s = %s", address.toString().c_str(), name.c_str());
  SAL::MutexLock lock(m_hostLock);
  // makeClient reads this name when it creates a connection, so it has to be set before
  // connecting; a connection that already exists keeps the name it was given.
  m_sslHostNames[address] = name;
}

SAL::SmartPtr<SipTcpClient> SIPTransportTCP::makeClient(const SipEndpoint& endpoint) {
  int mode = 0;
  if (m_tls) {
    const int setting = ConfigurationStore::getInt("SSLSocket.VerifyCertificate.SIP", -1);
    // Setting 0 gives mode 2, setting 1 gives mode 1, and anything else, including an absent
    // setting, leaves the default mode 0. Plain TCP stays at 0.
    if (setting == 0) {
      SAL_LOG_WARN(getTcpLog, "DISABLING SSL cert validation for SIP transport by config");
      mode = 2;
    } else if (setting == 1) {
      SAL_LOG_WARN(getTcpLog, "FORCING SSL cert validation for SIP transport by config");
      mode = 1;
    }
  }
  const SAL::Host address = endpoint.getResolvedAddress();
  SAL::SmartPtr<SipTcpClient> client;
  // The new client is handed back through the first argument, which stores it in the smart
  // pointer; the result of new itself is not used. A client without a socket is treated as a
  // failure below.
  new SAL::TCPClient(&client, m_socketQueue.get(), this, nullptr, address, m_tls, m_pcap.get(),
                     (m_flags & 2) ? 8192u : 256u, mode);
  if (!client || !client->getSocket()) return nullptr;
  if (m_tls) {
    aString name;
    bool known;
    {
      SAL::MutexLock lock(m_hostLock);
      known = m_sslHostNames.lookup(address, name);
    }
    if (known) SAL_LOG_INFO(getTcpLog, "SSL hostname for endpoint %s is %s", address.toString().c_str(), name.c_str());
    else name = endpoint.getHost();
    // The peer name has to be set before the caller invokes start(). Without a name from
    // setProxyFqdn it is the host as written in the endpoint.
    client->setPeerName(name.c_str());
  }
  return client;
}

void SIPTransportTCP::connectToProxy(const SAL::Host& proxy) {
  {
    SAL::MutexLock lock(m_hostLock);
    if (m_HostSockets.contains(proxy)) return;
  }
  SAL::SmartPtr<TransportPlatformHandler> platform;
  {
    SAL::MutexLock lock(SIPTransportImpl::m_lock);
    // The handler is copied under the base class's lock and called outside it, so the callback
    // does not run with a transport lock held.
    platform = m_platformHandler;
  }
  if (platform) {
    SAL_LOG_DEBUG(getTcpLog, "Calling onBeforeSendMessage with a dummy message to trigger connect");
    platform->onBeforeSendMessage(MessagePtr::createEmpty());
  }
  SAL::Host address(proxy);
  if (address.getPort() == 0) address.setPort(defaultPort());
  SipEndpoint endpoint(address, getTransportType());
  SAL_LOG_INFO(getTcpLog, "Connection not found, connecting to %s", endpoint.getUriText().c_str());
  SAL::SmartPtr<SipTcpClient> client = makeClient(endpoint);
  if (!client) return;
  {
    SAL::MutexLock lock(m_hostLock);
    // The proxy and its client are stored before start(), because the callbacks depend on them:
    // onClientAccepted recognizes the client as an outgoing one, and onClientConnected compares
    // the remote address with m_proxy.
    m_proxy = proxy;
    m_HostSockets[proxy] = client;
  }
  client->start();
}

bool SIPTransportTCP::sendMessage(const MessagePtr& message) {
  if (ConfigurationStore::getInt("sip.authorizeall", 1) == 0 && message->hasHeader("Proxy-Authorization")) {
    SAL_LOG_INFO(getTcpLog, "Removing authorization for requests not going to the default address");
    message->removeHeader("Proxy-Authorization");
  }
  SipEndpoint destination = message->getDestinationAddress();
  const SAL::Host address = destination.getResolvedAddress();
  if (!address.isComplete()) {
    SAL_LOG_WARN(getTcpLog, "Message does not have a valid destination endpoint");
    return false;
  }
  SAL::SmartPtr<SipTcpClient> client;
  {
    SAL::MutexLock lock(m_hostLock);
    m_HostSockets.lookup(address, client);
    // With reuse enabled, a connection to the same host on another port will do: a message for
    // port 5060 may go out on a connection stored with port 40112. If several match, the last one
    // found is used.
    if (!client && ConfigurationStore::getInt("TCP.ReuseConnWithSameIP", 0) == 1) {
      for (auto it = m_HostSockets.begin(); it != m_HostSockets.end(); ++it) {
        if (it->key.isSameAddress(address)) {
          SAL_LOG_DEBUG(getTcpLog, "Reusing TCP connection with host %s", it->key.toString().c_str());
          client = it->value;
        }
      }
    }
  }
  if (!client) {
    // A TLS proxy does not open connections for sending; it relies on those already in the map.
    if (m_tls && ConfigurationStore::getInt("Stack.IsProxy", 0) == 1) {
      SAL_LOG_WARN(getTcpLog, "No TLS connection is available for host %s", destination.getUriText().c_str());
      return false;
    }
    SAL_LOG_INFO(getTcpLog, "Connection not found, connecting to %s", destination.getUriText().c_str());
    client = makeClient(destination);
    if (!client) {
      SAL_LOG_WARN(getTcpLog, "error sending data");
      return false;
    }
    {
      SAL::MutexLock lock(m_hostLock);
      // Stored before start() so that the callbacks find this client in the map, as in
      // connectToProxy.
      m_HostSockets[address] = client;
    }
    client->start();
  }
  std::vector<uint8_t> compressed;
  aString text;
  int size = 0;
  const char* data;
  bool sigCompStream;
  {
    SAL::MutexLock lock(m_hostLock);
    sigCompStream = m_sigCompStreams.count(client.get()) != 0;
  }
  // Once a connection carries SigComp, a plain CRLF ping would break its framing, so the ping is
  // wrapped uncompressed in a SigComp message.
  if (message->isKeepAlive() && sigCompStream) {
    static const uint8_t ping[] = {'\r', '\n', '\r', '\n'};
    SigCompManagerImpl::wrapUncompressed(ping, sizeof ping, compressed, true);
    data = reinterpret_cast<const char*>(compressed.data());
    size = int(compressed.size());
  } else {
    data = encodeMessage(*message, true, compressed, text, size);
    // A SigComp message starts with five one bits, so its first byte lies between 0xF8 and 0xFF.
    // Text does not match: 'I' is 0x49, and masked it gives 0x48. The first such message marks the
    // connection, and later pings are wrapped.
    if (!sigCompStream && !compressed.empty() && size > 0 && (static_cast<uint8_t>(data[0]) & 0xF8) == 0xF8) {
      SAL::MutexLock lock(m_hostLock);
      m_sigCompStreams.insert(client.get());
    }
  }
  const bool ok = client->write(data, size);
  // Logged before the text is moved away below, since data may point into text.
  logMessage(true, client.get(), message, data, size);
  if (!ok) SAL_LOG_WARN(getTcpLog, "error sending data");
  // The text written, for a transaction that keeps its final response's text.
  if (!text.isEmpty()) message->keepSentText(std::move(text));
  return ok;
}

void SIPTransportTCP::logMessage(bool sent, SAL::TCPClient* client, const MessagePtr& message, const char* bytes,
                                 int length) {
  (void)bytes;
  // Nothing is built (addresses, the masked text) unless a line is written.
  if (!getTcpLog(SAL::LOG_DEBUG) && (message || !getTcpLog(SAL::LOG_WARN))) return;
  SAL::SmartPtr<SAL::TCPSocket> socket = client ? client->getSocket() : nullptr;
  const aString local = socket ? socket->getLocal().toString() : aString("unknown");
  const aString remote = client ? client->getRemoteHost().toString() : aString();
  const char* startLine = message ? message->getStartLine().c_str() : "null";
  // The counters advance only when this point is reached. With debug logging off, messages return
  // early above, so the numbers count logged traffic and not everything sent or received.
  if (sent)
    SAL_LOG_DEBUG(getTcpLog, "OUT #%d ==> %s/%s: %s, %d bytes to %s from local %s", int(++m_outCount), "sip",
                  getTransportName(), startLine, length, remote.c_str(), local.c_str());
  else
    SAL_LOG_DEBUG(getTcpLog, "IN #%d <== %s/%s: %s, %d bytes from %s to %s", int(++m_inCount), "sip",
                  getTransportName(), startLine, length, remote.c_str(), local.c_str());
  if (!message) {
    SAL_LOG_WARN(getTcpLog, "Message is null");
  } else if (m_logMessages) {
    aString masked;
    // The log form of the message is written, not the raw bytes, so what toLogString masks stays
    // out of the log.
    message->toLogString(masked);
    SAL_LOG_DEBUG(getTcpLog, "%.*s\n------------------------", masked.getLength(), masked.c_str());
  } else {
    SAL_LOG_DEBUG(getTcpLog, "%s", message->getSummary().c_str());
  }
}

void SIPTransportTCP::onClientAccepted(SAL::TCPClient* client, SAL::TCPSocket* socket, const SAL::Host& remote) {
  (void)socket;
  SAL::MutexLock lock(m_hostLock);
  SAL::SmartPtr<SipTcpClient> existing;
  if (m_HostSockets.lookup(remote, existing)) {
    if (existing.get() == client) return;  // an outgoing connection, stored when it was made
    // Another client is still stored under this address. It is reported and then replaced; when
    // the old one closes later, the pointer check in onClientClosed keeps the new entry in place.
    SAL_REPORT("!m_HostSockets.find(host)");
  }
  SAL_LOG_INFO(getTcpLog, "Storing connection with %s", remote.toString().c_str());
  m_HostSockets[remote] = client;
}

void SIPTransportTCP::onClientConnected(SAL::TCPClient* client, SAL::TCPSocket* socket, const SAL::Host& remote) {
  (void)client;
  (void)socket;
  SAL_LOG_INFO(getTcpLog, "Connected to %s", remote.toString().c_str());
  SAL::SmartPtr<TransportListener> listener = getListener();
  bool isProxy;
  {
    SAL::MutexLock lock(m_hostLock);
    // Compared in a scope of its own, because getLocal below takes m_hostLock again.
    isProxy = remote == m_proxy;
  }
  // Only the proxy connection is announced; connections to other hosts are just logged.
  if (listener && isProxy) {
    const SAL::Host local = getLocal(remote);
    if (local.isValid()) listener->onTransportConnected(this, remote, local);
  }
}

void SIPTransportTCP::onClientSent(SAL::TCPClient* client, SAL::TCPSocket* socket) {
  (void)client;
  (void)socket;
}

void SIPTransportTCP::onClientClosed(SAL::TCPClient* client, SAL::TCPSocket* socket) {
  const SAL::Host remote = client->getRemoteHost();
  SAL_LOG_INFO(getTcpLog, "Socket closed (remote was %s)", remote.toString().c_str());
  bool removed = false;
  {
    SAL::MutexLock lock(m_hostLock);
    SAL_LOG_INFO(getTcpLog, "Removing connection with %s", remote.toString().c_str());
    // The set holds raw pointers, so the entry must go even if the client was already replaced in
    // the map. Otherwise a later client allocated at the same address would be taken for a SigComp
    // stream.
    m_sigCompStreams.erase(client);
    SAL::SmartPtr<SipTcpClient> stored;
    // The address alone is not enough: a newer connection may be stored under it, and that one
    // must stay.
    if (m_HostSockets.lookup(remote, stored) && stored.get() == client) {
      m_HostSockets.remove(remote);
      removed = true;
    }
  }
  // A client that was no longer stored was disconnected on request or replaced, so the listener
  // hears nothing.
  if (!removed) return;
  SAL::SmartPtr<TransportListener> listener = getListener();
  if (!listener) return;
  const int error = socket ? socket->getSslError() : 0;
  // The listener gets one notice per loss: TLS errors 1 to 4 go to onSslError, any other close,
  // such as error 0, to onDisconnected.
  if (m_tls && error >= 1 && error <= 4) {
    SAL_LOG_INFO(getTcpLog, "SSL error %d", error);
    listener->onSslError(remote, error);
  } else {
    listener->onDisconnected(this, remote);
  }
}

void SIPTransportTCP::dispatch(SAL::TCPClient* client, MessagePtr& message) {
  message->setSourceAddress(client->getRemoteHost(), getTransportType());
  dispatchReceivedMessage(message);
}

void SIPTransportTCP::onData(SAL::TCPClient* client, SAL::TCPSocket* socket, aString& buffer) {
  (void)socket;
  const int maxLength = client ? client->getReadLimit() : SAL::TCPClient::kDefaultBufferLimit;
  // The connection's read buffer holds a message until it is complete, so
  // the server transport's limits on incomplete messages apply to both kinds.
  int consumed = 0;
  // Each round handles one item at offset consumed: a SigComp message, a run of CRLFs, white space
  // or a SIP message. A break leaves an incomplete item in the buffer, and the next call starts
  // again at its first byte.
  while (consumed < buffer.getLength()) {
    const char* bytes = buffer.c_str() + consumed;
    const int present = buffer.getLength() - consumed;
    const unsigned char first = static_cast<unsigned char>(bytes[0]);
    if ((first & 0xF8) == 0xF8) {
      // A SigComp message, delimited and quoted (RFC 3320 stream delimiting).
      SigCompStreamReader reader;
      reader.feed(reinterpret_cast<const uint8_t*>(bytes), size_t(present));
      std::vector<uint8_t> record;
      const SigCompStreamReader::Status status = reader.next(record);
      if (status == SigCompStreamReader::NEED_MORE) break;
      if (status == SigCompStreamReader::INVALID) {
        SAL_LOG_WARN(getTcpLog, "SigComp reserved character encountered - disconnecting TCP stream");
        abort(client, buffer);
        return;
      }
      if (!sigCompEnabled()) {
        SAL_LOG_ERROR(getTcpLog, "SigComp is not enabled - disconnecting stream");
        abort(client, buffer);
        return;
      }
      // The reader was fed everything present, so what it still buffers lies behind this message.
      // With 300 bytes present and 180 still buffered, this message took 120 bytes of the stream.
      const int length = present - int(reader.buffered());
      MessagePtr message = decompressMessage(record.data(), record.size());
      // Counted before the result is checked, so a message that fails to decompress is skipped and
      // the stream goes on with the next one.
      consumed += length;
      if (message && message->isKeepAlive()) {
        // A ping inside SigComp: answered as a plain one is, with its pong
        // inside SigComp as well.
        if (answersPings() && client) {
          static const uint8_t pong[] = {'\r', '\n'};
          std::vector<uint8_t> wrapped;
          SigCompManagerImpl::wrapUncompressed(pong, sizeof pong, wrapped, true);
          client->write(reinterpret_cast<const char*>(wrapped.data()), int(wrapped.size()));
        }
        continue;
      }
      if (message) {
        logMessage(false, client, message, bytes, length);
        dispatch(client, message);
      }
      continue;
    }
    // Keep-alive: pairs of CRLF before a message. Only while the edge proxy
    // sends the pings (the server-initiated mechanism) is each "\r\n\r\n"
    // answered with a "\r\n" pong (RFC 5626); otherwise they are blank
    // lines in front of the next message (RFC 3261 section 7.5).
    int keepAlive = streamKeepAliveLength(bytes, present);
    if (keepAlive > 0) {
      const bool pinged = answersPings();
      // A ping the stream cut after its first CRLF: that CRLF waits for the
      // rest, which may still make a ping.
      const int rest = present - keepAlive;
      // For example, six bytes of CRLF with nothing behind them become 4: one pong is sent and the
      // last CRLF stays. A single CRLF becomes 0 and waits. If a start line follows the six bytes,
      // all are consumed and 6 / 4 still gives one pong.
      if (pinged && keepAlive % 4 == 2 && (rest == 0 || (rest == 1 && bytes[keepAlive] == '\r'))) keepAlive -= 2;
      if (keepAlive == 0) break;
      consumed += keepAlive;
      if (pinged)
        for (int pings = keepAlive / 4; pings > 0 && client; --pings) client->write("\r\n", 2);
      continue;
    }
    // Other white space before a start line is skipped; a CR waits for its LF.
    int skip = 0;
    // In " \r\n" only the space is skipped here; the CRLF goes back to the keep-alive step in the
    // next round. A CR followed by anything but LF is skipped as white space. The cast is needed
    // because isspace is undefined for negative values.
    while (skip < present && std::isspace(static_cast<unsigned char>(bytes[skip]))) {
      if (bytes[skip] == '\r' && (skip + 1 == present || bytes[skip + 1] == '\n')) break;
      ++skip;
    }
    if (skip > 0) {
      consumed += skip;
      continue;
    }
    // A CR at the very end of the data may be the first half of a CRLF, so it waits here instead
    // of being framed as a message.
    if (bytes[0] == '\r') break;
    const int length = streamMessageLength(bytes, present, maxLength);
    if (length <= 0) {
      // Two Content-Length values, a length that does not parse or a message
      // beyond the read buffer: nothing behind it can be framed.
      SAL_LOG_WARN(getTcpLog, "unframeable stream - disconnecting");
      abort(client, buffer);
      return;
    }
    // If the message needs 500 bytes and 320 are present, nothing is consumed and framing starts
    // over once more data has arrived.
    if (length > present) break;  // incomplete
    MessagePtr message(bytes, length);
    if (message) {
      // Framed without Content-Length: it stays absent, so that a request is
      // answered 400 rather than taken for one without body.
      if (!streamHasContentLength(bytes, length)) message->removeHeader("Content-Length");
      logMessage(false, client, message, bytes, length);
      dispatch(client, message);
    } else {
      SAL_LOG_DEBUG(getTcpLog, "failed to parse message. Dropped %d bytes", length);
    }
    // Reached after a parse failure too: the length is known, so the next message can still be
    // found.
    consumed += length;
  }
  // The buffer is cut once, after the loop, because bytes points into it during each round. With
  // 900 bytes holding messages of 400 and 350, 750 are dropped and 150 stay for the next call.
  if (consumed > 0) SAL::detail::dropFront(buffer, consumed);
}

bool SIPTransportTCP::answersPings() const {
  // Without a keep-alive object no pings are answered, and onData treats CRLFs as blank lines.
  return m_keepAlive && m_keepAlive->getMechanism() == SipKeepAlive::RKEEP;
}

void SIPTransportTCP::abort(SAL::TCPClient* client, aString& buffer) {
  // This gives up the buffer's contents, so the caller must return at once and not use pointers
  // into it or cut it afterwards.
  SAL::detail::releaseReadBuffer(buffer);
  if (client) client->abortConnection();
}

int SIPTransportTCP::getConnectionCount() {
  SAL::MutexLock lock(m_hostLock);
  // Outgoing connections are stored before they are started, so those still connecting are counted
  // as well.
  return int(m_HostSockets.size());
}

}  // namespace SIP
