// The secure TCP client (TLS) against "openssl s_server" on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SAL/OS/TCPClient.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/OS/TrustStore.h"
#include "support/Loopback.h"
#include "support/ProcessStats.h"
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
  void onClientClosed(TCPClient*, TCPSocket*) override {
    {
      std::lock_guard<std::mutex> g(m);
      dataAtClose = data.size();
    }
    ++closed;
  }
  void onClientSent(TCPClient*, TCPSocket*) override { ++sent; }
  std::string got() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
  std::mutex m;
  std::string data;
  size_t dataAtClose = 0;  // the bytes received when the last close was reported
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

// A TLS peer on a thread of the test (OpenSSL's blocking calls on a loopback
// socket): accepts one connection, completes the handshake and runs the
// test's script on it; stop() ends the connection (a blocked write fails)
// and joins.
class ThreadPeer {
 public:
  ThreadPeer(const std::string& cert, const std::string& key) {
    // OpenSSL writes with write(): a client that closed must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    m_ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_TRUE(m_ctx && SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) == 1);
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_listen, 1), 0);
    EXPECT_EQ(::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length), 0);
    m_port = ntohs(a.sin_port);
  }
  ~ThreadPeer() {
    stop();
    ::close(m_listen);
    SSL_CTX_free(m_ctx);
  }
  uint16_t port() const { return m_port; }
  bool stopping() const { return m_stop.load(); }

  void start(std::function<void(SSL*)> script) {
    m_thread = std::thread([this, script] {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      m_fd.store(fd);
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) script(ssl);
      // Stays until stop(): the connection is not closed under the client.
      while (!m_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      SSL_free(ssl);
      m_fd.store(-1);
      ::close(fd);
    });
  }
  void stop() {
    m_stop.store(true);
    const int fd = m_fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  SSL_CTX* m_ctx = nullptr;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<int> m_fd{-1};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Byte i of the stream the peers send (so that loss or reordering shows).
char streamByte(size_t i) { return char('a' + (i * 7 + i / 251) % 26); }
std::string streamBytes(size_t from, size_t count) {
  std::string out(count, '\0');
  for (size_t k = 0; k < count; ++k) out[k] = streamByte(from + k);
  return out;
}

// Writes `total` bytes of the stream in SSL_write calls of `piece` bytes (as
// many TLS records) or, with total 0, floods until the connection ends.
void sendStream(SSL* ssl, size_t total, size_t piece, const ThreadPeer& peer) {
  size_t sent = 0;
  while (total == 0 ? !peer.stopping() : sent < total) {
    const std::string chunk = streamBytes(sent, std::min(piece, total == 0 ? piece : total - sent));
    if (SSL_write(ssl, chunk.data(), int(chunk.size())) <= 0) return;
    sent += chunk.size();
  }
}

// A listener that takes every byte the client reads and remembers the last
// `tail` of them (or, with keep, leaves them all in the client's buffer, as
// a message that never ends).
class Sink : public TCPServerTransportBase {
 public:
  Sink(AbstractSocketQueue* queue, bool keep, size_t tail)
      : TCPServerTransportBase(queue, true, 0), m_keep(keep), m_tail(tail) {}
  void onClientAccepted(TCPClient*, TCPSocket*, const Host&) override {}
  void onClientConnected(TCPClient*, TCPSocket*, const Host&) override { ++connected; }
  void onData(TCPClient*, TCPSocket*, aString& buffer) override {
    if (m_keep) return;
    std::lock_guard<std::mutex> g(m);
    data.append(buffer.c_str(), size_t(buffer.getLength()));
    total += size_t(buffer.getLength());
    if (data.size() > m_tail) data.erase(0, data.size() - m_tail);
    buffer.empty();
  }
  void onClientClosed(TCPClient*, TCPSocket*) override {}
  void onClientSent(TCPClient*, TCPSocket*) override {}
  size_t received() {
    std::lock_guard<std::mutex> g(m);
    return total;
  }
  std::string got() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
  // The kept tail and the count it ends at, read together (the flood goes on).
  std::pair<std::string, size_t> tailAndTotal() {
    std::lock_guard<std::mutex> g(m);
    return {data, total};
  }
  std::mutex m;
  std::string data;
  size_t total = 0;
  std::atomic<int> connected{0};

 private:
  const bool m_keep;
  const size_t m_tail;
};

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
    // The client's own side of the failure is settled on its socket thread,
    // which may come after the server saw the connection close.
    EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    EXPECT_FALSE(client->write("x", 1));
    client->close();
  }
  // s_server saw handshakes end, never the payload.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(readFile(m_serverOut).find("secret payload"), std::string::npos) << readFile(m_serverOut);
}

