/*
 * Finds the SIP proxies of a domain through DNS in three stages: NAPTR gives SRV names, SRV gives
 * hosts with port and priority, and address queries give the hosts' addresses. runNextRequest
 * sends the queries of the current state and arms a retry timer; each answer goes to the handler
 * of that state, which moves on or finishes in completeDiscovery. Caller-supplied hints can
 * replace NAPTR or SRV answers that do not come. State changes happen under m_lock, while most
 * listener calls are queued as events and run after the lock is released.
 */
#include "SIP/Protocols/DomainDiscovery.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/DnsCache.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace SIP {

SAL_LOG_CHANNEL(getLog, "domain.discovery")

namespace {

const char* transportName(int transport) {
  switch (transport) {
    case 0: return "UDP";
    case 1: return "TCP";
    case 2: return "TLS";
    default: return "??";
  }
}

// Rejects an address of unknown type, and an empty one that has no port either; an empty address
// with a port passes.
bool usable(const SAL::Host& host) {
  return host.getType() != SAL::Host::Unknown && (!host.isEmpty() || host.getPort() != 0);
}

bool equalNoCase(const aString& a, const aString& b) { return a.compareNoCase(b) == 0; }

}  // namespace

// Matches the prefix only, so the domain may follow, as in "_sips._tcp.example.com", which gives
// 2. A name of another form gives -1, and reportProxies then leaves its hosts out.
int DomainDiscoveryImpl::transportOfSrvName(const aString& name) {
  if (name.startsWithNoCase("_sip._udp")) return 0;
  if (name.startsWithNoCase("_sip._tcp")) return 1;
  if (name.startsWithNoCase("_sips._tcp")) return 2;
  return -1;
}

DomainDiscoveryImpl::DomainDiscoveryImpl(SAL::TimerManager* timers) : m_timerManager(timers) {
  SAL_LOG_DEBUG(getLog, "@%p", static_cast<void*>(this));
}

DomainDiscoveryImpl::~DomainDiscoveryImpl() {
  SAL_LOG_DEBUG(getLog, "@%p", static_cast<void*>(this));
  if (m_timerManager) m_timerManager->cancel(m_retryTimer);
}

// The attempt count belongs to one state: entering a different state starts it at 0 again, while
// setting the same state keeps the count running.
void DomainDiscoveryImpl::setState(int state) {
  if (state != m_nState) m_nAttempt = 0;
  m_nState = state;
}

namespace {
// Makes `list` the collecting list while an entry point holds the lock.
template <class List>
class Collecting {
 public:
  // Remembers the previous list so that nested entry points restore it on the way out. Declare
  // this after the lock, so that the slot is put back while the lock is still held.
  Collecting(List*& slot, List& list) : m_slot(slot), m_saved(slot) { slot = &list; }
  ~Collecting() { m_slot = m_saved; }

 private:
  List*& m_slot;
  List* m_saved;
};
}  // namespace

// Call this without m_lock, so that a listener may call back into the discovery. In a nested entry
// point the events went to the outer call's list, so the local list is empty here and the outer
// call delivers them in order.
void DomainDiscoveryImpl::deliver(Events& events, SAL::SmartPtr<DomainDiscoveryListener> listener) {
  if (!listener) return;
  for (auto& event : events) event(listener.get());
  events.clear();
}

// Returns true when a discovery was started or one for the same domain is already running, and
// false for an empty domain or while another domain is being searched. The result itself comes
// through the listener, possibly before this returns.
bool DomainDiscoveryImpl::discoverProxies(const char* domain, const DnsHints* hints) {
  if (!domain || !*domain) {
    SAL_LOG_WARN(getLog, "Domain is empty!");
    return false;
  }
  // Holds a reference until delivery is over, since a listener may drop its own reference to this
  // object from within a callback.
  SAL::SmartPtr<DomainDiscoveryImpl> keep(this);
  Events events;
  SAL::SmartPtr<DomainDiscoveryListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    // When the resolver answers inside query, the entry points are re-entered on the same thread.
    // The inner call then appends to the list of the outer one instead of delivering under the
    // outer lock.
    Events& sink = m_collecting ? *m_collecting : events;
    Collecting collecting(m_collecting, sink);
    SAL_LOG_INFO(getLog, "%s", domain);
    if (m_nState != STATE_IDLE) {
      if (m_domain.compareNoCase(domain) == 0) {
        SAL_LOG_INFO(getLog, "Already in progress (state=%d)", m_nState);
        return true;
      }
      SAL_LOG_WARN(getLog, "Discovery in progress for a different NAPTR %s", m_domain.c_str());
      return false;
    }
    m_domain = domain;
    m_pendingSrvNames.removeAll();
    m_failedSrvNames.removeAll();
    m_hosts.removeAll();
    m_nProxyCount = 0;
    // Hints are kept per domain, so a later discovery of the same domain without hints still finds
    // the earlier ones.
    if (hints) m_hints[m_domain] = *hints;
    // Going through idle makes setState see a change, so the attempt count starts at 0.
    m_nState = STATE_IDLE;
    setState(STATE_NAPTR);
    // Taken before the first query: answers the resolver holds already can
    // complete the discovery within it, and completing drops the listener.
    listener = getHandler();
    runNextRequest(sink);
  }
  deliver(events, listener);
  return true;
}

