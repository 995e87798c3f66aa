// Conference information (RFC 4575): applying full, partial and deleted
// conference-info documents to the held conference state.
#include "SIP/Types/ConferenceInfo.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/SimpleMessage.h"

namespace SIP {

// Turns the XML body of a conference NOTIFY into changes on one held state object. Both entry
// points lead to parseDocument, which parses the text, normalises names in the tree, checks the
// version and only then lets apply touch the held records. The read helpers leave their target
// alone when an element or attribute is absent, so whether old data survives depends on what was
// cleared beforehand. Lists keyed by URI are merged by removing the matching record and adding the
// new one, which moves an updated record to the end.
SAL_LOG_CHANNEL(getLog, "sip.conferenceinfo")

namespace {

const char kNamespace[] = "urn:ietf:params:xml:ns:conference-info";
// The namespace-qualified form of the name, which rewriteAttributes meets between normalize and
// declareNamespaces. The readers that run later look for the bare "user" instead.
const char kUserElement[] = "urn:ietf:params:xml:ns:conference-info:user";

// The pointer goes into the array's own storage, so callers must not keep it across a change to
// the list, such as the next document applied.
template <class T>
const T* elementAt(const SAL::Array<T>& array, int i) {
  return i >= 0 && i < array.size() ? &array[i] : nullptr;
}

// A missing attribute arrives here as an empty text and equals none of the state words, which
// sends callers down their "replace everything" path.
bool equalsNoCase(const aString& text, const char* value) { return text.compareNoCase(value) == 0; }

// Overwrites the field with the child element's text when the child is present.
void readChildText(const TiXmlElement* parent, const char* name, aString& field) {
  const TiXmlElement* child = SAL::xmlChild(parent, name);
  if (child) field = SAL::xmlElementText(child);
}

// The same for a URI field (the text parsed as a URI).
void readChildUri(const TiXmlElement* parent, const char* name, Uri& field) {
  const TiXmlElement* child = SAL::xmlChild(parent, name);
  if (!child) return;
  field.parse(SAL::xmlElementText(child));
}

// A number child: read only when the element holds a text (a number of
// nothing keeps the previous value); saturates at the 32-bit range.
void readChildNumber(const TiXmlElement* parent, const char* name, int32_t& field) {
  const TiXmlElement* child = SAL::xmlChild(parent, name);
  if (!child) return;
  const TiXmlNode* first = child->FirstChild();
  if (!first || !first->ToText()) return;
  const aString text = SAL::xmlValue(*first);
  // Parsing stops at the first character that is no digit, so "12 " gives 12. A value beyond long
  // long is already clamped by strtoll, and the two tests below narrow the rest: "3000000000"
  // becomes 2147483647.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  field = int32_t(value);
}

// Overwrites the field with the attribute's value when the attribute is present.
void readAttribute(const TiXmlElement* element, const char* name, aString& field) {
  // A null element counts as an absent attribute.
  const std::string* value = element ? element->Attribute(std::string(name)) : nullptr;
  if (value) field = aString(value->data(), int(value->size()));
}

// Gives an empty text for a missing attribute as well as for an empty one; use readAttribute where
// the previous value has to survive.
aString attributeOf(const TiXmlElement* element, const char* name) {
  aString value;
  readAttribute(element, name, value);
  return value;
}

// Amends rather than replaces: a reason or by that the element leaves out keeps its earlier value.
// A full replacement therefore relies on the reset that readEndpoint does first.
void readExecution(const TiXmlElement* parent, const char* name, ConferenceExecution& execution) {
  const TiXmlElement* element = SAL::xmlChild(parent, name);
  if (!element) return;
  readChildText(element, "reason", execution.reason);
  readChildUri(element, "by", execution.by);
}

// Expects a fresh entry, since a child that is missing leaves the field as it was passed in.
void readUriEntry(const TiXmlElement* element, ConferenceUriEntryImpl& entry) {
  readChildUri(element, "uri", entry.uri);
  readChildText(element, "display-text", entry.displayText);
  readChildText(element, "purpose", entry.purpose);
}

// A URI list named `name` under `parent`, governed by the parent's own
// "state" attribute.
void readUriList(const TiXmlElement* parent, const char* name, SAL::Array<ConferenceUriEntryImpl>& list) {
  const aString state = attributeOf(parent, "state");
  if (equalsNoCase(state, "deleted")) {
    list.removeAll();
    return;
  }
  // This runs before the container is looked up, so a parent that is not partial empties the list
  // even when it has no such element. With A and B held and C in the document, a partial parent
  // ends with A, B, C and one without a state with just C.
  if (!equalsNoCase(state, "partial")) list.removeAll();
  const TiXmlElement* container = SAL::xmlChild(parent, name);
  if (!container) return;
  for (const TiXmlElement* item = container->FirstChildElement("entry"); item;
       item = item->NextSiblingElement("entry")) {
    const bool deleted = equalsNoCase(attributeOf(item, "state"), "deleted");
    ConferenceUriEntryImpl entry;
    readUriEntry(item, entry);
    // Removing comes first for both outcomes: a deleted entry stays out, any other is added again
    // as a whole. Fields are not merged with the old entry, even under a partial parent, and a URI
    // repeated in the document ends with its last version.
    removeConferenceEntry(list, entry.uri);
    if (!deleted) list.add(entry);
  }
}

void readEndpoint(const TiXmlElement* element, ConferenceEndpointImpl& endpoint) {
  // Only a "partial" endpoint updates the held one; without a state, or
  // with another, it replaces it as a whole.
  if (!equalsNoCase(attributeOf(element, "state"), "partial")) endpoint.reset();
  // The reset leaves the state empty, not at its initial "full", so an endpoint element without
  // the attribute is held with an empty state.
  readAttribute(element, "state", endpoint.state);
  readAttribute(element, "entity", endpoint.entity);
  readChildText(element, "display-text", endpoint.displayText);
  readExecution(element, "referred", endpoint.referred);
  readChildText(element, "status", endpoint.status);
  readChildText(element, "joining-method", endpoint.joiningMethod);
  readExecution(element, "joining-info", endpoint.joiningInfo);
  readChildText(element, "disconnection-method", endpoint.disconnectionMethod);
  readExecution(element, "disconnection-info", endpoint.disconnectionInfo);
  if (const TiXmlElement* media = SAL::xmlChild(element, "media")) {
    readChildText(media, "display-text", endpoint.media.displayText);
    readChildText(media, "type", endpoint.media.type);
    readChildText(media, "label", endpoint.media.label);
    readChildText(media, "src-id", endpoint.media.srcId);
    readChildText(media, "status", endpoint.media.status);
  }
  if (const TiXmlElement* sip = SAL::xmlChild(SAL::xmlChild(element, "call-info"), "sip")) {
    ConferenceSipDialogId& id = endpoint.callInfo.sip;
    readChildText(sip, "display-text", id.displayText);
    readChildText(sip, "call-id", id.callId);
    readChildText(sip, "from-tag", id.fromTag);
    readChildText(sip, "to-tag", id.toTag);
  }
}

// Works on whatever record apply passes in: a fresh one, or a copy of the held user for a partial
// update. Everything the element does not name keeps the value of that record.
void readUser(const TiXmlElement* element, ConferenceUserImpl& user) {
  if (const std::string* entity = element->Attribute(std::string("entity"))) {
    user.entity.parse(entity->data(), int(entity->size()));
  }
  readAttribute(element, "state", user.state);
  readAttribute(element, "yourown", user.yourown);
  readChildText(element, "display-text", user.displayText);
  // The list follows the user's own state attribute, so a partial user merges its addresses here.
  readUriList(element, "associated-aors", user.associatedAors);
  if (const TiXmlElement* roles = SAL::xmlChild(element, "roles")) {
    // Roles are replaced as a whole whenever the element is present, even for a partial user: with
    // two roles held and one in the document, one remains.
    user.roles.removeAll();
    for (const TiXmlElement* role = roles->FirstChildElement("entry"); role; role = role->NextSiblingElement("entry")) {
      const TiXmlNode* first = role->FirstChild();
      if (first && first->ToText()) user.roles.add(SAL::xmlValue(*first));
    }
  }
  readChildText(element, "languages", user.languages);
  readChildUri(element, "cascaded-focus", user.cascadedFocus);
  if (const TiXmlElement* endpoint = SAL::xmlChild(element, "endpoint")) readEndpoint(endpoint, user.endpoint);
}

// Attribute pass over the normalised tree: entity translation, then the
// attribute names cut to their local names.
void rewriteAttributes(TiXmlElement* element, ConferenceUriTranslator* translator) {
  const bool isUser = element->ValueStr() == kUserElement;
  // Names are collected and removed after the loop, because RemoveAttribute deletes the very node
  // the loop would step on from.
  std::vector<std::string> dropped;
  for (TiXmlAttribute* attribute = element->FirstAttribute(); attribute; attribute = attribute->Next()) {
    const std::string& name = attribute->NameTStr();
    if (name.compare(0, 5, "xmlns") == 0) continue;
    // The last colon counts, because a qualified name can hold several: "urn:a:b:state" is cut to
    // "state", while the first colon would leave "a:b:state". The local name is a copy, as SetName
    // overwrites the string that the reference above points to.
    const size_t colon = name.rfind(':');
    const std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
    if (local == "entity" && isUser && translator) {
      const std::string& value = attribute->ValueStr();
      SipUri uri;
      uri.parse(value.data(), int(value.size()));
      const Uri translated = translator->translateUri(uri);
      const aString address = translated.getAddress(true);
      // The translated address is written back into the tree, so readUser and the partial lookup
      // in apply both key the user by it. Entities of other elements, endpoints included, are not
      // translated.
      attribute->SetValue(std::string(address.c_str(), size_t(address.getLength())));
    }
    if (colon == std::string::npos) continue;
    // A name with nothing after its colon (or a local name that would read
    // as a namespace declaration) is dropped: an empty attribute name makes
    // TinyXML abort when the namespace declarations are added afterwards.
    if (local.empty() || local.compare(0, 5, "xmlns") == 0) {
      dropped.push_back(name);
      continue;
    }
    attribute->SetName(local);
  }
  for (const std::string& name : dropped) element->RemoveAttribute(name);
  for (TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    rewriteAttributes(child, translator);
  }
}

// The getters return references, so the empty answer needs an object that outlives the call.
// Callers cannot tell an unknown user from one whose text is empty.
const aString& emptyText() {
  static const aString empty;
  return empty;
}

}  // namespace

// ===========================================================================
// Records
// ===========================================================================

const ConferenceUriEntry* ConferenceDescriptionImpl::getConfUri(int i) const { return elementAt(confUris, i); }
const ConferenceUriEntry* ConferenceDescriptionImpl::getServiceUri(int i) const { return elementAt(serviceUris, i); }
const ConferenceMediaEntry* ConferenceDescriptionImpl::getAvailableMedia(int i) const {
  return elementAt(availableMedia, i);
}
const ConferenceUriEntry* ConferenceHostInfoImpl::getUri(int i) const { return elementAt(uris, i); }
const ConferenceUriEntry* ConferenceUserImpl::getAssociatedAor(int i) const { return elementAt(associatedAors, i); }
const aString* ConferenceUserImpl::getRole(int i) const { return elementAt(roles, i); }
const ConferenceUser* ConferenceInfoImpl::getUser(int i) const { return elementAt(users, i); }
const ConferenceUriEntry* ConferenceInfoImpl::getSidebar(int i) const { return elementAt(sidebarsByRef, i); }

// Here empty() clears a text; isEmpty() is the test. A field added to the endpoint has to be
// cleared here too, or a replacing endpoint element would keep its old value.
void ConferenceEndpointImpl::reset() {
  entity.empty();
  state.empty();
  displayText.empty();
  status.empty();
  joiningMethod.empty();
  disconnectionMethod.empty();
  referred = ConferenceExecution();
  joiningInfo = ConferenceExecution();
  disconnectionInfo = ConferenceExecution();
  media = ConferenceMedia();
  callInfo.sip = ConferenceSipDialogId();
}

// Goes by Uri::matches alone, without the address order test of findConferenceUser, so the two
// lookups can pick different users. The reference points into the user list and holds only until
// that list changes.
const aString& ConferenceInfoImpl::getEndpointStatus(const Uri& entity) const {
  for (const ConferenceUserImpl& user : users) {
    if (user.entity.matches(entity)) return user.endpoint.status;
  }
  return emptyText();
}

const aString& ConferenceInfoImpl::getEndpointDisconnectionMethod(const Uri& entity) const {
  for (const ConferenceUserImpl& user : users) {
    if (user.entity.matches(entity)) return user.endpoint.disconnectionMethod;
  }
  return emptyText();
}

void ConferenceInfoImpl::reset() {
  state = "full";
  description.displayText.empty();
  description.subject.empty();
  description.freeText.empty();
  description.keywords.empty();
  description.maximumUserCount = -1;
  description.confUris.removeAll();
  description.serviceUris.removeAll();
  description.availableMedia.removeAll();
  hostInfo.displayText.empty();
  hostInfo.webPage.clear();
  hostInfo.uris.removeAll();
  // A newly constructed ConferenceState starts at 0 instead, so -1 shows up once a full or deleted
  // document has been applied without a user-count.
  conferenceState.userCount = -1;
  conferenceState.active.empty();
  conferenceState.locked.empty();
  users.removeAll();
  sidebarsByRef.removeAll();
}

// ===========================================================================
// Identity of URI-keyed records
// ===========================================================================

namespace {
// The address a record sorts by. The scheme and the host are compared
// without case in SIP, so a focus writing them in another case names the
// same record: they are lower-cased here.
aString orderAddress(const Uri& uri) {
  // Only scheme and host are lowered: "SIP" and "Example.COM" become "sip" and "example.com",
  // while the user part keeps its case. When both are lower case already, the address is returned
  // without copying the Uri.
  aString scheme = uri.getScheme();
  aString host = uri.getHost();
  scheme.makeLower();
  host.makeLower();
  if (scheme == uri.getScheme() && host == uri.getHost()) return uri.getAddress(true);
  Uri lowered(uri);
  lowered.setScheme(scheme);
  lowered.setHost(host);
  return lowered.getAddress(true);
}

// One linear scan shared by entries and users, with keyOf picking the URI out of a record. The
// list need not be sorted, and the first record that qualifies wins.
template <class T, class KeyOf>
int findRecord(const SAL::Array<T>& records, const Uri& key, KeyOf keyOf) {
  const aString keyAddress = orderAddress(key);
  for (int i = 0; i < records.size(); ++i) {
    const Uri& uri = keyOf(records[i]);
    // The order test is one-sided: for the key "sip:b@x" a record "sip:a@x" is passed over even if
    // the URIs match. Swapping record and key can therefore change the answer.
    if (orderAddress(uri).compare(keyAddress) >= 0 && uri.matches(key)) return i;
  }
  return -1;
}
const Uri& entryKey(const ConferenceUriEntryImpl& entry) { return entry.uri; }
const Uri& userKey(const ConferenceUserImpl& user) { return user.entity; }
}  // namespace

int findConferenceEntry(const SAL::Array<ConferenceUriEntryImpl>& entries, const Uri& key) {
  return findRecord(entries, key, entryKey);
}

int findConferenceUser(const SAL::Array<ConferenceUserImpl>& users, const Uri& entity) {
  return findRecord(users, entity, userKey);
}

bool removeConferenceEntry(SAL::Array<ConferenceUriEntryImpl>& entries, const Uri& key) {
  const int index = findConferenceEntry(entries, key);
  return index >= 0 && entries.removeAt(index);
}

// Takes out one record per call. Where addConnectedUser has added an entity twice, the second
// record stays.
bool removeConferenceUser(SAL::Array<ConferenceUserImpl>& users, const Uri& entity) {
  const int index = findConferenceUser(users, entity);
  return index >= 0 && users.removeAt(index);
}

// ===========================================================================
// ConferenceInfoNotifyImpl
// ===========================================================================

bool ConferenceInfoNotifyImpl::parse(const SimpleMessage& message, ConferenceUriTranslator* translator) {
  // One subscription's NOTIFYs share its Call-ID and the notifier's From.
  const aString scope = message.getHeader("Call-ID") + "\n" + message.getHeader("From");
  return parseDocument(message.getDecodedBody(), translator, &scope);
}

// The null scope switches the version check off and leaves the held version as it is. The body is
// applied whatever version it carries, and the next NOTIFY is still compared with the last one
// that came through parse.
bool ConferenceInfoNotifyImpl::parseBody(const aString& body, ConferenceUriTranslator* translator) {
  return parseDocument(body, translator, nullptr);
}

bool ConferenceInfoNotifyImpl::parseDocument(const aString& body, ConferenceUriTranslator* translator,
                                             const aString* scope) {
  // Cleared before anything can fail, so that wasStale tells a discarded document from a malformed
  // one after a false result.
  m_stale = false;
  TiXmlDocument document;
  aString error;
  // The root element is tested as well because the steps below dereference it. Both this exit and
  // the stale one lie before apply, which is what keeps the held state unchanged on false.
  if (!SAL::parseXmlDocument(document, body, &error, size_t(kMaxDocumentSize)) || !document.FirstChildElement()) {
    SAL_LOG_WARN(getLog, "Error parsing notify (%s)", error.isEmpty() ? "no root element" : error.c_str());
    return false;
  }
  SAL::XmlNamespaceNormalizer normalizer;
  // With an empty prefix the conference elements end up under their bare names, whichever prefix
  // the sender chose, and the readers can ask for "users" or "endpoint" directly.
  normalizer.setPrefix(kNamespace, "");
  normalizer.normalize(document);
  // Must stay between normalize and declareNamespaces, as it recognises user elements by their
  // namespace-qualified name.
  rewriteAttributes(document.FirstChildElement(), translator);
  normalizer.declareNamespaces(document);
  // NOTIFYs may arrive in another order than they were sent: a document
  // older than the one held would bring back what has changed since.
  const aString versionText = attributeOf(document.FirstChildElement(), "version");
  const char* digits = versionText.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
  // make a good version look bad.
  errno = 0;
  const unsigned long long version = std::strtoull(digits, &end, 10);
  // strtoull by itself would accept leading blanks and a sign, hence the test of the first
  // character; the test of the end refuses "7a". "4294967296" is refused too, since it does not
  // fit the held 32-bit version.
  const bool hasVersion = scope && !versionText.isEmpty() && *digits >= '0' && *digits <= '9' && end && *end == '\0' &&
                          errno == 0 && version <= UINT32_MAX;
  // Only a lower number in the same scope is discarded: with 7 held, 6 is dropped while 7 and 8
  // are applied. Another subscription may start again from a low number.
  if (hasVersion && m_hasVersion && *scope == m_versionScope && version < m_version) {
    SAL_LOG_WARN(getLog, "Discarding document version %llu, older than the held version %u", version, m_version);
    m_stale = true;
    return false;
  }
  apply(document.FirstChildElement());
  // A document without a usable version is applied but leaves the held number alone, so after
  // version 7 and an unnumbered document, 6 is still discarded.
  if (hasVersion) {
    m_versionScope = *scope;
    m_version = uint32_t(version);
    m_hasVersion = true;
  }
  return true;
}

void ConferenceInfoNotifyImpl::apply(TiXmlElement* root) {
  ConferenceInfoImpl& info = m_info;

  // 1. The document's state; full and deleted documents start afresh.
  readAttribute(root, "state", info.state);
  // Tests the held state, which a root without the attribute has left at its previous value: such
  // a root resets again after a full document but not after a partial one. The users and sidebars
  // below look at the attribute itself and take a missing one as a replacement.
  if (equalsNoCase(info.state, "full") || equalsNoCase(info.state, "deleted")) {
    // Saved because reset writes "full", which would lose a "deleted" just read.
    const aString state = info.state;
    info.reset();
    info.state = state;
  }

  // 2. conference-description
  if (const TiXmlElement* description = SAL::xmlChild(root, "conference-description")) {
    ConferenceDescriptionImpl& d = info.description;
    readChildText(description, "display-text", d.displayText);
    readChildText(description, "subject", d.subject);
    readChildText(description, "free-text", d.freeText);
    readChildText(description, "keywords", d.keywords);
    // These two lists follow the state of the conference-description element, not the root's.
    // Inside a partial document, a description without its own state still empties both.
    readUriList(description, "conf-uris", d.confUris);
    readUriList(description, "service-uris", d.serviceUris);
    readChildNumber(description, "maximum-user-count", d.maximumUserCount);
    if (const TiXmlElement* media = SAL::xmlChild(description, "available-media")) {
      // Media entries are not merged: the element, when present, replaces the whole list.
      d.availableMedia.removeAll();
      for (const TiXmlElement* item = media->FirstChildElement("entry"); item;
           item = item->NextSiblingElement("entry")) {
        ConferenceMediaEntry entry;
        readChildText(item, "display-text", entry.displayText);
        readChildText(item, "type", entry.type);
        readChildText(item, "status", entry.status);
        readChildText(item, "label", entry.label);
        d.availableMedia.add(entry);
      }
    }
  }

  // 3. host-info
  if (const TiXmlElement* host = SAL::xmlChild(root, "host-info")) {
    readChildText(host, "display-text", info.hostInfo.displayText);
    readChildUri(host, "web-page", info.hostInfo.webPage);
    readUriList(host, "uris", info.hostInfo.uris);
  }

  // 4. conference-state
  if (const TiXmlElement* state = SAL::xmlChild(root, "conference-state")) {
    readChildNumber(state, "user-count", info.conferenceState.userCount);
    readChildText(state, "active", info.conferenceState.active);
    readChildText(state, "locked", info.conferenceState.locked);
  }

  // 5. users, governed by the root's own state attribute.
  const aString rootState = attributeOf(root, "state");
  // A deleted root skips its users element altogether, though the description, host-info and
  // conference-state parts above have still been read.
  if (equalsNoCase(rootState, "deleted")) {
    info.users.removeAll();
  } else {
    if (!equalsNoCase(rootState, "partial")) info.users.removeAll();
    if (const TiXmlElement* users = SAL::xmlChild(root, "users")) {
      for (const TiXmlElement* item = users->FirstChildElement("user"); item;
           item = item->NextSiblingElement("user")) {
        const aString userState = attributeOf(item, "state");
        // Any user that is not partial starts from this blank record, so nothing of the held one
        // carries over.
        ConferenceUserImpl user;
        // A "partial" user amends the held one with what it names (its
        // status stays when only its display text changes, say).
        if (equalsNoCase(userState, "partial")) {
          ConferenceUserImpl key;
          if (const std::string* entity = item->Attribute(std::string("entity")))
            key.entity.parse(entity->data(), int(entity->size()));
          const int held = findConferenceUser(info.users, key.entity);
          // A copy, because the held record is removed below before the amended one is added. A
          // partial user that is not held yet is added with just the fields it names.
          if (held >= 0) user = info.users[held];
        }
        // Reading comes before removing because the entity filled in here is the removal key; a
        // deleted user is read for that purpose too. With A and B held, an update of A leaves the
        // order B, A.
        readUser(item, user);
        removeConferenceUser(info.users, user.entity);
        if (!equalsNoCase(userState, "deleted")) info.users.add(user);
      }
    }
  }
  // Like the users, the sidebars follow the root's attribute, so a root that is not partial
  // empties them even without a sidebars-by-ref element.
  readUriList(root, "sidebars-by-ref", info.sidebarsByRef);
}

bool ConferenceInfoNotifyImpl::setInitialUsers(const SAL::Array<Uri>& recipients,
                                               const SAL::Array<Uri>& ownIdentities) {
  // The description, host-info and held version stay; just the user list starts again.
  m_info.users.removeAll();
  for (const Uri& recipient : recipients) {
    ConferenceUserImpl user;
    user.entity = recipient;
    user.endpoint.entity = recipient.getAddress(true);
    for (const Uri& own : ownIdentities) {
      if (recipient.isEqualAddress(own)) {
        user.yourown = "true";
        break;
      }
    }
    m_info.users.add(user);
  }
  return true;
}

// The user's own state and the endpoint entity stay empty. A later document naming the same entity
// replaces this record or, if partial, amends it.
void ConferenceInfoNotifyImpl::addConnectedUser(const Uri& uri) {
  ConferenceUserImpl user;
  user.entity = uri;
  user.endpoint.status = "connected";
  m_info.users.add(user);
}

// Looks in one direction: a user that only the other conference has is not reported.
void ConferenceInfoNotifyImpl::getChangedUsers(const ConferenceInfo& other, SAL::Array<Uri>& out) const {
  out.removeAll();
  for (const ConferenceUserImpl& user : m_info.users) {
    if (!user.entity.isValid()) continue;
    // A user unknown to the other side compares against empty texts: one that is "connected" here
    // is reported, one with neither status nor disconnection method is not.
    const aString& status = other.getEndpointStatus(user.entity);
    const aString& method = other.getEndpointDisconnectionMethod(user.entity);
    if (user.endpoint.status == status && user.endpoint.disconnectionMethod == method) continue;
    out.add(user.entity);
  }
}

}  // namespace SIP
