#pragma once
// The fixed literal/length code of deflate (RFC 1951 section 3.2.6), looked up
// by the next 9 bits of a raw deflate stream as they arrive (least significant
// bit first): the symbol and the length of its code.
#include <cstdint>

namespace SIP {

struct DeflateFixedCodes {
  struct Entry {
    uint16_t symbol;
    uint8_t length;
  };
  Entry entries[512];

  DeflateFixedCodes() : entries() {
    for (uint16_t s = 0; s <= 143; ++s) add(0x30 + s, 8, s);
    for (uint16_t s = 144; s <= 255; ++s) add(0x190 + s - 144, 9, s);
    for (uint16_t s = 256; s <= 279; ++s) add(s - 256, 7, s);
    for (uint16_t s = 280; s <= 287; ++s) add(0xC0 + s - 280, 8, s);
  }
  static const DeflateFixedCodes& table() {
    static const DeflateFixedCodes codes;
    return codes;
  }
  // The value of count bits read most significant bit first, given in the
  // order they arrive.
  static uint32_t reverse(uint32_t bits, unsigned count) {
    uint32_t r = 0;
    for (unsigned i = 0; i < count; ++i) r |= ((bits >> i) & 1) << (count - 1 - i);
    return r;
  }

 private:
  // A code goes most significant bit first: its entry sits at the reversed
  // code, repeated for every value of the bits after it.
  void add(uint32_t code, unsigned length, uint16_t symbol) {
    const uint32_t arrived = reverse(code, length);
    for (uint32_t rest = 0; rest < (1u << (9 - length)); ++rest)
      entries[arrived | rest << length] = Entry{symbol, uint8_t(length)};
  }
};

}  // namespace SIP
