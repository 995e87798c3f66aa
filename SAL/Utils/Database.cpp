/*
 * Wraps SQLite connections and prepared statements. A DatabaseImpl opens its connection on demand,
 * runs printf-style SQL directly or prepares DbStatementImpl objects, and keeps a locked list of
 * those so that close() can finalize them before the connection goes. A statement is used in the
 * order bind, step, read columns, reset; once closed, its calls log an error and return a failure
 * value. SQLiteStatement is separate: it prepares on a connection the caller supplies, is not in
 * that list, and rewinds itself around each binding.
 */
#include "SAL/Utils/Database.h"

#include <sqlite3.h>

#include <cstring>

#include "SAL/Log/LogChannel.h"

namespace SAL {

namespace {

SAL_LOG_CHANNEL(getDbLog, "sal.database")
SAL_LOG_CHANNEL(getStatementLog, "sal.database.statement")
SAL_LOG_CHANNEL(getSqliteStatementLog, "sqlite.statement")

const char* safeText(const char* text) { return text ? text : "(null)"; }

// SQLite takes int lengths, so a text too long for one gives -1, which the bind methods report as
// SQLITE_TOOBIG. Null counts as length 0; callers test for it separately.
int textLength(const char* text) {
  const size_t length = text ? std::strlen(text) : 0;
  return length > 0x7FFFFFFF ? -1 : int(length);
}

}  // namespace

// ---- Database ----------------------------------------------------------------

SmartPtr<Database> Database::create(const char* path) {
  // Returns null when there is no path or the file cannot be opened, so a caller that gets an
  // object starts with an open connection.
  if (!path) return nullptr;
  SmartPtr<DatabaseImpl> database = adopt(new DatabaseImpl(path));
  if (!database->open()) return nullptr;
  return SmartPtr<Database>(database);
}

// Only stores the path. Opening is a separate step because it can fail and must report that.
DatabaseImpl::DatabaseImpl(const char* path) : m_path(path) {}

DatabaseImpl::~DatabaseImpl() {
  close();
}

// Does nothing when already open. The query and prepare methods call it first, so using the object
// after close() opens the file again.
bool DatabaseImpl::open() {
  if (m_pDb) return true;
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (result != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and it has to be closed; a
    // null one is harmless.
    sqlite3_close(db);
    logTimed(getDbLog, LOG_ERROR, "%s(): Could not open database at %s", "DatabaseImpl::open", m_path.c_str());
    return false;
  }
  m_pDb = db;
  // Encoding and auto-vacuum mode are fixed once a database has content, so on an existing file
  // these two normally change nothing.
  static const char* const kPragmas[] = {"PRAGMA ENCODING=\"UTF-8\"", "PRAGMA AUTO_VACUUM=1", "PRAGMA CACHE_SIZE=0"};
  for (const char* pragma : kPragmas) {
    char* error = nullptr;
    result = sqlite3_exec(m_pDb, pragma, nullptr, nullptr, &error);
    if (result != SQLITE_OK)
      logTimed(getDbLog, LOG_WARN, "%s(): ret:%d error:%s (sql:%s)", "DatabaseImpl::open", result, safeText(error),
               pragma);
    sqlite3_free(error);
  }
  return true;
}

void DatabaseImpl::close() {
  // Take the list first: closing a statement must not walk it again.
  List<DbStatementImpl*> statements;
  {
    MutexLock lock(m_statementsLock);
    // The swap leaves the list empty, and the statements are finalized outside the lock.
    statements.swap(m_statements);
  }
  // Calls finalizeStatement() and not close(), which would come back through forgetStatement().
  // The statement objects stay alive with their callers, but their methods now report "Statement
  // closed".
  for (DbStatementImpl* statement : statements) statement->finalizeStatement();
  if (!m_pDb) return;
  // close_v2 frees the connection once statements prepared elsewhere on it
  // (SQLiteStatement) are finalized, so a busy connection is never lost.
  const int result = sqlite3_close_v2(m_pDb);
  if (result != SQLITE_OK)
    logTimed(getDbLog, LOG_WARN, "%s(): close failed. ret:%d errcode:%d", "DatabaseImpl::close", result,
             sqlite3_errcode(m_pDb));
  m_pDb = nullptr;
}

// The timeout belongs to the current connection; after close() and a reopening it must be set
// again.
bool DatabaseImpl::setBusyTimeout(int milliseconds) {
  if (!open()) return false;
  return sqlite3_busy_timeout(m_pDb, milliseconds) == SQLITE_OK;
}

// Rows the SQL produces are discarded, as there is no callback.
bool DatabaseImpl::execute(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = vquery(nullptr, nullptr, format, args);
  va_end(args);
  return ok;
}

// The callback runs once per result row. A nonzero return from it makes SQLite stop with
// SQLITE_ABORT, so query() then returns false.
bool DatabaseImpl::query(DbRowCallback callback, void* arg, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = vquery(callback, arg, format, args);
  va_end(args);
  return ok;
}

// Shared by execute() and query(). The text may hold several statements separated by semicolons;
// they run in order until one fails, and outside a transaction the earlier ones keep their effect.
bool DatabaseImpl::vquery(DbRowCallback callback, void* arg, const char* format, va_list args) {
  if (!open()) {
    logTimed(getDbLog, LOG_WARN, "%s(): Database not open", "DatabaseImpl::vquery");
    return false;
  }
  if (!format) return false;
  // SQLite's own formatter, so %q and %Q are available for quoting: '%q' with the argument it's
  // gives 'it''s'. A plain %s inserts the text without any escaping.
  char* sql = sqlite3_vmprintf(format, args);
  if (!sql) return false;
  char* error = nullptr;
  const int result = sqlite3_exec(m_pDb, sql, callback, arg, &error);
  if (result != SQLITE_OK)
    logTimed(getDbLog, LOG_ERROR, "%s(): ret:%d error:%s (sql:%s)", "DatabaseImpl::vquery", result, safeText(error),
             sql);
  // Freed after the log call above, which still prints it. Both frees accept null.
  sqlite3_free(sql);
  sqlite3_free(error);
  return result == SQLITE_OK;
}

// Runs the first statement in the SQL and takes at most its first row. True means out was filled;
// with no row it is left as it was. The kind must match the type behind out, since that pointer is
// cast without a check.
bool DatabaseImpl::processOneRowV(RowKind kind, void* out, const char* format, va_list args) {
  if (!open() || !format) return false;
  char* sql = sqlite3_vmprintf(format, args);
  if (!sql) return false;
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(m_pDb, sql, -1, &statement, nullptr);
  if (result != SQLITE_OK) {
    logTimed(getDbLog, LOG_ERROR, "%s(): ret:%d (sql:%s)", "DatabaseImpl::processOneRowV", result, sql);
    sqlite3_finalize(statement);
    sqlite3_free(sql);
    return false;
  }
  bool filled = false;
  result = statement ? sqlite3_step(statement) : SQLITE_DONE;  // null for SQL of only comments
  // Having no row is an ordinary result: it returns false without a log entry, unlike a failed
  // step.
  if (result == SQLITE_ROW) {
    const int columns = sqlite3_column_count(statement);
    switch (kind) {
      case RowKind::Int:
        if (columns > 0) {
          *static_cast<int32_t*>(out) = sqlite3_column_int(statement, 0);
          filled = true;
        }
        break;
      case RowKind::Text:
        if (columns > 0) {
          // The text is fetched before the byte count, because fetching may convert the value and
          // change its length. Both must be used before the statement is finalized, which frees
          // the memory behind the pointer.
          const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
          static_cast<aString*>(out)->assign(text, sqlite3_column_bytes(statement, 0));
          filled = true;
        }
        break;
      case RowKind::Row: {
        auto* row = static_cast<Array<aString>*>(out);
        // The array is resized to the column count, so after success its size tells how many
        // columns the row had. If resizing fails, the result is false.
        if (row->setSize(columns)) {
          for (int i = 0; i < columns; ++i) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            (*row)[i].assign(text, sqlite3_column_bytes(statement, i));
          }
          filled = true;
        }
        break;
      }
    }
  } else if (result != SQLITE_DONE) {
    logTimed(getDbLog, LOG_WARN, "%s(): step failed. ret:%d", "DatabaseImpl::processOneRowV", result);
  }
  // Reached by each kind of result after a successful prepare, so neither the statement nor the
  // SQL leaks.
  sqlite3_finalize(statement);
  sqlite3_free(sql);
  return filled;
}

