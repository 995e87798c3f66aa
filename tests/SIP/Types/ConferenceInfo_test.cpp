/*
 * Conference-info XML bodies are wrapped in a SIP message, parsed into a notify object, and the
 * accumulated conference state is then read back and compared. One notify object keeps its state
 * from one document to the next, so within a test the order of the parse calls decides the
 * outcome, including the order of the users. Many tests load the same full document first and then
 * send a smaller one that amends, replaces, deletes or fails. Later tests work directly on the
 * record arrays with the find and remove functions, and check that a copied state is not touched
 * by later documents.
 */
#include "SIP/Types/ConferenceInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SIP/Types/SimpleMessage.h"

using SIP::ConferenceInfoImpl;
using SIP::ConferenceInfoNotifyImpl;
using SIP::ConferenceUriEntryImpl;
using SIP::ConferenceUser;
using SIP::ConferenceUserImpl;
using SIP::Uri;

namespace {

// Copies by explicit length instead of stopping at the first NUL, and gives the assertions a type
// that gtest can compare and print.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Baseline for many tests: alice, bob and carol in that order, with endpoint statuses connected,
// connected and pending. Expectations below depend on these values, on alice having two endpoints
// and two roles, and on carol alone carrying yourown, so a change here has to be followed through
// the tests. The user-count of 3 is separate text that merely agrees with the number of user
// elements.
const char kFull[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sip:conf@example.com\""
    " state=\"full\" version=\"1\">\n"
    " <conference-description>\n"
    "  <display-text>Team</display-text><subject>Plans</subject><free-text>f</free-text><keywords>k</keywords>\n"
    "  <conf-uris><entry><uri>sip:conf@example.com</uri><display-text>main</display-text>"
    "<purpose>participation</purpose></entry></conf-uris>\n"
    "  <service-uris><entry><uri>http://example.com/s</uri></entry></service-uris>\n"
    "  <maximum-user-count>10</maximum-user-count>\n"
    "  <available-media><entry label=\"1\"><display-text>chat</display-text><type>message</type>"
    "<status>sendrecv</status><label>1</label></entry></available-media>\n"
    " </conference-description>\n"
    " <host-info><display-text>Host</display-text><web-page>http://example.com/conf</web-page>"
    "<uris><entry><uri>sip:host@example.com</uri></entry></uris></host-info>\n"
    " <conference-state><user-count>3</user-count><active>true</active><locked>false</locked></conference-state>\n"
    " <users>\n"
    "  <user entity=\"sip:alice@example.com\" state=\"full\"><display-text>Alice</display-text>\n"
    "   <associated-aors><entry><uri>tel:+15551</uri></entry></associated-aors>\n"
    "   <roles><entry>participant</entry><entry>chair</entry></roles><languages>en</languages>\n"
    "   <cascaded-focus>sip:focus@example.com</cascaded-focus>\n"
    "   <endpoint entity=\"sip:alice@pc.example.com\"><display-text>Alice PC</display-text>\n"
    "    <referred><by>sip:bob@example.com</by><reason>invited</reason></referred>\n"
    "    <status>connected</status><joining-method>dialed-in</joining-method>\n"
    "    <media id=\"1\"><display-text>m</display-text><type>message</type><label>1</label>"
    "<src-id>9</src-id><status>sendrecv</status></media>\n"
    "    <call-info><sip><display-text>d</display-text><call-id>abc</call-id><from-tag>f</from-tag>"
    "<to-tag>t</to-tag></sip></call-info>\n"
    "   </endpoint>\n"
    "   <endpoint entity=\"sip:alice@phone.example.com\"><status>on-hold</status></endpoint>\n"
    "  </user>\n"
    "  <user entity=\"sip:bob@example.com\"><endpoint><status>connected</status></endpoint></user>\n"
    "  <user entity=\"sip:carol@example.com\" yourown=\"true\"><endpoint><status>pending</status></endpoint></user>\n"
    " </users>\n"
    " <sidebars-by-ref><entry><uri>sip:side@example.com</uri></entry></sidebars-by-ref>\n"
    "</conference-info>\n";

// Wraps user elements in a document whose own state is partial. The state attribute on each user
// element is left to the caller, because it decides separately whether that record is removed,
// amended or replaced.
std::string partial(const std::string& users) {
  return "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"partial\"><users>" + users +
         "</users></conference-info>";
}

// Returns the result of the notify's own parse, so a test can assert both acceptance and refusal.
// Without a translator the entities are stored as the document gives them.
bool parse(ConferenceInfoNotifyImpl& notify, const std::string& body, SIP::ConferenceUriTranslator* t = nullptr) {
  SIP::SimpleMessage message;
  message.setHeader("Content-Type", "application/conference-info+xml");
  // The length is passed along with the data so that a body containing a NUL byte arrives whole;
  // the malformed-document test relies on this.
  message.setBody(aString(body.data(), int(body.size())), true);
  return notify.parse(message, t);
}

// Lists the users in stored order, so comparing the result checks the position of the records as
// well as their presence.
std::vector<std::string> entities(const ConferenceInfoNotifyImpl& notify) {
  std::vector<std::string> out;
  const ConferenceInfoImpl& info = notify.getConferenceInfo();
  for (int i = 0; i < info.getUserCount(); ++i) out.push_back(str(info.getUser(i)->entity.getAddress(true)));
  return out;
}

}  // namespace

TEST(ConferenceInfo, FullDocumentIsRead) {
  ConferenceInfoNotifyImpl notify;
  // ASSERT rather than EXPECT, here and before indexed access, because the lines that follow
  // dereference records that would be missing after a failure.
  ASSERT_TRUE(parse(notify, kFull));
  const ConferenceInfoImpl& info = notify.getConferenceInfo();
  EXPECT_EQ(str(info.state), "full");

  const SIP::ConferenceDescription& d = info.getDescription();
  EXPECT_EQ(str(d.displayText), "Team");
  EXPECT_EQ(str(d.subject), "Plans");
  EXPECT_EQ(str(d.freeText), "f");
  EXPECT_EQ(str(d.keywords), "k");
  EXPECT_EQ(info.description.maximumUserCount, 10);
  ASSERT_EQ(d.getConfUriCount(), 1);
  EXPECT_EQ(str(d.getConfUri(0)->uri.getUriText()), "sip:conf@example.com");
  EXPECT_EQ(str(d.getConfUri(0)->displayText), "main");
  EXPECT_EQ(str(d.getConfUri(0)->purpose), "participation");
  // With one entry, index 1 is just past the end and -1 lies before the start; both must give null
  // instead of reading outside the list.
  EXPECT_EQ(d.getConfUri(1), nullptr);
  EXPECT_EQ(d.getConfUri(-1), nullptr);
  ASSERT_EQ(d.getServiceUriCount(), 1);
  ASSERT_EQ(d.getAvailableMediaCount(), 1);
  EXPECT_EQ(str(d.getAvailableMedia(0)->type), "message");
  EXPECT_EQ(str(d.getAvailableMedia(0)->status), "sendrecv");
  EXPECT_EQ(str(d.getAvailableMedia(0)->label), "1");

  EXPECT_EQ(str(info.getHostInfo().displayText), "Host");
  // The web page is held as a parsed URI, not as plain text, so its host can be asked for
  // separately.
  EXPECT_EQ(str(info.getHostInfo().webPage.getHost()), "example.com");
  EXPECT_EQ(info.getHostInfo().getUriCount(), 1);
  EXPECT_EQ(info.getConferenceState().userCount, 3);
  // These two flags are kept as the document's text, so they are compared with strings and not
  // with booleans.
  EXPECT_EQ(str(info.getConferenceState().active), "true");
  EXPECT_EQ(str(info.getConferenceState().locked), "false");
  ASSERT_EQ(info.getSidebarCount(), 1);
  EXPECT_EQ(str(info.getSidebar(0)->uri.getUser()), "side");

  ASSERT_EQ(entities(notify), (std::vector<std::string>{"sip:alice@example.com", "sip:bob@example.com",
                                                       "sip:carol@example.com"}));
  const ConferenceUser& alice = *info.getUser(0);
  EXPECT_EQ(str(alice.displayText), "Alice");
  EXPECT_EQ(str(alice.state), "full");
  EXPECT_EQ(str(alice.languages), "en");
  EXPECT_EQ(str(alice.cascadedFocus.getUriText()), "sip:focus@example.com");
  ASSERT_EQ(alice.getRoleCount(), 2);
  // Roles come back as pointers to text, which lets index 2 of a two-role list answer with null.
  EXPECT_EQ(str(*alice.getRole(1)), "chair");
  EXPECT_EQ(alice.getRole(2), nullptr);
  ASSERT_EQ(alice.getAssociatedAorCount(), 1);
  EXPECT_EQ(str(alice.getAssociatedAor(0)->uri.getScheme()), "tel");

  // Only the first endpoint of a user is read.
  const SIP::ConferenceEndpoint& e = alice.getEndpoint();
  EXPECT_EQ(str(e.entity), "sip:alice@pc.example.com");
  EXPECT_EQ(str(e.displayText), "Alice PC");
  EXPECT_EQ(str(e.status), "connected");
  EXPECT_EQ(str(e.joiningMethod), "dialed-in");
  EXPECT_EQ(str(e.getReferred().reason), "invited");
  EXPECT_EQ(str(e.getReferred().by.getUser()), "bob");
  // The referred element in the baseline has no time, and 0 is what an absent time reads as.
  EXPECT_EQ(e.getReferred().when, 0);
  EXPECT_EQ(str(e.getMedia().srcId), "9");
  EXPECT_EQ(str(e.getMedia().label), "1");
  EXPECT_EQ(str(e.getCallInfo().getSip().callId), "abc");
  EXPECT_EQ(str(e.getCallInfo().getSip().toTag), "t");
  EXPECT_EQ(str(info.getUser(2)->yourown), "true");
}

TEST(ConferenceInfo, PartialDeleteRemovesOneUserAndKeepsOrder) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  // A deletion needs only the entity and the deleted state; the user element has no content.
  ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:bob@example.com\" state=\"deleted\"/>")));
  EXPECT_EQ(entities(notify), (std::vector<std::string>{"sip:alice@example.com", "sip:carol@example.com"}));
  // Other parts of the state stay as the full document left them.
  EXPECT_EQ(str(notify.getConferenceInfo().getDescription().subject), "Plans");
  // The document-level state always shows the latest stated value, so it changes to partial even
  // though the description from the full document is kept.
  EXPECT_EQ(str(notify.getConferenceInfo().state), "partial");
}

