#pragma once
// The phone-side interfaces around the observer: what the service drives it
// through (control, commands, image and video share commands, services for
// the capability monitor), what it calls back (the service, the chat and
// video-share applications, the capability monitor) and the configuration
// observer it registers with the configuration monitor.
//
// Threads: the control operations run on the service's start and stop paths
// and on the thread that changed the configuration; commands on the uplink
// command thread, one at a time; the application callbacks on whichever
// thread reports the event (client callbacks: socket-queue or timer thread).
#include <cstdint>

#include "SAL/Containers/RefCounter.h"

struct RcseConfigurationSnapshot;
class IpcTokenList;
class IPenlarkUplinkMediaObserver;

// The service's five-operation control of the observer.
class RcseObserverControl : public virtual RefCounter {
 public:
  ~RcseObserverControl() override = default;
  // Creates the client context when signing in is possible now.
  virtual bool Init() = 0;
  // Begins auto-configuration or the manual sign-in; false when not ready.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  // Signs out and waits for it; final: the service is going down.
  virtual void DeInit(bool final) = 0;
  virtual void quit() = 0;
};

// Told of changes of the phone-side configuration. Called on the thread that
// changed the configuration, one change at a time.
class RcseConfigurationObserver {
 public:
  virtual ~RcseConfigurationObserver() = default;
  virtual void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) = 0;
  virtual void OnRegistrationChanged(int32_t oldState, int32_t newState) = 0;
  // New settings are about to be read: rotate what is traced.
  virtual void StoreOldTraces() {}
};

// The uplink commands the service dispatches to the observer.
class RcseObserverCommands {
 public:
  virtual ~RcseObserverCommands() = default;
  virtual void SendMessageW(const char* remote, const char* text, int32_t localId) = 0;
  virtual void NotifyMessageRead(const char* remote, const char* messageId) = 0;
  virtual void GoOffline(const char* remote) = 0;
  virtual void NotifyTyping(const char* remote) = 0;
  virtual void NotifyMessageReadSilent(const char* remote, const char* messageId) = 0;
  virtual void CancelChatMessage(const char* remote, const char* messageId) = 0;
  virtual void TransferFile(const char* remote, const char* path, int32_t localId, const char* thumbnail) = 0;
  virtual void AcceptFileTransfer(const char* sessionId, const char* path) = 0;
  virtual void CancelFileTransfer(const char* sessionId) = 0;
  virtual void RejectFileTransfer(const char* sessionId) = 0;
  virtual void DownloadDeferredFile(const char* sessionId, const char* remote, const char* path, const char* url,
                                    const char* imdnMessageId, int64_t size) = 0;
  virtual void ResumeFileTransfer(const char* sessionId, const char* thumbnail) = 0;
  virtual void TransferGroupChatFile(const char* contributionId, const char* path, int32_t localId,
                                     const char* thumbnail) = 0;
  // participants: the uplink token list text.
  virtual void EstablishGroupChat(const char* participants, const char* subject, int32_t localId,
                                  const char* contributionId) = 0;
  virtual void SendGroupChatMessage(const char* contributionId, const char* text, int32_t localId) = 0;
  virtual void NotifyGroupChatTyping(const char* contributionId) = 0;
  virtual void NotifyGroupChatMessageRead(const char* contributionId, const char* remote,
                                          const char* messageId) = 0;
  virtual void CancelGroupChatMessage(const char* contributionId, const char* messageId) = 0;
  virtual void TerminateGroupChatSession(const char* contributionId) = 0;
  virtual void AddParticipantsToGroupChat(const char* contributionId, const char* participants) = 0;
  virtual void AcceptGroupChat(const char* contributionId) = 0;
  virtual void RejectGroupChat(const char* contributionId) = 0;
  virtual void RejoinGroupChat(int32_t localId, const char* contributionId) = 0;
  virtual void QueryAllGroupChats() = 0;
  virtual void QueryGroupChat(const char* contributionId) = 0;
  virtual void SuppressGroupChatNotifications(const char* contributionId) = 0;
  virtual void UnSuppressGroupChatNotifications(const char* contributionId) = 0;
  virtual void ShareLocation(const char* remote, const char* place, double latitude, double longitude,
                             double radius, int32_t expires, int32_t type, int32_t localId) = 0;
  virtual void ShareLocationToGroup(const char* contributionId, const char* place, double latitude,
                                    double longitude, double radius, int32_t expires, int32_t type,
                                    int32_t localId) = 0;
  virtual void AcceptInCallLocationShare(const char* shareId) = 0;
  virtual void RejectInCallLocationShare(const char* shareId) = 0;
  virtual void AddToBlockedList(const char* remote) = 0;
  virtual void RemoveFromBlockedList(const char* remote) = 0;
  virtual bool IsBlocked(const char* remote) = 0;
  virtual void QueryLocalRegistration() = 0;
  virtual void AcceptEndUserConfirmation(const char* requestId, const char* pin) = 0;
  virtual void DeclineEndUserConfirmation(const char* requestId, const char* pin) = 0;
  virtual void DismissEndUserConfirmation(const char* requestId, const char* pin) = 0;
  virtual void OnApplicationStart() = 0;
  virtual void AcceptEndUserAgreement() = 0;
  virtual void RejectEndUserAgreement() = 0;
  virtual void MsisdnProvided() = 0;
};

