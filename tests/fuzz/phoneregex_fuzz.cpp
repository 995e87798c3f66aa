// fuzz-links: phonenumbers
// Compiles arbitrary pattern texts; short patterns that compile are matched
// against a digit text taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Enablers/PhoneNumbers/PhoneRegex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pattern and text are split at the first zero byte.
  const char* begin = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(begin, 0, size);
  const size_t patternLength = zero ? size_t(static_cast<const char*>(zero) - begin) : size;
  const std::string pattern(begin, patternLength);
  const std::string text = zero ? std::string(begin + patternLength + 1, size - patternLength - 1) : std::string();

  PhoneRegex* re = PhoneRegex::compile(pattern.c_str());
  if (!re) return 0;
  // Backtracking is exponential in the number of optional elements by
  // design; matching is tried where that stays bounded.
  if (pattern.size() <= 48 && text.size() <= 32) {
    (void)re->fullMatch(text.c_str());
    (void)re->prefixMatch(text.c_str());
    SAL::Array<RegexCapture> captures;
    const int n = re->matchCaptures(text.c_str(), captures);
    if (n >= 0) {
      for (int i = 0; i < captures.size(); ++i) {
        const RegexCapture& c = captures[i];
        if (c.isSet() && (c.start < text.c_str() || c.end > text.c_str() + text.size())) __builtin_trap();
      }
    }
  }
  delete re;
  return 0;
}
