/*
 * Runs SSLSocket over loopback, against the openssl command-line server and client and against
 * itself, and checks the data, return codes and error codes it reports. Peer owns one socket,
 * feeds it events from the socket queue and keeps the bytes read and the bytes still to be sent;
 * Acceptor makes a Peer for each connection it accepts. Handshakes advance on a socket thread
 * while the test thread polls with waitUntil, so what both touch sits behind a mutex. The fixture
 * makes one CA for the whole suite and adds it to the certificate store before the first test; the
 * tests take their certificate files from its directory.
 */
#include "SAL/OS/TLSSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/Certificate.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/TestCa.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::readFile;
using testsupport::spawn;
using testsupport::TestCa;
using testsupport::waitUntil;

namespace {

// The test CA and certificates, made once per test program.
std::unique_ptr<TestCa> g_ca;
// Base path of the PEM files. It is a copy, so it stays usable as a string after g_ca is reset.
std::string g_dir;

class TLSSocketTest : public ::testing::Test {
 protected:
  // Adding ca.pem to the store is what lets verifying clients accept srv.pem. Without it they
  // would fail as with the self-signed certificate in UntrustedCertificateGivesCode1.
  static void SetUpTestSuite() {
    g_ca = std::make_unique<TestCa>("RCSE Test CA", true);
    ASSERT_TRUE(g_ca->ok());
    g_dir = g_ca->dir();
    ASSERT_TRUE(SslCertificateStore::instance().addCertificate((g_dir + "/ca.pem").c_str()));
  }
  static void TearDownTestSuite() { g_ca.reset(); }
  // Runs even when an ASSERT ends a test early, so the server certificate set for the s_client
  // test does not leak into later tests.
  void TearDown() override {
    ConfigurationStore::remove("SSL.Server.CA");
    ConfigurationStore::remove("SSL.Server.PrivateKey");
  }

  // Starts "openssl s_server" with the certificate, echoing lines reversed.
  void startServer(Child& server, uint16_t& port, const std::string& cert, const std::string& key) {
    g_ca->startServer(server, port, cert, key, {"-rev"}, false);
  }
};

// ---------------------------------------------------------------------------
// An owner of a TLS socket: passes every event to the socket first, reads on
// read and close, runs its write path on write and when the socket asks.

class Peer : public SocketHandler {
 public:
  Peer() : SocketHandler("TlsTestPeer") {}
  SmartPtr<SSLSocket> sock;
  // Guards received, toSend and ended. Holding it also keeps a test's own read or write on sock
  // from running at the same time as drain or pump on the socket thread.
  std::mutex mu;
  std::string received;
  // Bytes the socket has not taken yet. pump removes them from the front, so what is left is
  // always the next thing to write.
  std::string toSend;
  // Set once a read reports the end or a failure, or when the close event has been handled. It
  // does not tell which of these it was; the tests read the socket again to find out.
  bool ended = false;
  bool readPaused = false;

