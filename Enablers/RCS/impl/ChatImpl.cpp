// The one-to-one chat enabler: routing to the chat states, the notification
// queue (MSRP, deferred session or MESSAGE, persisted as a full copy), the
// offline queue (persisted row by row) and the incoming notifications by
// MESSAGE.
#include "Enablers/RCS/impl/ChatImpl.h"

#include <cstdlib>

#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/Method.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

SAL_LOG_CHANNEL(getLog, "rcs.chat")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

bool configOn(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue) != 0; }

// Built from pointer and length, so a zero byte inside the text does not cut the key short.
std::string text(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Parses "headers CRLF CRLF body" into a MIME entity.
bool parseEntity(const aString& textIn, SIP::SimpleMessage& out) {
  SIP::CPIMMessage entity;
  if (!entity.parse(textIn)) return false;
  // out is written after a successful parse only; on failure the caller's entity stays as it was.
  out = entity;
  return true;
}

aString entityText(const SIP::SimpleMessage& message) {
  aString out;
  message.toString(out);
  return out;
}

}  // namespace

// Two users that both start with "+" are compared as numbers alone, so +100 at host a and +100 at
// host b are one contact. Otherwise user, host, scheme and port must all agree: 100 at host a and
// 100 at host b are two contacts. Parameters are not compared.
bool isSameContact(const SIP::Uri& a, const SIP::Uri& b) {
  const aString& ua = a.getUser();
  const aString& ub = b.getUser();
  if (ua.startsWith("+") && ub.startsWith("+")) return ua == ub;
  return ua.compareNoCase(ub) == 0 && a.getHost().compareNoCase(b.getHost()) == 0 &&
         a.getScheme().compareNoCase(b.getScheme()) == 0 && a.getPort() == b.getPort();
}

aString randomMessageId() {
  char buffer[9];
  // Eight characters are drawn and the ninth byte of the buffer is the terminator.
  SAL::randomString(buffer, 8, SAL::kAlphanumericAlphabet, 62);
  buffer[8] = 0;
  return aString(buffer);
}

// ------------------------------------------------------------ construction

ChatImpl::ChatImpl(SIP::MSRPDialogManager* msrpManager) : m_msrpManager(msrpManager) {}

ChatImpl::ChatImpl(SAL::SmartPtr<ChatImpl>& out, SIP::SIPClient* client, SIP::MSRPDialogManager* msrpManager,
                   BlockedList* blockedList, SIP::SIPStack* givenStack)
    : m_msrpManager(msrpManager) {
  // The caller's pointer takes a reference before this object is handed to any manager. A handler
  // list that briefly holds and drops a reference therefore cannot bring the count to zero during
  // construction.
  out = this;
  SAL_LOG_DEBUG(getLog, "%s(): %p", "ChatImpl", static_cast<void*>(this));
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    // With a client, its own stack is used and givenStack is ignored; givenStack counts only when
    // there is no client. The timer manager comes from the stack first and from the client when
    // the stack gives none.
    m_client = client;
    if (client) {
      m_stack = client->getStack();
      m_identity = client->getIdentity();
    } else {
      m_stack = givenStack;
    }
    if (m_stack) m_timerManager = m_stack->getTimerManager();
    if (!m_timerManager && client) m_timerManager = client->getTimerManager();
    m_blockedList = blockedList;
    // The local copy lets the calls into the stack below run without m_refsLock.
    stack = m_stack;
  }
  if (client) client->addHandler(this);
  m_recvOnly.attach(new RecvOnlyHandler(this));
  if (m_msrpManager) m_msrpManager->addHandler(this, true);
  if (stack) {
    SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
    if (transactions) transactions->addTransactionHandler(this, true);
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getStackIdentity();
  const aString folder = chatDatabaseFolder(identity, bool(identity));
  // Without a usable folder the store gets an empty path: its operations then fail, and both
  // queues live in memory only.
  m_store.reset(new ChatHistoryStore(folder.isEmpty() ? aString() : folder + ChatHistoryStore::kFileName));
  notifsLoad();
  offlineLoad();
}

void ChatImpl::create(SAL::SmartPtr<ChatImpl>& out, SIP::SIPClient* client, SIP::MSRPDialogManager* msrpManager,
                      BlockedList* blockedList, SIP::SIPStack* stack) {
  out.clear();
  SAL::SmartPtr<ChatImpl> made;
  ChatImpl* raw = new ChatImpl(made, client, msrpManager, blockedList, stack);
  // The constructor's reference (made) and the creation's own one.
  raw->release();
  out = made;
}

ChatImpl::~ChatImpl() {
  SAL_LOG_DEBUG(getLog, "%s(): %p", "~ChatImpl", static_cast<void*>(this));
  // The constructor that takes only the MSRP manager creates no store and registers nothing, so
  // there is nothing to undo for it.
  if (m_store) quit();
}

// Takes the object out of service in a fixed order: timers, then handler registrations, then
// deferred dialogs, then the references, and the chat states last. The notification queue is
// written before m_stack and the rest are cleared. Calls to other objects use local copies, so
// they do not run under m_refsLock or m_statesLock.
void ChatImpl::quit() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    // The exchange lets one caller through; a second quit(), such as the one from the destructor,
    // returns here.
    if (m_quit.exchange(true)) return;
    timers = m_timerManager;
    client = m_client;
    stack = m_stack;
  }
  if (timers) {
    bool notifsArmed;
    {
      timers->lock();
      // An armed timer means the queue has changed since it was last written. This must be read
      // before the cancel, which would erase that sign, and the write then happens at once.
      notifsArmed = m_notifsTimer.isArmed();
      timers->unlock();
    }
    timers->cancel(m_notifsTimer);
    if (notifsArmed) notifsCacheReal();
    timers->cancel(m_offlineTimer);
    timers->cancel(m_cleanupTimer);
    timers->removeAll(this);
  }
  if (client) client->removeHandler(this);
  if (stack) {
    SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
    if (transactions) {
      transactions->removeTransactionHandler(this);
      transactions->cancelAll(this);
    }
  }
  if (m_msrpManager) m_msrpManager->removeHandler(this);
  std::vector<DeferredDialog> deferred;
  {
    SAL::MutexLock lock(m_statesLock);
    deferred.swap(m_deferredDialogs);
  }
  if (m_recvOnly) m_recvOnly->detach();
  // The dialogs may live longer than this object, so their listener is removed. The list was
  // swapped out first, which keeps these calls outside m_statesLock.
  for (DeferredDialog& entry : deferred) entry.dialog->setListener(nullptr);
  {
    SAL::MutexLock lock(m_refsLock);
    m_client.clear();
    m_timerManager.clear();
    m_stack.clear();
    m_listener.clear();
    m_ftHandler.clear();
    m_locationHandler.clear();
    m_groupChat.clear();
    m_blockedList.clear();
  }
  std::vector<std::pair<SIP::Uri, SAL::SmartPtr<ChatState>>> states;
  {
    SAL::MutexLock lock(m_statesLock);
    // m_quit was set earlier and getState() tests it under this same lock. A state is thus either
    // added before the swap and quit below, or not made at all.
    states.swap(m_states);
  }
  for (auto& entry : states) entry.second->quit();
}

// ------------------------------------------------------------ references

