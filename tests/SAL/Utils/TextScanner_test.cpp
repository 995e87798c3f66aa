/*
 * Checks TextScanner, a cursor over a range of characters. Skip methods move the cursor, read
 * methods also store the text they pass, and find methods return an offset without moving. A
 * failed skip or read is expected to leave the cursor in place, so many tests look at the unread
 * rest after failures too. The methods differ in whether an empty result counts as success, which
 * decides how a parsing loop around them must be written.
 */
#include "SAL/Utils/TextScanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SAL/Containers/aString.h"

using SAL::TextScanner;

namespace {

// The range may end before any terminator, so the length must come from remaining().
std::string rest(const TextScanner& s) { return std::string(s.current(), size_t(s.remaining())); }
std::string str(const aString& a) { return std::string(a.c_str(), size_t(a.getLength())); }

}  // namespace

TEST(TextScanner, ConstructionAndCursor) {
  // The cast selects the const char* constructor. A null text acts as an empty range, in which
  // advancing does nothing.
  TextScanner empty(static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty.atEnd());
  EXPECT_EQ(0, empty.remaining());
  EXPECT_EQ(0, empty.peek());
  empty.advance();
  empty.advance(5);
  EXPECT_TRUE(empty.atEnd());

  aString text("abc");
  TextScanner s(text);
  EXPECT_EQ(3, s.remaining());
  EXPECT_EQ('a', s.peek());
  // The returned pointer lies in the caller's own buffer: the scanner works on the given text
  // without copying it, so that text must outlive the scanner.
  EXPECT_EQ(text.c_str() + 1, s.advance());
  EXPECT_EQ(text.c_str() + 3, s.advance(10));  // stops at the end
  EXPECT_TRUE(s.atEnd());
  EXPECT_EQ(0, s.peek());  // never reads past the end

  // A range need not be terminated: "ab" out of "abXYZ".
  const char* buf = "abXYZ";
  TextScanner r(buf, buf + 2);
  aString out;
  EXPECT_TRUE(r.readUntil('X', out, false));  // 'X' lies outside the range
  EXPECT_EQ("ab", str(out));
  EXPECT_TRUE(r.atEnd());
}

TEST(TextScanner, SkipChar) {
  struct Case {
    const char* text;
    char c;
    // A positive count is both minimum and maximum: "ab" with 2 fails, while "aaab" with 2
    // succeeds and leaves the third a unread.
    int count;
    bool ok;
    const char* rest;
  } cases[] = {
      {"aaab", 'a', -1, true, "b"},   // one or more: the whole run
      {"baa", 'a', -1, false, "baa"},
      {"", 'a', -1, false, ""},
      {"ab", 'a', 2, false, "ab"},    // exactly 2: fails, consumes nothing
      {"aab", 'a', 2, true, "b"},
      {"aaab", 'a', 2, true, "ab"},
      {"a", 'a', 2, false, "a"},      // fewer remain
      {"bbb", 'a', 0, true, "bbb"},   // any number, always true
      {"aab", 'a', 0, true, "b"},
      {"xy", 'x', 1, true, "y"},
  };
  for (const Case& c : cases) {
    TextScanner s(c.text);
    EXPECT_EQ(c.ok, s.skipChar(c.c, c.count)) << c.text << " " << c.count;
    EXPECT_EQ(c.rest, rest(s)) << c.text << " " << c.count;
  }
}

TEST(TextScanner, CaseRule) {
  TextScanner s("content-type: x");
  EXPECT_FALSE(s.skipString("CONTENT"));
  // The setting lasts for later calls on this scanner and covers skipString, skipChar and skipTo.
  s.setCaseInsensitive();
  EXPECT_TRUE(s.skipString("CONTENT"));
  EXPECT_TRUE(s.skipChar('-'));
  EXPECT_TRUE(s.skipChar('T', 1));
  EXPECT_TRUE(s.skipTo(": X", true));
  EXPECT_TRUE(s.atEnd());
}

TEST(TextScanner, SkipString) {
  TextScanner s("abc");
  EXPECT_TRUE(s.skipString(""));
  EXPECT_FALSE(s.skipString("abcd"));  // longer than the rest
  // The second argument limits the comparison to two characters, so the X plays no part.
  EXPECT_TRUE(s.skipString("abX", 2));
  EXPECT_EQ("c", rest(s));
  EXPECT_FALSE(s.skipString("x"));
  EXPECT_EQ("c", rest(s));
}

