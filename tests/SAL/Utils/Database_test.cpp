#include "SAL/Utils/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"

using namespace SAL;

namespace {

// Opens the channel to debug and collects its lines while it lives.
struct ChannelCapture : testsupport::LogCapture {
  explicit ChannelCapture(const char* channel) : LogCapture(channel, LOG_DEBUG) {}
};

// A private folder for one test, removed at the end.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rcse-db-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string path(const char* name) const { return m_dir + "/" + name; }

  std::string m_dir;
};

// Runs the sqlite3 command-line tool (no shell) on the file and answers what
// it printed; the exit status must be 0.
std::string sqliteCli(const std::string& file, const std::string& sql) {
  std::string out;
  if (testsupport::runProgram({"sqlite3", "-batch", "-noheader", "-separator", "|", file, sql}, &out) != 0)
    out += "<exit failed>";
  return out;
}

int countRows(void* arg, int, char**, char**) {
  ++*static_cast<int*>(arg);
  return 0;
}

}  // namespace

TEST_F(DatabaseTest, OpensWithThePragmasAndTheFileReadsBackInTheCommandLineTool) {
  const std::string file = path("main.db");
  auto db = Database::create(file.c_str());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->isOpen());
  EXPECT_EQ(db->getPath(), file.c_str());

  int32_t value = -1;
  ASSERT_TRUE(db->queryInt(value, "PRAGMA auto_vacuum"));
  EXPECT_EQ(value, 1);
  aString encoding;
  ASSERT_TRUE(db->queryText(encoding, "PRAGMA encoding"));
  EXPECT_EQ(encoding, "UTF-8");

  // What the record stores set on their own files.
  ASSERT_TRUE(db->execute("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(db->execute("PRAGMA user_version=%d", 7));
  ASSERT_TRUE(db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"));
  ASSERT_TRUE(db->execute("INSERT INTO t(name) VALUES(%Q)", "O'Brien"));
  EXPECT_EQ(db->changes(), 1);
  ASSERT_TRUE(db->queryInt(value, "PRAGMA user_version"));
  EXPECT_EQ(value, 7);

  // Read by another process while the connection is open (WAL mode).
  EXPECT_EQ(sqliteCli(file, "PRAGMA journal_mode; PRAGMA user_version; PRAGMA auto_vacuum; SELECT name FROM t;"),
            "wal\n7\n1\nO'Brien\n");
  db->close();
  EXPECT_FALSE(db->isOpen());
  EXPECT_EQ(db->changes(), 0);
  EXPECT_EQ(sqliteCli(file, "SELECT count(*) FROM t;"), "1\n");
}

TEST_F(DatabaseTest, BoundStatementsStoreOutsideTextVerbatim) {
  const std::string file = path("bound.db");
  auto db = Database::create(file.c_str());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE msg(id INTEGER, name TEXT, size INTEGER, ratio REAL, data BLOB, note TEXT)"));

  auto insert = db->prepare("INSERT INTO msg VALUES(?1, ?2, :size, :ratio, :data, :note)");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->parameterIndex(":size"), 3);
  EXPECT_EQ(insert->parameterIndex(":missing"), 0);

  // Text that would change the SQL if it were pasted into it.
  const char* hostile = "x'); DROP TABLE msg; --";
  const unsigned char blob[] = {0x00, 0x01, 0xFF, 0x00, 0x7F};
  EXPECT_TRUE(insert->bindInt(1, 1));
  EXPECT_TRUE(insert->bindText(2, hostile));
  EXPECT_TRUE(insert->bindInt(":size", int64_t(1) << 40));
  EXPECT_TRUE(insert->bindDouble(":ratio", 0.25));
  EXPECT_TRUE(insert->bindBlob(":data", blob, sizeof blob));
  EXPECT_TRUE(insert->bindText(":note", aString("h\xC3\xA9llo")));
  EXPECT_TRUE(insert->exec());
  EXPECT_EQ(db->changes(), 1);

  // exec resets the statement: run it again with other values; cleared
  // bindings are NULL.
  EXPECT_TRUE(insert->clearBindings());
  EXPECT_TRUE(insert->bindInt(1, 2));
  EXPECT_TRUE(insert->bindText(2, aString("it's \"quoted\"")));
  EXPECT_TRUE(insert->bindNull(":note"));
  EXPECT_TRUE(insert->bindBlob(":data", nullptr, 0));
  EXPECT_TRUE(insert->exec());

  // A name that does not exist, and an index out of range, fail.
  EXPECT_FALSE(insert->bindInt(":nope", 1));
  EXPECT_FALSE(insert->bindInt(99, 1));

  auto select = db->prepare("SELECT id, name, size, ratio, data, note FROM msg WHERE id >= ? ORDER BY id");
  ASSERT_TRUE(select);
  EXPECT_TRUE(select->bindInt(1, 1));
  ASSERT_EQ(select->step(), DB_STEP_ROW);
  EXPECT_EQ(select->columnCount(), 6);
  EXPECT_EQ(select->columnName(1), "name");
  EXPECT_EQ(select->columnInt(0), 1);
  EXPECT_EQ(select->columnText(1), hostile);
  EXPECT_EQ(select->columnInt64(2), int64_t(1) << 40);
  EXPECT_DOUBLE_EQ(select->columnDouble(3), 0.25);
  int length = -1;
  const void* data = select->columnBlob(4, &length);
  ASSERT_EQ(length, int(sizeof blob));
  EXPECT_EQ(std::memcmp(data, blob, sizeof blob), 0);
  EXPECT_EQ(select->columnType(4), DB_BLOB);
  EXPECT_EQ(select->columnText(5), "h\xC3\xA9llo");
  ASSERT_EQ(select->step(), DB_STEP_ROW);
  EXPECT_EQ(select->columnText(1), "it's \"quoted\"");
  EXPECT_TRUE(select->columnIsNull(2));
  EXPECT_TRUE(select->columnIsNull(5));
  EXPECT_EQ(select->columnType(4), DB_BLOB);  // empty blob, not NULL
  EXPECT_EQ(select->step(), DB_STEP_DONE);
  // Reset rewinds with the bindings kept.
  EXPECT_TRUE(select->reset());
  EXPECT_EQ(select->step(), DB_STEP_ROW);
  EXPECT_EQ(select->columnInt(0), 1);

  EXPECT_EQ(sqliteCli(file, "SELECT id, name, hex(data), typeof(size), typeof(note) FROM msg ORDER BY id;"),
            "1|x'); DROP TABLE msg; --|0001FF007F|integer|text\n2|it's \"quoted\"||null|null\n");
}

TEST_F(DatabaseTest, QuotedFormattingAndSingleRowQueries) {
  auto db = Database::create(path("q.db").c_str());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE c(uri TEXT, n INTEGER)"));
  ASSERT_TRUE(db->execute("INSERT INTO c VALUES(%Q, %d)", "sip:a'b@x", 5));
  ASSERT_TRUE(db->execute("INSERT INTO c VALUES('%q', %d)", "tel:+1'; DELETE FROM c; --", 6));
  ASSERT_TRUE(db->execute("INSERT INTO c VALUES(%Q, NULL)", static_cast<const char*>(nullptr)));

  int32_t n = 0;
  ASSERT_TRUE(db->queryInt(n, "SELECT count(*) FROM c"));
  EXPECT_EQ(n, 3);
  aString uri;
  ASSERT_TRUE(db->queryText(uri, "SELECT uri FROM c WHERE n = %d", 6));
  EXPECT_EQ(uri, "tel:+1'; DELETE FROM c; --");
  Array<aString> row;
  ASSERT_TRUE(db->queryRow(row, "SELECT uri, n, 'x' FROM c WHERE uri = %Q", "sip:a'b@x"));
  ASSERT_EQ(row.size(), 3);
  EXPECT_EQ(row[0], "sip:a'b@x");
  EXPECT_EQ(row[1], "5");
  EXPECT_EQ(row[2], "x");

  int rows = 0;
  EXPECT_TRUE(db->query(countRows, &rows, "SELECT * FROM c WHERE n > %d", 0));
  EXPECT_EQ(rows, 2);

  // An empty result leaves the output unchanged.
  n = 42;
  EXPECT_FALSE(db->queryInt(n, "SELECT n FROM c WHERE n = %d", 1000));
  EXPECT_EQ(n, 42);
  uri = "kept";
  EXPECT_FALSE(db->queryText(uri, "SELECT uri FROM c WHERE 0"));
  EXPECT_EQ(uri, "kept");
  EXPECT_FALSE(db->queryRow(row, "SELECT uri FROM c WHERE 0"));
  EXPECT_EQ(row.size(), 3);

  // SQL errors are logged and answered false.
  ChannelCapture capture("sal.database");
  EXPECT_FALSE(db->execute("INSERT INTO nowhere VALUES(1)"));
  EXPECT_TRUE(capture.appender->contains(LOG_ERROR, "DatabaseImpl::vquery(): ret:1 error:no such table: nowhere"));
  EXPECT_FALSE(db->queryInt(n, "SELECT broken FROM"));
  EXPECT_TRUE(capture.appender->contains(LOG_ERROR, "DatabaseImpl::processOneRowV(): ret:1 (sql:SELECT broken FROM)"));
  EXPECT_FALSE(db->prepare("SELEKT 1"));
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "DatabaseImpl::prepare(): Failed to prepare the statement (error 1"));
}

