// Group chat against a conference focus on loopback (a second stack with an
// MSRP dialog manager): the INVITE to the factory, establishment, messages
// both ways with their notifications, conference information, leaving, and
// the rejoin and restart rules after the session ends.
#include <atomic>
#include <regex>
#include <thread>

#include "Enablers/RCS/impl/BlockedListSqlite.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/RcsLocationPushXml.h"
#include "Enablers/RCS/impl/RcsLocationShareImpl.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "tests/Enablers/RCS/GroupChatFixture.h"

namespace {

using namespace grouptest;
using SAL::aString;

class GroupChatPeers : public GroupChatFixture {
 protected:
  // The delayed activation is armed (after the connectivity report).
  bool waitDelayed(const std::string& cid, int times = 1) {
    const std::string line = "RCS::MyGroupChat::activateDelayed(): (" + cid + ")";
    return testsupport::waitUntil([&] { return m_log.appender->count(line) >= times; }, 10000);
  }
};

SIP::CPIMMessage cpimFromB(const char* body, const char* messageId, const char* notifications) {
  SIP::CPIMMessage cpim;
  cpim.setHeader("From", "\"Bob\" <sip:+15550002@rcs.test>");
  cpim.setHeader("To", "<sip:anonymous@anonymous.invalid>");
  cpim.setHeader("NS", "imdn <urn:ietf:params:imdn>");
  cpim.setHeader("imdn.Message-ID", messageId);
  cpim.setHeader("DateTime", "2026-12-14T10:00:00.000Z");
  if (notifications) cpim.setHeader("imdn.Disposition-Notification", notifications);
  SIP::SimpleMessage entity;
  entity.setHeader("Content-Type", "text/plain;charset=utf-8");
  entity.setBody(aString(body), true);
  aString text;
  entity.toString(text);
  cpim.setBody(text, false);
  return cpim;
}

TEST_F(GroupChatPeers, CreateJoinSendReceiveAndStore) {
  startFocus();
  startA();
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  ASSERT_TRUE(focusDialog);
  EXPECT_TRUE(std::regex_match(cid, std::regex("[a-zA-Z0-9]{6}"))) << cid;

  const std::string invite = m_focus->invite(0);
  EXPECT_EQ(0u, invite.find("INVITE sip:focus@rcs.test")) << invite;
  EXPECT_NE(std::string::npos, invite.find("Contribution-ID: " + cid)) << invite;
  EXPECT_NE(std::string::npos, invite.find("Subject: S")) << invite;
  EXPECT_NE(std::string::npos, invite.find("multipart/mixed")) << invite;
  EXPECT_NE(std::string::npos, invite.find("application/sdp")) << invite;
  EXPECT_NE(std::string::npos, invite.find("TCP/MSRP")) << invite;
  EXPECT_NE(std::string::npos, invite.find("application/resource-lists+xml")) << invite;
  EXPECT_NE(std::string::npos, invite.find("+15550002@rcs.test")) << invite;
  EXPECT_NE(std::string::npos, invite.find("+15550003@rcs.test")) << invite;
  const auto conns = m_listener->with("conn " + cid);
  ASSERT_EQ(2u, conns.size()) << m_listener->all();
  EXPECT_EQ("conn " + cid + " 1", conns[0]);
  EXPECT_EQ("conn " + cid + " 2", conns[1]);

  // The row is written 5 s after the last change.
  advance(5000);
  auto stored = rows("select user_status, contact, subject from groupchat where contrib_id='" + cid + "'");
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ("2", stored[0][0]);
  EXPECT_NE(std::string::npos, stored[0][1].find("focus")) << stored[0][1];
  EXPECT_EQ("S", stored[0][2]);

  // Outgoing: CPIM with our From, the anonymous To and positive-delivery;
  // the MSRP 200 reports it sent and removes its row.
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, aString(cid.c_str()), aString("text/plain"), aString("hi"), state);
  EXPECT_EQ(RCS::ChatMessageSending, state);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(m_focus->waitCpim("hi")) << m_log.all();
  const std::string sent = m_focus->cpims().back();
  EXPECT_NE(std::string::npos, sent.find("From: <sip:+15550001@rcs.test>")) << sent;
  EXPECT_NE(std::string::npos, sent.find("To: <sip:anonymous@anonymous.invalid>")) << sent;
  EXPECT_NE(std::string::npos, sent.find("positive-delivery")) << sent;
  EXPECT_NE(std::string::npos, sent.find("imdn.Message-ID: " + str(id))) << sent;
  ASSERT_TRUE(m_listener->wait("state " + cid + " " + str(id) + " 3")) << m_listener->all();
  EXPECT_TRUE(rows("select * from message_queue").empty());

