// Presence authorization rules: reading, writing and comparing one rule.
#include "Enablers/Presence/impl/PresenceRule.h"

#include <cstring>
#include <string>

#include "Enablers/Presence/impl/PresenceTuple.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"

// Converts an authorization rule between a TinyXML tree and a PresenceRule, and tells whether two
// rules are equal. PresenceRule takes the id itself and leaves the rest to its three parts: the
// condition (whom it applies to), the action (how the subscription is handled) and the
// transformations (what is shown). Parsing is strict: the first part that refuses its element
// makes the whole rule fail, and the members filled before that keep their values, so a rule is
// usable only after parseRule returned true. Writing takes the same parts in the same sequence.
SAL_LOG_CHANNEL(getRuleLog, "sip.presence.rule")
SAL_LOG_CHANNEL(getConditionLog, "sip.presence.rule.condition")
SAL_LOG_CHANNEL(getActionLog, "sip.presence.rule.action")
SAL_LOG_CHANNEL(getXformsLog, "sip.presence.rule.xforms")

namespace SIP {

namespace {

// Element names are compared in full, as namespace, colon and local name: the "rule" element of
// the common-policy namespace is "urn:ietf:params:xml:ns:common-policy:rule". A tree that still
// carries prefixes such as "cp:rule" matches none of these. The toXml methods put the same full
// names into the tree they build.
const char* const kRule = "urn:ietf:params:xml:ns:common-policy:rule";
const char* const kConditions = "urn:ietf:params:xml:ns:common-policy:conditions";
const char* const kIdentity = "urn:ietf:params:xml:ns:common-policy:identity";
const char* const kOne = "urn:ietf:params:xml:ns:common-policy:one";
const char* const kMany = "urn:ietf:params:xml:ns:common-policy:many";
const char* const kActions = "urn:ietf:params:xml:ns:common-policy:actions";
const char* const kTransformations = "urn:ietf:params:xml:ns:common-policy:transformations";
const char* const kOtherIdentity = "urn:oma:xml:xdm:common-policy:other-identity";
const char* const kAnonymousRequest = "urn:oma:xml:xdm:common-policy:anonymous-request";
const char* const kExternalList = "urn:oma:xml:xdm:common-policy:external-list";
const char* const kOmaEntry = "urn:oma:xml:xdm:common-policy:entry";
const char* const kIdAttr = "urn:ietf:params:xml:ns:pres-rules:id";
const char* const kDomainAttr = "urn:ietf:params:xml:ns:pres-rules:domain";
const char* const kAncAttr = "urn:ietf:params:xml:ns:pres-rules:anc";
const char* const kNsAttr = "urn:ietf:params:xml:ns:pres-rules:ns";
const char* const kNameAttr = "urn:ietf:params:xml:ns:pres-rules:name";
const char* const kSubHandling = "urn:ietf:params:xml:ns:pres-rules:sub-handling";
const char* const kProvideServices = "urn:ietf:params:xml:ns:pres-rules:provide-services";
const char* const kAllServices = "urn:ietf:params:xml:ns:pres-rules:all-services";
const char* const kServiceId = "urn:oma:xml:prs:pres-rules:service-id";
const char* const kProvidePersons = "urn:ietf:params:xml:ns:pres-rules:provide-persons";
const char* const kAllPersons = "urn:ietf:params:xml:ns:pres-rules:all-persons";
const char* const kProvideDevices = "urn:ietf:params:xml:ns:pres-rules:provide-devices";
const char* const kAllDevices = "urn:ietf:params:xml:ns:pres-rules:all-devices";
const char* const kProvideAllAttributes = "urn:ietf:params:xml:ns:pres-rules:provide-all-attributes";
const char* const kProvideNote = "urn:ietf:params:xml:ns:pres-rules:provide-note";
const char* const kProvideStatusIcon = "urn:ietf:params:xml:ns:pres-rules:provide-status-icon";
const char* const kProvideActivities = "urn:ietf:params:xml:ns:pres-rules:provide-activities";
const char* const kProvideWillingness = "urn:oma:xml:prs:pres-rules:provide-willingness";
const char* const kProvideUnknownAttribute = "urn:ietf:params:xml:ns:pres-rules:provide-unknown-attribute";

// Chooses between two spellings of the anonymous condition, and is on unless configured as 0.
// Parsing and writing both ask it, and each accepts or produces only the spelling in force, so a
// document written under one setting is refused under the other.
bool anonymousWorkaround() { return SAL::ConfigurationStore::getInt("PresenceRules.AnonymousRequestWorkaround", 1) != 0; }

// The attribute in the pres-rules namespace, else the bare one, else the
// one under whichever default namespace the writer chose.
const char* presRulesAttribute(const TiXmlElement& element, const char* qualified, const char* bare) {
  return presencexml::unprefixedAttribute(element, qualified, bare);
}

// The element's first child when it is a text node with a value, else null.
const char* firstText(const TiXmlElement& element) {
  // Only the first child counts: an element or an XML comment in front of the text gives null. The
  // returned pointer belongs to the text node and lasts no longer than the tree does.
  const TiXmlNode* first = element.FirstChild();
  const TiXmlText* text = first ? first->ToText() : nullptr;
  if (!text || text->ValueStr().empty()) return nullptr;
  return text->Value();
}

// A true/false first child text (any letter case): 1 true, 0 false, -1 neither.
int boolText(const TiXmlElement& element) {
  // Three results are needed so that callers can refuse a missing or misspelt value instead of
  // taking it for false. "TRUE" gives 1, "False" gives 0, "yes" or an empty element gives -1.
  const char* text = firstText(element);
  if (!text) return -1;
  if (strcasecmp(text, "true") == 0) return 1;
  if (strcasecmp(text, "false") == 0) return 0;
  return -1;
}

// The parent takes ownership through LinkEndChild and deletes the element with itself; the
// returned pointer is for filling the element in and must not be deleted.
TiXmlElement* addElement(TiXmlNode& parent, const char* name) {
  auto* element = new TiXmlElement(name);
  parent.LinkEndChild(element);
  return element;
}

}  // namespace

// ---- condition ------------------------------------------------------------------------

PresenceRuleCondition::PresenceRuleCondition() = default;

// A condition gets its type once. Repeating the same type passes, a different one is refused and
// the first stays, which is how an identity that mixes "one" with an anonymous "many" is turned
// down.
bool PresenceRuleCondition::setType(int type) {
  if (m_type == type || m_type == TYPE_NONE) {
    m_type = type;
    return true;
  }
  SAL::logTimed(getConditionLog, SAL::LOG_WARN, "PresenceRuleCondition::setType(): Type is already '%d', cannot change to '%d'",
                m_type, type);
  return false;
}

// The type is claimed first, so a condition of another type keeps its data. The URI is stored
// before it is checked: after false for an invalid URI, the type and that URI are both set.
bool PresenceRuleCondition::setIdentity(const Uri& uri) {
  if (!setType(TYPE_IDENTITY)) return false;
  m_identity = uri;
  return m_identity.isValid();
}

// Works as setIdentity does: refused without change on a condition of another type, while an
// invalid anchor gives false but stays stored.
bool PresenceRuleCondition::setExternalList(const Uri& anchor) {
  if (!setType(TYPE_EXTERNAL_LIST)) return false;
  m_anchor = anchor;
  return m_anchor.isValid();
}

// Takes the single child of the "conditions" element, not that element itself, and branches on its
// full name. Null is accepted and gives false, which parseRule relies on for an empty
// "conditions".
bool PresenceRuleCondition::parseCondition(const TiXmlElement* element) {
  if (!element) return false;
  const std::string& tag = element->ValueStr();
  if (tag == kIdentity) {
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
      const std::string& name = child->ValueStr();
      if (name == kOne) {
        if (!setType(TYPE_IDENTITY)) return false;
        const char* id = presRulesAttribute(*child, kIdAttr, "id");
        if (!id) {
          SAL::logTimed(getConditionLog, SAL::LOG_WARN,
                        "PresenceRuleCondition::parseCondition(): Missing attribute 'id' for element 'one'");
          return false;
        }
        m_identity = SipUri(id);
        if (!m_identity.isValid()) {
          SAL::logTimed(getConditionLog, SAL::LOG_WARN, "PresenceRuleCondition::parseCondition(): Uri '%s' is not valid", id);
          return false;
        }
        continue;
      }
      // With the workaround on, an anonymous watcher is spelt as a "many" with the anonymous
      // domain. Any other "many" falls through to the refusal below, as does one with child
      // elements, since an "except" inside it would narrow whom it matches.
      if (name == kMany && anonymousWorkaround()) {
        const char* domain = presRulesAttribute(*child, kDomainAttr, "domain");
        if (!child->FirstChildElement() && domain && std::strcmp(domain, presrulesns::kAnonymousDomain) == 0) {
          if (!setType(TYPE_ANONYMOUS)) return false;
          continue;
        }
      }
      SAL::logTimed(getConditionLog, SAL::LOG_WARN, "PresenceRuleCondition::parseCondition(): Unexpected element '%s'",
                    name.c_str());
      return false;
    }
    // An identity without child elements sets no type, so a fresh condition is refused here rather
    // than accepted as one that matches nobody in particular.
    return m_type != TYPE_NONE;
  }
  if (tag == kOtherIdentity) {
    if (!setType(TYPE_OTHER_IDENTITY)) return false;
    // FirstChild sees text and XML comments as well as elements, so the element has to be entirely
    // empty.
    if (element->FirstChild()) {
      SAL::logTimed(getConditionLog, SAL::LOG_WARN, "PresenceRuleCondition::parseCondition(): 'other-identity' element has children");
      return false;
    }
    return true;
  }
  if (tag == kAnonymousRequest) {
    // The counterpart of the "many" test above: this spelling is valid only with the workaround
    // off, so exactly one of the two is accepted at a time.
    if (anonymousWorkaround()) {
      SAL::logTimed(getConditionLog, SAL::LOG_ERROR,
                    "Element anonymous-request is invalid with config PresenceRules.AnonymousRequestWorkaround");
      return false;
    }
    if (!setType(TYPE_ANONYMOUS)) return false;
    if (element->FirstChild()) {
      SAL::logTimed(getConditionLog, SAL::LOG_WARN,
                    "PresenceRuleCondition::parseCondition(): 'anonymous-request' element has children");
      return false;
    }
    return true;
  }
  if (tag == kExternalList) {
    if (!setType(TYPE_EXTERNAL_LIST)) return false;
    // The anchor sits on an "entry" inside the list element. A missing entry and a missing
    // attribute both end as a null anchor and share one refusal.
    const TiXmlElement* entry = element->FirstChildElement(kOmaEntry);
    const char* anchor = entry ? presRulesAttribute(*entry, kAncAttr, "anc") : nullptr;
    if (!anchor) {
      SAL::logTimed(getConditionLog, SAL::LOG_WARN,
                    "PresenceRuleCondition::parseCondition(): Missing 'entry' element or 'anc' attribute");
      return false;
    }
    m_anchor.setFromUrl(SAL::aString(anchor));
    return m_type != TYPE_NONE;
  }
  SAL::logTimed(getConditionLog, SAL::LOG_WARN, "PresenceRuleCondition::parseCondition(): unknown element '%s'", tag.c_str());
  return false;
}

