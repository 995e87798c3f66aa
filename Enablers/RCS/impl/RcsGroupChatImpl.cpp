/*
 * Keeps the group chats of one SIP client, keyed by contribution id, and connects the
 * application's calls, incoming MSRP invites and registration changes to the MyGroupChat that each
 * concerns. Chats live in a map in memory and as rows in a GroupChatStore; findExistingGroupChat()
 * looks in the first and can bring a chat back from the second, while purgeInactiveSessions() lets
 * idle ones go from memory. m_refsLock covers the references to the client, services and listener,
 * m_mapLock covers the map, and sessions are started and ended with neither held. An object comes
 * from create(), gets its listener and services through setHandler() and setServices(), and is
 * detached with quit().
 */
#include "Enablers/RCS/impl/RcsGroupChatImpl.h"

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"

SAL_LOG_CHANNEL(getLog, "rcs.groupchatmgr.new")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

// Length of a generated contribution id. With 62 possible characters in each place this gives
// 62^6, about 56.8 billion ids; nothing here checks a new id against those in use.
constexpr int kContributionIdLength = 6;

// Builds the map key from the stated length rather than up to a terminator, so the whole id takes
// part in the comparison. Access to m_chats must go through this function, or the same id could
// end up under two keys.
std::string key(const aString& id) { return std::string(id.c_str(), size_t(id.getLength())); }

}  // namespace

// Construction is split in two because setUp() hands the object itself to the client, the dialog
// manager and the chats it loads. By then a smart pointer already owns it, so a reference taken
// and dropped on the way cannot destroy it.
SAL::SmartPtr<RcsGroupChatImpl> RcsGroupChatImpl::create(SIP::SIPClient* client, SIP::MSRPDialogManager* manager,
                                                         BlockedList* blockedList) {
  SAL::SmartPtr<RcsGroupChatImpl> out = SAL::adopt(new RcsGroupChatImpl(client, manager, blockedList));
  out->setUp();
  return out;
}

RcsGroupChatImpl::RcsGroupChatImpl(SIP::SIPClient* client, SIP::MSRPDialogManager* manager, BlockedList* blockedList) {
  SAL::MutexLock lock(m_refsLock);
  m_client = client;
  m_manager = manager;
  m_blockedList = blockedList;
  // Identity and timers are taken from the client once, here. Without a client both stay null,
  // which is why the other methods test them before use.
  if (client) {
    m_identity = client->getIdentity();
    m_timers = client->getTimerManager();
  }
}

// Registers for events, turns the configuration into m_flags, opens the store and queues the
// stored messages again. With no client configuration and nothing in the ConfigurationStore, the
// defaults give GRCH_AUTO_ACCEPT, GRCH_BLACKBIRD and GRCH_IMDN, leave GRCH_SERVICE_DISABLED off
// and set a maximum group size of 10.
void RcsGroupChatImpl::setUp() {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  SAL::SmartPtr<SIP::MSRPDialogManager> manager = getManager();
  if (client) client->addHandler(this);
  if (manager) manager->addHandler(this, false);
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration =
      client ? client->getConfiguration() : SAL::SmartPtr<SIP::ClientConfigurationObject>();
  uint32_t flags = 0;
  const bool autoAccept =
      configuration ? configuration->getBool("APPLICATION/IM/AutAcceptGroupChat", false) : false;
  // Either setting is enough to turn auto-accept on. As the second one defaults to 1, auto-accept
  // goes off only when that value is set to 0 and the client configuration does not ask for it
  // either.
  if (autoAccept || ConfigurationStore::getInt("RCS.AUTO_ACCEPT_GROUP_CHAT", 1) != 0) flags |= GRCH_AUTO_ACCEPT;
  const bool allowed = configuration ? configuration->getBool("APPLICATION/SERVICES/GroupChatAuth", true) : true;
  if (!allowed) flags |= GRCH_SERVICE_DISABLED;
  if (ConfigurationStore::getInt("RCS.GroupChat.Blackbird", 1) != 0) flags |= GRCH_BLACKBIRD;
  if (ConfigurationStore::getInt("RCS.GroupChat.IMDN", 1) != 0) flags |= GRCH_IMDN;
  m_flags = flags;
  m_maxGroupSize = configuration ? configuration->getInt("APPLICATION/IM/max_adhoc_group_size", 10) : 10;
  // An empty folder must stay an empty path: adding the file name to it would give a bare relative
  // name, and the database would land in the current directory.
  const aString folder = chatDatabaseFolder(getIdentity(), ConfigurationStore::getInt("Db3.SubFolder", 0) != 0);
  m_store = GroupChatStore::open(folder.isEmpty() ? aString() : folder + GroupChatStore::kFileName,
                                 SAL::Time::currentTimeMs());
  // Has to come after the store is open and the flags and group size are set, because it reads the
  // store and creates chats that are initialised with this object.
  prequeueStoredMessages();
}

RcsGroupChatImpl::~RcsGroupChatImpl() {
  SAL_LOG_INFO(getLog, "%s(): ", "RCS::RcsGroupChatImpl::~RcsGroupChatImpl");
  // quit() leaves the store open, so it is closed here, when the last reference to this object has
  // gone.
  if (m_store) m_store->close();
}

