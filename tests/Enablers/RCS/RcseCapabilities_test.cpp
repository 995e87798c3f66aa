// The capabilities enabler on a client that is not signed in (its timers on
// a virtual clock): answers merged into "servicecaps.db3" and reported, the
// repeat guard and the numbers never asked, the poll queue and a background
// polling cycle over a provider's contacts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "Enablers/Presence/impl/ServiceTuple.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using RCS::RcseCapabilitiesImpl;
using SAL::aString;
namespace tags = RCS::tags;

constexpr int64_t kStart = 1000000;

struct CapsEvent {
  std::string uri;
  uint32_t newCaps = 0;
  uint32_t oldCaps = 0;
};

class Listener : public RCS::RcseCapabilitiesListener {
 public:
  void onCapsChanged(const SIP::Uri& uri, uint32_t newCaps, uint32_t oldCaps) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    changed.push_back({uri.getAddress(true).c_str(), newCaps, oldCaps});
  }
  void onCapsReceived(const SIP::Uri& uri, bool success) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    received.push_back(std::string(uri.getAddress(true).c_str()) + (success ? " true" : " false"));
  }
  void onMyCapsChanged(uint32_t caps) override { myCaps = caps; }
  std::vector<CapsEvent> changedEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return changed;
  }
  std::vector<std::string> receivedEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return received;
  }
  std::atomic<uint32_t> myCaps{0};

 private:
  std::mutex m_mutex;
  std::vector<CapsEvent> changed;
  std::vector<std::string> received;
};

class Provider : public RCS::ContactListProvider {
 public:
  // As the phone side does: the numbers made into URIs by the client's formatter.
  bool getContactsUris(SAL::Array<SIP::Uri>& uris, SIP::UriFormatterImpl* formatter) override {
    for (const std::string& text : contacts) {
      SIP::SipUri uri(text.c_str());
      SIP::Uri formatted;
      if (formatter) formatter->formatUri(formatted, uri.getUserOrNumber().c_str());
      uris.add(formatter && formatted.isValid() ? formatted : SIP::Uri(uri));
    }
    return true;
  }
  void onPollStarted(int32_t) override { started.fetch_add(1); }
  void onPollProgress(int32_t remaining) override { lastProgress.store(remaining); }
  void onPollEnded() override { ended.fetch_add(1); }
  std::vector<std::string> contacts;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> lastProgress{-1};
};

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

SAL::Array<aString> tagList(std::initializer_list<const char*> texts) {
  SAL::Array<aString> out;
  for (const char* text : texts) out.add(aString(text));
  return out;
}

class CapabilitiesEnabler : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    const char* root = getenv("RCSE_DATA_ROOT");
    m_hadRoot = root != nullptr;
    if (root) m_savedRoot = root;
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RcseStack::StoreIMSI("001010123456789");
    RcseCapabilitiesImpl::installFactory();
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_listener.attach(new Listener);
    m_provider.attach(new Provider);
  }

  void TearDown() override {
    if (m_client) m_client->quit();
    m_client.clear();
    if (m_hadRoot)
      setenv("RCSE_DATA_ROOT", m_savedRoot.c_str(), 1);
    else
      unsetenv("RCSE_DATA_ROOT");
    SAL::ConfigurationStore::clear();
  }

  RcseCapabilitiesImpl& makeEnabler() {
    m_client = SIP::SIPClientImpl::create("", m_timers.get());
    m_caps = dynamic_cast<RcseCapabilitiesImpl*>(m_client->getCapabilities().get());
    EXPECT_TRUE(m_caps);
    m_caps->setListener(m_listener.get());
    m_caps->init(m_provider.get());
    return *m_caps;
  }

  // The client's OPTIONS leave, once it is registered, towards a socket of
  // the test that never answers: they stay pending.
  void letQueriesLeave() {
    ASSERT_NE(m_sink.port(), 0);
    SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(stack->setProxy(SIP::SipUri(aString::formatted("sip:127.0.0.1:%d", int(m_sink.port())))));
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(SIP::SipUri("sip:+15559999@rcs.test"));
    stack->setDefaultIdentityUri(identity->getUri());
    m_client->setIdentity(identity);
  }

  std::string dbPath() const { return std::string(SAL::File::getAppDocumentsFolderUTF8().c_str()) + "servicecaps.db3"; }

  void fire(int64_t afterMs) {
    m_now += afterMs;
    m_timers->fireDueTimers(m_now);
  }

  testsupport::TempDir m_root{"rcse-caps"};
  bool m_hadRoot = false;
  std::string m_savedRoot;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  RcseCapabilitiesImpl* m_caps = nullptr;
  SAL::SmartPtr<Listener> m_listener;
  SAL::SmartPtr<Provider> m_provider;
  int64_t m_now = kStart;
  testsupport::SilentUdpPort m_sink;
};

