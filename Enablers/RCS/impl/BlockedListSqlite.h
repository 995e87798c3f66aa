#pragma once
// RCS::BlockedListSqlite: the block list kept in memory and mirrored row by
// row into "rcschat.db3" (table blocklist, one owner per SIM's IMSI).
//
// Threads: isBlocked is asked on the socket-queue thread while the phone
// side's commands change the list on the RPC worker thread; the list and the
// connection are guarded by m_lock.
#include "Enablers/RCS/impl/BlockedList.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/Database.h"
#include "SIP/Stack/SIPStackIdentity.h"

namespace RCS {

class BlockedListSqlite : public BlockedList {
 public:
  // identity: the client's current identity, or null.
  explicit BlockedListSqlite(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity);
  ~BlockedListSqlite() override;
  static SAL::SmartPtr<BlockedList> create(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity);

  bool getList(SAL::Array<SIP::Uri>& out) override;
  bool isBlocked(const SIP::Uri& uri) override;
  bool addToList(const SIP::Uri& uri) override;
  bool removeFromList(const SIP::Uri& uri) override;

  // The database file's path (for tests and logs).
  const SAL::aString& getPath() const { return m_path; }

 private:
  void openDatabase() SAL_REQUIRES(m_lock);
  int findLocked(const SIP::Uri& uri) const SAL_REQUIRES(m_lock);
  // Runs one write statement with the IMSI and the address bound.
  bool writeRow(const char* sql, const SIP::Uri& uri) SAL_REQUIRES(m_lock);
  // After the file was found damaged and moved aside: a fresh file holding
  // the in-memory list.
  void recoverLocked() SAL_REQUIRES(m_lock);

  SAL::Mutex m_lock;
  SAL::SmartPtr<SAL::Database> m_sqlFile SAL_GUARDED_BY(m_lock);
  SAL::Array<SIP::Uri> m_list SAL_GUARDED_BY(m_lock);
  SAL::aString m_path;
  SAL::aString m_owner;
};

}  // namespace RCS
