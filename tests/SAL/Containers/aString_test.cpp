/*
 * Exercises the byte string from its buffer sizes to editing, searching, conversion and three
 * special kinds of storage. A string points at characters that follow a header with length and
 * capacity; empty strings share one static buffer, and others use heap blocks, mapped memory,
 * large huge-page-aligned memory or a static text. Edits work in place where the capacity allows
 * and otherwise move the content, so many tests check the buffer's address, kind or capacity
 * beside the text. Sources that lie inside the string's own buffer get special attention, because
 * an edit may overwrite or replace them while they are still needed.
 */
#include "SAL/Containers/aString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Heap.h"

namespace {

using SAL::aString;

// Null text, empty text, a length of 0 and a negative length all end at the same static buffer
// with capacity 0, so an empty string needs no allocation of its own.
TEST(aString, EmptyStringsShareOneStaticBuffer) {
  const char* shared = SAL::emptyStringData();
  aString a;
  aString b(static_cast<const char*>(nullptr));
  aString c("");
  aString d("xyz", 0);
  aString e(a);
  aString f("abc", -3);
  for (const aString* s : {&a, &b, &c, &d, &e, &f}) {
    EXPECT_EQ(s->c_str(), shared);
    EXPECT_EQ(s->getLength(), 0);
    EXPECT_TRUE(s->isEmpty());
    EXPECT_EQ(s->getAllocLength(), 0);
  }
  aString g("x");
  // Emptying goes back to the shared buffer rather than keeping the old one with a length of 0.
  g.empty();
  EXPECT_EQ(g.c_str(), shared);
  EXPECT_EQ(SAL::IsRelocatableV<aString>, true);
}

// For 15 characters 16 + 15 + 1 is 32, which leaves a capacity of 15; for 16 the sum is 33, which
// becomes 64 and leaves 47.
TEST(aString, BufferSizeRuleGivesCapacities15And47) {
  // Header of 16 bytes + characters + zero, brought up to a multiple of 32.
  struct Case {
    int length, capacity;
  } cases[] = {{1, 15}, {15, 15}, {16, 47}, {47, 47}, {48, 79}, {100, 111}};
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    aString s(text.c_str());
    EXPECT_EQ(s.getLength(), c.length);
    EXPECT_EQ(s.getAllocLength(), c.capacity) << c.length;
    EXPECT_EQ(s.getData()->nReserved, 0);
  }
  // Exactly fills the capacity of 15, so the next character must allocate.
  aString s("123456789012345");
  EXPECT_EQ(s.getAllocLength(), 15);
  s.append('6');
  EXPECT_EQ(s.getAllocLength(), 47);
  EXPECT_EQ(s, "1234567890123456");
}

// Pieces of 1 to 7 characters reach the capacity limits at many different offsets. Each pass
// compares the length with a std::string built in parallel.
TEST(aString, GrowingAppendsKeepTheContentAndTheSizeRule) {
  aString s;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    const char piece[] = "abcdefg";
    s.append(piece, i % 7 + 1);
    expected.append(piece, i % 7 + 1);
    ASSERT_EQ(s.getLength(), static_cast<int>(expected.size()));
    // Appending never allocates more than the size rule gives.
    ASSERT_EQ(s.getAllocLength(), static_cast<int>(((expected.size() + 48) & ~size_t(31)) - 17));
  }
  EXPECT_EQ(std::string(s.c_str(), s.getLength()), expected);
  // The doubled text does not fit the capacity, so the buffer is replaced while it is still the
  // source; the old one has to live until the copy is done.
  s.append(s);  // the source lies in the string's own buffer
  EXPECT_EQ(std::string(s.c_str()), expected + expected);
  // The text starts "a", "ab", "abc", so the two characters from index 1 are "ab", and those must
  // end up at the tail.
  s.append(s.c_str() + 1, 2);
  EXPECT_EQ(s.right(2), expected.substr(1, 2).c_str());
}

