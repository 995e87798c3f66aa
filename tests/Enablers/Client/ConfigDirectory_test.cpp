// The configuration directory fetch against a scripted HTTPS directory
// (python3 with a certificate of the test CA): directory records, JSON
// configuration sets written into the store, retries over the servers, and
// the settings-only, https-only server list.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/ConfigLoaderImpl.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SequenceHttpServer.h"
#include "support/LogCapture.h"
#include "support/TestCa.h"

namespace {

using clienttest::SequenceHttpServer;
using SAL::aString;
using SAL::ConfigurationStore;

// Both callbacks append under m and then wake waitFor, so a test can block until the loader has
// reported. Tests read the two vectors without the lock once waitFor has returned, which holds
// only while no further callback is due.
class Outcomes : public ConfigLoaderListener {
 public:
  void onConfigResult(int result) override {
    std::lock_guard<std::mutex> g(m);
    results.push_back(result);
    cv.notify_all();
  }
  void onConfigDirectory(const aString& mccMnc, const aString& value, bool isServer, const aString& eula) override {
    std::lock_guard<std::mutex> g(m);
    // The texts are copied into std::string, so a record stays readable after the callback's
    // arguments are gone.
    directory.push_back({mccMnc.c_str(), value.c_str(), isServer, eula.c_str()});
    cv.notify_all();
  }
  // n is the total of results and directory records since this listener was created, not the
  // number still to come. After two directory records, the next outcome is awaited with
  // waitFor(3). Answers false when the time runs out first.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> g(m);
    // Generous: on a loaded machine a TLS handshake may outlast a request's
    // time-out and be retried 5 s later.
    return cv.wait_for(g, std::chrono::seconds(60), [&] { return int(results.size() + directory.size()) >= n; });
  }
  struct Record {
    std::string mccMnc, value;
    bool isServer;
    std::string eula;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> results;
  std::vector<Record> directory;
};

class ConfigDirectoryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The CA certificate goes into the certificate store before any
  // fetch, so both servers' chains lead to a known issuer. The two servers share one private key,
  // and start() answering 0 counts as a failure.
  static void SetUpTestSuite() {
    s_ca = std::make_unique<testsupport::TestCa>("RCSE Directory Test CA", true, "rcse-directory");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
    // Starting python is slow on a loaded machine: one server per
    // certificate serves every test, answering by request number.
    s_trusted = std::make_unique<SequenceHttpServer>();
    ASSERT_NE(s_trusted->start(s_ca->file("srv.pem"), s_ca->file("srv.key")), 0) << s_trusted->describe();
    s_expired = std::make_unique<SequenceHttpServer>();
    ASSERT_NE(s_expired->start(s_ca->file("expired.pem"), s_ca->file("srv.key")), 0) << s_expired->describe();
  }
  // The servers go before the CA object, because they were started with its certificate and key
  // files.
  static void TearDownTestSuite() {
    s_trusted.reset();
    s_expired.reset();
    s_ca.reset();
  }
  // The stored MCC/MNC becomes the last path segment of each directory request. Loader and
  // listener are new for every test, so the counts in Outcomes start at zero, while the servers'
  // request counts run on.
  void SetUp() override {
    RcseStack::StoreMccMnc("00101");
    m_loader.attach(new ConfigLoaderImpl);
    m_outcomes.attach(new Outcomes);
    m_loader->setHandler(m_outcomes.get());
  }
  // The loader is stopped before its reference is dropped. Removing the URL key and the MCC/MNC
  // afterwards keeps one test's server list from reaching the next.
  void TearDown() override {
    m_loader->stop();
    m_loader.clear();
    RcseStack::Reset();
    ConfigurationStore::remove(ConfigLoaderImpl::kDirectoryUrlKey);
  }
  // Scripts the trusted server's next answers (in request order) and
  // answers the number of its first request to come.
  static int next(SequenceHttpServer& server, const std::vector<std::string>& answers) {
    // Requests are numbered from 1 across all tests. With five requests served so far, two answers
    // are scripted for requests 6 and 7, and 6 is returned. Call it before the fetch starts and
    // with no other request under way, or the numbers shift.
    const int first = server.requestCount() + 1;
    for (size_t i = 0; i < answers.size(); ++i) server.script(first + int(i), answers[i]);
    return first;
  }
  // The path must end with a slash, since the loader puts the MCC/MNC right behind it:
  // "/services/directory/" is requested as "/services/directory/00101".
  static std::string base(const SequenceHttpServer& server, const char* path = "/services/directory/") {
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  static std::string json(const std::string& body) {
    return SequenceHttpServer::response("200 OK", "Content-Type: application/json\r\n", body);
  }

  static std::unique_ptr<testsupport::TestCa> s_ca;
  static std::unique_ptr<SequenceHttpServer> s_trusted;
  static std::unique_ptr<SequenceHttpServer> s_expired;
  SAL::SmartPtr<ConfigLoaderImpl> m_loader;
  SAL::SmartPtr<Outcomes> m_outcomes;
};

std::unique_ptr<testsupport::TestCa> ConfigDirectoryTest::s_ca;
std::unique_ptr<SequenceHttpServer> ConfigDirectoryTest::s_trusted;
std::unique_ptr<SequenceHttpServer> ConfigDirectoryTest::s_expired;

// One answer covers each kind of JSON value: 3.7 is cut to 3, true and false become 1 and 0, and
// members of nested objects are stored under their own names without a prefix for the parent.
// Arrays and null write nothing.
TEST_F(ConfigDirectoryTest, ConfigurationSetIsWrittenIntoTheStore) {
  const int n = next(*s_trusted, {json("{\"Dir.Test.Url\":\"acs.example.net\",\"Dir.Test.Expires\":3.7,\"Dir.Test.Flag\":true,"
                        "\"Dir.Test.Off\":false,\"inner\":{\"Dir.Test.Inner\":\"v\",\"deeper\":{\"Dir.Test.Deep\":2}},"
                        "\"Dir.Test.Password\":\"hunter2\",\"dir.test.channel.loglevel\":\"DEBUG\","
                        "\"Dir.Test.List\":[1,2],\"Dir.Test.Null\":null}")});
  ConfigurationStore::setString(ConfigLoaderImpl::kDirectoryUrlKey, base(*s_trusted).c_str());
  // The channel starts at ERROR, so the DEBUG level checked at the end can only come from the
  // fetched loglevel key. It shows that such a key changes the running logger as well as the
  // store.
  SAL::Logger::setLevel(SAL::Logger::getLogger("dir.test.channel"), SAL::LOG_ERROR);
  testsupport::LogCapture keys("ConfigLoader");

  // 1 means that the fetch was started. Its outcome comes later through the listener.
  EXPECT_EQ(m_loader->fetchDirectory(), 1);
  ASSERT_TRUE(m_outcomes->waitFor(1)) << s_trusted->describe();
  ASSERT_EQ(m_outcomes->results.size(), 1u);
  EXPECT_EQ(m_outcomes->results[0], ConfigLoaderImpl::kDirectoryApplied);
  // rfind with position 0 looks only at the start of the text, so this compares the request line
  // and ignores the headers after it.
  EXPECT_EQ(s_trusted->request(n).rfind("GET /services/directory/00101 HTTP/1.1\r\n", 0), 0u)
      << s_trusted->request(n);

  EXPECT_EQ(ConfigurationStore::getString("Dir.Test.Url", ""), "acs.example.net");
  EXPECT_EQ(ConfigurationStore::getInt("Dir.Test.Expires", 0), 3);
  EXPECT_EQ(ConfigurationStore::getInt("Dir.Test.Flag", 0), 1);
  // The default 7 differs from the expected 0, so a key that was never written cannot pass for a
  // stored false.
  EXPECT_EQ(ConfigurationStore::getInt("Dir.Test.Off", 7), 0);
  EXPECT_EQ(ConfigurationStore::getString("Dir.Test.Inner", ""), "v");
  EXPECT_EQ(ConfigurationStore::getInt("Dir.Test.Deep", 0), 2);
  EXPECT_EQ(ConfigurationStore::getString("Dir.Test.Password", ""), "hunter2");
  EXPECT_EQ(ConfigurationStore::getString("dir.test.channel.loglevel", ""), "DEBUG");
  EXPECT_FALSE(ConfigurationStore::isSet("Dir.Test.List"));
  EXPECT_FALSE(ConfigurationStore::isSet("Dir.Test.Null"));
  EXPECT_EQ(SAL::Logger::getLogger("dir.test.channel")->getLevel(), SAL::LOG_DEBUG);

  // Every key is logged, a secret's value masked.
  EXPECT_TRUE(keys.contains("Dir.Test.Url = acs.example.net"));
  EXPECT_TRUE(keys.contains("Dir.Test.Expires = 3"));
  EXPECT_TRUE(keys.contains("Dir.Test.Password = ****"));
  // Searches the whole capture, so the value must not turn up in any other line of this channel
  // either.
  EXPECT_EQ(keys.all().find("hunter2"), std::string::npos);

  // TearDown removes only the directory URL, so the keys this answer wrote are taken out of the
  // shared store here.
  for (const char* key : {"Dir.Test.Url", "Dir.Test.Expires", "Dir.Test.Flag", "Dir.Test.Off", "Dir.Test.Inner",
                          "Dir.Test.Deep", "Dir.Test.Password", "dir.test.channel.loglevel"})
    ConfigurationStore::remove(key);
}

// A small object with "acs" or "config" is handed to onConfigDirectory instead of being stored.
// "acs" gives isServer true and "config" gives false, and a missing "eula" arrives as an empty
// string.
TEST_F(ConfigDirectoryTest, DirectoryRecordsGoToTheListener) {
  struct Case {
    const char* body;
    const char* value;
    bool isServer;
    const char* eula;
  } cases[] = {
      {"{\"acs\":\"acs.example.net\",\"eula\":\"Terms apply\"}", "acs.example.net", true, "Terms apply"},
      {"{\"config\":\"profile-a\"}", "profile-a", false, ""},
  };
  // Runs on across the cases and the configuration set below, because waitFor takes a total.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    next(*s_trusted, {json(c.body)});
    ConfigurationStore::setString(ConfigLoaderImpl::kDirectoryUrlKey, base(*s_trusted).c_str());
    EXPECT_EQ(m_loader->fetchDirectory(), 1);
    ASSERT_TRUE(m_outcomes->waitFor(++n));
    ASSERT_EQ(m_outcomes->directory.size(), size_t(n));
    const Outcomes::Record& r = m_outcomes->directory.back();
    EXPECT_EQ(r.mccMnc, "00101");
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.isServer, c.isServer);
    EXPECT_EQ(r.eula, c.eula);
  }
  // A directory record is the whole outcome of its fetch: no onConfigResult call comes with it.
  EXPECT_TRUE(m_outcomes->results.empty());

  // Three members, one of them "config": a configuration set.
  next(*s_trusted, {json("{\"config\":\"x\",\"Dir.Test.A\":\"1\",\"Dir.Test.B\":\"2\"}")});
  ConfigurationStore::setString(ConfigLoaderImpl::kDirectoryUrlKey, base(*s_trusted).c_str());
  m_loader->fetchDirectory();
  ASSERT_TRUE(m_outcomes->waitFor(++n));
  ASSERT_EQ(m_outcomes->results.size(), 1u);
  EXPECT_EQ(m_outcomes->results[0], 0);
  // Here "config" is an ordinary key and lands in the store, unlike the single-member answer
  // above, which became a record.
  EXPECT_EQ(ConfigurationStore::getString("config", ""), "x");
  for (const char* key : {"config", "Dir.Test.A", "Dir.Test.B"}) ConfigurationStore::remove(key);
}

