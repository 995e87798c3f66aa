// The asynchronous DNS resolver: queries over UDP, matched answers, retries
// on the next server, the two caches, and the synchronous host lookup built
// on top of it.
#include "SAL/OS/DNSResolver.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SAL/Containers/List.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/DNSMessage.h"
#include "SAL/OS/DNSRecordCache.h"
#include "SAL/OS/DnsCache.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/Thread.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"

// Resolves DNS questions over UDP without blocking and offers a blocking host lookup on top. An
// attempt picks a server, tries the per-host cache and the per-server record cache, and otherwise
// enters the pending list and sends. A matching answer or a timeout takes the query off that list
// under one lock, so one of them settles the attempt. Empty results and failures move on to the
// next server before the callback is told. Locks are taken in the order handler, sockets,
// resolver, query, and callbacks run with the last three released.
SAL_LOG_CHANNEL(getDnsLog, "sal.dns")
SAL_LOG_CHANNEL(getImplLog, "sal.dns.impl")
SAL_LOG_CHANNEL(getQueryLog, "sal.dns.query")

namespace SAL {

namespace {

// onTimer tells the timers apart by these names. The timeout and remove names are matched as
// prefixes, while the close timer's name gets the resolver's address appended and is compared
// whole.
constexpr const char* kTimeoutTimer = "DNS_TIMEOUT";
constexpr const char* kRemoveTimer = "DNS_REMOVE";
constexpr const char* kCloseTimer = "CLOSE_DNS_SOCK";
// A documentation address (TEST-NET-3): the placeholder never leaves the
// process, it only marks the platform entry.
constexpr const char* kPlatformPlaceholder = "203.0.113.53";
// Delays in milliseconds: a reported query lets go of the resolver after 50, and the sockets close
// after 10 s without a pending query.
constexpr uint32_t kRemoveDelayMs = 50;
constexpr uint32_t kCloseDelayMs = 10000;

// These codes share the int32_t with the server's rcode, which is a four-bit value (0 to 15), so
// the large ones cannot collide with it. Zero is free for local use because an answer with rcode 0
// goes to callHandler and not to callFailure. It also reports a negative cache entry and a name
// that cannot be encoded.
enum : int32_t {
  kCodeTimeout = 65535,
  kCodeMalformed = 0,
  kCodeInvalidServer = 1001,
  kCodeSendFailure = 1002,
  kCodeInvalidEndpoint = 1003,
};

// A function-local static is built on first use, so the path and its lock also work when another
// static object's constructor asks for them.
Mutex& resolvConfLock() {
  static Mutex s_lock;
  return s_lock;
}
// Hands out a reference to the shared string: hold resvolConfLock() while reading or assigning it,
// and copy it before doing slower work.
std::string& resolvConfPath() {
  static std::string s_path = "/etc/resolv.conf";
  return s_path;
}

bool startsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, std::strlen(prefix)) == 0; }

// The host of a numeric text with an optional port; Unknown when it is not one.
Host parseNumericHost(const char* text) {
  // Stays default-constructed unless the parser reports exactly one host, so null, empty and
  // non-numeric texts all give the same result.
  Host host;
  if (!text || !*text) return host;
  Host out[1];
  if (_parseHostPort(text, out, 1, HOST_FAMILY_ANY, HOST_FLAG_NUMERIC) == 1) host = out[0];
  return host;
}

// Flattens a record into the fields that DNSResult has. Order and preference of a NAPTR record
// land in priority and weight. A type without a case, or a record without data, keeps just its
// type and TTL.
DNSResult toResult(const dns::DnsRR& rr) {
  DNSResult r;
  r.type = rr.type;
  r.ttl = rr.ttl;
  if (!rr.data) return r;
  switch (rr.type) {
    case dns::DNS_T_A:
      r.name = rr.name;
      r.address = static_cast<const dns::ARData*>(rr.data)->address;
      break;
    case dns::DNS_T_AAAA:
      r.name = rr.name;
      r.address = static_cast<const dns::AAAARData*>(rr.data)->address;
      break;
    case dns::DNS_T_CNAME:
      // The name is the alias's target, not its owner as for address records. isAddressOf depends
      // on this to recognise the addresses an alias leads to.
      r.name = static_cast<const dns::CNAMERData*>(rr.data)->canonicalName;
      break;
    case dns::DNS_T_NS:
      r.name = static_cast<const dns::NSRData*>(rr.data)->nameServer;
      break;
    case dns::DNS_T_MX: {
      const auto* mx = static_cast<const dns::MXRData*>(rr.data);
      r.priority = mx->preference;
      r.name = mx->exchange;
      break;
    }
    case dns::DNS_T_SRV: {
      const auto* srv = static_cast<const dns::SRVRData*>(rr.data);
      r.priority = srv->priority;
      r.weight = srv->weight;
      r.port = srv->port;
      r.name = srv->target;
      break;
    }
    case dns::DNS_T_NAPTR: {
      const auto* n = static_cast<const dns::NAPTRRData*>(rr.data);
      r.priority = n->order;
      r.weight = n->preference;
      r.flag = n->flags.isEmpty() ? 0 : n->flags[0];
      r.services = n->services;
      r.regexp = n->regexp;
      r.replacement = n->replacement;
      break;
    }
    default:
      break;
  }
  return r;
}

}  // namespace

// ---- NameServer ----

NameServer::NameServer(const char* text) {
  // A null text leaves the members at their defaults. Both prefixes are four characters long and
  // match without case; whatever follows must be a numeric host, with or without a port.
  if (!text) return;
  if (startsWithNoCase(text, "tcp:")) {
    transport = TransportTCP;
    text += 4;
  } else if (startsWithNoCase(text, "udp:")) {
    transport = TransportUDP;
    text += 4;
  }
  host = parseNumericHost(text);
}

NameServer NameServer::platform() {
  NameServer entry(kPlatformPlaceholder);
  entry.flags |= FLAG_PLATFORM;
  return entry;
}

aString NameServer::toString() const {
  aString text;
  if (transport == TransportTCP) text = "tcp:";
  else if (transport == TransportUDP) text = "udp:";
  text.append(host.toUriHost(true));
  if (isPlatform()) text.append(" (platform)");
  return text;
}

// ---- callback defaults ----

void DNSQueryCallback::onDNSQueryTimeout(DNSQuery* query) { onDNSQueryServerFailure(query, kCodeTimeout); }

// Turns a failure into an empty result and drops the code. A callback that overrides just
// onDNSQueryResult therefore still hears of failures and timeouts, which HostLookup relies on to
// count its two queries.
void DNSQueryCallback::onDNSQueryServerFailure(DNSQuery* query, int32_t code) {
  (void)code;
  Array<DNSResult> empty;
  onDNSQueryResult(query, empty);
}

// ---- DNSQuery ----

DNSQuery::DNSQuery(const char* name, int32_t type, uint32_t flags) : m_name(name ? name : ""), m_type(type), m_flags(flags) {}
DNSQuery::~DNSQuery() = default;

void DNSQuery::setTid(uint16_t tid) {
  const uint16_t old = m_tid.exchange(tid, std::memory_order_acq_rel);
  SAL_LOG_INFO(getDnsLog, "%p: %u => %u", static_cast<void*>(this), unsigned(old), unsigned(tid));
}

// The returned pointer points into `results` and is good only while that array lives unchanged.
const DNSResult* dns::getFirstRecord(const Array<DNSResult>& results, int32_t type) {
  for (int i = 0; i < results.size(); ++i)
    if (results[i].type == type) return &results[i];
  return nullptr;
}

// Tells the addresses of the asked name from others in the same answer. With a question for a, a
// CNAME result holding b and an address record owned by b, the address counts; a name server's
// address from the additional section does not. Any CNAME result vouches for its target, since
// DNSResult does not keep the alias's owner.
bool dns::isAddressOf(const DNSResult& record, const aString& name, const Array<DNSResult>& results) {
  if (record.type != DNS_T_A && record.type != DNS_T_AAAA) return false;
  if (record.name.compareNoCase(name) == 0) return true;
  // A CNAME's result holds its target: the alias chain's names.
  for (int i = 0; i < results.size(); ++i)
    if (results[i].type == DNS_T_CNAME && !results[i].name.isEmpty() && results[i].name.compareNoCase(record.name) == 0)
      return true;
  return false;
}

