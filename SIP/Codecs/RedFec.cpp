// RED framing and XOR FEC: encoder and decoder.
#include "SIP/Codecs/RedFec.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SIP/Codecs/VideoRTPUnpacker.h"

// Builds and reads RED packets and repairs single losses with XOR FEC. On the sending side wrap
// puts each media packet into RED and keeps a copy, generateFec XORs the copies under the table's
// masks at a marker, and nextFecPacket hands out the results one by one. On the receiving side
// decode splits RED into media and FEC blocks, and tryRecover then rebuilds missing packets into
// the recovered list. Both sides rely on one FEC header layout: sequence base at byte 2, XORed
// length at 8, protection length at 10, mask at 12.
SAL_LOG_CHANNEL(getLogRedPacker, "red.rtp.packer")
SAL_LOG_CHANNEL(getLogFec, "mediadialog.fec")

namespace SIP {

namespace {

// Written by every decoder, read by the video unpacker's NACK rule; plain
// integer, no lock (a stale value only shifts the NACK delay).
int g_averageMediaPerFec = 0;

// Masks per (k', m): rows of the table, each string the m masks in order.
const char* const kMaskRows[12][12] = {
    {"8000"},
    {"c000", "8000 c000"},
    {"e000", "c000 a000", "8000 c000 6000"},
    {"f000", "a000 d000", "c000 6000 9000", "8000 c000 6000 3000"},
    {"f800", "d000 a800", "7000 9000 c800", "c000 6000 3000 8800", "8000 c000 6000 3000 1800"},
    {"fc00", "a800 d400", "9400 c800 6400", "6000 3800 8800 c400", "c000 6000 3000 1800 8400",
     "8000 c000 6000 3000 1800 0c00"},
    {"fe00", "d400 aa00", "c800 7400 9200", "3800 8a00 c400 6200", "6000 3000 1c00 8400 c200",
     "c000 6000 3000 1800 0c00 8200", "8000 c000 6000 3000 1800 0c00 0600"},
    {"ff00", "aa00 d500", "7400 9200 c900", "8a00 c500 6200 3100", "3000 1c00 8500 c200 6100",
     "6000 3000 1800 0e00 8200 c100", "c000 6000 3000 1800 0c00 0600 8100",
     "8000 c000 6000 3000 1800 0c00 0600 0300"},
    {"ff80", "d500 aa80", "9200 c900 7480", "c500 6200 3900 8a80", "1c00 8500 c280 6100 3080",
     "3000 1800 0e00 8280 c100 6080", "6000 3000 1800 0c00 0700 8100 c080",
     "c000 6000 3000 1800 0c00 0600 0300 8080", "8000 c000 6000 3000 1800 0c00 0600 0300 0180"},
    {"ffc0", "aa80 d540", "c900 7480 9240", "6200 3900 8a80 c540", "8500 c280 6140 3080 1840",
     "1800 0e00 8280 c140 6080 3040", "3000 1800 0c00 0700 8140 c080 6040",
     "6000 3000 1800 0c00 0600 0300 8080 c040", "c000 6000 3000 1800 0c00 0600 0300 0180 8040",
     "8000 c000 6000 3000 1800 0c00 0600 0300 0180 00c0"},
    {"ffe0", "d540 aaa0", "7480 9240 c920", "3900 8a80 c540 6220", "c2c0 6100 30a0 1c40 8520",
     "0e00 8280 c140 60a0 3040 1820", "1800 0c00 0700 8140 c0a0 6040 3020",
     "3000 1800 0c00 0600 0340 80a0 c040 6020", "6000 3000 1800 0c00 0600 0300 0180 8040 c020",
     "c000 6000 3000 1800 0c00 0600 0300 0180 00c0 8020", "8000 c000 6000 3000 1800 0c00 0600 0300 0180 00c0 0060"},
    {"fff0", "aaa0 d550", "9240 c920 7490", "8a80 c540 6220 3910", "6100 30a0 1c50 8520 c290",
     "8290 c140 60a0 3050 1820 0c10", "0c00 0700 8140 c0a0 6050 3020 1810",
     "1800 0c00 0600 0300 80a0 c050 6020 3010", "3000 1800 0c00 0600 0300 0180 8050 c020 6010",
     "6000 3000 1800 0c00 0600 0300 0180 00c0 8020 c010",
     "c000 6000 3000 1800 0c00 0600 0300 0180 00c0 0060 8010",
     "8000 c000 6000 3000 1800 0c00 0600 0300 0180 00c0 0060 0030"},
};

uint16_t rd16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// Row k has one string for each m from 1 to k; a k outside 1 to 12 or an m outside 1 to k gives an
// empty list. For k 3 and m 2 the result is 0xc000 and 0xa000, one mask per FEC packet.
std::vector<uint16_t> RedRtpPacker::maskTable(int k, int m) {
  std::vector<uint16_t> out;
  if (k < 1 || k > 12 || m < 1 || m > k) return out;
  const char* row = kMaskRows[k - 1][m - 1];
  if (!row) return out;
  for (const char* p = row; *p;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    // strtoul moves p itself behind the number it read, which is what advances the loop.
    out.push_back(uint16_t(strtoul(p, const_cast<char**>(&p), 16)));
  }
  return out;
}

RedRtpPacker::RedRtpPacker() = default;

void RedRtpPacker::setFecOverhead(float r) {
  if (!m_enabled) return;
  // The ratio has to lie strictly between 0 and 1, as minimumGroup divides by it: 0 becomes 0.05
  // and 1.5 becomes 0.99.
  if (r <= 0 || r >= 1) {
    const float use = (r == 0) ? 0.05f : 0.99f;
    SAL_LOG_WARN(getLogRedPacker, "%s(): Parameter %f is out of range, will use %f instead", "setFecOverhead",
                 double(r), double(use));
    r = use;
  }
  if (r != m_overhead) {
    SAL_LOG_DEBUG(getLogRedPacker, "%s(): FEC overhead updated: %f => %f", "setFecOverhead", double(m_overhead),
                  double(r));
    m_overhead = r;
  }
}

int RedRtpPacker::minimumGroup() const {
  // One more than wrap ever keeps, so with practically no overhead generateFec makes nothing.
  if (m_overhead < FLT_EPSILON) return m_maxGroup + 1;
  // Roughly the number of media packets that pays for one FEC packet: 0.4 gives floor(2.5), so 2,
  // and 0.05 gives 20, capped at 9.
  const int n = int(std::floor(1.0f / m_overhead));
  return n < 9 ? n : 9;
}

std::vector<uint16_t> RedRtpPacker::getMask(int k, int& kOut, int& m) const {
  kOut = k < 12 ? k : 12;
  // With 16 packets waiting kOut is 12, and an overhead of 0.4 gives floor(4.8), so 4 masks. A
  // small group still gets one mask.
  m = int(std::floor(float(kOut) * m_overhead));
  if (m < 1) m = 1;
  if (m > kOut) m = kOut;
  return maskTable(kOut, m);
}

void RedRtpPacker::clear() {
  m_group.clear();
  m_pendingFec.clear();
}

void RedRtpPacker::wrap(const RTPPacket& media, RTPPacket& red) {
  if (media.getSize() < 12) return;
  // Bounds the group when no marker comes: the oldest copy goes and stays unprotected.
  if (int(m_group.size()) >= m_maxGroup) m_group.pop_front();
  m_group.push_back(media);
  // The packet is already in the group here, so the last one of a frame is protected too. A group
  // below the minimum size is kept, and a small frame is then protected together with the next
  // ones.
  if (media.getMarker()) generateFec();
  red = media;
  red.setPayloadType(m_redPayloadType);
  aString payload;
  // The one-byte RED header: a clear top bit marks the last block, and the other seven bits keep
  // the media payload type that the outer header gives up.
  payload.append(char(media.getPayloadType() & 0x7F));
  payload.append(media.getPayload().data(), media.getPayload().getLength());
  red.assignPayload(payload.data(), payload.getLength());
  RTPPacket::Header h = red.getHeader();
  h.byte1 = uint8_t((h.byte1 & 0x80) | (m_redPayloadType & 0x7F));
  red.setHeader(h);
  m_savedHeader = h;
}

void RedRtpPacker::generateFec() {
  const int k = int(m_group.size());
  if (k < minimumGroup()) return;
  int kp = 0, m = 0;
  // kp can be smaller than the group. The oldest packets are then dropped, so that bit i of a mask
  // means the i-th packet left.
  const std::vector<uint16_t> masks = getMask(k, kp, m);
  while (int(m_group.size()) > kp) m_group.pop_front();
  std::vector<aString> wire;
  for (const RTPPacket& p : m_group) {
    aString s;
    p.serialize(s);
    const int len = s.getLength() - 12;
    char* b = s.getBuffer(s.getLength());
    // In the copy the length after the fixed header takes the place of the first two SSRC bytes.
    // The XOR below then yields the combined length just where the FEC header has it; a 112-byte
    // packet stores 100.
    b[8] = char(len >> 8);
    b[9] = char(len & 0xFF);
    s.releaseBuffer(len + 12);
    wire.push_back(s);
  }
  // The receiver takes this base plus the bit position as a packet's number, so the numbers within
  // a group have to be consecutive.
  const uint16_t snBase = m_group.front().getSequenceNumber();
  for (uint16_t mask : masks) {
    std::vector<uint8_t> fec(14, 0);
    int longest = 0;
    bool first = true;
    for (int i = 0; i < kp; ++i) {
      if (!(mask & (0x8000 >> i))) continue;
      const uint8_t* pk = reinterpret_cast<const uint8_t*>(wire[size_t(i)].data());
      const int plen = wire[size_t(i)].getLength() - 12;
      // Growing with zeros acts as padding for the shorter packets: with 100 and 60 bytes, the
      // last 40 FEC bytes equal those of the longer one.
      if (plen > longest) {
        longest = plen;
        fec.resize(size_t(14 + longest), 0);
      }
      for (int j = 0; j < 12; ++j) fec[size_t(j)] = first ? pk[j] : uint8_t(fec[size_t(j)] ^ pk[j]);
      for (int j = 0; j < plen; ++j) fec[size_t(14 + j)] ^= pk[12 + j];
      first = false;
    }
    // Clears what the XOR left of the RTP version bits. In an FEC header makeFecPacket refuses a
    // set top bit and reads the next one as the sign of a long mask.
    fec[0] &= 0x3F;
    // Bytes 2, 3, 10 and 11 hold XOR remains of sequence number and SSRC, which have no use in FEC
    // and are overwritten.
    fec[2] = uint8_t(snBase >> 8);
    fec[3] = uint8_t(snBase);
    fec[10] = uint8_t(longest >> 8);
    fec[11] = uint8_t(longest);
    fec[12] = uint8_t(mask >> 8);
    fec[13] = uint8_t(mask);
    aString block;
    block.append(char(m_fecPayloadType & 0x7F));
    block.append(reinterpret_cast<const char*>(fec.data()), int(fec.size()));
    m_pendingFec.push_back(block);
  }
  m_group.clear();
}

bool RedRtpPacker::nextFecPacket(RTPPacket& out) {
  if (m_pendingFec.empty()) return false;
  RTPPacket::Header h = m_savedHeader;
  h.byte1 &= 0x7F;
  // The FEC packet has neither extension nor CSRC list, so the bit and the count of the media
  // header must not be carried over.
  h.byte0 = uint8_t(h.byte0 & ~(RTPPacket::kExtensionBit | 0x0F));
  out = RTPPacket();
  out.setHeader(h);
  out.assignPayload(m_pendingFec.front().data(), m_pendingFec.front().getLength());
  out.setHeader(h);
  m_pendingFec.pop_front();
  return true;
}

// ---- decoder ---------------------------------------------------------------

int FecDecoder::getAverageMediaPerFec() { return g_averageMediaPerFec; }
void FecDecoder::setAverageMediaPerFec(int v) { g_averageMediaPerFec = v; }

// Steps over the 4-byte headers of redundant blocks to the one-byte last header. An empty payload,
// or headers that end too early, give -1.
int FecDecoder::getPrimaryPayloadType(const RTPPacket& red) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(red.getPayload().data());
  const int n = red.getPayload().getLength();
  int pos = 0;
  while (pos < n) {
    if (!(p[pos] & 0x80)) return p[pos] & 0x7F;
    if (pos + 4 > n) return -1;
    pos += 4;
  }
  return -1;
}

int FecDecoder::decode(const RTPPacket& red, RTPPacket& media, RtpPacketQueue& queue) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(red.getPayload().data());
  const int n = red.getPayload().getLength();
  if (n < 1) return 0;
  const int firstType = p[0] & 0x7F;
  if (firstType != m_fecPayloadType) {
    m_mediaSinceFec += 1;
  } else {
    if (m_mediaSinceFec > 0) m_mediaSum += m_mediaSinceFec;
    // Each tenth FEC packet publishes the mean and starts a new sum: 47 media packets give 4 by
    // integer division.
    if (++m_fecCounted >= 10) {
      g_averageMediaPerFec = m_mediaSum / 10;
      m_mediaSum = 0;
      m_fecCounted = 0;
    }
    m_mediaSinceFec = 0;
  }
  // Walk the block headers; a redundant block's data follows all headers.
  int pos = 0;
  int dataPos = 0;
  struct Block {
    int type, len;
    bool final;
  };
  std::vector<Block> blocks;
  while (pos < n) {
    if (p[pos] & 0x80) {
      if (pos + 4 > n) break;
      // A 10-bit length whose top two bits sit in the third header byte: 0x01 and 0x2C give 300.
      const int len = ((p[pos + 2] & 0x03) << 8) | p[pos + 3];
      blocks.push_back({p[pos] & 0x7F, len, false});
      pos += 4;
    } else {
      // The last header carries no length; -1 marks that, and the loop below gives the block all
      // bytes the others leave.
      blocks.push_back({p[pos] & 0x7F, -1, true});
      pos += 1;
      break;
    }
  }
  dataPos = pos;
  int result = 0;
  for (const Block& b : blocks) {
    const int len = b.final ? n - dataPos : b.len;
    if (len < 0 || dataPos + len > n) break;
    const uint8_t* data = p + dataPos;
    if (b.type == m_fecPayloadType) {
      const uint64_t own = queue.extend(red.getSequenceNumber());
      makeFecPacket(data, len, own, queue);
      // Set even when makeFecPacket refused the block. A media block at the end raises the result
      // to 2.
      result = 1;
    } else if (b.final) {
      media = red;
      RTPPacket::Header h = red.getHeader();
      // The sender XORed the packet with its media payload type, so that type has to be back in
      // the header before the packet is used for recovery.
      h.byte1 = uint8_t((h.byte1 & 0x80) | b.type);
      media.assignPayload(reinterpret_cast<const char*>(data), len);
      media.setHeader(h);
      // makeFecPacket looks up packets that came before their FEC packet; this covers those that
      // come after it.
      for (FecPacket& f : m_fecPackets) offer(f, media);
      result = 2;
    }
    dataPos += len;
  }
  return result;
}

