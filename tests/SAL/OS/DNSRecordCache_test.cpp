// The DNS record cache: per-server entries, negative answers, CNAME aliases,
// expiry, and the records it refuses to keep.
#include "SAL/OS/DNSRecordCache.h"

#include <gtest/gtest.h>

#include <vector>

using namespace SAL;
using namespace SAL::dns;

namespace {

const int64_t kNow = 1700000000000LL;

DnsRR makeA(const char* owner, const char* address, uint32_t ttl) {
  DnsRR rr;
  rr.name = owner;
  rr.type = DNS_T_A;
  rr.rclass = 1;
  rr.ttl = ttl;
  rr.rdlength = 4;
  ARData* a = new ARData;
  a->address = Host(address);
  rr.data = a;
  return rr;
}

DnsRR makeCname(const char* owner, const char* target, uint32_t ttl) {
  DnsRR rr;
  rr.name = owner;
  rr.type = DNS_T_CNAME;
  rr.rclass = 1;
  rr.ttl = ttl;
  CNAMERData* c = new CNAMERData;
  c->canonicalName = target;
  rr.data = c;
  return rr;
}

DnsRR makeSrv(const char* owner, const char* target, uint16_t port, uint32_t ttl) {
  DnsRR rr;
  rr.name = owner;
  rr.type = DNS_T_SRV;
  rr.rclass = 1;
  rr.ttl = ttl;
  SRVRData* s = new SRVRData;
  s->priority = 1;
  s->weight = 2;
  s->port = port;
  s->target = target;
  rr.data = s;
  return rr;
}

DnsMessage answer(const char* qname, int32_t qtype, uint8_t rcode = 0) {
  DnsMessage m;
  m.setRequest(7, qname, qtype);
  m.header.flags.qr = 1;
  m.header.flags.rcode = rcode;
  m.header.flags.encode();
  return m;
}

DnsMessage question(const char* qname, int32_t qtype) {
  DnsMessage m;
  m.setRequest(9, qname, qtype);
  return m;
}

class RecordCacheTest : public ::testing::Test {
 protected:
  Cache cache;
  Host server1{"127.0.0.1", 5301};
  Host server2{"127.0.0.2", 5301};
};

}  // namespace

TEST_F(RecordCacheTest, NegativeEntryAnswersForSixtySeconds) {
  cache.store(answer("_sip._udp.nx.test", DNS_T_SRV, 3), server1, kNow);
  DnsMessage q = question("_sip._udp.nx.test", DNS_T_SRV);
  ASSERT_TRUE(cache.lookup(q, server1, kNow + 59999));
  EXPECT_EQ(q.RRs.size(), 0);
  EXPECT_EQ(q.header.nanswers, 0);
  DnsMessage later = question("_sip._udp.nx.test", DNS_T_SRV);
  EXPECT_TRUE(cache.lookup(later, server1, kNow + 60000));
  EXPECT_FALSE(cache.lookup(later, server1, kNow + 60001));
  // Per server, per name (byte for byte) and per type.
  DnsMessage other = question("_sip._udp.nx.test", DNS_T_SRV);
  EXPECT_FALSE(cache.lookup(other, server2, kNow));
  DnsMessage upper = question("_SIP._udp.nx.test", DNS_T_SRV);
  EXPECT_FALSE(cache.lookup(upper, server1, kNow));
  DnsMessage naptr = question("_sip._udp.nx.test", DNS_T_NAPTR);
  EXPECT_FALSE(cache.lookup(naptr, server1, kNow));
  Host otherPort("127.0.0.1", 5302);
  EXPECT_FALSE(cache.lookup(other, otherPort, kNow));
}

