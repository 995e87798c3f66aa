// The RTCP packet: reports, SDES, BYE, APP and feedback, compound packets,
// and tshark's reading of what we write.
#include "SIP/Codecs/RTCPPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MediaCapture.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using SIP::RTCPPacket;

namespace {

// Exercises the RTCP packet class by building packets through its setters, turning them into bytes
// and parsing those into a second packet, whose getters must give back what went in. The helpers
// wire and parse carry data across the byte form, and receiverReport supplies the fixed report
// that several compound packets start with. Some tests compare the bytes with hex strings, which
// pins the layout independently of the parser. The last test writes four datagrams to a capture
// file and has tshark decode them.
std::string wire(const RTCPPacket& p) {
  aString out;
  p.serialize(out);
  return std::string(out.c_str(), size_t(out.getLength()));
}

bool parse(RTCPPacket& p, const std::string& bytes) {
  return p.parse(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

RTCPPacket receiverReport(uint32_t ssrc) {
  RTCPPacket rr;
  RTCPPacket::ReportBlock b;
  b.ssrc = 0x11223344;
  // The low byte holds the fraction lost in 1/256 units and the bits above it the cumulative
  // count: 0x540 reads back as 64, a quarter, and 5.
  b.lost = (5u << 8) | 64;
  b.extendedHighestSeq = 0x00010064;
  b.jitter = 160;
  b.lsr = 0x12345678;
  b.dlsr = 0x00010000;
  rr.setReportBlocks(ssrc, {b});
  return rr;
}

}  // namespace

TEST(RTCPPacket, EmptyReceiverReport) {
  RTCPPacket p;
  p.setSsrc(0xDEADBEEF);
  // 0x80 is version 2 with no report blocks and 0xC9 is type 201; the length counts 32-bit words
  // less one, so 8 bytes give 1.
  EXPECT_EQ(mediatest::hex(wire(p)), "80C90001DEADBEEF");
  EXPECT_TRUE(p.isEmptyReceiverReport());
}

TEST(RTCPPacket, AppPayloadIsPaddedWithItsCount) {
  RTCPPacket p;
  p.makeApp(1, aString("ABCDE", 5));
  EXPECT_EQ(p.getHeader().length, 3);
  EXPECT_TRUE(p.getHeader().byte0 & 0x20);
  const std::string w = wire(p);
  ASSERT_EQ(w.size(), 16u);
  // Five data bytes need three of padding to fill the word, and the last pad byte, 03, tells the
  // parser how many to strip.
  EXPECT_EQ(mediatest::hex(w.substr(8)), "4142434445010203");
  RTCPPacket back;
  ASSERT_TRUE(parse(back, w));
  aString data;
  ASSERT_TRUE(back.getAppData(data));
  EXPECT_EQ(std::string(data.c_str(), size_t(data.getLength())), "ABCDE");
}

TEST(RTCPPacket, PaddingLimits) {
  // A 16-byte APP with P set: pads of 8 (all but the header) are accepted,
  // 9 rejects the packet.
  std::string ok = mediatest::unhex("A0 CC 00 03 00 00 00 01 00 00 00 00 00 00 00 08");
  RTCPPacket p;
  ASSERT_TRUE(parse(p, ok));
  // Of the 16 bytes, 8 are header and SSRC and 8 are padding, so nothing is left; a ninth pad byte
  // would reach into the SSRC.
  EXPECT_EQ(p.getPayload().getLength(), 0);
  std::string bad = ok;
  bad.back() = 9;
  EXPECT_FALSE(parse(p, bad));
}

TEST(RTCPPacket, CompoundSrAndSdes) {
  RTCPPacket sr;
  RTCPPacket::SenderInfo info{0xE1000000, 0x80000000, 1600, 10, 1600};
  sr.setSenderReport(0xCAFEBABE, info);
  RTCPPacket sdes;
  sdes.addSdesChunk(0xCAFEBABE, aString("user@host"), aString("User"));
  sr.addPacket(sdes);
  const std::string w = wire(sr);
  EXPECT_EQ(int(w.size()), sr.totalLength());
  RTCPPacket back;
  ASSERT_TRUE(parse(back, w));
  EXPECT_TRUE(back.isSR());
  // The list holds only the packets after the first, so SR plus SDES gives 1.
  ASSERT_EQ(back.getPackets().size(), 1u);
  EXPECT_EQ(back.getPackets()[0]->getPacketType(), RTCPPacket::SDES);
  RTCPPacket::SenderInfo got;
  ASSERT_TRUE(back.getSenderReport(got));
  EXPECT_EQ(got.rtpTimestamp, 1600u);
  EXPECT_EQ(got.ntpSeconds, 0xE1000000u);
  // Three stray bytes: false, the two packets stay.
  EXPECT_FALSE(parse(back, w + "xyz"));
  EXPECT_EQ(back.getPackets().size(), 1u);
}

TEST(RTCPPacket, WrongVersionIsLogged) {
  testsupport::LogCapture log("sip.rtcp");
  RTCPPacket p;
  // 0x40 puts 1 in the two version bits; type and length suit these 8 bytes, so the version is the
  // only ground for refusal.
  EXPECT_FALSE(parse(p, mediatest::unhex("40 C9 00 01 00 00 00 01")));
  EXPECT_TRUE(log.contains("Wrong RTCP version:1"));
}

TEST(RTCPPacket, TmmbrEncoding) {
  struct Case {
    uint64_t bitrate;
    uint32_t exponent, mantissa;
  } cases[] = {{131072, 1, 65536}, {131071, 0, 131071}, {1000000, 3, 125000}};
  for (const Case& c : cases) {
    RTCPPacket::TmmbItem item;
    // The mantissa has 17 bits, at most 131071, and the exponent is the smallest shift that makes
    // the rate fit: 131072 becomes 65536 << 1, and 1000000 becomes 125000 << 3. The bits shifted
    // out are zero in all three cases, so getBitrate returns the exact rate.
    item.setBitrate(c.bitrate);
    EXPECT_EQ(item.exponent, c.exponent) << c.bitrate;
    EXPECT_EQ(item.mantissa, c.mantissa) << c.bitrate;
    EXPECT_EQ(item.getBitrate(), c.bitrate);
  }
  RTCPPacket compound = receiverReport(1);
  RTCPPacket tmmbr;
  tmmbr.makeTmmbr(1, 0x55667788, 131072, 40);
  compound.addPacket(tmmbr);
  RTCPPacket back;
  ASSERT_TRUE(parse(back, wire(compound)));
  uint64_t bitrate = 0;
  uint32_t overhead = 0;
  ASSERT_TRUE(back.getTmmbr(0, bitrate, overhead));
  EXPECT_EQ(bitrate, 131072u);
  EXPECT_EQ(overhead, 40u);
  EXPECT_TRUE(back.hasTmmb(RTCPPacket::FMT_TMMBR));
  // A TMMBR alone is not found: only further packets are searched.
  RTCPPacket alone;
  ASSERT_TRUE(parse(alone, wire(tmmbr)));
  EXPECT_FALSE(alone.getTmmbr(0, bitrate, overhead));
}

TEST(RTCPPacket, NackRoundTrip) {
  RTCPPacket nack;
  RTCPPacket::NackItem item;
  item.pid = 100;
  const uint8_t blp[2] = {0x00, 0x01};
  // blp is kept in network byte order while pid is a host number, so its two bytes are copied in
  // as they go on the wire; assigning 1 would swap them on a little-endian host.
  std::memcpy(&item.blp, blp, 2);
  nack.setNacks(0x01020304, 0x0A0B0C0D, {item});
  const std::string w = wire(nack);
  // 0x81 is version 2 with feedback format 1, and 0xCD is type 205; PID 100 appears as 0064 before
  // the BLP.
  EXPECT_EQ(mediatest::hex(w), "81CD0003010203040A0B0C0D00640001");
  RTCPPacket back;
  ASSERT_TRUE(parse(back, w));
  std::vector<RTCPPacket::NackItem> items;
  // Unlike getTmmbr, this also reads the first packet; the SSRC given is the media source, not the
  // sender.
  ASSERT_TRUE(back.getNacks(0x0A0B0C0D, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].pid, 100);
  EXPECT_EQ(std::memcmp(&items[0].blp, blp, 2), 0);
}

TEST(RTCPPacket, PliInCompoundAndSenderReportOverReceiverReport) {
  RTCPPacket compound = receiverReport(7);
  RTCPPacket pli;
  pli.makePli(7, 0x99);
  compound.addPacket(pli);
  RTCPPacket back;
  ASSERT_TRUE(parse(back, wire(compound)));
  EXPECT_TRUE(back.hasPli(0x99));
  EXPECT_FALSE(back.hasPli(0x98));

  RTCPPacket rr = receiverReport(7);
  rr.setSenderReport(7, RTCPPacket::SenderInfo{1, 2, 3, 4, 5});
  EXPECT_TRUE(rr.isSR());
  // 4 bytes of header, 4 of SSRC, 20 of sender info and the 24 of the kept report block make 52,
  // or 13 words, less one.
  EXPECT_EQ(rr.getHeader().length, 12);
  std::vector<RTCPPacket::ReportBlock> blocks;
  ASSERT_TRUE(rr.getReportBlocks(blocks));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].ssrc, 0x11223344u);
  EXPECT_EQ(blocks[0].fractionLost(), 64);
  EXPECT_EQ(blocks[0].cumulativeLost(), 5);
  EXPECT_EQ(blocks[0].jitter, 160u);
}

