// The presence manager of a signed-in client against kamailio as the whole
// presence network (registrar, presence server, resource-list server with its
// integrated XCAP server, xcap_server): the client is provisioned, registers,
// downloads alice's lists from xcap_server and subscribes to her RLS URI;
// bob's PUBLISH reaches the manager through the resource-list server. The
// address book's new contacts and the own avatar are stored by xcap_server
// (or, without the content XDMS, put to a configured web server),
// and sign-out removes publication, subscription and binding in turn.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/SignInPeers.h"
#include "Enablers/Presence/impl/GlmsAddressBook.h"
#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "KamailioRlsServer.h"
#include "SIP/Protocols/XCAPClient.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::ConfigurationStore;

std::string text(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Everything the manager reports, as text lines (any thread).
class RlsRecorder : public PresenceHandler {
 public:
  void onPresenceStateChange(int oldState, int newState) override {
    add("state " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  void onUserPresenceChanged(SAL::SmartPtr<UserPresence> now, SAL::SmartPtr<UserPresence>) override {
    add("presence " + text(now->getEntity().getAddress(true)) + " '" + text(now->getPersonTuple().getDisplayName()) +
        "' '" + text(now->getPersonTuple().getNote()) + "'");
  }
  void onResourceState(const Uri& resource, const ResourceState& state) override {
    add("resource " + text(resource.getAddress(true)) + " " + text(state.state));
  }
  void onAvatarUploadSucceeded(const char*) override { add("avatar uploaded"); }
  void onAvatarUploadFailed(int code, const char*) override { add("avatar failed " + std::to_string(code)); }
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const std::string& l : m_lines)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    for (const std::string& l : m_lines)
      if (l.compare(0, 6, "state ") == 0) out.push_back(l);
    return out;
  }
  std::string all() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::string out;
    for (const std::string& l : m_lines) out += l + "\n";
    return out;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.push_back(line);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class StoreAnswers : public ContactProviderCallback {
 public:
  void onResult(bool success, const aString& message) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_results.push_back(std::string(success ? "ok" : "failed") + (message.isEmpty() ? "" : " " + text(message)));
  }
  std::vector<std::string> results() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_results;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_results;
};

// bob's own presence document, as his client would publish it.
std::string bobsDocument() {
  SAL::SmartPtr<UserPresence> document;
  UserPresence::createInstance(document, SipUri("sip:bob@example.com"));
  document->getPersonTuple().setDisplayName("Bob");
  document->getPersonTuple().setNote("at lunch");
  aString body;
  document->toString(body);
  return text(body);
}

class PresenceManagerRls : public e2e::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    m_recorder.attach(new RlsRecorder);
    ASSERT_NE(m_kamailio.start(), 0) << m_kamailio.describe();
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::setString("Proxy.Transport.Force", "SIPoUDP");
    ConfigurationStore::setInt("Client.Presence", 1);
    ConfigurationStore::setString("Presence.Mode", "rcs");
    PresenceManagerImpl::installFactory();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- manager\n" << m_recorder->all() << "---- kamailio\n" << m_kamailio.log();
    if (m_manager) m_manager->removeHandler(m_recorder.get());
    m_manager.clear();
    ClientFixture::TearDown();  // quits the client and its manager
    SIPClientImpl::setPresenceManagerFactory(nullptr);
    m_kamailio.stop();
  }

  // alice's lists as her client would have stored them: bob in "rcs", and
  // the RLS service sip:alice_rcs@example.com for that list.
  void storeLists() {
    const std::string user = "sip:alice@example.com";
    ASSERT_EQ(200, m_kamailio.putDocument(
                       "resource-lists/users/" + user + "/index", user, "application/resource-lists+xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource-lists "
                       "xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"rcs\"><display-name>rcs"
                       "</display-name><entry uri=\"sip:bob@example.com\"><display-name>bob</display-name></entry>"
                       "</list></resource-lists>"))
        << m_kamailio.log();
    ASSERT_EQ(200, m_kamailio.putDocument(
                       "rls-services/users/" + user + "/index", user, "application/rls-services+xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rls-services "
                       "xmlns=\"urn:ietf:params:xml:ns:rls-services\"><service uri=\"sip:alice_rcs@example.com\">"
                       "<resource-list>" +
                           m_kamailio.root() + "resource-lists/users/" + user +
                           "/index/~~/resource-lists/list%5B@name%3D%22rcs%22%5D</resource-list><packages>"
                           "<package>presence</package></packages></service></rls-services>"))
        << m_kamailio.log();
  }

  // Provisions the client as alice@example.com, signs it in and waits until
  // its presence manager is Ready.
  void signIn(bool withXdms = true) {
    std::string document = e2e::provisioningDocument("127.0.0.1:" + std::to_string(m_kamailio.port()), "IPv4");
    const std::string local = "sip:alice@test.local";
    document.replace(document.find(local), local.size(), "sip:alice@example.com");
    ASSERT_NO_FATAL_FAILURE(makeClient(document));
    XCAPClient::registerAuids();
    // Without an XDMS the XCAP root is a port where nothing listens.
    impl().getXcapClient()->setBaseURI(HttpUri(withXdms ? m_kamailio.root().c_str() : "http://127.0.0.1:9/xcap-root/"));
    m_client->SignIn(0);
    m_manager = impl().getPresenceManager();
    ASSERT_TRUE(m_manager);
    m_manager->addHandler(m_recorder.get());
    ASSERT_TRUE(waitRegistered()) << m_handler->all();
    if (withXdms)
      ASSERT_TRUE(testsupport::waitUntil([&] { return m_manager->getState() == PRESENCE_READY; }, 15000))
          << m_manager->getState();
  }

  size_t count(const std::string& method, const std::string& needle) {
    size_t n = 0;
    for (const std::string& line : m_kamailio.received(method))
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
  // The line of kamailio's log that holds the needle, empty without one.
  std::string logLine(const std::string& needle) {
    const std::string log = m_kamailio.log();
    const size_t at = log.find(needle);
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
  }

  presencetest::KamailioRlsServer m_kamailio;
  testsupport::TempDir m_root{"rcse-presmgr-rls"};
  SAL::SmartPtr<RlsRecorder> m_recorder;
  PresenceManagerPtr m_manager;
};

