// Auto-configuration against a scripted server (TLS and plain HTTP on one
// loopback port): first-time provisioning on Wi-Fi with the MSISDN and OTP
// prompts, retries after 503, validation, disabling versions, the end-user
// agreement, and the enciphered store.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/AcsServer.h"
#include "Enablers/Client/impl/MobileTech.h"
#include "Enablers/Client/impl/OperatorTable.h"
#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/DnsCache.h"
#include "SAL/OS/File.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/Dnsmasq.h"
#include "support/ExternalProgram.h"
#include "support/GlueNameServer.h"
#include "support/HostileXml.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace RCS;

namespace {

// Records every report of the auto-configuration object as a text.
class RecordingListener : public SIP::ProvisioningListener {
 public:
  void onProvisioningSucceeded() override { add("succeeded"); }
  void onProvisioningDocument(const TiXmlDocument&) override { add("document"); }
  void onProvisioningFailed(int32_t code, const SIP::ProvisioningMessage&) override {
    add("failed:" + std::to_string(code));
  }
  void showProvisioningEua(const SIP::ProvisioningMessage& m) override {
    add("eua:" + std::string(m.title.c_str()) + "|" + m.text.c_str() + "|" + std::to_string(m.flags));
  }
  void showSystemMessage(const SIP::ProvisioningMessage& m) override { add("system:" + std::string(m.text.c_str())); }
  int32_t isNetworkAccessAvailable(const aString& address, int32_t) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_accessed.push_back(address.c_str());
    return networkAccess.load();
  }
  // Whether network access was asked for the address.
  bool accessed(const std::string& address) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const std::string& a : m_accessed)
      if (a == address) return true;
    return false;
  }
  std::string accessedAll() {
    std::lock_guard<std::mutex> g(m_lock);
    std::string all;
    for (const std::string& a : m_accessed) all += "'" + a + "' ";
    return all;
  }
  void onValidationSucceeded() override { add("validated"); }
  void onValidationFailed(int32_t code, const SIP::ProvisioningMessage&) override {
    add("validationFailed:" + std::to_string(code));
  }
  void onMsisdnRequired(int32_t kind) override { add("msisdn:" + std::to_string(kind)); }
  void onOtpRequired(int32_t value) override {
    add("otp:" + std::to_string(value));
    if (answerOtp) answerOtp(value);
  }
  void onProvisioningTimingOut() override { add("timingOut"); }
  int32_t onOpenWebPage(const aString&, int32_t) override { return 0; }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const std::string& e : m_events)
      if (e == event) return true;
    return false;
  }
  bool waitFor(const std::string& event, int timeoutMs = 15000) {
    return testsupport::waitUntil([&] { return has(event); }, timeoutMs);
  }
  std::string joined() {
    std::string all;
    for (const std::string& e : events()) all += e + " ";
    return all;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.clear();
  }
  // Set before the first request: called from within the OTP callback, as a
  // phone that reads the OTP from an SMS answers at once.
  std::function<void(int32_t)> answerOtp;
  // What isNetworkAccessAvailable answers (1: cellular data available).
  std::atomic<int32_t> networkAccess{0};

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(e);
  }
  std::mutex m_lock;
  std::vector<std::string> m_events;
  std::vector<std::string> m_accessed;
};

constexpr const char* kImsi = "001010000000001";

std::string provisioningDocument(const std::string& version, const std::string& validity,
                                 const std::string& extra = "", bool withToken = true) {
  std::string doc = "<?xml version=\"1.0\"?>\n<wap-provisioningdoc version=\"1.1\">\n"
                    "<characteristic type=\"VERS\"><parm name=\"version\" value=\"" +
                    version + "\"/><parm name=\"validity\" value=\"" + validity + "\"/></characteristic>\n";
  if (withToken) doc += "<characteristic type=\"TOKEN\"><parm name=\"token\" value=\"t1\"/></characteristic>\n";
  doc += extra;
  doc +=
      "<characteristic type=\"APPLICATION\"><parm name=\"AppID\" value=\"ap2001\"/>"
      "<parm name=\"home_network_domain_name\" value=\"test.local\"/>"
      "<characteristic type=\"APPAUTH\"><parm name=\"AuthType\" value=\"Digest\"/>"
      "<parm name=\"UserName\" value=\"sip:+447700900123@test.local\"/>"
      "<parm name=\"UserPwd\" value=\"pw-secret-77\"/><parm name=\"Realm\" value=\"test.local\"/>"
      "</characteristic></characteristic>\n</wap-provisioningdoc>\n";
  return doc;
}

// A document the reader cannot apply (no credentials).
const char kUnusableDocument[] =
    "<wap-provisioningdoc version=\"1.1\"><characteristic type=\"VERS\"><param name=\"version\" value=\"3\"/>"
    "<param name=\"validity\" value=\"86400\"/></characteristic></wap-provisioningdoc>";

