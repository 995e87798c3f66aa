// SIP stream framing: the rules on their own, and through the TCP server
// transport on loopback with SIP::SimpleMessage and SIP::Message.
#include "SIP/Types/MessageFraming.h"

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/SipMessage.h"
#include "support/Loopback.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::loopbackConnect;
using testsupport::waitUntil;

namespace {

// Repeats send until everything is out, since one call may take just part of the bytes. Errors are
// not reported: tests notice lost data by what the server does or does not answer.
void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the test program, and several tests here make the server close.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Also reached when a non-blocking socket is full (EAGAIN); the remaining bytes are then
    // dropped, not retried.
    if (n <= 0) return;
    sent += size_t(n);
  }
}

// True when the peer sees the connection end (EOF or reset) within the time.
bool peerSeesClose(int fd, int timeoutMs = 5000) {
  // The steady clock is used so that a change of the system time cannot shorten or stretch the
  // wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so the deadline is looked at regularly; a poll error counts as a
    // quiet slice.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Data still arriving is read and thrown away, because the end of the stream shows up just
    // after it. A reset counts as closed too: the server may close with unread bytes, which TCP
    // can report as an error instead of a plain end.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// Returns all that came in, whether or not the wanted text was among it, and possibly bytes after
// it. Callers compare the result, so a timeout shows what did arrive.
std::string readUntil(int fd, const std::string& wanted, int timeoutMs = 5000) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (got.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // The peer has closed and no more can come, so there is no point in waiting for the deadline.
    if (n == 0) break;
    if (n > 0) got.append(buf, size_t(n));
  }
  return got;
}

// Builds a complete request whose branch, Call-ID and CSeq all carry the given number. The length
// is always written, even as 0, so tests for a message without it write their text by hand.
std::string request(const char* method, int cseq, const std::string& body = "") {
  std::string s = std::string(method) + " sip:bob@example.com SIP/2.0\r\n";
  s += "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK" + std::to_string(cseq) + "\r\n";
  s += "Call-ID: abc" + std::to_string(cseq) + "@host\r\n";
  s += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return s + body;
}

// ---- the rules on their own ------------------------------------------------------------------------

