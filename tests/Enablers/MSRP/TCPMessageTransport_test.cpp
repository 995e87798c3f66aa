// The TCP and TLS message transport under a real socket queue: framing of
// what arrives however it is cut, one connection per transport, close and
// failure reports, write interest only while bytes wait (TLS included), the
// bound on a stream that never frames, and fingerprints on TLS.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "Enablers/MSRP/MSRPMessage.h"
#include "MsrpTestSupport.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/TCPMessageTransport.h"
#include "SAL/OS/TLSSocket.h"
#include "support/ExternalProgram.h"
#include "support/Loopback.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::Host;
using SAL::SmartPtr;
using msrptest::Recorder;
using msrptest::sendFrame;
using testsupport::waitUntil;

typedef SAL::TCPMessageTransport<MSRPMessage, SAL::TCPSocket> TcpTransport;
typedef SAL::TCPMessageTransport<MSRPMessage, SAL::SSLSocket> TlsTransport;

class MsrpTcpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    m_queue = SAL::adopt(new msrptest::RecordingQueue());
    m_recorder = SAL::adopt(new Recorder());
  }
  void TearDown() override {
    for (SmartPtr<TcpTransport>& t : m_transports) t->close();
    m_transports.clear();
    for (int fd : m_fds) ::close(fd);
    EXPECT_TRUE(m_queue->stop());
    m_queue.clear();
  }

  SmartPtr<TcpTransport> make(Recorder* recorder = nullptr) {
    SmartPtr<TcpTransport> t = TcpTransport::create(m_queue.get(), nullptr);
    t->setListener(recorder ? recorder : m_recorder.get());
    m_transports.push_back(t);
    return t;
  }
  // A transport listening on loopback; its port.
  uint16_t listening(SmartPtr<TcpTransport>& t) {
    t = make();
    EXPECT_TRUE(t->listen(Host("127.0.0.1", 0)));
    EXPECT_EQ(TcpTransport::STATE_LISTENING, t->getState());
    return t->getLocalPort();
  }
  int connectRaw(uint16_t port) {
    const int fd = testsupport::loopbackConnect(port);
    m_fds.push_back(fd);
    return fd;
  }

  SmartPtr<msrptest::RecordingQueue> m_queue;
  SmartPtr<Recorder> m_recorder;
  std::vector<SmartPtr<TcpTransport>> m_transports;
  std::vector<int> m_fds;
};

TEST_F(MsrpTcpTransport, MessagesAreDeliveredWholeAndInOrder) {
  SmartPtr<TcpTransport> t;
  const uint16_t port = listening(t);
  ASSERT_NE(0, port);
  const int peer = connectRaw(port);
  ASSERT_TRUE(m_recorder->waitFor("connection in"));
  EXPECT_TRUE(t->isConnected());

  // Two messages in one write: both, in order.
  ASSERT_TRUE(msrptest::writeAll(peer, "\r\n" + sendFrame("t1", "one") + sendFrame("t2", "two")));
  ASSERT_TRUE(waitUntil([&] { return m_recorder->messageCount() == 2; }, 10000));
  // One message cut in three: nothing before the last part.
  const std::string third = sendFrame("t3", std::string(3000, 'z'));
  const size_t cuts[] = {7, third.size() - 5, third.size()};
  size_t done = 0;
  for (size_t cut : cuts) {
    ASSERT_TRUE(msrptest::writeAll(peer, third.substr(done, cut - done)));
    done = cut;
    if (done < third.size()) {
      ASSERT_TRUE(waitUntil([&] { return t->getReadBufferedSize() == int(done); }, 10000));
      EXPECT_EQ(2, m_recorder->messageCount());
    }
  }
  ASSERT_TRUE(waitUntil([&] { return m_recorder->messageCount() == 3; }, 10000));
  const std::vector<MSRPMessage> messages = m_recorder->messages();
  EXPECT_EQ("t1", std::string(messages[0].getTransactionId().c_str()));
  EXPECT_EQ("two", std::string(messages[1].getBody().c_str()));
  EXPECT_EQ(3000, messages[2].getBody().getLength());
  EXPECT_EQ(0, t->getReadBufferedSize());

  // What the transport sends reaches the peer as written.
  MSRPMessage ok(200, "OK");
  ok.setTransactionId("t3");
  ok.setToPath(messages[2].getFromPath());
  ok.setFromPath(messages[2].getToPath());
  EXPECT_GT(t->send(ok), 0);
  aString expected;
  ok.toString(expected);
  EXPECT_EQ(std::string(expected.c_str()), msrptest::readUntil(peer, "-------t3$\r\n"));
}

