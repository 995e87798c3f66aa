// The update descriptor: its two lines and the rule for the update copy's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <string>

#include "Skellan/UpdateDescriptor.h"
#include "support/TempDir.h"

namespace {

TEST(SkellanDescriptorTest, LinesReadWithOrWithoutCarriageReturns) {
  struct Case {
    const char* text;
    int32_t version;
    const char* name;
  };
  // The version is the number at the start of the first line: leading blanks and a sign are
  // accepted, and what follows the digits is ignored. No digits or no line give 0. The name is the
  // second line, unchecked at this stage, so blanks in it survive.
  const Case cases[] = {
      {"7\r\nupd.so\r\n", 7, "upd.so"},
      {"7\nupd.so\n", 7, "upd.so"},
      {"7\nupd.so", 7, "upd.so"},
      {"", 0, ""},
      {"12", 12, ""},
      {"  -42xyz\nname with spaces.so\nthird line\n", -42, "name with spaces.so"},
      {"+5\n\n", 5, ""},
      {"abc\nx.so\n", 0, "x.so"},
      // Read into 64 bits and clamped to 32, never wrapped.
      {"4294967303\nx.so\n", INT32_MAX, "x.so"},
      {"-4294967303\nx.so\n", INT32_MIN, "x.so"},
      {"99999999999999999999999999\nx.so\n", INT32_MAX, "x.so"},
      {"2147483647\n", INT32_MAX, ""},
      {"-2147483648\n", INT32_MIN, ""},
  };
  // 4294967303 is 2^32 + 7, so cutting it to 32 bits would yield a believable 7; clamping gives
  // INT32_MAX.
  for (const Case& c : cases) {
    const Skellan::DllInfoRecord record = Skellan::ParseDllInfo(c.text);
    EXPECT_EQ(record.version, c.version) << c.text;
    EXPECT_EQ(record.name, c.name) << c.text;
    // A missing name counts as whole too.
    EXPECT_TRUE(record.nameWhole) << c.text;
  }
}

TEST(SkellanDescriptorTest, NameRule) {
  struct Case {
    const char* name;
    bool plain;
  };
  const Case cases[] = {
      {"upd.so", true},
      {"libdorvel-2_0.so", true},
      {"abcdefghijklmnopqrst.so", true},    // 23 characters
      {"abcdefghijklmnopqrstu.so", false},  // 24: longer than the record holds
      {"", false},
      {"upd", false},
      {"upd.so.1", false},
      {"../x.so", false},
      {"/tmp/x.so", false},
      {"a/b.so", false},
      {"a..so", false},
      {"name with spaces.so", false},
      {"x\\y.so", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Skellan::IsPlainUpdateName(c.name), c.plain) << c.name;
}

TEST(SkellanDescriptorTest, FileReadWithinItsLimit) {
  testsupport::TempDir dir("skellan-descriptor");
  Skellan::DllInfoRecord record;
  // A value that no descriptor here holds: it shows that a failed read leaves the record
  // untouched.
  record.version = 99;
  EXPECT_FALSE(Skellan::SkellanUtil::DllInfo(dir.path(), record));
  EXPECT_EQ(record.version, 99);

  dir.write(Skellan::kDllInfoFileName, "7\r\nupd.so\r\n");
  ASSERT_TRUE(Skellan::SkellanUtil::DllInfo(dir.path(), record));
  EXPECT_EQ(record.version, 7);
  EXPECT_EQ(record.name, "upd.so");

  // A second line that runs past the read limit is not taken for a name.
  std::string longFirst(Skellan::kDllInfoMaxBytes - 3, ' ');
  // The blanks, the 7 and the line break fill all but one byte of the limit, so only the "u" of
  // the name still fits. The flag keeps such a remnant from passing for a real name.
  dir.write(Skellan::kDllInfoFileName, longFirst + "7\nupd.so.so\n");
  ASSERT_TRUE(Skellan::SkellanUtil::DllInfo(dir.path(), record));
  EXPECT_FALSE(record.nameWhole);

  // A folder in its place is no descriptor.
  testsupport::TempDir other("skellan-descriptor");
  ASSERT_EQ(mkdir(other.file(Skellan::kDllInfoFileName).c_str(), 0755), 0);
  EXPECT_FALSE(Skellan::SkellanUtil::DllInfo(other.path(), record));
}

}  // namespace
