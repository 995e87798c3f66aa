// The RTCP packet: parsing, writing, and the builders and readers of the
// report, SDES, BYE, APP and feedback packets.
#include "SIP/Codecs/RTCPPacket.h"

#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SIP/Codecs/ByteOrder.h"

// Builds, reads, parses and writes RTCP packets. An object holds one packet, its first eight bytes
// split into header fields and m_ssrc and the rest in m_payload, and owns the further packets of a
// compound datagram through m_packets. The builders set type and count, fill the payload and
// finish with recomputeLength(), which pads it to whole words and sets the length field. The
// readers check type and payload length before they touch the bytes. They differ in reach: some
// look at this packet alone, some also at the contained ones, and collectRtpfb() at the contained
// ones alone.
SAL_LOG_CHANNEL(getLogRtcp, "sip.rtcp")
SAL_LOG_CHANNEL(getLogRtcpPacket, "sip.rtcppacket")

namespace SIP {

namespace {

// Both sizes leave out the header: sender info is five 32-bit words, a report block six.
constexpr int kSenderInfoSize = 20;
constexpr int kBlockSize = 24;
// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr uint64_t kNtpUnixOffset = 2208988800ull;

// The pointer holds only until the string next changes its buffer, so take it after any growth of
// the payload.
uint8_t* bytes(aString& s) { return reinterpret_cast<uint8_t*>(s.at(0)); }
const uint8_t* bytes(const aString& s) { return reinterpret_cast<const uint8_t*>(s.c_str()); }

// Grows s to n bytes, the new bytes zero.
void growZero(aString& s, int n) {
  const int old = s.getLength();
  // Never shortens, so blocks already in the payload survive.
  if (n <= old) return;
  char* p = s.getBufferSetLength(n);
  if (p) std::memset(p + old, 0, size_t(n - old));
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole packets

RTCPPacket::RTCPPacket(int packetType, int count, const aString& payload) {
  reset();
  // Version 2 in the top two bits and the count in the low five: a count of 1 gives 0x81. The
  // padding bit is left to recomputeLength().
  m_header.byte0 = uint8_t(0x80 | (count & 0x1F));
  m_header.packetType = uint8_t(packetType);
  SAL_ASSERT_MSG(payload.getLength() < 0xFFFF - kHeaderSize, "szPayload.getLength() < 0xFFFF - RTCP_PACKET_HEADER_SIZE");
  m_payload = payload;
  recomputeLength();
}

RTCPPacket::RTCPPacket(const RTCPPacket& other) : NetworkPacket(other) { copyFrom(other); }

RTCPPacket& RTCPPacket::operator=(const RTCPPacket& other) {
  // Without this test a self-assignment would delete the contained packets before copying them.
  if (this != &other) {
    NetworkPacket::operator=(other);
    clearPackets();
    copyFrom(other);
  }
  return *this;
}

void RTCPPacket::copyFrom(const RTCPPacket& other) {
  m_header = other.m_header;
  m_ssrc = other.m_ssrc;
  m_payload = other.m_payload;
  m_raw = other.m_raw;
  m_packets.reserve(other.m_packets.size());
  // A deep copy: both objects delete their own packets, so sharing the pointers would free them
  // twice.
  for (const RTCPPacket* p : other.m_packets) m_packets.push_back(new RTCPPacket(*p));
}

RTCPPacket::~RTCPPacket() { clearPackets(); }

bool RTCPPacket::operator==(const RTCPPacket& other) const {
  // Arrival time, source and the raw mark do not take part. Contained packets must match in the
  // same order.
  if (m_header.byte0 != other.m_header.byte0 || m_header.packetType != other.m_header.packetType ||
      m_header.length != other.m_header.length || m_ssrc != other.m_ssrc || !(m_payload == other.m_payload) ||
      m_packets.size() != other.m_packets.size())
    return false;
  for (size_t i = 0; i < m_packets.size(); ++i)
    if (!(*m_packets[i] == *other.m_packets[i])) return false;
  return true;
}

void RTCPPacket::reset() {
  arrivalMs = 0;
  source.reset();
  m_header = Header();
  m_ssrc = 0;
  m_payload.empty();
  m_raw = false;
  clearPackets();
}

void RTCPPacket::setRaw(const aString& data) {
  // Empty data merely ends raw mode and leaves the payload alone. Otherwise the data is a complete
  // wire form, header included, which serialize() writes unchanged.
  if (data.isEmpty()) {
    m_raw = false;
    return;
  }
  m_raw = true;
  m_payload = data;
}

// Stores a copy that this object owns; the caller's packet stays independent.
void RTCPPacket::addPacket(const RTCPPacket& packet) { m_packets.push_back(new RTCPPacket(packet)); }

void RTCPPacket::clearPackets() {
  for (RTCPPacket* p : m_packets) delete p;
  m_packets.clear();
}

int RTCPPacket::totalLength() const {
  // The length field counts 32-bit words less one, so 6 means 28 bytes. The result rests on that
  // field and not on the payload, so it is right only after recomputeLength() or a parse.
  int n = (int(m_header.length) + 1) * 4;
  for (const RTCPPacket* p : m_packets) n += p->totalLength();
  return n;
}

void RTCPPacket::setHeaderFrom(const uint8_t* data) {
  m_header.byte0 = data[0];
  m_header.packetType = data[1];
  m_header.length = wire::get16(data + 2);
  m_ssrc = wire::get32(data + 4);
}

int RTCPPacket::parseOne(const uint8_t* data, int length) {
  // setHeaderFrom() reads eight bytes without a check of its own. The return value is the number
  // of bytes used, 0 for a refused packet.
  if (length < kHeaderSize) return 0;
  setHeaderFrom(data);
  if (!isVersion2()) {
    SAL_LOG_DEBUG(getLogRtcp, "Wrong RTCP version:%d", m_header.byte0 >> 6);
    return 0;
  }
  const int size = (int(m_header.length) + 1) * 4;
  if (size > length) {
    SAL_LOG_DEBUG(getLogRtcp, "Invalid RTCP packet received, body_size=%d, nSize=%d", size, length);
    return 0;
  }
  // A length field of 0 would mean 4 bytes, too few for the header with its SSRC.
  if (size < kHeaderSize) return 0;
  int pad = 0;
  if (m_header.byte0 & 0x20) {
    // The last byte of a padded packet counts the padding, itself included. A 16-byte packet with
    // a count of 4 keeps 16 - 8 - 4 = 4 bytes of payload.
    pad = data[size - 1];
    // Any pad that leaves the 8 header bytes whole is accepted.
    if (pad > size - kHeaderSize) {
      SAL_LOG_DEBUG(getLogRtcp, "Invalid RTCP padding %d in a packet of %d bytes", pad, size);
      return 0;
    }
  }
  m_payload.assign(reinterpret_cast<const char*>(data + kHeaderSize), size - kHeaderSize - pad);
  return size;
}

bool RTCPPacket::parse(const uint8_t* data, int length) {
  m_raw = false;
  clearPackets();
  if (!data) return false;
  int used = parseOne(data, length);
  if (used == 0) return false;
  // parseOne() takes at least 8 bytes and never more than remain, so the loop advances and ends
  // exactly at the end of the datagram. A 28-byte report followed by a 24-byte SDES uses 52.
  while (used < length) {
    RTCPPacket* next = new RTCPPacket();
    const int n = next->parseOne(data + used, length - used);
    // One bad packet fails the whole datagram, though the packets read before it stay in this
    // object. Callers must go by the return value.
    if (n == 0) {
      delete next;
      return false;
    }
    m_packets.push_back(next);
    used += n;
  }
  return true;
}

void RTCPPacket::serialize(aString& out) const {
  if (m_raw) {
    out = m_payload;
    return;
  }
  const int n = m_payload.getLength() + kHeaderSize;
  // Rounds up to a whole word, 13 to 16 for example.
  const int padded = (n + 3) & ~3;
  int total = padded;
  // An estimate for the reservation; the contained packets are appended at their real size below.
  for (const RTCPPacket* p : m_packets) total += p->isRaw() ? p->m_payload.getLength() : p->totalLength() + 8;
  out.empty();
  char* buffer = out.getBuffer(total);
  if (!buffer) return;
  if (padded != n) {
    // Fill bytes are added here without changing the header, so its padding bit and length must
    // already allow for them.
    SAL_ASSERT_MSG(m_header.byte0 & 0x20, "m_Header.Padding == 1");
    SAL_ASSERT_MSG(m_header.length == padded / 4 - 1, "m_Header.Length == (nPaddedSize/4)-1");
  }
  uint8_t* b = reinterpret_cast<uint8_t*>(buffer);
  b[0] = m_header.byte0;
  b[1] = m_header.packetType;
  wire::put16(b + 2, m_header.length);
  wire::put32(b + 4, m_ssrc);
  if (m_payload.getLength() > 0) std::memcpy(b + kHeaderSize, m_payload.c_str(), size_t(m_payload.getLength()));
  if (padded != n) {
    std::memset(b + n, 0, size_t(padded - n));
    // The last fill byte holds the count: with 13 bytes of content, bytes 13 and 14 are 0 and byte
    // 15 is 3.
    b[padded - 1] = uint8_t(padded - n);
  }
  // Fixes the length at this packet's own bytes, so that the appends below start right behind
  // them.
  out.releaseBuffer(padded);
  for (const RTCPPacket* p : m_packets) {
    aString part;
    p->serialize(part);
    out.append(part);
  }
}

void RTCPPacket::recomputeLength() {
  const int len = m_payload.getLength();
  if (len % 4 != 0) {
    // 0x01, 0x02, 0x03 as far as needed: the last byte holds the count.
    static const char fill[3] = {1, 2, 3};
    // A payload of 5 bytes gets 1, 2, 3 and grows to 8.
    m_payload.append(fill, 4 - len % 4);
    m_header.byte0 = uint8_t(m_header.byte0 | 0x20);
  } else {
    m_header.byte0 = uint8_t(m_header.byte0 & ~0x20);
  }
  // The header adds two words and the field counts one less, hence the 1. A payload of 8 bytes
  // gives 3, that is 16 bytes in all.
  m_header.length = uint16_t(m_payload.getLength() / 4 + 1);
}

// ---------------------------------------------------------------------------
// Reports

bool RTCPPacket::makeSenderInfo() {
  if (isSR()) return m_payload.getLength() >= kSenderInfoSize;
  if (!isRR()) return false;
  // A receiver report becomes a sender report. The zeros go in front because the report blocks
  // follow the sender info: one block of 24 bytes makes a payload of 44.
  m_header.packetType = SR;
  static const char zeros[kSenderInfoSize] = {};
  m_payload.insert(0, zeros, kSenderInfoSize);
  return true;
}

void RTCPPacket::setSenderReport(uint32_t ssrc, const SenderInfo& info) {
  m_ssrc = ssrc;
  if (!makeSenderInfo()) {
    SAL_REPORT("0");
    return;
  }
  // Taken after makeSenderInfo(), which may have grown the payload and moved its buffer.
  uint8_t* b = bytes(m_payload);
  wire::put32(b, info.ntpSeconds);
  wire::put32(b + 4, info.ntpFraction);
  wire::put32(b + 8, info.rtpTimestamp);
  wire::put32(b + 12, info.packetCount);
  wire::put32(b + 16, info.octetCount);
  recomputeLength();
}

bool RTCPPacket::getSenderReport(SenderInfo& out) const {
  if (!isSR()) return false;
  if (m_payload.getLength() < kSenderInfoSize) {
    SAL_REPORT("m_Body.size() >= sizeof(RTCPSenderReport)");
    return false;
  }
  const uint8_t* b = bytes(m_payload);
  out.ntpSeconds = wire::get32(b);
  out.ntpFraction = wire::get32(b + 4);
  out.rtpTimestamp = wire::get32(b + 8);
  out.packetCount = wire::get32(b + 12);
  out.octetCount = wire::get32(b + 16);
  return true;
}

int RTCPPacket::reportBlockOffset(int index) const {
  if ((!isSR() && !isRR()) || index < 0 || index >= getCount()) return -1;
  // In a sender report block 1 starts at 20 + 24 = 44 and needs a payload of 68 bytes. A count
  // that promises more blocks than the payload holds gives -1.
  const int off = (isSR() ? kSenderInfoSize : 0) + kBlockSize * index;
  if (off + kBlockSize > m_payload.getLength()) return -1;
  return off;
}

int RTCPPacket::makeReportBlock(int index) {
  if ((!isSR() && !isRR()) || index < 0 || index >= kMaxBlocks) return -1;
  // The count goes up first because reportBlockOffset() refuses an index beyond it. Blocks skipped
  // on the way read as zeros.
  if (getCount() < index + 1) setCount(index + 1);
  const int off = (isSR() ? kSenderInfoSize : 0) + kBlockSize * index;
  growZero(m_payload, off + kBlockSize);
  return reportBlockOffset(index);
}

void RTCPPacket::setReportBlocks(uint32_t ssrc, const std::vector<ReportBlock>& blocks) {
  m_ssrc = ssrc;
  // No blocks: the SSRC is set and blocks already present stay.
  if (blocks.empty()) return;
  // The count field has five bits, so blocks beyond kMaxBlocks are dropped.
  for (size_t i = 0; i < blocks.size() && i < size_t(kMaxBlocks); ++i) {
    const int off = makeReportBlock(int(i));
    if (off < 0) {
      SAL_REPORT("0");
      return;
    }
    // Fetched anew for each block, since makeReportBlock() can move the buffer.
    uint8_t* b = bytes(m_payload) + off;
    const ReportBlock& r = blocks[i];
    wire::put32(b, r.ssrc);
    // The low byte of lost is the fraction lost and the upper 24 bits are the cumulative count,
    // while the wire has the fraction first. A value of 0x00000A40 is written as 40 00 00 0A.
    b[4] = uint8_t(r.lost & 0xFF);
    b[5] = uint8_t(r.lost >> 24);
    b[6] = uint8_t(r.lost >> 16);
    b[7] = uint8_t(r.lost >> 8);
    wire::put32(b + 8, r.extendedHighestSeq);
    wire::put32(b + 12, r.jitter);
    wire::put32(b + 16, r.lsr);
    wire::put32(b + 20, r.dlsr);
  }
  recomputeLength();
}

bool RTCPPacket::getReportBlocks(std::vector<ReportBlock>& out) const {
  if (!isSR() && !isRR()) return false;
  bool any = false;
  for (int i = 0; i < getCount(); ++i) {
    const int off = reportBlockOffset(i);
    // A truncated packet still yields the blocks that are whole. They are appended to out, which
    // is not cleared.
    if (off < 0) break;
    const uint8_t* b = bytes(m_payload) + off;
    ReportBlock r;
    r.ssrc = wire::get32(b);
    r.lost = (uint32_t(b[5]) << 24) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 8) | b[4];
    r.extendedHighestSeq = wire::get32(b + 8);
    r.jitter = wire::get32(b + 12);
    r.lsr = wire::get32(b + 16);
    r.dlsr = wire::get32(b + 20);
    out.push_back(r);
    any = true;
  }
  return any;
}

bool RTCPPacket::hasSenderReport() const {
  if (isSR() && m_payload.getLength() >= kSenderInfoSize) return true;
  for (const RTCPPacket* p : m_packets)
    if (p->hasSenderReport()) return true;
  return false;
}

bool RTCPPacket::hasReportBlocks() const {
  // 44 is the sender info plus one block, 24 a block alone.
  if ((isSR() || isRR()) && getCount() > 0 && m_payload.getLength() >= (isSR() ? 44 : 24)) return true;
  for (const RTCPPacket* p : m_packets)
    if (p->hasReportBlocks()) return true;
  return false;
}

bool RTCPPacket::isEmptyReceiverReport() const {
  // Anything that is not version 2 counts as empty. So does a receiver report whose count promises
  // a block its payload does not hold, unless other packets are contained.
  if (!isVersion2()) return true;
  if (!isRR()) return false;
  if (getCount() > 0 && m_payload.getLength() >= kBlockSize) return false;
  return m_packets.empty();
}

uint64_t RTCPPacket::ntpToMs(uint32_t seconds, uint32_t fraction) {
  // The 32-bit subtraction wraps on purpose of the arithmetic: when NTP seconds restart at 0 in
  // 2036, the result is 2085978496, the right Unix time. The fraction is in units of 1/2^32
  // second, so 0x80000000 is 500 ms.
  const uint32_t unixSeconds = uint32_t(seconds - uint32_t(kNtpUnixOffset));
  return uint64_t(unixSeconds) * 1000 + (uint64_t(fraction) * 1000 >> 32);
}

void RTCPPacket::msToNtp(uint64_t ms, uint32_t& seconds, uint32_t& fraction) {
  seconds = uint32_t(ms / 1000 + kNtpUnixOffset);
  // The remainder is below 1000, so the shift fits easily in 64 bits. For 1500 ms the seconds are
  // 2208988801 and the fraction 0x80000000.
  fraction = uint32_t(((ms % 1000) << 32) / 1000);
}

SAL::Timeval RTCPPacket::ntpToTimeval(uint32_t seconds, uint32_t fraction) {
  return SAL::Timeval(int64_t(uint32_t(seconds - uint32_t(kNtpUnixOffset))),
                      int32_t((uint64_t(fraction) * 1000000) >> 32));
}

void RTCPPacket::timevalToNtp(const SAL::Timeval& tv, uint32_t& seconds, uint32_t& fraction) {
  seconds = uint32_t(uint64_t(tv.tv_sec) + kNtpUnixOffset);
  fraction = uint32_t((uint64_t(uint32_t(tv.tv_usec)) << 32) / 1000000);
}

// ---------------------------------------------------------------------------
// SDES, BYE, APP

void RTCPPacket::addSdesChunk(uint32_t ssrc, const aString& cname, const aString& name) {
  // Worked out before the type changes below: the first chunk's SSRC sits in the packet header,
  // later chunks carry theirs in the payload.
  const bool first = m_header.packetType != SDES || getCount() == 0;
  // A packet of another type is turned into an SDES packet and loses its old payload.
  if (m_header.packetType != SDES) {
    m_header.packetType = SDES;
    setCount(0);
    m_payload.empty();
  }
  if (getCount() >= kMaxBlocks) {
    SAL_REPORT("count < 31");
    return;
  }
  setCount(getCount() + 1);
  // Drop the padding of the chunks so far: every chunk ends on a word.
  aString chunk;
  if (first) {
    m_ssrc = ssrc;
  } else {
    uint8_t s[4];
    wire::put32(s, ssrc);
    chunk.append(reinterpret_cast<const char*>(s), 4);
  }
  // An item's length is a single byte, so longer texts are cut at 255.
  const int cl = cname.getLength() > 255 ? 255 : cname.getLength();
  const int nl = name.getLength() > 255 ? 255 : name.getLength();
  // Item type 1 is CNAME and 2 is NAME; a zero byte ends the chunk's item list.
  chunk.append(char(1));
  chunk.append(char(cl));
  chunk.append(cname.c_str(), cl);
  chunk.append(char(2));
  chunk.append(char(nl));
  chunk.append(name.c_str(), nl);
  chunk.append(char(0));
  // Each chunk ends on a word boundary (counted from the chunk's SSRC).
  const int used = (first ? 4 : 0) + chunk.getLength();
  // For the first chunk the SSRC in the header adds 4. With CNAME "ab" and an empty NAME the chunk
  // has 7 bytes, 11 with the SSRC, and gets one zero.
  const int fill = (4 - used % 4) % 4;
  for (int i = 0; i < fill; ++i) chunk.append(char(0));
  m_payload.append(chunk);
  recomputeLength();
}

void RTCPPacket::makeBye(uint32_t ssrc) {
  m_header.packetType = BYE;
  setCount(1);
  m_ssrc = ssrc;
  m_payload.empty();
  // With no payload the length field becomes 1, a packet of 8 bytes.
  recomputeLength();
}

bool RTCPPacket::byeContains(uint32_t ssrc) const {
  if (m_header.packetType != BYE) return false;
  if (m_ssrc == ssrc) return true;
  // The first SSRC is in the header, so a count of 3 leaves two in the payload. The limit by
  // payload size keeps a false count from reading past the end.
  int n = getCount() - 1;
  if (n > m_payload.getLength() / 4) n = m_payload.getLength() / 4;
  for (int i = 0; i < n; ++i)
    if (wire::get32(bytes(m_payload) + 4 * i) == ssrc) return true;
  return false;
}

void RTCPPacket::makeApp(uint32_t ssrc, const aString& data) {
  m_ssrc = ssrc;
  m_header.packetType = APP;
  m_payload.insert(0, data);
  recomputeLength();
}

bool RTCPPacket::getAppData(aString& out) const {
  if (m_header.packetType == APP) {
    out = m_payload;
    return true;
  }
  // This packet goes first, then the directly contained ones in order. Without a match out is
  // emptied.
  for (const RTCPPacket* p : m_packets)
    if (p->m_header.packetType == APP) {
      out = p->m_payload;
      return true;
    }
  out.empty();
  return false;
}

bool RTCPPacket::hasApp() const {
  if (m_header.packetType == APP) return true;
  for (const RTCPPacket* p : m_packets)
    if (p->m_header.packetType == APP) return true;
  return false;
}

bool RTCPPacket::hasFir() const {
  if (m_header.packetType == FIR) return true;
  for (const RTCPPacket* p : m_packets)
    if (p->m_header.packetType == FIR) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Feedback

bool RTCPPacket::makeNack(int count) {
  SAL_ASSERT_MSG(count >= 1, "nackCount >= 1");
  // Keeps the packet within the 16-bit size range: 16000 items take 4 * 16001 = 64004 bytes of
  // payload.
  if (count > 16000) return false;
  m_header.packetType = RTPFB;
  setCount(FMT_NACK);
  // One word for the media SSRC and one for each item, so 3 items take 16 bytes. A count below 1
  // gets the room of one item.
  const int size = count <= 1 ? 8 : 4 * (count + 1);
  m_payload.empty();
  growZero(m_payload, size);
  return true;
}

void RTCPPacket::setNacks(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<NackItem>& items) {
  m_ssrc = senderSsrc;
  if (!makeNack(int(items.size()))) {
    SAL_REPORT("0");
    return;
  }
  uint8_t* b = bytes(m_payload);
  wire::put32(b, mediaSsrc);
  for (size_t i = 0; i < items.size(); ++i) {
    // Items start behind the media SSRC: item 0 at offset 4, item 2 at 12.
    wire::put16(b + 4 + 4 * i, items[i].pid);
    std::memcpy(b + 6 + 4 * i, &items[i].blp, 2);
  }
  recomputeLength();
}

int RTCPPacket::getNackCount() const {
  if (!isGenericNack() || m_payload.getLength() < 8) return 0;
  // The reverse of the size in makeNack(): 16 bytes hold 3 items.
  return (m_payload.getLength() - 4) / 4;
}

bool RTCPPacket::getNacks(uint32_t mediaSsrc, std::vector<NackItem>& out) const {
  bool any = false;
  if (isGenericNack()) {
    if (m_payload.getLength() < 8) {
      SAL_REPORT("m_Body.size() >= sizeof(RtcpFbNack)");
    } else if (wire::get32(bytes(m_payload)) == mediaSsrc) {
      const int n = getNackCount();
      for (int i = 0; i < n; ++i) {
        NackItem item;
        item.pid = wire::get16(bytes(m_payload) + 4 + 4 * i);
        std::memcpy(&item.blp, bytes(m_payload) + 6 + 4 * i, 2);
        out.push_back(item);
        any = true;
      }
    }
  }
  for (const RTCPPacket* p : m_packets)
    if (p->getNacks(mediaSsrc, out)) any = true;
  return any;
}

void RTCPPacket::makePli(uint32_t senderSsrc, uint32_t mediaSsrc) {
  m_header.packetType = PSFB;
  // Feedback packets carry their format in the bits that hold the count in reports. A PLI has no
  // data beyond the media SSRC, 12 bytes in all.
  setCount(FMT_PLI);
  m_ssrc = senderSsrc;
  m_payload.empty();
  uint8_t s[4];
  wire::put32(s, mediaSsrc);
  m_payload.assign(reinterpret_cast<const char*>(s), 4);
  recomputeLength();
}

bool RTCPPacket::hasPsfb(uint32_t mediaSsrc, int fmt) const {
  auto match = [&](const RTCPPacket* p) {
    // The length test stands before the read of the SSRC and guards it. A fmt of 255 matches any
    // format.
    return p->m_header.packetType == PSFB && p->m_payload.getLength() >= 4 &&
           wire::get32(bytes(p->m_payload)) == mediaSsrc && (fmt == 255 || p->getCount() == fmt);
  };
  if (match(this)) return true;
  for (const RTCPPacket* p : m_packets)
    if (match(p)) return true;
  return false;
}

void RTCPPacket::TmmbItem::setBitrate(uint64_t bps) {
  uint32_t exp = 0;
  // Halves the rate until it fits the 17-bit mantissa; bits shifted out are lost. 1000000 becomes
  // 125000 with exponent 3.
  while (bps >= (1u << 17)) {
    bps >>= 1;
    ++exp;
  }
  exponent = exp & 0x3F;
  mantissa = uint32_t(bps);
}

uint64_t RTCPPacket::TmmbItem::getBitrate() const {
  // Larger exponents read as 0, so the result stays below 2^32: the highest is 131071 << 15 =
  // 4294934528.
  if (exponent > 15) return 0;
  return uint64_t(mantissa) << exponent;
}

void RTCPPacket::makeTmmb(int fmt, uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t bitrate, uint32_t overhead) {
  m_header.packetType = RTPFB;
  setCount(fmt);
  m_ssrc = senderSsrc;
  TmmbItem item;
  item.setBitrate(bitrate);
  item.overhead = overhead & 0x1FF;
  uint8_t b[12];
  wire::put32(b, mediaSsrc);
  // The first SSRC belongs to the feedback header, the second to the item itself; both name the
  // same stream here.
  wire::put32(b + 4, mediaSsrc);
  // One word holds 6 bits of exponent, 17 of mantissa and 9 of overhead. The masks keep a field
  // from spilling into its neighbour.
  wire::put32(b + 8, (item.exponent << 26) | ((item.mantissa & 0x1FFFF) << 9) | item.overhead);
  m_payload.assign(reinterpret_cast<const char*>(b), 12);
  recomputeLength();
}

void RTCPPacket::collectRtpfb(uint32_t mediaSsrc, int fmt, std::vector<const RTCPPacket*>& out) const {
  // This packet itself is not considered. The pointers handed out still belong to it and end with
  // clearPackets().
  for (const RTCPPacket* p : m_packets) {
    if (p->m_header.packetType != RTPFB || p->getCount() != fmt || p->m_payload.getLength() < 4) continue;
    // A mediaSsrc of 0 accepts any stream, which hasTmmb() relies on.
    if (mediaSsrc != 0 && wire::get32(bytes(p->m_payload)) != mediaSsrc) continue;
    out.push_back(p);
  }
}

bool RTCPPacket::hasTmmb(int fmt) const {
  std::vector<const RTCPPacket*> list;
  collectRtpfb(0, fmt, list);
  if (!list.empty()) return true;
  SAL_LOG_DEBUG(getLogRtcpPacket, "No RTPFB with FMT %d in RTCP", fmt);
  return false;
}

bool RTCPPacket::getFeedbackRfc5104Tmmb(int fmt, uint32_t ssrc, uint64_t& bitrate, uint32_t& overhead) const {
  std::vector<const RTCPPacket*> list;
  collectRtpfb(ssrc, fmt, list);
  if (list.empty()) {
    SAL_LOG_DEBUG(getLogRtcpPacket, "No RTPFB packets with FMT %d for ssrc 0x%x in RTCP", fmt, ssrc);
    return false;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const aString& pl = list[i]->m_payload;
    // The item's word ends at byte 12. A shorter packet is passed over and the next match tried.
    if (pl.getLength() < 12) {
      SAL_LOG_DEBUG(getLogRtcpPacket, "Packet too small");
      continue;
    }
    // Undoes the packing of makeTmmb(). The first packet long enough decides, and just its first
    // item is read; on failure bitrate and overhead keep their values.
    const uint32_t word = wire::get32(bytes(pl) + 8);
    TmmbItem item;
    item.exponent = word >> 26;
    item.mantissa = (word >> 9) & 0x1FFFF;
    item.overhead = word & 0x1FF;
    SAL_LOG_DEBUG(getLogRtcpPacket, "Found RTPFB with FMT %d for ssrc 0x%x in RTCP packet #%d", fmt, ssrc, int(i));
    bitrate = item.getBitrate();
    overhead = item.overhead;
    return true;
  }
  return false;
}

}  // namespace SIP
