// The From / To readers (tagOfAddress, addressWithTag, addressOnlyOf) give
// what the full SipUri parse gives, for the usual shapes they scan directly
// and for every other shape they hand to the parse.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/Uri.h"

using SIP::SipUri;

namespace {

// Copies by length and not up to the first NUL, so an embedded NUL cannot hide a difference.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// One address text with the tag expected from it. An empty tag stands both for an address without
// one and for text the parse rejects, so a row alone does not tell these apart.
struct AddressCase {
  const char* value;
  const char* tag;  // what the full parse finds today
};

// Each row runs through every test of the suite, and the key test also compares it with all the
// others. Some results are easy to get wrong: a tag inside the brackets wins over one after them
// ("u", not "h"), the first of repeated tags wins ("b2", not "c3"), an empty parameter as in
// ";;tag=b2" hides the tag that follows, and port 65535 is accepted while 65536 loses the tag.
const AddressCase kAddressCases[] = {
    // The usual shapes.
    {"<sip:bob@example.com>", ""},
    {"<sip:bob@example.com>;tag=a1", "a1"},
    {"<sip:service@127.0.0.1:5060>", ""},
    {"sipp <sip:sipp@127.0.0.1:5061>;tag=1234SIPpTag001", "1234SIPpTag001"},
    {"Bob <sip:bob@example.com:5060>;tag=x-9.Z", "x-9.Z"},
    {"<sips:bob@example.com>;tag=s", "s"},
    {"<SIP:Bob@Example.COM>;TAG=Up", "Up"},
    {"<sip:example.com>;tag=hostonly", "hostonly"},
    {"  Bob  Smith  <sip:bob@example.com>;tag=t", "t"},
    {"Bob\t<sip:bob@example.com>;tag=t", "t"},
    // Blanks around ";" and "=", other parameters, repeats, no value.
    {"<sip:bob@example.com> ; tag = a1 ", "a1"},
    {"<sip:bob@example.com>\t;tag = a1 ;x=1", "a1"},
    {"<sip:bob@example.com>;  tag=\ta1\t", "a1"},
    {"<sip:bob@example.com>;x=1;Tag=b2;tag=c3", "b2"},
    {"<sip:bob@example.com>;x;tag=b2", "b2"},
    {"<sip:bob@example.com>;tag;x=1", ""},
    {"<sip:bob@example.com>;tag=", ""},
    {"<sip:bob@example.com>;;tag=b2", ""},
    {"<sip:bob@example.com>;x=;tag=b2", "b2"},
    {"<sip:bob@example.com>;x=1=2;tag=b2", "b2"},
    {"<sip:bob@example.com>;tags=b2", ""},
    {"<sip:bob@example.com>;tag=a?b", "a"},
    {"<sip:bob@example.com>?x;tag=a", ""},
    {"<sip:bob@example.com>;x=1?h=2;tag=a", ""},
    {"<sip:bob@example.com>x;tag=a", ""},
    // Quoted strings and escapes in the parameters.
    {"<sip:bob@example.com>;tag=\"q;1\"", "q;1"},
    {"<sip:bob@example.com>;x=\"a;tag=1\";tag=2", "2"},
    {"<sip:bob@example.com>;tag=%41b", "Ab"},
    {"<sip:bob@example.com>;t%61g=z", "z"},
    // URI parameters and headers inside the brackets.
    {"<sip:bob@example.com;transport=udp>;tag=h", "h"},
    {"<sip:bob@example.com;tag=u>", "u"},
    {"<sip:bob@example.com;tag=u>;tag=h", "u"},
    {"<sip:bob@example.com;TAG=u>;tag=h", "u"},
    {"<sip:bob@example.com;t%61g=u>;tag=h", "u"},
    {"<sip:bob@example.com;lr;x=tagged>;tag=h", "h"},
    {"<sip:bob@example.com?tag=u>;tag=h", "h"},
    {"<sip:bob;tag=u@example.com>;tag=h", "h"},
    {"<sip:bob@example.com/path>;tag=h", "h"},
    // Display names with quotes, "<", ";" and ">".
    {"\"Bob\" <sip:bob@example.com>;tag=q", "q"},
    {"\"B<o>b; tag=x\" <sip:bob@example.com>;tag=q", "q"},
    {"\"B\\\"ob<\" <sip:bob@example.com>;tag=q", "q"},
    {"Bob <sip:bob@example.com;x=\"y>;tag=1\">;tag=2", "1\">"},
    // Addr-spec without angle brackets: the parameters are the URI's.
    {"sip:bob@example.com;tag=a", "a"},
    {"sip:bob@example.com ;tag=a", "a"},
    {"sip:bob@example.com", ""},
    {"tel:+4912345;tag=t", "t"},
    {"<tel:+4912345>;tag=t", "t"},
    // Ports, passwords, IPv6, malformed text.
    {"<sip:bob@example.com:05060>;tag=p", "p"},
    {"<sip:bob@example.com:0>;tag=p", "p"},
    {"<sip:bob@example.com:65535>;tag=p", "p"},
    {"<sip:bob@example.com:65536>;tag=p", ""},
    {"<sip:bob@example.com:>;tag=p", ""},
    {"<sip:bob@example.com:5060x>;tag=p", "p"},
    {"<sip:bob:pw@example.com>;tag=p", "p"},
    {"<sip:bob@[::1]:5060>;tag=p", "p"},
    {"<sip:@example.com>;tag=p", ""},
    {"<sip:bob@>;tag=p", ""},
    {"Bob, <sip:bob@example.com>;tag=p", ""},
    {"<sip:bob@example.com;tag=p", "p"},
    {"", ""},
    {"<>;tag=p", ""},
    // Hosts with blanks, escaped users, ports the parse reads as numbers.
    {"<sip:bob@example.com :5060>", ""},
    {"<sip:bob@example.com\t>", ""},
    {"<sip:bob@ example.com>", ""},
    {"<sip:bob@ >", ""},
    {"<sip: >", ""},
    {"<sip:b%6Fb@Example.com>", ""},
    {"<sip:bob@example.com:00000>", ""},
    {"<sip:bob@example.com:00001>", ""},
    {"<SIPS:BOB@EXAMPLE.COM:5061>;x=1", ""},
};

// GoogleTest finds this overload by the type's namespace and shows the address text in failures;
// without it the struct would be printed as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << "'" << c.value << "'"; }

class AddressTagTable : public ::testing::TestWithParam<AddressCase> {
 protected:
  // The rebuild test leaves the quoting setting on after its second pass. Removing it here, even
  // after a failure, keeps it from changing the text other tests expect.
  void TearDown() override { SAL::ConfigurationStore::remove("Stack.AlwaysQuoteDisplayName"); }
};

// Checks in two steps: the full parse must give the tag in the table, then the direct reader must
// agree with the parse. A failure of the first alone means that the parse has changed, not the
// reader.
TEST_P(AddressTagTable, TagAsTheFullParseFindsIt) {
  const aString value(GetParam().value);
  aString expected;
  SipUri(value).getTag(expected);
  EXPECT_EQ(str(expected), GetParam().tag);
  EXPECT_EQ(str(SIP::tagOfAddress(value)), str(expected));
}

TEST_P(AddressTagTable, TextWithTagAsTheRebuildWritesIt) {
  const aString value(GetParam().value);
  // The first pass runs without the setting and the second with it on, as display names are then
  // written differently. With six tags, each row is compared twelve times.
  for (int quote = 0; quote < 2; ++quote) {
    if (quote) SAL::ConfigurationStore::setInt("Stack.AlwaysQuoteDisplayName", 1);
    // Besides plain tags there is an empty one, and some with a blank, a quote and a percent sign,
    // where the direct writer has to quote or escape just as the rebuild does.
    for (const char* tag : {"7f3a-1b.0", "x", "", "a b", "q\"t", "%41"}) {
      // Parsed anew for each tag, because setting the parameter changes the object and would carry
      // over into the next round.
      SipUri full(value);
      full.setHdrParameter("tag", aString(tag));
      EXPECT_EQ(str(SIP::addressWithTag(value, aString(tag))), str(full.getNameAddrText()))
          << "tag '" << tag << "', quoted names " << quote;
    }
  }
}

// Compares more than the text: port, validity and hash must agree as well, since an address from
// the light reader has to be interchangeable with a parsed one. Rows the parse rejects are
// included, so both must also fail alike.
TEST_P(AddressTagTable, AddressAsTheFullParseGivesIt) {
  const aString value(GetParam().value);
  SipUri expected;
  SipUri(value).toAddressOnly(expected);
  SipUri light;
  SIP::addressOnlyOf(value, light);
  EXPECT_EQ(str(light.getUriText()), str(expected.getUriText()));
  EXPECT_EQ(str(light.getNameAddrText()), str(expected.getNameAddrText()));
  EXPECT_EQ(str(light.getAddress()), str(expected.getAddress()));
  EXPECT_EQ(light.getPort(), expected.getPort());
  EXPECT_EQ(light.isValid(), expected.isValid());
  EXPECT_EQ(light.hashKey(), expected.hashKey());
  EXPECT_TRUE(light.isEqualAddress(expected));
}

// A key read straight from the text must hash and compare like the parsed address, or a lookup
// with it would miss an entry stored under that address.
TEST_P(AddressTagTable, AddressKeyAsTheParsedAddressGivesIt) {
  const aString value(GetParam().value);
  SIP::AddressKeyText key;
  if (!key.read(value)) return;  // the caller goes through addressOnlyOf
  SipUri expected;
  SipUri(value).toAddressOnly(expected);
  EXPECT_EQ(key.hash(), SIP::UriAddressKey::hash(expected));
  EXPECT_TRUE(key.equals(expected));
  for (const AddressCase& other : kAddressCases) {
    SipUri address;
    SipUri(aString(other.value)).toAddressOnly(address);
    EXPECT_EQ(key.equals(address), SIP::UriAddressKey::equal(address, expected)) << "against '" << other.value << "'";
  }
}

// The key test skips a row whose text cannot be read directly, so a reader that refused everything
// would pass there. This test fixes which shapes must be read and which must be refused.
TEST(AddressKeyText, UsualShapesAreReadFromTheText) {
  for (const char* value : {"<sip:alice@example.com>", "Bob <sip:bob@example.com:5060>;tag=x-9.Z",
                            "<sips:bob@example.com>;tag=s", "<sip:example.com>", "<sip:bob@example.com;transport=udp>"}) {
    SIP::AddressKeyText key;
    EXPECT_TRUE(key.read(aString(value))) << value;
  }
  // For these the reader has to report false, so that the caller takes the full route: no
  // brackets, a password, IPv6, URI headers, a path, another scheme, or no text at all.
  for (const char* value : {"sip:bob@example.com", "<sip:bob:pw@example.com>", "<sip:bob@[::1]:5060>",
                            "<sip:bob@example.com?x=1>", "<sip:bob@example.com/path>", "<tel:+4912345>", ""}) {
    SIP::AddressKeyText key;
    EXPECT_FALSE(key.read(aString(value))) << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, AddressTagTable, ::testing::ValuesIn(kAddressCases),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                           // Names each case by its row, Case0 for the first, because test names
                           // may not contain the punctuation of an address. Inserting a row
                           // renumbers those after it; appending one does not.
                           return "Case" + std::to_string(info.index);
                         });

}  // namespace
