/*
 * Checks how a CPIM message is read and written: wrapper headers, a blank line, then a body that
 * is itself a message with its own headers. Each reading test first parses the whole text and then
 * asks for the inner message. The two steps can fail separately, and faults in the inner part show
 * up only in the second.
 */
#include "SIP/Types/CpimMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "SIP/Types/SipMessage.h"

using SIP::CPIMMessage;
using SIP::SimpleMessage;

namespace {
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
}  // namespace

TEST(CPIMMessage, ParsesWrapperAndInnerMessage) {
  const std::string text =
      "From: <sip:alice@example.com>\r\n"
      "To: <sip:bob@example.com>\r\n"
      "DateTime: 2024-01-01T10:00:00.000Z\r\n"
      "NS: imdn <urn:ietf:params:imdn>\r\n"
      "\r\n"
      "Content-Type: text/plain;charset=UTF-8\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "Hello";
  CPIMMessage cpim;
  ASSERT_TRUE(cpim.parse(text.data(), int(text.size())));
  EXPECT_FALSE(cpim.hasStartLine());
  EXPECT_EQ(str(cpim.getFrom()), "<sip:alice@example.com>");
  EXPECT_EQ(str(cpim.getTo()), "<sip:bob@example.com>");
  SimpleMessage inner;
  ASSERT_TRUE(cpim.getInnerMessage(inner));
  EXPECT_EQ(str(inner.getDecodedBody()), "Hello");
  EXPECT_TRUE(inner.getContentType().isType("text/plain"));
}

TEST(CPIMMessage, WritesNoLengthWithoutContentType) {
  CPIMMessage cpim;
  cpim.setFrom("<sip:a@b>");
  cpim.setHeader("Content-Length", "12");
  aString out;
  cpim.toString(out);
  // Writing without a Content-Type drops Content-Length from the object as well as from the
  // output.
  EXPECT_EQ(str(out), "From: <sip:a@b>\r\n\r\n");
  EXPECT_FALSE(cpim.hasHeader("Content-Length"));  // the removal stays
  cpim.setHeader("Content-Type", "message/imdn+xml");
  cpim.setHeader("Content-Length", "0");
  cpim.toString(out);
  // With a Content-Type present, the length header is written.
  EXPECT_NE(str(out).find("Content-Length: 0"), std::string::npos);

  // Copies keep the CPIM writer (as in queued chat messages).
  CPIMMessage plain;
  plain.setHeader("Content-Length", "3");
  CPIMMessage copy(plain);
  // A copy that fell back to the base class's writer would print the length here.
  copy.toString(out);
  EXPECT_EQ(str(out), "\r\n");
  const SimpleMessage& base = copy;
  base.toString(out);  // the virtual writer, through the base
  EXPECT_EQ(str(out), "\r\n");
}

TEST(CPIMMessage, MultipartInnerTakesTheFirstPart) {
  const std::string text =
      "From: <sip:a@b>\r\n"
      "\r\n"
      "Content-Type: multipart/mixed;boundary=\"zz\"\r\n"
      "\r\n"
      "--zz\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "first\r\n"
      "--zz\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "PNG\r\n"
      "--zz--\r\n";
  CPIMMessage cpim;
  ASSERT_TRUE(cpim.parse(aString(text.data(), int(text.size()))));
  SimpleMessage inner;
  ASSERT_TRUE(cpim.getInnerMessage(inner));
  EXPECT_EQ(str(inner.getHeader("Content-Type")), "text/plain");
  EXPECT_EQ(str(inner.getDecodedBody()), "first");
  // The first part had no Content-Length; it is set from the 5 bytes of its body.
  EXPECT_EQ(str(inner.getHeader("Content-Length")), "5");

  CPIMMessage empty;
  // The closing delimiter comes at once, so there is no part to take.
  ASSERT_TRUE(empty.parse(std::string("A: b\r\n\r\nContent-Type: multipart/mixed;boundary=q\r\n\r\n--q--\r\n").c_str(), -1));
  EXPECT_FALSE(empty.getInnerMessage(inner));
  CPIMMessage broken;
  // The wrapper is well formed and parses, but its inner "X" line has no colon, so only the inner
  // message fails.
  ASSERT_TRUE(broken.parse("A: b\r\n\r\nX\r\n\r\n", -1));
  EXPECT_FALSE(broken.getInnerMessage(inner));
}
