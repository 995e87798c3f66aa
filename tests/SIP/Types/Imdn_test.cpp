/*
 * Exercises IMDN along the whole path of a delivery or display report. The sender side adds
 * request headers to a CPIM message; the receiver side reads them, saves what is needed per
 * message id, builds a notification from the saved data and finally reads that notification back.
 * Messages are written as literal text and parsed by the helpers below, so a test depends on the
 * real CPIM and MIME parsers as well as on IMDN. Saving has to precede building, because the
 * builder looks the request up by id; the anonymous variant needs no saved entry. Built XML is
 * also given to xmllint, so that writer and reader cannot agree on a malformed document.
 */
#include "SIP/Types/Imdn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "SAL/Log/Logger.h"
#include "support/Xmllint.h"

using SIP::CPIMMessage;
using SIP::IMDN;
using SIP::ImdnNotificationInfo;
using SIP::SimpleMessage;
using SIP::Uri;

namespace {

// Copies by explicit length, so a NUL byte inside the text would show up in a comparison instead
// of cutting it short.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

using testsupport::xmllintAccepts;

// The check is EXPECT and not ASSERT because a gtest ASSERT can only be used in a function
// returning void. After a failed parse the caller therefore still gets a message and runs on.
CPIMMessage parseCpim(const std::string& text) {
  CPIMMessage m;
  EXPECT_TRUE(m.parse(text.c_str(), int(text.size())));
  return m;
}

// A received message asking for the given tokens.
CPIMMessage received(const char* id, const char* tokens, const char* extra = "") {
  // The blank line that ends the CPIM headers comes from the CRLF after the tokens, or after
  // extra, plus the CRLF before Content-Type. Each line in extra must therefore end in CRLF
  // itself; without it, Content-Type would become one more CPIM header and the MIME part would
  // lose its type.
  return parseCpim(std::string("From: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\n"
                               "NS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: ") +
                   id + "\r\nDateTime: 2014-05-01T12:00:00.250Z\r\nimdn.Disposition-Notification: " + tokens +
                   "\r\n" + extra + "\r\nContent-Type: text/plain\r\n\r\nhello");
}

// The document inside a built notification (the body of its MIME part).
std::string documentOf(const CPIMMessage& notification) {
  SimpleMessage part;
  const aString& body = notification.getDecodedBody();
  // The CPIM body is itself MIME headers, a blank line and the document, so it is parsed a second
  // time as a message with an empty first argument.
  EXPECT_TRUE(part.parse("", 0, body.c_str(), body.getLength(), false));
  EXPECT_EQ(str(part.getHeader("Content-Type")), "message/imdn+xml");
  EXPECT_EQ(str(part.getHeader("Content-Disposition")), "notification");
  return str(part.getDecodedBody());
}

// Tests call this for their own instance, because saved requests are held per IMDN object and the
// same ids are used again and again.
SAL::SmartPtr<IMDN> makeImdn() {
  SAL::SmartPtr<IMDN> imdn;
  IMDN::createInstance(imdn);
  return imdn;
}

}  // namespace

// ---- sender side --------------------------------------------------------------------------

