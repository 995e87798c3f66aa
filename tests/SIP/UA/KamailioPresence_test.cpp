// Subscriptions against kamailio's presence server (presence, presence_xml,
// presence_reginfo, pua_reginfo on SQLite) on loopback over UDP: presence and
// reg subscriptions are accepted, every NOTIFY is answered 200 with Allow
// "NOTIFY,SUBSCRIBE", the refresh leaves expiry - max(expiry/10, 5) seconds
// after the grant, and a reginfo NOTIFY fills the reg-event reader.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/RegInfoNotifyParser.h"
#include "SIP/UA/Registration.h"
#include "SIP/UA/Subscription.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/SipOptions.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;
using Clock = std::chrono::steady_clock;

// Thread-safe record of callbacks with their times (socket-queue and timer threads).
class Events : public SubscriptionListener, public RegistrationListener, public SipMessageListener {
 public:
  // Builds a text such as "successful presence 200", which the tests compare as a whole. The code
  // is 0 when there is no message or the message is not a response.
  void onSubscribeSuccessful(Subscription* s, MessagePtr& response, MessagePtr&) override {
    add(std::string("successful ") + s->getEvent().c_str() + " " +
        std::to_string(response && response->isResponse() ? response->getStatusCode() : 0));
  }
  // Same form as for success, so a failure without any response reads "failed presence 0" and can
  // be told from a refusal by the server.
  void onSubscribeFailed(Subscription* s, MessagePtr& response, MessagePtr&) override {
    add(std::string("failed ") + s->getEvent().c_str() + " " +
        std::to_string(response && response->isResponse() ? response->getStatusCode() : 0));
  }
  void onSubscriptionTerminated(Subscription* s, MessagePtr&) override {
    add(std::string("terminated ") + s->getEvent().c_str());
  }
  void onNotify(Subscription* s, MessagePtr&) override { add(std::string("notify ") + s->getEvent().c_str()); }
  void onRLSNotify(Subscription*, const Uri&, const SimpleMessage&) override {}
  void onRLMINotify(Subscription*, const SimpleMessage&) override {}
  void onRegistrationSuccessful(MessagePtr&, int expires) override { add("registered " + std::to_string(expires)); }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>&) override {}
  bool onRegistrationFailed(MessagePtr& response) override {
    add("registration failed " + std::to_string(response->getStatusCode()));
    return false;
  }
  void onRegistrationUpdated() override {}
  void onRegistrationRefreshed(MessagePtr&, int) override {}
  // Every message the stack sends or receives.
  void onSipMessage(const MessagePtr& message, bool received) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only incoming NOTIFYs and the outgoing answers to them are kept. A response has no method of
    // its own, so the answer is recognised by the method in its CSeq header.
    if (received && message->isRequest() && message->getMethod().getName() == "NOTIFY") {
      m_notifyBranches.push_back(message->getHeader("Via").c_str());
    } else if (!received && message->isResponse() && message->getCSeqMethod().getName() == "NOTIFY") {
      std::string allow;
      // Joins repeated Allow headers with commas, so two headers NOTIFY and SUBSCRIBE give the
      // same text as one combined header: "200 NOTIFY,SUBSCRIBE".
      for (int i = 0; i < message->getHeaderCount("Allow"); ++i)
        allow += std::string(i ? "," : "") + message->getHeader("Allow", i).c_str();
      m_notifyAnswers.push_back(std::to_string(message->getStatusCode()) + " " + allow);
    }
  }

  // Takes no lock itself, because count() does and std::mutex can't be locked twice by one thread.
  bool has(const std::string& event) { return count(event) > 0; }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& e : m_events) n += e.first == event;
    return n;
  }
  // Seconds from the start of the events to each occurrence.
  std::vector<double> times(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<double> out;
    for (const auto& e : m_events)
      if (e.first == event) out.push_back(std::chrono::duration<double>(e.second - m_start).count());
    return out;
  }
  // Text for failure messages: all events in the order in which they arrived.
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& e : m_events) s += e.first + "; ";
    return s;
  }
  // Hands out a copy made under the lock, so the test thread can walk through it while further
  // answers are being added.
  std::vector<std::string> notifyAnswers() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_notifyAnswers;
  }
  size_t notifiesReceived() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_notifyBranches.size();
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The time is taken while the lock is held, so the times in the list never go backwards, even
    // when two threads report at once.
    m_events.emplace_back(e, Clock::now());
  }
  std::mutex m_lock;
  Clock::time_point m_start = Clock::now();
  std::vector<std::pair<std::string, Clock::time_point>> m_events;
  std::vector<std::string> m_notifyBranches;
  std::vector<std::string> m_notifyAnswers;
};

