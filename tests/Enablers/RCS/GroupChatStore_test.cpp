// The group chat tables of chathistory.db3: rows of chats and of unconfirmed
// messages, the 14-day purges, files of the former schema, damaged files and
// the decoding of stored rows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "Enablers/RCS/impl/GroupChatStore.h"
#include "SAL/OS/Time.h"
#include "support/TempDir.h"

namespace {

using RCS::GroupChatRecord;
using RCS::GroupChatStore;
using SAL::aString;

// Drives the group chat store through its own calls on a database in a temporary directory, and
// checks the result on disk through a second, plain SQLite connection. The store is given the
// current time when it opens and purges against it, so tests of ageing or persistence write rows,
// let the store go and open the same path again. Two helpers build rows with usable defaults,
// which a test alters where it matters. The decoding test at the end needs no database: it hands
// arrays of column texts straight to the decoder.
class GroupChatStoreTest : public ::testing::Test {
 protected:
  std::string path() { return m_dir.path() + "/chathistory.db3"; }
  // sqlite3_open creates the file if there is none, so a test can lay down a schema here before
  // the store first opens the path. A failed ASSERT leaves this helper but not the calling test.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path().c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error)) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Returns the first column of each row as text, with SQL NULL as "NULL". A file that cannot be
  // opened or a statement that does not compile yields an empty vector rather than a failure, so
  // an unexpected empty result may mean bad SQL. Opening read-only keeps the check from creating
  // the file.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* t = sqlite3_column_text(st, 0);
          out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
      // The statement has to be finalized before the close, which would otherwise return
      // SQLITE_BUSY and leave the connection open.
      sqlite3_finalize(st);
    }
    // Also needed after a failed open, since SQLite normally hands out a handle even then.
    sqlite3_close(db);
    return out;
  }
  // The status carries two things: its low bits say whether the chat was departed (3) or not (0 or
  // 2), and higher bits such as 0x800 are flags. Participants are one string separated by '|'.
  GroupChatStore::ChatRow chatRow(const char* id, uint32_t status) {
    GroupChatStore::ChatRow row;
    row.contributionId = id;
    row.participants = "sip:+15550002@rcs.test|sip:+15550003@rcs.test";
    row.userStatus = status;
    row.subject = "S";
    row.displayName = "Me";
    row.lastActivity = SAL::Time::currentTimeMs();
    row.contact = "sip:focus@127.0.0.1:5060";
    return row;
  }
  // Each row belongs to chat "abc123", the id a removal must name as well. The timestamp decides
  // whether the row outlives the next opening.
  GroupChatStore::MessageRow messageRow(const char* id, int64_t timestamp) {
    GroupChatStore::MessageRow row;
    row.messageId = id;
    row.contributionId = "abc123";
    row.format = 2;
    row.body = "From: <sip:+15550001@rcs.test>\r\nTo: <sip:anonymous@anonymous.invalid>\r\n\r\nContent-Type: "
               "text/plain\r\n\r\nhi";
    row.timestamp = timestamp;
    return row;
  }

  testsupport::TempDir m_dir{"group-store"};
};

TEST_F(GroupChatStoreTest, ChatRowsAreWrittenReadAndUpdatedWithQuotesKeptAsData) {
  SAL::SmartPtr<GroupChatStore> store = GroupChatStore::open(aString(path().c_str()), SAL::Time::currentTimeMs());
  ASSERT_TRUE(store->isOpen());
  // A Contribution-ID from the network with SQL in it is only data.
  GroupChatStore::ChatRow row = chatRow("x'); DROP TABLE groupchat;--", 2 | 0x800);
  // True inserts a new row; false, further down, updates the one with this contribution id.
  ASSERT_TRUE(store->writeChat(row, true));
  GroupChatRecord record;
  ASSERT_EQ(1, store->loadChat(row.contributionId, record));
  EXPECT_EQ(std::string("x'); DROP TABLE groupchat;--"), record.contributionId.c_str());
  ASSERT_EQ(2, record.participants.size());
  EXPECT_EQ(std::string("sip:+15550003@rcs.test"), record.participants[1].getAddress(true).c_str());
  EXPECT_FALSE(record.departed);
  // 0x802 was stored: the 2 is taken out of the flags and 0x800 remains.
  EXPECT_EQ(0x800u, record.flags);
  EXPECT_EQ(std::string("S"), record.subject.c_str());
  EXPECT_EQ(std::string("Me"), record.displayName.c_str());
  EXPECT_EQ(std::string("focus"), record.contact.getUser().c_str());
  // The update leaves the subject alone.
  row.subject = "other";
  row.userStatus = 3 | 0x4000;
  ASSERT_TRUE(store->writeChat(row, false));
  ASSERT_EQ(1, store->loadChat(row.contributionId, record));
  EXPECT_TRUE(record.departed);
  EXPECT_EQ(0x4000u, record.flags);
  EXPECT_EQ(std::string("S"), record.subject.c_str());
  EXPECT_EQ(0, store->loadChat(aString("missing"), record));
  SAL::Array<aString> ids;
  ids.add(aString("abc"));
  // Loading adds to the array: the "abc" already there plus the one stored chat make 2.
  ASSERT_TRUE(store->loadAllIds(ids));
  EXPECT_EQ(2, ids.size());
}

