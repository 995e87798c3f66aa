// printf-style formatting for aString and wString, and the wide bounded
// formatter. The string formatters do not grow a buffer by trial: one walk
// over the format (with a copy of the arguments) works out an upper bound of
// the result's length, the buffer is made that large once, and the text is
// formatted once into it with the bounded formatter.
#include <climits>
#include <cstdio>
#include <cstring>

#include "SAL/Containers/SALString.h"
#include "SAL/Containers/Unicode.h"
#include "SAL/Containers/aString.h"
#include "SAL/Containers/wString.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

// One parsed conversion: flags, width, precision and size prefix.
enum class Size { Default, Char, Short, Long, LongLong, LongDouble, Narrow, Wide };

template <typename C>
inline bool isDigitUnit(C ch) {
  return ch >= '0' && ch <= '9';
}

template <typename C>
int unitLength(const C* text, int precision) {
  int n = 0;
  if (precision >= 0) {
    while (n < precision && text[n]) ++n;  // never reads past a cut text
  } else {
    while (text[n]) ++n;
  }
  return n;
}

// Reads the size prefixes of a conversion at p and moves past them; the last
// one decides the size. sawLong (optional) is set when a single 'l' was
// among them, even if a later prefix changed the size.
template <typename C>
Size readSizePrefix(const C*& p, bool* sawLong = nullptr) {
  Size size = Size::Default;
  for (;;) {
    switch (*p) {
      case 'I':
        if (p[1] == '6' && p[2] == '4') {
          size = Size::LongLong;
          p += 3;
        } else if (p[1] == '3' && p[2] == '2') {
          p += 3;
        } else {
          return size;
        }
        break;
      case 'l':
        if (p[1] == 'l') {
          size = Size::LongLong;
          p += 2;
        } else {
          if (sawLong) *sawLong = true;
          size = Size::Long;
          ++p;
        }
        break;
      case 'h':
        size = (p[1] == 'h') ? Size::Char : Size::Short;
        p += (p[1] == 'h') ? 2 : 1;
        break;
      case 'q':
      case 'j':
      case 'z':
      case 't':
        size = Size::LongLong;
        ++p;
        break;
      case 'L':
        size = Size::LongDouble;
        ++p;
        break;
      case 'F':
      case 'N':
        ++p;
        break;
      default:
        return size;
    }
  }
}

// Length estimate of a format (see the header). Returns -1 when the format
// holds a conversion the 8-bit fast path cannot hand to vsnprintf (a wide
// text or character in an 8-bit format); `estimate` then is not meaningful.
template <typename C>
long long estimateLength(const C* format, va_list args, bool& needsOwnEngine) {
  const bool wideFormatter = sizeof(C) == 2;
  needsOwnEngine = false;
  long long total = 0;
  for (const C* p = format; *p; ++p) {
    if (*p != '%') {
      ++total;
      continue;
    }
    ++p;
    if (*p == '%') {
      ++total;
      continue;
    }
    int width = 0;
    int precision = -1;
    // Flags (every character between the blank and '0').
    for (; *p >= ' ' && *p <= '0'; ++p) {
      if (*p == '#') {
        total += 2;
      } else if (*p == '*') {
        width = va_arg(args, int);
        if (width < 0) {
          SAL_ASSERT_MSG(width >= 0, "nWidth>=0");
          width = width == INT_MIN ? INT_MAX : -width;
        }
      } else if (*p != ' ' && *p != '+' && *p != '-' && *p != '0') {
        break;
      }
    }
    if (width == 0) {
      for (; isDigitUnit(*p); ++p) width = (width > 100000000 ? width : width * 10 + (*p - '0'));
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
        if (precision < 0) {
          SAL_ASSERT_MSG(precision >= 0, "nPrecision>=0");
          precision = -1;  // the C library takes a negative precision as none
        }
      } else {
        precision = 0;
        for (; isDigitUnit(*p); ++p) precision = (precision > 100000000 ? precision : precision * 10 + (*p - '0'));
      }
    }
    // Size prefix.
    bool longPrefix = false;
    const Size size = readSizePrefix(p, &longPrefix);
    const bool narrowPrefix = size == Size::Short || size == Size::Char;
    long long item = 0;
    const C conv = *p;
    switch (conv) {
      case 'c':
      case 'C': {
        (void)va_arg(args, int);
        bool wideChar = wideFormatter ? (conv == 'c') : (conv == 'C');
        if (narrowPrefix) wideChar = false;
        if (longPrefix) wideChar = true;
        if (narrowPrefix || longPrefix) {
          item = 2;
        } else {
          item = ((conv == 'c') == !wideFormatter) ? 1 : 2;
        }
        if (!wideFormatter && wideChar) needsOwnEngine = true;
        if (item < width) item = width;
        break;
      }
      case 's':
      case 'S': {
        bool wideText = wideFormatter ? (conv == 's') : (conv == 'S');
        if (narrowPrefix) wideText = false;
        if (longPrefix) wideText = true;
        if (!wideFormatter && wideText) needsOwnEngine = true;
        int len;
        if (wideText) {
          const char16_t* text = va_arg(args, const char16_t*);
          len = text ? unitLength(text, precision) : 6;
        } else {
          const char* text = va_arg(args, const char*);
          len = text ? unitLength(text, precision) : 6;
        }
        if (len < 1) len = 1;
        if (precision >= 0 && len > precision) len = precision;
        item = len < width ? width : len;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (size == Size::LongLong || size == Size::Long) {
          (void)va_arg(args, long long);
        } else {
          (void)va_arg(args, int);
        }
        item = static_cast<long long>(width) + (precision > 0 ? precision : 0);
        if (item < 32) item = 32;
        break;
      case 'p':
        (void)va_arg(args, void*);
        item = static_cast<long long>(width) + (precision > 0 ? precision : 0);
        if (item < 32) item = 32;
        break;
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (size == Size::LongDouble) {
          (void)va_arg(args, long double);
        } else {
          (void)va_arg(args, double);
        }
        // Digits of the precision plus sign, point and exponent.
        item = static_cast<long long>(width) + (precision > 0 ? precision : 0) + 16;
        if (item < 128) item = 128;
        break;
      case 'f':
      case 'F': {
        // The number printed at this width and precision: counted exactly.
        int n;
        if (size == Size::LongDouble) {
          n = std::snprintf(nullptr, 0, "%*.*Lf", width, precision, va_arg(args, long double));
        } else {
          n = std::snprintf(nullptr, 0, "%*.*f", width, precision, va_arg(args, double));
        }
        item = (n > 0 ? n : 0) + 6;
        break;
      }
      case 'n':
        (void)va_arg(args, void*);
        item = 0;
        break;
      default:
        SAL_REPORT("false");
        item = 0;
        if (!*p) return total;  // the format ended inside a conversion
        break;
    }
    total += item;
  }
  return total;
}

