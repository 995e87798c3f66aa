// The RCS services facade: which enablers it makes and in what order, how it
// wires them to one another, what the client's state does to the MSRP
// sessions, and that quit leaves nothing holding an enabler.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/RcsLocationShareImpl.h"
#include "Enablers/RCS/impl/RcsServicesImpl.h"
#include "Enablers/RCS/impl/cpm/StandaloneMessaging.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/Kamailio.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace {

// The Call-ID of a SIP message's text ("" without one).
std::string callIdOf(const std::string& text) {
  // Requiring the line break in front finds the header at the start of a line and not inside
  // another header's value. The match is case-sensitive and does not cover the compact form of the
  // header. The 10 added below is the length of the searched text, two characters of line break
  // plus "Call-ID:".
  const size_t at = text.find("\r\nCall-ID:");
  if (at == std::string::npos) return "";
  size_t from = at + 10;
  while (from < text.size() && text[from] == ' ') ++from;
  // If no line break follows, find returns npos and the length becomes huge, which substr limits
  // to the rest of the text.
  return text.substr(from, text.find("\r\n", from) - from);
}

// The first lines of what we sent, with their Call-IDs (for failures).
std::string sentLines(mediatest::WireRecorder& wire) {
  // Uses the outgoing packets alone, one line each, in the order recorded.
  std::string out;
  for (const auto& packet : wire.packets())
    if (packet.outgoing) out += packet.text.substr(0, packet.text.find("\r\n")) + " [" + callIdOf(packet.text) + "]\n";
  return out;
}

// The last message we sent that begins with start and belongs to a call
// other than `call` ("" when none).
std::string lastSentOtherCall(mediatest::WireRecorder& wire, const std::string& start, const std::string& call) {
  // Goes through the packets from oldest to newest and overwrites the result at each match, so the
  // newest match remains. Callers pass the method with its trailing blank, such as "BYE ", which a
  // response cannot match because it begins with the SIP version.
  std::string last;
  for (const auto& packet : wire.packets())
    if (packet.outgoing && packet.text.rfind(start, 0) == 0 && callIdOf(packet.text) != call) last = packet.text;
  return last;
}

using SAL::aString;

// A file transfer manager that also takes chat messages, as the one of FT
// over HTTP does.
class FakeFileTransfer : public RCS::FileTransferManager, public RCS::FtChatMessageHandler {
 public:
  // Every method here is inert. The tests need the object for its address, seen once as a file
  // transfer manager and once as a chat message handler.
  void setListener(RCS::FileTransferListener*) override {}
  int32_t transferFile(RCS::FileTransferRecordPtr&, const aString&, const SIP::Uri&, int32_t, const aString&,
                       const aString&, bool, aString&) override {
    return -1;
  }
  void addFile(RCS::FileTransferRecordPtr&, const aString&, const SIP::Uri&, int32_t, const aString&, const aString&,
               bool) override {}
  bool acceptTransfer(const aString&, const aString&) override { return false; }
  bool fetchDeferredFile(const aString&, const SIP::Uri&, const aString&, const SIP::Uri&, const aString&,
                         bool) override {
    return false;
  }
  bool diskSpaceCheck(const aString&, const aString&, bool) override { return false; }
  void rejectTransfer(const aString&) override {}
  void hangupTransfer(const aString&) override {}
  int32_t getTransferIds(SAL::Array<aString>&) override { return 0; }
  RCS::FileTransferRecordPtr getTransfer(const aString&) override { return RCS::FileTransferRecordPtr(); }
  void quit() override {}
  bool isFtHttpAvailable() override { return true; }
  bool isMsrpGroupFtEnabled() override { return false; }
  void setListener(RCS::FileTransferListener*, int32_t) override {}
  RCS::FileTransferRecordPtr addFile(const RCS::FileTransferRecordPtr&) override { return RCS::FileTransferRecordPtr(); }
  bool canSendFile() override { return true; }
  void handleFtChatMessage(const SIP::Uri&, const aString&, const SIP::CPIMMessage&, const SIP::SimpleMessage&,
                           const aString&) override {}
  void onReceivedImdn(const SIP::Uri&, const aString&, uint32_t) override {}
};

