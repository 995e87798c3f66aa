// A one-to-one chat of client A grown into a group chat, against the
// conference focus of the group chat tests (which also answers A's
// one-to-one INVITE to B): A's extension invites the focus's factory with B
// (naming the session to replace when "RCS.SessionReplaces" is set) and C;
// the focus's INVITE that replaces A's session with B is accepted, and on
// establishment the one-to-one session is hung up, onSessionEnded(B) and
// the group chat's onNewGroupChat follow.
#include <regex>

#include "Enablers/RCS/impl/BlockedListSqlite.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "tests/Enablers/RCS/GroupChatFixture.h"

namespace {

using namespace grouptest;
using SAL::aString;

class ChatEvents : public RCS::ChatListener {
 public:
  void onIsComposing(const SIP::Uri&, int32_t) override {}
  void onMessage(const SIP::Uri&, const aString&, const SIP::SimpleMessage&, uint32_t, bool) override {}
  void onDispositionNotification(const SIP::Uri&, const aString&, uint32_t) override {}
  void onSessionEstablished(const SIP::Uri& remote) override { add("established " + addr(remote)); }
  void onSessionEnded(const SIP::Uri& remote) override { add("ended " + addr(remote)); }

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
  bool wait(const std::string& e, int ms = 15000) {
    return testsupport::waitUntil([&] { return count(e) > 0; }, ms);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& x : m_events) s += x + "; ";
    return s;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// What the facade would give the chat: the group chat enabler.
class BlocksB : public RCS::BlockedList {
 public:
  bool getList(SAL::Array<SIP::Uri>& out) override {
    out.removeAll();
    out.add(SIP::SipUri("sip:+15550002@rcs.test"));
    return true;
  }
  bool isBlocked(const SIP::Uri& uri) override { return uri.matches(SIP::SipUri("sip:+15550002@rcs.test")); }
  bool addToList(const SIP::Uri&) override { return false; }
  bool removeFromList(const SIP::Uri&) override { return false; }
};

class GroupOnly : public RCS::RcsServices {
 public:
  explicit GroupOnly(RCS::GroupChat* groupChat) : m_groupChat(groupChat) {}
  SAL::SmartPtr<RCS::Chat> getChat() override { return nullptr; }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return m_groupChat; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return nullptr; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return nullptr; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return nullptr; }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override { return nullptr; }
  void quit() override {}

