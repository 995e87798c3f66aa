// Resource lists (RFC 4826) with copy-control roles (RFC 5364).
#include "SIP/Types/ResourceList.h"

#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/Multipart.h"

namespace SIP {

namespace {

const char kRootName[] = "urn:ietf:params:xml:ns:resource-lists:resource-lists";
const char kListName[] = "urn:ietf:params:xml:ns:resource-lists:list";
const char kEntryName[] = "urn:ietf:params:xml:ns:resource-lists:entry";
const char kNameAttribute[] = "urn:ietf:params:xml:ns:resource-lists:name";
const char kUriAttribute[] = "urn:ietf:params:xml:ns:resource-lists:uri";
const char kDisplayName[] = "urn:ietf:params:xml:ns:resource-lists:display-name";
const char kCapacityAttribute[] = "urn:ietf:params:xml:ns:capacity:capacity";
const char kCopyControlAttribute[] = "urn:ietf:params:xml:ns:copycontrol:copyControl";

std::string toStd(const aString& text) { return std::string(text.c_str(), size_t(text.getLength())); }

// The length of the well-formed UTF-8 sequence at p (n bytes left), 0 when
// the bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
int utf8SequenceLength(const unsigned char* p, int n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  int length;
  unsigned min;
  unsigned value;
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, value = c & 0x07;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (value == 0xFFFE || value == 0xFFFF) return 0;
  return length;
}

// What an XML 1.0 document cannot hold, even as a character reference,
// is replaced: control bytes other than tab, LF and CR become blanks, bytes
// that are not well-formed UTF-8 become "?". TinyXML's writer passes a
// literal "&#x" through unescaped (as if it were a character reference), so
// a text "&#x..." is written as "&#X..." instead, which it escapes.
aString xmlSafe(const aString& text) {
  aString out(text);
  const int n = text.getLength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  for (int i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '&' && i + 2 < n && p[i + 1] == '#' && p[i + 2] == 'x') out.setAt(i + 2, 'X');
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') out.setAt(i, ' ');
      ++i;
      continue;
    }
    const int length = utf8SequenceLength(p + i, n - i);
    if (length == 0) {
      out.setAt(i, '?');
      ++i;
    } else {
      i += length;
    }
  }
  return out;
}

// The index of the list with that name (ignoring case), -1 when none.
int findList(const ResourceLists::Document& document, const aString& name) {
  for (int i = 0; i < document.size(); ++i) {
    if (document[i].name.compareNoCase(name) == 0) return i;
  }
  return -1;
}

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
  xml.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement(kRootName);
  xml.LinkEndChild(root);

  for (const ResourceList& list : document) {
    TiXmlElement* listElement = new TiXmlElement(kListName);
    if (!list.name.isEmpty()) listElement->SetAttribute(kNameAttribute, toStd(xmlSafe(list.name)));
    root->LinkEndChild(listElement);

    for (const Uri& source : list.entries) {
      Uri uri(source);
      // The role: the marker is taken off the URI and becomes an attribute.
      const char* roleAttribute = nullptr;
      aString role;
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
      uri.removeParameter("tag");

      TiXmlElement* entry = new TiXmlElement(kEntryName);
      entry->SetAttribute(kUriAttribute, toStd(xmlSafe(uri.getUriText())));
      if (!role.isEmpty()) entry->SetAttribute(roleAttribute, toStd(xmlSafe(role)));
      if (!uri.getDisplayName().isEmpty()) SAL::xmlAddTextElement(*entry, kDisplayName, xmlSafe(uri.getDisplayName()));
      listElement->LinkEndChild(entry);
    }
  }

  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix(kNamespace, "");
  normalizer.setPrefix(kCapacityNamespace, "cp");
  normalizer.setPrefix(kCopyControlNamespace, "cc");
  aString out;
  normalizer.print(out, xml);
  return out;
}

bool ResourceLists::parse(Document& document, const aString& xmlText) {
  document.removeAll();
  TiXmlDocument xml;
  if (!SAL::parseXmlDocument(xml, xmlText, nullptr, size_t(kMaxDocumentSize))) return false;
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.normalize(xml);

  const TiXmlElement* root = xml.FirstChildElement();
  if (!root) return true;
  for (const TiXmlElement* list = root->FirstChildElement(kListName); list;
       list = list->NextSiblingElement(kListName)) {
    aString name;
    if (const std::string* value = list->Attribute(std::string(kNameAttribute))) {
      name = aString(value->data(), int(value->size()));
    }
    const int index = getListIndex(document, name);

    for (const TiXmlElement* entry = list->FirstChildElement(kEntryName); entry;
         entry = entry->NextSiblingElement(kEntryName)) {
      const std::string* uriText = entry->Attribute(std::string(kUriAttribute));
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

int ResourceLists::getRecipientsFromPart(const SimpleMessage& part, SAL::Array<Uri>& out) {
  Document document;
  if (!parse(document, part.getDecodedBody())) return out.size();
  const int index = findList(document, aString());
  if (index < 0 || document[index].entries.isEmpty()) return out.size();
  out.removeAll();
  out.append(document[index].entries);
  return out.size();
}

int ResourceLists::getRecipients(const MessagePtr& message, SAL::Array<Uri>& out) {
  if (!message) return out.size();
  Mime mime;
  if (!mime.parse(*message)) return out.size();
  return getRecipients(mime, out);
}

}  // namespace SIP
