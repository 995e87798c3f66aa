// Presence authorization rules: reading single rule elements (each refusal
// with its reason), writing them under both settings of the anonymous
// workaround, and the exact comparison the watcher-info manager relies on.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/Presence/impl/PresenceRule.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using presencetest::Received;
using presencetest::str;

// Pres-rules is declared twice, as the default and as "pr", so elements may be written either way.
// The second prefix is needed for attributes, because one without prefix has no namespace even
// when a default is declared.
const char* const kDeclarations =
    " xmlns=\"urn:ietf:params:xml:ns:pres-rules\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\""
    " xmlns:cr=\"urn:ietf:params:xml:ns:common-policy\""
    " xmlns:ocp=\"urn:oma:xml:xdm:common-policy\" xmlns:op=\"urn:oma:xml:prs:pres-rules\"";

std::string inRuleset(const std::string& rule) {
  return std::string("<cr:ruleset") + kDeclarations + ">" + rule + "</cr:ruleset>";
}

// Builds a rule with one sub-handling. The id is passed as raw attribute text so that a case can
// leave it out or give it a prefix, and the transformations are passed as the whole element
// because a rule without them is valid.
std::string rule(const std::string& conditions, const std::string& action = "allow",
                 const std::string& transformations = "", const char* idAttr = "id=\"r1\"") {
  return std::string("<cr:rule ") + idAttr + "><cr:conditions>" + conditions + "</cr:conditions><cr:actions><sub-handling>" +
         action + "</sub-handling></cr:actions>" + transformations + "</cr:rule>";
}

// Holds both configuration keys at known values and captures the four log channels of rule
// reading, so a test can check the result of a read and the reason for a refusal.
class PresenceRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::setInt("PresenceRules.AnonymousRequestWorkaround", 1);
    SAL::ConfigurationStore::setInt("PresenceRules.IgnoreListUrl", 0);
  }
  // Running SetUp again puts both keys back to 1 and 0 after the tests that change them, since the
  // store outlives the fixture.
  void TearDown() override { SetUp(); }

  // Reads the first rule of a ruleset document; the log lines of every
  // rule channel land in `log`.
  bool parse(const std::string& text, PresenceRule& out) {
    // The document lives until the end of this function, so the rule has to own whatever it took
    // from it. The rule is filled as far as the reading got, also when the result is false, and
    // the tests look at that.
    Received received(inRuleset(text));
    EXPECT_TRUE(received.ok) << text;
    return out.parseRule(received.first());
  }
  // Writes the rule under a new ruleset root and returns the text. Names in the tree carry their
  // full namespace, and the normalizer swaps those for the prefixes set here, with an empty prefix
  // making pres-rules the default.
  std::string write(const PresenceRule& r) {
    TiXmlDocument document;
    // LinkEndChild hands the root over to the document, which deletes it, so there is no delete
    // here.
    auto* root = new TiXmlElement("urn:ietf:params:xml:ns:common-policy:ruleset");
    document.LinkEndChild(root);
    // The result is not looked at: a rule that has nothing to write leaves the ruleset empty.
    r.toXml(*root);
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.setPrefix("urn:ietf:params:xml:ns:pres-rules", "");
    normalizer.setPrefix("urn:ietf:params:xml:ns:common-policy", "cr");
    normalizer.setPrefix("urn:oma:xml:xdm:common-policy", "ocp");
    normalizer.setPrefix("urn:oma:xml:prs:pres-rules", "opr");
    SAL::aString out;
    normalizer.print(out, document);
    return str(out);
  }

  // The captures are members, so they start before SetUp and keep everything logged during the
  // test unless it is reset.
  testsupport::LogCapture ruleLog{"sip.presence.rule"};
  testsupport::LogCapture conditionLog{"sip.presence.rule.condition"};
  testsupport::LogCapture actionLog{"sip.presence.rule.action"};
  testsupport::LogCapture xformsLog{"sip.presence.rule.xforms"};
  // The lines are joined channel by channel and not in order of time. That suits a search for a
  // message, but the text cannot show which one came first.
  std::string logs() { return ruleLog.all() + conditionLog.all() + actionLog.all() + xformsLog.all(); }
};

