#pragma once
// Local RPC on Linux: each interface is served on one Unix stream socket in
// the runtime folder of the data root. The wire format (all little-endian):
//
//   frame   = u32 length of the body, body
//   request = u32 call id, u32 procedure, parameters
//   reply   = u32 call id, u32 status, out values (only when status is 0)
//
// The first request on a connection must be the bind (procedure 0xFFFFFFFF,
// parameters: the interface's 16-byte UUID, u16 major, u16 minor); a
// mismatch is answered with RPC_S_UNKNOWN_IF and the connection is closed.
// Parameters: a long is an i32; a byte array is a u32 count followed by the
// bytes (the count must equal the procedure's length parameter); a UTF-16
// text is a u32 count of code units (without the terminating zero) followed
// by the units; a context handle is a u32 (0 is null).
//
// Who may connect: the folder is 0750 and sockets 0660; a server checks the
// connecting peer's credentials (SO_PEERCRED) before reading the first frame,
// and a client checks the listening peer's before it binds.
//
// What a server allows a connection, so that a few clients cannot take it
// away from the others: the bind within the handshake time (5 s, as clients
// wait for it), reading no more than the bind frame's size before it; once
// bound, a frame that has begun must be complete within the frame time
// (15 s; an idle bound connection may stay); a frame's body is allocated as
// it arrives, within the limit of its procedure; replies that the client
// does not take within the frame time end the connection. The connection
// limit counts bound connections (a bind beyond it is answered
// RPC_S_SERVER_TOO_BUSY, logged once per burst); connections not yet bound
// have slots of their own, which the handshake time-out recycles.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace penlark::rpc {

// RPC status values, with the meaning callers give them.
constexpr uint32_t RPC_S_OK = 0;
constexpr uint32_t RPC_S_ACCESS_DENIED = 5;
constexpr uint32_t RPC_X_SS_CONTEXT_MISMATCH = 6;
constexpr uint32_t RPC_S_OUT_OF_MEMORY = 14;
constexpr uint32_t RPC_S_INVALID_BINDING = 1702;
constexpr uint32_t RPC_S_UNKNOWN_IF = 1717;
constexpr uint32_t RPC_S_OUT_OF_RESOURCES = 1721;
constexpr uint32_t RPC_S_SERVER_TOO_BUSY = 1723;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;  // nothing reached the server
constexpr uint32_t RPC_S_CALL_FAILED = 1726;         // the call may have run
constexpr uint32_t RPC_S_CALL_FAILED_DNE = 1727;     // the call did not run
constexpr uint32_t RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr uint32_t EPT_S_NOT_REGISTERED = 1753;      // no server listens
constexpr uint32_t RPC_X_BAD_STUB_DATA = 1783;

constexpr uint32_t kBindProcedure = 0xFFFFFFFFu;
// Largest argument record text a command carries.
constexpr uint32_t kMaxCommandBytes = 10000;
// Room for the fixed parts of a frame around its byte array.
constexpr uint32_t kFrameOverhead = 64;
// Context handles one connection may hold open at once.
constexpr size_t kMaxContextsPerConnection = 16;

struct InterfaceId {
  const char* name;      // also the socket's file name
  uint8_t uuid[16];
  uint16_t major;
  uint16_t minor;
};

// The largest media frame accepted or sent (RCSE_MAX_MEDIA_BYTES, default
// 8 MiB); SetMaxMediaBytes overrides it.
uint32_t MaxMediaBytes();
void SetMaxMediaBytes(uint32_t bytes);

// The credentials a peer must have: its uid equal to the allowed user, or its
// gid equal to the allowed group. By default the process's own effective user
// and group.
struct PeerPolicy {
  uid_t uid;
  gid_t gid;
};
PeerPolicy AllowedPeer();
void SetAllowedPeer(uid_t uid, gid_t gid);
void ResetAllowedPeer();
bool PeerAllowed(int fd);

// The runtime folder (created 0750 when missing) and an interface's socket.
std::string RuntimeFolder();
bool EnsureRuntimeFolder();
std::string SocketPath(const InterfaceId& id);

// Builds a request's parameters or a reply's out values.
class Writer {
 public:
  void U32(uint32_t v);
  void I32(int32_t v) { U32(uint32_t(v)); }
  void U16(uint16_t v);
  void Bytes(const void* data, uint32_t count);
  void Text(const char16_t* text);
  const std::vector<uint8_t>& Buffer() const { return m_buf; }
  void Clear() { m_buf.clear(); }

 private:
  std::vector<uint8_t> m_buf;
};

// Reads them back; every read checks the bytes present. A failed read sets
// the reader bad and returns zero/empty.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_p(data), m_size(size) {}
  uint32_t U32();
  int32_t I32() { return int32_t(U32()); }
  uint16_t U16();
  // A byte array of at most max bytes; data points into the frame.
  bool Bytes(const uint8_t*& data, uint32_t& count, uint32_t max);
  bool Text(std::u16string& text, uint32_t maxUnits = 4096);
  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_ok && m_pos == m_size; }

 private:
  const uint8_t* m_p;
  size_t m_size;
  size_t m_pos = 0;
  bool m_ok = true;
};