// A partial user amends the held record (RFC 4575 section 4.4): what it
// names is replaced (its roles; its endpoint, given without a state, as a
// whole), the rest is kept.
TEST(ConferenceInfo, PartialUpdateAmendsTheUserAndMovesItToTheEnd) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:alice@example.com\" state=\"partial\">"
                                    "<roles><entry>participant</entry></roles>"
                                    "<endpoint><status>disconnected</status>"
                                    "<disconnection-method>departed</disconnection-method></endpoint></user>")));
  // An amended record is put back at the end: alice, bob, carol becomes bob, carol, alice. Code
  // that remembers a user's index across documents would therefore point at someone else.
  EXPECT_EQ(entities(notify), (std::vector<std::string>{"sip:bob@example.com", "sip:carol@example.com",
                                                       "sip:alice@example.com"}));
  const ConferenceUser& alice = *notify.getConferenceInfo().getUser(2);
  EXPECT_EQ(str(alice.getEndpoint().status), "disconnected");
  EXPECT_EQ(str(alice.getEndpoint().disconnectionMethod), "departed");
  // The role list is replaced and not added to: two roles held, one sent, one left. The associated
  // address was not mentioned, so it survives.
  EXPECT_EQ(alice.getRoleCount(), 1);
  EXPECT_EQ(alice.getAssociatedAorCount(), 1);
  EXPECT_EQ(str(alice.displayText), "Alice");
  EXPECT_EQ(str(alice.languages), "en");
  // The baseline endpoint had the display text "Alice PC" and the joining method "dialed-in". Both
  // must be gone, since an endpoint without a state replaces the held one as a whole.
  EXPECT_TRUE(alice.getEndpoint().displayText.isEmpty());
  EXPECT_TRUE(alice.getEndpoint().joiningMethod.isEmpty());

  // A partial endpoint amends the held one: its status stays.
  ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:bob@example.com\" state=\"partial\">"
                                    "<display-text>Bobby</display-text></user>")));
  ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:carol@example.com\" state=\"partial\">"
                                    "<endpoint state=\"partial\"><media id=\"1\"><type>message</type></media>"
                                    "</endpoint></user>")));
  const ConferenceInfoImpl& info = notify.getConferenceInfo();
  // Two more amendments rotate the list again: bob, carol, alice becomes carol, alice, bob after
  // bob's update, and alice, bob, carol after carol's. The order only looks like the original one.
  ASSERT_EQ(entities(notify), (std::vector<std::string>{"sip:alice@example.com", "sip:bob@example.com",
                                                       "sip:carol@example.com"}));
  EXPECT_EQ(str(info.getUser(1)->displayText), "Bobby");
  // Bob's update carried a display text and no endpoint, so the endpoint from the full document is
  // still there.
  EXPECT_EQ(str(info.getUser(1)->getEndpoint().status), "connected");
  EXPECT_EQ(str(info.getUser(2)->getEndpoint().status), "pending");
  EXPECT_EQ(str(info.getUser(2)->getEndpoint().getMedia().type), "message");
  // The update did not repeat the yourown attribute, and a missing attribute must not clear the
  // stored mark.
  EXPECT_EQ(str(info.getUser(2)->yourown), "true");
}

