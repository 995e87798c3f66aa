// A presence document built here goes through kamailio's presence server
// (presence and presence_xml with force_active, on SQLite) and comes back:
// published with the publisher it gets 200 with an entity tag, and the NOTIFY
// of our own subscription reads back with the same services, status and
// capabilities. One kamailio serves the suite, on a free loopback port.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/Publisher.h"
#include "SIP/UA/Subscription.h"
#include "KamailioPresenceServer.h"
#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/SipOptions.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using SAL::aString;
using testsupport::ExternalProgram;

// Each test publishes a document, waits for the answer, subscribes, and then checks the document
// parsed from a NOTIFY. The callbacks arrive on another thread, so Peer records what they bring
// under a lock, and the test polls Peer's copies through waitUntil instead of being called back.
// The fixture builds a new stack, publisher and subscription manager for each test, while the
// server and its state last for the suite. The tests therefore publish for different users, alice
// and carol, and each waits for its own number of tuples.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Publication outcomes and the documents NOTIFYs brought: socket-queue
// thread in, test thread out.
class Peer : public PublicationListener, public SubscriptionListener {
 public:
  // Stored as status code, space, entity tag, for instance "200 " followed by the tag. The tests
  // split the text at that fixed position, so a change of format here must be matched there.
  void onPublishSuccessful(SAL::SmartPtr<Publication>, MessagePtr& response, MessagePtr&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_published.push_back(std::to_string(response->getStatusCode()) + " " + str(response->getHeader("SIP-ETag")));
  }
  void onPublishFailed(SAL::SmartPtr<Publication>, MessagePtr& response, MessagePtr&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // A failure is recorded in the same list, with 0 when there is no response. The wait for an
    // outcome then ends at once, and the check on the first four characters sees "fail" instead of
    // "200 ".
    m_published.push_back("failed " + std::to_string(response ? response->getStatusCode() : 0));
  }
  void onSubscribeSuccessful(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscribeFailed(Subscription*, MessagePtr& response, MessagePtr&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_failures.push_back(response ? response->getStatusCode() : 0);
  }
  void onSubscriptionTerminated(Subscription*, MessagePtr&) override {}
  void onNotify(Subscription*, MessagePtr& notify) override {
    // A NOTIFY without a body says nothing about the document, so one read earlier stays in place.
    if (!notify || notify->getWireBody().isEmpty()) return;
    SAL::SmartPtr<UserPresence> document;
    // Created with an empty URI, so the entity the tests check has to come from the NOTIFY and not
    // from this call.
    UserPresence::createInstance(document, SipUri());
    // Parsing works on a local object before the lock is taken; the test thread can't see a
    // half-read document.
    const bool read = document->parseNotify(*notify);
    std::lock_guard<std::mutex> lock(m_lock);
    // The raw body is kept even when parsing failed, so that describe() can show what could not be
    // read.
    m_bodies.push_back(str(notify->getWireBody()));
    if (read) m_document = document;
  }
  void onRLSNotify(Subscription*, const Uri&, const SimpleMessage&) override {}
  void onRLMINotify(Subscription*, const SimpleMessage&) override {}

  std::vector<std::string> published() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_published;
  }
  // A later NOTIFY replaces the pointer with a new object, so a document handed out here isn't
  // refilled while the test reads it.
  SAL::SmartPtr<UserPresence> document() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_document;
  }
  // Reads the members directly: calling published() or document() from here would lock the
  // non-recursive mutex a second time.
  std::string describe() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s = "published:";
    for (const auto& p : m_published) s += " [" + p + "]";
    s += "\nsubscribe failures:";
    for (int f : m_failures) s += " " + std::to_string(f);
    for (const auto& b : m_bodies) s += "\nNOTIFY body: " + b;
    return s;
  }

 private:
  // Guards the four members below, which both threads use.
  std::mutex m_lock;
  std::vector<std::string> m_published;
  std::vector<int> m_failures;
  std::vector<std::string> m_bodies;
  SAL::SmartPtr<UserPresence> m_document;
};

class PresenceKamailio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_kamailio = new presencetest::KamailioPresenceServer;
    presencetest::KamailioPresenceOptions options;
    // Port 0 stands for a failed start. It is checked in SetUp, so each test fails with the
    // server's own description.
    s_port = s_kamailio->start(options);
  }
  static void TearDownTestSuite() {
    if (s_kamailio) s_kamailio->stop();
    delete s_kamailio;
    s_kamailio = nullptr;
  }

  void SetUp() override {
    SAL::ConfigurationStore::clear();
    ASSERT_NE(s_port, 0) << (s_kamailio ? s_kamailio->describe() : std::string());
    m_stack = SIPStackImpl::create(nullptr);
    // Must come before forceLocalAddress, which needs the local port the transport was given.
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", s_port))));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    // Set by hand, since the fixture sends no REGISTER of its own.
    m_identity->setRegistered(true);
    m_peer.attach(new Peer);
    m_publisher = Publisher::create(m_stack.get());
    m_publisher->setListener(m_peer.get());
    m_subscriptions = SubscriptionManager::create(m_stack.get());
  }

  // Also runs when an assertion ended SetUp early, hence the null checks. Subscriptions and
  // publisher quit before the stack they were created on. The listener m_peer isn't cleared here,
  // so it outlives all three.
  void TearDown() override {
    if (m_subscriptions) m_subscriptions->quit();
    m_subscriptions.clear();
    if (m_publisher) m_publisher->quit();
    m_publisher.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    SAL::ConfigurationStore::clear();
  }

  static presencetest::KamailioPresenceServer* s_kamailio;
  static int s_port;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Peer> m_peer;
  SAL::SmartPtr<Publisher> m_publisher;
  SAL::SmartPtr<SubscriptionManager> m_subscriptions;
};

