// H.264 RTP payload: packer, unpacker and the bitstream parsers they need.
#include "SIP/Codecs/H264Rtp.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/H264Utils.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPRecords.h"

// Turns samples of length-prefixed NAL units into RTP payloads and back into whole access units.
// On the way out, preprocessSample brings the sample into one layout, then the units leave single,
// aggregated (STAP-A) or fragmented (FU-A) through sendPayload. On the way in, processPacket
// groups packets by timestamp and marker, collects slices in m_frame and delivers them at the end
// of the unit, while parameter sets travel apart as samples of their own. Damaged units are
// dropped, and so are pictures after a lost reference until a key frame comes. The SPS, PPS and
// slice parsers supply the frame_num behind these decisions.
SAL_LOG_CHANNEL(getLogH264Packer, "sip.codec.h264.packer")
SAL_LOG_CHANNEL(getLogH264Unpacker, "sip.codec.h264.unpacker")

namespace SIP {

namespace {

uint32_t rd32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// "H264RtpPacker.AllowStapA", read once per process: -1 unread.
std::atomic<int> g_allowStapA{-1};

int allowStapA() {
  int v = g_allowStapA.load();
  if (v < 0) {
    v = SAL::ConfigurationStore::getInt("H264RtpPacker.AllowStapA", 1) != 0 ? 1 : 0;
    g_allowStapA.store(v);
  }
  return v;
}

// Whether a payload starts a picture: its first NAL unit is one that goes in
// front of the slices (SEI, SPS, PPS, delimiter) or the picture's first slice
// (first_mb_in_slice 0, whose Exp-Golomb code is the single bit 1).
bool opensAccessUnit(const uint8_t* p, uint32_t len) {
  if (len == 0) return false;
  int type = p[0] & 0x1F;
  const uint8_t* nal = p;
  uint32_t n = len;
  // In a STAP-A the first aggregated unit decides: byte 0 is the STAP header, bytes 1 and 2 are
  // the size and byte 3 is the unit's own header, so fewer than four bytes cannot be judged.
  if (type == 24) {
    if (len < 4) return false;
    n = (uint32_t(p[1]) << 8) | p[2];
    if (n == 0 || n > len - 3) return false;
    nal = p + 3;
    type = nal[0] & 0x1F;
  } else if (type == 28) {
    // A fragment without the start bit is the middle or the end of a NAL unit. With it, the slice
    // data begins at p[2], right after the two FU bytes, so first_mb_in_slice is tested there.
    if (len < 3 || !(p[1] & 0x80)) return false;
    type = p[1] & 0x1F;
    if (type == 1 || type == 5) return (p[2] & 0x80) != 0;
    return type >= 6 && type <= 9;
  }
  if (type >= 6 && type <= 9) return true;
  if (type == 1 || type == 5) return n >= 2 && (nal[1] & 0x80) != 0;
  return false;
}

// Whether a payload carries slices (saw) and whether one of them belongs to a
// reference picture (ref); both only ever set.
void sliceInfo(const uint8_t* p, uint32_t len, bool& saw, bool& ref) {
  // Types 1 and 5 are slices. The 0x60 bits of the header are nal_ref_idc: zero means that no
  // other picture refers to this one, so its loss costs a single frame. An IDR slice counts as a
  // reference regardless.
  auto note = [&](uint8_t header, int type) {
    if (type != 1 && type != 5) return;
    saw = true;
    if (type == 5 || (header & 0x60) != 0) ref = true;
  };
  if (len == 0) return;
  const int type = p[0] & 0x1F;
  if (type == 28) {
    if (len >= 2) note(p[0], p[1] & 0x1F);
  } else if (type == 24) {
    uint32_t pos = 1;
    while (pos + 2 < len) {
      const uint32_t n = (uint32_t(p[pos]) << 8) | p[pos + 1];
      pos += 2;
      if (n == 0 || n > len - pos) break;
      note(p[pos], p[pos] & 0x1F);
      pos += n;
    }
  } else {
    note(p[0], type);
  }
}

const char* fmtpOf(const SDPAttributeList* format) {
  const SDPAttribute* a = format ? SDPFormat::hasFmtp(*format) : nullptr;
  return a ? a->getValue().c_str() : nullptr;
}

}  // namespace

// ---- packer ----------------------------------------------------------------

H264RtpPacker::H264RtpPacker(const SDPAttributeList* format) : RTPPacker("H264/90000") {
  H264SDP::parseSdp(m_sdp, format);
  init();
}

H264RtpPacker::H264RtpPacker(const char* fmtp) : RTPPacker("H264/90000") {
  if (fmtp) H264SDP::parseFmtp(m_sdp, fmtp);
  else H264SDP::parseSdp(m_sdp, nullptr);
  init();
}

void H264RtpPacker::init() {
  m_packetizationMode = m_sdp.packetizationMode;
  m_unescapeAnnexB = SAL::ConfigurationStore::getInt("H264RtpPacker.UnescapeAnnexB", 0) != 0;
  SAL_LOG_INFO(getLogH264Packer, "%s(): Using packetization-mode %d", "SIP::H264RtpPacker::H264RtpPacker",
               int(m_packetizationMode));
}

H264RtpPacker::~H264RtpPacker() {
  SAL_LOG_INFO(getLogH264Packer, "%s(): Delivered %u packets", "~H264RtpPacker", m_deliveredPackets);
}

void H264RtpPacker::resetAllowStapA() { g_allowStapA.store(-1); }

int64_t H264RtpPacker::lookupCaptureTime(uint16_t seq) {
  SAL::MutexLock guard(m_historyLock);
  for (const auto& e : m_history) {
    if (e.first == seq) return e.second;
    if (e.first > seq) return 0;
  }
  return 0;
}

// Rewrites Annex-B start codes in place as four-byte lengths and records in the sample flag
// whether a key slice, an SPS or a PPS was found. The parameter sets are copied without their
// length: sendNal drops them where they stand, and onMediaSample sends the copies ahead of a key
// frame, also of a later one whose sample has no sets of its own.
void H264RtpPacker::preprocessSample(SAL::MediaSample& sample) {
  sample.setFlag(0);
  uint8_t* data = sample.data();
  const uint32_t size = sample.size();
  if (!data || size <= 4) return;
  uint8_t flags = 0;
  uint32_t p = 0;
  while (p + 4 < size) {
    uint32_t len = rd32(data + p);
    // The start code 00 00 00 01 read as a length is 1, and both take four bytes, so nothing has
    // to move. With the next start code at offset 14, the unit at p = 0 gets the length 14 - 0 - 4
    // = 10; the last unit runs to the end of the sample.
    if (len == 1) {
      SAL_LOG_DEBUG(getLogH264Packer, "%s(): Found Annex-B header", "preprocessSample");
      uint32_t q = p + 4;
      bool found = false;
      for (; q + 4 <= size; ++q) {
        if (data[q] == 0 && data[q + 1] == 0 && data[q + 2] == 0 && data[q + 3] == 1) {
          found = true;
          break;
        }
      }
      len = found ? q - p - 4 : size - p - 4;
      SAL_LOG_DEBUG(getLogH264Packer, "%s(): Found NALU of %d bytes", "preprocessSample", int(len));
      wr32(data + p, len);
    }
    // Summed in 64 bits, as a length near 2^32 would wrap and pass. The walk ends here, and the
    // flags of the units before it are kept.
    if (uint64_t(p) + 4 + len > size) {
      SAL_LOG_DEBUG(getLogH264Packer, "%s(): Sizes do not add up!!", "preprocessSample");
      break;
    }
    if (len > 0) {
      const int type = data[p + 4] & 0x1F;
      if (type == 5) flags |= H264_FLAG_KEY;
      else if (type == 7) {
        m_savedSps.assign(reinterpret_cast<const char*>(data + p + 4), int(len));
        SAL_LOG_DEBUG(getLogH264Packer, "%s(): Saved SPS", "preprocessSample");
        flags |= H264_FLAG_SPS;
      } else if (type == 8) {
        m_savedPps.assign(reinterpret_cast<const char*>(data + p + 4), int(len));
        SAL_LOG_DEBUG(getLogH264Packer, "%s(): Saved PPS", "preprocessSample");
        flags |= H264_FLAG_PPS;
      }
    }
    p += 4 + len;
  }
  sample.setFlag(flags);
}

void H264RtpPacker::sendPayload(const uint8_t* data, uint32_t len, bool marker, uint32_t ts, int64_t captureMs) {
  RTPPacket packet;
  RTPPacket::Header h;
  h.byte0 = uint8_t(m_headerByte0 & ~RTPPacket::kExtensionBit);
  h.byte1 = uint8_t((m_headerByte1 & 0x7F) | (marker ? 0x80 : 0));
  // One step: a keep-alive may take a number meanwhile.
  const uint16_t seq = m_seq++;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = m_ssrc;
  {
    SAL::MutexLock guard(m_historyLock);
    while (m_history.size() > 32) m_history.pop_front();
    m_history.emplace_back(seq, captureMs);
  }
  aString unescaped;
  if (m_unescapeAnnexB && SAL::H264Utils::findEmulationPrevention(data, int(len)) &&
      SAL::H264Utils::removeEmulationPrevention(data, int(len), unescaped) > 0) {
    packet.setPayload(unescaped.data(), unescaped.getLength());
  } else {
    packet.setPayload(reinterpret_cast<const char*>(data), int(len));
  }
  packet.setHeader(h);
  if (marker) addOrientationExtension(packet);
  if (send(packet)) ++m_deliveredPackets;
}

void H264RtpPacker::sendNal(const uint8_t* nal, uint32_t len, bool marker, uint32_t ts, int64_t captureMs, int m) {
  if (len == 0) return;
  const uint8_t header = nal[0];
  const int type = header & 0x1F;
  if (type == 7 || type == 8 || type == 9) return;
  // Example with m = 1000 and a unit of 2500 bytes: the header byte is split over indicator and FU
  // header, which leaves 2499 bytes in chunks of 998, so the packets have 1000, 1000 and 505
  // bytes. Since len > m, the loop runs at least once and leaves at least one byte, so the start
  // and end bits never share a packet. m must be 3 or more, because a chunk of 0 would loop
  // forever.
  if (m != 0 && len > uint32_t(m)) {
    m_scratch.resize(size_t(m));
    const uint8_t indicator = uint8_t((header & 0x60) | 28);
    uint8_t fuHeader = uint8_t(type | 0x80);
    const uint8_t* src = nal + 1;
    uint32_t remaining = len - 1;
    const uint32_t chunk = uint32_t(m) - 2;
    while (remaining + 2 > uint32_t(m)) {
      m_scratch[0] = indicator;
      m_scratch[1] = fuHeader;
      std::memcpy(m_scratch.data() + 2, src, chunk);
      sendPayload(m_scratch.data(), uint32_t(m), false, ts, captureMs);
      src += chunk;
      remaining -= chunk;
      fuHeader &= 0x7F;
    }
    m_scratch[0] = indicator;
    m_scratch[1] = uint8_t(fuHeader | 0x40);
    std::memcpy(m_scratch.data() + 2, src, remaining);
    sendPayload(m_scratch.data(), remaining + 2, marker, ts, captureMs);
    return;
  }
  sendPayload(nal, len, marker, ts, captureMs);
}

void H264RtpPacker::sendList(const std::vector<std::pair<const uint8_t*, uint32_t>>& list, bool marker, uint32_t ts,
                             int64_t captureMs, int m) {
  if (list.empty()) return;
  // A single unit may be larger than m and need fragments, which sendNal makes. Two or more fit
  // into m together, because onMediaSample flushes the list before a unit that would not fit.
  if (list.size() == 1) {
    sendNal(list[0].first, list[0].second, marker, ts, captureMs, m);
    return;
  }
  std::vector<uint8_t> out;
  out.push_back(uint8_t((list[0].first[0] & 0x60) | 24));
  for (const auto& n : list) {
    out.push_back(uint8_t(n.second >> 8));
    out.push_back(uint8_t(n.second));
    if (n.second == 0) continue;
    out.push_back(uint8_t(n.first[0] & 0xEF));
    out.insert(out.end(), n.first + 1, n.first + n.second);
  }
  sendPayload(out.data(), uint32_t(out.size()), marker, ts, captureMs);
}

void H264RtpPacker::onMediaSample(SAL::MediaSample& sample) {
  uint32_t ts;
  if (sample.getTimestamp() == -1) ts = uint32_t(int64_t(getCurrentTimestamp()));
  else ts = uint32_t(uint64_t(sample.getTimestamp()));
  const int64_t captureMs = sample.getTimeMs();
  const int stapA = allowStapA();
  // An FU-A fragment needs its 2 header bytes and one of data: a smaller
  // limit (a tiny "RTP.MTU") sends NAL units whole, as without fragmentation.
  const int limit = getMaxPayload();
  const int m = m_packetizationMode == 0 || limit < 3 ? 0 : limit;
  preprocessSample(sample);
  // The saved sets may stem from an earlier sample. They go out as single packets ahead of the
  // slices that need them, under the same timestamp.
  if ((sample.getFlag() & H264_FLAG_KEY) && !m_savedSps.isEmpty() && !m_savedPps.isEmpty()) {
    sendPayload(reinterpret_cast<const uint8_t*>(m_savedSps.data()), uint32_t(m_savedSps.getLength()), true, ts, 0);
    sendPayload(reinterpret_cast<const uint8_t*>(m_savedPps.data()), uint32_t(m_savedPps.getLength()), true, ts, 0);
  }
  const uint32_t end = sample.size();
  if (end < 5) return;
  const uint8_t* data = sample.data();
  if (uint64_t(rd32(data)) + 4 == end) {
    sendNal(data + 4, end - 4, true, ts, captureMs, m);
    return;
  }
  // Where the last NAL unit that goes out ends: parameter sets and
  // delimiters are not sent in place, so when they close the sample the
  // marker belongs to the packet of the slices before them.
  uint32_t sendEnd = end;
  // For a slice of 100 bytes followed by a delimiter of 2, end is 110: the first pass sets sendEnd
  // to 104, the second sees type 9 and leaves it, so the packet of the slice gets the marker.
  // Lengths that overrun the sample are cut as in the main loop, so that both walks agree on the
  // offsets.
  for (uint32_t q = 0, n = rd32(data);;) {
    if (uint64_t(q) + 4 + n > end && n != 0) n = q + 4 >= end ? 0 : end - q - 4;
    if (q + 4 >= end) break;
    const int type = data[q + 4] & 0x1F;
    if (n > 0 && type != 7 && type != 8 && type != 9) sendEnd = q + 4 + n;
    if (uint64_t(q) + 4 + n >= end) break;
    q += 4 + n;
    n = q + 4 < end ? rd32(data + q) : 0;
  }
  std::vector<std::pair<const uint8_t*, uint32_t>> list;
  uint32_t aggSize = 1;
  uint32_t p = 0;
  uint32_t len = rd32(data);
  for (;;) {
    if (uint64_t(p) + 4 + len > end && len != 0) {
      const uint32_t newLen = p + 4 >= end ? 0 : end - p - 4;
      SAL_LOG_INFO(getLogH264Packer, "%s(): truncated size from %u to %u", "onMediaSample", len, newLen);
      len = newLen;
    }
    // aggSize counts the STAP-A header and, per unit, two size bytes and the data. With m = 1200
    // and units of 500, 600 and 400 bytes it goes 1, 503, 1105; adding 402 would exceed m, so the
    // first two leave as one packet of 1105 bytes. The flush stands before the end test below,
    // because the last units gathered leave when p has reached sendEnd.
    if (!list.empty() && (p >= sendEnd || uint64_t(aggSize) + len + 2 > uint64_t(m) || stapA == 0)) {
      sendList(list, p >= sendEnd, ts, captureMs, m);
      list.clear();
      aggSize = 1;
    }
    if (p + 4 >= end) break;
    const int type = data[p + 4] & 0x1F;
    // Parameter sets and delimiters pass to sendNal just to be dropped there. With m = 0 a unit
    // goes out whole and the list stays empty.
    if (type == 7 || type == 8 || type == 9 || m == 0) {
      const bool last = uint64_t(p) + 4 + len >= end;
      sendNal(data + p + 4, len, uint64_t(p) + 4 + len >= sendEnd, ts, captureMs, m);
      if (last) break;
    } else {
      list.emplace_back(data + p + 4, len);
      aggSize += len + 2;
    }
    p += 4 + len;
    len = p + 4 < end ? rd32(data + p) : 0;
  }
}

// ---- unpacker --------------------------------------------------------------

H264RtpUnpacker::H264RtpUnpacker(const SDPAttributeList* format) { init(fmtpOf(format)); }
H264RtpUnpacker::H264RtpUnpacker(const char* fmtp) { init(fmtp); }
H264RtpUnpacker::~H264RtpUnpacker() = default;

void H264RtpUnpacker::init(const char* fmtp) {
  m_encodingName = "H264/90000";
  H264SDP sdp;
  if (fmtp) H264SDP::parseFmtp(sdp, fmtp);
  // The sets are kept for processPpsSpsPackets, which parses and delivers the pair once the stream
  // brings a set that completes it: an SPS from the fmtp goes out together with the first PPS
  // received.
  if (!sdp.sps.isEmpty()) {
    m_savedSps = sdp.sps;
    m_haveSps = true;
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Parsed SPS from fmtp line", "H264RtpUnpacker");
  }
  if (!sdp.pps.isEmpty()) {
    m_savedPps = sdp.pps;
    m_havePps = true;
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Parsed PPS from fmtp line", "H264RtpUnpacker");
  }
}

// The parameter sets and their flags are left alone here, so the next key frame makes the stream
// decodable again without new ones.
void H264RtpUnpacker::reset() {
  VideoRTPUnpacker::reset();
  m_decodable = false;
  m_skipToNextFrame = false;
  m_inAu = false;
  m_refLost = false;
  m_lastRefFrameNum = -1;
  m_gapPending = false;
  m_gapLost = 0;
  m_gapReported = false;
}

void H264RtpUnpacker::flush() {
  VideoRTPUnpacker::flush();
  // The stream ended inside an access unit: its end never came.
  if (m_inAu && (m_auSawSlice || m_skipToNextFrame)) {
    // A unit already marked as damaged has had its key frame requested, so just an undamaged but
    // unfinished one asks here. A unit that held nothing but parameter sets is no loss and fails
    // the test above.
    if (!m_skipToNextFrame) {
      SAL_LOG_WARN(getLogH264Unpacker, "%s(): Stream ended before the end of the access unit (timestamp %u)", "flush",
                   m_auTimestamp);
      needIdr(1);
    }
    dropAccessUnit();
  }
  m_inAu = false;
  m_skipToNextFrame = false;
  m_frame.clear();
  m_nal.clear();
}

// The gap is just noted: whether it hit the unit in progress or the space between units shows with
// the timestamp of the next packet, in trackAccessUnit. The sum stops at INT32_MAX instead of
// overflowing.
void H264RtpUnpacker::onPacketsMissing(int count) {
  m_gapPending = true;
  m_gapLost = count > INT32_MAX - m_gapLost ? INT32_MAX : m_gapLost + count;
}

// Decides from the timestamp whether the packet continues the access unit or opens a new one, and
// charges a noted gap accordingly. Example: two packets are missing while unit 3000 is in
// progress, and the next packet, a middle fragment, has timestamp 6000. Unless onGapLost reported
// the gap, needIdr(2) is called; unit 3000 is dropped if it had slices, m_refLost is set, and unit
// 6000 is skipped because its start is missing.
void H264RtpUnpacker::trackAccessUnit(uint32_t timestamp, const uint8_t* payload, uint32_t length) {
  const bool gap = m_gapPending;
  if (gap) {
    m_gapPending = false;
    SAL_LOG_INFO(getLogH264Unpacker, "%s(): %d packets missing before timestamp %u", "trackAccessUnit", m_gapLost,
                 timestamp);
    if (!m_gapReported) needIdr(m_gapLost);
    m_gapLost = 0;
  }
  m_gapReported = false;
  if (m_inAu && timestamp == m_auTimestamp) {
    // The gap lies inside the access unit in progress.
    if (gap && !m_skipToNextFrame) damageAccessUnit(false);
    return;
  }
  if (m_inAu) {
    // A new timestamp before the marker: the access unit in progress lost its end.
    if (m_auSawSlice || m_skipToNextFrame) {
      if (!m_skipToNextFrame && !gap) {
        SAL_LOG_WARN(getLogH264Unpacker, "%s(): Access unit (timestamp %u) ended without its marker packet",
                     "trackAccessUnit", m_auTimestamp);
        needIdr(1);
      }
      dropAccessUnit();
    }
    m_inAu = false;
  }
  // Whole access units may have gone with the gap.
  if (gap) m_refLost = true;
  m_inAu = true;
  m_auTimestamp = timestamp;
  m_auSawSlice = false;
  m_auIsRef = false;
  m_frame.clear();
  m_nal.clear();
  m_skipToNextFrame = false;
  if (gap && !opensAccessUnit(payload, length)) {
    SAL_LOG_INFO(getLogH264Unpacker, "%s(): The start of the access unit (timestamp %u) is missing", "trackAccessUnit",
                 timestamp);
    m_skipToNextFrame = true;
  }
}

void H264RtpUnpacker::noteSlices(const uint8_t* p, uint32_t len) {
  sliceInfo(p, len, m_auSawSlice, m_auIsRef);
}

// Counts a timestamp once, however many of its packets are lost in a row. deliverFrame stores its
// timestamp here as well, so a leftover packet discarded right after its picture was delivered is
// not taken for a loss.
void H264RtpUnpacker::countLost(uint32_t timestamp) {
  if (m_accounted && timestamp == m_accountedTimestamp) return;
  m_accounted = true;
  m_accountedTimestamp = timestamp;
  ++m_lostFrames;
}

void H264RtpUnpacker::onPacketDiscarded(const RTPPacket& packet) {
  const aString& pl = packet.getPayload();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pl.data());
  const uint32_t len = uint32_t(pl.getLength());
  if (len == 0) return;
  // Parameter sets still count, as from a packet that came after its turn:
  // a leap over them to the key frame they belong to must not leave the
  // stream without them.
  const int type = p[0] & 0x1F;
  if (type == 7 || type == 8) {
    processPpsSpsPackets(p, len);
  } else if (type == 24) {
    for (uint32_t pos = 1; pos + 2 < len;) {
      const uint32_t n = (uint32_t(p[pos]) << 8) | p[pos + 1];
      pos += 2;
      if (n == 0 || n > len - pos) break;
      const int t = p[pos] & 0x1F;
      if (t == 7 || t == 8) processPpsSpsPackets(p + pos, n);
      pos += n;
    }
  }
  bool slice = false, ref = false;
  sliceInfo(p, len, slice, ref);
  if (!slice) return;
  // Noting the slice in the unit in progress lets dropAccessUnit tell whether a reference picture
  // went with it.
  if (m_inAu && packet.getTimestamp() == m_auTimestamp) {
    m_auSawSlice = true;
    m_auIsRef = m_auIsRef || ref;
  }
  countLost(packet.getTimestamp());
}

