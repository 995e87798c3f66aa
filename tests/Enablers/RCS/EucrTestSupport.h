#pragma once
// What the end-user confirmation tests share: a look into the database the
// manager keeps its requests and answers in.
#include <sqlite3.h>

#include <string>

namespace eucrtest {

// The first column of every row the query gives, one row a line ("" for a
// NULL, nothing when the file or the query fails). The file is opened read-only.
inline std::string sqliteColumn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        if (!out.empty()) out += "\n";
        out += text ? reinterpret_cast<const char*>(text) : "";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace eucrtest
