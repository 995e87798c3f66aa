// TCP and UDP sockets over Berkeley sockets.
#include "SAL/OS/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"

SAL_LOG_CHANNEL(getLogSocket, "sal.socket")
SAL_LOG_CHANNEL(getLogSocketWin, "sal.socket.win")
SAL_LOG_CHANNEL(getLogTcp, "sal.socket.tcp")
SAL_LOG_CHANNEL(getLogTcpWin, "sal.socket.tcp.win")
SAL_LOG_CHANNEL(getLogUdp, "sal.socket.udp")
SAL_LOG_CHANNEL(getLogUdpWin, "sal.socket.udp.win")
SAL_LOG_CHANNEL(getLogLocal, "sal.win.socket")

namespace SAL {

namespace {

// Starts at 1, so that generation 0 can stand for a socket that has not yet had a handle.
std::atomic<uint32_t> g_handleGeneration{1};

// A function-local static is built on first use, so the lock also works when it is called during
// static initialisation elsewhere.
std::mutex& traceLock() {
  static std::mutex m;
  return m;
}
SocketTraceFile* g_processTrace = nullptr;  // holds one reference

// Everything other than IPv6 maps to AF_INET, so callers have to rule out an unknown type
// themselves.
int familyOf(Host::Type type) { return type == Host::IPv6 ? AF_INET6 : AF_INET; }

// Host -> sockaddr; false for a host of unknown type.
bool toSockaddr(const Host& host, sockaddr_storage& ss, socklen_t& len) {
  // Zeroing first leaves the IPv6 flow label and scope id at 0, as neither is set below.
  memset(&ss, 0, sizeof ss);
  if (host.getType() == Host::IPv4) {
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(host.getPort());
    // The address bytes are copied as they are and only the port is converted, so Host holds
    // addresses in network byte order. fromSockaddr relies on the same form.
    std::memcpy(&sin->sin_addr, host.getIPv4(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (host.getType() == Host::IPv6) {
    sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(host.getPort());
    std::memcpy(&sin6->sin6_addr, host.getIPv6(), 16);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// sockaddr -> Host; false (host cleared) for another family.
bool fromSockaddr(const sockaddr* sa, Host& host, bool withPort = true) {
  // Cleared up front, so a caller that ignores the result does not go on with an earlier address.
  host.clear();
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
    host.setIPv4(sin->sin_addr.s_addr, withPort ? ntohs(sin->sin_port) : 0);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    host.setIPv6(sin6->sin6_addr.s6_addr);
    host.setPort(withPort ? ntohs(sin6->sin6_port) : 0);
    return true;
  }
  return false;
}

std::atomic<int> g_startupCount{0};

}  // namespace

// ---------------------------------------------------------------------------
// The platform object: owns the operating-system handle.
class SocketImpl {
 public:
  explicit SocketImpl(int kind) : m_kind(kind) {}
  ~SocketImpl() {
    // A handle that was closed or detached before is -1 by now, and closeHandle then does nothing,
    // so the descriptor is not closed twice.
    closeHandle(m_kind == Socket::KindTCP);
    is_deleted = true;
  }

  int handle() const { return m_Socket.load(std::memory_order_acquire); }
  bool isValid() const { return handle() >= 0; }
  uint32_t generation() const { return m_generation.load(std::memory_order_acquire); }

  bool create(Host::Type type) {
    if (type != Host::IPv4 && type != Host::IPv6) {
      SAL_REPORT("nType==Host::IPv4 || nType==Host::IPv6");
      return false;
    }
    // Creating on top of a live handle is reported, but the old descriptor is closed first so that
    // it does not leak.
    if (isValid()) {
      SAL_REPORT("m_Socket == INVALID_SOCKET");
      closeHandle(m_kind == Socket::KindTCP);
    }
    // SOCK_CLOEXEC sets the flag in the same step as the creation, so a program started by another
    // thread at that moment cannot inherit the descriptor.
    const int fd = ::socket(familyOf(type), (m_kind == Socket::KindTCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                            m_kind == Socket::KindTCP ? IPPROTO_TCP : IPPROTO_UDP);
    if (fd < 0) {
      SAL_REPORT("m_Socket != INVALID_SOCKET");
      return false;
    }
    attach(fd);
    return true;
  }

  // The handle lock: every system call on the handle holds it shared (use(),
  // and the socket queue's epoll changes), every change of the handle
  // (attach, detach, close) holds it exclusively. So no call ever acts on a
  // handle that another thread closed meanwhile, whose number the system
  // may already have given to another socket.
  void attach(int fd) {
    std::unique_lock<std::shared_mutex> lock(m_handleLock);
    m_Socket.store(fd, std::memory_order_release);
    // A new number for each attached handle lets a caller notice that a descriptor was replaced
    // even when the system reused the same integer. Both values change under the exclusive lock,
    // so a holder of the shared lock sees a matching pair.
    m_generation.store(g_handleGeneration.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
  }

  // Gives up ownership without closing: the descriptor stays open and whoever knows its number has
  // to close it.
  int detach() {
    std::unique_lock<std::shared_mutex> lock(m_handleLock);
    return m_Socket.exchange(-1, std::memory_order_acq_rel);
  }

  void closeHandle(bool shutdownFirst) {
    // The shutdown first wakes a thread blocked in a call on the handle,
    // which the close then waits for.
    if (shutdownFirst) use([](int fd) { return ::shutdown(fd, SHUT_RDWR); });
    // Taking the lock exclusively waits for the calls running inside use() to return; new ones
    // then find -1 and fail with EBADF.
    std::unique_lock<std::shared_mutex> lock(m_handleLock);
    // The exchange hands the descriptor to one closer; a second call gets -1 and returns below.
    const int fd = m_Socket.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0) return;
    ::close(fd);
  }

  // Runs call(fd) with the handle held; its result, with errno as the call
  // left it. -1 (errno EBADF) when there is no handle.
  template <class Call>
  auto use(Call call) -> decltype(call(0)) {
    return useHeld<std::shared_lock<std::shared_mutex>>(call);
  }

  // As use(), with the handle held exclusively: for a call that re-targets
  // the socket (a UDP connect) while the socket queue may be changing its
  // epoll entry. The call must not block.
  template <class Call>
  auto useExclusive(Call call) -> decltype(call(0)) {
    return useHeld<std::unique_lock<std::shared_mutex>>(call);
  }

  // The lock type decides between shared and exclusive holding. The call must not come back to
  // use(), attach() or closeHandle() of the same object, since std::shared_mutex is not recursive
  // and the thread could block on itself.
  template <class Lock, class Call>
  auto useHeld(Call& call) -> decltype(call(0)) {
    decltype(call(0)) result;
    int error;
    {
      Lock lock(m_handleLock);
      const int fd = handle();
      if (fd < 0) {
        result = -1;
        error = EBADF;
      } else {
        result = call(fd);
        // Saved while the lock is still held, because releasing it may change errno. The value
        // means something only when the call reported failure.
        error = errno;
      }
    }
    errno = error;
    return result;
  }

  // Public because Socket::lockHandle and unlockHandle lock it from outside for code that makes
  // its own system calls on the handle.
  mutable std::shared_mutex m_handleLock;

  bool setBlocking(bool blocking) {
    // Reading and writing the flags happen in one use(), so both act on the same descriptor.
    return use([blocking](int fd) {
             const int fl = fcntl(fd, F_GETFL, 0);
             if (fl < 0) return -1;
             const int nfl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
             // Skips the second system call when the mode is already right, for instance on a
             // repeated setBlocking(false).
             return nfl == fl ? 0 : fcntl(fd, F_SETFL, nfl);
           }) == 0;
  }

  const int m_kind;
  bool is_deleted = false;

 private:
  std::atomic<int> m_Socket{-1};
  std::atomic<uint32_t> m_generation{0};
};

// ---------------------------------------------------------------------------
// Trace hooks

void setProcessSocketTrace(SocketTraceFile* trace) {
  // The new reference is taken before the old one is released, so setting the trace that is
  // already installed does not drop its last reference in between.
  if (trace) trace->addRef();
  SocketTraceFile* old;
  {
    std::lock_guard<std::mutex> lock(traceLock());
    old = g_processTrace;
    g_processTrace = trace;
  }
  // Released outside the lock, as this may be the last reference and the destructor should not run
  // with the trace lock held.
  if (old) old->release();
}

SmartPtr<SocketTraceFile> getProcessSocketTrace() {
  // Held while the SmartPtr is made, so setProcessSocketTrace cannot swap and release the object
  // in the middle.
  std::lock_guard<std::mutex> lock(traceLock());
  return SmartPtr<SocketTraceFile>(g_processTrace);
}

// ---------------------------------------------------------------------------
// Socket

Socket::Socket(Kind kind, Host::Type type, SocketTraceFile* trace)
    : m_kind(kind), m_nAddressType(type), m_traceFile(trace) {}

Socket::~Socket() {
  delete m_impl;
  m_impl = nullptr;
}

// The flag is set at the end of the TCPSocket and UDPSocket destructors, so a call arriving after
// that trips the assertion.
void Socket::checkNotDeleted() const { SAL_ASSERT_MSG(!is_deleted, "!is_deleted"); }

SmartPtr<SocketTraceFile> Socket::effectiveTrace() const {
  // A trace given to the constructor takes precedence over the process-wide one, which is looked
  // up again on each call and so may change during the socket's life.
  if (m_traceFile) return m_traceFile;
  return getProcessSocketTrace();
}

bool Socket::makeImpl(Host::Type type) {
  // The SocketImpl is made once and kept through close(), so a later create reuses the same object
  // and the same handle lock.
  if (!m_impl) m_impl = new SocketImpl(m_kind);
  if (!m_impl->create(type)) {
    setLastError(errno);
    return false;
  }
  return true;
}

int Socket::getHandle() const {
  checkNotDeleted();
  if (!m_impl) return m_kind == KindTCP ? -1 : 0;
  return m_impl->handle();
}

bool Socket::isValid() const {
  checkNotDeleted();
  return m_impl && m_impl->isValid();
}

uint32_t Socket::getHandleGeneration() const { return m_impl ? m_impl->generation() : 0; }

// To be paired with unlockHandle on the same thread. While it is held, attach, detach and close of
// this socket wait, so the holder must not call them itself.
void Socket::lockHandle() const {
  if (m_impl) m_impl->m_handleLock.lock_shared();
}

void Socket::unlockHandle() const {
  if (m_impl) m_impl->m_handleLock.unlock_shared();
}

void Socket::close() {
  checkNotDeleted();
  // Both state flags are cleared before the handle goes, so a socket that is closed and created
  // again does not start out as listening or connecting.
  m_listening.store(false, std::memory_order_release);
  m_connectPending.store(false, std::memory_order_release);
  if (m_impl) m_impl->closeHandle(m_kind == KindTCP);
}

bool Socket::shutdown() {
  checkNotDeleted();
  // A socket that was not created yet counts as shut down; one whose handle is already closed is
  // reported as a failure.
  if (!m_impl) return true;
  if (!m_impl->isValid()) {
    SAL_LOG_ERROR(getLogSocketWin, "shutdown(): invalid socket");
    return false;
  }
  if (m_impl->use([&](int fd) { return ::shutdown(fd, SHUT_RDWR); }) != 0) {
    setLastError(errno);
    return false;
  }
  return true;
}

// Afterwards this object no longer closes the descriptor. The number is not returned, so a caller
// that wants to keep using it has to fetch it with getHandle first.
void Socket::detach() {
  checkNotDeleted();
  if (m_impl) m_impl->detach();
}

// The second size is asked for even when the first fails, so one output may be filled in although
// the result is false.
bool Socket::getBufferSizes(int& receiveSize, int& sendSize) {
  bool ok = true;
  if (!getOption(SOL_SOCKET, SO_RCVBUF, receiveSize)) {
    SAL_REPORT("result == 0");
    ok = false;
  }
  if (!getOption(SOL_SOCKET, SO_SNDBUF, sendSize)) {
    SAL_REPORT("result == 0");
    ok = false;
  }
  return ok;
}

// A size of 0 leaves that buffer as it is. Linux doubles the value it is given for its own
// bookkeeping, so setting 8192 reads back as 16384 through getBufferSizes, within the system's
// limits.
bool Socket::setBufferSizes(int receiveSize, int sendSize) {
  bool ok = true;
  if (receiveSize != 0 && !setOption(SOL_SOCKET, SO_RCVBUF, receiveSize)) {
    SAL_REPORT("result == 0");
    ok = false;
  }
  if (sendSize != 0 && !setOption(SOL_SOCKET, SO_SNDBUF, sendSize)) {
    SAL_REPORT("result == 0");
    ok = false;
  }
  return ok;
}

bool Socket::setBlocking(bool blocking) {
  checkNotDeleted();
  return m_impl && m_impl->setBlocking(blocking);
}

bool Socket::bind(Host& host) {
  checkNotDeleted();
  if (!m_impl || !m_impl->isValid()) return false;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(host, ss, len)) return false;
  if (m_impl->use([&](int fd) { return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len); }) != 0) {
    setLastError(errno);
    SAL_LOG_WARN(getLogSocketWin, "bind to %s failed (%d)", host.toString().c_str(), errno);
    return false;
  }
  // With port 0 the system picks a port at bind time, so the port really in use is read back into
  // the caller's host.
  host.setPort(getLocal().getPort());
  return true;
}

bool Socket::bindToCellular() {
  checkNotDeleted();
  if (!m_impl || !m_impl->isValid()) return false;
  // A fixed public address stands for "somewhere outside"; it is never contacted.
  Host remote("192.0.2.1", 5060);
  Host local;
  // The third argument asks for the address of a cellular interface; the remote only decides the
  // address family here.
  if (!getLocalAddress(local, remote, true)) {
    SAL_LOG_WARN(getLogSocketWin, "no cellular interface for dummy remote %s", remote.toString(false).c_str());
    return false;
  }
  SAL_LOG_WARN(getLogSocketWin, "Using local address %s for dummy remote %s", local.toString(false).c_str(),
               remote.toString(false).c_str());
  // Pin the socket to the device where allowed (needs CAP_NET_RAW); binding
  // to the address alone is the fallback.
  const aString ifName = ConfigurationStore::getString("socket.3ginterface", "WWAN");
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (struct ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_name) continue;
      Host a;
      // Finds the interface that owns the chosen address. Ports are left out of the comparison, as
      // interface addresses carry none.
      if (fromSockaddr(i->ifa_addr, a, false) && a.isSameAddress(local)) {
        if (m_impl->use([&](int fd) {
              return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, i->ifa_name, strlen(i->ifa_name));
            }) != 0)
          SAL_LOG_INFO(getLogSocketWin, "SO_BINDTODEVICE %s not allowed (%d)", i->ifa_name, errno);
        break;
      }
    }
    freeifaddrs(ifs);
  }
  (void)ifName;
  // Port 0 leaves the choice of port to the system.
  local.setPort(0);
  return bind(local) && isValid();
}

// Returns the byte count, 0 when a TCP peer has closed its side, -2 when a non-blocking handle has
// nothing to read, and -1 on an error, after which the socket is closed.
int Socket::read(void* buffer, int size) {
  checkNotDeleted();
  SAL_ASSERT_MSG(buffer != nullptr, "pBuffer");
  if (!buffer || !m_impl || !m_impl->isValid()) return -1;
  for (;;) {
    const ssize_t n = m_impl->use([&](int fd) { return ::recv(fd, buffer, size > 0 ? size_t(size) : 0, 0); });
    if (n > 0) return int(n);
    if (n == 0) return 0;
    const int err = errno;
    setLastError(err);
    // For UDP this error reports that an earlier datagram met a closed port. It says nothing about
    // this socket's ability to go on, so it counts as nothing read.
    if (m_kind == KindUDP && err == ECONNREFUSED) return 0;
    if (err == EAGAIN || err == EWOULDBLOCK) return -2;
    if (err == EINTR) continue;  // a signal interrupted the call: try again
    SAL_LOG_WARN(getLogSocketWin, "Error %d %s", err, strerror(err));
    // The handle lock is free again here because use() has returned; close() needs it exclusively.
    close();
    return -1;
  }
}

int Socket::write(const void* buffer, int size, int& written) {
  checkNotDeleted();
  // Set before the first return, so the count is valid whatever the result.
  written = 0;
  if (!m_impl || !m_impl->isValid()) {
    SAL_LOG_WARN(getLogSocketWin, "attempted to write to an invalid socket");
    return -1;
  }
  if (size <= 0) return 0;
  const char* p = static_cast<const char*>(buffer);
  // Continues after a partial send. If 600 of 1000 bytes go out and the next send would block, the
  // result is -2 with written at 600, and the caller has to resume at offset 600 rather than send
  // the buffer again.
  while (written < size) {
    const ssize_t n =
        m_impl->use([&](int fd) { return ::send(fd, p + written, size_t(size - written), MSG_NOSIGNAL); });
    if (n >= 0) {
      written += int(n);
      continue;
    }
    const int err = errno;
    setLastError(err);
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      SAL_LOG_DEBUG(getLogSocketWin, "write(%p): This write would block", static_cast<void*>(this));
      return -2;
    }
    SAL_LOG_WARN(getLogSocketWin, "write(%p): Write failed with result %d (%d)", static_cast<void*>(this), int(n),
                 err);
    return -1;
  }
  return size;
}

