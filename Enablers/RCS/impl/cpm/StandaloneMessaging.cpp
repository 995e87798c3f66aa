// CPM standalone messaging in pager mode: the CPIM it writes and reads,
// received messages and file parts, and both directions of dispositions.
#include "Enablers/RCS/impl/cpm/StandaloneMessaging.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Platform/DataRoot.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/Method.h"
#include "SIP/Types/Multipart.h"

// Sends one-to-one messages wrapped in CPIM, as a single SIP MESSAGE when small or over an MSRP
// dialog when large, and takes in both kinds. Either receiving path ends in processIncomingCpim,
// which sorts the content into notifications, file parts and text for the listener. Maps tie a
// Call-ID or a session's address to the id the caller was given, so later responses, timeouts and
// notifications can be reported under it. m_lock guards those maps, m_refsLock the references that
// quit drops, and neither is taken while the other is held. Ids and recipients are recorded before
// sending, since replies may come on another thread.
SAL_LOG_CHANNEL(getCpmLog, "rcs.cpmstandalone")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

constexpr const char* kPagerTag = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg\"";

bool configOn(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue) != 0; }
// Takes the length from the string rather than from a terminator, so a body or header with a zero
// byte in it is copied whole.
std::string text(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
bool isType(const SIP::SimpleMessage& message, const char* type) {
  return message.getContentType().getType().compareNoCase(type) == 0;
}
// Both directions use this one value: sendPagerMode and setReceivedMessageDisposition write it
// into Accept-Contact, and onTransactionStart looks for it in what arrives. Changing the setting
// therefore changes what is accepted as well as what is sent.
aString pagerTag() { return ConfigurationStore::getString("RCS.Chat.PagerMode.AcceptContact", kPagerTag); }

}  // namespace

CpmStandaloneMessagingImpl::CpmStandaloneMessagingImpl(SAL::SmartPtr<CpmStandaloneMessagingImpl>& out,
                                                       SIP::SIPClient* client, SIP::MSRPDialogManager* msrpManager,
                                                       SIP::SIPStack* stack)
    : m_msrpManager(msrpManager) {
  // The caller's pointer takes its reference before the object registers itself as a handler
  // below, so references taken and dropped during registration cannot bring the count to zero
  // inside the constructor.
  out = this;
  SAL::SmartPtr<SIP::TransactionManager> transactions;
  {
    SAL::MutexLock lock(m_refsLock);
    m_client = client;
    // A client, when given, decides the stack, and the stack argument is then ignored. The
    // argument counts only when there is no client.
    m_stack = client ? client->getStack() : SAL::SmartPtr<SIP::SIPStack>(stack);
    if (m_stack) m_transactions = m_stack->getTransactionManager();
    transactions = m_transactions;
    if (!client && !stack) SAL_LOG_ERROR(getCpmLog, "%s(): Client is null", "CpmStandaloneMessagingImpl");
    if (!m_stack) SAL_LOG_ERROR(getCpmLog, "%s(): Stack is null", "CpmStandaloneMessagingImpl");
    else if (!m_transactions) SAL_LOG_ERROR(getCpmLog, "%s(): Txn mgr is null", "CpmStandaloneMessagingImpl");
  }
  // Registered through the local copy once m_refsLock is free, because the handler methods take
  // that lock themselves.
  if (transactions) transactions->addTransactionHandler(this, false);
  SIP::IMDN::createInstance(m_imdn);
  if (m_msrpManager) {
    // The large-mode session of an incoming offer is made by its factory.
    m_msrpManager->registerSessionFactory(&SIP::CpmLargeSession::createLargeSessionForOffer);
    m_msrpManager->registerFeatureTag(
        "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.largemsg\"", SIP::Method::INVITE);
    m_msrpManager->addHandler(this, false);
  }
}

void CpmStandaloneMessagingImpl::create(SAL::SmartPtr<CpmStandaloneMessagingImpl>& out, SIP::SIPClient* client,
                                        SIP::MSRPDialogManager* msrpManager, SIP::SIPStack* stack) {
  out.clear();
  SAL::SmartPtr<CpmStandaloneMessagingImpl> made;
  CpmStandaloneMessagingImpl* raw = new CpmStandaloneMessagingImpl(made, client, msrpManager, stack);
  // Gives up the reference the object was created with. From here made is what keeps it alive,
  // until out shares it on the next line.
  raw->release();
  out = made;
}

// The handlers are removed by quit; the last reference can only go after it.
CpmStandaloneMessagingImpl::~CpmStandaloneMessagingImpl() = default;

// Runs its work once; a second call returns at the m_quit test. The references are moved out under
// the lock, so a send or an incoming request that starts afterwards finds no stack and stops
// early. The transaction manager is called after the lock is released, since callbacks such as
// onTransactionTimeout reach listener(), which takes the same lock. The owner must call this
// before dropping its last reference.
void CpmStandaloneMessagingImpl::quit() {
  SAL::SmartPtr<SIP::TransactionManager> transactions;
  SAL::SmartPtr<MessageStoreHandler> store;
  {
    SAL::MutexLock lock(m_refsLock);
    if (m_quit) return;
    m_quit = true;
    transactions.swap(m_transactions);
    store.swap(m_imapHandler);
    m_client.clear();
    m_stack.clear();
    m_listener.clear();
  }
  if (transactions) {
    transactions->removeTransactionHandler(this);
    transactions->cancelAll(this);
  }
  if (m_msrpManager) m_msrpManager->removeHandler(this);
}

void CpmStandaloneMessagingImpl::setListener(ChatListener* listener) {
  SAL::MutexLock lock(m_refsLock);
  m_listener = listener;
}

// Hands out a counted reference instead of a bare pointer, so the listener stays alive through a
// callback even if setListener or quit replaces it meanwhile. Callers must test the result for
// null, which is what they get after quit.
SAL::SmartPtr<ChatListener> CpmStandaloneMessagingImpl::listener() {
  SAL::MutexLock lock(m_refsLock);
  return m_listener;
}

