#pragma once
// Consistency checks. A failed check is reported to SAL::assertFailed and,
// as a rule, execution goes on with the caller's fallback; the program stops
// only when the handler answers non-zero (a check failing inside the handler).

namespace SAL {

// Reports a failed check: logs "ERROR assert(%s). Location: %s(%d)" on the
// channel "sal.assert". Returns 0 to continue, 1 when the caller must stop.
int assertFailed(const char* expression, const char* file, int line);

// Captures at most maxCount return addresses; 0 for a null buffer or a count below 1.
int captureStackBackTrace(void** buffer, int maxCount);

// Writes a raw-text event of at most min(maxCount, 128) frames to the channel "backtrace".
void logBackTrace(int maxCount);

}  // namespace SAL

// SAL_ASSERT(cond): reports the condition's text when it is false.
#define SAL_ASSERT(cond)                                                   \
  do {                                                                     \
    if (!(cond)) {                                                         \
      if (::SAL::assertFailed(#cond, __FILE__, __LINE__)) __builtin_trap(); \
    }                                                                      \
  } while (0)

// SAL_ASSERT_MSG(cond, text): the same, reporting the given text instead of
// the condition's own (for checks whose reported text differs from the code).
#define SAL_ASSERT_MSG(cond, text)                                         \
  do {                                                                     \
    if (!(cond)) {                                                         \
      if (::SAL::assertFailed(text, __FILE__, __LINE__)) __builtin_trap(); \
    }                                                                      \
  } while (0)

// SAL_REPORT(text): an unconditional report (the "false" and "0" checks).
#define SAL_REPORT(text) SAL_ASSERT_MSG(false, text)
