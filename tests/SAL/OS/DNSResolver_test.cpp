// The DNS resolver against dnsmasq on loopback and against silent or forging
// UDP peers that the test holds itself.
#include "SAL/OS/DNSResolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SAL/OS/DNSMessage.h"
#include "SAL/OS/DNSRecordCache.h"
#include "SAL/OS/DnsCache.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/Thread.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/ExternalProgram.h"
#include "support/GlueNameServer.h"
#include "support/LogGate.h"
#include "support/WaitUntil.h"


using namespace SAL;
using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// ---- helpers ----

// A UDP socket of the test on 127.0.0.1 (a silent or forging peer).
struct TestUdp {
  int fd = -1;
  uint16_t port = 0;
  TestUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TestUdp() { ::close(fd); }
  // Waits up to ms for one datagram.
  int receive(std::vector<uint8_t>& out, sockaddr_in& from, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    out.resize(2048);
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    out.resize(size_t(n));
    return int(n);
  }
  void sendTo(const std::vector<uint8_t>& data, const sockaddr_in& to) {
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Number of datagrams that arrive within ms.
  int count(int ms) {
    int n = 0;
    std::vector<uint8_t> d;
    sockaddr_in from{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left < 0 || receive(d, from, left) < 0) break;
      ++n;
    }
    return n;
  }
  NameServer server() const { return NameServer(aString::formatted("127.0.0.1:%u", unsigned(port)).c_str()); }
};

// dnsmasq in the foreground on 127.0.0.1 with its own records.
class Dnsmasq {
 public:
  bool start(const std::vector<std::string>& records) {
    const int port = m_program.startWithPort(
        [&](int p) {
          std::vector<std::string> args = {program(), "--no-daemon", "--no-resolv", "--no-hosts",
                                           "--bind-interfaces", "--listen-address=127.0.0.1", "--conf-file=/dev/null",
                                           "--pid-file", "--port=" + std::to_string(p), "--local=/test/",
                                           "--user=" + user(), "--log-facility=-", "--local-ttl=60"};
          args.insert(args.end(), records.begin(), records.end());
          return args;
        },
        [](int p) { return answers(uint16_t(p)); }, testsupport::PORT_BOTH, 5000);
    m_port = uint16_t(port);
    return port != 0;
  }
  void stop() { m_program.stop(); }
  uint16_t port() const { return m_port; }
  NameServer server() const { return NameServer(aString::formatted("127.0.0.1:%u", unsigned(m_port)).c_str()); }
  // The command line and dnsmasq's output, for a failure message.
  std::string describe() const { return m_program.describe(); }

 private:
  static std::string program() {
    for (const char* p : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"})
      if (access(p, X_OK) == 0) return p;
    return "dnsmasq";
  }
  static std::string user() { return getuid() == 0 ? "root" : ""; }
  // True when a query for the test zone is answered on the port.
  static bool answers(uint16_t port) {
    TestUdp client;
    uint8_t request[dns::kDnsBufferSize];
    const int n = dns::buildRequest(0x4242, "ready.test", dns::DNS_T_A, request);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    client.sendTo(std::vector<uint8_t>(request, request + n), to);
    std::vector<uint8_t> reply;
    sockaddr_in from{};
    return client.receive(reply, from, 100) > 0;
  }
  testsupport::ExternalProgram m_program;
  uint16_t m_port = 0;
};

// Records every report of its queries.
class Recorder : public DNSQueryCallback {
 public:
  explicit Recorder(bool overrideFailures) : m_override(overrideFailures) {}
  void onDNSQueryResult(DNSQuery* query, const Array<DNSResult>& results) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++resultCalls;
    this->results = results;
    lastType = query ? query->getType() : -1;
    m_cond.notify_all();
  }
  void onDNSQueryTimeout(DNSQuery* query) override {
    if (!m_override) return DNSQueryCallback::onDNSQueryTimeout(query);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++timeouts;
    m_cond.notify_all();
  }
  void onDNSQueryServerFailure(DNSQuery* query, int32_t code) override {
    if (!m_override) return DNSQueryCallback::onDNSQueryServerFailure(query, code);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++failures;
    lastCode = code;
    m_cond.notify_all();
  }
  int reports() const { return resultCalls + timeouts + failures; }
  bool waitReports(int n, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return reports() >= n; });
  }
  int resultCalls = 0, timeouts = 0, failures = 0;
  int32_t lastCode = -1;
  int32_t lastType = 0;
  Array<DNSResult> results;

 private:
  bool m_override;
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

SmartPtr<Recorder> makeRecorder(bool overrideFailures = true) {
  SmartPtr<Recorder> r;
  r.attach(new Recorder(overrideFailures));
  return r;
}

// Ends the default socket queue that the resolver's sockets started and
// waits until its thread has left the loop.
void endDefaultSocketQueue() {
  SmartPtr<AbstractSocketQueue> queue = SocketQueueManager::peekDefault();
  SocketQueueManager::terminate();
  if (auto* poll = dynamic_cast<SocketQueuePoll*>(queue.get())) poll->waitStopped(5000);
  queue = nullptr;
  usleep(100 * 1000);
}

