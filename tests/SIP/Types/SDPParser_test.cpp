// Session-level SDP parsing: line order, tolerated and fatal lines, the
// records of the session level, finding the SDP in a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/Types/SimpleMessage.h"

using SIP::SDP;
using SIP::SDPMediaDescription;

namespace {

// These are the three lines that a description needs before anything else. The text ends with a
// line end, so what is appended must start at a new line.
const char* const kHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n";

// Callers pass the c_str() of the returned temporary straight to Parse. That works because the
// temporary lives until the end of the full expression.
std::string withHead(const char* rest) { return std::string(kHead) + rest; }

}  // namespace

// An s= line with nothing after it is accepted, whereas leaving the line out is fatal, as
// FatalLinesClearTheObject shows.
TEST(SDPParser, MinimalDescriptionWithEmptySessionName) {
  SDP sdp;
  ASSERT_TRUE(sdp.Parse("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"));
  EXPECT_EQ(sdp.getVersion(), "0");
  EXPECT_TRUE(sdp.getSessionName().isEmpty());
  ASSERT_EQ(sdp.m_times.size(), 1);
  EXPECT_EQ(sdp.m_times[0].m_time, "0 0");
  ASSERT_EQ(sdp.getMediaCount(), 1);
  EXPECT_EQ(sdp.getMediaAt(0).getPort(), 4000);
  EXPECT_EQ(sdp.getOwner().m_sessionId, "1");
  EXPECT_EQ(sdp.getOwner().m_address.getType(), SAL::Host::IPv4);
  EXPECT_EQ(sdp.getOwner().m_address.toString(false), "10.0.0.1");
}

// Bare line feeds, a blank line in the middle and a last line without a line end are all accepted.
// The m= line at the very end must still be read.
TEST(SDPParser, LfOnlyLinesAndLastLineWithoutLineEnd) {
  SDP sdp;
  ASSERT_TRUE(sdp.Parse("v=0\no=alice 2890844526 2890844527 IN IP4 192.0.2.1\ns=Talk\n\nc=IN IP4 192.0.2.5\nt=0 0\n"
                        "m=audio 49170 RTP/AVP 0"));
  EXPECT_EQ(sdp.getSessionName(), "Talk");
  EXPECT_EQ(sdp.getOwner().m_userName, "alice");
  EXPECT_EQ(sdp.getOwner().m_sessionVersion, "2890844527");
  ASSERT_EQ(sdp.getMediaCount(), 1);
  EXPECT_EQ(sdp.getMediaAt(0).getFormatNameAt(0), "PCMU/8000");
}

TEST(SDPParser, FatalLinesClearTheObject) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"o=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n", "no version"},
      {"v=0\r\ns=-\r\nt=0 0\r\n", "no owner"},
      {"v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", "no session name"},
      {"v=0\r\no=- 1  1 IN IP4 10.0.0.1\r\ns=-\r\n", "two blanks in the owner line"},
      {"v=0\r\no=- 1 1 IN IP4\r\ns=-\r\n", "owner line with five tokens"},
      {"v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nu=\x01\r\n", "unparseable description URI"},
      {"v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4\r\n", "connection without address"},
      {"", "empty text"},
  };
  for (const Case& c : cases) {
    SDP sdp;
    // The information text is set beforehand so that finding it empty shows the failed parse
    // cleared the object.
    sdp.setInformation("before");
    EXPECT_FALSE(sdp.Parse(c.text)) << c.why;
    // A cleared object reports version "0", even where the input had no v= line, so the version
    // says nothing about success.
    EXPECT_EQ(sdp.getVersion(), "0") << c.why;
    EXPECT_TRUE(sdp.getInformation().isEmpty()) << c.why;
    EXPECT_EQ(sdp.getMediaCount(), 0) << c.why;
    EXPECT_TRUE(sdp.getOwner().m_userName.isEmpty()) << c.why;
  }
}

TEST(SDPParser, LineOutOfOrderStopsTheParse) {
  SDP sdp;
  // The c= line is not allowed after t=. The parser stops there but still returns true, keeping
  // the time and dropping the connection and the media. A true result therefore does not mean that
  // all the text was read.
  ASSERT_TRUE(sdp.Parse(withHead("t=0 0\r\nc=IN IP4 10.0.0.2\r\nm=audio 4000 RTP/AVP 0\r\n").c_str()));
  EXPECT_EQ(sdp.m_times.size(), 1);
  EXPECT_EQ(sdp.getMediaCount(), 0);
  EXPECT_FALSE(sdp.getConnection().isSet());
}

