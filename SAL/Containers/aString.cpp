#include "SAL/Containers/aString.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "SAL/Containers/Heap.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

// The shared empty buffer: never freed, never written except for a zero
// length and a zero byte written back in place.
struct alignas(16) EmptyBuffer {
  StringData header;
  char chars[16];
};
EmptyBuffer g_emptyBuffer = {{-1, 0, 0, 0}, {0}};

inline char* emptyChars() { return g_emptyBuffer.header.data(); }
inline StringData* emptyHeader() { return &g_emptyBuffer.header; }

// A buffer this string may not write in place: one counted by several
// owners, or a static text (count -1, as the empty buffer, which is written
// only as the empty string).
inline bool sharedBuffer(const StringData* data) {
  return data->nRefs > 1 || (data->nRefs < 0 && data != emptyHeader());
}

const char kDefaultTrimSet[] = " \t\r\n";

// Block size by the size rule: header + n + 1 brought up to a multiple of 32.
inline size_t blockSize(int n) { return (static_cast<size_t>(n) + 48) & ~static_cast<size_t>(31); }

inline bool inSet(char ch, const char* set) { return ch != '\0' && ::strchr(set, ch) != nullptr; }

template <typename T>
int decimal(char* buffer, size_t size, T value);
// Decimal digits written by hand: numbers are formatted on hot paths (header
// values, SDP lines) where a format pass costs more than the digits.
template <>
int decimal<unsigned long long>(char* buffer, size_t size, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  if (size_t(n) >= size) return 0;  // the callers' 24 bytes always hold the 20 digits
  for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = '\0';
  return n;
}
template <>
int decimal<long long>(char* buffer, size_t size, long long value) {
  if (value >= 0) return decimal<unsigned long long>(buffer, size, static_cast<unsigned long long>(value));
  if (size < 2) return 0;
  buffer[0] = '-';
  // The magnitude of the most negative value does not fit a long long.
  const unsigned long long magnitude = 0ull - static_cast<unsigned long long>(value);
  return 1 + decimal<unsigned long long>(buffer + 1, size - 1, magnitude);
}

}  // namespace

const char* emptyStringData() { return emptyChars(); }

// ---- buffer management ------------------------------------------------------------

StringData* aString::getData() const {
  SAL_ASSERT(m_pData);
  SAL_ASSERT(m_pData != (void*)0xffffffff);
  return hdr();
}

void aString::setEmpty() { m_pData = emptyChars(); }

bool aString::allocBuffer(int length) {
  if (length < 1) {
    SAL_ASSERT_MSG(length >= 0, "nLength>=0");
    m_pData = emptyChars();
    return length == 0;
  }
  if (length > INT_MAX - 1) {
    SAL_ASSERT_MSG(length <= INT_MAX - 1, "nLength<=INT_MAX-1");
    return false;
  }
  const size_t block = blockSize(length);
  StringData* data = static_cast<StringData*>(Heap::malloc(block));
  if (!data) {
    SAL_REPORT("pData");
    return false;
  }
  data->nRefs = 1;
  data->nLength = length;
  data->nAllocLength = static_cast<int32_t>(block - 17);
  data->nReserved = 0;
  data->data()[length] = '\0';
  m_pData = data->data();
  return true;
}

void aString::release(StringData* data) {
  if (!data || data->nRefs < 0) return;  // the empty buffer or a static text
  // No buffer is ever shared, so the sole owner frees it without an atomic
  // step; any other count goes the counted way.
  if (data->nRefs == 1) {
    Heap::free(data);
    return;
  }
  SAL_ASSERT_MSG(data->nRefs > 0, "(long)(pData->nRefs) > 0");
  if (__atomic_sub_fetch(&data->nRefs, 1, __ATOMIC_ACQ_REL) <= 0) Heap::free(data);
}

void aString::copyBeforeWrite() {
  StringData* data = hdr();
  if (sharedBuffer(data)) {
    char* old = m_pData;
    if (allocBuffer(data->nLength)) {
      ::memcpy(m_pData, old, static_cast<size_t>(data->nLength));
      release(data);
    }
  }
  SAL_ASSERT_MSG(hdr()->nRefs <= 1, "(long)(getData()->nRefs)<=1");
}

