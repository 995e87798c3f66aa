/*
 * Runs the File class against the real file system, in a temporary folder made anew for each test
 * and deleted with its contents afterwards. Tests build paths below that folder, prepare files
 * through a helper that itself uses File, then check results with File or directly with POSIX
 * calls. Several tests change state of the whole process, such as the current folder, the
 * environment, the creation mask or the file-size limit, so they must not run side by side in one
 * process.
 */
#include "SAL/OS/File.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Time.h"

namespace {

using SAL::File;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/rcse-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string path(const char* name) const { return m_dir + "/" + name; }
  // A failed ASSERT in here ends only this helper: the calling test is marked failed but carries
  // on.
  void writeFile(const std::string& p, const std::string& content) {
    File f;
    ASSERT_TRUE(f.open(p.c_str(), File::MODE_WRITE_CREATE));
    ASSERT_EQ(f.write(content.data(), int(content.size())), int(content.size()));
  }
  std::string m_dir;
};

TEST_F(FileTest, WriteReadSeekAndSize) {
  const std::string p = path("data.bin");
  writeFile(p, "hello world");
  File f;
  ASSERT_TRUE(f.open(p.c_str(), File::MODE_READ_EXISTING));
  int64_t size = 0;
  ASSERT_TRUE(f.getSize(size));
  EXPECT_EQ(size, 11);
  int64_t pos = -1;
  ASSERT_TRUE(f.seek(6, &pos));
  EXPECT_EQ(pos, 6);
  char buf[16] = {};
  // From offset 6 of 11 bytes just 5 are left, so the read comes back short of the 16 asked for.
  // The zero-filled buffer supplies the terminator for the text comparison.
  EXPECT_EQ(f.read(buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "world");
  // End of file gives 0, while a read on a closed file, further down, gives -1.
  EXPECT_EQ(f.read(buf, sizeof buf), 0);
  // Read-only: writing fails.
  EXPECT_EQ(f.write("x", 1), -1);
  f.close();
  EXPECT_FALSE(f.isOpen());
  f.close();  // idempotent
  EXPECT_EQ(f.read(buf, 1), -1);
  EXPECT_TRUE(File::getSize(p.c_str(), size));
  EXPECT_EQ(size, 11);
}

TEST_F(FileTest, ModesTruncateAndRequireExisting) {
  const std::string p = path("t.txt");
  File f;
  EXPECT_FALSE(f.open(p.c_str(), File::MODE_READ_EXISTING));
  EXPECT_FALSE(f.isOpen());
  writeFile(p, "long content");
  writeFile(p, "ab");  // mode 49 truncates
  int64_t size = 0;
  ASSERT_TRUE(File::getSize(p.c_str(), size));
  // The 12 bytes written first would still show in the size had the second open kept them.
  EXPECT_EQ(size, 2);
  // Opening a directory as a file fails.
  EXPECT_FALSE(f.open(m_dir.c_str(), File::MODE_READ_EXISTING));
  // Private files are 0600.
  const std::string secret = path("secret");
  ASSERT_TRUE(f.open(secret.c_str(), File::MODE_WRITE_CREATE | File::CREATE_PRIVATE));
  f.close();
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The UTF-16 form opens the same file.
  const std::u16string wide(p.begin(), p.end());
  // Copying the path char by char into UTF-16 works because it is plain ASCII.
  ASSERT_TRUE(f.open(wide.c_str(), File::MODE_READ_EXISTING));
  EXPECT_TRUE(File::exists(wide.c_str()));
}

TEST_F(FileTest, CreateNewNeverReplacesNorFollows) {
  File f;
  const std::string fresh = path("new.bin");
  ASSERT_TRUE(f.open(fresh.c_str(), File::ACCESS_WRITE | File::CREATE_NEW));
  ASSERT_EQ(f.write("abc", 3), 3);
  f.close();
  // An existing name: the open fails with EEXIST and the file is untouched.
  errno = 0;
  // CREATE_NEW wins over CREATE_ALWAYS when both are given; the size of 3 checked below shows that
  // nothing was truncated.
  EXPECT_FALSE(f.open(fresh.c_str(), File::ACCESS_WRITE | File::CREATE_NEW | File::CREATE_ALWAYS));
  EXPECT_EQ(EEXIST, errno);
  int64_t size = 0;
  ASSERT_TRUE(File::getSize(fresh.c_str(), size));
  EXPECT_EQ(3, size);
  // A planted symbolic link (even one to a name that does not exist) is not followed.
  const std::string target = path("elsewhere");
  const std::string link = path("link.bin");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_FALSE(f.open(link.c_str(), File::ACCESS_WRITE | File::CREATE_NEW));
  // Had the open followed the link, it would have created the missing target.
  EXPECT_FALSE(File::exists(target.c_str()));
}

TEST_F(FileTest, ExistenceAndDirectories) {
  const std::string p = path("f");
  writeFile(p, "x");
  EXPECT_TRUE(File::exists(p.c_str()));
  EXPECT_FALSE(File::isDirectory(p.c_str()));
  // exists answers for files only: a folder gives false here and true from isDirectory.
  EXPECT_FALSE(File::exists(m_dir.c_str()));
  EXPECT_TRUE(File::isDirectory(m_dir.c_str()));
  EXPECT_FALSE(File::exists(path("missing").c_str()));
  EXPECT_TRUE(File::createDirectory(path("d").c_str()));
  EXPECT_FALSE(File::createDirectory(path("d").c_str()));  // exists already
  EXPECT_FALSE(File::createDirectory(path("x/y/z").c_str()));  // one level only
  EXPECT_TRUE(File::deleteFile(p.c_str()));
  EXPECT_FALSE(File::deleteFile(p.c_str()));
  // A folder is refused even when it is empty.
  EXPECT_FALSE(File::deleteFile(path("d").c_str()));
}

TEST_F(FileTest, ListDirectory) {
  writeFile(path("a"), "1");
  writeFile(path("b"), "2");
  ASSERT_TRUE(File::createDirectory(path("c").c_str()));
  SAL::Array<SAL::aString> names;
  // The leftover name shows that listDirectory empties the array before filling it.
  names.add(SAL::aString("stale"));
  // Extra slashes at the end are accepted. The count takes in the subfolder c but not the "." and
  // ".." entries.
  EXPECT_EQ(File::listDirectory((m_dir + "//").c_str(), names), 3);
  std::vector<std::string> got;
  for (int i = 0; i < names.size(); ++i) got.push_back(names[i].c_str());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(File::listDirectory(path("missing").c_str(), names), 0);
  // A folder that cannot be listed also empties the array, so the three earlier names do not
  // linger.
  EXPECT_EQ(names.size(), 0);
}

TEST_F(FileTest, RemoveDirectoryIsRecursiveAndDoesNotFollowLinks) {
  // A folder outside the tree, reachable through a link inside it.
  const std::string outside = path("outside");
  ASSERT_TRUE(File::createDirectory(outside.c_str()));
  writeFile(outside + "/keep", "k");

  const std::string tree = path("tree");
  ASSERT_TRUE(File::createDirectory(tree.c_str()));
  ASSERT_TRUE(File::createDirectory((tree + "/sub").c_str()));
  ASSERT_TRUE(File::createDirectory((tree + "/sub/deeper").c_str()));
  writeFile(tree + "/f1", "1");
  writeFile(tree + "/sub/f2", "2");
  writeFile(tree + "/sub/deeper/f3", "3");
  // A removal that went through this link would delete outside/keep, which is checked after the
  // tree is gone.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);

  // A plain file is refused and stays in place.
  EXPECT_FALSE(File::removeDirectory((tree + "/f1").c_str()));
  EXPECT_TRUE(File::exists((tree + "/f1").c_str()));

  EXPECT_TRUE(File::removeDirectory(tree.c_str()));
  EXPECT_FALSE(File::isDirectory(tree.c_str()));
  EXPECT_TRUE(File::exists((outside + "/keep").c_str()));

  // A link to a folder is not a folder to remove.
  ASSERT_EQ(symlink(outside.c_str(), path("dirlink").c_str()), 0);
  EXPECT_FALSE(File::removeDirectory(path("dirlink").c_str()));
  EXPECT_TRUE(File::exists((outside + "/keep").c_str()));
}

TEST_F(FileTest, PathTexts) {
  // Each row holds a path and its expected parts. Both slash kinds separate folders, and the
  // folder part keeps its last separator. The extension starts at the last dot of the file name,
  // so the dot in "/a.b/file" does not count, and a space after the dot means there is none. Base
  // name plus extension gives the file name: "x.tar" and ".gz" make "x.tar.gz".
  struct Case {
    const char* path;
    const char* ext;
    const char* name;
    const char* dir;
    const char* base;
  } cases[] = {
      {"photo.jpeg", ".jpeg", "photo.jpeg", "", "photo"},
      {"/a.b/file", "", "file", "/a.b/", "file"},
      {"dir\\x.tar.gz", ".gz", "x.tar.gz", "dir\\", "x.tar"},
      {"name. txt", "", "name. txt", "", "name. txt"},
      {"", "", "", "", ""},
      {"/folder/", "", "", "/folder/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(File::getExtension(c.path), c.ext) << c.path;
    EXPECT_STREQ(File::getFileName(c.path), c.name) << c.path;
    EXPECT_STREQ(File::getDirectory(c.path).c_str(), c.dir) << c.path;
    EXPECT_STREQ(File::getBaseName(c.path).c_str(), c.base) << c.path;
  }
  // The cast picks the char overload, since a bare nullptr would fit the UTF-16 one as well. Null
  // gives an empty text, not a null pointer.
  EXPECT_STREQ(File::getExtension(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(std::u16string(File::getExtension(u"a/b.png")), u".png");
  EXPECT_EQ(File::getPathSeparator(), '/');
}

TEST_F(FileTest, FullPathSizesTimesAndFreeSpace) {
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
  // No folder x exists here, so ".." is resolved on the text of the path and the file need not
  // exist either.
  EXPECT_STREQ(File::getFullPath("x/../y.txt").c_str(), (m_dir + "/y.txt").c_str());
  EXPECT_STREQ(File::getFullPath("/a/./b/../c").c_str(), "/a/c");
  // Leaves the temporary folder before TearDown deletes it; otherwise the process would be left in
  // a folder that is gone.
  ASSERT_EQ(chdir("/"), 0);

  const std::string p = path("t");
  writeFile(p, "123");
  SAL::Timeval mod, created;
  ASSERT_TRUE(File::getModificationTime(p.c_str(), mod));
  ASSERT_TRUE(File::getCreationTime(p.c_str(), created));
  const int64_t now = SAL::Time::currentTimeSeconds();
  // Allows ten seconds between writing the file and reading the clock.
  EXPECT_LT(std::llabs(mod.tv_sec - now), 10);
  EXPECT_LT(std::llabs(created.tv_sec - now), 10);
  EXPECT_GE(mod.tv_usec, 0);
  EXPECT_LT(mod.tv_usec, 1000000);
  EXPECT_FALSE(File::getModificationTime(path("missing").c_str(), mod));
  int64_t size;
  EXPECT_FALSE(File::getSize(path("missing").c_str(), size));

  // The path may name a file or a folder; a place that does not exist gives -1, which cannot be
  // mistaken for a full disk.
  EXPECT_GT(File::getFreeSpace(p.c_str()), 0);
  EXPECT_GT(File::getFreeSpace((m_dir + "/").c_str()), 0);
  EXPECT_EQ(File::getFreeSpace("/no/such/folder/file"), -1);
}

TEST_F(FileTest, CreatePath) {
  SAL::Array<SAL::aString> folders;
  folders.add(SAL::aString("one"));
  folders.add(SAL::aString("two"));
  SAL::aString made = File::createPath(m_dir.c_str(), folders);
  // The result has no slash at its end, unlike the application folders tested below.
  EXPECT_STREQ(made.c_str(), (m_dir + "/one/two").c_str());
  EXPECT_TRUE(File::isDirectory(made.c_str()));
  // Existing folders are passed.
  EXPECT_STREQ(File::createPath(m_dir.c_str(), folders).c_str(), made.c_str());
  // A file in the way fails.
  writeFile(path("blocker"), "x");
  SAL::Array<SAL::aString> blocked;
  blocked.add(SAL::aString("blocker"));
  blocked.add(SAL::aString("x"));
  // A file cannot hold the folder x, and the failure is reported as an empty path.
  EXPECT_TRUE(File::createPath(m_dir.c_str(), blocked).isEmpty());
}

TEST_F(FileTest, AppFolderComesFromTheDataRoot) {
  const char* old = getenv("RCSE_DATA_ROOT");
  // Copied because the setenv below may invalidate the text getenv returned. Afterwards old serves
  // only to tell whether the variable was set at all, so an empty value and an unset one are each
  // restored as they were.
  const std::string saved = old ? old : "";
  setenv("RCSE_DATA_ROOT", (m_dir + "/root").c_str(), 1);
  const SAL::aString folder = File::getAppDocumentsFolderUTF8();
  // Neither root nor local exists yet, so the call has to create both levels.
  EXPECT_STREQ(folder.c_str(), (m_dir + "/root/local/").c_str());
  EXPECT_TRUE(File::isDirectory(folder.c_str()));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_STREQ(File::getAppFolderUTF8().c_str(), folder.c_str());
  // The temporary and the cache folder: one private folder below it.
  const SAL::aString temp = File::getAppTempFolderUTF8();
  EXPECT_STREQ(temp.c_str(), (m_dir + "/root/local/Temp/").c_str());
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_STREQ(File::getAppCacheFolderUTF8().c_str(), temp.c_str());
  if (old)
    setenv("RCSE_DATA_ROOT", saved.c_str(), 1);
  else
    unsetenv("RCSE_DATA_ROOT");
}

TEST_F(FileTest, WriteReplacingSwapsInTheWholeFile) {
  const std::string p = path("icon.jpg");
  ASSERT_TRUE(File::writeReplacing(p.c_str(), "first", 5));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(File::writeReplacing(p.c_str(), "second!", 7));
  int64_t size = 0;
  ASSERT_TRUE(File::getSize(p.c_str(), size));
  EXPECT_EQ(size, 7);
  // Null data is accepted when the length is 0 and leaves an empty file.
  EXPECT_TRUE(File::writeReplacing(path("empty").c_str(), nullptr, 0));

  // A file others may read gets its mode exactly, whatever the creation mask.
  const mode_t mask = umask(077);
  const bool shared = File::writeReplacing(path("shared.txt").c_str(), "x", 1, 0640);
  umask(mask);
  ASSERT_TRUE(shared);
  ASSERT_EQ(stat(path("shared.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link at the path is replaced, its target left alone.
  const std::string target = path("target");
  writeFile(target, "keep");
  const std::string link = path("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(File::writeReplacing(link.c_str(), "new", 3));
  // lstat looks at the name itself, where stat would follow a link and report on its target.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(File::getSize(target.c_str(), size));
  EXPECT_EQ(size, 4);

  // Failures leave no temporary file behind.
  EXPECT_FALSE(File::writeReplacing(path("missing/x").c_str(), "x", 1));
  EXPECT_FALSE(File::writeReplacing(m_dir.c_str(), "x", 1));  // a folder is not replaced
  EXPECT_FALSE(File::writeReplacing(nullptr, "x", 1));
  EXPECT_FALSE(File::writeReplacing(path("neg").c_str(), "x", -1));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The full listing catches stray temporary files, and also shows that the refused "neg" was not
  // created.
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "icon.jpg", "link", "shared.txt", "target"}));
}

// A write that fails part-way (here the process's file-size limit) reports
// failure, leaves the old contents in place and no temporary file behind;
// a later write within the limit replaces them, and a file in the current
// folder (a path without a folder) is replaced too.
TEST_F(FileTest, WriteReplacingThatFailsKeepsTheOldContents) {
  const std::string p = path("settings.xml");
  ASSERT_TRUE(File::writeReplacing(p.c_str(), "old", 3));
  const std::string big(4096, 'n');
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
  // the write fails with an error that File can report.
  void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit drops; with the hard limit unchanged, the process may raise it again
  // without privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes cannot fit into 100. The results are kept in variables and checked only after the
  // limit and handler are restored, because test output sent to a file would fall under the same
  // limit.
  const bool replaced = File::writeReplacing(p.c_str(), big.data(), int(big.size()));
  const bool fits = File::writeReplacing(path("small").c_str(), "fits", 4);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);
  EXPECT_FALSE(replaced);
  EXPECT_TRUE(fits);
  std::ifstream in(p);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // "small" is there because its 4 bytes fit the limit; nothing remains of the failed write.
  EXPECT_EQ(names, (std::vector<std::string>{"settings.xml", "small"}));

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
  const bool here = File::writeReplacing("settings.xml", "new", 3);
  // Returns to the earlier folder before the result is checked, so a failed replacement cannot
  // leave the process in the temporary folder.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(here);
  std::ifstream again(p);
  std::string now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, "new");
}

}  // namespace
