// The client's reg-event object driven with reginfo NOTIFY bodies: the
// listener events per binding change, the client's reaction to its own
// contact being de-registered (by user, host, user and port or sip.instance),
// the shortened registration, the weak reference to the client, and the
// client's create operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Enablers/Client/impl/RegInfo3gpp.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/LogCapture.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace SIP;

namespace {

// Start value for the virtual timer manager. No test here moves its time forward.
constexpr int64_t kStart = 1000000;

// The client with its connection events recorded instead of handled.
class EventClient : public SIPClientImpl {
 public:
  // The base constructor also gets the caller's pointer and fills it, which is why SetUp gives up
  // the reference from new.
  EventClient(SAL::SmartPtr<SIPClient>& out, SAL::TimerManager* timers, std::vector<std::string>& journal)
      : SIPClientImpl(out, "001010000000001", timers), m_journal(journal) {}
  void onConnectionEvent(int32_t event, int32_t value) override {
    // Written as event and value, so the client's reaction to losing its contact reads "connection
    // 30 0". The base method is not called, so the client takes no further steps.
    m_journal.push_back("connection " + std::to_string(event) + " " + std::to_string(value));
  }

 private:
  std::vector<std::string>& m_journal;
};

// Writes its calls into the journal shared with the client, led by its name. The order between two
// listeners and the client's own event can thus be compared as one list.
class RecordingListener : public RegInfoListener {
 public:
  RecordingListener(std::vector<std::string>& journal, const char* name) : m_journal(journal), m_name(name) {}
  void onRegInfoEvent(int32_t event, RegInfoContact& contact) override {
    m_journal.push_back(m_name + " event " + std::to_string(event) + " " + contact.m_uri.getUser().c_str());
    // The entry is written first, then the listener takes itself off the list while the object is
    // still going through its listeners.
    if (m_removeFrom) m_removeFrom->removeListener(this);
  }
  void onRegInfoState(SAL::Array<RegInfoContact>& contacts) override {
    m_journal.push_back(m_name + " state " + std::to_string(contacts.size()));
  }
  RegInfo3gpp* m_removeFrom = nullptr;

