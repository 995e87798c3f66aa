// The presence manager inside a SIP client on a virtual clock: its states
// into Ready, the timed sign-out phases, the pacing of list and contact
// subscriptions, the NOTIFY trust rule, RLMI resource states, the presence
// cache, avatar file names and the revoked-contact clean-up. The XDMS list
// client is a stand-in that answers at once from a tree the test builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/GlmsAddressBook.h"
#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/OS/File.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/RacingThread.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "XcapTestServer.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::ConfigurationStore;

constexpr int64_t kStart = 2000000000000;  // ms since 1970 on the virtual clock

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// An XDMS list client that answers from a tree held in memory.
class FakeXdms : public PresenceXdmsClientImpl {
 public:
  explicit FakeXdms(XCAPAuthenticatingClient* xcap) : PresenceXdmsClientImpl(xcap) {
    m_tree = BuddyListEntry::createRoot();
  }
  BuddyListEntryPtr addList(const char* name) {
    BuddyListEntryPtr list = BuddyListEntry::createList(name);
    m_tree->addChild(list);
    return m_tree->findList(name);
  }
  bool downloadContacts(IdentityPtr identity, DownloadContactsListener* listener, bool) override {
    ++downloads;
    if (holdDownloads) {
      m_heldIdentity = identity;
      m_heldListener = listener;
      return true;
    }
    if (listener) listener->onDownloadContactsSucceeded(identity, m_tree);
    return true;
  }
  // Answers the download held back (holdDownloads) with the tree.
  void answerHeldDownload() {
    SAL::SmartPtr<DownloadContactsListener> listener;
    listener.swap(m_heldListener);
    if (listener) listener->onDownloadContactsSucceeded(m_heldIdentity, m_tree);
  }
  BuddyListEntryPtr getResourceLists(const Uri&) override { return m_tree; }
  void addContact(IdentityPtr identity, const Uri& uri, BuddyListEntryPtr list, AddContactListener* listener) override {
    added.push_back(str(uri.getNameAddrText()) + " " + str(list->getName()));
    if (listener) listener->onAddContactSucceeded(identity, uri, list);
  }
  BuddyListEntryPtr loadCachedResourceList(const Uri&) override { return m_tree; }
  void deleteContact(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list,
                     DeleteContactListener*) override {
    deleted.push_back(str(entryUri.getAddress(true)));
    if (list) list->removeEntry(entryUri);
    notifyListChanged(identity, entryUri, list);
  }

  BuddyListEntryPtr m_tree;
  int downloads = 0;
  bool holdDownloads = false;
  IdentityPtr m_heldIdentity;
  SAL::SmartPtr<DownloadContactsListener> m_heldListener;
  std::vector<std::string> deleted;
  std::vector<std::string> added;
};

// Results of the contact store's operations.
class StoreResults : public ContactProviderCallback {
 public:
  void onResult(bool success, const aString& message) override {
    results.push_back(std::string(success ? "ok" : "failed") + (message.isEmpty() ? "" : " " + str(message)));
  }
  std::vector<std::string> results;
};

// Every report of the manager, as text lines.
class Recorder : public PresenceHandler {
 public:
  void onPresenceStateChange(int oldState, int newState) override {
    add("state " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  void onUserPresenceChanged(SAL::SmartPtr<UserPresence> now, SAL::SmartPtr<UserPresence> old) override {
    add("presence " + str(now->getEntity().getAddress(true)) + " '" + str(now->getPersonTuple().getNote()) +
        "' old '" + (old ? str(old->getPersonTuple().getNote()) : std::string("-")) + "'");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_icons[str(now->getEntity().getAddress(true))] = str(now->getPersonTuple().getIconPath());
  }
  // The icon path of the last change told for an entity ("" before one).
  std::string iconOf(const std::string& entity) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_icons.find(entity);
    return found == m_icons.end() ? std::string() : found->second;
  }
  void onResourceState(const Uri& resource, const ResourceState& state) override {
    add("resource " + str(resource.getAddress(true)) + " " + str(state.state));
  }
  void onPublishFailed(SAL::SmartPtr<Publication>, MessagePtr&) override { add("publish failed"); }
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    out.swap(m_lines);
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const std::string& line : lines())
      if (line.rfind("state ", 0) == 0) out.push_back(line);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::map<std::string, std::string> m_icons;
};

// The capabilities object until the real one is wired: records its calls.
class CapabilitiesStandIn : public PresenceCapabilities, public SubscriptionListener {
 public:
  void addServCapsToPresenceDoc(UserPresence&, Publication*) override { ++online; }
  bool addOfflineServCapsToPresenceDoc(UserPresence&, Publication*) override {
    ++offline;
    return false;
  }
  SubscriptionListener* getSubscriptionListener() override { return this; }
  void onSubscribeSuccessful(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscribeFailed(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscriptionTerminated(Subscription*, MessagePtr&) override {}
  void onNotify(Subscription*, MessagePtr&) override {}
  void onRLSNotify(Subscription*, const Uri&, const SimpleMessage&) override { ++parts; }
  void onRLMINotify(Subscription*, const SimpleMessage&) override {}
  std::atomic<int> online{0}, offline{0}, parts{0};
};

SimpleMessage pidfPart(const char* entity, const char* displayName, const char* note) {
  SAL::SmartPtr<UserPresence> document;
  UserPresence::createInstance(document, SipUri(entity));
  if (displayName) document->getPersonTuple().setDisplayName(displayName);
  if (note) document->getPersonTuple().setNote(note);
  aString body;
  document->toString(body);
  SimpleMessage part;
  part.setHeader("Content-Type", "application/pidf+xml");
  part.setHeader("Content-ID", aString("<") + entity + ">");
  part.setBody(body, true);
  return part;
}

std::string dump(testsupport::LogCapture& log) {
  std::string out;
  for (const auto& line : log->lines()) out += line.second + "\n";
  return out;
}

// A NOTIFY from the contact carrying the part's body.
MessagePtr notifyOf(const char* from, const SimpleMessage& part) {
  MessagePtr message = MessagePtr::createEmpty();
  message->setHeader("Event", "presence");
  message->setHeader("From", aString("<") + from + ">;tag=1");
  message->setHeader("Content-Type", "application/pidf+xml");
  message->setBody(part.getWireBody(), true);
  return message;
}

class PresenceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::setInt("Client.Presence", 1);
    ConfigurationStore::setString("Presence.Mode", "rcs4");
    ConfigurationStore::setInt("Client.RLSSubscribeDelay", 1500);
    timers = SAL::TimerManager::createVirtual(kStart);
    client = SIPClientImpl::create("", timers.get());
    identity = client->getStack()->createIdentity(SipUri("sip:alice@example.com"));
    client->setIdentity(identity);
    XCAPClient::registerAuids();
    impl().getXcapClient()->setBaseURI(HttpUri("http://127.0.0.1:9/xcap-root"));
    auto* xcap = dynamic_cast<XCAPAuthenticatingClient*>(impl().getXcapClient().get());
    xdms.attach(new FakeXdms(xcap));
    BuddyListEntryPtr rcs = xdms->addList("rcs");
    rcs->addEntry(SipUri("sip:bob@example.com"));
    rcs->addEntry(SipUri("sip:carol@example.com"));
    recorder.attach(new Recorder);
    caps.attach(new CapabilitiesStandIn);
  }
  void TearDown() override {
    if (manager) manager->quit();
    manager.clear();
    if (client) client->quit();
    client.clear();
    timers->quit();
    ConfigurationStore::clear();
  }
  SIPClientImpl& impl() { return *static_cast<SIPClientImpl*>(client.get()); }

