// The XDMS list client: its URIs, list names and RLS URIs, the task queue,
// the default documents with their checks and the RLS 409 repair, and the
// download, provisioning and edit tasks against a scripted XCAP server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/HttpTestSupport.h"
#include "SIP/Protocols/XCAPClient.h"
#include "XcapTestServer.h"
#include "XdmsTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace SIP;
using presencetest::str;
using SAL::aString;

using xdmtest::Recorder;

// A task that only records when it starts.
class FakeTask : public XdmsTask {
 public:
  // The log is held by reference, so a test declares its vector before the tasks that write to it.
  FakeTask(std::vector<std::string>& log, const char* name) : m_log(log), m_name(name) {}
  // Returns without reporting completion: the task stays the running one until the test itself
  // calls taskComplete() for it, which lets a test hold the queue at any point.
  void go() override { m_log.push_back(m_name); }

 private:
  std::vector<std::string>& m_log;
  std::string m_name;
};

// Takes the document non-const, so a caller that has a const one copies it first, as the
// rls-services cache test does.
std::string print(TiXmlDocument& document) {
  aString out;
  SAL::XmlPrinter::print(out, document);
  return str(out);
}

// Normalised as the download task stores it.
std::unique_ptr<TiXmlDocument> reread(TiXmlDocument& document) {
  // Printing and parsing again gives the tree a client would get from a server, not the one the
  // builder made in memory. The caller owns the copy.
  auto copy = std::make_unique<TiXmlDocument>();
  const std::string text = print(document);
  // An expectation only: text that does not parse is recorded as a failure, and the copy is
  // normalised and returned all the same.
  EXPECT_TRUE(SAL::parseXmlDocument(*copy, aString(text.c_str(), int(text.size()))));
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.normalize(*copy);
  return copy;
}

// Sets up a list client on a root where these tests start no server: they check URIs, documents
// and the queue, and send nothing themselves. The settings are global, so they are cleared before
// and after each test, and a mode a test sets does not reach the next one.
class XdmsClientTest : public httptest::TransportFixture {
 protected:
  // The order matters: the mode is set before a client exists, the transport is up before the XCAP
  // client is built on it, and the recorder exists before setRoot() registers it.
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setString("Presence.Mode", "rcs");
    TransportFixture::SetUp();
    XCAPClient::registerAuids();
    m_xcap.attach(new XCAPAuthenticatingClient(m_transport.get()));
    m_identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@example.com")));
    m_recorder.attach(new Recorder);
    // Comes last, since it uses the transport, the XCAP client and the recorder made above.
    setRoot("http://127.0.0.1:9/xcap-root");
  }
  void TearDown() override {
    // Takes things down from the top: the list client gives up its tasks and is released, then the
    // XCAP client cancels its requests and quits, and only then does the transport under both go.
    if (m_client) {
      m_client->dropTasks();
      m_client->reset();
    }
    m_client.clear();
    m_xcap->CancelAllRequests();
    m_xcap->quit();
    m_xcap.clear();
    TransportFixture::TearDown();
    SAL::ConfigurationStore::clear();
  }
  // Makes a new list client each time, so a test can call it again to drop what the former one had
  // learned. The recorder is kept: its events go on counting across clients, which is why tests
  // compare with a count taken before.
  void setRoot(const std::string& root) {
    m_xcap->setBaseURI(HttpUri(root.c_str()));
    // The base URI is set before this line, so the new client finds the XCAP client already
    // pointing at the root.
    m_client = PresenceXdmsClientImpl::createInstance(m_transport.get(), m_xcap.get());
    // A listener belongs to one client, so the recorder is registered again with each new one.
    m_client->addListListener(m_recorder.get());
  }
  // A reference into the identity, valid while m_identity holds it.
  const Uri& me() { return m_identity->getUri(); }

  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcap;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Recorder> m_recorder;
  SAL::SmartPtr<PresenceXdmsClientImpl> m_client;
};

// ---- URIs, names, RLS URIs ----------------------------------------------------------------

TEST_F(XdmsClientTest, NodeUrisQuoteValuesAndRefuseWhatCannotBeSelected) {
  // The path of the user's resource-lists document: root, usage, "users", the user's SIP URI and
  // the document name. The selectors below are appended to it.
  const std::string doc = "http://127.0.0.1:9/xcap-root/resource-lists/users/sip:alice@example.com/index";
  EXPECT_EQ(doc, str(m_client->getResourceListsUri(me()).getUriText()));
  EXPECT_EQ("http://127.0.0.1:9/xcap-root/rls-services/users/sip:alice@example.com/index",
            str(m_client->getRLSServicesUri(me()).getUriText()));
  EXPECT_EQ("http://127.0.0.1:9/xcap-root/org.openmobilealliance.xcap-directory/users/sip:alice@example.com/directory.xml",
            str(m_client->getXcapDirectoryUri(me()).getUriText()));
  // Unlike the other three, this URI stops at the user and names no document.
  EXPECT_EQ("http://127.0.0.1:9/xcap-root/org.openmobilealliance.pres-content/users/sip:alice@example.com",
            str(m_client->getContentXDMSUri(me()).getUriText()));

  // A URI has two texts: the plain one, with the selector as XCAP writes it, and the encoded one
  // that goes into a request or a document. A list name may start with a slash, which changes
  // nothing.
  const HttpUri rcs = m_client->getListUri(me(), aString("rcs"));
  EXPECT_EQ(doc + "/~~/resource-lists/list[@name=\"rcs\"]", str(rcs.getUriText()));
  EXPECT_EQ(rcs.getUriText(), m_client->getListUri(me(), aString("/rcs")).getUriText());
  // In the selector, [ becomes %5B, = becomes %3D, the double quote %22 and ] becomes %5D, while @
  // stays as it is.
  EXPECT_EQ(doc + "/~~/resource-lists/list%5B@name%3D%22rcs%22%5D", str(rcs.getEncodedUrl()));
  // A slash inside the name separates nested lists: "/a/b" is list b within list a, one step for
  // each.
  EXPECT_EQ(doc + "/~~/resource-lists/list[@name=\"a\"]/list[@name=\"b\"]",
            str(m_client->getListUri(me(), aString("/a/b")).getUriText()));

  // The entry is selected by its bare URI: parameters and display name are left out. The value
  // stands in double quotes, or in single quotes when it holds a double one. With both kinds
  // inside, no quoting is left and the URI comes back invalid.
  struct Case {
    const char* uri;
    const char* selector;  // "" when refused
  } cases[] = {
      {"sip:bob@example.com", "/entry[@uri=\"sip:bob@example.com\"]"},
      {"sip:bob@example.com;transport=tcp", "/entry[@uri=\"sip:bob@example.com\"]"},
      {"\"Bob\" <sip:b\"ob@example.com>", "/entry[@uri='sip:b\"ob@example.com']"},
      {"sip:b'o\"b@example.com", ""},
  };
  // The entry is parsed with parseAddress() because one case is a whole address with a display
  // name and angle brackets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    SipUri entry;
    entry.parseAddress(aString(c.uri));
    const HttpUri uri = m_client->getEntryUri(me(), aString("rcs"), entry);
    if (*c.selector) EXPECT_EQ(doc + "/~~/resource-lists/list[@name=\"rcs\"]" + c.selector, str(uri.getUriText()));
    else EXPECT_FALSE(uri.isValid()) << str(uri.getUriText());
  }
  // For list names, a square bracket or a mix of both quote characters makes the URI invalid
  // instead of giving a selector that would point elsewhere.
  for (const char* name : {"a[1]", "x]", "p'q\"r"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(m_client->getListUri(me(), aString(name)).isValid());
  }
}

