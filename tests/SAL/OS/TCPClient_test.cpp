#include "SAL/OS/TCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/TCPServerTransport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/Loopback.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::loopbackConnect;
using testsupport::loopbackListen;
using testsupport::waitUntil;

namespace {

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads until the peer closes or the time is up; the bytes read.
std::string readAll(int fd, size_t expected, int timeoutMs = 5000) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (out.size() < expected && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A listener that records what its clients report. With `hold` set, onData
// leaves the bytes in the client's buffer.
class RecordingListener : public TCPServerTransportBase {
 public:
  explicit RecordingListener(AbstractSocketQueue* queue) : TCPServerTransportBase(queue, false, 0) {}

  void onClientAccepted(TCPClient* client, TCPSocket*, const Host&) override {
    std::lock_guard<std::mutex> g(m);
    accepted.push_back(SmartPtr<TCPClient>(client));
    events.push_back("accepted");
  }
  void onClientConnected(TCPClient*, TCPSocket*, const Host&) override { record("connected"); }
  void onData(TCPClient*, TCPSocket*, aString& buffer) override {
    if (hold.load()) return;
    std::lock_guard<std::mutex> g(m);
    data.append(buffer.c_str(), size_t(buffer.getLength()));
    buffer.empty();
    if (events.empty() || events.back() != "data") events.push_back("data");
  }
  void onClientClosed(TCPClient* client, TCPSocket*) override {
    if (closedHook) closedHook(client);
    record("closed");
  }
  void onClientSent(TCPClient*, TCPSocket*) override { ++sent; }

  void record(const char* what) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(what);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  size_t dataSize() {
    std::lock_guard<std::mutex> g(m);
    return data.size();
  }
  bool has(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    for (auto& e : events)
      if (e == what) return true;
    return false;
  }
  SmartPtr<TCPClient> firstAccepted() {
    std::lock_guard<std::mutex> g(m);
    return accepted.empty() ? SmartPtr<TCPClient>() : accepted.front();
  }
  void dropAccepted() {
    std::lock_guard<std::mutex> g(m);
    accepted.clear();
  }

  std::mutex m;
  std::vector<std::string> events;
  std::vector<SmartPtr<TCPClient>> accepted;
  std::string data;
  std::atomic<bool> hold{false};
  std::atomic<int> sent{0};
  // Runs on the thread that reports a close, before it is recorded.
  std::function<void(TCPClient*)> closedHook;
};

class TCPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_baseClients = TCPClient::getLiveCount();
    m_queue = SocketQueuePoll::create();
  }
  void TearDown() override {
    if (m_listener) {
      m_listener->terminate();
      m_listener->dropAccepted();
      m_listener.clear();
    }
    EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }))
        << "clients alive: " << TCPClient::getLiveCount() - m_baseClients;
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
    ConfigurationStore::remove("SAL.TCPClient.ReadBuffer");
    ConfigurationStore::remove("SAL.TCPClient.WriteBuffer");
  }

  // A listener accepting on loopback; its port.
  uint16_t startListener() {
    m_listener.attach(new RecordingListener(m_queue.get()));
    Host address("127.0.0.1", 0);
    EXPECT_TRUE(m_listener->start(address));
    return address.getPort();
  }

  int m_baseClients = 0;
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<RecordingListener> m_listener;
};

TEST_F(TCPClientTest, OutgoingWriteBeforeConnectIsFlushedOnConnect) {
  uint16_t port = 0;
  const int server = loopbackListen(port);
  m_listener.attach(new RecordingListener(m_queue.get()));

  SmartPtr<TCPClient> client;
  TCPClient::create(client, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", port), false, 0);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->ownsSocket());
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(m_listener->getClientCount(), 1);

  const std::string hello = "hello before the connection is up";
  ASSERT_TRUE(client->write(hello.data(), int(hello.size())));
  EXPECT_EQ(client->getWriteBufferedSize(), int(hello.size()));
  ASSERT_TRUE(client->start());

  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(readAll(peer, hello.size()), hello);
  EXPECT_TRUE(waitUntil([&] { return m_listener->sent.load() == 1; }));
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(m_listener->has("connected"));
  EXPECT_EQ(client->getWriteBufferedSize(), 0);

  // Connected and nothing waiting: written directly.
  ASSERT_TRUE(client->write("xyz", 3));
  EXPECT_EQ(readAll(peer, 3), "xyz");

  // Already connected: retryConnection only logs.
  const int handle = client->getHandle();
  client->retryConnection();
  EXPECT_EQ(client->getHandle(), handle);
  EXPECT_TRUE(client->isConnected());

  // The peer answers and closes: the data first, then the close.
  ASSERT_EQ(send(peer, "bye", 3, MSG_NOSIGNAL), 3);
  ::close(peer);
  EXPECT_TRUE(waitUntil([&] { return m_listener->has("closed"); }));
  EXPECT_EQ(m_listener->data, "bye");
  const auto events = m_listener->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2], "data");
  EXPECT_EQ(events.back(), "closed");
  EXPECT_EQ(m_listener->getClientCount(), 0);
  // The owned socket is released right after the close was reported.
  ASSERT_TRUE(waitUntil([&] { return !client->getSocket(); }));
  // Dropped socket: retry finds none, write refuses.
  client->retryConnection();
  EXPECT_FALSE(client->write("a", 1));
  client.clear();
  ::close(server);
}