  // Incoming: the sender's display name, the message id because display was
  // asked, and "delivered" back to the sender on the session.
  SAL::SmartPtr<SIP::MSRPChatSession> session = focusSession(focusDialog.get());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->sendCpimMessage(cpimFromB("hello", "m1", "positive-delivery, display"), aString(), nullptr)
                   .isEmpty());
  ASSERT_TRUE(m_listener->wait("message " + cid + " ")) << m_listener->all();
  const std::string message = m_listener->first("message " + cid);
  EXPECT_NE(std::string::npos, message.find("+15550002")) << message;
  EXPECT_NE(std::string::npos, message.find("'Bob' hello id=m1 flags=0")) << message;
  ASSERT_TRUE(m_focus->waitCpim("message/imdn+xml"));
  const std::string delivered = m_focus->cpims().back();
  EXPECT_NE(std::string::npos, delivered.find("delivered")) << delivered;
  EXPECT_NE(std::string::npos, delivered.find("To: <sip:+15550002@rcs.test>")) << delivered;
  EXPECT_NE(std::string::npos, delivered.find("m1</")) << delivered;

  // Without display asked the id is not passed on; a From naming ourselves
  // is dropped.
  session->sendCpimMessage(cpimFromB("plain", "m2", "positive-delivery"), aString(), nullptr);
  ASSERT_TRUE(m_listener->wait("message " + cid + " ")) << m_listener->all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_listener->count("message " + cid) == 2; }, 10000));
  EXPECT_NE(std::string::npos, m_listener->with("message " + cid)[1].find("plain id= flags=0"));
  SIP::CPIMMessage own = cpimFromB("me", "m3", nullptr);
  own.setHeader("From", "<sip:+15550001@rcs.test>");
  testsupport::LogCapture log("rcs.groupchat.new");
  session->sendCpimMessage(own, aString(), nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("CPIM From names our own identity - dropped"); }, 10000));
  EXPECT_EQ(2, m_listener->count("message " + cid));
}

TEST_F(GroupChatPeers, ConferenceInfoGivesParticipantEvents) {
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  SAL::SmartPtr<SIP::MSRPMediaDialog> active = chat(cid)->getActiveDialog();
  ASSERT_TRUE(active);
  const std::string b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test", a = "sip:+15550001@rcs.test";
  SIP::MessagePtr notify = conferenceNotify(
      conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "pending")}));
  active->handleConferenceInfoNotify(notify);
  const auto lists = m_listener->with("list " + cid);
  ASSERT_EQ(1u, lists.size()) << m_listener->all();
  EXPECT_NE(std::string::npos, lists[0].find("15550002@rcs.test=2")) << lists[0];
  EXPECT_NE(std::string::npos, lists[0].find("15550003@rcs.test=1")) << lists[0];
  EXPECT_EQ(std::string::npos, lists[0].find("15550001")) << lists[0];
  m_listener->clear();

  notify = conferenceNotify(conferenceInfo("partial", {user(c, "connected")}));
  active->handleConferenceInfoNotify(notify);
  ASSERT_EQ(1, m_listener->count("change " + cid)) << m_listener->all();
  EXPECT_NE(std::string::npos, m_listener->first("change " + cid).find("15550003@rcs.test 0 0"));
  m_listener->clear();

  notify = conferenceNotify(
      conferenceInfo("partial", {user(b, "disconnected", "failed", "SIP;cause=603;text=\"Decline\"")}));
  active->handleConferenceInfoNotify(notify);
  ASSERT_EQ(1, m_listener->count("change " + cid)) << m_listener->all();
  EXPECT_NE(std::string::npos, m_listener->first("change " + cid).find("15550002@rcs.test 1 0"));
  m_listener->clear();

  notify = conferenceNotify(conferenceInfo("deleted", {user(c, "disconnected", "departed")}));
  active->handleConferenceInfoNotify(notify);
  EXPECT_TRUE(m_listener->events().empty()) << m_listener->all();
  ASSERT_EQ(1, chat(cid)->getParticipants().size());
}

