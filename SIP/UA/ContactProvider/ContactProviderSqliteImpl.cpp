/*
 * Keeps contacts in two SQLite tables: contacts has an id and a name per row, valueMappings a
 * contactId, key and value per row, so a contact can hold many values under one key. open prepares
 * the statements in kSql once, and the methods reuse them by reset, bind and step; two writers
 * build quoted SQL text instead. Connection and statements are shared, so m_lock must be held from
 * the reset to the last step. Adding or deleting a contact runs in a transaction, while other
 * writes commit statement by statement. getContacts writes too: it repairs contacts that lack a
 * group.
 */
#include <sqlite3.h>

#include <string>

#include "Platform/DataRoot.h"
#include "SAL/Log/LogChannel.h"
#include "SIP/UA/ContactProvider/ContactProvider.h"

namespace SIP {

SAL_LOG_CHANNEL(getLog, "ContactProviderSqliteImpl")

namespace {

// Indexed by the Statement enum, so both lists must keep the same order and length; an entry added
// to one alone shifts every later statement. The tables created in open declare no unique key, so
// "INSERT OR REPLACE" finds no conflict there and adds a row each time: associating the same key
// and value twice leaves two rows.
const char* const kSql[] = {
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO contacts(id,name) VALUES(?,?)",
    "UPDATE contacts SET name = ? where id = ?",
    "DELETE FROM contacts WHERE id = ?",
    "DELETE FROM valueMappings WHERE contactId = ?",
    "INSERT OR REPLACE INTO valueMappings(contactId, key, value) VALUES (?,?,?)",
    "UPDATE valueMappings SET value = ? WHERE key = ? AND value = ?",
    "DELETE FROM valueMappings WHERE contactId = ? AND key = ? AND value = ?",
    "SELECT DISTINCT contactId FROM valueMappings WHERE key = ? AND value = ?",
    "SELECT DISTINCT contactId FROM valueMappings WHERE key = ? AND value LIKE ?",
    "SELECT COUNT(*) FROM valueMappings WHERE contactId = ? AND key = ?",
    "SELECT key, value FROM valueMappings WHERE contactId = ?",
    "SELECT value FROM valueMappings WHERE contactId = ? AND key = ?",
    "SELECT id, name FROM contacts",
    "SELECT name FROM contacts WHERE id = ?",
    "SELECT DISTINCT value FROM valueMappings WHERE key = ?",
};

const char kSqlError[] = "SQL Error, see log";
// Reported by the two methods that go through executeQuoted; the prepared statements report
// kSqlError.
const char kQuotedError[] = "SQL Error!";

// A callback that ignores the result (the group repair of getContacts).
class IgnoreResult : public ContactProviderCallback {
 public:
  void onResult(bool, const aString&) override {}
};

// Turns a NULL column into an empty string. The text is fetched before its byte count because
// sqlite3_column_bytes then measures the UTF-8 form just returned.
aString columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return aString();
  return aString(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, column));
}

}  // namespace

ContactProviderSqliteImpl::ContactProviderSqliteImpl() = default;