// A differing byte decides with the difference of the two bytes, here 'd' - 'c' = 1; when one text
// is a prefix of the other the result is -1 or 1.
TEST(aString, ComparisonIsByteOrderWithShorterFirst) {
  EXPECT_EQ(aString("abc").compare("abcd"), -1);
  EXPECT_EQ(aString("abcd").compare(aString("abc")), 1);
  EXPECT_EQ(aString("abd").compare("abc"), 'd' - 'c');
  EXPECT_GT(aString("\xE9").compare("e"), 0);  // unsigned bytes
  // A null pointer compares like an empty text, so anything not empty is greater.
  EXPECT_EQ(aString("abc").compare(static_cast<const char*>(nullptr)), 1);
  EXPECT_EQ(aString().compare(""), 0);
  EXPECT_EQ(aString("hello world").compare(6, 5, aString("world")), 0);
  // A count reaching past the end is cut to what is there, five characters from index 6.
  EXPECT_EQ(aString("hello world").compare(6, 100, "world"), 0);
  EXPECT_EQ(aString("xabcx").compare(1, 3, aString("--abc--"), 2, 3), 0);
  EXPECT_EQ(aString("Content-Type").compareNoCase("content-TYPE"), 0);
  // Folding comes before ordering: as raw bytes 'a' (97) would be greater than 'B' (66).
  EXPECT_LT(aString("a").compareNoCase("B"), 0);
  EXPECT_TRUE(aString("Content-Type: x").startsWithNoCase("content-type"));
  EXPECT_FALSE(aString("Con").startsWithNoCase("content"));
  EXPECT_TRUE(aString("file.JPG").endsWithNoCase(".jpg"));
  EXPECT_TRUE(aString("abc") == "abc");
  EXPECT_FALSE(aString("abc") == "ab");
  EXPECT_FALSE(aString("ab") == "abc");
  EXPECT_TRUE("abc" != aString("abd"));
  EXPECT_TRUE(aString("a") < aString("b"));
}

TEST(aString, Searching) {
  const aString s("abc");
  // An empty needle is found right at the start position.
  EXPECT_EQ(s.find("", 2), 2);
  // A start position equal to the length is allowed but leaves nothing to search.
  EXPECT_EQ(s.find('c', 3), -1);
  EXPECT_EQ(s.find('c'), 2);
  EXPECT_EQ(s.find("bc"), 1);
  EXPECT_EQ(s.find("bc", 2), -1);
  EXPECT_EQ(s.find("abc", 4), -1);
  EXPECT_EQ(s.find("abcd"), -1);
  const aString t("x content-type y");
  EXPECT_EQ(t.findNoCase("Content-TYPE"), 2);
  // The match begins at index 10, so a search from 12 must not find it.
  EXPECT_EQ(t.findNoCase("TYPE", 12), -1);
  EXPECT_EQ(aString("a\\b\\c").reverseFind('\\'), 3);
  EXPECT_EQ(aString("abc").reverseFind('z'), -1);
  // Returns the first place where any of the characters occurs; '=' at 3 comes before ';' at 9.
  EXPECT_EQ(aString("key=value;x").findOneOf(";="), 3);
  EXPECT_EQ(aString("key").findOneOf(";="), -1);
}

TEST(aString, Substrings) {
  const aString s("abcdef");
  EXPECT_EQ(s.mid(2, 2), "cd");
  // A negative start becomes 0 and the count stays as given, so two characters come back and not
  // none.
  EXPECT_EQ(s.mid(-5, 2), "ab");
  EXPECT_EQ(s.mid(4, 100), "ef");
  // A start at the very end gives an empty string; a negative count, as in the next line, does the
  // same.
  EXPECT_EQ(s.mid(6), "");
  EXPECT_EQ(s.mid(2, -1), "");
  EXPECT_EQ(s.mid(3), "def");
  EXPECT_EQ(s.left(2), "ab");
  EXPECT_EQ(s.left(-1), "");
  EXPECT_EQ(s.left(99), "abcdef");
  EXPECT_EQ(s.right(2), "ef");
  EXPECT_EQ(s.right(99), "abcdef");
}