TEST_F(GroupChatStoreTest, MessageRowsKeepOneRowPerIdAndSurviveReopening) {
  const int64_t now = SAL::Time::currentTimeMs();
  {
    // The inner block drops this store before the second one opens the file, so the rows read
    // later come from disk.
    SAL::SmartPtr<GroupChatStore> store = GroupChatStore::open(aString(path().c_str()), now);
    EXPECT_EQ(GroupChatStore::InsertDone, store->insertMessage(messageRow("m1", now)));
    EXPECT_EQ(GroupChatStore::InsertConstraint, store->insertMessage(messageRow("m1", now)));
    EXPECT_EQ(GroupChatStore::InsertDone, store->insertMessage(messageRow("m2", now + 1)));
    // WAL mode is recorded in the database file, which is why a separate connection sees it.
    EXPECT_EQ(std::vector<std::string>{"wal"}, column("PRAGMA journal_mode"));
  }
  SAL::SmartPtr<GroupChatStore> store = GroupChatStore::open(aString(path().c_str()), now);
  std::vector<GroupChatStore::MessageRow> rows;
  ASSERT_TRUE(store->loadMessages(rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(std::string("m1"), rows[0].messageId.c_str());
  EXPECT_EQ(2, rows[0].format);
  EXPECT_EQ(messageRow("m1", now).body, rows[0].body);
  // Removal reports true even when no row matched; the reload shows what really happened.
  EXPECT_TRUE(store->removeMessage(aString("m1"), aString("other")));  // another chat's id: kept
  // The vector still holds two rows from the first load, so a count of 2 also shows that loading
  // replaces its contents.
  store->loadMessages(rows);
  EXPECT_EQ(2u, rows.size());
  EXPECT_TRUE(store->removeMessage(aString("m1"), aString("abc123")));
  store->loadMessages(rows);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(std::string("m2"), rows[0].messageId.c_str());
}

// Departed chats without flags idle for 14 days and messages older than 14
// days go at opening; a departed chat that may be invited again stays.
TEST_F(GroupChatStoreTest, FourteenDayPurges) {
  const int64_t now = SAL::Time::currentTimeMs();
  // One millisecond past the purge age, the nearest value that is certainly too old.
  const int64_t old = now - GroupChatStore::kPurgeAgeMs - 1;
  {
    SAL::SmartPtr<GroupChatStore> store = GroupChatStore::open(aString(path().c_str()), now);
    // "gone" alone meets all the conditions for a purge. Each other row misses one: 0x4003 has a
    // flag, "recent" is not idle, and status 2 is not departed.
    struct Case {
      const char* id;
      uint32_t status;
      int64_t last;
    } cases[] = {{"gone", 3, old}, {"kept4003", 0x4003, old}, {"recent", 3, now}, {"connected", 2, old}};
    for (const Case& c : cases) {
      GroupChatStore::ChatRow row = chatRow(c.id, c.status);
      row.lastActivity = c.last;
      ASSERT_TRUE(store->writeChat(row, true));
    }
    store->insertMessage(messageRow("old", old));
    store->insertMessage(messageRow("new", now));
  }
  SAL::SmartPtr<GroupChatStore> store = GroupChatStore::open(aString(path().c_str()), now);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((std::vector<std::string>{"connected", "kept4003", "recent"}),
            column("select contrib_id from groupchat order by contrib_id"));
  EXPECT_EQ(std::vector<std::string>{"new"}, column("select message_id from message_queue"));
}

TEST_F(GroupChatStoreTest, FileWithoutContactColumnIsReadAndWritten) {
  // The text '1' becomes the integer 1 through the column's INTEGER affinity.
  exec("CREATE TABLE groupchat (contrib_id TEXT PRIMARY KEY, participant_uris TEXT, user_status INTEGER, "
       "subject TEXT, my_display_name TEXT, last_activity INTEGER);"
       "INSERT INTO groupchat VALUES ('old1', 'sip:+15550002@rcs.test', 0, 'S', 'Me', '1');");
  SAL::SmartPtr<GroupChatStore> store = GroupChatStore::open(aString(path().c_str()), SAL::Time::currentTimeMs());
  ASSERT_TRUE(store->isOpen());
  GroupChatRecord record;
  ASSERT_EQ(1, store->loadChat(aString("old1"), record));
  EXPECT_TRUE(record.contact.getHost().isEmpty());
  EXPECT_EQ(1, record.lastActivity);
  GroupChatStore::ChatRow row = chatRow("old1", 0);
  ASSERT_TRUE(store->writeChat(row, false));
  // The contact column exists by now, and the single result shows that the row was updated, not
  // added.
  EXPECT_EQ(std::vector<std::string>{"sip:focus@127.0.0.1:5060"}, column("select contact from groupchat"));
}

TEST_F(GroupChatStoreTest, DamagedFileIsMovedAsideAndReplaced) {
  {
    FILE* file = fopen(path().c_str(), "wb");
    ASSERT_TRUE(file);
    const std::string garbage(8192, 'x');
    // The 16 bytes are SQLite's file signature with its terminating zero, so the file looks like a
    // database until the garbage after it is read.
    fwrite("SQLite format 3\0", 1, 16, file);
    fwrite(garbage.data(), 1, garbage.size(), file);
    fclose(file);
  }
  SAL::SmartPtr<GroupChatStore> store = GroupChatStore::open(aString(path().c_str()), SAL::Time::currentTimeMs());
  ASSERT_TRUE(store->isOpen());
  ASSERT_TRUE(store->writeChat(chatRow("fresh", 0), true));
  bool movedAside = false;
  DIR* dir = opendir(m_dir.path().c_str());
  ASSERT_TRUE(dir);
  // Directory order is unspecified, so the flag keeps a match once found. Only the prefix of the
  // name is checked, not what follows it.
  while (dirent* entry = readdir(dir))
    movedAside = movedAside || std::string(entry->d_name).rfind("chathistory.db3.corrupt-", 0) == 0;
  closedir(dir);
  EXPECT_TRUE(movedAside);
  struct stat st;
  ASSERT_EQ(0, stat(path().c_str(), &st));
  // The mask strips the file type bits, leaving the permissions: owner read and write.
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST(GroupChatRowDecoding, TableOfRows) {
  // Values stand in the order id, participants, status, subject, own name, last activity, contact.
  // Status 16387 is 0x4003, hence departed with flag 0x4000. A null id, participant list or status
  // rejects the row, as does a status that is not a number, is negative or exceeds 32 bits; an
  // unreadable last activity "x" does not.
  struct Case {
    std::vector<const char*> values;
    bool ok;
    bool departed;
    uint32_t flags;
    int participants;
    const char* contact;  // user of the contact, "" for none
  } cases[] = {
      {{"a", "sip:+1@x|sip:+2@x", "2", "S", "Me", "5", "sip:focus@x"}, true, false, 0, 2, "focus"},
      {{"a", "sip:+1@x", "16387", nullptr, nullptr, nullptr, nullptr}, true, true, 0x4000, 1, ""},
      {{"a", "sip:+1@x", "3", "S", "Me", "5", ""}, true, true, 0, 1, ""},
      {{"a", "", "1024", "S", "Me", "5", nullptr}, true, false, 0x400, 0, ""},
      {{"a", "sip:+1@x||", "0", "S", "Me", "x", nullptr}, true, false, 0, 1, ""},
      {{nullptr, "sip:+1@x", "2", "S", "Me", "5", nullptr}, false, false, 0, 0, ""},
      {{"a", nullptr, "2", "S", "Me", "5", nullptr}, false, false, 0, 0, ""},
      {{"a", "sip:+1@x", nullptr, "S", "Me", "5", nullptr}, false, false, 0, 0, ""},
      {{"a", "sip:+1@x", "two", "S", "Me", "5", nullptr}, false, false, 0, 0, ""},
      {{"a", "sip:+1@x", "-1", "S", "Me", "5", nullptr}, false, false, 0, 0, ""},
      {{"a", "sip:+1@x", "99999999999", "S", "Me", "5", nullptr}, false, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    GroupChatRecord record;
    const bool ok = RCS::GrChFromDb(record, int(c.values.size()), c.values.data());
    SCOPED_TRACE(c.values[2] ? c.values[2] : "null");
    ASSERT_EQ(c.ok, ok);
    // For rejected rows the remaining expected values are mere fillers.
    if (!ok) continue;
    EXPECT_EQ(c.departed, record.departed);
    EXPECT_EQ(c.flags, record.flags);
    // Empty pieces are skipped: "sip:+1@x||" gives one participant and "" gives none.
    EXPECT_EQ(c.participants, record.participants.size());
    EXPECT_EQ(std::string(c.contact), record.contact.getUser().c_str());
  }
}

}  // namespace
