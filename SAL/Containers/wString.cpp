/*
 * Implements a UTF-16 string that is one pointer, m_pData, to zero-terminated characters with a
 * StringData header in front. Steps that allocate, grow or edit storage hand m_pData to the
 * template stringcore::Core, which may put another buffer behind it, so a character address taken
 * earlier can be stale afterwards. Every constructor starts from the shared empty buffer or takes
 * over another string's buffer, which keeps m_pData non-null for the methods that follow. Lengths
 * and indices count char16_t units, not bytes or code points. Comparison, search and case mapping
 * go to the wide-character helpers, some of which get a length while others stop at the first
 * zero.
 */
#include "SAL/Containers/wString.h"

#include <climits>
#include <cstring>
#include <ostream>

#include "SAL/Containers/StringCore.h"
#include "SAL/Containers/Unicode.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

using Core = stringcore::Core<wString, char16_t>;

inline char16_t* emptyChars() { return Core::emptyChars(); }

const char16_t kDefaultTrimSet[] = u" \t\r\n";

}  // namespace

// ---- buffer management ----------------------------------------------------------------

StringData* wString::getData() const {
  SAL_ASSERT(m_pData);
  SAL_ASSERT(m_pData != (void*)0xffffffff);
  return hdr();
}

// Only repoints the string. An owned buffer must already be released or held elsewhere, since its
// address is lost here.
void wString::setEmpty() { m_pData = emptyChars(); }

bool wString::allocBuffer(int length) { return Core::allocBuffer(m_pData, length); }

void wString::release(StringData* data) { Core::release(data); }

void wString::copyBeforeWrite() { Core::copyBeforeWrite(m_pData); }

bool wString::allocBeforeWrite(int length) { return Core::allocBeforeWrite(m_pData, length); }

// ---- construction ---------------------------------------------------------------------

wString::wString() noexcept : m_pData(emptyChars()) {}

// The pointer is set before assign runs because assign works on the current buffer and needs a
// valid one. Null and "" skip it and keep the shared empty buffer.
wString::wString(const char16_t* str) : m_pData(emptyChars()) {
  if (str && *str) assign(str, wcslen(str));
}

wString::wString(const char16_t* str, int len) : m_pData(emptyChars()) {
  if (str && len > 0) assign(str, len);
}

wString::wString(const char16_t* begin, const char16_t* end) : m_pData(emptyChars()) {
  // The pointer difference is in char16_t units: addresses 6 bytes apart give a length of 3. The
  // cast needs a range that fits in an int.
  if (begin && end > begin) assign(begin, static_cast<int>(end - begin));
}

wString::wString(char16_t ch) : m_pData(emptyChars()) { assign(&ch, 1); }

wString::wString(char16_t ch, int count) : m_pData(emptyChars()) {
  // Only the characters are filled in here; the length and the final zero are left to allocBuffer.
  if (count > 0 && allocBuffer(count)) {
    for (int i = 0; i < count; ++i) m_pData[i] = ch;
  }
}

wString::wString(const wString& other) : m_pData(emptyChars()) {
  const int len = other.getLength();
  if (len > 0 && allocBuffer(len)) Core::copy(m_pData, other.m_pData, len);
}

// The source is pointed at the shared empty buffer, so its destructor does not free the characters
// taken over here.
wString::wString(wString&& other) noexcept : m_pData(other.m_pData) { other.m_pData = emptyChars(); }

wString::wString(const wString& first, const wString& second) : m_pData(emptyChars()) {
  concatCopy(first.m_pData, first.getLength(), second.m_pData, second.getLength());
}

wString::wString(int value) : m_pData(emptyChars()) {
  // Twelve units hold the longest int text: "-2147483648" has 11 characters, plus the zero.
  char16_t buffer[12];
  assign(itow(value, buffer));
}

wString::~wString() {
  SAL_ASSERT(m_pData);
  // The header passed may be the shared empty one, so release has to tell it from an owned buffer.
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

bool wString::assign(const char16_t* str, int len) { return Core::assign(m_pData, str, len); }

bool wString::assign(const char16_t* str) {
  // Null and "" both leave the string empty, but only null is reported and returns false.
  if (!str) {
    SAL_REPORT("str");
    empty();
    return false;
  }
  return assign(str, wcslen(str));
}

bool wString::assign(const wString& other) {
  // Equal pointers mean self-assignment or two strings on the same shared buffer; either way the
  // content already matches.
  if (other.m_pData == m_pData) return true;
  return assign(other.m_pData, other.getLength());
}

wString& wString::operator=(const wString& other) {
  if (other.m_pData != m_pData) assign(other.m_pData, other.getLength());
  return *this;
}

wString& wString::operator=(wString&& other) noexcept {
  // Without this test a self-move would release the buffer and then leave the string empty.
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
  return Core::concatCopy(m_pData, a, na, b, nb);
}

bool wString::growAppend(const char16_t* str, int len) { return Core::growAppend(m_pData, str, len); }

void wString::append(const char16_t* str, int len) { Core::append(m_pData, str, len); }

void wString::append(const char16_t* str) {
  // Unlike assign, a null here leaves the current content as it was.
  if (!str) {
    SAL_REPORT("szSource");
    return;
  }
  append(str, wcslen(str));
}

void wString::append(const wString& other) { append(other.m_pData, other.getLength()); }
void wString::append(char16_t ch) { Core::append(m_pData, ch); }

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
  // Formatting goes to a separate string first, so arguments that point into this string's own
  // characters stay valid while they are read, and a failure leaves this string unchanged.
  wString piece;
  if (!piece.formatV(format, args)) return false;
  append(piece);
  return true;
}

