/*
 * Checks how folder roles become paths, which rights the folders get on disk, and which relative
 * names are turned down. The fixture points RCSE_DATA_ROOT into a fresh temporary directory before
 * a test body runs and restores it afterwards, so expected paths are built from m_dir. The
 * variable and HOME are state of the whole process, so these tests must not run on parallel
 * threads of one process.
 */
#include "Platform/DataRoot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/rcse-dataroot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    const char* old = getenv("RCSE_DATA_ROOT");
    m_hadOld = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (old) m_old = old;
    setenv("RCSE_DATA_ROOT", (m_dir + "/root").c_str(), 1);
  }
  void TearDown() override {
    if (m_hadOld)
      setenv("RCSE_DATA_ROOT", m_old.c_str(), 1);
    else
      unsetenv("RCSE_DATA_ROOT");
    // remove_all deletes symlinks themselves and does not follow them, so the link to /etc made in
    // one test costs the host nothing.
    std::filesystem::remove_all(m_dir);
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st;
    // 0xFFFF lies outside the 0777 mask, so a missing path can never match an expected mode.
    if (stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 0777;
  }

  std::string m_dir;
  std::string m_old;
  // Tells a variable that was unset from one set to an empty string; m_old is empty in both cases.
  bool m_hadOld = false;
};

TEST_F(DataRootTest, HonoursTheEnvironmentVariable) {
  EXPECT_EQ(Platform::dataRoot(), m_dir + "/root");
  // Changed after a first call, so this also shows the root is not cached. Trailing slashes go:
  // "/other///" gives "/other", and the role paths then join with a single slash.
  setenv("RCSE_DATA_ROOT", (m_dir + "/other///").c_str(), 1);
  EXPECT_EQ(Platform::dataRoot(), m_dir + "/other");
  EXPECT_EQ(Platform::folderPath(Platform::Folder::AppLocal), m_dir + "/other/local");
  EXPECT_EQ(Platform::folderPathWithSlash(Platform::Folder::AppTemp), m_dir + "/other/local/Temp/");
}

TEST_F(DataRootTest, DefaultsToHomeThenVarLib) {
  unsetenv("RCSE_DATA_ROOT");
  const char* home = getenv("HOME");
  std::string savedHome = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Platform::dataRoot(), "/home/someone/.local/share/rcse");
  unsetenv("HOME");
  EXPECT_EQ(Platform::dataRoot(), "/var/lib/rcse");
  if (home) setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(DataRootTest, RolesHaveDistinctFolders) {
  using F = Platform::Folder;
  const std::string root = m_dir + "/root";
  EXPECT_EQ(Platform::folderPath(F::Root), root);
  EXPECT_EQ(Platform::folderPath(F::Shared), root + "/shared");
  EXPECT_EQ(Platform::folderPath(F::SharedUpdate), root + "/shared/Update");
  EXPECT_EQ(Platform::folderPath(F::Transfer), root + "/shared/Transfer");
  EXPECT_EQ(Platform::folderPath(F::SharedTempSource), root + "/shared/tempsource");
  EXPECT_EQ(Platform::folderPath(F::AppLocal), root + "/local");
  EXPECT_EQ(Platform::folderPath(F::AppTemp), root + "/local/Temp");
  EXPECT_EQ(Platform::folderPath(F::PublicDocuments), root + "/documents");
  EXPECT_EQ(Platform::folderPath(F::Runtime), root + "/run");
}

