/*
 * Keeps group chat records and queued messages in two tables of one SQLite file. The open step
 * creates the tables, purges old rows and only then publishes the connection in m_db, which the
 * public methods use under m_lock; a null m_db means there is no usable database. When a statement
 * fails, recoverLocked lets handleDamage decide whether the file is to be reopened. The two
 * inserting methods then try once more, while loads and removals report failure even if the
 * reopened database would serve the next call. Chat rows come back through GrChFromDb, which turns
 * column texts into a record.
 */
#include "Enablers/RCS/impl/GroupChatStore.h"

#include <sqlite3.h>

#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getStoreLog, "rcs.groupchatmgr.new")

using SAL::aString;

namespace RCS {

namespace {

// IF NOT EXISTS leaves an older groupchat table as it is, so a column added here also needs its
// own ALTER in openLocked, as contact has. On a table that already has contact that ALTER fails,
// and its result is ignored.
constexpr const char* kCreateGroupChat =
    "CREATE TABLE IF NOT EXISTS groupchat (contrib_id TEXT PRIMARY KEY, participant_uris TEXT, user_status INTEGER, "
    "subject TEXT, my_display_name TEXT, last_activity INTEGER, contact TEXT );";
constexpr const char* kCreateMessageQueue =
    "CREATE TABLE IF NOT EXISTS message_queue (message_id TEXT PRIMARY KEY, contrib_id TEXT, msg_format INTEGER, "
    "message_body CLOB, msg_timestamp INTEGER);";
// The column order is a contract with GrChFromDb, which reads by index: 0 is contrib_id, 2 is
// user_status, 6 is contact. loadChat sizes its arrays for these seven columns.
constexpr const char* kSelectChat =
    "SELECT contrib_id, participant_uris, user_status, subject, my_display_name, last_activity, contact FROM "
    "groupchat WHERE contrib_id=?;";

int errorCode(SAL::Database* db) { return db && db->connection() ? sqlite3_extended_errcode(db->connection()) : -1; }

// Reads a whole decimal number (with an optional sign); false for anything else.
template <class T>
bool readNumber(const char* text, T& out) {
  // Empty text is refused here because strtoll would turn it into 0 without an error.
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older value would make
  // a good number look bad. The check of end refuses trailing characters: "12x" stops at the x.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || !end || *end != '\0') return false;
  out = T(value);
  return true;
}

}  // namespace

// Builds a record from column texts, where the first three columns must be present and not null
// and the later ones are optional. A bad user_status is found after the id and participants are
// filled in, so out must not be used when this returns false.
bool GrChFromDb(GroupChatRecord& out, int columns, const char* const* values) {
  if (columns < 3 || !values || !values[0] || !values[1] || !values[2]) return false;
  out = GroupChatRecord();
  out.contributionId = values[0];
  // Participants are stored as one text separated by bars. For "a||b" the lengths are 1, 0 and 1,
  // so the empty piece is skipped; a trailing bar leaves start at the terminator and ends the
  // loop. A piece that does not parse as a URI is dropped and the rest are kept.
  const char* start = values[1];
  while (*start) {
    const char* bar = std::strchr(start, '|');
    const int length = bar ? int(bar - start) : int(std::strlen(start));
    if (length > 0) {
      SIP::Uri uri;
      if (uri.parse(start, length)) out.participants.add(uri);
    }
    if (!bar) break;
    start = bar + 1;
  }
  long long status = 0;
  // The range check comes before the narrowing, so no high bits are lost unnoticed in the cast to
  // 32 bits.
  if (!readNumber(values[2], status) || status < 0 || status > 0xffffffffLL) return false;
  const uint32_t userStatus = uint32_t(status);
  // The low two bits hold the membership status and the remaining bits hold the chat's flags. A
  // stored 1027 (0x403) gives departed = true and flags = 0x400; a stored 1025 (0x401) gives the
  // same flags with departed = false.
  out.departed = (userStatus & 3) == 3;
  out.flags = userStatus & ~3u;
  if (columns > 3 && values[3]) out.subject = values[3];
  if (columns > 4 && values[4]) out.displayName = values[4];
  if (columns > 5 && values[5]) {
    // An unreadable time does not reject the row; lastActivity keeps the default of a new record.
    long long last = -1;
    if (readNumber(values[5], last)) out.lastActivity = last;
  }
  if (columns > 6 && values[6] && *values[6]) {
    SIP::Uri contact;
    if (contact.parse(values[6])) out.contact = contact;
  }
  SAL_LOG_DEBUG(getStoreLog, "%s(): Loaded GC from DB contribution-id %s flags 0x%x contact %s", "GrChFromDb",
                out.contributionId.c_str(), out.flags,
                out.contact.isValid() && !out.contact.getHost().isEmpty() ? out.contact.getUriText().c_str() : "null");
  return true;
}

// Returns a store object even when the database could not be opened, so callers learn the outcome
// from isOpen. The lock is taken because openLocked expects it to be held.
SAL::SmartPtr<GroupChatStore> GroupChatStore::open(const aString& path, int64_t nowMs) {
  SAL::SmartPtr<GroupChatStore> store = SAL::adopt(new GroupChatStore(path));
  SAL::MutexLock lock(store->m_lock);
  store->openLocked(nowMs);
  return store;
}

GroupChatStore::~GroupChatStore() { close(); }

// Expects m_lock to be held. m_db is cleared first and set at the very end, so a failed open
// leaves it null rather than pointing to a half-prepared database.
bool GroupChatStore::openLocked(int64_t nowMs) {
  m_db.clear();
  SAL::SmartPtr<SAL::Database> db = openChatDatabase(m_path.c_str(), kFileName, true);
  if (!db) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to open database file", "openDb");
    return false;
  }
  db->setBusyTimeout(500);
  SAL_LOG_INFO(getStoreLog, "%s(): Enabled SQLite Write-Ahead Logging mode", "openDb");
  if (!db->execute("%s", kCreateGroupChat)) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to create table groupchat: error %d", "openDb", errorCode(db.get()));
    if (handleDamage(db.get(), kFileName)) return openLocked(nowMs);
    db->close();
    return false;
  }
  // Files written before the conference contact was kept lack its column.
  sqlite3_exec(db->connection(), "ALTER TABLE groupchat ADD COLUMN contact TEXT;", nullptr, nullptr, nullptr);
  // nowMs and the stored times must share one unit and epoch, milliseconds since 1970, for this
  // comparison to hold. A row whose time equals the cutoff is kept.
  const int64_t cutoff = nowMs - kPurgeAgeMs;
  if (SAL::SmartPtr<SAL::DbStatement> purge =
          db->prepare("DELETE FROM groupchat WHERE user_status=? AND last_activity < ?;")) {
    // The match is on the whole value, so a departed chat that also carries flags, such as 0x403,
    // is not purged.
    purge->bindInt(1, 3);
    purge->bindInt(2, cutoff);
    purge->exec();
    purge->close();
  }
  if (!db->execute("%s", kCreateMessageQueue)) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to create table message_queue: error %d", "openDb", errorCode(db.get()));
    db->close();
    return false;
  }
  if (SAL::SmartPtr<SAL::DbStatement> purge = db->prepare("DELETE FROM message_queue WHERE msg_timestamp < ?;")) {
    purge->bindInt(1, cutoff);
    purge->exec();
    purge->close();
  }
  m_db = db;
  return true;
}

