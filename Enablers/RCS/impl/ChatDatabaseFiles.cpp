/*
 * Finds the folder of the messaging databases, opens them and swaps a damaged file for an empty
 * one. openChatDatabase() runs the whole path: quarantineIfDamaged() checks the file and moves a
 * bad one aside, the file is then created with private rights, and after that SAL opens it. Damage
 * that shows up later, in a failed statement, comes in through handleDamage(), which ends in the
 * same quarantineDatabase(). Nothing is remembered between calls, so callers that share a path
 * must take turns by a lock of their own.
 */
#include "Enablers/RCS/impl/ChatDatabaseFiles.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Time.h"

SAL_LOG_CHANNEL(getDbFilesLog, "rcs.chat.db")

using SAL::aString;

namespace RCS {

namespace {

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // 5 s and 250000000 ns give 5 * 1000 + 250 = 5250.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat() looks at a link itself, so a symbolic link whose target is gone still counts as
  // existing.
  return lstat(path.c_str(), &st) == 0;
}

// Opens the file raw and runs quick_check: false only when the file is
// damaged (a failure that is no sign of damage, such as a busy file, counts
// as sound: nothing is moved on a guess).
bool isSound(const char* path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        if (!text || std::string(reinterpret_cast<const char*>(text)) != "ok") damaged = true;
      }
      sqlite3_finalize(statement);
    }
  }
  // rc holds the last result of open, prepare or step. SQLite reads the file lazily, so a file
  // that is no database often fails at prepare or step, not at open.
  if (isCorruptCode(rc)) damaged = true;
  // SQLite usually hands out a handle even when the open fails, so the close runs on both paths.
  sqlite3_close_v2(db);
  return !damaged;
}

}  // namespace

aString identityFolderName(const aString& address) {
  std::string name(address.c_str(), size_t(address.getLength()));
  if (name.empty() || name == "." || name == "..") return aString();
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  return aString(name.c_str(), int(name.size()));
}

aString chatDatabaseFolder(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity, bool useSubFolder) {
  aString folder = SAL::File::getAppDocumentsFolderUTF8();
  if (folder.isEmpty()) return folder;
  if (!useSubFolder || !identity) return folder;
  const aString name = identityFolderName(identity->getUri().getAddress(false));
  if (name.isEmpty()) {
    SAL_LOG_ERROR(getDbFilesLog, "%s(): identity folder name refused", "chatDatabaseFolder");
    return aString();
  }
  // Nothing is put between the two parts: the documents folder has to end in "/" already.
  std::string path = std::string(folder.c_str()) + name.c_str();
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return aString();
  struct stat st;
  // EEXIST is also what mkdir() gives for a plain file or a link of that name; both are refused
  // here.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return aString();
  path += "/";
  return aString(path.c_str(), int(path.size()));
}

bool isCorruptCode(int sqliteCode) {
  // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff is 11, SQLITE_CORRUPT.
  const int primary = sqliteCode & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void quarantineDatabase(const char* path, const char* name) {
  const std::string base(path);
  const std::string suffix = ".corrupt-" + std::to_string(nowMs());
  SAL_LOG_ERROR(getDbFilesLog, "Database %s is damaged: moved aside as %s%s", name, SAL::File::getFileName(path),
                suffix.c_str());
  for (const char* extra : {"", "-wal", "-shm"}) {
    const std::string from = base + extra;
    if (!fileExists(from)) continue;
    const std::string to = base + suffix + extra;
    // The path must be free for the new database, so a file that cannot be renamed is deleted.
    if (rename(from.c_str(), to.c_str()) != 0) unlink(from.c_str());
  }
}

bool quarantineIfDamaged(const char* path, const char* name) {
  if (!path || !fileExists(path)) return false;
  if (isSound(path)) return false;
  quarantineDatabase(path, name);
  return true;
}

SAL::SmartPtr<SAL::Database> openChatDatabase(const char* path, const char* name, bool wal) {
  if (!path || !*path) return nullptr;
  quarantineIfDamaged(path, name);
  // Created private before SQLite opens it (its journals take the same mode).
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  close(fd);
  SAL::SmartPtr<SAL::Database> database = SAL::Database::create(path);
  if (!database) {
    // A file that became unreadable between the check and the open.
    quarantineDatabase(path, name);
    database = SAL::Database::create(path);
    if (!database) return nullptr;
  }
  database->setBusyTimeout(2000);
  if (wal) {
    aString mode;
    database->queryText(mode, "PRAGMA journal_mode=WAL");
    database->execute("PRAGMA synchronous=FULL");
  }
  return database;
}

bool handleDamage(SAL::Database* database, const char* name) {
  if (!database || !database->connection()) return false;
  if (!isCorruptCode(sqlite3_extended_errcode(database->connection()))) return false;
  // The path is fetched before the close, and the close comes before the files are moved.
  const aString path = database->getPath();
  database->close();
  quarantineDatabase(path.c_str(), name);
  return true;
}

}  // namespace RCS
