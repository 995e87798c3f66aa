// The MSRP session transport without relay: binding and the SDP lines, the
// peer's path and where to connect, two of our endpoints over TCP and TLS
// (fingerprints), the exact empty SEND, the peer checks that answer 481, and
// the codes of failures.
#include <gtest/gtest.h>
#include <atomic>
#include <unistd.h>
#include <poll.h>

#include <regex>
#include <string>
#include <thread>

#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "MsrpSessionTestSupport.h"
#include "MsrpTestSupport.h"
#include "SAL/OS/Certificate.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::Host;
using SAL::SmartPtr;
using msrptest::attribute;
using msrptest::mediaLine;
using msrptest::SessionEvents;
using testsupport::waitUntil;

class MsrpSessionTransport : public ::testing::Test {
 protected:
  // Copies share the same two objects, so the copy in m_ends and the one a test holds are the same
  // end. The arrow reaches the transport, while the recorded events are read through the events
  // member.
  struct End {
    SmartPtr<MSRPMediaSessionTransport> transport;
    SmartPtr<SessionEvents> events;
    MSRPMediaSessionTransport* operator->() const { return transport.get(); }
  };

  // The stack is pinned to the loopback address, so the URIs and SDP lines the tests compare do
  // not depend on the machine's interfaces.
  void SetUp() override {
    m_queue = SAL::adopt(new msrptest::RecordingQueue());
    m_stack = SIPStackImpl::create(nullptr);
    m_stack->forceLocalAddress(Host("127.0.0.1"));
  }
  // The handler is detached before the teardown, so that closing the connections reports nothing
  // more to the recorders. Only then may the ends be released, the raw sockets closed and the
  // stack and queue stopped. The configuration is global and is cleared so that no setting leaks
  // into the next test.
  void TearDown() override {
    for (End& end : m_ends) {
      end.transport->clearHandler();
      end.transport->teardown();
      end.events->stopAnswering();
    }
    m_ends.clear();
    for (int fd : m_fds) ::close(fd);
    m_stack->quit();
    m_stack.clear();
    EXPECT_TRUE(m_queue->stop());
    SAL::ConfigurationStore::clear();
  }

  // Makes an unbound end. With answer set, the recorder replies to incoming requests through the
  // transport, which is where the 200 responses in these tests come from.
  End make(bool answer = true) {
    End end;
    end.events = SAL::adopt(new SessionEvents());
    // The transport gets a plain pointer to its handler, so the recorder must live at least as
    // long. End holds both, and m_ends keeps them until TearDown has cleared the handler.
    end.transport = SAL::adopt(new MSRPMediaSessionTransport(end.events.get(), nullptr));
    if (answer) end.events->answerWith(end.transport.get());
    m_ends.push_back(end);
    return end;
  }
  // Bound for the scheme, its SDP written with the setup value.
  End bound(const char* scheme, SDPMediaDescription& media, const char* setup, bool answer = true) {
    // Binding has to come before addToSDP(), which fails on an unbound transport because there is
    // no path or port to write yet.
    End end = make(answer);
    EXPECT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), scheme, nullptr, m_queue.get()));
    media = mediaLine("", nullptr, 0, setup);
    EXPECT_TRUE(end->addToSDP(media, Host("127.0.0.1")));
    return end;
  }
  // Hands a raw socket over to the fixture, which closes it in TearDown even when an ASSERT leaves
  // the test early.
  int keep(int fd) {
    m_fds.push_back(fd);
    return fd;
  }

  SmartPtr<msrptest::RecordingQueue> m_queue;
  SmartPtr<SIPStack> m_stack;
  std::vector<End> m_ends;
  std::vector<int> m_fds;
};

