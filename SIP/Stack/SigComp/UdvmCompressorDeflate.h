#pragma once
// The SigComp compressor of a compartment: raw deflate with the fixed Huffman
// codes, decoded on the peer by a 301-byte bytecode uploaded with the first
// message. The compressor mirrors the peer's UDVM memory so that it knows the
// identifier of the state the bytecode saves; once the peer acknowledges that
// state, later messages refer to it by a 6-byte partial identifier and
// continue the deflate history.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SIP {

// The mirror of the peer's memory (addresses 64 to 4095) that one compressor
// record keeps between messages. Its circular buffer holds the texts sent so
// far, which are the deflate history of the next message: the compressor
// gives their tail to its deflate stream as a preset dictionary, so a record
// keeps no deflate stream of its own.
struct DeflateStreamState {
  static constexpr uint32_t MIRROR_SIZE = 4032;
  uint8_t m_mirror[MIRROR_SIZE] = {};
  uint32_t m_bufferSize = 3474;
  uint32_t m_position = 0;
  uint16_t m_bufferStart = 622;
  uint32_t m_filled = 0;  // text bytes in the circular buffer, at most m_bufferSize
};

class UdvmCompressor {
 public:
  virtual ~UdvmCompressor() = default;
  virtual const char* getName() const = 0;
  // Appends the code length and destination and the bytecode.
  virtual void writeBytecodeUpload(std::vector<uint8_t>& out) const = 0;
  // Appends the compressed text and fills the identifier of the state the
  // peer will save. Creates the stream state when null. False (nothing
  // appended) when deflate fails.
  virtual bool compress(const uint8_t* text, size_t length, std::vector<uint8_t>& out,
                        DeflateStreamState*& state, uint8_t stateId[20]) = 0;
  // An independent copy; null gives null.
  virtual DeflateStreamState* copyStreamState(const DeflateStreamState* state) = 0;
  // Ends the deflate stream and frees the state; null is ignored.
  virtual void freeStreamState(DeflateStreamState* state) = 0;
};

// One compressor serves one thread at a time (its compartment's lock): it
// keeps the deflate stream that every message reuses.
class UdvmCompressorDeflate : public UdvmCompressor {
 public:
  static constexpr size_t BYTECODE_LENGTH = 301;
  static constexpr uint16_t STATE_LENGTH = 4032;
  static constexpr uint16_t STATE_ADDRESS = 64;
  static constexpr uint16_t STATE_INSTRUCTION = 478;
  static constexpr uint16_t MINIMUM_ACCESS_LENGTH = 6;

  UdvmCompressorDeflate() = default;
  ~UdvmCompressorDeflate() override;
  UdvmCompressorDeflate(const UdvmCompressorDeflate&) = delete;
  UdvmCompressorDeflate& operator=(const UdvmCompressorDeflate&) = delete;

  const char* getName() const override { return "deflate"; }
  void writeBytecodeUpload(std::vector<uint8_t>& out) const override;
  bool compress(const uint8_t* text, size_t length, std::vector<uint8_t>& out, DeflateStreamState*& state,
                uint8_t stateId[20]) override;
  DeflateStreamState* copyStreamState(const DeflateStreamState* state) override;
  void freeStreamState(DeflateStreamState* state) override;

  static const uint8_t* bytecode();
  // True when the raw deflate data holds only blocks with the fixed codes
  // and empty stored blocks (the sync-flush markers): what the bytecode
  // decodes.
  static bool onlyFixedBlocks(const uint8_t* data, size_t length);

 private:
  z_stream m_zstream{};
  bool m_started = false;
};

}  // namespace SIP