// Converts the first column to 32 bits. SQL NULL reads as 0 and still returns true, so false means
// no row or an error.
bool DatabaseImpl::queryInt(int32_t& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = processOneRowV(RowKind::Int, &out, format, args);
  va_end(args);
  return ok;
}

// The first column as text. A number is converted by SQLite, so 42 arrives as "42".
bool DatabaseImpl::queryText(aString& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = processOneRowV(RowKind::Text, &out, format, args);
  va_end(args);
  return ok;
}

// Every column of the first row, as text.
bool DatabaseImpl::queryRow(Array<aString>& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = processOneRowV(RowKind::Row, &out, format, args);
  va_end(args);
  return ok;
}

// Compiles the SQL as given, with no printf formatting; values are supplied through the bind
// methods. Text after the first statement is ignored.
SmartPtr<DbStatement> DatabaseImpl::prepare(const char* sql) {
  if (!open() || !sql) return nullptr;
  sqlite3_stmt* statement = nullptr;
  const int result = sqlite3_prepare_v2(m_pDb, sql, -1, &statement, nullptr);
  // SQL that is empty or only a comment prepares without an error but yields no statement, so it
  // is refused here as well.
  if (result != SQLITE_OK || !statement) {
    logTimed(getDbLog, LOG_WARN, "%s(): Failed to prepare the statement (error %d %s)", "DatabaseImpl::prepare",
             result, sqlite3_errmsg(m_pDb));
    sqlite3_finalize(statement);
    return nullptr;
  }
  SmartPtr<DbStatementImpl> handed = adopt(new DbStatementImpl(this, statement));
  {
    MutexLock lock(m_statementsLock);
    // The list stores a plain pointer and does not keep the statement alive. The statement
    // therefore has to take itself off the list, through forgetStatement(), before it goes away.
    m_statements.addTail(handed.get());
  }
  return SmartPtr<DbStatement>(handed);
}

