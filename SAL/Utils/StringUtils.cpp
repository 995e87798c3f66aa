// String utilities: split, join, random tokens, query joining, byte counts.
#include "SAL/Utils/StringUtils.h"

#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/TextScanner.h"

namespace SAL {

// The functions below pass the sizes 62 and 16 as literals, without the closing zero byte; a
// change to either alphabet needs the same change there.
const char kAlphanumericAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const char kLowerHexAlphabet[] = "0123456789abcdef";

int split(Array<aString>& out, char separator, const char* text) {
  out.setSize(0);
  TextScanner scanner(text);
  aString token;
  while (scanner.readUntil(separator, token, false)) {
    // readUntil stops on the separator, so it is stepped over here. After a trailing one nothing
    // is left and the next readUntil fails, which ends the loop: "a,b," gives "a" and "b".
    if (!scanner.atEnd() && scanner.peek() == separator) scanner.advance();
    out.add(token);
  }
  return out.size();
}

int split(const aString& text, const char* separator, Array<aString>& out, char escape) {
  out.setSize(0);
  // An empty separator would match at each position without moving p, and the loop below would not
  // end.
  if (!separator || !*separator) {
    SAL_REPORT("szSeparator");
    return 0;
  }
  const int sepLength = int(std::strlen(separator));
  aString escaped;
  if (escape != 0) escaped = aString::formatted("%c%s", escape, separator);

  const char* p = text.c_str();
  const char* end = p + text.getLength();
  auto separatorAt = [&](const char* at) {
    return end - at >= sepLength && std::memcmp(at, separator, size_t(sepLength)) == 0;
  };
  while (p < end) {
    // 1. A separator right here: an empty token.
    if (separatorAt(p)) {
      p += sepLength;
      out.add(aString());
      continue;
    }
    // 2. A token up to the next separator that is not escaped. (A longer
    // separator whose first byte stands alone is part of the token, so the
    // loop always moves on.)
    const char* q = p + 1;
    while (q < end && !(separatorAt(q) && (escape == 0 || q[-1] != escape))) ++q;
    aString token(p, int(q - p));
    // Trimming comes before unescaping, and a token of blanks alone is still added, as an empty
    // one.
    token.trim("\t\n\r ");
    if (escape != 0) token.replace(escaped.c_str(), separator);
    out.add(token);
    p = q;
    if (separatorAt(p)) p += sepLength;
  }
  return out.size();
}

int join(const Array<aString>& items, const char* separator, aString& out) {
  // Cleared before the items are read, so out must not be one of them.
  out.empty();
  for (int i = 0; i < items.size(); ++i) {
    if (i > 0) {
      if (separator)
        out.append(separator);
      else
        SAL_REPORT("szSource");
    }
    out.append(items[i]);
  }
  return items.size();
}

void randomString(char* buffer, int n, const char* alphabet, int alphabetSize) {
  if (n < 1 || !buffer || !alphabet || alphabetSize < 1) return;
  int i = 0;
  while (i < n) {
    uint32_t r = Math::random32();
    for (int k = 0; k < 4 && i < n; ++k, r >>= 8) buffer[i++] = alphabet[(r & 0xFFu) % uint32_t(alphabetSize)];
  }
}

bool randomStringStrong(char* buffer, int n, const char* alphabet, int alphabetSize) {
  if (n < 1) return true;
  // One byte picks one character; with an alphabet above 256 the limit below would be 0 and bytes
  // would be redrawn without end.
  if (!buffer || !alphabet || alphabetSize < 1 || alphabetSize > 256) return false;
  // Bytes at or above the largest multiple of the alphabet size are redrawn,
  // so every character is equally likely.
  const unsigned limit = 256u - 256u % unsigned(alphabetSize);
  // For 62 characters the limit is 248: bytes 248 to 255 are dropped, and each character is left
  // with exactly four byte values.
  unsigned char pool[64];
  // Starts as used up, so that the first pass fills the pool.
  int used = int(sizeof pool);
  for (int i = 0; i < n;) {
    if (used == int(sizeof pool)) {
      if (!Math::randomBytes(pool, int(sizeof pool))) return false;
      used = 0;
    }
    const unsigned b = pool[used++];
    if (b < limit) buffer[i++] = alphabet[b % unsigned(alphabetSize)];
  }
  return true;
}

namespace {
void appendRandom(aString& out, int n, const char* alphabet, int size) {
  if (n < 1) return;
  const int old = out.getLength();
  // The random part is written from the old length on, behind the text already there.
  char* buffer = out.getBufferSetLength(old + n);
  if (!buffer) return;
  randomString(buffer + old, n, alphabet, size);
}
}  // namespace

aString randomAlphanumeric(int n) {
  aString out;
  appendRandom(out, n, kAlphanumericAlphabet, 62);
  return out;
}

void appendRandomAlphanumeric(aString& out, int n) { appendRandom(out, n, kAlphanumericAlphabet, 62); }

void appendRandomHex(aString& out, int n) { appendRandom(out, n, kLowerHexAlphabet, 16); }

void joinQuery(aString& out, const char* first, const char* second) {
  if (first && *first) {
    // An empty or null second still leaves the "&": "a=1" becomes "a=1&".
    out = aString::formatted("%s%s%s", first, "&", second ? second : "");
  } else {
    out = second ? second : "";
  }
}

void formatByteCount(aString& out, uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "kb", "MB", "GB"};
  int divisions = 0;
  // Three divisions at most, as kUnits ends at GB. 5368709120 bytes become 5242880 kb, then 5120
  // MB, which is no longer above 9999.
  while ((bytes > 9999 || bytes > 0xFFFFFFFFull) && divisions < 3) {
    bytes >>= 10;
    ++divisions;
  }
  out.format("%llu %s", static_cast<unsigned long long>(bytes), kUnits[divisions]);
}

}  // namespace SAL
