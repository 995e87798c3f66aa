// Resource-lists trees: reading documents (dropped elements, merged
// duplicates), writing them back, and the node operations the XDMS client
// relies on.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using presencetest::Received;
using presencetest::str;

// Both namespaces are declared here, the resource-lists one as the default, so a test body can
// write plain list and entry elements and xd:last-modified attributes without declarations of its
// own.
const char* const kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
                          "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">";
const char* const kTail = "</resource-lists>";

// A body that doesn't parse fails the test through EXPECT but doesn't stop it, since ASSERT can't
// be used in a function that returns a value. The parsed document goes away on return, so the tree
// handed back has to stand without it.
BuddyListEntryPtr readDocument(const std::string& body) {
  Received received(kHead + body + kTail);
  EXPECT_TRUE(received.ok);
  return BuddyListEntry::createFromDocument(received.root());
}

std::string print(BuddyListEntry& root) {
  TiXmlDocument* document = root.toDocument();
  SAL::aString out;
  SAL::XmlPrinter::print(out, *document);
  delete document;
  return str(out);
}

// "name:child,child;name:..." of a tree, entries by URI text, externals as
// "ext(anchor)".
std::string shape(BuddyListEntry& node) {
  // A nested list has no closing mark in this text: an entry written after it would look like one
  // of its children. The documents read here therefore put a nested list last among its siblings.
  std::string out;
  for (int i = 0; i < node.getChildCount(); ++i) {
    BuddyListEntryPtr child = node.getChild(i);
    // The separator depends on the node whose children are joined, not on the child. A node with
    // neither a name nor a parent name counts as the root and gets ";", as in "a:;b:"; children of
    // a named list get ",".
    if (i) out += node.getParentName().isEmpty() && node.getName().isEmpty() ? ";" : ",";
    if (child->isList()) out += str(child->getName()) + ":" + shape(*child);
    else if (child->isEntry()) out += str(child->getUri().getUriText()) + "=" + str(child->getDisplayName());
    else out += "ext(" + str(child->getAnchor().getUriText()) + ")";
  }
  return out;
}

TEST(BuddyListRead, DocumentsReadIntoTrees) {
  struct Case {
    const char* name;
    std::string body;
    std::string shape;
    int warnings;  // "Unable to parse resource-list element" lines
  } cases[] = {
      {"lists, entries, externals and nested lists",
       "<list name=\"rcs\"><display-name>RCS</display-name>"
       "<entry uri=\"sip:bob@example.com\"><display-name>Bob</display-name></entry>"
       "<entry uri=\"tel:+447700900123\"/>"
       "<list name=\"inner\"><entry uri=\"sip:carol@example.com\"/></list></list>"
       "<list name=\"oma_buddylist\"><external anchor=\"http://xcap.example.com/resource-lists/users/"
       "sip:alice@example.com/index/~~/resource-lists/list%5B@name=%22rcs%22%5D\"/></list>",
       "rcs:sip:bob@example.com=Bob,tel:+447700900123=+447700900123,inner:sip:carol@example.com=carol;"
       "oma_buddylist:ext(http://xcap.example.com/resource-lists/users/sip:alice@example.com/index/~~/"
       "resource-lists/list[@name=\"rcs\"])",
       0},
      {"elements without their attribute and entry references are dropped, siblings stay",
       "<list><entry uri=\"sip:x@example.com\"/></list>"
       "<list name=\"a\"><entry/><external/><entry-ref ref=\"users/x\"/>"
       "<entry uri=\"sip:bob@example.com\"/></list>",
       "a:sip:bob@example.com=bob", 4},
      {"equal entries merge at the first position with the later data",
       "<list name=\"a\"><entry uri=\"sip:bob@example.com\"><display-name>first</display-name></entry>"
       "<entry uri=\"sip:carol@example.com\"/>"
       "<entry uri=\"SIP:BOB@EXAMPLE.COM\"><display-name>second</display-name></entry></list>",
       "a:SIP:BOB@EXAMPLE.COM=second,sip:carol@example.com=carol", 0},
      {"entries and externals in the root are passed over silently",
       "<entry uri=\"sip:bob@example.com\"/><external anchor=\"http://h/x\"/><list name=\"a\"/>", "a:", 0},
      {"equal childless top-level lists merge, later lists still read",
       "<list name=\"a\"><display-name>first</display-name></list><list name=\"b\"/>"
       "<list name=\"A\"><display-name>second</display-name></list><list name=\"c\"/>",
       "A:;b:;c:", 0},
      {"lists with children never merge",
       "<list name=\"a\"><entry uri=\"sip:x@h\"/></list><list name=\"a\"><entry uri=\"sip:x@h\"/></list>",
       "a:sip:x@h=x;a:sip:x@h=x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the document is read, and a new one per case keeps the four
    // warnings of one case out of the next one's count.
    testsupport::LogCapture log("sip.buddylist.entry");
    BuddyListEntryPtr root = readDocument(c.body);
    // shape() dereferences the root, so a null one must end the test here.
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isList());
    EXPECT_EQ(c.shape, shape(*root));
    EXPECT_EQ(c.warnings, log->count("Unable to parse resource-list element"));
  }
}

