#pragma once
// The SIM's identity as the card gives it: EF IMSI (TS 31.102) decoded into
// the IMSI digits, the MCC and the MNC (two or three digits by the MCC).
#include <cstddef>
#include <cstdint>
#include <string>

struct RcseEfImsi {
  std::string imsi;  // at most 15 digits
  uint32_t mcc = 0;
  uint32_t mnc = 0;

  // The size of an EF IMSI answer the system uses.
  static constexpr size_t RecordBytes = 9;
  static constexpr size_t MaxDigits = 15;

  // Byte 0 is the count L of bytes that follow; digit 2k+1 is the high
  // nibble of byte 1+k, digit 2k+2 the low nibble of byte 2+k (the low nibble
  // of byte 1, parity and type, is not a digit). Digits are taken while
  // fewer than 2L are taken, at most 15, and end at a nibble above 9 (the
  // filler). False for a record that is not 9 bytes or gives fewer than
  // five digits.
  static bool Decode(const uint8_t* data, size_t length, RcseEfImsi& out);

  // Whether the MCC's networks use three-digit MNCs.
  static bool HasThreeDigitMnc(uint32_t mcc);
};
