// The reg-event reader: reginfo documents from NOTIFY bodies applied to the
// list of the user's registered contacts.
#include "SIP/UA/RegInfoNotifyParser.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/XmlNormalizer.h"

// Applies reginfo NOTIFY bodies to m_contacts and reports the differences through virtual hooks.
// onNotify checks the headers, parses the XML, compares the document's version with m_nVersion,
// and hands each contact element that has an id to parseContact, which adds or updates an entry.
// Contacts that a full document leaves out are removed afterwards. The version -1 means that no
// document of this subscription has been applied yet: additions are then not reported one by one,
// and onFullState delivers the whole list at the end. m_callId ties the version count to one
// subscription.
SAL_LOG_CHANNEL(getRegInfoLog, "sip.reginfoparser")

namespace SIP {

namespace {

// The position in each table is the value returned, so the order must stay that of the enums in
// the header: "shortened" is found at 3, which is RegInfoEventShortened.
const char* const kEventNames[] = {"registered", "created",     "refreshed",    "shortened", "expired",
                                   "deactivated", "probation", "unregistered", "rejected"};
const char* const kStateNames[] = {"active", "terminated"};

// Gives the position of the name in the table, compared without case. A null name, as an absent
// attribute yields, and an unlisted name both give the fallback.
int lookUp(const char* const* table, int count, const char* name, int fallback) {
  if (!name) return fallback;
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(table[i], name) == 0) return i;
  }
  return fallback;
}

const char* attribute(const TiXmlElement* element, const char* name) {
  return element ? element->Attribute(name) : nullptr;
}

// An unsigned decimal attribute value (as strtoul reads it).
unsigned long readUnsigned(const char* text) { return text ? std::strtoul(text, nullptr, 10) : 0; }

// The Event header's package name, without its parameters.
aString eventPackage(const aString& value) {
  // For "reg;id=5" the scan stops at the semicolon with end 3, so "reg" is left to compare.
  const char* text = value.c_str();
  int end = 0;
  while (text[end] && text[end] != ';' && text[end] != ' ' && text[end] != '\t') ++end;
  return aString(text, end);
}

// Compares user, host and port and leaves parameters out, so a contact whose parameters differ
// still counts as the same. The ports are compared as getPort gives them, with no default filled
// in.
bool sameContactUri(const Uri& a, const Uri& b) {
  return a.getUser().compareNoCase(b.getUser()) == 0 && a.getHost().compareNoCase(b.getHost()) == 0 &&
         a.getPort() == b.getPort();
}

}  // namespace

int RegInfoContact::eventFromName(const char* name) {
  return lookUp(kEventNames, int(sizeof kEventNames / sizeof kEventNames[0]), name, RegInfoEventUnknown);
}

int RegInfoContact::stateFromName(const char* name) {
  return lookUp(kStateNames, int(sizeof kStateNames / sizeof kStateNames[0]), name, RegInfoStateUnknown);
}

RegInfoNotifyParser::RegInfoNotifyParser() = default;
RegInfoNotifyParser::~RegInfoNotifyParser() = default;

SAL::SmartPtr<RegInfoNotifyParser> RegInfoNotifyParser::create() {
  SAL::SmartPtr<RegInfoNotifyParser> parser;
  parser.attach(new RegInfoNotifyParser);
  return parser;
}

void RegInfoNotifyParser::onSubscribeSuccessful(Subscription* subscription, MessagePtr& response,
                                                MessagePtr& request) {
  (void)subscription;
  const MessagePtr& carrier = response ? response : request;
  if (!carrier) return;
  const aString callId = carrier->getHeader("Call-ID");
  // Versions count within one subscription, which the Call-ID identifies. Under a new Call-ID the
  // old number means nothing, and a first document with version 0 would be dropped as outdated if
  // the number were kept.
  if (!(callId == m_callId)) {
    m_nVersion = -1;
    m_callId = callId;
  }
}

void RegInfoNotifyParser::onSubscribeFailed(Subscription* subscription, MessagePtr& response, MessagePtr& request) {
  (void)subscription;
  (void)response;
  (void)request;
}

void RegInfoNotifyParser::onSubscriptionTerminated(Subscription* subscription, MessagePtr& message) {
  // The last message may carry a document, so it is applied before the version is forgotten. The
  // contacts stay in the list; the next subscription's first document is compared with them.
  onNotify(subscription, message);
  m_nVersion = -1;
}

