// Bit reader and writer, most significant bit first.
#include "SAL/Utils/BitStream.h"

#include "SAL/Log/Assert.h"

namespace SAL {

// ------------------------------------------------------------------ writer

void BitStreamWriter::init(uint8_t* out, int capacity) {
  // A null buffer gives m_end null as well, and a negative capacity counts as zero. In both cases
  // the first real write hits the end and only sets m_overflow.
  m_start = out;
  m_current = out;
  m_end = out ? out + (capacity > 0 ? capacity : 0) : nullptr;
  m_bitsFree = 8;
  m_overflow = false;
}

// Copies the value in pieces, each limited by what is free in the current byte. With m_bitsFree 3
// and 5 bits to write, the top 3 bits fill the current byte, then the other 2 land at the top of
// the next one.
void BitStreamWriter::writeBits(uint32_t value, int bits) {
  SAL_ASSERT_MSG(bits >= 0 && bits <= 8, "bits >= 0 && bits <= 8");
  if (bits <= 0) return;
  if (bits > 8) bits = 8;
  value &= (1u << bits) - 1;
  while (bits > 0) {
    // Checked per piece, so bits that still fit have been stored when the overflow is noticed. The
    // flag stays set until init().
    if (m_current >= m_end) {
      m_overflow = true;
      return;
    }
    const int take = bits < m_bitsFree ? bits : m_bitsFree;
    const uint32_t piece = (value >> (bits - take)) & ((1u << take) - 1);
    *m_current |= static_cast<uint8_t>(piece << (m_bitsFree - take));
    m_bitsFree -= take;
    bits -= take;
    if (m_bitsFree == 0) {
      ++m_current;
      m_bitsFree = 8;
    }
  }
}

void BitStreamWriter::writeBits32(uint32_t value, int bits) {
  SAL_ASSERT_MSG(bits >= 0 && bits <= 32, "bits >= 0 && bits <= 32");
  if (bits <= 0) return;
  if (bits > 32) bits = 32;
  while (bits > 0) {
    // The odd piece goes first, so the rest is whole bytes: 20 bits are written as 4, 8 and 8.
    const int piece = bits % 8 ? bits % 8 : 8;
    writeBits(static_cast<uint32_t>((uint64_t(value) >> (bits - piece)) & 0xFF), piece);
    bits -= piece;
  }
}

void BitStreamWriter::writeBytes(const uint8_t* bytes, int bits) {
  if (!bytes || bits <= 0) return;
  int i = 0;
  for (; bits >= 8; bits -= 8) writeBits(bytes[i++], 8);
  // writeBits takes low bits, so the top bits of the last byte are moved down first: for 12 bits,
  // byte 1 is shifted right by 4.
  if (bits > 0) writeBits(static_cast<uint32_t>(bytes[i] >> (8 - bits)), bits);
}

// Writes z zeros, then value + 1 in z + 1 bits, where z is the position of its top bit. For value
// 4, v is 5 (binary 101) and z is 2, giving 00101. Larger values are clamped to 255.
void BitStreamWriter::writeUE(uint32_t value) {
  if (value > 255) value = 255;
  const uint32_t v = value + 1;
  int z = 0;
  while ((v >> (z + 1)) != 0) ++z;
  writeBits32(0, z);
  writeBits32(v, z + 1);
}

int BitStreamWriter::size() const {
  if (!m_start) return 0;
  return static_cast<int>(m_current - m_start) + (m_bitsFree < 8 ? 1 : 0);
}

// ------------------------------------------------------------------ reader

void BitStreamReader::init(const uint8_t* start, int length) {
  m_current = start;
  m_end = start ? start + (length > 0 ? length : 0) : nullptr;
  m_bitsLeft = 8;
}

// m_bitsLeft stays between 1 and 8 while a byte is current. With 3 bytes left and 5 bits unread in
// the first, the result is 5 + 16 = 21.
int BitStreamReader::bitsLeft() const {
  if (m_current >= m_end) return 0;
  return m_bitsLeft + static_cast<int>(m_end - m_current - 1) * 8;
}

bool BitStreamReader::readBits(uint8_t& out, int bits) {
  if (bits < 0) bits = 0;
  if (bits > 8) bits = 8;
  // At the end even a request for zero bits fails.
  if (m_current >= m_end) {
    out = 0xFF;
    return false;
  }
  uint32_t value = 0;
  int wanted = bits;
  while (wanted > 0) {
    if (m_current >= m_end) {
      value <<= wanted;  // the data ended: zero bits fill the request
      break;
    }
    const int take = wanted < m_bitsLeft ? wanted : m_bitsLeft;
    const uint32_t piece = (uint32_t(*m_current) >> (m_bitsLeft - take)) & ((1u << take) - 1);
    value = (value << take) | piece;
    m_bitsLeft -= take;
    wanted -= take;
    if (m_bitsLeft == 0) {
      ++m_current;
      m_bitsLeft = 8;
    }
  }
  out = static_cast<uint8_t>(value);
  return true;
}

namespace {
template <class T>
bool readWide(BitStreamReader& r, T& out, int bits, int maxBits) {
  // Checking the whole length first means the readBits calls below cannot meet the end or pad, so
  // their results need no check. Zero bits succeed with 0, even at the end.
  if (bits < 0 || bits > maxBits || r.bitsLeft() < bits) return false;
  uint64_t value = 0;
  uint8_t byte;
  int rest = bits;
  for (; rest >= 8; rest -= 8) {
    r.readBits(byte, 8);
    value = (value << 8) | byte;
  }
  if (rest > 0) {
    r.readBits(byte, rest);
    value = (value << rest) | byte;
  }
  out = static_cast<T>(value);
  return true;
}
}  // namespace

bool BitStreamReader::read16(uint16_t& out, int bits) {
  SAL_ASSERT_MSG(bits >= 0 && bits <= 16, "bits >= 0 && bits <= 16");
  return readWide(*this, out, bits, 16);
}

bool BitStreamReader::read32(uint32_t& out, int bits) {
  SAL_ASSERT_MSG(bits >= 0 && bits <= 32, "bits >= 0 && bits <= 32");
  return readWide(*this, out, bits, 32);
}

bool BitStreamReader::read64(uint64_t& out, int bits) {
  SAL_ASSERT_MSG(bits >= 0 && bits <= 64, "bits >= 0 && bits <= 64");
  return readWide(*this, out, bits, 64);
}

uint32_t BitStreamReader::readBits32(int bits) {
  uint32_t value = 0;
  if (!read32(value, bits)) return 0;
  return value;
}

bool BitStreamReader::readBytes(uint8_t* out, int bits) {
  if (!out || bits < 0 || bitsLeft() < bits) return false;
  int i = 0;
  for (; bits >= 8; bits -= 8) readBits(out[i++], 8);
  if (bits > 0) {
    uint8_t b;
    readBits(b, bits);
    // The tail is left-aligned with zeros below it, the layout writeBytes expects.
    out[i] = static_cast<uint8_t>(b << (8 - bits));
  }
  return true;
}

int BitStreamReader::readPrefix() {
  int zeros = 0;
  uint8_t bit;
  while (true) {
    if (m_current >= m_end || !readBits(bit, 1)) return -1;
    if (bit) return zeros;
    // The limit keeps the shifts in readUE within range. Moving to the end stops later reads from
    // continuing inside a broken code.
    if (++zeros > 31) {
      m_current = m_end;
      return -1;
    }
  }
}

uint32_t BitStreamReader::readUE() {
  const int n = readPrefix();
  // Zero is the one-bit code for value 0 and -1 is a failure; both return 0.
  if (n <= 0) return 0;
  if (bitsLeft() < n) {
    m_current = m_end;
    return 0;
  }
  uint32_t bits = 0;
  uint8_t piece;
  for (int rest = n; rest > 0;) {
    const int take = rest < 8 ? rest : 8;
    readBits(piece, take);
    bits = (bits << take) | piece;
    rest -= take;
  }
  // For 00101, n is 2 and the bits after the one are 01, so the result is (4 | 1) - 1 = 4.
  return static_cast<uint32_t>(((uint64_t(1) << n) | bits) - 1);
}

uint8_t BitStreamReader::readUE8() {
  const int n = readPrefix();
  if (n <= 0) return 0;
  if (bitsLeft() < (n < 8 ? n : 8)) {
    m_current = m_end;
    return 0;
  }
  uint8_t piece = 0;
  readBits(piece, n < 8 ? n : 8);
  return static_cast<uint8_t>(((uint64_t(1) << n) | piece) - 1);
}

// Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
int32_t BitStreamReader::readSE() {
  const uint64_t k = readUE();
  if (k & 1) return static_cast<int32_t>((k + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

bool BitStreamReader::skipBits(int bits) {
  if (bits <= 0) return true;
  if (bits > bitsLeft()) {
    m_current = m_end;
    m_bitsLeft = 8;
    return false;
  }
  // Whole bytes leave the position inside the byte unchanged; readBits then handles a remainder
  // that crosses into the next byte. Skipping 11 bits with 5 left moves one byte on and leaves 2.
  m_current += bits / 8;
  uint8_t ignored;
  if (bits % 8) readBits(ignored, bits % 8);
  return true;
}

}  // namespace SAL