TEST(aString, Trimming) {
  aString s("ab  \r\n");
  // Without an argument all trailing white space goes, including the line end.
  s.trimRight();
  EXPECT_EQ(s, "ab");
  aString t("xxab");
  t.trimLeft("x");
  EXPECT_EQ(t, "ab");
  aString u(" \t a b \t ");
  u.trim();
  EXPECT_EQ(u, "a b");
  aString v("....");
  // Every character matches, so the scan has to stop at the start of the text.
  v.trimRight('.');
  EXPECT_EQ(v, "");
  aString w;
  w.trimLeft();
  EXPECT_TRUE(w.isEmpty());
}

// The return value is the number of replacements made. A null or empty new text deletes the
// matches, while a null or empty old text matches nothing; otherwise an empty needle could match
// forever.
TEST(aString, Replace) {
  aString s("aXa");
  // Replaced text is not searched again; the result holds two copies of "bb" and the count is 2.
  EXPECT_EQ(s.replace("a", "bb"), 2);
  EXPECT_EQ(s, "bbXbb");
  EXPECT_EQ(s.replace("bb", ""), 2);
  EXPECT_EQ(s, "X");
  aString t("a-b-c");
  EXPECT_EQ(t.replace("-", static_cast<const char*>(nullptr)), 2);
  EXPECT_EQ(t, "abc");
  EXPECT_EQ(t.replace("", "x"), 0);
  EXPECT_EQ(t.replace(static_cast<const char*>(nullptr), "x"), 0);
  EXPECT_EQ(t.replace("zz", "x"), 0);
  // Growing within the capacity works in place from a copy.
  aString u("a.b.c");
  ASSERT_GE(u.getAllocLength(), 9);
  EXPECT_EQ(u.replace(".", "::"), 2);
  EXPECT_EQ(u, "a::b::c");
  // Growing past the capacity.
  aString w("..............");
  // Fourteen characters fit the capacity of 15, but the 28 that result do not, so this one needs a
  // new buffer.
  EXPECT_EQ(w.replace(".", "<>"), 14);
  EXPECT_EQ(w.getLength(), 28);
  EXPECT_EQ(w.find("."), -1);
  aString c("a,b,,c");
  EXPECT_EQ(c.replace(',', ';'), 3);
  EXPECT_EQ(c, "a;b;;c");
  // Replacing a character by itself reports 0 although the text contains it three times.
  EXPECT_EQ(c.replace(';', ';'), 0);
}

// Texts taken from the string itself, in every way the buffer can be reused
// (shrinking in place, growing in place within the capacity, growing into a
// new buffer, a shared buffer).
TEST(aString, ReplaceWithTextsOfTheStringItself) {
  // An index of 0 or more makes the argument point into the string itself. Such a text runs to the
  // string's end, so index 2 in "XaXb" means "Xb".
  struct Case {
    const char* text;
    int oldAt;  // -1: the old text is "X"
    int newAt;  // -1: the new text is "y"
    const char* expected;
    int count;
  };
  // In the first row each "X" becomes "Xb", turning "XaXb" into "XbaXbb". The second "X" moves
  // while it is also part of the new text, so the arguments must be saved before the buffer is
  // written.
  const Case cases[] = {
      {"XaXb", -1, 2, "XbaXbb", 2},            // grows in place: the new text is overwritten on the way
      {"XaXbcd", -1, 4, "cdacdbcd", 2},        // grows
      {"XXaaX", -1, 3, "aXaXaaaX", 3},         // the new text holds the old text
      {"abab-b", -1, 5, "abab-b", 0},          // nothing found
      {"abXabXab", 6, -1, "yXyXy", 3},         // shrinks in place
      {"aXcbXc", 4, 3, "abXcbbXc", 2},         // both inside: "Xc" by "bXc"
      {"ccbcc", 3, 4, "cbc", 2},               // "cc" by "c": both inside
  };
  for (const Case& c : cases) {
    for (int shared = 0; shared < 2; ++shared) {
      aString s(c.text);
      // Done before the pointers below are taken, since it may move the text to another buffer.
      s.getBuffer(64);  // room to grow in place
      s.releaseBuffer();
      aString keep;
      // A second string with the same content; the edit of s must not reach it.
      if (shared) keep = s;
      const char* oldText = c.oldAt < 0 ? "X" : s.c_str() + c.oldAt;
      const char* newText = c.newAt < 0 ? "y" : s.c_str() + c.newAt;
      EXPECT_EQ(s.replace(oldText, newText), c.count) << c.text << " shared " << shared;
      EXPECT_EQ(s, c.expected) << c.text << " shared " << shared;
      if (shared) EXPECT_EQ(keep, c.text);
    }
  }
}