// From here on processPacket ignores the slices of this unit until its marker or a new timestamp.
// A caller passes false where the loss has been reported already, so that one gap leads to one key
// frame request.
void H264RtpUnpacker::damageAccessUnit(bool report) {
  m_skipToNextFrame = true;
  m_frame.clear(true);
  m_nal.clear(true);
  if (report) needIdr(1);
}

// Counts the picture as lost and notes whether it takes others with it: a unit whose slices had
// nal_ref_idc 0 leaves m_refLost as it was, so the pictures after it can still be delivered.
void H264RtpUnpacker::dropAccessUnit() {
  if (m_auSawSlice) {
    countLost(m_auTimestamp);
    SAL_LOG_INFO(getLogH264Unpacker, "%s(): Dropped the incomplete access unit of timestamp %u", "dropAccessUnit",
                 m_auTimestamp);
  }
  // A picture that was, or may have been, a reference is gone.
  if (m_auIsRef || !m_auSawSlice) m_refLost = true;
  m_frame.clear();
  m_nal.clear();
  m_skipToNextFrame = false;
  m_inAu = false;
}

// Steps from b forward to a, modulo the frame_num range: with 16 numbers, from 15 to 2 is (2 + 16
// - 15) % 16 = 3. Gives -1 while no range is known.
int H264RtpUnpacker::frameDistance(int a, int b) const {
  if (m_maxFrameNum < 1) return -1;
  return (a + m_maxFrameNum - b) % m_maxFrameNum;
}

