#pragma once
// One rule of a presence-rules document (RFC 4745 common policy with the
// presence additions of RFC 5025): its identifier, its conditions (who the
// rule is for, in which sphere and when), its actions and its
// transformations (what the watcher is shown). Here as far as comparing
// rules needs: the watcher-info manager compares the rules it reads with the
// ones it holds. Plain values: the owner serialises access.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"

namespace SIP {

// <conditions>. An empty list or text stands for an absent element; texts
// compare exactly.
struct PresenceRuleCondition {
  // <many domain="...">: every identity of the domain (an empty domain: any
  // authenticated identity) but the <except> ones.
  struct Many {
    SAL_RELOCATABLE(Many)
    SAL::aString domain;
    SAL::Array<SAL::aString> exceptIds;
    SAL::Array<SAL::aString> exceptDomains;
    bool operator==(const Many& other) const;
  };
  // One <from>/<until> pair of <validity> (RFC 3339 date-times as written).
  struct Validity {
    SAL_RELOCATABLE(Validity)
    SAL::aString from;
    SAL::aString until;
    bool operator==(const Validity& other) const { return from == other.from && until == other.until; }
  };

  // <identity>: the <one id="..."> identities and the <many> entries; both
  // empty: no identity condition.
  SAL::Array<SAL::aString> identities;
  SAL::Array<Many> many;
  // <sphere value="...">.
  SAL::aString sphere;
  // <validity>.
  SAL::Array<Validity> validity;

  bool operator==(const PresenceRuleCondition& other) const;
  bool operator!=(const PresenceRuleCondition& other) const { return !(*this == other); }
};

// <transformations>.
struct PresenceRuleTransformations {
  // The boolean <provide-...> elements, one bit each.
  enum : uint32_t {
    PROVIDE_ACTIVITIES = 0x1,
    PROVIDE_CLASS = 0x2,
    PROVIDE_DEVICE_ID = 0x4,
    PROVIDE_MOOD = 0x8,
    PROVIDE_PLACE_IS = 0x10,
    PROVIDE_PLACE_TYPE = 0x20,
    PROVIDE_PRIVACY = 0x40,
    PROVIDE_RELATIONSHIP = 0x80,
    PROVIDE_STATUS_ICON = 0x100,
    PROVIDE_SPHERE = 0x200,
    PROVIDE_TIME_OFFSET = 0x400,
    PROVIDE_NOTE = 0x800,
    PROVIDE_ALL_ATTRIBUTES = 0x1000,
  };
  // <provide-user-input>; "false" when absent.
  enum UserInput : int32_t {
    USER_INPUT_FALSE = 0,
    USER_INPUT_BARE = 1,
    USER_INPUT_THRESHOLDS = 2,
    USER_INPUT_FULL = 3,
  };
  // One selector of a selection: its element ("service-uri",
  // "service-uri-scheme", "occurrence-id", "class", "deviceID") and value.
  struct Selector {
    SAL_RELOCATABLE(Selector)
    SAL::aString element;
    SAL::aString value;
    bool operator==(const Selector& other) const { return element == other.element && value == other.value; }
  };
  // <provide-services>, <provide-persons>, <provide-devices>: everything
  // (<all-services/>, ...) or what the selectors name; neither: none.
  struct Selection {
    bool all = false;
    SAL::Array<Selector> selectors;
    bool operator==(const Selection& other) const { return all == other.all && selectors == other.selectors; }
  };

  uint32_t provide = 0;
  int32_t userInput = USER_INPUT_FALSE;
  Selection services;
  Selection persons;
  Selection devices;

  bool operator==(const PresenceRuleTransformations& other) const;
  bool operator!=(const PresenceRuleTransformations& other) const { return !(*this == other); }
};

struct PresenceRule {
  // The rule's "id".
  SAL::aString id;
  PresenceRuleCondition conditions;
  // The rule's actions as one value.
  uint32_t actions = 0;
  PresenceRuleTransformations transformations;

  // Equal identifiers (as texts: length, then characters), conditions,
  // actions and transformations.
  bool operator==(const PresenceRule& other) const;
  bool operator!=(const PresenceRule& other) const { return !(*this == other); }
};

}  // namespace SIP
