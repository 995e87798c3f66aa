// Base64, hex text, CRC-32 and image sizes.
#include "SAL/Utils/Base64.h"

#include <climits>
#include <cstring>
#include <vector>

#include "SAL/OS/File.h"

#if __has_include("SAL/OS/Media.h")
#include "SAL/OS/Media.h"
#define SAL_HAVE_MEDIA_SAMPLE 1
#endif

namespace SAL {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789abcdef";
// Stands for characters outside the alphabet, "=" included. It lies above the largest digit value,
// 63.
constexpr uint8_t kMarker = 0xFF;

// Maps an ASCII character to its six-bit value; built at compile time, so no start-up order
// matters.
struct DecodeTable {
  uint8_t v[128];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 128; ++i) v[i] = kMarker;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    // The URL-safe alphabet's two characters share the values of "+" and "/".
    v[static_cast<unsigned char>('-')] = 62;
    v[static_cast<unsigned char>('_')] = 63;
  }
};
constexpr DecodeTable kDecode;

// The table covers 7-bit characters, so higher bytes are answered without indexing it.
uint8_t decodeValue(unsigned char c) { return c < 128 ? kDecode.v[c] : kMarker; }

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Entry n is what remains of byte n after eight shift steps of the reflected CRC. For n = 128,
// seven shifts leave 1 and the eighth gives 0xEDB88320.
struct CrcTable {
  uint32_t t[256];
  constexpr CrcTable() : t() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
  }
};
constexpr CrcTable kCrc;

// These readers assemble values byte by byte, so neither alignment nor the host's byte order
// matters. Callers check the length first.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

}  // namespace

// ------------------------------------------------------------------ Base64