class ResolverTest : public ::testing::Test {
 protected:
  // The resolver's sockets start the default socket queue; it goes with the
  // suite, so later suites of the program find none, as in a process of
  // their own.
  static void TearDownTestSuite() { endDefaultSocketQueue(); }
  void SetUp() override {
    DNSResolver::clearCaches();
    ConfigurationStore::setInt("DNS.Timeout", 3000);
    resolver = DNSResolver::create();
  }
  void TearDown() override {
    resolver->shutdown();
    resolver = nullptr;
    ConfigurationStore::remove("DNS.Timeout");
    DNSResolver::setResolvConfPath(nullptr);
  }
  void useServers(const std::vector<NameServer>& servers) {
    Array<NameServer> list;
    for (const NameServer& s : servers) list.add(s);
    resolver->setNameServers(list);
  }
  SmartPtr<DNSResolver> resolver;
};

// A valid A answer for the request `req` with one address.
std::vector<uint8_t> makeAnswer(const std::vector<uint8_t>& req, const char* qname, uint8_t lastOctet) {
  dns::DnsMessage in;
  in.decode(req.data(), int(req.size()));
  uint8_t buf[dns::kDnsBufferSize];
  const int n = dns::buildRequest(in.header.id, qname, dns::DNS_T_A, buf);
  std::vector<uint8_t> out(buf, buf + n);
  out[2] = 0x81;  // QR, RD
  out[3] = 0x80;  // RA
  out[7] = 1;     // one answer
  const uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 9, lastOctet};
  out.insert(out.end(), rr, rr + sizeof rr);
  return out;
}

using testsupport::appendDnsName;