bool PresenceRuleCondition::toXml(TiXmlElement& parent) const {
  // Checked before anything is added, so a condition without a type leaves the parent untouched.
  // Otherwise "conditions" gets exactly one child, the number parseRule accepts.
  if (m_type == TYPE_NONE) return false;
  TiXmlElement* conditions = addElement(parent, kConditions);
  switch (m_type) {
    case TYPE_IDENTITY: {
      TiXmlElement* one = addElement(*addElement(*conditions, kIdentity), kOne);
      one->SetAttribute("id", m_identity.getAddress(true).c_str());
      break;
    }
    case TYPE_OTHER_IDENTITY:
      addElement(*conditions, kOtherIdentity);
      break;
    case TYPE_ANONYMOUS:
      // Must follow the same setting as parseCondition, or the rules written here could not be
      // read back.
      if (anonymousWorkaround()) {
        TiXmlElement* many = addElement(*addElement(*conditions, kIdentity), kMany);
        many->SetAttribute(kDomainAttr, presrulesns::kAnonymousDomain);
      } else {
        addElement(*conditions, kAnonymousRequest);
      }
      break;
    case TYPE_EXTERNAL_LIST: {
      TiXmlElement* entry = addElement(*addElement(*conditions, kExternalList), kOmaEntry);
      entry->SetAttribute(kAncAttr, m_anchor.getEncodedUrl().c_str());
      break;
    }
    default:
      break;
  }
  return true;
}

