/*
 * Holds one provisioning document and answers typed reads by slash-separated path. The getters
 * share lookup, which asks the configuration store for an override and then walks the document
 * under its lock; the getter converts the text or returns the caller's default. A new document has
 * its element names unified before it is swapped in, so the path walk has only one spelling to
 * search for. Replacing the document tells nobody: notifyListeners is a separate call, to be made
 * afterwards.
 */
#include "Enablers/Client/impl/ClientConfigurationObject.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getConfigLog, "client.config")

using SAL::aString;

namespace SIP {

namespace {

// The expected text may be a slice of a longer path and not end at its length. Comparing the
// lengths first keeps "IMx" from matching "IM".
bool attributeEqualsNoCase(const TiXmlElement& element, const char* attribute, const char* expected, size_t length) {
  const char* value = element.Attribute(attribute);
  return value && std::strlen(value) == length && strncasecmp(value, expected, length) == 0;
}

// Walks characteristic levels for parts[index..], then the param at the last.
bool findParam(const TiXmlElement& parent, const char* path, aString& value) {
  // For "APPLICATION/IM/ftThumb" this finds the characteristic APPLICATION, calls itself on it
  // with "IM/ftThumb", then with "ftThumb", where no slash is left and a param is searched.
  const char* slash = std::strchr(path, '/');
  if (!slash) {
    const size_t length = std::strlen(path);
    for (const TiXmlElement* p = parent.FirstChildElement("param"); p; p = p->NextSiblingElement("param")) {
      if (attributeEqualsNoCase(*p, "name", path, length)) {
        const char* text = p->Attribute("value");
        // A param without a value attribute counts as found with empty text, so the getters do not
        // fall back to their default for it.
        value = text ? text : "";
        return true;
      }
    }
    return false;
  }
  const size_t length = size_t(slash - path);
  for (const TiXmlElement* c = parent.FirstChildElement("characteristic"); c;
       c = c->NextSiblingElement("characteristic")) {
    // When a characteristic of the right type lacks the rest of the path, the next sibling of the
    // same type is tried; the first full match in document order wins.
    if (attributeEqualsNoCase(*c, "type", path, length) && findParam(*c, slash + 1, value)) return true;
  }
  return false;
}

bool equalsOneOf(const aString& text, const char* const* words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (text.compareNoCase(words[i]) == 0) return true;
  return false;
}

}  // namespace

void renameParmElements(TiXmlNode& node) {
  for (TiXmlElement* child = node.FirstChildElement(); child; child = child->NextSiblingElement()) {
    // This refers to the element's own string, which SetValue changes, so the name must not be
    // read after the renaming.
    const std::string& name = child->ValueStr();
    if (name == "param") continue;
    if (name == "parm") {
      child->SetValue("param");
      continue;
    }
    renameParmElements(*child);
  }
}

ClientConfigurationObject::ClientConfigurationObject() = default;
ClientConfigurationObject::~ClientConfigurationObject() = default;

SAL::SmartPtr<ClientConfigurationObject> ClientConfigurationObject::create() {
  SAL::SmartPtr<ClientConfigurationObject> object;
  object.attach(new ClientConfigurationObject);
  return object;
}

void ClientConfigurationObject::setDocument(const TiXmlDocument& document) {
  // Built aside, then put in place whole under the lock.
  TiXmlDocument copy;
  for (const TiXmlNode* child = document.FirstChild(); child; child = child->NextSibling())
    copy.InsertEndChild(*child);
  if (TiXmlElement* root = copy.RootElement()) renameParmElements(*root);
  SAL::MutexLock lock(m_documentLock);
  m_document = copy;
}

TiXmlDocument ClientConfigurationObject::getDocument() const {
  SAL::MutexLock lock(m_documentLock);
  // The returned copy is made before the lock is released, so a concurrent setDocument cannot
  // change the tree during the copying.
  return m_document;
}

bool ClientConfigurationObject::lookup(const char* path, aString& value) const {
  value.empty();
  if (!path) return false;
  const aString key = aString::formatted("OverrideOma[%s]", path);
  // Asked before the document lock is taken, and it answers even when no document has been set.
  if (SAL::ConfigurationStore::getValue(key.c_str(), value)) return true;
  SAL::MutexLock lock(m_documentLock);
  const TiXmlElement* root = m_document.RootElement();
  if (!root || !*path) return false;
  if (!findParam(*root, path, value)) {
    value.empty();
    return false;
  }
  return true;
}

aString ClientConfigurationObject::getString(const char* path, const char* defaultText) {
  aString value;
  if (lookup(path, value)) return value;
  return aString(defaultText ? defaultText : "");
}

bool ClientConfigurationObject::findString(const char* path, aString& value) { return lookup(path, value); }

int32_t ClientConfigurationObject::getInt(const char* path, int32_t defaultValue) {
  aString value;
  if (!lookup(path, value)) return defaultValue;
  errno = 0;
  // Text without leading digits gives 0, not the default, and "12ms" gives 12. Values outside 32
  // bits are clamped: 5000000000 becomes INT32_MAX.
  const long n = std::strtol(value.c_str(), nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return int32_t(n);
}

bool ClientConfigurationObject::getBool(const char* path, bool defaultValue) {
  aString value;
  if (!lookup(path, value)) return defaultValue;
  static const char* const kFalse[] = {"0", "no", "false", "off"};
  static const char* const kTrue[] = {"1", "yes", "true", "on"};
  // Text in neither list yields the default: "maybe" is true when the default is true and false
  // when it is false.
  if (defaultValue) return !equalsOneOf(value, kFalse, std::size(kFalse));
  return equalsOneOf(value, kTrue, std::size(kTrue));
}

Uri ClientConfigurationObject::getUri(const char* path, const Uri& defaultUri) {
  aString value;
  if (!lookup(path, value)) return defaultUri;
  // "user@host" becomes "sip:user@host"; text that already has a colon, or has no @, is left
  // alone.
  if (value.find('@') >= 0 && value.find(':') < 0) value.insert(0, "sip:");
  return Uri(value);
}

void ClientConfigurationObject::notifyListeners() {
  m_listeners.forEach([this](ClientConfigurationListener* listener) {
    listener->onConfigurationChanged(this);
    return true;
  });
}

// Changes only the fields tied to the matching scheme and resets nothing, so a second call with
// another scheme adds to the first: Carrabel followed by Zennet leaves operatorFlagA at 1. Names
// are compared without case, and an unknown or null name changes nothing.
void ClientConfigurationObject::loadOperatorSpecific(OperatorSettings& settings, const char* schemeName) {
  const aString scheme(schemeName ? schemeName : "");
  SAL_LOG_INFO(getConfigLog, "scheme_name %s", scheme.c_str());
  if (scheme.compareNoCase("WendocDownloadable") == 0) {
    settings.regEventExpiry = 3600;
    settings.httpRequestTimeout = 5000;
  }
  if (scheme.compareNoCase("Carrabel") == 0) settings.operatorFlagA = 1;
  if (scheme.compareNoCase("Zennet") == 0) settings.discoveryMode = 1;
  if (scheme.compareNoCase("Harnwald") == 0) settings.discoveryMode = 2;
}

}  // namespace SIP
