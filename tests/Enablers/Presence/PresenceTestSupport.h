#pragma once
// Helpers of the presence document tests: printing a tuple inside a presence
// element, reading an element from text the way a NOTIFY body is read, and
// xmllint's view of a document.
#include <tinyxml.h>

#include <memory>
#include <string>

#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Xmllint.h"

namespace presencetest {

inline std::string str(const SAL::aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// What `write` adds to a presence element, printed with the document's
// prefixes (the root and its declarations included).
template <class Write>
std::string printInPresence(Write write) {
  TiXmlDocument document;
  TiXmlElement* root = new TiXmlElement("urn:ietf:params:xml:ns:pidf:presence");
  document.LinkEndChild(root);
  write(*root);
  SIP::BasicUserPresence prefixes;
  SAL::aString out;
  prefixes.getNamespaceNormalizer().print(out, document);
  return str(out);
}

// A received document: parsed and normalised; first() is the root's first
// child element.
struct Received {
  explicit Received(const std::string& text) {
    ok = SAL::parseXmlDocument(document, SAL::aString(text.c_str(), int(text.size())));
    SAL::XmlNamespaceNormalizer normalizer;
    if (ok) normalizer.normalize(document);
  }
  const TiXmlElement* root() const { return document.FirstChildElement(); }
  const TiXmlElement* first() const { return root() ? root()->FirstChildElement() : nullptr; }
  TiXmlDocument document;
  bool ok = false;
};

// A tuple-like element inside a default-namespace presence element.
inline std::string inPresence(const std::string& children,
                              const std::string& declarations = " xmlns=\"urn:ietf:params:xml:ns:pidf\"") {
  return "<presence" + declarations + " entity=\"sip:bob@example.com\">" + children + "</presence>";
}

// xmllint accepts the text; output of "--xpath expr" (trimmed), or "" when
// it finds nothing.
inline std::string xpath(const std::string& document, const std::string& expression) {
  testsupport::TempDir dir("presence-xpath");
  const std::string path = dir.write("document.xml", document);
  std::string out;
  testsupport::runProgram({"xmllint", "--xpath", expression, path}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace presencetest
