/*
 * Exercises a configuration store reached through static calls, so every test shares one
 * process-wide state that the fixture destroys before and after it. Values go in through setters,
 * registered defaults, text or files, and come out as strings or numbers, with a caller's default
 * for keys that are not set. Keys match without regard to case. The later tests pin down the text
 * format, a single-pass placeholder expansion, and a save that edits an existing file instead of
 * rewriting it from scratch.
 */
#include "SAL/Utils/ConfigurationStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "SAL/Containers/aString.h"
#include "support/CommaLocale.h"

using namespace SAL;
using CS = ConfigurationStore;

namespace {

class ConfigurationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CS::destroy();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cfgstoreXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    CS::destroy();
    // rmdir removes only an empty folder, so a test that leaves a file under another name here
    // would also leave the folder behind.
    std::remove((dir + "/a.cfg").c_str());
    rmdir(dir.c_str());
  }
  void writeFile(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // a following load opens it.
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }
  std::string readFile(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir;
};

TEST_F(ConfigurationStoreTest, IntegerAndDoubleReaders) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"0x1F", 31}, {"0X1F", 31}, {"12abc", 12}, {"abc", 0}, {"-7", -7}, {"99999999999", INT32_MAX}};
  // The default 9 is for missing keys only: "abc" is set, so it reads as 0. Parsing stops at the
  // first unusable character, and a number too large is clamped to INT32_MAX.
  for (const Case& c : cases) {
    CS::setString("k", c.text);
    EXPECT_EQ(CS::getInt("K", 9), c.value) << c.text;
  }
  EXPECT_EQ(CS::getInt("unset", 9), 9);
  CS::setDouble("d", 1.5);
  EXPECT_EQ(CS::getStdString("d", nullptr), "1.500000");
  EXPECT_DOUBLE_EQ(CS::getDouble("D", 0), 1.5);
  EXPECT_EQ(CS::getString("none", nullptr).getLength(), 0);
  EXPECT_STREQ(CS::getString("none", "dflt").c_str(), "dflt");
}

// Fractional values are written and read with a decimal point whatever the
// process locale, so a stored "0.75" keeps its fraction.
TEST_F(ConfigurationStoreTest, DoublesUseTheCLocale) {
  std::string tempDir;
  const std::string name = testsupport::commaLocale(tempDir);
  const char* set = name.empty() ? nullptr : std::setlocale(LC_NUMERIC, name.c_str());
  // A successful setlocale is not enough; the test proves something only if the decimal separator
  // really is a comma.
  if (!set || std::string(localeconv()->decimal_point) != ",") {
    std::setlocale(LC_NUMERIC, "C");
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir);
    GTEST_SKIP() << "no locale with a decimal comma can be had here";
  }
  CS::setString("ratio", "0.75");
  // Both conversions have to run before LC_NUMERIC goes back to "C". A locale-dependent parse
  // would stop at the point and give 0 for "0.75".
  const double read = CS::getDouble("ratio", 9);
  CS::setDouble("written", 2.5);
  const std::string written = CS::getStdString("written", nullptr);
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  if (!tempDir.empty()) std::filesystem::remove_all(tempDir);

  EXPECT_DOUBLE_EQ(read, 0.75);
  EXPECT_EQ(written, "2.500000");
  EXPECT_DOUBLE_EQ(CS::getDouble("written", 9), 2.5);
}