TEST(SDPParser, EmptyInformationLineEndsTheRecognisedPart) {
  SDP sdp;
  // An empty i= line does not fail the parse, but it ends it: the time, attribute and media lines
  // after it are not taken.
  ASSERT_TRUE(sdp.Parse(withHead("i=\r\nt=0 0\r\na=tool:x\r\nm=audio 4000 RTP/AVP 0\r\n").c_str()));
  EXPECT_EQ(sdp.m_times.size(), 0);
  EXPECT_EQ(sdp.m_attributes.size(), 0);
  EXPECT_EQ(sdp.getMediaCount(), 0);
}

TEST(SDPParser, EmailLineIsTolerated) {
  SDP sdp;
  // The same control character that is fatal in a u= line is ignored in e=, and the p= and t=
  // lines after it are still read.
  ASSERT_TRUE(sdp.Parse(withHead("e=\x01\r\np=+1 617 555-6011\r\nt=0 0\r\n").c_str()));
  EXPECT_EQ(sdp.m_phone, "+1 617 555-6011");
  EXPECT_EQ(sdp.m_times.size(), 1);
}

TEST(SDPParser, Bandwidths) {
  SDP sdp;
  ASSERT_TRUE(sdp.Parse(withHead("b=AS:64\r\nb=AS:128\r\nb=CT\r\nb=:64\r\nb=RS:99999999999\r\nt=0 0\r\n").c_str()));
  // Five lines give three entries: the second AS value overwrites 64, CT without a value is stored
  // as 0, and the line with an empty name is dropped.
  EXPECT_EQ(sdp.getBandwidths().getCount(), 3u);
  EXPECT_EQ(sdp.getBandwidths().get("AS"), 128);
  EXPECT_EQ(sdp.getBandwidths().get("CT"), 0);
  EXPECT_FALSE(sdp.getBandwidths().contains(""));
  // A value beyond 32 bits saturates instead of wrapping into another number.
  EXPECT_EQ(sdp.getBandwidths().get("RS"), INT32_MAX);
}

TEST(SDPParser, TimesRepeatsZonesKeysAndSessionAttributes) {
  SDP sdp;
  // Repeat lines belong to the t= line before them, so both go to the first time. When z= appears
  // twice, the last one wins.
  ASSERT_TRUE(sdp.Parse(withHead("t=1 2\r\nr=7d 1h 0 25h\r\nr=1d 1h 0\r\nt=3 4\r\nz=a\r\nz=b\r\nk=clear:x\r\n"
                                 "a=sendonly\r\na=rtpmap:96 H264/90000\r\na=tool:t\r\n")
                            .c_str()));
  ASSERT_EQ(sdp.m_times.size(), 2);
  ASSERT_EQ(sdp.m_times[0].m_repeats.size(), 2);
  EXPECT_EQ(sdp.m_times[0].m_repeats[1], "1d 1h 0");
  EXPECT_EQ(sdp.m_times[1].m_time, "3 4");
  EXPECT_EQ(sdp.m_timeZones, "b");
  EXPECT_EQ(sdp.m_key, "clear:x");
  // The direction line is kept as a flag attribute and also decides what getDirection returns.
  ASSERT_EQ(sdp.m_attributes.size(), 3);
  EXPECT_EQ(sdp.m_attributes[0].getKind(), SIP::SDPAttribute::KIND_FLAG);
  // A session-level rtpmap stays an ordinary attribute carrying its payload type.
  EXPECT_EQ(sdp.m_attributes[1].getPayloadType(), 96);
  EXPECT_EQ(sdp.m_attributes[1].getValue(), "H264/90000");
  EXPECT_EQ(sdp.getDirection(), SIP::SDP_DIRECTION_SENDONLY);
  aString tool;
  EXPECT_TRUE(sdp.getAttribute("tool", tool));
  EXPECT_EQ(tool, "t");
}

