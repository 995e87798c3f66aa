// The UDVM on small hand-written bytecodes: the limits every peer-supplied
// program runs into, and the static dictionary state.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SAL/Utils/Digest.h"
#include "SIP/Stack/SigComp/Udvm.h"
#include "SIP/Stack/SigComp/UdvmStateHandler.h"

using namespace SIP;

namespace {

const uint8_t END_MESSAGE[] = {0x23, 0, 0, 0, 0, 0, 0, 0};

// A message that uploads the bytecode to address 128, followed by the input.
std::vector<uint8_t> upload(std::vector<uint8_t> code, const std::vector<uint8_t>& input = {}) {
  std::vector<uint8_t> message{0xF8, uint8_t(code.size() >> 4), uint8_t((code.size() & 0x0F) << 4 | 1)};
  message.insert(message.end(), code.begin(), code.end());
  message.insert(message.end(), input.begin(), input.end());
  return message;
}

std::vector<uint8_t> withEnd(std::vector<uint8_t> code) {
  code.insert(code.end(), END_MESSAGE, END_MESSAGE + sizeof END_MESSAGE);
  return code;
}

struct Outcome {
  int rc;
  UdvmResult result;
};

Outcome run(const std::vector<uint8_t>& message, const UdvmStateHandler* states = nullptr) {
  static UdvmStateHandler shared;
  auto udvm = std::make_unique<Udvm>(states ? states : &shared);
  Outcome r;
  r.rc = udvm->decompressMessage(message.data(), message.size(), r.result);
  return r;
}

std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace

TEST(SigCompUdvm, CopyingBytecodeOutputsItsInput) {
  // loop: INPUT-BYTES (1, 256, end); OUTPUT (256, 1); JUMP (loop); end: END-MESSAGE
  const std::vector<uint8_t> code = withEnd({0x1C, 0x01, 0x88, 0x09, 0x22, 0x88, 0x01, 0x16, 0xF9});
  const std::string text = "INVITE sip:bob@example.net SIP/2.0\r\n";
  const Outcome r = run(upload(code, std::vector<uint8_t>(text.begin(), text.end())));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(r.result.output.begin(), r.result.output.end()), text);
  EXPECT_TRUE(r.result.outputSeen);
}

