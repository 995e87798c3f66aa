// Contact values with and without angle brackets (RFC 3261 sections 20.10
// and 20): after a URI written without brackets every parameter is a
// contact parameter. The address parse of SIP::Uri, the message's contact
// view and a Contact header of a parsed message read them alike.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SIP/Types/HeaderViews.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"

namespace {

using SIP::AddressView;
using SIP::SipUri;
using SIP::Uri;

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
std::string str(const SIP::TextView& v) { return std::string(v.data ? v.data : "", size_t(v.length)); }

std::string bracketed(const std::string& s) {
  const size_t open = s.find('<');
  return s.substr(open, s.find('>') - open + 1);
}

struct ContactCase {
  const char* text;
  const char* uri;          // the binding URI
  const char* expires;      // the "expires" contact parameter, "" when absent
  bool flowtagInUri;        // "flowtag" is a URI parameter (bracketed form)
  const char* nameAddr;     // as the URI writes the value back (from "<" to ">")
};

const ContactCase kContacts[] = {
    {"sip:+15551230000@gw3.example.org;flowtag", "sip:+15551230000@gw3.example.org", "", false,
     "<sip:+15551230000@gw3.example.org>;flowtag"},
    {"sip:+15551230000@gw3.example.org;flowtag;expires=300", "sip:+15551230000@gw3.example.org", "300", false,
     "<sip:+15551230000@gw3.example.org>;flowtag;expires=300"},
    {"sip:+15551230000@gw3.example.org:5070 ; flowtag ; expires = 300", "sip:+15551230000@gw3.example.org:5070",
     "300", false, "<sip:+15551230000@gw3.example.org:5070>;flowtag;expires=300"},
    {"\"Gateway\" <sip:+15551230000@gw3.example.org>;flowtag", "sip:+15551230000@gw3.example.org", "", false,
     "\"Gateway\" <sip:+15551230000@gw3.example.org>;flowtag"},
    {"<sip:+15551230000@gw3.example.org;flowtag>;expires=300", "sip:+15551230000@gw3.example.org;flowtag", "300",
     true, "<sip:+15551230000@gw3.example.org;flowtag>;expires=300"},
};

void expectContact(const ContactCase& c, const Uri& uri) {
  EXPECT_TRUE(uri.isValid());
  EXPECT_EQ(str(uri.getUriText()), c.uri);
  EXPECT_EQ(str(uri.getHost()), "gw3.example.org");
  EXPECT_EQ(str(uri.getUser()), "+15551230000");
  EXPECT_EQ(uri.hasUriParameter("flowtag"), c.flowtagInUri);
  EXPECT_EQ(uri.hasHdrParameter("flowtag"), !c.flowtagInUri);
  EXPECT_EQ(str(uri.getHdrParameter("expires")), c.expires);
}

TEST(ContactForms, AddressParseAndView) {
  for (const ContactCase& c : kContacts) {
    SCOPED_TRACE(c.text);
    Uri uri;
    ASSERT_TRUE(uri.parseAddress(c.text));
    expectContact(c, uri);
    SipUri sip;
    ASSERT_TRUE(sip.parseAddress(c.text));
    expectContact(c, sip);
    // Parameter order of the map aside, the value written back keeps each
    // parameter on its side of the brackets.
    const std::string written = str(sip.getNameAddrText());
    const std::string expected = c.nameAddr;
    EXPECT_EQ(bracketed(written), bracketed(expected)) << written;
    SipUri again;
    ASSERT_TRUE(again.parseAddress(sip.getNameAddrText()));
    expectContact(c, again);

    AddressView view;
    ASSERT_TRUE(view.parse(c.text, int(std::strlen(c.text))));
    EXPECT_EQ(str(view.uri), c.uri);
    EXPECT_EQ(view.parameters.has("flowtag"), !c.flowtagInUri);
    SIP::TextView expires;
    EXPECT_EQ(view.parameters.find("expires", expires), *c.expires != 0);
    EXPECT_EQ(str(expires), c.expires);
  }
}

// The Contact list of a registrar's 200 OK, compact form and comma-joined
// values included.
TEST(ContactForms, ContactListOfAResponse) {
  const std::string text =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 192.0.2.4:5062;branch=z9hG4bK1\r\n"
      "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:alice@example.com>;tag=2\r\nCall-ID: reg\r\n"
      "CSeq: 2 REGISTER\r\n"
      "Contact: <sip:alice@192.0.2.4:5062>;expires=600, sip:+15551230000@gw3.example.org;flowtag;expires=300\r\n"
      "m: sip:+15551230000@gw3.example.org ;flowtag\r\n"
      "Content-Length: 0\r\n\r\n";
  SIP::MessagePtr m(text.c_str(), int(text.size()));
  ASSERT_FALSE(m.isNull());
  ASSERT_EQ(m->getHeaderCount("Contact"), 3);
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ContactCase& c = kContacts[i == 1 ? 1 : 0];
    Uri uri;
    ASSERT_TRUE(uri.parseAddress(m->getHeader("Contact", i)));
    expectContact(c, uri);
    const AddressView* view = m->contactView(i);
    ASSERT_TRUE(view);
    EXPECT_EQ(str(view->uri), c.uri);
    EXPECT_TRUE(view->parameters.has("flowtag"));
    EXPECT_TRUE(view->uriParameters.isEmpty());
  }
}

}  // namespace