bool aString::allocBeforeWrite(int length) {
  StringData* data = hdr();
  bool result = true;
  if (data == emptyHeader()) {
    if (length != 0) result = allocBuffer(length);
  } else if (data->nRefs == 0) {
    SAL_REPORT("false");
    result = false;
  } else if (sharedBuffer(data) || length > data->nAllocLength) {
    release(data);
    setEmpty();
    result = allocBuffer(length);
  } else {
    data->nLength = length;
  }
  SAL_ASSERT_MSG(hdr()->nLength == length || !result, "getData()->nLength == nLength || !bResult");
  SAL_ASSERT_MSG(hdr()->nRefs <= 1, "(long)(getData()->nRefs)<=1");
  return result;
}

// ---- construction -------------------------------------------------------------------

aString::aString() noexcept : m_pData(emptyChars()) {}

aString::aString(const char* str) : m_pData(emptyChars()) {
  if (str && *str) assign(str, static_cast<int>(::strlen(str)));
}

aString::aString(const char* str, int len) : m_pData(emptyChars()) {
  if (str && len > 0) assign(str, len);
}

aString::aString(const char* begin, const char* end) : m_pData(emptyChars()) {
  if (begin && end > begin) assign(begin, static_cast<int>(end - begin));
}

aString::aString(char ch) : m_pData(emptyChars()) { assign(&ch, 1); }

aString::aString(const aString& other) : m_pData(emptyChars()) {
  const int len = other.getLength();
  if (len > 0 && allocBuffer(len)) ::memcpy(m_pData, other.m_pData, static_cast<size_t>(len));
}

aString::aString(aString&& other) noexcept : m_pData(other.m_pData) { other.m_pData = emptyChars(); }

aString::aString(const aString& first, const aString& second) : m_pData(emptyChars()) {
  concatCopy(first.m_pData, first.getLength(), second.m_pData, second.getLength());
}

aString::aString(int value) : aString(static_cast<long long>(value)) {}
aString::aString(unsigned value) : aString(static_cast<unsigned long long>(value)) {}
aString::aString(long value) : aString(static_cast<long long>(value)) {}
aString::aString(unsigned long value) : aString(static_cast<unsigned long long>(value)) {}
aString::aString(long long value) : m_pData(emptyChars()) {
  char buffer[24];
  assign(buffer, decimal(buffer, sizeof buffer, value));
}
aString::aString(unsigned long long value) : m_pData(emptyChars()) {
  char buffer[24];
  assign(buffer, decimal(buffer, sizeof buffer, value));
}

aString::~aString() {
  SAL_ASSERT(m_pData);
  SAL_ASSERT(m_pData != (void*)0xffffffff);
  if (m_pData) release(hdr());
}

aString aString::formatted(const char* format, ...) {
  aString result;
  va_list args;
  va_start(args, format);
  result.formatV(format, args);
  va_end(args);
  return result;
}

// ---- assignment ---------------------------------------------------------------------------

bool aString::assign(const char* str, int len) {
  if (len < 1) {
    empty();
    return true;
  }
  if (!str) {
    SAL_REPORT("str");
    empty();
    return false;
  }
  // Characters inside our own buffer: the source is never longer than the
  // current length, so the buffer is kept and the bytes are moved.
  if (!allocBeforeWrite(len)) return false;
  ::memmove(m_pData, str, static_cast<size_t>(len));
  m_pData[len] = '\0';
  return true;
}

bool aString::assign(const char* str) {
  if (!str) {
    SAL_REPORT("str");
    empty();
    return false;
  }
  return assign(str, static_cast<int>(::strlen(str)));
}

bool aString::assign(const aString& other) {
  if (other.m_pData == m_pData) return true;
  return assign(other.m_pData, other.getLength());
}

aString& aString::operator=(const aString& other) {
  if (other.m_pData != m_pData) assign(other.m_pData, other.getLength());
  return *this;
}

aString& aString::operator=(aString&& other) noexcept {
  if (this != &other) {
    release(hdr());
    m_pData = other.m_pData;
    other.m_pData = emptyChars();
  }
  return *this;
}