// Each server is asked once, in list order. The first 500 schedules the next server a second
// later. The second 500 finds no server left and ends the fetch with a single result.
TEST_F(ConfigDirectoryTest, ServerErrorMovesToTheNextServerThenFails) {
  const std::string error = SequenceHttpServer::response("500 Internal Server Error", "", "");
  const int n = next(*s_trusted, {error, error});
  // The entries are separated by a comma and a blank, so this also covers a list with blanks
  // between its URLs.
  const std::string urls = base(*s_trusted, "/first/") + ", " + base(*s_trusted, "/second/");
  ConfigurationStore::setString(ConfigLoaderImpl::kDirectoryUrlKey, urls.c_str());
  testsupport::LogCapture log("client.configloader");
  const auto start = std::chrono::steady_clock::now();
  m_loader->fetchDirectory();
  ASSERT_TRUE(m_outcomes->waitFor(1));
  // Only a lower bound is checked, so a slow machine cannot fail it. The 50 ms below the
  // one-second delay leave room for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  EXPECT_EQ(m_outcomes->results[0], ConfigLoaderImpl::kDirectoryFailed);
  EXPECT_EQ(s_trusted->request(n).rfind("GET /first/00101 ", 0), 0u) << s_trusted->request(n);
  EXPECT_EQ(s_trusted->request(n + 1).rfind("GET /second/00101 ", 0), 0u) << s_trusted->request(n + 1);
  // The exact count shows that no third request followed and that the list is not started over.
  EXPECT_EQ(s_trusted->requestCount(), n + 1);
  EXPECT_TRUE(log.contains("Config server returned 500 - retrying in 1 sec"));
  EXPECT_TRUE(log.contains("Directory query returned 500 - aborting"));
}