// An SRV answer for the request `req` (its question as asked) with one record
// whose owner is spelled `owner` in full: target sip.test, port `port`.
std::vector<uint8_t> makeSrvAnswer(const std::vector<uint8_t>& req, const std::string& owner, uint16_t port) {
  std::vector<uint8_t> out(req);
  out[2] = 0x85;  // QR, AA, RD
  out[3] = 0x80;  // RA
  out[7] = 1;     // one answer
  appendDnsName(out, owner);
  const uint8_t fixed[] = {0, 33, 0, 1, 0, 0, 0, 60};
  out.insert(out.end(), fixed, fixed + sizeof fixed);
  std::vector<uint8_t> data = {0, 10, 0, 20, uint8_t(port >> 8), uint8_t(port)};
  appendDnsName(data, "sip.test");
  out.push_back(uint8_t(data.size() >> 8));
  out.push_back(uint8_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

class DnsEnvironment : public ::testing::Environment {
 public:
  // Ends the socket-queue thread and lets it finish exiting, so that its
  // per-thread OpenSSL state is freed before the leak check runs.
  void TearDown() override { endDefaultSocketQueue(); }
};
static ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new DnsEnvironment);

// ---- plain values ----

TEST(NameServerTest, ParsesTransportPrefixesAndPorts) {
  NameServer u("udp:10.1.2.3");
  EXPECT_EQ(u.transport, NameServer::TransportUDP);
  EXPECT_EQ(u.host.toString(), "10.1.2.3");
  EXPECT_TRUE(u.isValid());
  NameServer t("tcp:[::1]:5353");
  EXPECT_EQ(t.transport, NameServer::TransportTCP);
  EXPECT_EQ(t.host.getType(), Host::IPv6);
  EXPECT_EQ(t.host.getPort(), 5353);
  EXPECT_FALSE(NameServer("not an address").isValid());
  EXPECT_FALSE(NameServer("udp:").isValid());
  EXPECT_TRUE(NameServer::platform().isPlatform());
}

TEST(DNSQueryCallbackTest, DefaultChainEndsInOneEmptyResult) {
  SmartPtr<Recorder> plain = makeRecorder(false);
  plain->onDNSQueryTimeout(nullptr);
  EXPECT_EQ(plain->resultCalls, 1);
  EXPECT_EQ(plain->results.size(), 0);
  plain->onDNSQueryServerFailure(nullptr, 3);
  EXPECT_EQ(plain->resultCalls, 2);

  // Overriding only the failure slot: a time-out arrives as failure 65535.
  struct FailureOnly : DNSQueryCallback {
    int32_t code = -1;
    int results = 0;
    void onDNSQueryResult(DNSQuery*, const Array<DNSResult>&) override { ++results; }
    void onDNSQueryServerFailure(DNSQuery*, int32_t c) override { code = c; }
  };
  SmartPtr<FailureOnly> f;
  f.attach(new FailureOnly);
  f->onDNSQueryTimeout(nullptr);
  EXPECT_EQ(f->code, 65535);
  EXPECT_EQ(f->results, 0);
}

TEST(DNSResultTest, GetFirstRecord) {
  Array<DNSResult> results;
  EXPECT_EQ(dns::getFirstRecord(results, dns::DNS_T_A), nullptr);
  DNSResult c, a1, a2;
  c.type = dns::DNS_T_CNAME;
  a1.type = a2.type = dns::DNS_T_A;
  a1.name = "first";
  a2.name = "second";
  results.add(c);
  results.add(a1);
  results.add(a2);
  ASSERT_NE(dns::getFirstRecord(results, dns::DNS_T_A), nullptr);
  EXPECT_EQ(dns::getFirstRecord(results, dns::DNS_T_A)->name, "first");
  EXPECT_EQ(dns::getFirstRecord(results, dns::DNS_T_AAAA), nullptr);
}

// ---- platform servers and server lists ----

TEST_F(ResolverTest, PlatformServersComeFromResolvConf) {
  char path[] = "/tmp/resolvconf_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] =
      "# comment\nsearch example\nnameserver 10.0.0.53\n  nameserver\t192.0.2.7 # trailing\n"
      "nameserver fe80::1%eth0\nnameserver bogus\nnameserverx 1.1.1.1\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  DNSResolver::setResolvConfPath(path);
  Array<Host> hosts;
  ASSERT_TRUE(DNSResolver::getPlatformNameServers(hosts, 0));
  ASSERT_EQ(hosts.size(), 3);
  EXPECT_EQ(hosts[0].toString(), "10.0.0.53:53");
  EXPECT_EQ(hosts[1].toString(), "192.0.2.7:53");
  EXPECT_EQ(hosts[2].getType(), Host::IPv6);
  EXPECT_EQ(hosts[2].getPort(), 53);

  // The placeholder entry expands to them; plain entries keep address and port.
  Array<NameServer> list;
  list.add(NameServer("udp:10.9.9.9"));
  list.add(NameServer::platform());
  list.add(NameServer("127.0.0.1:5353"));
  resolver->setNameServers(list);
  Array<NameServer> installed = resolver->getNameServers();
  ASSERT_EQ(installed.size(), 5);
  EXPECT_EQ(installed[0].host.toString(), "10.9.9.9:53");
  EXPECT_EQ(installed[0].transport, 0);
  EXPECT_EQ(installed[1].host.toString(), "10.0.0.53:53");
  EXPECT_EQ(installed[4].host.toString(), "127.0.0.1:5353");
  unlink(path);

  DNSResolver::setResolvConfPath("/nonexistent/resolv.conf");
  EXPECT_FALSE(DNSResolver::getPlatformNameServers(hosts, 0));
  EXPECT_EQ(hosts.size(), 0);
}

TEST_F(ResolverTest, EmptyServerListFailsWith1001InsideTheCall) {
  useServers({});
  SmartPtr<Recorder> r = makeRecorder();
  EXPECT_TRUE(resolver->query("nothing.test", dns::DNS_T_SRV, r.get(), 0));
  EXPECT_EQ(r->failures, 1);
  EXPECT_EQ(r->lastCode, 1001);
}

TEST_F(ResolverTest, HostCacheAnswersAddressQueriesBeforeAnySend) {
  useServers({});  // any send would fail with 1001
  Host v4("10.1.1.1"), v6("fd00::1");
  DnsCache::instance().addCache("cached.test", v4, 300);
  DnsCache::instance().addCache("cached.test", v6, 300);
  SmartPtr<Recorder> a = makeRecorder();
  EXPECT_TRUE(resolver->query("cached.test", dns::DNS_T_A, a.get(), 0));
  ASSERT_EQ(a->resultCalls, 1);
  ASSERT_EQ(a->results.size(), 2);
  EXPECT_EQ(a->results[0].type, dns::DNS_T_A);
  EXPECT_EQ(a->results[1].type, dns::DNS_T_AAAA);
  EXPECT_EQ(a->results[0].name, "cached.test");
  SmartPtr<Recorder> aaaa = makeRecorder();
  EXPECT_TRUE(resolver->query("cached.test", dns::DNS_T_AAAA, aaaa.get(), 0));
  ASSERT_EQ(aaaa->results.size(), 1);
  EXPECT_EQ(aaaa->results[0].address.getType(), Host::IPv6);
  // Entries expire by their TTL.
  DnsCache::instance().addCache("short.test", v4, 1, 0);
  SmartPtr<Recorder> expired = makeRecorder();
  resolver->query("short.test", dns::DNS_T_A, expired.get(), 0);
  EXPECT_EQ(expired->failures, 1);
  EXPECT_EQ(expired->lastCode, 1001);
}

// ---- against dnsmasq ----

TEST_F(ResolverTest, AnswersFromDnsmasq) {
  Dnsmasq server;
  ASSERT_TRUE(server.start({"--host-record=h.test,10.0.0.5,fd00::5", "--cname=alias.test,h.test",
                            "--srv-host=_sip._udp.test,sip.test,5060,10,20",
                            "--naptr-record=test,10,20,S,SIP+D2U,,_sip._udp.test"}))
      << "dnsmasq did not start: " << server.describe();
  useServers({server.server()});

  SmartPtr<Recorder> a = makeRecorder();
  ASSERT_TRUE(resolver->query("h.test", dns::DNS_T_A, a.get(), 0));
  ASSERT_TRUE(a->waitReports(1, 5000));
  ASSERT_EQ(a->resultCalls, 1);
  ASSERT_EQ(a->results.size(), 1);
  EXPECT_EQ(a->results[0].type, dns::DNS_T_A);
  EXPECT_EQ(a->results[0].address.toString(), "10.0.0.5");
  EXPECT_EQ(a->results[0].name, "h.test");

  SmartPtr<Recorder> aaaa = makeRecorder();
  DNSResolver::clearCaches();  // the host cache now holds h.test; ask the server
  ASSERT_TRUE(resolver->query("h.test", dns::DNS_T_AAAA, aaaa.get(), 0));
  ASSERT_TRUE(aaaa->waitReports(1, 5000));
  ASSERT_EQ(aaaa->results.size(), 1);
  EXPECT_EQ(aaaa->results[0].type, dns::DNS_T_AAAA);
  EXPECT_EQ(aaaa->results[0].address.toString(false), "fd00::5");

  SmartPtr<Recorder> srv = makeRecorder();
  ASSERT_TRUE(resolver->query("_sip._udp.test", dns::DNS_T_SRV, srv.get(), 0));
  ASSERT_TRUE(srv->waitReports(1, 5000));
  ASSERT_GE(srv->results.size(), 1);
  const DNSResult* s = dns::getFirstRecord(srv->results, dns::DNS_T_SRV);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, "sip.test");
  EXPECT_EQ(s->port, 5060);
  EXPECT_EQ(s->priority, 10);
  EXPECT_EQ(s->weight, 20);

  SmartPtr<Recorder> naptr = makeRecorder();
  ASSERT_TRUE(resolver->query("test", dns::DNS_T_NAPTR, naptr.get(), 0));
  ASSERT_TRUE(naptr->waitReports(1, 5000));
  const DNSResult* n = dns::getFirstRecord(naptr->results, dns::DNS_T_NAPTR);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->priority, 10);
  EXPECT_EQ(n->weight, 20);
  EXPECT_EQ(n->flag, 'S');
  EXPECT_EQ(n->services, "SIP+D2U");
  EXPECT_EQ(n->replacement, "_sip._udp.test");

  SmartPtr<Recorder> cname = makeRecorder();
  DNSResolver::clearCaches();
  ASSERT_TRUE(resolver->query("alias.test", dns::DNS_T_A, cname.get(), 0));
  ASSERT_TRUE(cname->waitReports(1, 5000));
  const DNSResult* c = dns::getFirstRecord(cname->results, dns::DNS_T_CNAME);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "h.test");
  const DNSResult* ca = dns::getFirstRecord(cname->results, dns::DNS_T_A);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->address.toString(), "10.0.0.5");
  // The alias now resolves from the host cache and the record cache.
  Host cached[4];
  EXPECT_GE(DnsCache::instance().retrieveCache("alias.test", cached, 4, DnsCache::FAMILY_IPV4), 1);
  dns::DnsMessage q;
  q.setRequest(1, "alias.test", dns::DNS_T_A);
  EXPECT_TRUE(dns::Cache::instance().lookup(q, server.server().host));
  EXPECT_EQ(resolver->getPendingCount(), 0);
}

