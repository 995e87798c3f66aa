// The media dialog's own requests and responses, the hang-up, withdrawn
// offers, the local identity, the creation of media sessions and the small
// queries and setters.
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/UnknownMediaSession.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

// Sends the dialog's requests and provisional responses, ends calls, takes back unanswered offers,
// creates media sessions and answers queries about the call. Offers built by doSendOffer pass
// through sendInvite, which moves m_nSDPState from pending to sent; cancelOfferAs undoes a sent
// one, by hanging up on a first offer or by a CANCEL on a re-offer. The session list is guarded by
// m_MediaLock, while the SIP dialog and the early Call-ID are guarded by m_DialogLock. Many
// setters only store values that doSendOffer or sendEarlyProgressMessage use later, so they must
// be called before those run.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog")

namespace SIP {

using SAL::ConfigurationStore;

// Last step of every offer sent from here: applies the session interval, marks the offer sent and
// passes it to the manager. The interval is set only when m_nSessionExpires is positive.
void MediaDialog::sendInvite(MessagePtr request) {
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  const DialogPtr own = getDialog();
  if (m_nSessionExpires > 0 && manager && own && request) {
    manager->setSessionExpires(own, request, m_nSessionExpires, m_nRefresher);
    // No Min-SE is asked for: the dialog manager keeps its own floor.
    if (m_nMinSE < 0) request->removeHeader("Min-SE");
  }
  {
    // The state becomes sent before the request leaves, because the answer can arrive on another
    // thread at once and must not find the offer still pending.
    SAL::MutexLock lock(m_MediaLock);
    const int32_t state = m_nSDPState.load();
    if (state == SDPStateOfferPending)
      m_nSDPState.store(SDPStateOfferSent);
    else if (state == SDPStateActiveOfferPending)
      m_nSDPState.store(SDPStateActiveOfferSent);
  }
  // A request that cannot be sent gets no answer, so the call is ended locally with 500 and the
  // state set to none, which is what later steps test to see that the call is over.
  if (!manager || !request || !manager->send(request)) {
    SAL_LOG_WARN(getLog, "Failed to send invite - cancelling the dialog");
    hangUp(500, "Transport not available", 0);
    m_nSDPState.store(SDPStateNone);
  }
}

// Used for the deferred first answer; the dialog is looked up at this moment, not when the answer
// was parked.
void MediaDialog::sendDialogResponse(MessagePtr response) {
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (manager) manager->acceptDialog(getDialog(), response);
}

// Tells the caller how an unanswered offer stands. With no preconditions or all met it sends 180,
// while they are pending 183, and for other results 580 or a rejection. It applies only to type 1
// dialogs with a received offer.
void MediaDialog::sendEarlyProgressMessage() {
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  const int32_t state = m_nSDPState.load();
  const DialogPtr own = getDialog();
  if (!own || !manager || getDialogType() != 1 ||
      (state != SDPStateOfferRecvd && state != SDPStateActiveOfferRecvd))
    return;
  // Run before the aggregate is read, so that the state reflects this step.
  precondStep(MessagePtr::createEmpty(), false, nullptr);
  const int32_t aggregate = getPreconditionState();
  SAL_LOG_INFO(getLog, "Aggregate precondition state=%d", aggregate);
  MessagePtr invite = own->getInitialRequest();
  // Precondition progress travels in provisional responses, which must then be reliable. If the
  // INVITE names 100rel in neither Supported nor Require, the offer is rejected with 488.
  if (aggregate != PreconditionPolicy::STATE_NONE) {
    own->setReliableProvisional(true);
    if (!invite || (invite->findHeaderValue("Supported", "100rel") < 0 &&
                    invite->findHeaderValue("Require", "100rel") < 0)) {
      SAL_LOG_ERROR(getLog, "100rel support is necessary for precondition policy");
      internalRejectPending(488, "100rel support is necessary for precondition policy");
      return;
    }
  }
  MessagePtr response(nullptr);
  if (aggregate == PreconditionPolicy::STATE_NONE || aggregate == PreconditionPolicy::STATE_MET) {
    // A 180 has to answer the transaction that carried the offer: the re-INVITE for a re-offer,
    // else the first INVITE.
    MessagePtr request = state == SDPStateActiveOfferRecvd ? m_ReinviteRequest : invite;
    if (!request) {
      SAL_LOG_ERROR(getLog, "INVITE could not be found to respond to");
      return;
    }
    response = manager->createResponse(own, request, 180);
    if (!response) return;
    if (ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE201"))
      response->setHeader("Allow", "INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,SUBSCRIBE,UPDATE,OPTIONS,INFO");
    else
      response->setHeader("P-Early-Media", "inactive");
    const aString tags = getFeatureTags(true, -1, 180);
    if (!tags.isEmpty() && response->hasContact()) {
      aString contact = response->getContact();
      contact.append(tags);
      response->setHeader("Contact", contact);
    }
    SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
    // The timer takes milliseconds, so a timeout of 30 becomes 30000. Zero or less means ringing
    // has no limit.
    if (timers && m_nRingingTimeout >= 1) {
      SAL_LOG_INFO(getLog, "Setting ringing timer in %d seconds", m_nRingingTimeout);
      timers->setTimer(uint32_t(m_nRingingTimeout) * 1000u, this, nullptr, m_RingingTimer);
    }
  } else if (aggregate == PreconditionPolicy::STATE_PENDING) {
    response = manager->createAccept(own, 183);
    if (!response) return;
    response->setHeader("P-Early-Media", "inactive");
  } else {
    response = manager->createAccept(own, 580);
    if (!response) return;
  }
  // With preconditions in play the response carries our SDP, which shows the other side their
  // current status.
  if (aggregate != PreconditionPolicy::STATE_NONE) {
    response->setHeader("Content-Type", "application/sdp");
    response->setBody(generateSDPResponse());
    m_bAnswerPrepared = true;
  }
  // The status class picks the route: 180 and 183 are below 200 and keep the dialog going, while
  // 580 is final and ends the offer. On a re-offer a 580 goes through internalRejectPending, so
  // the new sessions are dropped and the listener is told.
  const bool provisional = response->getStatusCode() < 200;
  if (state == SDPStateOfferRecvd) {
    if (provisional)
      manager->acceptDialog(own, response);
    else
      manager->rejectDialog(own, response);
  } else {
    if (provisional)
      manager->send(response);
    else
      internalRejectPending(580, "Preconditions failed");
  }
}

// Announces a changed local address by sending a fresh offer. It calls doSendOffer directly, so
// unlike sendOffer it neither activates ICE nor waits for media. Outside the active state an offer
// is already in progress or no call is up, so nothing is sent.
void MediaDialog::sendAddressUpdate() {
  if (getDialogType() != 1) {
    SAL_LOG_INFO(getLog, "Dialog type does not support address update");
    return;
  }
  if (m_nSDPState.load() == SDPStateActive)
    doSendOffer(nullptr);
  else
    SAL_LOG_INFO(getLog, "Cannot send an update while in a transitional state");
}

// Drops every session still in the new state, wherever it stands, unlike removeNewMediaFromEnd,
// which stops at the first older one from the end.
void MediaDialog::removeOfferedMedia() {
  SAL::MutexLock lock(m_MediaLock);
  // The loop walks a copy because removals shift the live list; each position is looked up again
  // for the same reason.
  SAL::Array<MediaSessionPtr> medias = m_Medias;
  for (int i = 0; i < medias.size(); ++i) {
    if (medias[i]->getState() != MediaSession::STATE_NEW) continue;
    const int position = m_Medias.find(medias[i]);
    medias[i]->notifyEnded();
    medias[i]->teardownMedia();
    SAL_LOG_INFO(getLog, "Removing %s media %d", medias[i]->getMediaType().c_str(), position);
    if (position >= 0) m_Medias.removeAt(position);
    // One is taken off the not-ready count for each removed session, so a deferred offer or answer
    // does not wait for it. The loop stops at zero if other threads have already counted down.
    int32_t count = m_nMediaNotReady.load();
    while (count > 0 && !m_nMediaNotReady.compare_exchange_weak(count, count - 1)) {
    }
  }
}

void MediaDialog::cancelOffer(int32_t code, const char* text) { cancelOfferAs(code, text, "SIP::MediaDialog::cancelOffer"); }

// Withdraws an offer that has been sent but not answered. A first offer has no call behind it, so
// the dialog is hung up. For a re-offer only the re-INVITE is cancelled and its new sessions
// removed, and the call goes on as active. In other states it logs and changes nothing beyond
// stopping the ring timers.
void MediaDialog::cancelOfferAs(int32_t code, const char* text, const char* logName) {
  SAL::logTimed(getLog, SAL::LOG_WARN, "%s(%d, %s)", logName, code, text ? text : "null");
  stopRingTimers();
  const int32_t state = m_nSDPState.load();
  if (state == SDPStateOfferSent) {
    hangUp(code, text, 0);
    return;
  }
  if (state == SDPStateActiveOfferSent) {
    SAL::SmartPtr<DialogManager> manager = m_DialogManager;
    MessagePtr cancel(nullptr);
    const DialogPtr own = getDialog();
    if (manager && own && m_ReinviteRequest) cancel = manager->cancelDialogRequest(own, m_ReinviteRequest);
    removeOfferedMedia();
    if (cancel) {
      // Kept before the state moves on: the answer may come on the stack's
      // thread at once.
      SAL::MutexLock lock(m_MediaLock);
      // A CANCEL carries the same Via branch as the INVITE it cancels, so this value identifies
      // the re-INVITE if a 2xx for it still arrives after the cancellation.
      m_CancelledReofferBranch = cancel->getTopViaBranch();
    } else {
      // No 2xx can take the offer any more.
      withdrawOffers();
    }
    m_nSDPState.store(SDPStateActive);
    // Sent last, once the branch is stored and the state is back to active, so a quick reply meets
    // a consistent dialog.
    if (cancel && manager) manager->send(cancel);
    return;
  }
  SAL::logTimed(getLog, SAL::LOG_WARN, "%s(): wrong state (state %d)", logName, state);
}

void MediaDialog::resetOffer() { removeOfferedMedia(); }

void MediaDialog::withdrawOffers() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) medias[i]->withdrawOffer();
}