// ---- the own formatting engine --------------------------------------------------------------
// Used for every wide format and for 8-bit formats that carry wide texts or
// characters. Numbers are formatted by the C library one conversion at a
// time (in the "C" locale the process runs in); texts are converted between
// UTF-8 and UTF-16 as needed.

template <typename Out>
struct Sink {
  Out* buffer;    // null: count only
  long long cap;  // units available for text (the terminator not counted)
  long long n = 0;
  void put(Out unit) {
    if (buffer && n < cap) buffer[n] = unit;
    ++n;
  }
};

// Appends one code unit sequence of a Unicode scalar (or a lone surrogate).
inline void putCode(Sink<char>& sink, uint32_t cp) {
  char bytes[4];
  const int n = unicode::encodeUtf8(cp, bytes);
  for (int i = 0; i < n; ++i) sink.put(bytes[i]);
}

inline void putCode(Sink<char16_t>& sink, uint32_t cp) {
  char16_t units[2];
  const int n = unicode::encodeUtf16(cp, units);
  for (int i = 0; i < n; ++i) sink.put(units[i]);
}

// Code points of a text: 8-bit texts are taken as UTF-8 (malformed bytes as
// '?'), wide texts as UTF-16 (lone surrogates pass through). Nothing at or
// past end is read (null: the text's terminator ends it); a sequence that
// end cuts is an unfinished one.
uint32_t nextCode(const char*& p, const char* end = nullptr) {
  const unsigned char b = static_cast<unsigned char>(*p++);
  if (b < 0x80) return b;
  int extra;
  uint32_t cp;
  if (b >= 0xF8) {
    return '?';  // begins no sequence
  } else if (b >= 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else if (b >= 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if (b >= 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else {
    return '?';
  }
  for (int i = 0; i < extra; ++i) {
    if (end && p >= end) return '?';
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c & 0xC0) != 0x80) return '?';
    cp = (cp << 6) | (c & 0x3F);
    ++p;
  }
  // A value with a shorter form (an overlong "/" or NUL) or beyond U+10FFFF
  // is malformed too.
  if (unicode::isOverlong(cp, extra + 1) || cp > 0x10FFFF) return '?';
  return cp;
}

uint32_t nextCode(const char16_t*& p, const char16_t* end = nullptr) {
  // Without an end the unit after p is there: the next one of the text or
  // its terminator.
  uint32_t cp;
  p += unicode::decodeUtf16(p, end ? size_t(end - p) : 2, cp);
  return cp;
}

template <typename Out>
void pad(Sink<Out>& sink, long long count) {
  for (; count > 0; --count) sink.put(' ');
}

// A text item: precision cuts the text (counted in source units), width pads.
template <typename Out, typename In>
void putText(Sink<Out>& sink, const In* text, int width, int precision, bool leftAlign) {
  static const In nullText[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (!text) text = nullText;
  const In* end = text + unitLength(text, precision);
  Sink<Out> counter{nullptr, 0};
  for (const In* p = text; p < end;) putCode(counter, nextCode(p, end));
  const long long fill = width - counter.n;
  if (!leftAlign) pad(sink, fill);
  for (const In* p = text; p < end;) putCode(sink, nextCode(p, end));
  if (leftAlign) pad(sink, fill);
}

template <typename Out>
void putAscii(Sink<Out>& sink, const char* text, int n) {
  for (int i = 0; i < n; ++i) sink.put(static_cast<Out>(static_cast<unsigned char>(text[i])));
}

// Formats one number conversion with the C library and copies its text.
template <typename Out, typename... Args>
void putNumber(Sink<Out>& sink, const char* spec, Args... args) {
  char local[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(local, sizeof local, spec, args...);
  if (n < 0) return;
  if (n < static_cast<int>(sizeof local)) {
    putAscii(sink, local, n);
    return;
  }
  aString big;
  char* buffer = big.getBufferSetLength(n);
  if (!buffer) return;
  std::snprintf(buffer, static_cast<size_t>(n) + 1, spec, args...);
#pragma GCC diagnostic pop
  putAscii(sink, buffer, n);
}

template <typename Out, typename C>
void runEngine(Sink<Out>& sink, const C* format, va_list args) {
  const bool wideFormatter = sizeof(C) == 2;
  for (const C* p = format; *p; ++p) {
    if (*p != '%') {
      if (sizeof(Out) == sizeof(C)) {
        sink.put(static_cast<Out>(*p));
      } else {
        putCode(sink, nextCode(p));
        --p;
      }
      continue;
    }
    const C* start = p;
    ++p;
    if (*p == '%') {
      sink.put('%');
      continue;
    }
    // The conversion rebuilt as a narrow spec for the C library.
    char spec[32];
    int s = 0;
    spec[s++] = '%';
    bool leftAlign = false;
    for (; *p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0'; ++p) {
      if (*p == '-') leftAlign = true;
      if (s < 8) spec[s++] = static_cast<char>(*p);
    }
    int width = 0;
    if (*p == '*') {
      width = va_arg(args, int);
      if (width < 0) {
        leftAlign = true;
        spec[s++] = '-';
        width = width == INT_MIN ? INT_MAX : -width;
      }
      ++p;
    } else {
      for (; isDigitUnit(*p); ++p) width = (width > 100000000 ? width : width * 10 + (*p - '0'));
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(args, int);
        if (precision < 0) precision = -1;
        ++p;
      } else {
        precision = 0;
        for (; isDigitUnit(*p); ++p) precision = (precision > 100000000 ? precision : precision * 10 + (*p - '0'));
      }
    }
    spec[s++] = '*';
    spec[s++] = '.';
    spec[s++] = '*';
    const Size size = readSizePrefix(p);
    const bool narrowPrefix = size == Size::Short || size == Size::Char;
    const bool longPrefix = size == Size::Long;
    const C conv = *p;
    switch (conv) {
      case 'c':
      case 'C': {
        bool wideChar = wideFormatter ? (conv == 'c') : (conv == 'C');
        if (narrowPrefix) wideChar = false;
        if (longPrefix) wideChar = true;
        const int value = va_arg(args, int);
        if (wideChar) {
          const char16_t text[2] = {static_cast<char16_t>(value), 0};
          putText(sink, text, width, -1, leftAlign);
        } else {
          const char text[2] = {static_cast<char>(value), 0};
          if (sizeof(Out) == 1) {
            // A byte goes through unchanged (it need not be UTF-8 on its own).
            if (!leftAlign) pad(sink, width - 1);
            sink.put(static_cast<Out>(static_cast<unsigned char>(text[0])));
            if (leftAlign) pad(sink, width - 1);
          } else {
            putText(sink, text, width, -1, leftAlign);
          }
        }
        break;
      }
      case 's':
      case 'S': {
        bool wideText = wideFormatter ? (conv == 's') : (conv == 'S');
        if (narrowPrefix) wideText = false;
        if (longPrefix) wideText = true;
        if (wideText) {
          putText(sink, va_arg(args, const char16_t*), width, precision, leftAlign);
        } else if (sizeof(Out) == 1) {
          // 8-bit text into 8-bit output: the bytes as they are.
          const char* text = va_arg(args, const char*);
          if (!text) text = "(null)";
          const int n = unitLength(text, precision);
          if (!leftAlign) pad(sink, width - n);
          putAscii(sink, text, n);
          if (leftAlign) pad(sink, width - n);
        } else {
          putText(sink, va_arg(args, const char*), width, precision, leftAlign);
        }
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        spec[s++] = 'l';
        spec[s++] = 'l';
        spec[s++] = static_cast<char>(conv);
        spec[s] = '\0';
        const bool isSigned = conv == 'd' || conv == 'i';
        if (isSigned) {
          long long v;
          if (size == Size::LongLong || size == Size::Long) {
            v = va_arg(args, long long);
          } else {
            v = va_arg(args, int);
            if (size == Size::Short) v = static_cast<short>(v);
            if (size == Size::Char) v = static_cast<signed char>(v);
          }
          putNumber(sink, spec, width, precision, v);
        } else {
          unsigned long long v;
          if (size == Size::LongLong || size == Size::Long) {
            v = va_arg(args, unsigned long long);
          } else {
            v = va_arg(args, unsigned);
            if (size == Size::Short) v = static_cast<unsigned short>(v);
            if (size == Size::Char) v = static_cast<unsigned char>(v);
          }
          putNumber(sink, spec, width, precision, v);
        }
        break;
      }
      case 'p':
        spec[s++] = 'p';
        spec[s] = '\0';
        // A precision is not defined for %p: drop the ".*".
        spec[s - 3] = 'p';
        spec[s - 2] = '\0';
        putNumber(sink, spec, width, va_arg(args, void*));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (size == Size::LongDouble) {
          spec[s++] = 'L';
          spec[s++] = static_cast<char>(conv);
          spec[s] = '\0';
          putNumber(sink, spec, width, precision, va_arg(args, long double));
        } else {
          spec[s++] = static_cast<char>(conv);
          spec[s] = '\0';
          putNumber(sink, spec, width, precision, va_arg(args, double));
        }
        break;
      case 'n':
        // Writing through a pointer from the argument list is not done.
        (void)va_arg(args, void*);
        break;
      default:
        // Not a conversion: the text is written as it stands.
        for (const C* q = start; q < p; ++q) sink.put(static_cast<Out>(*q));
        if (!*p) return;
        sink.put(static_cast<Out>(*p));
        break;
    }
  }
}

}  // namespace

int vwsnprintf(char16_t* buffer, int size, const char16_t* format, va_list args) {
  if (size <= 0 || !buffer) return 0;
  if (!format) {
    buffer[0] = 0;
    return 0;
  }
  Sink<char16_t> sink{buffer, size - 1};
  runEngine(sink, format, args);
  if (sink.n > size - 1) {
    buffer[size - 1] = 0;
    return 0;
  }
  buffer[sink.n] = 0;
  return static_cast<int>(sink.n);
}

bool aString::formatV(const char* format, va_list args) {
  if (!format) {
    SAL_REPORT("szFormat");
    return false;
  }
  if (!*format) {
    empty();
    return true;
  }
  va_list walk;
  va_copy(walk, args);
  bool ownEngine = false;
  long long total = estimateLength(format, walk, ownEngine);
  va_end(walk);
  if (ownEngine) {
    // Wide texts become UTF-8 of up to three bytes a unit: count exactly.
    Sink<char> counter{nullptr, 0};
    va_copy(walk, args);
    runEngine(counter, format, walk);
    va_end(walk);
    total = counter.n;
  }
  if (total > INT_MAX - 1) total = INT_MAX - 1;
  char* buffer = getBuffer(static_cast<int>(total));
  if (!buffer) return false;
  int result;
  if (ownEngine) {
    Sink<char> sink{buffer, total};
    runEngine(sink, format, args);
    result = sink.n <= total ? static_cast<int>(sink.n) : 0;
  } else {
    result = SAL::vsnprintf(buffer, static_cast<int>(total) + 1, format, args);
  }
  SAL_ASSERT_MSG(result <= hdr()->nAllocLength, "nResult <= ptr->x_getData()->nAllocLength");
  releaseBuffer(result);
  return true;
}

bool wString::formatV(const char16_t* format, va_list args) {
  if (!format) {
    SAL_REPORT("szFormat");
    return false;
  }
  if (!*format) {
    empty();
    return true;
  }
  va_list walk;
  va_copy(walk, args);
  bool ownEngine = false;
  long long total = estimateLength(format, walk, ownEngine);
  va_end(walk);
  if (total > INT_MAX - 1) total = INT_MAX - 1;
  char16_t* buffer = getBuffer(static_cast<int>(total));
  if (!buffer) return false;
  const int result = SAL::vwsnprintf(buffer, static_cast<int>(total) + 1, format, args);
  SAL_ASSERT_MSG(result <= hdr()->nAllocLength, "nResult <= ptr->x_getData()->nAllocLength");
  releaseBuffer(result);
  return true;
}

}  // namespace SAL
