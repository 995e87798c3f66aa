// The media dialog's timers (LIVENESS, SEND_UPDATE, RINGING, RINGBACK), the
// liveness check, the session-timer values it asks for (RFC 4028), QoS
// preconditions, recording attributes and the camera questions.
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

// Reacts to the dialog's named timers: it hangs up when no media is alive, sends a delayed UPDATE
// or progress message, and ends offers that rang too long. The QoS functions copy each media's
// precondition record into its descriptions, and qosAvailable then arms the timer whose expiry
// sends the message. Recording is negotiated through the "record" and "recordpref" attributes, and
// a local change of them leads to a new offer. Results go to the listener, which may be null and
// is held by a local pointer while it is called.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

constexpr uint32_t kLivenessMs = 4000;

int32_t larger(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

// Timers are told apart by name, not by id. The argument is a small number packed into a pointer
// and must not be dereferenced.
void MediaDialog::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  const intptr_t argument = reinterpret_cast<intptr_t>(arg);
  if (m_LivenessTimer == timerName) {
    checkLiveness();
    SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
    // Each expiry arms the next, so this is a repeating check. The state is read after
    // checkLiveness, so if hanging up has brought it to SDPStateNone the timer is not started
    // again.
    if (timers && m_nSDPState.load() != SDPStateNone) timers->setTimer(kLivenessMs, this, nullptr, m_LivenessTimer);
  } else if (m_SendUpdateTimer == timerName) {
    SAL::SmartPtr<DialogManager> manager = m_DialogManager;
    if (!manager) return;
    // qosAvailable passes 1 for an incoming dialog, which gets a progress message here, and null
    // for an outgoing one, which goes on to the UPDATE.
    if (argument == 1) {
      sendEarlyProgressMessage();
      return;
    }
    const DialogPtr own = getDialog();
    if (!own) return;
    MessagePtr update = manager->createRequest(own, Method::UPDATE);
    if (!update) return;
    update->setHeader("Content-Type", "application/sdp");
    // The offer is generated at expiry and not when the timer was armed, so it reflects the medias
    // as they are now.
    update->setBody(generateMyOfferedSDP());
    // Mode 3 (optional preconditions) is announced in Supported, mode 4 (mandatory) in Require;
    // with mode 0 neither header is added.
    const int32_t mode = getPreconditionMode();
    if (mode == 3)
      update->addSupported("precondition");
    else if (mode == 4)
      update->addRequire("precondition");
    manager->send(update);
  } else if (m_RingbackTimer == timerName) {
    SAL_LOG_WARN(getLog, "Ringback timer expired");
    cancelOfferAs(486, m_RingbackCancelText.isEmpty() ? nullptr : m_RingbackCancelText.c_str(),
                  "SIP::MediaDialog::cancelOffer");
  } else if (m_RingingTimer == timerName) {
    const int32_t state = m_nSDPState.load();
    // The offer may have been answered or withdrawn before the timer fired, so only an offer still
    // waiting is rejected.
    if (state != SDPStateOfferRecvd && state != SDPStateActiveOfferRecvd) return;
    SAL_LOG_WARN(getLog, "Ringing timer expired");
    SAL::Array<aString> types;
    // The types are collected before the rejection, while the change that brought the new medias
    // is still pending.
    collectNewMediaTypes(types);
    rejectPendingChange(m_nRingingRejectCode, m_RingingRejectText.isEmpty() ? nullptr : m_RingingRejectText.c_str());
    SAL::SmartPtr<MediaDialogListener> listener = getListener();
    // The listener hears of rejected medias only when the offer came within an active session,
    // judged by the state read before the rejection.
    if (state == SDPStateActiveOfferRecvd && listener) listener->onMediaRejected(this, types);
  }
}

void MediaDialog::startLivenessTimer() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (timers) timers->setTimer(kLivenessMs, this, nullptr, m_LivenessTimer);
}

void MediaDialog::stopLivenessTimer() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (!timers) return;
  // The waiting UPDATE or progress message is dropped together with the liveness check.
  timers->cancel(m_LivenessTimer);
  timers->cancel(m_SendUpdateTimer);
}

void MediaDialog::stopRingTimers() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (!timers) return;
  timers->cancel(m_RingbackTimer);
  timers->cancel(m_RingingTimer);
}