SAL::SmartPtr<ChatListener> ChatImpl::getListener() {
  SAL::MutexLock lock(m_refsLock);
  return m_listener;
}
SAL::SmartPtr<FtChatMessageHandler> ChatImpl::getFtHandler() {
  SAL::MutexLock lock(m_refsLock);
  return m_ftHandler;
}
SAL::SmartPtr<ChatLocationHandler> ChatImpl::getLocationHandler() {
  SAL::MutexLock lock(m_refsLock);
  return m_locationHandler;
}
SAL::SmartPtr<GroupChat> ChatImpl::getGroupChat() {
  SAL::MutexLock lock(m_refsLock);
  return m_groupChat;
}
SAL::SmartPtr<SIP::SIPClient> ChatImpl::getClient() {
  SAL::MutexLock lock(m_refsLock);
  return m_client;
}

SAL::SmartPtr<SIP::SIPStackIdentity> ChatImpl::getStackIdentity() {
  SAL::MutexLock lock(m_refsLock);
  // Looked up when first needed and then kept, since the stack may have had no default identity at
  // construction. quit() leaves m_identity set.
  if (!m_identity && m_stack) m_identity = m_stack->getDefaultIdentity();
  return m_identity;
}

SIP::Uri ChatImpl::getLocalUriFor(const SIP::Uri& remote) {
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getStackIdentity();
  if (!identity) return SIP::Uri();
  return identity->getUriForScheme(remote);
}

bool ChatImpl::isClientRegistered() {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  // Needs exactly the registered state; a client in any other state counts as offline for
  // sendMessage().
  return client && client->getState() == kClientRegistered;
}

SIP::Uri ChatImpl::normalize(const SIP::Uri& uri) {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  // Without a client the address is returned unchanged, so keys made before and after a client
  // exists can differ in form.
  return client ? client->formatUri(uri) : uri;
}

void ChatImpl::raiseTrackerEvent(int32_t kind, const SIP::Uri& remote) {
  SIP::MediaSessionEvent event;
  event.kind = kind;
  event.remoteUri.parse(remote.getAddress(true));
  SAL::SmartPtr<SIP::MediaSessionTrackerImpl> tracker = SIP::MediaSessionTrackerImpl::getInstance();
  if (tracker) tracker->notifyEvent(event);
}

// ------------------------------------------------------------ states

SAL::SmartPtr<ChatImpl::ChatState> ChatImpl::findState(const SIP::Uri& remote) {
  // Done before the lock is taken, because normalize() calls into the client.
  const SIP::Uri key = normalize(remote);
  SAL::MutexLock lock(m_statesLock);
  for (auto& entry : m_states)
    if (isSameContact(entry.first, key)) return entry.second;
  return nullptr;
}

SAL::SmartPtr<ChatImpl::ChatState> ChatImpl::getState(const SIP::Uri& remote) {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  if (!client) SAL_LOG_WARN(getLog, "%s(): client is not set, app will abort", "getState");
  const SIP::Uri key = normalize(remote);
  SAL::SmartPtr<ChatState> made;
  {
    SAL::MutexLock lock(m_statesLock);
    // Tested under m_statesLock so that no state can slip in after quit() has emptied the list.
    // Callers must expect null from here.
    if (m_quit) return nullptr;
    for (auto& entry : m_states)
      if (isSameContact(entry.first, key)) return entry.second;
    SAL::SmartPtr<SAL::TimerManager> timers;
    {
      // m_refsLock is taken inside m_statesLock here, and m_statesLock inside m_notifsLock
      // elsewhere. The order is notifications, states, references; taking them the other way round
      // could deadlock.
      SAL::MutexLock refs(m_refsLock);
      timers = m_timerManager;
    }
    made.attach(new ChatState(this, m_msrpManager.get(), timers.get(), key));
    m_states.emplace_back(key, made);
  }
  // The new state has had no time to be idle, whatever whole second it was
  // made in.
  cleanup(made.get());
  return made;
}

SAL::SmartPtr<ChatImpl::ChatState> ChatImpl::getState(const SAL::Array<SIP::Uri>& identities) {
  // An existing chat under any of the identities wins over making a new one, so a contact known by
  // its second address does not get a second state. A new state is made for the first formatted
  // address, or for the first raw one when formatting yields nothing.
  for (const SIP::Uri& uri : identities)
    if (SAL::SmartPtr<ChatState> state = findState(uri)) return state;
  if (identities.isEmpty()) return nullptr;
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  SAL::Array<SIP::Uri> picked = client ? client->formatUris(identities) : identities;
  return getState(picked.isEmpty() ? identities[0] : picked[0]);
}

SAL::SmartPtr<ChatImpl::ChatState> ChatImpl::findStateByMessageId(const aString& messageId) {
  std::vector<SAL::SmartPtr<ChatState>> states;
  {
    SAL::MutexLock lock(m_statesLock);
    // The states are copied out so that they are asked without m_statesLock held. A disposition of
    // 0 stands for a message that state did not send.
    for (auto& entry : m_states) states.push_back(entry.second);
  }
  for (auto& state : states)
    if (state->getSentMessageDisposition(messageId) != 0) return state;
  return nullptr;
}

void ChatImpl::cleanup(ChatState* spare) {
  const int32_t interval = ConfigurationStore::getInt("Chat.Cleanup.Interval", 900);
  bool remain;
  {
    SAL::MutexLock lock(m_statesLock);
    SAL_LOG_INFO(getLog, "%s(): %d states total", "cleanup", int(m_states.size()));
    for (auto it = m_states.begin(); it != m_states.end();) {
      // A state waiting to send a message again is kept like one with a
      // session: dropped, its retry would open a session no state knows.
      if (it->second.get() != spare && it->second->isStale() && !it->second->hasActiveSession() &&
          it->second->getPendingCount() == 0 && !it->second->isWaitingToRetry()) {
        SAL_LOG_INFO(getLog, "%s(): Chat with user %s is stale, removing", "cleanup",
                     it->first.getAddress(true).c_str());
        it = m_states.erase(it);
      } else {
        ++it;
      }
    }
    remain = !m_states.empty();
  }
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_refsLock);
    timers = m_timerManager;
  }
  if (!remain || !timers) return;
  timers->lock();
  // One timer serves all states, so it is left running when already armed. With no state left none
  // is set; the next getState() that makes a state arms it again through its own cleanup() call.
  const bool armed = m_cleanupTimer.isArmed();
  timers->unlock();
  if (armed) return;
  SAL_LOG_INFO(getLog, "%s(): Setting cleanup timer in %d seconds", "cleanup", int(interval));
  // The setting is in seconds and the timer in milliseconds: the default 900 becomes 900000.
  timers->setTimer(uint32_t(interval) * 1000u, this, nullptr, m_cleanupTimer);
}

// ------------------------------------------------------------ commands

void ChatImpl::setListener(ChatListener* listener) {
  SAL::MutexLock lock(m_refsLock);
  m_listener = listener;
}

int32_t ChatImpl::getSessionStartMode() {
  // A value of 1 overrides the configured start mode with 3. chatOpened() acts in mode 0 alone, so
  // this setting also turns that call into a no-op.
  if (ConfigurationStore::getInt("autAccept", 0) == 1) return 3;
  return ConfigurationStore::getInt("RCS.IM_SESSION_START", 0);
}

