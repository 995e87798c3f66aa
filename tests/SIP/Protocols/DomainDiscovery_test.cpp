// Proxy discovery by NAPTR, SRV and A against dnsmasq on loopback.
#include "SIP/Protocols/DomainDiscovery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/DnsCache.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/ExternalProgram.h"

namespace {

class RecordingDiscoveryListener : public SIP::DomainDiscoveryListener {
 public:
  struct Proxy {
    int transport;
    std::string uri;
    std::string tlsName;
    int index;
  };
  void onProxyResolved() override { finish(0); }
  void onResolveFailure(int code) override { finish(code); }
  void onResolveTimedOut() override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++timedOut;
  }
  void onProxyFound(int transport, const SIP::Uri& proxy, const aString& tlsName, int index) override {
    std::lock_guard<std::mutex> g(m_mutex);
    proxies.push_back(Proxy{transport, proxy.getUriText().c_str(), tlsName.c_str(), index});
  }
  bool waitDone(int ms = 15000) {
    return testsupport::waitUntil([&] {
      std::lock_guard<std::mutex> g(m_mutex);
      return done;
    }, ms);
  }
  std::vector<Proxy> proxies;
  int result = 1;
  bool done = false;
  int timedOut = 0;

 private:
  void finish(int code) {
    std::lock_guard<std::mutex> g(m_mutex);
    result = code;
    done = true;
  }
  std::mutex m_mutex;
};

class DomainDiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dns = new testsupport::ExternalProgram();
    const std::vector<std::string> records = {
        // A NAPTR with another flag and one with a regular expression are skipped.
        "--naptr-record=disc.test,5,50,A,SIP+D2U,,_sip._udp.disc.test",
        "--naptr-record=disc.test,6,50,S,SIP+D2U,!^.*$!x!,_sip._udp.disc.test",
        "--naptr-record=disc.test,10,50,S,SIP+D2T,,_sip._tcp.disc.test",
        "--naptr-record=disc.test,20,50,S,SIPS+D2T,,_sips._tcp.disc.test",
        "--srv-host=_sip._tcp.disc.test,p10.disc.test,5060,10,0",
        "--srv-host=_sip._tcp.disc.test,p5.disc.test,5061,5,0",
        "--srv-host=_sips._tcp.disc.test,tls60.disc.test,5062,20,60",
        "--srv-host=_sips._tcp.disc.test,tls0.disc.test,5063,20,0",
        "--host-record=p10.disc.test,127.0.0.10",
        "--host-record=p5.disc.test,127.0.0.5",
        "--host-record=tls60.disc.test,127.0.0.20",
        "--host-record=tls0.disc.test,127.0.0.21",
        // A lower priority with the largest weight against the next priority
        // with none (dnsmasq turns the order of the records at each answer).
        "--naptr-record=edge.test,10,50,S,SIP+D2U,,_sip._udp.edge.test",
        "--srv-host=_sip._udp.edge.test,p11.edge.test,5070,11,0",
        "--srv-host=_sip._udp.edge.test,p10.edge.test,5071,10,65535",
        "--host-record=p11.edge.test,127.0.0.11",
        "--host-record=p10.edge.test,127.0.0.12",
        // A proxy that moves (the second server below gives its new address).
        "--naptr-record=moved.test,10,50,S,SIP+D2U,,_sip._udp.moved.test",
        "--srv-host=_sip._udp.moved.test,pm.moved.test,5080,10,0",
        "--host-record=pm.moved.test,127.0.0.31",
        // Targets that never get an address.
        "--naptr-record=dead.test,10,50,S,SIP+D2T,,_sip._tcp.dead.test",
        "--srv-host=_sip._tcp.dead.test,nowhere1.dead.test,5060,10,0",
        "--srv-host=_sip._tcp.dead.test,nowhere2.dead.test,5060,20,0",
    };
    s_port = startDnsmasq(*s_dns, records);
    ASSERT_NE(s_port, 0) << s_dns->describe();
    useNameServer(s_port);
  }
  // dnsmasq on loopback serving the records (with a TTL of 1 s); its port.
  static int startDnsmasq(testsupport::ExternalProgram& dns, const std::vector<std::string>& records) {
    return dns.startWithPort(
        [&](int p) {
          std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                           "--listen-address=127.0.0.1", "--conf-file=/dev/null", "--pid-file",
                                           "--port=" + std::to_string(p), "--local=/test/", "--user=root",
                                           "--log-facility=-", "--local-ttl=1"};
          args.insert(args.end(), records.begin(), records.end());
          return args;
        },
        [&dns](int p) { return testsupport::processListensOn(dns.pid(), p); }, testsupport::PORT_BOTH);
  }
  static void useNameServer(int port) {
    SAL::Array<SAL::NameServer> servers;
    servers.add(SAL::NameServer(("127.0.0.1:" + std::to_string(port)).c_str()));
    SAL::DNSResolver::getInstance()->setNameServers(servers);
  }
  static void TearDownTestSuite() {
    delete s_dns;
    s_dns = nullptr;
  }
  void SetUp() override {
    m_timers.attach(new SAL::TimerManager());
    m_listener.attach(new RecordingDiscoveryListener());
    m_discovery.attach(new SIP::DomainDiscoveryImpl(m_timers.get()));
    m_discovery->setHandler(m_listener.get());
  }
  void TearDown() override {
    m_discovery->stop();
    m_discovery.clear();
    m_timers->quit();
    m_timers.clear();
  }

  static testsupport::ExternalProgram* s_dns;
  static int s_port;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<RecordingDiscoveryListener> m_listener;
  SAL::SmartPtr<SIP::DomainDiscoveryImpl> m_discovery;
};

