// The stack's transports, local address, proxies and proxy-name look-ups.
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/PerfTimer.h"
#include "SAL/OS/Socket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SipKeepAlive.h"
#include "SIP/Stack/SIPTransportTCP.h"
#include "SIP/Stack/SIPTransportUDP.h"
#include "SIP/Types/TransportUri.h"

// Binds the stack's UDP, TCP and TLS transports, works out the local address that goes with them,
// keeps the proxies and resolves proxy names. initializeTransport hands the bound transports to
// the transaction manager, and the later methods fetch them back from there. A proxy without a
// valid address is queued by setProxy or addProxy; performDnsLookups starts the queue, and an
// answer goes back through the same two methods with a numeric host. The local address, the
// proxies and the look-ups have a lock each, and the code here takes these three one after
// another, not nested. Stack events are raised after the lock is left.
SAL_LOG_CHANNEL(getStackLog, "sip.stack")

namespace SIP {

using SAL::ConfigurationStore;

namespace {
// The routing-table probe when no proxy is known (nothing is sent to it).
const char* const kProbeAddress = "198.51.100.1";

// The call's own result is not used, so whether a route was found shows only in the returned host;
// updateLocalAddressPrivate tests it with isValid.
SAL::Host routeTowards(const SAL::Host& remote) {
  SAL::Host local;
  SAL::winGetLocalAddress(local, remote, false);
  return local;
}

// The proxy URI's host as an address (a numeric host as it stands).
SAL::Host proxyAddress(const Uri& uri) {
  // Resolving is done on a copy, so the caller's URI stays as it was given.
  Uri copy(uri);
  SAL::Host host = copy.resolveHost();
  // The port is added only to a host that has an address type; an Unknown one is handed back as it
  // is.
  if (host.getType() != SAL::Host::Unknown) host.setPort(uri.getPort());
  return host;
}

// Decides in setProxy and addProxy whether a proxy is stored at once or queued for a look-up.
bool isEndpoint(const Uri& uri) { return proxyAddress(uri).isValid(); }
}  // namespace

// True once all three transports are bound in the same attempt. UDP and TCP share a port and TLS
// takes the next one: with port 5060 they get 5060, 5060 and 5061. With attempts below 1 nothing
// is tried and the transports are shut down again.
bool SIPStackImpl::initializeTransport(uint16_t port, int attempts, int set, int flags) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  SAL::Math::randomize();
  if (!transactions) return false;

  SAL::SmartPtr<SipKeepAlive> keepAlive;
  if (ConfigurationStore::getInt("SIP.KeepAlive", 0) != 0) {
    keepAlive = SipKeepAlive::create(this);
    SAL::SmartPtr<SipKeepAlive> previous;
    {
      SAL::MutexLock lock(m_identityLock);
      // The new keep-alive takes the old one's place under the lock, but the old one is told to
      // quit after the lock is left, so its shutdown work does not run under m_identityLock.
      previous = m_keepAlive;
      m_keepAlive = keepAlive;
    }
    if (previous) previous->quit();
  }

  SAL::SmartPtr<SIPTransport> udp, tcp, tls;
  if (m_transportFactory) {
    udp = m_transportFactory(m_transportFactoryContext, 0, flags);
    // Bit 0 of the flags tells the two stream transports apart: it is cleared for TCP and set for
    // TLS. Flags of 2 give 2 for UDP, 2 for TCP and 3 for TLS.
    tcp = m_transportFactory(m_transportFactoryContext, 1, flags & ~1);
    tls = m_transportFactory(m_transportFactoryContext, 2, flags | 1);
    for (SIPTransport* made : {udp.get(), tcp.get(), tls.get()}) {
      // The factory may return a transport that is not built on SIPTransportImpl, or null; the
      // cast gives null for both and they get no keep-alive. Null transports are turned away after
      // the branch.
      SIPTransportImpl* impl = dynamic_cast<SIPTransportImpl*>(made);
      if (impl && keepAlive) impl->setKeepAlive(keepAlive.get());
    }
  } else {
    SAL::AbstractSocketQueue* queue = m_socketQueue.get();
    SigCompManager* sigComp = m_sigCompManager.get();
    udp.attach(new SIPTransportUDP(queue, keepAlive.get(), sigComp, uint32_t(flags), m_pPacketTrace.get()));
    tcp.attach(new SIPTransportTCP(queue, keepAlive.get(), sigComp, uint32_t(flags & ~1), m_pPacketTrace.get()));
    tls.attach(new SIPTransportTCP(queue, keepAlive.get(), sigComp, uint32_t(flags | 1), m_pPacketTrace.get()));
  }
  if (!udp || !tcp || !tls) return false;

