// File browsing for sharing: listings and copies inside the browsing roots,
// refusals outside them, on a temporary data root.
#include "RcseService/RcseSharingFileBrowsing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseEventCapture.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

using eventtest::CapturingSender;
using eventtest::fieldsOf;

// A file that can't be opened reads as an empty string, so a missing listing and an empty one look
// the same here. Tests that need to tell them apart ask std::filesystem::exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, and replaces what the file held. The stream is a temporary, so
// it is closed by the end of the statement and the next call finds the content on disk.
void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class RcseSharingFileBrowsingTest : public ::testing::Test {
 protected:
  // The browsing roots and the last listed folder are reached through static calls and outlast a
  // test, so both are cleared first. Without that, a bare file name could resolve against a folder
  // listed by an earlier test. The local folder is made too, as a place that exists but lies
  // outside the default roots.
  void SetUp() override {
    ASSERT_TRUE(m_trace.root().ok());
    SAL::ConfigurationStore::remove("RcseService.BrowseRoots");
    RcseSharingFileBrowsing::ForgetListedFolder();
    std::filesystem::create_directories(m_root + "/documents/empty");
    std::filesystem::create_directories(m_root + "/shared");
    std::filesystem::create_directories(m_root + "/local");
  }
  void TearDown() override { RcseSharingFileBrowsing::ForgetListedFolder(); }

  // The code and field 7 of the last event.
  std::pair<int, int> lastReply() {
    // std::stoi throws on an empty or non-numeric field, so a reply without a number in field 7
    // can't be mistaken for 0.
    const auto fields = fieldsOf(m_sender.last());
    return {std::stoi(fields[1]), std::stoi(fields[7])};
  }
  // The lines of the listing, each checked to end with CR LF.
  std::multiset<std::string> listing() {
    // A multiset leaves the order of entries open but still notices an entry listed twice.
    const std::string text = readFile(RcseSharingFileBrowsing::ListingPath());
    std::multiset<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find("\r\n", start);
      EXPECT_NE(end, std::string::npos) << text;
      // The expectation above doesn't end the function. Going on with npos would wrap: npos + 2 is
      // 1, so the loop would start over near the beginning of the text and never finish.
      if (end == std::string::npos) break;
      const std::string line = text.substr(start, end - start);
      // The search stops only at a full CR LF pair, so a lone LF would remain inside the line and
      // is caught here.
      EXPECT_EQ(line.find('\n'), std::string::npos);
      lines.insert(line);
      // Skips both characters of the line end: for "a.jpg" and its CR LF, end is 5 and start
      // becomes 7, the size of the text, which ends the loop.
      start = end + 2;
    }
    return lines;
  }

  // Must stay declared before m_root, whose initializer reads the path from it; members are
  // initialized in declaration order.
  testsupport::RcseTraceToFile m_trace;
  const std::string m_root = m_trace.root().path();
  CapturingSender m_sender;
};

TEST_F(RcseSharingFileBrowsingTest, ListsAnEmptyAllowedFolder) {
  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, "documents/empty/"));
  EXPECT_EQ(listing(), (std::multiset<std::string>{"DIRECTORY .", "DIRECTORY .."}));
  EXPECT_EQ(lastReply(), std::make_pair(151, 18));

  // Absolute, with backslashes, the same.
  const std::string absolute = m_root + "\\documents\\empty\\";
  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, absolute.c_str()));
  EXPECT_EQ(listing(), (std::multiset<std::string>{"DIRECTORY .", "DIRECTORY .."}));
  EXPECT_EQ(lastReply(), std::make_pair(151, 18));
}

TEST_F(RcseSharingFileBrowsingTest, ListsEntriesAndPrefixes) {
  writeFile(m_root + "/documents/pics/a.jpg", "a");
  writeFile(m_root + "/documents/pics/b c.png", "b");
  std::filesystem::create_directories(m_root + "/documents/pics/sub");
  // A sibling sharing the prefix "pics": it must stay out of the listing with the trailing
  // separator and appear in the one without.
  writeFile(m_root + "/documents/picsold/x", "x");

  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, "documents/pics/"));
  EXPECT_EQ(listing(), (std::multiset<std::string>{"DIRECTORY .", "DIRECTORY ..", "DIRECTORY sub", "a.jpg",
                                                   "b c.png"}));
  EXPECT_EQ(lastReply(), std::make_pair(151, 18));

  // Without the trailing separator: the folder itself and its siblings that
  // begin with its name.
  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, "documents/pics"));
  EXPECT_EQ(listing(), (std::multiset<std::string>{"DIRECTORY pics", "DIRECTORY picsold"}));
  EXPECT_EQ(lastReply(), std::make_pair(151, 18));

  // A missing folder inside a root: an empty listing and the platform's code.
  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, "documents/missing/"));
  // The listing before this one had two lines, so an empty result also shows that old content
  // doesn't survive a failed listing.
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(lastReply(), std::make_pair(151, 3));
}

