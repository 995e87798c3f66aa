#pragma once
// TCP and UDP sockets: reference-counted wrappers around one operating-system
// socket each, driven by the socket queue (SAL/OS/SocketQueue.h) once they are
// registered with it. Also here: the socket layer's start/stop count, the
// choice of the local address towards a remote (including the cellular
// interface), the random local port, and the hooks through which the
// packet-capture trace sees what the sockets send and receive.
//
// Result codes of read and write (the contract with the stream clients):
//   > 0  bytes transferred
//     0  closed (read) / nothing to write
//    -1  failed (read: the socket has been closed)
//    -2  would block: try again after the next socket-queue event
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

class AbstractSocketQueue;
class SocketHandler;
struct SocketMessage;
class SocketImpl;  // the platform object (Socket.cpp)

// ---------------------------------------------------------------------------
// Trace hooks. The packet-capture trace implements these two interfaces; the
// sockets call them and know nothing else of the capture file.

// One traced TCP connection (owned by its socket).
class SocketConnectionTracer {
 public:
  virtual ~SocketConnectionTracer() = default;
  // True while a connection is being set up (SYN written, not yet established).
  virtual bool isConnecting() const = 0;
  virtual void setRemote(const Host& remote) = 0;
  virtual void setEndpoints(const Host& local, const Host& remote) = 0;
  // Outgoing connection: SYN before the connect, establishment after it.
  virtual void writeSyn() = 0;
  virtual void writeEstablished() = 0;
  // Accepted connection (the whole three-way handshake).
  virtual void writeAccepted() = 0;
  // Payload in either direction.
  virtual void writeData(bool outgoing, const void* data, int size) = 0;
  // The connection's end (FIN); later calls do nothing.
  virtual void writeClose() = 0;
  // The peer ended the connection, or reading from it failed: the peer's FIN
  // comes first.
  virtual void writeRemoteClose() { writeClose(); }
};

// A trace file. `flags` are a socket's trace flags (Socket::TraceFlags).
class SocketTraceFile : public virtual RefCounter {
 public:
  // True when traffic of a socket with these flags is to be traced.
  virtual bool isTracing(uint32_t flags) = 0;
  // A new tracer for one TCP connection (null when none can be made).
  virtual SocketConnectionTracer* newConnectionTracer(uint32_t flags) = 0;
  // One UDP datagram; `flush` false leaves the file unflushed.
  virtual void traceDatagram(const Host& from, const Host& to, const void* data, int size, bool flush) = 0;
};

// The process-wide trace, used by sockets made without a trace file of their
// own. Null (the default) traces nothing.
void setProcessSocketTrace(SocketTraceFile* trace);
SmartPtr<SocketTraceFile> getProcessSocketTrace();

// ---------------------------------------------------------------------------

class Socket : public virtual RefCounter {
 public:
  enum Kind : int32_t { KindUDP = 1, KindTCP = 2 };
  enum TraceFlags : uint32_t {
    TRACE_NEVER = 1,     // never trace this socket
    TRACE_NO_FLUSH = 2,  // do not flush the trace after each UDP frame
  };
  // Traffic classes of UDP sockets, given with the trace flags at creation.
  enum ClassFlags : uint32_t {
    CLASS_MEDIA = 1024,       // DSCP AF41 (interactive video)
    CLASS_EMERGENCY = 16384,  // DSCP EF (emergency calls)
  };

  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The operating-system handle; without one -1 (TCP) or 0 (UDP).
  virtual int getHandle() const;
  virtual bool isValid() const;
  // Closes the handle (TCP: after shutting both directions down).
  virtual void close();
  // Shuts both directions down; true on success (and without a platform socket).
  virtual bool shutdown();
  // Forgets the handle without closing it.
  virtual void detach();
  virtual bool getBufferSizes(int& receiveSize, int& sendSize);
  // Sets each size that is not 0.
  virtual bool setBufferSizes(int receiveSize, int sendSize);
  virtual bool setBlocking(bool blocking);
  // Binds to the host's address and port; on success the host's port becomes
  // the port actually bound.
  virtual bool bind(Host& host);
  // Binds to the local address of the cellular interface (configuration key
  // "socket.3ginterface", an interface name), pinning the socket to that
  // device where the system allows it.
  virtual bool bindToCellular();
  // See the result codes above.
  virtual int read(void* buffer, int size);
  // Sends everything it can; `written` counts what went out (also on -2).
  virtual int write(const void* buffer, int size, int& written);
  // Local address and port; an empty host when it cannot be read.
  virtual Host getLocal() const;
  // Called by stream clients before they handle a socket-queue event; the
  // plain sockets answer 0, a secure socket may answer 4 (write wanted).
  virtual int socketEventPreNotify(SocketMessage& message);
  virtual bool isSecure() const { return false; }

