#include "SAL/Containers/aString.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "SAL/Containers/StringCore.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

using Core = stringcore::Core<aString, char>;

inline char* emptyChars() { return Core::emptyChars(); }

const char kDefaultTrimSet[] = " \t\r\n";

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

bool aString::allocBuffer(int length) { return Core::allocBuffer(m_pData, length); }

void aString::release(StringData* data) { Core::release(data); }

void aString::copyBeforeWrite() { Core::copyBeforeWrite(m_pData); }

bool aString::moveToMappedBuffer(int capacity) { return Core::moveToMapped(m_pData, capacity); }

bool aString::isMappedBuffer() const { return Core::isMapped(hdr()); }

bool aString::reserveLarge(int capacity) { return Core::reserveLarge(m_pData, capacity); }

bool aString::isLargeBuffer() const { return Core::isLarge(hdr()); }

bool aString::allocBeforeWrite(int length) { return Core::allocBeforeWrite(m_pData, length); }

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

bool aString::assign(const char* str, int len) { return Core::assign(m_pData, str, len); }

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
  return Core::concatCopy(m_pData, a, na, b, nb);
}

bool aString::growAppend(const char* str, int len) { return Core::growAppend(m_pData, str, len); }

void aString::append(const char* str, int len) { Core::append(m_pData, str, len); }

void aString::append(const char* str) {
  if (!str) {
    SAL_REPORT("szSource");
    return;
  }
  append(str, static_cast<int>(::strlen(str)));
}

void aString::append(const aString& other) { append(other.m_pData, other.getLength()); }

void aString::append(char ch) { Core::append(m_pData, ch); }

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

void aString::empty() { Core::empty(m_pData); }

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

char* aString::getBuffer(int minLength) { return Core::getBuffer(m_pData, minLength); }

void aString::releaseBuffer(int newLength) { Core::releaseBuffer(m_pData, newLength); }

char* aString::getBufferSetLength(int length) { return Core::getBufferSetLength(m_pData, length); }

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

aString aString::mid(int from, int count) const { return Core::mid(*this, from, count); }

aString aString::mid(int from) const { return mid(from, getLength()); }

aString aString::left(int count) const { return Core::left(*this, count); }

aString aString::right(int count) const { return Core::right(*this, count); }

// ---- editing -------------------------------------------------------------------------------------

void aString::makeUpper() {
  copyBeforeWrite();
  SAL::strupr(m_pData);
}

void aString::makeLower() {
  copyBeforeWrite();
  SAL::strlwr(m_pData);
}

void aString::trimLeft(const char* set) { Core::trimLeft(m_pData, set ? set : kDefaultTrimSet); }

void aString::trimLeft(char ch) {
  const char set[2] = {ch, '\0'};
  trimLeft(set);
}

void aString::trimRight(const char* set) { Core::trimRight(m_pData, set ? set : kDefaultTrimSet); }

void aString::trimRight(char ch) {
  const char set[2] = {ch, '\0'};
  trimRight(set);
}

int aString::replace(char oldCh, char newCh) { return Core::replace(m_pData, oldCh, newCh); }

int aString::replace(const char* oldText, const char* newText) {
  return Core::replace(m_pData, oldText, newText);
}

int aString::remove(char ch) { return Core::remove(m_pData, ch); }

int aString::remove(int index, int count) { return Core::remove(m_pData, index, count); }

int aString::insert(int index, const char* str, int len) { return Core::insert(m_pData, index, str, len); }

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
