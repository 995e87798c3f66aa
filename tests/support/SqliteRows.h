#pragma once
// Reading (and, for a test's set-up, changing) a database file the system
// wrote, through the sqlite3 library.
#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsupport {

// Every row of a query on a database file, columns as texts (nullText for
// NULL); no rows when the file cannot be opened or the query fails. Waits up
// to 5 s for a writer holding the database.
inline std::vector<std::vector<std::string>> sqliteRows(const std::string& path, const std::string& sql,
                                                        const char* nullText = "") {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : nullText);
      }
      rows.push_back(row);
    }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Runs statements on a database file (a test ageing or damaging rows);
// true when they all ran.
inline bool sqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  const bool ran = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ran;
}

}  // namespace testsupport
