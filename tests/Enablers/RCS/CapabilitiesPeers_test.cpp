// Capability discovery against real peers on loopback:
// - the contact sweep against apache2 with mod_auth_digest in front of a
//   python3 CGI that reads the GET's JSON body; its answers reach the
//   capabilities enabler's cache, and failing answers give the bounded
//   retries on a virtual clock;
// - queries through kamailio between two registered clients (P-Asserted-
//   Identity appended), what leaves and what does not, on a loopback capture;
// - discovery by presence with kamailio's presence module: the published
//   service tuples, a one-shot SUBSCRIBE's NOTIFY in the cache, and the
//   smallest gap between publications;
// - an RFC 5367 list subscription to a sipp notifier that answers with part
//   of the list, or with no NOTIFY at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "Enablers/RCS/impl/ContactSweepImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/File.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "tests/Enablers/Presence/KamailioPresenceServer.h"
#include "tests/Enablers/RCS/CapabilitiesPeers.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/support/Kamailio.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sipp.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tshark.h"
#include "tests/support/WaitUntil.h"

namespace {

using RCS::RcseCapabilitiesImpl;
using SAL::aString;

constexpr int64_t kStart = 1000000;

// One value of the first row of a statement on the database file.
std::string sqlValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

int lineCount(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Hands the sweep's results to the enabler, as the enabler's own sweep
// does, and counts them.
class ToEnabler : public RCS::ContactSweepListener {
 public:
  explicit ToEnabler(RcseCapabilitiesImpl* caps) : m_caps(caps) {}
  void onSweepResults(const RCS::UriMap<uint32_t>& results) override {
    m_caps->onSweepResults(results);
    done.fetch_add(1);
  }
  void onSweepFailed() override {
    m_caps->onSweepFailed();
    failed.fetch_add(1);
  }
  std::atomic<int> done{0};
  std::atomic<int> failed{0};

 private:
  RcseCapabilitiesImpl* m_caps;
};

class CapsSweepApache : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RcseStack::StoreIMSI("001010123456789");
    RcseCapabilitiesImpl::installFactory();
    m_clientTimers = SAL::TimerManager::createVirtual(kStart);
    m_client = SIP::SIPClientImpl::create("", m_clientTimers.get());
    m_caps = dynamic_cast<RcseCapabilitiesImpl*>(m_client->getCapabilities().get());
    ASSERT_TRUE(m_caps);
    m_caps->init(nullptr);
    // The sweep's retries on a clock of their own: its one timer is all there is on it.
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_queue = SAL::SocketQueuePoll::create();
    // The transport's own time-outs on another clock that never moves.
    m_transportTimers = SAL::TimerManager::createVirtual(kStart);
    m_transport.attach(new SIP::HTTPTransport(m_queue.get(), m_transportTimers.get()));
    m_provider.attach(new NoContacts);
    m_results.attach(new ToEnabler(m_caps));
    m_sweep.attach(new RCS::ContactSweepImpl);
    m_sweep->setListener(m_results.get());
    ASSERT_TRUE(m_apache.start("sweeper", "s3cret")) << m_apache.describe();
  }
  void TearDown() override {
    if (m_sweep) m_sweep->reset();
    if (m_transport) m_transport->quit();
    if (m_queue) {
      m_queue->Stop();
      EXPECT_TRUE(m_queue->waitStopped(5000));
    }
    m_apache.stop();
    if (m_client) m_client->quit();
    m_client.clear();
    RCS::RcseCapabilities::setFactory(nullptr);
    SAL::ConfigurationStore::clear();
  }
  bool configure(const std::string& path) {
    return m_sweep->configure(m_transport.get(), m_timers.get(), m_provider.get(),
                              m_client->getUriFormatter().get(), m_apache.url(path).c_str(), "sweeper", "s3cret");
  }
  SIP::Uri contact(const char* number) {
    return m_client->formatUri(SIP::SipUri(aString::formatted("sip:%s@rcs.test", number)));
  }
  std::string dbPath() const {
    return std::string(SAL::File::getAppDocumentsFolderUTF8().c_str()) + "servicecaps.db3";
  }

  class NoContacts : public RCS::ContactListProvider {
   public:
    bool getContactsUris(SAL::Array<SIP::Uri>&, SIP::UriFormatterImpl*) override { return false; }
  };

  testsupport::TempDir m_root{"rcse-caps-sweep"};
  SAL::SmartPtr<SAL::TimerManager> m_clientTimers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  RcseCapabilitiesImpl* m_caps = nullptr;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SAL::TimerManager> m_transportTimers;
  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport;
  SAL::SmartPtr<ToEnabler> m_results;
  SAL::SmartPtr<RCS::ContactSweepImpl> m_sweep;
  SAL::SmartPtr<NoContacts> m_provider;
  capspeers::SweepApache m_apache;
};

