// Registration against kamailio (registrar, usrloc, digest authentication) on
// loopback over UDP, TCP and TLS with a test CA: the challenge is answered,
// the binding is saved, refreshed at half the grant and removed again.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "SAL/OS/Device.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/Registration.h"
#include "tests/support/Kamailio.h"
#include "tests/support/TestCa.h"

namespace {

using namespace SIP;

// Thread-safe record of the outcomes (they arrive on the socket-queue thread).
class Outcomes : public RegistrationListener {
 public:
  // The granted seconds are part of the text. A finished de-registration therefore shows up as
  // "successful 0", and the tests wait for that.
  void onRegistrationSuccessful(MessagePtr&, int expires) override { add("successful " + std::to_string(expires)); }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) override {
    add("bindings " + std::to_string(bindings.size()));
  }
  bool onRegistrationFailed(MessagePtr& response) override {
    add("failed " + std::to_string(response->getStatusCode()));
    return false;
  }
  void onRegistrationUpdated() override { add("updated"); }
  void onRegistrationRefreshed(MessagePtr&, int expires) override { add("refreshed " + std::to_string(expires)); }
  // Compares whole texts, so "successful 0" is not found in "successful 10".
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& e : m_events)
      if (e == event) return true;
    return false;
  }
  // Puts "; " after every event, the last one too. The tests use this text as well: one compares
  // it in full and another searches it for "refreshed 10;".
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& e : m_events) s += e + "; ";
    return s;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

class KamailioRegistrar : public ::testing::Test {
 protected:
  // The test CA is made once for all tests of the suite. It is added to the process-wide
  // certificate store before any client starts, so that the TLS client accepts the server
  // certificate issued for the test.
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("rcse-registrar-ca");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }

  void SetUp() override { SAL::ConfigurationStore::clear(); }

  // The settings are taken by value, so a test fills in only its extras, and the fields set here
  // replace whatever it put there. Realm and password must match the credentials in startClient().
  void startKamailio(int maxExpires, testsupport::KamailioSettings settings = {}) {
    settings.realm = "example.com";
    settings.password = "secret";
    settings.maxExpires = maxExpires;
    settings.certificate = s_ca->file("srv.pem");
    settings.privateKey = s_ca->file("srv.key");
    m_port = m_kamailio.start(settings);
    // A fatal failure only leaves this helper, not the test. That is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(m_port, 0) << m_kamailio.describe();
  }

  // Must run after startKamailio(), since the proxy address is built from m_port.
  void startClient(const char* transport) {
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    // TLS is served one port above the plain one: with m_port 40000, a tls client goes to 40001
    // and udp and tcp clients to 40000.
    const int port = std::string(transport) == "tls" ? m_port + 1 : m_port;
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=%s", port, transport))));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setCredentials("alice", "secret", "example.com");
    m_identity->setAuthenticationRealm("example.com");
    m_registration = Registration::create(m_stack.get());
    m_outcomes.attach(new Outcomes);
  }

  // Copes with a test that stopped before startClient(): the pointers are then null. The server is
  // stopped only after the client has been shut down.
  void TearDown() override {
    if (m_registration) m_registration->reset();
    m_registration.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
  }

  std::string locations() { return m_kamailio.locations(); }

  // Registers, checks the binding, de-registers and checks it is gone.
  void registerAndUnregister(const char* transport) {
    ASSERT_NO_FATAL_FAILURE(startKamailio(3600));
    ASSERT_NO_FATAL_FAILURE(startClient(transport));
    // No lifetime is asked for here (-1), and the 3600 expected below is the maximum given to
    // startKamailio().
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 3600"); }, 10000))
        << m_outcomes->all() << m_kamailio.describe();
    // Asks the server itself, so the binding is known to be stored there and not just reported by
    // the client.
    EXPECT_NE(locations().find("alice"), std::string::npos);
    m_registration->Unregister(m_identity);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 0"); }, 10000)) << m_outcomes->all();
    EXPECT_EQ(locations().find("alice"), std::string::npos) << locations();
  }

  // Shared by all tests of the suite, owned by SetUpTestSuite() and TearDownTestSuite().
  static testsupport::TestCa* s_ca;
  testsupport::Kamailio m_kamailio;
  int m_port = 0;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Registration> m_registration;
  SAL::SmartPtr<Outcomes> m_outcomes;
};

