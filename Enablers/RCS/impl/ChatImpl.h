#pragma once
// RCS::ChatImpl: the one-to-one chat enabler. It keeps one chat state per
// contact (RCS::ChatImpl::ChatState) and routes every command, incoming
// INVITE, MESSAGE and timer to the state of that contact; around the states
// it keeps the queue of unsent delivery and display notifications and the
// queue of messages written while the client was not registered.
//
// Every message sendMessage gives an id for has a row in the messages table
// of chathistory.db3 from its acceptance until its first outcome (MSRP 200,
// 18x or 2xx to its INVITE, a reported failure) or its cancel; rows left
// after a restart go out through the offline queue under their id.
//
// Threads: commands on the phone side's thread, INVITEs, MESSAGEs and MSRP
// events on the socket-queue thread, timers on the stack's timer thread.
// Locks: m_notifsLock (the notification queue), m_offlineLock (the offline
// queue and the ids with rows), m_statesLock (the map of states). Order:
// m_notifsLock before a state's lock; a state leaves its own lock before it
// calls its owner or the listener. No listener call is made under a lock of
// this object.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/ChatApi.h"
#include "Enablers/RCS/impl/ChatHistoryStore.h"
#include "Enablers/RCS/impl/GroupChatApi.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/Transaction.h"
#include "SIP/Types/Imdn.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

