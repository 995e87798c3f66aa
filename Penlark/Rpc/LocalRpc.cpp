// Local RPC over Unix domain sockets (see LocalRpc.h for the wire format).
#include "Penlark/Rpc/LocalRpc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Penlark/PenlarkLog.h"
#include "Platform/DataRoot.h"


namespace penlark::rpc {
namespace {

constexpr uint32_t kDefaultMaxMedia = 8u * 1024 * 1024;
constexpr uint32_t kMaxReplyBytes = 1u * 1024 * 1024;
constexpr int kHandshakeTimeoutSeconds = 5;

std::atomic<uint32_t> g_maxMedia{0};
std::atomic<int64_t> g_allowedUid{-1};
std::atomic<int64_t> g_allowedGid{-1};

void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Sends all bytes; returns the number sent before a failure (errno set).
size_t sendAll(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sent += size_t(n);
  }
  return sent;
}

// Receives exactly size bytes; false on end of stream or an error.
bool recvAll(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  return true;
}

bool sendFrame(int fd, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(4 + body.size());
  putU32(frame.data(), uint32_t(body.size()));
  if (!body.empty()) std::memcpy(frame.data() + 4, body.data(), body.size());
  return sendAll(fd, frame.data(), frame.size()) == frame.size();
}

// Reads one frame whose body is at most limit bytes.
bool recvFrame(int fd, std::vector<uint8_t>& body, uint32_t limit) {
  uint8_t header[4];
  if (!recvAll(fd, header, 4)) return false;
  uint32_t length = getU32(header);
  if (length < 8 || length > limit) return false;
  body.resize(length);
  return recvAll(fd, body.data(), length);
}

// Creates each missing folder of path (0750) and checks that the last one is
// a real folder of ours, 0750.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void setTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Got { Ok, Closed, TimedOut };

// Receives exactly size bytes before the deadline (steady ms; -1: none).
Got recvWithin(int fd, uint8_t* data, size_t size, int64_t deadline) {
  size_t got = 0;
  while (got < size) {
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - steadyMs();
      if (left <= 0) return Got::TimedOut;
      wait = left > 60000 ? 60000 : int(left);
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Got::Closed;
    }
    if (n == 0) continue;  // the deadline is checked above
    const ssize_t r = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (r == 0) return Got::Closed;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Got::Closed;
    }
    got += size_t(r);
  }
  return Got::Ok;
}

constexpr uint32_t kBindBodySize = 8 + 16 + 4;
constexpr size_t kBodyChunk = 64 * 1024;
// A body buffer larger than this is given back after its frame.
constexpr size_t kKeptBodyCapacity = 256 * 1024;

uint32_t serverFrameLimit() {
  uint32_t media = MaxMediaBytes();
  return (media > kMaxCommandBytes ? media : kMaxCommandBytes) + kFrameOverhead;
}

}  // namespace

uint32_t MaxMediaBytes() {
  uint32_t value = g_maxMedia.load(std::memory_order_acquire);
  if (value) return value;
  value = kDefaultMaxMedia;
  if (const char* env = std::getenv("RCSE_MAX_MEDIA_BYTES")) {
    char* end = nullptr;
    unsigned long parsed = std::strtoul(env, &end, 10);
    if (end && *end == '\0' && parsed > 0 && parsed <= 256ul * 1024 * 1024) value = uint32_t(parsed);
  }
  uint32_t expected = 0;
  g_maxMedia.compare_exchange_strong(expected, value);
  return g_maxMedia.load(std::memory_order_acquire);
}

void SetMaxMediaBytes(uint32_t bytes) { g_maxMedia.store(bytes, std::memory_order_release); }

PeerPolicy AllowedPeer() {
  int64_t uid = g_allowedUid.load();
  int64_t gid = g_allowedGid.load();
  return PeerPolicy{uid < 0 ? ::geteuid() : uid_t(uid), gid < 0 ? ::getegid() : gid_t(gid)};
}

void SetAllowedPeer(uid_t uid, gid_t gid) {
  g_allowedUid.store(int64_t(uid));
  g_allowedGid.store(int64_t(gid));
}