TEST(SDPParser, SessionConnectionIsCopiedToMediaWithoutOne) {
  SDP sdp;
  // The audio section has no c= line and takes over the session address, while the video section
  // keeps its own.
  ASSERT_TRUE(sdp.Parse(withHead("c=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
                                 "m=video 5000 RTP/AVP 31\r\nc=IN IP4 10.0.0.10\r\n")
                            .c_str()));
  ASSERT_EQ(sdp.getMediaCount(), 2);
  EXPECT_EQ(sdp.getMediaAt(0).getConnection().m_address, "10.0.0.9");
  EXPECT_EQ(sdp.getMediaAt(1).getConnection().m_address, "10.0.0.10");
  // The returned host joins the media's connection address with the port of its m= line. The type
  // is compared without regard to case.
  const SAL::Host audio = sdp.getMediaAddressByType("AUDIO");
  EXPECT_EQ(audio.toString(true), "10.0.0.9:4000");
  EXPECT_EQ(sdp.getMediaAddressByPosition(1).toString(true), "10.0.0.10:5000");
  // A position past the last media gives a host of unknown type, not an error.
  EXPECT_EQ(sdp.getMediaAddressByPosition(2).getType(), SAL::Host::Unknown);
}

TEST(SDPParser, OwnerWithUnresolvableNameStillParses) {
  SDP sdp;
  // Names under "invalid" are reserved and never resolve. The original text is kept next to the
  // unknown address, and parsing goes on with the next lines.
  ASSERT_TRUE(sdp.Parse("v=0\r\no=- 1 1 IN IP4 nowhere.invalid\r\ns=-\r\nt=0 0\r\n"));
  EXPECT_EQ(sdp.getOwner().m_address.getType(), SAL::Host::Unknown);
  EXPECT_EQ(sdp.getOwner().m_addressText, "nowhere.invalid");
  EXPECT_EQ(sdp.m_times.size(), 1);
}

TEST(SDPParser, FailedMediaIsKeptAndEndsTheDocument) {
  SDP sdp;
  // The rtpmap names 98, which the m= line does not list. The audio section stays in the result
  // although its own parse failed, and the session parse still returns true.
  ASSERT_TRUE(sdp.Parse(withHead("t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:98 X/8000\r\n"
                                 "m=video 5000 RTP/AVP 31\r\n")
                            .c_str()));
  // The failing rtpmap line stops the document: the video section is dropped.
  ASSERT_EQ(sdp.getMediaCount(), 1);
  EXPECT_EQ(sdp.getMediaAt(0).getMediaType(), "audio");
}

TEST(SDPParser, MalformedMLineGivesAnEmptyMediaDescription) {
  SDP sdp;
  // Unlike a bad attribute line, a malformed m= line does not stop the document. Each one leaves
  // an empty entry, so positions still match the m= lines in the text.
  ASSERT_TRUE(sdp.Parse(withHead("t=0 0\r\nm=audio\r\nm=video 70000 RTP/AVP 31\r\n").c_str()));
  ASSERT_EQ(sdp.getMediaCount(), 2);
  EXPECT_TRUE(sdp.getMediaAt(0).getMediaType().isEmpty());
  // A port that does not fit 16 bits is malformed, not wrapped.
  EXPECT_TRUE(sdp.getMediaAt(1).getMediaType().isEmpty());
  EXPECT_EQ(sdp.getMediaAt(1).getPort(), 0);
}

TEST(SDPParser, MediaLookups) {
  SDP sdp;
  ASSERT_TRUE(sdp.Parse(withHead("t=0 0\r\nm=audio 4000 RTP/AVP 0\r\nm=video 5000 RTP/AVP 31\r\na=recvonly\r\n"
                                 "m=audio 6000 RTP/AVP 8\r\n")
                            .c_str()));
  // The second argument counts from 0 among media of the same type, so 1 means the second audio
  // section, skipping the video between them.
  ASSERT_NE(sdp.getMediaByType("audio", 1), nullptr);
  EXPECT_EQ(sdp.getMediaByType("audio", 1)->getPort(), 6000);
  EXPECT_EQ(sdp.getMediaByType("audio", 2), nullptr);
  EXPECT_EQ(sdp.getPortByType("Video"), 5000);
  // -1 marks a type that is not present, which keeps it apart from port 0, a legal value in an m=
  // line.
  EXPECT_EQ(sdp.getPortByType("text"), -1);
  EXPECT_EQ(sdp.getMediaByPosition(3), nullptr);
  EXPECT_EQ(sdp.getMediaDirection(1), SIP::SDP_DIRECTION_RECVONLY);
  // A section without a direction line counts as sendrecv.
  EXPECT_EQ(sdp.getMediaDirection(0), SIP::SDP_DIRECTION_SENDRECV);
  EXPECT_TRUE(sdp.removeMediaByType("audio", 0));
  // The first removal leaves a single audio section, which now has index 0, so index 1 no longer
  // exists.
  EXPECT_FALSE(sdp.removeMediaByType("audio", 1));
  ASSERT_EQ(sdp.getMediaCount(), 2);
  EXPECT_EQ(sdp.getMediaAt(0).getMediaType(), "video");
}

