// Watcher information and the legacy watcher-info manager: watcherinfo
// bodies into records, pres-rules documents read and written, and the
// fetch, provisioning and change requests against the scripted XCAP server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Presence/impl/LegacyWatcherInfo.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/HttpTestSupport.h"
#include "SIP/Protocols/XCAPClient.h"
#include "XcapTestServer.h"
#include "support/LogCapture.h"
#include "support/RacingThread.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using presencetest::str;
using SAL::aString;

// Drives the legacy manager through both halves of its work: turning watcherinfo and rules
// documents into records and back, and sending GET and PUT requests to a scripted local server.
// The fixture builds an XCAP client on an HTTP transport, an identity for alice and a manager that
// has neither stack nor subscriptions. Callbacks become short strings in one list behind a mutex;
// tests wait for a number of them, then compare the strings and the request methods the server
// recorded. Configuration and default permission outlive a test, so the fixture sets them before
// and restores them after.
class Events : public WatcherInfoHandler, public WatcherPermissionListener {
 public:
  void onWatcherInfo(const Uri& owner, WatcherInfo*) override { add("winfo " + str(owner.getUriText())); }
  void onWatcherRejected(const Uri&, const Uri& watcher) override { add("rejected " + str(watcher.getUriText())); }
  void onPresenceRulesLoaded(const Uri&, WatcherInfo*) override { add("loaded"); }
  void onPermissionsUpdated(const Uri&, WatcherInfo*) override { add("updated"); }
  void onPermissionsFailed(const Uri&, WatcherInfo*, const Uri& watcher) override {
    add("failed " + str(watcher.getUriText()));
  }
  // Returns a copy taken under the lock, so callers can compare it while callbacks go on adding.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events;
  }
  // Counts from the creation of the object, not from the last call: a test that has waited for 2
  // events and expects two more waits for 4. Gives false if they have not come within 15 seconds.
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

std::string list(const SAL::Array<Uri>& uris) {
  std::string out;
  for (const Uri& uri : uris) out += (out.empty() ? "" : ",") + str(uri.getUriText());
  return out;
}

class WatcherInfoTest : public httptest::TransportFixture {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setString("Presence.Mode", "basic");
    setDefaultWatcherPermission(WatcherPermission_Confirm);
    TransportFixture::SetUp();
    XCAPClient::registerAuids();
    // The port must be there before the client gets its base URI, since root() below is the
    // address of the running server.
    ASSERT_GT(m_server.start(), 0) << m_server.describe();
    m_xcap.attach(new XCAPAuthenticatingClient(m_transport.get()));
    m_xcap->setBaseURI(HttpUri(m_server.root().c_str()));
    m_identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@example.com")));
    m_events.attach(new Events);
    makeManager();
  }
  // The manager lets go first, then the client drops its requests and quits, and only then does
  // the base class take down the transport the client was built on.
  void TearDown() override {
    if (m_manager) m_manager->reset();
    m_manager.clear();
    m_xcap->CancelAllRequests();
    m_xcap->quit();
    m_xcap.clear();
    TransportFixture::TearDown();
    setDefaultWatcherPermission(WatcherPermission_Confirm);
    SAL::ConfigurationStore::clear();
  }
  // Replaces the manager with one that has no records yet, while client and server stay. Loops
  // call it so that no pass sees the rules or watchers of the one before. The mode must be set in
  // the configuration beforehand. The cast is unchecked and holds only for modes in which the
  // factory returns the legacy manager.
  void makeManager() {
    if (m_manager) m_manager->reset();
    SAL::SmartPtr<WatcherInfoManager> manager =
        WatcherInfoManagerImpl::createInstance(nullptr, nullptr, m_xcap.get(), nullptr);
    m_manager = static_cast<LegacyWatcherInfoManager*>(manager.get());
  }
  std::string written(WatcherInfo& info) {
    // The caller owns the document that buildPresenceRules returns, so it is put into a unique_ptr
    // at once.
    std::unique_ptr<TiXmlDocument> document(m_manager->buildPresenceRules(info));
    aString out;
    SAL::XmlPrinter::print(out, *document);
    return str(out);
  }
  // Takes the same steps for each text: XML parse, namespace normalizing, reset of the record's
  // rules, then the manager's reader. The result tells whether the manager accepts the document; a
  // refused one can still leave values in the record, as the case "other without many" shows with
  // its default of block.
  bool parse(const std::string& text, WatcherInfo& info) {
    TiXmlDocument document;
    EXPECT_TRUE(SAL::parseXmlDocument(document, aString(text.c_str(), int(text.size()))));
    SAL::XmlNamespaceNormalizer normalizer;
    // Has to run before the rules are read: it is what lets documents with other prefixes for the
    // same namespaces come out alike.
    normalizer.normalize(document);
    info.resetPresenceRules();
    return m_manager->parsePresenceRules(m_identity, document, info);
  }
  // The methods of all requests since the server started, in order. Making a new manager does not
  // shorten the list, so the loops below remember its size and compare only what came after.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : m_server.requests()) out.push_back(r.method);
    return out;
  }

  xdmtest::XcapTestServer m_server;
  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcap;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Events> m_events;
  SAL::SmartPtr<LegacyWatcherInfoManager> m_manager;
};

