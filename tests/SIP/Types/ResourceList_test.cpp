#include "SIP/Types/ResourceList.h"
#include "SIP/Types/Multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>
#include "support/Xmllint.h"

using SIP::ResourceList;
using SIP::ResourceLists;
using SIP::SimpleMessage;
using SIP::Uri;

namespace {

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Hands over the text with its full length, so a stray zero byte would reach the checker and not
// cut the document short unnoticed.
bool xmllintAccepts(const aString& document) { return testsupport::xmllintAccepts(str(document)); }

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
// Stops before the closing ">" because further namespace declarations may follow, or " />" when
// the document is empty. It comes directly after kDecl, as no line break is written.
const char kRootOpen[] = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"";

// A multipart body stand-in with the two members getRecipients uses.
struct FakeMultipart {
  std::vector<SimpleMessage> parts;
  int getPartCount() const { return int(parts.size()); }
  // Copies the part into out, so the caller's message does not depend on the vector afterwards. On
  // a bad index out keeps its value.
  bool getPart(int index, SimpleMessage& out) const {
    // The range is tested while index is still signed. After the cast to size_t, -1 would be a
    // huge number.
    if (index < 0 || index >= getPartCount()) return false;
    out = parts[size_t(index)];
    return true;
  }
};

// Builds one body part. Taking the type apart from the body lets the recipient test send the same
// XML under a matching and a non-matching type.
SimpleMessage part(const char* type, const aString& body) {
  SimpleMessage m;
  m.setHeader("Content-Type", type);
  m.setBody(body, true);
  return m;
}

}  // namespace

