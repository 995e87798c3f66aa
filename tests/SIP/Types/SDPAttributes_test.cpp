// The typed media attributes: extension maps, RTCP feedback, capability
// negotiation and preconditions, alone and through the SDP parser and
// generator.
// Tables of cases leave the fields of failing cases out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <string>

#include "SIP/Types/SDPAttributes.h"
#include "SIP/Types/SDPSession.h"

using SIP::SDP;
using SIP::SDPExtMap;
using SIP::SDPMediaDescription;
using SIP::SDPPreconditions;
using SIP::SDPRtcpFeedback;

namespace {

// Copies by length instead of stopping at the first NUL, so a NUL that slipped into generated text
// would show up as a difference in the comparisons.
std::string str(const aString& text) { return std::string(text.c_str(), size_t(text.getLength())); }

std::string extMapText(const SDPExtMap& extMap) {
  aString out;
  return str(extMap.toString(out));
}

// Ends right after the time line, so what a test appends lands either at session level or in an
// "m=" section. The round trips compare generated output with this prefix byte for byte, so its
// lines must stay in the order and form the generator writes.
const char* const kHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n";

// The one media description of a parsed SDP made of kHead and the lines.
SDPMediaDescription parseMedia(const std::string& lines) {
  SDP sdp;
  EXPECT_TRUE(sdp.Parse((kHead + lines).c_str())) << lines;
  EXPECT_EQ(sdp.getMediaCount(), 1) << lines;
  // The expectations above record a failure but do not leave the function. The count is therefore
  // tested again, so that a failed parse gives an empty description instead of an access to a
  // missing element.
  return sdp.getMediaCount() ? sdp.getMediaAt(0) : SDPMediaDescription();
}

std::string generate(const SDP& sdp) {
  aString out;
  return str(sdp.Generate(out));
}

}  // namespace

// ---- extension maps ------------------------------------------------------------------------------

TEST(SDPExtMap, ParseTable) {
  // The direction numbers are 0 sendrecv, 1 sendonly, 2 recvonly, 3 inactive and 15 for none. The
  // failing ids 0, 256, 4095 and 4352 sit just outside the two ranges whose ends pass, 1 to 255
  // and 4096 to 4351. An unknown direction such as "3/foo" does not fail the parse: it becomes 15,
  // and the suffix is gone when the map is written.
  struct Case {
    const char* text;
    bool ok;
    int32_t id;
    int32_t direction;
    const char* uri;
    const char* attributes;
    const char* written;  // the text form after a successful parse
  } cases[] = {
      {"2/recvonly urn:x", true, 2, 2, "urn:x", "", "2/recvonly urn:x"},
      {"1 urn:3gpp:video-orientation", true, 1, 15, "urn:3gpp:video-orientation", "",
       "1 urn:3gpp:video-orientation"},
      {"3/foo urn:x", true, 3, 15, "urn:x", "", "3 urn:x"},
      {"4096/sendonly urn:x a  b", true, 4096, 1, "urn:x", "a  b", "4096/sendonly urn:x a  b"},
      {"4351/inactive urn:y z", true, 4351, 3, "urn:y", "z", "4351/inactive urn:y z"},
      {"255/sendrecv urn:x ", true, 255, 0, "urn:x", "", "255/sendrecv urn:x"},
      {"2/recvonly", false},
      {"2/recvonly ", false},
      {"2  urn:x", false},
      {"2", false},
      {"0 urn:x", false},
      {"256 urn:x", false},
      {"4095 urn:x", false},
      {"4352 urn:x", false},
      {"-1 urn:x", false},
      {"99999999999999999999 urn:x", false},
      {"4294967297 urn:x", false},  // would wrap to 1 in 32 bits
      {" urn:x", false},
      {"/sendonly urn:x", false},
      {"", false},
      {"abc urn:x", false},
  };
  for (const auto& c : cases) {
    SDPExtMap extMap;
    ASSERT_EQ(extMap.parse(c.text), c.ok) << "'" << c.text << "'";
    // The fields of a failing case were left out of the table and are zero or null, so they must
    // not be compared, least of all the null strings.
    if (!c.ok) continue;
    EXPECT_EQ(extMap.m_nId, c.id) << c.text;
    EXPECT_EQ(extMap.m_nDirection, c.direction) << c.text;
    EXPECT_EQ(extMap.m_uri, c.uri) << c.text;
    EXPECT_EQ(extMap.m_extensionAttributes, c.attributes) << c.text;
    EXPECT_EQ(extMapText(extMap), c.written) << c.text;
  }
  EXPECT_FALSE(SDPExtMap().parse(nullptr));
}

