// The media dialog's group sessions (resource lists, group REFERs, the
// REFER of a conference focus), its in-dialog REFER (transfer) and the
// conference event subscription (RFC 4575).
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/ResourceList.h"
#include "SIP/Types/StatusCode.h"
#include "SIP/UA/MediaSessions/ConferenceDelegates.h"
#include "SIP/UA/MediaSessions/IncomingReferHandler.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/Subscription.h"

// Sends and answers REFERs and follows the conference state of one call. An outgoing group REFER
// gets a dialog and delegate of its own, linked in m_LinkedDialog until a failure response, a
// final sipfrag or endGroupRefer takes it out. A received REFER is kept in m_ReferRequest until it
// is accepted or rejected, while a focus's REFER is tracked through m_GroupReferDialog and
// answered with NOTIFYs. Conference NOTIFYs update m_ConferenceInfo, then reach the media and last
// the listener. Members shared between threads are swapped out or copied under m_ConferenceLock,
// and calls on them follow after it is released.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// The identifier of the recipient list a multiple REFER carries (RFC 5368):
// the Content-ID of its body, named by the "cid:" Refer-To.
const char kRecipientListId[] = "recipient-list@rcse.invalid";

void addTimerSupport(MessagePtr& request) {
  // The header is searched first so that a request which already lists "timer" does not get it
  // twice; a negative index means not found. Setting MediaDialog.Refer.Timer to 0 leaves the
  // request as it is.
  if (ConfigurationStore::getInt("MediaDialog.Refer.Timer", 1) != 0 && request->findHeaderValue("Supported", "timer") < 0)
    request->addSupported("timer");
}

// The URI without its URI and header parameters.
Uri bareUri(const Uri& uri) {
  // Works on a copy, so the caller's URI keeps its parameters. For example
  // "sip:a@h;user=phone?Subject=x" gives "sip:a@h", the form in which m_PendingParticipants stores
  // and compares users.
  Uri bare(uri);
  bare.clearParameters();
  bare.setHeaders("");
  return bare;
}

// Detaches a group REFER's delegate from its call and leaves the REFER's
// own dialog.
void endLinkedRefer(const SAL::SmartPtr<ConferenceInfoReferDelegate>& linked, SAL::SmartPtr<DialogManager> manager) {
  // Accepts null, so callers can pass on whatever they swapped out of m_LinkedDialog without
  // testing it. The owner is cleared first, so that events raised while the dialog is being left
  // no longer lead back to the call.
  if (!linked) return;
  linked->clearOwner();
  DialogPtr referDialog = linked->m_ReferDialog;
  if (referDialog) {
    if (manager) manager->leaveDialog(referDialog, 0, nullptr, 0);
    referDialog->setListener(nullptr);
  }
}

}  // namespace

// ---- transfer -----------------------------------------------------------------------------

void MediaDialog::referTo(const Uri& target, ReferProgressHandler* handler) {
  // Sends the REFER inside the call's own dialog and returns at once; the outcome goes to the
  // handler later. Without a SIP dialog or a dialog manager nothing is sent and the handler is not
  // called from here.
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  const DialogPtr dialog = getDialog();
  if (!dialog || !manager) return;
  SAL_LOG_WARN(getLog, "Not placing on hold.");
  MessagePtr request = manager->createRequest(dialog, Method::REFER);
  if (!request) return;
  SAL::SmartPtr<SIPStackIdentity> identity = getIdentity();
  if (identity) request->setHeader("Referred-By", identity->getUri().getNameAddrText());
  request->setHeader("Refer-To", target.getUriText());
  addTimerSupport(request);
  // One handler is kept per dialog: a REFER sent while an earlier handler is still set is
  // reported, and the new handler takes the earlier one's place. It is stored before the send
  // because the answer can arrive on the socket-queue thread before send returns.
  if (m_OutgoingReferHandler) SAL_REPORT("!m_OutgoingReferHandler");
  m_OutgoingReferHandler = handler;
  manager->send(request);
}

