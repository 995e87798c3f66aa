// The RTP packet: parsing and writing of the wire form.
#include "SIP/Codecs/RTPPacket.h"

#include <cstring>

#include "SAL/Log/Assert.h"
#include "SIP/Codecs/ByteOrder.h"

namespace SIP {

// Converts an RTP packet between its wire bytes and separate members: header fields in host order,
// and CSRC list, extension data and payload as byte strings. Both parse functions share parseImpl,
// which walks the datagram front to back, and serialize writes the parts back in the same order.
// The extension and padding bits of byte0 say whether those parts exist, so code that adds or
// removes one has to change its bit as well.
void RTPPacket::reset() {
  arrivalMs = 0;
  source.reset();
  m_header.byte0 = 0;
  m_header.byte1 = 0;
  m_header.sequenceNumber = 0;
  m_payload.empty();
  m_csrc.empty();
  m_extensionData.empty();
  m_extensionProfile = 0;
}

bool RTPPacket::parse(const uint8_t* data, int length) { return parseImpl(data, length, true); }

bool RTPPacket::parseKeepPadding(const uint8_t* data, int length) { return parseImpl(data, length, false); }

// Each length is compared with what is left before it is used, so no part runs past the datagram.
// A false return can come after some members were overwritten, so the packet must not be used
// then.
bool RTPPacket::parseImpl(const uint8_t* data, int length, bool strip) {
  if (!data || length < kHeaderSize) return false;
  m_header.byte0 = data[0];
  m_header.byte1 = data[1];
  if ((m_header.byte0 & 0xC0) != 0x80) return false;
  m_header.sequenceNumber = wire::get16(data + 2);
  m_header.timestamp = wire::get32(data + 4);
  m_header.ssrc = wire::get32(data + 8);
  int pos = kHeaderSize;
  // The low four bits count 32-bit sources: byte0 0x82 means two of them, 8 bytes, and the next
  // part starts at 20.
  const int csrcBytes = 4 * (m_header.byte0 & 0x0F);
  if (length - pos < csrcBytes) return false;
  m_csrc.assign(reinterpret_cast<const char*>(data + pos), csrcBytes);
  pos += csrcBytes;
  if (!(m_header.byte0 & kExtensionBit)) {
    m_extensionProfile = 0;
    m_extensionData.empty();
  } else {
    if (length - pos < 4) return false;
    m_extensionProfile = wire::get16(data + pos);
    // The length counts 32-bit words after the 4-byte extension header, and 0 is valid. A value of
    // 2 moves pos on by 12.
    const int extBytes = 4 * int(wire::get16(data + pos + 2));
    if (length - pos - 4 < extBytes) return false;
    m_extensionData.assign(reinterpret_cast<const char*>(data + pos + 4), extBytes);
    pos += 4 + extBytes;
  }
  m_payload.assign(reinterpret_cast<const char*>(data + pos), length - pos);
  if (strip && (m_header.byte0 & kPaddingBit)) return stripPadding();
  return true;
}

bool RTPPacket::stripPadding() {
  if (!(m_header.byte0 & kPaddingBit)) return true;
  const int n = m_payload.getLength();
  if (n < 1) return false;
  // The last payload byte gives the padding length and counts itself. Of 20 bytes ending in 4, 16
  // remain; a count of 20 leaves an empty payload, while 0 or 21 is refused.
  const int pad = static_cast<uint8_t>(m_payload.c_str()[n - 1]);
  if (pad < 1 || pad > n) return false;
  m_payload.getBufferSetLength(n - pad);
  // The bit goes with the bytes, so a second call returns early instead of taking payload for
  // padding.
  m_header.byte0 = uint8_t(m_header.byte0 & ~kPaddingBit);
  return true;
}

int RTPPacket::getPayloadAndExtensionSize() const {
  int n = m_payload.getLength();
  if (m_header.byte0 & kExtensionBit) n += 4 + ((m_extensionData.getLength() + 3) / 4) * 4;
  return n;
}

int RTPPacket::getHeaderSize() const {
  int n = kHeaderSize + m_csrc.getLength();
  if (m_header.byte0 & kExtensionBit) n += 4 + ((m_extensionData.getLength() + 3) / 4) * 4;
  return n;
}

void RTPPacket::serialize(aString& out) const {
  const int headerSize = getHeaderSize();
  const int total = headerSize + m_payload.getLength();
  char* p = out.getBufferSetLength(total);
  if (!p) return;
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  // The CSRC count always matches the list written.
  b[0] = uint8_t((m_header.byte0 & 0xF0) | ((m_csrc.getLength() / 4) & 0x0F));
  b[1] = m_header.byte1;
  wire::put16(b + 2, m_header.sequenceNumber);
  wire::put32(b + 4, m_header.timestamp);
  wire::put32(b + 8, m_header.ssrc);
  int pos = kHeaderSize;
  if (m_csrc.getLength() > 0) {
    std::memcpy(b + pos, m_csrc.c_str(), size_t(m_csrc.getLength()));
    pos += m_csrc.getLength();
  }
  if (m_header.byte0 & kExtensionBit) {
    // Extension data goes out in whole words: 5 bytes become 2 words, the three spare bytes left
    // zero by the memset. getHeaderSize rounds the same way, which keeps the buffer large enough.
    const int words = (m_extensionData.getLength() + 3) / 4;
    std::memset(b + pos, 0, size_t(4 + 4 * words));
    wire::put16(b + pos, m_extensionProfile);
    wire::put16(b + pos + 2, uint16_t(words));
    if (m_extensionData.getLength() > 0)
      std::memcpy(b + pos + 4, m_extensionData.c_str(), size_t(m_extensionData.getLength()));
    pos += 4 + 4 * words;
  }
  if (m_payload.getLength() > 0) std::memcpy(b + pos, m_payload.c_str(), size_t(m_payload.getLength()));
}

void RTPPacket::setPayload(const char* data, int length) {
  SAL_ASSERT_MSG(data != nullptr, "str");
  SAL_ASSERT_MSG(length >= 0, "len >= 0");
  assignPayload(data, length);
}

void RTPPacket::assignPayload(const char* data, int length) {
  if (data && length > 0)
    m_payload.assign(data, length);
  else
    m_payload.empty();
  // The low six bits survive, so an extension or CSRC list stays when the payload is replaced.
  m_header.byte0 = uint8_t((m_header.byte0 & 0x3F) | 0x80);
}

void RTPPacket::setExtension(uint16_t profile, const aString& data) {
  m_header.byte0 = uint8_t(m_header.byte0 | kExtensionBit);
  m_extensionProfile = profile;
  m_extensionData = data;
}

bool RTPPacket::getExtension(uint16_t& profile, aString& data) const {
  if (!(m_header.byte0 & kExtensionBit)) return false;
  profile = m_extensionProfile;
  data = m_extensionData;
  return true;
}

bool RTPPacket::isSamePacket(const RTPPacket& other) const {
  return getPayloadType() == other.getPayloadType() && m_header.ssrc == other.m_header.ssrc &&
         m_header.sequenceNumber == other.m_header.sequenceNumber;
}

}  // namespace SIP