std::string sqlite(const std::string& db, const std::string& sql) {
  std::string out;
  testsupport::runProgram({"sqlite3", db, sql}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class AutoconfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("RCSE ACS Test CA", false, "rcse-acs-ca");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }

  void SetUp() override {
    // Log captures come before and go after the threads that log (fixture
    // members outlive TearDown); only the test that reads them has them.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test.find("FirstTime") == 0) {
      m_log = std::make_unique<testsupport::LogCapture>("rcse.autoconfig");
      m_httpLog = std::make_unique<testsupport::LogCapture>(SAL::Logger::getRootLogger());
    } else if (test.find("Hostile") == 0 || test.find("Resolved") == 0) {
      m_log = std::make_unique<testsupport::LogCapture>("rcse.autoconfig");
    }
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::clear();
    RcseStack::Reset();
    RcseStack::StoreIMSI(kImsi);
    RcseStack::StoreMccMnc("00101");
    RcseStack::StoreIMEI("359000000000001");
    RcseStack::StoreHandsetVendor("Acme");
    RcseStack::StoreHandsetModel("X1");
    RcseStack::StoreHandsetSwVersion("5.0");
    RcseStack::StoreHandsetLanguage("en");
    ConfigurationStore::setString("Client.Vendor", "TestVendor");
    ConfigurationStore::setString("Client.Version", "1.0");
    m_queue = SAL::SocketQueuePoll::create();
    m_httpTimers.attach(new SAL::TimerManager());
    m_transport.attach(new SIP::HTTPTransport(m_queue.get(), m_httpTimers.get()));
    m_timers = SAL::TimerManager::createVirtual(SAL::Time::currentTimeMs());
    m_tech.attach(new MobileTechSimple());
    m_tech->setNetworkTechnology(TECH_WIFI, false);
    m_listener.attach(new RecordingListener());
  }

  void TearDown() override {
    if (m_ac) {
      m_ac->quit();
      m_ac->setHandler(nullptr);
      m_ac.clear();
    }
    m_transport->quit();
    m_transport.clear();
    m_httpTimers->quit();
    m_httpTimers.clear();
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
    m_timers->quit();
    m_timers.clear();
    ConfigurationStore::clear();
    RcseStack::Reset();
    unsetenv("RCSE_DATA_ROOT");
  }

  void startServer() {
    ASSERT_NE(m_acs.start(s_ca->file("srv.pem"), s_ca->file("srv.key")), 0) << m_acs.describe();
    ConfigurationStore::setString("RCSe.Autoconfig.URL", ("127.0.0.1:" + std::to_string(m_acs.port())).c_str());
  }

  // A new object bound to the fixture's environment.
  int32_t makeObject() {
    if (m_ac) {
      m_ac->quit();
      m_ac->setHandler(nullptr);
    }
    m_ac.attach(new RcseAutoconfig());
    m_ac->setHandler(m_listener.get());
    RcseAutoconfig::Environment env;
    env.timers = m_timers;
    env.technology = m_tech;
    env.httpTimeoutMs = 10000;
    env.transport = m_transport;
    return m_ac->init(env, nullptr);
  }

  std::string dbPath() const { return m_root.path() + "/local/autoconfig.db3"; }
  int64_t now() const { return m_timers->now(); }
  // Moves the virtual clock on by ms (firing what falls due).
  void advance(int64_t ms) { m_timers->fireDueTimers(m_timers->now() + ms); }

  // First-time provisioning over the cellular network: the plain request,
  // then the HTTPS request answered with the document.
  void provisionOverCellular(const std::string& document) {
    m_tech->setNetworkTechnology(TECH_LTE, false);
    const int base = m_acs.requestCount();
    m_acs.answer(base + 1, acstest::response(200, "OK", {"Set-Cookie: sid=abc; path=/"}, ""));
    m_acs.answer(base + 2, acstest::response(200, "OK", {"Content-Type: text/xml"}, document));
    ASSERT_EQ(makeObject(), 0);
    ASSERT_EQ(m_ac->firstTime(), 0);
    ASSERT_TRUE(m_acs.waitForRequests(base + 2)) << m_acs.describe();
  }

  static testsupport::TestCa* s_ca;
  std::unique_ptr<testsupport::LogCapture> m_log;
  std::unique_ptr<testsupport::LogCapture> m_httpLog;
  testsupport::TempDir m_root{"rcse-acroot"};
  acstest::AcsServer m_acs;
  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SAL::TimerManager> m_httpTimers;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<MobileTechSimple> m_tech;
  SAL::SmartPtr<RecordingListener> m_listener;
  SAL::SmartPtr<RcseAutoconfig> m_ac;
};

testsupport::TestCa* AutoconfigTest::s_ca = nullptr;

// Forced onto the cellular network, the configuration server's name is
// resolved first: the address the answer gives stays in the host cache for
// its record's TTL (1 s here), not longer, so a server that moved is not
// reached at its old address for minutes.
TEST_F(AutoconfigTest, ResolvedServerAddressLeavesTheHostCacheWithItsTtl) {
  testsupport::ExternalProgram dns;
  const int dnsPort = testsupport::startDnsmasq(dns, {"--host-record=acs.autoconfig.test,127.0.0.1"});
  ASSERT_NE(dnsPort, 0) << dns.describe();
  // The look-up goes to the cellular network's name servers: the
  // platform's, read from its resolver configuration.
  const std::string resolvConf = m_root.path() + "/resolv.conf";
  std::ofstream(resolvConf) << "nameserver 127.0.0.1:" << dnsPort << "\n";
  SAL::DNSResolver::setResolvConfPath(resolvConf.c_str());
  SAL::DNSResolver::clearCaches();

  ASSERT_NO_FATAL_FAILURE(startServer());
  ConfigurationStore::setString("RCSe.Autoconfig.URL", ("acs.autoconfig.test:" + std::to_string(m_acs.port())).c_str());
  ConfigurationStore::setInt("RCSe.AutoConfig.TryForce3G", 1);
  m_listener->networkAccess = 1;
  m_tech->setNetworkTechnology(TECH_LTE, false);
  ASSERT_EQ(makeObject(), 0);
  ASSERT_EQ(m_ac->firstTime(), 0);
  SAL::Host cached[4];
  const bool resolved = testsupport::waitUntil([&] {
    return SAL::DnsCache::instance().retrieveCache("acs.autoconfig.test", cached, 4, SAL::DnsCache::FAMILY_ANY) > 0;
  }, 15000);
  EXPECT_TRUE(resolved) << dns.output() << m_log->all();
  // Past the record's TTL the name is asked again rather than answered from
  // the host cache.
  usleep(1500 * 1000);
  EXPECT_EQ(0, SAL::DnsCache::instance().retrieveCache("acs.autoconfig.test", cached, 4, SAL::DnsCache::FAMILY_ANY))
      << cached[0].toString().c_str();
  SAL::DNSResolver::setResolvConfPath(nullptr);
  SAL::DNSResolver::clearCaches();
}