TEST_F(RcseSharingFileBrowsingTest, RefusesFoldersOutsideTheRoots) {
  // The path's text stays inside documents, so only resolving the link reveals that the folder is
  // elsewhere.
  std::filesystem::create_symlink("/etc", m_root + "/documents/etc");
  const std::string outside = m_root + "/local/";
  const char* folders[] = {"/etc/", "local/", outside.c_str(), "documents/../local/", "documents/etc/", "",
                           "documents"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    // The replies to refusals are identical, so the count is what proves that each folder got its
    // own and not the previous one's. The call still returns true; the refusal shows only in the
    // event.
    const size_t before = m_sender.count();
    EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, folder));
    ASSERT_EQ(m_sender.count(), before + 1);
    EXPECT_EQ(lastReply(), std::make_pair(151, -1));
  }
  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, nullptr));
  EXPECT_EQ(lastReply(), std::make_pair(151, -1));
  // Has to come before the accepted listings below, which write this file.
  EXPECT_FALSE(std::filesystem::exists(RcseSharingFileBrowsing::ListingPath()));

  // The roots come from the configuration.
  SAL::ConfigurationStore::setString("RcseService.BrowseRoots", "local/");
  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, "local/"));
  EXPECT_EQ(lastReply(), std::make_pair(151, 18));
  EXPECT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, "documents/empty/"));
  EXPECT_EQ(lastReply(), std::make_pair(151, -1));
  SAL::ConfigurationStore::remove("RcseService.BrowseRoots");
}

TEST_F(RcseSharingFileBrowsingTest, CopiesAllowedFilesIntoTheCopyFolder) {
  writeFile(m_root + "/documents/pics/photo.jpg", "jpeg bytes");
  const std::string copied = RcseSharingFileBrowsing::CopyFolder() + "/photo.jpg";

  EXPECT_EQ(RcseSharingFileBrowsing::CopySelectedFile(m_sender, "documents/pics/photo.jpg"), 0);
  EXPECT_EQ(lastReply(), std::make_pair(153, 0));
  EXPECT_EQ(readFile(copied), "jpeg bytes");
  EXPECT_EQ(RcseSharingFileBrowsing::CopyFolder(), m_root + "/shared/tempsource");

  // A bare name before any listing fails; after a listing it is taken from
  // the folder listed, and replaces the earlier copy.
  writeFile(m_root + "/documents/pics/photo.jpg", "newer");
  // The copy above named its folder in full and succeeded, yet the bare name still fails: only a
  // listing sets the folder that bare names are taken from.
  EXPECT_EQ(RcseSharingFileBrowsing::CopySelectedFile(m_sender, "photo.jpg"), -1);
  EXPECT_EQ(lastReply(), std::make_pair(153, -1));
  const std::string folder = m_root + "\\documents\\pics\\";
  ASSERT_TRUE(RcseSharingFileBrowsing::ListSelectedFolderContents(m_sender, folder.c_str()));
  EXPECT_EQ(RcseSharingFileBrowsing::CopySelectedFile(m_sender, "photo.jpg"), 0);
  EXPECT_EQ(lastReply(), std::make_pair(153, 0));
  EXPECT_EQ(readFile(copied), "newer");

  // A file already in the copy folder stays as it is.
  EXPECT_EQ(RcseSharingFileBrowsing::CopySelectedFile(m_sender, "shared/tempsource/photo.jpg"), 0);
  EXPECT_EQ(readFile(copied), "newer");

  // Null: -1 and no reply.
  const size_t before = m_sender.count();
  EXPECT_EQ(RcseSharingFileBrowsing::CopySelectedFile(m_sender, nullptr), -1);
  EXPECT_EQ(m_sender.count(), before);
}

TEST_F(RcseSharingFileBrowsingTest, RefusesFilesOutsideTheRoots) {
  writeFile(m_root + "/local/secret.db3", "secret");
  std::filesystem::create_symlink("/etc/passwd", m_root + "/documents/passwd");
  std::filesystem::create_symlink(m_root + "/local", m_root + "/documents/local");
  const std::string inLocal = m_root + "/local/secret.db3";
  struct Case {
    std::string file;
    int result;
  } cases[] = {
      {"/etc/passwd", -1},
      {"documents/passwd", -1},              // symlink out of the root
      {"documents/local/secret.db3", -1},    // through a linked folder
      {"documents/../local/secret.db3", -1},
      {inLocal, -1},
      {"documents/missing.jpg", -1},
      {"documents/bad\xff.jpg", -1},         // not UTF-8
      {"documents/pics/", -1},               // no file part
      {"documents/empty", -2},               // a folder is not copied
  };
  // The number returned and field 7 of the reply must agree, for the folder's -2 as well as for
  // the refusals' -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(RcseSharingFileBrowsing::CopySelectedFile(m_sender, c.file.c_str()), c.result);
    EXPECT_EQ(lastReply(), std::make_pair(153, c.result));
  }
  EXPECT_FALSE(std::filesystem::exists(RcseSharingFileBrowsing::CopyFolder() + "/passwd"));
  EXPECT_FALSE(std::filesystem::exists(RcseSharingFileBrowsing::CopyFolder() + "/secret.db3"));

  // A copy folder replaced by a link elsewhere is not written through.
  writeFile(m_root + "/documents/ok.txt", "ok");
  // The folder has to go first, since create_symlink fails on a path that exists.
  std::filesystem::remove_all(RcseSharingFileBrowsing::CopyFolder());
  std::filesystem::create_symlink(m_root + "/local", RcseSharingFileBrowsing::CopyFolder());
  // The source is an allowed file, so the refusal can only come from the destination.
  EXPECT_EQ(RcseSharingFileBrowsing::CopySelectedFile(m_sender, "documents/ok.txt"), -1);
  EXPECT_EQ(lastReply(), std::make_pair(153, -1));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/local/ok.txt"));
}

}  // namespace