TEST_F(PresenceManagerRls, BobsPublicationReachesTheManagerThroughTheListServer) {
  ASSERT_NO_FATAL_FAILURE(storeLists());
  ASSERT_NO_FATAL_FAILURE(signIn());

  // One list SUBSCRIBE to alice's RLS URI, taken by rls (which subscribes
  // to bob on its own) and answered with the list's first NOTIFY.
  ASSERT_TRUE(testsupport::waitUntil([&] { return count("SUBSCRIBE", "sip:bob@example.com") >= 1; }, 15000));
  const std::string subscribe = logLine("SUBSCRIBE-IN sip:alice_rcs@example.com");
  EXPECT_NE(std::string::npos, subscribe.find("supported=eventlist")) << subscribe;
  for (const char* type : {"application/pidf+xml", "application/rlmi+xml", "multipart/related"})
    EXPECT_NE(std::string::npos, subscribe.find(type)) << subscribe;
  EXPECT_EQ(1u, count("SUBSCRIBE", "sip:alice_rcs@example.com sip:alice@example.com presence"));

  // bob publishes from his own device once alice's client has answered the
  // list's first NOTIFY: the list server sends the change. (rls keeps a
  // change that comes while its first NOTIFY is unanswered to itself.)
  ASSERT_TRUE(testsupport::waitUntil([&] { return !logLine("REPLY 200 NOTIFY sip:alice_rcs@example.com").empty(); },
                                     15000));
  ASSERT_EQ(200, m_kamailio.publish("sip:bob@example.com", bobsDocument()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_recorder->has("presence sip:bob@example.com 'Bob' 'at lunch'"); },
                                     15000));
  SAL::SmartPtr<UserPresence> bob = m_manager->getUserPresence(SipUri("sip:bob@example.com"));
  ASSERT_TRUE(bob);
  EXPECT_EQ("at lunch", text(bob->getPersonTuple().getNote()));
  EXPECT_EQ("Bob", text(bob->getPersonTuple().getDisplayName()));
  EXPECT_TRUE(m_recorder->has("resource sip:bob@example.com active")) << m_recorder->all();
}

