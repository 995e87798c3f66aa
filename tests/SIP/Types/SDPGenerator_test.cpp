// SDP text generation, the equality tests and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SDPSession.h"

using SIP::SDP;
using SIP::SDPAttribute;
using SIP::SDPMediaDescription;

namespace {

// Sets a configuration value for the life of the object.
class ScopedConfig {
 public:
  // Keeps the pointer and not a copy, so the key must outlive the object, as a string literal
  // does.
  ScopedConfig(const char* key, int value) : m_key(key) { SAL::ConfigurationStore::setInt(key, value); }
  // Runs on each way out of the test, a failed assertion included, so the setting does not reach
  // later tests. It removes the key and does not bring back an earlier value.
  ~ScopedConfig() { SAL::ConfigurationStore::remove(m_key); }

 private:
  const char* m_key;
};

std::string generate(const SDP& sdp) {
  aString text;
  sdp.Generate(text);
  return std::string(text.c_str(), size_t(text.getLength()));
}

// The description of the generation example: owner and connection 10.0.0.1,
// session "-", time 0 0, one audio stream with PCMU and AMR.
SDP buildExample() {
  SDP sdp;
  const SAL::Host host("10.0.0.1");
  sdp.m_owner.m_userName = "-";
  sdp.m_owner.m_sessionId = "1234";
  sdp.m_owner.m_sessionVersion = "1";
  sdp.m_owner.m_address = host;
  sdp.setSessionName("-");
  sdp.m_connection = SIP::SDPConnection(host, "IN");
  SIP::SDPTimeDescription time;
  // The casts select the numeric form of setTime; the record test near the end uses the form that
  // takes text.
  time.setTime(uint64_t(0), uint64_t(0));
  sdp.addTime(time);
  SDPMediaDescription audio;
  audio.setMediaType("audio");
  audio.setPort(4000);
  audio.setTransportType(SIP::SDP_TRANSPORT_RTP_AVP);
  // The return value is the payload type the format got. PCMU is given no parameters, so just the
  // AMR format leads to an fmtp line.
  EXPECT_EQ(audio.addFormat("PCMU/8000", 0, nullptr), 0);
  EXPECT_EQ(audio.addFormat("AMR/8000/1", 97, "octet-align=1"), 97);
  audio.addAttribute("ptime", "20");
  sdp.addMedia(audio);
  return sdp;
}

// Stops before the rtpmap lines because the two tests that share it expect different ones. The
// ptime attribute is already part of it: plain attributes are written ahead of the format lines.
const char* const kExampleHead =
    "v=0\r\n"
    "o=- 1234 1 IN IP4 10.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 97\r\n"
    "a=ptime:20\r\n";

// An ASSERT cannot be used in a function that returns a value. After a failed parse the test is
// marked as failed and goes on with whatever the parser left.
SDP parsed(const std::string& text) {
  SDP sdp;
  EXPECT_TRUE(sdp.Parse(text.c_str())) << text;
  return sdp;
}

}  // namespace

TEST(SDPGenerator, GenerationExampleByteForByte) {
  const SDP sdp = buildExample();
  EXPECT_EQ(generate(sdp), std::string(kExampleHead) +
                               "a=rtpmap:0 PCMU/8000\r\n"
                               "a=rtpmap:97 AMR/8000/1\r\n"
                               "a=fmtp:97 octet-align=1\r\n");
  // The generated text reads back; the parser gives the media description
  // the session connection, so the next generation writes it there too, and
  // from then on text and description stay the same.
  const SDP back = parsed(generate(sdp));
  // The count must be the same on both sides, so the rtpmap and fmtp lines that come from the
  // formats may not pile up as extra attributes when the text is read.
  EXPECT_EQ(back.getMediaAt(0).getAttributes().size(), sdp.getMediaAt(0).getAttributes().size());
  // The first text is not compared with this one, because they differ by the media-level
  // connection line. Stability is asked for from the second text on.
  const std::string again = generate(back);
  EXPECT_TRUE(parsed(again) == back);
  EXPECT_EQ(generate(parsed(again)), again);
}

TEST(SDPGenerator, KorbuneWorkaroundDropsStaticRtpmapLines) {
  // Needs a name: a temporary would be destroyed at the end of this statement, and the setting
  // would be gone before the text is generated. With it, the line for payload type 0 is left out
  // while the one for 97 stays.
  ScopedConfig config("Sdp.KorbuneWorkaround", 1);
  EXPECT_EQ(generate(buildExample()), std::string(kExampleHead) +
                                          "a=rtpmap:97 AMR/8000/1\r\n"
                                          "a=fmtp:97 octet-align=1\r\n");
}

