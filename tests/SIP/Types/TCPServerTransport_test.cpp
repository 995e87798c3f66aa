// The TCP server transport framing SIP messages out of loopback streams.
#include "SAL/OS/TCPServerTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SIP/Types/SimpleMessage.h"
#include "support/SimpleMessageTraits.h"
#include "support/Loopback.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::loopbackConnect;
using testsupport::waitUntil;

namespace {

// Checks how the transport cuts SIP messages out of plain TCP streams: whole, halved, byte by
// byte, malformed, and from many connections at once. Each test gets its own transport on a free
// port, writes raw bytes from loopback sockets and polls until the recording callbacks show the
// expected counts. Those callbacks run on other threads, so records are guarded by a mutex or
// atomic. Teardown also requires the number of live clients to fall back to its starting value.
// The helper here repeats partial sends and returns quietly on an error, since some peers are cut
// off while still writing.
void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

// True when the peer sees the connection end (EOF or reset) within the time.
bool peerSeesClose(int fd, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both lead back to the deadline check; the 50 ms slice bounds how
    // late that check can be.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Received data is thrown away. Only a zero read or a real error such as a reset counts as the
    // end, while "would block" just means trying again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// Content-Length comes from the body size, so a message without a body still states 0 and ends at
// its blank line.
std::string request(const char* method, int cseq, const std::string& body = "") {
  std::string s = std::string(method) + " sip:bob@example.com SIP/2.0\r\n";
  s += "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK" + std::to_string(cseq) + "\r\n";
  s += "Call-ID: abc" + std::to_string(cseq) + "@host\r\n";
  s += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return s + body;
}

struct Handled {
  std::string startLine;
  std::string body;
  std::string raw;
  std::string threadName;
};

// Stores each delivered message with its raw bytes and the name of the thread that handled it.
// Tests that need stable data take a copy through snapshot().
class SipTransport : public TCPServerTransport<SIP::SimpleMessage> {
 public:
  explicit SipTransport(AbstractSocketQueue* queue) : TCPServerTransport(queue, false, 0) {}
  ~SipTransport() override { stop(); }  // handler threads call into this object

  const char* getName() const override { return "sip"; }
  void onClientAccepted(TCPClient*, TCPSocket* socket, const Host&) override {
    std::lock_guard<std::mutex> g(m);
    lastSocket = socket;
    ++accepted;
  }
  void onClientClosed(TCPClient*, TCPSocket*) override { ++closed; }
  // Copies the exact wire bytes, which lets a test compare them with what it sent, even when they
  // arrived in several pieces.
  void onRawMessage(TCPClient*, TCPSocket*, SIP::SimpleMessage&, const char* bytes, int length) override {
    std::lock_guard<std::mutex> g(m);
    raws.emplace_back(bytes, size_t(length));
  }
  void handleMessage(TCPClient*, TCPSocket* socket, SIP::SimpleMessage& message) override {
    Thread* current = Thread::current();
    std::lock_guard<std::mutex> g(m);
    Handled h;
    h.startLine = message.getStartLine().c_str();
    h.body.assign(message.getWireBody().c_str(), size_t(message.getWireBody().getLength()));
    // The library may know no Thread object for the calling thread, in which case the name is left
    // empty.
    h.threadName = current ? current->getName().c_str() : "";
    handled.push_back(h);
    lastSocket = socket;
  }

  size_t handledCount() {
    std::lock_guard<std::mutex> g(m);
    return handled.size();
  }
  // Returns a copy, so the test can index it freely while handlers keep adding to the original.
  std::vector<Handled> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return handled;
  }
  // Looks up the client by the socket seen last, in an accept or in a handled message. The counted
  // reference it returns keeps that client alive, so it has to be released before teardown counts
  // live clients; a local in the test body is.
  SmartPtr<TCPClient> onlyClient() {
    SmartPtr<TCPClient> client;
    std::lock_guard<std::mutex> g(m);
    findClient(client, lastSocket);
    return client;
  }

  std::mutex m;
  std::vector<Handled> handled;
  std::vector<std::string> raws;
  TCPSocket* lastSocket = nullptr;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
};

class TCPServerTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything is created, so that only clients added by this test are counted
    // against it.
    m_baseClients = TCPClient::getLiveCount();
    m_queue = SocketQueuePoll::create();
    m_transport.attach(new SipTransport(m_queue.get()));
    Host address("127.0.0.1", 0);
    ASSERT_TRUE(m_transport->start(address));
    m_port = address.getPort();
    EXPECT_NE(m_port, 0);
  }
  void TearDown() override {
    m_transport->terminate();
    m_transport.clear();
    // Runs after the transport is released but while the queue still works, and polls because the
    // last client references need not go at once.
    EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }))
        << "clients alive: " << TCPClient::getLiveCount() - m_baseClients;
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
  }

  int m_baseClients = 0;
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<SipTransport> m_transport;
  uint16_t m_port = 0;
};