// ------------------------------------------------------------------ references

SAL::SmartPtr<SIP::MSRPDialogManager> RcsGroupChatImpl::getManager() {
  // The result is copied while the lock is held, so the caller has its own reference even if
  // quit() clears the member straight afterwards. The getters that follow work the same way, and
  // their callers must expect null, before a reference is set as well as after quit().
  SAL::MutexLock lock(m_refsLock);
  return m_manager;
}
SAL::SmartPtr<SIP::SIPClient> RcsGroupChatImpl::getClient() {
  SAL::MutexLock lock(m_refsLock);
  return m_client;
}
SAL::SmartPtr<SIP::SIPStackIdentity> RcsGroupChatImpl::getIdentity() {
  SAL::MutexLock lock(m_refsLock);
  return m_identity;
}
SAL::SmartPtr<BlockedList> RcsGroupChatImpl::getBlockedList() {
  SAL::MutexLock lock(m_refsLock);
  return m_blockedList;
}
SAL::SmartPtr<GroupChatListener> RcsGroupChatImpl::getListener() {
  SAL::MutexLock lock(m_refsLock);
  return m_listener;
}
SAL::SmartPtr<FileTransferManager> RcsGroupChatImpl::getFileTransfer() {
  SAL::MutexLock lock(m_refsLock);
  return m_fileTransfer;
}
SAL::SmartPtr<FtChatMessageHandler> RcsGroupChatImpl::getFtHandler() {
  SAL::MutexLock lock(m_refsLock);
  return m_ftHandler;
}
SAL::SmartPtr<GroupLocationHandler> RcsGroupChatImpl::getLocation() {
  SAL::MutexLock lock(m_refsLock);
  return m_location;
}

// Looks at the map alone. A chat that exists just as a row in the store gives false, and asking
// does not load it.
bool RcsGroupChatImpl::hasChatInMemory(const aString& contributionId) {
  SAL::MutexLock lock(m_mapLock);
  return m_chats.count(key(contributionId)) != 0;
}

// Takes a snapshot so that callers can call into the chats without holding m_mapLock. The copied
// references keep a chat alive even if another thread removes it from the map during the loop.
std::vector<SAL::SmartPtr<MyGroupChat>> RcsGroupChatImpl::copyChats() {
  std::vector<SAL::SmartPtr<MyGroupChat>> out;
  SAL::MutexLock lock(m_mapLock);
  for (auto& entry : m_chats) out.push_back(entry.second);
  return out;
}

// Common entry for the methods that work on one chat: finds it and logs a warning under the
// caller's name if there is none. With load set, a chat that is just in the store is brought into
// memory; activeWording changes nothing but the log text. Callers must handle a null result.
SAL::SmartPtr<MyGroupChat> RcsGroupChatImpl::lookup(const char* function, const aString& contributionId, bool load,
                                                    bool activeWording) {
  SAL::SmartPtr<MyGroupChat> chat = findExistingGroupChat(contributionId, load);
  if (!chat) {
    if (activeWording)
      SAL_LOG_WARN(getLog, "%s(): No active chat with contrib_id=%s", function, contributionId.c_str());
    else
      SAL_LOG_WARN(getLog, "%s(): Chat with contrib_id=%s not found", function, contributionId.c_str());
  }
  return chat;
}

// ------------------------------------------------------------------ the interface

void RcsGroupChatImpl::setHandler(GroupChatListener* listener) {
  {
    SAL::MutexLock lock(m_refsLock);
    m_listener = listener;
  }
  // Chats loaded before the listener was set (their messages queued again
  // at start) report to it too.
  for (const SAL::SmartPtr<MyGroupChat>& chat : copyChats()) chat->setListener(listener);
}