TEST_F(DataRootTest, PrivateFoldersAreCreated0700) {
  using F = Platform::Folder;
  // With the mask cleared, the modes read below come from ensureFolder and not from the umask of
  // whoever runs the test.
  const mode_t oldMask = umask(0);
  ASSERT_TRUE(Platform::ensureFolder(F::AppTemp));
  ASSERT_TRUE(Platform::ensureFolder(F::Runtime));
  ASSERT_TRUE(Platform::ensureFolder(F::SharedUpdate));
  ASSERT_TRUE(Platform::ensureFolder(F::Transfer));
  ASSERT_TRUE(Platform::ensureFolder(F::SharedTempSource));
  umask(oldMask);
  // AppLocal was not asked for directly: it came into being as the parent of AppTemp and still has
  // to be 0700.
  EXPECT_EQ(modeOf(Platform::folderPath(F::AppLocal)), 0700u);
  EXPECT_EQ(modeOf(Platform::folderPath(F::AppTemp)), 0700u);
  EXPECT_EQ(modeOf(Platform::folderPath(F::Runtime)), 0750u);
  EXPECT_EQ(modeOf(Platform::folderPath(F::SharedUpdate)), 0755u);
  EXPECT_EQ(modeOf(Platform::folderPath(F::Transfer)), 0755u);
  EXPECT_EQ(modeOf(Platform::folderPath(F::SharedTempSource)), 0755u);
  // An existing private folder with loose rights is tightened.
  chmod(Platform::folderPath(F::AppLocal).c_str(), 0777);
  ASSERT_TRUE(Platform::ensureFolder(F::AppLocal));
  EXPECT_EQ(modeOf(Platform::folderPath(F::AppLocal)), 0700u);
}

TEST_F(DataRootTest, PrivateFolderMayNotBeASymlink) {
  using F = Platform::Folder;
  ASSERT_TRUE(Platform::ensureFolder(F::Root));
  ASSERT_EQ(mkdir((m_dir + "/elsewhere").c_str(), 0777), 0);
  // The link leads to a real directory, so a check that merely follows it would find a usable
  // folder. The root is made first because symlink needs an existing parent.
  ASSERT_EQ(symlink((m_dir + "/elsewhere").c_str(), Platform::folderPath(F::AppLocal).c_str()), 0);
  EXPECT_FALSE(Platform::ensureFolder(F::AppLocal));
}

TEST_F(DataRootTest, PlainNameDropsFolders) {
  // Both slash kinds separate folders, and only the last part survives. Control characters are
  // dropped, so "a\nb\x01.txt" becomes "ab.txt"; a last part of ".." or nothing gives an empty
  // name.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},         {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\file.txt", "file.txt"}, {"..", ""},
      {"dir/..", ""},                     {"a\nb\x01.txt", "ab.txt"},
      {"", ""},                           {"folder/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::plainName(c.in), c.out) << c.in;
}

TEST_F(DataRootTest, ResolveUnderRejectsEscapes) {
  using F = Platform::Folder;
  ASSERT_TRUE(Platform::ensureFolder(F::PublicDocuments));
  const std::string docs = Platform::folderPath(F::PublicDocuments);
  // Neither "a" nor "b.txt" exists, so a path need not be on disk to resolve. An empty string is
  // the refusal.
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, "a/b.txt"), docs + "/a/b.txt");
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, "a/../b.txt"), docs + "/b.txt");
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, "../local/secret"), "");
  // Backslashes count as separators: "a" goes down one level, the two ".." go up two, and the path
  // ends outside the folder.
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, "a\\..\\..\\x"), "");
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, "/etc/passwd"), "");
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, ""), "");
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, ".."), "");
  // The explicit length 3 carries the NUL into the call; as a plain C string the name would end at
  // "a" and be acceptable.
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, std::string_view("a\0b", 3)), "");
  // A symlink inside the folder that points outside is caught.
  ASSERT_EQ(symlink("/etc", (docs + "/link").c_str()), 0);
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, "link/passwd"), "");
  // Also when it is reached through a folder that does not exist and "..":
  // the path handed back would lead through the link.
  for (const char* relative : {"nope/../link/passwd", "nope/../link", "a/b/../../link/passwd", "nope\\..\\link"})
    EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, relative), "") << relative;
  // A real folder reached that way stays allowed.
  ASSERT_EQ(mkdir((docs + "/real").c_str(), 0700), 0);
  EXPECT_EQ(Platform::resolveUnder(F::PublicDocuments, "nope/../real/x.txt"), docs + "/real/x.txt");
}

}  // namespace