 private:
  SAL::SmartPtr<RCS::GroupChat> m_groupChat;
};

class ChatExtension : public GroupChatFixture {
 protected:
  void startAll(bool withGroupChat = true, RCS::BlockedList* blocked = nullptr) {
    startFocus();
    startA();
    RCS::ChatImpl::create(m_chat, m_client.get(), m_manager.get(), blocked);
    ASSERT_TRUE(m_chat);
    m_chatEvents.attach(new ChatEvents);
    m_chat->setListener(m_chatEvents.get());
    if (withGroupChat) {
      SAL::SmartPtr<GroupOnly> services = SAL::adopt(new GroupOnly(m_enabler.get()));
      m_chat->setServices(services.get());
    }
  }
  // A's one-to-one session with B (the focus's stack answers it).
  std::string openSessionWithB() {
    aString id;
    SIP::SimpleMessage message;
    message.setHeader("Content-Type", "text/plain");
    message.setBody(aString("hello"), true);
    m_chat->sendMessage(id, bUri, message, nullptr, nullptr, nullptr);
    EXPECT_TRUE(m_chatEvents->wait("established sip:+15550002@rcs.test")) << m_chatEvents->all();
    const std::string invite = sentInvite(0);
    const size_t at = invite.find("\r\nContribution-ID: ");
    if (at == std::string::npos) return "";
    const size_t start = at + 19;
    return invite.substr(start, invite.find("\r\n", start) - start);
  }
  std::string sentInvite(int index) {
    int n = 0;
    for (const auto& packet : m_wire->packets())
      if (packet.outgoing && packet.text.rfind("INVITE ", 0) == 0 && n++ == index) return packet.text;
    return "";
  }
  // The focus's INVITE into a group chat that replaces a session.
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusInvite(const char* contributionId, const std::string& replaces,
                                                  const char* referredBy = "<sip:+15550002@rcs.test>") {
    SAL::SmartPtr<SIP::MediaDialog> made;
    m_focusManager->createDialog(made, aUri, false);
    SAL::SmartPtr<SIP::MSRPMediaDialog> dialog(dynamic_cast<SIP::MSRPMediaDialog*>(made.get()));
    if (!dialog) return dialog;
    SIP::MediaDialog::Attributes parameters;
    parameters.setAt(aString("type"), aString("chat"));
    parameters.setAt(aString("GroupChat"), aString("1"));
    dialog->addMedia(aString("msrp"), parameters);
    if (SAL::SmartPtr<SIP::MSRPMediaSession> session = dialog->getMSRPSession("MSRPChatSession"))
      session->setMSRPHandler(m_focus.get());
    dialog->setListener(m_focus.get());
    dialog->addExtraHeader("Contribution-ID", contributionId);
    dialog->addExtraHeader("Referred-By", referredBy);
    dialog->addExtraHeader("Session-Replaces", replaces.c_str());
    SIP::MessagePtr invite;
    dialog->sendOffer(&invite);
    if (!invite) return SAL::SmartPtr<SIP::MSRPMediaDialog>();
    // The focus's stack also answers as B: the conference has a contact of
    // its own.
    invite->setHeader("Contact", aString::formatted("<sip:conf-%s@127.0.0.1:%d>;isfocus", contributionId,
                                                    int(m_focusStack->getLocalPort())));
    dialog->sendInvite(invite);
    m_sentDialogs.push_back(dialog);
    return dialog;
  }
  // The conference subscription that follows a group chat's establishment
  // is let out before the test goes on (the dialog layer's subscription
  // races a hang-up made meanwhile on another thread).
  void settle(int subscribes) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return sentCount("SUBSCRIBE ") >= subscribes; }, 10000));
  }
  int answers(const std::string& status) {
    int n = 0;
    for (const auto& packet : m_wire->packets())
      n += packet.outgoing && packet.text.rfind(status, 0) == 0 && packet.text.find(" INVITE\r\n") != std::string::npos;
    return n;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "chat: " << m_chatEvents->all() << "\ngroup: " << m_listener->all() << "\n";
    if (m_chat) m_chat->quit();
    if (m_enabler) m_enabler->quit();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& dialog : m_sentDialogs) {
      if (SAL::SmartPtr<SIP::MSRPMediaSession> session = dialog->getMSRPSession("MSRPChatSession"))
        session->setMSRPHandler(nullptr);
      if (!m_focus->hasEnded(dialog.get())) dialog->quit();
    }
    m_sentDialogs.clear();
    m_chat.clear();
    GroupChatFixture::TearDown();
  }

  SAL::SmartPtr<RCS::ChatImpl> m_chat;
  SAL::SmartPtr<ChatEvents> m_chatEvents;
  std::vector<SAL::SmartPtr<SIP::MSRPMediaDialog>> m_sentDialogs;
};

TEST_F(ChatExtension, ExtensionInvitesTheOldContactNamingItsSessionAndTheNewOnes) {
  SAL::ConfigurationStore::setInt("RCS.SessionReplaces", 1);
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string replaced = openSessionWithB();
  ASSERT_FALSE(replaced.empty()) << sentInvite(0);
  EXPECT_TRUE(std::regex_match(replaced, std::regex("[A-Za-z0-9.!%*_+`'~-]+\\.c"))) << replaced;
  EXPECT_NE(std::string::npos, sentInvite(0).find(";tag=" + replaced.substr(0, replaced.size() - 2)));

  SAL::Array<SIP::Uri> participants;
  participants.add(cUri);
  participants.add(bUri);  // the old contact once, however given
  aString cid;
  EXPECT_TRUE(m_chat->extendToRcsGroupChat(cid, bUri, participants, "S"));
  ASSERT_FALSE(cid.isEmpty());
  ASSERT_TRUE(m_focus->waitDialog(1));
  const std::string invite = m_focus->invite(1);
  EXPECT_NE(std::string::npos, invite.find("Contribution-ID: " + str(cid))) << invite;
  EXPECT_NE(std::string::npos, invite.find("Subject: S")) << invite;
  const std::string withMethod = "sip:+15550002@rcs.test;method=INVITE%3FSession-Replaces:%20" + replaced;
  EXPECT_NE(std::string::npos, invite.find(withMethod)) << invite;
  EXPECT_EQ(std::string::npos, invite.find(withMethod, invite.find(withMethod) + 1)) << invite;
  EXPECT_NE(std::string::npos, invite.find("sip:+15550003@rcs.test")) << invite;
  ASSERT_TRUE(m_listener->wait("new " + str(cid) + " ")) << m_listener->all();
  EXPECT_EQ('2', m_listener->first("new " + str(cid)).back()) << m_listener->all();  // CHAT_EXTENDED_ONE_TO_ONE
  ASSERT_TRUE(m_listener->wait("conn " + str(cid) + " 2")) << m_listener->all();
  settle(1);
}

