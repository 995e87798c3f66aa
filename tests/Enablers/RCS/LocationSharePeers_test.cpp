// Location share between two clients of ours, A (+15550001) and B
// (+15550002), registered at kamailio on loopback with their MSRP through
// kamailio's MSRP relay: a location pushed in a chat message reaches B's
// listener; one pushed as a file reaches it once B accepts; offered location
// files of the limit's size are refused unasked, smaller ones that do not
// parse still complete; quit withdraws the enabler from file transfer. The
// chat message's reading on its own: which IMDN id reaches the listener.
#include <cstdio>
#include <regex>

#include "Enablers/RCS/impl/RcsLocationShareImpl.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Imdn.h"
#include "support/Xmllint.h"
#include "tests/Enablers/RCS/FileTransferPeersFixture.h"

namespace {

using namespace fttest;
using SAL::aString;
using namespace SIP;

std::string position(const RCS::RcsLocation& location) {
  char text[64];
  snprintf(text, sizeof text, "%.4f %.4f", location.getPosition().first, location.getPosition().second);
  return text;
}

class RecordingLocationListener : public RCS::RcsLocationListener {
 public:
  // The request is kept before it is announced: a test that sees the entry
  // takes the request at once.
  bool onLocationPushRequest(const RCS::FileTransferRecordPtr& record) override {
    keep(record);
    add("push request " + std::to_string(record->getFileSize()));
    return true;
  }
  bool onLocationPullRequest(const RCS::FileTransferRecordPtr& record) override {
    keep(record);
    add("pull request");
    return true;
  }
  void keep(const RCS::FileTransferRecordPtr& record) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastRequest = record;
  }
  void onLocationShareStarted(const RCS::FileTransferRecordPtr&) override { add("started"); }
  void onLocationShareEstablished(const RCS::FileTransferRecordPtr&) override { add("established"); }
  void onLocationShareProgress(const RCS::FileTransferRecordPtr&, uint64_t progress) override {
    add("progress " + std::to_string(progress));
  }
  void onLocationShareFailed(const RCS::FileTransferRecordPtr&) override { add("failed"); }
  void onLocationShareSuccessful(const RCS::FileTransferRecordPtr& record) override {
    add("successful " + std::string(record->getFilePath().c_str()));
  }
  void onLocationPushReceived(const RCS::FileTransferRecordPtr&, const RCS::RcsLocation& location) override {
    add("push received " + position(location) + " " + location.getLabel().c_str());
  }
  void onLocationPullReceived(const RCS::FileTransferRecordPtr&, const RCS::RcsLocation& location) override {
    add("pull received " + position(location));
  }
  void onChatLocationPushed(const Uri& sender, const RCS::RcsLocation& location, const aString& messageId) override {
    add("chat " + std::string(sender.getAddress(true).c_str()) + " " + position(location) + " [" +
        messageId.c_str() + "]");
  }
  void onGroupLocationPushed(const aString& contributionId, const Uri& sender,
                             const RCS::RcsLocation& location) override {
    add("group " + std::string(contributionId.c_str()) + " " + sender.getAddress(true).c_str() + " " +
        position(location));
  }

  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  std::vector<std::string> with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    for (const auto& x : m_events)
      if (x.rfind(prefix, 0) == 0) out.push_back(x);
    return out;
  }
  bool wait(const std::string& prefix, size_t count = 1, int ms = 30000) {
    return testsupport::waitUntil([&] { return with(prefix).size() >= count; }, ms);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& x : m_events) s += x + "; ";
    return s;
  }
  RCS::FileTransferRecordPtr lastRequest() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastRequest;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
  RCS::FileTransferRecordPtr m_lastRequest;
};

// What the facade would hand location share and the chat: one end's chat
// and file transfer manager, and its location share.
class EndServices : public RCS::RcsServices {
 public:
  SAL::SmartPtr<RCS::Chat> getChat() override { return chat; }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return nullptr; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return fileTransfer; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return location; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return nullptr; }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override { return nullptr; }
  void quit() override {}

  SAL::SmartPtr<RCS::Chat> chat;
  SAL::SmartPtr<RCS::FileTransferManager> fileTransfer;
  SAL::SmartPtr<RCS::RcsLocationShare> location;
};

struct LocationEnd {
  SAL::SmartPtr<RCS::RcsLocationShareImpl> share;
  SAL::SmartPtr<RecordingLocationListener> listener;
  SAL::SmartPtr<EndServices> services;