testsupport::ExternalProgram* DomainDiscoveryTest::s_dns = nullptr;
int DomainDiscoveryTest::s_port = 0;

TEST_F(DomainDiscoveryTest, ProxiesComeInPriorityThenWeightOrder) {
  ASSERT_TRUE(m_discovery->discoverProxies("disc.test", nullptr));
  ASSERT_TRUE(m_listener->waitDone()) << s_dns->describe();
  EXPECT_EQ(m_listener->result, 0);
  ASSERT_EQ(m_listener->proxies.size(), 4u) << s_dns->describe();
  const char* expected[] = {"sip:127.0.0.5:5061;transport=tcp", "sip:127.0.0.10:5060;transport=tcp",
                            "sip:127.0.0.21:5063;transport=tls", "sip:127.0.0.20:5062;transport=tls"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m_listener->proxies[size_t(i)].uri, expected[i]);
    EXPECT_EQ(m_listener->proxies[size_t(i)].index, i);
  }
  EXPECT_EQ(m_listener->proxies[0].transport, 1);
  EXPECT_EQ(m_listener->proxies[0].tlsName, "");
  // A TLS proxy in mode 0 is checked against the NAPTR domain.
  EXPECT_EQ(m_listener->proxies[2].transport, 2);
  EXPECT_EQ(m_listener->proxies[2].tlsName, "disc.test");
  EXPECT_FALSE(m_discovery->isInProgress());
}

// A discovery run again while the resolver still holds every answer of the
// last one completes inside discoverProxies itself: its result still reaches
// the listener.
TEST_F(DomainDiscoveryTest, ADiscoveryAnsweredFromTheCacheIsReported) {
  ASSERT_TRUE(m_discovery->discoverProxies("disc.test", nullptr));
  ASSERT_TRUE(m_listener->waitDone()) << s_dns->describe();
  ASSERT_EQ(m_listener->proxies.size(), 4u);
  SAL::SmartPtr<RecordingDiscoveryListener> again;
  again.attach(new RecordingDiscoveryListener());
  SAL::SmartPtr<SIP::DomainDiscoveryImpl> second;
  second.attach(new SIP::DomainDiscoveryImpl(m_timers.get()));
  second->setHandler(again.get());
  ASSERT_TRUE(second->discoverProxies("disc.test", nullptr));
  ASSERT_TRUE(again->waitDone(3000));
  EXPECT_EQ(again->result, 0);
  ASSERT_EQ(again->proxies.size(), 4u);
  EXPECT_EQ(again->proxies[0].uri, "sip:127.0.0.5:5061;transport=tcp");
  second->stop();
}

// The priority alone decides between targets of different priorities, also
// when the lower one carries the largest weight (RFC 2782), whatever order
// the server gives the records in.
TEST_F(DomainDiscoveryTest, ALowerPriorityComesFirstWhateverItsWeight) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    SAL::DNSResolver::clearCaches();
    SAL::SmartPtr<RecordingDiscoveryListener> listener;
    listener.attach(new RecordingDiscoveryListener());
    SAL::SmartPtr<SIP::DomainDiscoveryImpl> discovery;
    discovery.attach(new SIP::DomainDiscoveryImpl(m_timers.get()));
    discovery->setHandler(listener.get());
    ASSERT_TRUE(discovery->discoverProxies("edge.test", nullptr));
    const bool done = listener->waitDone();
    discovery->stop();
    ASSERT_TRUE(done) << s_dns->describe();
    EXPECT_EQ(listener->result, 0);
    ASSERT_EQ(listener->proxies.size(), 2u);
    EXPECT_EQ(listener->proxies[0].uri, "sip:127.0.0.12:5071");
    EXPECT_EQ(listener->proxies[1].uri, "sip:127.0.0.11:5070");
  }
}