TEST_F(CapabilitiesEnabler, AnswersAreMergedIntoTheCache) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  // Contacts are keyed by the client's normal form of their URI.
  const SIP::Uri bob = m_client->formatUri(SIP::SipUri("sip:+15550002@rcs.test"));
  const std::string bobText = bob.getAddress(true).c_str();
  caps.onServiceDiscovery(SIP::SipUri("sip:+15550002@rcs.test"), tagList({tags::kIm, tags::kFt}), 0);
  std::vector<CapsEvent> events = m_listener->changedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].uri, bobText);
  EXPECT_EQ(events[0].newCaps & 0x860u, 0x860u);
  EXPECT_EQ(events[0].oldCaps, 0u);
  EXPECT_EQ(m_listener->receivedEvents(), std::vector<std::string>{bobText + " true"});

  const std::string path = dbPath();
  EXPECT_EQ(sqlValue(path, "select uri from caps where phonenum='+15550002'"), bobText);
  EXPECT_EQ(sqlValue(path, "select caps from caps where phonenum='+15550002'"), std::to_string(events[0].newCaps));
  EXPECT_EQ(sqlValue(path, "select uids from caps where phonenum='+15550002'"), "");
  EXPECT_EQ(sqlValue(path, "select version from versions"), "2");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  uint32_t cached = 0;
  EXPECT_EQ(caps.getCaps(bob, cached), 2);
  EXPECT_EQ(cached, events[0].newCaps);
  EXPECT_EQ(caps.getCaps(SIP::SipUri("sip:+15550009@rcs.test"), cached), 0);

  // Unreachable keeps the offline-proof bits; no RCS user keeps only the
  // operator voice flag; an older answer changes nothing.
  struct Step {
    int reason;
    int64_t time;
    uint32_t stored;
  };
  const SIP::Uri carol = m_client->formatUri(SIP::SipUri("sip:+15550003@rcs.test"));
  const int64_t base = SAL::Time::currentTimeMs() - 10000;
  caps.storeCaps(carol, 0x400860, 0, base);
  const int64_t later = base + 1;
  const Step steps[] = {{2, later, 0x400800}, {1, later + 1, 0x400800}, {3, later + 2, 0x400000},
                        {2, later - 100000, 0x400000}};
  for (const Step& step : steps) {
    caps.onServiceDiscoveryFailed(carol, step.reason, step.time);
    EXPECT_EQ(caps.getCachedCapabilities(carol), step.stored) << step.reason;
  }

  // The automata tag: the answer's bits, CAP_OFFLINE and what the offline mask keeps.
  const SIP::Uri dave = m_client->formatUri(SIP::SipUri("sip:+15550004@rcs.test"));
  caps.storeCaps(dave, 0x860, 0, base);
  caps.onServiceDiscovery(dave, tagList({tags::kIm, "automata"}), 0);
  EXPECT_EQ(caps.getCachedCapabilities(dave), 0x40u | 0x1u | 0x800u);
}

// The written forms in which one international number reaches the enabler (a
// request URI, a tel URI or a SIP URI with user=phone in an asserted
// identity, another domain) share one cache row.
TEST_F(CapabilitiesEnabler, OneNumberInItsWrittenFormsSharesOneRow) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  const char* forms[] = {"sip:+15550002@rcs.test", "tel:+15550002", "sip:+15550002@rcs.test;user=phone",
                         "sip:+15550002@ims.other.test;user=phone", "sip:+15550002@ims.other.test"};
  const std::vector<std::vector<const char*>> answers = {
      {tags::kIm}, {tags::kIm, tags::kFt}, {tags::kIm, tags::kGsmaVs}, {tags::kIm, tags::kFtThumb}, {tags::kFt}};
  for (size_t i = 0; i < answers.size(); ++i) {
    SAL::Array<aString> answer;
    for (const char* tag : answers[i]) answer.add(aString(tag));
    caps.onServiceDiscovery(SIP::SipUri(forms[i]), answer, 0);
    const uint32_t stored = caps.getCachedCapabilities(m_client->formatUri(SIP::SipUri(forms[i])));
    for (const char* form : forms)
      EXPECT_EQ(caps.getCachedCapabilities(m_client->formatUri(SIP::SipUri(form))), stored)
          << forms[i] << " read as " << form;
  }
  EXPECT_EQ(sqlValue(dbPath(), "select count(*) from caps"), "1");
}

