/*
 * Checks the endpoint that a TransportUri derives from a route URI, a Via value or a plain
 * address: host, port, transport and SigComp flag. Most expectations are literal, while the
 * copy-against-move and view-against-built tests compare two ways of reaching the same result.
 * Tests that depend on a name being unresolvable replace the host resolver with null and put the
 * old one back at the end. Where such a test adds a name to the host cache, it also clears the
 * cache, since both are shared with the tests that follow.
 */
#include "SIP/Types/TransportUri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "SAL/OS/DnsCache.h"

using SAL::Host;
using SIP::SipUri;
using SIP::TransportUri;
using SIP::Via;

namespace {

// An unset transport is a state of its own, even though its text reads "UDP"; code that must tell
// the two apart has to ask isTransportUnset().
TEST(TransportUri, Defaults) {
  TransportUri t;
  EXPECT_EQ("sip", t.getScheme());
  EXPECT_TRUE(t.isTransportUnset());
  EXPECT_FALSE(t.isSigComp());
  EXPECT_FALSE(t.hasAddress());
  EXPECT_STREQ("UDP", t.getTransportText());
}

// -1 stands for the unset transport and has its own name. Other values outside the table, negative
// ones included, give "unknown" rather than an out-of-range read.
TEST(TransportUri, TransportNames) {
  EXPECT_STREQ("default", TransportUri::getTransportName(-1));
  EXPECT_STREQ("UDP", TransportUri::getTransportName(0));
  EXPECT_STREQ("TCP", TransportUri::getTransportName(1));
  EXPECT_STREQ("TLS", TransportUri::getTransportName(2));
  EXPECT_STREQ("unknown", TransportUri::getTransportName(5));
  EXPECT_STREQ("unknown", TransportUri::getTransportName(-7));
}

TEST(TransportUri, FromRouteUriParameters) {
  // A URI without a port gives 5060. An unknown transport or comp value is ignored without failing
  // the whole URI, and "SigComp" matches in any letter case.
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
    // The resolved address must carry the same port as the URI, whether it was written or filled
    // in.
    EXPECT_EQ(c.port, t.getResolvedAddress().getPort()) << c.uri;
  }
}

TEST(TransportUri, MaddrReplacesTheHost) {
  TransportUri t;
  // The numeric maddr takes the place of the name before any lookup, so this succeeds without the
  // name being known.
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
  // The same object is used again, so an earlier failure must not stick. The cached host has no
  // port; the 5060 comes from the URI.
  EXPECT_TRUE(u.fromUriWithMaddr(SipUri("sip:unknown-host.test;transport=tcp")));
  EXPECT_EQ("203.0.113.9:5060", u.getResolvedAddress().toString());
  Host::clearCache();
  SAL::setHostResolver(previous);
}

// A URI moved in gives the endpoint a copied one gives.
TEST(TransportUri, MovedUriGivesTheEndpointOfACopiedOne) {
  const char* const uris[] = {
      "sip:198.51.100.7:5070;transport=tcp",     "sip:proxy.example.test;maddr=198.51.100.7;comp=sigcomp",
      "sips:[2001:db8::1];transport=TLS",         "sip:198.51.100.8;transport=sctp",
      "<sip:p@198.51.100.9;lr>;q=0.5",            "sip:0.0.0.0:0",
  };
  for (const char* text : uris) {
    const SipUri uri(text);
    TransportUri copied, moved;
    // Both start from UDP, so a URI with no transport or an unknown one, such as sctp here, shows
    // whether copying and moving treat the earlier value alike.
    copied.setTransport(TransportUri::TRANSPORT_UDP);
    moved.setTransport(TransportUri::TRANSPORT_UDP);
    // The move empties this private copy and leaves the original for the copying call.
    SipUri own(uri);
    const bool copiedOk = copied.fromUriWithMaddr(uri);
    // The two calls are held to the same result, not to success, so addresses that cannot be used
    // belong in the list as well.
    EXPECT_EQ(copiedOk, moved.fromUriWithMaddr(std::move(own))) << text;
    EXPECT_EQ(std::string(copied.getNameAddrText().c_str()), std::string(moved.getNameAddrText().c_str())) << text;
    EXPECT_EQ(copied.getTransport(), moved.getTransport()) << text;
    EXPECT_EQ(copied.isSigComp(), moved.isSigComp()) << text;
    EXPECT_TRUE(copied.getResolvedAddress() == moved.getResolvedAddress()) << text;
  }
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
  // With false the same Via gives its sent-by address, and both parameters are ignored.
  EXPECT_TRUE(sentBy.fromVia(via, false));
  EXPECT_EQ("192.0.2.4:5062", sentBy.getResolvedAddress().toString());

  // An rport without a value is only a request for one, so it supplies no port and the default
  // 5060 applies.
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
  // "received" holds the IPv6 address without brackets; they are added when it becomes the host.
  EXPECT_EQ("[2001:db8::99]:6000", t3.getResolvedAddress().toString());
  EXPECT_EQ("[2001:db8::99]", t3.getHost());
  EXPECT_TRUE(t3.isTls());
}

