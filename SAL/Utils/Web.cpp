#include "SAL/Utils/Web.h"

#include <cstring>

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
  const unsigned char lead = p[0];
  count = 1;
  if (lead < 0x80) {
    units[0] = lead;
    return 1;
  }
  int extra;
  uint32_t cp;
  if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0 && lead < 0xE0) {
    extra = 1;
    cp = lead & 0x1F;
  } else {
    units[0] = '?';  // a stray continuation byte or an invalid lead byte
    return 1;
  }
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {  // includes the terminating NUL
      units[0] = '?';
      return 1;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (extra == 3) {
    if (cp < 0x10000 || cp > 0x10FFFF) {
      units[0] = '?';
      return 4;
    }
    cp -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 | (cp >> 10));
    units[1] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    count = 2;
    return 4;
  }
  // Overlong forms (such as C0 80 for a NUL) are not taken as characters.
  units[0] = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ? u'?' : static_cast<char16_t>(cp);
  return extra + 1;
}

inline bool isHigh(char16_t u) { return u >= 0xD800 && u < 0xDC00; }
inline bool isLow(char16_t u) { return u >= 0xDC00 && u < 0xE000; }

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
  int size = 0;
  for (const char16_t* p = text; *p; ++p) {
    if (*p < 0x80) {
      size += 1;
    } else if (*p < 0x800) {
      size += 2;
    } else if (isHigh(*p) && isLow(p[1])) {
      size += 4;
      ++p;
    } else {
      size += 3;
    }
  }
  char* buffer = result.getBufferSetLength(size);
  if (!buffer) return aString();
  unsigned char* o = reinterpret_cast<unsigned char*>(buffer);
  for (const char16_t* p = text; *p; ++p) {
    const uint32_t u = *p;
    if (u < 0x80) {
      *o++ = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
      *o++ = static_cast<unsigned char>(0xC0 | (u >> 6));
      *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else if (isHigh(*p) && isLow(p[1])) {
      const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (p[1] - 0xDC00u);
      *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
      *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      ++p;
    } else {
      // Also a lone surrogate, written as its own three-byte sequence.
      *o++ = static_cast<unsigned char>(0xE0 | (u >> 12));
      *o++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
  }
  SAL_ASSERT_MSG(reinterpret_cast<char*>(o) - result.c_str() == size, "(int)(szBuffer-szResult.c_str())==nSize");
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
