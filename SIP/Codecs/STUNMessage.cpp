// STUN messages and attributes.
#include "SIP/Codecs/STUNMessage.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SIP/Codecs/ByteOrder.h"

// Turns STUN datagrams into messages and back, in the standard and the classic layout. parse()
// fills the header fields and the attribute list and keeps the raw bytes in m_wire, which the two
// check functions hash again up to the offset stored in the attribute they check. To build a
// message, set the transaction id before adding an XOR address, since the address mask uses it.
// addMessageIntegrity() and addFingerprint() hash what has been added so far, so they come last
// and in that order. serialize() then lays out the result.
SAL_LOG_CHANNEL(getLogStun, "STUN")

namespace SIP {

namespace {
// Both formats have a header of this size: 2 bytes of type, 2 of length, then either a 16-byte id
// or the 4-byte cookie with a 12-byte id.
constexpr int kHeader = 20;
constexpr uint32_t kFingerprintXor = 0x5354554E;
}  // namespace

// ---------------------------------------------------------------------------
// Attributes

void STUNAttribute::setValue(const char* data, int length) {
  m_value.assign(data, length);
  // Taken from the stored value, so the length passed to the constructor no longer counts; callers
  // here pass 0.
  m_length = uint16_t(m_value.getLength());
}

int STUNAttribute::copyValue(uint8_t* buffer) const {
  if (m_value.getLength() > 0) std::memcpy(buffer, m_value.c_str(), size_t(m_value.getLength()));
  // A 5-byte value pads to (5 + 3) & ~3 = 8, so three zero bytes follow it. Without padding this
  // is 5 and nothing is filled.
  const int padded = paddedLength();
  if (padded > m_value.getLength()) std::memset(buffer + m_value.getLength(), 0, size_t(padded - m_value.getLength()));
  return padded;
}

void STUNAttribute::appendIPv4Address(const SAL::Host& host) {
  SAL_ASSERT_MSG(host.getType() == SAL::Host::IPv4, "m_type == IPv4");
  // Layout: a zero byte, the family (1 for IPv4), the port in two bytes, then the address in four.
  // The value is appended, so the attribute must start empty for getIPv4Address() to find exactly
  // 8 bytes.
  uint8_t v[8] = {0, 0x01, 0, 0, 0, 0, 0, 0};
  wire::put16(v + 2, host.getPort());
  std::memcpy(v + 4, host.getIPv4(), 4);
  m_value.append(reinterpret_cast<const char*>(v), 8);
  m_length = uint16_t(m_length + 8);
}

void STUNAttribute::appendText(const aString& text) {
  m_value.append(text);
  m_length = uint16_t(m_length + text.getLength());
}

SAL::Host STUNAttribute::getIPv4Address() const {
  SAL::Host host;
  if (m_value.getLength() != 8) {
    SAL_LOG_ERROR(getLogStun, "STUNAttribute::getIPv4Address() called on STUN attribute with wrong length");
    return host;
  }
  const uint8_t* v = reinterpret_cast<const uint8_t*>(m_value.c_str());
  host.setIPv4Bytes(v + 4);
  host.setPort(wire::get16(v + 2));
  return host;
}

SAL::Host STUNAttribute::getAddress(bool xored, const aString& transactionId) const {
  SAL::Host host;
  const uint8_t* v = reinterpret_cast<const uint8_t*>(m_value.c_str());
  const int n = m_value.getLength();
  if (n < 8) return host;
  uint16_t port = wire::get16(v + 2);
  // The port is masked with the upper half of the cookie, 0x2112: port 5000 (0x1388) travels as
  // 0x329A, and the same XOR restores it.
  if (xored) port = uint16_t(port ^ (STUNMessage::kMagicCookie >> 16));
  // The mask is the cookie followed by the transaction id. An IPv4 address uses only the four
  // cookie bytes, an IPv6 address all sixteen.
  uint8_t mask[16];
  wire::put32(mask, STUNMessage::kMagicCookie);
  std::memset(mask + 4, 0, 12);
  if (transactionId.getLength() >= 12) std::memcpy(mask + 4, transactionId.c_str(), 12);
  // Family and length must agree. Otherwise host stays empty, which getMappedAddress() takes as
  // the sign to try the plain attribute.
  if (v[1] == 0x01 && n == 8) {
    uint8_t a[4];
    for (int i = 0; i < 4; ++i) a[i] = uint8_t(v[4 + i] ^ (xored ? mask[i] : 0));
    host.setIPv4Bytes(a);
    host.setPort(port);
  } else if (v[1] == 0x02 && n == 20) {
    uint8_t a[16];
    for (int i = 0; i < 16; ++i) a[i] = uint8_t(v[4 + i] ^ (xored ? mask[i] : 0));
    host.setIPv6(a);
    host.setPort(port);
  }
  return host;
}

// ---------------------------------------------------------------------------
// Messages

bool STUNMessage::parse(const uint8_t* data, int length) {
  // The fields are filled while the checks run, so after a false return the type, the length and
  // some attributes may already be set. Use the message only when this returns true.
  m_attributes.clear();
  if (!data || length < 2) return false;
  m_type = wire::get16(data);
  if (length < 4) return false;
  m_length = wire::get16(data + 2);
  if (m_classic) {
    if (length < kHeader) return false;
    m_transactionId.assign(reinterpret_cast<const char*>(data + 4), 16);
  } else {
    if (length < 8 || wire::get32(data + 4) != kMagicCookie) return false;
    if (length < kHeader) return false;
    m_transactionId.assign(reinterpret_cast<const char*>(data + 8), 12);
  }
  // The length field leaves out the header and must match exactly: a 28-byte datagram has to say
  // 8.
  if (int(m_length) != length - kHeader) return false;
  m_wire.assign(reinterpret_cast<const char*>(data), length);
  int pos = kHeader;
  // What follows MESSAGE-INTEGRITY is not covered by it: of those
  // attributes only FINGERPRINT is kept, the others are ignored.
  bool afterIntegrity = false;
  while (pos < length) {
    if (length - pos < 4) return false;
    const uint16_t type = wire::get16(data + pos);
    const uint16_t len = wire::get16(data + pos + 2);
    // An attribute without a value fails the whole message in the classic format; the standard
    // format accepts it.
    if (m_classic && len == 0) return false;
    if (length - pos - 4 < int(len)) return false;
    if (!afterIntegrity || type == STUNAttribute::FINGERPRINT) {
      STUNAttribute a(type, 0, m_classic);
      a.setValue(reinterpret_cast<const char*>(data + pos + 4), len);
      // The check functions need this position to know how many bytes of m_wire the hash covers.
      a.offset = pos;
      m_attributes.push_back(a);
    }
    if (type == STUNAttribute::MESSAGE_INTEGRITY) afterIntegrity = true;
    // The length on the wire leaves out the padding, so in the standard format a 5-byte value
    // moves pos by 12, in the classic one by 9.
    pos += 4 + (m_classic ? int(len) : ((int(len) + 3) & ~3));
  }
  // When the padding of the last attribute is missing, pos ends up beyond length and the message
  // is refused.
  return pos == length;
}

void STUNMessage::writeTo(aString& out) const {
  int total = kHeader;
  for (const STUNAttribute& a : m_attributes) total += 4 + a.paddedLength();
  char* p = out.getBufferSetLength(total);
  if (!p) return;
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  wire::put16(b, m_type);
  // Computed from the attributes present, not from m_length. addMessageIntegrity() relies on this,
  // as the hashed header must count its own attribute.
  wire::put16(b + 2, uint16_t(total - kHeader));
  uint8_t id[16] = {};
  const int idSize = m_classic ? 16 : 12;
  std::memcpy(id, m_transactionId.c_str(), size_t(m_transactionId.getLength() < idSize ? m_transactionId.getLength() : idSize));
  if (m_classic) {
    std::memcpy(b + 4, id, 16);
  } else {
    wire::put32(b + 4, kMagicCookie);
    std::memcpy(b + 8, id, 12);
  }
  int pos = kHeader;
  for (const STUNAttribute& a : m_attributes) {
    wire::put16(b + pos, a.getType());
    wire::put16(b + pos + 2, uint16_t(a.getValue().getLength()));
    pos += 4 + a.copyValue(b + pos + 4);
  }
}

void STUNMessage::serialize(aString& out) const { writeTo(out); }

void STUNMessage::addAttribute(const STUNAttribute& attribute) {
  m_attributes.push_back(attribute);
  // Keeps getLength() in step with what writeTo() will produce, padding included.
  m_length = uint16_t(m_length + 4 + (m_classic ? attribute.getValue().getLength()
                                                 : ((attribute.getValue().getLength() + 3) & ~3)));
}

// The first match wins when a type occurs twice. The pointer leads into m_attributes, so adding an
// attribute or parsing again can invalidate it.
const STUNAttribute* STUNMessage::findAttribute(uint16_t type) const {
  for (const STUNAttribute& a : m_attributes)
    if (a.getType() == type) return &a;
  return nullptr;
}

uint16_t STUNMessage::getErrorType() const {
  switch (m_type) {
    case 0x0002:
    case 0x0102:
      return 0x0112;
    case 0x0003:
    case 0x0103:
      return 0x0113;
    case 0x0004:
    case 0x0104:
      return 0x0114;
    default:
      return 0x0111;
  }
}

SAL::Host STUNMessage::getMappedAddress() const {
  if (const STUNAttribute* x = findAttribute(STUNAttribute::XOR_MAPPED_ADDRESS)) {
    SAL::Host h = x->getAddress(true, m_transactionId);
    if (h.getType() != SAL::Host::Unknown) return h;
  }
  if (const STUNAttribute* m = findAttribute(STUNAttribute::MAPPED_ADDRESS)) return m->getAddress(false, m_transactionId);
  return SAL::Host();
}

void STUNMessage::addXorMappedAddress(const SAL::Host& host) {
  uint8_t mask[16];
  wire::put32(mask, kMagicCookie);
  std::memset(mask + 4, 0, 12);
  std::memcpy(mask + 4, m_transactionId.c_str(), size_t(m_transactionId.getLength() < 12 ? m_transactionId.getLength() : 12));
  uint8_t v[20] = {};
  // Masks the port and address the same way getAddress() unmasks them. For IPv6 the transaction id
  // must already be the final one, or the receiver decodes another address.
  wire::put16(v + 2, uint16_t(host.getPort() ^ (kMagicCookie >> 16)));
  int n = 8;
  if (host.getType() == SAL::Host::IPv6) {
    v[1] = 0x02;
    for (int i = 0; i < 16; ++i) v[4 + i] = uint8_t(host.getIPv6()[i] ^ mask[i]);
    n = 20;
  } else {
    v[1] = 0x01;
    for (int i = 0; i < 4; ++i) v[4 + i] = uint8_t(host.getIPv4()[i] ^ mask[i]);
  }
  STUNAttribute a(STUNAttribute::XOR_MAPPED_ADDRESS, 0, m_classic);
  a.setValue(reinterpret_cast<const char*>(v), n);
  addAttribute(a);
}

void STUNMessage::addErrorCode(int code, const char* reason) {
  STUNAttribute a(STUNAttribute::ERROR_CODE, 0, m_classic);
  aString v;
  v.append(char(0));
  v.append(char(0));
  // The code is split into hundreds and remainder after two zero bytes: 401 becomes 4 and 1, 600
  // becomes 6 and 0.
  v.append(char((code / 100) & 0x07));
  v.append(char(code % 100));
  v.append(reason);
  a.setValue(v.c_str(), v.getLength());
  addAttribute(a);
}

namespace {

// HMAC-SHA1 of data under key.
void hmacSha1(const aString& key, const uint8_t* data, size_t n, uint8_t out[20]) {
  unsigned int len = 20;
  HMAC(EVP_sha1(), key.c_str(), key.getLength(), data, n, out, &len);
}

}  // namespace

void STUNMessage::addMessageIntegrity(const aString& key) {
  STUNAttribute a(STUNAttribute::MESSAGE_INTEGRITY, 0, false);
  static const char zeros[20] = {};
  // The zeros hold the place of the hash, so that the length field already counts this attribute
  // when the header is hashed.
  a.setValue(zeros, 20);
  addAttribute(a);
  aString w;
  writeTo(w);
  // The length field counts up to the end of this attribute (it is last).
  uint8_t mac[20];
  // The last 24 bytes, 4 of attribute header and 20 of value, are left out. With 12 bytes of
  // attributes before it, w has 56 bytes, the length field says 36 and the first 32 bytes are
  // hashed.
  hmacSha1(key, reinterpret_cast<const uint8_t*>(w.c_str()), size_t(w.getLength() - 24), mac);
  // Has the same size as the placeholder, so the length that was hashed stays true.
  m_attributes.back().setValue(reinterpret_cast<const char*>(mac), 20);
}

void STUNMessage::addFingerprint() {
  STUNAttribute a(STUNAttribute::FINGERPRINT, 0, false);
  static const char zeros[4] = {};
  a.setValue(zeros, 4);
  addAttribute(a);
  aString w;
  writeTo(w);
  // Works like the integrity hash, with 8 bytes left out: 4 of header and 4 of value. The CRC also
  // covers a MESSAGE-INTEGRITY added before, so that one must be final by now.
  const uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(w.c_str()), uInt(w.getLength() - 8))) ^ kFingerprintXor;
  uint8_t v[4];
  wire::put32(v, crc);
  m_attributes.back().setValue(reinterpret_cast<const char*>(v), 4);
}