TEST_F(DatabaseTest, OpenFailuresReopeningAndClosingStatements) {
  {
    ChannelCapture capture("sal.database");
    const std::string missing = path("no/such/folder/x.db");
    EXPECT_FALSE(Database::create(missing.c_str()));
    EXPECT_TRUE(capture.appender->contains(LOG_ERROR, ("DatabaseImpl::open(): Could not open database at " + missing).c_str()));
    EXPECT_FALSE(Database::create(nullptr));
  }

  auto db = Database::create(path("r.db").c_str());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t(v)"));
  auto statement = db->prepare("INSERT INTO t VALUES(1)");
  ASSERT_TRUE(statement);

  // Closing the database finalizes the statements it handed out.
  db->close();
  EXPECT_FALSE(statement->isOpen());
  {
    ChannelCapture capture("sal.database.statement");
    EXPECT_FALSE(statement->exec());
    EXPECT_FALSE(statement->bindInt(1, 1));
    EXPECT_FALSE(statement->reset());
    EXPECT_EQ(statement->step(), DB_STEP_ERROR);
    EXPECT_TRUE(capture.appender->contains(LOG_ERROR, "DbStatementImpl::exec(): Statement closed"));
    EXPECT_TRUE(capture.appender->contains(LOG_ERROR, "DbStatementImpl::bindInt(): Statement closed"));
  }

  // A query reopens the file.
  int32_t n = -1;
  EXPECT_TRUE(db->queryInt(n, "SELECT count(*) FROM t"));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(db->isOpen());
  EXPECT_TRUE(db->setBusyTimeout(100));

  // exec of a statement that returns a row fails and leaves it as it is.
  {
    ChannelCapture capture("sal.database.statement");
    auto select = db->prepare("SELECT 1");
    ASSERT_TRUE(select);
    EXPECT_FALSE(select->exec());
    EXPECT_TRUE(capture.appender->contains(LOG_ERROR, "DbStatementImpl::exec(): Failed to step (error 100"));
    EXPECT_EQ(select->columnInt(0), 1);  // still on the row
    select->close();
    select->close();  // harmless
  }

  // A statement keeps its database alive after the caller let go of it.
  auto last = db->prepare("INSERT INTO t VALUES(2)");
  ASSERT_TRUE(last);
  db = nullptr;
  EXPECT_TRUE(last->exec());
  last = nullptr;  // finalizes, then the database closes with it

  // The lock is made once.
  auto again = Database::create(path("r.db").c_str());
  ASSERT_TRUE(again);
  Mutex* lock = &again->lock();
  EXPECT_EQ(lock, &again->lock());
  MutexLock held(again->lock());
  EXPECT_TRUE(again->queryInt(n, "SELECT count(*) FROM t"));
  EXPECT_EQ(n, 1);
}

