#pragma once
// Text conversions for the protocols and the platform: percent-encoding of
// URLs (HTTP requests, digest URIs), the form-field variant, decoding, and
// UTF-8 (aString) <-> UTF-16 (wString). Each result is sized exactly in a
// first pass and filled in a second.
#include "SAL/Containers/aString.h"
#include "SAL/Containers/wString.h"

namespace SAL {

// Letters, digits, '@' and ! $ ( ) * + , - . / : _ ~ are kept; every other
// byte becomes %XX (upper-case hex).
aString urlEncode(const char* url);
// Letters, digits and ! $ ( ) * , - . _ ~ are kept; blank becomes '+';
// every other byte becomes %XX.
aString formEncode(const char* text);
// %XX (either case) becomes the byte, '+' a blank; anything else, and a '%'
// not followed by two hex digits, is copied.
aString urlDecode(const char* url);
void urlDecode(aString& out, const char* url);

// UTF-16 -> UTF-8. A valid surrogate pair becomes one four-byte sequence; a
// lone surrogate is written as its own three-byte sequence.
aString wideToUtf8(const char16_t* text);
aString wideToUtf8(const wString& text);
// UTF-8 -> UTF-16. Four-byte sequences become surrogate pairs; malformed or
// truncated sequences give '?' characters. Never reads past the terminator.
wString utf8ToWString(const char* text);
wString utf8ToWString(const aString& text);

}  // namespace SAL