TEST_F(XdmsClientTest, RlsUrisFollowTheTemplate) {
  struct Case {
    const char* tmpl;  // null: the default
    const char* list;
    const char* uri;
  } cases[] = {
      {nullptr, "oma_buddylist", "sip:alice_rcs@example.com"},
      {nullptr, "rcs_poll_buddylist", "sip:alice_rcs_poll@example.com"},
      {nullptr, "/friends/close", "sip:alice_friends_close@example.com"},
      {nullptr, "rcs", "sip:alice_rcs@example.com"},
      {"sip:<id>+<xui>@rls.<domain>", "oma_buddylist", "sip:rcs+alice@example.com@rls.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // The client is made before the template is set, so the last case also shows that the template
    // is read when the URI is asked for.
    setRoot("http://127.0.0.1:9/xcap-root");  // a fresh table
    if (c.tmpl) SAL::ConfigurationStore::setString("XDMS.RLSURITemplate", c.tmpl);
    EXPECT_EQ(c.uri, str(m_client->getRLSUri(me(), aString(c.list)).getUriText()));
  }
}

// The configured extra lists come first, then those of the mode. Commas and semicolons both
// separate, white space is trimmed and empty items are skipped, so the second case gives friends,
// work, friends: a name written twice is kept twice.
TEST_F(XdmsClientTest, ListNamesByModeAndConfiguration) {
  struct Case {
    const char* mode;
    const char* other;
    const char* discovery;
    const char* names;
    const char* defaultName;
  } cases[] = {
      {"basic", "", "options", "", "contacts"},
      {"basic", " friends ;, work\t,\r\nfriends", "presence", "friends,work,friends,rcse_anon_fetch", "contacts"},
      {"rcs", "", "options",
       "oma_buddylist,oma_grantedcontacts,oma_blockedcontacts,rcs_blockedcontacts,rcs_revokedcontacts", "rcs"},
      {"rcs3", "oma_buddylist", "options",
       "oma_buddylist,rcs_basic_spi_only,rcs_basic_spi_only_grantedcontacts,oma_grantedcontacts,oma_blockedcontacts,"
       "rcs_blockedcontacts,rcs_revokedcontacts",
       "rcs"},
      {"rcs4", "bad/name,x[1]", "options",
       "rcs_poll,rcs_poll_basic_spi_only,rcs_poll_buddylist,rcs_basic_spi_only,rcs_basic_spi_only_grantedcontacts,"
       "oma_buddylist,oma_grantedcontacts,oma_blockedcontacts,rcs_blockedcontacts,rcs_revokedcontacts",
       "rcs"},
  };
  // Each case sets all three settings, so nothing is left over from the case before. In rcs3 the
  // configured oma_buddylist is not listed again by the mode, and in rcs4 "bad/name" and "x[1]"
  // are dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + c.other);
    SAL::ConfigurationStore::setString("Presence.Mode", c.mode);
    SAL::ConfigurationStore::setString("Client.OtherLists", c.other);
    SAL::ConfigurationStore::setString("discovery_mechanism", c.discovery);
    SAL::Array<aString> names;
    m_client->getListNames(names);
    std::string joined;
    for (const aString& name : names) joined += (joined.empty() ? "" : ",") + str(name);
    EXPECT_EQ(c.names, joined);
    // The default list need not be among the names: in basic mode it is "contacts", which
    // getListNames() does not give.
    EXPECT_EQ(c.defaultName, str(m_client->getDefaultListName()));
  }
}

// ---- task queue -----------------------------------------------------------------------------

TEST_F(XdmsClientTest, TasksRunOneAtATimeAndSubTasksGoFirst) {
  // Declared before the tasks, which keep a reference to it. An entry appears when a task's go()
  // is called, so the vector shows the order of starts.
  std::vector<std::string> started;
  SAL::SmartPtr<XdmsTask> first = SAL::adopt<XdmsTask>(new FakeTask(started, "first"));
  SAL::SmartPtr<XdmsTask> second = SAL::adopt<XdmsTask>(new FakeTask(started, "second"));
  SAL::SmartPtr<XdmsTask> sub = SAL::adopt<XdmsTask>(new FakeTask(started, "sub"));
  testsupport::LogCapture log("sip.stack.glmsclient");
  // Nothing is running, so this one starts within the call. The second has to wait for it, and the
  // null task is logged and left out.
  m_client->queueTask(first);
  m_client->queueTask(second);
  m_client->queueTask(nullptr);
  EXPECT_EQ(std::vector<std::string>({"first"}), started);
  EXPECT_EQ(1, log->count("queueTask(): Task is null"));

  // A running task starts a sub-task this way: it does not wait in the queue but goes in front of
  // the task that is running.
  m_client->runTask(sub);
  EXPECT_EQ(std::vector<std::string>({"first", "sub"}), started);
  m_client->taskComplete(first.get());  // not the head: nothing changes
  EXPECT_EQ(1, log->count("taskComplete(): Specified task is not frontmost running task"));
  // With the sub-task done, the first task is at the front again. Its go() is not called a second
  // time, so the count stays at two.
  m_client->taskComplete(sub.get());
  EXPECT_EQ(2u, started.size());  // first still runs
  // Only the end of the first task lets the queued second one start.
  m_client->taskComplete(first.get());
  EXPECT_EQ(std::vector<std::string>({"first", "sub", "second"}), started);
  m_client->taskComplete(second.get());
  EXPECT_EQ(0, m_client->runningTaskCount());
  // Completing a task when none runs is logged and changes nothing.
  m_client->taskComplete(second.get());
  EXPECT_EQ(1, log->count("taskComplete(): No running tasks!"));
}

// ---- default documents, checks, 409 -----------------------------------------------------------

