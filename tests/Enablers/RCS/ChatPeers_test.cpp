// Two chat enablers of ours, each on its own stack on loopback, talking
// directly (each is the other's proxy): the first message travels in the
// INVITE (multipart SDP + CPIM, Subject), the answer is auto-accepted, the
// notifications come back, the next message goes over MSRP, and the rows of
// accepted messages go at their outcome.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/BlockedListSqlite.h"
#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "Enablers/RCS/impl/ChatHistoryStore.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/Method.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "Enablers/MSRP/MsrpTestSupport.h"
#include "support/Sipp.h"
#include "support/TempDir.h"
#include "support/Tshark.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace {

using SAL::aString;
using namespace SIP;

class RecordingChatListener : public RCS::ChatListener {
 public:
  void onIsComposing(const Uri& remote, int32_t state) override {
    add("composing " + std::string(remote.getAddress(true).c_str()) + " " + std::to_string(state));
  }
  void onMessage(const Uri& remote, const aString& id, const SimpleMessage& message, uint32_t requested,
                 bool blocked) override {
    add("message " + std::string(remote.getAddress(true).c_str()) + " " + id.c_str() + " " +
        message.getDecodedBody().c_str() + " " + std::to_string(requested) + " " + (blocked ? "blocked" : "free"));
    std::lock_guard<std::mutex> lock(m_lock);
    lastId = id.c_str();
  }
  void onDispositionNotification(const Uri& remote, const aString& id, uint32_t disposition) override {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", disposition);
    add("disposition " + std::string(remote.getAddress(true).c_str()) + " " + id.c_str() + " " + hex);
  }
  void onSessionEstablished(const Uri&) override { add("established"); }

  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  int count(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& x : m_events) n += x == e;
    return n;
  }
  bool has(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& x : m_events)
      if (x.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool wait(const std::string& e, int ms = 30000) {
    return testsupport::waitUntil([&] { return count(e) > 0; }, ms);
  }
  bool waitPrefix(const std::string& prefix, int ms = 30000) {
    return testsupport::waitUntil([&] { return has(prefix); }, ms);
  }
  // A message sent over the session: its 200 reports it stored (0x10),
  // unless the peer's delivery notification was handled first (a message
  // known delivered is not reported stored after it). `reports` is
  // "disposition <peer> <id>".
  bool waitStoredOrDelivered(const std::string& reports, int ms = 30000) {
    return testsupport::waitUntil([&] { return count(reports + " 0x10") + count(reports + " 0x1") > 0; }, ms);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& x : m_events) s += x + "; ";
    return s;
  }
  std::string id() {
    std::lock_guard<std::mutex> lock(m_lock);
    return lastId;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
  std::string lastId;
};

struct ChatEnd {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<MSRPDialogManager> manager;
  SAL::SmartPtr<mediatest::WireRecorder> wire;
  SAL::SmartPtr<RCS::ChatImpl> chat;
  SAL::SmartPtr<RecordingChatListener> listener;

  bool start(const std::string& user, RCS::BlockedList* blocked = nullptr) {
    if (!mediatest::startLoopbackStack(timers, stack, wire, identity, "sip:" + user + "@rcs.test")) return false;
    MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
    RCS::ChatImpl::create(chat, nullptr, manager.get(), blocked, stack.get());
    listener.attach(new RecordingChatListener);
    chat->setListener(listener.get());
    return bool(chat);
  }
  bool setProxy(int port) { return stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", port))); }
  void quitChat() {
    if (chat) chat->quit();
    chat.clear();
  }
  void stopManager() {
    if (manager) manager->quit();
    manager.clear();
  }
  void stopStack() {
    if (stack) stack->quit();
    stack.clear();
  }
  // Lets the delayed clean-ups (closed MSRP transports) run, then stops.
  void stopClock() {
    if (!timers) return;
    timers->fireDueTimers(timers->now() + 60000);
    timers->quit();
  }
};

class ChatPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  void startBoth(RCS::BlockedList* aBlocked = nullptr) {
    ASSERT_TRUE(a.start("+15550001", aBlocked));
    ASSERT_TRUE(b.start("+15550002"));
    ASSERT_TRUE(a.setProxy(b.stack->getLocalPort()));
    ASSERT_TRUE(b.setProxy(a.stack->getLocalPort()));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (ChatEnd* end : {&a, &b}) {
        if (!end->wire) continue;
        for (const auto& packet : end->wire->packets())
          std::cerr << (end == &a ? "A " : "B ") << (packet.outgoing ? ">> " : "<< ") << packet.text.substr(0, 1500)
                    << "\n";
      }
      std::cerr << m_log.all().substr(m_log.all().size() > 20000 ? m_log.all().size() - 20000 : 0);
    }
    // Both chats hang up first and their BYEs are answered before the
    // stacks and clocks go.
    a.quitChat();
    b.quitChat();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (ChatEnd* end : {&a, &b}) end->stopManager();
    for (ChatEnd* end : {&a, &b}) end->stopStack();
    for (ChatEnd* end : {&a, &b}) end->stopClock();
    for (int fd : m_fdsToClose) ::close(fd);
    MediaSessionTrackerImpl::releaseInstance();
    SAL::ConfigurationStore::clear();
  }
  SimpleMessage text(const char* body) {
    SimpleMessage m;
    m.setHeader("Content-Type", "text/plain");
    m.setBody(aString(body), true);
    return m;
  }

  testsupport::TempDir m_root{"chat-peers"};
  std::vector<int> m_fdsToClose;
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  ChatEnd a, b;
  const Uri bUri = SipUri("sip:+15550002@rcs.test");
  const Uri aUri = SipUri("sip:+15550001@rcs.test");
};

TEST_F(ChatPeers, FirstMessageInTheInviteThenOverMsrpWithNotifications) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  startBoth();
  aString id;
  uint32_t requested = 0, disposition = 0;
  a.chat->sendMessage(id, bUri, text("a\"b\tc\xe2\x82\xac"), &requested, &disposition, nullptr);
  EXPECT_EQ(0x40000u, disposition);
  EXPECT_EQ(0x0Au, requested);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(a.wire->waitSent("INVITE "));
  const std::string invite = a.wire->lastSent("INVITE ");
  EXPECT_NE(std::string::npos, invite.find("Subject: a?b?c???")) << invite;
  EXPECT_NE(std::string::npos, invite.find("multipart/mixed")) << invite;
  const size_t sdp = invite.find("Content-Type: application/sdp");
  const size_t cpim = invite.find("Content-Type: message/cpim");
  ASSERT_NE(std::string::npos, sdp);
  ASSERT_NE(std::string::npos, cpim);
  EXPECT_LT(sdp, cpim);
  EXPECT_NE(std::string::npos, invite.find("m=message")) << invite;
  EXPECT_NE(std::string::npos, invite.find("TCP/MSRP")) << invite;
  EXPECT_NE(std::string::npos, invite.find("positive-delivery, display")) << invite;

  const std::string expected = std::string("message sip:+15550001@rcs.test ") + id.c_str() + " a\"b\tc\xe2\x82\xac 10 free";
  ASSERT_TRUE(b.listener->wait(expected)) << b.listener->all();
  ASSERT_TRUE(a.listener->wait(std::string("disposition sip:+15550002@rcs.test ") + id.c_str() + " 0x1"))
      << a.listener->all();
  EXPECT_EQ(1, a.listener->count(std::string("disposition sip:+15550002@rcs.test ") + id.c_str() + " 0x10"))
      << a.listener->all();
  ASSERT_TRUE(b.listener->wait("established")) << b.listener->all();
  ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();

  b.chat->setReceivedMessageDisposition(aUri, id.c_str(), 0x80);
  ASSERT_TRUE(a.listener->wait(std::string("disposition sip:+15550002@rcs.test ") + id.c_str() + " 0x80"))
      << a.listener->all();

  // The next message goes over the session.
  aString second;
  disposition = 0;
  a.chat->sendMessage(second, bUri, text("second"), nullptr, &disposition, nullptr);
  EXPECT_TRUE(disposition == 0x40000u || disposition == 0x20000u) << disposition;
  ASSERT_TRUE(b.listener->waitPrefix(std::string("message sip:+15550001@rcs.test ") + second.c_str() + " second"))
      << b.listener->all();
  const std::string secondFromB = std::string("disposition sip:+15550002@rcs.test ") + second.c_str();
  ASSERT_TRUE(a.listener->waitStoredOrDelivered(secondFromB)) << a.listener->all();
  EXPECT_LE(a.listener->count(secondFromB + " 0x10"), 1);
  // Both messages had their outcome (the second's 200 may be handled just
  // after its delivery notification): no row is left.
  std::vector<RCS::ChatHistoryStore::MessageRow> rows;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        rows.clear();
        a.chat->getStore()->loadMessages(rows);
        return rows.empty();
      },
      10000))
      << rows.size();
}