TEST_F(GroupChatPeers, LeaveSendsByeWithReasonAndStoresDeparted) {
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  m_enabler->leaveGroupChat(aString(cid.c_str()));
  EXPECT_TRUE(m_listener->has("conn " + cid + " 3")) << m_listener->all();
  ASSERT_TRUE(m_wire->waitSent("BYE ")) << m_log.all();
  const std::string bye = m_wire->lastSent("BYE ");
  EXPECT_NE(std::string::npos, bye.find("Reason: SIP;cause=200;text=\"Call completed\"")) << bye;
  auto stored = rows("select user_status from groupchat where contrib_id='" + cid + "'");
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ("16387", stored[0][0]);
  EXPECT_TRUE(chat(cid)->isDeparted());
}

// Activity on another thread (a message in or out) while the store timer
// fires: the chat asks whether that timer is armed, which the timer thread
// clears as it fires. The counter between the threads is relaxed, so only
// the chat's and the timer manager's own locking may order the two sides.
TEST_F(GroupChatPeers, ActivityOnAnotherThreadWhileTheStoreTimerFires) {
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  SAL::SmartPtr<RCS::MyGroupChat> group = chat(cid);
  ASSERT_TRUE(group);
  std::atomic<bool> stop{false};
  std::atomic<int> touches{0};
  std::thread other([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      group->touch();
      touches.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int round = 0; round < 5; ++round) {
    const int seen = touches.load(std::memory_order_relaxed);
    while (touches.load(std::memory_order_relaxed) < seen + 3) std::this_thread::yield();
    advance(RCS::MyGroupChat::kStoreMs);
  }
  stop.store(true, std::memory_order_relaxed);
  other.join();
  EXPECT_EQ(1u, rows("select contrib_id from groupchat where contrib_id='" + cid + "'").size());
}

// A remote BYE whose Reason holds 503 rejoins the stored contact 1 to 4 s
// later with the Contribution-ID.
TEST_F(GroupChatPeers, RemoteByeWith503Rejoins) {
  startFocus();
  startA();
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  const SIP::Uri contact = chat(cid)->getConferenceContact();
  ASSERT_FALSE(contact.getHost().isEmpty());
  focusDialog->hangUp(503, "Service Unavailable");
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 0")) << m_listener->all();
  ASSERT_TRUE(waitDelayed(cid));
  EXPECT_EQ(1, m_focus->dialogCount());
  advance(999);
  EXPECT_EQ(1, m_focus->dialogCount());
  advance(3001);
  SAL::SmartPtr<SIP::MSRPMediaDialog> rejoin = m_focus->waitDialog(1);
  ASSERT_TRUE(rejoin) << m_log.all();
  const std::string invite = m_focus->invite(1);
  EXPECT_NE(std::string::npos, invite.find("Contribution-ID: " + cid)) << invite;
  EXPECT_EQ(std::string::npos, invite.find("resource-lists")) << invite;
  EXPECT_EQ(0u, invite.find("INVITE " + addr(contact).substr(0, addr(contact).find(';')))) << invite;
  // Joined again before the test ends.
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(chat(cid)->getActiveDialog()); }, 10000));
  const int subscribes = sentCount("SUBSCRIBE ");
  testsupport::waitUntil([&] { return sentCount("SUBSCRIBE ") > subscribes; }, 3000);
}

