// The SIP client's reactions to network, connection, stack and transport
// events, to technology changes, and its re-discovery of proxies, on a
// virtual clock. The dropped-connection cases run against a real TCP peer on
// loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/Enablers/Client/FakeCapabilities.h"
#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/ClientNetworkEvents.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Platform/NetworkEvents.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/WaitUntil.h"
#include "support/Journal.h"
#include "support/LogCapture.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace SIP;

namespace {

constexpr int64_t kStart = 1000000;
const char* const kMmtel = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"";

using testsupport::Journal;

// The client with the steps owned elsewhere (sign-out, REGISTER outcomes,
// discovery) recorded; retries are recorded and armed as usual.
class EventClient : public SIPClientImpl {
 public:
  EventClient(SAL::SmartPtr<SIPClient>& out, SAL::TimerManager* timers, Journal& journal)
      : SIPClientImpl(out, "001010000000001", timers), m_journal(journal) {}

  // Arms "REREGISTER" as the sign-in road does.
  void retry(int32_t delaySeconds, int32_t action) { SIPClientImpl::retryRegistration(delaySeconds, action); }

  void SignOut() override { m_journal.add("SignOut"); }
  void reRegister(bool newCallId) override { m_journal.add(std::string("reRegister ") + (newCallId ? "1" : "0")); }
  bool onRegistrationFailed(MessagePtr& response) override {
    m_journal.add("registrationFailed " + std::to_string(response.isNull() ? 0 : response->getStatusCode()));
    return true;
  }

 protected:
  void retryRegistration(int32_t delaySeconds, int32_t action) override {
    m_journal.add("retry " + std::to_string(delaySeconds) + " " + retryActionToString(action));
    if (delaySeconds >= 0) SIPClientImpl::retryRegistration(delaySeconds, action);
  }
  void performPcscfDiscovery(uint32_t delayMs) override {
    m_journal.add("discovery " + std::to_string(delayMs));
    if (delayMs > 0) SIPClientImpl::performPcscfDiscovery(delayMs);  // arms "DOMAIN_DISCOVERY"
  }


 private:
  Journal& m_journal;
};

class RoutingListener : public ClientStateListener {
 public:
  void onClientStateChange(int32_t, int32_t) override {}
  void onRoutingChange() override { ++count; }
  std::atomic<int> count{0};
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    clienttest::FakeCapabilities::install();
    timers = SAL::TimerManager::createVirtual(kStart);
  }
  void TearDown() override {
    if (client) {
      client->quit();
      client.clear();
    }
    timers->quit();
    ConfigurationStore::clear();
  }

  void makeClient() {
    SAL::SmartPtr<SIPClient> out;
    EventClient* made = new EventClient(out, timers.get(), journal);
    made->release();
    client = out;
    impl = made;
  }
  // Binds the stack's sockets and makes the client the transports' listener.
  void bindTransports() {
    ASSERT_TRUE(client->getStack()->initializeTransport(0, 5, 0, 0));
    client->getStack()->setTransportListener(impl);
  }
  void useTransport(int kind) { client->getStack()->getTransactionManager()->setTransportType(kind); }
  void giveIdentity() {
    SAL::SmartPtr<SIPStack> stack = client->getStack();
    SAL::SmartPtr<SIPStackIdentity> identity = stack->createIdentity(Uri("sip:alice@test.local"));
    stack->addIdentity(identity);
    client->setIdentity(identity);
  }
  void fire(int64_t ms) { timers->fireDueTimers(timers->now() + ms); }
  void advance(int64_t ms) { fire(ms); }

  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  EventClient* impl = nullptr;
  Journal journal;
};

// A TCP peer on 127.0.0.1 that accepts one connection and closes it on demand.
class ClosingPeer {
 public:
  ClosingPeer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listen, 4) == 0) {
      socklen_t size = sizeof a;
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &size);
      m_port = ntohs(a.sin_port);
    }
  }
  ~ClosingPeer() {
    if (m_accepted >= 0) ::close(m_accepted);
    if (m_listen >= 0) ::close(m_listen);
  }
  uint16_t port() const { return m_port; }
  bool accept(int timeoutMs = 5000) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    m_accepted = ::accept(m_listen, nullptr, nullptr);
    return m_accepted >= 0;
  }
  void closeConnection() {
    ::close(m_accepted);
    m_accepted = -1;
  }

 private:
  int m_listen = -1;
  int m_accepted = -1;
  uint16_t m_port = 0;
};

}  // namespace

// ---------------------------------------------------------------- connection events

