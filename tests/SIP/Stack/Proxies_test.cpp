// Proxies, the local address and proxy-name look-ups of the stack object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "SAL/OS/DNSMessage.h"
#include "SAL/OS/SocketQueue.h"
#include "support/GlueNameServer.h"
#include "support/WaitUntil.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

// Checks how the stack keeps its proxy lists, turns proxy names into addresses, reports its forced
// local address, picks a transport by request size and takes its DNS servers from the
// configuration. In the fixture a fake resolver sits behind the stack: performDnsLookups leads to
// createQuery and sendRequest, the query waits in `sent`, and the test's call to answer runs the
// stack's callback, which ends in a stack event that a listener records. One test swaps in a real
// resolver, whose events come from other threads and need a locked recorder. The DnsServers test
// uses no fixture and works on the shared resolver instance and the configuration store, so it
// puts both in order itself.
class FakeQuery : public SAL::DNSQuery {
 public:
  FakeQuery(const char* name, SAL::DNSQueryCallback* callback) : SAL::DNSQuery(name, 1, 0), m_callback(callback) {}
  SAL::SmartPtr<SAL::DNSQueryCallback> m_callback;
};

// Answers nothing by itself: the test completes the queries it was sent.
class FakeResolver : public SAL::DNSResolver {
 public:
  // The one-call form fails, so a look-up can reach `sent` only through createQuery and
  // sendRequest.
  bool query(const char*, int32_t, SAL::DNSQueryCallback*, uint32_t) override { return false; }
  void createQuery(SAL::SmartPtr<SAL::DNSQuery>& out, const char* name, SAL::DNSQueryCallback* callback, int32_t,
                   uint32_t) override {
    out.attach(new FakeQuery(name, callback));
  }
  bool sendRequest(SAL::DNSQuery* query) override {
    // A refused query is not stored and its callback is not called; the false result is all the
    // caller learns.
    if (refuse.count(query->getName().c_str())) return false;
    // The cast holds because createQuery above makes nothing but FakeQuery objects. The stored
    // pointer keeps the query alive until it is answered.
    sent.push_back(SAL::SmartPtr<FakeQuery>(static_cast<FakeQuery*>(query)));
    return true;
  }
  void resetNameServer() override {}
  void setNameServers(const SAL::Array<SAL::NameServer>&) override {}
  void reopenSockets() override {}
  void shutdown() override {}
  SAL::Array<SAL::NameServer> getNameServers() override { return {}; }
  int getPendingCount() override { return int(sent.size()); }

  // Completes the oldest sent query with an address, or a time-out.
  void answer(const char* address) {
    // A query must be waiting, as front() on an empty vector is undefined. The query is taken off
    // the list before its callback runs, because the callback may send the next name's query and
    // so append to `sent`; the local pointer keeps this one alive meanwhile.
    SAL::SmartPtr<FakeQuery> q = sent.front();
    sent.erase(sent.begin());
    if (!address) {
      q->m_callback->onDNSQueryTimeout(q.get());
      return;
    }
    SAL::Array<SAL::DNSResult> results;
    SAL::DNSResult record;
    record.type = 1;
    record.name = q->getName();
    record.address = SAL::Host(address);
    results.add(record);
    q->m_callback->onDNSQueryResult(q.get(), results);
  }
  std::vector<SAL::SmartPtr<FakeQuery>> sent;
  std::set<std::string> refuse;
};

// Needs no lock: the fake resolver calls back on the thread that calls answer, which is the test's
// own.
class Events : public StackEventListener {
 public:
  void onStackEvent(int event) override { events.push_back(event); }
  std::vector<int> events;
};

class Proxies : public StackFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because impl() and m_stack depend on it.
    StackFixture::SetUp();
    m_resolver.attach(new FakeResolver);
    impl()->setResolver(m_resolver.get());
    m_events.attach(new Events);
    m_stack->addStackListener(m_events.get());
  }
  void TearDown() override {
    // The listener goes while the stack still exists, before the base class tears it down.
    m_stack->removeStackListener(m_events.get());
    StackFixture::TearDown();
  }
  SAL::SmartPtr<FakeResolver> m_resolver;
  SAL::SmartPtr<Events> m_events;
};

