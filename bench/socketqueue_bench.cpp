// Event throughput of the socket queue beside a plain epoll loop, over
// loopback TCP with many connections. The driver sends one 64-byte message
// on every connection, then reads every echo back; the server side echoes
// each message from its event loop: the socket queue's handlers in one case,
// a hand-written level-triggered epoll loop in the other. items_per_second
// is messages echoed per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "SAL/OS/SocketQueue.h"

using namespace SAL;

namespace {

// Times 64-byte round trips against two echo servers that face the same client driver. Each
// benchmark listens on a loopback port picked by the system, connects and accepts its clients in
// pairs on one thread, and gives the accepted sockets to its event loop. Only pingAll is timed,
// and one iteration is one message per connection. At the end the server sockets are taken out of
// the loop's use before they are closed.
constexpr int kMessage = 64;

// The connect completes in the listener's backlog, before accept is called, which is why one
// thread can connect and then accept.
int plainConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  // With Nagle's algorithm off, a small message leaves at once and does not wait for an
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one message on every client, then reads every echo.
void pingAll(const std::vector<int>& clients) {
  char msg[kMessage] = {};
  for (int fd : clients) send(fd, msg, kMessage, MSG_NOSIGNAL);
  char buf[kMessage];
  for (int fd : clients) {
    int got = 0;
    // TCP keeps no message boundaries, so an echo may come in pieces: after 40 bytes the next recv
    // asks for the remaining 24.
    while (got < kMessage) {
      const ssize_t n = recv(fd, buf + got, size_t(kMessage - got), 0);
      if (n <= 0) return;
      got += int(n);
    }
  }
}

class Echo : public SocketHandler {
 public:
  Echo() : SocketHandler("Echo") {}
  void onMessage(SocketMessage& m) override {
    if (m.event != SOCKET_EVENT_READ) return;
    char buf[4096];
    int n;
    // Drains what is there and echoes the bytes as they come, without looking for message
    // boundaries.
    while ((n = socket->read(buf, sizeof buf)) > 0) {
      int w;
      socket->write(buf, n, w);
    }
  }
  SmartPtr<TCPSocket> socket;
};

void BM_SocketQueue(benchmark::State& state) {
  const int n = int(state.range(0));
  SmartPtr<SocketQueuePoll> queue = SocketQueuePoll::create();
  SmartPtr<TCPSocket> listener;
  TCPSocket::createInstance(listener, Host::IPv4, true);
  Host where("127.0.0.1", 0);
  listener->bind(where);
  listener->listen(1024);
  std::vector<int> clients;
  std::vector<SmartPtr<Echo>> echoes;
  for (int i = 0; i < n; ++i) {
    clients.push_back(plainConnect(where.getPort()));
    SmartPtr<Echo> e;
    e.attach(new Echo());
    e->socket.attach(new TCPSocket());
    Host peer;
    listener->accept(e->socket.get(), peer, 0, nullptr);
    e->socket->setOption(IPPROTO_TCP, TCP_NODELAY, 1);
    // The handler's socket is already filled in by accept here, as onMessage uses it without a
    // check.
    queue->RegisterSocket(e.get(), e->socket.get(), false);
    echoes.push_back(e);
  }
  for (auto _ : state) pingAll(clients);
  state.SetItemsProcessed(state.iterations() * n);
  for (auto& e : echoes) {
    queue->UnregisterSocket(e->socket.get());
    e->socket->close();
  }
  for (int fd : clients) close(fd);
  listener->close();
  queue->Stop();
  queue->waitStopped(5000);
}

void BM_PlainEpoll(benchmark::State& state) {
  const int n = int(state.range(0));
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  // The bind asked for port 0; this writes the port really chosen back into a, where
  // plainConnect's argument is taken from.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
  listen(lfd, 1024);
  const int ep = epoll_create1(0);
  // epoll_wait below has no timeout, so this descriptor is what wakes the loop for shutdown.
  const int stopFd = eventfd(0, EFD_NONBLOCK);
  epoll_event sev{};
  sev.events = EPOLLIN;
  sev.data.fd = stopFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, stopFd, &sev);
  std::vector<int> clients, servers;
  for (int i = 0; i < n; ++i) {
    clients.push_back(plainConnect(ntohs(a.sin_port)));
    int s = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The loop thread reads until recv has nothing left. On a blocking socket that last recv would
    // hang and stall every other connection.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = s;
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    servers.push_back(s);
  }
  std::thread loop([&] {
    // With 1000 connections ready, one wait returns at most 256; level triggering reports the rest
    // on the next call.
    epoll_event evs[256];
    for (;;) {
      const int k = epoll_wait(ep, evs, 256, -1);
      for (int i = 0; i < k; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == stopFd) return;
        char buf[4096];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, 0)) > 0) send(fd, buf, size_t(r), MSG_NOSIGNAL);
      }
    }
  });
  for (auto _ : state) pingAll(clients);
  state.SetItemsProcessed(state.iterations() * n);
  // An eventfd takes an 8-byte integer, and a non-zero value makes it readable. The join comes
  // before the closes, so the loop never touches a closed descriptor.
  const uint64_t one = 1;
  (void)!write(stopFd, &one, sizeof one);
  loop.join();
  for (int fd : clients) close(fd);
  for (int fd : servers) close(fd);
  close(lfd);
  close(ep);
  close(stopFd);
}

}  // namespace

// The argument is the number of connections. Wall time is used because the echoing happens on a
// thread other than the one being timed.
BENCHMARK(BM_SocketQueue)->Arg(16)->Arg(256)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PlainEpoll)->Arg(16)->Arg(256)->Arg(1000)->UseRealTime();