  int getKind() const { return m_kind; }
  Host::Type getAddressType() const { return m_nAddressType; }
  uint32_t getFlags() const { return m_flags; }
  void setFlags(uint32_t flags) { m_flags = flags; }
  // The trace file of this socket; null means the process-wide trace.
  SmartPtr<SocketTraceFile> getTraceFile() const { return m_traceFile; }
  void setTraceFile(SocketTraceFile* trace) { m_traceFile = trace; }

  // Platform options (report an invalid socket as "isValid()").
  int getTTL() const;  // -1 when it cannot be read
  // 0 on success; a TTL below 1 is reported and refused.
  int setTTL(int ttl);
  bool getOption(int level, int name, int& value) const;
  bool setOption(int level, int name, int value);
  bool setLinger(int seconds);
  // The last platform error (errno) seen by this socket.
  int getLastError() const { return m_lastError.load(std::memory_order_relaxed); }

  // For the socket queue: changes whenever the socket gets a new handle, so
  // the queue notices a closed and re-created socket that kept its number.
  uint32_t getHandleGeneration() const;
  // Holds the handle still: while locked it is neither closed nor replaced
  // (the queue's epoll changes are made under it). Not recursive.
  void lockHandle() const;
  void unlockHandle() const;
  // A listening TCP socket (its read readiness means accept).
  bool isListening() const { return m_listening.load(std::memory_order_acquire); }
  // A non-blocking connect was started and its completion not yet delivered.
  bool isConnectPending() const { return m_connectPending.load(std::memory_order_acquire); }
  void setConnectPending(bool pending) { m_connectPending.store(pending, std::memory_order_release); }

 protected:
  Socket(Kind kind, Host::Type type, SocketTraceFile* trace);

  // The trace to use for this socket: its own, else the process-wide one.
  SmartPtr<SocketTraceFile> effectiveTrace() const;
  // Makes the platform socket for the type; false when that fails.
  bool makeImpl(Host::Type type);
  void checkNotDeleted() const;
  void setLastError(int error) const { m_lastError.store(error, std::memory_order_relaxed); }

  Kind m_kind;
  Host::Type m_nAddressType;
  bool is_deleted = false;
  SocketImpl* m_impl = nullptr;
  SmartPtr<SocketTraceFile> m_traceFile;
  uint32_t m_flags = 0;
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_connectPending{false};
  mutable std::atomic<int> m_lastError{0};

  friend class SocketImpl;
};

class TCPSocket : public Socket {
 public:
  // The most bytes one read event takes off a stream connection before the
  // socket queue serves the others that are ready (TCPClient's read loop; a
  // TLS socket decrypts no more ahead of its owner).
  static constexpr int kReadBudget = 16384;

  // With createNow the platform socket is made at once.
  explicit TCPSocket(Host::Type type = Host::Unknown, bool createNow = false, SocketTraceFile* trace = nullptr);
  ~TCPSocket() override;

  static bool createInstance(SmartPtr<TCPSocket>& out, Host::Type type, bool createNow,
                             SocketTraceFile* trace = nullptr);
  // Wraps an existing handle (the socket takes it over).
  static bool fromHandle(SmartPtr<TCPSocket>& out, int handle);

  void close() override;
  bool shutdown() override;
  int read(void* buffer, int size) override;
  int write(const void* buffer, int size, int& written) override;

  // Makes the platform socket of the address type (IPv4 or IPv6).
  virtual bool create(Host::Type type, uint32_t flags);
  // Starts a non-blocking connect and registers (handler, this) with the
  // queue (null: the default queue) with write notification on; the
  // completion, successful or not, arrives as a write event (4).
  virtual bool asyncConnect(const Host& host, AbstractSocketQueue* queue, SocketHandler* handler);
  // Blocking connect: `retries` attempts of at most timeoutMs each. On
  // success the socket is blocking; after failure it stays non-blocking.
  virtual bool connect(const Host& host, int retries, int timeoutMs);
  // The same for a numeric host text and a port; false when it does not parse.
  virtual bool connect(const char* hostText, uint16_t port, int retries, int timeoutMs);
  virtual bool listen(int backlog);
  // Accepts one connection into `newSocket` (created when not valid). On
  // failure `error` (when given) is -2 for would-block, -1 otherwise.
  virtual bool accept(TCPSocket* newSocket, Host& peer, int lingerSeconds, int* error);
  // Remote address (port 0); an empty host when it cannot be read.
  virtual Host getPeer() const;
  // The remote address with its port.
  Host getPeerWithPort() const;
  // The secure socket keeps the name for its host check; nothing here.
  virtual void setPeerName(const char* name) { (void)name; }
  // The secure socket's error code (0 for a plain socket).
  virtual int getSslError() const { return 0; }
  // Hook after a connect was started or completed and after accept.
  virtual void onConnect() {}
  // Received bytes the owner has not read yet: those waiting in the system's
  // receive buffer (a secure socket adds what its TLS engine holds). 0
  // without a handle.
  virtual int getPendingInput() const;

