#pragma once
// RCS::GroupChatStore: the group chat tables of "chathistory.db3" and the one
// connection and lock through which the group chat enabler and every chat
// reach them.
//
// - groupchat: one row per chat (participants, connectivity with the chat's
//   own flags, subject, own display name, last activity, conference contact).
// - message_queue: one row per group message or notification that the
//   conference has not confirmed yet; the row is the message's only copy
//   across a restart, so the file runs the write-ahead journal with
//   synchronous=FULL.
//
// Every statement takes its values as bound parameters (contribution ids and
// message ids come from the network). A damaged file is moved aside and a
// fresh one made, as for the one-to-one tables. All work runs under the
// store's lock, from any thread.
#include <cstdint>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/Database.h"
#include "SIP/Types/Uri.h"

namespace RCS {

// What a chat is created from and stored as.
struct GroupChatRecord {
  SAL::aString contributionId;
  SAL::aString subject;
  SAL::Array<SIP::Uri> participants;
  bool departed = false;
  int64_t lastActivity = -1;
  uint32_t flags = 0;
  SAL::aString displayName;
  SIP::Uri contact{"sip:"};
};

// Decodes one "groupchat" row (contrib_id, participant_uris, user_status,
// subject, my_display_name, last_activity, contact; null columns as null
// pointers). False when one of the first three is null or user_status is not
// a number.
bool GrChFromDb(GroupChatRecord& out, int columns, const char* const* values);

class GroupChatStore : public virtual RefCounter {
 public:
  static constexpr const char* kFileName = "chathistory.db3";
  static constexpr int64_t kPurgeAgeMs = 1209600000;  // 14 days

  // A "groupchat" row to write.
  struct ChatRow {
    SAL::aString contributionId;
    SAL::aString participants;  // addresses joined by "|"
    uint32_t userStatus = 0;
    SAL::aString subject;
    SAL::aString displayName;
    int64_t lastActivity = 0;
    SAL::aString contact;
  };
  // A "message_queue" row.
  struct MessageRow {
    SAL::aString messageId;
    SAL::aString contributionId;
    int32_t format = 0;  // 1 plain, 2 CPIM
    SAL::aString body;
    int64_t timestamp = 0;
  };
  enum InsertResult { InsertDone, InsertConstraint, InsertFailed, NoDatabase };

  // Opens (or creates) the file, purges what is 14 days old (by nowMs).
  // The store is made even when the file cannot be opened; it then stores
  // and loads nothing.
  static SAL::SmartPtr<GroupChatStore> open(const SAL::aString& path, int64_t nowMs);
  ~GroupChatStore() override;

  bool isOpen();
  void close();
  const SAL::aString& getPath() const { return m_path; }

  // INSERT OR REPLACE (insert) or UPDATE of the row; the UPDATE leaves the
  // subject alone.
  bool writeChat(const ChatRow& row, bool insert);
  // 1 found, 0 none, -1 failure.
  int loadChat(const SAL::aString& contributionId, GroupChatRecord& out);
  bool loadAllIds(SAL::Array<SAL::aString>& out);

  InsertResult insertMessage(const MessageRow& row);
  bool removeMessage(const SAL::aString& messageId, const SAL::aString& contributionId);
  bool loadMessages(std::vector<MessageRow>& out);

 private:
  explicit GroupChatStore(const SAL::aString& path) : m_path(path) {}
  bool openLocked(int64_t nowMs) SAL_REQUIRES(m_lock);
  // After a failed statement: a damaged file is moved aside and a fresh one
  // opened; true then.
  bool recoverLocked() SAL_REQUIRES(m_lock);

  SAL::aString m_path;
  SAL::Mutex m_lock;
  SAL::SmartPtr<SAL::Database> m_db SAL_GUARDED_BY(m_lock);
};

}  // namespace RCS
