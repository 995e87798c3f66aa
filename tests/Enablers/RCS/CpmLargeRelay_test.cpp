// A large-mode CPM message between two endpoints of ours through kamailio's
// MSRP relay: each side authenticates, offers the path the relay granted,
// and the message arrives whole in its three chunks; the relay relays every
// chunk (none refused), and the sender sees only positive answers.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/MSRP/MsrpRelaySessions.h"
#include "Enablers/RCS/impl/cpm/CpmSessions.h"

namespace {

using namespace SIP;
using SAL::aString;

class CpmLargeRelay : public msrptest::RelaySessionsFixture {};

TEST_F(CpmLargeRelay, MessageThroughTheRelayInThreeChunks) {
  msrptest::RelaySettings settings;
  ASSERT_NE(0, m_relay.start(settings)) << m_relay.describe();
  SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri().c_str());
  End& a = relayEnd("alice");
  End& b = relayEnd("bob");

  std::string message =
      "From: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\n\r\n"
      "Content-Type: text/plain;charset=utf-8\r\n\r\n";
  while (message.size() < 25000) message += char('a' + message.size() % 26);
  SAL::SmartPtr<msrptest::TransferEvents> sent = SAL::adopt(new msrptest::TransferEvents());
  SAL::SmartPtr<msrptest::TransferEvents> received = SAL::adopt(new msrptest::TransferEvents());
  CpmLargeSessionPtr alice, bob;
  CpmLargeSession::create(alice, a.dialog.get(), 1, aString(message.data(), int(message.size())),
                          aString("0123456789abcdef"));
  CpmLargeSession::create(bob, b.dialog.get(), 1, aString(), aString());
  const std::string relayPrefix = "msrp://127.0.0.1:" + std::to_string(m_relay.port()) + "/";
  connectThroughRelay(keep(alice, sent.get()), keep(bob, received.get()), relayPrefix);

  ASSERT_TRUE(received->waitFor("received")) << received->all() << m_relay.log();
  ASSERT_TRUE(sent->waitFor("sent")) << sent->all() << m_relay.log();
  EXPECT_EQ(message, std::string(bob->getReceivedMessage().c_str(), size_t(bob->getReceivedMessage().getLength())));
  EXPECT_EQ("sent 25000", sent->with("sent")[0]);
  EXPECT_TRUE(received->with("aborted").empty() && sent->with("aborted").empty()) << sent->all() << received->all();

  // The relay understood every frame: no URI it could not parse, no
  // session it could not find, no negative answer.
  const std::string log = m_relay.log();
  EXPECT_EQ(std::string::npos, log.find("invalid parameters")) << log;
  EXPECT_EQ(std::string::npos, log.find("cannot get session id")) << log;
  EXPECT_EQ(std::string::npos, log.find("MSRP-IN <null> 4")) << log;
  const std::string output = dissect();
  for (const char* range : {"1-10240/25000", "10241-20480/25000", "20481-25000/25000"})
    EXPECT_NE(std::string::npos, output.find(range)) << range << "\n" << output;
}

}  // namespace