  void onMessage(SocketMessage& m) override {
    SmartPtr<SSLSocket> s;
    {
      // The lock is held only to fetch sock. A test that holds mu while it fills sock makes an
      // early event wait here instead of being dropped by the null check below.
      std::lock_guard<std::mutex> l(mu);
      s = sock;  // set after registration by fromTcpSocket's callers
    }
    if (!s) return;
    const int pre = s->socketEventPreNotify(m);
    std::lock_guard<std::mutex> l(mu);
    // Reading on close as well picks up data that arrived just before the connection ended; drain
    // runs before ended is set by the close event.
    if (m.event == SOCKET_EVENT_READ || m.event == SOCKET_EVENT_CLOSE) drain();
    if (m.event == SOCKET_EVENT_WRITE || pre == 4) pump();
    if (m.event == SOCKET_EVENT_CLOSE) ended = true;
  }
  // The caller must hold mu. Reads until the socket gives no more: a positive count is appended, 0
  // and -1 mark the end, and any other negative value just stops the loop until the next event.
  void drain() {
    char b[4096];
    for (;;) {
      const int n = sock->read(b, sizeof b);
      if (n > 0) {
        received.append(b, size_t(n));
        continue;
      }
      if (n == 0 || n == -1) ended = true;
      break;
    }
  }
  // The caller must hold mu. A write may take only part of the data and still return a negative
  // code, so the w bytes taken are erased before r is looked at; otherwise they would be sent
  // twice. With "hello" queued and w = 2, "llo" stays for the next write event or the next request
  // by the socket.
  void pump() {
    while (!toSend.empty()) {
      int w = 0;
      const int r = sock->write(toSend.data(), int(toSend.size()), w);
      toSend.erase(0, size_t(w));
      if (r < 0 || w == 0) break;
    }
  }
  // May be called before the handshake is done: what the socket does not take now stays in toSend
  // and goes out when onMessage runs pump. The tests rely on this by sending right after start.
  void send(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    toSend += s;
    pump();
  }
  // Returns a copy, so the caller can compare it while the socket thread goes on appending.
  std::string got() {
    std::lock_guard<std::mutex> l(mu);
    return received;
  }
};

// Uses EXPECT because the ASSERT macros of GoogleTest need a function that returns void. A null
// host leaves the peer name unset, which a verifying socket must refuse with code 4.
SmartPtr<Peer> connectClient(int verifyMode, const char* host) {
  SmartPtr<Peer> p;
  p.attach(new Peer());
  EXPECT_TRUE(SSLSocket::createInstance(p->sock, Host::IPv4, true, verifyMode, 0, nullptr));
  if (host) p->sock->setPeerName(host);
  return p;
}

// The result of the handshake is not known on return. The caller waits for echoed data or, through
// waitForError, for an error code.
bool start(SmartPtr<Peer>& p, uint16_t port) {
  return p->sock->asyncConnect(Host("127.0.0.1", port), nullptr, p.get());
}

// Waits until the socket reports an error code; the code (0 on time-out).
int waitForError(SmartPtr<Peer>& p) {
  waitUntil([&] { return p->sock->getSslError() != 0; }, 15s);
  return p->sock->getSslError();
}

// Gives the raw digest bytes, not hex text. If the file cannot be opened or parsed, len stays 0
// and the result is empty, which is why the caller checks for 20 bytes first.
std::string sha1Of(const std::string& pemPath) {
  FILE* f = fopen(pemPath.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (x) X509_digest(x, EVP_sha1(), md, &len);
  X509_free(x);
  return std::string(reinterpret_cast<char*>(md), len);
}

// ---------------------------------------------------------------------------

TEST_F(TLSSocketTest, BasicPropertiesAndBlockingConnect) {
  SmartPtr<SSLSocket> s;
  ASSERT_TRUE(SSLSocket::createInstance(s, Host::IPv4, true, SSL_VERIFY_ON, 0, nullptr));
  EXPECT_TRUE(s->isSecure());
  EXPECT_EQ(s->getSslError(), 0);
  // A blocking connect of this form succeeds on a plain TCPSocket in the fromTcpSocket test; on
  // the TLS socket it must return false. No server is started here.
  EXPECT_FALSE(s->connect(Host("127.0.0.1", 9), 1, 100));
  SmartPtr<TCPSocket> plain;
  TCPSocket::createInstance(plain, Host::IPv4, true);
  EXPECT_FALSE(plain->isSecure());
  EXPECT_EQ(plain->getSslError(), 0);
  s->close();
  plain->close();
}

TEST_F(TLSSocketTest, ClientHandshakeAndDataBothWaysAgainstSServer) {
  Child server;
  uint16_t port = 0;
  startServer(server, port, g_dir + "/srv.pem", g_dir + "/srv.key");
  // By name and by address (both are in the certificate).
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    SmartPtr<Peer> c = connectClient(SSL_VERIFY_ON, host);
    ASSERT_TRUE(start(c, port));
    // Queued while the handshake may still be running. The server turns "hello tls" into "slt
    // olleh", so finding that text proves both directions.
    c->send("hello tls\n");
    EXPECT_TRUE(waitUntil([&] { return c->got().find("slt olleh") != std::string::npos; }, 15s))
        << "got '" << c->got() << "' error " << c->sock->getSslError();
    EXPECT_EQ(c->sock->getSslError(), 0);
    EXPECT_GT(c->sock->getBytesReceived(), 0u);
    c->sock->close();
  }
}

TEST_F(TLSSocketTest, HostCheckFailuresGiveCode4) {
  Child server;
  uint16_t port = 0;
  startServer(server, port, g_dir + "/srv.pem", g_dir + "/srv.key");
  struct Case {
    const char* host;  // null: no host given
    int verify;
    int code;
  };
  const Case cases[] = {
      {"wrong.example.org", SSL_VERIFY_ON, 4},
      {"127.0.0.2", SSL_VERIFY_ON, 4},
      {"LOCALHOST", SSL_VERIFY_ON, 0},  // RFC 6125: names compare without case
      {nullptr, SSL_VERIFY_ON, 4},
      {"wrong.example.org", SSL_VERIFY_OFF, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host ? k.host : "(none)");
    SmartPtr<Peer> c = connectClient(k.verify, k.host);
    ASSERT_TRUE(start(c, port));
    c->send("abc\n");
    // An error code of 0 is also what the socket shows before the handshake has ended, so the
    // success cases wait for the echo first and check the code after it.
    if (k.code == 0) {
      EXPECT_TRUE(waitUntil([&] { return c->got().find("cba") != std::string::npos; }, 15s));
      EXPECT_EQ(c->sock->getSslError(), 0);
    } else {
      EXPECT_EQ(waitForError(c), k.code);
      // After a failed check no application data may have come through, and both calls below must
      // answer -1 rather than the "try again" code -2, so that an owner does not keep retrying a
      // dead connection.
      EXPECT_EQ(c->got(), "");
      char b[16];
      EXPECT_EQ(c->sock->read(b, sizeof b), -1);
      int w = 0;
      EXPECT_EQ(c->sock->write("x", 1, w), -1);
    }
    c->sock->close();
  }
}

TEST_F(TLSSocketTest, ExpiredCertificateGivesCode3UnlessVerificationIsOff) {
  Child server;
  uint16_t port = 0;
  // The expired certificate is served with srv.key, so both certificates belong to the same key
  // pair.
  startServer(server, port, g_dir + "/expired.pem", g_dir + "/srv.key");
  SmartPtr<Peer> c = connectClient(SSL_VERIFY_ON, "localhost");
  ASSERT_TRUE(start(c, port));
  EXPECT_EQ(waitForError(c), 3);
  c->sock->close();

  // The same server and certificate work once verification is off, which shows that the expiry
  // alone caused code 3 above.
  SmartPtr<Peer> off = connectClient(SSL_VERIFY_OFF, "localhost");
  ASSERT_TRUE(start(off, port));
  off->send("xyz\n");
  EXPECT_TRUE(waitUntil([&] { return off->got().find("zyx") != std::string::npos; }, 15s));
  EXPECT_EQ(off->sock->getSslError(), 0);
  off->sock->close();
}

TEST_F(TLSSocketTest, UntrustedCertificateGivesCode1) {
  // Self-signed and never added to the certificate store, so no chain leads from it to the test
  // CA.
  SelfSignedCert own;
  ASSERT_TRUE(own.generate());
  const std::string cert = g_dir + "/own.pem", key = g_dir + "/own.key";
  ASSERT_TRUE(own.saveToFiles(cert.c_str(), key.c_str()));
  Child server;
  uint16_t port = 0;
  startServer(server, port, cert, key);
  SmartPtr<Peer> c = connectClient(SSL_VERIFY_ON, "localhost");
  ASSERT_TRUE(start(c, port));
  EXPECT_EQ(waitForError(c), 1);
  c->sock->close();
}

TEST_F(TLSSocketTest, FingerprintIsAlwaysEnforced) {
  Child server;
  uint16_t port = 0;
  startServer(server, port, g_dir + "/srv.pem", g_dir + "/srv.key");
  const std::string good = sha1Of(g_dir + "/srv.pem");
  ASSERT_EQ(good.size(), 20u);
  std::string bad = good;
  // XOR with a non-zero value always changes the byte, for example 0x00 becomes 0x55, so the
  // digest keeps its length of 20 but can never match.
  bad[0] = char(bad[0] ^ 0x55);
  struct Case {
    int verify;
    const std::string* digest;
    int code;
  };
  const Case cases[] = {
      {SSL_VERIFY_ON, &bad, 1},
      {SSL_VERIFY_OFF, &bad, 1},  // enforced without verification too
      {SSL_VERIFY_OFF, &good, 0},
      {SSL_VERIFY_ON, &good, 0},
  };
  for (const Case& k : cases) {
    SmartPtr<Peer> c = connectClient(k.verify, "localhost");
    // Must be set before start, so that the handshake already has it. The length is passed along
    // because a raw digest may contain zero bytes.
    c->sock->setFingerprint(SSLSocket::FINGERPRINT_SHA1, aString(k.digest->data(), int(k.digest->size())));
    ASSERT_TRUE(start(c, port));
    if (k.code) {
      EXPECT_EQ(waitForError(c), k.code);
    } else {
      c->send("fp\n");
      EXPECT_TRUE(waitUntil([&] { return c->got().find("pf") != std::string::npos; }, 15s));
      EXPECT_EQ(c->sock->getSslError(), 0);
    }
    c->sock->close();
  }
}

// A listening TLS socket whose accepted connections get their own Peer.
class Acceptor : public SocketHandler {
 public:
  Acceptor() : SocketHandler("TlsTestAcceptor") {}
  SmartPtr<SSLSocket> listener;
  // Guards peers, which the socket thread fills while the test thread looks into it.
  std::mutex mu;
  std::vector<SmartPtr<Peer>> peers;
  // Not owned: the test keeps the certificate alive while connections are accepted. When null,
  // accepted sockets are left to the SSL.Server settings, as in the s_client test.
  const SelfSignedCert* cert = nullptr;
  // Queued as the first output of each accepted connection. Like cert, it has to be set before a
  // client connects.
  std::string reply;