TEST(aString, RemoveAndInsert) {
  aString s("a,b,,c");
  // Removing a character returns how many were removed, while the form with position and count
  // returns the new length.
  EXPECT_EQ(s.remove(','), 3);
  EXPECT_EQ(s, "abc");
  // A negative start is taken as 0 and the count kept, so only the 'a' goes.
  EXPECT_EQ(s.remove(-3, 1), 2);
  EXPECT_EQ(s, "bc");
  EXPECT_EQ(s.remove(1, 99), 1);
  // A start past the end removes nothing and still returns the length.
  EXPECT_EQ(s.remove(5, 1), 1);
  EXPECT_EQ(s.remove(0, 0), 1);
  EXPECT_EQ(s, "b");

  aString t("ab");
  // Positions outside the text are brought to its nearest end: 10 appends, and -1 below puts the
  // character in front.
  EXPECT_EQ(t.insert(10, "cd"), 4);
  EXPECT_EQ(t, "abcd");
  EXPECT_EQ(t.insert(-1, 'x'), 5);
  EXPECT_EQ(t, "xabcd");
  EXPECT_EQ(t.insert(2, "", 0), 5);
  // The five characters of "xabcd" go in after the first one, while opening the gap moves part of
  // that very source.
  EXPECT_EQ(t.insert(1, t), 10);  // inserting ourselves
  EXPECT_EQ(t, "xxabcdabcd");
  aString big("0123456789");
  EXPECT_EQ(big.insert(5, "ABCDEFGHIJ"), 20);
  EXPECT_EQ(big, "01234ABCDEFGHIJ56789");
  // 20 characters no longer fit 15; the header, the text and the zero need 37 bytes, rounded to
  // 64.
  EXPECT_EQ(big.getAllocLength(), 47);
}

// The stored length rules, not the first zero byte. Only arguments given as plain C text end at
// their zero.
TEST(aString, EmbeddedZerosSurviveCopyAppendAndCompare) {
  const char raw[] = {'a', '\0', 'b'};
  aString s(raw, 3);
  EXPECT_EQ(s.getLength(), 3);
  aString copy(s);
  EXPECT_EQ(copy.getLength(), 3);
  EXPECT_EQ(copy, s);
  copy.append(s);
  EXPECT_EQ(copy.getLength(), 6);
  EXPECT_EQ(std::memcmp(copy.c_str(), "a\0ba\0b", 6), 0);
  aString other("a");
  EXPECT_NE(s, other);
  EXPECT_GT(s.compare(other), 0);
  const char raw2[] = {'a', '\0', 'c'};
  // The texts differ only behind the zero byte, so a comparison stopping there would call them
  // equal.
  EXPECT_LT(s.compare(aString(raw2, 3)), 0);
  EXPECT_FALSE(s == "a");  // the C text ends at its zero
  EXPECT_EQ(s.find('b'), 2);
  aString assigned;
  assigned = s;
  EXPECT_EQ(assigned.getLength(), 3);
}

