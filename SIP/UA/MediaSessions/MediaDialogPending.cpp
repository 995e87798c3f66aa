// The media dialog's pending changes (a remote offer accepted, rejected or
// diverted by the owner or by the dialog itself) and its own offers in the
// INVITE or a re-INVITE.
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SIP/Types/ResourceList.h"
#include "SIP/Types/StatusCode.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

// Settles SDP offers on a SIP call: it accepts, rejects or redirects an offer from the remote
// side, and builds the INVITE or re-INVITE that carries our own. m_nSDPState links the steps:
// settling a received offer moves it to active or back, while doSendOffer marks our offer pending
// and sendInvite marks it sent. If sessions are not ready and waiting is configured, the offer or
// answer is parked behind a deferred flag, and onMediaReady completes it when m_nMediaNotReady
// reaches zero. The loops that start or remove media here run on copied lists, outside
// m_MediaLock.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

const char kAllowVolte[] = "INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,SUBSCRIBE,UPDATE,OPTIONS,INFO";
const char kAllowPlain[] = "INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,UPDATE,OPTIONS";
// doSendOffer picks this list when MediaDialog.100rel is on or a precondition mode is set, because
// reliable provisional responses are acknowledged with PRACK. With the setting at 0 and mode 0 the
// plain list goes out; with 0 and mode 3 this one does.
const char kAllowPrack[] = "INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,UPDATE,OPTIONS,PRACK";

// A prefix test that ignores case, so a longer scheme name starting with this text counts too.
bool isVolteScheme() { return ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE201"); }

// Off unless configured. createMediaSession reads the same setting to decide whether a new session
// is counted in m_nMediaNotReady, so the two tests must stay in step.
bool waitForSdp() { return ConfigurationStore::getInt("MediaDialog.WaitForSDP", 0) != 0; }

// A status code a response may carry, else 0.
int32_t validCode(int32_t code) { return (code == -1 || (code >= 100 && code <= 699)) ? code : 0; }

}  // namespace