// Prefers the client's identity and falls back to the stack's default one, then asks for the
// address form that suits the remote's scheme. With no identity the result is an empty Uri, which
// createCpim detects with isValid.
SIP::Uri CpmStandaloneMessagingImpl::localUriFor(const SIP::Uri& remote) {
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  {
    SAL::MutexLock lock(m_refsLock);
    if (m_client) identity = m_client->getIdentity();
    if (!identity && m_stack) identity = m_stack->getDefaultIdentity();
  }
  return identity ? identity->getUriForScheme(remote) : SIP::Uri();
}

// Derived from the two addresses alone, so each message from one local address to one remote gets
// the same id without any stored state. The order counts: swapping local and remote gives a
// different digest.
aString CpmStandaloneMessagingImpl::conversationId(const SIP::Uri& local, const SIP::Uri& remote) {
  aString digest;
  SAL::MD5::hexDigest(local.getUriText() + remote.getUriText(), digest);
  return digest;
}

// ------------------------------------------------------------ sending

aString CpmStandaloneMessagingImpl::sendMessage(aString& messageId, const SIP::Uri& remote,
                                                const SIP::SimpleMessage& message, uint32_t* requested,
                                                uint32_t* disposition, const char* requestedId) {
  (void)disposition, (void)requestedId;
  // Multipart content goes by large mode whatever its size; the limit below is only consulted for
  // other types.
  if (isType(message, "multipart/mixed")) {
    SAL_LOG_INFO(getCpmLog, "%s(): Sending multipart as large mode", "sendMessage");
    return sendLargeMode(messageId, remote, message, requested);
  }
  aString whole;
  message.toString(whole);
  const int32_t max = ConfigurationStore::getInt("RCS.CPM.MaxPagerMode", kDefaultMaxPagerMode);
  // The size measured is the content with its headers, before the CPIM wrapper is added. Only a
  // larger size switches mode: with a limit of 1300, 1300 characters still go as pager and 1301 go
  // as large. The unsigned comparison turns a negative setting into a huge limit, so -1 keeps
  // everything but multipart in pager mode.
  if (uint32_t(whole.getLength()) > uint32_t(max)) return sendLargeMode(messageId, remote, message, requested);
  return sendPagerMode(messageId, remote, message, requested);
}

// Fills cpim with the addresses, the notification request and the content, for both sending modes.
// messageId is emptied first and is set only when RCS.IMDN.CPM is on, so an empty result can mean
// either that there is no local identity or that notifications are off.
aString CpmStandaloneMessagingImpl::createCpim(aString& messageId, SIP::CPIMMessage& cpim, const SIP::Uri& remote,
                                               const SIP::SimpleMessage& content, uint32_t* requested) {
  messageId.empty();
  const SIP::Uri local = localUriFor(remote);
  if (!local.isValid()) {
    SAL_LOG_ERROR(getCpmLog, "%s(): No identity", "createCpim");
    return aString();
  }
  cpim.setHeader("From", local.getNameAddrText());
  cpim.setHeader("To", remote.getNameAddrText());
  if (configOn("RCS.IMDN.CPM", 0)) {
    // NotifyAll is looked at first and hides NotifyProcessing: 15 with the former, 14 with only
    // the latter, 10 with neither. The same value is handed back through requested, so the caller
    // knows what was asked for; with RCS.IMDN.CPM off, requested is left untouched.
    const uint32_t bits =
        configOn("RCS.Chat.NotifyAll", 0) ? 15 : configOn("RCS.Chat.NotifyProcessing", 0) ? 14 : 10;
    SIP::IMDN::addToCPIMMessage(cpim, messageId, SIP::ImdnRequestFlags(bits));
    if (requested) *requested = bits;
  }
  // Chooses between two layouts. With separate headers the content's own headers travel inside the
  // CPIM body as a nested entity; otherwise its type becomes a CPIM header and only the decoded
  // body follows. processIncomingCpim tells them apart by whether the outer message has a
  // Content-Type, so a change here must be matched there.
  if (configOn("RCS.Chat.CPIM.SeparateHeaders", 1)) {
    aString whole;
    content.toString(whole);
    // The default type is put in front of the serialized text, not set on content, which is const
    // and belongs to the caller.
    if (!content.hasHeader("Content-Type")) whole = aString("Content-Type: text/plain;charset=utf-8\r\n") + whole;
    cpim.setBody(whole, false);
  } else {
    cpim.setHeader("Content-Type", content.hasHeader("Content-Type") ? content.getHeader("Content-Type")
                                                                      : aString("text/plain;charset=utf-8"));
    cpim.setBody(content.getDecodedBody(), true);
  }
  return messageId;
}