void ResetAllowedPeer() {
  g_allowedUid.store(-1);
  g_allowedGid.store(-1);
}

bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  PeerPolicy policy = AllowedPeer();
  return cred.uid == policy.uid || cred.gid == policy.gid;
}

// The runtime folder comes from the data root module, which makes it 0750 so
// that the application's group can reach the sockets.
std::string RuntimeFolder() { return Platform::folderPath(Platform::Folder::Runtime); }

bool EnsureRuntimeFolder() { return Platform::ensureFolder(Platform::Folder::Runtime); }

std::string SocketPath(const InterfaceId& id) { return RuntimeFolder() + "/" + id.name + ".sock"; }

// ---- Writer / Reader ----

void Writer::U32(uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  m_buf.insert(m_buf.end(), b, b + 4);
}

void Writer::U16(uint16_t v) {
  m_buf.push_back(uint8_t(v));
  m_buf.push_back(uint8_t(v >> 8));
}

void Writer::Bytes(const void* data, uint32_t count) {
  U32(count);
  if (count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_buf.insert(m_buf.end(), p, p + count);
  }
}

void Writer::Text(const char16_t* text) {
  uint32_t units = 0;
  if (text)
    while (text[units]) ++units;
  U32(units);
  for (uint32_t i = 0; i < units; ++i) U16(uint16_t(text[i]));
}

uint32_t Reader::U32() {
  if (!m_ok || m_size - m_pos < 4) {
    m_ok = false;
    return 0;
  }
  uint32_t v = getU32(m_p + m_pos);
  m_pos += 4;
  return v;
}

uint16_t Reader::U16() {
  if (!m_ok || m_size - m_pos < 2) {
    m_ok = false;
    return 0;
  }
  uint16_t v = uint16_t(m_p[m_pos] | m_p[m_pos + 1] << 8);
  m_pos += 2;
  return v;
}

bool Reader::Bytes(const uint8_t*& data, uint32_t& count, uint32_t max) {
  count = U32();
  if (!m_ok || count > max || m_size - m_pos < count) {
    m_ok = false;
    count = 0;
    data = nullptr;
    return false;
  }
  data = m_p + m_pos;
  m_pos += count;
  return true;
}

bool Reader::Text(std::u16string& text, uint32_t maxUnits) {
  text.clear();
  uint32_t units = U32();
  if (!m_ok || units > maxUnits || (m_size - m_pos) / 2 < units) {
    m_ok = false;
    return false;
  }
  text.reserve(units);
  for (uint32_t i = 0; i < units; ++i) text.push_back(char16_t(U16()));
  return m_ok;
}

// ---- Binding ----

uint32_t Binding::Create(const InterfaceId& id, std::unique_ptr<Binding>& out) {
  out.reset();
  sockaddr_un addr;
  if (!fillAddress(SocketPath(id), addr)) return RPC_S_INVALID_BINDING;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_MEMORY;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return EPT_S_NOT_REGISTERED;
    if (err == EACCES || err == EPERM) return RPC_S_ACCESS_DENIED;
    return RPC_S_SERVER_UNAVAILABLE;
  }
  // The peer that listens must be the application side we trust.
  if (!PeerAllowed(fd)) {
    log::Print("%s: listening peer refused", id.name);
    ::close(fd);
    return RPC_S_ACCESS_DENIED;
  }
  std::unique_ptr<Binding> binding(new Binding(fd));
  setTimeouts(fd, kHandshakeTimeoutSeconds);
  // The bind: call id 0, the bind procedure, the interface's UUID and version.
  std::vector<uint8_t> body(8 + 16 + 4);
  putU32(body.data(), 0);
  putU32(body.data() + 4, kBindProcedure);
  std::memcpy(body.data() + 8, id.uuid, 16);
  body[24] = uint8_t(id.major);
  body[25] = uint8_t(id.major >> 8);
  body[26] = uint8_t(id.minor);
  body[27] = uint8_t(id.minor >> 8);
  if (!sendFrame(fd, body)) return RPC_S_SERVER_UNAVAILABLE;
  std::vector<uint8_t> reply;
  if (!recvFrame(fd, reply, kMaxReplyBytes)) return RPC_S_SERVER_UNAVAILABLE;
  uint32_t status = getU32(reply.data() + 4);
  if (getU32(reply.data()) != 0) return RPC_S_CALL_FAILED;
  if (status != RPC_S_OK) return status;
  setTimeouts(fd, 0);
  out = std::move(binding);
  return RPC_S_OK;
}

