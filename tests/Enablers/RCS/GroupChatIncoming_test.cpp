// INVITEs from the conference focus to client A: which are answered 200 and
// which are refused (no Contribution-ID, blocked initiator, service
// disabled), the user's refusal, and the rules for a chat the user left
// (Blackbird decline, depart again after establishment, an explicit leave).
#include "Enablers/RCS/impl/BlockedList.h"
#include "tests/Enablers/RCS/GroupChatFixture.h"

namespace {

using namespace grouptest;
using SAL::aString;

class OneBlocked : public RCS::BlockedList {
 public:
  explicit OneBlocked(const SIP::Uri& uri) : m_uri(uri) {}
  bool getList(SAL::Array<SIP::Uri>& out) override {
    out.removeAll();
    out.add(m_uri);
    return true;
  }
  bool isBlocked(const SIP::Uri& uri) override { return uri.matches(m_uri); }
  bool addToList(const SIP::Uri&) override { return false; }
  bool removeFromList(const SIP::Uri&) override { return false; }

 private:
  SIP::Uri m_uri;
};

class GroupChatIncoming : public GroupChatFixture {
 protected:
  // An INVITE from the focus (Contact with "isfocus") into a group chat;
  // `other` sends it from the second focus.
  SAL::SmartPtr<SIP::MSRPMediaDialog> focusInvite(const char* contributionId, bool referredBy = true,
                                                  bool other = false) {
    Focus* focus = other ? m_otherFocus.get() : m_focus.get();
    SAL::SmartPtr<SIP::MediaDialog> made;
    (other ? m_otherManager : m_focusManager)->createDialog(made, aUri, false);
    SAL::SmartPtr<SIP::MSRPMediaDialog> dialog(dynamic_cast<SIP::MSRPMediaDialog*>(made.get()));
    if (!dialog) return dialog;
    SIP::MediaDialog::Attributes parameters;
    parameters.setAt(aString("type"), aString("chat"));
    parameters.setAt(aString("GroupChat"), aString("1"));
    dialog->addMedia(aString("msrp"), parameters);
    if (SAL::SmartPtr<SIP::MSRPMediaSession> session = dialog->getMSRPSession("MSRPChatSession"))
      session->setMSRPHandler(focus);
    dialog->setListener(focus);
    if (contributionId) dialog->addExtraHeader("Contribution-ID", contributionId);
    if (referredBy) dialog->addExtraHeader("Referred-By", "<sip:+15550002@rcs.test>");
    dialog->addExtraHeader("Subject", "S");
    SIP::MessagePtr invite;
    dialog->sendOffer(&invite);
    if (!invite) return SAL::SmartPtr<SIP::MSRPMediaDialog>();
    invite->setHeader("Contact", invite->getHeader("Contact", 0) + ";isfocus");
    dialog->sendInvite(invite);
    m_sentDialogs.push_back(dialog);
    return dialog;
  }
  // Gives the conference subscription that follows an establishment the
  // time to leave before the test ends (the dialog layer's subscription
  // races a hang-up made meanwhile on another thread).
  void settle(int subscribesBefore) {
    testsupport::waitUntil([&] { return sentCount("SUBSCRIBE ") > subscribesBefore; }, 3000);
  }
  int answers(const std::string& status) {
    int n = 0;
    for (const auto& packet : m_wire->packets())
      n += packet.outgoing && packet.text.rfind(status, 0) == 0 && packet.text.find(" INVITE\r\n") != std::string::npos;
    return n;
  }
  bool waitAnswer(const std::string& status, int count = 1) {
    return testsupport::waitUntil([&] { return answers(status) >= count; }, 10000);
  }
  void TearDown() override {
    quitSent();
    stopOtherFocus();
    GroupChatFixture::TearDown();
  }
  // A second focus of the same name on its own port.
  void startOtherFocus() {
    m_otherTimers = SAL::TimerManager::createVirtual(kStart);
    m_otherStack = SIP::SIPStackImpl::create(m_otherTimers.get());
    ASSERT_TRUE(m_otherStack->initializeTransport(0, 5, 0, 0));
    m_otherStack->forceLocalAddress(SAL::Host("127.0.0.1", m_otherStack->getLocalPort()));
    m_otherIdentity = m_otherStack->createIdentity(SIP::SipUri("sip:focus@rcs.test"));
    m_otherIdentity->setRegistered(true);
    m_otherStack->setDefaultIdentityUri(m_otherIdentity->getUri());
    SIP::MSRPDialogManager::create(m_otherManager, m_otherStack.get(), nullptr, m_otherIdentity.get());
    m_otherFocus.attach(new Focus);
    m_otherManager->addHandler(m_otherFocus.get(), true);
    ASSERT_TRUE(
        m_otherStack->setProxy(SIP::SipUri(aString::formatted("sip:127.0.0.1:%d", m_stack->getLocalPort()))));
  }
  void stopOtherFocus() {
    if (m_otherFocus) m_otherFocus->quitAll();
    if (m_otherManager) m_otherManager->quit();
    if (m_otherStack) m_otherStack->quit();
    if (m_otherTimers) {
      m_otherTimers->fireDueTimers(m_otherTimers->now() + 60000);
      m_otherTimers->quit();
    }
    m_otherManager.clear();
    m_otherStack.clear();
    m_otherTimers.clear();
  }
  // The focus's own INVITEs that are still up (an ended one was quit by the
  // focus's thread).
  void quitSent() {
    if (m_enabler) m_enabler->quit();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& dialog : m_sentDialogs) {
      if (SAL::SmartPtr<SIP::MSRPMediaSession> session = dialog->getMSRPSession("MSRPChatSession"))
        session->setMSRPHandler(nullptr);
      if (!m_focus->hasEnded(dialog.get()) && !(m_otherFocus && m_otherFocus->hasEnded(dialog.get())))
        dialog->quit();
    }
    m_sentDialogs.clear();
  }
  std::vector<SAL::SmartPtr<SIP::MSRPMediaDialog>> m_sentDialogs;
  SAL::SmartPtr<SAL::TimerManager> m_otherTimers;
  SAL::SmartPtr<SIP::SIPStack> m_otherStack;
  SAL::SmartPtr<SIP::SIPStackIdentity> m_otherIdentity;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_otherManager;
  SAL::SmartPtr<Focus> m_otherFocus;
};

