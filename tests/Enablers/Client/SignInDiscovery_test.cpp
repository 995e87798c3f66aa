// P-CSCF discovery on the client's road: provisioned with a home domain
// instead of an address, the client asks dnsmasq (its only name server) for
// the domain's NAPTR, the SRV it names and the proxy's address, then
// registers with kamailio found that way.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SignInPeers.h"
#include "support/Dnsmasq.h"
#include "support/Kamailio.h"
#include "support/LogCapture.h"

namespace {

using SAL::ConfigurationStore;
using namespace e2e;

class SignInDiscovery : public ClientFixture {
 protected:
  void TearDown() override {
    ClientFixture::TearDown();
    m_kamailio.stop();
    m_dns.stop();
  }
  // kamailio, and dnsmasq as the client's name server leading ims.test's
  // NAPTR to kamailio over UDP through an SRV and an address.
  void startKamailioFoundOverUdp() {
    ASSERT_NE(m_kamailio.start(testsupport::KamailioSettings()), 0) << m_kamailio.describe();
    const int dnsPort = testsupport::startDnsmasq(
        m_dns, {"--naptr-record=ims.test,10,10,S,SIP+D2U,,_sip._udp.ims.test",
                "--srv-host=_sip._udp.ims.test,pcscf.ims.test," + std::to_string(m_kamailio.port()),
                "--host-record=pcscf.ims.test,127.0.0.1"});
    ASSERT_NE(dnsPort, 0) << m_dns.describe();
    ConfigurationStore::setString("client.dns", ("127.0.0.1:" + std::to_string(dnsPort)).c_str());
  }
  testsupport::Kamailio m_kamailio;
  testsupport::ExternalProgram m_dns;
};

TEST_F(SignInDiscovery, NaptrSrvAndAddressLeadToTheRegistrar) {
  ASSERT_NO_FATAL_FAILURE(startKamailioFoundOverUdp());

  // An FQDN as P-CSCF: the provisioned home domain becomes the NAPTR domain.
  ASSERT_NO_FATAL_FAILURE(makeClient(provisioningDocument("ims.test", "FQDN")));
  EXPECT_STREQ("ims.test", ConfigurationStore::getString("DNS.NAPTR", "").c_str());
  m_handler->clear();

  m_client->SignIn(0);
  ASSERT_TRUE(waitRegistered(15000)) << m_handler->all() << m_dns.output() << m_kamailio.log();
  EXPECT_EQ((std::vector<int>{120, 100, 256}), m_handler->distinctStates()) << m_handler->all();
  const std::string queries = m_dns.output();
  EXPECT_NE(std::string::npos, queries.find("query[NAPTR] ims.test")) << queries;
  EXPECT_NE(std::string::npos, queries.find("query[SRV] _sip._udp.ims.test")) << queries;
  // (dnsmasq hands the proxy's address with the SRV answer.)
  const std::vector<std::string> registers = m_kamailio.registers();
  ASSERT_EQ(2u, registers.size()) << m_kamailio.log();
  EXPECT_EQ(0u, registers[0].find("udp ")) << registers[0];
  EXPECT_TRUE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();

  m_client->SignOut();
  ASSERT_TRUE(waitForState(0)) << m_handler->all();
  EXPECT_FALSE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
}

// Registered through discovery, the phone moves from LTE to Wi-Fi with
// re-discovery on technology changes: the client goes Reconnecting and
// discovers the P-CSCF again 2.5 s later. The user signs out within that
// time: nothing is discovered or registered afterwards, where the delayed
// discovery still ran, took the signed-out client to Locating Network and
// registered it again.
TEST_F(SignInDiscovery, SignOutBeforeADelayedRediscoveryRegistersNothing) {
  ASSERT_NO_FATAL_FAILURE(startKamailioFoundOverUdp());
  ConfigurationStore::setInt("Client.RediscoverOnTechChange", 1);
  ConfigurationStore::setInt("Client.IgnoreTechChangeWithoutAddressChange", 0);
  ASSERT_NO_FATAL_FAILURE(makeClient(provisioningDocument("ims.test", "FQDN")));
  m_client->SignIn(0);
  ASSERT_TRUE(waitRegistered(15000)) << m_handler->all() << m_dns.output() << m_kamailio.log();
  const size_t registered = m_kamailio.registers().size();
  testsupport::LogCapture log("sip.ua.client");

  m_client->setNetworkTechnology(100, false);
  EXPECT_EQ(512, m_client->getState());
  EXPECT_TRUE(log.contains("Setting timer for 2500 ms")) << log.all();
  m_handler->clear();
  m_client->SignOut();
  EXPECT_EQ(0, m_client->getState());
  EXPECT_FALSE(impl().isTimerArmed("DOMAIN_DISCOVERY"));

  std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // past the discovery's time
  EXPECT_EQ(0, m_client->getState());
  EXPECT_EQ((std::vector<int>{0}), m_handler->distinctStates()) << m_handler->all();
  EXPECT_EQ(registered, m_kamailio.registers().size()) << m_kamailio.log();
}

// Two P-CSCFs behind the home domain's SRV records, at two addresses. The
// first (priority 10, 127.0.0.2) answers every REGISTER with 503, refuses
// the TCP connection or never answers over UDP; the client moves on to the
// second (at once, or when the REGISTER transaction times out after 32 s)
// and registers there.
struct FailoverCase {
  const char* transport;  // "udp" or "tcp"
  bool firstRefuses503;   // else nothing answers on the first target's port
};

class SignInFailover : public SignInDiscovery, public ::testing::WithParamInterface<FailoverCase> {
 protected:
  void TearDown() override {
    SignInDiscovery::TearDown();
    m_refusing.stop();
    if (m_closedSocket >= 0) ::close(m_closedSocket);
  }
  // A port of 127.0.0.2 nothing answers on: for TCP bound but never
  // listened on (a connection is refused), for UDP bound and let go again.
  int closedPort(bool tcp) {
    m_closedSocket = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    socklen_t length = sizeof address;
    if (m_closedSocket < 0 || ::bind(m_closedSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(m_closedSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return 0;
    const int port = ntohs(address.sin_port);
    if (!tcp) {
      ::close(m_closedSocket);
      m_closedSocket = -1;
    }
    return port;
  }
  testsupport::Kamailio m_refusing;
  int m_closedSocket = -1;
};

TEST_P(SignInFailover, TheNextProxyIsUsedWhenTheFirstFails) {
  const FailoverCase c = GetParam();
  const std::string transport = c.transport;
  int firstPort = 0;
  if (c.firstRefuses503) {
    testsupport::KamailioSettings refusing;
    refusing.registerStatus = 503;
    refusing.alsoListenOn = "127.0.0.2";
    ASSERT_NE(m_refusing.start(refusing), 0) << m_refusing.describe();
    firstPort = m_refusing.port();
  } else {
    firstPort = closedPort(transport == "tcp");
    ASSERT_NE(0, firstPort);
  }
  ASSERT_NE(m_kamailio.start(testsupport::KamailioSettings()), 0) << m_kamailio.describe();
  const std::string service = transport == "udp" ? "SIP+D2U" : "SIP+D2T";
  const std::string srv = "_sip._" + transport + ".ims.test";
  const int dnsPort = testsupport::startDnsmasq(
      m_dns, {"--naptr-record=ims.test,10,10,S," + service + ",," + srv,
              "--srv-host=" + srv + ",pcscf1.ims.test," + std::to_string(firstPort) + ",10,10",
              "--srv-host=" + srv + ",pcscf2.ims.test," + std::to_string(m_kamailio.port()) + ",20,10",
              "--host-record=pcscf1.ims.test,127.0.0.2", "--host-record=pcscf2.ims.test,127.0.0.1"});
  ASSERT_NE(dnsPort, 0) << m_dns.describe();
  ConfigurationStore::setString("client.dns", ("127.0.0.1:" + std::to_string(dnsPort)).c_str());

  ASSERT_NO_FATAL_FAILURE(makeClient(provisioningDocument("ims.test", "FQDN")));
  m_handler->clear();
  m_client->SignIn(0);
  ASSERT_TRUE(waitRegistered(60000)) << m_handler->all() << m_dns.output() << m_kamailio.log() << m_refusing.log();
  EXPECT_FALSE(m_handler->has("signInFailed 0 64")) << m_handler->all();
  if (c.firstRefuses503) {
    const std::vector<std::string> refused = m_refusing.registers();
    ASSERT_EQ(1u, refused.size()) << m_refusing.log();
    EXPECT_EQ(0u, refused[0].find(transport + " ")) << refused[0];
  }
  const std::vector<std::string> registers = m_kamailio.registers();
  ASSERT_EQ(2u, registers.size()) << m_kamailio.log();
  EXPECT_EQ(0u, registers[1].find(transport + " ")) << registers[1];
  EXPECT_TRUE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();

  m_client->SignOut();
  ASSERT_TRUE(waitForState(0)) << m_handler->all();
  EXPECT_FALSE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
}

INSTANTIATE_TEST_SUITE_P(Cases, SignInFailover,
                         ::testing::Values(FailoverCase{"udp", true}, FailoverCase{"tcp", true},
                                           FailoverCase{"udp", false}, FailoverCase{"tcp", false}),
                         [](const ::testing::TestParamInfo<FailoverCase>& info) {
                           return std::string(info.param.transport) +
                                  (info.param.firstRefuses503 ? "_503" : "_Refused");
                         });

}  // namespace
