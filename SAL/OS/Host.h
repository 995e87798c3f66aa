#pragma once
// SAL::Host: the network-address value of the system. An IPv4 or IPv6
// address with a port, copied freely; used as socket endpoint, map key, DNS
// answer, SDP connection address and the value of the Via "received"
// parameter.
//
// Also here: the numeric text conversions (inet_pton4/6, inet_ntop4/6) and
// _parseHostPort, which turns "host", "host:port", "a.b.c.d:port",
// "v6-address", "[v6-address]" and "[v6-address]:port" into hosts.
//
// Names are never looked up through the platform's getaddrinfo: a name is
// answered from the process-wide host cache (SAL::DnsCache) and, on a miss,
// by the synchronous resolver installed with setHostResolver (the system's
// own DNS resolver installs one). Without a resolver an unknown name gives
// no address.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"

namespace SAL {

// Address families as the host parser takes them (the platform's numbers).
enum HostFamily : int {
  HOST_FAMILY_ANY = 0,
  HOST_FAMILY_IPV4 = 2,
  HOST_FAMILY_IPV6 = 23,
};

// _parseHostPort flag: numeric only, never ask a resolver.
enum : int { HOST_FLAG_NUMERIC = 4 };

class Host {
 public:
  enum Type : uint16_t { Unknown = 0, IPv4 = 1, IPv6 = 2 };

  // Type Unknown, port 0 (the address bytes are zeroed as well).
  Host() noexcept = default;
  // The given type with its address zeroed, port 0.
  explicit Host(Type type) noexcept : Host() { m_type = type; }
  // Parses the text (numeric forms, or a name: cache first, then the
  // installed resolver); type Unknown when it does not give one address.
  explicit Host(const char* text);
  explicit Host(const aString& text) : Host(text.c_str()) {}
  // As above; when exactly one address resulted, the port becomes `port`
  // (replacing a port written in the text).
  Host(const char* text, uint16_t port);
  Host(const aString& text, uint16_t port) : Host(text.c_str(), port) {}

  Host(const Host&) noexcept = default;
  Host& operator=(const Host&) noexcept = default;

  // Clears type and port, then parses; true when exactly one address resulted.
  bool set(const char* text);
  bool set(const aString& text) { return set(text.c_str()); }
  // Type Unknown, port 0.
  void clear() {
    m_type = Unknown;
    m_port = 0;
  }

  Type getType() const { return Type(m_type); }
  uint16_t getPort() const { return m_port; }
  void setPort(uint16_t port) { m_port = port; }

  // Type IPv4 with the address (a 32-bit word in network byte order, as
  // stored in an in_addr) and the port.
  void setIPv4(uint32_t networkOrderAddress, uint16_t port);
  // Type IPv4 with the address; the port stays. Reports a host that held an
  // IPv6 address, then sets it anyway.
  void setIPv4(uint32_t networkOrderAddress);
  // The same from the four address bytes (the address-record form).
  void setIPv4Bytes(const uint8_t* bytes);
  // Type IPv6 with the 16 address bytes; the port stays. Reports a host that
  // held an IPv4 address, then sets it anyway.
  void setIPv6(const uint8_t* bytes);

  // The address bytes in network byte order; report a host of another type
  // and answer the bytes anyway.
  const uint8_t* getIPv4() const;
  const uint8_t* getIPv6() const;
  // The IPv4 address as a 32-bit word as stored (network byte order).
  uint32_t getIPv4Word() const {
    uint32_t w;
    std::memcpy(&w, m_ipv4, 4);
    return w;
  }

  // Type and address from the other host; the port stays.
  void copyAddress(const Host& other);
  // Zeroes the address of the current type and the port; the type stays.
  void reset();

  // Same type, address (of that type) and port.
  bool operator==(const Host& other) const;
  bool operator!=(const Host& other) const { return !(*this == other); }
  // Same type and address; the port is ignored.
  bool isSameAddress(const Host& other) const;
  // By type, then the address words as stored, then the port.
  bool operator<(const Host& other) const;

  // Type Unknown, or the address (of its type) all zero.
  bool isEmpty() const;
  // Type known and either a port or a non-zero address.
  bool isValid() const { return m_type != Unknown && (m_port != 0 || !isEmpty()); }
  // Type known, port not 0 and address not zero.
  bool isComplete() const { return m_type != Unknown && m_port != 0 && !isEmpty(); }
  bool hasNoPort() const { return m_port == 0; }
  // 10/8, 172.16/12, 192.168/16; IPv6 unique local fc00::/7.
  bool isPrivate() const;
  // Hash for maps keyed by host; 0 for Unknown.
  uint32_t hash() const;