// The mode is read when a proxy is queued, so a change does not alter proxies that are already
// queued or reported.
void DomainDiscoveryImpl::setTlsNameMode(int mode) {
  SAL::MutexLock lock(m_lock);
  m_nTlsNameMode = mode;
}

bool DomainDiscoveryImpl::isInProgress() {
  SAL::MutexLock lock(m_lock);
  return m_nState != STATE_IDLE;
}

// An entry point that has already taken its listener still delivers the events it gathered, even
// after this call.
void DomainDiscoveryImpl::stop() {
  SAL::MutexLock lock(m_lock);
  stopLocked();
}

// The caller holds m_lock. Events for the listener must be queued, and the listener taken by the
// entry point, before this drops the handler.
void DomainDiscoveryImpl::stopLocked() {
  setHandler(nullptr);
  if (m_timerManager) {
    m_timerManager->cancel(m_retryTimer);
    m_timerManager->removeAll(this);
  }
  // With the manager gone, runNextRequest arms no retry. This matters when an answer inside query
  // finishes the discovery and the outer runNextRequest then reaches its last line.
  m_timerManager.clear();
  m_nState = STATE_IDLE;
}

// Without a resolver nothing is sent, and the retry timer leads to the next try.
void DomainDiscoveryImpl::query(const aString& name, int32_t type) {
  SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance();
  if (resolver) resolver->query(name.c_str(), type, this, 0);
}

// The caller holds m_lock and has set m_collecting. One call is one try in the current state;
// sending the queries may already run the answer handlers and change the state before the call
// returns.
void DomainDiscoveryImpl::runNextRequest(Events& events) {
  SAL_LOG_INFO(getLog, "");
  ++m_nAttempt;
  // Tries 5 and 10 within a state make the resolver reset its name server before asking again.
  if (m_nAttempt % 5 == 0) {
    SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance();
    if (resolver) resolver->resetNameServer();
  }
  // From the NAPTR state the hints supply SRV names: the state becomes SRV, the count returns to
  // 0, no proxy exists yet, and the switch below queries those names at once. From the SRV state
  // they supply proxies, and the discovery ends here.
  if (m_nAttempt == 3 && useDnsHints(events) && m_nProxyCount > 0 && hasHandler()) {
    events.push_back([](DomainDiscoveryListener* l) { l->onProxyResolved(); });
    m_nState = STATE_IDLE;
    return;
  }
  // This is a notice in between and not the end: the queries go on until the eleventh try.
  if (m_nAttempt == 7) events.push_back([](DomainDiscoveryListener* l) { l->onResolveTimedOut(); });
  // The eleventh try sends no query and arms no timer. It only reports which stage ran out, and
  // onTimer then sees the count and stops.
  if (m_nAttempt >= 11) {
    int code = FAILURE_IDLE;
    if (m_nState == STATE_NAPTR) code = FAILURE_NAPTR_ATTEMPTS;
    if (m_nState == STATE_SRV) code = FAILURE_SRV_ATTEMPTS;
    if (m_nState == STATE_ADDRESSES) code = FAILURE_ADDRESS_ATTEMPTS;
    if (hasHandler()) events.push_back([code](DomainDiscoveryListener* l) { l->onResolveFailure(code); });
    // The listener is taken for delivery before stop drops it.
    return;
  }
  switch (m_nState) {
    case STATE_NAPTR:
      SAL_LOG_INFO(getLog, "Querying NAPTR for %s", m_domain.c_str());
      query(m_domain, 35);
      break;
    case STATE_SRV: {
      // A copy is needed because an answer arriving inside query removes its name from
      // m_pendingSrvNames. With names a and b, removing a during the loop would move b to index 0
      // and the loop would pass over it.
      const SAL::Array<aString> names(m_pendingSrvNames);
      for (int i = 0; i < names.size(); ++i) query(names[i], 33);
      break;
    }
    case STATE_ADDRESSES:
      for (int i = 0; i < m_hosts.size(); ++i) {
        // Status 2 means finished, with or without addresses. When two entries share a host name,
        // one answer finishes both, so the second needs no query.
        if (m_hosts[i].m_status == 2) continue;
        // Set before the query, because an answer arriving inside it sets 2, which must not be
        // overwritten.
        m_hosts[i].m_status = 1;
        query(m_hosts[i].m_host, 1);
      }
      break;
    default:
      break;
  }
  if (m_timerManager) m_timerManager->setTimer(kRetryMs, this, nullptr, m_retryTimer);
}

void DomainDiscoveryImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  if (!(m_retryTimer == timerName)) return;
  SAL::SmartPtr<DomainDiscoveryImpl> keep(this);
  Events events;
  SAL::SmartPtr<DomainDiscoveryListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    Events& sink = m_collecting ? *m_collecting : events;
    Collecting collecting(m_collecting, sink);
    // Taken first, because the queries may finish the discovery and drop the handler, and the
    // final event still has to reach it.
    listener = getHandler();
    runNextRequest(sink);
    if (m_nAttempt >= 11) stopLocked();
  }
  deliver(events, listener);
}

void DomainDiscoveryImpl::onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) {
  SAL::SmartPtr<DomainDiscoveryImpl> keep(this);
  Events events;
  SAL::SmartPtr<DomainDiscoveryListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    SAL_LOG_INFO(getLog, "");
    listener = getHandler();
    // Nobody is left to report to, so the discovery ends. With a listener present, an answer that
    // arrives in the idle state is ignored by the switch below.
    if (!listener) {
      stopLocked();
      return;
    }
    Events& sink = m_collecting ? *m_collecting : events;
    Collecting collecting(m_collecting, sink);
    const aString name = query ? query->getName() : aString();
    switch (m_nState) {
      case STATE_NAPTR: handleNaptr(results, sink); break;
      case STATE_SRV: handleSrv(name, results, sink); break;
      case STATE_ADDRESSES: handleAddresses(name, results, sink); break;
      default: break;
    }
  }
  deliver(events, listener);
}

// An address query that times out counts as an empty answer, so one silent host does not hold up
// the others. For NAPTR and SRV the state goes to idle and the listener is told at once.
void DomainDiscoveryImpl::onDNSQueryTimeout(SAL::DNSQuery* query) {
  const int32_t type = query ? query->getType() : 0;
  if (type == 1 || type == 28) {
    onDNSQueryResult(query, SAL::Array<SAL::DNSResult>());
    return;
  }
  SAL::SmartPtr<DomainDiscoveryImpl> keep(this);
  SAL::SmartPtr<DomainDiscoveryListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    SAL_LOG_INFO(getLog, "");
    listener = getHandler();
    m_nState = STATE_IDLE;
  }
  if (listener) listener->onResolveTimedOut();
}

// A failed address query finishes its host without new addresses. For NAPTR and SRV the failure is
// only logged, and the retry timer asks again.
void DomainDiscoveryImpl::onDNSQueryServerFailure(SAL::DNSQuery* query, int32_t code) {
  const int32_t type = query ? query->getType() : 0;
  if (type == 1 || type == 28) {
    onDNSQueryResult(query, SAL::Array<SAL::DNSResult>());
    return;
  }
  SAL_LOG_INFO(getLog, "rcode = %hu", uint16_t(code));
}