TEST_F(TCPServerTransportTest, TwoMessagesAndAHalfInOneReadThenTheRest) {
  const std::string first = request("INVITE", 1, "v=0\r\n");
  const std::string second = request("BYE", 2);
  const std::string third = request("MESSAGE", 3, "hello there, this is the body");
  // The third message is 174 bytes, so half is 87. The first two lines take 86, which leaves the
  // cut one byte into the Call-ID line.
  const size_t half = third.size() / 2;

  const int peer = loopbackConnect(m_port);
  sendAll(peer, first + second + third.substr(0, half));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  SmartPtr<TCPClient> client = m_transport->onlyClient();
  ASSERT_TRUE(client);
  // The half waits in the client's read buffer.
  EXPECT_TRUE(waitUntil([&] { return client->getReadBufferedSize() == int(half); }));
  // Leaves time for a half message to be handled by mistake before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(m_transport->handledCount(), 2u);

  sendAll(peer, third.substr(half));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 3; }));
  const auto handled = m_transport->snapshot();
  EXPECT_EQ(handled[0].startLine, "INVITE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(handled[0].body, "v=0\r\n");
  EXPECT_EQ(handled[1].startLine, "BYE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(handled[2].startLine, "MESSAGE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(handled[2].body, "hello there, this is the body");
  // Without threaded mode the handler runs directly on the socket queue's thread.
  EXPECT_EQ(handled[0].threadName, "SocketQueueManagerImpl");
  {
    std::lock_guard<std::mutex> g(m_transport->m);
    ASSERT_EQ(m_transport->raws.size(), 3u);
    EXPECT_EQ(m_transport->raws[0], first);
    // This message came in two reads, yet its raw bytes must be joined without loss or repeat.
    EXPECT_EQ(m_transport->raws[2], third);
  }
  EXPECT_EQ(client->getReadBufferedSize(), 0);

  // A message sent back reaches the peer as text.
  SIP::SimpleMessage reply;
  // Reuses the BYE text as a ready-made reply, so the expected bytes are known.
  ASSERT_TRUE(TCPMessageTraits<SIP::SimpleMessage>::parse(reply, second.data(), int(second.size())));
  EXPECT_TRUE(m_transport->send(client->getSocket().get(), reply));
  char buf[4096];
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const ssize_t n = recv(peer, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The start line has 31 characters and the carriage return makes 32. Only this prefix is
  // compared, so a first read that stops early after it still passes.
  EXPECT_EQ(std::string(buf, size_t(n)).substr(0, 32), "BYE sip:bob@example.com SIP/2.0\r");

  ::close(peer);
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
  EXPECT_EQ(m_transport->getClientCount(), 0);
}

TEST_F(TCPServerTransportTest, ByteByByteDelivery) {
  const std::string text = request("OPTIONS", 7, "abc") + request("OPTIONS", 8);
  const int peer = loopbackConnect(m_port);
  int nodelay = 1;
  // Turns off Nagle's algorithm, which would otherwise gather the single-byte writes into larger
  // segments.
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  for (char c : text) {
    ASSERT_EQ(send(peer, &c, 1, MSG_NOSIGNAL), 1);
  }
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  // The first message must end after exactly three body bytes; one too many or too few would spoil
  // the start of the second.
  EXPECT_EQ(m_transport->snapshot()[0].body, "abc");
  ::close(peer);
}

// Streams that can never yield a message end the connection, whatever came
// before them; nothing loops and nothing is handled from them.
TEST_F(TCPServerTransportTest, UnframableOrUnparsableStreamClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string good = request("INFO", 1);
  // The lengths probe different limits: the twenty nines exceed even 64 bits, and 4294967295 would
  // turn into -1 in a signed 32-bit integer. "l" is the compact form of Content-Length, so it must
  // be checked as strictly. The final case never sends a blank line and has to be stopped by size
  // alone.
  const std::vector<Case> cases = {
      {"Content-Length overflowing 32 bits",
       "INVITE sip:a SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\nxx"},
      {"Content-Length of 4 GB - 1", "INVITE sip:a SIP/2.0\r\nContent-Length: 4294967295\r\n\r\n"},
      {"negative Content-Length", "INVITE sip:a SIP/2.0\r\nContent-Length: -5\r\n\r\n"},
      {"Content-Length above the read buffer", "INVITE sip:a SIP/2.0\r\nContent-Length: 200000\r\n\r\n"},
      {"Content-Length not a number", "INVITE sip:a SIP/2.0\r\nl: abc\r\n\r\n"},
      {"header line without a name", "INVITE sip:a SIP/2.0\r\n: x\r\nContent-Length: 0\r\n\r\n"},
      {"empty start line", "\r\nContent-Length: 0\r\n\r\n"},
      {"junk without a header end", std::string(140000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on across cases, so each case compares with its own starting values.
    const int closedBefore = m_transport->closed.load();
    const size_t handledBefore = m_transport->handledCount();
    const int peer = loopbackConnect(m_port);
    // If the server stops reading, a blocking send of the 140000-byte case could hang.
    // Non-blocking, it fails when the buffers are full and sendAll returns.
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    sendAll(peer, good + c.bytes);
    EXPECT_TRUE(peerSeesClose(peer));
    EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == closedBefore + 1; }));
    EXPECT_EQ(m_transport->handledCount(), handledBefore + 1);  // the good message before it
    EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }));
    ::close(peer);
  }
}

