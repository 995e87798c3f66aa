#pragma once
// The leading decimal number of a header value such as Expires, Min-Expires
// or Retry-After, shared by registration and publication.

#include <cstdint>

#include "SIP/Types/SipMessage.h"

namespace SIP {

// -1 when the header is absent, does not start with a digit (after blanks)
// or does not fit 31 bits.
inline int leadingHeaderNumber(const MessagePtr& message, const char* name) {
  if (!message || !message->hasHeader(name)) return -1;
  const aString& text = message->getHeader(name);
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return -1;
  long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > 0x7fffffff) return -1;
    ++p;
  }
  return int(value);
}

}  // namespace SIP
