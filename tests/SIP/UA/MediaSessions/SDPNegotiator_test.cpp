// The SDP negotiator: one format per media line in the peer's order,
// numbered as the peer does, MaxBR lowered, and the recorded results.
#include <gtest/gtest.h>

#include <string>

#include "SIP/UA/MediaSessions/SDPNegotiator.h"

namespace {

using namespace SIP;
using SAL::aString;

// A failed parse is reported with its text but does not stop the caller, since EXPECT is non-fatal
// and gtest's ASSERT cannot be used in a function that returns a value.
SDP parse(const std::string& text) {
  SDP sdp;
  EXPECT_TRUE(sdp.Parse(text.c_str())) << text;
  return sdp;
}

// The same 200 response carries the peer's offer in initResponse and its answer in
// negotiateSDPResponse; what differs is the call it is handed to.
MessagePtr withBody(const std::string& body) {
  MessagePtr message = MessagePtr::createResponse(200);
  message->setHeader("Content-Type", "application/sdp");
  message->setBody(aString(body.c_str()));
  return message;
}

// The two heads differ in origin, address and session name, so a test can tell from the name which
// side's session lines ended up in an answer.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=ours\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n";
const std::string kPeerHead = "v=0\r\no=- 2 2 IN IP4 10.0.0.2\r\ns=theirs\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n";

TEST(SDPNegotiator, IncomingOfferTakesThePeersFirstCommonFormatUnderItsNumber) {
  SDPNegotiator negotiator;
  // The peer puts H263-1998 before H264, while our description below has them the other way round,
  // so the chosen format shows whose order counts.
  ASSERT_TRUE(negotiator.initResponse(withBody(
      kPeerHead + "m=video 5000 RTP/AVP 97 96\r\na=rtpmap:97 H263-1998/90000\r\na=rtpmap:96 H264/90000\r\n"
                  "a=fmtp:96 profile-level-id=42e00a; MaxBR=1000\r\n"
                  "m=text 5002 RTP/AVP 98\r\na=rtpmap:98 t140/1000\r\n"
                  "m=video 5004 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\n")));
  EXPECT_TRUE(negotiator.isIncoming());
  // Only our first video line has a ptime, and our second numbers H264 as 99 where the peer says
  // 100.
  const SDP ours = parse(kHead +
                         "m=video 6000 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e00a; MaxBR=2000\r\n"
                         "a=rtpmap:97 H263-1998/90000\r\na=ptime:20\r\n"
                         "m=video 6002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n");
  ASSERT_TRUE(negotiator.negotiateSDPOffer(ours));
  const SDP& answer = negotiator.getAnswerSDP();
  // The text line has no counterpart of ours; the two video lines pair in order.
  ASSERT_EQ(2, answer.getMediaCount());
  EXPECT_EQ(aString("theirs"), answer.getSessionName());
  const SDPMediaDescription& first = answer.getMediaAt(0);
  ASSERT_EQ(1, first.getFormatCount());
  // Both 97 and 96 are common to the two sides; 97 wins as the peer's first, although we list 96
  // first.
  EXPECT_EQ(97, first.getPayloadTypeAt(0));
  EXPECT_EQ(aString("H263-1998/90000"), aString(first.getFormatName(97)));
  aString ptime;
  // The peer sent no ptime, so this one was carried over from our line.
  EXPECT_TRUE(first.getAttribute("ptime", ptime));
  const SDPMediaDescription& second = answer.getMediaAt(1);
  // The number is the peer's 100 instead of our 99, but the port is our own 6002.
  EXPECT_EQ(100, second.getPayloadTypeAt(0));
  EXPECT_EQ(6002, second.getPort());

  // The index counts lines of the given type, not all lines: video 1 is the peer's third line. An
  // index past the last pair, or a type without a pair such as text, gives -1.
  EXPECT_EQ(97, negotiator.getRemotePayloadType("video", 0));
  EXPECT_EQ(100, negotiator.getRemotePayloadType("video", 1));
  EXPECT_EQ(-1, negotiator.getRemotePayloadType("video", 2));
  EXPECT_EQ(-1, negotiator.getRemotePayloadType("text", 0));
  EXPECT_EQ(97, negotiator.getLocalPayloadType("video", 0));
  // A payload type of -1 asks for the first video line's format, while 100 is found on the second
  // line. A type with no line gives a null pointer.
  EXPECT_STREQ("H263-1998/90000", negotiator.getRemoteEncodingName("video", -1));
  EXPECT_STREQ("H264/90000", negotiator.getRemoteEncodingName("video", 100));
  EXPECT_EQ(nullptr, negotiator.getRemoteEncodingName("audio", -1));
  EXPECT_EQ(97, negotiator.getOfferVideoPayloadType(0));
  EXPECT_EQ(-1, negotiator.getOfferVideoPayloadType(5));
  // An outgoing question on an incoming negotiation is refused.
  EXPECT_FALSE(negotiator.negotiateSDPResponse(withBody(kPeerHead)));
}

TEST(SDPNegotiator, MaxBRIsLoweredToThePeersSmallerValueOnly) {
  const struct {
    int peer;
    const char* expected;
  } cases[] = {{1000, "MaxBR=1000"}, {3000, "MaxBR=2000"}};
  // Our MaxBR is 2000 in both rounds: a peer's 1000 lowers it to 1000, a peer's 3000 leaves it at
  // 2000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    SDPNegotiator negotiator;
    ASSERT_TRUE(negotiator.initResponse(withBody(
        kPeerHead + "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e00a; MaxBR=" +
        std::to_string(c.peer) + "\r\n")));
    ASSERT_TRUE(negotiator.negotiateSDPOffer(parse(
        kHead + "m=video 6000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e00a; MaxBR=2000\r\n")));
    SAL::Array<SDPAttribute> attributes;
    ASSERT_TRUE(negotiator.getAnswerAttributes("video", 96, attributes));
    // Counting the fmtp lines keeps the loop from passing when there is none, and catches one left
    // over beside the adjusted one.
    int fmtps = 0;
    for (int i = 0; i < attributes.size(); ++i) {
      if (attributes[i].getName() != "fmtp") continue;
      ++fmtps;
      EXPECT_NE(std::string(attributes[i].getValue().c_str()).find(c.expected), std::string::npos)
          << attributes[i].getValue().c_str();
    }
    EXPECT_EQ(1, fmtps);
    EXPECT_EQ(96, negotiator.getLocalPayloadType("video", 0));
  }
}