// Follows the REFER waiting in m_ReferRequest by calling its target in a new dialog. Returns true
// once that call's offer has been started, which says nothing about whether the target answers.
// With no REFER waiting it returns false and sends nothing.
bool MediaDialog::acceptRefer(MediaDialogListener* listener, ReferProgressHandler* handler) {
  MessagePtr refer = m_ReferRequest;
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  SAL::SmartPtr<MediaDialogManager> mediaManager = m_Manager;
  if (!refer || !manager || !mediaManager) return false;
  const SipUri target(refer->getReferTo());
  SAL::SmartPtr<MediaDialog> existing;
  // A second call to the same target is refused: the REFER is answered with 480 through
  // rejectRefer, which also clears the waiting request.
  mediaManager->findDialog(existing, target);
  if (existing) {
    SAL_LOG_WARN(getLog, "Already have an existing session with '%s'", target.getAddress(true).c_str());
    rejectRefer();
    return false;
  }
  const DialogPtr dialog = getDialog();
  MessagePtr accepted = manager->createResponse(dialog, refer, 202);
  if (accepted) manager->send(accepted);
  // The REFER now has its final answer, so the member is cleared and a later rejectRefer cannot
  // send a second one. The local copy keeps the request alive for the follower.
  m_ReferRequest.clear();
  SAL::SmartPtr<MediaDialog> created;
  mediaManager->createDialog(created, target, false);
  if (!created) return false;
  SAL::SmartPtr<IncomingReferHandler> follower =
      IncomingReferHandler::create(manager.get(), dialog, created.get(), handler, listener, refer);
  // The follower stands between the new call and the owner: it takes the owner's listener and
  // handler, and is itself the new dialog's listener and the audio session's handler. Both are set
  // before sendOffer so that early results of the INVITE find them in place.
  m_IncomingReferHandler = follower.get();
  follower->sendReferSipfrag(100);
  created->setListener(follower.get());
  MediaSessionPtr medium = created->addMedia("audio", Attributes(17), false);
  if (medium) medium->setHandler(follower.get());
  created->sendOffer(nullptr, nullptr);
  // The owner is told through this dialog's listener, after the offer was started, because the new
  // dialog's listener is the follower.
  SAL::SmartPtr<MediaDialogListener> ownListener = getListener();
  if (ownListener) ownListener->onReferStarted(this, created.get());
  return true;
}

void MediaDialog::rejectRefer() {
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  // Does nothing when no REFER is waiting, so calling it again after an accept or an earlier
  // reject sends no second answer.
  if (!m_ReferRequest || !manager) return;
  MessagePtr response = manager->createResponse(getDialog(), m_ReferRequest, 480);
  if (response) manager->send(response);
  m_ReferRequest.clear();
}

// ---- participants ---------------------------------------------------------------------------

void MediaDialog::addParticipant(const Uri& participant, int32_t flags) {
  if (!m_bConference) {
    SAL_LOG_WARN(getLog, "(%s): Not a group session", participant.getAddress(true).c_str());
    return;
  }
  // The request goes to the conference's own URI when m_bReferToConferenceUri is set, otherwise
  // straight to the person invited. In both cases the Refer-To names the participant.
  referParticipant(m_bReferToConferenceUri ? Uri(m_RemoteUri) : participant, participant, flags);
}

void MediaDialog::referParticipant(const Uri& requestUri, const Uri& participant, int32_t flags) {
  SAL::Array<Uri> recipients;
  recipients.add(participant);
  sendGroupRefer(requestUri, recipients, flags, nullptr);
}

