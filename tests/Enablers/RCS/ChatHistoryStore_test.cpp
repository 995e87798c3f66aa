// The chat history file: outgoing messages kept row by row until their
// outcome (and surviving a kill -9 of the writer), the notifications table
// as a full copy with its schema version, the journal settings, and damaged
// files moved aside and replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "Enablers/RCS/impl/ChatHistoryStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using RCS::ChatHistoryStore;
using SAL::aString;

// Exercises the chat history store on a real SQLite file in a temporary directory, covering
// messages, notifications, a killed writer and damaged files. Each test writes through the store,
// then checks the result by loading it back or by asking the file through a separate read-only
// connection, which sees committed data only. That helper returns the first column of the first
// row as text, or an empty string when opening or the query fails. Message rows are built from a
// number, so the ids that remain tell which inserts and deletes took effect.
std::string pragma(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The text belongs to the statement, so it is copied into value before this frees it; a
    // statement left open would make sqlite3_close refuse with SQLITE_BUSY.
    sqlite3_finalize(st);
  }
  // Runs after a failed open too, because SQLite usually hands out a handle even then, and closing
  // null does nothing.
  sqlite3_close(db);
  return value;
}

ChatHistoryStore::MessageRow row(int i) {
  const std::string id = "id" + std::to_string(i);
  return {aString("sip:+15550002@rcs.test"), aString(("Content-Type: text/plain\r\n\r\nmessage " + std::to_string(i)).c_str()),
          aString(id.c_str())};
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and no
// database file.
class ChatHistoryStoreTest : public ::testing::Test {
 protected:
  std::string path() { return m_dir.file("chathistory.db3"); }
  testsupport::TempDir m_dir{"chathistory"};
};

TEST_F(ChatHistoryStoreTest, MessagesRowByRowAndJournalSettings) {
  ChatHistoryStore store(aString(path().c_str()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.insertMessage(row(i)));
  EXPECT_EQ("3", pragma(path(), "select count(*) from messages"));
  EXPECT_EQ("wal", pragma(path(), "PRAGMA journal_mode"));
  {
    // The journal mode is stored in the file, but synchronous belongs to a connection, so it has
    // to be read on one opened by openChatDatabase; 2 is FULL.
    SAL::SmartPtr<SAL::Database> db = RCS::openChatDatabase(path().c_str(), "chathistory.db3", true);
    ASSERT_TRUE(db);
    int32_t synchronous = -1;
    ASSERT_TRUE(db->queryInt(synchronous, "PRAGMA synchronous"));
    EXPECT_EQ(2, synchronous);
    db->close();
  }
  struct stat st;
  ASSERT_EQ(0, stat(path().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  EXPECT_TRUE(store.deleteMessage(aString("sip:+15550002@rcs.test"), aString("id1")));
  // Deleting an id that matches no row still succeeds. Pasted into the SQL text, this id would
  // close its quote and the OR would remove every row; id0 and id2 remaining shows it is taken as
  // a plain value.
  EXPECT_TRUE(store.deleteMessage(aString(), aString("id' OR 1=1 --")));
  std::vector<ChatHistoryStore::MessageRow> rows;
  ASSERT_TRUE(store.loadMessages(rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_STREQ("id0", rows[0].messageId.c_str());
  EXPECT_STREQ("id2", rows[1].messageId.c_str());
  EXPECT_STREQ("Content-Type: text/plain\r\n\r\nmessage 2", rows[1].body.c_str());
}

// The child inserts 40 rows, deletes the 20 even ones and kills itself; the parent then opens the
// same file and must find exactly the odd ones. The child creates its store after the fork because
// an SQLite connection must not be carried across one.
TEST_F(ChatHistoryStoreTest, RowsSurviveKillOfTheWriter) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ChatHistoryStore store(aString(path().c_str()));
    for (int i = 0; i < 40; ++i)
      if (!store.insertMessage(row(i))) _exit(3);
    for (int i = 0; i < 40; i += 2)
      if (!store.deleteMessage(aString(), row(i).messageId)) _exit(4);
    // SIGKILL cannot be caught, so no destructor or database close runs and the next opener has to
    // recover the rows from what is already on disk.
    raise(SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // A failed insert or delete leaves through _exit with 3 or 4, which is no signal, so it stops
  // the test here with the status printed.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  ChatHistoryStore store(aString(path().c_str()));
  std::vector<ChatHistoryStore::MessageRow> rows;
  ASSERT_TRUE(store.loadMessages(rows));
  ASSERT_EQ(20u, rows.size());
  // Index 0 must hold id1 and index 19 id39, so order is checked as well as content.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ("id" + std::to_string(2 * i + 1), rows[i].messageId.c_str());
}

TEST_F(ChatHistoryStoreTest, NotificationsAreAFullCopyWithSchemaOne) {
  ChatHistoryStore store(aString(path().c_str()));
  std::vector<ChatHistoryStore::NotificationRow> none;
  EXPECT_FALSE(store.loadNotifications(none));  // no table yet
  std::vector<ChatHistoryStore::NotificationRow> rows;
  for (int i = 0; i < 300; ++i)
    rows.push_back({aString("sip:+15550002@rcs.test"), aString(("cpim " + std::to_string(i)).c_str()),
                    aString(i % 2 ? "\"<urn:gsma:imei:1>\"" : "")});
  ASSERT_TRUE(store.writeNotifications(rows));
  // The second write is shorter to show that it replaces the table: 256 rows must remain, where
  // appending would give 556 and updating in place 300.
  rows.resize(256);
  ASSERT_TRUE(store.writeNotifications(rows));
  EXPECT_EQ("256", pragma(path(), "select count(*) from notifications"));
  EXPECT_EQ("1", pragma(path(), "PRAGMA user_version"));
  std::vector<ChatHistoryStore::NotificationRow> back;
  ASSERT_TRUE(store.loadNotifications(back));
  ASSERT_EQ(256u, back.size());
  EXPECT_STREQ("cpim 255", back[255].cpim.c_str());
  EXPECT_STREQ("\"<urn:gsma:imei:1>\"", back[1].sipInstance.c_str());
}

// A file written before the table had its sip_instance column (schema 0):
// its notifications are read, with an empty instance, and the next write
// brings the table to schema one keeping them.
TEST_F(ChatHistoryStoreTest, NotificationsOfAFileBeforeSchemaOneAreRead) {
  {
    // Built with plain SQLite calls so that user_version stays at its default of 0 and the table
    // lacks the newer column.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path().c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TABLE notifications (uri TEXT, cpim TEXT);"
                                      "INSERT INTO notifications VALUES ('sip:+15550002@rcs.test', 'cpim 0');"
                                      "INSERT INTO notifications VALUES ('sip:+15550003@rcs.test', 'cpim ''1''');",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }
  ChatHistoryStore store(aString(path().c_str()));
  std::vector<ChatHistoryStore::NotificationRow> back;
  ASSERT_TRUE(store.loadNotifications(back));
  ASSERT_EQ(2u, back.size());
  EXPECT_STREQ("sip:+15550003@rcs.test", back[1].uri.c_str());
  EXPECT_STREQ("cpim '1'", back[1].cpim.c_str());
  EXPECT_TRUE(back[1].sipInstance.isEmpty());

  // Only the first row gets an instance; the second must come through the rewrite with its quoted
  // text unchanged.
  back[0].sipInstance = "\"<urn:gsma:imei:1>\"";
  ASSERT_TRUE(store.writeNotifications(back));
  EXPECT_EQ("1", pragma(path(), "PRAGMA user_version"));
  std::vector<ChatHistoryStore::NotificationRow> again;
  ASSERT_TRUE(store.loadNotifications(again));
  ASSERT_EQ(2u, again.size());
  EXPECT_STREQ("\"<urn:gsma:imei:1>\"", again[0].sipInstance.c_str());
  EXPECT_STREQ("cpim '1'", again[1].cpim.c_str());
}

TEST_F(ChatHistoryStoreTest, DamagedFileIsMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    bool truncate;
  } cases[] = {{"truncated", true}, {"random bytes", false}};
  for (const Case& c : cases) {
    // Each case starts from an empty directory, otherwise the copy moved aside in the first would
    // be counted in the second.
    std::filesystem::remove_all(m_dir.path());
    std::filesystem::create_directories(m_dir.path());
    {
      ChatHistoryStore store(aString(path().c_str()));
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.insertMessage(row(i)));
      SAL::SmartPtr<SAL::Database> db = RCS::openChatDatabase(path().c_str(), "chathistory.db3", true);
      ASSERT_TRUE(db);
      // Moves the rows from the write-ahead log into the main file and empties the log, so that
      // the damage below hits the data itself.
      db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
      db->close();
    }
    const auto size = std::filesystem::file_size(path());
    ASSERT_GT(size, 8192u) << c.name;
    if (c.truncate) {
      // The extra 123 bytes make the cut fall inside a page: a file of 16384 bytes would end at
      // 8315.
      std::filesystem::resize_file(path(), size / 2 + 123);
    } else {
      // The fixed seed gives the same bytes on each run.
      std::mt19937 random(11);
      std::ofstream out(path(), std::ios::binary | std::ios::trunc);
      for (int i = 0; i < 16384; ++i) out.put(char(random() & 0xff));
    }
    // Installed before the store is constructed, so the error is caught whether the damage shows
    // on opening or on loading.
    testsupport::LogCapture log(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
    ChatHistoryStore store(aString(path().c_str()));
    std::vector<ChatHistoryStore::MessageRow> rows;
    store.loadMessages(rows);
    EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "Database chathistory.db3 is damaged")) << c.name;
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
      copies += entry.path().filename().string().find("chathistory.db3.corrupt-") == 0;
    EXPECT_EQ(1, copies) << c.name;
    // The same store object must go on working on the replacement file, and the single row loaded
    // next shows that none of the 200 old ones came along.
    EXPECT_TRUE(store.insertMessage(row(7))) << c.name;
    ASSERT_TRUE(store.loadMessages(rows)) << c.name;
    ASSERT_EQ(1u, rows.size()) << c.name;
    EXPECT_STREQ("id7", rows[0].messageId.c_str());
  }
}

}  // namespace