TEST(TextScanner, SkipLineEndAndWhitespace) {
  TextScanner s("\r\n\nx \t\r\n y");
  // The first call takes \r\n as one line end, the second takes the lone \n, and the x stops the
  // third.
  EXPECT_TRUE(s.skipLineEnd());
  EXPECT_TRUE(s.skipLineEnd());
  EXPECT_FALSE(s.skipLineEnd());
  EXPECT_TRUE(s.skipChar('x'));
  // Line ends count as white space here, so the skip runs on to the y.
  EXPECT_TRUE(s.skipWhitespace());
  EXPECT_EQ("y", rest(s));
  EXPECT_TRUE(s.skipWhitespace());  // nothing to skip: still true
}

TEST(TextScanner, SkipUntilAnyAndWhile) {
  TextScanner s("abc;d");
  EXPECT_TRUE(s.skipUntilAny(";,", false));
  EXPECT_EQ(";d", rest(s));
  // With false the call fails if it skips nothing; with true, standing on a separator already
  // counts as success.
  EXPECT_FALSE(s.skipUntilAny(";,", false));  // did not move
  EXPECT_TRUE(s.skipUntilAny(";,", true));

  auto isAlpha = [](const char* p) { return *p >= 'a' && *p <= 'z'; };
  TextScanner w("abc1");
  EXPECT_TRUE(w.skipWhile(isAlpha, false));
  EXPECT_EQ("1", rest(w));
  EXPECT_FALSE(w.skipWhile(isAlpha, false));
  EXPECT_TRUE(w.skipWhile(isAlpha, true));
  // Allowing an empty run does not excuse a missing predicate.
  EXPECT_FALSE(w.skipWhile(nullptr, true));  // reported, nothing moves
  EXPECT_EQ("1", rest(w));
}

TEST(TextScanner, SkipTo) {
  TextScanner s("abcabd");
  // The search has to get past the partial match "ab" at the start to find "abd" at offset 3. The
  // flag decides whether the cursor stops before the match or after it.
  EXPECT_TRUE(s.skipTo("abd", false));
  EXPECT_EQ("abd", rest(s));
  TextScanner t("abcabd");
  EXPECT_TRUE(t.skipTo("ca", true));
  EXPECT_EQ("bd", rest(t));
  EXPECT_FALSE(t.skipTo("zz", true));
  EXPECT_EQ("bd", rest(t));
  // The text must lie wholly before the end of the range.
  const char* buf = "xxab";
  TextScanner r(buf, buf + 3);
  EXPECT_FALSE(r.skipTo("ab", false));
}

TEST(TextScanner, ReadTokenWhileQuoted) {
  aString out("old");
  // These punctuation marks and the space belong to a token; the semicolon does not.
  TextScanner s("ab-c.d!e%f*g_h+i`j'k~l m;rest");
  EXPECT_TRUE(s.readToken(out));
  EXPECT_EQ("ab-c.d!e%f*g_h+i`j'k~l m", str(out));
  EXPECT_EQ(";rest", rest(s));
  out = "keep";
  // A failed readToken leaves the earlier output text untouched.
  EXPECT_FALSE(s.readToken(out));
  EXPECT_EQ("keep", str(out));

  auto isDigit = [](const char* p) { return *p >= '0' && *p <= '9'; };
  TextScanner d("123x");
  EXPECT_TRUE(d.readWhile(isDigit, out));
  EXPECT_EQ("123", str(out));
  EXPECT_FALSE(d.readWhile(isDigit, out));

  TextScanner q("\"a,b\" tail");
  EXPECT_TRUE(q.readQuoted(out));
  // The enclosing quotes are dropped, and the comma between them is ordinary text.
  EXPECT_EQ("a,b", str(out));
  EXPECT_EQ(" tail", rest(q));
  TextScanner open("\"never closed");
  // Without a closing quote not even the opening one is consumed, so the caller can read the text
  // another way.
  EXPECT_FALSE(open.readQuoted(out));
  EXPECT_EQ("\"never closed", rest(open));
  TextScanner none("x\"y\"");
  EXPECT_FALSE(none.readQuoted(out));
}

TEST(TextScanner, ReadUntil) {
  struct Case {
    const char* text;
    bool strict;
    bool ok;
    const char* out;
    const char* rest;
  } cases[] = {
      {";x", false, true, "", ";x"},     // empty token before the separator
      {"abc", false, true, "abc", ""},   // to the end
      {"abc", true, false, "", "abc"},   // strict: separator required
      {"ab;c", true, true, "ab", ";c"},
      {"", false, false, "", ""},
  };
  for (const Case& c : cases) {
    TextScanner s(c.text);
    aString out;
    // An empty token before a separator succeeds, but at the end of the text the call fails even
    // when not strict. A loop can thus tell an empty field from the end.
    EXPECT_EQ(c.ok, s.readUntil(';', out, c.strict)) << c.text;
    EXPECT_EQ(c.out, str(out)) << c.text;
    EXPECT_EQ(c.rest, rest(s)) << c.text;
  }
}