const DNSResult* dns::getFirstAddressOf(const Array<DNSResult>& results, int32_t type, const aString& name) {
  for (int i = 0; i < results.size(); ++i)
    if (results[i].type == type && isAddressOf(results[i], name, results)) return &results[i];
  return nullptr;
}

// ---- implementation classes ----

class DNSResolverImpl;

// One question through all its attempts. The same object is sent again with a new transaction id
// for each server tried, and it carries its callback, timers and place in the server list along.
class DNSQueryImpl : public DNSQuery, public TimerHandler {
 public:
  DNSQueryImpl(const char* name, int32_t type, DNSQueryCallback* callback, uint32_t flags)
      : DNSQuery(name, type, flags), m_callback(callback), m_timeoutToken(kTimeoutTimer), m_removeToken(kRemoveTimer) {}
  ~DNSQueryImpl() override {
    // An armed timer would later call onTimer on a destroyed object, so a query must have both
    // timers cancelled or run out before its last reference goes.
    if (m_timeoutToken.isArmed()) {
      SAL_LOG_ERROR(getQueryLog, "Timer token is still set, app will abort.");
      SAL_ASSERT_MSG(false, "!token.isSet()");
    }
    if (m_removeToken.isArmed()) {
      SAL_LOG_ERROR(getQueryLog, "Remove token is still set, app will abort.");
      SAL_ASSERT_MSG(false, "!removeToken.isSet()");
    }
  }

  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Takes the callback out (a query reports at most once).
  SmartPtr<DNSQueryCallback> takeCallback() {
    // The swap under the lock decides who reports: when two threads get here for the same query,
    // one receives the callback and the other null.
    MutexLock lock(m_lock);
    SmartPtr<DNSQueryCallback> cb;
    cb.swap(m_callback);
    return cb;
  }
  SmartPtr<DNSQueryCallback> peekCallback() {
    MutexLock lock(m_lock);
    return m_callback;
  }
  void setResolver(DNSResolverImpl* resolver);
  SmartPtr<DNSResolverImpl> getResolver();
  void setType(int32_t type) { m_type.store(type, std::memory_order_release); }

  Mutex m_lock;  // guards the fields below
  SmartPtr<DNSQueryCallback> m_callback;
  TimerToken m_timeoutToken;
  TimerToken m_removeToken;
  // Stays 0 until an attempt reaches a cache hit or the pending list. A sent attempt overwrites
  // it, so the logged time covers the latest request, not the whole query.
  int64_t m_startTime = 0;
  // Position in the resolver's list of the server last taken from it. A send without a given
  // server resets it to 0, and tryNextDnsServer moves it forward.
  int m_serverIndex = 0;
  // Further platform servers for a cellular query. They are used up from the head before the
  // resolver's own list is considered.
  List<NameServer> m_fallback;
  // A counted reference, so a query under way keeps its resolver alive. Together with the pending
  // list this forms a cycle, which the remove timer breaks after a report and
  // closeReopenSockets(false) breaks at shutdown.
  SmartPtr<DNSResolverImpl> m_resolver;
  Host m_sentTo;  // where the outstanding request went (guarded by the resolver's lock)
};

class DNSResolverImpl : public DNSResolver, public TimerHandler {
 public:
  class SocketHandler;

  DNSResolverImpl();
  ~DNSResolverImpl() override;

  bool query(const char* name, int32_t type, DNSQueryCallback* callback, uint32_t flags) override;
  void createQuery(SmartPtr<DNSQuery>& out, const char* name, DNSQueryCallback* callback, int32_t type,
                   uint32_t flags) override;
  // The cast relies on the query having come from createQuery, which builds a DNSQueryImpl.
  bool sendRequest(DNSQuery* query) override { return sendRequestTo(static_cast<DNSQueryImpl*>(query), nullptr); }
  void resetNameServer() override;
  void setNameServers(const Array<NameServer>& servers) override;
  void reopenSockets() override { closeReopenSockets(true, Host::IPv4); }
  void shutdown() override;
  Array<NameServer> getNameServers() override {
    MutexLock lock(m_lock);
    return m_servers;
  }
  int getPendingCount() override {
    MutexLock lock(m_lock);
    return m_pending.size();
  }

  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  bool sendRequestTo(DNSQueryImpl* query, const NameServer* given);
  void onSocketMessage(uint32_t event, UDPSocket* socket);
  int parseResponse(const uint8_t* buffer, int length, bool datagram, const Host& source);
  void callHandler(DNSQueryImpl* query, const Array<DNSResult>& results);
  void callFailure(DNSQueryImpl* query, int32_t code);
  bool tryNextDnsServer(DNSQueryImpl* query);
  bool checkDnsCache(DNSQueryImpl* query, const NameServer& server);
  void closeReopenSockets(bool reopen, Host::Type family);
  void openSockets(Host::Type family);
  // The handlers of sockets closed while the resolver goes on: let go of
  // without waiting, and kept until idle.
  void retireHandlers(SocketHandler* a, SocketHandler* b);
  void installList(const Array<NameServer>& servers);
  void finishFrame(DNSQueryImpl* query);
  SmartPtr<DNSQueryImpl> takePending(uint16_t tid, const Host* source, const dns::DnsMessage* message);
  SmartPtr<TimerManager> timers() {
    MutexLock lock(m_sockLock);
    return m_timers;
  }

 private:
  // Taken after m_sockLock and before a query's own lock wherever they nest; the opposite order
  // could deadlock with sendRequestTo or the idle close.
  Mutex m_lock;  // servers, pending list, counters
  List<SmartPtr<DNSQueryImpl>> m_pending;
  // True until setNameServers is first called. While it is true, resetNameServer reads the
  // platform's servers again; afterwards an empty list stays empty.
  std::atomic<bool> m_usePlatform{true};
  Array<NameServer> m_servers;

  Mutex m_sockLock;  // sockets, handlers, timer manager
  SmartPtr<UDPSocket> m_socket;
  SmartPtr<UDPSocket> m_cellSocket;
  SmartPtr<SocketHandler> m_handler;
  SmartPtr<SocketHandler> m_cellHandler;
  std::vector<SmartPtr<SocketHandler>> m_retired;  // let go of, maybe still reporting
  SmartPtr<TimerManager> m_timers;
  bool m_ownTimers = false;
  TimerToken m_closeToken;
  // Set before anything is torn down, so that openSockets and tryNextDnsServer refuse to start new
  // work from then on.
  std::atomic<bool> m_shutdown{false};
};

class DNSResolverImpl::SocketHandler : public SAL::SocketHandler {
 public:
  SocketHandler(DNSResolverImpl* resolver, UDPSocket* socket)
      : SAL::SocketHandler("DnsResolver"), m_resolver(resolver), m_socket(socket) {}
  void onMessage(SocketMessage& message) override {
    MutexLock lock(m_lock);
    // The pointer is read once into a local, because letGo may clear it at any moment without
    // taking m_lock. Holding m_lock through the whole call is what lets detach wait for the event
    // and isIdle notice it.
    if (DNSResolverImpl* resolver = m_resolver.load()) resolver->onSocketMessage(message.event, m_socket.get());
  }
  // Waits for a running event to finish, then never calls the resolver again.
  void detach() {
    MutexLock lock(m_lock);
    m_resolver.store(nullptr);
  }
  // Never calls the resolver again from the next event on, without waiting
  // for a running one (whose report may wait for the very caller that lets
  // go); the resolver keeps the handler until it is idle, and its shutdown
  // waits for it.
  void letGo() { m_resolver.store(nullptr); }
  // No event is running (on another thread).
  bool isIdle() {
    if (!m_lock.tryLock()) return false;
    m_lock.unlock();
    return true;
  }

 private:
  Mutex m_lock;
  std::atomic<DNSResolverImpl*> m_resolver;  // not counted: the resolver detaches before it goes
  SmartPtr<UDPSocket> m_socket;
};

void DNSQueryImpl::setResolver(DNSResolverImpl* resolver) {
  MutexLock lock(m_lock);
  m_resolver = resolver;
}

SmartPtr<DNSResolverImpl> DNSQueryImpl::getResolver() {
  MutexLock lock(m_lock);
  return m_resolver;
}

void DNSQueryImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  // This local reference keeps the resolver alive through the call. In the remove case it also
  // means that setResolver(nullptr) does not drop the last reference while the query's lock is
  // held; that happens on return.
  SmartPtr<DNSResolverImpl> resolver = getResolver();
  SAL_LOG_DEBUG(getQueryLog, "%s query:'%s' type:%d tid:%d query:%p callback:%p", timerName.c_str(), m_name.c_str(),
                getType(), int(getTid()), static_cast<void*>(this), static_cast<void*>(peekCallback().get()));
  if (timerName.startsWith(kRemoveTimer)) {
    // Reported and done: the query lets go of the resolver.
    setResolver(nullptr);
    return;
  }
  if (resolver) resolver->onTimer(timerId, arg, timerName);
}

// ---- resolver ----

DNSResolverImpl::DNSResolverImpl() : m_closeToken(aString::formatted("%s@%p", kCloseTimer, static_cast<void*>(this)).c_str(), true) {
  SAL_LOG_INFO(getImplLog, "%p", static_cast<void*>(this));
  Array<NameServer> placeholder;
  placeholder.add(NameServer::platform());
  installList(placeholder);
  // The timer manager is in place before openSockets registers the handlers, because socket events
  // may call into the resolver from then on.
  SmartPtr<TimerManager> tm = adopt(new TimerManager());
  {
    MutexLock lock(m_sockLock);
    m_timers = tm;
    m_ownTimers = true;
  }
  openSockets(Host::IPv4);
}

DNSResolverImpl::~DNSResolverImpl() {
  SAL_LOG_INFO(getImplLog, "%p", static_cast<void*>(this));
  shutdown();
}

void DNSResolverImpl::shutdown() {
  // The first caller does the work; a second call, such as the destructor's after an explicit
  // shutdown, returns at once.
  if (m_shutdown.exchange(true)) return;
  closeReopenSockets(false, Host::IPv4);
  SmartPtr<TimerManager> tm;
  bool own;
  {
    MutexLock lock(m_sockLock);
    // The manager is taken out under the lock but stopped after it is released, since the close
    // timer's handler and timers() need m_sockLock themselves.
    tm.swap(m_timers);
    own = m_ownTimers;
  }
  if (tm) {
    tm->cancel(m_closeToken);
    if (own) tm->quit();  // cancels the remaining query timers too
  }
  // Queries reported earlier may still hold the resolver through their
  // remove timer; with the timers gone, nothing else refers to it.
}

bool DNSResolverImpl::query(const char* name, int32_t type, DNSQueryCallback* callback, uint32_t flags) {
  SmartPtr<DNSQuery> q;
  createQuery(q, name, callback, type, flags);
  // The local reference ends with this function. A query that was sent lives on through the
  // pending list, and one that was answered from a cache has already reported by now.
  return sendRequest(q.get());
}

void DNSResolverImpl::createQuery(SmartPtr<DNSQuery>& out, const char* name, DNSQueryCallback* callback, int32_t type,
                                  uint32_t flags) {
  out = nullptr;
  DNSQueryImpl* q = new DNSQueryImpl(name, type, callback, flags);
  out.attach(q);
}

void DNSResolverImpl::resetNameServer() {
  if (m_usePlatform.load()) {
    Array<NameServer> placeholder;
    placeholder.add(NameServer::platform());
    installList(placeholder);
    return;
  }
  MutexLock lock(m_lock);
  if (m_servers.isEmpty()) SAL_LOG_ERROR(getImplLog, "No fixed nameservers; name resolution will fail");
}

void DNSResolverImpl::setNameServers(const Array<NameServer>& servers) {
  for (int i = 0; i < servers.size(); ++i)
    SAL_LOG_INFO(getImplLog, "%d/%d: %s", i + 1, servers.size(), servers[i].toString().c_str());
  if (m_usePlatform.exchange(false)) SAL_LOG_INFO(getImplLog, "Use platform nameservers %d => %d", 1, 0);
  installList(servers);
}

// Replaces the server list, expanding a platform entry into the servers found at that moment. An
// empty input falls back to resetNameServer, which either passes a list of one placeholder, so the
// two do not call each other endlessly, or just logs. If the platform has no servers, the
// installed list is empty.
void DNSResolverImpl::installList(const Array<NameServer>& servers) {
  if (servers.isEmpty()) {
    {
      MutexLock lock(m_lock);
      m_servers.removeAll();
    }
    resetNameServer();
    return;
  }
  Array<NameServer> list;
  for (int i = 0; i < servers.size(); ++i) {
    const NameServer& entry = servers[i];
    if (entry.isPlatform()) {
      SAL_LOG_WARN(getImplLog, "No platform resolver, expanding to the platform nameservers");
      Array<Host> platform;
      getPlatformNameServers(platform, 0);
      for (int j = 0; j < platform.size(); ++j) {
        NameServer plain(platform[j]);
        if (plain.host.getPort() == 0) plain.host.setPort(53);
        list.add(plain);
        SAL_LOG_DEBUG(getImplLog, "Nameserver [%d] = %s", list.size(), plain.toString().c_str());
      }
      continue;
    }
    NameServer plain(entry.host);
    if (plain.host.getPort() == 0 && plain.host.getType() != Host::Unknown) plain.host.setPort(53);
    list.add(plain);
    SAL_LOG_DEBUG(getImplLog, "Nameserver [%d] = %s", list.size(), plain.toString().c_str());
  }
  // Reading the platform's file and building the list happen before the lock is taken, so a sender
  // sees the old list or the complete new one.
  MutexLock lock(m_lock);
  m_servers.swap(list);
}

