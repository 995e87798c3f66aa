// The XCAP client: URI building, the request it writes, one request at a
// time, and results per method (against the scripted python3 peer).
#include "SIP/Protocols/XCAPClient.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

#include "HttpTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "ScriptedHttpServer.h"
#include "support/HostileXml.h"

using httptest::ScriptedHttpServer;
using httptest::Step;
using SIP::HTTPMessage;
using SIP::XCAPUri;

namespace {

// Records every result with its method name, status and error code.
class RecordingXcapClient : public SIP::XCAPClient {
 public:
  using SIP::XCAPClient::XCAPClient;
  // status comes from the response and error from the request, so a failure without an answer
  // shows as status -1 with an error code.
  struct Result {
    std::string what;
    int status = -1;
    int error = 0;
    std::string body;
    std::string opaque;
  };
  void HeadSucceeded(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("HeadSucceeded", response, request);
  }
  void HeadFailed(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("HeadFailed", response, request);
  }
  void GetSucceeded(const SIP::Uri&, TiXmlDocument& document, HTTPMessage& response, HTTPMessage& request) override {
    add("GetSucceeded", response, request);
    const TiXmlElement* root = document.RootElement();
    std::lock_guard<std::mutex> g(m_mutex);
    // Keeps just the name of the root element, enough to show that the document was parsed; a
    // document without a root gives an empty string.
    m_results.back().body = root ? root->Value() : "";
  }
  void GetFailed(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("GetFailed", response, request);
  }
  void PutSucceeded(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("PutSucceeded", response, request);
  }
  void PutFailed(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("PutFailed", response, request);
  }
  void DeleteSucceeded(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("DeleteSucceeded", response, request);
  }
  void DeleteFailed(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("DeleteFailed", response, request);
  }
  int count() {
    std::lock_guard<std::mutex> g(m_mutex);
    return int(m_results.size());
  }
  bool waitFor(int n, int ms = 10000) {
    return testsupport::waitUntil([&] { return count() >= n; }, ms);
  }
  Result result(int i) {
    std::lock_guard<std::mutex> g(m_mutex);
    // at() throws for an index that is not there yet, so wait for the result first.
    return m_results.at(size_t(i));
  }