void H264RtpUnpacker::needIdr(int count) {
  SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): ", "SIP::H264RtpUnpacker::needIdr");
  // Also before the first key frame: a damaged one leaves nothing to start from.
  SAL::SmartPtr<PacketsLostListener> l = m_packetsLostHandler;
  if (l) l->onIdrNeeded();
  onPacketsLost(count);
}

void H264RtpUnpacker::onGapLost(int count) {
  if (m_inAu || !m_frame.isEmpty() || !m_nal.isEmpty()) {
    m_frame.clear(true);
    m_nal.clear(true);
    m_skipToNextFrame = true;
  }
  // The packets in front of the next one processed are reported here.
  m_gapReported = true;
  needIdr(count);
}

// A slice behind its turn is refused with false; parameter sets are still taken in, since they
// apply to pictures yet to come.
bool H264RtpUnpacker::onLatePacket(RTPPacket& packet) {
  const aString& pl = packet.getPayload();
  if (pl.isEmpty()) return false;
  return processPpsSpsPackets(reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.getLength()));
}

// Returns true when the unit is dealt with here and must not go into the picture, false for slices
// and other types. A new SPS or PPS waits in its saved copy until the other is there too; then
// both are parsed and delivered, SPS first, as samples of their own. The copies are then emptied
// so that a pair goes out once, while m_haveSps and m_havePps stay set. Without a handler the
// copies are kept.
bool H264RtpUnpacker::processPpsSpsPackets(const uint8_t* data, uint32_t length) {
  if (length == 0) return false;
  const int type = data[0] & 0x1F;
  static const char* kFn = "processPpsSpsPackets";
  if (type == 6) {
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Received %s (size:%d)", kFn, "SEI", int(length));
    return true;
  }
  if (type == 9 || type == 12) {
    // An access unit delimiter or filler data carries no picture; taken for
    // a slice, or refused, it would make the access unit look broken.
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Received %s (size:%d)", kFn, type == 9 ? "AUD" : "filler data",
                  int(length));
    return true;
  }
  if (type == 8) {
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Received %s (size:%d)", kFn, "PPS", int(length));
    m_savedPps.assign(reinterpret_cast<const char*>(data), int(length));
    m_havePps = true;
  } else if (type == 7) {
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Received %s (size:%d)", kFn, "SPS", int(length));
    uint32_t spsLen = length;
    // A PPS may follow the SPS inside the same unit, behind a start code. With an SPS of 10 bytes
    // the code fills offsets 10 to 13 and the PPS header is found at i = 14, so spsLen is 14 - 4 =
    // 10.
    for (uint32_t i = 4; i < length; ++i) {
      if ((data[i] & 0x1F) == 8 && data[i - 4] == 0 && data[i - 3] == 0 && data[i - 2] == 0 && data[i - 1] == 1) {
        spsLen = i - 4;
        m_savedPps.assign(reinterpret_cast<const char*>(data + i), int(length - i));
        m_havePps = true;
        SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Received %s (size:%d)", kFn, "PPS", int(length - i));
        break;
      }
    }
    m_haveSps = true;
    m_savedSps.assign(reinterpret_cast<const char*>(data), int(spsLen));
    // Byte 3, after the header, profile and constraint bytes, is level_idc; a value of 9 is handed
    // on as 10.
    if (m_savedSps.getLength() >= 4 && uint8_t(m_savedSps[3]) == 9) m_savedSps.setAt(3, char(10));
  } else {
    return false;
  }
  if (!m_savedSps.isEmpty() && !m_savedPps.isEmpty()) {
    parseSps(reinterpret_cast<const uint8_t*>(m_savedSps.data()), uint32_t(m_savedSps.getLength()));
    parsePps(reinterpret_cast<const uint8_t*>(m_savedPps.data()), uint32_t(m_savedPps.getLength()));
    if (hasHandler()) {
      for (int i = 0; i < 2; ++i) {
        const aString& set = i == 0 ? m_savedSps : m_savedPps;
        SAL::MediaSample s;
        s.setFormat("H264/90000");
        uint8_t len[4];
        wr32(len, uint32_t(set.getLength()));
        s.setData(len, 4);
        s.append(set.data(), uint32_t(set.getLength()));
        s.setFlag(i == 0 ? H264_FLAG_SPS : H264_FLAG_PPS);
        if (i == 0) SAL_LOG_INFO(getLogH264Unpacker, "%s() Delivering SPS", kFn);
        else SAL_LOG_INFO(getLogH264Unpacker, "%s() Delivering PPS", kFn);
        deliverSample(s);
      }
      m_savedSps.empty();
      m_savedPps.empty();
    } else {
      SAL_LOG_WARN(getLogH264Unpacker, "%s() Handler not valid", kFn);
    }
  }
  return true;
}