TEST_F(PresenceManagerRls, PublishAndSignOutEndsInsideTheClientsWaitThenDeregisters) {
  ASSERT_NO_FATAL_FAILURE(storeLists());
  ASSERT_NO_FATAL_FAILURE(signIn());
  // The own PUBLISH stored and the list subscription taken by rls. kamailio's
  // own processes may hold its SQLite database at that moment ("database is
  // locked", answered 500): the manager publishes again 15 s later.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return m_kamailio.query("select count(*) from presentity where username='alice';") == "1\n"; }, 40000));
  ASSERT_TRUE(testsupport::waitUntil([&] { return count("SUBSCRIBE", "sip:bob@example.com") >= 1; }, 15000));
  EXPECT_TRUE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
  const size_t publishes = count("PUBLISH", "sip:alice@example.com sip:alice@example.com presence");

  testsupport::LogCapture clientLog("sip.ua.client");
  m_manager->publishAndSignOut();
  ASSERT_TRUE(waitFor("state 50->0", 15000)) << m_handler->all();
  const std::vector<std::string> states = m_recorder->states();
  ASSERT_GE(states.size(), 3u) << m_recorder->all();
  EXPECT_EQ((std::vector<std::string>{"state 2->3", "state 3->4", "state 5->0"}),
            std::vector<std::string>(states.end() - 3, states.end()))
      << m_recorder->all();
  // The manager ended its work itself, inside the client's wait.
  EXPECT_TRUE(clientLog.contains("Waiting up to 5000 ms for enabler PresenceManager")) << clientLog.all();
  // Told once, though the un-publish timer and the answer to the un-PUBLISH
  // may end the sign-out at the same moment.
  const std::string told = clientLog.all();
  EXPECT_NE(std::string::npos, told.find("All done!")) << told;
  EXPECT_EQ(told.find("All done!"), told.rfind("All done!")) << told;

  // kamailio's view, in order: the final PUBLISH, the un-PUBLISH and the
  // list un-SUBSCRIBE, then the de-REGISTER; the location table is empty.
  EXPECT_EQ(publishes + 2, count("PUBLISH", "sip:alice@example.com sip:alice@example.com presence"));
  const std::string log = m_kamailio.log();
  const size_t unpublish = log.find("IN PUBLISH sip:alice@example.com sip:alice@example.com presence 0");
  // (in the dialog rls made: to its contact)
  const size_t unsubscribe = log.find("IN SUBSCRIBE sip:rls@127.0.0.1:" + std::to_string(m_kamailio.port()) +
                                      " sip:alice@example.com presence 0");
  const size_t deregister = log.rfind("REGISTER-IN ");
  ASSERT_NE(std::string::npos, unpublish);
  ASSERT_NE(std::string::npos, unsubscribe);
  ASSERT_NE(std::string::npos, deregister);
  EXPECT_LT(unpublish, deregister);
  EXPECT_LT(unsubscribe, deregister);
  EXPECT_EQ(2u, m_kamailio.received("REGISTER").size());
  EXPECT_TRUE(testsupport::waitUntil([&] { return !m_kamailio.hasBinding("alice"); }, 5000))
      << m_kamailio.locations();
}

TEST_F(PresenceManagerRls, SignOutFromIdleTellsTheClientAtOnce) {
  // No XDMS to download from: the manager goes back to Idle after sign-in.
  ASSERT_NO_FATAL_FAILURE(signIn(false));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.contains("onDownloadContactsFailed(): Failed for"); }, 15000));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_manager->getState() == PRESENCE_IDLE; }, 5000));
  ASSERT_TRUE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
  testsupport::LogCapture clientLog("sip.ua.client");
  m_client->SignOut();
  // Told at once, on the caller's thread: the de-REGISTER is on its way.
  EXPECT_TRUE(clientLog.contains("All done!")) << clientLog.all();
  EXPECT_TRUE(clientLog.contains("Sending REGISTER with expires=0")) << clientLog.all();
  ASSERT_TRUE(waitFor("state 50->0", 10000)) << m_handler->all();
  EXPECT_FALSE(m_kamailio.hasBinding("alice")) << m_kamailio.locations();
  EXPECT_EQ(0u, count("PUBLISH", "presence 0"));
  EXPECT_EQ(0u, count("SUBSCRIBE", "presence 0"));
}

