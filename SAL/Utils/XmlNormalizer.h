#pragma once
// XML helpers on TinyXML (Debian's libtinyxml 2.6, built with std::string as
// its string type; <tinyxml.h> defines TIXML_USE_STL itself).
//
// - XmlNamespaceNormalizer makes element and attribute names independent of
//   the prefixes a peer chose. After normalize() every name reads
//   "<namespace URI>:<local name>" and the xmlns declarations are gone; before
//   output declareNamespaces() turns such names back into prefixed names with
//   prefixes of our choosing and declares them on the root element.
// - XmlCompactPrinter writes a node tree with no white space between
//   elements (every XML body we send); XmlIndentedPrinter writes it with four
//   blanks per level and "\n" line breaks (readable dumps). XmlPrinter has the
//   two one-call forms.
// - parseXmlDocument() is the one way to parse a document that came from
//   outside: it refuses texts above a size limit, texts with NUL bytes and
//   texts nested deeper than a depth limit (TinyXML parses, prints and frees
//   recursively). TinyXML never fetches or expands external entities: a
//   DOCTYPE is kept as an opaque node and "&name;" references other than the
//   five predefined ones stay literal text.
//
// Strings cross into TinyXML as std::string (TiXmlNode::ValueStr) and come
// back as aString at this boundary.
#include <cstddef>
#include <cstdint>

#include <tinyxml.h>

#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"

namespace SAL {

// ---- reading documents from outside -----------------------------------------------

// Largest document text accepted from a peer (bytes).
inline constexpr size_t kXmlMaxDocumentBytes = 1024 * 1024;
// Deepest element nesting accepted from a peer.
inline constexpr int kXmlMaxDepth = 100;
// Most attributes accepted on one element (TinyXML checks duplicates in
// linear time per attribute).
inline constexpr int kXmlMaxAttributes = 256;

// An upper bound of the element nesting depth TinyXML reaches while parsing
// the text (start tags minus end tags along the text, tracking quotes inside
// tags, comments, CDATA sections and other markup the way TinyXML reads
// them). Never below the real depth of what TinyXML would build.
int xmlNestingDepth(const char* text, size_t length);
// The same scan; also gives an upper bound of the attributes on one element.
// With an encoding the scan reads the text in the mode parseXmlDocument
// picks for that encoding (below).
int xmlNestingDepth(const char* text, size_t length, int* maxAttributes,
                    TiXmlEncoding encoding = TIXML_ENCODING_UTF8);

// The element nesting depth of a node tree (0 for a node without element
// children below it; a document with a root element alone is 1), computed
// without recursion.
int xmlTreeDepth(const TiXmlNode& node);

// Parses text received from outside into `doc` (cleared first). False, with the
// document cleared, when the text is longer than maxBytes, holds a NUL byte,
// nests deeper than maxDepth, has more than kXmlMaxAttributes attributes on
// an element, or does not parse; `error` (optional) then gets a short reason
// ("too large", "nul byte", "too deep", "too many attributes", or TinyXML's
// error text). doc.Error() tells the two apart: it is set only when TinyXML
// itself failed on the text.
//
// encoding: TIXML_ENCODING_UTF8 reads the text as UTF-8. TIXML_ENCODING_UNKNOWN
// reads it as it says, the way TinyXML's own detection does: UTF-8 after a
// byte-order mark or with an XML declaration whose encoding is empty or
// starts with "UTF-8" or "UTF8" (any case); TinyXML's legacy mode (byte by
// byte, a character reference giving one byte) with a declaration that names
// another encoding. Unlike TinyXML's detection, a text without declaration
// is UTF-8, as XML defines it (TinyXML would cut a character reference above
// 127 to one byte). TIXML_ENCODING_LEGACY always reads byte by byte.
bool parseXmlDocument(TiXmlDocument& doc, const char* text, size_t length, aString* error = nullptr,
                      size_t maxBytes = kXmlMaxDocumentBytes, int maxDepth = kXmlMaxDepth,
                      TiXmlEncoding encoding = TIXML_ENCODING_UTF8);
bool parseXmlDocument(TiXmlDocument& doc, const aString& text, aString* error = nullptr,
                      size_t maxBytes = kXmlMaxDocumentBytes, int maxDepth = kXmlMaxDepth,
                      TiXmlEncoding encoding = TIXML_ENCODING_UTF8);

// ---- small conversions at the TinyXML boundary ------------------------------------

// The node's value (element name, text) as an aString.
inline aString xmlValue(const TiXmlNode& node) {
  return aString(node.ValueStr().data(), int(node.ValueStr().size()));
}
// The first child element of `parent` with exactly this (normalised) name, or null.
inline const TiXmlElement* xmlChild(const TiXmlNode* parent, const char* name) {
  return parent ? parent->FirstChildElement(name) : nullptr;
}
inline TiXmlElement* xmlChild(TiXmlNode* parent, const char* name) {
  return parent ? parent->FirstChildElement(name) : nullptr;
}
// The text of the element's first child when that child is a text node, else "".
aString xmlElementText(const TiXmlElement* element);
// A new element named `name` holding one text node `text`, linked at the end
// of `parent`'s children; answers the element.
TiXmlElement* xmlAddTextElement(TiXmlNode& parent, const char* name, const aString& text);

// The length of the well-formed UTF-8 sequence at p (avail bytes left): 1 to
// 4, or 0 when the bytes there are not one (overlong forms, surrogates,
// U+FFFE, U+FFFF and values above U+10FFFF included).
int xmlUtf8SequenceLength(const unsigned char* p, size_t avail);

// Text made fit to go into a document, whichever writer prints it: what an
// XML 1.0 document cannot hold, even as a character reference, is replaced
// (control bytes other than tab, LF and CR become blanks, bytes that are not
// well-formed UTF-8 become "?"). TinyXML's own writer passes a literal "&#x"
// through unescaped (as if it were a character reference), so "&#x..." is
// given as "&#X..." instead. The length never changes.
aString xmlSafeText(const aString& text);

// ---- namespace normaliser -----------------------------------------------------------

class XmlNamespaceNormalizer {
 public:
  XmlNamespaceNormalizer();
  virtual ~XmlNamespaceNormalizer();
  XmlNamespaceNormalizer(const XmlNamespaceNormalizer&) = delete;
  XmlNamespaceNormalizer& operator=(const XmlNamespaceNormalizer&) = delete;

