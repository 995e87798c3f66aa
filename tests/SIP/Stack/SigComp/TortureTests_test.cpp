// The SigComp torture tests: every message with its input gives the expected
// output (or failure reason) and cycle count; messages of one group run in
// order against one state memory.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SIP/Stack/SigComp/SigCompManager.h"
#include "tests/SIP/Stack/SigComp/TortureVectors.h"

using namespace SIP;

namespace {

// One row of the table, filled by position: adding or moving a field means changing each row of
// kCases and the two step initialisers in the feedback tests, which build a Case only to hand it
// to message().
struct Case {
  // Rows with the same group share one manager, so what an earlier row saved is there for the
  // later ones. Moving a row within its group can change the expected results below it.
  const char* group;
  const char* file;
  const char* input;  // hex appended to the file's bytes
  // Compared with what decompress returns. When it is not 0, the row ends there and output,
  // cycles, compartment and stateCount are not looked at.
  int reason;         // 0: success
  // Must be lower case, since it is compared as text with what toHex writes.
  const char* output; // hex
  int cycles;         // -1: not given
  // 0, 1 or 2, the compartments the test creates for each manager; it takes effect when the result
  // is applied, not while the message is decompressed.
  int compartment;
  // Counted after this row's result is applied, so it includes what earlier rows of the group left
  // behind: in A.1.15 the inputs 01, 02 and 03 leave 1, 0 and 1 states.
  int stateCount;     // states left in the compartment, -1: not given
};

// The decompression_memory_size these messages output is what the bytecode
// derives from the fixed 16384-byte memory: 16384 + n for a message of n
// bytes on a message transport, 2 x 16384 on a stream.
const Case kCases[] = {
    {"A.1.1", "A.1.1-bit-manipulation", "", 0, "01500000febf0000", 22, 0, -1},
    {"A.1.2", "A.1.2-arithmetic", "00", 0, "0000000000000004", 25, 0, -1},
    {"A.1.2", "A.1.2-arithmetic", "01", 11, "", -1, 0, -1},
    {"A.1.2", "A.1.2-arithmetic", "02", 11, "", -1, 0, -1},
    {"A.1.3", "A.1.3-sorting", "", 0, "466f72642c20796f75277265207475726e696e6720696e746f20612070656e6775696e2e2053746f702069742e", 371, 0, -1},
    {"A.1.4", "A.1.4-sha-1", "", 0, "a9993e364706816aba3e25717850c26c9cd0d89d84983e441c3bd26ebaae4aa1f95129e5e54670f112ff347b4f27d69e1f328e6f4b5573e3666e122f4f460452ebb563934f460452ebb563934f460452", 17176, 0, -1},
    {"A.1.5", "A.1.5-load-multiload", "00", 0, "0084008400860086002a0080002a002a", 36, 0, -1},
    {"A.1.5", "A.1.5-load-multiload", "01", 22, "", -1, 0, -1},
    {"A.1.5", "A.1.5-load-multiload", "02", 22, "", -1, 0, -1},
    {"A.1.6", "A.1.6-copy", "", 0, "4040404040404040404040404040404040404040404040404040404040404040414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414155414243444344", 365, 0, -1},
    {"A.1.7", "A.1.7-copy-literal-copy-offset", "", 0, "41414141006141414141494a41424344494a4142004a004e47484845464747484546", 216, 0, -1},
    {"A.1.8", "A.1.8-memset", "", 0, "80404f5e6d7c8b9aa9b8c7d6e5f40312", 166, 0, -1},
    {"A.1.9", "A.1.9-crc", "62cb", 0, "", 95, 0, -1},
    {"A.1.9", "A.1.9-crc", "abcd", 3, "", -1, 0, -1},
    {"A.1.10", "A.1.10-input-bits", "932eac71", 0, "000000020002001300000003001a0038", 66, 0, -1},
    {"A.1.11", "A.1.11-input-huffman", "932eac7166d86f", 0, "00000003000804d700020003039930fe", 84, 0, -1},
    {"A.1.12", "A.1.12-input-bytes", "932eac7166d86fb1592bdc9a9734d847a733874e1bcbcd51b5dc96599d6a", 0, "0000932e0001b166d86fb1001a2b00039a9734d80007000133874e0008dc9651b5dc9600599d6a", 130, 0, -1},
    {"A.1.13", "A.1.13-stack-manipulation", "", 0, "00030002000100420042000000010001", 40, 0, -1},
    {"A.1.14", "A.1.14-program-flow", "", 0, "0001010202030304040505060707070808080909", 131, 0, -1},
    {"A.1.15", "A.1.15-state-creation", "01", 0, "", 23, 0, 1},
    {"A.1.15", "A.1.15-state-creation", "02", 0, "", 14, 0, 0},
    {"A.1.15", "A.1.15-state-creation", "03", 0, "", 24, 0, 1},
    {"A.1.15", "A.1.15-state-creation", "0405", 6, "", -1, 0, -1},
    {"A.1.15", "A.1.15-state-creation", "0415", 6, "", -1, 0, -1},
    {"A.1.15", "A.1.15-state-creation", "0406", 0, "", 23, 0, 0},
    {"A.1.15", "A.1.15-state-creation", "09", 0, "", 34, 0, 1},
    {"A.1.15", "A.1.15-state-creation", "1e06", 0, "", 46, 0, 2},
    {"A.1.15", "A.1.15-state-creation", "1e07", 0, "", 47, 0, 0},
    {"A.1.15", "A.1.15-state-creation", "1e14", 0, "", 60, 0, 0},
    {"A.1.16", "A.1.16-state-access-setup", "", 0, "", -1, 0, -1},
    {"A.1.16", "A.1.16-state-access", "00", 0, "74657374", 26, 0, -1},
    {"A.1.16", "A.1.16-state-access", "01", 0, "74657374", 15, 0, -1},
    {"A.1.16", "A.1.16-state-access", "02", 1, "", -1, 0, -1},
    {"A.1.16", "A.1.16-state-access", "03", 1, "", -1, 0, -1},
    {"A.1.16", "A.1.16-state-access", "04", 23, "", -1, 0, -1},
    {"A.2.1", "A.2.1-useful-values", "02", 0, "", 968, 0, -1},
    {"A.2.1", "A.2.1-useful-values-state-ref", "020000", 0, "", 17280, 0, -1},
    {"A.2.1", "A.2.1-useful-values-state-ref", "020001", 2, "", -1, 0, -1},
    {"A.2.1", "A.2.1-useful-values-state-ref", "020100", 4, "", -1, 0, -1},
    {"A.2.2", "A.2.2-cycles-checking", "", 2, "", -1, 0, -1},
    {"A.2.3", "A.2.3-message-based-transport-1", "", 16, "", -1, 0, -1},
    {"A.2.3", "A.2.3-message-based-transport-2", "", 16, "", -1, 0, -1},
    {"A.2.3", "A.2.3-message-based-transport-3", "", 0, "4011", 5, 0, -1},
    {"A.2.3", "A.2.3-message-based-transport-4", "", 16, "", -1, 0, -1},
    {"A.2.3", "A.2.3-message-based-transport-5", "", 17, "", -1, 0, -1},
    {"A.2.3", "A.2.3-message-based-transport-6", "", 0, "4011", 5, 0, -1},
    {"A.2.5", "A.2.5-input-past-end", "fffa00686921", 0, "686921", 23, 0, -1},
    {"A.2.5", "A.2.5-input-past-end", "fffa006869", 3, "", -1, 0, -1},
    {"A.3.1", "A.3.1-feedback", "00", 0, "", 52, 0, -1},
    {"A.3.1", "A.3.1-feedback", "01", 0, "", 179, 0, -1},
    {"A.3.2", "A.3.2-state-memory-management", "00", 0, "", 811, 0, -1},
    {"A.3.2", "A.3.2-state-memory-management", "01", 0, "", 2603, 0, -1},
    {"A.3.2", "A.3.2-state-memory-management", "02", 0, "", 811, 0, -1},
    {"A.3.2", "A.3.2-state-memory-management", "03", 0, "", 1805, 0, -1},
    {"A.3.2", "A.3.2-state-memory-management", "04", 1, "", -1, 0, -1},
    {"A.3.2", "A.3.2-state-memory-management", "05", 0, "", 2057, 0, -1},
    {"A.3.2", "A.3.2-state-memory-management", "06", 0, "", 1993, 0, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "00", 0, "", 1809, 0, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "01", 0, "", 1809, 1, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "02", 0, "", 1809, 2, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "03", 0, "", 1993, 0, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "04", 0, "", 1994, 1, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "05", 0, "", 1804, 2, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "06", 1, "", -1, 0, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "07", 1, "", -1, 1, -1},
    {"A.3.3", "A.3.3-multiple-compartments", "08", 1, "", -1, 2, -1},
    {"A.3.4", "A.3.4-rfc3485-state", "", 0, "534950", 11, 0, -1},
    {"A.3.5", "A.3.5-bytecode-state-creation-1", "", 0, "4f4b", 66, 0, -1},
    {"A.3.5", "A.3.5-bytecode-state-creation-2", "", 0, "4f4b31", 7, 0, -1},
    {"A.3.5", "A.3.5-bytecode-state-creation-3", "", 0, "4f4b32", 5, 0, -1},
    {"A.3.5", "A.3.5-bytecode-state-creation-4", "", 0, "000032", 5, 0, -1},
    {"A.3.5", "A.3.5-bytecode-state-creation-5", "", 1, "", -1, 0, -1},
};

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes two digits at a time, so "0405" gives the bytes 4 and 5. The bound i + 1 keeps substr on
  // whole pairs: a lone last digit is dropped, and an empty string gives no bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High half first: 0x4f gives digits[4] and then digits[15], "4f". Each byte gives exactly two
    // characters, leading zero included, so the text can be compared directly with a row's output.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Looks a message up by its exact name, taking the first match. The pointer leads into the shared
// table, so callers neither free it nor write through it. The function shares its name with
// std::vector, which is why the container is written with its namespace throughout; a using
// directive for std would make the calls ambiguous.
const TortureVector* vector(const std::string& name) {
  for (const TortureVector& v : kTortureVectors)
    if (name == v.name) return &v;
  // An unknown name is reported by null, and each caller checks for it before reading bytes or
  // length.
  return nullptr;
}

// Builds the bytes to decompress in three steps: copy the named vector, patch the identifier where
// needed, append the row's input. Only file and input are read from the row.
std::vector<uint8_t> message(const Case& c) {
  const TortureVector* v = vector(c.file);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
  // functions. The failure is recorded and the caller goes on with an empty message.
  EXPECT_NE(v, nullptr) << c.file;
  if (!v) return {};
  // A copy, so that the patch and the appended input leave the shared table unchanged for other
  // rows using the same file.
  std::vector<uint8_t> bytes(v->bytes, v->bytes + v->length);
  // This machine announces SigComp version 2, so the state the first useful
  // values message saves holds 0x02 and has another identifier.
  if (std::string(c.file) == "A.2.1-useful-values-state-ref") {
    const std::vector<uint8_t> id = fromHex("dab0f44d6d26");
    // Overwrites the six bytes after the first header byte, where the partial state identifier
    // stands. The length stays the same, so the rest of the message does not move.
    std::copy(id.begin(), id.end(), bytes.begin() + 1);
  }
  const std::vector<uint8_t> input = fromHex(c.input);
  bytes.insert(bytes.end(), input.begin(), input.end());
  return bytes;
}

aString compartmentName(int n) { return aString(("compartment-" + std::to_string(n)).c_str()); }

}  // namespace