// Each of these answers ends the fetch with one result, with only one server in the list. A
// top-level array and broken JSON both count as failed, while status 451 has a result of its own.
TEST_F(ConfigDirectoryTest, AnswersThatEndTheFetch) {
  struct Case {
    std::string answer;
    bool expiredCertificate;
    int result;
  } cases[] = {
      {json("[1,2]"), false, ConfigLoaderImpl::kDirectoryFailed},
      {json("{not json"), false, ConfigLoaderImpl::kDirectoryFailed},
      {SequenceHttpServer::response("451 Unavailable For Legal Reasons", "", ""), false,
       ConfigLoaderImpl::kDirectoryLegal},
      {json("{}"), true, ConfigLoaderImpl::kDirectoryCertificate},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The answer scripted for the expired server is valid JSON with status 200, so the certificate
    // result can come only from the certificate.
    SequenceHttpServer& server = c.expiredCertificate ? *s_expired : *s_trusted;
    next(server, {c.answer});
    ConfigurationStore::setString(ConfigLoaderImpl::kDirectoryUrlKey, base(server).c_str());
    m_loader->fetchDirectory();
    ASSERT_TRUE(m_outcomes->waitFor(++n));
    ASSERT_EQ(m_outcomes->results.size(), size_t(n));
    EXPECT_EQ(m_outcomes->results.back(), c.result);
  }
}

