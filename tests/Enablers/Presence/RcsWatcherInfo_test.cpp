// The RCS watcher-info manager against the scripted XCAP server: the fixed
// rules provisioned and checked, permissions as list memberships changed one
// edit at a time, contacts that reject the user, and the hourly sweep of
// revoked watchers on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/RCSWatcherInfo.h"
#include "PresenceTestSupport.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/HttpTestSupport.h"
#include "SIP/Protocols/XCAPClient.h"
#include "SIP/Stack/SIPStack.h"
#include "XcapTestServer.h"
#include "XdmsTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using presencetest::str;
using SAL::aString;

// Drives the RCS watcher-info manager against a local XCAP server and compares two traces: the
// callbacks it makes, which Events stores as strings in order of arrival, and the requests the
// server received. The fixture connects the transport, the XCAP client, the SIP stack on a virtual
// clock, the list client and, last, the manager. A test normally calls download() first, since
// addTo() and the permission changes work on the cached lists. It then notes the current number of
// requests or events, acts, waits for the answers and looks at what was added.
class Events : public WatcherInfoHandler, public WatcherPermissionListener, public RejectedContactTarget {
 public:
  void onWatcherInfo(const Uri&, WatcherInfo*) override { add("winfo"); }
  void onWatcherRejected(const Uri&, const Uri& watcher) override { add("rejected " + str(watcher.getUriText())); }
  void onPresenceRulesLoaded(const Uri&, WatcherInfo*) override { add("loaded"); }
  void onPermissionsUpdated(const Uri&, WatcherInfo*) override { add("updated"); }
  void onPermissionsFailed(const Uri&, WatcherInfo*, const Uri& watcher) override {
    add("failed " + str(watcher.getUriText()));
  }
  void onContactRejected(const Uri& contact) override { add("forget " + str(contact.getUriText())); }
  // Returns a copy made under the lock, so a caller can walk through it while callbacks keep
  // appending.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events;
  }
  // The count includes events from earlier in the test, so a caller expecting new ones adds them
  // to the number already seen. Gives up after 15 seconds and returns false.
  bool waitFor(size_t n) {
    return testsupport::waitUntil([&] { return events().size() >= n; }, 15000);
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.push_back(e);
  }
  // Guards m_events: callbacks may append from another thread while the test thread polls in
  // waitFor().
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// The RLMI part of alice's "rcs" list telling bob's instance terminated for
// the reason.
// With a prefix, the RLMI namespace is bound to "r" and the elements carry
// it, the attributes none (as RFC 4662 defines them). Other declarations go
// on the list element before the RLMI one.
SimpleMessage rlmi(const char* reason, const char* prefix = "", const char* declarations = "") {
  const std::string p = *prefix ? std::string(prefix) + ":" : std::string();
  // With the prefix "r" this yields <r:list xmlns:r="...">; with an empty one the colon drops out
  // in both places and the result is <list xmlns="...">.
  const std::string body = std::string("<?xml version=\"1.0\"?><") + p + "list" + declarations + " xmlns" +
                           (*prefix ? ":" : "") + prefix +
                           "=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:alice_rcs@example.com\" version=\"1\" "
                           "fullState=\"true\"><" + p + "resource uri=\"sip:bob@example.com\"><" + p +
                           "instance id=\"1\" state=\"terminated\" reason=\"" + reason + "\"/></" + p +
                           "resource></" + p + "list>";
  SimpleMessage message;
  message.setHeader("Content-Type", "application/rlmi+xml");
  message.setBody(aString(body.c_str(), int(body.size())), true);
  return message;
}

// Start of the virtual clock in milliseconds. Timers are fired relative to it, whereas the ages of
// revoked entries in the sweep test are taken from SAL::Time.
const int64_t kStart = 1'700'000'000'000;

