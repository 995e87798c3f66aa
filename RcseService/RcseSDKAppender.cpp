/*
 * Forwards SDK log lines to the trace, with their last two characters replaced by two newlines.
 */
#include "RcseService/RcseSDKAppender.h"

#include <string>

#include "RcseService/RcseTrace.h"

RcseSDKAppender::RcseSDKAppender() : SAL::Appender("DebugAppender") {}

SAL::SmartPtr<RcseSDKAppender> RcseSDKAppender::create() {
  SAL::SmartPtr<RcseSDKAppender> handle;
  handle.attach(new RcseSDKAppender());
  return handle;
}

void RcseSDKAppender::doAppend(SAL::LoggingEvent* event) {
  if (!event) return;
  char* text = event->getText();
  const int length = event->getLength();
  if (!text || length <= 3) return;
  // A length of 10 puts the terminator at index 8 and keeps 8 characters. The event's own text is
  // cut even when tracing is off.
  text[length - 2] = '\0';
  if (!RcseTrace::Enabled()) return;
  std::string message(text, static_cast<size_t>(length - 2));
  message += "\n\n";
  RcseTrace::Write("RcseSDKAppender::doAppend", message);
}
