#pragma once
// Four-character code of media formats: four bytes in memory order, the first
// character in the low byte of the word.
#include <cstdint>

namespace SAL {

class aString;

class FourCC {
 public:
  FourCC() = default;
  FourCC(char a, char b, char c, char d)
      : m_value(uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
                uint32_t(uint8_t(d)) << 24) {}
  // From four bytes in memory.
  explicit FourCC(const uint8_t* bytes);
  // 0 unless the text is non-null and its length (len, or strlen when -1) is 4.
  FourCC(const char* text, int len);
  explicit FourCC(const aString& text);
  explicit FourCC(uint32_t value) : m_value(value) {}

  FourCC& operator=(const FourCC& other) = default;
  FourCC(const FourCC& other) = default;

  uint32_t value() const { return m_value; }
  aString toString() const;

  bool operator==(const FourCC& other) const { return m_value == other.m_value; }
  bool operator!=(const FourCC& other) const { return m_value != other.m_value; }
  bool operator==(uint32_t value) const { return m_value == value; }
  bool operator!=(uint32_t value) const { return m_value != value; }
  // A text of another length than 4 is reported; its first four bytes are compared.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }

 private:
  uint32_t m_value = 0;
};

}  // namespace SAL