TEST(Imdn, AddToCpimMessageWritesHeaders) {
  CPIMMessage m;
  aString id;
  // The id is both input and output: passed in empty, it receives a generated one, and a filled
  // one is used as it is.
  EXPECT_TRUE(IMDN::addToCPIMMessage(m, id, SIP::IMDN_REQUEST_POSITIVE_DELIVERY | SIP::IMDN_REQUEST_DISPLAY));
  EXPECT_FALSE(id.isEmpty());
  EXPECT_LE(id.getLength(), 10);
  EXPECT_EQ(str(m.getHeader("NS")), "imdn <urn:ietf:params:imdn>");
  EXPECT_EQ(m.getHeader("imdn.Message-ID"), id);
  EXPECT_EQ(m.getHeaderCount("imdn.Disposition-Notification"), 1);
  // Several requests share one header, joined by a comma and a space, which is why the count above
  // is 1 for two flags.
  EXPECT_EQ(str(m.getHeader("imdn.Disposition-Notification")), "positive-delivery, display");
  const std::string date = str(m.getHeader("DateTime"));
  // Fatal on purpose, since the next checks index up to position 23. In 2014-05-01T12:00:00.250Z
  // the date fills 0 to 9, T is at 10, the point at 19 and Z at 23.
  ASSERT_EQ(date.size(), 24u) << date;
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date[19], '.');
  EXPECT_EQ(date[23], 'Z');

  // Nothing requested: the other headers are written, the result is false.
  CPIMMessage none;
  aString given = "0123456789abcdefghijklmn";  // a caller's 24-character id goes out whole
  EXPECT_FALSE(IMDN::addToCPIMMessage(none, given, 0));
  EXPECT_EQ(str(given), "0123456789abcdefghijklmn");
  EXPECT_EQ(none.getHeader("imdn.Message-ID"), given);
  EXPECT_TRUE(none.hasHeader("NS"));
  EXPECT_TRUE(none.hasHeader("DateTime"));
  EXPECT_FALSE(none.hasHeader("imdn.Disposition-Notification"));
}