Binding::~Binding() {
  if (m_fd >= 0) ::close(m_fd);
}

uint32_t Binding::Call(uint32_t procedure, const Writer& params, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(m_lock);
  out.clear();
  if (m_fd < 0) return RPC_S_SERVER_UNAVAILABLE;
  uint32_t callId = m_nextCallId++;
  if (m_nextCallId == 0) m_nextCallId = 1;
  const std::vector<uint8_t>& p = params.Buffer();
  std::vector<uint8_t> frame(12 + p.size());
  putU32(frame.data(), uint32_t(8 + p.size()));
  putU32(frame.data() + 4, callId);
  putU32(frame.data() + 8, procedure);
  if (!p.empty()) std::memcpy(frame.data() + 12, p.data(), p.size());
  size_t sent = sendAll(m_fd, frame.data(), frame.size());
  // After any transport failure the stream is out of step: the binding is
  // dead and every later call reports the server unavailable.
  auto broken = [this](uint32_t status) {
    ::close(m_fd);
    m_fd = -1;
    return status;
  };
  if (sent == 0) return broken(RPC_S_SERVER_UNAVAILABLE);
  if (sent < frame.size()) return broken(RPC_S_CALL_FAILED_DNE);
  std::vector<uint8_t> reply;
  if (!recvFrame(m_fd, reply, kMaxReplyBytes)) return broken(RPC_S_CALL_FAILED);
  if (getU32(reply.data()) != callId) return broken(RPC_S_CALL_FAILED);
  uint32_t status = getU32(reply.data() + 4);
  if (status == RPC_S_OK) out.assign(reply.begin() + 8, reply.end());
  return status;
}

// ---- Server ----

Server::Server(const InterfaceId& id, Dispatch dispatch, Closed closed, size_t maxConnections)
    : m_id(id), m_dispatch(std::move(dispatch)), m_closed(std::move(closed)), m_maxConnections(maxConnections) {}

Server::~Server() { Stop(); }

bool Server::Start() {
  if (m_listenFd >= 0) return true;
  if (!EnsureRuntimeFolder()) {
    log::Print("%s: runtime folder unavailable", m_id.name);
    return false;
  }
  m_path = SocketPath(m_id);
  sockaddr_un addr;
  if (!fillAddress(m_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st;
  if (::lstat(m_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return false;
    }
    // A socket is there: refuse when a server still answers on it, else it
    // is stale and goes.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      log::Print("%s: another server is listening", m_id.name);
      ::close(fd);
      return false;
    }
    ::unlink(m_path.c_str());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(m_path.c_str(), 0660) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  // The file just bound (not found: none to remove at Stop; a later start
  // takes a stale socket over anyway).
  const bool bound = ::lstat(m_path.c_str(), &st) == 0;
  m_socketDev = bound ? st.st_dev : 0;
  m_socketIno = bound ? st.st_ino : 0;
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
  m_slotFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0 || m_slotFd < 0) {
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_slotFd >= 0) ::close(m_slotFd);
    m_wakeFd = m_slotFd = -1;
    ::close(fd);
    ::unlink(m_path.c_str());
    return false;
  }
  m_listenFd = fd;
  {
    std::lock_guard<std::mutex> lock(m_clientsLock);
    m_stopping = false;
    m_refusing = false;
  }
  try {
    m_acceptThread = std::thread(&Server::AcceptLoop, this);
  } catch (...) {
    ::close(m_listenFd);
    ::close(m_wakeFd);
    ::close(m_slotFd);
    m_listenFd = m_wakeFd = m_slotFd = -1;
    ::unlink(m_path.c_str());
    return false;
  }
  return true;
}

