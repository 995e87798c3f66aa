// The process-wide host cache: host name to addresses, each entry with its
// own lifetime.
#include "SAL/OS/DnsCache.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"

// Each operation turns the name into a lower-case key, settles the time where it needs one, and
// then works on the map under the lock. setCache replaces an entry's addresses, while addCache
// extends a current entry or starts an expired one afresh. isCurrent is the single expiry test,
// shared by addCache, retrieveCache and removeExpiredEntries. An expired entry stays in the map
// until one of the operations meets it or the cache is cleared.
SAL_LOG_CHANNEL(getCacheLog, "sal.dns.cache")

namespace SAL {

namespace {

// A private lower-case copy of the name; false for a null or empty name.
bool normalisedName(const char* name, aString& out) {
  if (!name || !*name) return false;
  out.assign(name);
  out.makeLower();
  return !out.isEmpty();
}

// Passing an explicit time lets a caller fix the clock; -1 is reserved and cannot be used as a
// real time.
inline int64_t resolveNow(int64_t now) { return now == -1 ? Time::currentTimeMs() : now; }

bool matchesFamily(const Host& host, int family) {
  switch (family) {
    case DnsCache::FAMILY_IPV4:
      return host.getType() == Host::IPv4;
    case DnsCache::FAMILY_IPV6:
      return host.getType() == Host::IPv6;
    // A code other than the two families counts as FAMILY_ANY, but a host of unknown type still
    // never matches.
    default:
      return host.getType() != Host::Unknown;
  }
}

}  // namespace

DnsCache::DnsCache() = default;
DnsCache::~DnsCache() = default;

DnsCache& DnsCache::instance() {
  // Never destroyed: a resolver's thread may still use it while the process
  // runs its exit-time destructors.
  static DnsCache* const s_instance = new DnsCache;
  return *s_instance;
}

bool DnsCache::isCurrent(const Entry& entry, int64_t now) {
  // The cast comes before the multiplication, since a large TTL times 1000 would overflow 32 bits.
  // The limit is inclusive: stored at 1000 with a TTL of 5, an entry is current at 6000 and
  // expired at 6001.
  return entry.storedTime + int64_t(entry.ttl) * 1000 >= now;
}

void DnsCache::setCache(const char* name, const Host* addresses, int count, uint32_t ttlSeconds, int64_t now) {
  aString key;
  if (!normalisedName(name, key)) return;
  now = resolveNow(now);
  Array<Host> list;
  // Null addresses or a list without usable hosts leave the list empty; the entry is then stored
  // with no addresses, and lookups return 0.
  for (int i = 0; addresses && i < count; ++i) {
    if (addresses[i].getType() == Host::Unknown || list.contains(addresses[i])) continue;
    list.add(addresses[i]);
  }
  MutexLock lock(m_lock);
  Entry& entry = m_entries[key];
  // The old addresses move into list, which was declared before the lock and so is freed after the
  // lock is released.
  entry.addresses.swap(list);
  entry.storedTime = now;
  entry.ttl = ttlSeconds;
  for (int i = 0; i < entry.addresses.size(); ++i) {
    SAL_LOG_DEBUG(getCacheLog, "host %s: [%d] addr %s ttl %u", key.c_str(), i,
                  entry.addresses[i].toString().c_str(), ttlSeconds);
  }
}

void DnsCache::addCache(const char* name, const Host& address, uint32_t ttlSeconds, int64_t now) {
  aString key;
  if (!normalisedName(name, key) || address.getType() == Host::Unknown) return;
  now = resolveNow(now);
  MutexLock lock(m_lock);
  Entry& entry = m_entries[key];
  // Addresses whose time ran out go with it: a new one must not restart
  // their lifetime (a host that moved would go on resolving to its old
  // address).
  if (!entry.addresses.isEmpty() && !isCurrent(entry, now)) entry.addresses.removeAll();
  // Time and TTL change only after the expiry test, which needs the old values. They cover the
  // whole entry: an address stored at 0 for 10 seconds, joined at 5000 by one with TTL 60, now
  // lasts until 65000 too.
  entry.storedTime = now;
  entry.ttl = ttlSeconds;
  SAL_LOG_DEBUG(getCacheLog, "host %s addr %s ttl %u", key.c_str(), address.toString().c_str(), ttlSeconds);
  if (!entry.addresses.contains(address)) entry.addresses.add(address);
}

int DnsCache::retrieveCache(const char* name, Host* out, int n, int family, int64_t now) {
  aString key;
  if (!normalisedName(name, key) || !out || n <= 0) return 0;
  now = resolveNow(now);
  MutexLock lock(m_lock);
  EntryMap::Node* node = m_entries.findNode(key);
  if (!node) return 0;
  if (!isCurrent(node->value, now)) {
    SAL_LOG_DEBUG(getCacheLog, "entry for host %s expired (TTL %u)", key.c_str(), node->value.ttl);
    m_entries.removeNode(node);
    return 0;
  }
  int count = 0;
  const Array<Host>& addresses = node->value.addresses;
  for (int i = 0; i < addresses.size() && count < n; ++i) {
    if (!matchesFamily(addresses[i], family)) continue;
    out[count] = addresses[i];
    ++count;
    SAL_LOG_DEBUG(getCacheLog, "Hit host %s => %d = %s", key.c_str(), count, addresses[i].toString().c_str());
  }
  // Zero can also mean that the entry is current but holds no address of the wanted family.
  return count;
}

int DnsCache::removeCache(const char* name) {
  aString key;
  if (!normalisedName(name, key)) return 0;
  MutexLock lock(m_lock);
  EntryMap::Node* node = m_entries.findNode(key);
  if (!node) return 0;
  const int count = node->value.addresses.size();
  m_entries.removeNode(node);
  SAL_LOG_DEBUG(getCacheLog, "removed entry for host %s", key.c_str());
  return count;
}

int DnsCache::removeExpiredEntries(int64_t now) {
  now = resolveNow(now);
  SAL_LOG_INFO(getCacheLog, "");
  MutexLock lock(m_lock);
  int removed = 0;
  EntryMap::Node* pos = m_entries.getStartPosition();
  while (pos) {
    if (isCurrent(pos->value, now)) {
      pos = m_entries.getNext(pos);
      continue;
    }
    SAL_LOG_DEBUG(getCacheLog, "entry for host %s expired (TTL %u)", pos->key.c_str(), pos->value.ttl);
    // This branch does not call getNext, so the loop relies on removeAt to move pos on to the
    // following entry.
    m_entries.removeAt(pos);
    ++removed;
  }
  return removed;
}

void DnsCache::clearCache() {
  SAL_LOG_DEBUG(getCacheLog, "");
  EntryMap old;  // freed after the lock is left
  {
    MutexLock lock(m_lock);
    // Swapping keeps the lock only for an exchange; other threads need not wait while the old
    // entries are destroyed.
    m_entries.swap(old);
  }
}

int DnsCache::getEntryCount() {
  MutexLock lock(m_lock);
  return int(m_entries.getCount());
}

}  // namespace SAL
