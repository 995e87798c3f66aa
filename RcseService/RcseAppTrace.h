#pragma once
// Trace points of the application-side event producers: entry and exit lines
// ("-->", "<--") around an operation and one line per argument. Message
// texts are traced by their length only. Nothing is composed while tracing
// is off.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "RcseService/RcseTrace.h"

namespace rcseapp {

class TraceScope {
 public:
  explicit TraceScope(const char* method) : m_method(method) { RCSE_TRACE_TEXT(m_method, "-->"); }
  ~TraceScope() { RCSE_TRACE_TEXT(m_method, "<--"); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* m_method;
};

inline void traceArg(const char* method, const char* name, const char* value) {
  RCSE_TRACE_TEXT(method, std::string(name) + (value ? value : "<null>"));
}

inline void traceArg(const char* method, const char* name, int64_t value) {
  RCSE_TRACE_TEXT(method, std::string(name) + std::to_string(value));
}

inline void traceArg(const char* method, const char* name, int32_t value) { traceArg(method, name, int64_t(value)); }

inline void traceArg(const char* method, const char* name, double value) {
  RCSE_TRACE_TEXT(method, std::string(name) + std::to_string(value));
}

inline void traceLength(const char* method, const char* name, const char* text) {
  RCSE_TRACE_TEXT(method, std::string(name) + (text ? std::to_string(std::char_traits<char>::length(text)) : "<null>"));
}

// The service's time as decimal seconds since 1970-01-01 UTC; false (and the
// buffer left alone) when the platform has no time.
inline bool currentTimeString(char* buffer, size_t size) {
  const std::time_t now = std::time(nullptr);
  if (now == std::time_t(-1) || now < 0) return false;
  const int n = std::snprintf(buffer, size, "%lld", static_cast<long long>(now));
  return n > 0 && size_t(n) < size;
}

}  // namespace rcseapp
