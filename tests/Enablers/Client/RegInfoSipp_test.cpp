// The client's reg-event subscription against a sipp notifier on loopback
// UDP, with the client's timers on a virtual clock: SUBSCRIBE (Event: reg)
// is answered 200 and followed by a full reginfo NOTIFY with our contact
// active; a second subscribe while the first is active refreshes it in its
// dialog; then a NOTIFY reports our contact terminated with the event
// "deactivated", which the listener hears as event 1 and the client as a
// network-initiated de-registration: Reconnecting, and REGISTER again 120 s
// later.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/RegInfo3gpp.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"
#include "support/Sipp.h"

namespace {

using namespace SIP;
using SAL::ConfigurationStore;

constexpr int64_t kStart = 1000000;

class Events : public RegInfoListener {
 public:
  void onRegInfoEvent(int32_t event, RegInfoContact& contact) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back("event " + std::to_string(event) + " " + contact.m_uri.getUser().c_str());
  }
  void onRegInfoState(SAL::Array<RegInfoContact>& contacts) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back("state " + std::to_string(contacts.size()));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_entries;
};

// A reginfo document with our contact (the URI from the SUBSCRIBE's Contact).
std::string reginfo(int version, const char* state, const char* event) {
  return std::string("<?xml version=\"1.0\"?>\n<reginfo xmlns=\"urn:ietf:params:xml:ns:reginfo\" version=\"") +
         std::to_string(version) +
         "\" state=\"full\">\n<registration aor=\"sip:alice@example.com\" id=\"a1\" state=\"" +
         (std::string(state) == "active" ? "active" : "terminated") + "\">\n<contact id=\"c1\" state=\"" + state +
         "\" event=\"" + event + "\" expires=\"" + (std::string(state) == "active" ? "3600" : "0") +
         "\"><uri>[$contact]</uri></contact>\n</registration>\n</reginfo>";
}

std::string notify(int cseq, const char* subscriptionState, const std::string& body) {
  return "  <send><![CDATA[\nNOTIFY [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];"
         "branch=[branch]\nFrom:[$to];tag=[pid]notifier\nTo:[$from]\n[last_Call-ID:]\nCSeq: " +
         std::to_string(cseq) +
         " NOTIFY\nContact: <sip:notifier@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: reg\n"
         "Subscription-State: " +
         subscriptionState + "\nContent-Type: application/reginfo+xml\nContent-Length: [len]\n\n" + body +
         "\n]]></send>\n  <recv response=\"200\"/>\n";
}

// The first answer gives the dialog its tag; a refresh carries it already.
std::string answerSubscribe(bool first) {
  return std::string("  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]") +
         (first ? ";tag=[pid]notifier" : "") +
         "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:notifier@[local_ip]:[local_port]>\nExpires: 3600\n"
         "Content-Length: 0\n\n]]></send>\n";
}

// The SUBSCRIBE's headers the notifier keeps for its NOTIFY requests, and the
// checks it makes of the request.
std::string receiveSubscribe(const std::string& extraChecks = "") {
  return "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
         "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
         "      <ereg regexp=\"[^;]*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
         "      <ereg regexp=\"sip:[^>;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
         "      <ereg regexp=\"reg\" search_in=\"hdr\" header=\"Event:\" check_it=\"true\" assign_to=\"checked\"/>\n"
         "      <ereg regexp=\"application/reginfo\\+xml\" search_in=\"hdr\" header=\"Accept:\" check_it=\"true\" "
         "assign_to=\"checked\"/>\n" +
         extraChecks + "    </action>\n  </recv>\n";
}

// A registered client (identity and state set directly, no registrar) whose
// proxy is the sipp notifier.
class RegInfoSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    clock = SAL::TimerManager::createVirtual(kStart);
  }
  void TearDown() override {
    if (client) {
      client->quit();
      client.clear();
    }
    clock->quit();
    ConfigurationStore::clear();
  }
  // Starts sipp on the scenario and the client towards it.
  void start(const std::string& scenario) {
    port = testsupport::startSipp(sipp, std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                                                    "<scenario name=\"reg notifier\">\n") +
                                            scenario + "</scenario>\n");
    ASSERT_NE(port, 0) << sipp.describe();
    client = SIPClientImpl::create("001010000000001", clock.get());
    SAL::SmartPtr<SIPStack> stack = client->getStack();
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    // As sign-in does: the client hears of the transport's connection.
    stack->setTransportListener(static_cast<SIPClientImpl*>(client.get()));
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", port))));
    identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    client->setIdentity(identity);
    client->setState(CLIENT_REGISTERED);
  }
  std::string peerLog() { return sipp.describe() + testsupport::readFile(sipp.dir().file("errors.log")); }

  testsupport::ExternalProgram sipp;
  int port = 0;
  SAL::SmartPtr<SAL::TimerManager> clock;
  SAL::SmartPtr<SIPClient> client;
  SAL::SmartPtr<SIPStackIdentity> identity;
};

