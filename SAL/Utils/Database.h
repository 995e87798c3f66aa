#pragma once
// The database wrapper over SQLite: a reference-counted database object that
// opens one file, runs SQL, reads single rows and hands out prepared
// statements; and SQLiteStatement, a light statement holder that works
// directly on an SQLite connection.
//
// SQL built from outside text never goes through "%s": bind it to a prepared
// statement (bindText, bindInt, ...) or quote it with SQLite's own "%q"/"%Q"
// in the formatting operations (execute, query, queryInt, ...), whose format
// is SQLite's (sqlite3_vmprintf) and not printf's.
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace SAL {

class Database;

// The row callback of query/vquery (the same shape as SQLite's exec callback):
// column count, the column texts (null for NULL) and the column names; a
// non-zero answer stops the query.
typedef int (*DbRowCallback)(void* arg, int columnCount, char** values, char** names);

// Column types as SQLite reports them.
enum DbColumnType : int {
  DB_INTEGER = 1,
  DB_FLOAT = 2,
  DB_TEXT = 3,
  DB_BLOB = 4,
  DB_NULL = 5,
};

// Results of DbStatement::step.
enum DbStepResult : int {
  DB_STEP_ERROR = -1,  // failure, logged
  DB_STEP_DONE = 0,    // no more rows
  DB_STEP_ROW = 1,     // a row is ready for the column readers
};

// A prepared statement handed out by a Database. Indexes are SQLite's, from 1
// for parameters and from 0 for result columns. Named parameters include their
// prefix (":id", "@id", "$id").
class DbStatement : public virtual RefCounter {
 public:
  // ---- binding: true on success; the texts and blobs are copied ----------
  virtual bool bindText(int index, const char* text) = 0;
  virtual bool bindText(int index, const aString& text) = 0;
  virtual bool bindInt(int index, int64_t value) = 0;
  virtual bool bindDouble(int index, double value) = 0;
  virtual bool bindBlob(int index, const void* data, int length) = 0;
  virtual bool bindNull(int index) = 0;
  virtual bool bindText(const char* name, const char* text) = 0;
  virtual bool bindText(const char* name, const aString& text) = 0;
  virtual bool bindInt(const char* name, int64_t value) = 0;
  virtual bool bindDouble(const char* name, double value) = 0;
  virtual bool bindBlob(const char* name, const void* data, int length) = 0;
  virtual bool bindNull(const char* name) = 0;
  // Index of a named parameter, 0 when there is none of that name.
  virtual int parameterIndex(const char* name) = 0;
  // Sets every parameter back to NULL.
  virtual bool clearBindings() = 0;

  // ---- running -----------------------------------------------------------
  // Runs SQL that returns no rows: true when it completed (the statement is
  // then reset for the next run); a returned row is an error.
  virtual bool exec() = 0;
  // Steps once through a query: a row, the end, or an error.
  virtual DbStepResult step() = 0;
  // Rewinds the statement; the bindings stay.
  virtual bool reset() = 0;
  // Finalizes the statement; later operations fail with "Statement closed".
  virtual void close() = 0;
  virtual bool isOpen() const = 0;

  // ---- column readers of the current row (after step gave a row) ---------
  virtual int columnCount() = 0;
  virtual DbColumnType columnType(int column) = 0;
  virtual bool columnIsNull(int column) = 0;
  virtual int32_t columnInt(int column) = 0;
  virtual int64_t columnInt64(int column) = 0;
  virtual double columnDouble(int column) = 0;
  // The text with its byte length; empty for NULL.
  virtual aString columnText(int column) = 0;
  // The blob's bytes (valid until the next step, reset or close) and length.
  virtual const void* columnBlob(int column, int* length) = 0;
  virtual aString columnName(int column) = 0;
};

// A database file opened through SQLite.
class Database : public virtual RefCounter {
 public:
  // A new database opened on the UTF-8 path; null when the path is null or
  // the open fails (the failure is logged).
  static SmartPtr<Database> create(const char* path);

  // Opens the file (read-write, created when missing) and sets the pragmas
  // ENCODING "UTF-8", AUTO_VACUUM 1 and CACHE_SIZE 0; true when open.
  virtual bool open() = 0;
  // Closes every statement handed out, then the connection.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual bool setBusyTimeout(int milliseconds) = 0;
  // SQL built by sqlite3_vmprintf from the format; true when it ran.
  virtual bool execute(const char* format, ...) = 0;
  virtual bool query(DbRowCallback callback, void* arg, const char* format, ...) = 0;
  virtual bool vquery(DbRowCallback callback, void* arg, const char* format, va_list args) = 0;
  virtual const aString& getPath() const = 0;
  // First column of the first row; true when a row with a column came back
  // (the output is left unchanged otherwise).
  virtual bool queryInt(int32_t& out, const char* format, ...) = 0;
  virtual bool queryText(aString& out, const char* format, ...) = 0;
  // Every column of the first row as text; true when a row came back.
  virtual bool queryRow(Array<aString>& out, const char* format, ...) = 0;
  // A prepared statement of the whole SQL text; null on failure.
  virtual SmartPtr<DbStatement> prepare(const char* sql) = 0;
  // Rows changed by the last statement; 0 when closed.
  virtual int changes() = 0;
  // The caller's lock for sequences of statements shared between threads.
  virtual Mutex& lock() = 0;
  // The SQLite connection (null when closed), for SQLiteStatement.
  virtual sqlite3* connection() const = 0;
};

class DbStatementImpl;

// The implementation of Database.
class DatabaseImpl : public Database {
 public:
  explicit DatabaseImpl(const char* path);
  ~DatabaseImpl() override;

  bool open() override;
  void close() override;
  bool isOpen() const override { return m_pDb != nullptr; }
  bool setBusyTimeout(int milliseconds) override;
  bool execute(const char* format, ...) override;
  bool query(DbRowCallback callback, void* arg, const char* format, ...) override;
  bool vquery(DbRowCallback callback, void* arg, const char* format, va_list args) override;
  const aString& getPath() const override { return m_path; }
  bool queryInt(int32_t& out, const char* format, ...) override;
  bool queryText(aString& out, const char* format, ...) override;
  bool queryRow(Array<aString>& out, const char* format, ...) override;
  SmartPtr<DbStatement> prepare(const char* sql) override;
  int changes() override;
  Mutex& lock() override;
  sqlite3* connection() const override { return m_pDb; }

 private:
  friend class DbStatementImpl;
  enum class RowKind { Int, Text, Row };
  bool processOneRowV(RowKind kind, void* out, const char* format, va_list args);
  void forgetStatement(DbStatementImpl* statement);

  Mutex m_lockCreation;
  std::unique_ptr<Mutex> m_pLock SAL_GUARDED_BY(m_lockCreation);  // created on first request
  aString m_path;
  sqlite3* m_pDb = nullptr;
  // The statements handed out and still open. Not owning: each statement
  // owns a reference to the database and leaves this list when it closes or
  // is destroyed, so the two never keep each other alive.
  Mutex m_statementsLock;
  List<DbStatementImpl*> m_statements SAL_GUARDED_BY(m_statementsLock);
};

// The implementation of DbStatement.
class DbStatementImpl : public DbStatement {
 public:
  DbStatementImpl(DatabaseImpl* database, sqlite3_stmt* statement);
  ~DbStatementImpl() override;

  bool bindText(int index, const char* text) override;
  bool bindText(int index, const aString& text) override;
  bool bindInt(int index, int64_t value) override;
  bool bindDouble(int index, double value) override;
  bool bindBlob(int index, const void* data, int length) override;
  bool bindNull(int index) override;
  bool bindText(const char* name, const char* text) override;
  bool bindText(const char* name, const aString& text) override;
  bool bindInt(const char* name, int64_t value) override;
  bool bindDouble(const char* name, double value) override;
  bool bindBlob(const char* name, const void* data, int length) override;
  bool bindNull(const char* name) override;
  int parameterIndex(const char* name) override;
  bool clearBindings() override;

  bool exec() override;
  DbStepResult step() override;
  bool reset() override;
  void close() override;
  bool isOpen() const override { return m_pStmt != nullptr; }

  int columnCount() override;
  DbColumnType columnType(int column) override;
  bool columnIsNull(int column) override;
  int32_t columnInt(int column) override;
  int64_t columnInt64(int column) override;
  double columnDouble(int column) override;
  aString columnText(int column) override;
  const void* columnBlob(int column, int* length) override;
  aString columnName(int column) override;

 private:
  friend class DatabaseImpl;
  bool bindResult(int result, const char* operation);
  bool namedIndex(const char* name, const char* operation, int& index);
  // Finalizes without leaving the database's list (the database does that).
  void finalizeStatement();

  SmartPtr<DatabaseImpl> m_database;
  sqlite3_stmt* m_pStmt;
};

// A light statement holder on an SQLite connection.
class SQLiteStatement {
 public:
  SQLiteStatement() : m_pStmt(nullptr) {}
  // Prepares the whole SQL text on the connection; on failure (logged) the
  // holder has no statement.
  SQLiteStatement(const char* sql, sqlite3* connection);
  ~SQLiteStatement();  // finalizes
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // Binds the whole text (copied), then resets the statement.
  bool bindText(int index, const char* text);
  bool bindInt(int index, int64_t value);
  bool bindNull(int index);
  // SQLITE_ROW gives true; the end of the rows gives true only when no row
  // was required.
  bool step(bool rowRequired);
  bool reset();
  // Reset, then step with a row required.
  bool resetAndStep();
  bool isValid() const { return m_pStmt != nullptr; }
  bool isNull() const { return m_pStmt == nullptr; }
  // Finalizes and forgets the statement (forgotten even when SQLite reports
  // an error: finalizing always frees it). False on error or without one.
  bool finalize();

  // Column readers of the current row.
  int columnCount();
  int32_t columnInt(int column);
  int64_t columnInt64(int column);
  aString columnText(int column);
  sqlite3_stmt* get() const { return m_pStmt; }

 private:
  sqlite3_stmt* m_pStmt;
};

}  // namespace SAL