testsupport::TestCa* KamailioRegistrar::s_ca = nullptr;

TEST_F(KamailioRegistrar, UdpChallengeRefreshAndUnregister) {
  // Set after SetUp has cleared the configuration and before the client exists, so that the
  // REGISTER carries the instance id checked below.
  SAL::ConfigurationStore::setInt("Stack.SipInstance", 1);
  ::RcseStack::StoreIMEI("490154203237518");
  ASSERT_NO_FATAL_FAILURE(startKamailio(10));
  ASSERT_NO_FATAL_FAILURE(startClient("udp"));
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 10"); }, 10000))
      << m_outcomes->all() << m_kamailio.describe();
  // The bindings are told just after the success.
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("bindings 1"); }, 10000)) << m_outcomes->all();
  auto info = m_registration->getInfo(m_identity);
  ASSERT_TRUE(info);
  // The first REGISTER was challenged and the one with credentials followed, so the counter stands
  // at 2. After the refresh it is 3: one request was enough, without a new challenge.
  EXPECT_EQ(info->getCSeq(), 2);
  const std::string dump = locations();
  // The 15 digits 490154203237518 are split into 8 and 6, 49015420 and 323751, and the last digit,
  // 8, is replaced by 0.
  EXPECT_NE(dump.find("urn:gsma:imei:49015420-323751-0"), std::string::npos) << dump;
  const std::string log = m_kamailio.log();
  EXPECT_NE(log.find("+sip.instance=\"<urn:gsma:imei:49015420-323751-0>\""), std::string::npos);

  // Granted 10 s: refreshed 5 s later on the same Call-ID.
  const aString callId = info->getCallId();
  // The limit of 9 s lies below the 10 s grant, so the refresh has to arrive before the binding
  // would run out.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("refreshed 10"); }, 9000)) << m_outcomes->all();
  EXPECT_EQ(info->getCSeq(), 3);
  EXPECT_EQ(info->getCallId(), callId);

  m_registration->Unregister(m_identity);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 0"); }, 10000)) << m_outcomes->all();
  EXPECT_EQ(locations().find("alice"), std::string::npos) << locations();
  ::RcseStack::StoreIMEI("");
}

