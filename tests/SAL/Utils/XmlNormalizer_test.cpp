#include "SAL/Utils/XmlNormalizer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include "support/Xmllint.h"

using SAL::XmlNamespaceNormalizer;
using SAL::XmlPrinter;

namespace {

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

using testsupport::xmllintAccepts;

bool parse(TiXmlDocument& doc, const std::string& text, aString* error = nullptr) {
  return SAL::parseXmlDocument(doc, text.data(), text.size(), error);
}

std::string compact(const TiXmlNode& node) {
  aString out;
  EXPECT_TRUE(XmlPrinter::print(out, node));
  return str(out);
}

// Normalises the document and prints it into `out`, which must parse again.
void expectNormalisedPrintParses(TiXmlDocument& doc, aString& out) {
  XmlNamespaceNormalizer normalizer;
  normalizer.normalize(doc);
  ASSERT_TRUE(normalizer.print(out, doc));
  TiXmlDocument again;
  EXPECT_TRUE(parse(again, str(out))) << str(out);
}

std::string nested(int depth, const char* open = "<a>", const char* close = "</a>") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

// ---- normalize ------------------------------------------------------------------------

TEST(XmlNormalizer, DefaultAndPrefixedNamespacesGiveTheSameNames) {
  for (const char* text : {
           "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:a@b\"><tuple id=\"t1\"/></presence>",
           "<p:presence xmlns:p=\"urn:ietf:params:xml:ns:pidf\" p:entity=\"sip:a@b\"><p:tuple p:id=\"t1\"/></p:presence>",
       }) {
    SCOPED_TRACE(text);
    TiXmlDocument doc;
    ASSERT_TRUE(parse(doc, text));
    XmlNamespaceNormalizer normalizer;
    EXPECT_TRUE(normalizer.normalize(doc));
    const TiXmlElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->ValueStr(), "urn:ietf:params:xml:ns:pidf:presence");
    EXPECT_EQ(root->Attribute("xmlns"), nullptr);
    EXPECT_EQ(root->Attribute("xmlns:p"), nullptr);
    ASSERT_NE(root->Attribute("urn:ietf:params:xml:ns:pidf:entity"), nullptr);
    const TiXmlElement* tuple = root->FirstChildElement("urn:ietf:params:xml:ns:pidf:tuple");
    ASSERT_NE(tuple, nullptr);
    EXPECT_STREQ(tuple->Attribute("urn:ietf:params:xml:ns:pidf:id"), "t1");
  }
}

TEST(XmlNormalizer, RedeclaredPrefixHoldsForItsSubtreeOnly) {
  TiXmlDocument doc;
  ASSERT_TRUE(parse(doc,
                    "<x:r xmlns:x=\"urn:one\"><x:c xmlns:x=\"urn:two\"><x:g/></x:c><x:d/><plain/></x:r>"));
  XmlNamespaceNormalizer normalizer;
  ASSERT_TRUE(normalizer.normalize(doc));
  const TiXmlElement* root = doc.RootElement();
  EXPECT_EQ(root->ValueStr(), "urn:one:r");
  const TiXmlElement* c = root->FirstChildElement();
  EXPECT_EQ(c->ValueStr(), "urn:two:c");
  EXPECT_EQ(c->FirstChildElement()->ValueStr(), "urn:two:g");
  EXPECT_EQ(c->NextSiblingElement()->ValueStr(), "urn:one:d");
  // No default namespace in scope: the bare name stays; so does an undeclared prefix.
  EXPECT_EQ(c->NextSiblingElement()->NextSiblingElement()->ValueStr(), "plain");
}

TEST(XmlNormalizer, StrictAttributesKeepUnprefixedNames) {
  const char* text = "<r xmlns=\"urn:d\" a=\"1\" xml:lang=\"en\"/>";
  {
    TiXmlDocument doc;
    ASSERT_TRUE(parse(doc, text));
    XmlNamespaceNormalizer normalizer;
    normalizer.normalize(doc);
    EXPECT_STREQ(doc.RootElement()->Attribute("urn:d:a"), "1");
    EXPECT_STREQ(doc.RootElement()->Attribute("http://www.w3.org/XML/1998/namespace:lang"), "en");
  }
  {
    TiXmlDocument doc;
    ASSERT_TRUE(parse(doc, text));
    XmlNamespaceNormalizer normalizer;
    normalizer.setStrictAttributes();
    normalizer.normalize(doc);
    EXPECT_STREQ(doc.RootElement()->Attribute("a"), "1");
    EXPECT_EQ(doc.RootElement()->ValueStr(), "urn:d:r");
  }
}