// Builds the request, records what later callbacks need, and only then sends. The id returned is
// the IMDN message id when RCS.IMDN.CPM is on and the request's Call-ID otherwise. Both the return
// value and messageId are empty when nothing was sent.
aString CpmStandaloneMessagingImpl::sendPagerMode(aString& messageId, const SIP::Uri& remote,
                                                  const SIP::SimpleMessage& content, uint32_t* requested) {
  // Local references keep the stack and the transaction manager alive through the whole send, even
  // if quit clears the members in between.
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::TransactionManager> transactions;
  {
    SAL::MutexLock lock(m_refsLock);
    stack = m_stack;
    transactions = m_transactions;
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack ? stack->getDefaultIdentity() : nullptr;
  if (!stack || !transactions || !identity) {
    SAL_LOG_ERROR(getCpmLog, "%s(): Txn Mgr, stack, or identity missing", "sendPagerMode");
    messageId.empty();
    return aString();
  }
  SIP::CPIMMessage cpim;
  aString id;
  createCpim(id, cpim, remote, content, requested);
  const SIP::Uri local = localUriFor(remote);
  SIP::MessagePtr request =
      stack->createRequest(identity, local, SIP::Method::MESSAGE, ++m_cseq, remote, nullptr, nullptr, nullptr);
  if (!request) {
    messageId.empty();
    return aString();
  }
  aString body;
  cpim.toString(body);
  request->setHeader("Content-Type", "message/cpim");
  request->setBody(body, true);
  const aString callId = request->getHeader("Call-ID");
  if (configOn("RCS.IMDN.CPM", 0)) {
    SAL_LOG_INFO(getCpmLog, "%s(): -- SENT MESSAGE [%-10.10s] imdn.Message-ID %s", "sendPagerMode",
                 content.getDecodedBody().c_str(), id.c_str());
    SAL::MutexLock lock(m_lock);
    // A response or a timeout identifies the message only by Call-ID, while the caller knows it by
    // the IMDN id. This entry lets mapCallIdToToMsgId translate back, and it must exist before the
    // send below because the answer may come at once.
    m_callIds[text(callId)] = text(id);
    SAL_LOG_DEBUG(getCpmLog, "%s(): Saving mapping for call-id '%s' to message id '%s'", "sendPagerMode",
                  callId.c_str(), id.c_str());
  } else {
    // No mapping is needed here: mapCallIdToToMsgId returns an unknown Call-ID unchanged, so the
    // later code works the same with notifications on or off.
    id = callId;
  }
  // The conversation id stays the same for this pair of addresses, while the contribution id on
  // the next line is fresh for each message. reportStored reads the conversation id back from this
  // request when the response lacks one.
  request->setHeader("Conversation-ID", conversationId(local, remote));
  request->setHeader("Contribution-ID", randomMessageId());
  request->setHeader("Accept-Contact", aString("*;") + pagerTag() + ";explicit;require");
  // Must come before the send, so that a notification arriving right away already has a recipient
  // to be compared with in applyNotification.
  recordRecipient(id, remote);
  transactions->send(request, this, nullptr);
  messageId = id;
  return id;
}

// Opens an MSRP dialog with the CPIM text as its only payload. The id given to the caller is the
// random session id, not the IMDN id inside the CPIM. It is returned as soon as the offer is out;
// the outcome comes later through onDialogFinalResponse and onDialogEnded. Each early return
// leaves messageId empty.
aString CpmStandaloneMessagingImpl::sendLargeMode(aString& messageId, const SIP::Uri& remote,
                                                  const SIP::SimpleMessage& content, uint32_t* requested) {
  messageId.empty();
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    stack = m_stack;
  }
  if (!stack || !stack->getDefaultIdentity() || !m_msrpManager) return aString();
  const SIP::Uri local = localUriFor(remote);
  const aString conversation = conversationId(local, remote);
  const aString contribution = randomMessageId();
  SIP::CPIMMessage cpim;
  aString imdnId;
  createCpim(imdnId, cpim, remote, content, requested);
  // This local hides the helper function text() for the rest of the method, which is why the id
  // below is converted with std::string directly.
  aString text;
  cpim.toString(text);
  SAL::SmartPtr<SIP::MediaDialog> made;
  m_msrpManager->createDialog(made, remote, false);
  SAL::SmartPtr<SIP::MSRPMediaDialog> dialog(dynamic_cast<SIP::MSRPMediaDialog*>(made.get()));
  if (!dialog) return aString();
  // Sixteen random characters from the hexadecimal alphabet and one place for the terminator,
  // which is written by hand below.
  char idBuffer[17];
  SAL::randomString(idBuffer, 16, SAL::kLowerHexAlphabet, 16);
  idBuffer[16] = 0;
  const aString sessionId(idBuffer);
  SAL::SmartPtr<SIP::CpmLargeSession> session;
  SIP::CpmLargeSession::create(session, dialog.get(), dialog->getMediaCount(), text, sessionId);
  if (!session) return aString();
  {
    SAL::MutexLock lock(m_lock);
    // The key is the address of the MSRPMediaSession part. A pointer to a derived class may hold a
    // different address for the same object, so each insert, find and erase on this map must
    // convert to that base before going to void.
    m_sessionIds[static_cast<const void*>(static_cast<SIP::MSRPMediaSession*>(session.get()))] = std::string(idBuffer);
  }
  recordRecipient(sessionId, remote);
  // Both ids are recorded, since a notification may name the IMDN id while the caller holds the
  // session id. With notifications off imdnId is empty and recordRecipient ignores it.
  recordRecipient(imdnId, remote);
  // From here to sendOffer the order matters: handler, listeners, extra headers and media must all
  // be in place first, because the INVITE is built from them and callbacks can start once it is
  // sent.
  session->setMSRPHandler(this);
  dialog->setListener(this);
  dialog->addExtraHeader("Conversation-ID", conversation.c_str());
  dialog->addExtraHeader("Contribution-ID", contribution.c_str());
  session->setFinalResponseListener(this);
  dialog->addMediaSession(SIP::MediaSessionPtr(session.get()));
  dialog->sendOffer();
  SAL_LOG_INFO(getCpmLog, "%s(): Returning session id %s", "sendLargeMode", sessionId.c_str());
  messageId = sessionId;
  return sessionId;
}

// Gives an empty string for a session that was never entered or has already been erased, and
// onDialogEnded relies on that to fall back to the Call-ID.
aString CpmStandaloneMessagingImpl::sessionIdOf(SIP::MSRPMediaSession* session) {
  SAL::MutexLock lock(m_lock);
  auto it = m_sessionIds.find(static_cast<const void*>(session));
  return it == m_sessionIds.end() ? aString() : aString(it->second.c_str());
}

