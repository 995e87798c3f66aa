// The reg-event reader: versions and Call-IDs, full and partial documents,
// contact states and events, the hooks, and hostile documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SIP/UA/RegInfoNotifyParser.h"

namespace {

using namespace SIP;

// Records every hook call as text.
class RecordingParser : public RegInfoNotifyParser {
 public:
  // Keeps just the array size. The contacts themselves are checked through getContacts(), so
  // "full:2" means one call carrying two contacts.
  void onFullState(SAL::Array<RegInfoContact>& contacts) override {
    calls.push_back("full:" + std::to_string(contacts.size()));
  }
  void onContactAdded(RegInfoContact& contact) override { calls.push_back("added:" + std::to_string(contact.m_nId)); }
  void onContactRemoved(RegInfoContact& contact) override {
    calls.push_back("removed:" + std::to_string(contact.m_nId));
  }
  // The contact already holds its new state and event when this runs, and the previous state
  // arrives only as the argument. "binding:2:0->1:7" reads as contact 2 going from state 0 to
  // state 1 through event 7.
  void onBindingEvent(RegInfoContact& contact, int oldState) override {
    calls.push_back("binding:" + std::to_string(contact.m_nId) + ":" + std::to_string(oldState) + "->" +
                    std::to_string(contact.m_nState) + ":" + std::to_string(contact.m_nEvent));
  }
  // In call order, so a comparison also fixes the sequence of hooks. Tests clear it between
  // documents to see the effect of one document alone.
  std::vector<std::string> calls;
};

// Builds a complete NOTIFY around the body. A null event or type leaves that header out
// altogether, which differs from sending it empty. Content-Length is taken from the body, so a
// document cut short still arrives as a well-formed SIP message and it is the XML reader that has
// to refuse it.
MessagePtr notify(const std::string& body, const char* callId = "sub1", const char* event = "reg",
                  const char* type = "application/reginfo+xml") {
  std::string text = "NOTIFY sip:alice@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKn\r\n"
                     "From: <sip:alice@example.com>;tag=r\r\nTo: <sip:alice@example.com>;tag=l\r\n"
                     "Call-ID: " + std::string(callId) + "\r\nCSeq: 1 NOTIFY\r\n";
  if (event) text += "Event: " + std::string(event) + "\r\n";
  if (type) text += "Content-Type: " + std::string(type) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return MessagePtr(text.data(), int(text.size()));
}

// The extra text lands inside the start tag right after the event attribute, so it needs its own
// leading space, as in " expires=\"3600\"". Nothing is escaped here.
std::string contact(int id, const char* state, const char* event, const char* uri, const char* extra = "") {
  return "<contact id=\"" + std::to_string(id) + "\" state=\"" + state + "\" event=\"" + event + "\"" + extra +
         "><uri>" + uri + "</uri></contact>";
}

// Wraps the contacts in a single registration. The state argument belongs to the whole document:
// "full" means that contacts left out are gone, "partial" that they are unchanged.
std::string doc(int version, const std::string& contacts, const char* state = "full") {
  return "<?xml version=\"1.0\"?><reginfo xmlns=\"urn:ietf:params:xml:ns:reginfo\" version=\"" +
         std::to_string(version) + "\" state=\"" + state +
         "\"><registration aor=\"sip:alice@example.com\" id=\"a7\" state=\"active\">" + contacts +
         "</registration></reginfo>";
}

class RegInfoTest : public ::testing::Test {
 protected:
  // Each test gets a new parser already subscribed under "sub1", the default Call-ID of notify(),
  // so a plain feed() belongs to the current subscription.
  void SetUp() override {
    parser.attach(new RecordingParser);
    subscribe("sub1");
  }
  // The message handed over as the response is really a NOTIFY with an empty body; it serves to
  // carry the Call-ID. A Call-ID the parser has not seen sets the version back to -1.
  void subscribe(const char* callId) {
    MessagePtr ok = notify("", callId);
    MessagePtr none;
    parser->onSubscribeSuccessful(nullptr, ok, none);
  }
  // Copies the handle so that onNotify gets a non-const lvalue while callers can still pass a
  // temporary.
  void feed(const MessagePtr& message) {
    MessagePtr m = message;
    parser->onNotify(nullptr, m);
  }
  // Ids in the parser's own storage order. The tests compare whole vectors, so they also fix that
  // kept contacts stay in order and new ones go to the end.
  std::vector<unsigned> ids() const {
    std::vector<unsigned> result;
    for (int i = 0; i < parser->getContacts().size(); ++i) result.push_back(parser->getContacts()[i].m_nId);
    return result;
  }
  SAL::SmartPtr<RecordingParser> parser;
};

TEST_F(RegInfoTest, FirstDocumentGivesFullStateLaterOnesAddAndRemove) {
  feed(notify(doc(0, contact(1, "active", "registered", "sip:alice@10.0.0.1:5060", " expires=\"3600\"") +
                         contact(2, "active", "created", "sip:alice@10.0.0.9"))));
  // The first document is reported as one full state, with no "added" call per contact.
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"full:2"}));
  ASSERT_EQ(ids(), (std::vector<unsigned>{1, 2}));
  const RegInfoContact& first = parser->getContacts()[0];
  EXPECT_EQ(first.m_nExpires, 3600);
  EXPECT_EQ(first.m_nState, 0);
  EXPECT_EQ(first.m_nEvent, 0);
  EXPECT_STREQ(first.m_uri.getHost().c_str(), "10.0.0.1");
  EXPECT_EQ(first.m_uri.getPort(), 5060);
  // Contact 2 came without an expires attribute, which is stored as -1 and so stays distinct from
  // a given 0.
  EXPECT_EQ(parser->getContacts()[1].m_nExpires, -1);
  EXPECT_EQ(parser->getVersion(), 0);

  parser->calls.clear();
  feed(notify(doc(1, contact(1, "active", "registered", "sip:alice@10.0.0.1:5060") +
                         contact(3, "active", "created", "sip:alice@10.0.0.3"))));
  // Contact 1 comes back with the same state and event, so it causes no call. Contact 3 is new and
  // contact 2 is missing from a full document; the addition is reported before the removal.
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"added:3", "removed:2"}));
  EXPECT_EQ(ids(), (std::vector<unsigned>{1, 3}));
}

