// fuzz-links: sipprotocols
// Fuzzes SIP::HTTPMessage::parse (requests and responses), the header-only
// parse, and writing the parsed message back (request line, target, log text).
#include <cstddef>
#include <cstdint>

#include "SAL/Log/Logger.h"
#include "SIP/Protocols/HTTPMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SAL::Logger::shutdown();
    return true;
  }();
  (void)quiet;
  if (size > 65536) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  SIP::HTTPMessage message;
  if (message.parse(text, int(size))) {
    aString out;
    message.toString(out);
    (void)message.toLogText(true);
    if (message.hasMethod()) {
      SIP::HTTPMessage request(message.getUrl(), message.getMethod());
      request.setAbsoluteUrl(true);
      (void)request.getStartLine();
    }
    SIP::HTTPMessage again;
    again.parse(out);
  }
  SIP::HTTPMessage header;
  header.parseHeader(text, int(size));
  aString masked;
  SIP::HTTPMessage::maskForLog(text, int(size), masked, (size & 1) != 0);
  return 0;
}
