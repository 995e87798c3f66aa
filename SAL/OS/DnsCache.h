#pragma once
// SAL::DnsCache: the process-wide host cache, host name to addresses. Fed by
// the host parser's synchronous lookups, by the A and AAAA records the DNS
// resolver receives and by callers that resolved addresses themselves; the
// resolver answers A and AAAA questions from it before it sends anything.
//
// Names are compared without case (lower-cased before every lookup and
// store). Each entry expires: it is current while its stored time plus its
// TTL in seconds is not earlier than now; an entry found expired on a lookup
// is removed. Every operation holds the cache's lock for its whole work; a
// null or empty name makes an operation do nothing and return 0.
//
// Times are milliseconds since 1970 (SAL::Time::currentTimeMs); -1 means now.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

class DnsCache {
 public:
  // Family codes of retrieveCache.
  enum Family : int { FAMILY_ANY = 0, FAMILY_IPV4 = 1, FAMILY_IPV6 = 2 };
  // TTL of entries stored without one (seconds).
  static constexpr uint32_t kDefaultTtl = 300;

  DnsCache();
  ~DnsCache();
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // The process-wide instance, made on first use, destroyed at exit.
  static DnsCache& instance();

  // The name's entry gets exactly these addresses (duplicates dropped),
  // stored now, living ttlSeconds.
  void setCache(const char* name, const Host* addresses, int count, uint32_t ttlSeconds = kDefaultTtl,
                int64_t now = -1);
  // Creates the entry when missing, restarts its lifetime and appends the
  // address unless an equal one is there.
  void addCache(const char* name, const Host& address, uint32_t ttlSeconds = kDefaultTtl, int64_t now = -1);
  // Copies, in stored order, up to n addresses of the family (Family) of a
  // current entry; `out` must have room for n. Returns the number copied.
  int retrieveCache(const char* name, Host* out, int n, int family, int64_t now = -1);
  // Removes the entry; returns the number of addresses it held.
  int removeCache(const char* name);
  // Removes every entry whose lifetime has run out; returns their number.
  int removeExpiredEntries(int64_t now = -1);
  // Empties the cache.
  void clearCache();
  // Number of entries (expired ones included until they are removed).
  int getEntryCount();

 private:
  struct Entry {
    SAL_RELOCATABLE(Entry)
    Array<Host> addresses;
    int64_t storedTime = 0;
    uint32_t ttl = 0;  // seconds
  };
  typedef Map<aString, Entry> EntryMap;

  static bool isCurrent(const Entry& entry, int64_t now);

  Mutex m_lock;
  EntryMap m_entries SAL_GUARDED_BY(m_lock);
};

}  // namespace SAL