bool ChatImpl::addChatMedia(SIP::MSRPMediaDialog* dialog) {
  if (!dialog) return false;
  SAL::SmartPtr<SIP::MSRPChatSession> chat;
  SIP::MSRPChatSession::create(chat, dialog, 0, dialog->getMediaCount(), SIP::MSRPChatSession::Parameters(17));
  if (!chat) {
    SAL_LOG_WARN(getLog, "addChatMedia(): no chat session");
    return false;
  }
  dialog->addMediaSession(SIP::MediaSessionPtr(chat.get()));
  return true;
}

// Either queues the message or hands it to the chat state of the contact. The offline queue is
// used when the client is not registered and queueing is switched on; with queueing off, an
// unregistered client still goes through the state, which decides the outcome. In both cases the
// message is stored under its id first, so that a restart can pick it up through offlineLoad(),
// and messageOutcome() removes the row later.
aString ChatImpl::sendMessage(aString& messageId, const SIP::Uri& remote, const SIP::SimpleMessage& message,
                              uint32_t* requested, uint32_t* disposition, const char* requestedId) {
  const bool registered = isClientRegistered();
  if (!registered && configOn("RCS.Chat.QueueOffline", 0)) {
    messageId = requestedId && *requestedId ? aString(requestedId) : randomMessageId();
    addOfflineMessage(normalize(remote), message, messageId);
    SAL_LOG_INFO(getLog, "%s(): Client is not online -- queueing message %s for delivery", "sendMessage",
                 messageId.c_str());
    if (disposition) *disposition = Chat_Queued;
    return messageId;
  }
  SAL::SmartPtr<ChatState> state = getState(remote);
  if (!state) {
    if (disposition) *disposition = Chat_Error;
    return aString();
  }
  // The id is known before the message leaves, so its row is written first.
  aString id = requestedId && *requestedId ? aString(requestedId) : aString();
  // With notifications switched off and no id from the caller, id stays empty: no row is written
  // and the state is given no id.
  if (id.isEmpty() && configOn("RCS.IMDN", 1)) id = SIP::IMDN::generateMessageId();
  if (!id.isEmpty()) {
    ChatHistoryStore::MessageRow row{state->getRemote().getAddress(true), entityText(message), id};
    if (m_store && m_store->insertMessage(row)) {
      // m_rowIds records which ids have a row. It is filled only when the insert worked, so
      // messageOutcome() does not run a delete for a row that was never there.
      SAL::MutexLock lock(m_offlineLock);
      m_rowIds.insert(text(id));
    }
  }
  // The outcome is needed whether or not the caller asks for it: a failed
  // message's row goes.
  uint32_t outcome = disposition ? *disposition : 0;
  messageId = state->sendMessage(messageId, message, requested, id.isEmpty() ? nullptr : id.c_str(), &outcome);
  if (disposition) *disposition = outcome;
  if (outcome == Chat_Error) messageOutcome(messageId);
  return messageId;
}

int32_t ChatImpl::setReceivedMessageDisposition(const SIP::Uri& remote, const char* messageId,
                                                uint32_t disposition) {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  if (!client) {
    SAL_LOG_WARN(getLog, "%s(): client is not set, app will abort", "setReceivedMessageDisposition");
  } else if (client->getState() < kClientRegistered) {
    // Only logged: the call goes on, because a notification that cannot leave now is queued by
    // sendImdnInternal().
    SAL_LOG_WARN(getLog, "%s(): Invalid client state %d", "setReceivedMessageDisposition", int(client->getState()));
  }
  SAL::SmartPtr<ChatState> state = getState(remote);
  if (!state) return 0;
  return state->setReceivedMessageDisposition(aString(messageId ? messageId : ""), disposition);
}

void ChatImpl::setIsComposing(const SIP::Uri& remote, bool composing) {
  // Uses findState(), so typing alone does not create a chat state.
  if (SAL::SmartPtr<ChatState> state = findState(remote)) state->setIsComposing(composing);
}

void ChatImpl::chatOpened(const SIP::Uri& remote) {
  SAL_LOG_DEBUG(getLog, "%s(): remote %s", "chatOpened", remote.getAddress(true).c_str());
  if (getSessionStartMode() != 0) return;
  if (SAL::SmartPtr<ChatState> state = getState(remote)) state->chatOpened();
}

void ChatImpl::endChat(const SIP::Uri& remote, bool hangUp) {
  if (SAL::SmartPtr<ChatState> state = getState(remote)) state->endChat(hangUp);
}

bool ChatImpl::cancelQueuedMessage(const SIP::Uri& remote, const char* messageId) {
  if (!configOn("RCS.Chat.QueueOffline", 0)) {
    SAL_LOG_WARN(getLog, "%s(): Offline queuing is disabled", "cancelQueuedMessage");
    return true;
  }
  const SIP::Uri key = normalize(remote);
  const aString id(messageId ? messageId : "");
  bool found = false;
  {
    SAL::MutexLock lock(m_offlineLock);
    for (auto it = m_offlineMsgs.begin(); it != m_offlineMsgs.end(); ++it) {
      if (isSameContact(it->remote, key) && it->messageId == id) {
        // The entry must leave the queue before messageOutcome() is called below, since that
        // method keeps the row of any message still queued. The other way round, a cancelled
        // message would come back after a restart.
        m_offlineMsgs.erase(it);
        found = true;
        break;
      }
    }
  }
  if (!found) return false;
  messageOutcome(id);
  // The listener is called with no lock held, so it may call back into this object.
  if (SAL::SmartPtr<ChatListener> listener = getListener()) listener->onDispositionNotification(remote, id, Chat_Canceled);
  return true;
}

bool ChatImpl::getBlockedList(SAL::Array<SIP::Uri>& out) {
  SAL::SmartPtr<BlockedList> list;
  {
    SAL::MutexLock lock(m_refsLock);
    list = m_blockedList;
  }
  return list ? list->getList(out) : false;
}

bool ChatImpl::getChatList(SAL::Array<SIP::Uri>& out) {
  SAL::MutexLock lock(m_statesLock);
  out.removeAll();
  for (auto& entry : m_states) out.add(entry.first);
  return true;
}

bool ChatImpl::isBlocked(const SIP::Uri& remote) {
  SAL::SmartPtr<BlockedList> list;
  {
    SAL::MutexLock lock(m_refsLock);
    list = m_blockedList;
  }
  return list ? list->isBlocked(remote) : false;
}

bool ChatImpl::addToBlockedList(const SIP::Uri& remote) {
  SAL::SmartPtr<ChatState> state;
  {
    SAL::MutexLock lock(m_statesLock);
    for (auto& entry : m_states)
      if (isSameContact(entry.first, remote)) state = entry.second;
  }
  // The running chat is hung up before the address goes on the list, and outside m_statesLock.
  if (state) state->endChat(true);
  SAL::SmartPtr<BlockedList> list;
  {
    SAL::MutexLock lock(m_refsLock);
    list = m_blockedList;
  }
  return list ? list->addToList(remote) : false;
}

bool ChatImpl::removeFromBlockedList(const SIP::Uri& remote) {
  SAL::SmartPtr<BlockedList> list;
  {
    SAL::MutexLock lock(m_refsLock);
    list = m_blockedList;
  }
  return list ? list->removeFromList(remote) : false;
}

void ChatImpl::setServices(RcsServices* services) {
  // The three getters run before m_refsLock is taken. Passing null for services clears all three
  // references.
  SAL::SmartPtr<FileTransferManager> fileTransfer = services ? services->getFileTransfer() : nullptr;
  SAL::SmartPtr<RcsLocationShare> location = services ? services->getLocationShare() : nullptr;
  SAL::SmartPtr<GroupChat> groupChat = services ? services->getGroupChat() : nullptr;
  SAL::MutexLock lock(m_refsLock);
  m_groupChat = groupChat;
  // The manager's chat-message handler, when it has one.
  m_ftHandler = dynamic_cast<FtChatMessageHandler*>(fileTransfer.get());
  m_locationHandler = location.get();
}