// Also cleans up after an open that failed half way: finalizing a null statement does nothing, and
// SQLite can hand out a connection that needs closing even when opening failed. The statements
// must go first, since sqlite3_close refuses a connection that still has some.
ContactProviderSqliteImpl::~ContactProviderSqliteImpl() {
  for (sqlite3_stmt*& statement : m_statements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  if (m_db) sqlite3_close(m_db);
}

void ContactProviderSqliteImpl::create(SAL::SmartPtr<ContactProviderSqliteImpl>& out) {
  out.clear();
  // SQLite creates a missing database file but not a missing folder, so the folder has to exist
  // before createAt runs.
  if (!Platform::ensureFolder(Platform::Folder::Shared)) {
    SAL_LOG_ERROR(getLog, "the shared folder cannot be created");
    return;
  }
  const std::string path = Platform::folderPathWithSlash(Platform::Folder::Shared) + kFileName;
  createAt(out, path.c_str());
}

void ContactProviderSqliteImpl::createAt(SAL::SmartPtr<ContactProviderSqliteImpl>& out, const char* path) {
  out.clear();
  SAL::SmartPtr<ContactProviderSqliteImpl> store;
  store.attach(new ContactProviderSqliteImpl());
  // The result is handed out only once open has succeeded, so the caller gets either null or a
  // store whose statements are all prepared.
  if (store->open(path)) out = store;
}

// Accepts a null callback. Apart from initialize, the callers still hold m_lock here, so a
// callback runs inside the lock and should be short.
void ContactProviderSqliteImpl::report(const Callback& callback, bool success, const char* message) {
  if (callback) callback->onResult(success, aString(message));
}

bool ContactProviderSqliteImpl::prepare(const char* sql, sqlite3_stmt** statement, bool logFailure) {
  *statement = nullptr;
  // SQLite also returns OK with a null statement when the text holds no SQL, hence the second
  // test. On failure the out parameter is null, which makes a later finalize harmless.
  if (sqlite3_prepare(m_db, sql, -1, statement, nullptr) != SQLITE_OK || !*statement) {
    if (logFailure) SAL_LOG_ERROR(getLog, "sqlite3_prepare failed on: %s", sql);
    sqlite3_finalize(*statement);
    *statement = nullptr;
    return false;
  }
  return true;
}

bool ContactProviderSqliteImpl::executeOnce(sqlite3_stmt* statement) {
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "sqlite3_reset() returned %i (error 12032010514)", rc);
    return false;
  }
  // One step is enough for the schema statements in open, which return no rows. A row counts as
  // success too.
  rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "sqlite3_step() returned %i (error 12032010515)", rc);
    return false;
  }
  return true;
}

bool ContactProviderSqliteImpl::open(const char* path) {
  SAL::MutexLock lock(m_lock);
  if (sqlite3_open_v2(path, &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "cannot open %s: %s", path, m_db ? sqlite3_errmsg(m_db) : "");
    return false;
  }
  // Another connection may hold the file's lock; SQLite then retries for up to 5000 ms before a
  // step fails as busy.
  sqlite3_busy_timeout(m_db, 5000);

  // Runs a statement once when it prepares (its table does not exist yet).
  auto createTable = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // Preparing CREATE TABLE fails when the table already exists, which is the normal case for an
    // existing file. That is why the failure is not logged and counts as success.
    if (!prepare(sql, &statement, false)) return true;
    const bool ok = executeOnce(statement);
    sqlite3_finalize(statement);
    return ok;
  };
  if (!createTable("CREATE TABLE contacts(id TEXT, name TEXT);")) return false;

  // Older files kept the keys as numbers (0 group, 1 URI): convert them.
  sqlite3_stmt* check = nullptr;
  // On a new file valueMappings does not exist yet, so this prepare fails, the conversion is
  // skipped and the table is created further down.
  if (prepare("select key from valueMappings", &check, true)) {
    int rc = sqlite3_reset(check);
    if (rc == SQLITE_OK) rc = sqlite3_step(check);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      SAL_LOG_ERROR(getLog, "sqlite3_step() returned %i (error 12032010515)", rc);
      sqlite3_finalize(check);
      return false;
    }
    // Only the first row is looked at: one key that is not text marks the whole table as old. An
    // empty table shows no type, so it is rebuilt as well, which loses nothing.
    const bool convert = rc == SQLITE_DONE || sqlite3_column_type(check, 0) != SQLITE_TEXT;
    // The check must be finalized before the conversion, because SQLite will not drop a table that
    // a running statement still reads.
    sqlite3_finalize(check);
    if (convert) {
      static const char* const kConvert[] = {
          "alter table valueMappings rename to valueMappingsOld",
          "CREATE TABLE valueMappings(contactId TEXT, key TEXT, value TEXT);",
          "insert into valueMappings (contactId, key, value) select contactId, key, value from valueMappingsOld",
          "drop table valueMappingsOld",
          "update valueMappings set key='GROUP' where key='0'",
          "update valueMappings set key='URI' where key='1'",
      };
      // Copying into a TEXT column turns the number 0 into the text '0', which the later updates
      // then match: a row with key 0 becomes '0' and then 'GROUP'. The order matters, since each
      // step needs the table left by the one before.
      for (const char* sql : kConvert) {
        sqlite3_stmt* statement = nullptr;
        // Each text is prepared just before it runs, because the later ones name tables that the
        // earlier ones create.
        if (prepare(sql, &statement, true)) {
          executeOnce(statement);
          sqlite3_finalize(statement);
        }
      }
    }
  }
  if (!createTable("CREATE TABLE valueMappings(contactId TEXT, key TEXT, value TEXT);")) return false;

  // This has to come after the tables exist, since SQLite resolves table and column names while
  // preparing. One failure makes the whole open fail.
  for (int i = 0; i < S_COUNT; ++i)
    if (!prepare(kSql[i], &m_statements[i], true)) return false;
  return true;
}