// Handles three cases by state: a group REFER when no SDP is in play, a re-offer inside a running
// call, and the first offer of an incoming call. In any other state it only reports and changes
// nothing. Both offer branches make the remote offer current, let each session accept, start media
// and then answer with a 200, unless the answer has to wait for onMediaReady.
void MediaDialog::acceptPendingChange() {
  SAL_LOG_INFO(getLog, "");
  const int32_t state = m_nSDPState.load();
  if (state == SDPStateNone && m_GroupReferDialog) {
    SAL_LOG_INFO(getLog, "Accepting refer, isGroupCall()=%d", int(m_bConference));
    acceptGroupCallRefer();
    return;
  }
  if (state != SDPStateOfferRecvd && state != SDPStateActiveOfferRecvd) {
    SAL_REPORT("acceptPendingChange: not implemented for this state");
    return;
  }
  stopRingTimers();
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;

  // A re-offer is answered through manager->send on the stored m_ReinviteRequest; the first offer
  // below goes through acceptDialog on the initial INVITE instead.
  if (state == SDPStateActiveOfferRecvd) {
    m_RemoteSDP = m_RemoteSDPOffered;
    MessagePtr response(nullptr);
    const DialogPtr own = getDialog();
    if (manager && own && m_ReinviteRequest) {
      response = manager->createResponse(own, m_ReinviteRequest, 200);
      if (response) response->setHeader("Content-Type", "application/sdp");
    }
    m_nSDPState.store(SDPStateActive);
    SAL::Array<MediaSessionPtr> medias;
    copyMedias(medias);
    // Every session accepts before the first one starts, so startMedia runs with the whole change
    // already applied.
    for (int i = 0; i < medias.size(); ++i) medias[i]->acceptPendingChange();
    for (int i = 0; i < medias.size(); ++i) {
      medias[i]->startMedia();
      // Starting media can end the call, which shows as the state falling back to none. Going on
      // would start further sessions and answer for a call that is gone.
      if (m_nSDPState.load() == SDPStateNone) {
        SAL_LOG_WARN(getLog, "startMedia failed, aborting");
        return;
      }
    }
    // The answer cannot be written while sessions are still being waited for. The response is kept
    // without a body, and onMediaReady adds the SDP and sends it when the last session reports in.
    if (m_nMediaNotReady.load() > 0 && waitForSdp()) {
      m_bAnswerDeferred = true;
      m_DeferredAnswer = response;
      checkRecordAttributes();
      return;
    }
    const aString answer = generateSDPResponse();
    if (response) response->setBody(answer);
    teardownRemovedMedia();
    // The re-offer may have been carried by an ACK, which never gets a response in SIP. The
    // sessions are still updated in that case, but nothing is sent.
    const bool inAck = m_ReinviteRequest && m_ReinviteRequest->isRequest() &&
                       m_ReinviteRequest->getMethod().getCode() == Method::ACK;
    if (response && manager && !inAck) manager->send(response);
    checkRecordAttributes();
    return;
  }

  // The initial offer.
  m_RemoteSDP = m_RemoteSDPOffered;
  const DialogPtr own = getDialog();
  MessagePtr invite = own ? own->getInitialRequest() : MessagePtr(nullptr);
  MessagePtr response(nullptr);
  if (manager && own && invite) response = manager->createResponse(own, invite, 200);
  if (response) {
    response->setHeader("Content-Type", "application/sdp");
    response->setHeader("Allow", isVolteScheme() ? kAllowVolte : kAllowPlain);
  }
  m_nSDPState.store(SDPStateActive);
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) medias[i]->acceptPendingChange();
  // With m_bStartMediaOnConfirm set, the call is answered here without any media being started.
  if (!m_bStartMediaOnConfirm) {
    for (int i = 0; i < medias.size(); ++i) {
      // A hang-up or quit on another thread may end or drop the dialog meanwhile.
      const DialogPtr now = getDialog();
      if (!now || now->getState() == SIPDialog::dialogCancelling || now->getState() == SIPDialog::dialogTerminated)
        break;
      medias[i]->startMedia();
    }
  }
  checkRecordAttributes();
  // Checked after the loop because a session start or another thread may have ended the call; a
  // 200 must not follow then.
  if (m_nSDPState.load() == SDPStateNone) {
    SAL_LOG_WARN(getLog, "Call ended, aborting");
    return;
  }
  // Same deferral as for a re-offer, but with its own flag and response, since onMediaReady has to
  // send this one through sendDialogResponse to accept the dialog.
  if (m_nMediaNotReady.load() > 0 && waitForSdp()) {
    m_bInitialAnswerDeferred = true;
    m_DeferredInitialAnswer = response;
    return;
  }
  if (!response) return;
  const aString tags = getFeatureTags(true, -1, 200);
  // The tags are header parameters, so they are appended to the Contact the response already has;
  // without a Contact there is nothing to extend.
  if (!tags.isEmpty() && response->hasContact()) {
    aString contact = response->getContact();
    contact.append(tags);
    response->setHeader("Contact", contact);
  }
  response->setBody(generateSDPResponse());
  teardownRemovedMedia();
  const DialogPtr current = getDialog();
  // Only one of the two branches applies: type 1 takes its session interval from configuration
  // (300 seconds by default) under the VoLTE scheme, other types use m_nSessionExpires when it is
  // positive. Min-SE is removed after setSessionExpires in both, as that header does not belong in
  // a 200.
  if (getDialogType() == 1) {
    response->addSupported("replaces");
    if (isVolteScheme() && manager && current) {
      manager->setSessionExpires(current, response, ConfigurationStore::getInt("Quellet.session_timer_ims", 300),
                                 m_nRefresher);
      response->removeHeader("Min-SE");
    }
  } else if (m_nSessionExpires > 0 && manager && current) {
    manager->setSessionExpires(current, response, m_nSessionExpires, m_nRefresher);
    response->removeHeader("Min-SE");
  }
  if (manager) manager->acceptDialog(current, response);
}

void MediaDialog::rejectPendingChange(int32_t code, const char* text) { doRejectPending(code, text, nullptr); }

// True only for a re-offer that came in an INVITE. One that came in an ACK gives false, because no
// response can be sent to it.
bool MediaDialog::isReinviteOfferPending() const {
  return m_nSDPState.load() == SDPStateActiveOfferRecvd && m_ReinviteRequest && m_ReinviteRequest->isRequest() &&
         m_ReinviteRequest->getMethod().getCode() == Method::INVITE;
}