TEST(SDPGenerator, AttributeLines) {
  struct Case {
    SDPAttribute attribute;
    const char* line;
  };
  SDPAttribute fmtp("fmtp", "mode-set=7");
  fmtp.setPayloadType(97);
  // The mixed case is deliberate: the name must be recognised as framesize for the number to be
  // written, yet appear in the line exactly as it was given.
  SDPAttribute frameSize("FrameSize", "352-288");
  frameSize.setPayloadType(96);
  // Has no payload type, so the value follows the colon directly and no -1 or blank appears in
  // place of the number.
  SDPAttribute unboundFmtp("fmtp", "x=1");
  SDPAttribute rtpmap("rtpmap", "PCMU/8000");
  rtpmap.setPayloadType(0);  // only fmtp and framesize carry their number
  // Built empty and given just a name, so there is no value and the line must end without a colon.
  SDPAttribute none;
  none.m_name = "odd";
  const Case cases[] = {
      {fmtp, "a=fmtp:97 mode-set=7\r\n"},
      {frameSize, "a=FrameSize:96 352-288\r\n"},
      {unboundFmtp, "a=fmtp:x=1\r\n"},
      {rtpmap, "a=rtpmap:PCMU/8000\r\n"},
      {SDPAttribute("sendonly"), "a=sendonly\r\n"},
      {none, "a=odd\r\n"},
  };
  for (const Case& c : cases) {
    // The old content must be gone afterwards, since toString replaces the buffer.
    aString out("stale text");
    EXPECT_STREQ(c.attribute.toString(out).c_str(), c.line);
  }
}

