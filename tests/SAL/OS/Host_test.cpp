/*
 * Checks how host text becomes typed addresses, how hosts compare, hash and print, and how the
 * low-level address conversions behave. Parsing tests call the parser directly with a text, an
 * output array, its size, a family and flags, then examine the stored hosts and the returned
 * count. Name tests put a scripted resolver in place, so answers come from it or from the address
 * cache and no network is needed. Resolver and cache are process-wide state, so those tests clear
 * or restore both around each case. The last test feeds pseudo-random text through parsing,
 * printing and parsing again.
 */
#include "SAL/OS/Host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "SAL/Containers/Map.h"
#include "SAL/OS/DnsCache.h"

using SAL::Host;

namespace {

// Accepts any text that set() takes, so the tests below also build IPv6 hosts with it. The check
// inside is non-fatal: a bad text is reported with its wording, and the caller still gets the host
// back.
Host v4(const char* text) {
  Host h;
  EXPECT_TRUE(h.set(text)) << text;
  return h;
}

// One parser input with its expected result. In the tables below family 0 takes either kind of
// address, 2 accepts IPv4 and 23 accepts IPv6; a literal of the other kind gives no result.
struct ParseCase {
  const char* text;
  int family;
  int expectCount;
  Host::Type type;
  const char* printed;  // toString() of the result
  uint16_t port;
};

TEST(HostParse, NumericForms) {
  const ParseCase cases[] = {
      {"192.0.2.1", 0, 1, Host::IPv4, "192.0.2.1", 0},
      {"192.0.2.1:5060", 0, 1, Host::IPv4, "192.0.2.1:5060", 5060},
      {"192.0.2.1 ", 0, 1, Host::IPv4, "192.0.2.1", 0},  // trailing blank accepted
      {"[2001:db8::1]:5061", 0, 1, Host::IPv6, "[2001:db8::1]:5061", 5061},
      {"2001:db8::1", 0, 1, Host::IPv6, "2001:db8::1", 0},
      {"[2001:db8::1]", 0, 1, Host::IPv6, "2001:db8::1", 0},
      {"2001:DB8:0:0:0:0:0:1", 0, 1, Host::IPv6, "2001:db8::1", 0},
      {"::ffff:192.0.2.7", 0, 1, Host::IPv6, "::ffff:192.0.2.7", 0},
      {"[::1]:65535", 0, 1, Host::IPv6, "[::1]:65535", 65535},
      {"0.0.0.0:0", 0, 1, Host::IPv4, "0.0.0.0", 0},
      {"192.0.2.1:5060", 2, 1, Host::IPv4, "192.0.2.1:5060", 5060},
      {"::1", 23, 1, Host::IPv6, "::1", 0},
  };
  for (const ParseCase& c : cases) {
    // Room for two hosts although each row expects one, so a count of 1 comes from the parser and
    // not from the size of the array.
    Host out[2];
    EXPECT_EQ(c.expectCount, SAL::_parseHostPort(c.text, out, 2, c.family, 0)) << c.text;
    EXPECT_EQ(c.type, out[0].getType()) << c.text;
    EXPECT_EQ(c.port, out[0].getPort()) << c.text;
    EXPECT_STREQ(c.printed, out[0].toString().c_str()) << c.text;
  }
}

TEST(HostParse, InvalidTextsGiveNothingAndAreNotResolved) {
  const struct {
    const char* text;
    int family;
  } cases[] = {
      {"192.0.2.1:", 0},          // colon without port
      {"192.0.2.1:x", 0},         // colon and a letter
      {"192.0.2.1:50x", 0},       // port with junk
      {"192.0.2", 0},             // three parts
      {"192.0.2.01", 0},          // leading zero
      {"192.0.2.0x1", 0},         // hexadecimal part
      {"192.0.2.256", 0},         // part above 255
      {"1.2.3.4.5", 0},           // five parts
      {"192.0.2.1:65536", 0},     // port above 65535
      {"192.0.2.1:99999999999", 0},  // port beyond 32 bits
      {"[2001:db8::1]:", 0},
      {"[2001:db8::1]:70000", 0},
      {"2001:db8::1::2", 0},      // two "::"
      {"2001:db8:1", 0},          // too few groups, no "::"
      {"1:2:3:4:5:6:7:8:9", 0},   // too many groups
      {"12345::1", 0},            // group of five digits
      {":1::2", 0},               // single leading colon
      {"1::2:", 0},               // single trailing colon
      {"fe80::1%eth0", 0},        // scope ids are not part of the text forms
      {"[2001:db8::1", 0},
      {"::1", 2},                 // IPv6 literal, IPv4 asked
      {"192.0.2.1", 23},          // IPv4 literal, IPv6 asked
      {"", 0},
      {":5060", 0},
      {"host:", 0},
      {"host:abc", 0},
  };
  for (const auto& c : cases) {
    Host out;
    // Port 77 and resolved -1 are marker values. A failed parse must leave the output host alone,
    // so 77 has to survive, but it must still write 0 to the resolved flag, so -1 must not.
    out.setPort(77);
    int resolved = -1;
    EXPECT_EQ(0, SAL::_parseHostPort(c.text, &out, 1, c.family, 0, &resolved)) << c.text;
    EXPECT_EQ(Host::Unknown, out.getType()) << c.text;  // untouched
    EXPECT_EQ(77, out.getPort()) << c.text;
    EXPECT_EQ(0, resolved) << c.text;
  }
  // A null text is answered with 0 before the output pointer matters; the output is null here too
  // although max claims room for one host.
  EXPECT_EQ(0, SAL::_parseHostPort(nullptr, nullptr, 1, 0, 0));
  Host h("192.0.2.1:");
  EXPECT_EQ(Host::Unknown, h.getType());
}

TEST(HostParse, NumericOnlyRefusesNames) {
  EXPECT_TRUE(Host::isNumeric("10.0.0.1"));
  EXPECT_TRUE(Host::isNumeric("[::1]:5"));
  EXPECT_FALSE(Host::isNumeric("example.com"));
  EXPECT_TRUE(Host::isNumericIPv4("10.0.0.1:5"));
  EXPECT_FALSE(Host::isNumericIPv4("::1"));
  EXPECT_TRUE(Host::isNumericIPv6("::1"));
  EXPECT_FALSE(Host::isNumericIPv6("10.0.0.1"));
  Host out;
  // The optional second argument receives the parsed host, including the port, so a caller can
  // test and parse in one step.
  EXPECT_TRUE(Host::isNumeric("[2001:db8::2]:9", &out));
  EXPECT_EQ(9, out.getPort());
}

TEST(HostParse, ConstructorPortReplacesWrittenPort) {
  Host a("192.0.2.1:5060", 7000);
  EXPECT_EQ(7000, a.getPort());
  // The port argument counts only when the text parses. After a failure the host stays Unknown
  // with port 0, not 7000, so a failed construction can't look half filled.
  Host b("bad text", 7000);
  EXPECT_EQ(Host::Unknown, b.getType());
  EXPECT_EQ(0, b.getPort());
}

// ---- names: cache and the installed resolver ----------------------------------

int g_resolverCalls = 0;
// Knows a single name and compares it case-sensitively, so a query in other letter case can
// succeed only through the cache. It reports four addresses including the repeated one, while
// callers are expected to see three. The call counter is how tests tell a cache answer from a
// resolver answer.
int fakeResolver(const char* name, SAL::Array<Host>& out, uint32_t& ttl) {
  ++g_resolverCalls;
  ttl = 60;
  if (std::strcmp(name, "proxy.example.test") != 0) return 0;
  out.add(Host("192.0.2.10"));
  out.add(Host("2001:db8::10"));
  out.add(Host("192.0.2.11"));
  out.add(Host("192.0.2.10"));  // duplicate
  return out.size();
}

// Starts each test with an empty cache and a zero counter, and puts the earlier resolver back
// afterwards. The cache is cleared again at the end so that the made-up addresses don't reach
// later tests.
class HostNames : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::clearCache();
    g_resolverCalls = 0;
    previous_ = SAL::setHostResolver(fakeResolver);
  }
  void TearDown() override {
    SAL::setHostResolver(previous_);
    Host::clearCache();
  }
  SAL::HostResolverFn previous_ = nullptr;
};