// ---- declareNamespaces and print ----------------------------------------------------------

TEST(XmlNormalizer, DeclareGivesDefaultThenLetters) {
  TiXmlDocument doc;
  TiXmlElement* root = new TiXmlElement("urn:ietf:params:xml:ns:pidf:presence");
  root->LinkEndChild(new TiXmlElement("urn:ietf:params:xml:ns:pidf:rpid:activities"));
  doc.LinkEndChild(root);
  XmlNamespaceNormalizer normalizer;
  aString out;
  ASSERT_TRUE(normalizer.print(out, doc));
  const std::string text = str(out);
  EXPECT_NE(text.find("<presence "), std::string::npos) << text;
  EXPECT_NE(text.find("xmlns=\"urn:ietf:params:xml:ns:pidf\""), std::string::npos) << text;
  EXPECT_NE(text.find("xmlns:a=\"urn:ietf:params:xml:ns:pidf:rpid\""), std::string::npos) << text;
  EXPECT_NE(text.find("<a:activities />"), std::string::npos) << text;
  EXPECT_TRUE(xmllintAccepts(text)) << text;
}

TEST(XmlNormalizer, PreferredPrefixIsDeclaredOnTheRoot) {
  TiXmlDocument doc;
  ASSERT_TRUE(parse(doc, "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"><tuple id=\"x\"/></presence>"));
  XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix("urn:ietf:params:xml:ns:pidf", "pidf");
  normalizer.setStrictAttributes();
  ASSERT_TRUE(normalizer.normalize(doc));
  aString out;
  ASSERT_TRUE(normalizer.print(out, doc));
  EXPECT_EQ(str(out),
            "<pidf:presence xmlns:pidf=\"urn:ietf:params:xml:ns:pidf\"><pidf:tuple id=\"x\" /></pidf:presence>");
  EXPECT_TRUE(xmllintAccepts(str(out)));
}

TEST(XmlNormalizer, GeneratedPrefixesNeverCollide) {
  // "a" is preferred for the third namespace; the generated letter for the
  // second must then not be "a"; "" preferred twice gives one default only.
  TiXmlDocument doc;
  TiXmlElement* root = new TiXmlElement("urn:one:r");
  root->LinkEndChild(new TiXmlElement("urn:a-ns:x"));
  root->LinkEndChild(new TiXmlElement("urn:two:y"));
  root->LinkEndChild(new TiXmlElement("urn:three:z"));
  doc.LinkEndChild(root);
  XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix("urn:a-ns", "a");
  normalizer.setPrefix("urn:three", "");
  aString out;
  ASSERT_TRUE(normalizer.print(out, doc));
  aString one, ans, two, three;
  ASSERT_TRUE(normalizer.getAssignedPrefix("urn:one", one));
  ASSERT_TRUE(normalizer.getAssignedPrefix("urn:a-ns", ans));
  ASSERT_TRUE(normalizer.getAssignedPrefix("urn:two", two));
  ASSERT_TRUE(normalizer.getAssignedPrefix("urn:three", three));
  EXPECT_EQ(str(one), "");
  EXPECT_EQ(str(ans), "a");
  EXPECT_EQ(str(two), "b");
  EXPECT_EQ(str(three), "c");
  EXPECT_TRUE(xmllintAccepts(str(out))) << str(out);

  // Round trip: parsing and normalising gives the names back.
  TiXmlDocument again;
  ASSERT_TRUE(parse(again, str(out)));
  XmlNamespaceNormalizer reader;
  reader.normalize(again);
  aString dump;
  XmlPrinter::print(dump, again);
  EXPECT_EQ(str(dump), "<urn:one:r><urn:a-ns:x /><urn:two:y /><urn:three:z /></urn:one:r>");
}