// Contact ids are strings; a registrar that writes them as "0x..." (kamailio
// writes the record's address) still has each of its contacts kept apart,
// followed across documents and removed on its own.
TEST_F(RegInfoTest, ContactIdsThatAreNotNumbers) {
  // Takes the id as text, since contact() can write only integers.
  auto hexContact = [](const char* id, const char* event, const char* uri) {
    return std::string("<contact id=\"") + id + "\" state=\"active\" event=\"" + event + "\"><uri>" + uri +
           "</uri></contact>";
  };
  // Both ids begin with "0x". Read as decimal numbers they would stop at the "x" and both give 0,
  // merging two contacts into one.
  feed(notify(doc(0, hexContact("0x7f661e323ab0", "registered", "sip:alice@127.0.0.1:13690") +
                         hexContact("0x7f661e323e18", "created", "sip:alice@127.0.0.1:51948"))));
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"full:2"}));
  ASSERT_EQ(parser->getContacts().size(), 2);
  EXPECT_EQ(parser->getContacts()[1].m_uri.getPort(), 51948);
  parser->calls.clear();
  feed(notify(doc(1, hexContact("0x7f661e323e18", "refreshed", "sip:alice@127.0.0.1:51948") +
                         hexContact("0x7f661e324000", "created", "sip:alice@127.0.0.1:40000"))));
  ASSERT_EQ(parser->getContacts().size(), 2);
  // The first contact was left out and pruned, so the one at port 51948 moves from index 1 to
  // index 0.
  EXPECT_EQ(parser->getContacts()[0].m_uri.getPort(), 51948);
  EXPECT_EQ(parser->getContacts()[0].m_nEvent, RegInfoEventRefreshed);
  EXPECT_EQ(parser->getContacts()[1].m_uri.getPort(), 40000);
  EXPECT_EQ(parser->calls.size(), 3u);  // the refresh, the new contact and the one left out
}

TEST_F(RegInfoTest, VersionsAndCallIds) {
  // Starts at version 5 rather than 0, which leaves room for an older version 4 below.
  feed(notify(doc(5, contact(1, "active", "registered", "sip:a@h"))));
  parser->calls.clear();
  // Same or older version on the same subscription: dropped.
  feed(notify(doc(5, "")));
  feed(notify(doc(4, "")));
  EXPECT_TRUE(parser->calls.empty());
  EXPECT_EQ(ids(), (std::vector<unsigned>{1}));
  // The same version on a new Call-ID is a new subscription: taken.
  feed(notify(doc(5, contact(2, "active", "registered", "sip:b@h")), "sub2"));
  // The contacts of the old subscription carry over, so contact 1 is pruned as missing from the
  // new document. Contact 2 is not reported as added, because the first document of a subscription
  // ends in the full-state call.
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"removed:1", "full:1"}));
  EXPECT_STREQ(parser->getCallId().c_str(), "sub2");
  // A successful re-subscription with a new Call-ID resets the version.
  subscribe("sub3");
  // With -1 stored, the version 0 document that follows counts as newer; against the earlier 5 it
  // would be dropped.
  EXPECT_EQ(parser->getVersion(), -1);
  // Termination takes the document, then resets the version.
  parser->calls.clear();
  MessagePtr last = notify(doc(0, contact(2, "terminated", "unregistered", "sip:b@h")), "sub3");
  parser->onSubscriptionTerminated(nullptr, last);
  // Contact 2 is still known from "sub2", so its change from active to terminated is a binding
  // event. The full-state call then counts 1, since a terminated contact stays in the list while
  // the document names it.
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"binding:2:0->1:7", "full:1"}));
  EXPECT_EQ(parser->getVersion(), -1);
}

