// fuzz-links: msrp
// Fuzzes MSRP stream framing as the message transport runs it: the input is
// a stream cut into pieces at points the input chooses, fed piece by piece
// to the stream split; every framed message is parsed, written and parsed
// again. Checks that every length stays within the bytes, that a message
// that parsed once writes bytes that frame as exactly one message and parse
// to the same message, and that writing is stable (up to the order of the
// headers that share a bucket of the header map, which follows the order in
// which they were created).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPMessage.h"
#include "SAL/Log/Logger.h"

namespace {

// The lines of a written message, sorted.
std::vector<std::string> sortedLines(const SAL::aString& text) {
  std::vector<std::string> lines;
  const std::string all(text.c_str(), size_t(text.getLength()));
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find("\r\n", start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 2;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void checkRoundTrip(const SIP::MSRPMessage& parsed) {
  SAL::aString first;
  parsed.toString(first);
  bool corrupt = false;
  const int n = SIP::MSRPMessage::getNextMessagePos(first.c_str(), first.getLength(), &corrupt);
  if (n != first.getLength() || corrupt) abort();
  SIP::MSRPMessage again;
  if (!again.parse(first.c_str(), first.getLength())) abort();
  if (again.getTransactionId() != parsed.getTransactionId() || again.getMethod() != parsed.getMethod() ||
      again.getStatusCode() != parsed.getStatusCode() || again.getContinuationFlag() != parsed.getContinuationFlag() ||
      again.getBody() != parsed.getBody() || again.getByteRange() != parsed.getByteRange())
    abort();
  SAL::aString second;
  again.toString(second);
  // Headers in one bucket of the map are written newest first, so a message
  // read back may list them in another order; nothing else may change.
  if (second.getLength() != first.getLength() || sortedLines(second) != sortedLines(first)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SAL::Logger::shutdown();  // no log output while fuzzing
    return true;
  }();
  (void)quiet;
  if (size < 2 || size > 65536) return 0;
  // The first byte chooses the piece size; the rest is the stream.
  const size_t piece = 1 + data[0] % 64;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  std::string buffer;
  size_t fed = 0;
  while (fed < length) {
    const size_t take = piece < length - fed ? piece : length - fed;
    buffer.append(stream + fed, take);
    fed += take;
    for (;;) {
      bool corrupt = false;
      const int n = SIP::MSRPMessage::getNextMessagePos(buffer.data(), int(buffer.size()), &corrupt);
      if (n > int(buffer.size()) || n < SIP::MSRPMessage::kStreamCorrupt || n == -1) abort();
      if (n == SIP::MSRPMessage::kStreamCorrupt || corrupt) return 0;
      if (n == 0) break;
      SIP::MSRPMessage message;
      if (message.parse(buffer.data(), n)) checkRoundTrip(message);
      buffer.erase(0, size_t(n));
    }
  }
  return 0;
}