// The focus refuses a message sent on the session (here as too large): our
// BYE ends the session with 503 and the chat rejoins; the message, with IMDN
// (CPIM) or without (plain), goes out again after the rejoin. A plain one
// was forgotten, left "sending" for good.
TEST_F(GroupChatPeers, MessageUnconfirmedWhenTheSessionFailsIsSentAgainAfterTheRejoin) {
  for (const int imdn : {1, 0}) {
    SCOPED_TRACE(imdn ? "with IMDN" : "plain");
    SAL::ConfigurationStore::setInt("RCS.GroupChat.IMDN", imdn);
    startFocus();
    startA();
    const std::string cid = createAndJoin();
    ASSERT_TRUE(waitOursConnected(cid)) << m_log.all();
    SAL::ConfigurationStore::setInt("MSRP.Chat.MaxMessageSize", 100);
    const std::string body(300, imdn ? 'x' : 'y');
    aString id;
    int32_t state = 0;
    m_enabler->sendMessage(id, aString(cid.c_str()), aString("text/plain"), aString(body.c_str()), state);
    EXPECT_EQ(RCS::ChatMessageSending, state);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.contains("received MSRP 413 - hanging up"); }, 10000))
        << m_log.all();
    SAL::ConfigurationStore::remove("MSRP.Chat.MaxMessageSize");
    const int byes = sentCount("BYE ");
    advance(2500);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sentCount("BYE ") == byes + 1; }, 10000)) << m_log.all();
    ASSERT_TRUE(m_listener->wait("conn " + cid + " 0")) << m_listener->all();
    ASSERT_TRUE(waitDelayed(cid)) << m_log.all();
    advance(4000);
    SAL::SmartPtr<SIP::MSRPMediaDialog> rejoin = m_focus->waitDialog(1);
    ASSERT_TRUE(rejoin) << m_log.all();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bool(chat(cid)->getActiveDialog()); }, 10000));
    focusSession(rejoin.get());
    ASSERT_TRUE(waitOursConnected(cid)) << m_log.all();
    advance(2500);
    if (imdn) {
      ASSERT_TRUE(m_focus->waitCpim(body)) << m_log.all();
    } else {
      ASSERT_TRUE(m_log.contains("Sent queued message")) << m_log.all();
    }
    ASSERT_TRUE(m_listener->wait("state " + cid + " " + str(id) + " 3")) << m_listener->all();
    EXPECT_TRUE(rows("select * from message_queue").empty());
    stopA();
    stopFocus();
    m_log.reset();
  }
}

// A 404 to the rejoin restarts through the factory; the restarts are
// limited to two without establishment.
TEST_F(GroupChatPeers, RejoinAnswered404RestartsAndThirdRestartIsRefused) {
  startFocus();
  startA();
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  SAL::SmartPtr<RCS::MyGroupChat> group = chat(cid);
  m_focus->plan({404, 404, 404});
  focusDialog->hangUp(503, "Service Unavailable");
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 0")) << m_listener->all();
  ASSERT_TRUE(waitDelayed(cid));
  advance(4000);
  ASSERT_TRUE(m_focus->waitDialog(1));
  // The contact is dropped and the next activation restarts.
  ASSERT_TRUE(waitDelayed(cid, 2));
  EXPECT_TRUE(group->getConferenceContact().getHost().isEmpty());
  advance(4000);
  ASSERT_TRUE(m_focus->waitDialog(2)) << m_log.all();
  EXPECT_NE(std::string::npos, m_focus->invite(2).find("resource-lists")) << m_focus->invite(2);
  EXPECT_EQ(1, group->getAttempts());
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 0"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !group->getPendingDialog(); }, 10000));
  // Two restarts without establishment: the third is refused.
  group->activateSession(false);
  ASSERT_TRUE(m_focus->waitDialog(3));
  EXPECT_EQ(2, group->getAttempts());
  ASSERT_TRUE(testsupport::waitUntil([&] { return !group->getPendingDialog(); }, 10000));
  group->activateSession(false);
  EXPECT_TRUE(m_log.contains("Exceeded maximum establish attempts - session will remain closed"));
  EXPECT_EQ(RCS::CHAT_DISCONNECTED, group->getConnectivity());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(4, m_focus->dialogCount());
}

// Lost registration: the chat is ended; a message is queued under a
// 6-character id with a row of format 2; after registration the rejoin goes
// out 1 to 4 s later and the message 2500 ms after establishment.
TEST_F(GroupChatPeers, QueuedWhileOfflineSentAfterRejoin) {
  startFocus();
  startA();
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  setRegistered(false);
  m_enabler->endAllChats();
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, aString(cid.c_str()), aString("text/plain"), aString("later"), state);
  EXPECT_EQ(RCS::ChatMessageQueued, state);
  EXPECT_TRUE(std::regex_match(str(id), std::regex("[a-zA-Z0-9]{6}"))) << str(id);
  auto queued = rows("select msg_format, contrib_id from message_queue where message_id='" + str(id) + "'");
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ("2", queued[0][0]);
  EXPECT_EQ(cid, queued[0][1]);
  EXPECT_TRUE(m_listener->has("state " + cid + " " + str(id) + " 1")) << m_listener->all();

  setRegistered(true);
  advance(999);
  EXPECT_EQ(1, m_focus->dialogCount());
  advance(3001);
  SAL::SmartPtr<SIP::MSRPMediaDialog> rejoin = m_focus->waitDialog(1);
  ASSERT_TRUE(rejoin) << m_log.all();
  EXPECT_NE(std::string::npos, m_focus->invite(1).find("Contribution-ID: " + cid));
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(chat(cid)->getActiveDialog()); }, 10000));
  focusSession(rejoin.get());
  ASSERT_TRUE(waitOursConnected(cid)) << m_log.all();
  advance(2499);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(m_focus->waitCpim("later", 1, 10));
  advance(1);
  ASSERT_TRUE(m_focus->waitCpim("later")) << m_log.all();
  ASSERT_TRUE(m_listener->wait("state " + cid + " " + str(id) + " 3")) << m_listener->all();
  EXPECT_TRUE(rows("select * from message_queue").empty());
}

}  // namespace

