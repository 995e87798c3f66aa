#pragma once
// The logger tree: named loggers by dotted name, levels, appenders attached
// to loggers, and the cheap enabled-test that every log statement makes.
#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace SAL {

class Appender;
class aString;

enum LogLevel : int {
  LOG_OFF = 0,
  LOG_FATAL = 1,
  LOG_ERROR = 2,
  LOG_WARN = 4,
  LOG_INFO = 8,
  LOG_DEBUG = 16,
  LOG_INHERIT = 128,
  LOG_ALL = 255,
};

// Log-time figures in performance-counter ticks (nanoseconds).
struct LogTimeStatistics {
  int64_t totalMin = 0, totalMax = 0, totalSum = 0, totalCount = 0;
  int64_t intervalMin = 0, intervalMax = 0, intervalSum = 0, intervalCount = 0;
  int64_t intervalStartMs = 0;
  int64_t intervalLengthMs = 0;
  int64_t reports = 0;  // reports written so far
};

class Logger {
 public:
  // The logger of a dotted name, created with its missing ancestors; the root
  // for a null name or one of only spaces and dots; null after shut-down.
  static Logger* getLogger(const char* name);
  static Logger* getRootLogger();
  // Sets the level from "<name>.loglevel" when explicitly configured, else the given one.
  static void configureLevel(const char* name, int level);
  // Ends logging: deletes every logger; later lookups answer null.
  static void shutdown();
  // Clears the shut-down flag again (the service layer does this at start).
  static void clearShutdown();
  static bool isShutdown();
  // Changes at every shut-down; log channels re-do their lookup when it moved.
  static unsigned generation();

  // Reports how long one log statement took, in performance-counter ticks.
  static void recordLogTime(int64_t ticks);
  static LogTimeStatistics getLogTimeStatistics();
  // Forgets the statistics and re-reads "sal.log.statstime" at the next record.
  static void resetLogTimeStatistics();

  // The two configuration-text level parsers: the root's "loglevel" and the
  // "<name>.loglevel" keys of loggers and appenders.
  static int parseRootLevel(const char* text);
  static int parseLevel(const char* text);

  // Static helpers that accept a null logger.
  static void setLevel(Logger* logger, int level);
  static bool isEnabled(const Logger* logger, int level);
  static void addAppender(Logger* logger, Appender* appender);
  static void removeAppender(Logger* logger, Appender* appender);

  // The logging operations: 0 after shut-down, else 1 once the event went out.
  int log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int vlog(int level, const char* format, va_list args);
  int debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int logRaw(int level, const char* text, int length);
  int logRaw(int level, const aString& text);

  // A level and a logger, for logEvent.
  struct EventTarget {
    int level;
    Logger* logger;
  };
  // Formats a heap event, dispatches and deletes it, and records the time taken.
  static int logEvent(const EventTarget& target, const char* format, ...) __attribute__((format(printf, 2, 3)));

  int getThreshold() const { return m_threshold.load(std::memory_order_relaxed); }
  int getLevel() const { return m_level.load(std::memory_order_relaxed); }
  int getAppendersLevel() const { return m_Appenders_Level.load(std::memory_order_relaxed); }
  int getParentAppendersLevel() const { return m_Appenders_Level_P.load(std::memory_order_relaxed); }
  int getParentLevel() const { return m_Logger_Level_P.load(std::memory_order_relaxed); }
  Logger* getParent() const { return m_parent; }
  const char* getName() const;

  // Called by an appender whose level changed, for each logger it is attached to.
  void appenderLevelChanged(Appender* appender, int oldLevel);

 private:
  Logger(const char* name, Logger* parent);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  friend struct LoggerRegistry;
  friend struct LoggerAccess;
  friend class Appender;

  // Stores an appender's new level and tells the loggers it is attached to.
  static void setAppenderLevel(Appender* appender, int level);

  int effectiveLevel() const { return m_level == LOG_INHERIT ? m_Logger_Level_P : m_level; }
  int appendersMax() const { return m_Appenders_Level > m_Appenders_Level_P ? m_Appenders_Level : m_Appenders_Level_P; }
  void computeThreshold();
  void parentLevelChanged(int level);
  void parentAppendersLevelChanged(int level);
  int recomputeAppendersLevel(bool stopAtDebug) const;
  void dispatch(class LoggingEvent* event);
  void setOwnLevel(int level);
  // Lets go of every appender attached to this logger.
  void dropAppenders();

  // The tree's structure (children, appender lists, the appenders' logger
  // lists) and every level below are changed only under the logger tree's
  // lock; the levels are atomic so the enabled-test reads them without it.
  void* m_impl = nullptr;  // name, children, appenders (owned by the implementation)
  std::atomic<int> m_level{LOG_INHERIT};
  Logger* m_parent = nullptr;
  std::atomic<int> m_threshold{0};
  std::atomic<int> m_Appenders_Level{0};
  std::atomic<int> m_Appenders_Level_P{0};
  std::atomic<int> m_Logger_Level_P{LOG_INHERIT};
};

}  // namespace SAL
