#pragma once
// Big-endian field access for wire formats: every read and write goes
// through byte copies, never through casts of the buffer.
#include <cstdint>

namespace SIP {
namespace wire {

inline uint16_t get16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint16_t((uint16_t(b[0]) << 8) | b[1]);
}
inline uint32_t get32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline void put16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
inline void put32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}

}  // namespace wire
}  // namespace SIP
