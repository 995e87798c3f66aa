// Tests of SIP::Uri and its subclasses: every scheme, escaping, comparison,
// IPv6 hosts, malformed input and the URI-keyed containers.
#include "SIP/Types/Uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SipMessage.h"
#include "support/LogCapture.h"

using SIP::HttpUri;
using SIP::MsrpUri;
using SIP::SipUri;
using SIP::Uri;

namespace {

// Copies by length, not up to the first zero byte, so a text with an embedded zero compares in
// full and gtest prints it readably.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Selects the class that parses a table row. The choice matters because validity and the name-addr
// form depend on it: the kHttp rows expect no angle brackets, the kMsrp rows do.
enum Kind { kUri, kSip, kHttp, kMsrp };

// Parses with the class of the kind and copies the result into a plain Uri
// value (the validity is taken through the subclass first).
struct Parsed {
  bool ok;
  // Holds the answer of the class that did the parsing. Asking the copy in uri instead would apply
  // the SIP rule to an HTTP or MSRP text.
  bool valid;
  SipUri uri;
};

// Runs one parse with the class that kind names and returns the three results by value. A failed
// parse still fills the result, so callers must look at ok before they trust the parts. Each case
// has its own braces because each declares a u of a different type, and a switch may not jump past
// such a declaration.
Parsed parseAs(Kind kind, const std::string& text) {
  Parsed out{false, false, SipUri()};
  switch (kind) {
    case kUri: {
      Uri u;
      // The length is passed explicitly, so the parser works on exactly the bytes of the string
      // rather than stopping at a terminator.
      out.ok = u.parse(text.data(), int(text.size()));
      out.valid = u.isValid();
      out.uri = u;
      break;
    }
    case kSip: {
      SipUri u;
      out.ok = u.parse(text.data(), int(text.size()));
      out.valid = u.isValid();
      out.uri = u;
      break;
    }
    case kHttp: {
      HttpUri u;
      out.ok = u.parse(text.data(), int(text.size()));
      out.valid = u.isValid();
      out.uri = u;
      break;
    }
    case kMsrp: {
      MsrpUri u;
      out.ok = u.parse(text.data(), int(text.size()));
      out.valid = u.isValid();
      out.uri = u;
      break;
    }
  }
  return out;
}

// One row of the parse table: an input, the class to parse it with, the expected parts, and the
// two texts expected back. Rows are filled by position, so a new field must be added to every row
// in the same place.
struct ParseCase {
  const char* name;
  Kind kind;
  const char* input;
  const char* display;
  const char* scheme;
  const char* user;
  const char* password;
  // An IPv6 host is expected with its square brackets, as in "[2001:db8::1]".
  const char* host;
  // Zero stands for a URI without a port; no default for the scheme is filled in.
  uint16_t port;
  const char* path;
  const char* headers;
  // The URI alone, without display name, angle brackets or header parameters.
  const char* uriText;
  // The form used in a header value. For the first row it carries the quoted display name and
  // ";tag=1234", neither of which appears in uriText.
  const char* nameAddr;
};

// The rows need not be written back byte for byte. "na%6De=va%20lue%3Ax" comes back as
// "name=va%20lue%3Ax": the needless escape in the name is gone, the blank is escaped again. Some
// splits look odd but are pinned on purpose of the format: "example.com:5060" has no scheme mark,
// so "example.com" becomes the scheme and "5060" the host with port 0, and "urn:service:sos"
// splits into the scheme "urn:service" and the user ":sos".
const ParseCase kParseCases[] = {
    {"quoted display name with angle bracket and escaped quote", kSip,
     "\"Al<ice \\\"Q\\\"\" <sip:alice@example.com:5060;transport=tcp>;tag=1234", "Al<ice \"Q\"", "sip",
     "alice", "", "example.com", 5060, "", "", "sip:alice@example.com:5060;transport=tcp",
     "\"Al<ice \\\"Q\\\"\" <sip:alice@example.com:5060;transport=tcp>;tag=1234"},
    {"plain display name", kSip, "Bob <sip:bob@biloxi.example.com>", "Bob", "sip", "bob", "",
     "biloxi.example.com", 0, "", "", "sip:bob@biloxi.example.com", "Bob <sip:bob@biloxi.example.com>"},
    {"sips with password", kSip, "sips:carol:secret@chicago.example.com", "", "sips", "carol", "secret",
     "chicago.example.com", 0, "", "", "sips:carol:secret@chicago.example.com",
     "<sips:carol:secret@chicago.example.com>"},
    {"loose route written right after the path", kSip, "<sip:proxy.example.com;lr>", "", "sip", "", "",
     "proxy.example.com", 0, "", "", "sip:proxy.example.com;lr", "<sip:proxy.example.com;lr>"},
    {"IPv6 host with port", kSip, "sip:bob@[2001:db8::1]:5061", "", "sip", "bob", "", "[2001:db8::1]", 5061,
     "", "", "sip:bob@[2001:db8::1]:5061", "<sip:bob@[2001:db8::1]:5061>"},
    {"tel URI: number in the user part, no host", kUri, "tel:+4912345;phone-context=example.com", "", "tel",
     "+4912345", "", "", 0, "", "", "tel:+4912345;phone-context=example.com",
     "<tel:+4912345;phone-context=example.com>"},
    {"https URL with user information, path and query", kHttp,
     "https://user:pw@config.example.com:8443/path/file.xml;v=1?a=b&c=d", "", "https", "user", "pw",
     "config.example.com", 8443, "/path/file.xml;v=1", "a=b&c=d",
     "https://user:pw@config.example.com:8443/path/file.xml;v=1?a=b&c=d",
     "https://user:pw@config.example.com:8443/path/file.xml;v=1?a=b&c=d"},
    {"http URL without port", kHttp, "http://www.example.com/index.html", "", "http", "", "",
     "www.example.com", 0, "/index.html", "", "http://www.example.com/index.html",
     "http://www.example.com/index.html"},
    {"msrp path with session id and transport", kMsrp, "msrp://192.0.2.1:2855/s3ss10n;tcp", "", "msrp", "",
     "", "192.0.2.1", 2855, "/s3ss10n", "", "msrp://192.0.2.1:2855/s3ss10n;tcp",
     "<msrp://192.0.2.1:2855/s3ss10n;tcp>"},
    {"msrps path", kMsrp, "msrps://alice.example.com:12763/kjhd37s2s20w2a;tcp", "", "msrps", "", "",
     "alice.example.com", 12763, "/kjhd37s2s20w2a", "", "msrps://alice.example.com:12763/kjhd37s2s20w2a;tcp",
     "<msrps://alice.example.com:12763/kjhd37s2s20w2a;tcp>"},
    {"rtsp never parses parameters", kSip, "rtsp://media.example.com:554/twister;x=1", "", "rtsp", "", "",
     "media.example.com", 554, "/twister;x=1", "", "rtsp:media.example.com:554/twister;x=1",
     "<rtsp:media.example.com:554/twister;x=1>"},
    {"rtmp writes // in its URI text only", kUri, "rtmp://stream.example.com/live", "", "rtmp", "", "",
     "stream.example.com", 0, "/live", "", "rtmp://stream.example.com/live", "<rtmp:stream.example.com/live>"},
    {"service URN", kSip, "<urn:service:sos>", "", "urn:service", ":sos", "", "", 0, "", "",
     "urn:service:sos", "<urn:service:sos>"},
    {"escaped parameter name and value; an escaped colon stays escaped", kSip,
     "sip:carol@example.com;na%6De=va%20lue%3Ax", "", "sip", "carol", "", "example.com", 0, "", "",
     "sip:carol@example.com;name=va%20lue%3Ax", "<sip:carol@example.com;name=va%20lue%3Ax>"},
    {"headers inside the brackets, header parameters after them", kSip,
     "<sip:dave@example.com?Replaces=abc%40x>;tag=9", "", "sip", "dave", "", "example.com", 0, "",
     "Replaces=abc%40x", "sip:dave@example.com?Replaces=abc%40x", "<sip:dave@example.com?Replaces=abc%40x>;tag=9"},
    {"headers of a bare URI", kSip, "sip:eve@example.com?subject=hi", "", "sip", "eve", "", "example.com", 0,
     "", "subject=hi", "sip:eve@example.com?subject=hi", "<sip:eve@example.com?subject=hi>"},
    {"bare host and port takes the host as scheme", kSip, "example.com:5060", "", "example.com", "", "",
     "5060", 0, "", "", "example.com:5060", "<example.com:5060>"},
    {"largest port", kSip, "sip:a@b:65535", "", "sip", "a", "", "b", 65535, "", "", "sip:a@b:65535",
     "<sip:a@b:65535>"},
};

// gtest finds this function by argument-dependent lookup, so it has to live in the namespace of
// ParseCase. Without it a failure would show the raw bytes of the struct instead of the row's name
// and input.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name << ": " << c.input; }

// Carries no state of its own; it exists to bind the parameter type to the suite name.
class UriParseTable : public ::testing::TestWithParam<ParseCase> {};

// Checks a row in two passes: the parts and both texts after the first parse, then both texts
// again after parsing the written name-addr. The second pass shows that writing has reached a
// fixed point, even for rows whose first output differs from the input.
TEST_P(UriParseTable, PartsAndBothTexts) {
  const ParseCase& c = GetParam();
  Parsed p = parseAs(c.kind, c.input);
  // Stops the row here, since the parts of a failed parse would only add misleading failures.
  ASSERT_TRUE(p.ok) << c.input;
  // Holds for each row, including the tel and URN rows, whose host is empty.
  EXPECT_TRUE(p.valid);
  const Uri& u = p.uri;
  EXPECT_EQ(str(u.getDisplayName()), c.display);
  EXPECT_EQ(str(u.getScheme()), c.scheme);
  EXPECT_EQ(str(u.getUser()), c.user);
  EXPECT_EQ(str(u.getPassword()), c.password);
  EXPECT_EQ(str(u.getHost()), c.host);
  EXPECT_EQ(u.getPort(), c.port);
  EXPECT_EQ(str(u.getPath()), c.path);
  EXPECT_EQ(str(u.getHeaders()), c.headers);
  EXPECT_EQ(str(u.getUriText()), c.uriText);
  EXPECT_EQ(str(u.getNameAddrText()), c.nameAddr);

  // The written texts parse back to the same parts.
  Parsed again = parseAs(c.kind, str(u.getNameAddrText()));
  // The written text is shown rather than the input, because that is what was refused.
  ASSERT_TRUE(again.ok) << str(u.getNameAddrText());
  EXPECT_EQ(str(again.uri.getUriText()), c.uriText);
  EXPECT_EQ(str(again.uri.getNameAddrText()), c.nameAddr);
}

INSTANTIATE_TEST_SUITE_P(AllSchemes, UriParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                           // gtest accepts only letters, digits and underscores in such names, and
                           // the row names contain blanks and colons. The index gives names such
                           // as "case0"; the readable name reaches the output through PrintTo.
                           return "case" + std::to_string(info.index);
                         });