TEST(SigCompTorture, EveryMessageGivesItsOutputOrReasonAndCycles) {
  // One manager for each group, kept until the test ends. It is made when the first row of its
  // group comes up, so groups cannot see each other's states.
  std::map<std::string, std::unique_ptr<SigCompManagerImpl>> managers;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " input " + c.input);
    // A reference into the map: a new group starts as a null pointer here, and the assignment
    // below stores the manager in the map itself.
    std::unique_ptr<SigCompManagerImpl>& manager = managers[c.group];
    if (!manager) {
      // The tests assume compartments of 2048 bytes of state memory.
      manager = std::make_unique<SigCompManagerImpl>(false, 2048);
      // All three exist before the first message, because applyResult and findCompartment below
      // look them up by name.
      for (int i = 0; i < 3; ++i) manager->createCompartment(compartmentName(i));
    }
    const std::vector<uint8_t> bytes = message(c);
    UdvmResult result;
    // The compartment is not passed here; it is named only when the result is applied. The false
    // marks the bytes as one message and not a stream.
    const int rc = manager->decompress(bytes.data(), bytes.size(), false, result);
    EXPECT_EQ(rc, c.reason);
    // A failed message has no output or cycle count to compare, and its result is not applied to a
    // compartment. The next row still runs.
    if (rc != 0) continue;
    EXPECT_EQ(toHex(result.output), c.output);
    if (c.cycles >= 0) {
      EXPECT_EQ(result.cyclesUsed, uint64_t(c.cycles));
    }
    // This is what carries states over to the group's later rows, so it must come before the count
    // below. ASSERT ends the whole test, since later rows would otherwise run against the wrong
    // states.
    ASSERT_TRUE(manager->applyResult(compartmentName(c.compartment), result));
    if (c.stateCount >= 0) {
      EXPECT_EQ(manager->findCompartment(compartmentName(c.compartment))->stateCount(), size_t(c.stateCount));
    }
  }
}