TEST(ConferenceInfo, DeletedDocumentEmptiesEverything) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  // The document also lists a user, dave. With the state deleted that content is ignored, which
  // the user count of 0 below proves.
  ASSERT_TRUE(parse(notify, "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"deleted\">"
                            "<users><user entity=\"sip:dave@example.com\"/></users></conference-info>"));
  const ConferenceInfoImpl& info = notify.getConferenceInfo();
  EXPECT_EQ(str(info.state), "deleted");
  EXPECT_EQ(info.getUserCount(), 0);
  EXPECT_EQ(info.getSidebarCount(), 0);
  EXPECT_EQ(info.getDescription().getConfUriCount(), 0);
  EXPECT_EQ(info.getDescription().getAvailableMediaCount(), 0);
  EXPECT_EQ(info.getHostInfo().getUriCount(), 0);
  EXPECT_TRUE(info.getDescription().subject.isEmpty());
  // Both counts return to -1, which keeps "no number given" distinct from a real count of 0.
  EXPECT_EQ(info.description.maximumUserCount, -1);
  EXPECT_EQ(info.getConferenceState().userCount, -1);
}

TEST(ConferenceInfo, EntityCaseDecidesReplaceOrAppend) {
  // Stored "alice" does not sort below "ALICE": the stored record is replaced.
  ConferenceInfoNotifyImpl lowerStored;
  // Lower-case letters have higher character codes than capitals ('a' is 97, 'A' is 65). A stored
  // record is taken as the same user when it matches regardless of case and does not sort below
  // the new entity, so the result depends on which spelling arrived first.
  ASSERT_TRUE(parse(lowerStored, partial("<user entity=\"sip:alice@example.com\"><display-text>1</display-text></user>")));
  ASSERT_TRUE(parse(lowerStored, partial("<user entity=\"sip:ALICE@example.com\"><display-text>2</display-text></user>")));
  ASSERT_EQ(lowerStored.getConferenceInfo().getUserCount(), 1);
  EXPECT_EQ(str(lowerStored.getConferenceInfo().getUser(0)->displayText), "2");

  // Stored "ALICE" sorts below "alice": appended as a second record.
  ConferenceInfoNotifyImpl upperStored;
  ASSERT_TRUE(parse(upperStored, partial("<user entity=\"sip:ALICE@example.com\"/>")));
  ASSERT_TRUE(parse(upperStored, partial("<user entity=\"sip:alice@example.com\"/>")));
  EXPECT_EQ(upperStored.getConferenceInfo().getUserCount(), 2);
}