// The reg-event reader, read from the test thread while NOTIFYs arrive.
class Reader : public RegInfoNotifyParser {
 public:
  // The base class parses first, then the addresses are copied out of m_contacts under the same
  // lock. The list is rebuilt at each NOTIFY, so it shows what the parser holds now and not
  // everything it has ever seen.
  void onNotify(Subscription* subscription, MessagePtr& notify) override {
    std::lock_guard<std::mutex> lock(m_lock);
    RegInfoNotifyParser::onNotify(subscription, notify);
    m_uris.clear();
    for (int i = 0; i < m_contacts.size(); ++i) m_uris.push_back(m_contacts[i].m_uri.getUriText().c_str());
  }
  // Passes through to the base class and adds only the lock, so that callId() does not read
  // m_callId while the parser is handling the response.
  void onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) override {
    std::lock_guard<std::mutex> lock(m_lock);
    RegInfoNotifyParser::onSubscribeSuccessful(subscription, response, request);
  }
  std::vector<std::string> uris() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_uris;
  }
  std::string callId() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_callId.c_str();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_uris;
};

class KamailioPresence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is shared by the whole process, so values set by an earlier test would
    // otherwise carry over into this one.
    SAL::ConfigurationStore::clear();
    const std::string dir = m_kamailio.dir().path();
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // script is complete on disk before sqlite3 reads it.
    std::ofstream(dir + "/schema.sql") << "PRAGMA journal_mode=DELETE;\n"
                                       << std::ifstream("/usr/share/kamailio/db_sqlite/standard-create.sql").rdbuf()
                                       << "\n"
                                       << std::ifstream("/usr/share/kamailio/db_sqlite/presence-create.sql").rdbuf()
                                       << "\n";
    // The tables must exist before kamailio starts, because its presence modules are pointed at
    // this database file.
    ASSERT_EQ(testsupport::runProgram({"sqlite3", dir + "/presence.db", ".read " + dir + "/schema.sql"}), 0);
    // The first function writes the configuration for the port it is given and returns the command
    // line; the second tells whether the server answers yet. The port stands in several places of
    // the configuration, so it can't be written earlier. A result of 0 means the server did not
    // come up.
    m_port = m_kamailio.startWithPort(
        [&](int port) {
          // The server's own address is also the outbound proxy of pua_reginfo. A saved REGISTER
          // makes that module send a PUBLISH back to this same server, where handle_publish()
          // takes it and the watchers of the reg event are notified. Without this loop a
          // registration would not reach the reader.
          const std::string self = "sip:127.0.0.1:" + std::to_string(port);
          std::ofstream(dir + "/kamailio.cfg")
              // One worker: two would write the presence database at once and
              // sqlite refuses the second ("database is locked").
              << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
              << "listen=udp:127.0.0.1:" << port << "\nalias=\"example.com\"\n"
              << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
              << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
              << "loadmodule \"pv.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
              << "loadmodule \"xlog.so\"\nloadmodule \"db_sqlite.so\"\nloadmodule \"usrloc.so\"\n"
              << "loadmodule \"registrar.so\"\nloadmodule \"presence.so\"\nloadmodule \"presence_xml.so\"\n"
              << "loadmodule \"presence_reginfo.so\"\nloadmodule \"pua.so\"\nloadmodule \"pua_reginfo.so\"\n"
              << "modparam(\"usrloc\", \"db_mode\", 0)\n"
              << "modparam(\"usrloc\", \"use_domain\", 0)\n"
              << "modparam(\"presence\", \"db_url\", \"sqlite:///" << dir << "/presence.db\")\n"
              << "modparam(\"presence\", \"server_address\", \"" << self << "\")\n"
              << "modparam(\"presence\", \"subs_db_mode\", 0)\n"
              << "modparam(\"presence\", \"publ_cache\", 1)\n"
              << "modparam(\"presence_xml\", \"db_url\", \"sqlite:///" << dir << "/presence.db\")\n"
              << "modparam(\"presence_xml\", \"force_active\", 1)\n"
              << "modparam(\"pua\", \"db_url\", \"sqlite:///" << dir << "/presence.db\")\n"
              << "modparam(\"pua\", \"db_mode\", 0)\n"
              << "modparam(\"pua_reginfo\", \"default_domain\", \"example.com\")\n"
              << "modparam(\"pua_reginfo\", \"server_address\", \"" << self << "\")\n"
              << "modparam(\"pua_reginfo\", \"outbound_proxy\", \"" << self << "\")\n"
              << "request_route {\n"
              << "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
              << "  xlog(\"L_NOTICE\", \"IN $rm $ru expires=$hdr(Expires) cid=$ci\\n\");\n"
              << "  if (is_method(\"REGISTER\")) { if (!save(\"location\")) sl_reply_error(); exit; }\n"
              << "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
              << "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
              << "    if (is_method(\"PUBLISH\")) handle_publish(); else handle_subscribe();\n"
              << "    exit;\n  }\n"
              << "  if (is_method(\"ACK\")) exit;\n"
              << "  sl_send_reply(\"404\", \"Not here\");\n}\n";
          // The server stays in the foreground and logs to stderr, which is where the tests find
          // the "IN ..." lines of the route. Its pid file, runtime files and working directory all
          // lie in the temporary directory.
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [](int port) { return testsupport::sipOptionsAnswered(port, false); }, testsupport::PORT_UDP, 15000);
    ASSERT_NE(m_port, 0) << m_kamailio.describe();

    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    // The port is known only once the transport is up, so this has to follow
    // initializeTransport(). The tests look for this loopback address and port in the registered
    // contacts.
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    // The addresses use example.com, so the proxy is what leads the requests to the loopback
    // server. There the domain is configured as an alias.
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", m_port))));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);  // the client marks it when signed in
    m_events.attach(new Events);
    // The listener goes in as a raw pointer, while m_events keeps the object alive. TearDown takes
    // it out again before the stack quits.
    m_stack->setSipMessageListener(m_events.get());
    m_manager = SubscriptionManager::create(m_stack.get());
  }

  // Runs even when SetUp stopped at a failed ASSERT, hence the null checks. The order goes from
  // the users to what they use: subscriptions, registration, stack, and the server last, so that
  // it is still up while the clients shut down.
  void TearDown() override {
    if (m_manager) m_manager->quit();
    m_manager.clear();
    if (m_registration) m_registration->reset();
    m_registration.clear();
    if (m_stack) {
      // Taken out before quit(), so messages that pass during the shutdown are no longer recorded.
      m_stack->setSipMessageListener(nullptr);
      m_stack->quit();
    }
    m_stack.clear();
    m_identity.clear();
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
  }

  ExternalProgram m_kamailio;
  int m_port = 0;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<SubscriptionManager> m_manager;
  SAL::SmartPtr<Registration> m_registration;
  // Declared last and therefore destroyed first of the members. The stack and the subscriptions
  // were given raw pointers to it, so TearDown must have shut them down by then.
  SAL::SmartPtr<Events> m_events;
};

