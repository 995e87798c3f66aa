// Media descriptions: the media-level parser, formats and payload types,
// attributes, direction, transport and the payload-type registry.
#include <gtest/gtest.h>

#include <string>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPSession.h"

using SIP::SDPAttributeList;
using SIP::SDPFormat;
using SIP::SDPMediaDescription;
using SIP::SDPPayloadTypeRegistry;

namespace {

// Parses "m=" + mLine followed by the media-level lines.
bool parseMedia(SDPMediaDescription& media, const char* mLine, const char* lines = "") {
  // The text gets a named string so that it outlives both the scanner and the Parse call that
  // reads through it.
  const aString rest(lines);
  SAL::TextScanner scanner(rest);
  return media.Parse(aString(mLine), scanner);
}

// ASSERT_NE leaves only this helper on failure, and the calling test runs on. The index is
// streamed into each check because one test calls this several times, and the index tells which
// format was wrong.
void expectFormat(const SDPMediaDescription& media, int index, int32_t pt, const char* name, bool numeric) {
  const SDPFormat* f = media.getFormatAt(index);
  ASSERT_NE(f, nullptr) << index;
  EXPECT_EQ(f->getPayloadType(), pt) << index;
  EXPECT_EQ(f->getName(), name) << index;
  EXPECT_EQ(f->isNumeric(), numeric) << index;
}

}  // namespace

// Payload types 0 and 8 get their names from the static table, while 97 is dynamic and needs its
// rtpmap line. The "/2" after the port is a port count and must not change the port itself.
TEST(SDPMediaDescription, PortCountStaticAndDynamicPayloadTypes) {
  SDPMediaDescription media;
  ASSERT_TRUE(parseMedia(media, "audio 49170/2 RTP/AVP 0 8 97", "a=rtpmap:97 AMR/8000/1\r\na=ptime:20\r\n"));
  EXPECT_EQ(media.getMediaType(), "audio");
  EXPECT_EQ(media.getPort(), 49170);
  EXPECT_EQ(media.getTransportType(), SIP::SDP_TRANSPORT_RTP_AVP);
  EXPECT_EQ(media.getTransport(), "RTP/AVP");
  EXPECT_TRUE(media.isRtp());
  EXPECT_FALSE(media.isSecureRtp());
  ASSERT_EQ(media.getFormatCount(), 3);
  expectFormat(media, 0, 0, "PCMU/8000", true);
  expectFormat(media, 1, 8, "PCMA/8000", true);
  expectFormat(media, 2, 97, "AMR/8000/1", true);
  // The rtpmap line names the format and is not kept as an attribute.
  ASSERT_EQ(media.getAttributeCount(), 1);
  EXPECT_EQ(media.getAttributeAt(0).getName(), "ptime");
}

// A "*" entry has no number, so it is stored as non-numeric with payload type -1 and the token
// itself as its name.
TEST(SDPMediaDescription, MsrpAnyFormat) {
  SDPMediaDescription media;
  ASSERT_TRUE(parseMedia(media, "message 2855 TCP/MSRP *", "a=accept-types:message/cpim\r\n"));
  EXPECT_EQ(media.getTransportType(), SIP::SDP_TRANSPORT_TCP_MSRP);
  ASSERT_EQ(media.getFormatCount(), 1);
  expectFormat(media, 0, -1, "*", false);
  EXPECT_EQ(media.getPayloadTypeAt(0), -1);
}