TEST(SDPParser, NextDynamicPayloadType) {
  SDP sdp;
  ASSERT_TRUE(sdp.Parse(withHead("t=0 0\r\nm=audio 4000 RTP/AVP 97 98\r\na=rtpmap:97 A/8000\r\na=rtpmap:98 B/8000\r\n"
                                 "m=video 4002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n")
                            .c_str()));
  // The numbers in use are collected over all media: 97 and 98 in audio and 99 in video give 100.
  EXPECT_EQ(sdp.getNextDynamicPayloadType(), 100);
}

// The number handed out is used by no format, whatever order the formats
// come in (a preference order lists the higher numbers first).
TEST(SDPParser, NextDynamicPayloadTypeIsFreeWhateverTheFormatOrder) {
  struct Case {
    const char* name;
    const char* media;
    // The lowest number from 97 upward that no format uses. With 99 and 97 taken it is 98, with 97
    // to 100 taken it is 101, and with static types only it is 97 itself.
    int32_t expected;
  } cases[] = {
      {"higher number first", "m=audio 4000 RTP/AVP 98 97\r\na=rtpmap:98 AMR-WB/16000\r\na=rtpmap:97 AMR/8000\r\n", 99},
      {"across media",
       "m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 AMR-WB/16000\r\n"
       "m=video 4002 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n",
       99},
      {"a gap stays free", "m=audio 4000 RTP/AVP 99 97\r\na=rtpmap:99 A/8000\r\na=rtpmap:97 B/8000\r\n", 98},
      {"descending run", "m=audio 4000 RTP/AVP 100 99 98 97\r\na=rtpmap:100 A/8000\r\na=rtpmap:99 B/8000\r\n"
       "a=rtpmap:98 C/8000\r\na=rtpmap:97 D/8000\r\n", 101},
      {"none dynamic", "m=audio 4000 RTP/AVP 0 8\r\n", 97},
  };
  for (const Case& c : cases) {
    // The trace adds the case name to failure messages, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    SDP sdp;
    ASSERT_TRUE(sdp.Parse(withHead((std::string("t=0 0\r\n") + c.media).c_str()).c_str()));
    const int32_t next = sdp.getNextDynamicPayloadType();
    EXPECT_EQ(next, c.expected);
    // This checks the rule itself, apart from the expected numbers in the table: no media section
    // may already use the number handed out.
    for (int i = 0; i < sdp.getMediaCount(); ++i)
      EXPECT_LT(sdp.getMediaAt(i).indexOfFormat(next), 0) << "payload type " << next << " is in use";
  }
}

TEST(SDPParser, CopiesAndClearKeepTheirOwnExtensionMaps) {
  SDP sdp;
  ASSERT_TRUE(sdp.Parse(withHead("c=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n").c_str()));
  SIP::SDPExtMap extMap;
  extMap.m_nId = 1;
  extMap.m_uri = "urn:x";
  sdp.m_extMaps.addTail(extMap);
  // Copying a session takes its media and connection but not the session-level extension maps.
  // Copying a media description does keep its maps, so the two types differ here.
  SDP copy(sdp);
  EXPECT_EQ(copy.getMediaCount(), 1);
  EXPECT_EQ(copy.getConnection().m_address, "10.0.0.9");
  EXPECT_EQ(copy.m_extMaps.size(), 0);
  SDP session;
  // This takes the session-level lines, such as the times, and leaves the media out.
  session.copySessionFrom(sdp);
  EXPECT_EQ(session.getMediaCount(), 0);
  EXPECT_EQ(session.m_times.size(), 1);
  // The extension maps survive clear() as well, so a caller that reuses the object still has the
  // earlier ones.
  sdp.clear();
  EXPECT_EQ(sdp.getMediaCount(), 0);
  EXPECT_EQ(sdp.m_extMaps.size(), 1);
}