Host Socket::getLocal() const {
  Host host;
  // Failures here and below give back a default Host, so callers test the type rather than an
  // error code.
  if (!m_impl || !m_impl->isValid()) return host;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (m_impl->use([&](int fd) { return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len); }) != 0) {
    SAL_LOG_WARN(getLogSocket, "getsockname() returned %d", errno);
    return host;
  }
  fromSockaddr(reinterpret_cast<sockaddr*>(&ss), host);
  return host;
}

int Socket::socketEventPreNotify(SocketMessage& message) {
  (void)message;
  return 0;
}

int Socket::getTTL() const {
  int ttl = -1;
  if (!isValid()) {
    SAL_REPORT("isValid()");
    return -1;
  }
  // IPv4 calls this the time to live and IPv6 the hop limit, each with its own level and option
  // name. The socket's address type therefore has to match its handle.
  const int level = m_nAddressType == Host::IPv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = m_nAddressType == Host::IPv6 ? IPV6_UNICAST_HOPS : IP_TTL;
  if (!getOption(level, name, ttl)) {
    SAL_REPORT("result == 0");
    return -1;
  }
  return ttl;
}

int Socket::setTTL(int ttl) {
  if (!isValid()) {
    SAL_REPORT("isValid()");
    return -1;
  }
  // A value below 1 is refused before it reaches the system; the result is 0 on success and -1
  // otherwise.
  if (ttl < 1) {
    SAL_REPORT("ttl > 0");
    return -1;
  }
  const int level = m_nAddressType == Host::IPv6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = m_nAddressType == Host::IPv6 ? IPV6_UNICAST_HOPS : IP_TTL;
  return setOption(level, name, ttl) ? 0 : -1;
}