bool PresenceRuleCondition::operator==(const PresenceRuleCondition& other) const {
  if (m_type != other.m_type) return false;
  // Reached only with equal types. Types that carry no data are then equal at once; the others
  // compare their URI with matches() rather than as text.
  switch (m_type) {
    case TYPE_NONE:
    case TYPE_OTHER_IDENTITY:
    case TYPE_ANONYMOUS:
      return true;
    case TYPE_IDENTITY:
      return m_identity.matches(other.m_identity);
    case TYPE_EXTERNAL_LIST:
      // With IgnoreListUrl set to anything but 0, two external-list conditions are equal whatever
      // their anchors. The setting is looked up only when the anchors do not match.
      return m_anchor.matches(other.m_anchor) || SAL::ConfigurationStore::getInt("PresenceRules.IgnoreListUrl", 0) != 0;
    default:
      return false;
  }
}

// ---- action ------------------------------------------------------------------------------

const char* PresenceRuleAction::toText(int value) {
  // Serves both directions: toXml writes these texts and parseAction searches them. NONE and
  // values outside the enum give null, which callers must not pass on as a string.
  switch (value) {
    case ALLOW: return "allow";
    case BLOCK: return "block";
    case CONFIRM: return "confirm";
    case POLITE_BLOCK: return "polite-block";
    default: return nullptr;
  }
}