aString& aString::operator=(const char* str) {
  if (!str) {
    SAL_REPORT("str");
    empty();
    return *this;
  }
  assign(str, static_cast<int>(::strlen(str)));
  return *this;
}

aString& aString::operator=(char ch) {
  assign(&ch, 1);
  return *this;
}

// ---- appending ------------------------------------------------------------------------------

bool aString::concatCopy(const char* a, int na, const char* b, int nb) {
  if (na < 0) na = 0;
  if (nb < 0) nb = 0;
  const long long sum = static_cast<long long>(na) + nb;
  if (sum > INT_MAX - 1) {
    SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
    return false;
  }
  if (sum < 1) return true;
  char* old = m_pData;
  if (!allocBuffer(static_cast<int>(sum))) {
    m_pData = old;
    return false;
  }
  if (na) ::memcpy(m_pData, a, static_cast<size_t>(na));
  if (nb) ::memcpy(m_pData + na, b, static_cast<size_t>(nb));
  return true;
}

bool aString::growAppend(const char* str, int len) {
  StringData* data = hdr();
  const int oldLength = data->nLength;
  const long long sum = static_cast<long long>(oldLength) + len;
  if (sum > INT_MAX - 1) {
    SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
    return false;
  }
  const int newLength = static_cast<int>(sum);
  const bool sourceInside = str >= m_pData && str <= m_pData + data->nAllocLength;
  if (data != emptyHeader() && data->nRefs == 1 && !sourceInside) {
    // Our own buffer: let the heap grow it in place when it can.
    const size_t block = blockSize(newLength);
    StringData* grown = static_cast<StringData*>(Heap::realloc(data, block));
    if (!grown) {
      SAL_REPORT("pData");
      return false;
    }
    grown->nLength = newLength;
    grown->nAllocLength = static_cast<int32_t>(block - 17);
    ::memcpy(grown->data() + oldLength, str, static_cast<size_t>(len));
    grown->data()[newLength] = '\0';
    m_pData = grown->data();
    return true;
  }
  if (!concatCopy(m_pData, oldLength, str, len)) return false;
  release(data);
  return true;
}

void aString::append(const char* str, int len) {
  if (len < 0) len = SAL::strlen(str);
  if (!str && len) {
    SAL_REPORT("str || !str_len");
    return;
  }
  if (len == 0) return;
  StringData* data = hdr();
  if (data->nRefs == 1 && len <= data->nAllocLength - data->nLength) {
    ::memcpy(m_pData + data->nLength, str, static_cast<size_t>(len));
    data->nLength += len;
    m_pData[data->nLength] = '\0';
    return;
  }
  growAppend(str, len);
}

void aString::append(const char* str) {
  if (!str) {
    SAL_REPORT("szSource");
    return;
  }
  append(str, static_cast<int>(::strlen(str)));
}

void aString::append(const aString& other) { append(other.m_pData, other.getLength()); }

void aString::append(char ch) {
  StringData* data = hdr();
  if (data->nRefs == 1 && data->nLength < data->nAllocLength) {
    m_pData[data->nLength++] = ch;
    m_pData[data->nLength] = '\0';
    return;
  }
  growAppend(&ch, 1);
}

void aString::append(int value) { append(static_cast<long long>(value)); }
void aString::append(unsigned value) { append(static_cast<unsigned long long>(value)); }
void aString::append(long value) { append(static_cast<long long>(value)); }
void aString::append(unsigned long value) { append(static_cast<unsigned long long>(value)); }
void aString::append(long long value) {
  char buffer[24];
  append(buffer, decimal(buffer, sizeof buffer, value));
}
void aString::append(unsigned long long value) {
  char buffer[24];
  append(buffer, decimal(buffer, sizeof buffer, value));
}

bool aString::appendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = appendFormatV(format, args);
  va_end(args);
  return ok;
}

bool aString::appendFormatV(const char* format, va_list args) {
  aString piece;
  if (!piece.formatV(format, args)) return false;
  if (isEmpty()) {
    swap(piece);
  } else {
    append(piece);
  }
  return true;
}

