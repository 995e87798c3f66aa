// Containers of URIs and content types as the capability, chat and MSRP
// modules use them: the sort by the name a user sees, the key copies and the
// merging of address-keyed maps, the accept-type search and the MSRP path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/ContentTypeList.h"
#include "SIP/Types/Uri.h"
#include "support/LogCapture.h"

using SAL::aString;
using SIP::ContentType;
using SIP::MsrpUri;
using SIP::SipUri;
using SIP::Uri;

namespace {

// Sets the parts one by one instead of parsing a text, which allows combinations the tables need,
// such as a tel URI with a user but an empty host.
Uri withParts(const char* scheme, const char* user, const char* host, const char* display = "") {
  Uri uri;
  uri.setScheme(aString(scheme));
  uri.setUser(aString(user));
  uri.setHost(aString(host));
  uri.setDisplayName(aString(display));
  return uri;
}

// Reduces a comparison result to -1, 0 or 1, so the tests rely on its sign and not on its size.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// ---- order by display text ---------------------------------------------------------

TEST(UriDisplayOrderTest, ComparesTheDisplayTextsAsBytes) {
  struct Case {
    const char* name;
    Uri a;
    Uri b;
    int expected;  // sign of compareDisplayText(a, b)
  };
  // The first differing byte decides. "ANNA" comes before "Anna" because 'N' is 78 and 'n' is 110;
  // "+4410" comes before "+449" because '1' is less than '9' at the fourth character. The last row
  // needs bytes compared as unsigned: 0xC3 is 195, above 'z' at 122, but as a signed char it would
  // be negative and sort first.
  const Case cases[] = {
      {"capitals sort first", SipUri("sip:ANNA@h"), SipUri("sip:Anna@h"), -1},
      {"then mixed case", SipUri("sip:Anna@h"), SipUri("sip:anna@h"), -1},
      {"no case folding", SipUri("sip:Zoe@h"), SipUri("sip:adam@h"), -1},
      {"a text before a longer one it begins", SipUri("sip:Ann@h"), SipUri("sip:Anna@h"), -1},
      {"no numeric order of digits", Uri("tel:+4410"), Uri("tel:+449"), -1},
      {"equal texts", SipUri("sip:anna@one"), SipUri("sip:anna@two"), 0},
      {"the display name counts, not the user", SipUri("\"Bob\" <sip:alice@h>"), SipUri("sip:Bob@h"), 0},
      {"an empty display name leaves the user", SipUri("sip:alice@h"), SipUri("\"alice\" <sip:zed@h>"), 0},
      {"a tel URI sorts under its number", Uri("tel:+123"), SipUri("sip:+123@h"), 0},
      {"a tel URI without number sorts under its user", withParts("tel", "carol", ""), SipUri("sip:carol@h"), 0},
      {"scheme TEL is no tel URI", withParts("TEL", "dave", "+1"), SipUri("sip:dave@h"), 0},
      {"bytes above 127 sort after ASCII", SipUri("\"\xC3\xA9mile\" <sip:e@h>"), SipUri("sip:zed@h"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, sign(SIP::compareDisplayText(c.a, c.b)));
    // Swapping the arguments must flip the sign, and equal texts must stay at 0.
    EXPECT_EQ(-c.expected, sign(SIP::compareDisplayText(c.b, c.a)));
    // The functor is true just for a strict "less". Equal texts give false, as sort functions
    // require of a comparator.
    EXPECT_EQ(c.expected < 0, SIP::UriDisplayOrder()(&c.a, &c.b));
  }
}

TEST(UriDisplayOrderTest, SortingPointersOrdersByDisplayTextAndLeavesTheUrisAlone) {
  std::vector<SipUri> uris = {SipUri("sip:anna@h"),          SipUri("\"Zoe\" <sip:z@h>"), SipUri("sip:+449@h"),
                              SipUri("sip:ANNA@h"),          SipUri("sip:+4410@h"),       SipUri("sip:Ann@h"),
                              SipUri("\"Anna\" <sip:x@h>"),  SipUri("sip:adam@h"),        SipUri("sip:Anna@other")};
  // The texts are taken before sorting, to show afterwards that the URIs themselves were neither
  // moved nor changed.
  const std::vector<std::string> before = [&] {
    std::vector<std::string> texts;
    for (const SipUri& uri : uris) texts.push_back(uri.getNameAddrText().c_str());
    return texts;
  }();
  SAL::Array<SipUri*> array;
  // The array points into the vector, so uris must not grow from here on; a reallocation would
  // leave the pointers dangling.
  for (SipUri& uri : uris) array.add(&uri);
  array.sort(SIP::UriDisplayOrder());
  std::vector<std::string> order;
  for (SipUri* uri : array) order.push_back(uri->getUserOrNumber().c_str());
  // The list expects "Zoe" and "Anna" for URIs whose users are z and x, so a display name takes
  // precedence here. The two "Anna" entries compare equal and read alike, so their order among
  // themselves is not tested.
  EXPECT_EQ((std::vector<std::string>{"+4410", "+449", "ANNA", "Ann", "Anna", "Anna", "Zoe", "adam", "anna"}), order);
  for (size_t i = 0; i < uris.size(); ++i) EXPECT_EQ(before[i], uris[i].getNameAddrText().c_str());

  // Descending is the reverse order.
  array.sort(SIP::UriDisplayOrder(), false);
  EXPECT_STREQ("anna", array[0]->getUserOrNumber().c_str());
  EXPECT_STREQ("+4410", array[array.size() - 1]->getUserOrNumber().c_str());

  // Nothing to do for no URI or one.
  SAL::Array<SipUri*> empty;
  empty.sort(SIP::UriDisplayOrder());
  EXPECT_EQ(0, empty.size());
  SAL::Array<SipUri*> one;
  one.add(&uris[0]);
  one.sort(SIP::UriDisplayOrder());
  EXPECT_EQ(&uris[0], one[0]);
}

// Sorts the same pointers with the array's own sort and with std::sort, and expects the same
// sequence of display texts.
TEST(UriDisplayOrderTest, AgreesWithStdSortOnManyUris) {
  std::vector<SipUri> uris;
  for (int i = 0; i < 500; ++i) {
    // Scatters the values over 0 to 210: i = 1 gives 112, i = 2 gives 13. They repeat after 211
    // steps, so equal texts occur on purpose; i = 1 and i = 212 both become "+44112".
    const int n = (i * 7919) % 211;
    uris.push_back(i % 3 == 0 ? SipUri(aString::formatted("\"Name%d\" <sip:u%d@h>", n, i))
                              : SipUri(aString::formatted("sip:+44%d@h", n)));
  }
  SAL::Array<SipUri*> array;
  std::vector<SipUri*> reference;
  for (SipUri& uri : uris) {
    array.add(&uri);
    reference.push_back(&uri);
  }
  array.sort(SIP::UriDisplayOrder());
  std::sort(reference.begin(), reference.end(), SIP::UriDisplayOrder());
  ASSERT_EQ(int(reference.size()), array.size());
  // Compares texts, not pointers, because two sorts may place URIs with equal texts in a different
  // order.
  for (int i = 0; i < array.size(); ++i)
    EXPECT_EQ(0, SIP::compareDisplayText(*array[i], *reference[size_t(i)])) << i;
}

// ---- address-keyed maps: key copies and merging -------------------------------------

TEST(UriAddressMapCopies, GetKeysAndSetAll) {
  SIP::UriAddressMap<int32_t> empty;
  SAL::Array<Uri> keys;
  // A leftover entry, there to show that getKeys empties the array even when the map has nothing
  // to put in it.
  keys.add(Uri("sip:stale@h"));
  EXPECT_EQ(0, empty.getKeys(keys));
  EXPECT_EQ(0, keys.size());

  SIP::UriAddressMap<int32_t> source, target;
  // Differs from alice's key in the target by letter case and a transport parameter, yet both must
  // count as one address.
  source[SipUri("sip:Alice@Example.com;transport=tcp")] = 1;
  source[SipUri("sip:bob@example.com")] = 2;
  target[SipUri("sip:alice@example.com")] = 10;  // the same address
  target[SipUri("sip:carol@example.com")] = 30;
  // Values of the source win for shared addresses, new addresses are added and the rest stays.
  // Alice goes from 10 to 1, bob arrives with 2 and carol keeps 30, which makes three entries.
  target.setAll(source);
  EXPECT_EQ(3u, target.getCount());
  EXPECT_EQ(1, target.get(SipUri("sip:ALICE@example.com")));
  EXPECT_EQ(2, target.get(SipUri("sip:bob@example.com")));
  EXPECT_EQ(30, target.get(SipUri("sip:carol@example.com")));

  EXPECT_EQ(3, target.getKeys(keys));
  std::vector<std::string> users;
  for (const Uri& key : keys) users.push_back(key.getUser().c_str());
  // Sorted first, so the check does not depend on the order in which the map hands out its keys.
  std::sort(users.begin(), users.end());
  // The stored key of alice is the target's own (setAt keeps a present key).
  EXPECT_EQ((std::vector<std::string>{"alice", "bob", "carol"}), users);
}

// ---- accept-type search ---------------------------------------------------------------

TEST(AcceptTypeSearchTest, MatchRule) {
  struct Case {
    const char* accepted;
    const char* sought;
    bool matches;
  };
  // The rows show a rule with two unequal sides: letter case is ignored, and parameters are
  // dropped from the accepted type but not from the sought one. A star is plain text that matches
  // just another star, and a mere prefix does not match in either direction.
  const Case cases[] = {
      {"*", "*", true},
      {"text/plain", "text/plain", true},
      {"text/plain;charset=utf-8", "text/plain", true},
      {"TEXT/PLAIN", "text/plain", true},
      {"text/plain", "TEXT/PLAIN", true},
      {"application/json", "application/*", false},
      {"application/*", "application/json", false},
      {"*", "text/plain", false},
      {"text/html", "text/plain", false},
      {"text/plain", "text/plain;charset=utf-8", false},
      {"text/plai", "text/plain", false},
      {"text/plain", "text/plai", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accepted) + " / " + c.sought);
    EXPECT_EQ(c.matches, SAL::acceptTypeMatches(ContentType(c.accepted), ContentType(c.sought)));
  }
  // The is-composing type built from its index.
  EXPECT_TRUE(SAL::acceptTypeMatches(ContentType("Application/IM-IsComposing+XML"),
                                     ContentType(ContentType::APPLICATION_IM_ISCOMPOSING_XML)));
}

TEST(AcceptTypeSearchTest, SearchFromAStartNode) {
  SAL::List<ContentType> types;
  // The return value is the number of types read. "TEXT/PLAIN" and "text/plain" differ in case on
  // purpose, so the test can tell which of the two a search has found.
  ASSERT_EQ(4, SAL::parseContentTypeList("message/cpim TEXT/PLAIN application/json text/plain", types));
  auto first = SAL::findAcceptType(types, ContentType("text/plain"));
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("TEXT/PLAIN", types.getAt(first).getText().c_str());
  // Resuming at the node after the match avoids finding it again. The first hit is the second
  // entry, so this search starts at application/json and ends at the fourth.
  auto next = first->m_pNext;
  auto second = SAL::findAcceptType(types, ContentType("text/plain"), next);
  ASSERT_NE(nullptr, second);
  EXPECT_STREQ("text/plain", types.getAt(second).getText().c_str());
  // The star does not act as a wildcard: none of the four types is a literal star.
  EXPECT_EQ(nullptr, SAL::findAcceptType(types, ContentType("*")));

  // An empty list: no match and no report; a null start node is reported.
  SAL::List<ContentType> none;
  // Has to exist before the calls whose reports it counts. The count is 0 after the search of the
  // empty list and 1 after the next one, so only the explicit null start was reported.
  testsupport::AssertCapture asserts;
  EXPECT_EQ(nullptr, SAL::findAcceptType(none, ContentType("*")));
  EXPECT_EQ(0, asserts.count("Pos"));
  EXPECT_EQ(nullptr, SAL::findAcceptType(types, ContentType("*"), nullptr));
  EXPECT_EQ(1, asserts.count("Pos"));
}

// ---- MSRP path ------------------------------------------------------------------------

TEST(MsrpPathTest, InsertAtTheFront) {
  const MsrpUri relay("msrps://relay.example.com:2855/r1;tcp");
  SAL::Array<MsrpUri> path;
  // A result of 0 means success here. In an empty array the front is also the end, so this is the
  // smallest case of the insertion.
  ASSERT_EQ(0, path.insertAt(0, relay));
  ASSERT_EQ(1, path.size());
  EXPECT_STREQ(relay.getUriText().c_str(), path[0].getUriText().c_str());
  EXPECT_TRUE(path[0].isValid());

  SAL::Array<MsrpUri> two;
  two.add(MsrpUri("msrp://a.example.com:1/a;tcp"));
  two.add(MsrpUri("msrp://b.example.com:2/b;tcp"));
  // Both present elements must move up by one: a from index 0 to 1 and b from 1 to 2.
  ASSERT_EQ(0, two.insertAt(0, relay));
  ASSERT_EQ(3, two.size());
  EXPECT_STREQ(relay.getUriText().c_str(), two[0].getUriText().c_str());
  EXPECT_STREQ("a.example.com", two[1].getHost().c_str());
  EXPECT_STREQ("b.example.com", two[2].getHost().c_str());
  // The elements stay MSRP URIs: the scheme rule still holds after the move.
  for (int i = 0; i < two.size(); ++i) EXPECT_TRUE(two[i].isValid()) << i;
  // The counterpart to the checks above: a SIP address in an MsrpUri is not valid, so isValid does
  // look at the content.
  MsrpUri notMsrp;
  notMsrp.parse("sip:x@h");
  EXPECT_FALSE(notMsrp.isValid());

  // Grown elements are empty MSRP URIs.
  ASSERT_TRUE(path.setSize(2));
  EXPECT_STREQ("msrp", path[1].getScheme().c_str());
}

}  // namespace