// Takes a unit with its four-byte length in front. Parameter sets, as found inside a STAP-A, are
// filtered out with 0; -1 says that a slice was discarded, upon which processPacket gives up the
// whole access unit.
int H264RtpUnpacker::storeFrameNumAndAppend(SAL::MediaSample& nal) {
  uint8_t* d = nal.data();
  const uint32_t n = nal.size();
  if (n <= 4) return 0;
  if (processPpsSpsPackets(d + 4, n - 4)) return 0;
  uint32_t firstMb = 0;
  const int f = parseSlice(d, n, firstMb, nullptr);
  // A picture must begin with the slice of macroblock 0; another first_mb shows that an earlier
  // slice is missing.
  if (m_frame.isEmpty() && firstMb != 0) {
    SAL_LOG_WARN(getLogH264Unpacker, "%s(): Discarding this NAL because sample is empty but first_mb_in_slice=%u",
                 "storeFrameNumAndAppend", firstMb);
    m_currentFrameNum = -1;
    return -1;
  }
  // f is -1 when parseSlice cannot tell the frame_num; the slices of such a stream compare equal
  // and are joined.
  if (f != m_currentFrameNum) {
    if (!m_frame.isEmpty()) {
      // Slices of two pictures in one access unit: neither is whole.
      SAL_LOG_WARN(getLogH264Unpacker, "%s(): Discarding this NAL because frame_num %d differs from %d in this sample",
                   "storeFrameNumAndAppend", f, m_currentFrameNum);
      m_currentFrameNum = f;
      return -1;
    }
    m_currentFrameNum = f;
  }
  m_frame.append(d, n);
  return 0;
}