namespace {
// Stands in for an address lookup: the user part "dave" becomes a number, and other URIs come back
// as unchanged copies.
class AliasTranslator : public SIP::ConferenceUriTranslator {
 public:
  Uri translateUri(const Uri& uri) override {
    Uri out(uri);
    if (str(uri.getUser()) == "dave") out.setUser("+4711");
    return out;
  }
};
}  // namespace

TEST(ConferenceInfo, PrefixedEntityAndTranslator) {
  // Elements and attributes alike carry the ci prefix, so the names must be matched by their local
  // part. The entity also has a URI parameter, which the translated case below expects to be
  // dropped.
  const std::string doc =
      "<ci:conference-info xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" ci:state=\"full\">"
      "<ci:users><ci:user ci:entity=\"sip:dave@example.com;user=phone\">"
      "<ci:endpoint><ci:status>connected</ci:status></ci:endpoint></ci:user></ci:users>"
      "</ci:conference-info>";
  ConferenceInfoNotifyImpl plain;
  ASSERT_TRUE(parse(plain, doc));
  ASSERT_EQ(plain.getConferenceInfo().getUserCount(), 1);
  EXPECT_EQ(str(plain.getConferenceInfo().getUser(0)->entity.getUser()), "dave");
  EXPECT_EQ(str(plain.getConferenceInfo().getUser(0)->getEndpoint().status), "connected");

  // The smart pointer owns the translator and parse receives only the raw pointer. Declared before
  // the notify object, it is also destroyed after it.
  SAL::SmartPtr<AliasTranslator> translator;
  translator.attach(new AliasTranslator);
  ConferenceInfoNotifyImpl translated;
  ASSERT_TRUE(parse(translated, doc, translator.get()));
  ASSERT_EQ(translated.getConferenceInfo().getUserCount(), 1);
  // The stored entity is the translated URI's address text (no parameters).
  EXPECT_EQ(str(translated.getConferenceInfo().getUser(0)->entity.getUriText()), "sip:+4711@example.com");
}

