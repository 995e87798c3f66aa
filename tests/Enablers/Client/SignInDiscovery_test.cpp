// P-CSCF discovery on the client's road: provisioned with a home domain
// instead of an address, the client asks dnsmasq (its only name server) for
// the domain's NAPTR, the SRV it names and the proxy's address, then
// registers with kamailio found that way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignInPeers.h"
#include "support/Dnsmasq.h"
#include "support/Kamailio.h"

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
  testsupport::Kamailio m_kamailio;
  testsupport::ExternalProgram m_dns;
};

TEST_F(SignInDiscovery, NaptrSrvAndAddressLeadToTheRegistrar) {
  ASSERT_NE(m_kamailio.start(testsupport::KamailioSettings()), 0) << m_kamailio.describe();
  const int dnsPort = testsupport::startDnsmasq(
      m_dns, {"--naptr-record=ims.test,10,10,S,SIP+D2U,,_sip._udp.ims.test",
              "--srv-host=_sip._udp.ims.test,pcscf.ims.test," + std::to_string(m_kamailio.port()),
              "--host-record=pcscf.ims.test,127.0.0.1"});
  ASSERT_NE(dnsPort, 0) << m_dns.describe();
  ConfigurationStore::setString("client.dns", ("127.0.0.1:" + std::to_string(dnsPort)).c_str());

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

}  // namespace
