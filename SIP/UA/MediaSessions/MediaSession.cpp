// The media session base: descriptions, states, hold flags and the
// defaults of the kinds' interface.
#include "SIP/UA/MediaSessions/MediaSession.h"

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

// Keeps what the kinds of media in a dialog share: the active, offered and answered descriptions,
// the state, the hold flags, and the links to dialog, handler and ready listener. Accepting a
// peer's change copies the new descriptions over the active ones, after which updateState derives
// the state from the ports and informs the handler. Hold changes are found by comparing an active
// direction with an offered one, so they must be looked for before that copy. The links are
// guarded by locks that are released before the handler, listener or dialog is called, and quit
// cuts them.
SAL_LOG_CHANNEL(getSessionLog, "sip.media.session")

namespace SIP {

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Removes the four direction attributes of a description.
void removeDirection(SDPMediaDescription& media) {
  media.removeAttribute("sendrecv");
  media.removeAttribute("sendonly");
  media.removeAttribute("recvonly");
  media.removeAttribute("inactive");
}

// Whether the media's initial INVITE (of an incoming SIP dialog) requires
// preconditions.
bool incomingRequiresPrecondition(MediaDialog* dialog) {
  // Without a dialog, or for an outgoing one, preconditions do not count as required.
  if (!dialog) return false;
  DialogPtr sipDialog = dialog->getDialog();
  if (!sipDialog || !sipDialog->isIncoming()) return false;
  MessagePtr invite = sipDialog->getInitialRequest();
  return invite && invite->findRequire("precondition") >= 0;
}

}  // namespace

MediaSession::MediaSession(MediaDialog* dialog, int32_t mediaIndex) : m_nMediaIndex(mediaIndex) {
  // Room for 16 hex digits and the terminating zero, which is set by hand below.
  char label[17];
  SAL::Math::randomizeIfUnseeded();
  SAL::randomString(label, 16, kHexDigits, 16);
  label[16] = 0;
  m_Label = label;
  {
    SAL::MutexLock lock(m_dialogLock);
    // The dialog is also the first ready listener. A session may be made without a dialog; it then
    // has no listener and a bare "sip" address as its peer.
    if (dialog) m_ReadyListener = dialog;
    m_RemoteUri.setScheme("sip");
    m_Dialog = dialog;
  }
  m_Policy = PreconditionPolicy::select(incomingRequiresPrecondition(dialog));
}

MediaSession::~MediaSession() = default;

aString MediaSession::getFeatureTags(bool forAnswer, int32_t method, int32_t statusCode) {
  (void)forAnswer;
  (void)method;
  (void)statusCode;
  return aString();
}

int32_t MediaSession::getLocalDirection() {
  // While the first offer is waiting, acceptDescriptions has not yet filled the active
  // description, so the answer being prepared is used. An offer within a running session still
  // gives the active direction.
  if (getDialogSDPState() == MediaDialog::SDPStateOfferRecvd) return m_LocalSDPAnswer.getDirection();
  return m_LocalSDPActive.getDirection();
}

int32_t MediaSession::getRemoteDirection() { return m_RemoteSDPActive.getDirection(); }

void MediaSession::setHandler(MediaSessionHandler* handler) {
  SAL::SmartPtr<MediaSessionHandler> held(handler);
  {
    SAL::MutexLock lock(m_handlerLock);
    m_Handler.swap(held);
  }
  // The handler replaced goes here, outside the lock.
}

SAL::SmartPtr<MediaSessionHandler> MediaSession::getHandler() const {
  SAL::MutexLock lock(m_handlerLock);
  return m_Handler;
}

void MediaSession::releaseHandler() {
  SAL::SmartPtr<MediaSessionHandler> old;
  {
    SAL::MutexLock lock(m_handlerLock);
    // The swap moves the last reference out, so a handler destroyed by this goes after the lock is
    // released.
    old.swap(m_Handler);
  }
}

void MediaSession::startMedia() { SAL_LOG_INFO(getSessionLog, "Not implemented"); }

bool MediaSession::setDevicesOnHold() {
  SAL_LOG_INFO(getSessionLog, "Not implemented");
  return false;
}

