// Group chat rules on the virtual clock: queued messages survive a killed
// process and leave after the rejoin; a 403 to the rejoin is retried after
// the next registration; the rejoin jitter has its own generator.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "SAL/Utils/Random.h"
#include "tests/Enablers/RCS/GroupChatFixture.h"

namespace {

using namespace grouptest;
using SAL::aString;

class GroupChatRules : public GroupChatFixture {
 protected:
  bool waitDelayed(const std::string& cid, int times = 1) {
    const std::string line = "RCS::MyGroupChat::activateDelayed(): (" + cid + ")";
    return testsupport::waitUntil([&] { return m_log.appender->count(line) >= times; }, 10000);
  }
  // The life of the process that dies: in the data root `root`, two group
  // messages queued while unregistered; their ids and states go to a file
  // there before the process kills itself.
  void queueTwoAndDie(const std::string& root) {
    std::error_code ignored;
    if (root != m_root.path()) std::filesystem::remove_all(m_root.path(), ignored);
    ::setenv("RCSE_DATA_ROOT", root.c_str(), 1);
    SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(kStart);
    SAL::SmartPtr<SIP::SIPClient> client = SIP::SIPClientImpl::create("", timers.get());
    SAL::SmartPtr<SIP::SIPStack> stack = client->getStack();
    stack->initializeTransport(0, 5, 0, 0);
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(aUri);
    stack->setDefaultIdentityUri(identity->getUri());
    client->setIdentity(identity);
    SAL::SmartPtr<SIP::MSRPDialogManager> manager;
    SIP::MSRPDialogManager::create(manager, stack.get(), client->getSubscriptionManager().get(), identity.get());
    SAL::SmartPtr<RCS::RcsGroupChatImpl> enabler =
        RCS::RcsGroupChatImpl::create(client.get(), manager.get(), nullptr);
    SAL::SmartPtr<Recorder> listener;
    listener.attach(new Recorder);
    enabler->setHandler(listener.get());
    SAL::Array<SIP::Uri> invitees;
    invitees.add(bUri);
    invitees.add(cUri);
    SAL::Map<aString, aString> options;
    options.setAt(aString("ContributionId"), aString("Kill01"));
    options.setAt(aString("Subject"), aString("S"));
    aString cid;
    enabler->createGroupChat(invitees, cid, &options);
    std::string ids;
    for (const char* body : {"first", "second"}) {
      aString id;
      int32_t state = 0;
      enabler->sendMessage(id, cid, aString("text/plain"), aString(body), state);
      ids += std::string(id.c_str()) + " " + std::to_string(state) + "\n";
    }
    std::ofstream(root + "/killed-ids") << ids;
    raise(SIGKILL);
  }
};

// A process with two group messages queued while unregistered dies by
// SIGKILL; after the restart both are queued again and sent once the chat
// has joined (2500 ms after establishment), and their rows go. The process
// that dies is this program started afresh for this test, not a fork: a
// fork of a process whose earlier tests left threads running (the default
// socket queue, the process-wide resolver's timers) cannot start threads
// under ThreadSanitizer. It works in this test's data root, named to it in
// the environment, and writes the ids and states it got to a file there.
TEST_F(GroupChatRules, QueuedMessagesSurviveAKillAndLeaveAfterTheJoin) {
  static const char* const kRootVariable = "RCSE_TEST_KILLED_CLIENT_ROOT";
  // Kept when set: the process that dies runs this test from its start too.
  ::setenv(kRootVariable, m_root.path().c_str(), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        queueTwoAndDie(::getenv(kRootVariable));
        _exit(1);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv(kRootVariable);
  std::ifstream idsFile(m_root.path() + "/killed-ids");
  std::vector<std::string> ids;
  for (std::string id, state; idsFile >> id >> state;) {
    EXPECT_EQ("1", state);  // ChatMessageQueued
    ids.push_back(id);
  }
  ASSERT_EQ(2u, ids.size());
  EXPECT_EQ(2u, rows("select message_id from message_queue where msg_format=2 and contrib_id='Kill01'").size());

  startFocus();
  startA(false);
  SAL::SmartPtr<RCS::MyGroupChat> group = chat("Kill01");
  ASSERT_TRUE(group);
  EXPECT_EQ(2, group->getQueuedCount());
  setRegistered(true);
  ASSERT_TRUE(waitDelayed("Kill01"));
  advance(4000);
  ASSERT_TRUE(m_focus->waitDialog(0)) << m_log.all();
  EXPECT_NE(std::string::npos, m_focus->invite(0).find("Contribution-ID: Kill01"));
  ASSERT_TRUE(m_listener->wait("conn Kill01 2")) << m_listener->all();
  EXPECT_TRUE(m_listener->has("new Kill01 ")) << m_listener->all();
  EXPECT_EQ('3', m_listener->first("new Kill01 ").back());  // CHAT_RESUME_EXISTING
  focusSession(m_focus->waitDialog(0).get());
  ASSERT_TRUE(waitOursConnected("Kill01")) << m_log.all();
  advance(2500);
  ASSERT_TRUE(m_focus->waitCpim("first")) << m_log.all();
  ASSERT_TRUE(m_focus->waitCpim("second")) << m_log.all();
  for (const auto& id : ids) EXPECT_TRUE(m_listener->wait("state Kill01 " + id + " 3")) << m_listener->all();
  EXPECT_TRUE(testsupport::waitUntil([&] { return rows("select * from message_queue").empty(); }, 10000));
}

// A 403 to the rejoin waits for the next registration and then activates
// the chat again.
TEST_F(GroupChatRules, RejoinAnswered403IsRetriedAfterRegistration) {
  startFocus();
  startA();
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  m_focus->plan({403});
  focusDialog->hangUp(503, "Service Unavailable");
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 0")) << m_listener->all();
  ASSERT_TRUE(waitDelayed(cid));
  advance(4000);
  ASSERT_TRUE(m_focus->waitDialog(1));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.contains("Got 403, waiting for registration"); }, 10000));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !chat(cid)->getPendingDialog(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(2, m_focus->dialogCount());
  SIP::MessagePtr none(nullptr);
  static_cast<SIP::SIPClientImpl*>(m_client.get())->onRegistrationSuccessful(none, 3600);
  ASSERT_TRUE(m_focus->waitDialog(2)) << m_log.all();
  EXPECT_NE(std::string::npos, m_focus->invite(2).find("Contribution-ID: " + cid));
  // Joined again before the test ends (a hang-up racing the answer would
  // race the dialog layer).
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(chat(cid)->getActiveDialog()); }, 10000));
  const int subscribes = sentCount("SUBSCRIBE ");
  testsupport::waitUntil([&] { return sentCount("SUBSCRIBE ") > subscribes; }, 3000);
}