  SipUri proxy;
  {
    SAL::MutexLock lock(m_proxyLock);
    proxy = m_proxy;
  }
  // A host in square brackets is an IPv6 literal; anything else, a name or an empty host included,
  // binds IPv4.
  const SAL::Host::Type family = proxy.getHost().startsWithNoCase("[") ? SAL::Host::IPv6 : SAL::Host::IPv4;
  SAL::Host bind(family);
  {
    SAL::MutexLock lock(m_addressLock);
    // A forced address survives a new initialization. A detected one is cleared, as
    // updateLocalAddress finds it again after the bind.
    if (!m_bLocalAddressForced) m_localAddress.reset();
  }

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // With port 0 each attempt draws a new random port; a given port is simply tried again.
    const uint16_t tryPort = port ? port : SAL::getRandomPort();
    bind.setPort(tryPort);
    SAL_LOG_INFO(getStackLog, "Trying to bind udp and tcp sockets to %s", bind.toString().c_str());
    SAL::Host tlsBind(bind);
    tlsBind.setPort(uint16_t(tryPort + 1));
    // A failure at any of the three starts the next attempt from UDP again, so a transport that
    // did bind is initialized anew and the ports stay in step.
    if (!udp->initialize(bind) || !udp->isReady()) continue;
    if (!tcp->initialize(bind) || !tcp->isReady()) continue;
    if (!tls->initialize(tlsBind) || !tls->isReady()) continue;
    // Must come before updateLocalAddress, which gets the transports and their ports from the
    // transaction manager.
    transactions->setTransports(udp.get(), tcp.get(), tls.get(), set);
    udp->setListener(this);
    tcp->setListener(this);
    tls->setListener(this);
    updateLocalAddress();
    SAL_LOG_INFO(getStackLog, "Bound UDP, TCP, TLS sockets");
    return true;
  }
  // Some of the three may have bound in the last attempt, so all are shut down to give up their
  // ports.
  udp->shutdown();
  tcp->shutdown();
  tls->shutdown();
  SAL_LOG_FATAL(getStackLog, "Stack initialization failed");
  return false;
}

// Only the port of address is used for the bind; its host part is not. On success the port is
// overwritten with the stack's own, which tells a caller that passed 0 which port was drawn. On
// failure address is unchanged.
bool SIPStackImpl::initializeTransport(SAL::Host& address, int attempts, int set) {
  if (!initializeTransport(address.getPort(), attempts, set, 0)) return false;
  address.setPort(getLocalPort());
  return true;
}

// Ready means UDP and TCP; the TLS transport is not asked.
bool SIPStackImpl::isTransportReady() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (!transactions) return false;
  SAL::SmartPtr<SIPTransport> udp = transactions->getMainTransport(0);
  SAL::SmartPtr<SIPTransport> tcp = transactions->getMainTransport(1);
  return udp && tcp && udp->isReady() && tcp->isReady();
}

// Answers true even when no valid address was found; that result comes from
// updateLocalAddressPrivate.
bool SIPStackImpl::updateLocalAddress() {
  updateLocalAddressPrivate();
  return true;
}

