/*
 * Stores addresses under host names in a DNS cache and checks the counts and addresses that
 * lookups, removals and sweeps give back. Each test but the last builds its own cache; the last
 * works on the process-wide one and so empties it first. Passing times built on kT0 makes expiry
 * exact without waiting. TTLs are in seconds and times in milliseconds, so a TTL of 10 runs to kT0
 * + 10000.
 */
#include "SAL/OS/DnsCache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using SAL::DnsCache;
using SAL::Host;

namespace {

const int64_t kT0 = 1700000000000;  // a fixed "now" in milliseconds

TEST(DnsCache, AddKeepsOneCopyAndSetReplaces) {
  DnsCache cache;
  cache.addCache("pcscf.example.test", Host("192.0.2.1"), 60, kT0);
  cache.addCache("pcscf.example.test", Host("192.0.2.1"), 60, kT0);
  Host out[20];
  EXPECT_EQ(1, cache.retrieveCache("pcscf.example.test", out, 20, DnsCache::FAMILY_ANY, kT0));

  const Host two[] = {Host("192.0.2.2"), Host("192.0.2.3"), Host("192.0.2.2")};
  cache.setCache("pcscf.example.test", two, 3, 60, kT0);
  ASSERT_EQ(2, cache.retrieveCache("pcscf.example.test", out, 20, DnsCache::FAMILY_ANY, kT0));
  EXPECT_EQ("192.0.2.2", out[0].toString());
  EXPECT_EQ("192.0.2.3", out[1].toString());
  EXPECT_EQ(1, cache.getEntryCount());
}

TEST(DnsCache, FamilyFilterAndLimit) {
  DnsCache cache;
  const Host addrs[] = {Host("192.0.2.1"), Host("2001:db8::1"), Host("192.0.2.2")};
  cache.setCache("h.test", addrs, 3, 60, kT0);
  Host out[20];
  EXPECT_EQ(2, cache.retrieveCache("h.test", out, 20, DnsCache::FAMILY_IPV4, kT0));
  // The filter skips the IPv6 address without leaving a gap, so the third stored address comes out
  // at index 1.
  EXPECT_EQ("192.0.2.2", out[1].toString());
  EXPECT_EQ(1, cache.retrieveCache("h.test", out, 20, DnsCache::FAMILY_IPV6, kT0));
  EXPECT_EQ(Host::IPv6, out[0].getType());
  // Three addresses match, but the room given caps the result at 2.
  EXPECT_EQ(2, cache.retrieveCache("h.test", out, 2, DnsCache::FAMILY_ANY, kT0));
  EXPECT_EQ(0, cache.retrieveCache("h.test", out, 0, DnsCache::FAMILY_ANY, kT0));

  const Host v4only[] = {Host("192.0.2.1"), Host("192.0.2.2")};
  cache.setCache("v4.test", v4only, 2, 60, kT0);
  // A known name with no address of the wanted family gives 0, just as a missing name does.
  EXPECT_EQ(0, cache.retrieveCache("v4.test", out, 20, DnsCache::FAMILY_IPV6, kT0));
}

TEST(DnsCache, NamesIgnoreCaseAndNullNamesDoNothing) {
  DnsCache cache;
  cache.addCache("Proxy.Example.TEST", Host("198.51.100.1"), 60, kT0);
  Host out[4];
  EXPECT_EQ(1, cache.retrieveCache("proxy.example.test", out, 4, 0, kT0));
  EXPECT_EQ(1, cache.retrieveCache("PROXY.EXAMPLE.TEST", out, 4, 0, kT0));
  EXPECT_EQ(1, cache.getEntryCount());

  cache.addCache(nullptr, Host("198.51.100.1"), 60, kT0);
  cache.addCache("", Host("198.51.100.1"), 60, kT0);
  cache.addCache("unknown.test", Host(), 60, kT0);  // an Unknown host is not stored
  EXPECT_EQ(0, cache.retrieveCache(nullptr, out, 4, 0, kT0));
  EXPECT_EQ(0, cache.removeCache(""));
  EXPECT_EQ(1, cache.getEntryCount());
  EXPECT_EQ(0, cache.retrieveCache("missing.test", out, 4, 0, kT0));
}

TEST(DnsCache, EntriesExpireByTheirTtl) {
  DnsCache cache;
  cache.addCache("short.test", Host("192.0.2.1"), 10, kT0);
  cache.addCache("long.test", Host("192.0.2.2"), 3600, kT0);
  Host out[4];
  // Current up to and including stored time + TTL.
  EXPECT_EQ(1, cache.retrieveCache("short.test", out, 4, 0, kT0 + 10000));
  EXPECT_EQ(0, cache.removeExpiredEntries(kT0 + 10000));
  EXPECT_EQ(1, cache.removeExpiredEntries(kT0 + 10001));
  EXPECT_EQ(0, cache.retrieveCache("short.test", out, 4, 0, kT0 + 10001));
  EXPECT_EQ(1, cache.retrieveCache("long.test", out, 4, 0, kT0 + 10001));

  // An expired entry is dropped by the lookup that finds it.
  EXPECT_EQ(0, cache.retrieveCache("long.test", out, 4, 0, kT0 + 3600001));
  // short.test went in the sweep and long.test in the lookup above, so nothing is left.
  EXPECT_EQ(0, cache.getEntryCount());

  // Adding an address restarts the entry's lifetime.
  cache.addCache("renew.test", Host("192.0.2.3"), 10, kT0);
  cache.addCache("renew.test", Host("192.0.2.4"), 10, kT0 + 9000);
  // The second add at 9000 moves the end from 10000 to 19000 for both addresses, so the first is
  // still current at 15000.
  EXPECT_EQ(2, cache.retrieveCache("renew.test", out, 4, 0, kT0 + 15000));

  {
    // An address added once the entry has run out starts it afresh: the
    // addresses that ran out are not current again.
    DnsCache moved;
    moved.addCache("moved.test", Host("192.0.2.7"), 10, kT0);
    moved.addCache("moved.test", Host("192.0.2.8"), 10, kT0 + 10001);
    ASSERT_EQ(1, moved.retrieveCache("moved.test", out, 4, 0, kT0 + 10001));
    EXPECT_EQ("192.0.2.8", out[0].toString());
  }

  // TTL 0: current only in the millisecond it was stored.
  cache.addCache("zero.test", Host("192.0.2.5"), 0, kT0);
  EXPECT_EQ(1, cache.retrieveCache("zero.test", out, 4, 0, kT0));
  // This lookup also drops zero.test, which keeps the sweep below at a count of 1.
  EXPECT_EQ(0, cache.retrieveCache("zero.test", out, 4, 0, kT0 + 1));

  // The default TTL applies to entries stored with the real clock.
  cache.addCache("now.test", Host("192.0.2.6"));
  EXPECT_EQ(1, cache.retrieveCache("now.test", out, 4, 0));
  EXPECT_EQ(1, cache.removeExpiredEntries());  // renew.test, stored long ago
  EXPECT_EQ(1, cache.getEntryCount());
  EXPECT_EQ(1, cache.retrieveCache("now.test", out, 4, 0));
}

TEST(DnsCache, RemoveAndClear) {
  DnsCache cache;
  const Host addrs[] = {Host("192.0.2.1"), Host("192.0.2.2")};
  cache.setCache("a.test", addrs, 2, 60, kT0);
  cache.setCache("b.test", addrs, 1, 60, kT0);
  // The result counts addresses, not entries: one name with two addresses gives 2.
  EXPECT_EQ(2, cache.removeCache("A.test"));
  EXPECT_EQ(0, cache.removeCache("a.test"));
  EXPECT_EQ(1, cache.getEntryCount());
  cache.clearCache();
  EXPECT_EQ(0, cache.getEntryCount());
  cache.addCache("c.test", Host("192.0.2.1"), 60, kT0);  // usable after a clear
  EXPECT_EQ(1, cache.getEntryCount());
}

TEST(DnsCache, ConcurrentUse) {
  DnsCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      Host out[20];
      for (int i = 0; i < 500; ++i) {
        aString name;
        name.format("host%d.test", i % 17);
        Host h(Host::IPv4);
        // Gives each thread and turn its own address, so adds under a shared name do not collapse
        // into one copy.
        h.setIPv4(uint32_t(t * 1000 + i));
        cache.addCache(name.c_str(), h, 60);
        cache.retrieveCache(name.c_str(), out, 20, 0);
        if (i % 97 == 0) cache.removeExpiredEntries();
        if (i % 211 == 0) cache.clearCache();
      }
    });
  }
  // The threads hold the cache by reference, so they must end before it is counted or destroyed.
  for (auto& th : threads) th.join();
  // How the clears interleave with the adds decides the final count, so only the upper bound of 17
  // names (i % 17) can be checked.
  EXPECT_LE(cache.getEntryCount(), 17);
}

TEST(DnsCache, ProcessInstanceIsShared) {
  DnsCache::instance().clearCache();
  // Host's static calls work on the same instance: what this adds is found there, and
  // Host::clearCache empties it.
  Host::addToCache("shared.test", Host("203.0.113.7"));
  Host out[2];
  EXPECT_EQ(1, DnsCache::instance().retrieveCache("shared.test", out, 2, 0));
  Host::clearCache();
  EXPECT_EQ(0, DnsCache::instance().getEntryCount());
}

}  // namespace