TEST(ConferenceInfo, ChangedUsersAgainstEmptyAndPreviousState) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  // Two records that must not be reported: erin has no endpoint at all, while the second has a
  // status but an entity that is not a valid URI. Such an entity does not make the document fail.
  ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:erin@example.com\"/><user entity=\"not a uri\">"
                                    "<endpoint><status>connected</status></endpoint></user>")));
  SAL::Array<Uri> changed;
  // Left in the output array on purpose: the result below has no stale entry, so getChangedUsers
  // must discard what the array held before.
  changed.add(Uri("sip:stale@example.com"));
  // Against an empty state there is no earlier value to compare with, so users that have a status
  // or a disconnection method count as changed.
  notify.getChangedUsers(ConferenceInfoImpl(), changed);
  std::vector<std::string> names;
  for (const Uri& u : changed) names.push_back(str(u.getUser()));
  // erin has neither status nor method; the invalid entity is skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol"}));

  // The media dialog's flow: copy, apply, compare.
  const ConferenceInfoImpl before = notify.getConferenceInfo();
  ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:bob@example.com\"><endpoint><status>disconnected</status>"
                                    "</endpoint></user>")));
  // The array still holds the three names from the first call. Alice and carol are the same in
  // both states, so only bob remains.
  notify.getChangedUsers(before, changed);
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(str(changed[0].getUser()), "bob");
  // The copy keeps the old status after the live state has moved on to disconnected.
  EXPECT_EQ(str(before.getEndpointStatus(Uri("sip:bob@example.com"))), "connected");
}

TEST(ConferenceInfo, EndpointLookupOfUnknownEntityIsEmptyText) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  // An unknown user gives empty text and no error, so from this text alone a caller cannot tell it
  // from a user without a status.
  const aString& status = notify.getConferenceInfo().getEndpointStatus(Uri("sip:nobody@example.com"));
  EXPECT_TRUE(status.isEmpty());
  EXPECT_TRUE(notify.getConferenceInfo().getEndpointDisconnectionMethod(Uri("sip:nobody@example.com")).isEmpty());
  // The key is all capitals and the stored entity is lower case. The stored one does not sort
  // below the key, so it is found.
  EXPECT_EQ(str(notify.getConferenceInfo().getEndpointStatus(Uri("sip:BOB@EXAMPLE.COM"))), "connected");
}

