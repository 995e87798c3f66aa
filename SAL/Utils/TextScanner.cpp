// TextScanner: the non-owning cursor over 8-bit text.
//
// Every search is bounded by the scanner's end pointer: the text between the
// two pointers need not be zero-terminated (a scanner over a slice of a
// received packet must never read past the slice).
#include "SAL/Utils/TextScanner.h"

#include <cstring>

#include "SAL/Containers/aString.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

inline char lowerChar(char c) {
  // tolower of the "C" locale: only A-Z change.
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool inSet(const char* set, char c) {
  // A zero byte never belongs to a C-string set.
  return c != 0 && std::strchr(set, c) != nullptr;
}

// The set includes the blank, so readToken runs on across words: "a b;c" gives "a b".
inline bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return inSet("-.!%*_+`'~ ", c);
}

inline bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// First occurrence of needle (exact bytes) in [p, end), or null.
const char* findBytes(const char* p, const char* end, const char* needle, int needleLength) {
  // An empty needle is found at once, so readUntilText then succeeds without moving and findText
  // returns its own start offset.
  if (needleLength <= 0) return p;
  if (end - p < needleLength) return nullptr;
  const char* last = end - needleLength;
  for (; p <= last; ++p) {
    if (*p == needle[0] && std::memcmp(p + 1, needle + 1, size_t(needleLength - 1)) == 0) return p;
  }
  return nullptr;
}

}  // namespace

// Only pointers into the string's buffer are kept: the string must outlive the scanner and stay
// unchanged meanwhile.
TextScanner::TextScanner(const aString& text)
    : m_current(text.c_str()), m_end(text.c_str() + text.getLength()) {}

TextScanner::TextScanner(const char* text) {
  if (text) {
    m_current = text;
    m_end = text + std::strlen(text);
  }
}

TextScanner::TextScanner(const char* begin, const char* end) {
  if (begin) {
    m_current = begin;
    // A null or reversed end gives an empty range, so remaining text is never negative.
    m_end = end && end > begin ? end : begin;
  }
}

void TextScanner::setCurrent(const char* position) {
  if (!position) return;
  // Only the upper bound is checked. An earlier position is taken as it is, which allows going
  // back, so it must point into the same text.
  m_current = position > m_end ? m_end : position;
}

const char* TextScanner::advance() {
  if (!atEnd()) ++m_current;
  return m_current;
}

const char* TextScanner::advance(int n) {
  // The comparison with the remaining length comes before the addition, so the cursor stops at the
  // end; zero or a negative n does not move it.
  if (n > 0 && !atEnd()) m_current = n >= remaining() ? m_end : m_current + n;
  return m_current;
}

bool TextScanner::equalChars(char a, char b) const {
  return m_caseSensitive ? a == b : lowerChar(a) == lowerChar(b);
}

bool TextScanner::matchesAt(const char* p, const char* text, int length) const {
  // Checked first, so that neither comparison below reads past the end.
  if (m_end - p < length) return false;
  if (m_caseSensitive) return std::memcmp(p, text, size_t(length)) == 0;
  for (int i = 0; i < length; ++i) {
    if (lowerChar(p[i]) != lowerChar(text[i])) return false;
  }
  return true;
}

// ---- matching --------------------------------------------------------------

bool TextScanner::skipChar(char c, int count) {
  // A positive count takes exactly that many or nothing: with 2, three blanks leave one. A
  // negative count needs at least one and takes the whole run; 0 takes the run and also accepts
  // none.
  if (count > 0) {
    if (remaining() < count) return false;
    for (int i = 0; i < count; ++i) {
      if (!equalChars(m_current[i], c)) return false;
    }
    m_current += count;
    return true;
  }
  if (count < 0) {
    // One or more.
    if (atEnd() || !equalChars(*m_current, c)) return false;
  }
  while (!atEnd() && equalChars(*m_current, c)) ++m_current;
  return true;
}

bool TextScanner::skipString(const char* text, int length) {
  if (!text) return true;
  // A negative length means a zero-terminated text, measured here. An empty text matches even at
  // the end.
  if (length < 0) length = int(std::strlen(text));
  if (length == 0) return true;
  if (atEnd() || !matchesAt(m_current, text, length)) return false;
  m_current += length;
  return true;
}

// Takes CR LF or a lone LF. A lone CR is refused, which is why the line readers handle it
// themselves.
bool TextScanner::skipLineEnd() {
  if (remaining() >= 2 && m_current[0] == '\r' && m_current[1] == '\n') {
    m_current += 2;
    return true;
  }
  if (!atEnd() && *m_current == '\n') {
    ++m_current;
    return true;
  }
  return false;
}

bool TextScanner::skipWhitespace() {
  while (!atEnd() && (*m_current == ' ' || *m_current == '\t' || isLineBreak(*m_current))) {
    ++m_current;
  }
  return true;
}

bool TextScanner::skipUntilAny(const char* set, bool allowEmpty) {
  if (!set) {
    SAL_REPORT("szString");
    return false;
  }
  // The search runs on a copy of the cursor, so a refusal leaves the scanner where it was.
  // Reaching the end counts as a stop too: without a byte of the set the whole rest is skipped.
  const char* p = m_current;
  while (p && p < m_end && !inSet(set, *p)) ++p;
  if (p == m_current && !allowEmpty) return false;
  m_current = p;
  return true;
}