  void start(FtEnd& end) {
    share = RCS::RcsLocationShareImpl::create();
    listener.attach(new RecordingLocationListener);
    share->setListener(listener.get());
    services.attach(new EndServices);
    services->chat = end.chat.get();
    services->fileTransfer = end.ft.get();
    services->location = share.get();
    share->attach(services.get());
    if (end.chat) end.chat->setServices(services.get());
  }
  void stop() {
    if (share) share->quit();
    services.clear();
  }
};

class LocationSharePeers : public FileTransferPeers {
 protected:
  void startAll() {
    SAL::ConfigurationStore::setInt("autAccept", 1);
    ASSERT_NO_FATAL_FAILURE(startNetwork(nullptr, true));
    la.start(a);
    lb.start(b);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "A: " << la.listener->all() << "\nB: " << lb.listener->all() << "\n";
    la.stop();
    lb.stop();
    FileTransferPeers::TearDown();
  }
  LocationEnd la, lb;
};

TEST_F(LocationSharePeers, PushedByChatReachesTheListenerWithItsDisplayId) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  SAL::SmartPtr<RCS::RcsLocation> location = RCS::RcsLocationShareImpl::createLocation();
  location->setPosition(48.85661, 2.35222, 0);
  EXPECT_FALSE(la.share->canPushLocationByChat(bUri));  // no session yet
  aString id;
  la.share->pushLocationByChat(id, aUri, bUri, *location);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(lb.listener->wait("chat ")) << lb.listener->all();
  EXPECT_EQ((std::vector<std::string>{std::string("chat sip:+15550001@rcs.test 48.8566 2.3522 [") + id.c_str() + "]"}),
            lb.listener->with("chat "));

  // The document as it left A: the push content type, a WGS 84 point.
  const std::string invite = a.wire->lastSent("INVITE ");
  const std::string type = "Content-Type: application/vnd.gsma.rcspushlocation+xml";
  const size_t at = invite.find(type);
  ASSERT_NE(std::string::npos, at) << invite;
  const size_t start = invite.find("\r\n\r\n", at);
  ASSERT_NE(std::string::npos, start);
  const size_t end = invite.find("\r\n--", start + 4);
  const std::string document = invite.substr(start + 4, end == std::string::npos ? end : end - start - 4);
  EXPECT_TRUE(testsupport::xmllintAccepts(document)) << document;
  EXPECT_TRUE(std::regex_search(document, std::regex("<([a-z]+:)?pos>48\\.8566 2\\.3522</([a-z]+:)?pos>")))
      << document;
  EXPECT_NE(std::string::npos, document.find("srsName=\"urn:ogc:def:crs:EPSG::4326\"")) << document;
}

// A location pushed in a chat by a contact the user blocked does not reach
// the user: the chat's INVITE is refused (486) as for that contact's
// messages, and the location it carried is dropped with it.
TEST_F(LocationSharePeers, PushedByChatFromABlockedContactIsNotPassedOn) {
  SAL::ConfigurationStore::setInt("autAccept", 1);
  SAL::SmartPtr<RCS::BlockedList> blocked = RCS::BlockedListSqlite::create(nullptr);
  ASSERT_TRUE(blocked->addToList(aUri));
  ASSERT_NO_FATAL_FAILURE(startNetwork(blocked.get(), true));
  la.start(a);
  lb.start(b);
  SAL::SmartPtr<RCS::RcsLocation> location = RCS::RcsLocationShareImpl::createLocation();
  location->setPosition(48.85661, 2.35222, 0);
  aString id;
  la.share->pushLocationByChat(id, aUri, bUri, *location);
  ASSERT_FALSE(id.isEmpty());
  // B handles the INVITE's message before it answers.
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 486", 1, 20000));
  EXPECT_EQ(std::vector<std::string>{}, lb.listener->with("chat "));
}