void ContactProviderSqliteImpl::initialize(Callback callback, void* reserved) {
  (void)reserved;
  // Nothing is left to do, because open has already run when create hands out the store.
  report(callback, true, "");
}

// Reports its own failure, so a caller just returns when it gets false and the callback is not
// told twice. A plain BEGIN takes no lock on the file; the first statement after it does.
bool ContactProviderSqliteImpl::beginTransaction(const Callback& callback) {
  sqlite3_stmt* statement = m_statements[S_BEGIN];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset error %d", "beginTransaction", rc);
    report(callback, false, kSqlError);
    return false;
  }
  rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "beginTransaction", rc);
    report(callback, false, kSqlError);
    return false;
  }
  return true;
}

// Callers that report the original error themselves pass a null callback, so a failing rollback is
// logged without a second report.
bool ContactProviderSqliteImpl::rollbackTransaction(const Callback& callback) {
  sqlite3_stmt* statement = m_statements[S_ROLLBACK];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", "rollbackTransaction", rc);
    report(callback, false, kSqlError);
    return false;
  }
  rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "rollbackTransaction", rc);
    report(callback, false, kSqlError);
    return false;
  }
  return true;
}

// Reports failure itself but leaves the success report to the caller, so each outcome reaches the
// callback once.
bool ContactProviderSqliteImpl::commitTransaction(const Callback& callback) {
  sqlite3_stmt* statement = m_statements[S_COMMIT];
  int rc = sqlite3_reset(statement);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "commitTransaction", rc);
  } else {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", "commitTransaction", rc);
  }
  // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN on this connection
  // would then be refused.
  rollbackTransaction(nullptr);
  report(callback, false, kSqlError);
  return false;
}

// The order of the list must follow the question marks in the SQL, not the order of a method's
// parameters: the rename statement names the new name first and the id second, so renameContact
// passes {&name, &idText}.
void ContactProviderSqliteImpl::bindTexts(sqlite3_stmt* statement, std::initializer_list<const aString*> texts) {
  int index = 1;
  for (const aString* text : texts) {
    sqlite3_bind_text(statement, index++, text->c_str(), text->getLength(), SQLITE_TRANSIENT);
  }
}

// Success means that the statement ran, not that a row changed: an UPDATE or DELETE that matches
// nothing also ends with SQLITE_DONE, so writing to an unknown id reports success.
bool ContactProviderSqliteImpl::runWrite(sqlite3_stmt* statement, std::initializer_list<const aString*> texts,
                                         const char* stepFormat) {
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", sqlite3_sql(statement), rc);
    return false;
  }
  // A reset keeps the old bindings. Clearing them makes a parameter left unbound NULL instead of a
  // value from the previous call.
  sqlite3_clear_bindings(statement);
  bindTexts(statement, texts);
  rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", sqlite3_sql(statement), rc);
    (void)stepFormat;
    return false;
  }
  return true;
}

