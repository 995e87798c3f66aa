/*
 * Exercises the SIP message type from text to object and back: start lines, header storage,
 * compact names, bodies, ownership, addresses and log masking. Many tests feed a literal text
 * through parsed(), query the accessors, then serialise with written() and search the result.
 * Others build a Message by hand and compare its answers with a second way to the same value. Each
 * test makes its own messages, but the live object count and the root logger belong to the whole
 * process, so the tests that use them restore or compare that state.
 */
#include "SIP/Types/SipMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/Containers/Map.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "SIP/Types/HeaderAccessors.h"
#include "support/LogCapture.h"

using SIP::Message;
using SIP::MessagePtr;
using SIP::Method;

namespace {

// Copies by length instead of stopping at the first zero byte, so binary content would be compared
// whole.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Uses the form of toString() that fills an argument, and gives the text as it goes on the wire,
// body included.
std::string written(const Message& m) {
  aString out;
  m.toString(out);
  return str(out);
}

// Collects the values stored under one name in index order, so a single comparison checks both
// their number and their sequence. A count of 0 leaves the vector empty.
std::vector<std::string> values(const SIP::SimpleMessage& m, const char* name) {
  std::vector<std::string> out;
  for (int i = 0; i < m.getHeaderCount(name); ++i) out.push_back(str(m.getHeader(name, i)));
  return out;
}

// Passes an explicit length, so the parser does not depend on a terminator. A refused text comes
// back as a null handle, which has to be checked with isNull() before it is dereferenced.
MessagePtr parsed(const std::string& text) { return MessagePtr(text.data(), int(text.size())); }

// Content-Length 5 matches the body exactly: three characters plus CR and LF. Several tests rely
// on the details here: the branch, the From tag, the Call-ID, and the To header that has no tag.
const char kInvite[] =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9\r\n"
    "Max-Forwards: 70\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@client.atlanta.example.com;transport=tcp>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 5\r\n"
    "\r\n"
    "v=0\r\n";

}  // namespace