TEST(aString, AssignmentAndOwnBuffer) {
  aString s("hello world");
  const char* buffer = s.c_str();
  // The source overlaps the target, so the bytes have to be moved and not plainly copied; the
  // unchanged address shows that no new buffer was taken.
  s.assign(s.c_str() + 6, 5);  // overlapping source inside our own buffer
  EXPECT_EQ(s, "world");
  EXPECT_EQ(s.c_str(), buffer);
  s = s;
  EXPECT_EQ(s, "world");
  s = "a much longer text than before, to grow";
  EXPECT_EQ(s.getLength(), 39);
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.isEmpty());
  aString m("moved");
  // The moved-from string becomes a normal empty one and can be assigned again, as happens below.
  aString n(std::move(m));
  EXPECT_EQ(n, "moved");
  EXPECT_TRUE(m.isEmpty());
  m = std::move(n);
  EXPECT_EQ(m, "moved");
  aString a("one"), b("two");
  a.swap(b);
  EXPECT_EQ(a, "two");
  EXPECT_EQ(b, "one");
  const char text[] = "range";
  // Built from a begin and an end pointer; the end is not included, so indexes 1 to 3 remain.
  EXPECT_EQ(aString(text + 1, text + 4), "ang");
}

TEST(aString, NumbersAndConcatenation) {
  EXPECT_EQ(aString(0), "0");
  EXPECT_EQ(aString(-42), "-42");
  EXPECT_EQ(aString(4294967295u), "4294967295");
  EXPECT_EQ(aString(static_cast<int64_t>(1) << 40), "1099511627776");
  // The magnitude of this value does not fit a signed 64-bit integer, so converting it by simple
  // negation would overflow.
  EXPECT_EQ(aString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(aString(UINT64_MAX), "18446744073709551615");
  // long long can be a type different from int64_t, which is long on some platforms, so it needs
  // to be accepted too.
  EXPECT_EQ(aString(static_cast<long long>(-7)), "-7");
  aString s("n=");
  // A number is appended as decimal text, not as a character code: "n=" becomes "n=-5" and then
  // "n=-510".
  s.append(-5);
  s.append(10u);
  EXPECT_EQ(s, "n=-510");
  EXPECT_EQ(aString("a") + aString("b"), "ab");
  EXPECT_EQ(aString("a") + "b", "ab");
  EXPECT_EQ("a" + aString("b"), "ab");
  EXPECT_EQ(aString("a") + 'b', "ab");
  EXPECT_EQ('a' + aString("b"), "ab");
  EXPECT_EQ(aString() + aString(), "");
  aString t;
  t += "x";
  t += 'y';
  t += aString("z");
  EXPECT_EQ(t, "xyz");
}

TEST(aString, BufferAccess) {
  aString s("abc");
  // Gives room for at least 40 characters. After direct writes the string's length is out of date
  // until releaseBuffer is called.
  char* p = s.getBuffer(40);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(s.getAllocLength(), 40);
  EXPECT_EQ(s.getLength(), 3);  // the content and length are kept
  std::strcpy(p, "a longer text");
  // Without an argument the length is taken from the terminating zero that strcpy wrote.
  s.releaseBuffer();
  EXPECT_EQ(s, "a longer text");
  p = s.getBufferSetLength(2);
  EXPECT_EQ(s, "a ");
  s.setAt(0, 'A');
  EXPECT_EQ(s.getAt(0), 'A');
  *s.at(1) = '!';
  EXPECT_EQ(s, "A!");
  s.makeUpper();
  aString m("MiXeD");
  m.makeLower();
  EXPECT_EQ(m, "mixed");
  m.makeUpper();
  EXPECT_EQ(m, "MIXED");
  aString e;
  // The static buffer is common to all empty strings, so nothing but the zero it already contains
  // may be written there.
  e.releaseBuffer(0);  // the shared empty buffer: zero written back in place
  EXPECT_TRUE(e.isEmpty());
}

TEST(aString, ConcatCopyOverflowFails) {
  aString s("abc");
  // The two lengths add up to 2^31, one more than an int holds. The sum has to be refused before
  // any copying, as "x" is nowhere near that long.
  EXPECT_FALSE(s.concatCopy("x", 0x7fffffff, "y", 1));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(s.concatCopy(nullptr, 0, nullptr, 0));  // a sum below 1 leaves it unchanged
  EXPECT_EQ(s, "abc");
}

// A buffer mapped from the system: the content moves in, appends within its
// capacity stay in it, growing past it moves the content back to the heap,
// copies are heap strings, and the mapping goes back whole when released.
TEST(aString, MappedBufferHoldsTheContentAndGoesBackWhole) {
  // Mapped memory is counted for the whole process, so the test compares with the level at its
  // start instead of 0.
  const size_t base = SAL::Heap::getMappedBytes();
  aString s("start:");
  ASSERT_TRUE(s.moveToMappedBuffer(100000));
  EXPECT_TRUE(s.isMappedBuffer());
  EXPECT_GE(s.getAllocLength(), 100000);
  EXPECT_GE(SAL::Heap::getMappedBytes(), base + 100000);
  EXPECT_EQ(s, "start:");
  const std::string chunk(4096, 'x');
  // 6 + 24 * 4096 = 98310 characters stay below the 100000 asked for, so no append may leave the
  // mapping.
  for (int i = 0; i < 24; ++i) s.append(chunk.c_str(), int(chunk.size()));
  EXPECT_TRUE(s.isMappedBuffer());
  EXPECT_EQ(s.getLength(), 6 + 24 * 4096);
  aString copy(s);
  EXPECT_FALSE(copy.isMappedBuffer());
  EXPECT_EQ(copy, s);
  // Shortening moves the rest down inside the mapping instead of going back to the heap.
  s.remove(0, 6);
  EXPECT_TRUE(s.isMappedBuffer());
  EXPECT_EQ(s.getAt(0), 'x');
  // Past the capacity: the heap again, the content whole.
  const int capacity = s.getAllocLength();
  // One character more than the room left, the smallest amount that forces the move to the heap.
  const std::string more(size_t(capacity - s.getLength() + 1), 'y');
  s.append(more.c_str(), int(more.size()));
  EXPECT_FALSE(s.isMappedBuffer());
  EXPECT_EQ(s.getLength(), capacity + 1);
  EXPECT_EQ(s.getAt(s.getLength() - 1), 'y');
  // The content now lives on the heap, so the mapping must already be gone although s still
  // exists.
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base);
  // Emptied while mapped: the mapping goes.
  aString t("x");
  ASSERT_TRUE(t.moveToMappedBuffer(70000));
  EXPECT_GT(SAL::Heap::getMappedBytes(), base);
  t.empty();
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base);
  EXPECT_FALSE(aString().isMappedBuffer());
}

