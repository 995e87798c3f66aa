// The UDP media transport: binding by the port rules, the three receive
// modes, sending and the transport statistics.
#include "SIP/Codecs/UDPTransport.h"

#include <cstdio>
#include <cstdlib>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Random.h"

// Binds a UDP socket for media and takes datagrams from it in one of three ways, fixed by the
// transport type: a listener thread, a socket queue, or reads by the owner. init() closes what was
// open, picks a port, lets setLocal() create and bind a fresh socket, and then starts the receive
// mode. Listener and queue both end in handleDatagram(), which subclasses override to parse and
// deliver. m_lock guards the socket, queue, thread and addresses; callers copy the smart pointer
// under it and use the socket after letting go. The counters are atomics outside that lock.
SAL_LOG_CHANNEL(getLogUdp, "sip.transport.udp")

namespace SIP {

// Writes the failed condition to stderr and aborts, so code after a check may rely on the
// condition in every build.
void mediaInvariant(bool ok, const char* text, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, text);
  std::abort();
}

UdpTransportBase::UdpTransportBase(SAL::Host::Type addressFamily, UdpTransportType transportType,
                                   uint32_t captureFlags)
    : SAL::SocketHandler("UdpTransportBase"),
      m_local(addressFamily),
      m_nTransportType(transportType),
      m_captureFlags(captureFlags) {
  SIP_MEDIA_INVARIANT((transportType >= UDPTransportThreaded) && (transportType <= UDPTransportNone));
  m_socket.attach(new SAL::UDPSocket(addressFamily, false));
}

// A running listener holds a reference to this object, so dropping the owner's reference does not
// end it; close() has to be called for that. From here close() runs in its base form, since the
// derived part is already destroyed.
UdpTransportBase::~UdpTransportBase() {
  close();
  SIP_MEDIA_INVARIANT(!m_pThread);
}

SAL::Host UdpTransportBase::getLocal() {
  SAL::MutexLock lock(m_lock);
  return m_local;
}

SAL::Host UdpTransportBase::getRemote() {
  SAL::MutexLock lock(m_lock);
  return m_remote;
}

void UdpTransportBase::setRemote(const SAL::Host& remote) {
  SAL::MutexLock lock(m_lock);
  m_remote = remote;
}

SAL::SmartPtr<SAL::UDPSocket> UdpTransportBase::getSocket() {
  SAL::MutexLock lock(m_lock);
  return m_socket;
}

bool UdpTransportBase::isOpen() {
  SAL::SmartPtr<SAL::UDPSocket> s = getSocket();
  return s && s->isValid();
}

uint64_t UdpTransportBase::getLastSendMs() { return m_lastSendMs.load(std::memory_order_relaxed); }

// Each counter is read atomically but on its own, so a datagram sent meanwhile may show in one
// field and not yet in another. The 32-bit counters wrap around to 0.
UdpTransportBase::Statistics UdpTransportBase::getStatistics() {
  Statistics s;
  s.datagramsSent = m_datagramsSent.load();
  s.datagramsReceived = m_datagramsReceived.load();
  s.bytesSent = m_bytesSent.load();
  s.bytesReceived = m_bytesReceived.load();
  s.lastSendMs = m_lastSendMs.load();
  return s;
}

void UdpTransportBase::resetStatistics() {
  m_datagramsSent = 0;
  m_datagramsReceived = 0;
  m_bytesSent = 0;
  m_bytesReceived = 0;
  m_lastSendMs = 0;
}

void UdpTransportBase::logUnparsed(int length, const SAL::Host& source) {
  const char* name = getTypeName();
  SAL_LOG_WARN(getLogUdp, "Failed to parse %d %s bytes from %s", length, name ? name : "", source.toString().c_str());
}

