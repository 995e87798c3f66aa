#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Tshark.h"

namespace {

// A UDP socket on loopback that takes the datagrams of the test.
class Receiver {
 public:
  Receiver() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      m_port = ntohs(a.sin_port);
  }
  ~Receiver() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int port() const { return m_port; }
  void send(const std::string& text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(m_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// The payloads of the captured datagrams to the port, as text, in order.
std::vector<std::string> payloadsTo(const std::string& pcap, int port) {
  std::string output;
  testsupport::runTshark(pcap, {"-Y", "udp.dstport == " + std::to_string(port), "-T", "fields", "-e", "udp.payload"},
                         &output);
  std::vector<std::string> out;
  for (const std::string& hex : testsupport::splitText(output, '\n')) {
    if (hex.empty()) continue;
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back(text);
  }
  return out;
}

}  // namespace

// Whatever goes over loopback while the capture runs is in the file: the
// datagram sent as soon as start() returned and the one sent just before
// finish(). The probes of the capture go to a port of their own.
TEST(LoopbackCapture, HoldsTheDatagramsSentRightAfterStartAndRightBeforeFinish) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Receiver receiver;
    ASSERT_NE(receiver.port(), 0);
    testsupport::LoopbackCapture capture;
    ASSERT_TRUE(capture.start("udp dst port " + std::to_string(receiver.port()))) << capture.describe();
    receiver.send("first");
    receiver.send("last");
    const std::string pcap = capture.finish();
    EXPECT_EQ(payloadsTo(pcap, receiver.port()), (std::vector<std::string>{"first", "last"})) << capture.describe();
  }
}
