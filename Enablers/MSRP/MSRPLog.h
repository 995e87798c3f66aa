#pragma once
// The MSRP layer's log statement: its format begins with "%s", which takes
// the qualified function name; formats only when the channel logs the level.
#include "SAL/Log/LogChannel.h"

#define MSRP_LOG(channel, level, format, ...)                                             \
  do {                                                                                    \
    if (channel(level)) {                                                                 \
      char msrpFn_[160];                                                                  \
      SAL::logTimed(channel, level, format,                                               \
                    SAL::qualifiedFunctionName(__PRETTY_FUNCTION__, msrpFn_, sizeof msrpFn_) \
                        __VA_OPT__(, ) __VA_ARGS__);                                      \
    }                                                                                     \
  } while (0)
