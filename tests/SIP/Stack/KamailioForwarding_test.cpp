// The stack through kamailio forwarding on loopback over UDP, TCP and TLS
// (a test CA) to a sipp UAS: the MESSAGE reaches sipp and its 200 the
// listener; large requests leave UDP for TCP; a wrong TLS name ends in
// onSslError.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportTCP.h"
#include "tests/SIP/Stack/SippStackFixture.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/SipOptions.h"
#include "tests/support/TestCa.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

// sipp fills in the bracketed fields from the request it has just received. The Via headers must
// be echoed, since the 200 finds its way back through kamailio to the stack by them. The To header
// gains a tag made of the process id and call number.
const char* const kMessageUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="message uas">
  <recv request="MESSAGE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]uas[call_number]
[last_Call-ID:]
[last_CSeq:]
[last_Record-Route:]
Content-Length: 0

]]></send>
</scenario>
)";

// Each test gets its own sipp, kamailio and stack, while the certificates are shared by the suite.
// The start order matters: sipp's port is written into kamailio's routing, and kamailio's port
// into the proxy address the test sets.
class KamailioForwarding : public ::testing::Test {
 protected:
  // The CA certificate goes into the store the stack's TLS checks against, before any test
  // connects, so that the certificate kamailio presents can be verified.
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("rcse-stack-ca");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }

  void SetUp() override {
    SAL::ConfigurationStore::clear();
    // sipp: the UAS behind kamailio.
    const std::string scenario = m_sipp.dir().file("uas.xml");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sipp opens it.
    std::ofstream(scenario) << kMessageUas;
    // The first function builds the command line for the port being tried, the second tells when
    // sipp holds it, and a result of 0 means it did not start. With "-m 1" sipp exits after one
    // call, which expect200 waits for.
    m_sippPort = m_sipp.startWithPort(
        [&](int port) {
          return std::vector<std::string>{"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(port),
                                          "-m", "1", "-nostdin"};
        },
        [&](int port) { return testsupport::processHoldsUdpPort(m_sipp.pid(), port); }, testsupport::PORT_UDP);
    ASSERT_NE(m_sippPort, 0) << m_sipp.describe();

    // kamailio: forwards every request to sipp, answers OPTIONS itself.
    const std::string dir = m_kamailio.dir().path();
    // Switching verification off here concerns the peers kamailio talks to. It does not loosen the
    // stack's own check of kamailio's certificate.
    std::ofstream(dir + "/tls.cfg") << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                       "require_certificate = no\nprivate_key = "
                                    << s_ca->file("srv.key") << "\ncertificate = " << s_ca->file("srv.pem")
                                    << "\n\n[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                       "require_certificate = no\n";
    m_kamailioPort = m_kamailio.startWithPort(
        [&](int port) {
          // The configuration contains the port, so it is written anew for each port tried. TLS
          // listens one port higher, which is why the TLS tests use m_kamailioPort + 1. OPTIONS
          // without a user part is answered locally and serves as the readiness probe; everything
          // else is relayed to sipp over UDP, whatever transport it came in on.
          std::ofstream(dir + "/kamailio.cfg")
              << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\nauto_aliases=no\n"
              << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port
              << "\nlisten=tls:127.0.0.1:" << port + 1 << "\nenable_tls=yes\n"
              << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
              << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
              << "loadmodule \"pv.so\"\nloadmodule \"textops.so\"\nloadmodule \"tls.so\"\n"
              << "modparam(\"tls\", \"config\", \"" << dir << "/tls.cfg\")\n"
              << "request_route {\n"
              << "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
              << "  $du = \"sip:127.0.0.1:" << m_sippPort << ";transport=udp\";\n"
              << "  t_relay();\n}\n";
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [&](int port) {
          // An open port does not prove that the workers handle requests yet, so OPTIONS must be
          // answered as well. The whole process tree is searched because kamailio's sockets may be
          // held by its child processes.
          return testsupport::processTreeListensOn(m_kamailio.pid(), port) && testsupport::sipOptionsAnswered(port, false) &&
                 testsupport::sipOptionsAnswered(port, true) && testsupport::processTreeListensOn(m_kamailio.pid(), port + 1);
        },
        testsupport::PORT_BOTH, 15000, "", 2);
    ASSERT_NE(m_kamailioPort, 0) << m_kamailio.describe();

    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    // The local port is known only once the transport is initialized, so this call has to follow
    // it.
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    // No REGISTER is sent in these tests, so the mark is set by hand.
    m_identity->setRegistered(true);
    m_listener.attach(new stacktest::CountingListener);
    m_transportListener.attach(new stacktest::CountingTransportListener);
    m_stack->setTransportListener(m_transportListener.get());
  }

  // This also runs when an ASSERT in SetUp has failed, possibly before the stack was made, hence
  // the null check. The stack quits while its peers are still up.
  void TearDown() override {
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_kamailio.stop();
    m_sipp.stop();
    SAL::ConfigurationStore::clear();
  }

  void setProxy(const char* transport, int port) {
    aString proxy;
    proxy.format("sip:127.0.0.1:%d;transport=%s", port, transport);
    ASSERT_TRUE(m_stack->setProxy(SipUri(proxy)));
  }

  // The request URI names no port; the proxy set by the test decides where the message goes. The
  // default size gives a small body, and LargeRequestMovesToTcp passes a bigger one.
  MessagePtr message(int bodySize = 5) {
    MessagePtr m = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@127.0.0.1"), nullptr,
                                          nullptr, nullptr);
    std::string body(size_t(bodySize), 'x');
    m->setHeader("Content-Type", "text/plain");
    m->SimpleMessage::setBody(body.c_str(), int(body.size()), true);
    return m;
  }

  // The wait ends on any status, so an error answer fails at once instead of using up the ten
  // seconds. sipp's exit code 0 then confirms that its scenario ran to the end.
  void expect200() {
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_listener->status.load() != 0; }, 10000))
        << m_kamailio.describe() << m_sipp.describe();
    EXPECT_EQ(m_listener->status.load(), 200);
    EXPECT_EQ(m_sipp.wait(10000), 0) << m_sipp.describe();
  }

  static testsupport::TestCa* s_ca;
  ExternalProgram m_sipp;
  ExternalProgram m_kamailio;
  int m_sippPort = 0;
  int m_kamailioPort = 0;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<stacktest::CountingListener> m_listener;
  SAL::SmartPtr<stacktest::CountingTransportListener> m_transportListener;
};

