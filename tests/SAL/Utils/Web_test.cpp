/*
 * Checks percent and form encoding with their shared decoder, then conversion between UTF-8 and
 * UTF-16. Fixed cases pin the exact output, including that for malformed input, and round trips
 * then cover wide ranges of bytes and characters.
 */
#include "SAL/Utils/Web.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using SAL::aString;
using SAL::wString;

// The explicit length keeps embedded NULs, which the decoding test for %00 relies on.
std::u16string str(const wString& w) { return std::u16string(w.c_str(), w.getLength()); }
std::string str(const aString& a) { return std::string(a.c_str(), a.getLength()); }

TEST(Web, UrlAndFormEncoding) {
  EXPECT_EQ(str(SAL::urlEncode("a b&c")), "a%20b%26c");
  EXPECT_EQ(str(SAL::urlEncode("host:5060/path?x=1")), "host:5060/path%3Fx%3D1");
  EXPECT_EQ(str(SAL::urlEncode("user@example.com")), "user@example.com");
  EXPECT_EQ(str(SAL::urlEncode("!$()*+,-./:_~")), "!$()*+,-./:_~");
  // Each byte of a multi-byte character is escaped by itself, as are control bytes.
  EXPECT_EQ(str(SAL::urlEncode("\xC3\xA9\x01\x7F")), "%C3%A9%01%7F");
  EXPECT_EQ(str(SAL::urlEncode("")), "");
  EXPECT_EQ(str(SAL::formEncode("a b&c")), "a+b%26c");
  EXPECT_EQ(str(SAL::formEncode("1+1=2/@")), "1%2B1%3D2%2F%40");
}

TEST(Web, UrlDecoding) {
  // The escaped plus stays a plus, while the bare one becomes a blank.
  EXPECT_EQ(str(SAL::urlDecode("a%2Bb+c")), "a+b c");
  EXPECT_EQ(str(SAL::urlDecode("100%")), "100%");
  // Hex digits work in either case; an invalid or cut escape is copied unchanged.
  EXPECT_EQ(str(SAL::urlDecode("%4a%4A%zz%4")), "JJ%zz%4");
  EXPECT_EQ(str(SAL::urlDecode("%00x")).size(), 2u);
  aString out("old");
  // This overload replaces the old content instead of appending to it.
  SAL::urlDecode(out, "x%20y");
  EXPECT_EQ(str(out), "x y");
}

TEST(Web, EncodingRoundTrips) {
  std::string all;
  // Starts at 1 because the text is passed as a C string, which a zero byte would end.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // urlEncode keeps '+', which the decoder reads as a blank (form data).
  std::string noPlus = all;
  noPlus.erase(noPlus.find('+'), 1);
  EXPECT_EQ(str(SAL::urlDecode(SAL::urlEncode(noPlus.c_str()).c_str())), noPlus);
  EXPECT_EQ(str(SAL::urlDecode(SAL::urlEncode("a+b").c_str())), "a b");
  // Form encoding writes plus as %2B, so here all 255 bytes come back.
  EXPECT_EQ(str(SAL::urlDecode(SAL::formEncode(all.c_str()).c_str())), all);
}

TEST(Web, Utf8ToWide) {
  EXPECT_EQ(str(SAL::utf8ToWString("\xC3\xA9")), u"\u00e9");
  EXPECT_EQ(str(SAL::utf8ToWString("a\xC3")), u"a?");           // lone lead byte at the end
  // A cut sequence gives one question mark per byte, but the complete overlong pair below gives
  // just one.
  EXPECT_EQ(str(SAL::utf8ToWString("\xE2\x82")), u"??");        // cut three-byte sequence
  EXPECT_EQ(str(SAL::utf8ToWString("\x80x")), u"?x");           // stray continuation byte
  EXPECT_EQ(str(SAL::utf8ToWString("\xC3(")), u"?(");           // lead byte without continuation
  EXPECT_EQ(str(SAL::utf8ToWString("\xC0\x80z")), u"?z");       // overlong NUL
  EXPECT_EQ(str(SAL::utf8ToWString("\xF0\x9F\x98\x80")), u"\U0001F600");
  EXPECT_EQ(str(SAL::utf8ToWString("\xF0\x9F\x98")), u"???");
  EXPECT_EQ(str(SAL::utf8ToWString("\xFF")), u"?");
  EXPECT_EQ(str(SAL::utf8ToWString("")), u"");
  EXPECT_EQ(str(SAL::utf8ToWString(aString("plain"))), u"plain");
}

TEST(Web, WideToUtf8) {
  EXPECT_EQ(str(SAL::wideToUtf8(u"\u20ac")), "\xE2\x82\xAC");
  EXPECT_EQ(str(SAL::wideToUtf8(u"a\u00e9")), "a\xC3\xA9");
  EXPECT_EQ(str(SAL::wideToUtf8(u"\U0001F600")), "\xF0\x9F\x98\x80");
  const char16_t lone[] = {0xD83D, u'x', 0};
  // The unpaired 0xD83D splits into bits 1101, 100000 and 111101, giving ED A0 BD.
  EXPECT_EQ(str(SAL::wideToUtf8(lone)), "\xED\xA0\xBDx");
  EXPECT_EQ(str(SAL::wideToUtf8(u"")), "");
}

TEST(Web, Utf8Utf16RoundTrips) {
  // The third text holds the first and last code points that need a surrogate pair, U+10000 and
  // U+10FFFF.
  const char16_t* texts[] = {u"plain ascii", u"caf\u00e9 \u20ac \u4e2d\u6587", u"\U0001F600\U0010FFFF\U00010000",
                             u"mixed \U0001F44D ok \uFFFD"};
  for (const char16_t* t : texts) {
    const aString utf8 = SAL::wideToUtf8(t);
    EXPECT_EQ(str(SAL::utf8ToWString(utf8.c_str())), std::u16string(t));
  }
  // Lone surrogates survive the trip too (as three-byte sequences).
  const char16_t lone[] = {u'a', 0xDC00, 0xD800, u'b', 0};
  // The low surrogate comes first, so the two form no pair and are encoded separately.
  EXPECT_EQ(str(SAL::utf8ToWString(SAL::wideToUtf8(lone))), std::u16string(lone));
  const char* utf8 = "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89";
  EXPECT_EQ(str(SAL::wideToUtf8(SAL::utf8ToWString(utf8))), utf8);
}

}  // namespace