// The image and video share commands.
class RcseVsCommands {
 public:
  virtual ~RcseVsCommands() = default;
  virtual void ShareImage(const char* remote, const char* path, int32_t localId, const char* thumbnail) = 0;
  virtual void AcceptImageShare(const char* sessionId, const char* path) = 0;
  virtual void CancelImageShare(const char* sessionId) = 0;
  virtual void RejectImageShare(const char* sessionId) = 0;
  virtual void ShareVideo(const char* remote, int32_t localId) = 0;
  virtual void AcceptVideoShare(const char* sessionId) = 0;
  virtual void TerminateVideoShare(const char* sessionId) = 0;
  virtual void RejectVideoShare(const char* sessionId) = 0;
  virtual bool IsVsActive() = 0;
  virtual void ClientDisconnected() = 0;
  virtual void ClientConnected() = 0;
  virtual void SetSendingRotation(int32_t rotation) = 0;
};

// What the capability monitor asks of the observer.
class RcseObserverServices {
 public:
  virtual ~RcseObserverServices() = default;
  virtual bool DiscoverRcseServices(const char* phoneNumber) = 0;
  // callState: the call monitor's call-state interface, or null.
  virtual bool DiscoverRcseVideoSharing(const char* phoneNumber, void* callState, int32_t bearer) = 0;
  virtual uint32_t GetCurrentRcseServices(const char* phoneNumber, char* userPartOut) = 0;
  // Registers one contact (null: none) with the stack's contact list and
  // sets *changed when that changed anything; commit: tells the stack that
  // the list was updated. The contact's capability-cache state: 0 not
  // received, 1 expired, 2 valid; negative when the registration failed.
  virtual int32_t OnContactAdded(const char* contact, int32_t* changed, bool commit) = 0;
  // Removes one contact; changed and commit as for OnContactAdded.
  virtual void OnContactDeleted(const char* contact, int32_t* changed, bool commit) = 0;
  virtual void OnNotifyWindowStatus(const char* remote, int32_t command) = 0;
  virtual bool RequestProvisioning(const char* impi, bool networkInitiated) = 0;
  virtual void RequestSignOut() = 0;
};

// The service, as the observer reports to it.
class RcseObserverCallback {
 public:
  virtual ~RcseObserverCallback() = default;
  // Hands the command interfaces over; the service then calls Start.
  virtual void OnRcseObserverInitialized(RcseObserverCommands* commands, RcseVsCommands* vsCommands,
                                         RcseObserverServices* services) = 0;
  virtual void OnRcseObserverUnInitialized() = 0;
  virtual void OnRcseObserverReady(bool registered) = 0;
};