namespace Base64 {

void encodeRaw(const void* bytes, int length, char* out, int* outLength) {
  if (!out) return;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  // Null or negative input is treated as empty: out receives just the NUL and the length is 0.
  if (!in || length < 0) length = 0;
  char* o = out;
  int i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four six-bit digits from the top. "Man" is 0x4D616E,
    // giving 19, 22, 5, 46, or "TWFu".
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One byte left over gives two digits and two fills: "M" becomes "TQ==".
  if (length - i == 1) {
    const uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (length - i == 2) {
    // Two bytes left over give three digits and one fill: "Ma" becomes "TWE=".
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  *o = '\0';
  if (outLength) *outLength = static_cast<int>(o - out);
}

void encode(const void* bytes, int length, aString& out) {
  const int n = encodedLength(length);
  if (n <= 0) {
    out.assign("", 0);
    return;
  }
  char* buffer = out.getBufferSetLength(n);
  if (!buffer) {
    out.assign("", 0);
    return;
  }
  // getBufferSetLength leaves room for the final zero that encodeRaw writes.
  int written = 0;
  encodeRaw(bytes, length, buffer, &written);
  // Uses the count really written: null bytes with a positive length reserve room but encode to
  // nothing.
  out.releaseBuffer(written);
}

aString encode(aString bytes) {
  aString out;
  encode(bytes.c_str(), bytes.getLength(), out);
  return out;
}

int decode(const char* text, uint8_t* out, int length) {
  if (!text || !out) return 0;
  if (length < 0) length = static_cast<int>(strlen(text));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  uint8_t* o = out;
  while (true) {
    unsigned char c[4];
    int got = 0;
    // White space is skipped inside a group too, so a line break may fall between any two
    // characters. The break below leaves just this inner loop.
    while (got < 4) {
      while (p < end && isSpace(*p)) ++p;
      if (p >= end) break;
      c[got++] = *p++;
    }
    if (got < 4) break;  // a trailing incomplete group is ignored
    const uint8_t a = decodeValue(c[0]), b = decodeValue(c[1]), cc = decodeValue(c[2]),
                  d = decodeValue(c[3]);
    *o++ = static_cast<uint8_t>((a << 2) | (b >> 4));
    // A fill ends the group, not the text, so padded pieces set end to end decode in turn:
    // "TWE=TWFu" gives "MaMan".
    if (c[2] == '=') continue;
    *o++ = static_cast<uint8_t>((b << 4) | (cc >> 2));
    if (c[3] == '=') continue;
    *o++ = static_cast<uint8_t>((cc << 6) | d);
  }
  return static_cast<int>(o - out);
}

aString decode(const aString& text) {
  const int length = static_cast<int>(strlen(text.c_str()));  // up to the first NUL
  if (length == 0) return aString();
  // Skipped white space and fills make the real size smaller than this, so n from decode() sets
  // the string's length.
  std::vector<uint8_t> buffer(static_cast<size_t>(decodedCapacity(length)) + 1);
  const int n = decode(text.c_str(), buffer.data(), length);
  return aString(reinterpret_cast<const char*>(buffer.data()), n);
}

}  // namespace Base64

// --------------------------------------------------------------------- Hex

namespace Hex {

void encode(const void* bytes, int length, aString& out, bool prefix) {
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  if (!in || length < 0) length = 0;
  // Two digits a byte plus the optional prefix; three bytes with the prefix need 8 characters.
  // Empty input with the prefix still gives "0x".
  const int n = length * 2 + (prefix ? 2 : 0);
  if (n == 0) {
    out.assign("", 0);
    return;
  }
  char* buffer = out.getBufferSetLength(n);
  if (!buffer) {
    out.assign("", 0);
    return;
  }
  char* o = buffer;
  if (prefix) *o++ = '0', *o++ = 'x';
  for (int i = 0; i < length; ++i) {
    *o++ = kHexDigits[in[i] >> 4];
    *o++ = kHexDigits[in[i] & 15];
  }
  out.releaseBuffer(n);
}

void encode(const aString& bytes, aString& out, bool prefix) {
  encode(bytes.c_str(), bytes.getLength(), out, prefix);
}

aString encode(const aString& bytes, bool prefix) {
  aString out;
  encode(bytes, out, prefix);
  return out;
}

aString decode(const aString& text) {
  const char* p = text.c_str();
  const char* end = p + text.getLength();
  while (p < end && isSpace(static_cast<unsigned char>(*p))) ++p;
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  // Tested after the prefix is removed, so "0x" alone gives the empty result.
  if (end - p < 2) return aString();
  std::vector<char> bytes;
  bytes.reserve(static_cast<size_t>((end - p) / 2));
  // Stops when a single character remains, so "abc" gives the one byte 0xAB.
  for (; end - p >= 2; p += 2) {
    const int hi = hexValue(p[0]), lo = hexValue(p[1]);
    // One bad pair discards the bytes already read: "12zz" gives the empty string, not 0x12.
    if (hi < 0 || lo < 0) return aString();
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return aString(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace Hex

// ------------------------------------------------------------------ CRC-32

uint32_t crc32(uint32_t previous, const void* bytes, int length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Empty input leaves the checksum as it was, so a chain of calls may include empty pieces.
  if (!p || length <= 0) return previous;
  // Undoes the final inversion of the previous call, so crc32(crc32(0, a), b) equals the checksum
  // of a followed by b. Starting from 0 sets the register to all ones.
  uint32_t c = ~previous;
  for (int i = 0; i < length; ++i) c = kCrc.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// -------------------------------------------------------------- image size

int ImageInfo::scanJpeg(const uint8_t* bytes, int length, int& width, int& height) {
  if (!bytes || length < 10 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 0;
  int64_t pos = 2;
  while (true) {
    // Nine bytes reach from the marker to the end of the width field, so the reads below stay
    // inside the data.
    if (length - pos < 9 || bytes[pos] != 0xFF) return 0;
    const uint8_t marker = bytes[pos + 1];
    // These markers stand alone, with no length field to skip by.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0xD8) {
      pos += 2;
      continue;
    }
    if (marker == 0xFF) {  // fill byte before a marker
      pos += 1;
      continue;
    }
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC3 || marker == 0xF7 ||
        marker == 0xF8) {
      // FF Cn, length (2), precision (1), height (2), width (2).
      height = static_cast<int>(be16(bytes + pos + 5));
      // For FF C0 00 11 08 01 E0 02 80 the height is 0x01E0 = 480 and the width 0x0280 = 640.
      width = static_cast<int>(be16(bytes + pos + 7));
      return 1;
    }
    if (marker == 0xD9 || marker == 0x01) return 0;  // end of image / TEM before a frame
    // Every other segment (application data, comments, tables, start of
    // scan, ...) is skipped by its length, which counts its own two bytes.
    const uint32_t segment = be16(bytes + pos + 2);
    // A length below 2 cannot even cover its own field, so the data is rejected.
    if (segment < 2) return 0;
    // The marker's two bytes come on top of the length: a segment at 2 with length 16 leads to
    // position 20.
    pos += 2 + segment;
    if (length - pos < 9) {
      // Asks for enough to hold ten bytes from the next marker: pos 5000 with 4096 held wants 914.
      // At most 8 bytes remain past pos here, so the result is at least 2 and cannot be confused
      // with 1, size found.
      const int64_t wanted = pos - length + 10;
      return wanted > 1 ? static_cast<int>(wanted) : 2;
    }
  }
}

bool ImageInfo::readPng(const uint8_t* bytes, int length, int& width, int& height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 24 bytes cover the signature, the first chunk's length and type, and the two sizes.
  if (!bytes || length < 24 || memcmp(bytes, kSignature, 8) != 0) return false;
  // PNG requires the 13-byte IHDR chunk to come first, which is why the sizes can be read at fixed
  // offsets.
  if (be32(bytes + 8) != 13 || memcmp(bytes + 12, "IHDR", 4) != 0) return false;
  const uint32_t w = be32(bytes + 16), h = be32(bytes + 20);
  // Larger values would turn negative in the int results.
  if (w > uint32_t(INT_MAX) || h > uint32_t(INT_MAX)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

bool ImageInfo::readBmp(const uint8_t* bytes, int length, int& width, int& height) {
  // The fields read lie up to offset 25.
  if (!bytes || length < 26) return false;
  static const char* const kSignatures[] = {"BM", "BA", "CI", "CP", "IC", "PT"};
  bool known = false;
  for (const char* s : kSignatures)
    if (bytes[0] == uint8_t(s[0]) && bytes[1] == uint8_t(s[1])) known = true;
  if (!known) return false;
  // The file size field must not be smaller than the pixel data offset. This weeds out other data
  // that happens to begin with the same two letters.
  if (le32(bytes + 2) < le32(bytes + 10)) return false;
  // A header size of 12 marks the old core header, whose sizes are unsigned 16-bit values at
  // offsets 18 and 20.
  if (le32(bytes + 14) == 12) {
    width = static_cast<int>(le16(bytes + 18));
    height = static_cast<int>(le16(bytes + 20));
  } else {
    // Signed 32-bit; a negative height marks a top-down image of that size.
    const int64_t w = static_cast<int32_t>(le32(bytes + 18));
    const int64_t h = static_cast<int32_t>(le32(bytes + 22));
    width = static_cast<int>(w < 0 ? (w == INT32_MIN ? INT32_MAX : -w) : w);
    // Bytes 20 FE FF FF read as -480 and give 480. INT32_MIN has no positive counterpart in an
    // int, so it becomes INT32_MAX.
    height = static_cast<int>(h < 0 ? (h == INT32_MIN ? INT32_MAX : -h) : h);
  }
  return true;
}

int ImageInfo::fromMemory(const uint8_t* bytes, int length, int& width, int& height) {
  width = 0;
  height = 0;
  if (!bytes || length <= 0) return KIND_NONE;
  // The readers fill locals, so the caller's sizes stay 0 unless a reader succeeds.
  int w = 0, h = 0;
  const int jpeg = scanJpeg(bytes, length, w, h);
  if (jpeg == 1) {
    width = w, height = h;
    return KIND_JPEG;
  }
  if (jpeg > 1) return KIND_JPEG;  // a JPEG whose frame header lies beyond the data
  if (readPng(bytes, length, w, h)) {
    width = w, height = h;
    return KIND_PNG;
  }
  if (readBmp(bytes, length, w, h)) {
    width = w, height = h;
    return KIND_BMP;
  }
  return KIND_NONE;
}

namespace {

// Reads the file's head in up to four growing steps into the buffer
// (append/data/size over any byte container) and classifies it.
template <class Append, class Data, class Size>
int classifyFile(const char* path, Append append, Data data, Size size, int& width, int& height,
                 int* confidence) {
  width = 0;
  height = 0;
  if (confidence) *confidence = 0;
  File file;
  if (!path || !file.open(path, File::MODE_READ_EXISTING)) return ImageInfo::KIND_NONE;
  // Each read adds 3000 bytes to extra, so the first asks for 1096 + 3000 = 4096.
  int64_t extra = 1096;
  int jpeg = 0;
  bool readAny = false;
  std::vector<uint8_t> chunk;
  for (int step = 0; step < 4; ++step) {
    const int64_t held = size();
    // The third and fourth reads aim for totals of at least 65536 and 524288 bytes. With 8192
    // held, extra becomes 54344 and the read asks for 57344. A larger request from scanJpeg() is
    // left as it is.
    if (step == 2 && held + extra < 62536) extra = 62536 - held;
    if (step == 3 && held + extra < 521288) extra = 521288 - held;
    const int64_t want = extra + 3000;
    if (want <= 0 || want > (int64_t(1) << 24)) break;
    chunk.resize(static_cast<size_t>(want));
    const int n = file.read(chunk.data(), static_cast<int>(want));
    // At the end of the file jpeg keeps its last value, so a JPEG cut off before its frame header
    // is still reported as one, without a size.
    if (n <= 0) break;
    readAny = true;
    if (!append(chunk.data(), n)) break;
    int w = 0, h = 0;
    // Rescans from the start of the bytes gathered so far. data() is called anew because append
    // may have moved the buffer.
    jpeg = ImageInfo::scanJpeg(data(), static_cast<int>(size()), w, h);
    if (jpeg == 1) {
      width = w, height = h;
      break;
    }
    // Not a JPEG: reading on is pointless, since the PNG and BMP checks need at most 26 bytes.
    if (jpeg == 0) break;
    // The scan's answer is the number of missing bytes, which sizes the next read.
    extra = jpeg;
  }
  file.close();
  if (!readAny) return ImageInfo::KIND_NONE;
  int kind = ImageInfo::KIND_NONE;
  if (jpeg >= 1) {
    kind = ImageInfo::KIND_JPEG;
  } else {
    int w = 0, h = 0;
    if (ImageInfo::readPng(data(), static_cast<int>(size()), w, h)) {
      kind = ImageInfo::KIND_PNG;
      width = w, height = h;
    } else if (ImageInfo::readBmp(data(), static_cast<int>(size()), w, h)) {
      kind = ImageInfo::KIND_BMP;
      width = w, height = h;
    }
  }
  if (confidence && kind != ImageInfo::KIND_NONE) *confidence = (width > 0 && height > 0) ? 100 : 20;
  return kind;
}

}  // namespace

int ImageInfo::fromFile(const char* path, int& width, int& height, int* confidence) {
  std::vector<uint8_t> buffer;
  return classifyFile(
      path,
      [&](const uint8_t* p, int n) {
        buffer.insert(buffer.end(), p, p + n);
        return true;
      },
      [&]() { return buffer.data(); }, [&]() { return static_cast<int64_t>(buffer.size()); },
      width, height, confidence);
}

#ifdef SAL_HAVE_MEDIA_SAMPLE
int ImageInfo::fromFile(const char* path, MediaSample& scratch, int& width, int& height,
                        int* confidence) {
  // A large buffer from an earlier use is freed rather than kept.
  scratch.clear(scratch.capacity() > 204800);
  return classifyFile(
      path,
      [&](const uint8_t* p, int n) {
        const uint32_t before = scratch.size();
        scratch.append(p, static_cast<uint32_t>(n));
        // A size that did not grow by n means the append failed; reading then stops and what is
        // held gets classified.
        return scratch.size() == before + static_cast<uint32_t>(n);
      },
      [&]() { return (const uint8_t*)(scratch.data()); },
      [&]() { return static_cast<int64_t>(scratch.size()); }, width, height, confidence);
}
#endif

// ------------------------------------------------------------ Scrambler

namespace Scrambler {
namespace {
// The key for one byte, modulo 256. At position 0 with previous 0x5C it is 0x103 cut to 0x03, so
// "A" (0x41) becomes 0x42; the next key is then 0x24 and "B" becomes 0x66.
uint8_t chainKey(uint8_t previous, int position) {
  return static_cast<uint8_t>(previous + 0x3B * position + 0xA7);
}
// Taken from the scrambled body, which both directions have at hand. An empty body uses the
// chain's start value. For a first byte of 0x42 the mask is 0x0D9E.
uint16_t headerMask(const uint8_t* body, int length) {
  const uint8_t first = length > 0 ? body[0] : 0x5C;
  return static_cast<uint16_t>((first * 0x6D + 0x21) * 0x0101 ^ 0x5AA5);
}
}  // namespace

aString scramble(const aString& bytes) {
  const int n = bytes.getLength();
  aString out;
  // The header holds 16 bits of length. An empty result signals failure, as a valid form has at
  // least two bytes.
  if (n > 0xFFFF) return out;
  std::vector<uint8_t> body(static_cast<size_t>(n));
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.c_str());
  uint8_t previous = 0x5C;
  for (int i = 0; i < n; ++i) {
    body[static_cast<size_t>(i)] = static_cast<uint8_t>(in[i] ^ chainKey(previous, i));
    previous = body[static_cast<size_t>(i)];
  }
  // Needs the finished body for its mask. "AB" has length 2, so the header is 0x0D9E ^ 2 = 0x0D9C
  // and the whole form is 0D 9C 42 66.
  const uint16_t header = static_cast<uint16_t>(n ^ headerMask(body.data(), n));
  const char head[2] = {static_cast<char>(header >> 8), static_cast<char>(header & 0xFF)};
  out.assign(head, 2);
  if (n > 0) out.append(reinterpret_cast<const char*>(body.data()), n);
  return out;
}

bool unscramble(const aString& scrambled, aString& bytes) {
  bytes.empty();
  const int total = scrambled.getLength();
  if (total < 2) return false;
  const auto* in = reinterpret_cast<const uint8_t*>(scrambled.c_str());
  const uint8_t* body = in + 2;
  const int n = total - 2;
  const uint16_t header = static_cast<uint16_t>(in[0] << 8 | in[1]);
  // Unmasking must give exactly the number of bytes present. More than 65535 bytes cannot match a
  // 16-bit header.
  if ((header ^ headerMask(body, n)) != n) return false;
  std::vector<char> plain(static_cast<size_t>(n));
  uint8_t previous = 0x5C;
  for (int i = 0; i < n; ++i) {
    plain[static_cast<size_t>(i)] = static_cast<char>(body[i] ^ chainKey(previous, i));
    // Chains on the scrambled byte, as scramble() did; using the plain byte would spoil what
    // follows.
    previous = body[i];
  }
  if (n > 0) bytes.assign(plain.data(), n);
  return true;
}
}  // namespace Scrambler

}  // namespace SAL