TEST(TextScanner, ReadUntilAny) {
  aString out;
  TextScanner s("a\\,b,c");
  // The escape keeps the comma from ending the token, but the backslash stays in the output, so
  // removing it is left to the caller.
  EXPECT_TRUE(s.readUntilAny(",", out, '\\'));
  EXPECT_EQ("a\\,b", str(out));
  EXPECT_EQ(",c", rest(s));
  // Unlike readUntil, an empty token is a failure here, so the caller must step over the separator
  // before reading on.
  EXPECT_FALSE(s.readUntilAny(",", out, '\\'));  // nothing read

  TextScanner noEscape("a\\,b,c");
  EXPECT_TRUE(noEscape.readUntilAny(",;", out));
  EXPECT_EQ("a\\", str(out));

  TextScanner toEnd("abc");
  EXPECT_TRUE(toEnd.readUntilAny(",", out));
  EXPECT_EQ("abc", str(out));
  EXPECT_FALSE(toEnd.readUntilAny(nullptr, out));  // reported
}

TEST(TextScanner, ReadUntilText) {
  aString out;
  TextScanner s("header\r\n\r\nbody");
  EXPECT_TRUE(s.readUntilText("\r\n\r\n", out));
  EXPECT_EQ("header", str(out));
  EXPECT_EQ("\r\n\r\nbody", rest(s));
  // The text must be found: running to the end does not count as success, as it does for a
  // readUntil that is not strict.
  EXPECT_FALSE(s.readUntilText("zz", out));
  EXPECT_EQ("\r\n\r\nbody", rest(s));
}

TEST(TextScanner, ReadLine) {
  aString out;
  TextScanner s("one\r\ntwo\n\nlast");
  // The line end is consumed but not stored.
  EXPECT_TRUE(s.readLine(out));
  EXPECT_EQ("one", str(out));
  EXPECT_TRUE(s.readLine(out));
  EXPECT_EQ("two", str(out));
  // readLine stays in front of an empty line, so a loop over it stops there; readLineOrEmpty
  // accepts the line and moves past it.
  EXPECT_FALSE(s.readLine(out));  // empty line
  EXPECT_TRUE(s.readLineOrEmpty(out));
  EXPECT_EQ("", str(out));
  EXPECT_EQ("last", rest(s));
  EXPECT_FALSE(s.readLine(out, true));  // strict: no line end follows
  EXPECT_EQ("last", rest(s));
  EXPECT_TRUE(s.readLine(out, false));
  EXPECT_EQ("last", str(out));
  EXPECT_TRUE(s.atEnd());
  EXPECT_TRUE(s.readLineOrEmpty(out));  // at the end: empty, still true
  EXPECT_EQ("", str(out));
}

TEST(TextScanner, ReadLineOrEmptyAlwaysProgressesOnLoneCR) {
  // A loop over readLineOrEmpty must terminate even on a lone CR.
  TextScanner s("a\rb\r");
  aString out;
  int lines = 0;
  // The limit of 10 turns a stalled cursor into a failed count instead of a test that hangs.
  while (!s.atEnd() && lines < 10) {
    ASSERT_TRUE(s.readLineOrEmpty(out));
    ++lines;
  }
  EXPECT_EQ(2, lines);
}

TEST(TextScanner, Find) {
  TextScanner s("\"a,b\",c");
  // findUnquoted passes over the comma inside the quotes and reports 5, while findAnyOf ignores
  // quoting and reports 2.
  EXPECT_EQ(5, s.findUnquoted(","));
  EXPECT_EQ(2, s.findAnyOf(","));
  EXPECT_EQ(-1, s.findAnyOf(";"));
  // An unclosed quote covers the rest of the text, so the comma in it does not count.
  EXPECT_EQ(-1, TextScanner("\"a,b").findUnquoted(","));

  TextScanner t("abcabc");
  EXPECT_EQ(0, t.findText("abc"));
  // The second argument is where the search starts, but the result still counts from the cursor:
  // starting at 1 finds the next "abc" at 3.
  EXPECT_EQ(3, t.findText("abc", 1));
  EXPECT_EQ(4, t.findText("bc", 3));  // ends exactly at the end
  EXPECT_EQ(-1, t.findText("abc", 4));
  // A start of 7 lies beyond the six characters and finds nothing.
  EXPECT_EQ(-1, t.findText("abc", 7));
  // An empty text is found right at the starting offset.
  EXPECT_EQ(2, t.findText("", 2));
  // Searching never moves the cursor.
  EXPECT_EQ(6, t.remaining());
}