// Expects exactly one child element, "sub-handling", and an action known by name. An unknown text
// is refused, not replaced by a default, so a rule cannot end up granting or blocking something
// its document did not say.
bool PresenceRuleAction::parseAction(const TiXmlElement* actions) {
  if (!actions) {
    SAL::logTimed(getActionLog, SAL::LOG_WARN, "PresenceRuleAction::parseAction(): Missing 'actions' element");
    return false;
  }
  const TiXmlElement* sub = actions->FirstChildElement();
  if (!sub) {
    SAL::logTimed(getActionLog, SAL::LOG_WARN, "PresenceRuleAction::parseAction(): Missing 'sub-handling' element");
    return false;
  }
  if (sub->ValueStr() != kSubHandling) {
    SAL::logTimed(getActionLog, SAL::LOG_WARN, "PresenceRuleAction::parseAction(): Unexpected '%s' element", sub->Value());
    return false;
  }
  const char* text = firstText(*sub);
  if (!text) {
    SAL::logTimed(getActionLog, SAL::LOG_WARN, "PresenceRuleAction::parseAction(): Missing 'sub-handling' value");
    return false;
  }
  int value = NONE;
  // Walks the enum from ALLOW to POLITE_BLOCK, so each value in that range needs a text in toText,
  // or strcasecmp would be given null. For "Polite-Block" the earlier candidates fail and the last
  // one matches, letter case ignored.
  for (int candidate = ALLOW; candidate <= POLITE_BLOCK; ++candidate)
    if (strcasecmp(text, toText(candidate)) == 0) value = candidate;
  if (value == NONE) {
    SAL::logTimed(getActionLog, SAL::LOG_WARN, "PresenceRuleAction::parseAction(): Unknown 'sub-handling' value '%s'", text);
    return false;
  }
  // Stored only once the text is recognised; the refusals above leave the old value. The check for
  // a further element comes after, so that refusal leaves the new value in place.
  m_value = value;
  if (sub->NextSiblingElement()) {
    SAL::logTimed(getActionLog, SAL::LOG_WARN,
                  "PresenceRuleAction::parseAction(): Unexpected additional element after 'sub-handling'");
    return false;
  }
  return true;
}

