/*
 * Checks the UTF-16 string through its public calls: how storage grows, how text is built,
 * compared, searched and edited, and how a failed expectation prints it. Results go through str or
 * narrow into standard strings, which compare by length as well as content. One table of edits
 * runs on both string widths and demands equal text, so a change to the editing code that suits
 * just one width shows up there.
 */
#include "SAL/Containers/wString.h"

#include <gtest/gtest.h>

#include <string>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"

namespace {

using SAL::aString;
using SAL::wString;

// Passing the length explicitly keeps a wrong getLength or a NUL inside the text visible; a scan
// for the terminator would hide both.
std::u16string str(const wString& w) { return std::u16string(w.c_str(), w.getLength()); }

TEST(wString, EmptyBufferAndCapacities) {
  wString a, b(static_cast<const char16_t*>(nullptr)), c(u""), d(u'x', 0);
  // Pointers are compared, not contents: a default string, a null pointer, an empty literal and a
  // zero repeat count must all share one buffer.
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.c_str(), c.c_str());
  EXPECT_EQ(a.c_str(), d.c_str());
  EXPECT_NE(static_cast<const void*>(a.c_str()), static_cast<const void*>(SAL::emptyStringData()));
  EXPECT_EQ(a.getAllocLength(), 0);
  wString s(u"1234567");
  // Capacities step by 16 units: 7, 23, 39. Seven units fill the first step exactly, the eighth
  // moves to 23, and a text of 24 units starts at 39.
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
  // The moved-from string must be empty, a stronger promise than the "valid but unspecified" state
  // of the standard strings.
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
  // An empty search text is found at the start index itself, even when that equals the length; a
  // start beyond the length gives -1.
  EXPECT_EQ(s.find(u"", 3), 3);
  EXPECT_EQ(s.find(u"c", 4), -1);
  EXPECT_EQ(s.find(u'b'), 1);
  EXPECT_EQ(wString(u"a\\b\\c").reverseFind(u'\\'), 3);
  EXPECT_EQ(wString(u"Hello World").findNoCase(u"WORLD"), 6);
  // Index 2 lies past the ';' at 1, so the search goes on to the '=' at 3.
  EXPECT_EQ(wString(u"a;b=c").findOneOf(u"=;", 2), 3);
  EXPECT_EQ(wString(u"a;b=c").findOneOf(u"=;", 9), -1);
}

TEST(wString, Editing) {
  wString s(u"aXa");
  EXPECT_EQ(s.replace(u"a", u"bb"), 2);
  EXPECT_EQ(str(s), u"bbXbb");
  // A null replacement deletes the matches, and the result is still the number of matches.
  EXPECT_EQ(s.replace(u"bb", nullptr), 2);
  EXPECT_EQ(str(s), u"X");
  wString t(u" \t ab \r\n");
  t.trim();
  EXPECT_EQ(str(t), u"ab");
  // Index 10 lies beyond the two units of "ab", so the text goes to the end; the result is the new
  // length, 4.
  EXPECT_EQ(t.insert(10, u"cd"), 4);
  EXPECT_EQ(str(t), u"abcd");
  EXPECT_EQ(t.remove(1, 2), 2);
  EXPECT_EQ(str(t), u"ad");
  t.makeUpper();
  EXPECT_EQ(str(t), u"AD");
  EXPECT_EQ(str(wString(u"abcdef").mid(2, 2)), u"cd");
  EXPECT_EQ(str(wString(u"abcdef").right(2)), u"ef");
  wString grow(u"a.b.c.d.e.f.g.h.i.j.k");
  // The text has 21 units and grows by one for each of 10 dots. The resulting 31 exceed a capacity
  // of 23, so this covers a replacement that needs a larger buffer.
  EXPECT_EQ(grow.replace(u".", u"::"), 10);
  EXPECT_EQ(grow.getLength(), 31);
  wString path(u"a/b/c");
  EXPECT_EQ(path.replace(u'/', u'\\'), 2);
  EXPECT_EQ(str(path), u"a\\b\\c");
  wString num(u"n");
  num.append(42);
  EXPECT_EQ(str(num), u"n42");
}

// The two widths share their editing code: the same ASCII edits give the
// same texts and lengths in both.
std::string narrow(const wString& w) {
  std::string out;
  // The cast keeps one byte of each unit, so this is lossless just for the ASCII texts used here.
  for (int i = 0; i < w.getLength(); ++i) out += char(w[i]);
  return out;
}
wString widen(const char* text) {
  wString w;
  for (; *text; ++text) w.append(char16_t(*text));
  return w;
}

