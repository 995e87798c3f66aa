// The MSRP wire format: the exact bytes a message is written as, the stream
// split (every cut of a stream), the parser's acceptance and refusals, and
// the Byte-Range and Status values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPMessage.h"
#include "SAL/Log/Logger.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using SAL::aString;

// Each literal becomes one MsrpUri and the given order is kept. The order matters where a path has
// several URIs, since the last URI of a From-Path is taken as the own one.
SAL::Array<MsrpUri> path(std::initializer_list<const char*> uris) {
  SAL::Array<MsrpUri> out;
  for (const char* uri : uris) out.add(MsrpUri(uri));
  return out;
}

// The length is passed along with the pointer, so a body with a zero byte in it is compared whole
// and not cut at that byte.
std::string text(const MSRPMessage& message) {
  aString out;
  message.toString(out);
  return std::string(out.c_str(), size_t(out.getLength()));
}

const char kTo[] = "msrp://127.0.0.1:2855/s111111111111111;tcp";
const char kFrom[] = "msrp://127.0.0.1:2856/s222222222222222;tcp";

// Builds a SEND with fixed paths and a fixed Message-ID, so that tests differ only in range and
// body. from counts from 1 and the end is inclusive: from 1 with 10240 bytes gives 1-10240. An
// empty body gets end 0, because from + 0 - 1 would name a wrong end for any from but 1.
MSRPMessage chunk(uint64_t from, const std::string& body, uint64_t total) {
  MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
  send.setToPath(path({kTo}));
  send.setFromPath(path({kFrom}));
  send.setMessageId("0123456789abcdef01234567");
  send.setByteRange(MSRPByteRange(from, body.empty() ? 0 : from + body.size() - 1, total));
  send.setBody(aString(body.data(), int(body.size())));
  return send;
}

