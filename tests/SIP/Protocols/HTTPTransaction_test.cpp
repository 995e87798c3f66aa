// The HTTP client against a scripted python3 peer writing raw bytes.
#include "SIP/Protocols/HTTPTransaction.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "SAL/Containers/Heap.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "ScriptedHttpServer.h"
#include "support/LogCapture.h"

using httptest::RecordingListener;
using httptest::ScriptedHttpServer;
using httptest::Step;
using SIP::HTTPMessage;

namespace {

// One scripted server serves the whole suite, while the transport and listener used in the tests
// come from the base fixture. A test asks for a path with get(), waits on m_listener for a number
// of final callbacks and then reads the results by index from 0. The server's request count runs
// on from test to test, so a test that reads requests back first notes the count.
class HTTPTransactionTest : public httptest::TransportFixture {
 protected:
  // The answers are registered before the server starts. start() yields 0 on failure, and
  // describe() then goes into the message.
  static void SetUpTestSuite() {
    s_server = new ScriptedHttpServer();
    script();
    ASSERT_NE(s_server->start(), 0) << s_server->describe();
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  // The port is known once the server has started, so this must not be called before
  // SetUpTestSuite() has run.
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s_server->port()) + path;
  }
  static void script();
  static std::string bigBody();

  static ScriptedHttpServer* s_server;
};

ScriptedHttpServer* HTTPTransactionTest::s_server = nullptr;