 private:
  std::vector<std::string>& m_journal;
  std::string m_name;
};

// Builds a complete NOTIFY and parses it. Content-Length is taken from the body's size in bytes,
// so bodies of any length, even empty, fit the header.
MessagePtr notify(const std::string& body) {
  std::string text = "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bKn\r\n"
                     "From: <sip:alice@example.com>;tag=r\r\nTo: <sip:alice@example.com>;tag=l\r\n"
                     "Call-ID: reg-1\r\nCSeq: 1 NOTIFY\r\nEvent: reg\r\nSubscription-State: active\r\n"
                     "Content-Type: application/reginfo+xml\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return MessagePtr(text.data(), int(text.size()));
}

// Makes one contact element, always with id="1". change() looks for exactly that text to give the
// contact another id, so its spelling must stay the same in both places.
std::string contact(const char* state, const char* event, const std::string& uri, const std::string& inner = "",
                    const char* expires = "3600") {
  return std::string("<contact id=\"1\" state=\"") + state + "\" event=\"" + event + "\" expires=\"" + expires +
         "\"><uri>" + uri + "</uri>" + inner + "</contact>";
}

// Wraps the contacts in a full-state document for alice's registration. The address of record is
// fixed, so a contact with user bob is still a binding of alice. The version has to grow from one
// document to the next, as a reg-event receiver drops older ones.
std::string doc(int version, const std::string& contacts) {
  return "<?xml version=\"1.0\"?><reginfo xmlns=\"urn:ietf:params:xml:ns:reginfo\" version=\"" +
         std::to_string(version) +
         "\" state=\"full\"><registration aor=\"sip:alice@example.com\" id=\"a1\" state=\"active\">" + contacts +
         "</registration></reginfo>";
}

// Holds a real client with a local transport and a reg-event object made by it. Tests feed
// documents straight into onNotify, so no subscription is sent, and read the outcome from the
// journal.
class RegInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    timers = SAL::TimerManager::createVirtual(kStart);
    EventClient* made = new EventClient(client, timers.get(), journal);
    // The constructor has already stored a reference in client. Dropping the one from new leaves
    // no extra owner, which matters for the test that lets the client go while regInfo lives on.
    made->release();
    // The client registers its contact under 127.0.0.1 and its own port.
    SAL::SmartPtr<SIPStack> stack = client->getStack();
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    // The port is only known once the transport is up, so it is kept as text to replace "PORT" in
    // the test contacts.
    port = std::to_string(stack->getLocalPort());
    // Fixes the host of the registered contact, so that the comparisons by host have a known
    // value; the check below confirms it.
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(stack->setProxy(SipUri("sip:127.0.0.1:5060")));  // nothing is sent to it
    identity = stack->createIdentity(Uri("sip:alice@example.com"));
    ASSERT_EQ("sip:alice@127.0.0.1:" + port, std::string(stack->getRegisterContact(identity).getUriText().c_str()));
    client->setIdentity(identity);
    // The state has to be set by hand, as no REGISTER takes place; in any other state the binding
    // changes would be ignored.
    client->setState(CLIENT_REGISTERED);
    client->createRegInfo(regInfo, 0);
    ASSERT_TRUE(regInfo);
    listener.attach(new RecordingListener(journal, "L"));
    regInfo->addListener(listener.get());
    // A NOTIFY without a body stands in for the response to the subscription, and the third
    // argument is left empty.
    MessagePtr ok = notify("");
    MessagePtr none;
    regInfo->onSubscribeSuccessful(nullptr, ok, none);
  }
  void TearDown() override {
    // The journal is declared after client and regInfo and so is destroyed before them. Clearing
    // both here makes sure that nothing writes to it at the end.
    regInfo.clear();
    // One test quits and clears the client itself, so the pointer may already be empty.
    if (client) {
      client->quit();
      client.clear();
    }
    // The timers stop only after the client that was given them has quit.
    timers->quit();
    ConfigurationStore::clear();
  }
  void feed(const std::string& body) {
    MessagePtr message = notify(body);
    regInfo->onNotify(nullptr, message);
  }
  // The first document, then the change; the journal holds what the change caused.
  // Each change is about a contact id of its own; "PORT" stands for the
  // client's port.
  void change(std::string before, std::string after) {
    // Each search starts again at the beginning; it ends because the port put in consists of
    // digits and cannot contain "PORT".
    for (std::string* text : {&before, &after})
      for (size_t at = text->find("PORT"); at != std::string::npos; at = text->find("PORT"))
        text->replace(at, 4, port);
    // The counter is raised first, so the first change uses id 2. A new id keeps the binding state
    // left by one table row from being taken as the start of the next.
    const std::string id = "id=\"" + std::to_string(++contactId) + "\"";
    // The text id="1" is 6 characters long and must be present: if find failed, replace would
    // throw.
    before.replace(before.find("id=\"1\""), 6, id);
    after.replace(after.find("id=\"1\""), 6, id);
    feed(doc(version++, before));
    // The events of the first document are dropped here, so the journal holds only what the second
    // one caused.
    journal.clear();
    feed(doc(version++, after));
  }

  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<RegInfo3gpp> regInfo;
  SAL::SmartPtr<RecordingListener> listener;
  std::vector<std::string> journal;
  // Continues through all documents of a test, so a later change is not taken for an old one.
  int version = 0;
  int contactId = 1;
  std::string port;
};