bool FecDecoder::makeFecPacket(const uint8_t* d, int n, uint64_t ownExt, RtpPacketQueue& queue) {
  if (n < 14 || (d[0] & 0x80)) return false;
  const bool longMask = (d[0] & 0x40) != 0;
  const int hdr = longMask ? 18 : 14;
  if (n < hdr) return false;
  const int protLen = rd16(d + 10);
  if (n != hdr + protLen) return false;
  FecPacket f;
  f.data.assign(reinterpret_cast<const char*>(d), n);
  f.ext = ownExt;
  const uint64_t base = queue.extend(rd16(d + 2));
  for (int i = 0; i < hdr - 12; ++i) {
    for (int j = 0; j < 8; ++j) {
      if (!(d[12 + i] & (0x80 >> j))) continue;
      FecPacket::Protected e;
      // Bit j of mask byte i names base + 8i + j: base 100 with mask 0xA000 names 100 and 102.
      e.ext = base + uint64_t(8 * i + j);
      if (e.ext == ownExt) {
        SAL_LOG_WARN(getLogFec, "%s(): FEC mask is self-referential - dropping packet", "FecPacket");
        return false;
      }
      e.present = queue.findPacket(e.ext, e.packet);
      f.entries.push_back(e);
    }
  }
  if (f.entries.empty()) return false;
  // A stream's FEC packets are useful over a window of some tens of numbers;
  // ones that name numbers far ahead stay until the stream gets there, so
  // the list is bounded, the oldest going first.
  while (m_fecPackets.size() >= kMaxHeldFecPackets) m_fecPackets.pop_front();
  m_fecPackets.push_back(std::move(f));
  return true;
}