bool ChatImpl::isContentTypeAccepted(const SIP::Uri& remote, const char* contentType) {
  // Without a chat state the answer is false; asking does not create one.
  SAL::SmartPtr<ChatState> state = findState(remote);
  return state && contentType && state->hasSessionAccepting(contentType);
}

// ------------------------------------------------------------ incoming INVITE

bool ChatImpl::isDeferredMessagingInvite(const SIP::MessagePtr& invite) {
  if (!invite) return false;
  const aString& body = invite->getWireBody();
  // Both signs are needed: a send-only media line alone could belong to another kind of session,
  // so the Accept-Contact header is checked as well.
  if (body.find("a=sendonly") < 0) return false;
  return SIP::MSRPMediaSession::hasSipImAcceptContact(invite);
}

SAL::Array<SIP::Uri> ChatImpl::requestIdentities(const SIP::MessagePtr& request) {
  SAL::Array<SIP::Uri> out;
  if (!request) return out;
  for (int i = 0; i < request->getHeaderCount("P-Asserted-Identity"); ++i) {
    SIP::Uri uri;
    // Asserted addresses that do not parse are skipped one by one. From is consulted only when
    // none of them was usable, as it is filled in by the sender itself.
    if (uri.parseAddress(request->getHeader("P-Asserted-Identity", i)) && uri.isValid()) out.add(uri);
  }
  if (out.isEmpty() && request->hasHeader("From")) {
    SIP::Uri from;
    if (from.parseAddress(request->getHeader("From")) && from.isValid()) out.add(from);
  }
  return out;
}

// Sorts an incoming INVITE into one of three kinds. One whose Contact carries "isfocus" is a group
// chat and is refused here, unless it extends an existing chat; one for deferred messages goes to
// m_recvOnly; the rest go to the chat state of the contact. The focus test has to come first, or a
// conference would be taken for a one-to-one chat. False means the INVITE was not taken.
bool ChatImpl::onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) {
  if (!dialog || !request) return false;
  auto* msrpDialog = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
  if (!msrpDialog || dialog->getMediaCount("msrp") == 0) {
    SAL_LOG_DEBUG(getLog, "%s(): No MSRP Chat media", "onDialogStart");
    return false;
  }
  SAL::SmartPtr<SIP::MSRPMediaSession> chat = msrpDialog->getMSRPSession("MSRPChatSession");
  if (!chat) return false;
  // Group chat INVITEs are for the group chat enabler.
  for (int i = 0; i < request->getHeaderCount("Contact"); ++i) {
    if (request->getHeader("Contact", i).find("isfocus") >= 0) {
      SAL_LOG_DEBUG(getLog, "%s(): Found 'isfocus'", "onDialogStart");
      // A focus that extends one of our chats takes its session over.
      if (request->hasHeader("Session-Replaces") && request->hasHeader("Referred-By"))
        return onExtensionInvite(msrpDialog, request);
      return false;
    }
  }
  if (chat->isDeferredInvite() || isDeferredMessagingInvite(request)) {
    SAL_LOG_DEBUG(getLog, "%s(): Accepting invite from the deferred function media", "onDialogStart");
    if (!m_recvOnly) return false;
    chat->setMSRPHandler(m_recvOnly.get());
    dialog->setListener(m_recvOnly.get());
    {
      // Listed first, so that the notifications of the messages it carries
      // wait for it.
      SAL::MutexLock lock(m_statesLock);
      m_deferredDialogs.push_back(DeferredDialog{dialog, deferredSender(dialog, request)});
    }
    // The dialog's listener and MSRP handler are set and the dialog is listed before it starts, so
    // its events and messages already have a receiver when the change is accepted.
    m_recvOnly->onDialogStart(dialog, request);
    dialog->acceptPendingChange();
    return true;
  }
  SAL::Array<SIP::Uri> identities;
  for (int i = 0; i < request->getHeaderCount("P-Asserted-Identity"); ++i) {
    SIP::Uri uri;
    if (uri.parseAddress(request->getHeader("P-Asserted-Identity", i)) && uri.isValid()) identities.add(uri);
  }
  // When no asserted address can be used, the dialog's remote address stands in. The list is
  // therefore never empty below, which identities[0] relies on.
  if (identities.isEmpty()) {
    SAL_LOG_WARN(getLog, "%s(): Incoming INVITE does not have PAIs", "onDialogStart");
    identities.add(dialog->getRemoteUri());
  }
  raiseTrackerEvent(SIP::MEDIA_EVENT_REMOTE_ONLINE, identities[0]);
  SAL::SmartPtr<ChatState> state = getState(identities);
  return state ? state->onDialogStart(dialog, request) : false;
}

// ------------------------------------------------------------ deferred sessions

SIP::Uri ChatImpl::deferredSender(SIP::MediaDialog* dialog, const SIP::MessagePtr& invite) {
  // A deferred session may be opened by a server on behalf of the one who wrote the message, so
  // Referred-By is tried first for such an INVITE. Next comes the first valid asserted address,
  // then the dialog's remote address. sendImdnInternal() compares this address with the contact a
  // notification is meant for.
  if (invite && SIP::MSRPMediaSession::isDeferredInvite(invite) && invite->hasHeader("Referred-By")) {
    SIP::Uri referredBy;
    if (referredBy.parseAddress(invite->getHeader("Referred-By")) && referredBy.isValid()) return referredBy;
  }
  if (invite)
    for (int i = 0; i < invite->getHeaderCount("P-Asserted-Identity"); ++i) {
      SIP::Uri asserted;
      if (asserted.parseAddress(invite->getHeader("P-Asserted-Identity", i)) && asserted.isValid()) return asserted;
    }
  return dialog ? dialog->getRemoteUri() : SIP::Uri();
}

void ChatImpl::removeDeferredDialog(SIP::MediaDialog* dialog) {
  SAL::MutexLock lock(m_statesLock);
  for (auto it = m_deferredDialogs.begin(); it != m_deferredDialogs.end(); ++it)
    if (it->dialog.get() == dialog) {
      m_deferredDialogs.erase(it);
      return;
    }
}

int ChatImpl::getDeferredDialogCount() {
  SAL::MutexLock lock(m_statesLock);
  return int(m_deferredDialogs.size());
}

// ------------------------------------------------------------ incoming MESSAGE

void ChatImpl::answer(const SIP::MessagePtr& request, int status) {
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    stack = m_stack;
  }
  // After quit() there is no stack, and the request is left unanswered from here.
  if (!stack) return;
  SIP::MessagePtr response = stack->createResponse(request, status, nullptr);
  SAL::SmartPtr<SIP::TransactionManager> manager = stack->getTransactionManager();
  if (response && manager) manager->send(response, nullptr, nullptr);
}