// No comparison method is set, so the default by user part applies, and alice on another device
// counts as ours too. For a match the order is fixed: the listener hears event 3, the client is
// told, then the listener hears event 1. A contact that was already terminated gives nothing,
// whatever follows.
TEST_F(RegInfoTest, BindingChangesGiveListenerEventsAndDeactivationOfOurContactTellsTheClient) {
  const std::string ours = "sip:alice@127.0.0.1:PORT";
  const std::string other = "sip:bob@127.0.0.9:5099";
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::string> expected;
  } cases[] = {
      {"expired: not active, nothing else", contact("active", "registered", ours),
       contact("terminated", "expired", ours), {"L event 3 alice"}},
      {"deactivated, our user part", contact("active", "registered", ours), contact("terminated", "deactivated", ours),
       {"L event 3 alice", "connection 30 0", "L event 1 alice"}},
      {"deactivated, our user on another device", contact("active", "registered", "sip:alice@10.1.1.1:5060"),
       contact("terminated", "deactivated", "sip:alice@10.1.1.1:5060"),
       {"L event 3 alice", "connection 30 0", "L event 1 alice"}},
      {"deactivated, another user", contact("active", "registered", other), contact("terminated", "deactivated", other),
       {"L event 3 bob"}},
      {"refreshed: active", contact("active", "registered", ours), contact("active", "refreshed", ours),
       {"L event 2 alice"}},
      {"terminated to active: nothing", contact("terminated", "expired", ours), contact("active", "created", ours),
       {}},
      {"terminated event change: nothing", contact("terminated", "expired", ours),
       contact("terminated", "deactivated", ours), {}},
      {"unchanged: nothing", contact("active", "registered", ours), contact("active", "registered", ours), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change(c.before, c.after);
    // The whole journal is compared, so an additional event or a different order fails as well.
    EXPECT_EQ(c.expected, journal);
  }
}

TEST_F(RegInfoTest, ComparisonMethods) {
  identity->setInstanceId("urn:uuid:0f5b2a3c-1111-2222-3333-444455556666");
  // After the XML is parsed the value is the instance id in angle brackets inside quotes. Both
  // must be removed before it can equal the identity's plain id.
  const std::string instance = "<unknown-param name=\"+sip.instance\">\"&lt;urn:uuid:0f5b2a3c-1111-2222-3333-"
                               "444455556666&gt;\"</unknown-param>";
  const std::string otherInstance = "<unknown-param name=\"+sip.instance\">&lt;urn:uuid:99&gt;</unknown-param>";
  const struct {
    const char* method;
    std::string uri;
    std::string inner;
    bool matches;
  } cases[] = {
      {"user", "sip:alice@10.9.9.9:7000", "", true},
      {"USER", "sip:Alice@127.0.0.1:PORT", "", false},  // user parts compare with case
      {"host", "sip:bob@127.0.0.1:PORT", "", true},
      {"host", "sip:alice@127.0.0.1:1", "", false},
      {"host", "sip:alice@127.0.0.2:5072", "", false},
      {"userport", "sip:alice@10.9.9.9:PORT", "", true},
      {"userport", "sip:alice@127.0.0.1:1", "", false},
      {"sip.instance", "sip:bob@10.9.9.9", instance, true},
      {"Sip.Instance", "sip:alice@127.0.0.1:PORT", otherInstance, false},
      {"sip.instance", "sip:alice@127.0.0.1:PORT", "", false},  // no parameter: no match
      // The parameter in the URI itself.
      {"sip.instance", "sip:bob@10.9.9.9;+sip.instance=\"&lt;urn:uuid:0f5b2a3c-1111-2222-3333-444455556666&gt;\"",
       "", true},
      {"nonsense", "sip:alice@10.9.9.9", "", true},  // falls back to "user"
  };
  testsupport::LogCapture capture("reg.info.3gpp", SAL::LOG_ALL);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    // The method is read from the store when a change comes in, so one reg-event object can serve
    // all rows.
    ConfigurationStore::setString("RegInfo.CompareType", c.method);
    capture.reset();
    change(contact("active", "registered", c.uri, c.inner), contact("terminated", "deactivated", c.uri, c.inner));
    const bool told = std::find(journal.begin(), journal.end(), "connection 30 0") != journal.end();
    EXPECT_EQ(c.matches, told) << capture.all();
    // A match gives three entries: event 3, the client's event and event 1. Without a match only
    // event 3 is left.
    EXPECT_EQ(c.matches ? 3u : 1u, journal.size());
    EXPECT_EQ(1, capture->count("SIP::RegInfo3gpp::onBindingEvent(): Received event terminated/deactivated for uri"));
    const std::string method = c.method;
    if (method == "nonsense") {
      // An unknown method is reported as an error, and the comparison line then names "user", the
      // method really used.
      EXPECT_EQ(1, capture->countOf(SAL::LOG_ERROR, "SIP::RegInfo3gpp::onBindingEvent(): Unknown comparison method "
                                                    "'nonsense', default to 'user'"));
      EXPECT_EQ(1, capture->count("Comparing to sip:alice@127.0.0.1:" + port + " by user"));
    } else if (method == "sip.instance" || method == "Sip.Instance") {
      // Comparing by instance writes a line of its own with the outcome, in place of the
      // "Comparing to" line. A contact without the parameter is reported as a failed match too.
      EXPECT_EQ(1, capture->count(std::string("SIP::RegInfo3gpp::onBindingEvent(): ") +
                                  (c.matches ? "Matched" : "Failed to match ") +
                                  " de-reged contact to our contact by our sip.instance "
                                  "urn:uuid:0f5b2a3c-1111-2222-3333-444455556666 == "));
    } else {
      EXPECT_EQ(1, capture->count("SIP::RegInfo3gpp::onBindingEvent(): Comparing to sip:alice@127.0.0.1:" + port +
                                  " by " + method));
    }
  }
}