// Rows changed by the latest INSERT, UPDATE or DELETE on this connection. It does not open a
// closed database.
int DatabaseImpl::changes() { return m_pDb ? sqlite3_changes(m_pDb) : 0; }

// The mutex is made on first request. m_lockCreation ensures that two threads asking at once get
// the same one. The methods here do not take it themselves, so holding it excludes only callers
// that also ask for it.
Mutex& DatabaseImpl::lock() {
  MutexLock guard(m_lockCreation);
  if (!m_pLock) m_pLock = std::make_unique<Mutex>();
  return *m_pLock;
}

void DatabaseImpl::forgetStatement(DbStatementImpl* statement) {
  MutexLock lock(m_statementsLock);
  // The statement may already be missing, because close() empties the list first; then nothing
  // happens.
  if (auto pos = m_statements.find(statement)) m_statements.removeAt(pos);
}

// ---- DbStatementImpl -------------------------------------------------------------

#define STATEMENT_OPEN_OR_FAIL(name, failure)                                             \
  do {                                                                                  \
    if (!m_pStmt) {                                                                     \
      logTimed(getStatementLog, LOG_ERROR, "%s(): Statement closed", name);             \
      return failure;                                                                   \
    }                                                                                   \
  } while (0)

// Takes over the prepared statement, which finalizeStatement() later frees.
DbStatementImpl::DbStatementImpl(DatabaseImpl* database, sqlite3_stmt* statement)
    : m_database(database), m_pStmt(statement) {}

DbStatementImpl::~DbStatementImpl() { close(); }

