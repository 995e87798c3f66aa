// The media dialog manager.
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/UA/Subscription.h"

// Keeps the media dialogs that run over one SIP stack: it makes outgoing ones on request and turns
// incoming INVITE and REFER requests into dialogs that registered handlers may take. create()
// builds the manager and init() hooks it into the stack's dialog manager; a request then enters at
// onDialogStart, which checks it, builds and lists the dialog and offers it to the handlers in
// order, or passes a REFER to onReferStart. m_DialogLock guards the dialog list and its quit flag,
// m_HandlerLock the handlers, makers, stack and other references. Handlers are called from a
// copied list with neither lock held. quit() ends the dialogs, closes the list for good and gives
// the references back.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog.manager")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// Off by default. When set, createDialog hands back an existing dialog with the same remote URI
// even if reuse is false, and onDialogStart lets a new call take the place of the old one.
bool singlePerUser() { return ConfigurationStore::getInt("MediaDialog.SinglePerUser", 0) != 0; }

// The direction a video media offered as `direction` has when seen from the other side.
int32_t turned(int32_t direction) {
  // Only the two one-way directions swap: SENDONLY gives RECVONLY and the reverse, while any other
  // value comes back unchanged.
  if (direction == SDP_DIRECTION_SENDONLY) return SDP_DIRECTION_RECVONLY;
  if (direction == SDP_DIRECTION_RECVONLY) return SDP_DIRECTION_SENDONLY;
  return direction;
}

}  // namespace

// Two steps, because init() hands this to the dialog manager: out must already own the object by
// then.
void MediaDialogManagerImpl::create(SAL::SmartPtr<MediaDialogManagerImpl>& out, SIPStack* stack,
                                    SubscriptionManager* subscriptions, SIPStackIdentity* identity) {
  out.attach(new MediaDialogManagerImpl(stack, subscriptions, identity));
  out->init();
}

MediaDialogManagerImpl::MediaDialogManagerImpl(SIPStack* stack, SubscriptionManager* subscriptions,
                                               SIPStackIdentity* identity) {
  SAL::MutexLock lock(m_HandlerLock);
  m_Stack = stack;
  m_Identity = identity;
  m_SubscriptionManager = subscriptions;
}

void MediaDialogManagerImpl::init() {
  SAL_LOG_DEBUG(getLog, "@%p", static_cast<void*>(this));
  SAL::SmartPtr<SIPStack> stack = getStack();
  // Without a stack the manager stays unhooked: it gets no incoming requests from a dialog manager
  // and getTimerManager() keeps returning null.
  if (!stack) {
    SAL_REPORT("pStack");
    return;
  }
  SAL::SmartPtr<DialogManager> dialogs = stack->getDialogManager();
  if (!dialogs) SAL_REPORT("m_Stack->getDialogManager()");
  // From here on requests can arrive through onDialogStart. The matching removeHandler is the last
  // step of quit().
  if (dialogs) dialogs->addHandler(this, false);
  SAL::SmartPtr<SAL::TimerManager> timers = stack->getTimerManager();
  bool withSubscriptions;
  {
    SAL::MutexLock lock(m_HandlerLock);
    m_TimerManager = timers;
    withSubscriptions = bool(m_SubscriptionManager);
  }
  if (!withSubscriptions)
    SAL_LOG_WARN(getLog, "Sub Mgr not set, this manager will not support conference-info SUBSCRIBE");
}

// quit() may have run before. A second run is harmless to the state: it finds empty lists and a
// null stack, so there is nothing to hang up or unhook.
MediaDialogManagerImpl::~MediaDialogManagerImpl() {
  SAL_LOG_DEBUG(getLog, "@%p", static_cast<void*>(this));
  quit();
}

// ---- accessors ------------------------------------------------------------------------------

SAL::SmartPtr<DialogManager> MediaDialogManagerImpl::getDialogManager() {
  SAL::SmartPtr<SIPStack> stack = getStack();
  return stack ? stack->getDialogManager() : SAL::SmartPtr<DialogManager>();
}

// Returns null once quit() has let the stack go, so callers have to test the result. The returned
// pointer keeps the stack alive after the lock is released.
SAL::SmartPtr<SIPStack> MediaDialogManagerImpl::getStack() {
  SAL::MutexLock lock(m_HandlerLock);
  return m_Stack;
}