// Inert like the file transfer fake. The tests compare its address through the chat and the group
// chat location handler interfaces, both of which are bases of RcsLocationShare.
class FakeLocationShare : public RCS::RcsLocationShare {
 public:
  void handleChatMessage(const SIP::Uri&, const SIP::CPIMMessage&, const SIP::SimpleMessage&) override {}
  void handleGroupChatMessage(const SIP::Uri&, const SIP::CPIMMessage&, const SIP::SimpleMessage&,
                              const aString&) override {}
  void quit() override {}
  void setListener(RCS::RcsLocationListener*) override {}
  RCS::FileTransferRecordPtr pushLocationByFile(RCS::FileTransferRecordPtr& out, const SIP::Uri&, const SIP::Uri&,
                                                double, const char*, std::pair<double, double>, int64_t,
                                                const aString&) override {
    // Hands the caller's own record back untouched, so nothing is made.
    return out;
  }
  aString pushLocationByChat(aString& messageId, const SIP::Uri&, const SIP::Uri&, const RCS::RcsLocation&) override {
    return messageId;
  }
  bool canPushLocationByChat(const SIP::Uri&) override { return false; }
  aString pushLocationToGroup(aString& messageId, const SIP::Uri&, const aString&, const RCS::RcsLocation&) override {
    return messageId;
  }
  RCS::FileTransferRecordPtr requestLocationPull(RCS::FileTransferRecordPtr& out, const aString&, const SIP::Uri&,
                                                 const aString&) override {
    return out;
  }
  bool acceptLocationPush(const aString&) override { return false; }
  bool acceptLocationPull(const aString&, const SIP::Uri&, const char*, double, std::pair<double, double>,
                          int64_t) override {
    return false;
  }
  void rejectLocation(const aString&) override {}
};

// Only the two services chat and group chat take.
class FakeServices : public RCS::RcsServices {
 public:
  // The getters that return null also check something: setServices on either chat must not depend
  // on these services being present.
  SAL::SmartPtr<RCS::Chat> getChat() override { return nullptr; }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return nullptr; }
  // The member keeps the fake's concrete type so that a test can cast it to either of its
  // interfaces. Here it is narrowed to the manager interface.
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return fileTransfer.get(); }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return location; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return nullptr; }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override { return nullptr; }
  void quit() override {}
  SAL::SmartPtr<FakeFileTransfer> fileTransfer = SAL::adopt(new FakeFileTransfer);
  SAL::SmartPtr<RCS::RcsLocationShare> location = SAL::adopt(new FakeLocationShare);
};

