// Host addresses: the value type, its text forms, the host:port parser and
// the numeric address conversions.
#include "SAL/OS/Host.h"

#include <atomic>
#include <cstdio>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/DnsCache.h"

// Turns text into IPv4 or IPv6 address values with a port, and formats, compares, orders and
// hashes those values. Text entry points meet in _parseHostPort, which splits off the port, tries
// the numeric converters, then asks DnsCache and finally the installed resolver, whose answers it
// stores back in the cache. The type field decides which address bytes count, so comparison,
// hashing and formatting look at it first. The process-wide state used here is the cache and the
// atomic resolver pointer; a resolver must be installed before uncached names can give an address.
SAL_LOG_CHANNEL(getHostLog, "host")

namespace SAL {

namespace {

// Atomic because it may be replaced while another thread parses. _parseHostPort loads it once, so
// a parse tests and calls the same pointer.
std::atomic<HostResolverFn> g_resolver{nullptr};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copying through memcpy avoids alignment and aliasing trouble. The result has the machine's byte
// order, so it suits equality and hashing but is not the numeric address on a little-endian
// machine.
inline uint32_t readWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline uint16_t readHalf(const uint8_t* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// The host-cache family code of a parser family.
int cacheFamily(int family) {
  if (family == HOST_FAMILY_IPV4) return DnsCache::FAMILY_IPV4;
  if (family == HOST_FAMILY_IPV6) return DnsCache::FAMILY_IPV6;
  return DnsCache::FAMILY_ANY;
}

// With no particular family wanted, either address type passes and only Unknown is turned away.
bool familyMatches(const Host& host, int family) {
  if (family == HOST_FAMILY_IPV4) return host.getType() == Host::IPv4;
  if (family == HOST_FAMILY_IPV6) return host.getType() == Host::IPv6;
  return host.getType() != Host::Unknown;
}

}  // namespace

// ---- construction and assignment ------------------------------------------------

Host::Host(const char* text) { _parseHostPort(text, this, 1, HOST_FAMILY_ANY, 0); }

Host::Host(const char* text, uint16_t port) {
  if (_parseHostPort(text, this, 1, HOST_FAMILY_ANY, 0) == 1) m_port = port;
}

bool Host::set(const char* text) {
  // The parser writes to its output only when it finds an address, so without this a failed parse
  // would leave the old address in place.
  clear();
  // The parser returns the number of addresses found, not stored. A name for which the resolver
  // gives two returns 2, so the result is false although the first one was written here.
  return _parseHostPort(text, this, 1, HOST_FAMILY_ANY, 0) == 1;
}

// Unlike the one-argument form, this accepts a host of either type without a report. Old IPv6
// bytes stay in their own array but no longer count once the type changes.
void Host::setIPv4(uint32_t networkOrderAddress, uint16_t port) {
  m_type = IPv4;
  std::memcpy(m_ipv4, &networkOrderAddress, 4);
  m_port = port;
}

void Host::setIPv4(uint32_t networkOrderAddress) {
  SAL_ASSERT(m_type != IPv6);
  m_type = IPv4;
  std::memcpy(m_ipv4, &networkOrderAddress, 4);
}

void Host::setIPv4Bytes(const uint8_t* bytes) {
  SAL_ASSERT(m_type != IPv6);
  m_type = IPv4;
  std::memcpy(m_ipv4, bytes, 4);
}

void Host::setIPv6(const uint8_t* bytes) {
  SAL_ASSERT(m_type != IPv4);
  m_type = IPv6;
  std::memcpy(m_ipv6, bytes, 16);
}

const uint8_t* Host::getIPv4() const {
  SAL_ASSERT(m_type == IPv4);
  return m_ipv4;
}

const uint8_t* Host::getIPv6() const {
  SAL_ASSERT(m_type == IPv6);
  return m_ipv6;
}

// Only the bytes of the source's type are copied; for an Unknown source just the type changes.
void Host::copyAddress(const Host& other) {
  m_type = other.m_type;
  if (m_type == IPv4)
    std::memcpy(m_ipv4, other.m_ipv4, 4);
  else if (m_type == IPv6)
    std::memcpy(m_ipv6, other.m_ipv6, 16);
}

void Host::reset() {
  if (m_type == IPv4)
    std::memset(m_ipv4, 0, 4);
  else if (m_type == IPv6)
    std::memset(m_ipv6, 0, 16);
  m_port = 0;
}

// ---- queries ----------------------------------------------------------------------

bool Host::isSameAddress(const Host& other) const {
  // Bytes of the inactive family may be left over from an earlier type, so they must not take part
  // in the comparison.
  if (m_type != other.m_type) return false;
  if (m_type == IPv4) return std::memcmp(m_ipv4, other.m_ipv4, 4) == 0;
  if (m_type == IPv6) return std::memcmp(m_ipv6, other.m_ipv6, 16) == 0;
  // Two Unknown hosts count as the same address.
  return true;
}

bool Host::operator==(const Host& other) const { return m_port == other.m_port && isSameAddress(other); }

bool Host::operator<(const Host& other) const {
  if (m_type != other.m_type) return m_type < other.m_type;
  if (m_type == IPv4) {
    const uint32_t a = readWord(m_ipv4), b = readWord(other.m_ipv4);
    if (a != b) return a < b;
  } else if (m_type == IPv6) {
    for (int i = 0; i < 16; i += 4) {
      const uint32_t a = readWord(m_ipv6 + i), b = readWord(other.m_ipv6 + i);
      if (a != b) return a < b;
    }
  }
  return m_port < other.m_port;
}

bool Host::isEmpty() const {
  if (m_type == IPv4) return readWord(m_ipv4) == 0;
  if (m_type == IPv6) {
    for (int i = 0; i < 16; ++i)
      if (m_ipv6[i]) return false;
    return true;
  }
  return true;
}

bool Host::isPrivate() const {
  if (m_type == IPv4) {
    // The second-byte range 16 to 31 is the twelve-bit prefix 172.16/12.
    return m_ipv4[0] == 10 || (m_ipv4[0] == 172 && m_ipv4[1] >= 16 && m_ipv4[1] <= 31) ||
           (m_ipv4[0] == 192 && m_ipv4[1] == 168);
  }
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match the seven-bit prefix.
  if (m_type == IPv6) return (m_ipv6[0] & 0xFE) == 0xFC;
  return false;
}

// Uses just the fields that equality compares, so equal hosts hash alike. The port fills the high
// half and its complement the low half: port 5060 (0x13C4) gives 0x13C4EC3B before the address is
// mixed in.
uint32_t Host::hash() const {
  const uint32_t port = m_port;
  if (m_type == IPv4) return ((port << 16) | (~port & 0xFFFFu)) ^ readWord(m_ipv4);
  if (m_type == IPv6) {
    uint32_t h = (~port & 0xFFFFu) ^ (port << 16);
    // Each 16-bit group is folded into both halves. XOR ignores order, so addresses with the same
    // groups rearranged collide and equality has to tell them apart.
    for (int i = 0; i < 16; i += 2) {
      const uint32_t w = readHalf(m_ipv6 + i);
      h ^= (w | (w << 16));
    }
    return h;
  }
  return 0;
}

bool Host::contains(const Host* hosts, int count, const Host& host) {
  if (!hosts) return false;
  for (int i = 0; i < count; ++i)
    if (hosts[i] == host) return true;
  return false;
}

// ---- text forms ---------------------------------------------------------------------

aString Host::toString(bool withPort) const {
  aString out;
  if (m_type == IPv4) {
    // Digits by hand: addresses are written on hot paths (SDP, Via, Contact).
    char buffer[24];
    // The longest text, four three-digit parts, three dots, a colon and a five-digit port, takes
    // 21 characters and fits the buffer.
    char* p = buffer;
    // Digits come out lowest first, so they are collected and then written backwards. The do-while
    // runs once even for 0, which therefore prints as "0".
    const auto decimal = [&p](unsigned v) {
      char digits[8];
      int n = 0;
      do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
      } while (v);
      while (n) *p++ = digits[--n];
    };
    for (int i = 0; i < 4; ++i) {
      if (i) *p++ = '.';
      decimal(unsigned(m_ipv4[i]));
    }
    if (withPort && m_port != 0) {
      *p++ = ':';
      decimal(unsigned(m_port));
    }
    // The buffer has no terminator, so the length must be passed.
    out.assign(buffer, int(p - buffer));
  } else if (m_type == IPv6) {
    char buffer[65];
    if (!inet_ntop6(m_ipv6, buffer)) return out;
    if (withPort && m_port != 0)
      out.format("[%s]:%d", buffer, int(m_port));
    else
      out.assign(buffer);
  }
  return out;
}

aString Host::toUriHost(bool withPort) const {
  // toString already brackets an IPv6 address when it writes a port, so only the form without one
  // is handled here. For ::1 with port 0 the result is "[::1]".
  if (m_type == IPv6 && !(withPort && m_port != 0)) {
    char buffer[65];
    aString out;
    if (inet_ntop6(m_ipv6, buffer)) out.format("[%s]", buffer);
    return out;
  }
  return toString(withPort);
}

aString Host::portText() const {
  aString out;
  out.format("%d", int(m_port));
  return out;
}

// ---- parsing --------------------------------------------------------------------------

bool Host::isNumeric(const char* text, Host* out) {
  // The parser returns 0 for a null output, so a caller who wants only the yes or no still needs a
  // host to parse into.
  Host scratch;
  return _parseHostPort(text, out ? out : &scratch, 1, HOST_FAMILY_ANY, HOST_FLAG_NUMERIC) == 1;
}

bool Host::isNumericIPv4(const char* text, Host* out) {
  Host scratch;
  return _parseHostPort(text, out ? out : &scratch, 1, HOST_FAMILY_IPV4, HOST_FLAG_NUMERIC) == 1;
}

bool Host::isNumericIPv6(const char* text, Host* out) {
  Host scratch;
  return _parseHostPort(text, out ? out : &scratch, 1, HOST_FAMILY_IPV6, HOST_FLAG_NUMERIC) == 1;
}

bool Host::resolveList(const char* text, Array<Host>& out, int family) {
  Host hosts[kMaxHosts];
  const int hosts_count = kMaxHosts;
  const int ret = _parseHostPort(text, hosts, hosts_count, family, 0);
  SAL_ASSERT(ret <= hosts_count);
  // The parser's count can exceed the array it filled, so it is clamped before being used as the
  // end of the copied range.
  const int n = ret < hosts_count ? ret : hosts_count;
  out.assign(hosts, hosts + n);
  return n > 0;
}

void Host::removeFromCache(const char* name) { DnsCache::instance().removeCache(name); }

void Host::addToCache(const char* name, const Host& host) { addToCache(name, host, DnsCache::kDefaultTtl); }

void Host::addToCache(const char* name, const Host& host, uint32_t ttlSeconds) {
  if (host.getType() == Unknown) return;
  DnsCache::instance().addCache(name, host, ttlSeconds);
}

int Host::lookupCache(const char* name, Array<Host>& out, int family) {
  // The array is first grown to full size so the cache can write straight into its storage, then
  // cut to the number delivered.
  out.setSize(kMaxHosts);
  const int n = DnsCache::instance().retrieveCache(name, out.getData(), kMaxHosts, cacheFamily(family));
  out.setSize(n > 0 ? n : 0);
  return n;
}

void Host::clearCache() { DnsCache::instance().clearCache(); }

// The exchange is one atomic step, so the pointer returned is exactly the one replaced and can be
// put back later.
HostResolverFn setHostResolver(HostResolverFn resolver) { return g_resolver.exchange(resolver); }

int _parseHostPort(const char* text, Host* out, int max, int family, int flags, int* resolved) {
  // Cleared ahead of the early returns, so the caller reads a defined value on failure too.
  if (resolved) *resolved = 0;
  if (!text || !out) return 0;

  // One pass over the text: colons, the last colon, whether digits follow
  // the last colon up to the end, and whether the text is digits and dots
  // (with an optional ":port").
  int colons = 0;
  const char* lastColon = nullptr;
  bool portDigits = false;
  bool dotted = true;
  const char* p = text;
  for (; *p; ++p) {
    const char c = *p;
    if (c == ':') {
      ++colons;
      lastColon = p;
      // Reading one character ahead is within the text, since at worst it is the terminator. The
      // digit is then skipped, and later characters must also be digits for the port to stand.
      if (isDigit(p[1])) {
        portDigits = true;
        ++p;
      } else {
        portDigits = false;
      }
      continue;
    }
    if (portDigits) {
      if (!isDigit(c)) {
        portDigits = false;
        dotted = false;
      }
    } else if (!isDigit(c) && c != '.') {
      dotted = false;
    }
  }
  const char* end = p;

  const char* hostBegin = text;
  const char* hostEnd = end;
  bool hasPort = false;
  bool literal = false;
  if (colons >= 2) {
    // An IPv6 literal: "[address]:port", "[address]" or the bare address.
    if (family == HOST_FAMILY_IPV4) return 0;
    // "[::1]:5060" gives host "::1" and port 5060. Without brackets the last colon belongs to the
    // address, so "::1:5060" is read as an address with no port.
    if (text[0] == '[' && lastColon > text && lastColon[-1] == ']') {
      hasPort = true;
      hostBegin = text + 1;
      hostEnd = lastColon - 1;
    } else if (text[0] == '[' && end > text + 1 && end[-1] == ']') {
      hostBegin = text + 1;
      hostEnd = end - 1;
    }
    if (family == HOST_FAMILY_ANY) family = HOST_FAMILY_IPV6;
    literal = true;
  } else {
    if (colons == 1) {
      hasPort = true;
      hostEnd = lastColon;
    }
    // Digits and dots alone are never looked up as a name: "1.2.3" is marked numeric, fails the
    // conversion and gives 0.
    if (dotted) {
      if (family == HOST_FAMILY_IPV6) return 0;
      if (family == HOST_FAMILY_ANY) family = HOST_FAMILY_IPV4;
      literal = true;
    }
  }
  if (literal) flags |= HOST_FLAG_NUMERIC;

  uint16_t port = 0;
  if (hasPort) {
    // An empty or non-numeric port, as in "host:" or "host:80x", rejects the whole text instead of
    // being dropped.
    if (!portDigits) return 0;
    uint32_t value = 0;
    for (const char* d = lastColon + 1; d < end; ++d) {
      value = value * 10 + uint32_t(*d - '0');
      if (value > 65535) return 0;  // also stops before the number overflows
    }
    port = uint16_t(value);
  }

  const ptrdiff_t sz = hostEnd - hostBegin;
  if (sz <= 0) return 0;
  if (sz >= 10 * 1024) {
    SAL_ASSERT(sz < 10*1024);
    return 0;
  }
  char local[257];
  // The host part is not terminated inside the text, so it needs its own copy. Up to 256
  // characters fit on the stack; longer ones go to the heap.
  char* copy = sz < ptrdiff_t(sizeof local) ? local : static_cast<char*>(Heap::malloc(size_t(sz) + 1));
  if (!copy) return 0;
  std::memcpy(copy, hostBegin, size_t(sz));
  copy[sz] = '\0';
  // Frees a heap copy on every return path below and leaves the stack buffer alone.
  struct CopyGuard {
    char* p;
    char* local;
    ~CopyGuard() {
      if (p != local) Heap::free(p);
    }
  } guard{copy, local};

  // Numeric forms.
  uint8_t bytes[16];
  if (flags & HOST_FLAG_NUMERIC) {
    if (family != HOST_FAMILY_IPV4) {
      if (inet_pton6(copy, bytes) == 1) {
        if (max >= 1) {
          // A fresh host is filled and then assigned, so whatever type the output held before
          // cannot trip the type check in the setter.
          Host h(Host::IPv6);
          h.setIPv6(bytes);
          h.setPort(port);
          out[0] = h;
        }
        return 1;
      }
      if (family == HOST_FAMILY_IPV6) return 0;
    }
    if (inet_pton4(copy, bytes) == 1) {
      if (max >= 1) {
        Host h(Host::IPv4);
        h.setIPv4Bytes(bytes);
        h.setPort(port);
        out[0] = h;
      }
      return 1;
    }
    return 0;
  }

  // A dotted quad with trailing white space is still an address, not a name.
  if (family != HOST_FAMILY_IPV6 && inet_pton4(copy, bytes) == 1) {
    if (max >= 1) {
      Host h(Host::IPv4);
      h.setIPv4Bytes(bytes);
      h.setPort(port);
      out[0] = h;
    }
    return 1;
  }

  // A name: the host cache first.
  if (max >= 1) {
    const int cached = DnsCache::instance().retrieveCache(copy, out, max, cacheFamily(family));
    if (cached > 0) {
      // Cached addresses keep the port they came with unless the text names one.
      if (hasPort)
        for (int i = 0; i < cached; ++i) out[i].setPort(port);
      return cached;
    }
  }

  // Then the installed synchronous resolver.
  const HostResolverFn resolver = g_resolver.load();
  if (!resolver) {
    SAL_LOG_DEBUG(getHostLog, "no resolver for host %s", copy);
    return 0;
  }
  SAL_LOG_WARN(getHostLog, "resolving host synchronously: %s", copy);
  // Set only when the resolver is really called; numeric text and cache hits leave it 0.
  if (resolved) *resolved = 1;
  Array<Host> found;
  uint32_t ttl = DnsCache::kDefaultTtl;
  resolver(copy, found, ttl);

  Array<Host> cacheList;  // every address once, all families, port 0
  Array<Host> matched;    // the distinct addresses of the family with the port
  for (int i = 0; i < found.size(); ++i) {
    Host address = found[i];
    if (address.getType() == Host::Unknown) continue;
    // With the port at 0, the duplicate test compares addresses alone and the cache entry is
    // independent of the port in this text.
    address.setPort(0);
    if (!cacheList.contains(address)) cacheList.add(address);
    if (!familyMatches(address, family)) continue;
    address.setPort(port);
    if (matched.contains(address)) continue;
    // Storing stops at max but counting goes on: with max 1 and three distinct addresses, one is
    // written and 3 is returned.
    if (matched.size() < max) out[matched.size()] = address;
    matched.add(address);
  }
  // Addresses of both families are cached, not just the one asked for, so the entry can also serve
  // a later lookup for the other family.
  DnsCache::instance().setCache(copy, cacheList.getData(), cacheList.size(), ttl);
  return matched.size();
}

// ---- numeric conversions ------------------------------------------------------------------

int inet_pton4(const char* src, uint8_t* dst) {
  if (!src || !dst) return 0;
  if (!isDigit(*src)) return 0;
  // Parsed here first, so the destination stays untouched when the text is refused.
  uint8_t tmp[4];
  int parts = 0;
  const char* p = src;
  for (;;) {
    if (!isDigit(*p)) return 0;
    // A leading zero is a part of its own ("0"), never "0x.." nor "012".
    if (*p == '0' && (isDigit(p[1]) || p[1] == 'x' || p[1] == 'X')) return 0;
    unsigned value = 0;
    while (isDigit(*p)) {
      value = value * 10 + unsigned(*p - '0');
      // Checked after each digit, so the value stays below 2560 and a long digit string cannot
      // overflow.
      if (value > 255) return 0;
      ++p;
    }
    tmp[parts++] = uint8_t(value);
    if (parts == 4) break;
    if (*p != '.') return 0;
    ++p;
  }
  for (; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return 0;
  std::memcpy(dst, tmp, 4);
  return 1;
}

int inet_pton6(const char* src, uint8_t* dst) {
  SAL_ASSERT(src != NULL);
  SAL_ASSERT(dst != NULL);
  if (!src || !dst) return 0;
  uint8_t tmp[16] = {};
  int tp = 0;
  int colonp = -1;
  const char* p = src;
  // A leading colon must be doubled. The pointer then rests on the second one, which the loop sees
  // as a colon without digits and records as "::" at position 0.
  if (*p == ':' && *++p != ':') return 0;
  const char* curtok = p;
  bool sawDigit = false;
  int digits = 0;
  unsigned value = 0;
  char ch;
  while ((ch = *p++) != '\0') {
    const int hex = hexValue(ch);
    if (hex >= 0) {
      if (++digits > 4) return 0;
      value = (value << 4) | unsigned(hex);
      sawDigit = true;
      continue;
    }
    if (ch == ':') {
      // Remembers where the next group starts, because a dotted tail is recognised only at its
      // first dot, after its leading digits were already taken as hexadecimal.
      curtok = p;
      if (!sawDigit) {
        if (colonp >= 0) return 0;  // a second "::"
        colonp = tp;
        continue;
      }
      if (*p == '\0') return 0;  // a single ":" may not end the text
      if (tp + 2 > 16) return 0;
      tmp[tp++] = uint8_t(value >> 8);
      tmp[tp++] = uint8_t(value);
      sawDigit = false;
      digits = 0;
      value = 0;
      continue;
    }
    if (ch == '.' && tp + 4 <= 16 && inet_pton4(curtok, tmp + tp) == 1) {
      tp += 4;
      // The digits read before the dot belong to the quad; left set, the flag would store them
      // again as an extra group.
      sawDigit = false;
      break;  // the dotted part runs to the end of the text
    }
    return 0;
  }
  // The last group has no colon after it, so it is stored here.
  if (sawDigit) {
    if (tp + 2 > 16) return 0;
    tmp[tp++] = uint8_t(value >> 8);
    tmp[tp++] = uint8_t(value);
  }
  if (colonp >= 0) {
    if (tp == 16) return 0;  // "::" must stand for at least one group
    const int n = tp - colonp;
    // Moves the groups after "::" to the end and zeroes the gap. For "::1", tp is 2 and colonp 0,
    // so two bytes go to 14 and 15 and the first 14 become zero. The ranges can overlap, hence
    // memmove.
    std::memmove(tmp + 16 - n, tmp + colonp, size_t(n));
    std::memset(tmp + colonp, 0, size_t(16 - n - colonp));
    tp = 16;
  }
  // Without "::", fewer than eight groups are refused.
  if (tp != 16) return 0;
  std::memcpy(dst, tmp, 16);
  return 1;
}

int inet_pton(int family, const char* src, void* dst) {
  SAL_ASSERT(src != NULL);
  SAL_ASSERT(dst != NULL);
  if (family == HOST_FAMILY_IPV4) return inet_pton4(src, static_cast<uint8_t*>(dst));
  if (family == HOST_FAMILY_IPV6) return inet_pton6(src, static_cast<uint8_t*>(dst));
  return -1;
}

const char* inet_ntop4(const uint8_t* src, char* dst, size_t size) {
  if (!src || !dst) return nullptr;
  char tmp[sizeof "255.255.255.255"];
  const int n = std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", src[0], src[1], src[2], src[3]);
  // The size must also cover the terminator; on a misfit nothing is written to the destination.
  if (n < 0 || size_t(n) >= size) return nullptr;
  std::memcpy(dst, tmp, size_t(n) + 1);
  return dst;
}

const char* inet_ntop6(const uint8_t* src, char* dst) {
  if (!src || !dst) return nullptr;
  unsigned words[8];
  // Assembled by shifts, so each word has its numeric value on either byte order.
  for (int i = 0; i < 8; ++i) words[i] = (unsigned(src[2 * i]) << 8) | src[2 * i + 1];

  // The longest run of two or more zero words; the first wins a tie.
  int bestBase = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen) {
      bestBase = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero word is written as "0" and not shortened.
  if (bestLen < 2) bestBase = -1;

  char tmp[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"];
  char* tp = tmp;
  for (int i = 0; i < 8; ++i) {
    if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
      // The run writes one colon and the next word's separator supplies the second. A run reaching
      // the last word has no successor, so the second is added after the loop: all zeros gives
      // "::".
      if (i == bestBase) *tp++ = ':';
      continue;
    }
    if (i != 0) *tp++ = ':';
    // IPv4-compatible and IPv4-mapped forms end in the dotted quad.
    if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xFFFF))) {
      // A run of exactly six, or five followed by ffff, leads here. For ::1 the run is seven words
      // long, so it stays hexadecimal.
      if (!inet_ntop4(src + 12, tp, sizeof tmp - size_t(tp - tmp))) return nullptr;
      tp += std::strlen(tp);
      break;
    }
    tp += std::snprintf(tp, sizeof tmp - size_t(tp - tmp), "%x", words[i]);
  }
  if (bestBase >= 0 && bestBase + bestLen == 8) *tp++ = ':';
  *tp = '\0';
  std::memcpy(dst, tmp, size_t(tp - tmp) + 1);
  return dst;
}

const char* inet_ntop(int /*family*/, const void* src, char* dst) {
  return inet_ntop6(static_cast<const uint8_t*>(src), dst);
}

}  // namespace SAL