// A document another client stored may put the resource-lists namespace
// under any prefix (RFC 4826 leaves it to the writer), with another default
// namespace or none: its lists, entries and references read as in ours.
TEST(BuddyListRead, DocumentsWithOtherPrefixesReadTheSame) {
  const std::string lists =
      "<rl:list name=\"rcs\"><rl:display-name>RCS</rl:display-name>"
      "<rl:entry uri=\"sip:bob@example.com\" xd:last-modified=\"2026-12-01T10:00:00.123Z\">"
      "<rl:display-name>Bob</rl:display-name></rl:entry>"
      "<rl:list name=\"inner\"><rl:entry uri=\"sip:carol@example.com\"/></rl:list></rl:list>"
      "<rl:list name=\"oma_buddylist\"><rl:external anchor=\"http://h/x\"/></rl:list>";
  // The first variant has no default namespace, the second binds the default to a foreign one.
  // Both bind rl and xd, which the shared lists text uses.
  for (const char* declarations :
       {" xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"",
        " xmlns=\"urn:example:other\" xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\""
        " xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\""}) {
    SCOPED_TRACE(declarations);
    testsupport::LogCapture log("sip.buddylist.entry");
    // The root element is built by hand because readDocument() fixes the prefixes through kHead.
    Received received(std::string("<rl:resource-lists") + declarations + ">" + lists + "</rl:resource-lists>");
    ASSERT_TRUE(received.ok);
    BuddyListEntryPtr root = BuddyListEntry::createFromDocument(received.root());
    EXPECT_EQ("rcs:sip:bob@example.com=Bob,inner:sip:carol@example.com=carol;oma_buddylist:ext(http://h/x)",
              shape(*root));
    EXPECT_EQ(0, log->count("Unable to parse resource-list element"));
    BuddyListEntryPtr rcs = root->findList("rcs");
    ASSERT_TRUE(rcs);
    // Child 0 is Bob's entry. Its stamp is an attribute in the xd namespace, not in that of the
    // elements, so it is checked apart from the shape.
    EXPECT_TRUE(rcs->getChild(0)->hasLastModified());
  }
}

TEST(BuddyListRead, ManyEqualEntriesMergeToTheirDistinctUris) {
  // 2000 entries over 500 distinct URIs (letter case varies): 500 stay, in
  // the order of their first appearance, each with the last one's data.
  std::string body = "<list name=\"big\">";
  for (int i = 0; i < 2000; ++i) {
    const int n = i % 500;
    // Only the first 500 rounds write the host in lower case. user7 comes up at i = 7, 507, 1007
    // and 1507, so it must end at index 7 with the upper-case host and the name d1507.
    body += "<entry uri=\"sip:user" + std::to_string(n) + (i < 500 ? "@example.com" : "@EXAMPLE.com") +
            "\"><display-name>d" + std::to_string(i) + "</display-name></entry>";
  }
  body += "</list>";
  BuddyListEntryPtr root = readDocument(body);
  BuddyListEntryPtr list = root->findList("big");
  ASSERT_TRUE(list);
  // The loop below indexes up to 499, so a wrong count has to stop the test first.
  ASSERT_EQ(500, list->getChildCount());
  for (int n = 0; n < 500; ++n) {
    EXPECT_EQ("sip:user" + std::to_string(n) + "@EXAMPLE.com", str(list->getChild(n)->getUri().getUriText()));
    EXPECT_EQ("d" + std::to_string(1500 + n), str(list->getChild(n)->getDisplayName()));
  }
}

