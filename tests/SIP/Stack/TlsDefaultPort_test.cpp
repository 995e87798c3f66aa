// A TLS proxy given without a port is reached on 5061, the default port of
// SIP over TLS (RFC 3261 sections 19.1.2 and 26.2), not on 5060: an
// "openssl s_server" listens on port 5061 of a loopback address of its own
// and must see our request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/SIP/Stack/SippStackFixture.h"
#include "tests/support/TestCa.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace SIP;

// A loopback address other than 127.0.0.1 whose TCP port 5061 is free.
std::string freeLoopbackFor5061() {
  // The process id is mixed in so that test processes running side by side draw different
  // addresses.
  std::mt19937 rng(unsigned(std::random_device{}()) ^ unsigned(getpid()));
  std::uniform_int_distribution<int> byte(1, 254);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string address =
        "127." + std::to_string(byte(rng)) + "." + std::to_string(byte(rng)) + "." + std::to_string(byte(rng));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5061);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // Binding is the test for a free port, and the socket is closed at once so that the server can
    // take it. The address is free at that moment, not reserved.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return address;
  }
  // An empty string, here or when no socket could be made, tells SetUp() to fail the test.
  return std::string();
}

class TlsDefaultPort : public ::testing::Test {
 protected:
  // One CA serves the whole suite. It goes into the certificate store so that the stack accepts
  // the server certificates that SetUp() issues from it.
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("rcse-tls-port-ca");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }

  void SetUp() override {
    SAL::ConfigurationStore::clear();
    m_address = freeLoopbackFor5061();
    ASSERT_FALSE(m_address.empty());
    m_name = "peer-" + m_address;
    // The certificate names the address as an IP entry because the next hop is given as an
    // address, not a host name. It can only be issued once the address has been drawn.
    ASSERT_TRUE(s_ca->issue(m_name, "IP:" + m_address));
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);
    m_listener.attach(new stacktest::CountingListener);
  }

  void TearDown() override {
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_server.stop();
    SAL::ConfigurationStore::clear();
  }

  MessagePtr message() {
    MessagePtr m = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                          nullptr, nullptr);
    m->setHeader("Content-Type", "text/plain");
    m->SimpleMessage::setBody("hello", 5, true);
    return m;
  }

  // Static because gtest builds a new fixture object for each test, while the CA has to outlive
  // them.
  static testsupport::TestCa* s_ca;
  std::string m_address;
  std::string m_name;
  std::string m_log;
  testsupport::Child m_server;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<stacktest::CountingListener> m_listener;
};

testsupport::TestCa* TlsDefaultPort::s_ca = nullptr;

// The proxy set without a port, and a TLS Route without a port (a proxy's
// Record-Route, RFC 3263 section 4.2) alike.
TEST_F(TlsDefaultPort, NextHopWithoutPortIsReachedOn5061) {
  static const struct {
    const char* name;
    bool route;
  } cases[] = {{"proxy", false}, {"route", true}};
  const std::string hop = "sip:" + m_address + ";transport=tls";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rounds use the same address and port, so the server of the last round must be gone
    // before the next one starts.
    m_server.stop();
    // A log for each case, or the lines of the proxy round would satisfy the waits of the route
    // round.
    m_log = s_ca->file(std::string("s_server.") + c.name + ".log");
    ASSERT_TRUE(testsupport::spawn(m_server,
                                   {"openssl", "s_server", "-accept", m_address + ":5061", "-cert",
                                    s_ca->file(m_name + ".pem"), "-key", s_ca->file(m_name + ".key")},
                                   m_log, true));  // stdin kept open: at its end s_server stops
    // s_server prints ACCEPT once it is listening. Sending earlier could meet a refused
    // connection.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::readFile(m_log).find("ACCEPT") != std::string::npos; }, 20000))
        << m_server.program.describe();
    MessagePtr request = message();
    if (c.route) {
      // Removes the proxy set in the round before, so that the Route header alone decides where
      // the request goes.
      m_stack->clearProxies();
      request->addHeader("Route", aString(("<" + hop + ";lr>").c_str()));
    } else {
      ASSERT_TRUE(m_stack->setProxy(SipUri(hop.c_str())));
    }
    ASSERT_TRUE(m_stack->getTransactionManager()->send(request, m_listener.get(), nullptr));
    // s_server prints what it has decrypted but never answers SIP, so its log is the proof and not
    // m_listener. The request line there shows that the handshake was completed and the request
    // arrived on 5061.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::readFile(m_log).find("MESSAGE sip:bob@example.com") != std::string::npos; }, 15000))
        << testsupport::readFile(m_log);
    // Ends this round's connection, so the next case has to work out the port and connect again.
    m_stack->getTlsTransport()->disconnectAll();
  }
}

}  // namespace
