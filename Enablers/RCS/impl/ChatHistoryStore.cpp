/*
 * Keeps unsent chat messages and unsent notifications in two tables of one SQLite file. Each
 * public operation takes m_lock, opens the file through openStore(), does its work, and closes
 * both statement and database before it returns, so no connection outlives a call. Writers create
 * their table first through executeChecked(), which can replace a damaged file by an empty one and
 * carry on; readers create no table and report failure instead. Messages are added and removed one
 * row at a time, while notifications are rewritten as a whole inside a transaction.
 */
#include "Enablers/RCS/impl/ChatHistoryStore.h"

#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Database.h"

SAL_LOG_CHANNEL(getStoreLog, "rcs.chat")

using SAL::aString;

namespace RCS {

namespace {

constexpr const char* kCreateMessages = "CREATE TABLE IF NOT EXISTS messages (uri TEXT, body TEXT, messageId TEXT);";
constexpr const char* kCreateNotifications = "CREATE TABLE IF NOT EXISTS notifications (uri TEXT, cpim TEXT);";

// Opens the file; a damaged one is replaced (then opened again once).
SAL::SmartPtr<SAL::Database> openStore(const aString& path, const char* function) {
  SAL::SmartPtr<SAL::Database> db = openChatDatabase(path.c_str(), ChatHistoryStore::kFileName, true);
  if (!db) SAL_LOG_WARN(getStoreLog, "%s(): Failed to open database at '%s'", function, path.c_str());
  return db;
}

// Runs the statement; on damage the file is moved aside and the statement
// runs once more on a fresh file.
bool executeChecked(SAL::SmartPtr<SAL::Database>& db, const aString& path, const char* sql) {
  // The SQL goes through "%s" because execute() takes a format: a percent sign in the statement
  // must not be read as a conversion.
  if (db->execute("%s", sql)) return true;
  if (!handleDamage(db.get(), ChatHistoryStore::kFileName)) return false;
  // db is the caller's own pointer. It now refers to the new file, or is null when the second open
  // failed, which is why callers test it before closing.
  db = openChatDatabase(path.c_str(), ChatHistoryStore::kFileName, true);
  return db && db->execute("%s", sql);
}

}  // namespace

bool ChatHistoryStore::insertMessage(const MessageRow& row) {
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<SAL::Database> db = openStore(m_path, "insertMessage");
  if (!db) return false;
  if (!executeChecked(db, m_path, kCreateMessages)) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to create 'messages' table", "insertMessage");
    if (db) db->close();
    return false;
  }
  SAL::SmartPtr<SAL::DbStatement> insert = db->prepare("INSERT INTO messages VALUES (?,?,?);");
  // Bind positions count from 1 and follow the column order of kCreateMessages; the && chain stops
  // at the first failure, so a half-bound row is not executed.
  bool done = insert && insert->bindText(1, row.uri) && insert->bindText(2, row.body) &&
              insert->bindText(3, row.messageId) && insert->exec();
  if (!done) SAL_LOG_WARN(getStoreLog, "%s(): SQLite statement bind/step failed", "insertMessage");
  if (insert) insert->close();
  db->close();
  return done;
}

bool ChatHistoryStore::deleteMessage(const aString& uri, const aString& messageId) {
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<SAL::Database> db = openStore(m_path, "deleteMessage");
  if (!db) return false;
  if (!executeChecked(db, m_path, kCreateMessages)) {
    if (db) db->close();
    return false;
  }
  SAL::SmartPtr<SAL::DbStatement> remove =
      uri.isEmpty() ? db->prepare("DELETE FROM messages WHERE messageId=?;")
                    : db->prepare("DELETE FROM messages WHERE messageId=? AND uri=?;");
  // The id is parameter 1 in both statements, and the uri is bound only when the longer one was
  // chosen. No matching row still counts as success.
  bool done = remove && remove->bindText(1, messageId) && (uri.isEmpty() || remove->bindText(2, uri)) &&
              remove->exec();
  if (!done) SAL_LOG_WARN(getStoreLog, "%s(): SQLite statement bind/step failed", "deleteMessage");
  if (remove) remove->close();
  db->close();
  return done;
}

