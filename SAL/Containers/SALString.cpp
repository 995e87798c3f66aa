/*
 * Text helpers for 8-bit strings and 16-bit char16_t strings: length, case change, comparison,
 * search, number parsing, formatting, copying and character classes. The 8-bit side is largely a
 * layer over the C library that checks for null pointers before calling it, while the 16-bit side
 * walks its units by hand or narrows number text and hands it to the same parsers. Many functions
 * share a name with a library function, so the leading :: matters: without it, a call inside this
 * namespace would find the function defined here, often the caller itself.
 */
#include "SAL/Containers/SALString.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SAL/Containers/Heap.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

// Only the 26 ASCII letters change, whatever the locale: 'A' (65) becomes 97, while 0xC9 or a
// 16-bit unit above 127 comes back as it was.
inline int asciiLower(int ch) { return (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch; }
inline int asciiUpper(int ch) { return (ch >= 'a' && ch <= 'z') ? ch - 32 : ch; }

// The "C" locale, for number conversions that must not follow the process locale.
locale_t cLocale() {
  // Created on the first call and kept for the life of the process; initialisation of a
  // function-local static is thread-safe, so concurrent first calls share one locale object.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Narrows a wide number text to ASCII for the C library's parsers; stops at
// the first unit outside ASCII.
void narrowNumber(const char16_t* str, char* out, int size) {
  // Stays outside the loop so that a null text still writes the terminator at index 0, which the
  // parsers read as 0.
  int i = 0;
  if (str) {
    // The limit of size - 1 reserves room for the terminator: a 64-byte buffer takes at most 63
    // characters, and the rest of a longer text is dropped.
    for (; i < size - 1 && str[i] && str[i] < 128; ++i) out[i] = static_cast<char>(str[i]);
  }
  out[i] = '\0';
}

}  // namespace

// ---- 8-bit text ----------------------------------------------------------------

int strlen(const char* str) { return str ? static_cast<int>(::strlen(str)) : 0; }

// The result is a signed char, so a byte above 127 comes back negative: 0xE9 (233) gives -23. Cast
// it to unsigned char before comparing it with an unsigned byte or using it as an index.
signed char toupper(int ch) { return static_cast<signed char>(asciiUpper(ch)); }
signed char tolower(int ch) { return static_cast<signed char>(asciiLower(ch)); }

char* strupr(char* str) {
  if (str) {
    // Bytes of 0x80 and above are left as they are, so multi-byte UTF-8 sequences survive the
    // in-place change.
    for (char* p = str; *p; ++p) *p = static_cast<char>(asciiUpper(static_cast<unsigned char>(*p)));
  }
  return str;
}

char* strlwr(char* str) {
  if (str) {
    for (char* p = str; *p; ++p) *p = static_cast<char>(asciiLower(static_cast<unsigned char>(*p)));
  }
  return str;
}

int strcmp(const char* a, const char* b) {
  SAL_ASSERT_MSG(a && b, "szString1 && szString2");
  return ::strcmp(a ? a : "", b ? b : "");
}

int stricmp(const char* a, const char* b, int n) {
  SAL_ASSERT_MSG(a && b, "szString1 && szString2");
  if (!a) a = "";
  if (!b) b = "";
  // Only -1 asks for a comparison of the whole strings; 0 and the other negative limits compare
  // nothing and count as equal.
  if (n == -1) return ::strcasecmp(a, b);
  if (n <= 0) return 0;
  return ::strncasecmp(a, b, static_cast<size_t>(n));
}

int strncmp(const char* a, const char* b, int n) {
  SAL_ASSERT_MSG(a && b, "szString1 && szString2");
  if (n <= 0) return 0;
  return ::strncmp(a ? a : "", b ? b : "", static_cast<size_t>(n));
}

// Orders by the common prefix first, then by length: "ab" against "abc" matches over 2 bytes and
// gives -1 because 2 < 3. Zero bytes do not end the comparison, and a null pointer is fine for an
// empty run.
int compareBytes(const char* a, int na, const char* b, int nb) {
  const int common = na < nb ? na : nb;
  if (common > 0) {
    SAL_ASSERT_MSG(a && b, "lhs && rhs");
    if (a && b) {
      const int r = ::memcmp(a, b, static_cast<size_t>(common));
      if (r != 0) return r;
    }
  }
  if (na == nb) return 0;
  return na > nb ? 1 : -1;
}

char* strchr(const char* str, int ch) {
  SAL_ASSERT_MSG(str, "szString");
  return str ? const_cast<char*>(::strchr(str, ch)) : nullptr;
}

char* strrchr(const char* str, int ch) {
  SAL_ASSERT_MSG(str, "szString");
  return str ? const_cast<char*>(::strrchr(str, ch)) : nullptr;
}

char* strstr(const char* str, const char* search) {
  SAL_ASSERT_MSG(str && search, "szString && szSearch");
  if (!str || !search) return nullptr;
  return const_cast<char*>(::strstr(str, search));
}

char* stristr(const char* str, const char* search) {
  if (!str) return nullptr;
  // An empty or null search text matches at the start. This test precedes the one for an empty
  // str, so searching "" for "" succeeds.
  if (!search || !*search) return const_cast<char*>(str);
  if (!*str) return nullptr;
  const size_t n = ::strlen(search);
  const int first = asciiLower(static_cast<unsigned char>(*search));
  for (const char* p = str; *p; ++p) {
    // The cheap first-letter test avoids a library call at positions that cannot match.
    // strncasecmp stops at the terminator of p, so a tail shorter than n is not overrun.
    if (asciiLower(static_cast<unsigned char>(*p)) == first && ::strncasecmp(p, search, n) == 0)
      return const_cast<char*>(p);
  }
  return nullptr;
}

// Jumps between occurrences of the needle's first byte and compares the remainder there. For "ab"
// in "aaabx", last is 3; positions 0 and 1 fail on their second byte and position 2 matches.
const void* memfind(const void* buffer, int length, const void* needle, int needleLength) {
  if (!buffer || !needle || needleLength < 1 || needleLength > length) return nullptr;
  const unsigned char* b = static_cast<const unsigned char*>(buffer);
  const unsigned char* n = static_cast<const unsigned char*>(needle);
  const int last = length - needleLength;
  for (int p = 0; p <= last; ++p) {
    // Looks only at starts that leave room for the whole needle, positions p to last, so the
    // memcmp below cannot read past the buffer.
    const void* hit = ::memchr(b + p, n[0], static_cast<size_t>(last - p + 1));
    if (!hit) return nullptr;
    p = static_cast<int>(static_cast<const unsigned char*>(hit) - b);
    if (::memcmp(b + p + 1, n + 1, static_cast<size_t>(needleLength - 1)) == 0) return b + p;
  }
  return nullptr;
}

char* strpbrk(const char* str, const char* set) {
  if (!str || !set) return nullptr;
  return const_cast<char*>(::strpbrk(str, set));
}

long strtol(const char* str, int base) { return str ? ::strtol(str, nullptr, base) : 0; }
unsigned long strtoul(const char* str, int base) { return str ? ::strtoul(str, nullptr, base) : 0; }
// The fixed locale keeps '.' as the decimal point, so "1.5" parses as 1.5 even where the process
// locale uses a comma.
double strtod(const char* str) { return str ? ::strtod_l(str, nullptr, cLocale()) : 0.0; }

char* itoa(int value, char* buffer) {
  if (!buffer) return nullptr;
  // 12 bytes hold the longest 32-bit value, "-2147483648", which is 11 characters plus the
  // terminator; the caller's buffer must be that large.
  std::snprintf(buffer, 12, "%d", value);
  return buffer;
}

int memcpy(void* dest, const void* src, int n) {
  // memmove allows source and destination to overlap. The return value is n even when nothing was
  // copied.
  if (n > 0 && dest && src) ::memmove(dest, src, static_cast<size_t>(n));
  return n;
}

// A negative len means measure the text; otherwise exactly len bytes are read, zero bytes
// included, so str must hold that many. The copy comes from Heap and belongs to the caller.
char* strdup(const char* str, int len) {
  if (len < 0) len = strlen(str);
  char* copy = static_cast<char*>(Heap::malloc(static_cast<size_t>(len) + 1));
  if (!copy) return nullptr;
  if (len > 0 && str) ::memcpy(copy, str, static_cast<size_t>(len));
  copy[len] = '\0';
  return copy;
}

// The operands are promoted to int, so the cast must drop the upper bits: 0x1234 gives 0x12 |
// 0x123400, cut to 0x3412.
uint16_t swap16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }
uint32_t swap32(uint32_t value) { return __builtin_bswap32(value); }

