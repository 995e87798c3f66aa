// A registered client keeps its registration through network events, with
// kamailio as the registrar and the platform's event dispatcher carrying the
// phone side's events: the network de-registering it (retry after 120 s, on
// a virtual clock), a configuration change that leaves its address alone
// (nothing to do), a new local address reported by the stack (re-REGISTER
// after 1 s, reconnection check after 5 s; over TCP on a new connection) and
// the proxy dropping its TCP connection (re-registration through
// Reconnecting).
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "Enablers/Client/impl/ClientNetworkEvents.h"
#include "Platform/NetworkEvents.h"
#include "SignInPeers.h"
#include "support/Kamailio.h"
#include "support/LogCapture.h"

namespace {

using SAL::ConfigurationStore;
using namespace e2e;

class SignInEvents : public ClientFixture {
 protected:
  void TearDown() override {
    if (m_paused) kill(-m_kamailio.program().pid(), SIGCONT);
    m_sink.reset();
    ClientFixture::TearDown();
    m_kamailio.stop();
  }

  // kamailio, then the client provisioned for it on the transport, signed in
  // and registered (on the virtual clock when asked).
  void registered(const char* transport, bool virtualClock) {
    ASSERT_NE(m_kamailio.start(testsupport::KamailioSettings()), 0) << m_kamailio.describe();
    ConfigurationStore::setString("Proxy.Transport.Force", transport);
    if (virtualClock) m_timers = SAL::TimerManager::createVirtual(1700000000000);
    ASSERT_NO_FATAL_FAILURE(
        makeClient(provisioningDocument("127.0.0.1:" + std::to_string(m_kamailio.port()), "IPv4"), m_timers.get()));
    m_client->SignIn(0);
    ASSERT_TRUE(waitRegistered()) << m_handler->all() << m_kamailio.describe();
    ASSERT_EQ(256, m_client->getState());
    m_sink = std::make_unique<SIP::ClientNetworkEvents>(m_client);
    ASSERT_TRUE(m_sink->attach());
    m_handler->clear();
  }

  // Moves the virtual clock on by ms, firing what falls due.
  void advance(int64_t ms) { m_timers->fireDueTimers(m_timers->now() + ms); }

  // Holds kamailio (it answers nothing) or lets it go on.
  void pauseKamailio(bool pause) {
    ASSERT_EQ(0, kill(-m_kamailio.program().pid(), pause ? SIGSTOP : SIGCONT));
    m_paused = pause;
  }