// Builds a client with an identity and an MSRP dialog manager but no transport, and leaves the
// facade to each test because the tests differ in how they construct it.
class RcsServicesFacade : public ::testing::Test {
 protected:
  // The order matters: the store and the data root are set before anything is created, the client
  // needs the timers, and the dialog manager needs the stack and identity of the client.
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    // Virtual timers keep their own time, starting at 1000000. This fixture does not advance them,
    // so the tests do not depend on the real clock.
    m_timers = SAL::TimerManager::createVirtual(1000000);
    m_client = SIP::SIPClientImpl::create("001010000000001", m_timers.get());
    ASSERT_TRUE(m_client);
    SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(SIP::SipUri("sip:+15550001@rcs.test"));
    stack->setDefaultIdentityUri(identity->getUri());
    m_client->setIdentity(identity);
    // The new manager is delivered through the first argument, m_msrp.
    SIP::MSRPDialogManager::create(m_msrp, stack.get(), m_client->getSubscriptionManager().get(), identity.get());
  }
  // Takes things down in the reverse order of their creation, the facade first because it uses the
  // client and the dialog manager. Each step is guarded, since SetUp may have stopped at its
  // assertion and some tests release the facade themselves.
  void TearDown() override {
    if (m_services) m_services->quit();
    m_services.clear();
    if (m_msrp) m_msrp->quit();
    m_msrp.clear();
    if (m_client) m_client->quit();
    m_client.clear();
    if (m_timers) m_timers->quit();
    SAL::ConfigurationStore::clear();
  }

  // The creation lines of the log, without the function name.
  static std::vector<std::string> creationSteps(testsupport::LogCapture& log) {
    std::vector<std::string> steps;
    for (const auto& line : log->lines()) {
      // Everything in front of "Creating " is dropped, which removes the function name, and lines
      // without it are skipped. The text is also cut at the line end so that it can be compared as
      // a whole.
      const size_t at = line.second.find("Creating ");
      if (at == std::string::npos) continue;
      const size_t end = line.second.find_first_of("\r\n", at);
      steps.push_back(line.second.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return steps;
  }

  // Members are destroyed in reverse order of declaration, so the directory, declared first,
  // outlives the objects that may have files in it.
  testsupport::TempDir m_root{"rcs-services"};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrp;
  SAL::SmartPtr<RCS::RcsServicesImpl> m_services;
};

// Covers the default configuration, with Chat.OneToOne unset, and a dialog manager supplied by the
// caller.
TEST_F(RcsServicesFacade, CreatesEveryEnablerOnceInOrderAndWiresThem) {
  testsupport::LogCapture log("rcs.services", SAL::LOG_INFO);
  // The constructor stores the new object in m_services, so the result of new is deliberately not
  // kept. From here on the smart pointer owns the facade.
  new RCS::RcsServicesImpl(m_services, m_client.get(), m_msrp.get());
  ASSERT_TRUE(m_services);
  // The comparison covers both the order and the number of lines. Both chats are created before
  // file transfer and location share, so they can be given those two as handlers only after their
  // own construction.
  EXPECT_EQ((std::vector<std::string>{"Creating Blocklist (sqlite)", "Creating end user confirmation manager",
                                      "Creating Group Chat (new interface)", "Creating One-to-One Chat",
                                      "Creating File Transfer", "Creating Location Share"}),
            creationSteps(log))
      << log.all();
  EXPECT_TRUE(log.contains("RCS::RcsServicesImpl::RcsServicesImpl(): "));

  // Each getter gives the one enabler the facade made, every time.
  SAL::SmartPtr<RCS::Chat> chat = m_services->getChat();
  ASSERT_TRUE(chat);
  // The getter returns an interface, so the cast is what shows which chat enabler was chosen.
  EXPECT_NE(nullptr, dynamic_cast<RCS::ChatImpl*>(chat.get()));
  EXPECT_EQ(chat.get(), m_services->getChat().get());
  SAL::SmartPtr<RCS::GroupChat> groupChat = m_services->getGroupChat();
  ASSERT_TRUE(groupChat);
  EXPECT_EQ(groupChat.get(), m_services->getGroupChat().get());
  SAL::SmartPtr<RCS::FileTransferManager> fileTransfer = m_services->getFileTransfer();
  ASSERT_TRUE(fileTransfer);
  EXPECT_EQ(fileTransfer.get(), m_services->getFileTransfer().get());
  ASSERT_TRUE(m_services->getBlockedList());
  EXPECT_EQ(m_services->getBlockedList().get(), m_services->getBlockedList().get());
  ASSERT_TRUE(m_services->getEndUserConfirmation());
  SAL::SmartPtr<RCS::RcsLocationShare> locationShare = m_services->getLocationShare();
  ASSERT_TRUE(locationShare);
  EXPECT_NE(nullptr, dynamic_cast<RCS::RcsLocationShareImpl*>(locationShare.get()));
  EXPECT_EQ(locationShare.get(), m_services->getLocationShare().get());
  // A manager passed in is used as it is. The facade makes its own when given null, which a later
  // test covers.
  EXPECT_EQ(m_msrp.get(), m_services->getMsrpDialogManager().get());
  EXPECT_EQ(m_client.get(), m_services->getClient().get());

  // Group chat holds the facade's file transfer manager, which is also the
  // chat-message handler (file-info documents) of chat and group chat. Both
  // hand pushed locations to location share, which listens to the location
  // transfers of the manager.
  auto* group = dynamic_cast<RCS::RcsGroupChatImpl*>(groupChat.get());
  ASSERT_NE(nullptr, group);
  EXPECT_EQ(fileTransfer.get(), group->getFileTransfer().get());
  // The two interfaces are unrelated to each other, so a dynamic cast has to go through the
  // concrete object. It yields null if that object does not implement the handler.
  auto* ftHandler = dynamic_cast<RCS::FtChatMessageHandler*>(fileTransfer.get());
  ASSERT_NE(nullptr, ftHandler);
  EXPECT_EQ(ftHandler, group->getFtHandler().get());
  // With several base classes the same object has a different address for each base. Casting to
  // the handler type first makes the comparison one of like with like.
  EXPECT_EQ(static_cast<RCS::GroupLocationHandler*>(locationShare.get()), group->getLocation().get());
  auto* plain = dynamic_cast<RCS::ChatImpl*>(chat.get());
  EXPECT_EQ(ftHandler, plain->getFtHandler().get());
  EXPECT_EQ(static_cast<RCS::ChatLocationHandler*>(locationShare.get()), plain->getLocationHandler().get());
  auto* manager = dynamic_cast<RCS::FileTransferManagerImpl*>(fileTransfer.get());
  ASSERT_NE(nullptr, manager);
  auto* locationListener = dynamic_cast<RCS::FileTransferListener*>(locationShare.get());
  // Push and pull are registered separately with the manager, so each type is looked up on its
  // own.
  for (int32_t type : {RCS::FileTransferTypeLocationPush, RCS::FileTransferTypeLocationPull})
    EXPECT_EQ(locationListener, manager->listenerFor(type).get()) << type;

  // File transfer took the client: it asks it whether it may send.
  m_client->setState(SIP::CLIENT_REGISTERING);
  EXPECT_FALSE(fileTransfer->canSendFile());
}

TEST_F(RcsServicesFacade, ChatAndGroupChatTakeTheHandlersOfTheServicesTheyAreGiven) {
  new RCS::RcsServicesImpl(m_services, m_client.get(), m_msrp.get());
  // Kept in a local smart pointer because the expected addresses below are read from it after
  // setServices has run.
  SAL::SmartPtr<FakeServices> fake = SAL::adopt(new FakeServices);
  auto* plain = dynamic_cast<RCS::ChatImpl*>(m_services->getChat().get());
  auto* group = dynamic_cast<RCS::RcsGroupChatImpl*>(m_services->getGroupChat().get());
  ASSERT_TRUE(plain && group);

  // Both chats already hold the handlers of the real facade at this point, so this call has to
  // replace them and not merely fill empty places.
  plain->setServices(fake.get());
  group->setServices(fake.get());
  // Compared through the handler base, because the fake has two bases and its address as a manager
  // is a different one.
  EXPECT_EQ(static_cast<RCS::FtChatMessageHandler*>(fake->fileTransfer.get()), plain->getFtHandler().get());
  EXPECT_EQ(static_cast<RCS::ChatLocationHandler*>(fake->location.get()), plain->getLocationHandler().get());
  EXPECT_EQ(static_cast<RCS::FileTransferManager*>(fake->fileTransfer.get()), group->getFileTransfer().get());
  EXPECT_EQ(static_cast<RCS::FtChatMessageHandler*>(fake->fileTransfer.get()), group->getFtHandler().get());
  EXPECT_EQ(static_cast<RCS::GroupLocationHandler*>(fake->location.get()), group->getLocation().get());

  // No services: both let go of what they held.
  plain->setServices(nullptr);
  // Null is a valid argument and works as a detach. Chats and services refer to one another, so a
  // way to drop these references is needed to break the cycle.
  group->setServices(nullptr);
  EXPECT_FALSE(plain->getFtHandler());
  EXPECT_FALSE(plain->getLocationHandler());
  EXPECT_FALSE(group->getFileTransfer());
  EXPECT_FALSE(group->getFtHandler());
  EXPECT_FALSE(group->getLocation());
}

// The value "cpm" in any case selects the standalone messaging class. "Cpm-Session" is told apart
// by its log line alone, since it uses the same ChatImpl as the default. Empty and unrecognised
// values fall back to one-to-one chat.
TEST_F(RcsServicesFacade, ChatOneToOneChoosesTheChatEnablerWithoutRegardToCase) {
  struct Case {
    const char* value;
    bool cpm;
    const char* line;
  };
  const Case cases[] = {{"CPM", true, "Creating CPM standalone messaging"},
                        {"cpm", true, "Creating CPM standalone messaging"},
                        {"Cpm-Session", false, "Creating CPM session messaging"},
                        {"", false, "Creating One-to-One Chat"},
                        {"sip", false, "Creating One-to-One Chat"}};
  for (const Case& c : cases) {
    // The setting is read while the facade is being constructed, so it has to be stored before
    // that. Changing it later would not replace the chat already made.
    SAL::ConfigurationStore::setString("Chat.OneToOne", c.value);
    testsupport::LogCapture log("rcs.services", SAL::LOG_INFO);
    // A local facade in place of m_services gives each row its own. The client and the dialog
    // manager are shared by all rows, so they have to stay usable after one facade has quit.
    SAL::SmartPtr<RCS::RcsServicesImpl> services;
    new RCS::RcsServicesImpl(services, m_client.get(), m_msrp.get());
    SAL::SmartPtr<RCS::Chat> chat = services->getChat();
    ASSERT_TRUE(chat) << c.value;
    EXPECT_EQ(c.cpm, dynamic_cast<RCS::CpmStandaloneMessagingImpl*>(chat.get()) != nullptr) << c.value;
    EXPECT_EQ(!c.cpm, dynamic_cast<RCS::ChatImpl*>(chat.get()) != nullptr) << c.value;
    EXPECT_EQ(1, log->count(c.line)) << c.value << "\n" << log.all();
    // Quits before the next row builds another facade on the same client. The local chat reference
    // keeps that one object alive until the end of the pass.
    services->quit();
  }
}

TEST_F(RcsServicesFacade, QuitLeavesNothingHoldingAnEnablerAndASecondQuitOnlyLogs) {
  new RCS::RcsServicesImpl(m_services, m_client.get(), m_msrp.get());
  // Takes one reference to each enabler. The temporary pointers returned by the getters are gone
  // at the end of the statement, so after quit these should be the last references left.
  std::vector<SAL::SmartPtr<RefCounter>> enablers = {
      m_services->getChat().get(), m_services->getGroupChat().get(), m_services->getFileTransfer().get(),
      m_services->getBlockedList().get(), m_services->getEndUserConfirmation().get(),
      m_services->getLocationShare().get()};
  for (const auto& enabler : enablers) ASSERT_TRUE(enabler);

  // Opened after construction, so that the count below sees nothing but the lines of the two quit
  // calls.
  testsupport::LogCapture log("rcs.services", SAL::LOG_INFO);
  m_services->quit();
  EXPECT_FALSE(m_services->getChat());
  EXPECT_FALSE(m_services->getGroupChat());
  EXPECT_FALSE(m_services->getFileTransfer());
  EXPECT_FALSE(m_services->getLocationShare());
  EXPECT_FALSE(m_services->getBlockedList());
  EXPECT_FALSE(m_services->getEndUserConfirmation());
  EXPECT_FALSE(m_services->getClient());
  EXPECT_FALSE(m_services->getMsrpDialogManager());
  // The second call finds every member already released. It must cope with that and still write
  // its log line, which gives the count of 2.
  m_services->quit();
  EXPECT_EQ(2, log->count("RCS::RcsServicesImpl::quit(): ")) << log.all();

  // Neither the client, its stack, the MSRP dialog manager, the timers nor
  // one another keep an enabler: only this test's reference is left.
  m_services.clear();
  // The enablers hold one another, for instance group chat holds file transfer and both chats hold
  // location share, so quit has to undo these links. A count above 1 means a link remains, and the
  // printed index follows the order of the list above.
  for (size_t i = 0; i < enablers.size(); ++i) EXPECT_EQ(1, enablers[i]->getRefCount()) << "enabler " << i;

  // The client no longer reports to the facade.
  log.reset();
  // Going from registered to unregistered makes a live facade log that it leaves its dialogs, as
  // the next test shows. Silence here means that quit removed it as a listener of the client.
  m_client->setState(SIP::CLIENT_REGISTERED);
  m_client->setState(SIP::CLIENT_UNREGISTERED);
  EXPECT_FALSE(log.contains("Leaving active MSRP dialogs"));
}

// Calls the two notifications directly, so neither a registrar nor an open session is needed. The
// log line stands for the action.
TEST_F(RcsServicesFacade, LosingTheRegistrationOrTheRouteLeavesTheMsrpDialogs) {
  new RCS::RcsServicesImpl(m_services, m_client.get(), m_msrp.get());
  struct Case {
    int32_t from;
    int32_t to;
    bool leaves;
  };
  // The facade reacts when the client leaves the registered state for unregistered or registering.
  // Reconnecting and reprovisioning keep the sessions, and a change that does not start from
  // registered has nothing to end.
  const Case cases[] = {{SIP::CLIENT_REGISTERED, SIP::CLIENT_UNREGISTERED, true},
                        {SIP::CLIENT_REGISTERED, SIP::CLIENT_REGISTERING, true},
                        {SIP::CLIENT_REGISTERED, SIP::CLIENT_RECONNECTING, false},
                        {SIP::CLIENT_REGISTERED, SIP::CLIENT_REPROVISIONING, false},
                        {SIP::CLIENT_UNREGISTERED, SIP::CLIENT_REGISTERING, false},
                        {SIP::CLIENT_REGISTERING, SIP::CLIENT_UNREGISTERED, false}};
  for (const Case& c : cases) {
    // Opened anew for each row, so the count is 0 or 1 for that transition alone.
    testsupport::LogCapture log("rcs.services", SAL::LOG_INFO);
    m_services->onClientStateChange(c.from, c.to);
    EXPECT_EQ(c.leaves ? 1 : 0, log->count("RCS::RcsServicesImpl::onClientStateChange(): Leaving active MSRP dialogs"))
        << c.from << "->" << c.to;
  }
  testsupport::LogCapture log("rcs.services", SAL::LOG_INFO);
  // Routing changes carry no state, so the dialogs are left whatever the client is doing.
  m_services->onRoutingChange();
  EXPECT_EQ(1, log->count("RCS::RcsServicesImpl::onRoutingChange(): Leaving active MSRP dialogs"));
}

// Null for the manager is a supported argument, unlike null for the client, which leaves the
// facade empty.
TEST_F(RcsServicesFacade, WithoutAManagerTheFacadeMakesAndQuitsItsOwn) {
  new RCS::RcsServicesImpl(m_services, m_client.get(), nullptr);
  // The test's own reference lets the manager outlive the facade, so that its count can still be
  // read at the end.
  SAL::SmartPtr<SIP::MSRPDialogManager> own = m_services->getMsrpDialogManager();
  ASSERT_TRUE(own);
  EXPECT_NE(m_msrp.get(), own.get());
  EXPECT_TRUE(m_services->getChat());
  m_services->quit();
  m_services.clear();
  // One reference is the one held here. Anything more would mean that an enabler, the client or
  // the stack still holds the manager after quit.
  EXPECT_EQ(1, own->getRefCount());
}

// The constructor still delivers a facade when there is no client. Its getters return empty
// pointers and quit must work with nothing to release, so callers can handle it like any other.
TEST_F(RcsServicesFacade, WithoutAClientNothingIsMade) {
  testsupport::LogCapture log("rcs.services", SAL::LOG_INFO);
  new RCS::RcsServicesImpl(m_services, nullptr, m_msrp.get());
  // Checks the level as well as the text, because this has to be logged as an error.
  EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "RCS::RcsServicesImpl::createServices(): Client is NULL"));
  EXPECT_TRUE(creationSteps(log).empty());
  EXPECT_FALSE(m_services->getChat());
  EXPECT_FALSE(m_services->getGroupChat());
  EXPECT_FALSE(m_services->getFileTransfer());
  EXPECT_FALSE(m_services->getLocationShare());
  EXPECT_FALSE(m_services->getBlockedList());
  EXPECT_FALSE(m_services->getEndUserConfirmation());
  m_services->quit();
}

