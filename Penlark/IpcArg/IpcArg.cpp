// The IPC argument record: encoding and decoding of its one-line text form.
#include "Penlark/IpcArg/IpcArg.h"

#include <cstdio>
#include <cstring>

namespace {

// atoi's reading (leading white space, optional sign, decimal digits up to
// the first other byte), except that a value outside 32 bits reads as 0
// instead of being undefined.
int32_t readNumber(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    // The bound is one above INT32_MAX so that the digits of -2147483648 get through; a positive
    // 2147483648 is turned away by the check after the sign. Testing after each digit also keeps
    // value far from overflowing 64 bits, however long the digit run is.
    if (value > int64_t(INT32_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return int32_t(value);
}

}  // namespace

IpcArgRecord::IpcArgRecord() { Clear(); }

void IpcArgRecord::Clear() {
  std::memset(m_text, 0, sizeof m_text);
  m_textLength = 0;
  m_code = -1;
  m_f2 = m_f3 = m_f4 = m_f5 = m_f6 = nullptr;
  m_f8 = m_f9 = 0;
  m_f10 = m_f11 = m_f12 = nullptr;
  for (int32_t& n : m_n13_21) n = 0;
  m_f7 = m_f22 = 0;
  m_f23 = m_f24 = m_f25 = nullptr;
}

// Must agree with TextSlot and NumberSlot for fields 1 to 25: Encode and Decode choose a slot by
// this answer and dereference it without a null check.
bool IpcArgRecord::IsTextField(int field) {
  return (field >= 2 && field <= 6) || (field >= 10 && field <= 12) || (field >= 23 && field <= 25);
}

const char** IpcArgRecord::TextSlot(int field) {
  switch (field) {
    case 2: return &m_f2;
    case 3: return &m_f3;
    case 4: return &m_f4;
    case 5: return &m_f5;
    case 6: return &m_f6;
    case 10: return &m_f10;
    case 11: return &m_f11;
    case 12: return &m_f12;
    case 23: return &m_f23;
    case 24: return &m_f24;
    case 25: return &m_f25;
    default: return nullptr;
  }
}

int32_t* IpcArgRecord::NumberSlot(int field) {
  if (field == 1) return &m_code;
  if (field == 7) return &m_f7;
  if (field == 8) return &m_f8;
  if (field == 9) return &m_f9;
  // Field 13 is element 0 and field 21 is element 8.
  if (field >= 13 && field <= 21) return &m_n13_21[field - 13];
  if (field == 22) return &m_f22;
  return nullptr;
}

const char* IpcArgRecord::TextField(int field) const {
  // The cast only lets the slot lookup be shared with the setters; the record is read, not
  // changed.
  const char** slot = const_cast<IpcArgRecord*>(this)->TextSlot(field);
  return slot ? *slot : nullptr;
}

int32_t IpcArgRecord::NumberField(int field) const {
  int32_t* slot = const_cast<IpcArgRecord*>(this)->NumberSlot(field);
  return slot ? *slot : 0;
}

// Keeps the pointer, not a copy, so the text must outlive its use here. A number field or an
// unknown field number is ignored.
void IpcArgRecord::SetTextField(int field, const char* text) {
  if (const char** slot = TextSlot(field)) *slot = text;
}

void IpcArgRecord::SetNumberField(int field, int32_t value) {
  if (int32_t* slot = NumberSlot(field)) *slot = value;
}

int32_t IpcArgRecord::Encode() {
  // Build into a scratch buffer first: a field's text may point into m_text
  // (a decoded record being sent on).
  static_assert(kMaxEncoded + 1 <= kMaxText + 1);
  char out[kMaxEncoded + 1];
  size_t n = 0;
  bool fits = true;
  auto put = [&](char c) {
    // Stopping at 9999 bytes leaves at least two zero bytes behind the text in the 10001-byte
    // m_text.
    if (n >= kMaxEncoded) {
      fits = false;
      return;
    }
    out[n++] = c;
  };
  for (int field = 1; field <= kFieldCount && fits; ++field) {
    if (field > 1) put(kIpcArgSeparator);
    if (IsTextField(field)) {
      const char* text = *TextSlot(field);
      // An empty field needs a placeholder because Decode skips runs of separators: code 5, a null
      // field 2 and "a" in field 3 give 5, 0x01, 0x02, 0x01, a. Without the 0x02, "a" would land
      // in field 2.
      if (!text || !*text) {
        put(kIpcArgNullText);
        continue;
      }
      for (size_t i = 0; text[i] && fits; ++i) {
        char c = text[i];
        if (c == kIpcArgSeparator || (i == 0 && c == kIpcArgNullText)) c = ' ';
        put(c);
      }
    } else {
      char digits[16];
      // The longest number, -2147483648, takes 11 characters, so digits has room to spare.
      int len = std::snprintf(digits, sizeof digits, "%d", *NumberSlot(field));
      for (int i = 0; i < len; ++i) put(digits[i]);
    }
  }
  // m_text is still untouched here, so a failed encode keeps the earlier text and only the length
  // reports the failure.
  if (!fits) {
    m_textLength = -1;
    return -1;
  }
  std::memcpy(m_text, out, n);
  std::memset(m_text + n, 0, sizeof m_text - n);
  m_textLength = int32_t(n);
  return m_textLength;
}

// Text fields end up pointing into m_text and hold only until the buffer is next rewritten. Fields
// the text does not reach become null or 0, the code included, which is thus 0 and not the -1 of
// Clear.
void IpcArgRecord::Decode() {
  // TextBuffer lets a caller fill the buffer directly, so the end is forced here before scanning.
  m_text[kMaxText] = '\0';
  char* pos = m_text;
  for (int field = 1; field <= kFieldCount; ++field) {
    while (*pos == kIpcArgSeparator) ++pos;
    char* token = nullptr;
    if (*pos) {
      token = pos;
      // The last field is everything up to the next separator or the end;
      // text after it stays in the buffer unread.
      while (*pos && *pos != kIpcArgSeparator) ++pos;
      // The separator becomes the token's terminator, so a text can be split only once: a second
      // Decode would stop at the zero behind field 1.
      if (*pos) *pos++ = '\0';
    }
    if (IsTextField(field)) {
      *TextSlot(field) = (token && *token != kIpcArgNullText) ? token : nullptr;
    } else {
      *NumberSlot(field) = token ? readNumber(token) : 0;
    }
  }
}

bool IpcArgRecord::LoadText(const void* bytes, uint32_t length) {
  if (length > kMaxText) return false;
  // An empty text may come with a null pointer, which memcpy must not be given.
  if (length) std::memcpy(m_text, bytes, length);
  std::memset(m_text + length, 0, sizeof m_text - length);
  return true;
}

bool IpcArgAppendListItem(char* out, size_t& length, size_t capacity, const char* item) {
  size_t itemLength = item ? std::strlen(item) : 0;
  // The 2 is for the closing 0x03 and the terminating zero. With capacity 10 and length 4, "abcd"
  // just fits (4 + 4 + 2), while "abcde" is refused.
  if (length + itemLength + 2 > capacity) return false;
  for (size_t i = 0; i < itemLength; ++i) {
    char c = item[i];
    if (c == kIpcArgSeparator || c == kIpcArgListEnd || (i == 0 && c == kIpcArgNullText)) c = ' ';
    out[length++] = c;
  }
  out[length++] = kIpcArgListEnd;
  out[length] = '\0';
  return true;
}

// From "ab", 0x03, "c", 0x03 the calls give "ab", then "c", then false, with the cursor left on
// the final zero.
bool IpcArgNextListItem(const char** cursor, char* item, size_t itemCapacity) {
  if (!cursor || !*cursor || itemCapacity == 0) return false;
  const char* p = *cursor;
  if (p[0] == '\0' || p[1] == '\0') return false;  // fewer than two bytes left
  const char* end = std::strchr(p, kIpcArgListEnd);
  size_t len = end ? size_t(end - p) : std::strlen(p);
  // An item too long for the room is cut, but the cursor still moves past all of it, so the next
  // call does not start in its middle.
  size_t copy = len < itemCapacity - 1 ? len : itemCapacity - 1;
  std::memcpy(item, p, copy);
  item[copy] = '\0';
  *cursor = end ? end + 1 : p + len;
  return true;
}
