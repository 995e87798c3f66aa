#include "SIP/Stack/SigComp/Udvm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "SAL/Utils/Digest.h"
#include "SIP/Stack/SigComp/DeflateFixedCodes.h"
#include "SIP/Stack/SigComp/UdvmCompressorDeflate.h"

namespace SIP {

namespace {

// The 16-bit frame check sequence table of PPP (reflected x^16 + x^12 + x^5 + 1).
struct FcsTable {
  uint16_t entries[256];
  FcsTable() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned v = b;
      for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
      entries[b] = uint16_t(v);
    }
  }
};
const FcsTable kFcs;

// Our own deflate bytecode, loaded at (4 + 1) * 64, decodes each literal or
// length/distance pair in a loop from DEFLATE_LOOP to DEFLATE_LOOP_END, where
// the end-of-block code leads (the code after it saves the state).
constexpr uint16_t DEFLATE_BYTECODE_ADDRESS = 320;
constexpr uint16_t DEFLATE_LOOP = 483;
constexpr uint16_t DEFLATE_LOOP_END = 587;
// Its registers: the circular buffer it decodes into, the input bit order
// (P and F set, H clear: deflate's order) and the write position.
constexpr uint16_t DEFLATE_LEFT = 622;
constexpr uint16_t DEFLATE_RIGHT = 4096;
constexpr uint16_t DEFLATE_BIT_ORDER = 5;
constexpr uint32_t DEFLATE_RING = DEFLATE_RIGHT - DEFLATE_LEFT;
// What the INPUT-HUFFMAN of the loop makes of a length code: 256 -> 16401.
constexpr uint16_t DEFLATE_LENGTH_BIAS = 16401 - 256;
// The loop's length entries (symbols 257 to 287, where its INPUT-HUFFMAN
// places them: (symbol + DEFLATE_LENGTH_BIAS) * 4 modulo 2^16) and distance
// entries (codes 0 to 31 at (code + 47) * 4), four bytes each (the extra bits
// and the base): one run of entries from 72 on, the distance entries from
// the 29th (the two unused length symbols read the first two of them).
constexpr uint32_t DEFLATE_TABLES = 72;
constexpr uint32_t DEFLATE_DISTANCE_FIRST = 29;
static_assert(uint16_t((257 + DEFLATE_LENGTH_BIAS) * 4u) == DEFLATE_TABLES);
static_assert((0 + 47) * 4u == DEFLATE_TABLES + 4 * DEFLATE_DISTANCE_FIRST);
static_assert(DEFLATE_TABLES + 4 * (DEFLATE_DISTANCE_FIRST + 32) <= DEFLATE_LEFT);
// The 5-bit distance codes, most significant bit first, by the bits as they
// arrive.
constexpr auto kReversed5 = [] {
  std::array<uint8_t, 32> table{};
  for (uint32_t bits = 0; bits < 32; ++bits)
    for (uint32_t i = 0; i < 5; ++i) table[bits] |= uint8_t(((bits >> i) & 1) << (4 - i));
  return table;
}();

// The length of a fixed code less 7, two bits for each value of its first
// five bits as they arrive: the codes beginning 00000 to 00101 (256 to 279)
// have 7 bits, 11001 to 11111 (144 to 255) 9, the others 8. The length is
// thereby known without waiting for the table's entry.
constexpr uint64_t kFixedCodeLengths = [] {
  uint64_t lengths = 0;
  for (uint32_t bits = 0; bits < 32; ++bits) {
    const uint32_t prefix = kReversed5[bits];
    const uint64_t extra = prefix <= 5 ? 0 : prefix <= 24 ? 1 : 2;
    lengths |= extra << (2 * bits);
  }
  return lengths;
}();

enum Opcode : uint8_t {
  OP_DECOMPRESSION_FAILURE = 0,
  OP_AND,
  OP_OR,
  OP_NOT,
  OP_LSHIFT,
  OP_RSHIFT,
  OP_ADD,
  OP_SUBTRACT,
  OP_MULTIPLY,
  OP_DIVIDE,
  OP_REMAINDER,
  OP_SORT_ASCENDING,
  OP_SORT_DESCENDING,
  OP_SHA1,
  OP_LOAD,
  OP_MULTILOAD,
  OP_PUSH,
  OP_POP,
  OP_COPY,
  OP_COPY_LITERAL,
  OP_COPY_OFFSET,
  OP_MEMSET,
  OP_JUMP,
  OP_COMPARE,
  OP_CALL,
  OP_RETURN,
  OP_SWITCH,
  OP_CRC,
  OP_INPUT_BYTES,
  OP_INPUT_BITS,
  OP_INPUT_HUFFMAN,
  OP_STATE_ACCESS,
  OP_STATE_CREATE,
  OP_STATE_FREE,
  OP_OUTPUT,
  OP_END_MESSAGE,
};

}  // namespace

Udvm::Udvm(const UdvmStateHandler* states) : m_states(states) { memset(m_memory, 0, sizeof m_memory); }

// ---- memory -----------------------------------------------------------------

// Only what was written can be other than zero: the memory is cleared up
// to the highest address written, which is usually well below its end.
void Udvm::clearAround(uint32_t begin, uint32_t end) {
  if (!m_clearPending) return;
  m_clearPending = false;
  memset(m_memory, 0, std::min(begin, m_dirtyEnd));
  if (m_dirtyEnd > end) memset(m_memory + end, 0, m_dirtyEnd - end);
  m_dirtyEnd = end;
}

// Appended run by run, without zero-filling the room first.
void Udvm::readBytes(uint16_t address, uint32_t length, std::vector<uint8_t>& out) {
  walkRuns(address, length, [&](uint32_t at, uint32_t n) { out.insert(out.end(), m_memory + at, m_memory + at + n); });
}

void Udvm::readBytes(uint16_t address, uint32_t length, uint8_t* out) {
  walkRuns(address, length, [&](uint32_t at, uint32_t n) {
    memcpy(out, m_memory + at, n);
    out += n;
  });
}