TEST_F(HostNames, NameWithPortResolvesEveryAddressWithThatPort) {
  Host out[4];
  int resolved = 0;
  EXPECT_EQ(3, SAL::_parseHostPort("proxy.example.test:5060", out, 4, 0, 0, &resolved));
  EXPECT_EQ(1, resolved);
  EXPECT_EQ("192.0.2.10:5060", out[0].toString());
  EXPECT_EQ("[2001:db8::10]:5060", out[1].toString());
  EXPECT_EQ("192.0.2.11:5060", out[2].toString());
  EXPECT_EQ(1, g_resolverCalls);

  // The second parse is answered by the cache, with the new port.
  EXPECT_EQ(2, SAL::_parseHostPort("PROXY.example.test:5070", out, 4, 2, 0, &resolved));
  // The flag goes from 1 back to 0 because it describes this call alone. The upper-case name still
  // found the entry, and family 2 dropped the IPv6 address, leaving two of the three.
  EXPECT_EQ(0, resolved);
  EXPECT_EQ(1, g_resolverCalls);
  EXPECT_EQ("192.0.2.10:5070", out[0].toString());
  EXPECT_EQ("192.0.2.11:5070", out[1].toString());

  // Count may exceed max; only max are stored.
  Host one[1];
  // Without this the count below would come from the cached entry; clearing it makes the limit of
  // one apply to a fresh resolver answer.
  Host::clearCache();
  EXPECT_EQ(2, SAL::_parseHostPort("proxy.example.test", one, 1, 2, 0));
  EXPECT_EQ("192.0.2.10", one[0].toString());
}

