// Reading RLMI documents.
#include "Enablers/Presence/impl/RlmiDocument.h"

#include <string>

#include "SAL/Utils/XmlNormalizer.h"

namespace SIP {

namespace {

// Once the document is normalized, a tag is this prefix joined to its local name, so names are
// matched as whole strings, such as "urn:ietf:params:xml:ns:rlmi:resource".
constexpr const char* kNs = "urn:ietf:params:xml:ns:rlmi:";

// The RLMI attribute: prefixed (or unprefixed under the RLMI default
// namespace), else written without a prefix under another default namespace
// or none.
aString rlmiAttribute(const TiXmlElement& element, const char* local) {
  const std::string* value = element.Attribute(std::string(kNs) + local);
  if (!value) value = element.Attribute(std::string(local));
  return value ? aString(value->data(), int(value->size())) : aString();
}

// Reads the first child node only: an element that starts with a child element or a comment yields
// an empty string, even if text follows.
aString text(const TiXmlElement& element) {
  const TiXmlNode* first = element.FirstChild();
  if (!first || !first->ToText()) return aString();
  return aString(first->ValueStr().data(), int(first->ValueStr().size()));
}

}  // namespace

void RlmiDocument::clear() {
  uri.clear();
  names.removeAll();
  resources.removeAll();
}

bool RlmiDocument::parse(const aString& body) {
  // The loops below append, so entries of an earlier parse would otherwise mix with the new ones.
  clear();
  TiXmlDocument document;
  if (!SAL::parseXmlDocument(document, body)) return false;
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.normalize(document);
  const TiXmlElement* root = document.FirstChildElement();
  if (!root) return false;
  uri = rlmiAttribute(*root, "uri");
  const std::string nameTag = std::string(kNs) + "name";
  const std::string resourceTag = std::string(kNs) + "resource";
  const std::string instanceTag = std::string(kNs) + "instance";
  // Only direct children of the root are visited, so a name inside a resource is not taken for a
  // name of the list.
  for (const TiXmlElement* name = root->FirstChildElement(nameTag); name; name = name->NextSiblingElement(nameTag))
    names.add(text(*name));
  for (const TiXmlElement* item = root->FirstChildElement(resourceTag); item;
       item = item->NextSiblingElement(resourceTag)) {
    RlmiResource resource;
    resource.uri = rlmiAttribute(*item, "uri");
    // With two instances, "active" then "terminated", the state is "active". A resource without an
    // instance is still added, with its URI alone.
    if (const TiXmlElement* instance = item->FirstChildElement(instanceTag)) {
      resource.state = rlmiAttribute(*instance, "state");
      resource.reason = rlmiAttribute(*instance, "reason");
    }
    resources.add(resource);
  }
  return true;
}

}  // namespace SIP