TEST(TransportUri, FromViaWithSentByName) {
  SAL::HostResolverFn previous = SAL::setHostResolver(nullptr);
  Via via("SIP/2.0/TCP ue.example.test:5070;branch=z9hG4bK1");
  TransportUri t;
  // False means only that no address was found. Host, port and transport are already taken over,
  // as the next checks show, and a later call can succeed.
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
  // An address without a port gets 5060 here even with the TLS transport; only the Via tests below
  // expect 5061.
  EXPECT_EQ(5060, t.getPort());
  EXPECT_TRUE(t.isComplete());
  t.setPortText("5061");
  EXPECT_EQ(5061, t.getPort());
  EXPECT_EQ(5061, t.getResolvedAddress().getPort());
  t.setPortText("70000");  // the low 16 bits
  // 70000 - 65536 = 4464, so the value wraps instead of being refused.
  EXPECT_EQ(uint16_t(70000 & 0xFFFF), t.getPort());
  t.setDefaultPort();  // a port is set: unchanged
  EXPECT_EQ(uint16_t(70000 & 0xFFFF), t.getPort());
  // Port 0 counts as unset, which lets setDefaultPort() fill in 5060 again.
  t.setPort(0);
  t.setDefaultPort();
  EXPECT_EQ(5060, t.getPort());
  EXPECT_FALSE(TransportUri(Host(Host::IPv4), 0).isComplete());  // zero address
  EXPECT_TRUE(TransportUri(Host(Host::IPv4), 0).hasAddress());   // but a port
}

TEST(TransportUri, EqualsComparesAddressAndTransport) {
  TransportUri a(Host("192.0.2.1:5060"), TransportUri::TRANSPORT_TCP);
  // Its port is not written, so equality with a relies on the default 5060 being filled in.
  TransportUri b{SipUri("sip:192.0.2.1;transport=tcp")};
  TransportUri c(Host("192.0.2.1:5060"), TransportUri::TRANSPORT_UDP);
  TransportUri d(Host("192.0.2.1:5061"), TransportUri::TRANSPORT_TCP);
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  EXPECT_FALSE(a.equals(d));
  TransportUri copy(a);
  copy.setSigComp(true);
  // SigComp is not part of equality. That is why the flag is checked by itself after the
  // assignment below, and in the swap and move tests.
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
  // UDP is the default, so its parameter is left out even though the source URI had it. Other
  // parameters such as lr are kept.
  EXPECT_FALSE(out.hasUriParameter("transport"));
  EXPECT_EQ(-1, udp.getUriText().find("transport"));
  EXPECT_TRUE(out.isLooseRoute());

  TransportUri tls(Host("192.0.2.1:5061"), TransportUri::TRANSPORT_TLS);
  tls.toUri(out);
  // The name is written in lower case, whatever getTransportName() returns for it.
  EXPECT_EQ("tls", out.getUriParameter("transport"));
  EXPECT_EQ("sip:192.0.2.1:5061;transport=tls", tls.getUriText());
  EXPECT_EQ("<sip:192.0.2.1:5061;transport=tls>", tls.getNameAddrText());

  TransportUri tcp(Host("[2001:db8::1]:5070"), TransportUri::TRANSPORT_TCP);
  EXPECT_EQ("sip:[2001:db8::1]:5070;transport=tcp", tcp.getUriText());
  // The transport URI itself keeps its own parameters untouched.
  EXPECT_FALSE(tcp.hasUriParameter("transport"));
}

