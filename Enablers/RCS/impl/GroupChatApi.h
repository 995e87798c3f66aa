#pragma once
// The group chat vocabulary: the flags, the connectivity, origin, change and
// message-state values, RCS::GroupParticipant, RCS::GroupChatInfo (the record
// the phone side reads), the RCS::GroupChat interface that the phone side
// calls and its RCS::GroupChatListener, and the hand-off interfaces of file
// transfer and location share for group chats.
#include <cstdint>

#include "Enablers/RCS/impl/ChatApi.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"

namespace RCS {

// Flags of the enabler and of each chat.
enum GroupChatFlags : uint32_t {
  GRCH_AUTO_ACCEPT = 0x1,
  GRCH_IMDN = 0x2,
  GRCH_DEPART_AFTER_ESTABLISH = 0x100,
  GRCH_DEPARTED = 0x200,
  DONT_RESTART = 0x400,
  GRCH_SUPPRESS_NOTIFICATIONS = 0x800,
  GRCH_SERVICE_DISABLED = 0x1000,
  GRCH_BLACKBIRD = 0x2000,
  GRCH_ACCEPT_REINVITE = 0x4000,
};
// The bits that stay a chat's own (and are stored).
constexpr uint32_t kGroupChatOwnFlags = 0x4c00;

// Origin of a new chat.
enum GroupChatOrigin : int32_t {
  CHAT_INCOMING_PENDING = 0,
  CHAT_AUTO_ACCEPTED = 1,
  CHAT_EXTENDED_ONE_TO_ONE = 2,
  CHAT_RESUME_EXISTING = 3,
};

// Connectivity of a chat, state of a participant.
enum GroupChatConnectivity : int32_t {
  CHAT_DISCONNECTED = 0,
  CHAT_JOINING = 1,
  CHAT_CONNECTED = 2,
  CHAT_DEPARTED = 3,
};

// Participant change.
enum GroupParticipantChange : int32_t {
  PARTICIPANT_JOINED = 0,
  PARTICIPANT_LEFT = 1,
  PARTICIPANT_CHANGED_CONNECTIVITY = 2,
};

// Message state.
enum GroupChatMessageState : int32_t {
  ChatMessageQueued = 1,
  ChatMessageSending = 2,
  ChatMessageSent = 3,
  ChatMessageError = -1,
  ChatMessageCanceled = -2,
};

// Flags of onGroupMessage.
enum GroupMessageFlags : uint32_t {
  GROUP_MESSAGE_PRIVATE = 1,
  GROUP_MESSAGE_BLOCKED = 2,
  GROUP_MESSAGE_SUPPRESSED = 4,
};

struct GroupParticipant {
  SAL_RELOCATABLE(GroupParticipant)
  SIP::Uri uri;
  int32_t state = CHAT_DISCONNECTED;
};

// The group chat record that the phone side reads.
struct GroupChatInfo {
  SAL::aString contributionId;
  SAL::aString subject;
  int32_t connectivity = CHAT_DISCONNECTED;
  SAL::aString displayName;
  SAL::Array<GroupParticipant> participants;
  int32_t maxParticipants = 0;
  uint32_t flags = 0;  // masked with kGroupChatOwnFlags
};

// Called on the thread that caused the event: the command thread, the
// socket-queue thread (INVITEs, NOTIFYs, MSRP) or the timer thread.
class GroupChatListener : public virtual RefCounter {
 public:
  ~GroupChatListener() override = default;
  virtual void onNewGroupChat(const SAL::aString& contributionId, const SIP::Uri& inviter,
                              const SAL::Array<SIP::Uri>& invitees, int32_t origin) = 0;
  virtual void onGroupMessage(const SAL::aString& contributionId, const SIP::Uri& sender,
                              const SIP::SimpleMessage& message, const SAL::aString& messageId, uint32_t flags) = 0;
  virtual void onParticipantChange(const SAL::aString& contributionId, const SIP::Uri& participant, int32_t change,
                                   int32_t data) = 0;
  virtual void onParticipantList(const SAL::aString& contributionId,
                                 const SAL::Array<GroupParticipant>& participants) = 0;
  virtual void onConnectivityChange(const SAL::aString& contributionId, int32_t connectivity) = 0;
  virtual void onComposing(const SAL::aString& contributionId, const SAL::Array<SIP::Uri>& composers) = 0;
  virtual void onChatMessageState(const SAL::aString& contributionId, const SAL::aString& messageId,
                                  int32_t state) = 0;
  virtual void onChatImdnReceived(const SAL::aString& contributionId, const SAL::aString& messageId,
                                  const SIP::Uri& remote, int32_t disposition) = 0;
};

// Location share's side of group chats (pushed locations).
class GroupLocationHandler : public virtual RefCounter {
 public:
  ~GroupLocationHandler() override = default;
  virtual void handleGroupChatMessage(const SIP::Uri& sender, const SIP::CPIMMessage& cpim,
                                      const SIP::SimpleMessage& message, const SAL::aString& contributionId) = 0;
};

// The group chat interface of the phone side (command thread).
class GroupChat : public virtual RefCounter {
 public:
  ~GroupChat() override = default;
  virtual void setHandler(GroupChatListener* listener) = 0;
  virtual void createGroupChat(const SAL::Array<SIP::Uri>& invitees, SAL::aString& contributionId,
                               const SAL::Map<SAL::aString, SAL::aString>* options) = 0;
  virtual void setDisplayName(const SAL::aString& contributionId, const SAL::aString& name) = 0;
  virtual SAL::aString sendMessage(SAL::aString& messageId, const SAL::aString& contributionId,
                                   const SAL::aString& contentType, const SAL::aString& content,
                                   int32_t& state) = 0;
  virtual void addParticipants(const SAL::aString& contributionId, const SAL::Array<SIP::Uri>& uris) = 0;
  virtual void acceptGroupChat(const SAL::aString& contributionId) = 0;
  virtual void rejectGroupChat(const SAL::aString& contributionId) = 0;
  virtual void leaveGroupChat(const SAL::aString& contributionId) = 0;
  virtual void sendComposingNotification(const SAL::aString& contributionId, bool composing) = 0;
  virtual bool getGroupChatInfo(const SAL::aString& contributionId, GroupChatInfo& info) = 0;
  virtual int32_t getComposers(const SAL::aString& contributionId, SAL::Array<SIP::Uri>& out) = 0;
  virtual void getAllGroupChats(SAL::Array<SAL::aString>& out) = 0;
  virtual bool canSendFile(const SAL::aString& contributionId) = 0;
  virtual SAL::aString sendDisplayedImdn(SAL::aString& id, const SAL::aString& contributionId,
                                         const SIP::Uri& remote, const SAL::aString& messageId) = 0;
  virtual bool cancelQueuedMessage(const SAL::aString& contributionId, const SAL::aString& messageId) = 0;
  virtual void setSuppressNotifications(const SAL::aString& contributionId, bool suppress) = 0;
  // Takes the file transfer manager and the location share of the facade
  // (each may be missing).
  virtual void setServices(RcsServices* services) = 0;
  virtual SAL::aString sendMessageWithImdn(SAL::aString& messageId, const SAL::aString& contributionId,
                                           const SAL::aString& contentType, const SAL::aString& content,
                                           int32_t& state, const SAL::aString* requestedId) = 0;
  virtual bool sendImdn(const SAL::aString& contributionId, const SIP::CPIMMessage& cpim) = 0;
  virtual void quit() = 0;
};

}  // namespace RCS