TEST_F(MsrpTcpTransport, BodiesHoldingEndLineTextArriveWholeByteByByte) {
  // The peer's body holds "-------<tid>" followed by other text, and every
  // byte comes in a read of its own.
  SmartPtr<TcpTransport> t;
  const uint16_t port = listening(t);
  ASSERT_NE(0, port);
  const int peer = connectRaw(port);
  ASSERT_TRUE(m_recorder->waitFor("connection in"));
  const int one = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string bodies[] = {"see -------k7m2q9x1x here", "dashes -------k7m2q9x2- then -------k7m2q9x2ab"};
  std::string stream;
  for (size_t i = 0; i < 2; ++i) stream += sendFrame("k7m2q9x" + std::to_string(i + 1), bodies[i]);
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(msrptest::writeAll(peer, stream.substr(i, 1)));
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waitUntil([&] { return m_recorder->messageCount() == 2 || m_recorder->count("corrupt") > 0; }, 10000));
  EXPECT_EQ(0, m_recorder->count("corrupt"));
  const std::vector<MSRPMessage> messages = m_recorder->messages();
  ASSERT_EQ(2u, messages.size());
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(bodies[i], std::string(messages[i].getBody().c_str(), size_t(messages[i].getBody().getLength())));
  // The second message is whole at its flag. Nothing else waits, but the
  // line end behind that flag when it came in a read of its own: the next
  // message's framing passes over it.
  EXPECT_LE(t->getReadBufferedSize(), 2);
}

TEST_F(MsrpTcpTransport, OneConnectionPerTransport) {
  SmartPtr<TcpTransport> t;
  const uint16_t port = listening(t);
  const int first = connectRaw(port);
  ASSERT_TRUE(m_recorder->waitFor("connection in", 1, 30000));
  // A second connection is closed, the first keeps working (the socket
  // thread may be slow to take it on a loaded machine).
  const int second = connectRaw(port);
  EXPECT_TRUE(msrptest::peerClosed(second, 30000));
  EXPECT_EQ(1, m_recorder->count("connection in"));
  // connect() on an accepted connection keeps it.
  EXPECT_TRUE(t->connect(Host("127.0.0.1", testsupport::freeLoopbackPort())));
  ASSERT_TRUE(msrptest::writeAll(first, sendFrame("k1", "still")));
  ASSERT_TRUE(m_recorder->waitFor("message k1", 1, 30000));
  EXPECT_TRUE(t->isConnected());

  // connect() on a listening transport closes the listening socket first.
  SmartPtr<TcpTransport> other;
  const uint16_t otherPort = listening(other);
  ASSERT_TRUE(testsupport::tcpPortListening(otherPort));
  uint16_t rawPort = 0;
  const int rawListener = testsupport::loopbackListen(rawPort);
  m_fds.push_back(rawListener);
  ASSERT_TRUE(other->connect(Host("127.0.0.1", rawPort)));
  EXPECT_FALSE(testsupport::tcpPortListening(otherPort));
  ASSERT_TRUE(m_recorder->waitFor("connection out", 1, 30000));
}

