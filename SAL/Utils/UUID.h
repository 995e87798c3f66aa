#pragma once
// Version-4 UUIDs: generation, the 36-character text form, parsing and
// comparison. Contacts, presence documents and other stores key records by
// them. The bytes are kept in text order.
//
// Note: generate() draws from the process Mersenne Twister, whose outputs are
// predictable to anyone who sees enough of them. These UUIDs are record keys,
// not secrets; never use one as a credential or session secret.
#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SAL {

// The platform GUID layout: a 32-bit and two 16-bit fields in host (little
// endian) order, then 8 bytes.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

class UUID {
 public:
  enum { SIZE = 16 };

  // The nil UUID.
  UUID() = default;
  // Start from nil and parse the text (left partly filled when it fails).
  explicit UUID(const char* text);
  explicit UUID(const aString& text);
  explicit UUID(const uint8_t bytes[SIZE]);

  // Four 32-bit outputs of the Mersenne Twister (seeded from the clock when
  // never seeded) as little-endian words, then version 4 and the RFC 4122
  // variant bits.
  static void generate(uint8_t out[SIZE]);
  static aString generateString();
  static UUID create();

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case.
  static aString toString(const uint8_t bytes[SIZE]);
  aString toString() const { return toString(m_bytes); }

  // Accepts the 36-character and the 32-digit forms (hex digits of either
  // case, "-" skipped wherever it stands). A length below 1 means a
  // zero-terminated text. Bytes already written stay on failure.
  static bool parse(uint8_t out[SIZE], const char* text, int length = -1);
  bool parse(const char* text, int length = -1) { return parse(m_bytes, text, length); }

  bool isNil() const;
  // The process-wide nil value.
  static const UUID& nil();

  // h = 0; for each byte: h ^= b + 0x9E3779B9 + (h << 6) + (h >> 2).
  static uint32_t hash(const uint8_t bytes[SIZE]);
  uint32_t hash() const { return hash(m_bytes); }

  // Byte-order conversion to and from the platform GUID layout.
  Guid toGuid() const;
  static UUID fromGuid(const Guid& guid);

  const uint8_t* bytes() const { return m_bytes; }
  uint8_t* bytes() { return m_bytes; }

  bool operator==(const UUID& other) const;
  bool operator!=(const UUID& other) const { return !(*this == other); }
  bool operator<(const UUID& other) const;

 private:
  uint8_t m_bytes[SIZE] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

}  // namespace SAL
