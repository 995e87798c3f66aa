// Comparison of presence rules and of their parts.
#include "Enablers/Presence/impl/PresenceRule.h"

namespace SIP {

bool PresenceRuleCondition::Many::operator==(const Many& other) const {
  return domain == other.domain && exceptIds == other.exceptIds && exceptDomains == other.exceptDomains;
}

bool PresenceRuleCondition::operator==(const PresenceRuleCondition& other) const {
  return identities == other.identities && many == other.many && sphere == other.sphere &&
         validity == other.validity;
}

bool PresenceRuleTransformations::operator==(const PresenceRuleTransformations& other) const {
  return provide == other.provide && userInput == other.userInput && services == other.services &&
         persons == other.persons && devices == other.devices;
}

bool PresenceRule::operator==(const PresenceRule& other) const {
  // Texts compare their lengths first, then their characters.
  return id == other.id && conditions == other.conditions && actions == other.actions && transformations == other.transformations;
}

}  // namespace SIP
