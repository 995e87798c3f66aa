// The secure TCP server transport framing SIP messages that "openssl
// s_client" sends over TLS on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/Certificate.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SimpleMessage.h"
#include "support/SimpleMessageTraits.h"
#include "support/TestCa.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::readFile;
using testsupport::spawn;
using testsupport::waitUntil;

namespace {

// Sends SIP text through a real TLS client on loopback and checks which messages the server
// transport frames from it. The fixture writes a self-signed certificate and key, names them in
// the configuration store and starts a secure transport on a free port. Two tests feed an s_client
// child, and the third writes clear text from a bare socket. Callbacks record what arrives, under
// a mutex or in an atomic, while the test thread polls for the expected counts. The builder here
// takes Content-Length from the body, so its messages frame exactly.
std::string request(const char* method, int cseq, const std::string& body = "") {
  std::string s = std::string(method) + " sip:bob@example.com SIP/2.0\r\n";
  s += "Via: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK" + std::to_string(cseq) + "\r\n";
  s += "Call-ID: tls" + std::to_string(cseq) + "@host\r\n";
  s += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return s + body;
}

// Records what the base class delivers instead of answering it. The true given to the base asks
// for the secure mode, which SetUp confirms on the listening socket.
class SipsTransport : public TCPServerTransport<SIP::SimpleMessage> {
 public:
  explicit SipsTransport(AbstractSocketQueue* queue) : TCPServerTransport(queue, true, 0) {}
  // Stopping has to happen in this destructor: once the base destructor runs, the mutex and
  // vectors below are gone and a late callback would touch dead members.
  ~SipsTransport() override { stop(); }

  const char* getName() const override { return "sip"; }
  void onClientAccepted(TCPClient*, TCPSocket* socket, const Host&) override {
    std::lock_guard<std::mutex> g(m);
    lastSocket = socket;
    secureSocket = socket->isSecure();
  }
  void onClientClosed(TCPClient*, TCPSocket*) override { ++closed; }
  void handleMessage(TCPClient*, TCPSocket*, SIP::SimpleMessage& message) override {
    std::lock_guard<std::mutex> g(m);
    startLines.emplace_back(message.getStartLine().c_str());
    // Built from pointer and length, so a body holding a zero byte would be kept whole.
    bodies.emplace_back(message.getWireBody().c_str(), size_t(message.getWireBody().getLength()));
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return startLines.size();
  }
  // Turns the recorded raw socket into a counted client reference, which keeps the client usable
  // while the test inspects it. The result is empty when no client matches, so callers assert it
  // first.
  SmartPtr<TCPClient> client() {
    SmartPtr<TCPClient> c;
    std::lock_guard<std::mutex> g(m);
    findClient(c, lastSocket);
    return c;
  }

  std::mutex m;
  std::vector<std::string> startLines;
  std::vector<std::string> bodies;
  TCPSocket* lastSocket = nullptr;
  bool secureSocket = false;
  // Raised without the mutex, hence atomic; tests read it directly while polling.
  std::atomic<int> closed{0};
};

class TCPServerTransportTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tmp.ok());
    m_dir = m_tmp.path();
    SelfSignedCert cert;
    ASSERT_TRUE(cert.generate());
    ASSERT_TRUE(cert.saveToFiles((m_dir + "/srv.pem").c_str(), (m_dir + "/srv.key").c_str()));
    // Both paths are set before start(), so that the certificate is known when the listening
    // socket is opened.
    ConfigurationStore::setString("SSL.Server.CA", (m_dir + "/srv.pem").c_str());
    ConfigurationStore::setString("SSL.Server.PrivateKey", (m_dir + "/srv.key").c_str());
    m_queue = SocketQueuePoll::create();
    m_transport.attach(new SipsTransport(m_queue.get()));
    // Port 0 lets the system pick a free port. start() writes the chosen one back into address,
    // which is why m_port is read only afterwards.
    Host address("127.0.0.1", 0);
    ASSERT_TRUE(m_transport->start(address));
    m_port = address.getPort();
    ASSERT_TRUE(m_transport->getListeningSocket()->isSecure());
  }
  void TearDown() override {
    // The transport was built on a raw pointer to the queue, so it is terminated and released
    // before the queue is stopped and dropped.
    m_transport->terminate();
    m_transport.clear();
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
    // The settings outlive the fixture object, so they are removed to keep later tests from seeing
    // paths in a deleted directory.
    ConfigurationStore::remove("SSL.Server.CA");
    ConfigurationStore::remove("SSL.Server.PrivateKey");
  }
  // Starts s_client with its input open for feed() and its output in s_client.log, where the tests
  // look for decrypted replies and for diagnostics. With -quiet, session details stay out of that
  // output.
  void connect(Child& client) {
    ASSERT_TRUE(spawn(client, {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(m_port), "-quiet"},
                      m_dir + "/s_client.log", true));
  }

  testsupport::TempDir m_tmp{"rcse-sips"};
  std::string m_dir;
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<SipsTransport> m_transport;
  uint16_t m_port = 0;
};