TEST(BuddyListWrite, TreeWritesBackAsResourceListsDocument) {
  BuddyListEntryPtr root = readDocument(
      "<list name=\"friends\"><entry uri=\"sip:bob@example.com\" xd:last-modified=\"2026-12-01T10:00:00.123Z\"/>"
      "<entry uri=\"tel:+447700900123\"><display-name>Mum &amp; Dad</display-name></entry>"
      "<external anchor=\"http://h/resource-lists/users/sip:a@h/index/~~/resource-lists/list%5B@name=%22x%22%5D\"/>"
      "</list>");
  const std::string written = print(*root);
  // The output is not a copy of the input. The list and Bob's entry gain a display-name from their
  // fallback names, and the "=" in the anchor, plain in the input, is written as %3D.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
      "<resource-lists xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\" xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<list name=\"friends\"><display-name>friends</display-name>"
      "<entry uri=\"sip:bob@example.com\" xd:last-modified=\"2026-12-01T10:00:00.123Z\"><display-name>bob</display-name></entry>"
      "<entry uri=\"tel:+447700900123\"><display-name>Mum &amp; Dad</display-name></entry>"
      "<external anchor=\"http://h/resource-lists/users/sip:a@h/index/~~/resource-lists/list%5B@name%3D%22x%22%5D\" />"
      "</list></resource-lists>",
      written);
  // The elements sit in a default namespace, which a plain name in XPath would not match, hence
  // local-name().
  EXPECT_EQ("sip:bob@example.com",
            presencetest::xpath(written, "string(//*[local-name()='entry'][1]/@uri)"));
  // Read again: the same tree.
  Received again(written);
  ASSERT_TRUE(again.ok);
  BuddyListEntryPtr reread = BuddyListEntry::createFromDocument(again.root());
  EXPECT_EQ(shape(*root), shape(*reread));
  // The second writing must equal the first: the display names are explicit by now, and %3D reads
  // back as "=".
  EXPECT_EQ(written, print(*reread));
}

TEST(BuddyListNodes, PathsDisplayNamesAndStamps) {
  BuddyListEntryPtr root = readDocument(
      "<list name=\"friends\"><entry uri=\"sip:bob@example.com:5070;transport=tcp\" "
      "xd:last-modified=\"2026-12-01T10:00:00.123Z\"/><entry uri=\"sip:x@h\" xd:last-modified=\"yesterday\"/>"
      "<external anchor=\"http://h/x\"/></list>");
  BuddyListEntryPtr friends = root->findList("friends");
  ASSERT_TRUE(friends);
  EXPECT_EQ("/friends", str(friends->getPath()));
  // The path of an entry keeps the port of its URI but drops the transport parameter. An external
  // has no path and yields INVALID.
  EXPECT_EQ("/friends/sip:bob@example.com:5070", str(friends->getChild(0)->getPath()));
  EXPECT_EQ("INVALID", str(friends->getChild(2)->getPath()));

  SAL::Timeval stamp;
  EXPECT_TRUE(friends->getChild(0)->getLastModified(stamp));
  // The fraction .123 becomes 123000 microseconds. The time falls on a full minute, so the seconds
  // must divide by 60.
  EXPECT_EQ(123000, stamp.tv_usec);
  EXPECT_EQ(0, stamp.tv_sec % 60);
  testsupport::LogCapture log("sip.buddylist.entry");
  EXPECT_FALSE(friends->getChild(1)->getLastModified(stamp));
  // stamp still held the time of the first entry, so this shows that a failed parse resets the
  // seconds rather than leaving the old value.
  EXPECT_EQ(0, stamp.tv_sec);
  EXPECT_EQ(1, log->count("Error parsing last-modified 'yesterday'"));
  // Setting a stamp replaces the unreadable text, and reading it then succeeds.
  friends->getChild(1)->setLastModified(SAL::Timeval(0, 5000));
  EXPECT_TRUE(friends->getChild(1)->getLastModified(stamp));
  EXPECT_EQ(5000, stamp.tv_usec);

  // A clone of a list without display name is an empty list without name.
  BuddyListEntryPtr bare = BuddyListEntry::createNode(BuddyListEntry::TYPE_LIST, "bare", nullptr, nullptr);
  BuddyListEntryPtr copy = bare->clone();
  EXPECT_TRUE(copy->isList());
  EXPECT_TRUE(copy->getName().isEmpty());
  // With no display name given, the list shows its own name instead.
  EXPECT_EQ("bare", str(bare->getDisplayName()));
}

