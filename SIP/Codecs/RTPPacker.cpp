// RTP packers and the unpacker base.
#include "SIP/Codecs/RTPPacker.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Types/SDPMediaDescription.h"

// Turns media samples into RTP packets with a running header state and hands them to a sender, and
// decides on the receiving side which remote SSRC is followed. A packer fills a packet from its
// header template, sequence number, timestamp and SSRC, then send() passes it on directly or wraps
// it in RED and follows it with FEC packets. Media, FEC and keep-alive packets draw from one
// sequence counter, which is atomic because the keep-alive timer runs on another thread. reset()
// clears the header state, so payload type, SSRC and extension id have to be set after it.
SAL_LOG_CHANNEL(getLogPacker, "sip.protocol.rtp.packer")
SAL_LOG_CHANNEL(getLogRawPacker, "sip.protocols.rtp.rawpacker")
SAL_LOG_CHANNEL(getLogUnpacker, "sip.protocol.rtp.unpacker")

namespace SIP {

namespace {

// "RTP.seq" and "RTP.MTU" are read once per process.
int32_t configuredSeq() {
  static const int32_t value = SAL::ConfigurationStore::getInt("RTP.seq", 0);
  return value;
}

int32_t configuredMtu() {
  static const int32_t value = SAL::ConfigurationStore::getInt("RTP.MTU", 1300);
  return value;
}

// The number after the first slash, where atoi stops at the next non-digit: "PCMU/8000/1" gives
// 8000. A null name or one without a slash gives 0, and getCurrentTimestamp() then stays at 0.
int clockRateOf(const char* name) {
  const char* slash = name ? std::strchr(name, '/') : nullptr;
  return slash ? std::atoi(slash + 1) : 0;
}

}  // namespace

RTPPacker::RTPPacker(const char* encodingName) : m_encodingName(encodingName ? encodingName : "") {
  m_clockRate = clockRateOf(m_encodingName.c_str());
  SAL_LOG_INFO(getLogPacker, "(%s): Initializing timestamp base to %d", m_encodingName.c_str(), m_clockRate);
  computeMaxPayload();
  reset();
}

RTPPacker::~RTPPacker() {
  aString total, overhead;
  // Negative counters are clamped first, since the cast to unsigned would turn them into huge
  // values.
  SAL::formatByteCount(total, uint64_t(m_totalBytes < 0 ? 0 : m_totalBytes));
  SAL::formatByteCount(overhead, uint64_t(m_overheadBytes < 0 ? 0 : m_overheadBytes));
  const int percent = m_totalBytes > 0 ? int(double(m_overheadBytes) * 100.0 / double(m_totalBytes)) : 0;
  SAL_LOG_INFO(getLogPacker, "(%s)  SENT %s in %d packets   FEC overhead %s (%d%%)", m_encodingName.c_str(),
               total.c_str(), m_packetsSent, overhead.c_str(), percent);
}

void RTPPacker::reset() {
  const int32_t seq = configuredSeq();
  m_headerByte0 = uint8_t((m_headerByte0 & 0xC0) | 0x80);
  m_headerByte0 = 0x80;
  m_headerByte1 = 0;
  // -1 asks for a random start taken from the upper 16 bits of the random value; other settings
  // are cut to 16 bits.
  if (seq == -1)
    m_seq = uint16_t(SAL::Math::random32() >> 16);
  else
    m_seq = uint16_t(seq);
  m_timestamp = 0;
  m_ssrc = 0x0BADF00D;
  SAL::Time::getTimeOfDay(m_startTime);
  m_orientationExtId = -1;
  m_red.clear();
  m_packetsSent = 0;
  m_overheadBytes = 0;
  m_totalBytes = 0;
}

void RTPPacker::computeMaxPayload() {
  // With the default MTU of 1300 this gives 1260 for IPv4, 1240 for IPv6, and 19 less when RED is
  // on.
  m_maxPayload = configuredMtu() - (m_ipv6 ? 40 : 20) - 20 - (m_redEnabled ? 19 : 0);
}

void RTPPacker::setIpVersion(bool ipv6) {
  m_ipv6 = ipv6 ? 1 : 0;
  computeMaxPayload();
}

void RTPPacker::enableRed(int redPayloadType, int fecPayloadType) {
  m_redPayloadType = redPayloadType;
  m_fecPayloadType = fecPayloadType;
  m_redEnabled = true;
  m_red.setPayloadTypes(redPayloadType, fecPayloadType);
  // m_redEnabled must already be true here so that the limit passed to the RED encoder leaves room
  // for its 19 bytes.
  computeMaxPayload();
  m_red.setMaxPayload(m_maxPayload);
}

void RTPPacker::setHeaderExtensionId(int key, int id) {
  (void)key;
  m_orientationExtId = id;
}

void RTPPacker::setSender(RtpSender* sender) {
  SAL::MutexLock lock(m_senderLock);
  m_sender = sender;
}

// Returns a counted reference taken under the lock, so a caller can send without holding the lock
// while another thread replaces the sender.
SAL::SmartPtr<RtpSender> RTPPacker::getSender() {
  SAL::MutexLock lock(m_senderLock);
  return m_sender;
}

void RTPPacker::continueFrom(const RTPPacker& other) {
  m_startTime = other.m_startTime;
  m_clockRate = other.m_clockRate;
  m_timestamp = other.m_timestamp.load();
  // The cast wraps, so 65535 is followed by 0. SSRC and payload type are not taken over.
  m_seq = uint16_t(other.m_seq + 1);
}

int64_t RTPPacker::getCurrentTimestamp() const {
  SAL::Timeval now;
  SAL::Time::getTimeOfDay(now);
  // The microsecond difference may be negative and corrects the whole seconds: from 10.9 s to 12.1
  // s it is 2000 - 800 = 1200 ms, which is 108000 ticks at 90000 Hz.
  const int64_t elapsedMs =
      (now.tv_sec - m_startTime.tv_sec) * 1000 + (int64_t(now.tv_usec) - int64_t(m_startTime.tv_usec)) / 1000;
  return elapsedMs * m_clockRate / 1000;
}

// Returns false without a sender. The caller must have drawn the packet's sequence number already,
// because FEC packets take the numbers after it.
bool RTPPacker::send(RTPPacket& packet) {
  SAL::SmartPtr<RtpSender> sender = getSender();
  if (!sender) return false;
  if (!m_redEnabled) {
    sender->sendPacket(packet, 0);
    m_packetsSent += 1;
    m_totalBytes += packet.getSize();
    return true;
  }
  RTPPacket red;
  m_red.wrap(packet, red);
  // Overhead counts just the bytes that wrapping added to the media packet, whereas FEC packets
  // below count in full, header included.
  m_overheadBytes += red.getPayload().getLength() - packet.getPayload().getLength();
  sender->sendPacket(red, 0);
  m_packetsSent += 1;
  m_totalBytes += red.getPayload().getLength() + 12;
  RTPPacket fec;
  // One wrapped packet may release several FEC packets or none, so the encoder is drained here.
  while (m_red.nextFecPacket(fec)) {
    RTPPacket::Header h = fec.getHeader();
    h.sequenceNumber = m_seq++;
    fec.setHeader(h);
    m_overheadBytes += fec.getPayload().getLength() + 12;
    m_totalBytes += fec.getPayload().getLength() + 12;
    m_packetsSent += 1;
    sender->sendPacket(fec, 0);
  }
  return true;
}

// Sends a ready-made packet under this packer's identity, working on a copy so the caller's packet
// stays unchanged. It goes straight to the sender, past RED and the send counters.
void RTPPacker::sendRtpPacket(RTPPacket& packet, int payloadType, uint32_t timestamp, bool advanceSeq) {
  RTPPacket copy(packet);
  RTPPacket::Header h = copy.getHeader();
  // The extension bit comes from the packet itself, as it must match whether an extension is
  // present; the other bits come from the template.
  h.byte0 = uint8_t((m_headerByte0 & ~RTPPacket::kExtensionBit) | (h.byte0 & RTPPacket::kExtensionBit));
  h.byte1 = uint8_t((packet.getHeader().byte1 & 0x80) | (payloadType & 0x7F));
  // Without advanceSeq the packet carries the next unused number, which the following packet will
  // carry again.
  h.sequenceNumber = advanceSeq ? m_seq++ : m_seq.load();
  h.timestamp = timestamp;
  h.ssrc = m_ssrc;
  copy.setHeader(h);
  SAL::SmartPtr<RtpSender> sender = getSender();
  if (!sender) {
    SAL_LOG_WARN(getLogPacker, "Handler not defined, discarding rtp packet of %d bytes",
                 copy.getPayload().getLength() + 12);
    return;
  }
  sender->sendPacket(copy, 0);
}

void RTPPacker::makeKeepAlive(RTPPacket& packet) {
  RTPPacket::Header h;
  h.byte0 = m_headerByte0;
  // Payload type 20 with the marker clear, independent of the type set for media.
  h.byte1 = 20;
  h.sequenceNumber = m_seq++;
  h.timestamp = m_timestamp;
  h.ssrc = m_ssrc;
  packet.setHeader(h);
  packet.payload().empty();
}

void RTPPacker::sendKeepAlive(RtpSender* sender) {
  // A sender passed in takes precedence over the stored one. The packet is built after the check,
  // so no sequence number is used up when there is no sender.
  SAL::SmartPtr<RtpSender> s = sender ? SAL::SmartPtr<RtpSender>(sender) : getSender();
  if (!s) {
    SAL_LOG_WARN(getLogPacker, "Handler not defined, can't send keepalive packet");
    return;
  }
  RTPPacket packet;
  makeKeepAlive(packet);
  s->sendPacket(packet, 0);
}

void RTPPacker::setCMR(uint32_t value) { SAL_LOG_WARN(getLogPacker, "(%u) Not implemented", value); }

// Case-insensitive search at every position of the name: "x-h264/90000" matches, but
// "H263-1998/90000" does not, because H263 must be directly followed by its clock rate.
bool RTPPacker::isVideoEncoding(const char* name) {
  if (!name) return false;
  for (const char* part : {"H263/90000", "H264", "MPEG4", "AVC"}) {
    const size_t n = std::strlen(part);
    for (const char* p = name; *p; ++p)
      if (strncasecmp(p, part, n) == 0) return true;
  }
  return false;
}

void RTPPacker::setOrientation(uint8_t value) {
  m_orientation = value;
  m_orientationPending = true;
}

void RTPPacker::addOrientationExtension(RTPPacket& packet) {
  // While the setting is off the pending flag survives, so the orientation can still go out later.
  if (!m_orientationPending || SAL::ConfigurationStore::getInt("MediaDialog.DeviceOrientationExt", 0) == 0) return;
  m_orientationPending = false;
  // The one-byte extension format reserves ids 0 and 15.
  if (m_orientationExtId < 1 || m_orientationExtId > 14) return;
  // Id in the high four bits, and a low nibble of 0 meaning one data byte: id 3 with orientation 1
  // gives 30 01.
  const char data[2] = {char(m_orientationExtId << 4), char(m_orientation)};
  packet.setExtension(0xBEDE, aString(data, 2));
}

// ---------------------------------------------------------------------------
// Raw packer

RTPRawPacker::RTPRawPacker(const char* encodingName, const SDPAttributeList* format, int defaultPtime)
    : RTPPacker(encodingName), m_ptime(RTPUnpacker::getPtime(format, defaultPtime)) {}

RTPRawPacker::RTPRawPacker(const char* encodingName, int ptime) : RTPPacker(encodingName), m_ptime(ptime) {}

void RTPRawPacker::create(SAL::SmartPtr<RTPRawPacker>& out, const char* encodingName, const SDPAttributeList* format,
                          int defaultPtime) {
  out.attach(new RTPRawPacker(encodingName, format, defaultPtime));
}

void RTPRawPacker::onMediaSample(SAL::MediaSample& sample) {
  if (m_ssrc == 0)
    SAL_LOG_WARN(getLogRawPacker, "Missing a vital RTP parameter (payload type: %d, seq no: %d, ssrc: %d)",
                 getPayloadType(), int(m_seq), int(m_ssrc));
  RTPPacket packet;
  RTPPacket::Header h;
  h.byte0 = m_headerByte0;
  h.byte1 = m_headerByte1;
  h.sequenceNumber = m_seq++;
  h.timestamp = m_timestamp;
  h.ssrc = m_ssrc;
  packet.setHeader(h);
  // The marker applies to one packet, so it is cleared once it has been copied into the header.
  m_headerByte1 = uint8_t(m_headerByte1 & 0x7F);
  const uint32_t length = sample.size();
  // Samples narrower than a byte advance by their byte count (no division by 0).
  const int bytesPerSample = m_bitsPerSample / 8;
  // Advanced after the header is filled, so a packet carries the time of its first sample: 320
  // bytes at 16 bits move it by 160.
  m_timestamp += bytesPerSample > 0 ? length / uint32_t(bytesPerSample) : length;
  packet.setPayload(reinterpret_cast<const char*>(sample.data()), int(length));
  if (!send(packet))
    SAL_LOG_WARN(getLogRawPacker, "Handler not defined, discarding rtp packet of %d bytes", int(length) + 12);
}

// ---------------------------------------------------------------------------
// Unpacker

RTPUnpacker::RTPUnpacker() { SAL_LOG_DEBUG(getLogUnpacker, "@%p", static_cast<void*>(this)); }

RTPUnpacker::~RTPUnpacker() { SAL_LOG_DEBUG(getLogUnpacker, "@%p", static_cast<void*>(this)); }

void RTPUnpacker::setHandler(SAL::MediaHandler* handler) {
  SAL_LOG_INFO(getLogUnpacker, "%s(%p)", "setHandler", static_cast<void*>(handler));
  m_handler = handler;
  // Removing the media handler also drops the loss listener, which must then be set again.
  if (!handler) m_packetsLostHandler.clear();
}

void RTPUnpacker::setPacketsLostHandler(PacketsLostListener* handler) {
  SAL_LOG_INFO(getLogUnpacker, "%s(%p)", "setPacketsLostHandler", static_cast<void*>(handler));
  m_packetsLostHandler = handler;
}

// Follows the first SSRC seen and changes over after five packets in a row from the same other
// source. The first four are rejected and the fifth is accepted; a packet from the current source
// or a third one restarts the count.
bool RTPUnpacker::canProcessSsrc(uint32_t ssrc) {
  if (m_acceptAnySsrc) return true;
  if (!m_ssrcSelected) {
    SAL_LOG_INFO(getLogUnpacker, "Selected remote SSRC %08X", ssrc);
    m_remoteSsrc = ssrc;
    m_ssrcSelected = true;
    m_candidateCount = 0;
    return true;
  }
  if (ssrc == m_remoteSsrc) {
    m_candidateCount = 0;
    return true;
  }
  if (ssrc != m_candidateSsrc || m_candidateCount == 0) {
    m_candidateSsrc = ssrc;
    m_candidateCount = 1;
    return false;
  }
  if (++m_candidateCount < 5) return false;
  SAL_LOG_INFO(getLogUnpacker, "Switched to new SSRC %08X", ssrc);
  m_remoteSsrc = ssrc;
  m_candidateSsrc = 0;
  m_candidateCount = 0;
  return true;
}

int RTPUnpacker::getPtime(const SDPAttributeList* format, int defaultPtime) {
  if (format) {
    if (const SDPAttribute* a = SDPFormat::hasAttribute(*format, "ptime")) {
      const int v = std::atoi(a->getValue().c_str());
      // A ptime of zero or without leading digits falls back to the default, as a missing
      // attribute or null list does.
      if (v != 0) return v;
    }
  }
  return defaultPtime;
}

}  // namespace SIP