// Callers ask for a contact in the form they hold (a chat's asserted tel
// identity, a file transfer's recipient): each written form of the number
// finds the row its answer was stored in.
TEST_F(CapabilitiesEnabler, ACachedContactIsFoundInEachWrittenForm) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  caps.onServiceDiscovery(SIP::SipUri("sip:+15550002@rcs.test"), tagList({tags::kIm, tags::kFt}), 0);
  const uint32_t stored = caps.getCachedCapabilities(m_client->formatUri(SIP::SipUri("sip:+15550002@rcs.test")));
  ASSERT_EQ(stored & 0x860u, 0x860u);
  for (const char* form : {"tel:+15550002", "sip:+15550002@rcs.test;user=phone", "sip:+15550002@ims.other.test",
                           "sip:+15550002@ims.other.test;user=phone"}) {
    uint32_t cached = 0;
    EXPECT_EQ(caps.getCaps(SIP::SipUri(form), cached), 2) << form;
    EXPECT_EQ(cached, stored) << form;
    EXPECT_EQ(caps.getCachedCapabilities(SIP::SipUri(form)), stored) << form;
  }
  uint32_t cached = 0;
  EXPECT_EQ(caps.getCaps(SIP::SipUri("tel:+15550009"), cached), 0);
  EXPECT_EQ(cached, 0u);
}

TEST_F(CapabilitiesEnabler, CacheRowsSurviveReopeningAndOldSchemasAreDropped) {
  {
    RcseCapabilitiesImpl& caps = makeEnabler();
    caps.storeCaps(SIP::SipUri("sip:+15550002@rcs.test"), 0x860, 0, 5);
    m_client->quit();
    m_client.clear();
  }
  EXPECT_EQ(sqlValue(dbPath(), "select caps from caps"), "2144");
  {
    RcseCapabilitiesImpl& caps = makeEnabler();
    EXPECT_EQ(caps.getCachedCapabilities(SIP::SipUri("sip:+15550002@rcs.test")), 0x860u);
    m_client->quit();
    m_client.clear();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "UPDATE versions SET version=1;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  makeEnabler();
  EXPECT_EQ(sqlValue(dbPath(), "select count(*) from caps"), "0");
  EXPECT_EQ(sqlValue(dbPath(), "select version from versions"), "2");
}

TEST_F(CapabilitiesEnabler, NumbersNeverAskedAndTheRepeatGuard) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  const struct {
    const char* uri;
    bool queryable;
  } cases[] = {{"sip:+18005551234@rcs.test", false}, {"sip:18885551234@rcs.test", false},
               {"tel:8775551234", false},           {"sip:*123@rcs.test", false},
               {"sip:#31#@rcs.test", false},         {"sip:123@rcs.test", false},
               {"sip:+4930123456@rcs.test", true},   {"sip:+15550002@rcs.test", true}};
  for (const auto& c : cases) EXPECT_EQ(RcseCapabilitiesImpl::isQueryableUri(SIP::SipUri(c.uri)), c.queryable) << c.uri;

  const SIP::SipUri bob("sip:+15550002@rcs.test");
  EXPECT_TRUE(caps.canQueryAgain(bob, 1, 0));
  EXPECT_FALSE(caps.canQueryAgain(bob, 1, 0));  // within one second
  EXPECT_TRUE(caps.canQueryAgain(SIP::SipUri("sip:+15550003@rcs.test"), 1, 0));
  EXPECT_TRUE(caps.canQueryAgain(bob, 0, 0));  // no window
}