// Looks for the address in three places, in this order: the connected main transport, the routing
// table towards the proxy, and, when no proxy is known, the routing table towards the probe
// address. A forced address skips the search and only has its port refreshed. False means that the
// stored address is not valid.
bool SIPStackImpl::updateLocalAddressPrivate() {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  SAL_LOG_DEBUG(getStackLog, "");
  SAL::ScopedTimer timing("SIPStackImpl::updateLocalAddress");
  // Comes before getLocal is asked below, so that routes the transports kept from before the
  // change count as stale and are found again.
  SIPTransportImpl::routesChanged();
  const Uri proxy = getCurrentProxy();
  // Found outside the lock (the transports and the routing table are asked),
  // then stored in one step.
  bool forced = false;
  SAL::Host address;
  {
    SAL::MutexLock lock(m_addressLock);
    // Remembered so that the store step can tell whether the address was forced or unforced in the
    // meantime.
    forced = m_bLocalAddressForced;
    address = forced ? m_localAddress : SAL::Host(m_localAddress.getType());
  }
  if (!forced) {
    address.reset();
    SAL::SmartPtr<SIPTransport> transport =
        transactions ? transactions->getMainTransport(-1) : nullptr;
    const bool proxyKnown = proxy.hasHostAndPort();
    const SAL::Host proxyHost = proxyKnown ? proxyAddress(proxy) : SAL::Host();
    // With the setting at 0 a connected transport is passed over as well, and the routing-table
    // branch below is taken.
    if (transport && transport->isConnected() && proxyKnown &&
        ConfigurationStore::getInt("Stack.DetectUsingConnectedEndpoint", 1) != 0) {
      address = transport->getLocal(proxyHost);
      if (address.isValid()) {
        SAL_LOG_INFO(getStackLog, "Socket is connected, using connected socket to detect local address: %s",
                     address.toString().c_str());
      } else {
        address = routeTowards(proxyHost);
        SAL_LOG_DEBUG(getStackLog, "Local address not forced; proxy endpoint valid, new address is %s",
                      address.toString().c_str());
      }
    } else if (proxyKnown) {
      address = routeTowards(proxyHost);
      SAL_LOG_INFO(getStackLog, "Socket is not connected, used routing table to detect local address %s",
                   address.toString().c_str());
    } else {
      address = routeTowards(SAL::Host(kProbeAddress, 5060));
      SAL_LOG_WARN(getStackLog, "No valid proxy; routing table towards %s gives local address %s", kProbeAddress,
                   address.toString().c_str());
    }
  }
  SAL::SmartPtr<SIPTransport> udp = transactions ? transactions->getMainTransport(0) : nullptr;
  SAL::SmartPtr<SIPTransport> tls = transactions ? transactions->getMainTransport(2) : nullptr;
  // The ports are read before m_addressLock is taken, so no transport is called under it.
  const uint16_t udpPort = udp ? udp->getLocalPort() : 0;
  const uint16_t tlsPort = tls ? tls->getLocalPort() : 0;
  {
    SAL::MutexLock lock(m_addressLock);
    // If forceLocalAddress or unforceLocalAddress ran during the search, the result belongs to the
    // old state and is dropped. Example: the search began unforced and an address was forced
    // meanwhile; storing the result would overwrite the forced one.
    if (forced == m_bLocalAddressForced) {
      if (!forced) m_localAddress = address;
      if (udp) {
        m_localAddress.setPort(udpPort);
        // TCP shares the UDP port, so only the TLS entry differs: with UDP on 5060 and TLS on 5061
        // the ports become 5060, 5060 and 5061. Without a UDP transport the list is left alone.
        for (SAL::Host& host : m_localAddresses) host = m_localAddress;
        if (tls) m_localAddresses[2].setPort(tlsPort);
      }
    }
    // Read back under the lock, so the log and the result tell what is really stored, even if the
    // search result was dropped.
    address = m_localAddress;
  }
  if (address.isValid()) {
    SAL_LOG_INFO(getStackLog, "Set local stack address: %s (%s)", address.toString().c_str(),
                 getTransportName());
    return true;
  }
  SAL_LOG_WARN(getStackLog, "No valid local address");
  return false;
}