void aString::empty() {
  if (m_pData != emptyChars()) {
    release(hdr());
    m_pData = emptyChars();
  }
}

void aString::clear() {
  SAL_ASSERT(m_pData);
  if (!m_pData) {
    m_pData = emptyChars();
    return;
  }
  empty();
}

// ---- access ----------------------------------------------------------------------------------

char aString::getAt(int index) const {
  SAL_ASSERT_MSG(index < getLength(), "nIndex<getLength()");
  if (index < 0 || index >= getLength()) return '\0';
  return m_pData[index];
}

char* aString::at(int index) {
  SAL_ASSERT_MSG(index >= 0, "nIndex>=0");
  SAL_ASSERT_MSG(index < getLength(), "nIndex<getLength()");
  if (index < 0 || index > getLength()) return nullptr;
  copyBeforeWrite();
  return m_pData + index;
}

void aString::setAt(int index, char ch) {
  SAL_ASSERT_MSG(index >= 0, "nIndex>=0");
  SAL_ASSERT_MSG(index < getLength(), "nIndex<getLength()");
  if (index < 0 || index >= getLength()) return;
  copyBeforeWrite();
  m_pData[index] = ch;
}

char* aString::getBuffer(int minLength) {
  SAL_ASSERT_MSG(minLength >= 0, "nMin>=0");
  if (minLength < 0) minLength = 0;
  StringData* data = hdr();
  if (sharedBuffer(data) || minLength > data->nAllocLength) {
    const int oldLength = data->nLength;
    char* old = m_pData;
    if (!allocBuffer(minLength > oldLength ? minLength : oldLength)) {
      m_pData = old;
      return nullptr;
    }
    ::memcpy(m_pData, old, static_cast<size_t>(oldLength) + 1);
    hdr()->nLength = oldLength;
    release(data);
  }
  SAL_ASSERT_MSG(hdr()->nRefs <= 1, "(long)(getData()->nRefs)<=1");
  SAL_ASSERT(m_pData);
  return m_pData;
}

void aString::releaseBuffer(int newLength) {
  copyBeforeWrite();
  StringData* data = hdr();
  if (newLength < 0) newLength = static_cast<int>(::strlen(m_pData));
  if (newLength > data->nAllocLength) {
    SAL_ASSERT_MSG(newLength <= data->nAllocLength, "nLength<=getData()->nAllocLength");
    newLength = data->nAllocLength;
  }
  data->nLength = newLength;
  m_pData[newLength] = '\0';
}

char* aString::getBufferSetLength(int length) {
  SAL_ASSERT_MSG(length >= 0, "nLength>=0");
  if (length < 0) length = 0;
  char* buffer = getBuffer(length);
  if (!buffer) return nullptr;
  StringData* data = hdr();
  if (data->nLength != length) {
    data->nLength = length;
    m_pData[length] = '\0';
  }
  return buffer;
}

// ---- comparison -----------------------------------------------------------------------------

int aString::compare(const aString& other) const {
  if (m_pData == other.m_pData) return 0;
  return compareBytes(m_pData, getLength(), other.m_pData, other.getLength());
}

int aString::compare(const char* str) const { return compare(str, SAL::strlen(str)); }

int aString::compare(const char* str, int len) const {
  if (!str || len < 0) len = 0;
  return compareBytes(m_pData, getLength(), str ? str : "", len);
}

int aString::compare(int offset, int count, const aString& other) const {
  const int len = getLength();
  SAL_ASSERT_MSG(len >= offset, "size() >= offset");
  if (offset < 0) offset = 0;
  if (offset > len) offset = len;
  if (count < 0 || count > len - offset) count = len - offset;
  return compareBytes(m_pData + offset, count, other.m_pData, other.getLength());
}