TEST(ConferenceInfo, InitialAndConnectedUsers) {
  ConferenceInfoNotifyImpl notify;
  SAL::Array<Uri> recipients, own;
  recipients.add(Uri("sip:alice@example.com"));
  // Written with capitals and without the transport parameter of the own address below. It must
  // still be recognised as the local user, so neither letter case nor the parameter may count in
  // that comparison.
  recipients.add(Uri("sip:Me@Example.com"));
  own.add(Uri("sip:me@example.com;transport=tcp"));
  EXPECT_TRUE(notify.setInitialUsers(recipients, own));
  notify.addConnectedUser(Uri("sip:bob@example.com"));
  // Adding the same user again is not filtered: two recipients plus bob twice make the four
  // records expected below.
  notify.addConnectedUser(Uri("sip:bob@example.com"));
  const ConferenceInfoImpl& info = notify.getConferenceInfo();
  ASSERT_EQ(info.getUserCount(), 4);
  EXPECT_EQ(str(info.getUser(0)->getEndpoint().entity), "sip:alice@example.com");
  EXPECT_TRUE(info.getUser(0)->yourown.isEmpty());
  EXPECT_EQ(str(info.getUser(1)->yourown), "true");
  EXPECT_EQ(str(info.getUser(3)->getEndpoint().status), "connected");
  // The user count is 0 here, neither the four records held nor the -1 of an emptied state. It is
  // not derived from the length of the user list.
  EXPECT_EQ(info.getConferenceState().userCount, 0);
}

TEST(ConferenceInfo, DocumentWithoutStateKeepsPreviousStateButReplacesUsers) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  // A missing document state is not treated as partial: the three baseline users give way to zed
  // alone, while the stored state text stays at full.
  ASSERT_TRUE(parse(notify, "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\">"
                            "<users><user entity=\"sip:zed@example.com\"/></users></conference-info>"));
  EXPECT_EQ(str(notify.getConferenceInfo().state), "full");
  EXPECT_EQ(entities(notify), (std::vector<std::string>{"sip:zed@example.com"}));
}

TEST(ConferenceInfo, PartialUriListDeletesEntries) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  // The deletion and the addition arrive in one list. Removing conf and adding conf2 leaves one
  // entry, where ignoring the entry's state would leave two.
  ASSERT_TRUE(parse(notify, "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"partial\">"
                            "<conference-description state=\"partial\"><conf-uris>"
                            "<entry state=\"deleted\"><uri>sip:conf@example.com</uri></entry>"
                            "<entry><uri>sip:conf2@example.com</uri></entry></conf-uris>"
                            "<maximum-user-count/></conference-description></conference-info>"));
  const ConferenceInfoImpl& info = notify.getConferenceInfo();
  ASSERT_EQ(info.getDescription().getConfUriCount(), 1);
  EXPECT_EQ(str(info.getDescription().getConfUri(0)->uri.getUser()), "conf2");
  EXPECT_EQ(info.description.maximumUserCount, 10);  // no number given: kept
  EXPECT_EQ(info.getUserCount(), 3);                 // partial: users untouched
}

TEST(ConferenceInfo, MalformedAndHostileDocumentsLeaveStateUnchanged) {
  std::string deep = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\">";
  // Leaves 20000 elements open inside each other, so the input tests nesting depth as well as
  // missing end tags.
  for (int i = 0; i < 20000; ++i) deep += "<users>";
  std::string huge = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"deleted\"><x a=\"";
  // The attribute value alone has the maximum document size, so the surrounding markup pushes the
  // body over the limit. The document is otherwise well formed and says deleted, so accepting it
  // would visibly empty the state.
  huge += std::string(ConferenceInfoNotifyImpl::kMaxDocumentSize, 'a');
  huge += "\"/></conference-info>";
  std::string nul = "<conference-info state=\"deleted\">";
  // The NUL is appended as a single character because a string literal appended as a C string
  // would end at it.
  nul += '\0';
  nul += "</conference-info>";
  const std::string cases[] = {
      "",
      "   ",
      "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"deleted\">",  // unclosed
      "<conference-info state=\"deleted\"><users></conference-info>",                         // mismatched
      "<conference-info state=\"deleted\" state=\"full\"/>",                                  // duplicate attribute?
      "<!-- nothing -->",
      "<conference-info state='deleted",
      deep,
      huge,
      nul,
  };
  for (const std::string& body : cases) {
    // A new object with the baseline for each case, so that one case cannot hide or cause a
    // failure in the next. Several bodies say deleted, which would show a half-applied document as
    // a user count of 0.
    ConferenceInfoNotifyImpl notify;
    ASSERT_TRUE(parse(notify, kFull));
    const bool ok = parse(notify, body);
    if (ok) {
      // Only the duplicate-attribute case may be accepted by the parser.
      EXPECT_NE(body.find("state=\"full\"/>"), std::string::npos) << body.substr(0, 60);
      continue;
    }
    EXPECT_EQ(notify.getConferenceInfo().getUserCount(), 3) << body.substr(0, 60);
    EXPECT_EQ(str(notify.getConferenceInfo().state), "full");
  }
}