TEST(StreamFraming, KeepAliveLength) {
  // The result is the number of leading bytes to skip, in whole CRLF pairs. "\r\n\r" gives 2,
  // because the last byte may be half of the next pair, and a lone "\r" gives 0. A pair behind
  // other text does not count.
  struct Case {
    std::string bytes;
    int expected;
  };
  const std::vector<Case> cases = {
      {"", 0},           {"\r", 0},         {"\r\n", 2},          {"\r\n\r", 2},
      {"\r\n\r\n", 4},   {"\r\n\r\nINVITE", 4}, {"\n\r\n", 0},    {"INVITE\r\n", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SIP::streamKeepAliveLength(c.bytes.data(), int(c.bytes.size())), c.expected)
        << "for " << testing::PrintToString(c.bytes);
}

TEST(StreamFraming, MessageLength) {
  // Serves as the whole message and, cut by one byte or to 30 bytes, as the two incomplete ones.
  const std::string withBody = request("MESSAGE", 1, "hello");
  const std::string noLength = "OPTIONS sip:a SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n";
  // Most texts start with the 19-byte line "BYE sip:a SIP/2.0" and CRLF. "compact length" then
  // adds 6 for the length line, 2 for the blank line and 2 for the body: 29. The "XX" behind it
  // belongs to the next message and must not be counted.
  struct Case {
    const char* name;
    std::string bytes;
    int expected;  // 0: more than the bytes present (incomplete)
  };
  // Lengths are compared as numbers: "2" and "02" agree, and the message is 19 + 19 + 7 + 2 + 2 =
  // 49 bytes. Names must match in full: "Lx" and "l-a" are other headers, so that message has no
  // body and ends at 37.
  const std::vector<Case> cases = {
      {"whole message with body", withBody, int(withBody.size())},
      {"body incomplete", withBody.substr(0, withBody.size() - 1), 0},
      {"header block incomplete", withBody.substr(0, 30), 0},
      {"no Content-Length: the header block", noLength + "NEXT", int(noLength.size())},
      {"compact length", "BYE sip:a SIP/2.0\r\nl: 2\r\n\r\nabXX", 29},
      // Header names in any case, blanks before the colon (RFC 3261 7.3.1).
      {"compact length in upper case", "BYE sip:a SIP/2.0\r\nL: 2\r\n\r\nabXX", 29},
      {"blanks before the colon", "BYE sip:a SIP/2.0\r\nContent-Length \t : 2\r\n\r\nabXX", 45},
      {"compact length with a blank before the colon", "BYE sip:a SIP/2.0\r\nl : 2\r\n\r\nabXX", 30},
      {"spelt with blanks and plainly, differing",
       "BYE sip:a SIP/2.0\r\nContent-Length: 2\r\nContent-Length : 3\r\n\r\nabc", SIP::SimpleMessage::kFramingError},
      {"a name that only begins like the length", "BYE sip:a SIP/2.0\r\nLx: 2\r\nl-a : 3\r\n\r\nabXX", 37},
      {"same length twice", "BYE sip:a SIP/2.0\r\nContent-Length: 2\r\nl: 02\r\n\r\nab", 49},
      {"two different lengths", "BYE sip:a SIP/2.0\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       SIP::SimpleMessage::kFramingError},
      {"long and compact differing", "BYE sip:a SIP/2.0\r\nContent-Length: 2\r\nl: 0\r\n\r\nab",
       SIP::SimpleMessage::kFramingError},
      {"length not a number", "BYE sip:a SIP/2.0\r\nContent-Length: x\r\n\r\n", SIP::SimpleMessage::kFramingError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = SIP::streamMessageLength(c.bytes.data(), int(c.bytes.size()), 131072);
    // For incomplete input just this relation is promised: a result above the bytes present means
    // that more must be read. The exact number is left open, as it cannot be known before the
    // header block is complete.
    if (c.expected == 0)
      EXPECT_GT(n, int(c.bytes.size()));
    else
      EXPECT_EQ(n, c.expected);
  }
}

// The framing treats a missing length as an empty body, but the parsed message must not invent the
// header, since the transport's 400 answer depends on seeing that it was absent.
TEST(StreamFraming, ParsedMessageWithoutLengthShowsNone) {
  const std::string noLength = "OPTIONS sip:a SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n";
  SIP::Message message;
  ASSERT_TRUE(TCPMessageTraits<SIP::Message>::parse(message, noLength.data(), int(noLength.size())));
  EXPECT_FALSE(message.hasHeader("Content-Length"));
  const std::string withLength = request("OPTIONS", 2);
  // The same object is parsed into again, and it must show the headers of the new text.
  ASSERT_TRUE(TCPMessageTraits<SIP::Message>::parse(message, withLength.data(), int(withLength.size())));
  EXPECT_TRUE(message.hasHeader("Content-Length"));
  // A header line where the start line belongs.
  const std::string headerFirst = "Content-Length: 0\r\n\r\n";
  // Framing alone would accept these bytes, having a header block and a length; it is the parse
  // step that has to refuse them. Both message classes are held to this.
  EXPECT_FALSE(TCPMessageTraits<SIP::Message>::parse(message, headerFirst.data(), int(headerFirst.size())));
  SIP::SimpleMessage simple;
  EXPECT_FALSE(TCPMessageTraits<SIP::SimpleMessage>::parse(simple, headerFirst.data(), int(headerFirst.size())));
}

// ---- through the transport ---------------------------------------------------------------------

struct Handled {
  // The fields are copies, because the message is just a reference during the callback while tests
  // read the record later.
  std::string startLine;
  std::string body;
  bool hadLength = false;
};

// A SIP transport as the stack would make it: answers a ping with a pong and
// every request with "SIP/2.0 200 OK" (400 without Content-Length).
template <class M>
class SipTransport : public TCPServerTransport<M> {
 public:
  explicit SipTransport(AbstractSocketQueue* queue) : TCPServerTransport<M>(queue, false, 0) {}
  // Stops the transport while this class is still whole. Left to the base destructor, a late
  // callback could reach the mutex and the vector after they were destroyed.
  ~SipTransport() override { this->stop(); }

  const char* getName() const override { return "sip"; }
  // Remembers the newest connection, which onlyClient() looks up; with several connections open
  // the earlier ones are forgotten.
  void onClientAccepted(TCPClient*, TCPSocket* socket, const Host&) override {
    std::lock_guard<std::mutex> g(m);
    lastSocket = socket;
  }
  void onClientClosed(TCPClient*, TCPSocket*) override { ++closed; }
  // Receives the blank lines between messages. Four bytes of double CRLF are a ping and get a
  // single CRLF back; a lone CRLF is counted but not answered.
  void onKeepAlive(TCPClient*, TCPSocket* socket, const char* bytes, int length) override {
    // Counted before the pong is sent, so a test that has read the pong can check the counter
    // without waiting.
    ++keepAlives;
    if (length >= 4 && std::memcmp(bytes, "\r\n\r\n", 4) == 0) this->TCPServerTransportBase::send(socket, "\r\n", 2);
  }
  // Sends the answer first and records the message afterwards. A test that has read the answer
  // must therefore still wait for handledCount() before it looks at the record.
  void handleMessage(TCPClient*, TCPSocket* socket, M& message) override {
    Handled h;
    h.startLine = message.getStartLine().c_str();
    // Copies by length, so a body with a NUL in it would be kept whole.
    h.body.assign(message.getWireBody().c_str(), size_t(message.getWireBody().getLength()));
    h.hadLength = message.hasHeader("Content-Length");
    // Off by default, so the framing tests see no traffic they did not ask for.
    if (answer) {
      const std::string status = h.hadLength ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 400 Bad Request\r\n";
      const std::string text = status + "Content-Length: 0\r\n\r\n";
      this->TCPServerTransportBase::send(socket, text.data(), int(text.size()));
    }
    // The lock is taken after the send, so a slow peer does not hold up tests that are polling the
    // count.
    std::lock_guard<std::mutex> g(m);
    handled.push_back(h);
  }
  size_t handledCount() {
    std::lock_guard<std::mutex> g(m);
    return handled.size();
  }
  // Hands out a copy made under the lock, so a test can index it while further messages are being
  // added.
  std::vector<Handled> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return handled;
  }
  // The lock covers lastSocket, which a callback writes. The result stays empty if no client
  // belongs to that socket, so callers check it first.
  SmartPtr<TCPClient> onlyClient() {
    SmartPtr<TCPClient> client;
    std::lock_guard<std::mutex> g(m);
    this->findClient(client, lastSocket);
    return client;
  }

  // Atomic because the test sets it while callbacks may read it from another thread; the two
  // counters are atomic for the same reason.
  std::atomic<bool> answer{false};
  std::mutex m;
  std::vector<Handled> handled;
  // Read and written under m.
  TCPSocket* lastSocket = nullptr;
  std::atomic<int> closed{0};
  std::atomic<int> keepAlives{0};
};

template <class M>
class FramingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_queue = SocketQueuePoll::create();
    m_transport.attach(new SipTransport<M>(m_queue.get()));
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. start() puts
    // the chosen port into address, which is why it is read back afterwards.
    Host address("127.0.0.1", 0);
    ASSERT_TRUE(m_transport->start(address));
    m_port = address.getPort();
  }
  void TearDown() override {
    // The order matters: the transport was built on the queue, so it is ended and released first,
    // and the queue is stopped while nothing uses it any more.
    m_transport->terminate();
    m_transport.clear();
    m_queue->Stop();
    // Waits for the queue to finish before it is released; a queue that hangs fails the test after
    // 5 s.
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
  }
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<SipTransport<M>> m_transport;
  uint16_t m_port = 0;
};