// With "RCS.GroupChat.RejoinDelay" the rejoin after a registration waits
// that long on the client's timers; a second registration meanwhile does not
// arm a second pass.
TEST_F(GroupChatRules, RejoinAfterRegistrationWaitsTheConfiguredDelayOnce) {
  startFocus();
  startA(false);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString("Delay1"));
  aString cid;
  m_enabler->createGroupChat(invitees, cid, &options);
  ASSERT_EQ("Delay1", str(cid));
  // A queued message makes the rejoin send its INVITE (a chat without one
  // stays closed until used).
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, cid, aString("text/plain"), aString("queued"), state);
  SAL::ConfigurationStore::setInt("RCS.GroupChat.RejoinDelay", 5000);
  const std::string pass = "rejoinExistingSessions(): Rejoining 1 chats";
  setRegistered(true);
  EXPECT_TRUE(m_log.contains("Delaying group chat rejoin by 5000 ms"));
  setRegistered(false);
  setRegistered(true);
  EXPECT_EQ(2, m_log.appender->count("Delaying group chat rejoin by 5000 ms"));
  advance(4999);
  EXPECT_EQ(0, m_log.appender->count(pass));
  advance(1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.appender->count(pass) == 1; }, 10000)) << m_log.all();
  ASSERT_TRUE(waitDelayed("Delay1"));
  advance(4000);  // the rejoin's own jitter
  EXPECT_EQ(1, m_log.appender->count(pass));
  ASSERT_TRUE(m_focus->waitDialog(0)) << m_log.all();
  EXPECT_NE(std::string::npos, m_focus->invite(0).find("Contribution-ID: Delay1"));
  ASSERT_TRUE(m_listener->wait("conn Delay1 2")) << m_listener->all();
  const int subscribes = sentCount("SUBSCRIBE ");
  testsupport::waitUntil([&] { return sentCount("SUBSCRIBE ") > subscribes; }, 3000);
}

// Registrations told on another thread while the delayed rejoin fires: the
// enabler asks whether the rejoin timer is armed, which the timer thread
// clears as it fires. The counter between the threads is relaxed, so only
// the enabler's and the timer manager's own locking may order the two sides.
TEST_F(GroupChatRules, RegistrationOnAnotherThreadWhileTheDelayedRejoinFires) {
  startA(false);
  SAL::ConfigurationStore::setInt("RCS.GroupChat.RejoinDelay", 5000);
  std::atomic<bool> stop{false};
  std::atomic<int> told{0};
  std::thread other([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      m_enabler->onClientStateChange(0, RCS::kClientRegistered);
      told.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string pass = "rejoinExistingSessions(): Rejoining";
  for (int round = 1; round <= 3; ++round) {
    const int seen = told.load(std::memory_order_relaxed);
    while (told.load(std::memory_order_relaxed) < seen + 3) std::this_thread::yield();
    advance(5000);
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_log.appender->count(pass) >= round; }, 10000))
        << m_log.all();
  }
  stop.store(true, std::memory_order_relaxed);
  other.join();
}

