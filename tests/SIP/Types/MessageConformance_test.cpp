// Unusual but valid SIP messages and malformed ones, each row naming the
// field it checks. Valid rows must keep that field through
// parse -> print -> parse; malformed rows must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "SAL/Log/Logger.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"
#include "SIP/Types/Via.h"

using SIP::Message;
using SIP::MessagePtr;

namespace {

// The length is passed along, so NUL bytes inside the value survive; building from c_str() alone
// would cut the value at the first one.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// A refused text shows up as a null pointer, which both parse tests check. The explicit size lets
// the rows with a NUL in a display name or body reach the parser whole.
MessagePtr parsed(const std::string& text) { return MessagePtr(text.data(), int(text.size())); }

// Every value of a header joined with "|".
std::string all(const Message& m, const char* name) {
  // An absent header and a single empty value both give "" here. Rows that must tell them apart
  // add their own mark: the empty Subject row puts "present:" or "absent:" in front, the empty
  // Allow row puts the count in front.
  std::string out;
  // The count is of values, not of header lines: one Route line with two comma-joined addresses
  // adds two rounds, and compact and long spellings of a name are counted together.
  for (int i = 0; i < m.getHeaderCount(name); ++i) {
    if (i) out += "|";
    out += str(m.getHeader(name, i));
  }
  return out;
}

// Reads one value of an address header as a Uri. With too few values the Uri stays default-built,
// and the result of parseAddress is not looked at, so either failure surfaces as a wrong field in
// the row's comparison, not as an error here.
SIP::Uri address(const Message& m, const char* name, int index = 0) {
  SIP::Uri uri;
  if (m.getHeaderCount(name) > index) uri.parseAddress(m.getHeader(name, index));
  return uri;
}

std::string hdrParam(const Message& m, const char* name, const char* param, int index = 0) {
  SIP::Uri uri = address(m, name, index);
  return uri.hasHdrParameter(param) ? str(uri.getHdrParameter(param, "")) : std::string("<none>");
}

// Parses each Via value on its own and joins the branches in message order, so one string checks
// the number of hops, their order and the branch of each. A dropped or swapped Via changes the
// result.
std::string viaBranches(const Message& m) {
  std::string out;
  for (int i = 0; i < m.getHeaderCount("Via"); ++i) {
    SIP::Via via(m.getHeader("Via", i));
    if (i) out += "|";
    out += str(via.getBranch());
  }
  return out;
}

// Start line of the default request. It ends in CRLF, as each piece here must, because the pieces
// are simply joined; a replacement start line passed to request() has to end the same way.
const std::string kHead = "OPTIONS sip:carol@chicago.example.com SIP/2.0\r\n";
// Holds no Content-Length on purpose of use: request() appends one, while rows about conflicting
// or wrong lengths join kHead and kCommon themselves and write their own.
const std::string kCommon =
    "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bKnashds8\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:alice@example.com>;tag=1928301774\r\n"
    "To: <sip:carol@chicago.example.com>\r\n"
    "Call-ID: a84b4c76e66710\r\n"
    "CSeq: 63104 OPTIONS\r\n";

// A request made of the start line, the common headers with `replace`
// standing in for the line of that name (when given), extra headers and a body.
std::string request(const std::string& extra, const std::string& body = "", const std::string& head = kHead) {
  // The length is counted from the body's real size, so a body holding NUL gets the right number:
  // std::string("ab\0cd", 5) gives 5. Extra header lines go before Content-Length and must each
  // end in CRLF, otherwise they would run into it.
  return head + kCommon + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One valid message and the way to check it. The same reader runs on the parsed message and on the
// one parsed back from its printed form, and both results must equal the one expected string.
struct ValidRow {
  const char* field;  // what the row checks
  std::string text;
  // Turns the checked field into text. Several fields are often joined with "/" so that a single
  // comparison covers them all.
  std::function<std::string(const Message&)> read;
  std::string expected;
};

// Needs no reader or expected value: the one accepted outcome is refusal.
struct MalformedRow {
  const char* field;
  std::string text;
};

// Large enough to exceed a 4096-byte buffer; the X-Long row compares the length, 6000, instead of
// the text, which keeps a failure message short.
const std::string kLong(6000, 'x');

// Builds the table anew on each call. The readers capture nothing and work just on the message
// they are given, which is what allows them to be run on the reparsed message too.
std::vector<ValidRow> validRows() {
  return {
      {"Subject: folded value joins with one blank",
       request("Subject: I know you're there,\r\n  pick up the phone\r\n\tand talk to me!\r\n"),
       [](const Message& m) { return all(m, "Subject"); }, "I know you're there, pick up the phone and talk to me!"},
      {"Subject: value only on the continuation line", request("Subject:\r\n   hello\r\n"),
       [](const Message& m) { return all(m, "Subject"); }, "hello"},
      {"Subject: empty value is kept", request("Subject:\r\n"),
       [](const Message& m) { return std::string(m.hasHeader("Subject") ? "present:" : "absent:") + all(m, "Subject"); },
       "present:"},
      {"To: tag after a folded name-addr",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@example.com>;tag=1\r\n"
               "To: \"Carol\"\r\n <sip:carol@chicago.example.com>\r\n ;tag=folded-tag\r\nCall-ID: 1\r\n"
               "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) { return str(address(m, "To").getDisplayName()) + "/" + hdrParam(m, "To", "tag"); },
       "Carol/folded-tag"},
      {"Via: folded across lines keeps its branch",
       kHead + "Via: SIP/2.0/UDP\r\n h.example.com;branch=z9hG4bKfold\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\n"
               "Call-ID: 1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) { return viaBranches(m); }, "z9hG4bKfold"},
      {"From: display name with escaped quote and backslash",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: \"J \\\"Rock\\\" \\\\ Smith\" <sip:j@example.com>;tag=q1\r\n"
               "To: <sip:c@d>\r\nCall-ID: 1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) { return str(address(m, "From").getDisplayName()) + "/" + hdrParam(m, "From", "tag"); },
       "J \"Rock\" \\ Smith/q1"},
      {"Contact: NUL byte inside a quoted display name",
       request(std::string("Contact: \"Nu\0l\" <sip:n@example.com>\r\n", 37)),
       [](const Message& m) {
         // The row's text is built with the explicit size 37, the full line with its NUL and CRLF.
         // The display name is checked by length, since N, u, NUL and l make 4; a name cut at the
         // NUL would give 2. The host shows that parsing went on past the NUL.
         const SIP::Uri uri = address(m, "Contact");
         return std::to_string(uri.getDisplayName().getLength()) + "/" + str(uri.getHost());
       },
       "4/example.com"},
      {"Request-URI: user part with every user-unreserved and mark character",
       request("", "", "OPTIONS sip:u/?&=+$,;!~*'()%41@example.com SIP/2.0\r\n"),
       [](const Message& m) {
         // The user part is expected exactly as written: "%41" stays three characters and is not
         // turned into "A". The suffix " invalid" appears just when isValid() fails, so the one
         // string also checks validity.
         return str(m.getRequestUri().getUser()) + "@" + str(m.getRequestUri().getHost()) +
                (m.getRequestUri().isValid() ? "" : " invalid");
       },
       "u/?&=+$,;!~*'()%41@example.com"},
      {"Request-URI: password with its allowed characters",
       request("", "", "OPTIONS sip:user:p&=+$,w@example.com SIP/2.0\r\n"),
       [](const Message& m) { return str(m.getRequestUri().getUser()) + ":" + str(m.getRequestUri().getPassword()); },
       "user:p&=+$,w"},
      {"Via: long, compact and comma-joined values keep their order",
       "OPTIONS sip:c@d SIP/2.0\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK1\r\n"
       "v: SIP/2.0/UDP b;branch=z9hG4bK2, SIP/2.0/TCP c;branch=z9hG4bK3\r\n"
       "VIA: SIP/2.0/UDP d;branch=z9hG4bK4\r\nv: SIP/2.0/UDP e;branch=z9hG4bK5\r\n"
       "f: <sip:a@b>;tag=1\r\nt: <sip:c@d>\r\ni: 1\r\nCSeq: 1 OPTIONS\r\nl: 0\r\n\r\n",
       [](const Message& m) { return viaBranches(m); }, "z9hG4bK1|z9hG4bK2|z9hG4bK3|z9hG4bK4|z9hG4bK5"},
      {"Contact: long and compact values keep their order",
       request("m: <sip:one@h>\r\nContact: <sip:two@h>, <sip:three@h>\r\nm: <sip:four@h>\r\n"),
       [](const Message& m) { return all(m, "Contact"); }, "<sip:one@h>|<sip:two@h>|<sip:three@h>|<sip:four@h>"},
      {"Route: lines and comma lists keep their order",
       request("Route: <sip:r1;lr>\r\nRoute: <sip:r2;lr>,<sip:r3;lr>\r\nRecord-Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
               "Record-Route: <sip:p3;lr>\r\n"),
       [](const Message& m) { return all(m, "Route") + "/" + all(m, "Record-Route"); },
       "<sip:r1;lr>|<sip:r2;lr>|<sip:r3;lr>/<sip:p1;lr>|<sip:p2;lr>|<sip:p3;lr>"},
      {"Contact: a comma inside the angle brackets belongs to the URI",
       request("Contact: <sip:a,1@h>, \"x,y\" <sip:c@h?Subject=p,q>;q=0.5,<sip:d@h>\r\n"),
       [](const Message& m) {
         // Of the five commas in this header two separate values. The others sit in a user part
         // (a,1), in a quoted name ("x,y") and in a URI header (p,q). Index 1 is thus the quoted
         // entry, whose URI headers are read back as "Subject=p,q" and whose q parameter, behind
         // the bracket, as 0.5.
         return all(m, "Contact") + "/" + str(address(m, "Contact").getUser()) + "/" +
                str(address(m, "Contact", 1).getHeaders()) + "/" + hdrParam(m, "Contact", "q", 1);
       },
       "<sip:a,1@h>|\"x,y\" <sip:c@h?Subject=p,q>;q=0.5|<sip:d@h>/a,1/Subject=p,q/0.5"},
      {"Record-Route and Route: a comma inside the angle brackets belongs to the URI",
       request("Record-Route: <sip:p1.example.com;lr;x=a,b>, <sip:p2.example.com;lr>\r\n"
               "Route: <sip:r,1@r1.example.com;lr>,<sip:r2.example.com;lr>\r\n"),
       [](const Message& m) { return all(m, "Record-Route") + "/" + all(m, "Route"); },
       "<sip:p1.example.com;lr;x=a,b>|<sip:p2.example.com;lr>/<sip:r,1@r1.example.com;lr>|<sip:r2.example.com;lr>"},
      {"From: http URI in brackets keeps its tag",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <http://www.example.com/alice>;tag=web1\r\n"
               "To: <sip:c@d>\r\nCall-ID: 1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) { return hdrParam(m, "From", "tag"); }, "web1"},
      {"To: urn URI in brackets keeps its tag",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
               "To: <urn:service:sos>;tag=urn9\r\nCall-ID: 1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) { return hdrParam(m, "To", "tag"); }, "urn9"},
      {"To: mailto URI in brackets keeps its tag",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
               "To: <mailto:carol@example.com>;tag=m1\r\nCall-ID: 1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) { return hdrParam(m, "To", "tag"); }, "m1"},
      {"Contact: unbracketed address, parameters are header parameters",
       request("Contact: sip:carol@192.0.2.4;expires=60;q=0.5\r\n"),
       [](const Message& m) {
         // Without angle brackets, what follows the first semicolon belongs to the header and not
         // to the URI. So expires and q are found as header parameters, and the URI's own
         // parameter count is 0. The "-" default would show a parameter that was not found.
         const SIP::Uri uri = address(m, "Contact");
         return str(uri.getHdrParameter("expires", "-")) + "/" + str(uri.getHdrParameter("q", "-")) + "/" +
                std::to_string(uri.getUriParameters().getCount());
       },
       "60/0.5/0"},
      {"To: unbracketed address with a tag is in a dialog",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: sip:alice@example.com;tag=f1\r\n"
               "To: sip:carol@chicago.example.com;tag=t1\r\nCall-ID: 1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) {
         // A tag on To is what places the request inside a dialog, so this row fails if the tag of
         // an unbracketed address were taken for a URI parameter. The summary is compared whole
         // and shows the URI in brackets although the message had none.
         return hdrParam(m, "To", "tag") + "/" + (m.isOutOfDialogRequest() ? "out" : "in") + "/" +
                str(m.getSummary());
       },
       "t1/in/OPTIONS <sip:carol@chicago.example.com> Call id '1', From tag 'f1', To tag 't1', Branch 'z9hG4bK1'"},
      {"X-Long: a 6000-byte header value", request("X-Long: " + kLong + "\r\n"),
       [](const Message& m) { return std::to_string(m.getHeader("X-Long").getLength()); }, "6000"},
      {"body: Content-Length counts every byte of a body holding NUL",
       request("Content-Type: application/octet-stream\r\n", std::string("ab\0cd", 5)),
       [](const Message& m) { return std::to_string(m.getWireBody().getLength()); }, "5"},
      {"Content-Length: two equal values are one",
       kHead + kCommon + "Content-Length: 3\r\nl: 3\r\n\r\nabc",
       [](const Message& m) { return all(m, "Content-Length") + "/" + str(m.getWireBody()); }, "3/abc"},
      {"status line: reason phrase with blanks",
       "SIP/2.0 486 Busy Here Right Now\r\n" + kCommon + "Content-Length: 0\r\n\r\n",
       [](const Message& m) { return std::to_string(m.getStatusCode()) + "/" + str(m.getReasonPhrase()); },
       "486/Busy Here Right Now"},
      {"request line: version in lower case", request("", "", "OPTIONS sip:c@d sip/2.0\r\n"),
       [](const Message& m) { return str(m.getMethod().getName()) + "/" + str(m.getRequestUriText()); },
       "OPTIONS/sip:c@d"},
      {"Via: empty elements of a comma list are dropped",
       "OPTIONS sip:c@d SIP/2.0\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK1, ,SIP/2.0/UDP b;branch=z9hG4bK2,\t\t\r\n"
       "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: 1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       [](const Message& m) { return viaBranches(m); }, "z9hG4bK1|z9hG4bK2"},
      {"Allow: empty value is allowed", request("Allow:\r\nSupported: \r\n"),
       [](const Message& m) { return std::to_string(m.getHeaderCount("Allow")) + all(m, "Allow"); }, "1"},
  };
}

// Where two lengths conflict, the body "abcd" is long enough for both 3 and 4, so a short body
// cannot be the cause of the refusal. The row with length 50 has five body bytes and tests that
// cause by itself.
std::vector<MalformedRow> malformedRows() {
  return {
      {"body: shorter than Content-Length", kHead + kCommon + "Content-Length: 50\r\n\r\nshort"},
      {"Content-Length: two different values", kHead + kCommon + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"Content-Length: long and compact differ", kHead + kCommon + "l: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"request line: two blanks after the method", request("", "", "OPTIONS  sip:c@d SIP/2.0\r\n")},
      {"request line: two blanks before the version", request("", "", "OPTIONS sip:c@d  SIP/2.0\r\n")},
      {"request line: text after the version", request("", "", "OPTIONS sip:c@d SIP/2.0 extra\r\n")},
      {"request line: blank after the version", request("", "", "OPTIONS sip:c@d SIP/2.0 \r\n")},
      {"request line: other version", request("", "", "OPTIONS sip:c@d SIP/7.0\r\n")},
      {"request line: version with a suffix", request("", "", "OPTIONS sip:c@d SIP/2.00\r\n")},
      {"Request-URI: holds a blank", request("", "", "INVITE sip:user@example.com; lr SIP/2.0\r\n")},
      {"Request-URI: holds blanks in the user", request("", "", "INVITE sip:a user@example.com SIP/2.0\r\n")},
      {"request line: missing version", request("", "", "OPTIONS sip:c@d\r\n")},
      {"status line: two blanks after the version", "SIP/2.0  200 OK\r\n" + kCommon + "Content-Length: 0\r\n\r\n"},
      {"To: blank before the scheme inside angle brackets",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\nTo: < sip:c@d>\r\nCall-ID: 1\r\n"
               "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"},
      {"From: display name with an unbalanced quote",
       kHead + "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: \"Alice <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: 1\r\n"
               "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"},
      {"Contact: display name with an unbalanced quote", request("Contact: \"Bob <sip:b@h>\r\n")},
      {"Call-ID: empty value", kHead +
                                   "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\n"
                                   "Call-ID:\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"},
      {"Via: empty value after unfolding", request("Via: \r\n  \r\n")},
      {"header line: no colon", request("NoColonHere\r\n")},
      {"header line: a continuation with no header before it",
       "SIP/2.0 200 OK\r\n\tX: folded\r\n" + kCommon + "Content-Length: 0\r\n\r\n"},
  };
}

// Shares one setting over its tests: the logger is shut down while they run. It is process-wide
// state, so the two static hooks must stay a pair.
class MessageConformance : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each test.
  static void SetUpTestSuite() { SAL::Logger::shutdown(); }
  // Logging comes back for the suites after this one.
  static void TearDownTestSuite() { SAL::Logger::clearShutdown(); }
};

}  // namespace

// Walks each row through parse, print and parse again. The first comparison tests the parser
// alone; the second also catches a printer that loses, reorders or wrongly quotes the field.
TEST_F(MessageConformance, UnusualButValidMessagesKeepEveryField) {
  for (const ValidRow& row : validRows()) {
    // Adds the row's label to failures in this round; the trace ends with the loop body.
    SCOPED_TRACE(row.field);
    MessagePtr m = parsed(row.text);
    // Fatal because the next line dereferences the message. It ends the whole test, so rows after
    // a refused one are not tried in that run.
    ASSERT_FALSE(m.isNull()) << row.text;
    // Not fatal, so a wrong field still goes on to the round trip and both failures are reported.
    EXPECT_EQ(row.read(*m), row.expected);
    // Round trip: what we write reads back with the same field.
    aString out;
    // The printed form need not equal the input: folded lines, compact names or comma lists may be
    // written in another way. What has to stay equal is the field the row reads.
    m->toString(out);
    // Taking the printed length and not a terminated string keeps a body or display name with a
    // NUL complete.
    MessagePtr again(out.c_str(), out.getLength());
    ASSERT_FALSE(again.isNull()) << str(out);
    // The printed text is attached to the failure, because the fault may lie in what was written
    // and not in how it was read.
    EXPECT_EQ(row.read(*again), row.expected) << str(out);
    EXPECT_TRUE(m->isValid());
  }
}

// Tries both ways into the parser, the pointer that becomes null and the parse call that returns
// false, so that they cannot disagree about what is refused.
TEST_F(MessageConformance, MalformedMessagesAreRefused) {
  for (const MalformedRow& row : malformedRows()) {
    SCOPED_TRACE(row.field);
    EXPECT_TRUE(parsed(row.text).isNull()) << row.text;
    // A fresh object for each row, so a header found below can only come from this row's text.
    Message m;
    EXPECT_FALSE(m.parse(row.text.data(), int(row.text.size())));
    // A failed parse must leave no headers behind. In the row with "< sip:c@d>", for example, a
    // proper Via stands before the faulty To line, and a parser that stored headers as it went
    // would still show it.
    EXPECT_FALSE(m.hasHeader("Via"));
  }
}

// Checks the framing step that runs before real parsing. The start line "A 1 2" is not SIP, yet
// the rows with agreeing lengths are framed, so the result depends on the header block and its
// length alone.
TEST_F(MessageConformance, StreamFramingRefusesConflictingLengths) {
  // In these rows the returned number covers start line, headers, blank line and body. "equal
  // values frame" adds up as 7 + 19 + 6 + 2 + 4 = 38; "one value frames" lacks the 6-byte compact
  // line and gives 32.
  struct Case {
    const char* field;
    std::string text;
    int expected;  // -2: length + 1 (more data needed)
  } cases[] = {
      {"two different long values", "A 1 2\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd", -1},
      {"long and compact differ", "A 1 2\r\nl: 3\r\nContent-Length: 4\r\n\r\nabcd", -1},
      {"equal values frame", "A 1 2\r\nContent-Length: 4\r\nl: 4\r\n\r\nabcd", 38},
      {"one value frames", "A 1 2\r\nContent-Length: 4\r\n\r\nabcd", 32},
      {"body still missing", "A 1 2\r\nContent-Length: 10\r\n\r\nabcd", 39},
  };
  // For "body still missing" the answer is the full length wanted, 29 bytes up to the body plus
  // 10, so 39, although 33 bytes are present. A caller sees that more must be read because the
  // result exceeds what it has. Conflicting lengths give -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const int expected = c.expected == -2 ? int(c.text.size()) + 1 : c.expected;
    EXPECT_EQ(SIP::SimpleMessage::getHeaderEnd(c.text.data(), int(c.text.size())), expected);
  }
}

// Covers the views that read header values in place of full Uri or Via objects: first the fields
// of one dense response, then what happens to a view when its header changes or the message is
// copied.
TEST_F(MessageConformance, TypedViewsReadWhatTransactionsMatchOn) {
  // The second Via line is compact and holds two values, so the message has three: index 1 is the
  // IPv6 hop and index 2 the one written with blanks around the slashes and semicolons.
  const std::string text =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 192.0.2.10:5070;branch=z9hG4bKa;received=192.0.2.99;rport=5071\r\n"
      "v: SIP/2.0/TCP [2001:db8::1];branch=z9hG4bKb, sip / 2.0 / tls h.example.com:5061 ; rport ; branch=z9hG4bKc\r\n"
      "Record-Route: <sip:p1.example.com;lr>, <sip:p2.example.com:5080;lr>\r\n"
      "From: \"A \\\"B\\\"\" <sip:alice@atlanta.example.com>;tag=ft\r\n"
      "To: sip:bob@biloxi.example.com;tag=tt\r\n"
      "Call-ID: c1\r\n"
      "CSeq:  4711   INVITE\r\n"
      "Contact: <http://example.com:8080/x>;expires=\"60\", <tel:+15551234>;q=0.5\r\n"
      "Content-Type: application/sdp ; charset=utf-8\r\n"
      "Content-Length: 0\r\n\r\n";
  MessagePtr m = parsed(text);
  ASSERT_FALSE(m.isNull());
  // A view is reached through a pointer that is null when the index has no value or the value does
  // not parse, hence the fatal check before each first use.
  const SIP::ViaView* via = m->viaView(0);
  ASSERT_TRUE(via);
  EXPECT_EQ(str(via->host.str()), "192.0.2.10");
  EXPECT_EQ(via->port, 5070);
  EXPECT_EQ(str(via->branch.str()), "z9hG4bKa");
  EXPECT_EQ(str(via->received.str()), "192.0.2.99");
  // rport is kept as text, unlike the port of the sent-by part, which is a number.
  EXPECT_EQ(str(via->rport.str()), "5071");
  ASSERT_TRUE(m->viaView(1));
  // The brackets of an IPv6 address stay part of the host.
  EXPECT_EQ(str(m->viaView(1)->host.str()), "[2001:db8::1]");
  // Port 0 stands for a Via that names no port; no default such as 5060 is filled in.
  EXPECT_EQ(m->viaView(1)->port, 0);
  ASSERT_TRUE(m->viaView(2));
  // The transport keeps the case it was written in, so code comparing it has to allow for "tls" as
  // well as "TLS".
  EXPECT_EQ(str(m->viaView(2)->transport.str()), "tls");
  EXPECT_EQ(m->viaView(2)->port, 5061);
  // This hop has a bare rport without a value, which the text field could not tell from an absent
  // one; the flag does.
  EXPECT_TRUE(m->viaView(2)->hasRport);
  EXPECT_EQ(str(m->viaView(2)->branch.str()), "z9hG4bKc");
  // Three values mean indexes 0 to 2, so 3 gives null and not an empty view.
  EXPECT_FALSE(m->viaView(3));
  EXPECT_EQ(str(m->getTopViaBranch()), "z9hG4bKa");

  ASSERT_TRUE(m->fromView());
  // The view leaves the backslashes of the quoted string in place. Uri::getDisplayName(), used in
  // the row table, removes them, so the two texts must not be compared directly.
  EXPECT_EQ(str(m->fromView()->displayName.str()), "A \\\"B\\\"");
  EXPECT_EQ(str(m->fromView()->user.str()), "alice");
  EXPECT_EQ(str(m->fromView()->tag.str()), "ft");
  ASSERT_TRUE(m->toView());
  EXPECT_EQ(str(m->toView()->host.str()), "biloxi.example.com");
  EXPECT_EQ(str(m->toView()->tag.str()), "tt");  // unbracketed: a header parameter
  // The counterpart of the tag check above: the tag must not turn up among the URI's parameters as
  // well.
  EXPECT_TRUE(m->toView()->uriParameters.isEmpty());

  ASSERT_TRUE(m->contactView(0));
  // Host and port are also read from a URI that is not SIP, here http with port 8080.
  EXPECT_EQ(str(m->contactView(0)->host.str()), "example.com");
  EXPECT_EQ(m->contactView(0)->port, 8080);
  SIP::TextView expires;
  // Parameter names are found whatever their case: the message says "expires" and the search
  // "EXPIRES".
  ASSERT_TRUE(m->contactView(0)->parameters.find("EXPIRES", expires));
  // The quotes around "60" in the message are not part of the value handed out.
  EXPECT_EQ(str(expires.str()), "60");
  ASSERT_TRUE(m->contactView(1));
  // A tel URI has no host, so its number appears as the user, with the leading plus.
  EXPECT_EQ(str(m->contactView(1)->user.str()), "+15551234");

  ASSERT_TRUE(m->recordRouteView(1));
  // Index 1 is the second address of a single comma-joined line, so the views count values just as
  // getHeader does.
  EXPECT_EQ(str(m->recordRouteView(1)->host.str()), "p2.example.com");
  EXPECT_EQ(m->recordRouteView(1)->port, 5080);
  EXPECT_EQ(str(m->recordRouteView(1)->uriParameters.str()), "lr");
  // No Route header was sent; a neighbouring Record-Route must not be taken for one.
  EXPECT_FALSE(m->routeView(0));

  ASSERT_TRUE(m->cseqView());
  // The extra blanks before the number and before the method are skipped.
  EXPECT_EQ(m->cseqView()->number, 4711u);
  EXPECT_EQ(m->cseqView()->methodCode, SIP::Method::INVITE);
  ASSERT_TRUE(m->contentTypeView());
  // type holds the complete "application/sdp" and subType just the part after the slash; the
  // charset parameter belongs to neither.
  EXPECT_EQ(str(m->contentTypeView()->type.str()), "application/sdp");
  EXPECT_EQ(str(m->contentTypeView()->subType.str()), "sdp");

  // A changed value is read again.
  m->setHeader("CSeq", aString("12 BYE"));
  // The view is fetched again after setHeader; a result remembered from the first read would still
  // say 4711 INVITE.
  ASSERT_TRUE(m->cseqView());
  EXPECT_EQ(m->cseqView()->number, 12u);
  EXPECT_EQ(m->cseqView()->methodCode, SIP::Method::BYE);
  m->setHeader("CSeq", aString("x BYE"));
  // A value that does not parse gives null, not the earlier 12 BYE.
  EXPECT_FALSE(m->cseqView());
  // A copy reads its own values.
  MessagePtr copy = MessagePtr::clone(m);
  m->setHeader("To", aString("<sip:x@y>"));
  // The original's To was replaced after cloning, so a copy that shared values or views with it
  // would have lost the tag here.
  EXPECT_EQ(str(copy->toView()->tag.str()), "tt");
  EXPECT_TRUE(m->toView()->tag.isEmpty());
}

// Feeds the view parsers directly, without a message around them, so each refusal comes from the
// value itself.
TEST_F(MessageConformance, TypedViewsRefuseMalformedValues) {
  // Plain C strings are enough, as none of the values holds a NUL; the length is taken with
  // strlen.
  struct Case {
    const char* field;
    const char* value;
  } vias[] = {{"no version", "SIP/UDP h;branch=1"}, {"other version", "SIP/3.0/UDP h"},
              {"port out of range", "SIP/2.0/UDP h:70000"}, {"no host", "SIP/2.0/UDP ;branch=1"},
              {"junk after host", "SIP/2.0/UDP h junk"}};
  // The port row uses 70000, above the 65535 a port can be; accepting it into 16 bits would wrap
  // it to 4464.
  for (const Case& c : vias) {
    SIP::ViaView v;
    EXPECT_FALSE(v.parse(c.value, int(std::strlen(c.value)))) << c.field;
  }
  // The last row differs from a good address just by the word after the bracket, where nothing but
  // parameters may follow.
  Case addresses[] = {{"unterminated display name", "\"A <sip:a@b>"},
                      {"no closing bracket", "<sip:a@b"},
                      {"no scheme", "<a@b>"},
                      {"junk after bracket", "<sip:a@b> junk"}};
  for (const Case& c : addresses) {
    SIP::AddressView v;
    EXPECT_FALSE(v.parse(c.value, int(std::strlen(c.value)))) << c.field;
  }
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold; without
  // a range check it would wrap to 0.
  Case cseqs[] = {{"no method", "12"}, {"no number", "INVITE"}, {"too large", "4294967296 INVITE"},
                  {"trailing junk", "1 INVITE x"}};
  for (const Case& c : cseqs) {
    SIP::CSeqView v;
    EXPECT_FALSE(v.parse(c.value, int(std::strlen(c.value)))) << c.field;
  }
}

// The inputs may be accepted or refused; the one rule tested is that an accepted message prints to
// text the parser accepts again.
TEST_F(MessageConformance, WhatIsWrittenReadsBack) {
  // Found by fuzzing: a header line starting with a tab right after the
  // start line was kept as a header whose name began with the tab.
  const std::string inputs[] = {
      std::string(
      "\x53\x49\x50\x2f\x32\x2e\x30\x20\x21\x0d\x0a\x09\x7b\x3a\x3f\x25\x2c\x7b\x3a\x0a\x09\xd0\x3e\x3e"
      "\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3e\x3c\x09"
      "\xd0\x0a\x09\xd0\x3a\x0a\x74\x3a\x67\x95\x3d\x3a\x4d\xff\xff\x3a\x00\x00\x00\x0a\x0a\x2c\x7b\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\x3a\x0a\x09\xd0\x3a\x2c\x7b\x3a\x0a\x09\xd0\x0a\x09\xd0\x3a\x0a\x74\x3a\x67"
      "\x95\x3d\x3a\x4d\xff\xff\x3a\x00\x00\x00\x0a\x0a\xff\xff\x28\x32\x0d\xff",
          138),
  };
  // And a comma list with an empty element in a header that needs a value.
  const std::string more[] = {std::string(
          "\x53\x49\x50\x2f\x32\x2e\x30\x20\x49\x5b\x21\x53\xad\xb6\xaf\xd1\x32\x2e\x30\x20\x21\xd0\x3a\x0a"
          "\x54\xff\xff\xff\xff\x3f\xff\x3a\x0d\xae\x29\x3a\x06\x43\xff\xff\xff\xff\xff\x0a\x76\x3a\xca\xca"
          "\xca\xca\xca\xca\x36\x35\x35\x32\x35\x65\x50\x12\x00\xd0\x60\xca\xca\xca\xca\xca\xca\xca\xca\xca"
          "\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca\xca"
          "\x03\x60\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
          "\xff\x53\x49\x50\x2f\x32\x2e\x74\x68\xca\xca\xca\xca\x20\x20\x20\x20\x20\x20\x20\x20\x73\x6d\x69"
          "\x6c\x20\x20\x20\x20\x20\x3b\x38\x38\x38\x38\x38\x38\x30\x30\xff\x3a\x00\x2a\x2a\x2a\x25\x00\x2c"
          "\x0a\x0a\xc0\xff\x28\x98\x98\x33",
      176)};
  // The explicit size is needed in all three arrays, because a zero byte would end the string
  // early and drop the rest of the input.
  const std::string tabs[] = {std::string(
          "\x53\x49\x50\x2f\x32\x2e\x30\x20\x49\x5b\x21\xf7\x53\xad\xb6\xff\xff\xff\xff\xff\xff\x0a\x76\x3a"
          "\xff\x2c\x2c\x2c\x2c\xfb\xfb\xfb\xfb\xfb\xfb\xfb\xfb\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x3a"
          "\x2c\x2c\x2c\x2c\x2c\x2c\x2c\x09\x09\x09\x2c\x2d\x21\x0a\x0a\x0a\x09\xd0\x3a\x7b\x3a\x0a\x09\xd0"
          "\x0a\x09\xd0\x3a\x00\x2a\x2a\x2a\x25\x00\x00\x0a\x0a\xff\xff\x28\x98\x98\x31",
      91)};
  for (const std::string& text : {inputs[0], more[0], tabs[0]}) {
    MessagePtr m = parsed(text);
    // Refusal is a good outcome for these bytes, so the input is passed over and the test stays
    // green.
    if (m.isNull()) continue;
    aString out;
    m->toString(out);
    // Just acceptance is checked, not equality of fields, which the row table covers.
    EXPECT_FALSE(MessagePtr(out.c_str(), out.getLength()).isNull()) << str(out);
  }
}