// One end goes through its whole local life without a peer: refused while unbound, bound, bound
// again with the same scheme, and finally moved to another scheme. The session id must survive all
// of it, because it is what the peer addresses.
TEST_F(MsrpSessionTransport, BindingAndTheLocalSdpLines) {
  testsupport::LogCapture log("sip.media.transport.msrp");
  End end = make();
  SDPMediaDescription early = mediaLine("", nullptr, 0, "passive");
  EXPECT_FALSE(end->addToSDP(early, Host("127.0.0.1")));

  ASSERT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
  const std::string id(end->getSessionId().c_str());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  const uint16_t port = end->getLocalPort();
  ASSERT_NE(0, port);
  ASSERT_EQ(1, end->getLocalPath().size());
  // Put together by hand from the port and id the transport reports, so that the path is checked
  // as a whole and not only in its parts.
  const std::string local = "msrp://127.0.0.1:" + std::to_string(port) + "/" + id + ";tcp";
  EXPECT_EQ(local, end->getLocalPath()[0].getUriText().c_str());
  EXPECT_TRUE(end->isReady());
  // Ready means bound and able to take part; connected needs a peer, and there is none here.
  EXPECT_FALSE(end->isConnected());

  // Bound again with the same scheme: the same connection and URI.
  ASSERT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
  EXPECT_EQ(port, end->getLocalPort());
  EXPECT_EQ(local, end->getLocalPath()[0].getUriText().c_str());
  EXPECT_TRUE(log->contains(SAL::LOG_INFO, "Found connection " + local + " for session " + id));

  struct Case {
    const char* setup;
    // An active end does not wait for connections, so it writes 9, the discard port SDP uses for
    // that purpose. Every other setup value writes the real listening port. A missing one does so
    // too, and logs the error checked after the loop.
    uint16_t port;
  } cases[] = {{"active", 9}, {"passive", port}, {"actpass", port}, {nullptr, port}};
  for (const Case& c : cases) {
    SDPMediaDescription media = mediaLine("", nullptr, 0, c.setup);
    // A path left over on the line must be replaced rather than joined by a second one, as the
    // comparison with the local path shows.
    media.addAttribute("path", "msrp://stale:1/x;tcp");
    EXPECT_TRUE(end->addToSDP(media, Host("127.0.0.1")));
    EXPECT_EQ(c.port, media.getPort()) << (c.setup ? c.setup : "none");
    EXPECT_EQ("127.0.0.1", std::string(media.getConnection().m_address.c_str()));
    EXPECT_EQ(local, attribute(media, "path"));
    EXPECT_EQ("TCP/MSRP", std::string(media.getTransport().c_str()));
    EXPECT_EQ("<none>", attribute(media, "fingerprint"));
  }
  EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "a=setup should be added to SDP before calling this method"));

  // Another scheme: msrps listens with TLS and announces its certificate.
  SAL::SelfSignedCert certificate;
  ASSERT_TRUE(certificate.generate());
  // The certificate is set before the msrps bind, since the TLS listener and the fingerprint line
  // both depend on it.
  end->setClientCertificate(certificate);
  ASSERT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrps", nullptr, m_queue.get()));
  EXPECT_TRUE(end->getConnection()->isSecure());
  EXPECT_EQ("msrps", std::string(end->getLocalPath()[0].getScheme().c_str()));
  // The path of the URI begins with a slash, which is cut off before the comparison. The id equals
  // the one from the msrp bind, so a change of scheme makes a new connection but not a new
  // session.
  EXPECT_EQ(id, std::string(end->getLocalPath()[0].getPath().c_str()).substr(1));
  SDPMediaDescription secure = mediaLine("", nullptr, 0, "passive");
  EXPECT_TRUE(end->addToSDP(secure, Host("127.0.0.1")));
  EXPECT_EQ("TCP/TLS/MSRP", std::string(secure.getTransport().c_str()));
  EXPECT_EQ(std::string(certificate.fingerprint().c_str()), attribute(secure, "fingerprint"));
  EXPECT_EQ(0u, attribute(secure, "fingerprint").find("SHA-1 "));

  // Two session ids never repeat.
  End other = make();
  EXPECT_NE(end->getSessionId(), other->getSessionId());
}