// Separates three places a parameter can land: the loose route flag, the parameters of the URI
// inside the brackets, and the header parameters after them.
TEST(UriParse, ParametersAndFlags) {
  SipUri u("\"Al\" <sip:alice@example.com;lr;transport=tcp;maddr=10.0.0.1;x;x=2>;tag=abc;expires=60");
  ASSERT_TRUE(u.isValid());
  EXPECT_TRUE(u.isLooseRoute());
  // "lr" is kept as a flag and not in the parameter list, so code that looks for it by name among
  // the URI parameters finds nothing.
  EXPECT_FALSE(u.hasUriParameter("lr"));
  // Parameter names are looked up without regard to case, while the value comes back as written.
  EXPECT_EQ(str(u.getUriParameter("TRANSPORT")), "tcp");
  // Both "x" and "x=2" count: a repeated name is kept twice, and an entry without a value is still
  // an entry.
  EXPECT_EQ(u.getUriParameterCount("x"), 2);
  EXPECT_EQ(u.getUriParameterCount("missing"), 0);
  EXPECT_TRUE(u.hasHdrParameter("Tag"));
  // hasParameter and getParameter cover both lists: "maddr" here is a URI parameter, "tag" below a
  // header parameter.
  EXPECT_TRUE(u.hasParameter("maddr"));
  // The second argument is returned just when the name is absent, so "60" wins over "0" here and
  // "dflt" appears on the next line.
  EXPECT_EQ(str(u.getHdrParameter("expires", "0")), "60");
  EXPECT_EQ(str(u.getHdrParameter("missing", "dflt")), "dflt");
  EXPECT_EQ(str(u.getParameter("tag")), "abc");
  EXPECT_EQ(str(u.getParameter("nothing")), "");
  aString tag;
  EXPECT_TRUE(u.getTag(tag));
  EXPECT_EQ(str(tag), "abc");
  EXPECT_TRUE(u.getUriText().startsWith("sip:alice@example.com;lr;"));

  // A quoted header parameter value loses its quotes.
  SipUri q("<sip:a@b>;+sip.instance=\"<urn:uuid:1234>\"");
  // The ">" inside the quotes must not end the bracketed URI, and the value is handed out without
  // its quotes.
  EXPECT_EQ(str(q.getHdrParameter("+sip.instance")), "<urn:uuid:1234>");
  // Writing puts the quotes back, since "<", ">" and ":" are not token characters in a SIP header
  // parameter.
  EXPECT_EQ(str(q.getNameAddrText()), "<sip:a@b>;+sip.instance=\"<urn:uuid:1234>\"");
}