TEST_F(CapabilitiesEnabler, PollQueueOrderAndLimits) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  const SIP::SipUri a("sip:+15550011@rcs.test"), b("sip:+15550012@rcs.test"), c("sip:+15550013@rcs.test");
  caps.addPollRequest(a, 0, false);
  caps.addPollRequest(b, 0, false);
  caps.addPollRequest(c, 0, false);
  caps.addPollRequest(b, 0, false);  // already queued: unchanged
  EXPECT_EQ(caps.pollQueueSize(), 3);
  caps.addPollRequest(c, 1, true);  // an explicit query moves it to the head
  EXPECT_EQ(caps.pollQueueSize(), 3);
  EXPECT_FALSE(caps.removePollRequest(c));  // explicit requests stay
  EXPECT_TRUE(caps.removePollRequest(a));
  EXPECT_FALSE(caps.isInPollQueue(a));

  // Registered: the queue drains to five pending queries at most.
  letQueriesLeave();
  m_client->setState(256);
  for (int i = 20; i < 30; ++i)
    caps.addPollRequest(SIP::SipUri(aString::formatted("sip:+155500%02d@rcs.test", i)), 0, false);
  caps.runNextRequest();
  EXPECT_EQ(caps.pendingCount(), 5);
  EXPECT_EQ(caps.pollQueueSize(), 12 - 5);
  // An answer lets the next one go.
  caps.onServiceDiscoveryFailed(c, 2, SAL::Time::currentTimeMs());
  EXPECT_EQ(caps.pendingCount(), 5);
  EXPECT_EQ(caps.pollQueueSize(), 12 - 6);
  // Suspended: nothing leaves.
  caps.suspendPolling();
  caps.onServiceDiscoveryFailed(b, 2, SAL::Time::currentTimeMs());
  EXPECT_EQ(caps.pollQueueSize(), 12 - 6);
}

TEST_F(CapabilitiesEnabler, FirstPollingCycleOnANewSim) {
  for (int i = 1; i <= 5; ++i) m_provider->contacts.push_back("sip:+1555000" + std::to_string(i) + "@rcs.test");
  m_provider->contacts.push_back("sip:+18005551234@rcs.test");  // never asked
  RcseCapabilitiesImpl& caps = makeEnabler();
  letQueriesLeave();
  m_client->setState(256);
  caps.start();
  // "NEXT_REPOLL" after 100 ms, then the reload 62 ms later on the worker.
  fire(99);
  EXPECT_EQ(caps.pollQueueSize(), 0);
  fire(1);
  fire(62);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !caps.isActive(); }, 10000));
  EXPECT_EQ(caps.pendingCount(), 5);
  EXPECT_EQ(caps.pollQueueSize(), 0);
  EXPECT_EQ(m_provider->started.load(), 0);  // the first cycle of a SIM
  EXPECT_EQ(sqlValue(dbPath(), "select count(*) from caps"), "5");

  for (int i = 1; i <= 5; ++i)
    caps.onServiceDiscovery(SIP::SipUri(("sip:+1555000" + std::to_string(i) + "@rcs.test").c_str()),
                            tagList({tags::kIm}), 0);
  EXPECT_EQ(m_provider->ended.load(), 1);
  EXPECT_EQ(m_provider->lastProgress.load(), 0);
  EXPECT_NE(sqlValue(dbPath(), "select timestamp from polling where imsi='001010123456789'"), "<none>");
}

// A client in the registered state whose OPTIONS cannot leave (no identity
// to send them from): each query of a polling cycle ends as soon as it fails
// and is told as a failure that stores nothing, and the cycle ends rather
// than waiting for answers that cannot come.
TEST_F(CapabilitiesEnabler, PollingCycleWhoseQueriesCouldNotBeSentEnds) {
  for (int i = 1; i <= 7; ++i) m_provider->contacts.push_back("sip:+1555000" + std::to_string(i) + "@rcs.test");
  RcseCapabilitiesImpl& caps = makeEnabler();
  const SIP::Uri first = m_client->formatUri(SIP::SipUri("sip:+15550001@rcs.test"));
  caps.storeCaps(first, 0x860, 0, SAL::Time::currentTimeMs() - 3 * 86400000LL);  // due again
  m_client->setState(256);
  caps.start();
  fire(100);
  fire(62);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !caps.isActive(); }, 10000));
  EXPECT_EQ(caps.pendingCount(), 0);
  EXPECT_EQ(caps.pollQueueSize(), 0);
  EXPECT_EQ(m_provider->ended.load(), 1);
  EXPECT_EQ(m_provider->lastProgress.load(), 0);
  std::vector<std::string> expected;
  for (int i = 1; i <= 7; ++i) {
    const SIP::Uri uri = m_client->formatUri(SIP::SipUri(("sip:+1555000" + std::to_string(i) + "@rcs.test").c_str()));
    expected.push_back(std::string(uri.getAddress(true).c_str()) + " false");
  }
  std::vector<std::string> received = m_listener->receivedEvents();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(caps.getCachedCapabilities(first), 0x860u);
}