// A server may spell an owner name otherwise than the question or the CNAME
// that led to it (names match without case): its records are still the
// question's, and a repeat of the question is answered with them, never with
// the question's negative entry nor by a miss.
TEST_F(RecordCacheTest, OwnerSpelledOtherwiseStillAnswersTheQuestion) {
  struct Case {
    const char* name;
    const char* question;
    int32_t type;
    std::vector<DnsRR> records;
    int expected;  // records the repeated question yields
  };
  DnsRR naptr;
  naptr.name = "case.test";
  naptr.type = DNS_T_NAPTR;
  naptr.rclass = 1;
  naptr.ttl = 300;
  NAPTRRData* n = new NAPTRRData;
  n->order = 10;
  n->preference = 20;
  n->flags = "S";
  n->services = "SIP+D2U";
  n->replacement = "_sip._udp.case.test";
  naptr.data = n;
  const Case cases[] = {
      {"SRV owner in lower case", "_Sip._UDP.Case.test", DNS_T_SRV,
       {makeSrv("_sip._udp.case.test", "sip.case.test", 5060, 300)}, 1},
      {"SRV owner in upper case", "_sip._udp.case2.test", DNS_T_SRV,
       {makeSrv("_SIP._UDP.CASE2.TEST", "sip.case.test", 5061, 300)}, 1},
      {"NAPTR owner in lower case", "CASE.test", DNS_T_NAPTR, {naptr}, 1},
      {"A owner in lower case", "Host.Case.test", DNS_T_A, {makeA("host.case.test", "10.2.0.1", 300)}, 1},
      // The alias, then each target record under its owner and the alias.
      {"CNAME owner and target spelled otherwise", "Alias.Case.test", DNS_T_A,
       {makeCname("ALIAS.case.TEST", "Target.Case.test", 300), makeA("target.case.test", "10.2.0.2", 300)}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsMessage m = answer(c.question, c.type);
    for (const DnsRR& rr : c.records) m.RRs.add(rr);
    m.header.nanswers = uint16_t(c.records.size());
    cache.store(m, server1, kNow);
    DnsMessage q = question(c.question, c.type);
    ASSERT_TRUE(cache.lookup(q, server1, kNow + 1000));
    ASSERT_EQ(q.RRs.size(), c.expected);
    EXPECT_EQ(q.header.nanswers, c.expected);
    EXPECT_EQ(q.RRs[q.RRs.size() - 1].type, c.type);
  }
}

TEST_F(RecordCacheTest, CnameAliasYieldsTheTargetRecordsTwice) {
  DnsMessage m = answer("alias.test", DNS_T_A);
  m.RRs.add(makeCname("alias.test", "target.test", 300));
  m.RRs.add(makeA("target.test", "10.0.0.1", 300));
  m.RRs.add(makeA("target.test", "10.0.0.2", 300));
  m.header.nanswers = 3;
  cache.store(m, server1, kNow);

  DnsMessage q = question("alias.test", DNS_T_A);
  ASSERT_TRUE(cache.lookup(q, server1, kNow + 1000));
  ASSERT_EQ(q.RRs.size(), 5);
  EXPECT_EQ(q.header.nanswers, 5);
  EXPECT_EQ(q.RRs[0].type, DNS_T_CNAME);
  const char* owners[] = {"target.test", "alias.test", "target.test", "alias.test"};
  const char* addresses[] = {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(q.RRs[i + 1].name, owners[i]) << i;
    ASSERT_NE(q.RRs[i + 1].getA(), nullptr);
    EXPECT_EQ(q.RRs[i + 1].getA()->address.toString(), addresses[i]);
    EXPECT_EQ(q.RRs[i + 1].receiveTime, kNow);
  }
  // The target itself hits directly; the records expire by their TTL.
  DnsMessage t = question("target.test", DNS_T_A);
  EXPECT_TRUE(cache.lookup(t, server1, kNow + 300000));
  DnsMessage expired = question("target.test", DNS_T_A);
  EXPECT_FALSE(cache.lookup(expired, server1, kNow + 300001));
}

TEST_F(RecordCacheTest, KeepsOnlyTheQuestionAndItsCnameChain) {
  // An answer for a.test that also carries records of unrelated names (as
  // additional data) must not plant them in the cache.
  DnsMessage m = answer("a.test", DNS_T_SRV);
  m.RRs.add(makeSrv("a.test", "sip.a.test", 5060, 300));
  m.RRs.add(makeA("sip.a.test", "10.0.0.9", 300));
  m.RRs.add(makeA("victim.test", "6.6.6.6", 300));
  m.RRs.add(makeCname("other.test", "evil.test", 300));
  m.header.nanswers = 1;
  m.header.nother = 3;
  cache.store(m, server1, kNow);

  DnsMessage srv = question("a.test", DNS_T_SRV);
  ASSERT_TRUE(cache.lookup(srv, server1, kNow));
  ASSERT_EQ(srv.RRs.size(), 1);
  EXPECT_EQ(srv.RRs[0].getSRV()->port, 5060);
  for (const char* name : {"victim.test", "sip.a.test", "other.test"}) {
    DnsMessage q = question(name, DNS_T_A);
    EXPECT_FALSE(cache.lookup(q, server1, kNow)) << name;
  }
  // A CNAME chain of the question name is followed: alias -> mid -> end.
  DnsMessage chain = answer("alias.test", DNS_T_A);
  chain.RRs.add(makeCname("alias.test", "mid.test", 300));
  chain.RRs.add(makeCname("mid.test", "end.test", 300));
  chain.RRs.add(makeA("end.test", "10.1.1.1", 300));
  chain.header.nanswers = 3;
  cache.store(chain, server1, kNow);
  DnsMessage end = question("end.test", DNS_T_A);
  EXPECT_TRUE(cache.lookup(end, server1, kNow));
  DnsMessage mid = question("mid.test", DNS_T_CNAME);
  EXPECT_TRUE(cache.lookup(mid, server1, kNow));
}

TEST_F(RecordCacheTest, ZeroTtlAndUncachedTypes) {
  DnsMessage m = answer("zero.test", DNS_T_A);
  m.RRs.add(makeA("zero.test", "10.0.0.3", 0));
  m.header.nanswers = 1;
  cache.store(m, server1, kNow);
  DnsMessage q = question("zero.test", DNS_T_A);
  EXPECT_TRUE(cache.lookup(q, server1, kNow));
  DnsMessage q2 = question("zero.test", DNS_T_A);
  EXPECT_FALSE(cache.lookup(q2, server1, kNow + 1));

  // MX and NS questions never hit, even right after an answer.
  for (int32_t type : {DNS_T_MX, DNS_T_NS}) {
    cache.store(answer("mail.test", type, 3), server1, kNow);
    DnsMessage mx = question("mail.test", type);
    EXPECT_FALSE(cache.lookup(mx, server1, kNow)) << type;
  }
}

TEST_F(RecordCacheTest, NewAnswerReplacesTheEntryWholesaleAndClearEmpties) {
  DnsMessage first = answer("s.test", DNS_T_SRV);
  first.RRs.add(makeSrv("s.test", "a.test", 1, 300));
  first.RRs.add(makeSrv("s.test", "b.test", 2, 300));
  first.header.nanswers = 2;
  cache.store(first, server1, kNow);
  DnsMessage second = answer("s.test", DNS_T_SRV);
  second.RRs.add(makeSrv("s.test", "c.test", 3, 300));
  second.header.nanswers = 1;
  cache.store(second, server1, kNow + 10);
  DnsMessage q = question("s.test", DNS_T_SRV);
  ASSERT_TRUE(cache.lookup(q, server1, kNow + 20));
  ASSERT_EQ(q.RRs.size(), 1);
  EXPECT_EQ(q.RRs[0].getSRV()->target, "c.test");
  EXPECT_EQ(cache.getServerCount(), 1);
  cache.clearCache();
  EXPECT_EQ(cache.getServerCount(), 0);
  DnsMessage again = question("s.test", DNS_T_SRV);
  EXPECT_FALSE(cache.lookup(again, server1, kNow + 20));
}

TEST_F(RecordCacheTest, DropExpiredKeepsOnlyCurrentRecordsAndNegativeEntries) {
  DnsMessage m = answer("host.test", DNS_T_A);
  m.RRs.add(makeA("host.test", "192.0.2.1", 10));
  m.RRs.add(makeA("host.test", "192.0.2.2", 100));
  m.header.nanswers = 2;
  cache.store(m, server1, kNow);
  DnsMessage shortLived = answer("short.test", DNS_T_A);
  shortLived.RRs.add(makeA("short.test", "192.0.2.3", 5));
  shortLived.header.nanswers = 1;
  cache.store(shortLived, server1, kNow);
  cache.store(answer("nx.test", DNS_T_A, 3), server1, kNow);
  EXPECT_EQ(3, cache.getEntryCount(server1));

  cache.dropExpired(kNow + 20000);  // "short.test" and the first host record ran out
  EXPECT_EQ(2, cache.getEntryCount(server1));
  DnsMessage q = question("host.test", DNS_T_A);
  ASSERT_TRUE(cache.lookup(q, server1, kNow + 20000));
  EXPECT_EQ(1, q.RRs.size());

  cache.dropExpired(kNow + 60001);  // the negative entry is past its 60 s
  EXPECT_EQ(1, cache.getEntryCount(server1));
  cache.dropExpired(kNow + 100001);
  EXPECT_EQ(0, cache.getEntryCount(server1));
  EXPECT_EQ(0, cache.getEntryCount(server2));
}

// A question answered through a CNAME got records, only under the alias
// target: its own entry is no negative answer. Once the alias has run out
// (dropped or not), or for a type the alias branch of the lookup does not
// follow (NAPTR), the question must be asked again, never be answered as
// having no records.
TEST_F(RecordCacheTest, QuestionAnsweredThroughACnameIsNeverCachedAsNegative) {
  auto naptr = [](const char* owner, const char* replacement) {
    DnsRR rr;
    rr.name = owner;
    rr.type = DNS_T_NAPTR;
    rr.rclass = 1;
    rr.ttl = 300;
    NAPTRRData* n = new NAPTRRData;
    n->order = 10;
    n->preference = 10;
    n->flags = "s";
    n->services = "SIP+D2U";
    n->replacement = replacement;
    rr.data = n;
    return rr;
  };
  struct Case {
    const char* what;
    int32_t type;
    std::vector<DnsRR> records;
    int64_t after;  // ms after the answer
    bool dropFirst;
  };
  const Case cases[] = {
      {"A, alias expired", DNS_T_A,
       {makeCname("alias.test", "target.test", 30), makeA("target.test", "10.0.0.1", 300)}, 31000, false},
      {"A, alias expired and dropped", DNS_T_A,
       {makeCname("alias.test", "target.test", 30), makeA("target.test", "10.0.0.1", 300)}, 31000, true},
      {"NAPTR through a current alias", DNS_T_NAPTR,
       {makeCname("alias.test", "target.test", 300), naptr("target.test", "_sip._udp.target.test")}, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache.clearCache();
    DnsMessage m = answer("alias.test", c.type);
    for (const DnsRR& rr : c.records) m.RRs.add(rr);
    m.header.nanswers = uint16_t(c.records.size());
    cache.store(m, server1, kNow);
    if (c.dropFirst) cache.dropExpired(kNow + c.after);
    DnsMessage q = question("alias.test", c.type);
    const bool hit = cache.lookup(q, server1, kNow + c.after);
    EXPECT_FALSE(hit && q.RRs.size() == 0) << "answered as a name without records";
    EXPECT_FALSE(hit);
  }
}