TEST_F(LocationSharePeers, PushedByFileReachesTheListenerOnceAcceptedAndTheSentFileGoes) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  // A name of the same second is already taken: B's file takes the next.
  RCS::FileTransferRecordPtr sent;
  la.share->pushLocationByFile(sent, aUri, bUri, 0, "Tour Eiffel", {48.85661, 2.35222}, 3600, aString());
  ASSERT_TRUE(sent);
  EXPECT_EQ(RCS::FileTransferTypeLocationPush, sent->getType());
  const std::string sentPath = sent->getFilePath().c_str();
  EXPECT_TRUE(std::regex_match(sentPath, std::regex(tempFolder() + "[0-9]+-location-push(-[0-9]+)?\\.xml")))
      << sentPath;
  struct stat st {};
  ASSERT_EQ(0, ::stat(sentPath.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_LT(uint64_t(st.st_size), 10240u);

  ASSERT_TRUE(lb.listener->wait("push request")) << lb.listener->all();
  RCS::FileTransferRecordPtr offered = lb.listener->lastRequest();
  ASSERT_TRUE(offered);
  EXPECT_EQ(0, b.listener->countPrefix("incoming"));  // the location listener had it
  ASSERT_TRUE(lb.share->acceptLocationPush(offered->getSessionId()));
  ASSERT_TRUE(lb.listener->wait("successful")) << lb.listener->all();
  ASSERT_TRUE(la.listener->wait("successful")) << la.listener->all();
  EXPECT_EQ((std::vector<std::string>{"push received 48.8566 2.3522 Tour Eiffel"}), lb.listener->with("push received"));
  const std::string received = offered->getFilePath().c_str();
  EXPECT_NE(sentPath, received);
  EXPECT_TRUE(std::regex_match(received, std::regex(tempFolder() + "[0-9]+-location-push(-[0-9]+)?\\.xml")))
      << received;
  EXPECT_EQ("successful " + received, lb.listener->with("successful")[0]);
  // The received file stays for the application; the sent one is gone.
  EXPECT_EQ(0, ::stat(received.c_str(), &st));
  EXPECT_NE(0, ::stat(sentPath.c_str(), &st));
  EXPECT_TRUE(lb.listener->with("failed").empty());

  // quit withdraws B's location share from its manager: nothing keeps it.
  lb.share->quit();
  EXPECT_EQ(b.listener.get(), b.ft->listenerFor(RCS::FileTransferTypeLocationPush).get());
  EXPECT_EQ(b.listener.get(), b.ft->listenerFor(RCS::FileTransferTypeLocationPull).get());
  lb.services.clear();
  b.chat->setServices(nullptr);
  // The network thread that reported the transfer holds the share until its
  // report returns, which may be after the listener has seen it.
  EXPECT_TRUE(testsupport::waitUntil([&] { return lb.share->getRefCount() == 1; }, 10000))
      << lb.share->getRefCount();
}

// A pull: A asks for B's location; B answers with its own, which A's
// listener receives; B's answered file goes, A's stays for the application.
TEST_F(LocationSharePeers, PullAnsweredByThePeerReachesTheListener) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  RCS::FileTransferRecordPtr pull;
  la.share->requestLocationPull(pull, aString(), bUri, aString());
  ASSERT_TRUE(pull);
  EXPECT_EQ(RCS::FileTransferTypeLocationPull, pull->getType());
  ASSERT_TRUE(lb.listener->wait("pull request")) << lb.listener->all();
  RCS::FileTransferRecordPtr asked = lb.listener->lastRequest();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(lb.share->acceptLocationPull(asked->getSessionId(), bUri, "Quai", 0, {48.85661, 2.35222}, 600));
  const std::string answered = asked->getFilePath().c_str();
  ASSERT_TRUE(la.listener->wait("pull received")) << la.listener->all();
  EXPECT_EQ((std::vector<std::string>{"pull received 48.8566 2.3522"}), la.listener->with("pull received"));
  ASSERT_TRUE(la.listener->wait("successful")) << la.listener->all();
  ASSERT_TRUE(lb.listener->wait("successful")) << lb.listener->all();
  const std::string received = pull->getFilePath().c_str();
  EXPECT_TRUE(std::regex_match(received, std::regex(tempFolder() + "[0-9]+-location-pull(-[0-9]+)?\\.xml")))
      << received;
  EXPECT_NE(received, answered);
  struct stat st {};
  EXPECT_EQ(0, ::stat(received.c_str(), &st));
  EXPECT_NE(0, ::stat(answered.c_str(), &st)) << answered;
}