#ifdef RCSE_TCPSERVER_DESCRIPTOR_PROBE  // the AddressSanitizer tree builds the probe
// Out of descriptors, the connection a listening transport waits for cannot
// be taken and stays in the backlog: the listening socket rests between
// tries instead of being tried again at once, and the connection is taken
// once descriptors are free. Run in a process of its own built without
// sanitizers (the undefined-behaviour sanitizer needs descriptors of its
// own), which counts the failed accepts over a window from the log.
TEST(MsrpTransportDescriptors, RunningOutOfDescriptorsRestsTheListenerAndTakesTheConnectionLater) {
  std::string report;
  ASSERT_EQ(testsupport::runProgram({RCSE_TCPSERVER_DESCRIPTOR_PROBE, "600", "message"}, &report), 0) << report;
  int tries = -1, answered = -1;
  long windowMs = -1;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::sscanf(line.c_str(), "tries %d %ld", &tries, &windowMs);
    std::sscanf(line.c_str(), "answered %d", &answered);
  }
  ASSERT_GE(tries, 0) << report;
  ASSERT_GE(windowMs, 600) << report;
  // One try per rest at most (a rest is kAcceptRestMs; twice as many are
  // allowed), where a listener tried again at once makes thousands.
  EXPECT_LE(tries, 2 + int(windowMs * 2 / TcpTransport::kAcceptRestMs)) << report;
  EXPECT_EQ(answered, 1) << report;
}
#endif