TEST_F(HostNames, UnknownNameGivesZeroAndNumericFlagNeverResolves) {
  Host out;
  int resolved = 0;
  EXPECT_EQ(0, SAL::_parseHostPort("nowhere.test", &out, 1, 0, 0, &resolved));
  EXPECT_EQ(1, resolved);
  // This name is one the resolver knows, so a result of 0 shows that the numeric flag stopped the
  // lookup. The counter stays at 1, from the unknown name above.
  EXPECT_EQ(0, SAL::_parseHostPort("proxy.example.test", &out, 1, 0, SAL::HOST_FLAG_NUMERIC, &resolved));
  EXPECT_EQ(0, resolved);
  EXPECT_EQ(1, g_resolverCalls);
}

TEST_F(HostNames, WithoutResolverOnlyTheCacheAnswers) {
  SAL::setHostResolver(nullptr);
  Host out;
  EXPECT_FALSE(out.set("proxy.example.test"));
  // A cached address is stored without a port here, and the parse below adds 5080 from its own
  // text. TearDown brings the resolver back.
  Host::addToCache("proxy.example.test", Host("198.51.100.4"));
  EXPECT_TRUE(out.set("proxy.example.test:5080"));
  EXPECT_EQ("198.51.100.4:5080", out.toString());
  EXPECT_EQ(0, g_resolverCalls);
}

TEST_F(HostNames, ResolveListAndCacheHelpers) {
  SAL::Array<Host> list;
  EXPECT_TRUE(Host::resolveList("proxy.example.test", list));
  EXPECT_EQ(3, list.size());
  // The list is replaced, not extended: it held three hosts and now holds the single IPv6 one. The
  // size check is fatal because list[0] is read next.
  EXPECT_TRUE(Host::resolveListIPv6("proxy.example.test", list));
  ASSERT_EQ(1, list.size());
  EXPECT_EQ(Host::IPv6, list[0].getType());
  // A failed lookup empties the list, so hosts from the previous call can't be mistaken for its
  // result.
  EXPECT_FALSE(Host::resolveListIPv4("nowhere.test", list));
  EXPECT_EQ(0, list.size());

  EXPECT_EQ(2, Host::lookupCache("proxy.example.test", list, SAL::HOST_FAMILY_IPV4));
  EXPECT_EQ(2, list.size());
  Host::addToCache("proxy.example.test", Host());  // Unknown: ignored
  // Still three: adding an Unknown host neither grew the entry nor replaced it.
  EXPECT_EQ(3, Host::lookupCache("proxy.example.test", list));
  Host::removeFromCache("proxy.example.test");
  EXPECT_EQ(0, Host::lookupCache("proxy.example.test", list));
  EXPECT_EQ(0, list.size());
}

