/*
 * Checks the reader of plain configuration files, in which a key line is followed by its value
 * line, and the rules that turn a name into a configuration file path. The reader tests write a
 * file, run it through DoReadConfigurationFile and compare what reached a recording sink. Two of
 * them also search the trace, so their trace fixture must exist before the read. The name tests
 * point the data root at a temporary folder through the environment.
 */
#include "RcseService/RcseConfigFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "RcseService/RcseTraceFixture.h"
#include "support/TempDir.h"

namespace {

// Keeps the pairs in the order they arrive, repeats included, and copies both texts during the
// call.
struct RecordingSink : RcseConfigValueSink {
  std::vector<std::pair<std::string, std::string>> pairs;
  void StoreConfigValue(const char* key, const char* value) override { pairs.emplace_back(key, value); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(RcseKeyValueFile, PairsLinesAndDropsOnlyEmptyKeys) {
  struct Case {
    const char* name;
    // A std::string, because the last row holds zero bytes and needs its length of 19 given. There
    // the first line is empty from its zero byte on, so it takes "lost" with it as its value.
    std::string content;
    Pairs expected;
  } cases[] = {
      {"plain", "RCS.GeoPush\n1\nsdump\n0\n", {{"RCS.GeoPush", "1"}, {"sdump", "0"}}},
      {"crlf", "A\r\nx y\r\nB\r\n\r\n", {{"A", "x y"}, {"B", ""}}},
      {"empty key drops its pair only", "A\n1\n\nlost\nB\n2\n", {{"A", "1"}, {"B", "2"}}},
      {"last key without value", "A\n1\nB", {{"A", "1"}, {"B", ""}}},
      {"hash is plain text", "K#1#\nv#\n", {{"K#1#", "v#"}}},
      {"empty file", "", {}},
      {"NUL ends a line", std::string("\0hidden\nlost\nB\nv\0w\n", 19), {{"B", "v"}}},
  };
  testsupport::TempDir dir("rcse-kv");
  for (const Case& c : cases) {
    RecordingSink sink;
    // An empty file still returns true: the result tells whether the file could be read, not
    // whether it held pairs.
    EXPECT_TRUE(DoReadConfigurationFile(dir.write("f.txt", c.content).c_str(), &sink)) << c.name;
    EXPECT_EQ(sink.pairs, c.expected) << c.name;
  }
}

TEST(RcseKeyValueFile, MissingFileChangesNothingAndIsTraced) {
  testsupport::RcseTraceToFile trace;
  RecordingSink sink;
  EXPECT_FALSE(DoReadConfigurationFile(trace.root().file("absent.txt").c_str(), &sink));
  EXPECT_FALSE(DoReadConfigurationFile(trace.root().path().c_str(), &sink));  // a folder
  EXPECT_TRUE(sink.pairs.empty());
  EXPECT_TRUE(trace.contains("Config file does not exist"));
}

TEST(RcseKeyValueFile, SecretValuesAreNotTracedInClear) {
  testsupport::RcseTraceToFile trace;
  RecordingSink sink;
  DoReadConfigurationFile(trace.root().write("f.txt", "PASSWORD\nhunter22\nRCS.GeoPush\n1\n").c_str(), &sink);
  // Stops the test here if a pair is missing, since the next line indexes the list.
  ASSERT_EQ(sink.pairs.size(), 2u);
  EXPECT_EQ(sink.pairs[0].second, "hunter22");
  EXPECT_FALSE(trace.contains("hunter22"));
  // Shows that tracing was on, without which the missing password would prove nothing.
  EXPECT_TRUE(trace.contains("Key=RCS.GeoPush, value=1"));
}

TEST(RcseConfigNames, OnlyFittingNamesBecomeFileNames) {
  struct Case {
    std::string name;
    RcseConfigName kind;
    bool fits;
  } cases[] = {
      {"262001", RcseConfigName::MccMnc, true},  {"21403", RcseConfigName::MccMnc, true},
      {"26a01", RcseConfigName::MccMnc, false},  {"2620", RcseConfigName::MccMnc, false},
      {"2620011", RcseConfigName::MccMnc, false}, {"", RcseConfigName::MccMnc, false},
      {"default", RcseConfigName::Domain, true}, {"Ims.Example-1.org", RcseConfigName::Domain, true},
      {"../x", RcseConfigName::Domain, false},   {"..", RcseConfigName::Domain, false},
      {"a/b", RcseConfigName::Domain, false},    {"a b", RcseConfigName::Domain, false},
      {"", RcseConfigName::Domain, false},
  };
  testsupport::TempDir root("rcse-names");
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  for (const Case& c : cases) {
    const std::string path = RcseConfigFilePath("T::t", "cfg_ac_", c.name, c.kind);
    // An empty path is how a refused name is reported.
    EXPECT_EQ(!path.empty(), c.fits) << c.name;
  }
  // The domain is put in lower case, the prefix stays as given.
  EXPECT_EQ(RcseConfigFilePath("T::t", "cfg_mc_", "Ims.Example.ORG", RcseConfigName::Domain),
            root.path() + "/shared/cfg_mc_ims.example.org.txt");
  unsetenv("RCSE_DATA_ROOT");
  EXPECT_TRUE(RcseIsValidImsi("262011234567890"));
  EXPECT_FALSE(RcseIsValidImsi("2620112345678901"));
  EXPECT_FALSE(RcseIsValidImsi("26201x"));
}

}  // namespace