TEST_F(XdmsClientTest, DefaultResourceListsKeepTheUsersListsAndPassTheCheck) {
  // The user's own list is put before rcs here on purpose: the built document must move the lists
  // of the mode to the front and keep "family" behind them.
  BuddyListEntryPtr existing = BuddyListEntry::createRoot();
  BuddyListEntryPtr rcs = BuddyListEntry::createList("rcs");
  // The URIs are in no sorted order, so finding the tel URI at index 2 below shows that the
  // entries keep their order.
  for (const char* uri : {"sip:c@example.com", "sip:a@example.com", "tel:+447700900123"}) rcs->addEntry(SipUri(uri));
  BuddyListEntryPtr own = BuddyListEntry::createList("family");
  own->addEntry(SipUri("sip:mum@example.com"));
  existing->addChild(own);
  existing->addChild(rcs);

  // The builder returns a bare pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<TiXmlDocument> built(m_client->buildResourceListsDocument(me(), existing));
  std::unique_ptr<TiXmlDocument> stored = reread(*built);
  // The tree returned is the one the client goes on using: the check further down sees the child
  // that the test adds to it.
  BuddyListEntryPtr tree = m_client->storeResourceLists(m_identity, *stored);
  std::string order;
  for (int i = 0; i < tree->getChildCount(); ++i) order += str(tree->getChild(i)->getName()) + " ";
  EXPECT_EQ("rcs oma_buddylist oma_grantedcontacts oma_blockedcontacts rcs_blockedcontacts rcs_revokedcontacts family ",
            order);
  SAL::Array<Uri> uris;
  // Asserted, because uris[2] is read next.
  ASSERT_EQ(3, tree->getListEntryUris("rcs", uris));
  EXPECT_EQ("tel:+447700900123", str(uris[2].getUriText()));
  // The blocked list holds no contacts of its own but two references to other lists, the second of
  // them to the revoked contacts. Its anchor is that list's node URI.
  BuddyListEntryPtr blocked = tree->findList("oma_blockedcontacts");
  ASSERT_EQ(2, blocked->getChildCount());
  EXPECT_EQ(str(m_client->getListUri(me(), aString("rcs_revokedcontacts")).getUriText()),
            str(blocked->getChild(1)->getAnchor().getUriText()));
  EXPECT_TRUE(m_client->checkResourceListDoc(m_identity));

  // A server copy whose oma_buddylist also refers to rcs_basic_spi_only is
  // not what the rcs mode wants.
  tree->findList("oma_buddylist")
      ->addChild(BuddyListEntry::createExternal(m_client->getListUri(me(), aString("rcs_basic_spi_only")), nullptr));
  // Made after the first check, so that the count covers the failing one alone.
  testsupport::LogCapture log("sip.stack.glmsclient");
  EXPECT_FALSE(m_client->checkResourceListDoc(m_identity));
  EXPECT_EQ(1, log->count("checkResourceListDoc(): List oma_buddylist is invalid"));
}

TEST_F(XdmsClientTest, Rcs4GrantedContactsReferToBothListsInEitherOrder) {
  // Changed after the client was made: the mode counts when the document is built and checked.
  SAL::ConfigurationStore::setString("Presence.Mode", "rcs4");
  std::unique_ptr<TiXmlDocument> built(m_client->buildResourceListsDocument(me(), nullptr));
  std::unique_ptr<TiXmlDocument> stored = reread(*built);
  BuddyListEntryPtr tree = m_client->storeResourceLists(m_identity, *stored);
  EXPECT_TRUE(m_client->checkResourceListDoc(m_identity));
  BuddyListEntryPtr granted = tree->findList("oma_grantedcontacts");
  ASSERT_EQ(2, granted->getChildCount());
  // The two pointers keep the nodes alive while removeAllChildren() empties the list.
  BuddyListEntryPtr first = granted->getChild(0);
  BuddyListEntryPtr second = granted->getChild(1);
  granted->removeAllChildren();
  granted->addChild(second);
  granted->addChild(first);
  EXPECT_TRUE(m_client->checkResourceListDoc(m_identity));
  // Both wanted references are still there, but the list now has three children: an extra one
  // fails the check even when it repeats a wanted one.
  granted->addChild(first);  // one reference twice
  EXPECT_FALSE(m_client->checkResourceListDoc(m_identity));
}

TEST_F(XdmsClientTest, RlsServicesDocumentAndItsCheck) {
  // Null stands for no earlier document, so the result is the default with its one service.
  std::unique_ptr<TiXmlDocument> built(m_client->buildRLSServicesDocument(me(), nullptr));
  const std::string text = print(*built);
  // The whole text is compared, so order, namespaces and encoding all count. The list URL is in
  // its encoded form here, as it is content of the document.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><service uri=\"sip:alice_rcs@example.com\">"
      "<resource-list>http://127.0.0.1:9/xcap-root/resource-lists/users/sip:alice@example.com/index/~~/resource-lists/"
      "list%5B@name%3D%22rcs%22%5D</resource-list><packages><package>presence</package></packages></service>"
      "</rls-services>",
      text);
  // A server copy naming the right list under another URI: the check passes
  // and the server's URI is used from now on.
  std::string other = text;
  other.replace(other.find("sip:alice_rcs@example.com"), 25, "sip:alice_friends@example.com");
  TiXmlDocument parsed;
  ASSERT_TRUE(SAL::parseXmlDocument(parsed, aString(other.c_str(), int(other.size()))));
  // The document made by reread() is gone when this statement ends, before the check on the next
  // line runs.
  m_client->storeRLSServices(m_identity, *reread(parsed));
  EXPECT_TRUE(m_client->checkRLSServicesDoc(m_identity));
  EXPECT_EQ("sip:alice_friends@example.com", str(m_client->getRLSUri(me(), aString("rcs")).getUriText()));
  // One for another list only: no match.
  SAL::ConfigurationStore::setString("Presence.Mode", "rcs3");
  EXPECT_FALSE(m_client->checkRLSServicesDoc(m_identity));
}

// The repair takes effect when the conflict's field ends with an RLS URI the client uses, bare or
// quoted, and the alternative is really another URI. One that differs only in the case of its
// letters counts as the same, and an empty one as none.
TEST_F(XdmsClientTest, Rls409RepairTakesTheAlternativeValue) {
  struct Case {
    const char* name;
    std::string field;
    const char* alt;
    bool repaired;
  } cases[] = {
      {"bare", "rls-services/service/@uri=sip:alice_rcs@example.com", "sip:alice_friends@example.com", true},
      {"with ]", "service[@uri=sip:alice_rcs@example.com]", "sip:alice_friends@example.com", true},
      {"quoted", "rls-services/service[@uri=\"sip:alice_rcs@example.com\"]", "sip:alice_friends@example.com", true},
      {"single quoted", "rls-services/service[@uri='sip:alice_rcs@example.com']", "sip:alice_friends@example.com", true},
      {"alt equal", "service[@uri=sip:alice_rcs@example.com]", "sip:ALICE_rcs@example.com", false},
      {"other uri", "service[@uri=sip:bob_rcs@example.com]", "sip:alice_friends@example.com", false},
      {"uri not at the end", "sip:alice_rcs@example.com/x", "sip:alice_friends@example.com", false},
      {"no alt value", "sip:alice_rcs@example.com", "", false},
  };
  // A new client in each round, since a repaired URI stays with the client that repaired it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setRoot("http://127.0.0.1:9/xcap-root");
    // Called for its effect: from here on the client has an RLS URI for rcs that the conflict can
    // name. The result is not needed.
    m_client->getRLSUri(me(), aString("rcs"));
    std::string field;
    // The field is written into an attribute in double quotes, so a double quote in it has to be
    // an entity. Single quotes can stay.
    for (char ch : c.field) field += ch == '"' ? std::string("&quot;") : std::string(1, ch);
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xcap-error "
                             "xmlns=\"urn:ietf:params:xml:ns:xcap-error\"><uniqueness-failure><exists field=\"" +
                             field + "\"><alt-value>" + c.alt + "</alt-value></exists></uniqueness-failure></xcap-error>";
    HTTPMessage response;
    response.setStatus(409, "Conflict");
    response.setBody(aString(body.c_str(), int(body.size())), true);
    // The return value says whether repeating the PUT makes sense. The next check shows the
    // effect: the list's URI is the alternative, or unchanged when nothing was repaired.
    EXPECT_EQ(c.repaired, m_client->handleRLS409(response));
    EXPECT_EQ(c.repaired ? "sip:alice_friends@example.com" : "sip:alice_rcs@example.com",
              str(m_client->getRLSUri(me(), aString("rcs")).getUriText()));
  }
  // A body that is not well-formed XML is no reason to repeat either.
  HTTPMessage broken;
  broken.setStatus(409, "Conflict");
  broken.setBody(aString("<xcap-error"), true);
  EXPECT_FALSE(m_client->handleRLS409(broken));
}

