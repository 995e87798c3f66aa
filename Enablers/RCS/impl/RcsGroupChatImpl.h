/*
 * One object stands between four sources of events (application calls, incoming media dialogs,
 * client state changes and a timer) and a set of chats. Calls name a chat by its contribution ID,
 * which is resolved to a counted MyGroupChat reference that does the work for that chat. The chats
 * in turn use the public getters to reach what they share: client, identity, listener, block list,
 * file transfer and store. State is split under two locks, one for the map and one for those
 * shared references, while the flags are atomic.
 */
#pragma once
// RCS::RcsGroupChatImpl: the group chat enabler. It owns every group chat
// (RCS::MyGroupChat) in a map keyed by Contribution-ID, takes incoming group
// INVITEs from the MSRP dialog manager, rejoins the chats after each
// registration, releases idle chats from memory and keeps the chats and their
// unconfirmed messages in "chathistory.db3" (RCS::GroupChatStore).
//
// Threads: commands on the phone side's thread, INVITEs on the socket-queue
// thread, "DELAY_REJOIN" on the client's timer thread, client-state changes
// on the thread that changes the state. m_mapLock guards the map only; no chat
// operation that can call the listener runs under it; the store's lock is
// never held together with it.
//
// Log channel "rcs.groupchatmgr.new".
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/FileTransferApi.h"
#include "Enablers/RCS/impl/GroupChatApi.h"
#include "Enablers/RCS/impl/GroupChatStore.h"
#include "Enablers/RCS/impl/MyGroupChat.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

namespace RCS {

class RcsGroupChatImpl : public GroupChat,
                         public SIP::MediaDialogHandler,
                         public SIP::ClientStateListener,
                         public SAL::TimerHandler {
 public:
  // In milliseconds: 600000 / 1000 / 60 = 10 minutes. The 64-bit type keeps arithmetic with
  // millisecond clock values from being narrowed.
  static constexpr int64_t kIdleReleaseMs = 600000;

  // The constructor is private, so outside code gets an instance only through here and holds it by
  // SmartPtr from the start. Keep it that way: the object is also used through its handler
  // interfaces, and a stack or plainly owned instance would have no counted owner.
  static SAL::SmartPtr<RcsGroupChatImpl> create(SIP::SIPClient* client, SIP::MSRPDialogManager* manager,
                                                BlockedList* blockedList);
  ~RcsGroupChatImpl() override;

  // ---- RCS::GroupChat ----
  void setHandler(GroupChatListener* listener) override;
  // The ID is a writable reference here, while the calls that act on an existing chat take it
  // const. Callers need a variable of their own for it and go on to name the chat by that value.
  void createGroupChat(const SAL::Array<SIP::Uri>& invitees, SAL::aString& contributionId,
                       const SAL::Map<SAL::aString, SAL::aString>* options) override;
  void setDisplayName(const SAL::aString& contributionId, const SAL::aString& name) override;
  // messageId and state are writable references, so one call can give back an ID and a state
  // besides its return value.
  SAL::aString sendMessage(SAL::aString& messageId, const SAL::aString& contributionId,
                           const SAL::aString& contentType, const SAL::aString& content, int32_t& state) override;
  void addParticipants(const SAL::aString& contributionId, const SAL::Array<SIP::Uri>& uris) override;
  void acceptGroupChat(const SAL::aString& contributionId) override;
  void rejectGroupChat(const SAL::aString& contributionId) override;
  void leaveGroupChat(const SAL::aString& contributionId) override;
  void sendComposingNotification(const SAL::aString& contributionId, bool composing) override;
  bool getGroupChatInfo(const SAL::aString& contributionId, GroupChatInfo& info) override;
  int32_t getComposers(const SAL::aString& contributionId, SAL::Array<SIP::Uri>& out) override;
  void getAllGroupChats(SAL::Array<SAL::aString>& out) override;
  bool canSendFile(const SAL::aString& contributionId) override;
  SAL::aString sendDisplayedImdn(SAL::aString& id, const SAL::aString& contributionId, const SIP::Uri& remote,
                                 const SAL::aString& messageId) override;
  bool cancelQueuedMessage(const SAL::aString& contributionId, const SAL::aString& messageId) override;
  void setSuppressNotifications(const SAL::aString& contributionId, bool suppress) override;
  void setServices(RcsServices* services) override;
  // The requested ID is a pointer, not a reference, so that a caller can express "no ID of my own"
  // with null.
  SAL::aString sendMessageWithImdn(SAL::aString& messageId, const SAL::aString& contributionId,
                                   const SAL::aString& contentType, const SAL::aString& content, int32_t& state,
                                   const SAL::aString* requestedId) override;
  bool sendImdn(const SAL::aString& contributionId, const SIP::CPIMMessage& cpim) override;
  void quit() override;

  // ---- outside the interface ----
  void adoptIncomingGroupChat(SAL::aString& contributionId, SIP::MediaDialog* dialog);
  SIP::Uri getConferenceContact(const SAL::aString& contributionId);
  void endAllChats();
  void rejoinExistingSessions();
  void purgeInactiveSessions();
  // The result is a counted reference, so the chat stays alive for the caller after the map lock
  // is released, even if another thread takes it out of the map meanwhile.
  SAL::SmartPtr<MyGroupChat> findExistingGroupChat(const SAL::aString& contributionId, bool load);
  void loadAllChatsFromDb(SAL::Array<SAL::aString>& out);
  bool loadGrChInfoFromDb(const SAL::aString& contributionId, GroupChatInfo& info);
  void prequeueStoredMessages();
  // Takes a plain pointer, which keeps nothing alive by itself: the caller must hold a reference
  // to the chat for the length of the call.
  void storeSession(MyGroupChat* chat);

  // ---- handlers ----
  bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) override;
  void onClientStateChange(int32_t oldState, int32_t newState) override;
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