// Discovery by presence subscriptions from a client in the registered state
// that has no identity to subscribe from: a query whose subscription could
// not be made ends at once, told as a failure that stores nothing, whether
// the phone side asked for it or a polling cycle over `contacts` did, and the
// cycle ends rather than waiting for answers that cannot come.
class PresenceDiscoveryWithoutSubscription : public CapabilitiesEnabler {
 protected:
  void expectQueriesEnd(const char* mechanism, int contacts) {
    SAL::ConfigurationStore::setString("discovery_mechanism", mechanism);
    for (int i = 1; i <= contacts; ++i)
      m_provider->contacts.push_back("sip:+1555000" + std::to_string(i) + "@rcs.test");
    RcseCapabilitiesImpl& caps = makeEnabler();
    const SIP::Uri first = m_client->formatUri(SIP::SipUri("sip:+15550001@rcs.test"));
    caps.storeCaps(first, 0x860, 0, SAL::Time::currentTimeMs() - 3 * 86400000LL);  // due again
    m_client->setState(256);
    std::vector<std::string> expected;

    // Asked for by the phone side, one after the other: more than five,
    // none holds a place.
    for (int i = 1; i <= 6; ++i) {
      const SIP::Uri uri = m_client->formatUri(SIP::SipUri(aString::formatted("sip:+155500%02d@rcs.test", 20 + i)));
      caps.queryUri(uri, 0);
      expected.push_back(std::string(uri.getAddress(true).c_str()) + " false");
    }
    EXPECT_EQ(caps.pendingCount(), 0);
    EXPECT_EQ(caps.pollQueueSize(), 0);

    // A polling cycle over the contacts.
    caps.start();
    fire(100);
    fire(62);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !caps.isActive(); }, 10000))
        << "pending " << caps.pendingCount() << ", queued " << caps.pollQueueSize();
    EXPECT_EQ(caps.pendingCount(), 0);
    EXPECT_EQ(caps.pollQueueSize(), 0);
    EXPECT_EQ(m_provider->ended.load(), 1);
    EXPECT_EQ(m_provider->lastProgress.load(), 0);
    for (int i = 1; i <= contacts; ++i) {
      const SIP::Uri uri =
          m_client->formatUri(SIP::SipUri(("sip:+1555000" + std::to_string(i) + "@rcs.test").c_str()));
      expected.push_back(std::string(uri.getAddress(true).c_str()) + " false");
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> received = m_listener->receivedEvents();
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(caps.getCachedCapabilities(first), 0x860u);
  }
};

// "fetchonly": each contact is asked with its own one-shot SUBSCRIBE.
TEST_F(PresenceDiscoveryWithoutSubscription, OneShotQueriesEnd) { expectQueriesEnd("fetchonly", 7); }

// "rfc5367": a lone queued contact is asked with a single SUBSCRIBE.
TEST_F(PresenceDiscoveryWithoutSubscription, ListQueriesOfOneContactEnd) { expectQueriesEnd("rfc5367", 1); }

// The stack reconnected and the pending queries are sent again, but they
// cannot leave (told of the reconnection before the identity is registered
// again): each ends as a failure instead of holding its place, so the poll
// queue goes on once queries can leave.
TEST_F(CapabilitiesEnabler, PendingQueriesThatCannotBeSentAgainAfterAReconnectionEnd) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  letQueriesLeave();
  m_client->setState(256);
  for (int i = 1; i <= 6; ++i)
    caps.addPollRequest(SIP::SipUri(aString::formatted("sip:+155500%02d@rcs.test", 40 + i)), 0, false);
  caps.runNextRequest();
  ASSERT_EQ(caps.pendingCount(), 5);
  m_client->setState(512);
  caps.onClientStateChange(512, 256);
  EXPECT_EQ(caps.pendingCount(), 0);
  EXPECT_EQ(m_listener->receivedEvents().size(), 5u);
  m_client->setState(256);
  caps.runNextRequest();
  EXPECT_EQ(caps.pendingCount(), 1);
  EXPECT_EQ(caps.pollQueueSize(), 0);
}

