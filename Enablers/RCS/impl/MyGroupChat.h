#pragma once
// RCS::MyGroupChat: one group chat, the conversation named by one
// Contribution-ID. It outlives its dialogs: it joins the conference (an
// INVITE through the conference factory), rejoins it (an INVITE to the stored
// focus contact), restarts it, and leaves it, as the user and the network
// require; it keeps the participants and their states from the conference
// information, and the messages the conference has not confirmed yet (queued
// while no session is up, each also a row of "message_queue").
//
// Threads: commands on the phone side's thread, dialog, NOTIFY and MSRP
// events on the socket-queue thread, timers on the client's timer thread.
// m_lock guards the dialogs, lists, counters and flags; the store has its own
// lock, taken after m_lock or alone. Listener calls and dialog operations
// that can call back (hangUp, acceptPendingChange, sendOffer) are made with
// m_lock released, except the "sending" reports of the resend loop.
//
// Log channel "rcs.groupchat.new".
#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/GroupChatApi.h"
#include "Enablers/RCS/impl/GroupChatStore.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/ConferenceInfo.h"
#include "SIP/Types/Imdn.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

namespace RCS {

class RcsGroupChatImpl;

struct QueuedGroupMessage {
  SIP::SimpleMessage plain;
  SIP::CPIMMessage cpim;
  bool isCpim = false;
  SAL::aString messageId;
  SAL::aString msrpId;  // empty while not sent
};

struct SentGroupMessage {
  SAL::aString msrpId;
  SAL::aString messageId;
  SIP::CPIMMessage cpim;  // sent again when the MSRP transaction fails
  SIP::SimpleMessage plain;  // the same for a message sent without CPIM
  bool isCpim = true;
};

class MyGroupChat : public SIP::MediaDialogListener, public SIP::MSRPHandler, public SAL::TimerHandler {
 public:
  static constexpr uint32_t kResendMs = 2500;
  static constexpr uint32_t kDepartMs = 4000;
  static constexpr uint32_t kStoreMs = 5000;
  static constexpr uint32_t kQuitMs = 100;

  static SAL::SmartPtr<MyGroupChat> createInstance(const GroupChatRecord& record);
  // Null without "Contribution-ID".
  static SAL::SmartPtr<MyGroupChat> createFromMediaDialog(SIP::MSRPMediaDialog* dialog, SIP::SIPClient* client);
  ~MyGroupChat() override;

  // Binds to the enabler's services.
  void init(RcsGroupChatImpl* enabler);
  // The enabler's listener, set after the chat was bound.
  void setListener(GroupChatListener* listener);
  // The enabler's file transfer and location share, set after the chat was
  // bound.
  void setServices(FtChatMessageHandler* fileTransfer, GroupLocationHandler* location);

  const SAL::aString& getContributionId() const { return m_contributionId; }

  // ---- session (rejoin, restart, leave) ----
  void replaceDialog(SIP::MSRPMediaDialog* dialog);
  void activateSession(bool signalIncoming);
  void activateDelayed();
  void rejoinOnly();
  void setSignalWhenEstablished();
  void markAllowRestart();
  void resetAttemptCounter();
  void reset403FailCount();
  void acceptInvite();
  void rejectInvite();
  void leaveSession();
  void setDisplayName(const SAL::aString& name);
  // True when the flag changed.
  bool setSuppressNotifications(bool suppress);
  void fillChatInfo(GroupChatInfo& info);
  void endChat();
  void dropReferences();
  void releaseFromMemory();
  void touch();
  void setConnectivity(int32_t state);
  bool isOffline();

  // ---- participants ----
  void addParticipants(const SAL::Array<SIP::Uri>& uris);
  void addInvited(const SIP::Uri& uri);
  void appendParticipants(const SIP::ConferenceInfo& state, SIP::SIPStackIdentity* identity, bool notify,
                          const SAL::Array<SIP::Uri>& changedUsers);
  void inviteMissingParticipants();
  void removeDeletedUsers(const SAL::Array<SIP::Uri>& entities);
  static int32_t participantState(const SIP::ConferenceUser& user);