TEST_F(MsrpTcpTransport, CloseAndFailureReports) {
  SmartPtr<TcpTransport> t;
  const uint16_t port = listening(t);
  const int peer = testsupport::loopbackConnect(port);
  ASSERT_TRUE(m_recorder->waitFor("connection in"));
  ::close(peer);
  ASSERT_TRUE(m_recorder->waitFor("close"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, m_recorder->count("close"));
  EXPECT_EQ(TcpTransport::STATE_CLOSED, t->getState());
  EXPECT_EQ(-1, t->send(MSRPMessage(200, "OK")));

  // A refused connect is a socket error, never a connection.
  SmartPtr<Recorder> refused = SAL::adopt(new Recorder());
  SmartPtr<TcpTransport> out = make(refused.get());
  testsupport::RefusingPort nobody;
  ASSERT_TRUE(out->connect(Host("127.0.0.1", nobody.port())));
  ASSERT_TRUE(refused->waitFor("error"));
  EXPECT_EQ(0, refused->count("connection out")) << msrptest::joined(refused->events());
}

TEST_F(MsrpTcpTransport, AClearedHandlerReachesNoTransport) {
  struct Events : SAL::TCPMessageTransportEvents {
    std::atomic<int> calls{0};
    void onListenEvent(SAL::SocketMessage&) override { ++calls; }
    void onMessageConnected(SAL::SocketMessage&) override { ++calls; }
  };
  SmartPtr<Events> events = SAL::adopt(new Events());
  SmartPtr<SAL::TransportSocketHandler> handler = SAL::adopt(new SAL::TransportSocketHandler(events.get(), false));
  EXPECT_STREQ("MSRP", handler->getHandlerName());
  SAL::SocketMessage message;
  message.event = SAL::SOCKET_EVENT_READ;
  handler->onMessage(message);
  EXPECT_EQ(1, events->calls.load());
  handler->clearTransport();
  handler->onMessage(message);
  EXPECT_EQ(1, events->calls.load());
}

TEST_F(MsrpTcpTransport, WriteInterestOnlyWhileBytesWait) {
  uint16_t rawPort = 0;
  const int rawListener = testsupport::loopbackListen(rawPort);
  m_fds.push_back(rawListener);
  SmartPtr<TcpTransport> t = make();
  ASSERT_TRUE(t->connect(Host("127.0.0.1", rawPort)));
  const int peer = ::accept(rawListener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  m_fds.push_back(peer);
  ASSERT_TRUE(m_recorder->waitFor("connection out"));
  ASSERT_TRUE(waitUntil([&] { return !m_queue->lastWriteInterest(t->getSocket().get()); }, 5000));

  // More than the socket takes while the peer does not read.
  MSRPMessage big(MSRPMessage::MSRP_METHOD_SEND);
  big.setBody(aString(std::string(8 * 1024 * 1024, 'b').c_str()));
  big.setByteRange(MSRPByteRange(1, 8 * 1024 * 1024, 8 * 1024 * 1024));
  const int result = t->send(big);
  EXPECT_TRUE(result == -2 || result > 0) << result;
  ASSERT_GT(t->getWriteBufferedSize(), 0);
  EXPECT_TRUE(m_queue->lastWriteInterest(t->getSocket().get()));
  const int writableBefore = m_recorder->writable();

  // The peer reads it all: the rest goes out, interest ends, onWritable.
  const std::string got = msrptest::readUntil(peer, big.getTransactionId().c_str() + std::string("$\r\n"), 120000);
  EXPECT_GT(got.size(), size_t(8 * 1024 * 1024));
  ASSERT_TRUE(waitUntil([&] { return t->getWriteBufferedSize() == 0; }, 30000));
  ASSERT_TRUE(waitUntil([&] { return m_recorder->writable() > writableBefore; }, 10000));
  EXPECT_FALSE(m_queue->lastWriteInterest(t->getSocket().get()));
  // Idle: no write events.
  const int settled = m_recorder->writable();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(settled, m_recorder->writable());
}

TEST_F(MsrpTcpTransport, StreamsThatNeverFrameAreCorruptWithMemoryBounded) {
  const std::string noise(5 * 1024 * 1024, 'x');
  std::string badFlag = sendFrame("f1", "hello");
  badFlag[badFlag.size() - 3] = 'x';
  const struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"non-MSRP bytes", noise},
      {"a start line without end", "MSRP t1 SEND\r\nTo-Path: msrp://h:1/a;tcp\r\n\r\n" + noise},
      {"an end line with a bad flag", badFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPtr<Recorder> recorder = SAL::adopt(new Recorder());
    SmartPtr<TcpTransport> t = make(recorder.get());
    ASSERT_TRUE(t->listen(Host("127.0.0.1", 0)));
    const int peer = connectRaw(t->getLocalPort());
    ASSERT_TRUE(recorder->waitFor("connection in"));
    std::atomic<bool> written{false};
    std::thread writer([&] {
      msrptest::writeAll(peer, c.bytes);
      written = true;
    });
    int peak = 0;
    while (!written || recorder->count("corrupt") == 0) {
      peak = std::max(peak, t->getReadBufferedSize());
      if (recorder->count("corrupt") > 0 && written) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (recorder->count("corrupt") > 0 && peak == 0) break;
    }
    writer.join();
    EXPECT_TRUE(recorder->waitFor("corrupt"));
    EXPECT_LE(peak, TcpTransport::kDefaultMaxBufferedBytes + TcpTransport::kReadSize);
    EXPECT_EQ(0, t->getReadBufferedSize());
    EXPECT_EQ(0, recorder->messageCount());
    t->close();
  }
}

// ---- TLS ----------------------------------------------------------------------------------

std::string sha256Of(const SAL::SelfSignedCert& certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate.getCertificate(), EVP_sha256(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

class MsrpTlsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    m_queue = SAL::adopt(new msrptest::RecordingQueue());
    ASSERT_TRUE(m_certificate.generate());
    m_server = TlsTransport::create(m_queue.get(), nullptr);
    m_serverEvents = SAL::adopt(new Recorder());
    m_server->setListener(m_serverEvents.get());
    m_server->setLocalCertificate(m_certificate);
    ASSERT_TRUE(m_server->listen(Host("127.0.0.1", 0)));
  }
  void TearDown() override {
    if (m_client) m_client->close();
    m_server->close();
    EXPECT_TRUE(m_queue->stop());
  }

  // A client that expects the digest in place of chain and name.
  void connectClient(const std::string& digest) {
    m_client = TlsTransport::create(m_queue.get(), nullptr, SAL::SSL_VERIFY_OFF);
    m_clientEvents = SAL::adopt(new Recorder());
    m_client->setListener(m_clientEvents.get());
    m_client->getSocket()->setFingerprint(SAL::SSLSocket::FINGERPRINT_SHA256,
                                          aString(digest.data(), int(digest.size())));
    ASSERT_TRUE(m_client->connect(Host("127.0.0.1", m_server->getLocalPort())));
  }

  SmartPtr<msrptest::RecordingQueue> m_queue;
  SAL::SelfSignedCert m_certificate;
  SmartPtr<TlsTransport> m_server, m_client;
  SmartPtr<Recorder> m_serverEvents, m_clientEvents;
};

TEST_F(MsrpTlsTransport, MatchingFingerprintCarriesMessagesWithoutSpinning) {
  connectClient(sha256Of(m_certificate));
  ASSERT_TRUE(m_clientEvents->waitFor("connection out"));
  MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
  SAL::Array<MsrpUri> to, from;
  to.add(MsrpUri("msrps://127.0.0.1:2855/ours;tcp"));
  from.add(MsrpUri("msrps://127.0.0.1:2856/theirs;tcp"));
  send.setToPath(to);
  send.setFromPath(from);
  const std::string body(600 * 1024, 'q');
  send.setBody(aString(body.c_str()));
  send.setByteRange(MSRPByteRange(1, body.size(), body.size()));
  const int result = m_client->send(send);
  EXPECT_TRUE(result == -2 || result > 0) << result;
  ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messageCount() == 1; }, 20000))
      << msrptest::joined(m_serverEvents->events()) << " / " << msrptest::joined(m_clientEvents->events());
  EXPECT_EQ(int(body.size()), m_serverEvents->messages()[0].getBody().getLength());

  MSRPMessage ok(200, "OK");
  ok.setTransactionId(send.getTransactionId());
  ok.setToPath(from);
  ok.setFromPath(to);
  EXPECT_NE(-1, m_server->send(ok));
  ASSERT_TRUE(m_clientEvents->waitFor("message " + std::string(send.getTransactionId().c_str())));

  // Everything written: no write interest left, and an idle connection gets
  // no write events.
  ASSERT_TRUE(waitUntil([&] {
    return !m_queue->lastWriteInterest(m_client->getSocket().get()) &&
           !m_queue->lastWriteInterest(m_server->getSocket().get());
  }, 5000));
  const int client = m_clientEvents->writable(), server = m_serverEvents->writable();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(m_clientEvents->writable(), client + 1);
  EXPECT_LE(m_serverEvents->writable(), server + 1);
  EXPECT_EQ(0, m_clientEvents->count("error"));
}