// The chat application's 59 operations, in their order: each becomes one
// downlink event for the phone applications (its code in brackets) except
// IsAppRunning. Texts may be null; lists are token lists owned by the caller.
// Called on the thread that reports the event (socket-queue or timer thread
// for the client's callbacks, a bridge worker thread for answers).
class RcseChatApplicationInterface {
 public:
  virtual ~RcseChatApplicationInterface() = default;
  virtual void OnOnline(const char* remote) = 0;                                                   // 69
  virtual void OnMessageDelivered(const char* remote, const char* messageId, int32_t error) = 0;   // 50
  virtual void OnMessageRead(const char* remote, const char* messageId, int32_t error) = 0;        // 51
  virtual void OnMessageQueued(const char* remote, const char* messageId, int32_t error) = 0;      // 1048
  virtual void OnMessageSending(const char* remote, const char* messageId) = 0;                    // 1057
  // contributionId null: one-to-one (52, 1013); else group chat (90, 1014).
  virtual void OnTyping(const char* contributionId, const char* remote, bool composing) = 0;
  virtual void OnMessageReceived(const char* remote, const char* message, const char* messageId,  // 53
                                 const char* timeStamp, const char* nickName, bool deferred) = 0;
  virtual void OnOffline(const char* remote) = 0;                                                  // 54
  virtual bool IsAppRunning() = 0;
  virtual void OnMessageStored(const char* remote, uint32_t localId, const char* messageId) = 0;   // 66
  virtual void OnLocalOnline(const char* remote) = 0;                                              // 71
  virtual void OnLocalOffline(const char* remote) = 0;                                             // 72
  virtual void OnFileTransferRequest(const char* remote, const char* fileName, uint32_t size,     // 55
                                     const char* sessionId, const char* contributionId, const char* nickName,
                                     const char* timeStamp) = 0;
  virtual void OnDeferredFileTransferRequest(const char* remote, const char* fileName, uint32_t size,  // 1024
                                             const char* sessionId, const char* url, const char* imdnMessageId,
                                             const char* contributionId, const char* nickName, bool hasThumbnail,
                                             int32_t note, const char* timeStamp) = 0;
  virtual void OnFileTransferStarted(const char* remote, const char* sessionId) = 0;                     // 56
  virtual void OnFileTransferProgress(const char* remote, const char* sessionId, int32_t percent) = 0;   // 57
  virtual void OnFileUploadCompleted(const char* remote, const char* sessionId, const char* messageId) = 0;  // 1020
  virtual void OnFileTransferCompleted(const char* remote, const char* sessionId) = 0;                   // 67
  virtual void OnFileTransferCanceled(const char* remote, const char* sessionId, int32_t error,         // 68
                                      bool resumable) = 0;
  virtual void OnFileQueued(const char* remote, uint32_t localId, const char* sessionId, bool deferred) = 0;  // 70
  virtual void OnFileThumbLoaded(const char* remote, const char* sessionId, const char* fileName) = 0;  // 1022
  virtual void OnGroupChatFileQueued(const char* contributionId, uint32_t localId, const char* sessionId,  // 70
                                     int32_t error) = 0;
  virtual void OnGroupCreated(uint32_t localId, const char* contributionId, int32_t canSendFiles) = 0;  // 73
  virtual void OnGroupChatMessageReceived(const char* contributionId, const char* remote, const char* message,  // 53
                                          const char* messageId, const char* nickName, int32_t flags,
                                          const char* timeStamp) = 0;
  virtual void OnGroupChatSessionTerminated(const char* contributionId) = 0;                              // 77
  virtual void OnParticipantsAddedToGroupChat(const char* contributionId, const IpcTokenList* participants) = 0;  // 76
  virtual void OnParticipantsLeftFromGroupChat(const char* contributionId, const IpcTokenList* participants) = 0;  // 78
  virtual void OnIncomingGroupChat(const char* contributionId, const char* conferenceId, const char* creator,  // 74
                                   const IpcTokenList* participants, const char* message, bool canSendFiles) = 0;
  virtual void OnExistingGroupChat(const char* contributionId, const char* conferenceId, const char* creator,  // 74
                                   const IpcTokenList* participants, const char* message, bool canSendFiles) = 0;
  virtual void OnGroupChatEstablished(const char* contributionId, const char* conferenceId,  // 75
                                      const IpcTokenList* participants) = 0;
  virtual void OnGroupChatFailed(const char* contributionId, int32_t reason) = 0;  // 79
  virtual void OnGroupChatMessageDelivered(const char* contributionId, const char* messageId,  // 1028
                                           const char* remote, int32_t error) = 0;
  virtual void OnGroupChatMessageRead(const char* contributionId, const char* messageId,  // 1029
                                      const char* remote, int32_t error) = 0;
  virtual void OnGroupChatFileTransferSupport(const char* contributionId, int32_t supported) = 0;  // 1044
  virtual void OnAllGroupChats(const IpcTokenList* groupChats) = 0;                                 // 1045
  virtual void OnGroupChatInfo(const char* contributionId, const char* subject, int32_t participantCount,  // 1046
                               const char* ownDisplayName, const IpcTokenList* participants,
                               const IpcTokenList* states, const IpcTokenList* aliases, int32_t maxUsers) = 0;
  virtual void OnLocalRegistered(int32_t status) = 0;    // 83
  virtual void OnLocalUnRegistered(int32_t status) = 0;  // 84
  virtual void OnEndUserConfirmation(const char* requestId, int32_t type, const char* subject,  // 95
                                     const char* text, const char* acceptText, const char* rejectText) = 0;
  virtual void OnEndUserAgreementRequired(const char* firstText, const char* secondText, int32_t flags) = 0;  // 99
  virtual void OnGroupRejoining(uint32_t localId, const char* contributionId) = 0;  // 1004
  virtual void OnParticipantsDisconnectedFromGroupChat(const char* contributionId,  // 1006
                                                       const IpcTokenList* participants) = 0;
  virtual void OnGroupChatMessageStored(const char* contributionId, uint32_t localId,  // 1007
                                        const char* messageId) = 0;
  virtual void OnGroupChatMessageFailed(const char* contributionId, const char* messageId, int32_t reason) = 0;  // 1008
  virtual void OnGroupChatMessageSucceeded(const char* contributionId, const char* messageId) = 0;  // 1009
  virtual void OnGroupChatMessageQueued(const char* contributionId, const char* messageId) = 0;     // 1030
  virtual void OnGroupChatMessageSending(const char* contributionId, const char* messageId) = 0;    // 1056
  virtual void OnIncomingFileAutoRejected(const char* remote, const char* fileName, uint32_t size,  // 1010
                                          int32_t reason, const char* contributionId, const char* nickName) = 0;
  virtual void OnSignInFailed(int32_t reason) = 0;  // 1015
  virtual void OnInCallLocationPushRequest(const char* remote, const char* shareId, const char* nickName,  // 1054
                                           const char* timeStamp) = 0;
  virtual void OnLocationPushReceived(const char* remote, const char* shareOrContributionId,  // 1040
                                      const char* messageId, int32_t shareType, const char* nickName,
                                      const char* locationType, double latitude, double longitude, int32_t radius,
                                      double expiry, double validity, const char* timeStamp) = 0;
  virtual void OnLocationPushCreated(const char* remote, uint32_t localId, const char* shareId,  // 1043
                                     int32_t shareType) = 0;
  virtual void OnMsisdnRequired(int32_t code) = 0;                       // 1027
  virtual void OnProvisioningFailed(int32_t reason, int32_t bearer) = 0;  // 1047
  virtual void OnMsisdnProvided(const char* msisdn) = 0;                 // 1049
  virtual void OnLocaRegistering() = 0;                                  // 1050
  virtual void OnLocalProvisioning() = 0;                                // 1051
  virtual void OnAdvertisingService(const char* imsi) = 0;               // 1027
  virtual void OnFailedToMapLocalId(int32_t kind, const char* remote, uint32_t localId) = 0;  // 1055
};

