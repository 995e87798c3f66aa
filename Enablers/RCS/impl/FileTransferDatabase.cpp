// The file-transfer database "filetransfer.db3": failed MSRP transfers kept
// for a resume and deferred transfers over HTTP, one row per session id.
// Opened for each operation and closed at its end; statements bind every
// value; sizes and offsets are whole 64-bit integers.
#include <cinttypes>
#include <string>
#include <vector>

#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/Multipart.h"

// Rows are told apart by their flags: 1 marks a deferred transfer, 1 with 4 one already uploaded
// that the peer has yet to fetch, 2 a failed one that may resume. At start
// loadPersistentFileTransfers passes the rows of the current identity to loadFtFromDisk, which
// puts deferred ones into m_records and resumable ones into m_failedTransfers; rows it turns down
// are deleted. Later persistFailedFileTransfer writes a row when a transfer breaks off, and
// loadFailedFileTransfer finds it again and checks the file on disk before a resume. m_dbLock
// spans the work from open to close and m_lock guards the lists in memory; where both are held,
// m_dbLock is taken first.
SAL_LOG_CHANNEL(getDbLog, "rcs.filetransfer")

namespace RCS {

using SAL::aString;

namespace {

const char kFileName[] = "filetransfer.db3";
// The primary key makes INSERT OR REPLACE overwrite an earlier row of the same session whole,
// while several rows may share one fileTransferId. A change of the columns needs a higher
// kSchemaVersion as well, because IF NOT EXISTS leaves an existing table as it is. The two times
// are TEXT, written by numberText and read by readNumber.
const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS fileTransfers (sessionId TEXT PRIMARY KEY, fileTransferId TEXT, identity TEXT, "
    "incoming INT, remoteUri TEXT, filePath TEXT, fileHash TEXT, localHash TEXT, progress INT, size INT, flags INT, "
    "timestamp TEXT, expiry TEXT, imdn TEXT, external_url TEXT, sip_instance TEXT);";

SAL::SmartPtr<SAL::Database> openDatabase(const aString& path) {
  if (path.isEmpty()) return SAL::SmartPtr<SAL::Database>();
  return openChatDatabase(path.c_str(), kFileName, true);
}

// A decimal text; 0 when it does not read as one.
int64_t readNumber(const aString& text) {
  char* end = nullptr;
  // strtoll stops at the first character that is no digit, so "12ab" gives 12. Where it read
  // nothing, end still points at the start of the text, and that is how "" and "abc" become 0.
  const long long value = strtoll(text.c_str(), &end, 10);
  return end && end != text.c_str() ? int64_t(value) : 0;
}

// The table at the current schema: older data is discarded and a new file
// is stamped with the schema, so the next load keeps what is written now.
void prepareTable(SAL::Database& db, const char* caller) {
  int32_t version = -1;
  // A failed query counts as version -1, which is below any schema number from 0 up, so a file
  // whose version cannot be read is rebuilt like an old one. A file with a higher version than
  // ours keeps its rows.
  if (!db.queryInt(version, "PRAGMA user_version;")) version = -1;
  SAL_LOG_INFO(getDbLog, "%s(): Database schema %d, latest schema %d", caller, version,
               FileTransferManagerImpl::kSchemaVersion);
  if (version < FileTransferManagerImpl::kSchemaVersion) {
    db.execute("DROP TABLE IF EXISTS schema;");
    db.execute("drop table if exists fileTransfers");
    db.execute("PRAGMA user_version=%d;", FileTransferManagerImpl::kSchemaVersion);
  }
  // The statement goes in as an argument of "%s" because execute() takes a format string. Running
  // it on a table that exists already changes nothing, so callers may prepare the table before
  // each write.
  db.execute("%s", kCreateTable);
}

aString numberText(int64_t value) { return aString::formatted("%" PRId64, value); }

// An empty first hash matches nothing, not even another empty one. The callers pass the freshly
// computed hash first, so a file that gave no hash is treated as changed rather than as equal to a
// row without one.
bool sameHash(const aString& a, const aString& b) { return !a.isEmpty() && a.compareNoCase(b.c_str()) == 0; }

}  // namespace

SAL::SmartPtr<SIP::SIPStackIdentity> FileTransferManagerImpl::currentIdentity() {
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    // The references are copied under m_refsLock and called after it is released, so the client
    // and the stack are not entered with the lock held. The client's identity comes first; the
    // stack's default one stands in when there is no client or it has none.
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
    stack = m_stack;
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  if (client) identity = client->getIdentity();
  if (!identity && stack) identity = stack->getDefaultIdentity();
  return identity;
}

// This text is the value of the identity column. The writes store it and the lookups compare with
// it, so rows of another account in the same file stay out of sight. Without an identity it is
// empty.
aString FileTransferManagerImpl::identityAddress() {
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = currentIdentity();
  return identity ? identity->getUri().getAddress(true) : aString();
}

aString FileTransferManagerImpl::databasePath() {
  const bool subFolder = SAL::ConfigurationStore::getInt("Db3.SubFolder", 0) != 0;
  const aString folder = chatDatabaseFolder(currentIdentity(), subFolder);
  // The name is appended directly, so the folder must end with its separator. An empty folder is
  // passed on as an empty path, which openDatabase answers with null.
  return folder.isEmpty() ? folder : folder + kFileName;
}

SAL::Array<FileTransferRecordPtr> FileTransferManagerImpl::getFailedTransfers() {
  SAL::MutexLock lock(m_lock);
  // The array is returned by value, so a caller can walk it without m_lock; the records in it are
  // still the shared ones.
  return m_failedTransfers;
}

void FileTransferManagerImpl::storeDeferredFt(const FileTransferRecordPtr& record) {
  if (!record) return;
  SAL_LOG_INFO(getDbLog, "%s(): Storing deferred session id %s ft-id %s", "storeDeferredFt",
               record->getSessionId().c_str(), record->getFileTransferId().c_str());
  SAL::MutexLock lock(m_dbLock);
  SAL::SmartPtr<SAL::Database> db = openDatabase(databasePath());
  if (!db) return;
  // With "Db3.SubFolder" the identity's file may be new: the load at start
  // knew no identity and made the table in the base folder only.
  prepareTable(*db, "storeDeferredFt");
  // fileHash, localHash and progress are left out and become NULL, since a deferred file is
  // fetched or announced by its URL and not continued from an offset. A row that a failed attempt
  // left under the same session id is replaced, flag 2 included.
  SAL::SmartPtr<SAL::DbStatement> insert = db->prepare(
      "INSERT OR REPLACE INTO fileTransfers (sessionId, fileTransferId, identity, incoming, remoteUri, filePath, size, "
      "flags, timestamp, expiry, imdn, external_url, sip_instance) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?);");
  // 5 is 1 (deferred) plus 4 (uploaded, not yet fetched by the peer). loadFtFromDisk turns the
  // bits back into the two states, and removeDeferredFt needs the same number to find the row.
  const int flags = record->getState() == FileTransferSuccessfulNotRecv ? 5 : 1;
  // The chain stops at the first bind that fails, so exec() runs only on a complete row. The
  // timestamp is the start time for an incoming file and the end of the upload for an outgoing
  // one; the age of the row is measured from it at the next load.
  const bool done = insert && insert->bindText(1, record->getSessionId()) &&
                    insert->bindText(2, record->getFileTransferId()) && insert->bindText(3, identityAddress()) &&
                    insert->bindInt(4, record->isIncoming() ? 1 : 0) &&
                    insert->bindText(5, record->getRemoteUri().getAddress(true)) &&
                    insert->bindText(6, record->getFilePath()) && insert->bindInt(7, int64_t(record->getFileSize())) &&
                    insert->bindInt(8, flags) && insert->bindText(9, numberText(record->isIncoming() ? record->getStartTime()
                                                                                  : record->getUploadCompletionTime())) &&
                    insert->bindText(10, numberText(record->getExpiry())) &&
                    insert->bindText(11, record->getImdnMessageId()) &&
                    insert->bindText(12, record->getExternalUrl().getUriText()) &&
                    insert->bindText(13, record->getSenderInstance()) && insert->exec();
  if (!done) SAL_LOG_WARN(getDbLog, "%s(): Failed to save FT to database", "storeDeferredFt");
  if (insert) insert->close();
  db->close();
}

void FileTransferManagerImpl::removeDeferredFt(const FileTransferRecordPtr& record, uint32_t flags) {
  if (!record) return;
  SAL_LOG_INFO(getDbLog, "%s(): Removing deferred session id %s ft-id %s", "removeDeferredFt",
               record->getSessionId().c_str(), record->getFileTransferId().c_str());
  SAL::MutexLock lock(m_dbLock);
  SAL::SmartPtr<SAL::Database> db = openDatabase(databasePath());
  if (!db) return;
  // The flags are compared as a whole number: a call with 1 does not touch a row stored with 5,
  // nor the row of a failed MSRP transfer with 2. The caller therefore has to pass the number the
  // row was written with.
  SAL::SmartPtr<SAL::DbStatement> remove =
      db->prepare("DELETE FROM fileTransfers WHERE (identity=?) AND (sessionId=?) AND (flags=?);");
  if (remove && remove->bindText(1, identityAddress()) && remove->bindText(2, record->getSessionId()) &&
      remove->bindInt(3, int64_t(flags)))
    remove->exec();
  if (remove) remove->close();
  db->close();
}

void FileTransferManagerImpl::removePersistedFt(const aString& sessionId) {
  SAL::MutexLock lock(m_dbLock);
  SAL::SmartPtr<SAL::Database> db = openDatabase(databasePath());
  if (!db) return;
  // No flags are asked for here, so the row goes whatever its kind. complete() relies on this to
  // forget a session that has reached its end.
  SAL::SmartPtr<SAL::DbStatement> remove = db->prepare("delete from fileTransfers where (identity=?) and (sessionId=?);");
  if (remove && remove->bindText(1, identityAddress()) && remove->bindText(2, sessionId)) remove->exec();
  if (remove) remove->close();
  db->close();
}

void FileTransferManagerImpl::persistFailedFileTransfer(const FileTransferRecordPtr& record) {
  if (!record) return;
  SAL_LOG_INFO(getDbLog, "%s(): id %s (ft-id %s) size %" PRIu64 " / %" PRIu64, "persistFailedFileTransfer",
               record->getSessionId().c_str(), record->getFileTransferId().c_str(), record->getTransferred(),
               record->getFileSize());
  // The three tests that follow decide what is worth a row: resume is switched on, there is a
  // file-transfer-id by which both sides can name the file, and the type is a plain file or a pull
  // in which this side receives. Image shares, location types and pulls in which this side sends
  // get none.
  if (SAL::ConfigurationStore::getInt("RCS.FT.Resume", 0) == 0) {
    SAL_LOG_INFO(getDbLog, "%s(): FT resume disabled", "persistFailedFileTransfer");
    return;
  }
  if (record->getFileTransferId().isEmpty()) {
    SAL_LOG_INFO(getDbLog, "%s(): Won't persist a failed FT with no file-transfer-id", "persistFailedFileTransfer");
    return;
  }
  const bool receiving = record->isReceivingSide();
  if (record->getType() == FileTransferTypePull && receiving) {
    SAL_LOG_INFO(getDbLog, "%s(): This was a pull recvonly request, treating as a normal recvonly",
                 "persistFailedFileTransfer");
  } else if (record->getType() != FileTransferTypeNormal) {
    SAL_LOG_INFO(getDbLog, "%s(): Not persisting FT of type %d", "persistFailedFileTransfer", record->getType());
    return;
  }
  const bool incoming = receiving;
  // Two hashes serve two checks. localHash covers the partial file received so far and shows later
  // whether it was touched; fileHash covers the whole file and is what the two parties compare.
  // Both are worked out before m_dbLock is taken, so hashing a large file does not hold up other
  // database work.
  const aString localHash = incoming ? SIP::MSRPFileSession::computeFileHash(record->getFilePath().c_str()) : aString();
  const aString fileHash = record->fileHash();
  bool done = false;
  {
    SAL::MutexLock lock(m_dbLock);
    SAL::SmartPtr<SAL::Database> db = openDatabase(databasePath());
    if (db) {
      prepareTable(*db, "persistFailedFileTransfer");
      SAL::SmartPtr<SAL::DbStatement> insert = db->prepare(
          "INSERT OR REPLACE INTO fileTransfers (sessionId, fileTransferId, identity, incoming, remoteUri, filePath, "
          "fileHash, localHash, progress, size, flags, timestamp, sip_instance) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?);");
      // Flags 2 mark the row as resumable. The timestamp is the moment of the failure, so the age
      // limit at the next load counts from the last attempt and not from the first.
      done = insert && insert->bindText(1, record->getSessionId()) &&
             insert->bindText(2, record->getFileTransferId()) && insert->bindText(3, identityAddress()) &&
             insert->bindInt(4, incoming ? 1 : 0) && insert->bindText(5, record->getRemoteUri().getAddress(true)) &&
             insert->bindText(6, record->getFilePath()) && insert->bindText(7, fileHash) &&
             insert->bindText(8, localHash) && insert->bindInt(9, int64_t(record->getTransferred())) &&
             insert->bindInt(10, int64_t(record->getFileSize())) && insert->bindInt(11, 2) &&
             insert->bindText(12, numberText(SAL::Time::currentTimeMs())) &&
             insert->bindText(13, record->getSenderInstance()) && insert->exec();
      if (insert) insert->close();
      db->close();
    }
  }
  if (!done) {
    SAL_LOG_WARN(getDbLog, "%s(): Failed to save FT to database", "persistFailedFileTransfer");
    return;
  }
  // From here incoming means that this side receives the bytes, not that the peer sent the INVITE.
  // A pull we asked for was outgoing as a dialog and becomes incoming here, the same value that
  // its row holds.
  record->setIncoming(incoming);
  record->setDirection(incoming ? 2 : 1);
  record->setFileHash(fileHash);
  {
    SAL::MutexLock lock(m_lock);
    bool known = false;
    // One failure can arrive twice, first as an aborted MSRP transfer and then as the end of its
    // dialog. The comparison is by object, so the second call rewrites the row but adds no second
    // entry.
    for (int i = 0; i < m_failedTransfers.size(); ++i) known = known || m_failedTransfers[i] == record;
    if (!known) m_failedTransfers.add(record);
  }
  SAL_LOG_INFO(getDbLog, "%s(): Saved information for failed FT session %s call-id %s ft id %s size %" PRIu64
               " local hash %s",
               "persistFailedFileTransfer", record->getSessionId().c_str(), record->getCallId().c_str(),
               record->getFileTransferId().c_str(), record->getFileSize(), localHash.c_str());
}

// out can be filled even when the answer is LoadFileGone or LoadFileChanged, because the row is
// read before the file is checked. Its content is to be used after LoadFound.
int32_t FileTransferManagerImpl::loadFailedFileTransfer(const aString& id, bool byFileTransferId, FailedTransfer& out) {
  if (id.isEmpty()) {
    SAL_LOG_INFO(getDbLog, "%s(): id is null", "loadFailedFileTransfer");
    return LoadNotFound;
  }
  if (byFileTransferId)
    SAL_LOG_INFO(getDbLog, "%s(): looking for a failed transfer with file-transfer-id=%s", "loadFailedFileTransfer",
                 id.c_str());
  else
    SAL_LOG_INFO(getDbLog, "%s(): looking for a failed transfer with session id=%s", "loadFailedFileTransfer",
                 id.c_str());
  bool found = false;
  {
    SAL::MutexLock lock(m_dbLock);
    SAL::SmartPtr<SAL::Database> db = openDatabase(databasePath());
    if (!db) return LoadNotFound;
    db->setBusyTimeout(1500);
    // The column order is what the indexes below count on: 0 is the session id and 9 the flags.
    // Rows without a file-transfer-id are left out by the query, as no resume could name them to
    // the peer.
    SAL::SmartPtr<SAL::DbStatement> select = db->prepare(
        byFileTransferId
            ? "SELECT sessionId, incoming, fileTransferId, remoteUri, filePath, fileHash, localHash, progress, size, "
              "flags FROM fileTransfers WHERE identity=? AND ((length(fileTransferId)>0) AND (fileTransferId=?));"
            : "SELECT sessionId, incoming, fileTransferId, remoteUri, filePath, fileHash, localHash, progress, size, "
              "flags FROM fileTransfers WHERE identity=? AND ((length(fileTransferId)>0) AND (sessionId=?));");
    if (select && select->bindText(1, identityAddress()) && select->bindText(2, id)) {
      while (!found && select->step() == SAL::DB_STEP_ROW) {
        // Several rows can share a file-transfer-id, so the loop passes over those without bit 2
        // and stops at the first resumable one. Flags 5, for instance, give 5 & 2 = 0 and are
        // skipped.
        if ((select->columnInt64(9) & 2) == 0) continue;
        out.sessionId = select->columnText(0);
        out.incoming = select->columnInt(1) != 0;
        out.fileTransferId = select->columnText(2);
        out.remote.parse(select->columnText(3));
        out.filePath = select->columnText(4);
        out.fileHash = select->columnText(5);
        out.localHash = select->columnText(6);
        out.progress = uint64_t(select->columnInt64(7));
        out.size = uint64_t(select->columnInt64(8));
        found = true;
      }
    }
    if (select) select->close();
    db->close();
  }
  if (!found) {
    if (byFileTransferId)
      SAL_LOG_INFO(getDbLog, "%s(): Not found for ft-id '%s'", "loadFailedFileTransfer", id.c_str());
    else
      SAL_LOG_INFO(getDbLog, "%s(): Not found for session-id '%s'", "loadFailedFileTransfer", id.c_str());
    return LoadNotFound;
  }
  // An outgoing file must still be the one offered before, since the peer holds its first part: it
  // has to exist and hash to the stored value. A row without a stored hash fails this test too.
  if (!out.incoming) {
    if (!SAL::File::exists(out.filePath.c_str())) {
      SAL_LOG_WARN(getDbLog, "%s(): File no longer exists: %s", "loadFailedFileTransfer", out.filePath.c_str());
      return LoadFileGone;
    }
    if (!sameHash(SIP::MSRPFileSession::computeFileHash(out.filePath.c_str()), out.fileHash)) {
      SAL_LOG_WARN(getDbLog, "%s(): File hash changed: %s", "loadFailedFileTransfer", out.filePath.c_str());
      return LoadFileChanged;
    }
  } else if (SAL::File::exists(out.filePath.c_str())) {
    // With the size check on, an unreadable size counts as a mismatch as well. If the row says
    // 4096 bytes and the file has 4000, the rest would be appended at the wrong place, so the
    // resume is refused.
    int64_t size = 0;
    if (SAL::ConfigurationStore::getInt("RCS.FileTransfer.CheckPartialSize", 0) != 0 &&
        (!SAL::File::getSize(out.filePath.c_str(), size) || uint64_t(size) != out.progress)) {
      SAL_LOG_WARN(getDbLog, "%s(): Local partial file has different size (%" PRId64 " should be %" PRIu64
                   "), cannot resume: %s",
                   "loadFailedFileTransfer", size, out.progress, out.filePath.c_str());
      return LoadFileChanged;
    }
    const aString partial = SIP::MSRPFileSession::computeFileHash(out.filePath.c_str());
    if (!sameHash(partial, out.localHash)) {
      // Here a differing hash of the partial file refuses the resume only when the setting asks
      // for it and is otherwise just logged. loadFtFromDisk is stricter and drops such a row
      // without asking the setting.
      if (SAL::ConfigurationStore::getInt("RCS.FileTransfer.CheckPartialHash", 0) != 0) {
        SAL_LOG_WARN(getDbLog, "%s(): Local partial file has different hash, cannot resume: %s (is %s, should be %s)",
                     "loadFailedFileTransfer", out.filePath.c_str(), partial.c_str(), out.localHash.c_str());
        return LoadFileChanged;
      }
      SAL_LOG_WARN(getDbLog, "%s(): Local partial file has different hash %s (is %s, should be %s)",
                   "loadFailedFileTransfer", out.filePath.c_str(), partial.c_str(), out.localHash.c_str());
    }
  }
  if (out.fileTransferId.isEmpty()) {
    SAL_LOG_INFO(getDbLog, "%s(): This FT has no file-transfer-id; cannot resume", "loadFailedFileTransfer");
    return LoadNotFound;
  }
  SAL_LOG_INFO(getDbLog, "%s(): Found a transfer, id=%s, ft id %s, incoming=%d, progress %" PRIu64 "/%" PRIu64,
               "loadFailedFileTransfer", out.sessionId.c_str(), out.fileTransferId.c_str(), int(out.incoming),
               out.progress, out.size);
  return LoadFound;
}

void FileTransferManagerImpl::loadPersistentFileTransfers() {
  {
    SAL::MutexLock lock(m_lock);
    // The list is rebuilt from the rows, so the old entries go first; if the database cannot be
    // opened the list stays empty.
    m_failedTransfers.setSize(0);
  }
  SAL::MutexLock lock(m_dbLock);
  SAL::SmartPtr<SAL::Database> db = openDatabase(databasePath());
  if (!db) return;
  db->setBusyTimeout(500);
  // The table is prepared before the identity is looked at, so it exists at the current schema
  // even when the load ends early for want of an identity.
  prepareTable(*db, "loadPersistentFileTransfers");
  db->setBusyTimeout(1500);
  const aString identity = identityAddress();
  if (identity.isEmpty()) {
    SAL_LOG_INFO(getDbLog, "%s(): Identity is null; no failed FTs will be loaded", "loadPersistentFileTransfers");
    db->close();
    return;
  }
  // Rows to delete are collected and removed after the select is closed, so the table does not
  // change under the statement that is reading it. The session id alone is enough for the delete,
  // being the primary key.
  std::vector<aString> stale;
  SAL::SmartPtr<SAL::DbStatement> select = db->prepare(
      "SELECT incoming, sessionId, fileTransferId, remoteUri, filePath, fileHash, localHash, progress, size, flags, "
      "timestamp, expiry, imdn, external_url, sip_instance FROM fileTransfers WHERE identity=?;");
  if (select && select->bindText(1, identity))
    while (select->step() == SAL::DB_STEP_ROW)
      if (!loadFtFromDisk(*select)) stale.push_back(select->columnText(1));
  if (select) select->close();
  for (const aString& sessionId : stale) {
    SAL::SmartPtr<SAL::DbStatement> remove = db->prepare("DELETE from fileTransfers where sessionId=?;");
    if (remove && remove->bindText(1, sessionId) && remove->exec())
      SAL_LOG_INFO(getDbLog, "%s(): session id %s removed", "loadPersistentFileTransfers", sessionId.c_str());
    if (remove) remove->close();
  }
  db->close();
}

// The result says what happens to the row, not whether something was loaded: false has the caller
// delete it, true keeps it. The caller holds m_dbLock, and m_lock is taken in here for the lists.
bool FileTransferManagerImpl::loadFtFromDisk(SAL::DbStatement& row) {
  const bool incoming = row.columnInt(0) != 0;
  const aString sessionId = row.columnText(1);
  const aString fileTransferId = row.columnText(2);
  SIP::Uri remote;
  remote.parse(row.columnText(3));
  const aString filePath = row.columnText(4);
  const aString fileHash = row.columnText(5);
  const aString localHash = row.columnText(6);
  const int64_t progress = row.columnInt64(7);
  const int64_t size = row.columnInt64(8);
  const int64_t flags = row.columnInt64(9);
  const int64_t timestamp = readNumber(row.columnText(10));
  const int64_t now = SAL::Time::currentTimeMs();
  // A timestamp that does not read as a number is 0 and gives an age reaching back to the epoch. A
  // timestamp in the future gives a negative age and the row stays.
  if (now - timestamp > kMaxRowAgeMs) {
    SAL_LOG_INFO(getDbLog, "File-transfer with session %s, file-transfer-id %s has expired - removing from database",
                 sessionId.c_str(), fileTransferId.c_str());
    return false;
  }
  const aString contentType = SIP::Mime::getContentTypeForFile(filePath.c_str());
  // Bit 1 is tested before bit 2, so a deferred row is restored without a look at the file or at
  // the resume setting: what counts for it is the URL. It joins m_records, where getTransfer and
  // the expiry timer can find it.
  if (flags & 1) {
    FileTransferRecordPtr record =
        SAL::adopt(new FileTransferRecord(sessionId, FileTransferTypeNormal, filePath, remote, contentType, aString()));
    record->setIncoming(incoming);
    record->setDirection(incoming ? 2 : 1);
    record->setState((flags & 4) ? FileTransferSuccessfulNotRecv : FileTransferDeferred);
    record->setStoreAndForward(true);
    record->setFileTransferIdForResume(fileTransferId);
    // The constructor has read the size of whatever lies at the path and made a new IMDN id. The
    // stored values replace both, so that reports for this message still match the id the peer
    // knows.
    record->setFileSize(uint64_t(size));
    record->setImdnMessageId(row.columnText(12));
    record->setExternalUrl(SIP::HttpUri(row.columnText(13)));
    record->setExpiry(readNumber(row.columnText(11)));
    record->setSenderInstance(row.columnText(14));
    if (!incoming) record->setUploadCompletionTime(timestamp);
    {
      SAL::MutexLock lock(m_lock);
      m_records.addTail(record);
    }
    // A negative expiry stands for a link without an end and arms no timer. One that ran out while
    // the program was not running is armed as well, so its end is still reported through onTimer.
    if (record->getExpiry() >= 0 && SAL::ConfigurationStore::getInt("RCS.FtHttp.Expires", 0) != 0)
      armExpiryTimer(record);
    return true;
  }
  // A row with neither bit is left in the table and loads nothing.
  if ((flags & 2) == 0) return true;
  // False deletes the row, so a start with resume switched off forgets the failed transfers for
  // good, even if it is switched on again later.
  if (SAL::ConfigurationStore::getInt("RCS.FT.Resume", 0) == 0) {
    SAL_LOG_INFO(getDbLog, "%s(): Resumable FT found in database (Session %s, ft-id %s) but FT resume is disabled",
                 "loadFtFromDisk", sessionId.c_str(), fileTransferId.c_str());
    return false;
  }
  if (!incoming) {
    if (!SAL::File::exists(filePath.c_str())) {
      SAL_LOG_WARN(getDbLog, "%s(): File no longer exists: %s", "loadFtFromDisk", filePath.c_str());
      return false;
    }
    if (!sameHash(SIP::MSRPFileSession::computeFileHash(filePath.c_str()), fileHash)) {
      SAL_LOG_WARN(getDbLog, "%s(): File hash changed: %s", "loadFtFromDisk", filePath.c_str());
      return false;
    }
  } else {
    // Unlike loadFailedFileTransfer, the load at start gives up an incoming row whose partial file
    // is gone.
    if (!SAL::File::exists(filePath.c_str())) {
      SAL_LOG_WARN(getDbLog, "%s(): Local file doesn't exist %s", "loadFtFromDisk", filePath.c_str());
      return false;
    }
    int64_t partialSize = 0;
    if (SAL::ConfigurationStore::getInt("RCS.FileTransfer.CheckPartialSize", 0) != 0 &&
        (!SAL::File::getSize(filePath.c_str(), partialSize) || partialSize != progress)) {
      SAL_LOG_WARN(getDbLog, "%s(): Local partial file has different size (%" PRId64 " should be %" PRId64
                   "), cannot resume: %s",
                   "loadFtFromDisk", partialSize, progress, filePath.c_str());
      return false;
    }
    if (!sameHash(SIP::MSRPFileSession::computeFileHash(filePath.c_str()), localHash)) {
      SAL_LOG_WARN(getDbLog, "%s(): Local partial file has different hash, cannot resume: %s", "loadFtFromDisk",
                   filePath.c_str());
      return false;
    }
  }
  // A file this side was receiving comes back as a pull: resuming it from here means asking the
  // peer for the rest. The pull type also keeps the constructor from taking the size of the
  // partial file for that of the whole.
  FileTransferRecordPtr record = SAL::adopt(new FileTransferRecord(
      sessionId, incoming ? FileTransferTypePull : FileTransferTypeNormal, filePath, remote, contentType, aString()));
  record->setIncoming(incoming);
  record->setDirection(incoming ? 2 : 1);
  record->setFileHash(fileHash);
  record->setFileTransferIdForResume(fileTransferId);
  record->setFileSize(uint64_t(size));
  // The stored progress is set for the receiving side, whose partial file it describes. A restored
  // outgoing record shows no bytes done.
  if (incoming) record->setProgress(uint64_t(progress));
  record->setSenderInstance(row.columnText(14));
  SAL::MutexLock lock(m_lock);
  m_failedTransfers.add(record);
  return true;
}

}  // namespace RCS