int aString::compare(int offset, int count, const aString& other, int otherOffset, int otherCount) const {
  const int len = getLength();
  const int otherLen = other.getLength();
  SAL_ASSERT_MSG(len >= offset, "size() >= offset");
  SAL_ASSERT_MSG(otherLen >= otherOffset, "rhs.size() >= rhs_offset");
  if (offset < 0) offset = 0;
  if (offset > len) offset = len;
  if (count < 0 || count > len - offset) count = len - offset;
  if (otherOffset < 0) otherOffset = 0;
  if (otherOffset > otherLen) otherOffset = otherLen;
  if (otherCount < 0 || otherCount > otherLen - otherOffset) otherCount = otherLen - otherOffset;
  return compareBytes(m_pData + offset, count, other.m_pData + otherOffset, otherCount);
}

int aString::compare(int offset, int count, const char* str) const {
  const int len = getLength();
  SAL_ASSERT_MSG(len >= offset, "size() >= offset");
  if (offset < 0) offset = 0;
  if (offset > len) offset = len;
  if (count < 0 || count > len - offset) count = len - offset;
  return compareBytes(m_pData + offset, count, str ? str : "", SAL::strlen(str));
}

int aString::compareNoCase(const char* str) const { return SAL::stricmp(m_pData, str); }

bool aString::equals(const char* str, int len) const {
  const int n = getLength();
  if (!str || len < 0) len = 0;
  return n == len && (n == 0 || ::memcmp(m_pData, str, static_cast<size_t>(n)) == 0);
}

bool aString::operator==(const char* str) const {
  if (!str) {
    SAL_REPORT("rhs");
    return isEmpty();
  }
  const size_t n = static_cast<size_t>(getLength());
  // The text's length is only looked at up to one byte past ours.
  return ::strnlen(str, n + 1) == n && ::memcmp(m_pData, str, n) == 0;
}

bool aString::startsWith(const char* str) const {
  const int n = SAL::strlen(str);
  return n <= getLength() && ::memcmp(m_pData, str ? str : "", static_cast<size_t>(n)) == 0;
}

bool aString::endsWith(const char* str) const {
  const int n = SAL::strlen(str);
  const int len = getLength();
  return n <= len && ::memcmp(m_pData + len - n, str ? str : "", static_cast<size_t>(n)) == 0;
}

bool aString::startsWithNoCase(const char* str) const {
  int n = SAL::strlen(str);
  const int len = getLength();
  if (n > len) return false;
  return ::strncasecmp(m_pData, str ? str : "", static_cast<size_t>(n)) == 0;
}

bool aString::endsWithNoCase(const char* str) const {
  const int n = SAL::strlen(str);
  const int len = getLength();
  if (n > len) return false;
  return ::strncasecmp(m_pData + len - n, str ? str : "", static_cast<size_t>(n)) == 0;
}

// ---- searching ---------------------------------------------------------------------------------

int aString::find(char ch, int from) const {
  SAL_ASSERT_MSG(from >= 0, "search_from >= 0");
  if (from < 0) from = 0;
  const int len = getLength();
  if (from >= len) return -1;
  const void* hit = ::memchr(m_pData + from, static_cast<unsigned char>(ch), static_cast<size_t>(len - from));
  return hit ? static_cast<int>(static_cast<const char*>(hit) - m_pData) : -1;
}

int aString::find(const char* str, int from) const {
  SAL_ASSERT_MSG(str, "szSearch");
  const int len = getLength();
  if (!str || from < 0 || from > len) return -1;
  const size_t n = ::strlen(str);
  if (n == 0) return from;
  const void* hit = ::memmem(m_pData + from, static_cast<size_t>(len - from), str, n);
  return hit ? static_cast<int>(static_cast<const char*>(hit) - m_pData) : -1;
}

int aString::findNoCase(const char* str, int from) const {
  SAL_ASSERT_MSG(str, "szSearch");
  const int len = getLength();
  if (!str || from < 0 || from > len) return -1;
  if (!*str) return from;
  const char* hit = SAL::stristr(m_pData + from, str);
  return hit ? static_cast<int>(hit - m_pData) : -1;
}

int aString::reverseFind(char ch) const {
  const void* hit = ::memrchr(m_pData, static_cast<unsigned char>(ch), static_cast<size_t>(getLength()));
  return hit ? static_cast<int>(static_cast<const char*>(hit) - m_pData) : -1;
}