void ContactProviderSqliteImpl::addContact(const aString& name, const aString& group, const aString& sipUri,
                                           SAL::UUID& id, Callback callback) {
  // The lock is taken before "BEGIN", and every failure after it rolls
  // back, so no transaction is ever left open on the connection.
  SAL::MutexLock lock(m_lock);
  if (!beginTransaction(callback)) {
    SAL_LOG_ERROR(getLog, "beginTransaction() failed - contact not added");
    return;
  }
  // A missing URI does not stop the contact from being added; the URI row is just left out below.
  if (sipUri.isEmpty()) SAL_LOG_WARN(getLog, "No sip URI");
  aString groupName = group;
  if (groupName.isEmpty()) {
    SAL_LOG_ERROR(getLog, "Group name is required, default to 'contacts'");
    groupName = "contacts";
  }
  // The caller's id is set before anything is written, so it holds a new UUID even when adding
  // fails. Only the callback tells whether the contact exists.
  id = SAL::UUID::create();
  const aString idText = id.toString();

  sqlite3_stmt* insert = m_statements[S_INSERT_CONTACT];
  int rc = sqlite3_reset(insert);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i - contact not added", "addContact", rc);
    rollbackTransaction(nullptr);
    report(callback, false, kSqlError);
    return;
  }
  sqlite3_clear_bindings(insert);
  bindTexts(insert, {&idText, &name});
  rc = sqlite3_step(insert);
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "addContact", rc);
    // The reset ends the failed statement before the rollback. It also takes up the step's error
    // code, which the reset at the next call would otherwise return.
    sqlite3_reset(insert);
    rollbackTransaction(nullptr);
    report(callback, false, kSqlError);
    return;
  }
  static const aString kGroup("GROUP");
  static const aString kUri("URI");
  // A group or URI that cannot be stored is only logged, and the contact itself is still
  // committed. getContacts is the place where a contact without a group is given "contacts".
  if (!runWrite(m_statements[S_INSERT_VALUE], {&idText, &kGroup, &groupName}, nullptr))
    SAL_LOG_WARN(getLog, "Failed to associated Group");
  if (!sipUri.isEmpty() && !runWrite(m_statements[S_INSERT_VALUE], {&idText, &kUri, &sipUri}, nullptr))
    SAL_LOG_WARN(getLog, "Failed to associate SipUri");
  if (commitTransaction(callback)) {
    SAL_LOG_DEBUG(getLog, "Added contact %s with name %s group %s uri %s", idText.c_str(),
                  name.isEmpty() ? "null" : name.c_str(), groupName.c_str(),
                  sipUri.isEmpty() ? "null" : sipUri.c_str());
    report(callback, true, "");
  } else {
    SAL_LOG_ERROR(getLog, "Failed to commit transaction");
  }
}

void ContactProviderSqliteImpl::deleteContact(const SAL::UUID& id, Callback callback) {
  SAL::MutexLock lock(m_lock);
  if (!beginTransaction(callback)) return;
  const aString idText = id.toString();
  // The transaction keeps the two deletes together, so a failure of the second brings the values
  // back. An id that matches no row deletes nothing and still reports success.
  if (!runWrite(m_statements[S_DELETE_CONTACT_VALUES], {&idText}, nullptr) ||
      !runWrite(m_statements[S_DELETE_CONTACT], {&idText}, nullptr)) {
    rollbackTransaction(nullptr);
    report(callback, false, kSqlError);
    return;
  }
  if (commitTransaction(callback)) report(callback, true, "");
}

// True means that the query ran. For an unknown id no row arrives and name keeps what the caller
// had in it. Stepping on to SQLITE_DONE completes the statement, so it holds no read lock
// afterwards.
bool ContactProviderSqliteImpl::getContactName(const SAL::UUID& id, aString& name) {
  SAL::MutexLock lock(m_lock);
  sqlite3_stmt* statement = m_statements[S_CONTACT_NAME];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", "getContactName", rc);
    return false;
  }
  const aString idText = id.toString();
  sqlite3_clear_bindings(statement);
  bindTexts(statement, {&idText});
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) name = columnText(statement, 0);
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "getContactName", rc);
    return false;
  }
  return true;
}

