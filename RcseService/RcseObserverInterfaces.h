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
  // contacts: the uplink token list text.
  virtual void OnContactAdded(const char* contacts) = 0;
  virtual void OnContactDeleted(const char* contacts) = 0;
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

// The chat application: registration and provisioning events for the phone
// applications (the downlink event of each in brackets).
class RcseChatApplication {
 public:
  virtual ~RcseChatApplication() = default;
  virtual void OnLocalRegistered(int32_t status) = 0;                              // 83
  virtual void OnLocalUnRegistered(int32_t status) = 0;                            // 84
  virtual void OnSignInFailed(int32_t reason) = 0;                                 // 1015
  virtual void OnLocalProvisioning() = 0;                                          // 1051
  virtual void OnLocaRegistering() = 0;                                            // 1050
  virtual void OnAdvertisingService(const char* imsi) = 0;                         // 1027
  virtual void OnProvisioningFailed(int32_t reason, int32_t bearer) = 0;           // 1047
  virtual void OnMsisdnRequired(int32_t reason) = 0;                               // 1027
  virtual void OnMsisdnProvided(const char* number) = 0;                           // 1049
  virtual void OnEndUserAgreementRequired(const char* title, const char* message,  // 99
                                          uint32_t flags) = 0;
  virtual void OnEndUserConfirmation(const char* requestId, int32_t type, const char* subject,  // 95
                                     const char* text, const char* acceptText, const char* rejectText) = 0;
};

// The video-share application.
class RcseVsApplication {
 public:
  virtual ~RcseVsApplication() = default;
  virtual void OnLocalUnRegistered() = 0;
};

// The capability monitor (RcseCapabilityMonitor.h).
#include "RcseService/RcseCapabilityMonitor.h"