// Each path gets a list of steps. A script ends in Step::hold() where the client has to find the
// end of the response from its framing, and in Step::close() where the end of the connection is
// part of the case. A sleep between two sends gives the first part time to arrive by itself.
void HTTPTransactionTest::script() {
  ScriptedHttpServer& s = *s_server;
  // A chunked body cut inside a size line, inside chunk data and between
  // the CR and LF after a chunk.
  s.script("/chunked", {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1"), Step::sleep(60),
                        Step::send("0;ext=1\r\n0123456789"), Step::sleep(60), Step::send("abcdef\r"), Step::sleep(60),
                        Step::send("\n5\r\nhello\r\n0\r\n\r\n"), Step::hold()});
  // Neither this answer nor the next has a length, and both stay open. The 404 is expected to end
  // at its header with an empty body, the 200 to fail although body bytes have arrived.
  s.script("/404-nolength", {Step::send("HTTP/1.1 404 Not Found\r\nServer: t\r\n\r\n"), Step::hold()});
  s.script("/200-nolength", {Step::send("HTTP/1.1 200 OK\r\nServer: t\r\n\r\nsome body"), Step::hold()});
  // In HTTP/1.0 a body without a length runs until the connection closes, so both sends belong to
  // it.
  s.script("/10-nolength", {Step::send("HTTP/1.0 200 OK\r\nServer: t\r\n\r\nread "), Step::sleep(50),
                            Step::send("until close"), Step::close()});
  // The interim and the final answer share one send, so the client must go on parsing what is left
  // in its buffer after dropping the 100.
  s.script("/continue", {Step::send("HTTP/1.1 100 Continue\r\nA: b\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"),
                         Step::hold()});
  // Interim (1xx) answers before the final one, with header fields or bare,
  // one or several, split from the final answer or not.
  const std::string abc = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  s.script("/continue-bare", {Step::send("HTTP/1.1 100 Continue\r\n\r\n" + abc), Step::hold()});
  s.script("/early-hints",
           {Step::send("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + abc), Step::hold()});
  // Two interim answers, the second in the same send as the final one. The final status is 201 so
  // that it cannot be mistaken for a default of 200.
  s.script("/processing", {Step::send("HTTP/1.1 102 Processing\r\n\r\n"), Step::sleep(50),
                           Step::send("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"),
                           Step::hold()});
  // Meant for a HEAD request: the length of 1000 describes a body that is not sent. A client that
  // waited for it would hang until its timeout.
  s.script("/head-early-hints", {Step::send("HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
                                            "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
                                 Step::hold()});
  // Chunked framing takes precedence over Content-Length. Were the length used, the client would
  // wait for 100 bytes and get 13. The capital C also requires the coding name to be matched
  // without regard to case.
  s.script("/chunked-wins", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                        "3\r\nxyz\r\n0\r\n\r\n"),
                             Step::hold()});
  s.script("/head", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), Step::hold()});
  // Connection: close lets an HTTP/1.1 body without a length end with the connection, which sets
  // this apart from /200-nolength.
  s.script("/conn-close", {Step::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of "), Step::sleep(50),
                           Step::send("it"), Step::close()});
  // 9 of the 100 announced bytes arrive before the close, so the body must not be passed on as
  // complete.
  s.script("/short", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"), Step::close()});
  s.script("/status-only", {Step::send("HTTP/1.1 200 OK\r\n\r\n"), Step::hold()});
  // This length fits in 64 bits but is about 90 TiB; /huge-chunk does the same with a chunk size
  // of 2^48 - 1. /overflow-length has 24 digits and does not fit in 64 bits at all.
  s.script("/huge-length", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nx"), Step::hold()});
  s.script("/huge-chunk", {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\nabc"),
                           Step::hold()});
  s.script("/overflow-length",
           {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999999999\r\n\r\nx"), Step::hold()});
  // The delay must stay well above the 300 ms timeout of the tests that use this path.
  s.script("/slow", {Step::sleep(1500), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), Step::hold()});
  // The delay keeps a connection active long enough for a test to fill the limit and look at the
  // queue before the first answer comes.
  s.script("/wait", {Step::sleep(600), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwait"), Step::hold()});
  s.script("/ok", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), Step::hold()});
  s.script("/upload", {Step::send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"), Step::hold()});
  s.script("/", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nroot"), Step::hold()});
  // The protocol name lacks a T. The rest is a well-formed answer, so the status line alone has to
  // cause the failure.
  s.script("/bad-status", {Step::send("HTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), Step::hold()});
  // Chunked bodies a broken or hostile server cuts short or frames wrongly.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Extensions with a space before the semicolon and without a value are accepted; the chunks of 5
  // and 1 bytes give "hello!".
  s.script("/chunk-ext", {Step::send(chunked + "5 ;a=b\r\nhello\r\n1;c\r\n!\r\n0\r\n\r\n"), Step::hold()});
  // Here and in the next scripts a good chunk comes first, so the failure strikes when part of the
  // body has already been decoded.
  s.script("/chunk-bad-line", {Step::send(chunked + "5\r\nhello\r\nxyz\r\nmore\r\n0\r\n\r\n"), Step::hold()});
  // A strtoul-like parser would take 0x5 as 5, and would read 5x in the next script as 5 too. Both
  // bodies would then pass as "helloworld".
  s.script("/chunk-hex-prefix", {Step::send(chunked + "5\r\nhello\r\n0x5\r\nworld\r\n0\r\n\r\n"), Step::hold()});
  s.script("/chunk-junk-after-size", {Step::send(chunked + "5\r\nhello\r\n5x\r\nworld\r\n0\r\n\r\n"), Step::hold()});
  // 2^64 + 5: wrapped, it would read as 5.
  s.script("/chunk-overflow", {Step::send(chunked + "5\r\nhello\r\n10000000000000005\r\nworld\r\n0\r\n\r\n"),
                               Step::hold()});
  // After the 3 bytes "hel" the client finds "lo" where the CR and LF must be.
  s.script("/chunk-size-lies", {Step::send(chunked + "3\r\nhello\r\n0\r\n\r\n"), Step::hold()});
  // The size line promises 9 bytes and 3 come before the close.
  s.script("/chunk-cut-in-data", {Step::send(chunked + "5\r\nhello\r\n9\r\nwor"), Step::close()});
  // The close falls on a chunk boundary: all that arrived is well formed, and the missing
  // zero-size chunk is the sole sign that the body was cut.
  s.script("/chunk-cut-between", {Step::send(chunked + "5\r\nhello\r\n"), Step::sleep(50), Step::close()});
  s.script("/body-pieces", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"), Step::sleep(50),
                            Step::send("56789"), Step::hold()});
  s.script("/length-then-more", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"), Step::hold()});
  // Bodies of several megabytes, in pieces: with a length, chunked (chunk
  // sizes odd and even, small and large) and until the peer closes.
  const std::string body = bigBody();
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  s.script("/big-length", {Step::send(length + body.substr(0, 100000)), Step::sleep(50), Step::send(body.substr(100000)),
                           Step::hold()});
  std::string chunks;
  char line[32];
  // The sizes cycle through 3, 1500007 and 65536, capped by what is left. For the 5242893 bytes of
  // the body that makes three full cycles, then 3 and a last chunk of 546252.
  for (size_t at = 0, i = 0; at < body.size(); ++i) {
    const size_t n = std::min(body.size() - at, size_t(i % 3 == 0 ? 3 : i % 3 == 1 ? 1500007 : 65536));
    // Chunk sizes are written in hexadecimal, so 65536 becomes "10000". 16 digits, CR, LF and the
    // terminator need 19 bytes of the 32.
    snprintf(line, sizeof line, "%zx\r\n", n);
    chunks += line + body.substr(at, n) + "\r\n";
    at += n;
  }
  // The cut at 70000 falls inside the data of the second chunk. The loop wrote data chunks alone,
  // so the closing zero-size chunk is added here.
  s.script("/big-chunked", {Step::send(chunked + chunks.substr(0, 70000)), Step::sleep(50),
                            Step::send(chunks.substr(70000) + "0\r\n\r\n"), Step::hold()});
  s.script("/big-until-close", {Step::send("HTTP/1.0 200 OK\r\nServer: t\r\n\r\n" + body), Step::close()});
}

// 5 MB and a few bytes that no misplaced or repeated piece leaves as they
// are.
std::string HTTPTransactionTest::bigBody() {
  std::string body(5u * 1024 * 1024 + 13, '\0');
  // A xorshift generator: the start value must not be 0, which would yield zeros for ever. Because
  // it is fixed, each call returns the same bytes, and the test can compare what it receives with
  // its own copy of what script() sent.
  uint32_t x = 2463534242u;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return body;
}

TEST_F(HTTPTransactionTest, ChunkedBodySplitAnywhereIsReassembledExactly) {
  // Holding the transaction keeps it alive past its callback, so its state and start line can
  // still be read below.
  SAL::SmartPtr<SIP::HTTPTransaction> t = get(url("/chunked"));
  ASSERT_TRUE(t);
  ASSERT_TRUE(m_listener->waitFor(1));
  const RecordingListener::Result r = m_listener->result(0);
  ASSERT_FALSE(r.error) << r.errorCode;
  EXPECT_EQ(r.status, 200);
  // The size line arrives as "1" and "0;ext=1", which is hexadecimal 10, so 16 bytes up to "f";
  // the chunk of 5 adds "hello".
  EXPECT_EQ(r.body, "0123456789abcdefhello");
  EXPECT_EQ(t->getState(), SIP::HTTPTransaction::httpReadDone);
  EXPECT_STREQ(t->getStartLine().c_str(), "HTTP/1.1 200 OK");
}

TEST_F(HTTPTransactionTest, BodyIndicatorsDecideWhereTheResponseEnds) {
  // A null body means the body is not compared, as in the cases that fail. The code is compared
  // with the error code or with the status, depending on the error flag.
  struct Case {
    const char* path;
    int method;
    bool error;
    int code;  // status or error code
    const char* body;
  };
  const Case cases[] = {
      {"/404-nolength", HTTPMessage::METHOD_GET, false, 404, ""},
      {"/200-nolength", HTTPMessage::METHOD_GET, true, SIP::HTTP_ERROR_CONNECTION, nullptr},
      {"/10-nolength", HTTPMessage::METHOD_GET, false, 200, "read until close"},
      {"/continue", HTTPMessage::METHOD_GET, false, 200, "abc"},
      {"/continue-bare", HTTPMessage::METHOD_GET, false, 200, "abc"},
      {"/early-hints", HTTPMessage::METHOD_GET, false, 200, "abc"},
      {"/processing", HTTPMessage::METHOD_GET, false, 201, "ok"},
      {"/head-early-hints", HTTPMessage::METHOD_HEAD, false, 200, ""},
      {"/chunked-wins", HTTPMessage::METHOD_GET, false, 200, "xyz"},
      {"/head", HTTPMessage::METHOD_HEAD, false, 200, ""},
      {"/conn-close", HTTPMessage::METHOD_GET, false, 200, "all of it"},
      {"/short", HTTPMessage::METHOD_GET, true, SIP::HTTP_ERROR_CONNECTION, nullptr},
      {"/status-only", HTTPMessage::METHOD_GET, true, SIP::HTTP_ERROR_CONNECTION, nullptr},
      {"/bad-status", HTTPMessage::METHOD_GET, true, SIP::HTTP_ERROR_CONNECTION, nullptr},
      // Lengths no buffer can hold fail cleanly instead of wrapping.
      {"/huge-length", HTTPMessage::METHOD_GET, true, SIP::HTTP_ERROR_CONNECTION, nullptr},
      {"/overflow-length", HTTPMessage::METHOD_GET, true, SIP::HTTP_ERROR_CONNECTION, nullptr},
      {"/huge-chunk", HTTPMessage::METHOD_GET, true, SIP::HTTP_ERROR_CONNECTION, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    get(url(c.path), 10000, 0, c.method);
    // waitFor() takes the total of callbacks so far, so a request has ended before the next one
    // starts, and result n - 1 belongs to the current case.
    ASSERT_TRUE(m_listener->waitFor(++n));
    const RecordingListener::Result r = m_listener->result(n - 1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(c.error ? r.errorCode : r.status, c.code);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // No request got a second final callback.
  EXPECT_EQ(m_listener->count(), n);
}

TEST_F(HTTPTransactionTest, HeaderWithoutFieldsIsReportedAsUnparsable) {
  // The capture has to exist before the request is made in order to see the message.
  testsupport::LogCapture log("sip.HTTPTransaction");
  get(url("/status-only"));
  ASSERT_TRUE(m_listener->waitFor(1));
  // The text stops after the status line, with the bracket left open, so the test does not depend
  // on how the rest of the header is logged.
  EXPECT_TRUE(log.contains("error parsing HTTP header [HTTP/1.1 200 OK"));
}

TEST_F(HTTPTransactionTest, RequestCarriesHostUserAgentAndRootTarget) {
  // The setting is there just while the transport is constructed and is gone before the first
  // send. The request must still carry it, which shows that the transport reads it at
  // construction.
  SAL::ConfigurationStore::setString("UserAgent", "rcse-test/1.0");
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  transport.attach(new SIP::HTTPTransport(m_queue.get(), m_timers.get()));
  SAL::ConfigurationStore::remove("UserAgent");
  const int before = s_server->requestCount();
  {
    // The URI has no path at all, so the client has to supply "/" as the target; the server
    // answers that with "root".
    SIP::HTTPMessage request(SIP::HttpUri(("http://127.0.0.1:" + std::to_string(s_server->port())).c_str()),
                             HTTPMessage::METHOD_GET);
    SAL::SmartPtr<SIP::HTTPTransaction> t;
    transport->send(t, request, m_listener.get(), 5000);
  }
  ASSERT_TRUE(m_listener->waitFor(1));
  EXPECT_EQ(m_listener->result(0).body, "root");
  {
    SIP::HTTPMessage request(SIP::HttpUri(url("/ok").c_str()), HTTPMessage::METHOD_GET);
    // A User-Agent set on the request must replace the configured one, not be sent beside it.
    request.setHeader("User-Agent", "own/2");
    SAL::SmartPtr<SIP::HTTPTransaction> t;
    transport->send(t, request, m_listener.get(), 5000);
  }
  ASSERT_TRUE(m_listener->waitFor(2));
  ASSERT_TRUE(testsupport::waitUntil([&] { return s_server->requestCount() >= before + 2; }, 5000));
  std::string first, second;
  // Requests are numbered from 1 on the server. The two are told apart by their request line
  // instead of their order; the space after the slash keeps "GET /ok" out of the first group.
  for (int i = before + 1; i <= before + 2; ++i) {
    const std::string req = s_server->request(i);
    (req.rfind("GET / ", 0) == 0 ? first : second) = req;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s_server->port()) + "\r\n";
  EXPECT_EQ(first.rfind("GET / HTTP/1.1\r\n", 0), 0u) << first;
  EXPECT_NE(first.find(host), std::string::npos) << first;
  EXPECT_NE(first.find("User-Agent: rcse-test/1.0\r\n"), std::string::npos) << first;
  EXPECT_NE(second.find("User-Agent: own/2\r\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("rcse-test"), std::string::npos) << second;
  // This transport was made by the test and is not the fixture's, so the test ends it itself.
  transport->quit();
}

// Five transactions may be active. The sixth finds 5 active, which is above the 4 in the log
// message, and is queued.
TEST_F(HTTPTransactionTest, SixRequestsAtOnceFiveConnectAndTheSixthWaits) {
  testsupport::LogCapture log("sip.transport.http", SAL::LOG_INFO);
  for (int i = 0; i < 6; ++i) get(url("/wait"));
  // Both counts are read right after the calls, while /wait still holds back its answers for 600
  // ms.
  EXPECT_EQ(m_transport->getActiveCount(), 5);
  EXPECT_EQ(m_transport->getQueuedCount(), 1);
  EXPECT_TRUE(log.contains("Too many active transactions 5>4, queueing."));
  // The sixth request starts when an active one ends, so the whole takes about two delays of 600
  // ms.
  ASSERT_TRUE(m_listener->waitFor(6, 15000));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m_listener->result(i).body, "wait");
}

TEST_F(HTTPTransactionTest, TimeOutReportsOnceAndClosesTheSocket) {
  SAL::SmartPtr<SIP::HTTPTransaction> t = get(url("/slow"), 300);
  ASSERT_TRUE(m_listener->waitFor(1));
  EXPECT_TRUE(m_listener->result(0).error);
  EXPECT_EQ(m_listener->result(0).errorCode, SIP::HTTP_ERROR_TIMEOUT);
  EXPECT_FALSE(t->getSocket());
  // The answer that comes later is ignored.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(m_listener->count(), 1);
}

TEST_F(HTTPTransactionTest, CancelAfterTheResponseMakesNoSecondCallback) {
  SAL::SmartPtr<SIP::HTTPTransaction> t = get(url("/ok"));
  ASSERT_TRUE(m_listener->waitFor(1));
  // The transaction has already reported its result, so cancelling it must leave the count at 1
  // and the result without an error.
  m_transport->cancelTransaction(t.get(), false);
  EXPECT_EQ(m_listener->count(), 1);
  EXPECT_FALSE(m_listener->result(0).error);
}

TEST_F(HTTPTransactionTest, CancellingAQueuedTransactionRemovesIt) {
  // Five slow requests fill the limit, so the next one is sure to be queued although its own path
  // answers at once.
  for (int i = 0; i < 5; ++i) get(url("/wait"));
  SAL::SmartPtr<SIP::HTTPTransaction> queued = get(url("/ok"));
  ASSERT_EQ(m_transport->getQueuedCount(), 1);
  m_transport->cancelTransaction(queued.get(), false);
  EXPECT_EQ(m_transport->getQueuedCount(), 0);
  // There is no wait here: the callback for the cancelled request must have been made by the time
  // cancelTransaction() returns. It is the first result, since the other five are still held back
  // by the server.
  ASSERT_GE(m_listener->count(), 1);
  EXPECT_TRUE(m_listener->result(0).error);
  EXPECT_EQ(m_listener->result(0).errorCode, SIP::HTTP_ERROR_CANCELLED);
  // The cancelled request and the five slow ones make six callbacks.
  ASSERT_TRUE(m_listener->waitFor(6));
}

TEST_F(HTTPTransactionTest, FailuresBeforeConnectingLetTheQueueMoveOn) {
  // Without a configured cellular interface binding fails: error 3, and the
  // queued request behind it still runs.
  SAL::ConfigurationStore::remove("socket.3ginterface");
  for (int i = 0; i < 5; ++i) get(url("/wait"));
  get(url("/ok"), 5000, SIP::HTTP_FLAG_CELLULAR);
  get(url("/ok"));
  // The cellular request is queued as well, so its bind failure happens when it is taken from the
  // queue and must not block the one behind it.
  EXPECT_EQ(m_transport->getQueuedCount(), 2);
  ASSERT_TRUE(m_listener->waitFor(7, 15000));
  // The results are counted by kind because the order in which they come is not fixed: one bind
  // failure, and five /wait plus one /ok that succeed.
  int cellular = 0, ok = 0;
  for (int i = 0; i < 7; ++i) {
    const RecordingListener::Result r = m_listener->result(i);
    if (r.error && r.errorCode == SIP::HTTP_ERROR_BIND_CELLULAR) ++cellular;
    if (!r.error && r.status == 200) ++ok;
  }
  EXPECT_EQ(cellular, 1);
  EXPECT_EQ(ok, 6);
}

TEST_F(HTTPTransactionTest, RefusedConnectionAndMissingEndpoint) {
  const int closedPort = testsupport::freePort(testsupport::PORT_TCP);
  get("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  ASSERT_TRUE(m_listener->waitFor(1));
  EXPECT_EQ(m_listener->result(0).errorCode, SIP::HTTP_ERROR_CONNECTION);
  get("http://0.0.0.0:80/x");
  ASSERT_TRUE(m_listener->waitFor(2));
  EXPECT_EQ(m_listener->result(1).errorCode, SIP::HTTP_ERROR_NO_ENDPOINT);
}

TEST_F(HTTPTransactionTest, BodyInPiecesWhenTheListenerAsks) {
  m_listener->notifyBody = true;
  get(url("/body-pieces"));
  ASSERT_TRUE(m_listener->waitFor(1));
  EXPECT_EQ(m_listener->result(0).status, 200);
  // With notifyBody set, the bytes go to the listener piece by piece and the final result has an
  // empty body.
  EXPECT_EQ(m_listener->result(0).body, "");
  EXPECT_EQ(m_listener->joinedPieces(), "0123456789");
  // Without this the pieces of the next response would be joined to the ten bytes of this one. The
  // chunked response that follows must give decoded data without its size lines.
  m_listener->pieces.clear();
  get(url("/chunked"));
  ASSERT_TRUE(m_listener->waitFor(2));
  EXPECT_EQ(m_listener->joinedPieces(), "0123456789abcdefhello");
}

// Bodies of several megabytes arrive whole and exact, kept whole (where the
// decoded body is the same bytes, in a large buffer that goes back to the
// system with the response) and in pieces; a body with a length ends there
// whatever follows.
TEST_F(HTTPTransactionTest, LargeBodiesArriveExactlyWholeAndInPieces) {
  // Taken before the first request, as the mark to which the mapped memory must return at the end
  // of the test.
  const size_t mapped = SAL::Heap::getMappedBytes();
  const std::string big = bigBody();
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/big-length", big}, {"/big-chunked", big}, {"/big-until-close", big}, {"/length-then-more", "hello"}};
  int n = 0;
  // The count n runs on through both rounds, because the listener keeps its results from the
  // first.
  for (bool pieces : {false, true}) {
    m_listener->notifyBody = pieces;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (pieces ? " in pieces" : " whole"));
      m_listener->pieces.clear();
      get(url(c.path), 30000);
      ASSERT_TRUE(m_listener->waitFor(++n, 30000));
      const RecordingListener::Result r = m_listener->result(n - 1);
      ASSERT_FALSE(r.error) << r.errorCode;
      EXPECT_EQ(r.status, 200);
      const std::string got = pieces ? m_listener->joinedPieces() : r.body;
      EXPECT_EQ(got.size(), c.body.size());
      // EXPECT_TRUE keeps a mismatch from printing two bodies of five megabytes, as EXPECT_EQ
      // would; the size check above gives the first hint.
      EXPECT_TRUE(got == c.body);
      if (!pieces) {
        EXPECT_TRUE(r.decodedIsBody);
        // The large buffer depends on the size of the body, not on its framing, so the five bytes
        // of /length-then-more go through the same check.
        EXPECT_EQ(r.largeBuffer, c.body.size() >= SAL::Heap::kHugePageBlock);
      }
    }
  }
  // The transactions, and with them the responses, are gone.
  EXPECT_TRUE(testsupport::waitUntil([&] { return SAL::Heap::getMappedBytes() == mapped; }, 10000))
      << SAL::Heap::getMappedBytes() - mapped << " bytes still mapped";
}

// A chunk-size line must be hexadecimal digits, optionally followed by
// extensions; any other line, a size beyond 64 bits, data that does not end
// where its size says and a body that ends before its last chunk fail the
// transaction, with the whole body and with the body in pieces alike.
TEST_F(HTTPTransactionTest, MalformedOrTruncatedChunkedBodiesFail) {
  struct Case {
    const char* path;
    const char* body;  // null: the transaction fails
  };
  // /chunk-ext is the one case that must succeed; it shows that a strict check of size lines still
  // lets extensions through.
  const Case cases[] = {
      {"/chunk-ext", "hello!"},        {"/chunk-bad-line", nullptr},  {"/chunk-hex-prefix", nullptr},
      {"/chunk-junk-after-size", nullptr}, {"/chunk-overflow", nullptr},  {"/chunk-size-lies", nullptr},
      {"/chunk-cut-in-data", nullptr}, {"/chunk-cut-between", nullptr},
  };
  int n = 0;
  for (const bool pieces : {false, true}) {
    m_listener->notifyBody = pieces;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (pieces ? " in pieces" : " whole"));
      m_listener->pieces.clear();  // the previous transaction has ended
      SAL::SmartPtr<SIP::HTTPTransaction> t = get(url(c.path));
      ASSERT_TRUE(t);
      ASSERT_TRUE(m_listener->waitFor(++n));
      const RecordingListener::Result r = m_listener->result(n - 1);
      if (c.body) {
        ASSERT_FALSE(r.error) << r.errorCode;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(pieces ? m_listener->joinedPieces() : r.body, c.body);
        EXPECT_EQ(t->getState(), SIP::HTTPTransaction::httpReadDone);
      } else {
        EXPECT_TRUE(r.error) << "delivered as complete: status " << r.status << " body [" << r.body << "]";
        EXPECT_EQ(r.errorCode, SIP::HTTP_ERROR_CONNECTION);
        // A failed body must leave the transaction in the error state, not in the httpReadDone
        // state of a complete one.
        EXPECT_EQ(t->getState(), SIP::HTTPTransaction::httpReadError);
      }
    }
  }
  EXPECT_EQ(m_listener->count(), n);
}

// Writes the request body itself, in two parts on two writable events.
class UploadListener : public RecordingListener {
 public:
  // Returning true hands the writing of the body to onHTTPRequestBody().
  bool onHTTPRequestSent(SIP::HTTPMessage&) override { return true; }
  bool onHTTPRequestBody(SIP::HTTPMessage&, SAL::TCPSocket* socket) override {
    const char* part = m_parts == 0 ? "first-" : "second";
    int written = 0;
    socket->write(part, 6, written);
    // True asks for another call. The first call counts to 1 and returns true, the second counts
    // to 2 and returns false, which ends the body.
    return ++m_parts < 2;
  }

 private:
  int m_parts = 0;
};

TEST_F(HTTPTransactionTest, ListenerWritesTheBodyItself) {
  SAL::SmartPtr<UploadListener> listener;
  listener.attach(new UploadListener());
  SIP::HTTPMessage request(SIP::HttpUri(url("/upload").c_str()), HTTPMessage::METHOD_PUT);
  // The length is set by hand because the listener writes the body: two parts of 6 bytes. It must
  // change along with them.
  request.setHeader("Content-Length", "12");
  const int before = s_server->requestCount();
  SAL::SmartPtr<SIP::HTTPTransaction> t;
  m_transport->send(t, request, listener.get(), 5000);
  ASSERT_TRUE(listener->waitFor(1));
  EXPECT_EQ(listener->result(0).status, 201);
  // The next request after the noted count is this one; the 4 skips the blank line that ends its
  // header.
  const std::string got = s_server->request(before + 1);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "first-second");
}

// The same path and timeout end in HTTP_ERROR_TIMEOUT without the flag. With it the 300 ms cover
// the sending alone, and the answer after 1500 ms is still accepted.
TEST_F(HTTPTransactionTest, TimerCanStopOnceTheRequestIsWritten) {
  get(url("/slow"), 300, SIP::HTTP_FLAG_STOP_TIMER_AFTER_SEND);
  ASSERT_TRUE(m_listener->waitFor(1));
  EXPECT_FALSE(m_listener->result(0).error) << m_listener->result(0).errorCode;
  EXPECT_EQ(m_listener->result(0).body, "ok");
}

TEST_F(HTTPTransactionTest, ZeroTimeoutSetsNoTimer) {
  testsupport::LogCapture log("sip.transport.http");
  get(url("/ok"), 0);
  ASSERT_TRUE(m_listener->waitFor(1));
  EXPECT_TRUE(log.contains("Timeout is 0 ms, no timer will be set"));
}

}  // namespace

namespace {

// No request is sent, so the transports get no timers. One log capture spans both of them, so the
// check that the warning is absent has to come before the second is constructed.
TEST(HTTPTransportDebugTest, BodyLoggingIsOptInWithAWarning) {
  SAL::SmartPtr<SAL::SocketQueuePoll> queue = SAL::SocketQueuePoll::create();
  {
    testsupport::LogCapture log("sip.transport.http", SAL::LOG_WARN);
    SAL::SmartPtr<SIP::HTTPTransport> quiet;
    quiet.attach(new SIP::HTTPTransport(queue.get(), nullptr));
    EXPECT_FALSE(log.contains("HTTP.Debug is on"));
    SAL::ConfigurationStore::setInt("HTTP.Debug", 1);
    SAL::SmartPtr<SIP::HTTPTransport> debug;
    debug.attach(new SIP::HTTPTransport(queue.get(), nullptr));
    // The setting is needed just during construction, and left in place it would reach transports
    // made by later tests.
    SAL::ConfigurationStore::remove("HTTP.Debug");
    EXPECT_TRUE(log.contains("HTTP.Debug is on"));
  }
  // The inner block has released both transports before the queue they were given is stopped.
  queue->Stop();
  EXPECT_TRUE(queue->waitStopped(5000));
}

}  // namespace

namespace {

// Host names go through the system's resolver (here dnsmasq) and count
// towards the limit of five only once their address is known.
class HTTPNamedHostTest : public httptest::TransportFixture {
 protected:
  static void SetUpTestSuite() {
    s_server = new ScriptedHttpServer();
    s_server->script("/named", {Step::sleep(400), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnamed"),
                                Step::hold()});
    ASSERT_NE(s_server->start(), 0) << s_server->describe();
    // s_dns must be set before startWithPort(), because the second function passed to it reads the
    // process id through s_dns.
    s_dns = new testsupport::ExternalProgram();
    const int port = s_dns->startWithPort(
        [](int p) {
          // The options keep the machine's own configuration and hosts file out. With
          // --local=/test/, dnsmasq answers for names under test by itself and forwards none, so a
          // name without a record gets a negative answer. --no-daemon keeps it in the foreground,
          // under the process id that was started.
          return std::vector<std::string>{"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                          "--listen-address=127.0.0.1", "--conf-file=/dev/null", "--pid-file",
                                          "--port=" + std::to_string(p), "--local=/test/", "--user=root",
                                          "--log-facility=-", "--host-record=web.http.test,127.0.0.1"};
        },
        [](int p) { return testsupport::processListensOn(s_dns->pid(), p); }, testsupport::PORT_BOTH);
    ASSERT_NE(port, 0) << s_dns->describe();
    SAL::Array<SAL::NameServer> servers;
    // The port is part of the address text because dnsmasq does not run on the standard DNS port
    // here.
    servers.add(SAL::NameServer(("127.0.0.1:" + std::to_string(port)).c_str()));
    SAL::DNSResolver::getInstance()->setNameServers(servers);
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    delete s_dns;
    s_dns = nullptr;
  }
  static ScriptedHttpServer* s_server;
  static testsupport::ExternalProgram* s_dns;
};

ScriptedHttpServer* HTTPNamedHostTest::s_server = nullptr;
testsupport::ExternalProgram* HTTPNamedHostTest::s_dns = nullptr;

TEST_F(HTTPNamedHostTest, NamesAreResolvedBeforeTheyCountAsActive) {
  const std::string port = std::to_string(s_server->port());
  get("http://web.http.test:" + port + "/named");
  // Waiting for its answer, the request is neither active nor queued.
  EXPECT_EQ(m_transport->getQueuedCount(), 0);
  ASSERT_TRUE(m_listener->waitFor(1));
  EXPECT_EQ(m_listener->result(0).body, "named");
  // The Host field must carry the name from the URL and not the address it resolved to. Request 1
  // is the first on this suite's own server.
  EXPECT_NE(s_server->request(1).find("\r\nHost: web.http.test:" + port + "\r\n"), std::string::npos)
      << s_server->request(1);
  // A name without an address ends with no endpoint.
  get("http://missing.http.test:" + port + "/named");
  ASSERT_TRUE(m_listener->waitFor(2, 15000));
  EXPECT_TRUE(m_listener->result(1).error);
  EXPECT_EQ(m_listener->result(1).errorCode, SIP::HTTP_ERROR_NO_ENDPOINT);
}

}  // namespace
