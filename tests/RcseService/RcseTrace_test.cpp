#include "RcseService/RcseTrace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "RcseService/RcseSDKAppender.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"

namespace {

// A log line of exactly the given text (the appender sees what the logger
// formatted, line end included).
class TextEvent : public SAL::LoggingEvent {
 public:
  explicit TextEvent(const std::string& text) : SAL::LoggingEvent(SAL::LOG_DEBUG, "test") {
    m_owned = text;
    m_text = m_owned.data();
    m_length = static_cast<int>(m_owned.size());
  }
  std::string m_owned;
};

TEST(RcseTraceCut, CutsOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 3, "abc"},
      {"ab" + euro, 4, "ab"},          // the euro sign does not fit whole
      {"ab" + euro, 5, "ab" + euro},   // exactly fits
      {euro + euro, 4, euro},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RcseTrace::CutUtf8(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

TEST(RcseTraceOutput, OffWithoutSettingAndNamedFileWhenSet) {
  testsupport::TempDir root("rcse-observer");
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  unsetenv("RCSE_TRACE");
  RcseTrace::Reconfigure();
  EXPECT_FALSE(RcseTrace::Enabled());
  {
    testsupport::RcseTraceToFile trace;
    EXPECT_TRUE(RcseTrace::Enabled());
    RcseTrace::Write("RcseObserver::Start", "-->\n");
    RcseTrace::Write(nullptr, static_cast<const char*>(nullptr));
    EXPECT_EQ(trace.text(), "RcseObserver::Start -->\nNULL NULL\n");
    struct stat info {};
    ASSERT_EQ(stat(trace.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(RcseTrace::Enabled());
  unsetenv("RCSE_DATA_ROOT");
}

TEST(RcseTraceOutput, SettingWithPathKeepsOnlyItsNameInTheCaptureFolder) {
  testsupport::TempDir root("rcse-observer");
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  setenv("RCSE_TRACE", "../../escape.txt", 1);
  RcseTrace::Reconfigure();
  RcseTrace::Write("A::b", "x\n");
  struct stat info {};
  EXPECT_EQ(stat((SAL::PcapFile::traceFolder() + "/escape.txt").c_str(), &info), 0);
  EXPECT_NE(stat(root.file("escape.txt").c_str(), &info), 0);
  unsetenv("RCSE_TRACE");
  RcseTrace::Reconfigure();
  unsetenv("RCSE_DATA_ROOT");
}

TEST(RcseTraceOutput, LongMessageIsCutTo499Bytes) {
  testsupport::RcseTraceToFile trace;
  RcseTrace::Write("M::m", std::string(600, 'x'));
  EXPECT_EQ(trace.text(), "M::m " + std::string(499, 'x') + "\n");
}

TEST(RcseSDKAppenderLines, ShortLinesDroppedOthersLoseTheirLineEnd) {
  struct Case {
    std::string line;
    std::string event;  // empty: no event
  } cases[] = {
      {"a\r\n", ""},    // 3 characters
      {"abcd", "ab"},  // 4 characters
      {"hello world\r\n", "hello world"},
  };
  testsupport::RcseTraceToFile trace;
  SAL::SmartPtr<RcseSDKAppender> appender = RcseSDKAppender::create();
  EXPECT_STREQ(appender->getName(), "DebugAppender");
  for (const Case& c : cases) {
    const std::string before = trace.text();
    TextEvent event(c.line);
    appender->doAppend(&event);
    const std::string added = trace.text().substr(before.size());
    if (c.event.empty()) {
      EXPECT_EQ(added, "") << c.line;
    } else {
      EXPECT_EQ(added, "RcseSDKAppender::doAppend " + c.event + "\n\n") << c.line;
    }
  }
}

TEST(RcseSDKAppenderLines, LoggerLinesReachTheTraceThroughTheRootLogger) {
  testsupport::RcseTraceToFile trace;
  SAL::SmartPtr<RcseSDKAppender> appender = RcseSDKAppender::create();
  appender->setLevel(SAL::LOG_DEBUG);
  SAL::Logger::addAppender(SAL::Logger::getRootLogger(), appender.get());
  SAL::Logger* logger = SAL::Logger::getLogger("observer.test");
  ASSERT_NE(logger, nullptr);
  logger->error("line from the SDK %d", 42);
  SAL::Logger::removeAppender(SAL::Logger::getRootLogger(), appender.get());
  const std::string text = trace.text();
  EXPECT_NE(text.find("line from the SDK 42\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r"), std::string::npos);
}

}  // namespace