// A question asked before sign-in waits in the poll queue for "NEXT_EVENT";
// the start of polling at sign-in keeps it, and it leaves.
TEST_F(CapabilitiesEnabler, QuestionQueuedBeforeSignInLeavesAfterTheStart) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  letQueriesLeave();
  caps.queryUriNow(SIP::SipUri("sip:+15550002@rcs.test"));
  ASSERT_EQ(caps.pollQueueSize(), 1);
  m_client->setState(256);
  caps.start();  // as the service observer does once registered
  fire(2000);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !caps.isActive(); }, 10000));
  EXPECT_EQ(caps.pollQueueSize(), 0);
  EXPECT_EQ(caps.pendingCount(), 1);
}

// A provisioning document applied while the client runs (a later
// provisioning, announced by the configuration object) reaches the started
// enabler: the always-on flags, the expiry of cached answers and the bits an
// unreachable contact keeps follow it; after quit the enabler no longer
// listens.
TEST_F(CapabilitiesEnabler, LaterProvisioningReachesTheStartedEnabler) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = m_client->getConfiguration();
  ASSERT_TRUE(configuration);
  caps.start();
  const SIP::Uri carol = m_client->formatUri(SIP::SipUri("sip:+15550003@rcs.test"));
  caps.storeCaps(carol, 0x800860, 0, SAL::Time::currentTimeMs() - 120000);  // answered 2 minutes ago
  uint32_t cached = 0;
  EXPECT_EQ(caps.getCaps(carol, cached), 2);
  EXPECT_FALSE(caps.isFtHttpCapAlwaysOn());

  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHttpCapAlwaysOn]", "1");
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/CAPDISCOVERY/capInfoExpiry]", "60");
  configuration->notifyListeners();
  EXPECT_TRUE(caps.isFtHttpCapAlwaysOn());
  EXPECT_EQ(caps.getCaps(carol, cached), 1);  // older than the new expiry
  caps.reportUnreachable(carol);  // the file transfer over HTTP bit is kept now
  EXPECT_EQ(caps.getCachedCapabilities(carol), 0x800800u);

  const SAL::SmartPtr<RcseCapabilitiesImpl> held(&caps);  // the client lets it go at quit
  m_client->quit();
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHttpCapAlwaysOn]", "0");
  configuration->notifyListeners();
  EXPECT_TRUE(caps.isFtHttpCapAlwaysOn());
  m_client.clear();
}

TEST_F(CapabilitiesEnabler, DiscoveryOffAndOwnCapabilities) {
  SAL::ConfigurationStore::setString("discovery_mechanism", "none");
  RcseCapabilitiesImpl& caps = makeEnabler();
  m_client->setState(256);
  caps.queryUri(SIP::SipUri("sip:+15550002@rcs.test"), 0);
  EXPECT_EQ(caps.pendingCount(), 0);
  EXPECT_EQ(caps.pollQueueSize(), 0);
  // Own capabilities still answer, with CAP_RCS; the chat tag brings +g.oma.sip-im.
  EXPECT_EQ(caps.getMyCapabilities() & 0x860u, 0x860u);
  caps.setMyCapabilities(tagList({tags::kIm}));
  SAL::Array<aString> own;
  caps.getMyCapabilities(own);
  EXPECT_NE(own.find(aString("+g.oma.sip-im")), -1);
  EXPECT_EQ(m_listener->myCaps.load(), 0x40u | 0x800u);
}

}  // namespace

namespace {

class CapabilitiesPublication : public CapabilitiesEnabler {};

TEST_F(CapabilitiesPublication, ServiceTuplesOfTheOwnTags) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  SIP::UserPresenceImpl document(SIP::SipUri("sip:+15550002@rcs.test"));
  SAL::SmartPtr<SIP::Publication> publication;
  publication.attach(new SIP::Publication(nullptr, SIP::SipUri("sip:+15550002@rcs.test"), aString("presence"), 3600));
  caps.addServCapsToPresenceDoc(document, publication.get());
  SIP::ServiceTuple* im = document.findServiceTuple(aString("org.openmobilealliance:IM-session"));
  ASSERT_TRUE(im);
  EXPECT_EQ(im->getStatus(), 2);
  EXPECT_STREQ(im->getVersion().c_str(), "1.0");
  EXPECT_STREQ(im->getDescription().c_str(), "Session Mode Messaging");
  EXPECT_TRUE(document.findServiceTuple(aString("org.openmobilealliance:File-Transfer")));
  EXPECT_TRUE(document.findServiceTuple(aString("org.gsma.imageshare")));
  // Not in the own tags: a closed tuple is never created.
  EXPECT_FALSE(document.findServiceTuple(aString("org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcse.dp")));
  // The default own tags hold MMTel and "video": audio, video, full duplex and the short expiry.
  SIP::ServiceTuple* mmtel = document.findServiceTuple(aString("org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel"));
  ASSERT_TRUE(mmtel);
  EXPECT_EQ(mmtel->getStatus(), 2);
  ASSERT_TRUE(mmtel->findServiceCapability(aString("video")));
  EXPECT_EQ(publication->getExpires(), 1200);

