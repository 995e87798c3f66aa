// Relay authentication against a relay the test plays frame by frame: the
// AUTH request, the answer to a digest challenge, the Use-Path and what it
// does to the SDP, and every way the attempt ends.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "MsrpSessionTestSupport.h"
#include "MsrpTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::Host;
using SAL::SmartPtr;
using msrptest::SessionEvents;

// Plays the relay from the test thread on a plain loopback socket, while the transport under test
// works on its own queue. connect() binds the transport and accepts its connection; after that a
// test alternates nextRequest() with answer() or challenge(), because each reply is built from the
// request it answers. The effects are read from m_events, from the transport's state and from the
// bytes it sends next. SetUp leaves the transport unbound and without an identity, so a test can
// also bind it without one.
class MsrpRelayScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    m_queue = SAL::adopt(new msrptest::RecordingQueue());
    m_stack = SIPStackImpl::create(nullptr);
    m_stack->forceLocalAddress(Host("127.0.0.1"));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.test"));
    m_identity->setCredentials("alice", "xyz123", "myrealm");
    // Fills in m_relayPort, so it has to run before the URI is built. Listening this early also
    // lets the transport's connection complete before accept() is called.
    m_relayListener = testsupport::loopbackListen(m_relayPort);
    m_relayUri = "msrp://127.0.0.1:" + std::to_string(m_relayPort) + ";tcp";
    SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
    SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relayUri.c_str());
    m_events = SAL::adopt(new SessionEvents());
    // Created after the relay settings are stored: the digest test expects RELAY_AUTHENTICATING
    // before it has bound anything.
    m_transport = SAL::adopt(new MSRPMediaSessionTransport(m_events.get(), nullptr));
  }
  void TearDown() override {
    m_transport->clearHandler();
    m_transport->teardown();
    m_transport.clear();
    // Stays -1 in a test that never calls connect(), such as the one without an identity.
    if (m_relay >= 0) ::close(m_relay);
    ::close(m_relayListener);
    m_identity.clear();
    m_stack->quit();
    m_stack.clear();
    EXPECT_TRUE(m_queue->stop());
    SAL::ConfigurationStore::clear();
  }

  // Binds (which connects to the relay) and accepts the connection.
  void connect() {
    // The identity must precede the bind, since a bind without one gives up the relay.
    m_transport->setIdentity(m_identity.get());
    ASSERT_TRUE(m_transport->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
    // Blocks until the transport connects. A failed assertion here leaves only this helper, not
    // the calling test.
    m_relay = ::accept(m_relayListener, nullptr, nullptr);
    ASSERT_GE(m_relay, 0);
  }
  // The next request the relay reads.
  MSRPMessage nextRequest() {
    // The dollar flag closes a complete message, so a chunk ending in another flag would not end
    // the read.
    const std::string bytes = msrptest::readUntil(m_relay, "$\r\n");
    MSRPMessage request;
    EXPECT_TRUE(request.parse(bytes.data(), int(bytes.size()))) << bytes;
    return request;
  }
  void answer(const MSRPMessage& request, const std::string& status, const std::string& headers = "") {
    const std::string tid(request.getTransactionId().c_str());
    // A response repeats the request's transaction id and goes back to the first URI of its
    // From-Path. The end line is appended directly to the headers, so each header passed in must
    // carry its own CRLF.
    ASSERT_TRUE(msrptest::writeAll(m_relay, "MSRP " + tid + " " + status + "\r\nTo-Path: " +
                                               request.getFromPath()[0].getUriText().c_str() + "\r\nFrom-Path: " +
                                               m_relayUri + "\r\n" + headers + "-------" + tid + "$\r\n"));
  }
  void challenge(const MSRPMessage& request, const char* nonce) {
    // The test picks the nonce, so it can look for the same value in the Authorization header that
    // follows.
    answer(request, "401 Unauthorized",
           std::string("WWW-Authenticate: Digest realm=\"myrealm\", nonce=\"") + nonce + "\", qop=\"auth\"\r\n");
  }
  std::string placeholder() const {
    // The transport's own URI as the tests expect it with a relay: made from the identity and the
    // session id, not from the address it bound.
    return "msrp://alice@example.test:9000/" + std::string(m_transport->getSessionId().c_str()) + ";tcp";
  }

  SmartPtr<msrptest::RecordingQueue> m_queue;
  SmartPtr<SIPStack> m_stack;
  SmartPtr<SIPStackIdentity> m_identity;
  SmartPtr<SessionEvents> m_events;
  SmartPtr<MSRPMediaSessionTransport> m_transport;
  uint16_t m_relayPort = 0;
  int m_relayListener = -1;
  int m_relay = -1;
  std::string m_relayUri;
};

