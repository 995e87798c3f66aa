// The TCP transport's connection to the proxy after it went away: dropped by
// the client (a network change) and retried by its reconnection check, or
// closed by the peer. Against kamailio on loopback, which answers every
// request itself and closes the connection after answering a MESSAGE.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportTCP.h"
#include "tests/SIP/Stack/SippStackFixture.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/SipOptions.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

// Each test gets a kamailio and a stack of its own, so the connect and disconnect counts start at
// zero and a connection closed in one test cannot show in another.
class TcpReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    const std::string dir = m_kamailio.dir().path();
    // The first function turns a port into the command line, the second tells when the server is
    // ready. The configuration is written inside the first because its listen line carries the
    // port.
    m_port = m_kamailio.startWithPort(
        [&](int port) {
          // The stream is a temporary that closes at the end of this statement, so the file is
          // complete before the command line is returned.
          std::ofstream(dir + "/kamailio.cfg")
              << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
              << "listen=tcp:127.0.0.1:" << port << "\n"
              << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
              << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"sl.so\"\nloadmodule \"textops.so\"\n"
              // A MESSAGE is answered on a connection kamailio then closes.
              << "request_route {\n  if (is_method(\"MESSAGE\")) set_reply_close();\n"
              << "  sl_send_reply(\"200\", \"OK\");\n}\n";
          // With -DD the main process stays in the foreground, so the pid that was started remains
          // the root of the process tree checked below.
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [&](int port) {
          // The first check makes sure that the listener is our own process and not a stranger on
          // the same port, the second that the routing script really answers.
          return testsupport::processTreeListensOn(m_kamailio.pid(), port) && testsupport::sipOptionsAnswered(port, true);
        },
        testsupport::PORT_TCP, 15000, "", 2);
    ASSERT_NE(m_port, 0) << m_kamailio.describe();

    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    // Needs the port that initializeTransport() has just bound, so it cannot come earlier.
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    // Marked by hand, as the fixture sends no REGISTER.
    m_identity->setRegistered(true);
    // Installed before the proxy is set, so that no connection to it goes uncounted.
    m_connections.attach(new stacktest::CountingTransportListener);
    m_stack->setTransportListener(m_connections.get());
    aString proxy;
    proxy.format("sip:127.0.0.1:%d;transport=tcp", m_port);
    ASSERT_TRUE(m_stack->setProxy(SipUri(proxy)));
    m_tcp = dynamic_cast<SIPTransportTCP*>(m_stack->getTcpTransport().get());
    ASSERT_NE(m_tcp, nullptr);
  }

  void TearDown() override {
    // TearDown() also runs when an ASSERT ended SetUp() early, for example because kamailio did
    // not start, and then there is no stack yet.
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
  }

  Uri proxyUri() const {
    aString text;
    text.format("sip:127.0.0.1:%d", m_port);
    return Uri(text.c_str());
  }

  // An OPTIONS (or another request) through the stack; true when its 200 came back.
  bool answered(int method = Method::OPTIONS) {
    SAL::SmartPtr<stacktest::CountingListener> listener;
    listener.attach(new stacktest::CountingListener);
    // The counter gives each request of a test a new CSeq.
    MessagePtr request =
        m_stack->createRequest(m_identity, method, ++m_cseq, SipUri("sip:bob@127.0.0.1"), nullptr, nullptr,
                               nullptr);
    if (!m_stack->getTransactionManager()->send(request, listener.get(), nullptr)) return false;
    // The wait ends on a final outcome of either kind. A status of 0 means that no response has
    // come, so a timeout, another status and silence all end as false below.
    testsupport::waitUntil([&] { return listener->status.load() != 0 || listener->timeouts.load() != 0; }, 5000);
    return listener->status.load() == 200;
  }

  ExternalProgram m_kamailio;
  int m_port = 0;
  uint32_t m_cseq = 0;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<stacktest::CountingTransportListener> m_connections;
  // Not owned: it points into the stack and is of no use once TearDown() has let the stack go.
  SIPTransportTCP* m_tcp = nullptr;
};

