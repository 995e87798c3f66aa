#include "SAL/OS/TCPServerTransport.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/TLSSocket.h"

namespace SAL {

SAL_LOG_CHANNEL(getLog, "sal.transport.tcpserver.base")

TCPServerTransportBase::TCPServerTransportBase(AbstractSocketQueue* queue, bool secure, uint32_t socketFlags)
    : SocketHandler("TCPServerTransportBase"),
      m_clients(8),
      m_threads(17),
      m_queue(queue),
      m_secure(secure),
      m_listeningAddress(Host::Unknown),
      m_socketFlags(socketFlags) {
  if (!m_queue) m_queue = SocketQueueManager::getDefault();
}

TCPServerTransportBase::~TCPServerTransportBase() {
  stop();
  m_listeningSocket.clear();
  m_queue.clear();
  m_threads.removeAll();
  m_clients.removeAll();
}

// ---- listening -----------------------------------------------------------------------------------

SmartPtr<TCPSocket> TCPServerTransportBase::newSocket(Host::Type type) const {
  SmartPtr<TCPSocket> socket;
  if (m_secure)
    // The server asks no client certificate: the context needs no trust
    // store. The flags are set when the socket is created or accepted.
    socket.attach(new SSLSocket(type, false, SSL_VERIFY_OFF, m_socketFlags, nullptr));
  else
    socket.attach(new TCPSocket(type, false));
  return socket;
}

SmartPtr<TCPSocket> TCPServerTransportBase::openListeningSocket(Host& address, uint32_t flags, bool& created) {
  created = false;
  SmartPtr<TCPSocket> socket = newSocket(address.getType());
  if (!socket->create(address.getType(), flags)) return nullptr;
  created = true;
  if (!socket->bind(address) || !socket->listen(kListenBacklog)) {
    socket->close();
    return nullptr;
  }
  return socket;
}

bool TCPServerTransportBase::start(Host& listeningAddress) {
  stop();
  bool created = false;
  SmartPtr<TCPSocket> socket = openListeningSocket(listeningAddress, m_socketFlags, created);
  if (!created) {
    SAL_LOG_WARN(getLog, "Socket creation failed");
    return false;
  }
  if (!socket) {
    SAL_LOG_DEBUG(getLog, "(%s) failed", getName());
    return false;
  }
  SAL_LOG_DEBUG(getLog, "(%s) started (port %u)", getName(), unsigned(listeningAddress.getPort()));
  {
    MutexLock lock(m_lock);
    m_listeningAddress = listeningAddress;
    m_listeningSocket = socket;
  }
  m_queue->RegisterSocket(this, socket.get(), false);
  return true;
}

void TCPServerTransportBase::reopenListeningSocket() {
  SAL_LOG_INFO(getLog, "Closing listening socket");
  SmartPtr<TCPSocket> old;
  Host address;
  {
    MutexLock lock(m_lock);
    old.swap(m_listeningSocket);
    address = m_listeningAddress;
  }
  if (old) {
    m_queue->UnregisterSocket(old.get());
    old->close();
    old.clear();
  }
  bool created = false;
  SmartPtr<TCPSocket> socket = openListeningSocket(address, 0, created);
  if (!socket) {
    SAL_LOG_INFO(getLog, "Failed to re-open");
    return;
  }
  SAL_LOG_DEBUG(getLog, "succesfully restarted (port %u)", unsigned(address.getPort()));
  {
    MutexLock lock(m_lock);
    m_listeningSocket = socket;
  }
  m_queue->RegisterSocket(this, socket.get(), false);
}

void TCPServerTransportBase::onMessage(SocketMessage& message) {
  SmartPtr<TCPServerTransportBase> self(this);
  SmartPtr<TCPSocket> listening = getListeningSocket();
  if (message.event == SOCKET_EVENT_ACCEPT || message.event == SOCKET_EVENT_READ) {
    if (!listening) return;
    int error = 0;
    SmartPtr<TCPSocket> failed;
    for (;;) {
      SmartPtr<TCPSocket> socket = newSocket(listening->getAddressType());
      Host peer;
      error = 0;
      if (!listening->accept(socket.get(), peer, 0, &error)) {
        failed = socket;
        break;
      }
      SmartPtr<TCPClient> client;
      createClient(client, m_queue.get(), socket.get(), peer, m_secure, m_socketFlags);
      if (!client) {
        socket->close();
        continue;
      }
      client->setOwnsSocket(true);
      if (socket->isValid()) client->start();
    }
    if (error != -2) SAL_LOG_WARN(getLog, "onMessage(): Accept failed");
    if (failed) failed->close();
  } else if (message.event == SOCKET_EVENT_CLOSE) {
    SAL_LOG_WARN(getLog, "onMessage(): Listening socket closed");
    reopenListeningSocket();
  }
}

// ---- stopping ------------------------------------------------------------------------------------

void TCPServerTransportBase::stop() {
  SmartPtr<TCPSocket> listening;
  {
    MutexLock lock(m_lock);
    listening.swap(m_listeningSocket);
  }
  if (!listening) return;
  SAL_LOG_INFO(getLog, "stop(): Deleting remaining sockets");
  if (m_queue) m_queue->UnregisterHandler(this, nullptr);

  Map<Thread*, ThreadEntry> threads(17);
  {
    MutexLock lock(m_lock);
    for (auto* node = m_threads.getStartPosition(); node; node = m_threads.getNext(node))
      threads.setAt(node->key, node->value);
    m_threads.removeAll();
  }
  if (!threads.isEmpty()) {
    SAL_LOG_INFO(getLog, "stop(): Waiting for threads");
    for (auto* node = threads.getStartPosition(); node; node = threads.getNext(node)) {
      if (node->value.thread) node->value.thread->join();
      node->value.thread.clear();
    }
  }
  closeAllClients();
  SAL_LOG_INFO(getLog, "stop(): Closing listening socket");
  listening->close();
}

void TCPServerTransportBase::terminate() {
  closeAllClients();
  if (m_queue) m_queue->UnregisterHandler(this, nullptr);
  stop();
}

// ---- clients -------------------------------------------------------------------------------------

void TCPServerTransportBase::addClient(TCPClient* client) {
  if (!client) return;
  MutexLock lock(m_lock);
  m_clients.addTail(SmartPtr<TCPClient>(client));
}

void TCPServerTransportBase::removeClient(TCPClient* client) {
  SmartPtr<TCPClient> removed;  // released after the lock is left
  MutexLock lock(m_lock);
  for (auto pos = m_clients.getHeadPosition(); pos;) {
    auto current = pos;
    SmartPtr<TCPClient>& entry = m_clients.getNext(pos);
    if (entry.get() == client) {
      removed = m_clients.takeAt(current);
      break;
    }
  }
  lock.unlock();
}

void TCPServerTransportBase::findClient(SmartPtr<TCPClient>& out, const Socket* socket) {
  out.clear();
  if (!socket) return;
  MutexLock lock(m_lock);
  for (auto pos = m_clients.getHeadPosition(); pos;) {
    SmartPtr<TCPClient>& entry = m_clients.getNext(pos);
    if (entry && entry->isSocket(socket)) {
      out = entry;
      return;
    }
  }
}

void TCPServerTransportBase::removeClientBySocket(Socket* socket) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  if (!client) return;
  client->unregister();
  removeClient(client.get());
}

