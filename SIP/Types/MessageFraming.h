#pragma once
// Stream framing of SIP messages (TCP and TLS), and the TCP server
// transport's traits for SIP::SimpleMessage and SIP::Message.
//
// On a stream a message is its header block up to the empty line plus the
// Content-Length body (SIP::SimpleMessage::getHeaderEnd), with these rules
// for what a peer may send around it:
// - Empty lines before a start line (the CRLF keep-alive of RFC 5626, which
//   RFC 3261 also asks receivers to ignore) are consumed by the framing and
//   reported to the transport (onKeepAlive), which answers a ping; they are
//   never part of the next message.
// - A complete header block without Content-Length is a message without
//   body; it parses without a Content-Length header, so that the stack can
//   answer such a request with 400 (the header is required on streams).
// - Two different Content-Length values, a length that does not parse and a
//   message beyond the read buffer cannot be framed: the transport closes
//   the connection.
#include "SAL/Containers/aString.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

// The bytes of CRLF pairs at the start (0: none). A lone CR at the end waits
// for its LF.
int streamKeepAliveLength(const char* bytes, int length);

// The length of the first message at the start of the bytes (no keep-alive
// in front), more than the bytes present while incomplete, or
// SimpleMessage::kFramingError.
int streamMessageLength(const char* bytes, int length, int maxLength);

// Whether the header block of the message at the start carries a
// Content-Length (or its compact form "l") line; the bytes hold at least
// the whole header block.
bool streamHasContentLength(const char* bytes, int length);

// True when the start line of the text looks like one (a first token
// without a colon): a header line where the start line belongs is not
// taken for one.
bool plausibleStartLine(const char* bytes, int length);

}  // namespace SIP

template <>
struct SAL::TCPMessageTraits<SIP::SimpleMessage> {
  static int keepAliveLength(const char* bytes, int length) { return SIP::streamKeepAliveLength(bytes, length); }
  static int frameLength(const char* bytes, int length, int maxLength) {
    return SIP::streamMessageLength(bytes, length, maxLength);
  }
  static bool parse(SIP::SimpleMessage& message, const char* bytes, int length);
  static void write(const SIP::SimpleMessage& message, SAL::aString& out) { message.toString(out); }
};

template <>
struct SAL::TCPMessageTraits<SIP::Message> {
  static int keepAliveLength(const char* bytes, int length) { return SIP::streamKeepAliveLength(bytes, length); }
  static int frameLength(const char* bytes, int length, int maxLength) {
    return SIP::streamMessageLength(bytes, length, maxLength);
  }
  static bool parse(SIP::Message& message, const char* bytes, int length);
  static void write(const SIP::Message& message, SAL::aString& out) { message.toString(out); }
};