// A client binding: a connected, checked and bound socket. Calls are
// serialised per binding.
class Binding {
 public:
  // Connects and binds; returns RPC_S_OK or the failure's status.
  static uint32_t Create(const InterfaceId& id, std::unique_ptr<Binding>& out);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // One call: returns RPC_S_OK with the out values in out, or the status of
  // the failure (1722 nothing sent, 1727 not complete, 1726 no reply, or the
  // server's status).
  uint32_t Call(uint32_t procedure, const Writer& params, std::vector<uint8_t>& out);

 private:
  explicit Binding(int fd) : m_fd(fd) {}
  int m_fd;
  uint32_t m_nextCallId = 1;
  std::mutex m_lock;
};

// A served connection, as the dispatch routine sees it.
struct Connection {
  uint64_t id = 0;
  std::vector<uint32_t> contexts;  // context handles opened on it
};

// Serves one interface: an accept thread and a thread per connection, each
// running its client's calls in order; at most maxConnections bound
// connections, and at most the unbound limit waiting for their bind.
// Dispatch and Closed run on the connection's thread.
class Server {
 public:
  // Returns the status of the call (out values go to out when it is 0), or
  // kCloseConnection to drop the client (a frame beyond the limits).
  static constexpr uint32_t kCloseConnection = 0xFFFFFFFFu;
  static constexpr uint32_t kDefaultHandshakeMs = 5000;
  static constexpr uint32_t kDefaultFrameMs = 15000;
  static constexpr size_t kDefaultMaxUnbound = 32;
  // How long the listening socket rests when a connection cannot be taken
  // for want of descriptors or memory (ms).
  static constexpr uint32_t kAcceptRestMs = 200;
  using Dispatch = std::function<uint32_t(Connection&, uint32_t procedure, Reader&, Writer& out)>;
  // The largest frame body (call id, procedure, parameters) a procedure may
  // have; a longer frame closes the connection before its body is read.
  using FrameLimit = std::function<uint32_t(uint32_t procedure)>;
  // Called on the connection thread when its client is gone, so that the
  // contexts left open run down.
  using Closed = std::function<void(Connection&)>;

  Server(const InterfaceId& id, Dispatch dispatch, Closed closed, size_t maxConnections = 16);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket and starts accepting. False when the folder or the
  // socket cannot be made, or another live server holds the socket.
  bool Start();
  // Stops accepting, closes every connection (running their rundown) and
  // joins every thread. Idempotent.
  void Stop();
  bool Running() const { return m_listenFd >= 0; }
  size_t ConnectionCount();
  // Bound connections, and connections still before their bind.
  size_t BoundCount();
  size_t UnboundCount();
  // Accepts that failed (diagnostic and tests).
  uint64_t FailedAccepts() const { return m_failedAccepts.load(); }

  // Limits; set before Start (tests shorten the times).
  void SetHandshakeTimeout(uint32_t ms) { m_handshakeMs = ms; }
  void SetFrameTimeout(uint32_t ms) { m_frameMs = ms; }
  void SetMaxUnbound(size_t count) { m_maxUnbound = count ? count : 1; }
  void SetFrameLimit(FrameLimit limit) { m_frameLimit = std::move(limit); }

 private:
  struct Client {
    Connection conn;
    int fd = -1;
    std::thread thread;
    std::atomic<bool> bound{false};
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(Client* client);
  // The bind: true when the connection is bound (and counted).
  bool Bind(Client* client);
  void ReapFinished(bool all);
  // Tells the accept loop that a slot may have freed.
  void SignalSlot();
  uint32_t LimitFor(uint32_t procedure) const;

  InterfaceId m_id;
  Dispatch m_dispatch;
  Closed m_closed;
  size_t m_maxConnections;
  std::string m_path;
  // The socket file we bound (device and inode): Stop removes only that one.
  dev_t m_socketDev = 0;
  ino_t m_socketIno = 0;
  int m_listenFd = -1;
  int m_wakeFd = -1;
  int m_slotFd = -1;  // written when a connection leaves its unbound slot
  uint32_t m_handshakeMs = kDefaultHandshakeMs;
  uint32_t m_frameMs = kDefaultFrameMs;
  size_t m_maxUnbound = kDefaultMaxUnbound;
  FrameLimit m_frameLimit;
  std::thread m_acceptThread;
  std::mutex m_clientsLock;
  std::list<std::unique_ptr<Client>> m_clients;  // guarded by m_clientsLock
  uint64_t m_nextConnection = 1;                 // guarded by m_clientsLock
  bool m_stopping = false;                       // guarded by m_clientsLock
  bool m_refusing = false;  // inside a burst of refused binds; guarded by m_clientsLock
  std::atomic<uint64_t> m_failedAccepts{0};
};

}  // namespace penlark::rpc