namespace RCS {

class ChatImpl : public Chat,
                 public ImdnSender,
                 public SIP::MediaDialogHandler,
                 public SIP::TransactionHandler,
                 public SIP::TransactionListener,
                 public SIP::ClientStateListener,
                 public SAL::TimerHandler {
 public:
  class ChatState;
  class RecvOnlyHandler;
  class SessionReplacesHandler;

  // One queued notification.
  struct PendingImdn {
    SIP::Uri remote;
    SAL::aString sipInstance;
    SIP::CPIMMessage cpim;
    SAL::aString msrpId;
    // The Message-ID of that MSRP send: a session that goes before its
    // answer reports the send failed by this id.
    SAL::aString msrpMessageId;
    SAL::aString callId;
    int32_t retries = 0;
  };
  // One message written while the client was not registered (or left by a
  // broken session, or found in the table at start).
  struct OfflineMessage {
    SIP::Uri remote;
    SIP::SimpleMessage message;
    SAL::aString messageId;
  };

  static constexpr int kMaxPendingImdns = 256;
  static constexpr uint32_t kNotifsCacheMs = 5000;
  static constexpr uint32_t kOfflineMessagesMs = 2500;

  // The enabler with its client; the stack is the client's (a stack is
  // given only where there is no client: the enabler then counts as
  // registered and never queues offline).
  static void create(SAL::SmartPtr<ChatImpl>& out, SIP::SIPClient* client, SIP::MSRPDialogManager* msrpManager,
                     BlockedList* blockedList, SIP::SIPStack* stack = nullptr);
  // Only the media side (session start mode, chat media of new dialogs).
  explicit ChatImpl(SIP::MSRPDialogManager* msrpManager);
  ~ChatImpl() override;

  // ---- RCS::Chat ----
  void quit() override;
  void setListener(ChatListener* listener) override;
  SAL::aString sendMessage(SAL::aString& messageId, const SIP::Uri& remote, const SIP::SimpleMessage& message,
                           uint32_t* requested, uint32_t* disposition, const char* requestedId) override;
  int32_t setReceivedMessageDisposition(const SIP::Uri& remote, const char* messageId, uint32_t disposition) override;
  void setIsComposing(const SIP::Uri& remote, bool composing) override;
  void chatOpened(const SIP::Uri& remote) override;
  void endChat(const SIP::Uri& remote, bool hangUp) override;
  bool cancelQueuedMessage(const SIP::Uri& remote, const char* messageId) override;
  bool getBlockedList(SAL::Array<SIP::Uri>& out) override;
  bool getChatList(SAL::Array<SIP::Uri>& out) override;
  bool isBlocked(const SIP::Uri& remote) override;
  bool addToBlockedList(const SIP::Uri& remote) override;
  bool removeFromBlockedList(const SIP::Uri& remote) override;
  bool extendToRcsGroupChat(SAL::aString& contributionId, const SIP::Uri& remote,
                            const SAL::Array<SIP::Uri>& participants, const char* subject) override;
  void setServices(RcsServices* services) override;
  bool isContentTypeAccepted(const SIP::Uri& remote, const char* contentType) override;
  // 3 when "autAccept" is 1, else "RCS.IM_SESSION_START".
  virtual int32_t getSessionStartMode();
  // A new chat session with its offer at the dialog's next media index.
  virtual bool addChatMedia(SIP::MSRPMediaDialog* dialog);

  // ---- RCS::ImdnSender ----
  void sendImdn(const SIP::Uri& remote, const char* sipInstance, const SIP::CPIMMessage& cpim) override;

  // ---- handlers ----
  bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) override;
  bool onTransactionStart(SIP::MessagePtr& request, SAL::SmartPtr<SIP::Transaction>& transaction) override;
  bool onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                             SAL::SmartPtr<SIP::Transaction>& transaction) override;
  void onTransactionTimeout(SIP::MessagePtr& message, int state) override;
  bool onTransactionRetry(SAL::SmartPtr<SIP::Transaction> transaction, SIP::MessagePtr& response) override;
  void onClientStateChange(int32_t oldState, int32_t newState) override;
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

  SAL::SmartPtr<SIP::MSRPDialogManager> getMsrpDialogManager() const { return m_msrpManager; }

  // ---- for the chat states ----
  SAL::SmartPtr<ChatListener> getListener();
  SAL::SmartPtr<FtChatMessageHandler> getFtHandler();
  SAL::SmartPtr<ChatLocationHandler> getLocationHandler();
  SAL::SmartPtr<GroupChat> getGroupChat();
  SAL::SmartPtr<SIP::SIPClient> getClient();
  SAL::SmartPtr<SIP::SIPStackIdentity> getStackIdentity();
  // The URI our identity presents to the remote.
  SIP::Uri getLocalUriFor(const SIP::Uri& remote);
  bool isClientRegistered();
  void sendImdnInternal(const SIP::Uri& remote, const char* sipInstance, const SIP::CPIMMessage& cpim,
                        ChatState* state, PendingImdn* record);
  void notifsRunNext();
  void flushPendingImdns(const SIP::Uri& remote, const SAL::aString& activeInstance, SIP::MSRPChatSession* session);
  void onMsrpSuccessful(const SIP::Uri& remote, const SAL::aString& transactionId);
  // `id`: the failed send's MSRP transaction id or its Message-ID.
  void onMsrpFailed(const SIP::Uri& remote, const SAL::aString& id);
  // Appends to the offline queue (the row exists already or is written now).
  void addOfflineMessage(const SIP::Uri& remote, const SIP::SimpleMessage& message, const SAL::aString& messageId);
  // The first outcome of a sent message: its row goes.
  void messageOutcome(const SAL::aString& messageId);
  SAL::SmartPtr<ChatState> findStateByMessageId(const SAL::aString& messageId);
  void raiseTrackerEvent(int32_t kind, const SIP::Uri& remote);

  // ---- deferred sessions ----
  // The sender of a one-way session: the Referred-By contact when the
  // network's deferred function asserts the INVITE, else the asserted
  // identity (else the dialog's remote URI).
  static SIP::Uri deferredSender(SIP::MediaDialog* dialog, const SIP::MessagePtr& invite);
  void removeDeferredDialog(SIP::MediaDialog* dialog);
  int getDeferredDialogCount();

  // ---- queues (also for tests) ----
  void notifsCache();
  void notifsCacheReal();
  void notifsLoad();
  void offlineLoad();
  void sendNextOfflineMessage();
  // Drops the stale states; `spare`, a state just made, is never dropped.
  void cleanup(ChatState* spare = nullptr);
  int getPendingImdnCount();
  int getOfflineCount();
  SAL::SmartPtr<ChatState> getState(const SIP::Uri& remote);
  SAL::SmartPtr<ChatState> getState(const SAL::Array<SIP::Uri>& identities);
  SAL::SmartPtr<ChatState> findState(const SIP::Uri& remote);
  ChatHistoryStore* getStore() { return m_store.get(); }

  // The asserted identities of a request (P-Asserted-Identity), else its From.
  static SAL::Array<SIP::Uri> requestIdentities(const SIP::MessagePtr& request);
  static bool isDeferredMessagingInvite(const SIP::MessagePtr& invite);

  // ---- extension of a one-to-one chat to a group chat ----
  // The chat state whose established session the focus INVITE replaces
  // (its Session-Replaces equals that session's Contribution-ID, with
  // "RCS.SessionReplaces" set); null otherwise.
  SAL::SmartPtr<ChatState> getStateForSessionReplaces(const SIP::Uri& referredBy, const SIP::MessagePtr& invite);
  // The group chat INVITE of a focus that extends one of our chats; true
  // when taken (accepted for the hand-over, or refused).
  bool onExtensionInvite(SIP::MSRPMediaDialog* dialog, const SIP::MessagePtr& invite);
  // The Contribution-ID of the state's established session when
  // "RCS.SessionReplaces" is set; "" otherwise.
  static SAL::aString replaceableContributionId(ChatState* state);

 private:
  ChatImpl(SAL::SmartPtr<ChatImpl>& out, SIP::SIPClient* client, SIP::MSRPDialogManager* msrpManager,
           BlockedList* blockedList, SIP::SIPStack* stack);
  SIP::Uri normalize(const SIP::Uri& uri);
  void answer(const SIP::MessagePtr& request, int status);
  bool sendMessageRequest(PendingImdn& record, const SAL::aString& instance) SAL_REQUIRES(m_notifsLock);
  void queueRecord(PendingImdn& record, bool isNew) SAL_REQUIRES(m_notifsLock);
  // Trims the queue to its maximum (never `keep`, a record a caller walks
  // the queue with) and arms its write.
  void notifsCacheLocked(const PendingImdn* keep = nullptr) SAL_REQUIRES(m_notifsLock);
  void armOfflineTimer();
  void sendMessageAgain(const SIP::MessagePtr& request);
  void deleteRow(const SAL::aString& messageId);

  SAL::Mutex m_notifsLock;
  std::list<PendingImdn> m_pendingImdns SAL_GUARDED_BY(m_notifsLock);
  SAL::TimerToken m_notifsTimer{"NOTIFS_CACHE", true};

  SAL::Mutex m_offlineLock;
  std::list<OfflineMessage> m_offlineMsgs SAL_GUARDED_BY(m_offlineLock);
  std::set<std::string> m_rowIds SAL_GUARDED_BY(m_offlineLock);  // ids with a row in messages
  SAL::TimerToken m_offlineTimer{"OFFLINE_MESSAGES", true};
  SAL::TimerToken m_cleanupTimer{"CHAT_CLEANUP", true};

  SAL::Mutex m_refsLock;  // the references below, read by every thread, dropped by quit
  SAL::SmartPtr<ChatListener> m_listener SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPStack> m_stack SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<FtChatMessageHandler> m_ftHandler SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<ChatLocationHandler> m_locationHandler SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<GroupChat> m_groupChat SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrpManager;
  SAL::SmartPtr<SAL::TimerManager> m_timerManager SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<BlockedList> m_blockedList SAL_GUARDED_BY(m_refsLock);

  SAL::Mutex m_statesLock;
  std::vector<std::pair<SIP::Uri, SAL::SmartPtr<ChatState>>> m_states SAL_GUARDED_BY(m_statesLock);

  struct DeferredDialog {
    SAL::SmartPtr<SIP::MediaDialog> dialog;
    SIP::Uri sender;
  };
  std::vector<DeferredDialog> m_deferredDialogs SAL_GUARDED_BY(m_statesLock);
  SAL::SmartPtr<RecvOnlyHandler> m_recvOnly;

  std::unique_ptr<ChatHistoryStore> m_store;
  std::atomic<bool> m_quit{false};
};