bool STUNMessage::checkMessageIntegrity(const aString& key) const {
  const STUNAttribute* mi = findAttribute(STUNAttribute::MESSAGE_INTEGRITY);
  // Attributes made locally have offset -1 and are refused here, as there are no received bytes to
  // hash.
  if (!mi || mi->offset < kHeader || mi->getValue().getLength() != 20 || m_wire.getLength() < mi->offset + 24) return false;
  // The hashed bytes: everything before the attribute, with the length
  // field counting up to the attribute's end.
  aString copy(m_wire.c_str(), mi->offset);
  uint8_t* b = reinterpret_cast<uint8_t*>(copy.at(0));
  // Undoes the effect of later attributes on the length. With MESSAGE-INTEGRITY at offset 32 and a
  // FINGERPRINT behind it, the wire says 44, but the sender hashed 32 + 24 - 20 = 36.
  wire::put16(b + 2, uint16_t(mi->offset + 24 - kHeader));
  uint8_t mac[20];
  hmacSha1(key, b, size_t(mi->offset), mac);
  // The time this comparison takes does not depend on where the bytes differ.
  return CRYPTO_memcmp(mac, mi->getValue().c_str(), 20) == 0;
}

bool STUNMessage::checkFingerprint() const {
  const STUNAttribute* fp = findAttribute(STUNAttribute::FINGERPRINT);
  if (!fp) return true;
  if (fp->offset < kHeader || fp->getValue().getLength() != 4) return false;
  aString copy(m_wire.c_str(), fp->offset);
  uint8_t* b = reinterpret_cast<uint8_t*>(copy.at(0));
  // Counts up to the end of FINGERPRINT, as addFingerprint() did: at offset 56 this gives 56 + 8 -
  // 20 = 44.
  wire::put16(b + 2, uint16_t(fp->offset + 8 - kHeader));
  const uint32_t crc = uint32_t(crc32(0L, b, uInt(fp->offset))) ^ kFingerprintXor;
  return crc == wire::get32(fp->getValue().c_str());
}

}  // namespace SIP