TEST_F(ChatPeers, BlockedContactIsRejectedAndNeverToldDisplayed) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  RcseStack::StoreIMSI("001010000000001");
  SAL::SmartPtr<RCS::BlockedList> blocked = RCS::BlockedListSqlite::create(nullptr);
  startBoth(blocked.get());
  ASSERT_TRUE(a.chat->addToBlockedList(bUri));
  aString id;
  uint32_t disposition = 0;
  b.chat->sendMessage(id, aUri, text("spam"), nullptr, &disposition, nullptr);
  ASSERT_TRUE(a.listener->waitPrefix(std::string("message sip:+15550002@rcs.test ") + id.c_str() + " spam 2 blocked"))
      << a.listener->all();
  ASSERT_TRUE(a.wire->waitSent("SIP/2.0 486"));
  ASSERT_TRUE(b.listener->wait(std::string("disposition sip:+15550001@rcs.test ") + id.c_str() + " 0x1"))
      << b.listener->all();
  a.chat->setReceivedMessageDisposition(bUri, id.c_str(), 0x80);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, b.listener->count(std::string("disposition sip:+15550001@rcs.test ") + id.c_str() + " 0x80"));
  // "delivered" went as MESSAGE (perhaps sent again when slow), "displayed" never.
  int delivered = 0;
  for (const auto& packet : a.wire->packets()) {
    if (!packet.outgoing || packet.text.rfind("MESSAGE ", 0) != 0) continue;
    delivered += packet.text.find("<delivered") != std::string::npos;
    EXPECT_EQ(std::string::npos, packet.text.find("<displayed"));
  }
  EXPECT_GE(delivered, 1);
}

}  // namespace

namespace {

int countRows(const std::string& path) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from messages", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      count = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return count;
}

// Written while not registered: queued with 8-character ids and a row each
// at once; a cancelled one loses its row; the rest survive the enabler and
// go out 2500 ms apart under their ids once registered.
TEST_F(ChatPeers, OfflineMessagesSurviveARestartAndGoOutAfterRegistration) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  SAL::ConfigurationStore::setInt("RCS.Chat.QueueOffline", 1);
  const std::string dbPath = m_root.path() + "/local/+15550001@rcs.test/chathistory.db3";
  std::vector<std::string> ids;
  {
    SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
    SAL::SmartPtr<SIPClient> client = SIPClientImpl::create("001010000000001", timers.get());
    ASSERT_TRUE(client);
    SAL::SmartPtr<SIPStackIdentity> identity = client->getStack()->createIdentity(aUri);
    client->setIdentity(identity);
    SAL::SmartPtr<MSRPDialogManager> manager;
    MSRPDialogManager::create(manager, client->getStack().get(), nullptr, identity.get());
    SAL::SmartPtr<RCS::ChatImpl> chat;
    RCS::ChatImpl::create(chat, client.get(), manager.get(), nullptr);
    SAL::SmartPtr<RecordingChatListener> listener;
    listener.attach(new RecordingChatListener);
    chat->setListener(listener.get());
    for (const char* body : {"one", "two", "three"}) {
      aString id;
      uint32_t disposition = 0;
      chat->sendMessage(id, bUri, text(body), nullptr, &disposition, nullptr);
      EXPECT_EQ(0x10000u, disposition);
      EXPECT_TRUE(std::regex_match(id.c_str(), std::regex("[a-zA-Z0-9]{8}"))) << id.c_str();
      ids.push_back(id.c_str());
    }
    EXPECT_EQ(3, countRows(dbPath));
    EXPECT_FALSE(chat->cancelQueuedMessage(SipUri("sip:+15550003@rcs.test"), ids[1].c_str()));
    EXPECT_TRUE(chat->cancelQueuedMessage(bUri, ids[1].c_str()));
    EXPECT_TRUE(listener->wait("disposition sip:+15550002@rcs.test " + ids[1] + " 0x100000"));
    EXPECT_EQ(2, countRows(dbPath));
    chat->quit();
    manager->quit();
    client->quit();
    timers->quit();
  }
  startBoth();
  EXPECT_EQ(2, a.chat->getOfflineCount());
  a.chat->onClientStateChange(0, RCS::kClientRegistered);
  ASSERT_TRUE(b.listener->wait("message sip:+15550001@rcs.test " + ids[0] + " one 10 free")) << b.listener->all();
  EXPECT_FALSE(b.listener->has("message sip:+15550001@rcs.test " + ids[2]));
  ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();
  a.timers->fireDueTimers(a.timers->now() + 2499);
  EXPECT_FALSE(b.listener->has("message sip:+15550001@rcs.test " + ids[2]));
  a.timers->fireDueTimers(a.timers->now() + 1);
  ASSERT_TRUE(b.listener->waitPrefix("message sip:+15550001@rcs.test " + ids[2] + " three")) << b.listener->all();
  EXPECT_FALSE(b.listener->has("message sip:+15550001@rcs.test " + ids[1]));
  EXPECT_TRUE(testsupport::waitUntil([&] { return countRows(dbPath) == 0; }, 10000)) << countRows(dbPath);
}

// A chat whose client has no identity to send from: no session can be made,
// so every message that has to leave fails.
struct ChatWithoutIdentity {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  SAL::SmartPtr<MSRPDialogManager> manager;
  SAL::SmartPtr<RCS::ChatImpl> chat;
  SAL::SmartPtr<RecordingChatListener> listener;

  void start() {
    timers = SAL::TimerManager::createVirtual(1000000);
    client = SIPClientImpl::create("", timers.get());
    ASSERT_TRUE(client);
    MSRPDialogManager::create(manager, client->getStack().get(), nullptr, nullptr);
    RCS::ChatImpl::create(chat, client.get(), manager.get(), nullptr);
    ASSERT_TRUE(chat);
    listener.attach(new RecordingChatListener);
    chat->setListener(listener.get());
  }
  ~ChatWithoutIdentity() {
    if (chat) chat->quit();
    if (manager) manager->quit();
    if (client) client->quit();
    if (timers) timers->quit();
  }
};

std::string chatDatabasePath() {
  return std::string(RCS::chatDatabaseFolder(nullptr, false).c_str()) + RCS::ChatHistoryStore::kFileName;
}

// A queued message that cannot leave when its turn comes after registration
// (no identity to send from) is reported failed: its row goes with it, so a
// restart does not send the message the user was told had failed.
TEST_F(ChatPeers, AQueuedMessageReportedFailedIsNotSentAfterARestart) {
  SAL::ConfigurationStore::setInt("RCS.Chat.QueueOffline", 1);
  const std::string dbPath = chatDatabasePath();
  aString id;
  {
    ChatWithoutIdentity before;
    ASSERT_NO_FATAL_FAILURE(before.start());
    uint32_t disposition = 0;
    before.chat->sendMessage(id, bUri, text("one"), nullptr, &disposition, nullptr);
    EXPECT_EQ(0x10000u, disposition);
    EXPECT_EQ(1, countRows(dbPath));
    before.chat->onClientStateChange(0, RCS::kClientRegistered);
    // (Reported under the client's form of the contact.)
    const std::string remote = before.client->formatUri(bUri).getAddress(true).c_str();
    ASSERT_TRUE(before.listener->wait("disposition " + remote + " " + id.c_str() + " 0x80000"))
        << before.listener->all();
    EXPECT_EQ(0, before.chat->getOfflineCount());
    EXPECT_EQ(0, countRows(dbPath));
  }
  ChatWithoutIdentity after;
  ASSERT_NO_FATAL_FAILURE(after.start());
  EXPECT_EQ(0, after.chat->getOfflineCount());
}

// A message that fails as it is sent, from a caller that asks for no
// disposition (a location pushed by chat), keeps no row either: a restart
// does not send it after all.
TEST_F(ChatPeers, AMessageThatFailsAtOnceIsNotSentAfterARestart) {
  const std::string dbPath = chatDatabasePath();
  {
    ChatWithoutIdentity before;
    ASSERT_NO_FATAL_FAILURE(before.start());
    SIP::SimpleMessage location;
    location.setHeader("Content-Type", "application/vnd.gsma.rcspushlocation+xml");
    location.setBody(aString("<rcsenvelope/>"), true);
    aString id;
    before.chat->sendMessage(id, bUri, location, nullptr, nullptr, nullptr);
    EXPECT_EQ(0, countRows(dbPath));
  }
  ChatWithoutIdentity after;
  ASSERT_NO_FATAL_FAILURE(after.start());
  EXPECT_EQ(0, after.chat->getOfflineCount());
}