// Frees the SQLite statement without touching the database's list, which is why
// DatabaseImpl::close() can call it while walking its own copy. Later calls do nothing.
void DbStatementImpl::finalizeStatement() {
  if (!m_pStmt) return;
  sqlite3_finalize(m_pStmt);  // always frees the statement, whatever it reports
  m_pStmt = nullptr;
}

// Finalizes and then leaves the database's list. If the database was closed first, m_pStmt is
// already null and the list is not touched, so closing twice or in either order works.
void DbStatementImpl::close() {
  if (!m_pStmt) return;
  finalizeStatement();
  if (m_database) m_database->forgetStatement(this);
}

// Turns a SQLite result into true or false and logs a failure under the caller's name. The message
// text comes from the connection, reached through the statement, so the statement must still be
// open.
bool DbStatementImpl::bindResult(int result, const char* operation) {
  if (result == SQLITE_OK) return true;
  logTimed(getStatementLog, LOG_ERROR, "%s(): Failed to bind text (error %d %s)", operation, result,
           sqlite3_errmsg(sqlite3_db_handle(m_pStmt)));
  return false;
}

// SQLite numbers parameters from 1 and answers 0 for an unknown name. The name includes its prefix
// character, as in ":id".
bool DbStatementImpl::namedIndex(const char* name, const char* operation, int& index) {
  index = name ? sqlite3_bind_parameter_index(m_pStmt, name) : 0;
  if (index > 0) return true;
  logTimed(getStatementLog, LOG_ERROR, "%s(): No parameter named %s", operation, safeText(name));
  return false;
}

bool DbStatementImpl::bindText(int index, const char* text) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindText", false);
  // Null text binds SQL NULL, which differs from an empty string.
  if (!text) return bindResult(sqlite3_bind_null(m_pStmt, index), "DbStatementImpl::bindText");
  const int length = textLength(text);
  if (length < 0) return bindResult(SQLITE_TOOBIG, "DbStatementImpl::bindText");
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller may free or change
  // its buffer afterwards.
  return bindResult(sqlite3_bind_text(m_pStmt, index, text, length, SQLITE_TRANSIENT), "DbStatementImpl::bindText");
}

bool DbStatementImpl::bindText(int index, const aString& text) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindText", false);
  // Uses the string's own length, so no strlen and no limit check is needed.
  return bindResult(sqlite3_bind_text(m_pStmt, index, text.c_str(), text.getLength(), SQLITE_TRANSIENT),
                    "DbStatementImpl::bindText");
}

// Bound as 64 bits, so 32-bit callers widen without loss.
bool DbStatementImpl::bindInt(int index, int64_t value) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindInt", false);
  return bindResult(sqlite3_bind_int64(m_pStmt, index, sqlite3_int64(value)), "DbStatementImpl::bindInt");
}

bool DbStatementImpl::bindDouble(int index, double value) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindDouble", false);
  return bindResult(sqlite3_bind_double(m_pStmt, index, value), "DbStatementImpl::bindDouble");
}

bool DbStatementImpl::bindBlob(int index, const void* data, int length) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindBlob", false);
  // A negative length, or a length without data, is refused here and reported as SQLITE_MISUSE
  // instead of being passed to SQLite.
  if (length < 0 || (!data && length > 0)) return bindResult(SQLITE_MISUSE, "DbStatementImpl::bindBlob");
  // A zero-length blob is still a blob, not NULL.
  if (length == 0) return bindResult(sqlite3_bind_zeroblob(m_pStmt, index, 0), "DbStatementImpl::bindBlob");
  return bindResult(sqlite3_bind_blob(m_pStmt, index, data, length, SQLITE_TRANSIENT), "DbStatementImpl::bindBlob");
}

bool DbStatementImpl::bindNull(int index) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindNull", false);
  return bindResult(sqlite3_bind_null(m_pStmt, index), "DbStatementImpl::bindNull");
}

// The named forms look up the index and hand over to the indexed form, so null handling and
// copying are the same. An unknown name is logged and nothing is bound.
bool DbStatementImpl::bindText(const char* name, const char* text) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindText", false);
  int index;
  return namedIndex(name, "DbStatementImpl::bindText", index) && bindText(index, text);
}

