// The client's whole road against kamailio on loopback: provisioned from an
// OMA document, it signs in over UDP, TCP and TLS (the TLS proxy's
// certificate checked against the provisioned P-CSCF), answers the digest
// challenge, registers with its feature tags and signs out again; a
// registrar that refuses the first REGISTER ends the sign-in with the
// matching reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "SAL/OS/TrustStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SignInPeers.h"
#include "support/Kamailio.h"
#include "support/LogCapture.h"
#include "support/TestCa.h"

namespace {

using SAL::ConfigurationStore;
using namespace e2e;

// The parameters of a REGISTER feature-tag text ("a;b=\"x,y\";c").
std::vector<std::string> splitTags(const std::string& text) {
  std::vector<std::string> tags;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      if (!current.empty()) tags.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tags.push_back(current);
  return tags;
}

// The expiry a REGISTER line of the kamailio log asked for: the Expires
// header, or else the Contact's expires parameter.
std::string askedExpiry(const std::string& line) {
  const size_t header = line.find("expires=");
  const size_t end = line.find(' ', header);
  std::string value = line.substr(header + 8, end - header - 8);
  if (!value.empty() && value != "<null>") return value;
  const size_t param = line.find(";expires=");
  if (param == std::string::npos) return "";
  size_t stop = line.find_first_of(";> ", param + 9);
  return line.substr(param + 9, stop == std::string::npos ? std::string::npos : stop - param - 9);
}

class SignInKamailio : public ClientFixture {
 protected:
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("rcse-signin-ca");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(s_ca->issue("other", "DNS:other.test"));
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }
  void TearDown() override {
    ClientFixture::TearDown();
    m_kamailio.stop();
  }

  void startKamailio(int registerStatus = 0, const std::string& certificate = "srv") {
    testsupport::KamailioSettings settings;
    settings.registerStatus = registerStatus;
    settings.certificate = s_ca->file(certificate + ".pem");
    settings.privateKey = s_ca->file(certificate + ".key");
    ASSERT_NE(m_kamailio.start(settings), 0) << m_kamailio.describe();
  }

  static testsupport::TestCa* s_ca;
  testsupport::Kamailio m_kamailio;
};

testsupport::TestCa* SignInKamailio::s_ca = nullptr;

class SignInOverTransport : public SignInKamailio, public ::testing::WithParamInterface<const char*> {};

TEST_P(SignInOverTransport, ChallengedRegisteredWithItsTagsAndSignedOut) {
  const std::string transport = GetParam();
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  ConfigurationStore::setString("Proxy.Transport.Force", transport == "udp"   ? "SIPoUDP"
                                                         : transport == "tcp" ? "SIPoTCP"
                                                                              : "SIPoTLS");
  const int port = transport == "tls" ? m_kamailio.tlsPort() : m_kamailio.port();
  ASSERT_NO_FATAL_FAILURE(makeClient(provisioningDocument("127.0.0.1:" + std::to_string(port), "IPv4")));
  m_handler->clear();

  m_client->SignIn(0);
  ASSERT_TRUE(waitRegistered()) << m_handler->all() << m_kamailio.describe();
  EXPECT_EQ((std::vector<int>{100, 256}), m_handler->distinctStates()) << m_handler->all();
  EXPECT_EQ(256, m_client->getState());
  EXPECT_FALSE(m_client->getMessage().isNull());

  // kamailio's view: a REGISTER without credentials asking 600000 s, then
  // the answer to the challenge, both on the wanted transport and carrying
  // every feature tag of the service scheme in the Contact.
  const std::vector<std::string> registers = m_kamailio.registers();
  ASSERT_EQ(2u, registers.size()) << m_kamailio.log();
  EXPECT_EQ(0u, registers[0].find(transport + " ")) << registers[0];
  EXPECT_EQ("600000", askedExpiry(registers[0])) << registers[0];
  EXPECT_NE(std::string::npos, registers[0].find(" auth=no ")) << registers[0];
  EXPECT_NE(std::string::npos, registers[1].find(" auth=yes ")) << registers[1];
  EXPECT_EQ(0u, registers[1].find(transport + " ")) << registers[1];
  SAL::aString tags;
  m_client->getServiceScheme()->getRegisterFeatureTags(tags);
  const std::vector<std::string> expected = splitTags(tags.c_str());
  EXPECT_FALSE(expected.empty());
  for (const std::string& tag : expected) EXPECT_NE(std::string::npos, registers[1].find(tag)) << tag;
  EXPECT_NE(std::string::npos, registers[1].find("+g.oma.sip-im")) << registers[1];
  EXPECT_NE(std::string::npos, registers[1].find("3gpp-application.ims.iari.rcse.im")) << registers[1];
  EXPECT_TRUE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();

  // Sign-out: the enablers' pause, the de-registering REGISTER, then 0 and
  // an empty location table.
  m_handler->clear();
  m_client->SignOut();
  ASSERT_TRUE(waitFor("state 50->0")) << m_handler->all() << m_kamailio.log();
  EXPECT_EQ((std::vector<int>{40, 50, 0}), m_handler->distinctStates()) << m_handler->all();
  const std::vector<std::string> after = m_kamailio.registers();
  ASSERT_EQ(3u, after.size()) << m_kamailio.log();
  EXPECT_EQ("0", askedExpiry(after[2])) << after[2];
  EXPECT_FALSE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
  EXPECT_FALSE(m_handler->has("signInFailed")) << m_handler->all();
}