namespace {

using namespace grouptest;
using SAL::aString;

SIP::CPIMMessage cpimFrom(const char* from, const char* to, const char* contentType, const std::string& body) {
  SIP::CPIMMessage cpim;
  cpim.setHeader("From", from);
  cpim.setHeader("To", to);
  SIP::SimpleMessage entity;
  entity.setHeader("Content-Type", contentType);
  entity.setBody(aString(body.c_str()), true);
  aString text;
  entity.toString(text);
  cpim.setBody(text, false);
  return cpim;
}

const char* kComposing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
    "<state>%s</state><contenttype>text/plain</contenttype></isComposing>";

class GroupChatPeersFlags : public GroupChatFixture {};

// Composing reported once per change and ended by the composer's message; a
// message to us alone is flagged private even when notifications are
// suppressed, others are flagged suppressed.
TEST_F(GroupChatPeersFlags, ComposingPrivateAndSuppressed) {
  startFocus();
  startA();
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  SAL::SmartPtr<SIP::MSRPChatSession> session = focusSession(focusDialog.get());
  ASSERT_TRUE(session);
  const std::string active = aString::formatted(kComposing, "active").c_str();
  for (int i = 0; i < 2; ++i)
    session->sendCpimMessage(cpimFrom("<sip:+15550002@rcs.test>", "<sip:anonymous@anonymous.invalid>",
                                      "application/im-iscomposing+xml", active),
                             aString(), nullptr);
  ASSERT_TRUE(m_listener->wait("composing " + cid + " 1")) << m_listener->all();
  m_enabler->setSuppressNotifications(aString(cid.c_str()), true);
  session->sendCpimMessage(
      cpimFrom("<sip:+15550002@rcs.test>", "<sip:+15550001@rcs.test>", "text/plain", "private"), aString(), nullptr);
  ASSERT_TRUE(m_listener->wait("message " + cid)) << m_listener->all();
  EXPECT_NE(std::string::npos, m_listener->first("message " + cid).find("private id= flags=1"));
  EXPECT_EQ(1, m_listener->count("composing " + cid + " 1")) << m_listener->all();
  EXPECT_TRUE(m_listener->has("composing " + cid + " 0")) << m_listener->all();
  session->sendCpimMessage(cpimFrom("<sip:+15550003@rcs.test>", "<sip:anonymous@anonymous.invalid>", "text/plain",
                                    "muted"),
                           aString(), nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_listener->count("message " + cid) == 2; }, 10000));
  EXPECT_NE(std::string::npos, m_listener->with("message " + cid)[1].find("muted id= flags=4"));
  // A plain MSRP message outside CPIM is never passed on.
  SIP::SimpleMessage plain;
  plain.setHeader("Content-Type", "text/plain");
  plain.setBody(aString("bare"), true);
  session->sendMessage(plain, false, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(2, m_listener->count("message " + cid));
  // The flag is stored with the chat's row.
  advance(5000);
  auto stored = rows("select user_status from groupchat where contrib_id='" + cid + "'");
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(std::to_string(2 | 0x800), stored[0][0]);
}

