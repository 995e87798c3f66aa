#pragma once
// The receiving side of a chain of media stages: samples, picture size,
// codec configuration data and loss counts flow through it from a source to
// a sink. Each implementation says which thread calls it.
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/OS/Media.h"

namespace SAL {

// A handler marks a media error on a sample it could not use by writing the
// error code into this attribute word; 0 means none.
constexpr int MEDIA_ERROR_ATTRIBUTE = 3;

class MediaSampleHandler : public virtual RefCounter {
 public:
  virtual void onMediaStart() {}
  virtual void onMediaSample(MediaSample& sample) = 0;
  virtual void setBitmapInfo(int32_t width, int32_t height, int32_t stride, int32_t format) {
    (void)width;
    (void)height;
    (void)stride;
    (void)format;
  }
  virtual void onMediaFlush() {}
  // Codec configuration data (for H.264 the avcC record).
  virtual void setExtraData(const uint8_t* data, uint32_t length) {
    (void)data;
    (void)length;
  }
  virtual int32_t getMediaLatency() { return 0; }
  virtual bool isMediaReady() { return true; }
  virtual void onMediaStop() {}
  virtual void onPacketsLost(int32_t count) { (void)count; }

  static uint32_t getMediaError(const MediaSample& s) { return s.getAttribute(MEDIA_ERROR_ATTRIBUTE); }
  static void setMediaError(MediaSample& s, uint32_t code) { s.setAttribute(MEDIA_ERROR_ATTRIBUTE, code); }
};

// Reads bits most significant first; reads past the end give zero bits and
// set the overrun flag.
class BitReader {
 public:
  BitReader(const uint8_t* data, uint32_t size) : m_data(data), m_bits(uint64_t(size) * 8) {}
  uint32_t readBit() {
    if (m_pos >= m_bits) {
      m_overrun = true;
      return 0;
    }
    const uint32_t b = (m_data[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
    ++m_pos;
    return b;
  }
  uint32_t readBits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | readBit();
    return v;
  }
  void skipBits(int n) {
    for (int i = 0; i < n; ++i) readBit();
  }
  // Exp-Golomb code, full range (up to 32 leading zeros).
  uint32_t readUe() {
    int zeros = 0;
    while (readBit() == 0) {
      if (m_overrun || ++zeros > 31) return 0;
    }
    return (zeros ? ((1u << zeros) - 1 + readBits(zeros)) : 0);
  }
  // The 8-bit Exp-Golomb reader of the parsers: the same bits, value taken modulo 256.
  uint8_t readUe8() { return uint8_t(readUe()); }
  bool overrun() const { return m_overrun; }
  bool atEnd() const { return m_pos >= m_bits; }

 private:
  const uint8_t* m_data;
  uint64_t m_bits;
  uint64_t m_pos = 0;
  bool m_overrun = false;
};

}  // namespace SAL
