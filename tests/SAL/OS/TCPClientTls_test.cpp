// The secure TCP client (TLS) against "openssl s_server" on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SAL/OS/TCPClient.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/OS/TrustStore.h"
#include "support/TestCa.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::readFile;
using testsupport::TestCa;
using testsupport::waitUntil;

namespace {

// A listener that records what the client reports.
class Recorder : public TCPServerTransportBase {
 public:
  explicit Recorder(AbstractSocketQueue* queue) : TCPServerTransportBase(queue, true, 0) {}
  void onClientAccepted(TCPClient*, TCPSocket*, const Host&) override {}
  void onClientConnected(TCPClient*, TCPSocket*, const Host&) override { ++connected; }
  void onData(TCPClient*, TCPSocket*, aString& buffer) override {
    std::lock_guard<std::mutex> g(m);
    data.append(buffer.c_str(), size_t(buffer.getLength()));
    buffer.empty();
  }
  void onClientClosed(TCPClient*, TCPSocket*) override { ++closed; }
  void onClientSent(TCPClient*, TCPSocket*) override { ++sent; }
  std::string got() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
  std::mutex m;
  std::string data;
  std::atomic<int> connected{0};
  std::atomic<int> closed{0};
  std::atomic<int> sent{0};
};

class TCPClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ca = std::make_unique<TestCa>("RCSE Client Test CA", false, "rcse-tlsclient");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() { s_ca.reset(); }
  void SetUp() override {
    m_queue = SocketQueuePoll::create();
    m_listener.attach(new Recorder(m_queue.get()));
  }
  void TearDown() override {
    m_listener->closeAllClients();
    m_listener.clear();
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
  }

  // "openssl s_server" printing what it receives and sending its input.
  void startServer(Child& server) {
    s_ca->startServer(server, m_port, s_ca->file("srv.pem"), s_ca->file("srv.key"), {}, true, &m_serverOut);
  }
  SmartPtr<TCPClient> newClient(int validation, const char* peerName) {
    SmartPtr<TCPClient> client;
    new TCPClient(&client, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", m_port), true, nullptr, 0,
                  validation);
    if (peerName) client->setPeerName(peerName);
    return client;
  }

  static std::unique_ptr<TestCa> s_ca;
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<Recorder> m_listener;
  uint16_t m_port = 0;
  std::string m_serverOut;
};

std::unique_ptr<TestCa> TCPClientTlsTest::s_ca;

TEST_F(TCPClientTlsTest, DataBothWaysOverVerifiedTls) {
  Child server;
  startServer(server);
  // -1: the configured default, which verifies.
  SmartPtr<TCPClient> client = newClient(-1, "localhost");
  ASSERT_TRUE(client->getSocket());
  EXPECT_TRUE(client->getSocket()->isSecure());
  EXPECT_TRUE(client->ownsSocket());
  // Written before the connection (and the handshake) is up: buffered.
  const std::string first = "first line from the client\n";
  ASSERT_TRUE(client->write(first.data(), int(first.size())));
  ASSERT_TRUE(client->start());
  EXPECT_TRUE(waitUntil([&] { return readFile(m_serverOut).find(first) != std::string::npos; }))
      << readFile(m_serverOut);
  EXPECT_TRUE(waitUntil([&] { return m_listener->sent.load() >= 1; }));
  EXPECT_EQ(m_listener->connected.load(), 1);

  // Connected: written directly.
  const std::string second = "second line, written directly\n";
  ASSERT_TRUE(client->write(second.data(), int(second.size())));
  EXPECT_TRUE(waitUntil([&] { return readFile(m_serverOut).find(second) != std::string::npos; }));

  // The server's input reaches the listener decrypted.
  const std::string reply = "reply from s_server\n";
  ASSERT_TRUE(server.feed(reply));
  EXPECT_TRUE(waitUntil([&] { return m_listener->got() == reply; })) << m_listener->got();
  EXPECT_EQ(client->getSocket()->getSslError(), 0);

  // The server goes away: the client reports the close once.
  server.stop();
  EXPECT_TRUE(waitUntil([&] { return m_listener->closed.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return !client->getSocket(); }));
}

TEST_F(TCPClientTlsTest, WrongHostNameFailsWithTheTlsCodeAndSendsNoPlaintext) {
  Child server;
  startServer(server);
  struct Case {
    int validation;
    const char* peer;
  };
  // The host name is checked whether verification comes from the default
  // configuration (-1, 0) or is asked for (1); no name at all fails too.
  const Case cases[] = {{-1, "wrong.example.org"}, {1, "127.0.0.2"}, {0, "other.invalid"}, {1, nullptr}};
  int closedBefore = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.peer ? k.peer : "(none)");
    SmartPtr<TCPClient> client = newClient(k.validation, k.peer);
    SmartPtr<TCPSocket> socket = client->getSocket();
    ASSERT_TRUE(socket);
    const std::string secret = "secret payload that must not leave in clear\n";
    ASSERT_TRUE(client->write(secret.data(), int(secret.size())));
    ASSERT_TRUE(client->start());
    EXPECT_TRUE(waitUntil([&] { return socket->getSslError() != 0; }));
    EXPECT_EQ(socket->getSslError(), SSLSocket::ErrHostMismatch);
    EXPECT_TRUE(waitUntil([&] { return m_listener->closed.load() == closedBefore + 1; }));
    closedBefore = m_listener->closed.load();
    EXPECT_EQ(m_listener->sent.load(), 0);
    EXPECT_EQ(m_listener->got(), "");
    EXPECT_FALSE(client->write("x", 1));
    client->close();
  }
  // s_server saw handshakes end, never the payload.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(readFile(m_serverOut).find("secret payload"), std::string::npos) << readFile(m_serverOut);
}

TEST_F(TCPClientTlsTest, CloseThenRetryMakesAFreshTlsConnection) {
  Child server;
  startServer(server);
  SmartPtr<TCPClient> client = newClient(1, "localhost");
  ASSERT_TRUE(client->start());
  const std::string one = "before the retry\n";
  ASSERT_TRUE(client->write(one.data(), int(one.size())));
  ASSERT_TRUE(waitUntil([&] { return readFile(m_serverOut).find(one) != std::string::npos; }));
  SmartPtr<TCPSocket> socket = client->getSocket();
  client->close();  // keeps the socket object
  EXPECT_FALSE(client->isConnected());
  // s_server takes the next connection (waiting in its backlog) once it has
  // seen the first one end.
  client->retryConnection();
  EXPECT_EQ(client->getSocket().get(), socket.get());
  const std::string two = "after the retry, still encrypted\n";
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
  ASSERT_TRUE(client->write(two.data(), int(two.size())));
  EXPECT_TRUE(waitUntil([&] { return readFile(m_serverOut).find(two) != std::string::npos; }))
      << readFile(m_serverOut);
  EXPECT_EQ(socket->getSslError(), 0);
  client->close();
}

}  // namespace