// Flags: 0x1 sends inside the call's dialog instead of a new one, 0x4 asks for list mode, 0x8
// forbids it, and 0x20 asks for a refer subscription. An empty recipient list sends nothing.
void MediaDialog::sendGroupRefer(const Uri& requestUri, const SAL::Array<Uri>& recipients, int32_t flags,
                                 const SAL::Map<aString, aString>* extraHeaders) {
  SAL_LOG_INFO(getLog, "R-URI %s, %d recipients, flags 0x%x", requestUri.getUriText().c_str(), recipients.size(),
               unsigned(flags));
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (!manager || recipients.size() == 0) return;
  // The setting gives the default and the flags override it; 0x4 is tested last, so it wins over
  // 0x8. With the setting at 0, three recipients and flags 0x4 go out as one list, while three
  // recipients and flags 0 are refused below with a warning.
  bool listMode = ConfigurationStore::getInt("ReferTo.RFC5368", 0) != 0;
  if (flags & 0x8) listMode = false;
  if (flags & 0x4) listMode = true;
  const char* referSub = (flags & 0x20) ? "true" : "false";
  // One recipient needs no list body, so 0x4 with a single URI falls back to a plain Refer-To.
  if (recipients.size() == 1 && (flags & 0x4)) {
    SAL_LOG_INFO(getLog, "Not using RFC5368 request for one recipient");
    listMode = false;
  }
  if (recipients.size() >= 2 && !listMode) {
    SAL_LOG_WARN(getLog, "Cannot add multiple recipients in this configuration");
    return;
  }

  MessagePtr request(nullptr);
  // A REFER in its own dialog gets a delegate as that dialog's listener, which ties its later
  // events to this call. A REFER in the call's dialog has no delegate and never touches
  // m_LinkedDialog.
  if (!(flags & 0x1)) {
    SAL::SmartPtr<ConferenceInfoReferDelegate> delegate;
    delegate.attach(new ConferenceInfoReferDelegate(this, recipients[0]));
    DialogPtr referDialog;
    request = manager->createOutDialog(getIdentity(), Method::REFER, requestUri, delegate.get(), referDialog, nullptr,
                                       0);
    delegate->m_ReferDialog = referDialog;
    // Linked once its dialog is filled in: the outcome of an earlier REFER,
    // taken on the network's thread, compares against it. The one it
    // replaces is let go outside the lock.
    SAL::SmartPtr<ConferenceInfoReferDelegate> replaced = delegate;
    {
      SAL::MutexLock lock(m_ConferenceLock);
      m_LinkedDialog.swap(replaced);
    }
  } else {
    const DialogPtr own = getDialog();
    if (!own) return;
    request = manager->createRequest(own, Method::REFER);
  }
  if (!request) return;
  addTimerSupport(request);
  SAL::SmartPtr<SIPStackIdentity> identity = getIdentity();
  if (identity) request->setHeader("Referred-By", identity->getUri().getNameAddrText());
  if (listMode) {
    // A peer that does not know this extension must reject a request that requires it, rather than
    // try to follow the "cid:" Refer-To as if it were a person's address.
    request->addRequire("multiple-refer");
    ResourceLists::Document document;
    for (int i = 0; i < recipients.size(); ++i) ResourceLists::getList(document, "").entries.add(recipients[i]);
    request->setHeader("Content-Type", ResourceLists::kContentType);
    request->setHeader("Content-Disposition", "recipient-list");
    // Content-ID and Refer-To must carry the same identifier, since the receiver finds the list in
    // the body by matching the two.
    request->setHeader("Content-ID", aString::formatted("<%s>", kRecipientListId));
    request->setHeader("Refer-To", aString::formatted("<cid:%s>", kRecipientListId));
    request->setBody(ResourceLists::generate(document));
  } else {
    request->setHeader("Refer-To", recipients[0].getUriText());
  }
  // Caller's headers with an empty value are left out instead of being sent as blank lines.
  if (extraHeaders)
    for (auto* node = extraHeaders->getStartPosition(); node; node = extraHeaders->getNext(node))
      if (!node->value.isEmpty()) request->addHeader(node->key.c_str(), node->value);
  // Remembers whom this call has invited, once per bare URI, so inviting "sip:a@h" and later
  // "sip:a@h;user=phone" keeps one entry. getRemoteUsers reads this list when the conference
  // subscription is switched off.
  for (int i = 0; i < recipients.size(); ++i) {
    const Uri bare = bareUri(recipients[i]);
    bool known = false;
    for (int j = 0; j < m_PendingParticipants.size() && !known; ++j) known = m_PendingParticipants[j].matches(bare);
    if (!known) m_PendingParticipants.add(bare);
  }
  collectAcceptContactHdrs(request);
  // "false" tells the receiver that no NOTIFYs about the outcome are wanted. That alone is a wish;
  // with MediaDialog.NoReferSub set, the Require added next makes support for it a condition.
  request->setHeader("Refer-Sub", referSub);
  if (!(flags & 0x20) && ConfigurationStore::getInt("MediaDialog.NoReferSub", 0) != 0) request->addRequire("norefersub");
  appendContactFeatureTags(request, getFeatureTags(false, Method::REFER, 0));
  manager->send(request);
}