TEST(ConferenceInfo, AttributeNamesWithoutLocalPartDoNotAbort) {
  // Found by fuzzing: an attribute such as "p:" (nothing after the colon)
  // became an empty attribute name, on which TinyXML aborted when the
  // namespace declarations were added.
  const std::string cases[] = {
      "<x p:=\"1\"><users><user entity=\"sip:a@example.com\"/></users></x>",
      "<resource-lists xmlns=\"urn:ietf:params:x<entry urource-lists\" xmlnccs:=\"urn:x\"><list/></resource-lists>",
      "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" xmlns:p=\"urn:p\" p:=\"1\" "
      "p:xmlns=\"2\" q:xmlns:=\"3\"><users><user entity=\"sip:a@example.com\"/></users></conference-info>",
  };
  for (const std::string& body : cases) {
    ConferenceInfoNotifyImpl notify;
    // These bodies are accepted, not merely survived. The first has a root element named x, and
    // its user is still read.
    EXPECT_TRUE(parse(notify, body)) << body;
    // The expected count is derived from the body itself: one user when it contains a user
    // element, otherwise none, as in the second case.
    EXPECT_EQ(notify.getConferenceInfo().getUserCount(), body.find("<user ") != std::string::npos ? 1 : 0) << body;
  }
}

TEST(ConferenceInfo, ExternalEntitiesAreNeverExpanded) {
  // An internal subset declaring an external entity: refused (state kept),
  // or the reference kept as literal text; never the file's content.
  ConferenceInfoNotifyImpl withSubset;
  if (parse(withSubset, "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                        "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"full\">"
                        "<conference-description><subject>&x;</subject></conference-description>"
                        "</conference-info>")) {
    // The unexpanded reference is three characters long, or two once its ampersand is dropped, so
    // a longer subject would mean that something was put in its place.
    EXPECT_LE(withSubset.getConferenceInfo().getDescription().subject.getLength(), 3);
  } else {
    EXPECT_TRUE(withSubset.getConferenceInfo().getDescription().subject.isEmpty());
  }
  ConferenceInfoNotifyImpl withDtd;
  // Here the document must be accepted: an external DTD in the DOCTYPE is no reason to refuse it,
  // and parsing must not depend on that DTD being available. The predefined amp reference is still
  // decoded.
  ASSERT_TRUE(parse(withDtd, "<?xml version=\"1.0\"?><!DOCTYPE c SYSTEM \"http://127.0.0.1:9/c.dtd\">"
                             "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"full\">"
                             "<conference-description><subject>&x;&amp;</subject></conference-description>"
                             "</conference-info>"));
  // An unknown reference stays text (TinyXML drops its "&").
  EXPECT_EQ(str(withDtd.getConferenceInfo().getDescription().subject), "x;&");
}

// ---- record identity in the arrays ---------------------------------------------

TEST(ConferenceRecords, FindAndRemoveByUri) {
  SAL::Array<ConferenceUriEntryImpl> entries;
  // An empty array gives -1, the same answer as for a key that is not found.
  EXPECT_EQ(SIP::findConferenceEntry(entries, Uri("sip:a@example.com")), -1);
  for (const char* text : {"sip:B@example.com", "sip:b@example.com", "sip:c@example.com"}) {
    ConferenceUriEntryImpl e;
    e.uri.parse(text);
    // Keeps the original spelling next to the URI, so that the entry left after the removal can be
    // told apart from the one that matched it.
    e.displayText = text;
    entries.add(e);
  }
  // Not present: unchanged.
  EXPECT_FALSE(SIP::removeConferenceEntry(entries, Uri("sip:x@example.com")));
  EXPECT_EQ(entries.size(), 3);
  // Key "sip:b@...": "sip:B@..." sorts below it, so the second record is the one found.
  EXPECT_EQ(SIP::findConferenceEntry(entries, Uri("sip:b@example.com")), 1);
  // Key "sip:B@...": both match and neither sorts below; only the first goes.
  EXPECT_TRUE(SIP::removeConferenceEntry(entries, Uri("sip:B@example.com")));
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(str(entries[0].displayText), "sip:b@example.com");

  SAL::Array<ConferenceUserImpl> users;
  ConferenceUserImpl u;
  u.entity.parse("sip:u@example.com");
  users.add(u);
  // Users follow the same rule as entries: the capital key finds the lower-case record because the
  // stored one does not sort below it.
  EXPECT_EQ(SIP::findConferenceUser(users, Uri("sip:U@EXAMPLE.COM")), 0);
  EXPECT_TRUE(SIP::removeConferenceUser(users, Uri("sip:u@example.com")));
  EXPECT_TRUE(users.isEmpty());
}

