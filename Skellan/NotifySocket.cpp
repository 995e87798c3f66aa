/*
 * Sends status texts as datagrams to a Unix socket; the constructor checks the address once, and
 * the first send opens the socket, which is kept until destruction.
 */
#include "Skellan/NotifySocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace Skellan {

NotifySocket::NotifySocket(const std::string& address) : m_address(address) {
  sockaddr_un probe{};
  // The strict < leaves room for the terminating zero that a path address needs.
  m_usable = !address.empty() && (address[0] == '/' || address[0] == '@') && address.size() < sizeof probe.sun_path &&
             address.find('\0') == std::string::npos;
}

NotifySocket::~NotifySocket() {
  if (m_fd >= 0) close(m_fd);
}

bool NotifySocket::send(const std::string& text) {
  if (!m_usable) return false;
  if (m_fd < 0) m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, m_address.data(), m_address.size());
  // "/run/n" counts 6 bytes plus the zero added below; "@ab" counts 3, its "@" becoming the
  // leading zero.
  socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + m_address.size());
  if (m_address[0] == '@')
    to.sun_path[0] = '\0';  // abstract: the name's bytes only, no terminating zero
  else
    ++length;
  ssize_t n;
  do {
    n = sendto(m_fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), length);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(text.size());
}

}  // namespace Skellan
