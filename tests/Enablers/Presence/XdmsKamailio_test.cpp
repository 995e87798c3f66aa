// The XDMS list client and the hard-state publisher against kamailio's
// xcap_server: a first download provisions the lists and RLS services, an
// added contact is stored in the default list, and the hard state comes back
// as published.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/HardStatePublisher.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/HttpTestSupport.h"
#include "SIP/Protocols/XCAPClient.h"
#include "XdmsTestSupport.h"
#include "support/KamailioXcap.h"

namespace {

using namespace SIP;
using presencetest::str;
using xdmtest::Recorder;

// Turns each callback into one string, so a test can check both the kind and the order of results
// by index. The mutex lets a test poll events() while a callback is still appending.
class HardStateResults : public HardStateListener {
 public:
  void onGetHardState(UserPresence* document) override {
    add("get " + str(document->getPersonTuple().getDisplayName()) + "/" + str(document->getPersonTuple().getNote()));
  }
  void onHardStateFailure() override { add("failure"); }
  void onPutHardState(UserPresence*) override { add("put"); }
  void onPutHardStateFailure() override { add("put failure"); }
  // Returns a copy made under the lock, so callers can index the result while later callbacks
  // append.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.push_back(e);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// One server serves the whole suite, while the transport, clients and recorder are rebuilt for
// each test. Documents stored by one test can therefore still be on the server when the next one
// runs.
class XdmsKamailio : public httptest::TransportFixture {
 protected:
  static void SetUpTestSuite() {
    s_kamailio = new testsupport::KamailioXcap;
    s_kamailio->start();
  }
  static void TearDownTestSuite() {
    if (s_kamailio) s_kamailio->stop();
    delete s_kamailio;
    s_kamailio = nullptr;
  }
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setString("Presence.Mode", "rcs");
    // Stops here with the server's own description if it has no port. gtest still calls TearDown
    // after a fatal failure in SetUp, which is why TearDown checks m_client and m_xcap for null.
    ASSERT_NE(s_kamailio->port(), 0) << s_kamailio->describe();
    TransportFixture::SetUp();
    XCAPClient::registerAuids();
    m_xcap.attach(new XCAPAuthenticatingClient(m_transport.get()));
    m_xcap->setBaseURI(HttpUri(s_kamailio->root().c_str()));
    m_identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@example.com")));
    m_client = PresenceXdmsClientImpl::createInstance(m_transport.get(), m_xcap.get());
    m_recorder.attach(new Recorder);
  }
  // Takes things down in reverse order of creation: the list client uses m_xcap, and m_xcap uses
  // the transport, so each user is released before what it depends on.
  void TearDown() override {
    if (m_client) {
      m_client->dropTasks();
      m_client->reset();
    }
    m_client.clear();
    if (m_xcap) {
      m_xcap->CancelAllRequests();
      m_xcap->quit();
    }
    m_xcap.clear();
    TransportFixture::TearDown();
    SAL::ConfigurationStore::clear();
  }