// The order matters: trackAccessUnit may drop the previous unit, so it runs before the slices are
// noted for the current one, and parameter sets are taken before the damage test, so a damaged
// unit still yields those sent as single packets. Returns false for a malformed or unhandled
// payload; a slice discarded from a readable packet damages the unit but still gives true.
bool H264RtpUnpacker::processPacket(RTPPacket& packet) {
  const aString& pl = packet.getPayload();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pl.data());
  const uint32_t len = uint32_t(pl.getLength());
  const uint16_t seq = packet.getSequenceNumber();
  if (len == 0) return false;
  const int type = p[0] & 0x1F;
  trackAccessUnit(packet.getTimestamp(), p, len);
  noteSlices(p, len);
  if (processPpsSpsPackets(p, len)) {
    if (packet.getMarker()) endAccessUnit(packet, type);
    return true;
  }
  if (m_skipToNextFrame) {
    // The access unit is damaged: the rest of it is dropped.
    if (packet.getMarker()) endAccessUnit(packet, type);
    return true;
  }
  bool error = false;
  // A NAL unit was discarded: the access unit cannot be whole.
  bool broken = false;
  if (type == 1 || type == 5) {
    uint8_t l[4];
    wr32(l, len);
    m_nal.setData(l, 4);
    m_nal.append(p, len);
    if (storeFrameNumAndAppend(m_nal) < 0) broken = true;
    m_nal.clear();
  } else if (type == 24) {
    int32_t remaining = int32_t(len) - 1;
    uint32_t pos = 1;
    // A payload of 10 bytes starts with remaining = 9: the size field leaves 7, a unit of 3 leaves
    // 4, the next size field leaves 2, and a unit of 2 ends the loop at 0. A size beyond what
    // remains is an error that costs the whole access unit, including the units stored before it.
    while (remaining > 0) {
      remaining -= 2;
      // The size field itself must be present.
      const uint32_t nsz = remaining >= 0 ? (uint32_t(p[pos]) << 8) | p[pos + 1] : 0xFFFFFFFFu;
      if (remaining < 0 || int64_t(nsz) > remaining) {
        SAL_LOG_WARN(getLogH264Unpacker,
                     "%s(): Failed sample size sanity check - clearing sample. nalu_size=%u len=%d", "processPacket",
                     remaining < 0 ? 0u : nsz, int(remaining));
        m_nal.clear();
        error = true;
        break;
      }
      pos += 2;
      uint8_t l[4] = {0, 0, uint8_t(nsz >> 8), uint8_t(nsz)};
      m_nal.setData(l, 4);
      m_nal.append(p + pos, nsz);
      if (storeFrameNumAndAppend(m_nal) < 0) broken = true;
      pos += nsz;
      remaining -= int32_t(nsz);
    }
    m_nal.clear();
  } else if (type == 28) {
    if (len < 2) {
      SAL_LOG_WARN(getLogH264Unpacker,
                   "%s(): FU-A packet failed sanity check - clearing sample. pkt.size()=%u start-bit=%d SEQ=%hu",
                   "processPacket", m_nal.size(), 0, seq);
      m_nal.clear();
      error = true;
    } else {
      const bool s = (p[1] & 0x80) != 0;
      const bool e = (p[1] & 0x40) != 0;
      // m_nal is non-empty exactly while a fragmented unit is pending, so this catches both a
      // start bit while one is pending and a continuation whose start is missing.
      if (s == !m_nal.isEmpty()) {
        SAL_LOG_WARN(getLogH264Unpacker,
                     "%s(): FU-A packet failed sanity check - clearing sample. pkt.size()=%u start-bit=%d SEQ=%hu",
                     "processPacket", m_nal.size(), int(s), seq);
        m_nal.clear();
        error = true;
      } else if (s) {
        // The length stays 0 until the end bit comes. The NAL header is put together again from
        // the upper three bits of the indicator and the type in the FU header: 0x7C and 0x85 give
        // 0x60 | 0x05 = 0x65, an IDR slice.
        uint8_t hdr[5] = {0, 0, 0, 0, uint8_t((p[0] & 0xE0) | (p[1] & 0x1F))};
        m_nal.setData(hdr, 5);
        m_nal.append(p + 2, len - 2);
        // Counts the header byte and the data without the two FU bytes; at the end bit this plus
        // the 4 length bytes must equal the size of m_nal.
        m_nSizeNAL = len - 1;
      } else {
        m_nal.append(p + 2, len - 2);
        m_nSizeNAL += len - 2;
      }
      if (!error && e) {
        if (m_nSizeNAL + 4 == m_nal.size()) {
          wr32(m_nal.data(), m_nSizeNAL);
          if (storeFrameNumAndAppend(m_nal) < 0) broken = true;
          m_nal.clear();
        } else {
          SAL_LOG_WARN(getLogH264Unpacker,
                       "%s(): NAL sample size failed sanity check - clearing sample. m_nSizeNAL=%u pkt.size()=%u "
                       "SEQ=%hu",
                       "processPacket", m_nSizeNAL, m_nal.size(), seq);
          m_nal.clear();
          error = true;
        }
      }
    }
  } else {
    SAL_LOG_WARN(getLogH264Unpacker, "Unhandled NAL type %d at SEQ=%hu", type, seq);
    error = true;
  }
  // Nothing of a damaged access unit is delivered, nor joined to the next.
  if (error || broken) damageAccessUnit(true);
  if (packet.getMarker()) endAccessUnit(packet, type);
  return !error;
}