// Takes an incoming large-mode dialog and accepts it at once. Each Accept-Contact value is
// searched, unlike onTransactionStart, which reads only the first, and both sides are lowered so
// that case does not matter. Returns true only when a session was found and accepted; false means
// the dialog was left alone.
bool CpmStandaloneMessagingImpl::onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) {
  if (!dialog || !request) return false;
  std::string tag = text(ConfigurationStore::getString(
      "RCS.Chat.LargeMode.AcceptContact",
      "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.largemsg\""));
  for (char& c : tag) c = char(tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < request->getHeaderCount("Accept-Contact"); ++i) {
    std::string value = text(request->getHeader("Accept-Contact", i));
    for (char& c : value) c = char(tolower(static_cast<unsigned char>(c)));
    if (value.find(tag) == std::string::npos) continue;
    SIP::MediaSessionPtr media = dialog->getMediaSession("msrp");
    SAL_LOG_INFO(getCpmLog, "%s(): Found large mode accept contact", "onDialogStart");
    auto* session = dynamic_cast<SIP::MSRPMediaSession*>(media.get());
    if (!session) {
      SAL_LOG_ERROR(getCpmLog, "%s(): No MSRP media", "onDialogStart");
      continue;
    }
    {
      // An incoming session's message id is the INVITE's Call-ID.
      SAL::MutexLock lock(m_lock);
      m_sessionIds[static_cast<const void*>(session)] = text(request->getHeader("Call-ID"));
    }
    // Handler and listener are set before the dialog is accepted, so neither the first chunk nor
    // an early end of the dialog can go unnoticed.
    session->setMSRPHandler(this);
    dialog->setListener(this);
    dialog->acceptPendingChange();
    return true;
  }
  return false;
}

void CpmStandaloneMessagingImpl::onMSRPReceiveProgress(SIP::MSRPMediaSession* session, const aString& messageId,
                                                       uint64_t received, uint64_t total) {
  (void)messageId;
  // This object is also registered with the MSRP manager, so sessions of other kinds are filtered
  // out by class name.
  if (!session || !(session->getSessionClassName() == "CpmLargeSession")) return;
  SAL::SmartPtr<ChatListener> l = listener();
  if (!l) return;
  SIP::SimpleMessage descriptor;
  // Zero bytes received marks the start and is tested before the total, so the start is told even
  // when the size is zero. Later calls give a whole percentage, rounded down: 512 of 2048 is 25,
  // and 1023 of 2048 is 49.
  if (received == 0) {
    l->onLargeModeStarted(session->getRemoteUri(), sessionIdOf(session), descriptor, true);
  } else if (total == 0) {
    SAL_LOG_ERROR(getCpmLog, "Total bytes = 0, cannot trigger progress event");
  } else {
    l->onLargeModeProgress(session->getRemoteUri(), sessionIdOf(session), int32_t(received * 100 / total), true);
  }
}

// Hands the joined message to the same parser that pager mode uses. The type is given as a
// constant because these sessions carry only CPIM, so the contentType argument is not consulted.
// The session id is the INVITE's Call-ID that onDialogStart stored, and it becomes the file id of
// any saved parts.
void CpmStandaloneMessagingImpl::onMSRPReceiveComplete(SIP::MSRPMediaSession* session, const aString& messageId,
                                                       const aString& contentType, const aString& fileName,
                                                       const aString& path) {
  (void)messageId, (void)contentType, (void)fileName, (void)path;
  auto* large = dynamic_cast<SIP::CpmLargeSession*>(session);
  if (!large) return;
  SAL::SmartPtr<SIP::MediaDialog> dialog = session->getMediaDialog();
  const aString callId = dialog ? dialog->getCallID() : aString();
  SIP::Uri sender = session->getRemoteUri();
  sender.parse(sender.getAddress(true));
  processIncomingCpim(sender, sessionIdOf(session), aString("message/cpim"), large->getReceivedMessage(), callId);
}

// Closes the bookkeeping of a large-mode session and reports what is still untold: a stored
// message and a failure. Only the dialog's first media is looked at, as sendLargeMode adds just
// one.
void CpmStandaloneMessagingImpl::onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code,
                                               SIP::MessagePtr& message) {
  if (!dialog) return;
  SIP::MediaSessionPtr first = dialog->getMedia(0);
  auto* large = dynamic_cast<SIP::CpmLargeSession*>(first.get());
  if (!large) {
    SAL_LOG_WARN(getCpmLog, "%s(): Not a CPM large session", "onDialogEnded");
    return;
  }
  bool told;
  {
    SAL::MutexLock lock(m_lock);
    // Erasing both asks and clears: a non-zero count means onDialogFinalResponse has already
    // reported the stored id, so it is not reported again below.
    told = m_storedTold.erase(static_cast<const void*>(static_cast<SIP::MSRPMediaSession*>(large))) != 0;
  }
  // This reason is a cancel from the far end. The listener is told nothing; the message store is
  // asked to synchronize instead, if one is set.
  if (endReason == 2) {
    {
      SAL::MutexLock lock(m_lock);
      m_sessionIds.erase(static_cast<const void*>(static_cast<SIP::MSRPMediaSession*>(large)));
    }
    SAL::SmartPtr<MessageStoreHandler> store;
    {
      SAL::MutexLock lock(m_refsLock);
      store = m_imapHandler;
    }
    if (store) {
      SAL_LOG_INFO(getCpmLog, "%s(): Triggering IMAP sync due to remote CANCEL", "onDialogEnded");
      store->synchronize();
    } else {
      SAL_LOG_WARN(getCpmLog, "%s(): No message store client", "onDialogEnded");
    }
    return;
  }
  SAL::SmartPtr<ChatListener> l = listener();
  if (!l) {
    SAL_LOG_ERROR(getCpmLog, "No handler");
    return;
  }
  aString id = sessionIdOf(large);
  if (id.isEmpty() && message) {
    SAL_LOG_DEBUG(getCpmLog, "%s(): Using call-id", "onDialogEnded");
    id = message->getHeader("Call-ID");
  }
  SIP::Uri remote = dialog->getRemoteUri();
  remote.parse(remote.getAddress(true));
  const aString uidHeader = ConfigurationStore::getString("RCS.MessageUidHeader", "Message-Uid");
  // The initial request is passed along because it carries the Conversation-ID that sendLargeMode
  // added, which reportStored needs when the final message has none.
  if (!told && message && message->hasHeader(uidHeader)) {
    const SIP::DialogPtr sip = dialog->getDialog();
    reportStored(remote, id, message, sip ? sip->getInitialRequest() : SIP::MessagePtr());
  }
  // The listener gets two calls for one failure, the general disposition first and the large-mode
  // one second. Codes below 400 add no report of their own.
  if (code >= 400) {
    SAL_LOG_ERROR(getCpmLog, "%s(): Session ended with error %d; triggering disposition Delivery_Failed for message %s",
                  "onDialogEnded", int(code), id.c_str());
    l->onDispositionNotification(remote, id, Delivery_Failed);
    SAL_LOG_ERROR(getCpmLog, "%s(): Also triggering onLargeModeFailed", "onDialogEnded");
    l->onLargeModeFailed(remote, id, code, dialog->isIncoming());
  }
  // Erased last, because the reports above look up the id by this key. It has to go, though: a
  // later session could be allocated at the same address and would inherit the old id.
  SAL::MutexLock lock(m_lock);
  m_sessionIds.erase(static_cast<const void*>(static_cast<SIP::MSRPMediaSession*>(large)));
}