void FecDecoder::offer(FecPacket& fec, const RTPPacket& packet) {
  for (FecPacket::Protected& e : fec.entries) {
    // The packet knows only its 16-bit number, so the extended one is cut to match. A filled entry
    // is left alone, so a duplicate changes nothing.
    if (uint16_t(e.ext) == packet.getSequenceNumber() && !e.present) {
      e.packet = packet;
      e.present = true;
      return;
    }
  }
}

bool FecDecoder::recover(const FecPacket& fec, RTPPacket& out) {
  const uint8_t* d = reinterpret_cast<const uint8_t*>(fec.data.data());
  const int hdr = (d[0] & 0x40) ? 18 : 14;
  // Starts as the XOR of all lengths, and each packet at hand is taken out again until the missing
  // length is left. Lengths 100 and 60 are sent as 88, and 88 XOR 60 gives 100. A result longer
  // than the FEC data cannot be right and is refused.
  int L = rd16(d + 8);
  const FecPacket::Protected* missing = nullptr;
  std::vector<aString> present;
  for (const FecPacket::Protected& e : fec.entries) {
    if (!e.present) {
      missing = &e;
      continue;
    }
    aString s;
    e.packet.serialize(s);
    L ^= (s.getLength() - 12) & 0xFFFF;
    present.push_back(s);
  }
  if (!missing || L > fec.data.getLength() - hdr) return false;
  std::vector<uint8_t> buf(size_t(L + 12), 0);
  for (int i = 0; i < 8; ++i) buf[size_t(i)] = d[i];
  for (int i = 0; i < L; ++i) buf[size_t(12 + i)] = d[hdr + i];
  for (const aString& s : present) {
    const uint8_t* q = reinterpret_cast<const uint8_t*>(s.data());
    // Bytes beyond the missing packet's length are not needed, so a longer packet is cut here.
    const int m = s.getLength() < L + 12 ? s.getLength() : L + 12;
    for (int i = 0; i < m; ++i) {
      if (i == 8 || i == 9) continue;  // the length was recovered above
      buf[size_t(i)] ^= q[i];
    }
  }
  buf[0] = uint8_t((buf[0] & 0x3F) | 0x80);
  buf[2] = uint8_t(uint16_t(missing->ext) >> 8);
  buf[3] = uint8_t(missing->ext);
  // The FEC header has no SSRC, so the rebuilt packet comes out with 0. The offers in tryRecover
  // go by sequence number alone.
  buf[8] = buf[9] = buf[10] = buf[11] = 0;
  return out.parse(buf.data(), int(buf.size()));
}

void FecDecoder::tryRecover(RtpPacketQueue& queue) {
  m_recovered.clear();
  if (m_fecPackets.empty() || queue.count() == 0) return;
  const uint64_t oldest = queue.getOldestExt();
  for (auto it = m_fecPackets.begin(); it != m_fecPackets.end();) {
    int missing = 0;
    uint64_t newest = 0;
    for (const FecPacket::Protected& e : it->entries) {
      if (!e.present) ++missing;
      if (e.ext > newest) newest = e.ext;
    }
    if (missing == 1) {
      RTPPacket r;
      if (recover(*it, r)) {
        m_recovered.push_back(r);
        // The rebuilt packet may fill one of two gaps in a later FEC packet, which the loop then
        // finds with a single gap and can use in the same pass.
        for (auto later = std::next(it); later != m_fecPackets.end(); ++later) offer(*later, r);
      }
      // Erased after a failure too, since the same bytes would fail again.
      it = m_fecPackets.erase(it);
    } else if (missing == 0) {
      it = m_fecPackets.erase(it);
    } else if (newest < oldest) {
      // Every number it names lies before the oldest one in the queue, so it is given up with two
      // or more gaps.
      it = m_fecPackets.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace SIP