class RcsWatcherInfoTest : public httptest::TransportFixture {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    // Set before makeManager(), which expects an RCS manager to come out of the factory. Tests
    // change the mode later without building a new manager.
    SAL::ConfigurationStore::setString("Presence.Mode", "rcs");
    TransportFixture::SetUp();
    XCAPClient::registerAuids();
    ASSERT_GT(m_server.start(), 0) << m_server.describe();
    m_xcap.attach(new XCAPAuthenticatingClient(m_transport.get()));
    m_xcap->setBaseURI(HttpUri(m_server.root().c_str()));
    // Time on this clock moves when a test calls fireDueTimers(), so an hourly timer can be run
    // without waiting.
    m_clock = SAL::TimerManager::createVirtual(kStart);
    m_stack = SIPStackImpl::create(m_clock.get());
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_events.attach(new Events);
    m_recorder.attach(new xdmtest::Recorder);
    m_xdms = PresenceXdmsClientImpl::createInstance(m_transport.get(), m_xcap.get());
    // Comes last because the manager is built from the stack, the XCAP client and the list client
    // made above.
    makeManager();
  }
  // Takes things down in the reverse order of use: the manager first, since it works through the
  // list client and the stack; then the list client with its queued tasks dropped, so that none
  // starts a new request; then the XCAP client with its open requests cancelled. The stack quits
  // before the clock it was created on, and the transport goes last.
  void TearDown() override {
    if (m_manager) m_manager->reset();
    m_manager.clear();
    if (m_xdms) {
      m_xdms->dropTasks();
      m_xdms->reset();
    }
    m_xdms.clear();
    m_xcap->CancelAllRequests();
    m_xcap->quit();
    m_xcap.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    if (m_clock) m_clock->quit();
    m_clock.clear();
    TransportFixture::TearDown();
    SAL::ConfigurationStore::clear();
  }
  void makeManager() {
    if (m_manager) m_manager->reset();
    // The null argument stands where a subscription manager would go; without one,
    // subscribeToWatcherInfo() returns false in these tests.
    SAL::SmartPtr<WatcherInfoManager> manager =
        WatcherInfoManagerImpl::createInstance(m_stack.get(), nullptr, m_xcap.get(), m_xdms.get());
    // The factory returns the general type. The cast gives null for another kind of manager, which
    // the assertion below catches.
    m_manager = dynamic_cast<RCSWatcherInfoManager*>(manager.get());
    ASSERT_TRUE(m_manager);
  }
  // Fills the cached resource lists that addTo() looks up. A failed assertion in here leaves this
  // helper but not the calling test, which goes on with the failure recorded.
  void download() {
    const size_t before = m_recorder->events().size();
    m_xdms->downloadContacts(m_identity, m_recorder.get(), true);
    ASSERT_TRUE(m_recorder->waitFor(before + 1)) << m_server.describe();
    ASSERT_EQ("download ok", m_recorder->events().back());
  }
  // Adds entries to a list on the server and in the cached tree.
  void addTo(const char* list, const char* uri, BuddyListEntryPtr entry = nullptr) {
    // Counted before the edit is asked for, so the wait below is for the event of this edit and
    // not an earlier one.
    const size_t before = m_recorder->events().size();
    BuddyListEntryPtr target = m_xdms->getResourceLists(m_identity->getUri())->findList(list);
    ASSERT_TRUE(target) << list;
    // An entry is passed when it needs its own last-modified time, as revoked watchers do. In that
    // case the URI argument is unused and may be null.
    if (entry) m_xdms->addContact(m_identity, entry, target, m_recorder.get());
    else m_xdms->addContact(m_identity, SipUri(uri), target, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(before + 1));
  }
  // Sums up the requests from index `from` on as the method and the name of the list concerned,
  // for example "DELETE rcs". Callers pass the number of requests seen before the action under
  // test.
  std::vector<std::string> edits(size_t from) {
    std::vector<std::string> out;
    const auto all = m_server.requests();
    for (size_t i = from; i < all.size(); ++i) {
      const std::string& t = all[i].target;
      const size_t name = t.find("[@name=\"");
      // The searched text is 8 characters long, so name + 8 is where the list name starts, and it
      // ends at the next quote: [@name="rcs"] gives rcs. A target that names no list is kept
      // whole.
      out.push_back(all[i].method + " " + (name == std::string::npos ? t : t.substr(name + 8, t.find('"', name + 8) - name - 8)));
    }
    return out;
  }

  xdmtest::XcapTestServer m_server;
  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcap;
  SAL::SmartPtr<SAL::TimerManager> m_clock;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Events> m_events;
  SAL::SmartPtr<xdmtest::Recorder> m_recorder;
  SAL::SmartPtr<PresenceXdmsClientImpl> m_xdms;
  SAL::SmartPtr<RCSWatcherInfoManager> m_manager;
};

