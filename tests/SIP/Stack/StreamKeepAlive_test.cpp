// A raw TCP client against the stack's TCP transport on loopback: CRLF
// keep-alive pings are answered only under the server-initiated keep-alive
// and are blank lines otherwise, a request without Content-Length gets 400,
// a stream with two lengths is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/Loopback.h"

namespace {

using namespace SIP;

using RawClient = testsupport::TcpPeer;

class StreamKeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    startStack();
  }
  void startStack() {
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);
  }
  void TearDown() override {
    stopStack();
    SAL::ConfigurationStore::clear();
  }
  void stopStack() {
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_identity.clear();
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

// "\r\n\r\n" on the stream: a pong "\r\n" only when the keep-alive is the
// server-initiated one (the edge proxy pings); with the others, and without
// keep-alive, no byte comes back. A request right behind the ping, in the
// same segment or 200 ms later, is answered in every case (an OPTIONS
// nobody takes is answered 405).
TEST_F(StreamKeepAlive, PingsAnsweredOnlyUnderTheServerInitiatedMechanism) {
  const struct {
    const char* mechanism;
    const char* key;  // set to 1 beside "SIP.KeepAlive" (null: no keep-alive at all)
    bool pong;
  } cases[] = {
      {"server-initiated (rkeep)", "SIP.Keepalive.Remote", true},
      {"client-sent (keep)", "", false},
      {"outbound", "SIP.Keepalive.rfc5626", false},
      {"none", nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    stopStack();
    SAL::ConfigurationStore::clear();
    if (c.key) {
      SAL::ConfigurationStore::setInt("SIP.KeepAlive", 1);
      if (*c.key) SAL::ConfigurationStore::setInt(c.key, 1);
    }
    startStack();
    ASSERT_EQ(c.key != nullptr, m_stack->getKeepAlive() != nullptr);
    const std::string pong = c.pong ? "\r\n" : "";

    // The ping alone, then the request 200 ms later.
    {
      RawClient client(m_stack->getLocalPort());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send("\r\n\r\n"));
      std::string got;
      ASSERT_TRUE(client.readUntil(got, "never", 200));
      EXPECT_EQ(got, pong);
      ASSERT_TRUE(client.send(request(client, "OPTIONS", ("later" + std::to_string(++n)).c_str(),
                                      "Content-Length: 0\r\n")));
      ASSERT_TRUE(client.readUntil(got, "\r\n\r\n", 5000));
      EXPECT_EQ(got.substr(0, pong.size() + 12), pong + "SIP/2.0 405 ") << got;
    }
    // The ping and the request in one segment.
    {
      RawClient client(m_stack->getLocalPort());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send("\r\n\r\n" + request(client, "OPTIONS", ("same" + std::to_string(++n)).c_str(),
                                                       "Content-Length: 0\r\n")));
      std::string got;
      ASSERT_TRUE(client.readUntil(got, "\r\n\r\n", 5000));
      EXPECT_EQ(got.substr(0, pong.size() + 12), pong + "SIP/2.0 405 ") << got;
    }
  }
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

// Under the server-initiated keep-alive a ping is answered however the
// stream cuts it: its two CRLFs in two segments give one pong, two pings in
// two segments two, and a lone CRLF in front of a request none.
TEST_F(StreamKeepAlive, PingSplitOverTwoSegmentsIsAnsweredOnce) {
  stopStack();
  SAL::ConfigurationStore::setInt("SIP.KeepAlive", 1);
  SAL::ConfigurationStore::setInt("SIP.Keepalive.Remote", 1);
  startStack();
  const struct {
    const char* name;
    const char* first;
    const char* second;
    const char* pongs;
  } cases[] = {
      {"CRLF | CRLF", "\r\n", "\r\n", "\r\n"},
      {"CRLF CRLF CRLF | CRLF", "\r\n\r\n\r\n", "\r\n", "\r\n\r\n"},
      {"CRLF CRLF | CRLF CRLF", "\r\n\r\n", "\r\n\r\n", "\r\n\r\n"},
      {"CRLF | request", "\r\n", nullptr, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(m_stack->getLocalPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.first));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (c.second) ASSERT_TRUE(client.send(c.second));
    std::string got;
    ASSERT_TRUE(client.readUntil(got, "never", 500));
    EXPECT_EQ(got, c.pongs);
    // The stream is still read as SIP after it.
    ASSERT_TRUE(
        client.send(request(client, "OPTIONS", ("split" + std::to_string(++n)).c_str(), "Content-Length: 0\r\n")));
    std::string answer;
    ASSERT_TRUE(client.readUntil(answer, "\r\n\r\n", 5000));
    EXPECT_EQ(answer.rfind("SIP/2.0 405 ", 0), 0u) << answer;
  }
}

}  // namespace