TEST_F(CapsSweepApache, DigestProtectedAnswersReachTheCache) {
  ASSERT_TRUE(configure("/cgi-bin/sweep.py"));
  const SIP::Uri carol = contact("+15550003");

  // Value 3: an RCS user with the operator's voice feature.
  m_apache.reply("200 OK", R"({"contacts":[{"msisdn":"+15550003","value":3}]})");
  m_sweep->addContact(SIP::SipUri("sip:+15550003@rcs.test"));
  m_sweep->runNextRequest();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_results->done.load() == 1; }, 20000)) << m_apache.describe();
  EXPECT_EQ(m_caps->getCachedCapabilities(carol), 0x400840u);
  EXPECT_EQ(sqlValue(dbPath(), "select caps from caps where phonenum='+15550003'"), "4196416");
  // The challenge was answered at once; the CGI saw the digest user and the GET's JSON body.
  // apache writes its access log after the answer has gone.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return lineCount(m_apache.accessLog(), "GET /cgi-bin/sweep.py HTTP/1.1 200") == 1; }, 10000));
  const std::string access = m_apache.accessLog();
  EXPECT_EQ(lineCount(access, "GET /cgi-bin/sweep.py HTTP/1.1 401"), 1) << access;
  EXPECT_EQ(lineCount(access, "GET /cgi-bin/sweep.py HTTP/1.1 200"), 1) << access;
  EXPECT_NE(m_apache.requests().find(
                R"(GET auth=Digest user=sweeper type=application/json body={"contacts":["+15550003"]})"),
            std::string::npos)
      << m_apache.describe();
  EXPECT_EQ(m_sweep->queueSize(), 0);

  // Other bits learnt meanwhile; value 2 (the voice feature without RCS)
  // stores 0 and keeps the cached bits but the voice flag.
  m_caps->storeCaps(carol, 0x20, 0xffffffff, SAL::Time::currentTimeMs());
  ASSERT_EQ(m_caps->getCachedCapabilities(carol), 0x400860u);
  m_apache.reply("200 OK", R"({"contacts":[{"msisdn":"+15550003","value":2}]})");
  m_sweep->addContact(SIP::SipUri("sip:+15550003@rcs.test"));
  m_sweep->runNextRequest();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_results->done.load() == 2; }, 20000)) << m_apache.describe();
  EXPECT_EQ(m_caps->getCachedCapabilities(carol), 0x860u);
  EXPECT_EQ(sqlValue(dbPath(), "select caps from caps where phonenum='+15550003'"), std::to_string(0x860));
  EXPECT_EQ(m_results->failed.load(), 0);
}

// Failing answers: retries 3 s apart on the virtual clock, then
// onSweepFailed. The attempt counter is shared with the 401 re-send, so
// behind digest authentication the challenge takes one of the four
// attempts.
TEST_F(CapsSweepApache, FailingAnswersAreRetriedThreeSecondsApartThenTheSweepFails) {
  const struct {
    const char* path;
    int failures;  // 500s before onSweepFailed
  } cases[] = {{"/open/sweep.py", 4}, {"/cgi-bin/sweep.py", 3}};
  m_apache.reply("500 Broken", "{}");
  int64_t now = kStart;
  int total500 = 0;
  int expectedFailed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(configure(c.path));
    // A failed sweep keeps its queue for the next one.
    if (expectedFailed == 0) m_sweep->addContact(SIP::SipUri("sip:+15550003@rcs.test"));
    EXPECT_EQ(m_sweep->queueSize(), 1);
    m_sweep->runNextRequest();
    for (int failure = 1; failure <= c.failures; ++failure) {
      const int seen = total500 + failure;
      ASSERT_TRUE(testsupport::waitUntil(
          [&] { return lineCount(m_apache.accessLog(), "sweep.py HTTP/1.1 500") == seen; }, 20000))
          << failure << m_apache.describe();
      if (failure == c.failures) break;
      // The retry is armed before the next request goes.
      ASSERT_TRUE(testsupport::waitUntil([&] { return m_timers->getTimerCount() == 1; }, 20000)) << failure;
      m_timers->fireDueTimers(now + 2999);  // not yet
      EXPECT_EQ(m_timers->getTimerCount(), 1);
      now += 3000;
      m_timers->fireDueTimers(now);
    }
    total500 += c.failures;
    ++expectedFailed;
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_results->failed.load() == expectedFailed; }, 20000))
        << m_apache.describe();
    EXPECT_EQ(m_timers->getTimerCount(), 0);
    // A new configuration is needed; the sweep drops its own just after
    // telling the failure.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !m_sweep->isConfigured(); }, 10000));
    EXPECT_EQ(lineCount(m_apache.accessLog(), "sweep.py HTTP/1.1 500"), total500);
  }
  EXPECT_EQ(lineCount(m_apache.accessLog(), "GET /cgi-bin/sweep.py HTTP/1.1 401"), 1);
  EXPECT_EQ(lineCount(m_apache.requests(), "body={\"contacts\":[\"+15550003\"]}"), total500) << m_apache.describe();
  EXPECT_EQ(m_results->done.load(), 0);
}

}  // namespace

namespace {

using RCS::RcseCapabilitiesImpl;
using SAL::aString;
using SAL::ConfigurationStore;

SAL::Array<aString> tagList(std::initializer_list<const char*> texts) {
  SAL::Array<aString> out;
  for (const char* text : texts) out.add(aString(text));
  return out;
}

std::string dataDbPath() {
  return std::string(SAL::File::getAppDocumentsFolderUTF8().c_str()) + "servicecaps.db3";
}

// What the enabler reports, as "<uri> <new> <old>" and "<uri> true|false".
class CapsEvents : public RCS::RcseCapabilitiesListener {
 public:
  void onCapsChanged(const SIP::Uri& uri, uint32_t newCaps, uint32_t oldCaps) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.push_back({uri.getAddress(true).c_str(), newCaps, oldCaps});
  }
  void onCapsReceived(const SIP::Uri& uri, bool success) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(std::string(uri.getAddress(true).c_str()) + (success ? " true" : " false"));
  }
  void onMyCapsChanged(uint32_t) override {}
  struct Change {
    std::string uri;
    uint32_t newCaps;
    uint32_t oldCaps;
  };
  std::vector<Change> changed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changed;
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  int receivedCount(const std::string& item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(std::count(m_received.begin(), m_received.end(), item));
  }

 private:
  std::mutex m_mutex;
  std::vector<Change> m_changed;
  std::vector<std::string> m_received;
};

// Every SIP message a stack sends, as text.
class SentMessages : public SIP::SipMessageListener {
 public:
  void onSipMessage(const SIP::MessagePtr& message, bool received) override {
    if (received) return;
    aString text;
    message->toString(text);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.emplace_back(text.c_str());
  }
  std::vector<std::string> starting(const std::string& start) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& text : m_sent)
      if (text.compare(0, start.size(), start) == 0) out.push_back(text);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_sent;
};

// One of our clients with the capabilities enabler its installed factory made.
struct CapsClient {
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  RcseCapabilitiesImpl* caps = nullptr;
  SAL::SmartPtr<CapsEvents> events;
  SAL::SmartPtr<SentMessages> sent;