  // True when one of the first `count` hosts equals `host` (type, address, port).
  static bool contains(const Host* hosts, int count, const Host& host);

  // "a.b.c.d[:port]" or "v6[...]" / "[v6]:port"; the port only when wanted
  // and not 0. Unknown gives the empty string.
  aString toString(bool withPort) const;
  aString toString() const { return toString(true); }
  // As toString, but an IPv6 address without port is put in brackets so the
  // text can stand in a URI.
  aString toUriHost(bool withPort) const;
  aString toUriHost() const { return toUriHost(true); }
  // The port alone in decimal.
  aString portText() const;

  // Numeric forms only (never resolved); true when the text is one address.
  static bool isNumeric(const char* text, Host* out = nullptr);
  static bool isNumericIPv4(const char* text, Host* out = nullptr);
  static bool isNumericIPv6(const char* text, Host* out = nullptr);

  // Parses into at most 20 hosts of the family (HostFamily); true when at
  // least one was found.
  static bool resolveList(const char* text, Array<Host>& out, int family);
  static bool resolveList(const char* text, Array<Host>& out) { return resolveList(text, out, HOST_FAMILY_ANY); }
  static bool resolveListIPv4(const char* text, Array<Host>& out) { return resolveList(text, out, HOST_FAMILY_IPV4); }
  static bool resolveListIPv6(const char* text, Array<Host>& out) { return resolveList(text, out, HOST_FAMILY_IPV6); }

  // The process-wide host cache (SAL::DnsCache).
  static void removeFromCache(const char* name);
  // Adds one address for the name (Unknown hosts are ignored); the entry
  // lives for ttlSeconds (the cache's default when not given).
  static void addToCache(const char* name, const Host& host);
  static void addToCache(const char* name, const Host& host, uint32_t ttlSeconds);
  // The cached addresses of the family (HostFamily); returns their number.
  static int lookupCache(const char* name, Array<Host>& out, int family = HOST_FAMILY_ANY);
  static void clearCache();

  // Most hosts resolveList and lookupCache answer.
  static constexpr int kMaxHosts = 20;

 private:
  uint8_t m_ipv4[4]{};   // network byte order
  uint8_t m_ipv6[16]{};  // network byte order
  uint16_t m_type = Unknown;
  uint16_t m_port = 0;   // host byte order; 0 = no port
};

// A synchronous name resolver: fills `out` with every IPv4 and IPv6 address
// of `name`, sets `ttlSeconds` to how long they may be cached, and returns
// their number (0 when the name is unknown).
typedef int (*HostResolverFn)(const char* name, Array<Host>& out, uint32_t& ttlSeconds);

// Installs the resolver that names missing from the host cache go to (null
// removes it); returns the previous one.
HostResolverFn setHostResolver(HostResolverFn resolver);

// Parses `text` into at most `max` hosts. family: HostFamily; flags:
// HOST_FLAG_NUMERIC. `resolved` (when given) is set to 1 when the resolver
// was asked. Returns 0 on any failure, else the number of distinct addresses
// found (which may exceed max; only max are stored).
int _parseHostPort(const char* text, Host* out, int max, int family, int flags, int* resolved = nullptr);

// Numeric conversions (RFC 4291 section 2.2 text forms and the dotted quad).
// pton: 1 on success, 0 for malformed text; inet_pton answers -1 for a
// family other than HOST_FAMILY_IPV4 / HOST_FAMILY_IPV6.
int inet_pton4(const char* src, uint8_t* dst);
int inet_pton6(const char* src, uint8_t* dst);
int inet_pton(int family, const char* src, void* dst);
// ntop4 writes "%u.%u.%u.%u" and answers null when it does not fit `size`.
const char* inet_ntop4(const uint8_t* src, char* dst, size_t size);
// ntop6 needs a buffer of at least 46 bytes (callers give 65).
const char* inet_ntop6(const uint8_t* src, char* dst);
// Ignores the family and writes the IPv6 form.
const char* inet_ntop(int family, const void* src, char* dst);

}  // namespace SAL