TEST_F(GroupChatIncoming, AutoAcceptedWithContributionIdAndReferredBy) {
  startFocus();
  startA();
  const int subscribes = sentCount("SUBSCRIBE ");
  ASSERT_TRUE(focusInvite("In0001"));
  ASSERT_TRUE(waitAnswer("SIP/2.0 200")) << m_log.all();
  ASSERT_TRUE(m_listener->wait("new In0001 ")) << m_listener->all();
  const std::string created = m_listener->first("new In0001 ");
  EXPECT_NE(std::string::npos, created.find("sip:+15550002@rcs.test")) << created;
  EXPECT_EQ(' ', created[created.size() - 2]);
  EXPECT_EQ('1', created.back()) << created;  // CHAT_AUTO_ACCEPTED
  ASSERT_TRUE(m_listener->wait("conn In0001 2")) << m_listener->all();
  EXPECT_EQ(1u, rows("select contrib_id from groupchat where contrib_id='In0001'").size());
  settle(subscribes);
}

TEST_F(GroupChatIncoming, RefusalsTable) {
  struct Case {
    const char* name;
    const char* contributionId;
    bool blocked;
    bool serviceDisabled;
    bool listener;
    const char* status;
  } cases[] = {
      {"no Contribution-ID", nullptr, false, false, true, "SIP/2.0 603"},
      {"blocked initiator", "In0002", true, false, true, "SIP/2.0 603"},
      {"service disabled", "In0003", false, true, true, "SIP/2.0 486"},
      {"no listener", "In0004", false, false, false, "SIP/2.0 486"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serviceDisabled) SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/SERVICES/GroupChatAuth]", "0");
    SAL::SmartPtr<OneBlocked> blocked;
    if (c.blocked) blocked.attach(new OneBlocked(bUri));
    startFocus();
    startA(true, blocked.get());
    if (!c.listener) m_enabler->setHandler(nullptr);
    ASSERT_TRUE(focusInvite(c.contributionId));
    EXPECT_TRUE(waitAnswer(c.status)) << m_log.all();
    EXPECT_EQ(0, answers("SIP/2.0 200"));
    EXPECT_FALSE(m_listener->has("new "));
    quitSent();
    stopA();
    stopFocus();
    SAL::ConfigurationStore::remove("OverrideOma[APPLICATION/SERVICES/GroupChatAuth]");
  }
}