// Each block has its own description, so nothing left by one parse can affect the next.
TEST(SDPMediaDescription, FormatListEdgeCases) {
  {
    SDPMediaDescription media;
    EXPECT_FALSE(parseMedia(media, "video 0 RTP/AVP 99"));  // dynamic without rtpmap
  }
  {
    SDPMediaDescription media;
    ASSERT_TRUE(parseMedia(media, "audio 4000 RTP/AVP 1 40   0"));  // runs of blanks
    ASSERT_EQ(media.getFormatCount(), 3);
    // Number 1 lies inside the static table but has no name there, so one is built from the
    // number. Number 40 is past the end of the table and gets an empty name. Neither makes the
    // parse fail, unlike 99 in the block above.
    expectFormat(media, 0, 1, "FMT1", true);
    expectFormat(media, 1, 40, "", true);
    expectFormat(media, 2, 0, "PCMU/8000", true);
  }
  {
    SDPMediaDescription media;
    EXPECT_FALSE(parseMedia(media, "audio 4000 RTP/AVP 0", "a=rtpmap:98 X/8000\r\n"));  // 98 not in m=
  }
  {
    SDPMediaDescription media;
    EXPECT_FALSE(parseMedia(media, "audio 4000 RTP/AVP 97", "a=rtpmap:97 \r\n"));  // no value
  }
  {
    SDPMediaDescription media;
    ASSERT_TRUE(parseMedia(media, "audio 4000 RTP/AVP", ""));  // empty list only warns
    EXPECT_EQ(media.getFormatCount(), 0);
  }
  {
    SDPMediaDescription media;
    media.setPayloadTypeRegistry(nullptr);
    // The attribute is added first so that the checks below show the failed parse emptying the
    // object, not just leaving a new one empty.
    media.addAttribute("x", "y");
    EXPECT_FALSE(parseMedia(media, "audio"));  // malformed m= line clears
    EXPECT_EQ(media.getAttributeCount(), 0);
    EXPECT_TRUE(media.getMediaType().isEmpty());
  }
}

