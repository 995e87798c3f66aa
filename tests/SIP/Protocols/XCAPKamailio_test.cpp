// The XCAP client against kamailio's xcap_server (xhttp, documents in SQLite).
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "HttpTestSupport.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/XCAPClient.h"
#include "support/ExternalProgram.h"
#include "support/KamailioXcap.h"
#include "support/RunProgram.h"

using SIP::HTTPMessage;

namespace {

// Sends real HTTP requests through the XCAP client to a kamailio server started by each test, and
// checks the outcomes. The client's overridden callbacks turn successes and failures into entries
// of one list, guarded by a mutex because a test may read it while answers are still arriving. A
// test starts the server, which also sets the root URL and creates the client, then sends, waits
// until the list has grown to the expected length and reads entries by position. Those positions
// hold only if the callbacks come in the order of sending.
class DocumentClient : public SIP::XCAPClient {
 public:
  using SIP::XCAPClient::XCAPClient;
  void HeadSucceeded(const SIP::Uri&, HTTPMessage& response, HTTPMessage&) override { add("HEAD", response, ""); }
  // Prints the parsed document back to text, so a test searches for the printer's spelling of an
  // element and not for the server's layout.
  void GetSucceeded(const SIP::Uri&, TiXmlDocument& document, HTTPMessage& response, HTTPMessage&) override {
    aString text;
    SAL::XmlCompactPrinter printer(text);
    document.Accept(&printer);
    add("GET", response, text.c_str());
  }
  void GetFailed(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("GET-FAILED", response, std::to_string(request.getError()));
  }
  void PutSucceeded(const SIP::Uri&, HTTPMessage& response, HTTPMessage&) override { add("PUT", response, ""); }
  void PutFailed(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("PUT-FAILED", response, std::to_string(request.getError()));
  }
  void DeleteSucceeded(const SIP::Uri&, HTTPMessage& response, HTTPMessage&) override { add("DELETE", response, ""); }
  void DeleteFailed(const SIP::Uri&, HTTPMessage& response, HTTPMessage& request) override {
    add("DELETE-FAILED", response, std::to_string(request.getError()));
  }

  struct Result {
    std::string what;
    int status;
    std::string text;
  };
  // Takes the lock anew for each look, so callbacks can append between looks. It is satisfied by n
  // or more entries, and n counts from the creation of the client, not from the last wait.
  bool waitFor(int n) {
    return testsupport::waitUntil([&] {
      std::lock_guard<std::mutex> g(m_mutex);
      return int(m_results.size()) >= n;
    }, 10000);
  }
  // Returns a copy, since a later push_back may move the entries once the lock is gone. An index
  // that has not been reached throws std::out_of_range from at(), so waitFor has to succeed first.
  Result result(int i) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_results.at(size_t(i));
  }

 private:
  void add(const char* what, HTTPMessage& response, const std::string& text) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_results.push_back(Result{what, response.getStatusCode(), text});
  }
  std::mutex m_mutex;
  std::vector<Result> m_results;
};

class XCAPKamailioTest : public httptest::TransportFixture {
 protected:
  // kamailio's XCAP server, and a document client at its root.
  void startServer() {
    SIP::XCAPClient::registerAuids();
    const int port = kamailio.start();
    // A fatal assertion leaves only this function, not the test. Callers therefore wrap the call
    // in ASSERT_NO_FATAL_FAILURE; without it they would go on to use a client that was never
    // created.
    ASSERT_NE(port, 0) << kamailio.describe();
    root = "http://127.0.0.1:" + std::to_string(port) + "/xcap-root/";
    client.attach(new DocumentClient(SIP::HttpUri(root.c_str()), m_transport.get()));
  }
  testsupport::KamailioXcap kamailio;
  std::string root;
  // Declared after the server, so it is released before the server object is destroyed: members go
  // in reverse order.
  SAL::SmartPtr<DocumentClient> client;
  const aString xui{"sip:alice@example.com"};
};

