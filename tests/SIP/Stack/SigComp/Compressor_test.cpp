// The deflate compressor against our own UDVM: the uploaded bytecode
// decompresses what the compressor produced, saves the state whose identifier
// the compressor computed, and later messages continue from that state.
#include <gtest/gtest.h>

#include <cstring>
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