TEST_F(TCPServerTransportTlsTest, TwoMessagesAndAHalfAcrossTlsRecordsThenTheRest) {
  const std::string first = request("INVITE", 1, "v=0\r\n");
  const std::string second = request("BYE", 2);
  const std::string third = request("MESSAGE", 3, "hello over tls, this is the body");
  // The third message is 177 bytes, so half is 88. The first two lines take 37 + 49 = 86 bytes,
  // which puts the cut two bytes into the Call-ID line, before the header end is known.
  const size_t half = third.size() / 2;
  Child client;
  connect(client);
  // Each piece goes out as a TLS record of its own; the second message is
  // split across two of them.
  ASSERT_TRUE(client.feed(first + second.substr(0, 10)));
  // Without the pause s_client could read both pieces at once and put them in a single record.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(client.feed(second.substr(10) + third.substr(0, half)));
  ASSERT_TRUE(waitUntil([&] { return m_transport->count() == 2; })) << readFile(m_dir + "/s_client.log");
  SmartPtr<TCPClient> peer = m_transport->client();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->isSecure());
  EXPECT_TRUE(m_transport->secureSocket);
  // Exactly half must remain: the two framed messages have left the buffer, and the partial one
  // waits untouched.
  EXPECT_TRUE(waitUntil([&] { return peer->getReadBufferedSize() == int(half); }));
  // Gives a wrongly framed third message time to show up before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m_transport->count(), 2u);

  ASSERT_TRUE(client.feed(third.substr(half)));
  ASSERT_TRUE(waitUntil([&] { return m_transport->count() == 3; }));
  {
    std::lock_guard<std::mutex> g(m_transport->m);
    EXPECT_EQ(m_transport->startLines[0], "INVITE sip:bob@example.com SIP/2.0");
    EXPECT_EQ(m_transport->bodies[0], "v=0\r\n");
    EXPECT_EQ(m_transport->startLines[1], "BYE sip:bob@example.com SIP/2.0");
    EXPECT_EQ(m_transport->startLines[2], "MESSAGE sip:bob@example.com SIP/2.0");
    EXPECT_EQ(m_transport->bodies[2], "hello over tls, this is the body");
  }
  EXPECT_EQ(peer->getReadBufferedSize(), 0);

  // A message sent back reaches s_client decrypted.
  SIP::SimpleMessage reply;
  ASSERT_TRUE(TCPMessageTraits<SIP::SimpleMessage>::parse(reply, second.data(), int(second.size())));
  EXPECT_TRUE(m_transport->send(peer->getSocket().get(), reply));
  EXPECT_TRUE(waitUntil([&] {
    return readFile(m_dir + "/s_client.log").find("BYE sip:bob@example.com SIP/2.0\r\n") != std::string::npos;
  })) << readFile(m_dir + "/s_client.log");
  EXPECT_EQ(peer->getSocket()->getSslError(), 0);

  // Ending the child ends the connection. The closed callback and the removal from the client list
  // are waited for separately.
  client.stop();
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }));
}

// The mended framing fault holds over TLS: a stream that can never yield a
// message ends the connection.
TEST_F(TCPServerTransportTlsTest, UnparsableMessageClosesTheTlsConnection) {
  Child client;
  connect(client);
  // The valid INFO goes first, so a count of 1 shows that the handshake and framing worked and
  // that the second message alone ended the connection.
  ASSERT_TRUE(client.feed(request("INFO", 1) + "INVITE sip:a SIP/2.0\r\nContent-Length: 200000\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; })) << readFile(m_dir + "/s_client.log");
  EXPECT_EQ(m_transport->count(), 1u);
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }));
}

// A peer speaking plain SIP to the secure port gets no plain service: the
// handshake fails and the connection ends without a message handled.
TEST_F(TCPServerTransportTlsTest, PlainSipOnTheSecurePortIsNeverFramed) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string clear = request("OPTIONS", 1);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test process.
  ASSERT_EQ(send(fd, clear.data(), clear.size(), MSG_NOSIGNAL), ssize_t(clear.size()));
  // The closed callback fires for this connection too, although its handshake never completed.
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
  EXPECT_EQ(m_transport->count(), 0u);
  ::close(fd);
}

}  // namespace