void RegInfoNotifyParser::onRLSNotify(Subscription* subscription, const Uri& entity, const SimpleMessage& part) {
  (void)subscription;
  (void)entity;
  (void)part;
}

void RegInfoNotifyParser::onFullState(SAL::Array<RegInfoContact>& contacts) { (void)contacts; }
void RegInfoNotifyParser::onContactAdded(RegInfoContact& contact) { (void)contact; }
void RegInfoNotifyParser::onContactRemoved(RegInfoContact& contact) { (void)contact; }
void RegInfoNotifyParser::onBindingEvent(RegInfoContact& contact, int oldState) {
  (void)contact;
  (void)oldState;
}

void RegInfoNotifyParser::onNotify(Subscription* subscription, MessagePtr& notify) {
  (void)subscription;
  if (!notify || !notify->hasHeader("Content-Type")) return;
  if (!notify->hasHeader("Event") || eventPackage(notify->getHeader("Event")).compareNoCase("reg") != 0) {
    SAL_LOG_WARN(getRegInfoLog, "%s(): Event in NOTIFY was not reg. aborting", "RegInfoNotifyParser::onNotify");
    return;
  }
  if (!notify->getContentType().isType("application/reginfo+xml")) {
    SAL_LOG_WARN(getRegInfoLog, "%s(): Content-type in NOTIFY was not application/reginfo+xml. aborting",
                 "RegInfoNotifyParser::onNotify");
    return;
  }

  // A peer's document: size, depth and attribute limits; no external
  // entities are ever fetched or expanded.
  TiXmlDocument doc;
  aString error;
  const aString& body = notify->getDecodedBody();
  if (!SAL::parseXmlDocument(doc, body, &error)) {
    SAL_LOG_WARN(getRegInfoLog, "%s(): Couldn't parse XML body of NOTIFY: %s at line %d col %d",
                 "RegInfoNotifyParser::onNotify", error.c_str(), doc.ErrorRow() + 1, doc.ErrorCol() + 1);
    return;
  }
  const TiXmlElement* root = doc.RootElement();
  const char* versionText = attribute(root, "version");
  if (!versionText) {
    SAL_LOG_WARN(getRegInfoLog, "%s(): NOTIFY contained a document without version. aborting",
                 "RegInfoNotifyParser::onNotify");
    return;
  }
  const unsigned int version = unsigned(readUnsigned(versionText));
  const aString callId = notify->getHeader("Call-ID");
  // A number that is not higher has two readings. Under the same Call-ID it is a repeated or late
  // document and is dropped: with version 4 applied, another 4 or a 3 changes nothing. Under
  // another Call-ID it is a new subscription counting afresh, so the document is accepted as a
  // first one.
  if (m_nVersion != -1 && version <= unsigned(m_nVersion)) {
    if (callId == m_callId) {
      SAL_LOG_DEBUG(getRegInfoLog,
                    "%s(): NOTIFY contained a document older or equal version (doc version=%u our version=%u). "
                    "aborting",
                    "RegInfoNotifyParser::onNotify", version, unsigned(m_nVersion));
      return;
    }
    m_callId = callId;
    SAL_LOG_INFO(getRegInfoLog, "%s(): Call-ID changed; this is a new subscription.  Resetting version to -1",
                 "RegInfoNotifyParser::onNotify");
    m_nVersion = -1;
  }

  const TiXmlElement* registration = SAL::xmlChild(root, "registration");
  if (!registration) {
    SAL_LOG_DEBUG(getRegInfoLog, "%s(): NOTIFY contained a document with no <registration> tag. aborting",
                  "RegInfoNotifyParser::onNotify");
    return;
  }

  // Contact ids are strings (kamailio writes "0x7f..."): contacts are told
  // apart by the id as written, never by its leading digits.
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, int> index;  // id to position in m_contacts
  // The positions stay valid through the loop below because parseContact appends to m_contacts and
  // removes nothing.
  for (int i = 0; i < m_contacts.size(); ++i) index.emplace(m_contacts[i].m_id.c_str(), i);
  for (const TiXmlElement* contact = registration->FirstChildElement("contact"); contact;
       contact = contact->NextSiblingElement("contact")) {
    const char* idText = attribute(contact, "id");
    if (!idText) {
      SAL_LOG_WARN(getRegInfoLog, "%s(): NOTIFY contained a <contact> with no 'id' attribute. skipping",
                   "RegInfoNotifyParser::onNotify");
      continue;
    }
    // The id is noted before the contact is examined. A contact that parseContact then skips, for
    // instance for a URI that differs, is still listed by the registrar and must not be removed as
    // omitted.
    seen.insert(idText);
    parseContact(contact, idText, index);
  }

  // A full document lists every contact: the ones it omits are gone. A
  // partial one lists only what changed and removes nothing.
  const char* state = attribute(root, "state");
  // A document without a state attribute is treated as full.
  const bool partial = state && strcasecmp(state, "partial") == 0;
  if (!partial) {
    SAL::Array<RegInfoContact> kept;
    bool removed = false;
    for (int i = 0; i < m_contacts.size(); ++i) {
      if (seen.count(m_contacts[i].m_id.c_str())) {
        kept.add(m_contacts[i]);
        continue;
      }
      // The hook runs while the contact is still in m_contacts; the shortened list is swapped in
      // after the loop, so the positions being walked do not shift.
      onContactRemoved(m_contacts[i]);
      removed = true;
    }
    if (removed) m_contacts.swap(kept);
  }
  // Must come before the version is stored, since -1 is what marks the first document. Documents
  // that returned early above have left the version as it was.
  if (m_nVersion == -1) onFullState(m_contacts);
  m_nVersion = int(version);
}