TEST_F(RegInfoTest, PartialDocumentKeepsOmittedContacts) {
  feed(notify(doc(0, contact(1, "active", "registered", "sip:a@h") + contact(2, "active", "registered", "sip:b@h"))));
  parser->calls.clear();
  feed(notify(doc(1, contact(2, "terminated", "expired", "sip:b@h"), "partial")));
  // No "removed" call for contact 1, although the document leaves it out. Contact 2 has expired
  // but also stays listed, with state 1.
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"binding:2:0->1:4"}));
  EXPECT_EQ(ids(), (std::vector<unsigned>{1, 2}));
  feed(notify(doc(2, contact(3, "active", "created", "sip:c@h"), "partial")));
  EXPECT_EQ(ids(), (std::vector<unsigned>{1, 2, 3}));
  // A full document still prunes.
  parser->calls.clear();
  feed(notify(doc(3, contact(3, "active", "refreshed", "sip:c@h"))));
  // The state of contact 3 stays 0, yet the event changed from created to refreshed, and that
  // alone is enough for a binding call. Then the two contacts missing from the full document are
  // pruned in list order.
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"binding:3:0->0:2", "removed:1", "removed:2"}));
  EXPECT_EQ(ids(), (std::vector<unsigned>{3}));
}

TEST_F(RegInfoTest, KnownContactTakesTheNewExpiresWhenGiven) {
  feed(notify(doc(0, contact(1, "active", "registered", "sip:a@h", " expires=\"3600\""))));
  feed(notify(doc(1, contact(1, "active", "shortened", "sip:a@h", " expires=\"90\""))));
  EXPECT_EQ(parser->getContacts()[0].m_nExpires, 90);
  // Without the attribute the last value stays.
  feed(notify(doc(2, contact(1, "active", "refreshed", "sip:a@h"))));
  EXPECT_EQ(parser->getContacts()[0].m_nExpires, 90);
}

TEST_F(RegInfoTest, KnownContactWithOtherUriIsNotChanged) {
  feed(notify(doc(0, contact(1, "active", "registered", "sip:Alice@Host.example:5060"))));
  parser->calls.clear();
  // User and host compare without case: the same contact.
  feed(notify(doc(1, contact(1, "terminated", "deactivated", "sip:alice@host.EXAMPLE:5060"))));
  EXPECT_EQ(parser->calls, (std::vector<std::string>{"binding:1:0->1:5"}));
  // Another port is another URI: skipped, nothing changes.
  parser->calls.clear();
  feed(notify(doc(2, contact(1, "active", "registered", "sip:alice@host.example:5070"))));
  // The document is full and its entry for id 1 was skipped, yet contact 1 is not reported as
  // removed: naming the id is enough to keep it from being pruned.
  EXPECT_TRUE(parser->calls.empty());
  EXPECT_EQ(parser->getContacts()[0].m_nState, 1);
  // No uri element at all: skipped too.
  feed(notify(doc(3, "<contact id=\"1\" state=\"active\" event=\"registered\"/>")));
  EXPECT_EQ(parser->getContacts()[0].m_nState, 1);
  // The version moves on even though the document's one contact was skipped, so a skipped contact
  // does not reject its document.
  EXPECT_EQ(parser->getVersion(), 3);
}