  // Records the prefix to use for a namespace on output; "" (or null, which is
  // reported) means the default namespace.
  void setPrefix(const char* uri, const char* prefix);
  void setPrefix(const aString& uri, const aString& prefix) { setPrefix(uri.c_str(), prefix.c_str()); }

  // Unprefixed attribute names keep their bare name (are not put into the
  // default namespace) while normalising.
  void setStrictAttributes();
  bool isStrictAttributes() const { return m_strictAttributes != 0; }

  // Rewrites the root element's subtree to "<URI>:<local>" names and removes
  // the xmlns declarations. A prefix without a declaration in scope leaves the
  // name as it stands. True unless the document has been cut short.
  bool normalize(TiXmlDocument& document);

  // Rewrites "<URI>:<local>" names (split at the last colon) to prefixed names
  // and declares every assigned prefix on the root element. False (document
  // partly rewritten) when an attribute named xmlns... is met, i.e. the
  // document was not normalised, or when there is no root element.
  bool declareNamespaces(TiXmlDocument& document);

  // declareNamespaces(), then the compact printer over the document, appended
  // to `out`. False when either fails.
  bool print(aString& out, TiXmlDocument& document);

  // The prefix assigned to a namespace so far (declareNamespaces); false when none.
  bool getAssignedPrefix(const char* uri, aString& prefix) const;
  // Forgets the prefixes assigned by earlier declareNamespaces() calls (the
  // preferred prefixes stay).
  void resetAssigned() { m_assigned.removeAll(); }

 private:
  using PrefixMap = Map<aString, aString>;
  bool normalizeElement(TiXmlElement* element, const PrefixMap& scope, int depth);
  bool declareElement(TiXmlElement* element, int depth);
  aString prefixFor(const aString& uri);

  PrefixMap m_assigned;   // namespace URI -> prefix assigned on output
  PrefixMap m_preferred;  // namespace URI -> preferred prefix ("" = default namespace)
  uint8_t m_strictAttributes = 0;
};

// ---- printers -----------------------------------------------------------------------

// Appends a node tree to an aString with no white space between elements:
// "<name attr=\"v\">" ... "</name>", an element without children as
// "<name />", text escaped as TinyXML escapes it, CDATA as "<![CDATA[...]]>",
// comments as "<!--...-->", unknown nodes as "<...>", declarations as TinyXML
// prints them.
class XmlCompactPrinter : public TiXmlVisitor {
 public:
  explicit XmlCompactPrinter(aString& out) : m_out(out) {}
  bool VisitEnter(const TiXmlDocument&) override { return true; }
  bool VisitExit(const TiXmlDocument&) override { return true; }
  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* firstAttribute) override;
  bool VisitExit(const TiXmlElement& element) override;
  bool Visit(const TiXmlDeclaration& declaration) override;
  bool Visit(const TiXmlText& text) override;
  bool Visit(const TiXmlComment& comment) override;
  bool Visit(const TiXmlUnknown& unknown) override;

 private:
  aString& m_out;
};

// The same with four blanks of indent per level and a "\n" after every node;
// an element whose only child is a (non-CDATA) text prints on one line.
class XmlIndentedPrinter : public TiXmlVisitor {
 public:
  explicit XmlIndentedPrinter(aString& out) : m_out(out) {}
  bool VisitEnter(const TiXmlDocument&) override { return true; }
  bool VisitExit(const TiXmlDocument&) override { return true; }
  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* firstAttribute) override;
  bool VisitExit(const TiXmlElement& element) override;
  bool Visit(const TiXmlDeclaration& declaration) override;
  bool Visit(const TiXmlText& text) override;
  bool Visit(const TiXmlComment& comment) override;
  bool Visit(const TiXmlUnknown& unknown) override;

 private:
  void indent();
  void lineBreak();

  int32_t m_depth = 0;
  bool m_simpleText = false;
  aString& m_out;
  const char* m_indent = "    ";
  const char* m_lineBreak = "\n";
};

class XmlPrinter {
 public:
  // The compact printer over the node, appended to `out`.
  static bool print(aString& out, const TiXmlNode& node);
  // The indented printer over the node, appended to `out`; the result of Accept.
  static bool printIndented(const TiXmlNode& node, aString& out);
};

}  // namespace SAL
