#include "SIP/Types/TransportUri.h"

#include <gtest/gtest.h>

#include "SAL/OS/DnsCache.h"

using SAL::Host;
using SIP::SipUri;
using SIP::TransportUri;
using SIP::Via;

namespace {

TEST(TransportUri, Defaults) {
  TransportUri t;
  EXPECT_EQ("sip", t.getScheme());
  EXPECT_TRUE(t.isTransportUnset());
  EXPECT_FALSE(t.isSigComp());
  EXPECT_FALSE(t.hasAddress());
  EXPECT_STREQ("UDP", t.getTransportText());
}

TEST(TransportUri, TransportNames) {
  EXPECT_STREQ("default", TransportUri::getTransportName(-1));
  EXPECT_STREQ("UDP", TransportUri::getTransportName(0));
  EXPECT_STREQ("TCP", TransportUri::getTransportName(1));
  EXPECT_STREQ("TLS", TransportUri::getTransportName(2));
  EXPECT_STREQ("unknown", TransportUri::getTransportName(5));
  EXPECT_STREQ("unknown", TransportUri::getTransportName(-7));
}

TEST(TransportUri, FromRouteUriParameters) {
  const struct {
    const char* uri;
    int transport;
    uint16_t port;
    bool sigcomp;
  } cases[] = {
      {"sip:192.0.2.1;transport=TCP;lr", TransportUri::TRANSPORT_TCP, 5060, false},
      {"<sip:192.0.2.1:5070;transport=tls;lr>", TransportUri::TRANSPORT_TLS, 5070, false},
      {"sip:192.0.2.1;transport=udp;comp=SigComp", TransportUri::TRANSPORT_UDP, 5060, true},
      {"sip:192.0.2.1;transport=sctp", TransportUri::TRANSPORT_DEFAULT, 5060, false},  // unknown: left
      {"sip:192.0.2.1;comp=other", TransportUri::TRANSPORT_DEFAULT, 5060, false},
      {"sip:[2001:db8::1]:5080", TransportUri::TRANSPORT_DEFAULT, 5080, false},
  };
  for (const auto& c : cases) {
    TransportUri t{SipUri(c.uri)};
    EXPECT_EQ(c.transport, t.getTransport()) << c.uri;
    EXPECT_EQ(c.port, t.getPort()) << c.uri;
    EXPECT_EQ(c.sigcomp, t.isSigComp()) << c.uri;
    EXPECT_TRUE(t.isComplete()) << c.uri;
    EXPECT_EQ(c.port, t.getResolvedAddress().getPort()) << c.uri;
  }
}

TEST(TransportUri, MaddrReplacesTheHost) {
  TransportUri t;
  EXPECT_TRUE(t.fromUriWithMaddr(SipUri("sip:proxy.example.test;maddr=198.51.100.7;transport=tcp")));
  EXPECT_EQ("198.51.100.7", t.getHost());
  EXPECT_TRUE(t.isTcp());
  EXPECT_EQ("198.51.100.7:5060", t.getResolvedAddress().toString());

  // A name that nothing can resolve gives no address.
  SAL::HostResolverFn previous = SAL::setHostResolver(nullptr);
  TransportUri u;
  EXPECT_FALSE(u.fromUriWithMaddr(SipUri("sip:unknown-host.test;transport=tcp")));
  EXPECT_FALSE(u.hasAddress());
  // ... until the host cache knows it.
  Host::addToCache("unknown-host.test", Host("203.0.113.9"));
  EXPECT_TRUE(u.fromUriWithMaddr(SipUri("sip:unknown-host.test;transport=tcp")));
  EXPECT_EQ("203.0.113.9:5060", u.getResolvedAddress().toString());
  Host::clearCache();
  SAL::setHostResolver(previous);
}

TEST(TransportUri, FromViaUsesReceivedAndRport) {
  Via via("SIP/2.0/TCP 192.0.2.4:5062;branch=z9hG4bK1;received=198.51.100.3;rport=40000;comp=sigcomp");
  ASSERT_TRUE(via.isValid());

  TransportUri received;
  EXPECT_TRUE(received.fromVia(via, true));
  EXPECT_EQ("198.51.100.3:40000", received.getResolvedAddress().toString());
  EXPECT_TRUE(received.isTcp());
  EXPECT_TRUE(received.isSigComp());

  TransportUri sentBy;
  EXPECT_TRUE(sentBy.fromVia(via, false));
  EXPECT_EQ("192.0.2.4:5062", sentBy.getResolvedAddress().toString());

  Via noReceived("SIP/2.0/UDP [2001:db8::4];branch=z9hG4bK1;rport");
  TransportUri t(noReceived);
  EXPECT_EQ("[2001:db8::4]", t.getHost());
  EXPECT_EQ(5060, t.getPort());
  EXPECT_TRUE(t.isUdp());
  EXPECT_FALSE(t.isSigComp());
  TransportUri t2;
  EXPECT_TRUE(t2.fromVia(noReceived, true));  // no "received": the sent-by
  EXPECT_TRUE(t.equals(t2));

  // IPv6 received with rport.
  Via v6("SIP/2.0/TLS [2001:db8::4]:5061;branch=z9hG4bK1;received=2001:db8::99;rport=6000");
  TransportUri t3;
  EXPECT_TRUE(t3.fromVia(v6, true));
  EXPECT_EQ("[2001:db8::99]:6000", t3.getResolvedAddress().toString());
  EXPECT_EQ("[2001:db8::99]", t3.getHost());
  EXPECT_TRUE(t3.isTls());
}

TEST(TransportUri, FromViaWithSentByName) {
  SAL::HostResolverFn previous = SAL::setHostResolver(nullptr);
  Via via("SIP/2.0/TCP ue.example.test:5070;branch=z9hG4bK1");
  TransportUri t;
  EXPECT_FALSE(t.fromVia(via, true));  // nothing knows the name yet
  EXPECT_EQ("ue.example.test", t.getHost());
  EXPECT_EQ(5070, t.getPort());
  EXPECT_TRUE(t.isTcp());
  Host::addToCache("ue.example.test", Host("192.0.2.77"));
  EXPECT_TRUE(t.fromVia(via, true));
  EXPECT_EQ("192.0.2.77:5070", t.getResolvedAddress().toString());
  Host::clearCache();
  SAL::setHostResolver(previous);
}

TEST(TransportUri, SetAddressAndPorts) {
  TransportUri t(Host("[2001:db8::5]"), TransportUri::TRANSPORT_TLS);
  EXPECT_EQ("[2001:db8::5]", t.getHost());
  EXPECT_EQ(5060, t.getPort());
  EXPECT_TRUE(t.isComplete());
  t.setPortText("5061");
  EXPECT_EQ(5061, t.getPort());
  EXPECT_EQ(5061, t.getResolvedAddress().getPort());
  t.setPortText("70000");  // the low 16 bits
  EXPECT_EQ(uint16_t(70000 & 0xFFFF), t.getPort());
  t.setDefaultPort();  // a port is set: unchanged
  EXPECT_EQ(uint16_t(70000 & 0xFFFF), t.getPort());
  t.setPort(0);
  t.setDefaultPort();
  EXPECT_EQ(5060, t.getPort());
  EXPECT_FALSE(TransportUri(Host(Host::IPv4), 0).isComplete());  // zero address
  EXPECT_TRUE(TransportUri(Host(Host::IPv4), 0).hasAddress());   // but a port
}

TEST(TransportUri, EqualsComparesAddressAndTransport) {
  TransportUri a(Host("192.0.2.1:5060"), TransportUri::TRANSPORT_TCP);
  TransportUri b{SipUri("sip:192.0.2.1;transport=tcp")};
  TransportUri c(Host("192.0.2.1:5060"), TransportUri::TRANSPORT_UDP);
  TransportUri d(Host("192.0.2.1:5061"), TransportUri::TRANSPORT_TCP);
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  EXPECT_FALSE(a.equals(d));
  TransportUri copy(a);
  copy.setSigComp(true);
  EXPECT_TRUE(copy == a);
  TransportUri assigned;
  assigned = copy;
  EXPECT_TRUE(assigned.isSigComp());
  EXPECT_TRUE(assigned.isTcp());
}

TEST(TransportUri, ToUriWritesTheTransportParameter) {
  TransportUri udp{SipUri("sip:192.0.2.1;transport=udp;lr")};
  SipUri out;
  udp.toUri(out);
  EXPECT_FALSE(out.hasUriParameter("transport"));
  EXPECT_EQ(-1, udp.getUriText().find("transport"));
  EXPECT_TRUE(out.isLooseRoute());

  TransportUri tls(Host("192.0.2.1:5061"), TransportUri::TRANSPORT_TLS);
  tls.toUri(out);
  EXPECT_EQ("tls", out.getUriParameter("transport"));
  EXPECT_EQ("sip:192.0.2.1:5061;transport=tls", tls.getUriText());
  EXPECT_EQ("<sip:192.0.2.1:5061;transport=tls>", tls.getNameAddrText());

  TransportUri tcp(Host("[2001:db8::1]:5070"), TransportUri::TRANSPORT_TCP);
  EXPECT_EQ("sip:[2001:db8::1]:5070;transport=tcp", tcp.getUriText());
  // The transport URI itself keeps its own parameters untouched.
  EXPECT_FALSE(tcp.hasUriParameter("transport"));
}

TEST(TransportUri, WorksAsArrayElement) {
  SAL::Array<TransportUri> list;
  for (int i = 0; i < 20; ++i) {
    Host h(Host::IPv4);
    h.setIPv4(uint32_t(0x0100000A + (i << 24)), uint16_t(5060 + i));
    list.add(TransportUri(h, i % 3));
  }
  list.removeAt(3);
  list.insertAt(0, TransportUri(Host("192.0.2.200:1"), 1));
  EXPECT_EQ(20, list.size());
  EXPECT_EQ("192.0.2.200", list[0].getHost());
  EXPECT_EQ("10.0.0.1", list[1].getHost());
  EXPECT_TRUE(list[1].isUdp());
}

}  // namespace
