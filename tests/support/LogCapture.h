#pragma once
// Log capture for tests: an appender that keeps every line it is given, and
// a guard that attaches one to a channel for the guard's lifetime.
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"

namespace testsupport {

// Keeps each logged line with its level.
class CaptureAppender : public SAL::Appender {
 public:
  explicit CaptureAppender(const char* name = "TestCapture") : SAL::Appender(name) {}

  void doAppend(SAL::LoggingEvent* event) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.emplace_back(event->getLevel(), std::string(event->getText(), size_t(event->getLength())));
  }

  // The lines so far, with their levels.
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  // How many lines hold needle (of any level).
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& line : m_lines) n += line.second.find(needle) != std::string::npos;
    return n;
  }
  // How many lines of the given level hold needle.
  int countOf(int level, const std::string& needle) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& line : m_lines) n += line.first == level && line.second.find(needle) != std::string::npos;
    return n;
  }
  bool contains(const std::string& needle) { return count(needle) > 0; }
  bool contains(int level, const std::string& needle) { return countOf(level, needle) > 0; }
  // How many lines in all.
  size_t count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines.size();
  }
  int total() { return int(count()); }
  // Every line, each followed by a newline.
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& line : m_lines) s += line.second + "\n";
    return s;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<int, std::string>> m_lines;
};

// Attaches a CaptureAppender to one channel (opened to the given level)
// while it lives; the channel gets its own level back at the end.
class LogCapture {
 public:
  explicit LogCapture(const char* channel, int level = SAL::LOG_ALL)
      : LogCapture(SAL::Logger::getLogger(channel), level) {}
  // The same for a logger in hand (the root logger, for one).
  explicit LogCapture(SAL::Logger* target, int level = SAL::LOG_ALL)
      : logger(target), m_ownLevel(target ? target->getLevel() : SAL::LOG_INHERIT) {
    appender.attach(new CaptureAppender);
    SAL::Logger::setLevel(logger, level);
    SAL::Logger::addAppender(logger, appender.get());
  }
  ~LogCapture() {
    SAL::Logger::removeAppender(logger, appender.get());
    SAL::Logger::setLevel(logger, m_ownLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  CaptureAppender& operator*() { return *appender.get(); }
  CaptureAppender* operator->() { return appender.get(); }

  bool contains(const std::string& needle) { return appender->contains(needle); }
  size_t count() { return appender->count(); }
  int total() { return appender->total(); }
  std::string all() { return appender->all(); }
  void reset() { appender->reset(); }

  SAL::Logger* logger;
  SAL::SmartPtr<CaptureAppender> appender;

 private:
  int m_ownLevel;
};

// The reports of failed checks (the "sal.assert" channel).
class AssertCapture : public LogCapture {
 public:
  AssertCapture() : LogCapture("sal.assert") {}
  // How many reports name the failed expression.
  int count(const char* expression) { return appender->count(std::string("assert(") + expression + ")"); }
};

}  // namespace testsupport