  // ---- messages ----
  SAL::aString sendMessage(SAL::aString& messageId, const SAL::aString& contentType, const SAL::aString& content,
                           int32_t& state);
  SAL::aString sendMessageWithImdn(SAL::aString& messageId, const SAL::aString& contentType,
                                   const SAL::aString& content, int32_t& state, const SAL::aString* requestedId);
  SAL::aString sendCpim(SAL::aString& id, const SIP::CPIMMessage& cpim, const SAL::aString* messageId,
                        int32_t* state);
  SAL::aString sendImdn(SAL::aString& id, const SIP::Uri& recipient, const SAL::aString& messageId,
                        int32_t disposition);
  void addToQueue(const SIP::SimpleMessage& plain, const SAL::aString& messageId);
  void addToQueue(const SIP::CPIMMessage& cpim, const SAL::aString& messageId);
  bool cancelQueuedMessage(const SAL::aString& messageId);
  void changeSentMessagesTo(int32_t state);
  void setIsComposing(bool composing);
  bool canSendFile();
  void resendQueue();

  // ---- MediaDialogListener ----
  void onDialogProgress(SIP::MediaDialog* dialog, SIP::MessagePtr& message) override;
  void onDialogEstablished(SIP::MediaDialog* dialog) override;
  void onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code, SIP::MessagePtr& message) override;
  void onMediaUpdate(SIP::MediaDialog* dialog, SIP::MediaUpdate& update) override;
  void onConferenceNotify(SIP::MediaDialog* dialog, const SIP::ConferenceInfo& current,
                          const SIP::ConferenceInfo& previous, const SAL::Array<SIP::Uri>& changedUsers) override;

  // ---- MSRPHandler ----
  void onMSRPMessageSuccessful(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                               const SAL::aString& transactionId) override;
  void onMSRPMessageFailed(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                           const SAL::aString& transactionId) override;
  void onMSRPConnected(SIP::MSRPMediaSession* session) override;
  void onMSRPMessage(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                     const SIP::SimpleMessage& message) override;
  void onMSRPIsComposing(SIP::MSRPMediaSession* session, const SIP::Uri& uri, bool active) override;
  void onMSRPCPIM(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                  const SIP::CPIMMessage& message) override;
  void onMSRPMultipart(SIP::MSRPMediaSession* session, const SIP::SimpleMessage& message) override;
  void onMSRPError(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                   const SIP::MSRPMessage& message) override;

  // ---- TimerHandler ----
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

  // ---- readers (the enabler and tests) ----
  bool isDeparted();
  int32_t getConnectivity();
  uint32_t getFlags();
  int64_t getLastActivity();
  SIP::Uri getConferenceContact();
  SAL::Array<GroupParticipant> getParticipants();
  SAL::Array<SIP::Uri> getComposers();
  int getQueuedCount();
  int getSentCount();
  int32_t getAttempts();
  SAL::SmartPtr<SIP::MSRPMediaDialog> getActiveDialog();
  SAL::SmartPtr<SIP::MSRPMediaDialog> getPendingDialog();

  // The jitter of a delayed activation: 1000, 2000, 3000 or 4000 ms from a
  // generator of its own, seeded once from RAND_bytes.
  static uint32_t rejoinDelayMs();

 private:
  MyGroupChat();