  void onMessage(SocketMessage& m) override {
    if (m.event != SOCKET_EVENT_ACCEPT) return;
    SmartPtr<Peer> p;
    p.attach(new Peer());
    SSLSocket::createInstance(p->sock, Host::IPv4, false, SSL_VERIFY_OFF, 0, nullptr);
    Host peer;
    int err = 0;
    // On a failed accept the new Peer is simply dropped; it has not been added to peers or
    // registered yet.
    if (!listener->accept(p->sock.get(), peer, 0, &err)) return;
    if (cert) p->sock->useCertificate(*cert);
    p->toSend = reply;
    {
      std::lock_guard<std::mutex> l(mu);
      peers.push_back(p);
    }
    // Registration comes last because events may reach the Peer from here on. By then its
    // certificate and reply are in place, so toSend can be filled above without taking its lock.
    SocketQueueManager::getDefault()->RegisterSocket(p.get(), p->sock.get(), false);
  }
  // Gives null while fewer than i + 1 connections have been accepted, so it can be polled inside
  // waitUntil. The index follows the order of acceptance, not the order in which clients were
  // started.
  SmartPtr<Peer> peer(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return i < peers.size() ? peers[i] : SmartPtr<Peer>();
  }
  // Closes the sockets but keeps the Peers in the list, so peer(i) still works afterwards.
  void closeAll() {
    std::lock_guard<std::mutex> l(mu);
    for (auto& p : peers) p->sock->close();
  }
};

// Binding to port 0 lets the system choose a free port; bind writes it back into where, so it can
// be read only after that call. The caller sets cert and reply before it connects a client, and
// unregisters the listener before closing it.
SmartPtr<Acceptor> listenOn(uint16_t& port) {
  SmartPtr<Acceptor> a;
  a.attach(new Acceptor());
  SSLSocket::createInstance(a->listener, Host::IPv4, true, SSL_VERIFY_OFF, 0, nullptr);
  Host where("127.0.0.1", 0);
  EXPECT_TRUE(a->listener->bind(where));
  port = where.getPort();
  EXPECT_TRUE(a->listener->listen(16));
  SocketQueueManager::getDefault()->RegisterSocket(a.get(), a->listener.get(), false);
  return a;
}

TEST_F(TLSSocketTest, ServerHandshakeAndDataBothWaysAgainstSClient) {
  ConfigurationStore::setString("SSL.Server.CA", (g_dir + "/srv.pem").c_str());
  ConfigurationStore::setString("SSL.Server.PrivateKey", (g_dir + "/srv.key").c_str());
  uint16_t port = 0;
  SmartPtr<Acceptor> acc = listenOn(port);
  Child client;
  const std::string out = g_dir + "/s_client.log";
  // The client checks both the chain and the name and gives up on an error, so "ping" can reach
  // the Peer only if the socket presented the configured certificate.
  ASSERT_TRUE(spawn(client,
                    {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                     g_dir + "/ca.pem", "-verify_return_error", "-verify_hostname", "localhost", "-quiet"},
                    out, true));
  ASSERT_TRUE(client.feed("ping\n"));
  ASSERT_TRUE(waitUntil([&] { return acc->peer(0) && acc->peer(0)->got() == "ping\n"; }, 20s)) << readFile(out);
  acc->peer(0)->send("pong\n");
  EXPECT_TRUE(waitUntil([&] { return readFile(out).find("pong") != std::string::npos; }, 15s)) << readFile(out);
  EXPECT_EQ(acc->peer(0)->sock->getSslError(), 0);
  client.stop();
  acc->closeAll();
  SocketQueueManager::getDefault()->UnregisterSocket(acc->listener.get());
  acc->listener->close();
}

TEST_F(TLSSocketTest, PeerCloseWithBufferedDataIsReadFirst) {
  SelfSignedCert cert;
  ASSERT_TRUE(cert.generate());
  uint16_t port = 0;
  SmartPtr<Acceptor> acc = listenOn(port);
  acc->cert = &cert;
  acc->reply = "buffered";
  SmartPtr<Peer> c = connectClient(SSL_VERIFY_OFF, "localhost");
  // The owner does not read; the socket keeps what arrives.
  class Quiet : public SocketHandler {
   public:
    SmartPtr<SSLSocket> s;
    // Lets the socket process its events but never calls read, so the decrypted reply has to wait
    // inside the socket.
    void onMessage(SocketMessage& m) override { s->socketEventPreNotify(m); }
  };
  SmartPtr<Quiet> q;
  q.attach(new Quiet());
  q->s = c->sock;
  ASSERT_TRUE(c->sock->asyncConnect(Host("127.0.0.1", port), nullptr, q.get()));
  // While the handshake runs, write returns -2 with w = 0. The loop ends when the byte is taken or
  // another code comes back; the wait for "x" on the server side then tells success from failure.
  int w = 0;
  // The handshake completes once the client has something to say.
  while (c->sock->write("x", 1, w) == -2 && w == 0) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(waitUntil([&] { return acc->peer(0) && acc->peer(0)->got() == "x"; }, 15s));
  // The server's reply went out right after its handshake; now it closes TLS.
  ASSERT_TRUE(waitUntil([&] { return c->sock->getBytesDecrypted() >= 8; }, 15s));
  {
    // The client has decrypted the 8 bytes of "buffered" by now, so the close is certain to come
    // after the data.
    SmartPtr<Peer> sp = acc->peer(0);
    std::lock_guard<std::mutex> l(sp->mu);
    // Called on the raw SSL object, so the socket does not know that there is something to send.
    // The hand-made write event below makes it push the record out.
    SSL_shutdown(sp->sock->getSsl());
    SocketMessage m;
    m.event = SOCKET_EVENT_WRITE;
    sp->sock->socketEventPreNotify(m);  // flushes the close_notify
  }
  ASSERT_TRUE(waitUntil([&] { return !c->sock->TCPSocket::isValid() || c->sock->isValid(); }, 1s));
  // Gives the close_notify time to reach the client, so that the read below meets both the stored
  // data and the end of the connection.
  std::this_thread::sleep_for(200ms);
  char b[64];
  // The stored bytes must come out whole before the end shows. An implementation that reported the
  // close first would lose them.
  EXPECT_EQ(c->sock->read(b, sizeof b), 8);
  EXPECT_EQ(std::string(b, 8), "buffered");
  EXPECT_TRUE(waitUntil([&] { return c->sock->read(b, sizeof b) == -1; }, 5s));
  c->sock->close();
  acc->closeAll();
  SocketQueueManager::getDefault()->UnregisterSocket(acc->listener.get());
  acc->listener->close();
}

TEST_F(TLSSocketTest, LargeWriteToAStalledPeerKeepsAtMost131072Pending) {
  SelfSignedCert cert;
  ASSERT_TRUE(cert.generate());
  uint16_t port = 0;
  SmartPtr<Acceptor> acc = listenOn(port);
  acc->cert = &cert;
  acc->reply = "ready";
  SmartPtr<Peer> c = connectClient(SSL_VERIFY_OFF, nullptr);
  // Small buffers here and on the server make the connection fill up long before the 200000 bytes
  // are through.
  c->sock->setBufferSizes(0, 4096);
  ASSERT_TRUE(start(c, port));
  c->send("go");
  // The exchange proves that the handshake is over on both sides. Pausing the server earlier could
  // stall the handshake instead of the data.
  ASSERT_TRUE(waitUntil([&] { return c->got() == "ready" && acc->peer(0) && acc->peer(0)->got() == "go"; }, 15s));
  // The server stops reading: TCP accepts nothing more once its buffers are full.
  SmartPtr<Peer> sp = acc->peer(0);
  // The pause is set in the socket queue, so the server's Peer gets no read events and drain does
  // not empty the connection.
  SocketQueueManager::getDefault()->SetReadPaused(sp->sock.get(), true);
  sp->sock->setBufferSizes(4096, 0);
  std::this_thread::sleep_for(100ms);
  std::string big(200000, 'z');
  int out = 0;
  int r = 0;
  {
    // Keeps pump on the socket thread from writing at the same moment.
    std::lock_guard<std::mutex> l(c->mu);
    r = c->sock->write(big.data(), int(big.size()), out);
  }
  // A partial write: -2 asks the caller to come back, and out tells how much was taken. If 131072
  // bytes were taken, the caller would still own the last 68928 and must offer only those again.
  EXPECT_EQ(r, -2);
  EXPECT_GT(out, 0);
  EXPECT_LE(out, 131072);
  c->sock->close();
  acc->closeAll();
  SocketQueueManager::getDefault()->UnregisterSocket(acc->listener.get());
  acc->listener->close();
}

TEST_F(TLSSocketTest, ParallelHandshakesWithFingerprintsAndData) {
  SelfSignedCert cert;
  ASSERT_TRUE(cert.generate());
  X509* x = cert.getCertificate();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(X509_digest(x, EVP_sha1(), md, &len), 1);
  const aString digest(reinterpret_cast<char*>(md), int(len));
  uint16_t port = 0;
  SmartPtr<Acceptor> acc = listenOn(port);
  acc->cert = &cert;
  // A TLS record carries at most 16384 bytes, so 50000 bytes need at least four records, and the
  // reply overlaps with the 30000 bytes each client sends.
  const std::string payload(50000, 'p');
  acc->reply = payload;
  constexpr int kClients = 6;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // moves them.
  std::vector<SmartPtr<Peer>> clients(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is copied because the loop goes on changing it; the rest is taken by reference,
    // which is sound only because all threads are joined in this test.
    threads.emplace_back([&, i] {
      clients[i] = connectClient(SSL_VERIFY_OFF, "localhost");
      clients[i]->sock->setFingerprint(SSLSocket::FINGERPRINT_SHA1, digest);
      EXPECT_TRUE(start(clients[i], port));
      clients[i]->send(std::string(30000, char('a' + i)));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(waitUntil([&] { return clients[i]->got().size() == payload.size(); }, 30s))
        << i << ": " << clients[i]->got().size() << " error " << clients[i]->sock->getSslError();
    EXPECT_EQ(clients[i]->got(), payload);
  }
  // Only the sizes are compared, since the order of acceptance need not match the client index
  // that chose the letter.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (int i = 0; i < kClients; ++i)
          if (!acc->peer(size_t(i)) || acc->peer(size_t(i))->got().size() != 30000) return false;
        return true;
      },
      30s));
  for (auto& c : clients) c->sock->close();
  acc->closeAll();
  SocketQueueManager::getDefault()->UnregisterSocket(acc->listener.get());
  acc->listener->close();
}

