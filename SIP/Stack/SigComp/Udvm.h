#pragma once
// The Universal Decompressor Virtual Machine: runs the decompression bytecode
// of one received SigComp message (uploaded in the message or taken from a
// saved state) over the message's compressed input and yields the
// decompressed text, the feedback data and the state requests.
//
// Everything the machine reads comes from the peer, so the memory is one fixed
// 16384-byte block reached only through a bounds-checked accessor, and every
// length in the header is checked against the bytes present.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SAL/Utils/Digest.h"
#include "SIP/Stack/SigComp/UdvmStateHandler.h"

namespace SIP {

// Decompression failure reasons (the negative-acknowledgement codes).
enum UdvmReason : int {
  UDVM_OK = 0,
  UDVM_STATE_NOT_FOUND = 1,
  UDVM_CYCLES_EXHAUSTED = 2,
  UDVM_USER_REQUESTED = 3,
  UDVM_SEGFAULT = 4,
  UDVM_TOO_MANY_STATE_REQUESTS = 5,
  UDVM_INVALID_STATE_ID_LENGTH = 6,
  UDVM_INVALID_STATE_PRIORITY = 7,
  UDVM_OUTPUT_OVERFLOW = 8,
  UDVM_STACK_UNDERFLOW = 9,
  UDVM_BAD_INPUT_BITORDER = 10,
  UDVM_DIV_BY_ZERO = 11,
  UDVM_SWITCH_VALUE_TOO_HIGH = 12,
  UDVM_TOO_MANY_BITS_REQUESTED = 13,
  UDVM_INVALID_OPERAND = 14,
  UDVM_HUFFMAN_NO_MATCH = 15,
  UDVM_MESSAGE_TOO_SHORT = 16,
  UDVM_INVALID_CODE_LOCATION = 17,
  UDVM_BYTECODES_TOO_LARGE = 18,
  UDVM_INVALID_OPCODE = 19,
  UDVM_INVALID_STATE_PROBE = 20,
  UDVM_MULTILOAD_OVERWRITTEN = 22,
  UDVM_STATE_TOO_SHORT = 23,
  UDVM_INTERNAL_ERROR = 24,
};

// One state request of a message, in the order the bytecode made it.
struct UdvmStateOperation {
  bool create = false;
  // create: the state as the bytecode described it, identifier computed.
  uint16_t length = 0;
  uint16_t address = 0;
  uint16_t instruction = 0;
  uint16_t minimumAccessLength = 0;
  uint16_t retentionPriority = 0;
  uint8_t identifier[20] = {};
  std::vector<uint8_t> value;
  // free: the partial identifier (6 to 20 bytes).
  std::vector<uint8_t> partialIdentifier;
};

// What one run produced; read by the manager.
struct UdvmResult {
  std::vector<uint8_t> output;
  bool outputSeen = false;  // an OUTPUT instruction ran (a 0-byte message is still a message)
  // The requested feedback item as it goes on the wire (short form: one
  // byte; long form: the length byte and the field); empty when none.
  std::vector<uint8_t> requestedFeedback;
  uint8_t requestedFeedbackFlags = 0;  // the Q, S and I bits
  // END-MESSAGE gave a feedback location: the item above (none when Q is
  // clear) replaces the one returned so far; without a location that one
  // stays (RFC 4896 section 9.2).
  bool requestedFeedbackGiven = false;
  // The returned feedback field of the received header (without its length byte).
  std::vector<uint8_t> returnedFeedback;
  bool returnedFeedbackSeen = false;
  uint8_t peerVersion = 0;  // SigComp_version of the returned parameters, 0 when none
  std::vector<UdvmStateOperation> operations;
  uint64_t cyclesUsed = 0;
  uint64_t cyclesAvailable = 0;

  // Empties every field; the buffers keep their room for the next message.
  void clear() {
    output.clear();
    outputSeen = false;
    requestedFeedback.clear();
    requestedFeedbackFlags = 0;
    requestedFeedbackGiven = false;
    returnedFeedback.clear();
    returnedFeedbackSeen = false;
    peerVersion = 0;
    clearOperations();
    cyclesUsed = 0;
    cyclesAvailable = 0;
  }
  // Empties the operations; the buffers of the states' values are kept for
  // the next message's (takeValueBuffer).
  void clearOperations() {
    for (UdvmStateOperation& op : operations)
      if (op.value.capacity() && m_spareValues.size() < MAX_SPARE_VALUES) {
        op.value.clear();
        m_spareValues.push_back(std::move(op.value));
      }
    operations.clear();
  }
  // An empty buffer for a state's value, with room when one was kept.
  std::vector<uint8_t> takeValueBuffer() {
    if (m_spareValues.empty()) return {};
    std::vector<uint8_t> buffer = std::move(m_spareValues.back());
    m_spareValues.pop_back();
    return buffer;
  }