presencetest::KamailioPresenceServer* PresenceKamailio::s_kamailio = nullptr;
int PresenceKamailio::s_port = 0;

TEST_F(PresenceKamailio, PublishedDocumentComesBackInTheNotify) {
  const SipUri alice("sip:alice@example.com");
  SAL::SmartPtr<UserPresence> own;
  UserPresence::createInstance(own, alice);
  // One table drives both the building and the checking. The last row differs in being closed and
  // in offering video without audio, so a mixed-up status or capability shows.
  const struct {
    const char* id;
    int status;
    bool audio, video;
  } services[] = {
      {"org.openmobilealliance:IM-session", PRESENCE_BASIC_OPEN, false, false},
      {"org.openmobilealliance:File-Transfer", PRESENCE_BASIC_OPEN, false, false},
      {"org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel", PRESENCE_BASIC_OPEN, true, true},
      {"org.gsma.videoshare", PRESENCE_BASIC_CLOSED, false, true},
  };
  for (const auto& s : services) {
    ServiceTuple* tuple = own->getOrCreateServiceTuple(s.id);
    tuple->setStatus(s.status);
    tuple->setServiceCapability("audio", s.audio);
    tuple->setServiceCapability("video", s.video);
    tuple->addSupportedDuplex(DUPLEX_FULL);
    tuple->setContact(alice);
  }
  own->getPersonTuple().setNote("in a meeting");
  aString body;
  own->toString(body);

  auto publication = m_publisher->getPublication(m_identity, alice, "presence", 600, true);
  ASSERT_TRUE(publication);
  ASSERT_TRUE(m_publisher->publishBody(publication, body));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !m_peer->published().empty(); }, 10000))
      << m_peer->describe() << s_kamailio->describe();
  const std::string outcome = m_peer->published()[0];
  EXPECT_EQ(outcome.substr(0, 4), "200 ") << outcome;
  // "200 " alone is four characters, so a longer text means a tag followed.
  EXPECT_GT(outcome.size(), 4u) << "no SIP-ETag";

  // Sent only after the PUBLISH was answered, so the server already holds the document when the
  // subscription arrives.
  SubscriptionPtr subscription = m_subscriptions->Subscribe(m_identity, alice, "application/pidf+xml", "presence",
                                                            false, 600, m_peer.get(), false, nullptr);
  ASSERT_TRUE(subscription);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        auto document = m_peer->document();
        // A NOTIFY with fewer tuples doesn't end the wait; all four rows of the table must have
        // been read.
        return document && document->getServiceTupleCount() == 4;
      },
      10000))
      << m_peer->describe() << s_kamailio->describe();
  auto read = m_peer->document();
  EXPECT_EQ(str(read->getEntity().getAddress(true)), "sip:alice@example.com");
  for (const auto& s : services) {
    ServiceTuple* tuple = read->findServiceTuple(s.id);
    ASSERT_TRUE(tuple) << s.id;
    EXPECT_EQ(tuple->getStatus(), s.status) << s.id;
    ASSERT_TRUE(tuple->findServiceCapability("audio")) << s.id;
    EXPECT_EQ(tuple->findServiceCapability("audio")->isSupported(), s.audio) << s.id;
    EXPECT_EQ(tuple->findServiceCapability("video")->isSupported(), s.video) << s.id;
    // No version was set on the tuples above, so this checks the value used by default.
    EXPECT_EQ(tuple->getMajorVersion(), 1);
  }
  EXPECT_EQ(str(read->getPersonTuple().getNote()), "in a meeting");

  // Neither answer is awaited; TearDown follows directly.
  m_subscriptions->Unsubscribe(subscription);
  m_publisher->Unpublish(publication);
}

// Another client's document names its presentity by the "pres" URI, as PIDF
// asks; the server passes it on, and it is read as the sender's.
TEST_F(PresenceKamailio, DocumentNamingThePresURIIsRead) {
  const SipUri carol("sip:carol@example.com");
  SAL::SmartPtr<SIPStackIdentity> identity = m_stack->createIdentity(carol);
  identity->setRegistered(true);
  // Written by hand so that our own writer has no part in it. Its single tuple has a status, a
  // contact and a note, but no service description.
  const aString body(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:carol@example.com\">"
      "<tuple id=\"c1\"><status><basic>open</basic></status><contact>sip:carol@example.com</contact>"
      "<note>at the desk</note></tuple></presence>");
  auto publication = m_publisher->getPublication(identity, carol, "presence", 600, true);
  ASSERT_TRUE(publication);
  ASSERT_TRUE(m_publisher->publishBody(publication, body));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !m_peer->published().empty(); }, 10000))
      << m_peer->describe() << s_kamailio->describe();
  EXPECT_EQ(m_peer->published()[0].substr(0, 4), "200 ") << m_peer->describe();

  // Here alice watches carol, so the watcher and the publisher are different identities, unlike in
  // the test above.
  SubscriptionPtr subscription = m_subscriptions->Subscribe(m_identity, carol, "application/pidf+xml", "presence",
                                                            false, 600, m_peer.get(), false, nullptr);
  ASSERT_TRUE(subscription);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        auto document = m_peer->document();
        return document && document->getServiceTupleCount() == 1;
      },
      10000))
      << m_peer->describe() << s_kamailio->describe();
  auto read = m_peer->document();
  EXPECT_EQ(str(read->getEntity().getAddress(true)), "sip:carol@example.com");
  ServiceTuple* tuple = read->findServiceTuple("");
  ASSERT_TRUE(tuple);
  EXPECT_EQ(tuple->getStatus(), PRESENCE_BASIC_OPEN);

  m_subscriptions->Unsubscribe(subscription);
  m_publisher->Unpublish(publication);
}

}  // namespace
