/*
 * Checks the number readers of TextScanner and the crypto attribute tokens in CT. The cases look
 * at the result, the value and the place where the cursor stops, because a failed read must leave
 * the cursor where it was so that a caller can try another form. The CT functions come in two
 * forms, one that moves a caller's pointer towards a given end and one that works on a
 * TextScanner. The last test chains the scanner form, where each step starts at the position the
 * previous one left.
 */
#include "SAL/Utils/NumberReaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using SAL::TextScanner;
namespace CT = SAL::CryptoTokens;

namespace {
// The length comes from remaining() instead of a terminator, so the text compared is precisely the
// unread range.
std::string rest(const TextScanner& s) { return std::string(s.current(), size_t(s.remaining())); }
}  // namespace

TEST(NumberReaders, ReadUnsigned32) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
    const char* rest;
  } cases[] = {
      {"8080;", true, 8080, ";"},
      {";8080", false, 0, ";8080"},
      {"", false, 0, ""},
      {"0", true, 0, ""},
      {"007x", true, 7, "x"},
      {"4294967295", true, 4294967295u, ""},
      {"4294967296", false, 0, "4294967296"},  // overflow: failure, not a wrap
      {"99999999999999999999", false, 0, "99999999999999999999"},
      {"-1", false, 0, "-1"},
  };
  for (const Case& c : cases) {
    TextScanner s(c.text);
    // A nonzero start value shows that a failed read stores 0: after "-1" v must be 0, not 12345.
    uint32_t v = 12345;
    EXPECT_EQ(c.ok, s.readUnsigned(v)) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
    EXPECT_EQ(c.rest, rest(s)) << c.text;
  }
}

TEST(NumberReaders, ReadUnsigned16AndUInt16) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t value;
    const char* rest;
  } cases[] = {
      {"5060>", true, 5060, ">"},
      {"65535", true, 65535, ""},
      {"65536", false, 0, "65536"},  // would wrap to 0
      {"70000", false, 0, "70000"},  // would wrap to 4464
      {"x", false, 0, "x"},
  };
  for (const Case& c : cases) {
    TextScanner s(c.text);
    uint16_t v = 7;
    EXPECT_EQ(c.ok, s.readUnsigned(v)) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
    EXPECT_EQ(c.rest, rest(s)) << c.text;

    // A new scanner is needed because the first has already consumed its text. Both names must
    // agree on result, value and rest.
    TextScanner t(c.text);
    uint16_t w = 7;
    EXPECT_EQ(c.ok, t.readUInt16(w)) << c.text;
    EXPECT_EQ(c.value, w) << c.text;
    EXPECT_EQ(c.rest, rest(t)) << c.text;
  }
}

TEST(NumberReaders, ReadFixedDigits) {
  struct Case {
    const char* text;
    // The read takes exactly this many digits: "2005" with 3 gives 200 and leaves "5", while "7:"
    // with 2 fails because there is only one digit.
    int count;
    bool ok;
    uint32_t value;  // checked on success only
    const char* rest;
  } cases[] = {
      {"2005", 3, true, 200, "5"},
      {"7:", 2, false, 0, "7:"},
      {"12", 2, true, 12, ""},
      {"12", 0, false, 0, "12"},
      {"", 1, false, 0, ""},
      {"4294967295", 10, true, 4294967295u, ""},
      {"9999999999", 10, false, 0, "9999999999"},  // does not fit
  };
  for (const Case& c : cases) {
    TextScanner s(c.text);
    uint32_t v = 0;
    EXPECT_EQ(c.ok, s.readFixedDigits(v, c.count)) << c.text;
    // A failed read promises nothing about v, in contrast to readUnsigned, which is expected to
    // store 0.
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
    EXPECT_EQ(c.rest, rest(s)) << c.text;
  }
}

TEST(NumberReaders, ReadDigitsAlias) {
  // Fixed widths cut one run of digits without separators: 4, 2 and 2 digits give 2024, 2 and 29,
  // and the T stops the next read.
  TextScanner s("20240229T");
  int year = 0, month = 0, day = 0;
  EXPECT_TRUE(s.readDigits(year, 4));
  EXPECT_TRUE(s.readDigits(month, 2));
  EXPECT_TRUE(s.readDigits(day, 2));
  EXPECT_EQ(2024, year);
  EXPECT_EQ(2, month);
  EXPECT_EQ(29, day);
  int v = 0;
  EXPECT_FALSE(s.readDigits(v, 1));
  EXPECT_EQ("T", rest(s));

  // 3000000000 fits a uint32_t but exceeds the int maximum of 2147483647, so the int form refuses
  // it and leaves all ten digits unread.
  TextScanner big("3000000000");
  EXPECT_FALSE(big.readDigits(v, 10));  // does not fit an int
  EXPECT_EQ(10, big.remaining());
}