TEST_F(TLSSocketTest, SessionIsSavedAndResumed) {
  Child server;
  uint16_t port = 0;
  startServer(server, port, g_dir + "/srv.pem", g_dir + "/srv.key");
  // The setting is needed only while the session is created. It is removed right after, and the
  // check below shows that the session has kept it.
  ConfigurationStore::setInt("SSLSocket.VerifyCertificate", 1);
  SmartPtr<SslSession> session;
  ASSERT_TRUE(SslSession::create(session));
  ConfigurationStore::remove("SSLSocket.VerifyCertificate");
  EXPECT_TRUE(session->getContext().isVerifying());
  // The first round makes a full handshake and leaves its session behind; the second has to resume
  // it. The session object outlives both sockets.
  for (int round = 0; round < 2; ++round) {
    SmartPtr<Peer> c;
    c.attach(new Peer());
    // The session's context and verify flag are used, not the socket's mode.
    c->sock.attach(new SSLSocket(Host::IPv4, true, SSL_VERIFY_OFF, 0, session.get()));
    // Needed although the socket is created with verification off: the session's verifying flag
    // applies, and without a name the check would fail.
    c->sock->setPeerName("localhost");
    ASSERT_TRUE(start(c, port));
    c->send("abc\n");
    // With TLS 1.3 the session ticket arrives after the handshake, so closing without reading
    // first could leave nothing to resume.
    ASSERT_TRUE(waitUntil([&] { return c->got().find("cba") != std::string::npos; }, 15s));
    if (round == 1) {
      EXPECT_TRUE(SSL_session_reused(c->sock->getSsl()));
    }
    c->sock->close();
    EXPECT_TRUE(session->hasSession());
  }
}