TEST_F(RegInfoTest, NameTables) {
  struct Case {
    const char* name;
    int event;
    int state;
  };
  // Each name goes through both tables, so an event name also checks the fallback for states and
  // the reverse. Unknown events give 9 and unknown states 2; case does not matter, but a
  // misspelling such as "registred" is unknown.
  const Case cases[] = {{"registered", 0, 2}, {"unregistered", 7, 2}, {"Rejected", 8, 2}, {"registred", 9, 2},
                        {"active", 9, 0},     {"Active", 9, 0},       {"TERMINATED", 9, 1}, {"", 9, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(RegInfoContact::eventFromName(c.name), c.event) << c.name;
    EXPECT_EQ(RegInfoContact::stateFromName(c.name), c.state) << c.name;
  }
  EXPECT_EQ(RegInfoContact::eventFromName(nullptr), 9);
  EXPECT_EQ(RegInfoContact::stateFromName(nullptr), 2);
}

TEST_F(RegInfoTest, ContactWithoutIdSkippedAndParamsRead) {
  feed(notify(doc(0, "<contact state=\"active\" event=\"registered\"><uri>sip:x@h</uri></contact>" +
                         std::string("<contact id=\"9\" state=\"active\" event=\"registered\"><uri>sip:y@h</uri>"
                                     "<unknown-param name=\"+sip.instance\">&lt;urn:uuid:1&gt;</unknown-param>"
                                     "<unknown-param>v</unknown-param></contact>"))));
  // The contact without an id is dropped by itself; its neighbour in the same document is still
  // read.
  ASSERT_EQ(ids(), (std::vector<unsigned>{9}));
  const RegInfoContact& c = parser->getContacts()[0];
  aString value;
  ASSERT_TRUE(c.m_params.lookup(aString("+sip.instance"), value));
  EXPECT_STREQ(value.c_str(), "<urn:uuid:1>");
  // A parameter without a name attribute is kept under the empty key.
  ASSERT_TRUE(c.m_params.lookup(aString(""), value));
  EXPECT_STREQ(value.c_str(), "v");
}

TEST_F(RegInfoTest, WrongOrBrokenNotifiesChangeNothing) {
  feed(notify(doc(3, contact(1, "active", "registered", "sip:a@h"))));
  parser->calls.clear();
  // Version 9 is above the stored 3 and the document is full and empty, so if a check let it
  // through, contact 1 would vanish and the test would notice.
  const std::string replacing = doc(9, "");  // would remove contact 1
  const std::string deep = std::string(5000, '<') + "a>";
  // Well-formed but 200 elements deep. Its version 10 would replace the stored 3 if it were taken,
  // which the version check after the loop would show.
  std::string nested = "<reginfo version=\"10\"><registration>";
  for (int i = 0; i < 200; ++i) nested += "<x>";
  for (int i = 0; i < 200; ++i) nested += "</x>";
  nested += "</registration></reginfo>";
  const std::string entity =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<reginfo version=\"11\" state=\"full\"><registration><contact id=\"1\" state=\"active\" event=\"registered\">"
      "<uri>sip:a@h</uri><unknown-param name=\"p\">&x;</unknown-param></contact></registration></reginfo>";
  // All go to the same parser in turn, and the checks come once after the loop, so a failure there
  // does not tell which case caused it. The padding in the last case is white space after the root
  // element, leaving the size as the reason to refuse it.
  const MessagePtr cases[] = {
      notify(replacing, "sub1", "presence"),               // not the reg event
      notify(replacing, "sub1", nullptr),                  // no Event
      notify(replacing, "sub1", "reg", "application/pidf+xml"),
      notify(replacing, "sub1", "reg", nullptr),           // no Content-Type
      notify("<reginfo version=\"9\"><registration>", "sub1"),  // cut short
      notify("<reginfo state=\"full\"><registration/></reginfo>"),  // no version
      notify("<reginfo version=\"9\"/>"),                  // no registration
      notify(deep),
      notify(nested),
      notify(replacing + std::string(1024 * 1024, ' ')),  // above the size limit
  };
  for (const MessagePtr& m : cases) feed(m);
  EXPECT_TRUE(parser->calls.empty());
  EXPECT_EQ(ids(), (std::vector<unsigned>{1}));
  EXPECT_EQ(parser->getVersion(), 3);
  // An empty message handle: the test asks just that the call returns.
  MessagePtr none;
  parser->onNotify(nullptr, none);
  // An external entity is never fetched or expanded.
  feed(notify(entity));
  EXPECT_EQ(ids(), (std::vector<unsigned>{1}));
  // The parameter whose value is the entity reference must not be stored, not even with an empty
  // value.
  EXPECT_EQ(parser->getContacts()[0].m_params.size(), 0u);
  // "reg" with parameters is still the reg event.
  feed(notify(doc(12, ""), "sub1", "reg;id=7"));
  // Version 12 is above all versions used before, so this document is taken whether or not the
  // entity document moved the version on. Being full and empty, it removes contact 1.
  EXPECT_TRUE(ids().empty());
}

constexpr int kMany = 2000;
TEST_F(RegInfoTest, ManyContactsAddedAndPruned) {
  std::string contacts;
  // These contacts have neither state nor event and share one URI, so the id alone keeps them
  // apart.
  for (int i = 0; i < kMany; ++i) contacts += "<contact id=\"" + std::to_string(i) + "\"><uri>sip:u@h</uri></contact>";
  feed(notify(doc(0, contacts)));
  EXPECT_EQ(parser->getContacts().size(), kMany);
  // A full document without contacts prunes all 2000 in one pass, which exercises removal while
  // the list is being walked.
  feed(notify(doc(1, "")));
  EXPECT_EQ(parser->getContacts().size(), 0);
}

}  // namespace
