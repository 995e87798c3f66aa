// The media dialog: the object, its construction and teardown, and the four
// SIP dialog events that drive the SDP state machine.
#include "SIP/UA/MediaSessions/MediaDialog.h"

#include <cstdlib>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/StatusCode.h"
#include "SIP/UA/MediaSessions/ConferenceDelegates.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

// Holds one call's media state and moves it as the SIP dialog layer reports requests, responses,
// state changes and timeouts. Offers and answers pass through handleOffer, handleAnswer and
// handleNegativeAnswer, and m_nSDPState tells each event whether an offer is outstanding. The
// outcome goes to the owner through the listener, as lists of changed and removed lines or as
// dialog progress and end. Several threads enter at once, so the code copies the dialog, the
// listener or the media array under its own lock and then works on the copy. Termination tells the
// listener, drops it and has the manager delete the session, while quit() detaches everything
// once.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// The "cause" parameter of a Reason value ("SIP;cause=480;text=..."), or -1.
int reasonCause(const aString& value) {
  // The protocol token has no '=' and is skipped, so "SIP;cause=480;text=x" is split into three
  // pieces and the second yields 480. Spaces around name and number and quotes around the number
  // are trimmed, so cause="480" gives 480 too.
  SAL::Array<aString> parameters;
  SAL::split(parameters, ';', value.c_str());
  for (int i = 0; i < parameters.size(); ++i) {
    aString parameter = parameters[i];
    parameter.trim();
    const int equals = parameter.find('=');
    if (equals < 0) continue;
    aString name(parameter.c_str(), equals);
    name.trim();
    if (name.compareNoCase("cause") != 0) continue;
    aString number(parameter.c_str() + equals + 1);
    number.trim();
    number.trim("\"");
    return std::atoi(number.c_str());
  }
  return -1;
}