TEST(SDPExtMap, TextForm) {
  SDPExtMap extMap;
  // No direction is set here, so the first expected text also checks that a new map starts without
  // one and gets no slash after the id.
  extMap.m_nId = 1;
  extMap.m_uri = "urn:3gpp:video-orientation";
  EXPECT_EQ(extMapText(extMap), "1 urn:3gpp:video-orientation");
  extMap.m_nDirection = SIP::SDP_DIRECTION_SENDONLY;
  extMap.m_extensionAttributes = "x";
  EXPECT_EQ(extMapText(extMap), "1/sendonly urn:3gpp:video-orientation x");
  extMap.m_nDirection = 7;  // out of range: no direction
  EXPECT_EQ(extMapText(extMap), "1 urn:3gpp:video-orientation x");
}

TEST(SDPExtMap, MediaDescriptionOperations) {
  SDPMediaDescription media;
  SDPExtMap a, b, c;
  ASSERT_TRUE(a.parse("1 urn:a"));
  ASSERT_TRUE(b.parse("2/sendonly urn:b attr"));
  // Shares id 1 with the first map but has another URI and direction, which lets the replacement
  // further down be told apart from an addition.
  ASSERT_TRUE(c.parse("1/recvonly urn:c"));
  media.setExtMap(a);
  media.setExtMap(b);
  // The lookup returns the id of the matching map, or -1 when there is none. The second argument
  // is an optional place for a copy of the match, so null is fine when just the id matters.
  EXPECT_EQ(media.findExtMapByUri("urn:b", nullptr), 2);
  EXPECT_EQ(media.findExtMapByUri("URN:B", nullptr), -1);  // exact comparison
  EXPECT_EQ(media.findExtMapByUri("urn:none", nullptr), -1);
  EXPECT_EQ(media.findExtMapByUri(nullptr, nullptr), -1);
  SDPExtMap found;
  EXPECT_EQ(media.findExtMapByUri("urn:b", &found), 2);
  EXPECT_EQ(found.m_nDirection, SIP::SDP_DIRECTION_SENDONLY);
  EXPECT_EQ(found.m_extensionAttributes, "attr");

  media.setExtMap(c);  // same id as a: replaces it in place
  ASSERT_EQ(media.getExtMaps().size(), 2);
  EXPECT_EQ(media.findExtMapByUri("urn:a", nullptr), -1);
  EXPECT_EQ(media.findExtMapByUri("urn:c", &found), 1);
  EXPECT_EQ(found.m_nDirection, SIP::SDP_DIRECTION_RECVONLY);
  // The head is looked at because a lookup by URI cannot show the position: the new map must take
  // the first place, not be removed and appended after id 2.
  EXPECT_EQ(media.getExtMaps().getHead().m_uri, "urn:c");

  SDPMediaDescription other;
  // Starts with id 1 for urn:a, which is also the id of urn:c in the source. The copy must end
  // with two maps, not three, so the old id 1 may not survive beside the new one.
  other.setExtMap(a);
  other.copyExtMaps(media);
  ASSERT_EQ(other.getExtMaps().size(), 2);
  EXPECT_EQ(other.findExtMapByUri("urn:b", nullptr), 2);
  // Copying onto itself must not empty the list before it has been read.
  other.copyExtMaps(other);
  EXPECT_EQ(other.getExtMaps().size(), 2);
}