  // A manager for the client, initialised with the stand-ins.
  void makeManager() {
    SAL::SmartPtr<PresenceManagerImpl> made;
    (new PresenceManagerImpl(made, &impl()))->release();
    manager = made;
    manager->setXdmsClient(xdms);
    manager->setCapabilities(caps.get());
    manager->addHandler(recorder.get());
    manager->init();
  }
  // The client registers: the manager downloads the lists into Ready.
  void registerClient() { impl().setState(CLIENT_REGISTERED); }
  // The client's proxy is the plain UDP peer and it has no contact to
  // subscribe to; the manager is made and the client registers: the first
  // request the peer receives (the own PUBLISH, checked by the caller) and
  // where it came from, or what went wrong.
  std::string publishThrough(testsupport::UdpPeer& peer, sockaddr_in& from) {
    ConfigurationStore::setInt("Client.RLSSubscribe", 0);
    SAL::SmartPtr<SIPStack> stack = client->getStack();
    if (!stack->initializeTransport(0, 5, 0, 0)) return "no transport";
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    if (!stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", peer.port()))))
      return "no proxy";
    xdms->m_tree->findList("rcs")->removeAllChildren();
    makeManager();
    registerClient();
    if (manager->getState() != PRESENCE_READY) return "not ready";
    return peer.receive(10000, &from);
  }
  void advance(int64_t ms) {
    const int64_t until = timers->now() + ms;
    while (timers->now() < until) timers->fireDueTimers(std::min(until, timers->now() + 50));
  }
  SAL::SmartPtr<Subscription> listSubscription(const char* resource) {
    SAL::SmartPtr<Subscription> subscription;
    subscription.attach(new Subscription(identity, SipUri(resource), "presence", "", "call-1", nullptr));
    subscription->setRLS(true);
    return subscription;
  }

  testsupport::TempDir m_root{"rcse-presmgr"};
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<FakeXdms> xdms;
  SAL::SmartPtr<Recorder> recorder;
  SAL::SmartPtr<CapabilitiesStandIn> caps;
  SAL::SmartPtr<PresenceManagerImpl> manager;
};

TEST_F(PresenceManagerTest, RegistrationLeadsThroughDownloadIntoReady) {
  makeManager();
  EXPECT_TRUE(manager->isPresenceEnabled());
  EXPECT_TRUE(manager->isXdmsEnabled());
  registerClient();
  EXPECT_EQ((std::vector<std::string>{"state 0->1", "state 1->2"}), recorder->states());
  EXPECT_EQ(PRESENCE_READY, manager->getState());
  EXPECT_EQ(1, xdms->downloads);
  EXPECT_EQ("sip:alice@example.com", str(manager->getLocalPresence()->getEntity().getAddress(true)));
}

TEST_F(PresenceManagerTest, WithoutPresenceNothingIsDownloadedAndTheQueriesAnswerFalse) {
  ConfigurationStore::setInt("Client.Presence", 0);
  makeManager();
  registerClient();
  EXPECT_FALSE(manager->isPresenceEnabled());
  EXPECT_FALSE(manager->isPublishEnabled());
  EXPECT_EQ(0, xdms->downloads);
  EXPECT_EQ(PRESENCE_IDLE, manager->getState());
  EXPECT_FALSE(manager->publishLocalPresence());
}

TEST_F(PresenceManagerTest, SignOutFromIdleTellsTheClientAtOnce) {
  ConfigurationStore::setInt("Client.Presence", 0);
  makeManager();
  registerClient();
  testsupport::LogCapture log("sip.ua.client");
  client->SignOut();  // Registered -> waiting for enablers
  EXPECT_TRUE(log.contains("All done!"));
  EXPECT_TRUE(recorder->states().empty());
}

TEST_F(PresenceManagerTest, SignOutWithoutFinalPublishEndsWithoutTimers) {
  makeManager();
  registerClient();
  recorder->take();
  testsupport::LogCapture log("sip.ua.client");
  client->SignOut();
  EXPECT_EQ((std::vector<std::string>{"state 2->4", "state 4->5", "state 5->0"}), recorder->states());
  EXPECT_TRUE(log.contains("All done!"));
  EXPECT_NE(CLIENT_UNREGISTERING_WAIT_ENABLERS, client->getState());
}

// The client signs out while the lists are still downloading: the late
// answer leaves the manager signed out, and the next registration leads into
// Ready with the lists subscribed again.
TEST_F(PresenceManagerTest, ListsDownloadedAfterSignOutLeaveTheManagerIdle) {
  makeManager();
  xdms->holdDownloads = true;
  registerClient();
  ASSERT_EQ(PRESENCE_DOWNLOADING_XDMS, manager->getState());
  client->SignOut();
  ASSERT_EQ(PRESENCE_IDLE, manager->getState());
  recorder->take();
  testsupport::LogCapture log("sip.presencemanager");
  xdms->answerHeldDownload();
  EXPECT_EQ(PRESENCE_IDLE, manager->getState());
  EXPECT_TRUE(recorder->states().empty());
  EXPECT_FALSE(log.contains("Subscribing to RLS resource"));

  impl().setState(CLIENT_UNREGISTERED);
  xdms->holdDownloads = false;
  registerClient();
  EXPECT_EQ((std::vector<std::string>{"state 0->1", "state 1->2"}), recorder->states());
  EXPECT_TRUE(log.contains("Subscribing to RLS resource"));
}

// The manager quits while its list download waits for the XDMS: nothing of
// it stays queued in the list client (whose tasks hold the client: a task
// left behind keeps both alive once the XCAP client drops its requests).
TEST_F(PresenceManagerTest, QuitLeavesNoListTaskBehind) {
  xdmtest::HeldXcapPeer peer;
  impl().getXcapClient()->setBaseURI(HttpUri(peer.root().c_str()));
  SAL::SmartPtr<PresenceXdmsClientImpl> lists = PresenceXdmsClientImpl::createInstance(
      impl().getHTTPTransport().get(), dynamic_cast<XCAPAuthenticatingClient*>(impl().getXcapClient().get()));
  makeManager();
  manager->setXdmsClient(lists);
  registerClient();
  ASSERT_EQ(PRESENCE_DOWNLOADING_XDMS, manager->getState());
  ASSERT_NE(std::string::npos, peer.takeRequest().find("GET ")) << "the download is under way";
  EXPECT_EQ(1, lists->runningTaskCount());
  manager->quit();
  EXPECT_EQ(0, lists->runningTaskCount());
  EXPECT_EQ(0, lists->pendingTaskCount());
}

// The answer to a SIP request: its Via, From, To, Call-ID and CSeq lines.
std::string answerTo(const std::string& request, const char* status) {
  std::string out = std::string("SIP/2.0 ") + status + "\r\n";
  size_t at = 0;
  while (at < request.size()) {
    const size_t end = request.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string line = request.substr(at, end - at);
    for (const char* name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"})
      if (line.rfind(name, 0) == 0) out += line + (std::string(name) == "To:" ? ";tag=peer" : "") + "\r\n";
    at = end + 2;
  }
  return out + "Content-Length: 0\r\n\r\n";
}

// The own publication fails for good: the same presence published again
// goes out again, it is not taken as already published.
TEST_F(PresenceManagerTest, PresenceWhosePublicationFailedIsPublishedAgain) {
  testsupport::UdpPeer peer;
  sockaddr_in from{};
  const std::string first = publishThrough(peer, from);
  ASSERT_EQ(0u, first.find("PUBLISH ")) << first;
  peer.send(answerTo(first, "489 Bad Event"), from);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        for (const std::string& line : recorder->lines())
          if (line == "publish failed") return true;
        return false;
      },
      10000));

  testsupport::LogCapture log("sip.presencemanager");
  EXPECT_TRUE(manager->publishLocalPresence()) << dump(log);
  const std::string again = peer.receive(10000);
  EXPECT_EQ(0u, again.find("PUBLISH ")) << again;
}

// The Via line of a SIP message (the same in a retransmission).
std::string viaOf(const std::string& message) {
  const size_t at = message.find("\r\nVia:");
  return at == std::string::npos ? std::string() : message.substr(at + 2, message.find("\r\n", at + 2) - at - 2);
}

