// The deflate compressor against our own UDVM: the uploaded bytecode
// decompresses what the compressor produced, saves the state whose identifier
// the compressor computed, and later messages continue from that state.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SIP/Stack/SigComp/SigCompManager.h"
#include "SIP/Stack/SigComp/Udvm.h"
#include "SIP/Stack/SigComp/UdvmCompressorDeflate.h"

using namespace SIP;

namespace {

const char kRegister[] =
    "REGISTER sip:ims.example.net SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKnashds7;comp=sigcomp\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:alice@ims.example.net>;tag=4fa3\r\n"
    "To: <sip:alice@ims.example.net>\r\n"
    "Call-ID: apb03a0s09dkjdfglkj49111\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Contact: <sip:alice@192.0.2.4:5060;comp=sigcomp>;expires=600000\r\n"
    "Content-Length: 0\r\n\r\n";

// Runs one whole SigComp message through a UDVM over the state memory.
int decompress(const UdvmStateHandler& states, const std::vector<uint8_t>& message, UdvmResult& result) {
  auto udvm = std::make_unique<Udvm>(&states);
  return udvm->decompressMessage(message.data(), message.size(), result);
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(SigCompCompressor, FirstMessageUploadsTheBytecodeAndDecompressesToTheInput) {
  SigCompCompartment compartment("c1", false);
  std::vector<uint8_t> out;
  ASSERT_TRUE(compartment.compress(reinterpret_cast<const uint8_t*>(kRegister), strlen(kRegister), out));
  ASSERT_GT(out.size(), 304u);
  EXPECT_EQ(out[0], 0xF8);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[2], 0xD4);
  EXPECT_EQ(memcmp(out.data() + 3, UdvmCompressorDeflate::bytecode(), 301), 0);

  UdvmStateHandler states;
  UdvmResult result;
  ASSERT_EQ(decompress(states, out, result), 0);
  EXPECT_EQ(text(result.output), kRegister);
  // The bytecode saves one state and asks for its identifier back.
  ASSERT_EQ(result.operations.size(), 1u);
  const UdvmStateOperation& op = result.operations[0];
  EXPECT_TRUE(op.create);
  EXPECT_EQ(op.length, 4032);
  EXPECT_EQ(op.address, 64);
  EXPECT_EQ(op.instruction, 478);
  EXPECT_EQ(op.minimumAccessLength, 6);
  // The feedback asked for is the identifier's first 6 bytes (long form).
  ASSERT_EQ(result.requestedFeedback.size(), 7u);
  EXPECT_EQ(result.requestedFeedback[0], 0x80 | 6);
  EXPECT_EQ(memcmp(result.requestedFeedback.data() + 1, op.identifier, 6), 0);
}

TEST(SigCompCompressor, StateIdentifierMatchesWhatTheUdvmSaves) {
  // A text longer than the circular buffer wraps in the mirror as in the peer.
  std::string longText;
  while (longText.size() < 5000) longText += kRegister;
  // Some bytes above 0x8F (UTF-8 in a display name) still take fixed codes.
  std::string utf8 = kRegister;
  utf8.replace(utf8.find("<sip:alice"), 0, "\"J\xC3\xBCrgen M\xC3\xBCller\" ");
  for (const std::string& message : {std::string(kRegister), longText, std::string("x"), utf8}) {
    SigCompCompartment compartment("c1", false);
    std::vector<uint8_t> out;
    ASSERT_TRUE(compartment.compress(reinterpret_cast<const uint8_t*>(message.data()), message.size(), out));
    UdvmStateHandler states;
    UdvmResult result;
    ASSERT_EQ(decompress(states, out, result), 0);
    EXPECT_EQ(text(result.output), message);
    ASSERT_EQ(result.operations.size(), 1u);
    // The compartment's own record carries the identifier it computed: the
    // peer's feedback acknowledges it.
    UdvmResult feedback;
    feedback.returnedFeedback.assign(result.operations[0].identifier, result.operations[0].identifier + 20);
    compartment.applyResult(states, feedback);
    std::vector<uint8_t> next;
    ASSERT_TRUE(compartment.compress(reinterpret_cast<const uint8_t*>(kRegister), strlen(kRegister), next));
    EXPECT_EQ(next[0], 0xF9) << "the acknowledged state is referred to";
    EXPECT_EQ(memcmp(next.data() + 1, result.operations[0].identifier, 6), 0);
  }
}

TEST(SigCompCompressor, ConversationThroughTwoManagers) {
  // Our side compresses towards the peer; the peer's replies carry the
  // feedback that acknowledges the saved state.
  SigCompManagerImpl ours, peer(true);
  ours.createCompartment("urn:uuid:1");
  peer.createCompartment("urn:uuid:1");
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 4; ++i) {
    std::string message = std::string(kRegister);
    message.replace(message.find("CSeq: 1"), 7, "CSeq: " + std::to_string(i + 1));
    std::vector<uint8_t> out;
    ours.compressBytes(reinterpret_cast<const uint8_t*>(message.data()), message.size(), "urn:uuid:1", out, false);
    UdvmResult result;
    ASSERT_EQ(peer.decompress(out.data(), out.size(), false, result), 0) << i;
    EXPECT_EQ(text(result.output), message);
    ASSERT_TRUE(peer.applyResult("urn:uuid:1", result));
    // The peer answers; its message returns the requested feedback.
    std::vector<uint8_t> reply;
    const std::string answer = "SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
    peer.compressBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), "urn:uuid:1", reply, false);
    EXPECT_EQ(reply[0] & 0x04, 0x04);
    UdvmResult back;
    ASSERT_EQ(ours.decompress(reply.data(), reply.size(), false, back), 0);
    EXPECT_EQ(text(back.output), answer);
    ASSERT_TRUE(ours.applyResult("urn:uuid:1", back));
    sent.push_back(out);
  }
  // The first message uploads; once acknowledged, the others refer to the
  // saved state by 6 bytes and carry no bytecode, and are much smaller.
  EXPECT_EQ(sent[0][0] & 0x03, 0);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i][0] & 0x03, 1) << i;
    EXPECT_LT(sent[i].size(), sent[0].size() - 301);
  }
}

