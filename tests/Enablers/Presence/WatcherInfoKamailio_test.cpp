// Watcher information from kamailio's presence server (presence and
// presence_xml on SQLite, subscriptions kept in the database so that
// presence.winfo works): the first watcherinfo NOTIFY of an empty list
// reaches the handler once, and a user subscribing to the owner's presence
// without rules stored shows up as a pending watcher.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/LegacyWatcherInfo.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/Subscription.h"
#include "KamailioPresenceServer.h"
#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/SipOptions.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using presencetest::str;
using SAL::aString;
using testsupport::ExternalProgram;

// Runs the watcher-info manager and a separate subscriber against a live Kamailio server. The
// fixture starts one server for the suite and gives each test a fresh SIP stack with two
// identities, its proxy set to that server. The test subscribes as alice to her own watcher list
// and counts the calls on this handler, then subscribes as bob to alice's presence and polls
// alice's record until bob is in it. The counter sits behind a mutex because the test polls it
// while notifications come in, and the polling of the record takes the manager's record lock.
class Handler : public WatcherInfoHandler {
 public:
  void onWatcherInfo(const Uri&, WatcherInfo*) override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_count;
  }
  void onWatcherRejected(const Uri&, const Uri&) override {}
  int count() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  int m_count = 0;
};

// Bob's own subscription to Alice's presence: nothing to do with the answers.
class Quiet : public SubscriptionListener {
 public:
  void onSubscribeSuccessful(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscribeFailed(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscriptionTerminated(Subscription*, MessagePtr&) override {}
  void onNotify(Subscription*, MessagePtr&) override {}
  void onRLSNotify(Subscription*, const Uri&, const SimpleMessage&) override {}
  void onRLMINotify(Subscription*, const SimpleMessage&) override {}
};

class WatcherInfoKamailio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_kamailio = new presencetest::KamailioPresenceServer;
    presencetest::KamailioPresenceOptions options;
    options.subsDbMode = 2;
    options.publishCache = false;
    options.forceActive = false;
    options.integratedXcapServer = true;
    // A port of 0 stands for a failed start. It is kept rather than asserted here, so that SetUp
    // fails each test with the server's own description.
    s_port = s_kamailio->start(options);
  }
  static void TearDownTestSuite() {
    if (s_kamailio) s_kamailio->stop();
    delete s_kamailio;
    s_kamailio = nullptr;
  }

  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setString("Presence.Mode", "basic");
    ASSERT_NE(s_port, 0) << (s_kamailio ? s_kamailio->describe() : std::string());
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    // Reads the stack's local port, so it has to come after initializeTransport.
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", s_port))));
    m_alice = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    // Set by hand: no registration is sent to the server for either identity.
    m_alice->setRegistered(true);
    m_bob = m_stack->createIdentity(SipUri("sip:bob@example.com"));
    m_bob->setRegistered(true);
    m_subscriptions = SubscriptionManager::create(m_stack.get());
  }
  // Goes from the user to the used: the manager is reset while the subscriptions and the stack
  // still exist, then the subscriptions quit, then the stack. The null checks matter because
  // TearDown also runs when an ASSERT stopped SetUp halfway.
  void TearDown() override {
    if (m_manager) m_manager->reset();
    m_manager.clear();
    if (m_subscriptions) m_subscriptions->quit();
    m_subscriptions.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_alice.clear();
    m_bob.clear();
    SAL::ConfigurationStore::clear();
  }

  static presencetest::KamailioPresenceServer* s_kamailio;
  static int s_port;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_alice;
  SAL::SmartPtr<SIPStackIdentity> m_bob;
  SAL::SmartPtr<SubscriptionManager> m_subscriptions;
  SAL::SmartPtr<WatcherInfoManager> m_manager;
};

presencetest::KamailioPresenceServer* WatcherInfoKamailio::s_kamailio = nullptr;
int WatcherInfoKamailio::s_port = 0;

TEST_F(WatcherInfoKamailio, PendingWatcherAppearsInTheWatcherInfo) {
  // The XCAP client is only needed for the rules, which this test leaves alone.
  SAL::SmartPtr<XCAPAuthenticatingClient> xcap = SAL::adopt(new XCAPAuthenticatingClient(nullptr));
  m_manager = WatcherInfoManagerImpl::createInstance(m_stack.get(), m_subscriptions.get(), xcap.get(), nullptr);
  SAL::SmartPtr<Handler> handler = SAL::adopt(new Handler);
  ASSERT_TRUE(m_manager->subscribeToWatcherInfo(m_alice, handler.get()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return handler->count() >= 1; }, 10000)) << s_kamailio->describe();
  // The condition is never true, so this simply lets 300 ms pass. A second, duplicate callback
  // gets time to arrive before the count is compared with 1.
  testsupport::waitUntil([&] { return false; }, 300);
  EXPECT_EQ(1, handler->count());
  WatcherInfoPtr info = m_manager->getWatcherInfo(SipUri("sip:alice@example.com"));
  ASSERT_TRUE(info);
  EXPECT_EQ(0u, info->m_watchers.getCount());

  SAL::SmartPtr<Quiet> quiet = SAL::adopt(new Quiet);
  SubscriptionPtr bob = m_subscriptions->Subscribe(m_bob, SipUri("sip:alice@example.com"), "application/pidf+xml",
                                                   "presence", false, 600, quiet.get(), false, nullptr);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        // The lock is on the implementation class, hence the cast. It is taken anew for each poll
        // and released between polls, so the manager can write the record in the meantime. The
        // record is the one fetched before bob subscribed, so this also needs the manager to
        // update it in place.
        SAL::MutexLock lock(static_cast<WatcherInfoManagerImpl*>(m_manager.get())->recordLock());
        return info->m_watchers.getCount() >= 1;
      },
      10000))
      << s_kamailio->describe();
  WatcherEntry entry;
  {
    // The entry is copied out under the lock, and the checks below then work on the copy without
    // holding it.
    SAL::MutexLock lock(static_cast<WatcherInfoManagerImpl*>(m_manager.get())->recordLock());
    ASSERT_TRUE(info->m_watchers.lookup(SipUri("sip:bob@example.com"), entry));
  }
  EXPECT_EQ("sip:bob@example.com", str(entry.m_uri.getAddress(true)));
  EXPECT_EQ("pending", str(entry.m_status));
  m_subscriptions->Unsubscribe(bob);
  // The client is local to the test while the manager lives on until TearDown, so it is shut down
  // here, before the local pointer goes.
  xcap->quit();
}

}  // namespace