// More stored notifications than the queue holds (300 rows of an earlier
// run) and none can go as MESSAGE (no stack to make it): the retry at
// registration cuts the queue to 256 by its oldest idle records, never the
// one being retried, and the walk over the queue goes on safely.
TEST_F(ChatPeers, OversizedNotificationQueueIsCutWhileARetryFails) {
  const aString path = RCS::chatDatabaseFolder(nullptr, false) + RCS::ChatHistoryStore::kFileName;
  {
    RCS::ChatHistoryStore store(path);
    std::vector<RCS::ChatHistoryStore::NotificationRow> rows;
    for (int i = 0; i < 300; ++i)
      rows.push_back({aString("sip:+15550002@rcs.test"),
                      aString::formatted("From: <sip:+15550001@rcs.test>\r\nTo: <sip:+15550002@rcs.test>\r\n"
                                         "imdn.Message-ID: n%d\r\nContent-Type: message/imdn+xml\r\n\r\n<imdn/>",
                                         i),
                      aString()});
    ASSERT_TRUE(store.writeNotifications(rows));
  }
  SAL::SmartPtr<RCS::ChatImpl> chat;
  RCS::ChatImpl::create(chat, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(chat);
  EXPECT_EQ(300, chat->getPendingImdnCount());
  chat->onClientStateChange(0, RCS::kClientRegistered);
  EXPECT_EQ(256, chat->getPendingImdnCount());
  chat->quit();
}

// A notification by MESSAGE for a message this side sent is applied only
// when its asserted sender is the contact the message went to.
TEST_F(ChatPeers, NotificationFromAnotherSenderIsDropped) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  startBoth();
  aString id;
  a.chat->sendMessage(id, bUri, text("hi"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(a.listener->wait(std::string("disposition sip:+15550002@rcs.test ") + id.c_str() + " 0x1"))
      << a.listener->all();
  auto notification = [&](const char* asserted) {
    std::string cpim = "From: <sip:+15550002@rcs.test>\r\nTo: <sip:+15550001@rcs.test>\r\nNS: imdn "
                       "<urn:ietf:params:imdn>\r\nimdn.Message-ID: x1\r\nContent-Type: message/imdn+xml\r\n\r\n"
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\">"
                       "<message-id>" +
                       std::string(id.c_str()) +
                       "</message-id><datetime>2026-12-14T10:00:00Z</datetime><display-notification>"
                       "<status><displayed/></status></display-notification></imdn>";
    MessagePtr request = MessagePtr::createRequest(Method::MESSAGE, aUri);
    request->setHeader("From", "<sip:+15550002@rcs.test>;tag=1");
    request->setHeader("To", "<sip:+15550001@rcs.test>");
    request->setHeader("Call-ID", "n1@127.0.0.1");
    request->setHeader("P-Asserted-Identity", asserted);
    request->setHeader("Content-Type", "message/cpim");
    request->setBody(aString(cpim.c_str()), true);
    SAL::SmartPtr<Transaction> none;
    return a.chat->onTransactionStart(request, none);
  };
  testsupport::LogCapture log("rcs.chat");
  EXPECT_TRUE(notification("<sip:+15550009@rcs.test>"));
  EXPECT_TRUE(log.contains("not its contact: dropped"));
  EXPECT_EQ(0, a.listener->count(std::string("disposition sip:+15550002@rcs.test ") + id.c_str() + " 0x80"));
  EXPECT_TRUE(notification("<sip:+15550002@rcs.test>"));
  EXPECT_EQ(1, a.listener->count(std::string("disposition sip:+15550002@rcs.test ") + id.c_str() + " 0x80"));
}

// A notification that arrives over one contact's MSRP session for a message
// this side sent to another contact is not applied: the message is not
// reported displayed by the wrong contact, and the real recipient's
// notification still reaches it.
TEST_F(ChatPeers, NotificationOverAnotherContactsSessionIsDropped) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  startBoth();
  aString id;
  a.chat->sendMessage(id, bUri, text("hi"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(b.listener->waitPrefix(std::string("message sip:+15550001@rcs.test ") + id.c_str() + " hi"))
      << b.listener->all();
  ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();
  ASSERT_TRUE(b.listener->wait("established")) << b.listener->all();
  // A message to Carol that her network has stored.
  const Uri cUri = SipUri("sip:+15550003@rcs.test");
  const std::string carols = "c0ffee1234";
  a.chat->getState(cUri)->setSentMessageDisposition(aString(carols.c_str()), RCS::Processing_Stored);
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550003@rcs.test " + carols + " 0x10")) << a.listener->all();

  auto displayed = [&](const char* from) {
    return std::string("From: <") + from + ">\r\nTo: <sip:+15550001@rcs.test>\r\nNS: imdn "
           "<urn:ietf:params:imdn>\r\nimdn.Message-ID: x2\r\nContent-Type: message/imdn+xml\r\n\r\n"
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\">"
           "<message-id>" + carols + "</message-id><datetime>2026-12-14T10:00:00Z</datetime>"
           "<display-notification><status><displayed/></status></display-notification></imdn>";
  };
  // Bob's device sends "displayed" for Carol's message over Bob's session.
  SIP::CPIMMessage forged;
  ASSERT_TRUE(forged.parse(aString(displayed("sip:+15550002@rcs.test").c_str())));
  b.chat->sendImdn(aUri, nullptr, forged);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return m_log.contains("not its contact: dropped") ||
               a.listener->count("disposition sip:+15550002@rcs.test " + carols + " 0x80") > 0;
      },
      10000))
      << a.listener->all();
  EXPECT_EQ(0, a.listener->count("disposition sip:+15550002@rcs.test " + carols + " 0x80")) << a.listener->all();

  // Carol's own notification, by MESSAGE, is applied to her chat.
  MessagePtr request = MessagePtr::createRequest(Method::MESSAGE, aUri);
  request->setHeader("From", "<sip:+15550003@rcs.test>;tag=1");
  request->setHeader("To", "<sip:+15550001@rcs.test>");
  request->setHeader("Call-ID", "n2@127.0.0.1");
  request->setHeader("P-Asserted-Identity", "<sip:+15550003@rcs.test>");
  request->setHeader("Content-Type", "message/cpim");
  request->setBody(aString(displayed("sip:+15550003@rcs.test").c_str()), true);
  SAL::SmartPtr<Transaction> none;
  EXPECT_TRUE(a.chat->onTransactionStart(request, none));
  EXPECT_EQ(1, a.listener->count("disposition sip:+15550003@rcs.test " + carols + " 0x80")) << a.listener->all();
}

