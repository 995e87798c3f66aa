// The "unknown-param" names of a reg-info contact are looked up without
// regard to letter case, as every parameter name of the message model.
#include <gtest/gtest.h>

#include <string>

#include "SIP/UA/RegInfoNotifyParser.h"

namespace {

using namespace SIP;

// The callbacks do nothing because the test reads the parsed contacts from getContacts() once
// onNotify() has returned.
class ParamNamesParser : public RegInfoNotifyParser {
 public:
  void onFullState(SAL::Array<RegInfoContact>&) override {}
  void onContactAdded(RegInfoContact&) override {}
  void onContactRemoved(RegInfoContact&) override {}
  void onBindingEvent(RegInfoContact&, int) override {}
};

// Content-Length is counted from the body in bytes, so a body of any size stays consistent with
// its header; an empty body gives "Content-Length: 0".
MessagePtr regInfoNotify(const std::string& body) {
  const std::string text = "NOTIFY sip:alice@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKp\r\n"
                           "From: <sip:alice@example.com>;tag=r\r\nTo: <sip:alice@example.com>;tag=l\r\n"
                           "Call-ID: params1\r\nCSeq: 1 NOTIFY\r\nEvent: reg\r\n"
                           "Content-Type: application/reginfo+xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  return MessagePtr(text.data(), int(text.size()));
}

TEST(RegInfoParamNames, UnknownParamNamesIgnoreLetterCase) {
  SAL::SmartPtr<ParamNamesParser> parser;
  parser.attach(new ParamNamesParser);
  // A NOTIFY without a body serves as the response argument here, and the second message is null;
  // the contacts under test come from the later onNotify() alone.
  MessagePtr ok = regInfoNotify("");
  MessagePtr none;
  parser->onSubscribeSuccessful(nullptr, ok, none);
  MessagePtr notify = regInfoNotify(
      "<?xml version=\"1.0\"?><reginfo xmlns=\"urn:ietf:params:xml:ns:reginfo\" version=\"0\" state=\"full\">"
      "<registration aor=\"sip:alice@example.com\" id=\"a7\" state=\"active\">"
      "<contact id=\"4\" state=\"active\" event=\"registered\"><uri>sip:alice@10.0.0.1</uri>"
      "<unknown-param name=\"+sip.Instance\">&lt;urn:uuid:1&gt;</unknown-param>"
      "<unknown-param name=\"+SIP.INSTANCE\">&lt;urn:uuid:2&gt;</unknown-param>"
      "<unknown-param name=\"reg-id\">1</unknown-param></contact></registration></reginfo>");
  parser->onNotify(nullptr, notify);
  ASSERT_EQ(parser->getContacts().size(), 1);
  // This refers into the parser's own array, so the parser has to stay alive and take no further
  // NOTIFY while it is used.
  const RegInfoContact& contact = parser->getContacts()[0];
  // The two spellings of one name are one entry; the later value holds.
  EXPECT_EQ(contact.m_params.getCount(), 2u);
  aString value;
  // This spelling matches neither entry of the document, so the lookup itself must ignore case,
  // not just the merging of the two entries. The expected value also shows that the XML entities
  // were decoded.
  ASSERT_TRUE(contact.m_params.lookup(aString("+sip.instance"), value));
  EXPECT_STREQ(value.c_str(), "<urn:uuid:2>");
  ASSERT_TRUE(contact.m_params.lookup(aString("Reg-Id"), value));
  EXPECT_STREQ(value.c_str(), "1");
}

}  // namespace
