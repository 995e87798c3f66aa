#include "SIP/Types/MessageFraming.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

namespace SIP {

namespace {

// The end of the header block (after its "\r\n\r\n"), or null.
const char* headerBlockEnd(const char* bytes, int length) {
  const void* blank = memmem(bytes, size_t(length), "\r\n\r\n", 4);
  return blank ? static_cast<const char*>(blank) + 4 : nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The Content-Length lines of the header block as the length search sees
// them (SimpleMessage::contentLengthValue, at a line start). Answers the
// number of such lines; values differing in their digits are reported
// through `conflict`.
int contentLengthLines(const char* bytes, const char* blockEnd, bool& conflict) {
  conflict = false;
  int count = 0;
  const char* first = nullptr;
  size_t firstLength = 0;
  const char* line = static_cast<const char*>(std::memchr(bytes, '\n', size_t(blockEnd - bytes)));
  while (line && line + 1 < blockEnd) {
    const char* p = line + 1;
    const char* value = SimpleMessage::contentLengthValue(p, blockEnd);
    line = static_cast<const char*>(std::memchr(p, '\n', size_t(blockEnd - p)));
    if (!value) continue;
    const char* end = line ? line : blockEnd;
    while (value < end && isBlank(*value)) ++value;
    while (end > value && (isBlank(end[-1]) || end[-1] == '\r' || end[-1] == '\n')) --end;
    while (end - value > 1 && *value == '0') ++value;  // "007" and "7" agree
    ++count;
    if (!first) {
      first = value;
      firstLength = size_t(end - value);
    } else if (size_t(end - value) != firstLength || std::memcmp(first, value, firstLength) != 0) {
      conflict = true;
    }
  }
  return count;
}

}  // namespace

int streamKeepAliveLength(const char* bytes, int length) {
  int n = 0;
  while (n + 1 < length && bytes[n] == '\r' && bytes[n + 1] == '\n') n += 2;
  return n;
}

int streamMessageLength(const char* bytes, int length, int maxLength) {
  const int n = SimpleMessage::getHeaderEnd(bytes, length, maxLength);
  if (n <= 0) return n < 0 ? n : SimpleMessage::kFramingError;
  const char* blockEnd = headerBlockEnd(bytes, length < n ? length : n);
  if (!blockEnd) return n;  // the header block is incomplete
  bool conflict = false;
  const int lines = contentLengthLines(bytes, blockEnd, conflict);
  if (conflict) return SimpleMessage::kFramingError;
  // A complete header block without a length: the message ends with it
  // (waiting for a length that never comes would stall the stream).
  if (lines == 0) return int(blockEnd - bytes);
  return n;
}

bool streamHasContentLength(const char* bytes, int length) {
  const char* blockEnd = headerBlockEnd(bytes, length);
  if (!blockEnd) blockEnd = bytes + length;
  bool conflict = false;
  return contentLengthLines(bytes, blockEnd, conflict) > 0;
}

bool plausibleStartLine(const char* bytes, int length) {
  for (int i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == ' ' || c == '\r' || c == '\n') return i > 0;
    if (c == ':') return false;
  }
  return length > 0;
}

}  // namespace SIP

bool SAL::TCPMessageTraits<SIP::SimpleMessage>::parse(SIP::SimpleMessage& message, const char* bytes, int length) {
  const void* eol = memmem(bytes, size_t(length), "\r\n", 2);
  if (!eol || eol == bytes || !SIP::plausibleStartLine(bytes, length)) return false;
  const char* rest = static_cast<const char*>(eol) + 2;
  if (!message.parse(bytes, int(rest - 2 - bytes), rest, int(bytes + length - rest), true)) return false;
  // The parser fills in the length of the body it kept; a message that came
  // without one keeps showing that.
  if (!SIP::streamHasContentLength(bytes, length)) message.removeHeader("Content-Length");
  return true;
}

bool SAL::TCPMessageTraits<SIP::Message>::parse(SIP::Message& message, const char* bytes, int length) {
  if (!SIP::plausibleStartLine(bytes, length) || !message.parse(bytes, length)) return false;
  if (!SIP::streamHasContentLength(bytes, length)) message.removeHeader("Content-Length");
  return true;
}