// The transport parameter selects the list: transport=tcp is read back from list 1, a URI without
// it from list 0, and getTransport follows. The text read back has port 5060 filled in and `lr`
// gone, while transport and comp stay. A URI without a host is refused.
TEST_F(Proxies, SetProxyKeepsTransportAndComp) {
  ASSERT_TRUE(m_stack->setProxy(SipUri("sip:10.1.1.1;transport=tcp;lr")));
  Uri proxy = m_stack->getProxy(1);
  EXPECT_EQ(std::string(proxy.getUriText().c_str()), "sip:10.1.1.1:5060;transport=tcp");
  EXPECT_EQ(m_stack->getTransport(), 1);
  ASSERT_TRUE(m_stack->setProxy(SipUri("sip:10.1.1.1;comp=sigcomp;lr")));
  EXPECT_EQ(std::string(m_stack->getProxy(0).getUriText().c_str()), "sip:10.1.1.1:5060;comp=sigcomp");
  EXPECT_EQ(m_stack->getTransport(), 0);
  EXPECT_FALSE(m_stack->setProxy(SipUri("sip:")));
}

TEST_F(Proxies, ShiftIndexCyclesOverTheLongestList) {
  m_stack->addProxy(SipUri("sip:10.1.1.1:5060"), 0);
  m_stack->addProxy(SipUri("sip:10.1.1.2:5060"), 0);
  m_stack->addProxy(SipUri("sip:10.1.1.1:5060"), 0);  // duplicate: ignored
  m_stack->addProxy(SipUri("sip:10.2.1.1:5060;transport=tcp"), 1);
  m_stack->addProxy(SipUri("sip:10.2.1.2:5060;transport=tcp"), 1);
  m_stack->addProxy(SipUri("sip:10.2.1.3:5060;transport=tcp"), 1);
  EXPECT_EQ(m_stack->getProxyCount(0), 2);
  // The duplicate leaves two UDP and three TCP entries, so the index runs 0, 1, 2 and back to 0,
  // by the longer list. At index 2 TCP gives its third entry and UDP its first.
  EXPECT_EQ(m_stack->incProxyShiftIndex(), 1);
  EXPECT_EQ(m_stack->incProxyShiftIndex(), 2);
  EXPECT_EQ(std::string(m_stack->getProxy(0).getHost().c_str()), "10.1.1.1");  // index beyond the UDP list
  EXPECT_EQ(std::string(m_stack->getProxy(1).getHost().c_str()), "10.2.1.3");
  EXPECT_EQ(std::string(m_stack->getProxy(2).getHost().c_str()), "0.0.0.0");  // the null proxy
  EXPECT_EQ(m_stack->getProxy(2).getPort(), 0);
  EXPECT_EQ(m_stack->incProxyShiftIndex(), 0);
}

// Names are looked up one at a time: the second query appears only once the first is answered. One
// address in a round is enough for event 5, whatever becomes of the other names; event 6 means
// that no name of the round got one.
TEST_F(Proxies, LookupsEndWithEventFiveOrSix) {
  ASSERT_TRUE(m_stack->setProxy(SipUri("sip:pcscf.example.net:5060")));
  m_stack->addProxy(SipUri("sip:other.example.net:5060"), 0);
  ASSERT_TRUE(impl()->performDnsLookups());
  ASSERT_EQ(m_resolver->sent.size(), 1u);
  m_resolver->answer("10.3.3.3");
  EXPECT_EQ(std::string(m_stack->getCurrentProxy().getHost().c_str()), "10.3.3.3");
  ASSERT_EQ(m_resolver->sent.size(), 1u);
  m_resolver->answer(nullptr);
  EXPECT_EQ(m_events->events, (std::vector<int>{5}));
  // The name that timed out is not tried again, so nothing is left to look up.
  EXPECT_FALSE(impl()->performDnsLookups());

  m_stack->addProxy(SipUri("sip:a.example.net"), 0);
  m_stack->addProxy(SipUri("sip:b.example.net"), 0);
  ASSERT_TRUE(impl()->performDnsLookups());
  m_resolver->answer(nullptr);
  // Relies on the first answer's callback having sent the query for the second name.
  m_resolver->answer(nullptr);
  // The address found in the earlier round does not turn this one into a success.
  EXPECT_EQ(m_events->events, (std::vector<int>{5, 6}));
}

TEST_F(Proxies, RefusedQueryCountsAsFailedAtOnce) {
  m_resolver->refuse.insert("refused.example.net");
  m_stack->addProxy(SipUri("sip:refused.example.net"), 0);
  // Returns true even though the only query was refused; the failure shows solely in the event,
  // which is there before any answer call.
  ASSERT_TRUE(impl()->performDnsLookups());
  EXPECT_EQ(m_events->events, (std::vector<int>{6}));
}