TEST(SigCompCompressor, CopiesOfOneStreamStateCompressAlike) {
  UdvmCompressorDeflate compressor;
  DeflateStreamState* state = nullptr;
  uint8_t id[20];
  std::vector<uint8_t> first;
  ASSERT_TRUE(compressor.compress(reinterpret_cast<const uint8_t*>(kRegister), strlen(kRegister), first, state, id));
  DeflateStreamState* a = compressor.copyStreamState(state);
  DeflateStreamState* b = compressor.copyStreamState(state);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> outA, outB;
  uint8_t idA[20], idB[20];
  ASSERT_TRUE(compressor.compress(reinterpret_cast<const uint8_t*>(kRegister), strlen(kRegister), outA, a, idA));
  ASSERT_TRUE(compressor.compress(reinterpret_cast<const uint8_t*>(kRegister), strlen(kRegister), outB, b, idB));
  EXPECT_EQ(outA, outB);
  EXPECT_EQ(memcmp(idA, idB, 20), 0);
  // The history helps: the second copy of the text is far smaller.
  EXPECT_LT(outA.size(), first.size() / 4);
  EXPECT_EQ(compressor.copyStreamState(nullptr), nullptr);
  compressor.freeStreamState(nullptr);
  compressor.freeStreamState(a);
  compressor.freeStreamState(b);
  compressor.freeStreamState(state);
  EXPECT_STREQ(compressor.getName(), "deflate");
}

TEST(SigCompCompressor, IncompressibleTextGoesUncompressed) {
  // Deflate stores such data in a block the fixed-code bytecode cannot
  // decode: the message is sent as it is instead, and the compartment keeps
  // no record of it.
  std::string binary;
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245 + 12345;
    binary += char(seed >> 16);
  }
  SigCompManagerImpl manager;
  SigCompCompartmentPtr compartment = manager.createCompartment("c");
  std::vector<uint8_t> out;
  EXPECT_EQ(manager.compressBytes(reinterpret_cast<const uint8_t*>(binary.data()), binary.size(), "c", out, false),
            binary.size());
  EXPECT_EQ(text(out), binary);
  EXPECT_EQ(compartment->compressorRecordCount(), 0u);
}

namespace {

// Raw deflate data of the text by zlib with the given strategy and flush.
std::vector<uint8_t> rawDeflate(const std::string& input, int strategy, int flush, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -11, 8, strategy), Z_OK);
  std::vector<uint8_t> out(input.size() * 2 + 256);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = uInt(input.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  deflate(&zs, flush);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

std::string pseudoRandom(size_t length, uint32_t seed) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245 + 12345;
    out += char(seed >> 16);
  }
  return out;
}

}  // namespace