// What a UDP peer receives after a first request, each request once: a
// retransmission (the same Via) is skipped.
class NewRequests {
 public:
  NewRequests(testsupport::UdpPeer& peer, const std::string& first) : m_peer(peer), m_seen{viaOf(first)} {}
  // The next request not seen before, or a response; empty when none comes
  // within the wait.
  std::string next(int waitMs) {
    for (;;) {
      const std::string message = m_peer.receive(waitMs);
      if (message.empty() || message.rfind("SIP/2.0 ", 0) == 0) return message;
      const std::string via = viaOf(message);
      if (std::find(m_seen.begin(), m_seen.end(), via) != m_seen.end()) continue;
      m_seen.push_back(via);
      return message;
    }
  }

 private:
  testsupport::UdpPeer& m_peer;
  std::vector<std::string> m_seen;
};

// The offline presence of a sign-out is answered 200: the client then
// unregisters (unless `early`, the request that came before the answer, was
// already its REGISTER) and the manager ends idle.
void expectUnregisteredOnceAnswered(testsupport::UdpPeer& peer, const sockaddr_in& from, NewRequests& requests,
                                    const std::string& offline, const std::string& early,
                                    PresenceManagerImpl* manager) {
  peer.send(answerTo(offline, "200 OK\r\nExpires: 3600\r\nSIP-ETag: e2"), from);
  const std::string unregister = early.empty() ? requests.next(10000) : early;
  EXPECT_EQ(0u, unregister.find("REGISTER ")) << unregister;
  EXPECT_NE(std::string::npos, unregister.find("expires=0")) << unregister;
  EXPECT_TRUE(testsupport::waitUntil([&] { return manager->getState() == PRESENCE_IDLE; }, 10000));
}

// A PUBLISH is still unanswered when the user signs out: the final PUBLISH
// (the offline presence) waits for its answer and goes after it. That late
// answer is not the final PUBLISH's: the client does not unregister before
// the offline presence is answered (a registrar would refuse it, sent again
// or re-published after a 412, from a user no longer registered, and the
// server would show the user online for the rest of the publication's time).
TEST_F(PresenceManagerTest, LateAnswerToAnEarlierPublishIsNotTakenForTheFinalOne) {
  testsupport::UdpPeer peer;
  sockaddr_in from{};
  const std::string first = publishThrough(peer, from);
  ASSERT_EQ(0u, first.find("PUBLISH ")) << first;
  NewRequests requests(peer, first);

  manager->publishAndSignOut();
  ASSERT_EQ(PRESENCE_UNPUBLISHING, manager->getState());
  peer.send(answerTo(first, "200 OK\r\nExpires: 3600\r\nSIP-ETag: e1"), from);
  const std::string offline = requests.next(10000);
  ASSERT_EQ(0u, offline.find("PUBLISH ")) << offline;
  EXPECT_NE(std::string::npos, offline.find("SIP-If-Match: e1")) << offline;
  const std::string early = requests.next(2000);
  EXPECT_EQ("", early.substr(0, early.find("\r\n"))) << "sent before the offline presence was answered";

  expectUnregisteredOnceAnswered(peer, from, requests, offline, early, manager.get());
}

// The same with the earlier PUBLISH never answered: its time-out is not the
// final PUBLISH's answer either. The offline presence goes out after it,
// and the client unregisters only once that is answered.
TEST_F(PresenceManagerTest, TimeOutOfAnEarlierPublishIsNotTakenForTheFinalAnswer) {
  ConfigurationStore::setInt("Stack.Unregister.UnpublishDelay", 0);  // no timer ends the sign-out
  testsupport::UdpPeer peer;
  sockaddr_in from{};
  const std::string first = publishThrough(peer, from);
  ASSERT_EQ(0u, first.find("PUBLISH ")) << first;
  NewRequests requests(peer, first);

  // The user signs out shortly before the first PUBLISH times out (64 T1),
  // well within the time the client waits for the sign-out.
  advance(64 * 500 - 1000);
  manager->publishAndSignOut();
  ASSERT_EQ(PRESENCE_UNPUBLISHING, manager->getState());
  advance(2000);
  const std::string offline = requests.next(10000);
  ASSERT_EQ(0u, offline.find("PUBLISH ")) << offline;
  const std::string early = requests.next(2000);
  EXPECT_EQ("", early.substr(0, early.find("\r\n"))) << "sent before the offline presence was answered";
  EXPECT_EQ(PRESENCE_UNPUBLISHING, manager->getState());

  expectUnregisteredOnceAnswered(peer, from, requests, offline, early, manager.get());
}

// A sign-out stops the retries of publications and subscriptions while it
// removes them; the next sign-in retries again: its own PUBLISH answered 503
// goes out again after "Publish.RetryTime", as before the first sign-out.
TEST_F(PresenceManagerTest, SignInAfterASignOutRetriesAFailedPublish) {
  testsupport::UdpPeer peer;
  sockaddr_in from{};
  const std::string first = publishThrough(peer, from);
  ASSERT_EQ(0u, first.find("PUBLISH ")) << first;
  NewRequests requests(peer, first);
  peer.send(answerTo(first, "200 OK\r\nExpires: 3600\r\nSIP-ETag: e1"), from);
  ASSERT_TRUE(testsupport::waitUntil([&] { return manager->getPublisher()->countPublished() == 1; }, 10000));

  client->SignOut();
  const std::string removal = requests.next(10000);
  ASSERT_EQ(0u, removal.find("PUBLISH ")) << removal;
  ASSERT_NE(std::string::npos, removal.find("Expires: 0")) << removal;
  peer.send(answerTo(removal, "200 OK\r\nExpires: 0"), from);
  ASSERT_TRUE(testsupport::waitUntil([&] { return manager->getState() == PRESENCE_IDLE; }, 10000));

  impl().setState(CLIENT_UNREGISTERED);
  registerClient();
  ASSERT_EQ(PRESENCE_READY, manager->getState());
  EXPECT_TRUE(client->getSubscriptionManager()->isRetry()) << "the list subscriptions would not be retried";
  std::string again = requests.next(10000);
  while (again.rfind("REGISTER ", 0) == 0) again = requests.next(10000);  // the sign-out's de-registration
  ASSERT_EQ(0u, again.find("PUBLISH ")) << again;
  EXPECT_EQ(std::string::npos, again.find("SIP-If-Match")) << again;
  testsupport::LogCapture publisherLog("sip.ua.publisher");
  peer.send(answerTo(again, "503 Service Unavailable"), from);
  // The answer is taken on the stack's thread: the clock runs on once the
  // retry is armed.
  ASSERT_TRUE(testsupport::waitUntil([&] { return publisherLog.contains("retrying after"); }, 10000))
      << dump(publisherLog);
  advance(15000);
  std::string retried = requests.next(10000);
  while (retried.rfind("REGISTER ", 0) == 0) retried = requests.next(10000);  // the unanswered de-registration
  EXPECT_EQ(0u, retried.find("PUBLISH ")) << "the failed PUBLISH was not retried: '" << retried << "'";
  for (const std::string& line : recorder->lines()) EXPECT_NE("publish failed", line);
}

TEST_F(PresenceManagerTest, PublishAndSignOutSendsTheFinalPublishThenTheUnpublishTimerEndsIt) {
  ConfigurationStore::setString("discovery_mechanism", "presence");
  makeManager();
  registerClient();
  recorder->take();
  testsupport::LogCapture log("sip.ua.client");
  manager->publishAndSignOut();
  EXPECT_EQ(1, caps->offline.load());
  EXPECT_EQ((std::vector<std::string>{"state 2->3"}), recorder->states());
  EXPECT_FALSE(log.contains("All done!"));
  // The final PUBLISH gets no answer: after "Stack.Unregister.UnpublishDelay"
  // (2 s) the manager goes on silently to the end.
  advance(1900);
  EXPECT_EQ(PRESENCE_UNPUBLISHING, manager->getState());
  advance(200);
  EXPECT_EQ(PRESENCE_IDLE, manager->getState());
  EXPECT_EQ((std::vector<std::string>{"state 2->3", "state 5->0"}), recorder->states());
  EXPECT_TRUE(log.contains("All done!"));
}