// The video-share application's 17 operations, in their order: image share
// and video share events for the phone application, media frames to it and
// the observer of camera frames from it. Called on the caller's thread.
class RcseVsApplicationInterface {
 public:
  virtual ~RcseVsApplicationInterface() = default;
  virtual void OnImageShareRequest(const char* remote, const char* fileName, uint32_t size,  // 58
                                   const char* sessionId, const char* nickName) = 0;
  virtual void OnImageShareStarted(const char* remote, const char* sessionId) = 0;                     // 59
  virtual void OnImageShareProgress(const char* remote, const char* sessionId, int32_t percent) = 0;   // 60
  virtual void OnImageShareCompleted(const char* remote, const char* sessionId) = 0;                   // 91
  virtual void OnImageShareCanceled(const char* remote, const char* sessionId, int32_t error) = 0;     // 92
  virtual void OnImageShareFileQueued(const char* remote, uint32_t localId, const char* sessionId,    // 93
                                      bool flag) = 0;
  virtual void OnLocalUnRegistered() = 0;  // traces only
  virtual void OnIncomingImageAutoRejected(const char* remote, const char* fileName, uint32_t size,  // 1011
                                           int32_t reason, const char* nickName) = 0;
  virtual void OnVideoShareRequest(const char* remote, const char* message, const char* sessionId,  // 61
                                   const char* nickName) = 0;
  virtual void OnVideoShareQueued(const char* remote, uint32_t localId, const char* sessionId) = 0;      // 88
  virtual void OnVideoShareStarted(const char* remote, const char* sessionId, int32_t orientationMode) = 0;  // 62
  virtual void OnVideoShareTerminated(const char* remote, const char* sessionId) = 0;                  // 89
  virtual void OnVideoShareCallHealth(int32_t direction, int32_t latency, int32_t packetLoss) = 0;     // 98
  virtual bool OnVideoShareMediaSample(const uint8_t* bytes, uint32_t length) = 0;
  virtual void OnVideoShareOpenMedia(IPenlarkUplinkMediaObserver* observer) = 0;
  virtual void OnVideoShareCloseMedia(IPenlarkUplinkMediaObserver* observer) = 0;
  virtual void OnUpdateReceivingRotation(int32_t rotation) = 0;  // 1026
};

// The capability monitor (RcseCapabilityMonitor.h).
#include "RcseService/RcseCapabilityMonitor.h"