 private:
  static constexpr size_t MAX_SPARE_VALUES = 4;
  std::vector<std::vector<uint8_t>> m_spareValues;
};

class Udvm {
 public:
  static constexpr uint32_t MEMORY_SIZE = 16384;
  static constexpr uint32_t CYCLES_PER_BIT = 16;
  static constexpr uint32_t SIGCOMP_VERSION = 2;
  static constexpr uint32_t MAX_OUTPUT = 65536;

  // The state memory may be null: state references then fail.
  explicit Udvm(const UdvmStateHandler* states);
  Udvm(const Udvm&) = delete;
  Udvm& operator=(const Udvm&) = delete;

  // Parses the header of one whole SigComp message, loads its bytecode or
  // state and runs the machine. Returns 0 or a failure reason; on failure the
  // result holds no output and no state operations.
  int decompressMessage(const uint8_t* message, size_t length, UdvmResult& result);

  // The steps decompressMessage is made of.
  int loadBytecode(const uint8_t* message, size_t length, size_t position, uint32_t destination,
                   uint32_t codeLength);
  int loadState(const uint8_t* partialId, size_t partialLength);
  // Fixes the cycle budget from the whole message length and writes the
  // useful values at 0 to 31.
  void setInput(const uint8_t* input, size_t inputLength, size_t messageLength);
  int run(UdvmResult& result);

  // The memory after a run (tests).
  const uint8_t* memory() const { return m_memory; }
  // Whether the decoding loop of our own deflate bytecode runs natively
  // (the default) or instruction by instruction; both give the same result
  // to the bit (tests compare them).
  void setNativeDeflateLoop(bool native) { m_nativeDeflateLoop = native; }

 private:
  struct Failure {
    int reason;
  };
  [[noreturn]] static void fail(int reason) { throw Failure{reason}; }

  // The accessors: every read and write of the memory goes through them,
  // and every write is noted (written) for the clearing and the digest below.
  uint8_t cell(uint32_t address) const {
    if (address >= MEMORY_SIZE) fail(UDVM_SEGFAULT);
    return m_memory[address];
  }
  void setByte(uint32_t address, uint8_t value) {
    if (address >= MEMORY_SIZE) fail(UDVM_SEGFAULT);
    written(address, address + 1);
    m_memory[address] = value;
  }
  uint16_t word(uint32_t address) const { return uint16_t(cell(address) << 8 | cell(address + 1)); }
  void setWord(uint32_t address, uint16_t value) {
    setByte(address, uint8_t(value >> 8));
    setByte(address + 1, uint8_t(value));
  }
  // Notes that [begin, end) was written: the next message clears memory up
  // to the highest address written only, and a digest of bytes written
  // since it was taken is no longer theirs.
  void written(uint32_t begin, uint32_t end) {
    if (end > m_dirtyEnd) m_dirtyEnd = end;
    if (begin < m_hashedEnd && end > m_hashedBegin) m_hashedValid = false;
  }
  // The byte-copying successor of an address: the circular buffer between
  // byte_copy_left and byte_copy_right, taken at the start of the copy.
  struct CopyBounds {
    uint16_t left;
    uint16_t right;
  };
  CopyBounds copyBounds() const { return CopyBounds{word(64), word(66)}; }
  static uint16_t nextAddress(const CopyBounds& bounds, uint16_t address) {
    const uint16_t k = uint16_t(address + 1);
    return k == bounds.right ? bounds.left : k;
  }
  // Walks `length` addresses from `address` as nextAddress does, a run of
  // consecutive addresses at a time (up to byte_copy_right, where the walk
  // goes on at byte_copy_left, or the end of the memory, where it fails):
  // run(first address, count) for each. Returns the address after the last.
  template <class Run>
  uint32_t walkRuns(uint16_t address, uint32_t length, Run run) const {
    const CopyBounds bounds = copyBounds();
    uint32_t at = address;
    while (length) {
      if (at >= MEMORY_SIZE) fail(UDVM_SEGFAULT);
      const uint32_t end = at < bounds.right && bounds.right < MEMORY_SIZE ? bounds.right : MEMORY_SIZE;
      const uint32_t n = std::min(length, end - at);
      run(at, n);
      length -= n;
      at += n;
      if (at == bounds.right) at = bounds.left;
    }
    return at;
  }
  // Byte copies out of and into the memory under the circular-buffer rule.
  void readBytes(uint16_t address, uint32_t length, std::vector<uint8_t>& out);
  void readBytes(uint16_t address, uint32_t length, uint8_t* out);
  // Returns the address after the last byte written.
  uint16_t writeBytes(uint16_t address, const uint8_t* bytes, uint32_t length);