// Builds a record from the invitees and options, makes a chat of it, activates it and stores it.
// contributionId is an output: it receives the id from the options if one is given there,
// otherwise the generated one, and the value passed in is just logged.
void RcsGroupChatImpl::createGroupChat(const SAL::Array<SIP::Uri>& invitees, aString& contributionId,
                                       const SAL::Map<aString, aString>* options) {
  static const char* kFn = "RCS::RcsGroupChatImpl::createGroupChat";
  SAL_LOG_INFO(getLog, "%s(): with %d invitees, contrib id [%s]", kFn, invitees.size(), contributionId.c_str());
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  GroupChatRecord record;
  // One byte more than the id and filled with zeros, so the text stays terminated after six
  // characters are written.
  char random[kContributionIdLength + 1] = {};
  SAL::randomString(random, kContributionIdLength, SAL::kAlphanumericAlphabet, 62);
  record.contributionId = aString(random, kContributionIdLength);
  record.lastActivity = SAL::Time::currentTimeMs();
  if (identity) record.displayName = identity->getUri().getDisplayName();
  for (const SIP::Uri& invitee : invitees) {
    // Our own address, or another one associated with our identity, must not be invited to our own
    // chat.
    if (identity && (identity->getUri().matches(invitee) || identity->isAssociatedUri(invitee))) {
      SAL_LOG_INFO(getLog, "%s(): Not adding local identity %s to invitee list", kFn, invitee.getUriText().c_str());
      continue;
    }
    SIP::Uri formatted = client ? client->formatUri(invitee) : invitee;
    // An extended one-to-one chat's old contact keeps the reference to the
    // session the focus is to replace.
    if (invitee.hasUriParameter("method") && !formatted.hasUriParameter("method"))
      formatted.setUriParameter(aString("method"), invitee.getUriParameter("method"));
    // Compared after formatting, so two spellings of one address that format alike count once.
    // Invitees A, A and ourselves leave a participant list of just A.
    bool present = false;
    for (const SIP::Uri& p : record.participants) present = present || p.matches(formatted);
    if (present) {
      SAL_LOG_INFO(getLog, "%s(): Participant %s is already in the chat", kFn, formatted.getUriText().c_str());
      continue;
    }
    record.participants.add(formatted);
  }
  bool extension = false;
  if (options) {
    aString value;
    // An empty value is treated like a missing one and leaves the generated id in place. If the
    // given id belongs to a chat already in memory, storeSession() ends that chat and puts this
    // one in its place.
    if (options->lookup(aString("ContributionId"), value) && !value.isEmpty()) record.contributionId = value;
    if (options->lookup(aString("Subject"), value) && !value.isEmpty()) {
      record.subject = value;
      SAL_LOG_INFO(getLog, "%s(): Has subject %s", kFn, value.c_str());
    } else {
      SAL_LOG_INFO(getLog, "%s(): No subject", kFn);
    }
    // The option counts only when its text is exactly "true"; it decides whether the listener is
    // told below about a chat that grew out of a one-to-one chat.
    extension = options->lookup(aString("OneToOne Extension"), value) && value == "true";
  } else {
    SAL_LOG_INFO(getLog, "%s(): No subject", kFn);
  }
  contributionId = record.contributionId;
  SAL::SmartPtr<MyGroupChat> chat = MyGroupChat::createInstance(record);
  // init() ties the chat to this manager and has to precede the calls that invite people and start
  // the session.
  chat->init(this);
  for (const SIP::Uri& p : record.participants) chat->addInvited(p);
  SAL::SmartPtr<GroupChatListener> l = getListener();
  if (extension && l && identity)
    l->onNewGroupChat(contributionId, identity->getUri(), record.participants, CHAT_EXTENDED_ONE_TO_ONE);
  chat->activateSession(false);
  // Stored after activation, so the row written to the database carries the connectivity and flags
  // the chat has by then.
  storeSession(chat.get());
  purgeInactiveSessions();
}

