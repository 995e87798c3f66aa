// The XCAP client against kamailio's xcap_server (xhttp, documents in SQLite).
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "HttpTestSupport.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/XCAPClient.h"
#include "support/ExternalProgram.h"
#include "support/RunProgram.h"

using SIP::HTTPMessage;

namespace {

class DocumentClient : public SIP::XCAPClient {
 public:
  using SIP::XCAPClient::XCAPClient;
  void HeadSucceeded(const SIP::Uri&, HTTPMessage& response, HTTPMessage&) override { add("HEAD", response, ""); }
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
  bool waitFor(int n) {
    return testsupport::waitUntil([&] {
      std::lock_guard<std::mutex> g(m_mutex);
      return int(m_results.size()) >= n;
    }, 10000);
  }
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

const char kConfig[] = R"CFG(#!KAMAILIO
debug=2
log_stderror=yes
children=1
tcp_children=1
listen=tcp:127.0.0.1:@PORT@
tcp_accept_no_cl=yes
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "xhttp.so"
loadmodule "db_sqlite.so"
loadmodule "xcap_server.so"
modparam("xcap_server", "db_url", "sqlite:///@DIR@/xcap.db")
request_route {
  drop;
}
event_route[xhttp:request] {
  if ($hu =~ "^/xcap-root/") {
    set_reply_close();
    set_reply_no_connect();
    $var(uri) = $hdr(X-3GPP-Intended-Identity);
    switch ($rm) {
      case "PUT":
        xcaps_put("$var(uri)", "$hu", "$rb");
        exit;
      case "GET":
        xcaps_get("$var(uri)", "$hu");
        exit;
      case "DELETE":
        xcaps_del("$var(uri)", "$hu");
        exit;
    }
  }
  xhttp_reply("404", "Not Found", "text/plain", "none");
}
)CFG";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class XCAPKamailioTest : public httptest::TransportFixture {};

TEST_F(XCAPKamailioTest, PutGetDeleteOfAResourceList) {
  SIP::XCAPClient::registerAuids();
  testsupport::ExternalProgram kamailio;
  const std::string dir = kamailio.dir().path();
  // The document table and its version row, in one SQLite file.
  std::string schema = testsupport::readFile("/usr/share/kamailio/db_sqlite/standard-create.sql");
  const std::string presence = testsupport::readFile("/usr/share/kamailio/db_sqlite/presence-create.sql");
  schema += presence.substr(presence.find("CREATE TABLE xcap"));
  testsupport::writeFile(dir + "/schema.sql", schema);
  testsupport::Redirect redirect;
  redirect.input = dir + "/schema.sql";
  ASSERT_EQ(testsupport::runProgram({"sqlite3", dir + "/xcap.db"}, nullptr, redirect), 0);

  const int port = kamailio.startWithPort(
      [&](int p) {
        testsupport::writeFile(dir + "/kamailio.cfg",
                               replaceAll(replaceAll(kConfig, "@PORT@", std::to_string(p)), "@DIR@", dir));
        return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                        dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
      },
      [](int p) { return testsupport::tcpPortOpen(p); }, testsupport::PORT_TCP, 15000, dir);
  ASSERT_NE(port, 0) << kamailio.describe();

  const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/xcap-root/";
  SAL::SmartPtr<DocumentClient> client;
  client.attach(new DocumentClient(SIP::HttpUri(root.c_str()), m_transport.get()));
  const aString xui("sip:alice@example.com");
  SIP::XCAPUri uri(aString("resource-lists"), SIP::HttpUri(root.c_str()), xui);

  TiXmlDocument document;
  document.Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
      "<list name=\"friends\"><entry uri=\"sip:bob@example.com\"/></list></resource-lists>");
  client->sendPut(xui, uri.getUri(), aString(), document, aString(), aString());
  client->sendGet(xui, uri.getUri(), aString(), aString());
  client->sendDelete(xui, uri.getUri(), aString(), aString());
  client->sendGet(xui, uri.getUri(), aString(), aString());
  ASSERT_TRUE(client->waitFor(4)) << kamailio.describe();

  EXPECT_EQ(client->result(0).what, "PUT") << client->result(0).status << kamailio.describe();
  EXPECT_EQ(client->result(0).status, 200);
  EXPECT_EQ(client->result(1).what, "GET") << client->result(1).status;
  EXPECT_NE(client->result(1).text.find("<entry uri=\"sip:bob@example.com\" />"), std::string::npos)
      << client->result(1).text;
  EXPECT_EQ(client->result(2).what, "DELETE") << client->result(2).status;
  EXPECT_EQ(client->result(3).what, "GET-FAILED");
  EXPECT_EQ(client->result(3).status, 404);
  client->quit();
}

}  // namespace