// A network change drops the connections; the re-REGISTER's connection to
// the proxy is then retried by the reconnection check, connecting or not.
TEST_F(TcpReconnect, DroppedThenRetriedByTheReconnectCheck) {
  const SAL::Host proxy("127.0.0.1", uint16_t(m_port));
  m_tcp->connectToProxy(proxy);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_tcp->isConnected(); }, 5000));
  ASSERT_TRUE(answered()) << m_kamailio.describe();
  // The check comes while the new connection is still being made, or after.
  for (const bool connectedFirst : {false, true, false}) {
    SCOPED_TRACE(connectedFirst);
    m_tcp->disconnectAll();
    // Checked without waiting, so disconnectAll() has to take effect before it returns.
    EXPECT_FALSE(m_tcp->isConnected());
    // Read between the drop and the new attempt, so that only a connection made in this round can
    // raise it.
    const int connects = m_connections->connects.load();
    m_tcp->connectToProxy(proxy);
    if (connectedFirst) ASSERT_TRUE(testsupport::waitUntil([&] { return m_tcp->isConnected(); }, 5000));
    // Whether the new connection is ready or still in the making, the check must end with one
    // connection and not add a second, which the count at the end of the round shows.
    m_tcp->reconnect(proxyUri());
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_tcp->isConnected(); }, 5000));
    // Waited for on its own, as the listener may hear of the connection a little after
    // isConnected() turns true.
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_connections->connects.load() > connects; }, 2000));
    EXPECT_TRUE(answered()) << m_kamailio.describe();
    EXPECT_EQ(m_tcp->getConnectionCount(), 1);
  }
  // Three rounds dropped the connection from our side and none was reported: the listener hears
  // only of the closes it did not ask for.
  EXPECT_EQ(m_connections->disconnects.load(), 0);
}

TEST_F(TcpReconnect, ClosedByThePeerThenSentAgain) {
  ASSERT_TRUE(answered()) << m_kamailio.describe();
  ASSERT_TRUE(answered(Method::MESSAGE)) << m_kamailio.describe();
  // The 200 to the MESSAGE arrives before the close that follows it, so the close has to be waited
  // for.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_connections->disconnects.load() > 0; }, 5000))
      << m_kamailio.describe();
  EXPECT_EQ(m_tcp->getConnectionCount(), 0);
  // Nothing calls connectToProxy() here, so sending the request must open the new connection by
  // itself. The reconnect() after it must leave that connection alone: the count stays 1 and so do
  // the disconnects.
  EXPECT_TRUE(answered()) << m_kamailio.describe();
  m_tcp->reconnect(proxyUri());
  EXPECT_TRUE(answered()) << m_kamailio.describe();
  EXPECT_EQ(m_tcp->getConnectionCount(), 1);
  EXPECT_EQ(m_connections->disconnects.load(), 1);
}

// Unlike the test above, the connection is made by connectToProxy() and not by sending, and it is
// made anew the same way after the close.
TEST_F(TcpReconnect, ProxyClosedByThePeerThenConnectedAgain) {
  m_tcp->connectToProxy(SAL::Host("127.0.0.1", uint16_t(m_port)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_tcp->isConnected(); }, 5000));
  ASSERT_TRUE(answered(Method::MESSAGE)) << m_kamailio.describe();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_connections->disconnects.load() > 0; }, 5000));
  EXPECT_FALSE(m_tcp->isConnected());
  m_tcp->reconnect(proxyUri());  // nothing left to retry
  // Read after reconnect(), so that the rise waited for below belongs to connectToProxy().
  const int connects = m_connections->connects.load();
  m_tcp->connectToProxy(SAL::Host("127.0.0.1", uint16_t(m_port)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_tcp->isConnected(); }, 5000));
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_connections->connects.load() > connects; }, 2000));
  EXPECT_TRUE(answered()) << m_kamailio.describe();
}

}  // namespace
