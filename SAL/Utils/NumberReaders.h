#pragma once
// Number readers of the text cursor (declared as TextScanner members:
// readUnsigned, readFixedDigits and their older names) and the token rules
// of the SDP crypto attribute (RFC 4568):
//   tag 1*9DIGIT, blanks, crypto-suite, blanks, "inline:", key||salt (40 chars).
#include "SAL/Utils/TextScanner.h"

namespace SAL {
namespace CryptoTokens {

// A matched token: its first character and one past its last.
struct Span {
  const char* begin = nullptr;
  const char* end = nullptr;
  int length() const { return begin && end > begin ? int(end - begin) : 0; }
};

// Each rule reads from position (moved on success) up to end. On failure the
// position is left where it was and the span untouched.

// One to nine decimal digits (a tenth digit stays unread).
bool tag(Span& out, const char*& position, const char* end);
// One or more blanks (space or tab).
bool blanks(const char*& position, const char* end);
// One or more of a-z A-Z 0-9 "_".
bool suite(Span& out, const char*& position, const char* end);
// Exactly 40 of a-z A-Z 0-9 "+" "/" (a 41st stays unread).
bool keySalt(Span& out, const char*& position, const char* end);

// The same rules over a scanner's cursor.
bool tag(Span& out, TextScanner& scanner);
bool blanks(TextScanner& scanner);
bool suite(Span& out, TextScanner& scanner);
bool keySalt(Span& out, TextScanner& scanner);

}  // namespace CryptoTokens
}  // namespace SAL