 private:
  void add(const char* what, HTTPMessage& response, HTTPMessage& request) {
    std::lock_guard<std::mutex> g(m_mutex);
    Result r;
    r.what = what;
    r.status = response.getStatusCode();
    r.error = request.getError();
    r.opaque = request.getOpaque().c_str();
    m_results.push_back(r);
  }
  std::mutex m_mutex;
  std::vector<Result> m_results;
};

// Checks the text that XCAPUri builds for different application usages. The usage decides the
// document name and the root element after the ~~ separator, and addStep() appends the steps below
// that root.
TEST(XCAPUriTest, DocumentAndNodeSelectors) {
  // The AUID table has to be filled before the first XCAPUri is built, since an AUID that is not
  // in it gives an empty path, as the last case shows.
  SIP::XCAPClient::registerAuids();
  const SIP::HttpUri root("http://xcap.example.com/xcap-root/");
  {
    XCAPUri uri(aString("resource-lists"), root, aString("sip:alice@example.com"));
    // The step with three arguments becomes list[@name="friends"]. The root step resource-lists in
    // front of it was not added by the test; it comes from the AUID.
    uri.addStep(aString("list"), aString("name"), aString("friends"));
    EXPECT_STREQ(uri.getPath().c_str(),
                 "http://xcap.example.com/xcap-root/resource-lists/users/sip:alice@example.com/index/~~/"
                 "resource-lists/list[@name=\"friends\"]");
    EXPECT_TRUE(uri.getUri().isValid());
    EXPECT_STREQ(uri.getUri().getHost().c_str(), "xcap.example.com");
  }
  {
    // Here the document is directory.xml instead of index, and the root element xcap-directory
    // differs from the AUID.
    XCAPUri uri(aString("org.openmobilealliance.xcap-directory"), root, aString("sip:bob@example.com"));
    uri.addStep(aString("folder"), aString("auid"), aString("resource-lists"));
    EXPECT_STREQ(uri.getPath().c_str(),
                 "http://xcap.example.com/xcap-root/org.openmobilealliance.xcap-directory/users/sip:bob@example.com/"
                 "directory.xml/~~/xcap-directory/folder[@auid=\"resource-lists\"]");
  }
  {
    // With no step added, the path has no ~~ part, and for this AUID it ends at the user without a
    // document name.
    XCAPUri uri(aString("org.openmobilealliance.pres-content"), root, aString("sip:bob@example.com"));
    EXPECT_STREQ(uri.getPath().c_str(),
                 "http://xcap.example.com/xcap-root/org.openmobilealliance.pres-content/users/sip:bob@example.com");
  }
  {
    XCAPUri uri(aString("resource-lists"), root, aString("sip:a@b"));
    // The prefix binding goes into an xmlns() query at the end of the URI, where it gives rl:list
    // its meaning. A step with one argument gets no predicate.
    uri.addNamespace(aString("rl"), aString("urn:ietf:params:xml:ns:resource-lists"));
    uri.addStep(aString("rl:list"));
    EXPECT_STREQ(uri.getPath().c_str(),
                 "http://xcap.example.com/xcap-root/resource-lists/users/sip:a@b/index/~~/resource-lists/rl:list"
                 "?xmlns(rl=urn:ietf:params:xml:ns:resource-lists)");
  }
  XCAPUri unknown(aString("no-such-auid"), root, aString("sip:a@b"));
  EXPECT_TRUE(unknown.getPath().isEmpty());
  // Asserted before the next line dereferences the pointer.
  ASSERT_TRUE(SIP::XCAPClient::getAuidInfo(aString("pidf-manipulation")));
  EXPECT_STREQ(SIP::XCAPClient::getAuidInfo(aString("pidf-manipulation"))->mimeType.c_str(), "application/pidf+xml");
}

// Shares one scripted server among the tests of the suite. Its request numbers therefore run on
// from test to test, and a test that reads a request first notes requestCount() and counts from
// there.
class XCAPClientTest : public httptest::TransportFixture {
 protected:
  static void SetUpTestSuite() {
    SIP::XCAPClient::registerAuids();
    s_server = new ScriptedHttpServer();
    const std::string doc = "<?xml version=\"1.0\"?><resource-lists/>";
    // The server picks the answer by the raw path of the request line, so the script is stored
    // under the percent-encoded form. A client that sent the path unescaped would get the default
    // 404. The pause of 200 ms keeps this request open while the test queues the next one.
    s_server->script("/xcap-root/resource-lists/users/sip%3Aalice%40example.com/index/~~/resource-lists/"
                     "list%5B%40name%3D%22friends%22%5D",
                     {Step::sleep(200),
                      Step::send("HTTP/1.1 200 OK\r\nContent-Type: application/xcap-el+xml\r\nContent-Length: " +
                                 std::to_string(doc.size()) + "\r\n\r\n" + doc),
                      Step::hold()});
    s_server->script("/xcap-root/missing", {Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
                                            Step::hold()});
    s_server->script("/xcap-root/put", {Step::send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"), Step::hold()});
    // Sends nothing at all: 3 s of silence and then a held connection. A request to it can end
    // only by a timeout or a cancel.
    s_server->script("/xcap-root/slow", {Step::sleep(3000), Step::hold()});
    ASSERT_NE(s_server->start(), 0) << s_server->describe();
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void TearDown() override {
    // The client goes before the base class shuts down, because the base waits for the transport
    // to have no active or queued transactions. A test that stopped before creating its client
    // leaves the pointer null.
    if (m_client) m_client->quit();
    m_client.clear();
    httptest::TransportFixture::TearDown();
  }
  // The port is known only once the server has started. The closing slash lets a document name
  // such as missing be appended directly.
  std::string root() const { return "http://127.0.0.1:" + std::to_string(s_server->port()) + "/xcap-root/"; }

  static ScriptedHttpServer* s_server;
  SAL::SmartPtr<RecordingXcapClient> m_client;
};

ScriptedHttpServer* XCAPClientTest::s_server = nullptr;

// Sends two requests back to back, then checks both the results and the bytes that reached the
// server. The order of results and of recorded requests is fixed because the client runs one
// request at a time.
TEST_F(XCAPClientTest, GetWritesTheEncodedNodeSelectorAndIdentity) {
  m_client.attach(new RecordingXcapClient(SIP::HttpUri(root().c_str()), m_transport.get()));
  XCAPUri uri(aString("resource-lists"), SIP::HttpUri(root().c_str()), aString("sip:alice@example.com"));
  uri.addStep(aString("list"), aString("name"), aString("friends"));
  const int before = s_server->requestCount();
  m_client->sendGet(aString("sip:alice@example.com"), uri.getUri(), aString(), aString("op-1"));
  // Queued behind the first: goes out only after its result.
  m_client->sendGet(aString("sip:alice@example.com"), aString("missing"), aString("\"etag-7\""), aString("op-2"));
  ASSERT_TRUE(m_client->waitFor(2));
  EXPECT_EQ(m_client->result(0).what, "GetSucceeded");
  EXPECT_EQ(m_client->result(0).body, "resource-lists");
  EXPECT_EQ(m_client->result(0).opaque, "op-1");
  EXPECT_EQ(m_client->result(1).what, "GetFailed");
  EXPECT_EQ(m_client->result(1).status, 404);
  EXPECT_EQ(m_client->result(1).opaque, "op-2");

  // Request numbers start at 1: with 4 requests served before, these two are numbers 5 and 6.
  const std::string first = s_server->request(before + 1);
  const std::string port = std::to_string(s_server->port());
  EXPECT_EQ(first.rfind("GET /xcap-root/resource-lists/users/sip%3Aalice%40example.com/index/~~/resource-lists/"
                        "list%5B%40name%3D%22friends%22%5D HTTP/1.1\r\n",
                        0),
            0u)
      << first;
  EXPECT_NE(first.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << first;
  // Without XDMS.QuoteIdentity the identity is written bare; the PUT test below covers the quoted
  // form.
  EXPECT_NE(first.find("\r\nX-3GPP-Intended-Identity: sip:alice@example.com\r\n"), std::string::npos) << first;
  const std::string second = s_server->request(before + 2);
  EXPECT_EQ(second.rfind("GET /xcap-root/missing HTTP/1.1\r\n", 0), 0u) << second;
  // The quotes are part of the value passed to sendGet() and must arrive unchanged.
  EXPECT_NE(second.find("\r\nEtag: \"etag-7\"\r\n"), std::string::npos) << second;
}

TEST_F(XCAPClientTest, PutSendsTheCompactDocumentWithQuotedIdentity) {
  // The setting is shared by the whole process, so it is removed again once the result is in;
  // otherwise later tests would see quoted identities.
  SAL::ConfigurationStore::setInt("XDMS.QuoteIdentity", 1);
  m_client.attach(new RecordingXcapClient(SIP::HttpUri(root().c_str()), m_transport.get()));
  TiXmlDocument doc;
  // The line breaks and the indent between the elements are there to be dropped: the body expected
  // below has none of them.
  doc.Parse("<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">\n  <list name=\"a\"/>\n</resource-lists>");
  const int before = s_server->requestCount();
  ASSERT_TRUE(m_client->sendPut(aString("sip:alice@example.com"), aString("put"), aString(), doc, aString(), aString()));
  ASSERT_TRUE(m_client->waitFor(1));
  SAL::ConfigurationStore::remove("XDMS.QuoteIdentity");
  EXPECT_EQ(m_client->result(0).what, "PutSucceeded");
  const std::string req = s_server->request(before + 1);
  EXPECT_NE(req.find("\r\nX-3GPP-Intended-Identity: \"sip:alice@example.com\"\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/resource-lists+xml;charset=UTF-8\r\n"), std::string::npos) << req;
  const std::string body =
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"a\" /></resource-lists>";
  // The length must be that of the compact text: 62 bytes for the opening tag, 17 for the list
  // element and 17 for the closing tag make 96.
  EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << req;
  // The 4 skips the blank line that ends the head. Comparing all that follows also catches stray
  // bytes after the document.
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), body);
}

// A GET answered with a document nested 100,000 deep or of 64 MiB fails as
// a body the transport could not take: GetFailed with an empty response and
// HTTP_ERROR_CONNECTION, no crash, no tree of it in memory. The deep one
// comes from the server (the next request then goes out as usual); both are
// also handed to the client as the transport hands it an answer (what is
// tested is the reading, not a 64 MiB download).
TEST_F(XCAPClientTest, HostileGetAnswersFailTheGet) {
  m_client.attach(new RecordingXcapClient(SIP::HttpUri(root().c_str()), m_transport.get()));
  const std::string deep = testsupport::deeplyNestedXml("resource-lists");
  // The server is already running, which is fine: it reads the steps file anew for each request.
  s_server->script("/xcap-root/hostile",
                   {Step::send("HTTP/1.1 200 OK\r\nContent-Type: application/resource-lists+xml\r\nContent-Length: " +
                               std::to_string(deep.size()) + "\r\n\r\n" + deep),
                    Step::hold()});
  ASSERT_TRUE(m_client->sendGet(aString("sip:a@b"), aString("hostile"), aString(), aString("deep")));
  // Queued behind the hostile answer, so its 404 shows that the failed GET did not block the
  // queue.
  m_client->sendGet(aString("sip:a@b"), aString("missing"), aString(), aString("after"));
  ASSERT_TRUE(m_client->waitFor(2, 120000));  // a loaded machine under a sanitizer is slow to refuse it
  EXPECT_EQ(m_client->result(0).what, "GetFailed");
  // The server did send a 200, yet the status is -1: the client must pass on an empty response
  // rather than the one it refused.
  EXPECT_EQ(m_client->result(0).status, -1);
  EXPECT_EQ(m_client->result(0).error, SIP::HTTP_ERROR_CONNECTION);
  EXPECT_EQ(m_client->result(0).opaque, "deep");
  EXPECT_EQ(m_client->result(1).status, 404);

  const SIP::HttpUri uri((root() + "resource-lists/users/sip:a@b/index").c_str());
  for (const testsupport::HostileXml& document : testsupport::hostileXmlDocuments("resource-lists")) {
    SCOPED_TRACE(document.name);
    HTTPMessage request(uri, HTTPMessage::METHOD_GET);
    request.setOpaque(aString("handed"));
    HTTPMessage response(200, "OK", "HTTP/1.1");
    response.takeBody(aString(document.text.data(), int(document.text.size())), true);
    const int before = m_client->count();
    // Called directly on the test's thread, so the result must be recorded when the call returns
    // and the count is checked without waiting.
    const long growth = testsupport::peakResidentGrowthKiB([&] { m_client->onHTTPResponse(request, response); });
    ASSERT_EQ(m_client->count(), before + 1);
    const RecordingXcapClient::Result result = m_client->result(before);
    EXPECT_EQ(result.what, "GetFailed");
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.error, SIP::HTTP_ERROR_CONNECTION);
    EXPECT_EQ(result.opaque, "handed");
    // A negative growth would slip under the upper bound, so it is ruled out first.
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, testsupport::kHostileXmlMemoryBoundKiB) << growth;
  }
}

TEST_F(XCAPClientTest, InvalidRootRefusesPathRequestsAndQuitCancels) {
  m_client.attach(new RecordingXcapClient(m_transport.get()));
  // Without a base URI a relative path cannot be resolved. The call returns false and records
  // nothing, which the final count of 1 confirms.
  EXPECT_FALSE(m_client->sendGet(aString("sip:a@b"), aString("x"), aString(), aString()));
  m_client->setBaseURI(SIP::HttpUri(root().c_str()));
  ASSERT_TRUE(m_client->sendDelete(aString("sip:a@b"), aString("slow"), aString(), aString()));
  ASSERT_TRUE(m_client->sendDelete(aString("sip:a@b"), aString("missing"), aString(), aString()));
  // Gives the first DELETE time to go out, so that quit() meets one request under way and one
  // still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // TearDown() calls quit() on the same client again, so a second call has to do no harm.
  m_client->quit();
  ASSERT_TRUE(m_client->waitFor(1));
  EXPECT_EQ(m_client->result(0).what, "DeleteFailed");
  EXPECT_EQ(m_client->result(0).error, SIP::HTTP_ERROR_CANCELLED);
  // Leaves time for a late callback. The count stays at 1 because the waiting DELETE is dropped
  // without a result of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_client->count(), 1);
}

TEST_F(XCAPClientTest, TimeOutReachesGetFailedWithAnEmptyResponse) {
  // The limit of 1 s is well below the 3 s for which the server stays silent.
  SAL::ConfigurationStore::setInt("XDMS.TimeoutSec", 1);
  m_client.attach(new RecordingXcapClient(SIP::HttpUri(root().c_str()), m_transport.get()));
  ASSERT_TRUE(m_client->sendGet(aString("sip:a@b"), aString("slow"), aString(), aString()));
  // Removing the setting this early works only if the client has taken its value by the time
  // sendGet() returns; reading it later would bring back the default.
  SAL::ConfigurationStore::remove("XDMS.TimeoutSec");
  ASSERT_TRUE(m_client->waitFor(1, 5000));
  EXPECT_EQ(m_client->result(0).what, "GetFailed");
  // No answer arrived, so the status is -1 and the reason is found in the request's error code.
  EXPECT_EQ(m_client->result(0).status, -1);
  EXPECT_EQ(m_client->result(0).error, SIP::HTTP_ERROR_TIMEOUT);
}

}  // namespace