// Runs one attempt. A null `given` starts at the head of the list, while a retry passes the server
// to ask. Cache hits and early failures call the callback from inside this function, on the
// caller's thread, so no resolver lock may be held around a call.
bool DNSResolverImpl::sendRequestTo(DNSQueryImpl* query, const NameServer* given) {
  SmartPtr<TimerManager> tm = timers();
  if (!tm) SAL_LOG_WARN(getImplLog, "No timer manager");
  if (!query) return false;
  query->setResolver(this);

  // Server choice.
  NameServer server;
  if (!given) {
    MutexLock lock(m_lock);
    {
      MutexLock qlock(query->m_lock);
      query->m_serverIndex = 0;
    }
    if (!m_servers.isEmpty()) server = m_servers[0];
  } else {
    if (!given->isValid()) return false;
    server = *given;
  }

  // Transaction id: unpredictable, never 0.
  uint16_t tid = 0;
  // Zero is drawn again because setTid's callers treat it as no valid id. Each attempt gets a
  // fresh id, so a late answer or timer of an earlier attempt does not match the new one.
  while (tid == 0) {
    if (!Math::randomBytes(&tid, sizeof tid)) tid = uint16_t(Math::random32());
  }
  query->setTid(tid);

  const bool cellular = (query->getFlags() & DNSQuery::FLAG_CELLULAR) != 0;
  NameServer target = server;
  // A first cellular attempt replaces the list's head by the first platform server and keeps the
  // others as fallbacks. With three platform servers, number 0 is asked now and 1 and 2 wait in
  // m_fallback. A retry already comes with its server, so it leaves the fallbacks as they are.
  if (cellular) {
    if (!given) {
      Array<Host> platform;
      if (!getPlatformNameServers(platform, query->getFlags()) || platform.isEmpty()) {
        SAL_LOG_WARN(getImplLog, "No cellular nameserver");
      } else {
        target = NameServer(platform[0]);
        SAL_LOG_DEBUG(getImplLog, "Using server %s", target.toString().c_str());
        MutexLock qlock(query->m_lock);
        query->m_fallback.removeAll();
        for (int i = 1; i < platform.size(); ++i) {
          query->m_fallback.addTail(NameServer(platform[i]));
          SAL_LOG_DEBUG(getImplLog, "Using server %s as a fallback", NameServer(platform[i]).toString().c_str());
        }
      }
    } else {
      SAL_LOG_DEBUG(getImplLog, "Using next server '%s'", target.toString().c_str());
    }
  }

  // Host cache.
  const int32_t type = query->getType();
  if (type == dns::DNS_T_A || type == dns::DNS_T_AAAA) {
    Host cached[Host::kMaxHosts];
    const int n = DnsCache::instance().retrieveCache(query->getName().c_str(), cached, Host::kMaxHosts,
                                                      DnsCache::FAMILY_ANY);
    Array<DNSResult> results;
    for (int i = 0; i < n; ++i) {
      // An AAAA question accepts IPv6 addresses only. An A question accepts both families, and the
      // result's type follows the address, so its callback may receive AAAA results.
      if (type == dns::DNS_T_AAAA && cached[i].getType() != Host::IPv6) continue;
      DNSResult r;
      r.type = cached[i].getType() == Host::IPv4 ? dns::DNS_T_A : dns::DNS_T_AAAA;
      r.address = cached[i];
      r.name = query->getName();
      results.add(r);
    }
    if (!results.isEmpty()) {
      SAL_LOG_DEBUG(getImplLog, "Found %d results in cache", results.size());
      for (int i = 0; i < results.size(); ++i)
        SAL_LOG_DEBUG(getImplLog, "    %d: %s", i, results[i].address.toString().c_str());
      {
        MutexLock qlock(query->m_lock);
        query->m_startTime = Time::currentTimeMs();
      }
      callHandler(query, results);
      if (tm) tm->cancel(query->m_removeToken);
      return true;
    }
  }

  // callFailure does not report straight away: it first looks for another server, which may send
  // this same query again before returning here.
  if (!target.isValid()) {
    SAL_LOG_WARN(getImplLog, "Nameserver is not valid, resetting");
    callFailure(query, kCodeInvalidServer);
    SAL_LOG_WARN(getImplLog, "Nameserver is still not valid, resetting");
    return true;
  }

  // Socket of the target's family.
  auto takeSocket = [this](bool cell) {
    MutexLock lock(m_sockLock);
    return cell ? m_cellSocket : m_socket;
  };
  SmartPtr<UDPSocket> socket = takeSocket(cellular);
  const Host::Type family = target.host.getType();
  // Both sockets have one address family at a time. A server of the other family makes the pair be
  // closed and opened anew. Queries waiting on the old sockets stay in the pending list, and their
  // timeouts move them on.
  if (!socket || !socket->isValid() || socket->getAddressType() != family) {
    SAL_LOG_DEBUG(getImplLog, "Socket null, not valid, or wrong address family");
    closeReopenSockets(true, family);
    socket = takeSocket(cellular);
    if (!socket || !socket->isValid() || socket->getAddressType() != family) {
      SAL_LOG_ERROR(getImplLog, "failed to create socket");
      return false;
    }
  }

  // An IPv6 server is asked for IPv6 addresses. The type changes before the record cache, the
  // request and the pending entry use it, because takePending compares the answer's question with
  // the query's current type.
  if (type == dns::DNS_T_A && family == Host::IPv6) query->setType(dns::DNS_T_AAAA);

  if (checkDnsCache(query, target)) return true;

  SAL_LOG_DEBUG(getImplLog, "sending query:'%s' type:%d tid:%d flags:%x query:%p callback:%p to server:'%s'",
                query->getName().c_str(), query->getType(), int(tid), query->getFlags(), static_cast<void*>(query),
                static_cast<void*>(query->peekCallback().get()), server.toString().c_str());

  if (!server.isValid()) {
    SAL_LOG_WARN(getImplLog, "Nameserver is not a valid endpoint, triggering failure immediately");
    callFailure(query, kCodeInvalidEndpoint);
    return true;
  }

  // A new request is about to need the sockets. The close timer may already be running at this
  // point, which is why its handler looks at the pending list again.
  if (tm) tm->cancel(m_closeToken);

  uint8_t request[dns::kDnsBufferSize];
  const int length = dns::buildRequest(tid, query->getName().c_str(), query->getType(), request, sizeof request);
  if (length <= 0) {
    // A name the encoder refuses never goes on the wire.
    SAL_LOG_WARN(getImplLog, "cannot encode query '%s'", query->getName().c_str());
    callFailure(query, kCodeMalformed);
    return true;
  }

  // The timer is armed before the query is listed and sent, so whoever takes the query off the
  // list finds the timer there to cancel. Its argument is the transaction id, by which onTimer
  // finds the query again. A zero or negative setting counts as 5000 ms.
  if (tm) {
    const int32_t delay = ConfigurationStore::getInt("DNS.Timeout", 5000);
    tm->setTimer(uint32_t(delay > 0 ? delay : 5000), query, reinterpret_cast<void*>(uintptr_t(tid)),
                 query->m_timeoutToken);
    SAL_LOG_DEBUG(getImplLog, "Set %s timer %d for tid %u", query->m_timeoutToken.getName().c_str(), int(delay),
                  unsigned(tid));
  }
  bool stillOpen;
  {
    // Pending before the socket is looked at again, under the sockets' lock:
    // the idle close looks at the pending list under the same lock, so it
    // either closed the socket already (and took it from the resolver) or
    // leaves it open for the answer.
    MutexLock sockLock(m_sockLock);
    {
      MutexLock lock(m_lock);
      query->m_sentTo = target.host;
      m_pending.addHead(SmartPtr<DNSQueryImpl>(query));
    }
    // Compares with the socket chosen above: if the idle close or a reopening replaced it in
    // between, sending on the old one would fail or its answer would go unread.
    stillOpen = (cellular ? m_cellSocket : m_socket) == socket;
  }
  {
    MutexLock qlock(query->m_lock);
    query->m_startTime = Time::currentTimeMs();
  }
  if (!stillOpen) {
    SAL_LOG_DEBUG(getImplLog, "Socket closed for being idle meanwhile");
    socket = takeSocket(cellular);
    if (!socket || !socket->isValid() || socket->getAddressType() != family) {
      closeReopenSockets(true, family);
      socket = takeSocket(cellular);
    }
  }

  if (cellular && socket) {
    const bool bound = socket->bindToCellular();
    SAL_LOG_DEBUG(getImplLog, "bindToCellular()=%d", int(bound));
  }
  if (socket && socket->sendTo(target.host, request, length)) return true;

  // One more try on fresh sockets, as the old ones may have become unusable, for instance after a
  // network change. A cellular query that also fails there gets a last try on the default
  // interface.
  SAL_LOG_WARN(getImplLog, "UDP Send to %s on DNS socket failed; re-opening sockets", target.toString().c_str());
  closeReopenSockets(true, family);
  bool onCellular = false;
  if (cellular) {
    SmartPtr<UDPSocket> cell = takeSocket(true);
    if (cell && cell->bindToCellular()) {
      SAL_LOG_DEBUG(getImplLog, "Bound socket to cellular");
      socket = cell;
      onCellular = true;
    } else {
      SAL_LOG_WARN(getImplLog, "Failed to bind to cellular socket, using default interface");
      socket = takeSocket(false);
    }
  } else {
    socket = takeSocket(false);
  }
  if (socket && socket->sendTo(target.host, request, length)) return true;
  if (onCellular) {
    SAL_LOG_WARN(getImplLog, "UDP Send to %s on DNS socket failed again, trying on default interface",
                 target.toString().c_str());
    socket = takeSocket(false);
    if (socket && socket->sendTo(target.host, request, length)) {
      SAL_LOG_INFO(getImplLog, "Succeeded on default interface");
      return true;
    }
  } else {
    SAL_LOG_WARN(getImplLog, "UDP Send on DNS socket to %s failed again", target.toString().c_str());
  }

  // The reopening released the pending list; take the query out if it is still there.
  {
    MutexLock lock(m_lock);
    for (List<SmartPtr<DNSQueryImpl>>::Position pos = m_pending.getHeadPosition(); pos;) {
      List<SmartPtr<DNSQueryImpl>>::Position cur = pos;
      // Compares the object and not the id, and finds nothing if a timeout or an answer took the
      // query meanwhile.
      if (m_pending.getNext(pos).get() == query) {
        m_pending.removeAt(cur);
        break;
      }
    }
  }
  // May hand the query to the next server, yet false is returned either way: it tells that this
  // attempt was not sent, not that the query is over.
  callFailure(query, kCodeSendFailure);
  return false;
}