// The configuration server's name resolves to its own address records only.
// An answer without one that carries its name server's address as glue
// (here: the name has no IPv4 address yet) sends nothing to that name
// server and caches nothing; the look-up is retried, and the next answer's
// own address is the one the requests go to and the one cached.
TEST_F(AutoconfigTest, ResolvedServerAddressIsTheNamesOwnNeverItsNameServers) {
  testsupport::GlueNameServer dns;
  const std::string resolvConf = m_root.path() + "/resolv.conf";
  std::ofstream(resolvConf) << "nameserver 127.0.0.1:" << dns.port() << "\n";
  SAL::DNSResolver::setResolvConfPath(resolvConf.c_str());
  SAL::DNSResolver::clearCaches();

  ASSERT_NO_FATAL_FAILURE(startServer());
  ConfigurationStore::setString("RCSe.Autoconfig.URL", ("acs.glue.test:" + std::to_string(m_acs.port())).c_str());
  ConfigurationStore::setInt("RCSe.AutoConfig.TryForce3G", 1);
  m_listener->networkAccess = 1;
  m_tech->setNetworkTechnology(TECH_LTE, false);
  ASSERT_EQ(makeObject(), 0);
  ASSERT_EQ(m_ac->firstTime(), 0);
  ASSERT_TRUE(dns.answer("", nullptr));
  const std::string glue = "10.9.9.53";
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log->contains("Host not found") || m_listener->accessed(glue); },
                                     20000))
      << m_listener->accessedAll() << m_log->all();
  EXPECT_FALSE(m_listener->accessed(glue)) << m_listener->accessedAll();
  SAL::Host cached[4];
  EXPECT_EQ(0, SAL::DnsCache::instance().retrieveCache("acs.glue.test", cached, 4, SAL::DnsCache::FAMILY_ANY))
      << cached[0].toString().c_str();

  // The retry asks the name server again (not the record cache's negative
  // entry of the first answer) and uses the address it gives.
  if (!m_listener->accessed(glue)) {
    SAL::DNSResolver::clearCaches();
    advance(100);
    const uint8_t own[4] = {127, 0, 0, 1};
    ASSERT_TRUE(dns.answer("", own));
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_listener->accessed("127.0.0.1"); }, 20000))
        << m_listener->accessedAll();
    EXPECT_EQ(1, SAL::DnsCache::instance().retrieveCache("acs.glue.test", cached, 4, SAL::DnsCache::FAMILY_ANY));
    EXPECT_EQ("127.0.0.1", std::string(cached[0].toString(false).c_str()));
  }
  SAL::DNSResolver::setResolvConfPath(nullptr);
  SAL::DNSResolver::clearCaches();
}