int snprintf(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = SAL::vsnprintf(buffer, size, format, args);
  va_end(args);
  return r;
}

int vsnprintf(char* buffer, int size, const char* format, va_list args) {
  if (size <= 0 || !buffer) return 0;
  if (!format) {
    buffer[0] = '\0';
    return 0;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = ::vsnprintf(buffer, static_cast<size_t>(size), format, args);
#pragma GCC diagnostic pop
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // n excludes the terminator, so n equal to size is already too long: "abcd" with size 4 leaves
  // "abc" in the buffer and returns 0, while size 5 returns 4. An empty result also returns 0, so
  // 0 alone does not prove a failure.
  if (n >= size) return 0;  // cut (and terminated): a failure
  return n;
}

// ---- 16-bit text ------------------------------------------------------------------

int wcslen(const char16_t* str) {
  if (!str) return 0;
  const char16_t* p = str;
  while (*p) ++p;
  // Counts 16-bit units, not characters: a surrogate pair counts as 2.
  return static_cast<int>(p - str);
}

char16_t towupper(int ch) { return static_cast<char16_t>(asciiUpper(ch)); }
char16_t towlower(int ch) { return static_cast<char16_t>(asciiLower(ch)); }

char16_t* wcsupr(char16_t* str) {
  if (str) {
    for (char16_t* p = str; *p; ++p) *p = towupper(*p);
  }
  return str;
}

char16_t* wcslwr(char16_t* str) {
  if (str) {
    for (char16_t* p = str; *p; ++p) *p = towlower(*p);
  }
  return str;
}

int wcscmp(const char16_t* a, const char16_t* b) {
  if (!a) a = u"";
  if (!b) b = u"";
  // Checking *a alone is enough to stop at either end, because a non-zero unit equal to *b means b
  // has not ended either.
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return 0;
  return *a < *b ? -1 : 1;
}

int wcsicmp(const char16_t* a, const char16_t* b) {
  if (!a) a = u"";
  if (!b) b = u"";
  for (;; ++a, ++b) {
    const int ca = asciiLower(*a), cb = asciiLower(*b);
    // Returns the difference of the folded units, not just -1 or 1: u"a" against u"C" gives 97 -
    // 99 = -2. Callers should rely on the sign only.
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
  }
}

int wcsncmp(const char16_t* a, const char16_t* b, int n) {
  if (!a) a = u"";
  if (!b) b = u"";
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    // The units are equal here, so both texts end together; going on would read past their
    // terminators.
    if (!a[i]) return 0;
  }
  return 0;
}

