#pragma once
// The entry and exit traces of one phone-side operation: "-->" when made,
// "<--" when it goes, however the operation returns.
#include "RcseService/RcseTrace.h"

class RcseTraceScope {
 public:
  explicit RcseTraceScope(const char* method) : m_method(method) { RCSE_TRACE_ENTRY(m_method); }
  ~RcseTraceScope() { RCSE_TRACE_EXIT(m_method); }
  RcseTraceScope(const RcseTraceScope&) = delete;
  RcseTraceScope& operator=(const RcseTraceScope&) = delete;

 private:
  const char* m_method;
};