// isCompleteWithoutLookup agrees with isComplete where no name is to be
// looked up, and declines a named host; swap exchanges transport and SigComp too.
TEST(TransportUri, CompletenessWithoutLookupAndSwap) {
  TransportUri none;
  TransportUri numeric(Host("192.0.2.1:5070"), TransportUri::TRANSPORT_TCP);
  TransportUri zero(Host("0.0.0.0:5070"), TransportUri::TRANSPORT_UDP);
  TransportUri routed(SipUri("sip:192.0.2.2;transport=tls;comp=sigcomp"));
  TransportUri named(SipUri("sip:proxy.example.com:5060"));
  // The known field tells whether the question can be answered without a lookup, not whether the
  // endpoint is complete: an empty one is known to be incomplete.
  struct Case {
    const char* name;
    TransportUri* uri;
    bool known;
  };
  const Case cases[] = {{"none", &none, true},
                        {"numeric", &numeric, true},
                        {"zero", &zero, true},
                        {"routed", &routed, true},
                        {"named", &named, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool complete = false;
    ASSERT_EQ(c.uri->isCompleteWithoutLookup(complete), c.known);
    // For a named host isComplete() would have to look the name up, so the comparison stops here.
    if (!c.known) continue;
    // Works on a copy, so the originals stay as built for the swap below.
    TransportUri copy(*c.uri);
    EXPECT_EQ(complete, copy.isComplete());
  }
  bool complete = false;
  ASSERT_TRUE(numeric.isCompleteWithoutLookup(complete));
  // The loop would also pass if both methods said false, so one certain answer is checked
  // outright.
  EXPECT_TRUE(complete);

  // Copies are swapped, which leaves the originals to compare against.
  TransportUri a(routed), b(numeric);
  a.swap(b);
  EXPECT_TRUE(a == numeric);
  EXPECT_TRUE(a.isTcp());
  EXPECT_FALSE(a.isSigComp());
  EXPECT_EQ(a.getUriText(), numeric.getUriText());
  EXPECT_TRUE(b == routed);
  EXPECT_TRUE(b.isTls());
  EXPECT_TRUE(b.isSigComp());
  EXPECT_EQ(b.getUriText(), routed.getUriText());
}

// A move carries the transport and SigComp with the address; the source
// is left as a new one.
TEST(TransportUri, MoveCarriesTransportAndSigComp) {
  const TransportUri routed(SipUri("sip:192.0.2.2:5070;transport=tls;comp=sigcomp"));
  TransportUri source(routed);
  // The source is itself a copy, so the constant original remains for comparison.
  TransportUri moved(std::move(source));
  EXPECT_TRUE(moved == routed);
  EXPECT_TRUE(moved.isTls());
  EXPECT_TRUE(moved.isSigComp());
  EXPECT_EQ(moved.getUriText(), routed.getUriText());
  EXPECT_TRUE(source.isTransportUnset());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_FALSE(source.isSigComp());
  // Starts with another address and UDP, so anything the move assignment failed to carry over
  // would show.
  TransportUri assigned(Host("192.0.2.1:5060"), TransportUri::TRANSPORT_UDP);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned == routed);
  EXPECT_TRUE(assigned.isSigComp());
}