// An open TCP connection turned into a TLS client connection (the HTTP
// transport does this after a proxy tunnel).
TEST_F(TLSSocketTest, FromTcpSocketStartsTheHandshakeOnTheOpenConnection) {
  Child server;
  uint16_t port = 0;
  startServer(server, port, g_dir + "/srv.pem", g_dir + "/srv.key");
  struct Case {
    const char* peer;
    int code;  // 0: works
  };
  const Case cases[] = {{"localhost", 0}, {"wrong.example.org", 4}, {nullptr, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.peer ? k.peer : "(none)");
    SmartPtr<TCPSocket> tcp;
    ASSERT_TRUE(TCPSocket::createInstance(tcp, Host::IPv4, true));
    ASSERT_TRUE(tcp->connect(Host("127.0.0.1", port), 1, 5000));
    // Noted before the conversion, since the TCP socket gives up its handle in it.
    const int handle = tcp->getHandle();
    SmartPtr<Peer> p;
    p.attach(new Peer());
    {
      // Events for p may arrive before fromTcpSocket returns. Holding mu until p->sock is set
      // makes Peer::onMessage wait for it instead of finding null and losing the event.
      std::lock_guard<std::mutex> l(p->mu);
      SmartPtr<SSLSocket> s;
      // True is expected even for the cases that fail the name check; their failure shows only in
      // getSslError.
      ASSERT_TRUE(SSLSocket::fromTcpSocket(s, tcp.get(), p.get(), SSL_VERIFY_ON, nullptr, 0, k.peer));
      p->sock = s;
    }
    // The handle moved over; the TCP socket has none left.
    EXPECT_FALSE(tcp->isValid());
    // (Without a name to check, a verifying socket refuses at once.)
    if (k.peer) {
      EXPECT_EQ(p->sock->getHandle(), handle);
    }
    EXPECT_TRUE(p->sock->isSecure());
    if (k.code == 0) {
      p->send("over the tunnel\n");
      EXPECT_TRUE(waitUntil([&] { return p->got().find("lennut eht revo") != std::string::npos; }, 15s))
          << "got '" << p->got() << "' error " << p->sock->getSslError();
      EXPECT_EQ(p->sock->getSslError(), 0);
    } else {
      // The TCP connection is already open here, so text written after a failed check must be
      // refused, not passed on unencrypted.
      p->send("never in clear\n");
      EXPECT_EQ(waitForError(p), k.code);
      EXPECT_EQ(p->got(), "");
    }
    SocketQueueManager::getDefault()->UnregisterSocket(p->sock.get());
    p->sock->close();
    tcp->close();  // nothing left to close
  }
  // A socket without a connection is refused.
  SmartPtr<TCPSocket> unconnected;
  TCPSocket::createInstance(unconnected, Host::IPv4, false);
  SmartPtr<SSLSocket> none;
  SmartPtr<Peer> p;
  p.attach(new Peer());
  // Refusal here means a false result and an output pointer that stays empty.
  EXPECT_FALSE(SSLSocket::fromTcpSocket(none, unconnected.get(), p.get(), SSL_VERIFY_ON, nullptr, 0, "localhost"));
  EXPECT_FALSE(none);
}