TEST_F(WatcherInfoTest, PermissionTextsAndTheManagerByMode) {
  // Letter case does not matter when reading a permission. An unknown word and a null pointer both
  // give Invalid rather than the default.
  EXPECT_EQ(WatcherPermission_PoliteBlock, watcherPermissionFromText("Polite-Block"));
  EXPECT_EQ(WatcherPermission_Confirm, watcherPermissionFromText("CONFIRM"));
  EXPECT_EQ(WatcherPermission_Invalid, watcherPermissionFromText("deny"));
  EXPECT_EQ(WatcherPermission_Invalid, watcherPermissionFromText(nullptr));
  // The two conversions are not inverses: "CONFIRM" reads as Confirm, but Confirm is written as an
  // empty text.
  EXPECT_STREQ("", watcherPermissionToText(WatcherPermission_Confirm));
  SAL::ConfigurationStore::setString("Presence.Mode", "BASIC_ALLOW");
  // The mode takes effect when a manager is created, so the one from SetUp has to be replaced
  // after the change.
  makeManager();
  ASSERT_TRUE(m_manager);
  EXPECT_EQ(WatcherPermission_Allow, m_manager->getOrCreateWatcherInfo(m_identity, nullptr)->m_defaultPermission);
  // The default document then allows every other watcher.
  m_manager->provisionPresenceRules(m_identity, m_events.get());
  ASSERT_TRUE(m_events->waitFor(2));
  // Provisioning writes without fetching first, so the first request is already the PUT with the
  // default document.
  EXPECT_EQ("allow", presencetest::xpath(m_server.requests()[0].body, "string(//*[local-name()='sub-handling'])"));
}