// A name whose records come through a CNAME is asked again once the alias
// has run out, or for a type the record cache does not follow through an
// alias (NAPTR): never reported as a name without records.
TEST_F(ResolverTest, NameAnsweredThroughACnameIsNotReportedEmptyLater) {
  Dnsmasq server;
  ASSERT_TRUE(server.start({"--host-record=a-target.test,10.0.0.7,60", "--cname=a-alias.test,a-target.test,1",
                            "--host-record=n-target.test,10.0.0.8",
                            "--naptr-record=n-target.test,10,20,S,SIP+D2U,,_sip._udp.n-target.test",
                            "--cname=n-alias.test,n-target.test",
                            "--srv-host=_sip._udp.s-target.test,sip.s-target.test,5060,10,20",
                            "--cname=_sip._udp.s-alias.test,_sip._udp.s-target.test",
                            "--cname=_sip._udp.s-alias2.test,_sip._udp.s-alias.test"}))
      << "dnsmasq did not start: " << server.describe();
  useServers({server.server()});
  struct Case {
    const char* name;
    int32_t type;
    int waitMs;  // between the two queries: past the alias's TTL of 1 s, or none
  };
  const Case cases[] = {{"a-alias.test", dns::DNS_T_A, 1300},
                        {"n-alias.test", dns::DNS_T_NAPTR, 0},
                        {"_sip._udp.s-alias.test", dns::DNS_T_SRV, 0},
                        {"_sip._udp.s-alias2.test", dns::DNS_T_SRV, 0}};  // through two aliases
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first query" : "second query");
      if (round == 1 && c.waitMs > 0) usleep(useconds_t(c.waitMs) * 1000);
      SmartPtr<Recorder> r = makeRecorder();
      ASSERT_TRUE(resolver->query(c.name, c.type, r.get(), 0));
      ASSERT_TRUE(r->waitReports(1, 5000));
      EXPECT_EQ(r->failures, 0) << "code " << r->lastCode;
      EXPECT_EQ(r->resultCalls, 1);
      if (r->resultCalls == 1) EXPECT_NE(dns::getFirstRecord(r->results, c.type), nullptr);
    }
  }
  EXPECT_EQ(resolver->getPendingCount(), 0);
}