TEST(Imdn, GeneratedIdsAndDates) {
  // Repeated because the ids vary from call to call. An ordinary id may have 1 to 10 characters,
  // while an anonymous one must have exactly 10, in lower-case hexadecimal digits.
  for (int i = 0; i < 200; ++i) {
    const aString id = IMDN::generateMessageId();
    EXPECT_GE(id.getLength(), 1);
    EXPECT_LE(id.getLength(), 10);
    const aString anon = IMDN::generateAnonymousMessageId();
    ASSERT_EQ(anon.getLength(), 10);
    EXPECT_EQ(str(anon).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  CPIMMessage m;
  // The time is in milliseconds since 1970: 1398945600 seconds are noon UTC on 1 May 2014, and the
  // remaining 250 become the fraction.
  IMDN::setDateTime(m, 1398945600250LL);
  EXPECT_EQ(str(m.getHeader("DateTime")), "2014-05-01T12:00:00.250Z");
  // A second write must not leave two DateTime headers behind, hence the count of 1.
  IMDN::setDateTimeHeader(m, "x");
  EXPECT_EQ(m.getHeaderCount("DateTime"), 1);
  EXPECT_STREQ(IMDN::dispositionToString(SIP::IMDN_DISPLAYED), "displayed");
  EXPECT_STREQ(IMDN::dispositionToString(SIP::IMDN_DELIVERY_FAILED), "delivery failed");
  // Dispositions are single bits, so 3 (1 and 2 together) names none of them.
  EXPECT_STREQ(IMDN::dispositionToString(3), "unknown");
}

// ---- reading CPIM headers -------------------------------------------------------------------

TEST(Imdn, ParseCpimHeadersReadsTokensAndPrefixes) {
  aString id;
  // The flags and the route list start with junk to show that parsing overwrites its outputs and
  // does not add to what the caller had there.
  SIP::ImdnRequestFlags flags = 99;
  SAL::Array<aString> routes;
  routes.add("stale");
  CPIMMessage m = received("Ab12", "positive-delivery,  DISPLAY  , foo");
  EXPECT_TRUE(IMDN::parseCpimHeaders(m, id, flags, routes));
  EXPECT_EQ(str(id), "Ab12");
  // The token bits are negative-delivery 1, positive-delivery 2, processing 4 and display 8. Case
  // and surrounding spaces do not matter, and the unknown token foo is skipped without failing the
  // whole header, which leaves 2 and 8.
  EXPECT_EQ(flags, 2u | 8u);
  EXPECT_EQ(routes.size(), 0);

  // The prefix comes from the NS value that binds urn:ietf:params:imdn.
  CPIMMessage other = parseCpim(
      "From: <sip:a@b>\r\nNS: ns <urn:other>\r\nNS: \"X\" <URN:IETF:PARAMS:IMDN>\r\n"
      "x.Message-ID: m1\r\nx.Disposition-Notification: processing\r\n\r\n");
  EXPECT_TRUE(IMDN::parseCpimHeaders(other, id, flags, routes));
  EXPECT_EQ(str(id), "m1");
  EXPECT_EQ(flags, 4u);

  // No NS at all: the "rcse" prefix is guessed for the headers, but a
  // notification is not read without NS and without imdn.Message-ID.
  CPIMMessage rcse = parseCpim(
      "From: <sip:a@b>\r\nrcse.Message-ID: r1\r\nrcse.Disposition-Notification: negative-delivery\r\n\r\n");
  EXPECT_TRUE(IMDN::parseCpimHeaders(rcse, id, flags, routes));
  EXPECT_EQ(str(id), "r1");
  EXPECT_EQ(flags, 1u);
  aString notified;
  EXPECT_EQ(IMDN::parseImdnNotification(rcse, notified), 0);
}

TEST(Imdn, ParseCpimHeadersFailures) {
  // Each text is a valid CPIM message that breaks a rule of the request. The entries without a
  // remark lack, in order, the message id, the disposition request, a binding of the IMDN
  // namespace, and the angle brackets around the namespace in NS.
  const char* texts[] = {
      "From: <sip:a@b>\r\nimdn.Disposition-Notification: display\r\n\r\n",                            // no NS, no id
      "NS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: 1\r\nimdn.Disposition-Notification: display\r\n\r\n",  // no From
      "From: <sip:a@b>\r\nNS: imdn <urn:ietf:params:imdn>\r\nimdn.Disposition-Notification: display\r\n\r\n",
      "From: <sip:a@b>\r\nNS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: 1\r\n\r\n",
      "From: <sip:a@b>\r\nNS: imdn <urn:other>\r\nx.Message-ID: 1\r\n\r\n",
      "From: <sip:a@b>\r\nNS: imdn urn:ietf:params:imdn\r\n\r\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    aString id;
    SIP::ImdnRequestFlags flags = 0;
    SAL::Array<aString> routes;
    EXPECT_FALSE(IMDN::parseCpimHeaders(parseCpim(text), id, flags, routes));
  }
}

TEST(Imdn, RecordRoutesPreferThePrefixedHeader) {
  aString id;
  SIP::ImdnRequestFlags flags = 0;
  SAL::Array<aString> routes;
  // With no prefixed record-route header present, the bare one is used.
  EXPECT_TRUE(IMDN::parseCpimHeaders(received("1", "display", "IMDN-Record-Route: <sip:r1@x>\r\n"), id, flags, routes));
  ASSERT_EQ(routes.size(), 1);
  EXPECT_EQ(str(routes[0]), "<sip:r1@x>");
  EXPECT_TRUE(IMDN::parseCpimHeaders(
      received("1", "display",
               "IMDN-Record-Route: <sip:bare@x>\r\nimdn.IMDN-Record-Route: <sip:p1@x>\r\n"
               "imdn.IMDN-Record-Route: <sip:p2@x>\r\n"),
      id, flags, routes));
  // Two entries and not three: once a prefixed header exists the bare one is ignored, and the
  // route left from the first call is gone. The order of the headers is kept.
  ASSERT_EQ(routes.size(), 2);
  EXPECT_EQ(str(routes[0]), "<sip:p1@x>");
  EXPECT_EQ(str(routes[1]), "<sip:p2@x>");
}

// ---- building notifications ------------------------------------------------------------------

TEST(Imdn, DisplayedDocumentIsWrittenExactly) {
  aString doc;
  // The whole text is compared, so a change in element order, in the space before a closing slash
  // or in line breaks fails here even if the XML still means the same.
  ASSERT_TRUE(IMDN::buildNotificationDocument("Ab12", "2014-05-01T12:00:00.250Z", SIP::IMDN_DISPLAYED, doc));
  EXPECT_EQ(str(doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
            "<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>Ab12</message-id>"
            "<datetime>2014-05-01T12:00:00.250Z</datetime><display-notification><status><displayed />"
            "</status></display-notification></imdn>");
  EXPECT_FALSE(IMDN::buildNotificationDocument("Ab12", "x", 3, doc));
}

TEST(Imdn, EveryNotificationIsWellFormedAndReadsBack) {
  // These are the ten single-bit dispositions, so each status element is written and read back
  // once.
  const SIP::ImdnDisposition all[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  for (SIP::ImdnDisposition d : all) {
    SCOPED_TRACE(d);
    aString doc;
    // A hostile id and date: markup, quotes, control bytes, bad UTF-8.
    ASSERT_TRUE(IMDN::buildNotificationDocument("<id>&#x1;\"'\x01\xff", "2014 & <now>", d, doc));
    EXPECT_TRUE(xmllintAccepts(str(doc))) << str(doc);
    aString id;
    EXPECT_EQ(IMDN::parseImdnXml(doc, id), d);
    // The control byte and the invalid UTF-8 byte each come back as a question mark, while the
    // text that looks like a character reference stays plain text and is not decoded.
    EXPECT_EQ(str(id), "<id>&#x1;\"'??");
  }
}

TEST(Imdn, CreateNotificationFollowsTheRequest) {
  struct Case {
    const char* tokens;
    SIP::ImdnDisposition disposition;
    const char* status;  // null: nothing is sent
  };
  // A report goes out only if its kind was asked for: a failure needs negative-delivery, a
  // delivery needs positive-delivery, and a display request covers neither. The last row shows
  // that an invalid disposition is refused even though something was requested.
  const Case cases[] = {
      {"negative-delivery, positive-delivery", SIP::IMDN_DELIVERY_FAILED, "failed"},
      {"negative-delivery, positive-delivery", SIP::IMDN_DELIVERED, "delivered"},
      {"positive-delivery", SIP::IMDN_DELIVERY_FAILED, nullptr},
      {"display", SIP::IMDN_DELIVERED, nullptr},
      {"display", SIP::IMDN_DISPLAYED, "displayed"},
      {"processing", SIP::IMDN_STORED, "stored"},
      {"display", 3, nullptr},
  };
  Uri local("sip:bob@example.com");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    // A fresh object for each row, as all rows reuse the id Ab12 and must not see an earlier row's
    // request.
    auto imdn = makeImdn();
    aString id;
    SIP::ImdnRequestFlags flags = 0;
    CPIMMessage in = received("Ab12", c.tokens, "imdn.IMDN-Record-Route: <sip:rr@x>\r\n");
    // Stores sender, time, routes and flags under the id and hands that id back, ready for the
    // call that builds the notification.
    ASSERT_TRUE(imdn->saveImdnNotificationInfo(in, id, flags));
    CPIMMessage out;
    const bool sent = imdn->createImdnNotification(out, id, local, c.disposition);
    EXPECT_EQ(sent, c.status != nullptr);
    // These headers are checked before looking at the result because they are written even when no
    // report is due. A caller has to go by the return value and not by whether the message has
    // headers.
    EXPECT_EQ(str(out.getHeader("To")), "<sip:alice@example.com>");
    EXPECT_TRUE(out.hasHeader("imdn.Message-ID"));
    // The record-route collected on the way in returns as the route of the notification.
    EXPECT_EQ(str(out.getHeader("IMDN-Route")), "<sip:rr@x>");
    if (!sent) {
      EXPECT_TRUE(out.getDecodedBody().isEmpty());
      continue;
    }
    EXPECT_NE(str(out.getHeader("From")).find("sip:bob@example.com"), std::string::npos);
    const std::string doc = documentOf(out);
    EXPECT_NE(doc.find(std::string("<") + c.status + " />"), std::string::npos) << doc;
    // This is the DateTime of the reported message, not the time at which the notification was
    // built.
    EXPECT_NE(doc.find("<datetime>2014-05-01T12:00:00.250Z</datetime>"), std::string::npos) << doc;
    EXPECT_TRUE(xmllintAccepts(doc));
    // The receiver reads it back.
    aString about;
    EXPECT_EQ(IMDN::parseImdnNotification(out, about), c.disposition);
    EXPECT_EQ(str(about), "Ab12");
    EXPECT_EQ(IMDN::getMessageIdFromXml(out), aString("Ab12"));
  }
}

TEST(Imdn, UnknownIdLeavesTheMessageUntouched) {
  auto imdn = makeImdn();
  // The message starts out filled so that the test can tell untouched from emptied. An unknown id
  // differs here from a report nobody asked for, where headers do get written.
  CPIMMessage out = parseCpim("X-Keep: 1\r\n\r\nbody");
  EXPECT_FALSE(imdn->createImdnNotification(out, "never", Uri("sip:b@x"), SIP::IMDN_DISPLAYED));
  EXPECT_EQ(str(out.getHeader("X-Keep")), "1");
  EXPECT_EQ(str(out.getDecodedBody()), "body");

  // Saving needs a DateTime and at least one request; saving again replaces.
  aString id;
  SIP::ImdnRequestFlags flags = 0;
  EXPECT_FALSE(imdn->saveImdnNotificationInfo(
      parseCpim("From: <sip:a@b>\r\nNS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: 1\r\n"
                "imdn.Disposition-Notification: display\r\n\r\n"),
      id, flags));
  EXPECT_FALSE(imdn->saveImdnNotificationInfo(received("1", "bogus"), id, flags));
  EXPECT_EQ(imdn->getNotificationInfoCount(), 0);
  EXPECT_TRUE(imdn->saveImdnNotificationInfo(received("1", "display"), id, flags));
  EXPECT_TRUE(imdn->saveImdnNotificationInfo(received("1", "positive-delivery"), id, flags));
  ImdnNotificationInfo info;
  ASSERT_TRUE(imdn->getNotificationInfo("1", info));
  // Only positive-delivery (2) remains. Had the second save been merged with the first, the
  // display bit would still be there and the value would be 10.
  EXPECT_EQ(info.requested, 2u);
  EXPECT_EQ(str(info.sender), "<sip:alice@example.com>");
  EXPECT_EQ(str(info.dateTime), "2014-05-01T12:00:00.250Z");
  EXPECT_EQ(imdn->getNotificationInfoCount(), 1);
}

TEST(Imdn, AnonymousNotification) {
  auto imdn = makeImdn();
  CPIMMessage out;
  // No request was saved for xyz: the anonymous form takes the id on trust and checks only the
  // disposition, as the refused 0 at the end shows.
  ASSERT_TRUE(imdn->createAnonymousImdnNotification(out, "xyz", SIP::IMDN_DISPLAY_ERROR));
  EXPECT_NE(str(out.getHeader("From")).find("sip:anonymous@anonymous.invalid"), std::string::npos);
  // Sender and receiver are the same placeholder address, so the headers give away neither party.
  EXPECT_EQ(out.getHeader("From"), out.getHeader("To"));
  EXPECT_EQ(out.getHeader("imdn.Message-ID").getLength(), 10);
  const std::string doc = documentOf(out);
  // The parent element is part of the search because a processing notification can hold an error
  // status too.
  EXPECT_NE(doc.find("<display-notification><status><error /></status>"), std::string::npos) << doc;
  EXPECT_TRUE(xmllintAccepts(doc));
  EXPECT_FALSE(imdn->createAnonymousImdnNotification(out, "xyz", 0));
}

// ---- reading notifications ----------------------------------------------------------------------

TEST(Imdn, ParseImdnXmlForms) {
  struct Case {
    const char* xml;
    SIP::ImdnDisposition expected;
    const char* id;
  };
  // The first three rows cover trimmed white space in the id, a namespace prefix with a status
  // name in another case, and an unknown delivery status that is passed over so that the
  // processing status after it counts. An id that is empty or holds an element instead of text
  // gives nothing.
  const Case cases[] = {
      {"<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id> m1 </message-id>"
       "<display-notification><status><displayed/></status></display-notification></imdn>",
       128, "m1"},
      {"<i:imdn xmlns:i=\"urn:ietf:params:xml:ns:imdn\"><i:message-id>m2</i:message-id>"
       "<i:display-notification><i:status><i:Displayed/></i:status></i:display-notification></i:imdn>",
       128, "m2"},
      {"<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>m3</message-id>"
       "<delivery-notification><status><bogus/></status></delivery-notification>"
       "<processing-notification><status><error/></status></processing-notification></imdn>",
       64, "m3"},
      // Wrong namespace: message-id is not found.
      {"<imdn xmlns=\"urn:other\"><message-id>m4</message-id></imdn>", 0, ""},
      {"<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id></message-id></imdn>", 0, ""},
      {"<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id><x/></message-id></imdn>", 0, ""},
      {"<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>m5</message-id>"
       "<display-notification><status/></display-notification></imdn>",
       0, "m5"},
      {"<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>m6</message-id>", 0, ""},  // unclosed
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    aString id;
    EXPECT_EQ(IMDN::parseImdnXml(c.xml, id), c.expected);
    // The id is compared even where 0 is expected: in the m5 row it is filled although no status
    // was found, so a filled id alone does not mean success.
    EXPECT_EQ(str(id), c.id);
  }
  // Hostile sizes are refused before TinyXML sees them.
  aString id;
  std::string huge = "<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\" a=\"" + std::string(70000, 'x') + "\"/>";
  EXPECT_EQ(IMDN::parseImdnXml(aString(huge.c_str(), int(huge.size())), id), 0);
  std::string deep;
  // 5000 tags make only 15000 characters, far less than the input above, so this one is about
  // depth. TinyXML parses nested elements by recursion, and each level costs stack.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  EXPECT_EQ(IMDN::parseImdnXml(aString(deep.c_str(), int(deep.size())), id), 0);
}

TEST(Imdn, ParseNotificationFromCpim) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\">"
      "<message-id>k9</message-id><delivery-notification><status><forbidden/></status>"
      "</delivery-notification></imdn>";
  // Ends with the blank line that closes the CPIM headers, so whatever is appended belongs to the
  // body.
  const std::string headers = "From: <sip:a@b>\r\nNS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: n1\r\n\r\n";
  // Body as a MIME part, or the message itself typed message/imdn+xml.
  CPIMMessage wrapped = parseCpim(headers + "Content-Type: message/imdn+xml\r\nContent-Disposition: notification\r\n"
                                            "\r\n" + doc);
  CPIMMessage direct =
      parseCpim("From: <sip:a@b>\r\nNS: imdn <urn:ietf:params:imdn>\r\nContent-Type: message/imdn+xml\r\n\r\n" + doc);
  for (CPIMMessage* m : {&wrapped, &direct}) {
    aString id;
    EXPECT_EQ(IMDN::parseImdnNotification(*m, id), SIP::IMDN_DELIVERY_FORBIDDEN);
    // The id comes from the document and names the reported message. The header value n1 is the id
    // of the notification itself.
    EXPECT_EQ(str(id), "k9");
    EXPECT_EQ(str(IMDN::getMessageIdFromXml(*m)), "k9");
  }
  // No NS but imdn.Message-ID: the prefix is guessed.
  CPIMMessage guessed = parseCpim("From: <sip:a@b>\r\nimdn.Message-ID: n1\r\n\r\nContent-Type: message/imdn+xml\r\n\r\n" + doc);
  aString id;
  EXPECT_EQ(IMDN::parseImdnNotification(guessed, id), SIP::IMDN_DELIVERY_FORBIDDEN);
  // NS binding another namespace, or no From: nothing.
  EXPECT_EQ(IMDN::parseImdnNotification(parseCpim("From: <sip:a@b>\r\nNS: x <urn:x>\r\n\r\n" + doc), id), 0);
  EXPECT_EQ(IMDN::parseImdnNotification(parseCpim("NS: imdn <urn:ietf:params:imdn>\r\n\r\n" + doc), id), 0);
  // A body that is not XML gives an empty id, with no separate sign of failure.
  EXPECT_EQ(str(IMDN::getMessageIdFromXml(parseCpim("From: <sip:a@b>\r\n\r\nnot xml"))), "");
}