void ContactProviderSqliteImpl::renameContact(const SAL::UUID& id, const aString& name, Callback callback) {
  SAL::MutexLock lock(m_lock);
  const aString idText = id.toString();
  // A single statement is its own transaction in SQLite, so no BEGIN is needed here.
  const bool ok = runWrite(m_statements[S_RENAME_CONTACT], {&name, &idText}, nullptr);
  report(callback, ok, ok ? "" : kSqlError);
}

void ContactProviderSqliteImpl::associateValue(const SAL::UUID& id, const aString& key, const aString& value,
                                               Callback callback) {
  SAL::MutexLock lock(m_lock);
  const aString idText = id.toString();
  // Adds a value next to those already under the key; setAssociatedValue is the one that
  // overwrites.
  const bool ok = runWrite(m_statements[S_INSERT_VALUE], {&idText, &key, &value}, nullptr);
  report(callback, ok, ok ? "" : kSqlError);
}

void ContactProviderSqliteImpl::replaceAssociatedValues(const aString& key, const aString& oldValue,
                                                        const aString& newValue, Callback callback) {
  SAL::MutexLock lock(m_lock);
  // Works across all contacts, since the SQL names no id: with key "GROUP", old value "Work" and
  // new value "Office", the whole group is renamed in one statement.
  const bool ok = runWrite(m_statements[S_REPLACE_VALUE], {&newValue, &key, &oldValue}, nullptr);
  report(callback, ok, ok ? "" : kSqlError);
}

void ContactProviderSqliteImpl::unassociateValue(const SAL::UUID& id, const aString& key, const aString& value,
                                                 Callback callback) {
  SAL::MutexLock lock(m_lock);
  const aString idText = id.toString();
  // Removes every row equal to the three texts, so repeated copies of a value go together.
  const bool ok = runWrite(m_statements[S_DELETE_VALUE], {&idText, &key, &value}, nullptr);
  report(callback, ok, ok ? "" : kSqlError);
}

bool ContactProviderSqliteImpl::executeQuoted(const char* sql) {
  // sqlite3_mprintf returns null when it runs out of memory. Callers pass its result straight in
  // and free it afterwards, which sqlite3_free allows for null.
  if (!sql) return false;
  char* error = nullptr;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "sqlite3_exec() returned %i: %s", rc, error ? error : "");
    // SQLite allocates the message, so it must be released with sqlite3_free once it has been
    // logged.
    sqlite3_free(error);
    return false;
  }
  return true;
}

void ContactProviderSqliteImpl::setAssociatedValue(const SAL::UUID& id, const aString& key, const aString& value,
                                                   Callback callback) {
  SAL::MutexLock lock(m_lock);
  const aString idText = id.toString();
  // Makes sure the key has a row before the update runs. %Q adds the quotes and doubles those
  // inside, so it's becomes 'it''s'; plain %s would let a quote end the text early.
  char* insert = sqlite3_mprintf(
      "INSERT INTO valueMappings SELECT %Q,%Q,%Q WHERE NOT EXISTS (SELECT * FROM valueMappings WHERE contactId=%Q "
      "AND key=%Q);",
      idText.c_str(), key.c_str(), value.c_str(), idText.c_str(), key.c_str());
  bool ok = executeQuoted(insert);
  sqlite3_free(insert);
  if (ok) {
    // Rewrites every row of the key. With no row before, the insert adds the value and this sets
    // it again; with rows "a" and "b" and the new value "c", the insert adds nothing and both rows
    // become "c".
    char* update = sqlite3_mprintf("UPDATE valueMappings SET value=%Q WHERE key=%Q AND contactId=%Q;", value.c_str(),
                                   key.c_str(), idText.c_str());
    ok = executeQuoted(update);
    sqlite3_free(update);
  }
  report(callback, ok, ok ? "" : kQuotedError);
}

