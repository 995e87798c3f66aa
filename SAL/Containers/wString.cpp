#include "SAL/Containers/wString.h"

#include <climits>
#include <cstring>
#include <ostream>

#include "SAL/Containers/Heap.h"
#include "SAL/Containers/Unicode.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

// The shared empty wide buffer, distinct from the 8-bit one.
struct alignas(16) EmptyWideBuffer {
  StringData header;
  char16_t chars[8];
};
EmptyWideBuffer g_emptyWide = {{-1, 0, 0, 0}, {0}};

inline char16_t* emptyChars() { return reinterpret_cast<char16_t*>(g_emptyWide.header.data()); }
inline StringData* emptyHeader() { return &g_emptyWide.header; }

const char16_t kDefaultTrimSet[] = u" \t\r\n";

// Block size by the size rule: header + 2n + 2 brought up to a multiple of 32.
inline size_t blockSize(int n) { return (2 * static_cast<size_t>(n) + 49) & ~static_cast<size_t>(31); }
inline int32_t capacityOf(size_t block) { return static_cast<int32_t>((block - 16) / 2 - 1); }

inline bool inSet(char16_t ch, const char16_t* set) {
  if (ch == 0) return false;
  for (; *set; ++set)
    if (*set == ch) return true;
  return false;
}

inline void copyUnits(char16_t* dest, const char16_t* src, int n) {
  if (n > 0) ::memmove(dest, src, static_cast<size_t>(n) * 2);
}

// First position of the needle in [text, text + len), or -1.
int findUnits(const char16_t* text, int len, const char16_t* needle, int n) {
  for (int p = 0; p + n <= len; ++p) {
    if (text[p] == needle[0] && ::memcmp(text + p, needle, static_cast<size_t>(n) * 2) == 0) return p;
  }
  return -1;
}

inline StringData* headerOf(char16_t* chars) { return reinterpret_cast<StringData*>(chars) - 1; }

}  // namespace

// ---- buffer management ----------------------------------------------------------------

StringData* wString::getData() const {
  SAL_ASSERT(m_pData);
  SAL_ASSERT(m_pData != (void*)0xffffffff);
  return hdr();
}

void wString::setEmpty() { m_pData = emptyChars(); }

bool wString::allocBuffer(int length) {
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
  data->nAllocLength = capacityOf(block);
  data->nReserved = 0;
  m_pData = reinterpret_cast<char16_t*>(data->data());
  m_pData[length] = 0;
  return true;
}

void wString::release(StringData* data) {
  if (!data || data == emptyHeader()) return;
  SAL_ASSERT_MSG(data->nRefs > 0, "(long)(pData->nRefs) > 0");
  if (__atomic_sub_fetch(&data->nRefs, 1, __ATOMIC_ACQ_REL) <= 0) Heap::free(data);
}

void wString::copyBeforeWrite() {
  StringData* data = hdr();
  if (data->nRefs > 1) {
    char16_t* old = m_pData;
    if (allocBuffer(data->nLength)) {
      copyUnits(m_pData, old, data->nLength);
      release(data);
    }
  }
  SAL_ASSERT_MSG(hdr()->nRefs <= 1, "(long)(getData()->nRefs)<=1");
}