  // The client on a loopback port with its identity; the enabler's cache open.
  bool create(const char* uri, SAL::TimerManager* timers) {
    client = SIP::SIPClientImpl::create("", timers);
    SAL::SmartPtr<SIP::SIPStack> stack = client->getStack();
    if (!stack->initializeTransport(0, 5, 0, 0)) return false;
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    sent.attach(new SentMessages);
    stack->setSipMessageListener(sent.get());
    identity = stack->createIdentity(SIP::SipUri(uri));
    client->setIdentity(identity);
    caps = dynamic_cast<RcseCapabilitiesImpl*>(client->getCapabilities().get());
    if (!caps) return false;
    events.attach(new CapsEvents);
    caps->setListener(events.get());
    caps->init(nullptr);
    return true;
  }
  bool setProxy(int port) {
    return client->getStack()->setProxy(SIP::SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", port)));
  }
  SIP::SIPClientImpl& impl() { return *static_cast<SIP::SIPClientImpl*>(client.get()); }
  SIP::Uri contact(const char* number) {
    return client->formatUri(SIP::SipUri(aString::formatted("sip:%s@rcs.test", number)));
  }
  void quit() {
    if (!client) return;
    client->getStack()->setSipMessageListener(nullptr);
    client->quit();
    client.clear();
  }
};

// ---------------------------------------------------------------- queries through kamailio

class CapsQueriesKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RcseStack::StoreIMSI("001010123456789");
    RcseCapabilitiesImpl::installFactory();
    m_port = m_kamailio.start(rcstest::networkSettings());
    ASSERT_GT(m_port, 0) << m_kamailio.describe();
    ASSERT_TRUE(m_capture.start("port " + std::to_string(m_port))) << m_capture.describe();
    ASSERT_TRUE(a.create("sip:+15550001@rcs.test", nullptr));
    ASSERT_TRUE(b.create("sip:+15550002@rcs.test", nullptr));
    ASSERT_TRUE(m_aRegistration.registerAt(m_port, a.client->getStack().get(), a.identity, "+15550001"))
        << m_kamailio.describe();
    ASSERT_TRUE(m_bRegistration.registerAt(m_port, b.client->getStack().get(), b.identity, "+15550002"))
        << m_kamailio.describe();
    // Signed in as far as the enabler cares: queries may leave.
    a.impl().setState(SIP::CLIENT_REGISTERED);
    b.impl().setState(SIP::CLIENT_REGISTERED);
  }
  void TearDown() override {
    m_aRegistration.reset();
    m_bRegistration.reset();
    a.quit();
    b.quit();
    m_capture.finish(false);
    m_kamailio.stop();
    RCS::RcseCapabilities::setFactory(nullptr);
    ConfigurationStore::clear();
  }
  // Per SIP frame through kamailio: method or status, CSeq method, request
  // URI user, Accept, Accept-Contact and Contact, joined by '|'.
  std::vector<std::vector<std::string>> capturedSip() {
    const std::string file = m_capture.finish();
    std::vector<std::vector<std::string>> frames;
    for (const std::string& line : testsupport::tsharkFieldLines(
             file,
             {"sip.Method", "sip.Status-Code", "sip.r-uri.user", "sip.Accept", "sip.Accept-Contact", "sip.Contact",
              "sip.to.user"},
             "sip.CSeq.method == \"OPTIONS\"", {}, ";;", nullptr, testsupport::everyPortAs(file, "sip")))
      frames.push_back(testsupport::splitText(line, '|'));
    return frames;
  }

  testsupport::TempDir m_root{"rcse-caps-queries"};
  testsupport::Kamailio m_kamailio;
  testsupport::LoopbackCapture m_capture;
  rcstest::NetworkRegistration m_aRegistration, m_bRegistration;
  int m_port = 0;
  CapsClient a, b;
};

TEST_F(CapsQueriesKamailio, OneOptionsPerQueryFillsTheCacheAndTheGuardsSendNothing) {
  const SIP::Uri bob = a.contact("+15550002");
  const std::string bobText = bob.getAddress(true).c_str();
  a.caps->queryUri(SIP::SipUri("sip:+15550002@rcs.test"), 0);
  a.caps->queryUri(SIP::SipUri("sip:+15550002@rcs.test"), 0);     // within 1 s: nothing
  a.caps->queryUri(SIP::SipUri("sip:+18005551234@rcs.test"), 0);  // toll-free: never asked
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.events->receivedCount(bobText + " true") == 1; }, 15000))
      << m_kamailio.describe();
  const std::vector<CapsEvents::Change> changed = a.events->changed();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].uri, bobText);
  EXPECT_EQ(changed[0].newCaps & 0x860u, 0x860u);
  EXPECT_EQ(changed[0].oldCaps, 0u);
  EXPECT_EQ(sqlValue(dataDbPath(), "select uri from caps where phonenum='+15550002'"), bobText);
  EXPECT_EQ(sqlValue(dataDbPath(), "select caps from caps where phonenum='+15550002'"),
            std::to_string(changed[0].newCaps));
  EXPECT_EQ(sqlValue(dataDbPath(), "select uids from caps where phonenum='+15550002'"), "");
  EXPECT_EQ(sqlValue(dataDbPath(), "select version from versions"), "2");

  // An unregistered number: kamailio's 404 means no RCS user (reason 3),
  // which keeps no cached bit but the operator's voice flag (an unreachable
  // contact, reason 2, would keep CAP_RCS).
  const SIP::Uri nobody = a.contact("+15550009");
  const std::string nobodyText = nobody.getAddress(true).c_str();
  a.caps->storeCaps(nobody, 0x860, 0, SAL::Time::currentTimeMs() - 60000);
  a.caps->queryUri(SIP::SipUri("sip:+15550009@rcs.test"), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.events->receivedCount(nobodyText + " false") == 1; }, 15000))
      << m_kamailio.describe();
  EXPECT_EQ(a.caps->getCachedCapabilities(nobody), 0u);
  EXPECT_EQ(a.events->receivedCount(nobodyText + " true"), 0);

  int toBob = 0, toNobody = 0, tollFree = 0;
  std::vector<std::string> requestsToBob, answersFromBob, notFound;
  for (const auto& frame : capturedSip()) {
    ASSERT_GE(frame.size(), 7u);
    const std::string& method = frame[0];
    if (method == "OPTIONS" && frame[2] == "+15550002") ++toBob, requestsToBob.push_back(frame[3] + "|" + frame[4]);
    if (method == "OPTIONS" && frame[2] == "+15550009") ++toNobody;
    if (frame[2] == "+18005551234" || frame[6] == "+18005551234") ++tollFree;
    if (method.empty() && frame[1] == "200" && frame[6] == "+15550002") answersFromBob.push_back(frame[5]);
    if (method.empty() && frame[1] == "404") notFound.push_back(frame[6]);
  }
  // A to kamailio and kamailio to B, once each.
  EXPECT_EQ(toBob, 2);
  EXPECT_EQ(toNobody, 1);
  EXPECT_EQ(tollFree, 0);
  EXPECT_EQ(notFound, std::vector<std::string>{"+15550009"});
  for (const std::string& request : requestsToBob) {
    EXPECT_EQ(request.rfind("application/sdp|*;", 0), 0u) << request;
    EXPECT_NE(request.find("+g.3gpp.iari-ref"), std::string::npos) << request;
  }
  // B's answer, from B and as kamailio relayed it: one Contact whose
  // +g.3gpp.iari-ref joins the IARIs by ",".
  ASSERT_EQ(answersFromBob.size(), 2u);
  for (const std::string& contact : answersFromBob) {
    EXPECT_EQ(contact.find(";;"), std::string::npos) << "one Contact: " << contact;
    EXPECT_NE(contact.find("+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,"), std::string::npos)
        << contact;
  }
}

