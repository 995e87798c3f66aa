#pragma once
// The service observer: the one object between the phone-side service layer
// and the client. The service drives it through RcseObserverControl (Init,
// Start, Stop, DeInit, quit); it owns one context (the client object graph
// of one signed-in life) at a time, decides by itself when the client signs
// in and out, runs auto-configuration or the manual sign-in, and turns the
// client's callbacks into phone-side events.
//
// It also owns, for the life of the process, the SDK configuration store,
// the SDK log appender and one use of the socket library.
//
// Threads: lifecycle operations on the service's start and stop paths and on
// the thread that changed the configuration; commands on the uplink command
// thread; client callbacks on the socket-queue and timer threads. Flags and
// counts shared between them are atomics; rebuilds asked from a client
// callback run on the observer's worker thread, so that the client is never
// quit inside its own callback.
#include <atomic>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/RCS/impl/ChatApi.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "RcseService/RcseConfigWriter.h"
#include "RcseService/RcseConfigurationInterface.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseSDKAppender.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Stack/SIPTransport.h"
#include "SIP/UA/ContactProvider/ContactProvider.h"

class RcseObserverContext;
class RcseObserverContextInterface;
class TiXmlElement;

class RcseObserver : public ClientHandler,
                     public SIP::TransportPlatformHandler,
                     public RcseObserverControl,
                     public RcseConfigurationObserver,
                     public RcseObserverCommands,
                     public RcseVsCommands,
                     public RcseConfigValueSink,
                     public RcseConfigWriter,
                     public RcseObserverServices,
                     public RCS::ContactListProvider,
                     public RCS::ChatListener,
                     public RCS::RcseCapabilitiesListener,
                     public RCS::FileTransferListener,
                     public RCS::GroupChatListener,
                     public RCS::EndUserConfirmationListener,
                     public RCS::RcsLocationListener {
 public:
  enum EState : int32_t { EStateNone = 0, EStateApplicationStarting = 1, EStateShuttingDown = 2 };

  // The five collaborators are not owned. The handle that receives the new
  // observer takes over its first reference.
  RcseObserver(RcseObserverCallback* service, RcseChatApplicationInterface* chat, RcseVsApplicationInterface* vs,
               RcseCapabilityMonitor* capabilityMonitor, RcseConfigurationInterface* configuration);
  ~RcseObserver() override;
  RcseObserver(const RcseObserver&) = delete;

  // --- RCS::ContactListProvider: the contacts the capability manager polls
  // (every contact of the contact store); the poll's progress.
  using RCS::ContactListProvider::getContactsUris;
  bool getContactsUris(SAL::Array<SIP::Uri>& uris, SIP::UriFormatterImpl* formatter) override;
  void onPollStarted(int32_t remaining) override;
  void onPollProgress(int32_t remaining) override;
  void onPollEnded() override;

  // --- RCS::ChatListener: one-to-one chat events (chat service's threads).
  void onIsComposing(const SIP::Uri& remote, int32_t composing) override;
  void onMessage(const SIP::Uri& remote, const SAL::aString& messageId, const SIP::SimpleMessage& message,
                 uint32_t requested, bool blocked) override;
  void onDispositionNotification(const SIP::Uri& remote, const SAL::aString& messageId,
                                 uint32_t disposition) override;
  void onSessionEstablished(const SIP::Uri& remote) override;
  void onSessionEnded(const SIP::Uri& remote) override;
  void onRemoteUserSuspectedOffline(const SIP::Uri& remote, const SAL::aString& messageId) override;
  // Accepts a pending chat invitation of the remote when the session-start
  // policy ("RCS.IM_SESSION_START") names this user action (0 read, 1 typing,
  // 2 sending) and the chat service does not accept by itself.
  void NotifyChatOpened(int32_t policy, const char* remote);
  // Names of the disposition values ("NA" for others).
  static const char* DispositionName(uint32_t disposition);

  // --- RCS::RcseCapabilitiesListener (capability manager's threads).
  void onCapsChanged(const SIP::Uri& remote, uint32_t newCaps, uint32_t oldCaps) override;
  void onCapsReceived(const SIP::Uri& remote, bool success) override;
  void onMyCapsChanged(uint32_t caps) override;

  // --- Contacts: the contact store of the numbers the application added.
  // Each number is stored once, under the user part of its URI, with the
  // number itself as its "First" value. One closing call (null number, last)
  // after the numbers of a command reloads the capability manager's list.
  // The number the application gave for a contact, by the user part of its
  // URI; empty when unknown or 50 characters or longer.
  std::string TryGetNumberProvidedByClient(const char* userPart);
  // The contact store, opened on first use (null when it cannot be opened).
  SAL::SmartPtr<SIP::ContactProviderSqliteImpl> ContactsDb();
  void CloseContactsDb();
  RcseObserver& operator=(const RcseObserver&) = delete;

  // --- RcseObserverControl
  bool Init() override;
  bool Start() override;
  void Stop() override;
  void DeInit(bool final) override;
  void quit() override;

  int32_t CurrentState();
  void SetCurrentState(EState state);

  // --- Sign-in decision
  bool CanSignIn(bool networkInitiated);
  bool MustSignOut();
  void SignInOrSignOut(bool& handled);
  bool ServiceAvailabilityChanged();
  // Signs the context's client in with the configuration it holds (after a
  // provisioning, and the manual configuration's way back after a
  // sign-out); false when the context has no client or has ended.
  bool SignInWithContext(const SAL::SmartPtr<RcseObserverContext>& context, const char* method);

  // --- RcseConfigurationObserver
  void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) override;
  void OnRegistrationChanged(int32_t oldState, int32_t newState) override;
  // Closes the running capture, keeps a copy of the newest one and opens a
  // new capture.
  void StoreOldTraces() override;

  // --- ClientHandler
  void onClientStateChange(int32_t oldState, int32_t newState) override;
  void onSignInFailed(int32_t state, int32_t reason, const SIP::SimpleMessage& response) override;
  void onSignInTimingOut(int32_t state, int32_t activity) override;
  bool onAutoconfigMessage(const SAL::aString& title, const SAL::aString& message, uint32_t flags) override;
  int32_t ensureNetworkAccess(const SAL::aString& url, int32_t mobileData) override;
  void onProvisioningSucceeded() override;
  void onProvisionedIdentityChanged(const SAL::SmartPtr<SIP::SIPStackIdentity>& current,
                                    const SAL::SmartPtr<SIP::SIPStackIdentity>& replacement) override;
  void onProvisioningFailed(int32_t code, const SIP::ProvisioningMessage& message) override;
  void onMsisdnRequired(int32_t deviceKind) override;
  // A failed provisioning; operatorDeprovisioned false reports the reason
  // to the applications without marking the device deprovisioned.
  void DoProvisioningFailed(int32_t code, const SIP::ProvisioningMessage& message, bool operatorDeprovisioned);

  // --- Registration events
  void OnStateRegistered(int32_t oldState);
  void DoLocalRegistrationChanged(int32_t oldState, int32_t newState);
  void DoServiceReady();

  // --- Provisioning
  void DoProvisioning(const char* impi, bool networkInitiated);
  void DoManualSignIn();
  std::string ValidateIMPI(const char* smsImpi);
  // The first-provisioning marker of a SIM ("provisioning_info_" + IMSI +
  // ".txt" in the shared folder); an IMSI unfit for a file name has none.
  static bool ProvisionedOnce(const char* imsi);
  static void SetProvisionedOnce(const char* imsi, const char* agreementText);
  // Whether a number was handed to the provisioning; `unusable` (when given)
  // tells that the known number was left out because it holds no digit.
  bool DoProvideMsisdn(bool* unusable = nullptr);

  // --- RCS::EndUserConfirmationListener: a request from the network (the
  // socket-queue thread) or one resumed at registration (the thread that
  // reports it) goes to the application as event 95, its flags as the type.
  void onEndUserConfirmation(RCS::EndUserConfirmationDocument* request) override;
  // The request's values, traced and sent as event 95 (no readiness guard:
  // the event goes out even without a context).
  void onEndUserConfirmation(const char* requestId, int32_t type, const char* subject, const char* text,
                             const char* acceptText, const char* rejectText);

  // --- Display name
  void SetDisplayName(const char* name);
  void SetDisplayName(const char* name, const char* contributionId);

  // --- Name servers and transport monitoring
  // Gives the process-wide resolver the IPv4 name server of the bearer in
  // use (Wi-Fi's on Wi-Fi when set, else the cellular one).
  static void SetNameServer(RcseConfigurationInterface& configuration);
  void SetNameServer();
  void EnableTCPMonitoring();
  // Called by the client's transports before each message they send.
  void onBeforeSendMessage(const SIP::MessagePtr& message) override;

  // --- Configuration values between the SDK and the phone side
  void StoreConfigValue(const char* key, const char* value) override;
  void WriteConfigValues(std::ostream& out, const char* separator) override;
  // Sets key to value in the SDK store (traced, secrets shown by their length).
  static void StoreInSdk(const char* key, const char* value);
  // Every valued entry except those of secret keys, as key, separator,
  // value, separator; then, with a context, the provisioning sections of its
  // client's document. At most 1001 entries are examined.
  static void WriteConfigValues(RcseObserverContextInterface* context, std::ostream& out, const char* separator);
  static void WriteOmaSections(std::ostream& out, const char* separator, const TiXmlElement* root);
  // Depth-first search below element for the characteristic path (its last
  // item first to match: the path is a stack) and then the target type;
  // writes the target's "parm"/"param" children as "OMA." + name. 1 when the
  // target was found, else 0 and nothing written.
  static int WriteOmaConfigValues(std::ostream& out, std::vector<std::string>& path, const char* target,
                                  const char* separator, const TiXmlElement* element);
  // One provisioning parameter by path, the override key first; empty when
  // there is no context, client or capability manager.
  static SAL::aString GetOmaConfigStringValue(RcseObserverContextInterface* context, const char* path);
  // Whether the three file-transfer-over-HTTP parameters are all present;
  // true when the readiness checks fail.
  static bool IsBlackBirdNetwork(RcseObserverContextInterface* context);
  // After a successful provisioning: the values this phone requires, then
  // the operator's "cfg_ac_" files into the SDK store (later files win).
  static void LoadOperatorSpecifigConfig(RcseObserverContextInterface* context, RcseConfigurationInterface* monitor,
                                         RcseConfigValueSink* sink);
  void LoadOperatorSpecifigConfig();

  // --- RcseObserverCommands
  void SendMessageW(const char* remote, const char* text, int32_t localId) override;
  void NotifyMessageRead(const char* remote, const char* messageId) override;
  void GoOffline(const char* remote) override;
  void NotifyTyping(const char* remote) override;
  void NotifyMessageReadSilent(const char* remote, const char* messageId) override;
  void CancelChatMessage(const char* remote, const char* messageId) override;
  void TransferFile(const char* remote, const char* path, int32_t localId, const char* thumbnail) override;
  void AcceptFileTransfer(const char* sessionId, const char* path) override;
  void CancelFileTransfer(const char* sessionId) override;
  void RejectFileTransfer(const char* sessionId) override;
  void DownloadDeferredFile(const char* sessionId, const char* remote, const char* path, const char* url,
                            const char* imdnMessageId, int64_t size) override;
  void ResumeFileTransfer(const char* sessionId, const char* thumbnail) override;
  void TransferGroupChatFile(const char* contributionId, const char* path, int32_t localId,
                             const char* thumbnail) override;
  void EstablishGroupChat(const char* participants, const char* subject, int32_t localId,
                          const char* contributionId) override;
  void SendGroupChatMessage(const char* contributionId, const char* text, int32_t localId) override;
  void NotifyGroupChatTyping(const char* contributionId) override;
  void NotifyGroupChatMessageRead(const char* contributionId, const char* remote, const char* messageId) override;
  void CancelGroupChatMessage(const char* contributionId, const char* messageId) override;
  void TerminateGroupChatSession(const char* contributionId) override;
  void AddParticipantsToGroupChat(const char* contributionId, const char* participants) override;
  void AcceptGroupChat(const char* contributionId) override;
  void RejectGroupChat(const char* contributionId) override;
  void RejoinGroupChat(int32_t localId, const char* contributionId) override;
  void QueryAllGroupChats() override;
  void QueryGroupChat(const char* contributionId) override;
  void SuppressGroupChatNotifications(const char* contributionId) override;
  void UnSuppressGroupChatNotifications(const char* contributionId) override;
  void ShareLocation(const char* remote, const char* place, double latitude, double longitude, double radius,
                     int32_t expires, int32_t type, int32_t localId) override;
  void ShareLocationToGroup(const char* contributionId, const char* place, double latitude, double longitude,
                            double radius, int32_t expires, int32_t type, int32_t localId) override;
  void AcceptInCallLocationShare(const char* shareId) override;
  void RejectInCallLocationShare(const char* shareId) override;
  void AddToBlockedList(const char* remote) override;
  void RemoveFromBlockedList(const char* remote) override;
  bool IsBlocked(const char* remote) override;
  void QueryLocalRegistration() override;
  void AcceptEndUserConfirmation(const char* requestId, const char* pin) override;
  void DeclineEndUserConfirmation(const char* requestId, const char* pin) override;
  void DismissEndUserConfirmation(const char* requestId, const char* pin) override;
  // Commands 31, 32 and 33 reach the confirmation service here.
  void AnswerEndUserConfirmation(const char* method, const char* requestId, int32_t answer, const char* pin);
  void OnApplicationStart() override;
  void AcceptEndUserAgreement() override;
  void RejectEndUserAgreement() override;
  void MsisdnProvided() override;

  // The video-share application the observer reports to.
  RcseVsApplicationInterface* VsApplication() const { return m_vsApp; }

  // --- RcseVsCommands
  void ShareImage(const char* remote, const char* path, int32_t localId, const char* thumbnail) override;
  void AcceptImageShare(const char* sessionId, const char* path) override;
  void CancelImageShare(const char* sessionId) override;
  void RejectImageShare(const char* sessionId) override;
  void ShareVideo(const char* remote, int32_t localId) override;
  void AcceptVideoShare(const char* sessionId) override;
  void TerminateVideoShare(const char* sessionId) override;
  void RejectVideoShare(const char* sessionId) override;
  bool IsVsActive() override;
  void ClientDisconnected() override;
  void ClientConnected() override;
  void SetSendingRotation(int32_t rotation) override;

  // --- RcseObserverServices
  bool DiscoverRcseServices(const char* phoneNumber) override;
  bool DiscoverRcseVideoSharing(const char* phoneNumber, void* callState, int32_t bearer) override;
  uint32_t GetCurrentRcseServices(const char* phoneNumber, char* userPartOut) override;
  int32_t OnContactAdded(const char* contact, int32_t* changed, bool commit) override;
  void OnContactDeleted(const char* contact, int32_t* changed, bool commit) override;
  void OnNotifyWindowStatus(const char* remote, int32_t command) override;
  bool RequestProvisioning(const char* impi, bool networkInitiated) override;
  void RequestSignOut() override;

  // --- RCS::FileTransferListener (file transfers and image shares)
  bool onIncomingFT(const RCS::FileTransferRecordPtr& record) override;
  bool onIncomingGroupFT(const RCS::FileTransferRecordPtr& record) override;
  void onFTStart(const RCS::FileTransferRecordPtr& record) override;
  void onFTStartDeferred(const RCS::FileTransferRecordPtr& record) override;
  void onFTEstablished(const RCS::FileTransferRecordPtr& record) override;
  void onFTProgress(const RCS::FileTransferRecordPtr& record, uint64_t bytes) override;
  void onFTSuccessful(const RCS::FileTransferRecordPtr& record) override;
  void onFTFailed(const RCS::FileTransferRecordPtr& record, int32_t reason) override;
  void onFTDeferredAvailable(const RCS::FileTransferRecordPtr& record) override;
  void onThumbLoaded(const RCS::FileTransferRecordPtr& record) override;
  void onThumbLoadFailed(const RCS::FileTransferRecordPtr& record) override;
  bool onIncomingFTPull(const RCS::FileTransferRecordPtr& record) override;

  // --- Incoming file rules
  // Refuses, announces or accepts an offered file or image; false declines.
  bool DoOnIncomingFT(const RCS::FileTransferRecordPtr& record, bool group);
  bool IsFileTypeAllowed(const char* fileName);
  static bool IsSupportedFileExtension(const std::string& list, const char* fileName);
  // Free bytes of the transfer folder > 3 x size + 20,000,000 (saturating);
  // a failed query counts as enough.
  static bool IsEnoughFreeStorageSpace(uint64_t size);
  // The transfer folder's path of a plain file name.
  static std::string GetTransferFolderPath(const char* fileName);
  // Writes the thumbnail of name into the transfer folder under the first
  // free name of "thumb_" + name, "thumb1_" + name, ... (never replacing a
  // file, never through a link, 0640); its path, or "" when it was not
  // written.
  static std::string WriteThumbFile(const char* fileName, const uint8_t* bytes, size_t count);
  // The free-space query of a folder (statvfs by default; tests set their
  // own, null restores the default). False when the space cannot be read.
  using FreeSpaceQuery = bool (*)(const std::string& folder, uint64_t& freeBytes);
  static void SetFreeSpaceQuery(FreeSpaceQuery query);
  // Percentage of a transfer: integer, 0..100, 0 for a total of 0.
  static int32_t ProgressPercent(uint64_t bytes, uint64_t total);
  // An application path: for saving (under the transfer folder) or for
  // sending (a regular file under documents, the transfer folder or the
  // copy folder of the files chosen for sharing). The canonical path, or ""
  // when refused.
  static std::string AppSavePath(const char* path);
  static std::string AppSendPath(const char* path);
  RCS::FileTransferRecordPtr DoTransferFile(const char* remote, const char* path, int32_t localId, int32_t type,
                                            const char* thumbnail);
  // The last deferred session id (empty until a deferred start).
  std::string LastDeferredSessionId();

  // --- RCS::GroupChatListener
  void onNewGroupChat(const SAL::aString& contributionId, const SIP::Uri& inviter,
                      const SAL::Array<SIP::Uri>& invitees, int32_t origin) override;
  void onGroupMessage(const SAL::aString& contributionId, const SIP::Uri& sender, const SIP::SimpleMessage& message,
                      const SAL::aString& messageId, uint32_t flags) override;
  void onParticipantChange(const SAL::aString& contributionId, const SIP::Uri& participant, int32_t change,
                           int32_t data) override;
  void onParticipantList(const SAL::aString& contributionId,
                         const SAL::Array<RCS::GroupParticipant>& participants) override;
  void onConnectivityChange(const SAL::aString& contributionId, int32_t connectivity) override;
  void onComposing(const SAL::aString& contributionId, const SAL::Array<SIP::Uri>& composers) override;
  void onChatMessageState(const SAL::aString& contributionId, const SAL::aString& messageId,
                          int32_t state) override;
  void onChatImdnReceived(const SAL::aString& contributionId, const SAL::aString& messageId,
                          const SIP::Uri& remote, int32_t disposition) override;
  void DoOnChatMessageState(const char* contributionId, const char* messageId, int32_t state);
  void GroupChatTerminated(const char* contributionId);
  void GroupChatCreated(int32_t localId, const char* contributionId);
  void ToItemList(const SAL::Array<SIP::Uri>& uris, IpcTokenList& list);

  // --- RCS::RcsLocationListener
  bool onLocationPushRequest(const RCS::FileTransferRecordPtr& transfer) override;
  bool onLocationPullRequest(const RCS::FileTransferRecordPtr& transfer) override;
  void onLocationShareStarted(const RCS::FileTransferRecordPtr& transfer) override;
  void onLocationShareEstablished(const RCS::FileTransferRecordPtr& transfer) override;
  void onLocationShareProgress(const RCS::FileTransferRecordPtr& transfer, uint64_t progress) override;
  void onLocationShareFailed(const RCS::FileTransferRecordPtr& transfer) override;
  void onLocationShareSuccessful(const RCS::FileTransferRecordPtr& transfer) override;
  void onLocationPushReceived(const RCS::FileTransferRecordPtr& transfer, const RCS::RcsLocation& location) override;
  void onLocationPullReceived(const RCS::FileTransferRecordPtr& transfer, const RCS::RcsLocation& location) override;
  void onChatLocationPushed(const SIP::Uri& sender, const RCS::RcsLocation& location,
                            const SAL::aString& imdnMessageId) override;
  void onGroupLocationPushed(const SAL::aString& contributionId, const SIP::Uri& sender,
                             const RCS::RcsLocation& location) override;
  void ShareLocationInCall(const char* remote, const char* place, double latitude, double longitude, double radius,
                           int32_t expires, int32_t type, int32_t localId);

  // The context, or null before Init and after DeInit: a counted copy, so
  // that a caller on another thread keeps it alive through a DeInit.
  SAL::SmartPtr<RcseObserverContext> Context();
  // Runs the work queued for the worker thread so far and waits until it is
  // done (tests and the stop path).
  void WaitForWorker();

  // Provisioning state values.
  static constexpr int32_t kProvisioningNone = 0;
  static constexpr int32_t kProvisioningRunning = 1;
  static constexpr int32_t kProvisioningSms = 2;
  int32_t ProvisioningState() const { return m_provisioningState.load(); }
  bool IsEuaPending() const { return m_euaPending.load(); }
  bool IsDeprovisioned() const { return m_deprovisioned.load(); }
  uint32_t EuaFlags() const { return m_EUAFlags.load(); }
  int32_t ProvisioningTries() const { return m_provisioningTries.load(); }

  // Names of the client-state, reason and activity values ("NA" for others).
  static const char* StateName(int32_t state);
  static const char* ReasonName(int32_t reason);
  static const char* ActivityName(int32_t activity);

 private:
  // The readiness guard: context, client, then the capability manager or the
  // chat service; false (traced with the method) at the first failure. The
  // second form also hands out the context it checked, for the caller to use
  // (a DeInit meanwhile leaves it alive but ended).
  enum class Guard { CapsManager, Chat, ClientOnly };
  bool Ready(const char* method, Guard guard);
  bool Ready(const char* method, Guard guard, SAL::SmartPtr<RcseObserverContext>& context);
  // Takes the context out (null when there is none); the caller ends it.
  SAL::SmartPtr<RcseObserverContext> TakeContext();
  int32_t ClientState();
  int32_t Bearer();
  std::string Imsi();
  // Runs work on the worker thread (started on first use).
  void Post(std::function<void()> work);
  void WorkerLoop();
  void DoDeInit(bool final);
  // Init's work. The observer's own sign-ins (a configuration change, a
  // rebuild) go through InitOwn, which makes none once the service has
  // ended the observer (a final DeInit or quit) until it calls Init again.
  bool DoInit();
  bool InitOwn();
  // Ends the worker thread after its current work; later posts are dropped.
  void StopWorker();

  RcseChatApplicationInterface* m_chatApp;
  RcseCapabilityMonitor* m_capabilityMonitor;
  RcseConfigurationInterface* m_configuration;
  RcseObserverCallback* m_service;
  RcseVsApplicationInterface* m_vsApp;
  // Written by the lifecycle paths; read by commands and callbacks on other
  // threads, which take a counted copy: DeInit ends the context (quits its
  // client and services) on its own thread, and the last holder frees it.
  SAL::Mutex m_contextLock;
  SAL::SmartPtr<RcseObserverContext> m_context SAL_GUARDED_BY(m_contextLock);
  SAL::SmartPtr<RcseSDKAppender> m_appender;
  std::atomic<int32_t> m_state{EStateNone};
  std::atomic<bool> m_euaPending{false};
  std::atomic<int32_t> m_provisioningState{kProvisioningNone};
  std::atomic<bool> m_stopRequested{false};
  std::atomic<uint32_t> m_EUAFlags{0};
  std::atomic<bool> m_bSendingGroupMessage{false};
  std::atomic<bool> m_bSendingMessage{false};
  std::atomic<int32_t> m_provisioningTries{0};
  std::atomic<bool> m_deprovisioned{false};
  // A bearer switch has restarted a provisioning: the next switches let the
  // provisioning go on; a network-initiated request clears it.
  std::atomic<bool> m_bearerRestarted{false};
  // The session id of the last deferred start (file transfer thread and
  // uplink thread).
  SAL::Mutex m_deferredLock;
  std::string m_lastDeferredSessionId SAL_GUARDED_BY(m_deferredLock);
  // The thread inside SendGroupChatMessage's send: only its state reports
  // are held back.
  std::atomic<std::thread::id> m_groupSendThread{};

  // Init and DeInit, one at a time (the configuration thread and the
  // worker thread may both rebuild).
  SAL::Mutex m_lifecycleLock;
  bool m_endedByOwner SAL_GUARDED_BY(m_lifecycleLock) = false;
  // The worker thread of rebuilds asked from client callbacks.
  SAL::Mutex m_workLock;
  SAL::Condition m_workChanged;
  std::deque<std::function<void()>> m_work SAL_GUARDED_BY(m_workLock);
  bool m_workerBusy SAL_GUARDED_BY(m_workLock) = false;
  bool m_workerStop SAL_GUARDED_BY(m_workLock) = false;
  std::thread m_worker SAL_GUARDED_BY(m_workLock);

  // The contact store and every sequence of calls on it (re-entrant).
  SAL::Mutex m_contactsLock;
  SAL::SmartPtr<SIP::ContactProviderSqliteImpl> m_contactsDb SAL_GUARDED_BY(m_contactsLock);
  bool ExistsInDb(const char* userPart, SAL::Array<SAL::UUID>& ids);
  bool ExistsInDbLocked(const char* userPart, SAL::Array<SAL::UUID>& ids) SAL_REQUIRES(m_contactsLock);
  SAL::SmartPtr<SIP::ContactProviderSqliteImpl> ContactsDbLocked() SAL_REQUIRES(m_contactsLock);
  // The capability manager's URI of a number (empty without one).
  SIP::Uri FormatWithCapsManager(const char* number);
  // The client's URI of a number (empty without a context or client).
  SIP::Uri FormatWithClient(const char* number);
};