TEST_F(RcsWatcherInfoTest, ProvisionedRulesAreAcceptedAfterADownload) {
  download();
  m_manager->getOrCreateWatcherInfo(m_identity, m_events.get());
  const size_t before = m_server.requests().size();
  m_manager->provisionPresenceRules(m_identity, m_events.get());
  // Two callbacks belong to one provisioning: the permissions are reported as updated first, then
  // the rules as loaded.
  ASSERT_TRUE(m_events->waitFor(2)) << m_server.describe();
  EXPECT_EQ(std::vector<std::string>({"updated", "loaded"}), m_events->events());
  const auto put = m_server.requests()[before];
  EXPECT_EQ("PUT", put.method);
  EXPECT_EQ("/xcap-root/org.openmobilealliance.pres-rules/users/sip:alice@example.com/pres-rules", put.target);
  EXPECT_EQ("application/auth-policy+xml;charset=UTF-8", put.type);
  std::string ids;
  // XPath positions start at 1. The ids are joined in document order, so the comparison below
  // fixes the order of the six rules as well as their names.
  for (int i = 1; i <= 6; ++i)
    ids += presencetest::xpath(put.body, "string(//*[local-name()='rule'][" + std::to_string(i) + "]/@id)") + " ";
  EXPECT_EQ("wp_prs_allow_own rcs_allow_services_anonymous wp_prs_unlisted wp_prs_grantedcontacts "
            "wp_prs_blockedcontacts rcs_basic_spi_only_grantedcontacts ",
            ids);
  EXPECT_EQ("anonymous.invalid", presencetest::xpath(put.body, "string(//*[local-name()='many']/@domain)"));
  EXPECT_EQ("5", presencetest::xpath(put.body, "count(//*[local-name()='provide-unknown-attribute'])"));
  EXPECT_TRUE(m_manager->getWatcherInfo(SipUri("sip:alice@example.com"))->m_rulesLoaded);
}

