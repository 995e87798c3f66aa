// The secure TCP client (TLS) against "openssl s_server" on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/TCPClient.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/OS/TrustStore.h"

extern char** environ;

using namespace SAL;
using namespace std::chrono_literals;

namespace {

// A child process started without a shell; its output goes to a file.
struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
  void stop() {
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  ~Child() { stop(); }
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool spawn(Child& child, const std::vector<std::string>& args, const std::string& outputFile, bool withStdin) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (withStdin) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawnp(&child.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (withStdin) {
    ::close(fds[0]);
    child.stdinFd = fds[1];
  }
  return rc == 0;
}

int run(const std::vector<std::string>& args, const std::string& outputFile) {
  Child c;
  if (!spawn(c, args, outputFile, false)) return -1;
  int status = 0;
  waitpid(c.pid, &status, 0);
  c.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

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
    char tmpl[] = "/tmp/rcse-tlsclient-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    s_dir = tmpl;
    const std::string d = s_dir + "/", log = d + "openssl.log";
    {
      std::ofstream ext(d + "srv.ext");
      ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    }
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
                   d + "ca.pem", "-days", "2", "-sha256", "-subj", "/CN=RCSE Client Test CA"},
                  log),
              0)
        << readFile(log);
    ASSERT_EQ(run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "srv.key", "-out",
                   d + "srv.csr", "-subj", "/CN=localhost"},
                  log),
              0)
        << readFile(log);
    ASSERT_EQ(run({"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                   "-CAcreateserial", "-out", d + "srv.pem", "-days", "1", "-sha256", "-extfile", d + "srv.ext"},
                  log),
              0)
        << readFile(log);
    ASSERT_TRUE(SslCertificateStore::instance().addCertificate((d + "ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    if (!s_dir.empty()) run({"rm", "-rf", s_dir}, "/dev/null");
  }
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
    m_port = freePort();
    m_serverOut = s_dir + "/s_server." + std::to_string(m_port) + ".log";
    ASSERT_TRUE(spawn(server,
                      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port), "-cert",
                       s_dir + "/srv.pem", "-key", s_dir + "/srv.key"},
                      m_serverOut, true));
    ASSERT_TRUE(waitUntil([&] { return readFile(m_serverOut).find("ACCEPT") != std::string::npos; }, 20s))
        << readFile(m_serverOut);
  }
  SmartPtr<TCPClient> newClient(int validation, const char* peerName) {
    SmartPtr<TCPClient> client;
    new TCPClient(&client, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", m_port), true, nullptr, 0,
                  validation);
    if (peerName) client->setPeerName(peerName);
    return client;
  }

  static std::string s_dir;
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<Recorder> m_listener;
  uint16_t m_port = 0;
  std::string m_serverOut;
};

std::string TCPClientTlsTest::s_dir;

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
  ASSERT_EQ(::write(server.stdinFd, reply.data(), reply.size()), ssize_t(reply.size()));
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