TEST_F(PresenceRuleTest, RulesReadWithTheirReasons) {
  const std::string one = "<cr:identity><cr:one id=\"sip:bob@example.com\"/></cr:identity>";
  // One row per input. A refused rule is checked for its type and action as well, which shows how
  // far the reading got: conditions come before actions, so a rule without actions has type 1 and
  // action 0.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // In the rows below 1 is a single identity, 2 other-identity, 3 the anonymous identity and 4
    // an external list. 0 means that no type was set before the reading stopped.
    int type;
    // The rows use 1 for allow, 2 for block, 3 for confirm, 4 for polite-block and 0 for none. A
    // rule refused after its sub-handling keeps the action, as in the rows with bad
    // transformations.
    int action;
    const char* message;  // in the logs; "" for none
  } cases[] = {
      {"identity", rule(one), true, 1, 1, ""},
      {"id in the pres-rules namespace", rule(one, "block", "", "pr:id=\"r1\""), true, 1, 2, ""},
      {"no id", rule(one, "allow", "", "x=\"1\""), false, 0, 0, "Missing 'id' attribute"},
      {"no conditions", "<cr:rule id=\"r\"><cr:actions><pr:sub-handling>allow</pr:sub-handling></cr:actions></cr:rule>", false, 0,
       0, "Missing 'conditions' element"},
      {"empty conditions", rule(""), false, 0, 0, "Error parsing condition"},
      {"two conditions", rule(one + "<ocp:other-identity/>"), false, 1, 0, "Multiple conditions are not supported"},
      {"two one elements keep the second",
       rule("<cr:identity><cr:one id=\"sip:bob@example.com\"/><cr:one id=\"sip:carol@example.com\"/></cr:identity>"), true, 1, 1,
       ""},
      {"one then many conflicts",
       rule("<cr:identity><cr:one id=\"sip:bob@example.com\"/><cr:many pr:domain=\"anonymous.invalid\"/></cr:identity>"), false,
       1, 0, "Type is already '1', cannot change to '3'"},
      {"one without id", rule("<cr:identity><cr:one/></cr:identity>"), false, 1, 0, "Missing attribute 'id' for element 'one'"},
      {"one with an invalid URI", rule("<cr:identity><cr:one id=\"::\"/></cr:identity>"), false, 1, 0, "Uri '::' is not valid"},
      {"identity without children", rule("<cr:identity/>"), false, 0, 0, "Error parsing condition"},
      {"anonymous many", rule("<cr:identity><cr:many pr:domain=\"anonymous.invalid\"/></cr:identity>"), true, 3, 1, ""},
      {"many of another case", rule("<cr:identity><cr:many pr:domain=\"anonymous.Invalid\"/></cr:identity>"), false, 0, 0,
       "Unexpected element 'urn:ietf:params:xml:ns:common-policy:many'"},
      {"OMA anonymous-request under the workaround", rule("<ocp:anonymous-request/>"), false, 0, 0,
       "Element anonymous-request is invalid with config PresenceRules.AnonymousRequestWorkaround"},
      {"other-identity", rule("<ocp:other-identity/>", "confirm"), true, 2, 3, ""},
      {"other-identity with children", rule("<ocp:other-identity><cr:x/></ocp:other-identity>"), false, 2, 0,
       "'other-identity' element has children"},
      {"external list",
       rule("<ocp:external-list><ocp:entry anc=\"http://h/resource-lists/users/sip:a@h/index/~~/resource-lists/"
            "list%5B@name=%22rcs%22%5D\"/></ocp:external-list>"),
       true, 4, 1, ""},
      {"external list without anc", rule("<ocp:external-list><ocp:entry/></ocp:external-list>"), false, 4, 0,
       "Missing 'entry' element or 'anc' attribute"},
      {"unknown condition", rule("<cr:sphere value=\"work\"/>"), false, 0, 0,
       "unknown element 'urn:ietf:params:xml:ns:common-policy:sphere'"},
      {"polite-block in mixed case", rule(one, "PoLiTe-BlOcK"), true, 1, 4, ""},
      {"unknown sub-handling", rule(one, "maybe"), false, 1, 0, "Unknown 'sub-handling' value 'maybe'"},
      {"empty sub-handling", rule(one, ""), false, 1, 0, "Missing 'sub-handling' value"},
      {"no actions", "<cr:rule id=\"r\"><cr:conditions>" + one + "</cr:conditions></cr:rule>", false, 1, 0,
       "Missing 'actions' element"},
      {"empty actions", "<cr:rule id=\"r\"><cr:conditions>" + one + "</cr:conditions><cr:actions/></cr:rule>", false, 1, 0,
       "Missing 'sub-handling' element"},
      {"other action element", "<cr:rule id=\"r\"><cr:conditions>" + one + "</cr:conditions><cr:actions><cr:x/></cr:actions></cr:rule>",
       false, 1, 0, "Unexpected 'urn:ietf:params:xml:ns:common-policy:x' element"},
      {"element after sub-handling",
       "<cr:rule id=\"r\"><cr:conditions>" + one +
           "</cr:conditions><cr:actions><pr:sub-handling>allow</pr:sub-handling><cr:x/></cr:actions></cr:rule>",
       false, 1, 1, "Unexpected additional element after 'sub-handling'"},
      {"provide-note TRUE", rule(one, "allow", "<cr:transformations><pr:provide-note>TRUE</pr:provide-note></cr:transformations>"),
       true, 1, 1, ""},
      {"provide-note yes", rule(one, "allow", "<cr:transformations><pr:provide-note>yes</pr:provide-note></cr:transformations>"),
       false, 1, 1, "should have a true/false child text node"},
      {"unknown attribute without text",
       rule(one, "allow",
            "<cr:transformations><pr:provide-unknown-attribute pr:ns=\"urn:x\" pr:name=\"y\"/></cr:transformations>"),
       false, 1, 1, "should have 'ns' and 'name' attributes, and a true/false child text node"},
      {"service-id without text",
       rule(one, "allow", "<cr:transformations><pr:provide-services><op:service-id/></pr:provide-services></cr:transformations>"),
       false, 1, 1, "Missing body to 'service-id' element inside 'provide-services'"},
      {"other element in provide-persons",
       rule(one, "allow", "<cr:transformations><pr:provide-persons><pr:class/></pr:provide-persons></cr:transformations>"),
       false, 1, 1, "inside 'provide-persons'"},
      {"other transformation", rule(one, "allow", "<cr:transformations><pr:provide-mood>true</pr:provide-mood></cr:transformations>"),
       false, 1, 1, "inside 'transformations'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The captures collect over the whole test, so they are emptied for each row. Otherwise a
    // message from an earlier row could satisfy this one, or spoil a row that expects none.
    ruleLog.reset();
    conditionLog.reset();
    actionLog.reset();
    xformsLog.reset();
    // Each row needs a new rule, because a condition that already has a type refuses another.
    PresenceRule r;
    EXPECT_EQ(c.ok, parse(c.text, r)) << logs();
    EXPECT_EQ(c.type, r.m_condition.getType());
    EXPECT_EQ(c.action, r.m_action.getAction());
    // A row without a message expects all four channels to be silent, so an accepted rule must not
    // log anything there.
    if (*c.message) EXPECT_NE(std::string::npos, logs().find(c.message)) << logs();
    else EXPECT_EQ("", logs());
  }
}