TEST(ConferenceRecords, CopiesAreIndependent) {
  ConferenceInfoNotifyImpl notify;
  ASSERT_TRUE(parse(notify, kFull));
  ConferenceInfoImpl copy = notify.getConferenceInfo();
  ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:alice@example.com\" state=\"deleted\"/>")));
  EXPECT_EQ(copy.getUserCount(), 3);
  // Reads data nested several levels down in the copied user after the original record was
  // deleted, which would fail if the copy shared its inner records.
  EXPECT_EQ(str(copy.getUser(0)->getEndpoint().getCallInfo().getSip().callId), "abc");
  EXPECT_EQ(notify.getConferenceInfo().getUserCount(), 2);
}

// A focus that writes a user's entity again with the host or the scheme in
// another letter case (the same URI by SIP's comparison rules) updates that
// user's record: the user stays one record, shows its new endpoint status,
// and a later document about someone else does not list it as changed.
TEST(ConferenceInfo, EntityWrittenWithAnotherHostOrSchemeCaseUpdatesTheSameUser) {
  // The document that creates the user carries the first spelling, and the partial one that
  // updates it carries the second.
  struct Case {
    const char* first;
    const char* second;
  };
  // The user part is the same digits throughout, so only host and scheme differ in case. Capitals
  // come first in some pairs because a plain text comparison sorts them below the lower-case form
  // and would append a second record, as with the user part in the replace-or-append test.
  const Case cases[] = {
      {"sip:+15550002@RCS.TEST", "sip:+15550002@rcs.test"},
      {"sip:+15550002@rcs.test", "sip:+15550002@RCS.test"},
      {"SIP:+15550002@rcs.test", "sip:+15550002@rcs.test"},
      {"Sip:+15550002@Rcs.Test", "sip:+15550002@rcs.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    ConferenceInfoNotifyImpl notify;
    ASSERT_TRUE(parse(notify, "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" state=\"full\">"
                              "<users><user entity=\"" + std::string(c.first) +
                                  "\"><endpoint><status>connected</status></endpoint></user></users>"
                                  "</conference-info>"));
    ASSERT_TRUE(parse(notify, partial("<user entity=\"" + std::string(c.second) +
                                      "\"><endpoint><status>disconnected</status>"
                                      "<disconnection-method>departed</disconnection-method></endpoint></user>")));
    // On failure the stored entities are printed, which shows the two spellings that were not
    // merged.
    EXPECT_EQ(notify.getConferenceInfo().getUserCount(), 1) << ::testing::PrintToString(entities(notify));
    EXPECT_EQ(str(notify.getConferenceInfo().getEndpointStatus(Uri(c.second))), "disconnected");
    // The spelling that is no longer the latest must lead to the same record, so both lookups see
    // the new status.
    EXPECT_EQ(str(notify.getConferenceInfo().getEndpointStatus(Uri(c.first))), "disconnected");

    // Copied after the update, so the disconnected user is equal on both sides of the comparison
    // and only the newcomer, missing from the copy, is listed.
    const ConferenceInfoImpl before = notify.getConferenceInfo();
    ASSERT_TRUE(parse(notify, partial("<user entity=\"sip:+15550003@rcs.test\"><endpoint><status>connected</status>"
                                      "</endpoint></user>")));
    SAL::Array<Uri> changed;
    notify.getChangedUsers(before, changed);
    std::vector<std::string> names;
    for (const Uri& u : changed) names.push_back(str(u.getUser()));
    EXPECT_EQ(names, std::vector<std::string>{"+15550003"});
  }
}
