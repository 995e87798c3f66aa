// DNS message codec: requests, names, records and the malformed inputs the
// decoder must refuse.
#include "SAL/OS/DNSMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/TempDir.h"
#include "support/Tshark.h"

using namespace SAL;
using namespace SAL::dns;

namespace {

typedef std::vector<uint8_t> Bytes;

// Appends the name in wire format, without compression. On a bad name the ASSERT leaves this
// helper but not its caller, which goes on with nothing appended.
void putName(Bytes& b, const char* name) {
  uint8_t buf[300];
  const int n = encodeName(name, buf, sizeof buf);
  ASSERT_GT(n, 0);
  b.insert(b.end(), buf, buf + n);
}
// Network byte order, high byte first: 5060 is 0x13C4 and goes out as 0x13, 0xC4.
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}

// An answer header (QR, RD, RA) with the counts, and the question.
Bytes answerStart(uint16_t id, const char* qname, uint16_t qtype, uint16_t nanswers, uint16_t nauth = 0,
                  uint16_t nother = 0) {
  // The six 16-bit fields make up the 12-byte header, so the question name starts at offset 12.
  // putRecordHeader() relies on that.
  Bytes b;
  put16(b, id);
  put16(b, 0x8180);
  put16(b, 1);
  put16(b, nanswers);
  put16(b, nauth);
  put16(b, nother);
  putName(b, qname);
  put16(b, qtype);
  put16(b, 1);
  return b;
}
// A record owned by the question name (pointer to offset 12).
void putRecordHeader(Bytes& b, uint16_t type, uint32_t ttl, uint16_t rdlength) {
  // The two top bits set mark a compression pointer; the other 14 bits hold the offset. Name,
  // type, class, TTL and length together take 12 bytes, and the caller must append exactly
  // rdlength bytes after them.
  b.push_back(0xC0);
  b.push_back(12);
  put16(b, type);
  put16(b, 1);
  put32(b, ttl);
  put16(b, rdlength);
}


// 12 header bytes, 13 for the name and 4 for type and class, 29 in all. Type 0x21 is 33, SRV.
const uint8_t kSrvRequest[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',
                               0,    0x00, 0x21, 0x00, 0x01};

}  // namespace

TEST(DNSMessage, SrvRequestEncodesToExactBytes) {
  uint8_t buf[kDnsBufferSize];
  const int n = buildRequest(0x1234, "example.com", DNS_T_SRV, buf);
  ASSERT_EQ(n, int(sizeof kSrvRequest));
  EXPECT_EQ(0, std::memcmp(buf, kSrvRequest, sizeof kSrvRequest));
  // A final dot changes nothing.
  uint8_t again[kDnsBufferSize];
  ASSERT_EQ(buildRequest(0x1234, "example.com.", DNS_T_SRV, again), n);
  EXPECT_EQ(0, std::memcmp(buf, again, size_t(n)));
}