// Notifications aggregated into one CPIM message (a multipart/mixed inner
// entity with one "message/imdn+xml" part per notification) that arrives
// over the session: every part is applied to its own sent message.
TEST_F(ChatPeers, AggregatedNotificationsOverTheSessionAreEachApplied) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  startBoth();
  aString first, second;
  a.chat->sendMessage(first, bUri, text("one"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(b.listener->waitPrefix(std::string("message sip:+15550001@rcs.test ") + first.c_str() + " one"))
      << b.listener->all();
  ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();
  ASSERT_TRUE(b.listener->wait("established")) << b.listener->all();
  a.chat->sendMessage(second, bUri, text("two"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(b.listener->waitPrefix(std::string("message sip:+15550001@rcs.test ") + second.c_str() + " two"))
      << b.listener->all();
  const std::string reports = "disposition sip:+15550002@rcs.test ";
  ASSERT_TRUE(a.listener->wait(reports + first.c_str() + " 0x1")) << a.listener->all();
  ASSERT_TRUE(a.listener->wait(reports + second.c_str() + " 0x1")) << a.listener->all();

  // A message to Carol: Bob has nothing to say about it.
  const aString carols("c0ffee5678");
  a.chat->getState(SipUri("sip:+15550003@rcs.test"))->setSentMessageDisposition(carols, RCS::Processing_Stored);

  auto part = [](const aString& id, const char* status) {
    return std::string("--agg\r\nContent-Type: message/imdn+xml\r\nContent-Disposition: notification\r\n\r\n"
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\">"
                       "<message-id>") +
           id.c_str() + "</message-id><datetime>2026-12-14T10:00:00Z</datetime><display-notification><status><" +
           status + "/></status></display-notification></imdn>\r\n";
  };
  const std::string aggregated =
      "From: <sip:+15550002@rcs.test>\r\nTo: <sip:+15550001@rcs.test>\r\nNS: imdn <urn:ietf:params:imdn>\r\n"
      "imdn.Message-ID: agg1\r\nDateTime: 2026-12-14T10:00:01Z\r\n\r\n"
      "Content-Type: multipart/mixed;boundary=agg\r\n\r\n" +
      part(first, "displayed") + part(second, "error") + part(carols, "displayed") + "--agg--\r\n";
  SIP::CPIMMessage cpim;
  ASSERT_TRUE(cpim.parse(aString(aggregated.c_str())));
  b.chat->sendImdn(aUri, nullptr, cpim);
  EXPECT_TRUE(a.listener->wait(reports + first.c_str() + " 0x80", 15000)) << a.listener->all();
  EXPECT_TRUE(a.listener->wait(reports + second.c_str() + " 0x200", 15000)) << a.listener->all();
  EXPECT_FALSE(a.listener->has(reports + "c0ffee5678")) << a.listener->all();
  EXPECT_FALSE(a.listener->has("disposition sip:+15550003@rcs.test c0ffee5678 0x80")) << a.listener->all();
}

}  // namespace

namespace {

std::string retryAfterScenario(const std::string& retryAfter) {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="503 with Retry-After">
  <recv request="INVITE" />
  <send>
    <![CDATA[
SIP/2.0 503 Service Unavailable
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Retry-After: )" + retryAfter + R"(
Content-Length: 0

]]>
  </send>
  <recv request="ACK" />
</scenario>
)";
}

// The end's proxy becomes sipp, answering each INVITE 503 with the given
// Retry-After.
::testing::AssertionResult proxiedBy503(ChatEnd& end, testsupport::ExternalProgram& sipp,
                                        const std::string& retryAfter) {
  const int port = testsupport::startSipp(sipp, retryAfterScenario(retryAfter));
  if (port <= 0) return ::testing::AssertionFailure() << sipp.describe();
  if (!end.setProxy(port)) return ::testing::AssertionFailure() << "the proxy could not be set";
  return ::testing::AssertionSuccess();
}

// A 503 with Retry-After to the INVITE that carries a message: nothing is
// reported; a message written meanwhile is queued; the message goes again
// in a new INVITE 30000 ms later (virtual clock).
TEST_F(ChatPeers, ServiceUnavailableWithRetryAfterSendsAgainLater) {
  testsupport::ExternalProgram sipp;
  ASSERT_TRUE(a.start("+15550001"));
  ASSERT_TRUE(proxiedBy503(a, sipp, "30"));
  aString id;
  uint32_t disposition = 0;
  a.chat->sendMessage(id, bUri, text("first"), nullptr, &disposition, nullptr);
  EXPECT_EQ(0x40000u, disposition);
  ASSERT_TRUE(a.wire->waitSent("ACK "));
  const int64_t at503 = a.timers->now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(a.listener->has("disposition")) << a.listener->all();
  aString queued;
  a.chat->sendMessage(queued, bUri, text("meanwhile"), nullptr, &disposition, nullptr);
  EXPECT_EQ(0x10000u, disposition);
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  a.timers->fireDueTimers(at503 + 29999);
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  a.timers->fireDueTimers(at503 + 30000);
  ASSERT_TRUE(a.wire->waitSent("INVITE ", 2));
  EXPECT_NE(std::string::npos, a.wire->lastSent("INVITE ").find(std::string("imdn.Message-ID: ") + id.c_str()));
  EXPECT_TRUE(a.listener->wait(std::string("disposition sip:+15550002@rcs.test ") + id.c_str() + " 0x40000"))
      << a.listener->all();
}

// A contact whose message waits for its Retry-After stays in the chat's
// list through a clean-up: a message written meanwhile still waits for
// that retry, and the retry is the only new INVITE.
TEST_F(ChatPeers, ContactWaitingForRetryAfterSurvivesTheCleanUp) {
  SAL::ConfigurationStore::setInt("Chat.Cleanup.Timeout", 3600);
  testsupport::ExternalProgram sipp;
  ASSERT_TRUE(a.start("+15550001"));
  ASSERT_TRUE(proxiedBy503(a, sipp, "30"));
  aString id;
  uint32_t disposition = 0;
  a.chat->sendMessage(id, bUri, text("first"), nullptr, &disposition, nullptr);
  ASSERT_TRUE(a.wire->waitSent("ACK "));
  SAL::SmartPtr<RCS::ChatImpl::ChatState> state = a.chat->findState(bUri);
  ASSERT_TRUE(state);
  ASSERT_TRUE(testsupport::waitUntil([&] { return state->getPendingCount() == 0; }, 10000));
  const int64_t at503 = a.timers->now();
  // From now on every state without activity counts as stale; another
  // contact's chat runs the clean-up.
  SAL::ConfigurationStore::setInt("Chat.Cleanup.Timeout", -1);
  ASSERT_TRUE(a.chat->getState(SipUri("sip:+15550003@rcs.test")));
  EXPECT_EQ(state.get(), a.chat->findState(bUri).get());
  aString queued;
  a.chat->sendMessage(queued, bUri, text("meanwhile"), nullptr, &disposition, nullptr);
  EXPECT_EQ(0x10000u, disposition);
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  a.timers->fireDueTimers(at503 + 30000);
  ASSERT_TRUE(a.wire->waitSent("INVITE ", 2));
  EXPECT_NE(std::string::npos, a.wire->lastSent("INVITE ").find(std::string("imdn.Message-ID: ") + id.c_str()));
  EXPECT_EQ(2, a.wire->sent("INVITE "));
}

// A 503 whose Retry-After asks for weeks, or for more seconds than 32 bits
// hold, holds the message back for weeks, not for a moment: one contact per
// case, each waiting as long as a timer holds (some 49 days), and two
// weeks pass in each case.
TEST_F(ChatPeers, ServiceUnavailableForWeeksIsNotSentAgainAtOnce) {
  const int64_t kTwoWeeksMs = int64_t(14) * 86400 * 1000;
  // No state is dropped as stale while the cases run.
  SAL::ConfigurationStore::setInt("Chat.Cleanup.Timeout", 3600);
  ASSERT_TRUE(a.start("+15550001"));
  int contact = 10;
  for (const char* retryAfter : {"4294968", "4294967297", "99999999999999999999"}) {
    SCOPED_TRACE(retryAfter);
    testsupport::ExternalProgram sipp;
    ASSERT_TRUE(proxiedBy503(a, sipp, retryAfter));
    const Uri remote = SipUri(aString::formatted("sip:+155500%d@rcs.test", contact++));
    const int invites = a.wire->sent("INVITE ");
    const int acks = a.wire->sent("ACK ");
    aString id;
    uint32_t disposition = 0;
    a.chat->sendMessage(id, remote, text("later"), nullptr, &disposition, nullptr);
    ASSERT_TRUE(a.wire->waitSent("ACK ", acks + 1));
    // The 503 is handled once its dialog has left the contact's state; a
    // message written then waits for the retry.
    SAL::SmartPtr<RCS::ChatImpl::ChatState> state = a.chat->findState(remote);
    ASSERT_TRUE(state);
    ASSERT_TRUE(testsupport::waitUntil([&] { return state->getPendingCount() == 0; }, 10000));
    aString queued;
    a.chat->sendMessage(queued, remote, text("meanwhile"), nullptr, &disposition, nullptr);
    EXPECT_EQ(0x10000u, disposition);
    a.timers->fireDueTimers(a.timers->now() + kTwoWeeksMs);
    EXPECT_EQ(invites + 1, a.wire->sent("INVITE "));
    EXPECT_FALSE(a.listener->has(std::string("disposition ") + remote.getAddress(true).c_str()))
        << a.listener->all();
  }
}

}  // namespace

namespace {

// sipp as the network's deferred-messaging function (or as a contact C that
// sends a one-way INVITE itself): a send-only chat INVITE with Referred-By B
// and a CPIM text; the MSRP side is a raw listener of the test.
std::string deferredScenario(const std::string& asserted, int msrpPort) {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=message " +
                          std::to_string(msrpPort) +
                          " TCP/MSRP *\r\na=accept-types:message/cpim\r\na=accept-wrapped-types:text/plain "
                          "message/imdn+xml\r\na=sendonly\r\na=setup:passive\r\na=path:msrp://127.0.0.1:" +
                          std::to_string(msrpPort) + "/deferred1;tcp\r\n";
  const std::string cpim =
      "From: <sip:+15550002@rcs.test>\r\nTo: <sip:+15550001@rcs.test>\r\nNS: imdn <urn:ietf:params:imdn>\r\n"
      "imdn.Message-ID: stored1\r\nimdn.Disposition-Notification: positive-delivery\r\n"
      "DateTime: 2026-12-14T09:00:00.000Z\r\n\r\nContent-Type: text/plain;charset=utf-8\r\n\r\nwhile you were away";
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="deferred delivery">
  <send retrans="500">
    <![CDATA[
INVITE sip:+15550001@rcs.test SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:deferred@rcs.test>;tag=[pid]SIPpTag00[call_number]
To: <sip:+15550001@rcs.test>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:deferred@[local_ip]:[local_port]>
Max-Forwards: 70
P-Asserted-Identity: <)" +
         asserted + R"(>
Referred-By: <sip:+15550002@rcs.test>
Accept-Contact: *;+g.oma.sip-im
Content-Type: multipart/mixed;boundary=bnd
Content-Length: [len]

--bnd
Content-Type: application/sdp

)" + sdp + R"(
--bnd
Content-Type: message/cpim

)" + cpim + R"(
--bnd--
]]>
  </send>
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="200" rtd="true" />
  <send>
    <![CDATA[
ACK sip:+15550001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:deferred@rcs.test>;tag=[pid]SIPpTag00[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <pause milliseconds="20000" />
</scenario>
)";
}

class DeferredDelivery : public ChatPeers {
 protected:
  // Runs the scenario towards A; answers the MSRP bytes A wrote (its empty
  // SEND answered) until the needle came, or "".
  std::string deliver(const std::string& asserted, const std::string& needle) {
    SAL::ConfigurationStore::setString("RCS.DeferredFunctionPai", "sip:deferred@rcs.test");
    if (!a.start("+15550001")) return "";
    // What the set-up wrote is published to the socket-queue thread through
    // the transport lock it takes for every received message (a datagram
    // from sipp is no ordering a race detector can see).
    if (auto* manager = dynamic_cast<SIP::TransactionManagerImpl*>(a.stack->getTransactionManager().get()))
      manager->getStack();
    uint16_t port = 0;
    const int listener = testsupport::loopbackListen(port);
    m_fds.push_back(listener);
    m_msrpPort = port;
    const int sippPort = testsupport::startSipp(
        m_sipp, deferredScenario(asserted, port), {"127.0.0.1:" + std::to_string(a.stack->getLocalPort())});
    if (sippPort <= 0) return "";
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return "";
    const int fd = ::accept(listener, nullptr, nullptr);
    m_fds.push_back(fd);
    std::string seen = msrptest::readUntil(fd, "$\r\n", 3000);
    std::smatch match;
    if (!std::regex_search(seen, match, std::regex("^MSRP (\\S+) SEND\r\n"))) return seen;
    std::smatch from;
    std::regex_search(seen, from, std::regex("From-Path: (\\S+)\r\n"));
    msrptest::writeAll(fd, "MSRP " + match[1].str() + " 200 OK\r\nTo-Path: " + from[1].str() +
                                  "\r\nFrom-Path: msrp://127.0.0.1:" + std::to_string(port) + "/deferred1;tcp\r\n-------" +
                                  match[1].str() + "$\r\n");
    if (seen.find(needle) != std::string::npos) return seen;
    return seen + msrptest::readUntil(fd, needle, 20000);
  }
  void TearDown() override {
    m_sipp.stop();
    ChatPeers::TearDown();
    for (int fd : m_fds)
      if (fd >= 0) ::close(fd);
  }
  // Answers with 200 the SEND of A (in `seen`) that carries `needle`.
  void answerSend(const std::string& seen, const std::string& needle) {
    const size_t at = seen.find(needle);
    ASSERT_NE(std::string::npos, at);
    const std::string send = seen.substr(seen.rfind("MSRP ", at));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(send, match, std::regex("^MSRP (\\S+) SEND\r\n"))) << send;
    std::smatch from;
    ASSERT_TRUE(std::regex_search(send, from, std::regex("From-Path: (\\S+)\r\n"))) << send;
    ASSERT_TRUE(msrptest::writeAll(m_fds.back(), "MSRP " + match[1].str() + " 200 OK\r\nTo-Path: " + from[1].str() +
                                                     "\r\nFrom-Path: msrp://127.0.0.1:" + std::to_string(m_msrpPort) +
                                                     "/deferred1;tcp\r\n-------" + match[1].str() + "$\r\n"));
  }
  testsupport::ExternalProgram m_sipp;
  std::vector<int> m_fds;
  int m_msrpPort = 0;
};

// The stored message is the referring contact's (with the store-and-forward
// bit); its "delivered" waits for the session instead of going as MESSAGE.
TEST_F(DeferredDelivery, StoredMessageComesFromTheReferringContact) {
  deliver("sip:deferred@rcs.test", "MSRP ");
  EXPECT_TRUE(a.listener->wait("message sip:+15550002@rcs.test stored1 while you were away 18 free"))
      << a.listener->all();
  EXPECT_EQ(1, a.chat->getDeferredDialogCount());
  EXPECT_EQ(0, a.wire->sent("MESSAGE "));
}

// A send-only chat INVITE that is not asserted by the deferred function is
// a one-way session from its asserted identity (not a large message, and
// its Referred-By names nobody): the message is C's.
TEST_F(DeferredDelivery, OneWaySessionOfAnotherPartyComesFromItsAssertedIdentity) {
  deliver("sip:+15550003@rcs.test", "MSRP ");
  EXPECT_TRUE(a.listener->waitPrefix("message sip:+15550003@rcs.test stored1 while you were away "))
      << a.listener->all();
  EXPECT_FALSE(a.listener->has("message sip:+15550002@rcs.test")) << a.listener->all();
  EXPECT_EQ(1, a.chat->getDeferredDialogCount());
  EXPECT_FALSE(m_log.contains("Unknown MSRP session type"));
}

// The stored message asked for "delivered" alone: from the anonymous
// sender as from our own, it is told nothing else, and an id that never
// came is told nothing.
TEST_F(DeferredDelivery, AnonymousNotificationsAreOnlyThoseTheMessageAskedFor) {
  SAL::ConfigurationStore::setInt("RCS.Chat.AnonymizeCPIM", 1);
  const std::string seen = deliver("sip:deferred@rcs.test", "<delivered");
  ASSERT_NE(std::string::npos, seen.find("<delivered")) << seen;
  EXPECT_NE(std::string::npos, seen.find("<message-id>stored1</message-id>")) << seen;
  answerSend(seen, "<delivered");
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.chat->getPendingImdnCount() == 0; }, 10000));
  ASSERT_TRUE(a.listener->wait("message sip:+15550002@rcs.test stored1 while you were away 18 free"))
      << a.listener->all();

  const Uri referrer = SipUri("sip:+15550002@rcs.test");
  struct Case {
    const char* id;
    uint32_t disposition;
    const char* status;
  };
  const Case cases[] = {
      {"stored1", 0x80, "<displayed"},   // display was not asked for
      {"stored1", 0x2, "<failed"},       // nor negative-delivery
      {"unknown1", 0x1, "<delivered"},   // no such message
  };
  for (const Case& c : cases) {
    a.chat->setReceivedMessageDisposition(referrer, c.id, c.disposition);
    const std::string more = msrptest::readUntil(m_fds.back(), c.status, 1000);
    EXPECT_EQ(std::string::npos, more.find(c.status)) << c.id << " " << c.disposition << ": " << more;
    EXPECT_EQ(0, a.chat->getPendingImdnCount()) << c.id << " " << c.disposition;
  }
  EXPECT_EQ(0, a.wire->sent("MESSAGE "));
}

