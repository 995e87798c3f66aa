// fuzz-links: sipsigcomp
// Whole SigComp messages from a peer: the first byte picks the path. Through
// the manager (message transport, stream transport, a proxy that makes
// compartments), and straight into a UDVM over a state memory that already
// holds states, so that partial identifiers and STATE-ACCESS find something,
// beside a second machine that runs every instruction interpreted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "SIP/Stack/SigComp/SigCompManager.h"
#include "SIP/Stack/SigComp/Udvm.h"

namespace {

SIP::SigCompManagerImpl& manager() {
  static SIP::SigCompManagerImpl* instance = [] {
    auto* m = new SIP::SigCompManagerImpl(true, 4096);
    m->createCompartment("fuzz");
    // A state the compressor's bytecode saved, reachable by its identifier.
    const char text[] = "REGISTER sip:a SIP/2.0\r\nVia: SIP/2.0/UDP h;comp=sigcomp;sigcomp-id=fuzz\r\n\r\n";
    std::vector<uint8_t> wire;
    m->compressBytes(reinterpret_cast<const uint8_t*>(text), sizeof text - 1, "fuzz", wire, false);
    SIP::UdvmResult result;
    if (m->decompress(wire.data(), wire.size(), false, result) == 0) m->applyResult("fuzz", result);
    return m;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] & 3;
  ++data;
  --size;
  switch (mode) {
    case 0: {
      SIP::MessagePtr message;
      manager().decompressMessage(data, size, message, false);
      break;
    }
    case 1: {
      SIP::MessagePtr message;
      manager().decompressMessage(data, size, message, true);
      break;
    }
    case 2: {
      SIP::SigCompStreamReader reader;
      reader.feed(data, size);
      std::vector<uint8_t> record;
      while (reader.next(record) == SIP::SigCompStreamReader::MESSAGE) {
        SIP::UdvmResult result;
        manager().decompress(record.data(), record.size(), false, result);
      }
      break;
    }
    default: {
      // The deflate bytecode's decoding loop, run natively, must do what
      // the interpreter does to the bit.
      auto udvm = std::make_unique<SIP::Udvm>(&manager().stateHandler());
      auto interpreted = std::make_unique<SIP::Udvm>(&manager().stateHandler());
      interpreted->setNativeDeflateLoop(false);
      SIP::UdvmResult result, expected;
      const int rc = udvm->decompressMessage(data, size, result);
      if (rc != interpreted->decompressMessage(data, size, expected) || result.output != expected.output ||
          result.cyclesUsed != expected.cyclesUsed || result.operations.size() != expected.operations.size() ||
          memcmp(udvm->memory(), interpreted->memory(), SIP::Udvm::MEMORY_SIZE) != 0)
        abort();
      for (size_t i = 0; i < result.operations.size(); ++i)
        if (result.operations[i].value != expected.operations[i].value ||
            memcmp(result.operations[i].identifier, expected.operations[i].identifier, 20) != 0)
          abort();
      break;
    }
  }
  return 0;
}