bool ChatHistoryStore::loadMessages(std::vector<MessageRow>& out) {
  out.clear();
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<SAL::Database> db = openStore(m_path, "offlineLoad");
  if (!db) return false;
  SAL::SmartPtr<SAL::DbStatement> select = db->prepare("SELECT uri, body, messageId FROM messages ORDER BY rowid;");
  // A file in which no message was ever stored has no such table, so the prepare fails and the
  // result is false with out empty.
  if (!select) {
    handleDamage(db.get(), kFileName);
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select from database", "offlineLoad");
    db->close();
    return false;
  }
  SAL::DbStepResult step;
  while ((step = select->step()) == SAL::DB_STEP_ROW)
    out.push_back(MessageRow{select->columnText(0), select->columnText(1), select->columnText(2)});
  select->close();
  // The statement is closed before handleDamage() may close the connection. Rows read ahead of the
  // damage are thrown away, so the caller does not work on part of a table.
  if (step == SAL::DB_STEP_ERROR && handleDamage(db.get(), kFileName)) {
    out.clear();
    return false;
  }
  db->close();
  SAL_LOG_INFO(getStoreLog, "%s(): Loaded %d entries from database", "offlineLoad", int(out.size()));
  // An error that is not damage also gives false, yet the rows read so far stay in out.
  return step == SAL::DB_STEP_DONE;
}

bool ChatHistoryStore::writeNotifications(const std::vector<NotificationRow>& rows) {
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<SAL::Database> db = openStore(m_path, "notifsCacheReal");
  if (!db) return false;
  int32_t version = 0;
  db->queryInt(version, "PRAGMA user_version;");
  SAL_LOG_INFO(getStoreLog, "%s(): Database schema %d, latest schema %d", "notifsCacheReal", int(version),
               int(kNotificationsSchema));
  if (!executeChecked(db, m_path, kCreateNotifications)) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to create 'notifications' table", "notifsCacheReal");
    if (db) db->close();
    return false;
  }
  // kCreateNotifications makes two columns, so a new file at version 0 gets its third one here.
  // With the version at 1 the test 1 < 1 fails and the table is left alone.
  if (version < kNotificationsSchema) {
    db->execute("ALTER TABLE notifications ADD COLUMN sip_instance TEXT;");
    db->execute("PRAGMA user_version=1;");
  }
  // The delete lies inside the transaction, so a failure before the commit leaves the former rows
  // in place.
  if (!db->execute("BEGIN TRANSACTION;") || !db->execute("DELETE FROM notifications;")) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to delete rows from 'notifications' table", "notifsCacheReal");
    db->close();
    return false;
  }
  // The statement names no columns and gives three values, so it needs the sip_instance column
  // added above.
  SAL::SmartPtr<SAL::DbStatement> insert = db->prepare("INSERT INTO notifications VALUES (?,?,?);");
  if (!insert) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to prepare the statement", "notifsCacheReal");
    db->close();
    return false;
  }
  for (const NotificationRow& row : rows) {
    if (!insert->bindText(1, row.uri) || !insert->bindText(2, row.cpim) || !insert->bindText(3, row.sipInstance) ||
        !insert->exec()) {
      SAL_LOG_WARN(getStoreLog, "%s(): SQLite statement bind/step failed", "notifsCacheReal");
      insert->close();
      db->close();  // without commit: the old rows stay
      return false;
    }
  }
  insert->close();
  if (!db->execute("COMMIT TRANSACTION;")) {
    SAL_LOG_WARN(getStoreLog, "%s(): SQLite failed to commit transaction: %d", "notifsCacheReal", 1);
    db->close();
    return false;
  }
  db->close();
  SAL_LOG_INFO(getStoreLog, "%s(): Wrote %d entries to database", "notifsCacheReal", int(rows.size()));
  return true;
}

bool ChatHistoryStore::loadNotifications(std::vector<NotificationRow>& out) {
  out.clear();
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<SAL::Database> db = openStore(m_path, "notifsLoad");
  if (!db) return false;
  SAL::SmartPtr<SAL::DbStatement> select = db->prepare("SELECT uri, cpim, sip_instance FROM notifications;");
  // A table written before schema one has no sip_instance column: its rows
  // read with an empty instance (the next write adds the column).
  bool withInstance = bool(select);
  // A missing column already fails at prepare, so the fallback is chosen before a row is read.
  // When this fails as well, the table itself is absent or the file cannot be read.
  if (!select) select = db->prepare("SELECT uri, cpim FROM notifications;");
  if (!select) {
    handleDamage(db.get(), kFileName);
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select from database", "notifsLoad");
    db->close();
    return false;
  }
  SAL::DbStepResult step;
  while ((step = select->step()) == SAL::DB_STEP_ROW)
    out.push_back(NotificationRow{select->columnText(0), select->columnText(1),
                                  withInstance ? select->columnText(2) : aString()});
  select->close();
  if (step == SAL::DB_STEP_ERROR && handleDamage(db.get(), kFileName)) {
    out.clear();
    return false;
  }
  db->close();
  SAL_LOG_INFO(getStoreLog, "%s(): Loaded %d entries from database", "notifsLoad", int(out.size()));
  return step == SAL::DB_STEP_DONE;
}

}  // namespace RCS
