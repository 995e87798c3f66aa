#pragma once
// Configuration keys that hold secrets (passwords, tokens, keys, one-time
// passwords): their values are never logged or dumped in clear.
#include "SAL/Containers/aString.h"

namespace SAL {

// True when the key's name contains "pass", "pwd", "token", "secret", "key"
// or "otp", without regard to letter case.
bool isSecretConfigKey(const char* key);

// The value as it may be shown for the key: the value itself, or for a
// secret key "(set)" and its length ("(set, 6 bytes)"; "(empty)" when empty).
aString displayConfigValue(const char* key, const char* value);

}  // namespace SAL