TEST_F(DatabaseTest, LightStatementStepsBindsAndFinalizes) {
  auto db = Database::create(path("s.db").c_str());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t(name TEXT); INSERT INTO t VALUES('a'); INSERT INTO t VALUES('b')"));

  ChannelCapture capture("sqlite.statement");
  {
    SQLiteStatement select("SELECT name FROM t WHERE name >= ? ORDER BY name", db->connection());
    ASSERT_TRUE(select.isValid());
    EXPECT_TRUE(select.bindText(1, "a"));
    EXPECT_TRUE(select.step(true));
    EXPECT_EQ(select.columnText(0), "a");
    EXPECT_TRUE(select.step(true));
    EXPECT_EQ(select.columnText(0), "b");
    const size_t before = capture.appender->count();
    // At the end: true when no row is required, false (without a log) when one is.
    EXPECT_TRUE(select.step(false));
    EXPECT_TRUE(select.resetAndStep());
    EXPECT_EQ(select.columnText(0), "a");
    EXPECT_TRUE(select.step(true));
    EXPECT_FALSE(select.step(true));
    EXPECT_EQ(capture.appender->count(), before);
    // Binding resets the statement.
    EXPECT_TRUE(select.bindText(1, "b"));
    EXPECT_TRUE(select.step(true));
    EXPECT_EQ(select.columnText(0), "b");
    EXPECT_TRUE(select.finalize());
    EXPECT_TRUE(select.isNull());
    EXPECT_FALSE(select.finalize());  // never twice
    EXPECT_FALSE(select.step(false));
    EXPECT_TRUE(capture.appender->contains(LOG_WARN, "SAL::SQLiteStatement::step(): Statement is null"));
  }

  SQLiteStatement none("SELECT 1", nullptr);
  EXPECT_TRUE(none.isNull());
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "SAL::SQLiteStatement::SQLiteStatement(): Connection is not set"));
  SQLiteStatement bad("SELEKT", db->connection());
  EXPECT_TRUE(bad.isNull());
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "SAL::SQLiteStatement::SQLiteStatement: failed err 1 on: SELEKT"));
  EXPECT_FALSE(bad.bindText(1, "x"));

  // A statement whose last step failed reports it at finalize, and is
  // forgotten all the same.
  {
    SQLiteStatement failing("INSERT INTO t VALUES(abs(-9223372036854775807 - 1))", db->connection());
    ASSERT_TRUE(failing.isValid());
    EXPECT_FALSE(failing.step(false));
    EXPECT_TRUE(capture.appender->contains(LOG_WARN, "SAL::SQLiteStatement::step: reset failed with err 1"));
    EXPECT_FALSE(failing.finalize());
    EXPECT_TRUE(failing.isNull());
  }  // the destructor finalizes nothing more (ASan would see a double free)

  // A statement left on the connection when the database closes does not
  // lose the connection; it is freed when the statement is.
  SQLiteStatement pending("SELECT name FROM t", db->connection());
  ASSERT_TRUE(pending.step(true));
  db->close();
  EXPECT_EQ(pending.columnText(0), "a");
}