// Answers from the records that this very server sent earlier. True means the query was dealt with
// here and must not be sent to it; that includes a negative entry, after which another server may
// be asked.
bool DNSResolverImpl::checkDnsCache(DNSQueryImpl* query, const NameServer& server) {
  dns::DnsMessage message;
  message.setRequest(query->getTid(), query->getName().c_str(), query->getType());
  if (!dns::Cache::instance().lookup(message, server.host)) return false;
  SAL_LOG_DEBUG(getImplLog, "reusing cached dns data for queryType:%d '%s' (server: %s)", query->getType(),
                query->getName().c_str(), server.toString().c_str());
  {
    MutexLock qlock(query->m_lock);
    if (query->m_startTime == 0) query->m_startTime = Time::currentTimeMs();
  }
  // A hit without records is a remembered negative answer. It takes the failure path, so the next
  // server gets its chance, and if there is none the callback hears of code 0.
  if (message.RRs.isEmpty()) {
    callFailure(query, kCodeMalformed);
    return true;
  }
  Array<DNSResult> results;
  for (int i = 0; i < message.RRs.size(); ++i) results.add(toResult(message.RRs[i]));
  const int counted = int(message.header.nanswers) + message.header.nauth + message.header.nother;
  if (counted != message.RRs.size()) SAL_ASSERT_MSG(false, "num_answers == dns.RRs.size()");
  callHandler(query, results);
  return true;
}

SmartPtr<DNSQueryImpl> DNSResolverImpl::takePending(uint16_t tid, const Host* source,
                                                    const dns::DnsMessage* message) {
  // Removing the query under this lock makes an answer and a timeout exclude each other: the one
  // that finds it settles the attempt, the other gets null. Timers pass no source, since the id
  // they carry came from the resolver itself.
  MutexLock lock(m_lock);
  for (List<SmartPtr<DNSQueryImpl>>::Position pos = m_pending.getHeadPosition(); pos;) {
    List<SmartPtr<DNSQueryImpl>>::Position cur = pos;
    // This copy keeps the query alive once removeAt has dropped the list's reference.
    SmartPtr<DNSQueryImpl> q = m_pending.getNext(pos);
    // The null test also keeps g++ 12 from a false -Wstringop-overflow in release builds.
    if (q.isNull() || q->getTid() != tid) continue;
    if (source) {
      // Only the server the request went to may answer it, and only for the
      // question that was asked.
      if (!(q->m_sentTo == *source)) continue;
      // An answer without exactly one question matches nothing. The query then stays pending for a
      // proper answer or its timeout.
      if (!message || message->questions.size() != 1) continue;
      const dns::DnsQuestion& question = message->questions[0];
      if (question.type != q->getType() || question.qclass != dns::DNS_C_IN ||
          question.name.compareNoCase(q->getName()) != 0)
        continue;
    }
    m_pending.removeAt(cur);
    return q;
  }
  return SmartPtr<DNSQueryImpl>();
}

void DNSResolverImpl::onSocketMessage(uint32_t event, UDPSocket* socket) {
  SAL_LOG_DEBUG(getImplLog, "event %d, sock %p, tcpSock %p", int(event), static_cast<void*>(socket), nullptr);
  if (!socket) return;
  if (event == SOCKET_EVENT_READ) {
    uint8_t buffer[dns::kDnsBufferSize];
    // One read event may stand for several datagrams, so the socket is read until nothing is left.
    // The buffer is reused for each, so parseResponse must be done with it on return.
    for (;;) {
      Host sender;
      const int n = socket->receiveFrom(sender, buffer, sizeof buffer);
      if (n < 1) break;
      if (parseResponse(buffer, n, true, sender) != 1) SAL_LOG_WARN(getImplLog, "Failed to parse DNS packet");
    }
  } else if (event == SOCKET_EVENT_CLOSE) {
    SAL_LOG_INFO(getImplLog, "Got socket close event - closing and unregistering UDP socket");
    // Unregistered before it is closed. The resolver's own pointer stays as it is; sendRequestTo
    // tests isValid() before using a socket and reopens the pair when the test fails.
    SocketQueueManager::unregisterSocket(socket);
    socket->close();
  }
}

// Matches an answer to its query, feeds both caches and reports. It returns 1 for a decoded
// message, even one that belongs to no query, and 0 or -1 for a malformed one. The caches are
// filled before the callback runs, so a question asked from inside the callback can already use
// them.
int DNSResolverImpl::parseResponse(const uint8_t* buffer, int length, bool datagram, const Host& source) {
  dns::DnsMessage message;
  const int decoded = message.decode(buffer, length);
  if (decoded == 0 && !datagram) return 0;
  SmartPtr<TimerManager> tm = timers();
  if (!tm) SAL_LOG_DEBUG(getImplLog, "No timer manager");

  SmartPtr<DNSQueryImpl> query;
  // A DNS header has 12 bytes; anything shorter has no complete header to match with a query.
  if (length >= 12) {
    query = takePending(message.header.id, &source, &message);
    if (query && tm) {
      SAL_LOG_DEBUG(getImplLog, "Removing %s timer for query %p tid %u", query->m_timeoutToken.getName().c_str(),
                    static_cast<void*>(query.get()), unsigned(message.header.id));
      tm->cancel(query->m_timeoutToken);
    }
  }
  if (!query) {
    // Unknown id, another sender or another question: neither cached nor reported.
    SAL_LOG_INFO(getImplLog, "Could not find a query for tid %u from %s", unsigned(message.header.id), source.toString().c_str());
    return decoded < 0 ? -1 : (decoded == 0 ? 0 : 1);
  }
  // The query is already off the pending list and its timer is cancelled, so it must be failed
  // here or nothing would ever report it.
  if (decoded == 0) {
    callFailure(query.get(), kCodeMalformed);
    return 0;
  }
  // A response has the qr bit set and the reserved z bit clear. Other messages count as malformed
  // and send the query on to the next server.
  if (decoded < 0 || !message.header.flags.qr || message.header.flags.z) {
    if (decoded >= 0 && !message.header.flags.qr) SAL_LOG_DEBUG(getImplLog, "!dns.header.flags.qr");
    if (decoded >= 0 && message.header.flags.z) SAL_LOG_DEBUG(getImplLog, "dns.header.flags.z");
    callFailure(query.get(), kCodeMalformed);
    return -1;
  }
  if (message.header.flags.tc) SAL_LOG_INFO(getImplLog, "received truncated DNS reply");

  // The names that belong to the question: its name and its CNAME chain.
  Array<aString> chain;
  chain.add(query->getName());
  // Repeats until a pass adds nothing, because the CNAME records may come in any order. For
  // question a with records b to c, then a to b, the first pass adds b, the second adds c and the
  // third ends the loop. Skipping names already present also ends a circular chain.
  for (bool grown = true; grown;) {
    grown = false;
    for (int i = 0; i < message.RRs.size(); ++i) {
      const dns::DnsRR& rr = message.RRs[i];
      if (rr.type != dns::DNS_T_CNAME || !rr.data || chain.findNoCase(rr.name) < 0) continue;
      const aString& target = static_cast<const dns::CNAMERData*>(rr.data)->canonicalName;
      if (target.isEmpty() || chain.findNoCase(target) >= 0) continue;
      chain.add(target);
      grown = true;
    }
  }

  // Host cache: addresses of the chain, each living by its record's TTL. An
  // alias takes its target's IPv4 addresses for the shorter of its CNAME's
  // TTL and the TTL of the target's addresses in this answer.
  Array<aString> fed;           // names given IPv4 addresses by this answer
  Array<uint32_t> fedLifetime;  // the shortest TTL among them
  // Keeps the smallest TTL per name: addresses with 300 and 60 seconds leave 60, so an alias does
  // not outlive the first address to run out.
  const auto noteLifetime = [&fed, &fedLifetime](const aString& name, uint32_t ttl) {
    const int at = fed.findNoCase(name);
    if (at < 0) {
      fed.add(name);
      fedLifetime.add(ttl);
    } else if (ttl < fedLifetime[at]) {
      fedLifetime[at] = ttl;
    }
  };
  for (int i = 0; i < message.RRs.size(); ++i) {
    const dns::DnsRR& rr = message.RRs[i];
    if ((rr.type != dns::DNS_T_A && rr.type != dns::DNS_T_AAAA) || !rr.data) continue;
    if (chain.findNoCase(rr.name) < 0) continue;
    const Host& address = rr.type == dns::DNS_T_A ? static_cast<const dns::ARData*>(rr.data)->address
                                                  : static_cast<const dns::AAAARData*>(rr.data)->address;
    if (address.getType() == Host::Unknown) continue;
    DnsCache::instance().addCache(rr.name.c_str(), address, rr.ttl);
    if (rr.type == dns::DNS_T_A) noteLifetime(rr.name, rr.ttl);
  }
  // Walks backwards so that, in an answer listing its chain from the question outward, the far
  // aliases get their addresses first. With a to b (600 s), b to c (60 s) and an address of c (300
  // s), b gets the address for 60 s, and then a gets it from b for min(600, 60) = 60 s.
  for (int i = message.RRs.size() - 1; i >= 0; --i) {
    const dns::DnsRR& rr = message.RRs[i];
    if (rr.type != dns::DNS_T_CNAME || !rr.data || chain.findNoCase(rr.name) < 0) continue;
    const aString& target = static_cast<const dns::CNAMERData*>(rr.data)->canonicalName;
    Host found[Host::kMaxHosts];
    const int n = DnsCache::instance().retrieveCache(target.c_str(), found, Host::kMaxHosts, DnsCache::FAMILY_IPV4);
    uint32_t ttl = rr.ttl;
    const int at = fed.findNoCase(target);
    if (at >= 0 && fedLifetime[at] < ttl) ttl = fedLifetime[at];
    for (int j = 0; j < n; ++j) DnsCache::instance().addCache(rr.name.c_str(), found[j], ttl);
    if (n > 0) noteLifetime(rr.name, ttl);
  }

  // SRV through an alias: the SRV records of the alias (or of any alias
  // further down its chain) are reported under the name that was asked for,
  // and the question's CNAME itself is dropped.
  if (message.questions.size() == 1 && message.questions[0].type == dns::DNS_T_SRV) {
    const aString& asked = message.questions[0].name;
    int aliasIndex = -1;
    for (int i = 0; i < message.header.nanswers && i < message.RRs.size(); ++i) {
      const dns::DnsRR& rr = message.RRs[i];
      if (rr.type == dns::DNS_T_CNAME && rr.data && rr.name.compareNoCase(asked) == 0) {
        aliasIndex = i;
        break;
      }
    }
    if (aliasIndex >= 0) {
      for (int i = 0; i < message.header.nanswers && i < message.RRs.size(); ++i) {
        dns::DnsRR& rr = message.RRs[i];
        if (rr.type == dns::DNS_T_SRV && chain.findNoCase(rr.name) >= 0) rr.name = asked;
      }
      message.RRs.removeAt(aliasIndex);
      // Keeps the header in step with the array for the count check below: one CNAME and two SRV
      // records go from 3 to 2 in both.
      --message.header.nanswers;
    }
  }

  dns::Cache::instance().store(message, source);

  // With rcode 0 the records of all sections are reported, and an answer without any makes
  // callHandler try the next server. Other codes go to callFailure as they are, for example 3 for
  // a name that does not exist.
  if (message.header.flags.rcode == 0) {
    Array<DNSResult> results;
    for (int i = 0; i < message.RRs.size(); ++i) results.add(toResult(message.RRs[i]));
    const int counted = int(message.header.nanswers) + message.header.nauth + message.header.nother;
    if (counted != message.RRs.size()) SAL_ASSERT_MSG(false, "num_answers == dns.RRs.size()");
    callHandler(query.get(), results);
  } else {
    callFailure(query.get(), message.header.flags.rcode);
  }
  return 1;
}