void DomainDiscoveryImpl::handleNaptr(const SAL::Array<SAL::DNSResult>& results, Events& events) {
  SAL_LOG_INFO(getLog, "");
  unsigned index = 0;
  for (int i = 0; i < results.size(); ++i) {
    const SAL::DNSResult& r = results[i];
    if (r.type != 35) continue;
    // Flag S says that the replacement is a name to look up as SRV, the only kind of NAPTR record
    // followed here.
    if (r.flag != 'S' && r.flag != 's') {
      SAL_LOG_WARN(getLog, "Wrong flag %c", r.flag ? r.flag : '-');
      continue;
    }
    if (!r.regexp.isEmpty()) {
      SAL_LOG_WARN(getLog, "Regex not supported");
      continue;
    }
    if (r.replacement.isEmpty()) {
      SAL_LOG_WARN(getLog, "Replacement is empty");
      continue;
    }
    SAL_LOG_INFO(getLog, "NAPTR result %u: %s", index++, r.replacement.c_str());
    m_pendingSrvNames.add(r.replacement);
  }
  if (SAL::ConfigurationStore::isExplicitlySet("DNS.NAPTR.Force")) {
    const aString forced = SAL::ConfigurationStore::getString("DNS.NAPTR.Force", "");
    // The setting replaces the names from DNS altogether, so an empty value leaves no name and
    // leads to the hints below.
    m_pendingSrvNames.removeAll();
    int start = 0;
    // For "a, b" the first pass takes "a" and sets start to 2; the second finds no comma, takes "
    // b", trims it and sets start to 5, past the length of 4. Empty pieces, as after a trailing
    // comma, are dropped.
    while (start <= forced.getLength()) {
      int comma = forced.find(',', start);
      if (comma < 0) comma = forced.getLength();
      aString name = forced.mid(start, comma - start);
      name.trimLeft(" ");
      name.trimRight(" ");
      if (!name.isEmpty()) m_pendingSrvNames.add(name);
      start = comma + 1;
    }
  }
  SAL_LOG_INFO(getLog, "NAPTR query returned %d results", m_pendingSrvNames.size());
  if (m_pendingSrvNames.size() == 0) {
    // An answer without names uses the hints at once. If there are none, the first two tries just
    // wait for the retry timer, and from the third on the discovery fails.
    if (!useDnsHints(events)) {
      if (m_nAttempt >= 3) {
        events.push_back([](DomainDiscoveryListener* l) { l->onResolveFailure(FAILURE_NO_SRV_NAME); });
        stopLocked();
      }
      return;
    }
    if (m_nState != STATE_SRV) return;
  }
  setState(STATE_SRV);
  runNextRequest(events);
}

void DomainDiscoveryImpl::handleSrv(const aString& name, const SAL::Array<SAL::DNSResult>& results, Events& events) {
  SAL_LOG_INFO(getLog, "");
  int pending = -1;
  for (int i = 0; i < m_pendingSrvNames.size(); ++i)
    if (equalNoCase(m_pendingSrvNames[i], name)) pending = i;
  // A name leaves the list with its first answer, so a repeated or late answer is ignored and
  // cannot add its hosts twice.
  if (pending < 0) {
    SAL_LOG_DEBUG(getLog, "%s not in pending srv list", name.c_str());
    return;
  }
  m_pendingSrvNames.removeAt(pending);
  // Names with an empty answer are remembered, because useDnsHints looks up fallback addresses by
  // them.
  if (results.size() == 0) m_failedSrvNames.add(name);
  bool anySrv = false;
  for (int i = 0; i < results.size(); ++i) {
    const SAL::DNSResult& r = results[i];
    // Each address lives by its record's TTL; one of TTL 0 (or handed over
    // by the host cache itself) is not stored again.
    if ((r.type == 1 || r.type == 28) && usable(r.address) && !r.name.isEmpty() && r.ttl > 0)
      SAL::DnsCache::instance().addCache(r.name.c_str(), r.address, r.ttl);
    if (r.type == 33) anySrv = true;
  }
  if (!anySrv) {
    SAL_LOG_WARN(getLog, "No SRV results for query %s", name.c_str());
  } else {
    for (int i = 0; i < results.size(); ++i) {
      const SAL::DNSResult& r = results[i];
      if (r.type != 33) {
        SAL_LOG_INFO(getLog, "DNS result %d/%d not an SRV result (type %d)", i + 1, results.size(), int(r.type));
        continue;
      }
      SAL_LOG_INFO(getLog, "DNS SRV result %d/%d; hostname %s:%d", i + 1, results.size(), r.name.c_str(), r.port);
      HostEntry entry;
      entry.m_host = r.name;
      entry.m_port = r.port;
      entry.m_transport = transportOfSrvName(name);
      // Priority in the high 16 bits, weight in the low: a weight never
      // carries into the next priority (RFC 2782 tries priorities in order).
      entry.m_order = uint32_t(r.priority) * 65536u + r.weight;
      SAL::Host numeric;
      // A target that is already a numeric address needs no address query and counts as finished.
      if (SAL::Host::isNumeric(r.name.c_str(), &numeric)) {
        numeric.setPort(r.port);
        entry.m_addresses.add(numeric);
        entry.m_status = 2;
        SAL_LOG_INFO(getLog, "%s resolved to %s", r.name.c_str(), numeric.toString().c_str());
      }
      m_hosts.add(entry);
    }
  }
  // Waits for the answers to all SRV names, so that the hosts of every transport are ranked
  // together.
  if (m_pendingSrvNames.size() > 0) return;
  const int waiting = completeDiscovery(events);
  if (waiting > 0) {
    SAL_LOG_INFO(getLog, "%d hosts still need to be resolved", waiting);
    setState(STATE_ADDRESSES);
    runNextRequest(events);
  } else {
    stopLocked();
  }
}