void MediaDialog::addResourceList(const SAL::Array<Uri>& users) {
  // Appends without looking for duplicates, so a user given twice is listed twice. Two users added
  // to three are logged as "2 users added, 5 total".
  for (int i = 0; i < users.size(); ++i) m_InvitedUsers.add(users[i]);
  SAL_LOG_INFO(getLog, "%d users added, %d total", users.size(), m_InvitedUsers.size());
}

const SAL::Array<Uri>& MediaDialog::getInvitedUsers() {
  // A call that is not a group call gets the warning but still the list. The result is a reference
  // to the member: it shows later additions and must not outlive the dialog.
  if (!m_bConference) SAL_LOG_WARN(getLog, "Not a group call");
  return m_InvitedUsers;
}

// Fills the participant list from the INVITE itself, before any conference NOTIFY. It applies when
// the contact is marked "isfocus" and the body has a resource-list part; otherwise the known state
// stays unchanged.
void MediaDialog::parseInitialConferenceState(const MessagePtr& invite) {
  if (!invite || !invite->hasContact()) return;
  const SipUri contact(invite->getContact());
  if (!contact.hasHdrParameter("isfocus") || invite->getPartCount() == 0) return;
  SimpleMessage part;
  if (!invite->findPart(ResourceLists::kContentType, part)) return;
  SAL_LOG_INFO(getLog, "Found resource-list part");
  ResourceLists::Document document;
  if (!ResourceLists::parse(document, part.getDecodedBody())) {
    SAL_LOG_WARN(getLog, "resource-list sent in the INVITE failed to parse");
    return;
  }
  SAL::Array<Uri> users;
  // The body may hold several lists; their entries are joined in document order into one list of
  // users.
  for (int i = 0; i < document.size(); ++i) users.append(document[i].entries);
  SAL::Array<Uri> own;
  SAL::SmartPtr<SIPStackIdentity> identity = getIdentity();
  if (identity) own = identity->getAssociatedUris();
  m_ConferenceInfo.setInitialUsers(users, own);
  // The person who started the conference may be named in Referred-By and not in the list. Such a
  // referrer is added as a connected user, unless the list already has a matching URI.
  if (invite->hasReferredBy()) {
    const SipUri referrer(invite->getReferredBy());
    if (referrer.isValid()) {
      bool known = false;
      for (int i = 0; i < users.size() && !known; ++i) known = users[i].matches(referrer);
      if (!known) m_ConferenceInfo.addConnectedUser(referrer);
    }
  }
}

// ---- the REFER of a conference focus --------------------------------------------------------

void MediaDialog::setGroupReferDialog(DialogPtr dialog) {
  m_GroupReferDialog = dialog;
  MessagePtr refer = dialog ? dialog->getInitialRequest() : MessagePtr(nullptr);
  // "Refer-Sub: false" switches off the NOTIFYs of sendIncomingGroupReferNotify. Without the
  // header, or with a null dialog, m_bReferNotify keeps its value, which starts as true.
  if (refer && refer->hasHeader("Refer-Sub"))
    m_bReferNotify = refer->getHeader("Refer-Sub").compareNoCase("false") != 0;
}