// ---- tasks against the scripted server -----------------------------------------------------

class XdmsServerTest : public XdmsClientTest {
 protected:
  // The base fixture first sets the root without a server. It is replaced here, once the server
  // runs, because root() contains the port that start() chose.
  void SetUp() override {
    XdmsClientTest::SetUp();
    ASSERT_GT(m_server.start(), 0) << m_server.describe();
    setRoot(m_server.root());
  }
  // The decoded form, to be compared with a request's target and not with its raw text.
  std::string docPath(const char* auid) {
    return "/xcap-root/" + std::string(auid) + "/users/sip:alice@example.com/index";
  }
  // "METHOD target" of every request.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : m_server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Downloads with provisioning allowed and waits for the one event it reports. A failing
  // assertion leaves only this helper, so the test itself goes on.
  void download() {
    // Taken before the start, because the answer may be recorded by another thread before the next
    // line runs.
    const size_t before = m_recorder->events().size();
    m_client->downloadContacts(m_identity, m_recorder.get(), true);
    ASSERT_TRUE(m_recorder->waitFor(before + 1)) << m_server.describe();
  }

  // Belongs to the fixture object, which is made anew for each test, so every test begins with an
  // empty document store and no recorded requests.
  xdmtest::XcapTestServer m_server;
};

// Event numbers carry this test: a download reports one event, an edit two, of which the second is
// its result.
TEST_F(XdmsServerTest, FirstDownloadProvisionsThenEditsReachTheServer) {
  download();
  const std::string rl = docPath("resource-lists");
  const std::string rls = docPath("rls-services");
  // The server starts empty, so the first GET gets a 404. Both default documents are then written
  // and both are read back: five requests, a number that later tests count on.
  EXPECT_EQ(std::vector<std::string>({"GET " + rl, "PUT " + rl, "PUT " + rls, "GET " + rl, "GET " + rls}), lines());
  EXPECT_EQ("download ok", m_recorder->events().back());
  // Requests 1 and 2 are the two PUTs in the order above, first the lists and then the services.
  const auto requests = m_server.requests();
  EXPECT_EQ("application/resource-lists+xml;charset=UTF-8", requests[1].type);
  EXPECT_EQ("application/rls-services+xml;charset=UTF-8", requests[2].type);
  EXPECT_EQ("sip:alice_rcs@example.com",
            presencetest::xpath(requests[2].body, "string(//*[local-name()='service']/@uri)"));
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(m_server.port()) +
                "/xcap-root/resource-lists/users/sip:alice@example.com/index/~~/resource-lists/list%5B@name%3D%22rcs%22%5D",
            presencetest::xpath(requests[2].body, "string(//*[local-name()='resource-list'])"));
  BuddyListEntryPtr tree = m_recorder->tree();
  ASSERT_TRUE(tree);
  // rcs itself and the five lists of the rcs mode.
  ASSERT_EQ(6, tree->getChildCount());
  EXPECT_EQ("oma_blockedcontacts", str(tree->getChild(3)->getName()));

  // A contact without list goes to the default list.
  m_client->addContact(m_identity, SipUri("sip:bob@example.com"), nullptr, m_recorder.get());
  // One event from the download and two from the edit.
  ASSERT_TRUE(m_recorder->waitFor(3));
  auto events = m_recorder->events();
  EXPECT_EQ("changed sip:bob@example.com rcs", events[1]);
  EXPECT_EQ("add ok sip:bob@example.com rcs", events[2]);
  const auto put = m_server.requests().back();
  EXPECT_EQ("PUT", put.method);
  EXPECT_EQ(rl + "/~~/resource-lists/list[@name=\"rcs\"]/entry[@uri=\"sip:bob@example.com\"]", put.target);
  // The server also keeps the target as it was sent; the decoded one would hide a quote that was
  // not encoded.
  EXPECT_EQ(std::string::npos, put.raw.find('"')) << "the request line is percent-encoded: " << put.raw;
  EXPECT_EQ("application/xcap-el+xml;charset=UTF-8", put.type);
  // The contact was given without a display name, so the user part of its URI serves as one.
  EXPECT_EQ("bob", presencetest::xpath(put.body, "string(//*[local-name()='display-name'])"));
  // The cached list already has the contact before the next download: the edit changes it there
  // too.
  EXPECT_TRUE(m_client->getDefaultList(me())->findEntry(SipUri("sip:bob@example.com")));
  download();
  EXPECT_TRUE(m_recorder->tree()->findList("rcs")->findEntry(SipUri("sip:bob@example.com")));

  // Deleting a contact the server does not have is success.
  m_client->deleteContact(m_identity, SipUri("sip:carol@example.com"), nullptr, m_recorder.get());
  // Queued behind the delete of carol, so its events come after hers: events 0 to 3 are there
  // already, 4 and 5 are carol's and 6 and 7 are bob's.
  m_client->deleteContact(m_identity, SipUri("sip:bob@example.com"), nullptr, m_recorder.get());
  ASSERT_TRUE(m_recorder->waitFor(8));
  events = m_recorder->events();
  EXPECT_EQ("delete ok sip:carol@example.com rcs", events[5]);
  EXPECT_EQ("delete ok sip:bob@example.com rcs", events[7]);
  EXPECT_FALSE(m_client->getDefaultList(me())->findEntry(SipUri("sip:bob@example.com")));
  EXPECT_EQ(0, m_client->runningTaskCount());
}

// The server holds an entry's uri attribute as it was written: one with
// parameters (a number as a SIP URI with user=phone), or in other letters
// than the caller gives, is still removed there by a delete, which is not
// told as done while the server keeps the entry.
TEST_F(XdmsServerTest, EntryIsDeletedOnTheServerAsItIsStoredThere) {
  // The stored form is what the entry was added with, the asked form is what the caller gives to
  // the delete. The second pair differs only in capitals, in both user and host.
  const struct {
    const char* stored;
    const char* asked;
  } cases[] = {
      {"sip:+447700900123@example.com;user=phone", "sip:+447700900123@example.com;user=phone"},
      {"sip:Carol@Example.com", "sip:carol@example.com"},
  };
  download();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // With this count as the base, the add ends at before + 2, the download at before + 3 and the
    // delete at before + 5, so its result is event before + 4.
    const size_t before = m_recorder->events().size();
    m_client->addContact(m_identity, SipUri(c.stored), nullptr, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(before + 2));
    EXPECT_EQ(std::string("add ok ") + c.stored + " rcs", m_recorder->events()[before + 1]);
    download();
    ASSERT_TRUE(m_recorder->tree()->findList("rcs")->findEntry(SipUri(c.stored)));

    m_client->deleteContact(m_identity, SipUri(c.asked), nullptr, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(before + 5));
    // The event names the contact as the caller gave it, not as the server stores it.
    EXPECT_EQ(std::string("delete ok ") + c.asked + " rcs", m_recorder->events()[before + 4]);
    // The entry must have gone by a request of its own; the download after it then reads what the
    // server really kept.
    EXPECT_EQ("DELETE", m_server.requests().back().method);
    download();
    EXPECT_FALSE(m_recorder->tree()->findList("rcs")->findEntry(SipUri(c.stored))) << m_server.describe();
  }
}

