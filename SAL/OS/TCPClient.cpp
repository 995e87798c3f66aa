#include "SAL/OS/TCPClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace SAL {

SAL_LOG_CHANNEL(getLog, "sal.transport.tcpclient")

namespace {

std::atomic<int> g_liveClients{0};

// The secure socket behind a client's socket, or null for a plain one.
SSLSocket* secureOf(TCPSocket* socket) {
  return (socket && socket->isSecure()) ? dynamic_cast<SSLSocket*>(socket) : nullptr;
}

int64_t steadyNowMs() {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  return ms > 0 ? ms : 1;  // 0 means "nothing pending"
}

int configuredLimit(const char* key) {
  const int32_t value = ConfigurationStore::getInt(key, TCPClient::kDefaultBufferLimit);
  // A limit below one read chunk would stall the stream; such a value is taken
  // as a configuration mistake.
  if (value < TCPClient::kReadChunk) {
    SAL_LOG_WARN(getLog, "%s = %d is too small, using %d", key, int(value), TCPClient::kDefaultBufferLimit);
    return TCPClient::kDefaultBufferLimit;
  }
  return value;
}

}  // namespace

TCPClient::TCPClient(SmartPtr<TCPClient>* out, AbstractSocketQueue* queue, TCPServerTransportBase* listener,
                     TCPSocket* socket, const Host& remote, bool secure, SocketTraceFile* trace,
                     uint32_t socketFlags, int certificateValidation)
    : SocketHandler("TCPClient") {
  g_liveClients.fetch_add(1, std::memory_order_relaxed);
  if (out) out->attach(this);
  m_readLimit = configuredLimit("SAL.TCPClient.ReadBuffer");
  m_writeLimit = configuredLimit("SAL.TCPClient.WriteBuffer");
  m_queue = queue;
  m_listener = listener;
  m_socket = socket;
  m_remote = remote;
  m_secure = secure;
  m_connected = socket != nullptr;
  if (listener) listener->addClient(this);
  if (!m_queue) m_queue = SocketQueueManager::getDefault();
  m_ownsSocket = false;
  if (socket) return;
  if (!remote.isValid()) return;

  SmartPtr<TCPSocket> created;
  if (secure) {
    const int validation = certificateValidation == -1 ? 0 : certificateValidation;
    SAL_LOG_DEBUG(getLog, "SSL validation %d", validation);
    // A secure client only ever gets a TLS socket: when that cannot be made
    // the client has no socket (never a plain one).
    created.attach(new SSLSocket(remote.getType(), false, validation, socketFlags, nullptr, trace));
  } else {
    created.attach(new TCPSocket(remote.getType(), false, trace));
  }
  if (created->create(remote.getType(), socketFlags)) {
    m_socket = created;
    m_ownsSocket = true;
  } else {
    SAL_LOG_WARN(getLog, "Socket creation failed");
  }
}

TCPClient::~TCPClient() {
  releaseSocket();
  detail::releaseReadBuffer(m_readBuffer);
  g_liveClients.fetch_sub(1, std::memory_order_relaxed);
}

void TCPClient::create(SmartPtr<TCPClient>& out, AbstractSocketQueue* queue, TCPServerTransportBase* listener,
                       TCPSocket* socket, const Host& remote, bool secure, uint32_t socketFlags) {
  new TCPClient(&out, queue, listener, socket, remote, secure, nullptr, socketFlags, -1);
}

int TCPClient::getLiveCount() { return g_liveClients.load(std::memory_order_relaxed); }