TEST_F(PresenceManagerTest, PublishAndSignOutOutsideReadyOnlySignsOut) {
  makeManager();
  testsupport::LogCapture log("sip.presencemanager");
  manager->publishAndSignOut();
  EXPECT_TRUE(log.contains("Wrong state 'Idle'"));
  EXPECT_EQ(0, caps->offline.load());
}

TEST_F(PresenceManagerTest, Rcs4WithPresenceDiscoverySubscribesTwoListsApart) {
  ConfigurationStore::setString("discovery_mechanism", "presence");
  const struct {
    int cache;
    int64_t firstAfter;
  } cases[] = {{0, 0}, {1, 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    ConfigurationStore::setInt("Client.PresenceCache", c.cache);
    makeManager();
    testsupport::LogCapture log("sip.presencemanager");
    registerClient();
    auto subscribes = [&] {
      std::vector<std::string> out;
      for (const auto& line : log->lines())
        if (line.second.find("Subscribing to RLS resource") != std::string::npos) out.push_back(line.second);
      return out;
    };
    if (c.firstAfter > 0) {
      advance(c.firstAfter - 100);
      EXPECT_EQ(0u, subscribes().size());
      advance(100);
    }
    ASSERT_EQ(1u, subscribes().size());
    EXPECT_NE(std::string::npos, subscribes()[0].find("sip:alice_rcs@example.com"));
    advance(1400);
    EXPECT_EQ(1u, subscribes().size());
    advance(100);
    ASSERT_EQ(2u, subscribes().size());
    EXPECT_NE(std::string::npos, subscribes()[1].find("rcse_anon_fetch")) << subscribes()[1];
    advance(5000);
    EXPECT_EQ(2u, subscribes().size());
    manager->quit();
    manager.clear();
    impl().setState(CLIENT_UNREGISTERED);
  }
}

// Outside the RCS 3 modes the lists come from the rls-services document,
// which another writer may have stored with its namespace under a prefix:
// its services are subscribed the same.
TEST_F(PresenceManagerTest, RlsServicesWithAPrefixAreSubscribed) {
  ConfigurationStore::setString("Presence.Mode", "rcs");
  const struct {
    const char* name;
    const char* open;  // the root's start tag up to the services
    const char* p;     // the prefix of the elements
  } layouts[] = {
      {"default namespace", "<rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\">", ""},
      {"prefix", "<rs:rls-services xmlns:rs=\"urn:ietf:params:xml:ns:rls-services\">", "rs:"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string p = layout.p;
    const std::string text = std::string(layout.open) + "<" + p + "service uri=\"sip:alice_rcs@example.com\"><" + p +
                             "resource-list>http://127.0.0.1:9/xcap-root/resource-lists/users/sip:alice@example.com/"
                             "index/~~/resource-lists/list%5B@name=%22rcs%22%5D</" + p + "resource-list><" + p +
                             "packages><" + p + "package>presence</" + p + "package></" + p + "packages></" + p +
                             "service></" + p + "rls-services>";
    TiXmlDocument document;
    ASSERT_TRUE(SAL::parseXmlDocument(document, aString(text.c_str(), int(text.size()))));
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.normalize(document);
    xdms->storeRLSServices(identity, document);
    makeManager();
    testsupport::LogCapture log("sip.presencemanager");
    registerClient();
    EXPECT_EQ(0, log->count("No RLS lists found")) << dump(log);
    EXPECT_EQ(1, log->count("Subscribing to RLS resource sip:alice_rcs@example.com")) << dump(log);
    manager->quit();
    manager.clear();
    impl().setState(CLIENT_UNREGISTERED);
  }
}

TEST_F(PresenceManagerTest, WithoutRlsOneSubscribePerContactPacedByTheTimer) {
  ConfigurationStore::setInt("Client.RLSSubscribe", 0);
  makeManager();
  testsupport::LogCapture log("sip.presencemanager");
  registerClient();
  auto count = [&] {
    int n = 0;
    for (const auto& line : log->lines())
      if (line.second.find("subscribeToLists(): Subscribing to") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(1, count());
  // A NOTIFY arriving meanwhile is handled at once (nothing sleeps).
  SAL::SmartPtr<Subscription> bob;
  bob.attach(new Subscription(identity, SipUri("sip:bob@example.com"), "presence", "", "call-2", nullptr));
  MessagePtr notify = notifyOf("sip:bob@example.com", pidfPart("sip:bob@example.com", "Bob", "at lunch"));
  manager->onNotify(bob.get(), notify);
  ASSERT_TRUE(manager->getUserPresence(SipUri("sip:bob@example.com")));
  advance(99);
  EXPECT_EQ(1, count());
  advance(1);
  EXPECT_EQ(2, count());
  advance(1000);
  EXPECT_EQ(2, count());
}

TEST_F(PresenceManagerTest, ListNotifyUpdatesAListedContactAndDropsStrangers) {
  makeManager();
  registerClient();
  recorder->take();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");

  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), pidfPart("sip:bob@example.com", "Bob", "at lunch"));
  SAL::SmartPtr<UserPresence> bob = manager->getUserPresence(SipUri("sip:bob@example.com"));
  ASSERT_TRUE(bob);
  EXPECT_EQ("at lunch", str(bob->getPersonTuple().getNote()));
  EXPECT_EQ("Bob", str(manager->getDisplayName(SipUri("sip:bob@example.com"))));
  EXPECT_EQ("carol", str(manager->getDisplayName(SipUri("sip:carol@example.com"))));
  EXPECT_EQ(1, caps->parts.load()) << "the capabilities object reads the part first";

  // A second document: the first is the old presence.
  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), pidfPart("sip:bob@example.com", "Bob", "back"));
  EXPECT_EQ((std::vector<std::string>{"presence sip:bob@example.com 'at lunch' old ''",
                                      "presence sip:bob@example.com 'back' old 'at lunch'"}),
            recorder->take());

  testsupport::LogCapture log("sip.presencemanager");
  // Mallory is in no list and no RLMI of this subscription.
  manager->onRLSNotify(list.get(), SipUri("sip:mallory@example.com"),
                       pidfPart("sip:mallory@example.com", "Mallory", "hi"));
  EXPECT_FALSE(manager->getUserPresence(SipUri("sip:mallory@example.com")));
  // A part whose entity is the user's own, in a list subscription.
  manager->onRLSNotify(list.get(), SipUri("sip:alice@example.com"), pidfPart("sip:alice@example.com", "Eve", "owned"));
  EXPECT_EQ("", str(manager->getLocalPresence()->getPersonTuple().getNote()));
  EXPECT_EQ("", str(manager->getLocalPresence()->getPersonTuple().getDisplayName()));
  // A NOTIFY of bob's own subscription naming mallory.
  SAL::SmartPtr<Subscription> single;
  single.attach(new Subscription(identity, SipUri("sip:bob@example.com"), "presence", "", "call-3", nullptr));
  MessagePtr notify = notifyOf("sip:bob@example.com", pidfPart("sip:mallory@example.com", "Mallory", "spoof"));
  manager->onNotify(single.get(), notify);
  EXPECT_FALSE(manager->getUserPresence(SipUri("sip:mallory@example.com")));
  EXPECT_EQ("back", str(manager->getUserPresence(SipUri("sip:bob@example.com"))->getPersonTuple().getNote()));
  for (const auto& line : recorder->lines()) EXPECT_EQ(std::string::npos, line.find("presence ")) << line;
  EXPECT_TRUE(log.contains("dropped"));
  EXPECT_EQ(2, caps->parts.load()) << "the parts that were dropped never reach the capabilities object";
  // A subscription whose own listener is the capabilities object gave it the
  // part already: the manager does not hand it on a second time.
  SAL::SmartPtr<Subscription> theirs;
  theirs.attach(new Subscription(identity, SipUri("sip:alice_anon@example.com"), "presence", "", "call-4",
                                 caps->getSubscriptionListener()));
  theirs->setRLS(true);
  manager->onRLSNotify(theirs.get(), SipUri("sip:bob@example.com"), pidfPart("sip:bob@example.com", "Bob", "again"));
  EXPECT_EQ("again", str(manager->getUserPresence(SipUri("sip:bob@example.com"))->getPersonTuple().getNote()));
  EXPECT_EQ(2, caps->parts.load());
}