// Adding a contact the list already holds replaces its element on the
// server: the cached list keeps one entry too, so that deleting the contact
// afterwards leaves it in neither.
TEST_F(XdmsServerTest, ContactAddedTwiceIsOneEntryAndGoesWithOneDelete) {
  download();
  const SipUri bob("sip:bob@example.com");
  m_client->addContact(m_identity, bob, nullptr, m_recorder.get());
  m_client->addContact(m_identity, bob, nullptr, m_recorder.get());
  // One event from the download and two from each add, so event 4 is the result of the second one.
  ASSERT_TRUE(m_recorder->waitFor(5));
  EXPECT_EQ("add ok sip:bob@example.com rcs", m_recorder->events()[4]);
  // Counted by hand, because findEntry() would find one just as well if there were two.
  int held = 0;
  BuddyListEntryPtr rcs = m_client->getDefaultList(me());
  for (int i = 0; i < rcs->getChildCount(); ++i) held += rcs->getChild(i)->matchesUri(bob) ? 1 : 0;
  EXPECT_EQ(1, held);

  m_client->deleteContact(m_identity, bob, nullptr, m_recorder.get());
  ASSERT_TRUE(m_recorder->waitFor(7));
  EXPECT_EQ("delete ok sip:bob@example.com rcs", m_recorder->events()[6]);
  EXPECT_FALSE(m_client->getDefaultList(me())->findEntry(bob));
  // Reads the lists from the server again, so the last check is about the server's copy and the
  // one before it about the cache.
  download();
  EXPECT_FALSE(m_recorder->tree()->findList("rcs")->findEntry(bob));
}

// With no lists downloaded there is nothing to edit: each edit reports its failure as a single
// event, without a list change before it, and the next task starts.
TEST_F(XdmsServerTest, EditsBeforeAnyDownloadFailAtOnceAndTheQueueGoesOn) {
  m_client->addContact(m_identity, SipUri("sip:bob@example.com"), nullptr, m_recorder.get());
  m_client->deleteContact(m_identity, SipUri("sip:bob@example.com"), nullptr, m_recorder.get());
  // A list is given here, but its name holds a bracket, for which no node URI can be built. The
  // event then carries the list's name too.
  m_client->addContact(m_identity, SipUri("sip:bob@example.com"), BuddyListEntry::createList("bad]"),
                       m_recorder.get());
  m_client->downloadContacts(m_identity, m_recorder.get(), true);
  ASSERT_TRUE(m_recorder->waitFor(4));
  EXPECT_EQ(std::vector<std::string>({"add failed sip:bob@example.com", "delete failed sip:bob@example.com",
                                      "add failed sip:bob@example.com bad]", "download ok"}),
            m_recorder->events());
  // The same five as for any first download, so the failed edits sent nothing.
  EXPECT_EQ(5u, m_server.requests().size());  // the download's alone
}

TEST_F(XdmsServerTest, TransportErrorOnTheFirstGetIsRetriedOnce) {
  // Status 0 makes the server close the connection without an answer. It does so once, so the
  // repeated GET gets through to the document store.
  m_server.script("GET", "/resource-lists/", 0);
  testsupport::LogCapture log("sip.stack.glms.download-delegate");
  download();
  EXPECT_EQ("download ok", m_recorder->events().back());
  EXPECT_EQ(1, log->count("Retrying..."));
  // The five requests of a first download and the GET that got no answer.
  EXPECT_EQ(6u, m_server.requests().size());
}

TEST_F(XdmsServerTest, WithoutProvisioningA404Fails) {
  // The last argument is false: a missing document is then reported and not created.
  m_client->downloadContacts(m_identity, m_recorder.get(), false);
  ASSERT_TRUE(m_recorder->waitFor(1));
  EXPECT_EQ("download failed 404 Not Found", m_recorder->events()[0]);
}

TEST_F(XdmsServerTest, Rls409WithAlternativeRepeatsThePut) {
  // The same conflict with the URI in the field bare and in quotes.
  for (const char* quote : {"", "\""}) {
    SCOPED_TRACE(*quote ? "quoted" : "bare");
    setRoot(m_server.root());
    std::string field = std::string("rls-services/service[@uri=") + (*quote ? "&quot;" : "") +
                        "sip:alice_rcs@example.com" + (*quote ? "&quot;" : "") + "]";
    // Answered once, so the repeated PUT reaches the document store and succeeds.
    m_server.script("PUT", "/rls-services/", 409,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xcap-error xmlns=\"urn:ietf:params:xml:ns:xcap-error\">"
                    "<uniqueness-failure><exists field=\"" + field +
                        "\"><alt-value>sip:alice_friends@example.com</alt-value></exists></uniqueness-failure>"
                        "</xcap-error>");
    // The server's log goes on through both rounds, so the PUTs of this one are looked for from
    // here.
    const size_t before = m_server.requests().size();
    // Start from an empty server each round.
    m_server.script("GET", "/resource-lists/", 404);
    download();
    EXPECT_EQ("download ok", m_recorder->events().back());
    std::vector<xdmtest::XcapRequest> puts;
    const auto all = m_server.requests();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].method == "PUT" && all[i].target.find("/rls-services/") != std::string::npos) puts.push_back(all[i]);
    // The refused PUT and its repetition, which differ in the service's URI. Asserted because both
    // are read next.
    ASSERT_EQ(2u, puts.size());
    EXPECT_EQ("sip:alice_rcs@example.com", presencetest::xpath(puts[0].body, "string(//*[local-name()='service']/@uri)"));
    EXPECT_EQ("sip:alice_friends@example.com",
              presencetest::xpath(puts[1].body, "string(//*[local-name()='service']/@uri)"));
  }
}

// The field of a uniqueness failure in the other forms XCAP allows: the
// uri attribute itself (with or without the service it belongs to, as in
// the rls-services usage's own example), its quotes percent-encoded, and
// prefixed names with their namespace bindings in the query. Each names the
// one list's RLS URI, and its alternative is taken and written.
TEST_F(XdmsServerTest, Rls409FieldInEveryXcapFormIsRepaired) {
  // The first form holds no URI at all, only the path to the attribute. In the others the quotes
  // are entities or %22, and the prefixed ones carry a query that has to come off before the URI
  // can be found at the end.
  const char* const fields[] = {
      "rls-services/service/@uri",
      "rls-services/service[@uri=&quot;sip:alice_rcs@example.com&quot;]/@uri",
      "rls-services/service[@uri=%22sip:alice_rcs@example.com%22]/@uri",
      "rl:rls-services/rl:service[@uri=%22sip:alice_rcs@example.com%22]"
      "?xmlns(rl=urn:ietf:params:xml:ns:rls-services)",
      "rl:rls-services/rl:service[@uri=%22sip:alice_rcs@example.com%22]/@uri"
      "?xmlns(rl=urn:ietf:params:xml:ns:rls-services)",
  };
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    // Each form starts with a client that has not repaired anything yet.
    setRoot(m_server.root());
    m_server.script("PUT", "/rls-services/", 409,
                    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><xcap-error "
                                "xmlns=\"urn:ietf:params:xml:ns:xcap-error\"><uniqueness-failure><exists field=\"") +
                        field +
                        "\"><alt-value>sip:alice_friends@example.com</alt-value></exists></uniqueness-failure>"
                        "</xcap-error>");
    const size_t before = m_server.requests().size();
    m_server.script("GET", "/resource-lists/", 404);
    download();
    EXPECT_EQ("download ok", m_recorder->events().back());
    std::vector<std::string> offered;
    const auto all = m_server.requests();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].method == "PUT" && all[i].target.find("/rls-services/") != std::string::npos)
        offered.push_back(presencetest::xpath(all[i].body, "string(//*[local-name()='service']/@uri)"));
    // The outer parentheses are needed: the commas within the braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ((std::vector<std::string>{"sip:alice_rcs@example.com", "sip:alice_friends@example.com"}), offered);
  }
}

