/*
 * Exercises logging from the statement to its output: a channel getter finds a logger by dotted
 * name, the logger's threshold decides whether the statement passes, and the finished line goes to
 * the appenders along that branch of the tree. Most tests attach an appender that keeps lines in
 * memory; the last ones write to temporary files and to standard error. Loggers, configuration and
 * time statistics belong to the whole process, so the fixture clears them around each of its
 * tests. Order matters when levels come from configuration: a key takes effect at a lookup or
 * configure call made after it is set.
 */
#include "SAL/Log/Logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Log/LoggingEvent.h"
#include "SAL/Utils/ConfigurationStore.h"

using namespace SAL;

namespace {

// Stores text and level together, so the same index in both vectors belongs to one event.
class CaptureAppender : public Appender {
 public:
  explicit CaptureAppender(const char* name = "CaptureAppender") : Appender(name) {}
  void doAppend(LoggingEvent* event) override {
    lines.emplace_back(event->getText(), size_t(event->getLength()));
    levels.push_back(event->getLevel());
  }
  std::vector<std::string> lines;
  std::vector<int> levels;
};

SmartPtr<CaptureAppender> makeCapture(int level, const char* name = "CaptureAppender") {
  SmartPtr<CaptureAppender> p;
  p.attach(new CaptureAppender(name));
  // Set after construction, this level replaces the one the constructor may have taken from the
  // configuration.
  p->setLevel(level);
  return p;
}

// Each line defines a getter that takes a level and returns the logger, or null when that level is
// closed. Two getters use one name on purpose, to show that they end up with the same logger.
SAL_LOG_CHANNEL(getViaLog, "sip.via")
SAL_LOG_CHANNEL(getUdpLog, "sip.transport.udp")
SAL_LOG_CHANNEL(getUdpLogAgain, "sip.transport.udp")

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // The old tree goes first and the shut-down flag is lifted after it, so the test starts with
    // working, empty logging. The statistics are reset after their interval is set to 0, the order
    // that LogTimeStatistics also follows.
    Logger::shutdown();
    Logger::clearShutdown();
    ConfigurationStore::destroy();
    ConfigurationStore::setInt("sal.log.statstime", 0);
    Logger::resetLogTimeStatistics();
  }
};

TEST_F(LoggerTest, NoAppenderMeansEveryChannelIsClosed) {
  // With no appender there is nowhere for a line to go, so even FATAL is refused before any text
  // is formatted.
  for (int level : {LOG_FATAL, LOG_ERROR, LOG_WARN, LOG_INFO, LOG_DEBUG}) {
    EXPECT_EQ(getViaLog(level), nullptr) << level;
    EXPECT_EQ(getUdpLog(level), nullptr) << level;
  }
}