  // Operand decoding at m_operandPos.
  uint8_t fetch();
  uint16_t literal();
  uint16_t referenceAddress();
  uint16_t multitype();
  uint16_t addressOperand();

  void charge(uint64_t cycles);
  void jumpTo(uint32_t address);
  bool inputBits(uint32_t count, bool lsbFirst, uint16_t& value);
  void discardPartialByte() { m_bitCount = 0; }
  void checkBitOrder();
  int execute(UdvmResult& result);
  void endMessage(UdvmResult& result, const uint16_t operands[7]);
  // Runs passes of the deflate bytecode's decoding loop natively while
  // nothing is out of the ordinary; true when it ran at least one.
  bool deflateLoop(UdvmResult& result);

  const UdvmStateHandler* m_states;
  uint8_t m_memory[MEMORY_SIZE];
  bool m_memoryClear = true;  // all zero since the constructor
  // The memory of an earlier message is still to be cleared: loading the
  // bytecode or the state clears what the load does not overwrite.
  bool m_clearPending = false;
  void clearAround(uint32_t begin, uint32_t end);
  // Every address at or above it is still zero.
  uint32_t m_dirtyEnd = 0;
  // The last SHA-1 instruction of the message over a run of consecutive
  // addresses: its first 8 bytes, the rest's addresses (valid while none of
  // them is written) and the digest. END-MESSAGE's state over the same
  // bytes takes the digest.
  uint8_t m_hashedHead[8] = {};
  uint32_t m_hashedBegin = 0;
  uint32_t m_hashedEnd = 0;
  bool m_hashedValid = false;
  uint8_t m_hashedDigest[20] = {};
  // The SHA-1 context of the machine's digests, kept from message to message
  // and at its start between two digests (final leaves it so).
  SAL::SHA1 m_sha;
  bool m_nativeDeflateLoop = true;
  // The deflate loop's length and distance entries (extra bits, base),
  // decoded, and the memory bytes they were decoded from.
  struct DeflateEntry {
    uint16_t extra;
    uint16_t base;
  };
  static constexpr uint32_t DEFLATE_ENTRIES = 61;
  uint8_t m_deflateTableBytes[4 * DEFLATE_ENTRIES] = {};
  bool m_deflateTablesValid = false;
  // Looked up by the next bits as they arrive, one load each: the fixed
  // code's symbol with its length entry (for a length symbol) by 9 bits,
  // the distance entry by the 5 bits of the distance code.
  struct DeflateSymbol {
    uint16_t symbol;
    uint16_t extra;
    uint16_t base;
    uint16_t unused;
  };
  DeflateSymbol m_deflateSymbols[512] = {};
  DeflateEntry m_deflateDistances[32] = {};
  uint64_t m_cyclesUsed = 0;
  uint64_t m_cyclesAvailable = 0;
  uint16_t m_pc = 0;
  uint32_t m_operandPos = 0;
  // The input reader: the compressed bytes after the header.
  const uint8_t* m_input = nullptr;
  size_t m_inputLength = 0;
  size_t m_inputPos = 0;
  uint8_t m_bitBuffer = 0;  // the bits of the current byte not yet passed on
  uint8_t m_bitCount = 0;   // how many of them remain
  bool m_lastP = false;     // the P bit with which the current byte was taken
  // Per message.
  uint16_t m_partialIdLength = 0;
  uint16_t m_stateLength = 0;
  size_t m_outputTotal = 0;
  int m_createRequests = 0;
  int m_freeRequests = 0;
  // STATE-FREE operands, read at END-MESSAGE.
  struct PendingFree {
    uint16_t start;
    uint16_t length;
  };
  std::vector<PendingFree> m_pendingFrees;
  // The bytes of a SHA-1 instruction whose input wraps around the circular
  // buffer, gathered.
  std::vector<uint8_t> m_shaInput;
};

}  // namespace SIP
