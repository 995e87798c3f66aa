#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "SAL/Containers/aString.h"
#include "SAL/Containers/wString.h"

namespace {

using SAL::aString;
using SAL::wString;

const char* volatile nullText = nullptr;

TEST(Format, EightBitCases) {
  const std::string long300(300, 'q');
  aString s;
  EXPECT_TRUE(s.format("%s", long300.c_str()));
  EXPECT_EQ(s.getLength(), 300);
  EXPECT_EQ(s, long300.c_str());

  struct Case {
    aString got;
    const char* expected;
  } cases[] = {
      {aString::formatted("%-10s|", "abc"), "abc       |"},
      {aString::formatted("%-10s|", "abcdefghijklmnopqrst"), "abcdefghijklmnopqrst|"},
      {aString::formatted("%.3s", "abcdef"), "abc"},
      {aString::formatted("%lld", 1LL << 40), "1099511627776"},
      {aString::formatted("%f", 1.5), "1.500000"},
      {aString::formatted("100%%"), "100%"},
      {aString::formatted("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {aString::formatted("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
      {aString::formatted("%c%c", 'o', 'k'), "ok"},
      {aString::formatted("%s", nullText), "(null)"},
      {aString::formatted("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |"},
      {aString::formatted("%.*f", 2, 3.14159), "3.14"},
      {aString::formatted("%zu %ld %lu", sizeof(int), -3L, 4UL), "4 -3 4"},
      {aString::formatted("%u", 4294967295u), "4294967295"},
      {aString::formatted("%g", 0.5), "0.5"},
      {aString::formatted("%e", 12345.678), "1.234568e+04"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, EmptyFormatGivesEmptyStringAndTrue) {
  aString s("old");
  EXPECT_TRUE(s.format("%s", ""));
  EXPECT_TRUE(s.isEmpty());
  s = "old";
  const char* empty = "";
  EXPECT_TRUE(s.formatV(empty, nullptr));
  EXPECT_TRUE(s.isEmpty());
}

TEST(Format, EstimateCoversLargeItems) {
  // Items whose text is longer than the flat estimates of 32 and 128.
  EXPECT_EQ(aString::formatted("%.200e", 1.0).getLength(), 206);
  EXPECT_EQ(aString::formatted("%.150d", 7).getLength(), 150);
  EXPECT_EQ(aString::formatted("%f", 1e300).getLength(), 308);
  EXPECT_EQ(aString::formatted("%60.3f|", -2.5).getLength(), 61);
  EXPECT_EQ(aString::formatted("%40c|", 'x').getLength(), 41);
  // A text given with a precision need not be terminated.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(aString::formatted("%.*s", 3, unterminated), "abc");
}

TEST(Format, AppendFormatAndFormattedConstruction) {
  aString s("x=");
  EXPECT_TRUE(s.appendFormat("%d;y=%s", 5, "z"));
  EXPECT_EQ(s, "x=5;y=z");
  EXPECT_TRUE(s.appendFormat("%s", ""));
  EXPECT_EQ(s, "x=5;y=z");
  aString t;
  EXPECT_TRUE(t.appendFormat("%04d", 7));
  EXPECT_EQ(t, "0007");
}

// The compiler checks 8-bit formats against wchar_t for %S and %ls; the
// system's wide texts are char16_t, which the formatter handles itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST(Format, WideTextInEightBitFormatBecomesUtf8) {
  EXPECT_EQ(aString::formatted("[%S]", u"caf\u00e9"), "[caf\xC3\xA9]");
  EXPECT_EQ(aString::formatted("[%ls|%-6S]", u"\u20ac", u"ab"), "[\xE2\x82\xAC|ab    ]");
  EXPECT_EQ(aString::formatted("%d:%S:%s", 3, u"x", "y"), "3:x:y");
  EXPECT_EQ(aString::formatted("%lc", u'\u00e9'), "\xC3\xA9");
}
#pragma GCC diagnostic pop

TEST(Format, WideFormatter) {
  struct Case {
    wString got;
    const char16_t* expected;
  } cases[] = {
      {wString::formatted(u"%s=%d", u"count", 12), u"count=12"},
      {wString::formatted(u"%S|%hs", "narrow", "h"), u"narrow|h"},
      {wString::formatted(u"%-6s|%6s", u"ab", u"cd"), u"ab    |    cd"},
      {wString::formatted(u"%.2s", u"abcdef"), u"ab"},
      {wString::formatted(u"%lld %u %x", 1LL << 40, 7u, 255), u"1099511627776 7 ff"},
      {wString::formatted(u"%f", 1.5), u"1.500000"},
      {wString::formatted(u"100%%"), u"100%"},
      {wString::formatted(u"%c%C", u'\u00e9', 'z'), u"\u00e9z"},
      {wString::formatted(u"%S", "caf\xC3\xA9"), u"caf\u00e9"},
      {wString::formatted(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {wString::formatted(u"\U0001F600%d", 1), u"\U0001F6001"},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.got == c.expected);

  const std::u16string long300(300, u'w');
  wString w;
  EXPECT_TRUE(w.format(u"%s", long300.c_str()));
  EXPECT_EQ(w.getLength(), 300);
  EXPECT_TRUE(w.format(u""));
  EXPECT_TRUE(w.isEmpty());
  wString a(u"n=");
  EXPECT_TRUE(a.appendFormat(u"%d", -4));
  EXPECT_TRUE(a == u"n=-4");
}

// An 8-bit text in a wide format is read as UTF-8: a sequence that has a
// shorter form, or stands for a value above U+10FFFF, is malformed and gives
// "?", never another character (an overlong "/") or units that are no
// UTF-16 at all.
TEST(Format, MalformedUtf8InWideFormatGivesQuestionMark) {
  struct Case {
    const char* text;
    const char16_t* expected;
  } cases[] = {
      {"a\xF4\x90\x80\x80"
       "b",
       u"a?b"},                                            // U+110000
      {"\xF7\xBF\xBF\xBF", u"?"},                         // far above U+10FFFF
      {"x\xC0\xAFy", u"x?y"},                              // "/" in two bytes
      {"\xE0\x80\xAF", u"?"},                              // "/" in three bytes
      {"\xF0\x80\x80\xAF", u"?"},                          // "/" in four bytes
      {"\xC0\x80z", u"?z"},                                // NUL in two bytes
      {"\xF0\x9F\x98\x80", u"\U0001F600"},                  // well formed, kept
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},                  // the last code point
  };
  for (const Case& c : cases) {
    const wString got = wString::formatted(u"%S", c.text);
    EXPECT_TRUE(std::u16string(got.c_str(), size_t(got.getLength())) == c.expected) << c.text;
  }
}

// A byte that cannot begin a UTF-8 sequence (F8 to FF) is malformed on its
// own: it gives "?" and is never read as the lead of a three-byte form.
TEST(Format, ImpossibleUtf8LeadByteInWideFormatGivesQuestionMark) {
  struct Case {
    const char* text;
    const char16_t* expected;
  } cases[] = {
      {"x\xF8\x88\x80y", u"x???y"},  // was U+8200
      {"\xFF\xBF\xBF", u"???"},       // was U+FFFF
      {"\xFC\x80\x80\x80\x80\x80", u"??????"},
      {"\xFEz", u"?z"},
  };
  for (const Case& c : cases) {
    const wString got = wString::formatted(u"%S", c.text);
    EXPECT_TRUE(std::u16string(got.c_str(), size_t(got.getLength())) == c.expected) << c.text;
  }
}

// A precision lets a text be an array without a terminator: nothing past the
// units it allows is read, and a sequence it cuts reads as an unfinished one.
TEST(Format, PrecisionCutsTextWithoutReadingPastIt) {
  std::unique_ptr<char[]> narrow(new char[2]{'a', '\xC3'});
  const wString wide = wString::formatted(u"%.2S|", narrow.get());
  EXPECT_TRUE(std::u16string(wide.c_str(), size_t(wide.getLength())) == u"a?|");

  std::unique_ptr<char[]> four(new char[3]{'b', '\xF0', '\x9F'});
  const wString cut = wString::formatted(u"%.3S|", four.get());
  EXPECT_TRUE(std::u16string(cut.c_str(), size_t(cut.getLength())) == u"b?|");

  std::unique_ptr<char16_t[]> units(new char16_t[2]{u'a', char16_t(0xD83D)});
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  EXPECT_EQ(aString::formatted("%.2S|", units.get()), "a\xED\xA0\xBD|");  // the lone high surrogate
#pragma GCC diagnostic pop
}

TEST(Format, WideBoundedFormatterCutsAndFails) {
  char16_t buffer[4];
  EXPECT_EQ(SAL::wsnprintf(buffer, 4, u"%s", u"abcdefghij"), 0);
  EXPECT_TRUE(std::u16string(buffer) == u"abc");
  EXPECT_EQ(SAL::wsnprintf(buffer, 4, u"%d", 12), 2);
  EXPECT_TRUE(std::u16string(buffer) == u"12");
  EXPECT_EQ(SAL::wsnprintf(buffer, 0, u"x"), 0);
  EXPECT_EQ(SAL::wsnprintf(nullptr, 4, u"x"), 0);
}

}  // namespace