using SimpleFraming = FramingFixture<SIP::SimpleMessage>;
using MessageFraming = FramingFixture<SIP::Message>;

// One read may hold several messages and the start of another. The whole ones must be handled at
// once and the rest kept until its remaining bytes come.
TEST_F(SimpleFraming, TwoMessagesAndAHalfInOneReadThenTheRest) {
  const std::string first = request("INVITE", 1, "v=0\r\n");
  const std::string second = request("BYE", 2);
  const std::string third = request("MESSAGE", 3, "hello there, this is the body");
  // The third request is 174 bytes long, so the cut falls at 87, one byte into its Call-ID line:
  // neither its header block nor its length is known yet.
  const size_t half = third.size() / 2;

  const int peer = loopbackConnect(m_port);
  sendAll(peer, first + second + third.substr(0, half));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  SmartPtr<TCPClient> client = m_transport->onlyClient();
  ASSERT_TRUE(client);
  // Exactly the unfinished part stays buffered, which shows that the first two messages were
  // removed in full.
  EXPECT_TRUE(waitUntil([&] { return client->getReadBufferedSize() == int(half); }));
  // Gives a wrongly early third message time to show up before the count is checked again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m_transport->handledCount(), 2u);

  sendAll(peer, third.substr(half));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 3; }));
  const auto handled = m_transport->snapshot();
  EXPECT_EQ(handled[0].startLine, "INVITE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(handled[0].body, "v=0\r\n");
  EXPECT_EQ(handled[1].startLine, "BYE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(handled[2].startLine, "MESSAGE sip:bob@example.com SIP/2.0");
  EXPECT_EQ(handled[2].body, "hello there, this is the body");
  // Nothing is left over once the third message is complete.
  EXPECT_EQ(client->getReadBufferedSize(), 0);

  // A message sent back reaches the peer as text.
  SIP::SimpleMessage reply;
  ASSERT_TRUE(TCPMessageTraits<SIP::SimpleMessage>::parse(reply, second.data(), int(second.size())));
  EXPECT_TRUE(m_transport->send(client->getSocket().get(), reply));
  // The start line has 31 characters; the 32nd is the CR behind it.
  EXPECT_EQ(readUntil(peer, "\r\n\r\n").substr(0, 32), "BYE sip:bob@example.com SIP/2.0\r");
  ::close(peer);
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
}

// The opposite extreme: each byte may arrive in its own read, so line ends, the header end and the
// keep-alive between the two requests are all split.
TEST_F(SimpleFraming, ByteByByteDelivery) {
  const std::string text = request("OPTIONS", 7, "abc") + "\r\n\r\n" + request("OPTIONS", 8);
  const int peer = loopbackConnect(m_port);
  int nodelay = 1;
  // Turns off Nagle's algorithm, which would gather the small writes into larger segments.
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  for (char c : text) ASSERT_EQ(send(peer, &c, 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  EXPECT_EQ(m_transport->snapshot()[0].body, "abc");
  EXPECT_EQ(m_transport->snapshot()[1].startLine, "OPTIONS sip:bob@example.com SIP/2.0");
  ::close(peer);
}

// Streams that can never yield a message end the connection, whatever came
// before them; nothing loops and nothing is handled from them.
TEST_F(SimpleFraming, UnframableOrUnparsableStreamClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Goes in front of each bad stream, to show that valid messages are still handled before the
  // connection ends.
  const std::string good = request("INFO", 1);
  // The cases fail at different steps: some have a length that cannot be used, some are framed but
  // do not parse, and the last never shows a header end at all.
  const std::vector<Case> cases = {
      {"Content-Length overflowing 32 bits",
       "INVITE sip:a SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\nxx"},
      {"Content-Length of 4 GB - 1", "INVITE sip:a SIP/2.0\r\nContent-Length: 4294967295\r\n\r\n"},
      {"negative Content-Length", "INVITE sip:a SIP/2.0\r\nContent-Length: -5\r\n\r\n"},
      {"Content-Length above the read buffer", "INVITE sip:a SIP/2.0\r\nContent-Length: 200000\r\n\r\n"},
      {"Content-Length not a number", "INVITE sip:a SIP/2.0\r\nl: abc\r\n\r\n"},
      {"two different Content-Length values",
       "INVITE sip:a SIP/2.0\r\nContent-Length: 1\r\nContent-Length: 5\r\n\r\nhello"},
      {"header line without a name", "INVITE sip:a SIP/2.0\r\n: x\r\nContent-Length: 0\r\n\r\n"},
      {"header line where the start line belongs", "\r\nContent-Length: 0\r\n\r\n"},
      {"junk without a header end", std::string(140000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all cases, so the counters keep growing and each case is measured
    // against its own starting values.
    const int closedBefore = m_transport->closed.load();
    const size_t handledBefore = m_transport->handledCount();
    const int peer = loopbackConnect(m_port);
    // Non-blocking, so that writing the 140000-byte case cannot hang once the server has stopped
    // reading.
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    sendAll(peer, good + c.bytes);
    EXPECT_TRUE(peerSeesClose(peer));
    EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == closedBefore + 1; }));
    EXPECT_EQ(m_transport->handledCount(), handledBefore + 1);  // the good message before it
    // Beyond the close callback, the client must also be gone from the transport's list.
    EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }));
    ::close(peer);
  }
}