bool Socket::getOption(int level, int name, int& value) const {
  if (!m_impl || !m_impl->isValid()) return false;
  socklen_t len = sizeof value;
  // On failure the reason goes to setLastError and the caller's value must not be used.
  if (m_impl->use([&](int fd) { return getsockopt(fd, level, name, &value, &len); }) != 0) {
    setLastError(errno);
    return false;
  }
  return true;
}

bool Socket::setOption(int level, int name, int value) {
  if (!m_impl || !m_impl->isValid()) return false;
  if (m_impl->use([&](int fd) { return setsockopt(fd, level, name, &value, sizeof value); }) != 0) {
    setLastError(errno);
    return false;
  }
  return true;
}

// Makes close wait up to this many seconds for unsent data. With 0 a TCP close drops unsent data
// and resets the connection, which is why accept() calls this only for values above 0.
bool Socket::setLinger(int seconds) {
  if (!isValid()) {
    SAL_REPORT("isValid()");
    return false;
  }
  linger l;
  l.l_onoff = 1;
  l.l_linger = seconds;
  return m_impl->use([&](int fd) { return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l); }) == 0;
}

// ---------------------------------------------------------------------------
// TCPSocket

TCPSocket::TCPSocket(Host::Type type, bool createNow, SocketTraceFile* trace) : Socket(KindTCP, type, trace) {
  // Looks for a tracer only when the handle is made right away; otherwise create() does it with
  // the flags it is given.
  SmartPtr<SocketTraceFile> t = effectiveTrace();
  if (createNow && t && t->isTracing(m_flags))
    m_tracer = t->newConnectionTracer(m_flags);
  else
    SAL_LOG_DEBUG(getLogTcp, "Tracing not enabled");
  if (createNow) makeImpl(type);
}