TEST_F(AutoconfigTest, FirstTimeOnWifiAsksMsisdnAndOtpThenStoresEncipheredDocument) {
  ASSERT_TRUE(m_log && m_httpLog);
  testsupport::LogCapture& log = *m_log;
  testsupport::LogCapture& httpLog = *m_httpLog;
  startServer();
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning", "1");
  ASSERT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->getState(), AC_NEED_FIRST_TIME);
  ASSERT_EQ(m_ac->firstTime(), 0);
  EXPECT_TRUE(m_listener->has("msisdn:0"));
  EXPECT_EQ(m_ac->getState(), AC_NEED_MSISDN);
  EXPECT_EQ(m_acs.requestCount(), 0);

  m_acs.answer(1, acstest::response(200, "OK", {"Set-Cookie: sid=abc"}, ""));
  m_ac->onInputMsisdn(aString("447700900123"), nullptr);
  ASSERT_TRUE(m_listener->waitFor("otp:0")) << m_listener->joined();
  EXPECT_TRUE(m_acs.overTls(1));
  EXPECT_EQ(m_acs.query(1),
            "client_vendor=TestVendor&client_version=1.0&vers=0&terminal_vendor=Acme&terminal_model=X1&"
            "terminal_sw_version=5.0&IMEI=359000000000001&IMSI=001010000000001&msisdn=+447700900123&token=");
  EXPECT_EQ(m_acs.header(1, "Cookie"), "<none>");
  EXPECT_EQ(m_acs.header(1, "User-Agent"), "Fendal Tech RCS");
  EXPECT_EQ(m_ac->getState(), AC_NEED_OTP_FIRST_TIME);
  EXPECT_TRUE(m_ac->isTimerArmed("OTP TIMEOUT"));

  m_acs.answer(2, acstest::response(200, "OK", {"Content-Type: text/xml"}, provisioningDocument("3", "86400")));
  m_ac->onInputOtp(aString("123456"));
  EXPECT_FALSE(m_ac->isTimerArmed("OTP TIMEOUT"));
  ASSERT_TRUE(m_listener->waitFor("succeeded")) << m_listener->joined();
  EXPECT_TRUE(m_acs.overTls(2));
  EXPECT_EQ(m_acs.query(2),
            "client_vendor=TestVendor&client_version=1.0&vers=0&terminal_vendor=Acme&terminal_model=X1&"
            "terminal_sw_version=5.0&IMEI=359000000000001&IMSI=001010000000001&msisdn=+447700900123&OTP=123456&"
            "token=");
  EXPECT_EQ(m_acs.header(2, "Cookie"), "sid=abc");
  EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
  EXPECT_EQ(m_ac->getToken(), "t1");
  EXPECT_TRUE(m_ac->isTimerArmed("EXPIRY"));
  EXPECT_TRUE(m_listener->has("document"));

  EXPECT_EQ(sqlite(dbPath(), "select version,flags from configs"), "3|0");
  const std::string doc = sqlite(dbPath(), "select doc from configs");
  EXPECT_FALSE(doc.empty());
  EXPECT_EQ(doc.find('<'), std::string::npos);
  EXPECT_EQ(doc.find("pw-secret-77"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((m_root.path() + "/local/autoconfig.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // The OTP and the token never show in the log, URLs included.
  EXPECT_FALSE(log->contains("123456")) << log->all();
  EXPECT_FALSE(log->contains("token=t1")) << log->all();
  EXPECT_FALSE(log->contains("pw-secret-77"));
  EXPECT_TRUE(log->contains("OTP=(6 bytes)"));
  EXPECT_FALSE(httpLog->contains("123456")) << httpLog->all();

  // Validation on Wi-Fi with token and MSISDN sends the held version and token.
  m_acs.answer(3, acstest::response(200, "OK", {}, provisioningDocument("3", "7200")));
  ASSERT_EQ(m_ac->validate(), 0);
  ASSERT_TRUE(m_listener->waitFor("validated")) << m_listener->joined();
  EXPECT_EQ(m_acs.query(3),
            "client_vendor=TestVendor&client_version=1.0&vers=3&terminal_vendor=Acme&terminal_model=X1&"
            "terminal_sw_version=5.0&IMEI=359000000000001&IMSI=001010000000001&msisdn=+447700900123&token=t1");
  const int64_t expected = SAL::Time::currentTimeMs() + 7200000;
  const int64_t stored = std::stoll(sqlite(dbPath(), "select validity from configs"));
  EXPECT_LE(stored, expected);
  EXPECT_GT(stored, expected - 20000);
  EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
  EXPECT_FALSE(log->contains("token=t1")) << log->all();
}

// An OTP given from within the callback starts the next request while the
// answer that asked for it is still being handled: that request carries the
// answer's cookies all the same.
TEST_F(AutoconfigTest, OtpAnsweredAtOnceCarriesTheCookiesOfTheAnswerThatAskedForIt) {
  startServer();
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning", "1");
  ASSERT_EQ(makeObject(), 0);
  m_listener->answerOtp = [this](int32_t) { m_ac->onInputOtp(aString("123456")); };
  ASSERT_EQ(m_ac->firstTime(), 0);
  ASSERT_TRUE(m_listener->has("msisdn:0")) << m_listener->joined();
  m_acs.answer(1, acstest::response(200, "OK", {"Set-Cookie: sid=abc"}, ""));
  m_acs.answer(2, acstest::response(200, "OK", {"Content-Type: text/xml"}, provisioningDocument("3", "86400")));
  m_ac->onInputMsisdn(aString("447700900123"), nullptr);
  ASSERT_TRUE(m_listener->waitFor("succeeded")) << m_listener->joined();
  EXPECT_EQ(m_acs.header(1, "Cookie"), "<none>");
  EXPECT_NE(m_acs.query(2).find("OTP=123456"), std::string::npos) << m_acs.query(2);
  EXPECT_EQ(m_acs.header(2, "Cookie"), "sid=abc");
  EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
}

TEST_F(AutoconfigTest, ServiceUnavailableRetriesAfterRetryAfter) {
  startServer();
  m_tech->setNetworkTechnology(TECH_LTE, false);
  m_acs.answer(1, acstest::response(503, "Service Unavailable", {"Retry-After: 16"}, ""));
  m_acs.answer(2, acstest::response(503, "Service Unavailable", {"Retry-After: 0"}, ""));
  m_acs.answer(3, acstest::response(503, "Service Unavailable", {}, ""));
  ASSERT_EQ(makeObject(), 0);
  ASSERT_EQ(m_ac->firstTime(), 0);
  ASSERT_TRUE(m_listener->waitFor("failed:-7")) << m_listener->joined();
  EXPECT_FALSE(m_acs.overTls(1));
  EXPECT_EQ(m_acs.query(1), "");
  EXPECT_TRUE(m_listener->has("timingOut"));
  EXPECT_EQ(m_ac->getState(), AC_NEED_FIRST_TIME);
  ASSERT_TRUE(m_ac->isTimerArmed("RETRY"));
  advance(15999);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_acs.requestCount(), 1);
  m_listener->clear();
  advance(1);
  ASSERT_TRUE(m_acs.waitForRequests(2));
  ASSERT_TRUE(m_listener->waitFor("failed:-7")) << m_listener->joined();
  EXPECT_FALSE(m_listener->has("timingOut"));  // 1 s asks for no delay notice
  advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_acs.requestCount(), 2);
  advance(1);
  ASSERT_TRUE(m_acs.waitForRequests(3));
}

TEST_F(AutoconfigTest, VersionZeroWhileValidatingDeprovisions) {
  startServer();
  ASSERT_NO_FATAL_FAILURE(provisionOverCellular(provisioningDocument("3", "86400")));
  ASSERT_TRUE(m_listener->waitFor("succeeded")) << m_listener->joined();
  EXPECT_FALSE(m_acs.overTls(1));
  EXPECT_TRUE(m_acs.overTls(2));
  EXPECT_EQ(m_acs.header(2, "Cookie"), "sid=abc");
  EXPECT_EQ(m_acs.query(2),
            "client_vendor=TestVendor&client_version=1.0&vers=0&terminal_vendor=Acme&terminal_model=X1&"
            "terminal_sw_version=5.0&IMEI=359000000000001&IMSI=001010000000001");

  m_acs.answer(3, acstest::response(200, "OK", {}, ""));
  m_acs.answer(4, acstest::response(200, "OK", {}, provisioningDocument("0", "0", "", false)));
  ASSERT_EQ(m_ac->validate(), 0);
  ASSERT_TRUE(m_listener->waitFor("failed:-13")) << m_listener->joined();
  EXPECT_EQ(m_ac->getState(), AC_NEED_FIRST_TIME);
  EXPECT_EQ(sqlite(dbPath(), "select version from configs"), "0");
  EXPECT_TRUE(m_ac->getToken().isEmpty());
}

TEST_F(AutoconfigTest, VersionMinusOneDisablesAcrossRestart) {
  startServer();
  ASSERT_NO_FATAL_FAILURE(provisionOverCellular(provisioningDocument("-1", "-1", "", false)));
  ASSERT_TRUE(m_listener->waitFor("failed:-3")) << m_listener->joined();
  EXPECT_EQ(m_ac->getState(), AC_DISABLED_PERMANANTELY);
  EXPECT_EQ(m_ac->firstTime(), -7);
  // A new start reads the stored row: still disabled, nothing is sent.
  ASSERT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->getState(), AC_DISABLED_PERMANANTELY);
  EXPECT_EQ(m_ac->firstTime(), -7);
  EXPECT_EQ(m_acs.requestCount(), 2);
}

// A dormant configuration asks the server with version "-3". A server that
// brings the client back, with a new configuration version or with the one
// kept, has it applied and stored as active, and the client hears that it
// is provisioned (it holds no identity while dormant).
TEST_F(AutoconfigTest, DormantClientBroughtBackByTheServerIsProvisioned) {
  startServer();
  std::string kept = provisioningDocument("3", "86400");
  for (size_t p = 0; (p = kept.find("<parm", p)) != std::string::npos; p += 6) kept.replace(p, 5, "<param");
  TiXmlDocument keptDocument;
  keptDocument.Parse(kept.c_str());
  m_tech->setNetworkTechnology(TECH_LTE, false);
  for (const char* version : {"4", "3"}) {
    SCOPED_TRACE(version);
    RcseAutoconfig::storePersistent(keptDocument, "3", SAL::Time::currentTimeMs() + 86400000, kImsi, 1);
    m_listener->clear();
    ASSERT_EQ(makeObject(), -10);
    ASSERT_EQ(m_ac->getState(), AC_DISABLED_DORMANT);
    EXPECT_EQ(m_ac->wasProvisionedOnce(), 0);
    const int base = m_acs.requestCount();
    m_acs.answer(base + 1, acstest::response(200, "OK", {}, ""));
    m_acs.answer(base + 2, acstest::response(200, "OK", {"Content-Type: text/xml"}, provisioningDocument(version, "86400")));
    ASSERT_EQ(m_ac->firstTime(), 0);
    ASSERT_TRUE(m_acs.waitForRequests(base + 2)) << m_acs.describe();
    EXPECT_NE(m_acs.query(base + 2).find("&vers=-3&"), std::string::npos) << m_acs.query(base + 2);
    ASSERT_TRUE(m_listener->waitFor("succeeded")) << m_listener->joined();
    EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
    EXPECT_EQ(m_ac->wasProvisionedOnce(), 1);
    EXPECT_EQ(sqlite(dbPath(), "select version,flags from configs"), std::string(version) + "|0");
  }
}