TEST(SDPParser, HoistConnection) {
  SDP sdp;
  ASSERT_TRUE(sdp.Parse(withHead("t=0 0\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP4 10.0.0.3\r\n"
                                 "m=video 5000 RTP/AVP 31\r\nc=IN IP4 10.0.0.3\r\n")
                            .c_str()));
  // Both media carry the same address, so it can be moved to the session level and removed from
  // each of them. The text then states it once.
  sdp.hoistConnection();
  EXPECT_EQ(sdp.getConnection().m_address, "10.0.0.3");
  EXPECT_FALSE(sdp.getMediaAt(0).getConnection().isSet());
  EXPECT_FALSE(sdp.getMediaAt(1).getConnection().isSet());
}

TEST(SDPParser, ConnectionRecord) {
  SIP::SDPConnection c;
  EXPECT_FALSE(c.isSet());
  EXPECT_TRUE(c.parse("IN IP6 ::1"));
  EXPECT_EQ(c.getAddressType(), 2);
  EXPECT_EQ(c.getHost().getType(), SAL::Host::IPv6);
  // Two blanks make an empty token, which fails the parse.
  EXPECT_FALSE(c.parse("IN  IP4 1.2.3.4"));
  EXPECT_FALSE(c.isSet());
  // The network type still reads "IN" after the failure, so isSet() is what tells whether the
  // record is usable, not the single fields.
  EXPECT_EQ(c.m_networkType, "IN");
  SIP::SDPConnection fromHost(SAL::Host("192.0.2.7"), "IN");
  // A connection built from a host takes its address type from that host and is not marked
  // explicit, though it does count as set.
  EXPECT_FALSE(fromHost.m_bExplicit);
  EXPECT_TRUE(fromHost.isSet());
  EXPECT_EQ(fromHost.m_addressType, "IP4");
  EXPECT_EQ(fromHost.getHost().toString(false), "192.0.2.7");
  SIP::SDPConnection unresolved;
  unresolved.parse("IN IP4 nowhere.invalid");
  // The address is looked up when the host is asked for. A name that does not resolve gives an
  // unknown host.
  EXPECT_EQ(unresolved.getHost().getType(), SAL::Host::Unknown);
}

TEST(SDPParser, AttributeLines) {
  SIP::SDPAttribute a;
  // An rtpmap line is split in three: the name up to the colon, the number after it and the rest
  // as the value.
  EXPECT_TRUE(a.parse("a=rtpmap:96 H264/90000"));
  EXPECT_EQ(a.getName(), "rtpmap");
  EXPECT_EQ(a.getPayloadType(), 96);
  EXPECT_EQ(a.getValue(), "H264/90000");
  SIP::SDPAttribute flag;
  // This text has neither the "a=" prefix nor a colon. The call returns false but still fills in
  // the name and the flag kind, so false does not mean that nothing was read.
  EXPECT_FALSE(flag.parse("sendrecv"));
  EXPECT_EQ(flag.getName(), "sendrecv");
  EXPECT_EQ(flag.getKind(), SIP::SDPAttribute::KIND_FLAG);
  SIP::SDPAttribute fmtp;
  EXPECT_TRUE(fmtp.parse("a=fmtp:96"));
  EXPECT_EQ(fmtp.getPayloadType(), 96);
  EXPECT_TRUE(fmtp.getValue().isEmpty());
  SIP::SDPAttribute plain;
  EXPECT_TRUE(plain.parse("a=ptime:20 30"));
  // Only some attribute names carry a payload type. For ptime the leading 20 is part of the value,
  // and the payload type stays -1.
  EXPECT_EQ(plain.getPayloadType(), -1);
  EXPECT_EQ(plain.getValue(), "20 30");
  plain.setPayloadType(5);
  plain.clear();
  EXPECT_EQ(plain.getKind(), 0);
  // Clearing resets the kind but leaves the payload type alone, so a reused object must have it
  // set again.
  EXPECT_EQ(plain.getPayloadType(), 5);
}

