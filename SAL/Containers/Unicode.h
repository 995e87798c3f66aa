#pragma once
// The one UTF-8 / UTF-16 codec of the system: code points to and from their
// UTF-8 bytes and UTF-16 units. Callers choose their own policy for what the
// codec refuses (a '?' or U+FFFD in its place, or a rejection).
#include <cstddef>
#include <cstdint>

namespace SAL {
namespace unicode {

constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

inline bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
inline bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }
inline bool isSurrogate(uint32_t unit) { return unit >= 0xD800 && unit < 0xE000; }
// The code point of a surrogate pair.
inline uint32_t combineSurrogates(uint32_t high, uint32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

// Bytes of the UTF-8 form of a code point (a lone surrogate has its own
// three-byte form).
inline int utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of a code point (at most U+10FFFF) into out;
// answers the number of bytes (1 to 4).
inline int encodeUtf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of a code point to any text with append(const
// char*, int).
template <class Text>
void appendUtf8(Text& text, uint32_t cp) {
  char bytes[4];
  text.append(bytes, encodeUtf8(cp, bytes));
}

// Writes the UTF-16 form of a code point into out; answers the number of
// units (1, or 2 for a surrogate pair).
inline int encodeUtf16(uint32_t cp, char16_t out[2]) {
  if (cp < 0x10000) {
    out[0] = char16_t(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = char16_t(0xD800 | (cp >> 10));
  out[1] = char16_t(0xDC00 | (cp & 0x3FF));
  return 2;
}

// Reads the structure of one UTF-8 sequence of at most avail bytes at p: a
// byte below 0x80 answers 1; a lead byte C0..F4 followed by its continuation
// bytes answers the sequence's length (2 to 4). cp gets the raw value, which
// may still be overlong, a surrogate or above U+10FFFF. Answers 0 for any
// other lead byte or a missing continuation byte.
inline int decodeUtf8Raw(const unsigned char* p, size_t avail, uint32_t& cp) {
  if (avail == 0) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  int length;
  uint32_t value;
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (avail < size_t(length)) return 0;
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  cp = value;
  return length;
}

// True when a value read from a sequence of that length has a shorter form.
inline bool isOverlong(uint32_t cp, int length) {
  return (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
}

// Decodes one well-formed UTF-8 sequence of at most avail bytes at p: answers
// its length (1 to 4) with the code point in cp, or 0 when the bytes are not
// well-formed (a bad lead byte, a missing continuation byte, an overlong
// form, a surrogate, or a value above U+10FFFF).
inline int decodeUtf8(const unsigned char* p, size_t avail, uint32_t& cp) {
  uint32_t value = 0;
  const int length = decodeUtf8Raw(p, avail, value);
  if (length == 0 || isOverlong(value, length) || isSurrogate(value) || value > 0x10FFFF) return 0;
  cp = value;
  return length;
}

// Decodes one code point of UTF-16 from the avail units at p (at least one):
// a surrogate pair gives its code point and answers 2; any other unit, a lone
// surrogate too, is answered as itself with 1.
inline int decodeUtf16(const char16_t* p, size_t avail, uint32_t& cp) {
  cp = p[0];
  if (avail >= 2 && isHighSurrogate(p[0]) && isLowSurrogate(p[1])) {
    cp = combineSurrogates(p[0], p[1]);
    return 2;
  }
  return 1;
}

}  // namespace unicode
}  // namespace SAL