TCPSocket::~TCPSocket() {
  // Done before anything is torn down, so the default queue stops referring to this socket while
  // its handle and tracer still exist.
  if (SmartPtr<AbstractSocketQueue> q = SocketQueueManager::peekDefault()) q->UnregisterSocket(this);
  checkNotDeleted();
  // Owners are expected to close first. If they did not, the close is traced here while the tracer
  // still exists, since the base destructor knows nothing of it.
  if (isValid()) {
    SAL_LOG_WARN(getLogTcp, "~TCPSocket(): Socket still valid in destructor!");
    traceClose();
    if (m_impl) m_impl->closeHandle(true);
  }
  is_deleted = true;
  delete m_tracer;
  m_tracer = nullptr;
}

bool TCPSocket::createInstance(SmartPtr<TCPSocket>& out, Host::Type type, bool createNow, SocketTraceFile* trace) {
  // The output receives the new object even when the handle could not be made, so a false result
  // still leaves a socket whose create() can be called.
  out.attach(new TCPSocket(type, createNow, trace));
  return !createNow || out->isValid();
}

bool TCPSocket::fromHandle(SmartPtr<TCPSocket>& out, int handle) {
  SAL_REPORT("false");
  out.attach(new TCPSocket(Host::Unknown, false, nullptr));
  // A negative handle gives false, with an empty socket in out.
  if (handle < 0) return false;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    out->m_nAddressType = ss.ss_family == AF_INET6 ? Host::IPv6 : Host::IPv4;
  // From here on the new socket owns the descriptor and closes it with its own. The address type
  // stays unknown if getsockname failed above.
  out->m_impl = new SocketImpl(KindTCP);
  out->m_impl->attach(handle);
  return true;
}

void TCPSocket::traceClose() {
  if (m_tracer) m_tracer->writeClose();
}

void TCPSocket::close() {
  checkNotDeleted();
  // Traced before the base closes the handle, since afterwards isValid() is false. A second
  // close() therefore writes no second record.
  if (isValid()) traceClose();
  Socket::close();
}

bool TCPSocket::shutdown() {
  const bool ok = Socket::shutdown();
  // The base also reports success when there is no SocketImpl, and in that case no connection
  // existed whose end could be traced.
  if (ok && m_impl) traceClose();
  return ok;
}

int TCPSocket::read(void* buffer, int size) {
  const int n = Socket::read(buffer, size);
  if (m_tracer) {
    // Data is traced as incoming. Both 0 and -1 are recorded as the remote side closing, while -2
    // leaves no record because the connection goes on.
    if (n > 0)
      m_tracer->writeData(false, buffer, n);
    else if (n == 0 || n == -1)
      m_tracer->writeRemoteClose();
  }
  return n;
}

// Asks how many bytes can be read at once without blocking. No handle and a failed query both give
// 0, so 0 is no proof that the connection is idle.
int TCPSocket::getPendingInput() const {
  if (!m_impl || !m_impl->isValid()) return 0;
  int pending = 0;
  if (m_impl->use([&](int fd) { return ::ioctl(fd, FIONREAD, &pending); }) != 0) return 0;
  return pending > 0 ? pending : 0;
}

int TCPSocket::write(const void* buffer, int size, int& written) {
  const int n = Socket::write(buffer, size, written);
  // Uses written rather than the result: after a partial send that ended in -2 or -1, the bytes
  // that did go out still appear in the trace.
  if (m_tracer && written > 0) m_tracer->writeData(true, buffer, written);
  return n;
}

bool TCPSocket::create(Host::Type type, uint32_t flags) {
  checkNotDeleted();
  if (!((m_nAddressType == Host::Unknown || m_nAddressType == type) && type != Host::Unknown))
    SAL_REPORT("(m_nAddressType==Host::Unknown || m_nAddressType==nType) && nType!=Host::Unknown");
  SocketConnectionTracer* old = nullptr;
  // A tracer that is still in its connecting phase is kept, so creating the handle anew during
  // that phase continues the same record. Otherwise a new tracer replaces it if tracing is on.
  if (!m_tracer || !m_tracer->isConnecting()) {
    SmartPtr<SocketTraceFile> t = effectiveTrace();
    if (t && t->isTracing(flags)) {
      old = m_tracer;
      m_tracer = t->newConnectionTracer(flags);
    } else if (!m_tracer) {
      SAL_LOG_DEBUG(getLogTcp, "Tracing not enabled");
    }
  }
  m_listening.store(false, std::memory_order_release);
  m_connectPending.store(false, std::memory_order_release);
  // The new type is stored before the handle is made, because getTTL and setTTL choose their
  // option by it.
  m_nAddressType = type;
  m_flags = flags;
  const bool ok = makeImpl(type);
  // The replaced tracer is deleted only after makeImpl has dealt with the former handle.
  delete old;
  return ok;
}

