/*
 * Checks the low-level text helpers for narrow and 16-bit strings: classification, search,
 * comparison, formatting, number conversion and duplication. The functions are called directly
 * with plain buffers, and the cases centre on limits such as empty or null text, exact buffer ends
 * and bytes above 0x7F.
 */
#include "SAL/Containers/SALString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SAL/Containers/Heap.h"

namespace {

// Bytes from 0x80 up belong to no class, whether they arrive as unsigned values or sign-extended:
// -96 is the byte 0xA0 as a signed char, the Latin-1 no-break space.
TEST(SALString, CharacterClassesAreAsciiOnly) {
  EXPECT_EQ(SAL::isdigit(0xB2), 0);
  EXPECT_EQ(SAL::isdigit(static_cast<signed char>(0xB2)), 0);
  EXPECT_EQ(SAL::isdigit('7'), 1);
  EXPECT_EQ(SAL::isxdigit('f'), 1);
  EXPECT_EQ(SAL::isxdigit('g'), 0);
  EXPECT_EQ(SAL::isxdigit(0xE6), 0);
  EXPECT_EQ(SAL::isspace(' '), 1);
  EXPECT_EQ(SAL::isspace(0xA0), 0);
  EXPECT_EQ(SAL::isspace(-96), 0);
  EXPECT_EQ(SAL::iswdigit(0x0663), 0);  // Arabic-Indic three
  EXPECT_EQ(SAL::iswdigit(u'3'), 1);
  EXPECT_EQ(SAL::isalpha('Q'), 1);
  EXPECT_EQ(SAL::isalnum('_'), 0);
  EXPECT_EQ(SAL::ispunct(';'), 1);
  EXPECT_EQ(SAL::isupper('a'), 0);
  EXPECT_EQ(SAL::islower('a'), 1);
  EXPECT_EQ(SAL::iscntrl('\n'), 1);
  EXPECT_EQ(SAL::isprint('\n'), 0);
}

TEST(SALString, CaseInsensitiveSearch) {
  const char* text = "x content-type y";
  EXPECT_EQ(SAL::stristr(text, "Content-TYPE"), text + 2);
  EXPECT_EQ(SAL::stristr(text, ""), text);
  EXPECT_EQ(SAL::stristr("", "a"), nullptr);
  EXPECT_EQ(SAL::stristr("ab", "abc"), nullptr);
  const char16_t* wtext = u"x Content-Type y";
  EXPECT_EQ(SAL::wcsistr(wtext, u"content-TYPE"), wtext + 2);
  // The wide search returns null for an empty needle, while the narrow one returns the start of
  // the text. Callers cannot exchange the two without checking for this.
  EXPECT_EQ(SAL::wcsistr(wtext, u""), nullptr);
  EXPECT_EQ(SAL::wcsistr(u"ab", u"abc"), nullptr);
  EXPECT_EQ(SAL::stricmp("ABC", "abc"), 0);
  EXPECT_EQ(SAL::stricmp("ABCx", "abcy", 3), 0);
  // The order is that of the folded letters; by raw bytes 'a' (97) would come after 'B' (66).
  EXPECT_LT(SAL::stricmp("a", "B"), 0);
  EXPECT_EQ(SAL::wcsicmp(u"ABC", u"abc"), 0);
  EXPECT_EQ(SAL::wcsnicmp(u"ABx", u"aby", 2), 0);
  EXPECT_NE(SAL::wcsnicmp(u"ABx", u"aby", 3), 0);
}

// Works on counted bytes, so a zero is an ordinary byte in both the buffer and the pattern.
TEST(SALString, MemFind) {
  const char buffer[] = {'a', 'b', 'c', '\0', 'd', 'e'};
  EXPECT_EQ(SAL::memfind(buffer, 6, "de", 2), buffer + 4);  // ends at the buffer's end
  EXPECT_EQ(SAL::memfind(buffer, 6, "c", 1), buffer + 2);
  EXPECT_EQ(SAL::memfind(buffer, 6, "\0d", 2), buffer + 3);
  // The 'e' matches at the last index, but the 'f' would lie beyond the six bytes, so the search
  // must stop before that start.
  EXPECT_EQ(SAL::memfind(buffer, 6, "ef", 2), nullptr);
  EXPECT_EQ(SAL::memfind(buffer, 2, "abc", 3), nullptr);
}

// A result that does not fit returns 0, yet the buffer still gets the part that fits and a
// terminating zero. 0 is also the length of an empty result, so it does not by itself prove
// truncation.
TEST(SALString, BoundedFormattingFailsOnTruncation) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(SAL::snprintf(buffer, 4, "%s", "0123456789"), 0);
  EXPECT_STREQ(buffer, "012");
  EXPECT_EQ(SAL::snprintf(buffer, 4, "%d", 123), 3);
  EXPECT_STREQ(buffer, "123");
  EXPECT_EQ(SAL::snprintf(buffer, 0, "x"), 0);
  EXPECT_EQ(SAL::snprintf(nullptr, 4, "x"), 0);
  EXPECT_EQ(SAL::snprintf(buffer, 4, "%s", ""), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(SALString, Comparisons) {
  EXPECT_EQ(SAL::compareBytes("ab", 2, "abc", 3), -1);
  EXPECT_EQ(SAL::compareBytes("abc", 3, "ab", 2), 1);
  EXPECT_EQ(SAL::compareBytes("abc", 3, "abc", 3), 0);
  EXPECT_EQ(SAL::compareBytes(nullptr, 0, "", 0), 0);
  // Bytes compare as unsigned, putting 0xFF after 'a'; as a signed char it would be -1 and come
  // first.
  EXPECT_GT(SAL::compareBytes("\xFF", 1, "a", 1), 0);
  EXPECT_EQ(SAL::wcscmp(u"ab", u"ac"), -1);
  EXPECT_EQ(SAL::wcscmp(u"\xFFFF", u"a"), 1);
  EXPECT_EQ(SAL::wcscmp(u"ab", u"ab"), 0);
  EXPECT_LT(SAL::compareWide(u"ab", 2, u"abc", 3), 0);
  EXPECT_EQ(SAL::wcsncmp(u"abX", u"abY", 2), 0);
  EXPECT_EQ(SAL::strlen(nullptr), 0);
  EXPECT_EQ(SAL::wcslen(nullptr), 0);
  EXPECT_EQ(SAL::wcslen(u"abc"), 3);
}

TEST(SALString, WideSearchAndConversions) {
  const char16_t* s = u"a\\b\\c";
  EXPECT_EQ(SAL::wcschr(s, u'\\'), s + 1);
  EXPECT_EQ(SAL::wcsrchr(s, u'\\'), s + 3);
  EXPECT_EQ(SAL::wcsstr(s, u"b\\"), s + 2);
  EXPECT_EQ(SAL::wcspbrk(s, u"cb"), s + 2);
  EXPECT_EQ(SAL::wcschr(s, u'z'), nullptr);
  EXPECT_EQ(SAL::wcstol(u"-42x"), -42);
  EXPECT_EQ(SAL::wcstoul(u"42"), 42u);
  EXPECT_DOUBLE_EQ(SAL::wcstod(u"2.5"), 2.5);
  EXPECT_DOUBLE_EQ(SAL::strtod("0.25"), 0.25);
  EXPECT_EQ(SAL::strtol("ff", 16), 255);
  char16_t wbuf[12];
  // The smallest int is written as a difference because 2147483648 does not fit an int before the
  // minus applies. Its 11 characters and the zero fill the 12 units exactly.
  EXPECT_TRUE(std::u16string(SAL::itow(-2147483647 - 1, wbuf)) == u"-2147483648");
  char buf[12];
  EXPECT_STREQ(SAL::itoa(2147483647, buf), "2147483647");
  char16_t up[] = u"MiX";
  EXPECT_TRUE(std::u16string(SAL::wcslwr(up)) == u"mix");
  char low[] = "MiX";
  EXPECT_STREQ(SAL::strupr(low), "MIX");
  EXPECT_EQ(SAL::swap16(0x1234), 0x3412);
  EXPECT_EQ(SAL::swap32(0x12345678u), 0x78563412u);
}

// A length of -1 takes the whole text and a smaller one cuts it. The results come from SAL's heap
// and have to go back through Heap::free.
TEST(SALString, Duplicates) {
  char* a = SAL::strdup("hello", -1);
  EXPECT_STREQ(a, "hello");
  SAL::Heap::free(a);
  char* b = SAL::strdup("hello", 2);
  EXPECT_STREQ(b, "he");
  SAL::Heap::free(b);
  char16_t* w = SAL::wcsdup(u"wide", 3);
  EXPECT_TRUE(std::u16string(w) == u"wid");
  SAL::Heap::free(w);
  // Zeroed beforehand, since the copy brings three characters and no terminator.
  char dest[4] = {};
  EXPECT_EQ(SAL::memcpy(dest, "abc", 3), 3);
  EXPECT_STREQ(dest, "abc");
}

}  // namespace