// A large buffer: the content moves in, the buffer sits at a huge-page
// boundary, growing by appending (also a piece of itself) or by getBuffer
// keeps it large with the content whole, copies are heap strings, and the
// mapping goes back whole when released.
TEST(aString, LargeBufferGrowsWithItsContentAndGoesBackWhole) {
  const size_t base = SAL::Heap::getMappedBytes();
  aString s("head:");
  ASSERT_TRUE(s.reserveLarge(3 << 20));
  EXPECT_TRUE(s.isLargeBuffer());
  EXPECT_FALSE(s.isMappedBuffer());
  EXPECT_GE(s.getAllocLength(), 3 << 20);
  // It is the header that sits on the boundary; the characters follow behind it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.getData()) % SAL::Heap::kHugePageSize, 0u);
  EXPECT_EQ(s, "head:");
  EXPECT_GE(SAL::Heap::getMappedBytes(), base + (3u << 20));
  const int capacity = s.getAllocLength();
  // A request that the present capacity covers succeeds without shrinking or moving the buffer.
  EXPECT_TRUE(s.reserveLarge(1000));  // already room: unchanged
  EXPECT_EQ(s.getAllocLength(), capacity);

  std::string expected = "head:";
  std::string piece(1 << 20, '\0');
  for (int i = 0; i < 9; ++i) {
    // The alphabet starts one letter later in every piece, so a piece that was lost, repeated or
    // copied to the wrong place changes the comparison.
    for (size_t j = 0; j < piece.size(); ++j) piece[j] = char('a' + (i + j) % 26);
    s.append(piece.c_str(), int(piece.size()));
    expected += piece;
  }
  EXPECT_TRUE(s.isLargeBuffer());
  EXPECT_GT(s.getAllocLength(), capacity);
  // Growth has moved the content to a larger buffer, and that one must be aligned as well.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.getData()) % SAL::Heap::kHugePageSize, 0u);
  ASSERT_EQ(s.getLength(), int(expected.size()));
  EXPECT_TRUE(std::memcmp(s.c_str(), expected.data(), expected.size()) == 0);

  // Past the capacity by getBuffer, then by appending its own bytes.
  const int length = s.getLength();
  // Asks for 100 characters more than fit. The old content must be carried over, because only the
  // tail is written afterwards.
  char* buffer = s.getBuffer(s.getAllocLength() + 100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(s.isLargeBuffer());
  std::memcpy(buffer + length, "tail", 4);
  // The length is given because memcpy wrote no terminating zero to find it by.
  s.releaseBuffer(length + 4);
  expected += "tail";
  // Appends all but the first five characters and so nearly doubles the text; the source pointer
  // leads into a buffer that growth may replace.
  s.append(s.c_str() + 5, s.getLength() - 5);
  expected += expected.substr(5);
  EXPECT_TRUE(s.isLargeBuffer());
  ASSERT_EQ(s.getLength(), int(expected.size()));
  EXPECT_TRUE(std::memcmp(s.c_str(), expected.data(), expected.size()) == 0);

  aString copy(s);
  EXPECT_FALSE(copy.isLargeBuffer());
  EXPECT_TRUE(copy == s);
  // A move hands over the large buffer itself, whereas the copy above went to the heap.
  aString moved(std::move(s));
  EXPECT_TRUE(moved.isLargeBuffer());
  moved.remove(0, 5);
  // With "head:" cut off, the first character is the 'a' that began the first piece.
  EXPECT_EQ(moved.getAt(0), expected[5]);
  // Getting back to the base level also shows that the moved-from string kept no mapping.
  moved.empty();
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base);

  // An empty string takes a large buffer too; released with its owner.
  {
    aString fresh;
    ASSERT_TRUE(fresh.reserveLarge(1));
    EXPECT_TRUE(fresh.isLargeBuffer());
    EXPECT_EQ(fresh, "");
    // Appending works although the string held no text when the large buffer was taken.
    fresh.append("x");
    EXPECT_EQ(fresh, "x");
  }
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base);
  EXPECT_FALSE(aString("small").isLargeBuffer());
}