TEST_F(LoggerTest, DebugLineFormatAndSilencedByBranchLevel) {
  auto capture = makeCapture(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  SAL_LOG_DEBUG(getViaLog, "value %d", 42);
  ASSERT_EQ(capture->lines.size(), 1u);
  // The function part is the class that the test framework builds from the fixture and test names,
  // so renaming this test means changing the pattern too. The compiler's spelling of the anonymous
  // namespace must already be reduced to {anonymous} here.
  const std::regex line(
      R"(\[DEBUG\] \[ *[0-9]+\] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}: sip\.via: )"
      R"(\{anonymous\}::LoggerTest_DebugLineFormatAndSilencedByBranchLevel_Test::TestBody\(\): value 42\r\n)");
  EXPECT_TRUE(std::regex_match(capture->lines[0], line)) << capture->lines[0];

  // The level key of a branch, read at the next lookup.
  ConfigurationStore::setString("sip.loglevel", "ERROR");
  // Looking up "sip" brings the new key into force. The channel's own logger, "sip.via", has no
  // level of its own and inherits ERROR from it, which closes DEBUG and INFO.
  ASSERT_NE(Logger::getLogger("sip"), nullptr);
  SAL_LOG_DEBUG(getViaLog, "hidden");
  SAL_LOG_INFO(getViaLog, "hidden");
  EXPECT_EQ(capture->lines.size(), 1u);
  SAL_LOG_ERROR(getViaLog, "shown");
  EXPECT_EQ(capture->lines.size(), 2u);
}

TEST_F(LoggerTest, ThresholdRules) {
  auto capture = makeCapture(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  // Every channel passes DEBUG and below with "loglevel" absent.
  EXPECT_NE(getUdpLog(LOG_DEBUG), nullptr);
  // The root restricts nothing itself, so its threshold is the level of its appender.
  EXPECT_EQ(Logger::getRootLogger()->getThreshold(), LOG_DEBUG);

  ConfigurationStore::setString("sip.loglevel", "error");
  Logger* udp = Logger::getLogger("sip.transport.udp");
  ASSERT_NE(udp, nullptr);
  // Looking up the descendant is enough to pick up the key of its branch, and lower case is
  // accepted.
  EXPECT_EQ(udp->getThreshold(), LOG_ERROR);
  EXPECT_NE(getUdpLog(LOG_FATAL), nullptr);
  EXPECT_NE(getUdpLog(LOG_ERROR), nullptr);
  EXPECT_EQ(getUdpLog(LOG_WARN), nullptr);

  // Its own key wins over the branch's.
  ConfigurationStore::setString("sip.transport.udp.loglevel", "INFO  ");
  // The lookup updates the existing logger, so the pointer taken earlier shows the new level. The
  // two blanks after the word are ignored.
  Logger::getLogger("sip.transport.udp");
  EXPECT_EQ(udp->getThreshold(), LOG_INFO);

  // An inheriting logger follows its parent; one with its own level does not.
  Logger* sip = Logger::getLogger("sip");
  Logger* via = Logger::getLogger("sip.via");
  Logger::setLevel(sip, LOG_WARN);
  EXPECT_EQ(via->getThreshold(), LOG_WARN);
  EXPECT_EQ(udp->getThreshold(), LOG_INFO);
  // Going back to inheriting does not restore the "error" still stored for "sip"; the level now
  // comes from the root, and the DEBUG appender sets the threshold.
  Logger::setLevel(sip, LOG_INHERIT);
  EXPECT_EQ(via->getThreshold(), LOG_DEBUG);

  // Unknown words give WARN.
  Logger::configureLevel("sip.keepalive", LOG_DEBUG);
  // The key is absent at this point, so the level passed to configureLevel applies.
  EXPECT_EQ(Logger::getLogger("sip.keepalive")->getThreshold(), LOG_DEBUG);
  ConfigurationStore::setString("sip.keepalive.loglevel", "verbose");
  // A key that is present counts even if its word is unknown: the result is WARN, not the DEBUG
  // passed here.
  Logger::configureLevel("sip.keepalive", LOG_DEBUG);
  EXPECT_EQ(Logger::getLogger("sip.keepalive")->getThreshold(), LOG_WARN);
  ConfigurationStore::setString("sip.keepalive.loglevel", "Debug");
  // FATAL is passed to show that the valid key wins.
  Logger::configureLevel("sip.keepalive", LOG_FATAL);
  EXPECT_EQ(Logger::getLogger("sip.keepalive")->getThreshold(), LOG_DEBUG);
}

TEST_F(LoggerTest, LevelParsers) {
  // The two parsers differ in two ways. Null or empty text gives ALL for the root but WARN for
  // other loggers, and leading blanks are skipped just by the root parser, so " debug" is an
  // unknown word to the other one. Trailing blanks and line ends are ignored by both.
  struct Case {
    const char* text;
    int root;
    int logger;
  } cases[] = {{nullptr, LOG_ALL, LOG_WARN}, {"", LOG_ALL, LOG_WARN},       {" debug\r\n", LOG_DEBUG, LOG_WARN},
               {"info \t", LOG_INFO, LOG_INFO}, {"OFF", LOG_OFF, LOG_OFF}, {"all", LOG_ALL, LOG_ALL},
               {"loud", LOG_WARN, LOG_WARN},   {"Fatal", LOG_FATAL, LOG_FATAL}};
  for (const Case& c : cases) {
    EXPECT_EQ(Logger::parseRootLevel(c.text), c.root) << (c.text ? c.text : "null");
    EXPECT_EQ(Logger::parseLevel(c.text), c.logger) << (c.text ? c.text : "null");
  }
}

TEST_F(LoggerTest, NamesAreCaseInsensitiveAndNormalised) {
  Logger* via = Logger::getLogger("sip.via");
  ASSERT_NE(via, nullptr);
  EXPECT_STREQ(via->getName(), "sip.via");
  EXPECT_EQ(Logger::getLogger("SIP.VIA"), via);
  // Blanks and empty parts are dropped, so "  ..sip..via" leaves "sip" and "via".
  EXPECT_EQ(Logger::getLogger("  ..sip..via"), via);
  EXPECT_EQ(Logger::getLogger("sip.via."), via);
  EXPECT_EQ(via->getParent(), Logger::getLogger("sip"));
  EXPECT_EQ(Logger::getLogger(nullptr), Logger::getRootLogger());
  // When no part is left, the name means the root, just as null does.
  EXPECT_EQ(Logger::getLogger(" . ."), Logger::getRootLogger());
  // Two channel getters on one name share the logger.
  auto capture = makeCapture(LOG_DEBUG);
  // Without an appender both getters would return null, and the comparison would pass without
  // proving anything.
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  EXPECT_EQ(getUdpLog(LOG_DEBUG), getUdpLogAgain(LOG_DEBUG));
}

TEST_F(LoggerTest, AppenderLevelsAlongTheBranch) {
  auto root = makeCapture(LOG_DEBUG, "RootCapture");
  auto branch = makeCapture(LOG_INFO, "BranchCapture");
  Logger* sip = Logger::getLogger("sip");
  Logger* via = Logger::getLogger("sip.via");
  Logger::addAppender(Logger::getRootLogger(), root.get());
  Logger::addAppender(sip, branch.get());
  Logger::addAppender(sip, branch.get());  // a second attach is ignored
  // The threshold follows the most talkative appender between a logger and the root: DEBUG at the
  // root outweighs INFO on the branch, though each appender still filters for itself.
  EXPECT_EQ(via->getThreshold(), LOG_DEBUG);
  EXPECT_EQ(sip->getThreshold(), LOG_DEBUG);

  // A DEBUG event passed for the root's appender does not reach the INFO one;
  // the root's output comes first.
  via->debug("d");
  via->info("i");
  EXPECT_EQ(root->lines.size(), 2u);
  ASSERT_EQ(branch->lines.size(), 1u);
  EXPECT_EQ(branch->levels[0], LOG_INFO);

  Logger::removeAppender(sip, branch.get());
  EXPECT_EQ(via->getThreshold(), LOG_DEBUG);

  // Only appenders below the root: the threshold follows their level changes.
  Logger::removeAppender(Logger::getRootLogger(), root.get());
  // The last appender on the path is gone, so the threshold drops to OFF.
  EXPECT_EQ(via->getThreshold(), LOG_OFF);
  Logger::addAppender(sip, branch.get());
  EXPECT_EQ(via->getThreshold(), LOG_INFO);
  // An appender counts for its own logger and those below it, not for the root above.
  EXPECT_EQ(Logger::getRootLogger()->getThreshold(), LOG_OFF);
  // A level change on an attached appender must reach the thresholds at once, with no new lookup
  // or attach.
  branch->setLevel(LOG_ERROR);
  EXPECT_EQ(via->getThreshold(), LOG_ERROR);
  branch->setLevel(LOG_DEBUG);
  EXPECT_EQ(via->getThreshold(), LOG_DEBUG);
  Logger::removeAppender(sip, branch.get());
  EXPECT_EQ(via->getThreshold(), LOG_OFF);
}

TEST_F(LoggerTest, AppenderLevelFromConfiguration) {
  ConfigurationStore::setString("CaptureAppender.loglevel", "warn");
  auto capture = makeCapture(LOG_ALL);
  EXPECT_EQ(capture->getLevel(), LOG_ALL);  // setLevel after construction wins
  SmartPtr<CaptureAppender> fresh;
  // The default name matches the first part of the key, and the constructor reads the level from
  // it.
  fresh.attach(new CaptureAppender());
  EXPECT_EQ(fresh->getLevel(), LOG_WARN);
}

// A log statement on another thread may have its logger from the channel
// just before the shut-down and use it just after: the logger is still
// there, passes nothing and reaches no appender.
TEST_F(LoggerTest, ALoggerFoundBeforeTheShutDownIsStillUsableAfterIt) {
  auto capture = makeCapture(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  Logger* held = getViaLog(LOG_DEBUG);
  Logger* root = Logger::getRootLogger();
  ASSERT_NE(held, nullptr);
  Logger::shutdown();
  // Levels are single bits from FATAL, 1, to DEBUG, 16, so a threshold of 0 lets none of them
  // pass.
  EXPECT_EQ(held->getThreshold(), 0);
  EXPECT_EQ(held->log(LOG_DEBUG, "%s", "late"), 0);
  EXPECT_EQ(held->logRaw(LOG_DEBUG, "late", 4), 0);
  EXPECT_EQ(root->getThreshold(), 0);
  EXPECT_STREQ(held->getName(), "sip.via");
  EXPECT_EQ(capture->lines.size(), 0u);
  // The one reference left is the test's own; a higher count would mean that the tree still holds
  // the appender.
  EXPECT_EQ(capture->getRefCount(), 1);
}

TEST_F(LoggerTest, ShutDownStopsEverything) {
  auto capture = makeCapture(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  ASSERT_NE(getViaLog(LOG_DEBUG), nullptr);
  Logger::shutdown();
  EXPECT_TRUE(Logger::isShutdown());
  // The getter has already found its logger above, so this shows that a getter used before also
  // closes.
  EXPECT_EQ(getViaLog(LOG_FATAL), nullptr);
  EXPECT_EQ(Logger::getLogger("sip.via"), nullptr);
  // getLogger returns null after a shut-down, so callers may hand that null straight to these
  // functions; they must do nothing with it.
  EXPECT_FALSE(Logger::isEnabled(nullptr, LOG_FATAL));
  Logger::setLevel(nullptr, LOG_DEBUG);
  Logger::addAppender(nullptr, capture.get());
  EXPECT_EQ(capture->lines.size(), 0u);
  // The loggers let go of the appender.
  EXPECT_EQ(capture->getRefCount(), 1);

  // Logging starts again with a new tree; cached channels look their logger up anew.
  Logger::clearShutdown();
  // Null has another cause here: logging is on again, but the new tree has no appender yet.
  EXPECT_EQ(getViaLog(LOG_DEBUG), nullptr);
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  SAL_LOG_INFO(getViaLog, "again");
  EXPECT_EQ(capture->lines.size(), 1u);
}

TEST_F(LoggerTest, EventLineLimits) {
  auto capture = makeCapture(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  const std::string longText(5000, 'x');
  Logger* via = Logger::getLogger("sip.via");
  via->info("%s", longText.c_str());
  ASSERT_EQ(capture->lines.size(), 1u);
  // The limit applies to the whole line, prefix included. The 5000 characters are cut so that the
  // line end still fits, as its last two characters at 4092 and 4093.
  EXPECT_EQ(capture->lines[0].size(), 4094u);
  EXPECT_EQ(capture->lines[0].substr(4092), "\r\n");

  const std::string longName(70, 'n');
  Logger* named = Logger::getLogger(longName.c_str());
  named->warn("m");
  ASSERT_EQ(capture->lines.size(), 2u);
  // The line shows the first 64 of the 70 characters. The colon after them and the failed search
  // for 65 fix the cut exactly.
  EXPECT_NE(capture->lines[1].find(": " + longName.substr(0, 64) + ": m\r\n"), std::string::npos);
  EXPECT_EQ(capture->lines[1].find(longName.substr(0, 65)), std::string::npos);

  via->logRaw(LOG_INFO, "raw", 3);
  ASSERT_EQ(capture->lines.size(), 3u);
  // Raw text gets the prefix but neither a function name nor a line end, so the line finishes with
  // these 14 characters.
  EXPECT_EQ(capture->lines[2].substr(capture->lines[2].size() - 14), ": sip.via: raw");
}

TEST(LoggingEventTest, PrefixFields) {
  // MAX_PREFIX does not count the terminator, hence the extra byte.
  char buffer[LoggingEvent::MAX_PREFIX + 1];
  // Level 3 is not a single level bit and prints as UNKN. The result is the length without the
  // terminator: 8 for the level, 8 for the thread, 12 for the time, 2 for its colon and blank, 3
  // for the name and 2 to close, 35 in all.
  EXPECT_EQ(LoggingEvent::formatPrefix(buffer, 3, "a.b", 7, 1, 2, 3, 4), 35);
  EXPECT_STREQ(buffer, "[UNKN ] [    7] 01:02:03.004: a.b: ");
  // A thread number wider than five columns widens its field; it is not cut.
  LoggingEvent::formatPrefix(buffer, LOG_WARN, "", 123456, 23, 59, 59, 999);
  EXPECT_STREQ(buffer, "[WARN ] [123456] 23:59:59.999: : ");
  const char* names[] = {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG"};
  // Names are padded to five characters so that the fields after them line up.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(LoggingEvent::levelName(1 << i), names[i]);
}

TEST_F(LoggerTest, LogTimeStatistics) {
  // Off: nothing counted.
  for (int i = 0; i < 10; ++i) Logger::recordLogTime(1000);
  // The fixture set the interval to 0, which switches counting off altogether.
  EXPECT_EQ(Logger::getLogTimeStatistics().totalCount, 0);

  ConfigurationStore::setInt("sal.log.statstime", 30000);
  Logger::resetLogTimeStatistics();
  auto capture = makeCapture(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), capture.get());
  // Samples of 2000 to 10000 give the minimum and maximum below. The long interval has not run
  // out, so no report is written.
  for (int i = 0; i < 5; ++i) Logger::recordLogTime(2000 * (i + 1));
  LogTimeStatistics s = Logger::getLogTimeStatistics();
  EXPECT_EQ(s.totalCount, 5);
  EXPECT_EQ(s.totalMin, 2000);
  EXPECT_EQ(s.totalMax, 10000);
  EXPECT_EQ(s.reports, 0);
  EXPECT_TRUE(capture->lines.empty());

  // A short interval with six samples writes one report on "sal.log".
  ConfigurationStore::setInt("sal.log.statstime", 1);
  Logger::resetLogTimeStatistics();
  for (int i = 0; i < 5; ++i) Logger::recordLogTime(3000);
  // The wait lets the short interval run out, so the sixth sample brings the report. Samples are
  // in nanoseconds: five of 3000 and one of 9000 make 24000, an average of 4000, shown as 4 us.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Logger::recordLogTime(9000);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find(": sal.log: Log times min/average/max: 3 us / 4 us / 9 us (times over last 0ms: "
                                   "3 us / 4 us / 9 us)\r\n"),
            std::string::npos)
      << capture->lines[0];
  EXPECT_EQ(Logger::getLogTimeStatistics().reports, 1);
}

TEST_F(LoggerTest, QualifiedFunctionNames) {
  // The return type, parameters, trailing qualifiers and template bindings in brackets must go,
  // while template arguments within the name stay. The name can't simply end at the first
  // parenthesis: operator() has a pair of its own, and so do clang's anonymous namespace and
  // lambda spellings.
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {{"int SIP::Via::parse(const char*)", "SIP::Via::parse"},
               {"void f()", "f"},
               {"static SAL::Logger* SAL::Logger::getLogger(const char*)", "SAL::Logger::getLogger"},
               {"void SAL::Map<K, V>::add(const K&) [with K = int; V = int]", "SAL::Map<K, V>::add"},
               {"bool X::operator()(int) const", "X::operator()"},
               // clang's spellings
               {"void SAL::Map<int, int>::add(const K &) [K = int, V = int]", "SAL::Map<int, int>::add"},
               {"virtual void (anonymous namespace)::Fixture_Case_Test::TestBody()",
                "{anonymous}::Fixture_Case_Test::TestBody"},
               {"auto SIP::X::f()::(lambda at x.cpp:12:3)::operator()() const",
                "SIP::X::f()::(lambda at x.cpp:12:3)::operator()"}};
  for (const Case& c : cases) {
    char buffer[128];
    EXPECT_STREQ(qualifiedFunctionName(c.pretty, buffer, sizeof buffer), c.name) << c.pretty;
  }
  char small[5];
  // Five bytes hold four characters and the terminator, so the name is cut to "SIP:".
  EXPECT_STREQ(qualifiedFunctionName("void SIP::Via::parse()", small, sizeof small), "SIP:");
}

}  // namespace

namespace {

std::string readWhole(const std::string& path) {
  // Binary mode leaves the line ends as they were written. A file that can't be opened gives the
  // same empty text as an empty file.
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

TEST_F(LoggerTest, FileAppenderWritesLinesAndReopens) {
  // mkdtemp replaces the X's in place, so this must be a writable array. The fresh directory keeps
  // runs at the same time apart.
  char dir[] = "/tmp/rcse-fileappender-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string first = std::string(dir) + "/one.log";
  const std::string second = std::string(dir) + "/two.log";

  SmartPtr<Appender> appender = createFileAppender(first.c_str());
  ASSERT_TRUE(appender);
  // The factory returns a pointer to the base class, while open, flush and close are called on the
  // file appender itself.
  auto* file = static_cast<FileAppender*>(appender.get());
  appender->setLevel(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), appender.get());
  SAL_LOG_DEBUG(getViaLog, "to the first file %d", 1);
  // The file is read back through a second handle, which could miss text still in the appender's
  // buffer.
  file->flush();
  EXPECT_TRUE(std::regex_search(readWhole(first), std::regex(R"(: sip\.via: .*\(\): to the first file 1\r\n$)")));

  // Reopening truncates the new file and leaves the old one alone.
  ASSERT_TRUE(file->open(second.c_str()));
  SAL_LOG_INFO(getViaLog, "to the second file");
  // The appender stays attached after closing, so the next statement still reaches it and its line
  // must be dropped without failing.
  file->close();
  SAL_LOG_INFO(getViaLog, "after close: dropped");
  EXPECT_NE(readWhole(first).find("to the first file"), std::string::npos);
  const std::string text = readWhole(second);
  EXPECT_NE(text.find("to the second file"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // The directory "missing" does not exist, so opening must report failure.
  EXPECT_FALSE(file->open((std::string(dir) + "/missing/three.log").c_str()));

  Logger::removeAppender(Logger::getRootLogger(), appender.get());
  // Both files have to go first, since rmdir removes just an empty directory.
  unlink(first.c_str());
  unlink(second.c_str());
  rmdir(dir);
}

TEST_F(LoggerTest, StdErrAppenderIsInstalledOnce) {
  Appender* installed = installStdErrAppender();
  ASSERT_NE(installed, nullptr);
  // A second call returns the same appender, so code that installs it twice does not get each line
  // twice.
  EXPECT_EQ(installStdErrAppender(), installed);
  EXPECT_NE(getViaLog(LOG_DEBUG), nullptr);
  // Capturing covers just this one statement and ends when the text is fetched, which puts
  // standard error back for later tests.
  testing::internal::CaptureStderr();
  SAL_LOG_WARN(getViaLog, "visible on standard error");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(": sip.via: "), std::string::npos);
}

}  // namespace
