// Version-4 UUIDs in text order.
#include "SAL/Utils/UUID.h"

#include <cstring>

#include "SAL/Utils/Random.h"

namespace SAL {

namespace {

// The -1 for a non-hex character lets parse reject a pair by sign before it combines the two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID::UUID(const char* text) { parse(m_bytes, text, -1); }

UUID::UUID(const aString& text) { parse(m_bytes, text.c_str(), text.getLength()); }

UUID::UUID(const uint8_t bytes[SIZE]) {
  // A null pointer leaves the nil value set by the member initialiser.
  if (bytes) std::memcpy(m_bytes, bytes, SIZE);
}

void UUID::generate(uint8_t out[SIZE]) {
  for (int w = 0; w < 4; ++w) {
    const uint32_t r = Math::random32();
    out[w * 4 + 0] = uint8_t(r);
    out[w * 4 + 1] = uint8_t(r >> 8);
    out[w * 4 + 2] = uint8_t(r >> 16);
    out[w * 4 + 3] = uint8_t(r >> 24);
  }
  // Only the high nibble changes: 0xAB becomes 0x4B, so the third text group starts with 4.
  out[6] = uint8_t((out[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF.
  out[8] = uint8_t((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

aString UUID::generateString() {
  uint8_t bytes[SIZE];
  generate(bytes);
  return toString(bytes);
}

UUID UUID::create() {
  UUID id;
  generate(id.m_bytes);
  return id;
}

aString UUID::toString(const uint8_t b[SIZE]) {
  return aString::formatted(
      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
      b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

bool UUID::parse(uint8_t out[SIZE], const char* text, int length) {
  if (!out || !text) return false;
  if (length < 1) length = int(std::strlen(text));
  if (length != 32 && length != 36) return false;
  int filled = 0;
  for (int i = 0; i < length;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    if (i + 1 >= length) return false;
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    // This also rejects a dash that splits a pair, since '-' is no hex digit.
    if (hi < 0 || lo < 0) return false;
    out[filled++] = uint8_t(hi << 4 | lo);
    i += 2;
    // Stopping at 16 bytes keeps the writes inside out: 36 characters without dashes would hold 18
    // pairs.
    if (filled == SIZE) return true;
  }
  // Reached when dashes leave too few digits, as in 32 characters with four dashes, which fill
  // only 14 bytes.
  return false;
}

bool UUID::isNil() const {
  for (uint8_t b : m_bytes) {
    if (b) return false;
  }
  return true;
}

const UUID& UUID::nil() {
  static const UUID value;
  return value;
}

uint32_t UUID::hash(const uint8_t bytes[SIZE]) {
  uint32_t h = 0;
  // The whole sum uses the old h before the XOR, so byte order matters; a first byte of 0 gives
  // 0x9E3779B9.
  for (int i = 0; i < SIZE; ++i) h ^= uint32_t(bytes[i]) + 0x9E3779B9u + (h << 6) + (h >> 2);
  return h;
}

Guid UUID::toGuid() const {
  Guid g;
  // The casts come before the shifts because a byte promotes to signed int; bytes 12 34 56 78 give
  // 0x12345678.
  g.data1 = uint32_t(m_bytes[0]) << 24 | uint32_t(m_bytes[1]) << 16 | uint32_t(m_bytes[2]) << 8 | m_bytes[3];
  g.data2 = uint16_t(m_bytes[4] << 8 | m_bytes[5]);
  g.data3 = uint16_t(m_bytes[6] << 8 | m_bytes[7]);
  std::memcpy(g.data4, m_bytes + 8, 8);
  return g;
}

UUID UUID::fromGuid(const Guid& g) {
  UUID id;
  // Shifts mirror toGuid, so a round trip restores the same bytes.
  id.m_bytes[0] = uint8_t(g.data1 >> 24);
  id.m_bytes[1] = uint8_t(g.data1 >> 16);
  id.m_bytes[2] = uint8_t(g.data1 >> 8);
  id.m_bytes[3] = uint8_t(g.data1);
  id.m_bytes[4] = uint8_t(g.data2 >> 8);
  id.m_bytes[5] = uint8_t(g.data2);
  id.m_bytes[6] = uint8_t(g.data3 >> 8);
  id.m_bytes[7] = uint8_t(g.data3);
  std::memcpy(id.m_bytes + 8, g.data4, 8);
  return id;
}

bool UUID::operator==(const UUID& other) const { return std::memcmp(m_bytes, other.m_bytes, SIZE) == 0; }

// memcmp compares unsigned bytes from the first on, so this order matches that of the lower-case
// text.
bool UUID::operator<(const UUID& other) const { return std::memcmp(m_bytes, other.m_bytes, SIZE) < 0; }

}  // namespace SAL