// ---- value semantics -----------------------------------------------------------

TEST(HostValue, DefaultsAndValidity) {
  Host h;
  EXPECT_EQ(Host::Unknown, h.getType());
  EXPECT_TRUE(h.isEmpty());
  EXPECT_FALSE(h.isValid());
  EXPECT_EQ("", h.toString());

  // An all-zero address alone is not valid. With a port it becomes valid, as when listening on
  // every interface, but it is complete only when the address is set as well.
  Host zero(Host::IPv4);
  EXPECT_TRUE(zero.isEmpty());
  EXPECT_FALSE(zero.isValid());
  zero.setPort(5060);
  EXPECT_TRUE(zero.isValid());
  EXPECT_FALSE(zero.isComplete());

  Host full = v4("192.0.2.1:5060");
  EXPECT_TRUE(full.isComplete());
  EXPECT_FALSE(full.hasNoPort());
  // reset() clears address and port but keeps the type, so the host stays IPv4 instead of going
  // back to Unknown.
  full.reset();
  EXPECT_EQ(Host::IPv4, full.getType());
  EXPECT_TRUE(full.isEmpty());
  EXPECT_TRUE(full.hasNoPort());
}

TEST(HostValue, EqualityLooksAtTheTypedAddressOnly) {
  Host a(Host::IPv4), b(Host::IPv4);
  // The address is passed in network byte order, hence htonl; 0xC0000201 is 192.0.2.1.
  a.setIPv4(htonl(0xC0000201), 5060);
  b.setIPv4(htonl(0xC0000201), 5060);
  // Scribble into b's IPv6 field through a detour: set IPv6, then IPv4 back.
  Host c;
  const uint8_t junk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  c.setIPv6(junk);
  c.setIPv4(htonl(0xC0000201), 5060);  // IPv6 bytes stay behind
  // Host c carries leftover IPv6 bytes that a never had. Equality and hash must both ignore them,
  // or equal hosts would land in different places of a map.
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), c.hash());
  EXPECT_TRUE(a == b);
  b.setPort(5061);
  EXPECT_FALSE(a == b);
  // isSameAddress leaves the port out, so 5060 and 5061 differ for == and < but not here.
  EXPECT_TRUE(a.isSameAddress(b));
  EXPECT_TRUE(a < b);

  Host u1, u2;
  EXPECT_EQ(u1, u2);
  // The port counts even for Unknown hosts, so two of them are equal only while their ports match.
  u2.setPort(1);
  EXPECT_NE(u1, u2);
  EXPECT_EQ(0u, u1.hash());

  Host v6a = v4("[2001:db8::1]:5060");
  Host v6b = v4("[2001:db8::2]:5060");
  EXPECT_TRUE(a < v6a);  // by type first
  EXPECT_NE(v6a, v6b);
  EXPECT_FALSE(v6a.isSameAddress(a));

  Host copy;
  // copyAddress must take the address and leave the target's port, so 99 stays in place of 5060.
  copy.setPort(99);
  copy.copyAddress(v6a);
  EXPECT_EQ(99, copy.getPort());
  EXPECT_TRUE(copy.isSameAddress(v6a));

  const Host list[] = {a, v6a, v6b};
  EXPECT_TRUE(Host::contains(list, 3, v6b));
  // The count bounds the search: v6b sits at index 2, so a search of two entries must miss it.
  EXPECT_FALSE(Host::contains(list, 2, v6b));
}