INSTANTIATE_TEST_SUITE_P(Transports, SignInOverTransport, ::testing::Values("udp", "tcp", "tls"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The first REGISTER refused: sign-out with the reason, nothing retried.
struct Refusal {
  int status;
  int reason;
};
class RefusedSignIn : public SignInKamailio, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSignIn, EndsWithItsReasonAndNoRetry) {
  ASSERT_NO_FATAL_FAILURE(startKamailio(GetParam().status));
  ASSERT_NO_FATAL_FAILURE(makeClient(provisioningDocument("127.0.0.1:" + std::to_string(m_kamailio.port()), "IPv4")));
  m_handler->clear();
  m_client->SignIn(0);
  const std::string failed = "signInFailed 0 " + std::to_string(GetParam().reason);
  ASSERT_TRUE(waitFor(failed)) << m_handler->all() << m_kamailio.describe();
  EXPECT_EQ(0, m_client->getState());
  EXPECT_FALSE(m_handler->has("registered 3600"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1u, m_kamailio.registers().size()) << m_kamailio.log();
  EXPECT_EQ(0, m_client->getState());
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedSignIn,
                         ::testing::Values(Refusal{403, SIP::REASON_REGISTER_UNAUTHORIZED},
                                           Refusal{404, SIP::REASON_REGISTER_FAILED}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return "Status" + std::to_string(info.param.status);
                         });

// Over TLS the proxy's certificate must name the provisioned P-CSCF: one
// issued for another name stops the sign-in before any REGISTER leaves.
TEST_F(SignInKamailio, TlsProxyWithAnotherNameIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startKamailio(0, "other"));
  ConfigurationStore::setString("Proxy.Transport.Force", "SIPoTLS");
  testsupport::LogCapture log("sip.ua.client");
  ASSERT_NO_FATAL_FAILURE(
      makeClient(provisioningDocument("127.0.0.1:" + std::to_string(m_kamailio.tlsPort()), "IPv4")));
  m_client->SignIn(0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("SSL error"); }, 10000))
      << m_handler->all() << log.all();
  ASSERT_TRUE(waitForState(0)) << m_handler->all();
  EXPECT_FALSE(m_handler->has("registered 3600"));
  // The handler learns why, once.
  const std::string mismatch = "signInFailed 0 " + std::to_string(SIP::REASON_REGISTER_SSL_CERT_MISMATCH);
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_handler->has(mismatch); }, 5000)) << m_handler->all();
  const auto events = m_handler->events();
  EXPECT_EQ(1, std::count(events.begin(), events.end(), mismatch)) << m_handler->all();
  EXPECT_TRUE(m_kamailio.registers().empty()) << m_kamailio.log();
  EXPECT_FALSE(m_kamailio.hasBinding("alice"));
}

}  // namespace