TEST_F(KamailioPresence, PresenceSubscriptionIsRefreshedBeforeItsExpiry) {
  // Granted 12 s: refreshed 12 - max(1, 5) = 7 s after each grant.
  SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri("sip:bob@example.com"), "application/pidf+xml",
                                           "presence", false, 12, m_events.get(), false, nullptr);
  ASSERT_TRUE(s);
  // Three successes are the first grant and two refreshes, due about 0, 7 and 14 s after the
  // start, which fits into the 20 s limit.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_events->count("successful presence 200") >= 3; }, 20000))
      << m_events->all() << m_kamailio.describe();
  const auto times = m_events->times("successful presence 200");
  // The gap between two grants is measured, not the time since the start, so a slow first answer
  // does not matter. The tolerance covers timer delay and the round trip.
  EXPECT_NEAR(times[1] - times[0], 7.0, 0.6);
  EXPECT_NEAR(times[2] - times[1], 7.0, 0.6);
  EXPECT_EQ(s->getState(), Subscription::StateActive);
  ASSERT_GE(m_events->notifiesReceived(), 1u);
  EXPECT_TRUE(m_events->has("notify presence"));
  // Every NOTIFY got a 200 with Allow "NOTIFY,SUBSCRIBE".
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return m_events->notifyAnswers().size() == m_events->notifiesReceived(); }, 2000));
  // The wait above is needed because a NOTIFY is recorded when it comes in and its answer only
  // when it goes out, so the two counts can differ for a moment.
  const auto answers = m_events->notifyAnswers();
  for (const auto& a : answers) EXPECT_EQ(a, "200 NOTIFY,SUBSCRIBE");
  // The refreshes stayed in the first dialog.
  const std::string log = m_kamailio.output();
  // Rebuilds the line that the server's route logs for a SUBSCRIBE. The Call-ID is read from the
  // subscription after its refreshes, so a match ties its present dialog to the request first sent
  // for bob with 12 s.
  const std::string first = "IN SUBSCRIBE sip:bob@example.com expires=12 cid=" + std::string(s->getCallId().c_str());
  EXPECT_NE(log.find(first), std::string::npos) << log;

  // The return value only covers the start of the operation. The end is reported later through
  // onSubscriptionTerminated(), hence the wait.
  EXPECT_TRUE(m_manager->Unsubscribe(s));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_events->has("terminated presence"); }, 5000)) << m_events->all();
  // Compares by position in the state enumeration, so the check depends on the order in which the
  // states are declared there.
  EXPECT_LT(s->getState(), Subscription::StatePending_Unsubscribe);
}