TEST_F(XCAPKamailioTest, PutGetDeleteOfAResourceList) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  SIP::XCAPUri uri(aString("resource-lists"), SIP::HttpUri(root.c_str()), xui);

  TiXmlDocument document;
  document.Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
      "<list name=\"friends\"><entry uri=\"sip:bob@example.com\"/></list></resource-lists>");
  // The four requests go out without waiting in between, and the checks below take results 0 to 3
  // in this order: the document is stored, read, removed, and then no longer found.
  client->sendPut(xui, uri.getUri(), aString(), document, aString(), aString());
  client->sendGet(xui, uri.getUri(), aString(), aString());
  client->sendDelete(xui, uri.getUri(), aString(), aString());
  client->sendGet(xui, uri.getUri(), aString(), aString());
  ASSERT_TRUE(client->waitFor(4)) << kamailio.describe();

  EXPECT_EQ(client->result(0).what, "PUT") << client->result(0).status << kamailio.describe();
  EXPECT_EQ(client->result(0).status, 200);
  EXPECT_EQ(client->result(1).what, "GET") << client->result(1).status;
  // The text that was sent has no blank before "/>"; the one expected here comes from the compact
  // printer in GetSucceeded.
  EXPECT_NE(client->result(1).text.find("<entry uri=\"sip:bob@example.com\" />"), std::string::npos)
      << client->result(1).text;
  EXPECT_EQ(client->result(2).what, "DELETE") << client->result(2).status;
  EXPECT_EQ(client->result(3).what, "GET-FAILED");
  EXPECT_EQ(client->result(3).status, 404);
  client->quit();
}

// Node selectors whose attribute values hold what a URI path cannot carry
// as it is (a blank, double quotes and brackets after a ";" in the value, a
// "?" that would start a query, a "#" that would start a fragment) still
// select their node: list names with a "; " or a "?" and "#", and a phone
// number entry with URI parameters.
TEST_F(XCAPKamailioTest, NodeSelectorsWithParametersAndBlanksInValues) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  SIP::XCAPUri document(aString("resource-lists"), SIP::HttpUri(root.c_str()), xui);
  TiXmlDocument lists;
  lists.Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
      "<list name=\"Work; Team\"><entry uri=\"sip:carol@example.com\"/></list>"
      "<list name=\"Who? #1\"><entry uri=\"sip:dave@example.com\"/></list>"
      "<list name=\"friends\"><entry uri=\"sip:+4412345@example.com;user=phone\"/></list></resource-lists>");
  client->sendPut(xui, document.getUri(), aString(), lists, aString(), aString());
  ASSERT_TRUE(client->waitFor(1)) << kamailio.describe();
  ASSERT_EQ(client->result(0).what, "PUT") << client->result(0).status << kamailio.describe();

  struct Case {
    const char* list;
    const char* entry;  // null: the list itself
    const char* expected;
  };
  const Case cases[] = {
      {"Work; Team", nullptr, "<entry uri=\"sip:carol@example.com\" />"},
      {"Who? #1", nullptr, "<entry uri=\"sip:dave@example.com\" />"},
      {"friends", "sip:+4412345@example.com;user=phone", "<entry uri=\"sip:+4412345@example.com;user=phone\" />"},
  };
  // Counts the results so far, the PUT being the first. The first case waits for 2 results and
  // reads index 1, the last waits for 4 and reads index 3.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry ? c.entry : c.list);
    SIP::XCAPUri node(aString("resource-lists"), SIP::HttpUri(root.c_str()), xui);
    node.addStep(aString("list"), aString("name"), aString(c.list));
    if (c.entry) node.addStep(aString("entry"), aString("uri"), aString(c.entry));
    client->sendGet(xui, node.getUri(), aString(), aString());
    ASSERT_TRUE(client->waitFor(++n)) << kamailio.describe();
    const DocumentClient::Result r = client->result(n - 1);
    EXPECT_EQ(r.what, "GET") << r.status << " " << r.text;
    EXPECT_NE(r.text.find(c.expected), std::string::npos) << r.text;
  }
  client->quit();
}

}  // namespace