// Handlers and a queue have to be set after init(), because it calls the virtual close():
// UdpTransport<T> drops its handler and listener there, and the modes without a listener thread
// drop m_queue. A retries value of 0 or less makes no attempt and fails.
bool UdpTransportBase::init(int retries, bool even, bool odd, uint16_t port) {
  SIP_MEDIA_INVARIANT(!even || !odd);
  // Taken before close(), which resets m_local.
  SAL::Host endpoint(getLocal().getType());
  close();
  for (int attempt = 0; attempt < retries; ++attempt) {
    uint16_t p = port;
    if (p == 0) {
      // The draw covers 0 to 65535 and is folded into 1024 to 65487: 0 becomes 1024, 1024 becomes
      // 2048, 65535 becomes 65487. Port 0 therefore cannot come out, which setLocal() would
      // refuse.
      uint32_t r = SAL::Math::randomAutoSeed() & 0xFFFF;
      if (r <= 1024)
        r += 1024;
      else if (r > 65487)
        r -= 48;
      if (even || odd) {
        // Clearing the low bit gives an even port and setting it again an odd one: 5005 becomes
        // 5004 for even and stays 5005 for odd. Neither step leaves the range above.
        r &= ~1u;
        if (odd) r |= 1u;
      }
      p = uint16_t(r);
    }
    endpoint.setPort(p);
    if (setLocal(endpoint) && isOpen()) {
      {
        SAL::MutexLock lock(m_lock);
        m_local = endpoint;
      }
      SAL_LOG_INFO(getLogUdp, "Bound UDP socket to %s", endpoint.toString().c_str());
      // close() left this true; it must be false before the listener starts, or listen() would end
      // at its first test.
      m_closing = false;
      if (m_nTransportType != UDPTransportNone) startThread();
      return true;
    }
    // A port given by the caller gets one attempt; trying the same number again is left to the
    // caller.
    if (port != 0) break;
  }
  SAL_LOG_WARN(getLogUdp, "(retries=%d, even=%d, odd=%d, port=%d) failed", retries, int(even), int(odd), int(port));
  return false;
}

// Replaces the socket but does not record the endpoint: m_local is set by init() after success.
// The new socket is published in m_socket once it is bound, so other threads do not see a
// half-prepared one.
bool UdpTransportBase::setLocal(const SAL::Host& endpoint) {
  SAL_LOG_INFO(getLogUdp, "setLocal(%s)", endpoint.toString().c_str());
  if (endpoint.getPort() == 0) {
    SAL_LOG_WARN(getLogUdp, "Local port is 0");
    return false;
  }
  SAL::SmartPtr<SAL::UDPSocket> socket = getSocket();
  if (socket && socket->isValid()) {
    SAL_LOG_WARN(getLogUdp, "Local port is open, closing it");
    SAL::MutexLock lock(m_lock);
    if (m_local.getPort() != 0) {
      SAL_LOG_INFO(getLogUdp, "Closing local UDP socket %s", m_local.toString().c_str());
      m_local.reset();
    }
    socket->close();
  }
  // A fresh platform socket for every bind; media ports are never shared
  // (no address reuse), so a taken port fails.
  SAL::SmartPtr<SAL::UDPSocket> fresh;
  fresh.attach(new SAL::UDPSocket(endpoint.getType(), false));
  if (!fresh->create(endpoint.getType(), m_captureFlags)) return false;
  SAL::Host bound = endpoint;
  if (!fresh->bind(bound)) {
    fresh->close();
    return false;
  }
  SIP_MEDIA_INVARIANT(bound.getPort() == endpoint.getPort());
  {
    SAL::MutexLock lock(m_lock);
    m_socket = fresh;
  }
  SAL_LOG_INFO(getLogUdp, "%s: Bind succeded to port %d", "SIP::UdpTransportBase::setLocal", int(endpoint.getPort()));
  return true;
}

// The order differs by mode. A queued socket is unregistered before its handle is closed, so the
// queue does not go on watching a closed descriptor; a listener is woken, joined, and then the
// handle is closed. m_closing is set first so that a listener coming out of its receive sees it.
// Calling close() again is harmless to the state, as each step checks what is left.
void UdpTransportBase::close() {
  SAL::SmartPtr<SAL::UDPSocket> socket = getSocket();
  m_closing = true;
  if (m_nTransportType != UDPTransportThreaded) {
    SAL::SmartPtr<SAL::AbstractSocketQueue> queue;
    {
      // The queue is moved out under the lock and called after it, so m_lock is not held during
      // the call into the queue.
      SAL::MutexLock lock(m_lock);
      queue = m_queue;
      m_queue.clear();
    }
    if (socket) {
      if (queue)
        queue->UnregisterSocket(socket.get());
      else if (SAL::SmartPtr<SAL::AbstractSocketQueue> q = SAL::SocketQueueManager::peekDefault())
        q->UnregisterSocket(socket.get());
    }
    if (socket && socket->isValid()) {
      SAL::MutexLock lock(m_lock);
      if (m_local.getPort() != 0) SAL_LOG_INFO(getLogUdp, "Closing local UDP socket %s", m_local.toString().c_str());
      m_local.reset();
      socket->close();
    }
  } else {
    if (socket && socket->isValid()) {
      {
        SAL::MutexLock lock(m_lock);
        if (m_local.getPort() != 0) SAL_LOG_INFO(getLogUdp, "Closing local UDP socket %s", m_local.toString().c_str());
        m_local.reset();
      }
      // Wakes a listener blocked in its receive; the handle is closed only
      // once the listener has ended, so it never reads a reused descriptor.
      socket->shutdown();
    }
    closeThread();
    if (socket) socket->close();
  }
  SAL::MutexLock lock(m_lock);
  m_local.reset();
}