TEST(SigCompTorture, CycleBudgetIsTheWholeMessageAtSixteenCyclesPerBit) {
  SigCompManagerImpl manager;
  const TortureVector* v = vector("A.2.2-cycles-checking");
  ASSERT_NE(v, nullptr);
  UdvmResult result;
  EXPECT_EQ(manager.decompress(v->bytes, v->length, false, result), UDVM_CYCLES_EXHAUSTED);
  // 16 cycles for each of 8 bits makes 128 a byte, and the 125 extra bytes stand for a fixed 1000
  // bits. A message of 100 bytes would get 128 x 225 = 28800 cycles.
  EXPECT_EQ(result.cyclesAvailable, 128u * (v->length + 125));
}

// The reader is fed the whole stream at once and then cuts it into records, each decompressed as a
// message of its own, hence the false below.
TEST(SigCompTorture, StreamSplitsIntoTwoMessages) {
  SigCompManagerImpl manager;
  const TortureVector* v = vector("A.2.4-stream-based-transport-stream");
  ASSERT_NE(v, nullptr);
  SigCompStreamReader reader;
  reader.feed(v->bytes, v->length);
  std::vector<uint8_t> record;
  int messages = 0;
  while (reader.next(record) == SigCompStreamReader::MESSAGE) {
    EXPECT_EQ(record.size(), 26u);
    UdvmResult result;
    ASSERT_EQ(manager.decompress(record.data(), record.size(), false, result), 0);
    EXPECT_EQ(toHex(result.output), "8000ffffffffff");
    EXPECT_EQ(result.cyclesUsed, 11u);
    ++messages;
  }
  // Needed because the loop ends on whatever is not MESSAGE: with no record at all, none of the
  // checks inside would have run.
  EXPECT_EQ(messages, 2);
}

