#include "SAL/Log/LoggingEvent.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace SAL {

namespace {

unsigned currentThreadId() { return unsigned(syscall(SYS_gettid)); }

}  // namespace

const char* LoggingEvent::levelName(int level) {
  switch (level) {
    case 1: return "FATAL";
    case 2: return "ERROR";
    case 4: return "WARN ";
    case 8: return "INFO ";
    case 16: return "DEBUG";
    default: return "UNKN ";
  }
}

int LoggingEvent::formatPrefix(char* buffer, int level, const char* loggerName, unsigned threadId, int hour,
                               int minute, int second, int millisecond) {
  char name[MAX_LOGGER_NAME + 1];
  std::snprintf(name, sizeof name, "%s", loggerName ? loggerName : "");
  const int n = std::snprintf(buffer, MAX_PREFIX + 1, "[%s] [%5u] %02u:%02u:%02u.%03u: %s: ", levelName(level),
                              threadId, unsigned(hour), unsigned(minute), unsigned(second), unsigned(millisecond),
                              name);
  if (n < 0 || n > MAX_PREFIX) {
    buffer[MAX_PREFIX] = 0;
    return MAX_PREFIX;
  }
  return n;
}

int LoggingEvent::formatPrefixNow(char* buffer, int level, const char* loggerName) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t seconds = ts.tv_sec;
  tm local;
  localtime_r(&seconds, &local);
  return formatPrefix(buffer, level, loggerName, currentThreadId(), local.tm_hour, local.tm_min, local.tm_sec,
                      int(ts.tv_nsec / 1000000));
}

LoggingEvent::LoggingEvent(int level, const char* loggerName)
    : m_level(level), m_loggerName(loggerName), m_buffer(static_cast<char*>(std::malloc(BUFFER_SIZE))) {
  if (m_buffer) m_buffer[0] = 0;
  m_text = m_buffer;
}

LoggingEvent::LoggingEvent(int level, const char* loggerName, const char* format, va_list args)
    : LoggingEvent(level, loggerName) {
  if (!m_buffer) return;
  const int prefix = formatPrefixNow(m_buffer, level, loggerName);
  // Room for the message up to MAX_TEXT bytes; vsnprintf also writes a NUL.
  const int room = MAX_TEXT - prefix + 1;
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(m_buffer + prefix, size_t(room), format ? format : "", copy);
  va_end(copy);
  int length;
  if (n < 0) {
    m_buffer[prefix] = 0;
    length = prefix;
  } else if (n >= room) {
    length = MAX_TEXT;
  } else {
    length = prefix + n;
  }
  m_buffer[length] = '\r';
  m_buffer[length + 1] = '\n';
  m_buffer[length + 2] = 0;
  m_length = length + 2;
}

LoggingEvent::~LoggingEvent() { std::free(m_buffer); }

RawLoggingEvent::RawLoggingEvent(int level, const char* loggerName, const char* text, int length)
    : LoggingEvent(level, loggerName) {
  if (!m_buffer) return;
  if (!text || length < 0) length = 0;
  const int prefix = formatPrefixNow(m_buffer, level, loggerName);
  m_rawText = static_cast<char*>(std::malloc(size_t(prefix) + size_t(length) + 2));
  if (!m_rawText) return;
  std::memcpy(m_rawText, m_buffer, size_t(prefix));
  if (length) std::memcpy(m_rawText + prefix, text, size_t(length));
  m_rawText[prefix + length] = 0;
  m_rawText[prefix + length + 1] = 0;
  m_length = prefix + length;
}

RawLoggingEvent::~RawLoggingEvent() { std::free(m_rawText); }

}  // namespace SAL