  struct Refs {
    SAL::SmartPtr<SIP::MSRPDialogManager> manager;
    SAL::SmartPtr<SIP::SIPClient> client;
    SAL::SmartPtr<SAL::TimerManager> timers;
    SAL::SmartPtr<GroupChatListener> listener;
    SAL::SmartPtr<BlockedList> blockedList;
    SAL::SmartPtr<FtChatMessageHandler> fileTransfer;
    SAL::SmartPtr<GroupLocationHandler> location;
    SAL::SmartPtr<SIP::SIPStackIdentity> identity;
    SAL::SmartPtr<GroupChatStore> store;
  };
  Refs refs();
  SAL::SmartPtr<GroupChatListener> listener();
  SIP::Uri normalise(const SIP::Uri& uri);
  bool isOwnUri(SIP::SIPStackIdentity* identity, const SIP::Uri& uri);
  void logFlags() SAL_REQUIRES(m_lock);
  void prepareDialog(SIP::MSRPMediaDialog* dialog, const Refs& r);
  static SAL::SmartPtr<SIP::MSRPChatSession> chatSession(SIP::MediaDialog* dialog);
  void removeOwnParticipantsLocked(SIP::SIPStackIdentity* identity) SAL_REQUIRES(m_lock);
  int findParticipantLocked(const SIP::Uri& uri) SAL_REQUIRES(m_lock);
  bool removeComposer(const SIP::Uri& uri);
  void clearComposers();
  void sendBye(const char* function);
  void armTimer(SAL::TimerToken& token, uint32_t delayMs);
  void cancelTimer(SAL::TimerToken& token);
  void removeAllTimers();
  void storeToDb();
  bool storeSentMessage(const SAL::aString& id, int32_t format, const SAL::aString& body, int32_t state);
  // The row alone (no report); true when written.
  bool insertRow(const SAL::aString& id, int32_t format, const SAL::aString& body);
  void removeStoredMessage(const SAL::aString& messageId);
  SAL::aString queueMessage(const SIP::SimpleMessage* plain, const SIP::CPIMMessage* cpim,
                            const SAL::aString* messageId, int32_t state);
  SAL::aString translateMessageId(const SAL::aString& msrpId, bool failed);
  static SAL::aString randomId();

  SAL::Mutex m_lock;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_manager SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<GroupChatListener> m_listener SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<BlockedList> m_blockedList SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<FtChatMessageHandler> m_fileTransfer SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<GroupLocationHandler> m_location SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<GroupChatStore> m_store SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::IMDN> m_imdn SAL_GUARDED_BY(m_lock);

  SAL::TimerToken m_resendTimer{"RESEND QUEUE", true};
  SAL::TimerToken m_reactivateTimer{"REACTIVATE", true};
  SAL::TimerToken m_departTimer{"GRCH DEPART", true};
  SAL::TimerToken m_storeTimer{"STORE_TO_DB", true};
  SAL::TimerToken m_quitTimer{"GRCH QUIT", true};

  SAL::aString m_contributionId;
  SAL::aString m_subject SAL_GUARDED_BY(m_lock);
  uint32_t m_flags SAL_GUARDED_BY(m_lock) = 0;
  int64_t m_byeTime SAL_GUARDED_BY(m_lock) = -1;
  int64_t m_lastActivity SAL_GUARDED_BY(m_lock) = 0;
  SAL::SmartPtr<SIP::MSRPMediaDialog> m_active SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::MSRPMediaDialog> m_pending SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::MSRPMediaDialog> m_lastActive SAL_GUARDED_BY(m_lock);
  SAL::aString m_displayName SAL_GUARDED_BY(m_lock);
  SAL::Array<GroupParticipant> m_participants SAL_GUARDED_BY(m_lock);
  SAL::Array<SIP::Uri> m_invited SAL_GUARDED_BY(m_lock);
  // Participants the user added while the chat had no session and that no
  // INVITE of ours has named since: the REFER after the next establishment.
  SAL::Array<SIP::Uri> m_addedWithoutSession SAL_GUARDED_BY(m_lock);
  SAL::Array<SIP::Uri> m_composers SAL_GUARDED_BY(m_lock);
  std::list<QueuedGroupMessage> m_queued SAL_GUARDED_BY(m_lock);
  std::list<SentGroupMessage> m_sent SAL_GUARDED_BY(m_lock);
  std::vector<SAL::aString> m_acceptWrapped SAL_GUARDED_BY(m_lock);
  SIP::Uri m_contact SAL_GUARDED_BY(m_lock);
  int32_t m_attempts SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_connectivity SAL_GUARDED_BY(m_lock) = CHAT_DISCONNECTED;
  bool m_departed SAL_GUARDED_BY(m_lock) = false;
  int32_t m_originToSignal SAL_GUARDED_BY(m_lock) = -1;
  int32_t m_maxParticipants SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_403Count SAL_GUARDED_BY(m_lock) = 0;
  bool m_gotNotify SAL_GUARDED_BY(m_lock) = false;
};

}  // namespace RCS