TEST_F(PresenceManagerTest, RlmiResourcesGiveStatesAndTrustTheirParts) {
  makeManager();
  registerClient();
  recorder->take();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  const std::string rlmi =
      "<?xml version=\"1.0\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:alice_rcs@example.com\" "
      "version=\"1\" fullState=\"true\">"
      "<resource uri=\"sip:dave@example.com\"><instance id=\"1\" state=\"active\" cid=\"d@x\"/></resource>"
      "<resource uri=\"sip:bob@example.com\"><instance id=\"2\" state=\"terminated\" reason=\"rejected\"/></resource>"
      "<resource uri=\"sip:erin@example.com\"><instance id=\"3\"/></resource>"
      "</list>";
  SimpleMessage part;
  part.setHeader("Content-Type", "application/rlmi+xml");
  part.setBody(aString(rlmi.c_str()), true);
  testsupport::LogCapture rlmiLog("sip.presencemanager");
  manager->onRLMINotify(list.get(), part);
  EXPECT_EQ((std::vector<std::string>{"resource sip:dave@example.com active",
                                      "resource sip:bob@example.com terminated"}),
            recorder->take()) << dump(rlmiLog);
  ResourceState state;
  ASSERT_TRUE(manager->getResourceState(SipUri("sip:bob@example.com"), state));
  EXPECT_EQ("rejected", str(state.reason));
  // Dave is in no list, but a resource of this subscription.
  manager->onRLSNotify(list.get(), SipUri("sip:dave@example.com"), pidfPart("sip:dave@example.com", "Dave", "ok"));
  EXPECT_TRUE(manager->getUserPresence(SipUri("sip:dave@example.com")));

  // A list that is none of the user's is refused.
  testsupport::LogCapture log("sip.presencemanager");
  SimpleMessage other;
  other.setHeader("Content-Type", "application/rlmi+xml");
  other.setBody(aString("<list xmlns=\"urn:ietf:params:xml:ns:rlmi\"><name>other</name>"
                        "<resource uri=\"sip:x@example.com\"><instance id=\"1\" state=\"active\"/></resource></list>"),
                true);
  manager->onRLMINotify(list.get(), other);
  EXPECT_TRUE(log.contains("Unknown list name other"));
  EXPECT_TRUE(log.contains("Does not match any known list"));
  EXPECT_FALSE(manager->getResourceState(SipUri("sip:x@example.com"), state));
}

TEST_F(PresenceManagerTest, CachedPresenceIsKnownAfterARestartAndNamesStayInTheFolder) {
  ConfigurationStore::setInt("Client.PresenceCache", 1);
  xdms->m_tree->findList("rcs")->addEntry(SipUri("sip:..%2Fx@example.com"));
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), pidfPart("sip:bob@example.com", "Bob", "at lunch"));
  const aString file = manager->cacheFileName(SipUri("sip:bob@example.com"));
  EXPECT_TRUE(SAL::File::exists(file.c_str())) << str(file);
  const aString odd = manager->cacheFileName(SipUri("sip:../x@example.com"));
  EXPECT_EQ(std::string::npos, str(odd).find("/../")) << str(odd);
  EXPECT_NE(std::string::npos, str(odd).find("/pres/.._x_example.com.xml")) << str(odd);

  manager->quit();
  manager.clear();
  impl().setState(CLIENT_UNREGISTERED);
  recorder->take();
  makeManager();
  registerClient();
  SAL::SmartPtr<UserPresence> bob = manager->getUserPresence(SipUri("sip:bob@example.com"));
  ASSERT_TRUE(bob);
  EXPECT_EQ("Bob", str(bob->getPersonTuple().getDisplayName()));
  EXPECT_EQ("at lunch", str(bob->getPersonTuple().getNote()));
}

// Contacts whose names differ only where one has "+" and another "-" (or
// "_") keep their own cached presence across a restart: each has a file of
// its own, not one shared file that the last NOTIFY wrote.
TEST_F(PresenceManagerTest, CachedPresenceOfContactsDifferingByPlusOrMinusStaysTheirOwn) {
  ConfigurationStore::setInt("Client.PresenceCache", 1);
  const struct {
    const char* uri;
    const char* note;
  } contacts[] = {
      {"sip:a+b@example.com", "plus"},
      {"sip:a-b@example.com", "minus"},
      {"sip:a_b@example.com", "underscore"},
      {"sip:+447700900123@my-host.example.com", "number"},
      {"sip:-447700900123@my-host.example.com", "dash"},
  };
  for (const auto& c : contacts) xdms->m_tree->findList("rcs")->addEntry(SipUri(c.uri));
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  for (const auto& c : contacts) manager->onRLSNotify(list.get(), SipUri(c.uri), pidfPart(c.uri, "Someone", c.note));
  // A name holding neither keeps the file name written before.
  EXPECT_NE(std::string::npos, str(manager->cacheFileName(SipUri("sip:a_b@example.com"))).find("/pres/a_b_example.com.xml"));

  manager->quit();
  manager.clear();
  impl().setState(CLIENT_UNREGISTERED);
  recorder->take();
  makeManager();
  registerClient();
  for (const auto& c : contacts) {
    SCOPED_TRACE(c.uri);
    SAL::SmartPtr<UserPresence> presence = manager->getUserPresence(SipUri(c.uri));
    EXPECT_TRUE(presence);
    if (presence) EXPECT_EQ(c.note, str(presence->getPersonTuple().getNote()));
  }
}

// A contact deleted from the lists loses the presence the manager keeps for
// it: it is not answered for it any more, the application is told it is
// gone, and its cached presence is emptied. A contact left in another list
// keeps its presence.
TEST_F(PresenceManagerTest, DeletedContactLosesItsPresenceUnlessAnotherListHoldsIt) {
  ConfigurationStore::setInt("Client.PresenceCache", 1);
  xdms->addList("rcs_poll")->addEntry(SipUri("sip:carol@example.com"));
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), pidfPart("sip:bob@example.com", "Bob", "at lunch"));
  manager->onRLSNotify(list.get(), SipUri("sip:carol@example.com"),
                       pidfPart("sip:carol@example.com", "Carol", "away"));
  ASSERT_TRUE(manager->getUserPresence(SipUri("sip:bob@example.com")));
  recorder->take();

  BuddyListEntryPtr rcs = xdms->m_tree->findList("rcs");
  xdms->deleteContact(identity, SipUri("sip:bob@example.com"), rcs, nullptr);
  xdms->deleteContact(identity, SipUri("sip:carol@example.com"), rcs, nullptr);
  EXPECT_FALSE(manager->getUserPresence(SipUri("sip:bob@example.com")));
  EXPECT_EQ((std::vector<std::string>{"presence sip:bob@example.com '' old 'at lunch'"}), recorder->take());
  SAL::SmartPtr<UserPresence> carol = manager->getUserPresence(SipUri("sip:carol@example.com"));
  ASSERT_TRUE(carol);
  EXPECT_EQ("away", str(carol->getPersonTuple().getNote()));

  // Put back in a list, the contact's presence read from the cache at the
  // next start is not the one it had before it was deleted.
  rcs->addEntry(SipUri("sip:bob@example.com"));
  manager->quit();
  manager.clear();
  impl().setState(CLIENT_UNREGISTERED);
  makeManager();
  registerClient();
  SAL::SmartPtr<UserPresence> bob = manager->getUserPresence(SipUri("sip:bob@example.com"));
  EXPECT_TRUE(!bob || bob->getPersonTuple().getNote().isEmpty());
}

