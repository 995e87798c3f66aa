// The presence manager of a SIP client against kamailio's presence server on
// loopback: the own presence is published as the live state and changed in
// place (one presentity row, an unchanged body sends nothing), contacts are
// subscribed one by one, and sign-out sends the final PUBLISH, then removes
// the publication and the subscriptions before the client goes on. The lists
// come from an XDMS stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "KamailioPresenceServer.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::ConfigurationStore;


class ListStandIn : public PresenceXdmsClientImpl {
 public:
  explicit ListStandIn(XCAPAuthenticatingClient* xcap) : PresenceXdmsClientImpl(xcap) {
    m_tree = BuddyListEntry::createRoot();
    BuddyListEntryPtr list = BuddyListEntry::createList("rcs");
    list->addEntry(SipUri("sip:bob@example.com"));
    m_tree->addChild(list);
  }
  bool downloadContacts(IdentityPtr identity, DownloadContactsListener* listener, bool) override {
    if (listener) listener->onDownloadContactsSucceeded(identity, m_tree);
    return true;
  }
  BuddyListEntryPtr getResourceLists(const Uri&) override { return m_tree; }
  BuddyListEntryPtr m_tree;
};

class States : public PresenceHandler {
 public:
  void onPresenceStateChange(int oldState, int newState) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_states.push_back(std::to_string(oldState) + "->" + std::to_string(newState));
  }
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_states;
  }
  void onPublishSucceeded() override { ++published; }
  std::atomic<int> published{0};

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_states;
};

class PresenceManagerKamailio : public ::testing::Test {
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
    ConfigurationStore::setInt("Client.Presence", 1);
    ConfigurationStore::setString("Presence.Mode", "rcs");
    ConfigurationStore::setInt("Client.RLSSubscribe", 0);
    m_client = SIPClientImpl::create("", nullptr);
    SAL::SmartPtr<SIPStack> stack = m_client->getStack();
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", s_server->port()))));
    m_identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    m_client->setIdentity(m_identity);
    XCAPClient::registerAuids();
    impl().getXcapClient()->setBaseURI(HttpUri("http://127.0.0.1:9/xcap-root"));
    m_lists.attach(new ListStandIn(dynamic_cast<XCAPAuthenticatingClient*>(impl().getXcapClient().get())));
    (new PresenceManagerImpl(m_manager, &impl()))->release();
    m_manager->setXdmsClient(m_lists);
    m_states.attach(new States);
    m_manager->addHandler(m_states.get());
    m_manager->init();
    impl().setPresenceManager(m_manager);
  }
  void TearDown() override {
    if (m_client) m_client->quit();  // quits the manager too
    m_client.clear();
    m_manager.clear();
    ConfigurationStore::clear();
  }
  SIPClientImpl& impl() { return *static_cast<SIPClientImpl*>(m_client.get()); }
  size_t count(const char* method, const char* needle = "") {
    size_t n = 0;
    for (const std::string& line : s_server->received(method))
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string presentity() {
    return s_server->query("select body from presentity where username='alice' and domain='example.com';");
  }

  // How many captured lines hold the text.
  int seen(const char* needle) {
    int n = 0;
    for (const auto& line : m_log->lines())
      if (line.second.find(needle) != std::string::npos) ++n;
    return n;
  }
  // The manager's and the subscriptions' story, for a failed check.
  std::string story() {
    std::string out;
    for (const auto& line : m_log->lines())
      if (line.second.find("presencemanager") != std::string::npos ||
          line.second.find("subscri") != std::string::npos)
        out += line.second + "\n";
    return out;
  }

  static presencetest::KamailioPresenceServer* s_server;
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_DEBUG};
  testsupport::TempDir m_root{"rcse-presmgr-k"};
  SAL::SmartPtr<SIPClient> m_client;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<ListStandIn> m_lists;
  SAL::SmartPtr<States> m_states;
  SAL::SmartPtr<PresenceManagerImpl> m_manager;
};

presencetest::KamailioPresenceServer* PresenceManagerKamailio::s_server = nullptr;