// Joins a stored host with the port of the live transport. While an address is forced it is used
// for any kind; otherwise a kind outside 0 to 2 gives a default-constructed host.
SAL::Host SIPStackImpl::getLocalAddress(int kind) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (kind == -1) kind = getTransport();
  SAL::Host result;
  {
    SAL::MutexLock lock(m_addressLock);
    if (m_bLocalAddressForced) result = m_localAddress;
    else if (kind >= 0 && kind < 3) result = m_localAddresses[kind];
  }
  if (transactions) {
    SAL::SmartPtr<SIPTransport> transport = transactions->getMainTransport(kind);
    // The transport's port wins even over a forced one: an address forced with port 7000 is
    // reported with 5060 if the transport is bound there.
    if (transport) result.setPort(transport->getLocalPort());
  }
  return result;
}

// m_localAddresses is not changed here; getLocalAddress goes by m_localAddress while the forced
// flag is set.
void SIPStackImpl::forceLocalAddress(const SAL::Host& address) {
  SAL_LOG_INFO(getStackLog, "Setting local address to %s", address.toString().c_str());
  SAL::Host previous, now;
  {
    SAL::MutexLock lock(m_addressLock);
    previous = m_localAddress;
    m_bLocalAddressForced = true;
    m_localAddress = address;
    // An address without a port keeps the previous port: if the stack had 5060, the forced host
    // also gets 5060.
    if (address.getPort() == 0) m_localAddress.setPort(previous.getPort());
    now = m_localAddress;
  }
  // Forcing the same address again raises no event. The event is raised after the lock is left, so
  // its receivers can ask for the local address.
  if (!(now == previous)) {
    SAL_LOG_INFO(getStackLog, "address changed, now %s", now.toString().c_str());
    triggerStackEvent(2);
  }
}

// The flag has to be cleared first, since updateLocalAddress searches only while no address is
// forced. Until the search ends the forced address is still the stored one.
void SIPStackImpl::unforceLocalAddress() {
  SAL_LOG_INFO(getStackLog, "");
  {
    SAL::MutexLock lock(m_addressLock);
    m_bLocalAddressForced = false;
  }
  updateLocalAddress();
}

bool SIPStackImpl::isLocalAddress(const SAL::Host& address) {
  {
    SAL::MutexLock lock(m_addressLock);
    if (m_bLocalAddressForced) return address == m_localAddress;
  }
  // Traffic to one of the machine's own addresses also starts from that address, so the address is
  // local when the route towards it gives the address itself.
  const SAL::Host local = routeTowards(address.isValid() ? address : SAL::Host(SAL::Host::IPv4));
  return local.isSameAddress(address);
}

// The list of the given kind decides alone when it has entries; m_proxy counts only when that list
// is empty or the kind is outside 0 to 2. getProxy chooses differently: there one filled list of
// any kind hides m_proxy.
bool SIPStackImpl::isProxyAddress(const SAL::Host& source, int kind) {
  {
    // Numeric proxies (the usual case) are compared in place; a proxy known
    // only by name is looked up on a copy, outside the lock.
    SAL::MutexLock lock(m_proxyLock);
    const SAL::Array<Uri>* list = kind >= 0 && kind < 3 && m_proxies[kind].size() > 0 ? &m_proxies[kind] : nullptr;
    const int count = list ? list->size() : 1;
    bool known = true, same = false;
    SAL::Host address;
    // Stops at the first match or at the first proxy known only by name. With a numeric proxy
    // followed by a named one, a source equal to the first is answered here, while any other
    // source goes on to the look-up below.
    for (int i = 0; i < count && known && !same; ++i) {
      const Uri& uri = list ? (*list)[i] : m_proxy;
      known = uri.addressWithoutLookup(address);
      if (known && address.getType() != SAL::Host::Unknown) address.setPort(uri.getPort());
      same = known && address.isSameAddress(source);
    }
    if (known) return same;
  }
  SAL::Array<Uri> proxies;
  SipUri proxy;
  {
    SAL::MutexLock lock(m_proxyLock);
    if (kind >= 0 && kind < 3) proxies = m_proxies[kind];
    proxy = m_proxy;
  }
  // Must keep the same precedence as the pass above, or a named proxy would be judged by other
  // rules than a numeric one.
  if (proxies.size() > 0) {
    for (int i = 0; i < proxies.size(); ++i) {
      if (proxyAddress(proxies[i]).isSameAddress(source)) return true;
    }
    return false;
  }
  return proxyAddress(proxy).isSameAddress(source);
}

