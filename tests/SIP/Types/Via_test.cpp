#include "SIP/Types/Via.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SIP/Types/HeaderViews.h"
#include "SIP/Types/SipMessage.h"

using SAL::Host;
using SIP::Via;
using SIP::ViaView;

namespace {

std::string str(const SIP::TextView& v) { return std::string(v.data ? v.data : "", size_t(v.length)); }
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// The value read by both readers must agree part by part.
void expectSameReading(const char* text) {
  SCOPED_TRACE(text);
  Via via(text);
  ViaView view;
  ASSERT_TRUE(view.parse(text, int(std::strlen(text))));
  ASSERT_TRUE(via.isValid());
  EXPECT_EQ(str(via.getProtocol()), str(view.protocol));
  EXPECT_EQ(str(via.getVersion()), str(view.version));
  EXPECT_EQ(str(via.getTransport()), str(view.transport));
  EXPECT_EQ(str(via.getSentByText()), str(view.host) + (view.hasPort ? ":" + std::to_string(view.port) : ""));
  EXPECT_EQ(str(via.getBranch()), str(view.branch));
  EXPECT_EQ(str(via.getParameter("received")), str(view.received));
  EXPECT_EQ(via.hasParameter("rport"), view.hasRport);
  EXPECT_EQ(str(via.getParameter("rport")), str(view.rport));
}

// Via forms of RFC 3261: linear white space (folded lines too) around the
// "/" of the sent-protocol, before and inside the sent-by and around ";"
// and "="; no parameters at all; IPv6 references; received and rport.
TEST(Via, GrammarSharedWithTheView) {
  const struct {
    const char* text;
    const char* transport;
    const char* sentBy;  // getSentBy().toString()
    const char* branch;
    const char* received;
    const char* rport;  // null: no rport
  } cases[] = {
      {"SIP/2.0/TCP 192.0.2.7", "TCP", "192.0.2.7:5060", "", "", nullptr},
      {"SIP/2.0/UDP 192.0.2.4;rport", "UDP", "192.0.2.4:5060", "", "", ""},
      {"SIP / 2.0 / UDP\r\n  192.0.2.4:5062\r\n\t;branch=z9hG4bKfold", "UDP", "192.0.2.4:5062", "z9hG4bKfold", "",
       nullptr},
      {"SIP/2.0/UDP  192.0.2.4 : 5062 ; branch = z9hG4bKsp ; rport ; received = 192.0.2.200 ", "UDP",
       "192.0.2.4:5062", "z9hG4bKsp", "192.0.2.200", ""},
      {"SIP\t/\t2.0\t/\tTLS\t[2001:db8::9]:5061;branch=z9hG4bKv6", "TLS", "[2001:db8::9]:5061", "z9hG4bKv6", "",
       nullptr},
      {"SIP/2.0/UDP [2001:db8::9] : 5070 ;received=2001:db8::77;rport=40123;branch=z9hG4bK6", "UDP",
       "[2001:db8::9]:5070", "z9hG4bK6", "2001:db8::77", "40123"},
      {"SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1;branch=z9hG4bK2", "UDP", "192.0.2.4:5060", "z9hG4bK1", "", nullptr},
      {"SIP/2.0/UDP 192.0.2.9 , SIP/2.0/UDP 192.0.2.8;branch=z9hG4bK2", "UDP", "192.0.2.9:5060", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expectSameReading(c.text);
    Via v(c.text);
    ASSERT_TRUE(v.isValid());
    EXPECT_EQ(c.transport, v.getTransport());
    EXPECT_EQ(c.sentBy, v.getSentBy().toString());
    EXPECT_EQ(c.branch, v.getBranch());
    EXPECT_EQ(c.received, v.getParameter("received"));
    EXPECT_EQ(c.rport != nullptr, v.hasParameter("rport"));
    if (c.rport) EXPECT_EQ(c.rport, v.getParameter("rport"));
    EXPECT_EQ(aString(c.text), v.getText());  // kept as given
    // A rebuilt value is written without the blanks and reads back the same.
    v.setParameter("x", "1");
    EXPECT_EQ(-1, v.getText().find(' ', v.getText().find(' ') + 1)) << v.getText().c_str();
    expectSameReading(v.getText().c_str());
    EXPECT_EQ(c.sentBy, Via(v.getText()).getSentBy().toString());
    EXPECT_EQ(c.branch, Via(v.getText()).getBranch());
  }
  // A name as sent-by, without parameters (an RFC 2543 peer's request).
  expectSameReading("SIP/2.0/TCP proxy7.example.invalid");
  Via name("SIP/2.0/TCP proxy7.example.invalid");
  EXPECT_EQ("proxy7.example.invalid", name.getSentByText());
  EXPECT_TRUE(name.getParameters().isEmpty());
  // A quoted parameter value is read without its quotes and written back in them.
  Via quoted("SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1;note=\"a;b c\"");
  EXPECT_EQ("a;b c", quoted.getParameter("note"));
  quoted.setBranch("z9hG4bK2");
  EXPECT_NE(-1, quoted.getText().find(";note=\"a;b c\"")) << quoted.getText().c_str();
  quoted.setParameter("sigcomp-id", "\"<urn:uuid:1>\"");  // given with its quotes
  EXPECT_NE(-1, quoted.getText().find(";sigcomp-id=\"<urn:uuid:1>\"")) << quoted.getText().c_str();
}

// What neither reader takes (RFC 3261 refuses these too).
TEST(Via, RefusedByBothReaders) {
  const char* cases[] = {
      "SIP/2.0 192.0.2.4;branch=z9hG4bK1",    // no transport
      "SIP/2.0/ 192.0.2.4",                   // no transport (the host taken for it)
      "SIP/2.0/UDP",                          // no sent-by
      "SIP/2.0/UDP ;branch=z9hG4bK1",         // no host
      "SIP/2.0/UDP 192.0.2.4:",               // no port digits
      "SIP/2.0/UDP 192.0.2.4:70000",          // port out of range
      "SIP/2.0/UDP 192.0.2.4:50a0",           // not a port
      "SIP/2.0/UDP [2001:db8::9:5060",        // unclosed reference
      "SIP/2.0/UDP 192.0.2.4 junk;branch=z9hG4bK1",  // text after the sent-by
      "SIP/2.0/UDP\r\n",                      // only white space after the protocol
  };
  for (const char* text : cases) {
    ViaView view;
    EXPECT_FALSE(view.parse(text, int(std::strlen(text)))) << text;
    EXPECT_FALSE(Via(text).isValid()) << text;
  }
}

// A folded Via line of a received message: the top Via and the view agree.
TEST(Via, FoldedHeaderLineOfAMessage) {
  const std::string text =
      "OPTIONS sip:bob@192.0.2.1 SIP/2.0\r\n"
      "Via: SIP / 2.0 / UDP\r\n   192.0.2.4 : 5062\r\n\t; rport ;branch = z9hG4bKfold\r\n"
      "From: <sip:alice@192.0.2.4>;tag=1\r\nTo: <sip:bob@192.0.2.1>\r\nCall-ID: fold\r\nCSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n";
  SIP::MessagePtr m(text.c_str(), int(text.size()));
  ASSERT_FALSE(m.isNull());
  Via top;
  ASSERT_TRUE(m->getTopVia(top));
  EXPECT_EQ("192.0.2.4:5062", top.getSentBy().toString());
  EXPECT_EQ("z9hG4bKfold", top.getBranch());
  EXPECT_TRUE(top.hasParameter("rport"));
  EXPECT_EQ("z9hG4bKfold", m->getTopViaBranch());
  ASSERT_TRUE(m->viaView(0));
  EXPECT_EQ(5062, m->viaView(0)->port);
}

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
      "SIP/2.1/UDP 192.0.2.4;branch=z9hG4bK1",      // version
      "SIP/2.00/UDP 192.0.2.4;branch=z9hG4bK1",     // version not exactly 2.0
      "HTTP/2.0/UDP 192.0.2.4;branch=z9hG4bK1",     // protocol
      "SIP/2.0 192.0.2.4;branch=z9hG4bK1",          // no transport
      "SIP/2.0/ 192.0.2.4;branch=z9hG4bK1",         // empty transport
      "SIP/2.0/UDP;branch=z9hG4bK1",                // no blank
      "",
      "\x01\xff/\x80",
  };
  for (const char* text : cases) {
    Via v(text);
    EXPECT_FALSE(v.isValid()) << text;
  }
  Via v("SIP/2.1/UDP 192.0.2.4;rport");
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

// The entries of a comma list, walked as the message splitting and the
// answer building walk them: each ends at the first comma outside a quoted
// string, where a backslash inside quotes escapes the byte after it.
TEST(Via, ListEntryEndsAtTheFirstCommaOutsideQuotes) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {
      {"plain", "SIP/2.0/UDP h;branch=z9hG4bK1, SIP/2.0/TCP g",
       {"SIP/2.0/UDP h;branch=z9hG4bK1", " SIP/2.0/TCP g"}},
      {"quoted comma", "SIP/2.0/UDP h;branch=z9hG4bK1;x=\"a,b\"", {"SIP/2.0/UDP h;branch=z9hG4bK1;x=\"a,b\""}},
      {"escaped quote inside quotes", "SIP/2.0/UDP h;x=\"a\\\",b\",SIP/2.0/UDP g",
       {"SIP/2.0/UDP h;x=\"a\\\",b\"", "SIP/2.0/UDP g"}},
      {"backslash outside quotes escapes nothing", "SIP/2.0/UDP h;x=a\\,b", {"SIP/2.0/UDP h;x=a\\", "b"}},
      {"trailing comma", "SIP/2.0/UDP h,", {"SIP/2.0/UDP h", ""}},
      {"empty", "", {""}},
      {"unterminated quote", "SIP/2.0/UDP h;x=\"a,b, SIP/2.0/UDP g", {"SIP/2.0/UDP h;x=\"a,b, SIP/2.0/UDP g"}},
      {"several entries", "a;x=\"1,2\", b;y=\"\\\\\",c,,\"d\\\",\"",
       {"a;x=\"1,2\"", " b;y=\"\\\\\"", "c", "", "\"d\\\",\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const aString text(c.text);
    const char* const begin = text.c_str();
    std::vector<std::string> entries;
    for (int start = 0; start <= text.getLength();) {
      const int end = SIP::listEntryEnd(text, start);
      ASSERT_GE(end, start);
      ASSERT_LE(end, text.getLength());
      // The same end read from bytes; the entry stops at a comma or at the end.
      EXPECT_EQ(begin + end, SIP::listEntryEnd(begin + start, text.end()));
      if (end < text.getLength()) EXPECT_EQ(',', begin[end]);
      entries.emplace_back(begin + start, size_t(end - start));
      start = end + 1;
    }
    EXPECT_EQ(c.entries, entries);
  }
}

// The closing quote of a quoted string, escapes stepped over: the first
// quote not escaped, whatever the escapes before it (a quote found past a
// run of escapes stays the answer), the end when there is none.
TEST(Via, ClosingQuoteStepsOverEscapes) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "\\a";
  const struct {
    const char* name;
    std::string text;  // after the opening quote
    long closing;      // index of the closing quote, -1: not closed
  } cases[] = {
      {"plain", "abc\"rest", 3},
      {"empty string", "\"", 0},
      {"escaped quote, then the closing one", "a\\\"b\"", 4},
      {"escaped backslash before the quote", "a\\\\\"b", 3},
      {"escapes before a later quote", "\\a\\b\\c\"x\"", 6},
      {"two escaped quotes in a row", "\\\"\\\"\"", 4},
      {"no quote", "abc", -1},
      {"only an escaped quote", "abc\\\"", -1},
      {"backslash last", "abc\\", -1},
      {"nothing", "", -1},
      {"many escapes", many + "\"" + many + "\"", long(many.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* const begin = c.text.data();
    const char* const end = begin + c.text.size();
    const char* const closing = SIP::closingQuote(begin, end);
    EXPECT_EQ(c.closing < 0 ? end : begin + c.closing, closing);
  }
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

// The sending step's rewrite of the top Via gives the bytes a Via object
// would, for every form of value, address and transport.
TEST(Via, WithSentByIsWhatTheSettersWrite) {
  const char* const texts[] = {
      "SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1",
      "sip/2.0/udp pc33.atlanta.test:5061;branch=z9hG4bKa",
      "SIP / 2.0 / TCP 192.0.2.4 : 5070 ; branch = z9hG4bK2",
      "SIP/2.0/UDP 192.0.2.4",
      "SIP/2.0/UDP 192.0.2.4;rport",
      "SIP/2.0/UDP 192.0.2.4;branch=\"with blank\"",
      "SIP/2.0/UDP 192.0.2.4;branch=\"quoted-token\"",
      "SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1;BRANCH=other;Branch",
      "SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1;rport;received=192.0.2.9",
      "SIP/2.0/UDP [2001:db8::1]:5062;;branch=z9hG4bK3;",
      "SIP/2.0/TLS 192.0.2.4;branch=a%20b",
      "SIP/2.0/UDP 192.0.2.4;branch=z9hG4bK1, SIP/2.0/UDP 192.0.2.5;branch=z9hG4bK2",
      "not a via",
      "",
  };
  const Host addresses[] = {Host("127.0.0.1:5060"), Host("[2001:db8::7]:5090"), Host()};
  const int transports[] = {Via::TRANSPORT_NONE, Via::TRANSPORT_UDP, Via::TRANSPORT_TCP, Via::TRANSPORT_TLS};
  for (const char* text : texts) {
    for (const Host& address : addresses) {
      for (int transport : transports) {
        SCOPED_TRACE(std::string(text) + " / " + address.toString().c_str() + " / " + std::to_string(transport));
        Via via{aString(text)};
        via.setSentBy(address);
        if (transport != Via::TRANSPORT_NONE) via.setTransport(transport);
        EXPECT_EQ(str(via.getText()), str(Via::withSentBy(aString(text), address, transport)));
      }
    }
  }
  // A value with a zero byte in it takes the same way.
  const aString zero("SIP/2.0/UDP 192.0.2.4;branch=a\0b", 32);
  Via via(zero);
  via.setSentBy(Host("127.0.0.1:5060"));
  EXPECT_EQ(str(via.getText()), str(Via::withSentBy(zero, Host("127.0.0.1:5060"), Via::TRANSPORT_NONE)));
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