// A server that refuses every RLS URI it is given for a list, each time
// with another alternative (here two it takes turns with): the list's URI is
// repaired once per task, and the next conflict on it ends the task, where
// the client wrote the document again for as long as the server answered,
// and every later list task waited behind it.
TEST_F(XdmsServerTest, Rls409ForAListAlreadyRepairedEndsTheRepair) {
  // Far more refusals than the two PUTs expected, so that a client that went on repeating would
  // show up with more URIs in the list below.
  const int kRefusals = 12;
  // Follows the URI the client would offer next, so that each conflict names the one just sent:
  // rcs is refused with a, a with b, b with a, and so on.
  std::string offered = "sip:alice_rcs@example.com";
  for (int i = 0; i < kRefusals; ++i) {
    const std::string alternative = std::string("sip:alice_") + (i % 2 ? "b" : "a") + "@example.com";
    m_server.script("PUT", "/rls-services/", 409,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xcap-error xmlns=\"urn:ietf:params:xml:ns:xcap-error\">"
                    "<uniqueness-failure><exists field=\"rls-services/service[@uri=" + offered + "]\"><alt-value>" +
                        alternative + "</alt-value></exists></uniqueness-failure></xcap-error>");
    offered = alternative;
  }
  m_server.script("GET", "/resource-lists/", 404);
  download();
  // The second conflict is reported as it came and is not repaired again.
  EXPECT_EQ("download failed 409 Conflict", m_recorder->events().back());
  std::vector<std::string> offeredUris;
  for (const auto& request : m_server.requests())
    if (request.method == "PUT" && request.target.find("/rls-services/") != std::string::npos)
      offeredUris.push_back(presencetest::xpath(request.body, "string(//*[local-name()='service']/@uri)"));
  EXPECT_EQ((std::vector<std::string>{"sip:alice_rcs@example.com", "sip:alice_a@example.com"}), offeredUris);
  // The failed task has left the queue, so later ones can run.
  EXPECT_EQ(0, m_client->runningTaskCount());
}

// An rls-services document that does not name the user's list is written
// back, and the client then keeps what the server holds (its services are
// what the list subscriptions go to), not the empty answer to the PUT.
TEST_F(XdmsServerTest, RlsServicesWrittenBackAreKeptForTheListSubscriptions) {
  // Provisions the server first, so that in the second download the lists pass and only the
  // scripted services document falls short.
  download();
  const std::string rls = docPath("rls-services");
  m_server.script("GET", "/rls-services/", 200,
                  "<?xml version=\"1.0\"?><rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\">"
                  "<service uri=\"sip:alice_other@example.com\"><resource-list>http://127.0.0.1:9/other"
                  "</resource-list><packages><package>presence</package></packages></service></rls-services>");
  // Leaves the first download's requests out of what is compared below.
  const size_t before = m_server.requests().size();
  download();
  EXPECT_EQ("download ok", m_recorder->events().back());
  const std::vector<std::string> all = lines();
  const std::vector<std::string> made(all.begin() + long(before), all.end());
  // The range built next takes three elements, so there must be that many. What the client sends
  // after the PUT is left open.
  ASSERT_LE(3u, made.size());
  EXPECT_EQ((std::vector<std::string>{"GET " + docPath("resource-lists"), "GET " + rls, "PUT " + rls}),
            std::vector<std::string>(made.begin(), made.begin() + 3));
  std::shared_ptr<const TiXmlDocument> kept = m_client->getRLSServicesXml(me());
  ASSERT_TRUE(kept && kept->RootElement()) << "the cached rls-services document is empty";
  // print() wants a document it may change, and the cached one is const.
  TiXmlDocument copy(*kept);
  // The service for the user's list must be in the cached document, which the scripted answer did
  // not have.
  EXPECT_NE(std::string::npos, print(copy).find("sip:alice_rcs@example.com")) << print(copy);
  EXPECT_EQ(0, m_client->runningTaskCount());
}

// A list node kept from an earlier download (the address book keeps the
// nodes of its own refresh) names the list the edit goes to: the change is
// made in the lists the client holds now, as it was on the server.
TEST_F(XdmsServerTest, EditsThroughAListOfAnEarlierDownloadChangeTheCachedLists) {
  download();
  // This pointer keeps the node of the first download alive after the client has moved on to
  // another tree.
  BuddyListEntryPtr earlier = m_client->getDefaultList(me());
  ASSERT_TRUE(earlier);
  download();
  // Makes sure the second download did replace the tree; with the same node in both, the test
  // would show nothing.
  ASSERT_NE(earlier.get(), m_client->getDefaultList(me()).get());
  const SipUri bob("sip:bob@example.com");
  // An edit reports two events, so its end is awaited as two more than now.
  size_t seen = m_recorder->events().size();
  m_client->addContact(m_identity, bob, earlier, m_recorder.get());
  ASSERT_TRUE(m_recorder->waitFor(seen + 2));
  EXPECT_EQ("add ok sip:bob@example.com rcs", m_recorder->events().back());
  EXPECT_TRUE(m_client->getDefaultList(me())->findEntry(bob)) << "the server holds bob, the cached list does not";

  // Puts bob into a tree read from the server, so that the delete through the old node starts with
  // both sides holding him.
  download();
  ASSERT_TRUE(m_client->getDefaultList(me())->findEntry(bob));
  seen = m_recorder->events().size();
  m_client->deleteContact(m_identity, bob, earlier, m_recorder.get());
  ASSERT_TRUE(m_recorder->waitFor(seen + 2));
  EXPECT_EQ("delete ok sip:bob@example.com rcs", m_recorder->events().back());
  EXPECT_FALSE(m_client->getDefaultList(me())->findEntry(bob)) << "the server lost bob, the cached list did not";
  download();
  EXPECT_FALSE(m_client->getDefaultList(me())->findEntry(bob));
  EXPECT_EQ(0, m_client->runningTaskCount());
}