namespace {

// Read buffers given up by their connections and not yet given back, the
// pool of mapped buffers kept for the next large messages, and the number
// of housekeeping threads running.
struct ReadMemory {
  Mutex lock;
  std::vector<aString> pending SAL_GUARDED_BY(lock);
  std::vector<aString> pool SAL_GUARDED_BY(lock);  // mapped, empty, at most kPooledReadBuffers
  int reclaimers SAL_GUARDED_BY(lock) = 0;
};

// Mapped buffers kept for reuse (each the read limit and a chunk, resident).
constexpr size_t kPooledReadBuffers = 4;

ReadMemory& readMemory() {
  static ReadMemory* memory = new ReadMemory;  // never destroyed: used until the last thread ends
  return *memory;
}

// Gives a mapped buffer's memory back: to the pool while it has room, else
// to the system whole.
void giveBack(aString& buffer) {
  {
    ReadMemory& memory = readMemory();
    MutexLock lock(memory.lock);
    if (memory.pool.size() < kPooledReadBuffers) {
      buffer.releaseBuffer(0);
      memory.pool.emplace_back();
      memory.pool.back().swap(buffer);
      return;
    }
  }
  buffer.empty();
}

// Hands a mapped buffer to the housekeeping threads (or gives it back at
// once when none runs); the buffer is left empty.
void retire(aString& buffer) {
  {
    ReadMemory& memory = readMemory();
    MutexLock lock(memory.lock);
    if (memory.reclaimers > 0) {
      memory.pending.emplace_back();
      memory.pending.back().swap(buffer);
      return;
    }
  }
  giveBack(buffer);
}

// A buffer of the last growth step holding the content: a pooled or newly
// mapped one; a heap buffer when no mapping can be had.
aString largeReadBuffer(const aString& content, int capacity) {
  aString large;
  {
    ReadMemory& memory = readMemory();
    MutexLock lock(memory.lock);
    if (!memory.pool.empty()) {
      large.swap(memory.pool.back());
      memory.pool.pop_back();
    }
  }
  if (large.getAllocLength() < capacity && !large.moveToMappedBuffer(capacity)) large.getBuffer(capacity);
  large.append(content.c_str(), content.getLength());
  return large;
}

}  // namespace

void detail::releaseReadBuffer(aString& buffer) {
  if (!buffer.isMappedBuffer()) {
    buffer.empty();
    return;
  }
  retire(buffer);
}

void detail::addReadMemoryReclaimer() {
  ReadMemory& memory = readMemory();
  MutexLock lock(memory.lock);
  ++memory.reclaimers;
}

void detail::removeReadMemoryReclaimer() {
  {
    ReadMemory& memory = readMemory();
    MutexLock lock(memory.lock);
    if (--memory.reclaimers > 0) return;
  }
  reclaimReadMemory();
}

void detail::reclaimReadMemory() {
  std::vector<aString> taken;
  {
    ReadMemory& memory = readMemory();
    MutexLock lock(memory.lock);
    taken.swap(memory.pending);
  }
  for (aString& buffer : taken) giveBack(buffer);
}

// ---- accessors ---------------------------------------------------------------------------------

SmartPtr<TCPSocket> TCPClient::getSocket() const {
  MutexLock lock(m_lock);
  return m_socket;
}

SmartPtr<TCPServerTransportBase> TCPClient::getListener() const {
  MutexLock lock(m_lock);
  return m_listener;
}

int TCPClient::getHandle() const {
  SmartPtr<TCPSocket> socket = getSocket();
  return socket ? socket->getHandle() : -1;
}

bool TCPClient::isSocket(const Socket* socket) const {
  MutexLock lock(m_lock);
  return socket && m_socket.get() == socket;
}

bool TCPClient::hasValidSocket(const Socket* socket) const {
  MutexLock lock(m_lock);
  return socket && m_socket.get() == socket && m_socket->isValid();
}

Host TCPClient::getRemoteHost() const {
  MutexLock lock(m_lock);
  return m_remote;
}

bool TCPClient::isConnected() const {
  MutexLock lock(m_lock);
  return m_connected;
}

void TCPClient::setOwnsSocket(bool owns) {
  MutexLock lock(m_lock);
  m_ownsSocket = owns;
}

bool TCPClient::ownsSocket() const {
  MutexLock lock(m_lock);
  return m_ownsSocket;
}

int TCPClient::getReadBufferedSize() const {
  MutexLock lock(m_readLock);
  return m_readBuffer.getLength();
}

int TCPClient::getWriteBufferedSize() const {
  MutexLock lock(m_lock);
  return m_writeBuffer.getLength();
}

bool TCPClient::isReadPaused() const {
  MutexLock lock(m_lock);
  return m_readPaused;
}