bool DbStatementImpl::bindText(const char* name, const aString& text) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindText", false);
  int index;
  return namedIndex(name, "DbStatementImpl::bindText", index) && bindText(index, text);
}

bool DbStatementImpl::bindInt(const char* name, int64_t value) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindInt", false);
  int index;
  return namedIndex(name, "DbStatementImpl::bindInt", index) && bindInt(index, value);
}

bool DbStatementImpl::bindDouble(const char* name, double value) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindDouble", false);
  int index;
  return namedIndex(name, "DbStatementImpl::bindDouble", index) && bindDouble(index, value);
}

// The length rules of the indexed bindBlob apply here too.
bool DbStatementImpl::bindBlob(const char* name, const void* data, int length) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindBlob", false);
  int index;
  return namedIndex(name, "DbStatementImpl::bindBlob", index) && bindBlob(index, data, length);
}

bool DbStatementImpl::bindNull(const char* name) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::bindNull", false);
  int index;
  return namedIndex(name, "DbStatementImpl::bindNull", index) && bindNull(index);
}

// Returns 0 for an unknown name, without the log entry that the named bind methods make. A caller
// can use it to test whether a parameter exists, or to keep the index for repeated binding.
int DbStatementImpl::parameterIndex(const char* name) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::parameterIndex", 0);
  return name ? sqlite3_bind_parameter_index(m_pStmt, name) : 0;
}

// Sets the parameters back to NULL. reset() does not do this: bound values survive it and are used
// by the next run.
bool DbStatementImpl::clearBindings() {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::clearBindings", false);
  return sqlite3_clear_bindings(m_pStmt) == SQLITE_OK;
}

// For statements that return no rows. On success it also rewinds, so new values can be bound and
// exec() called again at once. A statement that yields a row counts as failed here; use step() for
// queries. After a failure call reset() before binding again.
bool DbStatementImpl::exec() {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::exec", false);
  const int result = sqlite3_step(m_pStmt);
  if (result == SQLITE_DONE || result == SQLITE_OK) {
    sqlite3_reset(m_pStmt);
    return true;
  }
  logTimed(getStatementLog, LOG_ERROR, "%s(): Failed to step (error %d %s)", "DbStatementImpl::exec", result,
           sqlite3_errmsg(sqlite3_db_handle(m_pStmt)));
  return false;
}

// Moves to the next row. Column values can be read after DB_STEP_ROW, until the next step, reset
// or close. Unlike exec(), it does not rewind at the end, so call reset() before binding new
// values.
DbStepResult DbStatementImpl::step() {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::step", DB_STEP_ERROR);
  const int result = sqlite3_step(m_pStmt);
  if (result == SQLITE_ROW) return DB_STEP_ROW;
  if (result == SQLITE_DONE) return DB_STEP_DONE;
  logTimed(getStatementLog, LOG_ERROR, "%s(): Failed to step (error %d %s)", "DbStatementImpl::step", result,
           sqlite3_errmsg(sqlite3_db_handle(m_pStmt)));
  return DB_STEP_ERROR;
}

// SQLite returns the error of the preceding step here, so false can mean that the last run failed,
// although the statement has been rewound.
bool DbStatementImpl::reset() {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::reset", false);
  const int result = sqlite3_reset(m_pStmt);
  if (result == SQLITE_OK) return true;
  logTimed(getStatementLog, LOG_ERROR, "%s(): Failed to reset (error %d %s)", "DbStatementImpl::reset", result,
           sqlite3_errmsg(sqlite3_db_handle(m_pStmt)));
  return false;
}

// Counts the columns of the current row, so it is 0 before the first step and after the last row.
int DbStatementImpl::columnCount() {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnCount", 0);
  return sqlite3_data_count(m_pStmt);
}

DbColumnType DbStatementImpl::columnType(int column) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnType", DB_NULL);
  // The cast relies on DbColumnType using the same numbers as SQLite's type codes. Ask for the
  // type before reading the value, since a converting read may change it.
  return DbColumnType(sqlite3_column_type(m_pStmt, column));
}