// Moves the state back first (re-offer to active, first offer to none), then drops the sessions
// the offer added, and only then answers. A confirmed dialog gets an error response to the stored
// re-INVITE, an early one is rejected as a whole. Without an SDP offer, a pending group REFER is
// refused instead: the result is notified and its dialog left.
void MediaDialog::doRejectPending(int32_t code, const char* text, const char* logName) {
  (void)logName;
  SAL_LOG_INFO(getLog, "Code %d, text %s", code, text ? text : "(none)");
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  const int32_t state = m_nSDPState.load();
  if (state == SDPStateNone) {
    if (m_GroupReferDialog) {
      SAL_LOG_INFO(getLog, "Rejecting refer");
      sendIncomingGroupReferNotify(validCode(code));
      if (manager && m_GroupReferDialog) manager->leaveDialog(m_GroupReferDialog, 0, text, 0);
    }
    return;
  }
  if (state == SDPStateActiveOfferRecvd)
    m_nSDPState.store(SDPStateActive);
  else if (state == SDPStateOfferRecvd)
    m_nSDPState.store(SDPStateNone);
  stopRingTimers();
  removeNewMediaFromEnd();
  const DialogPtr own = getDialog();
  if (!own || !manager) return;
  if (own->isConfirmed() && m_ReinviteRequest) {
    // An offer in an ACK cannot be refused with a response, so the only way to turn it down is to
    // end the call.
    if (m_ReinviteRequest->isRequest() && m_ReinviteRequest->getMethod().getCode() == Method::ACK) {
      hangUp(code, text);
      return;
    }
    MessagePtr response = manager->createResponse(own, m_ReinviteRequest, validCode(code));
    if (!response) return;
    // 580 means the preconditions failed, and its body carries SDP so that the other side can see
    // which ones.
    if (code == 580) {
      response->setHeader("Content-Type", "application/sdp");
      response->setBody(generateSDPResponse());
    }
    manager->send(response);
  } else if (own->isEarly()) {
    manager->rejectDialog(own, validCode(code), text);
  }
}

// Takes off the unbroken run of new sessions at the end of the list and stops at the first one in
// another state. With states active, new, new it removes positions 2 and 1 and keeps 0. The
// sessions are unlinked under m_MediaLock but notified and torn down after it is released, so
// their callbacks do not run with the lock held.
void MediaDialog::removeNewMediaFromEnd() {
  SAL::Array<MediaSessionPtr> removed;
  SAL::Array<int> positions;
  {
    SAL::MutexLock lock(m_MediaLock);
    while (m_Medias.size() > 0 && m_Medias[m_Medias.size() - 1]->getState() == MediaSession::STATE_NEW) {
      removed.add(m_Medias[m_Medias.size() - 1]);
      positions.add(m_Medias.size() - 1);
      m_Medias.removeAt(m_Medias.size() - 1);
    }
  }
  for (int i = 0; i < removed.size(); ++i) {
    removed[i]->notifyEnded();
    removed[i]->teardownMedia();
    SAL_LOG_INFO(getLog, "Removing %s media %d", removed[i]->getMediaType().c_str(), positions[i]);
  }
}

// Walks the same trailing run that removeNewMediaFromEnd will remove, last session first, and only
// records the types. It has to run before the rejection, because afterwards those sessions are no
// longer in the list.
void MediaDialog::collectNewMediaTypes(SAL::Array<aString>& types) {
  SAL::MutexLock lock(m_MediaLock);
  for (int i = m_Medias.size() - 1; i >= 0 && m_Medias[i]->getState() == MediaSession::STATE_NEW; --i) {
    const aString type = m_Medias[i]->getMediaType();
    SAL::logTimed(getLog, SAL::LOG_INFO, "%s(): Auto-rejecting %s media %d", "SIP::MediaDialog::internalRejectPending",
                  type.c_str(), i);
    types.add(type);
  }
}

// Rejection started by the dialog itself, so the listener has to be told which media were lost.
// State and types are read up front since rejectPendingChange alters both. The listener hears of
// it only for a re-offer, not for a refused first offer.
void MediaDialog::internalRejectPending(int32_t code, const char* text) {
  const int32_t state = m_nSDPState.load();
  SAL::Array<aString> types;
  collectNewMediaTypes(types);
  rejectPendingChange(code, text);
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  if (listener && state == SDPStateActiveOfferRecvd) listener->onMediaRejected(this, types);
}