// A notification whose SEND over the deferred session is never answered
// before the session goes is sent again as MESSAGE.
TEST_F(DeferredDelivery, NotificationLostWithTheSessionGoesAsMessage) {
  const std::string seen = deliver("sip:deferred@rcs.test", "<delivered");
  ASSERT_NE(std::string::npos, seen.find("<delivered")) << seen;
  ASSERT_EQ(1, a.chat->getPendingImdnCount());
  // A proxy that takes the MESSAGE and never answers.
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sink, 0);
  m_fdsToClose.push_back(sink);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t addressLength = sizeof address;
  ASSERT_EQ(0, ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &addressLength));
  ASSERT_TRUE(a.setProxy(ntohs(address.sin_port)));
  // The MSRP connection goes; the session is hung up soon after.
  ::close(m_fds.back());
  m_fds.back() = -1;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        a.timers->fireDueTimers(a.timers->now() + 3000);
        return a.chat->getDeferredDialogCount() == 0;
      },
      10000));
  ASSERT_TRUE(a.wire->waitSent("MESSAGE ")) << a.listener->all();
  const std::string message = a.wire->lastSent("MESSAGE ");
  EXPECT_NE(std::string::npos, message.find("<message-id>stored1</message-id>")) << message;
  EXPECT_NE(std::string::npos, message.find("<delivered")) << message;
}

}  // namespace

namespace {

// A process that has accepted 20 messages into the offline queue and 20
// more into sessions being set up is killed by SIGKILL; after the restart
// every one of the 40 ids is in the table and reaches B under its id.
TEST_F(ChatPeers, AcceptedMessagesSurviveAKillAndReachThePeer) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  const std::string dbPath = m_root.path() + "/local/+15550001@rcs.test/chathistory.db3";
  // A UDP socket of the test that never reads: the killed process's INVITEs
  // go there and stay unanswered (a port merely found free could be taken
  // by another test's stack meanwhile).
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sink, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t addressLength = sizeof address;
  ASSERT_EQ(0, ::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &addressLength));
  const int sinkPort = ntohs(address.sin_port);
  m_fdsToClose.push_back(sink);

  testsupport::ExternalProgram driver;
  ASSERT_TRUE(driver.start({RCSE_CHAT_OFFLINE_DRIVER, std::to_string(sinkPort), "20", "20"}, "",
                           {{"RCSE_DATA_ROOT", m_root.path()}}));
  ASSERT_TRUE(driver.waitForOutput("ready\n", 60000)) << driver.describe();
  // The messages in flight have their INVITE out (the sink holds it).
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        int pending = 0;
        return ioctl(sink, FIONREAD, &pending) == 0 && pending > 0;
      },
      10000));
  ASSERT_EQ(0, ::kill(driver.pid(), SIGKILL));
  EXPECT_EQ(-1, driver.wait(10000)) << driver.describe();
  std::vector<std::string> sent;
  std::istringstream lines(driver.output());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("id ", 0) == 0) sent.push_back(line.substr(3));
  ASSERT_EQ(40u, sent.size()) << driver.describe();
  for (const std::string& id : sent) EXPECT_FALSE(id.empty());
  EXPECT_EQ(40, countRows(dbPath));

  startBoth();
  EXPECT_EQ(40, a.chat->getOfflineCount());
  a.chat->onClientStateChange(0, RCS::kClientRegistered);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(b.listener->waitPrefix("message sip:+15550001@rcs.test " + sent[size_t(i)] + " m" + std::to_string(i) + " "))
        << i << ": " << b.listener->all();
    // The clock moves only once the INVITE is answered (no retransmission
    // runs on this thread while the socket thread reads the answer).
    if (i == 0) ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();
    a.timers->fireDueTimers(a.timers->now() + 2500);
  }
  EXPECT_TRUE(testsupport::waitUntil([&] { return countRows(dbPath) == 0; }, 20000)) << countRows(dbPath);
}

}  // namespace