bool PresenceRuleAction::toXml(TiXmlElement& parent) const {
  if (m_value == NONE) return false;
  TiXmlElement* sub = addElement(*addElement(parent, kActions), kSubHandling);
  const char* text = toText(m_value);
  SAL_ASSERT_MSG(text != nullptr, "m_value >= 1 && m_value <= 4");
  // Keeps a null text out of the TiXmlText constructor should execution continue past the
  // assertion. The parent element owns the new text node.
  if (text) sub->LinkEndChild(new TiXmlText(text));
  return true;
}

// ---- transformations -------------------------------------------------------------------

void PresenceRuleTransformations::provideAll() {
  // m_present has to be set with the others, because toXml writes nothing at all without it.
  m_present = m_allServices = m_allPersons = m_allAttributes = m_allDevices = 1;
}

// Adds to what the object already holds and clears nothing, so it is meant for a fresh object.
// Unsupported elements are refused rather than skipped, and m_present is set only at the end,
// after all children were accepted.
bool PresenceRuleTransformations::parseTransformations(const TiXmlElement* element) {
  if (!element) return false;
  for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    const std::string& name = child->ValueStr();
    if (name == kProvideServices) {
      for (const TiXmlElement* item = child->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (item->ValueStr() == kAllServices) {
          m_allServices = 1;
        } else if (item->ValueStr() == kServiceId) {
          const char* text = firstText(*item);
          if (!text) {
            SAL::logTimed(getXformsLog, SAL::LOG_WARN,
                          "PresenceRuleTransformations::parseTransformations(): Missing body to 'service-id' element "
                          "inside 'provide-services'");
            return false;
          }
          m_serviceIds.add(SAL::aString(text));
        } else {
          SAL::logTimed(getXformsLog, SAL::LOG_WARN, "PresenceRuleTransformations::parseTransformations(): Unsupported element '%s'",
                        item->Value());
          return false;
        }
      }
    } else if (name == kProvidePersons || name == kProvideDevices) {
      // Persons and devices share one form and differ only in the child name they allow and the
      // flag they set. An empty "provide-persons" is accepted and leaves m_allPersons as it was.
      const bool persons = name == kProvidePersons;
      for (const TiXmlElement* item = child->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (item->ValueStr() != (persons ? kAllPersons : kAllDevices)) {
          SAL::logTimed(getXformsLog, SAL::LOG_WARN,
                        persons ? "PresenceRuleTransformations::parseTransformations(): Unsupported element '%s' inside 'provide-persons'"
                                : "PresenceRuleTransformations::parseTransformations(): Unsupported element '%s' inside 'provide-devices'",
                        item->Value());
          return false;
        }
        if (persons) m_allPersons = 1;
        else m_allDevices = 1;
      }
    } else if (name == kProvideAllAttributes) {
      m_allAttributes = 1;
    } else if (name == kProvideNote || name == kProvideStatusIcon || name == kProvideActivities ||
               name == kProvideWillingness) {
      const int value = boolText(*child);
      if (value < 0) {
        SAL::logTimed(getXformsLog, SAL::LOG_WARN,
                      "PresenceRuleTransformations::parseTransformations(): '%s' should have a true/false child text node",
                      name.c_str());
        return false;
      }
      // Each permission is a pair, whether it was given and its value, so an explicit false
      // differs from an absent one. "FALSE" in "provide-note" gives m_hasNote 1 and m_note 0, and
      // toXml writes "false"; without the element nothing is written. The comma operator keeps
      // both assignments in one statement of the else chain.
      if (name == kProvideNote) m_hasNote = 1, m_note = uint8_t(value);
      else if (name == kProvideStatusIcon) m_hasStatusIcon = 1, m_statusIcon = uint8_t(value);
      else if (name == kProvideActivities) m_hasActivities = 1, m_activities = uint8_t(value);
      else m_hasWillingness = 1, m_willingness = uint8_t(value);
    } else if (name == kProvideUnknownAttribute) {
      const char* ns = presRulesAttribute(*child, kNsAttr, "ns");
      const char* attributeName = presRulesAttribute(*child, kNameAttr, "name");
      const int value = boolText(*child);
      if (!ns || !*ns || !attributeName || !*attributeName || value < 0) {
        SAL::logTimed(getXformsLog, SAL::LOG_WARN,
                      "PresenceRuleTransformations::parseTransformations(): '%s' should have 'ns' and 'name' attributes, and "
                      "a true/false child text node",
                      name.c_str());
        return false;
      }
      // Namespace and name are joined into one map key: ns "urn:example:x" and name "mood" become
      // "urn:example:x:mood". toXml takes the key apart again, so both places must agree on the
      // separator.
      SAL::aString key(ns);
      key += ":";
      key += attributeName;
      m_unknownAttributes.setAt(key, value != 0);
    } else {
      SAL::logTimed(getXformsLog, SAL::LOG_WARN,
                    "PresenceRuleTransformations::parseTransformations(): Unsupported element '%s' inside 'transformations'",
                    name.c_str());
      return false;
    }
  }
  // Set for an empty "transformations" element too. Such a rule writes the empty element again and
  // is not equal to a rule without one.
  m_present = 1;
  return true;
}