void DomainDiscoveryImpl::handleAddresses(const aString& name, const SAL::Array<SAL::DNSResult>& results,
                                          Events& events) {
  aString cname;
  SAL::Array<SAL::Host> collected;
  for (int i = 0; i < results.size(); ++i) {
    const SAL::DNSResult& r = results[i];
    if (r.type == 5) {
      // Address records for an alias carry the name of its target, so that name is accepted too.
      // This relies on the CNAME record coming before the address records it leads to.
      cname = r.name;
      continue;
    }
    if (r.type != 1 && r.type != 28) continue;
    if (!usable(r.address) || r.name.isEmpty()) continue;
    if (r.ttl > 0) SAL::DnsCache::instance().addCache(r.name.c_str(), r.address, r.ttl);
    if (equalNoCase(r.name, name) || (!cname.isEmpty() && equalNoCase(r.name, cname))) {
      SAL_LOG_INFO(getLog, "%s resolved to %s", name.c_str(), r.address.toString(false).c_str());
      collected.add(r.address);
    }
  }
  for (int i = 0; i < m_hosts.size(); ++i) {
    HostEntry& entry = m_hosts[i];
    if (!equalNoCase(entry.m_host, name)) continue;
    // Only a larger set replaces the addresses already held, so an empty or shorter answer to a
    // repeated query loses nothing.
    if (entry.m_addresses.size() < collected.size()) {
      entry.m_addresses.removeAll();
      for (int a = 0; a < collected.size(); ++a) {
        SAL::Host host = collected[a];
        // The port comes from the SRV record, so two entries with the same host name can share the
        // addresses and still keep their own ports.
        host.setPort(entry.m_port);
        entry.m_addresses.add(host);
      }
    }
    entry.m_status = 2;
  }
  if (completeDiscovery(events) == 0) stopLocked();
}

// Returns the number of hosts still waiting and does nothing else while there are some. At 0 it
// queues the proxies and the final event and sets the state to idle; the caller must then call
// stopLocked.
int DomainDiscoveryImpl::completeDiscovery(Events& events) {
  int waiting = 0;
  for (int i = 0; i < m_hosts.size(); ++i)
    if (m_hosts[i].m_status != 2) ++waiting;
  if (waiting > 0) return waiting;
  // Selection sort by the order key: lower priority first, then lower weight.
  SAL::Array<HostEntry> sorted(m_hosts);
  // For example, priority 10 with weight 5 has the key 655365 and comes before priority 11 with
  // weight 0, whose key is 720896.
  for (int i = 0; i < sorted.size(); ++i) {
    int best = i;
    for (int j = i + 1; j < sorted.size(); ++j)
      if (sorted[j].m_order < sorted[best].m_order) best = j;
    if (best != i) {
      HostEntry t = sorted[i];
      sorted[i] = sorted[best];
      sorted[best] = t;
    }
  }
  for (int i = 0; i < sorted.size(); ++i) {
    const HostEntry& entry = sorted[i];
    aString hosts;
    for (int a = 0; a < entry.m_addresses.size(); ++a) {
      if (a > 0) hosts.append(", ");
      hosts.append(entry.m_addresses[a].toString());
    }
    SAL_LOG_INFO(getLog, "prio#%d type:%s hostname:\"%s\" hosts:[%s] %s", i, transportName(entry.m_transport),
                 entry.m_host.c_str(), hosts.c_str(), entry.m_addresses.size() ? "OK" : "skipped (no hosts)");
    reportProxies(entry, events);
  }
  if (m_nProxyCount > 0)
    events.push_back([](DomainDiscoveryListener* l) { l->onProxyResolved(); });
  else
    events.push_back([](DomainDiscoveryListener* l) { l->onResolveFailure(FAILURE_NO_ADDRESS); });
  m_nState = STATE_IDLE;
  return 0;
}

