/*
 * Checks splitting, joining, random text and the formatting of byte counts. Several outputs start
 * with stale text to show that the call replaces it, whereas the appendRandom forms must keep what
 * is there. The one test of exact random text seeds the shared generator in Math first; the other
 * random tests check length, alphabet or difference.
 */
#include "SAL/Utils/StringUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SAL/Utils/Random.h"

using SAL::Array;

namespace {

// Copying by length keeps an embedded zero byte from hiding a difference.
std::vector<std::string> toVector(const Array<aString>& a) {
  std::vector<std::string> v;
  for (int i = 0; i < a.size(); ++i) v.emplace_back(a[i].c_str(), size_t(a[i].getLength()));
  return v;
}

using Tokens = std::vector<std::string>;

}  // namespace

TEST(StringUtils, SplitCString) {
  struct Case {
    const char* text;
    Tokens tokens;
  } cases[] = {
      {"a,b,,c", {"a", "b", "", "c"}},
      {",a", {"", "a"}},
      {"a,", {"a"}},
      {",", {""}},
      {"", {}},
      {nullptr, {}},
      {" a , b", {" a ", " b"}},  // this form does not trim
  };
  // Empty pieces are kept at the front and in the middle but not at the end: "," gives one empty
  // token, and "a," gives just "a".
  for (const Case& c : cases) {
    Array<aString> out;
    out.add(aString("stale"));
    EXPECT_EQ(int(c.tokens.size()), SAL::split(out, ',', c.text)) << (c.text ? c.text : "(null)");
    EXPECT_EQ(c.tokens, toVector(out)) << (c.text ? c.text : "(null)");
  }
}

TEST(StringUtils, SplitText) {
  struct Case {
    const char* text;
    char escape;
    Tokens tokens;
  } cases[] = {
      {"a;;b", 0, {"a", "", "b"}},
      {"a; b ;c", 0, {"a", "b", "c"}},
      {"x\\;y;z", '\\', {"x;y", "z"}},
      {"x\\;y;z", 0, {"x\\", "y", "z"}},
      {";a", 0, {"", "a"}},
      {"a;", 0, {"a"}},
      {"", 0, {}},
      {" \t\r\n;x", 0, {"", "x"}},
  };
  // This form trims white space around tokens. An escape keeps the following separator in the
  // token and is itself removed, so x\;y;z gives x;y and z; with escape 0 the backslash is
  // ordinary text.
  for (const Case& c : cases) {
    Array<aString> out;
    EXPECT_EQ(int(c.tokens.size()), SAL::split(aString(c.text), ";", out, c.escape)) << c.text;
    EXPECT_EQ(c.tokens, toVector(out)) << c.text;
  }
}

TEST(StringUtils, SplitTextWithLongerSeparatorTerminates) {
  // A separator of two characters whose first one stands alone must not stall.
  Array<aString> out;
  // The single colon stays in the first token, since only the full "::" separates, and the final
  // separator adds no empty token.
  EXPECT_EQ(2, SAL::split(aString("a:b::c::"), "::", out));
  EXPECT_EQ((Tokens{"a:b", "c"}), toVector(out));
}

TEST(StringUtils, Join) {
  Array<aString> items;
  aString out("stale");
  EXPECT_EQ(0, SAL::join(items, ", ", out));
  EXPECT_STREQ("", out.c_str());
  items.add(aString("a"));
  items.add(aString("b"));
  items.add(aString("c"));
  // The result is the number of items, not the length of the text.
  EXPECT_EQ(3, SAL::join(items, ", ", out));
  EXPECT_STREQ("a, b, c", out.c_str());
  EXPECT_EQ(3, SAL::join(items, nullptr, out));  // reported; no separator
  EXPECT_STREQ("abc", out.c_str());
}