TEST(SDPNegotiator, FailuresAndTheComparisonOfResults) {
  SDPNegotiator a, b;
  MessagePtr empty = MessagePtr::createResponse(200);
  // A message without a body is refused, and the same object can still start an offer afterwards.
  EXPECT_FALSE(a.initResponse(empty));
  ASSERT_TRUE(a.initOffer(parse(kHead + "m=audio 6000 RTP/AVP 0\r\n")));
  // We offered only format 0 and the peer answers with 8, so nothing is common and the negotiation
  // fails.
  EXPECT_FALSE(a.negotiateSDPResponse(withBody(kPeerHead + "m=audio 5000 RTP/AVP 8\r\n")));
  ASSERT_TRUE(b.initOffer(parse(kHead + "m=audio 6000 RTP/AVP 0 8\r\n")));
  ASSERT_TRUE(b.negotiateSDPResponse(withBody(kPeerHead + "m=audio 5000 RTP/AVP 8\r\n")));
  // One side failed and the other settled on 8, so the results differ.
  EXPECT_FALSE(a.isSameResult(&b));
  EXPECT_FALSE(a.isSameResult(nullptr));
  SDPNegotiator c;
  // This offer differs from b's in port and format order, and its answer in port, yet both settle
  // on format 8 and so compare equal.
  ASSERT_TRUE(c.initOffer(parse(kHead + "m=audio 6002 RTP/AVP 8 0\r\n")));
  ASSERT_TRUE(c.negotiateSDPResponse(withBody(kPeerHead + "m=audio 5002 RTP/AVP 8\r\n")));
  EXPECT_TRUE(b.isSameResult(&c));
  // The mode changes from the outgoing one set up by initOffer, on an object that already holds a
  // result.
  EXPECT_TRUE(c.reset(SDPNegotiator::MODE_INCOMING));
  EXPECT_EQ(SDPNegotiator::MODE_INCOMING, c.getMode());
}

}  // namespace
