#pragma once
// The outputs of the logging: every appender has a level and a name and
// receives the events that its loggers pass.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"

namespace SAL {

class Appender : public virtual RefCounter {
 public:
  // Level ALL, or the value of "<name>.loglevel" when that key is explicitly set.
  explicit Appender(const char* name);
  ~Appender() override;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // Called on the thread that logs, without a lock of the logging's own: an
  // appender whose state is shared between threads locks it itself.
  virtual void doAppend(LoggingEvent* event) = 0;

  int getLevel() const { return m_level.load(std::memory_order_relaxed); }
  // Stores the level and tells every logger this appender is attached to.
  void setLevel(int level);
  const char* getName() const { return m_name.c_str(); }

 private:
  friend class Logger;
  std::atomic<int> m_level{LOG_ALL};  // written under the logger tree's lock
  std::string m_name;
  std::vector<Logger*> m_loggers;  // not owned; under the logger tree's lock
};

// OutputDebugStringA has no Linux counterpart: the debugger output is standard error.
class DebugAppender : public Appender {
 public:
  DebugAppender();
  void doAppend(LoggingEvent* event) override;
};

class StdOutAppender : public Appender {
 public:
  StdOutAppender();
  void doAppend(LoggingEvent* event) override;
};

class StdErrAppender : public Appender {
 public:
  StdErrAppender();
  void doAppend(LoggingEvent* event) override;
};

class FileAppender : public Appender {
 public:
  explicit FileAppender(const char* fileName);
  ~FileAppender() override;
  void doAppend(LoggingEvent* event) override;
  bool open(const char* fileName);
  void flush();
  void close();
  int64_t getBytesWritten() const { return m_bytesWritten; }
  std::string getFileName() const;

 private:
  mutable std::recursive_mutex m_lock;
  int m_fd = -1;
  int64_t m_bytesWritten = 0;
  std::string m_fileName;
};

// Discards everything; its level is OFF.
class NullAppender : public Appender {
 public:
  NullAppender();
  void doAppend(LoggingEvent*) override {}
};

// Factories: each answers a new appender, or null.
SmartPtr<Appender> createDebugAppender();
SmartPtr<Appender> createStdOutAppender();
SmartPtr<Appender> createStdErrAppender();
SmartPtr<Appender> createFileAppender(const char* fileName);
SmartPtr<Appender> createNullAppender();
SmartPtr<Appender> createDiscardingAppender();

// Until the service layer's own appender is in place, the service and the
// tools write the log to standard error: installs one StdErrAppender on the
// root logger (level DEBUG unless "StdErrAppender.loglevel" is set) and
// answers it. A second call answers the appender already installed.
Appender* installStdErrAppender();

}  // namespace SAL