// Expects m_lock to be held, and callers log errorCode first because the connection is replaced
// here. A false from handleDamage leaves m_db as it was; a failed reopen leaves it null, and later
// calls then report failure.
bool GroupChatStore::recoverLocked() {
  if (!m_db || !handleDamage(m_db.get(), kFileName)) return false;
  m_db.clear();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return openLocked(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

bool GroupChatStore::isOpen() {
  SAL::MutexLock lock(m_lock);
  return bool(m_db);
}

void GroupChatStore::close() {
  SAL::MutexLock lock(m_lock);
  if (!m_db) return;
  m_db->close();
  m_db.clear();
  SAL_LOG_INFO(getStoreLog, "%s(): Database closed", "closeDb");
}

// Two attempts at most, the second only after a successful recovery. Callers must fill in the
// subject for an update too: the UPDATE does not touch that column, but the retry is an insert and
// writes it.
bool GroupChatStore::writeChat(const ChatRow& row, bool insert) {
  SAL::MutexLock lock(m_lock);
  for (int attempt = 0; attempt < 2 && m_db; ++attempt) {
    SAL::SmartPtr<SAL::DbStatement> statement =
        insert ? m_db->prepare(
                     "INSERT OR REPLACE INTO groupchat (contrib_id, participant_uris, user_status, subject, "
                     "my_display_name, last_activity, contact) VALUES (?, ?, ?, ?, ?, ?, ?);")
               : m_db->prepare(
                     "UPDATE groupchat SET participant_uris=?, user_status=?, my_display_name=?, last_activity=?, "
                     "contact=? WHERE contrib_id=?;");
    bool done = false;
    if (statement) {
      char last[24];
      // The time is bound as decimal text; the column's INTEGER affinity makes SQLite store it as
      // a number, so the purge compares numerically.
      snprintf(last, sizeof last, "%" PRId64, row.lastActivity);
      if (insert) {
        done = statement->bindText(1, row.contributionId) && statement->bindText(2, row.participants) &&
               statement->bindInt(3, row.userStatus) && statement->bindText(4, row.subject) &&
               statement->bindText(5, row.displayName) && statement->bindText(6, last) &&
               statement->bindText(7, row.contact) && statement->exec();
      } else {
        done = statement->bindText(1, row.participants) && statement->bindInt(2, row.userStatus) &&
               statement->bindText(3, row.displayName) && statement->bindText(4, last) &&
               statement->bindText(5, row.contact) && statement->bindText(6, row.contributionId) && statement->exec();
      }
      statement->close();
    }
    SAL_LOG_DEBUG(getStoreLog, "%s(): Updating entry in db for contribution-id %s, flags 0x%x, contact %s",
                  insert ? "storeSession" : "storeToDb", row.contributionId.c_str(), row.userStatus,
                  row.contact.c_str());
    if (done) return true;
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to insert into database: error %d", insert ? "storeSession" : "storeToDb",
                 errorCode(m_db.get()));
    if (!recoverLocked()) return false;
    insert = true;  // the fresh file has no row to update
  }
  return false;
}

// Returns 1 when out holds the chat, 0 when there is no row or GrChFromDb refuses it, and -1 when
// there is no database or the query failed.
int GroupChatStore::loadChat(const aString& contributionId, GroupChatRecord& out) {
  SAL::MutexLock lock(m_lock);
  if (!m_db) return -1;
  SAL::SmartPtr<SAL::DbStatement> select = m_db->prepare(kSelectChat);
  if (!select || !select->bindText(1, contributionId)) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select from database: error %d", "findExistingGroupChat",
                 errorCode(m_db.get()));
    if (select) select->close();
    recoverLocked();
    return -1;
  }
  int found = 0;
  SAL::DbStepResult step = select->step();
  if (step == SAL::DB_STEP_ROW) {
    // These strings own the characters that values points to, so they must live until GrChFromDb
    // has copied them.
    aString texts[7];
    const char* values[7];
    for (int i = 0; i < 7; ++i) {
      if (select->columnIsNull(i)) {
        values[i] = nullptr;
      } else {
        texts[i] = select->columnText(i);
        values[i] = texts[i].c_str();
      }
    }
    found = GrChFromDb(out, 7, values) ? 1 : 0;
    step = SAL::DB_STEP_DONE;
  }
  select->close();
  if (step == SAL::DB_STEP_ERROR) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select from database: error %d", "findExistingGroupChat",
                 errorCode(m_db.get()));
    recoverLocked();
    return -1;
  }
  return found;
}

