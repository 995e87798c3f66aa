/*
 * Builds the RCS enablers around one SIP client, hands out counted references to them and takes
 * them down again. The constructor settles which MSRP dialog manager is used, then makes the
 * enablers, stores them and only afterwards gives the facade to the chat, group chat, file
 * transfer and location enablers, so that they find one another through the getters. The
 * references sit behind one mutex and are copied or swapped out under it, which lets the calls
 * into the enablers run unlocked. quit empties the members before it stops anything, so a second
 * quit, such as the destructor's, finds nothing left to do.
 */
#include "Enablers/RCS/impl/RcsServicesImpl.h"

#include "Enablers/RCS/impl/BlockedListSqlite.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/RcsLocationShareImpl.h"
#include "Enablers/RCS/impl/cpm/StandaloneMessaging.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLog, "rcs.services")

namespace RCS {

namespace {
constexpr const char* kCreate = "RCS::RcsServicesImpl::createServices";
}  // namespace

RcsServicesImpl::RcsServicesImpl(SAL::SmartPtr<RcsServicesImpl>& out, SIP::SIPClient* client,
                                 SIP::MSRPDialogManager* msrpManager) {
  // The caller's pointer holds the facade before createServices passes `this` to the client and
  // the enablers; a reference one of them takes and drops during construction is then not the last
  // one.
  out.attach(this);
  SAL_LOG_INFO(getLog, "%s(): ", "RCS::RcsServicesImpl::RcsServicesImpl");
  SAL::SmartPtr<SIP::MSRPDialogManager> own;
  // A manager is made here only when the caller gave none and there is a client to take the stack
  // from. Without a stack `own` stays empty, and createServices stops at its manager check.
  if (!msrpManager && client) {
    SAL::SmartPtr<SIP::SIPStack> stack = client->getStack();
    SAL::SmartPtr<SIP::SubscriptionManager> subscriptions = client->getSubscriptionManager();
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = client->getIdentity();
    if (stack) SIP::MSRPDialogManager::create(own, stack.get(), subscriptions.get(), identity.get());
  }
  {
    SAL::MutexLock lock(m_lock);
    m_client = client;
    // Set only to a manager made above, while m_msrpManager is whichever one is in use. quit
    // relies on the difference: it quits its own manager but merely lets go of the caller's.
    m_ownMsrpManager = own;
    m_msrpManager = msrpManager ? SAL::SmartPtr<SIP::MSRPDialogManager>(msrpManager) : own;
  }
  createServices();
}

RcsServicesImpl::~RcsServicesImpl() {
  SAL_LOG_INFO(getLog, "%s(): ", "RCS::RcsServicesImpl::~RcsServicesImpl");
  quit();
}

// The order follows the create calls: the block list comes before group chat, chat and file
// transfer, which take it, and chat before file transfer. If the client or manager is missing it
// returns early and the getters answer empty references.
void RcsServicesImpl::createServices() {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  SAL::SmartPtr<SIP::MSRPDialogManager> manager = getMsrpDialogManager();
  if (!client) {
    SAL_LOG_ERROR(getLog, "%s(): Client is NULL", kCreate);
    return;
  }
  if (!manager) {
    SAL_LOG_ERROR(getLog, "%s(): MSRP Mgr is NULL", kCreate);
    return;
  }
  client->addHandler(this);

  SAL_LOG_INFO(getLog, "%s(): Creating Blocklist (sqlite)", kCreate);
  SAL::SmartPtr<BlockedList> blockedList = BlockedListSqlite::create(client->getIdentity());

  SAL_LOG_INFO(getLog, "%s(): Creating end user confirmation manager", kCreate);
  SAL::SmartPtr<EndUserConfirmationManagerImpl> endUserConfirmation = EndUserConfirmationManagerImpl::create();

  SAL_LOG_INFO(getLog, "%s(): Creating Group Chat (new interface)", kCreate);
  SAL::SmartPtr<RcsGroupChatImpl> groupChat = RcsGroupChatImpl::create(client.get(), manager.get(), blockedList.get());

  SAL::SmartPtr<Chat> chat;
  const SAL::aString mode = SAL::ConfigurationStore::getString("Chat.OneToOne", "");
  if (mode.compareNoCase("cpm") == 0) {
    SAL_LOG_INFO(getLog, "%s(): Creating CPM standalone messaging", kCreate);
    SAL::SmartPtr<CpmStandaloneMessagingImpl> cpm;
    CpmStandaloneMessagingImpl::create(cpm, client.get(), manager.get());
    chat = cpm;
  } else {
    // This test changes the log line only: "cpm-session", an unset value and any other text but
    // "cpm" all get the same ChatImpl.
    if (mode.compareNoCase("cpm-session") == 0)
      SAL_LOG_INFO(getLog, "%s(): Creating CPM session messaging", kCreate);
    else
      SAL_LOG_INFO(getLog, "%s(): Creating One-to-One Chat", kCreate);
    SAL::SmartPtr<ChatImpl> plain;
    ChatImpl::create(plain, client.get(), manager.get(), blockedList.get());
    chat = plain;
  }

  SAL_LOG_INFO(getLog, "%s(): Creating File Transfer", kCreate);
  SAL::SmartPtr<FileTransferManagerImpl> fileTransfer;
  FileTransferManagerImpl::create(fileTransfer, manager.get(), blockedList.get(), chat.get());

  SAL_LOG_INFO(getLog, "%s(): Creating Location Share", kCreate);
  SAL::SmartPtr<RcsLocationShareImpl> locationShare = RcsLocationShareImpl::create();

  {
    // Stored in one locked step before the wiring below, since a getter called from attach or
    // setServices would otherwise answer an empty reference.
    SAL::MutexLock lock(m_lock);
    m_blockedList = blockedList;
    m_endUserConfirmation = endUserConfirmation;
    m_groupChat = groupChat;
    m_chat = chat;
    m_fileTransfer = fileTransfer;
    m_locationShare = locationShare.get();
  }

  // The enablers take one another from the facade (outside the lock: they
  // call the getters).
  if (fileTransfer) fileTransfer->attach(this);
  if (groupChat) groupChat->setServices(this);
  if (locationShare) locationShare->attach(this);
  if (chat) chat->setServices(this);
  if (endUserConfirmation) endUserConfirmation->init(client.get());
}

SAL::SmartPtr<Chat> RcsServicesImpl::getChat() {
  SAL::MutexLock lock(m_lock);
  return m_chat;
}

SAL::SmartPtr<GroupChat> RcsServicesImpl::getGroupChat() {
  SAL::MutexLock lock(m_lock);
  return SAL::SmartPtr<GroupChat>(m_groupChat.get());
}

SAL::SmartPtr<FileTransferManager> RcsServicesImpl::getFileTransfer() {
  SAL::MutexLock lock(m_lock);
  return SAL::SmartPtr<FileTransferManager>(m_fileTransfer.get());
}

SAL::SmartPtr<RcsLocationShare> RcsServicesImpl::getLocationShare() {
  SAL::MutexLock lock(m_lock);
  return m_locationShare;
}

SAL::SmartPtr<BlockedList> RcsServicesImpl::getBlockedList() {
  SAL::MutexLock lock(m_lock);
  return m_blockedList;
}

SAL::SmartPtr<EndUserConfirmationManager> RcsServicesImpl::getEndUserConfirmation() {
  SAL::MutexLock lock(m_lock);
  return SAL::SmartPtr<EndUserConfirmationManager>(m_endUserConfirmation.get());
}

SAL::SmartPtr<SIP::SIPClient> RcsServicesImpl::getClient() {
  SAL::MutexLock lock(m_lock);
  return m_client;
}

SAL::SmartPtr<SIP::MSRPDialogManager> RcsServicesImpl::getMsrpDialogManager() {
  SAL::MutexLock lock(m_lock);
  return m_msrpManager;
}

void RcsServicesImpl::quit() {
  SAL_LOG_INFO(getLog, "%s(): ", "RCS::RcsServicesImpl::quit");
  SAL::SmartPtr<SIP::MSRPDialogManager> manager, own;
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<Chat> chat;
  SAL::SmartPtr<RcsGroupChatImpl> groupChat;
  SAL::SmartPtr<FileTransferManagerImpl> fileTransfer;
  SAL::SmartPtr<RcsLocationShare> locationShare;
  SAL::SmartPtr<EndUserConfirmationManagerImpl> endUserConfirmation;
  SAL::SmartPtr<BlockedList> blockedList;
  {
    // After the swaps the members are null, so a client callback that comes now finds no group
    // chat or manager and returns. The locals keep the objects alive until they have quit.
    SAL::MutexLock lock(m_lock);
    manager.swap(m_msrpManager);
    own.swap(m_ownMsrpManager);
    client.swap(m_client);
    chat.swap(m_chat);
    groupChat.swap(m_groupChat);
    fileTransfer.swap(m_fileTransfer);
    locationShare.swap(m_locationShare);
    endUserConfirmation.swap(m_endUserConfirmation);
    blockedList.swap(m_blockedList);
  }
  if (client) client->removeHandler(this);
  if (chat) chat->quit();
  if (locationShare) locationShare->quit();
  if (fileTransfer) fileTransfer->quit();
  if (groupChat) groupChat->quit();
  // Comes after the enablers have quit, because they were built on this manager.
  if (own) own->quit();
  if (endUserConfirmation) {
    endUserConfirmation->setListener(nullptr);
    endUserConfirmation->quit();
  }
  // References are dropped only once the enablers have all been told to quit, so none goes away
  // while another is still stopping.
  chat.clear();
  locationShare.clear();
  fileTransfer.clear();
  groupChat.clear();
  endUserConfirmation.clear();
  blockedList.clear();
  manager.clear();
  own.clear();
  client.clear();
}

void RcsServicesImpl::onClientStateChange(int32_t oldState, int32_t newState) {
  // Only a fall from registered to a lower state passes; moving between registered and higher
  // states keeps the sessions.
  if (oldState != SIP::CLIENT_REGISTERED || newState >= SIP::CLIENT_REGISTERED) return;
  SAL::SmartPtr<RcsGroupChatImpl> groupChat;
  {
    SAL::MutexLock lock(m_lock);
    groupChat = m_groupChat;
  }
  // Group chats are ended before the dialogs are left, while their manager still has them.
  if (groupChat) groupChat->endAllChats();
  leaveMsrpDialogs("RCS::RcsServicesImpl::onClientStateChange", 486, nullptr);
}

void RcsServicesImpl::onRoutingChange() {
  leaveMsrpDialogs("RCS::RcsServicesImpl::onRoutingChange", 500, "Routing change");
}

void RcsServicesImpl::leaveMsrpDialogs(const char* function, int32_t code, const char* text) {
  SAL::SmartPtr<SIP::MSRPDialogManager> manager = getMsrpDialogManager();
  // Null after quit, or when construction found no manager: there are no dialogs to leave.
  if (!manager) return;
  SAL_LOG_INFO(getLog, "%s(): Leaving active MSRP dialogs", function);
  manager->leaveAll(code, text);
}

}  // namespace RCS
