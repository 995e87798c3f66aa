#pragma once
// The phone-side trace: one event per trace point, made of the qualified name
// of the method that writes it ("RcseObserver::Start") and a message. Off
// unless the environment variable RCSE_TRACE is "stderr" (events go to
// standard error) or a file name (events are appended to that file, kept in
// the capture folder, PcapFile::traceFolder()). A disabled trace point costs
// one load and one bit test.
//
// Safe for any thread: an event is written with one write call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class RcseTrace {
 public:
  // Longest message an event carries, in bytes (a cut never splits a UTF-8
  // character).
  static constexpr size_t MaxMessage = 499;

  // Bit 0 of the process-wide trace-enable word.
  static bool Enabled();
  // Writes one event when tracing is on; the message is cut to MaxMessage
  // bytes. Either text may be null ("NULL").
  static void Write(const char* method, const char* message);
  static void Write(const char* method, std::string_view message);
  // Re-reads RCSE_TRACE (the first trace point reads it once by itself).
  static void Reconfigure();

  // The longest prefix of text of at most limit bytes that ends on a UTF-8
  // character boundary.
  static std::string_view CutUtf8(std::string_view text, size_t limit);
};

// Composes one message of a trace point: the text given and a line end.
//   RCSE_TRACE_TEXT("RcseObserver::Init", "RcseObserver v1.1");
#define RCSE_TRACE_TEXT(method, text)                                      \
  do {                                                                     \
    if (RcseTrace::Enabled()) RcseTrace::Write(method, std::string(text) + "\n"); \
  } while (0)
