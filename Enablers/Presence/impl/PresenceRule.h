#pragma once
// One presence authorization rule of a pres-rules document (RFC 4745 common
// policy, RFC 5025 presence rules, with the OMA extensions): who it applies
// to (the condition), the subscription handling (the action) and what the
// watcher is shown (the transformations); read from and written to XML one
// rule element at a time. The document around the rules belongs to the
// watcher-info manager.
//
// Element and attribute names are read and written in the normalised form
// "<namespace URI>:<local name>" (SAL::XmlNamespaceNormalizer); the writers
// append elements under such names and leave prefixes to the document's
// writer.
//
// Plain values without a lock: the owner serialises access.
#include <cstdint>

#include <tinyxml.h>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/Uri.h"

namespace SIP {

namespace presrulesns {
inline constexpr const char* kCommonPolicy = "urn:ietf:params:xml:ns:common-policy";
inline constexpr const char* kPresRules = "urn:ietf:params:xml:ns:pres-rules";
inline constexpr const char* kOmaCommonPolicy = "urn:oma:xml:xdm:common-policy";
inline constexpr const char* kOmaPresRules = "urn:oma:xml:prs:pres-rules";
// The reserved domain of anonymous SIP URIs (RFC 3323).
inline constexpr const char* kAnonymousDomain = "anonymous.invalid";
}  // namespace presrulesns

// Who a rule applies to.
class PresenceRuleCondition {
 public:
  enum Type : int32_t {
    TYPE_NONE = 0,
    TYPE_IDENTITY = 1,       // one watcher
    TYPE_OTHER_IDENTITY = 2, // the OMA other-identity condition
    TYPE_ANONYMOUS = 3,      // anonymous requests
    TYPE_EXTERNAL_LIST = 4,  // the members of a resource list
  };

  PresenceRuleCondition();

  // The type is set once: true when it is already `type` or still 0.
  bool setType(int type);
  int getType() const { return m_type; }
  // Type 1 with the watcher; whether the URI is valid.
  bool setIdentity(const Uri& uri);
  bool setOtherIdentity() { return setType(TYPE_OTHER_IDENTITY); }
  bool setAnonymous() { return setType(TYPE_ANONYMOUS); }
  // Type 4 with the list's XCAP URI; whether the URI is valid.
  bool setExternalList(const Uri& anchor);
  bool isSet() const { return m_type > 0; }
  const SipUri& getIdentity() const { return m_identity; }
  const HttpUri& getAnchor() const { return m_anchor; }

  // Reads the first child element of <conditions>.
  bool parseCondition(const TiXmlElement* element);
  // Appends <conditions> to the parent; false (nothing written) for type 0.
  bool toXml(TiXmlElement& parent) const;

  // Equal types, then: identities match for 1, anchors match for 4 (or
  // always when "PresenceRules.IgnoreListUrl" is set); 0, 2 and 3 equal.
  bool operator==(const PresenceRuleCondition& other) const;
  bool operator!=(const PresenceRuleCondition& other) const { return !(*this == other); }

 private:
  int32_t m_type = TYPE_NONE;
  SipUri m_identity;
  HttpUri m_anchor;
};

// The sub-handling of a rule.
class PresenceRuleAction {
 public:
  enum Value : int32_t { NONE = 0, ALLOW = 1, BLOCK = 2, CONFIRM = 3, POLITE_BLOCK = 4 };

  bool setAction(int value) {
    m_value = value;
    return true;
  }
  int getAction() const { return m_value; }
  void clear() { m_value = NONE; }
  bool isSet() const { return m_value != NONE; }
  bool operator==(const PresenceRuleAction& other) const { return m_value == other.m_value; }
  bool operator!=(const PresenceRuleAction& other) const { return m_value != other.m_value; }

  // Reads <actions>.
  bool parseAction(const TiXmlElement* actions);
  // Appends <actions>; false (nothing written) when not set.
  bool toXml(TiXmlElement& parent) const;

  // "allow", "block", "confirm", "polite-block"; null otherwise.
  static const char* toText(int value);

 private:
  int32_t m_value = NONE;
};

// What a watcher is shown.
class PresenceRuleTransformations {
 public:
  PresenceRuleTransformations() : m_unknownAttributes(17) {}

  void provideAll();
  void provideNote() { m_hasNote = m_note = 1; }
  void provideStatusIcon() { m_hasStatusIcon = m_statusIcon = 1; }
  void provideActivities() { m_hasActivities = m_activities = 1; }
  void provideWillingness() { m_hasWillingness = m_willingness = 1; }

  // Reads <transformations>.
  bool parseTransformations(const TiXmlElement* element);
  // Appends <transformations> when present; true.
  bool toXml(TiXmlElement& parent) const;

  bool operator==(const PresenceRuleTransformations& other) const;
  bool operator!=(const PresenceRuleTransformations& other) const { return !(*this == other); }

  uint8_t m_present = 0;
  uint8_t m_allServices = 0;
  uint8_t m_allPersons = 0;
  uint8_t m_allAttributes = 0;
  uint8_t m_allDevices = 0;
  uint8_t m_hasNote = 0;
  uint8_t m_hasStatusIcon = 0;
  uint8_t m_hasWillingness = 0;
  uint8_t m_note = 0;
  uint8_t m_statusIcon = 0;
  uint8_t m_willingness = 0;
  uint8_t m_hasActivities = 0;
  uint8_t m_activities = 0;
  // provide-unknown-attribute values keyed by ns ":" name.
  SAL::Map<SAL::aString, bool> m_unknownAttributes;
  // The service ids read under provide-services (compared, not written).
  SAL::Array<SAL::aString> m_serviceIds;
};

class PresenceRule {
 public:
  // Reads one <rule> element; false (and the reason logged) when it cannot
  // be read or is not valid.
  bool parseRule(const TiXmlElement* element);
  // Appends the rule to the parent; false (nothing written) when not valid.
  bool toXml(TiXmlElement& parent) const;
  // A condition type of at least 1 and a set action.
  bool isValid() const { return m_condition.getType() >= 1 && m_action.isSet(); }

  bool operator==(const PresenceRule& other) const;
  bool operator!=(const PresenceRule& other) const { return !(*this == other); }

  SAL::aString m_id;
  PresenceRuleCondition m_condition;
  PresenceRuleAction m_action;
  PresenceRuleTransformations m_transformations;
};

}  // namespace SIP