void H264RtpUnpacker::endAccessUnit(const RTPPacket& packet, int type) {
  if (m_skipToNextFrame) {
    if (m_inAu) dropAccessUnit();
  } else if (hasHandler() && !m_frame.isEmpty()) {
    deliverFrame(packet);
  }
  m_inAu = false;
  m_skipToNextFrame = false;
  m_lastTimestamp = packet.getTimestamp();
  m_frame.clear();
  m_nal.clear();
  // Until a usable key frame has come, a picture packet with the marker asks for one again. SEI
  // and parameter sets are left out, because they arrive ahead of the key frame they belong to.
  if (type != 6 && type != 7 && type != 8 && !m_decodable) {
    SAL::SmartPtr<PacketsLostListener> l = m_packetsLostHandler;
    SAL_LOG_WARN(getLogH264Unpacker,
                 "%s(): Got NAL type %d before SPS(%d)/PPS(%d)/I-frame(%d), signaling onIdrNeeded to %p",
                 "processPacket", type, int(m_haveSps), int(m_havePps), int(m_decodable), static_cast<void*>(l.get()));
    if (l) l->onIdrNeeded();
  }
}

// Decides whether a complete access unit can be decoded, and delivers it or counts it as lost. A
// key frame resets the reference tracking; another picture goes out if the stream is decodable, no
// reference is known to be lost and its frame_num, where known, follows the last reference.
void H264RtpUnpacker::deliverFrame(const RTPPacket& packet) {
  m_frame.setTimestamp(packet.getTimestamp());
  m_frame.setFormat("H264/90000");
  uint8_t flags = 0;
  const uint8_t* f = m_frame.data();
  const uint32_t fs = m_frame.size();
  for (uint32_t q = 0; q + 4 < fs;) {
    const uint32_t nl = rd32(f + q);
    const int t = f[q + 4] & 0x1F;
    if (t == 5) flags |= H264_FLAG_KEY;
    if (t == 7) flags |= H264_FLAG_SPS;
    if (t == 8) flags |= H264_FLAG_PPS;
    if (t == 5 || t == 7 || t == 8) break;
    q += 4 + nl;
  }
  m_frame.setFlag(flags);
  const bool key = (flags & H264_FLAG_KEY) != 0;
  if (key) {
    SAL_LOG_INFO(getLogH264Unpacker, "%s(): Got a full key frame", "processPacket");
    m_decodable = m_haveSps && m_havePps;
    SAL::SmartPtr<PacketsLostListener> l = m_packetsLostHandler;
    if (l) l->onKeyFrameReceived();
    // Marks from before the key frame must go, as canLeapPacketGap would otherwise take such a
    // picture for a usable reference.
    std::fill(m_frameReceived.begin(), m_frameReceived.end(), 0);
    m_refLost = false;
    m_lastRefFrameNum = -1;
  }
  if (!m_decodable) {
    countLost(packet.getTimestamp());
    return;
  }
  uint32_t firstMb = 0;
  const int fn = parseSlice(f, fs, firstMb, nullptr);
  if (!key) {
    if (m_refLost) {
      SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Dropping frame_num %d: a reference picture before it was lost",
                    "processPacket", fn);
      countLost(packet.getTimestamp());
      return;
    }
    // Reference pictures number their successors one up (no gaps allowed):
    // another frame_num means a reference picture went missing unseen.
    if (m_maxFrameNum > 0 && !m_gapsAllowed && m_lastRefFrameNum >= 0 && fn >= 0 &&
        fn != (m_lastRefFrameNum + 1) % m_maxFrameNum) {
      SAL_LOG_WARN(getLogH264Unpacker, "%s(): frame_num %d does not follow %d: a reference picture is missing",
                   "processPacket", fn, m_lastRefFrameNum);
      m_refLost = true;
      countLost(packet.getTimestamp());
      needIdr(1);
      return;
    }
  }
  if (!m_frameReceived.empty() && fn < m_maxFrameNum && m_lastDeliveredFrameNum >= 0 && fn >= 0) {
    clearMarks(m_lastDeliveredFrameNum, fn);
    m_frameReceived[size_t(fn)] = 1;
  }
  m_lastDeliveredFrameNum = fn;
  setCurrentFrameNum(fn);
  m_accounted = true;
  m_accountedTimestamp = packet.getTimestamp();
  // Only a reference picture moves the expected number. With 16 numbers and the last reference at
  // 15, the next picture must have 0; if that one is not a reference, the picture after it must
  // have 0 again.
  if ((f[4] & 0x60) != 0) m_lastRefFrameNum = fn;
  if (!deliverSample(m_frame)) {
    SAL_LOG_WARN(getLogH264Unpacker, "%s(): Found a media error during decoding", "processPacket");
    needIdr(1);
  }
}

