#pragma once
// How the TCP server transport frames, parses and writes simple messages in
// the tests: the start line up to the first line end, the headers and body
// behind it.
#include <cstring>

#include "SAL/OS/TCPServerTransport.h"
#include "SIP/Types/SimpleMessage.h"

template <>
struct SAL::TCPMessageTraits<SIP::SimpleMessage> {
  static int frameLength(const char* bytes, int length, int maxLength) {
    return SIP::SimpleMessage::getHeaderEnd(bytes, length, maxLength);
  }
  static bool parse(SIP::SimpleMessage& message, const char* bytes, int length) {
    const void* eol = memmem(bytes, size_t(length), "\r\n", 2);
    if (!eol || eol == bytes) return false;
    const char* rest = static_cast<const char*>(eol) + 2;
    return message.parse(bytes, int(rest - 2 - bytes), rest, int(bytes + length - rest), true);
  }
  static void write(const SIP::SimpleMessage& message, SAL::aString& out) { message.toString(out); }
};
