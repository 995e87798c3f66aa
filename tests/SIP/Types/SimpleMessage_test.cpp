/*
 * Feeds message texts and header operations to SimpleMessage and checks what it stores, what it
 * writes back and which input it refuses. Most whole messages go in through parseText, which
 * separates the start line from the rest, while header blocks and MIME parts go to parse or the
 * constructor with an empty start line. Results come back through written, which also checks the
 * announced size, and values, which lists one header. Each test builds its own messages, but the
 * logger and the configuration store are global, so the tests that change them put them back at
 * the end.
 */
#include "SIP/Types/SimpleMessage.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/LogCapture.h"

using SIP::SimpleMessage;

namespace {

// Copies by length instead of stopping at a zero byte, so a value that contains one is compared in
// full.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Each text obtained here is also checked against getTotalSize, so any test that writes a message
// proves the size calculation for its mix of headers and body. A mismatch is reported, but the
// text is still returned for the caller's own comparison.
std::string written(const SimpleMessage& m) {
  aString out;
  m.toString(out);
  EXPECT_EQ(out.getLength(), m.getTotalSize());
  return str(out);
}

// Parses a whole text the way a message reader does: the first line is the
// start line, the rest the headers and body.
bool parseText(SimpleMessage& m, const std::string& text, bool checkLength = true) {
  // For "X 1 2\r\nA: 1" eol is 5 and rest is 7. Without any line end both become the text size,
  // which leaves an empty header part.
  size_t eol = text.find_first_of("\r\n");
  if (eol == std::string::npos) eol = text.size();
  size_t rest = eol;
  // Skips one line end at most, be it CR LF, a lone CR or a lone LF. A second line end directly
  // after it stays in the rest, where it is the blank line that closes an empty header block.
  if (rest < text.size() && text[rest] == '\r') ++rest;
  if (rest < text.size() && text[rest] == '\n') ++rest;
  return m.parse(text.data(), int(eol), text.data() + rest, int(text.size() - rest), checkLength);
}

// Gives an empty vector for an absent header, since the count is then 0. The name may be in any
// spelling, because the lookup is left to the message.
std::vector<std::string> values(const SimpleMessage& m, const char* name) {
  std::vector<std::string> out;
  for (int i = 0; i < m.getHeaderCount(name); ++i) out.push_back(str(m.getHeader(name, i)));
  return out;
}

// A message that writes the values of some headers on one line.
class CommaMessage : public SimpleMessage {
 public:
  // The null test has to come first, as strcasecmp must not be given a null pointer. Names other
  // than these two, such as Supported, keep one line per value.
  bool isCommaSeparated(const char* name) const override {
    return name && (strcasecmp(name, "Allow") == 0 || strcasecmp(name, "Path") == 0);
  }
};

}  // namespace