bool PresenceRuleTransformations::toXml(TiXmlElement& parent) const {
  // Transformations are optional, so their absence counts as success and adds no element.
  if (!m_present) return true;
  TiXmlElement* element = addElement(parent, kTransformations);
  if (m_allServices) addElement(*addElement(*element, kProvideServices), kAllServices);
  if (m_allPersons) addElement(*addElement(*element, kProvidePersons), kAllPersons);
  // Permission for all attributes stands in for the single ones: when it is set, the note, icon,
  // activities, willingness and unknown-attribute permissions are not written, even if they hold
  // values.
  if (m_allAttributes) {
    addElement(*element, kProvideAllAttributes);
  } else {
    auto addFlag = [element](const char* name, uint8_t value) {
      SAL::xmlAddTextElement(*element, name, SAL::aString(value ? "true" : "false"));
    };
    if (m_hasNote) addFlag(kProvideNote, m_note);
    if (m_hasStatusIcon) addFlag(kProvideStatusIcon, m_statusIcon);
    if (m_hasActivities) addFlag(kProvideActivities, m_activities);
    if (m_hasWillingness) addFlag(kProvideWillingness, m_willingness);
    for (auto* node = m_unknownAttributes.getStartPosition(); node; node = m_unknownAttributes.getNext(node)) {
      TiXmlElement* unknown = SAL::xmlAddTextElement(*element, kProvideUnknownAttribute,
                                                     SAL::aString(node->value ? "true" : "false"));
      const char* key = node->key.c_str();
      // The last colon is the separator, because the namespace has colons of its own. In
      // "urn:example:x:mood" it is at offset 13, which gives ns "urn:example:x" and name "mood".
      // This works as long as the name itself contains no colon.
      const char* colon = std::strrchr(key, ':');
      if (colon) {
        unknown->SetAttribute("ns", std::string(key, size_t(colon - key)));
        unknown->SetAttribute("name", colon + 1);
      } else {
        // parseTransformations puts a colon into every key it stores, so this branch serves only
        // keys that came from elsewhere.
        unknown->SetAttribute("name", key);
      }
    }
  }
  if (m_allDevices) addElement(*addElement(*element, kProvideDevices), kAllDevices);
  return true;
}