TEST_F(DomainDiscoveryTest, TlsNameModeTwoUsesTheSrvTarget) {
  m_discovery->setTlsNameMode(2);
  SAL::ConfigurationStore::setString("DNS.NAPTR.Force", "_sips._tcp.disc.test");
  const bool started = m_discovery->discoverProxies("disc.test", nullptr);
  const bool done = started && m_listener->waitDone();
  SAL::ConfigurationStore::remove("DNS.NAPTR.Force");
  ASSERT_TRUE(done);
  ASSERT_EQ(m_listener->proxies.size(), 2u);
  EXPECT_EQ(m_listener->proxies[0].tlsName, "tls0.disc.test");
  EXPECT_EQ(m_listener->proxies[1].tlsName, "tls60.disc.test");
}

TEST_F(DomainDiscoveryTest, TargetsWithoutAddressesEndWithMinusSix) {
  ASSERT_TRUE(m_discovery->discoverProxies("dead.test", nullptr));
  ASSERT_TRUE(m_listener->waitDone(30000));
  EXPECT_EQ(m_listener->result, SIP::DomainDiscoveryImpl::FAILURE_NO_ADDRESS);
  EXPECT_TRUE(m_listener->proxies.empty());
}

// The proxies' addresses the discovery leaves in the host cache live by the
// TTL of their records (1 s here), not longer: a discovery run again after a
// proxy moved must not be answered with its old address.
TEST_F(DomainDiscoveryTest, ProxyAddressesLeaveTheHostCacheWithTheirTtl) {
  SAL::DNSResolver::clearCaches();
  ASSERT_TRUE(m_discovery->discoverProxies("disc.test", nullptr));
  ASSERT_TRUE(m_listener->waitDone()) << s_dns->describe();
  ASSERT_EQ(m_listener->proxies.size(), 4u);
  usleep(1500 * 1000);
  for (const char* host : {"p5.disc.test", "p10.disc.test", "tls0.disc.test", "tls60.disc.test"}) {
    SCOPED_TRACE(host);
    SAL::Host cached[4];
    EXPECT_EQ(SAL::DnsCache::instance().retrieveCache(host, cached, 4, SAL::DnsCache::FAMILY_ANY), 0)
        << cached[0].toString().c_str();
  }
}

// A discovery run after the proxy's address record ran out, once the proxy
// moved, reports its new address only: the SRV answer's additional address
// of the target does not bring the old one, still lying in the host cache
// past its TTL, back to life.
TEST_F(DomainDiscoveryTest, AProxyThatMovedIsFoundAtItsNewAddressOnly) {
  SAL::DNSResolver::clearCaches();
  ASSERT_TRUE(m_discovery->discoverProxies("moved.test", nullptr));
  ASSERT_TRUE(m_listener->waitDone()) << s_dns->describe();
  ASSERT_EQ(m_listener->proxies.size(), 1u);
  EXPECT_EQ(m_listener->proxies[0].uri, "sip:127.0.0.31:5080");

  testsupport::ExternalProgram moved;
  const int port = startDnsmasq(moved, {"--naptr-record=moved.test,10,50,S,SIP+D2U,,_sip._udp.moved.test",
                                        "--srv-host=_sip._udp.moved.test,pm.moved.test,5080,10,0",
                                        "--host-record=pm.moved.test,127.0.0.32"});
  ASSERT_NE(port, 0) << moved.describe();
  usleep(2000 * 1000);  // past the records' TTL of 1 s
  useNameServer(port);
  SAL::SmartPtr<RecordingDiscoveryListener> listener;
  listener.attach(new RecordingDiscoveryListener());
  SAL::SmartPtr<SIP::DomainDiscoveryImpl> discovery;
  discovery.attach(new SIP::DomainDiscoveryImpl(m_timers.get()));
  discovery->setHandler(listener.get());
  const bool started = discovery->discoverProxies("moved.test", nullptr);
  const bool done = started && listener->waitDone();
  discovery->stop();
  useNameServer(s_port);
  ASSERT_TRUE(done) << moved.describe();
  EXPECT_EQ(listener->result, 0);
  ASSERT_EQ(listener->proxies.size(), 1u) << listener->proxies[0].uri;
  EXPECT_EQ(listener->proxies[0].uri, "sip:127.0.0.32:5080");
}

TEST_F(DomainDiscoveryTest, EmptyDomainAndSecondDomainAreRefused) {
  EXPECT_FALSE(m_discovery->discoverProxies("", nullptr));
  ASSERT_TRUE(m_discovery->discoverProxies("disc.test", nullptr));
  EXPECT_TRUE(m_discovery->discoverProxies("DISC.test", nullptr));
  EXPECT_FALSE(m_discovery->discoverProxies("other.test", nullptr));
  ASSERT_TRUE(m_listener->waitDone());
}

}  // namespace