TEST_F(PresenceManagerTest, AvatarFileNamesFollowTheIconAndItsTag) {
  SAL::SmartPtr<UserPresence> bob;
  UserPresence::createInstance(bob, SipUri("sip:bob@example.com"));
  bob->getPersonTuple().setStatusIcon("http://127.0.0.1:8080/bob.jpg", "e1");
  const aString first = PresenceManagerImpl::avatarFileName("/tmp/x/", bob.get());
  EXPECT_EQ(0, str(first).rfind("/tmp/x/bob_example.com_", 0)) << str(first);
  EXPECT_EQ(".jpg", str(first).substr(str(first).size() - 4));
  bob->getPersonTuple().setDisplayName("Robert");
  EXPECT_EQ(str(first), str(PresenceManagerImpl::avatarFileName("/tmp/x/", bob.get())));
  bob->getPersonTuple().setStatusIcon("http://127.0.0.1:8080/bob.jpg", "e2");
  EXPECT_NE(str(first), str(PresenceManagerImpl::avatarFileName("/tmp/x/", bob.get())));
  SAL::SmartPtr<UserPresence> odd;
  UserPresence::createInstance(odd, SipUri("sip:a%2F..%2Fb@example.com"));
  EXPECT_EQ(std::string::npos, str(PresenceManagerImpl::avatarFileName("/tmp/x/", odd.get())).find("/..")) ;
}

TEST_F(PresenceManagerTest, RevokedContactsAreRemovedWhenDueOneSecondApart) {
  BuddyListEntryPtr revoked = xdms->addList("rcs_revokedcontacts");
  const struct {
    const char* uri;
    int64_t ageSeconds;
  } entries[] = {{"sip:young@example.com", 100}, {"sip:older@example.com", 3000}};
  for (const auto& e : entries) {
    revoked->addEntry(SipUri(e.uri));
    // Ages as the first pass sees them, one second after the download.
    revoked->findEntry(SipUri(e.uri))->setLastModified(SAL::Timeval(kStart / 1000 + 1 - e.ageSeconds, 0));
  }
  makeManager();
  testsupport::LogCapture log("sip.presencemanager");
  registerClient();
  advance(1000);
  EXPECT_TRUE(log.contains("Setting revoked cleanup timer for 600 seconds")) << dump(log);
  EXPECT_TRUE(xdms->deleted.empty());
  advance(599000);
  EXPECT_TRUE(xdms->deleted.empty());
  advance(1000);
  EXPECT_EQ((std::vector<std::string>{"sip:older@example.com"}), xdms->deleted);

  // Two entries due at once: the first goes, the second one second later.
  revoked->addEntry(SipUri("sip:a@example.com"));
  revoked->findEntry(SipUri("sip:a@example.com"))->setLastModified(SAL::Timeval(kStart / 1000 - 4000, 0));
  revoked->addEntry(SipUri("sip:b@example.com"));
  revoked->findEntry(SipUri("sip:b@example.com"))->setLastModified(SAL::Timeval(kStart / 1000 - 4000, 0));
  xdms->deleted.clear();
  manager->setRevokedCleanupTimer();
  advance(1000);
  EXPECT_EQ((std::vector<std::string>{"sip:a@example.com"}), xdms->deleted);
  advance(1000);
  EXPECT_EQ((std::vector<std::string>{"sip:a@example.com", "sip:b@example.com"}), xdms->deleted);
}

TEST_F(PresenceManagerTest, TheInstalledFactoryGivesTheClientAManagerAtSignIn) {
  PresenceManagerImpl::installFactory();
  client->SignIn(0);
  SIPClientImpl::setPresenceManagerFactory(nullptr);
  PresenceManagerPtr made = impl().getPresenceManager();
  ASSERT_TRUE(made);
  EXPECT_TRUE(dynamic_cast<PresenceManagerImpl*>(made.get()));
  EXPECT_TRUE(impl().isPresenceEnabled());
  EXPECT_TRUE(impl().isPublishEnabled());
  EXPECT_TRUE(impl().getPublisher());
  made.clear();
  client->quit();  // quits the manager too
  EXPECT_FALSE(impl().getPresenceManager());
}

TEST_F(PresenceManagerTest, GlmsAddressBookOffersTheListsAsAContactStore) {
  xdms->m_tree->findList("rcs")->findEntry(SipUri("sip:carol@example.com"))->setDisplayName("Carol C");
  BuddyListEntryPtr friends = xdms->addList("friends");
  friends->addChild(BuddyListEntry::createList("close"));
  makeManager();
  SAL::SmartPtr<GlmsAddressBook> book = GlmsAddressBook::createInstance(manager.get());
  SAL::SmartPtr<StoreResults> results = SAL::adopt(new StoreResults);

  // Before Ready there is no identity; before any refresh no group.
  book->initialize(results, nullptr);
  SAL::UUID fresh;
  book->addContact("Dan", "/x", "sip:dan@example.com", fresh, results);
  EXPECT_FALSE(fresh.isNil());
  EXPECT_EQ((std::vector<std::string>{"failed Null stack identity", "failed Creating groups is not supported"}),
            results->results);
  results->results.clear();

  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), pidfPart("sip:bob@example.com", "Bobby", "x"));
  book->initialize(results, nullptr);
  EXPECT_EQ((std::vector<std::string>{"ok"}), results->results);
  SAL::Array<ContactEntry> contacts;
  ASSERT_TRUE(book->getContacts(contacts));
  ASSERT_EQ(2, contacts.size());
  std::map<std::string, SAL::UUID> ids;
  for (int i = 0; i < contacts.size(); ++i) {
    aString uri;
    ASSERT_TRUE(book->getAssociatedValue(contacts[i].id, "URI", uri));
    ids[str(uri)] = contacts[i].id;
    aString group;
    ASSERT_TRUE(book->getAssociatedValue(contacts[i].id, "GROUP", group));
    EXPECT_EQ("/rcs <rcs> - (2)", str(group));
  }
  aString name;
  ASSERT_TRUE(book->getContactName(ids["sip:bob@example.com"], name));
  EXPECT_EQ("Bobby", str(name)) << "the presence display name wins";
  ASSERT_TRUE(book->getContactName(ids["sip:carol@example.com"], name));
  EXPECT_EQ("Carol C", str(name));
  SAL::Array<aString> empty;
  ASSERT_TRUE(book->getLists(empty));
  ASSERT_EQ(2, empty.size());
  EXPECT_EQ("/friends <friends> - (0)", str(empty[0]));
  EXPECT_EQ("/friends <friends> - (0)/close <close> - (0)", str(empty[1]));
  SAL::Array<aString> groups;
  ASSERT_TRUE(book->getGlobalAssociatedValues("GROUP", groups));
  ASSERT_EQ(1, groups.size());
  EXPECT_TRUE(book->isRemote());

  results->results.clear();
  SAL::UUID id;
  book->addContact("Dan", "/rcs <rcs> - (2)", "sip:dan@example.com", id, results);
  ASSERT_EQ(1u, xdms->added.size());
  EXPECT_NE(std::string::npos, xdms->added[0].find("sip:dan@example.com")) << xdms->added[0];
  EXPECT_EQ("ok", results->results.back());
  const SAL::UUID stale = ids["sip:bob@example.com"];
  book->initialize(results, nullptr);
  book->deleteContact(stale, results);
  EXPECT_EQ("failed Couldn't find an entry with this ID (NOTE that IDs are an abstraction for XDMS and will change "
            "whenever the list updates/changes)",
            results->results.back());
}