TEST_F(WatcherInfoTest, WatcherInfoBodiesFillTheRecord) {
  // The record has to exist before any body is read: readWatcherInfo fills a known owner's record
  // and creates none, as the last check of this test shows.
  WatcherInfoPtr info = m_manager->getOrCreateWatcherInfo(m_identity, m_events.get());
  const std::string head = "<?xml version=\"1.0\"?><watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\" "
                           "version=\"0\" state=\"full\"><watcher-list resource=\"sip:alice@example.com\" "
                           "package=\"presence\">";
  const std::string tail = "</watcher-list></watcherinfo>";
  testsupport::LogCapture log("sip.watcherinfomanager");
  // The cases share one record and depend on their order. The count is the total in the record
  // after the body was read, not the number of watchers in that body: a body that cannot be read
  // still expects the 1 left by the case before. An empty warning means the log is not checked.
  struct Case {
    const char* name;
    std::string body;
    bool read;
    int count;
    const char* warning;
  } cases[] = {
      {"empty list", head + tail, true, 0, ""},
      {"two watchers, one without status",
       head + "<watcher id=\"1\" event=\"subscribe\" status=\"pending\" watcher=\"Bob\">sip:bob@example.com</watcher>"
              "<watcher id=\"2\" event=\"subscribe\">sip:carol@example.com</watcher>" + tail,
       true, 1, "Missing status attribute"},
      {"later status replaces, absent watcher stays",
       head + "<watcher id=\"3\" status=\"active\" display-name=\"X\">sip:BOB@example.com</watcher>"
              "<watcher id=\"4\" status=\"pending\"/>" + tail,
       true, 1, "Missing uri"},
      {"no watcher-list", "<watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\"/>", false, 1,
       "Missing watcher-list element"},
      {"not XML", "hello", false, 1, "Missing root element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a count of 1 means this body alone gave the warning.
    log.reset();
    WatcherInfoPtr read = m_manager->readWatcherInfo(SipUri("sip:alice@example.com"), aString(c.body.c_str()));
    EXPECT_EQ(c.read, bool(read));
    EXPECT_EQ(uint32_t(c.count), info->m_watchers.getCount());
    if (*c.warning) EXPECT_EQ(1, log->count(c.warning)) << log.all();
  }
  WatcherEntry bob;
  ASSERT_TRUE(info->m_watchers.lookup(SipUri("sip:bob@example.com"), bob));
  // The third body named the watcher as BOB, yet the lookup with bob finds a single entry whose
  // status went from pending to active. User names are thus matched without regard to case, and
  // the two unreadable bodies after it changed nothing.
  EXPECT_EQ("active", str(bob.m_status));
  EXPECT_EQ("", str(bob.m_uri.getDisplayName()));  // display-name is not the watcher attribute
  // The same body that was read for alice is refused for an owner who has no record.
  EXPECT_FALSE(m_manager->readWatcherInfo(SipUri("sip:nobody@example.com"), aString((head + tail).c_str())));
}

TEST_F(WatcherInfoTest, PresRulesDocumentsAreReadAndWritten) {
  const std::string head = "<ruleset xmlns=\"urn:ietf:params:xml:ns:common-policy\" "
                           "xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\" xmlns:op=\"urn:oma:xml:prs:pres-rules\">";
  const std::string other = "<rule id=\"other\"><conditions><identity><many/></identity></conditions>"
                            "<actions><pr:sub-handling>Confirm</pr:sub-handling></actions></rule>";
  // The action comes in as a whole element, so a case can pick its namespace by writing pr: or
  // op:. An empty watchers string gives an identity condition that names nobody.
  auto rule = [](const char* id, const char* sub, const char* watchers) {
    return std::string("<rule id=\"") + id + "\"><conditions><identity>" + watchers +
           "</identity></conditions><actions>" + sub + "</actions></rule>";
  };
  // The lists and the default permission are compared for refused documents too, because refusal
  // does not mean the record was left alone. A block rule is accepted with its action in the op
  // namespace, while the same namespace in the "other" rule leaves the default at Invalid.
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
    const char* allow;
    const char* block;
    int defaultPermission;
  } cases[] = {
      {"per-watcher rules in both namespaces",
       rule("allow", "<pr:sub-handling>allow</pr:sub-handling>", "<one id=\"sip:bob@example.com\"/>") +
           rule("block", "<op:sub-handling>block</op:sub-handling>",
                "<one id=\"sip:eve@example.com\"/><one id=\"sip:mal@example.com\"/>") +
           other,
       true, "sip:bob@example.com", "sip:eve@example.com,sip:mal@example.com", WatcherPermission_Confirm},
      {"all-services", rule("all-services", "<pr:sub-handling>allow</pr:sub-handling>", "") + other, false, "", "",
       WatcherPermission_Confirm},
      {"id in capitals", rule("Allow", "<pr:sub-handling>allow</pr:sub-handling>", "") + other, false, "", "",
       getDefaultWatcherPermission()},
      {"other in the OMA namespace",
       "<rule id=\"other\"><conditions><identity><many/></identity></conditions><actions><op:sub-handling>allow"
       "</op:sub-handling></actions></rule>",
       false, "", "", WatcherPermission_Invalid},
      {"other without many",
       "<rule id=\"other\"><conditions><identity/></conditions><actions><pr:sub-handling>block"
       "</pr:sub-handling></actions></rule>",
       false, "", "", WatcherPermission_Block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so no list can carry over from an earlier document.
    WatcherInfoImpl info{SipUri("sip:alice@example.com")};
    EXPECT_EQ(c.accepted, parse(head + c.body + "</ruleset>", info));
    EXPECT_EQ(c.allow, list(info.m_allow));
    EXPECT_EQ(c.block, list(info.m_block));
    EXPECT_EQ(c.defaultPermission, info.m_defaultPermission);
  }

  WatcherInfoImpl info{SipUri("sip:alice@example.com")};
  // With nobody allowed or blocked only the "other" rule is written; no empty allow or block rule
  // appears. The whole text is compared, so a change in attribute order or spacing shows up here
  // as well.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><ruleset xmlns=\"urn:ietf:params:xml:ns:common-policy\" "
      "xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\"><rule id=\"other\"><conditions><identity><many /></identity>"
      "</conditions><actions><pr:sub-handling>confirm</pr:sub-handling></actions></rule></ruleset>",
      written(info));
  info.m_block.add(SipUri("sip:eve@example.com;transport=tcp"));
  const std::string text = written(info);
  // The URI was added with transport=tcp but is stored without the parameter, so the rule names
  // the user and not one way of reaching them.
  EXPECT_EQ("sip:eve@example.com",
            presencetest::xpath(text, "string(//*[local-name()='rule'][@id='block']//*[local-name()='one']/@id)"));
  // The written block action is in the OMA namespace, unlike the confirm of the "other" rule
  // above, which is in the IETF one. The query asks for the namespace itself, so the prefix chosen
  // by the writer plays no part.
  EXPECT_EQ("block", presencetest::xpath(text, "string(//*[local-name()='rule'][@id='block']//*[local-name()="
                                               "'sub-handling' and namespace-uri()='urn:oma:xml:prs:pres-rules'])"));
  // What we write reads back.
  WatcherInfoImpl back{SipUri("sip:alice@example.com")};
  EXPECT_TRUE(parse(text, back));
  EXPECT_EQ("sip:eve@example.com", list(back.m_block));
}