// Quotes and angle brackets are each optional: with both, one or none, the same plain id comes
// out. An empty value and a missing parameter both give an empty string.
TEST_F(RegInfoTest, InstanceValueLosesBracketsAndQuotes) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {{"\"<urn:uuid:1>\"", "urn:uuid:1"}, {"<urn:uuid:1>", "urn:uuid:1"}, {"urn:uuid:1", "urn:uuid:1"},
               {"\"urn:uuid:1\"", "urn:uuid:1"}, {"", ""}};
  for (const auto& c : cases) {
    RegInfoContact record;
    record.m_params[aString("+sip.instance")] = c.text;
    EXPECT_STREQ(c.expected, RegInfo3gpp::contactInstance(record).c_str()) << c.text;
  }
  RegInfoContact none;
  EXPECT_TRUE(RegInfo3gpp::contactInstance(none).isEmpty());
}

TEST_F(RegInfoTest, ShortenedReschedulesOnlyForOurUser) {
  testsupport::LogCapture own("reg.info.3gpp", SAL::LOG_ALL);
  // The registration does not log to the reg-event channel checked by the first capture, so a
  // second one listens at the root logger.
  testsupport::LogCapture registration(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
  // Another user's contact: the line, no rescheduling.
  change(contact("active", "registered", "sip:bob@10.0.0.9"),
         contact("active", "shortened", "sip:bob@10.0.0.9", "", "120"));
  // A shortened contact is still active, so the listener gets the ordinary event 2 and nothing
  // else.
  EXPECT_EQ((std::vector<std::string>{"L event 2 bob"}), journal);
  EXPECT_EQ(1, own->count("SIP::RegInfo3gpp::onBindingEvent(): Received event shortened (expires=120) for uri "
                         "sip:bob@10.0.0.9"));
  EXPECT_EQ(0, registration->count("Registration not found for this identity"));
  // Our user: the registration is asked to reschedule (this client has no
  // registration record, which the registration reports).
  change(contact("active", "registered", "sip:alice@10.0.0.9"),
         contact("active", "shortened", "sip:alice@10.0.0.9", "", "90"));
  EXPECT_EQ(1, own->count("Received event shortened (expires=90) for uri sip:alice@10.0.0.9"));
  // The log line is the only visible sign that the request reached the registration. The count was
  // 0 above and the capture was not reset, so this one belongs to our user.
  EXPECT_EQ(1, registration->count("Registration not found for this identity"));
}

TEST_F(RegInfoTest, NothingWhileNotRegisteredOrAfterTheClientQuit) {
  testsupport::LogCapture capture("reg.info.3gpp", SAL::LOG_INFO);
  // Outside the registered state even a change to our own contact is dropped before the listeners
  // hear of it.
  client->setState(CLIENT_RECONNECTING);
  change(contact("active", "registered", "sip:alice@127.0.0.1:PORT"),
         contact("terminated", "deactivated", "sip:alice@127.0.0.1:PORT"));
  EXPECT_TRUE(journal.empty());
  // Two documents were fed but one line is expected: the first only sets the starting state, and
  // the change is what gets this far.
  EXPECT_EQ(1, capture->count("SIP::RegInfo3gpp::onBindingEvent(): No client or client not registered"));

  // Set back to registered, so that the silence checked next comes from the missing client and not
  // from its state.
  client->setState(CLIENT_REGISTERED);
  client->quit();
  client.clear();  // the reg-event object outlives the client
  capture.reset();
  change(contact("active", "registered", "sip:alice@127.0.0.1:PORT"),
         contact("terminated", "deactivated", "sip:alice@127.0.0.1:PORT"));
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(1, capture->count("No client or client not registered"));
  SubscriptionPtr subscription;
  regInfo->subscribe(subscription, 3600);
  // Subscribing without a client leaves the pointer empty, so a caller has to test it before use.
  EXPECT_FALSE(subscription);
}

TEST_F(RegInfoTest, ListenersHearTheFirstStateOnceEachAndMayLeaveWhileCalled) {
  SAL::SmartPtr<RecordingListener> second;
  second.attach(new RecordingListener(journal, "M"));
  regInfo->addListener(second.get());
  regInfo->addListener(second.get());  // only once
  regInfo->addListener(listener.get());
  // From now on L removes itself at its first binding event. The state call does not do this, so
  // both listeners still hear the first document.
  listener->m_removeFrom = regInfo.get();
  journal.clear();
  feed(doc(version++, contact("active", "registered", "sip:alice@127.0.0.1")));
  // Both were added twice but are told once. The first document gives a state call with the number
  // of contacts and no binding event.
  EXPECT_EQ((std::vector<std::string>{"L state 1", "M state 1"}), journal);
  journal.clear();
  feed(doc(version++, contact("active", "refreshed", "sip:alice@127.0.0.1")));
  // L leaves during the call; M of the same snapshot is still told.
  EXPECT_EQ((std::vector<std::string>{"L event 2 alice", "M event 2 alice"}), journal);
  journal.clear();
  feed(doc(version++, contact("terminated", "expired", "sip:alice@127.0.0.1")));
  EXPECT_EQ((std::vector<std::string>{"M event 3 alice"}), journal);
  regInfo->removeListener(second.get());
  // The second removal finds nothing to remove, and that must be allowed.
  regInfo->removeListener(second.get());
}

TEST_F(RegInfoTest, TheClientMakesRegInfoObjectsOnlyForFlagZero) {
  SAL::SmartPtr<RegInfo3gpp> none;
  // For a flag other than 0 the output is simply left empty, so callers must check it.
  client->createRegInfo(none, 1);
  EXPECT_FALSE(none);
  SAL::SmartPtr<SubscriptionListener> face;
  client->createRegInfoListener(face, 1);
  EXPECT_FALSE(face);
  client->createRegInfoListener(face, 0);
  ASSERT_TRUE(face);
  EXPECT_NE(nullptr, dynamic_cast<RegInfo3gpp*>(face.get()));
  // Each call makes a new object; the one the fixture already holds is not handed out again.
  EXPECT_NE(regInfo.get(), dynamic_cast<RegInfo3gpp*>(face.get()));
  // A new object has taken no document yet and reports -1, which lies below 0, the first version
  // these tests send.
  EXPECT_EQ(-1, dynamic_cast<RegInfo3gpp*>(face.get())->getVersion());
}

}  // namespace