// A number read once is read again after every kind of change, whoever
// made it, and a key is known by its text, not by where the text lies.
TEST_F(ConfigurationStoreTest, NumbersFollowEveryChange) {
  const char* const longKey = "Some.Rather.Long.Section.Name.With.A.Long.Key.Name";
  // Each change is followed by a read, so a number remembered from before the change would show up
  // as the previous value. The default 9 differs from every stored value, which tells a missing
  // key from a stale one.
  for (const char* key : {"Num.Key", longKey}) {
    EXPECT_EQ(CS::getInt(key, 9), 9) << key;
    CS::setInt(key, 5);
    EXPECT_EQ(CS::getInt(key, 9), 5) << key;
    CS::setString(key, "0x10");
    EXPECT_EQ(CS::getInt(key, 9), 16) << key;
    CS::remove(key);
    EXPECT_EQ(CS::getInt(key, 9), 9) << key;
    CS::setInt(key, 3);
    EXPECT_EQ(CS::getInt(key, 9), 3) << key;
    CS::clear();
    EXPECT_EQ(CS::getInt(key, 9), 9) << key;
    CS::loadFromText((std::string(key) + "=4\n").c_str());
    EXPECT_EQ(CS::getInt(key, 9), 4) << key;
    CS::destroy();
    EXPECT_EQ(CS::getInt(key, 9), 9) << key;
    CS::registerDefault(key, "a number", "7");
    EXPECT_EQ(CS::getInt(key, 9), 7) << key;
    CS::setInt(key, 8);
    EXPECT_EQ(CS::getInt(key, 9), 8) << key;
  }

  CS::setInt("Key.One", 1);
  CS::setInt("Key.Two", 2);
  char key[16] = "Key.One";
  EXPECT_EQ(CS::getInt(key, 0), 1);
  // The buffer keeps its address while its text changes; a lookup that went by the pointer would
  // still answer 1.
  std::strcpy(key, "Key.Two");
  EXPECT_EQ(CS::getInt(key, 0), 2);

  // A thread that read a number sees the change another thread made since.
  std::promise<void> read, changed;
  std::future<void> readSeen = read.get_future(), changedSeen = changed.get_future();
  int before = 0, after = 0;
  // The same thread reads on both sides of the change, with the promises fixing the order: first
  // read, setInt, second read. The results are examined only after join, so there is no race on
  // them.
  std::thread reader([&] {
    before = CS::getInt("Key.One", 0);
    read.set_value();
    changedSeen.wait();
    after = CS::getInt("Key.One", 0);
  });
  readSeen.wait();
  CS::setInt("Key.One", 11);
  changed.set_value();
  reader.join();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 11);
}

TEST_F(ConfigurationStoreTest, RegisteredDefaults) {
  CS::setString("Early.Key", "configured");
  // Registering a default after the value was set must not replace that value or its explicit
  // mark.
  CS::registerDefault("early.key", "an early key", "default");
  EXPECT_EQ(CS::getStdString("Early.Key", ""), "configured");
  EXPECT_TRUE(CS::isExplicitlySet("EARLY.KEY"));

  CS::registerDefault("Five", "five", "5");
  EXPECT_TRUE(CS::isSet("Five"));
  EXPECT_FALSE(CS::isExplicitlySet("Five"));
  EXPECT_EQ(CS::getInt("Five", 9), 5);
  CS::setInt("Five", 6);
  EXPECT_TRUE(CS::isExplicitlySet("Five"));

  // A null default registers the key without giving it a value, so the caller's own default still
  // applies.
  CS::registerDefault("NoDefault", "none", nullptr);
  EXPECT_FALSE(CS::isSet("NoDefault"));
  EXPECT_EQ(CS::getInt("NoDefault", 9), 9);

  CS::registerSubscribeDefaults();
  EXPECT_EQ(CS::getInt("Subscribe.Expires", 0), 3600);
  CS::EntryMap copy;
  CS::copyTo(copy);
  EXPECT_EQ(copy["subscribe.expires"].description, "Default SUBSCRIBE expire time");
  EXPECT_EQ(copy["subscribe.expires"].flags, 7u);
  // Removal takes the registered default 5 along with the explicit 6; the key does not fall back
  // to 5.
  CS::remove("five");
  EXPECT_FALSE(CS::isSet("Five"));
}

TEST_F(ConfigurationStoreTest, TextFormat) {
  CS::loadFromText(
      "; a comment\r\n"
      "# another = not a key\n"
      "// and=another\n"
      "[Section]\n"
      "  key  =  value  \n"
      "\tTabbed=\t1\n"
      "empty=\n"
      "no equals sign\n"
      "=novalue\n"
      "multi=<<<END\n"
      "a\n"
      "\n"
      "b\n"
      "END\n"
      "noterm=<<<\n"
      "last=unterminated");
  // Spaces before the value are dropped but those after it are kept. The key loses blanks on both
  // sides, and the section name does not become part of it.
  EXPECT_EQ(CS::getStdString("key", "?"), "value  ");
  EXPECT_FALSE(CS::isSet("Section.key"));
  EXPECT_FALSE(CS::isSet("# another"));
  // Only spaces are skipped after the equals sign; a tab there belongs to the value.
  EXPECT_EQ(CS::getStdString("Tabbed", "?"), "\t1");
  EXPECT_FALSE(CS::isSet("empty"));
  EXPECT_FALSE(CS::isSet("no equals sign"));
  EXPECT_FALSE(CS::isSet(""));
  // A multi-line value runs up to its END line, and the empty line between a and b is dropped.
  EXPECT_EQ(CS::getStdString("multi", "?"), "a\nb\n");
  EXPECT_FALSE(CS::isSet("noterm"));
  EXPECT_FALSE(CS::isSet("last"));

  // A lone CR ends the parse.
  CS::loadFromText("x=1\ry=2\n");
  EXPECT_FALSE(CS::isSet("x"));
  EXPECT_FALSE(CS::isSet("y"));
}