// A server that writes its "parm" elements with an end tag (well-formed XML
// for an empty element) is read like one that closes them in the start tag:
// the document is applied, and the one-time-password answer's token found.
TEST_F(AutoconfigTest, ParmElementsWithEndTagsAreReadLikeEmptyOnes) {
  startServer();
  std::string document = provisioningDocument("3", "86400");
  for (size_t p = 0; (p = document.find("/>", p)) != std::string::npos;) document.replace(p, 2, "></parm>");
  ASSERT_NO_FATAL_FAILURE(provisionOverCellular(document));
  ASSERT_TRUE(m_listener->waitFor("succeeded")) << m_listener->joined();
  EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
  EXPECT_EQ(m_ac->getToken(), "t1");
  EXPECT_EQ(sqlite(dbPath(), "select version from configs"), "3");
  EXPECT_EQ(RcseAutoconfig::readBrassomaToken(
                "<x><characteristic type=\"token\"><parm name=\"token\" value=\"bt\"></parm></characteristic></x>"),
            "bt");
}

TEST_F(AutoconfigTest, EndUserAgreementIsStoredUntilAccepted) {
  startServer();
  const std::string msg = "<characteristic type=\"MSG\"><parm name=\"message\" value=\"Hi\"/></characteristic>\n";
  ASSERT_NO_FATAL_FAILURE(provisionOverCellular(provisioningDocument("3", "86400", msg)));
  ASSERT_TRUE(m_listener->waitFor("eua:Service Conditions|Hi|1")) << m_listener->joined();
  EXPECT_FALSE(m_listener->has("succeeded"));
  EXPECT_EQ(m_ac->getState(), AC_NEED_EUA_CONFIRMATION);
  EXPECT_EQ(sqlite(dbPath(), "select version from configs"), "NEED_EUA-3");
  EXPECT_EQ(m_ac->firstTime(), 0);  // shows the agreement again
  m_ac->onEuaAccepted();
  EXPECT_TRUE(m_listener->has("succeeded"));
  EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
  EXPECT_EQ(sqlite(dbPath(), "select version,flags from configs"), "3|0");
}

// A request that needs the MSISDN is not sent without one (-2 reported).
TEST_F(AutoconfigTest, RequestWithoutMsisdnIsNotSent) {
  startServer();
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning", "1");
  ASSERT_EQ(makeObject(), 0);
  ASSERT_EQ(m_ac->firstTime(), 0);
  ASSERT_EQ(m_ac->getCurrentRequest(), AC_REQ_MSISDN);
  m_ac->onTimer(0, nullptr, aString("RETRY"));
  EXPECT_TRUE(m_listener->has("failed:-2")) << m_listener->joined();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_acs.requestCount(), 0);
}

// Cancelling (sign-out while provisioning) leaves nothing armed: no request
// follows the cancelled one.
TEST_F(AutoconfigTest, CancelledRequestArmsNoRetry) {
  startServer();
  m_tech->setNetworkTechnology(TECH_LTE, false);
  m_acs.answer(1, "HOLD");
  ASSERT_EQ(makeObject(), 0);
  ASSERT_EQ(m_ac->firstTime(), 0);
  ASSERT_TRUE(m_acs.waitForRequests(1));
  m_ac->cancelRequest();
  EXPECT_FALSE(m_ac->isTimerArmed("RETRY"));
  EXPECT_EQ(m_timers->getTimerCount(), 0);
  advance(60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_acs.requestCount(), 1);
  EXPECT_EQ(m_ac->getRetryCount(), 0);
}

// A request's failure reported on a socket thread while the owner quits (a
// sign-out as the server's name fails to resolve) arms nothing once quit has
// begun: no retry is left on the timers after quit returns.
TEST_F(AutoconfigTest, FailureReportedWhileQuittingLeavesNoTimer) {
  ConfigurationStore::setString("RCSe.Autoconfig.RetryCount", "1000000000");
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(makeObject(), 0);
    std::atomic<bool> quitDone{false};
    std::atomic<int> reports{0};
    std::thread reporter([&] {
      SIP::HTTPMessage request;
      request.setError(SIP::HTTP_ERROR_NO_ENDPOINT);
      while (!quitDone.load()) {
        m_ac->onHTTPError(request);
        ++reports;
      }
      m_ac->onHTTPError(request);
    });
    while (reports.load() < round % 5) std::this_thread::yield();
    m_ac->quit();
    quitDone = true;
    reporter.join();
    EXPECT_FALSE(m_ac->isTimerArmed("RETRY")) << "round " << round;
    ASSERT_EQ(m_timers->getTimerCount(), 0) << "round " << round;
  }
}

// A stored document that no longer applies is a failure (-2) during
// validation, not a success.
TEST_F(AutoconfigTest, UnusableStoredDocumentFailsValidation) {
  startServer();
  ASSERT_NO_FATAL_FAILURE(provisionOverCellular(provisioningDocument("3", "86400")));
  ASSERT_TRUE(m_listener->waitFor("succeeded")) << m_listener->joined();
  TiXmlDocument bad;
  bad.Parse(kUnusableDocument);
  RcseAutoconfig::storePersistent(bad, "3", SAL::Time::currentTimeMs() + 86400000, kImsi, 0);

  // The server fails while validating: the stored document would be used.
  m_acs.answer(0, acstest::response(503, "Service Unavailable", {"Retry-After: 1"}, ""));
  m_listener->clear();
  ASSERT_EQ(m_ac->validate(), 0);
  ASSERT_TRUE(m_listener->waitFor("validationFailed:-2")) << m_listener->joined();
  EXPECT_FALSE(m_listener->has("validated"));
  EXPECT_EQ(m_ac->getState(), AC_DISABLED_TEMPORARILY);

  // Wi-Fi without Wi-Fi provisioning and without token: the stored document
  // alone would be used.
  ASSERT_EQ(makeObject(), 0);  // the stored document does not apply: first time
  EXPECT_EQ(m_ac->getState(), AC_NEED_FIRST_TIME);
  m_ac->quit();
  m_ac->setHandler(nullptr);
  m_ac.clear();
}