// Clears the marks of the numbers skipped between a and b, and of those that fall out of the
// window behind. With 16 numbers, a window of 4, a = 14 and b = 1, the loop visits 14, 15 and 0:
// it clears 15 and 0 as skipped and 10, 11 and 12 as too old, and leaves 13 and 14. The guard ends
// the loop should b not be reached.
void H264RtpUnpacker::clearMarks(int a, int b) {
  if (a == b || m_maxFrameNum < 1) return;
  int i = a;
  for (int guard = 0; guard <= m_maxFrameNum; ++guard) {
    if (i != a) m_frameReceived[size_t(i)] = 0;
    m_frameReceived[size_t((m_maxFrameNum - m_frameWindow + i) % m_maxFrameNum)] = 0;
    if (i + 1 == b) break;
    ++i;
    if (i >= m_maxFrameNum) {
      if (b == 0) break;
      i = 0;
    }
  }
}

// Fields that are not kept must still be read, since their length varies and the position of the
// later ones depends on them. An early false return leaves the members not yet reached at their
// former values.
bool H264RtpUnpacker::parseSps(const uint8_t* d, uint32_t n) {
  if (n < 2) return false;
  SAL::BitReader br(d + 1, n - 1);
  m_profileIdc = int(br.readBits(8));
  br.skipBits(8);
  m_levelIdc = int(br.readBits(8));
  m_spsId = br.readUe8();
  m_separateColourPlane = 0;
  switch (m_profileIdc) {
    // These profiles carry chroma format, bit depths and scaling matrices ahead of the frame_num
    // length. Scaling lists are not parsed: one that is present ends the attempt.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: {
      const int chroma = br.readUe8();
      if (chroma == 3) m_separateColourPlane = int(br.readBit());
      br.readUe8();
      br.readUe8();
      br.skipBits(1);
      if (br.readBit()) {
        const int lists = chroma == 3 ? 12 : 8;
        for (int i = 0; i < lists; ++i)
          if (br.readBit()) return false;
      }
      break;
    }
    default:
      break;
  }
  m_log2MaxFrameNum = br.readUe8() + 4;
  m_pocType = br.readUe8();
  if (m_pocType == 0) {
    const int v = br.readUe8();
    if (v > 12) SAL_LOG_ERROR(getLogH264Unpacker, "Assertion failed: %s", "log2_max_pic_order_cnt_lsb_minus4 <= 12");
    m_log2MaxPocLsb = v + 4;
    m_deltaPocAlwaysZero = 0;
  } else if (m_pocType == 1) {
    m_deltaPocAlwaysZero = int(br.readBit());
    br.readUe8();
    br.readUe8();
    const int cycle = br.readUe8();
    if (cycle > 16) return false;
    for (int i = 0; i < cycle; ++i) br.readUe8();
  }
  m_maxNumRefFrames = br.readUe8();
  m_gapsAllowed = int(br.readBit());
  // The length is coded minus 4, so a coded 0 gives 16 frame numbers and as many marks. A range
  // over 65536 gets no table and becomes 0, which turns the frame_num checks off. A repeated SPS
  // with the same range keeps the marks.
  const int32_t maxFrameNum = m_log2MaxFrameNum >= 32 ? 0 : int32_t(1u << m_log2MaxFrameNum);
  if (maxFrameNum != m_maxFrameNum) {
    m_maxFrameNum = maxFrameNum;
    m_frameReceived.assign(size_t(maxFrameNum > 0 && maxFrameNum <= 65536 ? maxFrameNum : 0), 0);
    if (m_frameReceived.empty()) m_maxFrameNum = 0;
  }
  // A new window is half the range, capped at 15 and not below 1: 16 numbers give 8, 256 numbers
  // give 15.
  if (m_frameWindow > m_maxFrameNum / 2 || m_frameWindow < 1) {
    int w = m_maxFrameNum / 2;
    m_frameWindow = w < 1 ? 1 : (w > 15 ? 15 : w);
  }
  m_width = 16 * (int(br.readUe()) + 1);
  m_height = 16 * (int(br.readUe()) + 1);
  m_frameMbsOnly = int(br.readBit());
  return !br.overrun();
}

// parseSlice needs two flags from here, m_bottomFieldPocPresent and m_redundantPicCntPresent; the
// fields between are read to reach the second. A slice group map of type 6 is not parsed and ends
// the attempt before it.
bool H264RtpUnpacker::parsePps(const uint8_t* d, uint32_t n) {
  if (n < 2) return false;
  SAL::BitReader br(d + 1, n - 1);
  m_ppsId = br.readUe8();
  m_ppsSpsId = br.readUe8();
  br.skipBits(1);
  m_bottomFieldPocPresent = int(br.readBit());
  const int groups = br.readUe8();
  if (groups != 0) {
    const int mapType = br.readUe8();
    if (mapType == 0) {
      // groups is coded minus 1, hence the inclusive bound; type 2 lists one pair fewer than there
      // are groups.
      for (int i = 0; i <= groups; ++i) br.readUe8();
    } else if (mapType == 2) {
      for (int i = 0; i < groups; ++i) {
        br.readUe8();
        br.readUe8();
      }
    } else if (mapType >= 3 && mapType <= 5) {
      br.skipBits(1);
      br.readUe8();
    } else if (mapType == 6) {
      return false;
    }
  }
  m_numRefIdxL0 = br.readUe8();
  m_numRefIdxL1 = br.readUe8();
  br.skipBits(3);
  br.readUe8();
  br.readUe8();
  br.readUe8();
  br.skipBits(2);
  m_redundantPicCntPresent = int(br.readBit());
  return !br.overrun();
}