// "Via" and "via" must end up as two values of one header, in the order they arrived, and both be
// written with the spelling seen first.
TEST(SimpleMessage, ParsesHeadersInArrivalOrderWithOneSpellingPerName) {
  SimpleMessage m;
  ASSERT_TRUE(parseText(m,
                        "INVITE sip:bob@example.com SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP a\r\n"
                        "via: SIP/2.0/UDP b\r\n"
                        "Subject:   spaced  \r\n"
                        "Content-Length: 4\r\n"
                        "\r\n"
                        "body"));
  EXPECT_EQ(str(m.getStartLine()), "INVITE sip:bob@example.com SIP/2.0");
  // Asks with a third spelling that does not occur in the text, so the match cannot come from an
  // exact comparison.
  EXPECT_EQ(values(m, "VIA"), (std::vector<std::string>{"SIP/2.0/UDP a", "SIP/2.0/UDP b"}));
  EXPECT_EQ(str(m.getHeader("subject")), "spaced  ");  // leading blanks cut, trailing kept
  EXPECT_EQ(str(m.getWireBody()), "body");
  EXPECT_EQ(str(m.getDecodedBody()), "body");
  const std::string out = written(m);
  EXPECT_NE(out.find("Via: SIP/2.0/UDP a\r\nVia: SIP/2.0/UDP b\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("via:"), std::string::npos);
}

// The same message is parsed again and again, so each parse must also replace what the previous
// one left behind.
TEST(SimpleMessage, EmptyValuesAndFolding) {
  SimpleMessage m;
  // Nothing at all after the colon is an empty value (judged after unfolding).
  ASSERT_TRUE(parseText(m, "X 1 2\r\nA: 1\r\nB:\r\n\r\n"));
  EXPECT_TRUE(m.hasHeader("B"));
  EXPECT_EQ(str(m.getHeader("B")), "");
  // Taken alone the B line is empty, but its continuation supplies the value. The blank that
  // starts the continuation is not part of it, as there is nothing before it to be joined to.
  ASSERT_TRUE(parseText(m, "X 1 2\r\nB:\r\n folded\r\n\r\n"));
  EXPECT_EQ(str(m.getHeader("B")), "folded");
  // A line without a colon fails the whole parse (and clears it).
  EXPECT_FALSE(parseText(m, "X 1 2\r\nA: 1\r\nB\r\n\r\n"));
  // A: 1 stood before the broken line and had been well formed, yet neither it nor the start line
  // remains.
  EXPECT_FALSE(m.hasHeader("A"));
  EXPECT_FALSE(m.hasStartLine());
  // A colon and one blank is an empty value.
  ASSERT_TRUE(parseText(m, "X 1 2\r\nB: \r\n\r\n"));
  EXPECT_TRUE(m.hasHeader("B"));
  EXPECT_EQ(str(m.getHeader("B")), "");

  struct Case {
    const char* text;
    const char* value;
  } cases[] = {
      {"H: a\r\n b\r\n\r\n", "a b"},       // a continuation joins with one blank
      {"H: a\r\n\tb\r\n\r\n", "a b"},      // a tab too
      {"H: a\r\n  bc\r\n\r\n", "a bc"},    // a run of blanks becomes one
      {"H: a\r\n\t\tb\r\n\r\n", "a b"},    // so does a run of tabs
      {"H: a \r\n \tb\r\n\r\n", "a b"},    // white space on both sides of the break
      {"H: a\n b\n\n", "a b"},             // bare LF line ends
      {"H: a\r\n \r\nbody", "a"},         // a blank continuation ends the headers
  };
  for (const Case& c : cases) {
    SimpleMessage f;
    // The header block goes in without a start line and with length -1, so its end is found from
    // the terminating zero.
    ASSERT_TRUE(f.parse("", 0, c.text, -1, false)) << c.text;
    EXPECT_EQ(str(f.getHeader("H")), c.value) << c.text;
  }
  SimpleMessage f;
  ASSERT_TRUE(f.parse("", 0, "H: a\r\n \r\nbody", -1, false));
  // The line holding a single blank is consumed as the end of the headers: it adds nothing to the
  // value of H and does not appear at the start of the body.
  EXPECT_EQ(str(f.getWireBody()), "body");
}

// Covers how the announced length and the bytes present are reconciled: a surplus is cut, a
// shortfall is refused, a missing length is filled in. Passing false for checkLength turns off the
// cut, the refusal and the rewrite, but not the test for contradicting lengths.
TEST(SimpleMessage, ContentLengthGovernsTheBody) {
  SimpleMessage m;
  // Headers that end without a blank line: incomplete only when a body is announced.
  EXPECT_FALSE(parseText(m, "X 1 2\r\nContent-Length: 5\r\n"));
  EXPECT_TRUE(m.hasHeader("Content-Length"));  // the headers read so far stay
  // The blank line is missing here too, but with no body to wait for the message counts as
  // complete.
  EXPECT_TRUE(parseText(m, "X 1 2\r\nContent-Length: 0\r\n"));
  // A longer body is cut.
  ASSERT_TRUE(parseText(m, "X 1 2\r\nContent-Length: 4\r\n\r\n0123456789"));
  EXPECT_EQ(str(m.getWireBody()), "0123");
  EXPECT_EQ(values(m, "Content-Length"), std::vector<std::string>{"4"});
  // A body shorter than announced is refused, never rewritten to the bytes present.
  EXPECT_FALSE(parseText(m, "X 1 2\r\nContent-Length: 40\r\n\r\n0123456789"));
  // Unlike the unfinished header block above, which keeps what was read, a body that falls short
  // leaves no headers in the message.
  EXPECT_FALSE(m.hasHeader("Content-Length"));
  // So are two different lengths, with or without checkLength; equal ones stay one.
  EXPECT_FALSE(parseText(m, "X 1 2\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n01234"));
  // l is the compact form of Content-Length, so 4 and 5 contradict each other although the two
  // names differ.
  EXPECT_FALSE(parseText(m, "X 1 2\r\nContent-Length: 4\r\nl: 5\r\n\r\n01234", false));
  ASSERT_TRUE(parseText(m, "X 1 2\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\n0123"));
  EXPECT_EQ(values(m, "Content-Length"), std::vector<std::string>{"4"});
  // Without checkLength nothing is rewritten.
  ASSERT_TRUE(parseText(m, "X 1 2\r\nContent-Length: 40\r\n\r\n0123", false));
  // The announced 40 stays although just four body bytes follow.
  EXPECT_EQ(values(m, "Content-Length"), std::vector<std::string>{"40"});
  // No Content-Length: the whole rest, and the length is added.
  ASSERT_TRUE(parseText(m, "X 1 2\r\nA: b\r\n\r\nxyz"));
  // The text carried no length; 3 is the size of "xyz".
  EXPECT_EQ(values(m, "Content-Length"), std::vector<std::string>{"3"});
  // Chunked bodies keep their header as it is.
  ASSERT_TRUE(parseText(m, "X 1 2\r\nContent-Transfer-Encoding: Chunked\r\n\r\nxyz"));
  EXPECT_FALSE(m.hasHeader("Content-Length"));
}

// A length must be plain decimal digits that fit 32 bits. The list holds a number too large even
// for 64 bits, 4294967296 as the first value past the 32-bit range, both signs, letters alone and
// after digits, and an empty value. Turning checkLength off does not let any of them through.
TEST(SimpleMessage, InvalidContentLengthFails) {
  const char* bad[] = {"99999999999999999999", "4294967296", "-1", "abc", "12abc", "+5", ""};
  for (const char* value : bad) {
    SimpleMessage m;
    const std::string text = std::string("X 1 2\r\nContent-Length: ") + value + "\r\n\r\nbody";
    EXPECT_FALSE(parseText(m, text)) << value;
    EXPECT_FALSE(parseText(m, text, false)) << value;
  }
  SimpleMessage m;
  // 4294967295 is the largest 32-bit value, so the number itself is valid, and the blank after it
  // is tolerated. With checkLength off it is not held against the four bytes of body.
  EXPECT_TRUE(parseText(m, "X 1 2\r\nContent-Length: 4294967295 \r\n\r\nbody", false));
  EXPECT_EQ(str(m.getWireBody()), "body");
  EXPECT_FALSE(parseText(m, "X 1 2\r\nContent-Length: 4294967295 \r\n\r\nbody"));  // the body falls short
}

// The compact header has to govern the body just as the long one does, and the message must not
// end up with a length under each name.
TEST(SimpleMessage, CompactLengthKeepsOneValue) {
  SimpleMessage m;
  ASSERT_TRUE(parseText(m, "SIP/2.0 200 OK\r\nl: 3\r\ni: abc\r\n\r\nxyz+junk"));
  EXPECT_EQ(str(m.getWireBody()), "xyz");
  // The value stays under the name it arrived with; no second entry is made under the long name.
  EXPECT_EQ(values(m, "l"), std::vector<std::string>{"3"});
  EXPECT_FALSE(m.hasHeader("Content-Length"));
  uint32_t length = 0;
  // Finds the value although it is stored as l, so a caller need not try both names.
  ASSERT_TRUE(m.getContentLength(length));
  EXPECT_EQ(length, 3u);

  // Moving the compact values to the long name (as the SIP message does)
  // leaves exactly one Content-Length value.
  SAL::Array<aString> moved = m.getHeaderValues("l");
  // The values have to be read before this removal, since afterwards l has none left to move.
  m.removeHeader("l");
  for (const aString& v : moved) m.addHeader("Content-Length", v);
  EXPECT_EQ(values(m, "Content-Length"), std::vector<std::string>{"3"});

  // Both spellings in one text: one value remains, under the long name.
  ASSERT_TRUE(parseText(m, "X 1 2\r\nl: 3\r\nContent-Length: 3\r\n\r\nxyz"));
  EXPECT_EQ(values(m, "Content-Length"), std::vector<std::string>{"3"});
  // The long name wins even though l came first in the text.
  EXPECT_FALSE(m.hasHeader("l"));
}

// A comma separates values unless it stands inside a quoted string or a closed pair of angle
// brackets. A backslash keeps the next quote from ending the string, and a < inside quotes does
// not open a bracket, so "<x," in quotes is plain text.
TEST(SimpleMessage, SplitHeaderRespectsQuotes) {
  struct Case {
    // Values added one by one before the split. With "<sip:a>" and "<sip:b>, <sip:c>" the second
    // is split in place, which gives three values in their original order.
    std::vector<std::string> in;
    // Values expected afterwards, without the blanks that followed a comma. A trailing comma
    // yields a last empty value, as in "a,  ".
    std::vector<std::string> out;
  } cases[] = {
      {{"\"a,b\",c"}, {"\"a,b\"", "c"}},
      {{"c, \"a,b\""}, {"c", "\"a,b\""}},
      {{"a, b,c"}, {"a", "b", "c"}},
      {{"<sip:a>", "<sip:b>, <sip:c>"}, {"<sip:a>", "<sip:b>", "<sip:c>"}},
      {{"\"Doe, John\" <sip:j@x>;q=1"}, {"\"Doe, John\" <sip:j@x>;q=1"}},
      {{"\"Doe, John\" <sip:j@x>, <sip:k@y>"}, {"\"Doe, John\" <sip:j@x>", "<sip:k@y>"}},
      {{"\"Doe \\\"J, x\\\" John\" <sip:j@x>, <sip:k@y>"}, {"\"Doe \\\"J, x\\\" John\" <sip:j@x>", "<sip:k@y>"}},
      {{"SIP/2.0/UDP h;x=\"a\\\",b\", SIP/2.0/UDP g"}, {"SIP/2.0/UDP h;x=\"a\\\",b\"", "SIP/2.0/UDP g"}},
      {{"<sip:a,1@x>, \"b,c\" <sip:d@y?h=e,f>;q=1"}, {"<sip:a,1@x>", "\"b,c\" <sip:d@y?h=e,f>;q=1"}},
      {{"\"<x,\" <sip:a@x>,<sip:b@y>"}, {"\"<x,\" <sip:a@x>", "<sip:b@y>"}},
      // An angle bracket that is never closed encloses nothing.
      {{"a<b, c"}, {"a<b", "c"}},
      {{"a,  "}, {"a", ""}},
      {{"no comma"}, {"no comma"}},
  };
  for (const Case& c : cases) {
    SimpleMessage m;
    for (const std::string& v : c.in) m.addHeader("Contact", aString(v.c_str()));
    m.splitHeader("contact");
    EXPECT_EQ(values(m, "Contact"), c.out) << c.in[0];
  }
  SimpleMessage m;
  // Splitting a header that is not there must not create an entry for it.
  m.splitHeader("Absent");
  EXPECT_FALSE(m.hasHeader("Absent"));
}

// Joining puts the values into one, in the order they were added and with a comma and a blank
// between them. The header is found in any case, and an absent one is not created.
TEST(SimpleMessage, JoinHeader) {
  SimpleMessage m;
  m.addHeader("Supported", "timer");
  m.addHeader("Supported", "100rel");
  m.addHeader("Supported", "path");
  m.joinHeader("SUPPORTED");
  EXPECT_EQ(values(m, "Supported"), std::vector<std::string>{"timer, 100rel, path"});
  m.joinHeader("Absent");
  EXPECT_FALSE(m.hasHeader("Absent"));
}

// The order of writing comes from the writer, not from the calls: known headers have fixed places,
// an unknown one such as X-Extra follows them, and Content-Type and Content-Length come last, next
// to the body. The whole text is compared, so a header that moves, doubles or disappears shows up.
TEST(SimpleMessage, WritesTheFixedOrder) {
  SimpleMessage m;
  m.setStartLine("REGISTER sip:example.com SIP/2.0");
  // Added in a scrambled order.
  m.setHeader("Content-Length", "0");
  m.setHeader("Content-Type", "text/plain");
  m.setHeader("NS", "ns");
  m.setHeader("Authorization", "Digest x");
  m.setHeader("User-Agent", "ua");
  m.setHeader("Proxy-Authorization", "Digest y");
  m.setHeader("Service-Route", "<sip:sr>");
  m.setHeader("Path", "<sip:p>");
  // The two Allow values keep their relative order and get a line each, because a plain
  // SimpleMessage does not treat Allow as comma separated.
  m.addHeader("Allow", "INVITE");
  m.addHeader("Allow", "ACK");
  m.setHeader("Expires", "3600");
  m.setHeader("CSeq", "1 REGISTER");
  m.setHeader("Call-ID", "cid");
  m.setHeader("From", "<sip:a@x>");
  m.setHeader("To", "<sip:a@x>");
  m.setHeader("Contact", "<sip:a@1.2.3.4>");
  m.setHeader("Route", "<sip:r>");
  m.setHeader("Max-Forwards", "70");
  m.setHeader("Via", "SIP/2.0/UDP h");
  m.setHeader("X-Extra", "e");
  // c and l are the compact forms of Content-Type and Content-Length. Both long forms are set
  // above, and the expected text contains neither compact line.
  m.setHeader("c", "suppressed");
  m.setHeader("l", "suppressed");
  EXPECT_EQ(written(m),
            "REGISTER sip:example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP h\r\n"
            "Max-Forwards: 70\r\n"
            "Route: <sip:r>\r\n"
            "Contact: <sip:a@1.2.3.4>\r\n"
            "To: <sip:a@x>\r\n"
            "From: <sip:a@x>\r\n"
            "Call-ID: cid\r\n"
            "CSeq: 1 REGISTER\r\n"
            "Expires: 3600\r\n"
            "Allow: INVITE\r\n"
            "Allow: ACK\r\n"
            "Path: <sip:p>\r\n"
            "Service-Route: <sip:sr>\r\n"
            "Proxy-Authorization: Digest y\r\n"
            "User-Agent: ua\r\n"
            "Authorization: Digest x\r\n"
            "NS: ns\r\n"
            "X-Extra: e\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

// isCommaSeparated decides the form for each header: the three Allow values share a line with bare
// commas, unlike joinHeader's comma and blank, while Supported stays on two lines. As written also
// compares sizes, getTotalSize has to follow the same decision.
TEST(SimpleMessage, CommaSeparatedHeadersShareOneLine) {
  CommaMessage m;
  m.setStartLine("SIP/2.0 200 OK");
  m.addHeader("Allow", "INVITE");
  m.addHeader("Allow", "ACK");
  m.addHeader("Allow", "BYE");
  m.addHeader("Supported", "a");
  m.addHeader("Supported", "b");
  // The expected Content-Length line comes from this call; the test does not set that header
  // itself.
  m.setBody("hi", 2, true);
  EXPECT_EQ(written(m),
            "SIP/2.0 200 OK\r\n"
            "Allow: INVITE,ACK,BYE\r\n"
            "Supported: a\r\n"
            "Supported: b\r\n"
            "Content-Length: 2\r\n"
            "\r\nhi");
}

// Without a start line the output begins directly with the first header, with no empty line in its
// place. No Content-Length is added to the part either, so it is written back exactly as it was
// read.
TEST(SimpleMessage, MimePartHasNoStartLine) {
  SimpleMessage part("", 0, "Content-Type: text/plain\r\n\r\nhello", -1);
  EXPECT_FALSE(part.hasStartLine());
  EXPECT_EQ(written(part), "Content-Type: text/plain\r\n\r\nhello");
  // A message with nothing in it still writes the blank line that ends the headers, two bytes in
  // all.
  SimpleMessage empty;
  EXPECT_EQ(written(empty), "\r\n");
}

TEST(SimpleMessage, WriteHeadersWithoutCursorSizesTheOutput) {
  SimpleMessage m;
  m.setStartLine("OPTIONS sip:x SIP/2.0");
  m.setHeader("Call-ID", "abc");
  // Starts with other text to show that writeHeaders replaces the content when the cursor is null,
  // rather than appending to it.
  aString out("previous content");
  char* cursor = nullptr;
  m.writeHeaders(out, cursor);
  EXPECT_EQ(str(out), "OPTIONS sip:x SIP/2.0\r\nCall-ID: abc\r\n\r\n");
  // The cursor is left just behind the blank line, inside the buffer of out, which is where a body
  // would continue.
  EXPECT_EQ(cursor, out.c_str() + out.getLength());
}

// Reads a message, writes it, reads that and writes again: the second text must equal the first.
// Comparing with the original is looser, since the writer may reorder headers.
TEST(SimpleMessage, RoundTripKeepsEveryHeader) {
  const std::string text =
      "MESSAGE sip:b@x SIP/2.0\r\n"
      "Via: SIP/2.0/TCP h;branch=z9hG4bK1\r\n"
      "To: <sip:b@x>\r\n"
      "From: <sip:a@x>;tag=1\r\n"
      "Call-ID: c1\r\n"
      "CSeq: 2 MESSAGE\r\n"
      "P-Asserted-Identity: <sip:a@x>\r\n"
      "Accept-Contact: *;+g.oma.sip-im\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello";
  SimpleMessage m;
  ASSERT_TRUE(parseText(m, text));
  const std::string out = written(m);
  SimpleMessage again;
  ASSERT_TRUE(parseText(again, out));
  EXPECT_EQ(written(again), out);
  // Equal sizes show that nothing was dropped or doubled, without fixing the order of the later
  // headers.
  EXPECT_EQ(out.size(), text.size());
  // The original already lists Via, To, From, Call-ID and CSeq in the writer's order, so
  // everything before P-Asserted-Identity must match byte for byte.
  EXPECT_EQ(out.substr(0, out.find("\r\nP-")), text.substr(0, text.find("\r\nP-")));
  EXPECT_NE(out.find("Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"), std::string::npos);
}

TEST(SimpleMessage, GenericHeaderOperations) {
  SimpleMessage m;
  m.addHeader("Route", "<sip:1>");
  m.addHeader("Route", "<sip:3>");
  // Index 1 places the route between the two present, which gives 1, 2, 3.
  m.insertRoute("<sip:2>", 1);
  // An index past the end appends: 10 with three routes present makes this the fourth.
  m.insertRoute("<sip:4>", 10);
  EXPECT_EQ(values(m, "Route"), (std::vector<std::string>{"<sip:1>", "<sip:2>", "<sip:3>", "<sip:4>"}));
  // The search matches part of a value: "3>" is found within "<sip:3>", whose index is 2. Without
  // a match the result is -1.
  EXPECT_EQ(m.findHeaderValue("route", "3>"), 2);
  EXPECT_EQ(m.findHeaderValue("route", "nothing"), -1);
  // Drops "<sip:1>", so the replacement on the next line acts on "<sip:2>", which has become the
  // first value.
  m.removeFirstHeaderValue("Route");
  m.replaceFirstHeaderValue("Route", "<sip:two>");
  EXPECT_EQ(values(m, "Route"), (std::vector<std::string>{"<sip:two>", "<sip:3>", "<sip:4>"}));
  // On an absent header they leave an empty entry that counts as absent.
  m.removeFirstHeaderValue("Absent");
  m.replaceFirstHeaderValue("Absent", "x");
  EXPECT_FALSE(m.hasHeader("Absent"));
  EXPECT_EQ(m.getHeaderCount("Absent"), 0);
  // The empty entry left for Absent must not produce a line, and since written checks the size it
  // must not be counted there either.
  EXPECT_EQ(written(m), "Route: <sip:two>\r\nRoute: <sip:3>\r\nRoute: <sip:4>\r\n\r\n");

  SimpleMessage other;
  other.addHeader("Record-Route", "<sip:rr>");
  m.copyHeader(other, "record-route");
  EXPECT_EQ(values(m, "Record-Route"), std::vector<std::string>{"<sip:rr>"});
  // The source has no Route, so copying it removes the three routes of the target instead of
  // leaving them.
  m.copyHeader(other, "Route");
  EXPECT_FALSE(m.hasHeader("Route"));

  m.setFrom("<sip:me@x>");
  EXPECT_TRUE(m.hasFrom());
  EXPECT_EQ(str(m.getFrom()), "<sip:me@x>");
  m.setTo("<sip:you@x>");
  EXPECT_EQ(str(m.getHeader("To")), "<sip:you@x>");

  SimpleMessage copy(m);
  // Changing the copy must not reach the message it was made from, so the two may not share their
  // header storage.
  copy.setHeader("To", "changed");
  EXPECT_EQ(str(m.getHeader("To")), "<sip:you@x>");
  // Assignment has to replace the changed To value, not merely add what is missing.
  copy = m;
  EXPECT_EQ(str(copy.getHeader("To")), "<sip:you@x>");
}

// A header set, added or copied by name is written with the name as given
// (a known name in any spelling, an unknown one) and found in any case; a
// later spelling of the same name reaches the same entry.
TEST(SimpleMessage, HeadersMadeByNameKeepTheNameGiven) {
  // Mixes one known name in three spellings, an unknown name, and the compact form s, which must
  // not be written out as Subject.
  const char* const names[] = {"Subject", "subject", "SUBJECT", "X-Trace", "Supported", "s"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string line = std::string(name) + ": v\r\n\r\n";
    SimpleMessage set, added, copied, source;
    set.setHeader(name, "v");
    added.addHeader(name, "v");
    // Passes the value as an aString where the two lines above pass a literal, so both forms of
    // the call are covered.
    source.setHeader(name, aString("v"));
    copied.copyHeader(source, name);
    for (SimpleMessage* m : {&set, &added, &copied}) {
      EXPECT_EQ(written(*m), line);
      EXPECT_EQ(values(*m, name), std::vector<std::string>{"v"});
    }
    std::string lower = name;
    // std::tolower is undefined for negative values, which a plain char can hold; hence the cast.
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    set.setHeader(lower.c_str(), "w");
    added.addHeader(lower.c_str(), "w", 1);
    // The value has changed, but the name is still written as first given and not in the
    // lower-case spelling of the second call.
    EXPECT_EQ(written(set), std::string(name) + ": w\r\n\r\n");
    EXPECT_EQ(values(added, name), (std::vector<std::string>{"v", "w"}));
  }
}

// The parts of a start line are separated by exactly one blank and none may be missing, so a
// doubled, leading or trailing blank fails. The last part of a status line runs to the end, which
// keeps the blank inside "Connection established".
TEST(SimpleMessage, StartLineSplitting) {
  struct Case {
    const char* line;
    bool ok;
    const char *a, *b, *c;
  } requests[] = {
      {"INVITE sip:a@b SIP/2.0", true, "INVITE", "sip:a@b", "SIP/2.0"},
      {"INVITE sip:a@b", false, "", "", ""},
      {"INVITE  sip:a@b SIP/2.0", false, "", "", ""},
      {"INVITE sip:a@b ", false, "", "", ""},
      {"", false, "", "", ""},
      {" INVITE x y", false, "", "", ""},
  };
  for (const Case& c : requests) {
    SimpleMessage m;
    m.setStartLine(c.line);
    // Preset so that a failing parse is seen to clear its outputs rather than leave old text in
    // them.
    aString a("junk"), b("junk"), v("junk");
    EXPECT_EQ(m.parseRequestLine(a, b, v), c.ok) << c.line;
    EXPECT_EQ(str(a), c.a);
    EXPECT_EQ(str(b), c.b);
    EXPECT_EQ(str(v), c.c);
  }
  struct Status {
    const char* line;
    bool ok;
    // The code is a 16-bit number, so 99999 must be refused and not cut down to its lower bits; a
    // failed parse gives 0.
    uint16_t code;
    const char* reason;
  } statuses[] = {
      {"SIP/2.0 180 Ringing", true, 180, "Ringing"},
      {"HTTP/1.1 200 Connection established", true, 200, "Connection established"},
      {"SIP/2.0 99999 Big", false, 0, ""},
      {"SIP/2.0 abc Reason", false, 0, ""},
      {"SIP/2.0 200", false, 0, ""},
      {"SIP/2.0", false, 0, ""},
  };
  for (const Status& s : statuses) {
    SimpleMessage m;
    m.setStartLine(s.line);
    aString version, reason;
    // Neither a valid code in the table nor the 0 expected on failure, so an output left unwritten
    // is noticed.
    uint16_t code = 7;
    EXPECT_EQ(m.parseStatusLine(version, code, reason), s.ok) << s.line;
    EXPECT_EQ(code, s.code) << s.line;
    EXPECT_EQ(str(reason), s.reason) << s.line;
  }
}

// The wire body holds the base64 text and the decoded body the plain bytes. setBody takes plain
// bytes and encodes them as the transfer encoding header says, so that header has to be set first.
TEST(SimpleMessage, Base64TransferEncoding) {
  SimpleMessage m;
  m.setHeader("Content-Transfer-Encoding", "BASE64");
  EXPECT_EQ(m.getTransferEncoding(), SimpleMessage::ENCODING_BASE64);
  m.setBody("hello world", 11, true);
  EXPECT_EQ(str(m.getWireBody()), "aGVsbG8gd29ybGQ=");
  EXPECT_EQ(str(m.getDecodedBody()), "hello world");
  // Counts the encoded bytes: 11 plain bytes make four groups of three, the last one padded, and
  // each group becomes four characters, 16 in total.
  EXPECT_EQ(str(m.getHeader("Content-Length")), "16");

  // The line break in the middle of the base64 text is skipped in decoding.
  SimpleMessage parsed("", 0, "Content-Transfer-Encoding: base64\r\n\r\naGVs\r\nbG8=", -1);
  EXPECT_EQ(str(parsed.getDecodedBody()), "hello");

  struct Enc {
    const char* text;
    // The expected values are bare numbers, so renumbering the encoding constants fails here.
    // Names match in any case, and an unknown name gives 0.
    int code;
  } encodings[] = {{"7bit", 1}, {"quoted-printable", 2}, {"base64", 3}, {"8BIT", 4}, {"binary", 5}, {"x", 0}};
  for (const Enc& e : encodings) {
    SimpleMessage t;
    t.setHeader("Content-Transfer-Encoding", e.text);
    EXPECT_EQ(t.getTransferEncoding(), e.code) << e.text;
  }
  // A body set from the message's own decoded body.
  m.setBody(m.getDecodedBody(), true);
  // Source and target were the same message, so the text has to survive the replacement of the
  // body it came from.
  EXPECT_EQ(str(m.getDecodedBody()), "hello world");
  m.setBody("", 0, true);
  // No plain bytes encode to no base64 text, not even padding.
  EXPECT_TRUE(m.getWireBody().isEmpty());
  EXPECT_TRUE(m.getDecodedBody().isEmpty());
}

// When a multipart/related body has the type application/smil, the parse puts the first part that
// is not SMIL in the place of the whole: its headers and its body become those of the message.
TEST(SimpleMessage, SmilMultipartTakesTheFirstOtherPart) {
  const std::string text =
      "Content-Type: multipart/related; type=\"application/smil\"; boundary=\"b1\"\r\n"
      "\r\n"
      "--b1\r\n"
      "Content-Type: application/smil\r\n"
      "\r\n"
      "<smil/>\r\n"
      "--b1\r\n"
      "Content-Type: image/jpeg\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "aGVsbG8=\r\n"
      "--b1--\r\n";
  SimpleMessage m;
  ASSERT_TRUE(m.parse("", 0, text.data(), int(text.size()), false));
  EXPECT_EQ(str(m.getHeader("Content-Type")), "image/jpeg");
  EXPECT_EQ(str(m.getWireBody()), "aGVsbG8=");
  EXPECT_EQ(str(m.getDecodedBody()), "hello");
  // Eight is the length of the chosen part's base64 text. It is set although checkLength is false,
  // because the body is no longer the one that was read.
  EXPECT_EQ(str(m.getHeader("Content-Length")), "8");

  // Only a SMIL part: no part is taken.
  const std::string only =
      "Content-Type: multipart/related; type=\"application/smil\"; boundary=b1\r\n\r\n--b1\r\n"
      "Content-Type: application/smil\r\n\r\n<smil/>\r\n--b1--\r\n";
  // With no other part to stand in for the message the parse fails, rather than giving the SMIL
  // text or the raw multipart.
  EXPECT_FALSE(m.parse("", 0, only.data(), int(only.size()), false));
}

TEST(SimpleMessage, MalformedInputFailsCleanly) {
  // Each entry breaks one rule: no colon, an empty name, a bad line between good ones, a stray CR
  // before a name, a zero byte within a name, and a long run without any colon or line end. The
  // entry with the zero byte states its length, 17, because the string would otherwise end at that
  // byte.
  const std::vector<std::string> bad = {
      "No colon here\r\n\r\n",
      ": value\r\n\r\n",
      "A: b\r\nbroken line\r\nC: d\r\n\r\n",
      "A: b\r\n\rX: y\r\n\r\n",
      std::string("A: b\r\nN\0me: v\r\n\r\n", 17),
      std::string(100000, 'x'),
  };
  for (const std::string& text : bad) {
    SimpleMessage m;
    // Prints at most 40 characters, as the last entry has 100000.
    EXPECT_FALSE(m.parse("X 1 2", 5, text.data(), int(text.size()), true)) << text.substr(0, 40);
  }
  // A long but well-formed value is fine.
  SimpleMessage m;
  const std::string longValue = "Long: " + std::string(1 << 20, 'v') + "\r\n\r\n";
  ASSERT_TRUE(m.parse("", 0, longValue.data(), int(longValue.size()), true));
  // The whole value of 1048576 bytes is kept. parse applies no read limit to it, whereas
  // getHeaderEnd already refuses an announced body of 200000 bytes.
  EXPECT_EQ(m.getHeader("Long").getLength(), 1 << 20);
  // Values are length-delimited: a zero byte is one of their bytes.
  ASSERT_TRUE(m.parse("", 0, "A: b\0c\r\n\r\n", 10, true));
  // The three bytes are b, zero and c, which is why the text was passed with its length and not
  // with -1.
  EXPECT_EQ(m.getHeader("A").getLength(), 3);
  // An empty value, with or without its line end, is kept.
  for (const char* text : {"Name:\r\n\r\n", "Name:"}) {
    ASSERT_TRUE(m.parse("X 1 2", 5, text, -1, true)) << text;
    EXPECT_TRUE(m.hasHeader("Name"));
    EXPECT_EQ(m.getHeader("Name").getLength(), 0);
  }
  // Null texts.
  EXPECT_TRUE(m.parse("", 0, nullptr, 0, false));

  // Random binary junk never crashes, whatever it gives.
  std::mt19937 rng(12345);
  // The generator has a fixed seed, so a failing round comes up again in the next run. checkLength
  // alternates with the round number, which tries both ways of reading.
  for (int round = 0; round < 2000; ++round) {
    std::string junk(size_t(rng() % 200), '\0');
    for (char& c : junk) {
      // About four bytes in ten become a colon, CR, LF or blank; evenly random bytes would seldom
      // form header lines and would mostly fail at the first one.
      const unsigned r = rng() % 10;
      c = r == 0 ? ':' : r == 1 ? '\r' : r == 2 ? '\n' : r == 3 ? ' ' : char(rng());
    }
    SimpleMessage j;
    j.parse("X", 1, junk.data(), int(junk.size()), round & 1);
    aString out;
    j.toString(out);
    // Holds after a refused parse as well, whose result is ignored above, so size and output must
    // agree for whatever state it left.
    EXPECT_EQ(out.getLength(), j.getTotalSize());
    SimpleMessage::getHeaderEnd(junk.data(), int(junk.size()));
    j.splitHeader("A");
  }
}

// Despite its name getHeaderEnd gives the length of the whole message, body included. A result
// larger than the bytes at hand means that more must be read first; kFramingError means that the
// stream cannot be continued.
TEST(SimpleMessage, StreamFramingCutsMessages) {
  const std::string one = "MESSAGE sip:a SIP/2.0\r\nCall-ID: 1\r\nContent-Length: 5\r\n\r\nhello";
  const std::string two = "SIP/2.0 200 OK\r\ncontent-LENGTH:  3 \r\nCSeq: 1 X\r\n\r\nabc";
  const std::string third = "SIP/2.0 180 Ringing\r\nl:10\r\n\r\n0123456789";
  const std::string half = third.substr(0, third.size() - 4);
  std::string stream = one + two + half;

  std::vector<std::string> framed;
  for (;;) {
    const int length = SimpleMessage::getHeaderEnd(stream.data(), int(stream.size()));
    // Has to stop before the comparison below, since the error value is not a length and must not
    // be used to cut the stream.
    ASSERT_NE(length, SimpleMessage::kFramingError);
    // The half message has 35 bytes and announces 10 for a body of which 6 are there, so the
    // result exceeds the stream and the bytes stay for the next read.
    if (length > int(stream.size())) break;
    framed.push_back(stream.substr(0, size_t(length)));
    stream.erase(0, size_t(length));
  }
  EXPECT_EQ(framed, (std::vector<std::string>{one, two}));
  EXPECT_EQ(stream, half);
  stream += third.substr(third.size() - 4);
  // With the last four digits the stream holds all 39 bytes: 29 of start line and headers, then 10
  // of body.
  EXPECT_EQ(SimpleMessage::getHeaderEnd(stream.data(), int(stream.size())), int(third.size()));

  struct Case {
    std::string text;
    // Size plus one is the smallest answer that still asks for more data; it is used while the
    // full length is unknown. The other numbers are whole messages: in the l: 2 case 15 bytes of
    // headers and 2 of body give 17.
    int expected;  // -2: length + 1
  } cases[] = {
      {"A 1 2\r\nX: y\r\n\r\n", -2},                                  // no Content-Length
      {"A 1 2\r\nContent-Length: 5\r\n", -2},                         // header block incomplete
      {"A 1 2\r\nL: 5\r\n\r\nhello", 20},  // the compact form in either case, as the parser reads it
      {"A 1 2\r\nContent-Length: -5\r\n\r\n", SimpleMessage::kFramingError},
      {"A 1 2\r\nContent-Length: 99999999999999999999\r\n\r\n", SimpleMessage::kFramingError},
      {"A 1 2\r\nContent-Length: 4294967295\r\n\r\n", SimpleMessage::kFramingError},
      {"A 1 2\r\nContent-Length: 2147483647\r\n\r\n", SimpleMessage::kFramingError},
      {"A 1 2\r\nContent-Length: abc\r\n\r\n", SimpleMessage::kFramingError},
      {"A 1 2\r\nContent-Length:\r\n\r\n", SimpleMessage::kFramingError},
      {"A 1 2\r\nContent-Length: 200000\r\n\r\n", SimpleMessage::kFramingError},  // above the read limit
      {"A 1 2\r\nContent-Length: 0\r\n\r\n", 28},
      {"A 1 2\r\nl: 2\r\n\r\nab", 17},
  };
  for (const Case& c : cases) {
    const int expected = c.expected == -2 ? int(c.text.size()) + 1 : c.expected;
    EXPECT_EQ(SimpleMessage::getHeaderEnd(c.text.data(), int(c.text.size())), expected) << c.text;
  }
  // Nothing received yet follows the same rule: 0 bytes plus one.
  EXPECT_EQ(SimpleMessage::getHeaderEnd("", 0), 1);
  EXPECT_EQ(SimpleMessage::getHeaderEnd(nullptr, 0), 1);
  // An incomplete header block that already fills the read limit never completes.
  const std::string endless = "A 1 2\r\nX: " + std::string(size_t(SimpleMessage::kDefaultReadLimit), 'x');
  // Asking for more here would let a peer that never ends its headers grow the buffer without
  // bound.
  EXPECT_EQ(SimpleMessage::getHeaderEnd(endless.data(), int(endless.size())), SimpleMessage::kFramingError);
  // So does one without Content-Length.
  const std::string noLength = "A 1 2\r\nX: y\r\n\r\n" + std::string(size_t(SimpleMessage::kDefaultReadLimit), 'x');
  EXPECT_EQ(SimpleMessage::getHeaderEnd(noLength.data(), int(noLength.size())), SimpleMessage::kFramingError);
  // A custom limit.
  const std::string small = "A 1 2\r\nContent-Length: 100\r\n\r\n";
  // The headers take 30 bytes and the body 100, so the message needs 130: too many for a limit of
  // 64, but within 1000.
  EXPECT_EQ(SimpleMessage::getHeaderEnd(small.data(), int(small.size()), 64), SimpleMessage::kFramingError);
  EXPECT_EQ(SimpleMessage::getHeaderEnd(small.data(), int(small.size()), 1000), int(small.size()) + 100);
}

// Credentials must be hidden in everything meant for a log, that is dumpHeaders, toLogString and
// maskSecrets, while toString still has to give them in full because a peer needs them.
TEST(SimpleMessage, SecretsAreMaskedInDumps) {
  // The logger is shared by the whole process, so a shutdown left by an earlier test would keep
  // the capture below empty.
  SAL::Logger::clearShutdown();
  SimpleMessage m;
  {
    // The enclosing block ends the capture before the logger is shut down.
    testsupport::LogCapture capture(SAL::Logger::getRootLogger(), SAL::LOG_DEBUG);
    m.setStartLine("REGISTER sip:x SIP/2.0");
    m.setHeader("Authorization", "Digest username=\"u\", response=\"secret1\"");
    // Set in lower case to show that masking does not depend on the spelling of the name.
    m.setHeader("proxy-authorization", "Digest response=\"secret2\"");
    m.setHeader("Call-ID", "visible");
    m.dumpHeaders();
    const std::string text = capture.all();
    EXPECT_NE(text.find("visible"), std::string::npos) << text;
    // The name stays in the dump and just its value is hidden, so a reader can still tell that the
    // header was there.
    EXPECT_NE(text.find("Authorization=>"), std::string::npos);
    EXPECT_EQ(text.find("secret1"), std::string::npos);
    EXPECT_EQ(text.find("secret2"), std::string::npos);
  }
  SAL::Logger::shutdown();
  // Undoes the shutdown for the tests that follow.
  SAL::Logger::clearShutdown();

  aString logText;
  m.toLogString(logText);
  EXPECT_EQ(str(logText).find("secret"), std::string::npos);
  EXPECT_NE(str(logText).find("Call-ID: visible"), std::string::npos);
  aString full;
  m.toString(full);
  EXPECT_NE(str(full).find("secret1"), std::string::npos);  // the wire text is untouched

  aString masked;
  SimpleMessage::maskSecrets(full.c_str(), full.getLength(), masked);
  EXPECT_EQ(str(masked).find("secret"), std::string::npos) << str(masked);
  EXPECT_NE(str(masked).find("Call-ID: visible"), std::string::npos);
  // The continuation line belongs to the hidden value and has to go with it. Masking ends at the
  // blank line, so the same header name in the body is left as it is.
  const char folded[] = "X 1 2\r\nAuthorization: Digest a,\r\n  response=\"s3\"\r\nA: b\r\n\r\nAuthorization: body";
  SimpleMessage::maskSecrets(folded, -1, masked);
  EXPECT_EQ(str(masked), "X 1 2\r\nAuthorization: <hidden>\r\nA: b\r\n\r\nAuthorization: body");
}

// Two lines of 76 characters with their line ends make 2 * 78 = 156 bytes, but the announced
// length counts the characters alone, 2 * 76 = 152.
TEST(SimpleMessage, Base64ContentLengthWorkaround) {
  // 76-character lines: a Content-Length that forgot the line ends.
  std::string body;
  for (int i = 0; i < 2; ++i) body += std::string(76, 'Q') + "\r\n";
  const uint32_t announced = 152;
  const std::string text = "Content-Transfer-Encoding: base64\r\nContent-Length: " + std::to_string(announced) +
                           "\r\n\r\n" + body;
  SimpleMessage m;
  ASSERT_TRUE(m.parse("", 0, text.data(), int(text.size()), true));
  // With the setting off the announced length is taken literally, which cuts the second line to 74
  // characters.
  EXPECT_EQ(m.getWireBody().getLength(), 152);
  SAL::ConfigurationStore::setInt("IMAP.base64.ContentLengthWorkaround", 1);
  ASSERT_TRUE(m.parse("", 0, text.data(), int(text.size()), true));
  // With the setting on, the four bytes of line ends are taken in as well and the body is whole.
  EXPECT_EQ(m.getWireBody().getLength(), 156);
  // The store is global, so the setting would otherwise change how later tests read base64 bodies.
  SAL::ConfigurationStore::setInt("IMAP.base64.ContentLengthWorkaround", 0);
}