bool TCPSocket::asyncConnect(const Host& host, AbstractSocketQueue* queue, SocketHandler* handler) {
  checkNotDeleted();
  SmartPtr<AbstractSocketQueue> q(queue);
  if (!q) q = SocketQueueManager::getDefault();
  if (m_tracer) {
    m_tracer->setRemote(host);
    m_tracer->writeSyn();
  }
  if (!m_impl || !m_impl->isValid()) return false;
  // Has to precede connect, which would otherwise hold the caller until the connection stands or
  // fails.
  m_impl->setBlocking(false);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(host, ss, len)) {
    SAL_LOG_WARN(getLogTcpWin, "Connect returned socket error %d", EAFNOSUPPORT);
    return false;
  }
  int rc;
  do {
    rc = m_impl->use([&](int fd) { return ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len); });
  } while (rc != 0 && errno == EINTR);
  // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and its
  // outcome is seen later through the queue.
  if (rc != 0 && errno != EINPROGRESS) {
    setLastError(errno);
    SAL_LOG_WARN(getLogTcpWin, "Connect returned socket error %d", errno);
    return false;
  }
  if (!q) {
    SAL_REPORT("0");
    return false;
  }
  // Set before registering, because the queue may handle an event of this socket on another thread
  // as soon as RegisterSocket has it.
  m_connectPending.store(true, std::memory_order_release);
  q->RegisterSocket(handler, this, true);
  onConnect();
  return true;
}

bool TCPSocket::connectBlocking(const Host& host, int retries, int timeoutMs) {
  if (!m_impl || !m_impl->isValid()) {
    SAL_REPORT("m_Socket != INVALID_SOCKET");
    return false;
  }
  if (retries < 1) {
    SAL_REPORT("nRetries>0");
    return false;
  }
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(host, ss, len)) return false;
  // The connect is made non-blocking so that the wait can be limited by poll; a blocking connect
  // would follow the system's own, much longer timeout.
  m_impl->setBlocking(false);
  // The timeout applies to each attempt: 3 retries with 2000 ms can take about 6 seconds when none
  // is answered. The same descriptor serves all attempts.
  for (int attempt = 0; attempt < retries; ++attempt) {
    if (attempt == 0)
      SAL_LOG_DEBUG(getLogTcpWin, "connecting, retry #%d", attempt);
    else
      SAL_LOG_INFO(getLogTcpWin, "connecting, retry #%d", attempt);
    int rc;
    do {
      rc = m_impl->use([&](int fd) { return ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len); });
    } while (rc != 0 && errno == EINTR);
    const int fd = m_impl->handle();
    if (rc != 0) {
      const int err = errno;
      setLastError(err);
      // EALREADY means that the attempt of an earlier round is still under way, so this round
      // waits for it instead of treating it as a failure.
      if (err != EINPROGRESS && err != EALREADY) {
        SAL_LOG_WARN(getLogTcpWin, "connect error %d (not WSAEWOULDBLOCK)", err);
        continue;
      }
      if (attempt == 0)
        SAL_LOG_DEBUG(getLogTcpWin, "connect WSAEWOULDBLOCK");
      else
        SAL_LOG_WARN(getLogTcpWin, "connect WSAEWOULDBLOCK");
      pollfd pfd{fd, POLLOUT, 0};
      // Any negative timeout is turned into -1, which poll takes as no limit.
      const int pr = ::poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
      if (pr == 0) {
        SAL_LOG_WARN(getLogTcpWin, "connect timed out");
        continue;
      }
      if (pr < 0) continue;
      int soError = 0;
      socklen_t sl = sizeof soError;
      // The socket becomes writable after a failed attempt as well as after a successful one;
      // SO_ERROR tells them apart, with 0 for connected.
      if (m_impl->use([&](int held) { return getsockopt(held, SOL_SOCKET, SO_ERROR, &soError, &sl); }) != 0) {
        SAL_LOG_WARN(getLogTcpWin, "WSAEnumNetworkEvents failed");
        continue;
      }
      if (soError != 0) {
        setLastError(soError);
        SAL_LOG_WARN(getLogTcpWin, "error: wsane.iErrorCode[FD_CONNECT_BIT]");
        continue;
      }
    }
    // Callers of the blocking connect get a blocking handle. asyncConnect, in contrast, leaves its
    // handle non-blocking.
    m_impl->setBlocking(true);
    return true;
  }
  SAL_LOG_WARN(getLogTcpWin, "failed to connect in %d retries", retries);
  return false;
}

bool TCPSocket::connect(const Host& host, int retries, int timeoutMs) {
  checkNotDeleted();
  // One record of the attempt is written however many retries follow, and the established record
  // comes only after success.
  if (m_tracer) {
    m_tracer->setRemote(host);
    m_tracer->writeSyn();
  }
  if (!connectBlocking(host, retries, timeoutMs)) return false;
  onConnect();
  if (m_tracer) m_tracer->writeEstablished();
  return true;
}

bool TCPSocket::connect(const char* hostText, uint16_t port, int retries, int timeoutMs) {
  Host host;
  // Accepts at most one host from the text; zero results means it could not be parsed. The port
  // argument then replaces whatever port the text carried.
  if (!hostText || _parseHostPort(hostText, &host, 1, HOST_FAMILY_ANY, 0) == 0) return false;
  host.setPort(port);
  return connect(host, retries, timeoutMs);
}

bool TCPSocket::listen(int backlog) {
  checkNotDeleted();
  if (!m_impl || !m_impl->isValid()) {
    SAL_REPORT("m_Socket != INVALID_SOCKET");
    return false;
  }
  if (m_impl->use([&](int fd) { return ::listen(fd, backlog); }) != 0) {
    setLastError(errno);
    return false;
  }
  // Set only after the system accepted the call, so a failed listen leaves the flag as it was.
  m_listening.store(true, std::memory_order_release);
  return true;
}