namespace {

// sipp as the proxy that challenges the first MESSAGE and accepts the second
// only with credentials in it.
const char* kChallengeScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="challenged MESSAGE">
  <recv request="MESSAGE" />
  <send>
    <![CDATA[
SIP/2.0 407 Proxy Authentication Required
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Proxy-Authenticate: Digest realm="rcs.test", nonce="a1b2c3d4", algorithm=MD5, qop="auth"
Content-Length: 0

]]>
  </send>
  <recv request="MESSAGE">
    <action>
      <ereg regexp="Digest .*response=" search_in="hdr" header="Proxy-Authorization:" check_it="true" assign_to="1" />
    </action>
  </recv>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
  <Reference variables="1" />
</scenario>
)";

// A notification MESSAGE challenged by the network goes again with the
// credentials, the same Call-ID, the next CSeq and the same headers and
// body; its 200 ends the queued notification.
TEST_F(ChatPeers, ChallengedNotificationMessageIsSentAgainWithCredentials) {
  SAL::ConfigurationStore::setInt("Stack.SetProxyAuthorization", 1);
  testsupport::ExternalProgram sipp;
  ASSERT_TRUE(a.start("+15550001"));
  a.identity->setCredentials("+15550001", "s3cret", "rcs.test");
  const int port = testsupport::startSipp(sipp, kChallengeScenario);
  ASSERT_GT(port, 0) << sipp.describe();
  ASSERT_TRUE(a.setProxy(port));
  CPIMMessage cpim;
  const std::string text =
      "From: <sip:+15550001@rcs.test>\r\nTo: <sip:+15550002@rcs.test>\r\nNS: imdn <urn:ietf:params:imdn>\r\n"
      "imdn.Message-ID: n1\r\nContent-Type: message/imdn+xml\r\n\r\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>m1"
      "</message-id><datetime>2026-12-14T10:00:00Z</datetime><delivery-notification><status><delivered/>"
      "</status></delivery-notification></imdn>";
  ASSERT_TRUE(cpim.parse(aString(text.c_str())));
  a.chat->sendImdn(bUri, nullptr, cpim);
  ASSERT_TRUE(a.wire->waitSent("MESSAGE ", 2)) << sipp.describe();
  EXPECT_TRUE(testsupport::waitUntil([&] { return a.chat->getPendingImdnCount() == 0; }, 10000));
  // sipp ends the scenario well only when the second MESSAGE had credentials.
  EXPECT_EQ(0, sipp.wait(10000)) << sipp.describe();

  std::vector<std::string> messages;
  for (const auto& packet : a.wire->packets())
    if (packet.outgoing && packet.text.rfind("MESSAGE ", 0) == 0) messages.push_back(packet.text);
  ASSERT_EQ(2u, messages.size());
  auto header = [](const std::string& message, const std::string& name) {
    std::smatch m;
    return std::regex_search(message, m, std::regex("\r\n" + name + ": *([^\r\n]*)\r\n")) ? m[1].str()
                                                                                          : std::string();
  };
  auto body = [](const std::string& message) { return message.substr(message.find("\r\n\r\n")); };
  EXPECT_EQ("", header(messages[0], "Proxy-Authorization"));
  EXPECT_NE(std::string::npos, header(messages[1], "Proxy-Authorization").find("response=")) << messages[1];
  EXPECT_EQ(header(messages[0], "Call-ID"), header(messages[1], "Call-ID"));
  EXPECT_EQ("1 MESSAGE", header(messages[0], "CSeq"));
  EXPECT_EQ("2 MESSAGE", header(messages[1], "CSeq"));
  EXPECT_EQ("*;+g.oma.sip-im", header(messages[1], "Accept-Contact"));
  EXPECT_EQ("message/cpim", header(messages[1], "Content-Type"));
  EXPECT_EQ(body(messages[0]), body(messages[1]));
  EXPECT_NE(std::string::npos, messages[1].find("<delivered/>"));
}

}  // namespace

namespace {

// sipp as a proxy that challenges every MESSAGE without credentials and
// accepts one with them, whatever its Call-ID (each MESSAGE is a call).
const char* kChallengeEachCallScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="challenge without credentials">
  <recv request="MESSAGE">
    <action>
      <ereg regexp="response=" search_in="hdr" header="Proxy-Authorization:" assign_to="1" />
    </action>
  </recv>
  <nop next="accept" test="1" />
  <send next="end">
    <![CDATA[
SIP/2.0 407 Proxy Authentication Required
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Proxy-Authenticate: Digest realm="rcs.test", nonce="a1b2c3d4", algorithm=MD5, qop="auth"
Content-Length: 0

]]>
  </send>
  <label id="accept" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
  <label id="end" />
</scenario>
)";

// Configured to take a new Call-ID on a retry: the notification waits for
// the new MESSAGE's answer, and its 200 ends it.
TEST_F(ChatPeers, ChallengedNotificationSentAgainUnderANewCallIdEndsWithItsAnswer) {
  SAL::ConfigurationStore::setInt("Stack.SetProxyAuthorization", 1);
  SAL::ConfigurationStore::setInt("Chat.SameCallIdOnRetry", 0);
  testsupport::ExternalProgram sipp;
  ASSERT_TRUE(a.start("+15550001"));
  a.identity->setCredentials("+15550001", "s3cret", "rcs.test");
  const int port = testsupport::startSipp(sipp, kChallengeEachCallScenario, {"-m", "2"});
  ASSERT_GT(port, 0) << sipp.describe();
  ASSERT_TRUE(a.setProxy(port));
  CPIMMessage cpim;
  const std::string text =
      "From: <sip:+15550001@rcs.test>\r\nTo: <sip:+15550002@rcs.test>\r\nNS: imdn <urn:ietf:params:imdn>\r\n"
      "imdn.Message-ID: n2\r\nContent-Type: message/imdn+xml\r\n\r\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>m2"
      "</message-id><datetime>2026-12-14T10:00:00Z</datetime><display-notification><status><displayed/>"
      "</status></display-notification></imdn>";
  ASSERT_TRUE(cpim.parse(aString(text.c_str())));
  a.chat->sendImdn(bUri, nullptr, cpim);
  ASSERT_TRUE(a.wire->waitSent("MESSAGE ", 2)) << sipp.describe();
  EXPECT_TRUE(testsupport::waitUntil([&] { return a.chat->getPendingImdnCount() == 0; }, 10000))
      << a.chat->getPendingImdnCount();
  EXPECT_EQ(0, sipp.wait(10000)) << sipp.describe();
  std::vector<std::string> callIds;
  for (const auto& packet : a.wire->packets()) {
    std::smatch m;
    if (packet.outgoing && packet.text.rfind("MESSAGE ", 0) == 0 &&
        std::regex_search(packet.text, m, std::regex("\r\nCall-ID: *([^\r\n]*)\r\n")))
      callIds.push_back(m[1].str());
  }
  ASSERT_EQ(2u, callIds.size());
  EXPECT_NE(callIds[0], callIds[1]);
}

// A python3 SIP proxy on loopback UDP that checks Proxy-Authorization on its
// own (hashlib): a request without it, or with a wrong answer, gets a 407
// offering the qop list given; the answer must carry its nonce, the request
// URI as digest-uri, a qop offered, the next nonce count and, for auth-int,
// a response over the body as received. It prints one line per request:
// "REQ <method> <verdict> qop=.. nc=..".
const char kSipDigestProxy[] = R"PY(
import socket, sys, hashlib, os, re
port = int(sys.argv[1]); qops = sys.argv[2]; user = sys.argv[3]; password = sys.argv[4]; realm = sys.argv[5]
nonce = os.urandom(12).hex(); last_nc = [0]
def md5(b): return hashlib.md5(b).hexdigest()
def parse(v):
    return {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
            for m in re.finditer(r'([A-Za-z-]+)\s*=\s*(?:"([^"]*)"|([^\s,]+))', v)}