TEST(RTCPPacket, ByeAndNtp) {
  RTCPPacket bye;
  bye.makeBye(0x42);
  EXPECT_TRUE(bye.byeContains(0x42));
  EXPECT_FALSE(bye.byeContains(0x43));
  uint32_t s = 0, f = 0;
  RTCPPacket::msToNtp(1500, s, f);
  // NTP counts from 1900, 2208988800 s before the Unix epoch; 1500 ms adds one second, and the
  // remaining half second is half of 2^32.
  EXPECT_EQ(s, 2208988801u);
  EXPECT_EQ(f, 0x80000000u);
  EXPECT_EQ(RTCPPacket::ntpToMs(s, f), 1500u);
}

// tshark reads what we write: an empty RR, a TMMBR, a NACK and a compound
// SR + SDES + PLI, without malformed packets or warnings.
TEST(RTCPTshark, DissectorReadsOurPackets) {
  const std::string tshark = mediatest::findProgram("tshark");
  ASSERT_FALSE(tshark.empty()) << "tshark is missing: run scripts/install-deps";
  testsupport::TempDir dir("rtcp-tshark");
  ASSERT_TRUE(dir.ok());

  RTCPPacket empty;
  empty.setSsrc(0xDEADBEEF);
  RTCPPacket tmmbrCompound = receiverReport(0x1000);
  RTCPPacket tmmbr;
  tmmbr.makeTmmbr(0x1000, 0x2000, 131072, 0);
  tmmbrCompound.addPacket(tmmbr);
  RTCPPacket nackCompound = receiverReport(0x1000);
  RTCPPacket nack;
  RTCPPacket::NackItem item;
  item.pid = 100;
  const uint8_t blp[2] = {0x00, 0x01};
  std::memcpy(&item.blp, blp, 2);
  nack.setNacks(0x1000, 0x2000, {item});
  nackCompound.addPacket(nack);
  RTCPPacket sr;
  sr.setSenderReport(0x1000, RTCPPacket::SenderInfo{0xE1000000, 0, 8000, 50, 8000});
  RTCPPacket sdes;
  sdes.addSdesChunk(0x1000, aString("alice@192.0.2.1"), aString("Alice"));
  sr.addPacket(sdes);
  RTCPPacket pli;
  pli.makePli(0x1000, 0x2000);
  sr.addPacket(pli);

  std::vector<mediatest::Datagram> datagrams;
  for (const RTCPPacket* p : {&empty, &tmmbrCompound, &nackCompound, &sr}) {
    mediatest::Datagram d;
    d.srcPort = 40001;
    // The -d rule below maps port 50001 to RTCP, so this port must match it for tshark to decode
    // the datagrams.
    d.dstPort = 50001;
    d.bytes = wire(*p);
    datagrams.push_back(d);
  }
  const std::string pcap = dir.file("rtcp.pcap");
  ASSERT_TRUE(mediatest::writePcap(pcap, datagrams));

  std::string fields;
  // Prints one line per datagram; a field that occurs several times in one is joined with commas,
  // so the compound SR shows its types as 200,202,206.
  ASSERT_EQ(testsupport::runProgram({tshark, "-n", "-r", pcap, "-d", "udp.port==50000,rtp", "-d", "udp.port==50001,rtcp",
                                     "-T", "fields", "-E", "separator=|", "-e", "rtcp.pt", "-e", "rtcp.senderssrc",
                                     "-e", "rtcp.rtpfb.tmmbr.fci.exp", "-e", "rtcp.rtpfb.tmmbr.fci.mantissa", "-e",
                                     "rtcp.rtpfb.nack_pid", "-e", "rtcp.rtpfb.nack_blp", "-e", "rtcp.sdes.text"},
                                    &fields),
            0);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < fields.size()) {
    size_t end = fields.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = fields.size();
    lines.push_back(fields.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << fields;
  EXPECT_EQ(lines[0].substr(0, 3), "201") << lines[0];
  EXPECT_NE(lines[0].find("0xdeadbeef"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|1|65536|"), std::string::npos) << lines[1];
  // PID 100 with BLP 0x0001 (101 lost as well).
  EXPECT_NE(lines[2].find("|100,101|0x0001|"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("alice@192.0.2.1"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("200,202,206"), std::string::npos) << lines[3];

  std::string verbose;
  // Decoded a second time in full, since the field listing would not show malformed or expert
  // notes.
  ASSERT_EQ(testsupport::runProgram({tshark, "-n", "-r", pcap, "-d", "udp.port==50001,rtcp", "-V"}, &verbose), 0);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warn"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
}