// Falls back to the stack's default identity and remembers it. With neither an identity nor a
// stack the result is null, nothing is stored, and the next call tries again.
SAL::SmartPtr<SIPStackIdentity> MediaDialogManagerImpl::getIdentity() {
  SAL::SmartPtr<SIPStack> stack;
  {
    SAL::MutexLock lock(m_HandlerLock);
    if (m_Identity) return m_Identity;
    stack = m_Stack;
  }
  // The stack is asked with the lock released, so another thread may store an identity in between.
  // The second test below keeps the one stored first, and both callers get the same object.
  SAL::SmartPtr<SIPStackIdentity> identity = stack ? stack->getDefaultIdentity() : SAL::SmartPtr<SIPStackIdentity>();
  SAL::MutexLock lock(m_HandlerLock);
  if (!m_Identity) m_Identity = identity;
  return m_Identity;
}

SAL::SmartPtr<SubscriptionManager> MediaDialogManagerImpl::getSubscriptionManager() {
  SAL::MutexLock lock(m_HandlerLock);
  return m_SubscriptionManager;
}

SAL::SmartPtr<SAL::TimerManager> MediaDialogManagerImpl::getTimerManager() {
  SAL::MutexLock lock(m_HandlerLock);
  return m_TimerManager;
}

SAL::SmartPtr<MediaSessionMaker> MediaDialogManagerImpl::getMediaSessionMaker(const aString& mediaType) {
  SAL::MutexLock lock(m_HandlerLock);
  const auto* node = m_Makers.findNode(mediaType);
  return node ? node->value : SAL::SmartPtr<MediaSessionMaker>();
}

// A null maker removes the entry for the type; otherwise the new maker replaces the one registered
// before.
void MediaDialogManagerImpl::setMediaSessionMaker(const char* mediaType, MediaSessionMaker* maker) {
  if (!mediaType) return;
  SAL::SmartPtr<MediaSessionMaker> dropped;  // released after the lock
  SAL::MutexLock lock(m_HandlerLock);
  if (auto* node = m_Makers.findNode(aString(mediaType))) dropped = node->value;
  if (maker)
    m_Makers[aString(mediaType)] = maker;
  else
    m_Makers.removeKey(aString(mediaType));
}

aString MediaDialogManagerImpl::getAcceptContact() {
  return aString("*;+g.3gpp.icsi-ref=\"urn:urn-7:3gpp-service.ims.icsi.mmtel\"");
}

bool MediaDialogManagerImpl::matchAcceptContact(const aString& value) {
  (void)value;
  // Accepts every value, so with this implementation the Accept-Contact test in onDialogStart
  // turns no request away.
  return true;
}

void MediaDialogManagerImpl::setAttachment(SecureMediaPolicy* attachment) {
  // The swap leaves the old attachment in held. As held is declared before the lock, it is
  // destroyed after the unlock, so a final release does not run under m_HandlerLock.
  SAL::SmartPtr<SecureMediaPolicy> held(attachment);
  SAL::MutexLock lock(m_HandlerLock);
  m_Attachment.swap(held);
}

SAL::SmartPtr<SecureMediaPolicy> MediaDialogManagerImpl::getAttachment() {
  SAL::MutexLock lock(m_HandlerLock);
  return m_Attachment;
}

void MediaDialogManagerImpl::setProperties(const Properties& properties) {
  SAL::MutexLock lock(m_HandlerLock);
  m_Properties = properties;
}

void MediaDialogManagerImpl::getProperties(Properties& out) {
  SAL::MutexLock lock(m_HandlerLock);
  out = m_Properties;
}

void MediaDialogManagerImpl::addHandler(MediaDialogHandler* handler, bool first) {
  if (!handler) return;
  SAL::SmartPtr<MediaDialogHandler> held(handler);
  SAL::MutexLock lock(m_HandlerLock);
  // A handler is listed once: adding it again moves it. With A, B, C listed, adding C as first
  // gives C, A, B. List order is the order in which incoming dialogs are offered, and the first
  // taker wins.
  const int index = m_Handlers.find(held);
  if (index >= 0) m_Handlers.removeAt(index);
  if (first)
    m_Handlers.insertAt(0, held);
  else
    m_Handlers.add(held);
}

void MediaDialogManagerImpl::removeHandler(MediaDialogHandler* handler) {
  SAL::SmartPtr<MediaDialogHandler> held(handler);
  SAL::MutexLock lock(m_HandlerLock);
  const int index = m_Handlers.find(held);
  if (index >= 0) m_Handlers.removeAt(index);
}