TEST(SDPGenerator, FormatsWithoutNameAndNonNumericFormats) {
  SDP sdp = buildExample();
  // Put straight into the list with an empty name. The number must still show up in the "m=" line,
  // and its rtpmap line ends in a blank after the 40.
  sdp.getMediaAt(0).m_formats.add(SIP::SDPFormat(40, "", true));
  SDPMediaDescription msrp;
  msrp.setMediaType("message");
  msrp.setPort(2855);
  msrp.setTransportType(SIP::SDP_TRANSPORT_TCP_MSRP);
  // Gives the "*" of the "m=" line. It has no payload type number, so no rtpmap line may come from
  // it; the last expectation looks for the "-1" such a line would carry.
  msrp.addAnyFormat();
  msrp.addAttribute("path", "msrp://10.0.0.1:2855/abc;tcp");
  sdp.addMedia(msrp);
  // A session-level rtpmap is written without its payload type.
  SDPAttribute sessionRtpmap;
  ASSERT_TRUE(sessionRtpmap.parse("a=rtpmap:0 PCMU/8000"));
  sdp.addAttribute(sessionRtpmap);

  const std::string text = generate(sdp);
  EXPECT_NE(text.find("m=audio 4000 RTP/AVP 0 97 40\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a=rtpmap:40 \r\n"), std::string::npos) << text;
  // The search text spans three lines to pin the place as well: session attributes come after the
  // time line and before the first media description.
  EXPECT_NE(text.find("t=0 0\r\na=rtpmap:PCMU/8000\r\nm=audio"), std::string::npos) << text;
  EXPECT_NE(text.find("m=message 2855 TCP/MSRP *\r\na=path:msrp://10.0.0.1:2855/abc;tcp\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("a=rtpmap:-1"), std::string::npos) << text;
}

// The generator never writes a description its own parser rejects.
TEST(SDPGenerator, EmptySessionNameIsWrittenAsOneBlank) {
  SDP sdp = buildExample();
  sdp.setSessionName("");
  const std::string text = generate(sdp);
  EXPECT_NE(text.find("o=- 1234 1 IN IP4 10.0.0.1\r\ns= \r\nc=IN"), std::string::npos) << text;
  SDP back;
  ASSERT_TRUE(back.Parse(text.c_str())) << text;
  // The blank comes back as the name itself, so the name read differs from the empty one that was
  // set. Writing it again adds nothing further.
  EXPECT_EQ(back.getSessionName(), " ");
  const std::string again = generate(back);
  EXPECT_NE(again.find("\r\ns= \r\n"), std::string::npos) << again;
  EXPECT_EQ(generate(parsed(again)), again);  // stable from then on
}

TEST(SDPGenerator, UnresolvedOwnerAddressKeepsItsText) {
  // No resolver is installed in the tests: the name stays unresolved.
  SDP sdp;
  ASSERT_TRUE(sdp.Parse("v=0\r\no=alice 7 8 IN IP4 media.example.invalid\r\ns=call\r\nt=0 0\r\n"
                        "m=audio 5000 RTP/AVP 8\r\nc=IN IP4 192.0.2.7\r\n"));
  // Makes sure the case is the intended one: if the name did resolve, the checks below would not
  // exercise the stored text.
  ASSERT_EQ(sdp.getOwner().m_address.getType(), SAL::Host::Unknown);
  const std::string text = generate(sdp);
  EXPECT_EQ(text.rfind("v=0\r\no=alice 7 8 IN IP4 media.example.invalid\r\ns=call\r\n", 0), 0u) << text;
  SDP back;
  ASSERT_TRUE(back.Parse(text.c_str())) << text;
  // The connection here is at media level from the start, so the text is already stable after the
  // first generation, unlike in the example with a session connection.
  EXPECT_EQ(generate(back), text);
  EXPECT_TRUE(back == sdp);
  SDP moved;
  ASSERT_TRUE(moved.Parse("v=0\r\no=alice 7 8 IN IP4 other.example.invalid\r\ns=call\r\nt=0 0\r\n"
                          "m=audio 5000 RTP/AVP 8\r\nc=IN IP4 192.0.2.7\r\n"));
  EXPECT_FALSE(moved == sdp);  // another unresolved name is another owner

  // An IPv6 literal text that is only stored is written with IP6.
  SDP built = buildExample();
  // The empty host leaves just the stored text to go by, and that text is no valid address. The
  // expected IP6 therefore has to come from its form.
  built.m_owner.m_address = SAL::Host();
  built.m_owner.m_addressText = "fe80::zz";
  EXPECT_NE(generate(built).find("o=- 1234 1 IN IP6 fe80::zz\r\n"), std::string::npos);
}

TEST(SDPGenerator, SessionAndMediaLinesInOrder) {
  // Written in the generator's order, since the output is compared byte for byte with the input.
  // In the media part that order is title, connection, bandwidth, key, preconditions, attributes,
  // format lines, extension maps and feedback.
  const std::string head =
      "v=0\r\n"
      "o=bob 2890844526 2890842807 IN IP6 2001:db8::1\r\n"
      "s=Conference\r\n"
      "i=A talk\r\n"
      "u=http://www.example.com/talk.html\r\n"
      "e=sip:bob@example.com\r\n"
      "p=+1 617 555-6011\r\n"
      "c=IN IP6 2001:db8::2\r\n"
      "b=AS:256\r\n"
      "t=2873397496 2873404696\r\n"
      "r=604800 3600 0 90000\r\n"
      "z=2882844526 -1h 2898848070 0\r\n"
      "k=prompt\r\n"
      "a=recvonly\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "m=video 51372 RTP/AVPF 96\r\n"
      "i=Main camera\r\n"
      "c=IN IP6 2001:db8::3\r\n"
      "b=AS:200\r\n";
  // Both sides of both kinds are given because an active record writes four lines. With fewer of
  // them the output would be longer than the input, and the comparison would fail.
  const std::string preconditions =
      "a=curr:qos local sendrecv\r\n"
      "a=curr:qos remote none\r\n"
      "a=des:qos mandatory local sendrecv\r\n"
      "a=des:qos mandatory remote sendrecv\r\n";
  const std::string tail =
      "a=sendonly\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 profile-level-id=42e01f\r\n"
      "a=framesize:96 640-480\r\n"
      "a=extmap:2/sendonly urn:3gpp:video-orientation\r\n"
      "a=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 nack pli\r\n";
  // The same pieces are joined again for the expected output, so a line that moved, doubled or
  // vanished on the way breaks the comparison.
  const std::string text = head + "k=clear:secret\r\n" + preconditions + tail;
  SDP sdp;
  ASSERT_TRUE(sdp.Parse(text.c_str()));
  const std::string out = generate(sdp);
  // The key comes before every attribute line; the precondition record
  // writes its lines, once (they are not written again as attributes).
  EXPECT_EQ(out, head + "k=clear:secret\r\n" + preconditions + tail);
  SDP back;
  ASSERT_TRUE(back.Parse(out.c_str())) << out;
  EXPECT_TRUE(back == sdp);
}

TEST(SDPGenerator, MediaConnectionThatDoesNotResolveKeepsItsAddressType) {
  SDP sdp = buildExample();
  SIP::SDPConnection connection;
  // Parsing succeeds although the name cannot be resolved; the connection keeps the name and its
  // type, and both must turn up in the media-level line.
  ASSERT_TRUE(connection.parse("IN IP4 media.example.invalid"));
  sdp.getMediaAt(0).setConnection(connection);
  // A session connection that does not resolve writes no line.
  sdp.m_connection.parse("IN IP4 other.example.invalid");
  const std::string text = generate(sdp);
  EXPECT_EQ(text.find("c=IN IP4 other"), std::string::npos) << text;
  EXPECT_NE(text.find("m=audio 4000 RTP/AVP 0 97\r\nc=IN IP4 media.example.invalid\r\n"), std::string::npos) << text;

  // An explicit connection without an address would give a "c=" line the
  // parser refuses: none is written.
  SIP::SDPConnection empty;
  // Set by hand to get a connection that claims to have been given but holds no address.
  empty.m_bExplicit = true;
  sdp.getMediaAt(0).setConnection(empty);
  const std::string noAddress = generate(sdp);
  // The ptime line directly after the "m=" line shows that nothing was written between them,
  // neither an empty connection nor the session's name.
  EXPECT_NE(noAddress.find("m=audio 4000 RTP/AVP 0 97\r\na=ptime:20\r\n"), std::string::npos) << noAddress;
  SDP back;
  EXPECT_TRUE(back.Parse(noAddress.c_str())) << noAddress;
}

// A session connection that writes no "c=" line of its own (a name that
// does not resolve, the unspecified address of a hold) still reaches every
// media description without a connection of its own, on a media-level line:
// a description with no "c=" line at all would leave the peer without an
// address. Hoisting the connections first, as the dialogs do, is the usual way in.
TEST(SDPGenerator, SessionConnectionWithoutALineReachesTheMediaWithoutOne) {
  // In the first case both descriptions carry the same name, so hoisting has something to move up.
  // In the second the audio part has its own address and must keep it. The other two have nothing
  // at media level and depend on the session's connection being handed down.
  struct Case {
    const char* name;
    const char* session;        // session-level "c=" line or ""
    const char* firstMedia;     // media-level "c=" lines
    const char* secondMedia;
    const char* expectedFirst;  // the "c=" line each media description must carry
    const char* expectedSecond;
  } cases[] = {
      {"relay name hoisted", "", "c=IN IP4 relay.example.invalid\r\n", "c=IN IP4 relay.example.invalid\r\n",
       "c=IN IP4 relay.example.invalid\r\n", "c=IN IP4 relay.example.invalid\r\n"},
      {"name at session level", "c=IN IP4 relay.example.invalid\r\n", "", "c=IN IP4 192.0.2.7\r\n",
       "c=IN IP4 relay.example.invalid\r\n", "c=IN IP4 192.0.2.7\r\n"},
      {"hold address at session level", "c=IN IP4 0.0.0.0\r\n", "", "", "c=IN IP4 0.0.0.0\r\n",
       "c=IN IP4 0.0.0.0\r\n"},
      {"IPv6 name at session level", "c=IN IP6 relay6.example.invalid\r\n", "", "",
       "c=IN IP6 relay6.example.invalid\r\n", "c=IN IP6 relay6.example.invalid\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n") + c.session +
                              "t=0 0\r\nm=message 2855 TCP/MSRP *\r\n" + c.firstMedia +
                              "a=path:msrp://relay.example.invalid:2855/x;tcp\r\n"
                              "m=audio 4000 RTP/AVP 0\r\n" + c.secondMedia;
    SDP sdp;
    ASSERT_TRUE(sdp.Parse(input.c_str()));
    // Has to run before the text is generated, because it may move a connection from the media
    // descriptions to the session. The generator must then put it back where it is needed.
    sdp.hoistConnection();
    const std::string text = generate(sdp);
    const size_t message = text.find("m=message 2855 TCP/MSRP *\r\n");
    const size_t audio = text.find("m=audio 4000 RTP/AVP 0\r\n");
    ASSERT_NE(message, std::string::npos) << text;
    ASSERT_NE(audio, std::string::npos) << text;
    // The search starts at the "m=" line and must hit exactly at its end, so the connection line
    // has to be the very next one. A match further down, in the other media description, would
    // give a different position and fail.
    EXPECT_EQ(text.find(c.expectedFirst, message), message + std::strlen("m=message 2855 TCP/MSRP *\r\n")) << text;
    EXPECT_EQ(text.find(c.expectedSecond, audio), audio + std::strlen("m=audio 4000 RTP/AVP 0\r\n")) << text;
    // Read back, every media description has the address it was given.
    SDP back;
    ASSERT_TRUE(back.Parse(text.c_str())) << text;
    ASSERT_EQ(back.getMediaCount(), 2);
    // After hoisting, a media description may have no connection of its own. The address to expect
    // is then the session's, which is what the conditional below selects.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(back.getMediaAt(i).getConnection().m_address, sdp.getMediaAt(i).getConnection().isSet()
                                                                   ? sdp.getMediaAt(i).getConnection().m_address
                                                                   : sdp.getConnection().m_address)
          << i << "\n" << text;
  }
}

TEST(SDPGenerator, TypedAttributesOfAMediaDescription) {
  SDP sdp = buildExample();
  // Must be a reference: changes to a copy would never reach the generated text.
  SDPMediaDescription& audio = sdp.getMediaAt(0);
  // The acap entry is set ahead of the tcap one on purpose; the text must still list tcap first.
  audio.getCapabilityNegotiation().setAcap(1, "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x");
  audio.getCapabilityNegotiation().setTcap(1, "RTP/SAVP");
  audio.getCapabilityNegotiation().setPcfg(1, "t=1 a=1");
  // Comes before the fields are set, since enabling resets values: the precondition test sees a
  // parsed current status go back to 0.
  audio.getPreconditions().enable();
  audio.getPreconditions().m_bLocalConfirm = true;
  audio.getPreconditions().m_remoteDesiredDirection = 3;
  audio.setEncryptionKey("prompt");
  audio.setRtcpFeedback(-1, SIP::SDPRtcpFeedback::CCM_FIR);
  SIP::SDPExtMap extMap;
  ASSERT_TRUE(extMap.parse("3 urn:ietf:params:rtp-hdrext:ssrc-audio-level"));
  audio.setExtMap(extMap);
  const std::string text = generate(sdp);
  // One search for the whole block checks more than the single lines: their order is fixed, and no
  // other line may stand between the key and the feedback line. The wildcard payload type -1
  // appears as "*".
  EXPECT_NE(text.find("m=audio 4000 RTP/AVP 0 97\r\n"
                      "k=prompt\r\n"
                      "a=tcap:1 RTP/SAVP\r\n"
                      "a=acap:1 crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n"
                      "a=pcfg:1 t=1 a=1\r\n"
                      "a=curr:qos local none\r\n"
                      "a=curr:qos remote none\r\n"
                      "a=des:qos none local none\r\n"
                      "a=des:qos none remote sendrecv\r\n"
                      "a=conf:qos remote sendrecv\r\n"
                      "a=ptime:20\r\n"
                      "a=rtpmap:0 PCMU/8000\r\n"
                      "a=rtpmap:97 AMR/8000/1\r\n"
                      "a=fmtp:97 octet-align=1\r\n"
                      "a=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
                      "a=rtcp-fb:* ccm fir\r\n"),
            std::string::npos)
      << text;
}

TEST(SDPGenerator, EqualityOfDescriptions) {
  const std::string base =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0\r\n";
  const SDP reference = parsed(base + "a=ptime:20\r\na=maxptime:40\r\na=sendrecv\r\n");

  struct Case {
    std::string text;
    // The two results differ in the case named "direction": sendonly against sendrecv makes the
    // descriptions unequal, while the attribute comparison leaves the direction out and still
    // succeeds.
    bool equal;
    bool attributesEqual;
    const char* why;
  } cases[] = {
      {base + "a=maxptime:40\r\na=ptime:20\r\na=sendrecv\r\n", true, true, "attribute order"},
      {base + "a=ptime:20\r\na=maxptime:40\r\na=sendrecv\r\na=X-foo:1\r\n", true, true, "X- attribute on one side"},
      {base + "a=ptime:20\r\na=maxptime:40\r\na=ptime:20\r\n", true, true, "repetition, default direction"},
      {base + "a=ptime:20\r\na=maxptime:40\r\na=sendonly\r\n", false, true, "direction"},
      {base + "a=ptime:30\r\na=maxptime:40\r\na=sendrecv\r\n", false, false, "attribute value"},
      {base + "a=ptime:20\r\na=sendrecv\r\n", false, false, "attribute missing"},
  };
  for (const Case& c : cases) {
    const SDP other = parsed(c.text);
    // Compared from both sides, so that an attribute missing on just one of them is noticed
    // whichever operand comes first.
    EXPECT_EQ(reference == other, c.equal) << c.why;
    EXPECT_EQ(other == reference, c.equal) << c.why;
    EXPECT_EQ(reference.getMediaAt(0).attributesEqual(other.getMediaAt(0).getAttributes(), false), c.attributesEqual)
        << c.why;
  }
  // One way only: the reference's attributes are all in a superset.
  const SDP superset = parsed(base + "a=ptime:20\r\na=maxptime:40\r\na=framerate:10\r\n");
  // With true, it is enough that each of the reference's attributes is found in the other list.
  // The extra framerate does not matter then, but with false the lists are compared in both
  // directions and it does.
  EXPECT_TRUE(reference.getMediaAt(0).attributesEqual(superset.getMediaAt(0).getAttributes(), true));
  EXPECT_FALSE(reference.getMediaAt(0).attributesEqual(superset.getMediaAt(0).getAttributes(), false));

  // A new session version makes the descriptions different.
  const SDP newVersion =
      parsed("v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
             "m=audio 4000 RTP/AVP 0\r\na=ptime:20\r\na=maxptime:40\r\na=sendrecv\r\n");
  // The one change is the session version, 1 against 2 in the owner line; the media part and its
  // attributes are the same.
  EXPECT_FALSE(reference == newVersion);
  EXPECT_TRUE(reference == SDP(reference));
  // Typed attributes do not take part.
  SDP withExtMap(reference);
  // The feedback entry is set on the copy alone, so equality holds only because the comparison
  // passes over it.
  withExtMap.getMediaAt(0).setRtcpFeedback(0, SIP::SDPRtcpFeedback::NACK);
  EXPECT_TRUE(reference == withExtMap);
}

TEST(SDPGenerator, EqualityOfRecords) {
  SIP::SDPConnection a, b;
  ASSERT_TRUE(a.parse("IN IP4 10.0.0.1"));
  ASSERT_TRUE(b.parse("IN IP4 10.0.0.1"));
  b.m_bExplicit = false;  // not compared
  EXPECT_TRUE(a == b);
  // The address itself stays the same, so the type text by itself is enough to make two
  // connections differ.
  b.m_addressType = "IP6";
  EXPECT_FALSE(a == b);

  SIP::SDPTimeDescription t1, t2;
  t1.setTime("0", "0");
  t2.setTime("0", "0");
  EXPECT_TRUE(t1 == t2);
  // Start and stop times remain equal; the repeat line alone makes the difference.
  t2.m_repeats.add(aString("1 2 3"));
  EXPECT_FALSE(t1 == t2);

  EXPECT_TRUE(SIP::SDPFormat(0, "PCMU/8000", true) == SIP::SDPFormat(0, "PCMU/8000", true));
  // Format names are compared with regard to case here, so the same encoding in lower case counts
  // as another format.
  EXPECT_FALSE(SIP::SDPFormat(0, "PCMU/8000", true) == SIP::SDPFormat(0, "pcmu/8000", true));
  EXPECT_FALSE(SIP::SDPFormat(-1, "*", false) == SIP::SDPFormat(-1, "*", true));

  SDPAttribute x("fmtp", "a=1"), y("fmtp", "a=1");
  y.setPayloadType(96);
  // Same name and value, but just one is bound to a payload type. Once both have 96 they are
  // equal.
  EXPECT_FALSE(x == y);
  x.setPayloadType(96);
  EXPECT_TRUE(x == y);
  // An attribute without a value is not the same as one with an empty value.
  EXPECT_FALSE(SDPAttribute("sendonly") == SDPAttribute("sendonly", ""));
}

TEST(SDPGenerator, DumpWritesToTheDebugLog) {
  SAL::Logger* logger = SAL::Logger::getLogger("sip.sdp");
  ASSERT_NE(logger, nullptr);
  // Debug level is needed for the dump's lines to be let through; at a higher level the logging
  // could be skipped and the test would prove little.
  SAL::Logger::setLevel(logger, SAL::LOG_DEBUG);
  SDP sdp = buildExample();
  // Adds a "*" format beside the numbered ones. The two attributes that follow cover one without a
  // value and one with a value.
  sdp.getMediaAt(0).addAnyFormat();
  sdp.addAttribute(SDPAttribute("recvonly"));
  sdp.addAttribute(SDPAttribute("tool", "x"));
  sdp.dump();  // must not crash with every kind of field present
  // The opposite extreme: no media, no times and no owner data, so the dump must cope with empty
  // lists and unset fields.
  SDP empty;
  empty.dump();
}