void MediaDialog::acceptGroupCallRefer() {
  SAL_ASSERT_MSG(m_nSDPState.load() == SDPStateNone, "m_nSDPState == SDPStateNone");
  SAL_ASSERT_MSG(m_bConference, "isGroupCall()");
  // The check is repeated after the assertion so that a second accept, made once an offer is under
  // way, does not start another INVITE.
  if (m_nSDPState.load() != SDPStateNone) return;
  SAL_LOG_INFO(getLog, "Sending INVITE, isGroupCall()=%d", int(m_bConference));
  sendOffer(nullptr, nullptr);
}

// Reports the progress of our INVITE to the side that sent the group REFER. Without a REFER dialog
// it does nothing, so it can be called for a group call that was not started by a REFER.
void MediaDialog::sendIncomingGroupReferNotify(int32_t code) {
  DialogPtr referDialog = m_GroupReferDialog;
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (!referDialog || !manager) return;
  // A 100 is reported once; a repeated 100 is dropped, while other codes go out each time.
  if (m_bReferNotify && !(code == 100 && m_bReferNotifySent)) {
    MessagePtr notify = manager->createRequest(referDialog, Method::NOTIFY);
    if (notify) {
      notify->setHeader("Event", "refer");
      notify->setHeader("Content-Type", "message/sipfrag");
      // The first digit decides: 180 gives 1 and 200 gives 2, both "active", while 486 gives 4 and
      // "terminated".
      notify->setHeader("Subscription-State", code / 100 < 4 ? "active" : "terminated");
      aString body = aString::formatted("SIP/2.0 %d %s\r\n", code, StatusCode::getReasonPhrase(code));
      notify->setBody(body);
      SAL_LOG_DEBUG(getLog, "Sending SIPFrag for status code %d", code);
      manager->send(notify);
      if (code == 100) m_bReferNotifySent = true;
    }
  }
  // A failure ends the REFER's dialog even when NOTIFYs are switched off. It comes after the send
  // because the NOTIFY is a request of that same dialog.
  if (code >= 400) manager->leaveDialog(referDialog, 0, nullptr, 0);
}

// ---- a group REFER sent in a dialog of its own -----------------------------------------------------