void ContactProviderSqliteImpl::removeAssociatedValues(const SAL::UUID& id, const aString& key, Callback callback) {
  SAL::MutexLock lock(m_lock);
  const aString idText = id.toString();
  // Takes away all values of the key for this one contact; having none is not an error.
  char* sql = sqlite3_mprintf("DELETE FROM valueMappings WHERE key=%Q AND contactId=%Q;", key.c_str(), idText.c_str());
  const bool ok = executeQuoted(sql);
  sqlite3_free(sql);
  report(callback, ok, ok ? "" : kQuotedError);
}

bool ContactProviderSqliteImpl::getContacts(SAL::Array<ContactEntry>& contacts) {
  SAL::MutexLock lock(m_lock);
  // The rows are read first: the group repair below writes to the tables.
  sqlite3_stmt* statement = m_statements[S_ALL_CONTACTS];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "sqlite3_reset() returned %i", rc);
    return false;
  }
  // Rows are collected apart from the caller's array, so a read that breaks off leaves contacts
  // untouched. On success the entries are appended to what the array already holds.
  SAL::Array<ContactEntry> found;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    ContactEntry entry;
    const aString idText = columnText(statement, 0);
    entry.id.parse(idText.c_str(), idText.getLength());
    entry.name = columnText(statement, 1);
    found.add(entry);
  }
  // Ends the read on contacts before the repair starts to write.
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "getContacts", rc);
    return false;
  }
  SAL::SmartPtr<ContactProviderCallback> ignore;
  ignore.attach(new IgnoreResult());
  static const aString kGroup("GROUP");
  for (int i = 0; i < found.size(); ++i) {
    contacts.add(found[i]);
    SAL::Array<aString> groups;
    // The calls in this loop lock m_lock again on the same thread, so the mutex must be recursive.
    getAssociatedValues(found[i].id, kGroup, groups);
    // Goes backwards so that removeAt does not shift entries still to be visited. For an empty
    // name, "Work" and another empty name, only "Work" is left and nothing is added; for a single
    // empty name the list ends up empty and "contacts" is stored.
    for (int g = groups.size() - 1; g >= 0; --g) {
      if (groups[g].isEmpty()) {
        // Must come before removeAt, because the value is passed as a reference into the array.
        unassociateValue(found[i].id, kGroup, groups[g], ignore);
        groups.removeAt(g);
      }
    }
    if (groups.size() == 0) associateValue(found[i].id, kGroup, aString("contacts"), ignore);
  }
  return true;
}

// Returns -1 when the query fails, so a caller can tell that from 0, a key without values.
// Repeated rows are counted one by one.
int ContactProviderSqliteImpl::countValuesAssociatedWithKey(const SAL::UUID& id, const aString& key) {
  SAL::MutexLock lock(m_lock);
  sqlite3_stmt* statement = m_statements[S_COUNT_VALUES];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", "countValuesAssociatedWithKey", rc);
    return -1;
  }
  const aString idText = id.toString();
  sqlite3_clear_bindings(statement);
  bindTexts(statement, {&idText, &key});
  int count = 0;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) count = sqlite3_column_int(statement, 0);
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "countValuesAssociatedWithKey", rc);
    return -1;
  }
  return count;
}

bool ContactProviderSqliteImpl::getAssociatedValues(const SAL::UUID& id, ValueMap& values) {
  SAL::MutexLock lock(m_lock);
  sqlite3_stmt* statement = m_statements[S_ALL_VALUES_OF_CONTACT];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", "getAssociatedValues", rc);
    return false;
  }
  const aString idText = id.toString();
  sqlite3_clear_bindings(statement);
  bindTexts(statement, {&idText});
  // Relies on the map creating an empty list for a key it has not seen: the rows GROUP/Work,
  // GROUP/Home and URI/x give two entries, with two values under GROUP. Rows read before a failure
  // stay in the map.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
    values[columnText(statement, 0)].add(columnText(statement, 1));
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "getAssociatedValues", rc);
    return false;
  }
  return true;
}

