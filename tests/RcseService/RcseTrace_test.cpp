/*
 * Checks the phone-side trace from the text rules up to its outputs: cutting and converting text,
 * the rule that switches tracing on, the file and memory back ends, and the path of SDK log lines
 * through RcseSDKAppender. The trace and its environment variables belong to the whole process, so
 * the fixtures set them up and restore them around a test. A changed RCSE_TRACE counts only after
 * Reconfigure, which is why the two calls go together. File tests compare the text "method
 * message", while memory tests take the events apart.
 */
#include "RcseService/RcseTrace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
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
  // The base class gets a pointer into m_owned and a separate length, so the text must not change
  // while the event is in use.
  explicit TextEvent(const std::string& text) : SAL::LoggingEvent(SAL::LOG_DEBUG, "test") {
    m_owned = text;
    m_text = m_owned.data();
    m_length = static_cast<int>(m_owned.size());
  }
  std::string m_owned;
};

// Limits count bytes, and a character that would be split is left out whole. For the two-byte
// letters with limit 3, the cut falls inside the second one and moves back to byte 2.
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
    // RCSE_DATA_ROOT is set already, so the fixture keeps that root and its destructor takes back
    // only the trace setting.
    testsupport::RcseTraceToFile trace;
    EXPECT_TRUE(RcseTrace::Enabled());
    RcseTrace::Write("RcseObserver::Start", "-->\n");
    // The cast gives the null a definite type and so picks the overload for C strings. A null
    // method and a null message are each written as NULL.
    RcseTrace::Write(nullptr, static_cast<const char*>(nullptr));
    EXPECT_EQ(trace.text(), "RcseObserver::Start -->\nNULL NULL\n");
    struct stat info {};
    ASSERT_EQ(stat(trace.path().c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(RcseTrace::Enabled());
  unsetenv("RCSE_DATA_ROOT");
}

TEST(RcseTraceOutput, SettingWithPathKeepsOnlyItsNameInTheCaptureFolder) {
  testsupport::TempDir root("rcse-observer");
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  // Set by hand, because the fixture would put its own file name in RCSE_TRACE. Only the last part
  // of the path may survive.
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
  // The final line end is not part of the 499 bytes: the memory back end shows the same cut
  // message without it.
  EXPECT_EQ(trace.text(), "M::m " + std::string(499, 'x') + "\n");
}

// The table shows three conditions that must hold together: the level is 0 or at least 4, the any
// mask contains bit 63, and the all mask asks for no bit other than 63. {4, ~0, bit63 | 1} fails
// because bit 0 is demanded as well; {0, 0, 0} passes on level but shares no bit with the any
// mask.
TEST(RcseTraceEnableRule, LevelAndKeywordsDecide) {
  constexpr uint64_t bit63 = 0x8000000000000000ull;
  struct Case {
    uint8_t level;
    uint64_t any;
    uint64_t all;
    bool enabled;
  } cases[] = {
      {0, bit63, 0, true},      {3, bit63, 0, false},    {4, bit63, 0, true},
      {5, bit63, 0, true},      {4, 1, 0, false},        {4, ~0ull, bit63, true},
      {4, ~0ull, bit63 | 1, false}, {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RcseTrace::EventEnabledFor(c.level, c.any, c.all), c.enabled)
        << int(c.level) << " " << c.any << " " << c.all;
  }
}

TEST(RcseTraceEnableRule, CallbackSetsAndClearsTheBit) {
  testsupport::RcseTraceToMemory trace;
  ASSERT_TRUE(RcseTrace::Enabled());
  RcseTrace::OnEnable(RcseTrace::ControlEnable, 3, ~0ull, 0);
  EXPECT_FALSE(RcseTrace::Enabled());
  RCSE_TRACE_ENTRY("A::b");
  // Level 0 with all keywords would switch tracing on under the enable code, so staying off shows
  // that the control code is looked at first.
  RcseTrace::OnEnable(7, 0, ~0ull, 0);  // other control codes change nothing
  EXPECT_FALSE(RcseTrace::Enabled());
  RcseTrace::OnEnable(RcseTrace::ControlEnable, 5, ~0ull, 0);
  EXPECT_TRUE(RcseTrace::Enabled());
  RCSE_TRACE_EXIT("A::b");
  RcseTrace::OnEnable(RcseTrace::ControlDisable, 0, 0, 0);
  EXPECT_FALSE(RcseTrace::Enabled());
  RCSE_TRACE_ENTRY("A::c");
  const std::vector<RcseTrace::Event> events = trace.events();
  // Of the three traced calls only the exit was made while tracing was on; both entries were
  // dropped, not held back for later.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].method, "A::b");
  EXPECT_EQ(events[0].message, "<--\n");
}

TEST(RcseTraceMemory, EventsCarryMethodAndCutMessage) {
  testsupport::RcseTraceToMemory trace;
  const std::string euro = "\xE2\x82\xAC";
  RCSE_TRACE_ENTRY("RcseIpcDatapath::Close");
  RcseTrace::Write(nullptr, static_cast<const char*>(nullptr));
  RcseTrace::Write("M::m", std::string(600, 'x'));
  // 498 bytes and three more make 501, over the limit of 499, so the whole sign goes and 498 bytes
  // stay.
  RcseTrace::Write("M::u", std::string(498, 'x') + euro);  // the euro sign would end at byte 501
  const char16_t wide[] = u"h\u00e9llo";
  RCSE_TRACE_LINE("M::w", "name " << RcseWideText{wide, 100} << " null " << RcseWideText{nullptr, 100} << " n=" << 42);
  // The cut also removes the line end that the macro adds, so the expected message has none.
  RCSE_TRACE_LINE("M::long", std::string(700, 'y'));
  const std::vector<RcseTrace::Event> events = trace.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].method, "RcseIpcDatapath::Close");
  EXPECT_EQ(events[0].message, "-->\n");
  EXPECT_EQ(events[1].method, "NULL");
  EXPECT_EQ(events[1].message, "NULL");
  EXPECT_EQ(events[2].message, std::string(499, 'x'));
  EXPECT_EQ(events[3].message, std::string(498, 'x'));
  EXPECT_EQ(events[4].message, "name h\xC3\xA9llo null <null> n=42\n");
  EXPECT_EQ(events[5].message, std::string(499, 'y'));
  // Taking the events empties the store, so a second call finds nothing.
  EXPECT_TRUE(trace.events().empty());
}

