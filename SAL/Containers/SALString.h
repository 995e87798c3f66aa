#pragma once
// The one thin layer through which the strings and parsers call the C
// library. It fixes what the bare library leaves open: null arguments are
// reported (and mostly counted as empty), the digit, hex-digit and space
// classes are ASCII-only, bounded formatting reports truncation as failure
// (result 0), and there are case-insensitive substring searches.
//
// Wide text is UTF-16 in char16_t units; the wide functions here are written
// for 16-bit units and never use the C library's wchar_t functions. Case
// folding is ASCII-only for both widths (the "C" locale).
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace SAL {

// ---- 8-bit text --------------------------------------------------------------
int strlen(const char* str);  // null gives 0
signed char toupper(int ch);
signed char tolower(int ch);
char* strupr(char* str);
char* strlwr(char* str);
int strcmp(const char* a, const char* b);
// n = -1: whole texts; otherwise at most n bytes. ASCII case folding.
int stricmp(const char* a, const char* b, int n = -1);
int strncmp(const char* a, const char* b, int n);
// memcmp over the common part; on an equal prefix the longer text is greater.
int compareBytes(const char* a, int na, const char* b, int nb);
char* strchr(const char* str, int ch);
char* strrchr(const char* str, int ch);
char* strstr(const char* str, const char* search);
// First case-insensitive match; the text itself for an empty needle.
char* stristr(const char* str, const char* search);
const void* memfind(const void* buffer, int length, const void* needle, int needleLength);
char* strpbrk(const char* str, const char* set);
long strtol(const char* str, int base = 10);
unsigned long strtoul(const char* str, int base = 10);
double strtod(const char* str);  // "C" locale
char* itoa(int value, char* buffer);  // buffer of at least 12 bytes
int memcpy(void* dest, const void* src, int n);  // returns n
// A new zero-terminated copy from SAL::Heap::malloc; len -1 means strlen.
// The caller frees it with SAL::Heap::free. Null when the heap is exhausted.
char* strdup(const char* str, int len = -1);
uint16_t swap16(uint16_t value);
uint32_t swap32(uint32_t value);
// Bounded formatting: at most size - 1 characters and always terminated.
// Returns the number of characters written, 0 on failure (invalid size or
// buffer, or a text that did not fit: it is then cut and terminated).
int snprintf(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buffer, int size, const char* format, va_list args);

// ---- 16-bit (UTF-16) text -----------------------------------------------------
int wcslen(const char16_t* str);  // null gives 0
char16_t towupper(int ch);
char16_t towlower(int ch);
char16_t* wcsupr(char16_t* str);
char16_t* wcslwr(char16_t* str);
int wcscmp(const char16_t* a, const char16_t* b);  // -1, 0 or 1 over unsigned units
int wcsicmp(const char16_t* a, const char16_t* b);
int wcsncmp(const char16_t* a, const char16_t* b, int n);
int wcsnicmp(const char16_t* a, const char16_t* b, int n);
int compareWide(const char16_t* a, int na, const char16_t* b, int nb);
char16_t* wcschr(const char16_t* str, int ch);
char16_t* wcsrchr(const char16_t* str, int ch);
char16_t* wcsstr(const char16_t* str, const char16_t* search);
char16_t* wcspbrk(const char16_t* str, const char16_t* set);
// First case-insensitive match; null for an empty needle or one longer than the text.
char16_t* wcsistr(const char16_t* str, const char16_t* search);
long wcstol(const char16_t* str);
unsigned long wcstoul(const char16_t* str);
double wcstod(const char16_t* str);
char16_t* itow(int value, char16_t* buffer);  // buffer of at least 12 units
int wmemcpy(char16_t* dest, const char16_t* src, int n);  // returns n
char16_t* wcsdup(const char16_t* str, int len = -1);
// Wide bounded formatting (same rules as SAL::vsnprintf). In a wide format
// %s and %ls take a char16_t text, %S and %hs an 8-bit one; %c and %lc a
// char16_t, %C and %hc an 8-bit character. Numbers are formatted as in the
// 8-bit formatter.
int wsnprintf(char16_t* buffer, int size, const char16_t* format, ...);
int vwsnprintf(char16_t* buffer, int size, const char16_t* format, va_list args);

// ---- character classes (results are exactly 1 or 0) ---------------------------
int isdigit(int ch);   // false for 128 and above (and negative bytes)
int isxdigit(int ch);
int isspace(int ch);
int iswdigit(int ch);
int iswxdigit(int ch);
int iscntrl(int ch);
int ispunct(int ch);
int islower(int ch);
int isupper(int ch);
int isalpha(int ch);
int isalnum(int ch);
int isprint(int ch);
int iswspace(int ch);
int iswcntrl(int ch);
int iswpunct(int ch);
int iswlower(int ch);
int iswupper(int ch);
int iswalpha(int ch);

}  // namespace SAL