TEST(SDPMediaDescription, MediaLevelLinesAndBoundAttributes) {
  SDPMediaDescription media;
  // The rtpmap line is used up to name format 96. The fmtp and framesize lines stay attributes
  // tied to 96, and sendonly stays an attribute with no payload type.
  ASSERT_TRUE(parseMedia(media, "video 5000 RTP/AVPF 96",
                         "i=camera\r\nc=IN IP4 10.0.0.4\r\nb=AS:512\r\nb=TIAS\r\nk=prompt\r\n"
                         "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\na=framesize:96 640-480\r\n"
                         "a=sendonly\r\n"));
  EXPECT_EQ(media.getTitle(), "camera");
  EXPECT_EQ(media.getConnection().m_address, "10.0.0.4");
  EXPECT_EQ(media.getBandwidths().get("AS"), 512);
  // A b= line without a value does not fail the parse and reads back as 0.
  EXPECT_EQ(media.getBandwidths().get("TIAS"), 0);
  EXPECT_EQ(media.getEncryptionKey(), "prompt");
  EXPECT_TRUE(media.isFeedbackRtp());
  EXPECT_STREQ(media.getFormatName(96), "H264/90000");
  EXPECT_EQ(media.getFormatName(97), nullptr);
  int w = 0, h = 0;
  media.getFrameSize(96, w, h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // The variables still hold 640 and 480 here, so the zeros show that a lookup for an unknown
  // payload type overwrites both outputs.
  media.getFrameSize(97, w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  SDPAttributeList list;
  media.getAttributesForFormat(96, list);
  // The list for a format holds the attributes tied to its number and also those tied to no
  // number, which is why sendonly is counted.
  ASSERT_EQ(list.size(), 3);  // fmtp, framesize, sendonly
  ASSERT_NE(SDPFormat::hasFmtp(list), nullptr);
  EXPECT_EQ(SDPFormat::hasFmtp(list)->getValue(), "profile-level-id=42e01f");
  EXPECT_EQ(SDPFormat::hasRtpmap(list), nullptr);
  EXPECT_TRUE(media.isSendOnly());
}

TEST(SDPMediaDescription, ConfiguredProfileText) {
  // The store is reached through static calls, so this value stays in force until it is removed
  // further down. While it is set, it replaces the text written for the plain RTP profile.
  SAL::ConfigurationStore::setString("RTP.AVP", "RTP/AVP-X");
  SDPMediaDescription media;
  ASSERT_TRUE(parseMedia(media, "audio 4000 rtp/avp-x 0"));
  // The configured text is matched without regard to case: "rtp/avp-x" in the m= line meets
  // "RTP/AVP-X" in the store.
  EXPECT_EQ(media.getTransportType(), SIP::SDP_TRANSPORT_RTP_AVP);
  media.setTransportType(SIP::SDP_TRANSPORT_RTP_AVP);
  EXPECT_EQ(media.getTransport(), "RTP/AVP-X");
  // The standard text is still recognised.
  EXPECT_EQ(SDPMediaDescription::transportTypeFromString("RTP/AVP"), SIP::SDP_TRANSPORT_RTP_AVP);
  // The key has to go before the standard text is checked below, and so that later tests do not
  // inherit it.
  SAL::ConfigurationStore::remove("RTP.AVP");
  media.setTransportType(SIP::SDP_TRANSPORT_RTP_AVP);
  // The flags change the profile text step by step: "RTP/AVP" with the secure flag becomes
  // "RTP/SAVP", and the feedback flag appends the final F.
  media.addTransportFlags(SIP::SDP_TRANSPORT_FLAG_SECURE | SIP::SDP_TRANSPORT_FLAG_FEEDBACK);
  EXPECT_EQ(media.getTransport(), "RTP/SAVPF");
  EXPECT_TRUE(media.isSecureRtp());
  // No profile text belongs to the value 3, so the transport text becomes empty and does not keep
  // "RTP/SAVPF".
  media.setTransportType(3);
  EXPECT_TRUE(media.getTransport().isEmpty());
  // Setting the text also sets the type, again without regard to case.
  media.setTransport("udp");
  EXPECT_EQ(media.getTransportType(), SIP::SDP_TRANSPORT_UDP);
}

TEST(SDPMediaDescription, FormatLookupsWithAlternativeSpellings) {
  SDPMediaDescription media;
  ASSERT_TRUE(parseMedia(media, "audio 4000 RTP/AVP 97 98 99 *",
                         "a=rtpmap:97 AMR/8000/1\r\na=rtpmap:98 PCMU/8000/1\r\na=rtpmap:99 amr/8000\r\n"));
  // Both 97 and 99 answer to this name, and the first in list order is returned. "AMR/8000" finds
  // the format stored as "AMR/8000/1".
  EXPECT_EQ(media.findFormatPayloadID("AMR/8000"), 97);
  // The "/1" ending is not ignored for all names: PCMU/8000 does not find the format stored as
  // PCMU/8000/1.
  EXPECT_EQ(media.findFormatPayloadID("PCMU/8000"), -1);
  EXPECT_EQ(media.findFormatPayloadID("PCMU/8000/1"), 98);
  EXPECT_EQ(media.findFormatPayloadID("*"), -1);  // numeric formats only
  ASSERT_NE(media.getFormatByName("*"), nullptr);
  SAL::Array<SDPFormat> all;
  // Here 97 matches exactly and 99 matches in spite of its lower case and absent "/1". Results
  // follow the order of the m= line, so 99 is at index 1.
  EXPECT_EQ(media.getAllFormatsByFormat("AMR/8000/1", all), 2);
  EXPECT_EQ(all[1].getPayloadType(), 99);
  // The four formats have indexes 0 to 3. Out of range, the accessors return null, -1 or an empty
  // name and do not fail.
  EXPECT_EQ(media.getFormatAt(4), nullptr);
  EXPECT_EQ(media.getPayloadTypeAt(-1), -1);
  EXPECT_TRUE(media.getFormatNameAt(9).isEmpty());
}

TEST(SDPMediaDescription, AddFormatChoosesPayloadTypes) {
  SDPMediaDescription media;
  // With -1 the caller leaves the choice open. A name in the static table, compared without regard
  // to case, gets its fixed number, here 8.
  EXPECT_EQ(media.addFormat("pcma/8000", -1, nullptr), 8);
  EXPECT_EQ(media.addFormat("*", 7, nullptr), 7);
  EXPECT_EQ(media.getFormatAt(1)->getName(), "*");
  // An explicit number is taken as given. 100 and 96 are both below 115, so they do not move the
  // starting point for the automatic choice that follows.
  EXPECT_EQ(media.addFormat("X/8000", 100, nullptr), 100);
  EXPECT_EQ(media.addFormat("Y/8000", 96, nullptr), 96);
  // Neither format reaches the first dynamic type 115.
  EXPECT_EQ(media.addFormat("H264/90000", -1, "packetization-mode=1"), 115);
  aString fmtp;
  EXPECT_TRUE(media.getAttribute("fmtp", fmtp));
  EXPECT_EQ(fmtp, "packetization-mode=1");
  // The same format again is not appended twice, nor is its fmtp.
  const int count = media.getFormatCount();
  // The call still returns the number of the format already present, but "x=y" is discarded, as
  // the attribute count of 1 shows.
  EXPECT_EQ(media.addFormat("H264/90000", 115, "x=y"), 115);
  EXPECT_EQ(media.getFormatCount(), count);
  EXPECT_EQ(media.getAttributeCount(), 1);
  EXPECT_EQ(media.addFormat("Z/8000", 120, nullptr), 120);
  // The choice goes one above the highest number in use: 115 and 120 are taken, so the result is
  // 121 although 116 is free.
  EXPECT_EQ(media.addFormat("W/8000", -1, nullptr), 121);
}

// Without a registry the chosen number never leaves the dynamic range.
TEST(SDPMediaDescription, AddFormatStaysWithinTheDynamicRange) {
  SDPMediaDescription media;
  // With 127 in use, one above the highest would be 128, outside the range. The choice then falls
  // back to the lowest gap: 96 is taken, so 97 is returned.
  media.addFormat("A/8000", 127, nullptr);
  media.addFormat("B/8000", 96, nullptr);
  EXPECT_EQ(media.addFormat("C/8000", -1, nullptr), 97);
  // This fills 98 to 126. Together with 96, 97 and 127 from above, all 32 numbers from 96 to 127
  // are then in use.
  for (int32_t pt = 98; pt < 127; ++pt) media.addFormat("D/8000", pt, nullptr);
  const int count = media.getFormatCount();
  // When no number is left the call returns -1 and must not append a format, so callers have to
  // check the result.
  EXPECT_EQ(media.addFormat("E/8000", -1, nullptr), -1);
  EXPECT_EQ(media.getFormatCount(), count);
  for (const SDPFormat& f : media.getFormats()) {
    EXPECT_GE(f.getPayloadType(), 96);
    EXPECT_LE(f.getPayloadType(), 127);
  }
}

TEST(SDPMediaDescription, AttributesAndDirection) {
  SDPMediaDescription media;
  media.addFormat("AMR/8000/1", 97, nullptr);
  media.addAttribute("ptime", "20");
  media.setAttribute("sendrecv");
  // The rtpmap name is refused here whatever its case. An fmtp for 98 is accepted although no
  // format 98 exists, so four of the five attributes are stored.
  media.addSDPAttribute(97, "fmtp", "octet-align=1");
  media.addSDPAttribute(97, "RTPMAP", "refused");
  media.addSDPAttribute(98, "fmtp", "other");
  EXPECT_EQ(media.getAttributeCount(), 4);
  SDPAttributeList list;
  media.getAttributesForFormat(97, list);
  // The result keeps the order in which attributes were added. The two without a payload type are
  // included and the one for 98 is left out.
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].getName(), "ptime");
  EXPECT_EQ(list[1].getName(), "sendrecv");
  EXPECT_EQ(list[2].getValue(), "octet-align=1");
  EXPECT_EQ(media.getAttributeAt(1).getKind(), SIP::SDPAttribute::KIND_FLAG);
  // The kind depends on whether a value was passed, not on whether it is empty: an empty value
  // still makes this a value attribute.
  media.addAttribute("empty", "");
  EXPECT_EQ(media.getAttributeAt(4).getKind(), SIP::SDPAttribute::KIND_VALUE);

  media.setDirection(SIP::SDP_DIRECTION_INACTIVE);
  EXPECT_TRUE(media.isInactive());
  media.addAttribute("SendRecv");
  EXPECT_TRUE(media.isInactive());  // names are compared exactly
  media.setDirection(SIP::SDP_DIRECTION_RECVONLY);
  EXPECT_EQ(media.getReverseDirection(), SIP::SDP_DIRECTION_SENDONLY);
  // An unknown direction value falls back to sendrecv.
  media.setDirection(5);
  EXPECT_TRUE(media.isSendRecv());
  aString value;
  EXPECT_FALSE(media.getAttribute("recvonly", value));
  EXPECT_FALSE(media.getAttribute("SendRecv", value));

  // The name is compared without regard to case but the payload type must match, so the fmtp of 97
  // survives, as the last lookup shows.
  media.removeAttributeForFormat(98, "FMTP");
  // This call takes the attribute out of the description: the lookup right after it no longer
  // finds ptime. It ignores case, whereas getAttribute looks up without removing.
  media.findAttribute("PTIME");
  EXPECT_FALSE(media.getAttribute("ptime", value));
  EXPECT_TRUE(media.getAttribute("fmtp", value));
  EXPECT_EQ(value, "octet-align=1");

  // The two conversions differ on unknown input: an unknown number becomes "sendrecv", while empty
  // or null text becomes SDP_DIRECTION_NONE.
  EXPECT_STREQ(SDPMediaDescription::directionToString(9), "sendrecv");
  EXPECT_EQ(SDPMediaDescription::directionFromString("RecvOnly"), SIP::SDP_DIRECTION_RECVONLY);
  EXPECT_EQ(SDPMediaDescription::directionFromString(""), SIP::SDP_DIRECTION_NONE);
  EXPECT_EQ(SDPMediaDescription::directionFromString(nullptr), SIP::SDP_DIRECTION_NONE);
}