void Server::Stop() {
  if (m_listenFd < 0) return;
  uint64_t one = 1;
  if (::write(m_wakeFd, &one, sizeof one) < 0) { /* the poll also ends on close below */ }
  if (m_acceptThread.joinable()) m_acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(m_clientsLock);
    m_stopping = true;
    for (auto& client : m_clients) ::shutdown(client->fd, SHUT_RDWR);
  }
  ReapFinished(true);
  // Remove our socket, unless another server took the name meanwhile (the
  // file was removed under us). This is done while we still listen: until
  // then a starting server finds the name live and leaves it, so the file
  // checked is the file removed.
  struct stat st;
  if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_socketDev && st.st_ino == m_socketIno)
    ::unlink(m_path.c_str());
  ::close(m_listenFd);
  ::close(m_wakeFd);
  ::close(m_slotFd);
  m_listenFd = m_wakeFd = m_slotFd = -1;
}

size_t Server::ConnectionCount() {
  std::lock_guard<std::mutex> lock(m_clientsLock);
  size_t n = 0;
  for (auto& client : m_clients) n += client->done ? 0 : 1;
  return n;
}

size_t Server::BoundCount() {
  std::lock_guard<std::mutex> lock(m_clientsLock);
  size_t n = 0;
  for (auto& client : m_clients) n += (!client->done && client->bound) ? 1 : 0;
  return n;
}

size_t Server::UnboundCount() {
  std::lock_guard<std::mutex> lock(m_clientsLock);
  size_t n = 0;
  for (auto& client : m_clients) n += (!client->done && !client->bound) ? 1 : 0;
  return n;
}

void Server::SignalSlot() {
  uint64_t one = 1;
  if (::write(m_slotFd, &one, sizeof one) < 0) { /* a counter at its maximum is still readable */ }
}

uint32_t Server::LimitFor(uint32_t procedure) const {
  const uint32_t overall = serverFrameLimit();
  if (!m_frameLimit) return overall;
  const uint32_t limit = m_frameLimit(procedure);
  return limit < overall ? limit : overall;
}

void Server::ReapFinished(bool all) {
  std::list<std::unique_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> lock(m_clientsLock);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = m_clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& client : finished) {
    if (client->thread.joinable()) client->thread.join();
    ::close(client->fd);
  }
}