// Queries whose OPTIONS the stack would not take (A's identity briefly not
// registered) end at once: each is told as a failure that learned nothing
// (a cached mask stays as it was) and none holds a place among the five
// pending questions, so a later background poll still leaves and is
// answered. Both ways into the pending set: the poll queue and an explicit
// query of a registered client.
TEST_F(CapsQueriesKamailio, QueriesThatCouldNotBeSentLeaveThePollQueueMoving) {
  const SIP::Uri bob = a.contact("+15550002");
  const std::string bobText = bob.getAddress(true).c_str();
  const struct {
    const char* name;
    const char* firstNumber;  // five numbers from it
    bool explicitQuery;
  } cases[] = {{"background polls", "+15550011", false}, {"explicit queries", "+15550021", true}};
  std::vector<std::string> unsentNumbers;
  int answersFromBob = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t first = std::stoll(c.firstNumber + 1);
    std::vector<SIP::Uri> unsent;
    for (int i = 0; i < 5; ++i) {
      const std::string number = "+" + std::to_string(first + i);
      unsentNumbers.push_back(number);
      unsent.push_back(a.contact(number.c_str()));
    }
    const int64_t cachedAt = SAL::Time::currentTimeMs() - 60000;
    a.caps->storeCaps(unsent[0], 0x860, 0, cachedAt);

    a.identity->setRegistered(false);
    for (const SIP::Uri& uri : unsent) {
      if (c.explicitQuery) {
        a.caps->queryUri(uri, 0);
      } else {
        a.caps->addPollRequest(uri, 0, false);
        a.caps->runNextRequest();
      }
    }
    EXPECT_EQ(a.caps->pendingCount(), 0);
    EXPECT_EQ(a.caps->pollQueueSize(), 0);
    for (const SIP::Uri& uri : unsent) {
      const std::string text = uri.getAddress(true).c_str();
      EXPECT_EQ(a.events->receivedCount(text + " false"), 1) << text;
      EXPECT_EQ(a.events->receivedCount(text + " true"), 0) << text;
    }
    EXPECT_EQ(a.caps->getCachedCapabilities(unsent[0]), 0x860u);

    // Registered again: the next background poll leaves and B answers it.
    a.identity->setRegistered(true);
    a.caps->addPollRequest(bob, 0, false);
    a.caps->runNextRequest();
    ++answersFromBob;
    ASSERT_TRUE(testsupport::waitUntil([&] { return a.events->receivedCount(bobText + " true") == answersFromBob; },
                                       15000))
        << "pending " << a.caps->pendingCount() << ", queued " << a.caps->pollQueueSize() << "\n"
        << m_kamailio.describe();
    EXPECT_EQ(a.caps->getCachedCapabilities(bob) & 0x860u, 0x860u);
    EXPECT_EQ(a.caps->pendingCount(), 0);
  }

  // On the wire: A's OPTIONS to B and kamailio's relay of it, once per case;
  // nothing for the queries that could not be sent.
  int toBob = 0, toUnsent = 0;
  for (const auto& frame : capturedSip()) {
    ASSERT_GE(frame.size(), 7u);
    if (frame[0] != "OPTIONS") continue;
    if (frame[2] == "+15550002") ++toBob;
    if (std::find(unsentNumbers.begin(), unsentNumbers.end(), frame[2]) != unsentNumbers.end()) ++toUnsent;
  }
  EXPECT_EQ(toBob, 2 * int(std::size(cases)));
  EXPECT_EQ(toUnsent, 0);
}

