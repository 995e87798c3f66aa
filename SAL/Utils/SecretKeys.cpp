/*
 * Decides by a configuration key's name alone whether its value may be shown: displayConfigValue
 * asks isSecretConfigKey first and, on a match, gives back only the value's length, never its
 * text.
 */
#include "SAL/Utils/SecretKeys.h"

#include <cstring>
#include <strings.h>

namespace SAL {

namespace {
bool containsNoCase(const char* text, const char* word) {
  const size_t n = std::strlen(word);
  for (const char* p = text; *p; ++p) {
    if (strncasecmp(p, word, n) == 0) return true;
  }
  return false;
}
}  // namespace

bool isSecretConfigKey(const char* key) {
  if (!key) return false;
  // A match anywhere in the name counts, so "keyboardLayout" is treated as secret through "key".
  static const char* const kWords[] = {"pass", "pwd", "token", "secret", "key", "otp"};
  for (const char* word : kWords) {
    if (containsNoCase(key, word)) return true;
  }
  return false;
}

aString displayConfigValue(const char* key, const char* value) {
  if (!isSecretConfigKey(key)) return aString(value ? value : "");
  const size_t length = value ? std::strlen(value) : 0;
  if (length == 0) return aString("(empty)");
  return aString::formatted("(set, %zu bytes)", length);
}

}  // namespace SAL