TEST(SDPParser, StaticPayloadTypes) {
  EXPECT_STREQ(SDP::staticPayloadTypeName(0), "PCMU/8000");
  EXPECT_STREQ(SDP::staticPayloadTypeName(10), "L16/44100/2");
  EXPECT_STREQ(SDP::staticPayloadTypeName(11), "L16/44100/1");
  EXPECT_STREQ(SDP::staticPayloadTypeName(34), "H263/90000");
  // Null means a number inside the table, 0 to 34, that has no name. Numbers outside it give an
  // empty string. Callers have to tell the two apart and must not use the result without a null
  // check.
  EXPECT_EQ(SDP::staticPayloadTypeName(1), nullptr);
  EXPECT_EQ(SDP::staticPayloadTypeName(20), nullptr);
  EXPECT_STREQ(SDP::staticPayloadTypeName(35), "");
  EXPECT_STREQ(SDP::staticPayloadTypeName(-3), "");
  // The search by name ignores case and returns -1 for an unknown or null name.
  EXPECT_EQ(SDP::staticPayloadTypeByName("pcma/8000"), 8);
  EXPECT_EQ(SDP::staticPayloadTypeByName("AMR/8000"), -1);
  EXPECT_EQ(SDP::staticPayloadTypeByName(nullptr), -1);
}

// ---- finding the SDP in a message ------------------------------------------------------

namespace {
// A null content type leaves that header out. The content length is computed from the body, so the
// two agree even when the body is empty.
SIP::SimpleMessage makeMessage(const char* contentType, const std::string& body) {
  std::string text;
  if (contentType) text += std::string("Content-Type: ") + contentType + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const char* start = "INVITE sip:b@example.com SIP/2.0";
  return SIP::SimpleMessage(start, int(std::strlen(start)), text.c_str(), int(text.size()));
}

const char* const kSdpBody = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

// The first part is plain text, so the search has to look past it to find the SDP. With 0 there is
// no SDP part at all, and with 2 the result is ambiguous. The delimiter "xyz" must match the
// boundary in the content types of the table below.
std::string multipart(int sdpParts) {
  std::string body = "--xyz\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  for (int i = 0; i < sdpParts; ++i) body += std::string("--xyz\r\nContent-Type: application/sdp\r\n\r\n") + kSdpBody;
  body += "\r\n--xyz--\r\n";
  return body;
}
}  // namespace

TEST(SDPParser, FindingTheSdpInAMessage) {
  struct Case {
    const char* type;
    std::string body;
    int32_t code;
    // Tells whether the message declares an SDP part, not whether it is usable: it is true for an
    // empty or invalid body too.
    bool contains;
  } cases[] = {
      {"application/sdp", kSdpBody, SIP::SDP_PARSE_OK, true},
      {"Application/SDP", "v=0\r\n", SIP::SDP_PARSE_INVALID_SDP, true},
      {"application/sdp", "", SIP::SDP_PARSE_EMPTY_BODY, true},
      {"text/plain", "hello", SIP::SDP_PARSE_NO_SDP, false},
      {"multipart/mixed;boundary=xyz", multipart(1), SIP::SDP_PARSE_OK, true},
      {"multipart/mixed;boundary=\"xyz\"", multipart(2), SIP::SDP_PARSE_MULTIPLE_SDP, true},
      {"multipart/mixed;boundary=xyz", multipart(0), SIP::SDP_PARSE_NO_SDP, false},
  };
  for (const Case& c : cases) {
    const SIP::SimpleMessage message = makeMessage(c.type, c.body);
    SDP sdp;
    // The code starts at a value that no case expects, so a path that forgets to write it fails
    // the check.
    int32_t code = -1;
    // SDP_PARSE_OK is 0, and the return value must agree with the code.
    EXPECT_EQ(sdp.Parse(&message, &code), c.code == 0) << c.type;
    EXPECT_EQ(code, c.code) << c.type << " " << c.body;
    EXPECT_EQ(SDP::containsSDP(&message), c.contains) << c.type;
    if (c.code == 0) {
      ASSERT_EQ(sdp.getMediaCount(), 1);
      EXPECT_EQ(sdp.getMediaAt(0).getPort(), 4000);
    }
  }
  SDP sdp;
  // The cast picks the message overload, since a plain null could also mean the text one. Both a
  // null message and a null code pointer are accepted, and the call returns false.
  EXPECT_FALSE(sdp.Parse(static_cast<const SIP::SimpleMessage*>(nullptr), nullptr));
}