TEST(MsrpMessageWrite, AbcSendIsWrittenByteForByte) {
  MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
  // Set in another order than the one they are written in.
  send.setBody("abc");
  // Three bytes starting at 1 end at 3, which is also the total, so the message is complete and
  // the end line below carries '$'.
  send.setByteRange(MSRPByteRange(1, 3, 3));
  send.setHeader("Content-Type", "text/plain");
  send.setFromPath(path({kFrom}));
  send.setMessageId("00112233445566778899aabb");
  send.setToPath(path({kTo}));
  const std::string tid(send.getTransactionId().c_str());
  // The transaction id is generated by the constructor, so its form is checked here and its value
  // is then put into the expected bytes, where it must stand in both the start line and the end
  // line.
  ASSERT_EQ(24u, tid.size());
  EXPECT_EQ(tid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Whatever order the setters ran in, the paths come first and Content-Type last. The blank line
  // opens the body, and the line end before the seven dashes belongs to the end line, not to the
  // three bytes of the range.
  EXPECT_EQ("MSRP " + tid + " SEND\r\nTo-Path: " + kTo + "\r\nFrom-Path: " + kFrom +
                "\r\nMessage-ID: 00112233445566778899aabb\r\nByte-Range: 1-3/3\r\nContent-Type: text/plain\r\n\r\n"
                "abc\r\n-------" + tid + "$\r\n",
            text(send));
}

TEST(MsrpMessageWrite, ChunkHeadersFollowTheHeaderMapOrder) {
  MSRPMessage send = chunk(1, std::string(10240, 'x'), 52000);
  send.setSuccessReport(true);
  send.setFailureReport(MSRPMessage::FAILURE_REPORT_PARTIAL);
  send.setHeader("Content-Type", "image/jpeg");
  const std::string bytes = text(send);
  // The searches begin with the line end before the header, so they match a header name only at
  // the start of a line. The one for Content-Type also takes in the blank line, which makes it the
  // last header before the body.
  const size_t messageId = bytes.find("\r\nMessage-ID: ");
  const size_t failure = bytes.find("\r\nFailure-Report: partial\r\n");
  const size_t range = bytes.find("\r\nByte-Range: 1-10240/52000\r\n");
  const size_t success = bytes.find("\r\nSuccess-Report: yes\r\n");
  const size_t type = bytes.find("\r\nContent-Type: image/jpeg\r\n\r\n");
  ASSERT_NE(std::string::npos, messageId);
  EXPECT_LT(bytes.find("\r\nFrom-Path: "), messageId);
  EXPECT_LT(messageId, failure);
  EXPECT_LT(failure, range);
  EXPECT_LT(range, success);
  EXPECT_LT(success, type);
  // The message ends with flag, CR and LF, so the flag is the third byte from the end. It is '+'
  // because the range stops at 10240 of 52000.
  EXPECT_EQ('+', bytes[bytes.size() - 3]);
  // The default failure mode writes no header.
  send.setFailureReport(MSRPMessage::FAILURE_REPORT_YES);
  // The same message wrote "partial" a moment ago, so going back to the default has to remove the
  // header that was set, not merely skip adding one.
  EXPECT_EQ(std::string::npos, text(send).find("Failure-Report"));
}

TEST(MsrpMessageWrite, ContinuationFlagFollowsTheRange) {
  // The flag follows from comparing the end of the range with the total. 51201 + 800 - 1 is 52000,
  // the total, hence '$'; 10240 is short of 52000, hence '+'. The empty message has end 0 and
  // total 0, so it counts as complete too.
  struct Case {
    uint64_t from;
    size_t length;
    uint64_t total;
    int32_t flag;
  } cases[] = {
      {1, 10240, 52000, '+'},
      {51201, 800, 52000, '$'},
      {1, 5, 5, '$'},
      {1, 0, 0, '$'},
      // An unknown total keeps the flag the message had.
      {1, 10, MSRPByteRange::kUnknown, MSRPMessage::MSRP_FLAG_INVALID},
  };
  for (const Case& c : cases) {
    MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
    if (c.length) send.setBody(aString(std::string(c.length, 'y').c_str()));
    // For the empty case this is 1 + 0 - 1 = 0. The sum stays clear of unsigned wrap-around
    // because from is at least 1 in each row.
    send.setByteRange(MSRPByteRange(c.from, c.from + c.length - 1, c.total));
    EXPECT_EQ(c.flag, send.getContinuationFlag()) << c.from << " " << c.length << " " << c.total;
  }
  // An abort flag set by the sender is written as set.
  MSRPMessage abort = chunk(1, "abc", 100);
  // The flag is set after chunk() has set the range 1-3/100, which by itself gives '+'. Writing
  // must not work the flag out from the range again, or the abort would be lost.
  abort.setContinuationFlag(MSRPMessage::MSRP_FLAG_ABORTED);
  EXPECT_EQ('#', text(abort)[text(abort).size() - 3]);
}

TEST(MsrpMessageWrite, EmptySendAndSuccessReport) {
  MSRPMessage send(MSRPMessage::MSRP_METHOD_SEND);
  send.setToPath(path({kTo}));
  // A local path through a relay has the relay first and the own URI last.
  send.setFromPath(path({"msrp://relay.test:2855/r1;tcp", kFrom}));
  send.generateMessageId();
  send.setEmptySend();
  const std::string tid(send.getTransactionId().c_str());
  const std::string bytes = text(send);
  // Only the own (last) URI of the local path is written; no blank line.
  EXPECT_NE(std::string::npos, bytes.find(std::string("From-Path: ") + kFrom + "\r\n"));
  EXPECT_EQ(std::string::npos, bytes.find("relay.test"));
  EXPECT_NE(std::string::npos, bytes.find("\r\nByte-Range: 1-0/0\r\n-------" + tid + "$\r\n"));
  // The blank line announces a body, so a message without one goes from its last header straight
  // to the end line.
  EXPECT_EQ(std::string::npos, bytes.find("\r\n\r\n"));

  MSRPMessage report(MSRPMessage::MSRP_METHOD_REPORT);
  report.setToPath(path({kFrom}));
  report.setFromPath(path({kTo}));
  // The status becomes "000 200 OK" on the wire: the namespace 000, the code and the reason. The
  // expected text also shows that a REPORT without a body gets no blank line.
  report.setStatusOk();
  report.setMessageId("aaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string reportTid(report.getTransactionId().c_str());
  EXPECT_EQ("MSRP " + reportTid + " REPORT\r\nTo-Path: " + kFrom + "\r\nFrom-Path: " + kTo +
                "\r\nMessage-ID: aaaaaaaaaaaaaaaaaaaaaaaa\r\nStatus: 000 200 OK\r\n-------" + reportTid + "$\r\n",
            text(report));
}

TEST(MsrpMessageWrite, ResponseStartLine) {
  MSRPMessage ok(200, "OK");
  // A response has to carry the transaction id of the request it answers, so the id is set by hand
  // here in place of a generated one.
  ok.setTransactionId("a1b2c3");
  ok.setToPath(path({kFrom}));
  ok.setFromPath(path({kTo}));
  EXPECT_EQ(std::string("MSRP a1b2c3 200 OK\r\nTo-Path: ") + kFrom + "\r\nFrom-Path: " + kTo + "\r\n-------a1b2c3$\r\n",
            text(ok));

  // The capture is opened before the message is built, so it sees the warning whichever of the
  // next calls logs it.
  testsupport::LogCapture log("sip.msrpmessage3");
  MSRPMessage bare(413, "");
  bare.setTransactionId("t9");
  // The space after the code is written even when the reason is empty.
  EXPECT_EQ("MSRP t9 413 ", std::string(bare.getStartLine().c_str()));
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "SIP::MSRPMessage::updateRequestLine: Status reason is empty"));
}

