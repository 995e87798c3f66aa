// Four-character codes.
#include "SAL/Graphics/FourCC.h"

#include <cstring>

#include "SAL/Containers/aString.h"
#include "SAL/Log/Assert.h"

namespace SAL {

namespace {
// Byte 0 lands in the low byte whatever the host's byte order, so the bytes of "RIFF" give
// 0x46464952.
uint32_t wordOf(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
}  // namespace

FourCC::FourCC(const uint8_t* bytes) : m_value(bytes ? wordOf(bytes) : 0) {}

// A rejected text leaves m_value at its initial 0. The length is measured only for len == -1, so a
// text passed with len 4 needs no terminator.
FourCC::FourCC(const char* text, int len) {
  if (text && (len == 4 || (len == -1 && strlen(text) == 4)))
    m_value = wordOf(reinterpret_cast<const uint8_t*>(text));
}

FourCC::FourCC(const aString& text) {
  if (text.getLength() == 4) m_value = wordOf(reinterpret_cast<const uint8_t*>(text.c_str()));
}

aString FourCC::toString() const {
  const char bytes[4] = {char(m_value & 0xFF), char((m_value >> 8) & 0xFF),
                         char((m_value >> 16) & 0xFF), char((m_value >> 24) & 0xFF)};
  return aString(bytes, 4);
}

// The length check only reports. A null text is then compared as four zero bytes and so equals the
// code 0, and "ab" is compared as 0x00006261.
bool FourCC::operator==(const char* text) const {
  const size_t len = text ? strlen(text) : 0;
  SAL_ASSERT_MSG(len == 4, "strlen(fcc_str) == 4");
  // A shorter text is compared with its terminating zero and zero padding,
  // never read past its end.
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (text) std::memcpy(bytes, text, len < 4 ? len : 4);
  return wordOf(bytes) == m_value;
}

}  // namespace SAL