// The book's owner lets the book go, then the manager quits and goes, while
// the book's list download is still under way: the late answer still fills
// the book the download holds, through the manager it was made with.
TEST_F(PresenceManagerTest, GlmsAddressBookDownloadAnsweredAfterTheManagerWent) {
  makeManager();
  registerClient();
  SAL::SmartPtr<GlmsAddressBook> book = GlmsAddressBook::createInstance(manager.get());
  SAL::SmartPtr<StoreResults> results = SAL::adopt(new StoreResults);
  xdms->holdDownloads = true;
  book->initialize(results, nullptr);
  ASSERT_TRUE(xdms->m_heldListener);
  book.clear();
  manager->quit();
  manager.clear();
  client->quit();
  client.clear();

  xdms->answerHeldDownload();
  EXPECT_EQ(std::vector<std::string>{"ok"}, results->results);
}

// A presence part of a contact with a status icon.
SimpleMessage iconPart(const char* entity, const std::string& icon, const char* etag) {
  SAL::SmartPtr<UserPresence> document;
  UserPresence::createInstance(document, SipUri(entity));
  document->getPersonTuple().setStatusIcon(icon.c_str(), etag);
  aString body;
  document->toString(body);
  SimpleMessage part;
  part.setHeader("Content-Type", "application/pidf+xml");
  part.setBody(body, true);
  return part;
}

// The application reads a contact's presence on its own thread while the
// manager takes one in: from the cache at registration, then from a NOTIFY
// naming the icon whose picture is already stored (again and again, so the
// application's reads meet the manager's work). The icon path is set on
// each document before the document is handed out, never on one the
// application may already be reading.
TEST_F(PresenceManagerTest, IconPathIsSetBeforeThePresenceIsHandedOut) {
  ConfigurationStore::setInt("Client.PresenceCache", 1);
  const char* const bobUri = "sip:bob@example.com";
  const std::string icon = "http://127.0.0.1:9/bob.jpg";
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  // The picture of the icon is stored already: no download is needed.
  SAL::SmartPtr<UserPresence> named;
  UserPresence::createInstance(named, SipUri(bobUri));
  named->getPersonTuple().setStatusIcon(icon.c_str(), "e1");
  const std::string avatar = str(PresenceManagerImpl::avatarFileName(manager->getAvatarFolder(), named.get()));
  ASSERT_TRUE(SAL::File::writeReplacing(avatar.c_str(), "JPEG", 4));
  manager->onRLSNotify(list.get(), SipUri(bobUri), iconPart(bobUri, icon, "e1"));
  manager->quit();
  manager.clear();
  impl().setState(CLIENT_UNREGISTERED);
  recorder->take();

  makeManager();
  PresenceManagerImpl* const reading = manager.get();
  std::string seen;
  testsupport::RacingThread application([&] {
    SAL::SmartPtr<UserPresence> bob = reading->getUserPresence(SipUri(bobUri));
    if (bob) seen = str(bob->getPersonTuple().getIconPath());
  });
  registerClient();
  SAL::SmartPtr<UserPresence> cached = manager->getUserPresence(SipUri(bobUri));
  ASSERT_TRUE(cached);
  EXPECT_EQ(avatar, str(cached->getPersonTuple().getIconPath()));
  const SimpleMessage again = iconPart(bobUri, icon, "e1");
  for (int i = 0; i < 1000; ++i) manager->onRLSNotify(list.get(), SipUri(bobUri), again);
  application.finish();
  SAL::SmartPtr<UserPresence> notified = manager->getUserPresence(SipUri(bobUri));
  ASSERT_TRUE(notified);
  EXPECT_NE(cached.get(), notified.get());
  EXPECT_EQ(avatar, str(notified->getPersonTuple().getIconPath()));
  EXPECT_EQ(avatar, seen);
}

// A contact's document, once handed out, is never changed: the path of its
// picture, downloaded later or found stored already, goes on a new document
// that takes its place, while the application reads the one it holds.
TEST_F(PresenceManagerTest, AvatarPathGoesOnANewDocumentNotTheOneHandedOut) {
  xdmtest::HeldXcapPeer web;
  const int kContacts = 40;
  std::vector<std::string> uris;
  BuddyListEntryPtr friends = xdms->addList("friends");
  for (int i = 0; i < kContacts; ++i) {
    uris.push_back("sip:carol" + std::to_string(i) + "@example.com");
    friends->addEntry(SipUri(uris.back().c_str()));
  }
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  PresenceManagerImpl* const reading = manager.get();

  // Downloaded: the document handed out before the answer keeps no path.
  const char* const bobUri = "sip:bob@example.com";
  manager->onRLSNotify(list.get(), SipUri(bobUri), iconPart(bobUri, web.root() + "/bob.jpg", "e1"));
  ASSERT_FALSE(web.takeRequest().empty());
  SAL::SmartPtr<UserPresence> handed = manager->getUserPresence(SipUri(bobUri));
  ASSERT_TRUE(handed);
  const aString file = PresenceManagerImpl::avatarFileName(manager->getAvatarFolder(), handed.get());
  std::string seenPath;
  {
    testsupport::RacingThread application([&] { seenPath = str(handed->getPersonTuple().getIconPath()); });
    ASSERT_TRUE(web.answer("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nJPEG"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->iconOf(bobUri) == str(file); }, 15000))
        << recorder->iconOf(bobUri);
    application.finish();
  }
  EXPECT_EQ("", seenPath);
  EXPECT_EQ("", str(handed->getPersonTuple().getIconPath()));
  SAL::SmartPtr<UserPresence> completed = manager->getUserPresence(SipUri(bobUri));
  ASSERT_TRUE(completed);
  EXPECT_NE(handed.get(), completed.get());
  EXPECT_EQ(str(file), str(completed->getPersonTuple().getIconPath()));

  // Stored already: each new contact's document is complete when it is
  // first handed out.
  for (const std::string& uri : uris) {
    SAL::SmartPtr<UserPresence> named;
    UserPresence::createInstance(named, SipUri(uri.c_str()));
    named->getPersonTuple().setStatusIcon((web.root() + "/c.jpg").c_str(), "e1");
    const aString avatar = PresenceManagerImpl::avatarFileName(manager->getAvatarFolder(), named.get());
    ASSERT_TRUE(SAL::File::writeReplacing(avatar.c_str(), "JPEG", 4));
  }
  std::atomic<int> latest{-1};
  std::atomic<int> withoutPath{0};
  {
    testsupport::RacingThread application([&] {
      const int at = latest.load(std::memory_order_relaxed);
      if (at < 0) return;
      SAL::SmartPtr<UserPresence> seen = reading->getUserPresence(SipUri(uris[size_t(at)].c_str()));
      if (seen && seen->getPersonTuple().getIconPath().isEmpty()) ++withoutPath;
    });
    for (int i = 0; i < kContacts; ++i) {
      latest.store(i, std::memory_order_relaxed);
      manager->onRLSNotify(list.get(), SipUri(uris[size_t(i)].c_str()),
                           iconPart(uris[size_t(i)].c_str(), web.root() + "/c.jpg", "e1"));
    }
    application.finish();
  }
  EXPECT_EQ(0, withoutPath.load());
  for (const std::string& uri : uris) {
    SAL::SmartPtr<UserPresence> contact = manager->getUserPresence(SipUri(uri.c_str()));
    ASSERT_TRUE(contact) << uri;
    EXPECT_EQ(str(PresenceManagerImpl::avatarFileName(manager->getAvatarFolder(), contact.get())),
              str(contact->getPersonTuple().getIconPath()));
  }
}