TEST_F(MsrpTlsTransport, AlteredFingerprintFailsWithATlsError) {
  std::string digest = sha256Of(m_certificate);
  digest[5] = char(digest[5] ^ 1);
  connectClient(digest);
  ASSERT_TRUE(m_clientEvents->waitFor("error")) << msrptest::joined(m_clientEvents->events());
  EXPECT_NE(0, m_client->getSocket()->getSslError());
  EXPECT_EQ(0, m_serverEvents->messageCount());
}

// A peer that resets the TLS connection (s_client killed with bytes of ours
// unread) has failed it: the transport reports a socket error, as over
// plain TCP, not the clean close of a peer that ended TLS.
TEST_F(MsrpTlsTransport, ResetByThePeerIsASocketError) {
  testsupport::TempDir dir("rcse-msrp-reset");
  ASSERT_TRUE(dir.ok());
  testsupport::Child peer;
  ASSERT_TRUE(testsupport::spawn(
      peer, {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(m_server->getLocalPort()), "-quiet"},
      dir.file("s_client.log"), true));
  ASSERT_TRUE(m_serverEvents->waitFor("connection in"));
  // A message from the peer: the handshake is done.
  ASSERT_TRUE(peer.feed(msrptest::sendFrame("r1", "hello")));
  ASSERT_TRUE(waitUntil([&] { return m_serverEvents->messageCount() == 1; }, 10000))
      << msrptest::joined(m_serverEvents->events());
  ASSERT_EQ(0, ::kill(peer.program.pid(), SIGSTOP));
  MSRPMessage ok(200, "OK");
  ok.setTransactionId("r1");
  ok.setToPath(m_serverEvents->messages()[0].getFromPath());
  ok.setFromPath(m_serverEvents->messages()[0].getToPath());
  EXPECT_NE(-1, m_server->send(ok));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, ::kill(peer.program.pid(), SIGKILL));
  EXPECT_TRUE(waitUntil([&] { return m_serverEvents->count("error") + m_serverEvents->count("close") > 0; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, m_serverEvents->count("error")) << msrptest::joined(m_serverEvents->events());
  EXPECT_NE(0, m_server->getSocket()->getSslError());
  peer.stop();
}

}  // namespace
