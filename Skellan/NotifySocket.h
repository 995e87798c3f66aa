#pragma once
// The service manager's notification socket ($NOTIFY_SOCKET: a path, or "@"
// for an abstract name): one datagram per status report.
#include <string>

namespace Skellan {

class NotifySocket {
 public:
  // The address from the text of $NOTIFY_SOCKET; empty: nothing is sent.
  explicit NotifySocket(const std::string& address);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Whether an address was given and fits.
  bool enabled() const { return m_usable; }
  // Sends one datagram; false when it could not be sent.
  bool send(const std::string& text);

 private:
  std::string m_address;
  bool m_usable = false;
  int m_fd = -1;
};

}  // namespace Skellan
