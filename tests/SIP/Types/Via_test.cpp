#include "SIP/Types/Via.h"

#include <gtest/gtest.h>

using SAL::Host;
using SIP::Via;

namespace {

TEST(Via, ParsesTheParts) {
  Via v("SIP/2.0/UDP 192.0.2.4:5062;branch=z9hG4bK776asdhds;rport;ttl=16;maddr=239.255.255.1");
  ASSERT_TRUE(v.isValid());
  EXPECT_EQ("SIP", v.getProtocol());
  EXPECT_EQ("2.0", v.getVersion());
  EXPECT_EQ("UDP", v.getTransport());
  EXPECT_EQ(Via::TRANSPORT_UDP, v.getTransportType());
  EXPECT_EQ("192.0.2.4:5062", v.getSentBy().toString());
  EXPECT_EQ("z9hG4bK776asdhds", v.getBranch());
  EXPECT_TRUE(v.hasParameter("rport"));
  EXPECT_EQ("", v.getParameter("rport"));  // rport without a value
  EXPECT_EQ("16", v.getParameter("ttl"));
  EXPECT_EQ("239.255.255.1", v.getParameter("MADDR"));  // names without case
  EXPECT_FALSE(v.hasRkeep());
  EXPECT_EQ("SIP/2.0/UDP 192.0.2.4:5062;branch=z9hG4bK776asdhds;rport;ttl=16;maddr=239.255.255.1", v.getText());
}

TEST(Via, DefaultPortAndTransports) {
  const struct {
    const char* text;
    const char* sentBy;
    int transport;
  } cases[] = {
      {"SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1", "192.0.2.4:5060", 0},
      {"SIP/2.0/tcp 192.0.2.4:5070;branch=z9hG4bK1", "192.0.2.4:5070", 1},
      {"SIP/2.0/TLS [2001:db8::9]:5061;branch=z9hG4bK1", "[2001:db8::9]:5061", 2},
      {"SIP/2.0/SCTP [2001:db8::9];branch=z9hG4bK1", "[2001:db8::9]:5060", 0},
      {"SIP/2.0/WS 2001:db8::9;branch=z9hG4bK1", "[2001:db8::9]:5060", 0},
  };
  for (const auto& c : cases) {
    Via v(c.text);
    EXPECT_TRUE(v.isValid()) << c.text;
    EXPECT_EQ(c.sentBy, v.getSentBy().toString()) << c.text;
    EXPECT_EQ(c.transport, v.getTransportType()) << c.text;
  }
}

TEST(Via, InvalidValues) {
  const char* cases[] = {
      "SIP/2.0/UDP 192.0.2.4",                      // no parameter at all
      "SIP/2.0/UDP 192.0.2.4;rport",                // no branch
      "SIP/2.1/UDP 192.0.2.4;branch=z9hG4bK1",      // version
      "SIP/2.00/UDP 192.0.2.4;branch=z9hG4bK1",     // version not exactly 2.0
      "HTTP/2.0/UDP 192.0.2.4;branch=z9hG4bK1",     // protocol
      "SIP/2.0 192.0.2.4;branch=z9hG4bK1",          // no transport
      "SIP/2.0/ 192.0.2.4;branch=z9hG4bK1",         // empty transport
      "SIP/2.0/UDP;branch=z9hG4bK1",                // no blank
      "SIP/2.0/UDP a.test, SIP/2.0/UDP b.test;branch=z9hG4bK1",  // first value has no branch
      "",
      "\x01\xff/\x80",
  };
  for (const char* text : cases) {
    Via v(text);
    EXPECT_FALSE(v.isValid()) << text;
  }
  Via v("SIP/2.0/UDP 192.0.2.4;rport");
  EXPECT_TRUE(v.getText().isEmpty());  // a failed parse clears the value
  EXPECT_TRUE(v.getParameters().isEmpty());
}

TEST(Via, LowerCaseProtocolIsValidAndWrittenUpper) {
  Via v("sip/2.0/udp 192.0.2.4;branch=z9hG4bKabc");
  ASSERT_TRUE(v.isValid());
  EXPECT_EQ("sip/2.0/udp 192.0.2.4;branch=z9hG4bKabc", v.getText());  // kept as given
  v.setBranch("z9hG4bKdef");
  EXPECT_EQ("SIP/2.0/udp 192.0.2.4;branch=z9hG4bKdef", v.getText());
}

TEST(Via, OnlyTheFirstCommaSeparatedValue) {
  Via v("SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1;rport, SIP/2.0/TCP 192.0.2.5;branch=z9hG4bK2");
  ASSERT_TRUE(v.isValid());
  EXPECT_EQ("z9hG4bK1", v.getBranch());
  EXPECT_EQ(2u, v.getParameters().getCount());
}

TEST(Via, ReceivedAndRportWithIPv6) {
  Via v("SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK1;rport");
  ASSERT_TRUE(v.isValid());
  EXPECT_EQ(Host::Unknown, v.getReceivedAddress().getType());  // no "received" yet

  Host from("[2001:db8::77]:40123");
  v.setReceived(from);
  EXPECT_EQ("2001:db8::77", v.getParameter("received"));  // no brackets, no port
  EXPECT_EQ("40123", v.getParameter("rport"));
  EXPECT_NE(-1, v.getText().find(";received=2001:db8::77"));
  EXPECT_NE(-1, v.getText().find(";rport=40123"));
  EXPECT_TRUE(v.getText().startsWith("SIP/2.0/UDP [2001:db8::9]:5060;"));
  EXPECT_EQ(from, v.getReceivedAddress());

  // The rebuilt text parses back to the same value.
  Via again(v.getText());
  ASSERT_TRUE(again.isValid());
  EXPECT_EQ(from, again.getReceivedAddress());
  EXPECT_EQ(v.getSentBy(), again.getSentBy());
}

TEST(Via, ReceivedAddressPortRules) {
  const struct {
    const char* text;
    const char* address;
  } cases[] = {
      {"SIP/2.0/UDP h.test;branch=z9hG4bK1;received=192.0.2.1", "192.0.2.1:5060"},
      {"SIP/2.0/UDP h.test;branch=z9hG4bK1;received=192.0.2.1;rport", "192.0.2.1:5060"},
      {"SIP/2.0/UDP h.test;branch=z9hG4bK1;received=192.0.2.1;rport=0", "192.0.2.1:5060"},
      {"SIP/2.0/UDP h.test;branch=z9hG4bK1;received=192.0.2.1;rport=7000", "192.0.2.1:7000"},
      {"SIP/2.0/UDP h.test;branch=z9hG4bK1;received=192.0.2.1;rport=99999", "192.0.2.1:5060"},
      {"SIP/2.0/UDP h.test;branch=z9hG4bK1;rport=7000;received=2001:db8::1", "[2001:db8::1]:7000"},
      {"SIP/2.0/UDP h.test;branch=z9hG4bK1;rport=7000", ""},
  };
  for (const auto& c : cases) {
    Via v(c.text);
    ASSERT_TRUE(v.isValid()) << c.text;
    EXPECT_EQ(c.address, v.getReceivedAddress().toString()) << c.text;
  }
}

TEST(Via, NameSentByIsKeptOnRebuild) {
  Via v("SIP/2.0/TCP pc33.atlanta.test;branch=z9hG4bK1");
  ASSERT_TRUE(v.isValid());  // an unresolved name still gives a valid value
  EXPECT_EQ(Host::Unknown, v.getSentBy().getType());
  EXPECT_EQ("pc33.atlanta.test", v.getSentByText());
  v.setReceived(Host("192.0.2.50:1234"));
  EXPECT_TRUE(v.getText().startsWith("SIP/2.0/TCP pc33.atlanta.test;")) << v.getText().c_str();
  Via again(v.getText());
  EXPECT_EQ("z9hG4bK1", again.getBranch());
  EXPECT_EQ("192.0.2.50:1234", again.getReceivedAddress().toString());
}

TEST(Via, SettersRebuild) {
  Via v("SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1");
  v.setTransport(Via::TRANSPORT_TLS);
  EXPECT_EQ("TLS", v.getTransport());
  v.setTransport(7);
  EXPECT_EQ("UDP", v.getTransport());
  v.setTransport(Via::TRANSPORT_TCP);
  v.setSentBy(Host("[2001:db8::3]"));
  EXPECT_EQ("SIP/2.0/TCP [2001:db8::3];branch=z9hG4bK1", v.getText());
  v.setParameter("comp", "sigcomp");
  v.removeParameter("comp");
  v.setParameter("rkeep", "");
  EXPECT_TRUE(v.hasRkeep());
  // Parameters are written in the map's order.
  EXPECT_TRUE(v.getText() == "SIP/2.0/TCP [2001:db8::3];branch=z9hG4bK1;rkeep" ||
              v.getText() == "SIP/2.0/TCP [2001:db8::3];rkeep;branch=z9hG4bK1")
      << v.getText().c_str();
  v.removeParameter("RKEEP");
  EXPECT_EQ("SIP/2.0/TCP [2001:db8::3];branch=z9hG4bK1", v.getText());

  // A value built from nothing is a SIP/2.0 value.
  Via fresh;
  fresh.setSentBy(Host("192.0.2.8:5080"));
  fresh.setTransport(Via::TRANSPORT_UDP);
  fresh.setBranch("z9hG4bKnew");
  EXPECT_EQ("SIP/2.0/UDP 192.0.2.8:5080;branch=z9hG4bKnew", fresh.getText());
  EXPECT_TRUE(Via(fresh.getText()).isValid());
}

TEST(Via, FormatWritesUnknownAddressAsZeros) {
  EXPECT_EQ("SIP/2.0/UDP 0.0.0.0:0;branch=x", Via::format(Host(), "branch=x", "UDP", "sip", "2.0"));
  EXPECT_EQ("SIP/2.0/TCP 192.0.2.1:5060", Via::format(Host("192.0.2.1:5060"), "", "TCP", "SIP", "2.0"));
}

TEST(Via, ComparisonByBranch) {
  Via a("SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1");
  Via b("SIP/2.0/TCP 198.51.100.1:5070;branch=z9hG4bK1;rport");
  Via c("SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK2");
  Via d("SIP/2.0/UDP 192.0.2.4;branch=Z9HG4BK1");
  EXPECT_TRUE(a == b);  // different sent-by, equal branches
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);  // byte for byte
  EXPECT_TRUE(a == "SIP/2.0/UDP 203.0.113.1;branch=z9hG4bK1");
  EXPECT_FALSE(a == "SIP/2.0/UDP 203.0.113.1");
  Via invalid("SIP/3.0/UDP 192.0.2.4;branch=z9hG4bK1");
  EXPECT_FALSE(invalid == a);
  EXPECT_FALSE(Via() == Via());

  Via copy(a);
  EXPECT_TRUE(copy == a);
  copy = c;
  EXPECT_EQ(c.getText(), copy.getText());
  copy.setBranch("z9hG4bK9");
  EXPECT_EQ("z9hG4bK2", c.getBranch());  // copies are independent
}

}  // namespace
