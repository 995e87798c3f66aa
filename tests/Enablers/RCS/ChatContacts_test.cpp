// Which two addresses are the same chat contact, and the ids messages get.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "Enablers/RCS/impl/ChatApi.h"
#include "SIP/Types/Uri.h"

namespace {

// Runs parsed URI pairs through isSameContact in both orders, since the answer must not depend on
// which side comes first, and checks 200 generated message ids for shape and repeats. In the
// table, phone numbers match across scheme and host, while named users also need the same scheme,
// host and port, with letter case ignored.
TEST(ChatContacts, SameContactTable) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"tel:+15550002", "sip:+15550002@rcs.test", true},
      {"sip:+15550002@rcs.test;user=phone", "sip:+15550002@other.test", true},
      {"sip:+15550002@rcs.test", "sip:+15550003@rcs.test", false},
      {"sip:bob@rcs.test", "sip:BOB@RCS.TEST", true},
      {"sip:bob@rcs.test", "sip:bob@other.test", false},
      {"sip:bob@rcs.test", "sips:bob@rcs.test", false},
      {"sip:bob@rcs.test:5060", "sip:bob@rcs.test:5070", false},
  };
  for (const Case& c : cases) {
    SIP::Uri a, b;
    ASSERT_TRUE(a.parse(c.a)) << c.a;
    ASSERT_TRUE(b.parse(c.b)) << c.b;
    EXPECT_EQ(c.same, RCS::isSameContact(a, b)) << c.a << " / " << c.b;
    EXPECT_EQ(c.same, RCS::isSameContact(b, a)) << c.b << " / " << c.a;
  }
}

TEST(ChatContacts, MessageIdsAreEightAlphanumerics) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = RCS::randomMessageId().c_str();
    EXPECT_TRUE(std::regex_match(id, std::regex("[a-zA-Z0-9]{8}"))) << id;
    seen.insert(id);
  }
  // Up to four repeats among the 200 pass, as 196 distinct ids are enough.
  EXPECT_GT(seen.size(), 195u);
}

}  // namespace
