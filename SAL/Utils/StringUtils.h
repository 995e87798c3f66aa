#pragma once
// String utilities on top of the text scanner and the containers: splitting
// at a separator, joining, random tokens, query joining and byte counts for
// logs. (Parameter lists, name=value pairs, are in SAL/Utils/Parameters.h.)
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"

namespace SAL {

// Splits a C string at a separator byte into the emptied output array.
// Consecutive separators give empty tokens, a leading separator a leading
// empty token; a trailing separator adds nothing; an empty or null text
// gives no token. Returns the number of tokens.
int split(Array<aString>& out, char separator, const char* text);

// Splits a text at a separator text (one character in every use), trimming
// blanks, tabs, CR and LF around each token. With an escape byte (0 = none,
// usually the backslash), an escaped separator does not split and is
// unescaped in the token: with '\' as escape, "x\;y;z" gives "x;y" and "z".
// "a;;b" gives "a", "", "b". Returns the number of tokens.
int split(const aString& text, const char* separator, Array<aString>& out, char escape = 0);

// Empties the output, then appends the elements with the separator between
// them. Returns the number of elements.
int join(const Array<aString>& items, const char* separator, aString& out);

// Fills n bytes of the buffer from the alphabet with the process Mersenne
// Twister: each 32-bit draw gives up to four characters, lowest byte first,
// alphabet[byte % alphabetSize]. Not for secrets (see Math::randomBytes).
void randomString(char* buffer, int n, const char* alphabet, int alphabetSize);

// The same with OpenSSL's RAND_bytes and without modulo bias, for tokens a
// peer must not guess (cnonces, MSRP session ids, ICE credentials). False
// (and the buffer unspecified) when the strong generator failed.
bool randomStringStrong(char* buffer, int n, const char* alphabet, int alphabetSize);

// The 62 characters a-z, A-Z, 0-9 in that order, and the 16 of 0-9, a-f.
extern const char kAlphanumericAlphabet[];
extern const char kLowerHexAlphabet[];

// A new string of n letters and digits.
aString randomAlphanumeric(int n);
// Appends n letters and digits.
void appendRandomAlphanumeric(aString& out, int n);
// Appends n lower-case hexadecimal digits.
void appendRandomHex(aString& out, int n);

// out = first + "&" + second when first is neither null nor empty, else
// second (empty when null).
void joinQuery(aString& out, const char* first, const char* second);

// Human-readable byte count for logs: "9999 bytes", "9 kb", "5120 MB",
// "1048576 GB" (divisions by 1024 drop the remainder).
void formatByteCount(aString& out, uint64_t bytes);

}  // namespace SAL