// The handler of one-way sessions that deliver stored messages: each CPIM
// is handled by the sender's chat state.
class ChatImpl::RecvOnlyHandler : public SIP::MediaDialogListener, public SIP::MSRPHandler {
 public:
  explicit RecvOnlyHandler(ChatImpl* owner) : m_owner(owner) {}
  void detach();

  void onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code, SIP::MessagePtr& message) override;
  virtual bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& invite);

  void onMSRPMessageSuccessful(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                               const SAL::aString& transactionId) override;
  void onMSRPCPIM(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                  const SIP::CPIMMessage& message) override;
  void onMSRPError(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                   const SIP::MSRPMessage& message) override;
  // The notifications that waited for the session go over it.
  void onMSRPConnected(SIP::MSRPMediaSession* session) override;

 private:
  SAL::SmartPtr<ChatImpl> owner();
  SIP::Uri senderOf(SIP::MSRPMediaSession* session);

  SAL::Mutex m_lock;
  ChatImpl* m_owner SAL_GUARDED_BY(m_lock);  // no reference: cleared by the owner's quit
};

// The chat with one contact.
class ChatImpl::ChatState : public SIP::MediaDialogListener, public SIP::MSRPHandler, public SAL::TimerHandler {
 public:
  struct QueuedMessage {
    SAL::aString messageId;
    SAL::aString body;
    SAL::aString contentType;
  };
  static constexpr uint32_t kInactivityMs = 300000;