// The copy holds a reference to each dialog, so a caller can hang up or quit them without holding
// m_DialogLock, even if they leave the list meanwhile.
void MediaDialogManagerImpl::copyDialogs(SAL::Array<MediaDialogPtr>& out) {
  SAL::MutexLock lock(m_DialogLock);
  out = m_Dialogs;
}

int32_t MediaDialogManagerImpl::getDialogCount() {
  SAL::MutexLock lock(m_DialogLock);
  return m_Dialogs.size();
}

int32_t MediaDialogManagerImpl::getTransactionState(const MessagePtr& request) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  SAL::SmartPtr<TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
  // 4 stands for "no transaction" here and is also the answer when there is no request or no
  // transaction manager.
  if (!transactions || !request) return 4;
  MessagePtr copy(request);
  // The lookup goes by the branch of the top Via, first with 1 as second argument, then with 0;
  // the first transaction found decides the state.
  SAL::SmartPtr<Transaction> transaction = transactions->getTransaction(copy->getTopViaBranch(), 1);
  if (!transaction) transaction = transactions->getTransaction(copy->getTopViaBranch(), 0);
  return transaction ? transaction->getState() : 4;
}

// ---- dialogs --------------------------------------------------------------------------------

bool MediaDialogManagerImpl::keepIncomingDialog(const MediaDialogPtr& dialog) {
  SAL::MutexLock lock(m_DialogLock);
  // The flag is tested and the dialog added under the same lock under which quit() empties the
  // list. So a dialog either is in the list quit() takes away or is refused here, and then the
  // caller must end it.
  if (m_bDialogsQuit) return false;
  m_Dialogs.add(dialog);
  return true;
}

void MediaDialogManagerImpl::createDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri, bool reuse) {
  if (singlePerUser() || reuse) {
    SAL::MutexLock lock(m_DialogLock);
    // Entries without a SIP dialog are skipped, and the first match in list order wins. With reuse
    // false and single-per-user off, this search is not made and a second dialog to the same URI
    // is created.
    for (int i = 0; i < m_Dialogs.size(); ++i) {
      if (m_Dialogs[i]->getDialog() && m_Dialogs[i]->getRemoteUri().matches(uri)) {
        out = m_Dialogs[i];
        return;
      }
    }
  }
  MediaDialogPtr created = MediaDialog::createOutgoing(this, uri);
  {
    // After quit the list is never let go again: a dialog made now (a call
    // started during sign-out) stays out of it, as an incoming one does.
    SAL::MutexLock lock(m_DialogLock);
    if (!m_bDialogsQuit) m_Dialogs.add(created);
  }
  out = created;
}

void MediaDialogManagerImpl::findDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri) {
  // Cleared first, so out is null when no listed dialog matches, whatever the caller passed in.
  out.clear();
  SAL::MutexLock lock(m_DialogLock);
  for (int i = 0; i < m_Dialogs.size(); ++i) {
    if (m_Dialogs[i]->getDialog() && m_Dialogs[i]->getRemoteUri().matches(uri)) {
      out = m_Dialogs[i];
      return;
    }
  }
}

void MediaDialogManagerImpl::findDialogByCallId(SAL::SmartPtr<MediaDialog>& out, const aString& callId) {
  out.clear();
  SAL::MutexLock lock(m_DialogLock);
  for (int i = 0; i < m_Dialogs.size(); ++i) {
    DialogPtr dialog = m_Dialogs[i]->getDialog();
    if (dialog && dialog->getCallId() == callId) {
      out = m_Dialogs[i];
      return;
    }
  }
}

void MediaDialogManagerImpl::deleteSession(MediaDialog* dialog) {
  if (!dialog) return;
  // The list may hold the last other reference; held keeps the dialog alive for the hang-up and
  // quit below.
  MediaDialogPtr held(dialog);
  MediaSessionTrackerImpl::getInstance()->removeSession(dialog);
  {
    SAL::MutexLock lock(m_DialogLock);
    const int index = m_Dialogs.find(held);
    // A dialog that is not in the list, for example one made after quit(), is still hung up and
    // quit below.
    if (index >= 0) m_Dialogs.removeAt(index);
    SAL_LOG_DEBUG(getLog, "%d left", m_Dialogs.size());
  }
  // The hang-up runs after the lock is released, and only when the dialog has got as far as an SDP
  // exchange.
  if (dialog->getSDPState() != MediaDialog::SDPStateNone) {
    SAL_LOG_WARN(getLog, "Hanging up");
    dialog->hangUp(486, nullptr);
  }
  dialog->quit();
}

