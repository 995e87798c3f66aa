// Comparison of presence rules: every part of a rule takes part, texts
// compare exactly, and "not equal" is the negation of "equal".
#include <gtest/gtest.h>

#include <functional>

#include "Enablers/Presence/impl/PresenceRule.h"

namespace {

using namespace SIP;
using SAL::aString;

// A rule with something in every field.
PresenceRule fullRule() {
  PresenceRule rule;
  rule.id = "wp_prs_allow_own";
  rule.conditions.identities.add(aString("sip:bob@example.com"));
  rule.conditions.identities.add(aString("tel:+447700900123"));
  PresenceRuleCondition::Many many;
  many.domain = "example.com";
  many.exceptIds.add(aString("sip:eve@example.com"));
  many.exceptDomains.add(aString("spam.example.com"));
  rule.conditions.many.add(many);
  rule.conditions.sphere = "work";
  PresenceRuleCondition::Validity validity;
  validity.from = "2026-12-01T08:00:00Z";
  validity.until = "2026-12-31T18:00:00Z";
  rule.conditions.validity.add(validity);
  rule.actions = 3;
  rule.transformations.provide = PresenceRuleTransformations::PROVIDE_ACTIVITIES |
                                 PresenceRuleTransformations::PROVIDE_NOTE |
                                 PresenceRuleTransformations::PROVIDE_STATUS_ICON;
  rule.transformations.userInput = PresenceRuleTransformations::USER_INPUT_BARE;
  rule.transformations.services.all = true;
  PresenceRuleTransformations::Selector selector;
  selector.element = "class";
  selector.value = "forfriends";
  rule.transformations.persons.selectors.add(selector);
  selector.element = "deviceID";
  selector.value = "urn:uuid:d27459b7-8213-4395-aa77-ed859a3e5b3a";
  rule.transformations.devices.selectors.add(selector);
  return rule;
}

TEST(PresenceRule, EqualityTakesEveryPartIntoAccount) {
  using Change = std::function<void(PresenceRule&)>;
  struct Case {
    const char* name;
    Change change;
    bool equal;
  } cases[] = {
      {"identical", [](PresenceRule&) {}, true},
      {"empty rules", [](PresenceRule& r) { r = PresenceRule(); }, false},
      // Identifier: length first, then the characters, exactly.
      {"longer id", [](PresenceRule& r) { r.id = "wp_prs_allow_own2"; }, false},
      {"shorter id", [](PresenceRule& r) { r.id = "wp_prs_allow_ow"; }, false},
      {"id of the same length", [](PresenceRule& r) { r.id = "wp_prs_allow_one"; }, false},
      {"id in other case", [](PresenceRule& r) { r.id = "WP_PRS_ALLOW_OWN"; }, false},
      // Conditions.
      {"one identity more", [](PresenceRule& r) { r.conditions.identities.add(aString("sip:carol@example.com")); }, false},
      {"identity differs", [](PresenceRule& r) { r.conditions.identities[1] = "tel:+447700900124"; }, false},
      {"identities reordered",
       [](PresenceRule& r) {
         const aString first = r.conditions.identities[0];
         r.conditions.identities[0] = r.conditions.identities[1];
         r.conditions.identities[1] = first;
       },
       false},
      {"many domain", [](PresenceRule& r) { r.conditions.many[0].domain = "example.org"; }, false},
      {"many except id", [](PresenceRule& r) { r.conditions.many[0].exceptIds.removeAll(); }, false},
      {"many except domain", [](PresenceRule& r) { r.conditions.many[0].exceptDomains[0] = "example.net"; }, false},
      {"sphere", [](PresenceRule& r) { r.conditions.sphere = "home"; }, false},
      {"no sphere", [](PresenceRule& r) { r.conditions.sphere.empty(); }, false},
      {"validity until", [](PresenceRule& r) { r.conditions.validity[0].until = "2027-01-31T18:00:00Z"; }, false},
      {"no validity", [](PresenceRule& r) { r.conditions.validity.removeAll(); }, false},
      // Actions.
      {"actions", [](PresenceRule& r) { r.actions = 0; }, false},
      {"actions high bit", [](PresenceRule& r) { r.actions |= 0x80000000u; }, false},
      // Transformations.
      {"provide flag", [](PresenceRule& r) { r.transformations.provide |= PresenceRuleTransformations::PROVIDE_MOOD; }, false},
      {"user input", [](PresenceRule& r) { r.transformations.userInput = PresenceRuleTransformations::USER_INPUT_FULL; }, false},
      {"services not all", [](PresenceRule& r) { r.transformations.services.all = false; }, false},
      {"person selector value", [](PresenceRule& r) { r.transformations.persons.selectors[0].value = "forwork"; }, false},
      {"device selector element", [](PresenceRule& r) { r.transformations.devices.selectors[0].element = "occurrence-id"; }, false},
      {"no person selectors", [](PresenceRule& r) { r.transformations.persons.selectors.removeAll(); }, false},
      // A rule rebuilt from the same values is equal (no identity shared).
      {"rebuilt", [](PresenceRule& r) { r = fullRule(); }, true},
  };
  const PresenceRule reference = fullRule();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresenceRule other = fullRule();
    c.change(other);
    EXPECT_EQ(reference == other, c.equal);
    EXPECT_EQ(other == reference, c.equal);
    EXPECT_EQ(reference != other, !c.equal);
    EXPECT_EQ(other != reference, !c.equal);
  }
}

TEST(PresenceRule, PartsCompareOnTheirOwn) {
  PresenceRule a = fullRule();
  PresenceRule b = fullRule();
  EXPECT_TRUE(a.conditions == b.conditions);
  EXPECT_TRUE(a.transformations == b.transformations);
  b.conditions.sphere = "home";
  EXPECT_TRUE(a.conditions != b.conditions);
  EXPECT_TRUE(a.transformations == b.transformations);
  b = fullRule();
  b.transformations.persons.all = true;
  EXPECT_TRUE(a.conditions == b.conditions);
  EXPECT_TRUE(a.transformations != b.transformations);
  // Empty parts are equal to each other.
  EXPECT_TRUE(PresenceRuleCondition() == PresenceRuleCondition());
  EXPECT_TRUE(PresenceRuleTransformations() == PresenceRuleTransformations());
  EXPECT_TRUE(PresenceRule() == PresenceRule());
}

}  // namespace