// Changes the offer only. The new direction is derived from the active description and not from
// the earlier offer, so repeated calls before an answer do not build on each other.
void MediaSession::setOfferOnHold(bool hold) {
  SAL_LOG_INFO(getSessionLog, "");
  const int32_t active = m_LocalSDPActive.getDirection();
  // The direction and hold flag are saved on the first change only. Saving them again on a second
  // call would make withdrawOffer restore an already changed direction.
  if (!m_bOfferDirectionKept) {
    m_bOfferDirectionKept = true;
    m_bLocalOnHoldBefore = m_bLocalOnHold;
    m_OfferDirectionBefore.empty();
    aString value;
    for (const char* name : {"sendrecv", "sendonly", "recvonly", "inactive"})
      if (m_LocalSDPOffer.getAttribute(name, value)) {
        m_OfferDirectionBefore = name;
        break;
      }
  }
  if (hold) {
    // Holding takes away the receiving half: sendrecv becomes sendonly, recvonly becomes inactive.
    // A media already inactive needs no change.
    if (active == SDP_DIRECTION_SENDRECV) {
      removeDirection(m_LocalSDPOffer);
      m_LocalSDPOffer.addAttribute("sendonly");
    } else if (active == SDP_DIRECTION_RECVONLY) {
      removeDirection(m_LocalSDPOffer);
      m_LocalSDPOffer.addAttribute("inactive");
    } else if (active == SDP_DIRECTION_SENDONLY) {
      SAL_LOG_ERROR(getSessionLog, "Cannot hold a media in a=sendonly");
    }
    if (m_bLocalOnHold) {
      SAL_LOG_WARN(getSessionLog, "Local media is already on hold!");
      return;
    }
    // A kind that holds its devices at once is marked on hold now. The default returns false, and
    // the flag then waits for remoteAccepted.
    if (setDevicesOnHold()) {
      SAL_LOG_INFO(getSessionLog, "setDevicesOnHold handled - local devices are now on hold");
      m_bLocalOnHold = true;
    }
    return;
  }
  // Resuming gives the receiving half back: sendonly becomes sendrecv, inactive becomes recvonly,
  // and other directions are offered as sendrecv. The hold flag is not cleared here but when the
  // peer accepts.
  removeDirection(m_LocalSDPOffer);
  if (active == SDP_DIRECTION_SENDONLY)
    m_LocalSDPOffer.addAttribute("sendrecv");
  else if (active == SDP_DIRECTION_INACTIVE)
    m_LocalSDPOffer.addAttribute("recvonly");
  else
    m_LocalSDPOffer.addAttribute("sendrecv");
}

void MediaSession::removeFromResponse() {
  const int32_t old = m_nState;
  // The state is set directly and the handler is not told, unlike when updateState finds a port of
  // 0.
  m_nState = STATE_REMOVED;
  SAL_LOG_DEBUG(getSessionLog, "(%s): state %d => %d", getMediaType().c_str(), old, m_nState.load());
}

int32_t MediaSession::setCompressedMediaSource(RefCounter* source) {
  SAL_LOG_INFO(getSessionLog, "(%p)", static_cast<void*>(source));
  SAL::SmartPtr<RefCounter> previous;  // released after the lock
  {
    SAL::MutexLock lock(m_sourceLock);
    previous = m_CompressedSource;
    m_CompressedSource = source;
  }
  // The offer is generated after the lock is released, and its result is handed to the caller.
  return generateOffer(0);
}

int32_t MediaSession::setSQM(int32_t value) {
  (void)value;
  SAL_REPORT("false");
  return 0;
}

bool MediaSession::reservedOperation() {
  SAL_REPORT("false");
  return false;
}

const SDPMediaDescription& MediaSession::getLocalSDP() {
  if (getDialogSDPState() == MediaDialog::SDPStateOfferRecvd) return m_LocalSDPAnswer;
  return m_LocalSDPActive;
}

void MediaSession::acceptPendingChange() {
  // Must come first, since updateState reads the ports of the active descriptions filled here.
  acceptDescriptions();
  updateState();
}

void MediaSession::acceptDescriptions() {
  // Compares the peer's offer with its active description, so it has to run before the copies
  // below make the two equal.
  if (isRemoteGoingOffHold()) {
    if (m_bRemoteOnHold) SAL_LOG_INFO(getSessionLog, "Media is going off hold");
    m_bRemoteOnHold = false;
  } else if (isRemoteGoingOnHold()) {
    if (!m_bRemoteOnHold) SAL_LOG_INFO(getSessionLog, "Media is going on hold");
    m_bRemoteOnHold = true;
  }
  m_LocalSDPActive = m_LocalSDPAnswer;
  // The next local offer starts from what has just been agreed.
  m_LocalSDPOffer = m_LocalSDPActive;
  m_RemoteSDPActive = m_RemoteSDPOffer;
  m_bOfferDirectionKept = false;
}

