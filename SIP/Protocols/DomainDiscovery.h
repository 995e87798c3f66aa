#pragma once
// SIP::DomainDiscovery finds the outbound proxies of a domain with DNS in the
// manner of RFC 3263: NAPTR gives SRV names, SRV gives targets, ports and
// priorities, A gives addresses. The proxies reach the listener one at a time
// as "sip:" URIs with a transport parameter, in priority order, followed by
// one completion call. Attempts repeat on a 5-second "RETRY" timer; fallback
// data (DNS hints) stands in when the DNS gives nothing.
//
// Threads: DNS answers arrive on the socket-queue thread or the resolver's
// timer thread, "RETRY" on the timer manager's thread. m_lock guards the
// discovery's state; the listener is called with no lock held.
#include <cstdint>
#include <functional>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// The discovery's results. Called on the socket-queue, resolver or timer
// thread, with no lock of the discovery held.
class DomainDiscoveryListener : public virtual SAL::RefCounter {
 public:
  // The discovery ended with at least one proxy.
  virtual void onProxyResolved() = 0;
  // The discovery failed (-2 .. -9, see DomainDiscoveryImpl).
  virtual void onResolveFailure(int code) = 0;
  // A NAPTR or SRV query timed out, or the seventh attempt of a step started.
  virtual void onResolveTimedOut() = 0;
  // One proxy; transport 0 UDP, 1 TCP, 2 TLS; index counts from 0.
  virtual void onProxyFound(int transport, const Uri& proxy, const aString& tlsServerName, int index) = 0;
};

// Fallback data for a domain.
struct DnsHints {
  DnsHints() : addresses(17) {}
  SAL::Array<aString> srvNames;                          // used when NAPTR gives none
  SAL::Map<aString, SAL::Array<SAL::Host>> addresses;    // per SRV name, used when SRV gives no host
};

class DomainDiscovery : public SAL::HandlerHolder<DomainDiscoveryListener>, public virtual SAL::RefCounter {
 public:
  // Starts a discovery; false for an empty domain or while another domain
  // is being discovered.
  virtual bool discoverProxies(const char* domain, const DnsHints* hints) = 0;
  // The name a TLS proxy is verified against: 0 the domain, 1 the address,
  // 2 the SRV target.
  virtual void setTlsNameMode(int mode) = 0;
  virtual bool isInProgress() = 0;
  // Drops the listener and the timer manager; no timer is armed afterwards.
  virtual void stop() = 0;
};

class DomainDiscoveryImpl : public DomainDiscovery, public SAL::TimerHandler, public SAL::DNSQueryCallback {
 public:
  enum State { STATE_IDLE = -1, STATE_NAPTR = 0, STATE_SRV = 1, STATE_ADDRESSES = 2 };
  enum Failure {
    FAILURE_NO_SRV_NAME = -2,
    FAILURE_NO_RECORDS = -3,
    FAILURE_IDLE = -4,
    FAILURE_NO_ADDRESS = -6,
    FAILURE_NAPTR_ATTEMPTS = -7,
    FAILURE_SRV_ATTEMPTS = -8,
    FAILURE_ADDRESS_ATTEMPTS = -9,
  };
  static constexpr uint32_t kRetryMs = 5000;

  struct HostEntry {
    SAL_RELOCATABLE(HostEntry)
    aString m_host;
    uint16_t m_port = 0;
    int m_transport = -1;
    uint32_t m_order = 0;
    int m_status = 0;  // 0 new, 1 address query sent, 2 done
    SAL::Array<SAL::Host> m_addresses;
  };

  explicit DomainDiscoveryImpl(SAL::TimerManager* timers);
  ~DomainDiscoveryImpl() override;

  bool discoverProxies(const char* domain, const DnsHints* hints) override;
  void setTlsNameMode(int mode) override;
  bool isInProgress() override;
  void stop() override;

  // TimerHandler
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  // DNSQueryCallback
  void onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) override;
  void onDNSQueryTimeout(SAL::DNSQuery* query) override;
  void onDNSQueryServerFailure(SAL::DNSQuery* query, int32_t code) override;

  // Transport of an SRV name: "_sip._udp" 0, "_sip._tcp" 1, "_sips._tcp" 2, else -1.
  static int transportOfSrvName(const aString& name);

 private:
  typedef std::vector<std::function<void(DomainDiscoveryListener*)>> Events;

  // All with m_lock held; listener calls are collected into events.
  void runNextRequest(Events& events);
  void handleNaptr(const SAL::Array<SAL::DNSResult>& results, Events& events);
  void handleSrv(const aString& name, const SAL::Array<SAL::DNSResult>& results, Events& events);
  void handleAddresses(const aString& name, const SAL::Array<SAL::DNSResult>& results, Events& events);
  int completeDiscovery(Events& events);
  void reportProxies(const HostEntry& entry, Events& events);
  bool useDnsHints(Events& events);
  void stopLocked();
  void setState(int state);
  void query(const aString& name, int32_t type);
  // Delivers the collected calls to the listener, without the lock.
  void deliver(Events& events, SAL::SmartPtr<DomainDiscoveryListener> listener);

  SAL::Mutex m_lock;
  // The calls collected by the entry point that holds m_lock. The resolver may
  // answer from its cache inside a query, re-entering on the same thread: that
  // answer's calls join the outer list, so the listener is never called while
  // the lock is held.
  Events* m_collecting = nullptr;
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  TimerToken m_retryTimer{"RETRY"};
  int m_nTlsNameMode = 0;
  int m_nProxyCount = 0;
  int m_nAttempt = 0;
  int m_nState = STATE_IDLE;
  aString m_domain;
  SAL::Array<aString> m_pendingSrvNames;
  SAL::Array<aString> m_failedSrvNames;
  SAL::Array<HostEntry> m_hosts;
  SAL::NoCaseMap<DnsHints> m_hints;  // by domain, compared without letter case
};

}  // namespace SIP