uint16_t Udvm::writeBytes(uint16_t address, const uint8_t* bytes, uint32_t length) {
  return uint16_t(walkRuns(address, length, [&](uint32_t at, uint32_t n) {
    written(at, at + n);
    memcpy(m_memory + at, bytes, n);
    bytes += n;
  }));
}

// ---- operands ---------------------------------------------------------------

uint8_t Udvm::fetch() { return cell(m_operandPos++); }

uint16_t Udvm::literal() {
  const uint8_t b = fetch();
  if (!(b & 0x80)) return b;
  if ((b & 0xC0) == 0x80) return uint16_t((b & 0x3F) << 8 | fetch());
  if (b == 0xC0) {
    const uint8_t hi = fetch();
    return uint16_t(hi << 8 | fetch());
  }
  fail(UDVM_INVALID_OPERAND);
}

uint16_t Udvm::referenceAddress() {
  const uint8_t b = fetch();
  if (!(b & 0x80)) return uint16_t(2 * b);
  if ((b & 0xC0) == 0x80) return uint16_t(2 * ((b & 0x3F) << 8 | fetch()));
  if (b == 0xC0) {
    const uint8_t hi = fetch();
    return uint16_t(hi << 8 | fetch());
  }
  fail(UDVM_INVALID_OPERAND);
}

uint16_t Udvm::multitype() {
  const uint8_t b = fetch();
  switch (b >> 6) {
    case 0:
      return b;
    case 1:
      return word(2u * (b & 0x3F));
    default:
      break;
  }
  if ((b & 0xE0) == 0xE0) return uint16_t((b & 0x1F) + 65504);
  if ((b & 0xE0) == 0xA0) return uint16_t((b & 0x1F) << 8 | fetch());
  if ((b & 0xE0) == 0xC0) return word(uint32_t((b & 0x1F) << 8 | fetch()));
  if ((b & 0xF0) == 0x90) return uint16_t(((b & 0x0F) << 8 | fetch()) + 61440);
  if ((b & 0xF8) == 0x88) return uint16_t(1u << ((b & 0x07) + 8));
  if ((b & 0xFE) == 0x86) return uint16_t(1u << ((b & 0x01) + 6));
  if (b == 0x80 || b == 0x81) {
    const uint8_t hi = fetch();
    const uint16_t n = uint16_t(hi << 8 | fetch());
    return b == 0x80 ? n : word(n);
  }
  fail(UDVM_INVALID_OPERAND);
}

uint16_t Udvm::addressOperand() { return uint16_t(m_pc + multitype()); }

// ---- helpers ----------------------------------------------------------------

void Udvm::charge(uint64_t cycles) {
  m_cyclesUsed += cycles;
  if (m_cyclesUsed > m_cyclesAvailable) fail(UDVM_CYCLES_EXHAUSTED);
}

void Udvm::jumpTo(uint32_t address) { m_pc = uint16_t(address); }

void Udvm::checkBitOrder() {
  const uint16_t order = word(68);
  if (order > 7) fail(UDVM_BAD_INPUT_BITORDER);
  const bool p = order & 1;
  if (p != m_lastP) discardPartialByte();
  m_lastP = p;
}

bool Udvm::inputBits(uint32_t count, bool lsbFirst, uint16_t& value) {
  const uint64_t available = m_bitCount + 8ull * (m_inputLength - m_inputPos);
  if (count > available) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (m_bitCount == 0) {
      m_bitBuffer = m_input[m_inputPos++];
      m_bitCount = 8;
    }
    unsigned bit;
    if (m_lastP) {
      bit = m_bitBuffer & 1;
      m_bitBuffer >>= 1;
    } else {
      bit = (m_bitBuffer >> 7) & 1;
      m_bitBuffer = uint8_t(m_bitBuffer << 1);
    }
    --m_bitCount;
    if (lsbFirst)
      v |= bit << i;
    else
      v = v << 1 | bit;
  }
  value = uint16_t(v);
  return true;
}

// ---- message ----------------------------------------------------------------

int Udvm::loadBytecode(const uint8_t* message, size_t length, size_t position, uint32_t destination,
                       uint32_t codeLength) {
  if (destination + codeLength > MEMORY_SIZE) return UDVM_BYTECODES_TOO_LARGE;
  if (position > length || length - position < codeLength) return UDVM_MESSAGE_TOO_SHORT;
  m_memoryClear = false;
  clearAround(destination, destination + codeLength);
  written(destination, destination + codeLength);
  memcpy(m_memory + destination, message + position, codeLength);
  m_pc = uint16_t(destination);
  return UDVM_OK;
}

int Udvm::loadState(const uint8_t* partialId, size_t partialLength) {
  if (!m_states) return UDVM_STATE_NOT_FOUND;
  UdvmStatePtr state = m_states->findState(partialId, partialLength);
  if (!state || state->instruction == 0) return UDVM_STATE_NOT_FOUND;
  if (size_t(state->address) + state->value.size() > MEMORY_SIZE) return UDVM_BYTECODES_TOO_LARGE;
  m_memoryClear = false;
  clearAround(state->address, uint32_t(state->address + state->value.size()));
  written(state->address, uint32_t(state->address + state->value.size()));
  if (!state->value.empty()) memcpy(m_memory + state->address, state->value.data(), state->value.size());
  m_partialIdLength = uint16_t(partialLength);
  m_stateLength = state->length;
  m_pc = state->instruction;
  return UDVM_OK;
}

void Udvm::setInput(const uint8_t* input, size_t inputLength, size_t messageLength) {
  m_memoryClear = false;
  m_input = input;
  m_inputLength = inputLength;
  m_inputPos = 0;
  m_bitBuffer = 0;
  m_bitCount = 0;
  m_lastP = false;
  // (8 n + 1000) cycles_per_bit over the whole message: 128 (n + 125).
  m_cyclesAvailable = (8ull * messageLength + 1000) * CYCLES_PER_BIT;
  m_cyclesUsed = 0;
  written(0, 32);
  const uint16_t useful[5] = {uint16_t(MEMORY_SIZE), uint16_t(CYCLES_PER_BIT), uint16_t(SIGCOMP_VERSION),
                              m_partialIdLength, m_stateLength};
  for (int i = 0; i < 5; ++i) {
    m_memory[2 * i] = uint8_t(useful[i] >> 8);
    m_memory[2 * i + 1] = uint8_t(useful[i]);
  }
  memset(m_memory + 10, 0, 22);
}