// A stop within the 5 s before a chat's row is written keeps what changed
// meanwhile: the conference contact learnt at the join (which the next start
// rejoins) and a flag set by the user are in the row after the stop.
TEST_F(GroupChatPeersFlags, ChangesOfTheLastSecondsBeforeAStopAreWrittenByTheStop) {
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  m_enabler->setSuppressNotifications(aString(cid.c_str()), true);
  stopA();
  auto stored = rows("select user_status, contact from groupchat where contrib_id='" + cid + "'");
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(std::to_string(2 | 0x800), stored[0][0]);
  EXPECT_NE(std::string::npos, stored[0][1].find("focus")) << stored[0][1];

  startA(false);
  RCS::GroupChatInfo info;
  ASSERT_TRUE(m_enabler->getGroupChatInfo(aString(cid.c_str()), info));
  EXPECT_EQ(uint32_t(RCS::GRCH_SUPPRESS_NOTIFICATIONS), info.flags);
  SAL::SmartPtr<RCS::MyGroupChat> loaded = m_enabler->findExistingGroupChat(aString(cid.c_str()), true);
  ASSERT_TRUE(loaded);
  EXPECT_NE(std::string::npos, str(loaded->getConferenceContact().getUriText()).find("focus"));
}


// File transfer as group chat uses it: the manager, and what its listener
// hears of incoming files.
class FtEvents : public RCS::FileTransferListener {
 public:
  bool onIncomingFT(const RCS::FileTransferRecordPtr&) override { return add("incoming"); }
  bool onIncomingGroupFT(const RCS::FileTransferRecordPtr&) override { return add("incoming group"); }
  void onFTStart(const RCS::FileTransferRecordPtr&) override {}
  void onFTStartDeferred(const RCS::FileTransferRecordPtr&) override {}
  void onFTEstablished(const RCS::FileTransferRecordPtr&) override {}
  void onFTProgress(const RCS::FileTransferRecordPtr&, uint64_t) override {}
  void onFTSuccessful(const RCS::FileTransferRecordPtr&) override {}
  void onFTFailed(const RCS::FileTransferRecordPtr&, int32_t reason) override {
    add("failed " + std::to_string(reason));
  }
  void onFTDeferredAvailable(const RCS::FileTransferRecordPtr&) override { add("deferred"); }
  void onThumbLoaded(const RCS::FileTransferRecordPtr&) override {}
  void onThumbLoadFailed(const RCS::FileTransferRecordPtr&) override {}
  bool onIncomingFTPull(const RCS::FileTransferRecordPtr&) override { return add("pull"); }
  bool add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events += e + "; ";
    return true;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }

 private:
  std::mutex m_lock;
  std::string m_events;
};

class FileTransferOnly : public RCS::RcsServices {
 public:
  SAL::SmartPtr<RCS::Chat> getChat() override { return nullptr; }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return nullptr; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return ft; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return nullptr; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return nullptr; }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override { return nullptr; }
  void quit() override {}
  SAL::SmartPtr<RCS::FileTransferManagerImpl> ft;
};

// A file announced in the group by a participant the user blocked, whom the
// focus names in another form (a tel URI) than the client gives the numbers
// of the block list: file transfer refuses it as from a blocked sender, as
// group chat flags that participant's messages.
TEST_F(GroupChatPeersFlags, FileFromABlockedParticipantNamedAsTelUriIsRefused) {
  startFocus();
  SAL::SmartPtr<RCS::BlockedList> blocked = RCS::BlockedListSqlite::create(nullptr);
  ASSERT_TRUE(blocked->addToList(SIP::SipUri("sip:+15550002@rcs.test")));
  startA(true, blocked.get());
  ASSERT_TRUE(blocked->isBlocked(m_client->formatSipUriFromPhoneNumber("+15550002")));
  SAL::SmartPtr<FileTransferOnly> services = SAL::adopt(new FileTransferOnly);
  RCS::FileTransferManagerImpl::create(services->ft, nullptr, blocked.get(), nullptr, m_stack.get());
  ASSERT_TRUE(services->ft);
  SAL::SmartPtr<FtEvents> ftEvents = SAL::adopt(new FtEvents);
  services->ft->setListener(ftEvents.get());
  m_enabler->setServices(services.get());
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  SAL::SmartPtr<SIP::MSRPChatSession> session = focusSession(focusDialog.get());
  ASSERT_TRUE(session);
  const std::string document =
      "<?xml version=\"1.0\"?><file xmlns=\"urn:gsma:params:xml:ns:rcs:rcs:fthttp\">"
      "<file-info type=\"file\"><file-size>1234</file-size><file-name>report.pdf</file-name>"
      "<content-type>application/pdf</content-type>"
      "<data url=\"https://ft.example.com/d/abc\" until=\"2030-01-01T00:00:00Z\"/></file-info></file>";
  SIP::CPIMMessage cpim = cpimFrom("<tel:+15550002>", "<sip:anonymous@anonymous.invalid>",
                                   "application/vnd.gsma.rcs-ft-http+xml", document);
  SIP::IMDN::addNamespaceHeader(cpim);
  cpim.setHeader("imdn.Message-ID", "ft1");
  SIP::IMDN::setDateTime(cpim, 1000000);
  cpim.setHeader("imdn.Disposition-Notification", "positive-delivery");
  session->sendCpimMessage(cpim, aString(), nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !ftEvents->all().empty(); }, 10000)) << m_log.all();
  EXPECT_EQ("failed 10; ", ftEvents->all());
  m_enabler->setServices(nullptr);
  services->ft->quit();
}