// Stack events reported on the resolver's threads.
class LockedEvents : public StackEventListener {
 public:
  void onStackEvent(int event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }
  std::vector<int> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the test can read it while a resolver thread appends.
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<int> m_events;
};

// A proxy name looked up through the resolver against a name server that
// adds its own address as glue: only the addresses of the name (or of its
// alias) become proxies, never the name server's.
TEST_F(Proxies, LookupKeepsOnlyTheAddressesOfTheProxyName) {
  struct Case {
    const char* proxy;
    const char* cname;
    uint8_t address[4];
  };
  const Case cases[] = {
      {"sip:pcscf.glue.test:5060", "", {10, 9, 9, 1}},
      {"sip:alias.glue2.test:5060;transport=tcp", "p1.glue2.test", {10, 9, 9, 2}},
  };
  // An answer cached earlier would keep the query from reaching the test's name server.
  SAL::DNSResolver::clearCaches();
  testsupport::GlueNameServer dns;
  SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::create();
  SAL::Array<SAL::NameServer> servers;
  servers.add(dns.server());
  resolver->setNameServers(servers);
  impl()->setResolver(resolver.get());
  SAL::SmartPtr<LockedEvents> events;
  events.attach(new LockedEvents);
  m_stack->addStackListener(events.get());
  // Serves both as the list number (0 for the UDP case, 1 for TCP) and as the count of finished
  // cases. Events are not cleared between cases, so case `kind` is done when kind + 1 events are
  // recorded.
  int kind = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    m_stack->clearProxies();
    m_stack->addProxy(SipUri(c.proxy), kind);
    ASSERT_TRUE(impl()->performDnsLookups());
    ASSERT_TRUE(dns.answer(c.cname, c.address));
    ASSERT_TRUE(testsupport::waitUntil([&] { return events->events().size() == size_t(kind + 1); }, 20000));
    EXPECT_EQ(events->events().back(), 5);
    const std::string expected = std::to_string(c.address[0]) + "." + std::to_string(c.address[1]) + "." +
                                 std::to_string(c.address[2]) + "." + std::to_string(c.address[3]);
    // Taking the glue address as well would make this 2.
    EXPECT_EQ(m_stack->getProxyCount(kind), 1);
    EXPECT_EQ(std::string(m_stack->getProxy(kind).getHost().c_str()), expected);
    ++kind;
  }
  m_stack->removeStackListener(events.get());
  // The stack gets the fake resolver back before the real one is shut down, so it no longer refers
  // to a stopped resolver.
  impl()->setResolver(m_resolver.get());
  resolver->shutdown();
  resolver = nullptr;
  SAL::DNSResolver::clearCaches();
  // The resolver's sockets started the default socket queue: end it, so
  // that its thread's state is gone before the leak check.
  SAL::SmartPtr<SAL::AbstractSocketQueue> queue = SAL::SocketQueueManager::peekDefault();
  // The pointer was fetched before this call because the wait below still needs the queue object
  // afterwards.
  SAL::SocketQueueManager::terminate();
  // The cast gives null for a missing queue or one of another kind, and the wait is then skipped.
  if (auto* poll = dynamic_cast<SAL::SocketQueuePoll*>(queue.get())) poll->waitStopped(5000);
}

TEST_F(Proxies, ForcedAddressRaisesEventTwoOnChangeOnly) {
  // The fixture forced 10.0.0.1:5060 already.
  m_stack->forceLocalAddress(SAL::Host("10.0.0.1", 5060));
  m_stack->forceLocalAddress(SAL::Host("10.0.0.8", 0));
  EXPECT_EQ(std::string(m_stack->getLocalStackAddress().toString().c_str()), "10.0.0.8:5060");
  m_stack->forceLocalAddress(SAL::Host("10.0.0.8", 0));
  EXPECT_EQ(m_events->events, (std::vector<int>{2}));
}