void MediaDialog::handleGroupInviteReferNotify(DialogPtr referDialog, MessagePtr& message) {
  if (!message) return;
  // Ends the REFER of this dialog: the linked one, or one sent before it (a
  // later REFER took the link), of which only its own dialog ends.
  auto endThisRefer = [this, &referDialog] {
    // The linked REFER is taken in one step with the check, so a REFER sent
    // meanwhile on another thread is not the one ended here.
    SAL::SmartPtr<ConferenceInfoReferDelegate> linked;
    {
      SAL::MutexLock lock(m_ConferenceLock);
      if (!referDialog || (m_LinkedDialog && m_LinkedDialog->m_ReferDialog.get() == referDialog.get()))
        linked.swap(m_LinkedDialog);
    }
    // Without a REFER dialog to compare with, whatever was linked is ended, and nothing happens if
    // the link was empty. A given dialog that is not the linked one falls through and is ended on
    // its own, leaving the newer link in place.
    if (linked || !referDialog) {
      endLinkedRefer(linked, m_DialogManager);
      return;
    }
    SAL::SmartPtr<DialogListener> listener = referDialog->getListener();
    // The older delegate is reachable only as its dialog's listener. The cast gives null for a
    // missing listener or one of another type, and then only the dialog is left.
    if (auto* delegate = dynamic_cast<ConferenceInfoReferDelegate*>(listener.get())) delegate->clearOwner();
    SAL::SmartPtr<DialogManager> manager = m_DialogManager;
    if (manager) manager->leaveDialog(referDialog, 0, nullptr, 0);
    referDialog->setListener(nullptr);
  };
  if (message->isResponse()) {
    // A response below 400, such as 202, leaves the REFER open because the outcome of the
    // invitation follows in NOTIFYs.
    if (message->getStatusCode() >= 400) endThisRefer();
    return;
  }
  if (message->getMethod().getCode() != Method::NOTIFY) return;
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (!manager || !referDialog) return;
  // These defaults stand for a well-formed NOTIFY that reports progress. Each fault in the body
  // changes the code to 400 and leaves final false, so a bad NOTIFY is refused but does not end
  // the REFER.
  int code = 200;
  bool final = false;
  if (!message->hasHeader("Content-Type")) {
    SAL_LOG_WARN(getLog, "No Content-Type in NOTIFY");
    code = 400;
  } else if (message->getContentType().getType().compareNoCase("message/sipfrag") != 0) {
    SAL_LOG_WARN(getLog, "Wrong NOTIFY content-type:\"%s\"", message->getContentType().getType().c_str());
    code = 400;
  } else {
    SAL_LOG_DEBUG(getLog, "Received NOTIFY with SipFrag");
    aString text = message->getDecodedBody();
    // The parser needs a blank line after the header part, which a sipfrag may lack. "SIP/2.0 180
    // Ringing" with one line end, the form sendIncomingGroupReferNotify writes, gets a second one
    // here.
    if (text.find("\r\n") < 0)
      text.append("Content-Length: 0\r\n\r\n");
    else if (text.find("\r\n\r\n") < 0)
      text.append("\r\n");
    MessagePtr sipfrag(nullptr);
    if (!sipfrag.parse(text.c_str(), text.getLength()) || !sipfrag->isResponse() || sipfrag->getStatusCode() <= 0) {
      SAL_LOG_ERROR(getLog, "Missing or invalid sipfrag");
      code = 400;
    } else {
      SAL_LOG_INFO(getLog, "SipFrag status code was %d %s", sipfrag->getStatusCode(),
                   StatusCode::getReasonPhrase(sipfrag->getStatusCode()));
      final = sipfrag->getStatusCode() >= 200;
    }
  }
  MessagePtr response = manager->createResponse(referDialog, message, code);
  if (response) manager->send(response);
  // Ending comes after the answer, since the answer belongs to the dialog that is left here. A
  // sipfrag of 180 keeps the REFER open; 200 or 486 ends it.
  if (final) endThisRefer();
}

void MediaDialog::endGroupRefer() {
  SAL::SmartPtr<ConferenceInfoReferDelegate> linked;
  {
    SAL::MutexLock lock(m_ConferenceLock);
    // The swap empties the link under the lock, so of two threads ending the REFER one gets the
    // delegate and the other gets null.
    linked.swap(m_LinkedDialog);
  }
  endLinkedRefer(linked, m_DialogManager);
}

// ---- the conference subscription ----------------------------------------------------------------------