// What the location share's listener hears of locations pushed in a group.
class GroupLocations : public RCS::RcsLocationListener {
 public:
  bool onLocationPushRequest(const RCS::FileTransferRecordPtr&) override { return false; }
  bool onLocationPullRequest(const RCS::FileTransferRecordPtr&) override { return false; }
  void onLocationShareStarted(const RCS::FileTransferRecordPtr&) override {}
  void onLocationShareEstablished(const RCS::FileTransferRecordPtr&) override {}
  void onLocationShareProgress(const RCS::FileTransferRecordPtr&, uint64_t) override {}
  void onLocationShareFailed(const RCS::FileTransferRecordPtr&) override {}
  void onLocationShareSuccessful(const RCS::FileTransferRecordPtr&) override {}
  void onLocationPushReceived(const RCS::FileTransferRecordPtr&, const RCS::RcsLocation&) override {}
  void onLocationPullReceived(const RCS::FileTransferRecordPtr&, const RCS::RcsLocation&) override {}
  void onChatLocationPushed(const SIP::Uri&, const RCS::RcsLocation&, const aString&) override {}
  void onGroupLocationPushed(const aString&, const SIP::Uri& sender, const RCS::RcsLocation&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_senders += std::string(sender.getAddress(true).c_str()) + "; ";
  }
  std::string senders() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_senders;
  }

 private:
  std::mutex m_lock;
  std::string m_senders;
};

class LocationShareOnly : public RCS::RcsServices {
 public:
  SAL::SmartPtr<RCS::Chat> getChat() override { return nullptr; }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return nullptr; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return nullptr; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return location; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return nullptr; }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override { return nullptr; }
  void quit() override {}
  SAL::SmartPtr<RCS::RcsLocationShareImpl> location = RCS::RcsLocationShareImpl::create();
};

// Locations pushed in the group by a participant the user blocked, whom the
// focus names as a tel URI or as a SIP URI, are not passed on, as that
// participant's files are refused; another participant's location reaches
// the user with the sender as the client formats it, as for messages.
TEST_F(GroupChatPeersFlags, LocationFromABlockedParticipantIsNotPassedOn) {
  startFocus();
  SAL::SmartPtr<RCS::BlockedList> blocked = RCS::BlockedListSqlite::create(nullptr);
  ASSERT_TRUE(blocked->addToList(SIP::SipUri("sip:+15550002@rcs.test")));
  startA(true, blocked.get());
  SAL::SmartPtr<LocationShareOnly> services = SAL::adopt(new LocationShareOnly);
  SAL::SmartPtr<GroupLocations> locations = SAL::adopt(new GroupLocations);
  services->location->setListener(locations.get());
  m_enabler->setServices(services.get());
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusDialog;
  const std::string cid = createAndJoin(&focusDialog);
  SAL::SmartPtr<SIP::MSRPChatSession> session = focusSession(focusDialog.get());
  ASSERT_TRUE(session);
  SAL::SmartPtr<RCS::RcsLocation> location = RCS::RcsLocationShareImpl::createLocation();
  location->setPosition(1.5, 2.5);
  TiXmlDocument document;
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *location, SIP::SipUri("sip:+15550002@rcs.test"), nullptr));
  aString text;
  SAL::XmlPrinter::print(text, document);
  for (const char* from : {"<tel:+15550002>", "\"Bob\" <sip:+15550002@rcs.test>", "<tel:+15550003>"}) {
    SIP::CPIMMessage cpim = cpimFrom(from, "<sip:anonymous@anonymous.invalid>",
                                     RcsLocationPushXml::kContentType, str(text));
    session->sendCpimMessage(cpim, aString(), nullptr);
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return !locations->senders().empty(); }, 10000)) << m_log.all();
  // The MSRP session keeps the order: the first two were handled before.
  EXPECT_EQ(str(m_client->formatSipUriFromPhoneNumber("+15550003").getAddress(true)) + "; ", locations->senders());
  m_enabler->setServices(nullptr);
  services->location->quit();
}