// Appends to values without clearing it. The SQL has no ORDER BY, so callers must not count on an
// order.
bool ContactProviderSqliteImpl::getAssociatedValues(const SAL::UUID& id, const aString& key,
                                                    SAL::Array<aString>& values) {
  SAL::MutexLock lock(m_lock);
  sqlite3_stmt* statement = m_statements[S_VALUES_OF_KEY];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", "getAssociatedValues", rc);
    return false;
  }
  const aString idText = id.toString();
  sqlite3_clear_bindings(statement);
  bindTexts(statement, {&idText, &key});
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) values.add(columnText(statement, 0));
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "sqlite3_step() returned %i (error 0419201111045)", rc);
    return false;
  }
  return true;
}

bool ContactProviderSqliteImpl::getAssociatedValue(const SAL::UUID& id, const aString& key, aString& value) {
  SAL::Array<aString> values;
  // The called method takes the lock, so none is needed here. False covers both a failed query and
  // a key without values; value is then unchanged.
  if (!getAssociatedValues(id, key, values) || values.size() == 0) return false;
  value = values[0];
  return true;
}

// Looks across all contacts and returns each different value once, so the key "GROUP" gives the
// list of group names in use.
bool ContactProviderSqliteImpl::getGlobalAssociatedValues(const aString& key, SAL::Array<aString>& values) {
  SAL::MutexLock lock(m_lock);
  sqlite3_stmt* statement = m_statements[S_ALL_VALUES_OF_KEY];
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_reset() returned %i", "getGlobalAssociatedValues", rc);
    return false;
  }
  sqlite3_clear_bindings(statement);
  bindTexts(statement, {&key});
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) values.add(columnText(statement, 0));
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "getGlobalAssociatedValues", rc);
    return false;
  }
  return true;
}

// Serves both searches, so the statement passed in must take the key as its first parameter and
// the value or pattern as its second. Results are appended to ids.
bool ContactProviderSqliteImpl::readUuids(sqlite3_stmt* statement, const aString& key, const aString& value,
                                          SAL::Array<SAL::UUID>& ids) {
  SAL::MutexLock lock(m_lock);
  int rc = sqlite3_reset(statement);
  if (rc != SQLITE_OK) {
    SAL_LOG_ERROR(getLog, "sqlite3_reset() returned %i (error 0419201111046)", rc);
    return false;
  }
  sqlite3_clear_bindings(statement);
  bindTexts(statement, {&key, &value});
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const aString text = columnText(statement, 0);
    SAL::UUID id;
    // A stored id that does not parse as a UUID is left out and the search goes on.
    if (id.parse(text.c_str(), text.getLength())) ids.add(id);
  }
  if (rc != SQLITE_DONE) {
    SAL_LOG_ERROR(getLog, "%s: sqlite3_step() returned %i", "readUuids", rc);
    return false;
  }
  return true;
}

bool ContactProviderSqliteImpl::getContactsWithAssociatedValue(const aString& key, const aString& value,
                                                               SAL::Array<SAL::UUID>& ids) {
  return readUuids(m_statements[S_CONTACTS_WITH_VALUE], key, value, ids);
}

bool ContactProviderSqliteImpl::getContactsFromVCard(const aString& key, const aString& pattern,
                                                     SAL::Array<SAL::UUID>& ids) {
  // The pattern goes to LIKE as it is: % stands for any run of characters, _ for one, and ASCII
  // case is ignored by default. "%desk%" finds "Front Desk 2", while "desk" without wildcards
  // matches only a value of just those four letters.
  return readUuids(m_statements[S_CONTACTS_WITH_VALUE_LIKE], key, pattern, ids);
}

}  // namespace SIP