TEST(SipMessage, ParsesRequestAndStatusLines) {
  MessagePtr invite = parsed(kInvite);
  ASSERT_FALSE(invite.isNull());
  EXPECT_TRUE(invite->isRequest());
  EXPECT_FALSE(invite->isResponse());
  EXPECT_EQ(invite->getMethod().getCode(), Method::INVITE);
  EXPECT_EQ(str(invite->getRequestUriText()), "sip:bob@biloxi.example.com");
  EXPECT_EQ(str(invite->getRequestUri().getHost()), "biloxi.example.com");
  EXPECT_EQ(str(invite->getVersion()), "SIP/2.0");
  EXPECT_TRUE(invite->isValid());
  EXPECT_EQ(str(invite->getWireBody()), "v=0\r\n");
  EXPECT_EQ(str(invite->getTopViaBranch()), "z9hG4bK74bf9");
  // The To header has no tag, so the request lies outside any dialog, and INVITE is a method that
  // can open one.
  EXPECT_TRUE(invite->isOutOfDialogRequest());
  EXPECT_TRUE(invite->isDialogCreatingRequest());

  struct Case {
    const char* line;
    int status;
    const char* reason;
  } cases[] = {
      {"SIP/2.0 180 Ringing", 180, "Ringing"},
      {"sip/2.0 180 Ringing", 180, "Ringing"},  // the version in any case
      {"SIP/2.0 200 OK", 200, "OK"},
      {"SIP/2.0 99 Low", 0, "Low"},     // outside 100..699: 0
      {"SIP/2.0 700 High", 0, "High"},
      {"SIP/2.0 -1 Timeout", -1, "Timeout"},
      {"SIP/2.0 99999999999999999999 Huge", 0, "Huge"},
  };
  // An odd status does not make parse() fail. 700 is stored as 0 while the reason "High" is kept,
  // -1 passes through unchanged, and the twenty-digit number ends as 0 and not as some wrapped
  // value.
  for (const Case& c : cases) {
    Message m;
    const std::string text = std::string(c.line) + "\r\nCall-ID: x\r\n\r\n";
    ASSERT_TRUE(m.parse(text.data(), int(text.size()))) << c.line;
    EXPECT_FALSE(m.isRequest()) << c.line;
    EXPECT_EQ(m.getStatusCode(), c.status) << c.line;
    EXPECT_EQ(str(m.getReasonPhrase()), c.reason) << c.line;
  }

  // An unknown method keeps its name, code -1, and the request is not valid.
  MessagePtr odd = parsed(std::string("FOO sip:x@y SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                                      "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: 1\r\nCSeq: 1 FOO\r\n\r\n"));
  ASSERT_FALSE(odd.isNull());
  EXPECT_EQ(odd->getMethod().getCode(), -1);
  EXPECT_EQ(str(odd->getMethod().getName()), "FOO");
  // The start line was accepted, yet isRequest() answers false for a method with code -1. It
  // therefore cannot be used to ask whether a text merely had the shape of a request.
  EXPECT_FALSE(odd->isRequest());
  EXPECT_FALSE(odd->isValid());
}

TEST(SipMessage, MalformedTextFailsCleanly) {
  const std::string bad[] = {
      "INVITE sip:a@b SIP/2.0\r\nVia SIP/2.0/UDP h\r\n\r\n",     // no colon
      "INVITE sip:a@b SIP/2.0\r\nVia:\r\n\r\n",                  // nothing after the colon
      "INVITE sip:a@b SIP/2.0\r\nVia: x\r\nContent-Length: 5",   // ends inside the headers
      "INVITE sip:a@b SIP/2.0\r\nCall-ID: x",                    // a SIP text needs its blank line
      "INVITE sip:a@b SIP/2.0\r\nContent-Length: 99999999999999\r\n\r\n",
      "INV",  // a start line without the blank line is incomplete
  };
  // Runs each text through both entries: the handle reports failure as null, parse() as false. The
  // third text has a well-formed Via line before it breaks off, so the last check also shows that
  // a failed parse leaves no headers behind.
  for (const std::string& text : bad) {
    EXPECT_TRUE(parsed(text).isNull()) << text;
    Message m;
    EXPECT_FALSE(m.parse(text.data(), int(text.size()))) << text;
    EXPECT_FALSE(m.hasHeader("Via"));
  }
  // Truncated start lines and junk are refused: a start line has three
  // elements separated by single blanks.
  const std::string odd[] = {"INV\r\n\r\n", "SIP/2.0\r\n\r\n", "\r\n\r\n", std::string("\x01\x02\xff\r\n\r\n", 7)};
  // These do have their blank line, so it is the start line that gets them refused. The last text
  // is seven bytes: three junk bytes and two CRLF pairs.
  for (const std::string& text : odd) EXPECT_TRUE(parsed(text).isNull()) << text;
}

// One-letter names are turned into long ones on parsing, and the compact flag makes the writer
// turn them back. The input comes as i, f, t, v, CSeq, l and must leave as v, t, f, i, CSeq, l, so
// the order is the writer's and not that of arrival.
TEST(SipMessage, CompactFormIsWrittenBackCompactInTheFixedOrderWithOneLength) {
  const std::string text =
      "BYE sip:bob@example.com SIP/2.0\r\n"
      "i: abc@host\r\n"
      "f: <sip:alice@example.com>;tag=1\r\n"
      "t: <sip:bob@example.com>;tag=2\r\n"
      "v: SIP/2.0/UDP host:5060;branch=z9hG4bK1\r\n"
      "CSeq: 2 BYE\r\n"
      "l: 0\r\n"
      "\r\n";
  MessagePtr m = parsed(text);
  ASSERT_FALSE(m.isNull());
  EXPECT_TRUE(m->getCompactForm());
  // Stored under the long names.
  EXPECT_EQ(values(*m, "Call-ID"), std::vector<std::string>{"abc@host"});
  EXPECT_EQ(values(*m, "Content-Length"), std::vector<std::string>{"0"});
  // Lookup does not treat the short names as aliases: "i" is not found although Call-ID is stored.
  EXPECT_FALSE(m->hasHeader("i"));
  EXPECT_FALSE(m->hasHeader("l"));
  EXPECT_TRUE(m->isValid());
  const std::string expected =
      "BYE sip:bob@example.com SIP/2.0\r\n"
      "v: SIP/2.0/UDP host:5060;branch=z9hG4bK1\r\n"
      "t: <sip:bob@example.com>;tag=2\r\n"
      "f: <sip:alice@example.com>;tag=1\r\n"
      "i: abc@host\r\n"
      "CSeq: 2 BYE\r\n"
      "l: 0\r\n"
      "\r\n";
  EXPECT_EQ(written(*m), expected);
  // Writing twice does not add a length (the message itself stays long-form).
  EXPECT_EQ(written(*m), expected);
  EXPECT_FALSE(m->hasHeader("l"));
  // A body set later still gives one length line.
  m->setBody(aString("hello"));
  // The length parsed earlier was 0, and the five bytes of "hello" must replace it. The checks
  // look for a leftover "l: 0" and for a long-named line, since either would give the receiver two
  // lengths.
  const std::string withBody = written(*m);
  EXPECT_NE(withBody.find("l: 5\r\n\r\nhello"), std::string::npos) << withBody;
  EXPECT_EQ(withBody.find("Content-Length"), std::string::npos);
  EXPECT_EQ(withBody.find("l: 0"), std::string::npos);

  // A message built locally is written with long names.
  MessagePtr local = MessagePtr::createRequest(Method::BYE, SIP::SipUri("sip:bob@example.com"));
  local->setHeader("Call-ID", "abc");
  local->setHeader("Content-Length", "0");
  const std::string out = written(*local);
  EXPECT_NE(out.find("Call-ID: abc\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(SipMessage, CompactWriterSizesItsOutputExactly) {
  // Compact letters held directly (as a stack may set them) are counted and
  // written next to their long names.
  Message m(Method::MESSAGE, SIP::SipUri("sip:x@y"));
  // The same header is held under its short and its long name. Both must be written, side by side,
  // and neither may swallow the other.
  m.addHeader("v", "SIP/2.0/UDP a");
  m.addHeader("Via", "SIP/2.0/UDP b");
  m.addHeader("k", "timer");
  m.addHeader("c", "text/plain");
  m.addHeader("Allow", "INVITE");
  m.addHeader("Allow", "ACK");
  m.setEncodedBody(aString("hi"), true, false);
  aString out;
  m.toString(out);
  // The size is computed separately from the writing, so the two must agree to the byte. Here that
  // includes the short names, the joined Allow values and a Content-Length line that none of the
  // addHeader() calls supplied.
  EXPECT_EQ(out.getLength(), m.getTotalSize());
  const std::string text = str(out);
  EXPECT_NE(text.find("v: SIP/2.0/UDP a\r\nVia: SIP/2.0/UDP b\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Allow: INVITE,ACK\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("k: timer\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c: text/plain\r\nContent-Length: 2\r\n\r\nhi"), std::string::npos) << text;
}

TEST(SipMessage, CommaListsSplitAndJoin) {
  const std::string text =
      "INVITE sip:b@c SIP/2.0\r\n"
      "Route: <sip:p1@x;lr>\r\n"
      "Route: <sip:p2@x;lr>, <sip:p3@x;lr>\r\n"
      "Contact: \"Doe, John\" <sip:j@x>\r\n"
      "Supported: timer, 100rel\r\n"
      "Supported: path\r\n"
      "Allow: INVITE, ACK\r\n"
      "Allow: PRACK\r\n"
      "\r\n";
  MessagePtr m = parsed(text);
  ASSERT_FALSE(m.isNull());
  // Two Route lines give three values, because the second line is split at its comma. Wire order
  // has to survive, as routes are followed from the top.
  EXPECT_EQ(values(*m, "Route"), (std::vector<std::string>{"<sip:p1@x;lr>", "<sip:p2@x;lr>", "<sip:p3@x;lr>"}));
  // The comma in "Doe, John" stands inside quotes and is no separator, so Contact remains a single
  // value.
  EXPECT_EQ(values(*m, "Contact"), std::vector<std::string>{"\"Doe, John\" <sip:j@x>"});
  EXPECT_TRUE(m->isPrackAllowed());
  EXPECT_TRUE(SIP::isLooseRoute(m->getRoute()));

  std::string out = written(*m);
  // The writer joins Allow by itself, with a bare comma, but gives Supported one line per value.
  // Only after joinListHeaders(), which changes the message and not just its output, does
  // Supported become one line joined with comma and blank.
  EXPECT_NE(out.find("Allow: INVITE,ACK,PRACK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Supported: timer\r\nSupported: 100rel\r\nSupported: path\r\n"), std::string::npos) << out;
  m->joinListHeaders();
  out = written(*m);
  EXPECT_NE(out.find("Supported: timer, 100rel, path\r\n"), std::string::npos) << out;

  Message lower(Method::INVITE, SIP::SipUri("sip:a@b"));
  lower.addHeader("Allow", "prack, INVITE");
  EXPECT_FALSE(lower.isPrackAllowed());  // the token is compared with its case
}

TEST(SipMessage, KeepAliveAndBuiltMessages) {
  MessagePtr keepAlive = MessagePtr::createKeepAlive();
  EXPECT_EQ(keepAlive->getMethod().getCode(), Method::KEEPALIVE);
  EXPECT_EQ(str(keepAlive->getRequestUriText()), "sip:");
  // In memory a keep-alive has a method code and the URI text "sip:", but on the wire it is just
  // two CRLF pairs, with no start line and no headers.
  EXPECT_EQ(written(*keepAlive), "\r\n\r\n");

  MessagePtr ok = MessagePtr::createResponse(200);
  EXPECT_EQ(str(ok.getStartLine()), "SIP/2.0 200 OK");
  // Going from 200 to 486 also swaps the phrase "OK" for "Busy Here". setReasonPhrase() afterwards
  // changes the phrase alone and leaves the code.
  ok->setStatusCode(486);
  EXPECT_EQ(str(ok->getStartLine()), "SIP/2.0 486 Busy Here");
  ok->setReasonPhrase("Not now");
  EXPECT_EQ(str(ok->getStartLine()), "SIP/2.0 486 Not now");
  // 42 lies below 100 and is treated as in parsing: the message exists, with status 0.
  MessagePtr bad = MessagePtr::createResponse(42);
  EXPECT_EQ(bad->getStatusCode(), 0);

  MessagePtr req = MessagePtr::createRequest(Method::OPTIONS, SIP::SipUri("sip:carol@chicago.example.com"));
  EXPECT_EQ(str(req.getStartLine()), "OPTIONS sip:carol@chicago.example.com SIP/2.0");
  // The start line was already read once above, so this also checks that a changed method shows up
  // in the next read.
  req->setMethod(Method("MESSAGE"));
  EXPECT_EQ(str(req.getStartLine()), "MESSAGE sip:carol@chicago.example.com SIP/2.0");

  // A default-constructed handle owns a new message, which answers as a timeout response. A null
  // handle has to be asked for with nullptr, as further down.
  MessagePtr fresh;
  EXPECT_TRUE(fresh->isTimeoutResponse());
  // A single aString is taken as the Call-ID, whereas the constructor with pointer and length
  // parses its text as a message.
  MessagePtr withId(aString("id-1"));
  EXPECT_EQ(str(withId->getCallID()), "id-1");

  // The calls below use the dot, so they are the handle's own methods and work without a message.
  // toString() must also clear the "x" that was in the argument before.
  MessagePtr null(nullptr);
  aString out("x");
  null.toString(out);
  EXPECT_TRUE(out.isEmpty());
  EXPECT_TRUE(null.getStartLine().isEmpty());  // reported, and the empty text
}

TEST(SipMessage, SummaryLine) {
  const std::string text =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP h:5060;branch=z9hG4bKabc\r\n"
      "From: <sip:a@b>;tag=ft\r\n"
      "To: <sip:c@d>;tag=tt\r\n"
      "Call-ID: cid\r\n"
      "CSeq: 7 INVITE\r\n"
      "\r\n";
  MessagePtr m = parsed(text);
  ASSERT_FALSE(m.isNull());
  // For a response the summary opens with the reason phrase; for a request, as checked below, with
  // the method name.
  EXPECT_EQ(str(m->getSummary()), "OK  Call id 'cid', From tag 'ft', To tag 'tt', Branch 'z9hG4bKabc'");
  EXPECT_EQ(m->getCSeqMethod().getCode(), Method::INVITE);
  EXPECT_TRUE(m->isValid());
  MessagePtr invite = parsed(kInvite);
  EXPECT_EQ(invite->getCSeqMethod().getCode(), -1);  // a request has no CSeq method
  const std::string summary = str(invite->getSummary());
  // rfind() with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(summary.rfind("INVITE ", 0), 0u) << summary;
  EXPECT_NE(summary.find("From tag '9fxced76sl'"), std::string::npos);
  // The To header of kInvite has no tag, so the field must be left out of the summary, not printed
  // empty.
  EXPECT_EQ(summary.find("To tag"), std::string::npos);
}

// Assigning a handle shares one message, while clone() makes a second one whose headers can change
// on their own. The inner scope ends the life of every handle and container before the live count
// is compared.
TEST(SipMessage, CopiesAreDeepAndHandlesShare) {
  // Taken before the first object is made. If a handle, the context, the map or the array kept a
  // reference too many, the count at the end would be higher.
  const uint32_t liveBefore = RefCounter::getLiveCount();
  {
    MessagePtr a = parsed(kInvite);
    SAL::SmartPtr<RefCounter> context;
    // A context can be any RefCounter, and a Message serves as one here. attach() has to take over
    // the new object's first reference, or the count at the end would not match.
    context.attach(new Message());
    a->setContext(context);
    a->setIdentityText("id");
    MessagePtr shared = a;
    EXPECT_EQ(shared.get(), a.get());
    MessagePtr copy = MessagePtr::clone(a);
    EXPECT_NE(copy.get(), a.get());
    copy->setHeader("Call-ID", "changed");
    EXPECT_EQ(str(a->getCallID()), "3848276298220188511@atlanta.example.com");
    // The clone is deep for headers and texts but not for the context: both messages point to the
    // same object.
    EXPECT_EQ(copy->getContext().get(), context.get());
    EXPECT_EQ(str(copy->getIdentityText()), "id");
    EXPECT_EQ(copy->getCreationTime(), a->getCreationTime());
    // Equal offsets show that everything before the Call-ID line takes up the same space in both
    // texts, so the changed header kept its place.
    EXPECT_EQ(written(*copy).find("Call-ID: changed"), written(*a).find("Call-ID: 3848"));
    // Empties the message itself, so "shared", which points to the same one, sees it emptied too.
    // The clone keeps its content and is used further down.
    a->clear();
    EXPECT_TRUE(a->getContext().isNull());
    // Cloning null gives an empty message, not a null handle, so the result can be dereferenced at
    // once.
    EXPECT_TRUE(MessagePtr::clone(nullptr)->getHeaders().isEmpty());

    // Messages as map values and array elements release with their container.
    SAL::Map<aString, MessagePtr> byId;
    byId.setAt(aString("one"), copy);
    byId.setAt(aString("two"), MessagePtr::createResponse(100));
    // Starts as null, so the pointer compared below can only have come from the map.
    MessagePtr found(nullptr);
    ASSERT_TRUE(byId.lookup(aString("one"), found));
    EXPECT_EQ(found.get(), copy.get());
    // The map held the last handle to this response, so removing the key must also free the
    // message. The array below differs: removing its first element drops one of several references
    // to the clone, while the empty message goes with the array.
    byId.removeKey(aString("two"));
    SAL::Array<MessagePtr> list;
    list.add(copy);
    list.add(MessagePtr::createEmpty());
    list.removeAt(0);
  }
  EXPECT_EQ(RefCounter::getLiveCount(), liveBefore);
}

TEST(SipMessage, MultipartBodies) {
  Message m(Method::INVITE, SIP::SipUri("sip:b@c"));
  m.addPart(aString("application/sdp"), aString("v=0\r\n"));
  m.addPart(aString("application/resource-lists+xml"), aString("<list/>"));
  EXPECT_EQ(m.getPartCount(), 2);
  const std::string type = str(m.getHeader("Content-Type"));
  // No boundary was passed in, so the test can fix only the text in front of it and, below, its
  // length of 8 to 16 characters.
  EXPECT_EQ(type.rfind("multipart/mixed;boundary=\"", 0), 0u) << type;
  const std::string boundary = str(m.getMultipartBoundary());
  EXPECT_GE(boundary.size(), 8u);
  EXPECT_LE(boundary.size(), 16u);
  // addPart() must keep the stored length in step with the whole wire body, delimiters and part
  // headers included, not just with the parts' contents.
  EXPECT_EQ(str(m.getHeader("Content-Length")), std::to_string(m.getWireBody().getLength()));

  // The written message parses back into the same parts.
  aString text;
  m.toString(text);
  MessagePtr back(text.c_str(), text.getLength());
  ASSERT_FALSE(back.isNull());
  ASSERT_EQ(back->getPartCount(), 2);
  SIP::SimpleMessage part;
  ASSERT_TRUE(back->findPart("application/resource-lists+xml", part));
  EXPECT_EQ(str(part.getWireBody()), "<list/>");
  // Parts are numbered from 0, so with two parts index 2 is the first one out of range and is
  // answered with false.
  EXPECT_FALSE(back->getPart(2, part));
  EXPECT_TRUE(m.removePart(0));
  EXPECT_EQ(m.getPartCount(), 1);
  EXPECT_FALSE(m.removePart(5));

  // The type brings a parameter of its own, which must survive with the boundary placed after it.
  m.setMultipartType("multipart/related;type=\"application/sdp\"");
  m.addPart(aString("text/plain"), aString("x"));
  EXPECT_EQ(str(m.getHeader("Content-Type")).rfind("multipart/related;type=\"application/sdp\";boundary=\"", 0), 0u);
}

TEST(SipMessage, GzipBodyIsInflatedOnReceipt) {
  Message source(Method::MESSAGE, SIP::SipUri("sip:b@c"));
  source.setHeader("Content-Type", "text/plain");
  // 2000 equal letters shrink greatly, so the compressed length cannot be mistaken for the
  // original one in the last check.
  std::string body(2000, 'a');
  source.setBody(body.data(), int(body.size()));
  ASSERT_TRUE(source.compressGzip());
  aString text;
  source.toString(text);
  MessagePtr m(text.c_str(), text.getLength());
  ASSERT_FALSE(m.isNull());
  EXPECT_EQ(str(m->getDecodedBody()), body);
  // Once the body is inflated, the headers must describe the plain form: a Content-Encoding left
  // in place would make a later reader inflate it again, and the length must be 2000, not the
  // compressed size.
  EXPECT_FALSE(m->hasHeader("Content-Encoding"));
  EXPECT_EQ(str(m->getHeader("Content-Length")), "2000");
}

TEST(SipMessage, AddressesAndTopVia) {
  MessagePtr m = parsed(kInvite);
  SIP::Via via;
  ASSERT_TRUE(m->getTopVia(via));
  EXPECT_EQ(via.getTransportType(), SIP::Via::TRANSPORT_TCP);
  // From here on the branch of the transaction is answered in place of z9hG4bK74bf9, the one in
  // the header.
  m->attachTransaction(aString("z9hG4bKother"), 7);
  EXPECT_EQ(str(m->getTopViaBranch()), "z9hG4bKother");
  EXPECT_EQ(m->getTransactionWord(), 7u);
  SAL::Host host("192.0.2.1", 5062);
  m->setSourceAddress(host, SIP::TransportUri::TRANSPORT_TCP);
  EXPECT_TRUE(m->getSourceAddress().isTcp());
  EXPECT_EQ(m->getSourceAddress().getPort(), 5062);
  m->clear();
  EXPECT_TRUE(m->getSourceAddress().isTransportUnset());
  Message none;
  EXPECT_FALSE(none.getTopVia(via));
}

// A source address set from a host is built into its URI on first use: the
// transport and address read before answer as the built URI does, and the
// URI is the one setAddress makes, after copies and a second address too.
TEST(SipMessage, SourceAddressBuiltOnFirstUse) {
  // The rows mix IPv4 and IPv6 hosts, the extreme ports 1 and 65535, and four transport values
  // including the default.
  struct Case {
    const char* host;
    uint16_t port;
    int transport;
  } cases[] = {
      {"192.0.2.1", 5062, SIP::TransportUri::TRANSPORT_UDP},
      {"127.0.0.1", 65535, SIP::TransportUri::TRANSPORT_TCP},
      {"::1", 5061, SIP::TransportUri::TRANSPORT_TLS},
      {"2001:db8::7", 1, SIP::TransportUri::TRANSPORT_DEFAULT},
  };
  for (const Case& c : cases) {
    const SAL::Host host(c.host, c.port);
    // Built at once through setAddress(), this URI is the yardstick for everything the message
    // answers below.
    SIP::TransportUri expected;
    expected.setAddress(host, c.transport);
    Message m(Method::OPTIONS, SIP::SipUri("sip:b@c"));
    m.setSourceAddress(SAL::Host("198.51.100.9", 7), SIP::TransportUri::TRANSPORT_TCP);
    m.setSourceAddress(host, c.transport);
    // These two reads must stay ahead of getSourceAddress(), which builds the URI; after that call
    // they would no longer test the unbuilt state.
    EXPECT_EQ(m.getSourceTransport(), expected.getTransport()) << c.host;
    EXPECT_TRUE(m.getSourceResolvedAddress() == expected.getResolvedAddress()) << c.host;
    // Copied and assigned before the URI exists, so the host and transport still waiting must
    // travel along and each of the three messages must build the same URI from them.
    Message copy(m);
    Message assigned;
    assigned = m;
    for (const Message* built : {&m, &copy, &assigned}) {
      const SIP::TransportUri& uri = built->getSourceAddress();
      EXPECT_EQ(str(uri.getUriText()), str(expected.getUriText())) << c.host;
      EXPECT_EQ(str(uri.getHost()), str(expected.getHost()));
      EXPECT_EQ(uri.getPort(), expected.getPort());
      EXPECT_EQ(uri.getTransport(), expected.getTransport());
      EXPECT_TRUE(uri.getResolvedAddress() == expected.getResolvedAddress());
      // Asked again now that the URI is built: the answers must not differ from those given
      // before.
      EXPECT_EQ(built->getSourceTransport(), expected.getTransport());
      EXPECT_TRUE(built->getSourceResolvedAddress() == expected.getResolvedAddress());
    }
    // A URI set whole replaces an address not built yet; clearing forgets it.
    m.setSourceAddress(host, c.transport);
    m.setSourceAddress(SIP::TransportUri());
    EXPECT_TRUE(m.getSourceAddress().isTransportUnset());
    EXPECT_EQ(m.getSourceTransport(), SIP::TransportUri::TRANSPORT_DEFAULT);
    m.setSourceAddress(host, c.transport);
    m.clear();
    EXPECT_TRUE(m.getSourceAddress().getHost().isEmpty());
    EXPECT_EQ(m.getSourceTransport(), SIP::TransportUri::TRANSPORT_DEFAULT);
  }
}

// The checks that read the top Via without building one answer as building
// it does, and a Via built before is built again once the header changed.
TEST(SipMessage, TopViaReadWithoutBuilding) {
  // The rows hold no expected result. Well-formed, damaged and absent headers are all judged by
  // what getTopVia() says in the loop.
  struct Case {
    const char* via;  // nullptr: no Via header
    const char* compact;  // a "v" header, or nullptr
  } cases[] = {
      {"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1", nullptr},
      {"SIP/2.0/TCP host.example.com;branch=z9hG4bK2;rport", nullptr},
      {"SIP / 2.0 / UDP 192.0.2.1 : 5070 ; branch = z9hG4bK3", nullptr},
      {"SIP/2.0/UDP", nullptr},
      {"SIP/2.0/UDP 192.0.2.1:99999", nullptr},
      {"garbage", nullptr},
      {"", nullptr},
      {nullptr, "SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK4"},
      {nullptr, "SIP/2.0"},
      {nullptr, nullptr},
      {"SIP/2.0/UDP 192.0.2.1:5060", nullptr},
      {"SIP/2.0/UDP 192.0.2.1:5060;branch=", nullptr},
      {"SIP/2.0/UDP 192.0.2.1;BRANCH=\"z9hG4bK5\";branch=z9hG4bK6", nullptr},
      {"SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK7", "SIP/2.0/UDP 192.0.2.2;branch=z9hG4bK8"},
  };
  for (const Case& c : cases) {
    Message m(Method::OPTIONS, SIP::SipUri("sip:b@c"));
    if (c.via) m.setHeader("Via", c.via);
    if (c.compact) m.setHeader("v", c.compact);
    SIP::Via built;
    // Builds the complete Via and so gives the reference answer that the cheaper checks have to
    // match.
    const bool valid = m.getTopVia(built);
    EXPECT_EQ(m.hasValidTopVia(), valid) << (c.via ? c.via : c.compact ? c.compact : "(none)");
    SIP::Via kept;
    EXPECT_EQ(m.refreshTopVia(kept), valid);
    EXPECT_EQ(str(kept.getText()), str(built.getText()));
    // The check that keeps the branch on the way: the same answer, and the
    // branch a message that never ran it finds.
    bool full = false;
    const aString* top = m.topViaValue(full);
    ASSERT_EQ(top != nullptr, c.via || c.compact);
    if (top) {
      // The flag tells under which name the value was found: true for "Via", false for "v". With
      // both present the long name wins, so the last row must give the value with z9hG4bK7 and not
      // z9hG4bK8.
      EXPECT_EQ(full, c.via != nullptr);
      EXPECT_EQ(str(*top), c.via ? c.via : c.compact);
    }
    // readTopVia() can store the branch in the message it runs on. Working on a copy keeps m as
    // the message that never ran it.
    Message checked(m);
    // Filled beforehand, so a failing call has to empty it and a successful one has to overwrite
    // it.
    aString viaBranch("stale");
    EXPECT_EQ(checked.readTopVia(viaBranch), valid);
    EXPECT_EQ(str(checked.getTopViaBranch()), str(m.getTopViaBranch()));
    EXPECT_EQ(str(viaBranch), valid ? str(m.getTopViaBranch()) : std::string());
  }
  {
    // A branch kept already (a transaction's) stays.
    Message m(Method::OPTIONS, SIP::SipUri("sip:b@c"));
    m.setHeader("Via", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1");
    m.attachTransaction(aString("z9hG4bKother"), 7);
    aString viaBranch;
    EXPECT_TRUE(m.readTopVia(viaBranch));
    EXPECT_EQ(str(m.getTopViaBranch()), "z9hG4bKother");
    // The argument receives the branch that stands in the header, while the message goes on
    // answering with the transaction's.
    EXPECT_EQ(str(viaBranch), "z9hG4bK1");
  }

  Message m(Method::OPTIONS, SIP::SipUri("sip:b@c"));
  m.setHeader("Via", "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1");
  SIP::Via via;
  ASSERT_TRUE(m.refreshTopVia(via));
  EXPECT_EQ(via.getSentBy().getPort(), 5060);
  m.setHeader("Via", "SIP/2.0/TCP 192.0.2.2:5062;branch=z9hG4bK2");
  // The same Via object is passed again. Port 5062 and TCP, where it held 5060 and UDP, show that
  // it was rebuilt and not reused.
  ASSERT_TRUE(m.refreshTopVia(via));
  EXPECT_EQ(via.getTransportType(), SIP::Via::TRANSPORT_TCP);
  EXPECT_EQ(via.getSentBy().getPort(), 5062);
  EXPECT_EQ(str(via.getBranch()), "z9hG4bK2");
  m.setHeader("Via", "not a via");
  // A header that cannot be parsed must also invalidate the object, or the caller would go on with
  // the TCP Via from before.
  EXPECT_FALSE(m.refreshTopVia(via));
  EXPECT_FALSE(via.isValid());
}

TEST(SipMessage, NamedAccessors) {
  Message m(Method::REGISTER, SIP::SipUri("sip:registrar.example.com"));
  EXPECT_FALSE(m.hasVia());
  m.setTopVia(aString("SIP/2.0/UDP a"));  // no Via: nothing is added
  EXPECT_FALSE(m.hasVia());
  m.addVia(aString("SIP/2.0/UDP b"));
  // With a Via present the value is replaced, so "b" becomes "c" and the count stays at one.
  m.setTopVia(aString("SIP/2.0/UDP c"));
  EXPECT_EQ(values(m, "Via"), std::vector<std::string>{"SIP/2.0/UDP c"});
  m.addRoute(aString("<sip:p1;lr>"));
  m.addRoute(aString("<sip:p2;lr>"));
  m.removeTopRoute();
  EXPECT_EQ(m.getRouteCount(), 1);
  m.addAllowPrack();
  m.setContentTypeSdp();
  m.setSecurityClientSdesSrtp();
  m.addSupported(aString("path"));
  // Whole tokens are compared: "pa" is only the beginning of "path" and must not count as
  // supported.
  EXPECT_EQ(m.findSupported("pa"), 0);
  m.setRequestDispositionDefault();
  EXPECT_EQ(str(m.getHeader("Request-Disposition")), "proxy, fork, recurse, parallel");
  EXPECT_TRUE(m.hasAllow());
  EXPECT_EQ(str(m.getHeader("Content-Type")), "application/sdp");
  EXPECT_EQ(str(m.getHeader("Security-Client")), "sdes-srtp;mediasec");
  m.setContentLength(aString("0"));
  // Starts at 1, so the 0 checked below must have been written by the call.
  uint32_t length = 1;
  EXPECT_TRUE(m.getContentLength(length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(str(m.getContentLength(0)), "0");
  Message other;
  other.setHeader("Privacy", "id");
  m.copyPrivacy(other);
  EXPECT_EQ(str(m.getPrivacy()), "id");
  m.copyEvent(other);  // absent there: removed here
  EXPECT_FALSE(m.hasEvent());
}

namespace {

// What a message's debug dumps (the whole message, then its headers) write
// to the log.
std::string debugDumps(const MessagePtr& m, const char* prefix) {
  // The shutdown state is shared by the whole process. It is cleared first so that logging works
  // whatever ran before, and again after shutdown() so that later tests can still log.
  SAL::Logger::clearShutdown();
  std::string dumped;
  {
    // The capture sits in its own scope so that it is gone before the logger shuts down; its text
    // is copied out while it still exists.
    testsupport::LogCapture capture(SAL::Logger::getRootLogger(), SAL::LOG_DEBUG);
    m->dump(prefix);
    m->dumpHeaders();
    dumped = capture.all();
  }
  SAL::Logger::shutdown();
  SAL::Logger::clearShutdown();
  return dumped;
}

}  // namespace

// A registrar's Authentication-Info carries rspauth, a digest over the
// password's hash as our response is: dumps hide it too.
TEST(SipMessage, DumpsMaskTheAnswerToOurCredentials) {
  // The header name is in lower case, so masking has to match names regardless of case.
  const std::string text =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\n"
      "From: <sip:u@example.com>;tag=1\r\nTo: <sip:u@example.com>;tag=2\r\nCall-ID: visible\r\n"
      "CSeq: 2 REGISTER\r\n"
      "authentication-info: qop=auth, rspauth=\"6411bec252f656d952c4f91d2a6e0c66\", cnonce=\"c\", nc=00000001\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  MessagePtr m = parsed(text);
  ASSERT_FALSE(m.isNull());
  aString logText;
  m->toLogString(logText);
  // Searching for the first eight digits alone also catches a dump that shows a shortened value.
  EXPECT_EQ(str(logText).find("6411bec2"), std::string::npos) << str(logText);
  EXPECT_NE(str(logText).find("Call-ID: visible"), std::string::npos);
  aString masked;
  // Works on raw text and needs no parsed message. The name stays as it was spelled and the whole
  // value is replaced, including harmless parts such as qop.
  SIP::SimpleMessage::maskSecrets(text.c_str(), int(text.size()), masked);
  EXPECT_EQ(str(masked).find("6411bec2"), std::string::npos) << str(masked);
  EXPECT_NE(str(masked).find("authentication-info: <hidden>"), std::string::npos) << str(masked);

  const std::string dumped = debugDumps(m, "received: ");
  EXPECT_NE(dumped.find("visible"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("6411bec2"), std::string::npos) << dumped;
  // The message itself keeps the value for the authenticator.
  EXPECT_NE(str(m->getHeader("Authentication-Info")).find("6411bec2"), std::string::npos);
}

TEST(SipMessage, DumpsMaskCredentials) {
  // Both values begin with "secret", so one search covers the two credential headers.
  const std::string text =
      "REGISTER sip:example.com SIP/2.0\r\n"
      "Authorization: Digest username=\"u\", response=\"secret1\"\r\n"
      "Proxy-Authorization: Digest response=\"secret2\"\r\n"
      "Call-ID: visible\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  MessagePtr m = parsed(text);
  ASSERT_FALSE(m.isNull());
  aString logText;
  m->toLogString(logText);
  EXPECT_EQ(str(logText).find("secret"), std::string::npos) << str(logText);
  EXPECT_NE(str(logText).find("Call-ID: visible"), std::string::npos);

  const std::string dumped = debugDumps(m, "sent: ");
  // Finding the Call-ID comes first for a reason: if nothing had been captured, the search for
  // "secret" would succeed without proving anything.
  EXPECT_NE(dumped.find("visible"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("secret"), std::string::npos) << dumped;
  // The wire text keeps the credentials.
  EXPECT_NE(written(*m).find("secret1"), std::string::npos);
}