// Reports the stored id as soon as the INVITE is answered instead of waiting for the dialog to
// end. The id comes from the m_sessionIds map and not from the sessionId argument. Responses
// without the uid header or a Call-ID are ignored.
void CpmStandaloneMessagingImpl::onDialogFinalResponse(SIP::MSRPMediaSession* session, const aString& sessionId,
                                                       const SIP::MessagePtr& response) {
  (void)sessionId;
  const aString uidHeader = ConfigurationStore::getString("RCS.MessageUidHeader", "Message-Uid");
  if (!session || !response || !response->hasHeader(uidHeader) || !response->hasHeader("Call-ID")) return;
  SIP::Uri remote = session->getRemoteUri();
  remote.parse(remote.getAddress(true));
  {
    SAL::MutexLock lock(m_lock);
    // Marked before the report, so that if the dialog ends meanwhile onDialogEnded already sees it
    // and does not tell the listener twice.
    m_storedTold.insert(static_cast<const void*>(session));
  }
  SAL::SmartPtr<SIP::MediaDialog> dialog = session->getMediaDialog();
  const SIP::DialogPtr sip = dialog ? dialog->getDialog() : SIP::DialogPtr();
  reportStored(remote, sessionIdOf(session), response, sip ? sip->getInitialRequest() : SIP::MessagePtr());
}

// ------------------------------------------------------------ receiving

void CpmStandaloneMessagingImpl::answer(const SIP::MessagePtr& request, int status) {
  // Works on local references, so an answer under way survives quit. One asked for after quit is
  // silently not sent.
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::TransactionManager> transactions;
  {
    SAL::MutexLock lock(m_refsLock);
    stack = m_stack;
    transactions = m_transactions;
  }
  if (!stack || !transactions) return;
  SIP::MessagePtr response = stack->createResponse(request, status, nullptr);
  if (response) transactions->send(response, nullptr, nullptr);
}

// Returns false for a request that is not a pager-mode message, leaving it unanswered here. Once
// the tag matches, the request is taken and answered in each case: 400 if the CPIM cannot be read,
// 200 otherwise. The answer follows the processing, so the listener has seen the message before
// the sender gets its 200.
bool CpmStandaloneMessagingImpl::onTransactionStart(SIP::MessagePtr& request,
                                                    SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)transaction;
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    if (!m_stack || !m_transactions) {
      SAL_LOG_ERROR(getCpmLog, "%s(): Stack or Txn Mgr is not set", "onTransactionStart");
      return false;
    }
    client = m_client;
  }
  if (!request || request->getMethod().getCode() != SIP::Method::MESSAGE) return false;
  if (!request->hasHeader("Accept-Contact")) {
    SAL_LOG_INFO(getCpmLog, "%s(): No accept-contact", "onTransactionStart");
    return false;
  }
  // Only the first Accept-Contact value is considered. It and the configured tag are lowered
  // before the search, and the tag may stand anywhere in the value, since other parameters
  // surround it.
  std::string first = text(request->getHeader("Accept-Contact"));
  std::string tag = text(pagerTag());
  for (char& c : first) c = char(tolower(static_cast<unsigned char>(c)));
  for (char& c : tag) c = char(tolower(static_cast<unsigned char>(c)));
  if (first.find(tag) == std::string::npos) {
    SAL_LOG_INFO(getCpmLog, "%s(): Wrong accept-contact", "onTransactionStart");
    return false;
  }
  // The sender is the asserted identity; the From only when there is none.
  SAL::Array<SIP::Uri> asserted;
  for (int i = 0; i < request->getHeaderCount("P-Asserted-Identity"); ++i) {
    SIP::Uri uri;
    if (uri.parseAddress(request->getHeader("P-Asserted-Identity", i)) && uri.isValid()) asserted.add(uri);
  }
  SIP::Uri sender;
  if (!asserted.isEmpty()) {
    // The client picks and formats among the asserted addresses. If it returns none, the first
    // valid asserted one is used as it came.
    SAL::Array<SIP::Uri> picked = client ? client->formatUris(asserted) : asserted;
    sender = picked.isEmpty() ? asserted[0] : picked[0];
  } else {
    sender.parseAddress(request->getHeader("From"));
  }
  sender.parse(sender.getAddress(true));  // without parameters
  SAL_LOG_DEBUG(getCpmLog, "%s(%s)", "onTransactionStart", sender.getAddress(true).c_str());
  const aString callId = request->getHeader("Call-ID");
  // Pager mode has no separate file id, so the Call-ID serves both as file id and as the fallback
  // message id.
  if (!processIncomingCpim(sender, callId, request->getHeader("Content-Type"), request->getDecodedBody(), callId)) {
    SAL_LOG_ERROR(getCpmLog, "%s(): Failed to process incoming CPIM", "onTransactionStart");
    answer(request, 400);
    return true;
  }
  const aString uidHeader = ConfigurationStore::getString("RCS.MessageUidHeader", "Message-Uid");
  if (listener() && request->hasHeader(uidHeader)) reportStored(sender, mapCallIdToToMsgId(callId, true), request);
  answer(request, 200);
  return true;
}