void UdpTransportBase::startThread() {
  SAL_LOG_DEBUG(getLogUdp, "startThread()");
  if (m_nTransportType == UDPTransportThreaded) {
    // Held across the creation: the new thread's first getSocket() waits on this lock, so
    // m_pThread is stored before the listener gets any further.
    SAL::MutexLock lock(m_lock);
    if (m_pThread) {
      SAL_LOG_WARN(getLogUdp, "Listener thread already running, not starting another");
      return;
    }
    const char* type = getTypeName();
    char name[64];
    if (type && *type)
      std::snprintf(name, sizeof name, "SIP::UdpTransport<%s>", type);
    else
      std::snprintf(name, sizeof name, "SIP::UdpTransport");
    // Taken before the thread exists, because the listener may run to its end and release it
    // before create() returns. If no thread came up, the reference is given back below.
    addRef();  // the listener's reference
    m_pThread = SAL::Thread::create(name, &UdpTransportBase::listenerEntry, this);
    if (!m_pThread) release();
    return;
  }
  if (m_nTransportType == UDPTransportSQM) {
    SAL::SmartPtr<SAL::AbstractSocketQueue> queue;
    SAL::SmartPtr<SAL::UDPSocket> socket;
    {
      SAL::MutexLock lock(m_lock);
      queue = m_queue;
      socket = m_socket;
    }
    if (!socket) return;
    if (queue)
      queue->RegisterSocket(this, socket.get(), false);
    else
      SAL::SocketQueueManager::registerSocket(this, socket.get());
  }
}

uint32_t UdpTransportBase::listenerEntry(void* self) {
  UdpTransportBase* t = static_cast<UdpTransportBase*>(self);
  t->listen();
  t->release();
  return 0;
}

// Runs on the listener thread until m_closing is set, the socket is gone or invalid, or a receive
// returns -1. Other negative results are retried. A datagram of length 0 is passed on here, while
// receive() treats 0 as nothing read.
void UdpTransportBase::listen() {
  uint8_t buffer[kReceiveBufferSize + 1];
  // A datagram that does not parse is dropped; only closing ends the loop.
  while (!m_closing.load()) {
    int length = kReceiveBufferSize;
    SAL::Host source;
    SAL::SmartPtr<SAL::UDPSocket> socket = getSocket();
    if (!socket || !socket->isValid()) break;
    const int n = socket->receiveDatagram(source, buffer, length);
    if (m_closing.load() || n == -1) break;
    if (n < 0) continue;
    m_bytesReceived.fetch_add(uint32_t(n), std::memory_order_relaxed);
    traceDatagram(1, buffer, n);
    // Ends the data with a zero byte that is not counted in n: 200 bytes put it at buffer[200]. A
    // datagram that fills all 4096 bytes gets none, so parsers must go by the length.
    if (n < kReceiveBufferSize) buffer[n] = 0;
    handleDatagram(buffer, n, source);
  }
}

// Takes the thread out of m_pThread under the lock but joins without it; the listener needs m_lock
// in getSocket() and could otherwise never finish.
void UdpTransportBase::closeThread() {
  SAL_LOG_INFO(getLogUdp, "closeThread()");
  if (m_nTransportType == UDPTransportThreaded) {
    SAL::SmartPtr<SAL::Thread> thread;
    {
      SAL::MutexLock lock(m_lock);
      thread = m_pThread;
      m_pThread.clear();
    }
    if (thread) thread->join();
  } else if (m_nTransportType == UDPTransportSQM) {
    SAL::SmartPtr<SAL::AbstractSocketQueue> queue;
    SAL::SmartPtr<SAL::UDPSocket> socket;
    {
      SAL::MutexLock lock(m_lock);
      queue = m_queue;
      m_queue.clear();
      socket = m_socket;
    }
    if (!socket) return;
    if (queue)
      queue->UnregisterSocket(socket.get());
    else if (SAL::SmartPtr<SAL::AbstractSocketQueue> q = SAL::SocketQueueManager::peekDefault())
      q->UnregisterSocket(socket.get());
  }
}