// Reads a slice header from a unit with its four-byte length in front: d[4] is the NAL header and
// the slice starts at d[5]. Returns the frame_num, or -1 when it cannot be told; firstMb is read
// even then if the unit has 6 bytes or more. With ref null it stops after frame_num, otherwise ref
// gets the frame_num a P slice refers to and stays -1 for other slices.
int H264RtpUnpacker::parseSlice(const uint8_t* d, uint32_t n, uint32_t& firstMb, int* ref) {
  firstMb = 0;
  if (ref) *ref = -1;
  if (n < 6) return -1;
  const int nalType = d[4] & 0x1F;
  SAL::BitReader br(d + 5, n - 5);
  firstMb = br.readUe();
  const int sliceType = int(br.readUe8() % 5);
  br.readUe8();
  // A frame_num of 4 to 8 bits is handled; the callers take -1 as unknown.
  if (!m_haveSps || m_log2MaxFrameNum < 4 || m_log2MaxFrameNum > 8) return -1;
  if (m_separateColourPlane) br.skipBits(2);
  const int frameNum = int(br.readBits(m_log2MaxFrameNum));
  if (!ref) return frameNum;
  int fieldPic = 0;
  if (!m_frameMbsOnly) {
    fieldPic = int(br.readBit());
    if (fieldPic) br.skipBits(1);
  }
  if (nalType == 5) br.readUe8();
  if (m_pocType == 0) {
    br.skipBits(m_log2MaxPocLsb);
    if (m_bottomFieldPocPresent && !fieldPic) br.readUe8();
  } else if (m_pocType == 1 && !m_deltaPocAlwaysZero) {
    br.readUe8();
    if (m_bottomFieldPocPresent && !fieldPic) br.readUe8();
  }
  if (m_redundantPicCntPresent) br.readUe8();
  if (sliceType == 1) br.skipBits(1);
  if (sliceType == 0 || sliceType == 1) {
    if (br.readBit()) {
      br.readUe8();
      if (sliceType == 1) br.readUe8();
    }
  }
  if (nalType == 20) return frameNum;
  int diff = -1;
  bool haveDiff = false;
  if (sliceType != 2 && sliceType != 4) {
    if (br.readBit()) {
      while (!br.atEnd()) {
        const uint32_t idc = br.readUe();
        if (idc == 3 || br.overrun()) break;
        // Commands 0 and 1 give the distance to the reference minus 1, backwards or forwards: a
        // coded 1 under command 0 makes diff -2, so frame 5 refers to 3. Without a command the
        // previous number is taken: frame 0 of 16 gives (16 - 1 + 0) % 16 = 15.
        if (idc == 0 || idc == 1) {
          const int v = int(br.readUe()) + 1;
          diff = idc == 0 ? -v : v;
          haveDiff = true;
        } else if (idc == 2) {
          br.readUe();
        } else {
          break;
        }
      }
    }
  }
  if (!haveDiff) diff = -1;
  if (sliceType == 0 && m_maxFrameNum > 0)
    *ref = int(((int64_t(m_maxFrameNum) + diff + frameNum) % m_maxFrameNum + m_maxFrameNum) % m_maxFrameNum);
  return frameNum;
}

// Tells whether decoding can go on at this packet although packets before it are missing. An IDR
// slice that opens its picture is enough by itself, and with far set nothing less will do.
// Otherwise a slice for which no reference was worked out passes, and a P slice passes when its
// reference is marked as received and is no newer than the current picture. The slice is copied to
// tmp behind a length, the layout parseSlice expects.
bool H264RtpUnpacker::canLeapPacketGap(RTPPacket& packet, bool far) {
  const aString& pl = packet.getPayload();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pl.data());
  const uint32_t len = uint32_t(pl.getLength());
  if (len == 0) return false;
  const int type = p[0] & 0x1F;
  SAL::MediaSample tmp;
  uint8_t l[4];
  if (type >= 1 && type <= 5) {
    wr32(l, len);
    tmp.setData(l, 4);
    tmp.append(p, len);
  } else if (type == 24) {
    // The first aggregated slice: SEI and parameter sets in front of it are
    // part of the same access unit.
    uint32_t pos = 1;
    uint32_t nsz = 0;
    for (;;) {
      // The bounds are checked before the size field and again before the data. An empty unit ends
      // the search and then fails in parseSlice for lack of bytes.
      if (len < pos + 2) return false;
      nsz = (uint32_t(p[pos]) << 8) | p[pos + 1];
      pos += 2;
      if (nsz > len - pos) return false;
      const int t = nsz > 0 ? p[pos] & 0x1F : 0;
      if (t < 6 || t > 9) break;
      pos += nsz;
    }
    wr32(l, nsz);
    tmp.setData(l, 4);
    tmp.append(p + pos, nsz);
  } else if (type == 28) {
    // A NAL unit pending from before the gap can never be completed.
    if (len < 2 || !(p[1] & 0x80)) return false;
    wr32(l, len - 1);
    tmp.setData(l, 4);
    const uint8_t h = uint8_t((p[0] & 0xE0) | (p[1] & 0x1F));
    tmp.append(&h, 1);
    tmp.append(p + 2, len - 2);
  } else {
    return false;
  }
  static const char* kFn = "canLeapPacketGap";
  uint32_t firstMb = 0;
  int r = -1;
  const uint8_t* td = tmp.data();
  const int f = parseSlice(td, tmp.size(), firstMb, &r);
  if (firstMb != 0) return false;
  if (tmp.size() > 4 && (td[4] & 0x1F) == 5) {
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Leap possible because first_mb=%u and slice_type=IDR", kFn, firstMb);
    return true;
  }
  if (far || f == -1) return false;
  if (r == -1) return true;
  if (r >= int(m_frameReceived.size()) || m_frameReceived[size_t(r)] == 0) return false;
  if (m_currentFrameNum == -1) {
    SAL_LOG_DEBUG(getLogH264Unpacker,
                  "%s(): Cannot leap - suspected ref_frame=%d is between this frame=%d and last rendered frame=%d",
                  kFn, r, f, m_currentFrameNum);
    return false;
  }
  // Distances back from f, modulo the range. With 16 numbers, f = 8 and the current number 5,
  // dLast is 3. A reference of 5 gives dRef = 3 and the leap is allowed; a reference of 6 gives 2,
  // so it lies inside the gap and the leap is refused.
  const int N = m_maxFrameNum;
  const int dLast = (N - m_currentFrameNum + f) % N;
  const int dRef = (N - r + f) % N;
  if (dLast <= dRef) {
    if (dRef == 1)
      SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): NACK does not work, frame_num=%d ref_frame=%d", kFn, f, r);
    else
      SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): NACK worked, frame_num=%d ref_frame=%d", kFn, f, r);
    SAL_LOG_DEBUG(getLogH264Unpacker, "%s(): Leap possible because first_mb=%u and ref_frame=%d exists", kFn, firstMb,
                  r);
    return true;
  }
  SAL_LOG_DEBUG(getLogH264Unpacker,
                "%s(): Cannot leap - suspected ref_frame=%d is between this frame=%d and last rendered frame=%d", kFn,
                r, f, m_currentFrameNum);
  return false;
}

}  // namespace SIP
