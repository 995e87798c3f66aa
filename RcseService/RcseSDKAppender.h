#pragma once
// The appender through which every SDK log line becomes a phone-side trace
// event ("RcseSDKAppender::doAppend"). Called on whichever thread logs; it
// keeps no state and takes no lock.
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"

class RcseSDKAppender : public SAL::Appender {
 public:
  // Named "DebugAppender".
  RcseSDKAppender();
  // A new appender; the handle takes over its first reference.
  static SAL::SmartPtr<RcseSDKAppender> create();

  // Drops the line's two-character line end (in place) and traces the rest;
  // a line of 3 characters or fewer is dropped.
  void doAppend(SAL::LoggingEvent* event) override;
};