  // ---- for the chats ----
  uint32_t getFlags() const { return m_flags.load(); }
  // Read without a lock from a plain integer, so any change to the limit has to be complete before
  // chats on other threads can ask for it.
  int32_t getMaxGroupSize() const { return m_maxGroupSize; }
  // This getter and the ones after it for guarded references return a SmartPtr by value. The
  // caller works on its own reference with no lock held, and a replaced field cannot pull the
  // object away under it.
  SAL::SmartPtr<SIP::MSRPDialogManager> getManager();
  SAL::SmartPtr<SIP::SIPClient> getClient();
  SAL::SmartPtr<SIP::SIPStackIdentity> getIdentity();
  SAL::SmartPtr<BlockedList> getBlockedList();
  SAL::SmartPtr<GroupChatListener> getListener();
  SAL::SmartPtr<FileTransferManager> getFileTransfer();
  // The file transfer manager's chat-message handler, when it has one.
  SAL::SmartPtr<FtChatMessageHandler> getFtHandler();
  SAL::SmartPtr<GroupLocationHandler> getLocation();
  // Takes no lock, unlike its neighbours: m_store has no guard, so it must not be reassigned once
  // other threads can get here.
  SAL::SmartPtr<GroupChatStore> getStore() { return m_store; }
  bool hasChatInMemory(const SAL::aString& contributionId);

 private:
  RcsGroupChatImpl(SIP::SIPClient* client, SIP::MSRPDialogManager* manager, BlockedList* blockedList);
  void setUp();
  SAL::SmartPtr<MyGroupChat> lookup(const char* function, const SAL::aString& contributionId, bool load,
                                    bool activeWording = false);
  void reject(SIP::MediaDialog* dialog, int32_t code);
  void invitees(SIP::MediaDialog* dialog, SAL::Array<SIP::Uri>& out);
  // Gives a snapshot of counted references, so a walk over the chats needs the map lock only for
  // the copy. Chats may then call the listener, or be added and erased, without a deadlock or a
  // broken iterator. An erased chat lives on until the vector goes; one added later is not
  // visited.
  std::vector<SAL::SmartPtr<MyGroupChat>> copyChats();

  SAL::Mutex m_mapLock;
  // Erasing an entry drops only the map's reference; the chat itself goes when its last holder
  // lets go.
  std::map<std::string, SAL::SmartPtr<MyGroupChat>> m_chats SAL_GUARDED_BY(m_mapLock);

  // Kept apart from m_mapLock so that fetching a shared reference never has to wait for work on
  // the map.
  SAL::Mutex m_refsLock;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_manager SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<BlockedList> m_blockedList SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<FileTransferManager> m_fileTransfer SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<FtChatMessageHandler> m_ftHandler SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<GroupLocationHandler> m_location SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<GroupChatListener> m_listener SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_refsLock);
  SAL::TimerToken m_rejoinTimer{"DELAY_REJOIN", true};
  std::atomic<uint32_t> m_flags{0};
  int32_t m_maxGroupSize = 10;
  SAL::SmartPtr<GroupChatStore> m_store;
};

}  // namespace RCS