void TCPClient::setSocketQueue(AbstractSocketQueue* queue) {
  MutexLock lock(m_lock);
  m_queue = queue;
  if (SSLSocket* secure = secureOf(m_socket.get())) secure->setSocketQueue(queue);
}

void TCPClient::setPeerName(const char* name) {
  SmartPtr<TCPSocket> socket = getSocket();
  if (m_secure && socket) socket->setPeerName(name);
}

// ---- life cycle ----------------------------------------------------------------------------------

bool TCPClient::start() {
  MutexLock lock(m_lock);
  m_closedByOwner = false;
  if (!m_connected && m_remote.getType() != Host::Unknown && m_remote.getPort() != 0 && !m_remote.isEmpty()) {
    SmartPtr<TCPSocket> socket = m_socket;
    SmartPtr<AbstractSocketQueue> queue = m_queue;
    if (socket && socket->asyncConnect(m_remote, queue.get(), this)) return true;
    lock.unlock();
    SocketMessage close;
    close.event = SOCKET_EVENT_CLOSE;
    onMessage(close);
    return false;
  }
  if (!m_socket) return true;
  m_socket->setBlocking(false);
  if (!m_queue) return false;
  // A secure socket asks this client's queue for write notifications.
  if (SSLSocket* secure = secureOf(m_socket.get())) secure->setSocketQueue(m_queue.get());
  m_queue->RegisterSocket(this, m_socket.get(), false);
  SmartPtr<TCPServerTransportBase> listener = m_listener;
  SmartPtr<TCPSocket> socket = m_socket;
  const Host remote = m_remote;
  lock.unlock();
  if (listener) listener->onClientAccepted(this, socket.get(), remote);
  return true;
}

void TCPClient::retryConnection() {
  MutexLock lock(m_lock);
  if (m_connected) {
    SAL_LOG_INFO(getLog, "Already connected to %s", m_remote.toString(true).c_str());
    return;
  }
  if (!m_socket) {
    SAL_LOG_WARN(getLog, "No socket");
    return;
  }
  SmartPtr<TCPSocket> socket = m_socket;
  if (m_queue) m_queue->UnregisterSocket(socket.get());
  socket->close();
  m_readPaused = false;
  m_closedByOwner = false;
  socket->create(m_remote.getType(), m_listener ? m_listener->getSocketFlags() : 0);
  SAL_LOG_INFO(getLog, "Connecting to %s", m_remote.toString(true).c_str());
  if (!socket->asyncConnect(m_remote, m_queue.get(), this)) {
    SAL_LOG_ERROR(getLog, "asyncConnect() failed, triggering onClose()");
    // The listener hears of the close with the client's lock left, as for
    // every other close.
    lock.unlock();
    onClose();
    releaseSocket();
    return;
  }
  SAL_LOG_DEBUG(getLog, "Connect in progress");
}

void TCPClient::close() {
  SmartPtr<TCPServerTransportBase> former;
  SmartPtr<TCPSocket> socket;
  {
    MutexLock lock(m_lock);
    // What a connection that was up left unwritten is the rest of what it
    // took the start of: a retry's new connection must not begin with it.
    // Bytes queued while connecting went nowhere and wait for the retry.
    if (m_connected) m_writeBuffer.empty();
    m_connected = false;
    m_closedByOwner = true;
    former.swap(m_listener);
    socket = m_socket;
    if (socket) {
      if (m_queue) m_queue->UnregisterSocket(socket.get());
      socket->close();
    }
    m_readPaused = false;
  }
  if (former) former->removeClient(this);
}

void TCPClient::releaseSocket() {
  SmartPtr<TCPSocket> socket;
  {
    MutexLock lock(m_lock);
    if (!m_ownsSocket) return;
    m_ownsSocket = false;
    socket.swap(m_socket);
    if (socket) socket->close();
  }
}

void TCPClient::unregister() {
  MutexLock lock(m_lock);
  if (m_queue && m_socket) m_queue->UnregisterSocket(m_socket.get());
}