// One living media is enough to keep the call. In the active state an empty media list counts as
// no life and ends in a hang-up.
void MediaDialog::checkLiveness() {
  if (ConfigurationStore::getInt("SIP.Dialog.CheckLiveness", 1) == 0) return;
  {
    // The lock covers only the state and the media list; the tracker, the listener and hangUp are
    // called after it is released, so they can use the dialog without meeting a lock held here.
    SAL::MutexLock lock(m_MediaLock);
    if (m_nSDPState.load() != SDPStateActive) return;
    for (int i = 0; i < m_Medias.size(); ++i)
      if (m_Medias[i]->isAlive(0, 0)) return;
  }
  if (getDialogType() == 1) MediaSessionTrackerImpl::getInstance()->notifyMediaFailed(m_RemoteUri);
  SAL_LOG_WARN(getLog, "Hanging up due to inactivity timer");
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  // The listener is told of the inactivity before the hang-up begins.
  if (listener) listener->onInactivity(this);
  hangUp(500, "Inactivity Timer", 0);
}

void MediaDialog::requestSessionTimer(int32_t seconds, int32_t minSE, int32_t refresher) {
  (void)minSE;
  SAL_LOG_INFO(getLog, "SE=%d, minSE=%d, refresher=%d", seconds, -1, refresher);
  m_nSessionExpires = seconds;
  m_nMinSE = -1;
  m_nRefresher = refresher;
}

void MediaDialog::enableSessionExpires() {
  SAL_LOG_INFO(getLog, "type=%d", 1);
  m_nRefresher = 1;
  // The manager's default is preferred. Without a manager the setting is read directly, and 1800
  // seconds, half an hour, applies when it is not set.
  m_nSessionExpires = m_DialogManager ? m_DialogManager->getDefaultSessionExpires()
                                      : ConfigurationStore::getInt("Session.Expires", 1800);
}

// A failed refresh is only reported; nothing here ends the call.
void MediaDialog::onDialogRefreshFailed(DialogPtr dialog) {
  (void)dialog;
  SAL_LOG_INFO(getLog, "for call id %s", getCallID().c_str());
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  if (listener) listener->onDialogRefreshFailed(this);
}

// Records that local resources are reserved, brings the offers up to date and arms the update
// timer. Nothing is sent from here: onTimer sends the message when the delay is over.
void MediaDialog::qosAvailable() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (timers) {
    // The armed flag is read under the timer manager's own lock. If a message is already waiting,
    // the function leaves before it changes a policy, and the running delay is not restarted.
    timers->lock();
    const bool armed = m_SendUpdateTimer.isArmed();
    timers->unlock();
    if (armed) {
      SAL_LOG_ERROR(getLog, "Update timer is set -- UPDATE will be sent shortly");
      return;
    }
  }
  SAL_LOG_INFO(getLog, "");
  if (!timers) {
    SAL_LOG_ERROR(getLog, "No timer manager");
    return;
  }
  const int32_t state = m_nSDPState.load();
  if (state == SDPStateNone) {
    SAL_LOG_WARN(getLog, "Wrong SDP state %d to be sending UPDATE", state);
    return;
  }
  SAL::Array<MediaSessionPtr> medias;
  // The loop works on its own list, so m_MediaLock is not held while the policies are called.
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) {
    PreconditionPolicyPtr policy = medias[i]->getPreconditionPolicy();
    if (!policy) continue;
    // This must come before the copy below, or the offer would carry the record from before the
    // reservation.
    policy->localQosReserved();
    SDPPreconditions& offered = medias[i]->getLocalSDPOffer().getPreconditions();
    const SDPPreconditions& record = policy->getRecord();
    // Only current and desired values are copied; the enabled and confirm flags of the offer stay
    // as they are, unlike in updatePreconditionStates.
    offered.m_localCurrent = record.m_localCurrent;
    offered.m_localDesiredDirection = record.m_localDesiredDirection;
    offered.m_localDesiredStrength = record.m_localDesiredStrength;
    offered.m_remoteCurrent = record.m_remoteCurrent;
    offered.m_remoteDesiredDirection = record.m_remoteDesiredDirection;
    offered.m_remoteDesiredStrength = record.m_remoteDesiredStrength;
  }
  const bool incoming = isIncoming();
  // An incoming dialog sends its progress message only if one was pending, and clearing the flag
  // keeps a later call from sending another. It waits 2000 ms, while an outgoing dialog waits 200
  // ms before its UPDATE.
  if (incoming && m_bUpdatePending) {
    m_bUpdatePending = false;
    SAL_LOG_DEBUG(getLog, "Sending 180 ringing");
    timers->setTimer(2000, this, reinterpret_cast<void*>(intptr_t(1)), m_SendUpdateTimer);
  } else if (!incoming) {
    SAL_LOG_DEBUG(getLog, "Sending UPDATE");
    timers->setTimer(200, this, nullptr, m_SendUpdateTimer);
  }
}