void wString::empty() { Core::empty(m_pData); }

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
  // The range is tested again at run time, apart from the assertions. An index equal to the length
  // gives 0 as well.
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
  // Must come before m_pData is indexed, since it can replace a shared buffer with an owned copy
  // at another address.
  copyBeforeWrite();
  m_pData[index] = ch;
}

char16_t* wString::getBuffer(int minLength) { return Core::getBuffer(m_pData, minLength); }

void wString::releaseBuffer(int newLength) { Core::releaseBuffer(m_pData, newLength); }

char16_t* wString::getBufferSetLength(int length) { return Core::getBufferSetLength(m_pData, length); }

// ---- comparison ---------------------------------------------------------------------------

int wString::compare(const wString& other) const {
  if (m_pData == other.m_pData) return 0;
  return compareWide(m_pData, getLength(), other.m_pData, other.getLength());
}

int wString::compare(const char16_t* str) const { return compare(str, wcslen(str)); }

int wString::compare(const char16_t* str, int len) const {
  // Null or a negative length counts as the empty string, so compareWide gets a valid pointer in
  // every case.
  if (!str || len < 0) len = 0;
  return compareWide(m_pData, getLength(), str ? str : u"", len);
}

int wString::compareNoCase(const char16_t* str) const { return wcsicmp(m_pData, str); }

bool wString::equals(const char16_t* str, int len) const {
  const int n = getLength();
  if (!str || len < 0) len = 0;
  // The length is in units, hence the factor 2 for memcmp. memcmp serves for equality only: on a
  // little-endian machine its byte order would put 0x0100 before 0x00FF. The n == 0 test keeps a
  // null str away from it.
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
  // The length test comes first so that the start never falls before the buffer: with 9 units and
  // a 4-unit suffix the comparison starts at index 5.
  return n <= len && wcsnicmp(m_pData + len - n, str ? str : u"", n) == 0;
}

// ---- searching -------------------------------------------------------------------------------

int wString::find(char16_t ch, int from) const {
  SAL_ASSERT_MSG(from >= 0, "search_from >= 0");
  // A negative start is moved to 0 here, while the text searches below return -1 for it.
  if (from < 0) from = 0;
  const int len = getLength();
  for (int i = from; i < len; ++i)
    if (m_pData[i] == ch) return i;
  return -1;
}

int wString::find(const char16_t* str, int from) const {
  SAL_ASSERT_MSG(str, "szSearch");
  const int len = getLength();
  // A start equal to the length is accepted: in "abc", "" is found at 3 but not at 4.
  if (!str || from < 0 || from > len) return -1;
  const int n = wcslen(str);
  if (n == 0) return from;
  // The remaining length is passed along, so a zero inside the content does not end the search.
  const char16_t* hit = Core::Ops::search(m_pData + from, len - from, str, n);
  return hit ? static_cast<int>(hit - m_pData) : -1;
}

int wString::findNoCase(const char16_t* str, int from) const {
  SAL_ASSERT_MSG(str, "szSearch");
  const int len = getLength();
  if (!str || from < 0 || from > len) return -1;
  if (!*str) return from;
  // wcsistr gets no length and relies on the final zero, so text behind an embedded zero is not
  // reached.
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

wString wString::mid(int from, int count) const { return Core::mid(*this, from, count); }

// Asks for the full length and relies on Core::mid to cut it to what remains: with length 10 and
// from 4, 10 units are requested and 6 exist.
wString wString::mid(int from) const { return mid(from, getLength()); }

wString wString::left(int count) const { return Core::left(*this, count); }

wString wString::right(int count) const { return Core::right(*this, count); }

// ---- editing ----------------------------------------------------------------------------------

void wString::makeUpper() {
  // The conversion writes in place, so a shared buffer has to be replaced by an owned copy first.
  copyBeforeWrite();
  wcsupr(m_pData);
}

void wString::makeLower() {
  copyBeforeWrite();
  wcslwr(m_pData);
}

void wString::trimLeft(const char16_t* set) { Core::trimLeft(m_pData, set ? set : kDefaultTrimSet); }

void wString::trimLeft(char16_t ch) {
  // Builds a zero-terminated set of one character. With ch 0 the set is empty.
  const char16_t set[2] = {ch, 0};
  trimLeft(set);
}

void wString::trimRight(const char16_t* set) { Core::trimRight(m_pData, set ? set : kDefaultTrimSet); }

void wString::trimRight(char16_t ch) {
  const char16_t set[2] = {ch, 0};
  trimRight(set);
}

int wString::replace(char16_t oldCh, char16_t newCh) { return Core::replace(m_pData, oldCh, newCh); }

int wString::replace(const char16_t* oldText, const char16_t* newText) {
  return Core::replace(m_pData, oldText, newText);
}

int wString::remove(char16_t ch) { return Core::remove(m_pData, ch); }

int wString::remove(int index, int count) { return Core::remove(m_pData, index, count); }

int wString::insert(int index, const char16_t* str, int len) { return Core::insert(m_pData, index, str, len); }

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
  // r still points at the shared empty buffer, so concatCopy has no owned buffer to replace. The
  // same holds for the other operators here.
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
    // Each step advances by the units decoded, so a surrogate pair becomes one code point: D83D
    // DE00 gives U+1F600, written as the four bytes F0 9F 98 80. Four bytes are the most UTF-8
    // needs. The loop runs by length, so embedded zeros are written too.
    p += unicode::decodeUtf16(p, size_t(end - p), cp);
    out.write(bytes, unicode::encodeUtf8(cp, bytes));
  }
  return out;
}

// Quotes inside the text are not escaped.
void PrintTo(const wString& text, std::ostream* out) { *out << "u\"" << text << '"'; }

}  // namespace SAL
