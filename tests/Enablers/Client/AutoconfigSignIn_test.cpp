// The client provisioned by auto-configuration, registered: when its
// configuration expires the server is unavailable at first (503 with
// Retry-After), so the client keeps the stored configuration; the retry then
// brings a configuration with another P-CSCF, and the client's next REGISTER
// goes there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "support/AcsServer.h"
#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/OS/TrustStore.h"
#include "SignInPeers.h"
#include "support/Kamailio.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

namespace {

using SAL::ConfigurationStore;

constexpr const char* kImsi = "001010123456789";
constexpr int64_t kStart = 1000000;

// A provisioning document of the given version whose P-CSCF is a loopback
// port, with alice's digest credentials.
std::string acsDocument(const std::string& version, int pcscfPort) {
  return "<?xml version=\"1.0\"?>\n<wap-provisioningdoc version=\"1.1\">\n"
         "<characteristic type=\"VERS\"><param name=\"version\" value=\"" +
         version +
         "\"/><param name=\"validity\" value=\"2592000\"/></characteristic>\n"
         "<characteristic type=\"TOKEN\"><param name=\"token\" value=\"t1\"/></characteristic>\n"
         "<characteristic type=\"APPLICATION\"><param name=\"AppID\" value=\"ap2001\"/>"
         "<characteristic type=\"APPAUTH\"><param name=\"AuthType\" value=\"Digest\"/>"
         "<param name=\"Realm\" value=\"test.local\"/><param name=\"UserName\" value=\"alice\"/>"
         "<param name=\"UserPwd\" value=\"s3cret\"/></characteristic>"
         "<characteristic type=\"Public_user_identity_List\">"
         "<param name=\"Public_user_Identity\" value=\"sip:alice@test.local\"/></characteristic>"
         "<characteristic type=\"LBO_P-CSCF_Address\"><param name=\"Address\" value=\"127.0.0.1:" +
         std::to_string(pcscfPort) +
         "\"/><param name=\"AddressType\" value=\"IPv4\"/></characteristic>"
         "</characteristic>\n</wap-provisioningdoc>\n";
}

// Also counts the re-provisionings the client reports.
class Handler : public e2e::RecordingHandler {
 public:
  void onReprovisioningSucceeded() override { ++reprovisioned; }
  std::atomic<int> reprovisioned{0};
};

class AutoconfigSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("RCSE ACS Sign-in CA", false, "rcse-acs-signin");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }

  void SetUp() override {
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::clear();
    RcseStack::Reset();
    RcseStack::StoreIMSI(kImsi);
    RcseStack::StoreMccMnc("00101");
    RcseStack::StoreIMEI("359000000000001");
    // No query may leave the machine: the name server is a silent loopback port.
    ConfigurationStore::setString("client.dns",
                                  ("127.0.0.1:" + std::to_string(testsupport::freePort(testsupport::PORT_UDP))).c_str());
    ConfigurationStore::setInt("RCSe.Autoconfig", 1);
    ConfigurationStore::setString("Proxy.Transport.Force", "SIPoUDP");
    m_handler.attach(new Handler);
    m_timers = SAL::TimerManager::createVirtual(kStart);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << m_log.all();
    if (m_client) {
      m_client->setClientHandler(nullptr, 0);
      m_client->quit();
      m_client.clear();
    }
    m_timers->quit();
    m_kamailio.stop();
    ConfigurationStore::clear();
    RcseStack::Reset();
    unsetenv("RCSE_DATA_ROOT");
  }

  // Moves the virtual clock on by ms, firing what falls due.
  void advance(int64_t ms) { m_timers->fireDueTimers(m_timers->now() + ms); }

  static testsupport::TestCa* s_ca;
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  testsupport::TempDir m_root{"rcse-acsignin"};
  acstest::AcsServer m_acs;
  testsupport::Kamailio m_kamailio;
  SAL::SmartPtr<Handler> m_handler;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
};

testsupport::TestCa* AutoconfigSignIn::s_ca = nullptr;

TEST_F(AutoconfigSignIn, DocumentBroughtByTheRetryAfterUnavailableIsApplied) {
  testsupport::KamailioSettings settings;
  ASSERT_NE(m_kamailio.start(settings), 0) << m_kamailio.describe();
  testsupport::UdpPeer newPcscf;
  ASSERT_NE(m_acs.start(s_ca->file("srv.pem"), s_ca->file("srv.key")), 0) << m_acs.describe();
  ConfigurationStore::setString("RCSe.Autoconfig.URL", ("127.0.0.1:" + std::to_string(m_acs.port())).c_str());

  // The stored configuration: version 1, P-CSCF kamailio, valid for two
  // more minutes.
  TiXmlDocument stored;
  stored.Parse(acsDocument("1", m_kamailio.port()).c_str());
  ASSERT_FALSE(stored.Error());
  RCS::RcseAutoconfig::storePersistent(stored, "1", SAL::Time::currentTimeMs() + 120000, kImsi, 0);

  m_client = SIP::SIPClientImpl::create(kImsi, m_timers.get());
  ASSERT_TRUE(m_client);
  m_client->setClientHandler(m_handler.get(), 0);
  m_client->setNetworkTechnology(40, false);
  auto* autoconfig = dynamic_cast<RCS::RcseAutoconfig*>(m_client->getProvisioning().get());
  ASSERT_NE(autoconfig, nullptr);
  ASSERT_EQ(autoconfig->getState(), RCS::AC_VALID_CONFIG);
  m_client->SignIn(0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_handler->has("registered 3600"); }, 15000)) << m_handler->all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_client->getState() == 256; }, 10000)) << m_client->getState();

  // At expiry the validation meets a 503 asking for 5 s: the client goes on
  // with the stored configuration.
  m_acs.answer(1, acstest::response(503, "Service Unavailable", {"Retry-After: 5"}, ""));
  m_acs.answer(2, acstest::response(200, "OK", {"Set-Cookie: sid=abc; path=/"}, ""));
  m_acs.answer(3, acstest::response(200, "OK", {"Content-Type: text/xml"}, acsDocument("2", newPcscf.port())));
  advance(120000);
  ASSERT_TRUE(m_acs.waitForRequests(1)) << m_acs.describe();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_handler->reprovisioned.load() == 1; }, 10000)) << m_handler->all();
  EXPECT_EQ(autoconfig->getState(), RCS::AC_VALID_CONFIG);
  EXPECT_EQ(m_client->getState(), 256);

  // The retry brings version 2 with another P-CSCF: it is stored and
  // applied, and the client takes it.
  advance(5000);
  ASSERT_TRUE(m_acs.waitForRequests(3)) << m_acs.describe();
  EXPECT_TRUE(m_acs.overTls(3));
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_handler->reprovisioned.load() == 2; }, 10000))
      << m_handler->all();
  EXPECT_EQ(autoconfig->getState(), RCS::AC_VALID_CONFIG);

  // The next REGISTER (the binding's refresh) goes to the new P-CSCF.
  const size_t registersBefore = m_kamailio.registers().size();
  std::string request;
  for (int step = 0; step < 40 && request.empty(); ++step) {
    advance(100000);
    request = newPcscf.receive(200);
  }
  EXPECT_EQ(0u, request.rfind("REGISTER sip:test.local", 0)) << request << m_handler->all();
  EXPECT_EQ(m_kamailio.registers().size(), registersBefore) << m_kamailio.log();
}

}  // namespace