TEST(SigCompCompressor, OnlyFixedCodeBlocksPassTheCheck) {
  std::string big;
  while (big.size() < 40000) big += kRegister;  // more symbols than one block holds
  const std::vector<uint8_t> fixed = rawDeflate(kRegister, Z_FIXED, Z_SYNC_FLUSH);
  std::vector<uint8_t> twoFlushes = fixed;
  twoFlushes.insert(twoFlushes.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});  // a second empty stored block
  std::vector<uint8_t> truncated(fixed.begin(), fixed.begin() + long(fixed.size() / 2));
  std::vector<uint8_t> storedWithData = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool accepted;
  } cases[] = {
      {"fixed codes and the sync-flush marker", fixed, true},
      {"a final fixed block", rawDeflate(kRegister, Z_FIXED, Z_FINISH), true},
      {"several fixed blocks", rawDeflate(big, Z_FIXED, Z_SYNC_FLUSH), true},
      {"two sync-flush markers", twoFlushes, true},
      {"utf-8 takes 9-bit codes", rawDeflate("\xC3\xBC\xC3\xA4\xE2\x82\xAC and more \xC3\xBC\xC3\xA4", Z_FIXED,
                                             Z_SYNC_FLUSH),
       true},
      {"nothing", {}, true},
      {"dynamic codes", rawDeflate(big, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH), false},
      {"stored data", storedWithData, false},
      {"deflate's stored block of noise", rawDeflate(pseudoRandom(3000, 7), Z_FIXED, Z_SYNC_FLUSH), false},
      {"a fixed block cut in the middle", truncated, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UdvmCompressorDeflate::onlyFixedBlocks(c.data.data(), c.data.size()), c.accepted) << c.name;
}

TEST(SigCompCompressor, ContinuedRecordCompressesAsAStreamThatSawTheSameTexts) {
  // A record keeps no deflate stream: its history goes to the compressor's
  // stream as a preset dictionary. The bytes are those of one deflate stream
  // that compressed every text in turn, so sizes stay what they were, also
  // once the texts passed the circular buffer and the window.
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    std::string message = kRegister;
    message.replace(message.find("CSeq: 1"), 7, "CSeq: " + std::to_string(i + 1));
    message.replace(message.find("4fa3"), 4, std::to_string(1000 + 37 * i));
    if (i % 3 == 2) message += pseudoRandom(100, uint32_t(i)).substr(0, 40) + "\r\n";
    texts.push_back(message);
  }
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -11, 8, Z_FIXED), Z_OK);
  UdvmCompressorDeflate compressor;
  DeflateStreamState* state = nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<uint8_t> expected(texts[i].size() + 256);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texts[i].data()));
    zs.avail_in = uInt(texts[i].size());
    zs.next_out = expected.data();
    zs.avail_out = uInt(expected.size());
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    expected.resize(expected.size() - zs.avail_out);

    DeflateStreamState* next = compressor.copyStreamState(state);
    std::vector<uint8_t> out;
    uint8_t id[20];
    ASSERT_TRUE(compressor.compress(reinterpret_cast<const uint8_t*>(texts[i].data()), texts[i].size(), out, next, id));
    EXPECT_EQ(out, expected) << i;
    compressor.freeStreamState(state);
    state = next;
  }
  compressor.freeStreamState(state);
  deflateEnd(&zs);
}

namespace {

// Runs the message through two machines over the same state memory, one
// with the deflate bytecode's loop run natively, one instruction by
// instruction, and expects the same run to the bit. Returns the result code.
// The SigComp header: returned feedback, then a partial state identifier or
// the bytecode upload.
size_t headerLength(const std::vector<uint8_t>& message) {
  size_t pos = 1;
  if (message[0] & 0x04) pos += (message[1] & 0x80) ? 1 + (message[1] & 0x7F) : 1;
  return pos + ((message[0] & 0x03) ? 3 + 3 * (message[0] & 0x03) : 2 + 301);
}

int expectSameRun(const UdvmStateHandler& states, const std::vector<uint8_t>& message, const std::string& what) {
  auto native = std::make_unique<Udvm>(&states);
  auto interpreted = std::make_unique<Udvm>(&states);
  interpreted->setNativeDeflateLoop(false);
  UdvmResult a, b;
  const int rc = native->decompressMessage(message.data(), message.size(), a);
  EXPECT_EQ(rc, interpreted->decompressMessage(message.data(), message.size(), b)) << what;
  EXPECT_EQ(a.output, b.output) << what;
  EXPECT_EQ(a.outputSeen, b.outputSeen) << what;
  EXPECT_EQ(a.cyclesUsed, b.cyclesUsed) << what;
  EXPECT_EQ(a.requestedFeedback, b.requestedFeedback) << what;
  EXPECT_EQ(memcmp(native->memory(), interpreted->memory(), Udvm::MEMORY_SIZE), 0) << what;
  EXPECT_EQ(a.operations.size(), b.operations.size()) << what;
  for (size_t i = 0; i < a.operations.size() && i < b.operations.size(); ++i) {
    EXPECT_EQ(memcmp(a.operations[i].identifier, b.operations[i].identifier, 20), 0) << what;
    EXPECT_EQ(a.operations[i].value, b.operations[i].value) << what;
  }
  return rc;
}

}  // namespace