TEST(SDPMediaDescription, RenumberRemoveAndCopyFormats) {
  SDPMediaDescription offer;
  ASSERT_TRUE(parseMedia(offer, "audio 4000 RTP/SAVP 0 8 97",
                         "a=rtpmap:97 AMR/8000/1\r\na=fmtp:97 mode-set=7\r\na=ptime:20\r\na=maxptime:40\r\n"
                         "a=tool:x\r\n"));
  SDPMediaDescription answer;
  // Formats are left behind, and so are the attributes that describe them: the fmtp, ptime and
  // maxptime lines. Only the unrelated tool attribute comes across.
  answer.copyFrom(offer);
  EXPECT_EQ(answer.getPort(), 4000);
  EXPECT_EQ(answer.getFormatCount(), 0);
  ASSERT_EQ(answer.getAttributeCount(), 1);
  EXPECT_EQ(answer.getAttributeAt(0).getName(), "tool");

  // The format arrives under a new number, and its fmtp must be rewritten from 97 to 101 as well,
  // or it would no longer belong to the format.
  EXPECT_TRUE(answer.copyFormat(offer, 97, 101));
  EXPECT_FALSE(answer.copyFormat(offer, 98, -1));
  EXPECT_EQ(answer.getTransportType(), SIP::SDP_TRANSPORT_RTP_SAVP);
  EXPECT_STREQ(answer.getFormatName(101), "AMR/8000/1");
  SDPAttributeList list;
  answer.getAttributesForFormat(101, list);
  ASSERT_NE(SDPFormat::hasFmtp(list), nullptr);
  EXPECT_EQ(SDPFormat::hasFmtp(list)->getPayloadType(), 101);

  // Renumbering has to change the format and its attributes together, so that a lookup under 102
  // still finds the fmtp.
  answer.modifyAssignedPayloadType(101, 102);
  EXPECT_EQ(answer.indexOfFormat(102), 0);
  answer.getAttributesForFormat(102, list);
  EXPECT_NE(SDPFormat::hasFmtp(list), nullptr);
  answer.modifyAssignedPayloadType(55, 56);  // no such format: only warns

  // Below the dynamic range the check reports, and the number changes anyway.
  offer.modifyAssignedPayloadType(8, 100);
  // The format keeps its position, and with it its place in the preference order.
  EXPECT_EQ(offer.indexOfFormat(100), 1);

  offer.removeFormat(97);
  EXPECT_EQ(offer.indexOfFormat(97), -1);
  // The list still holds the fmtp of 102 from above. Finding none afterwards shows that the call
  // replaces the list's contents, and that removeFormat also dropped the attributes of 97.
  offer.getAttributesForFormat(97, list);
  EXPECT_EQ(SDPFormat::hasFmtp(list), nullptr);
}