TEST(wString, EditsMatchTheByteString) {
  struct Edit {
    const char* name;
    void (*narrowEdit)(aString&);
    void (*wideEdit)(wString&);
  };
  // Lambdas without captures convert to plain function pointers, so both widths of an edit fit in
  // one row. The rows that insert or append the string's own text pass a pointer into the buffer
  // being edited, which must still give the right text when that buffer is moved or shifted.
  const Edit edits[] = {
      {"replace grows", [](aString& s) { s.replace("a", "xyz"); }, [](wString& s) { s.replace(u"a", u"xyz"); }},
      {"replace shrinks", [](aString& s) { s.replace("ab", "-"); }, [](wString& s) { s.replace(u"ab", u"-"); }},
      {"replace removes", [](aString& s) { s.replace("b", ""); }, [](wString& s) { s.replace(u"b", u""); }},
      {"replace unit", [](aString& s) { s.replace('a', 'q'); }, [](wString& s) { s.replace(u'a', u'q'); }},
      {"remove unit", [](aString& s) { s.remove('a'); }, [](wString& s) { s.remove(u'a'); }},
      {"remove range", [](aString& s) { s.remove(2, 5); }, [](wString& s) { s.remove(2, 5); }},
      {"insert", [](aString& s) { s.insert(3, "<>"); }, [](wString& s) { s.insert(3, u"<>"); }},
      {"insert own part", [](aString& s) { s.insert(1, s.c_str() + 2, 4); },
       [](wString& s) { s.insert(1, s.c_str() + 2, 4); }},
      {"append own text", [](aString& s) { s.append(s.c_str(), s.getLength()); },
       [](wString& s) { s.append(s.c_str(), s.getLength()); }},
      {"append beyond capacity", [](aString& s) { for (int i = 0; i < 40; ++i) s.append(char('0' + i % 10)); },
       [](wString& s) { for (int i = 0; i < 40; ++i) s.append(char16_t(u'0' + i % 10)); }},
      {"trim set", [](aString& s) { s.trim(" a"); }, [](wString& s) { s.trim(u" a"); }},
      {"trim default", [](aString& s) { s.insert(0, "\t \r\n"); s.append(" \n"); s.trim(); },
       [](wString& s) { s.insert(0, u"\t \r\n"); s.append(u" \n"); s.trim(); }},
      {"substrings", [](aString& s) { s = s.mid(2, 6).left(5).right(3); },
       [](wString& s) { s = s.mid(2, 6).left(5).right(3); }},
      {"buffer", [](aString& s) { char* b = s.getBuffer(40); b[2] = 'Z'; s.releaseBuffer(4); },
       [](wString& s) { char16_t* b = s.getBuffer(40); b[2] = u'Z'; s.releaseBuffer(4); }},
      {"buffer set length", [](aString& s) { s.getBufferSetLength(3); },
       [](wString& s) { s.getBufferSetLength(3); }},
  };
  // The texts bring adjacent matches, a text shorter than some edit ranges ("bab" has one
  // character from index 2 on, while five are to be removed), and one of 35 characters.
  for (const char* text : {" abcab ababa  ", "aaaa", "bab", "ab ab ab ab ab ab ab ab ab ab ab ab"}) {
    for (const Edit& edit : edits) {
      // Both strings are rebuilt for each edit, so no row depends on the one before it.
      aString a(text);
      wString w = widen(text);
      edit.narrowEdit(a);
      edit.wideEdit(w);
      EXPECT_EQ(narrow(w), std::string(a.c_str(), size_t(a.getLength()))) << edit.name << " on '" << text << "'";
      EXPECT_EQ(w.getLength(), a.getLength()) << edit.name;
      // The comparison by length can't see the terminator, so it is checked on its own.
      EXPECT_EQ(w.c_str()[w.getLength()], u'\0') << edit.name;
    }
  }
}

TEST(wString, PrintsItsTextAsUtf8InFailureMessages) {
  // U+1F600 takes two UTF-16 units but must print as one four-byte UTF-8 sequence. The expected
  // literal is split before the "e", which would otherwise be read as another hex digit.
  EXPECT_EQ(::testing::PrintToString(wString(u"gr\u00fc\u00dfe \U0001F600")),
            "u\"gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\"");
  EXPECT_EQ(::testing::PrintToString(wString()), "u\"\"");
}

}  // namespace