// ---- proxies ----

bool SIPStackImpl::setProxy(const Uri& uri) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (!isEndpoint(uri)) {
    if (uri.getHost().isEmpty()) {
      SAL_LOG_ERROR(getStackLog, "Refusing to set proxy to an empty string");
      return false;
    }
    SAL_LOG_WARN(getStackLog, "Proxy %s is not a valid endpoint; performing DNS lookup", uri.getUriText().c_str());
    DnsLookup lookup;
    lookup.m_uri = uri;
    // -1 marks the entry as coming from setProxy, so that onDNSQueryResult hands the answer back
    // there and not to addProxy.
    lookup.m_nTransport = -1;
    SAL::MutexLock lock(m_dnsLock);
    m_pendingLookups.addTail(lookup);
    return true;
  }
  SAL_LOG_INFO(getStackLog, "Proxy set to %s", uri.getUriText().c_str());
  SipUri copy(uri);
  // All parameters are dropped, and only comp and transport are put back below. For comp a URI
  // parameter wins over a header parameter.
  copy.clearParameters();
  copy.setLooseRoute(false);
  if (uri.hasUriParameter("comp")) copy.setUriParameter("comp", uri.getUriParameter("comp"));
  else if (uri.hasHdrParameter("comp")) copy.setUriParameter("comp", uri.getHdrParameter("comp"));
  // Without a port: 5060, or 5061 for TLS.
  if (copy.getPort() == 0) copy.setPort(TransportUri::defaultPortOf(uri));
  // Starts from UDP, so a URI without a transport, or with one not listed below, does not keep the
  // type of the previous proxy. With transport=tcp the type is set to 0 and then to 1.
  if (transactions) transactions->setTransportType(0);
  if (uri.hasUriParameter("transport")) {
    const aString transport = uri.getUriParameter("transport");
    copy.setUriParameter("transport", transport);
    int kind = -1;
    if (transport.compareNoCase("UDP") == 0) kind = 0;
    else if (transport.compareNoCase("TCP") == 0) kind = 1;
    else if (transport.compareNoCase("TLS") == 0) kind = 2;
    if (kind >= 0) {
      SAL_LOG_INFO(getStackLog, "Setting to %s transport", transportKindName(kind));
      if (transactions) transactions->setTransportType(kind);
    }
  }
  SAL::MutexLock lock(m_proxyLock);
  m_proxy = copy;
  return true;
}

void SIPStackImpl::addProxy(const Uri& uri, int kind) {
  if (!isEndpoint(uri)) {
    if (uri.getHost().isEmpty()) {
      SAL_LOG_ERROR(getStackLog, "Refusing to add proxy with no hostname");
      return;
    }
    SAL_LOG_WARN(getStackLog, "Proxy %s is not a valid endpoint; performing DNS lookup", uri.getUriText().c_str());
    DnsLookup lookup;
    lookup.m_uri = uri;
    lookup.m_nTransport = kind;
    SAL::MutexLock lock(m_dnsLock);
    m_pendingLookups.addTail(lookup);
    return;
  }
  // Beyond this point kind is an index into m_proxies.
  if (kind < 0 || kind > 2) return;
  SAL_LOG_INFO(getStackLog, "%s: %s", transportKindName(kind), uri.getUriText().c_str());
  SAL::MutexLock lock(m_proxyLock);
  // A duplicate would get two turns as the shift index moves through the list.
  if (m_proxies[kind].find(uri) < 0) m_proxies[kind].add(uri);
}

// Look-ups still queued or running are not cancelled, and their answers are stored when they come.
// The shift index is kept too; getProxy copes with one that is past the end of a list.
void SIPStackImpl::clearProxies() {
  SAL::MutexLock lock(m_proxyLock);
  m_proxy.clear();
  m_proxy.setScheme("sip");
  for (auto& list : m_proxies) list.setSize(0);
}