  // The last document before sign-out closes chat, file transfer and MMTel.
  EXPECT_TRUE(caps.addOfflineServCapsToPresenceDoc(document, publication.get()));
  EXPECT_EQ(im->getStatus(), 1);
  EXPECT_EQ(mmtel->getStatus(), 1);
  EXPECT_EQ(publication->getExpires(), 86400);
}

TEST_F(CapabilitiesPublication, VolteOverrideAppliesToOneDocument) {
  SAL::ConfigurationStore::setString("ServiceScheme", "VoLTE1");  // a VoLTE scheme that keeps the own tags
  RcseCapabilitiesImpl& caps = makeEnabler();
  caps.publishVolteCapsAndForget(true, true, false, 0);  // no presence manager: nothing is sent
  SIP::UserPresenceImpl document(SIP::SipUri("sip:+15550002@rcs.test"));
  SAL::SmartPtr<SIP::Publication> publication;
  publication.attach(new SIP::Publication(nullptr, SIP::SipUri("sip:+15550002@rcs.test"), aString("presence"), 3600));
  caps.addServCapsToPresenceDoc(document, publication.get());
  EXPECT_TRUE(document.findServiceTuple(aString("org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcse.dp")));
  SIP::ServiceTuple* mmtel = document.findServiceTuple(aString("org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel"));
  ASSERT_TRUE(mmtel);
  EXPECT_TRUE(mmtel->findServiceCapability(aString("audio")));
  EXPECT_FALSE(mmtel->findServiceCapability(aString("video")));
  EXPECT_FALSE(document.findServiceTuple(aString("org.openmobilealliance:IM-session")));
  EXPECT_EQ(publication->getExpires(), 86400);
  // The next document has the own tags again.
  SIP::UserPresenceImpl next(SIP::SipUri("sip:+15550002@rcs.test"));
  caps.addServCapsToPresenceDoc(next, publication.get());
  EXPECT_TRUE(next.findServiceTuple(aString("org.openmobilealliance:IM-session")));
}

TEST_F(CapabilitiesPublication, NotAuthorizedForPresenceStopsPublishing) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  testsupport::LogCapture capture("rcse.capabilities", SAL::LOG_INFO);
  SIP::MessagePtr other = SIP::MessagePtr::createResponse(403);
  other->setReasonPhrase(aString("Forbidden"));
  caps.onPublishFailed(nullptr, other);
  EXPECT_FALSE(caps.publishServCaps());
  EXPECT_FALSE(capture.contains("PUBLISH disabled until next reboot"));
  SIP::MessagePtr refused = SIP::MessagePtr::createResponse(403);
  refused->setReasonPhrase(aString("Not Authorized for Presence"));
  caps.onPublishFailed(nullptr, refused);
  EXPECT_TRUE(capture.contains("never publishing again"));
  EXPECT_FALSE(caps.publishServCaps());
  EXPECT_TRUE(capture.contains("PUBLISH disabled until next reboot"));
}

}  // namespace

