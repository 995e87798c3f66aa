#include "SAL/Log/Assert.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "SAL/Log/LogChannel.h"

namespace SAL {

namespace {

// Set while this thread runs the handler: a check failing inside the
// handler's own logging answers 1 so the caller stops.
thread_local bool t_inAssertHandler = false;

SAL_LOG_CHANNEL(getAssertLog, "sal.assert")
SAL_LOG_CHANNEL(getBackTraceLog, "backtrace")

}  // namespace

int assertFailed(const char* expression, const char* file, int line) {
  if (t_inAssertHandler) return 1;
  t_inAssertHandler = true;
  const int64_t start = logTicks();
  if (Logger* logger = getAssertLogError()) {
    logger->error("ERROR assert(%s). Location: %s(%d)", expression ? expression : "", file ? file : "", line);
    recordLogTimeSince(start);
  }
  t_inAssertHandler = false;
  return 0;
}

int captureStackBackTrace(void** buffer, int maxCount) {
  if (!buffer || maxCount < 1) return 0;
  return backtrace(buffer, maxCount);
}

void logBackTrace(int maxCount) {
  void* frames[128];
  const int count = captureStackBackTrace(frames, std::min(maxCount, 128));
  Logger* logger = getBackTraceLogInfo();
  if (!logger) return;
  // A line feed, then one return address per line.
  std::string text = "\n";
  char line[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "  #%d %p\n", i, frames[i]);
    text += line;
  }
  logger->logRaw(LOG_INFO, text.data(), int(text.size()));
}

}  // namespace SAL