// Server identity (RFC 6125): a wildcard stands for one whole left-most
// label only; an address is looked for among the address entries, given
// plain or in its bracketed URI form; the common name counts only without
// names of the host's kind.
TEST_F(TLSSocketTest, HostCheckFollowsTheServerIdentityRules) {
  struct Case {
    const char* cert;  // issued by the test CA with CN = this name
    const char* subjectAltName;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"wild", "DNS:*.example.com", "a.example.com", true},
      {"wild", "DNS:*.example.com", "A.Example.COM", true},
      {"wild", "DNS:*.example.com", "example.com", false},
      {"wild", "DNS:*.example.com", "a.b.example.com", false},
      {"wild", "DNS:*.example.com", "wild", false},
      {"addr", "IP:::1,IP:127.0.0.1", "::1", true},
      {"addr", "IP:::1,IP:127.0.0.1", "[::1]", true},
      {"addr", "IP:::1,IP:127.0.0.1", "127.0.0.1", true},
      {"addr", "IP:::1,IP:127.0.0.1", "::2", false},
      {"addr", "IP:::1,IP:127.0.0.1", "[::2]", false},
      {"addr", "IP:::1,IP:127.0.0.1", "127.0.0.2", false},
      {"named", "DNS:other.test", "named", false},
      {"named", "DNS:other.test", "other.test", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.subjectAltName) + " / " + k.host);
    const std::string pem = g_dir + "/" + k.cert + ".pem";
    // Rows with the same certificate name share one file, made by the first of them. Their
    // subjectAltName must therefore be the same, or a later row would be tested against the wrong
    // certificate.
    if (readFile(pem).empty()) ASSERT_TRUE(g_ca->issue(k.cert, k.subjectAltName));
    FILE* f = fopen(pem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(x, nullptr);
    // Checks the certificate directly, without a connection, so only the name rules decide the
    // result.
    EXPECT_EQ(SSLSocket::verifyHost(x, k.host), k.matches);
    X509_free(x);
  }
}

