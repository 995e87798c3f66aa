// Two of our session transports through kamailio's MSRP relay: AUTH with a
// digest challenge and Use-Path, messages both ways despite the relay's own
// 200s (tshark reads our capture), the relay found by a DNS SRV record from
// dnsmasq, and msrps relays whose certificate is checked.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "KamailioMsrpRelay.h"
#include "MsrpSessionTestSupport.h"
#include "MsrpTestSupport.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/PcapFile.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/Dnsmasq.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/Tshark.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::Host;
using SAL::SmartPtr;
using msrptest::SessionEvents;

// Drives real session transports against an external relay process, with all network work on one
// shared RecordingQueue. A test starts the relay, stores its URI (or sets up DNS instead), and
// only then calls make(), because binding is what begins discovery or connection. Outcomes arrive
// asynchronously as text in each end's SessionEvents, so tests wait for an event before they look
// at transport state. Once both ends are ready, sdpOf() and updateRemote() exchange the paths that
// chat() needs to address a message. TearDown reaches the transports through m_ends, whether the
// test passed or stopped early.
class MsrpRelayKamailio : public ::testing::Test {
 protected:
  // Copying an End copies its smart pointers, so the value make() returns and the one kept in
  // m_ends share the same transport and recorder.
  struct End {
    SmartPtr<SIPStackIdentity> identity;
    SmartPtr<MSRPMediaSessionTransport> transport;
    SmartPtr<SessionEvents> events;
    // Lets a test write alice->sendMessage() for the transport, while alice.events still names the
    // recorder.
    MSRPMediaSessionTransport* operator->() const { return transport.get(); }
  };

  // Only the relay switch is set here. The URI is left to each test, since the port is known only
  // once the relay runs and the DNS test needs no URI at all.
  void SetUp() override {
    m_queue = SAL::adopt(new msrptest::RecordingQueue());
    m_stack = SIPStackImpl::create(nullptr);
    m_stack->forceLocalAddress(Host("127.0.0.1"));
    SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
  }
  void TearDown() override {
    for (End& end : m_ends) {
      // The handler is detached before the teardown, so closing the connection is not recorded as
      // an event of the test.
      end.transport->clearHandler();
      end.transport->teardown();
      end.events->stopAnswering();
    }
    m_ends.clear();
    m_stack->quit();
    m_stack.clear();
    // The transports were bound to this queue, so it stops only after they have been torn down and
    // released.
    EXPECT_TRUE(m_queue->stop());
    m_relay.stop();
    // The store is global to the process, so relay settings left in it would reach the next test.
    SAL::ConfigurationStore::clear();
  }

  // A transport of the user towards the configured relay, bound (which
  // starts the relay's discovery or connection).
  End make(const char* user, const char* domain = "example.test", SAL::SocketTraceFile* trace = nullptr) {
    // Credentials, handler and identity must all be in place before bindLocal(), because the
    // relay's challenge may arrive as soon as the bind has started the connection.
    End end;
    end.identity = m_stack->createIdentity(SipUri(aString::formatted("sip:%s@%s", user, domain)));
    end.identity->setCredentials(user, "xyz123", "myrealm");
    end.events = SAL::adopt(new SessionEvents());
    end.transport = SAL::adopt(new MSRPMediaSessionTransport(end.events.get(), trace));
    end.events->answerWith(end.transport.get());
    end.transport->setIdentity(end.identity.get());
    // Stored before the bind, so TearDown also cleans up an end whose bind failed. The bind is
    // checked with EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    m_ends.push_back(end);
    EXPECT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
    return end;
  }
  // The SDP of an end (its path through the relay).
  static SDPMediaDescription sdpOf(const End& end) {
    // Starts from a media line with no path and port 0, so the path a test reads back was put
    // there by addToSDP().
    SDPMediaDescription media = msrptest::mediaLine("", nullptr, 0, "active");
    EXPECT_TRUE(end->addToSDP(media, Host("127.0.0.1")));
    return media;
  }
  static MSRPMessage chat(const End& from, const char* text) {
    MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
    // The remote path comes from updateRemote(), so the SDP exchange has to precede this call.
    send.setToPath(from->getRemotePath());
    send.setFromPath(from->getLocalPath());
    send.generateMessageId();
    send.setHeader("Content-Type", "text/plain");
    send.setBody(text);
    const uint64_t length = uint64_t(aString(text).getLength());
    // The range counts from 1 and includes its end: "ping" has length 4 and gives 1-4/4, the text
    // looked for later in the capture.
    send.setByteRange(MSRPByteRange(1, length, length));
    return send;
  }

