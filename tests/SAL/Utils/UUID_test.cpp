/*
 * Checks UUID generation, formatting, parsing, ordering, hashing and Guid conversion. Apart from
 * the generation test, the tests work on one fixed 16-byte value and its text form and share no
 * changing state. The hash and Guid literals further down are derived from those bytes and must
 * change with them.
 */
#include "SAL/Utils/UUID.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using SAL::UUID;

namespace {
// All bytes differ, so a swapped or dropped byte shows in every comparison.
const uint8_t kBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char kText[] = "00112233-4455-6677-8899-aabbccddeeff";
}  // namespace

TEST(UUID, GeneratedTextFormat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const aString s = UUID::generateString();
    ASSERT_EQ(36, s.getLength());
    const std::string t(s.c_str());
    for (int k : {8, 13, 18, 23}) ASSERT_EQ('-', t[k]) << t;
    for (size_t k = 0; k < t.size(); ++k) {
      if (t[k] == '-') continue;
      ASSERT_TRUE((t[k] >= '0' && t[k] <= '9') || (t[k] >= 'a' && t[k] <= 'f')) << t;
    }
    ASSERT_EQ('4', t[14]) << t;  // version 4
    ASSERT_TRUE(t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b') << t;  // RFC 4122 variant
    seen.insert(t);
  }
  // The set drops duplicates, so 200 entries mean no two calls gave the same text.
  EXPECT_EQ(200u, seen.size());
}

TEST(UUID, ToStringAndParse) {
  EXPECT_STREQ(kText, UUID::toString(kBytes).c_str());

  // A length of -1 or 0 takes the text up to its terminator; a positive one stops there, so the
  // last row passes despite its X's.
  struct Case {
    const char* text;
    int length;
    bool ok;
  } cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", -1, true},
      {"00112233445566778899aabbccddeeff", 0, true},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", -1, true},  // upper case
      {"00112233-4455-6677-8899-aabbccddeef", -1, false},  // 35 characters
      {"00112233-4455-6677-8899-aabbccddeeff0", -1, false},
      {"0011223344556677-8899aabbccddeeff---", 36, true},  // "-" anywhere, rest ignored
      {"00112233-4455-6677-8899-aabbccddeefg", -1, false},
      {"", -1, false},
      {"00112233-4455-6677-8899-aabbccddeeffXXXX", 36, true},  // length given
  };
  for (const Case& c : cases) {
    uint8_t out[16] = {};
    EXPECT_EQ(c.ok, UUID::parse(out, c.text, c.length)) << c.text;
    if (c.ok) {
      EXPECT_EQ(0, std::memcmp(out, kBytes, 16)) << c.text;
    }
  }
  uint8_t out[16];
  EXPECT_FALSE(UUID::parse(out, nullptr, -1));

  UUID fromText(kText);
  EXPECT_EQ(UUID(kBytes), fromText);
  EXPECT_EQ(UUID(kBytes), UUID(aString("00112233445566778899AABBCCDDEEFF")));
  EXPECT_STREQ(kText, fromText.toString().c_str());
}

TEST(UUID, NilComparisonHash) {
  EXPECT_TRUE(UUID().isNil());
  EXPECT_TRUE(UUID::nil().isNil());
  // Text that does not parse leaves the nil value.
  EXPECT_TRUE(UUID("not a uuid").isNil());
  const UUID a(kBytes);
  EXPECT_FALSE(a.isNil());
  // Both values begin with 0x00, so the ordering has to look past the first byte.
  EXPECT_TRUE(UUID::nil() < a);
  EXPECT_FALSE(a < UUID::nil());
  EXPECT_NE(a, UUID::nil());
  // The fixed number catches a changed algorithm even when both hash functions still agree.
  EXPECT_EQ(3243681827u, a.hash());
  EXPECT_EQ(a.hash(), UUID::hash(kBytes));
  const UUID g = UUID::create();
  EXPECT_FALSE(g.isNil());
  EXPECT_NE(g, UUID::create());
}

TEST(UUID, GuidConversion) {
  const UUID a(kBytes);
  const SAL::Guid g = a.toGuid();
  // The fields are read high byte first: 00 11 22 33 gives 0x00112233 on any host.
  EXPECT_EQ(0x00112233u, g.data1);
  EXPECT_EQ(0x4455u, g.data2);
  EXPECT_EQ(0x6677u, g.data3);
  EXPECT_EQ(0x88, g.data4[0]);
  EXPECT_EQ(0xff, g.data4[7]);
  EXPECT_EQ(a, UUID::fromGuid(g));
}