// Location files offered at the limit are refused without asking; smaller
// ones are offered, and one that does not parse still completes.
TEST_F(LocationSharePeers, OfferedFileAtTheLimitIsRefusedUnaskedAndAnUnreadableOneStillCompletes) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  const std::string big = source("big.xml", 10240, 3);
  RCS::FileTransferRecordPtr refused;
  a.ft->addFile(refused, aString(big.c_str()), bUri, RCS::FileTransferTypeLocationPush, aString(), aString(), false);
  ASSERT_TRUE(refused);
  // Both sides' location listeners hear of the failure; A's transfer was
  // refused.
  ASSERT_TRUE(la.listener->wait("failed")) << la.listener->all();
  ASSERT_TRUE(lb.listener->wait("failed")) << lb.listener->all();
  EXPECT_EQ(RCS::FileTransferFailed, refused->getState());
  EXPECT_EQ(RCS::FailRejected, refused->getFailReason());
  EXPECT_TRUE(lb.listener->with("push request").empty()) << lb.listener->all();
  EXPECT_EQ(0, a.listener->countPrefix("failed"));

  a.advance(10000);
  b.advance(10000);
  const std::string small = source("small.xml", 10239, 4);
  RCS::FileTransferRecordPtr sent;
  a.ft->addFile(sent, aString(small.c_str()), bUri, RCS::FileTransferTypeLocationPush, aString(), aString(), false);
  ASSERT_TRUE(lb.listener->wait("push request")) << lb.listener->all();
  EXPECT_EQ("push request 10239", lb.listener->with("push request")[0]);
  ASSERT_TRUE(lb.share->acceptLocationPush(lb.listener->lastRequest()->getSessionId()));
  ASSERT_TRUE(lb.listener->wait("successful")) << lb.listener->all();
  EXPECT_TRUE(lb.listener->with("push received").empty()) << lb.listener->all();
  ASSERT_TRUE(la.listener->wait("successful")) << la.listener->all();
  // Neither side deletes a file location share did not make: A's source
  // and the refused offer's name stay as they were.
  struct stat st {};
  EXPECT_EQ(0, ::stat(small.c_str(), &st));
  EXPECT_EQ(0, ::stat(big.c_str(), &st));
}

// The chat message read on its own: the IMDN id reaches the listener only
// when a display notification was asked for; a document that does not
// parse reaches nobody.
TEST(LocationShareChatMessage, DisplayIdOnlyWhenDisplayWasAsked) {
  SAL::SmartPtr<RCS::RcsLocationShareImpl> share = RCS::RcsLocationShareImpl::create();
  SAL::SmartPtr<RecordingLocationListener> listener = SAL::adopt(new RecordingLocationListener);
  const Uri sender = SipUri("sip:+15550001@rcs.test");
  SAL::SmartPtr<RCS::RcsLocation> location = RCS::RcsLocationShareImpl::createLocation();
  location->setPosition(-33.8679, 151.2073);
  TiXmlDocument document;
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *location, sender, nullptr));
  aString text;
  SAL::XmlPrinter::print(text, document);
  SimpleMessage content;
  content.setHeader("Content-Type", RcsLocationPushXml::kContentType);
  content.setBody(text, true);

  // No listener yet: nothing to tell.
  CPIMMessage cpim;
  share->handleChatMessage(sender, cpim, content);
  share->setListener(listener.get());
  struct Case {
    bool headers;
    uint32_t requested;
    bool passesId;
  };
  for (const Case& c : {Case{false, 0, false}, Case{true, 2, false}, Case{true, 8, true}, Case{true, 10, true}}) {
    CPIMMessage message;
    message.setHeader("From", "<sip:+15550001@rcs.test>");
    aString id;
    if (c.headers) IMDN::addToCPIMMessage(message, id, c.requested);
    share->handleChatMessage(sender, message, content);
    EXPECT_EQ("chat sip:+15550001@rcs.test -33.8679 151.2073 [" + std::string(c.passesId ? id.c_str() : "") + "]",
              listener->with("chat ").back())
        << c.requested;
  }
  EXPECT_EQ(4u, listener->with("chat ").size());
  SimpleMessage broken;
  broken.setBody(aString("<rcsenvelope"), true);
  share->handleChatMessage(sender, cpim, broken);
  share->handleGroupChatMessage(sender, cpim, content, aString("abc123"));
  EXPECT_EQ(4u, listener->with("chat ").size());
  EXPECT_EQ((std::vector<std::string>{"group abc123 sip:+15550001@rcs.test -33.8679 151.2073"}),
            listener->with("group "));
  share->quit();
  share->handleChatMessage(sender, cpim, content);
  EXPECT_EQ(4u, listener->with("chat ").size());
}

}  // namespace