bool PresenceRuleTransformations::operator==(const PresenceRuleTransformations& other) const {
  if (m_present != other.m_present || m_allServices != other.m_allServices || m_allPersons != other.m_allPersons ||
      m_allAttributes != other.m_allAttributes || m_allDevices != other.m_allDevices)
    return false;
  if (m_serviceIds.getSize() != other.m_serviceIds.getSize()) return false;
  // Compared position by position: the same service ids in a different order make the
  // transformations unequal.
  for (int i = 0; i < m_serviceIds.getSize(); ++i)
    if (m_serviceIds[i].compare(other.m_serviceIds[i]) != 0) return false;
  if (m_hasNote != other.m_hasNote || m_note != other.m_note || m_hasStatusIcon != other.m_hasStatusIcon ||
      m_statusIcon != other.m_statusIcon || m_hasActivities != other.m_hasActivities ||
      m_activities != other.m_activities || m_hasWillingness != other.m_hasWillingness ||
      m_willingness != other.m_willingness)
    return false;
  // Keys are unique within a map, so with equal counts it is enough to find each entry of this map
  // in the other with the same value; the reverse search is not needed. Unlike the service ids,
  // their order does not matter.
  if (m_unknownAttributes.getCount() != other.m_unknownAttributes.getCount()) return false;
  for (auto* node = m_unknownAttributes.getStartPosition(); node; node = m_unknownAttributes.getNext(node)) {
    bool value = false;
    if (!other.m_unknownAttributes.lookup(node->key, value) || value != node->value) return false;
  }
  return true;
}

// ---- rule ---------------------------------------------------------------------------------

bool PresenceRule::parseRule(const TiXmlElement* element) {
  if (!element) return false;
  const char* id = presRulesAttribute(*element, kIdAttr, "id");
  if (!id) {
    SAL::logTimed(getRuleLog, SAL::LOG_WARN, "PresenceRule::parseRule(): Missing 'id' attribute");
    return false;
  }
  m_id = id;
  const TiXmlElement* conditions = element->FirstChildElement(kConditions);
  if (!conditions) {
    SAL::logTimed(getRuleLog, SAL::LOG_WARN, "PresenceRule::parseRule(): Missing 'conditions' element");
    return false;
  }
  const TiXmlElement* condition = conditions->FirstChildElement();
  // An empty "conditions" gives a null condition, which parseCondition refuses. That is why the
  // pointer can be used without a test just below.
  if (!m_condition.parseCondition(condition)) {
    SAL::logTimed(getRuleLog, SAL::LOG_WARN, "PresenceRule::parseRule(): Error parsing condition");
    return false;
  }
  // In common policy all conditions of a rule must hold together. Dropping the second one would
  // make the rule apply to more watchers than its document says, so the rule is refused.
  if (condition->NextSiblingElement()) {
    SAL::logTimed(getRuleLog, SAL::LOG_WARN, "PresenceRule::parseRule(): Multiple conditions are not supported");
    return false;
  }
  // A missing "actions" element arrives as null, and parseAction logs and refuses it.
  if (!m_action.parseAction(element->FirstChildElement(kActions))) return false;
  // The one part that may be absent; the transformations then stay as they were.
  if (const TiXmlElement* transformations = element->FirstChildElement(kTransformations)) {
    if (!m_transformations.parseTransformations(transformations)) return false;
  }
  return isValid();
}

bool PresenceRule::toXml(TiXmlElement& parent) const {
  // Tested before the rule element is added, so an invalid rule leaves the parent without a
  // half-written child.
  if (!isValid()) return false;
  TiXmlElement* rule = addElement(parent, kRule);
  rule->SetAttribute("id", m_id.c_str());
  // Conditions, actions, transformations is the sequence the common-policy schema prescribes.
  // parseRule finds the parts by name and would not notice a change here, but a server that
  // validates documents could.
  m_condition.toXml(*rule);
  m_action.toXml(*rule);
  m_transformations.toXml(*rule);
  return true;
}

bool PresenceRule::operator==(const PresenceRule& other) const {
  // The id is part of equality: two rules that grant the same to the same watcher under different
  // ids are not equal. It is compared first, which spares the costlier comparison of the parts
  // when ids differ.
  return m_id.getLength() == other.m_id.getLength() && m_id.compare(other.m_id) == 0 &&
         m_condition == other.m_condition && m_action == other.m_action && m_transformations == other.m_transformations;
}

}  // namespace SIP