bool DbStatementImpl::columnIsNull(int column) {
  // A closed statement reads as NULL, in line with columnType().
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnIsNull", true);
  return sqlite3_column_type(m_pStmt, column) == SQLITE_NULL;
}

// A larger stored integer loses its upper bits here; columnInt64() reads it whole. NULL gives 0,
// so use columnIsNull() where the difference matters.
int32_t DbStatementImpl::columnInt(int column) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnInt", 0);
  return sqlite3_column_int(m_pStmt, column);
}

int64_t DbStatementImpl::columnInt64(int column) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnInt64", 0);
  return sqlite3_column_int64(m_pStmt, column);
}

double DbStatementImpl::columnDouble(int column) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnDouble", 0.0);
  return sqlite3_column_double(m_pStmt, column);
}

aString DbStatementImpl::columnText(int column) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnText", aString());
  // Text first, then the byte count: the count refers to the converted UTF-8 text only after this
  // call.
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, column));
  return aString(text, sqlite3_column_bytes(m_pStmt, column));
}

const void* DbStatementImpl::columnBlob(int column, int* length) {
  // Cleared before the check for a closed statement, so the caller never sees an old length next
  // to a null result.
  if (length) *length = 0;
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnBlob", nullptr);
  // The memory belongs to SQLite and is valid until the next step, reset or close, or until the
  // column is converted to another type. An empty blob gives null with length 0, just as NULL
  // does.
  const void* data = sqlite3_column_blob(m_pStmt, column);
  if (length) *length = sqlite3_column_bytes(m_pStmt, column);
  return data;
}

aString DbStatementImpl::columnName(int column) {
  STATEMENT_OPEN_OR_FAIL("DbStatementImpl::columnName", aString());
  // Names come from the prepared statement, so no row is needed.
  return aString(sqlite3_column_name(m_pStmt, column));
}

#undef STATEMENT_OPEN_OR_FAIL

// ---- SQLiteStatement -------------------------------------------------------------

#define SQLITE_STATEMENT_OR_FAIL(name, failure)                                         \
  do {                                                                                \
    if (!m_pStmt) {                                                                   \
      logTimed(getSqliteStatementLog, LOG_WARN, "%s(): Statement is null", name);     \
      return failure;                                                                 \
    }                                                                                 \
  } while (0)

// The connection stays the caller's; this object owns just the statement. The constructor cannot
// return a failure: it leaves m_pStmt null, and the methods then log a warning and return their
// failure value.
SQLiteStatement::SQLiteStatement(const char* sql, sqlite3* connection) : m_pStmt(nullptr) {
  if (!connection) {
    logTimed(getSqliteStatementLog, LOG_WARN, "%s(): Connection is not set", "SAL::SQLiteStatement::SQLiteStatement");
    return;
  }
  // The current prepare form: a statement re-prepares itself after a schema
  // change instead of failing with SQLITE_SCHEMA.
  const int result = sqlite3_prepare_v2(connection, sql ? sql : "", -1, &m_pStmt, nullptr);
  if (result != SQLITE_OK) {
    logTimed(getSqliteStatementLog, LOG_WARN, "%s: failed err %d on: %s", "SAL::SQLiteStatement::SQLiteStatement",
             result, safeText(sql));
    sqlite3_finalize(m_pStmt);
    m_pStmt = nullptr;
  }
}

// Releases the statement if finalize() was not called earlier.
SQLiteStatement::~SQLiteStatement() { finalize(); }