TEST(SigCompTorture, BrokenStreamsFailWithTheirReasons) {
  const struct {
    const char* file;
    int reason;
  } cases[] = {
      {"A.2.4-stream-based-transport-fail-1", UDVM_MESSAGE_TOO_SHORT},
      {"A.2.4-stream-based-transport-fail-2", UDVM_MESSAGE_TOO_SHORT},
      {"A.2.4-stream-based-transport-fail-3", UDVM_MESSAGE_TOO_SHORT},
      {"A.2.4-stream-based-transport-fail-4", UDVM_INVALID_CODE_LOCATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new manager for each stream, so that nothing from one case can affect the reason the next
    // one gives.
    SigCompManagerImpl manager;
    const TortureVector* v = vector(c.file);
    ASSERT_NE(v, nullptr);
    // The whole stream through the stream entry point: its first record.
    UdvmResult result;
    EXPECT_EQ(manager.decompress(v->bytes, v->length, true, result), c.reason);
  }
}

namespace {

// Our next message to the compartment "peer" (a short OPTIONS), where the
// feedback it asked for is returned.
std::vector<uint8_t> messageToPeer(SigCompManagerImpl& manager) {
  // The caller must have created the compartment "peer" and applied the peer's results to it
  // first; the feedback to return comes from there.
  std::vector<uint8_t> out;
  const char text[] = "OPTIONS sip:a@b SIP/2.0\r\n\r\n";
  // sizeof counts the closing zero of the literal, so one is taken off: 27 of 28 bytes are sent.
  manager.compressBytes(reinterpret_cast<const uint8_t*>(text), sizeof text - 1, "peer", out, false);
  return out;
}

}  // namespace

TEST(SigCompTorture, RequestedFeedbackIsReturnedInTheNextMessage) {
  const struct {
    const char* input;
    std::vector<uint8_t> returned;
  } cases[] = {
      {"00", {0x7F}},
      {"01", [] {
         // The long form of a feedback item: the top bit of 0xFF is set and its low seven bits
         // give the length, 127, so 128 bytes come back in all. In 0x7F above the top bit is
         // clear, and that single byte is the whole item.
         std::vector<uint8_t> v{0xFF};
         for (int i = 1; i <= 127; ++i) v.push_back(uint8_t(i));
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SigCompManagerImpl manager;
    manager.createCompartment("peer");
    const Case step{"A.3.1", "A.3.1-feedback", c.input, 0, "", -1, 0, -1};
    const std::vector<uint8_t> bytes = message(step);
    UdvmResult result;
    ASSERT_EQ(manager.decompress(bytes.data(), bytes.size(), false, result), 0);
    // Ties the requested feedback to "peer"; decompressing alone does not say whose message it
    // was.
    ASSERT_TRUE(manager.applyResult("peer", result));
    const std::vector<uint8_t> out = messageToPeer(manager);
    // Guards the reads below: the first byte, the item and at least one byte more. For the long
    // item that is at least 130 bytes.
    ASSERT_GT(out.size(), c.returned.size() + 1);
    // The mask leaves out the low two bits, which give the length of the state identifier and may
    // vary: 0xFD passes, while 0xF9, without the T bit, gives 0xF8 and fails.
    EXPECT_EQ(out[0] & 0xFC, 0xFC);  // 0xfn with the T bit
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.begin() + 1 + long(c.returned.size())), c.returned);
  }
}

// A later message of the peer updates the feedback to return only when its
// END-MESSAGE gives a feedback location (RFC 4896 section 9.2): without one
// the earlier item is still returned; a location without the Q bit clears it.
TEST(SigCompTorture, LaterMessagesUpdateTheFeedbackOnlyWithALocation) {
  const struct {
    const char* name;
    std::vector<uint8_t> later;
    std::vector<uint8_t> returned;  // after the T bit; empty: none returned
  } cases[] = {
      // The well-known bytecode that outputs its input: END-MESSAGE (0, ...).
      {"no feedback location", fromHex("f800a11c01860922860116f923"), {0x7F}},
      // END-MESSAGE (64, 0, ...) over zeroed memory: Q clear.
      {"a location without an item", fromHex("f8008123860000000000000000"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigCompManagerImpl manager;
    manager.createCompartment("peer");
    const Case step{"A.3.1", "A.3.1-feedback", "00", 0, "", -1, 0, -1};
    // The order matters: the first message sets the item 0x7F, and only then can the later one
    // keep or clear it. Both go to the same manager and compartment.
    for (const std::vector<uint8_t>& bytes : {message(step), c.later}) {
      UdvmResult result;
      ASSERT_EQ(manager.decompress(bytes.data(), bytes.size(), false, result), 0);
      ASSERT_TRUE(manager.applyResult("peer", result));
    }
    const std::vector<uint8_t> out = messageToPeer(manager);
    // Also covers the case with nothing returned: at least two bytes must be there before out[0]
    // is read.
    ASSERT_GT(out.size(), c.returned.size() + 1);
    if (c.returned.empty()) {
      // Only the T bit is tested, whatever the rest of the byte holds: 0xF9 & 0x04 is 0, while
      // 0xFD & 0x04 is 4.
      EXPECT_EQ(out[0] & 0x04, 0) << "no T bit";
    } else {
      EXPECT_EQ(out[0] & 0xFC, 0xFC);
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.begin() + 1 + long(c.returned.size())), c.returned);
    }
  }
}