// Messages B hears.
class MessageLog : public RCS::ChatListener {
 public:
  void onIsComposing(const SIP::Uri&, int32_t) override {}
  void onMessage(const SIP::Uri& remote, const aString&, const SIP::SimpleMessage& message, uint32_t,
                 bool) override {
    // Messages can arrive on a thread other than the one on which the test polls, so both sides
    // take the lock.
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.push_back(std::string(remote.getAddress(true).c_str()) + " " + message.getDecodedBody().c_str());
  }
  void onDispositionNotification(const SIP::Uri&, const aString&, uint32_t) override {}
  std::vector<std::string> messages() {
    // Returns a copy made under the lock, which the test can read while further messages arrive.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_messages;
};

// One of our users: a client registered at kamailio with its facade.
struct FacadeEnd {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::MSRPDialogManager> msrp;
  SAL::SmartPtr<mediatest::WireRecorder> wire;
  SAL::SmartPtr<RCS::RcsServicesImpl> services;
  rcstest::NetworkRegistration registration;

  // Gives up at the first step that fails. What was made until then stays in the members, and stop
  // copes with such a partial start by checking each one.
  bool start(int kamailioPort, const std::string& user) {
    timers = SAL::TimerManager::createVirtual(1000000);
    client = SIP::SIPClientImpl::create("001010000000001", timers.get());
    if (!client) return false;
    SAL::SmartPtr<SIP::SIPStack> stack = client->getStack();
    // The recorder is attached before the transport starts, so no packet is missed. The local port
    // is known only afterwards, which is why it begins with 0 and is told its own port below.
    wire.attach(new mediatest::WireRecorder(0));
    // Packet tracing belongs to the implementation class and not to the stack interface, hence the
    // cast.
    dynamic_cast<SIP::SIPStackImpl*>(stack.get())->setPacketTrace(wire.get());
    if (!stack->initializeTransport(0, 5, 0, 0)) return false;
    wire->setOwnPort(stack->getLocalPort());
    // Makes the stack present itself under the loopback address and its actual port, where
    // kamailio and the other end can reach it on this machine.
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    SAL::SmartPtr<SIP::SIPStackIdentity> identity =
        stack->createIdentity(SIP::SipUri(("sip:" + user + "@rcs.test").c_str()));
    // The identity is marked as registered by hand, since registration runs through the helper
    // below and not through the client's own state machine.
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(identity->getUri());
    client->setIdentity(identity);
    if (!registration.registerAt(kamailioPort, stack.get(), identity, user)) return false;
    // No subscription manager is passed here, unlike in the fixture above, so the dialog manager
    // has to work without one.
    SIP::MSRPDialogManager::create(msrp, stack.get(), nullptr, identity.get());
    new RCS::RcsServicesImpl(services, client.get(), msrp.get());
    return bool(services->getChat());
  }
  // Follows the order facade, registration, dialog manager, client, timers, so that each part goes
  // while those it relies on still exist. Calling it on an end that never started does nothing.
  void stop() {
    if (services) services->quit();
    services.clear();
    registration.reset();
    if (msrp) msrp->quit();
    msrp.clear();
    if (client) client->quit();
    client.clear();
    if (timers) {
      // Moves the virtual time 60000 ahead, so that what is still pending within that span runs
      // before the timers quit.
      timers->fireDueTimers(timers->now() + 60000);
      timers->quit();
    }
  }
};

class RcsServicesNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    // These settings are stored before either end is started. The test does not accept B's
    // incoming sessions by hand.
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setInt("autAccept", 1);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  // The trace and the log are printed before anything is stopped, so the traffic of the shutdown
  // does not mix with that of the failure. Packets are cut to 1200 characters and the log to its
  // last 40000.
  void TearDown() override {
    if (HasFailure()) {
      // What A sent and received, and the end of the log.
      if (a.wire)
        for (const auto& packet : a.wire->packets())
          std::cerr << (packet.outgoing ? "A >> " : "A << ") << packet.text.substr(0, 1200) << "\n";
      const std::string log = m_log.all();
      std::cerr << log.substr(log.size() > 40000 ? log.size() - 40000 : 0);
    }
    // Both ends stop while kamailio is still running, so it is there for whatever they send on
    // leaving. The shared media session tracker is released after both ends are finished with it.
    a.stop();
    b.stop();
    m_kamailio.stop();
    SIP::MediaSessionTrackerImpl::releaseInstance();
    SAL::ConfigurationStore::clear();
  }