TEST_F(AutoconfigTest, UnusableStoredDocumentFailsOfflineValidation) {
  // Applied first from a good document (no network), then replaced in the store.
  m_tech->setNetworkTechnology(TECH_WIFI, false);
  ASSERT_EQ(makeObject(), 0);
  TiXmlDocument good;
  std::string text = provisioningDocument("3", "86400", "", false);
  for (size_t p = 0; (p = text.find("<parm", p)) != std::string::npos; p += 6) text.replace(p, 5, "<param");
  good.Parse(text.c_str());
  m_ac->onResponse(good);
  ASSERT_TRUE(m_listener->has("succeeded")) << m_listener->joined();
  ASSERT_TRUE(m_ac->getToken().isEmpty());
  TiXmlDocument bad;
  bad.Parse(kUnusableDocument);
  RcseAutoconfig::storePersistent(bad, "3", SAL::Time::currentTimeMs() + 86400000, kImsi, 0);
  m_listener->clear();
  EXPECT_EQ(m_ac->validate(), -6);
  EXPECT_TRUE(m_listener->has("validationFailed:-2")) << m_listener->joined();
  EXPECT_FALSE(m_listener->has("validated"));
}

// Column updates wait for a writer that holds the database for 200 ms.
TEST_F(AutoconfigTest, UpdatesWaitForBusyDatabase) {
  TiXmlDocument doc;
  doc.Parse(kUnusableDocument);
  RcseAutoconfig::storePersistent(doc, "3", 1234, kImsi, 1);
  ASSERT_EQ(sqlite(dbPath(), "select version,validity,flags from configs"), "3|1234|1");

  for (int round = 0; round < 2; ++round) {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    if (round == 0)
      RcseAutoconfig::updatePersistent(kImsi, "7");
    else
      RcseAutoconfig::updateValidity(kImsi, -2);
    release.join();
    sqlite3_close(holder);
  }
  EXPECT_EQ(sqlite(dbPath(), "select version,validity,flags from configs"), "7|-2|0");
}

TEST_F(AutoconfigTest, StoreRoundTripAndKeyRules) {
  TiXmlDocument doc;
  doc.Parse(kUnusableDocument);
  int64_t validity = 0;
  aString version;
  int32_t flags = 0;
  TiXmlDocument loaded;
  EXPECT_FALSE(RcseAutoconfig::loadPersistent(kImsi, loaded, validity, version, flags));

  RcseAutoconfig::storePersistent(doc, "NEED_EUA-12", 99, kImsi, 0);
  RcseAutoconfig::storePersistent(doc, "5", 42, kImsi, 1);
  EXPECT_EQ(sqlite(dbPath(), "select count(*) from configs"), "1");
  ASSERT_TRUE(RcseAutoconfig::loadPersistent(kImsi, loaded, validity, version, flags));
  EXPECT_EQ(validity, 42);
  EXPECT_EQ(version, "5");
  EXPECT_EQ(flags, 1);
  ASSERT_NE(loaded.RootElement(), nullptr);
  EXPECT_STREQ(loaded.RootElement()->Value(), "wap-provisioningdoc");

  // Two stores of one document give different ciphertexts (fresh IV).
  const std::string first = sqlite(dbPath(), "select doc from configs");
  RcseAutoconfig::storePersistent(doc, "5", 42, kImsi, 1);
  EXPECT_NE(sqlite(dbPath(), "select doc from configs"), first);

  // A tampered row does not load.
  std::string tampered = first;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  sqlite(dbPath(), "update configs set doc='" + tampered + "'");
  EXPECT_FALSE(RcseAutoconfig::loadPersistent(kImsi, loaded, validity, version, flags));

  // Without a usable key nothing is stored, never plain XML.
  const std::string key = m_root.path() + "/local/autoconfig.key";
  testsupport::writeFile(key, "short");
  RcseAutoconfig::storePersistent(doc, "6", 1, "001019999999999", 0);
  EXPECT_EQ(sqlite(dbPath(), "select count(*) from configs where imsi='001019999999999'"), "0");
  EXPECT_EQ(sqlite(dbPath(), "select count(*) from configs where doc like '%<%'"), "0");
}

TEST_F(AutoconfigTest, DatabaseWithoutFlagsColumnGetsIt) {
  ASSERT_TRUE(SAL::File::getAppDocumentsFolderUTF8().getLength() > 0);
  sqlite(dbPath(), "CREATE TABLE configs (imsi TEXT PRIMARY KEY, version INTEGER, validity TEXT, doc TEXT);");
  TiXmlDocument doc;
  doc.Parse(kUnusableDocument);
  RcseAutoconfig::storePersistent(doc, "4", 10, kImsi, 0);
  EXPECT_EQ(sqlite(dbPath(), "select version,flags from configs"), "4|0");
}