void MediaDialogManagerImpl::leaveAll(int32_t code, const char* text) {
  SAL::Array<MediaDialogPtr> dialogs;
  copyDialogs(dialogs);
  SAL_LOG_DEBUG(getLog, "(%d): %d dialogs", getDialogType(), dialogs.size());
  for (int i = 0; i < dialogs.size(); ++i) {
    // Dialogs with an SDP state of 0 or less get no hang-up, but the second loop quits them as
    // well. Nothing here takes dialogs off the list; deleteSession and quit() do that.
    if (dialogs[i]->getSDPState() <= 0) continue;
    SAL_LOG_WARN(getLog, "Hanging up with code %d and text %s", code, text ? text : "null");
    dialogs[i]->hangUp(code, text);
  }
  for (int i = 0; i < dialogs.size(); ++i) dialogs[i]->quit();
}

// The order matters: handlers go first so no new dialog is dispatched to them, then the dialogs
// are ended while the stack, timers and subscriptions are still reachable through the getters, and
// only then are those references dropped.
void MediaDialogManagerImpl::quit() {
  SAL_LOG_DEBUG(getLog, "(%d)", getDialogType());
  {
    SAL::Array<SAL::SmartPtr<MediaDialogHandler>> handlers;  // released after the lock
    SAL::NoCaseMap<SAL::SmartPtr<MediaSessionMaker>> makers(17);
    SAL::MutexLock lock(m_HandlerLock);
    handlers.swap(m_Handlers);
    // The makers are copied so that removeAll() does not drop their last references under the
    // lock. Both locals are declared before the lock and so are destroyed after it.
    for (auto* node = m_Makers.getStartPosition(); node; node = m_Makers.getNext(node))
      makers[node->key] = node->value;
    m_Makers.removeAll();
  }
  leaveAll(486, nullptr);
  SAL::Array<MediaDialogPtr> dialogs;
  {
    // The dialogs hold their manager: the list lets them go here, and no
    // dialog an INVITE starts from now on enters it.
    SAL::MutexLock lock(m_DialogLock);
    dialogs.swap(m_Dialogs);
    m_bDialogsQuit = true;
  }
  // Catches dialogs that were added after leaveAll took its copy. Those leaveAll has already quit
  // are quit a second time here, so MediaDialog::quit has to stand a repeated call.
  for (int i = 0; i < dialogs.size(); ++i) dialogs[i]->quit();
  dialogs.removeAll();
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SecureMediaPolicy> attachment;
  SAL::SmartPtr<SubscriptionManager> subscriptions;
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_HandlerLock);
    attachment.swap(m_Attachment);
    stack.swap(m_Stack);
    subscriptions.swap(m_SubscriptionManager);
    timers.swap(m_TimerManager);
  }
  // Goes through the local stack, because m_Stack is null by now and getDialogManager() would
  // return null.
  SAL::SmartPtr<DialogManager> dialogManager = stack ? stack->getDialogManager() : SAL::SmartPtr<DialogManager>();
  if (dialogManager) dialogManager->removeHandler(this);
}

// ---- conference factory -----------------------------------------------------------------------

bool MediaDialogManagerImpl::getConferenceFactoryUri(SipUri& out, int32_t value) {
  (void)value;
  // No built-in factory: the operator's configuration names it.
  aString text = ConfigurationStore::getString("MMtel.ConferenceFactoryUri", "");
  if (text.isEmpty()) return false;
  // The ID placeholder becomes the current time in milliseconds, so calls at different times get
  // different URIs: a part such as conf-ID, with the placeholder in place of ID, becomes conf-5000
  // at time 5000.
  text.replace("<ID>", aString::formatted("%lld", static_cast<long long>(SAL::Time::currentTimeMs())).c_str());
  out = SipUri(text);
  // out has been overwritten even when the URI is invalid and the result is false.
  return out.isValid();
}

void MediaDialogManagerImpl::createConferenceDialog(SAL::SmartPtr<MediaDialog>& out, int32_t value) {
  out.clear();
  SipUri factory;
  if (!getConferenceFactoryUri(factory, value)) {
    SAL_LOG_ERROR(getLog, "No conference factory (\"MMtel.ConferenceFactoryUri\" is not set)");
    return;
  }
  // reuse is false, yet with single-per-user on, a listed dialog with a matching remote URI may
  // come back, and it is then marked as a group call too.
  createDialog(out, factory, false);
  if (out) out->setIsGroupCall(true);
}