TEST(RcseTraceMemory, RegisterOnceUnregisterSilences) {
  unsetenv("RCSE_TRACE");
  RcseTrace::Reconfigure();
  EXPECT_FALSE(RcseTrace::Enabled());
  EXPECT_EQ(RcseTrace::Register(), 0);
  EXPECT_FALSE(RcseTrace::Enabled());  // no session: null back end
  RcseTrace::UseMemory();
  // If a second Register chose the back end anew, the memory one would be lost and the next check
  // would fail.
  EXPECT_EQ(RcseTrace::Register(), 0);  // already registered: nothing changes
  EXPECT_TRUE(RcseTrace::Enabled());
  EXPECT_EQ(RcseTrace::Unregister(), 0);
  EXPECT_FALSE(RcseTrace::Enabled());
  RcseTrace::Write("A::b", "x");
  EXPECT_TRUE(RcseTrace::TakeMemory().empty());
  // Unregistering again is allowed and still reports 0.
  EXPECT_EQ(RcseTrace::Unregister(), 0);
}

TEST(RcseTraceText, ConversionsKeepWithinTheirLength) {
  const char16_t text[] = u"a\u20acb\U0001F600";
  EXPECT_EQ(RcseTraceToNarrow(text, 100), "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80");
  // The length includes room for a terminator: 4 leaves three bytes of text, "a" takes one, and
  // the three-byte sign no longer fits. For the same reason 4 gives "abc" and 100 gives 99 letters
  // below.
  EXPECT_EQ(RcseTraceToNarrow(text, 4), "a");  // the euro sign needs bytes 2..4
  EXPECT_EQ(RcseTraceToNarrow(nullptr, 10), "");
  EXPECT_EQ(RcseTraceToWide("a\xE2\x82\xAC" "b", 100), u"a\u20acb");
  EXPECT_EQ(RcseTraceToWide("abcdef", 4), u"abc");
  const std::u16string hundred(150, u'z');
  std::ostringstream out;
  out << RcseWideText{hundred.c_str(), 100};
  EXPECT_EQ(out.str(), std::string(99, 'z'));
}

// The appender takes the last two characters off without looking at them, which suits lines ending
// in "\r\n" but also turns "abcd" into "ab". Lines under four characters give no event.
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
    // The cases share one growing file, so each one looks only at what was added after this point.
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
  // Logging is on, as an observer turns it on when it is made: one that an
  // earlier test of the process let go of has turned it off.
  SAL::Logger::clearShutdown();
  testsupport::RcseTraceToFile trace;
  SAL::SmartPtr<RcseSDKAppender> appender = RcseSDKAppender::create();
  appender->setLevel(SAL::LOG_DEBUG);
  // The appender hangs on the root logger while the line is written to a named one, so the test
  // covers the passing up between them.
  SAL::Logger::addAppender(SAL::Logger::getRootLogger(), appender.get());
  SAL::Logger* logger = SAL::Logger::getLogger("observer.test");
  ASSERT_NE(logger, nullptr);
  logger->error("line from the SDK %d", 42);
  // The root logger outlives the test; left in place, the appender would go on receiving lines
  // from later tests.
  SAL::Logger::removeAppender(SAL::Logger::getRootLogger(), appender.get());
  const std::string text = trace.text();
  EXPECT_NE(text.find("line from the SDK 42\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r"), std::string::npos);
}

}  // namespace