// Prepares a hold in the offers of the active sessions and sends nothing itself; an offer has to
// follow to put it into effect. It returns false while another change is in progress.
bool MediaDialog::setOfferOnHold() {
  const int32_t state = m_nSDPState.load();
  if (state != SDPStateActive) {
    SAL_LOG_ERROR(getLog, "Refusing to set on hold because SDP state is not active (%d)", state);
    return false;
  }
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i)
    if (medias[i]->getState() == MediaSession::STATE_ACTIVE) medias[i]->setOfferOnHold(false);
  return true;
}

// Leaves the group REFER dialog first, then the SIP dialog with the given code, then tears down
// media. It does not write m_nSDPState itself, which is why sendInvite sets it to none after
// calling this.
void MediaDialog::hangUp(int32_t code, const char* text, int32_t byeOptions) {
  SAL_LOG_INFO(getLog, "(%d, %s)", code, text ? text : "null");
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (m_GroupReferDialog && manager) manager->leaveDialog(m_GroupReferDialog, 0, nullptr, 0);
  SAL_LOG_DEBUG(getLog, "Leaving dialog");
  // A media's timer may hang up on the timer thread while the stack's thread
  // quits the dialog: the SIP dialog is read through its lock.
  const DialogPtr dialog = getDialog();
  if (dialog && m_Manager && manager) manager->leaveDialog(dialog, code, text, byeOptions);
  SAL::Array<MediaSessionPtr> medias;
  // The loop uses a copy so that teardown does not run under m_MediaLock.
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) {
    SAL_LOG_DEBUG(getLog, "Tearing down media %d/%d [%s]", i, medias.size(), medias[i]->getMediaType().c_str());
    medias[i]->teardownMedia();
    // Detached after teardown so that later events from the session no longer reach its handler.
    medias[i]->setHandler(nullptr);
  }
  SAL_LOG_DEBUG(getLog, "Done");
}