TEST_F(EventsTest, EventWithoutTransportOnlyRefreshesTheNameServers) {
  makeClient();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->onConnectionEvent(15, 0);
  EXPECT_TRUE(capture->contains(SAL::LOG_INFO, "SIP::SIPClientImpl::onConnectionEvent(15, 0); current state 0"));
  EXPECT_TRUE(capture->contains(SAL::LOG_INFO, "onConnectionEvent(): Fetching new DNS servers"));
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "onConnectionEvent(): No transport"));
  capture->reset();
  client->onConnectionEvent(5, 0);
  EXPECT_FALSE(capture->contains("Fetching new DNS servers"));
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "No transport"));
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
  EXPECT_TRUE(journal.entries().empty());
}

TEST_F(EventsTest, NetworkDeregistrationWhileRegisteredRetriesAfterTwoMinutes) {
  makeClient();
  bindTransports();
  giveIdentity();
  client->setState(CLIENT_REGISTERED);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  // Through the platform's event seam, as the reg event and the phone side send it.
  ClientNetworkEvents seam(client);
  ASSERT_TRUE(seam.attach());
  EXPECT_TRUE(Platform::NetworkEvents::postConnectionEvent(30, 0));
  seam.detach();
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_TRUE(capture->contains("Handling network-initiated deregistration, setting retry for 120 seconds"));
  EXPECT_EQ(std::vector<std::string>{"retry 120 RETRY_REGISTER"}, journal.entries());
  EXPECT_TRUE(impl->isTimerArmed("REREGISTER"));
  EXPECT_FALSE(impl->isTimerArmed("RECONNECT"));  // no address change handling
  fire(119999);
  EXPECT_FALSE(journal.has("reRegister 0"));
  fire(1);
  EXPECT_TRUE(journal.has("reRegister 0"));
}

TEST_F(EventsTest, AddressChangeByState) {
  const struct {
    int32_t state;
    const char* scheme;
    int32_t nextState;
    std::vector<std::string> expected;
    bool reconnectArmed;
  } cases[] = {
      {CLIENT_REGISTERED, "Carrabel", CLIENT_RECONNECTING, {"retry 1 RETRY_REGISTER"}, true},
      {CLIENT_RECONNECTING, "Carrabel", CLIENT_RECONNECTING, {"retry 1 RETRY_REGISTER"}, true},
      {CLIENT_REGISTERED, "ONDRY", CLIENT_RECONNECTING, {"discovery 0"}, false},
      {CLIENT_REGISTERING, "Carrabel", CLIENT_REGISTERING, {"retry 1 RETRY_REGISTER"}, false},
      {CLIENT_REGISTERING_LOCATING_NETWORK, "Carrabel", CLIENT_REGISTERING_LOCATING_NETWORK, {"discovery 0"}, false},
      {CLIENT_UNREGISTERED, "Carrabel", CLIENT_UNREGISTERED, {}, false},
      {CLIENT_REPROVISIONING, "Carrabel", CLIENT_REPROVISIONING, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(SIPClientImpl::stateToString(c.state)) + " " + c.scheme);
    ConfigurationStore::setString("ServiceScheme", c.scheme);
    ConfigurationStore::setString("DNS.NAPTR", "test.local");
    makeClient();
    bindTransports();
    client->getStack()->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
    SAL::SmartPtr<RoutingListener> listener;
    listener.attach(new RoutingListener);
    client->addHandler(listener.get());
    client->setState(c.state);
    journal.clear();
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
    impl->onStackEvent(2);  // the stack saw its local address change
    EXPECT_TRUE(capture->contains("onStackEvent(): Event 2"));
    EXPECT_TRUE(capture->contains("onIpAddressChanged(): disconnecting TCP connection to proxy"));
    EXPECT_EQ(c.nextState, client->getState());
    EXPECT_EQ(c.expected, journal.entries());
    EXPECT_EQ(c.reconnectArmed, impl->isTimerArmed("RECONNECT"));
    EXPECT_EQ(1, listener->count.load());
    if (c.reconnectArmed) {
      // "RETRY_REGISTER" after one second, the reconnection check after five.
      fire(999);
      EXPECT_FALSE(journal.has("reRegister 0"));
      fire(1);
      EXPECT_TRUE(journal.has("reRegister 0"));
      EXPECT_TRUE(impl->isTimerArmed("RECONNECT"));
      fire(3999);
      EXPECT_TRUE(impl->isTimerArmed("RECONNECT"));
      capture->reset();
      fire(1);
      EXPECT_TRUE(capture->contains("onTimer(RECONNECT)"));
    }
    TearDown();
    SetUp();
  }
}