TEST(XmlNormalizer, DeclareRefusesDocumentThatWasNotNormalised) {
  TiXmlDocument doc;
  ASSERT_TRUE(parse(doc, "<r xmlns=\"urn:x\"/>"));
  XmlNamespaceNormalizer normalizer;
  EXPECT_FALSE(normalizer.declareNamespaces(doc));
  TiXmlDocument empty;
  EXPECT_FALSE(normalizer.declareNamespaces(empty));
}

// ---- printers -------------------------------------------------------------------------------

TEST(XmlPrinter, CompactAndIndentedForms) {
  TiXmlDocument doc;
  ASSERT_TRUE(parse(doc, "<r k=\"v\">\n  <a/>\n  <b>x</b>\n  <c><d/></c>\n</r>"));
  EXPECT_EQ(compact(doc), "<r k=\"v\"><a /><b>x</b><c><d /></c></r>");
  aString indented;
  EXPECT_TRUE(XmlPrinter::printIndented(doc, indented));
  EXPECT_EQ(str(indented),
            "<r k=\"v\">\n"
            "    <a />\n"
            "    <b>x</b>\n"
            "    <c>\n"
            "        <d />\n"
            "    </c>\n"
            "</r>\n");
}

TEST(XmlPrinter, DeclarationCommentCdataAndEscapes) {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement("r");
  root->SetAttribute("q", "say \"hi\" & <bye>");
  root->LinkEndChild(new TiXmlComment(" note "));
  TiXmlText* cdata = new TiXmlText("a]]>b<c>");
  cdata->SetCDATA(true);
  root->LinkEndChild(cdata);
  TiXmlElement* t = new TiXmlElement("t");
  t->LinkEndChild(new TiXmlText("1 < 2 & 'x' > \"y\""));
  root->LinkEndChild(t);
  doc.LinkEndChild(root);
  const std::string text = compact(doc);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><r q='say &quot;hi&quot; &amp; &lt;bye&gt;'><!-- note -->"
            "<![CDATA[a]]]]><![CDATA[>b<c>]]><t>1 &lt; 2 &amp; &apos;x&apos; &gt; &quot;y&quot;</t></r>");
  EXPECT_TRUE(xmllintAccepts(text)) << text;

  // The text survives a round trip through the parser.
  TiXmlDocument back;
  ASSERT_TRUE(parse(back, text));
  EXPECT_STREQ(back.RootElement()->Attribute("q"), "say \"hi\" & <bye>");
  EXPECT_EQ(str(SAL::xmlElementText(back.RootElement()->FirstChildElement("t"))), "1 < 2 & 'x' > \"y\"");
}

TEST(XmlPrinter, TextXmlCannotCarryIsMadeSafe) {
  // TinyXML would pass "&#x..." through unchecked and write control bytes as
  // character references XML 1.0 forbids; invalid UTF-8 is not XML either.
  const std::string hostile[] = {
      "&#x1;", "&#xZZ", "a\x01" "b\x1f", "\xff\xfe", "\xc3", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xed\xa0\x80", "tab\tnl\ncr\r",
  };
  for (const std::string& value : hostile) {
    TiXmlDocument doc;
    TiXmlElement* root = new TiXmlElement("r");
    root->SetAttribute("v", value);
    root->LinkEndChild(new TiXmlText(value));
    doc.LinkEndChild(root);
    const std::string text = compact(doc);
    EXPECT_TRUE(xmllintAccepts(text)) << text;
  }
  TiXmlDocument doc;
  TiXmlElement* root = new TiXmlElement("r");
  root->LinkEndChild(new TiXmlText("caf\xc3\xa9 &#x41;"));
  doc.LinkEndChild(root);
  EXPECT_EQ(compact(doc), "<r>caf\xc3\xa9 &amp;#x41;</r>");
}

// ---- reading documents from outside ---------------------------------------------------------

