// The hard-state publisher against the scripted XCAP server: the published
// document and its URI, the download with its one retry, the 404 that
// publishes an empty note, failed publications, and the cache file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Presence/impl/HardStatePublisher.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/HttpTestSupport.h"
#include "SIP/Protocols/XCAPClient.h"
#include "XcapTestServer.h"
#include "support/LogCapture.h"
#include "support/RacingThread.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using presencetest::str;
using SAL::aString;

class Results : public HardStateListener {
 public:
  void onGetHardState(UserPresence* document) override {
    add("get " + str(document->getPersonTuple().getDisplayName()) + "/" + str(document->getPersonTuple().getNote()));
  }
  void onHardStateFailure() override { add("failure"); }
  void onPutHardState(UserPresence* document) override {
    add("put " + str(document->getPersonTuple().getDisplayName()));
  }
  void onPutHardStateFailure() override { add("put failure"); }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events;
  }
  bool waitFor(size_t n) {
    return testsupport::waitUntil([&] { return events().size() >= n; }, 15000);
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.push_back(e);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

class HardStateTest : public httptest::TransportFixture {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    const char* root = getenv("RCSE_DATA_ROOT");
    m_hadRoot = root != nullptr;
    if (root) m_savedRoot = root;
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    TransportFixture::SetUp();
    XCAPClient::registerAuids();
    ASSERT_GT(m_server.start(), 0) << m_server.describe();
    m_xcap.attach(new XCAPAuthenticatingClient(m_transport.get()));
    m_xcap->setBaseURI(HttpUri(m_server.root().c_str()));
    m_identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@example.com")));
    m_publisher = HardStatePublisherImpl::createInstance(nullptr, m_xcap.get());
    m_results.attach(new Results);
  }
  void TearDown() override {
    if (m_publisher) m_publisher->shutdown();
    m_publisher.clear();
    m_xcap->CancelAllRequests();
    m_xcap->quit();
    m_xcap.clear();
    TransportFixture::TearDown();
    if (m_hadRoot) setenv("RCSE_DATA_ROOT", m_savedRoot.c_str(), 1);
    else unsetenv("RCSE_DATA_ROOT");
    SAL::ConfigurationStore::clear();
  }
  // The answer to a download: Alice's hard state with the note "hi".
  static std::string downloadAnswer() {
    const std::string document =
        "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:pdm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
        "entity=\"sip:alice@example.com\"><pdm:person id=\"p1\"><pdm:note>hi</pdm:note></pdm:person></presence>";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/pidf+xml\r\nContent-Length: " +
           std::to_string(document.size()) + "\r\n\r\n" + document;
  }

  // A new publisher's publication of Alice with the note, or its download,
  // sent to a peer that holds its answer.
  void sendHeld(xdmtest::HeldXcapPeer& peer, bool publish, const char* note,
                SAL::SmartPtr<HardStatePublisherImpl>& publisher, SAL::SmartPtr<Results>& results) {
    m_xcap->setBaseURI(HttpUri(peer.root().c_str()));
    publisher = HardStatePublisherImpl::createInstance(nullptr, m_xcap.get());
    results = SAL::adopt(new Results);
    if (publish)
      ASSERT_TRUE(publisher->PublishHardState(presence("Alice", note).get(), m_identity, results.get()));
    else
      ASSERT_TRUE(publisher->DownloadHardState(m_identity, results.get()));
    ASSERT_FALSE(peer.takeRequest().empty());
  }

  SAL::SmartPtr<UserPresence> presence(const char* name, const char* note) {
    SAL::SmartPtr<UserPresence> document;
    UserPresence::createInstance(document, SipUri("sip:alice@example.com"));
    document->getPersonTuple().setDisplayName(name);
    document->getPersonTuple().setNote(note);
    return document;
  }
  const std::string kPath = "/xcap-root/pidf-manipulation/users/sip:alice@example.com/perm-presence";

  testsupport::TempDir m_root{"presence-hardstate"};
  bool m_hadRoot = false;
  std::string m_savedRoot;
  xdmtest::XcapTestServer m_server;
  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcap;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<HardStatePublisherImpl> m_publisher;
  SAL::SmartPtr<Results> m_results;
};