TEST(DNSMessage, TsharkReadsTheRequestAsAStandardSrvQuery) {
  uint8_t buf[kDnsBufferSize];
  const int n = buildRequest(0x1234, "example.com", DNS_T_SRV, buf);
  ASSERT_GT(n, 0);
  // One UDP datagram 127.0.0.1:40000 -> :53.
  testsupport::TempDir dir("dnsmsg");
  const std::string path = dir.file("query.pcap");
  std::string error;
  ASSERT_TRUE(testsupport::writeUdpCapture(path, {std::string(reinterpret_cast<const char*>(buf), size_t(n))},
                                           {"127.0.0.1", "127.0.0.1", 40000, 53}, &error))
      << error;
  // Starts as a failure value, so a run that never sets it cannot pass as success.
  int status = -1;
  const std::string out = testsupport::tsharkVerbose(path, {}, &status);
  ASSERT_EQ(status, 0) << "tshark failed: " << out;
  EXPECT_NE(out.find("Domain Name System (query)"), std::string::npos) << out;
  EXPECT_NE(out.find("Transaction ID: 0x1234"), std::string::npos) << out;
  EXPECT_NE(out.find("Standard query"), std::string::npos) << out;
  EXPECT_NE(out.find("Recursion desired: Do query recursively"), std::string::npos) << out;
  EXPECT_NE(out.find("Questions: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("Answer RRs: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Name: example.com"), std::string::npos) << out;
  EXPECT_NE(out.find("Type: SRV"), std::string::npos) << out;
  EXPECT_NE(out.find("Class: IN (0x0001)"), std::string::npos) << out;
  // Decoding trouble shows up in the printed text, so the exit status is not enough to rule it
  // out.
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
}

TEST(DNSMessage, EncodeNameRefusesBadLabels) {
  uint8_t buf[600];
  // The empty name and "." both mean the root, which is a single zero byte.
  EXPECT_EQ(encodeName("", buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(encodeName(".", buf, sizeof buf), 1);
  EXPECT_EQ(encodeName("example.", buf, sizeof buf), 9);
  const std::string l63(63, 'a'), l64(64, 'a');
  // 63 is the longest label a length byte can express: 1 + 63 + 1 for the final zero gives 65. One
  // character more is refused below.
  EXPECT_EQ(encodeName(l63.c_str(), buf, sizeof buf), 65);
  const char* bad[] = {"a..b", ".a", "a..", "..", l64.c_str()};
  for (const char* name : bad) EXPECT_EQ(encodeName(name, buf, sizeof buf), -1) << name;
  std::string longName;
  // Each label is valid by itself, but five of them need 5 * 64 + 1 = 321 bytes, above the limit
  // of 255 for a whole name.
  for (int i = 0; i < 5; ++i) longName += l63 + ".";
  EXPECT_EQ(encodeName(longName.c_str(), buf, sizeof buf), -1);
  // Too little room.
  EXPECT_EQ(encodeName("example.com", buf, 12), -1);
  // An exact fit is accepted: 1 + 7 + 1 + 3 + 1 = 13. With 12 bytes the final zero would have no
  // room.
  EXPECT_EQ(encodeName("example.com", buf, 13), 13);
  // Even the root name needs one byte.
  EXPECT_EQ(encodeName("", buf, 0), -1);
  // The request builder refuses such a name instead of writing it.
  EXPECT_EQ(buildRequest(1, "a..b", DNS_T_A, buf, sizeof buf), 0);
}

TEST(DNSMessage, DecodeNameLengthsPointersAndRefusals) {
  // 0: "\3www\7example\3com\0" (17 bytes), 17: "\4mail" + pointer to 4, 24: bare pointer to 0.
  Bytes m = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
             4, 'm', 'a', 'i', 'l', 0xC0, 4, 0xC0, 0};
  aString out;
  // The result is the number of bytes used at the starting position, not the length of the
  // expanded name: here 4 + 8 + 4 + 1 = 17.
  EXPECT_EQ(decodeName(out, m.data(), m.data(), int(m.size())), 17);
  EXPECT_EQ(out, "www.example.com");
  // The label takes 5 bytes and the pointer 2, so 7 are used. What the pointer leads to,
  // "example.com" at offset 4, is not counted.
  EXPECT_EQ(decodeName(out, m.data(), m.data() + 17, int(m.size()) - 17), 7);
  EXPECT_EQ(out, "mail.example.com");
  // The length covers the bytes from the starting position on. Two are enough, because the pointer
  // leads back to earlier bytes of the message.
  EXPECT_EQ(decodeName(out, m.data(), m.data() + 24, 2), 2);
  EXPECT_EQ(out, "www.example.com");

  // The expected values tell two failures apart: -1 for bytes that are wrong whatever may follow,
  // 0 for input that ends too early. Pointers have to lead strictly backwards without returning to
  // where they came from, or decoding would not end. Of the two top bits in a length byte, just 00
  // (label) and 11 (pointer) are accepted, which rules out 0x40 and 0xBF.
  struct Case {
    const char* what;
    Bytes bytes;
    int start;
    int expected;
  };
  const Case cases[] = {
      {"pointer to its own offset", {0, 0, 0xC0, 2}, 2, -1},
      {"pointer to a later offset", {0xC0, 4, 0, 0, 1, 'a', 0}, 0, -1},
      {"pointer back into its own labels", {1, 'a', 0xC0, 0}, 0, -1},
      {"two pointers to each other", {0xC0, 2, 0xC0, 0}, 2, -1},
      {"label length 0x40", {0x40, 'a', 0}, 0, -1},
      {"label length 0xBF", {0xBF, 'a', 0}, 0, -1},
      {"label runs past the end", {5, 'a', 'b'}, 0, 0},
      {"no final zero", {1, 'a'}, 0, 0},
      {"half a pointer", {1, 'a', 0, 0xC0}, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeName(out, c.bytes.data(), c.bytes.data() + c.start, int(c.bytes.size()) - c.start), c.expected)
        << c.what;
  }
}

TEST(DNSMessage, DecodesAnswersOfEveryKnownType) {
  // Announces two answers and four additional records. All six end up in the one RRs array, in
  // message order.
  Bytes m = answerStart(0xBEEF, "example.com", DNS_T_SRV, 2, 0, 4);
  // SRV 10 20 5060 sip.example.com
  Bytes target;
  putName(target, "sip.example.com");
  // The target is encoded beforehand because its length is needed here: 6 bytes of numbers plus 17
  // for the name make 23.
  putRecordHeader(m, DNS_T_SRV, 300, uint16_t(6 + target.size()));
  put16(m, 10);
  put16(m, 20);
  put16(m, 5060);
  m.insert(m.end(), target.begin(), target.end());
  // NAPTR 100 10 "S" "SIP+D2U" "" _sip._udp.example.com
  Bytes naptr;
  put16(naptr, 100);
  put16(naptr, 10);
  // Each text is a length byte followed by its characters, so the empty one is a lone zero byte.
  for (const char* s : {"S", "SIP+D2U", ""}) {
    naptr.push_back(uint8_t(std::strlen(s)));
    naptr.insert(naptr.end(), s, s + std::strlen(s));
  }
  putName(naptr, "_sip._udp.example.com");
  putRecordHeader(m, DNS_T_NAPTR, 60, uint16_t(naptr.size()));
  m.insert(m.end(), naptr.begin(), naptr.end());
  // A 10.0.0.1, AAAA fd00::1, CNAME (pointer into the question), TXT
  putRecordHeader(m, DNS_T_A, 5, 4);
  m.insert(m.end(), {10, 0, 0, 1});
  putRecordHeader(m, DNS_T_AAAA, 5, 16);
  m.insert(m.end(), {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  putRecordHeader(m, DNS_T_CNAME, 7, 2);
  m.insert(m.end(), {0xC0, 12});
  // Type 16 has no decoded form. The record is still kept with its type, its data stays null, and
  // decoding goes on after it.
  putRecordHeader(m, 16, 7, 3);
  m.insert(m.end(), {2, 'h', 'i'});
  m.insert(m.end(), {0xAA, 0xBB});  // trailing bytes are ignored

  DnsMessage msg;
  // Returns the bytes consumed, which leaves out the two trailing ones.
  ASSERT_EQ(msg.decode(m.data(), int(m.size())), int(m.size()) - 2);
  EXPECT_EQ(msg.header.id, 0xBEEF);
  EXPECT_EQ(msg.header.flags.qr, 1);
  EXPECT_EQ(msg.header.flags.rd, 1);
  EXPECT_EQ(msg.header.flags.ra, 1);
  EXPECT_EQ(msg.header.flags.rcode, 0);
  ASSERT_EQ(msg.questions.size(), 1);
  EXPECT_EQ(msg.questions[0].name, "example.com");
  EXPECT_EQ(msg.questions[0].type, DNS_T_SRV);
  ASSERT_EQ(msg.RRs.size(), 6);
  const SRVRData* srv = msg.RRs[0].getSRV();
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(msg.RRs[0].name, "example.com");
  EXPECT_EQ(srv->priority, 10);
  EXPECT_EQ(srv->weight, 20);
  EXPECT_EQ(srv->port, 5060);
  EXPECT_EQ(srv->target, "sip.example.com");
  const NAPTRRData* n = msg.RRs[1].getNAPTR();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->order, 100);
  EXPECT_EQ(n->preference, 10);
  EXPECT_EQ(n->flags, "S");
  EXPECT_EQ(n->services, "SIP+D2U");
  EXPECT_TRUE(n->regexp.isEmpty());
  EXPECT_EQ(n->replacement, "_sip._udp.example.com");
  ASSERT_NE(msg.RRs[2].getA(), nullptr);
  EXPECT_EQ(msg.RRs[2].getA()->address.toString(), "10.0.0.1");
  EXPECT_EQ(msg.RRs[2].getA()->address.getPort(), 0);
  ASSERT_NE(msg.RRs[3].getAAAA(), nullptr);
  EXPECT_EQ(msg.RRs[3].getAAAA()->address.getType(), Host::IPv6);
  ASSERT_NE(msg.RRs[4].getCNAME(), nullptr);
  EXPECT_EQ(msg.RRs[4].getCNAME()->canonicalName, "example.com");
  EXPECT_EQ(msg.RRs[5].type, 16);
  EXPECT_EQ(msg.RRs[5].data, nullptr);

  // Copies clone the data of the cached types only.
  DnsRR copy = msg.RRs[0];
  ASSERT_NE(copy.data, nullptr);
  // A different pointer with equal contents shows that the copy owns its own data and does not
  // share it with the original.
  EXPECT_NE(copy.data, msg.RRs[0].data);
  EXPECT_EQ(copy.getSRV()->target, "sip.example.com");
  DnsRR txt = msg.RRs[5];
  EXPECT_EQ(txt.data, nullptr);
}

TEST(DNSMessage, MalformedAndTruncatedRecords) {
  struct Case {
    const char* what;
    uint16_t type;
    Bytes data;
    int expected;
  };
  // Order 1, preference 1, flags "S", two empty texts and the root name as replacement, then 0xFF
  // left over. The record length has to be used up exactly.
  Bytes shortNaptr;  // replacement ends before the data does
  put16(shortNaptr, 1);
  put16(shortNaptr, 1);
  shortNaptr.insert(shortNaptr.end(), {1, 'S', 0, 0, 0, 0xFF});
  Bytes soa;  // two root names, then 19 bytes instead of 20
  soa.insert(soa.end(), {0, 0});
  soa.insert(soa.end(), 19, 0);
  const Case cases[] = {
      {"A of 5 bytes", DNS_T_A, {1, 2, 3, 4, 5}, -1},
      {"AAAA of 4 bytes", DNS_T_AAAA, {1, 2, 3, 4}, -1},
      {"SRV of 6 bytes", DNS_T_SRV, {0, 1, 0, 2, 0, 3}, -1},
      {"NAPTR with bytes after the replacement", DNS_T_NAPTR, shortNaptr, -1},
      {"SOA with 19 number bytes", DNS_T_SOA, soa, -1},
      {"MX of 1 byte", DNS_T_MX, {0}, -1},
      {"CNAME with a forward pointer", DNS_T_CNAME, {0xC0, 0x3F}, -1},
  };
  for (const Case& c : cases) {
    // Header and question take 27 bytes and the record header 12, so the record data starts at
    // offset 39. The CNAME case points to 0x3F = 63, which lies ahead of it.
    Bytes m = answerStart(1, "a.example", DNS_T_A, 1);
    putRecordHeader(m, c.type, 1, uint16_t(c.data.size()));
    m.insert(m.end(), c.data.begin(), c.data.end());
    DnsMessage msg;
    EXPECT_EQ(msg.decode(m.data(), int(m.size())), c.expected) << c.what;
  }

  // Truncation anywhere gives 0: short header, cut question, cut record,
  // RDLENGTH beyond the bytes present, a count that promises more records.
  Bytes full = answerStart(1, "a.example", DNS_T_A, 1);
  putRecordHeader(full, DNS_T_A, 1, 4);
  full.insert(full.end(), {1, 2, 3, 4});
  DnsMessage msg;
  ASSERT_EQ(msg.decode(full.data(), int(full.size())), int(full.size()));
  // The message has 43 bytes. Cuts at 0 and 11 hit the header, 14 the question name, 25 falls
  // between question type and class, 28 splits the owner pointer, 35 the TTL, and 42 lacks the
  // last address byte.
  for (int cut : {0, 11, 14, 25, 28, 35, int(full.size()) - 1})
    EXPECT_EQ(msg.decode(full.data(), cut), 0) << "cut at " << cut;
  Bytes more = full;
  // Low byte of the answer count, which sits at offsets 6 and 7.
  more[7] = 200;  // 200 answers announced, one present
  EXPECT_EQ(msg.decode(more.data(), int(more.size())), 0);
}

TEST(DNSMessage, FlagsRoundTripAndRequestHeader) {
  DnsFlags f;
  // With all bits set, each four-bit field reads 15 and each flag 1. Encoding back to 0xFFFF shows
  // that no bit gets lost on the way.
  f.decode(0xFFFF);
  EXPECT_EQ(f.qr, 1);
  EXPECT_EQ(f.opcode, 15);
  EXPECT_EQ(f.z, 1);
  EXPECT_EQ(f.rcode, 15);
  EXPECT_EQ(f.encode(), 0xFFFF);
  // A response with RD (0x0100) and RA (0x0080) set and 3 in the low four bits, the response code.
  f.decode(0x8183);
  EXPECT_EQ(f.rcode, 3);
  EXPECT_EQ(f.ra, 1);
  EXPECT_EQ(f.rd, 1);
  EXPECT_EQ(f.encode(), 0x8183);

  uint8_t buf[kDnsBufferSize];
  // More than 12 bytes means that a question follows the header. It also makes the comparison of
  // 12 bytes below read data that was really written.
  ASSERT_GT(buildRequest(0x1234, "a.b", DNS_T_SRV, buf), 12);
  const uint8_t head[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf, head, sizeof head));
}
