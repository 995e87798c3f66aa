// The authenticating XCAP client: against apache2 with mod_auth_digest (a
// challenged request is answered and gets its document, also with a query
// and with a node selector), and against the scripted python3 peer for the
// retry bounds, failed HEADs, connection failures and the identity header.
#include "SIP/UA/XCAPAuthenticatingClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SIP/Protocols/HttpTestSupport.h"
#include "SIP/Protocols/ScriptedHttpServer.h"
#include "tests/support/DigestPeer.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace SIP;
using httptest::ScriptedHttpServer;
using httptest::Step;
using testsupport::DigestPeer;

// Served by apache as the stored document and sent as the body of the PUT tests. Its root element,
// "resource-lists", is what the tests compare Result::root with, so the two must change together.
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"friends\"/></resource-lists>\n";
// The request target in the percent-encoded form expected on the wire: "%3A" stands for ":" and
// "%40" for "@". Apache decodes it before looking for the file, which is why Apache::start()
// creates a directory with the plain characters.
const char kDocumentPath[] = "/xcap-root/resource-lists/users/sip%3Aalice%40example.com/index";

// Every result the delegate got.
class Results : public XCAPResponseListener {
 public:
  // Holds copies of the values rather than references to the messages, so the test thread can read
  // a result after the callback has returned.
  struct Result {
    std::string what;  // "response" or the error text
    int status = 0;
    int userValue = 0;
    std::string root;  // root element of the document
    // Taken from the request that ended the exchange. The tests read it as the number of the
    // attempt: "2" after one answered challenge, "3" after two.
    std::string opaque;
    // Empty if the final request carried no credentials, and also for errors, since onXCAPError()
    // does not fill it.
    std::string authorization;
  };
  void onXCAPResponse(HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity>, HTTPMessage& response,
                      TiXmlDocument& document, int userValue) override {
    Result r;
    r.what = "response";
    r.status = response.getStatusCode();
    r.userValue = userValue;
    // A reply without an XML body leaves the document without a root element, so the null pointer
    // is turned into an empty string before it reaches std::string.
    r.root = document.RootElement() ? document.RootElement()->Value() : "";
    r.opaque = request.getOpaque().c_str();
    r.authorization = request.hasHeader("Authorization") ? request.getHeader("Authorization").c_str() : "";
    add(r);
  }
  // The status stays 0 here, which keeps an error apart from a reply that carried an HTTP status.
  void onXCAPError(const char* error, HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity>,
                   int userValue) override {
    Result r;
    r.what = error;
    r.userValue = userValue;
    r.opaque = request.getOpaque().c_str();
    add(r);
  }
  // Waits until at least n results have come in since the fixture was set up, not since the last
  // call: a test that has seen one result and sends two more requests waits for 3. Answers false
  // if the time runs out, so callers wrap it in ASSERT_TRUE before they use at().
  bool waitFor(size_t n) {
    return testsupport::waitUntil([&] { return count() >= n; }, 15000);
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_results.size();
  }
  // Results are numbered from 0 in order of arrival. The copy is made under the lock, as add() may
  // reallocate the vector meanwhile; an index that has not arrived yet makes vector::at() throw.
  Result at(size_t i) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_results.at(i);
  }

 private:
  // Takes the lock itself. The mutex is not recursive, so a caller must not already hold it.
  void add(const Result& r) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_results.push_back(r);
  }
  std::mutex m_mutex;
  std::vector<Result> m_results;
};

class XcapAuthFixture : public httptest::TransportFixture {
 protected:
  // The settings are cleared first, so nothing an earlier test stored is in place when the
  // transport and the client are made. Tests that need a setting store it in their body, after the
  // client exists, and so depend on the client reading it later than its construction.
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    TransportFixture::SetUp();
    XCAPClient::registerAuids();
    m_client.attach(new XCAPAuthenticatingClient(m_transport.get()));
    m_results.attach(new Results);
    m_identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@example.com")));
    // User, password and realm go into the digest together. They match the entry
    // Apache::start("secret") writes and the realm in kChallenge; a test wanting a mismatch
    // changes the server's password instead.
    m_identity->setCredentials("alice", "secret", "example.com");
  }
  // The client was built on the fixture's transport, so it is stopped and released before the base
  // class takes the transport down. Servers local to a test body are already destroyed by then.
  void TearDown() override {
    m_client->quit();
    m_client.clear();
    TransportFixture::TearDown();
    SAL::ConfigurationStore::clear();
  }
  // The path is appended as it stands, without any encoding, and has to begin with a slash.
  HttpUri url(int port, const std::string& path) {
    return HttpUri(("http://127.0.0.1:" + std::to_string(port) + path).c_str());
  }

  SAL::SmartPtr<XCAPAuthenticatingClient> m_client;
  SAL::SmartPtr<Results> m_results;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
};

