/*
 * Writes log events to standard error, standard output or a file, or discards them.
 * Logger::dispatch calls doAppend on the thread that logs, and each writing appender drops events
 * above its own level or without text. Level changes go back through Logger, because the loggers
 * cache the highest level of their appenders. Only the file output has state of its own to lock.
 */
#include "SAL/Log/Appender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "SAL/Log/Assert.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace SAL {

Appender::Appender(const char* name) : m_name(name ? name : "") {
  // The level is stored directly, since no logger is attached yet that would have to be told. A
  // configured word that parseLevel doesn't know gives WARN.
  const std::string key = m_name + ".loglevel";
  if (ConfigurationStore::isExplicitlySet(key.c_str())) {
    m_level = Logger::parseLevel(ConfigurationStore::getStdString(key.c_str(), nullptr).c_str());
  }
}

Appender::~Appender() {
  // Loggers hold a reference while attached, so none should be left here.
  SAL_ASSERT_MSG(m_loggers.size() == 0, "size() == 0");
  m_loggers.clear();
}

void Appender::setLevel(int level) { Logger::setAppenderLevel(this, level); }

// ---- standard outputs ----

DebugAppender::DebugAppender() : Appender("DebugAppender") {}

void DebugAppender::doAppend(LoggingEvent* event) {
  if (!event || event->getLevel() > getLevel() || !event->getText()) return;
  std::fputs(event->getText(), stderr);
}

StdOutAppender::StdOutAppender() : Appender("StdOutAppender") {}

void StdOutAppender::doAppend(LoggingEvent* event) {
  if (!event || event->getLevel() > getLevel() || !event->getText()) return;
  std::fputs(event->getText(), stdout);
  // Standard output may be buffered, so each event is flushed to show at once.
  std::fflush(stdout);
}

StdErrAppender::StdErrAppender() : Appender("StdErrAppender") {}

void StdErrAppender::doAppend(LoggingEvent* event) {
  if (!event || event->getLevel() > getLevel() || !event->getText()) return;
  std::fputs(event->getText(), stderr);
  std::fflush(stderr);
}

// Set after the base constructor, so OFF replaces whatever level that one chose.
NullAppender::NullAppender() : Appender("") { setLevel(LOG_OFF); }

// ---- file output ----

FileAppender::FileAppender(const char* fileName) : Appender("FileAppender") {
  if (fileName) open(fileName);
}

FileAppender::~FileAppender() { close(); }

// The old file is closed before the new name is looked at. After a failure the appender therefore
// has no file, an empty name and a count of 0, and doAppend drops its events until an open
// succeeds. An existing file is truncated.
bool FileAppender::open(const char* fileName) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_bytesWritten = 0;
  m_fileName.clear();
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!fileName || !*fileName) return false;
  // Log files may carry personal data: private to the service account.
  m_fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (m_fd < 0) return false;
  m_fileName = fileName;
  return true;
}

void FileAppender::doAppend(LoggingEvent* event) {
  if (!event || event->getLevel() > getLevel()) return;
  // Held over the whole write loop, so events from two threads don't mix and the descriptor can't
  // be closed halfway.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_fd < 0 || !event->getText()) return;
  const int length = event->getLength();
  m_bytesWritten += length;
  const char* p = event->getText();
  size_t left = size_t(length);
  // A write may take fewer bytes than asked, so the rest is offered again.
  while (left > 0) {
    const ssize_t n = ::write(m_fd, p, left);
    if (n <= 0) break;  // write errors are ignored
    p += n;
    left -= size_t(n);
  }
}

void FileAppender::flush() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_fd >= 0) ::fsync(m_fd);
}

void FileAppender::close() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_fd >= 0) {
    ::fsync(m_fd);
    ::close(m_fd);
    m_fd = -1;
  }
  m_fileName.clear();
}

std::string FileAppender::getFileName() const {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_fileName;
}

// ---- factories ----

namespace {
template <class T, class... Args>
SmartPtr<Appender> make(Args... args) {
  SmartPtr<Appender> result;
  // Without memory the result stays empty, which is the null the factories answer.
  if (T* appender = new (std::nothrow) T(args...)) result.attach(appender);
  return result;
}
}  // namespace

SmartPtr<Appender> createDebugAppender() { return make<DebugAppender>(); }
SmartPtr<Appender> createStdOutAppender() { return make<StdOutAppender>(); }
SmartPtr<Appender> createStdErrAppender() { return make<StdErrAppender>(); }
SmartPtr<Appender> createFileAppender(const char* fileName) { return make<FileAppender>(fileName); }
SmartPtr<Appender> createNullAppender() { return make<NullAppender>(); }
SmartPtr<Appender> createDiscardingAppender() { return make<NullAppender>(); }

// The mutex makes creation happen once even when two threads call together. While the logging is
// shut down nothing is created or attached, and the answer is null.
Appender* installStdErrAppender() {
  static std::mutex lock;
  static Appender* installed = nullptr;  // one reference held for the process
  std::lock_guard<std::mutex> guard(lock);
  if (Logger::isShutdown()) return nullptr;
  if (!installed) {
    installed = new (std::nothrow) StdErrAppender();
    if (!installed) return nullptr;
    // With the key set, the constructor has already taken its level, which DEBUG must not replace.
    if (!ConfigurationStore::isExplicitlySet("StdErrAppender.loglevel")) installed->setLevel(LOG_DEBUG);
  }
  // Attaching again is ignored; after a shut-down and restart it attaches to the new root.
  Logger::addAppender(Logger::getRootLogger(), installed);
  return installed;
}

}  // namespace SAL