void MediaSession::withdrawOffer() {
  // Nothing is undone unless setOfferOnHold changed the offer since the last agreement.
  if (!m_bOfferDirectionKept) return;
  m_bOfferDirectionKept = false;
  SAL_LOG_INFO(getSessionLog, "(%s): offer withdrawn, direction %s again", getMediaType().c_str(),
               m_OfferDirectionBefore.isEmpty() ? "(none)" : m_OfferDirectionBefore.c_str());
  // Only the direction goes back; other changes to the offer stay. If the offer had no direction
  // attribute before, none is added.
  removeDirection(m_LocalSDPOffer);
  if (!m_OfferDirectionBefore.isEmpty()) m_LocalSDPOffer.addAttribute(m_OfferDirectionBefore.c_str());
  // A kind whose devices go on hold with the offer marked the hold then.
  m_bLocalOnHold = m_bLocalOnHoldBefore;
}

void MediaSession::remoteAccepted() {
  m_bOfferDirectionKept = false;
  const SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) {
    SAL_REPORT("m_MediaDialog");
    return;
  }
  // Only an offer within an active session can change the hold. The check compares the offer with
  // the active description, so it needs the old direction to be still in place there.
  if (dialog->getSDPState() == MediaDialog::SDPStateActiveOfferSent) {
    if (isLocalGoingOffHold()) {
      if (m_bLocalOnHold) SAL_LOG_INFO(getSessionLog, "Media is taken off hold");
      m_bLocalOnHold = false;
    } else if (isLocalGoingOnHold()) {
      if (!m_bLocalOnHold) SAL_LOG_INFO(getSessionLog, "Media is going on hold");
      m_bLocalOnHold = true;
    }
    return;
  }
  if (m_bLocalOnHold) SAL_LOG_INFO(getSessionLog, "Media is taken off hold");
  // In the other states the media starts off hold once the peer has accepted.
  m_bLocalOnHold = false;
}

bool MediaSession::reservedCheck(SAL::SmartPtr<MediaSession> other) {
  other.clear();
  return false;
}

void MediaSession::quit() {
  // Teardown runs first, while the handler and the dialog can still be reached.
  teardownMedia();
  releaseHandler();
  detachDialog();
}

void MediaSession::setState(int32_t state) {
  m_nState = state;
  // Leaving the removed state lets notifyEnded report once more when the media ends again.
  if (state != STATE_REMOVED) m_bEndNotified = false;
}

void MediaSession::setMute(bool muted, int32_t value) {
  m_bMuted = muted;
  onMuteChanged(muted, value);
}

void MediaSession::setAuxiliaryFlag(bool flag, int32_t value) {
  m_bAuxiliary = flag;
  onAuxiliaryFlagChanged(flag, value);
}

SAL::SmartPtr<MediaDialog> MediaSession::getMediaDialog() const {
  SAL::MutexLock lock(m_dialogLock);
  return m_Dialog;
}

void MediaSession::detachDialog() {
  // The peer is read from the dialog before the link goes, and both change
  // together: a reader sees the dialog or the copy, never neither.
  const SAL::SmartPtr<MediaDialog> attached = getMediaDialog();
  // The dialog is asked for its address with m_dialogLock free, so its own locking is not nested
  // inside this one.
  const Uri remote = attached ? attached->getRemoteUri() : Uri();
  // Both are declared outside the locked block, so references swapped into them are dropped after
  // the unlock.
  SAL::SmartPtr<MediaDialog> dialog;
  SAL::SmartPtr<MediaReadyListener> listener;
  {
    SAL::MutexLock lock(m_dialogLock);
    listener.swap(m_ReadyListener);
    if (!m_Dialog) return;
    // The link may have changed since the address was read; the copy is kept only if it belongs to
    // the dialog being detached.
    if (m_Dialog == attached) m_RemoteUri = remote;
    dialog.swap(m_Dialog);
  }
}

Uri MediaSession::getRemoteUri() const {
  SAL::SmartPtr<MediaDialog> dialog;
  {
    SAL::MutexLock lock(m_dialogLock);
    if (!m_Dialog) return m_RemoteUri;
    // The local reference keeps the dialog alive for the call below, even if detachDialog runs in
    // between.
    dialog = m_Dialog;
  }
  return dialog->getRemoteUri();
}

int32_t MediaSession::getDialogSDPState() const {
  const SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  return dialog ? dialog->getSDPState() : 0;
}

void MediaSession::setPreconditionPolicy(PreconditionPolicy* policy) {
  m_Policy = policy;
  if (m_Policy) m_Policy->reset();
}