// Redirects an unanswered incoming call with a 302 whose Contact names the new target. It works
// only while the first offer is pending and the dialog is early; otherwise it returns false and
// leaves everything as it was.
bool MediaDialog::divertPendingCall(const Uri& target) {
  SAL_LOG_INFO(getLog, "target=%s", target.getAddress(true).c_str());
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  const DialogPtr own = getDialog();
  if (m_nSDPState.load() != SDPStateOfferRecvd || !own || !own->isEarly() || !manager) return false;
  m_nSDPState.store(SDPStateNone);
  removeNewMediaFromEnd();
  MessagePtr invite = own->getInitialRequest();
  if (!invite) return false;
  MessagePtr response = manager->createResponse(own, invite, 302);
  if (!response) return false;
  response->setHeader("Contact", target.getNameAddrText());
  return manager->send(response);
}

// Entry point for our own offer. A caller passing requestOut gets the request built at once and is
// left to send it, with no waiting for media. Otherwise the offer goes out now, or is deferred
// while sessions are counted as not ready and waiting is configured.
void MediaDialog::sendOffer(MessagePtr* requestOut, const char* callId) {
  if (callId && *callId) m_CallIdForInvite = callId;
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  // ICE is activated on each session before the offer is built or parked.
  for (int i = 0; i < medias.size(); ++i) medias[i]->activateIce();
  if (requestOut) {
    doSendOffer(requestOut);
    return;
  }
  if (m_nMediaNotReady.load() == 0 || !waitForSdp()) {
    doSendOffer(nullptr);
    return;
  }
  SAL::Math::randomizeIfUnseeded();
  aString host;
  if (m_Stack) host = m_Stack->getLocalAddress().toUriHost(false);
  // The INVITE does not exist yet, so its Call-ID is fixed now: "ice", a random number and this
  // object's address in hex, then "@" and the local host. getCallID can report it through
  // m_CallId, and createOutDialog later receives the same text from m_CallIdForInvite, so the
  // value seen early stays the real one.
  const aString id = aString::formatted("ice%x%x@%s", SAL::Math::random32(),
                                        unsigned(reinterpret_cast<uintptr_t>(this)), host.c_str());
  m_CallIdForInvite = id;
  {
    SAL::MutexLock lock(m_DialogLock);
    m_CallId = id;
  }
  m_bOfferDeferred = true;
}