void MediaDialog::setEarlyCallId(const char* callId) {
  SAL_ASSERT_MSG(callId, "callId");
  SAL_LOG_INFO(getLog, "Set early Call-ID to %s", callId ? callId : "");
  SAL::MutexLock lock(m_DialogLock);
  m_CallId = callId ? callId : "";
}

// The SIP dialog's own Call-ID wins; before that dialog exists, the one fixed by setEarlyCallId or
// by a deferred offer is returned. With neither, the result is empty.
aString MediaDialog::getCallID() {
  {
    SAL::MutexLock lock(m_DialogLock);
    if (m_Dialog) return m_Dialog->getCallId();
    if (!m_CallId.isEmpty()) return m_CallId;
  }
  SAL_LOG_WARN(getLog, "Dialog is not set");
  return aString();
}

// Starts from the manager's identity and switches to the preferred URI only if that belongs to it.
// A preferred URI that is not associated is logged and ignored, so the call still has an identity
// to use.
SAL::SmartPtr<SIPStackIdentity> MediaDialog::getIdentity() {
  if (!m_Manager) return SAL::SmartPtr<SIPStackIdentity>();
  SAL::SmartPtr<SIPStackIdentity> identity = m_Manager->getIdentity();
  if (!identity || !m_PreferredIdentity.isValid()) return identity;
  if (identity->isAssociatedUri(m_PreferredIdentity)) {
    SAL_LOG_INFO(getLog, "Using identity %s for this session", m_PreferredIdentity.getAddress(true).c_str());
    return identity->getIdentityForUri(m_PreferredIdentity);
  }
  SAL_LOG_WARN(getLog, "Identity %s is not a local identity", m_PreferredIdentity.getAddress(true).c_str());
  return identity;
}