void MediaSession::setMediaReady() {
  m_bMediaReady = true;
  SAL::SmartPtr<MediaReadyListener> listener;
  {
    SAL::MutexLock lock(m_dialogLock);
    // The listener is copied under the lock and called outside it, so it may come back into the
    // session.
    listener = m_ReadyListener;
  }
  if (listener) listener->onMediaReady(this);
}

void MediaSession::setIgnoreRtpMedia(bool ignore) {
  SAL_LOG_INFO(getSessionLog, "%d => %d", int(m_bIgnoreRtpMedia), int(ignore));
  m_bIgnoreRtpMedia = ignore;
}

void MediaSession::updateState() {
  const int32_t old = m_nState;
  SAL::logTimed(getSessionLog, SAL::LOG_DEBUG, "%s(%s): remote port %u, local port %u",
                "SIP::MediaSession::updateState", getMediaType().c_str(), unsigned(m_RemoteSDPActive.getPort()),
                unsigned(m_LocalSDPActive.getPort()));
  // In SDP a port of 0 means the media is refused or removed, so a zero on either side is enough
  // to end it.
  if (m_RemoteSDPActive.getPort() == 0 || m_LocalSDPActive.getPort() == 0) {
    m_nState = STATE_REMOVED;
    notifyEnded();
  } else {
    m_nState = STATE_ACTIVE;
    SAL::SmartPtr<MediaSessionHandler> handler = getHandler();
    if (handler) {
      // Only a new media counts as started; one that becomes active from another state is reported
      // as updated.
      if (old == STATE_NEW)
        handler->onMediaStarted(this);
      else
        handler->onMediaUpdated(this);
    }
  }
  SAL::logTimed(getSessionLog, SAL::LOG_DEBUG, "%s(%s): state %d => %d", "SIP::MediaSession::updateState",
                getMediaType().c_str(), old, m_nState.load());
}

void MediaSession::notifyEnded() {
  // The handler hears of an end once, even if updateState finds the ports at 0 several times.
  if (m_bEndNotified) return;
  m_bEndNotified = true;
  SAL::SmartPtr<MediaSessionHandler> handler = getHandler();
  if (handler) handler->onMediaEnded(this);
}

bool MediaSession::isLocalGoingOnHold() const {
  if (m_LocalSDPActive.getPort() == 0) return false;
  const int32_t active = m_LocalSDPActive.getDirection(), offer = m_LocalSDPOffer.getDirection();
  // The same two steps setOfferOnHold makes. Since it does not offer inactive for a sendrecv
  // media, that pair is not looked for here.
  return (active == SDP_DIRECTION_SENDRECV && offer == SDP_DIRECTION_SENDONLY) ||
         (active == SDP_DIRECTION_RECVONLY && offer == SDP_DIRECTION_INACTIVE);
}

bool MediaSession::isLocalGoingOffHold() const {
  if (m_LocalSDPActive.getPort() == 0) return false;
  const int32_t active = m_LocalSDPActive.getDirection(), offer = m_LocalSDPOffer.getDirection();
  return (active == SDP_DIRECTION_SENDONLY && offer == SDP_DIRECTION_SENDRECV) ||
         (active == SDP_DIRECTION_INACTIVE && offer == SDP_DIRECTION_RECVONLY);
}

bool MediaSession::isRemoteGoingOnHold() const {
  if (m_RemoteSDPActive.getPort() == 0) return false;
  const int32_t active = m_RemoteSDPActive.getDirection(), offer = m_RemoteSDPOffer.getDirection();
  // A peer may also stop both ways at once, so sendrecv to inactive counts as a hold, as does
  // recvonly to inactive.
  return (active == SDP_DIRECTION_SENDRECV && (offer == SDP_DIRECTION_SENDONLY || offer == SDP_DIRECTION_INACTIVE)) ||
         (active == SDP_DIRECTION_RECVONLY && offer == SDP_DIRECTION_INACTIVE);
}

bool MediaSession::isRemoteGoingOffHold() const {
  if (m_RemoteSDPActive.getPort() == 0) return false;
  const int32_t active = m_RemoteSDPActive.getDirection(), offer = m_RemoteSDPOffer.getDirection();
  // Going from inactive, both recvonly and sendrecv end the hold, since the peer may take up
  // either one direction or both.
  return (active == SDP_DIRECTION_SENDONLY && offer == SDP_DIRECTION_SENDRECV) ||
         (active == SDP_DIRECTION_INACTIVE && (offer == SDP_DIRECTION_RECVONLY || offer == SDP_DIRECTION_SENDRECV));
}

}  // namespace SIP