bool ChatImpl::onTransactionStart(SIP::MessagePtr& request, SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)transaction;
  // False leaves the request to other handlers; from the content type test on, the request is
  // answered here and the result is true.
  if (!request || request->getMethod().getCode() != SIP::Method::MESSAGE) return false;
  if (!request->hasHeader("Content-Type") || request->getContentType().getType().compareNoCase("message/cpim") != 0)
    return false;
  SIP::CPIMMessage cpim;
  if (!cpim.parse(request->getDecodedBody())) {
    SAL_LOG_ERROR(getLog, "%s(): Failed to parse CPIM", "onTransactionStart");
    answer(request, 400);
    return true;
  }
  SIP::SimpleMessage inner;
  if (!cpim.getInnerMessage(inner)) {
    SAL_LOG_ERROR(getLog, "%s(): Failed to parse CPIM body", "onTransactionStart");
    answer(request, 400);
    return true;
  }
  // The answer confirms receipt of the request, not what becomes of the notification, so it goes
  // out before the id is looked up. A notification dropped below has had its 200 too.
  answer(request, 200);
  // The type is looked for on the CPIM message and on its inner part, since either may carry it.
  const bool isImdn = cpim.getContentType().getType().compareNoCase(SIP::IMDN::kContentType) == 0 ||
                      inner.getContentType().getType().compareNoCase(SIP::IMDN::kContentType) == 0;
  if (!isImdn) return true;
  aString messageId;
  const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnNotification(cpim, messageId);
  const SAL::Array<SIP::Uri> identities = requestIdentities(request);
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  SAL::Array<SIP::Uri> picked = client && !identities.isEmpty() ? client->formatUris(identities) : identities;
  const SIP::Uri sender = picked.isEmpty() ? SIP::Uri() : picked[0];
  if (SAL::SmartPtr<ChatState> state = findStateByMessageId(messageId)) {
    // Applied only when the asserted sender is the contact of that chat.
    bool matches = false;
    // Each identity of the sender is normalised like the state's own address, and one match is
    // enough.
    for (const SIP::Uri& uri : identities) matches = matches || isSameContact(normalize(uri), state->getRemote());
    if (!matches) {
      SAL_LOG_WARN(getLog, "%s(): notification for %s from %s, not its contact: dropped", "onTransactionStart",
                   messageId.c_str(), sender.getAddress(true).c_str());
      return true;
    }
    state->onImdnReceived(cpim);
    return true;
  }
  // No chat state knows the id, for instance because cleanup() removed the state or the id belongs
  // to a file transfer. Both the listener and the file transfer handler are told, and each has to
  // ignore ids it does not know.
  if (SAL::SmartPtr<ChatListener> listener = getListener())
    listener->onDispositionNotification(sender, messageId, uint32_t(disposition));
  if (SAL::SmartPtr<FtChatMessageHandler> ft = getFtHandler()) ft->onReceivedImdn(sender, messageId, uint32_t(disposition));
  return true;
}

// ------------------------------------------------------------ notifications

void ChatImpl::sendImdn(const SIP::Uri& remote, const char* sipInstance, const SIP::CPIMMessage& cpim) {
  SAL::SmartPtr<ChatState> state = findState(remote);
  SAL_LOG_INFO(getLog, "%s(): Remote '%s', sip.instance '%s', state %p", "sendImdn", remote.getAddress(true).c_str(),
               sipInstance ? sipInstance : "", static_cast<void*>(state.get()));
  sendImdnInternal(remote, sipInstance, cpim, state.get(), nullptr);
}

void ChatImpl::queueRecord(PendingImdn& record, bool isNew) {
  // The record is copied into the list, so its ids must be set before this call; changes to the
  // original afterwards are lost. Records are queued even when already sent, because they wait
  // there for their answer.
  if (isNew) m_pendingImdns.push_back(record);
  // A queued record being retried is the one its caller's walk stands on.
  notifsCacheLocked(isNew ? nullptr : &record);
}

// Tries the ways of sending in turn: the contact's chat session, then a deferred session, then a
// SIP MESSAGE. A null record means a new notification, otherwise record is an entry of
// m_pendingImdns that is tried again. Example with an empty queue and no session: A goes out as
// MESSAGE and is queued, B and C are only queued; the answer to A removes it, and notifsRunNext()
// then sends B.
void ChatImpl::sendImdnInternal(const SIP::Uri& remote, const char* sipInstance, const SIP::CPIMMessage& cpim,
                                ChatState* state, PendingImdn* record) {
  PendingImdn fresh;
  const bool isNew = record == nullptr;
  if (isNew) {
    fresh.remote = remote;
    fresh.sipInstance = sipInstance ? sipInstance : "";
    fresh.cpim = cpim;
    record = &fresh;
  }
  aString instance = sipInstance ? aString(sipInstance) : aString();
  if (!instance.isEmpty()) SAL_LOG_DEBUG(getLog, "%s(): IMDN will be sent to sip.instance %s", "sendImdn", instance.c_str());
  // notifsRunNext() and flushPendingImdns() already hold this lock when they call, so the mutex
  // has to be re-entrant.
  SAL::MutexLock lock(m_notifsLock);
  bool conflict = false;
  if (state) {
    const aString active = state->getRemoteInstance();
    bool tryMsrp = true;
    if (instance.isEmpty()) {
      instance = active;
      if (!active.isEmpty())
        SAL_LOG_DEBUG(getLog, "%s(): IMDN will include sip.instance %s from active session", "sendImdn", active.c_str());
    } else if (!active.isEmpty() && !(active == instance)) {
      SAL_LOG_WARN(getLog, "%s(): Active session remote sip.instance %s will not be used as it does not match",
                   "sendImdn", active.c_str());
      SAL_LOG_WARN(getLog, "%s(): Not sending over MSRP due to sip.instance conflict", "sendImdn");
      tryMsrp = false;
      conflict = true;
    }
    if (tryMsrp) {
      bool inProgress = false;
      aString msrpId, msrpMessageId;
      if (state->sendImdnOverMsrp(record->cpim, inProgress, msrpId, msrpMessageId)) {
        record->msrpId = msrpId;
        record->msrpMessageId = msrpMessageId;
        queueRecord(*record, isNew);
        return;
      }
      // Waiting for the connection is optional. When it is off, the notification falls through to
      // the other ways although a session is on its way.
      if (inProgress && configOn("RCS.Chat.IMDN.WaitForConnection", 0)) {
        SAL_LOG_DEBUG(getLog, "%s(): Queuing this notification - MSRP connection is in progress", "sendImdn");
        queueRecord(*record, isNew);
        return;
      }
    }
  }
  // A new notification tries the ways below only when nothing else is queued, which keeps it
  // behind the older ones. A retry is already in the queue and may pass.
  if (m_pendingImdns.empty() || !isNew) {
    if (!conflict) {
      std::vector<DeferredDialog> deferred;
      {
        SAL::MutexLock states(m_statesLock);
        // A copy is walked, so the dialogs are called without m_statesLock, and each entry keeps
        // its dialog referenced meanwhile.
        deferred = m_deferredDialogs;
      }
      for (DeferredDialog& entry : deferred) {
        if (!isSameContact(normalize(entry.sender), normalize(remote))) continue;
        SAL::SmartPtr<SIP::MSRPChatSession> session;
        if (auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(entry.dialog.get())) {
          SAL::SmartPtr<SIP::MSRPMediaSession> found = msrp->getMSRPSession("MSRPChatSession");
          session = dynamic_cast<SIP::MSRPChatSession*>(found.get());
        }
        if (!session || !configOn("RCS.Chat.DeferredNotificationsInMSRP", 1)) break;
        if (entry.dialog->getSDPState() != SIP::MediaDialog::SDPStateActive || !session->isConnected()) {
          // The session that delivered the message is being set up: the
          // notification goes over it once it connects.
          if (isNew && entry.dialog->getSDPState() != SIP::MediaDialog::SDPStateActive) {
            SAL_LOG_DEBUG(getLog, "%s(): Queuing this notification - deferred session is being set up", "sendImdn");
            queueRecord(*record, isNew);
            return;
          }
          continue;
        }
        aString msrpId;
        const aString msrpMessageId = session->sendCpimMessage(record->cpim, aString(), &msrpId);
        // An empty transaction id means the session did not take the message; the loop then ends
        // and MESSAGE is tried.
        if (!msrpId.isEmpty()) {
          record->msrpId = msrpId;
          record->msrpMessageId = msrpMessageId;
          queueRecord(*record, isNew);
          return;
        }
        break;
      }
    }
    SAL::SmartPtr<SIP::SIPClient> client = getClient();
    // Without a client there is no registration to wait for, and the stack alone can carry the
    // request.
    if (!client || client->getState() == kClientRegistered) {
      sendMessageRequest(*record, instance);
      // Queued whether or not the send worked. After a failed send callId is still empty, so
      // notifsRunNext() sees the record as unsent and tries again.
      queueRecord(*record, isNew);
      return;
    }
    if (isNew) {
      SAL_LOG_DEBUG(getLog, "%s(): Queuing this notification - client is not registered", "sendImdn");
      queueRecord(*record, isNew);
    }
    return;
  }
  SAL_LOG_DEBUG(getLog, "%s(): Queuing this notification - already %d MESSAGE(s) pending", "sendImdn",
                int(m_pendingImdns.size()));
  queueRecord(*record, isNew);
}