TEST_F(PresenceManagerRls, AddressBookContactIsStoredByTheXcapServer) {
  ASSERT_NO_FATAL_FAILURE(storeLists());
  ASSERT_NO_FATAL_FAILURE(signIn());
  SAL::SmartPtr<GlmsAddressBook> book = GlmsAddressBook::createInstance(m_manager.get());
  SAL::SmartPtr<StoreAnswers> answers = SAL::adopt(new StoreAnswers);
  book->initialize(answers, nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return answers->results().size() == 1; }, 15000));
  ASSERT_EQ("ok", answers->results()[0]);
  SAL::Array<ContactEntry> contacts;
  ASSERT_TRUE(book->getContacts(contacts));
  ASSERT_EQ(1, contacts.size());
  aString group;
  ASSERT_TRUE(book->getAssociatedValue(contacts[0].id, "GROUP", group));

  SAL::UUID id;
  book->addContact("Carol", group, "sip:carol@example.com", id, answers);
  ASSERT_TRUE(testsupport::waitUntil([&] { return answers->results().size() == 2; }, 15000));
  EXPECT_EQ("ok", answers->results()[1]);
  // xcap_server stored it in alice's resource-lists document, next to bob,
  // and hands it out again.
  const std::string lists = m_kamailio.queryXcap("select doc from xcap where username='alice' and doc_type=4;");
  EXPECT_NE(std::string::npos, lists.find("sip:carol@example.com")) << lists;
  EXPECT_NE(std::string::npos, lists.find("sip:bob@example.com")) << lists;
  book->initialize(answers, nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return answers->results().size() == 3; }, 15000));
  EXPECT_EQ("ok", answers->results()[2]);
  contacts.removeAll();
  ASSERT_TRUE(book->getContacts(contacts));
  EXPECT_EQ(2, contacts.size());
}

TEST_F(PresenceManagerRls, OwnAvatarIsStoredByTheXcapServer) {
  ConfigurationStore::setInt("GUI.Avatars.Upload.XDMS", 1);
  ASSERT_NO_FATAL_FAILURE(storeLists());
  ASSERT_NO_FATAL_FAILURE(signIn());
  const std::string picture = m_files.write("me.jpg", "PICTURE");
  ASSERT_TRUE(m_manager->uploadAvatar(picture.c_str()));
  // The document under alice's status-icon path (kept with the XUI as the
  // client percent-encoded it).
  const std::string query =
      "select doc from xcap where username='alice' and doc_uri like "
      "'/xcap-root/org.openmobilealliance.pres-content/users/%/oma_status-icon/rcs_status_icon';";
  std::string stored;
  ASSERT_TRUE(testsupport::waitUntil([&] { return !(stored = m_kamailio.queryXcap(query)).empty(); }, 15000))
      << m_kamailio.queryXcap("select doc_uri from xcap;");
  EXPECT_NE(std::string::npos, stored.find("<data>UElDVFVSRQ==</data>")) << stored;
  EXPECT_NE(std::string::npos, stored.find("<mime-type>image/jpeg</mime-type>")) << stored;
}

TEST_F(PresenceManagerRls, OwnAvatarIsPutToTheConfiguredWebServer) {
  ConfigurationStore::setInt("GUI.Avatars.Upload", 1);
  ConfigurationStore::setString("Avatar.PublishURL",
                                ("http://127.0.0.1:" + std::to_string(m_kamailio.port()) + "/avatars/").c_str());
  ASSERT_NO_FATAL_FAILURE(storeLists());
  ASSERT_NO_FATAL_FAILURE(signIn());
  const std::string picture = m_files.write("me.jpg", "PICTURE");
  ASSERT_TRUE(m_manager->uploadAvatar(picture.c_str()));
  // The bytes themselves, under the user's address (its "@" percent-encoded
  // by the HTTP stack's path rule), with their type.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !logLine("AVATAR PUT").empty(); }, 15000));
  EXPECT_EQ("AVATAR PUT /avatars/alice%40example.com type=image/jpeg body=PICTURE", logLine("AVATAR PUT"));
  EXPECT_TRUE(m_kamailio.queryXcap("select doc_uri from xcap where doc_uri like '%pres-content%';").empty());
}

}  // namespace