TEST_F(RcsWatcherInfoTest, FetchedRulesAreCheckedAgainstTheOnesWeWrite) {
  download();
  m_manager->getOrCreateWatcherInfo(m_identity, nullptr);
  // Builds the rules for the current configuration on each call, so the result changes with the
  // keys set below. The unique_ptr frees the document that buildPresenceRules() hands over.
  auto document = [&]() {
    std::unique_ptr<TiXmlDocument> built(m_manager->buildPresenceRules(m_identity));
    aString text;
    SAL::XmlPrinter::print(text, *built);
    return str(text);
  };
  // Takes the path of fetched rules: the text is parsed anew and its names are normalised before
  // the manager compares it with the rules it would write itself.
  auto check = [&](const std::string& text) {
    TiXmlDocument parsed;
    EXPECT_TRUE(SAL::parseXmlDocument(parsed, aString(text.c_str(), int(text.size()))));
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.normalize(parsed);
    WatcherInfoPtr info = m_manager->getWatcherInfo(SipUri("sip:alice@example.com"));
    return m_manager->parsePresenceRules(m_identity, parsed, *info);
  };
  testsupport::LogCapture log("sip.watcherinfomanager.RCS");
  const std::string full = document();
  EXPECT_TRUE(check(full));

  SAL::ConfigurationStore::setInt("RCS.AllowServicesAnonymous", 0);
  EXPECT_EQ("5", presencetest::xpath(document(), "count(//*[local-name()='rule'])"));
  // The full text now holds one rule more than the manager would write. Such an extra rule is
  // logged and ignored and does not fail the check.
  EXPECT_TRUE(check(full));
  EXPECT_EQ(1, log->count("Found unknown rule 'rcs_allow_services_anonymous', ignoring"));
  // Switched back on so that the following checks expect six rules again.
  SAL::ConfigurationStore::setInt("RCS.AllowServicesAnonymous", 1);

  // Cuts the text where the last rule begins and closes the ruleset by hand. This relies on that
  // rule being the last one and on the printer's "cr" prefix.
  std::string withoutSpi = full.substr(0, full.find("<cr:rule id=\"rcs_basic_spi_only_grantedcontacts\"")) + "</cr:ruleset>";
  EXPECT_TRUE(check(withoutSpi));
  // The same text passes in mode "rcs" and fails in "rcs3", where the removed rule is required.
  // The mode is looked up during the check, so the manager need not be made again.
  SAL::ConfigurationStore::setString("Presence.Mode", "rcs3");
  EXPECT_FALSE(check(withoutSpi));
  EXPECT_EQ(1, log->count("Could not find 1 required rules (rcs_basic_spi_only_grantedcontacts)"));
  SAL::ConfigurationStore::setString("Presence.Mode", "rcs");

  std::string unlisted = full;
  const size_t at = unlisted.find(">confirm<");
  ASSERT_NE(std::string::npos, at);
  // The replaced text, with its angle brackets, is 9 characters long. The first "confirm" belongs
  // to the rule for unlisted watchers, and a known rule with other content fails the check, unlike
  // an unknown one.
  unlisted.replace(at, 9, ">allow<");
  EXPECT_FALSE(check(unlisted));
  EXPECT_EQ(1, log->count("Mismatch in rule 'wp_prs_unlisted'"));

  SAL::ConfigurationStore::setString("Presence.Mode", "rcs_polite");
  EXPECT_NE(std::string::npos, document().find(">polite-block<"));
  // The "_polite" ending alone does not decide: "rcs_polite" writes polite-block, while
  // "rcs3_polite" does not.
  SAL::ConfigurationStore::setString("Presence.Mode", "rcs3_polite");
  EXPECT_EQ(std::string::npos, document().find(">polite-block<"));
}