int Udvm::decompressMessage(const uint8_t* message, size_t length, UdvmResult& result) {
  result.clear();
  // The memory starts zeroed: a machine used once already is cleared again,
  // around what the bytecode or state loaded below overwrites.
  m_clearPending = !m_memoryClear;
  m_memoryClear = false;
  m_partialIdLength = 0;
  m_stateLength = 0;
  if (!message || length < 2) return UDVM_MESSAGE_TOO_SHORT;
  const uint8_t first = message[0];
  if ((first & 0xF8) != 0xF8) return UDVM_MESSAGE_TOO_SHORT;
  size_t pos = 1;
  if (first & 0x04) {
    const uint8_t b = message[pos];
    if (b & 0x80) {
      const size_t n = b & 0x7F;
      if (length - pos - 1 < n) return UDVM_MESSAGE_TOO_SHORT;
      result.returnedFeedback.assign(message + pos + 1, message + pos + 1 + n);
      pos += 1 + n;
    } else {
      result.returnedFeedback.assign(1, b);
      pos += 1;
    }
    result.returnedFeedbackSeen = true;
  }
  const unsigned len = first & 0x03;
  int rc;
  if (len) {
    const size_t idLength = 3 + 3 * len;  // 6, 9 or 12
    if (length - pos < idLength) return UDVM_MESSAGE_TOO_SHORT;
    rc = loadState(message + pos, idLength);
    pos += idLength;
  } else {
    if (length - pos < 2) return UDVM_MESSAGE_TOO_SHORT;
    const uint32_t codeLength = uint32_t(message[pos]) << 4 | message[pos + 1] >> 4;
    const uint32_t destination = message[pos + 1] & 0x0F;
    pos += 2;
    if (destination == 0 || codeLength == 0) return UDVM_INVALID_CODE_LOCATION;
    rc = loadBytecode(message, length, pos, (destination + 1) * 64, codeLength);
    pos += codeLength;
  }
  if (rc != UDVM_OK) return rc;
  clearAround(0, 0);
  setInput(message + pos, length - pos, length);
  return run(result);
}

int Udvm::run(UdvmResult& result) {
  m_memoryClear = false;
  m_outputTotal = 0;
  m_createRequests = 0;
  m_freeRequests = 0;
  m_hashedValid = false;
  result.output.clear();
  result.clearOperations();
  result.outputSeen = false;
  int rc;
  try {
    rc = execute(result);
  } catch (const Failure& failure) {
    rc = failure.reason;
  }
  result.cyclesUsed = m_cyclesUsed;
  result.cyclesAvailable = m_cyclesAvailable;
  if (rc != UDVM_OK) {
    result.output.clear();
    result.outputSeen = false;
    result.clearOperations();
    result.requestedFeedback.clear();
    result.requestedFeedbackFlags = 0;
    result.requestedFeedbackGiven = false;
  }
  return rc;
}

