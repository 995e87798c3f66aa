// Via forms of RFC 3261 on requests from a real socket: a top Via without
// any parameter (an RFC 2543 peer sends no branch) and one with blanks and a
// folded line are read, and the stack's answer goes where that Via says.
#include <gtest/gtest.h>

#include <string>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/Loopback.h"

namespace {

using namespace SIP;
using testsupport::TcpPeer;
using testsupport::UdpPeer;

class ViaForms : public ::testing::Test {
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

  std::string request(const std::string& via, const char* callId) {
    return "OPTIONS sip:alice@127.0.0.1:" + std::to_string(m_stack->getLocalPort()) + " SIP/2.0\r\nVia: " + via +
           "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  }

  static std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  static std::string header(const std::string& answer, const char* name) {
    const std::string key = std::string("\r\n") + name + ": ";
    const size_t at = answer.find(key);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + key.size();
    return answer.substr(begin, answer.find("\r\n", begin) - begin);
  }

  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
};

// Over UDP the answer goes to the sent-by of the top Via, not to the socket
// the request came from.
TEST_F(ViaForms, AnsweredThroughTheTopViaOverUdp) {
  UdpPeer sender, viaTarget;
  sockaddr_in stack{};
  stack.sin_family = AF_INET;
  stack.sin_port = htons(m_stack->getLocalPort());
  stack.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string target = "127.0.0.1:" + std::to_string(viaTarget.port());
  const struct {
    const char* what;
    std::string via;
    const char* status;
  } cases[] = {
      // No branch: no transaction can be matched by it, and the request is
      // answered 481 like any request without the RFC 3261 magic cookie.
      {"no parameters", "SIP/2.0/UDP " + target, "SIP/2.0 481 "},
      {"blanks and a folded line", "SIP / 2.0 / UDP\r\n  127.0.0.1 : " + std::to_string(viaTarget.port()) +
                                       "\r\n ; branch = z9hG4bK-folded",
       "SIP/2.0 405 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string callId = "via-udp-" + std::to_string(++n);
    sender.send(request(c.via, callId.c_str()), stack);
    const std::string answer = viaTarget.receive(5000);
    ASSERT_FALSE(answer.empty()) << "no answer at the Via's sent-by";
    EXPECT_EQ(statusLine(answer).rfind(c.status, 0), 0u) << answer;
    EXPECT_EQ(header(answer, "Call-ID"), callId);
    EXPECT_TRUE(sender.receive(200).empty()) << "nothing goes to the source port";
  }
}

// Over TCP the answer to a request without branch goes back on its connection.
TEST_F(ViaForms, BranchlessRequestAnsweredOverTcp) {
  TcpPeer client(m_stack->getLocalPort());
  ASSERT_TRUE(client.connected());
  const std::string via = "SIP/2.0/TCP 127.0.0.1:" + std::to_string(client.localPort());
  ASSERT_TRUE(client.send(request(via, "via-tcp-1")));
  std::string answer;
  ASSERT_TRUE(client.readUntil(answer, "\r\n\r\n", 5000));
  EXPECT_EQ(statusLine(answer).rfind("SIP/2.0 481 ", 0), 0u) << answer;
  EXPECT_EQ(header(answer, "Via"), via);
  EXPECT_EQ(header(answer, "Call-ID"), "via-tcp-1");
}

// A top Via with "received" but no port in "rport" (absent, or empty when
// the proxy added none): the answer goes to the received address with the
// sent-by port (RFC 3261 18.2.2), not to port 5060.
TEST_F(ViaForms, ReceivedWithoutRportKeepsTheSentByPort) {
  UdpPeer sender, viaTarget;
  sockaddr_in stack{};
  stack.sin_family = AF_INET;
  stack.sin_port = htons(m_stack->getLocalPort());
  stack.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string port = std::to_string(viaTarget.port());
  const std::string vias[] = {
      "SIP/2.0/UDP 192.0.2.9:" + port + ";received=127.0.0.1;branch=z9hG4bK-recv1",
      "SIP/2.0/UDP 192.0.2.9:" + port + ";rport;received=127.0.0.1;branch=z9hG4bK-recv2",
      "SIP/2.0/UDP 192.0.2.9:" + port + ";received=127.0.0.1;rport=;branch=z9hG4bK-recv3",
  };
  int n = 0;
  for (const std::string& via : vias) {
    SCOPED_TRACE(via);
    const std::string callId = "via-received-" + std::to_string(++n);
    sender.send(request(via, callId.c_str()), stack);
    const std::string answer = viaTarget.receive(5000);
    ASSERT_FALSE(answer.empty()) << "no answer at the received address with the sent-by port";
    EXPECT_EQ(statusLine(answer).rfind("SIP/2.0 405 ", 0), 0u) << answer;
    EXPECT_EQ(header(answer, "Call-ID"), callId);
  }
}

}  // namespace