// A question the phone side asks while A's stack is reconnecting waits in
// the poll queue; once A is registered again it leaves, with nothing else
// (another answer, a reload) needed to move the queue, and B's answer
// reaches A's cache.
TEST_F(CapsQueriesKamailio, QuestionAskedWhileReconnectingLeavesOnceRegisteredAgain) {
  const SIP::Uri bob = a.contact("+15550002");
  const std::string bobText = bob.getAddress(true).c_str();
  a.impl().setState(SIP::CLIENT_RECONNECTING);
  a.caps->queryUri(SIP::SipUri("sip:+15550002@rcs.test"), 0);
  EXPECT_EQ(a.caps->pollQueueSize(), 1);
  EXPECT_EQ(a.caps->pendingCount(), 0);
  a.impl().setState(SIP::CLIENT_REGISTERED);
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.events->receivedCount(bobText + " true") == 1; }, 15000))
      << "pending " << a.caps->pendingCount() << ", queued " << a.caps->pollQueueSize() << "\n"
      << m_kamailio.describe();
  EXPECT_EQ(a.caps->getCachedCapabilities(bob) & 0x860u, 0x860u);
  EXPECT_EQ(a.caps->pollQueueSize(), 0);
  EXPECT_EQ(a.caps->pendingCount(), 0);
  int toBob = 0;
  for (const auto& frame : capturedSip())
    if (frame.size() >= 3 && frame[0] == "OPTIONS" && frame[2] == "+15550002") ++toBob;
  EXPECT_EQ(toBob, 2);  // A to kamailio and kamailio to B, once
}

}  // namespace

namespace {

// ---------------------------------------------------------------- discovery by presence

// kamailio's presence server on loopback; B publishes through its presence
// manager, A asks B with a one-shot SUBSCRIBE.
class CapsPresenceKamailio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new presencetest::KamailioPresenceServer;
    presencetest::KamailioPresenceOptions options;
    options.children = 1;
    s_server->start(options);
  }
  static void TearDownTestSuite() {
    s_server->stop();
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_server->port(), 0) << s_server->describe();
    ConfigurationStore::clear();
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RcseStack::StoreIMSI("001010123456789");
    ConfigurationStore::setInt("Client.Presence", 1);
    ConfigurationStore::setInt("Client.XDMS", 0);  // no lists: Ready at once
    ConfigurationStore::setString("Presence.Mode", "rcs");
    ConfigurationStore::setString("discovery_mechanism", "presence");
    RcseCapabilitiesImpl::installFactory();
    SIP::PresenceManagerImpl::installFactory();
    m_bClock = SAL::TimerManager::createVirtual(kStart);
    ASSERT_TRUE(b.create("sip:+15550002@rcs.test", m_bClock.get()));
    ASSERT_TRUE(b.setProxy(s_server->port()));
  }
  void TearDown() override {
    a.quit();
    b.quit();
    if (m_bClock) m_bClock->quit();
    SIP::SIPClientImpl::setPresenceManagerFactory(nullptr);
    RCS::RcseCapabilities::setFactory(nullptr);
    ConfigurationStore::clear();
  }
  int published() { return int(m_log->count("onPublishSuccessful: sip:+15550002@rcs.test")); }
  // B signed in (the presence server has no registrar: B is put into
  // Registered as the presence manager's kamailio tests do); its first
  // document is out.
  void signInB() {
    b.client->SignIn(0);
    ASSERT_TRUE(b.impl().getPresenceManager());
    b.impl().setState(SIP::CLIENT_REGISTERED);
    ASSERT_EQ(SIP::PRESENCE_READY, b.impl().getPresenceManager()->getState());
    ASSERT_TRUE(testsupport::waitUntil([&] { return published() >= 1; }, 15000)) << s_server->log();
  }
  // A, registered through the suite's server, asks for B's capabilities by
  // a one-shot presence subscription and waits until B's answer is cached
  // (chat, file transfer and presence discovery); B's address as A keeps it.
  void askForBobByPresence(SIP::Uri& bob) {
    ASSERT_TRUE(a.create("sip:+15550001@rcs.test", nullptr));
    ASSERT_TRUE(a.setProxy(s_server->port()));
    a.impl().setState(SIP::CLIENT_REGISTERED);
    bob = a.contact("+15550002");
    a.caps->queryUri(SIP::SipUri("sip:+15550002@rcs.test"), 2);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return (a.caps->getCachedCapabilities(bob) & 0x860u) == 0x860u; }, 15000))
        << s_server->log();
  }
  std::string presentity() {
    return s_server->query("select body from presentity where username='+15550002' order by received_time desc limit 1;");
  }

  static presencetest::KamailioPresenceServer* s_server;
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_DEBUG};
  testsupport::TempDir m_root{"rcse-caps-presence-peers"};
  SAL::SmartPtr<SAL::TimerManager> m_bClock;
  CapsClient a, b;
};

presencetest::KamailioPresenceServer* CapsPresenceKamailio::s_server = nullptr;

TEST_F(CapsPresenceKamailio, PublishedChatTupleReachesTheWatchersCacheThroughOneShotSubscribe) {
  ASSERT_NO_FATAL_FAILURE(signInB());
  b.caps->setMyCapabilities(tagList({RCS::tags::kFt}));  // no chat: its tuple goes
  ASSERT_TRUE(testsupport::waitUntil([&] { return published() >= 2; }, 15000)) << s_server->log();
  EXPECT_EQ(std::string::npos, presentity().find("org.openmobilealliance:IM-session")) << presentity();

  // New own tags: B publishes its chat tuple, open, version 1.0.
  b.caps->setMyCapabilities(tagList({RCS::tags::kIm, RCS::tags::kFt}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return published() >= 3; }, 15000)) << s_server->log();
  const std::string body = presentity();
  const std::regex tuple(
      "<tuple[^>]*>\\s*<status>\\s*<basic>open</basic>\\s*</status>\\s*<[a-z0-9]*:?service-description>\\s*"
      "<[a-z0-9]*:?service-id>org.openmobilealliance:IM-session</[a-z0-9]*:?service-id>\\s*<[a-z0-9]*:?version>1.0<"
      "/[a-z0-9]*:?version>\\s*<[a-z0-9]*:?description>Session Mode Messaging</");
  EXPECT_TRUE(std::regex_search(body, tuple)) << body;

  // A asks B by a one-shot presence subscription.
  SIP::Uri bob;
  ASSERT_NO_FATAL_FAILURE(askForBobByPresence(bob));
  const std::vector<std::string> subscribes = a.sent->starting("SUBSCRIBE ");
  ASSERT_EQ(subscribes.size(), 1u);
  EXPECT_NE(subscribes[0].find("\r\nEvent: presence\r\n"), std::string::npos) << subscribes[0];
  EXPECT_EQ(sqlValue(dataDbPath(), "select caps & 2144 from caps where phonenum='+15550002'"), "2144");
}