TEST_F(RcsWatcherInfoTest, BlockMovesTheWatcherOutOfItsListsOneEditAtATime) {
  SAL::ConfigurationStore::setString("Presence.Mode", "rcs4");
  download();
  addTo("rcs", "sip:bob@example.com");
  addTo("rcs_poll", "sip:bob@example.com");
  // Noted after the two additions so that their requests stay out of the comparison.
  const size_t before = m_server.requests().size();
  m_manager->getOrCreateWatcherInfo(m_identity, nullptr);
  m_manager->setWatcherPermission(m_identity, SipUri("sip:bob@example.com"), m_events.get(), WatcherPermission_Block);
  ASSERT_TRUE(m_events->waitFor(1)) << m_server.describe();
  EXPECT_EQ(std::vector<std::string>{"updated"}, m_events->events());
  // The watcher is put on the blocked list before it is taken off the others, so between these
  // edits there is no moment when it is on none of them.
  EXPECT_EQ(std::vector<std::string>({"PUT rcs_blockedcontacts", "DELETE rcs", "DELETE rcs_poll"}), edits(before));
  WatcherInfoPtr info = m_manager->getWatcherInfo(SipUri("sip:alice@example.com"));
  // The manager's own sets follow the server: the watcher is counted as blocked and has left the
  // allowed and polled sets.
  EXPECT_EQ(1, info->m_block.getSize());
  EXPECT_EQ(0, info->m_allow.getSize());
  EXPECT_EQ(0, info->m_poll.getSize());

  // Allow for a watcher already allowed and nowhere else: no edit.
  addTo("rcs", "sip:carol@example.com");
  const size_t now = m_server.requests().size();
  m_manager->setWatcherPermission(m_identity, SipUri("sip:carol@example.com"), m_events.get(), WatcherPermission_Allow);
  // The listener is told of success although nothing had to be sent; a caller can therefore wait
  // for its answer in both cases.
  ASSERT_TRUE(m_events->waitFor(2));
  EXPECT_EQ(now, m_server.requests().size());
  // Removing with AnonymousFetch is refused without a word to the listener.
  testsupport::LogCapture log("watcherinfo.setpermissions.delegate");
  m_manager->removeWatcherPermission(m_identity, SipUri("sip:carol@example.com"), m_events.get(),
                                     WatcherPermission_AnonymousFetch);
  EXPECT_EQ(1, log->count("Permission 70 not supported in this presence mode"));
  // Still the two events from the block and the allow above, so the refusal shows up in the log
  // and nowhere else.
  EXPECT_EQ(2u, m_events->events().size());
}

// Two permission changes for one watcher asked for while the list client is
// busy: the second is decided on the lists the first left, so the watcher
// ends in the list of the last permission only, on the server and in the
// cached lists.
TEST_F(RcsWatcherInfoTest, PermissionChangesAskedTogetherLeaveTheWatcherInOneList) {
  // Both orders are tried, so a manager that favoured one list, or kept the first request, would
  // fail one of the rounds.
  const struct {
    int32_t first, second;
    const char* list;
  } cases[] = {
      {WatcherPermission_Allow, WatcherPermission_Block, "rcs_blockedcontacts"},
      {WatcherPermission_Block, WatcherPermission_Allow, "rcs"},
  };
  const char* const lists[] = {"rcs", "rcs_blockedcontacts", "rcs_revokedcontacts"};
  download();
  m_manager->getOrCreateWatcherInfo(m_identity, nullptr);
  // The first round needs the watcher on the revoked list already, and the entry carries a
  // last-modified time as revoked ones do.
  BuddyListEntryPtr revoked = BuddyListEntry::createEntry(SipUri("sip:bob@example.com"), nullptr);
  revoked->touchLastModified();
  addTo("rcs_revokedcontacts", nullptr, revoked);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // Each round starts from the watcher revoked, and from nothing else.
    const size_t asked = m_events->events().size();
    m_manager->setWatcherPermission(m_identity, SipUri("sip:bob@example.com"), m_events.get(),
                                    WatcherPermission_Revoked);
    ASSERT_TRUE(m_events->waitFor(asked + 1));
    // The event can arrive while its task still counts as running. Waiting for an idle queue makes
    // sure that nothing from the reset is mixed into the round.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_xdms->runningTaskCount() == 0; }, 15000));
    const size_t seen = m_events->events().size();
    // An edit of another contact keeps the queue busy while both are asked.
    m_xdms->addContact(m_identity, SipUri("sip:carol@example.com"),
                       m_xdms->getResourceLists(m_identity->getUri())->findList("rcs"), nullptr);
    m_manager->setWatcherPermission(m_identity, SipUri("sip:bob@example.com"), m_events.get(), c.first);
    m_manager->setWatcherPermission(m_identity, SipUri("sip:bob@example.com"), m_events.get(), c.second);
    ASSERT_TRUE(m_events->waitFor(seen + 2)) << m_server.describe();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_xdms->runningTaskCount() == 0; }, 15000));
    const std::vector<std::string> told = m_events->events();
    // Both changes must report success. The extra parentheses keep the preprocessor from splitting
    // the macro argument at the comma inside the braces.
    EXPECT_EQ((std::vector<std::string>{"updated", "updated"}),
              std::vector<std::string>(told.begin() + long(seen), told.end()));
    // Held before download(), so that the lists as edited locally can be compared with those
    // fetched afresh from the server.
    BuddyListEntryPtr cached = m_xdms->getResourceLists(m_identity->getUri());
    download();
    for (BuddyListEntryPtr tree : {cached, m_xdms->getResourceLists(m_identity->getUri())}) {
      std::string holding;
      for (const char* list : lists)
        if (tree->findList(list)->containsUri(SipUri("sip:bob@example.com"), false)) holding += std::string(" ") + list;
      // Every list that holds the watcher is added to the string with a leading blank, so equality
      // means the expected list and no other.
      EXPECT_EQ(std::string(" ") + c.list, holding) << (tree == cached ? "cached" : "on the server");
    }
  }
}