// Sends the notification as a SIP MESSAGE and stores its Call-ID in the record. On false the
// record is unchanged and still counts as unsent. The caller must hold m_notifsLock.
bool ChatImpl::sendMessageRequest(PendingImdn& record, const aString& instance) {
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    stack = m_stack;
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getStackIdentity();
  if (!stack || !identity) return false;
  const SIP::Uri from = getLocalUriFor(record.remote);
  SIP::MessagePtr request =
      stack->createRequest(identity, from, SIP::Method::MESSAGE, 1, record.remote, nullptr, nullptr, nullptr);
  if (!request) return false;
  aString body;
  record.cpim.toString(body);
  request->setHeader("Content-Type", "message/cpim");
  request->setBody(body, true);
  if (configOn("RCS.IMDN.SetAcceptContact", 1)) request->addHeader("Accept-Contact", "*;+g.oma.sip-im");
  if (!instance.isEmpty() && configOn("Stack.SipInstance", 0)) {
    // Surrounding quotes are stripped because the header below adds its own: the instance "<x>"
    // with quotes and <x> without them both give +sip.instance="<x>".
    std::string value = text(instance);
    while (!value.empty() && value.front() == '"') value.erase(0, 1);
    while (!value.empty() && value.back() == '"') value.pop_back();
    bool safe = !value.empty();
    for (unsigned char c : value) safe = safe && c >= 0x20 && c != 0x7f && c != '"' && c != '\\';
    // A quote, a backslash or a control byte inside the value would break the quoted string of the
    // header. The MESSAGE then goes out without this header and is not tied to one device.
    if (safe) {
      request->addHeader("Accept-Contact",
                         aString::formatted("*;+sip.instance=\"%s\";require;explicit", value.c_str()));
      SAL_LOG_DEBUG(getLog, "%s(): Adding sip.instance %s to MESSAGE", "sendImdn", value.c_str());
    }
  }
  SAL::SmartPtr<SIP::TransactionManager> manager = stack->getTransactionManager();
  if (!manager || !manager->send(request, this, nullptr)) return false;
  // Set after the send, but still under the caller's m_notifsLock: an answer arriving on another
  // thread waits for that lock and then finds the id.
  record.callId = request->getHeader("Call-ID");
  return true;
}

// Walks the queue from the oldest record and sends those that are not on their way. Records that
// go over a session do not stop the walk, but it ends after the first one sent as MESSAGE, so a
// long queue does not leave in one burst. The answer or timeout of that MESSAGE calls this method
// again.
void ChatImpl::notifsRunNext() {
  SAL_LOG_INFO(getLog, "%s(): ", "notifsRunNext");
  SAL::MutexLock lock(m_notifsLock);
  for (auto it = m_pendingImdns.begin(); it != m_pendingImdns.end(); ++it) {
    // A Call-ID or an MSRP id marks a record as sent and waiting for its result.
    if (!it->callId.isEmpty() || !it->msrpId.isEmpty()) continue;
    SAL::SmartPtr<ChatState> state = findState(it->remote);
    sendImdnInternal(it->remote, it->sipInstance.isEmpty() ? nullptr : it->sipInstance.c_str(), it->cpim,
                     state.get(), &*it);
    if (!it->callId.isEmpty()) break;
  }
}

void ChatImpl::notifsCacheLocked(const PendingImdn* keep) {
  int removed = 0;
  const int before = int(m_pendingImdns.size());
  // Drops the oldest unsent records until the limit is met. Sent ones are kept, as their answer is
  // still to come, so the queue can stay above the limit. Were the limit 3, with A sent and B, C,
  // D unsent, B would go. The record in keep must survive because the caller's loop holds an
  // iterator to it; erasing other list nodes leaves that iterator valid.
  for (auto it = m_pendingImdns.begin(); int(m_pendingImdns.size()) > kMaxPendingImdns && it != m_pendingImdns.end();) {
    if (it->callId.isEmpty() && it->msrpId.isEmpty() && &*it != keep) {
      it = m_pendingImdns.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed)
    SAL_LOG_WARN(getLog, "%s(): Pending notifications count was %d (max=%d) - removed %d", "notifsCache", before,
                 kMaxPendingImdns, removed);
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock refs(m_refsLock);
    timers = m_timerManager;
  }
  // Nothing is written here. The file is updated by notifsCacheReal() when the timer fires, or by
  // quit() if it is still armed then; a change made just before the process dies is lost.
  if (timers) timers->setTimer(kNotifsCacheMs, this, nullptr, m_notifsTimer);
}

void ChatImpl::notifsCache() {
  SAL::MutexLock lock(m_notifsLock);
  notifsCacheLocked();
}

void ChatImpl::notifsCacheReal() {
  std::vector<ChatHistoryStore::NotificationRow> rows;
  {
    // The rows are copied under the lock and written after it is released, so file work does not
    // hold up sending. Call-ID, MSRP ids and the retry count are not stored: after a restart each
    // loaded notification counts as unsent and goes again.
    SAL::MutexLock lock(m_notifsLock);
    for (const PendingImdn& record : m_pendingImdns) {
      aString cpimText;
      record.cpim.toString(cpimText);
      rows.push_back({record.remote.getAddress(true), cpimText, record.sipInstance});
    }
  }
  if (m_store) m_store->writeNotifications(rows);
}

void ChatImpl::notifsLoad() {
  std::vector<ChatHistoryStore::NotificationRow> rows;
  if (!m_store || !m_store->loadNotifications(rows)) return;
  std::list<PendingImdn> loaded;
  for (const auto& row : rows) {
    PendingImdn record;
    // A row that does not parse is skipped. It also leaves the table with the next write, which
    // replaces all rows by the queue in memory.
    if (!record.remote.parse(row.uri) || !record.remote.isValid()) continue;
    if (!record.cpim.parse(row.cpim)) continue;
    record.sipInstance = row.sipInstance;
    loaded.push_back(record);
  }
  SAL::MutexLock lock(m_notifsLock);
  m_pendingImdns.swap(loaded);
}