TEST(SigCompUdvm, LimitsGiveTheirReasons) {
  std::vector<uint8_t> fiveCreates;
  for (int i = 0; i < 5; ++i) fiveCreates.insert(fiveCreates.end(), {0x20, 0x01, 0x87, 0x00, 0x06, 0x00});
  // LOAD (66, 16384) makes the whole memory one circular buffer, then
  // 32768 + 32768 + 1 bytes of output; the padding input buys the cycles.
  const std::vector<uint8_t> bigOutput = {0x0E, 0xA0, 0x42, 0x8E, 0x22, 0x00, 0x8F,
                                          0x22, 0x00, 0x8F, 0x22, 0x00, 0x01};
  const struct {
    const char* what;
    std::vector<uint8_t> message;
    int reason;
  } cases[] = {
      {"infinite loop", upload({0x16, 0x00}), UDVM_CYCLES_EXHAUSTED},
      {"DIVIDE by zero", upload(withEnd({0x09, 0x10, 0x00})), UDVM_DIV_BY_ZERO},
      {"REMAINDER by zero", upload(withEnd({0x0A, 0x10, 0x00})), UDVM_DIV_BY_ZERO},
      {"fifth STATE-CREATE", upload(withEnd(fiveCreates)), UDVM_TOO_MANY_STATE_REQUESTS},
      {"output above 65536 bytes", upload(withEnd(bigOutput), std::vector<uint8_t>(400)), UDVM_OUTPUT_OVERFLOW},
      {"write past the memory", upload(withEnd({0x0E, 0x80, 0x3F, 0xFF, 0x01})), UDVM_SEGFAULT},
      {"jump past the memory", upload({0x16, 0x80, 0x40, 0x00}), UDVM_SEGFAULT},
      {"opcode 36", upload({0x24}), UDVM_INVALID_OPCODE},
      {"multitype 0x82", upload(withEnd({0x0E, 0x82, 0x00})), UDVM_INVALID_OPERAND},
      {"literal 0xC1", upload(withEnd({0x0F, 0x86, 0xC1})), UDVM_INVALID_OPERAND},
      // LOAD (70, 512) puts the stack where memory is zero.
      {"POP from an empty stack", upload(withEnd({0x0E, 0xA0, 0x46, 0x89, 0x11, 0x20})), UDVM_STACK_UNDERFLOW},
      {"RETURN with an empty stack", upload({0x0E, 0xA0, 0x46, 0x89, 0x19}), UDVM_STACK_UNDERFLOW},
      {"SWITCH value too high", upload({0x1A, 0x02, 0x02, 0x00, 0x00}), UDVM_SWITCH_VALUE_TOO_HIGH},
      {"INPUT-BITS of 17", upload(withEnd({0x1D, 0x11, 0x20, 0x00}), {0, 0, 0}), UDVM_TOO_MANY_BITS_REQUESTED},
      {"bit order 8", upload(withEnd({0x0E, 0xA0, 0x44, 0x08, 0x1D, 0x01, 0x20, 0x00}), {0}),
       UDVM_BAD_INPUT_BITORDER},
      {"STATE-CREATE priority 65535", upload(withEnd({0x20, 0x01, 0x87, 0x00, 0x06, 0xFF})),
       UDVM_INVALID_STATE_PRIORITY},
      {"STATE-FREE of 5 bytes", upload(withEnd({0x21, 0x20, 0x05})), UDVM_INVALID_STATE_ID_LENGTH},
      {"DECOMPRESSION-FAILURE", upload({0x00}), UDVM_USER_REQUESTED},
      {"code length 0", {0xF8, 0x00, 0x01, 0x00}, UDVM_INVALID_CODE_LOCATION},
      {"bytecode past the message", {0xF8, 0x01, 0x01, 0x16}, UDVM_MESSAGE_TOO_SHORT},
      {"returned feedback past the message", {0xFC, 0x85, 0x01}, UDVM_MESSAGE_TOO_SHORT},
      {"partial identifier past the message", {0xF9, 0x01, 0x02}, UDVM_MESSAGE_TOO_SHORT},
      {"not a SigComp message", {'I', 'N', 'V'}, UDVM_MESSAGE_TOO_SHORT},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.message);
    EXPECT_EQ(r.rc, c.reason) << c.what;
    EXPECT_TRUE(r.result.output.empty()) << c.what;
    EXPECT_TRUE(r.result.operations.empty()) << c.what;
  }
}

TEST(SigCompUdvm, InfiniteLoopStopsAtTheWholeMessageBudget) {
  const std::vector<uint8_t> message = upload({0x16, 0x00}, std::vector<uint8_t>(100, 0x55));
  const Outcome r = run(message);
  ASSERT_EQ(r.rc, UDVM_CYCLES_EXHAUSTED);
  EXPECT_EQ(r.result.cyclesAvailable, 128u * (message.size() + 125));
  EXPECT_EQ(r.result.cyclesUsed, r.result.cyclesAvailable + 1);
}