TEST_F(TCPClientTest, ConnectRefusedReportsCloseOnce) {
  uint16_t port = 0;
  const int server = loopbackListen(port);
  ::close(server);  // nothing listens there now
  m_listener.attach(new RecordingListener(m_queue.get()));
  SmartPtr<TCPClient> client;
  TCPClient::create(client, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", port), false, 0);
  ASSERT_TRUE(client->write("lost", 4));  // buffered
  client->start();
  EXPECT_TRUE(waitUntil([&] { return m_listener->has("closed"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int closes = 0;
  for (auto& e : m_listener->snapshot()) closes += e == "closed";
  EXPECT_EQ(closes, 1);
  // A refused connect is never reported as a connection.
  EXPECT_FALSE(m_listener->has("connected"));
  EXPECT_EQ(m_listener->getClientCount(), 0);
}

// A retry whose connect fails at once (no route) reports the close to the
// listener as every other close is reported: with the client's lock left, so
// that the listener, or another thread it waits for, may use the client.
TEST_F(TCPClientTest, RetryThatCannotConnectReportsTheCloseWithTheClientFree) {
  m_listener.attach(new RecordingListener(m_queue.get()));
  SmartPtr<TCPClient> client;
  TCPClient::create(client, m_queue.get(), m_listener.get(), nullptr, Host("255.255.255.255", 9), false, 0);
  ASSERT_TRUE(client->getSocket());
  std::thread other;
  std::atomic<bool> answered{false};
  bool answeredInTime = false;
  m_listener->closedHook = [&](TCPClient* closing) {
    other = std::thread([&answered, closing] {
      (void)closing->isConnected();
      answered = true;
    });
    answeredInTime = waitUntil([&] { return answered.load(); }, 3000);
  };
  client->retryConnection();
  if (other.joinable()) other.join();
  EXPECT_TRUE(m_listener->has("closed"));
  EXPECT_TRUE(answeredInTime) << "the listener was called with the client's lock held";
  m_listener->closedHook = nullptr;
  EXPECT_EQ(m_listener->getClientCount(), 0);
}

// The bytes an owner's close leaves unwritten belonged to the connection it
// closed: the rest of a message whose start that connection took. A retry
// makes a new connection that carries only what is written for it; bytes
// written while a connection was never up still go out whole.
TEST_F(TCPClientTest, RetryAfterCloseSendsNothingLeftFromTheOldConnection) {
  ConfigurationStore::setInt("SAL.TCPClient.WriteBuffer", 1 << 20);
  uint16_t port = 0;
  const int server = loopbackListen(port);
  // A small fixed receive window (the accepted sockets inherit it), so the
  // kernel cannot take the whole message below: the socket's send buffer
  // grows to a few MiB at most.
  const int window = 16384;
  ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  m_listener.attach(new RecordingListener(m_queue.get()));
  SmartPtr<TCPClient> client;
  TCPClient::create(client, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", port), false, 0);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->start());
  const int first = accept(server, nullptr, nullptr);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));

  // The peer reads nothing: the socket takes the start of the message, the
  // rest waits in the client.
  const std::string message = pattern(16 << 20);
  ASSERT_TRUE(client->write(message.data(), int(message.size())));
  ASSERT_GT(client->getWriteBufferedSize(), 0);
  client->close();
  ::close(first);

  client->retryConnection();
  const int second = accept(server, nullptr, nullptr);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
  const std::string fresh = "REGISTER on the new connection\r\n";
  ASSERT_TRUE(client->write(fresh.data(), int(fresh.size())));
  setNonBlocking(second);
  const std::string got = readAll(second, message.size() + fresh.size(), 500);
  EXPECT_EQ(got.size(), fresh.size());
  EXPECT_TRUE(got == fresh) << "the new connection began with " << got.substr(0, 40);
  client->close();
  ::close(second);

  // Closed before it was ever up: what waited goes out on the retry.
  SmartPtr<TCPClient> early;
  TCPClient::create(early, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", port), false, 0);
  ASSERT_TRUE(early->write("queued", 6));
  early->close();
  early->retryConnection();
  const int third = accept(server, nullptr, nullptr);
  ASSERT_GE(third, 0);
  EXPECT_EQ(readAll(third, 6), "queued");
  early->close();
  ::close(third);
  client.clear();
  early.clear();
  ::close(server);
}

TEST_F(TCPClientTest, PartialWriteKeepsTheRestUntilWritable) {
  ConfigurationStore::setInt("SAL.TCPClient.WriteBuffer", 65536);
  const uint16_t port = startListener();
  const int peer = loopbackConnect(port);
  ASSERT_TRUE(waitUntil([&] { return bool(m_listener->firstAccepted()); }));
  SmartPtr<TCPClient> client = m_listener->firstAccepted();
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(client->ownsSocket());

  // The peer reads nothing: the socket takes part, the rest is buffered;
  // once the buffer holds the limit, further writes are refused.
  const std::string chunk = pattern(32768);
  std::string accepted;
  for (int i = 0; i < 1000; ++i) {
    if (!client->write(chunk.data(), int(chunk.size()))) break;
    accepted += chunk;
  }
  EXPECT_GE(client->getWriteBufferedSize(), 65536);
  EXPECT_FALSE(client->write("x", 1));

  // Reading on the peer side lets the queue drain the buffer.
  const std::string got = readAll(peer, accepted.size(), 10000);
  EXPECT_EQ(got.size(), accepted.size());
  EXPECT_TRUE(got == accepted);
  EXPECT_TRUE(waitUntil([&] { return client->getWriteBufferedSize() == 0 && m_listener->sent.load() > 0; }));
  ::close(peer);
}

TEST_F(TCPClientTest, WriteErrorClosesTheClient) {
  const uint16_t port = startListener();
  const int peer = loopbackConnect(port);
  ASSERT_TRUE(waitUntil([&] { return bool(m_listener->firstAccepted()); }));
  SmartPtr<TCPClient> client = m_listener->firstAccepted();
  // The peer resets the connection.
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(peer);
  // Either a write fails (false) or the queue sees the reset first; both
  // close the client once.
  EXPECT_TRUE(waitUntil([&] {
    client->write("data", 4);
    return m_listener->has("closed");
  }));
  ASSERT_TRUE(waitUntil([&] { return !client->getSocket(); }));
  EXPECT_FALSE(client->write("data", 4));
  EXPECT_EQ(m_listener->getClientCount(), 0);
}

TEST_F(TCPClientTest, ReadLimitPausesWithoutSpinningAndResumes) {
  ConfigurationStore::setInt("SAL.TCPClient.ReadBuffer", 16384);
  const uint16_t port = startListener();
  m_listener->hold = true;
  const int peer = loopbackConnect(port);
  setNonBlocking(peer);
  ASSERT_TRUE(waitUntil([&] { return bool(m_listener->firstAccepted()); }));
  SmartPtr<TCPClient> client = m_listener->firstAccepted();
  EXPECT_EQ(client->getReadLimit(), 16384);

  // The peer sends until the kernel buffers are full.
  const std::string all = pattern(8 << 20);
  size_t sent = 0;
  auto pump = [&] {
    while (sent < all.size()) {
      const ssize_t n = send(peer, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
  };
  pump();
  ASSERT_TRUE(waitUntil([&] { return client->isReadPaused(); }));
  const int buffered = client->getReadBufferedSize();
  EXPECT_GE(buffered, 16384);
  EXPECT_LT(buffered, 16384 + TCPClient::kReadChunk);
  pump();
  EXPECT_LT(sent, all.size());  // the data waits in the socket

  // Paused with unread data in the socket: the process stays near idle.
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(cpu, 0.25 * wall) << "cpu " << cpu << " s over " << wall << " s";
  EXPECT_EQ(client->getReadBufferedSize(), buffered);  // nothing more was read

  // Taking bytes out resumes reading; everything arrives in order.
  std::string received;
  // (A deadline only: a loaded machine under a sanitizer moves 8 MiB in
  // 16 KiB steps slowly.)
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (received.size() < all.size() && std::chrono::steady_clock::now() < end) {
    pump();
    aString part;
    if (client->takeReadData(part) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    received.append(part.c_str(), size_t(part.getLength()));
  }
  EXPECT_EQ(received.size(), all.size());
  EXPECT_TRUE(received == all);
  EXPECT_FALSE(client->isReadPaused());
  ::close(peer);
  EXPECT_TRUE(waitUntil([&] { return m_listener->has("closed"); }));
}

TEST_F(TCPClientTest, CloseFromAnotherThreadDropsTheClient) {
  const uint16_t port = startListener();
  const int peer = loopbackConnect(port);
  ASSERT_TRUE(waitUntil([&] { return bool(m_listener->firstAccepted()); }));
  SmartPtr<TCPClient> client = m_listener->firstAccepted();
  client->close();
  EXPECT_EQ(m_listener->getClientCount(), 0);
  EXPECT_FALSE(client->isConnected());
  EXPECT_FALSE(m_listener->has("closed"));  // close() does not report
  char c;
  EXPECT_EQ(readAll(peer, 1).size(), 0u);
  EXPECT_LE(recv(peer, &c, 1, MSG_DONTWAIT), 0);
  ::close(peer);
}

TEST_F(TCPClientTest, ManyConnectionsWhileDataFlows) {
  const uint16_t port = startListener();
  const std::string payload = pattern(3000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int fd = loopbackConnect(port);
        send(fd, payload.data(), payload.size() - size_t((i + t) % 3) * 1000, MSG_NOSIGNAL);
        if ((i + t) % 2) {  // some reset, some close cleanly
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto count = [&](const char* what) {
    int n = 0;
    for (auto& e : m_listener->snapshot()) n += e == what;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return count("accepted") == 100 && count("closed") == 100; }, 10s))
      << count("accepted") << " accepted, " << count("closed") << " closed";
  EXPECT_TRUE(waitUntil([&] { return m_listener->getClientCount() == 0; }, 10s));
  m_listener->dropAccepted();
  EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }, 10s));
  EXPECT_GT(m_listener->dataSize(), 0u);
}


// A peer that sends a burst larger than one read budget and closes at once:
// every byte reaches the listener, in order, before the one close it hears
// of, on a connection the client made as on one it accepted.
TEST_F(TCPClientTest, BytesSentRightBeforeThePeerClosesAllArriveBeforeTheClose) {
  struct Case {
    bool outgoing;
    size_t total;
  };
  const Case cases[] = {{true, 49157}, {true, 300000}, {false, 49157}, {false, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outgoing ? "outgoing, " : "accepted, ") + std::to_string(c.total) + " bytes");
    const uint16_t port = startListener();
    const std::string all = pattern(c.total);
    int server = -1;
    SmartPtr<TCPClient> client;
    if (c.outgoing) {
      uint16_t serverPort = 0;
      server = loopbackListen(serverPort);
      TCPClient::create(client, m_queue.get(), m_listener.get(), nullptr, Host("127.0.0.1", serverPort), false, 0);
      ASSERT_TRUE(client->start());
    }
    // The peer writes everything (blocking while the client reads) and
    // closes without waiting.
    std::thread peer([&] {
      const int fd = c.outgoing ? accept(server, nullptr, nullptr) : loopbackConnect(port);
      ASSERT_GE(fd, 0);
      size_t sent = 0;
      while (sent < all.size()) {
        const ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      EXPECT_EQ(sent, all.size());
      ::close(fd);
    });
    peer.join();
    EXPECT_TRUE(waitUntil([&] { return m_listener->has("closed"); }, 20s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_listener->dataSize(), all.size());
    {
      std::lock_guard<std::mutex> g(m_listener->m);
      EXPECT_TRUE(m_listener->data == all);
    }
    const auto events = m_listener->snapshot();
    int closes = 0;
    for (const std::string& e : events) closes += e == "closed";
    EXPECT_EQ(closes, 1);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "data");
    EXPECT_EQ(events.back(), "closed");
    client.clear();
    if (server >= 0) ::close(server);
    m_listener->terminate();
    m_listener->dropAccepted();
    m_listener.clear();
  }
}

}  // namespace