TEST(SDPMediaDescription, CopyClearAndExtensionMaps) {
  SAL::SmartPtr<SDPPayloadTypeRegistry> registry;
  SDPPayloadTypeRegistry::create(registry);
  SDPMediaDescription media;
  ASSERT_TRUE(parseMedia(media, "video 5000 RTP/AVPF 96", "a=rtpmap:96 H264/90000\r\n"));
  media.setPayloadTypeRegistry(registry.get());
  SIP::SDPExtMap extMap;
  extMap.m_nId = 3;
  extMap.m_uri = "urn:a";
  media.setExtMap(extMap);
  extMap.m_uri = "urn:b";
  extMap.m_nDirection = SIP::SDP_DIRECTION_SENDONLY;
  // Three calls leave two entries, because an id that is already present is overwritten and not
  // added again.
  media.setFormat(extMap);  // same id: replaced
  extMap.m_nId = 4;
  media.setExtMap(extMap);
  ASSERT_EQ(media.getExtMaps().size(), 2);
  EXPECT_EQ(media.getExtMaps().getHead().m_uri, "urn:b");
  EXPECT_EQ(media.getExtMaps().getHead().m_nDirection, SIP::SDP_DIRECTION_SENDONLY);
  media.getRtcpFeedbackMap()[96] = SIP::SDPRtcpFeedback::NACK;
  media.getPreconditions().enable();

  // The copy takes formats, extension maps, feedback bits and preconditions, but not the registry,
  // which has to be set again on the copy.
  SDPMediaDescription copy(media);
  EXPECT_EQ(copy.getPayloadTypeRegistry(), nullptr);
  EXPECT_EQ(copy.getExtMaps().size(), 2);
  EXPECT_EQ(copy.getRtcpFeedbackMap().getCount(), 1u);
  EXPECT_TRUE(copy.getPreconditions().isActive());
  EXPECT_STREQ(copy.getFormatName(96), "H264/90000");
  SDPMediaDescription assigned;
  // The target starts with an extension map of its own, so a size of 2 and not 3 shows that
  // assignment replaces the list.
  assigned.getExtMaps().addTail(SIP::SDPExtMap());
  assigned = media;
  EXPECT_EQ(assigned.getExtMaps().size(), 2);

  // Clearing is partial: the registry, transport type and extension maps stay, while formats and
  // preconditions go.
  media.clear();
  EXPECT_EQ(media.getPayloadTypeRegistry(), registry.get());
  EXPECT_EQ(media.getTransportType(), SIP::SDP_TRANSPORT_RTP_AVPF);
  EXPECT_EQ(media.getExtMaps().size(), 2);
  EXPECT_EQ(media.getFormatCount(), 0);
  EXPECT_FALSE(media.getPreconditions().isActive());

  // Media descriptions live in arrays that move them as raw bytes.
  SAL::Array<SDPMediaDescription> array;
  for (int i = 0; i < 20; ++i) array.add(copy);
  // Removing the first of 20 entries leaves 19, so index 18 is the last. A member that pointed
  // into its own object would break when the entries are moved.
  array.removeAt(0);
  EXPECT_EQ(array[18].getExtMaps().size(), 2);
}