// The commands on a chat that is not joined: cancel of a queued message,
// the chat's record from memory and from the database, the list of chats.
TEST_F(GroupChatPeersFlags, CommandsOnAChatNotJoined) {
  startA(false);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(aUri);  // our own URI is left out
  SAL::Map<aString, aString> options;
  options.setAt(aString("Subject"), aString("S"));
  aString cid;
  m_enabler->createGroupChat(invitees, cid, &options);
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, cid, aString("text/plain"), aString("x"), state);
  EXPECT_EQ(RCS::ChatMessageQueued, state);
  EXPECT_FALSE(m_enabler->cancelQueuedMessage(cid, aString("unknown")));
  EXPECT_TRUE(m_enabler->cancelQueuedMessage(cid, id));
  EXPECT_TRUE(m_listener->has("state " + str(cid) + " " + str(id) + " -2")) << m_listener->all();
  EXPECT_TRUE(rows("select * from message_queue").empty());
  EXPECT_FALSE(m_enabler->cancelQueuedMessage(aString("nochat"), id));

  RCS::GroupChatInfo info;
  ASSERT_TRUE(m_enabler->getGroupChatInfo(cid, info));
  EXPECT_EQ(std::string("S"), info.subject.c_str());
  ASSERT_EQ(1, info.participants.size());
  EXPECT_EQ("sip:+15550002@rcs.test", addr(info.participants[0].uri));
  EXPECT_EQ(10, info.maxParticipants);
  EXPECT_FALSE(m_enabler->getGroupChatInfo(aString("nochat"), info));

  // A second enabler on the same file knows the chat only from the database.
  m_enabler->quit();
  m_enabler = RCS::RcsGroupChatImpl::create(m_client.get(), m_manager.get(), nullptr);
  m_enabler->setHandler(m_listener.get());
  SAL::Array<aString> all;
  m_enabler->getAllGroupChats(all);
  ASSERT_EQ(1, all.size());
  EXPECT_EQ(str(cid), str(all[0]));
  RCS::GroupChatInfo stored;
  ASSERT_TRUE(m_enabler->getGroupChatInfo(cid, stored));
  EXPECT_EQ(RCS::CHAT_DISCONNECTED, stored.connectivity);
  EXPECT_EQ(1, stored.participants.size());
  EXPECT_FALSE(m_enabler->hasChatInMemory(cid));
  // Accepting needs the chat in memory; leaving loads it.
  m_enabler->acceptGroupChat(cid);
  EXPECT_TRUE(m_log.contains("Chat with contrib_id=" + str(cid) + " not found"));
  m_enabler->leaveGroupChat(cid);
  EXPECT_TRUE(m_enabler->hasChatInMemory(cid));
  EXPECT_TRUE(m_listener->has("conn " + str(cid) + " 3"));
  auto row = rows("select user_status from groupchat");
  ASSERT_EQ(1u, row.size());
  EXPECT_EQ("3", row[0][0]);  // departed without a dialog: may not be invited again at once
}

// A chat created under the Contribution-ID of a chat in memory takes its
// place: the old chat's session is ended at the focus, not left open with
// nobody to end it.
TEST_F(GroupChatPeers, ChatCreatedUnderTheIdOfAChatInMemoryEndsTheOldSession) {
  startFocus();
  startA();
  SAL::SmartPtr<SIP::MSRPMediaDialog> first;
  const std::string cid = createAndJoin(&first);
  ASSERT_TRUE(first);
  SAL::SmartPtr<RCS::MyGroupChat> old = chat(cid);
  ASSERT_TRUE(old);

  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString(cid.c_str()));
  aString created;
  m_enabler->createGroupChat(invitees, created, &options);
  EXPECT_EQ(cid, str(created));
  ASSERT_TRUE(m_focus->waitDialog(1)) << m_listener->all();
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_focus->hasEnded(first.get()); }, 15000));
  EXPECT_NE(old.get(), chat(cid).get());
  EXPECT_FALSE(old->getActiveDialog());
}

}  // namespace