// Steps shared by callHandler and callFailure once no retry was started.
void DNSResolverImpl::finishFrame(DNSQueryImpl* query) {
  SmartPtr<TimerManager> tm = timers();
  if (query) {
    if (!tm) {
      SAL_LOG_DEBUG(getImplLog, "No timer manager");
    } else {
      SAL_LOG_DEBUG(getImplLog, "Removing %s timer for query %p tid %u", query->m_timeoutToken.getName().c_str(),
                    static_cast<void*>(query), unsigned(query->getTid()));
      tm->cancel(query->m_timeoutToken);
      SAL_LOG_DEBUG(getImplLog, "Not trying next server, setting %s timer for query %p tid %u",
                    query->m_removeToken.getName().c_str(), static_cast<void*>(query), unsigned(query->getTid()));
      // Gives the query 50 ms before it drops its reference to the resolver, so that does not
      // happen in the middle of the call that is still using the resolver here.
      tm->setTimer(kRemoveDelayMs, query, reinterpret_cast<void*>(uintptr_t(query->getTid())), query->m_removeToken);
    }
  }
  // Setting the close timer again after later queries restarts the 10 s. A null query means that
  // just this step is wanted.
  if (tm && getPendingCount() == 0 && !m_shutdown.load()) tm->setTimer(kCloseDelayMs, this, nullptr, m_closeToken);
}

void DNSResolverImpl::callHandler(DNSQueryImpl* query, const Array<DNSResult>& results) {
  if (!query) {
    SAL_LOG_WARN(getImplLog, "Query is null");
    finishFrame(nullptr);
    return;
  }
  // Only looked at for now: if another server is tried, the callback must still be in the query.
  // It is taken out right before the report.
  SmartPtr<DNSQueryCallback> cb = query->peekCallback();
  if (!cb) {
    SAL_LOG_WARN(getImplLog, "Callback is null for query %p tid %d", static_cast<void*>(query), int(query->getTid()));
    finishFrame(query);
    return;
  }
  if (getImplLog(LOG_DEBUG)) {
    aString first;
    const int32_t type = query->getType();
    if (type == dns::DNS_T_A || type == dns::DNS_T_AAAA) {
      const DNSResult* r = dns::getFirstRecord(results, type);
      if (r) first = r->address.toString();
    }
    int64_t start;
    {
      MutexLock qlock(query->m_lock);
      start = query->m_startTime;
    }
    SAL_LOG_DEBUG(getImplLog, "dns query:%s%s%s results.size:%d, time: %lld ms callback %p", query->getName().c_str(),
                  first.isEmpty() ? "" : " => ", first.c_str(), results.size(),
                  static_cast<long long>(Time::currentTimeMs() - start), static_cast<void*>(cb.get()));
  }
  // An answer without records does not end the query while there is another server left. The last
  // server's empty answer is what reaches the callback.
  if (results.isEmpty()) {
    if (tryNextDnsServer(query)) {
      SAL_LOG_DEBUG(getImplLog, "Trying next server");
      // The retry may have ended inside the call, from a cache or by failing at once. With nothing
      // pending, the close timer then has to be set here.
      if (getPendingCount() == 0) finishFrame(nullptr);
      return;
    }
    cb = query->takeCallback();
    SAL_LOG_DEBUG(getImplLog, "Results == 0, and tryNextServer returned false, calling onDnsQueryResult");
  } else {
    cb = query->takeCallback();
    SAL_LOG_DEBUG(getImplLog, "Results:%d, calling onDnsQueryResult", results.size());
  }
  if (cb) cb->onDNSQueryResult(query, results);
  finishFrame(query);
}

// Counterpart of callHandler for timeouts, error codes and local failures, with the same order:
// try the next server, and only when none is left take the callback and report.
void DNSResolverImpl::callFailure(DNSQueryImpl* query, int32_t code) {
  if (!query) {
    SAL_LOG_WARN(getImplLog, "Query is null");
    finishFrame(nullptr);
    return;
  }
  SmartPtr<DNSQueryCallback> cb = query->peekCallback();
  if (!cb) {
    SAL_LOG_WARN(getImplLog, "Callback is null for query %p tid %d", static_cast<void*>(query), int(query->getTid()));
    finishFrame(query);
    return;
  }
  {
    int64_t start;
    {
      MutexLock qlock(query->m_lock);
      start = query->m_startTime;
    }
    SAL_LOG_DEBUG(getImplLog, "%s query:'%s' type:%d tid:%d rcode:%d time:%dms query:%p callback:%p",
                  code == kCodeTimeout ? "timed out" : "failed", query->getName().c_str(), query->getType(),
                  int(query->getTid()), int(code), int(Time::currentTimeMs() - start), static_cast<void*>(query),
                  static_cast<void*>(cb.get()));
  }
  if (tryNextDnsServer(query)) {
    SAL_LOG_DEBUG(getImplLog, "Trying next server");
    if (getPendingCount() == 0) finishFrame(nullptr);
    return;
  }
  cb = query->takeCallback();
  SAL_LOG_DEBUG(getImplLog, "Not trying next server; triggering %s",
                code == kCodeTimeout ? "onDNSQueryTimeout" : "onDNSQueryServerFailure");
  if (cb) {
    if (code == kCodeTimeout) cb->onDNSQueryTimeout(query);
    else cb->onDNSQueryServerFailure(query, code);
  }
  finishFrame(query);
}

