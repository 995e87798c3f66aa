#pragma once
// SAL::dns::Cache: the DNS record cache. For each name server, the records of
// five types (CNAME, A, AAAA, SRV, NAPTR) received from it, each with its
// receive time and TTL, plus negative entries (60 s) for questions that got
// no records. A question answered through a CNAME got its records under the
// alias's target: it leaves no negative entry, so it misses once the alias
// has run out. The resolver stores every matched answer in it and consults it
// for each server before sending a query to that server.
//
// Only the records that belong to the question are kept: those whose owner
// is the question name or a name reached from it through the answer's CNAME
// chain. Other records an answer carries (authority and additional data for
// unrelated names) are never cached, so one answer cannot plant records for
// names that were not asked for.
//
// Entries are keyed and looked up byte for byte; a record is keyed by the
// spelling of the question or of the CNAME target that its owner name
// matches without case. Times are milliseconds since 1970;
// -1 means now. Each operation holds the cache's lock for its whole work.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/DNSMessage.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"

namespace SAL {
namespace dns {

class Cache {
 public:
  // Seconds a question without records is answered negatively.
  static constexpr uint32_t kNegativeLifetime = 60;

  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The process-wide instance.
  static Cache& instance();

  // Stores the answer `message` received from `server`.
  void store(const DnsMessage& message, const Host& server, int64_t now = -1);
  // Answers every question of `message` from the records of `server`: on
  // success the message's RRs hold the cached records and header.nanswers
  // their number (0 for a negative answer).
  bool lookup(DnsMessage& message, const Host& server, int64_t now = -1);
  // Empties the cache.
  void clearCache();
  // Drops every record whose TTL has run out and every negative entry past
  // its lifetime; names left without records go.
  void dropExpired(int64_t now = -1);
  // Number of names cached for a server in all types (tests and diagnostics).
  int getEntryCount(const Host& server);
  // Number of servers with a cache (tests and diagnostics).
  int getServerCount();

  struct Entry {
    SAL_RELOCATABLE(Entry)
    Array<DnsRR> records;
    int64_t storedTime = 0;
    uint32_t negativeLifetime = 0;  // seconds
  };
  typedef Map<aString, Entry> EntryMap;
  // One map per cached type, in the order CNAME, A, AAAA, SRV, NAPTR.
  struct ServerCache {
    SAL_RELOCATABLE(ServerCache)
    ServerCache() {}
    EntryMap maps[5];
  };

  // Index of the type's map, -1 when the type is not cached.
  static int typeIndex(int32_t type);

 private:
  Mutex m_lock;
  Map<Host, ServerCache> m_servers SAL_GUARDED_BY(m_lock);
};

}  // namespace dns
}  // namespace SAL