TEST(SDPMediaDescription, RegistryKeepsDynamicTypesStable) {
  SAL::SmartPtr<SDPPayloadTypeRegistry> registry;
  SDPPayloadTypeRegistry::create(registry);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->getRefCount(), 1);
  EXPECT_EQ(registry->assign("H264/90000", "profile-level-id=42e01f;packetization-mode=1"), 115);
  // Format parameters are compared as a set: neither their order nor the blank after the semicolon
  // matters. A different value, as in the next call, gets a new number.
  EXPECT_EQ(registry->assign("H264/90000", "packetization-mode=1; profile-level-id=42e01f"), 115);
  EXPECT_EQ(registry->assign("H264/90000", "packetization-mode=0;profile-level-id=42e01f"), 116);
  EXPECT_EQ(registry->assign("h264/90000", nullptr), 117);
  // Null and empty parameters count as the same, so the number 117 is reused.
  EXPECT_EQ(registry->assign("h264/90000", ""), 117);

  SDPMediaDescription media;
  media.setPayloadTypeRegistry(registry.get());
  // The description holds its own reference, next to that of the local smart pointer.
  EXPECT_EQ(registry->getRefCount(), 2);
  // The description asks its registry, which already knows this name with these parameters as 116.
  EXPECT_EQ(media.addFormat("H264/90000", -1, "packetization-mode=0;profile-level-id=42e01f"), 116);
  EXPECT_EQ(media.addFormat("PCMU/8000", -1, nullptr), 0);
  // 115 to 117 are taken, so these ten names use up 118 to 127 and the next request gets -1.
  for (int i = 0; i < 10; ++i) registry->assign(aString::formatted("X%d/8000", i).c_str(), nullptr);
  EXPECT_EQ(registry->nextFreePayloadType(), -1);
  EXPECT_EQ(registry->assign("Y/8000", nullptr), -1);

  // Entries of the first's formats are dropped, the second's recorded.
  SDPMediaDescription offer, answer;
  offer.addFormat("H264/90000", 115, nullptr);
  answer.addFormat("VP8/90000", 115, "max-fr=30");
  const int before = registry->getEntryCount();
  registry->syncFromMedia(offer, answer);
  // One entry goes and one is added under the same number, so the count does not change.
  EXPECT_EQ(registry->getEntryCount(), before);
  EXPECT_EQ(registry->assign("VP8/90000", "max-fr=30"), 115);
  // An unchanged count shows that the VP8 entry was found, not newly made under a number that had
  // become free.
  EXPECT_EQ(registry->getEntryCount(), before);
}