TEST_F(PresenceManagerKamailio, LiveStateIsPublishedInPlaceAndSignOutRemovesEverything) {
  const size_t publishesBefore = count("PUBLISH", "alice");
  m_manager->getLocalPresence()->getPersonTuple().setDisplayName("Alice");
  m_manager->getLocalPresence()->getPersonTuple().setNote("busy");
  impl().setState(CLIENT_REGISTERED);
  ASSERT_EQ(PRESENCE_READY, m_manager->getState());
  EXPECT_EQ((std::vector<std::string>{"0->1", "1->2"}), m_states->states());

  // One PUBLISH (Event presence) with the live state only; bob is
  // subscribed on his own. The database is read only once kamailio answered
  // (a read while it writes makes it fail with "database is locked").
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen("onPublishSuccessful: sip:alice@example.com") == 1; }, 10000))
      << story();
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen("onSubscribeSuccessful: sip:bob@example.com") >= 1; }, 10000))
      << story();
  EXPECT_EQ(publishesBefore + 1, count("PUBLISH", "alice"));
  EXPECT_EQ(1u, count("PUBLISH", "alice@example.com presence"));
  EXPECT_EQ(1u, count("SUBSCRIBE", "sip:bob@example.com presence"));
  const std::string first = presentity();
  EXPECT_NE(std::string::npos, first.find("<pdm:person")) << first;
  EXPECT_EQ(std::string::npos, first.find("busy")) << first;
  EXPECT_EQ(std::string::npos, first.find("display-name")) << first;

  // Another willingness: published again in place; one row for alice.
  m_manager->getLocalPresence()->getPersonTuple().setOverridingWillingness(1);
  ASSERT_TRUE(m_manager->publishLocalPresence());
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen("onPublishSuccessful: sip:alice@example.com") == 2; }, 10000))
      << story();
  EXPECT_NE(first, presentity());
  EXPECT_EQ("1\n", s_server->query("select count(*) from presentity where username='alice';"));
  EXPECT_EQ(publishesBefore + 2, count("PUBLISH", "alice"));
  // An unchanged body sends nothing.
  EXPECT_FALSE(m_manager->publishLocalPresence());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(publishesBefore + 2, count("PUBLISH", "alice"));

  // Sign-out: the final PUBLISH, then after the un-publish delay (2 s) the
  // publication and the subscription are removed and the client goes on.
  m_manager->publishAndSignOut();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_states->states().size() >= 5; }, 8000)) << story();
  EXPECT_EQ((std::vector<std::string>{"0->1", "1->2", "2->3", "3->4", "5->0"}), m_states->states()) << story();
  EXPECT_TRUE(testsupport::waitUntil([&] { return count("PUBLISH", "alice@example.com presence 0") == 1; }, 3000))
      << s_server->log();
  EXPECT_TRUE(testsupport::waitUntil([&] { return count("SUBSCRIBE", "presence 0") == 1; }, 3000)) << s_server->log();
  EXPECT_EQ(publishesBefore + 4, count("PUBLISH", "alice")) << s_server->log();
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_client->getState() < CLIENT_UNREGISTERING_WAIT_ENABLERS ||
                                                  m_client->getState() == CLIENT_UNREGISTERING; }, 5000));
}

// A sign-out that ends on the answers alone (no un-publish timer), then the
// client signs in again: the answers to the new own PUBLISH reach the manager
// and its handlers as before the sign-out.
TEST_F(PresenceManagerKamailio, PublicationResultsAreToldAgainAfterSignOutAndSignIn) {
  ConfigurationStore::setInt("Stack.Unregister.UnpublishDelay", 0);
  impl().setState(CLIENT_REGISTERED);
  // Past the publisher's retry: kamailio's processes may hold its database.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_states->published.load() >= 1; }, 30000)) << story();
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen("onSubscribeSuccessful: sip:bob@example.com") >= 1; }, 10000))
      << story();

  m_client->SignOut();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_manager->getState() == PRESENCE_IDLE; }, 8000)) << story();
  const std::vector<std::string> states = m_states->states();
  EXPECT_NE(states.end(), std::find(states.begin(), states.end(), "4->5")) << story();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_client->getState() < CLIENT_UNREGISTERING_WAIT_ENABLERS ||
                                                  m_client->getState() == CLIENT_UNREGISTERING; }, 5000));

  const int before = m_states->published.load();
  impl().setState(CLIENT_UNREGISTERED);
  impl().setState(CLIENT_REGISTERED);
  ASSERT_EQ(PRESENCE_READY, m_manager->getState());
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_states->published.load() > before; }, 30000)) << story();
}

}  // namespace
