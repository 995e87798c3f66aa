#pragma once
// One RTCP packet and, through its list of further packets, a compound RTCP
// packet: sender and receiver reports, SDES, BYE, APP, generic NACK, PLI,
// TMMBR/TMMBN and the FIR test. In raw mode the payload holds a complete
// datagram that is written unchanged (SRTCP).
#include <cstdint>
#include <vector>

#include "SAL/Containers/aString.h"
#include "SAL/OS/Time.h"
#include "SIP/Codecs/NetworkPacket.h"

namespace SIP {

class RTCPPacket : public NetworkPacket {
 public:
  enum : int {
    kHeaderSize = 8,
    FIR = 192,
    SR = 200,
    RR = 201,
    SDES = 202,
    BYE = 203,
    APP = 204,
    RTPFB = 205,
    PSFB = 206,
    FMT_NACK = 1,
    FMT_TMMBR = 3,
    FMT_TMMBN = 4,
    FMT_PLI = 1,
    kMaxBlocks = 31,
  };

  struct Header {
    uint8_t byte0 = 0x80;  // version, padding 0x20, count or FMT (5 bits)
    uint8_t packetType = RR;
    uint16_t length = 1;  // in 32-bit words minus one
  };
  struct SenderInfo {
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
  };
  struct ReportBlock {
    uint32_t ssrc = 0;
    uint32_t lost = 0;  // cumulative lost << 8 | fraction lost
    uint32_t extendedHighestSeq = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
    uint8_t fractionLost() const { return uint8_t(lost & 0xFF); }
    // The 24-bit cumulative count, sign-extended.
    int32_t cumulativeLost() const { return int32_t(lost) >> 8; }
  };
  struct NackItem {
    uint16_t pid = 0;
    uint16_t blp = 0;  // the two BLP bytes in network order, unchanged
  };
  struct TmmbItem {
    uint32_t ssrc = 0;
    uint32_t exponent = 0;  // 6 bits
    uint32_t mantissa = 0;  // 17 bits
    uint32_t overhead = 0;  // 9 bits
    void setBitrate(uint64_t bps);
    uint64_t getBitrate() const;
  };

  RTCPPacket() { reset(); }
  RTCPPacket(int packetType, int count, const aString& payload);
  RTCPPacket(const RTCPPacket& other);
  RTCPPacket& operator=(const RTCPPacket& other);
  ~RTCPPacket() override;
  bool operator==(const RTCPPacket& other) const;

  bool parse(const uint8_t* data, int length) override;
  void serialize(aString& out) const override;
  int passThrough(void* context, int value) override {
    (void)context;
    return value;
  }
  // An empty RR.
  void reset();

  void setRaw(const aString& data);
  const aString* getRaw() const { return m_raw ? &m_payload : nullptr; }
  bool isRaw() const { return m_raw; }

  void addPacket(const RTCPPacket& packet);
  void clearPackets();
  const std::vector<RTCPPacket*>& getPackets() const { return m_packets; }
  int totalLength() const;

  int getPacketType() const { return m_header.packetType; }
  int getCount() const { return m_header.byte0 & 0x1F; }
  bool isSR() const { return m_header.packetType == SR; }
  bool isRR() const { return m_header.packetType == RR; }
  bool isGenericNack() const { return m_header.packetType == RTPFB && getCount() == FMT_NACK; }
  bool isVersion2() const { return (m_header.byte0 & 0xC0) == 0x80; }
  uint32_t getSsrc() const { return m_ssrc; }
  void setSsrc(uint32_t ssrc) { m_ssrc = ssrc; }
  const Header& getHeader() const { return m_header; }
  // Takes header fields from the first 8 bytes of a datagram (no checks).
  void setHeaderFrom(const uint8_t* data);
  const aString& getPayload() const { return m_payload; }
  static const char* getTypeName() { return "rtcp"; }
  void recomputeLength();

  // Reports.
  bool hasSenderInfoRoom() const { return isSR() && m_payload.getLength() >= 20; }
  bool makeSenderInfo();
  void setSenderReport(uint32_t ssrc, const SenderInfo& info);
  bool getSenderReport(SenderInfo& out) const;
  // Byte offset of report block `index` in the payload, or -1.
  int reportBlockOffset(int index) const;
  // Makes room for block `index` (count raised); offset or -1.
  int makeReportBlock(int index);
  void setReportBlocks(uint32_t ssrc, const std::vector<ReportBlock>& blocks);
  bool getReportBlocks(std::vector<ReportBlock>& out) const;
  bool hasSenderReport() const;
  bool hasReportBlocks() const;
  bool isEmptyReceiverReport() const;

  static uint64_t ntpToMs(uint32_t seconds, uint32_t fraction);
  static void msToNtp(uint64_t ms, uint32_t& seconds, uint32_t& fraction);
  static SAL::Timeval ntpToTimeval(uint32_t seconds, uint32_t fraction);
  static void timevalToNtp(const SAL::Timeval& tv, uint32_t& seconds, uint32_t& fraction);

  // SDES, BYE, APP.
  void addSdesChunk(uint32_t ssrc, const aString& cname, const aString& name);
  void makeBye(uint32_t ssrc);
  bool byeContains(uint32_t ssrc) const;
  void makeApp(uint32_t ssrc, const aString& data);
  bool getAppData(aString& out) const;
  bool hasApp() const;
  bool hasFir() const;

  // Feedback.
  bool makeNack(int count);
  void setNacks(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<NackItem>& items);
  int getNackCount() const;
  bool getNacks(uint32_t mediaSsrc, std::vector<NackItem>& out) const;
  void makePli(uint32_t senderSsrc, uint32_t mediaSsrc);
  bool hasPsfb(uint32_t mediaSsrc, int fmt) const;
  bool hasPli(uint32_t mediaSsrc) const { return hasPsfb(mediaSsrc, FMT_PLI); }
  void makeTmmb(int fmt, uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t bitrate, uint32_t overhead);
  void makeTmmbr(uint32_t s, uint32_t m, uint64_t b, uint32_t o) { makeTmmb(FMT_TMMBR, s, m, b, o); }
  void makeTmmbn(uint32_t s, uint32_t m, uint64_t b, uint32_t o) { makeTmmb(FMT_TMMBN, s, m, b, o); }
  void collectRtpfb(uint32_t mediaSsrc, int fmt, std::vector<const RTCPPacket*>& out) const;
  bool hasTmmb(int fmt) const;
  bool getFeedbackRfc5104Tmmb(int fmt, uint32_t ssrc, uint64_t& bitrate, uint32_t& overhead) const;
  bool getTmmbr(uint32_t ssrc, uint64_t& b, uint32_t& o) const { return getFeedbackRfc5104Tmmb(FMT_TMMBR, ssrc, b, o); }
  bool getTmmbn(uint32_t ssrc, uint64_t& b, uint32_t& o) const { return getFeedbackRfc5104Tmmb(FMT_TMMBN, ssrc, b, o); }

 private:
  // One packet from data; bytes taken or 0.
  int parseOne(const uint8_t* data, int length);
  void setCount(int count) { m_header.byte0 = uint8_t((m_header.byte0 & 0xE0) | (count & 0x1F)); }
  void copyFrom(const RTCPPacket& other);

  Header m_header;
  uint32_t m_ssrc = 0;
  aString m_payload;
  std::vector<RTCPPacket*> m_packets;  // owned
  bool m_raw = false;
};

}  // namespace SIP