// The counterpart of qosAvailable for answers: the peer's values are merged into each policy
// first, and the merged record is then written to the local answer.
void MediaDialog::updatePreconditionStates() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) {
    PreconditionPolicyPtr policy = medias[i]->getPreconditionPolicy();
    if (!policy) continue;
    // The values last received for the media, as the peer wrote them (its
    // "local" is our remote).
    policy->mergeRemote(medias[i]->getRemoteOffer().getPreconditions());
    const SDPPreconditions& record = policy->getRecord();
    SDPPreconditions& answer = medias[i]->getLocalSDPAnswer().getPreconditions();
    // The enabled and confirm flags are copied too, so the answer takes over whether preconditions
    // apply at all.
    answer.m_bEnabled = record.m_bEnabled;
    answer.m_localCurrent = record.m_localCurrent;
    answer.m_localDesiredDirection = record.m_localDesiredDirection;
    answer.m_localDesiredStrength = record.m_localDesiredStrength;
    answer.m_bLocalConfirm = record.m_bLocalConfirm;
    answer.m_remoteCurrent = record.m_remoteCurrent;
    answer.m_remoteDesiredDirection = record.m_remoteDesiredDirection;
    answer.m_remoteDesiredStrength = record.m_remoteDesiredStrength;
  }
}

// Gives 4 when an active record has a mandatory strength on either side, 3 when the strongest is
// optional, and 0 otherwise. onTimer turns the number into a header.
int32_t MediaDialog::getPreconditionMode() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  bool optional = false;
  for (int i = 0; i < medias.size(); ++i) {
    PreconditionPolicyPtr policy = medias[i]->getPreconditionPolicy();
    if (!policy || !policy->getRecord().isActive()) continue;
    const SDPPreconditions& record = policy->getRecord();
    if (record.m_localDesiredStrength == SDPPreconditions::STRENGTH_MANDATORY ||
        record.m_remoteDesiredStrength == SDPPreconditions::STRENGTH_MANDATORY)
      return 4;
    // An optional strength does not end the search, since a later media may be mandatory: optional
    // followed by mandatory gives 4, not 3.
    if (record.m_localDesiredStrength == SDPPreconditions::STRENGTH_OPTIONAL ||
        record.m_remoteDesiredStrength == SDPPreconditions::STRENGTH_OPTIONAL)
      optional = true;
  }
  return optional ? 3 : 0;
}

int32_t MediaDialog::getPreconditionState() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  int32_t state = PreconditionPolicy::STATE_NONE;
  for (int i = 0; i < medias.size(); ++i) {
    PreconditionPolicyPtr policy = medias[i]->getPreconditionPolicy();
    // The highest state of the medias counts, so the result relies on the numeric order of the
    // policy's state values.
    if (policy) state = larger(state, policy->getState());
  }
  return state;
}

bool MediaDialog::isLocalRecording() { return m_RecordAttribute == "on"; }

bool MediaDialog::isRemoteRecording() {
  aString value;
  // The peer's value is compared without case, since it comes from outside; our own attribute is
  // written below in lower case and compared exactly.
  return m_RemoteSDP.getAttribute("record", value) && value.compareNoCase("on") == 0;
}