int aString::findOneOf(const char* set) const {
  SAL_ASSERT_MSG(set, "szSearch");
  if (!set) return -1;
  const char* hit = ::strpbrk(m_pData, set);
  return hit ? static_cast<int>(hit - m_pData) : -1;
}

// ---- substrings --------------------------------------------------------------------------------

aString aString::mid(int from, int count) const {
  const int len = getLength();
  if (from < 0) from = 0;
  if (count < 0) count = 0;
  if (from >= len) return aString();
  if (count > len - from) count = len - from;
  if (from == 0 && count == len) return *this;
  return aString(m_pData + from, count);
}

aString aString::mid(int from) const { return mid(from, getLength()); }

aString aString::left(int count) const {
  const int len = getLength();
  if (count < 0) count = 0;
  if (count >= len) return *this;
  return aString(m_pData, count);
}

aString aString::right(int count) const {
  const int len = getLength();
  if (count < 0) count = 0;
  if (count >= len) return *this;
  return aString(m_pData + len - count, count);
}

// ---- editing -------------------------------------------------------------------------------------

void aString::makeUpper() {
  copyBeforeWrite();
  SAL::strupr(m_pData);
}

void aString::makeLower() {
  copyBeforeWrite();
  SAL::strlwr(m_pData);
}

void aString::trimLeft(const char* set) {
  const int len = getLength();
  if (len == 0) return;
  if (!set) set = kDefaultTrimSet;
  int i = 0;
  while (i < len && inSet(m_pData[i], set)) ++i;
  if (i == 0) return;
  copyBeforeWrite();
  ::memmove(m_pData, m_pData + i, static_cast<size_t>(len - i));
  hdr()->nLength = len - i;
  m_pData[len - i] = '\0';
}

void aString::trimLeft(char ch) {
  const char set[2] = {ch, '\0'};
  trimLeft(set);
}

void aString::trimRight(const char* set) {
  const int len = getLength();
  if (len == 0) return;
  if (!set) set = kDefaultTrimSet;
  int end = len;
  while (end > 0 && inSet(m_pData[end - 1], set)) --end;
  if (end == len) return;
  copyBeforeWrite();
  hdr()->nLength = end;
  m_pData[end] = '\0';
}

void aString::trimRight(char ch) {
  const char set[2] = {ch, '\0'};
  trimRight(set);
}

int aString::replace(char oldCh, char newCh) {
  if (oldCh == newCh) return 0;
  const int len = getLength();
  int count = 0;
  for (int i = 0; i < len; ++i) {
    if (m_pData[i] == oldCh) {
      if (count == 0) copyBeforeWrite();
      m_pData[i] = newCh;
      ++count;
    }
  }
  return count;
}

int aString::replace(const char* oldText, const char* newText) {
  const int oldLen = SAL::strlen(oldText);
  if (oldLen == 0) return 0;
  const int newLen = SAL::strlen(newText);
  const int len = getLength();
  int count = 0;
  for (const char* p = m_pData; (p = static_cast<const char*>(
                                     ::memmem(p, static_cast<size_t>(m_pData + len - p), oldText, oldLen)));
       p += oldLen)
    ++count;
  if (count == 0) return 0;
  const long long resultLen = len + static_cast<long long>(newLen - oldLen) * count;
  if (resultLen > INT_MAX - 1) {
    SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
    return -1;
  }
  const int total = static_cast<int>(resultLen);
  StringData* data = hdr();
  // The source: either the old buffer (when a new one is made) or a copy
  // (when growing in place would overwrite bytes not yet read).
  aString source;
  const char* src = m_pData;
  if (sharedBuffer(data) || total > data->nAllocLength) {
    char* old = m_pData;
    if (!allocBuffer(total)) {
      m_pData = old;
      return -1;
    }
    src = old;
  } else if (newLen > oldLen) {
    if (!source.assign(m_pData, len)) return -1;
    src = source.m_pData;
  } else {
    data = nullptr;  // shrinking in place: writes never overtake reads
  }
  const char* const srcEnd = src + len;
  char* out = m_pData;
  const char* p = src;
  for (;;) {
    const char* hit =
        static_cast<const char*>(::memmem(p, static_cast<size_t>(srcEnd - p), oldText, oldLen));
    if (!hit) break;
    ::memmove(out, p, static_cast<size_t>(hit - p));
    out += hit - p;
    if (newLen) ::memcpy(out, newText, static_cast<size_t>(newLen));
    out += newLen;
    p = hit + oldLen;
  }
  ::memmove(out, p, static_cast<size_t>(srcEnd - p));
  out += srcEnd - p;
  *out = '\0';
  SAL_ASSERT_MSG(m_pData[total] == '\0', "m_pData[nNewLength]=='\\0'");
  hdr()->nLength = total;
  if (data && data != hdr()) release(data);
  return count;
}

