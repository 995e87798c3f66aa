#pragma once
// RCS::ChatHistoryStore: the one-to-one chat tables of "chathistory.db3".
//
// - messages (uri, body, messageId): one row per accepted outgoing message
//   from its acceptance until its first outcome or its cancel, written row
//   by row (INSERT at acceptance, DELETE at the outcome), so a message the
//   user was given an id for is never lost when the process dies.
// - notifications (uri, cpim, sip_instance), schema version 1: a full copy
//   of the queue of unsent delivery and display notifications.
//
// The file runs the write-ahead journal with synchronous=FULL: these rows
// hold the only copy of what the user typed. Each operation opens the file,
// works and closes it, under the store's lock (the owner's database lock).
#include <cstdint>
#include <vector>

#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

namespace RCS {

class ChatHistoryStore {
 public:
  struct MessageRow {
    SAL::aString uri;
    SAL::aString body;  // the whole MIME entity as text
    SAL::aString messageId;
  };
  struct NotificationRow {
    SAL::aString uri;
    SAL::aString cpim;
    SAL::aString sipInstance;
  };
  static constexpr const char* kFileName = "chathistory.db3";
  static constexpr int32_t kNotificationsSchema = 1;

  // path: the database file ("" leaves every operation failing).
  explicit ChatHistoryStore(const SAL::aString& path) : m_path(path) {}

  const SAL::aString& getPath() const { return m_path; }

  // One row per call; true when it was written.
  bool insertMessage(const MessageRow& row);
  // Removes the rows of that id (and uri when not empty); true when the
  // statement ran.
  bool deleteMessage(const SAL::aString& uri, const SAL::aString& messageId);
  // Every row in insertion order; false when the table could not be read.
  bool loadMessages(std::vector<MessageRow>& out);

  // Replaces the table by the rows in one transaction.
  bool writeNotifications(const std::vector<NotificationRow>& rows);
  bool loadNotifications(std::vector<NotificationRow>& out);

 private:
  SAL::aString m_path;
  SAL::Mutex m_lock;  // serialises every open of the file
};

}  // namespace RCS
