#pragma once
// The one-to-one chat vocabulary: message dispositions, requested
// notification bits, the RCS::Chat interface that the phone side calls, its
// RCS::ChatListener, RCS::ImdnSender, and the hand-off interfaces of file
// transfer and location share (set through setServices; null until those
// services exist).
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"

namespace RCS {

class RcsServices;

// The state of a chat message: one value per report; the same numbers form
// the bit set of what was reported for a sent message.
enum ChatDisposition : uint32_t {
  DispositionUnknown = 0,
  Delivery_Delivered = 0x1,
  Delivery_Failed = 0x2,
  Delivery_Forbidden = 0x4,
  Processing_Processed = 0x8,
  Processing_Stored = 0x10,
  Processing_Forbidden = 0x20,
  Processing_Error = 0x40,
  Display_Displayed = 0x80,
  Display_Forbidden = 0x100,
  Display_Error = 0x200,
  Chat_Queued = 0x10000,
  Chat_WaitingForSession = 0x20000,
  Chat_Sending = 0x40000,
  Chat_Error = 0x80000,
  Chat_Canceled = 0x100000,
};

// Requested notifications of a message.
enum ChatNotificationRequest : uint32_t {
  Request_NegativeDelivery = 1,
  Request_PositiveDelivery = 2,
  Request_Processing = 4,
  Request_Display = 8,
  Request_StoreAndForward = 0x10,  // added in onMessage: came through the store-and-forward server
};

// The client state "Registered".
constexpr int32_t kClientRegistered = 256;

class ChatListener : public virtual RefCounter {
 public:
  ~ChatListener() override = default;
  virtual void onIsComposing(const SIP::Uri& remote, int32_t state) = 0;
  virtual void onMessage(const SIP::Uri& remote, const SAL::aString& messageId, const SIP::SimpleMessage& message,
                         uint32_t requested, bool blocked) = 0;
  virtual void onDispositionNotification(const SIP::Uri& remote, const SAL::aString& messageId,
                                         uint32_t disposition) = 0;
  virtual void onLargeModeStarted(const SIP::Uri& remote, const SAL::aString& sessionId,
                                  const SIP::SimpleMessage& descriptor, bool flag) {
    (void)remote, (void)sessionId, (void)descriptor, (void)flag;
  }
  virtual void onLargeModeProgress(const SIP::Uri& remote, const SAL::aString& sessionId, int32_t percent,
                                   bool flag) {
    (void)remote, (void)sessionId, (void)percent, (void)flag;
  }
  // Whether to keep the file.
  virtual bool onFileReceived(const SIP::Uri& remote, const SAL::aString& messageId, const SAL::aString& path,
                              const SAL::aString& contentType, bool flag) {
    (void)remote, (void)messageId, (void)path, (void)contentType, (void)flag;
    return true;
  }
  virtual void onLargeModeFailed(const SIP::Uri& remote, const SAL::aString& messageId, int32_t status,
                                 bool remoteStarted) {
    (void)remote, (void)messageId, (void)status, (void)remoteStarted;
  }
  virtual void onMessageStored(const SIP::Uri& remote, const SAL::aString& messageId,
                               const SAL::aString& storedId) {
    (void)remote, (void)messageId, (void)storedId;
  }
  virtual void reserved8() {}
  virtual void onPendingSessions(const SIP::Uri& remote, int32_t count) { (void)remote, (void)count; }
  virtual void onSessionEstablished(const SIP::Uri& remote) { (void)remote; }
  virtual void onSessionEnded(const SIP::Uri& remote) { (void)remote; }
  virtual void onSessionIdleTimeout(const SIP::Uri& remote) { (void)remote; }
  virtual void reserved13() {}
  virtual void onRemoteUserSuspectedOffline(const SIP::Uri& remote, const SAL::aString& messageId) {
    (void)remote, (void)messageId;
  }
};

// The one-operation notification sender that other services use.
class ImdnSender : public virtual RefCounter {
 public:
  ~ImdnSender() override = default;
  virtual void sendImdn(const SIP::Uri& remote, const char* sipInstance, const SIP::CPIMMessage& cpim) = 0;
};

// File transfer over HTTP's side of chat (its documents and their
// notifications).
class FtChatMessageHandler : public virtual RefCounter {
 public:
  ~FtChatMessageHandler() override = default;
  virtual void handleFtChatMessage(const SIP::Uri& remote, const SAL::aString& sipInstance,
                                   const SIP::CPIMMessage& cpim, const SIP::SimpleMessage& message,
                                   const SAL::aString& contributionId) = 0;
  virtual void onReceivedImdn(const SIP::Uri& remote, const SAL::aString& messageId, uint32_t disposition) = 0;
};

// Location share's side of chat (pushed locations).
class ChatLocationHandler : public virtual RefCounter {
 public:
  ~ChatLocationHandler() override = default;
  virtual void handleChatMessage(const SIP::Uri& remote, const SIP::CPIMMessage& cpim,
                                 const SIP::SimpleMessage& message) = 0;
};

// The one-to-one chat interface of the phone side.
class Chat : public virtual RefCounter {
 public:
  ~Chat() override = default;
  virtual void quit() = 0;
  virtual void setListener(ChatListener* listener) = 0;
  virtual SAL::aString sendMessage(SAL::aString& messageId, const SIP::Uri& remote, const SIP::SimpleMessage& message,
                                   uint32_t* requested, uint32_t* disposition, const char* requestedId) = 0;
  virtual int32_t setReceivedMessageDisposition(const SIP::Uri& remote, const char* messageId,
                                                uint32_t disposition) = 0;
  virtual void setIsComposing(const SIP::Uri& remote, bool composing) = 0;
  virtual void chatOpened(const SIP::Uri& remote) = 0;
  virtual void endChat(const SIP::Uri& remote, bool hangUp) = 0;
  virtual bool cancelQueuedMessage(const SIP::Uri& remote, const char* messageId) = 0;
  virtual bool getBlockedList(SAL::Array<SIP::Uri>& out) = 0;
  virtual bool getChatList(SAL::Array<SIP::Uri>& out) = 0;
  virtual bool isBlocked(const SIP::Uri& remote) = 0;
  virtual bool addToBlockedList(const SIP::Uri& remote) = 0;
  virtual bool removeFromBlockedList(const SIP::Uri& remote) = 0;
  // Answers as without a group chat enabler until group chat exists.
  virtual bool extendToRcsGroupChat(SAL::aString& contributionId, const SIP::Uri& remote,
                                    const SAL::Array<SIP::Uri>& participants, const char* subject) = 0;
  // Takes the file transfer manager's chat-message handler and the location
  // share of the facade (each may be missing).
  virtual void setServices(RcsServices* services) = 0;
  virtual bool isContentTypeAccepted(const SIP::Uri& remote, const char* contentType) = 0;
};

// Same contact: both user parts begin with "+" and are equal; otherwise
// user, host, scheme and port equal ignoring case.
bool isSameContact(const SIP::Uri& a, const SIP::Uri& b);

// 8 characters of a-z, A-Z, 0-9.
SAL::aString randomMessageId();

}  // namespace RCS