// Binding rewinds the statement, so the current row is lost; read its columns first. Values bound
// to other parameters stay.
bool SQLiteStatement::bindText(int index, const char* text) {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::bindText", false);
  // Rewound first: SQLite refuses a binding while the statement is running.
  sqlite3_reset(m_pStmt);
  const int length = textLength(text);
  // Three cases: usable text is bound as a copy, text too long for an int length gives
  // SQLITE_TOOBIG without calling bind, and null binds SQL NULL.
  const int result = text && length >= 0 ? sqlite3_bind_text(m_pStmt, index, text, length, SQLITE_TRANSIENT)
                                         : (text ? SQLITE_TOOBIG : sqlite3_bind_null(m_pStmt, index));
  sqlite3_reset(m_pStmt);
  if (result != SQLITE_OK) {
    logTimed(getSqliteStatementLog, LOG_WARN, "%s: bind failed with err %d", "SAL::SQLiteStatement::bindText", result);
    return false;
  }
  return true;
}

bool SQLiteStatement::bindInt(int index, int64_t value) {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::bindInt", false);
  // As in bindText, a statement still on a row must be rewound before SQLite accepts a binding.
  sqlite3_reset(m_pStmt);
  const int result = sqlite3_bind_int64(m_pStmt, index, sqlite3_int64(value));
  sqlite3_reset(m_pStmt);
  if (result != SQLITE_OK) {
    logTimed(getSqliteStatementLog, LOG_WARN, "%s: bind failed with err %d", "SAL::SQLiteStatement::bindInt", result);
    return false;
  }
  return true;
}

// Follows the same rewind and bind sequence as the other two bind methods.
bool SQLiteStatement::bindNull(int index) {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::bindNull", false);
  sqlite3_reset(m_pStmt);
  const int result = sqlite3_bind_null(m_pStmt, index);
  sqlite3_reset(m_pStmt);
  if (result != SQLITE_OK) {
    logTimed(getSqliteStatementLog, LOG_WARN, "%s: bind failed with err %d", "SAL::SQLiteStatement::bindNull", result);
    return false;
  }
  return true;
}

// Being finished without a row is success only when rowRequired is false. An INSERT therefore uses
// step(false), while step(true) answers whether there is a row to read.
bool SQLiteStatement::step(bool rowRequired) {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::step", false);
  const int result = sqlite3_step(m_pStmt);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return !rowRequired;
  logTimed(getSqliteStatementLog, LOG_WARN, "%s: reset failed with err %d", "SAL::SQLiteStatement::step", result);
  return false;
}

// Can return false because of an error in the preceding step, which SQLite repeats here.
bool SQLiteStatement::reset() {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::reset", false);
  const int result = sqlite3_reset(m_pStmt);
  if (result != SQLITE_OK) {
    logTimed(getSqliteStatementLog, LOG_WARN, "%s: reset failed with err %d", "SAL::SQLiteStatement::reset", result);
    return false;
  }
  return true;
}

// Runs the statement again from the start with its present bindings and is true only if a first
// row is ready. If reset() reports an earlier error, the step is not made.
bool SQLiteStatement::resetAndStep() {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::resetAndStep", false);
  return reset() && step(true);
}

bool SQLiteStatement::finalize() {
  // A second call, or one after a failed prepare, returns false without a log entry.
  if (!m_pStmt) return false;
  const int result = sqlite3_finalize(m_pStmt);
  // Finalizing frees the statement even when it reports the last error:
  // forget it in every case, so that it is never finalized twice.
  m_pStmt = nullptr;
  return result == SQLITE_OK;
}

int SQLiteStatement::columnCount() {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::columnCount", 0);
  // Nonzero only while a row is current.
  return sqlite3_data_count(m_pStmt);
}

// Keeps the low 32 bits of a larger value; columnInt64() avoids that.
int32_t SQLiteStatement::columnInt(int column) {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::columnInt", 0);
  return sqlite3_column_int(m_pStmt, column);
}

int64_t SQLiteStatement::columnInt64(int column) {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::columnInt64", 0);
  return sqlite3_column_int64(m_pStmt, column);
}

// As in DbStatementImpl, the text is read before its length, because the read may convert the
// value.
aString SQLiteStatement::columnText(int column) {
  SQLITE_STATEMENT_OR_FAIL("SAL::SQLiteStatement::columnText", aString());
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, column));
  return aString(text, sqlite3_column_bytes(m_pStmt, column));
}

#undef SQLITE_STATEMENT_OR_FAIL

}  // namespace SAL