int aString::remove(char ch) {
  const int len = getLength();
  if (len == 0 || !::memchr(m_pData, static_cast<unsigned char>(ch), static_cast<size_t>(len))) return 0;
  copyBeforeWrite();
  int out = 0;
  for (int i = 0; i < len; ++i)
    if (m_pData[i] != ch) m_pData[out++] = m_pData[i];
  hdr()->nLength = out;
  m_pData[out] = '\0';
  return len - out;
}

int aString::remove(int index, int count) {
  const int len = getLength();
  if (index < 0) index = 0;
  if (count < 1 || index >= len) return len;
  if (count > len - index) count = len - index;
  copyBeforeWrite();
  ::memmove(m_pData + index, m_pData + index + count, static_cast<size_t>(len - index - count) + 1);
  hdr()->nLength = len - count;
  return len - count;
}

int aString::insert(int index, const char* str, int len) {
  const int oldLen = getLength();
  if (len < 1 || !str) return oldLen;
  if (index < 0) index = 0;
  if (index > oldLen) index = oldLen;
  const long long sum = static_cast<long long>(oldLen) + len;
  if (sum > INT_MAX - 1) {
    SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
    return -1;
  }
  const int newLen = static_cast<int>(sum);
  StringData* data = hdr();
  if (str >= m_pData && str <= m_pData + data->nAllocLength) {
    // Inserting part of ourselves: work from a copy.
    aString copy(str, len);
    if (copy.getLength() != len) return -1;
    return insert(index, copy.m_pData, len);
  }
  if (data->nRefs == 1 && newLen <= data->nAllocLength) {
    ::memmove(m_pData + index + len, m_pData + index, static_cast<size_t>(oldLen - index) + 1);
    ::memcpy(m_pData + index, str, static_cast<size_t>(len));
    data->nLength = newLen;
    return newLen;
  }
  char* old = m_pData;
  if (!allocBuffer(newLen)) {
    m_pData = old;
    return -1;
  }
  ::memcpy(m_pData, old, static_cast<size_t>(index));
  ::memcpy(m_pData + index, str, static_cast<size_t>(len));
  ::memcpy(m_pData + index + len, old + index, static_cast<size_t>(oldLen - index));
  release(data);
  return newLen;
}

int aString::insert(int index, const char* str) { return insert(index, str, SAL::strlen(str)); }

bool aString::format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = formatV(format, args);
  va_end(args);
  return ok;
}

// ---- concatenation ---------------------------------------------------------------------------------

aString operator+(const aString& a, const aString& b) { return aString(a, b); }

aString operator+(const aString& a, const char* b) {
  aString r;
  r.concatCopy(a.c_str(), a.getLength(), b, SAL::strlen(b));
  return r;
}

aString operator+(const char* a, const aString& b) {
  aString r;
  r.concatCopy(a, SAL::strlen(a), b.c_str(), b.getLength());
  return r;
}

aString operator+(const aString& a, char b) {
  aString r;
  r.concatCopy(a.c_str(), a.getLength(), &b, 1);
  return r;
}

aString operator+(char a, const aString& b) {
  aString r;
  r.concatCopy(&a, 1, b.c_str(), b.getLength());
  return r;
}

std::ostream& operator<<(std::ostream& out, const aString& text) {
  return out.write(text.c_str(), text.getLength());
}

void PrintTo(const aString& text, std::ostream* out) { *out << '"' << text << '"'; }

}  // namespace SAL