// Checks the URI before storing it, so a foreign one leaves the earlier choice in place.
void MediaDialog::setPPI(const Uri& uri) {
  SAL::SmartPtr<SIPStackIdentity> identity = getIdentity();
  if (!identity) {
    SAL_LOG_WARN(getLog, "Identity is null");
    return;
  }
  if (!identity->isAssociatedUri(uri)) {
    SAL_LOG_WARN(getLog, "%s is not an associated identity for %s", uri.getAddress(true).c_str(),
                 identity->getUri().getAddress(true).c_str());
    return;
  }
  SAL_LOG_INFO(getLog, "%s", uri.getAddress(true).c_str());
  m_PreferredIdentity = uri;
}

// Picks the local URI that suits the target's scheme. A valid target is used as given; otherwise
// the remote URI stands in. With no identity, the result is a URI holding only the scheme "sip".
Uri MediaDialog::getLocalIdentityUri(Uri target) {
  SAL::SmartPtr<SIPStackIdentity> identity = m_Manager ? getIdentity() : SAL::SmartPtr<SIPStackIdentity>();
  if (!identity) {
    Uri empty;
    empty.setScheme("sip");
    return empty;
  }
  if (!target.isValid()) {
    target = getRemoteUri();
    // In a conference later sources override earlier ones: the first invited user replaces the
    // remote URI, and the first participant in the conference info replaces both.
    if (m_bConference) {
      if (m_InvitedUsers.size() > 0) target = m_InvitedUsers[0];
      const ConferenceInfo& info = m_ConferenceInfo.getConferenceInfo();
      if (info.getUserCount() > 0) target = info.getUser(0)->entity;
    }
  }
  return identity->getUriForScheme(target);
}