// A provisional response needs a PRACK when it carries a positive RSeq. 100 is left out because it
// is hop-by-hop and never sent reliably, and an RSeq that is not a number converts to 0 and counts
// as unreliable.
bool isReliableProvisional(const MessagePtr& message) {
  if (!message || !message->isResponse()) return false;
  const int code = message->getStatusCode();
  if (code < 101 || code > 199 || !message->hasHeader("RSeq")) return false;
  return std::strtoul(message->getHeader("RSeq").c_str(), nullptr, 10) > 0;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

SAL::SmartPtr<MediaDialog> MediaDialog::createIncoming(MediaDialogManager* manager, DialogPtr dialog) {
  // The listener is registered after the constructor has finished, so a dialog event cannot reach
  // a half-built object.
  SAL::SmartPtr<MediaDialog> created;
  created.attach(new MediaDialog(manager, dialog));
  if (dialog) dialog->setListener(created.get());
  return created;
}

// There is no SIP dialog yet, so nothing is registered here and getDialog() users must cope with
// null.
SAL::SmartPtr<MediaDialog> MediaDialog::createOutgoing(MediaDialogManager* manager, const Uri& remoteUri) {
  SAL::SmartPtr<MediaDialog> created;
  created.attach(new MediaDialog(manager, remoteUri));
  return created;
}

// Must run before initCommon(), which reads m_DialogManager for the session expiry. With a null
// manager all three references stay unset, which is why later code tests them before use.
void MediaDialog::attachManager(MediaDialogManager* manager) {
  if (!manager) return;
  m_Manager = manager;
  m_DialogManager = manager->getDialogManager();
  m_Stack = manager->getStack();
}

// Picks the identity to show for the caller: an asserted identity if the dialog has one, otherwise
// the dialog's remote URI. With a null dialog just the common defaults are set.
MediaDialog::MediaDialog(MediaDialogManager* manager, DialogPtr dialog) : m_Dialog(dialog) {
  attachManager(manager);
  if (dialog) {
    const SAL::Array<Uri>& asserted = dialog->getAssertedIdentities();
    MessagePtr invite = dialog->getInitialRequest();
    if (asserted.size() == 0) {
      Uri remote(dialog->getRemoteUri());
      // The tag identifies the dialog and not the party, so it must not stay in an address that
      // may be used for another call.
      remote.removeParameter("tag");
      m_RemoteUri = remote;
      // The caller is made anonymous when the whole Privacy value is "id", in upper or lower case.
      // This branch is not reached when there is an asserted identity.
      if (invite && invite->hasHeader("Privacy") && invite->getHeader("Privacy").compareNoCase("id") == 0) {
        SipUri anonymous("\"Anonymous\" <sip:anonymous@anonymous.invalid>");
        m_RemoteUri = anonymous;
      }
    } else {
      // The first identity is the fallback when no configured scheme matches. With identities
      // sip:a and tel:1 and a preferred protocol of "tel", the loop stops at index 1. If the
      // preferred protocol is set, the dial pattern is not consulted, even when nothing matches.
      int chosen = 0;
      if (ConfigurationStore::isSet("MediaDialog.PreferredPaiProtocol")) {
        const aString scheme = ConfigurationStore::getString("MediaDialog.PreferredPaiProtocol", "");
        for (int i = 0; i < asserted.size(); ++i)
          if (asserted[i].getScheme().compareNoCase(scheme) == 0) {
            chosen = i;
            break;
          }
      } else if (ConfigurationStore::isSet("ulmar_dial_pattern")) {
        const aString pattern = ConfigurationStore::getString("ulmar_dial_pattern", "sip:<formatted-digits>@<domain>");
        // The pattern's leading scheme decides: a pattern starting with "tel:" selects the first
        // tel identity. Empty schemes are skipped, because any string starts with the empty one.
        for (int i = 0; i < asserted.size(); ++i)
          if (!asserted[i].getScheme().isEmpty() && pattern.startsWithNoCase(asserted[i].getScheme().c_str())) {
            chosen = i;
            break;
          }
      }
      m_RemoteUri = asserted[chosen];
    }
    // The version in an SDP o= line is numeric, so this text cannot equal the version of a real
    // offer.
    m_RemoteSDP.m_owner.m_sessionVersion = "NULL";
    initCommon();
    if (invite && invite->hasHeader("P-Called-Party-ID")) setPPI(SipUri(invite->getHeader("P-Called-Party-ID")));
    return;
  }
  initCommon();
}

MediaDialog::MediaDialog(MediaDialogManager* manager, const Uri& remoteUri) {
  attachManager(manager);
  Uri remote(remoteUri);
  remote.removeParameter("tag");
  m_RemoteUri = remote;
  if (m_RemoteUri.getScheme().isEmpty()) m_RemoteUri.setScheme("sip");
  initCommon();
}

// Runs after the constructors have set m_RemoteUri and the manager references, since it reads
// both. It gives every dialog the same defaults, whichever side started the call.
void MediaDialog::initCommon() {
  if (m_RemoteUri.getScheme().isEmpty() && !m_RemoteUri.isValid()) m_RemoteUri.setScheme("sip");
  m_nCreatedMs = SAL::Time::currentTimeMs();
  // Zero means "not established". onDialogStateChange tests for it at termination and sets an end
  // time just for calls that were established.
  m_nEstablishedMs = 0;
  m_nEndedMs = 0;
  SAL::Time::getTimeOfDay(m_StartTime);
  m_nSessionId = uint64_t(SAL::Time::currentTimeSeconds());
  m_bReferToConferenceUri = ConfigurationStore::getInt("SIP.ReferToConferenceUri", 0) != 0;
  m_bReferNotify = true;
  m_nRingingRejectCode = 486;
  // -1 remains when session expiry is switched off or there is no dialog manager to supply the
  // default.
  m_nSessionExpires = -1;
  if (ConfigurationStore::getInt("Session.Expires.Enable", 0) != 0 && m_DialogManager)
    m_nSessionExpires = m_DialogManager->getDefaultSessionExpires();
  m_nMinSE = -1;
  m_nRefresher = ConfigurationStore::getInt("Session.Expires.Refresher", 0);
}

MediaDialog::~MediaDialog() = default;

// ---- small accessors ------------------------------------------------------------------------

int32_t MediaDialog::getDialogType() { return m_Manager ? m_Manager->getDialogType() : 1; }

MediaSessionPtr MediaDialog::addMedia(const aString& mediaType, const Attributes& attributes) {
  return addMedia(mediaType, attributes, true);
}

void MediaDialog::setIsGroupCall(bool groupCall) {
  m_bConference = groupCall;
  if (groupCall) m_EventHeader = "Conference";
}

bool MediaDialog::isIncoming() const {
  const DialogPtr dialog = getDialog();
  return dialog && dialog->isIncoming();
}

Uri MediaDialog::getRemoteUri() { return m_RemoteUri; }

SAL::SmartPtr<SIPStack> MediaDialog::getStack() { return m_Stack; }

SAL::SmartPtr<SAL::TimerManager> MediaDialog::getTimerManager() {
  // Taken from the stack on first use, from the owner's or the network's thread.
  SAL::MutexLock lock(m_TimerManagerLock);
  // If there is no stack the member stays null, and the next call tries again. Callers therefore
  // have to test the result.
  if (!m_TimerManager && m_Stack) m_TimerManager = m_Stack->getTimerManager();
  return m_TimerManager;
}

void MediaDialog::setListener(MediaDialogListener* listener) {
  // The stack's thread reads the listener while the owner replaces it; the
  // one let go is released outside the lock.
  SAL::SmartPtr<MediaDialogListener> previous;
  SAL::MutexLock lock(m_ListenerLock);
  // previous is declared before the lock, so it is destroyed after the lock is released. Declared
  // the other way round, the old listener's destructor could run under m_ListenerLock.
  previous = m_Listener;
  m_Listener = listener;
}

// Hands out a counted reference, so a callback in progress keeps its listener alive even if
// setListener() replaces it meanwhile.
SAL::SmartPtr<MediaDialogListener> MediaDialog::getListener() const {
  SAL::MutexLock lock(m_ListenerLock);
  return m_Listener;
}

void MediaDialog::setMediaHandler(MediaSessionHandler* handler) {
  // Reaches the lines present at this moment; a line added afterwards is not touched by this call.
  SAL::MutexLock lock(m_MediaLock);
  for (int i = 0; i < m_Medias.size(); ++i) m_Medias[i]->setHandler(handler);
}

// These two are read by the owners' callbacks on the socket-queue thread
// while another thread may quit the dialog.
Uri MediaDialog::getLocalUri() {
  // After quitLocked() has taken the dialog away, the caller gets a URI with just the scheme
  // "sip", not a null access.
  const DialogPtr dialog = getDialog();
  if (!dialog) {
    Uri empty;
    empty.setScheme("sip");
    return empty;
  }
  return dialog->getRemoteTarget();
}

aString MediaDialog::getRemoteInstanceId() {
  const DialogPtr dialog = getDialog();
  if (!dialog) return aString();
  return dialog->getRemoteTarget().getHdrParameter("+sip.instance");
}

// Gives callers a snapshot to walk without holding m_MediaLock, so they can call sessions and
// listeners freely. The sessions themselves are shared; only the array is a copy, and quitLocked()
// may empty m_Medias in the meantime.
void MediaDialog::copyMedias(SAL::Array<MediaSessionPtr>& out) {
  SAL::MutexLock lock(m_MediaLock);
  out = m_Medias;
}

// Once the dialog has been detached by quitLocked(), the request's own dialog is used, so a late
// request can still be answered. If neither exists, nothing is sent.
void MediaDialog::respond(const MessagePtr& request, int32_t code) {
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  DialogPtr dialog = getDialog();
  if (!dialog) dialog = request->getDialog();
  if (!manager || !dialog) return;
  MessagePtr response = manager->createResponse(dialog, request, code);
  if (response) manager->send(response);
}

// Refuses an INVITE that crosses another offer. Without a dialog, manager or stack it sends
// nothing, and a null retryAfter leaves the header out.
void MediaDialog::respondOutsideDialogAnswer(const MessagePtr& request, int32_t code, const char* retryAfter) {
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  SAL::SmartPtr<SIPStack> stack = m_Stack;
  const DialogPtr dialog = getDialog();
  if (!manager || !dialog || !stack) return;
  MessagePtr response = manager->createResponse(dialog, request, code);
  if (!response) return;
  if (retryAfter) response->setHeader("Retry-After", retryAfter);
  // Through the transaction layer itself: the dialog layer would take a
  // final response to an INVITE of an early dialog for the answer to the
  // dialog's own INVITE.
  SAL::SmartPtr<TransactionManager> transactions = stack->getTransactionManager();
  if (transactions) transactions->send(response, nullptr, nullptr);
}

// ---- dialog events ------------------------------------------------------------------------------

bool MediaDialog::onDialogRequest(DialogPtr dialog, MessagePtr& request) {
  (void)dialog;
  if (!request) return true;
  const int method = request->getMethod().getCode();
  // Read once, so that the glare test and the switch below decide on the same value even if
  // another thread moves the state.
  const int32_t state = m_nSDPState.load();
  // Our offer waits for its answer (RFC 3261 section 14.2, RFC 3311
  // section 5.2): an offer that crosses it is a glare.
  const bool ourOfferOutstanding = state == SDPStateOfferPending || state == SDPStateOfferSent ||
                                   state == SDPStateActiveOfferPending || state == SDPStateActiveOfferSent;
  switch (method) {
    case Method::INVITE:
      // An offer is taken when none has been made yet or when the last one is settled. In
      // SDPStateActiveOfferSent the INVITE gets 491, and while an earlier offer from the peer is
      // still being handled it gets 500 with Retry-After.
      if (state == SDPStateNone || state == SDPStateActive) {
        m_ReinviteRequest = request;
        handleOffer(request);
      } else if (ourOfferOutstanding) {
        SAL_LOG_WARN(getLog, "Received an INVITE while our offer is outstanding (state %d)", state);
        respondOutsideDialogAnswer(request, 491, nullptr);
      } else {
        SAL_LOG_WARN(getLog, "Received another INVITE while still handling a previous one");
        SAL::Math::randomizeIfUnseeded();
        // The remainder of 11 matches the 0 to 10 seconds that RFC 3261 asks for in this
        // Retry-After.
        const aString retry = aString::formatted("%u", unsigned(SAL::Math::random() % 11));
        respondOutsideDialogAnswer(request, 500, retry.c_str());
      }
      return true;
    case Method::UPDATE:
      // An UPDATE without a body makes no offer and merely refreshes the session, so it is
      // accepted in any SDP state.
      if (request->getDecodedBody().isEmpty()) {
        respond(request, 200);
      } else if (ourOfferOutstanding) {
        SAL_LOG_WARN(getLog, "Received an UPDATE offer while our offer is outstanding (state %d)", state);
        respond(request, 491);
      } else {
        m_ReinviteRequest = request;
        handleOffer(request);
      }
      return true;
    case Method::ACK: {
      SDP offered;
      int32_t result = 0;
      offered.Parse(request.get(), &result);
      // An ACK has no response, so SDP that fails to parse can only be logged. An empty body or
      // one without SDP is the ordinary case and passes silently.
      if (result == SDP_PARSE_OK) {
        m_RemoteSDPOffered = offered;
        m_ReinviteRequest = request;
        handleOffer(request);
      } else if (result != SDP_PARSE_EMPTY_BODY && result != SDP_PARSE_NO_SDP) {
        SAL_LOG_WARN(getLog, "Bad result %d from SDP::Parse", result);
      }
      return true;
    }
    case Method::REFER: {
      SAL::SmartPtr<MediaDialogListener> listener = getListener();
      if (!listener) {
        SAL_LOG_WARN(getLog, "Received REFER request but no handler - rejecting");
        respond(request, 480);
      } else if (!request->hasReferTo()) {
        SAL_LOG_WARN(getLog, "Received REFER request but no Refer-To - rejecting");
        respond(request, 400);
      } else if (m_ReferRequest) {
        SAL_LOG_WARN(getLog, "Received REFER but we already have a refer request pending");
        respond(request, 480);
      } else {
        // Stored before the listener is called, so the dialog already holds the request when the
        // owner reacts. While it is held, a further REFER gets 480.
        m_ReferRequest = request;
        SipUri target(request->getReferTo());
        listener->onReferRequest(this, target, request);
      }
      return true;
    }
    case Method::NOTIFY:
      handleReferNotify(request);
      return true;
    case Method::PRACK: {
      SAL::SmartPtr<DialogManager> manager = m_DialogManager;
      DialogPtr sipDialog = getDialog();
      if (!sipDialog) sipDialog = request->getDialog();
      if (!manager || !sipDialog) return true;
      // The 200 is built before the SDP is looked at, because an offer in the PRACK has to be
      // answered in this same response. If no answer is generated, the 200 goes out without a
      // body.
      MessagePtr response = manager->createResponse(sipDialog, request, 200);
      if (!response) return true;
      SDP pracked;
      int32_t result = 0;
      if (pracked.Parse(request.get(), &result)) {
        m_RemoteSDPOffered = pracked;
        for (int i = 0; i < pracked.getMediaCount(); ++i) precondStep(request, true, nullptr);
        const aString answer = generateSDPResponse();
        if (!answer.isEmpty()) {
          response->setHeader("Content-Type", "application/sdp");
          response->setBody(answer);
        }
      }
      manager->send(response);
      return true;
    }
    case Method::INFO: {
      SAL::Array<MediaSessionPtr> medias;
      // Works on a copy so that m_MediaLock is not held during the calls. The first line that
      // returns true ends the handling without a response from this method; if none does, the
      // break leads to the 400 below.
      copyMedias(medias);
      for (int i = 0; i < medias.size(); ++i)
        if (medias[i]->reservedCheck(medias[i])) return true;
      break;
    }
    default:
      break;
  }
  SAL_LOG_WARN(getLog, "Unexpected method '%s' received", request->getMethod().getName().c_str());
  respond(request, 400);
  return true;
}

void MediaDialog::handleReferNotify(MessagePtr& request) {
  if (!request->hasHeader("Content-Type")) {
    respond(request, 200);
    return;
  }
  // A NOTIFY without a body type was already accepted above. Any type other than a sipfrag cannot
  // tell how the REFER went, hence 415.
  if (request->getContentType().getType().compareNoCase("message/sipfrag") != 0) {
    respond(request, 415);
    return;
  }
  SAL_LOG_INFO(getLog, "Received NOTIFY with SipFrag");
  // A fragment may end right after its status line, while a full message header ends with an empty
  // line. "SIP/2.0 180 Ringing\r\n" therefore gets one more line end before it is parsed.
  aString text = request->getDecodedBody();
  if (text.find("\r\n") < 0)
    text.append("Content-Length: 0\r\n\r\n");
  else if (text.find("\r\n\r\n") < 0)
    text.append("\r\n");
  MessagePtr sipfrag(nullptr);
  // The fragment must be a response with a positive status. A fragment holding a request line is
  // refused with 400.
  if (!sipfrag.parse(text.c_str(), text.getLength()) || !sipfrag->isResponse() || sipfrag->getStatusCode() <= 0) {
    SAL_LOG_WARN(getLog, "Missing or invalid sipfrag");
    respond(request, 400);
    return;
  }
  const int code = sipfrag->getStatusCode();
  SAL_LOG_INFO(getLog, "SipFrag status code was %d %s", code, StatusCode::getReasonPhrase(code));
  respond(request, 200);
  // The local reference keeps the handler alive past m_OutgoingReferHandler.clear() below. The
  // NOTIFY is answered before the handler runs, so a slow handler does not delay the 200.
  SAL::SmartPtr<ReferProgressHandler> handler = m_OutgoingReferHandler;
  if (code < 200) {
    if (handler) handler->onReferProgress(this, sipfrag);
  } else if (code >= 400) {
    if (handler) {
      handler->onReferFailed(this, sipfrag);
      m_OutgoingReferHandler.clear();
      // The call itself survives a failed transfer and goes on with a new offer. The hold setting
      // has to come first, because sendOffer() sends what was prepared.
      setOfferOnHold();
      sendOffer(nullptr, nullptr);
    } else {
      // With no handler there is nobody to decide how to go on, so the call ends.
      hangUp(603, "Conference REFER failed");
    }
  } else if (code < 300) {
    if (handler) handler->onReferSucceeded(this, sipfrag);
  }
}

bool MediaDialog::onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) {
  if (!response) return false;
  const int code = response->getStatusCode();
  const int32_t state = m_nSDPState.load();
  // The request tells what is being answered; the CSeq method stands in when the request is not
  // passed along.
  const int method = request ? request->getMethod().getCode() : response->getCSeqMethod().getCode();

  // 1. The ringback timer.
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (timers && code > 0 && (state == SDPStateOfferSent || state == SDPStateActiveOfferSent) &&
      m_nRingbackTimeout > 0 && code >= 180 && code <= 189) {
    MediaSessionPtr last;
    {
      // The lock covers just the copy of the newest line; its state is read and the timer set
      // outside it.
      SAL::MutexLock lock(m_MediaLock);
      if (m_Medias.size() > 0) last = m_Medias[m_Medias.size() - 1];
    }
    if (last && last->getState() == MediaSession::STATE_NEW)
      timers->setTimer(uint32_t(m_nRingbackTimeout) * 1000u, this, nullptr, m_RingbackTimer);
  }

  // A final response to the re-INVITE whose offer we withdrew: a 2xx met
  // our CANCEL, which then had no effect, so the peer took the offer and
  // this is its answer (the offer is outstanding again until it is
  // applied below); any other leaves the session as it was.
  bool lateAnswer = false;
  bool withdrawn = false;
  if (state == SDPStateActive && method == Method::INVITE && code >= 200 &&
      response->getCSeqMethod().getCode() == Method::INVITE) {
    // The topmost Via branch identifies the transaction, so the final response to some other
    // INVITE does not match the withdrawn one.
    const aString branch = response->getTopViaBranch();
    SAL::MutexLock lock(m_MediaLock);
    if (!m_CancelledReofferBranch.isEmpty() && branch == m_CancelledReofferBranch) {
      m_CancelledReofferBranch.empty();
      int32_t active = SDPStateActive;
      // The exchange succeeds only if the state is still Active. If another thread has started a
      // new offer meanwhile, this 2xx is not applied as its answer. The local state keeps its old
      // value, so step 2 has to test lateAnswer as well. For example, a 200 sets lateAnswer, while
      // a 487 sets withdrawn.
      lateAnswer = code < 300 && m_nSDPState.compare_exchange_strong(active, SDPStateActiveOfferSent);
      // Just a flag here: the offers are withdrawn after m_MediaLock has been released.
      withdrawn = code >= 300;
    }
  }
  // The CANCEL took effect: the withdrawn offer leaves the lines as agreed.
  if (withdrawn) withdrawOffers();

  // 2. Our re-INVITE.
  if ((state == SDPStateActiveOfferSent || lateAnswer) && method == Method::INVITE) {
    // A provisional response settles nothing: the offer stays outstanding until the final one.
    if (code >= 100 && code < 200) return true;
    SAL::SmartPtr<DialogManager> manager = m_DialogManager;
    SAL::SmartPtr<SIPStack> stack = m_Stack;
    if (manager && stack) {
      // Every final response to an INVITE needs an ACK, failures included. It goes out before the
      // answer is applied, so the peer gets it even if applying the answer ends the call.
      MessagePtr ack = stack->createAck(response);
      if (ack) manager->send(ack);
    }
    if (code >= 200 && code < 300) {
      // Has to run before the lists are built, because the states read below are those that follow
      // from the answer.
      handleAnswer(response);
      MediaUpdate update;
      update.status = code;
      SAL::Array<MediaSessionPtr> medias;
      copyMedias(medias);
      for (int i = 0; i < medias.size(); ++i) {
        if (medias[i]->getState() == MediaSession::STATE_REMOVED)
          update.removed.add(medias[i]);
        else
          update.changed.add(medias[i]);
      }
      // Each refused or removed line tells its handler that it has ended before its media is torn
      // down. medias is a copy and nothing is taken out of m_Medias here, so the positions that
      // match the m= lines of the SDP do not shift.
      for (int i = medias.size() - 1; i >= 0; --i) {
        if (medias[i]->getState() != MediaSession::STATE_REMOVED) continue;
        medias[i]->notifyEnded();
        medias[i]->teardownMedia();
        SAL_LOG_INFO(getLog, "Removing %s media %d", medias[i]->getMediaType().c_str(), i);
      }
      SAL::SmartPtr<MediaDialogListener> listener = getListener();
      if (listener) {
        // The owner learns which lines changed before it hears that the dialog as a whole was
        // updated.
        listener->onMediaUpdate(this, update);
        listener->onDialogUpdated(this);
      }
    } else {
      // A failure (or a redirection, which answers a re-INVITE no better):
      // the offer is withdrawn.
      MediaUpdate update;
      update.status = code;
      SAL::Array<MediaSessionPtr> medias;
      copyMedias(medias);
      // A glare (491) only withdraws the offer: the owner may offer again.
      const bool checkRefusal = code >= 400 && code != 491;
      // The lists are gathered while the lines still show the state they had during the offer: new
      // ones go to removed, active ones to changed, and lines in other states to neither.
      for (int i = 0; i < medias.size(); ++i) {
        MediaSession* media = medias[i].get();
        if (media->getState() == MediaSession::STATE_NEW) {
          update.removed.add(medias[i]);
        } else if (media->getState() == MediaSession::STATE_ACTIVE) {
          // The two flags differ when the offer was meant to change the hold state. With on-hold
          // false and going-on-hold true, a 488 ends the call, as the peer will not follow the
          // change. After a 491 or a 3xx the call goes on.
          if (checkRefusal && media->isLocalOnHold() != media->isLocalGoingOnHold()) {
            hangUp(500, "Hold / un-hold was rejected");
            if (m_GroupReferDialog) sendIncomingGroupReferNotify(code);
            return true;
          }
          // Port 0 in an offer asks to remove the line (RFC 3264). A peer that refuses this would
          // keep a line the owner has given up, so the call ends.
          if (checkRefusal && media->copyLocalSDPOffer().getPort() == 0) {
            hangUp(500, "Media remove was rejected");
            if (m_GroupReferDialog) sendIncomingGroupReferNotify(code);
            return true;
          }
          update.changed.add(medias[i]);
        }
      }
      handleNegativeAnswer(response);
      SAL::SmartPtr<MediaDialogListener> listener = getListener();
      if (listener) listener->onMediaUpdate(this, update);
    }
    if (m_GroupReferDialog) sendIncomingGroupReferNotify(code);
    return true;
  }

  // 3. Our REFER.
  if (method == Method::REFER) {
    SAL::SmartPtr<ReferProgressHandler> handler = m_OutgoingReferHandler;
    if (code >= 200 && code < 300) {
      // A 2xx to a REFER says just that the peer will try, so it counts as progress. The real
      // outcome arrives later in a NOTIFY and is reported by handleReferNotify().
      if (handler) handler->onReferProgress(this, response);
    } else if (code >= 400) {
      if (handler) handler->onReferFailed(this, response);
      m_OutgoingReferHandler.clear();
      // A refused transfer leaves the two parties in their call, which continues with a fresh
      // offer. A conference dialog sends none.
      if (!m_bConference) {
        setOfferOnHold();
        sendOffer(nullptr, nullptr);
      }
    }
    return true;
  }

  // 4. ACK.
  if (method == Method::ACK) return true;

  // 5. The peer withdrew its re-offer.
  if (method == Method::CANCEL && state == SDPStateActiveOfferRecvd) {
    // The lines still new are the ones the withdrawn offer brought in. They are noted before
    // handleNegativeAnswer(), since their state may no longer show it afterwards.
    MediaUpdate update;
    update.status = code;
    SAL::Array<MediaSessionPtr> medias;
    copyMedias(medias);
    for (int i = 0; i < medias.size(); ++i)
      if (medias[i]->getState() == MediaSession::STATE_NEW) update.removed.add(medias[i]);
    handleNegativeAnswer(response);
    for (int i = 0; i < medias.size(); ++i) {
      bool removed = false;
      // Compared by identity, not by state: with three lines of which the third came with the
      // offer, removed holds the third and changed the first two.
      for (int j = 0; j < update.removed.size() && !removed; ++j) removed = update.removed[j].get() == medias[i].get();
      if (!removed) update.changed.add(medias[i]);
    }
    SAL::SmartPtr<MediaDialogListener> listener = getListener();
    if (listener) listener->onMediaUpdate(this, update);
    return true;
  }

  // 6. The answer to an UPDATE of the early precondition exchange.
  DialogPtr sipDialog = dialog ? dialog : m_Dialog;
  // While the dialog is early an UPDATE carries precondition status, so the answer's values are
  // merged into the existing lines.
  if (sipDialog && sipDialog->isEarly() && method == Method::UPDATE) {
    SDP answer;
    int32_t result = 0;
    if (answer.Parse(response.get(), &result)) {
      SAL::Array<MediaSessionPtr> medias;
      copyMedias(medias);
      // Lines of an answer match those of the offer by position (RFC 3264). The loop stops at the
      // shorter of the two, so extra m= lines have no effect.
      for (int i = 0; i < answer.getMediaCount() && i < medias.size(); ++i) {
        PreconditionPolicyPtr policy = medias[i]->getPreconditionPolicy();
        if (policy) policy->mergeRemote(answer.getMediaAt(i).getPreconditions());
      }
    }
  }
  return false;
}