// The data root of the application folders, pointed at a private folder
// while the object lives.
class DataRootForTest {
 public:
  // The folder is a member and so exists before this body runs.
  DataRootForTest() {
    // Whether the variable was set is kept apart from its value, because one that was set but
    // empty must be put back as empty and not removed. The value is copied before setenv()
    // replaces it.
    const char* root = getenv("RCSE_DATA_ROOT");
    m_had = root != nullptr;
    if (root) m_saved = root;
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  ~DataRootForTest() {
    // The folder is destroyed after this body, as members are, so the variable no longer names it
    // by then.
    if (m_had) setenv("RCSE_DATA_ROOT", m_saved.c_str(), 1);
    else unsetenv("RCSE_DATA_ROOT");
  }

 private:
  testsupport::TempDir m_root{"xdms-cache"};
  bool m_had = false;
  std::string m_saved;
};

// The list cache is what the next start reads the contacts' cached presence
// by, before the lists are downloaded: it holds the lists as the user left
// them. A contact deleted since the download is not in it (its presence
// would come back with it), one added since is.
TEST_F(XdmsServerTest, ListCacheHoldsTheListsAsEditedForTheNextStart) {
  // Comes before the first download, so that the cache is written into the private folder.
  DataRootForTest root;
  SAL::ConfigurationStore::setInt("Client.PresenceCache", 1);
  const SipUri bob("sip:bob@example.com"), carol("sip:carol@example.com");
  download();
  m_client->addContact(m_identity, bob, nullptr, m_recorder.get());
  ASSERT_TRUE(m_recorder->waitFor(3));
  download();
  // The lists as downloaded hold bob. If the cache were written at downloads only, he would still
  // be in it at the end.
  ASSERT_TRUE(m_client->getDefaultList(me())->findEntry(bob));
  m_client->deleteContact(m_identity, bob, nullptr, m_recorder.get());
  m_client->addContact(m_identity, carol, nullptr, m_recorder.get());
  // One event each from the two downloads and two each from the three edits: 8, with bob's delete
  // ending at 5 and carol's add at 7.
  ASSERT_TRUE(m_recorder->waitFor(8));
  EXPECT_EQ("delete ok sip:bob@example.com rcs", m_recorder->events()[5]);
  EXPECT_EQ("add ok sip:carol@example.com rcs", m_recorder->events()[7]);

  setRoot(m_server.root());  // a new client, as after a restart
  // No download comes before this, so the lists can only come from what the former client stored.
  BuddyListEntryPtr cached = m_client->loadCachedResourceList(me());
  ASSERT_TRUE(cached);
  BuddyListEntryPtr rcs = cached->findList("rcs");
  ASSERT_TRUE(rcs);
  EXPECT_FALSE(rcs->findEntry(bob)) << "the contact deleted comes back from the cache";
  EXPECT_TRUE(rcs->findEntry(carol));
  // A list that no edit touched is there too: the cache holds the whole tree.
  EXPECT_TRUE(cached->findList("rcs_revokedcontacts"));
}

// A document that fails the check is provisioned again from the lists it
// holds: a revoked contact keeps the time it was revoked at, by which it is
// swept from the revoked list when due (rebuilt from the bare addresses, it
// stayed revoked for ever), and a contact keeps its name.
TEST_F(XdmsServerTest, ProvisioningAgainKeepsTheRevocationTimes) {
  // Only two of the lists that the rcs mode wants are here, so the check fails, while both hold
  // something that must survive: a display name and a revocation time.
  const char* incomplete =
      "<?xml version=\"1.0\"?><resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
      "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">"
      "<list name=\"rcs\"><entry uri=\"sip:bob@example.com\"><display-name>Bobby</display-name></entry></list>"
      "<list name=\"rcs_revokedcontacts\"><entry uri=\"sip:eve@example.com\" "
      "xd:last-modified=\"2026-12-17T10:00:00Z\"/></list></resource-lists>";
  // Given once; the GET after provisioning reads what the client has written.
  m_server.script("GET", "/resource-lists/", 200, incomplete);
  download();
  EXPECT_EQ("download ok", m_recorder->events().back());
  const auto requests = m_server.requests();
  ASSERT_LE(2u, requests.size());
  ASSERT_EQ("PUT " + docPath("resource-lists"), requests[1].method + " " + requests[1].target);
  // Looks at the document the client sent, before the tree read back is checked below.
  EXPECT_EQ("2026-12-17T10:00:00Z",
            presencetest::xpath(requests[1].body,
                                "string(//*[local-name()='list'][@name='rcs_revokedcontacts']/*[local-name()='entry']"
                                "/@*[local-name()='last-modified'])"))
      << requests[1].body;

  BuddyListEntryPtr tree = m_recorder->tree();
  ASSERT_TRUE(tree);
  BuddyListEntryPtr eve = tree->findList("rcs_revokedcontacts")->findEntry(SipUri("sip:eve@example.com"));
  ASSERT_TRUE(eve);
  SAL::Timeval revoked;
  ASSERT_TRUE(eve->hasLastModified() && eve->getLastModified(revoked)) << "never swept";
  // The stamp as seconds since the epoch in UTC: 20804 days of 86400 seconds are 1797465600, and
  // ten hours add 36000.
  EXPECT_EQ(1797501600, int64_t(revoked.tv_sec));
  BuddyListEntryPtr bob = tree->findList("rcs")->findEntry(SipUri("sip:bob@example.com"));
  ASSERT_TRUE(bob);
  // The name from the document, not the "bob" that the address alone would give.
  EXPECT_EQ("Bobby", str(bob->getDisplayName()));
}

// The revoked-contact sweep reads the cached lists on the timer thread while
// the answers to list edits change them on the transport's thread.
TEST_F(XdmsServerTest, CachedListsReadWhileEditsAreAnsweredStayConsistent) {
  download();
  BuddyListEntryPtr revoked = m_client->getResourceLists(me())->findList("rcs_revokedcontacts");
  ASSERT_TRUE(revoked);
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  // Does what the sweep does, as fast as it can: it asks for the tree anew on each pass, finds the
  // list and reads the time of each child.
  std::thread sweeper([&] {
    while (!stop.load()) {
      BuddyListEntryPtr tree = m_client->getResourceLists(me());
      BuddyListEntryPtr list = tree ? tree->findList("rcs_revokedcontacts") : nullptr;
      SAL::Array<BuddyListEntryPtr> children;
      // The children are copied into an array first, so the loop does not step through a list that
      // an edit is changing.
      if (list) list->getChildren(children);
      for (int i = 0; i < children.size(); ++i) {
        SAL::Timeval stamp;
        // Only the access matters here; the stamp is not looked at.
        children[i]->getLastModified(stamp);
      }
      ++passes;
      std::this_thread::yield();
    }
  });
  const int kEdits = 6;
  for (int i = 0; i < kEdits; ++i)
    m_client->addContact(m_identity, SipUri(("sip:c" + std::to_string(i) + "@example.com").c_str()), revoked,
                         m_recorder.get());
  // Each edit reports a list change and its own success.
  const bool answered = m_recorder->waitFor(1 + 2 * kEdits);
  // The thread is stopped and joined before anything is asserted: a failing ASSERT returns at
  // once, and destroying a thread that is still joinable ends the whole program.
  stop = true;
  sweeper.join();
  ASSERT_TRUE(answered) << m_server.describe();
  // At least one pass was made, so the lists were read at all.
  EXPECT_LT(0, passes.load());
  EXPECT_EQ(kEdits, m_client->getResourceLists(me())->findList("rcs_revokedcontacts")->getChildCount());
}

TEST_F(XdmsServerTest, DocumentFailingTheCheckTwiceFailsAfterOneProvisioning) {
  const char* incomplete = "<?xml version=\"1.0\"?><resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
                           "<list name=\"rcs\"/></resource-lists>";
  // Queued twice, for the first GET and for the one after provisioning, so that the client's own
  // document seems to have had no effect.
  m_server.script("GET", "/resource-lists/", 200, incomplete);
  m_server.script("GET", "/resource-lists/", 200, incomplete);
  download();
  EXPECT_EQ("download failed Provisioning did not take effect", m_recorder->events().back());
  // The second failed check ends the task: no further PUT follows, and the services are not read
  // back.
  EXPECT_EQ(std::vector<std::string>({"GET " + docPath("resource-lists"), "PUT " + docPath("resource-lists"),
                                      "PUT " + docPath("rls-services"), "GET " + docPath("resource-lists")}),
            lines());
  EXPECT_EQ(0, m_client->runningTaskCount());
}

// A 200 to the lists' GET whose body is no resource-lists document (cut
// short, or a page of something else) tells nothing of what the server
// holds: the download fails and the user's lists stay on the server, where
// the default document built from no lists was written over them.
TEST_F(XdmsServerTest, AnswerHoldingNoListsFailsWithoutRewritingTheLists) {
  // The first body breaks off inside an attribute and does not parse. The second is well-formed
  // but has another root element.
  const char* bodies[] = {
      "<?xml version=\"1.0\"?><resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"rcs\">"
      "<entry uri=\"sip:bob@exa",
      "<html><body>Service busy</body></html>",
  };
  // Leaves real lists on the server, which a wrong rewrite would destroy.
  download();
  const SipUri bob("sip:bob@example.com");
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const size_t seen = m_recorder->events().size();
    m_client->addContact(m_identity, bob, nullptr, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(seen + 2));
    ASSERT_EQ("add ok sip:bob@example.com rcs", m_recorder->events()[seen + 1]);
    // Taken after the add, whose own PUT must not count in the check below.
    const size_t sent = m_server.requests().size();
    m_server.script("GET", "/resource-lists/", 200, body);
    download();
    // rfind() with position 0 compares only the start of the text: the download has to fail, for
    // whatever reason it gives.
    EXPECT_EQ(0u, m_recorder->events().back().rfind("download failed ", 0)) << m_recorder->events().back();
    const auto requests = m_server.requests();
    for (size_t i = sent; i < requests.size(); ++i) EXPECT_NE("PUT", requests[i].method) << requests[i].target;
    EXPECT_EQ(0, m_client->runningTaskCount());
    // The scripted answer is used up, so this one shows the document the server has held all
    // along.
    download();
    EXPECT_EQ("download ok", m_recorder->events().back());
    ASSERT_TRUE(m_recorder->tree());
    EXPECT_TRUE(m_recorder->tree()->findList("rcs")->findEntry(bob)) << "the server's lists were overwritten";
  }
}