TEST_F(RegInfoSipp, NotifierDeactivatesOurContact) {
  ASSERT_NO_FATAL_FAILURE(start(
      receiveSubscribe("      <ereg regexp=\"^ *3600 *$\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" "
                       "assign_to=\"checked\"/>\n") +
      answerSubscribe(true) +
      notify(1, "active;expires=3600", reginfo(0, "active", "registered")) +
      // The refresh of the active subscription, in its dialog.
      "  <recv request=\"SUBSCRIBE\"/>\n" + answerSubscribe(false) +
      notify(2, "active;expires=3600", reginfo(1, "terminated", "deactivated"))));

  testsupport::LogCapture capture("reg.info.3gpp", SAL::LOG_INFO);
  testsupport::LogCapture clientLog("sip.ua.client", SAL::LOG_INFO);
  SAL::SmartPtr<RegInfo3gpp> regInfo;
  client->createRegInfo(regInfo, 0);
  ASSERT_TRUE(regInfo);
  SAL::SmartPtr<Events> events;
  events.attach(new Events);
  regInfo->addListener(events.get());

  SubscriptionPtr subscription;
  regInfo->subscribe(subscription, 3600);
  ASSERT_TRUE(subscription);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return !events->entries().empty() && Subscription::isActive(subscription->getState()); }, 10000))
      << peerLog();
  EXPECT_EQ((std::vector<std::string>{"state 1"}), events->entries());
  EXPECT_EQ(1, capture->count("SIP::RegInfo3gpp::subscribeToRegInfo(): Target sip:alice@example.com, expires 3600"));

  // Subscribing again while active refreshes the same subscription.
  SubscriptionPtr again;
  regInfo->subscribe(again, 3600);
  EXPECT_EQ(subscription.get(), again.get());
  EXPECT_EQ(1, capture->count("There seems to be an already active reg-info subscription; attempting to refresh"));

  ASSERT_TRUE(testsupport::waitUntil([&] { return events->entries().size() >= 3; }, 10000)) << peerLog();
  EXPECT_EQ((std::vector<std::string>{"state 1", "event 3 alice", "event 1 alice"}), events->entries());
  EXPECT_EQ(1, capture->count("SIP::RegInfo3gpp::onBindingEvent(): Received event terminated/deactivated for uri"));
  EXPECT_EQ(0, sipp.wait(10000)) << peerLog();

  // The client took it as a network-initiated de-registration: Reconnecting,
  // and a new REGISTER to the proxy 120 s later on the virtual clock. The
  // notifier has left; a plain socket on its port hears the REGISTER.
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_EQ(1, clientLog->count("Handling network-initiated deregistration, setting retry for 120 seconds"));
  const int registrar = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(registrar, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(registrar, reinterpret_cast<sockaddr*>(&address), sizeof address)) << errno;
  auto receive = [registrar](int timeoutMs) {
    pollfd ready{registrar, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) return std::string();
    char buffer[8192];
    const ssize_t n = recv(registrar, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  };
  clock->fireDueTimers(kStart + 119999);
  EXPECT_EQ("", receive(300));
  clock->fireDueTimers(kStart + 120000);
  const std::string request = receive(5000);
  close(registrar);
  EXPECT_EQ(0u, request.rfind("REGISTER sip:", 0)) << request;
}

TEST_F(RegInfoSipp, ClientSubscribesTheRegEventWithTheOperatorExpiry) {
  ASSERT_NO_FATAL_FAILURE(start(
      receiveSubscribe("      <ereg regexp=\"^ *600000 *$\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" "
                       "assign_to=\"checked\"/>\n"
                       "      <ereg regexp=\"^SUBSCRIBE sip:alice@example.com SIP/2.0\" search_in=\"msg\" "
                       "check_it=\"true\" assign_to=\"checked\"/>\n"
                       "      <ereg regexp=\"^ *0 *$\" search_in=\"hdr\" header=\"Content-Length:\" "
                       "check_it=\"true\" assign_to=\"checked\"/>\n") +
      answerSubscribe(true) + notify(1, "active;expires=600000", reginfo(7, "active", "registered"))));
  SAL::SmartPtr<SubscriptionListener> listener;
  client->createRegInfoListener(listener, 0);
  ASSERT_TRUE(listener);
  auto* regInfo = dynamic_cast<RegInfo3gpp*>(listener.get());
  ASSERT_NE(nullptr, regInfo);
  SAL::SmartPtr<Events> events;
  events.attach(new Events);
  regInfo->addListener(events.get());
  SubscriptionPtr subscription;
  client->subscribeRegEvent(subscription, identity->getUri(), -1, listener.get());
  ASSERT_TRUE(subscription);
  // The reg-event object read the NOTIFY the subscription brought.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !events->entries().empty(); }, 10000)) << peerLog();
  EXPECT_EQ((std::vector<std::string>{"state 1"}), events->entries());
  EXPECT_EQ(0, sipp.wait(10000)) << peerLog();
}

}  // namespace