// Needs an active session, a peer that has not declined and a video media. A false result leaves
// the attribute unchanged and sends no offer.
bool MediaDialog::startLocalRecording(RefCounter* target) {
  if (isLocalRecording()) {
    SAL_LOG_ERROR(getLog, "Already recording");
    return false;
  }
  if (m_nSDPState.load() != SDPStateActive) {
    SAL_LOG_WARN(getLog, "Wrong SDP state %d", m_nSDPState.load());
    return false;
  }
  aString preference;
  // Only an explicit "off" forbids recording; a missing attribute or another value allows it.
  if (m_RemoteSDP.getAttribute("recordpref", preference) && preference.compareNoCase("off") == 0) {
    SAL_LOG_WARN(getLog, "Remote has requested not to allow recording");
    return false;
  }
  MediaSessionPtr media = getMediaSession("video");
  auto* video = dynamic_cast<VideoMediaSession*>(media.get());
  // The cast gives null both when there is no video media and when it is of another class, so one
  // check covers both.
  if (!video) {
    SAL_LOG_ERROR(getLog, "No video session");
    return false;
  }
  // The recorder starts before the attribute is set, so the peer is not told of a recording that
  // failed to start.
  if (!video->startLocalRecording(target)) return false;
  m_RecordAttribute = "on";
  sendOffer(nullptr, nullptr);
  return true;
}

void MediaDialog::stopLocalRecording() {
  if (m_nSDPState.load() != SDPStateActive) {
    SAL_LOG_ERROR(getLog, "Wrong SDP state %d", m_nSDPState.load());
    return;
  }
  MediaSessionPtr media = getMediaSession("video");
  if (!media) {
    SAL_LOG_ERROR(getLog, "No video session");
    return;
  }
  if (auto* video = dynamic_cast<VideoMediaSession*>(media.get())) video->stopLocalRecording();
  // An offer is sent only if recording had been announced. The attribute becomes "off" and not
  // empty, so checkRecordAttributes can still report the end.
  if (isLocalRecording()) {
    m_RecordAttribute = "off";
    sendOffer(nullptr, nullptr);
  }
}

void MediaDialog::refuseRemoteRecording() {
  if (!isRemoteRecording()) return;
  // The preference is left alone unless the peer is recording now. The new offer then carries the
  // refusal to it.
  m_RecordPrefAttribute = "off";
  sendOffer(nullptr, nullptr);
}

void MediaDialog::checkRecordAttributes() {
  aString remoteRecord, remotePreference;
  const bool hasRecord = m_RemoteSDP.getAttribute("record", remoteRecord);
  const bool hasPreference = m_RemoteSDP.getAttribute("recordpref", remotePreference);
  SAL_LOG_INFO(getLog, "Local record=%s, remote record=%s, remote recordpref=%s", m_RecordAttribute.c_str(),
               remoteRecord.c_str(), remotePreference.c_str());
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  // An attribute that is neither "on" nor "off", as before a first recording, brings no report.
  if (m_RecordAttribute == "on") {
    if (listener) listener->onLocalRecording(true);
  } else if (m_RecordAttribute == "off") {
    if (listener) listener->onLocalRecording(false);
  }
  if (hasRecord && remoteRecord.compareNoCase("on") == 0) {
    if (listener) listener->onRemoteRecording(true);
  } else if (hasRecord && remoteRecord.compareNoCase("off") == 0) {
    if (listener) listener->onRemoteRecording(false);
  }
  // A peer that declines during our recording makes it stop, which sends a new offer; the listener
  // learns of the refusal after that.
  if (hasPreference && remotePreference.compareNoCase("off") == 0 && m_RecordAttribute == "on") {
    stopLocalRecording();
    if (listener) listener->onRecordingDeclined();
  }
}

int32_t MediaDialog::getVideoDeviceResolutions(SAL::Array<VideoResolution>& list) {
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  // Without a listener the result is 0 and the list is left as the caller passed it.
  const int32_t result = listener ? listener->getVideoDeviceResolutions(list) : 0;
  SAL_LOG_INFO(getLog, "result %d, %d sizes", result, list.size());
  return result;
}

int32_t MediaDialog::getVideoDevice(SAL::SmartPtr<RefCounter>& device) {
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  const int32_t result = listener ? listener->getVideoDevice(device) : 0;
  SAL_LOG_INFO(getLog, "result %d, %p", result, static_cast<void*>(device.get()));
  return result;
}

void MediaDialog::notifyMediaError(int32_t code) {
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  if (listener) listener->onMediaError(this, code);
}

// Reports only; unlike checkLiveness it does not hang up.
void MediaDialog::notifyInactivity() {
  SAL::SmartPtr<MediaDialogListener> listener = getListener();
  if (listener) listener->onInactivity(this);
}

}  // namespace SIP