// The user's own lists are named as the user likes ("@", ";" and ":"
// included): provisioning again writes them back under their names, and an
// edit through one of them reaches it on the server, where the part of the
// name a SIP URI would take as its host was all that was kept ("friends@home"
// came back as a list "home").
TEST_F(XdmsServerTest, UsersListsKeepTheirNamesWhenProvisionedAgain) {
  const char* names[] = {"friends@home", "Work;Team", "club:chess", "My friends"};
  // Holds rcs and the user's own lists but not the others the mode wants, so the check fails and
  // the client writes the document again.
  std::string doc = "<?xml version=\"1.0\"?><resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
                    "<list name=\"rcs\"/>";
  for (const char* name : names)
    doc += std::string("<list name=\"") + name + "\"><entry uri=\"sip:bob@example.com\"/></list>";
  doc += "</resource-lists>";
  m_server.script("GET", "/resource-lists/", 200, doc);
  download();
  EXPECT_EQ("download ok", m_recorder->events().back());
  const auto requests = m_server.requests();
  ASSERT_LE(2u, requests.size());
  ASSERT_EQ("PUT " + docPath("resource-lists"), requests[1].method + " " + requests[1].target);
  BuddyListEntryPtr tree = m_recorder->tree();
  ASSERT_TRUE(tree);
  const SipUri carol("sip:carol@example.com");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // None of the names has a single quote, so each can stand between single quotes in the path.
    EXPECT_EQ("sip:bob@example.com",
              presencetest::xpath(requests[1].body, std::string("string(//*[local-name()='list'][@name='") + name +
                                                        "']/*[local-name()='entry']/@uri)"))
        << requests[1].body;
    BuddyListEntryPtr list = tree->findList(name);
    // Records the failure and goes on with the next name, where an ASSERT would leave the
    // remaining ones unchecked.
    if (!list) {
      ADD_FAILURE() << "no list of that name";
      continue;
    }
    const size_t seen = m_recorder->events().size();
    m_client->addContact(m_identity, carol, list, m_recorder.get());
    ASSERT_TRUE(m_recorder->waitFor(seen + 2));
    EXPECT_EQ("add ok sip:carol@example.com " + std::string(name), m_recorder->events().back());
  }
  // The adds above were checked by their events; this reads back where the entries really went.
  download();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    BuddyListEntryPtr list = m_recorder->tree()->findList(name);
    EXPECT_TRUE(list && list->findEntry(carol));
  }
}

TEST_F(XdmsServerTest, UnrepairedConflictFailsProvisioningWithoutRewritingTheLists) {
  // A conflict with an empty body: it offers no alternative, so there is nothing to repair.
  m_server.script("PUT", "/resource-lists/", 409);
  download();
  EXPECT_EQ("download failed 409 Conflict", m_recorder->events().back());
  // The GET that got a 404 and the refused PUT. The services are not written after the lists have
  // failed.
  EXPECT_EQ(2u, m_server.requests().size());
  EXPECT_EQ(0, m_client->runningTaskCount());
}

TEST_F(XdmsServerTest, ListsAreCreatedAndDeletedWithTheirServices) {
  download();
  BuddyListEntryPtr friends = BuddyListEntry::createNode(BuddyListEntry::TYPE_LIST, "friends", nullptr, nullptr);
  // The last argument is true here and in the delete below; with it the list's RLS service is
  // created or deleted too.
  m_client->createList(m_identity, friends, m_recorder.get(), true);
  ASSERT_TRUE(m_recorder->waitFor(2));
  EXPECT_EQ("create ok friends", m_recorder->events()[1]);
  auto requests = m_server.requests();
  // The five requests of the download, then the PUT of the list at index 5 and that of its service
  // at index 6.
  ASSERT_EQ(7u, requests.size());
  EXPECT_EQ(docPath("resource-lists") + "/~~/resource-lists/list[@name=\"friends\"]", requests[5].target);
  EXPECT_EQ("application/xcap-el+xml", requests[5].type);
  EXPECT_EQ(docPath("rls-services") + "/~~/rls-services/service[@uri=\"sip:alice_friends@example.com\"]",
            requests[6].target);
  EXPECT_EQ("application/xcap-el+xml", requests[6].type);

  // The service DELETE fails: the list is gone all the same.
  m_server.script("DELETE", "/rls-services/", 500);
  testsupport::LogCapture log("sip.stack.glms.dellist-delegate");
  m_client->deleteList(m_identity, friends, m_recorder.get(), true);
  // Creating or deleting a list reports one event, not two as an edit of a contact does.
  ASSERT_TRUE(m_recorder->waitFor(3));
  EXPECT_EQ("dellist ok friends", m_recorder->events()[2]);
  EXPECT_EQ(1, log->count("Service of list friends not deleted: 500"));
  requests = m_server.requests();
  // Two more than before: the list is deleted first, at index 7, and its service after it, so the
  // refusal of the second cannot keep the list.
  ASSERT_EQ(9u, requests.size());
  EXPECT_EQ("DELETE", requests[7].method);
  EXPECT_EQ(docPath("resource-lists") + "/~~/resource-lists/list[@name=\"friends\"]", requests[7].target);
}

}  // namespace