// A server reached by its IPv6 address, with the address given as a URI
// host carries it ("[::1]", as SIP URIs do), is checked against the
// certificate's address entry and the connection works.
TEST_F(TLSSocketTest, BracketedIPv6PeerNameIsCheckedAsTheAddress) {
  const std::string pem = g_dir + "/addr6.pem";
  if (readFile(pem).empty()) ASSERT_TRUE(g_ca->issue("addr6", "IP:::1"));
  Child server;
  uint16_t port = 0;
  g_ca->startServer(server, port, pem, g_dir + "/addr6.key", {"-rev"}, false, nullptr, "[::1]");
  struct Case {
    const char* host;
    int code;
  };
  const Case cases[] = {{"::1", 0}, {"[::1]", 0}, {"[::2]", 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    SmartPtr<Peer> c;
    c.attach(new Peer());
    // connectClient is not used because it makes IPv4 sockets.
    ASSERT_TRUE(SSLSocket::createInstance(c->sock, Host::IPv6, true, SSL_VERIFY_ON, 0, nullptr));
    c->sock->setPeerName(k.host);
    // The connection goes to ::1 in every case; only the name to be checked changes. So "[::2]"
    // reaches the server and then fails the check with code 4.
    ASSERT_TRUE(c->sock->asyncConnect(Host("::1", port), nullptr, c.get()));
    c->send("six\n");
    if (k.code == 0) {
      EXPECT_TRUE(waitUntil([&] { return c->got().find("xis") != std::string::npos; }, 15s))
          << "error " << c->sock->getSslError();
      EXPECT_EQ(c->sock->getSslError(), 0);
    } else {
      EXPECT_EQ(waitForError(c), k.code);
      EXPECT_EQ(c->got(), "");
    }
    c->sock->close();
  }
}

// How the peer ended the connection shows after the bytes it sent: a TCP
// reset is a failure (-1 with an error code), never the clean end a
// close_notify (-1 without code) or a plain TCP close (0) is.
TEST_F(TLSSocketTest, ResetByThePeerIsAFailureAfterTheDataItSent) {
  enum How { kReset, kTcpClose };
  for (const How how : {kReset, kTcpClose}) {
    SCOPED_TRACE(how == kReset ? "reset" : "tcp close");
    Child server;
    uint16_t port = 0;
    // Started without -rev, so the server sends only what the test feeds into its input.
    g_ca->startServer(server, port, g_dir + "/srv.pem", g_dir + "/srv.key", {}, true);
    SmartPtr<Peer> c = connectClient(SSL_VERIFY_ON, "localhost");
    ASSERT_TRUE(start(c, port));
    c->send("hello\n");
    ASSERT_TRUE(server.feed("partial body\n"));
    // The data must have arrived before the connection is ended, or a reset could destroy it on
    // the way.
    ASSERT_TRUE(waitUntil([&] { return c->got() == "partial body\n"; }, 15s)) << c->got();
    if (how == kReset) {
      // s_server stops reading; what arrives after stays unread in its
      // socket, so its end (killed) resets the connection.
      ASSERT_EQ(::kill(server.program.pid(), SIGSTOP), 0);
      c->send("unread\n");
      // Time for the client's socket thread to write it, also on a loaded
      // machine: a kill before it arrives ends the connection with a FIN.
      std::this_thread::sleep_for(1000ms);
      // SIGKILL also ends a stopped process, so no SIGCONT is needed, which would let it read the
      // pending bytes.
      ASSERT_EQ(::kill(server.program.pid(), SIGKILL), 0);
    } else {
      server.program.closeInput();  // s_server closes the socket, without close_notify
    }
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> l(c->mu);
      return c->ended;
    }, 15s));
    char b[16];
    int r = 0;
    {
      std::lock_guard<std::mutex> l(c->mu);
      // drain has already met the end; reading again must give the same answer, not change to
      // another code.
      r = c->sock->read(b, sizeof b);
    }
    if (how == kReset) {
      EXPECT_EQ(r, -1);
      // A close_notify gives -1 too, so only the error code tells a cut-off transfer from a
      // complete one.
      EXPECT_NE(c->sock->getSslError(), SSLSocket::ErrNone);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(c->sock->getSslError(), SSLSocket::ErrNone);
    }
    EXPECT_EQ(c->got(), "partial body\n");
    c->sock->close();
    server.stop();
  }
}

}  // namespace

// The process may end while a socket thread still frees TLS connections:
// OpenSSL must not clean up at exit under it (the thread-sanitizer build
// reports the race, a plain build may crash).
TEST(TLSSocketExit, ProcessEndsWhileAThreadStillUsesOpenSsl) {
  // In this style the child runs the test program anew instead of only forking, so it does not
  // inherit the state of threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a child stuck at exit fails instead of hanging
        sslLibraryInit();
        std::thread([] {
          // Never ends and is detached, so it is still inside OpenSSL when the process exits. Only
          // the exit code 0 of the child counts as success.
          for (;;) {
            unsigned char bytes[16];
            RAND_bytes(bytes, sizeof bytes);
            SSL_CTX_free(SSL_CTX_new(TLS_method()));
          }
        }).detach();
        std::this_thread::sleep_for(100ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