// Picks the next server for a query: first the cellular fallbacks, then the entry after
// m_serverIndex. With three listed servers and index 0, the attempts go to 1 and 2, and at 3 the
// search ends with false. True says that a further attempt was started, not that it succeeded.
bool DNSResolverImpl::tryNextDnsServer(DNSQueryImpl* query) {
  if (m_shutdown.load()) return false;
  NameServer candidate;
  bool have = false;
  {
    MutexLock qlock(query->m_lock);
    if (!query->m_fallback.isEmpty()) {
      candidate = query->m_fallback.removeHead();
      have = true;
      SAL_LOG_DEBUG(getImplLog, "Using next DNS server for this query: %s", candidate.toString().c_str());
    }
  }
  bool fromList = false;
  int index = 0;
  if (!have || !candidate.isValid()) {
    MutexLock lock(m_lock);
    MutexLock qlock(query->m_lock);
    index = query->m_serverIndex + 1;
    if (index < m_servers.size()) {
      candidate = m_servers[index];
      have = true;
      fromList = true;
    } else {
      have = false;
    }
  }
  if (!have || !candidate.isValid()) {
    SAL_LOG_WARN(getImplLog, "Next DNS server is not valid");
    return false;
  }
  SAL_LOG_DEBUG(getImplLog, "Using DNS server %s", candidate.toString().c_str());
  // Every query moves along the list, cellular ones included, so a failing
  // server is never asked again by the same query.
  if (fromList) {
    // The position must be stored before sending: the new attempt can fail at once and come back
    // here, and with the old index it would pick the same server again without end.
    MutexLock qlock(query->m_lock);
    query->m_serverIndex = index;
  }
  sendRequestTo(query, &candidate);
  return true;
}

void DNSResolverImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  if (timerName == m_closeToken.getName()) {
    {
      SmartPtr<UDPSocket> a, b;
      SmartPtr<SocketHandler> ha, hb;
      {
        // Under the sockets' lock, under which a query enters the pending
        // list before it sends on the socket it took.
        MutexLock lock(m_sockLock);
        // A query may have been listed after this timer was set, or while it was firing; the
        // sockets then stay open for its answer.
        if (getPendingCount() != 0) return;
        a.swap(m_socket);
        b.swap(m_cellSocket);
        ha.swap(m_handler);
        hb.swap(m_cellHandler);
      }
      retireHandlers(ha.get(), hb.get());
      for (UDPSocket* s : {a.get(), b.get()}) {
        if (!s) continue;
        SocketQueueManager::unregisterSocket(s);
        s->close();
      }
    }
    return;
  }
  // The id travels as the timer's pointer-sized argument and is narrowed back to 16 bits here.
  const uint16_t tid = uint16_t(uintptr_t(arg));
  const bool isTimeout = timerName.startsWith(kTimeoutTimer);
  SmartPtr<DNSQueryImpl> query = takePending(tid, nullptr, nullptr);
  // The answer was quicker and took the query while the timer was already firing.
  if (!query) {
    SAL_LOG_ERROR(getImplLog, "Timeout for TID %u, but transaction not found", unsigned(tid));
    return;
  }
  if (isTimeout) {
    SAL_LOG_INFO(getImplLog, "Timeout for TID %u", unsigned(tid));
    callFailure(query.get(), kCodeTimeout);
  }
}

// Takes the sockets and handlers out under the lock and closes them outside it. With `reopen`,
// pending queries stay listed and a new pair is opened; without it, they are released silently and
// the running socket events are waited for.
void DNSResolverImpl::closeReopenSockets(bool reopen, Host::Type family) {
  SAL_LOG_INFO(getImplLog, "reopen:%d AddressType:%s", int(reopen), family == Host::IPv6 ? "IPv6" : "IPv4");
  SmartPtr<UDPSocket> a, b;
  SmartPtr<SocketHandler> ha, hb;
  SmartPtr<TimerManager> tm;
  {
    MutexLock lock(m_sockLock);
    a.swap(m_socket);
    b.swap(m_cellSocket);
    ha.swap(m_handler);
    hb.swap(m_cellHandler);
    tm = m_timers;
  }
  if (tm) tm->cancel(m_closeToken);
  else SAL_LOG_DEBUG(getImplLog, "No timer manager");
  if (!reopen) {
    List<SmartPtr<DNSQueryImpl>> released;
    {
      MutexLock lock(m_lock);
      // The list is emptied in one step, so cancelling timers and releasing queries happens
      // without the resolver's lock.
      released.swap(m_pending);
    }
    for (List<SmartPtr<DNSQueryImpl>>::Position pos = released.getHeadPosition(); pos;) {
      SmartPtr<DNSQueryImpl>& q = released.getNext(pos);
      if (tm) tm->cancel(q->m_timeoutToken);
      q->takeCallback();  // released without a report
      q->setResolver(nullptr);
    }
  }
  if (reopen) {
    retireHandlers(ha.get(), hb.get());
  } else {
    // Going away: every handler's running event ends before the resolver may.
    std::vector<SmartPtr<SocketHandler>> retired;
    {
      MutexLock lock(m_sockLock);
      retired.swap(m_retired);
    }
    // Waits for running events, which may themselves need m_sockLock; that is why the list was
    // moved out and the lock released first.
    for (SmartPtr<SocketHandler>& h : retired) h->detach();
    for (SocketHandler* h : {ha.get(), hb.get()})
      if (h) h->detach();
  }
  for (UDPSocket* s : {a.get(), b.get()}) {
    if (!s) continue;
    SocketQueueManager::unregisterSocket(s);
    s->close();
  }
  if (reopen) openSockets(family);
}