TEST(XmlParse, MalformedAndHostileDocumentsFailCleanly) {
  struct Case {
    std::string text;
    const char* reason;  // null: TinyXML's own error
  };
  const Case cases[] = {
      {"<a><b></a>", nullptr},
      {"<a>", nullptr},
      {"<a x=\"1></a>", nullptr},
      {"", nullptr},
      {"just text", nullptr},
      {std::string("<a>\0</a>", 8), "nul byte"},
      {"<a v=\"" + std::string(SAL::kXmlMaxDocumentBytes, 'x') + "\"/>", "too large"},
      {nested(SAL::kXmlMaxDepth + 1), "too deep"},
      {nested(100000), "too deep"},
      {nested(20000, "<a x='/>'>"), "too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    TiXmlDocument doc;
    aString error;
    EXPECT_FALSE(parse(doc, c.text, &error));
    EXPECT_EQ(doc.FirstChild(), nullptr);
    if (c.reason) EXPECT_EQ(str(error), c.reason);
    else EXPECT_FALSE(error.isEmpty());
  }
  std::string attributes = "<a";
  for (int i = 0; i <= SAL::kXmlMaxAttributes; ++i) attributes += " n" + std::to_string(i) + "=\"\"";
  attributes += "/>";
  TiXmlDocument doc;
  aString error;
  EXPECT_FALSE(parse(doc, attributes, &error));
  EXPECT_EQ(str(error), "too many attributes");

  // At the limits the documents are read.
  EXPECT_TRUE(parse(doc, nested(SAL::kXmlMaxDepth)));
  std::string siblings = "<r>";
  for (int i = 0; i < 5000; ++i) siblings += "<e a=\"/>\"/>";
  siblings += "</r>";
  EXPECT_TRUE(parse(doc, siblings));
}

TEST(XmlParse, DepthScanNeverUnderestimates) {
  // Texts where a naive scan would lose count of TinyXML's nesting: UTF-8 lead
  // bytes that swallow the next byte, numeric references that run to the next
  // ';', quotes and markup inside attribute values, declarations and comments.
  const std::string unit[] = {
      "<a>\xc3</a>",
      "<a>&#x</a>x41;",
      "<a>&#</a>#41;",
      "<a v=\"\xc3\">\"</a>",
      "<a v=\"&#x\">x1;\"/>",
      "<a v='</a>'>",
      "<a><?xml version=\"</a>\"?>",
      "<a><!-- </a> -->",
      "<a><![CDATA[</a>]]>",
      "<a><!x </a>",
      "<a>\xef\xbb\xbf</a>",
  };
  for (const std::string& u : unit) {
    SCOPED_TRACE(u);
    std::string text;
    for (int i = 0; i < 50; ++i) text += u;
    const int scanned = SAL::xmlNestingDepth(text.data(), text.size());
    TiXmlDocument doc;
    std::string padded = text;
    padded.append(8, '\0');
    doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
    EXPECT_GE(scanned, SAL::xmlTreeDepth(doc));
    // The same after a declaration of another encoding: TinyXML's legacy
    // mode reads byte by byte, and so does the scan.
    const std::string legacy = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + text;
    const int scannedLegacy = SAL::xmlNestingDepth(legacy.data(), legacy.size(), nullptr, TIXML_ENCODING_UNKNOWN);
    TiXmlDocument legacyDoc;
    padded = legacy;
    padded.append(8, '\0');
    legacyDoc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    EXPECT_GE(scannedLegacy, SAL::xmlTreeDepth(legacyDoc));
  }
}

// Read as the document says (TIXML_ENCODING_UNKNOWN): the same tree as
// TinyXML's own detection gives for every text with a byte-order mark or a
// declaration, Latin-1 bytes included; without a declaration the text is
// UTF-8, so character references above 127 give their UTF-8 bytes.
TEST(XmlParse, EncodingAsTheDocumentDeclares) {
  auto printed = [](const TiXmlDocument& doc) {
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    doc.Accept(&printer);
    return printer.Str();
  };
  const std::string declared[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"caf\xC3\xA9 &#233;\">x &#x4E2D; \xE4\xB8\xAD</r>",
      "<?xml version='1.0' encoding='ISO-8859-1'?><r a=\"caf\xE9\">x &#233; \xE9</r>",
      "<?xml version='1.0' encoding=\"latin1\" ?><r>caf\xE9<b/></r><!-- \xE9 -->",
      "  <!-- c --><?xml version='1.0' encoding='windows-1252'?><r>&#233;\x80</r>",
      "\xEF\xBB\xBF<r>&#233;</r>",
      "<?xml version=\"1.0\"?><r>&#233;</r>",
      "<?xml version='1.0' encoding=''?><r>&#233;</r>",
      "<?xml version='1.0' encoding='utf8'?><r>&#233;</r>",
      "<?XML version='1.0' encoding='Utf-8'?><r>&#233;</r>",
  };
  for (const std::string& text : declared) {
    SCOPED_TRACE(text);
    TiXmlDocument ours;
    aString error;
    ASSERT_TRUE(SAL::parseXmlDocument(ours, text.data(), text.size(), &error, SAL::kXmlMaxDocumentBytes,
                                      SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN))
        << str(error);
    TiXmlDocument tinyxml;
    tinyxml.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    ASSERT_FALSE(tinyxml.Error());
    EXPECT_EQ(printed(ours), printed(tinyxml));
  }
  // Read as UTF-8 (the default), a Latin-1 text does not parse.
  TiXmlDocument doc;
  EXPECT_FALSE(parse(doc, declared[1]));
  EXPECT_TRUE(doc.Error());

  const std::string plain = "<r a=\"&#x4E2D;\">&#233; \xC3\xA9</r>";
  ASSERT_TRUE(SAL::parseXmlDocument(doc, plain.data(), plain.size(), nullptr, SAL::kXmlMaxDocumentBytes,
                                    SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN));
  EXPECT_EQ(printed(doc), "<r a=\"\xE4\xB8\xAD\">\xC3\xA9 \xC3\xA9</r>");

  // Refused by the limits, the document reports no TinyXML error.
  EXPECT_FALSE(SAL::parseXmlDocument(doc, nested(SAL::kXmlMaxDepth + 1).c_str(),
                                     nested(SAL::kXmlMaxDepth + 1).size(), nullptr, SAL::kXmlMaxDocumentBytes,
                                     SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN));
  EXPECT_FALSE(doc.Error());
}

TEST(XmlParse, ExternalEntitiesAreNeitherFetchedNorExpanded) {
  // A file with a marker, and a loopback listener that must see no connection.
  char path[] = "/tmp/xmlnorm_secretXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "SECRET-MARKER", 13), 13);
  close(fd);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  const std::string text = std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n  <!ENTITY file SYSTEM \"file://") +
                           path + "\">\n  <!ENTITY web SYSTEM \"" + url + "\">\n]>\n<r a=\"&file;\">&file;&web;</r>";
  TiXmlDocument doc;
  aString error;
  const bool parsed = parse(doc, text, &error);
  aString dump;
  XmlPrinter::print(dump, doc);
  EXPECT_EQ(str(dump).find("SECRET-MARKER"), std::string::npos) << str(dump);
  if (parsed && doc.RootElement()) {
    EXPECT_EQ(str(SAL::xmlElementText(doc.RootElement())).find("SECRET"), std::string::npos);
  }
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the parser connected to the entity's URL";
  close(listener);
  unlink(path);
}