TEST_F(RcsWatcherInfoTest, ContactRejectingTheUserLeavesTheSharingLists) {
  download();
  addTo("rcs", "sip:bob@example.com");
  m_manager->getOrCreateWatcherInfo(m_identity, m_events.get());
  const size_t before = m_server.requests().size();
  // A "deactivated" instance is not a rejection: no callback follows, and the single DELETE
  // expected at the end shows that it caused no edit either.
  m_manager->onRlmi(m_identity, rlmi("deactivated"), m_xdms.get(), static_cast<RejectedContactTarget*>(m_events.get()));
  EXPECT_TRUE(m_events->events().empty());
  m_manager->onRlmi(m_identity, rlmi("rejected"), m_xdms.get(), static_cast<RejectedContactTarget*>(m_events.get()));
  ASSERT_TRUE(m_events->waitFor(2));
  // The watcher-info handler hears of the rejection first, then the target is told to forget the
  // contact.
  EXPECT_EQ(std::vector<std::string>({"rejected sip:bob@example.com", "forget sip:bob@example.com"}),
            m_events->events());
  EXPECT_EQ(std::vector<std::string>({"DELETE rcs"}), edits(before));
  // edits() shows just the list name, so this makes sure that the DELETE addressed the one entry
  // and not the whole list.
  EXPECT_NE(std::string::npos, m_server.requests().back().target.find("entry[@uri=\"sip:bob@example.com\"]"));
}

// The same rejection in an RLMI part that binds its namespace to a prefix.
TEST_F(RcsWatcherInfoTest, RejectionReadsTheSameWithAnRlmiPrefix) {
  download();
  addTo("rcs", "sip:bob@example.com");
  m_manager->getOrCreateWatcherInfo(m_identity, m_events.get());
  const size_t before = m_server.requests().size();
  // The element names now read "r:list" and "r:resource", but callbacks and edits must be the same
  // as with the default namespace.
  m_manager->onRlmi(m_identity, rlmi("rejected", "r"), m_xdms.get(), static_cast<RejectedContactTarget*>(m_events.get()));
  ASSERT_TRUE(m_events->waitFor(2));
  EXPECT_EQ(std::vector<std::string>({"rejected sip:bob@example.com", "forget sip:bob@example.com"}),
            m_events->events());
  EXPECT_EQ(std::vector<std::string>({"DELETE rcs"}), edits(before));
}

// The same rejection when the RLMI part binds its namespace to a prefix and
// has another default namespace (for its extensions).
TEST_F(RcsWatcherInfoTest, RejectionReadsTheSameWithAnRlmiPrefixAndAnotherDefaultNamespace) {
  download();
  addTo("rcs", "sip:bob@example.com");
  m_manager->getOrCreateWatcherInfo(m_identity, m_events.get());
  const size_t before = m_server.requests().size();
  // The attributes have no prefix, so a foreign default namespace is in scope while they are read.
  // The uri, state and reason must still be found.
  m_manager->onRlmi(m_identity, rlmi("rejected", "r", " xmlns=\"urn:example:params:xml:ns:rlmi-ext\""), m_xdms.get(),
                    static_cast<RejectedContactTarget*>(m_events.get()));
  ASSERT_TRUE(m_events->waitFor(2));
  EXPECT_EQ(std::vector<std::string>({"rejected sip:bob@example.com", "forget sip:bob@example.com"}),
            m_events->events());
  EXPECT_EQ(std::vector<std::string>({"DELETE rcs"}), edits(before));
}