namespace {

const char kPidf[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" "
    "xmlns:caps=\"urn:ietf:params:xml:ns:pidf:caps\" entity=\"sip:+15550002@rcs.test\">\n"
    "<tuple id=\"a\"><status><basic>open</basic></status><op:service-description>"
    "<op:service-id>org.openmobilealliance:IM-session</op:service-id><op:version>1.0</op:version>"
    "</op:service-description></tuple>\n"
    "<tuple id=\"b\"><status><basic>open</basic></status><op:service-description>"
    "<op:service-id>org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel</op:service-id><op:version>1.0</op:version>"
    "</op:service-description><caps:servcaps><caps:audio>true</caps:audio><caps:video>true</caps:video>"
    "</caps:servcaps></tuple>\n"
    "</presence>\n";

TEST_F(CapabilitiesEnabler, PresenceDocumentsOfTheAskedContactsOnly) {
  SAL::ConfigurationStore::setString("discovery_mechanism", "presence");
  RcseCapabilitiesImpl& caps = makeEnabler();
  const SIP::Uri bob = m_client->formatUri(SIP::SipUri("sip:+15550002@rcs.test"));
  // A subscription to another contact: the document is ignored.
  SAL::SmartPtr<SIP::Subscription> other;
  other.attach(new SIP::Subscription(nullptr, SIP::SipUri("sip:+15550003@rcs.test"), aString("presence"),
                                     aString("application/pidf+xml"), aString("call-1"), nullptr));
  caps.handlePresenceDocument(other.get(), aString(kPidf));
  EXPECT_EQ(caps.getCachedCapabilities(bob), 0u);
  // Its own subscription: chat, RCS and MMTel voice and video with their "capable" bits.
  SAL::SmartPtr<SIP::Subscription> own;
  own.attach(new SIP::Subscription(nullptr, SIP::SipUri("sip:+15550002@rcs.test"), aString("presence"),
                                   aString("application/pidf+xml"), aString("call-2"), nullptr));
  caps.handlePresenceDocument(own.get(), aString(kPidf));
  EXPECT_EQ(caps.getCachedCapabilities(bob), 0x3000C840u);
  EXPECT_EQ(m_listener->receivedEvents().back(), std::string(bob.getAddress(true).c_str()) + " false");
  // Not a document: nothing changes.
  caps.handlePresenceDocument(own.get(), aString("<presence"));
  EXPECT_EQ(caps.getCachedCapabilities(bob), 0x3000C840u);
}

}  // namespace

namespace {

// The worker's reload against answers, queries and timers on the test thread.
TEST_F(CapabilitiesEnabler, ReloadAgainstAnswersAndTimers) {
  for (int i = 0; i < 60; ++i) m_provider->contacts.push_back("sip:+1555010" + std::to_string(10 + i) + "@rcs.test");
  RcseCapabilitiesImpl& caps = makeEnabler();
  m_client->setState(256);
  caps.start();
  fire(100);
  fire(62);  // the reload starts on its worker
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 60; ++i) {
      const SIP::SipUri uri(("sip:+1555010" + std::to_string(10 + i) + "@rcs.test").c_str());
      if (i % 3 == 0) caps.onServiceDiscovery(uri, tagList({tags::kIm}), 0);
      if (i % 3 == 1) caps.onServiceDiscoveryFailed(uri, 2, SAL::Time::currentTimeMs());
      if (i % 3 == 2) caps.queryUri(uri, 0);
    }
    caps.refreshContactList();
    fire(8000);
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return !caps.isActive(); }, 20000));
  EXPECT_EQ(sqlValue(dbPath(), "select count(*) from caps"), "60");  // one row per contact
}

}  // namespace

namespace {

TEST_F(CapabilitiesEnabler, SweepResultsKeepTheCachedBits) {
  RcseCapabilitiesImpl& caps = makeEnabler();
  const SIP::Uri carol = m_client->formatUri(SIP::SipUri("sip:+15550003@rcs.test"));
  const SIP::Uri dave = m_client->formatUri(SIP::SipUri("sip:+15550004@rcs.test"));
  caps.storeCaps(carol, 0x860, 0, SAL::Time::currentTimeMs() - 5000);
  caps.addPollRequest(carol, 0, false);
  caps.addPollRequest(dave, 0, false);
  RCS::UriMap<uint32_t> results;
  results[carol] = 0x400000;  // the voice flag without RCS counts as nothing
  results[dave] = 0x400840;
  caps.onSweepResults(results);
  EXPECT_EQ(caps.getCachedCapabilities(carol), 0x860u);
  EXPECT_EQ(caps.getCachedCapabilities(dave), 0x400840u);
  // Both sweep masks were non-zero: their background polls leave the queue.
  EXPECT_FALSE(caps.isInPollQueue(carol));
  EXPECT_FALSE(caps.isInPollQueue(dave));
  // They count as just asked.
  EXPECT_FALSE(caps.canQueryAgain(dave, 1, 0));
}

}  // namespace