TEST(ResourceLists, GroupInviteForTwoRecipients) {
  ResourceLists::Document doc;
  ResourceLists::addUri(doc, Uri("sip:alice@example.com"));
  SAL::Array<Uri> more;
  more.add(Uri("sip:bob@example.com"));
  ResourceLists::addUris(doc, more);
  // addUri and addUris fill the same unnamed list, so two calls give one list with two entries and
  // not two lists.
  ASSERT_EQ(doc.size(), 1);
  EXPECT_EQ(doc[0].entries.size(), 2);

  const aString text = ResourceLists::generate(doc);
  const std::string s = str(text);
  EXPECT_EQ(s.rfind(std::string(kDecl) + kRootOpen, 0), 0u) << s;
  EXPECT_NE(s.find("xmlns:cc=\"urn:ietf:params:xml:ns:copycontrol\""), std::string::npos) << s;
  // A namespace is declared only when an entry needs it: these entries use copyControl, so the
  // capacity one must be absent.
  EXPECT_EQ(s.find("urn:ietf:params:xml:ns:capacity"), std::string::npos) << s;
  EXPECT_NE(s.find("<list><entry uri=\"sip:alice@example.com\" cc:copyControl=\"to\" />"
                   "<entry uri=\"sip:bob@example.com\" cc:copyControl=\"to\" /></list></resource-lists>"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_TRUE(xmllintAccepts(text));
}

TEST(ResourceLists, RolesAndEmptyCapacity) {
  ResourceLists::Document doc;
  ResourceLists::addEntry(doc, "sip:a@example.com", "L", ResourceLists::ROLE_TO);
  ResourceLists::addEntry(doc, "sip:b@example.com", "L", ResourceLists::ROLE_CC);
  ResourceLists::addEntry(doc, "sip:c@example.com", "L", ResourceLists::ROLE_BCC);
  ResourceLists::addEntry(doc, "sip:d@example.com", "L", 0);  // marker without value: no role attribute
  // getList returns a reference into the document, so the entry is added in place. Adding it
  // directly skips the marker that addEntry would set.
  ResourceLists::getList(doc, "L").entries.add(Uri("sip:e@example.com"));  // no marker: capacity "to"
  const aString text = ResourceLists::generate(doc);
  const std::string s = str(text);
  // Entries added with a role are written with cp:capacity, where those from addUri in the test
  // above got cc:copyControl.
  EXPECT_NE(s.find("xmlns:cp=\"urn:ietf:params:xml:ns:capacity\""), std::string::npos) << s;
  EXPECT_NE(s.find("<list name=\"L\">"), std::string::npos) << s;
  EXPECT_NE(s.find("<entry uri=\"sip:a@example.com\" cp:capacity=\"to\" />"), std::string::npos) << s;
  EXPECT_NE(s.find("<entry uri=\"sip:b@example.com\" cp:capacity=\"cc\" />"), std::string::npos) << s;
  EXPECT_NE(s.find("<entry uri=\"sip:c@example.com\" cp:capacity=\"bcc\" />"), std::string::npos) << s;
  EXPECT_NE(s.find("<entry uri=\"sip:d@example.com\" />"), std::string::npos) << s;
  EXPECT_NE(s.find("<entry uri=\"sip:e@example.com\" cp:capacity=\"to\" />"), std::string::npos) << s;
  EXPECT_TRUE(xmllintAccepts(text));
}

TEST(ResourceLists, DisplayNameComesBackMarkerDoesNot) {
  ResourceLists::Document doc;
  // The name holds "&", "<" and ">", which have to be escaped in XML. Reading it back unchanged
  // shows that writing and parsing undo each other exactly once.
  Uri uri("\"Alice & <Co>\" <sip:alice@example.com>");
  ASSERT_EQ(str(uri.getDisplayName()), "Alice & <Co>");
  ResourceLists::addUri(doc, uri);
  const aString text = ResourceLists::generate(doc);
  EXPECT_TRUE(xmllintAccepts(text)) << str(text);

  ResourceLists::Document back;
  ASSERT_TRUE(ResourceLists::parse(back, text));
  ASSERT_EQ(back.size(), 1);
  ASSERT_EQ(back[0].entries.size(), 1);
  const Uri& entry = back[0].entries[0];
  EXPECT_EQ(str(entry.getDisplayName()), "Alice & <Co>");
  EXPECT_EQ(str(entry.getUriText()), "sip:alice@example.com");
  // The markers only steer how generate writes the role attribute. If parse brought them back as
  // header parameters, they would show up in a URI that is used elsewhere.
  EXPECT_FALSE(entry.hasHdrParameter(ResourceLists::kCopyControlMarker));
  EXPECT_FALSE(entry.hasHdrParameter(ResourceLists::kCapacityMarker));
}

TEST(ResourceLists, HostileTextsStillGiveWellFormedDocuments) {
  // The names cover text that looks like a character reference, a control character, bytes that
  // are not UTF-8, an encoded surrogate, and one valid accented letter. XML 1.0 does not allow
  // control characters such as these or surrogates even when they are escaped, so escaping alone
  // would not be enough.
  const char* names[] = {"&#x1;", "&#xZZ", "a\x01b", "\xff\xfe bad utf-8 \xc0\xaf", "\xed\xa0\x80", "ok \xc3\xa9"};
  for (const char* name : names) {
    ResourceLists::Document doc;
    Uri uri("sip:x@example.com");
    uri.setDisplayName(name);
    // The same name is used as a list name and as a display name, so it passes through both
    // attribute text and element text.
    ResourceLists::addEntry(doc, "sip:y@example.com", name, ResourceLists::ROLE_CC);
    ResourceLists::addUri(doc, uri);
    const aString text = ResourceLists::generate(doc);
    EXPECT_TRUE(xmllintAccepts(text)) << str(text);
  }
}

TEST(ResourceLists, TagIsNeverWritten) {
  ResourceLists::Document doc;
  // One tag is a URI parameter inside the angle brackets and the other a header parameter behind
  // them. Both have to be dropped, and the plain URI has to remain.
  Uri uri("<sip:bob@example.com;tag=u1>;tag=h1");
  ResourceLists::addUri(doc, uri);
  const std::string s = str(ResourceLists::generate(doc));
  EXPECT_EQ(s.find("tag"), std::string::npos) << s;
  EXPECT_NE(s.find("uri=\"sip:bob@example.com\""), std::string::npos) << s;
}

TEST(ResourceLists, EmptyDocumentsAndEmptyLists) {
  ResourceLists::Document doc;
  const aString empty = ResourceLists::generate(doc);
  // Without entries neither the copyControl nor the capacity namespace is declared, and the root
  // element closes itself.
  EXPECT_EQ(str(empty), std::string(kDecl) + kRootOpen + " />");
  EXPECT_TRUE(xmllintAccepts(empty));

  // Asking for a list that does not exist creates it. That alone changes the output from an empty
  // root to one with a list, which has no name attribute because the name is empty.
  ResourceLists::getList(doc, "");
  const aString oneList = ResourceLists::generate(doc);
  EXPECT_EQ(str(oneList), std::string(kDecl) + kRootOpen + "><list /></resource-lists>");
  EXPECT_TRUE(xmllintAccepts(oneList));
}

TEST(ResourceLists, ListsOfEqualNamesMergeAndEntriesWithoutUriAreSkipped) {
  ResourceLists::Document doc;
  doc.add(ResourceList());  // parse empties the document first
  ASSERT_TRUE(ResourceLists::parse(doc,
                                   "<?xml version=\"1.0\"?>"
                                   "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
                                   "<list name=\"A\"><entry uri=\"sip:1@example.com\"/><entry/></list>"
                                   "<list name=\"a\"><entry uri=\"sip:2@example.com\">"
                                   "<display-name>Two</display-name></entry><entry uri=\"??\"/></list>"
                                   "<list><entry uri=\"sip:3@example.com\"/></list>"
                                   "</resource-lists>"));
  ASSERT_EQ(doc.size(), 2);
  EXPECT_EQ(str(doc[0].name), "A");
  ASSERT_EQ(doc[0].entries.size(), 3);
  EXPECT_EQ(str(doc[0].entries[1].getDisplayName()), "Two");
  EXPECT_FALSE(doc[0].entries[2].isValid());  // kept as parsed
  EXPECT_TRUE(doc[1].name.isEmpty());
  // Comparing addresses proves that the lookup ignores case and returns the stored list itself,
  // neither a copy nor a new one.
  EXPECT_EQ(&ResourceLists::getList(doc, "a"), &doc[0]);
}

TEST(ResourceLists, PrefixedNamespaceWithUnprefixedAttributesYieldsNoEntries) {
  ResourceLists::Document doc;
  ASSERT_TRUE(ResourceLists::parse(doc,
                                   "<rl:resource-lists xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\">"
                                   "<rl:list><rl:entry uri=\"sip:1@example.com\"/></rl:list></rl:resource-lists>"));
  ASSERT_EQ(doc.size(), 1);
  // The list element is recognised by its namespace and is kept, but its entry is dropped because
  // an unprefixed uri attribute is not read when the elements carry a prefix.
  EXPECT_TRUE(doc[0].entries.isEmpty());

  // With prefixed attributes the entries are read.
  ASSERT_TRUE(ResourceLists::parse(doc,
                                   "<rl:resource-lists xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\">"
                                   "<rl:list><rl:entry rl:uri=\"sip:1@example.com\"/></rl:list></rl:resource-lists>"));
  ASSERT_EQ(doc.size(), 1);
  EXPECT_EQ(doc[0].entries.size(), 1);
}

TEST(ResourceLists, MalformedAndHostileDocumentsFailCleanly) {
  std::string deep = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">";
  // Nests lists far deeper than a real document would, and never closes them, so the text is also
  // incomplete.
  for (int i = 0; i < 10000; ++i) deep += "<list>";
  std::string huge = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list><entry uri=\"sip:";
  // The padding alone reaches the size limit and the surrounding markup pushes the text past it.
  // The XML is otherwise well formed, so its length is what has to cause the rejection.
  huge += std::string(ResourceLists::kMaxDocumentSize, 'x');
  huge += "@example.com\"/></list></resource-lists>";
  const std::string cases[] = {
      "",
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list>",
      "<resource-lists><list name=\"x></list></resource-lists>",
      "<a></b>",
      deep,
      huge,
  };
  for (const std::string& text : cases) {
    ResourceLists::Document doc;
    // The old entry shows that a failed parse empties the document, so a caller can't mistake
    // earlier content for the result.
    ResourceLists::addUri(doc, Uri("sip:old@example.com"));
    // The length is passed explicitly, and the message prints just 60 characters because two of
    // the texts are very long.
    EXPECT_FALSE(ResourceLists::parse(doc, aString(text.data(), int(text.size())))) << text.substr(0, 60);
    EXPECT_EQ(doc.size(), 0);
  }
}

TEST(ResourceLists, GetRecipients) {
  ResourceLists::Document doc;
  ResourceLists::addUri(doc, Uri("sip:alice@example.com"));
  ResourceLists::addUri(doc, Uri("sip:bob@example.com"));
  const aString body = ResourceLists::generate(doc);

  FakeMultipart message;
  message.parts.push_back(part("application/sdp", "v=0\r\n"));
  message.parts.push_back(part("application/resource-lists+xml", body));
  SAL::Array<Uri> out;
  // Has to disappear once recipients are found: the result is 2 and not 3, so the array is
  // replaced and not extended.
  out.add(Uri("sip:old@example.com"));
  EXPECT_EQ(ResourceLists::getRecipients(message, out), 2);
  ASSERT_EQ(out.size(), 2);
  EXPECT_EQ(str(out[1].getUriText()), "sip:bob@example.com");

  // Only a named list: out untouched.
  ResourceLists::Document named;
  ResourceLists::addEntry(named, "sip:carol@example.com", "friends", ResourceLists::ROLE_TO);
  FakeMultipart namedMessage;
  namedMessage.parts.push_back(part("application/resource-lists+xml", ResourceLists::generate(named)));
  SAL::Array<Uri> empty;
  // The result is the size of the array after the call, not the number found: the same message
  // gives 0 with an empty array and 2 with one that already holds two. The number alone does not
  // tell a caller whether anything was read.
  EXPECT_EQ(ResourceLists::getRecipients(namedMessage, empty), 0);
  EXPECT_EQ(ResourceLists::getRecipients(namedMessage, out), 2);
  EXPECT_EQ(str(out[0].getUriText()), "sip:alice@example.com");

  // Broken body or no such part: untouched as well.
  FakeMultipart broken;
  broken.parts.push_back(part("application/resource-lists+xml", "<resource-lists>"));
  EXPECT_EQ(ResourceLists::getRecipients(broken, out), 2);
  FakeMultipart none;
  // The body is a valid list, but under text/plain. The content type selects the part, and the
  // content is not probed.
  none.parts.push_back(part("text/plain", body));
  EXPECT_EQ(ResourceLists::getRecipients(none, out), 2);

  // A real multipart message, and a SIP message that carries such a body.
  SIP::MultipartMessage multipart;
  // The SDP part comes first, so the list has to be found by type and not by taking the first
  // part.
  multipart.addPart(part("application/sdp", "v=0\r\n"));
  multipart.addPart(part("application/resource-lists+xml", body));
  SAL::Array<Uri> fromMultipart;
  EXPECT_EQ(ResourceLists::getRecipients(multipart, fromMultipart), 2);

  // The line end before "--b1--" is added here because it belongs to the delimiter, and the
  // splitter takes it off the XML again.
  const std::string multipartBody = "--b1\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
                                    "--b1\r\nContent-Type: application/resource-lists+xml\r\n\r\n" +
                                    str(body) + "\r\n--b1--\r\n";
  // Content-Length is computed from the finished body, so it stays right when the generated XML
  // changes. A fixed number could cut off the closing delimiter.
  const std::string raw = "INVITE sip:conf@example.com SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
                          "Call-ID: rl-1\r\nCSeq: 1 INVITE\r\n"
                          "Content-Type: multipart/mixed;boundary=b1\r\n"
                          "Content-Length: " + std::to_string(multipartBody.size()) + "\r\n\r\n" +
                          multipartBody;
  SIP::MessagePtr invite(raw.data(), int(raw.size()));
  // Stops the test here if the raw text was not accepted, since the calls below need a message
  // behind the pointer.
  ASSERT_TRUE(invite);
  SAL::Array<Uri> fromInvite;
  EXPECT_EQ(ResourceLists::getRecipients(invite, fromInvite), 2);
  EXPECT_EQ(str(fromInvite[0].getUriText()), "sip:alice@example.com");
  SAL::Array<Uri> untouched;
  // A null message is a permitted argument and counts as having no list: the array stays as it
  // was, so its size of 0 comes back.
  EXPECT_EQ(ResourceLists::getRecipients(SIP::MessagePtr(nullptr), untouched), 0);
}