// Builds the request in numbered steps and sends it, or hands it back through requestOut. Having a
// SIP dialog decides between a re-INVITE on it and a new outgoing dialog. Missing managers, no
// identity or no request end it early, before the state has changed.
void MediaDialog::doSendOffer(MessagePtr* requestOut) {
  const aString scheme = ConfigurationStore::getString("ServiceScheme", "");
  SAL_LOG_INFO(getLog, "Service scheme '%s'", scheme.c_str());
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (!m_Manager || !manager) return;
  const int32_t type = getDialogType();
  if (type == 1) {
    SAL::Array<MediaSessionPtr> medias;
    copyMedias(medias);
    for (int i = 0; i < medias.size(); ++i) medias[i]->updateOfferPreconditions(0);
  }

  // 3. The request.
  MessagePtr request(nullptr);
  // Kept for the choices made while building; the state is read again under the lock at step 12,
  // since it can change in between.
  const int32_t stateNow = m_nSDPState.load();
  DialogPtr own = getDialog();
  const bool initial = !own;
  if (!initial) {
    request = manager->createRequest(own, Method::INVITE);
    // Remembered so that cancelOfferAs can later build a CANCEL for exactly this request.
    m_ReinviteRequest = request;
  } else {
    SAL::SmartPtr<SIPStackIdentity> identity = getIdentity();
    if (!identity) {
      SAL_LOG_ERROR(getLog, "null identity");
      return;
    }
    // With no preferred identity set, the first invitee's URI picks the local one. An associated
    // URI that differs from the identity's own is stored in m_PreferredIdentity, so later
    // getIdentity calls choose it as well.
    if (!m_PreferredIdentity.isValid() && m_InvitedUsers.size() > 0) {
      SAL_LOG_INFO(getLog, "Looking for best identity to use given first invitee URI %s",
                   m_InvitedUsers[0].getAddress(true).c_str());
      const Uri associated = identity->getUriForScheme(m_InvitedUsers[0]);
      if (associated.isValid() && !associated.matches(identity->getUri())) {
        SAL_LOG_INFO(getLog, "Got associated identity '%s', setting as preferred identity",
                     associated.getAddress(true).c_str());
        m_PreferredIdentity = associated;
        identity = identity->getIdentityForUri(associated);
      } else {
        SAL_LOG_WARN(getLog, "None found");
      }
    }
    DialogPtr created;
    request = manager->createOutDialog(identity, Method::INVITE, m_RemoteUri, this, created,
                                       m_CallIdForInvite.isEmpty() ? nullptr : m_CallIdForInvite.c_str(), m_nPrivacy);
    {
      // Other threads read m_Dialog through getDialog, so it is published under its lock.
      SAL::MutexLock lock(m_DialogLock);
      m_Dialog = created;
    }
    own = created;
    if (m_bConference && !m_EventHeader.isEmpty() && request) {
      SAL_LOG_INFO(getLog, "Setting 'Event: %s' header", m_EventHeader.c_str());
      request->setHeader("Event", m_EventHeader);
    }
  }
  if (!request) return;

  // 4. Accept-Contact and the Contact's tags.
  collectAcceptContactHdrs(request);
  appendContactFeatureTags(request, getFeatureTags(false, Method::INVITE, 0));

  // 5. The operator's headers.
  const bool volte = scheme.startsWithNoCase("VoLTE201");
  if (type == 1 && volte) {
    if (ConfigurationStore::getInt("Volte.PComHeader", 1) != 0) request->setHeader("P-com.HDVVServiceType", "QLT2012");
    // Only on the first INVITE. When sendInvite follows, a positive m_nSessionExpires is applied
    // there afterwards.
    if (stateNow == SDPStateNone && own) {
      manager->setSessionExpires(own, request, ConfigurationStore::getInt("Quellet.session_timer_ims", 300),
                                 m_nRefresher);
      request->removeHeader("Min-SE");
    }
  }

  // 6. Reliable provisional responses, preconditions and early media.
  int32_t preconditionMode = 0;
  if (type == 1) {
    preconditionMode = getPreconditionMode();
    if (scheme == "Zennet") {
      request->addSupported("replaces");
      request->addSupported("join");
      request->addSupported("100rel");
      if (own) own->setReliableProvisional(true);
    } else {
      if (ConfigurationStore::getInt("MediaDialog.100rel", 1) != 0) {
        request->addSupported("100rel");
        if (own) own->setReliableProvisional(true);
      }
      // Mode 3 offers preconditions as supported, mode 4 demands them. Both need reliable
      // provisional responses, so 100rel goes along even when MediaDialog.100rel is 0; the lookup
      // avoids listing it twice when it was added just above.
      if (preconditionMode == 3) {
        request->addSupported("precondition");
        if (request->findHeaderValue("Supported", "100rel") < 0) request->addSupported("100rel");
        if (own) own->setReliableProvisional(true);
      } else if (preconditionMode == 4) {
        request->addRequire("precondition");
        request->addRequire("100rel");
        if (own) own->setReliableProvisional(true);
      }
    }
    request->setHeader("P-Early-Media", "supported");
    if (scheme.compareNoCase("Ondry") == 0) {
      SAL::Array<MediaSessionPtr> medias;
      copyMedias(medias);
      // One audio or video session offering secure RTP is enough; the search stops there so the
      // header is set once.
      for (int i = 0; i < medias.size(); ++i) {
        const aString mediaType = medias[i]->getMediaType();
        if (mediaType.compareNoCase("audio") != 0 && mediaType.compareNoCase("video") != 0) continue;
        if (medias[i]->getLocalSDPOffer().isSecureRtp()) {
          request->setHeader("Security-Verify", "sdes-srtp;mediasec");
          break;
        }
      }
    } else if (scheme != "Zennet") {
      request->addSupported("replaces");
    }
    if (ConfigurationStore::getInt("MMtel.PreferredService", 0) != 0)
      request->setHeader("P-Preferred-Service", "urn:urn-7:3gpp-service.ims.icsi.mmtel");
  }

  // 7. to 9. The body.
  if (!m_MultipartType.isEmpty()) request->setMultipartType(m_MultipartType);
  SAL_LOG_INFO(getLog, "%d users to invite, %d mime parts, sdp state %d", m_InvitedUsers.size(), m_MimeParts.size(),
               stateNow);
  // First INVITE to a list of users: the SDP becomes one part and the invitees a resource list in
  // another. The Require header makes a server that cannot handle such lists refuse the call
  // rather than ignore the invitees.
  if (stateNow == SDPStateNone && m_InvitedUsers.size() > 0) {
    request->addPart("application/sdp", generateMyOfferedSDP());
    SimpleMessage list;
    ResourceLists::Document document;
    for (int i = 0; i < m_InvitedUsers.size(); ++i) ResourceLists::getList(document, "").entries.add(m_InvitedUsers[i]);
    const aString xml = ResourceLists::generate(document);
    list.setHeader("Content-Type", ResourceLists::kContentType);
    list.setHeader("Content-Disposition", "recipient-list");
    list.setBody(xml, true);
    request->addPart(list);
    request->addRequire("recipient-list-invite");
  } else if (m_MimeParts.size() > 0) {
    // Extra parts force a multipart body, so the SDP goes in as a part ahead of them; with no
    // parts it is simply the body.
    request->addPart("application/sdp", generateMyOfferedSDP());
  } else {
    request->setHeader("Content-Type", "application/sdp");
    request->setBody(generateMyOfferedSDP());
  }
  for (int i = 0; i < m_MimeParts.size(); ++i) request->addPart(m_MimeParts[i]);

  // 10. Allow.
  request->setHeader("Allow", ConfigurationStore::getInt("MediaDialog.100rel", 1) != 0 || preconditionMode > 0
                                  ? kAllowPrack
                                  : kAllowPlain);

  // 11. The owner's extra headers, once.
  for (auto* node = m_ExtraHeaders.getStartPosition(); node; node = m_ExtraHeaders.getNext(node))
    for (int i = 0; i < node->value.size(); ++i) request->addHeader(node->key.c_str(), node->value[i]);
  // Cleared so that a later re-INVITE does not repeat them.
  m_ExtraHeaders.removeAll();

  // 12. The offer becomes pending.
  {
    SAL::MutexLock lock(m_MediaLock);
    // An offer may start only from none or active; another state means one is already under way,
    // and the request is dropped unsent.
    const int32_t state = m_nSDPState.load();
    if (state == SDPStateNone) {
      m_nSDPState.store(SDPStateOfferPending);
    } else if (state == SDPStateActive) {
      m_nSDPState.store(SDPStateActiveOfferPending);
    } else {
      SAL_LOG_ERROR(getLog, "Inconsistent state - trying to send an offer while in state %d", state);
      return;
    }
  }
  // The state stays pending for a caller that takes the request; sendInvite is the step that turns
  // it into sent.
  if (requestOut) {
    *requestOut = request;
    return;
  }
  sendInvite(request);
}