// Common end of both receiving paths. False means the body was not readable CPIM; anything
// understood returns true, even a notification without a usable disposition or a multipart without
// text. A message reaches onMessage at most once per call, and notifications never do.
bool CpmStandaloneMessagingImpl::processIncomingCpim(const SIP::Uri& sender, const aString& fileId,
                                                     const aString& contentType, const aString& body,
                                                     const aString& callId) {
  SAL_LOG_INFO(getCpmLog, "%s(): remote=%s, msgId=%s, ct=%s, body=%d bytes, callId=%s", "processIncomingCpim",
               sender.getAddress(true).c_str(), fileId.c_str(), contentType.c_str(), body.getLength(), callId.c_str());
  if (SIP::ContentType(contentType).getType().compareNoCase("message/cpim") != 0) {
    SAL_LOG_ERROR(getCpmLog, "%s(): Wrong content type '%s'", "processIncomingCpim", contentType.c_str());
    return false;
  }
  SIP::CPIMMessage cpim;
  if (!cpim.parse(body)) {
    SAL_LOG_ERROR(getCpmLog, "%s(): Failed to parse body as CPIM", "processIncomingCpim");
    return false;
  }
  SIP::SimpleMessage content;
  // The sender's two layouts are undone here. A Content-Type on the outer message means the body
  // is the content itself; without one, the body is a nested entity with its own headers, and
  // plain UTF-8 text is assumed if that names no type.
  if (cpim.hasHeader("Content-Type")) {
    content.setHeader("Content-Type", cpim.getHeader("Content-Type"));
    content.setBody(cpim.getDecodedBody(), true);
  } else {
    SIP::CPIMMessage entity;
    if (!entity.parse(cpim.getDecodedBody())) return false;
    content = entity;
    if (!content.hasHeader("Content-Type")) content.setHeader("Content-Type", "text/plain;charset=utf-8");
  }
  // The time is on the CPIM wrapper, so it is copied onto the content, which is the only part the
  // listener receives.
  if (cpim.hasHeader("DateTime")) content.setHeader("DateTime", cpim.getHeader("DateTime"));
  if (isType(content, SIP::IMDN::kContentType) || isType(cpim, SIP::IMDN::kContentType)) {
    aString id;
    const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnNotification(cpim, id);
    if (disposition) applyNotification(sender, id, uint32_t(disposition));
    return true;
  }
  // The parts of a multipart are handled one by one: notifications are applied, files are saved,
  // and text is held back for a single onMessage below. With several text parts the last one wins,
  // because each overwrites textPart.
  if (SIP::Mime::hasBoundary(content)) {
    SIP::Mime parts(content);
    bool textFound = false;
    SIP::SimpleMessage textPart;
    for (int i = 0; i < parts.getPartCount(); ++i) {
      const SIP::SimpleMessage& part = parts.partAt(i);
      if (isType(part, SIP::IMDN::kContentType)) {
        aString id;
        const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnXml(part.getDecodedBody(), id);
        if (disposition) applyNotification(sender, id, uint32_t(disposition));
      } else if (isType(part, "text/plain")) {
        textPart = part;
        textFound = true;
      } else {
        saveFilePart(sender, fileId, part);
      }
    }
    // Nothing is left to show as a message, as the other parts were dealt with inside the loop.
    if (!textFound) return true;
    content = textPart;
  }
  aString id;
  SIP::ImdnRequestFlags requested = 0;
  // When the sender supplied notification headers, id and requested are filled from them and
  // delivery is confirmed before the listener hears of the message. Otherwise the Call-ID stands
  // in as the id and no notifications count as requested.
  if (m_imdn->saveImdnNotificationInfo(cpim, id, requested)) {
    SAL_LOG_DEBUG(getCpmLog, "%s(%s): Parsed IMDN header for message-id '%s'", "processIncomingCpim",
                  sender.getAddress(true).c_str(), id.c_str());
    setReceivedMessageDisposition(sender, id.c_str(), Delivery_Delivered);
  } else {
    id = callId;
    requested = 0;
  }
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onMessage(sender, id, content, uint32_t(requested), false);
  return true;
}

// A received file part: a plain name in the download folder, created new
// (never over an existing file or through a link) and private.
void CpmStandaloneMessagingImpl::saveFilePart(const SIP::Uri& sender, const aString& fileId,
                                              const SIP::SimpleMessage& part) {
  // Without a listener nobody could take the file, so nothing is written to disk.
  SAL::SmartPtr<ChatListener> l = listener();
  if (!l) {
    SAL_LOG_ERROR(getCpmLog, "No handler");
    return;
  }
  std::string name = Platform::plainName(text(part.getFileName()));
  if (name.empty()) name = "part";
  std::string folder = text(ConfigurationStore::getString("RCS.Chat.LargeMode.DownloadFolder",
                                                          SAL::File::getAppTempFolderUTF8().c_str()));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // The folder must lie under the data root.
  const std::string root = Platform::dataRoot();
  // realpath resolves links and dot-dot steps, so the comparison is made on real locations; it
  // returns null for a folder that does not exist, which ends in the refusal below. The slash
  // added to both paths makes the prefix test stop at a folder boundary: with the root /data/app,
  // the folder /data/app2 does not pass.
  char* real = realpath(folder.c_str(), nullptr);
  const std::string resolved = real ? std::string(real) + "/" : std::string();
  free(real);
  char* realRoot = realpath(root.c_str(), nullptr);
  const std::string rootResolved = realRoot ? std::string(realRoot) + "/" : std::string();
  free(realRoot);
  if (resolved.empty() || rootResolved.empty() || resolved.compare(0, rootResolved.size(), rootResolved) != 0) {
    SAL_LOG_ERROR(getCpmLog, "%s(): download folder is not under the data root", "saveFilePart");
    return;
  }
  // Splits at the last dot so that a counter can go before the extension: archive.tar.gz becomes
  // archive.tar and .gz. A name whose only dot is its first character, such as .profile, is kept
  // whole.
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  std::string path;
  int fd = -1;
  // Up to 101 names are tried: photo.jpg, then photo_2.jpg up to photo_101.jpg. O_EXCL makes the
  // existence test and the creation one step, so two parts with the same name cannot end up in one
  // file. A failed open for other reasons also moves on to the next name.
  for (int n = 1; n <= 101 && fd < 0; ++n) {
    path = resolved + base + (n == 1 ? std::string() : "_" + std::to_string(n)) + extension;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    SAL_LOG_ERROR(getCpmLog, "Failed to open file '%s'", path.c_str());
    return;
  }
  const aString& bytes = part.getDecodedBody();
  const char* cursor = bytes.c_str();
  size_t left = size_t(bytes.getLength());
  // write may accept fewer bytes than asked, so the position moves by what was really written:
  // after 4096 of 10000 bytes, 5904 remain for the next turn.
  while (left > 0) {
    const ssize_t written = write(fd, cursor, left);
    if (written <= 0) break;
    cursor += written;
    left -= size_t(written);
  }
  close(fd);
  SAL_LOG_ERROR(getCpmLog, "%s(): Large Session Object is null", "saveFilePart");
  // The listener decides whether the file stays: false removes it at once, true leaves it on disk
  // under the path it was given.
  if (!l->onFileReceived(sender, fileId, aString(path.c_str()), part.getContentType().getText(), true))
    unlink(path.c_str());
}

