/*
 * Keeps one owner's blocked addresses in memory and in a SQLite table. Construction loads that
 * owner's rows; after that lookups search only the memory list, so they still answer when the
 * database could not be opened. Additions and removals change the memory list first and then run
 * one SQL statement through writeRow. That order matters when the file proves damaged, because the
 * replacement file is filled from memory. The public operations take the mutex, and the private
 * helpers expect it to be held already.
 */
#include "Enablers/RCS/impl/BlockedListSqlite.h"

#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getBlockListLog, "rcs.chat.blocklist")

using SAL::aString;

namespace RCS {

namespace {
constexpr const char* kDbName = "rcschat.db3";
}  // namespace

BlockedListSqlite::BlockedListSqlite(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) {
  SAL_LOG_INFO(getBlockListLog, "%s(): ", "RCS::BlockedListSqlite::BlockedListSqlite");
  m_owner = SAL::Device::getIMSI();
  const aString folder =
      chatDatabaseFolder(identity, SAL::ConfigurationStore::getInt("Db3.SubFolder", 0) != 0);
  // An empty folder gives an empty default path, not the bare relative name "rcschat.db3". The
  // name is appended without a separator, so the folder has to end in one.
  const aString computed = folder.isEmpty() ? aString() : folder + kDbName;
  m_path = SAL::ConfigurationStore::getString("BlockedList.SQLFile", computed.c_str());
  SAL::MutexLock lock(m_lock);
  openDatabase();
}

BlockedListSqlite::~BlockedListSqlite() {
  SAL_LOG_INFO(getBlockListLog, "%s(): ", "RCS::BlockedListSqlite::~BlockedListSqlite");
  SAL::MutexLock lock(m_lock);
  if (m_sqlFile) {
    m_sqlFile->close();
    m_sqlFile.clear();
  }
}

SAL::SmartPtr<BlockedList> BlockedListSqlite::create(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) {
  SAL::SmartPtr<BlockedList> made;
  made.attach(new BlockedListSqlite(identity));
  return made;
}

// Runs again from the start when damage was handled. On other failures before the SELECT is ready,
// the connection is dropped and m_list stays as it was.
void BlockedListSqlite::openDatabase() {
  m_sqlFile = openChatDatabase(m_path.c_str(), kDbName, false);
  if (!m_sqlFile) {
    SAL_LOG_ERROR(getBlockListLog, "%s(): Unable to open blocklist database", "BlockedListSqlite");
    return;
  }
  if (!m_sqlFile->execute("CREATE TABLE IF NOT EXISTS blocklist (owner TEXT, uri TEXT);")) {
    if (handleDamage(m_sqlFile.get(), kDbName)) {
      openDatabase();
      return;
    }
    SAL_LOG_WARN(getBlockListLog, "%s(): Failed to prepare the create statement", "BlockedListSqlite");
    m_sqlFile->close();
    m_sqlFile.clear();
    return;
  }
  SAL::SmartPtr<SAL::DbStatement> select = m_sqlFile->prepare("SELECT uri FROM blocklist WHERE owner=?");
  if (!select || !select->bindText(1, m_owner)) {
    m_sqlFile->close();
    m_sqlFile.clear();
    return;
  }
  // Cleared only once the SELECT is ready, so a repeated open does not append to rows read by an
  // earlier pass.
  m_list.removeAll();
  SAL::DbStepResult step;
  while ((step = select->step()) == SAL::DB_STEP_ROW) {
    SIP::Uri uri;
    uri.parse(select->columnText(0));
    m_list.add(uri);
  }
  // The statement is closed before handleDamage deals with the file it was reading.
  select->close();
  if (step == SAL::DB_STEP_ERROR && handleDamage(m_sqlFile.get(), kDbName)) openDatabase();
}

int BlockedListSqlite::findLocked(const SIP::Uri& uri) const {
  for (int i = 0; i < m_list.getSize(); ++i)
    if (m_list[i].isEqualAddress(uri)) return i;
  return -1;
}

bool BlockedListSqlite::getList(SAL::Array<SIP::Uri>& out) {
  SAL::MutexLock lock(m_lock);
  out.removeAll();
  out.append(m_list);
  return m_sqlFile && m_sqlFile->isOpen();
}

bool BlockedListSqlite::isBlocked(const SIP::Uri& uri) {
  SAL::MutexLock lock(m_lock);
  return findLocked(uri) >= 0;
}

// Makes at most two attempts, the second only after a damaged file was replaced. If recovery
// leaves no connection, the loop condition ends the run and the result is false.
bool BlockedListSqlite::writeRow(const char* sql, const SIP::Uri& uri) {
  if (!m_sqlFile) return false;
  for (int attempt = 0; attempt < 2 && m_sqlFile; ++attempt) {
    SAL::SmartPtr<SAL::DbStatement> statement = m_sqlFile->prepare(sql);
    bool done = false;
    if (statement) {
      if (!statement->bindText(1, m_owner) || !statement->bindText(2, uri.getAddress(true))) return false;
      done = statement->exec();
      statement->close();
      if (done) return true;
    }
    if (attempt == 0 && handleDamage(m_sqlFile.get(), kDbName)) {
      recoverLocked();
      continue;
    }
    // A statement that cannot even be prepared drops the connection, so later writes return false
    // at once. A failed exec keeps it open.
    if (!statement) {
      m_sqlFile->close();
      m_sqlFile.clear();
    }
    return false;
  }
  return false;
}

void BlockedListSqlite::recoverLocked() {
  // A fresh file: this SIM's list is written to it again.
  m_sqlFile.clear();
  // openDatabase reloads m_list from the new file, so the entries are copied first and put back
  // even if opening fails.
  const SAL::Array<SIP::Uri> kept = m_list;
  openDatabase();
  m_list = kept;
  if (!m_sqlFile) return;
  for (const SIP::Uri& entry : kept) {
    SAL::SmartPtr<SAL::DbStatement> insert = m_sqlFile->prepare("INSERT INTO blocklist (owner, uri) VALUES (?, ?)");
    if (!insert) return;
    if (insert->bindText(1, m_owner) && insert->bindText(2, entry.getAddress(true))) insert->exec();
    insert->close();
  }
}

bool BlockedListSqlite::addToList(const SIP::Uri& uri) {
  SAL::MutexLock lock(m_lock);
  // A duplicate returns false without touching the database.
  if (findLocked(uri) >= 0) {
    SAL_LOG_WARN(getBlockListLog, "%s(): '%s' is already in the block list", "addToList",
                 uri.getAddress(true).c_str());
    return false;
  }
  m_list.add(uri);
  return writeRow("INSERT INTO blocklist (owner, uri) VALUES (?, ?)", uri);
}

bool BlockedListSqlite::removeFromList(const SIP::Uri& uri) {
  SAL::MutexLock lock(m_lock);
  const int at = findLocked(uri);
  // The row holds the entry's address as it was added; the same entry may be
  // named here in another case, which the delete's comparison would miss.
  SIP::Uri stored(uri);
  if (at >= 0) {
    stored = m_list[at];
    m_list.removeAt(at);
  } else {
    SAL_LOG_WARN(getBlockListLog, "%s(): uri '%s' not in list, removing from database anyways", "removeFromList",
                 uri.getAddress(true).c_str());
  }
  // Runs even when memory had no match, so a row that was never loaded can still be deleted.
  return writeRow("DELETE FROM blocklist WHERE owner=? AND uri=?", stored);
}

}  // namespace RCS