// The lists are appended to the ones already here, without a check for duplicates, while m_proxy
// and the transport type are replaced. Does nothing when other is null or not a SIPStackImpl.
void SIPStackImpl::copyProxiesFrom(SIPStack* other) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  SAL_LOG_INFO(getStackLog, "");
  SIPStackImpl* source = dynamic_cast<SIPStackImpl*>(other);
  if (!source) return;
  SAL::Array<Uri> proxies[3];
  SipUri proxy;
  {
    // The source is copied and its lock left before the own lock is taken; two stacks copying from
    // each other would otherwise be able to block each other.
    SAL::MutexLock lock(source->m_proxyLock);
    for (int kind = 0; kind < 3; ++kind) proxies[kind] = source->m_proxies[kind];
    proxy = source->m_proxy;
  }
  {
    SAL::MutexLock lock(m_proxyLock);
    for (int kind = 0; kind < 3; ++kind) m_proxies[kind].append(proxies[kind]);
    m_proxy = proxy;
  }
  if (transactions) transactions->setTransportType(source->getTransport());
}

// One index serves all three lists and wraps at the length of the longest. With lists of 3, 1 and
// 0 entries it runs 0, 1, 2, 0; at 1 and 2 getProxy falls back to the first entry of the shorter
// list.
int SIPStackImpl::incProxyShiftIndex() {
  int old = 0, shifted = 0, n = 0;
  {
    SAL::MutexLock lock(m_proxyLock);
    for (auto& list : m_proxies) n = list.size() > n ? list.size() : n;
    if (n > 0) {
      old = m_nProxyShiftIndex;
      m_nProxyShiftIndex = (m_nProxyShiftIndex + 1) % n;
      shifted = m_nProxyShiftIndex;
    }
  }
  if (n == 0) {
    SAL_LOG_WARN(getStackLog, "No proxies are set");
    return 0;
  }
  SAL_LOG_INFO(getStackLog, "%d => %d", old, shifted);
  return shifted;
}

// m_proxy is used only while all three lists are empty. Once one has an entry, a kind whose own
// list is empty gets the null proxy: with just a TCP proxy added, kind 0 gives the null proxy. -1
// is not translated to the current transport here.
Uri SIPStackImpl::getProxy(int kind) {
  {
    SAL::MutexLock lock(m_proxyLock);
    if (m_proxies[0].isEmpty() && m_proxies[1].isEmpty() && m_proxies[2].isEmpty()) return m_proxy;
    if (kind >= 0 && kind < 3 && !m_proxies[kind].isEmpty()) {
      const SAL::Array<Uri>& list = m_proxies[kind];
      return m_nProxyShiftIndex < list.size() ? list[m_nProxyShiftIndex] : list[0];
    }
  }
  SAL_LOG_INFO(getStackLog, "No proxy found for transport %s (%d) - returning null proxy", transportKindName(kind),
               kind);
  static const SipUri nullProxy("sip:0.0.0.0:0");
  return nullProxy;
}

// Has to choose by the same rules as getProxy. False means that there is no proxy for this kind or
// that it is known only by name; port is then not written.
bool SIPStackImpl::readProxyAddress(int kind, SAL::Host& address, uint16_t& port) {
  SAL::MutexLock lock(m_proxyLock);
  // The proxy getProxy would copy.
  const Uri* proxy = nullptr;
  if (m_proxies[0].isEmpty() && m_proxies[1].isEmpty() && m_proxies[2].isEmpty()) {
    proxy = &m_proxy;
  } else if (kind >= 0 && kind < 3 && !m_proxies[kind].isEmpty()) {
    const SAL::Array<Uri>& list = m_proxies[kind];
    proxy = m_nProxyShiftIndex < list.size() ? &list[m_nProxyShiftIndex] : &list[0];
  }
  // Read in place only where no name is looked up (with the lock held).
  if (!proxy || !proxy->addressWithoutLookup(address)) return false;
  port = proxy->getPort();
  return true;
}

// Counts only what is in the lists, so a stack with nothing but a proxy from setProxy gives 0.
int SIPStackImpl::getProxyCount(int kind) {
  if (kind == -1) kind = getTransport();
  SAL::MutexLock lock(m_proxyLock);
  return kind >= 0 && kind < 3 ? m_proxies[kind].size() : 0;
}

