// A TCP server transport taking a burst of connections, in a process of its
// own, that reports its resident memory. It is built without sanitizers, so
// that what it reports is the memory the system's allocator keeps (a
// sanitizer's allocator holds freed blocks in quarantine and shadows every
// byte); the server transport's burst test runs it.
//
//   tcpserver_burst_probe <connections> <bytes each> <bound MiB> <window ms>
//
// Each connection sends <bytes each> of a line that never ends, then all of
// them close. Printed, one per line, resident memory in KiB (VmRSS):
//   before <KiB>            with the server listening, before the burst
//   during <KiB> <mapped>   every connection's bytes read (mapped buffer bytes)
//   after <ms> <KiB>        the first sample within <bound MiB> of before, or
//                           the last one when the window ended first
// Exit code 0, or 1 when the burst could not be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Containers/Heap.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TCPServerTransport.h"

namespace {

struct Line {};

using Clock = std::chrono::steady_clock;

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long msSince(Clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// One message is one line ending in "\n".
template <>
struct SAL::TCPMessageTraits<Line> {
  static int frameLength(const char* bytes, int length, int maxLength) {
    const void* nl = std::memchr(bytes, '\n', size_t(length));
    if (!nl) return length >= maxLength ? -1 : length + 1;
    return int(static_cast<const char*>(nl) - bytes) + 1;
  }
  static bool parse(Line&, const char*, int) { return true; }
  static void write(const Line&, SAL::aString& out) { out = "\n"; }
};

namespace {

class Server : public SAL::TCPServerTransport<Line> {
 public:
  explicit Server(SAL::AbstractSocketQueue* queue) : TCPServerTransport(queue, false, 0) {}
  ~Server() override { stop(); }
  const char* getName() const override { return "burst"; }
  void onClientAccepted(SAL::TCPClient*, SAL::TCPSocket*, const SAL::Host&) override {}
  void onClientClosed(SAL::TCPClient*, SAL::TCPSocket*) override {}
  void handleMessage(SAL::TCPClient*, SAL::TCPSocket*, Line&) override {}
  // Bytes waiting in the clients' read buffers.
  long buffered() {
    std::vector<SAL::SmartPtr<SAL::TCPClient>> clients;
    {
      SAL::MutexLock lock(m_lock);
      for (auto pos = m_clients.getHeadPosition(); pos;) clients.push_back(m_clients.getNext(pos));
    }
    long total = 0;
    for (auto& client : clients) total += client->getReadBufferedSize();
    return total;
  }
};

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <connections> <bytes each> <bound MiB> <window ms>\n", argv[0]);
    return 2;
  }
  const int connections = std::atoi(argv[1]);
  const size_t bytesEach = size_t(std::atol(argv[2]));
  const long boundKiB = std::atol(argv[3]) * 1024;
  const long windowMs = std::atol(argv[4]);

  SAL::SmartPtr<SAL::SocketQueuePoll> queue = SAL::SocketQueuePoll::create();
  SAL::SmartPtr<Server> server;
  server.attach(new Server(queue.get()));
  SAL::Host address("127.0.0.1", 0);
  if (!server->start(address)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = residentKiB();
  std::printf("before %ld\n", before);

  const std::string part = "START\n" + std::string(bytesEach - 6, 'p');
  std::vector<int> peers;
  for (int i = 0; i < connections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(address.getPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || !sendAll(fd, part)) return 1;
    peers.push_back(fd);
  }
  // Every connection's bytes are in its read buffer (all but the line read).
  const long wanted = long(connections) * long(bytesEach - 6);
  const Clock::time_point reading = Clock::now();
  while (server->buffered() < wanted) {
    if (msSince(reading) > 20000) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("during %ld %zu\n", residentKiB(), SAL::Heap::getMappedBytes());

  for (int fd : peers) close(fd);
  const Clock::time_point closed = Clock::now();
  long after = residentKiB();
  while (after > before + boundKiB && msSince(closed) < windowMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = residentKiB();
  }
  std::printf("after %ld %ld\n", msSince(closed), after);
  std::fflush(stdout);

  server->terminate();
  server.clear();
  queue->Stop();
  queue->waitStopped(5000);
  return 0;
}