int wcsnicmp(const char16_t* a, const char16_t* b, int n) {
  if (!a) a = u"";
  if (!b) b = u"";
  for (int i = 0; i < n; ++i) {
    const int ca = asciiLower(a[i]), cb = asciiLower(b[i]);
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
  }
  return 0;
}

int compareWide(const char16_t* a, int na, const char16_t* b, int nb) {
  // Lengths are given in units and doubled to bytes, so 3 units compare as 6 bytes. The order is
  // that of the bytes in memory, and embedded zero units take part.
  return compareBytes(reinterpret_cast<const char*>(a), 2 * na, reinterpret_cast<const char*>(b), 2 * nb);
}

char16_t* wcschr(const char16_t* str, int ch) {
  if (!str) return nullptr;
  const char16_t c = static_cast<char16_t>(ch);
  for (;; ++str) {
    // The match is tested before the terminator, so searching for 0 returns the end of the text;
    // wcsrchr keeps the same order for the same reason.
    if (*str == c) return const_cast<char16_t*>(str);
    if (!*str) return nullptr;
  }
}

char16_t* wcsrchr(const char16_t* str, int ch) {
  if (!str) return nullptr;
  const char16_t c = static_cast<char16_t>(ch);
  const char16_t* found = nullptr;
  for (;; ++str) {
    if (*str == c) found = str;
    if (!*str) return const_cast<char16_t*>(found);
  }
}

char16_t* wcsstr(const char16_t* str, const char16_t* search) {
  if (!str || !search) return nullptr;
  if (!*search) return const_cast<char16_t*>(str);
  for (; *str; ++str) {
    // Needs no length check: at the terminator of str the units differ, since search[i] is
    // non-zero there, and the loop stops.
    int i = 0;
    while (search[i] && str[i] == search[i]) ++i;
    if (!search[i]) return const_cast<char16_t*>(str);
  }
  return nullptr;
}

char16_t* wcspbrk(const char16_t* str, const char16_t* set) {
  if (!str || !set) return nullptr;
  for (; *str; ++str) {
    for (const char16_t* s = set; *s; ++s)
      if (*s == *str) return const_cast<char16_t*>(str);
  }
  return nullptr;
}