// A second conference whose focus Contact differs from a joined one's only
// by its port is another conference and is taken; one from the joined
// conference's very Contact is still refused as a duplicate.
TEST_F(GroupChatIncoming, FocusContactOnAnotherPortIsAnotherConference) {
  startFocus();
  startA();
  ASSERT_NO_FATAL_FAILURE(startOtherFocus());
  const int subscribes = sentCount("SUBSCRIBE ");
  ASSERT_TRUE(focusInvite("Port01"));
  ASSERT_TRUE(m_listener->wait("conn Port01 2")) << m_listener->all();
  ASSERT_TRUE(focusInvite("Port02", true, true));
  ASSERT_TRUE(testsupport::waitUntil([&] { return answers("SIP/2.0 200") + answers("SIP/2.0 486") >= 2; }, 10000))
      << m_log.all();
  EXPECT_EQ(2, answers("SIP/2.0 200")) << m_log.all();
  EXPECT_EQ(0, answers("SIP/2.0 486"));
  EXPECT_TRUE(m_listener->wait("new Port02 ")) << m_listener->all();
  ASSERT_TRUE(focusInvite("Port03"));
  EXPECT_TRUE(waitAnswer("SIP/2.0 486")) << m_log.all();
  EXPECT_FALSE(m_listener->has("new Port03 "));
  settle(subscribes);
}

// Without auto-accept the user is asked; a refusal answers 603 and the chat
// reports nothing more and is not rejoined after the next registration.
TEST_F(GroupChatIncoming, UserRejectsPendingInvite) {
  SAL::ConfigurationStore::setInt("RCS.AUTO_ACCEPT_GROUP_CHAT", 0);
  startFocus();
  startA();
  ASSERT_TRUE(focusInvite("In0005"));
  ASSERT_TRUE(m_listener->wait("new In0005 ")) << m_listener->all();
  EXPECT_EQ('0', m_listener->first("new In0005 ").back());  // CHAT_INCOMING_PENDING
  m_enabler->rejectGroupChat(aString("In0005"));
  ASSERT_TRUE(waitAnswer("SIP/2.0 603")) << m_log.all();
  setRegistered(false);
  setRegistered(true);
  advance(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(m_listener->has("conn In0005 2")) << m_listener->all();
  EXPECT_EQ(0, m_focus->dialogCount());
  EXPECT_TRUE(chat("In0005")->isDeparted());
}

// The declined chat is stored departed: after a restart of the client it is
// read back departed, like a chat the user left.
TEST_F(GroupChatIncoming, DeclinedChatIsStillDepartedAfterARestart) {
  SAL::ConfigurationStore::setInt("RCS.AUTO_ACCEPT_GROUP_CHAT", 0);
  startFocus();
  startA();
  ASSERT_TRUE(focusInvite("In0006"));
  ASSERT_TRUE(m_listener->wait("new In0006 ")) << m_listener->all();
  m_enabler->rejectGroupChat(aString("In0006"));
  ASSERT_TRUE(waitAnswer("SIP/2.0 603")) << m_log.all();
  advance(5000);
  EXPECT_EQ(std::to_string(RCS::CHAT_DEPARTED),
            rows("select user_status & 3 from groupchat where contrib_id='In0006'").at(0).at(0));
  quitSent();
  stopA();
  startA();
  RCS::GroupChatInfo info;
  ASSERT_TRUE(m_enabler->getGroupChatInfo(aString("In0006"), info));
  EXPECT_EQ(RCS::CHAT_DEPARTED, info.connectivity);
  SAL::SmartPtr<RCS::MyGroupChat> loaded = m_enabler->findExistingGroupChat(aString("In0006"), true);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->isDeparted());
}

// Left while no dialog existed: with the Blackbird keys at their defaults the
// next INVITE is declined "User departed" and the one after it is taken.
TEST_F(GroupChatIncoming, BlackbirdDeclinesOnceAfterLeavingWithoutDialog) {
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  m_enabler->endAllChats();
  m_enabler->leaveGroupChat(aString(cid.c_str()));
  EXPECT_EQ(0u, chat(cid)->getFlags() & RCS::GRCH_ACCEPT_REINVITE);
  ASSERT_TRUE(focusInvite(cid.c_str()));
  ASSERT_TRUE(waitAnswer("SIP/2.0 603")) << m_log.all();
  EXPECT_TRUE(m_log.contains("Blackbird behavior - sending 603 Decline"));
  const int subscribes = sentCount("SUBSCRIBE ");
  ASSERT_TRUE(focusInvite(cid.c_str()));
  ASSERT_TRUE(waitAnswer("SIP/2.0 200", 1)) << m_log.all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(chat(cid)->getActiveDialog()); }, 10000));
  EXPECT_FALSE(chat(cid)->isDeparted());
  settle(subscribes);
}