TEST_F(ChatExtension, WithoutSessionReplacesTheOldContactIsInvitedPlainAndNoGroupChatMeansNoExtension) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string replaced = openSessionWithB();
  EXPECT_TRUE(replaced.empty()) << sentInvite(0);
  SAL::Array<SIP::Uri> participants;
  participants.add(cUri);
  aString cid;
  EXPECT_TRUE(m_chat->extendToRcsGroupChat(cid, bUri, participants, nullptr));
  ASSERT_TRUE(m_focus->waitDialog(1));
  ASSERT_TRUE(m_listener->wait("conn " + str(cid) + " 2")) << m_listener->all();
  settle(1);
  const std::string invite = m_focus->invite(1);
  EXPECT_EQ(std::string::npos, invite.find("method=")) << invite;
  EXPECT_EQ(std::string::npos, invite.find("\r\nSubject:")) << invite;
  EXPECT_NE(std::string::npos, invite.find("sip:+15550002@rcs.test")) << invite;
  EXPECT_NE(std::string::npos, invite.find("sip:+15550003@rcs.test")) << invite;

  // Without a group chat enabler nothing is extended.
  m_chat->setServices(nullptr);
  testsupport::LogCapture log("rcs.chat", SAL::LOG_WARN);
  aString none("x");
  EXPECT_FALSE(m_chat->extendToRcsGroupChat(none, bUri, participants, nullptr));
  EXPECT_TRUE(none.isEmpty());
  EXPECT_TRUE(log.contains("extendToRcsGroupChat(): This method can only be called when RCS_GROUP_CHAT_NEW flag is passed"));
}

// A participant whose user part carries parameters after its number (number
// portability data here) is invited as that number, not as a party whose
// number has the parameters' digits run into it.
TEST_F(ChatExtension, ParticipantWithParametersAfterItsNumberIsInvitedAsThatNumber) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  openSessionWithB();
  SAL::Array<SIP::Uri> participants;
  participants.add(SIP::Uri("sip:+15550003;npdi;rn=+15559999@rcs.test;user=phone"));
  aString cid;
  EXPECT_TRUE(m_chat->extendToRcsGroupChat(cid, bUri, participants, nullptr));
  ASSERT_TRUE(m_focus->waitDialog(1));
  ASSERT_TRUE(m_listener->wait("conn " + str(cid) + " 2")) << m_listener->all();
  settle(1);
  const std::string invite = m_focus->invite(1);
  EXPECT_NE(std::string::npos, invite.find("sip:+15550003@rcs.test")) << invite;
  EXPECT_EQ(std::string::npos, invite.find("15559999")) << invite;  // the routing number is no party
}

