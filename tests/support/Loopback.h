#pragma once
// Loopback sockets and polling for network tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "WaitUntil.h"

namespace testsupport {

// Binds the socket to a free loopback port and gives that port (0 when the
// bind failed).
inline uint16_t bindFreeLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// A loopback port (of the socket type) that was free a moment ago: bound,
// read back and released, so nothing listens there.
inline uint16_t freeLoopbackPort(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const uint16_t port = bindFreeLoopback(fd);
  ::close(fd);
  return port;
}

// A loopback TCP port held bound, never listening, for as long as this
// lives: a connect there is refused. A port that was merely free a moment ago
// (above) can meanwhile be taken by a listener of a test running alongside,
// and the connect meant to fail is answered.
class RefusingPort {
 public:
  RefusingPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_port(bindFreeLoopback(m_fd)) {
    EXPECT_NE(m_port, 0);
  }
  ~RefusingPort() { ::close(m_fd); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return m_port; }

 private:
  int m_fd;
  uint16_t m_port;
};

// A loopback UDP port held bound for as long as this lives, whose socket
// nobody reads: what is sent there is never answered.
class SilentUdpPort {
 public:
  SilentUdpPort() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_port(bindFreeLoopback(m_fd)) {
    EXPECT_NE(m_port, 0);
  }
  ~SilentUdpPort() { ::close(m_fd); }
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;
  uint16_t port() const { return m_port; }

 private:
  int m_fd;
  uint16_t m_port;
};

// A plain listening socket on a free loopback port (written to port).
inline int loopbackListen(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port = bindFreeLoopback(fd);
  EXPECT_NE(port, 0);
  EXPECT_EQ(listen(fd, 16), 0);
  return fd;
}

// A plain blocking connection to the loopback port.
inline int loopbackConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A UDP socket on a free loopback port standing in for a peer: collects what
// arrives and may answer.
class UdpPeer {
 public:
  UdpPeer() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_port = bindFreeLoopback(m_fd);
  }
  ~UdpPeer() { ::close(m_fd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  int port() const { return m_port; }

  // The next datagram within the wait (empty when none), with its sender.
  std::string receive(int waitMs, sockaddr_in* from = nullptr) {
    timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[65536];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n <= 0) return std::string();
    if (from) *from = sender;
    return std::string(buffer, size_t(n));
  }
  void send(const std::string& text, const sockaddr_in& to) {
    sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A plain TCP connection to a loopback port standing in for a peer: sends
// text and collects what comes back.
class TcpPeer {
 public:
  explicit TcpPeer(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    m_localPort = ntohs(local.sin_port);
  }
  ~TcpPeer() { ::close(m_fd); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
  bool connected() const { return m_connected; }
  int localPort() const { return m_localPort; }
  bool send(const std::string& text) {
    return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // Reads until the text holds `want` or the time is up; false on the
  // peer's close (the bytes read so far stay in `text`).
  bool readUntil(std::string& text, const std::string& want, int ms) {
    const int64_t deadline = nowMs() + ms;
    while (text.find(want) == std::string::npos) {
      const int left = int(deadline - nowMs());
      if (left <= 0) return true;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      text.append(buffer, size_t(n));
    }
    return true;
  }

 private:
  static int64_t nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  int m_fd = -1;
  bool m_connected = false;
  int m_localPort = 0;
};

}  // namespace testsupport