// Adds to out without clearing it and skips ids already there. After an error halfway, the ids
// read so far remain in out.
bool GroupChatStore::loadAllIds(SAL::Array<aString>& out) {
  SAL::MutexLock lock(m_lock);
  if (!m_db) return false;
  SAL::SmartPtr<SAL::DbStatement> select = m_db->prepare("SELECT contrib_id FROM groupchat;");
  if (!select) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select from database: error %d", "loadAllChatsFromDb",
                 errorCode(m_db.get()));
    recoverLocked();
    return false;
  }
  SAL::DbStepResult step;
  while ((step = select->step()) == SAL::DB_STEP_ROW) {
    // SQLite allows NULL in a TEXT primary key, so the key column is checked too.
    if (select->columnIsNull(0)) continue;
    const aString id = select->columnText(0);
    if (!out.contains(id)) out.add(id);
  }
  select->close();
  if (step == SAL::DB_STEP_ERROR) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select from database: error %d", "loadAllChatsFromDb",
                 errorCode(m_db.get()));
    recoverLocked();
    return false;
  }
  return true;
}

GroupChatStore::InsertResult GroupChatStore::insertMessage(const MessageRow& row) {
  SAL::MutexLock lock(m_lock);
  for (int attempt = 0; attempt < 2 && m_db; ++attempt) {
    SAL::SmartPtr<SAL::DbStatement> insert = m_db->prepare(
        "INSERT INTO message_queue (`message_id`, `contrib_id`, `msg_format`, `message_body`, `msg_timestamp`) "
        "VALUES (?, ?, ?, ?, ?);");
    if (!insert) {
      SAL_LOG_WARN(getStoreLog, "%s(): Failed to prepare statement (err:%d, line:%d, msg:%s)", "storeSentMessage",
                   errorCode(m_db.get()), __LINE__, sqlite3_errmsg(m_db->connection()));
      if (recoverLocked()) continue;
      return InsertFailed;
    }
    const bool done = insert->bindText(1, row.messageId) && insert->bindText(2, row.contributionId) &&
                      insert->bindInt(3, row.format) && insert->bindText(4, row.body) &&
                      insert->bindInt(5, row.timestamp) && insert->exec();
    insert->close();
    if (done) return InsertDone;
    const int code = errorCode(m_db.get());
    // The low byte of an extended code is the primary code: 1555, a primary key conflict, is
    // 0x613, and 0x13 is 19, SQLITE_CONSTRAINT. A duplicate message_id is therefore reported
    // without recovery, and the row already queued stays unchanged.
    if ((code & 0xff) == SQLITE_CONSTRAINT) return InsertConstraint;
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to insert into database: error %d", "storeSentMessage", code);
    if (!recoverLocked()) return InsertFailed;
  }
  // NoDatabase means m_db was null on entry, since a failed recovery inside the loop returns
  // InsertFailed directly.
  return m_db ? InsertFailed : NoDatabase;
}