void RegInfoNotifyParser::parseContact(const TiXmlElement* element, const char* id,
                                       std::unordered_map<std::string, int>& index) {
  const TiXmlElement* uriElement = SAL::xmlChild(element, "uri");
  const int event = RegInfoContact::eventFromName(attribute(element, "event"));
  const int state = RegInfoContact::stateFromName(attribute(element, "state"));
  const auto found = index.find(id);
  // An unknown id makes a new entry, whatever its state. A contact reported as terminated is
  // stored too, and stays until a full document omits it.
  if (found == index.end()) {
    RegInfoContact contact;
    contact.m_uri.setScheme("sip");
    contact.m_nEvent = event;
    contact.m_nState = state;
    const char* expires = attribute(element, "expires");
    contact.m_nExpires = expires ? int(std::strtol(expires, nullptr, 10)) : -1;
    if (uriElement) contact.m_uri.parse(SAL::xmlElementText(uriElement));
    contact.m_params.removeAll();
    for (const TiXmlElement* param = element->FirstChildElement("unknown-param"); param;
         param = param->NextSiblingElement("unknown-param")) {
      const char* name = attribute(param, "name");
      contact.m_params[aString(name ? name : "")] = SAL::xmlElementText(param);
    }
    contact.m_nId = unsigned(readUnsigned(id));
    contact.m_id = id;
    const int position = m_contacts.add(contact);
    if (position < 0) return;
    // Entering the new contact in the index lets a second element with the same id in this
    // document update the entry instead of adding a twin.
    index.emplace(id, position);
    if (m_nVersion != -1) onContactAdded(m_contacts[m_contacts.size() - 1]);
    return;
  }

  RegInfoContact& known = m_contacts[found->second];
  SipUri theirs;
  if (uriElement) theirs.parse(SAL::xmlElementText(uriElement));
  // A known id must come with the URI it was first reported with. If the element is missing or
  // names another contact, the stored entry stays unchanged.
  if (!uriElement || !sameContactUri(theirs, known.m_uri)) {
    SAL_LOG_WARN(getRegInfoLog,
                 "%s(): NOTIFY contained a contact with id='%s' but URIs are not equal. skipping. their uri='%s' "
                 "our uri='%s'",
                 "RegInfoNotifyParser::parseContact", attribute(element, "id"),
                 uriElement ? SAL::xmlElementText(uriElement).c_str() : "", known.m_uri.getUriText().c_str());
    return;
  }
  // The old values are kept so that the hook fires on a real change and can be told the former
  // state. A second "refreshed" for an active contact updates the expiry but calls no hook.
  const int oldState = known.m_nState;
  const int oldEvent = known.m_nEvent;
  known.m_nState = state;
  known.m_nEvent = event;
  // A refresh or a shortening carries the remaining time: keep it current.
  if (const char* expires = attribute(element, "expires")) known.m_nExpires = int(std::strtol(expires, nullptr, 10));
  if (oldState != state || oldEvent != event) onBindingEvent(known, oldState);
}

}  // namespace SIP