TEST(aString, PrintsItsTextInFailureMessages) {
  EXPECT_EQ(::testing::PrintToString(aString("sip:alice@example.com")), "\"sip:alice@example.com\"");
  EXPECT_EQ(::testing::PrintToString(aString()), "\"\"");
  // The expected text is given a length of 5, two quotes and three bytes, because its zero byte
  // would otherwise end it.
  EXPECT_EQ(::testing::PrintToString(aString("a\0b", 3)), std::string("\"a\0b\"", 5));
}

// A string over a static text never writes into it: every write path makes
// an owned copy first, and destruction frees nothing.
TEST(aString, StaticTextIsNeverWritten) {
  // The string is handed only the header and finds the text directly behind it, so the characters
  // must follow without a gap.
  struct alignas(16) Block {
    SAL::StringData header;
    char chars[16];
  };
  // Length 7 with capacity 0: every edit finds no room in place. The block is static because
  // strings point into it without owning it.
  static Block block = {{-1, 7, 0, 0}, "Contact"};
  const auto fresh = [] { return aString::overStatic(&block.header); };
  const auto untouched = [&] {
    // The -1 in nRefs and the other header fields must stay as they were, since an edit could
    // damage the header as well as the text. Eight bytes are compared to include the terminating
    // zero.
    return block.header.nRefs == -1 && block.header.nLength == 7 && block.header.nAllocLength == 0 &&
           std::memcmp(block.chars, "Contact", 8) == 0;
  };
  struct Case {
    const char* what;
    void (*edit)(aString&);
    const char* expected;
  };
  // Covers edits that shorten, keep or lengthen the text. Those that do not lengthen it matter
  // most, because the seven characters would seem to offer enough room to write in place.
  const Case cases[] = {
      {"append", [](aString& s) { s.append("-x"); }, "Contact-x"},
      {"append char", [](aString& s) { s.append('!'); }, "Contact!"},
      {"assign", [](aString& s) { s.assign("To", 2); }, "To"},
      {"assign empty", [](aString& s) { s.assign("", 0); }, ""},
      {"setAt", [](aString& s) { s.setAt(0, 'k'); }, "kontact"},
      {"at", [](aString& s) { *s.at(1) = 'O'; }, "COntact"},
      {"makeUpper", [](aString& s) { s.makeUpper(); }, "CONTACT"},
      {"trimRight", [](aString& s) { s.trimRight("t"); }, "Contac"},
      {"trimLeft", [](aString& s) { s.trimLeft("C"); }, "ontact"},
      {"replace char", [](aString& s) { s.replace('t', 'T'); }, "ConTacT"},
      {"replace text", [](aString& s) { s.replace("Contact", ""); }, ""},
      {"replace longer", [](aString& s) { s.replace("on", "ON-"); }, "CON-tact"},
      {"insert", [](aString& s) { s.insert(0, "X-"); }, "X-Contact"},
      {"remove", [](aString& s) { s.remove(0, 3); }, "tact"},
      {"remove char", [](aString& s) { s.remove('t'); }, "Conac"},
      {"getBuffer 0", [](aString& s) { s.getBuffer(0)[0] = 'c'; }, "contact"},
      {"getBufferSetLength", [](aString& s) { s.getBufferSetLength(3); }, "Con"},
      {"releaseBuffer", [](aString& s) { s.releaseBuffer(2); }, "Co"},
      {"empty", [](aString& s) { s.empty(); }, ""},
  };
  for (const Case& c : cases) {
    // Each case starts with a new string over the same block, so damage done by one edit would
    // also spoil the cases after it.
    aString s = fresh();
    EXPECT_EQ(s, "Contact") << c.what;
    c.edit(s);
    EXPECT_EQ(s, c.expected) << c.what;
    EXPECT_TRUE(untouched()) << c.what;
  }
  {
    aString a = fresh();
    aString copy(a);
    // Moving passes on the pointer to the static text, so moved reads the block directly while a
    // becomes empty.
    aString moved(std::move(a));
    aString assigned;
    assigned = copy;
    EXPECT_EQ(copy, "Contact");
    EXPECT_EQ(moved, "Contact");
    EXPECT_EQ(assigned, "Contact");
    EXPECT_NE(copy.c_str(), block.chars);  // a copy owns its buffer
    EXPECT_EQ(moved.c_str(), block.chars);
  }
  // Checked after the scope has ended, so the destructors of all four strings have run too.
  EXPECT_TRUE(untouched());
}

}  // namespace
