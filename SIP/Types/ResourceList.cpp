// Resource lists (RFC 4826) with copy-control roles (RFC 5364).
#include "SIP/Types/ResourceList.h"

#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/Multipart.h"

namespace SIP {

namespace {

// The names here are the in-memory form of elements and attributes: namespace, a colon, then the
// local name. generate builds its tree with them and leaves prefixes to the normalizer at print
// time, while parse normalizes the incoming tree first so that the same constants match whatever
// prefixes the sender chose.
const char kRootName[] = "urn:ietf:params:xml:ns:resource-lists:resource-lists";
const char kListName[] = "urn:ietf:params:xml:ns:resource-lists:list";
const char kEntryName[] = "urn:ietf:params:xml:ns:resource-lists:entry";
const char kNameAttribute[] = "urn:ietf:params:xml:ns:resource-lists:name";
const char kUriAttribute[] = "urn:ietf:params:xml:ns:resource-lists:uri";
const char kDisplayName[] = "urn:ietf:params:xml:ns:resource-lists:display-name";
const char kCapacityAttribute[] = "urn:ietf:params:xml:ns:capacity:capacity";
const char kCopyControlAttribute[] = "urn:ietf:params:xml:ns:copycontrol:copyControl";

// The length is passed along, so the copy does not depend on a terminating zero.
std::string toStd(const aString& text) { return std::string(text.c_str(), size_t(text.getLength())); }

// The index of the list with that name (ignoring case), -1 when none.
int findList(const ResourceLists::Document& document, const aString& name) {
  for (int i = 0; i < document.size(); ++i) {
    if (document[i].name.compareNoCase(name) == 0) return i;
  }
  return -1;
}

// Adds the list when findList has no match. Case is ignored and the first spelling stays: after
// "Friends", asking for "friends" gives the same index. Callers get an index because a later add
// may move the elements.
int getListIndex(ResourceLists::Document& document, const aString& name) {
  const int index = findList(document, name);
  if (index >= 0) return index;
  ResourceList list;
  list.name = name;
  return document.add(list);
}

}  // namespace

ResourceList& ResourceLists::getList(Document& document, const aString& name) {
  return document[getListIndex(document, name)];
}

// The role travels as a header parameter on the copy until generate turns it into an attribute.
// ROLE_BCC, for example, sets the capacity marker to "bcc", which ends up as the entry's capacity
// attribute.
Uri ResourceLists::makeEntry(const Uri& uri, int role) {
  Uri entry(uri);
  switch (role) {
    case ROLE_TO:
      entry.setHdrParameter(kCapacityMarker, "to");
      break;
    case ROLE_CC:
      entry.setHdrParameter(kCapacityMarker, "cc");
      break;
    case ROLE_BCC:
      entry.setHdrParameter(kCapacityMarker, "bcc");
      break;
    case ROLE_COPY_CONTROL_TO:
      entry.setHdrParameter(kCopyControlMarker, "to");
      break;
    default:
      // The empty marker differs from having none: generate writes no role attribute for it, but
      // gives an unmarked URI capacity "to".
      entry.setHdrParameter(kCapacityMarker, "");
      break;
  }
  return entry;
}

void ResourceLists::addEntry(Document& document, const aString& uriText, const aString& listName, int role) {
  SipUri uri;
  uri.parse(uriText);
  const Uri entry = makeEntry(uri, role);
  document[getListIndex(document, listName)].entries.add(entry);
}

void ResourceLists::addUri(Document& document, const Uri& uri) {
  const Uri entry = makeEntry(uri, ROLE_COPY_CONTROL_TO);
  document[getListIndex(document, aString())].entries.add(entry);
}

void ResourceLists::markCopyControl(SAL::Array<Uri>& uris) {
  for (Uri& uri : uris) uri.setHdrParameter(kCopyControlMarker, "to");
}

void ResourceLists::addUris(Document& document, const SAL::Array<Uri>& uris) {
  SAL::Array<Uri> marked(uris);
  markCopyControl(marked);
  document[getListIndex(document, aString())].entries.append(marked);
}

aString ResourceLists::generate(const Document& document) {
  TiXmlDocument xml;
  // LinkEndChild hands the node to its parent, so everything created with new here is freed
  // together with xml.
  xml.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement(kRootName);
  xml.LinkEndChild(root);

  for (const ResourceList& list : document) {
    TiXmlElement* listElement = new TiXmlElement(kListName);
    if (!list.name.isEmpty()) listElement->SetAttribute(kNameAttribute, toStd(SAL::xmlSafeText(list.name)));
    root->LinkEndChild(listElement);

    for (const Uri& source : list.entries) {
      // The markers and the tag are removed below, so this works on a copy and leaves the caller's
      // document intact.
      Uri uri(source);
      // The role: the marker is taken off the URI and becomes an attribute.
      const char* roleAttribute = nullptr;
      aString role;
      // Capacity is tested first and therefore decides when a URI carries both markers.
      if (uri.hasHdrParameter(kCapacityMarker)) {
        role = uri.getHdrParameter(kCapacityMarker);
        uri.removeParameter(kCapacityMarker);
        roleAttribute = kCapacityAttribute;
      } else if (uri.hasHdrParameter(kCopyControlMarker)) {
        role = uri.getHdrParameter(kCopyControlMarker);
        uri.removeParameter(kCopyControlMarker);
        roleAttribute = kCopyControlAttribute;
      } else {
        role = "to";
        roleAttribute = kCapacityAttribute;
      }
      // A tag identifies one side of a dialog, not a recipient, so it has no place in a list
      // entry.
      uri.removeParameter("tag");

      TiXmlElement* entry = new TiXmlElement(kEntryName);
      entry->SetAttribute(kUriAttribute, toStd(SAL::xmlSafeText(uri.getUriText())));
      if (!role.isEmpty()) entry->SetAttribute(roleAttribute, toStd(SAL::xmlSafeText(role)));
      if (!uri.getDisplayName().isEmpty()) SAL::xmlAddTextElement(*entry, kDisplayName, SAL::xmlSafeText(uri.getDisplayName()));
      listElement->LinkEndChild(entry);
    }
  }

  SAL::XmlNamespaceNormalizer normalizer;
  // The empty prefix makes this the default namespace, so list elements print without a prefix,
  // while the role attributes print as cp:capacity and cc:copyControl.
  normalizer.setPrefix(kNamespace, "");
  normalizer.setPrefix(kCapacityNamespace, "cp");
  normalizer.setPrefix(kCopyControlNamespace, "cc");
  aString out;
  normalizer.print(out, xml);
  return out;
}

bool ResourceLists::parse(Document& document, const aString& xmlText) {
  // Emptied before anything can fail, so a false result never leaves old lists behind.
  document.removeAll();
  TiXmlDocument xml;
  if (!SAL::parseXmlDocument(xml, xmlText, nullptr, size_t(kMaxDocumentSize))) return false;
  SAL::XmlNamespaceNormalizer normalizer;
  // Must run before the lookups below, which search by full namespace names.
  normalizer.normalize(xml);

  const TiXmlElement* root = xml.FirstChildElement();
  // No root element counts as success with no lists.
  if (!root) return true;
  // Only direct children of the root are visited; a list nested inside another list is not read.
  for (const TiXmlElement* list = root->FirstChildElement(kListName); list;
       list = list->NextSiblingElement(kListName)) {
    aString name;
    if (const std::string* value = list->Attribute(std::string(kNameAttribute))) {
      name = aString(value->data(), int(value->size()));
    }
    // Lists whose names differ only in case are merged into one, and a list without entries is
    // still added.
    const int index = getListIndex(document, name);

    for (const TiXmlElement* entry = list->FirstChildElement(kEntryName); entry;
         entry = entry->NextSiblingElement(kEntryName)) {
      const std::string* uriText = entry->Attribute(std::string(kUriAttribute));
      // An entry without a uri attribute is skipped and the rest of the list is still read.
      if (!uriText) continue;
      SipUri uri;
      uri.parse(uriText->data(), int(uriText->size()));
      if (const TiXmlElement* displayName = entry->FirstChildElement(kDisplayName)) {
        const TiXmlNode* text = displayName->FirstChild();
        if (text && text->ToText()) uri.setDisplayName(SAL::xmlValue(*text));
      }
      document[index].entries.add(uri);
    }
  }
  return true;
}

bool ResourceLists::isResourceListPart(const SimpleMessage& part) {
  return part.getContentType().isType(kContentType);
}

// The size alone does not show success: if out holds 2 URIs and the body cannot be parsed, the
// answer is 2, just as when 2 new ones were read.
int ResourceLists::getRecipientsFromPart(const SimpleMessage& part, SAL::Array<Uri>& out) {
  Document document;
  if (!parse(document, part.getDecodedBody())) return out.size();
  const int index = findList(document, aString());
  if (index < 0 || document[index].entries.isEmpty()) return out.size();
  // Cleared only now that there are entries to replace the old ones.
  out.removeAll();
  out.append(document[index].entries);
  return out.size();
}

int ResourceLists::getRecipients(const MessagePtr& message, SAL::Array<Uri>& out) {
  if (!message) return out.size();
  Mime mime;
  if (!mime.parse(*message)) return out.size();
  // Picks the template overload, where the first part of the resource-list type decides; later
  // ones are not tried even if it yields nothing.
  return getRecipients(mime, out);
}

}  // namespace SIP
