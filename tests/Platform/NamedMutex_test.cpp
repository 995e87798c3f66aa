/*
 * Checks that a named mutex has one holder at a time, both between objects in one process and
 * between processes, and that its lock file is private and hides the name. The fixture moves the
 * data root into a temporary directory, so lock files never meet those of a running program.
 * Forked children inherit that environment and therefore compete for the same file as the test.
 */
#include "Platform/NamedMutex.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/DataRoot.h"

namespace {

using Platform::NamedMutex;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rcse-mutex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    const char* old = getenv("RCSE_DATA_ROOT");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    setenv("RCSE_DATA_ROOT", (m_dir + "/root").c_str(), 1);
  }
  void TearDown() override {
    if (m_hadOld)
      setenv("RCSE_DATA_ROOT", m_old.c_str(), 1);
    else
      unsetenv("RCSE_DATA_ROOT");
    std::filesystem::remove_all(m_dir);
  }

  // Runs acquire in a child process that ends without releasing; its result,
  // or -1 when the child failed.
  static int acquireInChild(const char* name) {
    // The child leaves through _exit, so neither the mutex destructor nor the test program's exit
    // handlers run; only the end of the process can free the lock. An exit status keeps 8 bits, so
    // a result of 0 to 255 cannot be mistaken for -1.
    const pid_t pid = fork();
    if (pid == 0) {
      NamedMutex mutex;
      const NamedMutex::Result result = mutex.acquire(name);
      _exit(int(result));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string m_dir;
  std::string m_old;
  bool m_hadOld = false;
};

// Holds "alice" and "test.local", the parts the lock file test searches for in the path.
constexpr const char* kName = "Ulmar.Stack.alice@test.local";

TEST_F(NamedMutexTest, OneHolderPerNameInThisProcess) {
  NamedMutex first, second, other;
  EXPECT_EQ(NamedMutex::Result::Acquired, first.acquire(kName));
  EXPECT_TRUE(first.isHeld());
  EXPECT_EQ(NamedMutex::Result::AlreadyExists, second.acquire(kName));
  EXPECT_FALSE(second.isHeld());
  // A different name is independent, even while kName is held.
  EXPECT_EQ(NamedMutex::Result::Acquired, other.acquire("Ulmar.Stack.bob@test.local"));
  first.release();
  EXPECT_FALSE(first.isHeld());
  EXPECT_EQ(NamedMutex::Result::Acquired, second.acquire(kName));
  first.release();  // not held: nothing
  EXPECT_TRUE(second.isHeld());
}

TEST_F(NamedMutexTest, OtherProcessesSeeTheHolderAndTheLockEndsWithTheProcess) {
  {
    NamedMutex held;
    ASSERT_EQ(NamedMutex::Result::Acquired, held.acquire(kName));
    // The child is forked while the parent holds the name, so it must be turned away.
    EXPECT_EQ(int(NamedMutex::Result::AlreadyExists), acquireInChild(kName));
  }
  // Released by the destructor; a child that ends while holding it leaves it free.
  EXPECT_EQ(int(NamedMutex::Result::Acquired), acquireInChild(kName));
  EXPECT_EQ(int(NamedMutex::Result::Acquired), acquireInChild(kName));
  // Two children have taken the lock and ended without release; the parent can still get it.
  NamedMutex again;
  EXPECT_EQ(NamedMutex::Result::Acquired, again.acquire(kName));
}

TEST_F(NamedMutexTest, TheLockFileNamesAHashNotTheIdentity) {
  NamedMutex mutex;
  ASSERT_EQ(NamedMutex::Result::Acquired, mutex.acquire(kName));
  const std::string path = NamedMutex::lockFilePath(kName);
  // Position 0 means the path starts with the runtime folder.
  EXPECT_EQ(0u, path.find(Platform::folderPathWithSlash(Platform::Folder::Runtime)));
  EXPECT_EQ(std::string::npos, path.find("alice"));
  EXPECT_EQ(std::string::npos, path.find("test.local"));
  EXPECT_NE(path, NamedMutex::lockFilePath("Ulmar.Stack.bob@test.local"));
  // The same name must give the same path each time, or two processes would lock different files
  // and both succeed.
  EXPECT_EQ(path, NamedMutex::lockFilePath(kName));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The test never creates this folder itself; acquire did, with the folder's own rights.
  ASSERT_EQ(0, stat(Platform::folderPath(Platform::Folder::Runtime).c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 0777);
}

TEST_F(NamedMutexTest, ASymlinkInPlaceOfTheLockFileIsNotFollowed) {
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Runtime));
  const std::string target = m_dir + "/elsewhere";
  // The target does not exist, so an open that followed the link and created the file would leave
  // it behind. The last check looks for exactly that.
  ASSERT_EQ(0, symlink(target.c_str(), NamedMutex::lockFilePath(kName).c_str()));
  NamedMutex mutex;
  EXPECT_EQ(NamedMutex::Result::Failed, mutex.acquire(kName));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
