// The DNS record cache: per name server, the records of five types and the
// negative entries of questions answered without records.
#include "SAL/OS/DNSRecordCache.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"

SAL_LOG_CHANNEL(getCache2Log, "sal.dns.cache2")

namespace SAL {
namespace dns {

namespace {

inline int64_t resolveNow(int64_t now) { return now == -1 ? Time::currentTimeMs() : now; }

inline bool isCurrentRecord(const DnsRR& rr, int64_t now) { return rr.receiveTime + int64_t(rr.ttl) * 1000 >= now; }

bool containsNoCase(const Array<aString>& names, const aString& name) { return names.findNoCase(name) >= 0; }

// The question names and every name reached from them through the answer's
// CNAME records: the only owners whose records are kept.
void collectChain(const DnsMessage& message, Array<aString>& names) {
  for (int i = 0; i < message.questions.size(); ++i)
    if (!containsNoCase(names, message.questions[i].name)) names.add(message.questions[i].name);
  bool grown = true;
  while (grown) {
    grown = false;
    for (int i = 0; i < message.RRs.size(); ++i) {
      const DnsRR& rr = message.RRs[i];
      if (rr.type != DNS_T_CNAME || !rr.data || !containsNoCase(names, rr.name)) continue;
      const CNAMERData* c = static_cast<const CNAMERData*>(rr.data);
      if (c->canonicalName.isEmpty() || containsNoCase(names, c->canonicalName)) continue;
      names.add(c->canonicalName);
      grown = true;
    }
  }
}

}  // namespace

Cache::Cache() = default;
Cache::~Cache() = default;

Cache& Cache::instance() {
  static Cache s_instance;
  return s_instance;
}

int Cache::typeIndex(int32_t type) {
  switch (type) {
    case DNS_T_CNAME: return 0;
    case DNS_T_A: return 1;
    case DNS_T_AAAA: return 2;
    case DNS_T_SRV: return 3;
    case DNS_T_NAPTR: return 4;
    default: return -1;
  }
}

void Cache::store(const DnsMessage& message, const Host& server, int64_t now) {
  now = resolveNow(now);
  ServerCache fresh;
  // Only an answer (NOERROR) or NXDOMAIN tells that a name has no records of
  // the type: a server failure or a refusal leaves no negative entry (nor
  // replaces the question's records), so the question is asked again.
  const unsigned rcode = message.header.flags.rcode;
  const bool definite = rcode == 0 || rcode == 3;
  for (int i = 0; definite && i < message.questions.size(); ++i) {
    const DnsQuestion& q = message.questions[i];
    const int t = typeIndex(q.type);
    if (t < 0 || q.name.isEmpty()) continue;
    Entry& e = fresh.maps[t][q.name];
    e.storedTime = now;
    e.negativeLifetime = kNegativeLifetime;
  }
  Array<aString> chain;
  collectChain(message, chain);
  for (int i = 0; i < message.RRs.size(); ++i) {
    const DnsRR& rr = message.RRs[i];
    const int t = typeIndex(rr.type);
    if (t < 0 || !rr.data) continue;
    const int link = chain.findNoCase(rr.name);
    if (link < 0) {
      SAL_LOG_DEBUG(getCache2Log, "not caching type:%d '%s': not the question or its alias", rr.type,
                    rr.name.c_str());
      continue;
    }
    // Kept under the name as the question or the CNAME that led to it spells
    // it: a server may spell the owner otherwise (names match without case),
    // and its records must answer that question, not lie beside its negative
    // entry.
    Entry& e = fresh.maps[t][chain[link]];
    e.storedTime = now;
    e.negativeLifetime = 0;
    const int index = e.records.add(rr);
    if (index >= 0) {
      e.records[index].receiveTime = now;
      e.records[index].rawData = nullptr;  // the received buffer does not outlive the answer
    }
  }
  // A question answered through an alias got its records under the alias's
  // target, none under its own name: its entry is no negative answer, so
  // once the alias has run out (or for a type that a lookup does not follow
  // through an alias) the question is asked again.
  for (int i = 0; i < message.questions.size(); ++i) {
    const DnsQuestion& q = message.questions[i];
    const int t = typeIndex(q.type);
    if (t < 0 || q.name.isEmpty()) continue;
    for (int j = 0; j < message.RRs.size(); ++j) {
      const DnsRR& rr = message.RRs[j];
      if (rr.type != DNS_T_CNAME || !rr.data || rr.name.compareNoCase(q.name) != 0) continue;
      fresh.maps[t][q.name].negativeLifetime = 0;
      break;
    }
  }
  MutexLock lock(m_lock);
  ServerCache& target = m_servers[server];
  for (int t = 0; t < 5; ++t) {
    for (auto it = fresh.maps[t].begin(); it != fresh.maps[t].end(); ++it) {
      Entry& dst = target.maps[t][it->key];
      dst.records.swap(it->value.records);  // the old records leave with the fresh cache
      dst.storedTime = it->value.storedTime;
      dst.negativeLifetime = it->value.negativeLifetime;
    }
  }
}

bool Cache::lookup(DnsMessage& message, const Host& server, int64_t now) {
  now = resolveNow(now);
  MutexLock lock(m_lock);
  Map<Host, ServerCache>::Node* node = m_servers.findNode(server);
  if (!node) return false;
  ServerCache& sc = node->value;
  int appended = 0;
  for (int qi = 0; qi < message.questions.size(); ++qi) {
    const DnsQuestion& q = message.questions[qi];
    const int t = typeIndex(q.type);
    EntryMap::Node* en = t >= 0 ? sc.maps[t].findNode(q.name) : nullptr;
    Entry* e = en ? &en->value : nullptr;
    const Array<DnsRR>* candidates = nullptr;
    const DnsRR* alias = nullptr;
    bool negativeCheck = true;
    if (e && e->records.size() > 0) {
      candidates = &e->records;
      negativeCheck = false;
    } else if (q.type == DNS_T_A || q.type == DNS_T_AAAA) {
      EntryMap::Node* cn = sc.maps[0].findNode(q.name);
      if (cn && cn->value.records.size() > 0) {
        for (int i = 0; i < cn->value.records.size(); ++i) {
          if (isCurrentRecord(cn->value.records[i], now) && cn->value.records[i].data) {
            alias = &cn->value.records[i];
            break;
          }
        }
        if (alias) {
          const aString& target = static_cast<const CNAMERData*>(alias->data)->canonicalName;
          EntryMap::Node* tn = sc.maps[t].findNode(target);
          if (!tn || tn->value.records.size() == 0) return false;
          candidates = &tn->value.records;
          negativeCheck = false;
        }
      }
    }
    if (!negativeCheck) {
      int current = 0;
      for (int i = 0; i < candidates->size(); ++i)
        if (isCurrentRecord((*candidates)[i], now)) ++current;
      if (current == 0) return false;
      if (alias) {
        message.RRs.add(*alias);
        ++appended;
      }
      for (int i = 0; i < candidates->size(); ++i) {
        const DnsRR& rr = (*candidates)[i];
        if (!isCurrentRecord(rr, now)) continue;
        message.RRs.add(rr);
        ++appended;
        if (alias) {
          const int index = message.RRs.add(rr);
          if (index >= 0) message.RRs[index].name = q.name;
          ++appended;
        }
      }
      continue;
    }
    // Negative check: a current negative entry answers with no records.
    if (!e || e->negativeLifetime == 0 || e->storedTime + int64_t(e->negativeLifetime) * 1000 < now) return false;
  }
  message.header.nanswers = uint16_t(appended);
  message.header.nauth = 0;
  message.header.nother = 0;
  return true;
}

void Cache::clearCache() {
  SAL_LOG_INFO(getCache2Log, "");
  Map<Host, ServerCache> empty(17);
  {
    MutexLock lock(m_lock);
    m_servers.swap(empty);
  }
}

void Cache::dropExpired(int64_t now) {
  now = resolveNow(now);
  MutexLock lock(m_lock);
  for (auto server = m_servers.begin(); server != m_servers.end(); ++server) {
    for (EntryMap& map : server->value.maps) {
      Array<aString> gone;
      for (auto it = map.begin(); it != map.end(); ++it) {
        Entry& e = it->value;
        if (e.negativeLifetime != 0) {
          if (e.storedTime + int64_t(e.negativeLifetime) * 1000 < now) gone.add(it->key);
          continue;
        }
        for (int i = e.records.size() - 1; i >= 0; --i)
          if (!isCurrentRecord(e.records[i], now)) e.records.removeAt(i);
        if (e.records.size() == 0) gone.add(it->key);
      }
      for (int i = 0; i < gone.size(); ++i) map.removeKey(gone[i]);
    }
  }
}

int Cache::getEntryCount(const Host& server) {
  MutexLock lock(m_lock);
  auto it = m_servers.find(server);
  if (it == m_servers.end()) return 0;
  int n = 0;
  for (const EntryMap& map : it->value.maps) n += int(map.getCount());
  return n;
}

int Cache::getServerCount() {
  MutexLock lock(m_lock);
  return int(m_servers.getCount());
}

}  // namespace dns
}  // namespace SAL