// ---- stream split ------------------------------------------------------------------------

const std::string kSendA1 =
    "MSRP a1 SEND\r\nTo-Path: msrp://127.0.0.1:1/x;tcp\r\nFrom-Path: msrp://127.0.0.1:2/y;tcp\r\n"
    "Message-ID: m1\r\nByte-Range: 1-5/5\r\nContent-Type: text/plain\r\n\r\nhello\r\n-------a1$";

// A whole SEND with one body, as a peer writes it.
std::string msrpFrame(const std::string& tid, const std::string& body) {
  // The range covers the whole body, so '$' is the matching flag. Unlike kSendA1, which stops at
  // its flag, this frame ends with CR LF, which puts the flag at size - 3.
  return "MSRP " + tid + " SEND\r\nTo-Path: msrp://127.0.0.1:1/x;tcp\r\nFrom-Path: msrp://127.0.0.1:2/y;tcp\r\n"
         "Message-ID: m1\r\nByte-Range: 1-" + std::to_string(body.size()) + "/" + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n-------" + tid + "$\r\n";
}

TEST(MsrpMessageSplit, CompleteMessageWithItsLineEnds) {
  const std::string stream = "\r\n" + kSendA1 + "\r\n\r\nMSRP b2 SE";
  // The line ends around a message are counted with it: 2 bytes before it and 4 after it. The
  // position returned is therefore exactly where "MSRP b2" begins, and the caller can drop that
  // many bytes and ask again.
  const int whole = int(2 + kSendA1.size() + 4);
  // Starts as true so that the check below proves the call clears it.
  bool corrupt = true;
  EXPECT_EQ(whole, MSRPMessage::getNextMessagePos(stream.data(), int(stream.size()), &corrupt));
  EXPECT_FALSE(corrupt);
  // Cut right after the marker (before the flag): incomplete.
  const size_t marker = stream.find("-------a1") + 9;
  // The marker is seven dashes and the two characters of "a1", 9 bytes in all. Without the byte
  // after it the splitter cannot tell which flag it is, so it has to wait for more.
  EXPECT_EQ(0, MSRPMessage::getNextMessagePos(stream.data(), int(marker), &corrupt));
  EXPECT_FALSE(corrupt);
  // Cut anywhere before the end line: incomplete, never corrupt.
  for (size_t cut = 0; cut < marker; ++cut) {
    EXPECT_EQ(0, MSRPMessage::getNextMessagePos(stream.data(), int(cut), &corrupt)) << cut;
    EXPECT_FALSE(corrupt) << cut;
  }
  // Cut after the flag: the message ends there.
  EXPECT_EQ(int(marker + 1), MSRPMessage::getNextMessagePos(stream.data(), int(marker + 1)));
}

