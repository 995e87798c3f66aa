// A file between two endpoints of ours through kamailio's MSRP relay: each
// side authenticates to the relay (found from its URI, or from a DNS SRV
// record of its domain that dnsmasq serves), offers the path the relay
// granted, and the body arrives whole despite the relay's own 200s. tshark
// reads the Use-Path and the chunks' ranges from our capture.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Enablers/MSRP/MSRPFileSession.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "MsrpRelaySessions.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/File.h"
#include "support/Dnsmasq.h"

namespace {

using namespace SIP;
using SAL::aString;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = char(random());
  return out;
}

class MsrpRelayTransfers : public msrptest::RelaySessionsFixture {
 protected:
  void TearDown() override {
    msrptest::RelaySessionsFixture::TearDown();
    if (m_dnsSet) SAL::DNSResolver::getInstance()->setNameServers(SAL::Array<SAL::NameServer>());
  }
  // The file goes from alice to bob; both receive and send events checked.
  void sendFile(const std::string& relayPrefix, unsigned seed) {
    testsupport::TempDir files("msrp-relay-file");
    const std::string content = randomBytes(52000, seed);
    const std::string source = files.file("photo.jpg");
    testsupport::writeFile(source, content);
    End& a = relayEnd("alice");
    End& b = relayEnd("bob");

    SAL::SmartPtr<msrptest::TransferEvents> sent = SAL::adopt(new msrptest::TransferEvents());
    SAL::SmartPtr<msrptest::TransferEvents> received = SAL::adopt(new msrptest::TransferEvents());
    MSRPFileSession::Parameters parameters;
    parameters.setAt(aString("file"), aString(source.c_str()));
    MSRPFileSessionPtr alice, bob;
    MSRPFileSession::create(alice, a.dialog.get(), 0, 1, parameters);
    MSRPFileSession::create(bob, b.dialog.get(), 0, 1, MSRPFileSession::Parameters());
    connectThroughRelay(keep(alice, sent.get()), keep(bob, received.get()), relayPrefix);

    ASSERT_TRUE(received->waitFor("received")) << received->all() << m_relay.log();
    ASSERT_TRUE(sent->waitFor("sent")) << sent->all() << m_relay.log();
    const std::string stored = std::string(SAL::File::getAppTempFolderUTF8().c_str()) + "photo.jpg";
    EXPECT_EQ("received " + stored, received->with("received")[0]);
    EXPECT_EQ(content, testsupport::readFile(stored));
    EXPECT_EQ("sent 52000", sent->with("sent")[0]);
    EXPECT_TRUE(received->with("aborted").empty() && sent->with("aborted").empty());
  }
  bool m_dnsSet = false;
};

TEST_F(MsrpRelayTransfers, FileThroughTheRelayFromItsUri) {
  ASSERT_NE(0, m_relay.start()) << m_relay.describe();
  SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri().c_str());
  const std::string relayPrefix = "msrp://127.0.0.1:" + std::to_string(m_relay.port()) + "/";
  sendFile(relayPrefix, 11);
  if (HasFatalFailure()) return;

  const std::string output = dissect();
  EXPECT_NE(std::string::npos, output.find(relayPrefix)) << output;
  for (const char* range : {"1-10240/52000", "10241-20480/52000", "40961-51200/52000", "51201-52000/52000"})
    EXPECT_NE(std::string::npos, output.find(range)) << range << "\n" << output;
}

// A request whose SDP was made a moment before the relay granted the path
// (and went out after) carries the path: its SDP is made again, whether it
// is the whole body or one part of a multipart body.
TEST_F(MsrpRelayTransfers, AnOfferMadeJustBeforeThePathWasGrantedGoesWithIt) {
  ASSERT_NE(0, m_relay.start()) << m_relay.describe();
  SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri().c_str());
  const std::string relayPrefix = "msrp://127.0.0.1:" + std::to_string(m_relay.port()) + "/";
  End& a = relayEnd("alice");
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return msrptest::attribute(a->copyLocalSDPOffer(), "path").find(relayPrefix) == 0; }, 20000))
      << m_relay.log();
  // The dialog makes its SDP from the session, as when it offers it.
  MSRPMediaDialog* dialog = dynamic_cast<MSRPMediaDialog*>(a.dialog.get());
  ASSERT_TRUE(dialog);
  dialog->addMediaSession(MediaSessionPtr(a.session.get()));

  const std::string early =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=message 9 TCP/MSRP *\r\na=setup:active\r\na=path:msrp://alice@example.com:9000/early;tcp\r\n";
  MessagePtr plain = MessagePtr::createRequest(Method::INVITE, SipUri("sip:peer@example.com"));
  plain->setHeader("Content-Type", "application/sdp");
  plain->setBody(aString(early.c_str()));
  EXPECT_FALSE(a->holdUntilPathKnown(plain));
  const std::string body = plain->getDecodedBody().c_str();
  EXPECT_NE(std::string::npos, body.find("a=path:" + relayPrefix)) << body;
  EXPECT_EQ(std::string::npos, body.find("/early;tcp")) << body;

  MessagePtr mixed = MessagePtr::createRequest(Method::INVITE, SipUri("sip:peer@example.com"));
  mixed->addPart("application/sdp", aString(early.c_str()));
  mixed->addPart("text/plain", "kept as it was");
  EXPECT_FALSE(a->holdUntilPathKnown(mixed));
  ASSERT_EQ(2, mixed->getPartCount());
  SimpleMessage sdp, text;
  ASSERT_TRUE(mixed->findPart("application/sdp", sdp));
  EXPECT_NE(std::string::npos, std::string(sdp.getDecodedBody().c_str()).find("a=path:" + relayPrefix));
  ASSERT_TRUE(mixed->findPart("text/plain", text));
  EXPECT_EQ("kept as it was", std::string(text.getDecodedBody().c_str()));

  // One made with the path goes as it is.
  const std::string withPath = plain->getDecodedBody().c_str();
  EXPECT_FALSE(a->holdUntilPathKnown(plain));
  EXPECT_EQ(withPath, std::string(plain->getDecodedBody().c_str()));
}

// No relay URI: each side finds the relay through the SRV record of its
// identity's domain, and the file passes as with a configured URI.
TEST_F(MsrpRelayTransfers, FileThroughTheRelayFoundBySrv) {
  ASSERT_NE(0, m_relay.start()) << m_relay.describe();
  testsupport::ExternalProgram dns;
  const int dnsPort = testsupport::startDnsmasq(
      dns, {"--srv-host=_msrp._tcp.example.com,relay.example.com," + std::to_string(m_relay.port()),
            "--host-record=relay.example.com,127.0.0.1"});
  ASSERT_NE(0, dnsPort) << dns.describe();
  SAL::Array<SAL::NameServer> servers;
  servers.add(SAL::NameServer(SAL::Host("127.0.0.1", uint16_t(dnsPort))));
  SAL::DNSResolver::getInstance()->setNameServers(servers);
  m_dnsSet = true;
  SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);

  const std::string relayPrefix = "msrp://127.0.0.1:" + std::to_string(m_relay.port()) + "/";
  sendFile(relayPrefix, 12);
  if (HasFatalFailure()) return;
  for (MSRPMediaSessionPtr& session : m_sessions)
    EXPECT_EQ("relay.example.com", std::string(session->getTransport()->getRelayUri().getHost().c_str()));
  const std::string output = dissect();
  for (const char* range : {"1-10240/52000", "51201-52000/52000"})
    EXPECT_NE(std::string::npos, output.find(range)) << range << "\n" << output;
}

}  // namespace