// A refused connect of a secure client is a close, never a connection: the
// handshake's first write must not take the connect's error before the
// client has looked at it. Repeated: the refusal races the first event.
TEST_F(TCPClientTlsTest, RefusedConnectIsAFailureAndNeverAConnection) {
  testsupport::RefusingPort nobody;
  m_port = nobody.port();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int closedBefore = m_listener->closed.load();
    SmartPtr<TCPClient> client = newClient(1, "127.0.0.1");
    ASSERT_TRUE(client->write("lost", 4));
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(waitUntil([&] { return m_listener->closed.load() == closedBefore + 1; }));
    EXPECT_FALSE(client->isConnected());
    client->close();
  }
  EXPECT_EQ(m_listener->connected.load(), 0);
  EXPECT_EQ(m_listener->sent.load(), 0);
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

// The owner closes and reconnects the client as soon as it is connected,
// again and again, while the queue's thread still handles events of the
// connection just closed (the server's session tickets come right after the
// handshake). Such an event must not end the new connection: the client
// reconnects every time, and its socket stays.
TEST_F(TCPClientTlsTest, CloseAndRetryRightAfterConnectingKeepsTheNewConnection) {
  Child server;
  startServer(server);
  SmartPtr<TCPClient> client = newClient(1, "localhost");
  ASSERT_TRUE(client->start());
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }))
        << "socket " << (client->getSocket() ? "kept" : "gone") << ", closes reported " << m_listener->closed.load();
    if (round % 3 == 1) std::this_thread::sleep_for(1ms);
    client->close();
    client->retryConnection();
    ASSERT_TRUE(client->getSocket());
  }
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
  client->close();
}