TEST(MsrpMessageSplit, InvalidFlagAndForeignBytesAreCorrupt) {
  testsupport::LogCapture log("sip.msrpmessage3");
  std::string badFlag = kSendA1;
  badFlag.back() = 'x';
  bool corrupt = false;
  // 0 is also the answer for a message that is still incomplete, so only the corrupt output tells
  // the caller to give up instead of reading on. The marker here stands at the start of a line,
  // where a wrong flag cannot be body text.
  EXPECT_EQ(0, MSRPMessage::getNextMessagePos(badFlag.data(), int(badFlag.size()), &corrupt));
  EXPECT_TRUE(corrupt);
  EXPECT_TRUE(log->contains(SAL::LOG_DEBUG, "getNextMessagePos: Invalid continuation flag 'x'"));

  struct Case {
    std::string bytes;
    bool corrupt;
  } heads[] = {
      {"GET / HTTP/1.1\r\n", true}, {"\r\n\r\nmsrp a1 SEND", true}, {"\x16\x03\x01", true},
      {"MSR", false},              {"\r\nMS", false},               {"", false},
  };
  // A head is refused as soon as a byte differs from "MSRP", which is case-sensitive, and accepted
  // as incomplete while it is still a prefix of it. corrupt is not reset between rows, so "MSR"
  // coming after a corrupt row also shows that the call clears it.
  for (const Case& c : heads) {
    EXPECT_EQ(0, MSRPMessage::getNextMessagePos(c.bytes.data(), int(c.bytes.size()), &corrupt)) << c.bytes;
    EXPECT_EQ(c.corrupt, corrupt) << c.bytes;
  }
}

TEST(MsrpMessageSplit, BodyTextLikeAnEndLineIsBody) {
  // A sender keeps only "-------<tid>" with a flag out of its body: the
  // marker followed by other bytes inside a line is text the peer sent.
  const std::string tid = "a1b2c3d4";
  // In each body the marker stands in the middle of a line and is followed by a byte that is no
  // flag. The second has it twice, and the third has it right before the real end line, so the
  // search must go on after a false match.
  const std::string bodies[] = {
      "see -------" + tid + "x in the text",
      "dashes:-------" + tid + "- and again -------" + tid + "0\r\nand more",
      "ends with -------" + tid + "ab",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const std::string frame = msrpFrame(tid, body);
    const std::string stream = frame + "MSRP b2 SE";
    bool corrupt = true;
    EXPECT_EQ(int(frame.size()), MSRPMessage::getNextMessagePos(stream.data(), int(stream.size()), &corrupt));
    EXPECT_FALSE(corrupt);
    // Cut anywhere before the end line's flag: incomplete, never corrupt.
    const size_t flag = frame.size() - 3;
    // A cut equal to flag still leaves the flag out, since the byte at that index is the first one
    // not passed. Some cuts fall right behind a marker in the body, where the next byte is not
    // known yet.
    for (size_t cut = 0; cut <= flag; ++cut) {
      EXPECT_EQ(0, MSRPMessage::getNextMessagePos(stream.data(), int(cut), &corrupt)) << cut;
      EXPECT_FALSE(corrupt) << cut;
    }
    // The parser finds the end of the body by itself, so it must agree with the splitter on which
    // marker is the real one.
    MSRPMessage parsed;
    ASSERT_TRUE(parsed.parse(frame.data(), int(frame.size())));
    EXPECT_EQ(body, std::string(parsed.getBody().c_str(), size_t(parsed.getBody().getLength())));
    EXPECT_EQ('$', parsed.getContinuationFlag());
  }
}

TEST(MsrpMessageSplit, EmptyTransactionIdWithoutMarker) {
  testsupport::LogCapture log("sip.msrpmessage3");
  // Two spaces in a row mean an empty transaction id. As long as the start line has no line end,
  // more bytes may follow and the answer is to wait.
  const std::string noLineEnd = "MSRP  SEND";
  EXPECT_EQ(0, MSRPMessage::getNextMessagePos(noLineEnd.data(), int(noLineEnd.size())));
  const std::string lineEnded = "MSRP  SEND\r\nTo-Path: x\r\n";
  // The start line is now complete and has no id to build an end marker from, so waiting would not
  // help. Without the corrupt argument the failure is told by the return value.
  EXPECT_EQ(MSRPMessage::kStreamCorrupt, MSRPMessage::getNextMessagePos(lineEnded.data(), int(lineEnded.size())));
  EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "Missing transaction identifier, this is unusual"));
}

// ---- parsing -----------------------------------------------------------------------------