  // Declared first, so the capture on the root logger exists before the other members and is
  // destroyed after them.
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  testsupport::TempDir m_root{"rcs-services-net"};
  testsupport::Kamailio m_kamailio;
  FacadeEnd a, b;
};

// A's facade chat reaches B's facade chat through kamailio; a routing change
// and then the loss of the registration hang the sessions up with their
// reasons.
TEST_F(RcsServicesNetwork, TheFacadesChatCarriesMessagesAndLostRoutesOrRegistrationsEndTheSessions) {
  const int port = m_kamailio.start(rcstest::networkSettings());
  ASSERT_GT(port, 0) << m_kamailio.describe();
  ASSERT_TRUE(a.start(port, "+15550001")) << m_kamailio.describe();
  ASSERT_TRUE(b.start(port, "+15550002")) << m_kamailio.describe();
  SAL::SmartPtr<MessageLog> heard = SAL::adopt(new MessageLog);
  // Set before A sends anything, so the first message cannot arrive without a listener.
  b.services->getChat()->setListener(heard.get());

  SIP::SimpleMessage message;
  message.setHeader("Content-Type", "text/plain");
  message.setBody(aString("hello"), true);
  aString id;
  uint32_t disposition = 0;
  // The call returns before the message is delivered, with its id in the first argument. Delivery
  // is seen at B's listener.
  a.services->getChat()->sendMessage(id, SIP::SipUri("sip:+15550002@rcs.test"), message, nullptr, &disposition,
                                     nullptr);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(testsupport::waitUntil([&] { return !heard->messages().empty(); }, 30000)) << m_kamailio.describe();
  EXPECT_EQ("sip:+15550001@rcs.test hello", heard->messages().front());
  ASSERT_TRUE(a.wire->waitSent("ACK ")) << m_kamailio.describe();
  // A routing change leaves the sessions whose media are up: the ACK may be
  // on the wire before the socket thread has confirmed A's session and taken
  // the 200's answer (until then, A's session has only sent its offer, and a
  // hang-up cancels it).
  auto mediaUp = [&](const std::string& callId) {
    // Polls for up to 10 seconds and looks the dialog up again each time, since it may not be
    // there yet or may be replaced. A missing dialog counts as not ready.
    return testsupport::waitUntil(
        [&] {
          SAL::SmartPtr<SIP::MediaDialog> dialog;
          a.msrp->findDialogByCallId(dialog, aString(callId.c_str()));
          return dialog && dialog->getSDPState() >= SIP::MediaDialog::SDPStateActive;
        },
        10000);
  };
  // There has been one call so far, so the last ACK sent belongs to the first session.
  ASSERT_TRUE(mediaUp(callIdOf(a.wire->lastSent("ACK ")))) << a.wire->lastSent("ACK ");

  // Calls the notification directly. What is tested is the path from the facade to the BYE on the
  // wire, not how a change of route is detected.
  a.services->onRoutingChange();
  ASSERT_TRUE(a.wire->waitSent("BYE ")) << m_kamailio.describe();
  EXPECT_NE(std::string::npos, a.wire->lastSent("BYE ").find("Reason: SIP;cause=500;text=\"Routing change\""))
      << a.wire->lastSent("BYE ");

  // A new session for the next message; losing the registration hangs it up
  // with 486.
  message.setBody(aString("again"), true);
  a.services->getChat()->sendMessage(id, SIP::SipUri("sip:+15550002@rcs.test"), message, nullptr, &disposition,
                                     nullptr);
  // The listener keeps all messages, so the second one is there when the count reaches two, and
  // back() gives the newest.
  ASSERT_TRUE(testsupport::waitUntil([&] { return heard->messages().size() >= 2; }, 30000)) << m_kamailio.describe();
  EXPECT_EQ("sip:+15550001@rcs.test again", heard->messages().back());
  // The new session is confirmed (its own ACK: the first session's may have
  // gone again for a repeated 200 OK on a loaded machine).
  const std::string firstCall = callIdOf(a.wire->lastSent("BYE "));
  std::string secondAck;
  // The lookup itself is the condition, and its result stays in secondAck for use after the wait.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        secondAck = lastSentOtherCall(*a.wire, "ACK ", firstCall);
        return !secondAck.empty();
      },
      30000))
      << m_kamailio.describe();
  const std::string secondCall = callIdOf(secondAck);
  ASSERT_TRUE(mediaUp(secondCall)) << secondCall;
  // As with the routing change, the facade is notified directly. The client itself is not
  // unregistered.
  a.services->onClientStateChange(SIP::CLIENT_REGISTERED, SIP::CLIENT_UNREGISTERED);
  std::string bye;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        bye = lastSentOtherCall(*a.wire, "BYE ", firstCall);
        return !bye.empty();
      },
      30000))
      << sentLines(*a.wire) << m_kamailio.describe();
  // Confirms that the BYE ends the second session and not some other call.
  EXPECT_EQ(secondCall, callIdOf(bye));
  // Had the hang-up come while the 200 was being handled, the session was
  // cancelled with the reason and the late 200 then taken down by a BYE.
  const std::string cancel = lastSentOtherCall(*a.wire, "CANCEL ", firstCall);
  // The reason travels in whichever request hung the session up first. When a CANCEL went out, the
  // BYE after it merely cleans up, so the 486 is looked for in the CANCEL.
  if (cancel.empty())
    EXPECT_NE(std::string::npos, bye.find("cause=486")) << bye;
  else
    EXPECT_NE(std::string::npos, cancel.find("cause=486")) << cancel;
}

}  // namespace
