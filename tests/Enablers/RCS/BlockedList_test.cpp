// The block list: the in-memory set and its rows in rcschat.db3 per SIM, the
// folder and file rules, the refusals and the behaviour without a
// connection; damaged files moved aside; concurrent look-ups while commands
// change the list.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/RCS/impl/BlockedListSqlite.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/Uri.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using SAL::ConfigurationStore;
using SIP::SipUri;

namespace {

// Rows of the table as "owner|uri", in rowid order.
std::vector<std::string> rows(const std::string& path) {
  // Stays empty when the file or the table is missing as well as when the table has no rows. The
  // read-only open keeps this helper from creating the file itself.
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select owner,uri from blocklist order by rowid", -1, &st, nullptr) == SQLITE_OK) {
      // SQLite's column pointers last only until the next step, so each row is copied into a
      // string at once.
      while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      sqlite3_finalize(st);
    }
  }
  // Outside the if because a failed open can still leave a handle to release; closing a null one
  // does nothing.
  sqlite3_close(db);
  return out;
}

// Names only, without the folder, and without looking into subfolders. The iterator throws if the
// folder does not exist.
std::vector<std::string> corruptCopies(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Gives each test an empty configuration, a data root of its own and a first SIM. Tests create the
// list several times on that root, which shows what was really stored and not just held in memory.
class BlockedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    const char* root = getenv("RCSE_DATA_ROOT");
    // Kept apart from the saved text so that TearDown can tell a variable that was unset from one
    // that was set to an empty string.
    m_hadRoot = root != nullptr;
    // Copied before setenv below, which may invalidate the pointer from getenv.
    if (root) m_savedRoot = root;
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    // This number becomes the owner column, the part before "|" in the expected rows.
    RcseStack::StoreIMSI("001010000000001");
  }
  void TearDown() override {
    if (m_hadRoot) setenv("RCSE_DATA_ROOT", m_savedRoot.c_str(), 1);
    else unsetenv("RCSE_DATA_ROOT");
    ConfigurationStore::clear();
  }
  std::string localFile(const std::string& name) { return m_root.path() + "/local/" + name; }
  // Callers mostly put the result in a block of its own, so their reference is dropped before the
  // file is read or another list is made.
  SAL::SmartPtr<RCS::BlockedList> make(SAL::SmartPtr<SIP::SIPStackIdentity> identity = nullptr) {
    return RCS::BlockedListSqlite::create(identity);
  }

  testsupport::TempDir m_root{"blocklist"};
  bool m_hadRoot = false;
  std::string m_savedRoot;
};