TEST(HostValue, HashFormula) {
  Host a = v4("1.2.3.4:5060");
  uint32_t word;
  // Copies the stored bytes instead of building the number, so the expected value holds for either
  // byte order. Port 5060 is 0x13C4 and its low 16 bits inverted are 0xEC3B, giving 0x13C4EC3B to
  // be mixed with the address word.
  std::memcpy(&word, a.getIPv4(), 4);
  EXPECT_EQ(((5060u << 16) | (~5060u & 0xFFFF)) ^ word, a.hash());

  Host b = v4("[::1]:2");
  uint32_t h = (~2u & 0xFFFF) ^ (2u << 16);
  const uint8_t* bytes = b.getIPv6();
  // Each 16-bit word is repeated in both halves before mixing. For ::1 with port 2 the start value
  // is 0x0002FFFD; on a little-endian machine the last word reads 0x0100, so the result is
  // 0x0102FEFD.
  for (int i = 0; i < 16; i += 2) {
    uint16_t w;
    std::memcpy(&w, bytes + i, 2);
    h ^= uint32_t(w) | (uint32_t(w) << 16);
  }
  EXPECT_EQ(h, b.hash());
}

TEST(HostValue, WorksAsMapKey) {
  SAL::Map<Host, int> byHost;
  byHost[v4("192.0.2.1:5060")] = 1;
  byHost[v4("[2001:db8::1]:5060")] = 2;
  byHost[v4("192.0.2.1:5061")] = 3;
  EXPECT_EQ(3u, byHost.getCount());
  // Letter case in the text is gone once parsed, so this finds the second entry. The check is
  // fatal because the node is dereferenced next. The same address with port 5061 is a different
  // key and isn't found.
  ASSERT_NE(nullptr, byHost.findNode(v4("[2001:DB8::1]:5060")));
  EXPECT_EQ(2, byHost.findNode(v4("[2001:DB8::1]:5060"))->value);
  EXPECT_EQ(nullptr, byHost.findNode(v4("[2001:db8::1]:5061")));
}