bool TCPServerTransportBase::hasClientSocket(const Socket* socket) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  return client != nullptr;
}

bool TCPServerTransportBase::hasValidClientSocket(const Socket* socket) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  return client && client->hasValidSocket(socket);
}

void TCPServerTransportBase::closeAllClients() {
  List<SmartPtr<TCPClient>> copy(8);
  {
    MutexLock lock(m_lock);
    copy.addTail(m_clients);
  }
  for (auto pos = copy.getHeadPosition(); pos;) {
    SmartPtr<TCPClient>& client = copy.getNext(pos);
    if (client) client->close();
  }
}

bool TCPServerTransportBase::getLocalAddressFor(Host& local, const Host& remote) {
  List<SmartPtr<TCPClient>> copy(8);
  {
    MutexLock lock(m_lock);
    copy.addTail(m_clients);
  }
  local.clear();
  for (auto pos = copy.getHeadPosition(); pos;) {
    SmartPtr<TCPClient>& client = copy.getNext(pos);
    if (!client || !client->isConnected()) continue;
    const Host peer = client->getRemoteHost();
    if (peer.getType() != remote.getType() || !peer.isSameAddress(remote)) continue;
    SmartPtr<TCPSocket> socket = client->getSocket();
    if (socket) local = socket->getLocal();
    break;
  }
  if (local.isValid()) return true;
  return winGetLocalAddress(local, remote, false);
}

bool TCPServerTransportBase::send(Socket* socket, const void* bytes, int length) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  if (!client) return false;
  return client->write(bytes, length);
}

void TCPServerTransportBase::createClient(SmartPtr<TCPClient>& out, AbstractSocketQueue* queue, TCPSocket* socket,
                                          const Host& remote, bool secure, uint32_t socketFlags) {
  TCPClient::create(out, queue, this, socket, remote, secure, socketFlags);
}

void TCPServerTransportBase::onClientConnected(TCPClient* client, TCPSocket* socket, const Host& remote) {
  (void)client, (void)socket, (void)remote;
}

// ---- state -----------------------------------------------------------------------------------------

void TCPServerTransportBase::addThread(Thread* thread, Socket* socket) {
  if (!thread) return;
  MutexLock lock(m_lock);
  ThreadEntry entry;
  entry.thread = thread;
  entry.socket = socket;
  m_threads.setAt(thread, entry);
}

Host TCPServerTransportBase::getListeningAddress() const {
  MutexLock lock(m_lock);
  return m_listeningAddress;
}

SmartPtr<TCPSocket> TCPServerTransportBase::getListeningSocket() const {
  MutexLock lock(m_lock);
  return m_listeningSocket;
}

int TCPServerTransportBase::getClientCount() const {
  MutexLock lock(m_lock);
  return m_clients.size();
}

int TCPServerTransportBase::getThreadCount() const {
  MutexLock lock(m_lock);
  return int(m_threads.size());
}

}  // namespace SAL
