// The secure TCP server transport framing line messages that "openssl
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
#include "SAL/OS/TransportTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/TestCa.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::readFile;
using testsupport::spawn;
using testsupport::waitUntil;
using transporttest::LineTransport;

namespace {

class TCPServerTransportTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tmp.ok());
    m_dir = m_tmp.path();
    SelfSignedCert cert;
    ASSERT_TRUE(cert.generate());
    ASSERT_TRUE(cert.saveToFiles((m_dir + "/srv.pem").c_str(), (m_dir + "/srv.key").c_str()));
    ConfigurationStore::setString("SSL.Server.CA", (m_dir + "/srv.pem").c_str());
    ConfigurationStore::setString("SSL.Server.PrivateKey", (m_dir + "/srv.key").c_str());
    m_queue = SocketQueuePoll::create();
    m_transport.attach(new LineTransport(m_queue.get(), true));
    Host address("127.0.0.1", 0);
    ASSERT_TRUE(m_transport->start(address));
    m_port = address.getPort();
    ASSERT_TRUE(m_transport->getListeningSocket()->isSecure());
  }
  void TearDown() override {
    m_transport->terminate();
    m_transport.clear();
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
    ConfigurationStore::remove("SSL.Server.CA");
    ConfigurationStore::remove("SSL.Server.PrivateKey");
  }
  void connect(Child& client) {
    ASSERT_TRUE(spawn(client, {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(m_port), "-quiet"},
                      m_dir + "/s_client.log", true));
  }

  testsupport::TempDir m_tmp{"rcse-sips"};
  std::string m_dir;
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<LineTransport> m_transport;
  uint16_t m_port = 0;
};

TEST_F(TCPServerTransportTlsTest, TwoMessagesAndAHalfAcrossTlsRecordsThenTheRest) {
  const std::string first = "INVITE one\n";
  const std::string second = "BYE two, a little longer\n";
  const std::string third = "MESSAGE hello over tls, this is the body\n";
  const size_t half = third.size() / 2;
  Child client;
  connect(client);
  // Each piece goes out as a TLS record of its own; the second message is
  // split across two of them.
  ASSERT_TRUE(client.feed(first + second.substr(0, 10)));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(client.feed(second.substr(10) + third.substr(0, half)));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; })) << readFile(m_dir + "/s_client.log");
  SmartPtr<TCPClient> peer = m_transport->onlyClient();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->isSecure());
  EXPECT_TRUE(m_transport->secureSocket);
  EXPECT_TRUE(waitUntil([&] { return peer->getReadBufferedSize() == int(half); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m_transport->handledCount(), 2u);

  ASSERT_TRUE(client.feed(third.substr(half)));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 3; }));
  const auto handled = m_transport->snapshot();
  EXPECT_EQ(handled[0].text, "INVITE one");
  EXPECT_EQ(handled[1].text, "BYE two, a little longer");
  EXPECT_EQ(handled[2].text, "MESSAGE hello over tls, this is the body");
  EXPECT_EQ(peer->getReadBufferedSize(), 0);

  // A message sent back reaches s_client decrypted.
  EXPECT_TRUE(m_transport->send(peer->getSocket().get(), LineMessage{"BYE back"}));
  EXPECT_TRUE(waitUntil([&] { return readFile(m_dir + "/s_client.log").find("BYE back\n") != std::string::npos; }))
      << readFile(m_dir + "/s_client.log");
  EXPECT_EQ(peer->getSocket()->getSslError(), 0);

  client.stop();
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }));
}

// A peer sending more than one read budget at once over TLS: every message
// arrives, also those the TLS engine decrypted ahead while the client
// yielded to others.
TEST_F(TCPServerTransportTlsTest, MoreThanOneReadBudgetArrivesWhole) {
  std::string bulk;
  int lines = 0;
  while (bulk.size() < 3 * size_t(TCPClient::kReadBudget)) bulk += "LINE " + std::to_string(lines++) + "\n";
  Child client;
  connect(client);
  ASSERT_TRUE(client.feed(bulk));
  ASSERT_TRUE(waitUntil([&] { return int(m_transport->handledCount()) == lines; }))
      << m_transport->handledCount() << " of " << lines;
  EXPECT_EQ(m_transport->snapshot().back().text, "LINE " + std::to_string(lines - 1));
}

// The mended framing fault holds over TLS: a stream that can never yield a
// message ends the connection.
TEST_F(TCPServerTransportTlsTest, UnparsableMessageClosesTheTlsConnection) {
  Child client;
  connect(client);
  ASSERT_TRUE(client.feed("INFO 1\n!broken\n"));
  ASSERT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; })) << readFile(m_dir + "/s_client.log");
  EXPECT_EQ(m_transport->handledCount(), 1u);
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
  const std::string clear = "OPTIONS sip:bob@example.com SIP/2.0\r\nContent-Length: 0\r\n\r\n\n";
  ASSERT_EQ(send(fd, clear.data(), clear.size(), MSG_NOSIGNAL), ssize_t(clear.size()));
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
  EXPECT_EQ(m_transport->handledCount(), 0u);
  ::close(fd);
}

}  // namespace