// The same with Blackbird off: the INVITE is taken and the chat is left again
// 4000 ms after establishment.
TEST_F(GroupChatIncoming, WithoutBlackbirdDepartsAgainAfterEstablishment) {
  SAL::ConfigurationStore::setInt("RCS.GroupChat.Blackbird", 0);
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  m_enabler->endAllChats();
  m_enabler->leaveGroupChat(aString(cid.c_str()));
  const int subscribes = sentCount("SUBSCRIBE ");
  ASSERT_TRUE(focusInvite(cid.c_str()));
  ASSERT_TRUE(waitAnswer("SIP/2.0 200", 1)) << m_log.all();
  // Connected again (reported after the departure timer is armed).
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_listener->count("conn " + cid + " 2") == 2; }, 10000))
      << m_listener->all();
  settle(subscribes);
  const int byes = sentCount("BYE ");
  advance(3999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(byes, sentCount("BYE "));
  advance(1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return sentCount("BYE ") == byes + 1; }, 10000)) << m_log.all();
  EXPECT_NE(std::string::npos, m_wire->lastSent("BYE ").find("text=\"Call completed\""));
}

// The chat taken only to be left again is left for good once its BYE is out:
// departed, reported so, and not rejoined after the next registration.
TEST_F(GroupChatIncoming, ChatLeftAgainAfterEstablishmentStaysDeparted) {
  SAL::ConfigurationStore::setInt("RCS.GroupChat.Blackbird", 0);
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  m_enabler->endAllChats();
  m_enabler->leaveGroupChat(aString(cid.c_str()));
  const int subscribes = sentCount("SUBSCRIBE ");
  ASSERT_TRUE(focusInvite(cid.c_str()));
  ASSERT_TRUE(waitAnswer("SIP/2.0 200", 1)) << m_log.all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_listener->count("conn " + cid + " 2") == 2; }, 10000))
      << m_listener->all();
  settle(subscribes);
  const int departures = m_listener->count("conn " + cid + " 3");
  const int byes = sentCount("BYE ");
  advance(4000);
  ASSERT_TRUE(testsupport::waitUntil([&] { return sentCount("BYE ") == byes + 1; }, 10000)) << m_log.all();
  SAL::SmartPtr<RCS::MyGroupChat> group = chat(cid);
  EXPECT_TRUE(group->isDeparted());
  EXPECT_EQ(RCS::CHAT_DEPARTED, group->getConnectivity());
  EXPECT_EQ(departures + 1, m_listener->count("conn " + cid + " 3")) << m_listener->all();
  // Stored departed: a chat loaded again is departed too.
  advance(5000);
  EXPECT_EQ(std::to_string(RCS::CHAT_DEPARTED),
            rows("select user_status & 3 from groupchat where contrib_id='" + cid + "'").at(0).at(0));
  const int invites = m_focus->dialogCount();
  const int joins = m_listener->count("conn " + cid + " 1");
  setRegistered(false);
  setRegistered(true);
  advance(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(invites, m_focus->dialogCount()) << m_log.all();
  EXPECT_EQ(joins, m_listener->count("conn " + cid + " 1")) << m_listener->all();
}

// After an explicit leave (BYE sent) a new INVITE for the chat is taken.
TEST_F(GroupChatIncoming, InviteAfterExplicitLeaveIsTaken) {
  startFocus();
  startA();
  const std::string cid = createAndJoin();
  m_enabler->leaveGroupChat(aString(cid.c_str()));
  ASSERT_TRUE(m_wire->waitSent("BYE "));
  EXPECT_NE(0u, chat(cid)->getFlags() & RCS::GRCH_ACCEPT_REINVITE);
  const int subscribes = sentCount("SUBSCRIBE ");
  ASSERT_TRUE(focusInvite(cid.c_str()));
  ASSERT_TRUE(waitAnswer("SIP/2.0 200", 1)) << m_log.all();
  EXPECT_EQ(0, answers("SIP/2.0 603"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(chat(cid)->getActiveDialog()); }, 10000));
  settle(subscribes);
}

}  // namespace