TEST_F(ChatExtension, FocusInviteReplacingTheSessionTakesItOverOnEstablishment) {
  SAL::ConfigurationStore::setInt("RCS.SessionReplaces", 1);
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string replaced = openSessionWithB();
  ASSERT_FALSE(replaced.empty());
  const int byes = [&] {
    int n = 0;
    for (const auto& packet : m_wire->packets()) n += packet.outgoing && packet.text.rfind("BYE ", 0) == 0;
    return n;
  }();
  EXPECT_EQ(0, byes);

  // A Session-Replaces that names another session is left to group chat.
  ASSERT_TRUE(focusInvite("Ext001", replaced + "x"));
  ASSERT_TRUE(m_listener->wait("new Ext001 ")) << m_listener->all();
  EXPECT_EQ('1', m_listener->first("new Ext001 ").back()) << m_listener->all();  // CHAT_AUTO_ACCEPTED
  ASSERT_TRUE(m_listener->wait("conn Ext001 2")) << m_listener->all();
  settle(1);
  EXPECT_EQ(0, m_chatEvents->count("ended sip:+15550002@rcs.test"));

  ASSERT_TRUE(focusInvite("Ext002", replaced));
  ASSERT_TRUE(m_chatEvents->wait("ended sip:+15550002@rcs.test")) << m_chatEvents->all();
  ASSERT_TRUE(m_listener->wait("new Ext002 ")) << m_listener->all();
  EXPECT_EQ('2', m_listener->first("new Ext002 ").back()) << m_listener->all();  // CHAT_EXTENDED_ONE_TO_ONE
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        for (const auto& packet : m_wire->packets())
          if (packet.outgoing && packet.text.rfind("BYE ", 0) == 0) return true;
        return false;
      },
      10000));
  EXPECT_TRUE(chat("Ext002"));
  settle(2);
  EXPECT_FALSE(m_chat->findState(bUri) && m_chat->findState(bUri)->hasActiveSession());
}

// A blocked contact's extension is refused with 486 before any session is
// looked at.
TEST_F(ChatExtension, ExtensionByABlockedContactIsRefusedWith486) {
  SAL::ConfigurationStore::setInt("RCS.SessionReplaces", 1);
  SAL::SmartPtr<BlocksB> blocked = SAL::adopt(new BlocksB);
  ASSERT_NO_FATAL_FAILURE(startAll(true, blocked.get()));
  ASSERT_TRUE(focusInvite("Ext003", "abc.c"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return answers("SIP/2.0 486") > 0; }, 10000)) << m_log.all();
  EXPECT_EQ(0, m_listener->count("new Ext003 "));
}

// The block list holds a number as the block command adds it (formatted by
// the client); the network names the contact who extends the session in
// another form of the same number (here a tel URI). The extension is still
// refused with 486 and the session with that contact is left as it is.
TEST_F(ChatExtension, ExtensionByABlockedContactNamedInAnotherFormIsRefused) {
  SAL::ConfigurationStore::setInt("RCS.SessionReplaces", 1);
  SAL::SmartPtr<RCS::BlockedList> blocked = RCS::BlockedListSqlite::create(nullptr);
  ASSERT_TRUE(blocked->addToList(SIP::SipUri("sip:+15550002@rcs.test")));
  ASSERT_NO_FATAL_FAILURE(startAll(true, blocked.get()));
  ASSERT_TRUE(blocked->isBlocked(m_client->formatSipUriFromPhoneNumber("+15550002")));
  const std::string replaced = openSessionWithB();
  ASSERT_FALSE(replaced.empty());
  ASSERT_TRUE(focusInvite("Ext004", replaced, "<tel:+15550002>"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return answers("SIP/2.0 486") > 0; }, 10000)) << m_log.all();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, m_listener->count("new Ext004 ")) << m_listener->all();
  EXPECT_EQ(0, m_chatEvents->count("ended sip:+15550002@rcs.test")) << m_chatEvents->all();
}

}  // namespace

// A file-info document or a location opens its session only towards devices
// that take it: the INVITE and the dialog ask for the tag explicitly.
TEST_F(ChatExtension, FileInfoAndLocationInvitesRequireTheirFeatureTag) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  struct Case {
    const SIP::Uri& to;
    const char* type;
    const char* tag;
  } cases[] = {
      {bUri, "application/vnd.gsma.rcs-ft-http+xml",
       "Accept-Contact: *;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.fthttp\";explicit;require"},
      {cUri, "application/vnd.gsma.rcspushlocation+xml",
       "Accept-Contact: *;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.geopush\";explicit;require"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    aString id;
    SIP::SimpleMessage message;
    message.setHeader("Content-Type", c.type);
    message.setBody(aString("<x/>"), true);
    m_chat->sendMessage(id, c.to, message, nullptr, nullptr, nullptr);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sentInvite(index).empty(); }, 10000));
    const std::string invite = sentInvite(index++);
    EXPECT_NE(std::string::npos, invite.find(std::string("\r\n") + c.tag + "\r\n")) << invite;
    EXPECT_EQ(std::string::npos, invite.find(&c == &cases[0] ? "geopush\";explicit" : "fthttp\";explicit")) << invite;
  }
}