// Tries the manager's maker for the type, then the built-in one for video, and finally falls back
// to an unknown session, so an unsupported line still gets a session in its place. A null media
// means the line comes from our own offer.
MediaSessionPtr MediaDialog::createMediaSession(const aString& mediaType, int32_t index,
                                                const SDPMediaDescription* media, const Attributes& attributes,
                                                bool secure) {
  // Counted before the session is made, so a session that reports ready during its creation finds
  // its count already there.
  if (ConfigurationStore::getInt("MediaDialog.WaitForSDP", 0) != 0) m_nMediaNotReady.fetch_add(1);
  SAL::SmartPtr<MediaSessionMaker> maker = m_Manager ? m_Manager->getMediaSessionMaker(mediaType) : nullptr;
  if (maker) {
    MediaSessionPtr session = maker->makeMediaSession(this, mediaType, index, media, attributes, secure);
    if (session) return session;
  }
  if (mediaType.compareNoCase("video") == 0) {
    SAL::SmartPtr<VideoMediaSessionMaker> video;
    video.attach(new VideoMediaSessionMaker);
    if (MediaSessionPtr session = video->makeMediaSession(this, mediaType, index, media, attributes, secure))
      return session;
  }
  SAL_LOG_WARN(getLog, "Unknown media type '%s'", mediaType.c_str());
  MediaSessionPtr session = UnknownMediaSession::create(this, index);
  // SDP matches offer and answer lines by position, so a line that cannot be served keeps its slot
  // and is turned down with port 0 instead of being left out. An empty type becomes "application"
  // to keep the line well formed.
  if (!media) {
    // A line of our own offer that nothing serves: its slot on port 0.
    SDPMediaDescription placeholder;
    placeholder.setMediaType(mediaType.isEmpty() ? "application" : mediaType.c_str());
    placeholder.setTransport("RTP/AVP");
    UnknownMediaSession::rejectedLine(placeholder, session->getLocalSDPOffer());
  }
  return session;
}

// The warning on incoming calls is only logged; the flag is set either way.
void MediaDialog::markAsEmergency(bool emergency) {
  if (emergency && isIncoming()) SAL_LOG_WARN(getLog, "Marking emergencyCall=true on an incoming call!");
  m_bEmergency = emergency;
}

// Only an incoming call's INVITE can tell who referred the caller to us. Otherwise the result is a
// URI with just the scheme "sip".
Uri MediaDialog::getReferredBy() {
  const DialogPtr own = getDialog();
  if (own && own->isIncoming()) {
    MessagePtr invite = own->getInitialRequest();
    if (invite && invite->hasReferredBy()) return Uri(invite->getReferredBy());
  }
  Uri empty;
  empty.setScheme("sip");
  return empty;
}

void MediaDialog::notifyOfferSent(int32_t value) {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) medias[i]->updateOfferPreconditions(value);
}

void MediaDialog::notifyOfferReceived(int32_t value) {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) medias[i]->updatePreconditions(value);
}

// Searches from the end, so with several sessions of one type the last added is returned. A null
// or unmatched type gives a null pointer.
MediaSessionPtr MediaDialog::getMediaSession(const char* mediaType) {
  SAL::MutexLock lock(m_MediaLock);
  for (int i = m_Medias.size() - 1; i >= 0; --i)
    if (mediaType && m_Medias[i]->getMediaType().compareNoCase(mediaType) == 0) return m_Medias[i];
  return MediaSessionPtr();
}

MediaSessionPtr MediaDialog::getMedia(int32_t index) {
  SAL::MutexLock lock(m_MediaLock);
  if (index < 0 || index >= m_Medias.size()) return MediaSessionPtr();
  return m_Medias[index];
}

// A null type counts all sessions, whatever their state.
int32_t MediaDialog::getMediaCount(const char* mediaType) {
  SAL::MutexLock lock(m_MediaLock);
  if (!mediaType) return m_Medias.size();
  int32_t count = 0;
  for (int i = 0; i < m_Medias.size(); ++i)
    if (m_Medias[i]->getMediaType().compareNoCase(mediaType) == 0) ++count;
  return count;
}

// Early media means the SDP exchange is complete while the call itself is not yet answered. The
// dialog is fetched before m_MediaLock is taken, so the two locks are not nested here.
bool MediaDialog::isEarlyMediaActive() {
  const DialogPtr own = getDialog();
  SAL::MutexLock lock(m_MediaLock);
  return m_nSDPState.load() == SDPStateActive && own && own->getState() == SIPDialog::dialogEarly;
}

// The unspecified addresses of IPv4 and IPv6 name no host that could be reached, so they count as
// no address.
bool MediaDialog::isUsableAddress(const aString& address) {
  return !address.isEmpty() && !(address == "0.0.0.0") && !(address == "[::]") && !(address == "::");
}