TEST_F(TCPServerTransportTest, ThreadedModeHandlesOnItsOwnThread) {
  // Set before the peer connects, so its very first message already goes to a handler thread.
  m_transport->setThreaded(true);
  const int peer = loopbackConnect(m_port);
  sendAll(peer, request("MESSAGE", 1, "threaded"));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 1; }));
  const auto handled = m_transport->snapshot();
  EXPECT_EQ(handled[0].threadName, "SAL::TCPServerTransport");
  EXPECT_EQ(handled[0].body, "threaded");
  EXPECT_EQ(m_transport->getThreadCount(), 1);
  // The socket left the queue while its message was handled.
  SmartPtr<TCPClient> client = m_transport->onlyClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(m_queue->registrationCount(), 1);  // only the listening socket
  // Drops the test's reference first, so that it does not keep the client alive through the stop.
  client.clear();
  m_transport->stop();  // joins the handler thread
  EXPECT_EQ(m_transport->getThreadCount(), 0);
  EXPECT_TRUE(peerSeesClose(peer));
  ::close(peer);
}

TEST_F(TCPServerTransportTest, StartOnAPortInUseFails) {
  SmartPtr<SipTransport> other;
  // Shares the fixture's queue but asks for the port its transport already listens on.
  other.attach(new SipTransport(m_queue.get()));
  other->stop();  // never started: nothing happens
  Host address("127.0.0.1", m_port);
  EXPECT_FALSE(other->start(address));
  // A failed start leaves nothing half open: there is no listening socket, and the address goes
  // back to the unknown type.
  EXPECT_FALSE(other->getListeningSocket());
  EXPECT_EQ(other->getListeningAddress().getType(), Host::Unknown);
}

TEST_F(TCPServerTransportTest, ListeningSocketCloseReopensOnTheSamePort) {
  SocketMessage close;
  close.event = SOCKET_EVENT_CLOSE;
  // Holding the old socket keeps its memory in use, so the new one cannot get the same address and
  // make the pointer comparison below meaningless.
  const SmartPtr<TCPSocket> before = m_transport->getListeningSocket();
  // Hands the close event straight to the transport on the test thread, as if the queue had
  // reported it.
  m_transport->onMessage(close);
  const SmartPtr<TCPSocket> after = m_transport->getListeningSocket();
  ASSERT_TRUE(after);
  EXPECT_NE(before.get(), after.get());
  // The port must stay the same, because peers know the server only by it.
  EXPECT_EQ(after->getLocal().getPort(), m_port);
  const int peer = loopbackConnect(m_port);
  sendAll(peer, request("OPTIONS", 1));
  EXPECT_TRUE(waitUntil([&] { return m_transport->handledCount() == 1; }));
  ::close(peer);
}

// Four threads open 25 connections each, 100 in all, and (i + t) % 4 gives each kind 25 of them.
// That makes complete 25 * 2 + 25 = 75 and maybe 25, so between 75 and 100 messages may be
// handled.
TEST_F(TCPServerTransportTest, ManyConnectionsOpenedAndClosedWhileDataFlows) {
  const std::string message = request("MESSAGE", 1, std::string(500, 'b'));
  std::atomic<int> complete{0};
  std::atomic<int> maybe{0};  // sent just before a reset: the reset may overtake them
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; what is captured by reference outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int fd = loopbackConnect(m_port);
        const int kind = (i + t) % 4;
        if (kind == 0) {  // two whole messages
          sendAll(fd, message + message);
          complete += 2;
        } else if (kind == 1) {  // one and a half
          sendAll(fd, message + message.substr(0, 100));
          complete += 1;
        } else if (kind == 2) {  // junk
          sendAll(fd, "garbage\r\nContent-Length: x\r\n\r\n");
        } else {  // a message, then a reset
          sendAll(fd, message);
          maybe += 1;
          // With linger on and a time of zero, close() sends a reset instead of an orderly end.
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
      }
    });
  }
  // Both totals are final only after the joins, so nothing is compared before them.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(waitUntil([&] { return m_transport->accepted.load() == 100 && m_transport->closed.load() == 100; }, 10s))
      << m_transport->accepted.load() << " accepted, " << m_transport->closed.load() << " closed";
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return int(m_transport->handledCount()) >= complete.load(); }, 10s))
      << m_transport->handledCount() << " of " << complete.load();
  EXPECT_LE(int(m_transport->handledCount()), complete.load() + maybe.load());
  EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }, 10s));
  // Only the listening socket may still be registered; a higher number would mean a closed
  // connection stayed in the queue.
  EXPECT_EQ(m_queue->registrationCount(), 1);
}

}  // namespace