// ---- incoming requests ---------------------------------------------------------------------------

bool MediaDialogManagerImpl::supportsMedia(const SDP& sdp) {
  // All media lines must be supported, not just one. For type 1, an offer with audio and video
  // passes, but audio with message fails on its second line. Type 2 takes only message, and any
  // other type supports nothing.
  if (sdp.getMediaCount() == 0) return false;
  const int32_t type = getDialogType();
  const bool appMedia = ConfigurationStore::getInt("MediaDialog.AppMedia", 0) != 0;
  for (int i = 0; i < sdp.getMediaCount(); ++i) {
    const aString& media = sdp.getMediaAt(i).getMediaType();
    bool supported = false;
    if (type == 1)
      supported = media == "audio" || media == "video" || (appMedia && media == "application");
    else if (type == 2)
      supported = media == "message";
    if (!supported) return false;
  }
  return true;
}

// Returns true when the request has been dealt with here, be it taken, rejected or already over.
// False means that no answer was sent from here and the request is left to the caller.
bool MediaDialogManagerImpl::onDialogStart(MessagePtr& request, DialogPtr dialog) {
  if (!request) return false;
  const int method = request->getMethod().getCode();
  if (method != Method::INVITE && method != Method::REFER) {
    SAL::logTimed(getLog, SAL::LOG_INFO, "Not handling method %s", request->getMethod().getName().c_str());
    return false;
  }
  if (request->hasHeader("Accept-Contact") && !matchAcceptContact(request->getHeader("Accept-Contact", 0)))
    return false;
  SAL::SmartPtr<DialogManager> dialogs = getDialogManager();
  // After quit() the stack is gone, so getDialogManager() is null and requests are declined here.
  // One that is already past this point when quit() runs is stopped by keepIncomingDialog.
  if (!dialogs || !dialog) return false;
  if (method == Method::REFER) return onReferStart(request, dialog);

  SDP sdp;
  int32_t result = 0;
  sdp.Parse(request.get(), &result);
  // An INVITE with an empty body is answered with 488, while one whose body holds no SDP is left
  // unanswered by returning false.
  if (result == SDP_PARSE_EMPTY_BODY) {
    dialogs->rejectDialog(dialog, 488, "Unsupported");
    return true;
  }
  if (result == SDP_PARSE_NO_SDP) return false;
  if (result != SDP_PARSE_OK) {
    SAL_LOG_ERROR(getLog, "SDP Parse failed");
    dialogs->rejectDialog(dialog, 400, "Parse failed");
    return true;
  }
  if (!supportsMedia(sdp)) return false;

  MediaDialogPtr created = MediaDialog::createIncoming(this, dialog);
  // The offer is processed before any handler sees the dialog, so the media sessions exist for the
  // comparison below and for the handlers.
  created->handleOffer(dialog->getInitialRequest());

  // One dialog per user when configured: the new call replaces the old one.
  MediaDialogPtr replaced;
  if (singlePerUser()) {
    SAL::MutexLock lock(m_DialogLock);
    for (int i = 0; i < m_Dialogs.size(); ++i) {
      MediaDialog* old = m_Dialogs[i].get();
      if (!old->getRemoteUri().matches(dialog->getRemoteUri())) continue;
      // Exception to the replacement: both calls have exactly one media, both are video, and the
      // directions complement each other. Example: the old local offer is SENDONLY and the new
      // direction is RECVONLY; turned() gives SENDONLY, the two are equal, and both dialogs stay.
      if (old->getMediaCount() == 1 && created->getMediaCount() == 1) {
        MediaSessionPtr oldVideo = old->getMedia(0), newVideo = created->getMedia(0);
        if (oldVideo && newVideo && oldVideo->getMediaType() == "video" && newVideo->getMediaType() == "video") {
          // The session's state decides which description is read: the local SDP while it is still
          // STATE_NEW, the local offer afterwards.
          const int32_t newDirection = newVideo->getState() == MediaSession::STATE_NEW
                                           ? newVideo->getLocalSDP().getDirection()
                                           : newVideo->getLocalSDPOffer().getDirection();
          if (turned(newDirection) == oldVideo->getLocalSDPOffer().getDirection()) {
            SAL_LOG_INFO(getLog, "Allowing 2 dialogs for this user because of opposite direction video");
            continue;
          }
        }
      }
      // The new dialog takes over the old one's slot, so keepIncomingDialog is not called for it
      // later. Only the first match is replaced. After quit() the list is empty, so nothing can be
      // replaced and the refusal below still applies.
      replaced = m_Dialogs[i];
      m_Dialogs[i] = created;
      break;
    }
  }
  // Done outside m_DialogLock; replaced keeps the old dialog alive now that the list no longer
  // holds it.
  if (replaced) {
    SAL_LOG_WARN(getLog, "Hanging up");
    replaced->hangUp(486, nullptr);
    replaced->quit();
  }

  SAL::Array<SAL::SmartPtr<MediaDialogHandler>> handlers;
  {
    // The loop below runs on this copy, so handlers may add or remove handlers while being called.
    // One removed meanwhile stays alive and may still be asked.
    SAL::MutexLock lock(m_HandlerLock);
    handlers = m_Handlers;
  }
  DialogPtr sipDialog = created->getDialog();
  // The dialog may have left the early state by now, for instance if the call ended during the
  // steps above. Then no handler is asked.
  if (!sipDialog || sipDialog->getState() != SIPDialog::dialogEarly) {
    SAL_LOG_WARN(getLog, "Call is ended");
    return true;
  }
  // False means quit() has closed the list: the call is refused with 480 and the dialog ended
  // here, as nobody else would do it.
  if (!replaced && !keepIncomingDialog(created)) {
    SAL_LOG_INFO(getLog, "Quitting: the INVITE is refused");
    created->hangUp(480, nullptr);
    created->quit();
    return true;
  }
  MessagePtr initial = dialog->getInitialRequest();
  for (int i = 0; i < handlers.size(); ++i) {
    SAL_LOG_INFO(getLog, "dispatching to %p", static_cast<void*>(handlers[i].get()));
    if (handlers[i]->onDialogStart(created.get(), initial)) {
      // The handler may have answered or ended the call inside onDialogStart; early progress is
      // sent only if the dialog has not gone beyond the early state.
      if (sipDialog->getState() <= SIPDialog::dialogEarly) {
        created->updatePreconditionStates();
        created->sendEarlyProgressMessage();
      }
      return true;
    }
  }
  if (handlers.size() == 0)
    SAL_LOG_ERROR(getLog, "INVITE not handled: no handlers");
  else
    SAL_LOG_WARN(getLog, "INVITE not handled");
  // Nobody took the call, so the offer is declined with 603, whether there were no handlers or all
  // of them refused.
  created->rejectPendingChange(603, nullptr);
  return true;
}