TEST_F(BlockedListTest, RowsPerOwnerAndRefusals) {
  {
    auto list = make();
    EXPECT_TRUE(list->addToList(SipUri("sip:+15550002@rcs.test")));
    // The quote would end a string literal if the address were pasted into the SQL text; the rows
    // below expect it stored whole, in a table that still exists.
    EXPECT_TRUE(list->addToList(SipUri("sip:bob'); DROP TABLE blocklist;--@rcs.test")));
    testsupport::LogCapture log("rcs.chat.blocklist");
    // Only case or parameters differ: already listed, nothing written.
    EXPECT_FALSE(list->addToList(SipUri("SIP:+15550002@RCS.TEST;user=phone")));
    EXPECT_TRUE(log.contains("is already in the block list"));
    EXPECT_TRUE(list->isBlocked(SipUri("sip:+15550002@rcs.test;transport=tcp")));
    EXPECT_FALSE(list->isBlocked(SipUri("sip:+15550003@rcs.test")));
  }
  const std::string path = localFile("rcschat.db3");
  EXPECT_EQ((std::vector<std::string>{"001010000000001|sip:+15550002@rcs.test",
                                      "001010000000001|sip:bob'); DROP TABLE blocklist;--@rcs.test"}),
            rows(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  // A second SIM sees its own list in the same file.
  RcseStack::StoreIMSI("001010000000002");
  {
    auto list = make();
    SAL::Array<SIP::Uri> uris;
    EXPECT_TRUE(list->getList(uris));
    EXPECT_EQ(0, uris.getSize());
    EXPECT_TRUE(list->addToList(SipUri("sip:+15550009@rcs.test")));
  }
  RcseStack::StoreIMSI("001010000000001");
  {
    auto list = make();
    SAL::Array<SIP::Uri> uris;
    EXPECT_TRUE(list->getList(uris));
    ASSERT_EQ(2, uris.getSize());
    EXPECT_STREQ("sip:+15550002@rcs.test", uris[0].getAddress(true).c_str());
    EXPECT_FALSE(list->isBlocked(SipUri("sip:+15550009@rcs.test")));
    // Not listed: the delete still runs for this owner's row.
    testsupport::LogCapture log("rcs.chat.blocklist");
    // This first call takes the entry out of the list and the table; the second one finds it gone,
    // still returns true and writes the log line checked below.
    EXPECT_TRUE(list->removeFromList(SipUri("sip:+15550002@rcs.test")));
    EXPECT_TRUE(list->removeFromList(SipUri("sip:+15550002@rcs.test")));
    EXPECT_TRUE(log.contains("uri 'sip:+15550002@rcs.test' not in list, removing from database anyways"));
  }
  // The other SIM's row has outlived both removals, and the rows keep the order in which they were
  // added.
  EXPECT_EQ((std::vector<std::string>{"001010000000001|sip:bob'); DROP TABLE blocklist;--@rcs.test",
                                      "001010000000002|sip:+15550009@rcs.test"}),
            rows(path));
}

// An entry is the same whatever the case of its address: removing it in
// another case than it was stored in deletes its row, so it stays removed
// when the list is read again.
TEST_F(BlockedListTest, RemovalInAnotherCaseDeletesTheStoredRow) {
  const std::string path = localFile("rcschat.db3");
  const struct {
    const char* stored;
    const char* removed;
  } cases[] = {
      {"sip:Bob@RCS.test", "sip:bob@rcs.test"},
      {"sip:+15550002@rcs.test", "SIP:+15550002@RCS.TEST;user=phone"},
  };
  // Each case leaves the table empty, so the next one starts clean in the same file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    {
      auto list = make();
      EXPECT_TRUE(list->addToList(SipUri(c.stored)));
    }
    {
      // A new list knows the entry only from the file, so the look-up proves that the row was
      // stored before it is removed in its other spelling.
      auto list = make();
      ASSERT_TRUE(list->isBlocked(SipUri(c.removed)));
      EXPECT_TRUE(list->removeFromList(SipUri(c.removed)));
      EXPECT_FALSE(list->isBlocked(SipUri(c.stored)));
    }
    EXPECT_TRUE(rows(path).empty());
    auto list = make();
    EXPECT_FALSE(list->isBlocked(SipUri(c.stored)));
  }
}

// Three places in rising precedence: a folder per identity below the local folder when
// "Db3.SubFolder" is 1, with separators in its name replaced, and an exact path from
// "BlockedList.SQLFile" that overrides the folder.
TEST_F(BlockedListTest, FolderRules) {
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  identity.attach(new SIP::SIPStackIdentityImpl(SipUri("sip:+15550001@rcs.test;user=phone")));
  ConfigurationStore::setInt("Db3.SubFolder", 1);
  {
    auto list = make(identity);
    EXPECT_TRUE(list->addToList(SipUri("sip:+15550002@rcs.test")));
  }
  // The folder is named after user and host only; the identity's user=phone parameter is left out.
  EXPECT_EQ(1u, rows(localFile("+15550001@rcs.test/rcschat.db3")).size());

  // An address with separators stays one folder below the local folder.
  SAL::SmartPtr<SIP::SIPStackIdentity> odd;
  // The C++ literal stands for a/..\b. The slash and the backslash each become "_" and the dots
  // stay, which gives a_.._b, a single folder name that cannot climb upwards.
  odd.attach(new SIP::SIPStackIdentityImpl(SipUri("sip:a/..\\b@rcs.test")));
  {
    auto list = make(odd);
    EXPECT_TRUE(list->addToList(SipUri("sip:+15550002@rcs.test")));
  }
  EXPECT_EQ(1u, rows(localFile("a_.._b@rcs.test/rcschat.db3")).size());

  // "Db3.SubFolder" is still 1 and the identity is passed again, yet the file lands exactly here.
  // The owner is still the SIM's number, not the identity.
  const std::string exact = m_root.path() + "/elsewhere.db3";
  ConfigurationStore::setString("BlockedList.SQLFile", exact.c_str());
  {
    auto list = make(identity);
    EXPECT_TRUE(list->addToList(SipUri("sip:+15550004@rcs.test")));
  }
  EXPECT_EQ(std::vector<std::string>{"001010000000001|sip:+15550004@rcs.test"}, rows(exact));
}