// Two devices of one user: when one signs out, kamailio answers with the
// other's binding, which is not ours. The de-registration ends there (no
// expiry of the other device taken for ours, no re-registration armed) and
// the other device stays registered.
TEST_F(KamailioRegistrar, SignOutWhileAnotherDeviceStaysRegistered) {
  ASSERT_NO_FATAL_FAILURE(startKamailio(3600));
  ASSERT_NO_FATAL_FAILURE(startClient("udp"));
  SAL::SmartPtr<SIPStack> otherStack = SIPStackImpl::create(nullptr);
  ASSERT_TRUE(otherStack->initializeTransport(0, 5, 0, 0));
  otherStack->forceLocalAddress(SAL::Host("127.0.0.1", otherStack->getLocalPort()));
  ASSERT_TRUE(otherStack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", m_port))));
  SAL::SmartPtr<SIPStackIdentity> otherIdentity = otherStack->createIdentity(SipUri("sip:alice@example.com"));
  otherIdentity->setCredentials("alice", "secret", "example.com");
  otherIdentity->setAuthenticationRealm("example.com");
  SAL::SmartPtr<Registration> other = Registration::create(otherStack.get());
  SAL::SmartPtr<Outcomes> otherOutcomes;
  otherOutcomes.attach(new Outcomes);
  // The two devices ask for different lifetimes, 1800 and 3600, so an expiry taken from the wrong
  // binding would show in the recorded events.
  other->Register(otherIdentity, otherOutcomes.get(), false, 1800);
  ASSERT_TRUE(testsupport::waitUntil([&] { return otherOutcomes->has("successful 1800"); }, 10000))
      << otherOutcomes->all() << m_kamailio.describe();

  m_registration->Register(m_identity, m_outcomes.get(), false, 3600);
  // The bindings are told after the success, so once "bindings 2" is there the success must be
  // recorded too and needs no wait of its own.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("bindings 2"); }, 10000))
      << m_outcomes->all() << m_kamailio.describe();
  EXPECT_TRUE(m_outcomes->has("successful 3600")) << m_outcomes->all();
  m_registration->Unregister(m_identity);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 0"); }, 10000)) << m_outcomes->all();
  // The full text is compared, so any further event, such as a failure or a refresh, breaks the
  // check as well as a wrong order.
  EXPECT_EQ(m_outcomes->all(), "successful 3600; bindings 2; successful 0; ");
  EXPECT_FALSE(m_registration->getInfo(m_identity));
  const std::string dump = locations();
  // Both bindings belong to alice, so only the port tells the devices apart: the other one must
  // still be listed and ours must be gone.
  EXPECT_NE(dump.find(aString::formatted("127.0.0.1:%d", otherStack->getLocalPort()).c_str()), std::string::npos)
      << dump;
  EXPECT_EQ(dump.find(aString::formatted("127.0.0.1:%d", m_stack->getLocalPort()).c_str()), std::string::npos)
      << dump;

  other->reset();
  other.clear();
  otherStack->quit();
  otherStack.clear();
}

// kamailio challenges with qop=auth, checks nonce counts and lets a nonce
// live 7 s; the grant of 10 s is refreshed every 5 s. The first refresh
// reuses the nonce with the next count and is taken at once; the second
// meets the expired nonce, and the challenge with stale=true is answered
// once with the new nonce, without a failure reported.
TEST_F(KamailioRegistrar, RefreshReusesTheNonceAndAnswersAStaleOneOnce) {
  testsupport::KamailioSettings settings;
  // With a refresh every 5 s, the first falls at 5 s, inside the 7 s of the nonce, and the second
  // at 10 s, after it has expired.
  settings.authParameters = {{"nonce_expire", "7"}, {"nonce_count", "1"}};
  ASSERT_NO_FATAL_FAILURE(startKamailio(10, settings));
  ASSERT_NO_FATAL_FAILURE(startClient("udp"));
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 10"); }, 10000))
      << m_outcomes->all() << m_kamailio.describe();
  // Each REGISTER kamailio took, in order: "c" when it challenged it, "+"
  // when it accepted the answer.
  const auto verdicts = [&] {
    std::string out;
    std::istringstream in(m_kamailio.log());
    std::string line;
    while (std::getline(in, line)) {
      // A request counts as accepted until its challenge line turns the last sign into "c". The
      // log lines IN, CHALLENGED, IN, IN, IN, CHALLENGED, IN thus give "c", "c+", "c++", "c+++",
      // "c++c", "c++c+". The test for empty keeps back() from being called on an empty string.
      if (line.find("REGISTER-IN ") != std::string::npos) out += '+';
      if (line.find("REGISTER-CHALLENGED ") != std::string::npos && !out.empty()) out.back() = 'c';
    }
    return out;
  };
  ASSERT_TRUE(testsupport::waitUntil([&] { return verdicts().size() >= 5 && m_outcomes->all().size() > 0; }, 15000))
      << m_outcomes->all() << m_kamailio.describe();
  // Waits again because the fourth request reads as "+" until its challenge is logged. The signs
  // stand for the first challenge, its answer, the refresh with the old nonce, the stale one and
  // its answer. Later requests are cut off by substr().
  ASSERT_TRUE(testsupport::waitUntil([&] { return verdicts().substr(0, 5) == "c++c+"; }, 2000))
      << verdicts() << m_kamailio.describe();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        const std::string all = m_outcomes->all();
        const size_t first = all.find("refreshed 10;");
        // Searches on from just behind the first hit, so two separate refreshes are needed. The
        // server logs a request before the client hears the answer, hence one more wait.
        return first != std::string::npos && all.find("refreshed 10;", first + 1) != std::string::npos;
      },
      5000))
      << m_outcomes->all();
  // Neither the first challenge nor the stale one may reach the listener as a failure.
  EXPECT_EQ(m_outcomes->all().find("failed"), std::string::npos) << m_outcomes->all();
}

TEST_F(KamailioRegistrar, Tcp) { registerAndUnregister("tcp"); }

// Differs from the TCP run in the port, m_port + 1, and in needing the CA that SetUpTestSuite()
// added.
TEST_F(KamailioRegistrar, Tls) { registerAndUnregister("tls"); }

}  // namespace
