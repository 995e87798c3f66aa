// Requests per second through the TCP server transport with SIP framing,
// over loopback with 1, 16 and 256 well-behaved clients, alone and beside a
// client that floods pipelined requests without end. Each well-behaved
// client sends one OPTIONS request and waits for its "200 OK" before the
// next; items_per_second counts their answered requests, so the figure with
// the flood over the figure without is the share the flood leaves them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SIP/Types/MessageFraming.h"

using namespace SAL;

namespace {

// Measures how many SIP requests a TCP server transport answers while clients work in lock-step.
// AnsweringTransport runs on a socket queue and replies to each framed message with one fixed
// answer. The benchmark thread plays all the well-behaved clients through its own epoll set, and a
// round ends when each has its full answer. In the flood case two more threads share one extra
// connection, one writing requests and one draining answers. They are joined before their socket
// closes, and the transport goes before its queue.
const std::string kRequest =
    "OPTIONS sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
    "From: <sip:alice@example.com>;tag=1928301774\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
    "CSeq: 63104 OPTIONS\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";
// Clients do not parse this; they count its 37 bytes, so every answer must have this exact size.
const std::string kAnswer = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";

class AnsweringTransport : public TCPServerTransport<SIP::Message> {
 public:
  explicit AnsweringTransport(AbstractSocketQueue* queue) : TCPServerTransport(queue, false, 0) {}
  // Stops while the overrides of this class still exist; in the base destructor, virtual calls
  // would no longer reach them.
  ~AnsweringTransport() override { stop(); }
  const char* getName() const override { return "sip"; }
  void onClientAccepted(TCPClient*, TCPSocket*, const Host&) override {}
  void onClientClosed(TCPClient*, TCPSocket*) override {}
  void handleMessage(TCPClient*, TCPSocket* socket, SIP::Message&) override {
    TCPServerTransportBase::send(socket, kAnswer.data(), int(kAnswer.size()));
  }
};

int connectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Carries on after a partial send and retries on EAGAIN or EINTR. Any other failure drops the rest
// without telling the caller.
void sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return;
    }
    data += n;
    size -= size_t(n);
  }
}

// state.range(0): well-behaved clients; state.range(1): 1 with a flood.
void BM_TcpServerRequests(benchmark::State& state) {
  const int clients = int(state.range(0));
  const bool flood = state.range(1) != 0;
  SmartPtr<SocketQueuePoll> queue = SocketQueuePoll::create();
  SmartPtr<AnsweringTransport> transport;
  transport.attach(new AnsweringTransport(queue.get()));
  Host address("127.0.0.1", 0);
  if (!transport->start(address)) {
    state.SkipWithError("cannot listen");
    return;
  }
  // The address went in with port 0, so the port is read only after start has succeeded.
  const uint16_t port = address.getPort();

  std::atomic<bool> stop{false};
  std::atomic<long> floodAnswers{0};
  std::thread flooder;
  std::thread floodReader;
  int floodFd = -1;
  if (flood) {
    floodFd = connectTo(port);
    // Answers are drained on a thread of their own, because the flooder can be blocked in send at
    // the time.
    floodReader = std::thread([&] {
      std::vector<char> buf(1 << 16);
      while (!stop) {
        pollfd p{floodFd, POLLIN, 0};
        // The 20 ms limit lets the thread notice stop even when no answers come.
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = recv(floodFd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        // Rounds down on each read, so the count is approximate: a full 65536 bytes adds 1771
        // answers and drops the 9 bytes over.
        floodAnswers += n / long(kAnswer.size());
      }
    });
    flooder = std::thread([&] {
      std::string burst;
      // Sending 64 requests back to back keeps further ones queued behind the one being handled.
      for (int i = 0; i < 64; ++i) burst += kRequest;
      while (!stop) sendAll(floodFd, burst.data(), burst.size());
    });
  }

  std::vector<int> fds;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < clients; ++i) {
    const int fd = connectTo(port);
    fds.push_back(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Stores the client's index and not its descriptor, so an event leads straight to fds and
    // pending.
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<size_t> pending(static_cast<size_t>(clients), 0);
  std::vector<epoll_event> events(static_cast<size_t>(clients));
  char buf[4096];
  long answered = 0;
  for (auto _ : state) {
    // Every client sends one request and waits for its answer.
    for (int i = 0; i < clients; ++i) {
      sendAll(fds[size_t(i)], kRequest.data(), kRequest.size());
      pending[size_t(i)] = kAnswer.size();
    }
    int waiting = clients;
    while (waiting > 0) {
      const int n = epoll_wait(ep, events.data(), clients, 5000);
      if (n <= 0) {
        // The break leaves only the wait loop; the benchmark loop then ends because of the
        // reported error.
        state.SkipWithError("no answer within 5 s");
        waiting = 0;
        break;
      }
      for (int e = 0; e < n; ++e) {
        const size_t i = events[size_t(e)].data.u32;
        const ssize_t r = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) continue;
        if (pending[i] > 0) {
          // An answer may arrive in parts: 37 pending less 20 read leaves 17. The comparison keeps
          // the unsigned value from going below zero.
          pending[i] = size_t(r) >= pending[i] ? 0 : pending[i] - size_t(r);
          if (pending[i] == 0) {
            --waiting;
            ++answered;
          }
        }
      }
    }
  }
  // Counts completed answers and not rounds times clients, so a round cut short adds only what
  // really arrived.
  state.SetItemsProcessed(answered);
  if (flood) state.counters["flood_answers"] = double(floodAnswers.load());

  stop = true;
  // Without a flood neither thread was started, and joining one that is not joinable would throw.
  if (flooder.joinable()) flooder.join();
  if (floodReader.joinable()) floodReader.join();
  if (floodFd >= 0) close(floodFd);
  for (int fd : fds) close(fd);
  close(ep);
  transport->terminate();
  transport.clear();
  queue->Stop();
  queue->waitStopped(5000);
}

// Six cases, each client count with and without the flood, timed by the wall clock since the
// server works on other threads.
BENCHMARK(BM_TcpServerRequests)
    ->ArgsProduct({{1, 16, 256}, {0, 1}})
    ->ArgNames({"clients", "flood"})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