TEST(BuddyListNodes, EditsAndSearches) {
  BuddyListEntryPtr root = BuddyListEntry::createRoot();
  BuddyListEntryPtr top = BuddyListEntry::createList("top");
  // The tree becomes root, top, child, grand, one inside the other, with bob an entry of child and
  // carol an entry of grand. The searches below depend on these depths.
  BuddyListEntryPtr child = BuddyListEntry::createNode(BuddyListEntry::TYPE_LIST, "child", nullptr, top.get());
  BuddyListEntryPtr grandchild = BuddyListEntry::createNode(BuddyListEntry::TYPE_LIST, "grand", nullptr, child.get());
  root->addChild(top);
  top->addChild(child);
  child->addChild(grandchild);
  const SipUri bob("sip:bob@example.com");
  const SipUri carol("sip:carol@example.com");
  child->addEntry(bob);
  grandchild->addEntry(carol);
  EXPECT_EQ("child", str(child->getChild(0)->getParentName()));

  // With true, containsUri() also looks into the lists directly below the node: bob in child is
  // found from top, carol one list further down is not. containsUriDeep() with true reaches her as
  // well; with false neither call finds the URI.
  EXPECT_TRUE(top->containsUri(bob, true));
  EXPECT_FALSE(top->containsUri(bob, false));
  EXPECT_FALSE(top->containsUri(carol, true));
  EXPECT_TRUE(top->containsUriDeep(carol, true));
  EXPECT_FALSE(top->containsUriDeep(carol, false));

  // Wrong kind or invalid URI: nothing changes; an invalid URI adds a list.
  BuddyListEntryPtr entry = child->findEntry(bob);
  ASSERT_TRUE(entry);
  // entry is not a list, so both edits must leave it without children.
  entry->removeEntry(bob);
  entry->addOrReplaceEntry(carol);
  EXPECT_EQ(0, entry->getChildCount());
  child->removeEntry(SipUri());
  child->addOrReplaceEntry(SipUri());
  // The two children are grand, added first, and bob.
  EXPECT_EQ(2, child->getChildCount());
  top->addEntry(SipUri());
  // Index 0 is child, so the node added for the invalid URI is at index 1.
  EXPECT_TRUE(top->getChild(1)->isList());

  // addEntry() doesn't look for an equal entry, so child now holds grand, bob and bob.
  // addOrReplaceEntry() then matches bob despite the capitals and replaces the first match, at
  // index 1, which keeps the count at three.
  child->addEntry(bob);
  child->addOrReplaceEntry(SipUri("sip:BOB@example.com"));
  EXPECT_EQ(3, child->getChildCount());
  EXPECT_EQ("sip:BOB@example.com", str(child->getChild(1)->getUri().getUriText()));
  // One call removes one match. The other equal entry stays, so bob is still found.
  child->removeEntry(bob);
  EXPECT_EQ(2, child->getChildCount());
  EXPECT_TRUE(child->findEntry(bob));

  SAL::Array<Uri> uris;
  EXPECT_EQ(0, root->getListEntryUris("top", uris));  // no direct entries in top
  // Here only the entry directly in child counts. getListUris() on top goes through the nested
  // lists and adds carol from grand, which makes two.
  EXPECT_EQ(1, top->getListEntryUris("child", uris));
  EXPECT_EQ(2, top->getListUris(uris));
  // This differs from the merging on reading, where lists named "a" and "A" count as equal.
  EXPECT_TRUE(root->findList("TOP").isNull());  // list names compare with case
}

}  // namespace