TEST(SDPExtMap, RoundTripThroughParserAndGenerator) {
  // The lines stand in the generator's own order, because the output is compared with this very
  // text. The extmap before the "m=" line belongs to the session, the other two to the media
  // description, and the double blank in "a  b" must survive unchanged.
  const std::string text = std::string(kHead) +
                           "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
                           "m=video 5000 RTP/AVP 96\r\n"
                           "a=rtpmap:96 H264/90000\r\n"
                           "a=extmap:2/recvonly urn:x\r\n"
                           "a=extmap:4096/sendrecv urn:y a  b\r\n";
  SDP sdp;
  ASSERT_TRUE(sdp.Parse(text.c_str()));
  ASSERT_EQ(sdp.m_extMaps.size(), 1);
  ASSERT_EQ(sdp.getMediaAt(0).getExtMaps().size(), 2);
  EXPECT_EQ(generate(sdp), text);

  // A malformed extmap line is dropped and the rest stays.
  SDPMediaDescription media = parseMedia("m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                         "a=extmap:2  urn:x\r\na=extmap:3/foo urn:z\r\n");
  // The line with id 2 has two blanks before its URI and is refused. The one with "3/foo" is
  // accepted without a direction, so it is the one map left.
  ASSERT_EQ(media.getExtMaps().size(), 1);
  EXPECT_EQ(extMapText(media.getExtMaps().getHead()), "3 urn:z");
}

// ---- RTCP feedback -----------------------------------------------------------------------------------

TEST(SDPRtcpFeedback, ParseTable) {
  // Each known type has one bit. A known first word with an unknown second one, such as "ack
  // other", succeeds with no bits, whereas "ccm" alone and "trr-int 100" fail. Leading blanks are
  // skipped, but a second blank inside "nack  pli" keeps it from being recognised, so it yields 0
  // and not 0x10.
  struct Case {
    const char* text;
    bool ok;
    uint32_t bits;
  } cases[] = {
      {"ack", true, 0x1},          {"ack rpsi", true, 0x2},       {"ack app", true, 0x4},
      {"ack other", true, 0},      {"nack", true, 0x8},           {"nack pli", true, 0x10},
      {"nack sli", true, 0x20},    {"nack rpsi", true, 0x40},     {"nack app", true, 0x80},
      {"ccm fir", true, 0x100},    {"ccm tmmbr smaxpr=120", true, 0x200},
      {"ccm tstr", true, 0x400},   {"ccm vbcm", true, 0x800},     {"ccm", false, 0},
      {"ccm zzz", true, 0},        {"trr-int 100", false, 0},     {"", false, 0},
      {"   nack", true, 0x8},      {"NACK", false, 0},            {"nack  pli", true, 0},
  };
  for (const auto& c : cases) {
    // Must start from zero for each case, because parse adds to the set it is given. The bits are
    // compared for failing cases too: a refused text may not change them.
    uint32_t bits = 0;
    EXPECT_EQ(SDPRtcpFeedback::parse(bits, c.text), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(bits, c.bits) << "'" << c.text << "'";
  }
  uint32_t bits = 0x8;
  EXPECT_TRUE(SDPRtcpFeedback::parse(bits, "nack pli"));
  EXPECT_EQ(bits, 0x18u);  // OR-ed into the set
  EXPECT_FALSE(SDPRtcpFeedback::parse(bits, nullptr));
}

TEST(SDPRtcpFeedback, TextForm) {
  aString out("stale");
  // One line is written per bit, lowest first: 0x18 is 0x8 plus 0x10, which gives nack and then
  // nack pli. The stale text has to vanish, as this function replaces the buffer instead of
  // appending to it.
  EXPECT_EQ(str(SDPRtcpFeedback::toString(0x18, out, 96)), "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n");
  EXPECT_EQ(str(SDPRtcpFeedback::toString(0x100, out, -1)), "a=rtcp-fb:* ccm fir\r\n");
  EXPECT_EQ(str(SDPRtcpFeedback::toString(0, out, 96)), "");
  // 0x1000 is the first bit above the known ones, which end at 0x800, so it produces no line.
  EXPECT_EQ(str(SDPRtcpFeedback::toString(0x1000, out, 96)), "");
  // Twelve bits give twelve lines. Payload type 0 is an ordinary number here; the wildcard is -1.
  EXPECT_EQ(str(SDPRtcpFeedback::toString(0xFFF, out, 0)),
            "a=rtcp-fb:0 ack\r\na=rtcp-fb:0 ack rpsi\r\na=rtcp-fb:0 ack app\r\na=rtcp-fb:0 nack\r\n"
            "a=rtcp-fb:0 nack pli\r\na=rtcp-fb:0 nack sli\r\na=rtcp-fb:0 nack rpsi\r\na=rtcp-fb:0 nack app\r\n"
            "a=rtcp-fb:0 ccm fir\r\na=rtcp-fb:0 ccm tmmbr\r\na=rtcp-fb:0 ccm tstr\r\na=rtcp-fb:0 ccm vbcm\r\n");
}

TEST(SDPRtcpFeedback, ThroughTheMediaParserAndGenerator) {
  const std::string media =
      "m=video 5000 RTP/AVPF 96\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 nack pli\r\n";
  const SDPMediaDescription parsed = parseMedia(media + "a=rtcp-fb:* ccm fir\r\na=rtcp-fb:97 ccm\r\n");
  // The payload type's own bits are joined with the wildcard's: 0x8 for nack, 0x10 for nack pli
  // and 0x100 for ccm fir make 0x118.
  EXPECT_EQ(parsed.getRtcpFeedback(96), 0x118u);
  EXPECT_EQ(parsed.getRtcpFeedback(-1), 0x100u);
  EXPECT_EQ(parsed.getRtcpFeedback(5), 0x100u);  // the wildcard applies to every payload type
  // The entries are 96, the wildcard -1 and 97. The last one exists although its text "ccm" gave
  // no bits.
  EXPECT_EQ(parsed.getRtcpFeedbackMap().getCount(), 3);
  // Starts at 1 so that the zero checked below must have come from the lookup.
  uint32_t bits = 1;
  ASSERT_TRUE(parsed.getRtcpFeedbackMap().lookup(97, bits));
  EXPECT_EQ(bits, 0u);  // an entry without bits ...

  SDP sdp;
  ASSERT_TRUE(sdp.Parse((kHead + media + "a=rtcp-fb:97 ccm\r\n").c_str()));
  EXPECT_EQ(generate(sdp), kHead + media);  // ... writes no line

  SDPMediaDescription built;
  // Asking for the bits of an unknown payload type gives 0 and must not create an entry, which the
  // count right after confirms.
  EXPECT_EQ(built.getRtcpFeedback(96), 0u);
  EXPECT_EQ(built.getRtcpFeedbackMap().getCount(), 0);
  // This accessor gives a reference into the map and creates the entry if needed, so the OR takes
  // effect in the description. With the wildcard's 0x200 the result is 0x208.
  built.getRtcpFeedbackEntry(96) |= SDPRtcpFeedback::NACK;
  built.setRtcpFeedback(-1, SDPRtcpFeedback::CCM_TMMBR);
  EXPECT_EQ(built.getRtcpFeedback(96), 0x208u);
  // Setting replaces the payload type's own bits instead of adding to them: nack goes, ack comes,
  // and with the wildcard the value is 0x1 plus 0x200.
  built.setRtcpFeedback(96, SDPRtcpFeedback::ACK);
  EXPECT_EQ(built.getRtcpFeedback(96), 0x201u);
}

// ---- capability negotiation -----------------------------------------------------------------------

TEST(SDPCapabilityNegotiation, LinesComeOutTcapFirst) {
  SIP::SDPCapabilityNegotiation capNeg;
  capNeg.setAcap(1, "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:key");
  // A null value is stored as an empty one, and its line is still written, with the blank after
  // the number.
  capNeg.setAcap(2, nullptr);
  capNeg.setTcap(1, "RTP/SAVP");
  capNeg.setPcfg(1, "t=1 a=1");
  capNeg.setTcap(1, "RTP/SAVPF");  // replaces
  aString out("kept ");
  // The result is the number of lines written: one tcap, since the second replaced the first, two
  // acap and one pcfg. Unlike the feedback and precondition writers, this one appends to the
  // buffer, so "kept " must remain in front.
  EXPECT_EQ(capNeg.toString(out), 4);
  const std::string text = str(out);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test. It
  // leaves open which acap line comes first; the two are looked up separately below.
  EXPECT_EQ(text.rfind("kept a=tcap:1 RTP/SAVPF\r\na=acap:", 0), 0u) << text;
  EXPECT_NE(text.find("a=acap:1 crypto:1 AES_CM_128_HMAC_SHA1_80 inline:key\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=acap:2 \r\n"), std::string::npos);
  // 18 is the length of the expected pcfg line with its CR and LF, so it has to change together
  // with that text.
  EXPECT_EQ(text.substr(text.size() - 18), "a=pcfg:1 t=1 a=1\r\n");
  capNeg.clear();
  aString none;
  EXPECT_EQ(capNeg.toString(none), 0);
  EXPECT_TRUE(none.isEmpty());
}

// ---- preconditions ---------------------------------------------------------------------------------

TEST(SDPPreconditions, ParseTable) {
  // Here the omitted fields of failing cases do matter: they are zero and are compared, which
  // proves that a refused line leaves the record untouched. Lines that are no preconditions
  // succeed without effect. The attribute name is matched without regard to case, but "QOS" and
  // "Sendrecv" are refused. A conf line counts neither as a current nor as a desired line.
  struct Case {
    const char* line;
    bool ok;
    int32_t localCurrent, remoteCurrent, localStrength, localDirection, remoteStrength, remoteDirection;
    bool localConfirm, remoteConfirm;
    int32_t currentLines, desiredLines;
  } cases[] = {
      {"a=curr:qos local sendrecv", true, 3, 0, 0, 0, 0, 0, false, false, 1, 0},
      {"a=curr:qos remote send", true, 0, 1, 0, 0, 0, 0, false, false, 1, 0},
      {"a=CURR:qos local recv", true, 2, 0, 0, 0, 0, 0, false, false, 1, 0},
      {"a=des:qos mandatory remote sendrecv", true, 0, 0, 0, 0, 4, 3, false, false, 0, 1},
      {"a=des:qos failure local send", true, 0, 0, 2, 1, 0, 0, false, false, 0, 1},
      {"a=conf:qos remote sendrecv", true, 0, 0, 0, 0, 0, 0, false, true, 0, 0},
      {"a=conf:qos local none", true, 0, 0, 0, 0, 0, 0, false, false, 0, 0},
      {"a=sendrecv", true, 0, 0, 0, 0, 0, 0, false, false, 0, 0},
      {"a=ptime:20", true, 0, 0, 0, 0, 0, 0, false, false, 0, 0},
      {"a=curr:qos local", false},
      {"a=curr:qos local sendrecv extra", false},
      {"a=curr:QOS local sendrecv", false},
      {"a=curr:qos both sendrecv", false},
      {"a=curr:qos local Sendrecv", false},
      {"a=des:qos mandatory remote", false},
      {"a=des:qos required remote sendrecv", false},
      {"a=curr:qos  local sendrecv", false},
      {"a=curr", false},
      {"a=conf:qos remote maybe", false},
  };
  for (const auto& c : cases) {
    SDPPreconditions p;
    EXPECT_EQ(p.parse(c.line), c.ok) << c.line;
    EXPECT_EQ(p.m_localCurrent, c.localCurrent) << c.line;
    EXPECT_EQ(p.m_remoteCurrent, c.remoteCurrent) << c.line;
    EXPECT_EQ(p.m_localDesiredStrength, c.localStrength) << c.line;
    EXPECT_EQ(p.m_localDesiredDirection, c.localDirection) << c.line;
    EXPECT_EQ(p.m_remoteDesiredStrength, c.remoteStrength) << c.line;
    EXPECT_EQ(p.m_remoteDesiredDirection, c.remoteDirection) << c.line;
    EXPECT_EQ(p.m_bLocalConfirm, c.localConfirm) << c.line;
    EXPECT_EQ(p.m_bRemoteConfirm, c.remoteConfirm) << c.line;
    EXPECT_EQ(p.m_nCurrentLines, c.currentLines) << c.line;
    EXPECT_EQ(p.m_nDesiredLines, c.desiredLines) << c.line;
  }
  // A null line counts as one that is no precondition, so it succeeds, whereas the extension map
  // and feedback parsers refuse null.
  EXPECT_TRUE(SDPPreconditions().parse(nullptr));
}

TEST(SDPPreconditions, ActivityAndTextForm) {
  SDPPreconditions p;
  aString out("stale");
  EXPECT_FALSE(p.isActive());
  EXPECT_EQ(str(p.toString(out)), "");
  ASSERT_TRUE(p.parse("a=curr:qos local sendrecv"));
  EXPECT_FALSE(p.isActive());  // curr lines alone
  EXPECT_EQ(str(p.toString(out)), "");
  ASSERT_TRUE(p.parse("a=des:qos failure local send"));
  EXPECT_TRUE(p.isActive());  // never enabled, but both kinds parsed
  // Once the record is active it writes both sides of both kinds, with "none" for what was not
  // parsed. That is why two input lines come back as four.
  EXPECT_EQ(str(p.toString(out)),
            "a=curr:qos local sendrecv\r\na=curr:qos remote none\r\n"
            "a=des:qos failure local send\r\na=des:qos none remote none\r\n");

  SDPPreconditions enabled;
  enabled.enable();
  EXPECT_TRUE(enabled.isActive());
  EXPECT_EQ(str(enabled.toString(out)),
            "a=curr:qos local none\r\na=curr:qos remote none\r\n"
            "a=des:qos none local none\r\na=des:qos none remote none\r\n");
  // The local confirm flag makes the line "a=conf:qos remote", and its direction is the remote
  // desired one: 2 gives recv in both the des and the conf line.
  enabled.m_bLocalConfirm = true;
  enabled.m_remoteDesiredDirection = 2;
  enabled.m_localCurrent = 9;           // out of range
  enabled.m_remoteDesiredStrength = -3;  // out of range
  EXPECT_EQ(str(enabled.toString(out)),
            "a=curr:qos local unknown\r\na=curr:qos remote none\r\n"
            "a=des:qos none local none\r\na=des:qos unknown remote recv\r\n"
            "a=conf:qos remote recv\r\n");
  enabled.disable();
  EXPECT_FALSE(enabled.isActive());
  EXPECT_EQ(enabled.m_nCurrentLines, 0);

  // enable keeps the line counts.
  p.enable();
  EXPECT_EQ(p.m_nCurrentLines, 1);
  // The sendrecv parsed earlier, value 3, is reset even though the line count stays.
  EXPECT_EQ(p.m_localCurrent, 0);
}

TEST(SDPPreconditions, ABadLineFailsOnlyThatLine) {
  SDPMediaDescription kept;
  // The scanner holds just the lines after the "m=" line, whose value is passed separately and
  // without its "m=".
  SAL::TextScanner scanner("a=ptime:20\r\na=curr:qos local\r\na=sendonly\r\n");
  EXPECT_TRUE(kept.Parse(aString("audio 4000 RTP/AVP 0"), scanner));
  ASSERT_EQ(kept.getAttributeCount(), 2);  // ptime and sendonly; the bad line is gone
  EXPECT_EQ(kept.getAttributeAt(1).getName(), "sendonly");
  EXPECT_EQ(kept.getPreconditions().m_nCurrentLines, 0);
  const SDPMediaDescription media =
      parseMedia("m=audio 4000 RTP/AVP 0\r\na=curr:qos local sendrecv\r\na=des:qos mandatory local sendrecv\r\n");
  // Never enabled by hand: one curr line and one des line are enough to make the record active.
  EXPECT_TRUE(media.getPreconditions().isActive());
  EXPECT_EQ(media.getPreconditions().m_localDesiredStrength, SDPPreconditions::STRENGTH_MANDATORY);
}

TEST(SDPAttributeTables, TextTables) {
  EXPECT_STREQ(SIP::sdpPreconditionDirectionToString(3), "sendrecv");
  EXPECT_STREQ(SIP::sdpPreconditionDirectionToString(4), "unknown");
  EXPECT_STREQ(SIP::sdpPreconditionStrengthToString(4), "mandatory");
  EXPECT_STREQ(SIP::sdpPreconditionStrengthToString(5), "unknown");
  EXPECT_EQ(SIP::sdpPreconditionStrengthFromString("optional"), 3);
  // "unknown" is a real strength with the number 1, but no direction that can be read: there it is
  // just the text for numbers out of range, so it gives -1.
  EXPECT_EQ(SIP::sdpPreconditionStrengthFromString("unknown"), 1);
  EXPECT_EQ(SIP::sdpPreconditionDirectionFromString("unknown"), -1);
  EXPECT_EQ(SIP::sdpPreconditionStatusFromString("remote"), 1);
  EXPECT_EQ(SIP::sdpPreconditionStatusFromString(nullptr), -1);
  EXPECT_STREQ(SIP::sdpExtMapDirectionToString(2), "recvonly");
  // 15 stands for no direction and has no text, so a caller must be ready for null.
  EXPECT_EQ(SIP::sdpExtMapDirectionToString(15), nullptr);
  EXPECT_STREQ(SIP::sdpRtcpFeedbackBitText(0x10), "nack pli");
  // The text belongs to a single bit. 0x18 combines two and therefore has none.
  EXPECT_EQ(SIP::sdpRtcpFeedbackBitText(0x18), nullptr);
}