void MediaDialog::sendConferenceInfoSubscribe() {
  // m_bConferenceSubscribed is true after setConferenceSubscription(false), so here it means that
  // this dialog must not subscribe, not that a subscription exists. An existing one is found by
  // the next check.
  if (!m_bConference || m_bConferenceSubscribed || !m_DialogManager) return;
  if (getConferenceSubscription()) {
    SAL_LOG_WARN(getLog, "Subscribe already sent");
    return;
  }
  SAL::SmartPtr<SubscriptionManager> subscriptions = m_Manager ? m_Manager->getSubscriptionManager() : nullptr;
  SAL::SmartPtr<SIPStackIdentity> identity = getIdentity();
  // One read of the dialog: a hang-up on another thread can clear it meanwhile.
  const DialogPtr dialog = getDialog();
  if (!subscriptions || !identity || !dialog) return;
  // The delegate is held here too: a hang-up on another thread may drop the
  // member while the subscription is being sent with it.
  SAL::SmartPtr<ConferenceInfoSubscribeDelegate> delegate = SAL::adopt(new ConferenceInfoSubscribeDelegate(this));
  {
    SAL::MutexLock lock(m_ConferenceLock);
    m_ConferenceSubscribeDelegate = delegate;
  }
  // The subscription is addressed to the focus, which is the peer's contact in the call, with the
  // parameters of the Contact header removed.
  Uri resource(dialog->getRemoteTarget());
  resource.clearHdrParameters();
  MessagePtr request = subscriptions->createSubscribeRequest(identity, resource, DialogPtr(), false, false);
  if (!request) return;
  const aString tags = getFeatureTags(false, Method::SUBSCRIBE, 0);
  appendContactFeatureTags(request, tags);
  MessagePtr invite = dialog->getInitialRequest();
  if (invite) {
    // The SUBSCRIBE takes over the Accept-Contact of the call's first INVITE, so both ask for the
    // same capabilities. Any value the request already had is removed first, as the copy would
    // otherwise come on top of it.
    request->removeHeader("Accept-Contact");
    request->copyHeader(*invite, "Accept-Contact");
  }
  SAL::SmartPtr<Subscription> subscription =
      subscriptions->sendSubscribe(identity, request, resource, "application/conference-info+xml", "conference", false,
                                   delegate.get(), ConfigurationStore::getInt("MediaDialog.ConfSubExpires", 3600));
  if (!subscription) return;
  subscription->setContactSuffix(tags);
  bool dropped;
  {
    SAL::MutexLock lock(m_ConferenceLock);
    // Ended meanwhile (the delegate was let go): the subscription is not kept.
    dropped = m_ConferenceSubscribeDelegate.get() != delegate.get();
    if (!dropped) m_ConferenceSubscription = subscription;
  }
  // Done outside the lock, which is never held across a call to another object.
  if (dropped) subscriptions->remove(subscription);
}

void MediaDialog::terminateConferenceSubscription() {
  SAL_LOG_INFO(getLog, "");
  SAL::SmartPtr<ConferenceInfoSubscribeDelegate> delegate;
  SAL::SmartPtr<Subscription> subscription;
  {
    SAL::MutexLock lock(m_ConferenceLock);
    // Both members are taken in one locked step. A subscribe still being sent on another thread
    // has then either stored its subscription, which is ended here, or finds its delegate gone and
    // removes the subscription itself.
    delegate.swap(m_ConferenceSubscribeDelegate);
    subscription.swap(m_ConferenceSubscription);
  }
  if (delegate) delegate->clearOwner();
  if (!subscription) return;
  SAL::SmartPtr<SubscriptionManager> subscriptions = m_Manager ? m_Manager->getSubscriptionManager() : nullptr;
  if (subscriptions) {
    if (ConfigurationStore::getInt("MediaDialog.TerminateConfSub", 0) != 0)
      subscriptions->Unsubscribe(subscription);
    else
      subscriptions->remove(subscription);
  }
}

void MediaDialog::handleConferenceInfoNotify(MessagePtr& notify) {
  SAL_LOG_DEBUG(getLog, "");
  SAL_LOG_DEBUG(getLog, "%s", notify->getDecodedBody().c_str());
  // The parse changes m_ConferenceInfo in place, so the old state is copied first; the listener
  // gets both states and the users that differ between them.
  const ConferenceInfoNotifyImpl previous(m_ConferenceInfo);
  SAL::SmartPtr<ConferenceUriTranslator> translator;
  {
    SAL::MutexLock lock(m_ConferenceLock);
    translator = m_ConferenceHandler;
  }
  // A document reported as stale is dropped without telling anyone. A parse that returns false for
  // another reason still goes on to the media and the listener.
  if (!m_ConferenceInfo.parse(*notify, translator.get()) && m_ConferenceInfo.wasStale()) return;
  onConferenceInfoNotify(notify, m_ConferenceInfo.getConferenceInfo());
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  if (listener) {
    SAL::Array<Uri> changed;
    m_ConferenceInfo.getChangedUsers(previous.getConferenceInfo(), changed);
    listener->onConferenceNotify(this, m_ConferenceInfo.getConferenceInfo(), previous.getConferenceInfo(), changed);
  }
}

