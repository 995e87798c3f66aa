// The capabilities enabler with the presence manager of its client (virtual
// clock, the user's XDMS lists held in memory, OPTIONS going to a socket of
// the test that never answers): a contact that a background poll finds
// offering discovery by presence joins the anonymous-fetch list, and the
// presence parts of the manager's list subscriptions that the manager trusts
// reach the capability cache.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/XCAPClient.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

namespace {

using RCS::RcseCapabilitiesImpl;
using SAL::aString;
using SAL::ConfigurationStore;
namespace tags = RCS::tags;

constexpr int64_t kStart = 1000000;

std::string str(const aString& text) { return std::string(text.c_str(), size_t(text.getLength())); }

// The user's lists in memory: an added contact lands in its list at once.
class MemoryXdms : public SIP::PresenceXdmsClientImpl {
 public:
  explicit MemoryXdms(SIP::XCAPAuthenticatingClient* xcap) : SIP::PresenceXdmsClientImpl(xcap) {
    m_tree = SIP::BuddyListEntry::createRoot();
    for (const char* name : {"rcs", "rcs_blockedcontacts", "rcs_revokedcontacts", "rcse_anon_fetch"})
      m_tree->addChild(SIP::BuddyListEntry::createList(name));
  }
  SIP::BuddyListEntryPtr list(const char* name) { return m_tree->findList(name); }
  bool downloadContacts(SIP::IdentityPtr identity, SIP::DownloadContactsListener* listener, bool) override {
    if (listener) listener->onDownloadContactsSucceeded(identity, m_tree);
    return true;
  }
  SIP::BuddyListEntryPtr getResourceLists(const SIP::Uri&) override { return m_tree; }
  SIP::BuddyListEntryPtr loadCachedResourceList(const SIP::Uri&) override { return m_tree; }
  void addContact(SIP::IdentityPtr identity, const SIP::Uri& uri, SIP::BuddyListEntryPtr target,
                  SIP::AddContactListener* listener) override {
    added.push_back(str(uri.getAddress(true)) + " " + (target ? str(target->getName()) : std::string("-")));
    if (target) target->addEntry(uri);
    notifyListChanged(identity, uri, target);
    if (listener) listener->onAddContactSucceeded(identity, uri, target);
  }

  SIP::BuddyListEntryPtr m_tree;
  std::vector<std::string> added;
};

// A presence document of the contact with its open service tuples.
SIP::SimpleMessage pidfPart(const std::string& entity, std::initializer_list<const char*> services) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" entity=\"" +
      entity + "\">\n";
  int n = 0;
  for (const char* service : services)
    body += "<tuple id=\"t" + std::to_string(++n) +
            "\"><status><basic>open</basic></status><op:service-description><op:service-id>" + service +
            "</op:service-id><op:version>1.0</op:version></op:service-description></tuple>\n";
  body += "</presence>\n";
  SIP::SimpleMessage part;
  part.setHeader("Content-Type", "application/pidf+xml");
  part.setHeader("Content-ID", aString(("<" + entity + ">").c_str()));
  part.setBody(aString(body.c_str()), true);
  return part;
}

SAL::Array<aString> tagList(std::initializer_list<const char*> texts) {
  SAL::Array<aString> out;
  for (const char* text : texts) out.add(aString(text));
  return out;
}

class CapabilitiesWithPresenceLists : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RcseStack::StoreIMSI("001010123456789");
    ConfigurationStore::setInt("Client.Presence", 1);
    ConfigurationStore::setString("Presence.Mode", "rcs4");
    ConfigurationStore::setInt("Client.RLSSubscribe", 0);
    ConfigurationStore::setInt("Client.SubscribeDelay", 0);
    ConfigurationStore::setString("discovery_mechanism", "presence");
    RcseCapabilitiesImpl::installFactory();
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_client = SIP::SIPClientImpl::create("", m_timers.get());
    m_caps = dynamic_cast<RcseCapabilitiesImpl*>(m_client->getCapabilities().get());
    ASSERT_TRUE(m_caps);
    m_caps->init(nullptr);  // opens the cache

    // OPTIONS leave towards a socket of the test that never answers.
    ASSERT_NE(m_sink.port(), 0);
    SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(stack->setProxy(SIP::SipUri(aString::formatted("sip:127.0.0.1:%d", int(m_sink.port())))));
    m_identity = stack->createIdentity(SIP::SipUri("sip:+15550001@rcs.test"));
    m_identity->setRegistered(true);
    stack->setDefaultIdentityUri(m_identity->getUri());
    m_client->setIdentity(m_identity);

    SIP::XCAPClient::registerAuids();
    impl().getXcapClient()->setBaseURI(SIP::HttpUri("http://127.0.0.1:9/xcap-root"));
    m_xdms.attach(new MemoryXdms(dynamic_cast<SIP::XCAPAuthenticatingClient*>(impl().getXcapClient().get())));
    SAL::SmartPtr<SIP::PresenceManagerImpl> made;
    (new SIP::PresenceManagerImpl(made, &impl()))->release();
    m_manager = made;
    m_manager->setXdmsClient(m_xdms);
    m_manager->setCapabilities(m_caps);
    m_manager->init();
    impl().setPresenceManager(SIP::PresenceManagerPtr(m_manager.get()));
    // Registered: the manager downloads the lists into Ready, and queries may go out.
    impl().setState(SIP::CLIENT_REGISTERED);
    ASSERT_EQ(SIP::PRESENCE_READY, m_manager->getState());
  }
  void TearDown() override {
    if (m_manager) m_manager->quit();
    if (m_client) impl().setPresenceManager(SIP::PresenceManagerPtr());
    m_manager.clear();
    if (m_client) m_client->quit();
    m_client.clear();
    if (m_timers) m_timers->quit();
    ConfigurationStore::clear();
  }
  SIP::SIPClientImpl& impl() { return *static_cast<SIP::SIPClientImpl*>(m_client.get()); }
  SIP::Uri contact(const char* number) {
    return m_client->formatUri(SIP::SipUri(aString::formatted("sip:%s@rcs.test", number)));
  }
  // A subscription of the manager to one of its lists.
  SAL::SmartPtr<SIP::Subscription> listSubscription(const char* callId, SIP::SubscriptionListener* listener) {
    SAL::SmartPtr<SIP::Subscription> subscription;
    subscription.attach(new SIP::Subscription(m_identity, SIP::SipUri("sip:+15550001-anon@rcs.test"), "presence", "",
                                              callId, listener));
    subscription->setRLS(true);
    return subscription;
  }

  testsupport::TempDir m_root{"rcse-caps-lists"};
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_DEBUG};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity;
  RcseCapabilitiesImpl* m_caps = nullptr;
  SAL::SmartPtr<MemoryXdms> m_xdms;
  SAL::SmartPtr<SIP::PresenceManagerImpl> m_manager;
  testsupport::SilentUdpPort m_sink;
};