  SocketConnectionTracer* getTracer() const { return m_tracer; }

 protected:
  bool connectBlocking(const Host& host, int retries, int timeoutMs);
  void traceClose();

  SocketConnectionTracer* m_tracer = nullptr;
};

class UDPSocket : public Socket {
 public:
  explicit UDPSocket(Host::Type type = Host::Unknown, bool createNow = false, SocketTraceFile* trace = nullptr);
  ~UDPSocket() override;

  static bool createInstance(SmartPtr<UDPSocket>& out, Host::Type type, bool createNow,
                             SocketTraceFile* trace = nullptr);

  bool bind(Host& host) override;
  bool bindToCellular() override;
  int write(const void* buffer, int size, int& written) override;

  // Makes the platform socket (applies "udp.ttl" when 1 or more).
  bool create(Host::Type type, uint32_t flags);
  // Connects the datagram socket; records the local and remote address.
  bool connect(const Host& host);
  // True when the whole datagram was sent.
  bool sendTo(const Host& host, const void* buffer, int size);
  // Not supported on this platform: reports and answers 0 (traced all the same).
  int sendTo(uint32_t ipv4Address, uint16_t port, const void* buffer, int size);
  // One datagram: bytes, 0 (nothing now, the peer's port unreachable, or a
  // datagram larger than the buffer, which is dropped) or -1 (failed and
  // closed). `sender` gets the source address and port.
  int receiveFrom(Host& sender, void* buffer, int size);
  // The same; arrivalMs (when not null) gets the time the datagram reached
  // the system (ms since 1970) once the socket stamps arrivals
  // (setOption(SOL_SOCKET, SO_TIMESTAMP, 1)), else 0.
  int receiveFrom(Host& sender, void* buffer, int size, int64_t* arrivalMs);
  bool setBroadcast(bool on);
  // One datagram for a media socket: a datagram longer than the buffer is
  // cut to it (its first `size` bytes). Bytes copied (0 for an empty
  // datagram), -2 when nothing is waiting or the peer's port was
  // unreachable, -1 when the socket failed or is closed. Traced as
  // receiveFrom; the socket is left as it is on failure.
  int receiveDatagram(Host& sender, void* buffer, int size);

  Host getLocalHost() const {
    MutexLock lock(m_localLock);
    return m_local;
  }
  const Host& getRemoteHost() const { return m_remote; }

 private:
  void applyConfiguredTtl();
  void setLocalHost(const Host& local);
  // The local end written into traces, learnt on first use. `towards`: the
  // destination of a send, whose route gives the address of an unbound socket.
  Host tracedLocal(const Host* towards);
  // Sends one datagram to `host`, untraced.
  bool sendUntraced(const Host& host, const void* buffer, int size);
  // Senders and the receiving thread trace at once; the lock guards m_local.
  mutable Mutex m_localLock;
  Host m_local SAL_GUARDED_BY(m_localLock);
  // Held by a traced send from its trace to the end of the send.
  Mutex m_sendLock;
  Host m_remote;
};

// Socket layer start and stop (a process-wide count).
bool socketStartup();
void socketCleanup();
int socketStartupCount();

// The local address the system uses towards `remote` (port 0). With cellular
// the address of the configured cellular interface. False (local cleared)
// when there is none.
bool getLocalAddress(Host& local, const Host& remote, bool cellular);
inline bool getLocalAddress(Host& local, const Host& remote) { return getLocalAddress(local, remote, false); }
// Every IPv4 unicast address of every interface that is up and not loopback.
bool getLocalAddresses(Array<Host>& out);
// True when the host's address is an address of an interface that is up.
bool isLocalAddress(const Host& host);

// The names the rest of the system knows these by.
inline bool winGetLocalAddress(Host& local, const Host& remote, bool cellular) {
  return getLocalAddress(local, remote, cellular);
}
inline bool winGetLocalAddress(Host& local, const Host& remote) { return getLocalAddress(local, remote, false); }
inline bool winGetLocalAddresses(Array<Host>& out) { return getLocalAddresses(out); }
inline bool winIsLocalAddress(const Host& host) { return isLocalAddress(host); }

// A random port from 1024 to 65487.
uint16_t getRandomPort();

}  // namespace SAL
