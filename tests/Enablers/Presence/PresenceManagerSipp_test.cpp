// Spoofed presence from a sipp notifier: the manager of a registered client
// subscribes to bob through sipp, which answers and sends NOTIFYs whose
// documents name mallory (in no list) or alice herself before bob's own
// document: only bob's reaches the manager's table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/Sipp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::ConfigurationStore;

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// A list client that keeps one "rcs" list holding bob in memory. The manager's table is judged
// against this tree, so bob is a known contact and mallory is not.
class BobOnly : public PresenceXdmsClientImpl {
 public:
  explicit BobOnly(XCAPAuthenticatingClient* xcap) : PresenceXdmsClientImpl(xcap) {
    m_tree = BuddyListEntry::createRoot();
    BuddyListEntryPtr list = BuddyListEntry::createList("rcs");
    list->addEntry(SipUri("sip:bob@example.com"));
    m_tree->addChild(list);
  }
  // Calls the listener before returning, so the download is over within the caller's own call and
  // no XCAP request is made for it.
  bool downloadContacts(IdentityPtr identity, DownloadContactsListener* listener, bool) override {
    if (listener) listener->onDownloadContactsSucceeded(identity, m_tree);
    return true;
  }
  BuddyListEntryPtr getResourceLists(const Uri&) override { return m_tree; }
  BuddyListEntryPtr m_tree;
};

// The entity attribute names whose presence the document claims to be, independently of who sends
// the NOTIFY. Both arguments go in unescaped, so they must hold no XML special characters.
std::string pidf(const char* entity, const char* note) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                     "xmlns:pdm=\"urn:ietf:params:xml:ns:pidf:data-model\" entity=\"") +
         entity + "\"><pdm:person id=\"p1\"><pdm:note>" + note + "</pdm:note></pdm:person></presence>";
}

// One in-dialog NOTIFY and the wait for its 200. From and To are the SUBSCRIBE's swapped, since
// the notifier was the called side, and the tag must equal the one in the scenario's 200 OK or the
// client could not match the dialog. Callers pass a rising cseq, as SIP demands within a dialog.
std::string notify(int cseq, const std::string& body) {
  return "  <send><![CDATA[\nNOTIFY [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];"
         "branch=[branch]\nFrom:[$to];tag=[pid]notifier\nTo:[$from]\n[last_Call-ID:]\nCSeq: " +
         std::to_string(cseq) +
         " NOTIFY\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: presence\n"
         "Subscription-State: active;expires=3600\nContent-Type: application/pidf+xml\nContent-Length: [len]\n\n" +
         body + "\n]]></send>\n  <recv response=\"200\"/>\n";
}

// Takes the SUBSCRIBE, keeps what the NOTIFYs need and answers 200. From is kept whole, with the
// client's tag; To is cut at the first ";" so that the notifier's own tag can be appended; Contact
// is reduced to the bare URI, which becomes the NOTIFY's request URI.
const char kScenario[] =
    "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
    "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
    "      <ereg regexp=\"[^;]*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
    "      <ereg regexp=\"sip:[^>;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
    "    </action>\n  </recv>\n"
    "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]notifier\n[last_Call-ID:]\n"
    "[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port]>\nExpires: 3600\nContent-Length: 0\n\n]]></send>\n";

class PresenceManagerSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::setInt("Client.Presence", 1);
    // The scenario opens by expecting a SUBSCRIBE; a PUBLISH arriving at sipp would be an
    // unexpected message and fail it.
    ConfigurationStore::setInt("Client.Presence.Publish", 0);
    ConfigurationStore::setString("Presence.Mode", "rcs");
    // Without the list server the manager subscribes to bob directly, the single dialog the
    // scenario plays.
    ConfigurationStore::setInt("Client.RLSSubscribe", 0);
    m_clock = SAL::TimerManager::createVirtual(1000000);
  }
  void TearDown() override {
    // The client is null when start() failed before creating it. It quits ahead of the clock it
    // was created with.
    if (m_client) m_client->quit();
    m_client.clear();
    m_manager.clear();
    m_clock->quit();
    ConfigurationStore::clear();
  }
  // Starts sipp with the scenario, then brings up client and manager against its port. A failed
  // ASSERT only leaves this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& scenario) {
    m_port = testsupport::startSipp(m_sipp, std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                                                        "<scenario name=\"presence notifier\">\n") +
                                                scenario + "</scenario>\n");
    ASSERT_NE(m_port, 0) << m_sipp.describe();
    m_client = SIPClientImpl::create("001010000000001", m_clock.get());
    SAL::SmartPtr<SIPStack> stack = m_client->getStack();
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    stack->setTransportListener(&impl());
    // Needs the local port, hence after initializeTransport().
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", m_port))));
    m_identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    m_client->setIdentity(m_identity);
    XCAPClient::registerAuids();
    impl().getXcapClient()->setBaseURI(HttpUri("http://127.0.0.1:9/xcap-root"));
    SAL::SmartPtr<BobOnly> lists;
    lists.attach(new BobOnly(dynamic_cast<XCAPAuthenticatingClient*>(impl().getXcapClient().get())));
    (new PresenceManagerImpl(m_manager, &impl()))->release();
    // The list client is set before init(), and the manager is given to the client before the
    // state change below.
    m_manager->setXdmsClient(lists);
    m_manager->init();
    impl().setPresenceManager(m_manager);
    // Sets the state directly instead of registering, so sipp sees no REGISTER; the manager reacts
    // by fetching the lists and subscribing to bob.
    m_client->setState(CLIENT_REGISTERED);
  }
  SIPClientImpl& impl() { return *static_cast<SIPClientImpl*>(m_client.get()); }
  std::string peerLog() { return m_sipp.describe() + testsupport::readFile(m_sipp.dir().file("errors.log")); }

  testsupport::TempDir m_root{"rcse-presmgr-sipp"};
  testsupport::ExternalProgram m_sipp;
  int m_port = 0;
  SAL::SmartPtr<SAL::TimerManager> m_clock;
  SAL::SmartPtr<SIPClient> m_client;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<PresenceManagerImpl> m_manager;
};

// Bob's document comes last, and sipp sends each NOTIFY only after the previous one got its 200.
// Once bob's note shows up, both spoofed documents have been answered, so the checks that follow
// do not pass merely by running too early.
TEST_F(PresenceManagerSipp, SpoofedEntitiesChangeNothingAndBobsOwnDocumentCounts) {
  ASSERT_NO_FATAL_FAILURE(start(std::string(kScenario) + notify(1, pidf("sip:mallory@example.com", "spoofed")) +
                                notify(2, pidf("sip:alice@example.com", "owned")) +
                                notify(3, pidf("sip:bob@example.com", "at lunch"))));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        SAL::SmartPtr<UserPresence> bob = m_manager->getUserPresence(SipUri("sip:bob@example.com"));
        return bob && bob->getPersonTuple().getNote() == "at lunch";
      },
      10000))
      << peerLog();
  EXPECT_FALSE(m_manager->getUserPresence(SipUri("sip:mallory@example.com")));
  // Alice's own document keeps its empty note: "owned" came through bob's subscription.
  EXPECT_EQ("", str(m_manager->getLocalPresence()->getPersonTuple().getNote()));
  // Exit code 0 means the whole scenario ran: the documents that changed nothing were still
  // answered with 200.
  EXPECT_EQ(0, m_sipp.wait(10000)) << peerLog();
}

}  // namespace
