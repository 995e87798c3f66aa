#pragma once
// The system's own asynchronous DNS client. One resolver per process sends
// queries over UDP to a list of name servers (configured ones, or the
// platform's servers from resolv.conf), matches answers by transaction id,
// source address and question, retries on the next server after a time-out
// or a failure, answers from the host cache and the record cache when it can,
// and reports the outcome of each query once through its callback object.
//
// Callbacks run on the caller's thread (cache answers, immediate failures),
// the socket-queue thread (answers) or the resolver's own timer thread
// (time-outs); implementations must accept all three.
//
// Failure codes: 65535 time-out, 0 malformed answer or negatively cached,
// 1..15 the answer's RCODE, 1001 invalid server, 1002 send failure, 1003
// invalid endpoint.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"

namespace SAL {

// One entry of a name-server list (a plain value).
struct NameServer {
  enum Transport : int32_t { TransportDefault = 0, TransportTCP = 1, TransportUDP = 2 };
  enum Flags : uint32_t { FLAG_PLATFORM = 1 };

  Host host;  // port 0 stands for 53
  int32_t transport = TransportDefault;
  uint32_t flags = 0;

  NameServer() = default;
  explicit NameServer(const Host& address) : host(address) {}
  // Parses "[tcp:|udp:]address[:port]" (numeric only); text that does not
  // parse gives an invalid entry.
  explicit NameServer(const char* text);
  // The placeholder that stands for the platform's current servers.
  static NameServer platform();

  bool isPlatform() const { return (flags & FLAG_PLATFORM) != 0; }
  // Host type known and either a port or a non-zero address.
  bool isValid() const { return host.getType() != Host::Unknown && !(host.getPort() == 0 && host.isEmpty()); }
  aString toString() const;
};

// One answer handed to callers.
struct DNSResult {
  SAL_RELOCATABLE(DNSResult)
  int32_t type = 0;
  Host address;           // A and AAAA
  uint16_t priority = 0;  // SRV priority, NAPTR order, MX preference
  uint16_t weight = 0;    // SRV weight, NAPTR preference
  uint16_t port = 0;      // SRV port
  aString name;           // A/AAAA owner, CNAME canonical name, NS, MX exchange, SRV target
  uint32_t ttl = 0;
  char flag = 0;  // first character of the NAPTR flags
  aString services;
  aString regexp;
  aString replacement;
};

class DNSQuery;

// The caller's interface. Only onDNSQueryResult must be given: a time-out
// defaults to server failure 65535, and a server failure to an empty result.
// Called on the socket-queue thread (answers), the timer thread (time-outs),
// or the caller's thread when a query fails before it is sent.
class DNSQueryCallback : public virtual RefCounter {
 public:
  virtual void onDNSQueryResult(DNSQuery* query, const Array<DNSResult>& results) = 0;
  virtual void onDNSQueryTimeout(DNSQuery* query);
  virtual void onDNSQueryServerFailure(DNSQuery* query, int32_t code);
};

// What callers hold of a query.
class DNSQuery : public virtual RefCounter {
 public:
  enum Flags : uint32_t { FLAG_CELLULAR = 1 };

  const aString& getName() const { return m_name; }
  int32_t getType() const { return m_type.load(std::memory_order_acquire); }
  uint16_t getTid() const { return m_tid.load(std::memory_order_acquire); }
  uint32_t getFlags() const { return m_flags; }
  // Sets the transaction id of the request now outstanding.
  void setTid(uint16_t tid);

 protected:
  DNSQuery(const char* name, int32_t type, uint32_t flags);
  ~DNSQuery() override;

  aString m_name;
  std::atomic<int32_t> m_type;  // may change from A to AAAA for an IPv6 server
  std::atomic<uint16_t> m_tid{0};
  uint32_t m_flags;
};

class DNSResolver : public virtual RefCounter {
 public:
  ~DNSResolver() override = default;

  // createQuery, then sendRequest; returns what sendRequest returns.
  virtual bool query(const char* name, int32_t type, DNSQueryCallback* callback, uint32_t flags) = 0;
  // A new query with tid 0; nothing is sent.
  virtual void createQuery(SmartPtr<DNSQuery>& out, const char* name, DNSQueryCallback* callback, int32_t type,
                           uint32_t flags) = 0;
  // Sends the query to the first name server.
  virtual bool sendRequest(DNSQuery* query) = 0;
  // With platform servers in use: reads and installs them again.
  virtual void resetNameServer() = 0;
  // Installs a fixed list (entries keep address and port; port 0 becomes
  // 53; the placeholder entry expands to the platform's servers).
  virtual void setNameServers(const Array<NameServer>& servers) = 0;
  // Closes and reopens both sockets (IPv4).
  virtual void reopenSockets() = 0;
  // Releases pending queries without reports, closes the sockets, stops the
  // own timer thread and detaches from the socket queue. The process-wide
  // resolver does this at exit; separate instances must call it before
  // their last reference is dropped.
  virtual void shutdown() = 0;
  // The installed name servers (a copy).
  virtual Array<NameServer> getNameServers() = 0;
  // Number of queries sent and not yet answered.
  virtual int getPendingCount() = 0;

  // The process-wide resolver, created on the first call; also installs the
  // synchronous host resolver of SAL::Host (see installHostResolver).
  static SmartPtr<DNSResolver> getInstance();
  // A separate resolver (tests, tools): platform servers until
  // setNameServers is called.
  static SmartPtr<DNSResolver> create();

  // The platform's current name servers (each with port 53 when none is
  // given). True when at least one was found.
  static bool getPlatformNameServers(Array<Host>& out, uint32_t flags);
  // The file the platform's servers are read from (default
  // "/etc/resolv.conf"); null restores the default.
  static void setResolvConfPath(const char* path);
  // Empties the record cache, then the host cache.
  static void clearCaches();

  // Makes SAL::Host names that are not in the host cache resolve through
  // the process-wide resolver (A and AAAA queries, waited for on the calling
  // thread). Never waits on the socket-queue thread, where the answers would
  // have to arrive.
  static void installHostResolver();
  // The synchronous lookup installed by installHostResolver.
  static int resolveHost(const char* name, Array<Host>& out, uint32_t& ttlSeconds);
};

namespace dns {
// The first result of the given type, or null (an empty array gives null).
const DNSResult* getFirstRecord(const Array<DNSResult>& results, int32_t type);
// Whether an address record of an answer to a look-up of `name` is an
// address of that name: its owner is the name or an alias the answer gives
// for it. An answer may carry other names' addresses (a name server's own
// address in its additional section).
bool isAddressOf(const DNSResult& record, const aString& name, const Array<DNSResult>& results);
// The first address record of the given type (A or AAAA) that is an address
// of `name`, or null.
const DNSResult* getFirstAddressOf(const Array<DNSResult>& results, int32_t type, const aString& name);
}  // namespace dns

}  // namespace SAL