void MediaDialog::onConferenceInfoNotify(MessagePtr& notify, const ConferenceInfo& info) {
  SAL::SmartPtr<Subscription> subscription = getConferenceSubscription();
  if (info.state == "deleted") {
    SAL_LOG_INFO(getLog, "State 'deleted', unsubscribing");
    if (subscription) {
      // Persistence is switched off before the unsubscribe because the conference no longer exists
      // and the subscription must not be kept up.
      subscription->setPersistent(false);
      SAL::SmartPtr<SubscriptionManager> subscriptions = m_Manager ? m_Manager->getSubscriptionManager() : nullptr;
      if (subscriptions) subscriptions->Unsubscribe(subscription);
    }
  } else {
    for (int i = 0; i < info.getUserCount(); ++i) {
      const ConferenceUser* user = info.getUser(i);
      // Only the entry marked as our own matters here; other users leaving do not affect the
      // subscription.
      if (!user || user->yourown.compareNoCase("true") != 0) continue;
      const ConferenceEndpoint& endpoint = user->getEndpoint();
      SAL_LOG_INFO(getLog, "Own status '%s', disconnection-method '%s'", endpoint.status.c_str(),
                   endpoint.disconnectionMethod.c_str());
      // Once we have left or been removed, the subscription is made non-persistent but not ended
      // here; the focus may still close it.
      if (endpoint.status.compareNoCase("disconnected") == 0 ||
          endpoint.disconnectionMethod.compareNoCase("booted") == 0) {
        SAL_LOG_INFO(getLog, "Set subscription as non-persistent");
        if (subscription) subscription->setPersistent(false);
      }
    }
  }
  SAL::MutexLock lock(m_MediaLock);
  for (int i = 0; i < m_Medias.size(); ++i) m_Medias[i]->onConferenceInfo(info, notify);
}

void MediaDialog::copyConferenceState(MediaDialog* other) {
  if (!other || other == this) return;
  // With no users of our own, the other dialog's whole state is taken over. Otherwise the user
  // list stays ours and only the status of matching users is filled in from the other dialog.
  if (m_ConferenceInfo.getConferenceInfo().getUserCount() == 0) {
    m_ConferenceInfo = other->m_ConferenceInfo;
    return;
  }
  const ConferenceInfoImpl& theirs = other->m_ConferenceInfo.getConferenceInfo();
  ConferenceInfoImpl& ours = m_ConferenceInfo.editConferenceInfo();
  for (int i = 0; i < ours.users.size(); ++i) {
    ConferenceUserImpl& user = ours.users[i];
    if (user.yourown.compareNoCase("true") == 0) continue;
    for (int j = 0; j < theirs.users.size(); ++j) {
      const ConferenceUserImpl& earlier = theirs.users[j];
      // Our own entry is skipped on both sides, because our status in the other dialog says
      // nothing about this one. An empty status is skipped too, so it cannot wipe out a known one.
      if (earlier.yourown.compareNoCase("true") == 0 || earlier.endpoint.status.isEmpty()) continue;
      if (!earlier.entity.matches(user.entity)) continue;
      user.endpoint.status = earlier.endpoint.status;
      user.endpoint.disconnectionMethod = earlier.endpoint.disconnectionMethod;
      // The first match decides. If the other dialog lists the user as "connected", that replaces
      // whatever status this dialog had for the same URI.
      break;
    }
  }
}

void MediaDialog::getRemoteUsers(SAL::Array<Uri>& out) {
  if (!m_bConference) {
    out.add(m_RemoteUri);
    return;
  }
  // With the subscription switched off, the people invited by REFER are known from our own
  // requests, so they are added to the result. The URIs are not compared with the conference's
  // users, so one found in both lists appears twice.
  if (m_bConferenceSubscribed) out.append(m_PendingParticipants);
  const ConferenceInfo& info = m_ConferenceInfo.getConferenceInfo();
  for (int i = 0; i < info.getUserCount(); ++i) out.add(info.getUser(i)->entity);
}

}  // namespace SIP
