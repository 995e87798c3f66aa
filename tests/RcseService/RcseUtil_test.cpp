/*
 * Checks RcseUtil's helpers for files, paths, numbers, time and text, mostly at their edges:
 * empty, missing, null, overflowing and malformed input. Output variables start with marker
 * values, so a test can tell a result that was written from one left alone. Some file helpers
 * report trouble only through the trace, so that test keeps a trace file open from its first line.
 */
#include "RcseService/RcseUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "RcseService/RcseTraceFixture.h"
#include "support/TempDir.h"

namespace {

TEST(RcseUtilFiles, ExistenceBuffersAndStrings) {
  testsupport::RcseTraceToFile trace;
  testsupport::TempDir dir("rcse-util");
  const std::string empty = dir.write("empty.bin", "");
  // The explicit length keeps the zero byte inside the data, so a helper that treated the content
  // as a C string would stop after "a".
  const std::string data = dir.write("data.bin", std::string("a\0b\r\n", 5));
  const std::string missing = dir.path() + "/missing.txt";

  EXPECT_TRUE(RcseUtil::FileExists(RcseUtil::ToUtf16(dir.path())));  // a folder exists too
  EXPECT_TRUE(RcseUtil::FileExists(RcseUtil::ToUtf16(data)));
  EXPECT_FALSE(RcseUtil::FileExists(RcseUtil::ToUtf16(missing)));
  // Read as a C string this would shrink to "/tmp", a folder that normally exists; the name has to
  // be refused as a whole.
  EXPECT_FALSE(RcseUtil::FileExists(std::u16string(u"/tmp\0x", 6)));
  EXPECT_TRUE(RcseUtil::ConfigFileExists(data.c_str()));
  EXPECT_FALSE(RcseUtil::ConfigFileExists(missing.c_str()));
  EXPECT_FALSE(RcseUtil::ConfigFileExists(nullptr));

  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 99;
  // An empty file is a success with size 0 and a buffer that is not null, which keeps it apart
  // from a failed read.
  ASSERT_EQ(RcseUtil::FileToBuffer(empty.c_str(), buffer, size), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_NE(buffer, nullptr);
  ASSERT_EQ(RcseUtil::FileToBuffer(data.c_str(), buffer, size), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), size), std::string("a\0b\r\n", 5));
  std::unique_ptr<uint8_t[]> untouched;
  EXPECT_EQ(RcseUtil::FileToBuffer(missing.c_str(), untouched, size), 0);
  EXPECT_EQ(untouched, nullptr);

  EXPECT_EQ(RcseUtil::FileToString(data.c_str()), std::string("a\0b\r\n", 5));
  EXPECT_EQ(RcseUtil::FileToString(missing.c_str()), "");

  const std::string copy = dir.path() + "/copy.txt";
  RcseUtil::CopyFileContent(data.c_str(), copy.c_str());
  EXPECT_EQ(RcseUtil::FileToString(copy.c_str()), std::string("a\0b\r\n", 5));
  // Copying an empty file over an earlier copy must leave nothing of the old content.
  RcseUtil::CopyFileContent(empty.c_str(), copy.c_str());
  EXPECT_EQ(RcseUtil::FileToString(copy.c_str()), "");
  // The parent folders do not exist, so the output cannot be opened; the trace is where this
  // shows.
  RcseUtil::CopyFileContent(data.c_str(), (dir.path() + "/no/such/dir").c_str());
  EXPECT_TRUE(trace.contains("Cannot open out"));
  EXPECT_TRUE(trace.contains("does file " + missing + " exist"));
  EXPECT_TRUE(trace.contains("Not Exist"));
  EXPECT_TRUE(trace.contains("Will read  5 bytes"));
  EXPECT_TRUE(trace.contains("RcseUtil::FileToBuffer -->\n"));
  EXPECT_TRUE(trace.contains("RcseUtil::FileToBuffer <--\n"));
}

TEST(RcseUtilText, SplitPathNumbersAndTime) {
  struct Split {
    std::u16string path, folder, file;
  } splits[] = {
      {u"C:\\Data\\a.txt", u"C:\\Data\\", u"a.txt"},
      {u"/x/y/", u"/x/y/", u""},
      {u"dir\\", u"dir\\", u""},
      {u"a.txt", u"", u"a.txt"},
      {u"a/b\\c", u"a/b\\", u"c"},
      {u"", u"", u""},
  };
  for (const Split& s : splits) {
    std::u16string folder = u"old", file = u"old";
    RcseUtil::SplitPath(s.path, folder, file);
    EXPECT_EQ(folder, s.folder) << RcseUtil::ToUtf8(s.path);
    EXPECT_EQ(file, s.file) << RcseUtil::ToUtf8(s.path);
  }

  // Leading space and a sign are accepted and parsing stops at the first other character. With no
  // digits, or a value beyond 32 bits, the result is false and the 5 set beforehand stays.
  struct Number {
    const char* text;
    bool ok;
    int32_t value;
  } numbers[] = {
      {" 42abc", true, 42}, {"-7", true, -7}, {"abc", false, 5}, {"", false, 5},
      {"2147483647", true, 2147483647}, {"2147483648", false, 5}, {"+3 4", true, 3},
  };
  for (const Number& n : numbers) {
    int32_t value = 5;
    EXPECT_EQ(RcseUtil::StringToInt(n.text, value), n.ok) << n.text;
    EXPECT_EQ(value, n.value) << n.text;
  }
  int32_t value = 5;
  EXPECT_FALSE(RcseUtil::StringToInt(nullptr, value));
  // The smallest value is written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(RcseUtil::IntToString(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(RcseUtil::IntToString(0), "0");

  char time[22];
  // Filled with a letter so that leftover bytes would fail the digit check below.
  std::memset(time, 'x', sizeof time);
  ASSERT_EQ(RcseUtil::CurrentTimeString(time), 1);
  const std::string digits(time);
  EXPECT_LE(digits.size(), 20u);
  EXPECT_GE(digits.size(), 10u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

TEST(RcseUtilText, Utf16Conversions) {
  EXPECT_EQ(RcseUtil::ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\U0001F600"));
  // Each bad byte becomes one U+FFFD. The literal is split because a hex escape would otherwise
  // take the "a" as another digit.
  EXPECT_EQ(RcseUtil::ToUtf16("\xFF" "a\xC3"), std::u16string(u"\uFFFDa\uFFFD"));
  EXPECT_EQ(RcseUtil::ToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  // The array has no terminator, so the length is passed. Each unpaired surrogate becomes the
  // three bytes of U+FFFD, and the letters around it survive.
  EXPECT_EQ(RcseUtil::ToUtf8(std::u16string_view(lone, 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
