/*
 * Makes one blocking exchange on a socket of its own and judges the peer by the first bytes that
 * come back; a failed socket, connect, send or read gives false, like a wrong status.
 */
#pragma once
// Readiness probe for a SIP peer started by a test: an OPTIONS sent to
// 127.0.0.1:port over UDP or TCP is answered 200 within 300 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace testsupport {

inline bool sipOptionsAnswered(int port, bool tcp) {
  const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{0, 300000};
  // Bounds the wait in recv, which would otherwise block for good on a UDP request nobody answers.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool ok = false;
  // For UDP this sends nothing; it fixes the peer and makes the kernel choose the local port that
  // getsockname reads for the Via.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string text = std::string("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/") + (tcp ? "TCP" : "UDP") +
                             " 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                             ";branch=z9hG4bK-probe\r\nFrom: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
                             "Call-ID: probe\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    char buffer[2048];
    // "SIP/2.0 200 " is 12 characters; a first read starting "SIP/2.0 404 " gives false.
    ok = send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()) &&
         recv(fd, buffer, sizeof buffer - 1, 0) > 12 && std::string(buffer, 12) == "SIP/2.0 200 ";
  }
  close(fd);
  return ok;
}

}  // namespace testsupport
