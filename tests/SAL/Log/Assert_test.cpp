/*
 * Calls assertFailed with an appender that fails a second check while the first is being logged,
 * which pins down its answers: 0 lets the caller go on, 1 reports a failure nested on the same
 * thread. Loggers and configuration are shared by the whole process, so the fixture clears them
 * around each of its tests. The last test covers the limits of stack capture.
 */
#include "SAL/Log/Assert.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"

using namespace SAL;

namespace {

// Carries the nested call's answer out of the appender; -1 means that the appender has not run.
int g_innerResult = -1;

// Fails a check from inside the handler's own logging.
class ReenteringAppender : public Appender {
 public:
  ReenteringAppender() : Appender("ReenteringAppender") {}
  void doAppend(LoggingEvent* event) override {
    lines.emplace_back(event->getText(), size_t(event->getLength()));
    // If the nested failure were logged too, it would come back here without end; the single
    // stored line in LogsAndContinues shows that it is not.
    g_innerResult = assertFailed("inner", "inner.cpp", 1);
  }
  std::vector<std::string> lines;
};

class AssertTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // Shutting down drops the loggers, and clearing the flag lets new ones be made. The zero
    // interval then keeps time reports out of the captured lines.
    Logger::shutdown();
    Logger::clearShutdown();
    ConfigurationStore::destroy();
    ConfigurationStore::setInt("sal.log.statstime", 0);
  }
};

TEST_F(AssertTest, LogsAndContinues) {
  SmartPtr<ReenteringAppender> appender;
  appender.attach(new ReenteringAppender);
  Logger::addAppender(Logger::getRootLogger(), appender.get());
  g_innerResult = -1;
  EXPECT_EQ(assertFailed("x != 0", "file.cpp", 12), 0);
  ASSERT_EQ(appender->lines.size(), 1u);
  const std::string& line = appender->lines[0];
  EXPECT_NE(line.find("[ERROR] "), std::string::npos);
  EXPECT_NE(line.find(": sal.assert: ERROR assert(x != 0). Location: file.cpp(12)\r\n"), std::string::npos) << line;
  // The check that failed inside the handler's logging answers 1 (the caller traps).
  EXPECT_EQ(g_innerResult, 1);
  // The handler is usable again afterwards.
  EXPECT_EQ(assertFailed("again", "file.cpp", 13), 0);
  EXPECT_EQ(appender->lines.size(), 2u);
}

TEST_F(AssertTest, ClosedChannelLogsNothing) {
  SmartPtr<ReenteringAppender> appender;
  appender.attach(new ReenteringAppender);
  Logger::addAppender(Logger::getRootLogger(), appender.get());
  ConfigurationStore::setString("sal.assert.loglevel", "FATAL");
  // The lookup comes after the key is set so that the new level takes effect; FATAL then closes
  // the channel to ERROR lines.
  Logger::getLogger("sal.assert");
  int fallback = 0;
  SAL_ASSERT(fallback == 1);
  EXPECT_TRUE(appender->lines.empty());
  Logger::shutdown();
  EXPECT_EQ(assertFailed("after", "file.cpp", 1), 0);
  EXPECT_TRUE(appender->lines.empty());
}

TEST_F(AssertTest, OtherThreadsAreNotStopped) {
  // The re-entry guard belongs to one thread.
  int result = -1;
  std::thread other([&result] { result = assertFailed("other", "t.cpp", 2); });
  other.join();
  EXPECT_EQ(result, 0);
}

TEST(BackTraceTest, Capture) {
  void* frames[8];
  EXPECT_EQ(captureStackBackTrace(nullptr, 8), 0);
  EXPECT_EQ(captureStackBackTrace(frames, 0), 0);
  EXPECT_EQ(captureStackBackTrace(frames, -1), 0);
  // The result is a count of frames, limited by the size of the array.
  const int n = captureStackBackTrace(frames, 8);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 8);
}

}  // namespace
