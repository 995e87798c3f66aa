// A raw TCP client against the stack's TCP transport on loopback: CRLF
// keep-alive pings are answered, a request without Content-Length gets 400,
// a stream with two lengths is closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/ExternalProgram.h"

namespace {

using namespace SIP;

class RawClient {
 public:
  explicit RawClient(int port) {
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
  ~RawClient() { close(m_fd); }
  bool connected() const { return m_connected; }
  int localPort() const { return m_localPort; }
  bool send(const std::string& text) {
    return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // Reads until the text holds `want` or the time is up; false on the
  // peer's close (the bytes read so far stay in `text`).
  bool readUntil(std::string& text, const std::string& want, int ms) {
    const int64_t deadline = now() + ms;
    while (text.find(want) == std::string::npos) {
      const int left = int(deadline - now());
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
  static int64_t now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  int m_fd = -1;
  bool m_connected = false;
  int m_localPort = 0;
};

class StreamKeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);
  }
  void TearDown() override {
    m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    SAL::ConfigurationStore::clear();
  }

  std::string request(const RawClient& client, const char* method, const char* id, const std::string& lengths) {
    return std::string(method) + " sip:alice@127.0.0.1:" + std::to_string(m_stack->getLocalPort()) +
           " SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(client.localPort()) + ";branch=z9hG4bK-" +
           id + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + id +
           "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + lengths + "\r\n";
  }

  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
};

TEST_F(StreamKeepAlive, PingIsAnsweredAndTheNextRequestToo) {
  RawClient client(m_stack->getLocalPort());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(client.readUntil(got, "\r\n", 5000));
  EXPECT_EQ(got, "\r\n");
  // A ping in front of a request: the pong, then the request's answer (an
  // OPTIONS nobody takes is answered 405).
  got.clear();
  ASSERT_TRUE(client.send("\r\n\r\n" + request(client, "OPTIONS", "ka1", "Content-Length: 0\r\n")));
  ASSERT_TRUE(client.readUntil(got, "\r\n\r\n", 5000));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.substr(0, 2), "\r\n");
  EXPECT_EQ(got.find("SIP/2.0 405 "), 2u) << got;
}

TEST_F(StreamKeepAlive, RequestWithoutContentLengthIsAnswered400) {
  RawClient client(m_stack->getLocalPort());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(request(client, "OPTIONS", "nolength", "")));
  std::string got;
  ASSERT_TRUE(client.readUntil(got, "\r\n\r\n", 5000));
  EXPECT_EQ(got.rfind("SIP/2.0 400 ", 0), 0u) << got;
  EXPECT_NE(got.find("Call-ID: nolength"), std::string::npos) << got;
  // The stream goes on: the next request is read and answered.
  got.clear();
  ASSERT_TRUE(client.send(request(client, "OPTIONS", "after", "Content-Length: 0\r\n")));
  ASSERT_TRUE(client.readUntil(got, "\r\n\r\n", 5000));
  EXPECT_EQ(got.rfind("SIP/2.0 405 ", 0), 0u) << got;
}

TEST_F(StreamKeepAlive, TwoDifferentLengthsCloseTheConnection) {
  RawClient client(m_stack->getLocalPort());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(request(client, "OPTIONS", "twolengths", "Content-Length: 0\r\nContent-Length: 4\r\n")));
  std::string got;
  EXPECT_FALSE(client.readUntil(got, "never", 5000)) << "the stack closed the connection";
  EXPECT_EQ(got, "");
}

}  // namespace
