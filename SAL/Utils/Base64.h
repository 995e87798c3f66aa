#pragma once
// Small codecs: Base64 (RFC 4648, standard alphabet with "=" fill, no line
// breaks), lower-case hex text, CRC-32 (the checksum of zlib and PNG) and the
// pixel size of JPEG, PNG and BMP images. The bit reader and writer are in
// BitStream.h.
#include <cstdint>

#include "SAL/Containers/aString.h"
#include "SAL/Utils/BitStream.h"

namespace SAL {

class MediaSample;

namespace Base64 {
// Characters needed for n bytes (without the terminating NUL).
inline int encodedLength(int n) { return n <= 0 ? 0 : (n + 2) / 3 * 4; }
// Bytes room needed to decode n characters.
inline int decodedCapacity(int n) { return n <= 0 ? 0 : (n + 3) / 4 * 3; }

// Writes encodedLength(length) characters and a NUL into out.
void encodeRaw(const void* bytes, int length, char* out, int* outLength = nullptr);
void encode(const void* bytes, int length, aString& out);
aString encode(aString bytes);
// Decodes text (length -1: up to its NUL) into out, which holds at least
// decodedCapacity(length) bytes. Returns the number of bytes written. White
// space is skipped, "-" and "_" are read as "+" and "/", a trailing
// incomplete group is ignored. Never fails.
int decode(const char* text, uint8_t* out, int length = -1);
aString decode(const aString& text);
}  // namespace Base64

namespace Hex {
// Two lower-case digits a byte, preceded by "0x" when prefix is set.
void encode(const void* bytes, int length, aString& out, bool prefix = false);
void encode(const aString& bytes, aString& out, bool prefix = false);
aString encode(const aString& bytes, bool prefix = false);
// Skips leading white space and a "0x"/"0X" prefix, then reads pairs of hex
// digits (an odd last character is ignored). Any pair that is not two hex
// digits, or fewer than two characters, gives the empty result.
aString decode(const aString& text);
}  // namespace Hex

// Byte scrambler: turns a short byte string into a self-describing scrambled
// form and back. The form is a two-byte length header masked with a value
// derived from the first scrambled byte, then the bytes, each chained to the
// one before it and to its position. It hides text from a casual look only;
// it is no cipher.
namespace Scrambler {
aString scramble(const aString& bytes);
// The original bytes; false when the text is not a scrambled form (too short,
// or its length header does not match).
bool unscramble(const aString& scrambled, aString& bytes);
}  // namespace Scrambler

// CRC-32 (ISO-HDLC, as zlib's crc32): continues from previous (0 to start).
uint32_t crc32(uint32_t previous, const void* bytes, int length);

class ImageInfo {
 public:
  enum Kind : int { KIND_NONE = 0, KIND_JPEG = 1, KIND_PNG = 2, KIND_BMP = 3 };

  // The kind of the image in memory, with its size when known (else 0).
  static int fromMemory(const uint8_t* bytes, int length, int& width, int& height);
  // The kind of the image file; reads only as much as the header needs, into
  // the scratch buffer. Confidence: 100 with a size, 20 without.
  static int fromFile(const char* path, MediaSample& scratch, int& width, int& height,
                      int* confidence = nullptr);
  // The same with a private scratch buffer.
  static int fromFile(const char* path, int& width, int& height, int* confidence = nullptr);

  // The JPEG header scan over the bytes held: 0 not JPEG, 1 size found,
  // above 1 the number of further bytes wanted.
  static int scanJpeg(const uint8_t* bytes, int length, int& width, int& height);
  static bool readPng(const uint8_t* bytes, int length, int& width, int& height);
  static bool readBmp(const uint8_t* bytes, int length, int& width, int& height);
};

}  // namespace SAL