// A watcherinfo document whose writer binds the namespace to a prefix, with
// no default namespace or another one for its extensions: the plain status
// and watcher attributes are read as in a document of the default namespace,
// and the watcher is not skipped as one without status.
TEST_F(WatcherInfoTest, WatcherInfoWithItsNamespaceUnderAPrefixIsRead) {
  const struct {
    const char* name;
    const char* declarations;
  } layouts[] = {
      {"no default namespace", ""},
      {"another default namespace", " xmlns=\"urn:example:params:xml:ns:watcherinfo-ext\""},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // A new manager starts without watchers, so the second layout cannot pass on the entry that
    // the first one left.
    makeManager();
    WatcherInfoPtr info = m_manager->getOrCreateWatcherInfo(m_identity, m_events.get());
    // Elements carry the wi prefix but attributes do not. In XML an attribute without a prefix is
    // in no namespace, whatever the default namespace is, so status and watcher are the same
    // attributes in both layouts.
    const std::string body = std::string("<?xml version=\"1.0\"?><wi:watcherinfo") + layout.declarations +
                             " xmlns:wi=\"urn:ietf:params:xml:ns:watcherinfo\" version=\"0\" state=\"full\">"
                             "<wi:watcher-list resource=\"sip:alice@example.com\" package=\"presence\">"
                             "<wi:watcher id=\"1\" event=\"subscribe\" status=\"pending\" watcher=\"Bob\">"
                             "sip:bob@example.com</wi:watcher></wi:watcher-list></wi:watcherinfo>";
    ASSERT_TRUE(m_manager->readWatcherInfo(SipUri("sip:alice@example.com"), aString(body.c_str())));
    WatcherEntry bob;
    ASSERT_TRUE(info->m_watchers.lookup(SipUri("sip:bob@example.com"), bob));
    EXPECT_EQ("pending", str(bob.m_status));
    // The display name comes from the watcher attribute.
    EXPECT_EQ("Bob", str(bob.m_uri.getDisplayName()));
  }
}