// The host cache keeps an alias's addresses no longer than the records they
// come from: a long-lived CNAME to a target whose address lives 1 s.
TEST_F(ResolverTest, AliasAddressesLeaveTheHostCacheWithTheTargetsTtl) {
  Dnsmasq server;
  ASSERT_TRUE(server.start({"--host-record=short-target.test,10.0.0.9,1",
                            "--cname=long-alias.test,short-target.test,3600"}))
      << "dnsmasq did not start: " << server.describe();
  useServers({server.server()});
  SmartPtr<Recorder> r = makeRecorder();
  ASSERT_TRUE(resolver->query("long-alias.test", dns::DNS_T_A, r.get(), 0));
  ASSERT_TRUE(r->waitReports(1, 5000));
  ASSERT_EQ(r->resultCalls, 1);
  Host cached[4];
  EXPECT_EQ(DnsCache::instance().retrieveCache("long-alias.test", cached, 4, DnsCache::FAMILY_IPV4), 1);
  usleep(1500 * 1000);
  for (const char* name : {"short-target.test", "long-alias.test"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DnsCache::instance().retrieveCache(name, cached, 4, DnsCache::FAMILY_ANY), 0)
        << cached[0].toString().c_str();
  }
}

TEST_F(ResolverTest, NxdomainFromThreeServersIsReportedOnceWithCode3) {
  Dnsmasq s1, s2, s3;
  ASSERT_TRUE(s1.start({})) << s1.describe();
  ASSERT_TRUE(s2.start({})) << s2.describe();
  ASSERT_TRUE(s3.start({})) << s3.describe();
  useServers({s1.server(), s2.server(), s3.server()});
  SmartPtr<Recorder> r = makeRecorder();
  ASSERT_TRUE(resolver->query("_sip._udp.missing.test", dns::DNS_T_SRV, r.get(), 0));
  ASSERT_TRUE(r->waitReports(1, 5000));
  usleep(200 * 1000);
  EXPECT_EQ(r->reports(), 1);
  EXPECT_EQ(r->failures, 1);
  EXPECT_EQ(r->lastCode, 3);
  // Every server answered: each has its own negative entry.
  EXPECT_EQ(dns::Cache::instance().getServerCount(), 3);

  // Within the negative lifetime the same question fails with 0 from the
  // cache, inside the call.
  SmartPtr<Recorder> again = makeRecorder();
  ASSERT_TRUE(resolver->query("_sip._udp.missing.test", dns::DNS_T_SRV, again.get(), 0));
  EXPECT_EQ(again->failures, 1);
  EXPECT_EQ(again->lastCode, 0);

  // A callback with only the result slot gets one empty result.
  DNSResolver::clearCaches();
  SmartPtr<Recorder> plain = makeRecorder(false);
  ASSERT_TRUE(resolver->query("other.missing.test", dns::DNS_T_A, plain.get(), 0));
  ASSERT_TRUE(plain->waitReports(1, 5000));
  usleep(100 * 1000);
  EXPECT_EQ(plain->resultCalls, 1);
  EXPECT_EQ(plain->results.size(), 0);
}

// An authoritative server adds its zone's name server and that server's own
// address (glue) to its answers: a host name resolves to its own addresses
// (or its alias's) only, never to the name server's.
TEST_F(ResolverTest, HostNamesTakeOnlyTheirOwnAddressesFromAnAnswer) {
  struct Case {
    const char* name;
    const char* alias;  // "" for none
    const char* expected;
  };
  const Case cases[] = {
      {"web.glue.test", "", "10.9.9.1"},
      {"www.glue.test", "host.glue.test", "10.9.9.2"},
  };
  testsupport::GlueNameServer server;
  SmartPtr<DNSResolver> process = DNSResolver::getInstance();
  Array<NameServer> list;
  list.add(server.server());
  process->setNameServers(list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DNSResolver::clearCaches();
    // Answers the A and the AAAA query of the lookup.
    const std::string text = c.expected;
    const uint8_t address[4] = {10, 9, 9, uint8_t(text.back() - '0')};
    std::thread peer([&server, &c, &address] {
      for (int i = 0; i < 2; ++i)
        if (!server.answer(c.alias, address)) return;
    });
    Array<Host> found;
    uint32_t ttl = 0;
    DNSResolver::resolveHost(c.name, found, ttl);
    peer.join();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].toString(), c.expected);
  }
  // The process resolver stays: the next test asks it (and shuts it down).
  DNSResolver::clearCaches();
}