void RcsGroupChatImpl::setDisplayName(const aString& contributionId, const aString& name) {
  if (SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::setDisplayName", contributionId, true))
    chat->setDisplayName(name);
}

// Sends through the chat, loading it from the store if needed, and activates its session first.
// With no such chat, state becomes ChatMessageError and both messageId and the returned id are
// empty.
aString RcsGroupChatImpl::sendMessage(aString& messageId, const aString& contributionId, const aString& contentType,
                                      const aString& content, int32_t& state) {
  SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::sendMessage", contributionId, true);
  if (!chat) {
    state = ChatMessageError;
    messageId = aString();
    return messageId;
  }
  // These three calls belong before the send: the chat is allowed to restart, starts again with a
  // fresh attempt count and is activated, so a message can be sent in a chat whose session has
  // ended.
  chat->markAllowRestart();
  chat->resetAttemptCounter();
  chat->activateSession(false);
  // The configuration chooses between the two ways of sending. The null argument means that the
  // caller asked for no particular message id.
  if (m_flags & GRCH_IMDN) return chat->sendMessageWithImdn(messageId, contentType, content, state, nullptr);
  return chat->sendMessage(messageId, contentType, content, state);
}

// Differs from sendMessage() in that the IMDN form is used whatever GRCH_IMDN says, and in that
// the caller may ask for a message id through requestedId, which may be null.
aString RcsGroupChatImpl::sendMessageWithImdn(aString& messageId, const aString& contributionId,
                                              const aString& contentType, const aString& content, int32_t& state,
                                              const aString* requestedId) {
  SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::sendMessageWithImdn", contributionId, true);
  if (!chat) {
    state = ChatMessageError;
    messageId = aString();
    return messageId;
  }
  chat->markAllowRestart();
  chat->resetAttemptCounter();
  chat->activateSession(false);
  return chat->sendMessageWithImdn(messageId, contentType, content, state, requestedId);
}

// Leaves out our own addresses, then activates the chat before handing over the rest. Unlike
// createGroupChat(), it neither formats the addresses nor looks for duplicates, but passes them on
// as given.
void RcsGroupChatImpl::addParticipants(const aString& contributionId, const SAL::Array<SIP::Uri>& uris) {
  static const char* kFn = "RCS::RcsGroupChatImpl::addParticipants";
  SAL::SmartPtr<MyGroupChat> chat = lookup(kFn, contributionId, true);
  if (!chat) return;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  SAL::Array<SIP::Uri> others;
  for (const SIP::Uri& uri : uris) {
    if (identity && (identity->getUri().matches(uri) || identity->isAssociatedUri(uri))) {
      SAL_LOG_INFO(getLog, "%s(): Not adding ourselves", kFn);
      continue;
    }
    SAL_LOG_INFO(getLog, "%s(): Adding %s", kFn, uri.getUriText().c_str());
    others.add(uri);
  }
  chat->markAllowRestart();
  chat->activateSession(false);
  chat->addParticipants(others);
}

// Does not load from the store: an invite waiting for an answer hangs on the dialog of a chat in
// memory, and a stored record has no dialog to accept. rejectGroupChat() follows the same rule.
void RcsGroupChatImpl::acceptGroupChat(const aString& contributionId) {
  if (SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::acceptGroupChat", contributionId, false))
    chat->acceptInvite();
}

void RcsGroupChatImpl::rejectGroupChat(const aString& contributionId) {
  if (SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::rejectGroupChat", contributionId, false))
    chat->rejectInvite();
}

// Loads the chat if necessary, so one that was released from memory can still be left.
void RcsGroupChatImpl::leaveGroupChat(const aString& contributionId) {
  if (SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::leaveGroupChat", contributionId, true))
    chat->leaveSession();
}

void RcsGroupChatImpl::sendComposingNotification(const aString& contributionId, bool composing) {
  SAL::SmartPtr<MyGroupChat> chat =
      lookup("RCS::RcsGroupChatImpl::sendComposingNotification", contributionId, composing);
  if (!chat) return;
  if (composing) {
    chat->markAllowRestart();
    chat->activateSession(false);
  }
  chat->setIsComposing(composing);
}

// Prefers the chat in memory, which knows its current connectivity. Otherwise the answer is built
// from the stored row without creating a chat, so a query does not fill the memory. Returns false
// if neither has the id.
bool RcsGroupChatImpl::getGroupChatInfo(const aString& contributionId, GroupChatInfo& info) {
  SAL::SmartPtr<MyGroupChat> chat;
  {
    SAL::MutexLock lock(m_mapLock);
    auto it = m_chats.find(key(contributionId));
    if (it != m_chats.end()) chat = it->second;
  }
  if (chat) {
    chat->fillChatInfo(info);
    return true;
  }
  return loadGrChInfoFromDb(contributionId, info);
}

// Returns the number of composers. For a chat not in memory the result is 0 and out is left as it
// was.
int32_t RcsGroupChatImpl::getComposers(const aString& contributionId, SAL::Array<SIP::Uri>& out) {
  SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::getComposers", contributionId, false);
  if (!chat) return 0;
  out = chat->getComposers();
  return out.size();
}

// Adds the ids in memory first and then passes the same array to the store. The map lock is
// released before the database is read.
void RcsGroupChatImpl::getAllGroupChats(SAL::Array<aString>& out) {
  {
    SAL::MutexLock lock(m_mapLock);
    for (auto& entry : m_chats) out.add(entry.second->getContributionId());
  }
  loadAllChatsFromDb(out);
}

bool RcsGroupChatImpl::canSendFile(const aString& contributionId) {
  SAL::SmartPtr<FileTransferManager> ft = getFileTransfer();
  // One of the two transfer methods is enough. After that the chat itself decides, and it must be
  // in memory: for a chat that is just in the store the answer is false.
  if (ft && (ft->isFtHttpAvailable() || ft->isMsrpGroupFtEnabled())) {
    SAL::SmartPtr<MyGroupChat> chat;
    {
      SAL::MutexLock lock(m_mapLock);
      auto it = m_chats.find(key(contributionId));
      if (it != m_chats.end()) chat = it->second;
    }
    return chat && chat->canSendFile();
  }
  SAL_LOG_INFO(getLog, "%s(): FT-HTTP is not available", "RCS::RcsGroupChatImpl::canSendFile");
  return false;
}

// Activates the chat like a message send does, because the notification travels over the chat's
// session. An unknown chat gives an empty id.
aString RcsGroupChatImpl::sendDisplayedImdn(aString& id, const aString& contributionId, const SIP::Uri& remote,
                                            const aString& messageId) {
  SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::sendDisplayedImdn", contributionId, true);
  if (!chat) {
    id = aString();
    return id;
  }
  chat->markAllowRestart();
  chat->resetAttemptCounter();
  chat->activateSession(false);
  return chat->sendImdn(id, remote, messageId, SIP::IMDN_DISPLAYED);
}

// There is no need to load here: setUp() brings chats with stored messages into memory and
// purgeInactiveSessions() keeps those with a filled queue. Returns false for an unknown chat.
bool RcsGroupChatImpl::cancelQueuedMessage(const aString& contributionId, const aString& messageId) {
  SAL::SmartPtr<MyGroupChat> chat =
      lookup("RCS::RcsGroupChatImpl::cancelQueuedMessage", contributionId, false, true);
  return chat && chat->cancelQueuedMessage(messageId);
}

void RcsGroupChatImpl::setSuppressNotifications(const aString& contributionId, bool suppress) {
  SAL::SmartPtr<MyGroupChat> chat =
      lookup("RCS::RcsGroupChatImpl::setSuppressNotifications", contributionId, true, true);
  if (!chat) return;
  SAL_LOG_INFO(getLog, "%s(): Setting suppress notifications=%d on contrib_id=%s",
               "RCS::RcsGroupChatImpl::setSuppressNotifications", int(suppress), contributionId.c_str());
  chat->setSuppressNotifications(suppress);
}

void RcsGroupChatImpl::setServices(RcsServices* services) {
  SAL::SmartPtr<FileTransferManager> fileTransfer = services ? services->getFileTransfer() : nullptr;
  SAL::SmartPtr<RcsLocationShare> location = services ? services->getLocationShare() : nullptr;
  // The handler is the file transfer object seen through another interface. The cast gives null if
  // that object does not implement it, or if there is no file transfer at all.
  SAL::SmartPtr<FtChatMessageHandler> ftHandler = dynamic_cast<FtChatMessageHandler*>(fileTransfer.get());
  {
    SAL::MutexLock lock(m_refsLock);
    m_fileTransfer = fileTransfer;
    m_ftHandler = ftHandler;
    m_location = location.get();
  }
  // Chats loaded before the services were set (their messages queued again
  // at start) pass files, notifications and locations to them too.
  for (const SAL::SmartPtr<MyGroupChat>& chat : copyChats()) chat->setServices(ftHandler.get(), location.get());
}

// Passes on a finished CPIM message. The chat fills in id when it takes the message, so an id that
// is still empty is reported as failure.
bool RcsGroupChatImpl::sendImdn(const aString& contributionId, const SIP::CPIMMessage& cpim) {
  SAL::SmartPtr<MyGroupChat> chat = lookup("RCS::RcsGroupChatImpl::sendImdn", contributionId, true);
  if (!chat) return false;
  chat->markAllowRestart();
  chat->resetAttemptCounter();
  chat->activateSession(false);
  aString id;
  chat->sendCpim(id, cpim, nullptr, nullptr);
  return !id.isEmpty();
}

// Detaches this object from everything it was given. Chats are ended first, while the client and
// the services are still there for them, and then let go of their own references. A second call
// finds the members null and skips the removals.
void RcsGroupChatImpl::quit() {
  endAllChats();
  for (const SAL::SmartPtr<MyGroupChat>& chat : copyChats()) chat->dropReferences();
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::MSRPDialogManager> manager;
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_refsLock);
    // Swapped out under the lock and used after it, so that removeAll() and removeHandler() run
    // without m_refsLock and cannot deadlock with a callback that needs one of the getters.
    client.swap(m_client);
    manager.swap(m_manager);
    timers.swap(m_timers);
    m_identity.clear();
    m_blockedList.clear();
    m_fileTransfer.clear();
    m_ftHandler.clear();
    m_location.clear();
    m_listener.clear();
  }
  // Also cancels a delayed rejoin that is still waiting, which would otherwise fire after the
  // chats were ended.
  if (timers) timers->removeAll(this);
  if (client) client->removeHandler(this);
  if (manager) manager->removeHandler(this);
}

// ------------------------------------------------------------------ outside the interface

void RcsGroupChatImpl::invitees(SIP::MediaDialog* dialog, SAL::Array<SIP::Uri>& out) {
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  const SIP::ConferenceInfo& state = dialog->getConferenceUsers();
  for (int i = 0; i < state.getUserCount(); ++i) {
    const SIP::ConferenceUser* user = state.getUser(i);
    // The mark for our own entry arrives as text, so "TRUE" and "true" are both recognised.
    if (!user || user->yourown.compareNoCase("true") == 0 || !user->entity.isValid()) continue;
    const SIP::Uri uri = client ? client->formatUri(user->entity) : user->entity;
    bool present = false;
    for (const SIP::Uri& other : out) present = present || other.matches(uri);
    if (!present) out.add(uri);
  }
}

// Takes over an incoming dialog as a group chat and reports it to the listener as an extended
// one-to-one chat. It does not check the blocklist or the service flag as onDialogStart() does. An
// invite without a contribution id cannot be keyed, so it is refused with an empty contributionId.
void RcsGroupChatImpl::adoptIncomingGroupChat(aString& contributionId, SIP::MediaDialog* dialog) {
  auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
  aString id;
  if (!msrp || !msrp->getContributionId(id) || id.isEmpty()) {
    SAL_LOG_WARN(getLog, "%s(): Can't adopt a group chat invite with no contribution-id",
                 "RCS::RcsGroupChatImpl::adoptIncomingGroupChat");
    contributionId = aString();
    return;
  }
  SAL::SmartPtr<MyGroupChat> chat = MyGroupChat::createFromMediaDialog(msrp, getClient().get());
  if (!chat) return;
  chat->init(this);
  // The chat goes into the map before the listener hears of it, so a listener that calls back with
  // this id finds it.
  storeSession(chat.get());
  SAL::SmartPtr<GroupChatListener> l = getListener();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  if (l) {
    SAL::Array<SIP::Uri> list;
    invitees(dialog, list);
    l->onNewGroupChat(id, identity ? identity->getUri() : SIP::Uri(), list, CHAT_EXTENDED_ONE_TO_ONE);
  }
  contributionId = id;
}

// Answers from memory alone and gives an empty Uri for a chat that is not there.
SIP::Uri RcsGroupChatImpl::getConferenceContact(const aString& contributionId) {
  SAL::SmartPtr<MyGroupChat> chat;
  {
    SAL::MutexLock lock(m_mapLock);
    auto it = m_chats.find(key(contributionId));
    if (it != m_chats.end()) chat = it->second;
  }
  if (!chat) {
    SAL_LOG_INFO(getLog, "%s(): contrib %s not found", "RCS::RcsGroupChatImpl::getConferenceContact",
                 contributionId.c_str());
    return SIP::Uri();
  }
  const SIP::Uri contact = chat->getConferenceContact();
  SAL_LOG_INFO(getLog, "%s(): contrib %s has contact %s", "RCS::RcsGroupChatImpl::getConferenceContact",
               contributionId.c_str(), contact.getUriText().c_str());
  return contact;
}

void RcsGroupChatImpl::endAllChats() {
  for (const SAL::SmartPtr<MyGroupChat>& chat : copyChats()) chat->endChat();
}

// Rejoins the chats in memory after a registration, except those that were left and those marked
// DONT_RESTART. The list is complete before the first rejoin starts, and each chat in it begins
// with a fresh attempt count.
void RcsGroupChatImpl::rejoinExistingSessions() {
  static const char* kFn = "RCS::RcsGroupChatImpl::rejoinExistingSessions";
  std::vector<SAL::SmartPtr<MyGroupChat>> rejoin;
  for (const SAL::SmartPtr<MyGroupChat>& chat : copyChats()) {
    if (chat->isDeparted()) {
      SAL_LOG_DEBUG(getLog, "%s(): %s is marked departed, won't rejoin", kFn, chat->getContributionId().c_str());
    } else if (chat->getFlags() & DONT_RESTART) {
      SAL_LOG_DEBUG(getLog, "%s(): %s is marked DONT_RESTART, won't rejoin", kFn, chat->getContributionId().c_str());
    } else {
      chat->resetAttemptCounter();
      rejoin.push_back(chat);
    }
  }
  SAL_LOG_INFO(getLog, "%s(): Rejoining %d chats %s delay", kFn, int(rejoin.size()), "WITH");
  for (const SAL::SmartPtr<MyGroupChat>& chat : rejoin) chat->rejoinOnly();
}

// Releases chats from memory that are idle, disconnected or departed, and have nothing queued.
// Their rows in the store are not touched, so findExistingGroupChat() can load them again later.
void RcsGroupChatImpl::purgeInactiveSessions() {
  const int64_t cutoff = SAL::Time::currentTimeMs() - kIdleReleaseMs;
  std::vector<SAL::SmartPtr<MyGroupChat>> released;
  std::vector<SAL::SmartPtr<MyGroupChat>> all = copyChats();
  for (const SAL::SmartPtr<MyGroupChat>& chat : all) {
    const int32_t connectivity = chat->getConnectivity();
    // A chat still holding queued messages stays: they leave with its next
    // join after a registration, which only the chats in memory get.
    if (chat->getLastActivity() < cutoff && (connectivity == CHAT_DISCONNECTED || connectivity == CHAT_DEPARTED) &&
        chat->getQueuedCount() == 0)
      released.push_back(chat);
  }
  if (released.empty()) return;
  {
    // The lock covers just the removal. The released list still holds references, so the chats
    // outlive the erase and can be told to let go afterwards without the lock.
    SAL::MutexLock lock(m_mapLock);
    for (const SAL::SmartPtr<MyGroupChat>& chat : released) m_chats.erase(key(chat->getContributionId()));
  }
  SAL_LOG_WARN(getLog, "%s(): Release %d group chats from memory (not in use)",
               "RCS::RcsGroupChatImpl::purgeInactiveSessions", int(released.size()));
  for (const SAL::SmartPtr<MyGroupChat>& chat : released) chat->releaseFromMemory();
}

// Returns the chat in memory or, with load set, creates one from its stored row. The lock is not
// held while the database is read and the chat is set up, so two threads may load the same id at
// once; the second look at the map settles which object stays.
SAL::SmartPtr<MyGroupChat> RcsGroupChatImpl::findExistingGroupChat(const aString& contributionId, bool load) {
  {
    SAL::MutexLock lock(m_mapLock);
    auto it = m_chats.find(key(contributionId));
    if (it != m_chats.end()) return it->second;
  }
  if (!load || !m_store) return SAL::SmartPtr<MyGroupChat>();
  GroupChatRecord record;
  if (m_store->loadChat(contributionId, record) != 1) return SAL::SmartPtr<MyGroupChat>();
  SAL_LOG_DEBUG(getLog, "%s(): %d - flags=0x%x", "RCS::RcsGroupChatImpl::findExistingGroupChat",
                int(record.departed), record.flags);
  if (SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity()) {
    // Our own addresses are taken out of the stored list. The loop runs backwards because
    // removeAt() shifts what follows: removing index 1 of 3 moves the last entry to index 1, and
    // that entry has already been checked.
    for (int i = record.participants.size() - 1; i >= 0; --i)
      if (identity->getUri().matches(record.participants[i]) || identity->isAssociatedUri(record.participants[i]))
        record.participants.removeAt(i);
  }
  SAL::SmartPtr<MyGroupChat> chat = MyGroupChat::createInstance(record);
  // Done before the chat enters the map, so other threads do not see it half set up.
  chat->init(this);
  chat->setSignalWhenEstablished();
  SAL::MutexLock lock(m_mapLock);
  auto it = m_chats.find(key(contributionId));
  if (it != m_chats.end()) return it->second;  // loaded meanwhile by another thread
  m_chats[key(contributionId)] = chat;
  return chat;
}

void RcsGroupChatImpl::loadAllChatsFromDb(SAL::Array<aString>& out) {
  if (m_store) m_store->loadAllIds(out);
}

// Fills info from the stored row. Without a chat in memory there is no session, so connectivity is
// either departed or disconnected, and the participants are listed as disconnected.
bool RcsGroupChatImpl::loadGrChInfoFromDb(const aString& contributionId, GroupChatInfo& info) {
  if (!m_store) return false;
  GroupChatRecord record;
  if (m_store->loadChat(contributionId, record) != 1) return false;
  info.contributionId = record.contributionId;
  info.connectivity = record.departed ? CHAT_DEPARTED : CHAT_DISCONNECTED;
  info.displayName = record.displayName;
  info.subject = record.subject;
  // storeSession() writes connectivity and flags combined in one value; the mask keeps the group
  // chat flags and drops the other bits.
  info.flags = record.flags & kGroupChatOwnFlags;
  info.maxParticipants = m_maxGroupSize;
  info.participants.removeAll();
  for (const SIP::Uri& uri : record.participants) {
    GroupParticipant participant;
    participant.uri = uri;
    participant.state = CHAT_DISCONNECTED;
    info.participants.add(participant);
  }
  SAL_LOG_DEBUG(getLog, "%s(): flags=0x%x", "RCS::RcsGroupChatImpl::loadGrChInfoFromDb", record.flags);
  return true;
}

// Puts messages left from an earlier run back into the queues of their chats, loading those chats
// as needed. Rows whose chat cannot be found, whose format is neither 1 nor 2 or whose body does
// not parse are passed over.
void RcsGroupChatImpl::prequeueStoredMessages() {
  if (!m_store) return;
  std::vector<GroupChatStore::MessageRow> rows;
  m_store->loadMessages(rows);
  for (const GroupChatStore::MessageRow& row : rows) {
    SAL::SmartPtr<MyGroupChat> chat = findExistingGroupChat(row.contributionId, true);
    if (!chat) continue;
    if (row.format == 1) {
      SIP::SimpleMessage message;
      if (message.parse("", 0, row.body.c_str(), row.body.getLength(), false)) chat->addToQueue(message, row.messageId);
    } else if (row.format == 2) {
      SIP::CPIMMessage cpim;
      if (cpim.parse(row.body)) chat->addToQueue(cpim, row.messageId);
    }
  }
}

// Makes the chat the one in memory for its id and writes its row to the store. It may be called
// again for the same chat, which then replaces nothing and just has its row written anew. Without
// a store the map is still updated.
void RcsGroupChatImpl::storeSession(MyGroupChat* chat) {
  if (!chat) return;
  SAL::SmartPtr<MyGroupChat> replaced;
  {
    SAL::MutexLock lock(m_mapLock);
    // Indexing creates an empty slot for a new id. The slot is a reference into the map and so is
    // used just while the lock is held; an old chat is moved to replaced and ended after the lock
    // is released.
    SAL::SmartPtr<MyGroupChat>& slot = m_chats[key(chat->getContributionId())];
    if (slot && slot.get() != chat) replaced = slot;
    slot = chat;
  }
  if (replaced) {
    // A new chat under the id of one in memory takes its place: the old one
    // ends its session and lets go of its timers and services, or nobody
    // would ever end them.
    SAL_LOG_INFO(getLog, "%s(): A new chat replaces contrib %s in memory - ending the old one",
                 "RCS::RcsGroupChatImpl::storeSession", chat->getContributionId().c_str());
    replaced->endChat();
    replaced->dropReferences();
  }
  if (!m_store) return;
  GroupChatInfo info;
  chat->fillChatInfo(info);
  GroupChatStore::ChatRow row;
  row.contributionId = info.contributionId;
  for (int i = 0; i < info.participants.size(); ++i) {
    // Participants are joined into one text with a bar between them, so two of them are stored as
    // "A|B" and a single one as "A".
    if (i > 0) row.participants += "|";
    row.participants += info.participants[i].uri.getAddress(true);
  }
  // Both share one column, which works as long as the connectivity values and the flags use
  // different bits.
  row.userStatus = uint32_t(info.connectivity) | info.flags;
  row.subject = info.subject;
  row.displayName = info.displayName;
  row.lastActivity = SAL::Time::currentTimeMs();
  const SIP::Uri contact = chat->getConferenceContact();
  // A contact without a host cannot be called, so an empty text is stored instead.
  row.contact = contact.getHost().isEmpty() ? aString() : contact.getUriText();
  m_store->writeChat(row, true);
}

// ------------------------------------------------------------------ handlers

void RcsGroupChatImpl::reject(SIP::MediaDialog* dialog, int32_t code) { dialog->rejectPendingChange(code, nullptr); }

// Decides what happens to an incoming dialog. False means it is not a group chat and is not
// handled here; true means it was dealt with, and that includes rejection. The order matters: the
// blocklist and the service flag come before the lookup, so they also stop new invites for chats
// that already exist.
bool RcsGroupChatImpl::onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) {
  static const char* kFn = "RCS::RcsGroupChatImpl::onDialogStart";
  SAL_LOG_DEBUG(getLog, "%s()", kFn);
  auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
  if (!msrp) {
    SAL_LOG_DEBUG(getLog, "%s() Not an MSRP dialog", kFn);
    return false;
  }
  if (!msrp->getMSRPSession("MSRPChatSession") || !msrp->isGroupCall()) {
    SAL_LOG_WARN(getLog, "%s(): Not an MSRP group chat", kFn);
    return false;
  }
  SIP::Uri initiator;
  aString subject;
  msrp->getInviteOrigin(initiator, subject);
  SAL_LOG_INFO(getLog, "%s(): Got subject '%s' from INVITE", kFn, subject.c_str());
  SAL::SmartPtr<SIP::SIPClient> client = getClient();
  if (client) initiator = client->formatUri(initiator);
  SAL_LOG_INFO(getLog, "%s(): Checking URI %s against the blocklist", kFn, initiator.getUriText().c_str());
  SAL::SmartPtr<BlockedList> blocked = getBlockedList();
  if (blocked && blocked->isBlocked(initiator)) {
    SAL_LOG_INFO(getLog, "%s(): Initiator is in the blocklist - rejecting the dialog", kFn);
    // 603 is the SIP answer for a declined call, while 486, used below for a disabled service or a
    // missing listener, means busy.
    reject(dialog, 603);
    return true;
  }
  if (m_flags & GRCH_SERVICE_DISABLED) {
    SAL_LOG_INFO(getLog, "%s(): Service is disabled - rejecting the dialog", kFn);
    reject(dialog, 486);
    return true;
  }
  aString contribution;
  // The id is assigned inside the condition, so a missing request, a missing header and an empty
  // header all end in the same rejection.
  if (!request || !request->hasHeader("Contribution-ID") ||
      (contribution = request->getHeader("Contribution-ID", 0)).isEmpty()) {
    SAL_LOG_WARN(getLog, "%s(): Incoming group chat invite with no contribution-id", kFn);
    reject(dialog, 603);
    return true;
  }
  // Loads from the store as well, so an invite to a chat long out of memory continues that chat
  // instead of starting a second one under its id. This comes before the listener check, so
  // existing chats take the new dialog even with no listener set.
  if (SAL::SmartPtr<MyGroupChat> chat = findExistingGroupChat(contribution, true)) {
    SAL_LOG_INFO(getLog, "%s(): Received a new invite for an existing contribution-id - will use the new dialog", kFn);
    chat->replaceDialog(msrp);
    purgeInactiveSessions();
    return true;
  }
  SAL::SmartPtr<GroupChatListener> l = getListener();
  if (!l) {
    SAL_LOG_INFO(getLog, "%s(): GroupChatManager does not have a handler - rejecting the dialog", kFn);
    reject(dialog, 486);
    purgeInactiveSessions();
    return true;
  }
  SAL::SmartPtr<MyGroupChat> chat = MyGroupChat::createFromMediaDialog(msrp, client.get());
  if (!chat) {
    reject(dialog, 603);
    return true;
  }
  chat->init(this);
  storeSession(chat.get());
  // Without auto-accept the listener is told of a pending invite, to be answered through
  // acceptGroupChat() or rejectGroupChat(). With it the session is activated at once and
  // onNewGroupChat() is not called from here.
  if (!(m_flags & GRCH_AUTO_ACCEPT)) {
    SAL::Array<SIP::Uri> list;
    invitees(dialog, list);
    l->onNewGroupChat(contribution, initiator, list, CHAT_INCOMING_PENDING);
  } else {
    chat->activateSession(true);
  }
  purgeInactiveSessions();
  return true;
}

void RcsGroupChatImpl::onClientStateChange(int32_t oldState, int32_t newState) {
  static const char* kFn = "RCS::RcsGroupChatImpl::onClientStateChange";
  SAL_LOG_INFO(getLog, "%s(): %d => %d", kFn, int(oldState), int(newState));
  // Only the step into the registered state counts. A change between two other states, or a
  // repeated report of being registered, starts no rejoin.
  if (newState != kClientRegistered || oldState == kClientRegistered) return;
  const int32_t delay = ConfigurationStore::getInt("RCS.GroupChat.RejoinDelay", 0);
  // Zero, the default, and negative values rejoin at once; a value of 500 waits half a second on
  // the timer.
  if (delay < 1) {
    rejoinExistingSessions();
    return;
  }
  SAL_LOG_DEBUG(getLog, "%s(): Delaying group chat rejoin by %d ms", kFn, int(delay));
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_refsLock);
    timers = m_timers;
  }
  // A timer that is already running is left alone, so registering again during the delay neither
  // postpones the rejoin nor adds a second one. After quit() there is no timer manager and nothing
  // is scheduled.
  if (timers && !m_rejoinTimer.isArmed()) timers->setTimer(uint32_t(delay), this, nullptr, m_rejoinTimer);
}

void RcsGroupChatImpl::onTimer(uint64_t, void*, const aString& timerName) {
  // Other timer names are ignored. The chats to rejoin are chosen now, when the timer fires, so
  // one that was left during the delay is not rejoined.
  if (m_rejoinTimer == timerName) rejoinExistingSessions();
}

}  // namespace RCS