// ------------------------------------------------------------ dispositions

int32_t CpmStandaloneMessagingImpl::setReceivedMessageDisposition(const SIP::Uri& remote, const char* messageId,
                                                                  uint32_t disposition) {
  // Returns -1 when the stack or identity is missing or a rule below forbids sending. 0 does not
  // prove that something was sent: it is also the result when the notification or the request
  // could not be created.
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::TransactionManager> transactions;
  {
    SAL::MutexLock lock(m_refsLock);
    stack = m_stack;
    transactions = m_transactions;
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack ? stack->getDefaultIdentity() : nullptr;
  const aString id(messageId ? messageId : "");
  if (!stack || !transactions || !identity) {
    SAL_LOG_ERROR(getCpmLog, "%s(%s, %s, %d) - No stack, txn mgr, or identity", "setReceivedMessageDisposition",
                  remote.getAddress(true).c_str(), id.c_str(), int(disposition));
    return -1;
  }
  SAL_LOG_DEBUG(getCpmLog, "%s(%s,%d)", "setReceivedMessageDisposition", id.c_str(), int(disposition));
  // The tests here rely on the numeric order of the disposition constants. A delivered
  // notification is not above Delivery_Delivered, so it still goes to a blocked contact; only
  // higher values are held back. Displayed and above also need RCS.Chat.NotifyDisplayed, which is
  // on by default.
  if (disposition > Delivery_Delivered && isBlocked(remote)) {
    SAL_LOG_WARN(getCpmLog, "%s(): %s is blocked, not sending '%s' disposition", "setReceivedMessageDisposition",
                 remote.getAddress(true).c_str(), SIP::IMDN::dispositionToString(SIP::ImdnDisposition(disposition)));
    return -1;
  }
  if (disposition >= Display_Displayed && !configOn("RCS.Chat.NotifyDisplayed", 1)) {
    SAL_LOG_DEBUG(getCpmLog, "%s(): Won't send displayed notification - disabled by config",
                  "setReceivedMessageDisposition");
    return -1;
  }
  SIP::CPIMMessage notification;
  const SIP::Uri local = localUriFor(remote);
  if (!m_imdn->createImdnNotification(notification, id, local, SIP::ImdnDisposition(disposition))) return 0;
  SIP::MessagePtr request =
      stack->createRequest(identity, local, SIP::Method::MESSAGE, ++m_cseq, remote, nullptr, nullptr, nullptr);
  if (!request) return 0;
  aString body;
  notification.toString(body);
  request->setHeader("Content-Type", "message/cpim");
  request->setBody(body, true);
  request->setHeader("Accept-Contact", aString("*;") + pagerTag() + ";explicit;require");
  // No handler is passed, unlike in sendPagerMode. A notification has no entry in m_callIds or
  // m_sentTo, so its outcome has no message to be reported against.
  transactions->send(request, nullptr, nullptr);
  return 0;
}

// Gathers the dispositions of a sent message as bits and tells the listener of news only. A
// failure after delivery is dropped without being stored, while a delivery after display is stored
// but not told. The lock ends before the listener is called, so the listener may call back into
// this object.
void CpmStandaloneMessagingImpl::setSentMessageDisposition(const SIP::Uri& remote, const aString& messageId,
                                                           uint32_t disposition) {
  uint32_t current;
  {
    SAL::MutexLock lock(m_lock);
    auto it = m_sentDispositions.find(text(messageId));
    current = it == m_sentDispositions.end() ? 0 : it->second;
    SAL_LOG_DEBUG(getCpmLog, "%s(%s) %d => %d", "setSentMessageDisposition", messageId.c_str(), int(current),
                  int(disposition));
    if ((disposition & Delivery_Failed) && (current & Delivery_Delivered)) {
      SAL_LOG_DEBUG(getCpmLog, "%s(delivery-failed): Got delivery-delivered previously, ignoring",
                    "setSentMessageDisposition");
      return;
    }
    m_sentDispositions[text(messageId)] = current | disposition;
    if (disposition == Delivery_Delivered && (current & Display_Displayed)) {
      SAL_LOG_WARN(getCpmLog, "%s(): Not dispatching delivered because displayed was already dispatched",
                   "setSentMessageDisposition");
      return;
    }
  }
  // current is the value from before this update, so a repeat is recognized and stops here. All
  // bits must have been there already: with 2 known and 6 arriving, 2 & 6 is 2, not 6, and the
  // listener is told.
  if ((current & disposition) == disposition) return;
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onDispositionNotification(remote, messageId, disposition);
}

void CpmStandaloneMessagingImpl::recordRecipient(const aString& messageId, const SIP::Uri& remote) {
  if (messageId.isEmpty()) return;
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
  }
  // The address is stored in the client's format because applyNotification formats the sender the
  // same way before comparing. This is done before m_lock is taken.
  const SIP::Uri recipient = client ? client->formatUri(remote) : remote;
  SAL::MutexLock lock(m_lock);
  m_sentTo[text(messageId)] = recipient;
}

