// Number readers of the text cursor and the token rules of the SDP crypto
// attribute.
//
// The readers refuse a number that does not fit its field: a port "70000" or
// a status code "65736" is malformed input, and turning it into 4464 or 200
// by wrapping would let a garbled message pass as a valid one.
#include "SAL/Utils/NumberReaders.h"

#include <climits>
#include <cstdint>

namespace SAL {

namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isSuiteChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
}
inline bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '/';
}

// Reads an unbounded run of digits at the cursor into a value no larger than
// max. Fails (value 0, cursor unmoved) on no digit or on overflow.
bool readBounded(const char*& current, const char* end, uint64_t max, uint64_t& value) {
  value = 0;
  const char* p = current;
  uint64_t v = 0;
  while (p && p < end && isDigit(*p)) {
    v = v * 10 + uint64_t(*p - '0');
    if (v > max) return false;
    ++p;
  }
  if (p == current) return false;
  value = v;
  current = p;
  return true;
}

// The common frame of the token rules.
template <typename IsClass>
bool matchRun(const char*& position, const char* end, int minimum, int maximum, IsClass isClass,
              const char** spanEnd) {
  if (!position || end - position < minimum) return false;
  const char* start = position;
  const char* p = position;
  while (p < end && (maximum < 0 || p - start < maximum) && isClass(*p)) ++p;
  if (p - start < minimum) return false;
  position = p;
  if (spanEnd) *spanEnd = p;
  return true;
}

}  // namespace

bool TextScanner::readUnsigned(uint32_t& value) {
  uint64_t v = 0;
  const bool ok = readBounded(m_current, m_end, UINT32_MAX, v);
  value = uint32_t(v);
  return ok;
}

bool TextScanner::readUnsigned(uint16_t& value) {
  uint64_t v = 0;
  const bool ok = readBounded(m_current, m_end, UINT16_MAX, v);
  value = uint16_t(v);
  return ok;
}

bool TextScanner::readFixedDigits(uint32_t& value, int count) {
  value = 0;
  if (count <= 0) return false;
  const char* p = m_current;
  uint64_t v = 0;
  int read = 0;
  while (p && p < m_end && read < count && isDigit(*p)) {
    v = v * 10 + uint64_t(*p - '0');
    if (v > UINT32_MAX) return false;
    value = uint32_t(v);
    ++p;
    ++read;
  }
  if (read != count) return false;
  m_current = p;
  return true;
}

bool TextScanner::readDigits(int& value, int count) {
  const char* start = m_current;
  uint32_t v = 0;
  const bool ok = readFixedDigits(v, count);
  if (ok && v > uint32_t(INT_MAX)) {
    m_current = start;
    value = 0;
    return false;
  }
  value = int(v > uint32_t(INT_MAX) ? 0 : v);
  return ok;
}

namespace CryptoTokens {

bool tag(Span& out, const char*& position, const char* end) {
  const char* start = position;
  const char* spanEnd = nullptr;
  if (!matchRun(position, end, 1, 9, isDigit, &spanEnd)) return false;
  out.begin = start;
  out.end = spanEnd;
  return true;
}

bool blanks(const char*& position, const char* end) {
  return matchRun(position, end, 1, -1, isBlank, nullptr);
}

bool suite(Span& out, const char*& position, const char* end) {
  const char* start = position;
  const char* spanEnd = nullptr;
  if (!matchRun(position, end, 1, -1, isSuiteChar, &spanEnd)) return false;
  out.begin = start;
  out.end = spanEnd;
  return true;
}

bool keySalt(Span& out, const char*& position, const char* end) {
  const char* start = position;
  const char* spanEnd = nullptr;
  if (!matchRun(position, end, 40, 40, isKeyChar, &spanEnd)) return false;
  out.begin = start;
  out.end = spanEnd;
  return true;
}

namespace {
template <typename Rule>
bool onScanner(TextScanner& scanner, Rule rule) {
  const char* position = scanner.current();
  if (!rule(position, scanner.end())) return false;
  scanner.setCurrent(position);
  return true;
}
}  // namespace

bool tag(Span& out, TextScanner& scanner) {
  return onScanner(scanner, [&](const char*& p, const char* e) { return tag(out, p, e); });
}

bool blanks(TextScanner& scanner) {
  return onScanner(scanner, [](const char*& p, const char* e) { return blanks(p, e); });
}

bool suite(Span& out, TextScanner& scanner) {
  return onScanner(scanner, [&](const char*& p, const char* e) { return suite(out, p, e); });
}

bool keySalt(Span& out, TextScanner& scanner) {
  return onScanner(scanner, [&](const char*& p, const char* e) { return keySalt(out, p, e); });
}

}  // namespace CryptoTokens
}  // namespace SAL