  testsupport::Kamailio m_kamailio;
  std::unique_ptr<SIP::ClientNetworkEvents> m_sink;  // the service host's adapter
  bool m_paused = false;
};

TEST_F(SignInEvents, NetworkDeregistrationRetriesAfter120Seconds) {
  ASSERT_NO_FATAL_FAILURE(registered("SIPoUDP", true));
  testsupport::LogCapture log("sip.ua.client");
  const size_t before = m_kamailio.registers().size();

  // The network de-registered the binding.
  ASSERT_TRUE(Platform::NetworkEvents::postConnectionEvent(30, 0));
  EXPECT_EQ(512, m_client->getState());
  EXPECT_EQ((std::vector<int>{512}), m_handler->distinctStates()) << m_handler->all();
  EXPECT_TRUE(log.contains("Handling network-initiated deregistration, setting retry for 120 seconds")) << log.all();
  EXPECT_TRUE(log.contains("Scheduling retry action=RETRY_REGISTER in 120 seconds")) << log.all();
  EXPECT_TRUE(impl().isTimerArmed("REREGISTER"));

  advance(119999);
  EXPECT_EQ(512, m_client->getState());
  EXPECT_EQ(before, m_kamailio.registers().size()) << m_kamailio.log();
  advance(1);
  ASSERT_TRUE(waitRegistered()) << m_handler->all() << m_kamailio.log();
  EXPECT_EQ(256, m_client->getState());
  EXPECT_GT(m_kamailio.registers().size(), before);
  EXPECT_TRUE(m_kamailio.hasBinding("alice"));
}

// The platform's network configuration changed (as the netlink monitor
// reports it) but the client's own address towards the proxy is still there.
TEST_F(SignInEvents, ConfigurationChangeKeepingTheAddressChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(registered("SIPoUDP", true));
  testsupport::LogCapture log("sip.ua.client");
  const size_t before = m_kamailio.registers().size();
  ASSERT_TRUE(Platform::NetworkEvents::postConnectionEvent(Platform::ConnectionEvent::kConfigurationChanged, 0));
  EXPECT_TRUE(log.contains("is still valid - no action required")) << log.all();
  EXPECT_EQ(256, m_client->getState());
  EXPECT_TRUE(m_handler->states().empty()) << m_handler->all();
  EXPECT_FALSE(impl().isTimerArmed("REREGISTER"));
  advance(10000);
  EXPECT_EQ(before, m_kamailio.registers().size()) << m_kamailio.log();
}

TEST_F(SignInEvents, AddressChangeReRegistersAfterOneSecondAndChecksAfterFive) {
  ASSERT_NO_FATAL_FAILURE(registered("SIPoUDP", true));
  testsupport::LogCapture log("sip.ua.client");
  const size_t before = m_kamailio.registers().size();

  // The stack reports that its local address changed.
  impl().onStackEvent(2);
  EXPECT_EQ(512, m_client->getState());
  EXPECT_TRUE(log.contains("Scheduling retry action=RETRY_REGISTER in 1 seconds")) << log.all();
  EXPECT_TRUE(impl().isTimerArmed("REREGISTER"));
  EXPECT_TRUE(impl().isTimerArmed("RECONNECT"));

  // kamailio held: the re-REGISTER leaves after 1 s and stays unanswered
  // while the reconnection check comes 5 s after the change.
  ASSERT_NO_FATAL_FAILURE(pauseKamailio(true));
  advance(999);
  EXPECT_FALSE(log.contains("onTimer(REREGISTER)")) << log.all();
  advance(1);
  EXPECT_TRUE(log.contains("onTimer(REREGISTER)")) << log.all();
  EXPECT_FALSE(log.contains("onTimer(RECONNECT)")) << log.all();
  advance(3999);
  EXPECT_FALSE(log.contains("onTimer(RECONNECT)")) << log.all();
  advance(1);
  EXPECT_TRUE(log.contains("onTimer(RECONNECT)")) << log.all();

  ASSERT_NO_FATAL_FAILURE(pauseKamailio(false));
  ASSERT_TRUE(waitRegistered()) << m_handler->all() << m_kamailio.log();
  EXPECT_EQ(256, m_client->getState());
  EXPECT_GT(m_kamailio.registers().size(), before);
}

// Over TCP the change drops the connection to the proxy; the re-REGISTER
// opens a new one, which the reconnection check 5 s after the change finds
// (kamailio held until then) and leaves alone: the answers come back on it.
TEST_F(SignInEvents, AddressChangeOverTcpReRegistersOnANewConnection) {
  ASSERT_NO_FATAL_FAILURE(registered("SIPoTCP", true));
  testsupport::LogCapture log("sip.ua.client");
  testsupport::LogCapture transport("sip.transport.servertcp");
  const size_t before = m_kamailio.registers().size();

  impl().onStackEvent(2);
  EXPECT_EQ(512, m_client->getState());
  EXPECT_TRUE(transport.contains("Disconnecting 1 sockets total")) << transport.all();
  ASSERT_NO_FATAL_FAILURE(pauseKamailio(true));
  advance(1000);
  EXPECT_TRUE(log.contains("onTimer(REREGISTER)")) << log.all();
  advance(4000);
  EXPECT_TRUE(log.contains("onTimer(RECONNECT)")) << log.all();
  EXPECT_TRUE(transport.contains("Calling retryConnection")) << transport.all();

  ASSERT_NO_FATAL_FAILURE(pauseKamailio(false));
  ASSERT_TRUE(waitRegistered()) << m_handler->all() << m_kamailio.log();
  EXPECT_EQ(256, m_client->getState());
  const std::vector<std::string> registers = m_kamailio.registers();
  ASSERT_GT(registers.size(), before) << m_kamailio.log();
  EXPECT_EQ(0u, registers.back().find("tcp ")) << registers.back();
  EXPECT_TRUE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
}

TEST_F(SignInEvents, DroppedTcpConnectionReRegistersThroughReconnecting) {
  ASSERT_NO_FATAL_FAILURE(registered("SIPoTCP", false));
  testsupport::LogCapture log("sip.ua.client");
  ASSERT_TRUE(m_kamailio.restart()) << m_kamailio.describe();
  // The re-REGISTER leaves 1 s after the drop. On a loaded machine kamailio
  // may not listen yet: the connection is refused, and the client registers
  // again only when its reconnection time-out (60 s) gives up on it.
  ASSERT_TRUE(waitRegistered(100000)) << m_handler->all() << m_kamailio.log();
  const std::vector<int> states = m_handler->states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(512, states.front()) << m_handler->all();
  EXPECT_TRUE(log.contains("Disconnected from proxy, issuing a re-register")) << log.all();
  EXPECT_EQ(256, m_client->getState());
  // The new kamailio saw the REGISTER over a new TCP connection.
  const std::vector<std::string> registers = m_kamailio.registers();
  ASSERT_FALSE(registers.empty()) << m_kamailio.log();
  EXPECT_EQ(0u, registers.back().find("tcp ")) << registers.back();
  EXPECT_TRUE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
}

}  // namespace