// A new address while the first registration backs off: REGISTER goes out
// one second later, whether the pending retry was a REGISTER after a long
// back-off or a discovery.
TEST_F(EventsTest, AddressChangeWhileRegisteringRetriesWithinASecond) {
  for (int32_t pending : {RETRY_REGISTER, RETRY_DNS_DISCOVERY}) {
    SCOPED_TRACE(retryActionToString(pending));
    ConfigurationStore::setString("DNS.NAPTR", "test.local");
    makeClient();
    bindTransports();
    client->getStack()->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
    client->setState(CLIENT_REGISTERING);
    impl->retry(1800, pending);
    ASSERT_TRUE(impl->isTimerArmed("REREGISTER"));
    journal.clear();
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
    impl->onIpAddressChanged(true);
    fire(999);
    EXPECT_FALSE(journal.has("reRegister 1"));
    fire(1);
    EXPECT_TRUE(journal.has("reRegister 1")) << capture->all();
    EXPECT_FALSE(impl->isTimerArmed("REREGISTER"));
    TearDown();
    SetUp();
  }
}

TEST_F(EventsTest, AddressChangeDuringReprovisioningPostponesTheValidation) {
  makeClient();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->setState(CLIENT_REGISTERING_VERIFYING);
  impl->onIpAddressChanged(false);
  EXPECT_FALSE(impl->isTimerArmed("REREGISTER"));  // not armed: stays so
  impl->retry(60, RETRY_PROVISIONING);
  ASSERT_TRUE(impl->isTimerArmed("REREGISTER"));
  impl->onIpAddressChanged(false);
  fire(2999);
  EXPECT_FALSE(capture.contains("onTimer(REREGISTER)"));
  fire(1);
  EXPECT_TRUE(capture.contains("onTimer(REREGISTER)"));
  EXPECT_TRUE(capture.contains("action=RETRY_PROVISIONING"));
  EXPECT_FALSE(impl->isTimerArmed("REREGISTER"));
}

TEST_F(EventsTest, RoutingChangeChecksTheRouteAfterOneSecond) {
  makeClient();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  impl->onRoutingChanged();
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::onRoutingChanged()"));
  fire(999);
  EXPECT_FALSE(capture.contains("onTimer(CHECK_ROUTING)"));
  fire(1);
  EXPECT_TRUE(capture.contains("onTimer(CHECK_ROUTING)"));
  EXPECT_TRUE(capture.contains("onConnectionEvent(15, 0); current state 0"));  // the check asks again
}

// ---------------------------------------------------------------- transport events over real TCP