void MediaDialog::onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message, bool& accept) {
  (void)accept;
  if (!dialog) return;
  const int newState = dialog->getState();
  SAL::logTimed(getLog, SAL::LOG_INFO, "%s() %d => %d", "SIP::MediaDialog::onDialogStateChange", previousState,
                newState);
  // 0 stands for a change that came without a message; -1 is treated below as a timeout.
  const int code = message ? message->getStatusCode() : 0;

  // 2. The answer of an outgoing dialog.
  if (previousState == SIPDialog::dialogEarly &&
      (newState == SIPDialog::dialogCompleted || newState == SIPDialog::dialogConfirmed) && dialog->isOutgoing()) {
    // Normally the 2xx brings the answer to our offer. If an 18x already brought it, the state is
    // Active, and the 2xx is applied again only when it has a body.
    const int32_t state = m_nSDPState.load();
    if (state == SDPStateOfferSent) {
      handleAnswer(message);
    } else if (state == SDPStateActive && code > 0 && message && !message->getDecodedBody().isEmpty()) {
      SAL_LOG_INFO(getLog, "Got 200 after 18x with SDP");
      handleAnswer(message);
    }
    // An answer that could not be applied has ended the call.
    if (!getDialog() || dialog->isTerminated()) return;
  }

  // 3. Confirmed.
  if (newState == SIPDialog::dialogConfirmed && previousState != SIPDialog::dialogConfirmed) {
    if (code == -1) {
      hangUp(-1, "Timed out while waiting for ACK");
      return;
    }
    // Also the mark by which the termination step recognises an established call.
    m_nEstablishedMs = SAL::Time::currentTimeMs();
    if (m_bStartMediaOnConfirm) {
      SAL::Array<MediaSessionPtr> medias;
      copyMedias(medias);
      for (int i = 0; i < medias.size(); ++i) medias[i]->startMedia();
      // Cleared so that a later confirmation cannot start the media a second time.
      m_bStartMediaOnConfirm = false;
    }
    startLivenessTimer();
    // The ring timers are stopped before the owner is told, so they cannot fire on a call it
    // already regards as established.
    stopRingTimers();
    SAL::SmartPtr<MediaDialogListener> listener = getListener();
    if (listener) listener->onDialogEstablished(this);
    sendConferenceInfoSubscribe();
  }

  // 4. Progress.
  if (newState != SIPDialog::dialogTerminated) {
    SAL::SmartPtr<MediaDialogListener> listener = getListener();
    if (code >= 200 && code < 300 && newState == SIPDialog::dialogCompleted) {
      // A 2xx that has not been confirmed yet is reported as progress; onDialogEstablished()
      // follows with the Confirmed state.
      if (listener) listener->onDialogProgress(this, message);
      return;
    }
    if (code >= 100 && code < 200 && newState == SIPDialog::dialogEarly) {
      if (listener) listener->onDialogProgress(this, message);
      if (code == 180 && ConfigurationStore::getInt("MediaDialog.IgnoreEarlyMediaAfter180", 0) != 0) {
        SAL_LOG_INFO(getLog, "Got 180, all early media will be ignored in order to play local ringback");
        // Set before the SDP check below, so SDP in this same 180 is ignored as well, not just
        // that of later provisional responses.
        m_bIgnoreEarlyMedia = true;
        SAL::Array<MediaSessionPtr> medias;
        copyMedias(medias);
        for (int i = 0; i < medias.size(); ++i) medias[i]->setIgnoreRtpMedia(true);
      }
      const bool reliable = isReliableProvisional(message);
      MessagePtr invite = dialog->getInitialRequest();
      // PRACK is used when the dialog allows it and our INVITE named 100rel in Supported or
      // Require.
      const bool use100rel = dialog->isReliableProvisionalEnabled() && invite &&
                             (invite->findHeaderValue("Supported", "100rel") >= 0 ||
                              invite->findHeaderValue("Require", "100rel") >= 0);
      SAL::SmartPtr<DialogManager> manager = m_DialogManager;
      if (message->hasHeader("Content-Type") &&
          message->getContentType().getType().compareNoCase("application/sdp") == 0) {
        if (m_bIgnoreEarlyMedia) {
          SAL_LOG_WARN(getLog, "Ignoring this provisional response with SDP due to earlier 180 received");
        } else {
          handleAnswer(message);
          if (listener) listener->onEarlyMedia(this);
        }
        // Also reached when the SDP was ignored: the peer repeats a reliable provisional response
        // until it is acknowledged, whatever we do with its content.
        if (m_nSDPState.load() != SDPStateNone && use100rel && reliable) {
          bool deferred = false;
          precondStep(message, true, &deferred);
          if (manager) {
            if (deferred) {
              // A deferred precondition step needs a further offer. It travels in the PRACK, and
              // the 200 to the PRACK can answer it.
              const aString offer = generateMyOfferedSDP();
              manager->sendPrack(dialog, message, offer.c_str(), "application/sdp");
            } else {
              manager->sendPrack(dialog, message, nullptr, nullptr);
            }
          }
        }
      } else if (reliable && use100rel) {
        if (manager)
          manager->sendPrack(dialog, message, nullptr, nullptr);
        else
          SAL_LOG_ERROR(getLog, "Dialog manager not found, cannot send PRACK");
      }
      SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
      if (timers && m_nRingbackTimeout > 0 && code >= 180 && code <= 189)
        timers->setTimer(uint32_t(m_nRingbackTimeout) * 1000u, this, nullptr, m_RingbackTimer);
    }
    return;
  }

  // 5. Terminated.
  const bool wasEstablished = m_nEstablishedMs != 0;
  // Reset before the media is torn down, so an event arriving from now on does not find an offer
  // outstanding.
  m_nSDPState.store(SDPStateNone);
  if (wasEstablished) m_nEndedMs = SAL::Time::currentTimeMs();
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) {
    medias[i]->teardownMedia();
    // The handler is dropped after the teardown, so that the teardown can still reach it.
    medias[i]->setHandler(nullptr);
  }
  terminateConferenceSubscription();
  endGroupRefer();
  stopLivenessTimer();
  stopRingTimers();
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  if (listener) {
    // A positive status or -1 is passed on; other values become 0. A dialog ended by a 486 reports
    // 486.
    int endCode = code > 0 || code == -1 ? code : 0;
    const int method = message && message->isRequest() ? message->getMethod().getCode() : -1;
    const bool withReason = message && message->hasHeader("Reason");
    if (method == Method::CANCEL && withReason && dialog->isOutgoing() &&
        dialog->getEndReason() == SIPDialog::ER_Failed)
      endCode = 504;
    if ((method == Method::CANCEL || method == Method::BYE) && withReason) {
      // A cause in the Reason header is more exact than the code found so far and replaces it,
      // even the 504 set just above. A BYE with "SIP;cause=480" ends with 480; without a cause the
      // earlier value stays.
      const int cause = reasonCause(message->getHeader("Reason"));
      if (cause >= 0) endCode = cause;
    }
    // 380 is Alternative Service, and its message may say where to call instead. The owner hears
    // this before the dialog is reported as ended.
    if (dialog->isOutgoing() && endCode == 380) listener->onAlternativeService(this, message);
    listener->onDialogEnded(this, dialog->getEndReason(), endCode, message);
  }
  // Dropped after the last callback; the local reference keeps the listener alive until this
  // method returns.
  setListener(nullptr);
  SAL::SmartPtr<MediaDialogManager> manager = m_Manager;
  if (manager) manager->deleteSession(this);
}