TEST(SigCompCompressor, NativeDecodingLoopRunsAsTheInterpreter) {
  // Texts that wrap the circular buffer, take 9-bit codes, repeat long
  // enough to run out of cycles; each as a compartment's first message and
  // as one that continues from the state the first saved; then damaged:
  // bits flipped (unknown codes, distances past the table, lengths the
  // table lacks) and cut short (input running out inside a pass).
  std::string longText, repeated(20000, 'a'), utf8 = kRegister;
  while (longText.size() < 5000) longText += kRegister;
  utf8.replace(utf8.find("<sip:alice"), 0, "\"J\xC3\xBCrgen M\xC3\xBCller\" ");
  std::string noisy = kRegister;
  for (char c : pseudoRandom(600, 99)) noisy += char('a' + (uint8_t(c) % 26));
  uint32_t seed = 2024;
  auto random = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  int succeeded = 0, failed = 0;
  for (const std::string& first : {std::string(kRegister), longText, utf8, noisy, repeated}) {
    SigCompCompartment compartment("c", false);
    UdvmStateHandler states;
    std::vector<uint8_t> upload;
    ASSERT_TRUE(compartment.compress(reinterpret_cast<const uint8_t*>(first.data()), first.size(), upload));
    std::vector<uint8_t> followers[2];
    UdvmResult saved;
    if (expectSameRun(states, upload, "first") == 0) {
      auto udvm = std::make_unique<Udvm>(&states);
      ASSERT_EQ(udvm->decompressMessage(upload.data(), upload.size(), saved), 0);
      compartment.applyResult(states, saved);
      UdvmResult ack;
      ack.returnedFeedback.assign(saved.operations[0].identifier, saved.operations[0].identifier + 20);
      compartment.applyResult(states, ack);
      for (int i = 0; i < 2; ++i) {
        const std::string& next = i == 0 ? std::string(kRegister) : longText;
        ASSERT_TRUE(compartment.compress(reinterpret_cast<const uint8_t*>(next.data()), next.size(), followers[i]));
        ASSERT_EQ(followers[i][0] & 0x03, 1);
      }
    }
    for (const std::vector<uint8_t>* message : {&upload, &followers[0], &followers[1]}) {
      if (message->empty()) continue;
      const size_t header = headerLength(*message);
      (expectSameRun(states, *message, "whole") == 0 ? succeeded : failed)++;
      for (int trial = 0; trial < 60; ++trial) {
        std::vector<uint8_t> damaged = *message;
        const size_t data = damaged.size() - header;
        if (trial % 4 == 3) {
          damaged.resize(header + random() % data);
        } else {
          for (int flips = 1 + trial % 3; flips > 0; --flips)
            damaged[header + random() % data] ^= uint8_t(1u << (random() % 8));
        }
        (expectSameRun(states, damaged, "damaged " + std::to_string(trial)) == 0 ? succeeded : failed)++;
      }
    }
  }
  // A bytecode whose circular buffer ends at 2048 runs interpreted only.
  std::vector<uint8_t> upload{0xF8, 0x12, 0xD4};
  upload.insert(upload.end(), UdvmCompressorDeflate::bytecode(), UdvmCompressorDeflate::bytecode() + 301);
  ASSERT_EQ(upload[3 + 5], 0x8C);
  upload[3 + 5] = 0x8B;
  const std::vector<uint8_t> data = rawDeflate(kRegister, Z_FIXED, Z_SYNC_FLUSH);
  upload.insert(upload.end(), data.begin(), data.end());
  UdvmStateHandler states;
  EXPECT_EQ(expectSameRun(states, upload, "small circular buffer"), 0);
  EXPECT_GT(succeeded, 10);
  EXPECT_GT(failed, 10);
}