// Hostile and truncated inputs give a clean result and never crash.
TEST(SDPParser, HostileInputs) {
  // The texts break off inside a line, hold numbers too large for 32 or even 64 bits, leave values
  // empty, or consist of line ends only.
  const char* inputs[] = {
      "v=",
      "v=0\r\no=",
      "v=0\r\no=- - - - - -",
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=",
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nm=",
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nm=a b c d\r\na=rtpmap:99999999999999999999 X\r\n",
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nm=audio 1 RTP/AVP -5 2147483648 99999999999\r\n",
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nm=audio 1 RTP/AVP 0\r\na=framesize:0 99999999999-x\r\n"
      "a=rtpmap:\r\na=:\r\na=\r\n",
      "v=0\r\no=- 1 1 IN IP6 [::1\r\ns=-\r\nc=IN IP6 ::ffff:1.2.3.4\r\n",
      "\r\n\r\n\n\n",
  };
  for (const char* text : inputs) {
    SDP sdp;
    // The result is not checked, because what matters here is that the call returns, whether or
    // not the text is accepted.
    sdp.Parse(text);
    for (int i = 0; i < sdp.getMediaCount(); ++i) {
      int w = 0, h = 0;
      // The size is read from the stored framesize attribute, so this also tries the malformed
      // "99999999999-x" from the table.
      sdp.getMediaAt(i).getFrameSize(0, w, h);
    }
  }
  SUCCEED();
}

namespace {

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The next search starts one character after the last hit, so overlapping matches would be
  // counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(SDPParser, PreconditionLinesAreWrittenOnceAndAMalformedOneFailsAlone) {
  struct Case {
    const char* name;
    const char* media;
    // Unused places are null and end the check loop. The first case fills all six, so a longer
    // list needs a larger array.
    const char* lines[6];  // each must appear exactly once after regeneration
  } cases[] = {
      {"curr, des and conf",
       "m=audio 4000 RTP/AVP 0\r\na=curr:qos local none\r\na=curr:qos remote none\r\n"
       "a=des:qos mandatory local sendrecv\r\na=des:qos mandatory remote sendrecv\r\n"
       "a=conf:qos remote sendrecv\r\na=sendrecv\r\n",
       {"a=curr:qos local none", "a=curr:qos remote none", "a=des:qos mandatory local sendrecv",
        "a=des:qos mandatory remote sendrecv", "a=conf:qos remote sendrecv", "a=sendrecv"}},
      {"a malformed curr line among good ones",
       "m=audio 4000 RTP/AVP 0 8\r\na=curr:qos local sendrecv\r\na=curr:qos nowhere sendrecv\r\n"
       "a=des:qos optional local sendrecv\r\na=rtpmap:8 PCMA/8000\r\na=ptime:20\r\n",
       {"a=curr:qos local sendrecv", "a=des:qos optional local sendrecv", "a=rtpmap:8 PCMA/8000", "a=ptime:20"}},
      {"only a malformed des line", "m=audio 4000 RTP/AVP 0\r\na=des:qos maybe local sendrecv\r\na=recvonly\r\n",
       {"a=recvonly"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SDP sdp;
    ASSERT_TRUE(sdp.Parse(withHead((std::string("t=0 0\r\n") + c.media).c_str()).c_str()));
    ASSERT_EQ(sdp.getMediaCount(), 1);
    aString out;
    sdp.Generate(out);
    const std::string text(out.c_str(), size_t(out.getLength()));
    for (const char* line : c.lines) {
      if (!line) break;
      // The line end is part of the search text, so a longer line that merely begins the same way
      // is not counted.
      EXPECT_EQ(occurrences(text, std::string(line) + "\r\n"), 1) << line << "\n" << text;
    }
    // These two words occur only in the malformed lines, so finding none shows that those lines
    // were dropped while the others around them were written.
    EXPECT_EQ(occurrences(text, "nowhere"), 0) << text;
    EXPECT_EQ(occurrences(text, "maybe"), 0) << text;
    // Regenerating the regenerated text gives the same text.
    SDP again;
    ASSERT_TRUE(again.Parse(out.c_str()));
    aString second;
    again.Generate(second);
    // The first output may differ from the input, since the malformed lines are gone. From then
    // on, parsing and writing must change nothing, so no line is lost or doubled on a second pass.
    EXPECT_EQ(std::string(second.c_str(), size_t(second.getLength())), text);
  }
}