void MediaDialog::onDialogTimeout(DialogPtr dialog, MessagePtr& message) {
  (void)dialog;
  // A timeout for our own reliable provisional response means that its PRACK never came. The
  // dialog is rejected with 504, and the owner is told at once.
  if (isReliableProvisional(message)) {
    SAL::SmartPtr<DialogManager> manager = m_DialogManager;
    const DialogPtr own = getDialog();
    if (manager && own) manager->rejectDialog(own, 504, "100rel not acknowledged");
    SAL::SmartPtr<MediaDialogListener> listener = getListener();
    if (listener) listener->onDialogEnded(this, SIPDialog::ER_Rejected, 504, message);
    return;
  }
  if (m_nSDPState.load() == SDPStateActiveOfferSent) {
    MediaUpdate update;
    // No status was received, so -1 marks the timeout. The lists follow the same rule as for a
    // refused re-offer, but the call is not ended here, even if the offer was for a hold.
    update.status = -1;
    SAL::Array<MediaSessionPtr> medias;
    copyMedias(medias);
    for (int i = 0; i < medias.size(); ++i) {
      if (medias[i]->getState() == MediaSession::STATE_NEW)
        update.removed.add(medias[i]);
      else if (medias[i]->getState() == MediaSession::STATE_ACTIVE)
        update.changed.add(medias[i]);
    }
    handleNegativeAnswer(message);
    SAL::SmartPtr<MediaDialogListener> listener = getListener();
    if (listener) listener->onMediaUpdate(this, update);
  }
}