// ---- proxy-name look-ups ----

bool SIPStackImpl::performDnsLookups() {
  int pending;
  {
    SAL::MutexLock lock(m_dnsLock);
    pending = m_pendingLookups.size();
  }
  if (pending == 0) {
    SAL_LOG_INFO(getStackLog, "No DNS lookups to do");
    return false;
  }
  SAL_LOG_INFO(getStackLog, "%d DNS lookups", pending);
  nextDnsLookup();
  return true;
}

// Sends one query and returns; the call-back that ends it calls here again for the next. The loop
// goes round only for queries that could not be sent. When the queue is empty and no query is
// active, the batch is closed with event 5 or 6.
void SIPStackImpl::nextDnsLookup() {
  bool raise5 = false, raise6 = false;
  {
    SAL::MutexLock lock(m_dnsLock);
    SAL_LOG_INFO(getStackLog, "%d to send, %d sent, %d succeeded, %d failed", m_pendingLookups.size(),
                 m_activeLookups.size(), m_nLookupsSucceeded, m_nLookupsFailed);
  }
  // A resolver set on the stack is preferred to the shared one. With neither, query stays null and
  // the entry counts as failed.
  SAL::SmartPtr<SAL::DNSResolver> resolver = m_resolver ? m_resolver : SAL::DNSResolver::getInstance();
  for (;;) {
    SAL::SmartPtr<SAL::DNSQuery> query;
    aString host;
    int kind;
    {
      SAL::MutexLock lock(m_dnsLock);
      if (m_pendingLookups.size() == 0) break;
      DnsLookup lookup = m_pendingLookups.removeHead();
      host = lookup.m_uri.getHost();
      kind = lookup.m_nTransport;
      if (resolver) resolver->createQuery(query, host.c_str(), this, 1, 0);
      lookup.m_query = query;
      // Listed as active before it is sent, since the answer may arrive before sendRequest returns
      // and is matched against this list.
      m_activeLookups.addTail(lookup);
    }
    if (query && resolver->sendRequest(query.get())) {
      SAL_LOG_INFO(getStackLog, "Looking up %s (%d)", host.c_str(), kind);
      return;
    }
    SAL_LOG_ERROR(getStackLog, "Failed to resolve %s (%d)", host.c_str(), kind);
    // A query the resolver refuses at once counts as failed at once, so the
    // batch always ends with stack event 5 or 6.
    SAL::MutexLock lock(m_dnsLock);
    for (auto pos = m_activeLookups.getHeadPosition(); pos;) {
      const auto current = pos;
      // If a call-back has already removed the entry, nothing is found and the failure is not
      // counted twice.
      if (m_activeLookups.getNext(pos).m_query == query) {
        m_activeLookups.removeAt(current);
        ++m_nLookupsFailed;
        break;
      }
    }
  }
  {
    SAL::MutexLock lock(m_dnsLock);
    // While a query is still active the batch stays open, and the call-back of that query closes
    // it.
    if (m_activeLookups.size() == 0) {
      // One success is enough for event 5: one address found and two names failed still gives 5.
      // The counters go back to 0 for the next batch.
      raise5 = m_nLookupsSucceeded > 0;
      raise6 = !raise5;
      m_nLookupsSucceeded = 0;
      m_nLookupsFailed = 0;
    } else {
      SAL_LOG_DEBUG(getStackLog, "%d pending requests", m_activeLookups.size());
    }
  }
  if (raise5) triggerStackEvent(5);
  if (raise6) triggerStackEvent(6);
}