// Sends the queued notifications of this contact over the given session. The records stay queued
// with their MSRP ids until onMsrpSuccessful() removes them or onMsrpFailed() frees them for
// another try.
void ChatImpl::flushPendingImdns(const SIP::Uri& remote, const aString& activeInstance, SIP::MSRPChatSession* session) {
  if (!session) return;
  SAL::MutexLock lock(m_notifsLock);
  for (auto it = m_pendingImdns.begin(); it != m_pendingImdns.end(); ++it) {
    if (!isSameContact(it->remote, remote)) continue;
    // A record without an instance suits any device of the contact. One for another device is sent
    // with a null state, which keeps it off the chat session, and only if no MESSAGE for it is
    // under way.
    if (!it->sipInstance.isEmpty() && !(it->sipInstance == activeInstance)) {
      SAL_LOG_WARN(getLog,
                   "Pending IMDN is for sip.instance %s, but active sip.instance is %s; this IMDN will be sent as "
                   "MESSAGE",
                   it->sipInstance.c_str(), activeInstance.c_str());
      if (it->callId.isEmpty()) sendImdnInternal(it->remote, it->sipInstance.c_str(), it->cpim, nullptr, &*it);
      continue;
    }
    // A record already waiting for a MESSAGE answer is sent here too, so it may reach the contact
    // twice; the first result that succeeds removes it.
    if (it->msrpId.isEmpty()) {
      aString transactionId;
      const aString msrpMessageId = session->sendCpimMessage(it->cpim, aString(), &transactionId);
      it->msrpId = transactionId;
      // Without a transaction id the send failed, and both ids stay empty so that the record still
      // counts as unsent.
      it->msrpMessageId = transactionId.isEmpty() ? aString() : msrpMessageId;
    }
  }
}

void ChatImpl::onMsrpSuccessful(const SIP::Uri& remote, const aString& transactionId) {
  bool removed = false;
  bool hadCallId = false;
  {
    SAL::MutexLock lock(m_notifsLock);
    for (auto it = m_pendingImdns.begin(); it != m_pendingImdns.end();) {
      // The contact is compared as well as the id, so a result from one chat does not remove the
      // record of another.
      if (!it->msrpId.isEmpty() && it->msrpId == transactionId && isSameContact(it->remote, remote)) {
        if (!it->callId.isEmpty()) {
          hadCallId = true;
          SAL_LOG_DEBUG(getLog, "%s(): Successfully sent this notification via MSRP while SIP MESSAGE is pending",
                        "onMsrpSuccessful");
        }
        it = m_pendingImdns.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed) notifsCache();
  // The record removed may be the MESSAGE the rest of the queue was waiting behind, so the next
  // one is started now instead of at its answer.
  if (hadCallId) notifsRunNext();
}

void ChatImpl::onMsrpFailed(const SIP::Uri& remote, const aString& id) {
  // Without an id no record can be named, and there is nothing to free.
  if (id.isEmpty()) return;
  bool cleared = false;
  {
    SAL::MutexLock lock(m_notifsLock);
    for (PendingImdn& record : m_pendingImdns) {
      // A torn-down session names its unanswered sends by Message-ID.
      const bool sent = (!record.msrpId.isEmpty() && record.msrpId == id) ||
                        (!record.msrpMessageId.isEmpty() && record.msrpMessageId == id);
      if (sent && isSameContact(record.remote, remote)) {
        record.msrpId.empty();
        record.msrpMessageId.empty();
        cleared = true;
      }
    }
  }
  // The freed records are tried again at once. The walk looks up each chat state afresh, so with
  // the session gone a record can go out as a MESSAGE.
  if (cleared) notifsRunNext();
}

bool ChatImpl::onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                                     SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)request, (void)transaction;
  if (!message || !message->hasHeader("Call-ID")) return true;
  // Provisional answers do not settle anything. Any final one does: 200 and 404 both remove the
  // record, so a refused notification is not repeated.
  if (message->getStatusCode() < 200) return true;
  const aString callId = message->getHeader("Call-ID");
  bool removed = false;
  {
    SAL::MutexLock lock(m_notifsLock);
    for (auto it = m_pendingImdns.begin(); it != m_pendingImdns.end();) {
      if (!it->callId.isEmpty() && it->callId == callId) {
        it = m_pendingImdns.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed) notifsCache();
  // Runs even when no record matched, for example because an MSRP success had already removed it,
  // so the queue does not stall.
  notifsRunNext();
  return true;
}

void ChatImpl::onTransactionTimeout(SIP::MessagePtr& message, int state) {
  (void)state;
  if (!message) return;
  const aString callId = message->getHeader("Call-ID");
  // One configured service scheme gets no repeats: its record goes at the first timeout.
  const bool dropAtOnce = ConfigurationStore::getString("ServiceScheme", "").compareNoCase("Carrabel") == 0;
  bool removed = false;
  {
    SAL::MutexLock lock(m_notifsLock);
    for (auto it = m_pendingImdns.begin(); it != m_pendingImdns.end();) {
      if (it->callId.isEmpty() || !(it->callId == callId)) {
        ++it;
        continue;
      }
      // With retries at 0, the first three timeouts count 1, 2 and 3 and keep the record for
      // another try; the fourth gives 4 < 4, which is false, and the record is dropped. The record
      // keeps its place in the list, so it is tried again before younger ones.
      if (!dropAtOnce && ++it->retries < 4) {
        it->callId.empty();
        ++it;
        continue;
      }
      if (!dropAtOnce) SAL_LOG_INFO(getLog, "%s(): Giving up on this notification", "onTransactionTimeout");
      it = m_pendingImdns.erase(it);
      removed = true;
    }
  }
  if (removed) notifsCache();
  notifsRunNext();
}

// The stack offers a challenged notification MESSAGE for a retry: the same
// notification goes again in a new MESSAGE (the stack adds the credentials),
// under the first Call-ID unless configured otherwise.
bool ChatImpl::onTransactionRetry(SAL::SmartPtr<SIP::Transaction> transaction, SIP::MessagePtr& response) {
  (void)response;
  if (!transaction) return false;
  SIP::MessagePtr old = transaction->getRequest();
  if (!old) return false;
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    stack = m_stack;
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getStackIdentity();
  const SIP::Uri uri = old->getRequestUri();
  if (!stack || !identity || !uri.isValid()) return false;
  const bool sameCallId = configOn("Chat.SameCallIdOnRetry", 1);
  const aString oldCallId = old->getCallID();
  // The same Call-ID asks for the next sequence number.
  const uint32_t cseq = uint32_t(std::strtoul(old->getCSeq().c_str(), nullptr, 10)) + 1;
  SIP::MessagePtr request = stack->createRequest(identity, getLocalUriFor(uri), SIP::Method::MESSAGE,
                                                 sameCallId ? cseq : 1, uri,
                                                 sameCallId ? oldCallId.c_str() : nullptr, nullptr, nullptr);
  if (!request) return false;
  request->copyAcceptContact(*old);
  request->copyHeader(*old, "Content-Type");
  // The body is taken over as it was on the wire, so the repeated notification is byte for byte
  // the same.
  request->setBody(old->getWireBody(), true);
  // A new Call-ID: the queued notification waits for this request's answer
  // (moved before the send, which may be answered at once).
  const aString newCallId = request->getHeader("Call-ID");
  auto moveRecord = [&](const aString& from, const aString& to) {
    if (from == to) return;
    SAL::MutexLock lock(m_notifsLock);
    for (PendingImdn& record : m_pendingImdns)
      if (record.callId == from) record.callId = to;
  };
  moveRecord(oldCallId, newCallId);
  SAL::SmartPtr<SIP::TransactionManager> manager = stack->getTransactionManager();
  if (manager && manager->send(request, this, nullptr)) return true;
  // The send failed, so the record goes back to the first Call-ID, under which a later answer or
  // timeout of the old request can still find it. With an unchanged Call-ID both moves do nothing.
  moveRecord(newCallId, oldCallId);
  return false;
}

// ------------------------------------------------------------ offline queue

void ChatImpl::addOfflineMessage(const SIP::Uri& remote, const SIP::SimpleMessage& message, const aString& messageId) {
  bool hasRow;
  {
    SAL::MutexLock lock(m_offlineLock);
    // A message that sendMessage() has already stored can come here afterwards with the same id. A
    // second row would be loaded as a second message at the next start.
    hasRow = m_rowIds.count(text(messageId)) != 0;
  }
  if (!hasRow && m_store &&
      m_store->insertMessage(ChatHistoryStore::MessageRow{remote.getAddress(true), entityText(message), messageId})) {
    SAL::MutexLock lock(m_offlineLock);
    m_rowIds.insert(text(messageId));
  }
  SAL::MutexLock lock(m_offlineLock);
  // Queued even if the row could not be written; the message then lasts as long as the process
  // does.
  m_offlineMsgs.push_back(OfflineMessage{remote, message, messageId});
}

// Called when the fate of a message is settled, to remove its stored row. Unknown ids return
// early, so a repeated call for the same id does no harm. The row is deleted after m_offlineLock
// is released, which keeps file work outside that lock.
void ChatImpl::messageOutcome(const aString& messageId) {
  if (messageId.isEmpty()) return;
  {
    SAL::MutexLock lock(m_offlineLock);
    if (m_rowIds.erase(text(messageId)) == 0) return;
    // Still queued (a broken session gave it back): the row stays.
    for (const OfflineMessage& entry : m_offlineMsgs)
      if (entry.messageId == messageId) {
        // The id was taken out by the test above and has to go back in, or the later, real outcome
        // would find nothing to delete.
        m_rowIds.insert(text(messageId));
        return;
      }
  }
  deleteRow(messageId);
}

void ChatImpl::deleteRow(const aString& messageId) {
  // The empty uri makes the store delete by id alone, so the address need not have the same form
  // as when it was stored.
  if (m_store) m_store->deleteMessage(aString(), messageId);
}

void ChatImpl::offlineLoad() {
  std::vector<ChatHistoryStore::MessageRow> rows;
  {
    SAL::MutexLock lock(m_offlineLock);
    m_offlineMsgs.clear();
  }
  if (!m_store || !m_store->loadMessages(rows)) return;
  std::list<OfflineMessage> loaded;
  std::set<std::string> ids;
  for (const auto& row : rows) {
    OfflineMessage entry;
    // Rows that cannot be read back are skipped but not deleted, so they remain in the table.
    if (!entry.remote.parse(row.uri) || !entry.remote.isValid()) continue;
    if (!parseEntity(row.body, entry.message)) continue;
    entry.messageId = row.messageId;
    // Registers the rows of the earlier run, so that messageOutcome() can delete them once these
    // messages are sent or cancelled.
    ids.insert(text(row.messageId));
    loaded.push_back(entry);
  }
  SAL_LOG_INFO(getLog, "%s(): Loaded %d messages that have not been sent", "offlineLoad", int(loaded.size()));
  SAL::MutexLock lock(m_offlineLock);
  m_offlineMsgs.swap(loaded);
  m_rowIds.insert(ids.begin(), ids.end());
}

void ChatImpl::armOfflineTimer() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_refsLock);
    timers = m_timerManager;
  }
  if (timers) timers->setTimer(kOfflineMessagesMs, this, nullptr, m_offlineTimer);
}

