#pragma once
// A gate in the log for tests that must hold one thread at a known point
// while another runs: the first thread to log a line holding the needle
// (of the named thread, when one is named) waits there until the gate is
// opened. Later lines pass.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "SAL/OS/Thread.h"

namespace testsupport {

class GateAppender : public SAL::Appender {
 public:
  GateAppender(std::string needle, std::string thread)
      : SAL::Appender("Gate"), m_needle(std::move(needle)), m_thread(std::move(thread)) {}
  void doAppend(SAL::LoggingEvent* event) override {
    if (std::string(event->getText(), size_t(event->getLength())).find(m_needle) == std::string::npos) return;
    if (!m_thread.empty()) {
      SAL::Thread* current = SAL::Thread::current();
      if (!current || m_thread != current->getName().c_str()) return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_held) return;
    m_held = true;
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_open; });
  }
  // True once a thread stands at the gate.
  bool waitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] { return m_held; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }

 private:
  const std::string m_needle;
  const std::string m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_held = false;
  bool m_open = false;
};

// A gate on a log channel (opened to the level) while it lives; opened, and
// the channel's level inherited again, when it ends.
class LogGate {
 public:
  LogGate(const char* channel, int level, const std::string& needle, const char* thread = "")
      : m_logger(SAL::Logger::getLogger(channel)) {
    m_appender.attach(new GateAppender(needle, thread));
    SAL::Logger::setLevel(m_logger, level);
    SAL::Logger::addAppender(m_logger, m_appender.get());
  }
  ~LogGate() {
    m_appender->open();
    SAL::Logger::removeAppender(m_logger, m_appender.get());
    SAL::Logger::setLevel(m_logger, SAL::LOG_INHERIT);
  }
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;
  GateAppender* operator->() { return m_appender.get(); }

 private:
  SAL::Logger* m_logger;
  SAL::SmartPtr<GateAppender> m_appender;
};

}  // namespace testsupport