void TCPClient::abortConnection() {
  // Only the client lock: another thread (a listener's housekeeping) may ask
  // while the queue's thread holds the read lock. A listener call in
  // progress sees the flag when it returns (deliver reads it under m_lock
  // after the depth went down).
  MutexLock lock(m_lock);
  m_abort = true;
  if (m_delivering.load() > 0) return;  // the client ends the connection when the listener returns
  // Called outside the client's own listener call: wake the queue's thread,
  // which ends the connection on its next event for the socket.
  SmartPtr<TCPSocket> socket = m_socket;
  if (socket) {
    setReadPausedLocked(false);
    socket->shutdown();
  }
}

bool TCPClient::isAborted() const {
  MutexLock lock(m_lock);
  return m_abort;
}

void TCPClient::resumeEvents() {
  MutexLock lock(m_lock);
  if (m_closedByOwner || !m_connected || !m_queue || !m_socket || !m_socket->isValid()) return;
  m_queue->RegisterSocket(this, m_socket.get(), !m_writeBuffer.isEmpty());
  // A new registration starts unpaused.
  if (m_readPaused) m_queue->SetReadPaused(m_socket.get(), true);
}

void TCPClient::noteReadBufferLocked(int lengthBefore) {
  const int length = m_readBuffer.getLength();
  if (length == 0) {
    m_incompleteSince.store(0, std::memory_order_release);
    if (m_readBuffer.getAllocLength() > 2 * kReadChunk) detail::releaseReadBuffer(m_readBuffer);
    return;
  }
  // Bytes were taken (a message ended) or none were pending: the incomplete
  // message left in the buffer starts now.
  if (length < lengthBefore || m_incompleteSince.load(std::memory_order_relaxed) == 0)
    m_incompleteSince.store(steadyNowMs(), std::memory_order_release);
}

void detail::dropFront(aString& buffer, int count) {
  const int length = buffer.getLength();
  if (count >= length) {
    releaseReadBuffer(buffer);
    return;
  }
  buffer.remove(0, count);
  const int left = length - count;
  if (buffer.getAllocLength() > 16384 && buffer.getAllocLength() > 4 * left) {
    aString smaller(buffer.c_str(), left);
    releaseReadBuffer(buffer);
    buffer.swap(smaller);
  }
}

void TCPClient::growReadBufferLocked(int more) {
  const int length = m_readBuffer.getLength();
  const int need = length + more;
  // The first bytes take a block of their own size (the append makes it).
  if (length == 0 || need <= m_readBuffer.getAllocLength()) return;
  aString grown;
  if (need <= kGrownReadBuffer) {
    char* bytes = grown.getBuffer(kGrownReadBuffer);
    if (!bytes) return;  // the append grows the buffer as it can
    std::memcpy(bytes, m_readBuffer.c_str(), size_t(length));
    grown.releaseBuffer(length);
  } else {
    // The last step: the whole read limit at once (the last read may go a
    // chunk past it), mapped so that it goes back to the system whole.
    grown = largeReadBuffer(m_readBuffer, std::max(need, m_readLimit + kReadChunk));
  }
  detail::releaseReadBuffer(m_readBuffer);
  m_readBuffer.swap(grown);
}

int TCPClient::takeReadData(aString& out, int count) {
  MutexLock readLock(m_readLock);
  const int length = m_readBuffer.getLength();
  const int n = (count < 0 || count > length) ? length : count;
  out.assign(m_readBuffer.c_str(), n);
  if (n > 0) m_readBuffer.remove(0, n);
  noteReadBufferLocked(length);
  const bool full = m_readBuffer.getLength() >= m_readLimit;
  MutexLock lock(m_lock);
  setReadPausedLocked(full);
  return n;
}

void TCPClient::setReadPausedLocked(bool paused) {
  if (paused == m_readPaused) return;
  if (!m_queue || !m_socket) {
    m_readPaused = false;
    return;
  }
  m_readPaused = paused;
  SAL_LOG_DEBUG(getLog, "%s reading (socket %p)", paused ? "Pausing" : "Resuming", static_cast<void*>(m_socket.get()));
  m_queue->SetReadPaused(m_socket.get(), paused);
  // A secure socket may hold decrypted bytes that no new read readiness
  // will announce: a write event (always soon) picks them up.
  SSLSocket* secure = secureOf(m_socket.get());
  if (!paused && secure && secure->hasBufferedInput()) m_queue->NotifyWrite(m_socket.get(), true);
}