TEST(SigCompUdvm, DictionaryStateIsPermanentAndReachedOnlyThroughStateAccess) {
  UdvmStateHandler states;
  const uint8_t partial[6] = {0xFB, 0xE5, 0x07, 0xDF, 0xE5, 0xE6};
  UdvmStatePtr dictionary = states.findState(partial, 6);
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(hex(dictionary->identifier, 20), "fbe507dfe5e6aa5af2abb914ceaa05f99ce61ba5");
  EXPECT_EQ(dictionary->length, 4836);
  EXPECT_EQ(dictionary->value.size(), 4836u);
  EXPECT_EQ(dictionary->retentionPriority, 65535);
  aString digest;
  SAL::SHA1::digest(dictionary->value.data(), dictionary->value.size(), digest);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(digest.c_str()), 20), "7561d5013472dd0cb3ecf0ec3bd9fa56b7847d40");
  // Five bytes are too few for its minimum access length.
  EXPECT_EQ(states.findState(partial, 5), nullptr);

  // By partial identifier in the header: its instruction is 0.
  const Outcome byHeader = run({0xF9, 0xFB, 0xE5, 0x07, 0xDF, 0xE5, 0xE6, 0x00}, &states);
  EXPECT_EQ(byHeader.rc, UDVM_STATE_NOT_FOUND);

  // A permanent state is never replaced, nor freed.
  auto impostor = std::make_shared<UdvmState>(*dictionary);
  impostor->retentionPriority = 0;
  EXPECT_EQ(states.stateCreate(impostor), nullptr);
  states.releaseState(dictionary);
  EXPECT_NE(states.findState(partial, 6), nullptr);
  EXPECT_EQ(states.count(), 1u);
}

TEST(SigCompUdvm, StateCreateReadsTheValueAtTheEnd) {
  // STATE-CREATE (4, 32, 0, 6, 3); LOAD (32, 0x4142); END-MESSAGE: the state
  // holds what memory held at END-MESSAGE.
  const Outcome r = run(upload(withEnd({0x20, 0x04, 0x20, 0x00, 0x06, 0x03, 0x0E, 0x20, 0x80, 0x41, 0x42})));
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.result.operations.size(), 1u);
  const UdvmStateOperation& op = r.result.operations[0];
  EXPECT_EQ(op.value, (std::vector<uint8_t>{0x41, 0x42, 0x00, 0x00}));
  EXPECT_EQ(op.retentionPriority, 3);
  uint8_t id[20];
  UdvmState::computeIdentifier(4, 32, 0, 6, op.value.data(), 4, id);
  EXPECT_EQ(memcmp(id, op.identifier, 20), 0);
  EXPECT_FALSE(r.result.outputSeen);
}

// One machine runs message after message: each starts from zeroed memory,
// however high the one before wrote.
TEST(SigCompUdvm, ReusedMachineStartsEveryMessageFromZeroedMemory) {
  UdvmStateHandler states;
  Udvm udvm(&states);
  // MEMSET (10000, 4, 0xAB, 0) and (16380, 4, 0xCD, 0).
  const std::vector<uint8_t> writer = upload(withEnd(
      {0x15, 0x80, 0x27, 0x10, 0x04, 0xA0, 0xAB, 0x00, 0x15, 0x80, 0x3F, 0xFC, 0x04, 0xA0, 0xCD, 0x00}));
  // OUTPUT (10000, 4); OUTPUT (16380, 4).
  const std::vector<uint8_t> reader =
      upload(withEnd({0x22, 0x80, 0x27, 0x10, 0x04, 0x22, 0x80, 0x3F, 0xFC, 0x04}));
  for (int round = 0; round < 2; ++round) {
    UdvmResult result;
    ASSERT_EQ(udvm.decompressMessage(writer.data(), writer.size(), result), 0);
    EXPECT_EQ(udvm.memory()[10000], 0xAB);
    ASSERT_EQ(udvm.decompressMessage(reader.data(), reader.size(), result), 0);
    EXPECT_EQ(result.output, std::vector<uint8_t>(8, 0)) << round;
    // Beyond the useful values (0..31) only the reader's bytecode is left.
    const uint32_t codeEnd = uint32_t(128 + reader.size() - 3);
    for (uint32_t a = 32; a < Udvm::MEMORY_SIZE; ++a)
      if (a < 128 || a >= codeEnd) ASSERT_EQ(udvm.memory()[a], 0) << a;
  }
}

