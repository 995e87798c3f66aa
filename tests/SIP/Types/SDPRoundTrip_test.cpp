// Descriptions as peers write them, read, written back and read again: the
// second reading must equal the first and keep the values a peer relies on.
#include <gtest/gtest.h>

#include <string>

#include "SIP/Types/SDPSession.h"

using SIP::SDP;

namespace {

// One input description. name labels a failing case in the trace, and text is handed to Parse as a
// zero-terminated string, so a description cannot contain a zero byte.
struct RoundTripCase {
  const char* name;
  const char* text;
};

// The test walks the whole table, so a new description needs just one entry here. The entries
// differ in where a value stands: "audio" has c= above its m= line and "video" below it, "session
// direction" gives a=recvonly before the media, and "lf only" ends its lines without a carriage
// return.
const RoundTripCase kCases[] = {
    {"msrp",
     "v=0\r\no=- 3600 3600 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
     "m=message 20000 TCP/MSRP *\r\n"
     "a=accept-types:message/cpim application/im-iscomposing+xml\r\n"
     "a=accept-wrapped-types:text/plain message/imdn+xml\r\n"
     "a=path:msrp://10.0.0.1:20000/abcd;tcp\r\na=setup:active\r\n"
     "a=fingerprint:sha-256 AB:CD:EF:01\r\na=sendrecv\r\n"},
    {"audio",
     "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nb=AS:80\r\nt=0 0\r\n"
     "m=audio 49170 RTP/AVP 111 0 8 101\r\nb=AS:64\r\nb=TIAS:64000\r\n"
     "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
     "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
     "a=rtcp:49171 IN IP4 10.0.0.1\r\na=sendonly\r\n"},
    {"video",
     "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"
     "m=video 5000 RTP/AVPF 96\r\nc=IN IP4 10.0.0.2\r\n"
     "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e00c;packetization-mode=1\r\n"
     "a=framesize:96 320-240\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n"
     "a=extmap:7 urn:3gpp:video-orientation\r\n"},
    {"ipv6",
     "v=0\r\no=- 1 2 IN IP6 2001:db8::1\r\ns=-\r\nc=IN IP6 2001:db8::1\r\nt=0 0\r\n"
     "m=audio 4000 RTP/AVP 0\r\n"},
    {"session direction",
     "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\na=recvonly\r\n"
     "m=audio 4000 RTP/AVP 0\r\n"},
    {"ice and crypto",
     "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
     "a=ice-ufrag:8hhY\r\na=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
     "m=audio 4000 RTP/SAVP 0\r\n"
     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\r\n"
     "a=candidate:1 1 UDP 2130706431 10.0.0.1 4000 typ host\r\n"
     "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.0.1 rport 4000\r\n"},
    {"key and title",
     "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=call\r\ni=info\r\nu=http://www.example.com/seminars/sdp.pdf\r\n"
     "e=sip:j.doe@example.com\r\np=+1 617 555-6011\r\nc=IN IP4 10.0.0.1\r\nt=2873397496 2873404696\r\n"
     "r=7d 1h 0 25h\r\nz=2882844526 -1h 2898848070 0\r\nk=prompt\r\n"
     "m=audio 4000 RTP/AVP 0\r\ni=voice\r\nk=clear:abc\r\na=ptime:20\r\n"},
    {"lf only",
     "v=0\no=- 1 2 IN IP4 10.0.0.1\ns=-\nc=IN IP4 10.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0 97\n"
     "a=rtpmap:97 AMR/8000/1\na=fmtp:97 octet-align=1\n"},
};

// Compares the two readings in three ways: with the equality operator, by the text each one
// generates, and by single values asked of each media. The later checks therefore do not depend on
// what the operator happens to compare.
TEST(SDPRoundTrip, WrittenBackAndReadAgainEqualsTheFirstReading) {
  for (const RoundTripCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SDP first;
    // A case that does not parse ends the test here, and the cases after it are not tried.
    ASSERT_TRUE(first.Parse(c.text));
    aString written;
    first.Generate(written);
    SDP second;
    ASSERT_TRUE(second.Parse(written));
    EXPECT_TRUE(first == second);
    aString again;
    second.Generate(again);
    // The second text is compared with the first generated one, not with c.text, so Generate may
    // choose its own line ends and order as long as the result is stable after one pass.
    EXPECT_STREQ(written.c_str(), again.c_str());
    // Has to stop on a mismatch, because the loop below uses the first reading's count to index
    // both sessions.
    ASSERT_EQ(first.getMediaCount(), second.getMediaCount());
    for (int i = 0; i < first.getMediaCount(); ++i) {
      EXPECT_EQ(first.getMediaDirection(i), second.getMediaDirection(i));
      EXPECT_TRUE(first.getMediaAddressByPosition(i) == second.getMediaAddressByPosition(i));
      EXPECT_EQ(first.getMediaAt(i).getAttributeCount(), second.getMediaAt(i).getAttributeCount());
    }
  }
}

}  // namespace