TEST_F(PresenceManagerTest, AvatarsAreFetchedOnceAndStoredUnderTheirFileName) {
  xdmtest::XcapTestServer web;
  ASSERT_GT(web.start(), 0) << web.describe();
  web.script("GET", "/bob.jpg", 200, "JPEG-BYTES");
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  const std::string icon = "http://127.0.0.1:" + std::to_string(web.port()) + "/bob.jpg";

  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), iconPart("sip:bob@example.com", icon, "e1"));
  SAL::SmartPtr<UserPresence> bob = manager->getUserPresence(SipUri("sip:bob@example.com"));
  ASSERT_TRUE(bob);
  const aString file = PresenceManagerImpl::avatarFileName(manager->getAvatarFolder(), bob.get());
  EXPECT_NE(std::string::npos, str(file).find("/thumbs/bob_example.com_")) << str(file);
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::readFile(str(file)) == "JPEG-BYTES"; }, 10000))
      << web.describe();
  // The path is read as the change tells it, on the thread that stored it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return recorder->iconOf("sip:bob@example.com") == str(file); }, 5000))
      << recorder->iconOf("sip:bob@example.com");
  std::vector<xdmtest::XcapRequest> requests = web.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("", requests[0].identity) << "the identity goes only to the XCAP root's host";

  // The same icon again: the file is there, nothing is asked.
  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), iconPart("sip:bob@example.com", icon, "e1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, web.requests().size());

  // An icon on the XCAP root's host goes through the XCAP client, with the identity.
  impl().getXcapClient()->setBaseURI(HttpUri(web.root().c_str()));
  web.script("GET", "/carol.jpg", 200, "CAROL");
  const std::string carolIcon = "http://127.0.0.1:" + std::to_string(web.port()) + "/carol.jpg";
  manager->onRLSNotify(list.get(), SipUri("sip:carol@example.com"), iconPart("sip:carol@example.com", carolIcon, "c1"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return web.requests().size() == 2; }, 10000)) << web.describe();
  EXPECT_NE(std::string::npos, web.requests()[1].identity.find("sip:alice@example.com")) << web.requests()[1].identity;
}

// The contact's avatar changes (a new entity tag) while the old one is still
// on its way: the old picture does not become the new icon's file, and the
// new picture is fetched once the old answer is in.
TEST_F(PresenceManagerTest, AvatarChangedDuringItsDownloadIsFetchedAgain) {
  xdmtest::HeldXcapPeer web;
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  const std::string icon = web.root().substr(0, web.root().find("/xcap-root")) + "/bob.jpg";
  auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), iconPart("sip:bob@example.com", icon, "e1"));
  const std::string first = web.takeRequest();
  ASSERT_EQ(0u, first.rfind("GET /bob.jpg ", 0)) << first;
  manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"), iconPart("sip:bob@example.com", icon, "e2"));
  SAL::SmartPtr<UserPresence> bob = manager->getUserPresence(SipUri("sip:bob@example.com"));
  ASSERT_TRUE(bob);
  ASSERT_EQ("e2", str(bob->getPersonTuple().getStatusIconEtag()));
  const std::string newFile = str(PresenceManagerImpl::avatarFileName(manager->getAvatarFolder(), bob.get()));
  ASSERT_TRUE(web.answer(answer("OLD-PICTURE")));

  const std::string second = web.takeRequest(5000);
  EXPECT_EQ(0u, second.rfind("GET /bob.jpg ", 0)) << "the changed avatar is not asked for: '" << second << "'";
  if (!second.empty()) ASSERT_TRUE(web.answer(answer("NEW-PICTURE")));
  EXPECT_TRUE(testsupport::waitUntil([&] { return recorder->iconOf("sip:bob@example.com") == newFile; }, 5000))
      << recorder->iconOf("sip:bob@example.com") << " holds '"
      << testsupport::readFile(recorder->iconOf("sip:bob@example.com")) << "'";
  EXPECT_EQ("NEW-PICTURE", testsupport::readFile(newFile));
  EXPECT_NE("OLD-PICTURE", testsupport::readFile(str(bob->getPersonTuple().getIconPath())));
}

TEST_F(PresenceManagerTest, OwnAvatarUploadPutsThePresContentDocument) {
  xdmtest::XcapTestServer xdms2;
  ASSERT_GT(xdms2.start(), 0) << xdms2.describe();
  impl().getXcapClient()->setBaseURI(HttpUri(xdms2.root().c_str()));
  ConfigurationStore::setInt("GUI.Avatars.Upload.XDMS", 1);
  makeManager();
  EXPECT_FALSE(manager->uploadAvatar("/nonexistent")) << "refused outside Ready";
  registerClient();
  testsupport::LogCapture log("sip.presencemanager");
  const std::string empty = m_root.write("empty.jpg", "");
  EXPECT_FALSE(manager->uploadAvatar(empty.c_str()));
  EXPECT_TRUE(log.contains("File is too big 0>1048576"));
  const std::string picture = m_root.write("me.jpg", "PICTURE");
  ASSERT_TRUE(manager->uploadAvatar(picture.c_str()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !xdms2.requests().empty(); }, 10000)) << xdms2.describe();
  const xdmtest::XcapRequest put = xdms2.requests()[0];
  EXPECT_EQ("PUT", put.method);
  EXPECT_EQ("/xcap-root/org.openmobilealliance.pres-content/users/sip:alice@example.com/oma_status-icon/rcs_status_icon",
            put.target);
  EXPECT_EQ("application/vnd.oma.pres-content+xml", put.type);
  EXPECT_NE(std::string::npos, put.body.find("<data>UElDVFVSRQ==</data>")) << put.body;
  EXPECT_NE(std::string::npos, put.body.find("<encoding>base64</encoding>")) << put.body;
  EXPECT_NE(std::string::npos, put.body.find("<mime-type>image/jpeg</mime-type>")) << put.body;
  EXPECT_EQ("PICTURE", testsupport::readFile(str(manager->getTempUploadAvatarPath())));
}

// The user's own NOTIFYs change the own document while the application
// publishes it and reads its live state (run under ThreadSanitizer).
TEST_F(PresenceManagerTest, OwnNotifiesWhileTheOwnPresenceIsPublished) {
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> own;
  own.attach(new Subscription(identity, SipUri("sip:alice@example.com"), "presence", "", "call-5", nullptr));
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    for (int i = 0; i < 200; ++i)
      manager->onRLSNotify(own.get(), SipUri("sip:alice@example.com"),
                           pidfPart("sip:alice@example.com", i % 2 ? "Alice" : "Al", i % 2 ? "odd" : "even"));
    stop = true;
  });
  while (!stop) {
    manager->publishLocalPresence();
    SAL::SmartPtr<UserPresence> live = manager->getLiveStatePresence();
    EXPECT_TRUE(live);
  }
  notifier.join();
  EXPECT_EQ("odd", str(manager->getLocalPresence()->getPersonTuple().getNote()));
  EXPECT_EQ("Alice", str(manager->getLocalPresence()->getPersonTuple().getDisplayName()));
}

// NOTIFYs, timers and the application's calls at once (run under ThreadSanitizer).
TEST_F(PresenceManagerTest, NotifiesTimersAndCallsAtOnce) {
  makeManager();
  registerClient();
  SAL::SmartPtr<Subscription> list = listSubscription("sip:alice_rcs@example.com");
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    for (int i = 0; i < 200; ++i)
      manager->onRLSNotify(list.get(), SipUri("sip:bob@example.com"),
                           pidfPart("sip:bob@example.com", "Bob", i % 2 ? "odd" : "even"));
    stop = true;
  });
  std::thread ticker([&] {
    while (!stop) {
      manager->setRevokedCleanupTimer();
      timers->fireDueTimers(timers->now() + 1000);
    }
  });
  while (!stop) {
    manager->getUserPresence(SipUri("sip:bob@example.com"));
    manager->publishLocalPresence();
    PresenceMap copy;
    manager->getPresences(copy);
  }
  notifier.join();
  ticker.join();
  EXPECT_TRUE(manager->getUserPresence(SipUri("sip:bob@example.com")));
}

}  // namespace