// Takes one waiting connection into newSocket, which the caller provides and keeps. On failure
// error receives -2 when no connection is waiting on a non-blocking handle and -1 otherwise.
bool TCPSocket::accept(TCPSocket* newSocket, Host& peer, int lingerSeconds, int* error) {
  checkNotDeleted();
  if (!newSocket) return false;
  if (!m_impl || !m_impl->isValid()) {
    SAL_REPORT("m_Socket != INVALID_SOCKET");
    if (error) *error = -1;
    return false;
  }
  peer.clear();
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int fd;
  do {
    // On Linux the accepted descriptor does not inherit the listener's non-blocking mode, and only
    // close-on-exec is asked for here, so the new socket starts out blocking.
    fd = m_impl->use([&](int held) { return ::accept4(held, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC); });
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    setLastError(errno);
    if (error) *error = (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    return false;
  }
  // The accepted connection replaces whatever handle the new socket held.
  if (newSocket->isValid()) {
    SAL_REPORT("!isValid()");
    // Closes the old connection before the new descriptor is attached; attach() only overwrites
    // the number and would leave the old descriptor open.
    newSocket->m_impl->closeHandle(true);
  }
  if (!newSocket->m_impl) newSocket->m_impl = new SocketImpl(KindTCP);
  newSocket->m_impl->attach(fd);
  // Type and flags come from the listener; the flags also decide below whether the new connection
  // is traced.
  newSocket->m_nAddressType = m_nAddressType;
  newSocket->m_flags = m_flags;
  newSocket->m_listening.store(false, std::memory_order_release);
  newSocket->m_connectPending.store(false, std::memory_order_release);
  if (!fromSockaddr(reinterpret_cast<sockaddr*>(&ss), peer)) SAL_REPORT("false");
  // Needs the attached handle, so it cannot be moved above attach().
  if (lingerSeconds > 0) newSocket->setLinger(lingerSeconds);

  SmartPtr<SocketTraceFile> t = newSocket->effectiveTrace();
  if (t && t->isTracing(newSocket->m_flags)) {
    // A socket object used again for another connection drops the record of the former one.
    delete newSocket->m_tracer;
    newSocket->m_tracer = t->newConnectionTracer(newSocket->m_flags);
    if (newSocket->m_tracer) {
      const Host local = getLocal();
      SAL_LOG_DEBUG(getLogTcp, "%s => %s", peer.toString().c_str(), local.toString().c_str());
      newSocket->m_tracer->setEndpoints(local, peer);
      newSocket->m_tracer->writeAccepted();
    }
  }
  // Called last, when the handle, flags and tracer of the new socket are all in place.
  newSocket->onConnect();
  return true;
}

Host TCPSocket::getPeer() const {
  Host host = getPeerWithPort();
  // Gives the address alone, so two connections from the same machine compare equal;
  // getPeerWithPort keeps them apart.
  host.setPort(0);
  return host;
}

Host TCPSocket::getPeerWithPort() const {
  Host host;
  if (!m_impl || !m_impl->isValid()) return host;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (m_impl->use([&](int fd) { return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len); }) != 0) {
    SAL_LOG_WARN(getLogSocket, "getpeername() returned %d", errno);
    return host;
  }
  fromSockaddr(reinterpret_cast<sockaddr*>(&ss), host);
  return host;
}

// ---------------------------------------------------------------------------
// UDPSocket

UDPSocket::UDPSocket(Host::Type type, bool createNow, SocketTraceFile* trace) : Socket(KindUDP, type, trace) {
  // The time to live is an option of the handle, so it can be set only once makeImpl has
  // succeeded.
  if (createNow && makeImpl(type)) applyConfiguredTtl();
}

UDPSocket::~UDPSocket() {
  // Unregistered first, so the default queue no longer refers to the socket when its handle is
  // closed below.
  if (SmartPtr<AbstractSocketQueue> q = SocketQueueManager::peekDefault()) q->UnregisterSocket(this);
  checkNotDeleted();
  if (isValid()) {
    SAL_LOG_WARN(getLogUdp, "~UDPSocket(): Socket still valid in destructor!");
    Socket::close();
  }
  is_deleted = true;
  SAL_LOG_DEBUG(getLogUdp, "~UDPSocket(%p)", static_cast<void*>(this));
}

bool UDPSocket::createInstance(SmartPtr<UDPSocket>& out, Host::Type type, bool createNow, SocketTraceFile* trace) {
  out.attach(new UDPSocket(type, createNow, trace));
  return !createNow || out->isValid();
}

void UDPSocket::applyConfiguredTtl() {
  const int ttl = ConfigurationStore::getInt("udp.ttl", -1);
  // The default of -1 and other values below 1 leave the system's own time to live in place.
  if (ttl >= 1) setTTL(ttl);
}

bool UDPSocket::create(Host::Type type, uint32_t flags) {
  checkNotDeleted();
  if (m_impl) return m_impl->create(type);
  m_nAddressType = type;
  m_flags = flags;
  if (!makeImpl(type)) return false;
  applyConfiguredTtl();
  // DSCP in the upper six bits of the TOS byte or traffic class.
  int tos = 0;
  // The emergency class wins when both flags are set. The shift moves the code point past the two
  // low bits used for congestion marks: 46 becomes 184 and 34 becomes 136.
  if (flags & CLASS_EMERGENCY) {
    tos = 46 << 2;  // EF
  } else if (flags & CLASS_MEDIA) {
    tos = 34 << 2;  // AF41
  }
  if (tos != 0) {
    const bool v6 = type == Host::IPv6;
    // A refused marking is only logged, since the socket works without it.
    if (!setOption(v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, tos))
      SAL_LOG_DEBUG(getLogUdp, "Could not set the traffic class %d", tos);
  }
  return true;
}

bool UDPSocket::bind(Host& host) {
  if (host.getType() == Host::Unknown) return false;
  if (!Socket::bind(host)) return false;
  // Remembers the address after the bind, when the port chosen by the system is known, for use in
  // traces.
  setLocalHost(getLocal());
  return true;
}

bool UDPSocket::bindToCellular() {
  if (!Socket::bindToCellular()) return false;
  setLocalHost(getLocal());
  return true;
}

bool UDPSocket::connect(const Host& host) {
  checkNotDeleted();
  if (!m_impl || !m_impl->isValid()) return false;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(host, ss, len)) return false;
  // Connecting a datagram socket sends nothing. It fixes the default destination for write(),
  // limits reception to that peer and makes the system choose a local address.
  if (m_impl->useExclusive([&](int fd) { return ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len); }) != 0 &&
      errno != EINPROGRESS && errno != EAGAIN) {
    setLastError(errno);
    SAL_LOG_WARN(getLogUdpWin, "Connect returned socket error %d", errno);
    return false;
  }
  // Read again because the connect may have replaced an unspecified local address with a concrete
  // one. m_remote is what write() shows as the destination in the trace.
  setLocalHost(getLocal());
  m_remote = host;
  return true;
}

// A traced datagram is traced before it is handed to the system: once sent,
// its answer can be received and traced by another thread, and a trace
// written after the send could then show the answer before what it answers.
// Trace and send are one step under the send lock, so a datagram another
// thread has seen in the trace goes out before anything it then sends here.
int UDPSocket::write(const void* buffer, int size, int& written) {
  // An empty datagram, an invalid socket or the TRACE_NEVER flag goes straight to the send below.
  if (size > 0 && m_impl && m_impl->isValid() && (m_flags & TRACE_NEVER) == 0) {
    SmartPtr<SocketTraceFile> t = effectiveTrace();
    if (t && t->isTracing(m_flags)) {
      MutexLock sending(m_sendLock);
      t->traceDatagram(getLocalHost(), m_remote, buffer, size, (m_flags & TRACE_NO_FLUSH) == 0);
      return Socket::write(buffer, size, written);
    }
  }
  return Socket::write(buffer, size, written);
}