TEST(MsrpMessageParse, WrittenMessagesParseBack) {
  // The length 17 is given because the body holds a zero byte after its first 12 bytes, and a
  // plain literal would stop there. The line end followed by a dash checks that only the full
  // marker ends a body. The range becomes 10241-10257/52000.
  MSRPMessage send = chunk(10241, std::string("body\r\n-with-\0zero", 17), 52000);
  send.setHeader("Content-Type", "image/jpeg");
  send.setSuccessReport(true);
  const std::string bytes = text(send);
  MSRPMessage parsed;
  ASSERT_TRUE(parsed.parse(bytes.data(), int(bytes.size())));
  EXPECT_EQ(MSRPMessage::MSRP_METHOD_SEND, parsed.getMethod());
  EXPECT_EQ(send.getTransactionId(), parsed.getTransactionId());
  EXPECT_EQ(send.getMessageId(), parsed.getMessageId());
  EXPECT_EQ(send.getByteRange(), parsed.getByteRange());
  EXPECT_EQ('+', parsed.getContinuationFlag());
  EXPECT_EQ(std::string("body\r\n-with-\0zero", 17), std::string(parsed.getBody().c_str(), 17));
  EXPECT_EQ(17, parsed.getBody().getLength());
  EXPECT_EQ("image/jpeg", std::string(parsed.getHeader("Content-Type").c_str()));
  EXPECT_TRUE(parsed.getSuccessReport());
  ASSERT_EQ(1, parsed.getToPath().size());
  EXPECT_EQ(kTo, std::string(parsed.getToPath()[0].getUriText().c_str()));
  // Written again, the bytes are the same.
  EXPECT_EQ(bytes, text(parsed));

  // Without body: no blank line, and an empty body after parsing.
  MSRPMessage empty = chunk(1, "", 0);
  const std::string emptyBytes = text(empty);
  MSRPMessage emptyParsed;
  ASSERT_TRUE(emptyParsed.parse(emptyBytes.data(), int(emptyBytes.size())));
  EXPECT_TRUE(emptyParsed.getBody().isEmpty());
  EXPECT_EQ(MSRPByteRange(1, 0, 0), emptyParsed.getByteRange());
  EXPECT_EQ(emptyBytes, text(emptyParsed));

  MSRPMessage response;
  const std::string ok = "MSRP a1 200 OK\r\nTo-Path: msrp://h:1/a;tcp\r\nFrom-Path: msrp://h:2/b;tcp\r\n-------a1$\r\n";
  ASSERT_TRUE(response.parse(ok.data(), int(ok.size())));
  EXPECT_TRUE(response.isResponse());
  EXPECT_EQ(200, response.getStatusCode());
  EXPECT_EQ("OK", std::string(response.getStatusReason().c_str()));
}

TEST(MsrpMessageParse, PathsReportHeadersAndRefusals) {
  const std::string start = "MSRP t1 SEND\r\n";
  // Wraps the headers in a matching start and end line with no blank line, so each case is a SEND
  // without a body and only the headers decide the result.
  auto parse = [&](const std::string& headers, MSRPMessage& out) {
    const std::string bytes = start + headers + "-------t1$\r\n";
    return out.parse(bytes.data(), int(bytes.size()));
  };
  MSRPMessage m;
  // The sip URI in the To-Path is left out and does not make the parse fail; only the msrp URI
  // stays in the path.
  ASSERT_TRUE(parse("To-Path: sip:bob@example.com msrp://h:1/a;tcp\r\nFrom-Path: msrp://h:2/b;tcp\r\n", m));
  ASSERT_EQ(1, m.getToPath().size());
  EXPECT_EQ("msrp://h:1/a;tcp", std::string(m.getToPath()[0].getUriText().c_str()));

  testsupport::LogCapture simple("sip.simplemessage");
  // A message without a From-Path is refused.
  EXPECT_FALSE(parse("To-Path: msrp://h:1/a;tcp\r\n", m));

  // The values are read without regard to case, and an unknown Failure-Report value counts as the
  // default, yes. All rows are parsed into the same m, so a value left over from the row before
  // would show: "sometimes" comes after "partial" and must still give yes.
  struct Case {
    const char* headers;
    bool success;
    int32_t failure;
  } reports[] = {
      {"Success-Report: YES\r\nFailure-Report: no\r\n", true, MSRPMessage::FAILURE_REPORT_NO},
      {"Success-Report: no\r\nFailure-Report: partial\r\n", false, MSRPMessage::FAILURE_REPORT_PARTIAL},
      {"Failure-Report: sometimes\r\n", false, MSRPMessage::FAILURE_REPORT_YES},
      {"", false, MSRPMessage::FAILURE_REPORT_YES},
  };
  for (const Case& c : reports) {
    ASSERT_TRUE(parse(std::string("To-Path: msrp://h:1/a;tcp\r\nFrom-Path: msrp://h:2/b;tcp\r\n") + c.headers, m));
    EXPECT_EQ(c.success, m.getSuccessReport()) << c.headers;
    EXPECT_EQ(c.failure, m.getFailureReport()) << c.headers;
  }

  testsupport::LogCapture log("sip.msrpmessage3");
  const std::string notNumber =
      "MSRP a1 abc\r\nTo-Path: msrp://h:1/a;tcp\r\nFrom-Path: msrp://h:2/b;tcp\r\n-------a1$\r\n";
  // The third word of the start line is either a number, which makes a response, or a known
  // method; "abc" is neither.
  EXPECT_FALSE(m.parse(notNumber.data(), int(notNumber.size())));
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "parse: Invalid MSRP method abc"));
  // A REPORT needs a Status.
  const std::string report = "MSRP a1 REPORT\r\nTo-Path: msrp://h:1/a;tcp\r\nFrom-Path: msrp://h:2/b;tcp\r\n-------a1$\r\n";
  EXPECT_FALSE(m.parse(report.data(), int(report.size())));
  const std::string noTid = "MSRP  SEND\r\nTo-Path: msrp://h:1/a;tcp\r\nFrom-Path: msrp://h:2/b;tcp\r\n-------$\r\n";
  // The end line "-------$" does fit an empty id, yet the message is refused, because the id
  // itself is required.
  EXPECT_FALSE(m.parse(noTid.data(), int(noTid.size())));
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Missing transaction identifier"));
}

