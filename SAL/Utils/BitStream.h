#pragma once
// Most-significant-bit-first bit reader and writer with the Exp-Golomb codes
// of ITU-T H.264 clause 9.1 (parameter sets, slice headers).
#include <cstdint>

namespace SAL {

// Writes bits into a caller's zeroed buffer (bits are ORed in). Writes past
// the capacity are dropped and remembered (overflowed()).
class BitStreamWriter {
 public:
  BitStreamWriter() = default;
  BitStreamWriter(uint8_t* out, int capacity) { init(out, capacity); }
  void init(uint8_t* out, int capacity);

  // The low `bits` bits of value, top bit first (bits 0-8).
  void writeBits(uint32_t value, int bits);
  // The low `bits` bits of value, top bit first (bits 0-32).
  void writeBits32(uint32_t value, int bits);
  // Whole bytes, then the top (bits mod 8) bits of the last byte.
  void writeBytes(const uint8_t* bytes, int bits);
  // Unsigned Exp-Golomb code of value (0-255).
  void writeUE(uint32_t value);
  // Bytes used (a partly used byte counts).
  int size() const;
  bool overflowed() const { return m_overflow; }

 private:
  uint8_t* m_start = nullptr;
  uint8_t* m_current = nullptr;
  uint8_t* m_end = nullptr;
  int m_bitsFree = 8;
  bool m_overflow = false;
};

// Reads bits from [start, start + length). Never reads outside that range.
class BitStreamReader {
 public:
  BitStreamReader() = default;
  BitStreamReader(const uint8_t* start, int length) { init(start, length); }
  void init(const uint8_t* start, int length);

  // Up to 8 bits (clamped). At the end: out 0xFF and false. When the data
  // ends inside the request, the remaining bits are padded with zeros and
  // the result is true.
  bool readBits(uint8_t& out, int bits);
  // Fail without reading when fewer bits remain than asked.
  bool read16(uint16_t& out, int bits);
  bool read32(uint32_t& out, int bits);
  bool read64(uint64_t& out, int bits);
  // read32 as a value; 0 when fewer bits remain.
  uint32_t readBits32(int bits);
  // Whole bytes, then the remaining bits into the top of the last byte.
  bool readBytes(uint8_t* out, int bits);
  // Exp-Golomb codes; a code longer than 32 bits or cut by the end of the
  // data gives 0 and leaves the reader at the end.
  uint8_t readUE8();
  uint32_t readUE();
  int32_t readSE();
  bool skipBits(int bits);
  int bitsLeft() const;
  bool atEnd() const { return m_current >= m_end; }

 private:
  // Counts the leading zero bits of an Exp-Golomb code and its one bit;
  // -1 when the data ends or the prefix is too long.
  int readPrefix();

  const uint8_t* m_current = nullptr;
  const uint8_t* m_end = nullptr;
  int m_bitsLeft = 8;  // unread bits of the current byte
};

}  // namespace SAL