TEST_F(HardStateTest, PublishedDocumentComesBackWithTheDownload) {
  SAL::ConfigurationStore::setInt("Client.PresenceCache", 1);
  SAL::SmartPtr<UserPresence> alice = presence("Alice", "hi");
  ASSERT_TRUE(m_publisher->PublishHardState(alice.get(), m_identity, m_results.get()));
  ASSERT_TRUE(m_results->waitFor(1)) << m_server.describe();
  EXPECT_EQ("put Alice", m_results->events()[0]);
  auto requests = m_server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("PUT", requests[0].method);
  EXPECT_EQ(kPath, requests[0].target);
  EXPECT_EQ("application/pidf+xml;charset=UTF-8", requests[0].type);
  const std::string body = requests[0].body;
  EXPECT_EQ("0", presencetest::xpath(body, "count(//*[local-name()='timestamp' or local-name()='contact'])")) << body;
  EXPECT_EQ("hi", presencetest::xpath(body, "string(//*[local-name()='person']/*[local-name()='note'])")) << body;
  EXPECT_EQ("Alice", str(m_publisher->getHardState()->getPersonTuple().getDisplayName()));

  // The same again is not published.
  EXPECT_FALSE(m_publisher->PublishHardState(presence("Alice", "hi").get(), m_identity, m_results.get()));
  // The cache holds the published state.
  struct stat info {};
  ASSERT_EQ(0, ::stat(HardStatePublisherImpl::cacheFilePath(SipUri("sip:alice@example.com")).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  SAL::SmartPtr<UserPresence> cached = m_publisher->loadCachedHardState(m_identity);
  ASSERT_TRUE(cached);
  EXPECT_EQ("hi", str(cached->getPersonTuple().getNote()));

  ASSERT_TRUE(m_publisher->DownloadHardState(m_identity, m_results.get()));
  ASSERT_TRUE(m_results->waitFor(2));
  EXPECT_EQ("get Alice/hi", m_results->events()[1]);
  EXPECT_TRUE(m_publisher->isDownloadedOnce());
  EXPECT_EQ(2u, m_server.requests().size());
}

TEST_F(HardStateTest, FailedDownloadsAreRetriedOnce) {
  m_server.script("GET", "perm-presence", 500);
  m_server.script("GET", "perm-presence", 500);
  testsupport::LogCapture log("sip.hard-state-listener-wrapper");
  ASSERT_TRUE(m_publisher->DownloadHardState(m_identity, m_results.get()));
  ASSERT_TRUE(m_results->waitFor(1));
  EXPECT_EQ(std::vector<std::string>{"failure"}, m_results->events());
  EXPECT_EQ(1, log->count("Failed to download hard state, retrying"));
  EXPECT_EQ(2u, m_server.requests().size());
  EXPECT_TRUE(m_publisher->isDownloadedOnce());

  // A document without person counts as a failure too.
  m_server.script("GET", "perm-presence", 200,
                  "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:alice@example.com\"/>");
  m_server.script("GET", "perm-presence", 500);
  ASSERT_TRUE(m_publisher->DownloadHardState(m_identity, m_results.get()));
  ASSERT_TRUE(m_results->waitFor(2));
  EXPECT_EQ("failure", m_results->events()[1]);
  EXPECT_EQ(4u, m_server.requests().size());
  EXPECT_EQ(2, log->count("Failed to download hard state, retrying"));
  EXPECT_EQ(1, log->count("did not contain <pdm:person> element"));
}

TEST_F(HardStateTest, MissingDocumentPublishesAnEmptyNote) {
  ASSERT_TRUE(m_publisher->DownloadHardState(m_identity, m_results.get()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_server.requests().size() == 2; }, 10000));
  const auto requests = m_server.requests();
  EXPECT_EQ("PUT", requests[1].method);
  EXPECT_NE(std::string::npos, requests[1].body.find("> </")) << requests[1].body;  // a note of one blank
  testsupport::waitUntil([&] { return false; }, 300);
  EXPECT_TRUE(m_results->events().empty());
}

TEST_F(HardStateTest, FailedPublicationIsReportedAsSuch) {
  for (int status : {500, 0}) {
    SCOPED_TRACE(status);
    m_server.script("PUT", "perm-presence", status);
    SAL::SmartPtr<Results> results = SAL::adopt(new Results);
    const std::string name = "Alice" + std::to_string(status);
    ASSERT_TRUE(m_publisher->PublishHardState(presence(name.c_str(), "hi").get(), m_identity, results.get()));
    ASSERT_TRUE(results->waitFor(1));
    EXPECT_EQ(std::vector<std::string>{"put failure"}, results->events());
    EXPECT_TRUE(m_publisher->getHardState()->getPersonTuple().getDisplayName().isEmpty());
  }
}

// A second publication goes out while the first one is still unanswered
// (the XCAP client sends them one after the other): each caller hears of the
// document it published, and once both are answered the known hard state and
// its cache file are the second document.
TEST_F(HardStateTest, OverlappingPublicationsKeepTheLastPublishedState) {
  SAL::ConfigurationStore::setInt("Client.PresenceCache", 1);
  xdmtest::HeldXcapPeer peer;
  m_xcap->setBaseURI(HttpUri(peer.root().c_str()));
  SAL::SmartPtr<Results> first = SAL::adopt(new Results);
  SAL::SmartPtr<Results> second = SAL::adopt(new Results);
  ASSERT_TRUE(m_publisher->PublishHardState(presence("Ann", "one").get(), m_identity, first.get()));
  ASSERT_FALSE(peer.takeRequest().empty());
  ASSERT_TRUE(m_publisher->PublishHardState(presence("Bea", "two").get(), m_identity, second.get()));
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(peer.answer(ok));
  ASSERT_TRUE(first->waitFor(1));
  ASSERT_FALSE(peer.takeRequest().empty());
  ASSERT_TRUE(peer.answer(ok));
  ASSERT_TRUE(second->waitFor(1));

  EXPECT_EQ(std::vector<std::string>{"put Ann"}, first->events());
  EXPECT_EQ(std::vector<std::string>{"put Bea"}, second->events());
  EXPECT_EQ("Bea", str(m_publisher->getHardState()->getPersonTuple().getDisplayName()));
  EXPECT_EQ("two", str(m_publisher->getHardState()->getPersonTuple().getNote()));
  SAL::SmartPtr<UserPresence> cached = m_publisher->loadCachedHardState(m_identity);
  ASSERT_TRUE(cached);
  EXPECT_EQ("two", str(cached->getPersonTuple().getNote()));
  // What is known is not published again.
  EXPECT_FALSE(m_publisher->PublishHardState(presence("Bea", "two").get(), m_identity, nullptr));
}

// The caller lets the publisher go (the presence manager's quit) while a
// request is under way: the answer that arrives afterwards still reaches the
// caller's listener, through a publisher that is still there. A failed
// download whose retry cannot go out any more (the publisher was shut down)
// is told as a failure.
TEST_F(HardStateTest, AnswerAfterThePublisherIsReleasedReachesTheListener) {
  const struct {
    const char* name;
    bool publish;
    std::string answer;
    const char* event;
  } cases[] = {
      {"publication", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "put Alice"},
      {"download", false, downloadAnswer(),
       "get /hi"},
      {"failed download", false, "HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\n\r\n", "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdmtest::HeldXcapPeer peer;
    SAL::SmartPtr<HardStatePublisherImpl> publisher;
    SAL::SmartPtr<Results> results;
    ASSERT_NO_FATAL_FAILURE(sendHeld(peer, c.publish, "hi", publisher, results));
    publisher->shutdown();
    publisher.clear();

    ASSERT_TRUE(peer.answer(c.answer));
    EXPECT_TRUE(results->waitFor(1));
    EXPECT_EQ(std::vector<std::string>{c.event}, results->events());
  }
}

// An application thread reads the known hard state while the answer to a
// publication or a download replaces it on the XCAP client's thread. The
// flags between the threads are relaxed on purpose: only the publisher's own
// locking may order the two sides, so ThreadSanitizer reports a read of the
// known hard state that takes no lock.
TEST_F(HardStateTest, KnownStateReadOnAnotherThreadWhileAnAnswerReplacesIt) {
  const struct {
    const char* name;
    bool publish;
    std::string answer;
    const char* event;
    const char* note;
  } cases[] = {
      {"publication", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "put Alice", "yo"},
      {"download", false, downloadAnswer(),
       "get /hi", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdmtest::HeldXcapPeer peer;
    SAL::SmartPtr<HardStatePublisherImpl> publisher;
    SAL::SmartPtr<Results> results;
    ASSERT_NO_FATAL_FAILURE(sendHeld(peer, c.publish, "yo", publisher, results));
    testsupport::RacingThread reader([&] {
      (void)publisher->getHardState();
    });
    ASSERT_TRUE(peer.answer(c.answer));
    const bool told = results->waitFor(1);
    reader.finish();
    ASSERT_TRUE(told);
    EXPECT_EQ(std::vector<std::string>{c.event}, results->events());
    EXPECT_EQ(c.note, str(publisher->getHardState()->getPersonTuple().getNote()));
    publisher->shutdown();
  }
}

}  // namespace