TEST_F(KamailioPresence, RegInfoNotifyFillsTheReader) {
  m_registration = Registration::create(m_stack.get());
  // Registered before subscribing, so that the server has a binding of alice to report. The
  // subscription then watches the user's own address.
  m_registration->Register(m_identity, m_events.get(), false, 600);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_events->has("registered 600"); }, 10000))
      << m_events->all() << m_kamailio.describe();
  SAL::SmartPtr<Reader> reader;
  reader.attach(new Reader);
  // The reader is the listener of this subscription, so its results are read from the reader.
  // m_events still sees the NOTIFYs and their answers as the stack's message listener.
  SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri("sip:alice@example.com"), "application/reginfo+xml", "reg",
                                           false, 600, reader.get(), false, nullptr);
  ASSERT_TRUE(s);
  m_manager->setHandler(m_events.get());
  // Waits for an address and not just for a NOTIFY: a document without contacts leaves the list
  // empty, and the wait goes on until a later one fills it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !reader->uris().empty(); }, 10000))
      << m_events->all() << m_kamailio.describe();
  const auto uris = reader->uris();
  ASSERT_EQ(uris.size(), 1u);
  // The contact must carry the address that SetUp forced on the stack, which shows that the parsed
  // entry is this client's binding.
  EXPECT_NE(uris[0].find("alice@127.0.0.1:" + std::to_string(m_stack->getLocalPort())), std::string::npos) << uris[0];
  // The left side is a std::string, so this compares the characters and not the pointers.
  EXPECT_EQ(reader->callId(), s->getCallId().c_str());
  EXPECT_EQ(s->getState(), Subscription::StateActive);
  for (const auto& a : m_events->notifyAnswers()) EXPECT_EQ(a, "200 NOTIFY,SUBSCRIBE");
  m_manager->setHandler(nullptr);
}

// Two devices of the user registered: the reginfo document lists a contact
// for each, and the reader keeps both.
TEST_F(KamailioPresence, RegInfoNotifyListsEveryDevice) {
  // A second stack has a local port of its own, so the server stores a second contact under the
  // same user instead of replacing the first.
  SAL::SmartPtr<SIPStack> otherStack = SIPStackImpl::create(nullptr);
  ASSERT_TRUE(otherStack->initializeTransport(0, 5, 0, 0));
  otherStack->forceLocalAddress(SAL::Host("127.0.0.1", otherStack->getLocalPort()));
  ASSERT_TRUE(otherStack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", m_port))));
  SAL::SmartPtr<SIPStackIdentity> otherIdentity = otherStack->createIdentity(SipUri("sip:alice@example.com"));
  SAL::SmartPtr<Registration> other = Registration::create(otherStack.get());
  SAL::SmartPtr<Events> otherEvents;
  otherEvents.attach(new Events);
  // Both devices finish registering before the subscription is made. Waiting for each one keeps a
  // failed registration apart from a fault in the reginfo path.
  other->Register(otherIdentity, otherEvents.get(), false, 600);
  ASSERT_TRUE(testsupport::waitUntil([&] { return otherEvents->has("registered 600"); }, 10000))
      << otherEvents->all() << m_kamailio.describe();

  m_registration = Registration::create(m_stack.get());
  m_registration->Register(m_identity, m_events.get(), false, 600);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_events->has("registered 600"); }, 10000))
      << m_events->all() << m_kamailio.describe();
  SAL::SmartPtr<Reader> reader;
  reader.attach(new Reader);
  SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri("sip:alice@example.com"), "application/reginfo+xml", "reg",
                                           false, 600, reader.get(), false, nullptr);
  ASSERT_TRUE(s);
  // Since the reader rebuilds its list at each NOTIFY, a size of 2 means that the parser holds
  // both contacts at the same time, not one after the other.
  ASSERT_TRUE(testsupport::waitUntil([&] { return reader->uris().size() >= 2; }, 10000))
      << (reader->uris().empty() ? std::string() : reader->uris()[0]) << m_kamailio.describe();
  // The order of the contacts is not fixed, so the addresses are joined and each device is looked
  // up by its port.
  std::string all;
  for (const auto& uri : reader->uris()) all += uri + " ";
  EXPECT_NE(all.find("alice@127.0.0.1:" + std::to_string(m_stack->getLocalPort())), std::string::npos) << all;
  EXPECT_NE(all.find("alice@127.0.0.1:" + std::to_string(otherStack->getLocalPort())), std::string::npos) << all;

  // TearDown knows only the members of the fixture, so the second client is shut down here, in the
  // same order: the registration before its stack.
  other->reset();
  other.clear();
  otherStack->quit();
  otherStack.clear();
}

}  // namespace