// A peer may write the rules with other prefixes than ours, common-policy
// as the default namespace (as the legacy rules are written) or none at all:
// the attributes without prefix (id, domain, anc, ns, name) read the same.
TEST_F(PresenceRuleTest, RulesWrittenWithOtherPrefixesReadTheSame) {
  // Two ways to declare common-policy. In both, the other two namespaces have fixed prefixes of
  // their own and pres-rules is not the default, unlike in the documents that inRuleset builds.
  const struct {
    const char* name;
    const char* declarations;
    const char* cr;  // prefix of common-policy, "" for the default namespace
  } layouts[] = {
      {"common-policy as default", " xmlns=\"urn:ietf:params:xml:ns:common-policy\"", ""},
      {"no default namespace", " xmlns:c=\"urn:ietf:params:xml:ns:common-policy\"", "c:"},
  };
  const char* const others = " xmlns:p=\"urn:ietf:params:xml:ns:pres-rules\" xmlns:o=\"urn:oma:xml:xdm:common-policy\"";
  struct Case {
    const char* name;
    std::string conditions;
    std::string transformations;
    int type;
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // The prefix includes its colon and is pasted in front of each name: "" gives "<identity>" and
    // "c:" gives "<c:identity>".
    const std::string cr = layout.cr;
    // The table is built again for each layout, since its texts contain the prefix.
    const Case cases[] = {
        {"identity", "<" + cr + "identity><" + cr + "one id=\"sip:bob@example.com\"/></" + cr + "identity>", "", 1},
        {"anonymous many", "<" + cr + "identity><" + cr + "many domain=\"anonymous.invalid\"/></" + cr + "identity>",
         "", 3},
        {"external list",
         "<o:external-list><o:entry anc=\"http://h/resource-lists/users/sip:a@h/index/~~/resource-lists/"
         "list%5B@name=%22rcs%22%5D\"/></o:external-list>",
         "", 4},
        {"unknown attribute", "<" + cr + "identity><" + cr + "one id=\"sip:bob@example.com\"/></" + cr + "identity>",
         "<" + cr + "transformations><p:provide-unknown-attribute ns=\"urn:x\" name=\"y\">true"
         "</p:provide-unknown-attribute></" + cr + "transformations>",
         1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The ruleset is put together here and not by inRuleset, whose declarations would fix the
      // prefixes that this test has to vary.
      const std::string text = "<" + cr + "ruleset" + layout.declarations + others + "><" + cr + "rule id=\"r1\"><" +
                               cr + "conditions>" + c.conditions + "</" + cr + "conditions><" + cr +
                               "actions><p:sub-handling>allow</p:sub-handling></" + cr + "actions>" +
                               c.transformations + "</" + cr + "rule></" + cr + "ruleset>";
      Received received(text);
      // ASSERT leaves the whole test, not just this case, so the layouts and cases after it would
      // not run.
      ASSERT_TRUE(received.ok) << text;
      PresenceRule r;
      EXPECT_TRUE(r.parseRule(received.first())) << logs();
      EXPECT_EQ("r1", str(r.m_id));
      EXPECT_EQ(c.type, r.m_condition.getType());
      EXPECT_EQ(1, r.m_action.getAction());
      if (!c.transformations.empty()) {
        // Starts as false, so the true checked below must come from the lookup.
        bool value = false;
        // Namespace and name are joined by a colon to form the key: "urn:x" and "y" give
        // "urn:x:y".
        EXPECT_TRUE(r.m_transformations.m_unknownAttributes.lookup(SAL::aString("urn:x:y"), value));
        EXPECT_TRUE(value);
      }
    }
  }
}

// Reads a rule, writes it, compares the text in full and reads it again. The values are picked to
// change form on the way: two identities, "TRUE" in capitals, attributes with a prefix and a
// namespace that contains colons.
TEST_F(PresenceRuleTest, ReadValuesSurviveWritingAndReadingAgain) {
  PresenceRule r;
  ASSERT_TRUE(parse(rule("<cr:identity><cr:one id=\"sip:bob@example.com;user=phone\"/><cr:one id=\"sip:carol@example.com\"/></cr:identity>",
                         "polite-block",
                         "<cr:transformations><pr:provide-services><pr:all-services/><op:service-id>svc</op:service-id>"
                         "</pr:provide-services><pr:provide-note>TRUE</pr:provide-note>"
                         "<op:provide-willingness>false</op:provide-willingness>"
                         "<pr:provide-unknown-attribute pr:ns=\"urn:x:y\" pr:name=\"z\">true</pr:provide-unknown-attribute>"
                         "<pr:provide-devices><pr:all-devices/></pr:provide-devices></cr:transformations>"),
                    r));
  // Of two one elements the last is kept, so the phone number identity does not appear in the
  // written text either.
  EXPECT_EQ("sip:carol@example.com", str(r.m_condition.getIdentity().getUriText()));
  EXPECT_TRUE(r.m_transformations.m_hasNote && r.m_transformations.m_note);
  // Presence and value are two separate flags: a willingness given as false is kept and written,
  // which is different from one that was not given.
  EXPECT_TRUE(r.m_transformations.m_hasWillingness && !r.m_transformations.m_willingness);
  ASSERT_EQ(1, r.m_transformations.m_serviceIds.getSize());

  const std::string written = write(r);
  // The whole text is compared, so the order of the elements and the spacing count too. Namespaces
  // that are not used, such as ocp, are not declared. The unknown attribute comes back divided at
  // its last colon, with "urn:x:y" as the namespace and "z" as the name.
  EXPECT_EQ(
      "<cr:ruleset xmlns:cr=\"urn:ietf:params:xml:ns:common-policy\" xmlns:opr=\"urn:oma:xml:prs:pres-rules\" "
      "xmlns=\"urn:ietf:params:xml:ns:pres-rules\"><cr:rule id=\"r1\"><cr:conditions><cr:identity>"
      "<cr:one id=\"sip:carol@example.com\" /></cr:identity></cr:conditions><cr:actions><sub-handling>polite-block"
      "</sub-handling></cr:actions><cr:transformations><provide-services><all-services /></provide-services>"
      "<provide-note>true</provide-note><opr:provide-willingness>false</opr:provide-willingness>"
      "<provide-unknown-attribute ns=\"urn:x:y\" name=\"z\">true</provide-unknown-attribute>"
      "<provide-devices><all-devices /></provide-devices></cr:transformations></cr:rule></cr:ruleset>",
      written);
  // Service ids are compared but not written: the read-back rule differs
  // only there.
  Received again(written);
  PresenceRule back;
  ASSERT_TRUE(back.parseRule(again.first()));
  EXPECT_NE(r, back);
  // Once the service ids are gone the rules must be equal, which shows that nothing else was lost
  // on the way.
  r.m_transformations.m_serviceIds.removeAll();
  EXPECT_EQ(r, back);
}

// The setting chooses the form of the anonymous condition for writing and for reading alike. A
// text written under one value is therefore refused under the other, while in memory the condition
// is the same type 3.
TEST_F(PresenceRuleTest, AnonymousConditionFollowsTheWorkaroundSetting) {
  PresenceRule r;
  r.m_id = "anon";
  ASSERT_TRUE(r.m_condition.setAnonymous());
  r.m_action.setAction(PresenceRuleAction::BLOCK);
  // With the workaround at 1, as SetUp leaves it, the condition is written as a many element with
  // the domain "anonymous.invalid".
  std::string written = write(r);
  EXPECT_NE(std::string::npos, written.find("<cr:identity><cr:many domain=\"anonymous.invalid\" /></cr:identity>")) << written;
  Received first(written);
  PresenceRule back;
  ASSERT_TRUE(back.parseRule(first.first()));
  EXPECT_EQ(3, back.m_condition.getType());
  EXPECT_EQ(r, back);

  // The key is looked up at the time of writing, so the same rule object now gives the OMA element
  // without being built again.
  SAL::ConfigurationStore::setInt("PresenceRules.AnonymousRequestWorkaround", 0);
  written = write(r);
  EXPECT_NE(std::string::npos, written.find("<cr:conditions><ocp:anonymous-request /></cr:conditions>")) << written;
  Received second(written);
  PresenceRule oma;
  ASSERT_TRUE(oma.parseRule(second.first()));
  // The comparison works on the type and not on the form it was read from, so the rule read from
  // the OMA element equals the one set in code.
  EXPECT_EQ(r, oma);
  // The many element that was read back a moment ago is now an unexpected one. The table of
  // refusals above has the opposite case, with the OMA element under the workaround.
  PresenceRule many;
  EXPECT_FALSE(parse(rule("<cr:identity><cr:many pr:domain=\"anonymous.invalid\"/></cr:identity>"), many));
  EXPECT_NE(std::string::npos, logs().find("Unexpected element 'urn:ietf:params:xml:ns:common-policy:many'"));
}

TEST_F(PresenceRuleTest, WritingSkipsWhatIsNotSet) {
  PresenceRule r;
  r.m_id = "x";
  TiXmlElement parent("p");
  // An incomplete rule must leave the parent untouched, since a rule element without a condition
  // or an action could not be read back.
  EXPECT_FALSE(r.toXml(parent));  // no condition, no action
  EXPECT_FALSE(parent.FirstChild());
  // A condition alone is still not enough: the rule is written once it has an action too.
  ASSERT_TRUE(r.m_condition.setOtherIdentity());
  EXPECT_FALSE(r.toXml(parent));
  r.m_action.setAction(PresenceRuleAction::CONFIRM);
  EXPECT_TRUE(r.toXml(parent));
  // Without transformations none are written; an empty one read back is
  // present and written as an empty element.
  EXPECT_EQ(std::string::npos, write(r).find("transformations"));
  PresenceRule empty;
  ASSERT_TRUE(parse(rule("<ocp:other-identity/>", "confirm", "<cr:transformations/>"), empty));
  // The flag records that the element was there, even with nothing inside, and this is what lets
  // writing tell an empty element from a missing one.
  EXPECT_TRUE(empty.m_transformations.m_present);
  EXPECT_NE(std::string::npos, write(empty).find("<cr:transformations />"));
  // The refused call returns false and logs the two type numbers, here 2 for other-identity and 1
  // for an identity.
  EXPECT_FALSE(r.m_condition.setIdentity(SipUri("sip:bob@example.com")));  // the type is set once
  EXPECT_NE(std::string::npos, logs().find("Type is already '2', cannot change to '1'"));
}

// Starts from a rule with each kind of content and changes one part per row, so a part left out of
// the comparison shows up as the one row that fails. The id is compared with its case and its full
// length.
TEST_F(PresenceRuleTest, ComparisonTakesEveryPart) {
  PresenceRule base;
  base.m_id = "wp_prs_grantedcontacts";
  base.m_condition.setExternalList(
      HttpUri("http://h/resource-lists/users/sip:a@h/index/~~/resource-lists/list%5B@name=%22rcs%22%5D"));
  base.m_action.setAction(PresenceRuleAction::ALLOW);
  base.m_transformations.provideAll();
  base.m_transformations.provideNote();
  base.m_transformations.m_unknownAttributes.setAt(SAL::aString("urn:x:a"), true);

  using Change = void (*)(PresenceRule&);
  // The lambdas capture nothing, so they convert to plain function pointers and each change works
  // on just the rule passed to it.
  struct Case {
    const char* name;
    Change change;
    bool equal;
  } cases[] = {
      {"identical", [](PresenceRule&) {}, true},
      {"id of other case", [](PresenceRule& r) { r.m_id = "WP_PRS_GRANTEDCONTACTS"; }, false},
      {"longer id", [](PresenceRule& r) { r.m_id = "wp_prs_grantedcontacts2"; }, false},
      {"other anchor",
       [](PresenceRule& r) {
         // The type of a condition can be set once, so a fresh condition has to be assigned before
         // another list is set. Without it the call would be refused and the rule would stay equal
         // to the base.
         r.m_condition = PresenceRuleCondition();
         r.m_condition.setExternalList(HttpUri("http://h/other"));
       },
       false},
      {"other type",
       [](PresenceRule& r) {
         // Replaced by a fresh condition for the same reason, as other-identity would be refused
         // on a condition that is already an external list.
         r.m_condition = PresenceRuleCondition();
         r.m_condition.setOtherIdentity();
       },
       false},
      {"other action", [](PresenceRule& r) { r.m_action.setAction(PresenceRuleAction::BLOCK); }, false},
      {"note value", [](PresenceRule& r) { r.m_transformations.m_note = 0; }, false},
      {"activities given", [](PresenceRule& r) { r.m_transformations.provideActivities(); }, false},
      {"unknown attribute value",
       [](PresenceRule& r) { r.m_transformations.m_unknownAttributes.setAt(SAL::aString("urn:x:a"), false); }, false},
      {"other unknown attribute",
       [](PresenceRule& r) {
         // One key is exchanged for another with the same value, so the maps have the same size
         // and a comparison by count alone would not see the difference.
         r.m_transformations.m_unknownAttributes.removeAll();
         r.m_transformations.m_unknownAttributes.setAt(SAL::aString("urn:x:b"), true);
       },
       false},
      {"service id", [](PresenceRule& r) { r.m_transformations.m_serviceIds.add(SAL::aString("s")); }, false},
      {"no devices", [](PresenceRule& r) { r.m_transformations.m_allDevices = 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from its own copy of the base, so the changes do not add up.
    PresenceRule other = base;
    c.change(other);
    EXPECT_EQ(c.equal, base == other);
    // Both operators are checked in every row, so they cannot come to disagree.
    EXPECT_EQ(!c.equal, base != other);
  }
  // Anchors are ignored on request.
  PresenceRule otherList = base;
  otherList.m_condition = PresenceRuleCondition();
  otherList.m_condition.setExternalList(HttpUri("http://h/other"));
  // Set after the table has run, because the row with the other anchor needs the lists to be
  // compared. The rule here has that same other anchor and now counts as equal; TearDown sets the
  // key back to 0.
  SAL::ConfigurationStore::setInt("PresenceRules.IgnoreListUrl", 1);
  EXPECT_EQ(base, otherList);
}

}  // namespace