// Accepts a notification only from the contact the message went to. An id with no recorded
// recipient has nothing to be compared with and is passed on. Both values are copied out under the
// lock, so the formatting and comparison run without it.
void CpmStandaloneMessagingImpl::applyNotification(const SIP::Uri& sender, const aString& messageId,
                                                   uint32_t disposition) {
  SIP::Uri recipient;
  bool recorded = false;
  {
    SAL::MutexLock lock(m_lock);
    auto it = m_sentTo.find(text(messageId));
    if (it != m_sentTo.end()) {
      recipient = it->second;
      recorded = true;
    }
  }
  if (recorded) {
    SAL::SmartPtr<SIP::SIPClient> client;
    {
      SAL::MutexLock lock(m_refsLock);
      client = m_client;
    }
    if (!isSameContact(client ? client->formatUri(sender) : sender, recipient)) {
      SAL_LOG_WARN(getCpmLog, "%s(): notification for %s from %s, not its recipient: dropped", "applyNotification",
                   messageId.c_str(), sender.getAddress(true).c_str());
      return;
    }
  }
  setSentMessageDisposition(sender, messageId, disposition);
}

// Zero means nothing is known of the message yet; onTransactionResponse uses that to decide
// whether a failure is still news.
uint32_t CpmStandaloneMessagingImpl::getSentMessageDisposition(const aString& messageId) {
  SAL::MutexLock lock(m_lock);
  auto it = m_sentDispositions.find(text(messageId));
  return it == m_sentDispositions.end() ? 0 : it->second;
}

void CpmStandaloneMessagingImpl::setImapHandler(MessageStoreHandler* handler) {
  SAL_LOG_INFO(getCpmLog, "%s(): %p", "setImapHandler", static_cast<void*>(handler));
  // Declared before the lock on purpose: after the swap this pointer holds the old handler, and
  // since locals go in reverse order, the old reference is dropped once the lock is free. A null
  // handler just clears the member.
  SAL::SmartPtr<MessageStoreHandler> previous(handler);
  SAL::MutexLock lock(m_refsLock);
  m_imapHandler.swap(previous);
}

// Translates a Call-ID into the id the caller knows, or returns it unchanged when there is no
// entry. With remove the entry is gone afterwards, so a second lookup would give the bare Call-ID;
// pass it only at the last use.
aString CpmStandaloneMessagingImpl::mapCallIdToToMsgId(const aString& callId, bool remove) {
  SAL::MutexLock lock(m_lock);
  auto it = m_callIds.find(text(callId));
  if (it == m_callIds.end()) return callId;
  // Copied before the erase, which destroys the string the iterator points to.
  const aString id(it->second.c_str());
  if (remove) m_callIds.erase(it);
  SAL_LOG_DEBUG(getCpmLog, "%s(): Mapped call-id '%s' back to message id '%s'", "mapCallIdToToMsgId", callId.c_str(),
                id.c_str());
  return id;
}

// Builds the store id as conversation, dash, uid: ab12 and 57 give ab12-57. The conversation id is
// taken from the message itself, then from the request that was sent; with neither, an error is
// logged and the id starts with the dash. message must not be null, and callers check the uid
// header first.
void CpmStandaloneMessagingImpl::reportStored(const SIP::Uri& remote, const aString& messageId,
                                              const SIP::MessagePtr& message, const SIP::MessagePtr& sent) {
  const aString uidHeader = ConfigurationStore::getString("RCS.MessageUidHeader", "Message-Uid");
  aString conversation;
  if (message->hasHeader("Conversation-ID")) conversation = message->getHeader("Conversation-ID");
  else if (sent && sent->hasHeader("Conversation-ID")) conversation = sent->getHeader("Conversation-ID");
  else SAL_LOG_ERROR(getCpmLog, "%s(): expecting conversation header", "reportStored");
  const aString stored = conversation + "-" + message->getHeader(uidHeader);
  SAL_LOG_INFO(getCpmLog, "%s(): Message with id '%s' was stored with id '%s'", "reportStored", messageId.c_str(),
               stored.c_str());
  if (SAL::SmartPtr<ChatListener> l = listener()) l->onMessageStored(remote, messageId, stored);
}

bool CpmStandaloneMessagingImpl::onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                                                       SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)transaction;
  // Provisional responses say nothing final, so they are passed over and the mapping stays for the
  // final one.
  if (!message || !request || message->getStatusCode() < 200) return true;
  SIP::Uri remote;
  remote.parseAddress(request->getHeader("To"));
  remote.parse(remote.getAddress(true));
  const aString callId = request->getHeader("Call-ID");
  // Looked up without removal, because the stored report below needs the same entry again and is
  // the one to remove it.
  const aString id = mapCallIdToToMsgId(callId, false);
  // A failure status counts only while nothing else is known of the message. A notification can
  // overtake the response, and one that did is not overruled by it.
  if (getSentMessageDisposition(id) == 0 && message->getStatusCode() >= 400)
    setSentMessageDisposition(remote, id, Delivery_Failed);
  if (!listener()) {
    SAL_LOG_ERROR(getCpmLog, "No handler");
    return true;
  }
  const aString uidHeader = ConfigurationStore::getString("RCS.MessageUidHeader", "Message-Uid");
  if (message->hasHeader(uidHeader)) reportStored(remote, mapCallIdToToMsgId(callId, true), message, request);
  return true;
}

// The message here is the request that got no answer, so its To header names the remote. The
// mapping is removed as this is the last use of it. The failure goes through
// setSentMessageDisposition, which drops it if a delivery notification came first.
void CpmStandaloneMessagingImpl::onTransactionTimeout(SIP::MessagePtr& message, int state) {
  (void)state;
  if (!message || !message->hasHeader("Call-ID")) return;
  const aString id = mapCallIdToToMsgId(message->getHeader("Call-ID"), true);
  SAL_LOG_INFO(getCpmLog, "%s(): Triggering Delivery_Failed disposition", "onTransactionTimeout");
  SIP::Uri remote;
  remote.parseAddress(message->getHeader("To"));
  remote.parse(remote.getAddress(true));
  setSentMessageDisposition(remote, id, Delivery_Failed);
}

}  // namespace RCS