// A listener that answers a failed fetch by starting the next one at once
// (from inside the callback) must get that fetch's result too.
class Restarter : public Outcomes {
 public:
  void onConfigResult(int result) override {
    // Records the result first. The base method has released m when it returns, so a nested fetch
    // that reports at once can enter this callback again without a deadlock.
    Outcomes::onConfigResult(result);
    // Counts down so the chain ends: with restarts at 1 the first result starts one more fetch,
    // and a second result would start none.
    if (restarts-- > 0) {
      ConfigurationStore::setString(ConfigLoaderImpl::kDirectoryUrlKey, url.c_str());
      loader->fetchDirectory();
    }
  }
  // Not owned. The fixture keeps the loader alive until TearDown.
  ConfigLoaderImpl* loader = nullptr;
  std::string url;
  int restarts = 1;
};

TEST_F(ConfigDirectoryTest, FetchStartedFromTheListenerEnds) {
  SAL::SmartPtr<Restarter> restarter;
  restarter.attach(new Restarter);
  restarter->loader = m_loader.get();
  restarter->url = base(*s_trusted);
  m_loader->setHandler(restarter.get());
  next(*s_trusted, {json("{\"config\":\"profile-b\"}")});
  // No server set: the synchronous failure, then the restarted fetch.
  ConfigurationStore::remove(ConfigLoaderImpl::kDirectoryUrlKey);
  // The callback runs inside this call and starts the second fetch there, yet the outer call still
  // returns its own failure.
  EXPECT_EQ(m_loader->fetchDirectory(), ConfigLoaderImpl::kDirectoryFailed);
  // Two outcomes in all: the recorded failure and the directory record of the restarted fetch.
  ASSERT_TRUE(restarter->waitFor(2));
  ASSERT_EQ(restarter->results.size(), 1u);
  EXPECT_EQ(restarter->results[0], ConfigLoaderImpl::kDirectoryFailed);
  ASSERT_EQ(restarter->directory.size(), 1u);
  EXPECT_EQ(restarter->directory[0].value, "profile-b");
}