// The RFC 5626 ping in front of a request: answered with a pong, never part
// of the request, which gets its answer.
TEST_F(SimpleFraming, KeepAlivePingThenARequestGetsItsAnswer) {
  m_transport->answer = true;
  const int peer = loopbackConnect(m_port);
  sendAll(peer, "\r\n\r\n" + request("OPTIONS", 1));
  const std::string got = readUntil(peer, "200 OK\r\nContent-Length: 0\r\n\r\n");
  // Compared whole: the pong comes first and is a single CRLF, followed by one answer and nothing
  // else.
  EXPECT_EQ(got, "\r\nSIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The four bytes are reported as one keep-alive, not as two.
  EXPECT_EQ(m_transport->keepAlives.load(), 1);
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 1; }));  // answered before recorded
  EXPECT_EQ(m_transport->snapshot()[0].startLine, "OPTIONS sip:bob@example.com SIP/2.0");
  // A ping on its own, later.
  sendAll(peer, "\r\n\r\n");
  EXPECT_EQ(readUntil(peer, "\r\n"), "\r\n");
  EXPECT_EQ(m_transport->keepAlives.load(), 2);
  ::close(peer);
}

// A complete header block without Content-Length is a message without body
// (showing no Content-Length, for the 400), not a stall; the stream goes on.
TEST_F(MessageFraming, RequestWithoutContentLengthIsFramedWithoutBody) {
  m_transport->answer = true;
  const int peer = loopbackConnect(m_port);
  // Both requests go out together. If the first were held back to wait for a length, the second
  // would be swallowed with it and no answer would come.
  sendAll(peer, "OPTIONS sip:a SIP/2.0\r\nCSeq: 1 OPTIONS\r\nCall-ID: x@y\r\n\r\n" + request("INFO", 2));
  const std::string got = readUntil(peer, "200 OK\r\nContent-Length: 0\r\n\r\n");
  // The order of the answers shows which request lacked the length.
  EXPECT_EQ(got,
            "SIP/2.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
            "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  const auto handled = m_transport->snapshot();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_FALSE(handled[0].hadLength);
  EXPECT_EQ(handled[0].body, "");
  EXPECT_TRUE(handled[1].hadLength);
  ::close(peer);
}

// A peer writing the length's name in another case or with a blank before
// its colon (both allowed by RFC 3261 7.3.1) has its body read with the
// message, and the message behind it on the stream stays whole.
TEST_F(MessageFraming, LengthWrittenInOtherFormsFramesTheBody) {
  struct Case {
    const char* name;
    const char* lengthLine;
  };
  const std::vector<Case> cases = {
      {"compact form in upper case", "L: 9"},
      {"blank before the colon", "Content-Length : 9"},
      {"tab before the colon of the compact form", "l\t: 9"},
  };
  // Each case opens one connection, so the number of closed ones must reach this count before the
  // next case starts.
  int peers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_transport->handledCount();
    const int peer = loopbackConnect(m_port);
    ++peers;
    // "body text" is 9 bytes, as the length lines say. If such a line were not recognised, the
    // message would end at its blank line and those 9 bytes would spoil the start of the next one.
    const std::string first = std::string("MESSAGE sip:a SIP/2.0\r\nCSeq: 1 MESSAGE\r\nCall-ID: x@y\r\n") +
                              c.lengthLine + "\r\n\r\nbody text";
    sendAll(peer, first + request("MESSAGE", 2, "second body"));
    EXPECT_TRUE(waitUntil([&] { return m_transport->handledCount() == before + 2; }));
    const auto handled = m_transport->snapshot();
    // Fatal, since the checks below index into the copy.
    ASSERT_EQ(handled.size(), before + 2);
    EXPECT_EQ(handled[before].body, "body text");
    EXPECT_TRUE(handled[before].hadLength);
    EXPECT_EQ(handled[before + 1].startLine, "MESSAGE sip:bob@example.com SIP/2.0");
    EXPECT_EQ(handled[before + 1].body, "second body");
    ::close(peer);
    EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == peers; }));
  }
}