TEST(CryptoTokens, Tag) {
  const char* text = "1234567890";
  const char* p = text;
  CT::Span span;
  // A tag takes at most nine digits, so its value is at most 999999999 and fits a 32-bit integer.
  EXPECT_TRUE(CT::tag(span, p, text + 10));
  EXPECT_EQ(text, span.begin);
  EXPECT_EQ(9, span.length());
  EXPECT_EQ('0', *p);  // the tenth digit stays unread

  const char* empty = "";
  p = empty;
  EXPECT_FALSE(CT::tag(span, p, empty));
  EXPECT_EQ(empty, p);

  const char* letter = "a12";
  p = letter;
  EXPECT_FALSE(CT::tag(span, p, letter + 3));
  EXPECT_EQ(letter, p);
}

TEST(CryptoTokens, BlanksAndSuite) {
  const char* text = "\t  AES_CM_128_HMAC_SHA1_80 inline:";
  const char* end = text + std::strlen(text);
  const char* p = text;
  EXPECT_TRUE(CT::blanks(p, end));
  // The tab and two spaces are skipped as one run, hence the offset of 3.
  EXPECT_EQ(text + 3, p);
  CT::Span suite;
  EXPECT_TRUE(CT::suite(suite, p, end));
  EXPECT_EQ("AES_CM_128_HMAC_SHA1_80", std::string(suite.begin, suite.end));
  EXPECT_EQ(' ', *p);
  const char* q = "x";
  EXPECT_FALSE(CT::blanks(q, q + 1));
  // p still stands on the space before "inline:", so a parser has to call blanks between the suite
  // and what follows.
  EXPECT_FALSE(CT::suite(suite, p, end));  // on a blank
}

TEST(CryptoTokens, KeySalt) {
  const std::string key40 = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  // The cases below cut and extend this text, so its length is asserted first; otherwise the 39
  // and 41 character inputs would not sit on either side of the limit.
  ASSERT_EQ(40u, key40.size());
  CT::Span span;

  std::string withBar = key40 + "|2^20";
  // p and the span point into the string's own buffer, so each input is a named string that
  // outlives the checks.
  const char* p = withBar.c_str();
  EXPECT_TRUE(CT::keySalt(span, p, withBar.c_str() + withBar.size()));
  EXPECT_EQ(40, span.length());
  EXPECT_EQ('|', *p);

  std::string longer = key40 + "A";  // a 41st key character stays unread
  p = longer.c_str();
  EXPECT_TRUE(CT::keySalt(span, p, longer.c_str() + longer.size()));
  EXPECT_EQ('A', *p);

  std::string short39 = key40.substr(0, 39);
  p = short39.c_str();
  EXPECT_FALSE(CT::keySalt(span, p, short39.c_str() + 39));
  EXPECT_EQ(short39.c_str(), p);

  std::string broken = key40.substr(0, 30) + "==========";  // 40 chars, 30 key chars
  p = broken.c_str();
  EXPECT_FALSE(CT::keySalt(span, p, broken.c_str() + broken.size()));
  EXPECT_EQ(broken.c_str(), p);
}

TEST(CryptoTokens, ScannerForms) {
  // The order the crypto attribute parser uses.
  const std::string line = "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20";
  TextScanner s(line.c_str());
  CT::Span tag, suite, key;
  // ASSERT stops the test at the first failure, since each later step depends on the cursor
  // position and the spans left by the earlier ones.
  ASSERT_TRUE(CT::tag(tag, s));
  ASSERT_TRUE(CT::blanks(s));
  ASSERT_TRUE(CT::suite(suite, s));
  ASSERT_TRUE(CT::blanks(s));
  ASSERT_TRUE(s.skipString("inline:"));
  ASSERT_TRUE(CT::keySalt(key, s));
  EXPECT_EQ("1", std::string(tag.begin, tag.end));
  EXPECT_EQ("|2^20", rest(s));

  TextScanner bad("x");
  EXPECT_FALSE(CT::tag(tag, bad));
  EXPECT_EQ(1, bad.remaining());
}