// Moves the transport to another queue, or to none when queue is null. A transport of type None
// becomes SQM here and has nothing to unregister; one already in SQM mode leaves its old queue, or
// the default one if none was set, before joining the new.
void UdpTransportBase::setSQM(SAL::AbstractSocketQueue* queue) {
  SAL::SmartPtr<SAL::AbstractSocketQueue> old;
  SAL::SmartPtr<SAL::UDPSocket> socket;
  {
    SAL::MutexLock lock(m_lock);
    if (m_queue.get() == queue) return;
    SIP_MEDIA_INVARIANT(!m_pThread);
    SIP_MEDIA_INVARIANT(m_nTransportType != UDPTransportThreaded);
    old = m_queue;
    socket = m_socket;
  }
  if (m_nTransportType != UDPTransportSQM) {
    m_nTransportType = UDPTransportSQM;
  } else if (socket) {
    if (old)
      old->UnregisterSocket(socket.get());
    else if (SAL::SmartPtr<SAL::AbstractSocketQueue> q = SAL::SocketQueueManager::peekDefault())
      q->UnregisterSocket(socket.get());
  }
  {
    SAL::MutexLock lock(m_lock);
    m_queue = queue;
  }
  if (queue && socket && socket->isValid()) queue->RegisterSocket(this, socket.get(), false);
}

void UdpTransportBase::onMessage(SAL::SocketMessage& message) { onSocketEvent(nullptr, message.event); }

// Drains the socket on one read event. The loop ends when receive() gets nothing or
// handleDatagram() returns false, which is why StunUdpTransport returns true even for datagrams
// that give no packet.
bool UdpTransportBase::onSocketEvent(SAL::Socket* socket, uint32_t event) {
  (void)socket;
  if (event != SAL::SOCKET_EVENT_READ) return true;
  uint8_t buffer[kReceiveBufferSize + 1];
  for (;;) {
    int length = kReceiveBufferSize;
    SAL::Host source;
    if (!receive(buffer, length, source)) break;
    if (length < kReceiveBufferSize) buffer[length] = 0;
    if (!handleDatagram(buffer, length, source)) break;
  }
  return true;
}

// length goes in as the buffer's capacity and comes out as the bytes read, or 0 on failure, so
// callers must set it again before each call.
bool UdpTransportBase::receive(uint8_t* buffer, int& length, SAL::Host& source) {
  SAL::SmartPtr<SAL::UDPSocket> socket = getSocket();
  const int n = socket ? socket->receiveDatagram(source, buffer, length) : -1;
  if (n > 0) {
    length = n;
    traceDatagram(1, buffer, n);
    m_bytesReceived.fetch_add(uint32_t(n), std::memory_order_relaxed);
    return true;
  }
  length = 0;
  return false;
}

// Hook for subclasses: direction is 1 for received data and 0 for sent data.
void UdpTransportBase::traceDatagram(int direction, const void* data, int length) {
  (void)direction;
  (void)data;
  (void)length;
}

bool UdpTransportBase::handleDatagram(const uint8_t* data, int length, const SAL::Host& source) {
  (void)data;
  (void)length;
  (void)source;
  return true;
}

bool UdpTransportBase::sendTo(const SAL::Host& to, const void* data, int length) {
  SAL::SmartPtr<SAL::UDPSocket> socket = getSocket();
  if (!socket || !socket->isValid()) return false;
  return socket->sendTo(to, data, length);
}

// Datagram and byte counters count attempts, including failed ones; m_lastSendMs moves on success
// alone, so it tells when data last left.
bool UdpTransportBase::send(const SAL::Host& to, const void* data, int length) {
  traceDatagram(0, data, length);
  const bool ok = sendTo(to, data, length);
  m_datagramsSent.fetch_add(1, std::memory_order_relaxed);
  m_bytesSent.fetch_add(uint32_t(length), std::memory_order_relaxed);
  if (ok) m_lastSendMs = uint64_t(SAL::Time::currentTimeMs());
  return ok;
}

}  // namespace SIP