// updateRemote() stores the peer's path and works out where to connect. Each row sets address,
// port and configuration, and expects the c= and m= values or, where these are unusable or not
// preferred, the first URI of the path.
TEST_F(MsrpSessionTransport, ThePeersPathAndWhereToConnect) {
  // In a path with several URIs the first is the next hop, here a relay, and the last is the
  // peer's own session. Connecting uses the first; the test checks that the last is kept as well.
  const std::string twoUris = "msrp://relay.example:2855/r1;tcp msrp://10.0.0.2:4000/x9;tcp";
  struct Case {
    const char* name;
    SDPMediaDescription media;
    int infoTakesPrecedence;
    const char* host;
  } cases[] = {
      {"c= and m= by default", mediaLine(twoUris, "10.0.0.9", 5000), 1, "10.0.0.9:5000"},
      {"path when configured", mediaLine(twoUris, "10.0.0.9", 5000), 0, "relay.example:2855"},
      {"0.0.0.0 counts", mediaLine(twoUris, "0.0.0.0", 5000), 1, "0.0.0.0:5000"},
      {"port 0: the path", mediaLine(twoUris, "10.0.0.9", 0), 1, "relay.example:2855"},
      {"no c=: the path", mediaLine(twoUris, nullptr, 5000), 1, "relay.example:2855"},
      {"IPv6", mediaLine(twoUris, "fd00::5", 5000), 1, "[fd00::5]:5000"},
  };
  End end = make();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SAL::ConfigurationStore::setInt("MSRP.ConnectionInfoTakesPrecedence", c.infoTakesPrecedence);
    aString host;
    ASSERT_TRUE(end->updateRemote(c.media, host));
    EXPECT_EQ(c.host, std::string(host.c_str()));
    // Both URIs must be stored whichever host was chosen, because the To-Path of later requests
    // needs the complete list.
    ASSERT_EQ(2, end->getRemotePath().size());
    EXPECT_EQ("msrp://10.0.0.2:4000/x9;tcp", std::string(end->getRemotePath()[1].getUriText().c_str()));
  }
  testsupport::LogCapture log("sip.media.transport.msrp");
  aString host;
  EXPECT_FALSE(end->updateRemote(mediaLine("", "10.0.0.9", 5000), host));
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Missing 'path' attribute"));
  // The first URI is valid, but one foreign scheme makes the whole path unusable.
  EXPECT_FALSE(end->updateRemote(mediaLine("msrp://a:1/b;tcp sip:bob@example.com", "10.0.0.9", 5000), host));
}