TEST_F(AutoconfigTest, StoredStatesAndTimers) {
  TiXmlDocument doc;
  std::string text = provisioningDocument("3", "86400", "", true);
  for (size_t p = 0; (p = text.find("<parm", p)) != std::string::npos; p += 6) text.replace(p, 5, "<param");
  doc.Parse(text.c_str());

  RcseAutoconfig::storePersistent(doc, "3", -1, kImsi, 0);
  EXPECT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->getState(), AC_DISABLED_PERMANANTELY);
  EXPECT_EQ(m_ac->firstTime(), -7);

  RcseAutoconfig::storePersistent(doc, "-2", 0, kImsi, 0);
  EXPECT_EQ(makeObject(), -9);
  EXPECT_EQ(m_ac->getState(), AC_DISABLED_RETRY_ON_USER_ACTION);
  EXPECT_EQ(m_ac->firstTime(), -9);
  m_ac->resetDisabled();
  EXPECT_EQ(sqlite(dbPath(), "select version from configs"), "0");
  EXPECT_EQ(m_ac->getState(), AC_NEED_FIRST_TIME);

  RcseAutoconfig::storePersistent(doc, "NEED_EUA-3", SAL::Time::currentTimeMs() + 100000, kImsi, 0);
  EXPECT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->getState(), AC_NEED_FIRST_TIME);

  // Expired: validation needed, no expiry timer; with "Once" it stays valid.
  RcseAutoconfig::storePersistent(doc, "3", SAL::Time::currentTimeMs() - 1000, kImsi, 0);
  EXPECT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->getState(), AC_NEED_VALIDATION);
  EXPECT_FALSE(m_ac->isTimerArmed("EXPIRY"));
  ConfigurationStore::setString("RCSe.Autoconfig.Once", "1");
  EXPECT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
  ConfigurationStore::remove("RCSe.Autoconfig.Once");

  // Thirty seconds ahead arms the expiry for a minute.
  RcseAutoconfig::storePersistent(doc, "3", SAL::Time::currentTimeMs() + 30000, kImsi, 0);
  EXPECT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->getState(), AC_VALID_CONFIG);
  EXPECT_TRUE(m_ac->isTimerArmed("EXPIRY"));
  EXPECT_EQ(m_ac->getToken(), "t1");
  EXPECT_EQ(m_ac->getMsisdn(), "");

  // Dormant rows.
  RcseAutoconfig::storePersistent(doc, "3", SAL::Time::currentTimeMs() + 30000, kImsi, 1);
  EXPECT_EQ(makeObject(), -10);
  EXPECT_EQ(m_ac->getState(), AC_DISABLED_DORMANT);
}

TEST_F(AutoconfigTest, WifiWithoutWifiProvisioningSendsNothing) {
  startServer();
  ASSERT_EQ(makeObject(), 0);
  EXPECT_EQ(m_ac->firstTime(), -6);
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning", "1");
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning.RequireMSISDN", "0");
  m_acs.answer(1, acstest::response(403, "Forbidden", {}, ""));
  ASSERT_EQ(m_ac->firstTime(), 0);
  ASSERT_TRUE(m_listener->waitFor("msisdn:0")) << m_listener->joined();
  EXPECT_EQ(m_acs.query(1),
            "client_vendor=TestVendor&client_version=1.0&vers=0&terminal_vendor=Acme&terminal_model=X1&"
            "terminal_sw_version=5.0&IMEI=359000000000001&IMSI=001010000000001&token=");
  EXPECT_EQ(m_ac->getCurrentRequest(), AC_REQ_MSISDN);
}

TEST_F(AutoconfigTest, OtpTimeoutAndMsisdnForms) {
  startServer();
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning", "1");
  ASSERT_EQ(makeObject(), 0);
  ASSERT_EQ(m_ac->firstTime(), 0);
  m_acs.answer(1, acstest::response(200, "OK", {}, ""));
  PhoneNumberUtil::createInstance();
  m_ac->onInputMsisdn(aString("0401234567"), "fi");
  EXPECT_EQ(m_ac->getMsisdn(), "358401234567");
  ASSERT_TRUE(m_listener->waitFor("otp:0")) << m_listener->joined();
  advance(89999);
  EXPECT_FALSE(m_listener->has("failed:-51"));
  advance(1);
  EXPECT_TRUE(m_listener->has("failed:-51")) << m_listener->joined();
  EXPECT_EQ(m_ac->getState(), AC_NEED_OTP_FIRST_TIME);
  EXPECT_EQ(m_ac->getCurrentRequest(), AC_REQ_HTTP);
  EXPECT_TRUE(m_ac->getMsisdn().isEmpty());
}

// The MSISDN as the user types it, with blanks, dashes and brackets, gives
// the same number as its bare digits, for the primary and the secondary
// device, parsed or (without a usable region) taken as it stands.
TEST_F(AutoconfigTest, TypedMsisdnCountsAsItsDigits) {
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning", "1");
  PhoneNumberUtil::createInstance();
  struct Case {
    const char* typed;
    const char* bare;
    const char* region;
    const char* primary;  // the MSISDN the primary device keeps
  };
  const Case cases[] = {
      {"040 123 4567", "0401234567", "fi", "358401234567"},
      {"+358 (40) 123-4567", "+358401234567", "fi", "358401234567"},
      {"+44 20 7946 0000", "+442079460000", "fi", "442079460000"},
      {"+1 (613) 555-0123", "+16135550123", "", "16135550123"},
      {"12 34 56", "123456", "xx", "123456"},
  };
  const auto msisdnOf = [&](bool secondary, const char* text, const char* region) {
    if (secondary) {
      SAL::SmartPtr<RcseAutoconfigSecondary> second;
      second.attach(new RcseAutoconfigSecondary());
      m_ac = second;
      m_ac->setHandler(m_listener.get());
      RcseAutoconfig::Environment env;
      env.timers = m_timers;
      env.technology = m_tech;
      env.transport = m_transport;
      EXPECT_EQ(m_ac->init(env, nullptr), 0);
    } else {
      EXPECT_EQ(makeObject(), 0);
    }
    EXPECT_EQ(m_ac->firstTime(), 0);
    EXPECT_EQ(m_ac->getState(), AC_NEED_MSISDN);
    // No host to ask: nothing leaves the machine once the number is taken.
    m_ac->onInputMsisdn(aString(text), region);
    const std::string msisdn = m_ac->getMsisdn().c_str();
    m_ac->quit();
    m_ac->setHandler(nullptr);
    m_ac.clear();
    return msisdn;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msisdnOf(false, c.typed, c.region), c.primary) << c.typed;
    EXPECT_EQ(msisdnOf(false, c.bare, c.region), c.primary) << c.bare;
    EXPECT_EQ(msisdnOf(true, c.typed, c.region), msisdnOf(true, c.bare, c.region)) << c.typed;
  }
  EXPECT_EQ(msisdnOf(true, "040 123 4567", "fi"), "+358401234567");
}