// The one told of a contact that rejected the user (the presence manager) is
// let go while the contact's removal is under way: it still hears of it when
// the removal is answered.
TEST_F(RcsWatcherInfoTest, RejectedContactIsToldAfterItsTargetWasLetGo) {
  class Target : public WatcherPermissionListener, public RejectedContactTarget {
   public:
    // The counter lives in the test and is held by reference, because the target itself may be
    // gone by the time the count is read.
    explicit Target(std::atomic<int>& told) : m_told(told) {}
    void onPresenceRulesLoaded(const Uri&, WatcherInfo*) override {}
    void onPermissionsUpdated(const Uri&, WatcherInfo*) override {}
    void onPermissionsFailed(const Uri&, WatcherInfo*, const Uri&) override {}
    void onContactRejected(const Uri&) override { ++m_told; }

   private:
    std::atomic<int>& m_told;
  };
  download();
  addTo("rcs", "sip:bob@example.com");
  xdmtest::HeldXcapPeer peer;
  // Changed after the list was downloaded and filled, since those steps need the answers of the
  // normal server. From here on requests go to the peer, which leaves them open until answer() is
  // called.
  m_xcap->setBaseURI(HttpUri(peer.root().c_str()));
  std::atomic<int> told{0};
  SAL::SmartPtr<Target> target = SAL::adopt(new Target(told));
  m_manager->onRlmi(m_identity, rlmi("rejected"), m_xdms.get(), static_cast<RejectedContactTarget*>(target.get()));
  // Returns once the removal has reached the peer, so the target is let go below while that
  // request is still unanswered.
  const std::string request = peer.takeRequest();
  EXPECT_EQ(0u, request.find("DELETE ")) << request;
  // Drops the test's own reference. The callback can still reach the target only if something in
  // the running removal keeps it alive.
  target.clear();

  ASSERT_TRUE(peer.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  // Waits for running and pending tasks alike, so the callback has had its chance before the count
  // is compared with exactly one.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return m_xdms->runningTaskCount() == 0 && m_xdms->pendingTaskCount() == 0; }, 15000));
  EXPECT_EQ(1, told.load());
}

TEST_F(RcsWatcherInfoTest, HourlySweepRemovesLongRevokedWatchers) {
  download();
  SAL::Timeval now;
  SAL::Time::getTimeOfDay(now);
  BuddyListEntryPtr old = BuddyListEntry::createEntry(SipUri("sip:old@example.com"), nullptr);
  // One second past seven days: 7 * 86400 + 1 = 604801 s. Together with the six-day entry below,
  // which must stay, this places the limit between the two ages.
  old->setLastModified(SAL::Timeval(now.tv_sec - 7 * 86400 - 1, now.tv_usec));
  BuddyListEntryPtr recent = BuddyListEntry::createEntry(SipUri("sip:recent@example.com"), nullptr);
  recent->setLastModified(SAL::Timeval(now.tv_sec - 6 * 86400, now.tv_usec));
  addTo("rcs_revokedcontacts", nullptr, old);
  addTo("rcs_revokedcontacts", nullptr, recent);
  // The identity of the sweep is the one of the last watcher-info subscription.
  EXPECT_FALSE(m_manager->subscribeToWatcherInfo(m_identity, m_events.get()));  // no subscription manager here
  m_manager->getOrCreateWatcherInfo(m_identity, nullptr);
  const size_t before = m_server.requests().size();
  MessagePtr none;
  // A successful subscription arms the sweep timer; the arguments play no part here and are null.
  m_manager->onSubscribeSuccessful(nullptr, none, none);
  // The first sweep is due 100 ms after the clock's start, so at 99 ms nothing may be sent.
  m_clock->fireDueTimers(kStart + 99);
  EXPECT_EQ(before, m_server.requests().size());
  m_clock->fireDueTimers(kStart + 100);
  // Firing the timer starts the removal but does not wait for it, hence the polling first for the
  // request and then for an idle queue.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_server.requests().size() > before; }, 10000));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_xdms->runningTaskCount() == 0; }, 10000));
  // A single DELETE, so the six-day-old entry was left in place; the next check confirms which one
  // went.
  EXPECT_EQ(std::vector<std::string>({"DELETE rcs_revokedcontacts"}), edits(before));
  EXPECT_NE(std::string::npos, m_server.requests().back().target.find("sip:old@example.com"));
  // The next sweep comes an hour later.
  EXPECT_EQ(1, m_clock->getTimerCount());
  m_manager->onSubscribeSuccessful(nullptr, none, none);  // armed already: unchanged
  // A second success must not add another timer, or the sweeps would multiply with each renewed
  // subscription.
  EXPECT_EQ(1, m_clock->getTimerCount());
}

TEST_F(RcsWatcherInfoTest, TasksQueuedFromTwoThreadsWhileAnswersAndSweepsRun) {
  download();
  EXPECT_FALSE(m_manager->subscribeToWatcherInfo(m_identity, m_events.get()));  // the sweep's identity
  m_manager->getOrCreateWatcherInfo(m_identity, nullptr);
  MessagePtr none;
  m_manager->onSubscribeSuccessful(nullptr, none, none);
  // Both lists are looked up before the threads start, so the threads share nothing but the
  // client, the identity and the recorder.
  BuddyListEntryPtr rcs = m_xdms->getResourceLists(m_identity->getUri())->findList("rcs");
  BuddyListEntryPtr revoked = m_xdms->getResourceLists(m_identity->getUri())->findList("rcs_revokedcontacts");
  const int perThread = 6;
  // Run by both threads, with different prefixes so that no two contacts are the same: a0 to a5
  // for one list and b0 to b5 for the other.
  auto queue = [&](const char* prefix, BuddyListEntryPtr list) {
    for (int i = 0; i < perThread; ++i)
      m_xdms->addContact(m_identity, SipUri(aString::formatted("sip:%s%d@example.com", prefix, i)), list,
                         m_recorder.get());
  };
  const size_t before = m_recorder->events().size();
  std::thread first(queue, "a", rcs);
  std::thread second(queue, "b", revoked);
  // Fires the first sweep at 100 ms and then one for each further hour, 20 in all, while the
  // threads are still queueing edits. The sweeps work on the revoked list that the second thread
  // fills.
  for (int hour = 0; hour < 20; ++hour) m_clock->fireDueTimers(kStart + 100 + int64_t(hour) * 3600 * 1000);
  // Joined before the next assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  first.join();
  second.join();
  // Each of the 2 * 6 additions reports one event, so 12 more than before means that none was lost
  // between the threads and the sweeps.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return m_recorder->events().size() >= before + 2 * perThread; }, 20000));
  int added = 0;
  // rfind() with position 0 tests for a leading "add ok", so the earlier download event and failed
  // additions are not counted.
  for (const std::string& e : m_recorder->events())
    if (e.rfind("add ok", 0) == 0) ++added;
  EXPECT_EQ(2 * perThread, added);
  EXPECT_EQ(0, m_xdms->runningTaskCount());
  // The cached list must hold the six contacts of the first thread, so no concurrent edit was
  // dropped or applied twice.
  EXPECT_EQ(perThread, rcs->getChildCount());
}

}  // namespace