// Counts one session as ready and, on reaching zero, finishes whatever was deferred. With two
// outstanding, the first call leaves 1 and returns; the second leaves 0 and goes on.
void MediaDialog::onMediaReady(MediaSession* session) {
  (void)session;
  int32_t count = m_nMediaNotReady.load();
  do {
    // The compare-and-swap loop lets several threads report at once without losing a count, and a
    // surplus report at zero does nothing instead of going negative.
    if (count == 0) return;
  } while (!m_nMediaNotReady.compare_exchange_weak(count, count - 1));
  if (count - 1 > 0) return;
  if (m_bOfferDeferred) {
    doSendOffer(nullptr);
    m_bOfferDeferred = false;
  }
  if (m_nMediaNotReady.load() != 0 || !(m_bAnswerDeferred || m_bInitialAnswerDeferred)) return;
  // Generated once and used for whichever deferred answer is waiting.
  const aString text = generateSDPResponse();
  teardownRemovedMedia();
  if (m_bInitialAnswerDeferred) {
    if (m_DeferredInitialAnswer) {
      m_DeferredInitialAnswer->setBody(text);
      sendDialogResponse(m_DeferredInitialAnswer);
    }
    m_bInitialAnswerDeferred = false;
  }
  if (m_bAnswerDeferred) {
    SAL::SmartPtr<DialogManager> manager = m_DialogManager;
    if (m_DeferredAnswer && manager) {
      m_DeferredAnswer->setBody(text);
      manager->send(m_DeferredAnswer);
    }
    m_bAnswerDeferred = false;
  }
}

}  // namespace SIP