// Both ids must match for a row to go. After a failure the database may be recovered, but the
// deletion is not repeated and the result stays false.
bool GroupChatStore::removeMessage(const aString& messageId, const aString& contributionId) {
  SAL::MutexLock lock(m_lock);
  if (!m_db) return false;
  SAL::SmartPtr<SAL::DbStatement> remove =
      m_db->prepare("DELETE FROM message_queue WHERE message_id=? AND contrib_id=?;");
  const bool done = remove && remove->bindText(1, messageId) && remove->bindText(2, contributionId) && remove->exec();
  if (remove) remove->close();
  if (!done) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to remove from database: error %d", "removeStoredMessage",
                 errorCode(m_db.get()));
    recoverLocked();
  }
  return done;
}

bool GroupChatStore::loadMessages(std::vector<MessageRow>& out) {
  out.clear();
  SAL::MutexLock lock(m_lock);
  if (!m_db) return false;
  // Rows with equal timestamps are ordered by rowid, normally their order of insertion. The length
  // sits at index 4 and is not read, which is why the timestamp is taken from index 5.
  SAL::SmartPtr<SAL::DbStatement> select = m_db->prepare(
      "SELECT message_id, contrib_id, msg_format, message_body, LENGTH(message_body), msg_timestamp FROM "
      "message_queue ORDER BY msg_timestamp, rowid;");
  if (!select) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select: %s", "prequeueStoredMessages",
                 sqlite3_errmsg(m_db->connection()));
    recoverLocked();
    return false;
  }
  SAL::DbStepResult step;
  while ((step = select->step()) == SAL::DB_STEP_ROW) {
    // Rows lacking an id, chat id or body, or whose format is not stored as an integer, are
    // skipped without failing the load.
    if (select->columnIsNull(0) || select->columnIsNull(1) || select->columnIsNull(3) ||
        select->columnType(2) != SAL::DB_INTEGER)
      continue;
    MessageRow row;
    row.messageId = select->columnText(0);
    row.contributionId = select->columnText(1);
    row.format = select->columnInt(2);
    row.body = select->columnText(3);
    row.timestamp = select->columnInt64(5);
    out.push_back(row);
  }
  select->close();
  if (step == SAL::DB_STEP_ERROR) {
    SAL_LOG_WARN(getStoreLog, "%s(): Failed to select: %s", "prequeueStoredMessages",
                 sqlite3_errmsg(m_db->connection()));
    // A partial list is discarded, so false always comes with an empty out.
    out.clear();
    recoverLocked();
    return false;
  }
  return true;
}

}  // namespace RCS