bool MediaDialog::onDialogRefreshRequest(MessagePtr& request) {
  // A refresh may repeat just what has been agreed. During an exchange false is returned and the
  // request is left unchanged.
  if (m_nSDPState.load() != SDPStateActive || !request) return false;
  SDP sdp;
  const uint64_t version = m_nSessionVersion;
  generateSDPBase(sdp);
  (void)version;
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  // The lines go in the order of m_Medias, because the peer matches them by position.
  for (int i = 0; i < medias.size(); ++i) sdp.addMedia(medias[i]->copyLocalSDP());
  if (ConfigurationStore::getInt("MediaDialog.UseTopLevelConnection", 1) != 0) sdp.hoistConnection();
  aString text;
  sdp.Generate(text);
  request->setHeader("Content-Type", "application/sdp");
  request->setBody(text);
  return true;
}

bool MediaDialog::onDialogReInvite(DialogPtr dialog, MessagePtr& request) {
  (void)dialog;
  (void)request;
  return false;
}

void MediaDialog::quit() {
  // The lock is held through the whole teardown, so a second caller waits until it is complete and
  // then finds m_bQuit set.
  SAL::MutexLock lock(m_QuitLock);
  if (m_bQuit) return;
  m_bQuit = true;
  quitLocked();
}

// The caller holds m_QuitLock and has set m_bQuit. Subscription and timers go first, so they do
// not work on lines that are being closed.
void MediaDialog::quitLocked() {
  terminateConferenceSubscription();
  stopLivenessTimer();
  stopRingTimers();
  SAL::Array<MediaSessionPtr> medias;
  {
    SAL::MutexLock lock(m_MediaLock);
    // Swapped out under the lock and closed outside it, so a line that calls back into the dialog
    // finds an empty array and a free lock.
    medias.swap(m_Medias);
  }
  for (int i = 0; i < medias.size(); ++i) medias[i]->quit();
  setListener(nullptr);
  SAL::SmartPtr<ConferenceUriTranslator> translator;
  {
    SAL::MutexLock lock(m_ConferenceLock);
    translator.swap(m_ConferenceHandler);
  }
  DialogPtr dialog;
  {
    SAL::MutexLock lock(m_DialogLock);
    dialog.swap(m_Dialog);
    // The Call-ID is kept, because the dialog it would otherwise be read from is gone after this.
    if (dialog) m_CallId = dialog->getCallId();
  }
  // Cleared only if this object is still the registered listener; one that has taken the dialog
  // over in the meantime stays in place.
  if (dialog && dialog->getListener().get() == static_cast<DialogListener*>(this)) dialog->setListener(nullptr);
}

}  // namespace SIP