testsupport::TestCa* KamailioForwarding::s_ca = nullptr;

TEST_F(KamailioForwarding, MessageOverUdp) {
  setProxy("udp", m_kamailioPort);
  ASSERT_TRUE(m_stack->getTransactionManager()->send(message(), m_listener.get(), nullptr));
  expect200();
}

TEST_F(KamailioForwarding, MessageOverTcp) {
  setProxy("tcp", m_kamailioPort);
  ASSERT_TRUE(m_stack->getTransactionManager()->send(message(), m_listener.get(), nullptr));
  expect200();
}

// SetUp leaves the certificate check at its default, so this covers the accepted case: the trusted
// CA and the expected name together cause no SSL error.
TEST_F(KamailioForwarding, MessageOverTls) {
  setProxy("tls", m_kamailioPort + 1);
  ASSERT_TRUE(m_stack->getTransactionManager()->send(message(), m_listener.get(), nullptr));
  expect200();
  EXPECT_EQ(m_transportListener->sslError.load(), 0);
}

TEST_F(KamailioForwarding, LargeRequestMovesToTcp) {
  SAL::ConfigurationStore::setInt("SIP.Transport.SizeLimitUdp", 1300);
  // The stack from SetUp was built before the limit was set, so it is replaced, and its identity
  // and proxy have to be set up again on the new one.
  m_stack->quit();
  m_stack = SIPStackImpl::create(nullptr);  // the limit is read when the manager is made
  ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
  m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
  m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
  m_identity->setRegistered(true);
  setProxy("udp", m_kamailioPort);
  aString udp, tcp;
  udp.format("sip:127.0.0.1:%d", m_kamailioPort);
  tcp.format("sip:127.0.0.1:%d;transport=tcp", m_kamailioPort);
  m_stack->addProxy(SipUri(udp), 0);
  m_stack->addProxy(SipUri(tcp), 1);
  // The body alone, at 1400 bytes, exceeds the 1300 limit, so the result does not depend on the
  // size of the headers.
  ASSERT_TRUE(m_stack->getTransactionManager()->send(message(1400), m_listener.get(), nullptr));
  expect200();
  SIPTransportTCP* tcpTransport = dynamic_cast<SIPTransportTCP*>(m_stack->getTcpTransport().get());
  ASSERT_NE(tcpTransport, nullptr);
  // A 200 would look the same over UDP, so the open TCP connection is the proof that the request
  // changed transport.
  EXPECT_EQ(tcpTransport->getConnectionCount(), 1);
}

TEST_F(KamailioForwarding, WrongTlsNameEndsInSslError) {
  setProxy("tls", m_kamailioPort + 1);
  aString proxy;
  proxy.format("sip:127.0.0.1:%d", m_kamailioPort + 1);
  // The certificate is now checked against a name it does not carry. The failure shows up on the
  // transport listener, while the request's own listener has had no status by then.
  m_stack->getTlsTransport()->setProxyFqdn(SipUri(proxy), "wrong.example.com");
  ASSERT_TRUE(m_stack->getTransactionManager()->send(message(), m_listener.get(), nullptr));
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_transportListener->sslError.load() != 0; }, 10000));
  EXPECT_EQ(m_listener->status.load(), 0);
}

}  // namespace

namespace {

TEST_F(KamailioForwarding, CertificateCheckCanBeSwitchedOffExplicitly) {
  // The name is as wrong as in the test above, so the 200 comes from this setting alone. It is
  // made after SetUp has built the stack and still takes effect, unlike the UDP size limit.
  // TearDown clears it, so later tests check certificates again.
  SAL::ConfigurationStore::setInt("SSLSocket.VerifyCertificate.SIP", 0);
  setProxy("tls", m_kamailioPort + 1);
  aString proxy;
  proxy.format("sip:127.0.0.1:%d", m_kamailioPort + 1);
  m_stack->getTlsTransport()->setProxyFqdn(SipUri(proxy), "wrong.example.com");
  ASSERT_TRUE(m_stack->getTransactionManager()->send(message(), m_listener.get(), nullptr));
  expect200();
  EXPECT_EQ(m_transportListener->sslError.load(), 0);
}

}  // namespace