bool TextScanner::skipWhile(CharPredicate callback, bool allowEmpty) {
  if (!callback) {
    SAL_REPORT("pCallback");
    return false;
  }
  // The callback gets the byte's address but not the end of the text, so it must not look beyond
  // that byte.
  const char* p = m_current;
  while (p && p < m_end && callback(p)) ++p;
  if (p == m_current && !allowEmpty) return false;
  m_current = p;
  return true;
}

bool TextScanner::skipTo(const char* text, bool pastIt) {
  if (!text || atEnd()) return false;
  const int length = int(std::strlen(text));
  // Goes through matchesAt and so follows the case setting, unlike readUntilText, which compares
  // exact bytes.
  for (const char* p = m_current; p + length <= m_end; ++p) {
    if (matchesAt(p, text, length)) {
      m_current = pastIt ? p + length : p;
      return true;
    }
  }
  return false;
}

// ---- reading ---------------------------------------------------------------

bool TextScanner::readToken(aString& out) {
  const char* p = m_current;
  while (p && p < m_end && isTokenChar(*p)) ++p;
  if (p == m_current) return false;
  out.assign(m_current, int(p - m_current));
  m_current = p;
  return true;
}

bool TextScanner::readWhile(CharPredicate callback, aString& out) {
  if (!callback) {
    SAL_REPORT("pCallback");
    return false;
  }
  const char* p = m_current;
  while (p && p < m_end && callback(p)) ++p;
  if (p == m_current) return false;
  out.assign(m_current, int(p - m_current));
  m_current = p;
  return true;
}

bool TextScanner::readQuoted(aString& out) {
  if (atEnd() || *m_current != '"') return false;
  // No escape is recognised: the first quote after the opening one closes the text. An empty pair
  // of quotes succeeds with an empty result.
  const char* close = static_cast<const char*>(std::memchr(m_current + 1, '"', size_t(m_end - m_current - 1)));
  if (!close) return false;
  out.assign(m_current + 1, int(close - m_current - 1));
  m_current = close + 1;
  return true;
}

bool TextScanner::readUntil(char c, aString& out, bool strict) {
  const char* p = m_current;
  while (p && p < m_end && !equalChars(*p, c)) ++p;
  const bool found = p && p < m_end;
  // An empty result is accepted only when c stands right at the cursor; at the end of the text the
  // answer is false, which is what ends the loop in split. The cursor is left on c, for the caller
  // to step over.
  if (p == m_current && !found) return false;
  if (strict && !found) return false;
  out.assign(m_current, int(p - m_current));
  m_current = p;
  return true;
}

bool TextScanner::readUntilAny(const char* set, aString& out, char escape) {
  if (!set) {
    SAL_REPORT("szString");
    return false;
  }
  const char* p = m_current;
  while (p && p < m_end) {
    // The first byte is tested without its predecessor, which may lie before the text. An escaped
    // delimiter is passed over and its escape stays in the result: with ";" and a backslash,
    // "a\;b;c" reads "a\;b".
    if (inSet(set, *p) && (p == m_current || escape == 0 || p[-1] != escape)) break;
    ++p;
  }
  if (p == m_current) return false;
  out.assign(m_current, int(p - m_current));
  m_current = p;
  return true;
}

bool TextScanner::readUntilText(const char* text, aString& out) {
  if (!text || atEnd()) return false;
  const char* found = findBytes(m_current, m_end, text, int(std::strlen(text)));
  if (!found) return false;
  out.assign(m_current, int(found - m_current));
  m_current = found;
  return true;
}

bool TextScanner::readLine(aString& out, bool strict) {
  const char* p = m_current;
  while (p && p < m_end && !isLineBreak(*p)) ++p;
  // A blank line fails here and the cursor stays on its line break; readLineOrEmpty accepts it.
  if (p == m_current) return false;
  // In strict mode a last line without a line break is refused and left unread.
  if (strict && p >= m_end) return false;
  out.assign(m_current, int(p - m_current));
  m_current = p;
  // A lone CR also ends the line, so that a caller looping over lines always
  // makes progress.
  if (!skipLineEnd() && !atEnd() && *m_current == '\r') ++m_current;
  return true;
}

bool TextScanner::readLineOrEmpty(aString& out) {
  const char* p = m_current;
  while (p && p < m_end && !isLineBreak(*p)) ++p;
  out.assign(m_current, int(p - m_current));
  m_current = p;
  if (!skipLineEnd() && !atEnd() && *m_current == '\r') ++m_current;
  // True even at the end of the text, so a loop over lines has to test atEnd itself.
  return true;
}

// ---- searching -------------------------------------------------------------

int TextScanner::findAnyOf(const char* set) const {
  if (!set) return -1;
  for (const char* p = m_current; p && p < m_end; ++p) {
    if (inSet(set, *p)) return int(p - m_current);
  }
  return -1;
}

int TextScanner::findUnquoted(const char* set) const {
  if (!set) return -1;
  bool quoted = false;
  for (const char* p = m_current; p && p < m_end; ++p) {
    // Each quote toggles the state, with no regard to escapes, and is itself never reported, even
    // if the set contains it. For ";" the text "a;b";c, quotes included, gives 5; an unclosed
    // quote hides the rest.
    if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && inSet(set, *p)) {
      return int(p - m_current);
    }
  }
  return -1;
}

int TextScanner::findText(const char* text, int from) const {
  if (!text || from < 0 || from > remaining()) return -1;
  const char* found = findBytes(m_current + from, m_end, text, int(std::strlen(text)));
  // The offset counts from the cursor, not from the start offset: in "a,b,c" a search for "," from
  // 2 gives 3.
  return found ? int(found - m_current) : -1;
}

}  // namespace SAL