// A tel URI has no host, so a rule that asked for one would refuse every phone number. The number
// is kept in the user part.
TEST(UriParse, TelUriValidWithoutHost) {
  Uri tel("tel:+1-201-555-0123");
  EXPECT_TRUE(tel.isValid());
  EXPECT_TRUE(tel.isTel());
  EXPECT_FALSE(tel.isSip());
  EXPECT_EQ(str(tel.getUser()), "+1-201-555-0123");
  EXPECT_TRUE(tel.getHost().isEmpty());
  EXPECT_EQ(str(tel.getUserOrNumber()), "+1-201-555-0123");
}

// A literal address is turned into a host address during the parse, so its type and port can be
// read at once. A name leaves the type Unknown, which tells a caller that a lookup is still due.
TEST(UriParse, IPv6AndIPv4HostsResolveWithoutLookup) {
  SipUri v6("sip:[2001:db8::5]:5070;transport=udp");
  ASSERT_TRUE(v6.isValid());
  EXPECT_TRUE(v6.isIPv6Host());
  EXPECT_EQ(str(v6.getHost()), "[2001:db8::5]");
  EXPECT_EQ(v6.getResolvedAddress().getType(), SAL::Host::IPv6);
  EXPECT_EQ(v6.getResolvedAddress().getPort(), 5070);
  SAL::Host h = v6.resolveHost();
  EXPECT_EQ(h.getType(), SAL::Host::IPv6);
  EXPECT_EQ(str(h.toUriHost(false)), "[2001:db8::5]");

  SipUri v4("sip:bob@192.0.2.7");
  EXPECT_EQ(v4.getResolvedAddress().getType(), SAL::Host::IPv4);
  // No port was written, so the address carries 0 and not the SIP default of 5060.
  EXPECT_EQ(v4.getResolvedAddress().getPort(), 0);
  EXPECT_FALSE(v4.isIPv6Host());

  SipUri name("sip:bob@example.com");
  EXPECT_EQ(name.getResolvedAddress().getType(), SAL::Host::Unknown);
}

