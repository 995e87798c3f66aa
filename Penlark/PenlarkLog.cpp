/*
 * Formats a message into one line and passes it to standard error, to a sink, or to both. The two
 * outputs are switched separately: the first is settled from the environment on first query unless
 * it was set before, the second by installing a sink. Atomic flags let Print return before
 * formatting when neither is wanted.
 */
#include "Penlark/PenlarkLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace penlark::log {
namespace {

std::atomic<int> g_enabled{-1};  // -1: not read from the environment yet
std::mutex g_sinkLock;
std::function<void(const std::string&)> g_sink;
std::atomic<bool> g_hasSink{false};

bool enabledNow() {
  int state = g_enabled.load(std::memory_order_acquire);
  if (state < 0) {
    const char* env = std::getenv("RCSE_PENLARK_LOG");
    state = (env && *env && std::strcmp(env, "0") != 0) ? 1 : 0;
    int expected = -1;
    // Replaces only -1, so a SetEnabled call that came in between wins; the reload picks up its
    // value.
    g_enabled.compare_exchange_strong(expected, state);
    state = g_enabled.load(std::memory_order_acquire);
  }
  return state == 1;
}

}  // namespace

void SetEnabled(bool enabled) { g_enabled.store(enabled ? 1 : 0, std::memory_order_release); }
bool Enabled() { return enabledNow(); }

void SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_sink = std::move(sink);
  g_hasSink.store(bool(g_sink), std::memory_order_release);
}

void Print(const char* format, ...) {
  bool toStderr = enabledNow();
  bool toSink = g_hasSink.load(std::memory_order_acquire);
  if (!toStderr && !toSink) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 511 characters.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  size_t len = std::strlen(line);
  while (len && line[len - 1] == '\n') line[--len] = '\0';
  if (toStderr) std::fprintf(stderr, "penlark: %s\n", line);
  if (toSink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    // Checked again because the sink may have been removed since the flag was read. It runs under
    // g_sinkLock, so it must not call Print or SetSink.
    if (g_sink) g_sink(line);
  }
}

}  // namespace penlark::log