TEST_F(ConfigDirectoryTest, ServersComeOnlyFromHttpsSettings) {
  testsupport::LogCapture log("client.configloader");
  // No setting: nothing is built in, nothing is sent.
  ConfigurationStore::remove(ConfigLoaderImpl::kDirectoryUrlKey);
  EXPECT_EQ(m_loader->fetchDirectory(), ConfigLoaderImpl::kDirectoryFailed);
  ASSERT_EQ(m_outcomes->results.size(), 1u);
  EXPECT_EQ(m_outcomes->results[0], ConfigLoaderImpl::kDirectoryFailed);

  // A plain-http directory could rewrite the configuration: refused.
  const int before = s_trusted->requestCount();
  ConfigurationStore::setString(
      ConfigLoaderImpl::kDirectoryUrlKey,
      ("http://127.0.0.1:" + std::to_string(s_trusted->port()) + "/services/directory/").c_str());
  EXPECT_EQ(m_loader->fetchDirectory(), ConfigLoaderImpl::kDirectoryFailed);
  EXPECT_TRUE(log.contains("not an https URL"));
  EXPECT_EQ(m_outcomes->results.back(), ConfigLoaderImpl::kDirectoryFailed);
  // Gives a request sent by mistake time to reach the server before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s_trusted->requestCount(), before);

  // No MCC/MNC: -7.
  RcseStack::StoreMccMnc("");
  ASSERT_TRUE(SAL::Device::getMccMnc().isEmpty());
  // The store still holds the http URL, so this also shows that a missing MCC/MNC decides the
  // result ahead of the server list.
  EXPECT_EQ(m_loader->fetchDirectory(), ConfigLoaderImpl::kDirectoryNoMccMnc);
  EXPECT_EQ(m_outcomes->results.back(), ConfigLoaderImpl::kDirectoryNoMccMnc);
}

TEST(ConfigDirectoryJson, DepthLimit) {
  // Objects are applied down to eight levels below the top.
  std::string text = "{";
  // Each round opens one more nested object: l1 holds Dir.Depth.1 and l2, l2 holds Dir.Depth.2 and
  // l3, and so on. Dir.Depth.8 therefore sits eight levels below the top.
  for (int i = 1; i <= 10; ++i) text += "\"l" + std::to_string(i) + "\":{\"Dir.Depth." + std::to_string(i) + "\":1,";
  text += "\"x\":0";
  for (int i = 1; i <= 10; ++i) text += "}";
  text += "}";
  json::value v;
  ASSERT_TRUE(v.parse(text.c_str()));
  ConfigLoaderImpl::applyJsonConfiguration(v);
  EXPECT_TRUE(ConfigurationStore::isSet("Dir.Depth.8"));
  // The ninth object is skipped together with everything inside it, while the levels above it stay
  // applied.
  EXPECT_FALSE(ConfigurationStore::isSet("Dir.Depth.9"));
  for (int i = 1; i <= 10; ++i) ConfigurationStore::remove(("Dir.Depth." + std::to_string(i)).c_str());
  ConfigurationStore::remove("x");
}

}  // namespace