void Server::AcceptLoop() {
  // Out of descriptors (or memory) a connection stays in the backlog and the
  // socket stays readable: the socket rests until then instead of being
  // tried again at once.
  int64_t restUntil = 0;
  bool starved = false;  // inside a burst of such failures
  for (;;) {
    // Finished connections are joined as they end (each signals its slot).
    ReapFinished(false);
    bool room;
    {
      std::lock_guard<std::mutex> lock(m_clientsLock);
      size_t unbound = 0;
      for (auto& client : m_clients) unbound += (!client->done && !client->bound) ? 1 : 0;
      room = unbound < m_maxUnbound;
    }
    // Without a free slot the listening socket is not watched: connections
    // wait in its backlog until a handshake ends or times out.
    int timeout = -1;
    if (restUntil != 0) {
      const int64_t left = restUntil - steadyMs();
      if (left > 0) {
        room = false;
        timeout = int(left);
      } else {
        restUntil = 0;
      }
    }
    pollfd fds[3] = {{room ? m_listenFd : -1, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {m_slotFd, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[2].revents) {
      uint64_t count;
      if (::read(m_slotFd, &count, sizeof count) < 0) { /* nothing to take */ }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      m_failedAccepts.fetch_add(1);
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        if (!starved)
          log::Print("%s: no room for new connections (error %d), accepting again every %u ms", m_id.name, error,
                     unsigned(kAcceptRestMs));
        starved = true;
        restUntil = steadyMs() + int64_t(kAcceptRestMs);
      }
      continue;
    }
    if (starved) {
      starved = false;
      log::Print("%s: accepting connections again", m_id.name);
    }
    if (!PeerAllowed(fd)) {
      log::Print("%s: connection refused, peer not allowed", m_id.name);
      ::close(fd);
      continue;
    }
    // Replies the client does not take end the connection after the frame time.
    timeval sendLimit{time_t(m_frameMs / 1000), suseconds_t((m_frameMs % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::lock_guard<std::mutex> lock(m_clientsLock);
    if (m_stopping) {
      ::close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->conn.id = m_nextConnection++;
    Client* raw = client.get();
    try {
      client->thread = std::thread(&Server::Serve, this, raw);
    } catch (...) {
      ::close(fd);
      continue;
    }
    m_clients.push_back(std::move(client));
  }
}

bool Server::Bind(Client* client) {
  const int fd = client->fd;
  const int64_t deadline = steadyMs() + int64_t(m_handshakeMs);
  // Only the bind frame is taken before the bind, and no more than its size.
  uint8_t header[4];
  if (recvWithin(fd, header, 4, deadline) != Got::Ok) return false;
  if (getU32(header) != kBindBodySize) return false;
  uint8_t body[kBindBodySize];
  if (recvWithin(fd, body, kBindBodySize, deadline) != Got::Ok) return false;
  const uint32_t callId = getU32(body);
  bool match = getU32(body + 4) == kBindProcedure && std::memcmp(body + 8, m_id.uuid, 16) == 0;
  if (match) {
    uint16_t major = uint16_t(body[24] | body[25] << 8);
    uint16_t minor = uint16_t(body[26] | body[27] << 8);
    match = major == m_id.major && minor <= m_id.minor;
  }
  uint32_t status = match ? RPC_S_OK : RPC_S_UNKNOWN_IF;
  if (match) {
    std::lock_guard<std::mutex> lock(m_clientsLock);
    size_t bound = 0;
    for (auto& other : m_clients) bound += (!other->done && other->bound) ? 1 : 0;
    if (bound >= m_maxConnections) {
      status = RPC_S_SERVER_TOO_BUSY;
      if (!m_refusing) log::Print("%s: connection refused, too many clients", m_id.name);
      m_refusing = true;
    } else {
      client->bound = true;
      m_refusing = false;
    }
  }
  Writer reply;
  reply.U32(callId);
  reply.U32(status);
  return sendFrame(fd, reply.Buffer()) && status == RPC_S_OK;
}

void Server::Serve(Client* client) {
  int fd = client->fd;
  bool bound = Bind(client);
  SignalSlot();  // the unbound slot is free either way
  std::vector<uint8_t> body;
  while (bound) {
    // An idle bound connection may wait; a frame that has begun must end
    // within the frame time.
    uint8_t header[4];
    if (recvWithin(fd, header, 1, -1) != Got::Ok) break;
    const int64_t deadline = steadyMs() + int64_t(m_frameMs);
    if (recvWithin(fd, header + 1, 3, deadline) != Got::Ok) break;
    const uint32_t length = getU32(header);
    if (length < 8 || length > serverFrameLimit()) break;
    body.resize(8);
    if (recvWithin(fd, body.data(), 8, deadline) != Got::Ok) break;
    const uint32_t callId = getU32(body.data());
    const uint32_t procedure = getU32(body.data() + 4);
    if (length > LimitFor(procedure)) break;
    // The body grows as its bytes arrive.
    bool complete = true;
    for (size_t got = 8; got < length;) {
      const size_t chunk = length - got < kBodyChunk ? length - got : kBodyChunk;
      body.resize(got + chunk);
      if (recvWithin(fd, body.data() + got, chunk, deadline) != Got::Ok) {
        complete = false;
        break;
      }
      got += chunk;
    }
    if (!complete) break;
    Reader params(body.data() + 8, body.size() - 8);
    Writer out;
    uint32_t status = m_dispatch(client->conn, procedure, params, out);
    if (status == kCloseConnection) break;
    Writer reply;
    reply.U32(callId);
    reply.U32(status);
    std::vector<uint8_t> frame = reply.Buffer();
    if (status == RPC_S_OK) frame.insert(frame.end(), out.Buffer().begin(), out.Buffer().end());
    if (!sendFrame(fd, frame)) break;
    if (body.capacity() > kKeptBodyCapacity) std::vector<uint8_t>().swap(body);
  }
  ::shutdown(fd, SHUT_RDWR);
  if (bound && m_closed) m_closed(client->conn);
  client->done = true;
  SignalSlot();
}

}  // namespace penlark::rpc