// Follows one conversation through its stages: exchange of SDP, connect, the empty first request,
// a message with its report, and the close. Events arrive from other threads, so each stage waits
// for its event before it checks any state.
TEST_F(MsrpSessionTransport, TwoEndpointsOverTcp) {
  SDPMediaDescription passiveSdp;
  End passive = bound("msrp", passiveSdp, "passive");
  End active = make();
  ASSERT_TRUE(active->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
  SDPMediaDescription activeSdp = mediaLine("", nullptr, 0, "active");
  ASSERT_TRUE(active->addToSDP(activeSdp, Host("127.0.0.1")));
  EXPECT_EQ(9, activeSdp.getPort());
  // The passive side knows the active side's path from its SDP.
  ASSERT_TRUE(passive->updateRemote(activeSdp));

  // The empty host leaves the destination to the SDP, which names the passive end's listening
  // port.
  ASSERT_TRUE(active->startTransport(Host(), passiveSdp));
  ASSERT_TRUE(active.events->waitFor("connected out")) << active.events->all();
  EXPECT_TRUE(active->isConnected());
  // The accepted connection counts only once its first request passed.
  EXPECT_FALSE(passive->isConnected());
  // TCP is up at this point, but until a request has shown who the peer is, the session must hear
  // nothing of it.
  EXPECT_EQ(0, passive.events->count("connected in"));

  const aString tid = active->sendEmptyInitialRequest();
  ASSERT_EQ(24, tid.getLength());
  ASSERT_TRUE(active.events->waitFor("response 200 " + std::string(tid.c_str()))) << active.events->all();
  // The comparison is of the whole list, so it fixes the order too: the connection is reported
  // before the request that proved it.
  EXPECT_EQ((std::vector<std::string>{"connected in", "request " + std::string(tid.c_str()) + " SEND"}),
            passive.events->events());
  EXPECT_TRUE(passive->isConnected());

  // Both ways, with a success report.
  MSRPMessage chat(MSRPMessage::MSRP_METHOD_SEND);
  // This message goes from the passive to the active end, so To-Path is the active end's local
  // path and From-Path the sender's own.
  chat.setToPath(active->getLocalPath());
  chat.setFromPath(passive->getLocalPath());
  chat.generateMessageId();
  chat.setHeader("Content-Type", "text/plain");
  chat.setBody("hello");
  // Byte ranges count from 1 and include both ends: the five bytes of "hello" are 1 to 5 of 5.
  chat.setByteRange(MSRPByteRange(1, 5, 5));
  EXPECT_GT(passive->sendMessage(chat), 0);
  ASSERT_TRUE(active.events->waitFor("request " + std::string(chat.getTransactionId().c_str())));
  const MSRPMessage received = active.events->request(chat.getTransactionId());
  EXPECT_EQ("hello", std::string(received.getBody().c_str()));
  active->sendSuccessReport(received);
  ASSERT_TRUE(passive.events->waitFor("response 200 " + std::string(chat.getTransactionId().c_str())));
  // Waits for two requests because the empty SEND from the start is already on record; the second
  // one is the report.
  ASSERT_TRUE(passive.events->waitFor("request ", 2));
  // The report and the 200 travel in whichever order the two threads sent them.
  MSRPMessage report;
  for (const MSRPMessage& m : passive.events->messages())
    if (m.getMethod() == MSRPMessage::MSRP_METHOD_REPORT) report = m;
  EXPECT_EQ(MSRPMessage::MSRP_METHOD_REPORT, report.getMethod());
  // A report is a request with its own transaction id, so the Message-ID is what ties it to the
  // message it confirms.
  EXPECT_EQ(chat.getMessageId(), report.getMessageId());
  EXPECT_TRUE(report.getStatus().isValid());

  // The peer closes: code 6, and the connection is left to the owner.
  active->teardown();
  ASSERT_TRUE(passive.events->waitFor("error 6"));
  EXPECT_TRUE(passive->getConnection());
}

// A session torn down on one thread while another starts its transport
// (a call ended as it is answered): whatever the order, once torn down
// every connection that reached the peer is closed; none is left behind,
// holding its socket, where no tear-down reaches it.
TEST_F(MsrpSessionTransport, ATearDownWhileTheTransportStartsLeavesNoConnectionOpen) {
  uint16_t peerPort = 0;
  const int listener = keep(testsupport::loopbackListen(peerPort));
  const std::string peerUri = "msrp://127.0.0.1:" + std::to_string(peerPort) + "/peer0000000003;tcp";
  // The outcome depends on how the threads are scheduled, so many rounds are run to meet different
  // interleavings.
  constexpr int kRounds = 200;
  int accepted = 0;
  for (int round = 0; round < kRounds; ++round) {
    End end = make();
    ASSERT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
    // A starting gate: each thread adds one and spins until both have arrived, which brings the
    // start and the teardown as close together as possible.
    std::atomic<int> waiting{0};
    std::thread starter([&] {
      waiting.fetch_add(1);
      while (waiting.load() < 2) std::this_thread::yield();
      end->startTransport(Host(), mediaLine(peerUri, "127.0.0.1", peerPort));
    });
    waiting.fetch_add(1);
    while (waiting.load() < 2) std::this_thread::yield();
    end->teardown();
    // The starter uses the local end by reference, so it must finish before the round ends. It
    // must also be done before the second teardown, or that one would be racing as well.
    starter.join();
    // A start that came after the tear-down holds its connection: a second
    // tear-down closes it. One the first tear-down raced has none holding it.
    end->teardown();
    // Every connection the peer got is closed from our side.
    for (;;) {
      pollfd incoming = {listener, POLLIN, 0};
      // A round may have produced no connection at all, so 50 ms without one waiting ends the
      // check instead of failing it.
      if (::poll(&incoming, 1, 50) != 1) break;
      const int peer = keep(::accept(listener, nullptr, nullptr));
      ASSERT_GE(peer, 0);
      ++accepted;
      pollfd closed = {peer, POLLIN, 0};
      // A closed socket becomes readable, so poll() returning 1 within five seconds is expected. A
      // timeout means that our side still holds the connection.
      ASSERT_EQ(1, ::poll(&closed, 1, 5000)) << "round " << round << ": left open";
      char byte = 0;
      // read() returns 0 at an orderly end of stream; 1 would mean that data had been sent, and -1
      // an error such as a reset.
      EXPECT_EQ(0, ::read(peer, &byte, 1)) << "round " << round;
    }
  }
  // The number varies with scheduling, so it is recorded with the result and not asserted.
  RecordProperty("connections_accepted", accepted);
}

// Plays the peer with a plain socket, so the exact bytes on the wire can be seen and broken input
// can be sent. Two failures follow: one on an open connection and one while connecting.
TEST_F(MsrpSessionTransport, TheEmptySendAndFailureCodes) {
  End end = make();
  // Without a bound connection there is nothing to send on, and the empty transaction id is how
  // the caller learns of it.
  EXPECT_TRUE(end->sendEmptyInitialRequest().isEmpty());
  ASSERT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
  uint16_t peerPort = 0;
  const int listener = keep(testsupport::loopbackListen(peerPort));
  const std::string peerUri = "msrp://127.0.0.1:" + std::to_string(peerPort) + "/peer0000000001;tcp";
  ASSERT_TRUE(end->startTransport(Host(), mediaLine(peerUri, "127.0.0.1", peerPort)));
  // The kernel completes the connect from the listen queue, so the transport can be started first
  // and accepted afterwards on the same thread.
  const int peer = keep(::accept(listener, nullptr, nullptr));
  ASSERT_TRUE(end.events->waitFor("connected out"));
  const aString tid = end->sendEmptyInitialRequest();
  ASSERT_FALSE(tid.isEmpty());
  // A message ends with seven dashes, the transaction id and a flag; "$" says that it is complete.
  // Reading up to this line yields the whole request.
  const std::string bytes = msrptest::readUntil(peer, std::string(tid.c_str()) + "$\r\n");
  const std::string t(tid.c_str());
  // The match covers the entire text, so an additional header would fail it. With no body there is
  // no Content-Type and no blank line, and the range reads 1-0/0: it ends before it begins, out of
  // a total of 0.
  const std::regex expected("MSRP " + t + " SEND\r\nTo-Path: " + peerUri + "\r\nFrom-Path: " +
                            end->getLocalPath()[0].getUriText().c_str() +
                            "\r\nMessage-ID: [0-9a-f]{24}\r\nByte-Range: 1-0/0\r\n-------" + t + "\\$\r\n");
  EXPECT_TRUE(std::regex_match(bytes, expected)) << bytes;

  // Bytes that are no MSRP: code 4, torn down.
  ASSERT_TRUE(msrptest::writeAll(peer, std::string(5 * 1024 * 1024, '?')) || true);
  ASSERT_TRUE(end.events->waitFor("error 4")) << end.events->all();
  EXPECT_FALSE(end->getConnection());
  // Broken input is reported once, however many bytes follow it.
  EXPECT_EQ(1, end.events->count("error"));

  // A connect nothing answers: code 2.
  End refused = make();
  ASSERT_TRUE(refused->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrp", nullptr, m_queue.get()));
  testsupport::RefusingPort refusing;
  const uint16_t nobody = refusing.port();
  // The result is not checked, because a refused connection may only become known later; the event
  // is what counts.
  refused->startTransport(Host(), mediaLine("msrp://127.0.0.1:" + std::to_string(nobody) + "/n;tcp", "127.0.0.1", nobody));
  ASSERT_TRUE(refused.events->waitFor("error 2")) << refused.events->all();
  EXPECT_EQ(0, refused.events->count("connected"));
}

// Raw sockets send requests with wrong paths. To-Path is checked on every request and From-Path on
// the first of a connection, and a request that fails gets 481 without the session hearing of it.
TEST_F(MsrpSessionTransport, PeerChecksAnswer481) {
  SDPMediaDescription sdp;
  End passive = bound("msrp", sdp, "passive");
  const std::string peerPath = "msrp://127.0.0.1:9/peer1111111111;tcp";
  // Tells the passive end whom to expect. Without this it would have no path to compare the first
  // From-Path with.
  ASSERT_TRUE(passive->updateRemote(mediaLine(peerPath, "127.0.0.1", 9)));
  const std::string ours = passive->getLocalPath()[0].getUriText().c_str();
  const std::string stranger = "msrp://127.0.0.1:2855/0123456789abcdef;tcp";
  const uint16_t port = passive->getLocalPort();

  const int first = keep(testsupport::loopbackConnect(port));
  // Not our session: 481, nothing reaches the session; a REPORT gets nothing.
  ASSERT_TRUE(msrptest::writeAll(first, msrptest::sendFrame("w1", "x", stranger, peerPath)));
  EXPECT_NE(std::string::npos, msrptest::readUntil(first, "-------w1$").find("MSRP w1 481 "));
  // A REPORT is never answered in MSRP, so even a misaddressed one must get no 481. The absence is
  // checked below, once the answer to w3 is in.
  ASSERT_TRUE(msrptest::writeAll(first, "MSRP w2 REPORT\r\nTo-Path: " + stranger + "\r\nFrom-Path: " + peerPath +
                                            "\r\nMessage-ID: m\r\nStatus: 000 200 OK\r\n-------w2$\r\n"));
  // Our session, but the first request of this connection comes from a
  // foreign session: 481 and the connection closes.
  ASSERT_TRUE(msrptest::writeAll(first, msrptest::sendFrame("w3", "x", ours, "msrp://127.0.0.1:9/intruder;tcp")));
  const std::string answer = msrptest::readUntil(first, "-------w3$");
  // This text holds all that arrived up to the answer to w3. Responses to earlier requests would
  // stand before it, so the missing w2 proves that none was sent.
  EXPECT_EQ(std::string::npos, answer.find("MSRP w2 "));
  EXPECT_NE(std::string::npos, answer.find("MSRP w3 481 "));
  EXPECT_TRUE(msrptest::peerClosed(first));
  // Not even "connected in" may be on record, since no request on this connection passed the
  // checks.
  EXPECT_EQ(0u, passive.events->events().size()) << passive.events->all();

  // The listener stays: the right peer gets through.
  const int second = keep(testsupport::loopbackConnect(port));
  ASSERT_TRUE(msrptest::writeAll(second, msrptest::sendFrame("r1", "hi", ours, peerPath)));
  EXPECT_NE(std::string::npos, msrptest::readUntil(second, "-------r1$").find("MSRP r1 200 OK"));
  EXPECT_EQ((std::vector<std::string>{"connected in", "request r1 SEND"}), passive.events->events());
  // Later requests with a wrong To-Path still go no further.
  ASSERT_TRUE(msrptest::writeAll(second, msrptest::sendFrame("r2", "x", stranger, peerPath)));
  EXPECT_NE(std::string::npos, msrptest::readUntil(second, "-------r2$").find("MSRP r2 481 "));
  // Still the two events from r1: a connection that was accepted earlier does not exempt later
  // requests from the To-Path check.
  EXPECT_EQ(2u, passive.events->events().size());
}

// ---- TLS ----------------------------------------------------------------------------------

class MsrpSessionTransportTls : public MsrpSessionTransport {
 protected:
  // Runs the base set-up first, then makes a new certificate for each test, so no fingerprint
  // carries over from one test to the next.
  void SetUp() override {
    MsrpSessionTransport::SetUp();
    ASSERT_TRUE(m_certificate.generate());
  }
  // A passive msrps end with its certificate; its SDP.
  End passiveEnd(SDPMediaDescription& sdp) {
    // The certificate has to be in place before the bind, and the bind before the SDP, which then
    // carries the fingerprint the tests change or remove.
    End end = make();
    end->setClientCertificate(m_certificate);
    EXPECT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrps", nullptr, m_queue.get()));
    sdp = mediaLine("", nullptr, 0, "passive");
    EXPECT_TRUE(end->addToSDP(sdp, Host("127.0.0.1")));
    return end;
  }
  // An active end connecting to the SDP with the fingerprint attribute
  // replaced (null: removed).
  End activeEnd(SDPMediaDescription sdp, const char* fingerprint, bool* started = nullptr) {
    // The SDP is taken by value, so changing the fingerprint here leaves the caller's copy intact
    // for the next case.
    End end = make();
    EXPECT_TRUE(end->bindLocal(SAL::Host::IPv4, m_stack.get(), "msrps", nullptr, m_queue.get()));
    sdp.removeAttribute("fingerprint");
    if (fingerprint) sdp.addAttribute("fingerprint", fingerprint);
    // The result is passed out instead of being asserted, because this helper also serves the
    // cases that are meant to fail.
    const bool ok = end->startTransport(Host(), sdp);
    if (started) *started = ok;
    return end;
  }
  SAL::SelfSignedCert m_certificate;
};

// All cases connect to the same passive end and differ only in the fingerprint the active end is
// told to expect. The hash name is compared without regard to case; a wrong digest, an unknown
// hash or a malformed value must end in code 7.
TEST_F(MsrpSessionTransportTls, TheFingerprintDecides) {
  SDPMediaDescription sdp;
  End passive = passiveEnd(sdp);
  const std::string announced = attribute(sdp, "fingerprint");
  ASSERT_EQ(0u, announced.find("SHA-1 "));
  std::string lower = announced;
  lower.replace(0, 5, "sha-1");
  std::string altered = announced;
  // "SHA-1 " fills positions 0 to 5, so position 6 is the first digit of the digest. Swapping A
  // for B, and anything else for A, always changes it and keeps it a valid hex digit.
  altered[6] = altered[6] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string fingerprint;
    bool connects;
  } cases[] = {
      {"as announced", announced, true},
      {"hash name in lower case", lower, true},
      {"altered digest", altered, false},
      {"unknown hash name", "SHA-512 " + announced.substr(6), false},
      {"one token", announced.substr(6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool started = false;
    End active = activeEnd(sdp, c.fingerprint.c_str(), &started);
    if (c.connects) {
      ASSERT_TRUE(active.events->waitFor("connected out")) << active.events->all();
      const aString tid = active->sendEmptyInitialRequest();
      ASSERT_TRUE(active.events->waitFor("response 200 " + std::string(tid.c_str()))) << active.events->all();
      EXPECT_EQ(0, active.events->count("error"));
    } else {
      // The certificate is the same in every case, so a rejection here comes from the comparison
      // and not from the TLS handshake as such.
      ASSERT_TRUE(active.events->waitFor("error 7")) << active.events->all();
      EXPECT_EQ(0, active.events->count("response"));
    }
    active->teardown();
    ASSERT_TRUE(waitUntil([&] { return passive.events->count("error 6") >= (c.connects ? 1 : 0); }, 5000));
    // The next case connects to the same passive end, so the connection accepted in this one is
    // closed first.
    passive.transport->getConnection()->closeConnection();
  }
}

// With no fingerprint in the SDP the certificate must be verified by its chain, which a
// self-signed one cannot pass. The second half repeats the same connect with verification switched
// off, so only the setting explains the different result.
TEST_F(MsrpSessionTransportTls, WithoutFingerprintTheChainIsVerified) {
  SDPMediaDescription sdp;
  End passive = passiveEnd(sdp);
  // A self-signed certificate without fingerprint fails verification.
  End checked = activeEnd(sdp, nullptr);
  ASSERT_TRUE(checked.events->waitFor("error 7")) << checked.events->all();
  checked->teardown();
  passive.transport->getConnection()->closeConnection();

  // Turned off by configuration, with its warning.
  testsupport::LogCapture log("sip.media.transport.msrp");
  // Set before the second active end is made, because activeEnd() starts connecting at once.
  SAL::ConfigurationStore::setInt("SSLSocket.VerifyCertificate.MSRP", 0);
  End unchecked = activeEnd(sdp, nullptr);
  ASSERT_TRUE(unchecked.events->waitFor("connected out")) << unchecked.events->all();
  const aString tid = unchecked->sendEmptyInitialRequest();
  ASSERT_TRUE(unchecked.events->waitFor("response 200 " + std::string(tid.c_str()))) << unchecked.events->all();
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "DISABLING SSL cert validation for MSRP by config"));
}

}  // namespace