TEST_F(BlockedListTest, WithoutConnectionOnlyMemoryChanges) {
  // SQLite creates a missing file but not missing folders, so the open fails.
  ConfigurationStore::setString("BlockedList.SQLFile", (m_root.path() + "/missing/dir/x.db3").c_str());
  // Set up before the list is made, because the message is written during creation.
  testsupport::LogCapture log("rcs.chat.blocklist");
  auto list = make();
  EXPECT_TRUE(log.contains("Unable to open blocklist database"));
  // The result tells whether the database took the change: false here, although the next line
  // finds the address blocked in memory.
  EXPECT_FALSE(list->addToList(SipUri("sip:+15550002@rcs.test")));
  EXPECT_TRUE(list->isBlocked(SipUri("sip:+15550002@rcs.test")));
  SAL::Array<SIP::Uri> uris;
  // False for the same reason, but the array is still filled from memory.
  EXPECT_FALSE(list->getList(uris));
  EXPECT_EQ(1, uris.getSize());
  EXPECT_FALSE(list->removeFromList(SipUri("sip:+15550002@rcs.test")));
  EXPECT_FALSE(list->isBlocked(SipUri("sip:+15550002@rcs.test")));
}

TEST_F(BlockedListTest, DamagedFilesAreMovedAsideAndReplaced) {
  const std::string path = localFile("rcschat.db3");
  {
    auto list = make();
    // Enough rows to spread the database over several pages, from +1555100000 to +1555100299.
    for (int i = 0; i < 300; ++i)
      list->addToList(SipUri(("sip:+1555" + std::to_string(100000 + i) + "@rcs.test").c_str()));
  }
  // Stays valid in the loop below, which builds the file again from the same rows before each
  // damage.
  const auto fullSize = std::filesystem::file_size(path);
  ASSERT_GT(fullSize, 8192u);
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // The truncated case cuts inside a page: a file of 16384 bytes would shrink to 8292, two pages
  // of 4096 and 100 bytes more.
  const Case cases[] = {
      {"truncated", [&] { std::filesystem::resize_file(path, fullSize / 2 + 100); }},
      {"random bytes",
       [&] {
         // The fixed seed gives the same bytes on each run, so a failure can be repeated.
         std::mt19937 random(7);
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 8192; ++i) out.put(char(random() & 0xff));
       }},
  };
  for (const Case& c : cases) {
    // Also clears the copy set aside by the previous case; otherwise the second case would count
    // two.
    std::filesystem::remove_all(m_root.path() + "/local");
    {
      auto list = make();
      for (int i = 0; i < 300; ++i)
        list->addToList(SipUri(("sip:+1555" + std::to_string(100000 + i) + "@rcs.test").c_str()));
    }
    // Done after the block above has dropped its list, so the damage hits a file that is no longer
    // in use.
    c.damage();
    testsupport::LogCapture log(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
    // Creation alone must notice the damage: the error and the moved file are checked before any
    // command runs.
    auto list = make();
    EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "rcschat.db3")) << c.name;
    EXPECT_EQ(1u, corruptCopies(m_root.path() + "/local").size()) << c.name;
    EXPECT_TRUE(list->addToList(SipUri("sip:+15550002@rcs.test"))) << c.name;
    // The replacement starts empty; none of the 300 earlier rows is carried over.
    EXPECT_EQ(std::vector<std::string>{"001010000000001|sip:+15550002@rcs.test"}, rows(path)) << c.name;
  }
}

// Look-ups on one thread while commands change the list on another.
TEST_F(BlockedListTest, LookupsWhileCommandsChangeTheList) {
  auto list = make();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // The answer is ignored, since either one can be right while the other thread adds and
      // removes the address.
      list->isBlocked(SipUri("sip:+15550002@rcs.test"));
      SAL::Array<SIP::Uri> uris;
      list->getList(uris);
    }
  });
  for (int i = 0; i < 50; ++i) {
    list->addToList(SipUri("sip:+15550002@rcs.test"));
    list->removeFromList(SipUri("sip:+15550002@rcs.test"));
  }
  // Must come before the join, or the reader would loop for ever.
  done = true;
  reader.join();
  // Each round ends with a removal, so the address must be gone once both threads are through.
  EXPECT_FALSE(list->isBlocked(SipUri("sip:+15550002@rcs.test")));
}

}  // namespace