// The rules as another writer may store them: common-policy under a prefix
// with pres-rules as the default namespace (as RFC 5025 writes them), or no
// default namespace at all. They read as ours do, rather than being taken
// for a broken document that provisioning would overwrite.
TEST_F(WatcherInfoTest, PresRulesWithOtherPrefixesAreRead) {
  const struct {
    const char* name;
    const char* declarations;
    const char* pr;  // prefix of IETF pres-rules, "" for the default namespace
  } layouts[] = {
      {"pres-rules as default", " xmlns=\"urn:ietf:params:xml:ns:pres-rules\"", ""},
      {"no default namespace", " xmlns:p=\"urn:ietf:params:xml:ns:pres-rules\"", "p:"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string pr = layout.pr;
    // A null watcher makes the rule for everybody else, with many in place of one. The prefix is
    // pasted in front of the action, so "p:" gives p:sub-handling and an empty one gives plain
    // sub-handling in the default namespace.
    auto rule = [&](const char* id, const char* word, const char* watcher) {
      return std::string("<cp:rule id=\"") + id + "\"><cp:conditions><cp:identity>" +
             (watcher ? std::string("<cp:one id=\"") + watcher + "\"/>" : std::string("<cp:many/>")) +
             "</cp:identity></cp:conditions><cp:actions><" + pr + "sub-handling>" + word + "</" + pr +
             "sub-handling></cp:actions></cp:rule>";
    };
    const std::string text = std::string("<cp:ruleset") + layout.declarations +
                             " xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\">" +
                             rule("allow", "allow", "sip:bob@example.com") + rule("block", "block", "sip:eve@example.com") +
                             rule("other", "block", nullptr) + "</cp:ruleset>";
    WatcherInfoImpl info{SipUri("sip:alice@example.com")};
    EXPECT_TRUE(parse(text, info)) << text;
    EXPECT_EQ("sip:bob@example.com", list(info.m_allow));
    EXPECT_EQ("sip:eve@example.com", list(info.m_block));
    // The fixture's default is Confirm, so Block can only have come from the document's "other"
    // rule.
    EXPECT_EQ(WatcherPermission_Block, info.m_defaultPermission);
  }
}

TEST_F(WatcherInfoTest, MissingRulesAreProvisionedThenLoaded) {
  // The last argument turns on provisioning. The GET finds no rules, so the default document is
  // PUT, which gives "updated", and a second GET reads it back, which gives "loaded".
  m_manager->fetchPresenceRules(m_identity, m_events.get(), true);
  ASSERT_TRUE(m_events->waitFor(2)) << m_server.describe();
  EXPECT_EQ(std::vector<std::string>({"updated", "loaded"}), m_events->events());
  EXPECT_EQ(std::vector<std::string>({"GET", "PUT", "GET"}), lines());
  // Index 1 is the PUT between the two GETs.
  const auto put = m_server.requests()[1];
  EXPECT_EQ("/xcap-root/org.openmobilealliance.pres-rules/users/sip:alice@example.com/pres-rules", put.target);
  EXPECT_EQ("application/auth-policy+xml;charset=UTF-8", put.type);
  EXPECT_EQ("confirm", presencetest::xpath(put.body, "string(//*[local-name()='sub-handling'])"));
  EXPECT_TRUE(m_manager->getWatcherInfo(SipUri("sip:alice@example.com"))->m_rulesLoaded);

  // A block moves nothing else and writes one rule more; an Allow already set
  // sends nothing.
  m_manager->setWatcherPermission(m_identity, SipUri("sip:eve@example.com"), m_events.get(), WatcherPermission_Block);
  // Two events from the provisioning above plus "updated" and "loaded" for this change. The rules
  // are already loaded, so the change starts with its PUT and is followed by one GET, five
  // requests in all.
  ASSERT_TRUE(m_events->waitFor(4));
  EXPECT_EQ(std::vector<std::string>({"GET", "PUT", "GET", "PUT", "GET"}), lines());
  EXPECT_EQ("sip:eve@example.com",
            list(m_manager->getWatcherInfo(SipUri("sip:alice@example.com"))->m_block));
  // The same permission for the same watcher again: nothing would change, so the number of
  // requests stays at five.
  m_manager->setWatcherPermission(m_identity, SipUri("sip:eve@example.com"), m_events.get(), WatcherPermission_Block);
  EXPECT_EQ(5u, m_server.requests().size());
}

TEST_F(WatcherInfoTest, ChangeBeforeTheRulesAreLoadedFetchesThemFirst) {
  // The server holds a block rule the change must keep.
  m_server.script("GET", "pres-rules", 200,
                  "<ruleset xmlns=\"urn:ietf:params:xml:ns:common-policy\" xmlns:pr=\"urn:ietf:params:xml:ns:"
                  "pres-rules\"><rule id=\"block\"><conditions><identity><one id=\"sip:eve@example.com\"/></identity>"
                  "</conditions><actions><pr:sub-handling>block</pr:sub-handling></actions></rule><rule id=\"other\">"
                  "<conditions><identity><many/></identity></conditions><actions><pr:sub-handling>confirm"
                  "</pr:sub-handling></actions></rule></ruleset>");
  // Nothing has been loaded yet, so the manager has to GET the rules, add bob to them and only
  // then PUT the result. Writing from the empty record would drop eve from the server's document.
  m_manager->setWatcherPermission(m_identity, SipUri("sip:bob@example.com"), m_events.get(), WatcherPermission_Allow);
  ASSERT_TRUE(m_events->waitFor(1));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_server.requests().size() >= 2; }, 10000));
  const auto put = m_server.requests()[1];
  EXPECT_EQ("PUT", put.method);
  // Eve was never mentioned to the manager by the test, so finding her in the PUT shows that it
  // was built from the fetched rules.
  EXPECT_EQ("sip:eve@example.com",
            presencetest::xpath(put.body, "string(//*[local-name()='rule'][@id='block']//*[local-name()='one']/@id)"));
  EXPECT_EQ("sip:bob@example.com",
            presencetest::xpath(put.body, "string(//*[local-name()='rule'][@id='allow']//*[local-name()='one']/@id)"));
}