  SmartPtr<msrptest::RecordingQueue> m_queue;
  SmartPtr<SIPStack> m_stack;
  std::vector<End> m_ends;
  msrptest::KamailioMsrpRelay m_relay;
};

TEST_F(MsrpRelayKamailio, AuthUsePathAndMessagesBothWays) {
  testsupport::LogCapture transportLog("sip.media.transport.msrp");
  ASSERT_NE(0, m_relay.start()) << m_relay.describe();
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri().c_str());
  // Our own capture of what we send and receive.
  testsupport::TempDir root("msrp-relay");
  // Set before the capture is created, so the data root is already the temporary folder by then.
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  SAL::ConfigurationStore::setInt("sdump", 0);
  SmartPtr<SAL::PcapFile> capture;
  SAL::PcapFile::create(capture, "msrp-relay.pcap", MSRPTcpTransport::kTraceClass);
  ASSERT_TRUE(capture);

  // Both ends write to the same capture, so one file holds the AUTH exchanges and the messages of
  // both.
  End alice = make("alice", "example.test", capture.get());
  End bob = make("bob", "example.test", capture.get());
  ASSERT_TRUE(alice.events->waitFor("relay ready")) << alice.events->all() << transportLog.all();
  ASSERT_TRUE(bob.events->waitFor("relay ready")) << bob.events->all() << m_relay.log();
  const std::string relayPrefix = "msrp://127.0.0.1:" + std::to_string(m_relay.port()) + "/";
  // A find() result of 0 means the path begins with the prefix. What follows the slash is the
  // relay's choice and is not compared.
  EXPECT_EQ(0u, std::string(alice->getRelayPath().getUriText().c_str()).find(relayPrefix));
  // kamailio saw AUTH without and then with credentials.
  EXPECT_NE(std::string::npos, m_relay.log().find("MSRP-IN AUTH <null> hops=0 sess=<null> auth=<null>"))
      << m_relay.log();

  // The offer/answer through the relay: each learns the other's path.
  const SDPMediaDescription aliceSdp = sdpOf(alice), bobSdp = sdpOf(bob);
  EXPECT_EQ(0u, msrptest::attribute(aliceSdp, "path").find(relayPrefix));
  ASSERT_TRUE(alice->updateRemote(bobSdp));
  ASSERT_TRUE(bob->updateRemote(aliceSdp));

  const MSRPMessage ping = chat(alice, "ping");
  EXPECT_GT(alice->sendMessage(ping), 0);
  // Bob's copy is looked up by the transaction id alice chose, so the test relies on the relay
  // forwarding that id unchanged.
  ASSERT_TRUE(bob.events->waitFor("request " + std::string(ping.getTransactionId().c_str())))
      << bob.events->all() << m_relay.log();
  EXPECT_EQ("ping", std::string(bob.events->request(ping.getTransactionId()).getBody().c_str()));
  // The relay's own 200 and the one relayed from bob.
  ASSERT_TRUE(alice.events->waitFor("response 200 " + std::string(ping.getTransactionId().c_str()), 2))
      << alice.events->all() << bob.events->all() << m_relay.log();

  const MSRPMessage pong = chat(bob, "pong");
  EXPECT_GT(bob->sendMessage(pong), 0);
  ASSERT_TRUE(alice.events->waitFor("request " + std::string(pong.getTransactionId().c_str())))
      << alice.events->all() << m_relay.log();
  EXPECT_EQ("pong", std::string(alice.events->request(pong.getTransactionId()).getBody().c_str()));
  // One 200 is enough here, so this wait alone does not tell the relay's response from alice's.
  ASSERT_TRUE(bob.events->waitFor("response 200 " + std::string(pong.getTransactionId().c_str())));
  EXPECT_EQ(0, alice.events->count("error"));
  EXPECT_EQ(0, bob.events->count("error"));

  // tshark reads the Use-Path the relay granted and the ranges we sent.
  for (End& end : m_ends) end->teardown();
  // The path is copied first because clear() empties the pointer. The transports are torn down and
  // this reference dropped before tshark opens the file.
  const std::string path = capture->getPath();
  capture.clear();
  // The relay's port changes from run to run, so tshark has to be told to decode it as MSRP.
  const std::string decode = "tcp.port==" + std::to_string(m_relay.port()) + ",msrp";
  std::string output;
  ASSERT_EQ(0, testsupport::runTshark(path, {"-d", decode, "-T", "fields", "-e", "msrp.use.path", "-e",
                                             "msrp.byte.range", "-e", "msrp.status.code", "-Y", "msrp"},
                                      &output))
      << output;
  EXPECT_NE(std::string::npos, output.find(relayPrefix)) << output;
  EXPECT_NE(std::string::npos, output.find("1-4/4")) << output;
  // The challenge to the first AUTH is the source of this status, which shows the capture also
  // covers authentication.
  EXPECT_NE(std::string::npos, output.find("401")) << output;
}