// A disconnected chat idle for more than ten minutes leaves memory when the
// enabler next looks (here: a new chat); it stays in the database and loads
// again on demand. A recent chat stays.
TEST_F(GroupChatRules, IdleDisconnectedChatsLeaveMemoryAndLoadAgain) {
  startFocus();
  startA(false);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  for (const char* id : {"Old001", "Fresh1"}) {
    SAL::Map<aString, aString> options;
    options.setAt(aString("ContributionId"), aString(id));
    aString cid;
    m_enabler->createGroupChat(invitees, cid, &options);
  }
  stopA();
  const auto stored = rows("select last_activity from groupchat where contrib_id='Fresh1'");
  ASSERT_EQ(1u, stored.size());
  const long long fresh = std::stoll(stored[0][0]);
  EXPECT_LT(std::llabs(fresh - (long long)SAL::Time::currentTimeMs()), 60000LL);  // milliseconds
  // Eleven minutes without activity.
  ASSERT_TRUE(testsupport::sqliteExec(dbPath(), "update groupchat set last_activity=" + std::to_string(fresh - 660000) +
                                        " where contrib_id='Old001'"));
  startA(false);
  // Chats without queued messages load when first needed.
  ASSERT_TRUE(m_enabler->findExistingGroupChat(aString("Old001"), true));
  ASSERT_TRUE(m_enabler->findExistingGroupChat(aString("Fresh1"), true));
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString("Third1"));
  aString cid;
  m_enabler->createGroupChat(invitees, cid, &options);
  EXPECT_TRUE(m_log.contains("purgeInactiveSessions(): Release 1 group chats from memory (not in use)")) << m_log.all();
  EXPECT_FALSE(chat("Old001"));
  EXPECT_TRUE(chat("Fresh1"));
  EXPECT_TRUE(chat("Third1"));
  EXPECT_EQ(1u, rows("select contrib_id from groupchat where contrib_id='Old001'").size());
  SAL::SmartPtr<RCS::MyGroupChat> again = m_enabler->findExistingGroupChat(aString("Old001"), true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(chat("Old001"));
}

// A disconnected chat idle for more than ten minutes that still holds a
// queued message stays in memory: after the next registration it joins and
// the message goes out.
TEST_F(GroupChatRules, IdleChatWithAQueuedMessageStaysAndSendsItAfterRegistration) {
  startFocus();
  startA(false);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString("Idle01"));
  aString cid;
  m_enabler->createGroupChat(invitees, cid, &options);
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, cid, aString("text/plain"), aString("waiting"), state);
  EXPECT_EQ(RCS::ChatMessageQueued, state);
  stopA();
  // Eleven minutes without activity; the message is queued again at start.
  const long long now = (long long)SAL::Time::currentTimeMs();
  ASSERT_TRUE(testsupport::sqliteExec(dbPath(), "update groupchat set last_activity=" + std::to_string(now - 660000) +
                                        " where contrib_id='Idle01'"));
  startA(false);
  ASSERT_TRUE(chat("Idle01"));
  ASSERT_EQ(1, chat("Idle01")->getQueuedCount());
  options.setAt(aString("ContributionId"), aString("Next01"));
  m_enabler->createGroupChat(invitees, cid, &options);
  ASSERT_TRUE(chat("Idle01")) << m_log.all();
  setRegistered(true);
  advance(4000);
  SAL::SmartPtr<SIP::MSRPMediaDialog> joined = m_focus->waitDialog(0);
  ASSERT_TRUE(joined) << m_log.all();
  EXPECT_NE(std::string::npos, m_focus->invite(0).find("Contribution-ID: Idle01"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(chat("Idle01")->getActiveDialog()); }, 10000));
  focusSession(joined.get());
  ASSERT_TRUE(waitOursConnected("Idle01")) << m_log.all();
  advance(2500);
  ASSERT_TRUE(m_focus->waitCpim("waiting")) << m_log.all();
  ASSERT_TRUE(m_listener->wait("state Idle01 " + str(id) + " 3")) << m_listener->all();
}

// The jitter is 1 to 4 s; it comes from a generator of its own, so the
// process-wide generator is neither reseeded nor advanced by it.
TEST(GroupChatJitter, OwnGeneratorInOneToFourSeconds) {
  SAL::Math::seed(1234);
  const uint32_t expected[3] = {SAL::Math::random(), SAL::Math::random(), SAL::Math::random()};
  SAL::Math::seed(1234);
  std::set<uint32_t> seen;
  std::vector<uint32_t> delays;
  for (int i = 0; i < 200; ++i) {
    const uint32_t delay = RCS::MyGroupChat::rejoinDelayMs();
    EXPECT_TRUE(delay == 1000 || delay == 2000 || delay == 3000 || delay == 4000) << delay;
    seen.insert(delay);
    delays.push_back(delay);
  }
  EXPECT_EQ(4u, seen.size());
  for (uint32_t value : expected) EXPECT_EQ(value, SAL::Math::random());
  // Chats rejoined in one pass do not all share one delay.
  bool differ = false;
  for (size_t i = 1; i < 8; ++i) differ = differ || delays[i] != delays[0];
  EXPECT_TRUE(differ);
}

}  // namespace