TEST_F(ResolverTest, HostNamesResolveThroughTheProcessResolver) {
  Dnsmasq server;
  ASSERT_TRUE(server.start({"--host-record=web.test,10.0.0.80"})) << server.describe();
  SmartPtr<DNSResolver> process = DNSResolver::getInstance();
  Array<NameServer> list;
  list.add(server.server());
  process->setNameServers(list);
  Host h("web.test", 443);
  EXPECT_EQ(h.getType(), Host::IPv4);
  EXPECT_EQ(h.toString(), "10.0.0.80:443");
  Host none("unknown.test");
  EXPECT_EQ(none.getType(), Host::Unknown);
  process->shutdown();
  setHostResolver(nullptr);
}

// ---- silent and forging peers ----


TEST_F(ResolverTest, SilentServersGiveOneTimeoutAfterEachServer) {
  ConfigurationStore::setInt("DNS.Timeout", 300);
  TestUdp a, b, c;
  useServers({a.server(), b.server(), c.server()});
  SmartPtr<Recorder> r = makeRecorder();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(resolver->query("silent.test", dns::DNS_T_A, r.get(), 0));
  ASSERT_TRUE(r->waitReports(1, 5000));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 850);
  usleep(200 * 1000);
  EXPECT_EQ(r->timeouts, 1);
  EXPECT_EQ(r->reports(), 1);
  EXPECT_EQ(a.count(0), 1);
  EXPECT_EQ(b.count(0), 1);
  EXPECT_EQ(c.count(0), 1);
}

// A server failure (or a refusal) says nothing about the name: the question
// is asked again at once, not answered for a minute from the cache as a name
// without records, so a server that failed once answers the retry.
TEST_F(ResolverTest, AServerFailureIsNotKeptAsANameWithoutRecords) {
  ConfigurationStore::setInt("DNS.Timeout", 3000);
  for (const uint8_t rcode : {uint8_t(2), uint8_t(5)}) {
    SCOPED_TRACE(int(rcode));
    DNSResolver::clearCaches();
    TestUdp server;
    useServers({server.server()});
    SmartPtr<Recorder> r = makeRecorder();
    ASSERT_TRUE(resolver->query("flaky.test", dns::DNS_T_A, r.get(), 0));
    std::vector<uint8_t> req;
    sockaddr_in resolverAddr{};
    ASSERT_GT(server.receive(req, resolverAddr, 2000), 12);
    std::vector<uint8_t> failure(req);
    failure[2] = 0x81;          // QR, RD
    failure[3] = 0x80 | rcode;  // RA, the failure
    server.sendTo(failure, resolverAddr);
    ASSERT_TRUE(r->waitReports(1, 2000));
    EXPECT_EQ(r->failures, 1);
    EXPECT_EQ(r->lastCode, rcode);

    SmartPtr<Recorder> again = makeRecorder();
    ASSERT_TRUE(resolver->query("flaky.test", dns::DNS_T_A, again.get(), 0));
    ASSERT_GT(server.receive(req, resolverAddr, 2000), 12) << "answered from the cache, code " << again->lastCode;
    server.sendTo(makeAnswer(req, "flaky.test", 7), resolverAddr);
    ASSERT_TRUE(again->waitReports(1, 2000));
    ASSERT_EQ(again->resultCalls, 1);
    ASSERT_EQ(again->results.size(), 1);
    EXPECT_EQ(again->results[0].address.toString(), "10.9.9.7");
  }
}

TEST_F(ResolverTest, TransactionIdsAreUnpredictable) {
  ConfigurationStore::setInt("DNS.Timeout", 2000);
  TestUdp silent;
  useServers({silent.server()});
  std::vector<uint16_t> ids;
  std::vector<SmartPtr<Recorder>> recorders;
  for (int i = 0; i < 4; ++i) {
    recorders.push_back(makeRecorder());
    ASSERT_TRUE(resolver->query(aString::formatted("id%d.test", i).c_str(), dns::DNS_T_A, recorders.back().get(), 0));
    std::vector<uint8_t> req;
    sockaddr_in from{};
    ASSERT_GT(silent.receive(req, from, 1000), 12);
    ids.push_back(uint16_t(req[0] << 8 | req[1]));
  }
  int consecutive = 0;
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0);
    if (ids[i] == uint16_t(ids[i - 1] + 1)) ++consecutive;
  }
  EXPECT_NE(ids[0], 1);
  EXPECT_LT(consecutive, 3);
  EXPECT_EQ(resolver->getPendingCount(), 4);
  // Shutting down releases the pending queries without any report.
  resolver->shutdown();
  for (auto& r : recorders) EXPECT_EQ(r->reports(), 0);
}