TEST_F(MessageFraming, SipMessagesAndKeepAlivesOnOneStream) {
  m_transport->answer = true;
  const int peer = loopbackConnect(m_port);
  // The keep-alive stands between two messages with bodies, so it must be skipped just after a
  // body has been cut off at its exact length.
  sendAll(peer, request("MESSAGE", 1, "body one") + "\r\n\r\n" + request("MESSAGE", 2, "body two"));
  EXPECT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  const auto handled = m_transport->snapshot();
  EXPECT_EQ(handled[0].body, "body one");
  EXPECT_EQ(handled[1].body, "body two");
  EXPECT_EQ(m_transport->keepAlives.load(), 1);
  // The awaited text reaches into the second answer, so the pong has to lie between the two
  // answers.
  EXPECT_EQ(readUntil(peer, "200 OK\r\nContent-Length: 0\r\n\r\n\r\nSIP/2.0 200"),
            "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n\r\nSIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  ::close(peer);
}

// A client flooding pipelined requests over the SIP framing gets its
// answers; another client's request is answered meanwhile, in well under the
// 3 s a starved one would wait for (the flood goes on until the probes are
// done; the bound allows a loaded machine).
TEST_F(MessageFraming, FloodingClientDoesNotStarveAnotherConnection) {
  m_transport->answer = true;
  const int flooder = loopbackConnect(m_port);
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  // Keeps emptying the flooder's receive side; otherwise the answers would pile up there and slow
  // the flood down.
  std::thread reader([&] {
    char buf[65536];
    const std::string marker = "200 OK";
    std::string tail;
    while (!stop) {
      pollfd p{flooder, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(flooder, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      std::string chunk = tail + std::string(buf, size_t(n));
      for (size_t at = chunk.find(marker); at != std::string::npos; at = chunk.find(marker, at + 1)) ++answers;
      // Keeps the last 5 characters for the next round. The marker has 6, so one split over two
      // reads is found, while a complete one can never be counted twice.
      tail = chunk.substr(chunk.size() > 5 ? chunk.size() - 5 : 0);
    }
  });
  std::thread writer([&] {
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += request("OPTIONS", i);
    // Ends the flood after a minute even if stop is never set.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < end) sendAll(flooder, burst);
  });
  // Waits until more than ten bursts of 200 have been handled, so the probes meet a flood in full
  // swing.
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() > 2000; }));
  std::vector<double> waits;
  for (int i = 0; i < 5; ++i) {
    const int probe = loopbackConnect(m_port);
    // Started after the connection is made, so what is measured is the time from sending the
    // request to having its answer.
    const auto begin = std::chrono::steady_clock::now();
    sendAll(probe, request("OPTIONS", 10000 + i));
    EXPECT_EQ(readUntil(probe, "\r\n\r\n", 3000), "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    ::close(probe);
  }
  // The order counts: stop is set first, then the socket is shut down to wake a blocked writer and
  // give the reader its end of stream, and then both can be joined.
  stop = true;
  // A writer held in send by a full window is let go.
  ::shutdown(flooder, SHUT_RDWR);
  writer.join();
  reader.join();
  for (double w : waits) EXPECT_LT(w, 1.5) << "a request waited " << w << " s behind the flood";
  // Read after the joins, when the count is final. It shows that the flooder was being served as
  // well and not just shut out.
  EXPECT_GT(answers.load(), 2000);
  ::close(flooder);
}

}  // namespace