// B publishes its own document itself ("Client.LiveStateWithoutHardState"
// 0), first with MMTel video and video share, then without video and video
// share but with CS voice: the later document says MMTel voice only and a
// video share tuple of no version, so A's one-shot query finds B capable of
// voice and of no video.
TEST_F(CapsPresenceKamailio, OwnCapabilitiesDroppedLeaveTheKeptDocument) {
  ConfigurationStore::setInt("Client.LiveStateWithoutHardState", 0);
  ASSERT_NO_FATAL_FAILURE(signInB());
  // This test's publication: the newest presentity row of the suite's server.
  const auto document = [] {
    return s_server->query("select body from presentity where username='+15550002' order by id desc limit 1;");
  };
  b.caps->setMyCapabilities(
      tagList({RCS::tags::kIm, RCS::tags::kFt, RCS::tags::kMmtel, RCS::tags::kVideo, RCS::tags::kGsmaVs}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return published() >= 2; }, 15000)) << s_server->log();
  const std::string first = document();
  ASSERT_NE(std::string::npos, first.find("video>true<")) << first;
  ASSERT_NE(std::string::npos, first.find("videoshare</op:service-id><op:version>2.0<")) << first;
  b.caps->setMyCapabilities(tagList({RCS::tags::kIm, RCS::tags::kFt, RCS::tags::kMmtel, RCS::tags::kCsVoice}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return published() >= 3; }, 15000)) << s_server->log();
  const std::string body = document();
  EXPECT_EQ(std::string::npos, body.find("video>true<")) << body;
  EXPECT_EQ(std::string::npos, body.find("videoshare</op:service-id><op:version>2.0<")) << body;
  EXPECT_NE(std::string::npos, body.find("audio>true<")) << body;

  SIP::Uri bob;
  ASSERT_NO_FATAL_FAILURE(askForBobByPresence(bob));
  const uint32_t cached = a.caps->getCachedCapabilities(bob);
  EXPECT_EQ(cached & 0x3000C000u, 0x10008000u) << std::hex << cached;  // voice, no video
  EXPECT_EQ(cached & uint32_t(RCS::CAP_VIDEO_SHARE_OUTSIDE_CALL), 0u) << std::hex << cached;
}

// "Capabilities.Publish.MinInterval": a change soon after a publication
// waits for the rest of the interval on "PUBLISH_SERVCAPS". The enabler
// measures the gap on the wall clock; the timer runs on B's virtual clock.
TEST_F(CapsPresenceKamailio, ChangeWithinTheMinimumIntervalWaitsForTheRestOfIt) {
  ASSERT_NO_FATAL_FAILURE(signInB());
  ConfigurationStore::setInt("Capabilities.Publish.MinInterval", 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const int before = int(m_log->count("Setting the last publish time"));
  b.caps->setMyCapabilities(tagList({RCS::tags::kIm, RCS::tags::kFt}));
  std::smatch match;
  std::string line;
  for (const auto& entry : m_log->lines())
    if (entry.second.find("Last publish was") != std::string::npos) line = entry.second;
  ASSERT_TRUE(std::regex_search(line, match, std::regex("Last publish was (\\d+) sec ago, waiting another (\\d+) sec")))
      << line;
  const int ago = std::stoi(match[1]);
  const int rest = std::stoi(match[2]);
  EXPECT_GE(ago, 2);
  EXPECT_TRUE(ago + rest == 59 || ago + rest == 60) << line;
  EXPECT_TRUE(m_log.contains("Setting PUBLISH_SERVCAPS timer")) << m_log.all();
  // Nothing is published before the rest of the interval has passed.
  m_bClock->fireDueTimers(kStart + int64_t(rest) * 1000 - 1);
  EXPECT_EQ(int(m_log->count("Setting the last publish time")), before);
  EXPECT_EQ(published(), 1);
  m_bClock->fireDueTimers(kStart + int64_t(rest + 1) * 1000);
  EXPECT_EQ(int(m_log->count("Setting the last publish time")), before + 1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return published() >= 2; }, 15000)) << s_server->log();
  EXPECT_NE(std::string::npos, presentity().find("org.openmobilealliance:File-Transfer"));
}

}  // namespace

namespace {

// ---------------------------------------------------------------- RFC 5367 list subscription

// sipp takes the SUBSCRIBE and answers 200; with parts, it then sends one
// NOTIFY with an RLMI document and a PIDF part per entity.
std::string notifierScenario(const std::vector<std::string>& entities, const std::vector<std::string>& listed) {
  std::string s = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"rfc5367 notifier\">\n";
  // sipp refuses variables that are set and never used.
  if (entities.empty())
    s += "  <recv request=\"SUBSCRIBE\"/>\n";
  else
    s += "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
         "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
         "      <ereg regexp=\"[^;]*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
         "      <ereg regexp=\"sip:[^>;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
         "    </action>\n  </recv>\n";
  s +=
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]rls\n[last_Call-ID:]\n"
      "[last_CSeq:]\nContact: <sip:rls@[local_ip]:[local_port]>\nExpires: 60\nContent-Length: 0\n\n]]></send>\n";
  if (entities.empty()) return s + "  <pause milliseconds=\"30000\"/>\n</scenario>\n";
  std::string body =
      "--rlmi-boundary\nContent-Transfer-Encoding: binary\nContent-ID: <rlmi@rcs.test>\n"
      "Content-Type: application/rlmi+xml;charset=\"UTF-8\"\n\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
      "uri=\"sip:+15550001@rcs.test\" version=\"0\" fullState=\"true\">\n";
  for (const std::string& uri : listed) {
    body += "<resource uri=\"" + uri + "\">";
    if (std::find(entities.begin(), entities.end(), uri) != entities.end())
      body += "<instance id=\"i-" + uri.substr(4, 12) + "\" state=\"active\" cid=\"" + uri.substr(4) + "\"/>";
    body += "</resource>\n";
  }
  body += "</list>\n";
  for (const std::string& entity : entities)
    body += "--rlmi-boundary\nContent-Transfer-Encoding: binary\nContent-ID: <" + entity +
            ">\nContent-Type: application/pidf+xml;charset=\"UTF-8\"\n\n" + capspeers::pidfDocument(entity) + "\n";
  body += "--rlmi-boundary--";
  s += "  <send><![CDATA[\nNOTIFY [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];"
       "branch=[branch]\nFrom:[$to];tag=[pid]rls\nTo:[$from]\n[last_Call-ID:]\nCSeq: 1 NOTIFY\n"
       "Contact: <sip:rls@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: presence\nRequire: eventlist\n"
       "Subscription-State: active;expires=60\n"
       "Content-Type: multipart/related;type=\"application/rlmi+xml\";start=\"<rlmi@rcs.test>\";"
       "boundary=\"rlmi-boundary\"\nContent-Length: [len]\n\n" +
       body + "\n]]></send>\n  <recv response=\"200\"/>\n";
  return s + "</scenario>\n";
}

class CapsListSubscriptionSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    capspeers::setUpListSubscriptions(m_root.path());
    m_clock = SAL::TimerManager::createVirtual(kStart);
  }
  void TearDown() override {
    a.quit();
    if (m_clock) m_clock->quit();
    RCS::RcseCapabilities::setFactory(nullptr);
    ConfigurationStore::clear();
  }
  // sipp with the scenario (and its extra arguments), and our client
  // registered as far as the enabler cares, with sipp as its proxy.
  void start(const std::string& scenario, const std::vector<std::string>& extra = {}) {
    m_port = testsupport::startSipp(m_sipp, scenario, extra);
    ASSERT_NE(m_port, 0) << m_sipp.describe();
    ASSERT_TRUE(a.create("sip:+15550001@rcs.test", m_clock.get()));
    ASSERT_TRUE(a.setProxy(m_port));
    a.identity->setRegistered(true);
    a.impl().setState(SIP::CLIENT_REGISTERED);
  }
  // The three contacts asked in one go: one SUBSCRIBE with their list.
  void queryThree() {
    SAL::Array<SIP::Uri> uris;
    for (const char* number : kNumbers) uris.add(SIP::SipUri(aString::formatted("sip:%s@rcs.test", number)));
    a.caps->queryUris(uris);
    ASSERT_TRUE(testsupport::waitUntil([&] { return a.sent->starting("SUBSCRIBE ").size() == 1; }, 10000));
    const std::string subscribe = a.sent->starting("SUBSCRIBE ")[0];
    EXPECT_NE(subscribe.find("Require: recipient-list-subscribe"), std::string::npos) << subscribe;
    for (const char* number : kNumbers)
      EXPECT_NE(subscribe.find(std::string("<entry uri=\"sip:") + number + "@rcs.test\""), std::string::npos)
          << subscribe;
  }
  // The 200 has been taken and its "NOTIFY TIMEOUT" armed: the handler logs
  // the pending record, arms the timer and then reports the reply.
  bool waitNotifyTimer() {
    return testsupport::waitUntil(
        [&] {
          bool found = false;
          for (const auto& line : m_log->lines()) {
            if (line.second.find("found in PendingSubscribes") != std::string::npos) found = true;
            if (found && line.second.find("onServiceReply(") != std::string::npos) return true;
            // A 200 taken before the record was stored: the timer is armed as it is stored.
            if (line.second.find("answered before it was recorded") != std::string::npos) return true;
          }
          return false;
        },
        30000);
  }
  std::string peerLog() { return m_sipp.describe() + testsupport::readFile(m_sipp.dir().file("errors.log")); }
  std::string uriText(const char* number) { return a.contact(number).getAddress(true).c_str(); }

  static constexpr const char* kNumbers[] = {"+15550011", "+15550012", "+15550013"};
  testsupport::TempDir m_root{"rcse-caps-rfc5367"};
  testsupport::LogCapture m_log{"rcse.capabilities", SAL::LOG_DEBUG};
  testsupport::ExternalProgram m_sipp;
  int m_port = 0;
  SAL::SmartPtr<SAL::TimerManager> m_clock;
  CapsClient a;
};

TEST_F(CapsListSubscriptionSipp, TwoDocumentsFillTwoRowsAndTheThirdContactIsUnreachable) {
  const std::vector<std::string> listed = {"sip:+15550011@rcs.test", "sip:+15550012@rcs.test",
                                           "sip:+15550013@rcs.test"};
  ASSERT_NO_FATAL_FAILURE(start(notifierScenario({listed[0], listed[1]}, listed)));
  ASSERT_NO_FATAL_FAILURE(queryThree());
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return (a.caps->getCachedCapabilities(a.contact("+15550011")) & 0x840u) == 0x840u &&
               (a.caps->getCachedCapabilities(a.contact("+15550012")) & 0x840u) == 0x840u;
      },
      10000))
      << peerLog();
  EXPECT_EQ(0, m_sipp.wait(10000)) << peerLog();
  ASSERT_TRUE(waitNotifyTimer());
  // Both documents handled to the end: their contacts left the pending record
  // and were reported, on the socket-queue thread (the report follows the
  // record's log line).
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return m_log->count("removed from PendingSubscribes") == 2 &&
               a.events->receivedCount(uriText("+15550011") + " false") == 1 &&
               a.events->receivedCount(uriText("+15550012") + " false") == 1;
      },
      10000));
  // The third contact had no document. A list NOTIFY whose parts were all
  // taken never reaches onNotify, so the subscription ends, and the contact
  // is reported unreachable, when "NOTIFY TIMEOUT" fires 10 s after the 200.
  m_clock->fireDueTimers(kStart + 9999);
  EXPECT_EQ(a.events->receivedCount(uriText("+15550013") + " false"), 0);
  m_clock->fireDueTimers(kStart + 10000);
  // (A presence document is reported as received without an OPTIONS
  // answer: false for all three, once each.)
  for (const char* number : kNumbers) EXPECT_EQ(a.events->receivedCount(uriText(number) + " false"), 1) << number;
  // Unreachable would have left the answered two with CAP_RCS only.
  EXPECT_EQ(a.caps->getCachedCapabilities(a.contact("+15550011")) & 0x840u, 0x840u);
  EXPECT_EQ(a.caps->getCachedCapabilities(a.contact("+15550012")) & 0x840u, 0x840u);
  EXPECT_EQ(a.caps->getCachedCapabilities(a.contact("+15550013")), 0u);
  EXPECT_EQ(a.sent->starting("SUBSCRIBE ").size(), 1u);
}