void DNSResolverImpl::retireHandlers(SocketHandler* a, SocketHandler* b) {
  std::vector<SmartPtr<SocketHandler>> idle;  // released after the lock is left
  MutexLock lock(m_sockLock);
  for (SocketHandler* h : {a, b}) {
    if (!h) continue;
    h->letGo();
    m_retired.emplace_back(h);
  }
  // Also tries the handlers left over from earlier calls. One whose event is still running stays
  // listed for the next call, or for shutdown, which detaches it.
  for (auto it = m_retired.begin(); it != m_retired.end();) {
    if ((*it)->isIdle()) {
      idle.push_back(std::move(*it));
      it = m_retired.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
}

void DNSResolverImpl::openSockets(Host::Type family) {
  // A reopening that overlaps with shutdown must not leave behind new sockets whose handlers point
  // to a resolver that is going away.
  if (m_shutdown.load()) return;
  if (family == Host::Unknown) family = Host::IPv4;
  SmartPtr<UDPSocket> sockets[2];
  SmartPtr<SocketHandler> handlers[2];
  // Index 0 is the default socket and index 1 the cellular one. If one cannot be created its place
  // stays null and the other is still installed; sendRequestTo checks for null.
  for (int i = 0; i < 2; ++i) {
    if (!UDPSocket::createInstance(sockets[i], family, true)) {
      SAL_LOG_ERROR(getImplLog, "failed to create socket");
      sockets[i] = nullptr;
      continue;
    }
    int receiveSize = 0, sendSize = 0;
    sockets[i]->getBufferSizes(receiveSize, sendSize);
    sockets[i]->setBufferSizes(65536, sendSize);
    SAL_LOG_INFO(getImplLog, "UDP listening socket created");
    handlers[i].attach(new SocketHandler(this, sockets[i].get()));
  }
  SmartPtr<UDPSocket> oldA, oldB;
  SmartPtr<SocketHandler> oldHa, oldHb;
  {
    MutexLock lock(m_sockLock);
    // Normally empty after closeReopenSockets, but another thread may have installed its own pair
    // in between. That pair is taken out here and closed below instead of being dropped while
    // registered.
    oldA.swap(m_socket);
    oldB.swap(m_cellSocket);
    oldHa.swap(m_handler);
    oldHb.swap(m_cellHandler);
    m_socket = sockets[0];
    m_cellSocket = sockets[1];
    m_handler = handlers[0];
    m_cellHandler = handlers[1];
  }
  retireHandlers(oldHa.get(), oldHb.get());
  for (UDPSocket* s : {oldA.get(), oldB.get()}) {
    if (!s) continue;
    SocketQueueManager::unregisterSocket(s);
    s->close();
  }
  // Registered last, when the members are set and the old pair is closed, so the first event finds
  // the resolver with its new sockets.
  for (int i = 0; i < 2; ++i)
    if (sockets[i]) SocketQueueManager::registerSocket(handlers[i].get(), sockets[i].get());
}

// ---- static operations ----

bool DNSResolver::getPlatformNameServers(Array<Host>& out, uint32_t flags) {
  SAL_LOG_INFO(getDnsLog, "0x%x", flags);
  out.removeAll();
  std::string path;
  {
    MutexLock lock(resolvConfLock());
    // Copied, so the lock is not held while the file is read.
    path = resolvConfPath();
  }
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    SAL_LOG_ERROR(getDnsLog, "cannot read %s", path.c_str());
    SAL_LOG_ERROR(getDnsLog, "No namservers configured");
    return false;
  }
  char line[512];
  while (std::fgets(line, sizeof line, file)) {
    char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // The keyword has ten letters and must be followed by a blank, so a longer word that begins
    // with it is skipped. Reading p[10] stays inside the line, as the ten matched characters leave
    // at least the terminator there.
    if (std::strncmp(p, "nameserver", 10) != 0 || (p[10] != ' ' && p[10] != '\t')) continue;
    p += 10;
    while (*p == ' ' || *p == '\t') ++p;
    char* end = p;
    while (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n' && *end != '#' && *end != ';') ++end;
    *end = 0;
    // A scoped IPv6 address ("fe80::1%eth0") is kept without its scope.
    if (char* percent = std::strchr(p, '%')) *percent = 0;
    const Host host = parseNumericHost(p);
    SAL_LOG_DEBUG(getDnsLog, "Dns server %s => %s", p, host.toString().c_str());
    if (host.getType() == Host::Unknown || (host.getPort() == 0 && host.isEmpty())) continue;
    out.add(host);
  }
  std::fclose(file);
  for (int i = 0; i < out.size(); ++i) {
    if (out[i].getPort() == 0) out[i].setPort(53);
    SAL_LOG_INFO(getDnsLog, "(0x%x): nameserver [%d/%d] %s", flags, i + 1, out.size(), out[i].toUriHost(true).c_str());
  }
  if (out.isEmpty()) SAL_LOG_ERROR(getDnsLog, "No namservers configured");
  return !out.isEmpty();
}

void DNSResolver::setResolvConfPath(const char* path) {
  MutexLock lock(resolvConfLock());
  // Null or an empty text restores the default path. Servers already installed stay; the new path
  // counts from the next time the platform's servers are read.
  resolvConfPath() = (path && *path) ? path : "/etc/resolv.conf";
}

void DNSResolver::clearCaches() {
  // Both have to go: sendRequestTo asks the host cache first and the record cache after it, so
  // either one alone could still answer old data.
  dns::Cache::instance().clearCache();
  DnsCache::instance().clearCache();
}

SmartPtr<DNSResolver> DNSResolver::create() {
  SmartPtr<DNSResolver> out = adopt(new DNSResolverImpl());
  return out;
}

namespace {

// Holds the process-wide resolver and shuts it down at exit, so its timer
// thread and sockets are gone before the rest of the process is torn down.
struct ResolverHolder {
  SmartPtr<DNSResolver> resolver;
  ~ResolverHolder() {
    // Needed because other holders may still have references at exit, in which case releasing this
    // one would not run the resolver's destructor.
    if (resolver) resolver->shutdown();
  }
};

}  // namespace

SmartPtr<DNSResolver> DNSResolver::getInstance() {
  // The language runs this initialisation once, even with several threads calling. The holder
  // comes before the hook, so the resolver exists by the time resolveHost can be called through
  // it.
  static ResolverHolder s_holder{create()};
  static const bool s_hooked = (installHostResolver(), true);
  (void)s_hooked;
  return s_holder.resolver;
}

void DNSResolver::installHostResolver() { setHostResolver(&DNSResolver::resolveHost); }

namespace {

// Collects the addresses of one synchronous lookup (A and AAAA queries).
class HostLookup : public DNSQueryCallback {
 public:
  void onDNSQueryResult(DNSQuery* query, const Array<DNSResult>& results) override {
    // The name's own addresses or its alias's: an answer may carry others
    // (a name server's address in its additional section).
    const aString name = query ? query->getName() : aString();
    MutexLock lock(m_lock);
    for (int i = 0; i < results.size(); ++i) {
      const DNSResult& r = results[i];
      if ((r.type != dns::DNS_T_A && r.type != dns::DNS_T_AAAA) || r.address.getType() == Host::Unknown) continue;
      if (!dns::isAddressOf(r, name, results)) continue;
      // Cached answers that go through an alias list each address twice, under the target and
      // under the asked name, and the two queries may overlap as well.
      if (!m_addresses.contains(r.address)) m_addresses.add(r.address);
      // Starts at kDefaultTtl and only goes down: the lookup lives as long as its shortest address
      // record, and no longer than the default.
      if (r.ttl < m_ttl) m_ttl = r.ttl;
    }
    // Counts reports, not addresses: a failed or empty query counts as well, so a name with IPv4
    // addresses only does not wait for the full time.
    if (++m_done >= 2) m_finished.set();
  }
  bool wait(uint32_t ms) { return m_finished.wait(ms); }
  void take(Array<Host>& out, uint32_t& ttl) {
    // After a wait that timed out, a late answer may still be adding addresses on another thread.
    MutexLock lock(m_lock);
    out = m_addresses;
    ttl = m_ttl;
  }

 private:
  Mutex m_lock;
  Event m_finished;
  int m_done = 0;
  Array<Host> m_addresses;
  uint32_t m_ttl = DnsCache::kDefaultTtl;
};

}  // namespace

// Asks for A and AAAA records side by side and blocks until both have reported or the time is up.
// It returns the number of addresses, and 0 also when it refuses to wait on the socket-queue
// thread.
int DNSResolver::resolveHost(const char* name, Array<Host>& out, uint32_t& ttlSeconds) {
  out.removeAll();
  if (!name || !*name) return 0;
  // Answers arrive on the socket-queue thread: waiting there would only
  // ever end in a time-out.
  SmartPtr<AbstractSocketQueue> queue = SocketQueueManager::peekDefault();
  if (auto* poll = dynamic_cast<SocketQueuePoll*>(queue.get()); poll && poll->isWorkerThread()) {
    SAL_LOG_WARN(getDnsLog, "not resolving %s on the socket-queue thread", name);
    return 0;
  }
  SmartPtr<DNSResolver> resolver = getInstance();
  // Counted and shared with both queries: if the wait ends early, their late reports still reach a
  // live object.
  SmartPtr<HostLookup> lookup = adopt(new HostLookup());
  resolver->query(name, dns::DNS_T_A, lookup.get(), 0);
  resolver->query(name, dns::DNS_T_AAAA, lookup.get(), 0);
  const int32_t timeout = ConfigurationStore::getInt("DNS.Timeout", 5000);
  const int servers = resolver->getNameServers().size();
  // Leaves time for every listed server to time out in turn, plus a second of margin: three
  // servers at 5000 ms give 16000 ms.
  const uint32_t waitMs = uint32_t((timeout > 0 ? timeout : 5000)) * uint32_t(servers > 0 ? servers : 1) + 1000;
  // The outcome of the wait is not looked at: when one query is still open, the addresses the
  // other one found are returned.
  lookup->wait(waitMs);
  lookup->take(out, ttlSeconds);
  return out.size();
}

}  // namespace SAL
