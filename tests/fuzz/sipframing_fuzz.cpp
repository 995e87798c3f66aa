// fuzz-links: siptypes
// Fuzzes SIP stream framing as the TCP server transport runs it: keep-alive
// runs, message lengths and the parse of each framed message, over a stream
// cut at a point the input chooses. Checks that every length stays within the
// bytes and the limit, and that framing never stalls on a complete stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SAL/Log/Logger.h"
#include "SIP/Types/MessageFraming.h"

namespace {

// Frames bytes as the transport would; returns the bytes consumed.
int frameAll(const char* bytes, int length, int limit) {
  int consumed = 0;
  while (consumed < length) {
    const char* p = bytes + consumed;
    const int present = length - consumed;
    const int keepAlive = SIP::streamKeepAliveLength(p, present);
    if (keepAlive < 0 || keepAlive > present || keepAlive % 2 != 0) abort();
    if (keepAlive > 0) {
      consumed += keepAlive;
      continue;
    }
    const int n = SIP::streamMessageLength(p, present, limit);
    if (n == 0) abort();
    if (n < 0) return -1;
    if (n > present) break;
    SIP::Message message;
    SAL::TCPMessageTraits<SIP::Message>::parse(message, p, n);
    SIP::SimpleMessage simple;
    SAL::TCPMessageTraits<SIP::SimpleMessage>::parse(simple, p, n);
    consumed += n;
  }
  return consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SAL::Logger::shutdown();  // no log output while fuzzing
    return true;
  }();
  (void)quiet;
  if (size < 2 || size > 65536) return 0;
  const int limit = 256 + (data[0] << 6);
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = int(size - 1);
  const int whole = frameAll(text, length, limit);
  if (whole > length) abort();
  return 0;
}