def verdict(method, target, auth, body):
    if not auth.lower().startswith('digest '): return 'none', {}
    p = parse(auth[7:])
    if p.get('nonce') != nonce: return 'nonce', p
    if p.get('username') != user or p.get('realm') != realm: return 'user-or-realm', p
    if p.get('uri') != target: return 'uri', p
    qop = p.get('qop', ''); nc = p.get('nc', ''); cnonce = p.get('cnonce', '')
    if qop not in qops.split(','): return 'qop', p
    if not re.fullmatch(r'[0-9a-f]{8}', nc) or not cnonce: return 'nc-or-cnonce-missing', p
    a2 = ('%s:%s' % (method, target)).encode()
    if qop == 'auth-int': a2 += b':' + md5(body).encode()
    ha1 = md5(('%s:%s:%s' % (user, realm, password)).encode())
    if p.get('response') != md5(('%s:%s:%s:%s:%s:%s' % (ha1, nonce, nc, cnonce, qop, md5(a2))).encode()):
        return 'response', p
    if int(nc, 16) != last_nc[0] + 1: return 'nc %d after %d' % (int(nc, 16), last_nc[0]), p
    last_nc[0] = int(nc, 16)
    return 'ok', p
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', port))
print('listening', flush=True)
while True:
    data, source = s.recvfrom(65535)
    head, _, body = data.partition(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    if lines[0].startswith('SIP/2.0'): continue
    method, target, _ = lines[0].split(' ', 2)
    if method == 'ACK': continue
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(':'); headers.append((k.strip().lower(), v.strip()))
    def values(*names): return [v for k, v in headers if k in names]
    length = int((values('content-length', 'l') or ['0'])[0])
    v, p = verdict(method, target, (values('proxy-authorization') or [''])[0], body[:length])
    print('REQ %s %s qop=%s nc=%s' % (method, v, p.get('qop', '-'), p.get('nc', '-')), flush=True)
    out = ['SIP/2.0 200 OK' if v == 'ok' else 'SIP/2.0 407 Proxy Authentication Required']
    out += ['Via: ' + x for x in values('via', 'v')]
    out += ['From: ' + values('from', 'f')[0], 'To: ' + values('to', 't')[0] + ';tag=proxy',
            'Call-ID: ' + values('call-id', 'i')[0], 'CSeq: ' + values('cseq')[0]]
    if v != 'ok':
        out.append('Proxy-Authenticate: Digest realm="%s", nonce="%s", algorithm=MD5, qop="%s"' % (realm, nonce, qops))
    out.append('Content-Length: 0')
    s.sendto(('\r\n'.join(out) + '\r\n\r\n').encode('latin-1'), source)
)PY";

// A proxy that offers qop "auth,auth-int" and checks the answer over the
// body: the challenged notification MESSAGE goes again with an answer over
// the body it carries (the body is set after the request is built), and the
// next one goes at once with the next count.
TEST_F(ChatPeers, ProxyAuthorizationWithAuthIntCoversTheMessageBody) {
  SAL::ConfigurationStore::setInt("Stack.SetProxyAuthorization", 1);
  testsupport::ExternalProgram proxy;
  testsupport::TempDir scripts("sip-digest-proxy");
  const std::string script = scripts.write("proxy.py", kSipDigestProxy);
  ASSERT_TRUE(a.start("+15550001"));
  a.identity->setCredentials("+15550001", "s3cret", "rcs.test");
  const int port = proxy.startWithPort(
      [&](int p) {
        return std::vector<std::string>{"python3", "-u", script, std::to_string(p), "auth,auth-int", "+15550001",
                                        "s3cret", "rcs.test"};
      },
      [&](int) { return proxy.output().find("listening") != std::string::npos; }, testsupport::PORT_UDP);
  ASSERT_GT(port, 0) << proxy.describe();
  ASSERT_TRUE(a.setProxy(port));
  for (const char* id : {"m3", "m4"}) {
    CPIMMessage cpim;
    const std::string text =
        "From: <sip:+15550001@rcs.test>\r\nTo: <sip:+15550002@rcs.test>\r\nNS: imdn <urn:ietf:params:imdn>\r\n"
        "imdn.Message-ID: n" + std::string(id) + "\r\nContent-Type: message/imdn+xml\r\n\r\n"
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>" + id +
        "</message-id><datetime>2026-12-14T10:00:00Z</datetime><delivery-notification><status><delivered/>"
        "</status></delivery-notification></imdn>";
    ASSERT_TRUE(cpim.parse(aString(text.c_str())));
    a.chat->sendImdn(bUri, nullptr, cpim);
    EXPECT_TRUE(testsupport::waitUntil([&] { return a.chat->getPendingImdnCount() == 0; }, 10000))
        << a.chat->getPendingImdnCount() << proxy.describe();
  }
  std::vector<std::string> lines;
  {
    std::istringstream in(proxy.output());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("REQ ", 0) == 0) lines.push_back(line.substr(4));
  }
  const std::vector<std::string> expected = {"MESSAGE none qop=- nc=-", "MESSAGE ok qop=auth-int nc=00000001",
                                             "MESSAGE ok qop=auth-int nc=00000002"};
  EXPECT_EQ(expected, lines) << proxy.describe();
}

}  // namespace

namespace {

// With no identity to send from, the INVITE that would carry the message
// cannot be made: the message is reported failed and its media dialog leaves
// the manager's list with it, instead of staying there until sign-out.
TEST_F(ChatPeers, AnInviteThatCannotBeMadeLeavesNoDialogBehind) {
  ASSERT_TRUE(mediatest::startLoopbackStack(a.timers, a.stack, a.wire, a.identity, ""));
  MSRPDialogManager::create(a.manager, a.stack.get(), nullptr, nullptr);
  ASSERT_TRUE(a.manager);
  ASSERT_FALSE(a.manager->getIdentity());
  RCS::ChatImpl::create(a.chat, nullptr, a.manager.get(), nullptr, a.stack.get());
  ASSERT_TRUE(a.chat);
  for (const char* body : {"first", "second"}) {
    aString id;
    uint32_t disposition = 0;
    a.chat->sendMessage(id, bUri, text(body), nullptr, &disposition, nullptr);
    EXPECT_EQ(uint32_t(RCS::Chat_Error), disposition) << body;
    EXPECT_EQ(0, a.manager->getDialogCount()) << body;
  }
  EXPECT_EQ(0, a.wire->sent("INVITE "));
}

// Our two clients registered at kamailio, which relays between them and
// asserts the sender's identity; MSRP runs directly between them. The
// loopback traffic through kamailio is captured for tshark.
class ChatViaKamailio : public ChatPeers {
 protected:
  void startNetwork() {
    m_port = m_kamailio.start(rcstest::networkSettings());
    ASSERT_GT(m_port, 0) << m_kamailio.describe();
    ASSERT_TRUE(m_capture.start("port " + std::to_string(m_port))) << m_capture.describe();
    ASSERT_TRUE(a.start("+15550001"));
    ASSERT_TRUE(b.start("+15550002"));
    ASSERT_TRUE(m_aRegistration.registerAt(m_port, a.stack.get(), a.identity, "+15550001")) << m_kamailio.describe();
    ASSERT_TRUE(m_bRegistration.registerAt(m_port, b.stack.get(), b.identity, "+15550002")) << m_kamailio.describe();
  }
  // tshark's Subject of every INVITE captured (A to kamailio, kamailio to B).
  std::vector<std::string> capturedInviteSubjects() {
    const std::string file = m_capture.finish();
    std::vector<std::string> subjects;
    for (const std::string& line : testsupport::tsharkFieldLines(file, {"sip.Subject"}, "sip.Method == \"INVITE\"", {},
                                                                 ",", nullptr, testsupport::everyPortAs(file, "sip")))
      if (!line.empty()) subjects.push_back(line);
    return subjects;
  }
  std::string receivedInvite(ChatEnd& end) {
    for (const auto& packet : end.wire->packets())
      if (!packet.outgoing && packet.text.rfind("INVITE ", 0) == 0) return packet.text;
    return "";
  }
  void TearDown() override {
    m_aRegistration.reset();
    m_bRegistration.reset();
    ChatPeers::TearDown();
    m_capture.finish();
    m_kamailio.stop();
  }

  testsupport::Kamailio m_kamailio;
  testsupport::LoopbackCapture m_capture;
  rcstest::NetworkRegistration m_aRegistration, m_bRegistration;
  int m_port = 0;
};

TEST_F(ChatViaKamailio, FirstMessageInTheInviteThenOverMsrpWithNotifications) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  aString id;
  uint32_t requested = 0, disposition = 0;
  a.chat->sendMessage(id, bUri, text("hello"), &requested, &disposition, nullptr);
  EXPECT_EQ(0x40000u, disposition);
  EXPECT_EQ(0x0Au, requested);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(a.wire->waitSent("INVITE "));
  const std::string invite = a.wire->lastSent("INVITE ");
  EXPECT_NE(std::string::npos, invite.find("\r\nSubject: hello\r\n")) << invite;
  EXPECT_NE(std::string::npos, invite.find("Content-Type: multipart/mixed")) << invite;
  const size_t sdp = invite.find("Content-Type: application/sdp");
  const size_t cpim = invite.find("Content-Type: message/cpim");
  ASSERT_NE(std::string::npos, sdp) << invite;
  ASSERT_NE(std::string::npos, cpim) << invite;
  EXPECT_LT(sdp, cpim);
  EXPECT_TRUE(std::regex_search(invite, std::regex("m=message [0-9]+ TCP/MSRP "))) << invite;
  EXPECT_NE(std::string::npos, invite.find("imdn.Disposition-Notification: positive-delivery, display")) << invite;