TEST_F(Proxies, LargeRequestMovesToTcp) {
  SAL::ConfigurationStore::setInt("SIP.Transport.SizeLimitUdp", 1300);
  // The size limit is read when the manager is made: a fresh stack.
  m_stack->quit();
  // The new stack has neither the fixture's transport factory nor its forced address. Both are set
  // again before the transports start, so that packets still pass through m_network, whose log is
  // read below.
  m_stack = SIPStackImpl::create(m_timers.get());
  impl()->setTransportFactory(&StackFixture::makeTransport, this);
  impl()->forceLocalAddress(m_local);
  ASSERT_TRUE(m_stack->initializeTransport(5060, 1, 0, 0));
  ASSERT_TRUE(m_stack->setProxy(SipUri("sip:10.0.0.2:5060")));
  m_stack->addProxy(SipUri("sip:10.0.0.2:5060"), 0);
  m_stack->addProxy(SipUri("sip:10.0.0.2:5060;transport=tcp"), 1);
  m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
  m_identity->setRegistered(true);
  std::vector<LoopbackNetwork::Packet> tcp;
  MessagePtr big = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                          nullptr, nullptr);
  // The body alone is 1300 bytes, so with its headers the request is over the limit.
  std::string body(1300, 'x');
  big->SimpleMessage::setBody(body.c_str(), int(body.size()), true);
  ASSERT_TRUE(manager()->send(big, m_listener.get(), nullptr));
  MessagePtr small = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                            nullptr, nullptr);
  ASSERT_TRUE(manager()->send(small, m_listener.get(), nullptr));
  // REGISTER with the same large body is the exception: it stays on UDP, as log[2] shows.
  MessagePtr reg = m_stack->createRequest(m_identity, Method::REGISTER, 1, SipUri("sip:example.com"), nullptr,
                                          nullptr, nullptr);
  reg->SimpleMessage::setBody(body.c_str(), int(body.size()), true);
  ASSERT_TRUE(manager()->send(reg, m_listener.get(), nullptr));
  const auto log = m_network->getLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, 1);
  // The move must reach the Via header too, which names the transport the request travels on.
  EXPECT_NE(std::string(log[0].bytes.c_str()).find("Via: SIP/2.0/TCP"), std::string::npos);
  EXPECT_EQ(log[1].kind, 0);
  EXPECT_EQ(log[2].kind, 0);
}

TEST_F(Proxies, RouteWithServiceRoute) {
  SAL::Array<aString> routes;
  routes.add("<sip:10.0.0.2:5060;lr>");
  routes.add("<sip:scscf.example.com;lr>");
  m_identity->setServiceRoutes(routes);
  MessagePtr m = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                        nullptr, nullptr);
  ASSERT_TRUE(manager()->send(m, m_listener.get(), nullptr));
  // Sent packets wait in the loopback network; m_received is filled only by this call.
  m_network->deliverAll();
  ASSERT_EQ(m_received.size(), 1u);
  MessagePtr sent(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
  // Two service routes give exactly two Route headers in the given order, with no further proxy
  // route put in front.
  ASSERT_EQ(sent->getHeaderCount("Route"), 2);
  EXPECT_EQ(std::string(sent->getHeader("Route", 0).c_str()), "<sip:10.0.0.2:5060;lr>");
}

TEST(DnsServers, ConfiguredServersReplaceTheResolversOnlyWhenAnyIsValid) {
  SAL::ConfigurationStore::clear();
  SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance();
  SAL::Array<SAL::NameServer> one;
  one.add(SAL::NameServer("127.0.0.1:5353"));
  resolver->setNameServers(one);
  SAL::ConfigurationStore::setString("client.dns", "");
  SIPStackImpl::configureDnsServers();
  // An empty setting leaves the resolver's servers as they were.
  EXPECT_EQ(resolver->getNameServers().size(), 1);
  SAL::ConfigurationStore::setString("client.dns", "platform;udp:127.0.0.2:53;not-an-address");
  SIPStackImpl::configureDnsServers();
  // The platform entry stands for the servers of the system; the word that
  // is no address is dropped; the earlier server is gone.
  SAL::Array<SAL::NameServer> servers = resolver->getNameServers();
  // The number of system servers differs between machines, so the test looks for particular
  // entries instead of counting. The earlier server is recognised by its port, 5353.
  bool configured = false, earlier = false;
  for (const SAL::NameServer& server : servers) {
    configured |= server.host.toString(false) == "127.0.0.2";
    earlier |= server.host.getPort() == 5353;
  }
  EXPECT_TRUE(configured);
  EXPECT_FALSE(earlier);
  resolver->shutdown();
  SAL::ConfigurationStore::clear();
}

}  // namespace
}  // namespace stacktest