// A peer that floods a TLS connection: the bytes held for the client stay
// within its read limit and the TLS socket's read budget, the live heap
// stays flat, and another client on the same socket queue is still served.
// Both when the client's listener takes everything (the client never
// pauses) and when it takes nothing (the client pauses at its read limit).
TEST_F(TCPClientTlsTest, FloodingPeerStaysWithinTheReadLimits) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "listener keeps the bytes" : "listener takes the bytes");
    ThreadPeer flood(s_ca->file("srv.pem"), s_ca->file("srv.key"));
    flood.start([&](SSL* ssl) { sendStream(ssl, 0, 16384, flood); });
    // The other client: an echo of lines.
    ThreadPeer echo(s_ca->file("srv.pem"), s_ca->file("srv.key"));
    echo.start([&](SSL* ssl) {
      char b[4096];
      for (;;) {
        const int n = SSL_read(ssl, b, sizeof b);
        if (n <= 0 || SSL_write(ssl, b, n) <= 0) return;
      }
    });

    SmartPtr<Sink> sink;
    sink.attach(new Sink(m_queue.get(), keep, 65536));
    SmartPtr<TCPClient> flooded;
    new TCPClient(&flooded, m_queue.get(), sink.get(), nullptr, Host("127.0.0.1", flood.port()), true, nullptr, 0, 1);
    flooded->setPeerName("localhost");
    SmartPtr<TCPClient> other;
    new TCPClient(&other, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", echo.port()), true, nullptr, 0,
                  1);
    other->setPeerName("localhost");
    ASSERT_TRUE(other->start());
    ASSERT_TRUE(waitUntil([&] { return other->isConnected(); }));
    const size_t heapBefore = testsupport::heapInUse();
    ASSERT_TRUE(flooded->start());
    ASSERT_TRUE(waitUntil([&] { return sink->connected.load() == 1; }));

    SmartPtr<TCPSocket> socket = flooded->getSocket();
    SSLSocket* tls = dynamic_cast<SSLSocket*>(socket.get());
    ASSERT_NE(tls, nullptr);
    int maxTls = 0;
    int maxClient = 0;
    size_t maxHeap = heapBefore;
    std::string expectedEcho;
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
      const std::string line = "ping " + std::to_string(round) + "\n";
      expectedEcho += line;
      ASSERT_TRUE(other->write(line.data(), int(line.size())));
      for (int i = 0; i < 10; ++i) {
        maxTls = std::max(maxTls, tls->getBufferedInputSize());
        maxClient = std::max(maxClient, flooded->getReadBufferedSize());
        maxHeap = std::max(maxHeap, testsupport::heapInUse());
        std::this_thread::sleep_for(5ms);
      }
      // Served while the flood goes on.
      ASSERT_TRUE(waitUntil([&] { return m_listener->got() == expectedEcho; }, 5s)) << m_listener->got();
    }
    if (keep) {
      // Paused at the limit: the peer is held back by TCP itself.
      EXPECT_TRUE(flooded->isReadPaused());
      EXPECT_LE(tls->getBytesDecrypted(),
                uint32_t(flooded->getReadLimit() + TCPClient::kReadChunk + TCPSocket::kReadBudget + SSLSocket::kChunk));
    } else {
      EXPECT_FALSE(flooded->isReadPaused());
      EXPECT_GT(sink->received(), size_t(4 * flooded->getReadLimit()));
    }
    EXPECT_LE(maxTls, TCPSocket::kReadBudget + SSLSocket::kChunk);
    EXPECT_LE(maxClient, flooded->getReadLimit() + TCPClient::kReadChunk);
    EXPECT_LT(maxHeap - heapBefore, size_t(8) << 20);
    const auto [tail, total] = sink->tailAndTotal();
    if (!keep && !tail.empty()) {
      EXPECT_EQ(tail, streamBytes(total - tail.size(), tail.size()));
    }

    flooded->close();
    other->close();
    flood.stop();
    echo.stop();
    m_listener->data.clear();
  }
}

// A burst larger than one read budget, after which the peer falls silent
// (no read event will come for what the TLS engine already holds), reaches
// the listener whole and in order, whether sent as a few large records or
// as many small ones that share the encrypted chunks the socket reads.
TEST_F(TCPClientTlsTest, BurstAboveTheReadBudgetArrivesWholeAndInOrder) {
  struct Case {
    size_t total;
    size_t piece;
  };
  const Case cases[] = {
      {size_t(TCPSocket::kReadBudget) + 1, size_t(TCPSocket::kReadBudget) + 1},
      {3 * size_t(TCPSocket::kReadBudget) + 17, 100},
      {size_t(1) << 20, 16384},
      {size_t(TCPSocket::kReadBudget) * 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes in pieces of " + std::to_string(c.piece));
    ThreadPeer peer(s_ca->file("srv.pem"), s_ca->file("srv.key"));
    peer.start([&](SSL* ssl) { sendStream(ssl, c.total, c.piece, peer); });
    SmartPtr<Sink> sink;
    sink.attach(new Sink(m_queue.get(), false, c.total));
    SmartPtr<TCPClient> client;
    new TCPClient(&client, m_queue.get(), sink.get(), nullptr, Host("127.0.0.1", peer.port()), true, nullptr, 0, 1);
    client->setPeerName("localhost");
    ASSERT_TRUE(client->start());
    EXPECT_TRUE(waitUntil([&] { return sink->received() >= c.total; }, 20s))
        << sink->received() << " of " << c.total;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink->received(), c.total);
    EXPECT_EQ(sink->got(), streamBytes(0, c.total));
    client->close();
    peer.stop();
  }
}

