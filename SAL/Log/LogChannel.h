#pragma once
// Log channels: one cached logger per dotted channel name, and the log
// statement macros that format nothing when the level is closed.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "SAL/Log/Logger.h"

namespace SAL {

// Monotonic tick count in nanoseconds, used to time log statements.
inline int64_t logTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts the time since start (a logTicks value) as time spent logging.
inline void recordLogTimeSince(int64_t start) {
  const int64_t took = logTicks() - start;
  Logger::recordLogTime(took > 0 ? took : 0);
}

// A channel's cached logger, with the logging generation it was found in
// (after a shut-down the old loggers are gone and the lookup is made again).
struct LogChannelCache {
  std::atomic<Logger*> logger{nullptr};
  std::atomic<unsigned> generation{0};
};

// The channel getter's body: looks the logger up once and keeps it; answers
// it only when logging is on and the level passes its threshold.
inline Logger* channelLogger(LogChannelCache& cache, const char* name, int level) {
  if (Logger::isShutdown()) return nullptr;
  Logger* logger = cache.logger.load(std::memory_order_acquire);
  const unsigned generation = Logger::generation();
  if (!logger || cache.generation.load(std::memory_order_acquire) != generation) {
    logger = Logger::getLogger(name);
    if (!logger) return nullptr;
    cache.logger.store(logger, std::memory_order_release);
    cache.generation.store(generation, std::memory_order_release);
  }
  if (level > logger->getThreshold()) return nullptr;
  return logger;
}

// A printf-style message on a channel (its getter), written as given: no
// function name is added. The time spent is counted as for SAL_LOG.
template <class Getter>
void logTimed(Getter channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
template <class Getter>
void logTimed(Getter channel, int level, const char* format, ...) {
  const int64_t start = logTicks();
  if (Logger* logger = channel(level)) {
    va_list args;
    va_start(args, format);
    logger->vlog(level, format, args);
    va_end(args);
    recordLogTimeSince(start);
  }
}

// Turns __PRETTY_FUNCTION__ into the qualified function name
// ("int SIP::Via::parse(const char*)" -> "SIP::Via::parse").
const char* qualifiedFunctionName(const char* prettyFunction, char* buffer, int size);

}  // namespace SAL

// Declares a channel getter `getter(level)` and its five level accessors
// getterDebug() ... getterFatal(), bound to the dotted channel name.
#define SAL_LOG_CHANNEL(getter, name)                                             \
  [[maybe_unused]] static ::SAL::Logger* getter(int level) {                     \
    static ::SAL::LogChannelCache s_cache;                                          \
    return ::SAL::channelLogger(s_cache, name, level);                           \
  }                                                                               \
  [[maybe_unused]] static ::SAL::Logger* getter##Debug() { return getter(::SAL::LOG_DEBUG); } \
  [[maybe_unused]] static ::SAL::Logger* getter##Info() { return getter(::SAL::LOG_INFO); }   \
  [[maybe_unused]] static ::SAL::Logger* getter##Warn() { return getter(::SAL::LOG_WARN); }   \
  [[maybe_unused]] static ::SAL::Logger* getter##Error() { return getter(::SAL::LOG_ERROR); } \
  [[maybe_unused]] static ::SAL::Logger* getter##Fatal() { return getter(::SAL::LOG_FATAL); }

// One log statement: asks the channel for the level, formats only when a
// logger comes back, begins the message with "%s(): " and the qualified
// function name, and reports the time taken.
#define SAL_LOG(getter, level, format, ...)                                            \
  do {                                                                                 \
    const int64_t salLogStart_ = ::SAL::logTicks();                                    \
    if (::SAL::Logger* salLogger_ = getter(level)) {                                   \
      char salFn_[128];                                                                \
      salLogger_->log(level, "%s(): " format,                                          \
                      ::SAL::qualifiedFunctionName(__PRETTY_FUNCTION__, salFn_,        \
                                                   sizeof salFn_) __VA_OPT__(,) __VA_ARGS__); \
      ::SAL::recordLogTimeSince(salLogStart_);                                         \
    }                                                                                  \
  } while (0)

#define SAL_LOG_DEBUG(getter, ...) SAL_LOG(getter, ::SAL::LOG_DEBUG, __VA_ARGS__)
#define SAL_LOG_INFO(getter, ...) SAL_LOG(getter, ::SAL::LOG_INFO, __VA_ARGS__)
#define SAL_LOG_WARN(getter, ...) SAL_LOG(getter, ::SAL::LOG_WARN, __VA_ARGS__)
#define SAL_LOG_ERROR(getter, ...) SAL_LOG(getter, ::SAL::LOG_ERROR, __VA_ARGS__)
#define SAL_LOG_FATAL(getter, ...) SAL_LOG(getter, ::SAL::LOG_FATAL, __VA_ARGS__)
