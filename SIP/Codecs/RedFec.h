#pragma once
// Redundant coding (RED framing) and XOR forward error correction (ULP FEC
// with 16-bit masks over groups of up to 12 media packets): the encoder the
// RTP packer owns and the decoder the video unpacker uses to recover one
// lost packet per FEC packet.
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "SAL/Containers/aString.h"
#include "SIP/Codecs/RTPPacket.h"

namespace SIP {

class RtpPacketQueue;

// The packer's thread only.
class RedRtpPacker {
 public:
  RedRtpPacker();
  void setPayloadTypes(int red, int fec) {
    m_redPayloadType = red;
    m_fecPayloadType = fec;
  }
  void setMaxPayload(int n) { m_maxPayload = n; }
  void setFecOverhead(float r);
  float getFecOverhead() const { return m_overhead; }
  void wrap(const RTPPacket& media, RTPPacket& red);
  bool nextFecPacket(RTPPacket& out);
  void clear();
  // The masks for k packets at the current overhead (k' and m out).
  std::vector<uint16_t> getMask(int k, int& kOut, int& m) const;
  int minimumGroup() const;
  int groupSize() const { return int(m_group.size()); }
  int pendingCount() const { return int(m_pendingFec.size()); }

  // The mask table row for k' packets and m FEC packets (empty when none).
  static std::vector<uint16_t> maskTable(int k, int m);

 private:
  void generateFec();

  bool m_enabled = true;
  int m_redPayloadType = -1;
  int m_fecPayloadType = -1;
  int m_maxGroup = 16;
  float m_overhead = 0.4f;
  int m_maxPayload = 1400;
  std::list<RTPPacket> m_group;
  std::list<aString> m_pendingFec;
  RTPPacket::Header m_savedHeader;
};

class FecPacket {
 public:
  struct Protected {
    uint64_t ext = 0;
    bool present = false;
    RTPPacket packet;
  };
  aString data;
  uint64_t ext = 0;
  std::vector<Protected> entries;
};

// The video unpacker's receiving thread.
class FecDecoder {
 public:
  void setFecPayloadType(int pt) { m_fecPayloadType = pt; }
  int getFecPayloadType() const { return m_fecPayloadType; }
  // 0 nothing usable, 1 the packet carried FEC, 2 media out.
  int decode(const RTPPacket& red, RTPPacket& media, RtpPacketQueue& queue);
  void tryRecover(RtpPacketQueue& queue);
  std::list<RTPPacket>& recovered() { return m_recovered; }
  int fecPacketCount() const { return int(m_fecPackets.size()); }
  // Drops the FEC packets held (they name another source's numbers).
  void forgetPackets() {
    m_fecPackets.clear();
    m_recovered.clear();
  }
  static int getPrimaryPayloadType(const RTPPacket& red);
  static int getAverageMediaPerFec();
  static void setAverageMediaPerFec(int v);
  // FEC packets held at most (waiting for the packets they protect).
  static constexpr size_t kMaxHeldFecPackets = 256;

 private:
  bool makeFecPacket(const uint8_t* data, int n, uint64_t ownExt, RtpPacketQueue& queue);
  static void offer(FecPacket& fec, const RTPPacket& packet);
  static bool recover(const FecPacket& fec, RTPPacket& out);

  int m_mediaSinceFec = 0;
  int m_mediaSum = 0;
  int m_fecCounted = 0;
  int m_fecPayloadType = -1;
  std::list<RTPPacket> m_recovered;
  std::list<FecPacket> m_fecPackets;
};

}  // namespace SIP