// Queues one proxy per address, in the order of the entry's list. An entry without addresses adds
// none, which is how unresolved hosts drop out.
void DomainDiscoveryImpl::reportProxies(const HostEntry& entry, Events& events) {
  if (entry.m_transport < 0 || !hasHandler()) return;
  for (int a = 0; a < entry.m_addresses.size(); ++a) {
    const SAL::Host& address = entry.m_addresses[a];
    aString text("sip:");
    text.append(address.toString(address.getPort() != 0));
    if (entry.m_transport == 1) text.append(";transport=tcp");
    if (entry.m_transport == 2) text.append(";transport=tls");
    aString tlsName;
    if (entry.m_transport == 2) {
      // The name handed over for TLS is the address itself in mode 1, the SRV host name in mode 2,
      // and otherwise the domain being searched. For other transports it stays empty.
      if (m_nTlsNameMode == 1)
        tlsName = address.toString(false);
      else if (m_nTlsNameMode == 2)
        tlsName = entry.m_host;
      else
        tlsName = m_domain;
    }
    const int transport = entry.m_transport;
    // The index is given out when the proxy is queued, so it runs on across entries and follows
    // the ranking.
    const int index = m_nProxyCount++;
    const Uri uri(text);
    // Everything is captured by value, because the event runs after the lock is released, when the
    // entry may be gone.
    events.push_back([transport, uri, tlsName, index](DomainDiscoveryListener* l) {
      l->onProxyFound(transport, uri, tlsName, index);
    });
  }
}

// Returns true when the hints took the place of the answer for the current state, and false when
// the domain has none or DNS has already given something to work with.
bool DomainDiscoveryImpl::useDnsHints(Events& events) {
  SAL::NoCaseMap<DnsHints>::Node* node = m_hints.findNode(m_domain);
  if (!node) return false;
  DnsHints& hints = node->value;
  if (m_nState == STATE_NAPTR) {
    if (m_pendingSrvNames.size() > 0) return false;
    for (int i = 0; i < hints.srvNames.size(); ++i) m_pendingSrvNames.add(hints.srvNames[i]);
    SAL_LOG_INFO(getLog, "Added %d SRV names from fallback results", hints.srvNames.size());
    setState(STATE_SRV);
    return true;
  }
  if (m_nState == STATE_SRV) {
    if (m_hosts.size() > 0) return false;
    // Names still unanswered are given up and count as failed, so handleSrv ignores an answer that
    // comes for them later.
    for (int i = 0; i < m_pendingSrvNames.size(); ++i) m_failedSrvNames.add(m_pendingSrvNames[i]);
    m_pendingSrvNames.removeAll();
    int added = 0;
    for (int i = 0; i < m_failedSrvNames.size(); ++i) {
      SAL::Map<aString, SAL::Array<SAL::Host>>::Node* entry = hints.addresses.findNode(m_failedSrvNames[i]);
      if (!entry) return false;
      if (entry->value.size() == 0) continue;
      HostEntry host;
      host.m_transport = transportOfSrvName(m_failedSrvNames[i]);
      // No SRV host name is known here, so the text of the first address takes its place, and TLS
      // name mode 2 hands over that text.
      host.m_host = entry->value[0].toString(false);
      host.m_addresses = entry->value;
      const int before = m_nProxyCount;
      // These proxies are queued directly in the order of the failed names, without the sort in
      // completeDiscovery, since hints carry no priority.
      reportProxies(host, events);
      added += m_nProxyCount - before;
    }
    SAL_LOG_INFO(getLog, "Added %d proxies from fallback results", added);
    return true;
  }
  return false;
}

}  // namespace SIP
