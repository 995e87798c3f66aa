#include "SAL/Containers/wString.h"

#include <gtest/gtest.h>

#include <string>

#include "SAL/Containers/Array.h"

namespace {

using SAL::wString;

std::u16string str(const wString& w) { return std::u16string(w.c_str(), w.getLength()); }

TEST(wString, EmptyBufferAndCapacities) {
  wString a, b(static_cast<const char16_t*>(nullptr)), c(u""), d(u'x', 0);
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.c_str(), c.c_str());
  EXPECT_EQ(a.c_str(), d.c_str());
  EXPECT_NE(static_cast<const void*>(a.c_str()), static_cast<const void*>(SAL::emptyStringData()));
  EXPECT_EQ(a.getAllocLength(), 0);
  wString s(u"1234567");
  EXPECT_EQ(s.getAllocLength(), 7);
  s.append(u'8');
  EXPECT_EQ(s.getAllocLength(), 23);
  EXPECT_EQ(wString(std::u16string(23, u'x').c_str()).getAllocLength(), 23);
  EXPECT_EQ(wString(std::u16string(24, u'x').c_str()).getAllocLength(), 39);
  EXPECT_TRUE(SAL::IsRelocatableV<wString>);
}

TEST(wString, Construction) {
  EXPECT_EQ(str(wString(u'z', 3)), u"zzz");
  EXPECT_EQ(str(wString(-123)), u"-123");
  const char16_t text[] = u"range";
  EXPECT_EQ(str(wString(text + 1, text + 4)), u"ang");
  EXPECT_EQ(str(wString(u"abc", 2)), u"ab");
  EXPECT_EQ(str(wString(u"a") + wString(u"b") + u"c" + u'd'), u"abcd");
  wString m(u"moved");
  wString n(std::move(m));
  EXPECT_TRUE(m.isEmpty());
  EXPECT_EQ(str(n), u"moved");
}

TEST(wString, ComparisonIsOverStoredUnits) {
  EXPECT_NE(wString(u"ab"), wString(u"ac"));
  EXPECT_LT(wString(u"ab").compare(u"abc"), 0);
  EXPECT_GT(wString(u"abc").compare(wString(u"ab")), 0);
  EXPECT_EQ(wString(u"ab").compare(u"ab"), 0);
  EXPECT_EQ(wString(u"Path").compareNoCase(u"pATH"), 0);
  EXPECT_TRUE(wString(u"C:\\Folder").startsWithNoCase(u"c:\\folder"));
  EXPECT_TRUE(wString(u"x.TXT").endsWithNoCase(u".txt"));
  EXPECT_TRUE(wString(u"abc") == u"abc");
  EXPECT_FALSE(wString(u"abc") == u"abcd");
}

TEST(wString, Searching) {
  const wString s(u"abc");
  EXPECT_EQ(s.find(u"c"), 2);
  EXPECT_EQ(s.find(u"bc"), 1);
  EXPECT_EQ(s.find(u"", 3), 3);
  EXPECT_EQ(s.find(u"c", 4), -1);
  EXPECT_EQ(s.find(u'b'), 1);
  EXPECT_EQ(wString(u"a\\b\\c").reverseFind(u'\\'), 3);
  EXPECT_EQ(wString(u"Hello World").findNoCase(u"WORLD"), 6);
  EXPECT_EQ(wString(u"a;b=c").findOneOf(u"=;", 2), 3);
  EXPECT_EQ(wString(u"a;b=c").findOneOf(u"=;", 9), -1);
}

TEST(wString, Editing) {
  wString s(u"aXa");
  EXPECT_EQ(s.replace(u"a", u"bb"), 2);
  EXPECT_EQ(str(s), u"bbXbb");
  EXPECT_EQ(s.replace(u"bb", nullptr), 2);
  EXPECT_EQ(str(s), u"X");
  wString t(u" \t ab \r\n");
  t.trim();
  EXPECT_EQ(str(t), u"ab");
  EXPECT_EQ(t.insert(10, u"cd"), 4);
  EXPECT_EQ(str(t), u"abcd");
  EXPECT_EQ(t.remove(1, 2), 2);
  EXPECT_EQ(str(t), u"ad");
  t.makeUpper();
  EXPECT_EQ(str(t), u"AD");
  EXPECT_EQ(str(wString(u"abcdef").mid(2, 2)), u"cd");
  EXPECT_EQ(str(wString(u"abcdef").right(2)), u"ef");
  wString grow(u"a.b.c.d.e.f.g.h.i.j.k");
  EXPECT_EQ(grow.replace(u".", u"::"), 10);
  EXPECT_EQ(grow.getLength(), 31);
  wString path(u"a/b/c");
  EXPECT_EQ(path.replace(u'/', u'\\'), 2);
  EXPECT_EQ(str(path), u"a\\b\\c");
  wString num(u"n");
  num.append(42);
  EXPECT_EQ(str(num), u"n42");
}

TEST(wString, PrintsItsTextAsUtf8InFailureMessages) {
  EXPECT_EQ(::testing::PrintToString(wString(u"gr\u00fc\u00dfe \U0001F600")),
            "u\"gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\"");
  EXPECT_EQ(::testing::PrintToString(wString()), "u\"\"");
}

}  // namespace