TEST_F(MsrpRelayKamailio, RelayFoundThroughDnsSrv) {
  ASSERT_NE(0, m_relay.start()) << m_relay.describe();
  testsupport::ExternalProgram dns;
  const int dnsPort = testsupport::startDnsmasq(
      dns, {"--srv-host=_msrp._tcp.example.test,relay.example.test," + std::to_string(m_relay.port()),
            "--host-record=relay.example.test,127.0.0.1"});
  ASSERT_NE(0, dnsPort) << dns.describe();
  SAL::Array<SAL::NameServer> servers;
  servers.add(SAL::NameServer(Host("127.0.0.1", uint16_t(dnsPort))));
  // The resolver is a process-wide singleton and must point at dnsmasq before make() starts the
  // lookup. The empty list at the end of the test takes it away again.
  SAL::DNSResolver::getInstance()->setNameServers(servers);

  End found = make("alice");
  ASSERT_TRUE(found.events->waitFor("relay ready")) << found.events->all() << dns.output() << m_relay.log();
  // The URI keeps the SRV target's name, not the address it resolved to.
  EXPECT_EQ("relay.example.test", std::string(found->getRelayUri().getHost().c_str()));
  EXPECT_EQ(m_relay.port(), found->getRelayUri().getPort());

  // A domain without the record: reported, never left waiting.
  End lost = make("carol", "norelay.test");
  ASSERT_TRUE(lost.events->waitFor("error 3")) << lost.events->all() << dns.output();
  EXPECT_EQ(0, lost.events->count("relay ready"));
  SAL::DNSResolver::getInstance()->setNameServers(SAL::Array<SAL::NameServer>());
}

TEST_F(MsrpRelayKamailio, SecureRelayCertificateIsChecked) {
  testsupport::TestCa ca("msrp-relay-ca");
  ASSERT_TRUE(ca.ok());
  // Issued by the same authority that is added to the trust store below, so the second connection
  // can fail on the name alone.
  ASSERT_TRUE(ca.issue("other", "DNS:other.test"));
  msrptest::RelaySettings settings;
  settings.certificate1 = ca.file("srv.pem");
  settings.key1 = ca.file("srv.key");
  settings.certificate2 = ca.file("other.pem");
  settings.key2 = ca.file("other.key");
  settings.usePathPort = 1;
  ASSERT_NE(0, m_relay.start(settings)) << m_relay.describe();
  ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(ca.file("ca.pem").c_str()));

  // The certificate names 127.0.0.1: AUTH over TLS, a Use-Path of msrps.
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri(1).c_str());
  End good = make("alice");
  ASSERT_TRUE(good.events->waitFor("relay ready")) << good.events->all() << m_relay.log();
  EXPECT_EQ("msrps", std::string(good->getRelayPath().getScheme().c_str()));
  const SDPMediaDescription sdp = sdpOf(good);
  // The transport was bound as "msrp"; the secure relay is what turns the media line into TLS.
  EXPECT_EQ("TCP/TLS/MSRP", std::string(sdp.getTransport().c_str()));

  // A certificate for another name: code 7, no AUTH reaches the relay.
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri(2).c_str());
  // The URI is replaced only after the first end is ready, and this end picks up the new one when
  // it binds.
  End wrong = make("bob");
  ASSERT_TRUE(wrong.events->waitFor("error 7")) << wrong.events->all();
  EXPECT_EQ(0, wrong.events->count("relay ready"));
}

}  // namespace