TEST_F(AutoconfigTest, SecondaryDeviceAsksNumberAndCountry) {
  startServer();
  PhoneNumberUtil::createInstance();
  SAL::SmartPtr<RcseAutoconfigSecondary> second;
  second.attach(new RcseAutoconfigSecondary());
  m_ac = second;
  m_ac->setHandler(m_listener.get());
  RcseAutoconfig::Environment env;
  env.timers = m_timers;
  env.technology = m_tech;
  env.transport = m_transport;
  ASSERT_EQ(m_ac->init(env, nullptr), 0);
  EXPECT_EQ(m_ac->getCurrentRequest(), AC_REQ_SECONDARY);

  // Every country of the operator table once.
  SAL::Array<CountryCodePair> pairs;
  int32_t result = -1;
  ASSERT_TRUE(second->getCountryCodes(pairs, result));
  EXPECT_EQ(result, 0);
  std::set<std::string> countries;
  for (const CountryCodePair& p : pairs) EXPECT_TRUE(countries.insert(p.country).second) << p.country;
  EXPECT_GT(pairs.getSize(), 100);

  ASSERT_EQ(m_ac->firstTime(), 0);
  EXPECT_EQ(m_ac->getState(), AC_NEED_MSISDN);
  EXPECT_TRUE(m_listener->has("msisdn:0"));
  m_acs.answer(1, acstest::response(200, "OK", {}, ""));
  m_ac->onInputMsisdn(aString("0401234567"), "fi");
  EXPECT_EQ(m_ac->getMsisdn(), "+358401234567");
  ASSERT_TRUE(m_listener->waitFor("otp:0")) << m_listener->joined();
  EXPECT_EQ(m_acs.query(1),
            "client_vendor=TestVendor&client_version=1.0&vers=0&msisdn=+358401234567&token=&device_type=Tablet");
  EXPECT_EQ(m_ac->getCurrentRequest(), AC_REQ_SECONDARY_OTP);

  // The host pool of a country: two hosts per network, in table order.
  ConfigurationStore::remove("RCSe.Autoconfig.URL");
  int networks = 0;
  for (const SIP::OperatorInfo* row = SIP::g_operatorTable; row->name; ++row) networks += std::string(row->country) == "fi";
  SAL::Array<aString> hosts;
  second->getDefaultHosts(hosts);
  ASSERT_EQ(hosts.getSize(), 2 * networks);
  EXPECT_TRUE(hosts[0].startsWith("config.rcs.mnc")) << hosts[0].c_str();

  // Upper-case letters match no row: nothing is sent.
  m_ac->setHandler(nullptr);
  SAL::SmartPtr<RcseAutoconfigSecondary> other;
  other.attach(new RcseAutoconfigSecondary());
  other->setHandler(m_listener.get());
  ASSERT_EQ(other->init(env, nullptr), 0);
  ASSERT_EQ(other->firstTime(), 0);
  m_listener->clear();
  other->onInputMsisdn(aString("0401234567"), "FI");
  EXPECT_EQ(m_listener->joined(), "failed:-2 ");
  other->quit();
  other->setHandler(nullptr);
  EXPECT_EQ(m_acs.requestCount(), 1);
}

// A provisioning document nested 100,000 deep from the server, as the
// first answer's body and as the HTTPS answer, is a bad document: the
// protocol error, no crash. (Both hostile documents at every place that
// reads one: AutoconfigAnswers_test.)
TEST_F(AutoconfigTest, HostileDocumentFromTheServerIsABadDocument) {
  startServer();
  ASSERT_TRUE(m_log);
  testsupport::LogCapture& log = *m_log;
  const std::string deep = testsupport::deeplyNestedXml("wap-provisioningdoc");
  ASSERT_NO_FATAL_FAILURE(provisionOverCellular(deep));
  ASSERT_TRUE(m_listener->waitFor("failed:-1", 120000)) << m_listener->joined();  // slow on a loaded machine
  EXPECT_TRUE(log.contains("Failed to parse response from HTTPS request: too deep")) << log.all();
  EXPECT_FALSE(m_listener->has("succeeded"));
  EXPECT_FALSE(m_listener->has("document"));

  m_listener->clear();
  const int base = m_acs.requestCount();
  m_acs.answer(base + 1, acstest::response(200, "OK", {}, deep));
  ASSERT_EQ(makeObject(), 0);
  ASSERT_EQ(m_ac->firstTime(), 0);
  ASSERT_TRUE(m_listener->waitFor("failed:-1", 120000)) << m_listener->joined();  // slow on a loaded machine
  EXPECT_TRUE(log.contains("Host responded with an unexpected HTTP body")) << log.all();
  EXPECT_EQ(m_acs.requestCount(), base + 1);
}

TEST(AutoconfigPieces, QueryMaskingAndDocumentReading) {
  EXPECT_STREQ(SIP::HTTPMessage::maskUrlForLog("https://h/?a=1&OTP=123456&token=abc&x=2").c_str(),
               "https://h/?a=1&OTP=(6 bytes)&token=(3 bytes)&x=2");
  EXPECT_STREQ(SIP::HTTPMessage::maskUrlForLog("GET /?token=&pwd=x HTTP/1.1\r\n").c_str(),
               "GET /?token=&pwd=(1 bytes) HTTP/1.1\r\n");

  TiXmlDocument doc;
  doc.Parse(
      "<wap-provisioningdoc><characteristic type=\"VERS\"><param name=\"version\" value=\"12a\"/>"
      "<param name=\"validity\" value=\"5\"/></characteristic>"
      "<characteristic type=\"MSG\"><param name=\"message\" value=\"m\"/><param name=\"Reject_btn\" value=\"1\"/>"
      "<param name=\"Upgrade_btn\" value=\"1\"/></characteristic></wap-provisioningdoc>");
  int64_t validity = 0;
  aString version;
  EXPECT_FALSE(RcseAutoconfig::getValidityAndVersion(doc, validity, version));
  SIP::ProvisioningMessage message;
  EXPECT_TRUE(RcseAutoconfig::readMessage(doc, message));
  EXPECT_EQ(message.flags, 13u);
  EXPECT_EQ(message.title, "Service Conditions");
  EXPECT_FALSE(RcseAutoconfig::documentHasSettings(doc));
  EXPECT_EQ(RcseAutoconfig::readBrassomaToken(
                "<x><characteristic type=\"Token\"><parm name=\"token\" value=\"bt\"/></characteristic></x>"),
            "bt");
  EXPECT_EQ(RcseAutoconfig::readBrassomaToken("not xml"), "");
}

}  // namespace