TEST(SDPMediaDescription, TypedAttributeLines) {
  SDPMediaDescription media;
  ASSERT_TRUE(parseMedia(media, "video 5000 RTP/AVPF 96",
                         "a=rtpmap:96 H264/90000\r\na=extmap:2/recvonly urn:x\r\na=extmap:300 urn:bad\r\n"
                         "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:* ccm fir\r\na=rtcp-fb:97 ccm\r\n"
                         "a=rtcp-fb:98\r\na=curr:qos local sendrecv\r\na=des:qos mandatory remote sendrecv\r\n"));
  // The id 300 is refused at media level, and its line is dropped without failing the parse.
  ASSERT_EQ(media.getExtMaps().size(), 1);
  EXPECT_EQ(media.getExtMaps().getHead().m_nId, 2);
  EXPECT_EQ(media.getExtMaps().getHead().m_nDirection, SIP::SDP_DIRECTION_RECVONLY);
  EXPECT_EQ(media.getExtMaps().getHead().m_uri, "urn:x");
  const auto& feedback = media.getRtcpFeedbackMap();
  // The two lines for 96 add their bits to a single entry.
  EXPECT_EQ(feedback.get(96), 0x18u);
  // The "*" in a feedback line is stored under -1, the number also used for a format without a
  // payload type.
  EXPECT_EQ(feedback.get(-1), 0x100u);
  ASSERT_TRUE(feedback.contains(97));  // an entry with no bits
  EXPECT_EQ(feedback.get(97), 0u);
  // A feedback line that names no feedback type makes no entry at all, in contrast to 97 above.
  EXPECT_FALSE(feedback.contains(98));
  // rtcp-fb and extmap lines are not kept as attributes; precondition lines are.
  ASSERT_EQ(media.getAttributeCount(), 2);
  EXPECT_EQ(media.getAttributeAt(0).getName(), "curr");
  EXPECT_TRUE(media.getPreconditions().isActive());
  // Both directions of the local curr line give 3, and "mandatory" on the remote des line gives
  // strength 4.
  EXPECT_EQ(media.getPreconditions().m_localCurrent, 3);
  EXPECT_EQ(media.getPreconditions().m_remoteDesiredStrength, 4);

  // A malformed precondition line is dropped; the description stays.
  SDPMediaDescription broken;
  EXPECT_TRUE(parseMedia(broken, "audio 4000 RTP/AVP 0", "a=curr:qos local\r\n"));
  EXPECT_EQ(broken.getAttributeCount(), 0);
}

TEST(SDPMediaDescription, SessionLevelExtensionMaps) {
  SIP::SDP sdp;
  ASSERT_TRUE(sdp.Parse("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\na=extmap:300 urn:x\r\n"
                        "a=extmap:4096 urn:y\r\na=extmap\r\n"));
  // Of the three lines only 4096 is kept: 300 is refused here too, and the line without a value is
  // dropped. None of them turns into an ordinary attribute.
  ASSERT_EQ(sdp.m_extMaps.size(), 1);
  EXPECT_EQ(sdp.m_extMaps.getHead().m_nId, 4096);
  EXPECT_EQ(sdp.m_attributes.size(), 0);
}
