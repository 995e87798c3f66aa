#pragma once
// One RTP packet (fixed header, CSRC list, optional header extension,
// payload) as it travels through the media pipeline: packers fill it, the
// UDP media transport writes and reads it, unpackers and SRTP read and
// change it. A plain value: copyable, not reference counted.
#include <cstdint>

#include "SAL/Containers/aString.h"
#include "SIP/Codecs/NetworkPacket.h"

namespace SIP {

class RTPPacket : public NetworkPacket {
 public:
  // The fixed header with its numbers in host order.
  struct Header {
    uint8_t byte0 = 0;  // version (top 2 bits), padding 0x20, extension 0x10, CSRC count
    uint8_t byte1 = 0;  // marker 0x80, payload type (low 7 bits)
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
  };
  enum : int { kHeaderSize = 12, kPaddingBit = 0x20, kExtensionBit = 0x10 };

  RTPPacket() { reset(); }
  RTPPacket(const RTPPacket&) = default;
  RTPPacket& operator=(const RTPPacket&) = default;
  ~RTPPacket() override = default;

  // Reads a datagram: the CSRC list and the extension are taken out of the
  // payload and padding is stripped from it. False for a datagram shorter
  // than 12 bytes, of another version, or whose CSRC list, extension or
  // padding does not fit.
  bool parse(const uint8_t* data, int length) override;
  // The same, leaving padding in the payload: for packets whose payload is
  // still enciphered (SRTP), stripped after deciphering with stripPadding.
  bool parseKeepPadding(const uint8_t* data, int length);
  // Removes the padding of a packet whose padding bit is set; false (nothing
  // changed) when the count byte does not fit the payload.
  bool stripPadding();
  void serialize(aString& out) const override;
  int passThrough(void* context, int value) override {
    (void)context;
    return value;
  }

  // Arrival 0, source zeroed (family kept), first and second byte and the
  // sequence number 0, payload, CSRCs and extension emptied; timestamp and
  // SSRC keep their values.
  void reset();

  // Version bits 2.
  virtual bool isValid() const { return (m_header.byte0 & 0xC0) == 0x80; }
  // The payload; the version bits become 2.
  virtual void setPayload(const char* data, int length);
  virtual void assignPayload(const char* data, int length);
  virtual const aString& getPayload() const { return m_payload; }
  aString& payload() { return m_payload; }
  // 12 + CSRCs + extension + payload (+ kept padding).
  virtual int getSize() const { return kHeaderSize + int(m_csrc.getLength()) + getPayloadAndExtensionSize(); }
  virtual int getPayloadAndExtensionSize() const;
  // Bytes in front of the payload on the wire.
  int getHeaderSize() const;

  void setMarker(bool on) { m_header.byte1 = uint8_t(on ? (m_header.byte1 | 0x80) : (m_header.byte1 & 0x7F)); }
  bool getMarker() const { return (m_header.byte1 & 0x80) != 0; }
  void setPayloadType(int pt) { m_header.byte1 = uint8_t((m_header.byte1 & 0x80) | (pt & 0x7F)); }
  int getPayloadType() const { return m_header.byte1 & 0x7F; }
  void setSequenceNumber(uint16_t seq) { m_header.sequenceNumber = seq; }
  uint16_t getSequenceNumber() const { return m_header.sequenceNumber; }
  void setTimestamp(uint32_t ts) { m_header.timestamp = ts; }
  uint32_t getTimestamp() const { return m_header.timestamp; }
  void setSsrc(uint32_t ssrc) { m_header.ssrc = ssrc; }
  uint32_t getSsrc() const { return m_header.ssrc; }
  bool hasPadding() const { return (m_header.byte0 & kPaddingBit) != 0; }

  void setExtension(uint16_t profile, const aString& data);
  bool getExtension(uint16_t& profile, aString& data) const;
  uint16_t getExtensionProfile() const { return m_extensionProfile; }
  const aString& getExtensionData() const { return m_extensionData; }
  // The CSRC list as received (4 bytes per source).
  const aString& getCsrcList() const { return m_csrc; }
  int getCsrcCount() const { return m_csrc.getLength() / 4; }

  // Same payload type (marker ignored), SSRC and sequence number.
  bool isSamePacket(const RTPPacket& other) const;
  void setHeader(const Header& header) { m_header = header; }
  const Header& getHeader() const { return m_header; }
  static const char* getTypeName() { return "rtp"; }

 private:
  bool parseImpl(const uint8_t* data, int length, bool strip);

  Header m_header;
  aString m_payload;
  aString m_csrc;
  uint16_t m_extensionProfile = 0;
  aString m_extensionData;
};

}  // namespace SIP