TEST_F(ConfigurationStoreTest, LoadFiles) {
  EXPECT_FALSE(CS::load((dir + "/missing.cfg").c_str(), false));
  writeFile("a.cfg", "one=1\r\ntwo=2");
  ASSERT_TRUE(CS::load((dir + "/a.cfg").c_str(), false));
  EXPECT_EQ(CS::getInt("one", 0), 1);
  // The last line has no line end, so it is not taken as a setting.
  EXPECT_FALSE(CS::isSet("two"));
  EXPECT_EQ(CS::getLoadedPath(), dir + "/a.cfg");

  // UTF-16LE behind FF FE.
  const std::string text = "w=\xC3\xA9t\xC3\xA9\n";  // "été"
  std::string utf16 = "\xFF\xFE";
  // Adding a zero byte after each character gives valid UTF-16LE because all of them are below
  // U+0100: \xE9 becomes E9 00 and must come back as the UTF-8 pair C3 A9.
  for (const char* p = "w=\xE9t\xE9\n"; *p; ++p) {
    utf16 += *p;
    utf16 += '\0';
  }
  writeFile("a.cfg", utf16);
  ASSERT_TRUE(CS::load((dir + "/a.cfg").c_str(), true));
  EXPECT_FALSE(CS::isSet("one"));
  EXPECT_EQ(CS::getStdString("w", ""), "\xC3\xA9t\xC3\xA9");
}

TEST_F(ConfigurationStoreTest, Expand) {
  CS::setString("host", "x");
  CS::setString("loop", "$config{host}");
  aString text("a $config{host} b $config{unset} c $config{loop} $config{open");
  // Inserted text is not scanned again, so the value of "loop" stays as $config{host}. Unset names
  // and an unclosed placeholder are left as they were.
  CS::expand(text);
  EXPECT_STREQ(text.c_str(), "a x b $config{unset} c $config{host} $config{open");
}

TEST_F(ConfigurationStoreTest, SaveKeepsLayoutAndMarksChanges) {
  writeFile("a.cfg",
            "; settings\r\n"
            "[General]\r\n"
            "same=1\r\n"
            "\r\n"
            "\r\n"
            "changed=old\r\n"
            "dropped=gone\r\n");
  CS::EntryMap entries;
  auto set = [&entries](const char* k, const char* v) {
    entries[k].value = v;
    entries[k].flags = CS::FLAG_VALUE;
  };
  set("same", "1");
  set("CHANGED", "new");
  set("added", "yes");
  entries["defaulted"].value = "d";
  // This entry has a value, but the default flag keeps it out of the saved file.
  entries["defaulted"].flags = CS::FLAG_DESCRIBED | CS::FLAG_DEFAULT | CS::FLAG_VALUE;
  ASSERT_TRUE(CS::save(entries, (dir + "/a.cfg").c_str(), "; header\r\n"));
  const std::string out = readFile("a.cfg");
  const std::string stamp = R"(\w{3} \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d)";
  // The old file serves as the template: its comment, section line and key spelling stay, while
  // two blank lines in a row shrink to one. A changed key gets a stamp above it, a missing one is
  // commented out, and new keys follow at the end.
  const std::string expected = "; header\r\n; settings\r\n\\[General\\]\r\nsame=1\r\n\r\n;Updated at " + stamp +
                               "\r\nchanged=new\r\n;Removed at " + stamp + "\r\n;dropped=gone\r\n\r\n\r\n;Added at " +
                               stamp + "\r\nadded=yes\r\n";
  EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
  EXPECT_FALSE(CS::save(entries, (dir + "/nodir/x.cfg").c_str(), nullptr));
}

}  // namespace