void TCPClient::stopWriteNotifyLocked(TCPSocket* socket) {
  if (!m_queue || !socket) return;
  // Encrypted bytes still waiting in a secure socket need the next write
  // event; the secure socket turns the notification off once they are out.
  SSLSocket* secure = secureOf(socket);
  m_queue->NotifyWrite(socket, secure != nullptr && secure->hasPendingOutput());
}

void TCPClient::keepSecureInputFlowing(TCPSocket* socket) {
  // A read that yielded its turn leaves the bytes a secure socket decrypted
  // ahead, which no read readiness announces: the next write event (always
  // soon) comes back for them. A plain socket's readiness does that itself.
  SSLSocket* secure = secureOf(socket);
  if (!secure || !secure->hasBufferedInput() || isReadPaused()) return;
  MutexLock lock(m_lock);
  if (m_queue && m_socket.get() == socket && !m_closedByOwner && m_connected) m_queue->NotifyWrite(socket, true);
}

void TCPClient::updateReadPause() {
  MutexLock readLock(m_readLock);
  const bool full = m_readBuffer.getLength() >= m_readLimit;
  MutexLock lock(m_lock);
  setReadPausedLocked(full);
}

// ---- listener notifications ---------------------------------------------------------------------

void TCPClient::onConnected() {
  SmartPtr<TCPServerTransportBase> listener;
  SmartPtr<TCPSocket> socket;
  Host remote;
  {
    MutexLock lock(m_lock);
    listener = m_listener;
    socket = m_socket;
    remote = m_remote;
  }
  if (listener && socket) listener->onClientConnected(this, socket.get(), remote);
}

void TCPClient::onClose() {
  SmartPtr<TCPServerTransportBase> listener;
  SmartPtr<TCPSocket> socket;
  {
    MutexLock lock(m_lock);
    listener = m_listener;
    socket = m_socket;
  }
  if (!listener) return;
  {
    MutexLock lock(m_lock);
    m_connected = false;
  }
  listener->removeClient(this);
  if (socket) listener->onClientClosed(this, socket.get());
}

void TCPClient::onSent() {
  SmartPtr<TCPServerTransportBase> listener;
  SmartPtr<TCPSocket> socket;
  {
    MutexLock lock(m_lock);
    listener = m_listener;
    socket = m_socket;
  }
  if (listener && socket) listener->onClientSent(this, socket.get());
}

// ---- writing -------------------------------------------------------------------------------------

bool TCPClient::write(const void* bytes, int length) {
  SmartPtr<TCPSocket> socket = getSocket();
  if (!socket || !socket->isValid()) return false;
  if (length < 0 || (!bytes && length > 0)) return false;
  const char* data = static_cast<const char*>(bytes);

  MutexLock lock(m_lock);
  if (m_connected && m_writeBuffer.isEmpty()) {
    int written = 0;
    const int result = length > 0 ? socket->write(data, length, written) : 0;
    if (result >= 0 && written >= length) {
      lock.unlock();
      onSent();
      return true;
    }
    if (result == -2 || result >= 0) {
      if (written < 0) written = 0;
      m_writeBuffer.append(data + written, length - written);
      if (m_queue) m_queue->NotifyWrite(socket.get(), true);
      return true;
    }
    m_connected = false;
    if (m_queue) m_queue->UnregisterSocket(socket.get());
    lock.unlock();
    SAL_LOG_WARN(getLog, "onMessage(): Socket write failed with error %d", result);
    onClose();
    releaseSocket();
    return false;
  }
  if (m_writeBuffer.getLength() < m_writeLimit) {
    m_writeBuffer.append(data, length);
    return true;
  }
  lock.unlock();
  SAL_LOG_WARN(getLog, "write buffer is full, won't accept more writes");
  return false;
}