// A state's identifier is the digest of its description and of its value
// as END-MESSAGE finds it, even where the bytecode hashed the same bytes
// before and then wrote into them.
TEST(SigCompUdvm, StateIdentifierFollowsWritesAfterTheBytecodesDigest) {
  UdvmStateHandler states;
  // LOAD the description (16, 64, 128, 6) at 56..63; SHA-1 (56, 24, 1000);
  // MEMSET (at, 1, 0x55, 0); END-MESSAGE creating the state (16, 64, 128, 6).
  auto message = [](std::vector<uint8_t> memsetAddress) {
    std::vector<uint8_t> code{0x0E, 0x38, 0x10, 0x0E, 0x3A, 0x86, 0x0E, 0x3C, 0x87, 0x0E, 0x3E, 0x06,
                              0x0D, 0x38, 0x18, 0xA3, 0xE8, 0x15};
    code.insert(code.end(), memsetAddress.begin(), memsetAddress.end());
    code.insert(code.end(), {0x01, 0xA0, 0x55, 0x00, 0x23, 0x00, 0x00, 0x10, 0x86, 0x87, 0x06, 0x00});
    return upload(code);
  };
  const struct {
    const char* name;
    std::vector<uint8_t> memsetAddress;
    bool valueWritten;
  } cases[] = {
      {"write into the value", {0x86}, true},                  // 64
      {"write into its last byte", {0x80, 0x00, 0x4F}, true},  // 79
      {"write elsewhere", {0xA7, 0xD0}, false},                // 2000
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t>& address = c.memsetAddress;
    Udvm udvm(&states);
    // The same message twice: the second finds the digests the first kept.
    for (int round = 0; round < 2; ++round) {
      UdvmResult result;
      const std::vector<uint8_t> m = message(address);
      ASSERT_EQ(udvm.decompressMessage(m.data(), m.size(), result), 0) << c.name;
      ASSERT_EQ(result.operations.size(), 1u) << c.name;
      const UdvmStateOperation& op = result.operations[0];
      ASSERT_EQ(op.value.size(), 16u);
      EXPECT_EQ(op.value[0] == 0x55 || op.value[15] == 0x55, c.valueWritten) << c.name;
      uint8_t id[20];
      UdvmState::computeIdentifier(16, 64, 128, 6, op.value.data(), op.value.size(), id);
      EXPECT_EQ(hex(op.identifier, 20), hex(id, 20)) << c.name << " " << round;
      // The bytecode's own digest is of the bytes before the write.
      EXPECT_EQ(memcmp(udvm.memory() + 1000, id, 20) == 0, !c.valueWritten) << c.name;
    }
  }
}

namespace {

// An instruction whose operands are all 16-bit multitype values.
void instruction(std::vector<uint8_t>& code, uint8_t opcode, std::initializer_list<uint16_t> operands) {
  code.push_back(opcode);
  for (uint16_t operand : operands) code.insert(code.end(), {0x80, uint8_t(operand >> 8), uint8_t(operand)});
}

}  // namespace