// The rows sit on both sides of each boundary: second parts 16 and 31 are inside the 172 range, 15
// and 32 outside. Link-local fe80::1 does not count as private, and neither does an Unknown host.
TEST(HostValue, PrivateRanges) {
  const struct {
    const char* text;
    bool isPrivate;
  } cases[] = {
      {"10.1.2.3", true},      {"172.16.0.1", true}, {"172.31.255.1", true}, {"172.32.0.1", false},
      {"172.15.0.1", false},   {"192.168.1.1", true}, {"192.169.1.1", false}, {"8.8.8.8", false},
      {"fc00::1", true},       {"fd12::1", true},     {"fe80::1", false},     {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.isPrivate, v4(c.text).isPrivate()) << c.text;
  EXPECT_FALSE(Host().isPrivate());
}

// toString() brackets an IPv6 address only when a port follows, because the port's colon would
// otherwise be ambiguous. toUriHost() brackets it in both cases, and IPv4 is never bracketed here.
TEST(HostValue, TextForms) {
  Host v6 = v4("2001:db8::5");
  EXPECT_EQ("2001:db8::5", v6.toString());
  EXPECT_EQ("[2001:db8::5]", v6.toUriHost());
  v6.setPort(5060);
  EXPECT_EQ("[2001:db8::5]:5060", v6.toString());
  EXPECT_EQ("2001:db8::5", v6.toString(false));
  EXPECT_EQ("[2001:db8::5]", v6.toUriHost(false));
  EXPECT_EQ("[2001:db8::5]:5060", v6.toUriHost(true));
  EXPECT_EQ("5060", v6.portText());
  Host a = v4("192.0.2.9:80");
  EXPECT_EQ("192.0.2.9", a.toUriHost(false));
  EXPECT_EQ("192.0.2.9:80", a.toUriHost());
}

TEST(HostValue, TypeMismatchesAreReportedButCarryOn) {
  Host a = v4("[::1]");
  a.setIPv4(htonl(0x7F000001));  // reports, then sets
  EXPECT_EQ(Host::IPv4, a.getType());
  EXPECT_EQ("127.0.0.1", a.toString());
  EXPECT_NE(nullptr, a.getIPv6());  // reports, answers the bytes anyway
}

// ---- numeric conversions -------------------------------------------------------

TEST(InetConversions, Ntop6Forms) {
  // Covers the rules for "::": the longest zero run is shortened, so three zeros win over two in
  // "1:0:0:2:0:0:0:3", the first run wins a tie, and a single zero word is written out.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::1.2.3.4"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // first of two equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero word stays
      {"2001:0DB8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    uint8_t bytes[16];
    ASSERT_EQ(1, SAL::inet_pton6(c.in, bytes)) << c.in;
    // inet_ntop6 is given no buffer length, so the caller must supply enough room. Eight full
    // groups alone take 39 characters plus the terminator.
    char buffer[65];
    ASSERT_NE(nullptr, SAL::inet_ntop6(bytes, buffer));
    EXPECT_STREQ(c.out, buffer) << c.in;
    // The platform agrees with the parser.
    uint8_t platform[16];
    ASSERT_EQ(1, ::inet_pton(AF_INET6, c.in, platform)) << c.in;
    EXPECT_EQ(0, std::memcmp(bytes, platform, 16)) << c.in;
  }
}

TEST(InetConversions, Pton4AndNtop4) {
  uint8_t b[4];
  EXPECT_EQ(1, SAL::inet_pton4("255.0.10.1", b));
  EXPECT_EQ(255, b[0]);
  EXPECT_EQ(1, b[3]);
  // Blanks and tabs are accepted after the address but not before it, as the leading-space case
  // below shows.
  EXPECT_EQ(1, SAL::inet_pton4("1.2.3.4 \t", b));
  EXPECT_EQ(0, SAL::inet_pton4("1.2.3.4x", b));
  EXPECT_EQ(0, SAL::inet_pton4(" 1.2.3.4", b));
  EXPECT_EQ(0, SAL::inet_pton4("09.1.1.1", b));
  EXPECT_EQ(0, SAL::inet_pton4("1..2.3", b));
  char out[16];
  EXPECT_STREQ("255.0.10.1", SAL::inet_ntop4(reinterpret_cast<const uint8_t*>("\xff\x00\x0a\x01"), out, sizeof out));
  char small[8];
  EXPECT_EQ(nullptr, SAL::inet_ntop4(reinterpret_cast<const uint8_t*>("\xff\xff\xff\xff"), small, sizeof small));
  // An unsupported family answers -1, which keeps it apart from 0 for text that doesn't parse.
  EXPECT_EQ(-1, SAL::inet_pton(10, "1.2.3.4", b));
  EXPECT_EQ(1, SAL::inet_pton(SAL::HOST_FAMILY_IPV4, "1.2.3.4", b));
}

}  // namespace

namespace {

// Texts made of the characters the parser cares about, in every mix: no
// crash, no sanitizer report, and whatever parses prints back to an equal
// host.
TEST(HostParse, JunkMixesRoundTripOrFail) {
  const char alphabet[] = "0123456789abcdefABCDEF:.[] x%\t";
  uint32_t seed = 12345;
  // The second parse below runs without the numeric flag, so the resolver is removed to keep odd
  // text from causing a lookup.
  SAL::HostResolverFn previous = SAL::setHostResolver(nullptr);
  for (int n = 0; n < 20000; ++n) {
    char text[24];
    // Unsigned arithmetic wraps by definition, and the fixed seed makes a failing text repeatable.
    // The upper bits are used because the low bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    // Lengths run from 0 to 22, so the terminator lands at index 22 at the latest and fits in 24
    // bytes.
    const int len = int((seed >> 16) % 23);
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      text[i] = alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    text[len] = '\0';
    Host h;
    if (SAL::_parseHostPort(text, &h, 1, 0, SAL::HOST_FLAG_NUMERIC) == 1) {
      Host back;
      // The form with brackets and port is parsed back, so an IPv6 host keeps its port apart from
      // its last group.
      ASSERT_TRUE(back.set(h.toUriHost(true).c_str())) << text;
      EXPECT_EQ(h, back) << text;
    }
  }
  SAL::setHostResolver(previous);
}

}  // namespace