// A change asked for before the rules were loaded waits for their fetch:
// when that fetch fails (an error answer, a connection closed unanswered)
// the change is told as failed for its watcher, and nothing is written.
TEST_F(WatcherInfoTest, ChangeWhoseRulesCannotBeFetchedIsToldAsFailed) {
  // 500 is the error answer, 0 the connection closed without one.
  for (int status : {500, 0}) {
    SCOPED_TRACE(status);
    // Puts the manager back to rules not loaded, without which the change would not need the fetch
    // that is to fail.
    makeManager();
    const size_t before = m_server.requests().size();
    // Its own listener for each pass, because waitFor counts from the listener's creation and
    // would otherwise be met at once by the first pass.
    SAL::SmartPtr<Events> events = SAL::adopt(new Events);
    m_server.script("GET", "pres-rules", status);
    m_manager->setWatcherPermission(m_identity, SipUri("sip:bob@example.com"), events.get(), WatcherPermission_Block);
    ASSERT_TRUE(events->waitFor(1)) << m_server.describe();
    EXPECT_EQ(std::vector<std::string>({"failed sip:bob@example.com"}), events->events());
    const std::vector<std::string> sent = lines();
    // Skips the requests of earlier passes. A lone GET means that no PUT followed the failed
    // fetch.
    EXPECT_EQ(std::vector<std::string>({"GET"}), std::vector<std::string>(sent.begin() + long(before), sent.end()));
  }
}

// A 200 whose body is no document (cut short on the way, or empty) is a
// failed fetch like an error answer: the user's rules stay on the server,
// where the default document was written over them, and a waiting change
// is told as failed.
struct FetchWatch : Events {
  // Sets a flag instead of adding to the list, so events() stays free of fetch failures and a test
  // waits for the flag.
  void onPresenceRulesFetchFailed(const Uri&, WatcherInfo*) override { failed = true; }
  // Atomic because the callback sets it while the test is polling it.
  std::atomic<bool> failed{false};
};