TEST(StringUtils, RandomStringUsesFourBytesPerDraw) {
  // Five characters take two draws, lowest byte first.
  SAL::Math::seed(5489);
  // The sixth byte starts as zero and must stay so, which also terminates the five characters.
  char buffer[6] = {};
  SAL::randomString(buffer, 5, SAL::kLowerHexAlphabet, 16);
  std::mt19937 reference(5489);
  const uint32_t d1 = reference(), d2 = reference();
  // Shifts fix the byte order independently of the platform's memory layout. The second draw
  // supplies just one byte, and its other three are discarded.
  const uint8_t bytes[5] = {uint8_t(d1), uint8_t(d1 >> 8), uint8_t(d1 >> 16), uint8_t(d1 >> 24), uint8_t(d2)};
  for (int i = 0; i < 5; ++i) EXPECT_EQ("0123456789abcdef"[bytes[i] % 16], buffer[i]) << i;
  EXPECT_EQ(0, buffer[5]);  // nothing written past n
  // The next draw is the third output: exactly two were used.
  EXPECT_EQ(reference(), SAL::Math::random());

  SAL::randomString(buffer, 0, SAL::kLowerHexAlphabet, 16);  // nothing
}

TEST(StringUtils, RandomTextForms) {
  const aString a = SAL::randomAlphanumeric(40);
  ASSERT_EQ(40, a.getLength());
  for (int i = 0; i < 40; ++i) {
    const char c = a[i];
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
  }
  aString h("id-");
  SAL::appendRandomHex(h, 16);
  // Three characters of prefix plus 16 digits make 19; the argument counts hex digits, not bytes.
  ASSERT_EQ(19, h.getLength());
  EXPECT_EQ(0, h.compare(0, 3, aString("id-")));
  for (int i = 3; i < 19; ++i) ASSERT_TRUE((h[i] >= '0' && h[i] <= '9') || (h[i] >= 'a' && h[i] <= 'f'));
  aString b("x");
  SAL::appendRandomAlphanumeric(b, 7);
  EXPECT_EQ(8, b.getLength());
  EXPECT_EQ(0, SAL::randomAlphanumeric(0).getLength());
}

TEST(StringUtils, RandomStringStrong) {
  // The extra zero byte terminates each text for the string comparison below.
  char a[33] = {}, b[33] = {};
  ASSERT_TRUE(SAL::randomStringStrong(a, 32, SAL::kAlphanumericAlphabet, 62));
  ASSERT_TRUE(SAL::randomStringStrong(b, 32, SAL::kAlphanumericAlphabet, 62));
  EXPECT_STRNE(a, b);
  for (int i = 0; i < 32; ++i) ASSERT_NE(nullptr, std::strchr(SAL::kAlphanumericAlphabet, a[i]));
  EXPECT_EQ(0, a[32]);
  // An alphabet of size 0 has no character to pick, so the call must fail.
  EXPECT_FALSE(SAL::randomStringStrong(a, 4, SAL::kLowerHexAlphabet, 0));
}

TEST(StringUtils, JoinQuery) {
  aString out;
  // The "&" appears only when both parts have text, and null counts as empty.
  SAL::joinQuery(out, "a=1", "b=2");
  EXPECT_STREQ("a=1&b=2", out.c_str());
  SAL::joinQuery(out, "", "b=2");
  EXPECT_STREQ("b=2", out.c_str());
  SAL::joinQuery(out, nullptr, nullptr);
  EXPECT_STREQ("", out.c_str());
}

TEST(StringUtils, FormatByteCount) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {9999, "9999 bytes"},
      {10000, "9 kb"},
      {5ull << 30, "5120 MB"},
      {1ull << 50, "1048576 GB"},
      {0xFFFFFFFFFFFFFFFFull, "17179869183 GB"},
  };
  // Units step by 1024 and round down, but small counts stay in the lower unit: 9999 is still
  // bytes, and 10000 / 1024 = 9.77 gives "9 kb". Likewise 5 x 2^30 bytes show as 5120 MB, not 5
  // GB. GB is the largest unit here, even for the maximum uint64_t.
  for (const Case& c : cases) {
    aString out;
    SAL::formatByteCount(out, c.bytes);
    EXPECT_STREQ(c.text, out.c_str()) << c.bytes;
  }
}