// addressWithoutLookup answers what resolveHost gives whenever no resolver
// is needed, without changing the URI, and declines a host name.
TEST(UriParse, AddressWithoutLookupAgreesWithResolveHost) {
  struct Case {
    const char* text;
    // True where an answer is expected without a resolver.
    bool known;
  };
  // The empty text and the tel URI have no host to look up, so they count as known.
  // "1.2.3.4.example.com" begins like an IPv4 address but is a name; a check that looked at the
  // first characters alone would get it wrong.
  const Case cases[] = {
      {"sip:bob@192.0.2.7", true},          {"sip:bob@192.0.2.7:5070", true},
      {"sip:[2001:db8::5]:5071", true},     {"sips:[::1]", true},
      {"tel:+33123456789", true},           {"", true},
      {"sip:bob@example.com", false},       {"sip:proxy.example.com:5080;lr", false},
      {"sip:1.2.3.4.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The object is const because the query must be possible on a URI that the caller may not
    // change.
    const SipUri uri(c.text);
    const std::string before = str(uri.getNameAddrText());
    SAL::Host address;
    ASSERT_EQ(uri.addressWithoutLookup(address), c.known);
    // Both names and literals are checked for an unchanged text, whether or not an address was
    // given.
    EXPECT_EQ(str(uri.getNameAddrText()), before);
    // Names leave the loop here, so resolveHost below runs for literals and empty hosts only and
    // the result does not depend on DNS.
    if (!c.known) continue;
    SipUri copy(uri);
    EXPECT_TRUE(address == copy.resolveHost());
  }
  // An address stored for a named host is answered as it is.
  SipUri named("sip:bob@example.com:5090");
  named.setHostAddress(SAL::Host("192.0.2.9:5090"));
  SAL::Host stored;
  ASSERT_TRUE(named.addressWithoutLookup(stored));
  EXPECT_TRUE(stored == SAL::Host("192.0.2.9:5090"));
}

// A refused text has to fail in two ways: parse returns false, and the object is not valid
// afterwards. A caller that ignores the return value is therefore still told through isValid.
TEST(UriParse, MalformedInputFailsCleanly) {
  // The strings carry their own lengths, which the second entry needs: it starts with a zero byte
  // and has 8 bytes in total. With 16-bit wrapping, port 70000 would turn into 70000 - 65536 =
  // 4464 and 65536 into 0, both of which look usable. The last entry is accepted, unlike the
  // others, so new refused texts belong before it.
  const std::vector<std::string> bad = {
      "",
      std::string("\0sip:a@b", 8),
      "sip:alice@example.com:70000",            // port beyond 16 bits must not wrap
      "sip:alice@example.com:65536",
      "sip:alice@example.com:99999999999999999999999",
      "sip:alice@example.com:",                 // colon without digits
      "sip:alice@example.com:x",
      "sip:@example.com",                       // empty user
      "sip:alice:@example.com",                 // empty password
      "Bob, Jr <sip:bob@example.com>",          // unquoted display name with a comma
      "Bob \xC3\xA9 <sip:bob@example.com>",     // unquoted non-ASCII display name
      "sip:[2001:db8::1",                       // missing closing bracket
      "sip:[]",
      "sip:",
      "urn:uuid:1234",                          // only service URNs are understood
      "<sip:a@b",                               // missing closing bracket is tolerated below
  };
  // The bound leaves out the last entry, which is parsed on its own at the end of the test.
  for (size_t i = 0; i + 1 < bad.size(); ++i) {
    // A fresh object for each text, so that nothing from an earlier entry can influence the
    // result.
    SipUri u;
    EXPECT_FALSE(u.parse(bad[i].data(), int(bad[i].size()))) << i << ": " << bad[i];
    EXPECT_FALSE(u.isValid()) << bad[i];
  }
  // A null text and a negative length.
  SipUri u;
  EXPECT_FALSE(u.parse(nullptr, 5));
  EXPECT_FALSE(u.parse("sip:a@b", -1));
  // The cast names the const char* overload; the pointer and length form is checked above.
  EXPECT_FALSE(u.parse(static_cast<const char*>(nullptr)));
  // An unclosed angle bracket still yields the URI.
  EXPECT_TRUE(u.parse(bad.back().data(), int(bad.back().size())));
  // The text is written complete and without the stray opening bracket.
  EXPECT_EQ(str(u.getUriText()), "sip:a@b");
}

TEST(UriParse, BadEscapesAndControlBytesInParameters) {
  // A "%" without two hex digits stays a literal "%", written back escaped.
  SipUri u("sip:a@b;x=%G1%2;y=%0D%0Aend;z=a\x01" "b\x7F" "c");
  // Bad escapes do not make the URI invalid; they are repaired or kept as literal characters.
  ASSERT_TRUE(u.isValid());
  // "G" is not a hex digit, and "%2" is followed by the semicolon, so neither "%" starts an
  // escape.
  EXPECT_EQ(str(u.getUriParameter("x")), "%G1%2");
  // Escapes of control bytes are not decoded: no line break can appear.
  EXPECT_EQ(str(u.getUriParameter("y")), "%0D%0Aend");
  // Raw control and non-ASCII bytes are dropped.
  EXPECT_EQ(str(u.getUriParameter("z")), "abc");
  const std::string text = str(u.getUriText());
  // The literal "%" is written as "%25", which turns "%G1%2" into "%25G1%252". Another parse then
  // gives the same value back.
  EXPECT_NE(text.find(";x=%25G1%252"), std::string::npos) << text;
  // The value holds the six characters "%0D%0A" as plain text. Escaping the percent signs keeps a
  // later decoder from turning them into a line break.
  EXPECT_NE(text.find(";y=%250D%250Aend"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Junk never crashes the parsers, and what a parser accepts it writes back
// in a form that it accepts again, with the same port. (The parsers keep
// much of what they accept as given, so the other fields of junk need not
// survive; the URI fuzz target explores the rest.)
template <class U>
void expectRoundTrip(const std::string& junk, int& accepted) {
  // The check is made per class, because each subclass has its own parser rules and written form.
  U first;
  // Refusing junk is a correct outcome, so it ends the check without a failure and without being
  // counted.
  if (!first.parse(junk.data(), int(junk.size()))) return;
  // The counter belongs to the caller and adds up over the rounds and the three classes.
  ++accepted;
  U again;
  // The assertion leaves this helper only; the loop in the calling test goes on with the next
  // text.
  ASSERT_TRUE(again.parse(first.getNameAddrText())) << ::testing::PrintToString(junk);
  EXPECT_EQ(again.getPort(), first.getPort()) << ::testing::PrintToString(junk);
}

// The bytes come from a fixed seed and plain unsigned arithmetic, so a failing round can be
// repeated exactly. Each text goes through the three parsers and then through a SipUri that is
// used even when its parse failed.
TEST(UriParse, BinaryJunkNeverCrashesAndAcceptedInputRoundTrips) {
  uint32_t seed = 12345;
  std::string junk;
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    junk.clear();
    // Gives lengths from 0 to 63, so the empty text can occur as well.
    const int n = int(seed % 64);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      static const char alphabet[] = "sip:@<>\"\\;=?/[]%:0123456789abcXYZ \t\r\n,+\x80\xff";
      // Bit 24 chooses between a character that means something in a URI and an arbitrary byte,
      // which may be zero. The "- 1" keeps the terminator of the alphabet out of the draw.
      junk.push_back((seed >> 24) & 1 ? alphabet[(seed >> 8) % (sizeof alphabet - 1)] : char(seed >> 16));
    }
    // Moves the generator on even after a round of length 0. The inner loop does not run then, and
    // without this step the seed would stay put and each later round would be empty too.
    seed = seed * 1103515245u + 12345u;
    // Every third input starts as a plausible URI so that some are accepted.
    if (round % 3 == 0) junk.insert(0, round % 2 ? "sip:" : "<sip:u@h.example>;");
    expectRoundTrip<SipUri>(junk, accepted);
    expectRoundTrip<HttpUri>(junk, accepted);
    expectRoundTrip<MsrpUri>(junk, accepted);
    SipUri s;
    // The result is ignored deliberately: the two calls below have to cope with an object whose
    // parse has failed.
    s.parse(junk.data(), int(junk.size()));
    (void)s.hashKey();
    (void)s.getAddress(true);
  }
  // Guards against a test that passes because the parsers refuse everything. With 2000 rounds and
  // three classes the counter could reach 6000.
  EXPECT_GT(accepted, 100);
}

// Shows where the two texts differ in their treatment of the user, and which display names need
// quotes.
TEST(UriWrite, UserEscapingAndDisplayNames) {
  SipUri u;
  u.setHost("example.com");
  u.setUser("a b;c");
  // ";" is a user-unreserved character and stays; the blank is escaped.
  EXPECT_EQ(str(u.getUriText()), "sip:a%20b;c@example.com");
  // The name-addr keeps the blank in the user as it is, while the URI text above writes "%20".
  // Code that compares the two forms has to expect this.
  EXPECT_EQ(str(u.getNameAddrText()), "<sip:a b;c@example.com>");

  u.setDisplayName("Alice");
  // A single plain word needs no quotes; the blank in the next name makes them necessary.
  EXPECT_EQ(str(u.getNameAddrText()), "Alice <sip:a b;c@example.com>");
  u.setDisplayName("Alice Smith");
  EXPECT_EQ(str(u.getNameAddrText()), "\"Alice Smith\" <sip:a b;c@example.com>");
  u.setDisplayName("back\\slash \"q\"");
  // Inside the quotes both the backslash and the quote get a backslash, otherwise the name would
  // end at its first inner quote.
  EXPECT_EQ(str(u.getNameAddrText()), "\"back\\\\slash \\\"q\\\"\" <sip:a b;c@example.com>");
  u.setDisplayName("\x01\x02");
  // Nothing printable is left of this name, so the writer puts "Anonymous" in its place rather
  // than an empty pair of quotes.
  EXPECT_EQ(str(u.getNameAddrText()), "\"Anonymous\" <sip:a b;c@example.com>");

  // A user set by a caller cannot put a line break into the header value.
  u.setDisplayName("");
  u.setUser("x\r\ny");
  // CR and LF are escaped here although a blank is not, because a raw line break would start a new
  // header line.
  EXPECT_EQ(str(u.getNameAddrText()), "<sip:x%0D%0Ay@example.com>");

  // The setting is shared by the whole process. It is made before the setters run, since a change
  // to the URI is what rewrites its texts.
  SAL::ConfigurationStore::setInt("Stack.AlwaysQuoteDisplayName", 1);
  u.setUser("bob");
  u.setDisplayName("Bob");
  EXPECT_EQ(str(u.getNameAddrText()), "\"Bob\" <sip:bob@example.com>");
  // Takes the setting back. Left in place, it would make other tests in this process see quotes
  // around plain names such as Bob.
  SAL::ConfigurationStore::remove("Stack.AlwaysQuoteDisplayName");
}

// Whether a value gets quotes depends on its characters and, for some parameters, on the name
// alone.
TEST(UriWrite, HeaderParameterQuoting) {
  SipUri u("<sip:bob@example.com>");
  u.setHdrParameter("tag", "abc");
  // "%", "." and "-" are token characters, so the value would be legal without quotes. It is the
  // parameter name that brings them.
  u.setHdrParameter("+g.3gpp.icsi-ref", "urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel");
  EXPECT_NE(str(u.getNameAddrText()).find(";tag=abc"), std::string::npos);
  EXPECT_NE(str(u.getNameAddrText()).find(";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\""),
            std::string::npos);

  SipUri m("<sip:bob@example.com>");
  m.setHdrParameter("mobility", "mobile");
  // "mobile" is a plain token, yet it is quoted; "tag=abc" above is not.
  EXPECT_EQ(str(m.getNameAddrText()), "<sip:bob@example.com>;mobility=\"mobile\"");

  SipUri ft("<sip:bob@example.com>");
  ft.setHdrParameter("+g.oma.sip-im", "");
  // An empty value is written as the bare name, without "=" or a pair of quotes.
  EXPECT_EQ(str(ft.getNameAddrText()), "<sip:bob@example.com>;+g.oma.sip-im");

  // A non-token value is quoted; an already quoted one is kept; a broken
  // quoted one is quoted again with its inner quotes escaped.
  SipUri q("<sip:bob@example.com>");
  q.setHdrParameter("text", "a b");
  EXPECT_EQ(str(q.getNameAddrText()), "<sip:bob@example.com>;text=\"a b\"");
  q.setHdrParameter("text", "\"quoted\"");
  // Setting the value again replaces the old one, and quotes that already form a complete pair are
  // not doubled.
  EXPECT_EQ(str(q.getNameAddrText()), "<sip:bob@example.com>;text=\"quoted\"");
  q.setHdrParameter("text", "\"a;b");
  // The value opens a quote and does not close it. Written as given, it would swallow the rest of
  // the header; escaped, its quote is an ordinary character of the value.
  EXPECT_EQ(str(q.getNameAddrText()), "<sip:bob@example.com>;text=\"\\\"a;b\"");
  SipUri back(q.getNameAddrText());
  // Parsing the result proves that the semicolon stayed inside the value: there is one "text" and
  // no separate parameter "b".
  EXPECT_EQ(back.getHdrParameterCount("text"), 1);
  EXPECT_FALSE(back.hasHdrParameter("b"));
}

// Drives one object through a chain of setters, so each expected text depends on the calls before
// it. A line moved or added in the middle changes what the later ones see.
TEST(UriWrite, SettersRebuildAndResolvedAddressFollows) {
  SipUri u;
  EXPECT_EQ(str(u.getScheme()), "sip");
  // A new SipUri has a scheme but no host, which is not enough to be valid.
  EXPECT_FALSE(u.isValid());
  u.setHost("10.1.2.3");
  EXPECT_TRUE(u.isValid());
  u.setPort(5080);
  EXPECT_EQ(str(u.getUriText()), "sip:10.1.2.3:5080");
  // Setting a literal host fills the resolved address without a separate call, and the later
  // setPort reaches that address too.
  EXPECT_EQ(u.getResolvedAddress().getType(), SAL::Host::IPv4);
  EXPECT_EQ(u.getResolvedAddress().getPort(), 5080);
  EXPECT_TRUE(u.hasHostAndPort());
  u.setHost("proxy.example.com");
  // The address of the former host has to be dropped with it, otherwise a request for the proxy
  // would go to 10.1.2.3.
  EXPECT_EQ(u.getResolvedAddress().getType(), SAL::Host::Unknown);
  u.setLooseRoute(true);
  u.setUriParameter("transport", "tls");
  EXPECT_EQ(str(u.getUriText()), "sip:proxy.example.com:5080;lr;transport=tls");
  // Removing by name clears the flag as well, although "lr" is not in the parameter list.
  u.removeParameter("lr");
  EXPECT_FALSE(u.isLooseRoute());
  u.setPath("/x");
  u.setHeaders("h=1");
  u.setPassword("pw");
  u.setUser("me");
  // The order of the setter calls does not show in the text: user, password, host, port, path,
  // parameters and headers take their fixed places.
  EXPECT_EQ(str(u.getUriText()), "sip:me:pw@proxy.example.com:5080/x;transport=tls?h=1");
  u.setScheme("sips");
  EXPECT_TRUE(u.isSip());
  // The count is 1 because transport is the one parameter left; the path and the headers survive.
  EXPECT_EQ(u.clearParameters(), 1);
  EXPECT_EQ(str(u.getUriText()), "sips:me:pw@proxy.example.com:5080/x?h=1");

  SAL::Host v6("[2001:db8::9]:5062");
  ASSERT_EQ(v6.getType(), SAL::Host::IPv6);
  // Takes over host and port together: the name gives way to the bracketed address, and 5080
  // becomes 5062.
  u.setHostAddress(v6);
  EXPECT_EQ(str(u.getHost()), "[2001:db8::9]");
  EXPECT_EQ(u.getPort(), 5062);
  EXPECT_TRUE(u.resolveHost() == v6);

  u.setAnonymous();
  EXPECT_EQ(str(u.getUser()), "anonymous");
  EXPECT_EQ(str(u.getHost()), "anonymous.invalid");
  // The scheme falls back to "sip" although the URI was "sips" before, so the anonymous form does
  // not keep the old scheme.
  EXPECT_EQ(str(u.getScheme()), "sip");

  u.clear();
  EXPECT_FALSE(u.isValid());
  // After clear even the scheme no longer shows in the text, unlike the partly filled URI at the
  // start of the test.
  EXPECT_TRUE(u.getUriText().isEmpty());
  EXPECT_EQ(u.getPort(), 0);
}

TEST(UriWrite, ReplacingSeveralValuesIsLogged) {
  // The capture must exist before the call it watches, and it listens at debug level.
  testsupport::LogCapture capture("sip.uri", SAL::LOG_DEBUG);
  SipUri u("sip:a@b;x=1;x=2;x=3");
  ASSERT_EQ(u.getUriParameterCount("x"), 3);
  u.setUriParameter("x", "4");
  // One call replaces the three old values together; it does not change the first and leave the
  // others behind.
  EXPECT_EQ(u.getUriParameterCount("x"), 1);
  EXPECT_EQ(str(u.getUriText()), "sip:a@b;x=4");
  EXPECT_TRUE(capture.contains("SIP::Uri::setUriParameter(): Replacing 3 previous value(s) of x")) << capture.all();
}

// Compares the same few URIs under three rules of rising strictness: matches, equality by address
// and equality by text. Each rule that serves as a map key has a hash that follows it.
TEST(UriCompare, MatchesAddressAndText) {
  SipUri a("\"A\" <sip:Alice@Example.COM:5060;transport=tcp>;tag=1");
  SipUri b("sip:alice@example.com");
  SipUri c("sip:alice@example.com:5070");
  SipUri d("sip:bob@example.com");
  Uri e("sips:alice@example.com");

  // matches: user, host, scheme, path without case; port and parameters ignored.
  EXPECT_TRUE(a.matches(b));
  // The operators follow matches, so 5060 and 5070 are equal here. Code that has to tell ports
  // apart needs sameUserHostPort or isEqualAddress.
  EXPECT_TRUE(a == c);
  EXPECT_TRUE(a != d);
  // The scheme counts: "sips" is not taken for a secure spelling of the same "sip" address.
  EXPECT_FALSE(a.matches(e));
  EXPECT_FALSE(b.sameUserHostPort(c));
  EXPECT_TRUE(b.sameUserHostPort(SipUri("sip:ALICE@example.com;x=1")));

  // By address: the port counts, parameters and case do not.
  EXPECT_FALSE(a.isEqualAddress(b));
  // An absent port is not read as 5060: this pair is equal, while the comparison with the URI
  // without a port above is not.
  EXPECT_TRUE(a.isEqualAddress(SipUri("sip:alice@example.com:5060")));
  // URIs that are equal by address must give the same hash, or a map would look for them in
  // different buckets.
  EXPECT_EQ(a.hashKey(), SipUri("SIP:ALICE@EXAMPLE.COM:5060").hashKey());
  EXPECT_EQ(a.hashKey(), SAL::hashKeyNoCase(a.getAddress(true)));
  // The address keeps the letter case of the input. Case is ignored when comparing and hashing,
  // not removed from the text.
  EXPECT_EQ(str(a.getAddress(true)), "sip:Alice@Example.COM:5060");
  EXPECT_EQ(str(a.getAddress(false)), "Alice@Example.COM:5060");
  EXPECT_EQ(str(SipUri("sip:u:p@h").getAddress(true)), "sip:u:p@h");
  // A URN keeps its scheme even when it is not asked for, unlike the SIP address above.
  EXPECT_EQ(str(SipUri("<urn:service:sos>").getAddress(false)), "urn:service:sos");

  // By text: parameters count, case does not.
  EXPECT_FALSE(a.isEqualText(SipUri("sip:alice@example.com:5060")));
  EXPECT_TRUE(a.isEqualText(SipUri("sip:ALICE@example.com:5060;TRANSPORT=tcp")) ||
              // the parameter name is written as stored
              a.isEqualText(SipUri("sip:alice@example.com:5060;transport=TCP")));
  EXPECT_EQ(a.hashText(), SAL::hashKeyNoCase(a.getUriText()));
}

// Uses the address as key, so the port and the user decide and the parameters do not.
TEST(UriContainers, AddressKeyedMap) {
  SIP::UriAddressMap<int> map;
  map[SipUri("sip:carol@chicago.example.com")] = 1;
  map[SipUri("<sip:carol@CHICAGO.example.com;transport=tcp>;tag=x")] = 2;  // same key
  EXPECT_EQ(map.getCount(), 1u);
  // The second assignment found the entry of the first and overwrote its value.
  EXPECT_EQ(map[SipUri("sip:carol@chicago.example.com")], 2);
  map[SipUri("sip:dave@chicago.example.com")] = 3;  // user differs: another key
  map[SipUri("sip:carol@chicago.example.com:5060")] = 4;  // port differs: another key
  EXPECT_EQ(map.getCount(), 3u);
  // findNode looks without inserting, whereas the index operator would create an entry for an
  // unknown key and spoil the counts.
  EXPECT_NE(map.findNode(SipUri("sip:Carol@Chicago.Example.Com;maddr=1.2.3.4")), nullptr);
  EXPECT_EQ(map.findNode(SipUri("sip:erin@chicago.example.com")), nullptr);
  map.removeKey(SipUri("sip:CAROL@chicago.example.com"));
  // Of the three entries the one without a port went; its namesake on port 5060 is a different key
  // and stays.
  EXPECT_EQ(map.getCount(), 2u);

  // Keys are whole URIs: the stored key keeps its own parameters.
  SIP::UriAddressMap<int> keyed;
  keyed[SipUri("sip:x@y;transport=udp")] = 1;
  EXPECT_EQ(str(keyed.getStartPosition()->key.getUriParameter("transport")), "udp");
}

TEST(UriContainers, TextKeyedMap) {
  SIP::UriTextMap<int, Uri> map;
  map[Uri("sip:a@b;transport=tcp")] = 1;
  map[Uri("sip:A@B;transport=tcp")] = 2;  // case does not count
  map[Uri("sip:a@b;transport=udp")] = 3;  // parameters do
  map[Uri("sip:a@b")] = 4;
  // Four assignments leave three entries: the second one differs from the first by case alone and
  // changes its value from 1 to 2.
  EXPECT_EQ(map.getCount(), 3u);
  EXPECT_EQ(map[Uri("sip:a@b;transport=tcp")], 2);
}

// Checks that array elements keep the behaviour of their class when they are created by growth,
// converted from a plain Uri, or moved to larger storage.
TEST(UriContainers, ArraysOfUriSubclasses) {
  // Growing an array of SIP URIs gives empty URIs with the scheme "sip".
  SAL::Array<SipUri> sips;
  ASSERT_TRUE(sips.setSize(3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(str(sips[i].getScheme()), "sip");
    EXPECT_TRUE(sips[i].getHost().isEmpty());
    EXPECT_FALSE(sips[i].isValid());
  }
  SAL::Array<MsrpUri> path;
  ASSERT_TRUE(path.setSize(2));
  EXPECT_EQ(str(path[1].getScheme()), "msrp");

  // A plain URI stored in an array of HTTP URIs behaves as an HTTP URI.
  SAL::Array<HttpUri> urls;
  urls.add(Uri("sip:alice@example.com"));
  urls.add(Uri("https://config.example.com/"));
  ASSERT_EQ(urls.getSize(), 2);
  // The SIP URI would be valid as a plain Uri; as an element of this array it is judged by the
  // HTTP rule.
  EXPECT_FALSE(urls[0].isValid());
  EXPECT_TRUE(urls[1].isValid());
  const Uri& asBase = urls[0];
  EXPECT_FALSE(asBase.isValid());  // through the base: still the HTTP rule

  // Growth relocates elements; their texts stay intact.
  for (int i = 0; i < 40; ++i) sips.add(SipUri(aString::formatted("sip:user%d@example.com", i)));
  // Three elements came from setSize and forty were added, so user39 sits at index 3 + 39 = 42.
  EXPECT_EQ(str(sips[3 + 39].getUriText()), "sip:user39@example.com");

  // Search and removal by address.
  SAL::Array<Uri> uris;
  uris.add(Uri("sip:alice@example.com;transport=tcp"));
  uris.add(Uri("sip:bob@example.com"));
  // Neither the brackets, the parameter nor the case of the host hinders the match; the result is
  // an index, with -1 for not found.
  EXPECT_EQ(SIP::findUriByAddress(uris, Uri("<sip:bob@EXAMPLE.com;x=1>")), 1);
  EXPECT_EQ(SIP::findUriByAddress(uris, Uri("sip:carol@example.com")), -1);
  EXPECT_TRUE(SIP::removeUriByAddress(uris, Uri("sip:ALICE@example.com")));
  EXPECT_EQ(uris.getSize(), 1);
  // The entry is already gone, so the result is false and the array stays as it is.
  EXPECT_FALSE(SIP::removeUriByAddress(uris, Uri("sip:alice@example.com")));
}

TEST(UriValue, CopyAssignSwapAreIndependent) {
  SipUri a("\"A\" <sip:a@host;x=1>;tag=t");
  SipUri b(a);
  b.setUriParameter("x", "2");
  EXPECT_EQ(str(a.getUriParameter("x")), "1");
  EXPECT_EQ(str(b.getUriParameter("x")), "2");
  Uri c;
  c = a;
  EXPECT_EQ(str(c.getNameAddrText()), str(a.getNameAddrText()));
  EXPECT_TRUE(c.isValid());
  // Swaps the values between a Uri and a SipUri, so the "2" set on b is found in c and the "1" in
  // b.
  c.swap(b);
  EXPECT_EQ(str(c.getUriParameter("x")), "2");
  EXPECT_EQ(str(b.getUriParameter("x")), "1");

  Uri addr;
  a.toAddressOnly(addr);
  // Display name, URI parameter and tag are all left out; the address remains.
  EXPECT_EQ(str(addr.getNameAddrText()), "<sip:a@host>");
  EXPECT_TRUE(addr.getDisplayName().isEmpty());
}

// A move takes the whole value (texts, parameters, resolved address) and
// leaves the source empty and usable; the subclasses move the same way.
TEST(UriValue, MoveTakesTheValueAndLeavesTheSourceEmpty) {
  // Stays untouched as the yardstick for the values that are moved around below.
  const SipUri original("\"A\" <sip:a@192.0.2.7:5070;transport=tcp>;tag=t");
  SipUri source(original);
  SipUri moved(std::move(source));
  EXPECT_EQ(str(moved.getNameAddrText()), str(original.getNameAddrText()));
  EXPECT_EQ(str(moved.getUriText()), str(original.getUriText()));
  EXPECT_EQ(str(moved.getHdrParameter("tag")), "t");
  EXPECT_TRUE(moved.getResolvedAddress() == original.getResolvedAddress());
  EXPECT_TRUE(moved.isValid());
  // An emptied source must also stop being valid, or a caller could go on using a URI without
  // content.
  EXPECT_FALSE(source.isValid());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_TRUE(source.getUriText().isEmpty());
  // Assigning to a moved-from object brings it back into normal use.
  source = SipUri("sip:b@host");
  EXPECT_EQ(str(source.getUriText()), "sip:b@host");

  Uri assigned("sip:old@host;x=1");
  assigned = std::move(moved);
  // Nothing of the old target is left, including its parameter x.
  EXPECT_EQ(str(assigned.getNameAddrText()), str(original.getNameAddrText()));
  // A conversion from a temporary of the base class moves too.
  SipUri converted(Uri("sips:c@host"));
  // The scheme of the base value arrives with the rest and is not replaced by the default "sip" of
  // the class.
  EXPECT_EQ(str(converted.getUriText()), "sips:c@host");
  HttpUri http(Uri("https://example.com/a"));
  EXPECT_TRUE(http.isValid());
  MsrpUri msrp(Uri("msrp://192.0.2.1:2855/s;tcp"));
  EXPECT_TRUE(msrp.isValid());

  // The texts are rewritten in place on every change: shorter, then longer.
  SipUri changing("<sip:someone@example.com;transport=tcp>;tag=long-tag-value;expires=3600");
  changing.removeParameter("expires");
  changing.removeParameter("transport");
  // Both texts have to follow: expires affected the name-addr only, transport affected both. A
  // leftover tail of the longer text would show here.
  EXPECT_EQ(str(changing.getNameAddrText()), "<sip:someone@example.com>;tag=long-tag-value");
  EXPECT_EQ(str(changing.getUriText()), "sip:someone@example.com");
  changing.setHdrParameter("tag", "x");
  EXPECT_EQ(str(changing.getNameAddrText()), "<sip:someone@example.com>;tag=x");
  changing.setUriParameter("transport", "tls");
  changing.setHdrParameter("tag", "a-much-longer-tag-than-before");
  // The new tag is longer than the one before, so the text has to grow again after it shrank.
  EXPECT_EQ(str(changing.getNameAddrText()), "<sip:someone@example.com;transport=tls>;tag=a-much-longer-tag-than-before");
}

// The order of preference is display name, then user, then host. The last step serves a tel URI
// whose number was set as the host.
TEST(UriValue, UserOrNumber) {
  EXPECT_EQ(str(SipUri("\"Name\" <sip:u@h>").getUserOrNumber()), "Name");
  EXPECT_EQ(str(SipUri("sip:u@h").getUserOrNumber()), "u");
  Uri tel;
  tel.setScheme("tel");
  tel.setHost("+123");
  EXPECT_EQ(str(tel.getUserOrNumber()), "+123");
}

TEST(UriUrl, EncodeDecodeAndResources) {
  // The flag decides about "+": with true it becomes "%2B", with false it stays. The blank is
  // escaped either way.
  EXPECT_EQ(str(Uri::urlEncode("a+b c/~@:,", 10, true)), "a%2Bb%20c/~@:,");
  EXPECT_EQ(str(Uri::urlEncode("a+b c", 5, false)), "a+b%20c");
  EXPECT_EQ(str(Uri::urlEncode("ab\0cd", 5, false)), "ab");  // stops at a zero byte
  // The flag turns "+" into a blank, "%41" becomes "A", and the cut-off "%4" at the end is kept
  // because it has one digit instead of two.
  EXPECT_EQ(str(Uri::urlDecode("a+b%41%4", 8, true)), "a bA%4");
  EXPECT_EQ(str(Uri::urlDecode("a+b", 3, false)), "a+b");

  HttpUri u;
  // Unlike a plain parse in the table above, this decodes path and query, so the object holds
  // readable text.
  EXPECT_TRUE(u.setFromUrl("http://h.example.com/dir/a%20b.txt?q=a+b%26c"));
  EXPECT_EQ(str(u.getPath()), "/dir/a b.txt");
  EXPECT_EQ(str(u.getHeaders()), "q=a b&c");
  // Encoding is not the exact reverse. The decoded query "q=a b&c" no longer shows which
  // characters were separators, so "=" and "&" are escaped as well.
  EXPECT_EQ(str(u.getEncodedUrl()), "http://h.example.com/dir/a%20b.txt?q%3Da%20b%26c");
  EXPECT_EQ(str(u.getResource()), "/dir/a b.txt?q=a b&c");
  // The name is what follows the last slash, and the query stays attached to it.
  EXPECT_EQ(str(u.getFileName()), "a b.txt?q=a b&c");

  HttpUri plain("https://cdn.example.com/files/photo.jpg");
  EXPECT_EQ(str(plain.getFileName()), "photo.jpg");
  MsrpUri m("msrp://h:1/sess;tcp");
  // The transport parameter counts as part of an MSRP resource, next to the path.
  EXPECT_EQ(str(m.getResource()), "/sess;tcp");
  EXPECT_EQ(str(m.getFileName()), "/sess;tcp");  // no "/" after the first character
  EXPECT_EQ(str(HttpUri("http://h").getFileName()), "");

  // A URL that does not parse is reported as such.
  HttpUri bad;
  EXPECT_FALSE(bad.setFromUrl("http://h:99999/"));
}

// Shows that validity is the rule of each class: HttpUri and MsrpUri insist on their own schemes
// in either letter case, while SipUri also takes a tel URI.
TEST(UriValue, SubclassValidity) {
  EXPECT_FALSE(HttpUri("sip:a@b").isValid());
  EXPECT_TRUE(HttpUri("HTTPS://a.example.com").isValid());
  EXPECT_FALSE(MsrpUri("sip:a@b").isValid());
  EXPECT_TRUE(MsrpUri("MSRPS://a:1/x;tcp").isValid());
  EXPECT_TRUE(SipUri("tel:+1").isValid());
  EXPECT_FALSE(Uri("alice@example.com").isValid());  // no scheme
  // User and host are recognised even without a scheme, so this question can be answered yes for a
  // URI that is not valid.
  EXPECT_TRUE(SipUri("alice@example.com").hasUserAndHost());
}

// A request URI is checked from its text (isValidSipUriText) with the answer
// of the full parse: for the usual shapes read straight from the text and for
// the shapes handed to the parse; a request with the URI is a valid message
// exactly when the URI is.
TEST(UriValue, RequestUriTextValidAsTheFullParse) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The two groups must agree with the full parse at their borders: 65535 is read directly while
  // 65536 goes to the parse and fails, and the leading zeros of "0005060" also lead to the parse
  // but give a valid port. A shape moved from one group to the other must keep its answer.
  const Case cases[] = {
      // Read from the text.
      {"sip:alice@127.0.0.1:5060", true},
      {"SIP:Alice@Example.COM", true},
      {"sips:bob@example.com;transport=tls", true},
      {"sip:example.com", true},
      {"sip:+15551234;phone-context=example.com@example.com;user=phone", true},
      {"sip:alice:secret@example.com", true},
      {"sip:a:b:c@example.com", true},
      {"sip:alice@@example.com", true},
      {"sip:alice@example.com:65535", true},
      {"sip:alice@example.com:5060x", true},
      {"sip:///alice@example.com", true},
      {"sip:alice@example.com?subject=x", true},
      {"sip:alice@example.com;lr", true},
      // Handed to the parse.
      {"sip:alice:@example.com", false},
      {"sip:@example.com", false},
      {"sip:alice@", false},
      {"sip:alice@:5060", false},
      {"sip:alice@example.com:", false},
      {"sip:alice@example.com:65536", false},
      {"sip:alice@example.com:0005060", true},
      {"sip:", false},
      {"sip:[2001:db8::1]:5060", true},
      {"sip:alice@[2001:db8::1", false},
      {"tel:+15551234", true},
      {"alice@example.com", false},
      {"http://example.com/x", true},
      {"<sip:alice@example.com>", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SipUri(c.text).isValid(), c.valid);
    // Answers from the text and has to equal the line above, which builds a whole SipUri.
    EXPECT_EQ(SIP::isValidSipUriText(aString(c.text)), c.valid);
    // Puts the text into the request line of an otherwise complete message, so that the URI alone
    // decides whether the message is valid.
    const std::string raw = std::string("MESSAGE ") + c.text +
                            " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-r1\r\n"
                            "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
                            "Call-ID: r1@10.0.0.2\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
    SIP::MessagePtr request(raw.c_str(), int(raw.size()));
    if (!request) continue;  // a start line that does not parse
    // Asked before anything has called getRequestUri on this message, so the text check gives the
    // answer.
    EXPECT_EQ(request->isValid(), c.valid);
    // The URI is still parsed on first use, as before the check.
    EXPECT_EQ(request->getRequestUri().isValid(), c.valid);
    // Asked again after the URI was parsed; the answer must not depend on which of the two came
    // first.
    EXPECT_EQ(request->isValid(), c.valid);
  }
}

}  // namespace