// An OPTIONS answer of a background poll that offers discovery by presence
// puts the contact into the anonymous-fetch list; once it is there its tags
// are stored again. Answers to explicit queries, answers without the tag and
// the user's own URI leave the lists alone.
TEST_F(CapabilitiesWithPresenceLists, PolledContactOfferingPresenceDiscoveryJoinsTheAnonymousFetchList) {
  const SIP::Uri dave = contact("+15550004");
  m_caps->addPollRequest(dave, 0, false);
  m_caps->runNextRequest();
  ASSERT_EQ(1, m_caps->pendingCount());
  m_caps->onServiceDiscovery(dave, tagList({tags::kIm, tags::kFt, tags::kDiscoveryPresence}), 0);
  EXPECT_EQ(std::vector<std::string>{str(dave.getAddress(true)) + " rcse_anon_fetch"}, m_xdms->added);
  EXPECT_TRUE(m_xdms->list("rcse_anon_fetch")->containsUri(dave, false));
  // Stored on the answer and again once the contact is in the list.
  const std::string stored = "storeCaps(): " + str(dave.getAddress(true)) + " caps 0x960 mask 0x0";
  int count = 0;
  for (const auto& line : m_log->lines()) count += line.second.find(stored) != std::string::npos;
  EXPECT_EQ(2, count);
  EXPECT_EQ(0x960u, m_caps->getCachedCapabilities(dave) & 0x960u);

  // An explicit query's answer (no background poll).
  m_caps->onServiceDiscovery(contact("+15550005"), tagList({tags::kIm, tags::kDiscoveryPresence}), 0);
  // A polled contact without the discovery tag.
  const SIP::Uri erin = contact("+15550006");
  m_caps->addPollRequest(erin, 0, false);
  m_caps->runNextRequest();
  m_caps->onServiceDiscovery(erin, tagList({tags::kIm}), 0);
  // The user's own URI.
  m_caps->addPollRequest(m_identity->getUri(), 0, false);
  m_caps->runNextRequest();
  m_caps->onServiceDiscovery(m_identity->getUri(), tagList({tags::kIm, tags::kDiscoveryPresence}), 0);
  EXPECT_EQ(1u, m_xdms->added.size());
}

// The manager hands a part of its list subscription to the enabler once it
// trusts the part's entity (an entry of the user's lists): the contact's
// capabilities reach the cache. A stranger's part reaches neither, and the
// enabler's own subscription still speaks only for what it asked about.
TEST_F(CapabilitiesWithPresenceLists, TrustedPartsOfTheManagersListSubscriptionReachTheCache) {
  const SIP::Uri dave = contact("+15550004");
  m_xdms->list("rcse_anon_fetch")->addEntry(dave);
  SAL::SmartPtr<SIP::Subscription> anonymous = listSubscription("call-anon", nullptr);
  const std::string daveText = str(dave.getAddress(true));
  m_manager->onRLSNotify(anonymous.get(), dave,
                         pidfPart(daveText, {"org.openmobilealliance:IM-session", "org.openmobilealliance:File-Transfer"}));
  EXPECT_EQ(0x860u, m_caps->getCachedCapabilities(dave) & 0x860u) << m_caps->getCachedCapabilities(dave);
  EXPECT_TRUE(m_manager->getUserPresence(dave));

  // Mallory is in no list of the user.
  const SIP::Uri mallory = contact("+15550009");
  const std::string malloryText = str(mallory.getAddress(true));
  m_manager->onRLSNotify(anonymous.get(), mallory, pidfPart(malloryText, {"org.openmobilealliance:IM-session"}));
  EXPECT_EQ(0u, m_caps->getCachedCapabilities(mallory));
  EXPECT_TRUE(m_log.contains("Entity " + malloryText + " is in no list of the user nor of the subscription, dropped"));

  // A subscription of the enabler's own (it is the subscription's listener)
  // to erin: a document about frank is not erin's.
  SAL::SmartPtr<SIP::Subscription> own;
  own.attach(new SIP::Subscription(m_identity, contact("+15550006"), "presence", "application/pidf+xml", "call-own",
                                   m_caps));
  const SIP::Uri frank = contact("+15550007");
  m_caps->onRLSNotify(own.get(), frank, pidfPart(str(frank.getAddress(true)), {"org.openmobilealliance:IM-session"}));
  EXPECT_EQ(0u, m_caps->getCachedCapabilities(frank));
  EXPECT_TRUE(m_log.contains("not asked for by sub id call-own; ignored"));
}

}  // namespace