// Takes the first usable address among the media lines, looking only at lines that have a session.
// The session-level address is the fallback and is returned unchecked, which is why
// hasRemoteConnectionAddress tests the result again.
aString MediaDialog::getRemoteConnectionAddress() {
  SAL::MutexLock lock(m_MediaLock);
  for (int i = 0; i < m_Medias.size() && i < m_RemoteSDP.getMediaCount(); ++i) {
    const aString& address = m_RemoteSDP.getMediaAt(i).getConnection().m_address;
    if (isUsableAddress(address)) return address;
  }
  return m_RemoteSDP.getConnection().m_address;
}

bool MediaDialog::hasRemoteConnectionAddress() { return isUsableAddress(getRemoteConnectionAddress()); }

SAL::Host MediaDialog::getRemoteMediaHost(const SDPMediaDescription& media) {
  SAL::MutexLock lock(m_MediaLock);
  const SDPConnection& connection = media.getConnection();
  SAL::Host host;
  if (connection.isSet() && !(!isUsableAddress(connection.m_address) && media.getPort() == 0) &&
      !connection.m_address.isEmpty())
    host = connection.getHost();
  else
    host = m_RemoteSDP.getConnection().getHost();
  host.setPort(media.getPort());
  return host;
}

// True when the offer takes away receiving on each line: sendrecv to sendonly, or recvonly to
// inactive. One line with another change, or with local port 0, makes it false, and so does an
// empty list.
bool MediaDialog::isGoingOnHold() {
  SAL::MutexLock lock(m_MediaLock);
  if (m_Medias.size() == 0) return false;
  for (int i = 0; i < m_Medias.size(); ++i) {
    MediaSession* media = m_Medias[i].get();
    if (media->getLocalActive().getPort() == 0) return false;
    const int32_t active = media->getLocalActive().getDirection(), offer = media->getLocalSDPOffer().getDirection();
    if (!((active == SDP_DIRECTION_SENDRECV && offer == SDP_DIRECTION_SENDONLY) ||
          (active == SDP_DIRECTION_RECVONLY && offer == SDP_DIRECTION_INACTIVE)))
      return false;
  }
  return true;
}

// The reverse of isGoingOnHold: sendonly to sendrecv, or inactive to recvonly, on each line. An
// empty list gives true here, where the other gives false.
bool MediaDialog::isGoingOffHold() {
  SAL::MutexLock lock(m_MediaLock);
  if (m_Medias.size() == 0) return true;
  for (int i = 0; i < m_Medias.size(); ++i) {
    MediaSession* media = m_Medias[i].get();
    if (media->getLocalActive().getPort() == 0) return false;
    const int32_t active = media->getLocalActive().getDirection(), offer = media->getLocalSDPOffer().getDirection();
    if (!((active == SDP_DIRECTION_SENDONLY && offer == SDP_DIRECTION_SENDRECV) ||
          (active == SDP_DIRECTION_INACTIVE && offer == SDP_DIRECTION_RECVONLY)))
      return false;
  }
  return true;
}

// Only active sessions are considered, and all of them must be held. With none active the result
// is false, so a call without running media is not shown as held.
bool MediaDialog::isLocalHold() {
  SAL::MutexLock lock(m_MediaLock);
  int active = 0;
  for (int i = 0; i < m_Medias.size(); ++i) {
    if (m_Medias[i]->getState() != MediaSession::STATE_ACTIVE) continue;
    ++active;
    if (!m_Medias[i]->isLocalOnHold()) return false;
  }
  return active > 0;
}

// Same rule as isLocalHold, for a hold set by the other side.
bool MediaDialog::isRemoteHold() {
  SAL::MutexLock lock(m_MediaLock);
  int active = 0;
  for (int i = 0; i < m_Medias.size(); ++i) {
    if (m_Medias[i]->getState() != MediaSession::STATE_ACTIVE) continue;
    ++active;
    if (!m_Medias[i]->isRemoteOnHold()) return false;
  }
  return active > 0;
}

int64_t MediaDialog::getCallDurationMs() const {
  // One read of each: the call may end on the network's thread meanwhile.
  const int64_t established = m_nEstablishedMs.load();
  // Zero stands for a call not yet established. Established at 5000 and ended at 8000 gives 3000;
  // while the end is still zero, the current time is used instead.
  if (established == 0) return 0;
  const int64_t ended = m_nEndedMs.load();
  if (ended != 0) return ended - established;
  return SAL::Time::currentTimeMs() - established;
}

