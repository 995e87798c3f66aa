// The store of accepted auto-configuration documents: one row per IMSI in
// "autoconfig.db3". The document text (it holds the SIP password and the
// token) is kept enciphered (SAL/OS/SealedText.h) under the key file
// "autoconfig.key" of the private application folder. Without a usable key
// nothing is stored.
#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdlib>
#include <mutex>

#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/OS/SealedText.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Database.h"
#include "SAL/Utils/XmlNormalizer.h"

SAL_LOG_CHANNEL(getAcLog, "rcse.autoconfig")

using SAL::aString;

namespace RCS {

namespace {

constexpr const char* kKeyFileName = "autoconfig.key";
constexpr const char* kDatabaseName = "autoconfig.db3";

std::mutex g_subfolderLock;
aString g_subfolder;  // guarded by g_subfolderLock

aString keyPath() { return SAL::File::getAppDocumentsFolderUTF8() + aString(kKeyFileName); }

struct Row {
  int count = 0;
  aString validity, doc, version, flags;
};

int copyFirstRow(void* arg, int columns, char** values, char**) {
  Row* row = static_cast<Row*>(arg);
  if (row->count++ > 0) return 0;
  auto text = [&](int i) { return aString(i < columns && values[i] ? values[i] : ""); };
  row->validity = text(0);
  row->doc = text(1);
  row->version = text(2);
  row->flags = text(3);
  return 0;
}

SAL::SmartPtr<SAL::Database> openDatabase(int busyMs) {
  const aString path = RcseAutoconfig::databasePath();
  if (path.isEmpty()) return {};
  SAL::SmartPtr<SAL::Database> db = SAL::Database::create(path.c_str());
  if (!db || !db->isOpen()) return {};
  // The database holds the enciphered documents only; keep it private all the same.
  ::chmod(path.c_str(), 0600);
  if (busyMs > 0) db->setBusyTimeout(busyMs);
  return db;
}

}  // namespace

void RcseAutoconfig::setDatabaseSubfolder(const char* subfolder) {
  std::lock_guard<std::mutex> guard(g_subfolderLock);
  g_subfolder = subfolder ? subfolder : "";
}

aString RcseAutoconfig::getDatabaseSubfolder() {
  std::lock_guard<std::mutex> guard(g_subfolderLock);
  return g_subfolder;
}

aString RcseAutoconfig::databasePath() {
  aString folder = SAL::File::getAppDocumentsFolderUTF8();
  if (folder.isEmpty()) return folder;
  const aString subfolder = getDatabaseSubfolder();
  if (!subfolder.isEmpty()) {
    SAL::File::createDirectory(folder.c_str());
    folder += subfolder;
    folder += "/";
    SAL::File::createDirectory(folder.c_str());
  }
  return folder + aString(kDatabaseName);
}

bool RcseAutoconfig::acs_encrypt(const std::string& plain, std::string& stored) {
  return SAL::sealText(keyPath(), plain, stored, getAcLog);
}

bool RcseAutoconfig::acs_decrypt(const std::string& stored, std::string& plain) {
  return SAL::openSealedText(keyPath(), stored, plain, getAcLog);
}

void RcseAutoconfig::storePersistent(const TiXmlDocument& document, const char* version, int64_t validity,
                                     const char* imsi, int32_t flags) {
  SAL::SmartPtr<SAL::Database> db = openDatabase(500);
  if (!db) return;
  db->execute("CREATE TABLE IF NOT EXISTS configs (imsi TEXT PRIMARY KEY, version INTEGER, validity TEXT, doc TEXT);");
  int32_t hasFlags = 0;
  db->queryInt(hasFlags, "SELECT COUNT(*) FROM pragma_table_info('configs') WHERE name='flags';");
  if (!hasFlags) db->execute("ALTER TABLE configs add flags INTEGER");
  TiXmlPrinter printer;
  document.Accept(&printer);
  std::string enciphered;
  if (!acs_encrypt(std::string(printer.CStr(), printer.Size()), enciphered)) {
    SAL_LOG_WARN(getAcLog, "Failed to store config to database");
    return;
  }
  const aString validityText = aString::formatted("%" PRId64, validity);
  if (db->execute("INSERT OR REPLACE INTO configs (imsi, version, validity, doc, flags) VALUES (%Q, %Q, %Q, %Q, %d);",
                  imsi ? imsi : "", version ? version : "", validityText.c_str(), enciphered.c_str(), flags)) {
    SAL_LOG_INFO(getAcLog, "Saved version:%s validity:%" PRId64 " for IMSI:%s", version ? version : "", validity,
                 imsi ? imsi : "");
  } else {
    SAL_LOG_WARN(getAcLog, "Failed to store config to database");
  }
  db->close();
}

bool RcseAutoconfig::loadPersistent(const char* imsi, TiXmlDocument& document, int64_t& validity, aString& version,
                                    int32_t& flags) {
  SAL_LOG_DEBUG(getAcLog, "loading config for IMSI:%s", imsi ? imsi : "");
  SAL::SmartPtr<SAL::Database> db = openDatabase(1500);
  if (!db) return false;
  Row row;
  const bool ran = db->query(copyFirstRow, &row, "SELECT validity, doc, version, flags FROM configs WHERE imsi=%Q;",
                             imsi ? imsi : "");
  db->close();
  if (!ran || row.count == 0) {
    SAL_LOG_WARN(getAcLog, "Failed to load config from database or no config found");
    return false;
  }
  document.Clear();
  // A stored text longer than the enciphered form of the largest document
  // read is not deciphered at all.
  if (size_t(row.doc.getLength()) > SAL::sealedTextLength(kMaxStoredBytes)) {
    SAL_LOG_WARN(getAcLog, "Document loaded from database failed to parse!");
    return false;
  }
  std::string plain;
  const bool deciphered = acs_decrypt(std::string(row.doc.c_str(), size_t(row.doc.getLength())), plain);
  const bool parsed = deciphered && SAL::parseXmlDocument(document, plain.data(), plain.size(), nullptr,
                                                          kMaxStoredBytes, SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN);
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  if (!parsed || !document.RootElement()) {
    SAL_LOG_WARN(getAcLog, "Document loaded from database failed to parse!");
    document.Clear();
    return false;
  }
  validity = std::strtoll(row.validity.c_str(), nullptr, 10);
  version = row.version;
  flags = int32_t(std::strtol(row.flags.c_str(), nullptr, 10));
  SAL_LOG_DEBUG(getAcLog, "validity:%" PRId64 " version:%s flags:%d", validity, version.c_str(), flags);
  const int64_t now = SAL::Time::currentTimeMs();
  if (validity > now) {
    const uint32_t seconds = uint32_t((validity - now) / 1000);
    SAL_LOG_DEBUG(getAcLog, "This document will expire in %u seconds (%u days)", seconds, seconds / 86400);
  }
  return true;
}

void RcseAutoconfig::updatePersistent(const char* imsi, const char* version) {
  SAL_LOG_DEBUG(getAcLog, "updating config for IMSI:%s version:%s flags:%d", imsi ? imsi : "", version ? version : "",
                0);
  SAL::SmartPtr<SAL::Database> db = openDatabase(500);
  if (!db) return;
  if (db->execute("UPDATE configs SET version=%Q, flags=%d WHERE imsi=%Q;", version ? version : "", 0,
                  imsi ? imsi : "")) {
    SAL_LOG_INFO(getAcLog, "Version %s flags %d", version ? version : "", 0);
  } else {
    SAL_LOG_WARN(getAcLog, "Failed to update config");
  }
  db->close();
}

void RcseAutoconfig::updateValidity(const char* imsi, int64_t validity) {
  SAL_LOG_DEBUG(getAcLog, "imsi:%s validity:%" PRId64, imsi ? imsi : "", validity);
  SAL::SmartPtr<SAL::Database> db = openDatabase(500);
  if (!db) return;
  const aString validityText = aString::formatted("%" PRId64, validity);
  if (!db->execute("UPDATE configs SET validity=%Q WHERE imsi=%Q;", validityText.c_str(), imsi ? imsi : "")) {
    SAL_LOG_WARN(getAcLog, "Failed to update config");
    db->execute("DELETE FROM configs WHERE imsi=%Q;", imsi ? imsi : "");
  }
  db->close();
}

void RcseAutoconfig::removePersistent(const char* imsi) {
  SAL_LOG_DEBUG(getAcLog, "imsi:%s", imsi ? imsi : "");
  SAL::SmartPtr<SAL::Database> db = openDatabase(500);
  if (!db) return;
  if (!db->execute("DELETE FROM configs WHERE imsi=%Q;", imsi ? imsi : "")) SAL_LOG_WARN(getAcLog, "Failed to delete config");
  db->close();
}

}  // namespace RCS