bool TCPClient::endedByOwnerLocked(TCPSocket* socket, uint32_t generation) const {
  return m_closedByOwner || (generation != 0 && socket && socket->getHandleGeneration() != generation);
}

void TCPClient::closeAfterFailure(TCPSocket* socket, uint32_t generation) {
  {
    MutexLock lock(m_lock);
    if (endedByOwnerLocked(socket, generation)) return;
    m_connected = false;
    if (m_queue && socket) m_queue->UnregisterSocket(socket);
  }
  onClose();
  releaseSocket();
}

int TCPClient::connectError(TCPSocket* socket) {
  // A refused or failed non-blocking connect also ends in write readiness:
  // the socket's pending error tells which it was.
  int error = 0;
  if (!socket || !socket->getOption(SOL_SOCKET, SO_ERROR, error)) return 0;
  return error;
}

bool TCPClient::failedBeforeHandshake(TCPSocket* socket, uint32_t generation) {
  int failed = 0;
  {
    MutexLock lock(m_lock);
    if (endedByOwnerLocked(socket, generation) || m_connected) return false;
    failed = connectError(socket);
  }
  if (!failed) return false;
  onConnectFailed(socket, failed, generation);
  return true;
}

void TCPClient::onConnectFailed(TCPSocket* socket, int error, uint32_t generation) {
  SAL_LOG_WARN(getLog, "Connecting to %s failed, socket error %d", getRemoteHost().toString().c_str(), error);
  // Reported as a closed client, never as a connection.
  closeAfterFailure(socket, generation);
}

bool TCPClient::handleWrite(TCPSocket* socket, uint32_t generation) {
  bool connectedNow = false;
  int failed = 0;
  {
    MutexLock lock(m_lock);
    // An event that raced with close() (and a retryConnection) on another
    // thread: the owner closed the socket under this lock, so the event must
    // neither mark the client connected nor read, write or report a close.
    if (endedByOwnerLocked(socket, generation)) return false;
    if (!m_connected) {
      failed = connectError(socket);
      if (!failed) {
        m_connected = true;
        connectedNow = true;
      }
    }
  }
  if (failed) {
    onConnectFailed(socket, failed, generation);
    return false;
  }
  if (connectedNow) onConnected();

  MutexLock lock(m_lock);
  if (!socket) return true;
  if (m_writeBuffer.isEmpty()) {
    stopWriteNotifyLocked(socket);
    return true;
  }
  int written = 0;
  const int length = m_writeBuffer.getLength();
  const int result = socket->write(m_writeBuffer.c_str(), length, written);
  if (result == -1 || result < -2) {
    // The owner closed the socket meanwhile: not this event's to end.
    if (endedByOwnerLocked(socket, generation)) return false;
    m_connected = false;
    if (m_queue) m_queue->UnregisterSocket(socket);
    lock.unlock();
    SAL_LOG_WARN(getLog, "onMessage(): Socket write failed with error %d", result);
    onClose();
    releaseSocket();
    return false;
  }
  if (written >= length) {
    stopWriteNotifyLocked(socket);
    m_writeBuffer.empty();
    lock.unlock();
    onSent();
    return true;
  }
  if (written > 0) m_writeBuffer.remove(0, written);
  return true;
}

// ---- reading -------------------------------------------------------------------------------------

bool TCPClient::deliver(TCPSocket* socket) {
  SmartPtr<TCPServerTransportBase> listener = getListener();
  MutexLock readLock(m_readLock);
  if (listener) {
    const int before = m_readBuffer.getLength();
    ++m_delivering;
    listener->onData(this, socket, m_readBuffer);
    --m_delivering;
    noteReadBufferLocked(before);
  }
  MutexLock lock(m_lock);
  return m_abort;
}

