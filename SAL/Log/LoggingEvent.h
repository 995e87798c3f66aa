#pragma once
// One log event: a line of text made of the fixed prefix (level, thread,
// local time, logger name) and the message.
#include <cstdarg>
#include <cstdint>

namespace SAL {

class LoggingEvent {
 public:
  enum : int {
    BUFFER_SIZE = 4096,     // the owned line buffer
    MAX_PREFIX = 127,       // the prefix is cut to this many bytes
    MAX_LOGGER_NAME = 64,   // longer logger names are cut to this
    MAX_TEXT = 4092,        // formatted text before the closing CR LF
  };

  // A formatted event: prefix, then the message formatted printf-style,
  // then CR LF (a message that does not fit is cut at MAX_TEXT bytes).
  LoggingEvent(int level, const char* loggerName, const char* format, va_list args);
  virtual ~LoggingEvent();
  LoggingEvent(const LoggingEvent&) = delete;
  LoggingEvent& operator=(const LoggingEvent&) = delete;

  virtual char* getText() const { return m_text; }
  virtual int getLength() const { return m_length; }
  int getLevel() const { return m_level; }
  const char* getLoggerName() const { return m_loggerName; }

  // The level's five-character name ("WARN " and "INFO " padded, "UNKN " for others).
  static const char* levelName(int level);
  // Writes the prefix into buffer (at most MAX_PREFIX bytes); answers its length.
  static int formatPrefix(char* buffer, int level, const char* loggerName, unsigned threadId, int hour,
                          int minute, int second, int millisecond);
  // The prefix of the current thread and local time.
  static int formatPrefixNow(char* buffer, int level, const char* loggerName);

 protected:
  // Only allocates the buffer (used by the raw-text kind).
  LoggingEvent(int level, const char* loggerName);

  char* m_text = nullptr;
  int m_length = 0;
  int m_level = 0;
  const char* m_loggerName = nullptr;
  char* m_buffer = nullptr;  // BUFFER_SIZE bytes
};

// A raw-text event: the prefix followed by the given text, without CR LF
// and without cutting.
class RawLoggingEvent : public LoggingEvent {
 public:
  RawLoggingEvent(int level, const char* loggerName, const char* text, int length);
  ~RawLoggingEvent() override;
  char* getText() const override { return m_rawText; }
  int getLength() const override { return m_length; }

 private:
  char* m_rawText = nullptr;
};

}  // namespace SAL