// Discovery by one-shot presence subscriptions ("fetchonly") against a sipp
// presence server that refuses every SUBSCRIBE with 404: each refused
// question ends, is told to the listener and frees its place among the five
// pending ones, so the sixth contact of the poll queue is asked as well.
TEST_F(CapsListSubscriptionSipp, RefusedOneShotSubscriptionsFreeTheirPlaces) {
  ConfigurationStore::setString("discovery_mechanism", "fetchonly");
  const std::string refuse =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"refusing presence server\">\n"
      "  <recv request=\"SUBSCRIBE\"/>\n"
      "  <send><![CDATA[\nSIP/2.0 404 Not Found\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]ps\n"
      "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n</scenario>\n";
  ASSERT_NO_FATAL_FAILURE(start(refuse, {"-m", "6"}));
  std::vector<std::string> numbers;
  for (int i = 1; i <= 6; ++i) numbers.push_back("+155500" + std::to_string(20 + i));
  for (const std::string& number : numbers) a.caps->addPollRequest(a.contact(number.c_str()), 0, false);
  a.caps->runNextRequest();  // five leave, the sixth waits for a free place
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        for (const std::string& number : numbers)
          if (a.events->receivedCount(uriText(number.c_str()) + " false") != 1) return false;
        return true;
      },
      15000))
      << "pending " << a.caps->pendingCount() << ", queued " << a.caps->pollQueueSize() << ", SUBSCRIBEs "
      << a.sent->starting("SUBSCRIBE ").size() << "\n"
      << testing::PrintToString(a.events->received()) << "\n"
      << peerLog();
  EXPECT_EQ(0, m_sipp.wait(10000)) << peerLog();
  EXPECT_EQ(a.caps->pendingCount(), 0);
  EXPECT_EQ(a.caps->pollQueueSize(), 0);
  EXPECT_EQ(a.sent->starting("SUBSCRIBE ").size(), 6u);
}

// Discovery by one-shot presence subscriptions ("fetchonly") against a sipp
// presence server that answers each SUBSCRIBE 200 and sends the contact's
// document: a one-shot subscription has no pending record, so its 200 must
// leave nothing behind, however many contacts are asked over the polls.
TEST_F(CapsListSubscriptionSipp, OneShotAnswersLeaveNothingBehind) {
  ConfigurationStore::setString("discovery_mechanism", "fetchonly");
  const std::string notifier =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"one-shot notifier\">\n"
      "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
      "      <ereg regexp=\"[^;]*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
      "      <ereg regexp=\"sip:[^>;]*\" search_in=\"hdr\" header=\"To:\" assign_to=\"entity\"/>\n"
      "      <ereg regexp=\"sip:[^>;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
      "    </action>\n  </recv>\n"
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]ps\n[last_Call-ID:]\n"
      "[last_CSeq:]\nContact: <sip:ps@[local_ip]:[local_port]>\nExpires: 60\nContent-Length: 0\n\n]]></send>\n"
      "  <send><![CDATA[\nNOTIFY [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];"
      "branch=[branch]\nFrom:[$to];tag=[pid]ps\nTo:[$from]\n[last_Call-ID:]\nCSeq: 1 NOTIFY\n"
      "Contact: <sip:ps@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: presence\n"
      "Subscription-State: active;expires=60\nContent-Type: application/pidf+xml\n"
      "Content-Length: [len]\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<presence "
      "xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" entity=\"[$entity]\">\n"
      "<tuple id=\"t1\"><status><basic>open</basic></status><op:service-description>"
      "<op:service-id>org.openmobilealliance:IM-session</op:service-id><op:version>1.0</op:version>"
      "</op:service-description></tuple>\n</presence>\n]]></send>\n"
      "  <recv response=\"200\"/>\n</scenario>\n";
  ASSERT_NO_FATAL_FAILURE(start(notifier, {"-m", "3"}));
  for (int i = 0; i < 3; ++i) {
    const char* number = kNumbers[i];
    a.caps->addPollRequest(a.contact(number), 0, false);
    a.caps->runNextRequest();
    // One at a time: each question ends before the next leaves.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return (a.caps->getCachedCapabilities(a.contact(number)) & 0x840u) == 0x840u; }, 15000))
        << number << "\n" << peerLog();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_log->count("onSubscribeSuccessful(): For sub id") == i + 1; }, 15000))
        << number << "\n" << peerLog();
  }
  EXPECT_EQ(0, m_sipp.wait(10000)) << peerLog();
  EXPECT_EQ(a.caps->earlySubscribeReplyCount(), 0);
  EXPECT_EQ(a.caps->pendingCount(), 0);
}

TEST_F(CapsListSubscriptionSipp, WithoutNotifyAllThreeAreUnreachableTenSecondsAfterTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(notifierScenario({}, {})));
  ASSERT_NO_FATAL_FAILURE(queryThree());
  ASSERT_TRUE(waitNotifyTimer()) << peerLog();
  m_clock->fireDueTimers(kStart + 9999);
  for (const char* number : kNumbers) EXPECT_EQ(a.events->receivedCount(uriText(number) + " false"), 0) << number;
  m_clock->fireDueTimers(kStart + 10000);
  for (const char* number : kNumbers) EXPECT_EQ(a.events->receivedCount(uriText(number) + " false"), 1) << number;
  EXPECT_EQ(a.sent->starting("SUBSCRIBE ").size(), 1u);
}

}  // namespace