TEST_F(WatcherInfoTest, RulesAnswerThatDoesNotParseWritesNothing) {
  const std::string rules =
      "<ruleset xmlns=\"urn:ietf:params:xml:ns:common-policy\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\">"
      "<rule id=\"block\"><conditions><identity><one id=\"sip:eve@example.com\"/></identity></conditions>"
      "<actions><pr:sub-handling>block</pr:sub-handling></actions></rule></ruleset>";
  // One pass with the first half of a valid document, one with no body at all, both under status
  // 200.
  for (const std::string& body : {rules.substr(0, rules.size() / 2), std::string()}) {
    SCOPED_TRACE(body);
    makeManager();
    const size_t before = m_server.requests().size();
    // Each pass sends two GETs, one for the permission change and one for the separate fetch, and
    // both must get the bad body.
    for (int answers = 0; answers < 2; ++answers) m_server.script("GET", "pres-rules", 200, body);
    SAL::SmartPtr<Events> events = SAL::adopt(new Events);
    m_manager->setWatcherPermission(m_identity, SipUri("sip:bob@example.com"), events.get(), WatcherPermission_Allow);
    ASSERT_TRUE(events->waitFor(1)) << m_server.describe();
    // The fetch of its own, with auto-provisioning, writes nothing either.
    SAL::SmartPtr<FetchWatch> fetch = SAL::adopt(new FetchWatch);
    m_manager->fetchPresenceRules(m_identity, fetch.get(), true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return fetch->failed.load(); }, 15000)) << m_server.describe();
    // Checked after the second fetch has failed as well, so the waiting change was told once and
    // not again.
    EXPECT_EQ(std::vector<std::string>({"failed sip:bob@example.com"}), events->events());
    const std::vector<std::string> sent = lines();
    EXPECT_EQ(std::vector<std::string>({"GET", "GET"}),
              std::vector<std::string>(sent.begin() + long(before), sent.end()));
    // The record exists by now, but a body that did not parse must not mark its rules as loaded;
    // later changes would otherwise be written without eve's block.
    EXPECT_FALSE(m_manager->getWatcherInfo(SipUri("sip:alice@example.com"))->m_rulesLoaded);
  }
}

TEST_F(WatcherInfoTest, FailedWritesReportAndFailedFetchesDoNot) {
  m_server.script("GET", "pres-rules", 500);
  // Provisioning is asked for here too, but it is meant for missing rules. A 500 does not say that
  // they are missing, so it triggers no write.
  m_manager->fetchPresenceRules(m_identity, m_events.get(), true);
  m_server.script("PUT", "pres-rules", 500);
  m_manager->provisionPresenceRules(m_identity, m_events.get());
  ASSERT_TRUE(m_events->waitFor(1));
  // Waits until the server has seen both the GET and the PUT, so that the comparison below covers
  // the two failures. Only the failed PUT leaves an event.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_server.requests().size() >= 2; }, 10000));
  EXPECT_EQ(std::vector<std::string>({"failed "}), m_events->events());  // no watcher: the whole document
}

// Another thread asks for the rules' URI (as an answer's re-provisioning
// does on the socket queue) while the manager is reset on the quitting
// thread. The flags between the threads are relaxed on purpose: only the
// manager's own locking may order the two sides, so ThreadSanitizer reports
// a read of the XCAP client that takes no lock.
TEST_F(WatcherInfoTest, RulesUriAskedForOnAnotherThreadWhileTheManagerResets) {
  const SipUri owner("sip:alice@example.com");
  // Shows that the URI is valid while the manager has its client, so that the invalid one at the
  // end is the work of reset.
  ASSERT_TRUE(m_manager->getPresRulesUri(owner).isValid());
  testsupport::RacingThread asker([&] {
    (void)m_manager->getPresRulesUri(owner);
  });
  m_manager->reset();
  // The other thread has to be done before the final checks, which look at the settled state and
  // not at the race.
  asker.finish();
  EXPECT_FALSE(m_manager->getPresRulesUri(owner).isValid());
  EXPECT_FALSE(m_manager->getXcap());
}

}  // namespace
