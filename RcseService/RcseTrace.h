#pragma once
// The phone-side trace: one event per trace point, made of the qualified name
// of the method that writes it ("RcseIpcDatapath::Close") and a message.
//
// The provider is registered once by the service factory; until then, and
// whenever no trace session has enabled it, the event's enable bit is clear
// and a trace point costs one load and one bit test. A session is opened by
// choosing a back end:
//   - null (the default): nothing listens, the bit stays clear;
//   - RCSE_TRACE=stderr: events go to standard error;
//   - RCSE_TRACE=<name>: events are appended to that file in the capture
//     folder (PcapFile::traceFolder()), only its plain name is used;
//   - memory (tests): events are kept in a list the test takes.
// A chosen back end enables the provider at level 0 with every keyword; the
// enable rule itself is the pure function EventEnabledFor.
//
// Safe for any thread: an event is written with one write call.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

class RcseTrace {
 public:
  // Longest message an event carries, in bytes (a cut never splits a UTF-8
  // character).
  static constexpr size_t MaxMessage = 499;

  // The event the provider defines.
  static constexpr uint16_t EventId = 1004;
  static constexpr uint8_t EventVersion = 0;
  static constexpr uint8_t EventChannel = 16;
  static constexpr uint8_t EventLevel = 4;  // informational
  static constexpr uint64_t EventKeyword = 0x8000000000000000ull;
  static constexpr const char* ProviderGuid = "{5E7B2C41-9A0D-4C3E-8F16-2B9D0A7E4C58}";

  // Control codes of the enable callback.
  static constexpr uint32_t ControlDisable = 0;
  static constexpr uint32_t ControlEnable = 1;

  // The enable rule: a session at this level and with these keyword masks
  // receives the event.
  static constexpr bool EventEnabledFor(uint8_t level, uint64_t matchAny, uint64_t matchAll) {
    const bool levelOk = level == 0 || EventLevel <= level;
    const bool keywordOk =
        EventKeyword == 0 || ((EventKeyword & matchAny) != 0 && (EventKeyword & matchAll) == matchAll);
    return levelOk && keywordOk;
  }

  // True when the event's enable bit is set.
  static bool Enabled();
  // Writes one event when tracing is on; the message is cut to MaxMessage
  // bytes. Either text may be null ("NULL").
  static void Write(const char* method, const char* message);
  static void Write(const char* method, std::string_view message);

  // Registers the provider (once; later calls do nothing) and opens the
  // session RCSE_TRACE asks for. Answers 0.
  static int Register();
  // Closes the session and forgets the registration. Answers 0.
  static int Unregister();
  // Re-reads RCSE_TRACE and opens that session (or none).
  static void Reconfigure();
  // The enable callback: what a trace session changing the provider's state
  // reports. Other control codes change nothing.
  static void OnEnable(uint32_t controlCode, uint8_t level, uint64_t matchAny, uint64_t matchAll);

  // Memory back end for tests: events from now on are kept (the provider is
  // enabled) until Reconfigure or Unregister.
  struct Event {
    std::string method;
    std::string message;
  };
  static void UseMemory();
  // The events kept so far, oldest first; the list is emptied.
  static std::vector<Event> TakeMemory();

  // The longest prefix of text of at most limit bytes that ends on a UTF-8
  // character boundary.
  static std::string_view CutUtf8(std::string_view text, size_t limit);
};

// One message being composed by a trace point. The stream is created on
// first use; text() gives what was written, cut to RcseTrace::MaxMessage.
class RcseTraceLine {
 public:
  RcseTraceLine() = default;
  RcseTraceLine(const RcseTraceLine&) = delete;
  RcseTraceLine& operator=(const RcseTraceLine&) = delete;

  std::ostream& stream();
  std::string text() const;

 private:
  std::ostringstream m_stream;
  bool m_used = false;
};

// A UTF-16 text written into a trace line as UTF-8 within maxBytes - 1
// bytes; a null text is written as "<null>".
struct RcseWideText {
  const char16_t* text;
  size_t maxBytes;
};
std::ostream& operator<<(std::ostream& out, const RcseWideText& wide);

// UTF-16 -> UTF-8 of at most length - 1 bytes (cut on a character boundary).
std::string RcseTraceToNarrow(const char16_t* text, size_t length);
// UTF-8 -> UTF-16 of at most length - 1 characters.
std::u16string RcseTraceToWide(const char* text, size_t length);

// Composes one message of a trace point: the text given and a line end.
//   RCSE_TRACE_TEXT("RcseObserver::Init", "RcseObserver v1.1");
#define RCSE_TRACE_TEXT(method, text)                                      \
  do {                                                                     \
    if (RcseTrace::Enabled()) RcseTrace::Write(method, std::string(text) + "\n"); \
  } while (0)

// Composes one message from stream insertions and a line end; the enable bit
// is tested before composing and again before writing.
//   RCSE_TRACE_LINE("RcseIpcDatapath::Write", "bytes " << size);
#define RCSE_TRACE_LINE(method, ...)                         \
  do {                                                       \
    if (RcseTrace::Enabled()) {                              \
      RcseTraceLine rcseTraceLine_;                          \
      rcseTraceLine_.stream() << __VA_ARGS__ << '\n';        \
      if (RcseTrace::Enabled()) RcseTrace::Write(method, rcseTraceLine_.text()); \
    }                                                        \
  } while (0)

// The entry and exit traces of a method.
#define RCSE_TRACE_ENTRY(method) RCSE_TRACE_LINE(method, "-->")
#define RCSE_TRACE_EXIT(method) RCSE_TRACE_LINE(method, "<--")
