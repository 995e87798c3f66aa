#include "SAL/Utils/Web.h"

#include <cstring>

#include "SAL/Containers/Unicode.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

const char kHex[] = "0123456789ABCDEF";

inline bool isAlnumAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool urlKeeps(unsigned char c) { return isAlnumAscii(c) || (c && ::strchr("@!$()*+,-./:_~", c)); }
inline bool formKeeps(unsigned char c) { return isAlnumAscii(c) || (c && ::strchr("!$()*,-._~", c)); }

inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encodes with the given rule; `plusForBlank` writes a blank as '+'.
aString percentEncode(const char* text, bool (*keeps)(unsigned char), bool plusForBlank) {
  aString result;
  int size = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    size += (keeps(*p) || (plusForBlank && *p == ' ')) ? 1 : 3;
  if (size == 0) return result;
  char* buffer = result.getBufferSetLength(size);
  if (!buffer) return aString();
  char* out = buffer;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (keeps(*p)) {
      *out++ = static_cast<char>(*p);
    } else if (plusForBlank && *p == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = kHex[*p >> 4];
      *out++ = kHex[*p & 15];
    }
  }
  SAL_ASSERT_MSG(static_cast<int>(out - result.c_str()) == size, "(int)(szBuffer-szResult.c_str())==nSize");
  return result;
}

// One UTF-8 decoding step. Returns the number of bytes taken (at least 1)
// and the UTF-16 units produced (1 or 2). A truncated or malformed sequence
// gives '?' and takes only its lead byte, so the walk never passes the
// terminator and resynchronises on the next byte.
int decodeStep(const unsigned char* p, char16_t units[2], int& count) {
  count = 1;
  uint32_t cp = 0;
  // The walk stops at a missing continuation byte, the terminator too.
  const int length = unicode::decodeUtf8Raw(p, 4, cp);
  if (length == 0) {
    units[0] = '?';  // a stray continuation byte, an invalid lead byte, a cut sequence
    return 1;
  }
  if (length == 4) {
    if (unicode::isOverlong(cp, length) || cp > 0x10FFFF) {
      units[0] = '?';
      return 4;
    }
    count = unicode::encodeUtf16(cp, units);
    return 4;
  }
  // Overlong forms (such as C0 80 for a NUL) are not taken as characters.
  units[0] = unicode::isOverlong(cp, length) ? u'?' : static_cast<char16_t>(cp);
  return length;
}

}  // namespace

aString urlEncode(const char* url) {
  SAL_ASSERT_MSG(url, "szURL");
  if (!url) return aString();
  return percentEncode(url, urlKeeps, false);
}

aString formEncode(const char* text) {
  SAL_ASSERT_MSG(text, "szURL");
  if (!text) return aString();
  return percentEncode(text, formKeeps, true);
}

void urlDecode(aString& out, const char* url) {
  SAL_ASSERT_MSG(url, "szURL");
  out.empty();
  if (!url) return;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(url);
  int size = 0;
  for (const unsigned char* p = in; *p; ++size) {
    if (*p == '%' && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0) {
      p += 3;
    } else {
      ++p;
    }
  }
  if (size == 0) return;
  char* buffer = out.getBufferSetLength(size);
  if (!buffer) {
    out.empty();
    return;
  }
  char* o = buffer;
  for (const unsigned char* p = in; *p;) {
    if (*p == '%' && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0) {
      *o++ = static_cast<char>(hexValue(p[1]) * 16 + hexValue(p[2]));
      p += 3;
    } else {
      *o++ = (*p == '+') ? ' ' : static_cast<char>(*p);
      ++p;
    }
  }
  SAL_ASSERT_MSG(static_cast<int>(o - out.c_str()) == size, "(int)(szBuffer-szResult.c_str())==nSize");
}

aString urlDecode(const char* url) {
  aString result;
  urlDecode(result, url);
  return result;
}

aString wideToUtf8(const char16_t* text) {
  SAL_ASSERT_MSG(text, "szString");
  aString result;
  if (!text || !*text) return result;
  // A lone surrogate is written as its own three-byte sequence. The unit
  // after p is there: the next one of the text or its terminator.
  int size = 0;
  uint32_t cp;
  for (const char16_t* p = text; *p;) {
    p += unicode::decodeUtf16(p, 2, cp);
    size += unicode::utf8Length(cp);
  }
  char* buffer = result.getBufferSetLength(size);
  if (!buffer) return aString();
  char* o = buffer;
  for (const char16_t* p = text; *p;) {
    p += unicode::decodeUtf16(p, 2, cp);
    o += unicode::encodeUtf8(cp, o);
  }
  SAL_ASSERT_MSG(o - result.c_str() == size, "(int)(szBuffer-szResult.c_str())==nSize");
  return result;
}

aString wideToUtf8(const wString& text) { return wideToUtf8(text.c_str()); }

wString utf8ToWString(const char* text) {
  SAL_ASSERT_MSG(text, "szUTF8");
  wString result;
  if (!text || !*text) return result;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  char16_t units[2];
  int count;
  int size = 0;
  for (const unsigned char* p = in; *p;) {
    p += decodeStep(p, units, count);
    size += count;
  }
  char16_t* buffer = result.getBufferSetLength(size);
  if (!buffer) return wString();
  char16_t* o = buffer;
  for (const unsigned char* p = in; *p;) {
    p += decodeStep(p, units, count);
    for (int i = 0; i < count; ++i) *o++ = units[i];
  }
  SAL_ASSERT_MSG(o - result.c_str() == size, "(int)(szBuffer-szResult.c_str())==nSize");
  return result;
}

wString utf8ToWString(const aString& text) { return utf8ToWString(text.c_str()); }

}  // namespace SAL