// apache2 serving the XCAP root under digest authentication, started on a
// free loopback port with its own configuration and password file.
class Apache {
 public:
  // The password given here is the one the server accepts, independent of the identity's. Answers
  // false if the directories cannot be made or no port was obtained; describe() then has the
  // program's output and the error log.
  bool start(const char* password) {
    ::chmod(m_dir.path().c_str(), 0755);  // apache's workers run as nobody
    const std::string docs = m_dir.path() + "/htdocs/xcap-root/resource-lists/users/sip:alice@example.com";
    std::error_code error;
    std::filesystem::create_directories(docs, error);
    if (error) return false;
    m_dir.write("htdocs/xcap-root/resource-lists/users/sip:alice@example.com/index", kDocument);
    uint8_t digest[16];
    // An htdigest entry is "user:realm:hash", the hash being MD5 over "user:realm:password". The
    // realm in both places must equal AuthName in config(), or correct credentials would be
    // refused.
    const std::string a1 = std::string("alice:example.com:") + password;
    SAL::MD5::digest(a1.c_str(), digest);
    std::string hex;
    // Two lower-case hex digits per byte, high half first: 0xA7 becomes "a7". The comma keeps both
    // appends inside the loop, which has no braces.
    for (uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    m_dir.write("htdigest", "alice:example.com:" + hex + "\n");
    // The port is known only inside the callback, and the Listen line needs it, so the
    // configuration is written there, just before the command line is returned. With -X apache
    // stays in the foreground as a single process, so the pid of the started program is the one
    // whose listening socket is checked.
    m_port = m_program.startWithPort(
        [&](int port) {
          m_dir.write("httpd.conf", config(port));
          return std::vector<std::string>{"apache2", "-X", "-f", m_dir.file("httpd.conf")};
        },
        [&](int port) { return testsupport::processListensOn(m_program.pid(), port); }, testsupport::PORT_TCP);
    return m_port > 0;
  }
  int port() const { return m_port; }
  std::string describe() { return m_program.describe() + testsupport::readFile(m_dir.file("error.log")); }

 private:
  // Paths are absolute and lie in the temporary directory, apart from the modules, so the system's
  // own apache configuration plays no part.
  std::string config(int port) {
    const std::string d = m_dir.path();
    const std::string m = "/usr/lib/apache2/modules/";
    std::string c = "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                    "\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nLogLevel info\n"
                    "User nobody\nGroup nogroup\n";
    // Each name gives both the symbol and the file: "auth_digest" becomes auth_digest_module from
    // mod_auth_digest.so. authn_file provides the "file" provider and authz_user the "valid-user"
    // rule used below; a directive from another module needs that module added here, or apache
    // refuses to start.
    for (const char* module : {"mpm_event", "authz_core", "authn_core", "authn_file", "authz_user", "auth_digest"})
      c += std::string("LoadModule ") + module + "_module " + m + "mod_" + module + ".so\n";
    c += "DocumentRoot \"" + d + "/htdocs\"\n<Directory \"" + d + "/htdocs\">\n  Require all granted\n</Directory>\n"
         "<Location \"/xcap-root\">\n  AuthType Digest\n  AuthName \"example.com\"\n  AuthDigestProvider file\n"
         "  AuthUserFile \"" + d + "/htdigest\"\n  Require valid-user\n</Location>\n";
    return c;
  }

  // Declared before the program so that it is destroyed after it: the files outlive the
  // ExternalProgram object that uses them.
  testsupport::TempDir m_dir{"rcse-apache"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

TEST_F(XcapAuthFixture, ApacheDigestChallengeIsAnsweredForDocumentQueryAndNodeSelector) {
  Apache apache;
  ASSERT_TRUE(apache.start("secret")) << apache.describe();
  const Uri root = url(apache.port(), "/xcap-root/");
  XCAPUri document(aString("resource-lists"), root, aString("sip:alice@example.com"));

  m_client->sendGet(m_identity, document.getUri(), m_results.get(), 7);
  ASSERT_TRUE(m_results->waitFor(1)) << apache.describe();
  Results::Result r = m_results->at(0);
  EXPECT_EQ(r.what, "response");
  EXPECT_EQ(r.status, 200) << apache.describe();
  EXPECT_EQ(r.userValue, 7);
  EXPECT_EQ(r.root, "resource-lists");
  // The answered request is a second one, under a new opaque, with credentials.
  EXPECT_EQ(r.opaque, "2");
  // The closing quote is part of the searched text, so a digest uri with anything after the path
  // would not match.
  EXPECT_NE(r.authorization.find("uri=\"" + std::string(kDocumentPath) + "\""), std::string::npos)
      << r.authorization;

  // A query and a node selector (brackets, "@" and quotes, percent-encoded
  // on the wire) authenticate too: the digest-uri is the request target as sent.
  HttpUri withQuery(aString(document.getUri().getUriText()) + "?etag=1;x=y");
  // This request and the next are sent without waiting in between, and the checks below expect
  // their results in the order of sending.
  m_client->sendGet(m_identity, withQuery, m_results.get(), 8);
  XCAPUri node(aString("resource-lists"), root, aString("sip:alice@example.com"));
  node.addStep(aString("list"), aString("name"), aString("friends"));
  m_client->sendGet(m_identity, node.getUri(), m_results.get(), 9);
  ASSERT_TRUE(m_results->waitFor(3)) << apache.describe();
  r = m_results->at(1);
  EXPECT_EQ(r.status, 200) << apache.describe();
  EXPECT_EQ(r.userValue, 8);
  EXPECT_EQ(r.root, "resource-lists");
  EXPECT_NE(r.authorization.find("?etag=1;x=y\""), std::string::npos) << r.authorization;
  r = m_results->at(2);
  // Apache knows nothing of node selectors and finds no such resource. Refused credentials would
  // have shown as 401, so the 404 proves that the digest over the encoded target was accepted.
  EXPECT_EQ(r.status, 404) << "authenticated, then not found: " << apache.describe();
  EXPECT_EQ(r.userValue, 9);
  // The step list[@name="friends"] as encoded on the wire: "[" is %5B, "@" %40, "=" %3D, the quote
  // %22 and "]" %5D.
  EXPECT_NE(r.authorization.find("/~~/resource-lists/list%5B%40name%3D%22friends%22%5D\""), std::string::npos)
      << r.authorization;
  EXPECT_EQ(m_client->pendingCount(), 0);
}

// apache's Authentication-Info carries rspauth, a digest over the password's
// hash as the request's response is: the log keeps neither.
TEST_F(XcapAuthFixture, DigestValuesOfAnAuthenticatedExchangeStayOutOfTheLog) {
  // Attached at the most detailed level before anything is sent, so the whole exchange falls
  // inside the capture.
  testsupport::LogCapture log(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
  Apache apache;
  ASSERT_TRUE(apache.start("s3cr3t-Pa55")) << apache.describe();
  // Replaces the fixture's "secret" with a password distinctive enough that finding it in the log
  // could not be chance.
  m_identity->setCredentials("alice", "s3cr3t-Pa55", "example.com");
  XCAPUri document(aString("resource-lists"), url(apache.port(), "/xcap-root/"), aString("sip:alice@example.com"));
  m_client->sendGet(m_identity, document.getUri(), m_results.get(), 7);
  ASSERT_TRUE(m_results->waitFor(1)) << apache.describe();
  const Results::Result r = m_results->at(0);
  ASSERT_EQ(r.status, 200) << apache.describe();
  const size_t at = r.authorization.find("response=\"");
  ASSERT_NE(at, std::string::npos) << r.authorization;
  // The searched text response=" is 10 characters long, so the value starts at offset 10; an MD5
  // digest in hex is 32 characters.
  const std::string response = r.authorization.substr(at + 10, 32);
  const std::string all = log.all();
  // The exchange is logged, its headers included.
  EXPECT_NE(all.find("Authorization: "), std::string::npos) << all;
  // Finding both headers shows that the log did record the exchange. Without that, the absence
  // checks below would also pass on an empty log.
  EXPECT_NE(all.find("Authentication-Info: "), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cr3t-Pa55"), std::string::npos) << all;
  EXPECT_EQ(all.find(response), std::string::npos) << all;
  EXPECT_EQ(all.find("rspauth="), std::string::npos) << all;
}

TEST_F(XcapAuthFixture, ApacheWrongPasswordEndsWithTheThirdChallenge) {
  Apache apache;
  // The identity still holds "secret", so both answered attempts fail. The requests are one
  // without credentials and two with them, and the third 401 is handed to the delegate as an
  // ordinary response, not as an error.
  ASSERT_TRUE(apache.start("another"));
  m_client->sendGet(m_identity, url(apache.port(), "/xcap-root/resource-lists/users/sip:alice@example.com/index"),
                    m_results.get(), 1);
  ASSERT_TRUE(m_results->waitFor(1)) << apache.describe();
  const Results::Result r = m_results->at(0);
  EXPECT_EQ(r.what, "response");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.opaque, "3");
  EXPECT_EQ(m_client->pendingCount(), 0);
}

// Carries no stale parameter and the same nonce each time, so a repeated challenge means the
// credentials were refused. The zero Content-Length ends the reply at its headers.
const char kChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"\r\n"
    "Content-Length: 0\r\n\r\n";

TEST_F(XcapAuthFixture, ChallengesWithoutStaleNonceAreAnsweredTwiceOnly) {
  ScriptedHttpServer server;
  server.script("/xcap-root/doc", {Step::send(kChallenge)});
  ASSERT_GT(server.start(), 0) << server.describe();
  m_client->sendGet(m_identity, url(server.port(), "/xcap-root/doc"), m_results.get(), 3);
  ASSERT_TRUE(m_results->waitFor(1));
  EXPECT_EQ(m_results->at(0).status, 401);
  EXPECT_EQ(m_results->at(0).userValue, 3);
  // One scripted step serves all three requests. This is an ASSERT because the loop below reads
  // requests 2 and 3; the server counts requests from 1, while Results counts from 0.
  ASSERT_EQ(server.requestCount(), 3);
  EXPECT_EQ(server.request(1).find("Authorization:"), std::string::npos);
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    EXPECT_NE(server.request(n).find("Authorization: Digest username=\"alice\""), std::string::npos);
    EXPECT_NE(server.request(n).find("uri=\"/xcap-root/doc\""), std::string::npos);
  }
}

TEST_F(XcapAuthFixture, WithoutAuthenticationAChallengeEndsAsError) {
  // With authentication switched off the 401 arrives through onXCAPError(), and no second request
  // goes out.
  SAL::ConfigurationStore::setInt("SIP.XCAP.Authentication", 0);
  ScriptedHttpServer server;
  server.script("/xcap-root/doc", {Step::send(kChallenge)});
  ASSERT_GT(server.start(), 0) << server.describe();
  m_client->sendGet(m_identity, url(server.port(), "/xcap-root/doc"), m_results.get(), 4);
  ASSERT_TRUE(m_results->waitFor(1));
  EXPECT_EQ(m_results->at(0).what, "Authenticator could not process authorization information");
  EXPECT_EQ(m_results->at(0).userValue, 4);
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_EQ(server.request(1).find("Authorization:"), std::string::npos);
}

TEST_F(XcapAuthFixture, FailedHeadReachesItsDelegateAndLeavesNothingPending) {
  ScriptedHttpServer server;  // answers 404 to everything
  ASSERT_GT(server.start(), 0) << server.describe();
  m_client->sendHead(m_identity, url(server.port(), "/xcap-root/missing"), m_results.get(), 5);
  ASSERT_TRUE(m_results->waitFor(1));
  EXPECT_EQ(m_results->at(0).what, "response");
  EXPECT_EQ(m_results->at(0).status, 404);
  EXPECT_EQ(m_results->at(0).userValue, 5);
  EXPECT_EQ(m_client->pendingCount(), 0);

  // Nothing listening: the HEAD and a GET end with "Connection failed".
  const int closed = testsupport::freePort(testsupport::PORT_TCP);
  m_client->sendHead(m_identity, url(closed, "/xcap-root/x"), m_results.get(), 6);
  m_client->sendGet(m_identity, url(closed, "/xcap-root/x"), m_results.get(), 7);
  // The count includes the 404 from above, so 3 means that both refused connections have been
  // reported.
  ASSERT_TRUE(m_results->waitFor(3));
  EXPECT_EQ(m_results->at(1).what, "Connection failed");
  EXPECT_EQ(m_results->at(1).userValue, 6);
  EXPECT_EQ(m_results->at(2).what, "Connection failed");
  EXPECT_EQ(m_client->pendingCount(), 0);
}

TEST_F(XcapAuthFixture, IdentityHeaderAndPutContentType) {
  SAL::ConfigurationStore::setInt("XCAP.StripPlusInHeader", 1);
  ScriptedHttpServer server;
  server.script("/xcap-root/doc", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
  ASSERT_GT(server.start(), 0) << server.describe();
  // This identity has no credentials and needs none, as the scripted server answers 200 without a
  // challenge. It is there for its "+", which the setting above removes from the identity header:
  // tel:+4930123456 is sent as tel:4930123456.
  SAL::SmartPtr<SIPStackIdentity> tel;
  tel.attach(new SIPStackIdentityImpl(Uri("tel:+4930123456")));
  TiXmlDocument document;
  document.Parse(kDocument);
  m_client->sendPut(tel, url(server.port(), "/xcap-root/doc"), document, "application/xcap-el+xml",
                    m_results.get());
  ASSERT_TRUE(m_results->waitFor(1));
  EXPECT_EQ(m_results->at(0).status, 200);
  const std::string request = server.request(1);
  EXPECT_NE(request.find("X-3GPP-Intended-Identity: tel:4930123456\r\n"), std::string::npos) << request;
  size_t count = 0;
  // Searching on from at + 1 steps past the match just found; starting at the same place again
  // would loop forever. Counting catches a second Content-Type header that a plain find would
  // miss.
  for (size_t at = request.find("Content-Type:"); at != std::string::npos; at = request.find("Content-Type:", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << request;
  EXPECT_NE(request.find("Content-Type: application/xcap-el+xml\r\n"), std::string::npos) << request;
}

// qop "auth,auth-int": a PUT is answered with auth-int over its body, later
// requests reuse the nonce with the next count and a new client nonce, and a
// stale nonce is answered once with the new one.
TEST_F(XcapAuthFixture, DigestPeerTakesAuthIntCountsAndTheNewNonceAfterStale) {
  DigestPeer peer;
  ASSERT_TRUE(peer.start("auth,auth-int", 2)) << peer.describe();
  TiXmlDocument document;
  document.Parse(kDocument);
  m_client->sendPut(m_identity, url(peer.port(), "/xcap-root/doc"), document, "application/resource-lists+xml",
                    m_results.get());
  // Each result is awaited before the next request is sent, so the nonce counts listed below come
  // in a fixed order.
  ASSERT_TRUE(m_results->waitFor(1)) << peer.describe();
  m_client->sendGet(m_identity, url(peer.port(), "/xcap-root/doc"), m_results.get(), 2);
  ASSERT_TRUE(m_results->waitFor(2)) << peer.describe();
  m_client->sendGet(m_identity, url(peer.port(), "/xcap-root/doc"), m_results.get(), 3);
  ASSERT_TRUE(m_results->waitFor(3)) << peer.describe();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m_results->at(i).what, "response");
    EXPECT_EQ(m_results->at(i).status, 200);
  }
  EXPECT_EQ(m_results->at(2).root, "resource-lists");
  // Five requests on the wire for three results. The PUT is challenged and repeated with count 1,
  // and the first GET goes straight out with count 2. The second GET uses count 3, is told that
  // the nonce is stale, and is repeated with the new nonce, whose count starts again at 1.
  const std::vector<std::string> expected = {
      "PUT /xcap-root/doc none qop=- nc=-",
      "PUT /xcap-root/doc ok qop=auth-int nc=00000001",
      "GET /xcap-root/doc ok qop=auth-int nc=00000002",
      "GET /xcap-root/doc stale qop=auth-int nc=00000003",
      "GET /xcap-root/doc ok qop=auth-int nc=00000001",
  };
  EXPECT_EQ(peer.lines(), expected) << peer.describe();
  EXPECT_EQ(m_client->pendingCount(), 0);
}

// A realm holding a quote and a backslash comes as a quoted-string with both
// escaped (RFC 7230 quoted-pair): the challenge is read whole, nonce and
// opaque included, and the answer carries the realm escaped the same way
// and a response over the realm's own text.
TEST_F(XcapAuthFixture, DigestPeerRealmWithEscapedQuoteAndBackslash) {
  DigestPeer peer;
  // The realm's own text is ex"am\ple; the doubled backslash here is C++ escaping.
  ASSERT_TRUE(peer.start("auth", 0, std::string(), "application/xml", "ex\"am\\ple")) << peer.describe();
  m_client->sendGet(m_identity, url(peer.port(), "/xcap-root/doc"), m_results.get(), 1);
  ASSERT_TRUE(m_results->waitFor(1)) << peer.describe();
  EXPECT_EQ(m_results->at(0).status, 200) << peer.describe();
  // On the wire the realm reads "ex\"am\\ple". Matching on into the nonce parameter shows that the
  // quoted string ends at the right quote.
  EXPECT_NE(m_results->at(0).authorization.find("realm=\"ex\\\"am\\\\ple\", nonce=\""), std::string::npos)
      << m_results->at(0).authorization;
  const std::vector<std::string> expected = {"GET /xcap-root/doc none qop=- nc=-",
                                             "GET /xcap-root/doc ok qop=auth nc=00000001"};
  EXPECT_EQ(peer.lines(), expected) << peer.describe();
  EXPECT_EQ(m_client->pendingCount(), 0);
}

}  // namespace