bool wString::allocBeforeWrite(int length) {
  StringData* data = hdr();
  bool result = true;
  if (data == emptyHeader()) {
    if (length != 0) result = allocBuffer(length);
  } else if (data->nRefs == 0) {
    SAL_REPORT("false");
    result = false;
  } else if (data->nRefs > 1 || length > data->nAllocLength) {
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

// ---- construction ---------------------------------------------------------------------

wString::wString() noexcept : m_pData(emptyChars()) {}

wString::wString(const char16_t* str) : m_pData(emptyChars()) {
  if (str && *str) assign(str, wcslen(str));
}

wString::wString(const char16_t* str, int len) : m_pData(emptyChars()) {
  if (str && len > 0) assign(str, len);
}

wString::wString(const char16_t* begin, const char16_t* end) : m_pData(emptyChars()) {
  if (begin && end > begin) assign(begin, static_cast<int>(end - begin));
}

wString::wString(char16_t ch) : m_pData(emptyChars()) { assign(&ch, 1); }

wString::wString(char16_t ch, int count) : m_pData(emptyChars()) {
  if (count > 0 && allocBuffer(count)) {
    for (int i = 0; i < count; ++i) m_pData[i] = ch;
  }
}

wString::wString(const wString& other) : m_pData(emptyChars()) {
  const int len = other.getLength();
  if (len > 0 && allocBuffer(len)) copyUnits(m_pData, other.m_pData, len);
}

wString::wString(wString&& other) noexcept : m_pData(other.m_pData) { other.m_pData = emptyChars(); }

wString::wString(const wString& first, const wString& second) : m_pData(emptyChars()) {
  concatCopy(first.m_pData, first.getLength(), second.m_pData, second.getLength());
}

wString::wString(int value) : m_pData(emptyChars()) {
  char16_t buffer[12];
  assign(itow(value, buffer));
}

wString::~wString() {
  SAL_ASSERT(m_pData);
  if (m_pData) release(hdr());
}

wString wString::formatted(const char16_t* format, ...) {
  wString result;
  va_list args;
  va_start(args, format);
  result.formatV(format, args);
  va_end(args);
  return result;
}

// ---- assignment ------------------------------------------------------------------------

bool wString::assign(const char16_t* str, int len) {
  if (len < 1) {
    empty();
    return true;
  }
  if (!str) {
    SAL_REPORT("str");
    empty();
    return false;
  }
  if (!allocBeforeWrite(len)) return false;
  copyUnits(m_pData, str, len);
  m_pData[len] = 0;
  return true;
}

bool wString::assign(const char16_t* str) {
  if (!str) {
    SAL_REPORT("str");
    empty();
    return false;
  }
  return assign(str, wcslen(str));
}

bool wString::assign(const wString& other) {
  if (other.m_pData == m_pData) return true;
  return assign(other.m_pData, other.getLength());
}

wString& wString::operator=(const wString& other) {
  if (other.m_pData != m_pData) assign(other.m_pData, other.getLength());
  return *this;
}

wString& wString::operator=(wString&& other) noexcept {
  if (this != &other) {
    release(hdr());
    m_pData = other.m_pData;
    other.m_pData = emptyChars();
  }
  return *this;
}

wString& wString::operator=(const char16_t* str) {
  if (!str) {
    SAL_REPORT("str");
    empty();
    return *this;
  }
  assign(str, wcslen(str));
  return *this;
}

wString& wString::operator=(char16_t ch) {
  assign(&ch, 1);
  return *this;
}

// ---- appending ---------------------------------------------------------------------------

bool wString::concatCopy(const char16_t* a, int na, const char16_t* b, int nb) {
  if (na < 0) na = 0;
  if (nb < 0) nb = 0;
  const long long sum = static_cast<long long>(na) + nb;
  if (sum > INT_MAX - 1) {
    SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
    return false;
  }
  if (sum < 1) return true;
  char16_t* old = m_pData;
  if (!allocBuffer(static_cast<int>(sum))) {
    m_pData = old;
    return false;
  }
  copyUnits(m_pData, a, na);
  copyUnits(m_pData + na, b, nb);
  return true;
}

bool wString::growAppend(const char16_t* str, int len) {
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
    const size_t block = blockSize(newLength);
    StringData* grown = static_cast<StringData*>(Heap::realloc(data, block));
    if (!grown) {
      SAL_REPORT("pData");
      return false;
    }
    grown->nLength = newLength;
    grown->nAllocLength = capacityOf(block);
    m_pData = reinterpret_cast<char16_t*>(grown->data());
    copyUnits(m_pData + oldLength, str, len);
    m_pData[newLength] = 0;
    return true;
  }
  if (!concatCopy(m_pData, oldLength, str, len)) return false;
  release(data);
  return true;
}

void wString::append(const char16_t* str, int len) {
  if (len < 0) len = wcslen(str);
  if (!str && len) {
    SAL_REPORT("str || !str_len");
    return;
  }
  if (len == 0) return;
  StringData* data = hdr();
  if (data->nRefs == 1 && len <= data->nAllocLength - data->nLength) {
    copyUnits(m_pData + data->nLength, str, len);
    data->nLength += len;
    m_pData[data->nLength] = 0;
    return;
  }
  growAppend(str, len);
}

void wString::append(const char16_t* str) {
  if (!str) {
    SAL_REPORT("szSource");
    return;
  }
  append(str, wcslen(str));
}

void wString::append(const wString& other) { append(other.m_pData, other.getLength()); }
void wString::append(char16_t ch) { append(&ch, 1); }

void wString::append(int value) {
  char16_t buffer[12];
  append(itow(value, buffer));
}

bool wString::appendFormat(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = appendFormatV(format, args);
  va_end(args);
  return ok;
}

bool wString::appendFormatV(const char16_t* format, va_list args) {
  wString piece;
  if (!piece.formatV(format, args)) return false;
  append(piece);
  return true;
}

void wString::empty() {
  if (m_pData != emptyChars()) {
    release(hdr());
    m_pData = emptyChars();
  }
}

void wString::clear() {
  SAL_ASSERT(m_pData);
  if (!m_pData) {
    m_pData = emptyChars();
    return;
  }
  empty();
}

// ---- access ---------------------------------------------------------------------------------

char16_t wString::getAt(int index) const {
  SAL_ASSERT_MSG(index >= 0, "nIndex>=0");
  SAL_ASSERT_MSG(index < getLength(), "nIndex<getLength()");
  if (index < 0 || index >= getLength()) return 0;
  return m_pData[index];
}

char16_t* wString::at(int index) {
  SAL_ASSERT_MSG(index >= 0, "nIndex>=0");
  SAL_ASSERT_MSG(index < getLength(), "nIndex<getLength()");
  if (index < 0 || index > getLength()) return nullptr;
  copyBeforeWrite();
  return m_pData + index;
}

void wString::setAt(int index, char16_t ch) {
  SAL_ASSERT_MSG(index >= 0, "nIndex>=0");
  SAL_ASSERT_MSG(index < getLength(), "nIndex<getLength()");
  if (index < 0 || index >= getLength()) return;
  copyBeforeWrite();
  m_pData[index] = ch;
}

char16_t* wString::getBuffer(int minLength) {
  SAL_ASSERT_MSG(minLength >= 0, "nMin>=0");
  if (minLength < 0) minLength = 0;
  StringData* data = hdr();
  if (data->nRefs > 1 || minLength > data->nAllocLength) {
    const int oldLength = data->nLength;
    char16_t* old = m_pData;
    if (!allocBuffer(minLength > oldLength ? minLength : oldLength)) {
      m_pData = old;
      return nullptr;
    }
    copyUnits(m_pData, old, oldLength + 1);
    hdr()->nLength = oldLength;
    release(data);
  }
  SAL_ASSERT_MSG(hdr()->nRefs <= 1, "(long)(getData()->nRefs)<=1");
  return m_pData;
}

void wString::releaseBuffer(int newLength) {
  copyBeforeWrite();
  StringData* data = hdr();
  if (newLength < 0) newLength = wcslen(m_pData);
  if (newLength > data->nAllocLength) {
    SAL_ASSERT_MSG(newLength <= data->nAllocLength, "nLength<=getData()->nAllocLength");
    newLength = data->nAllocLength;
  }
  data->nLength = newLength;
  m_pData[newLength] = 0;
}

char16_t* wString::getBufferSetLength(int length) {
  SAL_ASSERT_MSG(length >= 0, "nLength>=0");
  if (length < 0) length = 0;
  char16_t* buffer = getBuffer(length);
  if (!buffer) return nullptr;
  StringData* data = hdr();
  if (data->nLength != length) {
    data->nLength = length;
    m_pData[length] = 0;
  }
  return buffer;
}

// ---- comparison ---------------------------------------------------------------------------

int wString::compare(const wString& other) const {
  if (m_pData == other.m_pData) return 0;
  return compareWide(m_pData, getLength(), other.m_pData, other.getLength());
}

int wString::compare(const char16_t* str) const { return compare(str, wcslen(str)); }

int wString::compare(const char16_t* str, int len) const {
  if (!str || len < 0) len = 0;
  return compareWide(m_pData, getLength(), str ? str : u"", len);
}

int wString::compareNoCase(const char16_t* str) const { return wcsicmp(m_pData, str); }

bool wString::equals(const char16_t* str, int len) const {
  const int n = getLength();
  if (!str || len < 0) len = 0;
  return n == len && (n == 0 || ::memcmp(m_pData, str, static_cast<size_t>(n) * 2) == 0);
}

bool wString::operator==(const wString& other) const {
  if (m_pData == other.m_pData) return true;
  return equals(other.m_pData, other.getLength());
}

bool wString::operator==(const char16_t* str) const {
  if (!str) {
    SAL_REPORT("rhs");
    return isEmpty();
  }
  return equals(str, wcslen(str));
}

bool wString::startsWithNoCase(const char16_t* str) const {
  const int n = wcslen(str);
  return n <= getLength() && wcsnicmp(m_pData, str ? str : u"", n) == 0;
}

bool wString::endsWithNoCase(const char16_t* str) const {
  const int n = wcslen(str);
  const int len = getLength();
  return n <= len && wcsnicmp(m_pData + len - n, str ? str : u"", n) == 0;
}

// ---- searching -------------------------------------------------------------------------------

int wString::find(char16_t ch, int from) const {
  SAL_ASSERT_MSG(from >= 0, "search_from >= 0");
  if (from < 0) from = 0;
  const int len = getLength();
  for (int i = from; i < len; ++i)
    if (m_pData[i] == ch) return i;
  return -1;
}

int wString::find(const char16_t* str, int from) const {
  SAL_ASSERT_MSG(str, "szSearch");
  const int len = getLength();
  if (!str || from < 0 || from > len) return -1;
  const int n = wcslen(str);
  if (n == 0) return from;
  const int hit = findUnits(m_pData + from, len - from, str, n);
  return hit < 0 ? -1 : hit + from;
}

int wString::findNoCase(const char16_t* str, int from) const {
  SAL_ASSERT_MSG(str, "szSearch");
  const int len = getLength();
  if (!str || from < 0 || from > len) return -1;
  if (!*str) return from;
  const char16_t* hit = wcsistr(m_pData + from, str);
  return hit ? static_cast<int>(hit - m_pData) : -1;
}

int wString::reverseFind(char16_t ch) const {
  for (int i = getLength() - 1; i >= 0; --i)
    if (m_pData[i] == ch) return i;
  return -1;
}

int wString::findOneOf(const char16_t* set, int from) const {
  SAL_ASSERT_MSG(set, "szSearch");
  if (!set || from < 0 || from > getLength()) return -1;
  const char16_t* hit = wcspbrk(m_pData + from, set);
  return hit ? static_cast<int>(hit - m_pData) : -1;
}

// ---- substrings -----------------------------------------------------------------------------

wString wString::mid(int from, int count) const {
  const int len = getLength();
  if (from < 0) from = 0;
  if (count < 0) count = 0;
  if (from >= len) return wString();
  if (count > len - from) count = len - from;
  return wString(m_pData + from, count);
}

wString wString::mid(int from) const { return mid(from, getLength()); }

wString wString::left(int count) const {
  const int len = getLength();
  if (count < 0) count = 0;
  if (count >= len) return *this;
  return wString(m_pData, count);
}

wString wString::right(int count) const {
  const int len = getLength();
  if (count < 0) count = 0;
  if (count >= len) return *this;
  return wString(m_pData + len - count, count);
}

// ---- editing ----------------------------------------------------------------------------------

void wString::makeUpper() {
  copyBeforeWrite();
  wcsupr(m_pData);
}

void wString::makeLower() {
  copyBeforeWrite();
  wcslwr(m_pData);
}

void wString::trimLeft(const char16_t* set) {
  const int len = getLength();
  if (len == 0) return;
  if (!set) set = kDefaultTrimSet;
  int i = 0;
  while (i < len && inSet(m_pData[i], set)) ++i;
  if (i == 0) return;
  copyBeforeWrite();
  copyUnits(m_pData, m_pData + i, len - i);
  hdr()->nLength = len - i;
  m_pData[len - i] = 0;
}

void wString::trimLeft(char16_t ch) {
  const char16_t set[2] = {ch, 0};
  trimLeft(set);
}

void wString::trimRight(const char16_t* set) {
  const int len = getLength();
  if (len == 0) return;
  if (!set) set = kDefaultTrimSet;
  int end = len;
  while (end > 0 && inSet(m_pData[end - 1], set)) --end;
  if (end == len) return;
  copyBeforeWrite();
  hdr()->nLength = end;
  m_pData[end] = 0;
}

void wString::trimRight(char16_t ch) {
  const char16_t set[2] = {ch, 0};
  trimRight(set);
}

int wString::replace(char16_t oldCh, char16_t newCh) {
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

int wString::replace(const char16_t* oldText, const char16_t* newText) {
  const int oldLen = wcslen(oldText);
  if (oldLen == 0) return 0;
  const int newLen = wcslen(newText);
  const int len = getLength();
  int count = 0;
  for (int p = 0, hit; (hit = findUnits(m_pData + p, len - p, oldText, oldLen)) >= 0; p += hit + oldLen) ++count;
  if (count == 0) return 0;
  const long long resultLen = len + static_cast<long long>(newLen - oldLen) * count;
  if (resultLen > INT_MAX - 1) {
    SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
    return -1;
  }
  const int total = static_cast<int>(resultLen);
  StringData* data = hdr();
  wString source;
  const char16_t* src = m_pData;
  if (data->nRefs > 1 || total > data->nAllocLength) {
    char16_t* old = m_pData;
    if (!allocBuffer(total)) {
      m_pData = old;
      return -1;
    }
    src = old;
  } else if (newLen > oldLen) {
    if (!source.assign(m_pData, len)) return -1;
    src = source.m_pData;
  } else {
    data = nullptr;
  }
  char16_t* out = m_pData;
  int p = 0;
  for (int hit; (hit = findUnits(src + p, len - p, oldText, oldLen)) >= 0;) {
    copyUnits(out, src + p, hit);
    out += hit;
    copyUnits(out, newText, newLen);
    out += newLen;
    p += hit + oldLen;
  }
  copyUnits(out, src + p, len - p);
  out += len - p;
  *out = 0;
  SAL_ASSERT_MSG(m_pData[total] == 0, "m_pData[nNewLength]=='\\0'");
  hdr()->nLength = total;
  if (data && headerOf(m_pData) != data) release(data);
  return count;
}

int wString::remove(char16_t ch) {
  const int len = getLength();
  if (find(ch) < 0) return 0;
  copyBeforeWrite();
  int out = 0;
  for (int i = 0; i < len; ++i)
    if (m_pData[i] != ch) m_pData[out++] = m_pData[i];
  hdr()->nLength = out;
  m_pData[out] = 0;
  return len - out;
}

int wString::remove(int index, int count) {
  const int len = getLength();
  if (index < 0) index = 0;
  if (count < 1 || index >= len) return len;
  if (count > len - index) count = len - index;
  copyBeforeWrite();
  copyUnits(m_pData + index, m_pData + index + count, len - index - count + 1);
  hdr()->nLength = len - count;
  return len - count;
}

int wString::insert(int index, const char16_t* str, int len) {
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
    wString copy(str, len);
    if (copy.getLength() != len) return -1;
    return insert(index, copy.m_pData, len);
  }
  if (data->nRefs == 1 && newLen <= data->nAllocLength) {
    copyUnits(m_pData + index + len, m_pData + index, oldLen - index + 1);
    copyUnits(m_pData + index, str, len);
    data->nLength = newLen;
    return newLen;
  }
  char16_t* old = m_pData;
  if (!allocBuffer(newLen)) {
    m_pData = old;
    return -1;
  }
  copyUnits(m_pData, old, index);
  copyUnits(m_pData + index, str, len);
  copyUnits(m_pData + index + len, old + index, oldLen - index);
  release(data);
  return newLen;
}

int wString::insert(int index, const char16_t* str) { return insert(index, str, wcslen(str)); }

bool wString::format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = formatV(format, args);
  va_end(args);
  return ok;
}