// A peer that sends a burst larger than one read budget and ends the
// connection right away, with its close_notify or with a bare TCP close:
// every byte reaches the listener decrypted and in order, and then the one
// close.
TEST_F(TCPClientTlsTest, BytesSentRightBeforeThePeerClosesAllArriveBeforeTheClose) {
  struct Case {
    size_t total;
    bool closeNotify;
  };
  const Case cases[] = {{49157, true}, {300000, true}, {49157, false}, {300000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + (c.closeNotify ? " bytes, close_notify" : " bytes, bare close"));
    ThreadPeer peer(s_ca->file("srv.pem"), s_ca->file("srv.key"));
    peer.start([&](SSL* ssl) {
      sendStream(ssl, c.total, 16384, peer);
      if (c.closeNotify) SSL_shutdown(ssl);
      ::shutdown(SSL_get_fd(ssl), SHUT_WR);
    });
    SmartPtr<TCPClient> client;
    new TCPClient(&client, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", peer.port()), true, nullptr, 0,
                  1);
    client->setPeerName("localhost");
    ASSERT_TRUE(client->start());
    EXPECT_TRUE(waitUntil([&] { return m_listener->closed.load() >= 1; }, 20s));
    std::this_thread::sleep_for(50ms);
    const std::string got = m_listener->got();
    EXPECT_EQ(got.size(), c.total);
    EXPECT_TRUE(got == streamBytes(0, c.total));
    EXPECT_EQ(m_listener->closed.load(), 1);
    {
      std::lock_guard<std::mutex> g(m_listener->m);
      EXPECT_EQ(m_listener->dataAtClose, c.total);
    }
    client->close();
    peer.stop();
    m_listener->closed = 0;
    std::lock_guard<std::mutex> g(m_listener->m);
    m_listener->data.clear();
  }
}

}  // namespace

namespace {

// The peer renews its keys in the middle of the connection (a TLS 1.3 key
// update, with and without asking for ours; a TLS 1.2 renegotiation): data
// goes on both ways afterwards, decrypted and in order.
TEST_F(TCPClientTlsTest, KeyUpdateAndRenegotiationByThePeerKeepTheDataFlowing) {
  struct Case {
    const char* version;  // s_server option
    const char* command;  // s_server input line that renews the keys
  };
  const Case cases[] = {{"-tls1_3", "K\n"}, {"-tls1_3", "k\n"}, {"-tls1_2", "r\n"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.version) + " " + k.command);
    Child server;
    s_ca->startServer(server, m_port, s_ca->file("srv.pem"), s_ca->file("srv.key"), {k.version}, true, &m_serverOut);
    SmartPtr<TCPClient> client = newClient(1, "localhost");
    ASSERT_TRUE(client->start());
    const std::string one = "1111 before\n";
    ASSERT_TRUE(client->write(one.data(), int(one.size())));
    ASSERT_TRUE(waitUntil([&] { return readFile(m_serverOut).find(one) != std::string::npos; }))
        << readFile(m_serverOut);
    ASSERT_TRUE(server.feed(k.command));
    std::this_thread::sleep_for(200ms);
    // Both ways, twice, so that each side has read the other's new keys.
    for (int round = 0; round < 2; ++round) {
      const std::string up = "2222 after " + std::to_string(round) + "\n";
      const std::string down = "3333 after " + std::to_string(round) + "\n";
      ASSERT_TRUE(client->write(up.data(), int(up.size())));
      EXPECT_TRUE(waitUntil([&] { return readFile(m_serverOut).find(up) != std::string::npos; }, 10s))
          << readFile(m_serverOut);
      ASSERT_TRUE(server.feed(down));
      EXPECT_TRUE(waitUntil([&] { return m_listener->got().find(down) != std::string::npos; }, 10s))
          << m_listener->got();
    }
    EXPECT_EQ(client->getSocket() ? client->getSocket()->getSslError() : -1, 0);
    EXPECT_EQ(m_listener->closed.load(), 0);
    client->close();
    server.stop();
    m_listener->closed = 0;
    std::lock_guard<std::mutex> g(m_listener->m);
    m_listener->data.clear();
  }
}

}  // namespace