TEST_F(MsrpRelayScripted, DigestChallengeThenUsePath) {
  ASSERT_EQ(MSRPMediaSessionTransport::RELAY_AUTHENTICATING, m_transport->getRelayState());
  connect();
  const MSRPMessage first = nextRequest();
  EXPECT_EQ(MSRPMessage::MSRP_METHOD_AUTH, first.getMethod());
  // The user is added to the relay's URI in To-Path, whereas the digest uri checked below is the
  // URI exactly as configured.
  EXPECT_EQ("msrp://alice@127.0.0.1:" + std::to_string(m_relayPort) + ";tcp",
            std::string(first.getHeader("To-Path").c_str()));
  EXPECT_EQ(placeholder(), std::string(first.getHeader("From-Path").c_str()));
  EXPECT_FALSE(first.hasHeader("Authorization"));
  EXPECT_EQ('$', first.getContinuationFlag());
  // Reaching the relay is not yet a connection to the peer, so nothing is reported to the session.
  EXPECT_EQ(0, m_events->count("connected"));

  challenge(first, "n0nce1");
  const MSRPMessage second = nextRequest();
  EXPECT_EQ(MSRPMessage::MSRP_METHOD_AUTH, second.getMethod());
  // The retry is a new transaction, so a late answer to the first AUTH cannot be taken for its
  // answer.
  EXPECT_NE(first.getTransactionId(), second.getTransactionId());
  ASSERT_TRUE(second.hasHeader("Authorization"));
  const std::string credentials(second.getHeader("Authorization").c_str());
  EXPECT_EQ(0u, credentials.find("Digest "));
  for (const std::string& part : {std::string("username=\"alice\""), std::string("realm=\"myrealm\""),
                                  std::string("nonce=\"n0nce1\""), "uri=\"" + m_relayUri + "\"",
                                  std::string("qop=auth")})
    EXPECT_NE(std::string::npos, credentials.find(part)) << credentials;
  // The digest proves knowledge of the password, which must not appear in the header itself.
  EXPECT_EQ(std::string::npos, credentials.find("xyz123"));
  EXPECT_FALSE(m_transport->isConnected());

  const std::string usePath = "msrp://127.0.0.1:" + std::to_string(m_relayPort) + "/granted9;tcp";
  answer(second, "200 OK", "Use-Path: " + usePath + "\r\nExpires: 1800\r\n");
  ASSERT_TRUE(m_events->waitFor("relay ready")) << m_events->all();
  EXPECT_EQ(MSRPMediaSessionTransport::RELAY_READY, m_transport->getRelayState());
  EXPECT_TRUE(m_transport->isConnected());
  EXPECT_TRUE(m_transport->isReady());

  // The SDP now names the relay first; c= and m= are the relay's.
  SDPMediaDescription media = msrptest::mediaLine("", nullptr, 0, "active");
  ASSERT_TRUE(m_transport->addToSDP(media, Host("127.0.0.1")));
  // Order matters: the relay's URI comes first because the peer must reach it before our own.
  EXPECT_EQ(usePath + " " + placeholder(), msrptest::attribute(media, "path"));
  EXPECT_EQ(m_relayPort, media.getPort());
  EXPECT_EQ("127.0.0.1", std::string(media.getConnection().m_address.c_str()));
  // The peer's path gets the relay in front; no connection elsewhere.
  const std::string peerPath = "msrp://10.1.1.1:7000/rb;tcp msrp://bob@example.test:9000/b0b;tcp";
  ASSERT_TRUE(m_transport->updateRemote(msrptest::mediaLine(peerPath, "10.1.1.1", 7000)));
  // Three URIs: the granted relay, then the peer's relay and the peer itself from the two-URI path
  // above.
  ASSERT_EQ(3, m_transport->getRemotePath().size());
  EXPECT_EQ(usePath, std::string(m_transport->getRemotePath()[0].getUriText().c_str()));
  testsupport::LogCapture log("sip.media.transport.msrp");
  EXPECT_FALSE(m_transport->startTransport(Host(), msrptest::mediaLine(peerPath, "10.1.1.1", 7000)));
  EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "Relay path is set, cannot connect to another host"));

  // What the session sends goes over the relay connection, to the relay first.
  const aString tid = m_transport->sendEmptyInitialRequest();
  const std::string send = msrptest::readUntil(m_relay, std::string(tid.c_str()) + "$\r\n");
  // The trailing space shows that a further URI, bob's own, follows the peer's relay.
  EXPECT_NE(std::string::npos, send.find("To-Path: " + usePath + " msrp://10.1.1.1:7000/rb;tcp "));
  EXPECT_NE(std::string::npos, send.find("From-Path: " + placeholder() + "\r\n"));
}

TEST_F(MsrpRelayScripted, TheAttemptEnds) {
  struct Case {
    const char* name;
    // "401" is shorthand for a full challenge with a nonce; any other text is sent as the status
    // line without extra headers. That is why "200 OK" here carries no Use-Path and ends in error
    // 5.
    std::vector<std::string> answers;
    const char* event;
  } cases[] = {
      {"third challenge", {"401", "401", "401"}, "error 2"},
      {"refused", {"403 Forbidden"}, "error 2"},
      {"no Use-Path", {"401", "200 OK"}, "error 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each round first undoes the previous one. The
    // last round is undone by the framework.
    TearDown();
    SetUp();
    connect();
    int sent = 0;
    for (const std::string& status : c.answers) {
      const MSRPMessage request = nextRequest();
      ASSERT_EQ(MSRPMessage::MSRP_METHOD_AUTH, request.getMethod());
      if (status == "401")
        challenge(request, ("n" + std::to_string(sent)).c_str());
      else
        answer(request, status);
      ++sent;
    }
    ASSERT_TRUE(m_events->waitFor(c.event)) << m_events->all();
    EXPECT_TRUE(msrptest::peerClosed(m_relay)) << "the relay connection is closed";
    EXPECT_FALSE(m_transport->getConnection());
    EXPECT_EQ(0, m_events->count("relay ready"));
  }
}

TEST_F(MsrpRelayScripted, WithoutIdentityNoRelay) {
  testsupport::LogCapture log("sip.media.transport.msrp");
  ASSERT_TRUE(m_transport->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
  EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "Identity must be set to use MSRP relay"));
  // The bind still succeeds and opens a local port, so a missing identity costs the relay but not
  // the transport.
  EXPECT_EQ(MSRPMediaSessionTransport::RELAY_NONE, m_transport->getRelayState());
  EXPECT_NE(0, m_transport->getLocalPort());
}

}  // namespace