bool UDPSocket::sendTo(const Host& host, const void* buffer, int size) {
  checkNotDeleted();
  SmartPtr<SocketTraceFile> t = effectiveTrace();
  if (t && t->isTracing(m_flags)) {
    // Order of locks: m_sendLock first, then m_localLock inside tracedLocal. Code that took them
    // the other way round could deadlock with this.
    MutexLock sending(m_sendLock);
    const Host local = tracedLocal(&host);
    // The record is left out when no local address can be found, but the datagram is sent all the
    // same.
    if (local.getType() != Host::Unknown) t->traceDatagram(local, host, buffer, size, (m_flags & TRACE_NO_FLUSH) == 0);
    return sendUntraced(host, buffer, size);
  }
  return sendUntraced(host, buffer, size);
}

bool UDPSocket::sendUntraced(const Host& host, const void* buffer, int size) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(host, ss, len)) {
    SAL_REPORT("false");
    return false;
  }
  if (!m_impl || !m_impl->isValid() || size < 0) return false;
  ssize_t n;
  // Only an interrupted call is repeated. A full send buffer on a non-blocking handle makes the
  // result false, and the datagram is not queued for later.
  do {
    n = m_impl->use([&](int fd) {
      return ::sendto(fd, buffer, size_t(size), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    });
  } while (n < 0 && errno == EINTR);
  if (n < 0) setLastError(errno);
  // A datagram of size 0 is valid and gives true, since sendto then returns 0.
  return n == size;
}

void UDPSocket::setLocalHost(const Host& local) {
  MutexLock lock(m_localLock);
  m_local = local;
}

// Gives the local address to show in a trace. With a destination it also resolves an address that
// is still unspecified, as on a socket bound to all interfaces.
Host UDPSocket::tracedLocal(const Host* towards) {
  MutexLock lock(m_localLock);
  if (m_local.getType() == Host::Unknown || (towards && m_local.isEmpty())) {
    Host local = getLocal();
    // The route lookup gives an address without a port, so the port comes from this socket: bound
    // to all interfaces on port 5060, it is shown as the address used towards the destination,
    // with port 5060.
    if (towards && local.isEmpty() && getLocalAddress(local, *towards)) local.setPort(getLocal().getPort());
    // Kept in m_local, so later datagrams do not repeat the lookup. The first destination thus
    // decides which address the trace shows from then on.
    if (local.getType() != Host::Unknown || !towards) m_local = local;
  }
  return m_local;
}

int UDPSocket::sendTo(uint32_t ipv4Address, uint16_t port, const void* buffer, int size) {
  SAL_REPORT("false");
  Host host;
  host.setIPv4(ipv4Address, port);
  SmartPtr<SocketTraceFile> t = effectiveTrace();
  const Host local = getLocalHost();
  if (t && t->isTracing(m_flags) && local.getType() != Host::Unknown)
    t->traceDatagram(local, host, buffer, size, (m_flags & TRACE_NO_FLUSH) == 0);
  return 0;
}

int UDPSocket::receiveFrom(Host& sender, void* buffer, int size) { return receiveFrom(sender, buffer, size, nullptr); }

int UDPSocket::receiveFrom(Host& sender, void* buffer, int size, int64_t* arrivalMs) {
  checkNotDeleted();
  sender.clear();
  // Stays 0 when the system delivers no timestamp with the datagram.
  if (arrivalMs) *arrivalMs = 0;
  if (!m_impl || !m_impl->isValid() || !buffer || size < 0) return -1;
  bool retried = false;
  for (;;) {
    // The header is built anew in each round, because recvmsg overwrites its name and control
    // lengths.
    sockaddr_storage ss;
    iovec iov{buffer, size_t(size)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr hdr{};
    hdr.msg_name = &ss;
    hdr.msg_namelen = sizeof ss;
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = arrivalMs ? control : nullptr;
    hdr.msg_controllen = arrivalMs ? sizeof control : 0;
    // MSG_TRUNC answers the datagram's real length, so an oversized one is seen.
    // MSG_DONTWAIT: a read never blocks, whatever mode the handle is in (a read
    // event can be stale: the datagram gone, or the socket re-created and not
    // yet registered), since it holds the handle lock that close() waits for.
    const ssize_t n = m_impl->use([&](int fd) { return ::recvmsg(fd, &hdr, MSG_TRUNC | MSG_DONTWAIT); });
    if (n >= 0 && arrivalMs) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
        // The length is checked too, so a shorter control message is not read as a full timeval.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
          timeval tv;
          // Copied out because the control data need not be aligned for a timeval. Seconds 2 and
          // microseconds 345678 give an arrival time of 2345 ms.
          std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
          *arrivalMs = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
        }
      }
    }
    if (n >= 0) {
      // With MSG_TRUNC a 2000-byte datagram read into 1500 bytes gives n = 2000. The cut-off
      // content is dropped and 0 returned, as if nothing had arrived.
      if (n > size) {
        SAL_LOG_WARN(getLogUdpWin,
                     "receive(): UDP datagram received was larger than the buffer size (%d). Datagram will be ignored",
                     size);
        return 0;
      }
      if (n > 0 && !fromSockaddr(reinterpret_cast<sockaddr*>(&ss), sender))
        SAL_LOG_WARN(getLogUdpWin, "receive(): Unsupported address family %d", int(ss.ss_family));
      // Datagrams without a usable sender address are passed to the caller but not traced.
      if (n > 0 && sender.getType() != Host::Unknown && !(sender.isEmpty() && sender.getPort() == 0)) {
        SmartPtr<SocketTraceFile> t = effectiveTrace();
        if (t && t->isTracing(m_flags)) {
          t->traceDatagram(sender, tracedLocal(nullptr), buffer, int(n), (m_flags & TRACE_NO_FLUSH) == 0);
        }
      }
      return int(n);
    }
    const int err = errno;
    setLastError(err);
    if (err == EINTR) continue;
    // Nothing waiting, or a report that an earlier datagram was refused, gives 0 here, where
    // receiveDatagram gives -2. An empty datagram also gives 0.
    if (err == ECONNREFUSED || err == EAGAIN || err == EWOULDBLOCK) return 0;
    // One EINVAL per call is logged and the read repeated; a second one falls through to the error
    // path, which closes the socket.
    if (err == EINVAL && !retried) {
      SAL_LOG_WARN(getLogUdpWin, "receive(): Error %d %s (absorbed once)", err, "");
      retried = true;
      continue;
    }
    SAL_LOG_WARN(getLogUdpWin, "receive(): Error %d %s", err, strerror(err));
    Socket::close();
    return -1;
  }
}