TEST_F(ResolverTest, ForgedAnswersAreIgnored) {
  ConfigurationStore::setInt("DNS.Timeout", 3000);
  TestUdp server, forger;
  useServers({server.server()});
  SmartPtr<Recorder> r = makeRecorder();
  ASSERT_TRUE(resolver->query("victim.test", dns::DNS_T_A, r.get(), 0));
  std::vector<uint8_t> req;
  sockaddr_in resolverAddr{};
  ASSERT_GT(server.receive(req, resolverAddr, 2000), 12);

  // Right id and question, but from another port.
  forger.sendTo(makeAnswer(req, "victim.test", 66), resolverAddr);
  // Right sender and id, another question.
  server.sendTo(makeAnswer(req, "other.test", 67), resolverAddr);
  // Right sender and question, another id.
  std::vector<uint8_t> wrongId = makeAnswer(req, "victim.test", 68);
  wrongId[1] ^= 0x55;
  server.sendTo(wrongId, resolverAddr);
  EXPECT_FALSE(r->waitReports(1, 300));
  EXPECT_EQ(resolver->getPendingCount(), 1);
  Host cached[4];
  EXPECT_EQ(DnsCache::instance().retrieveCache("victim.test", cached, 4, 0), 0);
  EXPECT_EQ(DnsCache::instance().retrieveCache("other.test", cached, 4, 0), 0);

  // The genuine answer is still taken.
  server.sendTo(makeAnswer(req, "victim.test", 1), resolverAddr);
  ASSERT_TRUE(r->waitReports(1, 2000));
  ASSERT_EQ(r->resultCalls, 1);
  ASSERT_EQ(r->results.size(), 1);
  EXPECT_EQ(r->results[0].address.toString(), "10.9.9.1");
}

// Names match without case: a server that spells the owner of its records
// otherwise than the question was asked still answers it, the first time
// from the network and a repeat from the cache, inside the call, with the
// same record (never as a question without records).
TEST_F(ResolverTest, OwnerSpelledOtherwiseThanTheQuestionIsCachedAsItsAnswer) {
  const char* const asked = "_Sip._UDP.Case.test";
  struct Case {
    const char* owner;
    uint16_t port;
  };
  const Case cases[] = {{"_sip._udp.case.test", 5060}, {"_SIP._UDP.CASE.TEST", 5061}, {"_Sip._UDP.Case.test", 5062}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    DNSResolver::clearCaches();
    TestUdp server;
    useServers({server.server()});
    SmartPtr<Recorder> first = makeRecorder();
    ASSERT_TRUE(resolver->query(asked, dns::DNS_T_SRV, first.get(), 0));
    std::vector<uint8_t> req;
    sockaddr_in resolverAddr{};
    ASSERT_GT(server.receive(req, resolverAddr, 2000), 12);
    server.sendTo(makeSrvAnswer(req, c.owner, c.port), resolverAddr);
    ASSERT_TRUE(first->waitReports(1, 5000));
    ASSERT_EQ(first->resultCalls, 1);
    const DNSResult* s = dns::getFirstRecord(first->results, dns::DNS_T_SRV);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, c.port);

    SmartPtr<Recorder> again = makeRecorder();
    ASSERT_TRUE(resolver->query(asked, dns::DNS_T_SRV, again.get(), 0));
    EXPECT_EQ(again->reports(), 1) << "not answered from the cache";
    EXPECT_EQ(again->failures, 0) << "code " << again->lastCode;
    ASSERT_EQ(again->resultCalls, 1);
    s = dns::getFirstRecord(again->results, dns::DNS_T_SRV);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->name, "sip.test");
    EXPECT_EQ(server.count(0), 0);  // nothing more was asked
  }
}

// The sockets closed for being idle are never those a query was just sent
// on: a query sent while the idle time ends gets its answer. The query is
// held between taking the socket and entering the pending list while the
// idle timer finds nothing pending and sets out to close the socket; the
// query then goes out before the socket is closed.
TEST_F(ResolverTest, QuerySentAsTheIdleSocketsCloseGetsItsAnswer) {
  TestUdp server;
  useServers({server.server()});
  SmartPtr<Recorder> first = makeRecorder();
  ASSERT_TRUE(resolver->query("first.test", dns::DNS_T_A, first.get(), 0));
  std::vector<uint8_t> req;
  sockaddr_in resolverAddr{};
  ASSERT_GT(server.receive(req, resolverAddr, 2000), 12);
  // Gates before the answer: the idle time (ten seconds) starts with it.
  testsupport::LogGate sending("sal.dns.impl", LOG_DEBUG, "sending query:'second.test'");
  testsupport::LogGate closing("sal.socket.queuemgr", LOG_INFO, "handler", "TimerManager");
  server.sendTo(makeAnswer(req, "first.test", 1), resolverAddr);
  ASSERT_TRUE(first->waitReports(1, 5000));

  SmartPtr<Recorder> second = makeRecorder();
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = resolver->query("second.test", dns::DNS_T_A, second.get(), 0); });
  const bool senderHeld = sending->waitHeld(10s);
  const bool closerHeld = senderHeld && closing->waitHeld(30s);
  sending->open();
  sender.join();
  closing->open();
  ASSERT_TRUE(senderHeld);
  ASSERT_TRUE(closerHeld);
  ASSERT_TRUE(sent);
  std::vector<uint8_t> req2;
  sockaddr_in resolverAddr2{};
  ASSERT_GT(server.receive(req2, resolverAddr2, 2000), 12);
  server.sendTo(makeAnswer(req2, "second.test", 2), resolverAddr2);
  ASSERT_TRUE(second->waitReports(1, 10000));
  EXPECT_EQ(second->resultCalls, 1) << second->timeouts << " time-outs";
}