void TCPClient::handleRead(TCPSocket* socket, uint32_t generation) {
  bool connectedNow = false;
  int failed = 0;
  bool abort;
  {
    MutexLock lock(m_lock);
    if (endedByOwnerLocked(socket, generation)) return;  // closed meanwhile (see handleWrite)
    if (!m_connected) {
      failed = connectError(socket);
      if (!failed) {
        m_connected = true;
        connectedNow = true;
      }
    }
    abort = m_abort;
  }
  if (failed) {
    onConnectFailed(socket, failed, generation);
    return;
  }
  if (connectedNow) onConnected();

  bool ended = abort;
  if (!ended && getReadBufferedSize() >= m_readLimit) ended = deliver(socket);

  char chunk[kReadChunk];
  int budget = kReadBudget;
  while (!ended) {
    if (getReadBufferedSize() >= m_readLimit) break;  // paused below
    if (budget <= 0) break;  // the others ready get their turn first (see onMessage)
    const int result = (socket && socket->isValid()) ? socket->read(chunk, sizeof chunk) : -1;
    if (result == -2) break;
    if (result > 0) {
      budget -= result;
      MutexLock readLock(m_readLock);
      growReadBufferLocked(result);
      m_readBuffer.append(chunk, result);
    }
    if (getReadBufferedSize() > 0 && deliver(socket)) ended = true;
    if (!socket || !socket->isValid() || result == 0 || result == -1) ended = true;
  }
  if (!ended) {
    updateReadPause();
    return;
  }
  {
    MutexLock readLock(m_readLock);
    MutexLock lock(m_lock);
    // A read that failed because the owner closed the socket meanwhile (and
    // perhaps opened it again): the connection is the owner's to end.
    if (endedByOwnerLocked(socket, generation)) return;
    // What is left is the start of a message that will never end.
    detail::releaseReadBuffer(m_readBuffer);
    if (m_queue && socket) m_queue->UnregisterSocket(socket);
    m_readPaused = false;
    m_connected = false;  // ended: resumeEvents must not watch the socket again
  }
  onClose();
  releaseSocket();
}

void TCPClient::onMessage(SocketMessage& message) {
  SmartPtr<TCPClient> self(this);  // the calls below may drop the last other reference
  SmartPtr<TCPSocket> socket = getSocket();
  // The handle the event was seen on (the socket's own when the queue does
  // not say): an event of a handle the owner has closed since is dropped.
  const uint32_t generation =
      message.generation != 0 ? message.generation : (socket ? socket->getHandleGeneration() : 0);
  if (socket && socket->getHandleGeneration() != generation) return;
  bool writeWanted = false;
  if (m_secure && socket && message.event == SOCKET_EVENT_WRITE && failedBeforeHandshake(socket.get(), generation))
    return;
  if (m_secure && socket) writeWanted = socket->socketEventPreNotify(message) == SOCKET_EVENT_WRITE;

  switch (message.event) {
    case SOCKET_EVENT_READ: {
      handleRead(socket.get(), generation);
      SmartPtr<TCPSocket> now = getSocket();
      if (writeWanted && now == socket && socket && socket->isValid()) handleWrite(socket.get(), generation);
      keepSecureInputFlowing(socket.get());
      break;
    }
    case SOCKET_EVENT_WRITE: {
      if (!handleWrite(socket.get(), generation)) break;
      // Decrypted bytes left behind while reading was paused or yielded.
      SSLSocket* secure = secureOf(socket.get());
      if (secure && secure->hasBufferedInput() && !isReadPaused() && getSocket() == socket)
        handleRead(socket.get(), generation);
      keepSecureInputFlowing(socket.get());
      break;
    }
    case SOCKET_EVENT_CLOSE: {
      {
        MutexLock lock(m_lock);
        // The owner closed the socket meanwhile: the socket, and whatever
        // connection it holds now, stay the owner's.
        if (endedByOwnerLocked(socket.get(), generation)) break;
        m_connected = false;
      }
      if (socket) {
        {
          MutexLock lock(m_lock);
          if (m_queue) m_queue->UnregisterSocket(socket.get());
          m_readPaused = false;
        }
        SAL_LOG_DEBUG(getLog, "Socket closed, socket %p", static_cast<void*>(socket.get()));
        {
          MutexLock readLock(m_readLock);
          detail::releaseReadBuffer(m_readBuffer);
        }
        onClose();
        releaseSocket();
      }
      break;
    }
    default:
      if (writeWanted && socket) handleWrite(socket.get(), generation);
      break;
  }
}

}  // namespace SAL
