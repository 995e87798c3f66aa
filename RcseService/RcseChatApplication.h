#pragma once
// The chat application: the phone side's listener for messaging (one-to-one
// and group chat, file transfer, location sharing, presence of contacts) and
// for the service's registration, provisioning and end-user requests. Every
// operation but IsAppRunning turns its notification into one downlink event:
// a record with the event's code and fields, handed to the sender once. The
// result is not looked at: a refused, parked or failed event is silent.
//
// Texts are the caller's zero-terminated 8-bit texts (null allowed, sent as
// an empty field); lists are token lists that stay alive for the call.
//
// Threads: the caller's (socket-queue or timer thread for the client's
// callbacks, a bridge worker thread for answers to commands). The object has
// no state; operations may run at the same time, each with its own record.
#include <cstdint>

#include "RcseService/RcseObserverInterfaces.h"

class IpcArgRecord;
class IpcTokenList;
class RcseIpcEventSender;

class RcseChatApplication : public RcseChatApplicationInterface {
 public:
  // The sender outlives the object.
  explicit RcseChatApplication(RcseIpcEventSender& sender);
  ~RcseChatApplication() override;

  void OnOnline(const char* remote) override;
  void OnMessageDelivered(const char* remote, const char* messageId, int32_t error) override;
  void OnMessageRead(const char* remote, const char* messageId, int32_t error) override;
  void OnMessageQueued(const char* remote, const char* messageId, int32_t error) override;
  void OnMessageSending(const char* remote, const char* messageId) override;
  void OnTyping(const char* contributionId, const char* remote, bool composing) override;
  void OnMessageReceived(const char* remote, const char* message, const char* messageId, const char* timeStamp,
                         const char* nickName, bool deferred) override;
  void OnOffline(const char* remote) override;
  bool IsAppRunning() override;
  void OnMessageStored(const char* remote, uint32_t localId, const char* messageId) override;
  void OnLocalOnline(const char* remote) override;
  void OnLocalOffline(const char* remote) override;
  void OnFileTransferRequest(const char* remote, const char* fileName, uint32_t size, const char* sessionId,
                             const char* contributionId, const char* nickName, const char* timeStamp) override;
  void OnDeferredFileTransferRequest(const char* remote, const char* fileName, uint32_t size, const char* sessionId,
                                     const char* url, const char* imdnMessageId, const char* contributionId,
                                     const char* nickName, bool hasThumbnail, int32_t note,
                                     const char* timeStamp) override;
  void OnFileTransferStarted(const char* remote, const char* sessionId) override;
  void OnFileTransferProgress(const char* remote, const char* sessionId, int32_t percent) override;
  void OnFileUploadCompleted(const char* remote, const char* sessionId, const char* messageId) override;
  void OnFileTransferCompleted(const char* remote, const char* sessionId) override;
  void OnFileTransferCanceled(const char* remote, const char* sessionId, int32_t error, bool resumable) override;
  void OnFileQueued(const char* remote, uint32_t localId, const char* sessionId, bool deferred) override;
  void OnFileThumbLoaded(const char* remote, const char* sessionId, const char* fileName) override;
  void OnGroupChatFileQueued(const char* contributionId, uint32_t localId, const char* sessionId,
                             int32_t error) override;
  void OnGroupCreated(uint32_t localId, const char* contributionId, int32_t canSendFiles) override;
  void OnGroupChatMessageReceived(const char* contributionId, const char* remote, const char* message,
                                  const char* messageId, const char* nickName, int32_t flags,
                                  const char* timeStamp) override;
  void OnGroupChatSessionTerminated(const char* contributionId) override;
  void OnParticipantsAddedToGroupChat(const char* contributionId, const IpcTokenList* participants) override;
  void OnParticipantsLeftFromGroupChat(const char* contributionId, const IpcTokenList* participants) override;
  void OnIncomingGroupChat(const char* contributionId, const char* conferenceId, const char* creator,
                           const IpcTokenList* participants, const char* message, bool canSendFiles) override;
  void OnExistingGroupChat(const char* contributionId, const char* conferenceId, const char* creator,
                           const IpcTokenList* participants, const char* message, bool canSendFiles) override;
  void OnGroupChatEstablished(const char* contributionId, const char* conferenceId,
                              const IpcTokenList* participants) override;
  void OnGroupChatFailed(const char* contributionId, int32_t reason) override;
  void OnGroupChatMessageDelivered(const char* contributionId, const char* messageId, const char* remote,
                                   int32_t error) override;
  void OnGroupChatMessageRead(const char* contributionId, const char* messageId, const char* remote,
                              int32_t error) override;
  void OnGroupChatFileTransferSupport(const char* contributionId, int32_t supported) override;
  void OnAllGroupChats(const IpcTokenList* groupChats) override;
  void OnGroupChatInfo(const char* contributionId, const char* subject, int32_t participantCount,
                       const char* ownDisplayName, const IpcTokenList* participants, const IpcTokenList* states,
                       const IpcTokenList* aliases, int32_t maxUsers) override;
  void OnLocalRegistered(int32_t status) override;
  void OnLocalUnRegistered(int32_t status) override;
  void OnEndUserConfirmation(const char* requestId, int32_t type, const char* subject, const char* text,
                             const char* acceptText, const char* rejectText) override;
  void OnEndUserAgreementRequired(const char* firstText, const char* secondText, int32_t flags) override;
  void OnGroupRejoining(uint32_t localId, const char* contributionId) override;
  void OnParticipantsDisconnectedFromGroupChat(const char* contributionId, const IpcTokenList* participants) override;
  void OnGroupChatMessageStored(const char* contributionId, uint32_t localId, const char* messageId) override;
  void OnGroupChatMessageFailed(const char* contributionId, const char* messageId, int32_t reason) override;
  void OnGroupChatMessageSucceeded(const char* contributionId, const char* messageId) override;
  void OnGroupChatMessageQueued(const char* contributionId, const char* messageId) override;
  void OnGroupChatMessageSending(const char* contributionId, const char* messageId) override;
  void OnIncomingFileAutoRejected(const char* remote, const char* fileName, uint32_t size, int32_t reason,
                                  const char* contributionId, const char* nickName) override;
  void OnSignInFailed(int32_t reason) override;
  void OnInCallLocationPushRequest(const char* remote, const char* shareId, const char* nickName,
                                   const char* timeStamp) override;
  void OnLocationPushReceived(const char* remote, const char* shareOrContributionId, const char* messageId,
                              int32_t shareType, const char* nickName, const char* locationType, double latitude,
                              double longitude, int32_t radius, double expiry, double validity,
                              const char* timeStamp) override;
  void OnLocationPushCreated(const char* remote, uint32_t localId, const char* shareId, int32_t shareType) override;
  void OnMsisdnRequired(int32_t code) override;
  void OnProvisioningFailed(int32_t reason, int32_t bearer) override;
  void OnMsisdnProvided(const char* msisdn) override;
  void OnLocaRegistering() override;
  void OnLocalProvisioning() override;
  void OnAdvertisingService(const char* imsi) override;
  void OnFailedToMapLocalId(int32_t kind, const char* remote, uint32_t localId) override;

  // Called after an incoming message's event was handed over; only traces.
  void StartHubUI();

  // The command code of a request kind whose local id could not be mapped
  // (0 one-to-one message 1, 1 group chat 16, 2 group message 0, 3 file
  // transfer 6, 4 image share 10, 5 video share 25, 6 group file transfer
  // 2059, 7 location share 2050); -1 for any other kind.
  static int32_t FailedRequestCode(int32_t kind);

 private:
  // Sets field 12 to the service's time (seconds since 1970) when known; the
  // buffer lives in the caller's frame until the record is sent.
  static void SetCurrentTime(IpcArgRecord& record, char (&buffer)[22]);
  void Send(IpcArgRecord& record);
  void SendGroupChatInvitation(const char* method, int32_t kind, const char* contributionId,
                               const char* conferenceId, const char* creator, const IpcTokenList* participants,
                               const char* message, bool canSendFiles);
  void SendParticipants(const char* method, int32_t code, const char* contributionId,
                        const IpcTokenList* participants);

  RcseIpcEventSender& m_sender;
};
