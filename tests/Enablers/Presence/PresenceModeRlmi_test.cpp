// The presence mode from the configuration, and the RLMI parts of list
// NOTIFYs.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/Presence/impl/PresenceMode.h"
#include "Enablers/Presence/impl/RlmiDocument.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::ConfigurationStore;

// Builds from pointer and length rather than stopping at the first null character, so a stray null
// inside a parsed value would fail a comparison instead of being cut off.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

class PresenceModeAndRlmi : public ::testing::Test {
 protected:
  // Tests reach the store through static calls, so it is cleared on both sides of each test;
  // otherwise a mode set here could carry over into another test.
  void SetUp() override { ConfigurationStore::clear(); }
  void TearDown() override { ConfigurationStore::clear(); }
};

// ---- presence mode --------------------------------------------------------------------------

TEST_F(PresenceModeAndRlmi, PresenceModeFromConfiguration) {
  // The rows pin down the text matching: "RCS4" gives 24 despite its capitals, but " rcs4" gives 0
  // because the leading space is not trimmed. The flags overlap: mode 24 sets rcs, rcs3 and rcs4
  // together, and oma_whitelist (18) also counts as rcs. A name ending in "polite" is not enough
  // for the polite flag: 17 has it, 21 and 23 do not.
  const struct {
    const char* text;  // null: unset
    int mode;
    bool rcs, rcs3, rcs4, polite;
  } cases[] = {
      {nullptr, 0, false, false, false, false},        {"", 0, false, false, false, false},
      {"basic_allow", 1, false, false, false, false},  {"RCS4", 24, true, true, true, false},
      {" rcs4", 0, false, false, false, false},        {"oma_whitelist", 18, true, false, false, false},
      {"rcs_polite", 17, true, false, false, true},    {"rcs3_polite", 23, true, true, false, false},
      {"oma_blacklist_polite", 21, true, false, false, false},
  };
  for (const auto& c : cases) {
    // A null row removes the key instead of storing an empty text, which keeps "unset" and "empty"
    // as separate cases that must both give mode 0.
    if (c.text) ConfigurationStore::setString("Presence.Mode", c.text);
    else ConfigurationStore::remove("Presence.Mode");
    const char* label = c.text ? c.text : "(unset)";
    EXPECT_EQ(getPresenceMode(), c.mode) << label;
    EXPECT_EQ(isRcsPresenceMode(), c.rcs) << label;
    EXPECT_EQ(isRcs3PresenceMode(), c.rcs3) << label;
    EXPECT_EQ(isRcs4PresenceMode(), c.rcs4) << label;
    EXPECT_EQ(isRcsPolitePresenceMode(), c.polite) << label;
  }
}

// ---- RLMI ---------------------------------------------------------------------------------------

TEST_F(PresenceModeAndRlmi, RlmiListsResourcesWithTheirFirstInstance) {
  const std::string defaultNs =
      "<?xml version=\"1.0\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:friends@example.com\" "
      "version=\"1\" fullState=\"true\"><name>Friends</name><name xml:lang=\"fr\">Amis</name>"
      "<resource uri=\"sip:bob@example.com\"><name>Bob</name>"
      "<instance id=\"i1\" state=\"terminated\" reason=\"rejected\"/><instance id=\"i2\" state=\"active\"/></resource>"
      "<resource uri=\"sip:carol@example.com\"><instance id=\"i3\" state=\"active\" cid=\"c@x\"/></resource>"
      "<resource uri=\"sip:dave@example.com\"/></list>";
  // Same list with a prefix on the elements, while attributes appear both with it (r:uri) and
  // without it (uri). Both spellings must be read alike.
  const std::string prefixed =
      "<r:list xmlns:r=\"urn:ietf:params:xml:ns:rlmi\" r:uri=\"sip:friends@example.com\"><r:name>Friends</r:name>"
      "<r:name>Amis</r:name><r:resource r:uri=\"sip:bob@example.com\"><r:instance r:state=\"terminated\" "
      "r:reason=\"rejected\"/></r:resource><r:resource uri=\"sip:carol@example.com\"><r:instance state=\"active\"/>"
      "</r:resource><r:resource r:uri=\"sip:dave@example.com\"/></r:list>";
  for (const std::string& text : {defaultNs, prefixed}) {
    RlmiDocument rlmi;
    ASSERT_TRUE(rlmi.parse(aString(text.c_str()))) << text;
    EXPECT_EQ(str(rlmi.uri), "sip:friends@example.com");
    // Size checks are ASSERTs because the indexing after them would run out of range on a short
    // list.
    ASSERT_EQ(rlmi.names.size(), 2);
    EXPECT_EQ(str(rlmi.names[1]), "Amis");
    ASSERT_EQ(rlmi.resources.size(), 3);
    EXPECT_EQ(str(rlmi.resources[0].uri), "sip:bob@example.com");
    // In the first text bob has i1 terminated, then i2 active; the first in document order
    // supplies state and reason.
    EXPECT_EQ(str(rlmi.resources[0].state), "terminated");
    EXPECT_EQ(str(rlmi.resources[0].reason), "rejected");
    EXPECT_EQ(str(rlmi.resources[1].state), "active");
    EXPECT_TRUE(rlmi.resources[1].reason.isEmpty());
    // dave has no instance, yet stays in the list with an empty state.
    EXPECT_TRUE(rlmi.resources[2].state.isEmpty());
  }
  RlmiDocument rlmi;
  // A truncated tag and an empty text both fail, and the object shared by the two calls must end
  // up without resources.
  EXPECT_FALSE(rlmi.parse("<list"));
  EXPECT_FALSE(rlmi.parse(""));
  EXPECT_TRUE(rlmi.resources.isEmpty());
}

}  // namespace