  static testsupport::KamailioXcap* s_kamailio;
  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcap;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<PresenceXdmsClientImpl> m_client;
  SAL::SmartPtr<Recorder> m_recorder;
};

testsupport::KamailioXcap* XdmsKamailio::s_kamailio = nullptr;

TEST_F(XdmsKamailio, FirstDownloadProvisionsAndAddedContactIsStored) {
  m_client->downloadContacts(m_identity, m_recorder.get(), true);
  // waitFor takes the total number of events since SetUp, not the number of new ones, so the event
  // awaited by waitFor(n) is at index n - 1.
  ASSERT_TRUE(m_recorder->waitFor(1)) << s_kamailio->describe();
  ASSERT_EQ("download ok", m_recorder->events()[0]) << s_kamailio->describe();
  BuddyListEntryPtr tree = m_recorder->tree();
  ASSERT_TRUE(tree);
  std::string order;
  for (int i = 0; i < tree->getChildCount(); ++i) order += str(tree->getChild(i)->getName()) + " ";
  EXPECT_EQ("rcs oma_buddylist oma_grantedcontacts oma_blockedcontacts rcs_blockedcontacts rcs_revokedcontacts ", order);
  // The query covers the whole table, so any other document stored earlier by a test sharing this
  // server would change the result.
  EXPECT_EQ("4\n8\n", s_kamailio->query("SELECT doc_type FROM xcap ORDER BY doc_type;"));
  const std::string services = s_kamailio->query("SELECT doc FROM xcap WHERE doc_type=8;");
  EXPECT_EQ("sip:alice_rcs@example.com", presencetest::xpath(services, "string(//*[local-name()='service']/@uri)"))
      << services;
  // The service refers to the list by URL instead of repeating its members. The escaped tail
  // decodes to list[@name="rcs"], with the brackets, equals sign and quotes percent-encoded and
  // the @ left as it is.
  EXPECT_EQ(s_kamailio->root() +
                "resource-lists/users/sip:alice@example.com/index/~~/resource-lists/list%5B@name%3D%22rcs%22%5D",
            presencetest::xpath(services, "string(//*[local-name()='resource-list'])"))
      << services;

  m_client->addContact(m_identity, SipUri("sip:bob@example.com"), nullptr, m_recorder.get());
  ASSERT_TRUE(m_recorder->waitFor(2));
  EXPECT_EQ("add ok sip:bob@example.com rcs", m_recorder->events()[1]);
  // Downloads again so that bob is looked up in a tree fetched after the add, not merely reported
  // by the add callback.
  m_client->downloadContacts(m_identity, m_recorder.get(), true);
  ASSERT_TRUE(m_recorder->waitFor(3));
  EXPECT_EQ("download ok", m_recorder->events()[2]);
  BuddyListEntryPtr rcs = m_recorder->tree()->findList("rcs");
  ASSERT_TRUE(rcs);
  BuddyListEntryPtr bob = rcs->findEntry(SipUri("sip:bob@example.com"));
  ASSERT_TRUE(bob);
  EXPECT_EQ("bob", str(bob->getDisplayName()));
}

// A contact whose URI carries parameters (a number with user=phone) is put
// under the node selector of its own uri attribute: the server stores one
// element, adding it again replaces that element, and one delete removes it
// from the server and the cached list.
TEST_F(XdmsKamailio, ContactWithUriParametersIsAddedOnceAndDeleted) {
  const SipUri contact("sip:+447700900123@example.com;user=phone");
  const std::string text = str(contact.getUriText());
  // Reads the server's database, not the client's cache, and gives "matching of total": "1 of 4"
  // means one rcs entry with exactly this URI among four entries in all lists.
  auto entriesOnServer = [&] {
    const std::string lists = s_kamailio->query("SELECT doc FROM xcap WHERE doc_type=4;");
    return presencetest::xpath(lists, "count(//*[local-name()='list'][@name='rcs']/*[local-name()='entry'][@uri='" +
                                          text + "'])") +
           " of " + presencetest::xpath(lists, "count(//*[local-name()='entry'])");
  };
  m_client->downloadContacts(m_identity, m_recorder.get(), true);
  ASSERT_TRUE(m_recorder->waitFor(1)) << s_kamailio->describe();
  ASSERT_EQ("download ok", m_recorder->events()[0]) << s_kamailio->describe();
  const std::string before = entriesOnServer();
  ASSERT_EQ("0", before.substr(0, 1)) << before;
  // Skips the five characters of "0 of ", which is valid only because the assertion above fixed
  // the first count at a single digit. "0 of 3" gives 3.
  const int others = std::stoi(before.substr(5));

  // Both rounds expect the same counts. A duplicate in the second round would raise the total to
  // others + 2, and an entry stored under another spelling of the URI would leave the first count
  // at 0.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Taken before the request, this is both the base for the wait and the index of the new event.
    // In the first round it is 1, so the test waits for two events and reads events()[1].
    const size_t seen = m_recorder->events().size();
    m_client->addContact(m_identity, contact, nullptr, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(seen + 1));
    EXPECT_EQ("add ok " + text + " rcs", m_recorder->events()[seen]);
    EXPECT_EQ("1 of " + std::to_string(others + 1), entriesOnServer());
  }
  int held = 0;
  BuddyListEntryPtr rcs = m_client->getDefaultList(m_identity->getUri());
  ASSERT_TRUE(rcs);
  // Counts every match because findEntry would succeed even if the cached list held the contact
  // twice.
  for (int i = 0; i < rcs->getChildCount(); ++i) held += rcs->getChild(i)->matchesUri(contact) ? 1 : 0;
  EXPECT_EQ(1, held);

  const size_t seen = m_recorder->events().size();
  m_client->deleteContact(m_identity, contact, nullptr, m_recorder.get());
  ASSERT_TRUE(m_recorder->waitFor(seen + 1));
  EXPECT_EQ("delete ok " + text + " rcs", m_recorder->events()[seen]);
  // The total must fall back to its starting value, which shows that the delete took away this
  // entry and no other.
  EXPECT_EQ("0 of " + std::to_string(others), entriesOnServer());
  EXPECT_FALSE(m_client->getDefaultList(m_identity->getUri())->findEntry(contact));
}

TEST_F(XdmsKamailio, HardStateComesBackAsPublished) {
  SAL::SmartPtr<HardStatePublisherImpl> publisher = HardStatePublisherImpl::createInstance(nullptr, m_xcap.get());
  SAL::SmartPtr<HardStateResults> results = SAL::adopt(new HardStateResults);
  SAL::SmartPtr<UserPresence> alice;
  UserPresence::createInstance(alice, SipUri("sip:alice@example.com"));
  alice->getPersonTuple().setDisplayName("Alice");
  alice->getPersonTuple().setNote("hi");
  ASSERT_TRUE(publisher->PublishHardState(alice.get(), m_identity, results.get()));
  // The download must not start until the put has been reported, or it could reach the server
  // before the document is stored.
  ASSERT_TRUE(testsupport::waitUntil([&] { return results->events().size() == 1; }, 15000));
  EXPECT_EQ("put", results->events()[0]) << s_kamailio->describe();
  ASSERT_TRUE(publisher->DownloadHardState(m_identity, results.get()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return results->events().size() == 2; }, 15000));
  EXPECT_EQ("get Alice/hi", results->events()[1]);
  // Shuts the publisher down while the listener and m_xcap still exist: results is released when
  // the test body ends, and m_xcap quits later in TearDown.
  publisher->shutdown();
}

}  // namespace