// A query that is not in the active list has its results ignored, but the queue is still moved on.
void SIPStackImpl::onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) {
  SAL_LOG_INFO(getStackLog, "%s, %u results", query ? query->getName().c_str() : "", unsigned(results.size()));
  bool found = false;
  DnsLookup lookup;
  {
    SAL::MutexLock lock(m_dnsLock);
    for (auto pos = m_activeLookups.getHeadPosition(); pos;) {
      const auto current = pos;
      if (m_activeLookups.getNext(pos).m_query.get() == query) {
        lookup = m_activeLookups.getAt(current);
        m_activeLookups.removeAt(current);
        found = true;
        break;
      }
    }
  }
  if (found) {
    // The addresses of the name looked up or of an alias the answer gives
    // for it; an answer may carry others (a name server's own address in its
    // additional section), which are no proxies.
    const aString name = SipUri(lookup.m_uri).getHost();
    for (int i = 0; i < results.size(); ++i) {
      const SAL::DNSResult& record = results[i];
      // 1 is an A record and 28 an AAAA record. Alias records are skipped as addresses but still
      // reach isAddressOf through results. An answer without any fitting record adds to neither
      // counter, and without another success the batch ends with event 6.
      if (record.type != 1 && record.type != 28) continue;
      if (!SAL::dns::isAddressOf(record, name, results)) continue;
      if (!record.address.getType() || record.address.isEmpty()) {
        SAL_LOG_ERROR(getStackLog, "DNS result %d for %s is not a valid address", i, lookup.m_uri.getUriText().c_str());
        SAL::MutexLock lock(m_dnsLock);
        ++m_nLookupsFailed;
        continue;
      }
      {
        SAL::MutexLock lock(m_dnsLock);
        ++m_nLookupsSucceeded;
      }
      // Only the host is replaced, so the port and parameters of the queued URI carry over: a URI
      // with port 5070 and transport=tcp keeps both.
      SipUri uri(lookup.m_uri);
      SAL::Host address(record.address);
      address.setPort(0);
      uri.setHost(address.toUriHost(false));
      // A single proxy takes the first usable address. A list gets every usable one, which gives
      // incProxyShiftIndex several entries to move through.
      if (lookup.m_nTransport == -1) {
        setProxy(uri);
        break;
      }
      addProxy(uri, lookup.m_nTransport);
    }
  }
  nextDnsLookup();
}

// Ends a query that brought no result. The lock is left before nextDnsLookup, which takes it
// again. An unknown query changes no counter.
void SIPStackImpl::endLookup(SAL::DNSQuery* query, bool failed) {
  {
    SAL::MutexLock lock(m_dnsLock);
    for (auto pos = m_activeLookups.getHeadPosition(); pos;) {
      const auto current = pos;
      if (m_activeLookups.getNext(pos).m_query.get() == query) {
        m_activeLookups.removeAt(current);
        if (failed) ++m_nLookupsFailed;
        break;
      }
    }
  }
  nextDnsLookup();
}

void SIPStackImpl::onDNSQueryTimeout(SAL::DNSQuery* query) {
  SAL_LOG_ERROR(getStackLog, "%s", query ? query->getName().c_str() : "");
  endLookup(query, true);
}

void SIPStackImpl::onDNSQueryServerFailure(SAL::DNSQuery* query, int32_t code) {
  SAL_LOG_ERROR(getStackLog, "%s code %d", query ? query->getName().c_str() : "", code);
  endLookup(query, true);
}

// The setting is a list separated by semicolons, where the word platform, in any case, stands for
// the system's own servers. Invalid items are dropped, and if none remains the resolver keeps the
// servers it has.
void SIPStackImpl::configureDnsServers() {
  const aString setting = ConfigurationStore::getString("client.dns", "");
  SAL::Array<SAL::NameServer> servers;
  SAL::Array<aString> items;
  SAL::split(items, ';', setting.c_str());
  for (int i = 0; i < items.size(); ++i) {
    aString item = items[i];
    item.trim();
    if (item.compareNoCase("platform") == 0) {
      servers.add(SAL::NameServer::platform());
      continue;
    }
    SAL::NameServer server(item.c_str());
    if (server.isValid()) servers.add(server);
  }
  if (servers.size() == 0) return;
  SAL_LOG_INFO(getStackLog, "using configured DNS: \"%s\"", setting.c_str());
  // The servers go to the shared resolver; m_resolver is not looked at here.
  SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance();
  if (resolver) resolver->setNameServers(servers);
}

}  // namespace SIP