TEST(XmlPrinter, NamesFromOutsideStayWellFormed) {
  // Found by fuzzing: a peer's attribute name with a stray non-UTF-8 byte was
  // printed as written and the output no longer parsed.
  const std::string names[] = {"<r a\307=\"1\"><x\377y/></r>", "<r xmlns:i=\"1:2\"><i:z/></r>"};
  for (const std::string& text : names) {
    SCOPED_TRACE(text);
    TiXmlDocument doc;
    ASSERT_TRUE(parse(doc, text));
    aString out;
    expectNormalisedPrintParses(doc, out);
    EXPECT_TRUE(xmllintAccepts(str(out))) << str(out);
  }
}

TEST(XmlPrinter, NamesFromOutsideThatPrintAlikeAreWrittenOnce) {
  // Found by fuzzing: two attribute names from a peer that differ only in
  // bytes no XML name can hold both printed as "a_", and an element with one
  // attribute twice does not parse. The first of them is written.
  const struct {
    std::string text;
    const char* kept;
  } cases[] = {
      {"<r a\307=\"1\" a\377=\"2\"><x b\376=\"3\" b\375=\"4\"/></r>", "1"},
      {"<r a_=\"1\" a\377=\"2\" c=\"5\"/>", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TiXmlDocument doc;
    ASSERT_TRUE(parse(doc, c.text));
    aString compact, indented;
    ASSERT_TRUE(XmlPrinter::print(compact, doc));
    ASSERT_TRUE(XmlPrinter::printIndented(doc, indented));
    for (const aString* out : {&compact, &indented}) {
      TiXmlDocument again;
      ASSERT_TRUE(parse(again, str(*out))) << str(*out);
      ASSERT_NE(again.RootElement(), nullptr);
      EXPECT_STREQ(again.RootElement()->Attribute("a_"), c.kept);
      EXPECT_TRUE(xmllintAccepts(str(*out))) << str(*out);
    }
    aString out;
    expectNormalisedPrintParses(doc, out);
  }
}

TEST(XmlPrinter, DeclarationValuesFromOutsideAreEscaped) {
  // Found by fuzzing: a declaration value read unquoted from a peer held a
  // UTF-8 lead byte and a quote; printed raw, it swallowed the closing quote.
  const std::string text = "<r><?xml version=\"2.0\" encoding=:x\360d?><a/></r>";
  TiXmlDocument doc;
  ASSERT_TRUE(parse(doc, text));
  aString out;
  ASSERT_TRUE(XmlPrinter::print(out, doc));
  TiXmlDocument again;
  EXPECT_TRUE(parse(again, str(out))) << str(out);
  ASSERT_NE(again.RootElement(), nullptr);
  EXPECT_NE(again.RootElement()->FirstChildElement("a"), nullptr);
}

TEST(XmlNormalizer, RewrittenNamesStayValidAndUnique) {
  // Found by fuzzing: the attribute "l:" (no local name) became an attribute
  // without a name, and TinyXML's own check aborted when the declarations
  // were added to the root. Two prefixes bound to one namespace also made one
  // attribute name twice.
  const std::string texts[] = {
      "<root l:=\"v\" m:n=\"w\"/>",
      "<r xmlns:a=\"urn:u\" xmlns:b=\"urn:u\" a:x=\"1\" b:x=\"2\"/>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TiXmlDocument doc;
    ASSERT_TRUE(parse(doc, text));
    aString out;
    expectNormalisedPrintParses(doc, out);
  }
  TiXmlDocument doc;
  ASSERT_TRUE(parse(doc, texts[1]));
  XmlNamespaceNormalizer normalizer;
  normalizer.normalize(doc);
  EXPECT_STREQ(doc.RootElement()->Attribute("urn:u:x"), "1");
  int count = 0;
  for (const TiXmlAttribute* a = doc.RootElement()->FirstAttribute(); a; a = a->Next()) ++count;
  EXPECT_EQ(count, 1);
}

TEST(XmlNormalizer, EmptyDefaultNamespaceLeavesNamesInNoNamespace) {
  // xmlns="" takes the default namespace away: the element, its unprefixed
  // attributes and its unprefixed children are in no namespace and keep
  // their names, and the default comes back behind that subtree.
  TiXmlDocument doc;
  ASSERT_TRUE(parse(doc, "<r xmlns=\"urn:x\" xmlns:p=\"urn:p\"><e xmlns=\"\" a=\"1\" p:b=\"2\"><f/><p:h/></e><g/></r>"));
  XmlNamespaceNormalizer normalizer;
  ASSERT_TRUE(normalizer.normalize(doc));
  const TiXmlElement* root = doc.RootElement();
  EXPECT_EQ(root->ValueStr(), "urn:x:r");
  const TiXmlElement* e = root->FirstChildElement();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ValueStr(), "e");
  EXPECT_STREQ(e->Attribute("a"), "1");
  EXPECT_STREQ(e->Attribute("urn:p:b"), "2");
  ASSERT_NE(e->FirstChildElement(), nullptr);
  EXPECT_EQ(e->FirstChildElement()->ValueStr(), "f");
  EXPECT_EQ(e->FirstChildElement()->NextSiblingElement()->ValueStr(), "urn:p:h");
  EXPECT_EQ(e->NextSiblingElement()->ValueStr(), "urn:x:g");
  int count = 0;
  for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) ++count;
  EXPECT_EQ(count, 2);
}