// Sends one message per call and leaves the rest to the timer. With three queued, the call at
// registration sends the first, and two timer runs send the others; the last finds the queue empty
// and sets no timer.
void ChatImpl::sendNextOfflineMessage() {
  OfflineMessage entry;
  bool remain;
  {
    SAL::MutexLock lock(m_offlineLock);
    SAL_LOG_INFO(getLog, "%s(): %d offline messages", "sendNextOfflineMessage", int(m_offlineMsgs.size()));
    if (m_offlineMsgs.empty()) return;
    entry = m_offlineMsgs.front();
    // Popped before the send: if the message is given back to the queue meanwhile, it is a new
    // entry, and messageOutcome() sees it there.
    m_offlineMsgs.pop_front();
    remain = !m_offlineMsgs.empty();
  }
  SAL::Array<SIP::Uri> identities;
  identities.add(entry.remote);
  // Null after quit(). The message has left the queue in memory, but its stored row stays and is
  // loaded at the next start.
  SAL::SmartPtr<ChatState> state = getState(identities);
  if (state) {
    uint32_t disposition = 0;
    aString id;
    // The message goes out under the id it was queued with, since the user of this class already
    // knows it by that id. The listener hears the result for that same id.
    state->sendMessageInternal(id, entry.message, nullptr, entry.messageId.c_str(), &disposition);
    // Reported failed: its stored row goes too, as for a message sent at once,
    // or a restart would send it after all.
    if (disposition == Chat_Error) messageOutcome(entry.messageId);
    if (SAL::SmartPtr<ChatListener> listener = getListener())
      listener->onDispositionNotification(entry.remote, entry.messageId, disposition);
  }
  // Armed even when this message failed, so one bad message does not hold up those behind it.
  if (remain) armOfflineTimer();
}

int ChatImpl::getPendingImdnCount() {
  SAL::MutexLock lock(m_notifsLock);
  return int(m_pendingImdns.size());
}

int ChatImpl::getOfflineCount() {
  SAL::MutexLock lock(m_offlineLock);
  return int(m_offlineMsgs.size());
}

// ------------------------------------------------------------ events

void ChatImpl::onClientStateChange(int32_t oldState, int32_t newState) {
  (void)oldState;
  // Registration is what both queues wait for, so both are started here: the notifications up to
  // one MESSAGE and the offline queue by one message.
  if (newState == kClientRegistered) {
    notifsRunNext();
    sendNextOfflineMessage();
    cleanup();
  } else if (newState < kClientRegistered) {
    SAL::SmartPtr<SAL::TimerManager> timers;
    {
      SAL::MutexLock lock(m_refsLock);
      timers = m_timerManager;
    }
    // cleanup() arms the timer again at the next registration, or when a new state is made before
    // that.
    if (timers) timers->cancel(m_cleanupTimer);
  }
}

void ChatImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg;
  // The timers are told apart by name, so these strings must match the names the timer members
  // carry; an unknown name is ignored.
  if (timerName == "NOTIFS_CACHE") {
    notifsCacheReal();
  } else if (timerName == "OFFLINE_MESSAGES") {
    sendNextOfflineMessage();
  } else if (timerName == "CHAT_CLEANUP") {
    cleanup();
  }
}

}  // namespace RCS