// ---- concatenation ------------------------------------------------------------------------------

wString operator+(const wString& a, const wString& b) { return wString(a, b); }

wString operator+(const wString& a, const char16_t* b) {
  wString r;
  r.concatCopy(a.c_str(), a.getLength(), b, wcslen(b));
  return r;
}

wString operator+(const char16_t* a, const wString& b) {
  wString r;
  r.concatCopy(a, wcslen(a), b.c_str(), b.getLength());
  return r;
}

wString operator+(const wString& a, char16_t b) {
  wString r;
  r.concatCopy(a.c_str(), a.getLength(), &b, 1);
  return r;
}

wString operator+(char16_t a, const wString& b) {
  wString r;
  r.concatCopy(&a, 1, b.c_str(), b.getLength());
  return r;
}

std::ostream& operator<<(std::ostream& out, const wString& text) {
  const char16_t* p = text.c_str();
  const char16_t* end = p + text.getLength();
  char bytes[4];
  uint32_t cp;
  while (p < end) {
    p += unicode::decodeUtf16(p, size_t(end - p), cp);
    out.write(bytes, unicode::encodeUtf8(cp, bytes));
  }
  return out;
}

void PrintTo(const wString& text, std::ostream* out) { *out << "u\"" << text << '"'; }

}  // namespace SAL