// Differs from receiveFrom in three ways: the handle's own mode decides whether it blocks, a
// datagram larger than the buffer is cut to size without notice, and an error returns -1 but
// leaves the socket open.
int UDPSocket::receiveDatagram(Host& sender, void* buffer, int size) {
  checkNotDeleted();
  sender.clear();
  if (!m_impl || !m_impl->isValid() || !buffer || size < 0) return -1;
  for (;;) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const ssize_t n = m_impl->use(
        [&](int fd) { return ::recvfrom(fd, buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&ss), &len); });
    if (n >= 0) {
      if (len > 0) fromSockaddr(reinterpret_cast<sockaddr*>(&ss), sender);
      if (n > 0 && sender.getType() != Host::Unknown) {
        SmartPtr<SocketTraceFile> t = effectiveTrace();
        if (t && t->isTracing(m_flags)) {
          t->traceDatagram(sender, tracedLocal(nullptr), buffer, int(n), (m_flags & TRACE_NO_FLUSH) == 0);
        }
      }
      return int(n);
    }
    const int err = errno;
    setLastError(err);
    if (err == EINTR) continue;
    if (err == ECONNREFUSED || err == EAGAIN || err == EWOULDBLOCK) return -2;
    return -1;
  }
}

bool UDPSocket::setBroadcast(bool on) {
  if (!isValid()) {
    SAL_REPORT("isValid()");
    return false;
  }
  return setOption(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Socket layer start and stop. Berkeley sockets need no start; the count is
// kept so the service layer's pairing stays checkable.

bool socketStartup() {
  g_startupCount.fetch_add(1);
  return true;
}

void socketCleanup() {
  // Lowers the count by one but not below 0, so a cleanup without a startup has no effect. A
  // failed exchange reloads c, and the loop tests it again before the next try.
  int c = g_startupCount.load();
  while (c > 0 && !g_startupCount.compare_exchange_weak(c, c - 1)) {
  }
}

int socketStartupCount() { return g_startupCount.load(); }

// ---------------------------------------------------------------------------
// Local addresses

namespace {

bool containsNoCase(const char* text, const char* part) {
  // An empty part matches nothing, so an empty configured interface name selects no interface
  // rather than all of them.
  if (!text || !part || !*part) return false;
  const size_t n = strlen(part);
  // Tries each start position: "WWAN" is found in "wwan0" at the first one. Near the end of the
  // text the comparison stops at the terminator and fails.
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, part, n) == 0) return true;
  return false;
}

}  // namespace

bool getLocalAddress(Host& local, const Host& remote, bool cellular) {
  if (remote.getType() == Host::Unknown) {
    local.clear();
    SAL_LOG_WARN(getLogLocal, "Remote host type is unknown");
    return false;
  }
  SAL_LOG_DEBUG(getLogLocal, "Remote=%s, cellular=%d", remote.toString().c_str(), int(cellular));
  local = Host(remote.getType());

  if (!cellular) {
    // The route the system would take: a connected datagram socket tells the
    // source address without sending anything.
    const int fd = ::socket(familyOf(remote.getType()), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    Host target = remote;
    // A missing port is filled in so that the target is complete; as nothing is sent, the number
    // reaches nobody.
    if (target.getPort() == 0) target.setPort(9);
    sockaddr_storage ss;
    socklen_t len = 0;
    toSockaddr(target, ss, len);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      sockaddr_storage ls;
      socklen_t ll = sizeof ls;
      // The port is left out because it belongs to this temporary socket and would mislead a
      // caller who wants the address.
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &ll) == 0 &&
          fromSockaddr(reinterpret_cast<sockaddr*>(&ls), local, false))
        ok = !local.isEmpty();
    } else {
      SAL_LOG_WARN(getLogLocal, "no route towards %s (%d)", remote.toString(false).c_str(), errno);
    }
    ::close(fd);
    // On failure the result keeps the requested family but no address, so a half-filled answer
    // does not reach the caller.
    if (!ok) local = Host(remote.getType());
    return ok;
  }

  const aString ifName = ConfigurationStore::getString("socket.3ginterface", "WWAN");
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    SAL_LOG_WARN(getLogLocal, "getifaddrs() failed");
    local.clear();
    return false;
  }
  bool found = false;
  // Takes the first interface of the right family whose name contains the configured text, that is
  // up and has an address. Later matches are not looked at.
  for (struct ifaddrs* i = ifs; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family != familyOf(remote.getType())) continue;
    if (!containsNoCase(i->ifa_name, ifName.c_str())) {
      SAL_LOG_DEBUG(getLogLocal, "Interface '%s' is not a cellular interface", i->ifa_name);
      continue;
    }
    if (!(i->ifa_flags & IFF_UP)) {
      SAL_LOG_INFO(getLogLocal, "Interface %s is down", i->ifa_name);
      continue;
    }
    Host a;
    if (fromSockaddr(i->ifa_addr, a, false) && !a.isEmpty()) {
      SAL_LOG_INFO(getLogLocal, "Interface '%s' matched cellular interface by name", i->ifa_name);
      local = a;
      found = true;
    } else {
      SAL_LOG_INFO(getLogLocal, "Interface '%s' matched cellular interface by name, but has no valid address",
                   i->ifa_name);
    }
  }
  freeifaddrs(ifs);
  // Unlike the route lookup above, a failed search here clears the family as well.
  if (!found) local.clear();
  return found;
}

bool getLocalAddresses(Array<Host>& out) {
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return false;
  bool any = false;
  for (struct ifaddrs* i = ifs; i; i = i->ifa_next) {
    // Collects IPv4 addresses only. The entries are added to what out already holds, and the
    // result is false when none was found.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    Host h;
    if (fromSockaddr(i->ifa_addr, h, false)) {
      out.add(h);
      any = true;
    }
  }
  freeifaddrs(ifs);
  return any;
}

bool isLocalAddress(const Host& host) {
  if (host.getType() == Host::Unknown) return false;
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return false;
  bool found = false;
  for (struct ifaddrs* i = ifs; i && !found; i = i->ifa_next) {
    // Loopback addresses count as local here, though getLocalAddresses leaves them out. Interfaces
    // that are down do not count.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    Host h;
    if (fromSockaddr(i->ifa_addr, h, false) && h.isSameAddress(host)) found = true;
  }
  freeifaddrs(ifs);
  return found;
}

uint16_t getRandomPort() {
  uint32_t port = Math::random16();
  // Moves the ends of the range inwards: 0 becomes 1024, 1024 becomes 2048 and 65535 becomes
  // 65487, so results lie from 1024 to 65487. Whether the port is free is not checked, so a bind
  // may still fail.
  if (port <= 1024)
    port += 1024;
  else if (port > 65487)
    port -= 48;
  return uint16_t(port);
}

}  // namespace SAL
