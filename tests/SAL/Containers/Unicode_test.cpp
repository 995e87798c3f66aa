// The UTF-8 / UTF-16 codec every text conversion shares.
#include "SAL/Containers/Unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace SAL::unicode;

std::string utf8(uint32_t cp) {
  char bytes[4];
  return std::string(bytes, size_t(encodeUtf8(cp, bytes)));
}

TEST(Unicode, EncodesAndDecodesEveryLengthOfUtf8) {
  const struct {
    uint32_t cp;
    const char* bytes;
  } cases[] = {{0x41, "A"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0xE9, "\xC3\xA9"},
               {0x7FF, "\xDF\xBF"},   {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"},   {0xFFFD, "\xEF\xBF\xBD"},
               {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    const std::string expected(c.bytes);
    EXPECT_EQ(utf8(c.cp), expected) << std::hex << c.cp;
    EXPECT_EQ(utf8Length(c.cp), int(expected.size()));
    uint32_t back = 0;
    EXPECT_EQ(decodeUtf8(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), back),
              int(expected.size()));
    EXPECT_EQ(back, c.cp);
  }
  std::string text;
  appendUtf8(text, 0x20AC);
  EXPECT_EQ(text, "\xE2\x82\xAC");
}

TEST(Unicode, StrictUtf8RefusesWhatIsNotWellFormed) {
  const char* refused[] = {
      "\x80",              // a continuation byte alone
      "\xC0\x80",          // an overlong NUL
      "\xC1\xBF",          // an overlong two-byte form
      "\xE0\x9F\xBF",      // an overlong three-byte form
      "\xF0\x8F\xBF\xBF",  // an overlong four-byte form
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // a lead byte past F4
      "\xE2\x82",          // cut short
      "\xE2\x28\xA1",      // a missing continuation byte
  };
  for (const char* bytes : refused) {
    uint32_t cp = 0x55;
    EXPECT_EQ(decodeUtf8(reinterpret_cast<const unsigned char*>(bytes), std::string(bytes).size(), cp), 0)
        << ::testing::PrintToString(std::string(bytes));
    EXPECT_EQ(cp, 0x55u);  // left as it was
  }
  // The raw reading keeps the structure and leaves the value checks to the caller.
  uint32_t raw = 0;
  EXPECT_EQ(decodeUtf8Raw(reinterpret_cast<const unsigned char*>("\xC0\x80"), 2, raw), 2);
  EXPECT_TRUE(isOverlong(raw, 2));
  EXPECT_EQ(decodeUtf8Raw(reinterpret_cast<const unsigned char*>("\xED\xA0\x80"), 3, raw), 3);
  EXPECT_TRUE(isSurrogate(raw));
}

TEST(Unicode, Utf16PairsCombineAndLoneSurrogatesPassThrough) {
  char16_t units[2];
  ASSERT_EQ(encodeUtf16(0x1F600, units), 2);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  ASSERT_EQ(encodeUtf16(0x20AC, units), 1);
  EXPECT_EQ(units[0], 0x20AC);

  uint32_t cp = 0;
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(decodeUtf16(pair, 2, cp), 2);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(decodeUtf16(pair, 1, cp), 1);  // the low half is not there
  EXPECT_EQ(cp, 0xD83Du);
  const char16_t lowFirst[] = {0xDE00, 0xD83D};
  EXPECT_EQ(decodeUtf16(lowFirst, 2, cp), 1);
  EXPECT_EQ(cp, 0xDE00u);
  EXPECT_EQ(combineSurrogates(0xDBFF, 0xDFFF), 0x10FFFFu);
  EXPECT_EQ(utf8(0xD800), "\xED\xA0\x80");  // a lone surrogate keeps a three-byte form
}

}  // namespace
