/*
 * Turns a raw EF IMSI record into digits, MCC and MNC: Decode walks the nibbles, then splits the
 * digits with the MCC table deciding the length of the MNC.
 */
#include "Monitors/RcseSimRecords.h"

#include <algorithm>

bool RcseEfImsi::HasThreeDigitMnc(uint32_t mcc) {
  static constexpr uint32_t kThreeDigit[] = {302, 310, 311, 316, 342, 344, 348, 352, 356, 358,
                                            360, 364, 365, 366, 376, 405, 467, 722, 732};
  return std::find(std::begin(kThreeDigit), std::end(kThreeDigit), mcc) != std::end(kThreeDigit);
}

bool RcseEfImsi::Decode(const uint8_t* data, size_t length, RcseEfImsi& out) {
  if (!data || length != RecordBytes) return false;
  // With a count byte of 8 the product is 16 and MaxDigits cuts it to 15.
  const size_t limit = std::min<size_t>(MaxDigits, 2u * data[0]);
  std::string digits;
  for (size_t n = 0; n < limit; ++n) {
    // n even: high nibble of byte 1 + n/2; n odd: low nibble of byte 1 + (n+1)/2.
    const size_t index = n % 2 == 0 ? 1 + n / 2 : 1 + (n + 1) / 2;
    if (index >= length) break;
    const uint8_t nibble = n % 2 == 0 ? data[index] >> 4 : data[index] & 0x0F;
    if (nibble > 9) break;
    digits += static_cast<char>('0' + nibble);
  }
  // Five digits are the least that hold an MCC and a two-digit MNC.
  if (digits.size() < 5) return false;
  uint32_t mcc = 0;
  for (size_t i = 0; i < 3; ++i) mcc = mcc * 10 + static_cast<uint32_t>(digits[i] - '0');
  // Digits starting 310260 give 310 and 260, those starting 26201 give 262 and 1. A listed MCC
  // with only five digits falls back to two.
  const size_t mncDigits = HasThreeDigitMnc(mcc) && digits.size() >= 6 ? 3 : 2;
  uint32_t mnc = 0;
  for (size_t i = 3; i < 3 + mncDigits; ++i) mnc = mnc * 10 + static_cast<uint32_t>(digits[i] - '0');
  // Written only on success, so a rejected record leaves out as it was.
  out.imsi = digits;
  out.mcc = mcc;
  out.mnc = mnc;
  return true;
}