TEST(TransportUri, WorksAsArrayElement) {
  SAL::Array<TransportUri> list;
  for (int i = 0; i < 20; ++i) {
    Host h(Host::IPv4);
    h.setIPv4(uint32_t(0x0100000A + (i << 24)), uint16_t(5060 + i));
    // i % 3 runs through UDP, TCP and TLS, which makes the first element UDP.
    list.add(TransportUri(h, i % 3));
  }
  list.removeAt(3);
  // One element removed and one inserted keeps the size at 20. The former first element moves to
  // index 1, and its transport must move with it.
  list.insertAt(0, TransportUri(Host("192.0.2.200:1"), 1));
  EXPECT_EQ(20, list.size());
  EXPECT_EQ("192.0.2.200", list[0].getHost());
  EXPECT_EQ("10.0.0.1", list[1].getHost());
  EXPECT_TRUE(list[1].isUdp());
}

}  // namespace

// A Via value read through the view gives the address, transport, SigComp
// flag and sent-by that the built Via gives, for every form of value.
TEST(TransportUri, FromViaViewAsFromVia) {
  // The list mixes ordinary values with awkward ones: repeated parameters in different letter
  // case, empty, quoted or non-numeric values, ports of 0 and above 65535, spaces around
  // separators, and names that do not resolve. No outcome is written down; the built Via decides
  // what the view must give.
  const char* const values[] = {
      "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1",
      "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1",
      "SIP/2.0/TCP 192.0.2.1:5070;received=198.51.100.7;rport=6000;branch=z9hG4bK2",
      "SIP/2.0/TLS 192.0.2.1:5070;received=198.51.100.7;branch=z9hG4bK2",
      "SIP/2.0/UDP 192.0.2.1:5070;received=198.51.100.7;rport;branch=z9hG4bK2",
      "SIP/2.0/UDP 192.0.2.1:5070;received=198.51.100.7;rport=70000",
      "SIP/2.0/UDP 192.0.2.1:5070;received=198.51.100.7;rport=12x",
      "SIP/2.0/UDP 192.0.2.1:5070;RECEIVED=198.51.100.8;received=198.51.100.9;RPort=7000;rport=7001",
      "SIP/2.0/UDP 192.0.2.1:5070;received=not-an-address",
      "SIP/2.0/UDP 192.0.2.1:5070;received",
      "SIP/2.0/UDP 192.0.2.1:5070;received=\"198.51.100.7\"",
      "SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK3",
      "SIP/2.0/UDP [2001:db8::1];received=2001:db8::2;rport=5080",
      "SIP/2.0/UDP 2001:db8::1",
      "SIP/2.0/UDP 192.0.2.1:5060;comp=sigcomp",
      "SIP/2.0/UDP 192.0.2.1:5060;Comp=SigComp;comp=none",
      "SIP/2.0/UDP 192.0.2.1:5060;comp=\"sigcomp\"",
      "SIP/2.0/UDP 192.0.2.1:5060;comp=sigcomp2",
      "SIP/2.0/SCTP 192.0.2.1:5060",
      "SIP/2.0/tcp 192.0.2.1:5060",
      "SIP / 2.0 / UDP 192.0.2.1 : 5070 ; branch = z9hG4bK3 ; received = 198.51.100.7",
      "SIP/2.0/UDP via-view-unknown.invalid:5090;branch=z9hG4bK4",
      "SIP/2.0/UDP via-view-unknown.invalid;received=198.51.100.7",
      "SIP/2.0/UDP 192.0.2.1:0",
      "SIP/2.0/UDP 0.0.0.0:5060",
      "SIP/2.0/UDP 192.0.2.1:5060;comp",
      "SIP/2.0/UDP 192.0.2.1:5060;comp=;received=",
      "SIP/2.0/UDP 192.0.2.1:5060;x=1;y;RECEIVED=198.51.100.7;COMP=SIGCOMP",
  };
  SAL::HostResolverFn previous = SAL::setHostResolver(nullptr);  // names stay unresolved
  for (const char* text : values) {
    for (const bool useReceived : {true, false}) {
      // The extra parentheses matter: without them this line would declare a function taking an
      // aString named text.
      const Via via((aString(text)));
      ASSERT_TRUE(via.isValid()) << text;
      SIP::ViaView view;
      ASSERT_TRUE(view.parse(text, int(std::strlen(text)))) << text;
      TransportUri built, read;
      const bool expected = built.fromVia(via, useReceived);
      // Filled with an unrelated address and port, so a sent-by the view failed to write would not
      // pass for a correct one.
      Host sentBy("203.0.113.1", 1);
      // A false result is fine as long as both agree, as with an unresolved name; the checks below
      // apply then too.
      EXPECT_EQ(read.fromViaView(view, useReceived, sentBy), expected) << text;
      EXPECT_EQ(std::string(read.getUriText().c_str()), std::string(built.getUriText().c_str())) << text;
      EXPECT_TRUE(read.getResolvedAddress() == built.getResolvedAddress()) << text;
      EXPECT_EQ(read.getTransport(), built.getTransport()) << text;
      EXPECT_EQ(read.isSigComp(), built.isSigComp()) << text;
      EXPECT_TRUE(sentBy == via.getSentBy()) << text;
      // Type and port are compared as well, so that the match does not rest on what operator==
      // covers.
      EXPECT_EQ(sentBy.getType(), via.getSentBy().getType()) << text;
      EXPECT_EQ(sentBy.getPort(), via.getSentBy().getPort()) << text;
    }
  }
  SAL::setHostResolver(previous);
}