// Answers a REFER by preparing an outgoing group call with one audio media to the Refer-To target
// and offering it to the handlers. The two false returns come before any answer has been sent.
bool MediaDialogManagerImpl::onReferStart(MessagePtr& request, DialogPtr dialog) {
  SAL::Array<SAL::SmartPtr<MediaDialogHandler>> handlers;
  {
    SAL::MutexLock lock(m_HandlerLock);
    handlers = m_Handlers;
  }
  if (!request->hasReferTo()) {
    SAL_LOG_WARN(getLog, "Invalid REFER");
    return false;
  }
  SAL::SmartPtr<DialogManager> dialogs = getDialogManager();
  const SipUri target(request->getReferTo());
  MediaDialogPtr created;
  createDialog(created, target, false);
  if (!created) return false;
  created->setIsGroupCall(true);
  created->addMedia("audio", MediaDialog::Attributes(17));
  // Tied to the REFER's dialog before the handlers are asked, so a handler that takes the call
  // finds the link already in place.
  created->setGroupReferDialog(dialog);
  // The handlers are asked first: only a REFER one takes is accepted.
  const SipUri from(request->getFrom());
  for (int i = 0; i < handlers.size(); ++i) {
    if (!handlers[i]->onReferDialogStart(created.get(), from, request)) continue;
    // The 202 only accepts the REFER; the progress of the call is reported separately, starting
    // with the 100 sent right after it.
    if (dialogs) dialogs->acceptDialog(dialog, 202);
    created->sendIncomingGroupReferNotify(100);
    return true;
  }
  SAL_LOG_WARN(getLog, "Rejecting REFER");
  // The REFER gets one answer, the 603 below.
  created->setGroupReferDialog(DialogPtr());
  created->hangUp(486, nullptr);
  // Nobody holds the dialog made for it: it leaves the list too.
  deleteSession(created.get());
  // Sent on the REFER's own dialog, once the dialog made for it has been hung up and taken off the
  // list.
  if (dialogs) dialogs->rejectDialog(dialog, 603, "");
  // The REFER is answered: no other handler may answer it again.
  return true;
}

}  // namespace SIP