TEST_F(EventsTest, DroppedConnectionToTheProxyReRegistersThroughReconnecting) {
  makeClient();
  bindTransports();
  ClosingPeer peer;
  ASSERT_NE(0, peer.port());
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  stack->addProxy(Uri(("sip:127.0.0.1:" + std::to_string(peer.port()) + ";transport=tcp").c_str()), TRANSPORT_TCP);
  useTransport(TRANSPORT_TCP);
  SAL::SmartPtr<SIPTransport> tcp = stack->getTcpTransport();
  tcp->connectToProxy(SAL::Host("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(testsupport::waitUntil([&] { return tcp->isConnected(); }, 5000));
  client->setState(CLIENT_REGISTERED);
  journal.clear();

  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  // Still connected from an address of this machine: nothing to do.
  client->onConnectionEvent(5, 0);
  EXPECT_TRUE(capture->contains("Local address 127.0.0.1"));
  EXPECT_TRUE(capture->contains("is still valid - no action required"));
  EXPECT_EQ(CLIENT_REGISTERED, client->getState());

  std::vector<int32_t> states;
  peer.closeConnection();
  ASSERT_TRUE(testsupport::waitUntil([&] { return impl->isTimerArmed("RECONNECT"); }, 5000));
  EXPECT_TRUE(journal.has("retry 1 RETRY_REGISTER"));
  EXPECT_TRUE(capture->contains("onDisconnected(): State Registered (256)"));
  EXPECT_TRUE(capture->contains("Disconnected from proxy, issuing a re-register"));
  EXPECT_TRUE(capture->contains("SIP::SIPClientImpl::onConnectionEvent(10, 1); current state 512"));
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_TRUE(impl->isTimerArmed("RECONNECT"));
  fire(1000);
  EXPECT_TRUE(journal.has("reRegister 0"));
}

TEST_F(EventsTest, DroppedConnectionToAnotherHostChangesNothing) {
  makeClient();
  bindTransports();
  ClosingPeer peer;
  ASSERT_NE(0, peer.port());
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  // The proxy is elsewhere (an IPv6 address); the dropped peer is not it.
  stack->addProxy(Uri("sip:[::1]:5060;transport=tcp"), TRANSPORT_TCP);
  useTransport(TRANSPORT_TCP);
  SAL::SmartPtr<SIPTransport> tcp = stack->getTcpTransport();
  tcp->connectToProxy(SAL::Host("127.0.0.1", peer.port()));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(testsupport::waitUntil([&] { return tcp->isConnected(); }, 5000));
  client->setState(CLIENT_REGISTERED);
  journal.clear();

  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  peer.closeConnection();
  ASSERT_TRUE(testsupport::waitUntil([&] { return capture->contains("onDisconnected(): State Registered"); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest of the handling
  EXPECT_FALSE(capture->contains("Disconnected from proxy"));
  EXPECT_EQ(CLIENT_REGISTERED, client->getState());
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_FALSE(impl->isTimerArmed("REREGISTER"));
}

TEST_F(EventsTest, DisconnectBeforeRegisteredIsARegistrationTimeout) {
  makeClient();
  bindTransports();
  useTransport(TRANSPORT_TCP);
  SAL::SmartPtr<SIPTransport> tcp = client->getStack()->getTcpTransport();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  for (int32_t state : {CLIENT_REGISTERING, CLIENT_REGISTERING_LOCATING_NETWORK, CLIENT_UNREGISTERED}) {
    SCOPED_TRACE(state);
    client->setState(state);
    journal.clear();
    impl->onDisconnected(tcp.get(), SAL::Host("127.0.0.1", 5060));
    const bool timeout = state != CLIENT_UNREGISTERED;
    EXPECT_EQ(timeout ? std::vector<std::string>{"registrationFailed -1"} : std::vector<std::string>{},
              journal.entries());
  }
  EXPECT_TRUE(capture->contains("Socket disconnected before registered, treating as a timeout"));

  // Once the client quits, a disconnection the socket thread still delivers
  // (a connection refused or closed late) is no registration failure.
  client->setState(CLIENT_REGISTERING);
  journal.clear();
  client->quit();
  impl->onDisconnected(tcp.get(), SAL::Host("127.0.0.1", 5060));
  impl->onSslError(SAL::Host("127.0.0.1", 5061), 1);
  EXPECT_EQ(std::vector<std::string>{}, journal.entries());
}

TEST_F(EventsTest, TlsErrorsCountOnlyFromTheTlsProxy) {
  makeClient();
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  stack->addProxy(Uri("sip:127.0.0.1:5061;transport=tls"), TRANSPORT_TLS);
  const struct {
    int transport;
    int32_t state;
    const char* remote;
    int32_t nextState;
    std::vector<std::string> expected;
  } cases[] = {
      {TRANSPORT_TLS, CLIENT_REGISTERED, "192.0.2.9", CLIENT_REGISTERED, {}},                 // another host
      {TRANSPORT_TLS, CLIENT_REGISTERED, "::1", CLIENT_REGISTERED, {}},                       // another type
      {TRANSPORT_TCP, CLIENT_REGISTERED, "127.0.0.1", CLIENT_REGISTERED, {}},                 // not over TLS
      {TRANSPORT_TLS, CLIENT_REGISTERED, "127.0.0.1", CLIENT_RECONNECTING, {"retry 180 RETRY_REGISTER"}},
      {TRANSPORT_TLS, CLIENT_RECONNECTING, "127.0.0.1", CLIENT_RECONNECTING, {"retry 180 RETRY_REGISTER"}},
      {TRANSPORT_TLS, CLIENT_REGISTERING, "127.0.0.1", CLIENT_REGISTERING, {"SignOut"}},
      {TRANSPORT_TLS, CLIENT_REGISTERING_LOCATING_NETWORK, "127.0.0.1", CLIENT_REGISTERING_LOCATING_NETWORK, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " in " + std::to_string(c.state));
    useTransport(c.transport);
    client->setState(c.state);
    journal.clear();
    impl->onSslError(SAL::Host(c.remote, 4444), 2);  // the port is not compared
    EXPECT_EQ(c.nextState, client->getState());
    EXPECT_EQ(c.expected, journal.entries());
  }
  EXPECT_TRUE(impl->isSignInFailurePending());
  EXPECT_EQ(REASON_REGISTER_SSL_CERT_MISMATCH, impl->getSignInFailureReason());
}

// ---------------------------------------------------------------- stack and media events

TEST_F(EventsTest, StackEvents) {
  makeClient();
  bindTransports();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->setState(CLIENT_REGISTERED);
  impl->onStackEvent(1);  // a 403 re-registers only when configured
  EXPECT_EQ(CLIENT_REGISTERED, client->getState());
  ConfigurationStore::setInt("Client.ReregisterOn403", 1);
  impl->onStackEvent(1);
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_TRUE(capture->contains("onConnectionEvent(20, 1); current state 256"));

  client->setState(CLIENT_REGISTERED);
  impl->onStackEvent(9);
  EXPECT_EQ(CLIENT_REGISTERED, client->getState());
  impl->onStackEvent(4);  // no response: re-register
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());

  journal.clear();
  impl->onStackEvent(6);  // every proxy look-up failed
  EXPECT_EQ(std::vector<std::string>{"SignOut"}, journal.entries());
  EXPECT_EQ(REASON_DNS_FAILURE_A, impl->getSignInFailureReason());
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Signing out ("));
}

TEST_F(EventsTest, MediaSessionHintsQueryTheRemote) {
  makeClient();
  SAL::SmartPtr<RCS::RcseCapabilities> capabilitiesRef = client->getCapabilities();
  clienttest::FakeCapabilities* capabilities = clienttest::FakeCapabilities::fake(capabilitiesRef);
  ASSERT_TRUE(capabilities);
  const Uri imUser("sip:+15550001@test.local");
  const Uri plainUser("sip:+15550002@test.local");
  capabilities->setCachedCapabilities(imUser, 0x40 | 0x20);
  capabilities->setCachedCapabilities(plainUser, 0x20);
  const struct {
    int32_t kind;
    const Uri* remote;
    bool query;
    const char* log;
  } cases[] = {
      {MEDIA_EVENT_FT_FAILED, &imUser, true, "after file transfer failed"},
      {MEDIA_EVENT_CALL_FAILED, &plainUser, true, "after voip call failed"},
      {MEDIA_EVENT_CALL_FAILED_2, &plainUser, true, "after voip call failed"},
      {MEDIA_EVENT_REMOTE_ONLINE, &imUser, false, nullptr},  // already known with IM
      {MEDIA_EVENT_REMOTE_ONLINE, &plainUser, true, "after suspecting user came online"},
      {MEDIA_EVENT_REMOTE_OFFLINE, &plainUser, false, nullptr},
      {MEDIA_EVENT_REMOTE_OFFLINE, &imUser, true, "after suspecting user went offline"},
      {9, &imUser, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
    SAL::Array<Uri> before;
    capabilities->getQueuedQueries(before);
    MediaSessionEvent event;
    event.kind = c.kind;
    event.remoteUri = *c.remote;
    impl->onMediaSessionEvent(event);
    SAL::Array<Uri> after;
    capabilities->getQueuedQueries(after);
    ASSERT_EQ(before.size() + (c.query ? 1 : 0), after.size());
    if (c.query) {
      EXPECT_TRUE(after[after.size() - 1] == *c.remote);
      EXPECT_TRUE(capture->contains(std::string("Querying ") + c.remote->getAddress(true).c_str() + " " + c.log));
    }
  }
}

TEST_F(EventsTest, SecureRtpDecision) {
  makeClient();
  const struct {
    const char* setting;
    int transport;
    bool expected;
    int level;
  } cases[] = {
      {"2", TRANSPORT_UDP, false, SAL::LOG_DEBUG}, {"1", TRANSPORT_UDP, true, SAL::LOG_WARN},
      {"0", TRANSPORT_TLS, false, SAL::LOG_DEBUG}, {"2", TRANSPORT_TLS, true, SAL::LOG_DEBUG},
      {"7", TRANSPORT_TCP, false, SAL::LOG_DEBUG}, {nullptr, TRANSPORT_UDP, false, SAL::LOG_DEBUG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + " over " + transportKindName(c.transport));
    if (c.setting)
      ConfigurationStore::setString("MediaDialog.SRTP", c.setting);
    else
      ConfigurationStore::remove("MediaDialog.SRTP");
    useTransport(c.transport);
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
    EXPECT_EQ(c.expected, impl->useSecureRtp());
    const std::string line = std::string("useSecureRtp(): MediaDialog.SRTP:") + (c.setting ? c.setting : "3") +
                             " SRTP:" + (c.expected ? "1" : "0") + " TLS:" + (c.transport == TRANSPORT_TLS ? "1" : "0");
    EXPECT_TRUE(capture->contains(c.level, line)) << capture->all();
  }
}

TEST_F(EventsTest, SocketOperationsKeepTheTransportsUsable) {
  makeClient();
  bindTransports();
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  const uint16_t udpPort = stack->getUdpTransport()->getLocalPort();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  impl->disconnectTcpSockets();
  impl->rebindSockets();
  EXPECT_TRUE(capture->contains(SAL::LOG_DEBUG, "SIP::SIPClientImpl::disconnectTcpSockets(): "));
  EXPECT_TRUE(capture->contains(SAL::LOG_INFO, "SIP::SIPClientImpl::rebindSockets()"));
  EXPECT_TRUE(stack->getUdpTransport()->isReady());
  EXPECT_TRUE(stack->getTcpTransport()->isReady());
  EXPECT_EQ(udpPort, stack->getUdpTransport()->getLocalPort());
}

// ---------------------------------------------------------------- technology changes

TEST_F(EventsTest, TechnologyChangeThereAndBackOnOneAddressIsIgnored) {
  makeClient();
  bindTransports();
  giveIdentity();
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  stack->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
  stack->updateLocalAddress();  // the port of the bound socket
  // Wi-Fi REGISTERs carry a tag of their own, so every move changes the tags.
  client->getServiceScheme()->addRegisterFeatureTag(TECHMASK_WIFI, "+g.example.wifi");
  client->setState(CLIENT_REGISTERED);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  ClientNetworkEvents seam(client);
  ASSERT_TRUE(seam.attach());

  EXPECT_TRUE(Platform::NetworkEvents::postNetworkTechnology(TECH_WIFI, false));
  advance(10000);
  journal.clear();
  capture->reset();
  EXPECT_TRUE(Platform::NetworkEvents::postNetworkTechnology(TECH_LTE, false));
  EXPECT_TRUE(capture->contains("Address changed"));
  EXPECT_TRUE(journal.has("retry -1 RETRY_REGISTER"));

  advance(20000);
  journal.clear();
  capture->reset();
  EXPECT_TRUE(Platform::NetworkEvents::postNetworkTechnology(TECH_WIFI, false));
  seam.detach();
  EXPECT_TRUE(capture->contains(SAL::LOG_DEBUG, "Last valid tech was 40, 20 seconds ago, current tech 100"));
  EXPECT_TRUE(capture->contains(
      SAL::LOG_INFO, "Address unchanged; ignoring this tech change, but checking if address is changed in 5 second"));
  EXPECT_TRUE(capture->contains(SAL::LOG_INFO, "Feature tags changed; re-REGISTER will be needed"));
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Ignoring this tech change without an IP address change"));
  EXPECT_EQ(std::vector<std::string>{"retry 5 RETRY_REGISTER_IF_ADDRESS_CHANGE"}, journal.entries());
  fire(4999);
  EXPECT_FALSE(capture->contains("onTimer(REREGISTER)"));
  fire(1);
  EXPECT_TRUE(capture->contains("onTimer(REREGISTER)"));
  EXPECT_TRUE(capture->contains("- unchanged, no action")) << capture->all();
  EXPECT_FALSE(journal.has("reRegister 0"));
}

TEST_F(EventsTest, TechnologyChangeThereAndBackWithANewAddressIsHandled) {
  makeClient();
  bindTransports();
  giveIdentity();
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  stack->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
  client->getServiceScheme()->addRegisterFeatureTag(TECHMASK_WIFI, "+g.example.wifi");
  client->setNetworkTechnology(TECH_WIFI, false);
  advance(10000);
  client->setNetworkTechnology(TECH_LTE, false);
  advance(10000);
  stack->forceLocalAddress(SAL::Host("127.0.0.2", 5060));
  client->setState(CLIENT_REGISTERED);
  journal.clear();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->setNetworkTechnology(TECH_WIFI, false);
  EXPECT_TRUE(capture->contains("Address changed 127.0.0.1:"));
  EXPECT_TRUE(capture->contains(" => 127.0.0.2:"));
  EXPECT_FALSE(capture->contains("Ignoring this tech change"));
  EXPECT_TRUE(journal.has("retry -1 RETRY_REGISTER"));
}

TEST_F(EventsTest, NoTechnologyForLongerThanTheGracePeriodForgetsTheLastOne) {
  makeClient();
  bindTransports();
  client->getStack()->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
  client->setNetworkTechnology(TECH_LTE, false);
  advance(200000);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->setNetworkTechnology(TECH_NONE, false);  // within 300 s: only the address is checked
  EXPECT_FALSE(capture->contains("more than"));
  EXPECT_TRUE(capture->contains("Address changed"));  // nothing recorded before
  advance(101000);
  client->setNetworkTechnology(TECH_NONE, true);
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Technology is TECH_NONE more than 300 seconds"));
  capture->reset();
  client->setNetworkTechnology(TECH_NONE, false);
  EXPECT_TRUE(capture->contains("Last valid tech was 0, 0 seconds ago, current tech 0"));
  // Without a technology neither the tags nor a REGISTER change.
  EXPECT_TRUE(capture->contains(SAL::LOG_ERROR,
                                "Refusing to update feature tags or schedule re-REGISTER because tech is NONE"));
}

TEST_F(EventsTest, CarrabelVoipOnWifiOnly) {
  ConfigurationStore::setString("ServiceScheme", "Carrabel");
  ConfigurationStore::setInt("Ravlin.enableVoIP", 2);
  makeClient();
  SAL::SmartPtr<RCS::RcseCapabilities> capabilitiesRef = client->getCapabilities();
  clienttest::FakeCapabilities* capabilities = clienttest::FakeCapabilities::fake(capabilitiesRef);
  ASSERT_TRUE(capabilities);
  auto ownTags = [&] {
    SAL::Array<aString> tags;
    capabilities->getMyCapabilities(tags);
    return tags;
  };
  client->setNetworkTechnology(TECH_WIFI, false);
  EXPECT_TRUE(ownTags().contains(aString(kMmtel)));
  EXPECT_FALSE(ownTags().contains(aString("video")));  // VCoIP stays off
  client->setNetworkTechnology(TECH_LTE, false);
  EXPECT_FALSE(ownTags().contains(aString(kMmtel)));
  EXPECT_TRUE(impl->isTimerArmed("SESSION_DISCON"));  // a capability went away

  ConfigurationStore::setInt("Ravlin.enableVoIP", 1);
  client->setNetworkTechnology(TECH_3G, false);
  EXPECT_TRUE(ownTags().contains(aString(kMmtel)));
  EXPECT_FALSE(impl->isTimerArmed("SESSION_DISCON"));  // nothing removed: cancelled
}

TEST_F(EventsTest, RemovedShareCapabilityEndsItsSessionsLater) {
  ConfigurationStore::setString("ServiceScheme", "Carrabel");
  makeClient();
  SAL::SmartPtr<ServiceSchemeImpl> scheme = client->getServiceScheme();
  client->setNetworkTechnology(TECH_WIFI, false);
  // On LTE this scheme no longer offers video share.
  scheme->modifyAdvertisedCaps(TECHMASK_LTE, RCS::CAP_VIDEO_SHARE, 0);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->setNetworkTechnology(TECH_LTE, false);
  EXPECT_TRUE(capture->contains("LTE: "));
  ASSERT_TRUE(impl->isTimerArmed("SESSION_DISCON"));
  fire(4999);
  EXPECT_FALSE(capture->contains("onTimer(SESSION_DISCON)"));
  fire(1);
  EXPECT_TRUE(capture->contains("onTimer(SESSION_DISCON)"));
}

TEST_F(EventsTest, ForcedTransportFollowsTheTechnology) {
  makeClient();
  SAL::SmartPtr<TransactionManager> transactions = client->getStack()->getTransactionManager();
  ASSERT_EQ(TRANSPORT_UDP, transactions->getTransportType());
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  ConfigurationStore::setString("Proxy.Transport.Force", "SIPoTLS");
  client->setNetworkTechnology(TECH_LTE, false);
  EXPECT_EQ(TRANSPORT_TLS, transactions->getTransportType());
  EXPECT_TRUE(capture->contains("Using Transport.Cellular SIPoTLS"));
  EXPECT_TRUE(capture->contains("Technology requires SIP using TLS"));

  capture->reset();
  ConfigurationStore::setString("Proxy.Transport.Force", "SIPoTCP");
  client->setNetworkTechnology(TECH_WIFI, false);
  EXPECT_EQ(TRANSPORT_TCP, transactions->getTransportType());
  EXPECT_TRUE(capture->contains("Using Transport.Wifi SIPoTCP"));

  capture->reset();
  ConfigurationStore::setString("Proxy.Transport.Force", "anything");
  client->setNetworkTechnology(TECH_3G, false);
  EXPECT_EQ(TRANSPORT_UDP, transactions->getTransportType());
  EXPECT_TRUE(capture->contains("Technology requires SIP using UDP"));
}

// ---------------------------------------------------------------- proxy re-discovery

class RediscoveryTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    ConfigurationStore::setString("DNS.NAPTR", "test.local");
    makeClient();
    bindTransports();
    client->getStack()->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
  }
  // The last discovery happened on this technology and the current address.
  void discoveredOn(int32_t technology) {
    client->setNetworkTechnology(technology, false);
    client->rediscoverProxies(true, 0);
    journal.clear();
  }
};

TEST_F(RediscoveryTest, WithoutNaptrNothingIsDiscovered) {
  ConfigurationStore::remove("DNS.NAPTR");
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  client->rediscoverProxies(true, 0);
  EXPECT_TRUE(capture->contains("Not re-discovering proxies because no NAPTR address is set"));
  EXPECT_TRUE(journal.entries().empty());
}

TEST_F(RediscoveryTest, UnconditionallyInRegisteredReconnectsAndDiscoversAtOnce) {
  client->setState(CLIENT_REGISTERED);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client->rediscoverProxies(true, 0);
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_EQ(std::vector<std::string>{"discovery 0"}, journal.entries());
  EXPECT_TRUE(capture->contains("rediscoverProxies(): unconditionally=1"));
  EXPECT_TRUE(capture->contains("Starting P-CSCF discovery"));
  // Before registration the client is locating the network instead.
  client->setState(CLIENT_REGISTERING);
  client->rediscoverProxies(true, 0);
  EXPECT_EQ(CLIENT_REGISTERING_LOCATING_NETWORK, client->getState());
}

TEST_F(RediscoveryTest, CellularToCellularOnOneAddressOnlyChecksTheAddress) {
  discoveredOn(TECH_3G);
  client->setNetworkTechnology(TECH_LTE, false);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->rediscoverProxies(false, 0);
  EXPECT_TRUE(capture->contains("Last DNS: Tech 30, address 127.0.0.1:"));
  EXPECT_TRUE(capture->contains("Current: Tech 40, address 127.0.0.1:"));
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Technology change between different packet type"));
  EXPECT_EQ(std::vector<std::string>{"retry -1 RETRY_REGISTER_IF_ADDRESS_CHANGE"}, journal.entries());
}

TEST_F(RediscoveryTest, SameTechnologyOnOneAddressOnlyChecksTheAddress) {
  discoveredOn(TECH_WIFI);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  client->rediscoverProxies(false, 0);
  EXPECT_TRUE(capture.contains("Technology unchanged; set a timer to check if address changed instead"));
  EXPECT_EQ(std::vector<std::string>{"retry -1 RETRY_REGISTER_IF_ADDRESS_CHANGE"}, journal.entries());
}

TEST_F(RediscoveryTest, WifiToLteDiscoversAfterTheDelayWhenEnabled) {
  ConfigurationStore::setInt("Client.RediscoverOnTechChange", 1);
  discoveredOn(TECH_WIFI);
  client->setNetworkTechnology(TECH_LTE, false);
  client->setState(CLIENT_REGISTERED);
  journal.clear();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->rediscoverProxies(false, 0);
  EXPECT_TRUE(capture->contains("Technology changed; re-discovering proxy"));
  EXPECT_EQ(std::vector<std::string>{"discovery 2500"}, journal.entries());
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_TRUE(impl->isTimerArmed("DOMAIN_DISCOVERY"));

  // A second request for the same technology on a new address while that runs.
  client->getStack()->forceLocalAddress(SAL::Host("127.0.0.2", 5060));
  journal.clear();
  client->rediscoverProxies(false, 0);
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Domain discovery already under way for tech 40"));
  EXPECT_FALSE(journal.has("discovery 0"));
  EXPECT_FALSE(journal.has("discovery 2500"));
}

TEST_F(RediscoveryTest, WifiToLteReRegistersWhenDiscoveryIsNotEnabled) {
  discoveredOn(TECH_WIFI);
  client->setNetworkTechnology(TECH_LTE, false);
  client->setState(CLIENT_REGISTERED);
  journal.clear();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->rediscoverProxies(false, 0);
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "schedule re-registration instead"));
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_EQ(std::vector<std::string>{"retry -1 RETRY_REGISTER"}, journal.entries());
  // Asked to ignore a change without a new address: no REGISTER.
  client->setState(CLIENT_UNREGISTERED);
  discoveredOn(TECH_WIFI);
  client->setNetworkTechnology(TECH_LTE, false);
  journal.clear();
  client->rediscoverProxies(false, 1);
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Ignoring this tech change without an IP address change"));
}

TEST_F(RediscoveryTest, NoTechnologyWaitsInReconnecting) {
  ConfigurationStore::setInt("Client.RegisterInTechNONE", 0);
  discoveredOn(TECH_LTE);
  client->setNetworkTechnology(TECH_NONE, false);
  client->setState(CLIENT_REGISTERED);
  journal.clear();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  client->rediscoverProxies(false, 0);
  EXPECT_TRUE(capture->contains("Not scheduling re-discovery or re-registration in tech NONE"));
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_TRUE(journal.entries().empty());
}