  // B hears it from A, as the network asserts.
  ASSERT_TRUE(b.listener->wait(std::string("message sip:+15550001@rcs.test ") + id.c_str() + " hello 10 free"))
      << b.listener->all();
  EXPECT_NE(std::string::npos, receivedInvite(b).find("P-Asserted-Identity: <sip:+15550001@rcs.test>"));
  const std::string fromB = std::string("disposition sip:+15550002@rcs.test ") + id.c_str();
  ASSERT_TRUE(a.listener->wait(fromB + " 0x10")) << a.listener->all();
  ASSERT_TRUE(a.listener->wait(fromB + " 0x1")) << a.listener->all();
  EXPECT_EQ(1, a.listener->count(fromB + " 0x10")) << a.listener->all();
  ASSERT_TRUE(b.listener->wait("established")) << b.listener->all();
  ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();
  EXPECT_EQ(0, a.listener->count(fromB + " 0x80"));
  b.chat->setReceivedMessageDisposition(aUri, id.c_str(), 0x80);
  ASSERT_TRUE(a.listener->wait(fromB + " 0x80")) << a.listener->all();

  // The next message is an MSRP SEND with CPIM; its 200 reports 0x10 at
  // most once.
  aString second;
  a.chat->sendMessage(second, bUri, text("second"), nullptr, &disposition, nullptr);
  ASSERT_TRUE(b.listener->waitPrefix(std::string("message sip:+15550001@rcs.test ") + second.c_str() + " second"))
      << b.listener->all();
  const std::string secondFromB = std::string("disposition sip:+15550002@rcs.test ") + second.c_str();
  ASSERT_TRUE(a.listener->waitStoredOrDelivered(secondFromB)) << a.listener->all();
  EXPECT_LE(a.listener->count(secondFromB + " 0x10"), 1);
  // No new INVITE and no MESSAGE: it went over the session, its id read from its CPIM.
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  EXPECT_EQ(0, a.wire->sent("MESSAGE "));

  const std::vector<std::string> subjects = capturedInviteSubjects();
  ASSERT_GE(subjects.size(), 2u) << m_capture.describe();
  for (const std::string& subject : subjects) EXPECT_EQ("hello", subject);
}

// A quote, a tab and a character outside ASCII each become '?' per byte in
// the Subject (as tshark reads it off the wire); the body is unchanged.
TEST_F(ChatViaKamailio, SubjectReplacesQuotesControlsAndNonAsciiBytes) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  aString id;
  a.chat->sendMessage(id, bUri, text("a\"b\tc\xe2\x82\xac"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(b.listener->wait(std::string("message sip:+15550001@rcs.test ") + id.c_str() +
                               " a\"b\tc\xe2\x82\xac 10 free"))
      << b.listener->all();
  const std::vector<std::string> subjects = capturedInviteSubjects();
  ASSERT_GE(subjects.size(), 2u) << m_capture.describe();
  for (const std::string& subject : subjects) EXPECT_EQ("a?b?c???", subject);
}

}  // namespace

namespace {

// sipp as contact B opening a chat session towards A (no message in the
// INVITE); the MSRP side is a raw listener of the test on `msrpPort`. The
// session is held until A hangs it up.
std::string contactSessionScenario(int msrpPort, const std::string& path,
                                   const std::string& contactParameters = "+g.oma.sip-im") {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=message " +
                          std::to_string(msrpPort) +
                          " TCP/MSRP *\r\na=accept-types:message/cpim text/plain\r\na=accept-wrapped-types:text/plain "
                          "message/imdn+xml\r\na=sendrecv\r\na=setup:passive\r\na=path:msrp://127.0.0.1:" +
                          std::to_string(msrpPort) + "/" + path + ";tcp\r\n";
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="contact session">
  <send retrans="500">
    <![CDATA[
INVITE sip:+15550001@rcs.test SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550002@rcs.test>;tag=[pid]SIPpTag00[call_number]
To: <sip:+15550001@rcs.test>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:+15550002@[local_ip]:[local_port]>;)" + contactParameters + R"(
Max-Forwards: 70
P-Asserted-Identity: <sip:+15550002@rcs.test>
Accept-Contact: *;+g.oma.sip-im
Content-Type: application/sdp
Content-Length: [len]

)" + sdp + R"(]]>
  </send>
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="200" rtd="true" />
  <send>
    <![CDATA[
ACK sip:+15550001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550002@rcs.test>;tag=[pid]SIPpTag00[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <recv request="BYE" timeout="30000" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
</scenario>
)";
}

// Starts B's session towards A and takes A's MSRP connection: its first
// SEND is answered. Returns the connection (-1 on failure).
int openContactSession(ChatEnd& a, testsupport::ExternalProgram& sipp, const std::string& path,
                       std::vector<int>& fds, const std::string& contactParameters = "+g.oma.sip-im") {
  uint16_t port = 0;
  const int listener = testsupport::loopbackListen(port);
  fds.push_back(listener);
  if (testsupport::startSipp(sipp, contactSessionScenario(port, path, contactParameters),
                             {"127.0.0.1:" + std::to_string(a.stack->getLocalPort())}) <= 0)
    return -1;
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return -1;
  const int fd = ::accept(listener, nullptr, nullptr);
  fds.push_back(fd);
  const std::string seen = msrptest::readUntil(fd, "$\r\n", 5000);
  std::smatch match, from;
  if (!std::regex_search(seen, match, std::regex("^MSRP (\\S+) SEND\r\n")) ||
      !std::regex_search(seen, from, std::regex("From-Path: (\\S+)\r\n")))
    return -1;
  msrptest::writeAll(fd, "MSRP " + match[1].str() + " 200 OK\r\nTo-Path: " + from[1].str() +
                             "\r\nFrom-Path: msrp://127.0.0.1:" + std::to_string(port) + "/" + path + ";tcp\r\n-------" +
                             match[1].str() + "$\r\n");
  return fd;
}

// A message sent over B's session and not yet confirmed when that session
// is hung up by A (B opens a new session, which wins; or the user ends the
// chat first) goes again over B's next session.
class UnconfirmedMessage : public ChatPeers {
 protected:
  void sendThenReplace(bool endChatFirst) {
    SAL::ConfigurationStore::setInt("autAccept", 1);
    ASSERT_TRUE(a.start("+15550001"));
    const int fd1 = openContactSession(a, m_first, "first1", m_fdsToClose);
    ASSERT_GE(fd1, 0) << m_first.describe();
    ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();
    aString id;
    uint32_t disposition = 0;
    // Sent once the connection's first SEND is answered (or waiting for it).
    a.chat->sendMessage(id, bUri, text("unconfirmed"), nullptr, &disposition, nullptr);
    EXPECT_TRUE(disposition == 0x40000u || disposition == 0x20000u) << disposition;
    // B takes the message but never confirms it.
    ASSERT_NE(std::string::npos, msrptest::readUntil(fd1, "unconfirmed", 10000).find("unconfirmed"));
    if (endChatFirst) {
      a.chat->endChat(bUri, true);
      ASSERT_FALSE(a.chat->findState(bUri)->hasActiveSession());
    }
    const int fd2 = openContactSession(a, m_second, "second1", m_fdsToClose);
    ASSERT_GE(fd2, 0) << m_second.describe();
    const std::string resent = msrptest::readUntil(fd2, "unconfirmed", 10000);
    EXPECT_NE(std::string::npos, resent.find(std::string("imdn.Message-ID: ") + id.c_str())) << resent;
  }
  void TearDown() override {
    m_first.stop();
    m_second.stop();
    ChatPeers::TearDown();
  }
  testsupport::ExternalProgram m_first, m_second;
};

TEST_F(UnconfirmedMessage, GoesOverTheSessionThatReplacesItsOwn) { sendThenReplace(false); }

TEST_F(UnconfirmedMessage, GoesOverTheNextSessionAfterTheChatWasEnded) { sendThenReplace(true); }

// A remote whose Contact carries the "automata" feature tag (RFC 3840) is an
// automaton: its session gets no is-composing indication, only the message.
TEST_F(ChatPeers, AnAutomatonsSessionGetsNoComposingIndication) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  ASSERT_TRUE(a.start("+15550001"));
  testsupport::ExternalProgram sipp;
  const int fd = openContactSession(a, sipp, "bot1", m_fdsToClose, "+g.oma.sip-im;automata");
  ASSERT_GE(fd, 0) << sipp.describe();
  ASSERT_TRUE(a.listener->wait("established")) << a.listener->all();
  a.chat->setIsComposing(bUri, true);
  aString id;
  uint32_t disposition = 0;
  a.chat->sendMessage(id, bUri, text("after typing"), nullptr, &disposition, nullptr);
  const std::string seen = msrptest::readUntil(fd, "after typing", 10000);
  ASSERT_NE(std::string::npos, seen.find("after typing")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("iscomposing")) << seen;
}

}  // namespace
