#pragma once
// TextScanner: a non-owning cursor over 8-bit text. The parsers of the system
// (headers, URIs, SDP lines, JSON, parameter lists, dates) walk their input
// with it without copying. It keeps two pointers into a buffer that must
// outlive it. Every operation either consumes input and succeeds, or fails
// and leaves the cursor where it was, unless its comment says otherwise.
// Single characters and texts are compared by the scanner's case rule.
#include <cstdint>

namespace SAL {

class aString;

class TextScanner {
 public:
  // Callback of skipWhile/readWhile: gets a pointer to the current byte.
  typedef bool (*CharPredicate)(const char* p);

  // An empty scanner (at its end).
  TextScanner() = default;
  // Over the characters of the string (case-sensitive).
  explicit TextScanner(const aString& text);
  // Over a zero-terminated text; a null text gives an empty scanner.
  explicit TextScanner(const char* text);
  // Over [begin, end) (case-sensitive). A null begin gives an empty scanner.
  TextScanner(const char* begin, const char* end);

  // Compares bytes after tolower from now on.
  void setCaseInsensitive() { m_caseSensitive = false; }
  void setCaseSensitive(bool on) { m_caseSensitive = on; }
  bool isCaseSensitive() const { return m_caseSensitive; }

  // ---- the cursor ----
  bool atEnd() const { return m_current >= m_end; }
  int remaining() const { return atEnd() ? 0 : int(m_end - m_current); }
  const char* current() const { return m_current; }
  const char* end() const { return m_end; }
  // Moves the cursor to a position inside [current start, end]; callers use
  // it to step back to a position they saved. A position past the end is
  // clamped to the end.
  void setCurrent(const char* position);
  // The byte at the cursor as a signed value; 0 when at the end.
  char peek() const { return atEnd() ? 0 : *m_current; }
  // One byte forward unless at the end; returns the new cursor.
  const char* advance();
  // n bytes forward, stopping at the end.
  const char* advance(int n);

  // ---- matching: true and consumed, or false and nothing consumed ----
  // count > 0: exactly count bytes equal to c; count -1: one or more (the
  // whole run); count 0: any number, always true.
  bool skipChar(char c, int count = 1);
  // The input starts with the text (length -1 = strlen): consumes it. An
  // empty text always matches.
  bool skipString(const char* text, int length = -1);
  // Skips "\r\n", else "\n".
  bool skipLineEnd();
  // Skips any run of blank, tab, CR and LF; always true.
  bool skipWhitespace();
  // Moves to the first byte of the set (or to the end); fails when it did
  // not move and allowEmpty is false.
  bool skipUntilAny(const char* set, bool allowEmpty);
  // Moves while the callback answers true.
  bool skipWhile(CharPredicate callback, bool allowEmpty);
  // Moves to the next occurrence of the text (by the case rule), and past it
  // when pastIt; fails when the text does not occur before the end.
  bool skipTo(const char* text, bool pastIt);

  // ---- reading into a string: false and nothing consumed on failure ----
  // The run of token bytes: letters, digits, "-.!%*_+`'~" and the blank.
  bool readToken(aString& out);
  // The run for which the callback answers true; fails when empty.
  bool readWhile(CharPredicate callback, aString& out);
  // A text between double quotes (without them); the cursor ends behind the
  // closing quote.
  bool readQuoted(aString& out);
  // The bytes before the next c (or to the end); the cursor stops on c.
  // Fails when nothing was read and the cursor is not on c; with strict,
  // also fails when c does not occur.
  bool readUntil(char c, aString& out, bool strict = false);
  // The bytes before the first byte of the set that is not preceded by the
  // escape byte (0 = no escape); the escape bytes stay in the output. Fails
  // when nothing was read.
  bool readUntilAny(const char* set, aString& out, char escape = 0);
  // The bytes before the next occurrence of the text (exact bytes); fails
  // when it does not occur.
  bool readUntilText(const char* text, aString& out);
  // The bytes before the next CR or LF, then "\r\n" or "\n" is skipped.
  // Fails on an empty line; with strict, also when no line end follows.
  bool readLine(aString& out, bool strict = false);
  // As readLine, accepting an empty line and a last line without line end.
  bool readLineOrEmpty(aString& out);

  // ---- searching without moving: offsets from the cursor, -1 when absent ----
  int findAnyOf(const char* set) const;
  // The first byte of the set that lies outside double quotes.
  int findUnquoted(const char* set) const;
  // The text at or after cursor + from (exact bytes).
  int findText(const char* text, int from = 0) const;

  // ---- number readers (decimal digits, no sign) ----
  // Reads the digits at the cursor. False, value 0 and the cursor unmoved
  // when no digit is there or when the number does not fit the value's
  // width (a field that overflows is a parse failure, never a wrap).
  bool readUnsigned(uint32_t& value);
  bool readUnsigned(uint16_t& value);
  // Reads exactly count digits (count > 0); the cursor moves only on
  // success. On failure value holds what the digits read so far gave.
  bool readFixedDigits(uint32_t& value, int count);
  // Older names kept for their callers.
  bool readUInt16(uint16_t& value) { return readUnsigned(value); }
  bool readUInt32(uint32_t& value) { return readUnsigned(value); }
  bool readDigits(int& value, int count);
  bool readDigits(uint32_t& value, int count) { return readFixedDigits(value, count); }

 private:
  bool equalChars(char a, char b) const;
  bool matchesAt(const char* p, const char* text, int length) const;

  const char* m_current = nullptr;
  const char* m_end = nullptr;
  bool m_caseSensitive = true;
};

}  // namespace SAL