// Where a response goes by its top Via (RFC 3261 18.2.2): "received" takes
// the port of "rport" when it holds one, else the sent-by port; a sent-by
// without port means 5060, or 5061 over TLS. Read through the view and
// through the built Via alike.
TEST(TransportUri, ViaDestinationPorts) {
  // Expected addresses are literal here, so an error shared by the view and the built Via would
  // still be found. For example, rport=6000 wins over the sent-by port 5070, while a bare or empty
  // rport leaves 5070 in force.
  const struct {
    const char* via;
    const char* expected;
  } cases[] = {
      {"SIP/2.0/UDP 192.0.2.1:5070;received=198.51.100.7;branch=z9hG4bK1", "198.51.100.7:5070"},
      {"SIP/2.0/UDP 192.0.2.1:5070;received=198.51.100.7;rport;branch=z9hG4bK1", "198.51.100.7:5070"},
      {"SIP/2.0/UDP 192.0.2.1:5070;received=198.51.100.7;rport=;branch=z9hG4bK1", "198.51.100.7:5070"},
      {"SIP/2.0/UDP 192.0.2.1:5070;received=198.51.100.7;rport=6000;branch=z9hG4bK1", "198.51.100.7:6000"},
      {"SIP/2.0/UDP 192.0.2.1;received=198.51.100.7;branch=z9hG4bK1", "198.51.100.7:5060"},
      {"SIP/2.0/TCP 192.0.2.1;received=198.51.100.7;branch=z9hG4bK1", "198.51.100.7:5060"},
      {"SIP/2.0/TLS 192.0.2.1:5070;received=198.51.100.7;branch=z9hG4bK1", "198.51.100.7:5070"},
      {"SIP/2.0/TLS 192.0.2.1;received=198.51.100.7;branch=z9hG4bK1", "198.51.100.7:5061"},
      {"SIP/2.0/TLS 192.0.2.1;branch=z9hG4bK1", "192.0.2.1:5061"},
      {"SIP/2.0/TLS 192.0.2.1:5070;branch=z9hG4bK1", "192.0.2.1:5070"},
      {"SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1", "192.0.2.1:5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    SIP::ViaView view;
    ASSERT_TRUE(view.parse(c.via, int(std::strlen(c.via))));
    TransportUri read, built;
    Host sentBy;
    ASSERT_TRUE(read.fromViaView(view, true, sentBy));
    EXPECT_EQ(std::string(read.getResolvedAddress().toString().c_str()), c.expected);
    // The same text goes through the built Via, which must reach the same literal address.
    ASSERT_TRUE(built.fromVia(Via(c.via), true));
    EXPECT_EQ(std::string(built.getResolvedAddress().toString().c_str()), c.expected);
  }
}