TEST(MsrpMessageValues, ByteRangeText) {
  const uint64_t U = MSRPByteRange::kUnknown;
  // Positions count from 1, so 0 is refused as a start, and '*' stands for an unknown end or
  // total. The values around 4294967297, one above 2^32, need 64 bits. The twenty nines exceed
  // even 64 bits and must be refused, not wrapped around.
  struct Case {
    const char* text;
    bool ok;
    MSRPByteRange range;
  } cases[] = {
      {"1-10240/52000", true, {1, 10240, 52000}},
      {"1-*/*", true, {1, U, U}},
      {"10241-*/52000", true, {10241, U, 52000}},
      {"1-0/0", true, {1, 0, 0}},
      {"4294967297-4294967300/8589934592", true, {4294967297ull, 4294967300ull, 8589934592ull}},
      {"0-1/1", false, {}},
      {"1-2", false, {}},
      {"x-2/3", false, {}},
      {"1-3/3x", false, {}},
      {"99999999999999999999-1/2", false, {}},
      {"-1-2/3", false, {}},
  };
  for (const Case& c : cases) {
    // Starts with values that no row expects, so a refused text must be seen to put the range back
    // to its default and not leave old or half-read numbers in it.
    MSRPByteRange range(7, 8, 9);
    EXPECT_EQ(c.ok, range.parse(c.text)) << c.text;
    EXPECT_EQ(c.range, range) << c.text;
    if (c.ok) EXPECT_EQ(c.text, std::string(range.toString().c_str()));
  }
}

TEST(MsrpMessageValues, StatusText) {
  // The namespace must be three digits, and a code that is not three digits ending at a space or
  // the end of the text leaves 0. A code can be read and the status still be invalid, as with
  // namespace 001, code 199, or 200 without a reason; 486 is valid without one. Callers therefore
  // need isValid() and not just the code.
  struct Case {
    const char* text;
    int32_t code;
    bool valid;
  } cases[] = {
      {"000 200 OK", 200, true},       {"000 413 Message too large", 413, true}, {"000 200", 200, false},
      {"00 200 OK", 0, false},         {"001 200 OK", 200, false},              {"000 199 x", 199, false},
      {"000 2000 OK", 0, false},       {"000 486", 486, false},                 {"000 200x", 0, false},
      {"000 200 ", 200, false},
  };
  for (const Case& c : cases) {
    MSRPStatus status;
    status.parse(c.text);
    EXPECT_EQ(c.code, status.code) << c.text;
    EXPECT_EQ(c.valid, status.isValid()) << c.text;
  }
  EXPECT_EQ("000 200 OK", std::string(MSRPStatus(200, "OK").toString().c_str()));
}

}  // namespace