  ChatState(ChatImpl* owner, SIP::MSRPDialogManager* manager, SAL::TimerManager* timers, const SIP::Uri& remote);
  ~ChatState() override;

  // ---- MediaDialogListener ----
  void onDialogProgress(SIP::MediaDialog* dialog, SIP::MessagePtr& message) override;
  void onDialogEstablished(SIP::MediaDialog* dialog) override;
  void onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code, SIP::MessagePtr& message) override;

  virtual SAL::aString sendMessage(SAL::aString& messageId, const SIP::SimpleMessage& message, uint32_t* requested,
                                   const char* requestedId, uint32_t* disposition);
  virtual bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& invite);
  virtual bool setSentMessageDisposition(const SAL::aString& messageId, uint32_t disposition);
  virtual uint32_t getSentMessageDisposition(const SAL::aString& messageId);
  virtual int32_t setReceivedMessageDisposition(const SAL::aString& messageId, uint32_t disposition);

  // ---- MSRPHandler ----
  void onMSRPMessageSuccessful(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                               const SAL::aString& transactionId) override;
  void onMSRPConnected(SIP::MSRPMediaSession* session) override;
  void onMSRPMessage(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                     const SIP::SimpleMessage& message) override;
  void onMSRPIsComposing(SIP::MSRPMediaSession* session, const SIP::Uri& uri, bool active) override;
  void onMSRPCPIM(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                  const SIP::CPIMMessage& message) override;
  void onMSRPError(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                   const SIP::MSRPMessage& message) override;

  // ---- TimerHandler ----
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

  SAL::aString sendMessageInternal(SAL::aString& messageId, const SIP::SimpleMessage& message, uint32_t* requested,
                                   const char* requestedId, uint32_t* disposition);
  void chatOpened();
  void setIsComposing(bool composing);
  void endChat(bool hangUp);
  void quit();
  bool onImdnReceived(const SIP::CPIMMessage& cpim);
  SAL::aString mapCallIdToToMsgId(const SAL::aString& callId, bool erase);
  bool isStale();
  bool isBlocked(SIP::MediaDialog* dialog);
  bool sendImdnOverMsrp(const SIP::CPIMMessage& cpim, bool& inProgress, SAL::aString& msrpId,
                        SAL::aString& msrpMessageId);
  bool hasSessionAccepting(const char* contentType);

  // The message a CPIM carries: its own Content-Type and body, else its body
  // read as a MIME entity (default text/plain); its DateTime copied.
  static bool innerMessage(const SIP::CPIMMessage& cpim, SIP::SimpleMessage& out);
  // The first message of an INVITE: its message/cpim part read as above.
  static bool readInviteMessage(const SIP::MessagePtr& invite, SIP::CPIMMessage& cpim, SIP::SimpleMessage& out);

  const SIP::Uri& getRemote() const { return m_remote; }
  SAL::aString getRemoteInstance();
  SAL::SmartPtr<SIP::MediaDialog> getActiveDialog();
  // The hand-over of this chat's session to a group chat (replaces and
  // detaches the one before).
  void setHandOver(SessionReplacesHandler* handOver);
  int getPendingCount();
  bool hasActiveSession();
  // Whether a message waits for the Retry-After of a 503 to its INVITE.
  bool isWaitingToRetry();

 private:
  SAL::SmartPtr<ChatImpl> owner();
  SAL::SmartPtr<ChatListener> listener();
  void addPendingSession(SIP::MediaDialog* dialog);
  void setActiveSession(SIP::MediaDialog* dialog);
  void removeSession(SIP::MediaDialog* dialog);
  void hangUpSessions(std::vector<SAL::SmartPtr<SIP::MediaDialog>>& dialogs, int32_t code);
  // The messages sent and not confirmed join those waiting for a session.
  void requeueUnconfirmedLocked(const char* caller) SAL_REQUIRES(m_lock);
  void restartInactivityTimer();
  static bool isAutomaton(SIP::MediaDialog* dialog);
  static SIP::SimpleMessage messageFrom(const SAL::aString& contentType, const SAL::aString& body);
  static SAL::aString subjectOf(const SAL::aString& body);

  SIP::Uri m_remote;
  SAL::aString m_remoteInstance SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::MediaDialog> m_activeDialog SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::MSRPChatSession> m_activeSession SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SessionReplacesHandler> m_handOver SAL_GUARDED_BY(m_lock);
  std::vector<SAL::SmartPtr<SIP::MediaDialog>> m_pendingSessions SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<ChatImpl> m_owner SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::MSRPDialogManager> m_manager;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::TimerToken m_inactivityTimer{"MSRP_TIMEOUT"};
  SAL::SmartPtr<SIP::IMDN> m_received;  // what each received message asked for
  bool m_wasChatOpened SAL_GUARDED_BY(m_lock) = false;
  bool m_typing SAL_GUARDED_BY(m_lock) = false;
  SAL::Mutex m_lock;
  std::map<std::string, uint32_t> m_sentDispositions SAL_GUARDED_BY(m_lock);
  std::map<std::string, std::string> m_callIds SAL_GUARDED_BY(m_lock);
  std::map<std::string, std::string> m_msrpIds SAL_GUARDED_BY(m_lock);
  std::atomic<int64_t> m_lastActivity{0};
  QueuedMessage m_lastInvite SAL_GUARDED_BY(m_lock);
  SAL::TimerToken m_retryAfterTimer{"1_1_RETRY_AFTER"};
  std::list<QueuedMessage> m_pendingMsrp SAL_GUARDED_BY(m_lock);
  std::list<QueuedMessage> m_failedMsrp SAL_GUARDED_BY(m_lock);
};

// Hands the session of a focus INVITE that replaces a one-to-one session
// over to the group chat enabler once it is established, then ends the
// one-to-one chat with the contact. Acts once.
class ChatImpl::SessionReplacesHandler : public SIP::MediaDialogListener {
 public:
  SessionReplacesHandler(ChatImpl* owner, const SIP::Uri& contact);
  // Drops the owner: nothing is handed over any more.
  void detach();

  void onDialogProgress(SIP::MediaDialog* dialog, SIP::MessagePtr& message) override;
  void onDialogEstablished(SIP::MediaDialog* dialog) override;
  void onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code, SIP::MessagePtr& message) override;

 private:
  SAL::Mutex m_lock;
  SAL::SmartPtr<ChatImpl> m_owner SAL_GUARDED_BY(m_lock);
  const SIP::Uri m_contact;
};

}  // namespace RCS