// A caller that holds its own lock while it sends a query, and whose
// callback takes that lock, goes on when its query makes the resolver open
// sockets of another family while an answer of the old socket is being
// reported: the report waits for the caller, the caller does not wait for it.
TEST_F(ResolverTest, QueryThatReopensTheSocketsDoesNotWaitForAReportInProgress) {
  TestUdp server;
  useServers({server.server()});
  std::mutex callerLock;
  std::atomic<bool> reporting{false};
  std::atomic<bool> gotLock{false};
  class Blocking : public DNSQueryCallback {
   public:
    Blocking(std::mutex& lock, std::atomic<bool>& entered, std::atomic<bool>& got)
        : m_lock(lock), m_entered(entered), m_got(got) {}
    void onDNSQueryResult(DNSQuery*, const Array<DNSResult>&) override {
      m_entered = true;
      // Bounded, so that a caller stuck behind this report gets free again.
      const auto end = std::chrono::steady_clock::now() + 15s;
      while (!m_lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= end) return;
        std::this_thread::sleep_for(5ms);
      }
      m_got = true;
      m_lock.unlock();
    }

   private:
    std::mutex& m_lock;
    std::atomic<bool>& m_entered;
    std::atomic<bool>& m_got;
  };
  SmartPtr<Blocking> blocking;
  blocking.attach(new Blocking(callerLock, reporting, gotLock));
  ASSERT_TRUE(resolver->query("first.test", dns::DNS_T_A, blocking.get(), 0));
  std::vector<uint8_t> req;
  sockaddr_in resolverAddr{};
  ASSERT_GT(server.receive(req, resolverAddr, 2000), 12);

  callerLock.lock();
  server.sendTo(makeAnswer(req, "first.test", 1), resolverAddr);
  ASSERT_TRUE(waitUntil([&] { return reporting.load(); }, 10s));
  // Under the caller's lock: a query to a server of the other family.
  std::atomic<bool> queried{false};
  SmartPtr<Recorder> second = makeRecorder();
  std::thread caller([&] {
    useServers({NameServer("[::1]:9")});
    resolver->query("second.test", dns::DNS_T_A, second.get(), 0);
    queried = true;
  });
  const bool returned = waitUntil([&] { return queried.load(); }, 10s);
  callerLock.unlock();
  caller.join();
  EXPECT_TRUE(returned) << "the query waited for the report in progress";
  EXPECT_TRUE(waitUntil([&] { return gotLock.load(); }, 10s));
}

TEST_F(ResolverTest, CellularQueryMovesAlongTheListInsteadOfRepeatingAServer) {
  ConfigurationStore::setInt("DNS.Timeout", 300);
  ConfigurationStore::setString("socket.3ginterface", "no-such-interface");
  char path[] = "/tmp/resolvconf_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "nameserver 127.0.0.254\n";  // a platform server that never answers
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  DNSResolver::setResolvConfPath(path);
  TestUdp a, b, c;
  useServers({a.server(), b.server(), c.server()});
  SmartPtr<Recorder> r = makeRecorder();
  ASSERT_TRUE(resolver->query("cell.test", dns::DNS_T_A, r.get(), DNSQuery::FLAG_CELLULAR));
  ASSERT_TRUE(r->waitReports(1, 5000));
  usleep(400 * 1000);
  EXPECT_EQ(r->timeouts, 1);
  EXPECT_EQ(r->reports(), 1);
  EXPECT_EQ(a.count(0), 0);  // the platform server took the first place
  EXPECT_EQ(b.count(0), 1);
  EXPECT_EQ(c.count(0), 1);
  unlink(path);
  ConfigurationStore::remove("socket.3ginterface");
}

// The process may end while a resolver's thread still reads and writes the
// host cache (a query timing out as the program leaves): the cache outlives
// the exit's destructors (the thread-sanitizer build reports the race on a
// destroyed cache, a plain build may use freed entries).
TEST(DnsCacheExit, ProcessEndsWhileAThreadStillUsesTheHostCache) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a child stuck at exit fails instead of hanging
        std::thread([] {
          Host found[4];
          for (unsigned i = 0;; ++i) {
            DnsCache::instance().addCache("exit.example.com", Host("192.0.2.1", 0), 60);
            DnsCache::instance().retrieveCache("exit.example.com", found, 4, DnsCache::FAMILY_ANY);
            if (i % 64 == 0) DnsCache::instance().removeCache("exit.example.com");
          }
        }).detach();
        std::this_thread::sleep_for(100ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