// A live audio session has the last word; m_nAudioSetting answers while there is none. The setter
// writes to both.
int32_t MediaDialog::getAudioSetting() {
  MediaSessionPtr audio = getMediaSession("audio");
  return audio ? audio->getAudioSetting() : m_nAudioSetting;
}

void MediaDialog::setAudioSetting(int32_t value) {
  m_nAudioSetting = value;
  MediaSessionPtr audio = getMediaSession("audio");
  if (audio) audio->setAudioSetting(value);
}

int32_t MediaDialog::getEndReason() const {
  const DialogPtr own = getDialog();
  return own ? own->getEndReason() : int32_t(SIPDialog::ER_Unknown);
}

// Values under one name add up rather than replace each other. doSendOffer puts them on the next
// request and then empties the map.
void MediaDialog::addExtraHeader(const char* name, const char* value) {
  if (!name) return;
  m_ExtraHeaders[aString(name)].add(aString(value ? value : ""));
}

// Appends to out without clearing it. An unknown name triggers the assertion and leaves out
// unchanged.
void MediaDialog::getExtraHeader(const char* name, SAL::Array<aString>& out) {
  if (!name) return;
  const auto* node = m_ExtraHeaders.findNode(aString(name));
  SAL_ASSERT_MSG(node, "m_ExtraHeaders.lookup(name)");
  if (node) out.append(node->value);
}

// doSendOffer adds these parts after the SDP. Unlike the extra headers it does not clear them, so
// a later re-INVITE carries them again.
int32_t MediaDialog::addMimePart(const SimpleMessage& part) { return m_MimeParts.add(part); }

void MediaDialog::setMultipartRelated() { m_MultipartType = "multipart/related; type=\"application/sdp\""; }

// Without a value the attribute consists of its name alone, the form SDP uses for flags.
void MediaDialog::addSessionAttribute(const char* name, const char* value) {
  if (!name || !value) {
    m_SessionAttributes.add(SDPAttribute(name ? name : ""));
    return;
  }
  m_SessionAttributes.add(SDPAttribute(name, value));
}

// The seconds are always replaced, while the code and text keep their old values unless a positive
// code or a text is given. Only values are stored: the timer starts when sendEarlyProgressMessage
// sends a 180, and a change made after that does not rearm it.
void MediaDialog::setRingingTimer(int32_t seconds, int32_t code, const char* text) {
  m_nRingingTimeout = seconds;
  if (code > 0) m_nRingingRejectCode = code;
  if (text) m_RingingRejectText = text;
}

void MediaDialog::setRingbackTimer(int32_t seconds, const char* text) {
  m_nRingbackTimeout = seconds;
  if (text) m_RingbackCancelText = text;
}

void MediaDialog::setOutgoingReferHandler(ReferProgressHandler* handler) { m_OutgoingReferHandler = handler; }

// Acts only if each line in use is audio in both directions. One video line or one held audio line
// leaves the whole SDP untouched, so the first loop checks everything before the second changes
// anything.
void MediaDialog::zeroRtcpBandwidth(SDP& sdp) {
  for (int i = 0; i < sdp.getMediaCount(); ++i) {
    const SDPMediaDescription& media = sdp.getMediaAt(i);
    if (media.getPort() != 0 && (media.getMediaType() != "audio" || media.getDirection() != SDP_DIRECTION_SENDRECV))
      return;
  }
  for (int i = 0; i < sdp.getMediaCount(); ++i) {
    SDPMediaDescription& media = sdp.getMediaAt(i);
    // A line on port 0 carries no media, so its bandwidth entries are dropped altogether.
    if (media.getPort() == 0) {
      media.m_bandwidths.removeAll();
      continue;
    }
    // RS and RR give the RTCP share for senders and receivers. They are set to zero only where
    // already present, so no new bandwidth lines appear.
    if (media.m_bandwidths.findNode(aString("RS"))) media.setBandwidth("RS", 0);
    if (media.m_bandwidths.findNode(aString("RR"))) media.setBandwidth("RR", 0);
  }
}

}  // namespace SIP