int Udvm::execute(UdvmResult& result) {
  for (;;) {
    if (m_cyclesUsed > m_cyclesAvailable) return UDVM_CYCLES_EXHAUSTED;
    if (m_pc == DEFLATE_LOOP && m_nativeDeflateLoop && deflateLoop(result)) continue;
    if (m_pc >= MEMORY_SIZE) return UDVM_SEGFAULT;
    const uint8_t opcode = cell(m_pc);
    m_operandPos = m_pc + 1u;
    if (opcode > OP_END_MESSAGE) return UDVM_INVALID_OPCODE;
    switch (opcode) {
      case OP_DECOMPRESSION_FAILURE:
        charge(1);
        return UDVM_USER_REQUESTED;
      case OP_AND:
      case OP_OR:
      case OP_LSHIFT:
      case OP_RSHIFT:
      case OP_ADD:
      case OP_SUBTRACT:
      case OP_MULTIPLY:
      case OP_DIVIDE:
      case OP_REMAINDER: {
        const uint16_t at = referenceAddress();
        const uint32_t n = multitype();
        charge(1);
        const uint32_t m = word(at);
        uint32_t r = 0;
        switch (opcode) {
          case OP_AND: r = m & n; break;
          case OP_OR: r = m | n; break;
          case OP_LSHIFT: r = n >= 16 ? 0 : m << n; break;
          case OP_RSHIFT: r = n >= 16 ? 0 : m >> n; break;
          case OP_ADD: r = m + n; break;
          case OP_SUBTRACT: r = m - n; break;
          case OP_MULTIPLY: r = m * n; break;
          case OP_DIVIDE:
            if (!n) return UDVM_DIV_BY_ZERO;
            r = m / n;
            break;
          default:
            if (!n) return UDVM_DIV_BY_ZERO;
            r = m % n;
            break;
        }
        setWord(at, uint16_t(r));
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_NOT: {
        const uint16_t at = referenceAddress();
        charge(1);
        setWord(at, uint16_t(~word(at)));
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_SORT_ASCENDING:
      case OP_SORT_DESCENDING: {
        const uint16_t start = multitype();
        const uint32_t n = multitype();
        const uint32_t k = multitype();
        uint32_t log2k = 0;
        while ((1u << log2k) < k) ++log2k;
        charge(1 + uint64_t(k) * (log2k + n));
        if (n == 0 || k == 0) return UDVM_INTERNAL_ERROR;
        std::vector<uint16_t> keys(k);
        for (uint32_t j = 0; j < k; ++j) keys[j] = word(uint16_t(start + 2 * j));
        std::vector<uint32_t> order(k);
        for (uint32_t j = 0; j < k; ++j) order[j] = j;
        if (opcode == OP_SORT_ASCENDING)
          std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        else
          std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] > keys[b]; });
        std::vector<uint16_t> list(k);
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t base = start + 2u * i * k;
          for (uint32_t j = 0; j < k; ++j) list[j] = word(uint16_t(base + 2 * j));
          for (uint32_t j = 0; j < k; ++j) setWord(uint16_t(base + 2 * j), list[order[j]]);
        }
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_SHA1: {
        const uint16_t position = multitype();
        const uint16_t length = multitype();
        const uint16_t destination = multitype();
        charge(1 + uint64_t(length));
        // A run of consecutive addresses is hashed where it lies; one that
        // wraps around the circular buffer is gathered first.
        const CopyBounds bounds = copyBounds();
        const uint32_t end = position < bounds.right && bounds.right < MEMORY_SIZE ? bounds.right : MEMORY_SIZE;
        const uint8_t* bytes = nullptr;
        const bool inPlace = length && uint32_t(position) + length <= end;
        if (inPlace) {
          bytes = m_memory + position;
        } else if (length) {
          m_shaInput.clear();
          readBytes(position, length, m_shaInput);
          bytes = m_shaInput.data();
        }
        uint8_t digest[20];
        if (m_states) {
          m_states->digest(m_sha, bytes, length, digest);
        } else {
          if (length) m_sha.update(bytes, length);
          m_sha.final(digest);
        }
        // Kept for END-MESSAGE (a state's description and value) before the
        // result is written: ours writes it over the description, which is
        // therefore kept aside; the value's bytes are watched.
        m_hashedValid = inPlace && length >= sizeof m_hashedHead;
        if (m_hashedValid) {
          memcpy(m_hashedHead, bytes, sizeof m_hashedHead);
          m_hashedBegin = uint32_t(position) + sizeof m_hashedHead;
          m_hashedEnd = uint32_t(position) + length;
          memcpy(m_hashedDigest, digest, 20);
        }
        writeBytes(destination, digest, 20);
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_LOAD: {
        const uint16_t address = multitype();
        const uint16_t value = multitype();
        charge(1);
        setWord(address, value);
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_MULTILOAD: {
        const uint16_t address = multitype();
        const uint16_t n = literal();
        if (n >= 32768) return UDVM_INTERNAL_ERROR;
        charge(1 + uint64_t(n));
        for (uint32_t i = 0; i < n; ++i) setWord(uint16_t(address + 2 * i), multitype());
        // The written words must not overlap the instruction itself.
        const uint32_t begin = m_pc, end = m_operandPos;
        for (uint32_t i = 0; i < 2u * n; ++i) {
          const uint32_t a = uint16_t(address + i);
          if (a >= begin && a < end) return UDVM_MULTILOAD_OVERWRITTEN;
        }
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_PUSH: {
        const uint16_t value = multitype();
        charge(1);
        const uint16_t location = word(70);
        const uint16_t fill = word(location);
        setWord(uint16_t(location + 2 + 2 * fill), value);
        setWord(location, uint16_t(fill + 1));
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_POP: {
        const uint16_t address = multitype();
        charge(1);
        const uint16_t location = word(70);
        uint16_t fill = word(location);
        if (fill == 0) return UDVM_STACK_UNDERFLOW;
        --fill;
        setWord(location, fill);
        setWord(address, word(uint16_t(location + 2 + 2 * fill)));
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_COPY:
      case OP_COPY_LITERAL:
      case OP_COPY_OFFSET: {
        const uint16_t first = multitype();
        const uint16_t length = multitype();
        uint16_t reference = 0, destination;
        if (opcode == OP_COPY) {
          destination = multitype();
        } else {
          reference = referenceAddress();
          destination = word(reference);
        }
        charge(1 + uint64_t(length));
        const CopyBounds bounds = copyBounds();
        uint16_t source = first;
        if (opcode == OP_COPY_OFFSET) {
          // Count back offset addresses from the destination; reaching
          // byte_copy_left continues at byte_copy_right - 1.
          const uint32_t offset = first;
          if (bounds.left < bounds.right) {
            const uint32_t size = uint32_t(bounds.right - bounds.left);
            uint16_t from = destination;
            uint32_t remaining = offset;
            if (!(destination >= bounds.left && destination < bounds.right)) {
              const uint32_t toBuffer = uint16_t(destination - (bounds.right - 1));
              if (remaining < toBuffer) {
                source = uint16_t(destination - remaining);
                remaining = UINT32_MAX;
              } else {
                from = uint16_t(bounds.right - 1);
                remaining -= toBuffer;
              }
            }
            if (remaining != UINT32_MAX) {
              const uint32_t inside = uint32_t(from - bounds.left);
              if (remaining <= inside)
                source = uint16_t(from - remaining);
              else
                source = uint16_t(bounds.right - 1 - (remaining - inside - 1) % size);
            }
          } else {
            source = uint16_t(destination - offset);
          }
        }
        uint16_t to = destination;
        for (uint32_t i = 0; i < length; ++i) {
          setByte(to, cell(source));
          source = nextAddress(bounds, source);
          to = nextAddress(bounds, to);
        }
        if (opcode != OP_COPY && length) setWord(reference, to);
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_MEMSET: {
        const uint16_t address = multitype();
        const uint16_t length = multitype();
        const uint16_t startValue = multitype();
        const uint16_t offset = multitype();
        charge(1 + uint64_t(length));
        const CopyBounds bounds = copyBounds();
        uint16_t to = address;
        for (uint32_t i = 0; i < length; ++i) {
          setByte(to, uint8_t(startValue + i * offset));
          to = nextAddress(bounds, to);
        }
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_JUMP: {
        const uint16_t address = addressOperand();
        charge(1);
        jumpTo(address);
        break;
      }
      case OP_COMPARE: {
        const uint16_t a = multitype();
        const uint16_t b = multitype();
        const uint16_t less = addressOperand();
        const uint16_t equal = addressOperand();
        const uint16_t greater = addressOperand();
        charge(1);
        jumpTo(a < b ? less : a == b ? equal : greater);
        break;
      }
      case OP_CALL: {
        const uint16_t address = addressOperand();
        charge(1);
        const uint16_t location = word(70);
        const uint16_t fill = word(location);
        setWord(uint16_t(location + 2 + 2 * fill), uint16_t(m_operandPos));
        setWord(location, uint16_t(fill + 1));
        jumpTo(address);
        break;
      }
      case OP_RETURN: {
        charge(1);
        const uint16_t location = word(70);
        uint16_t fill = word(location);
        if (fill == 0) return UDVM_STACK_UNDERFLOW;
        --fill;
        setWord(location, fill);
        jumpTo(word(uint16_t(location + 2 + 2 * fill)));
        break;
      }
      case OP_SWITCH: {
        const uint16_t n = literal();
        const uint16_t j = multitype();
        charge(1 + uint64_t(n));
        uint16_t target = 0;
        for (uint32_t i = 0; i < n; ++i) {
          const uint16_t address = addressOperand();
          if (i == j) target = address;
        }
        if (j >= n) return UDVM_SWITCH_VALUE_TOO_HIGH;
        jumpTo(target);
        break;
      }
      case OP_CRC: {
        const uint16_t value = multitype();
        const uint16_t position = multitype();
        const uint16_t length = multitype();
        const uint16_t address = addressOperand();
        charge(1 + uint64_t(length));
        const CopyBounds bounds = copyBounds();
        uint16_t fcs = 0xFFFF;
        uint16_t from = position;
        for (uint32_t i = 0; i < length; ++i) {
          fcs = uint16_t((fcs >> 8) ^ kFcs.entries[(fcs ^ cell(from)) & 0xFF]);
          from = nextAddress(bounds, from);
        }
        if (fcs == value)
          m_pc = uint16_t(m_operandPos);
        else
          jumpTo(address);
        break;
      }
      case OP_INPUT_BYTES: {
        const uint16_t length = multitype();
        const uint16_t destination = multitype();
        const uint16_t address = addressOperand();
        charge(1 + uint64_t(length));
        discardPartialByte();
        if (m_inputLength - m_inputPos < length) {
          jumpTo(address);
          break;
        }
        writeBytes(destination, m_input + m_inputPos, length);
        m_inputPos += length;
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_INPUT_BITS: {
        const uint16_t length = multitype();
        const uint16_t destination = multitype();
        const uint16_t address = addressOperand();
        charge(1);
        checkBitOrder();
        if (length > 16) return UDVM_TOO_MANY_BITS_REQUESTED;
        uint16_t value;
        if (!inputBits(length, word(68) & 4, value)) {
          jumpTo(address);
          break;
        }
        setWord(destination, value);
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_INPUT_HUFFMAN: {
        const uint16_t destination = multitype();
        const uint16_t address = addressOperand();
        const uint16_t n = literal();
        charge(1 + uint64_t(n));
        struct Set {
          uint16_t bits, lower, upper, uncompressed;
        };
        std::vector<Set> sets(n);
        uint32_t totalBits = 0;
        for (Set& set : sets) {
          set.bits = multitype();
          set.lower = multitype();
          set.upper = multitype();
          set.uncompressed = multitype();
          totalBits += set.bits;
        }
        checkBitOrder();
        if (totalBits > 16) return UDVM_TOO_MANY_BITS_REQUESTED;
        const bool lsbFirst = word(68) & 2;
        uint32_t h = 0;
        bool matched = n == 0, ranOut = false;
        for (const Set& set : sets) {
          uint16_t k;
          if (!inputBits(set.bits, lsbFirst, k)) {
            ranOut = true;
            break;
          }
          h = (h << set.bits) + k;
          if (h < set.lower || h > set.upper) continue;
          setWord(destination, uint16_t(h + set.uncompressed - set.lower));
          matched = true;
          break;
        }
        if (ranOut) {
          jumpTo(address);
          break;
        }
        if (!matched) return UDVM_HUFFMAN_NO_MATCH;
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_STATE_ACCESS: {
        const uint16_t idStart = multitype();
        const uint16_t idLength = multitype();
        const uint16_t stateBegin = multitype();
        uint16_t stateLength = multitype();
        uint16_t stateAddress = multitype();
        uint16_t stateInstruction = multitype();
        if (!m_states) return UDVM_INTERNAL_ERROR;
        if (idLength < 6 || idLength > 20) return UDVM_INVALID_STATE_ID_LENGTH;
        uint8_t partial[20];
        readBytes(idStart, idLength, partial);
        UdvmStatePtr state = m_states->findState(partial, idLength);
        if (!state) return UDVM_STATE_NOT_FOUND;
        if (stateBegin != 0 && stateLength == 0) return UDVM_INVALID_STATE_PROBE;
        if (!stateLength) stateLength = state->length;
        if (!stateAddress) stateAddress = state->address;
        if (!stateInstruction) stateInstruction = state->instruction;
        charge(1 + uint64_t(stateLength));
        if (size_t(stateBegin) + stateLength > state->value.size()) return UDVM_STATE_TOO_SHORT;
        writeBytes(stateAddress, state->value.data() + stateBegin, stateLength);
        if (stateInstruction)
          jumpTo(stateInstruction);
        else
          m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_STATE_CREATE: {
        UdvmStateOperation op;
        op.create = true;
        op.length = multitype();
        op.address = multitype();
        op.instruction = multitype();
        op.minimumAccessLength = multitype();
        op.retentionPriority = multitype();
        charge(1 + uint64_t(op.length));
        if (op.minimumAccessLength < 6 || op.minimumAccessLength > 20) return UDVM_INVALID_STATE_ID_LENGTH;
        if (op.retentionPriority == 65535) return UDVM_INVALID_STATE_PRIORITY;
        if (++m_createRequests > 4) return UDVM_TOO_MANY_STATE_REQUESTS;
        result.operations.push_back(std::move(op));
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_STATE_FREE: {
        UdvmStateOperation op;
        op.address = multitype();  // where the partial identifier lies, read at the end
        op.length = multitype();
        charge(1);
        if (op.length < 6 || op.length > 20) return UDVM_INVALID_STATE_ID_LENGTH;
        if (++m_freeRequests > 4) return UDVM_TOO_MANY_STATE_REQUESTS;
        result.operations.push_back(std::move(op));
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_OUTPUT: {
        const uint16_t start = multitype();
        const uint16_t length = multitype();
        charge(1 + uint64_t(length));
        if (m_outputTotal + length > MAX_OUTPUT) return UDVM_OUTPUT_OVERFLOW;
        readBytes(start, length, result.output);
        m_outputTotal += length;
        result.outputSeen = true;
        m_pc = uint16_t(m_operandPos);
        break;
      }
      case OP_END_MESSAGE: {
        uint16_t operands[7];
        for (uint16_t& operand : operands) operand = multitype();
        charge(1 + uint64_t(operands[2]));
        endMessage(result, operands);
        return UDVM_OK;
      }
      default:
        return UDVM_INVALID_OPCODE;
    }
  }
}

// The loop, instruction by instruction (the write position p = $70, the
// circular buffer 622..4095):
//   483 INPUT-HUFFMAN 32 @587 (7,0,23,16401) (1,48,191,0) (0,192,199,16425) (1,400,511,144)
//   514 COMPARE $32 16401 @525 @587 @535
//   525 OUTPUT 33 1;  COPY-LITERAL 33 1 $70;  JUMP 483                   literal: 11 cycles
//   535 MULTIPLY $32 4;  COPY $32 4 34;  INPUT-BITS $34 34 @621;  ADD $36 $34
//   550 INPUT-HUFFMAN 32 @621 (5,0,31,47);  MULTIPLY $32 4;  COPY $32 4 38
//   566 INPUT-BITS $38 38 @621;  ADD $40 $38;  LOAD 32 $70
//   577 COPY-OFFSET $40 $36 $70;  OUTPUT $32 $36;  JUMP 483       pair: 28 + 2 length cycles
// A pass runs here only when its code is in memory as the compressor sends
// it, the registers hold the bytecode's values, and the whole pass succeeds
// (input, cycles, output room, table entries of at most 16 extra bits, a
// length within the circular buffer); otherwise the interpreter runs it, and
// fails where it fails.
bool Udvm::deflateLoop(UdvmResult& result) {
  if (!m_lastP) return false;
  const uint8_t* code = UdvmCompressorDeflate::bytecode() + (DEFLATE_LOOP - DEFLATE_BYTECODE_ADDRESS);
  if (memcmp(m_memory + DEFLATE_LOOP, code, DEFLATE_LOOP_END - DEFLATE_LOOP) != 0) return false;
  uint8_t* const mem = m_memory;
  auto get = [mem](uint32_t address) { return uint16_t(mem[address] << 8 | mem[address + 1]); };
  auto put = [mem](uint32_t address, uint32_t value) {
    mem[address] = uint8_t(value >> 8);
    mem[address + 1] = uint8_t(value);
  };
  if (get(64) != DEFLATE_LEFT || get(66) != DEFLATE_RIGHT || get(68) != DEFLATE_BIT_ORDER) return false;
  // The length and distance entries (extra bits, base) the passes read,
  // decoded once for as long as their bytes stay the same (the passes do
  // not write them), into the tables looked up by the arriving bits.
  if (!m_deflateTablesValid || memcmp(m_deflateTableBytes, mem + DEFLATE_TABLES, sizeof m_deflateTableBytes) != 0) {
    memcpy(m_deflateTableBytes, mem + DEFLATE_TABLES, sizeof m_deflateTableBytes);
    DeflateEntry entries[DEFLATE_ENTRIES];
    for (uint32_t i = 0; i < DEFLATE_ENTRIES; ++i)
      entries[i] = DeflateEntry{get(DEFLATE_TABLES + 4 * i), get(DEFLATE_TABLES + 4 * i + 2)};
    static_assert(DEFLATE_ENTRIES == DEFLATE_DISTANCE_FIRST + 32);
    // Symbols 257 to 287 read the entries from the first on (the two unused
    // ones, 286 and 287, the first two distance entries).
    const DeflateFixedCodes& codes = DeflateFixedCodes::table();
    for (uint32_t bits = 0; bits < 512; ++bits) {
      const uint16_t symbol = codes.entries[bits].symbol;
      const DeflateEntry entry = symbol > 256 ? entries[symbol - 257] : DeflateEntry{0, 0};
      m_deflateSymbols[bits] = DeflateSymbol{symbol, entry.extra, entry.base, 0};
    }
    for (uint32_t bits = 0; bits < 32; ++bits) m_deflateDistances[bits] = entries[DEFLATE_DISTANCE_FIRST + kReversed5[bits]];
    m_deflateTablesValid = true;
  }
  const DeflateSymbol* const symbols = m_deflateSymbols;
  const DeflateEntry* const distances = m_deflateDistances;

  // The registers the passes write, kept here and stored when they stop.
  uint32_t position = get(70), r32 = get(32), r34 = get(34), r36 = get(36), r38 = get(38), r40 = get(40);
  if (position < DEFLATE_LEFT || position >= DEFLATE_RIGHT) return false;
  // The circular buffer is written when the passes stop: what they put in
  // it is the output they gave, in the same order. Until then a copy reads
  // its bytes from the output, or, from farther back, from the buffer as it
  // was (the bytes at the write position onwards, the oldest first), which
  // the passes have not yet overwritten there.
  const uint32_t startInside = position - DEFLATE_LEFT;
  // The input from the current bit on: what is left of the current byte,
  // then the bytes after it, least significant bit first.
  const uint8_t entryBuffer = m_bitBuffer;
  const unsigned entryCount = m_bitCount;
  const size_t entryPos = m_inputPos;
  uint64_t bits = entryBuffer;
  unsigned count = entryCount;
  size_t next = entryPos;
  // Counters and output kept in locals: the byte stores into the memory
  // would otherwise make the compiler reload them after each. The output
  // total may grow by outputRoom at most.
  uint64_t cycles = m_cyclesUsed;
  const uint64_t cyclesAvailable = m_cyclesAvailable;
  const size_t outputRoom = MAX_OUTPUT - std::min<size_t>(m_outputTotal, MAX_OUTPUT);
  bool ended = false;
  bool outputSeen = false;  // an OUTPUT ran, if only of no bytes
  const uint8_t* const input = m_input;
  const size_t inputLength = m_inputLength;
  std::vector<uint8_t>& output = result.output;
  const size_t outStart = output.size();
  size_t outLength = outStart;
  // Room for what the input likely decodes to; grown when a pass needs more.
  // A copy writes up to 15 bytes past its end (16 at a time), so 16 more
  // bytes than the output are always there.
  constexpr size_t SLACK = 16;
  output.resize(outLength + std::min<size_t>(8 * (inputLength - next) + 64, MAX_OUTPUT) + SLACK);
  uint8_t* out = output.data();
  // Output may be written up to the limit without a further check: the
  // lesser of the room made and the room the message has left.
  const size_t outEnd = outStart + outputRoom;
  size_t outLimit = std::min(output.size() - SLACK, outEnd);
  // Whether n more bytes may be output, growing the room when the message
  // has it.
  auto fits = [&](size_t n) {
    if (outLength + n <= outLimit) return true;
    if (outLength + n > outEnd) return false;
    output.resize(std::max(output.size() * 2, outLength + n + SLACK));
    out = output.data();
    outLimit = std::min(output.size() - SLACK, outEnd);
    return true;
  };
  for (;;) {
    // All the bits a pass may take (9 + 16 + 5 + 16) when the input has
    // them, loaded eight bytes at a time while eight are left. Bits above
    // count may hold the start of the next byte, which the next load puts
    // there again; a pass only uses bits below count.
    if (count < 46) {
      if (std::endian::native == std::endian::little && inputLength - next >= 8) {
        uint64_t word;
        memcpy(&word, input + next, 8);
        bits |= word << count;
        const unsigned taken = (63 - count) >> 3;
        next += taken;
        count += taken * 8;
      } else {
        while (count <= 56 && next < inputLength) {
          bits |= uint64_t(input[next++]) << count;
          count += 8;
        }
      }
    }
    unsigned used = 7 + unsigned(kFixedCodeLengths >> (2 * (bits & 31)) & 3);
    if (used > count) break;
    const DeflateSymbol symbolEntry = symbols[bits & 511];
    const uint32_t symbol = symbolEntry.symbol;
    if (symbol < 256) {
      if (cycles + 11 > cyclesAvailable || !fits(1)) break;
      cycles += 11;
      r32 = symbol;
      if (++position == DEFLATE_RIGHT) position = DEFLATE_LEFT;
      out[outLength++] = uint8_t(symbol);
    } else if (symbol == 256) {
      if (cycles + 6 > cyclesAvailable) break;
      cycles += 6;
      r32 = symbol + DEFLATE_LENGTH_BIAS;
      ended = true;
    } else {
      // The length entry (extra bits, base) and its extra bits.
      const uint32_t lengthExtra = symbolEntry.extra;
      if (lengthExtra > 16 || used + lengthExtra + 5 > count) break;
      const uint32_t lengthValue = uint32_t(bits >> used) & ((1u << lengthExtra) - 1);
      used += lengthExtra;
      const uint32_t length = uint16_t(symbolEntry.base + lengthValue);
      // The distance code (5 bits, most significant first), its entry and extra bits.
      const DeflateEntry distanceEntry = distances[uint32_t(bits >> used) & 31];
      used += 5;
      const uint32_t distanceExtra = distanceEntry.extra;
      if (distanceExtra > 16 || used + distanceExtra > count) break;
      const uint32_t distanceValue = uint32_t(bits >> used) & ((1u << distanceExtra) - 1);
      used += distanceExtra;
      const uint32_t distance = uint16_t(distanceEntry.base + distanceValue);
      if (length > DEFLATE_RING || cycles + 28 + 2ull * length > cyclesAvailable || !fits(length)) break;
      cycles += 28 + 2ull * length;
      // COPY-OFFSET from the write position back by the distance, counted
      // inside the circular buffer (a distance of 0 or of the buffer's size
      // reads the byte about to be written, the oldest), a byte at a time (a
      // source less than the length behind repeats itself); OUTPUT gives the
      // same bytes. Back by `back` in the buffer is as far back in the bytes
      // written to it: the output of these passes, the buffer before them.
      uint32_t back = distance < DEFLATE_RING ? distance : distance % DEFLATE_RING;
      if (back == 0) back = DEFLATE_RING;
      uint8_t* const target = out + outLength;
      const uint32_t produced = uint32_t(outLength - outStart);
      uint32_t done = 0;
      if (back > produced) {
        // From the buffer as it was: the bytes there from the oldest on,
        // up to those these passes overwrote (which the output holds),
        // in at most two runs (the buffer's end, then its start).
        uint32_t from = startInside + (DEFLATE_RING - (back - produced));
        if (from >= DEFLATE_RING) from -= DEFLATE_RING;
        const uint32_t old = std::min(length, back - produced);
        while (done < old) {
          const uint32_t n = std::min(old - done, DEFLATE_RING - from);
          // Sixteen bytes at a time: the memory goes on past the buffer,
          // and the output has room past the copy.
          const uint8_t* const source = mem + DEFLATE_LEFT + from;
          for (uint32_t i = 0; i < n; i += 16) memcpy(target + done + i, source + i, 16);
          done += n;
          from = 0;
        }
      }
      if (done < length) {
        // From the output, `back` behind.
        uint8_t* const to = target + done;
        const uint8_t* const source = to - back;
        const uint32_t n = length - done;
        if (back >= 16) {
          for (uint32_t i = 0; i < n; i += 16) memcpy(to + i, source + i, 16);
        } else if (back >= 8) {
          for (uint32_t i = 0; i < n; i += 8) memcpy(to + i, source + i, 8);
        } else {
          for (uint32_t i = 0; i < n; ++i) to[i] = source[i];
        }
      }
      outLength += length;
      outputSeen = true;
      r32 = position;
      r34 = lengthValue;
      r36 = length;
      r38 = distanceValue;
      r40 = distance;
      position += length;
      if (position >= DEFLATE_RIGHT) position -= DEFLATE_RING;
    }
    bits >>= used;
    count -= used;
    if (ended) break;
  }
  // The circular buffer gets what the passes output: the last bytes, as
  // many as it holds, ending at the write position.
  {
    const size_t produced = outLength - outStart;
    const uint32_t n = uint32_t(std::min<size_t>(produced, DEFLATE_RING));
    const uint8_t* source = out + outLength - n;
    uint32_t to = position - DEFLATE_LEFT;
    to = to >= n ? to - n : to + DEFLATE_RING - n;
    for (uint32_t done = 0; done < n;) {
      const uint32_t run = std::min(n - done, DEFLATE_RING - to);
      memcpy(mem + DEFLATE_LEFT + to, source + done, run);
      done += run;
      to = 0;
    }
  }
  output.resize(outLength);
  const bool ran = cycles != m_cyclesUsed;  // every pass costs cycles
  if (!ran) return false;
  // Input bits taken: those in the buffer at the start and in the bytes
  // loaded since, less those still in the buffer.
  const uint64_t consumed = entryCount + 8 * uint64_t(next - entryPos) - count;
  m_cyclesUsed = cycles;
  m_outputTotal += outLength - outStart;
  // The passes wrote their registers and into the circular buffer.
  written(32, 42);
  written(70, 72);
  written(DEFLATE_LEFT, DEFLATE_RIGHT);
  if (outputSeen || outLength != outStart) result.outputSeen = true;
  if (ended) m_pc = DEFLATE_LOOP_END;
  put(32, r32);
  put(34, r34);
  put(36, r36);
  put(38, r38);
  put(40, r40);
  put(70, position);
  // The input reader where the passes left it.
  if (consumed <= entryCount) {
    m_bitBuffer = uint8_t(entryBuffer >> consumed);
    m_bitCount = uint8_t(entryCount - consumed);
  } else {
    const uint64_t after = consumed - entryCount;
    m_inputPos = entryPos + size_t(after / 8);
    const unsigned partial = unsigned(after % 8);
    if (partial) {
      m_bitBuffer = uint8_t(m_input[m_inputPos++] >> partial);
      m_bitCount = uint8_t(8 - partial);
    } else {
      m_bitBuffer = 0;
      m_bitCount = 0;
    }
  }
  return ran;
}

void Udvm::endMessage(UdvmResult& result, const uint16_t operands[7]) {
  const uint16_t feedbackLocation = operands[0];
  const uint16_t parametersLocation = operands[1];
  if (feedbackLocation) {
    result.requestedFeedbackGiven = true;
    const uint8_t flags = cell(feedbackLocation);
    result.requestedFeedbackFlags = flags & 0x07;
    if (flags & 0x04) {
      const uint8_t b = cell(feedbackLocation + 1u);
      result.requestedFeedback.assign(1, b);
      if (b & 0x80)
        for (uint32_t i = 0; i < (b & 0x7Fu); ++i) result.requestedFeedback.push_back(cell(feedbackLocation + 2u + i));
    }
  }
  if (parametersLocation) {
    cell(parametersLocation);
    result.peerVersion = cell(parametersLocation + 1u);
  }
  const uint16_t minimumAccessLength = operands[5];
  const uint16_t priority = operands[6];
  if (minimumAccessLength >= 6 && minimumAccessLength <= 20 && priority != 65535) {
    if (++m_createRequests > 4) fail(UDVM_TOO_MANY_STATE_REQUESTS);
    UdvmStateOperation op;
    op.create = true;
    op.length = operands[2];
    op.address = operands[3];
    op.instruction = operands[4];
    op.minimumAccessLength = minimumAccessLength;
    op.retentionPriority = priority;
    result.operations.push_back(std::move(op));
  }
  for (UdvmStateOperation& op : result.operations) {
    if (op.create) {
      if (!op.value.capacity()) op.value = result.takeValueBuffer();
      op.value.clear();
      readBytes(op.address, op.length, op.value);
      const uint8_t header[8] = {uint8_t(op.length >> 8),      uint8_t(op.length),
                                 uint8_t(op.address >> 8),     uint8_t(op.address),
                                 uint8_t(op.instruction >> 8), uint8_t(op.instruction),
                                 uint8_t(op.minimumAccessLength >> 8), uint8_t(op.minimumAccessLength)};
      // The bytecode hashed these same bytes just before (ours does: the
      // description, then the value where it lies, written to no more
      // since): that digest is the identifier. Otherwise the state memory
      // may still know their digest.
      const CopyBounds bounds = copyBounds();
      const uint32_t runEnd = op.address < bounds.right && bounds.right < MEMORY_SIZE ? bounds.right : MEMORY_SIZE;
      if (m_hashedValid && m_hashedBegin == op.address && m_hashedEnd == uint32_t(op.address) + op.length &&
          m_hashedEnd <= runEnd && memcmp(m_hashedHead, header, sizeof header) == 0)
        memcpy(op.identifier, m_hashedDigest, 20);
      else if (m_states)
        m_states->digest(m_sha, header, sizeof header, op.value.data(), op.value.size(), op.identifier);
      else
        UdvmState::computeIdentifier(op.length, op.address, op.instruction, op.minimumAccessLength,
                                     op.value.data(), op.value.size(), op.identifier);
    } else {
      op.partialIdentifier.clear();
      readBytes(op.address, op.length, op.partialIdentifier);
    }
  }
}

}  // namespace SIP