// One machine hashes message after message with the context it keeps: each
// SHA-1 instruction's digest and each saved state's identifier are those of
// the bytes a fresh context is given, read through the circular buffer, of
// every length (none, within it, wrapping round its end).
TEST(SigCompUdvm, DigestsOfOneMachineAreThoseOfTheBytesReadThroughTheBuffer) {
  // MEMSET (1000, 2500, 7, 13); LOAD (64, left); LOAD (66, right);
  // SHA-1 (position, length, 100); OUTPUT (100, 20);
  // STATE-CREATE (stateLength, stateAddress, 0, 6, 1); END-MESSAGE.
  const struct {
    const char* name;
    uint16_t left, right, position, length, stateAddress, stateLength;
  } cases[] = {
      {"within the buffer", 1000, 3500, 1200, 500, 1300, 700},
      {"round its end", 1000, 3000, 2900, 300, 2500, 1200},
      {"nothing", 1000, 3500, 1500, 0, 1000, 6},
      {"below it, then round its end", 2000, 3000, 1500, 1600, 1900, 1500},
      {"the whole buffer, from its middle", 1000, 2000, 1500, 1000, 1700, 1000},
  };
  auto memoryAt = [](uint32_t address) {
    return address >= 1000 && address < 3500 ? uint8_t(7 + 13 * (address - 1000)) : uint8_t(0);
  };
  auto gather = [&](uint16_t left, uint16_t right, uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes;
    for (; length; --length) {
      bytes.push_back(memoryAt(address));
      address = address + 1 == right ? left : address + 1;
    }
    return bytes;
  };
  UdvmStateHandler states;
  Udvm udvm(&states);
  UdvmResult result;
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      std::vector<uint8_t> code;
      instruction(code, 0x15, {1000, 2500, 7, 13});
      instruction(code, 0x0E, {64, c.left});
      instruction(code, 0x0E, {66, c.right});
      instruction(code, 0x0D, {c.position, c.length, 100});
      instruction(code, 0x22, {100, 20});
      instruction(code, 0x20, {c.stateLength, c.stateAddress, 0, 6, 1});
      const std::vector<uint8_t> message = upload(withEnd(code));
      result.clear();
      ASSERT_EQ(udvm.decompressMessage(message.data(), message.size(), result), 0) << c.name;
      const std::vector<uint8_t> hashed = gather(c.left, c.right, c.position, c.length);
      SAL::SHA1 fresh;
      fresh.update(hashed.data(), hashed.size());
      uint8_t digest[20];
      fresh.final(digest);
      EXPECT_EQ(hex(result.output.data(), result.output.size()), hex(digest, 20)) << c.name << " " << round;
      ASSERT_EQ(result.operations.size(), 1u) << c.name;
      const UdvmStateOperation& op = result.operations[0];
      EXPECT_EQ(op.value, gather(c.left, c.right, c.stateAddress, c.stateLength)) << c.name;
      uint8_t id[20];
      UdvmState::computeIdentifier(c.stateLength, c.stateAddress, 0, 6, op.value.data(), op.value.size(), id);
      EXPECT_EQ(hex(op.identifier, 20), hex(id, 20)) << c.name << " " << round;
    }
}

// The state memory gives a kept digest back only for the very bytes it was
// computed from, however they are split into head and body: bytes whose
// word sums agree but which differ are hashed afresh.
TEST(SigCompUdvm, KeptDigestsServeOnlyTheSameBytes) {
  std::vector<uint8_t> base(1203);
  uint32_t seed = 77;
  for (uint8_t& b : base) {
    seed = seed * 1103515245 + 12345;
    b = uint8_t(seed >> 16);
  }
  base[0] = 0x40;
  base[8] = 0x40;
  auto changed = [&](std::initializer_list<std::pair<size_t, int>> changes) {
    std::vector<uint8_t> bytes = base;
    for (const auto& [at, delta] : changes) bytes[at] = uint8_t(bytes[at] + delta);
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t headLength;
  } cases[] = {
      {"the bytes", base, 0},
      {"again", base, 0},
      {"again, an 8-byte head", base, 8},
      {"again, a 3-byte head", base, 3},
      {"the same word sum, other bytes", changed({{0, 1}, {8, -1}}), 0},
      {"the same word sum, other bytes, a head", changed({{0, 1}, {8, -1}}), 8},
      {"one byte other, in the last word", changed({{1202, 1}}), 0},
      {"one byte shorter", std::vector<uint8_t>(base.begin(), base.end() - 1), 5},
      {"the bytes once more", base, 8},
  };
  UdvmStateHandler states;
  SAL::SHA1 sha;
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      uint8_t digest[20];
      states.digest(sha, c.bytes.data(), c.headLength, c.bytes.data() + c.headLength,
                    c.bytes.size() - c.headLength, digest);
      SAL::SHA1 fresh;
      fresh.update(c.bytes.data(), c.bytes.size());
      uint8_t expected[20];
      fresh.final(expected);
      EXPECT_EQ(hex(digest, 20), hex(expected, 20)) << c.name << " " << round;
    }
}
