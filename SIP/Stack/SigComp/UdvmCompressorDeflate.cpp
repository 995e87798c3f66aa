#include "SIP/Stack/SigComp/UdvmCompressorDeflate.h"

#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SIP/Stack/SigComp/DeflateFixedCodes.h"
#include "SIP/Stack/SigComp/UdvmStateHandler.h"

SAL_LOG_CHANNEL(logZlib, "sigcomp.zlib")

namespace SIP {

namespace {

// Decodes raw deflate with the fixed Huffman codes into the circular buffer
// 622..4095, outputs each block, then hashes and saves 64..4095 (resuming at
// 478) and asks for the state's identifier as feedback.
const uint8_t kBytecode[UdvmCompressorDeflate::BYTECODE_LENGTH] = {
    0x0F, 0x86, 0x7A, 0xA2, 0x6E, 0x8C, 0x05, 0xA2, 0x6E, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00,
    0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09, 0x00, 0x0A, 0x01, 0x0B, 0x01, 0x0D, 0x01, 0x0F, 0x01,
    0x11, 0x02, 0x13, 0x02, 0x17, 0x02, 0x1B, 0x02, 0x1F, 0x03, 0x23, 0x03, 0x2B, 0x03, 0x33, 0x03,
    0x3B, 0x04, 0xA0, 0x43, 0x04, 0xA0, 0x53, 0x04, 0xA0, 0x63, 0x04, 0xA0, 0x73, 0x05, 0xA0, 0x83,
    0x05, 0xA0, 0xA3, 0x05, 0xA0, 0xC3, 0x05, 0xA0, 0xE3, 0x00, 0xA1, 0x02, 0x00, 0x01, 0x00, 0x02,
    0x00, 0x03, 0x00, 0x04, 0x01, 0x05, 0x01, 0x07, 0x02, 0x09, 0x02, 0x0D, 0x03, 0x11, 0x03, 0x19,
    0x04, 0x21, 0x04, 0x31, 0x05, 0xA0, 0x41, 0x05, 0xA0, 0x61, 0x06, 0xA0, 0x81, 0x06, 0xA0, 0xC1,
    0x07, 0xA1, 0x01, 0x07, 0xA1, 0x81, 0x08, 0xA2, 0x01, 0x08, 0xA3, 0x01, 0x09, 0xA4, 0x01, 0x09,
    0xA6, 0x01, 0x0A, 0xA8, 0x01, 0x0A, 0xAC, 0x01, 0x0B, 0xB0, 0x01, 0x0B, 0xB8, 0x01, 0x0C, 0x80,
    0x20, 0x01, 0x0C, 0x80, 0x30, 0x01, 0x0D, 0x80, 0x40, 0x01, 0x0D, 0x80, 0x60, 0x01, 0x1D, 0x03,
    0x22, 0xA0, 0x8F, 0x1E, 0x20, 0xA0, 0x68, 0x04, 0x07, 0x00, 0x17, 0x80, 0x40, 0x11, 0x01, 0x30,
    0xA0, 0xBF, 0x00, 0x00, 0xA0, 0xC0, 0xA0, 0xC7, 0x80, 0x40, 0x29, 0x01, 0xA1, 0x90, 0xA1, 0xFF,
    0xA0, 0x90, 0x17, 0x50, 0x80, 0x40, 0x11, 0xA0, 0x0B, 0xA0, 0x49, 0xA0, 0x15, 0x22, 0x21, 0x01,
    0x13, 0x21, 0x01, 0x23, 0x16, 0x9F, 0xCF, 0x08, 0x10, 0x04, 0x12, 0x50, 0x04, 0x22, 0x1D, 0x51,
    0x22, 0xA0, 0x4F, 0x06, 0x12, 0x51, 0x1E, 0x20, 0xA0, 0x47, 0x01, 0x05, 0x00, 0x1F, 0x2F, 0x08,
    0x10, 0x04, 0x12, 0x50, 0x04, 0x26, 0x1D, 0x53, 0x26, 0xA0, 0x37, 0x06, 0x14, 0x53, 0x0E, 0x20,
    0x63, 0x14, 0x54, 0x52, 0x23, 0x22, 0x50, 0x52, 0x16, 0x9F, 0x9B, 0x0E, 0xA1, 0x34, 0x80, 0x32,
    0x02, 0x0E, 0x2A, 0xA4, 0x86, 0x0F, 0x38, 0x04, 0xAF, 0xC0, 0x86, 0xA1, 0xDE, 0x06, 0x0D, 0x38,
    0xAF, 0xC8, 0x2C, 0x23, 0x2A, 0xA1, 0x34, 0xAF, 0xC0, 0x86, 0xA1, 0xDE, 0x06,
};

// What the bytecode's first MULTILOAD leaves at 64..319: the registers and the
// deflate length and distance tables.
const uint8_t kTables[256] = {
    0x02, 0x6E, 0x10, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08,
    0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x0D,
    0x00, 0x01, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x11, 0x00, 0x02, 0x00, 0x13, 0x00, 0x02, 0x00, 0x17,
    0x00, 0x02, 0x00, 0x1B, 0x00, 0x02, 0x00, 0x1F, 0x00, 0x03, 0x00, 0x23, 0x00, 0x03, 0x00, 0x2B,
    0x00, 0x03, 0x00, 0x33, 0x00, 0x03, 0x00, 0x3B, 0x00, 0x04, 0x00, 0x43, 0x00, 0x04, 0x00, 0x53,
    0x00, 0x04, 0x00, 0x63, 0x00, 0x04, 0x00, 0x73, 0x00, 0x05, 0x00, 0x83, 0x00, 0x05, 0x00, 0xA3,
    0x00, 0x05, 0x00, 0xC3, 0x00, 0x05, 0x00, 0xE3, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x05,
    0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 0x00, 0x09, 0x00, 0x02, 0x00, 0x0D, 0x00, 0x03, 0x00, 0x11,
    0x00, 0x03, 0x00, 0x19, 0x00, 0x04, 0x00, 0x21, 0x00, 0x04, 0x00, 0x31, 0x00, 0x05, 0x00, 0x41,
    0x00, 0x05, 0x00, 0x61, 0x00, 0x06, 0x00, 0x81, 0x00, 0x06, 0x00, 0xC1, 0x00, 0x07, 0x01, 0x01,
    0x00, 0x07, 0x01, 0x81, 0x00, 0x08, 0x02, 0x01, 0x00, 0x08, 0x03, 0x01, 0x00, 0x09, 0x04, 0x01,
    0x00, 0x09, 0x06, 0x01, 0x00, 0x0A, 0x08, 0x01, 0x00, 0x0A, 0x0C, 0x01, 0x00, 0x0B, 0x10, 0x01,
    0x00, 0x0B, 0x18, 0x01, 0x00, 0x0C, 0x20, 0x01, 0x00, 0x0C, 0x30, 0x01, 0x00, 0x0D, 0x40, 0x01,
    0x00, 0x0D, 0x60, 0x01, 0x32, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// The deflate window: the largest power of two inside the peer's 3474-byte
// circular buffer.
constexpr int kWindowBits = 11;
constexpr size_t kWindow = size_t(1) << kWindowBits;
// The history given to a stream as its preset dictionary. zlib matches reach
// back at most the window less its 262-byte lookahead, so this tail is all the
// history a stream continued over the same texts could use.
constexpr size_t kHistory = kWindow - 1;

// Reads a raw deflate stream, least significant bit first.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t length) : m_next(data), m_end(data + length) {}
  // Fills the buffer to at least count bits; false when the data ends first.
  bool need(unsigned count) {
    while (m_count < count) {
      if (m_next == m_end) return false;
      m_buffer |= uint64_t(*m_next++) << m_count;
      m_count += 8;
    }
    return true;
  }
  bool bits(unsigned count, uint32_t& value) {
    if (!need(count)) return false;
    value = uint32_t(m_buffer & ((uint64_t(1) << count) - 1));
    drop(count);
    return true;
  }
  // The next count bits without taking them; missing bits read as zero.
  uint32_t peek(unsigned count) {
    need(count);
    return uint32_t(m_buffer & ((uint64_t(1) << count) - 1));
  }
  unsigned available() const { return m_count; }
  void drop(unsigned count) {
    m_buffer >>= count;
    m_count -= count;
  }
  void alignToByte() { drop(m_count % 8); }
  bool atEnd() const { return m_count == 0 && m_next == m_end; }

 private:
  const uint8_t* m_next;
  const uint8_t* m_end;
  uint64_t m_buffer = 0;
  unsigned m_count = 0;
};

}  // namespace

const uint8_t* UdvmCompressorDeflate::bytecode() { return kBytecode; }

// Deflate stores a block that the fixed codes would expand (many bytes above
// 0x8F and few repeats); such a message must go uncompressed.
bool UdvmCompressorDeflate::onlyFixedBlocks(const uint8_t* data, size_t length) {
  static const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  const DeflateFixedCodes& codes = DeflateFixedCodes::table();
  BitReader in(data, length);
  for (;;) {
    uint32_t header;
    if (!in.bits(3, header)) return true;
    const uint32_t type = header >> 1;
    if (type == 0) {
      in.alignToByte();
      uint32_t len, nlen;
      if (!in.bits(16, len) || !in.bits(16, nlen)) return false;
      if (len != 0) return false;
      if (in.atEnd()) return true;
      continue;
    }
    if (type != 1) return false;
    for (;;) {
      const DeflateFixedCodes::Entry code = codes.entries[in.peek(9)];
      if (code.length > in.available()) return false;
      in.drop(code.length);
      const uint32_t symbol = code.symbol;
      if (symbol < 256) continue;
      if (symbol == 256) break;
      if (symbol > 285) return false;
      uint32_t extra, distance;
      if (!in.bits(kLengthExtra[symbol - 257], extra)) return false;
      if (!in.bits(5, distance)) return false;
      distance = DeflateFixedCodes::reverse(distance, 5);
      if (distance > 29) return false;
      const unsigned distanceExtra = distance < 4 ? 0 : (distance - 2) / 2;
      if (!in.bits(distanceExtra, extra)) return false;
    }
  }
}

UdvmCompressorDeflate::~UdvmCompressorDeflate() {
  if (m_started) deflateEnd(&m_zstream);
}

void UdvmCompressorDeflate::writeBytecodeUpload(std::vector<uint8_t>& out) const {
  // Code length 301 and destination 4: loaded at (4 + 1) * 64 = 320.
  out.push_back(0x12);
  out.push_back(0xD4);
  out.insert(out.end(), kBytecode, kBytecode + BYTECODE_LENGTH);
}

bool UdvmCompressorDeflate::compress(const uint8_t* text, size_t length, std::vector<uint8_t>& out,
                                     DeflateStreamState*& state, uint8_t stateId[20]) {
  if (!m_started) {
    const int rc = deflateInit2(&m_zstream, 6, Z_DEFLATED, -kWindowBits, 8, Z_FIXED);
    if (rc != Z_OK) {
      SAL_LOG_WARN(logZlib, "deflateInit2 returned %d: %s", rc, m_zstream.msg ? m_zstream.msg : "");
      m_zstream = z_stream{};
      return false;
    }
    m_started = true;
  } else {
    deflateReset(&m_zstream);
  }
  if (!state) {
    auto* fresh = new DeflateStreamState();
    memcpy(fresh->m_mirror, kTables, sizeof kTables);
    memcpy(fresh->m_mirror + 256, kBytecode, BYTECODE_LENGTH);
    state = fresh;
  }
  uint8_t* const ring = state->m_mirror + (state->m_bufferStart - 64);
  const size_t ringSize = state->m_bufferSize;
  // The texts this record's peer state holds are the history: the tail of
  // the circular buffer up to the write position.
  const size_t history = state->m_filled < kHistory ? state->m_filled : kHistory;
  if (history) {
    uint8_t dictionary[kHistory];
    const size_t begin = (state->m_position + ringSize - history) % ringSize;
    const size_t first = ringSize - begin < history ? ringSize - begin : history;
    memcpy(dictionary, ring + begin, first);
    memcpy(dictionary + first, ring, history - first);
    deflateSetDictionary(&m_zstream, dictionary, uInt(history));
  }
  z_stream& zs = m_zstream;
  const size_t base = out.size();
  size_t room = length + 256;
  out.resize(base + room);
  zs.next_in = const_cast<Bytef*>(text);
  zs.avail_in = uInt(length);
  size_t produced = 0;
  for (;;) {
    zs.next_out = out.data() + base + produced;
    zs.avail_out = uInt(room - produced);
    const int rc = deflate(&zs, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      SAL_LOG_WARN(logZlib, "deflate returned %d", rc);
      out.resize(base);
      return false;
    }
    produced = room - zs.avail_out;
    if (zs.avail_out != 0) break;
    room *= 2;
    out.resize(base + room);
  }
  out.resize(base + produced);
  if (!onlyFixedBlocks(out.data() + base, produced)) {
    SAL_LOG_INFO(logZlib, "deflate stored a block the bytecode cannot decode; sending uncompressed");
    out.resize(base);
    return false;
  }

  // Mirror what the peer's bytecode writes: the text into the circular
  // buffer and its write position at 70.
  size_t done = 0;
  while (done < length) {
    const size_t space = ringSize - state->m_position;
    const size_t n = length - done < space ? length - done : space;
    memcpy(ring + state->m_position, text + done, n);
    done += n;
    state->m_position = uint32_t((state->m_position + n) % ringSize);
  }
  state->m_filled = uint32_t(state->m_filled + length < ringSize ? state->m_filled + length : ringSize);
  const uint16_t position = uint16_t(state->m_bufferStart + state->m_position);
  state->m_mirror[70 - 64] = uint8_t(position >> 8);
  state->m_mirror[71 - 64] = uint8_t(position);
  UdvmState::computeIdentifier(STATE_LENGTH, STATE_ADDRESS, STATE_INSTRUCTION, MINIMUM_ACCESS_LENGTH,
                               state->m_mirror, DeflateStreamState::MIRROR_SIZE, stateId);
  return true;
}

DeflateStreamState* UdvmCompressorDeflate::copyStreamState(const DeflateStreamState* state) {
  if (!state) return nullptr;
  return new DeflateStreamState(*state);
}

void UdvmCompressorDeflate::freeStreamState(DeflateStreamState* state) { delete state; }

}  // namespace SIP