char16_t* wcsistr(const char16_t* str, const char16_t* search) {
  // An empty search text finds nothing here, unlike in wcsstr and stristr, which return the start
  // of the text.
  if (!str || !search || !*search) return nullptr;
  const int n = wcslen(search);
  const int len = wcslen(str);
  for (int p = 0; p + n <= len; ++p) {
    if (wcsnicmp(str + p, search, n) == 0) return const_cast<char16_t*>(str + p);
  }
  return nullptr;
}

long wcstol(const char16_t* str) {
  char tmp[64];
  narrowNumber(str, tmp, sizeof tmp);
  return ::strtol(tmp, nullptr, 10);
}

unsigned long wcstoul(const char16_t* str) {
  char tmp[64];
  narrowNumber(str, tmp, sizeof tmp);
  return ::strtoul(tmp, nullptr, 10);
}

double wcstod(const char16_t* str) {
  // Larger than the 64 bytes used for integers, so up to 511 characters of a long decimal text
  // reach the parser.
  char tmp[512];
  narrowNumber(str, tmp, sizeof tmp);
  return ::strtod_l(tmp, nullptr, cLocale());
}

char16_t* itow(int value, char16_t* buffer) {
  if (!buffer) return nullptr;
  char tmp[12];
  std::snprintf(tmp, sizeof tmp, "%d", value);
  int i = 0;
  for (; tmp[i]; ++i) buffer[i] = static_cast<char16_t>(tmp[i]);
  buffer[i] = 0;
  return buffer;
}

int wmemcpy(char16_t* dest, const char16_t* src, int n) {
  // n counts 16-bit units, hence the factor 2; the returned n stays in units.
  if (n > 0 && dest && src) ::memmove(dest, src, static_cast<size_t>(n) * 2);
  return n;
}

char16_t* wcsdup(const char16_t* str, int len) {
  if (len < 0) len = wcslen(str);
  // Room for len units and the terminator, in bytes: a text of 3 units takes (3 + 1) * 2 = 8.
  char16_t* copy = static_cast<char16_t*>(Heap::malloc((static_cast<size_t>(len) + 1) * 2));
  if (!copy) return nullptr;
  if (len > 0 && str) ::memcpy(copy, str, static_cast<size_t>(len) * 2);
  copy[len] = 0;
  return copy;
}

int wsnprintf(char16_t* buffer, int size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = vwsnprintf(buffer, size, format, args);
  va_end(args);
  return r;
}

// ---- character classes ----------------------------------------------------------------

int isdigit(int ch) { return static_cast<unsigned>(ch) < 128 && ch >= '0' && ch <= '9'; }
// The unsigned cast turns a negative value into a huge one (-1 becomes 4294967295), so one test
// rejects both ends. That keeps the library call inside the range it is defined for, and its
// non-zero answer is reduced to 1.
int isxdigit(int ch) { return static_cast<unsigned>(ch) < 128 && ::isxdigit(ch) ? 1 : 0; }
int isspace(int ch) { return static_cast<unsigned>(ch) < 128 && ::isspace(ch) ? 1 : 0; }
int iswdigit(int ch) { return isdigit(ch); }
int iswxdigit(int ch) { return isxdigit(ch); }

// The remaining classes are those of the "C" locale: nothing outside ASCII
// belongs to them (a negative byte is taken as its unsigned value).
namespace {
// Guards the library calls below, which are undefined for negative values other than EOF. A byte
// 0xE9 is refused whether it arrives as 233 or as -23.
inline bool ascii(int ch) { return ch >= 0 && ch < 128; }
}  // namespace
int iscntrl(int ch) { return ascii(ch) && ::iscntrl(ch) ? 1 : 0; }
int ispunct(int ch) { return ascii(ch) && ::ispunct(ch) ? 1 : 0; }
int islower(int ch) { return ascii(ch) && ::islower(ch) ? 1 : 0; }
int isupper(int ch) { return ascii(ch) && ::isupper(ch) ? 1 : 0; }
int isalpha(int ch) { return ascii(ch) && ::isalpha(ch) ? 1 : 0; }
int isalnum(int ch) { return ascii(ch) && ::isalnum(ch) ? 1 : 0; }
int isprint(int ch) { return ascii(ch) && ::isprint(ch) ? 1 : 0; }
// The wide classes reuse the ASCII tests, so a no-break space (U+00A0) is not a space and an
// accented letter is not alphabetic.
int iswspace(int ch) { return isspace(ch); }
int iswcntrl(int ch) { return iscntrl(ch); }
int iswpunct(int ch) { return ispunct(ch); }
int iswlower(int ch) { return islower(ch); }
int iswupper(int ch) { return isupper(ch); }
int iswalpha(int ch) { return isalpha(ch); }

}  // namespace SAL
