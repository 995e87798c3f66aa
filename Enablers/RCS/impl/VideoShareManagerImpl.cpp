/*
 * Runs one-way video sharing over SIP: at most one outgoing and one incoming video dialog, both
 * with the same remote party. startVideoOut() and onDialogStart() set up pending shares, the
 * dialog events move them to active or back to idle, and the stop functions end them. State
 * changes are made and numbered under m_lock, and tell() then reports them to the listener in that
 * order. An outgoing share refused with a 503 or 403 can be started again by VsRetry503 or
 * VideoShareRetry403, both through retryVideoShare(). quit() ends the shares, withdraws the
 * registrations made by the constructor and drops the references the objects hold on each other.
 */
#include "Enablers/RCS/impl/VideoShareManagerImpl.h"

#include <cstdlib>
#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264SDP.h"

namespace RCS {

namespace {

SAL_LOG_CHANNEL(getLog, "rcs.videoshare")
SAL_LOG_CHANNEL(getRetryLog, "rcs.videoshare.retry503")

using SAL::ConfigurationStore;

// Begins with ";" because addVideoShareTags() appends it directly to the text of the Contact's
// name-addr. The colons of the URNs are written as %3A inside the quoted values.
constexpr const char* kVsContactTags =
    ";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\""
    ";+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-vs\"";
constexpr const char* kAcceptMmtel = "*;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"";
constexpr const char* kAcceptVs = "*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-vs\"";
constexpr int32_t kSessionExpires = 1800;

// The token is read under the timer manager's own lock, so the answer cannot mix with a timer
// being set or fired at that moment. It may be out of date once the lock is released. Without a
// timer manager nothing can be armed.
bool tokenArmed(SAL::TimerManager* timers, SAL::TimerToken& token) {
  if (!timers) return false;
  timers->lock();
  const bool armed = token.isArmed();
  timers->unlock();
  return armed;
}

// Callers test the result for null before using it, so sharing goes on without a tracker.
SAL::SmartPtr<SIP::MediaSessionTrackerImpl> tracker() { return SIP::MediaSessionTrackerImpl::getInstance(); }

// The global telephone number a URI carries, without the visual separators
// of RFC 3966 ("-", ".", "(", ")") and the parameters after it: the number
// of a tel URI, or a sip / sips user part written as one ("+" and digits,
// with or without user=phone). Empty for anything else, local numbers
// included (they would need their phone-context to compare).
aString globalNumberOf(const SIP::Uri& uri) {
  if (!uri.isTel() && !uri.isSip()) return aString();
  const aString number = SIP::numberOfUserPart(uri.getUser());
  if (!number.startsWith("+")) return aString();
  aString digits("+");
  // Copies the digits and skips the separators: "+1-613-555-0123" gives "+16135550123". Any other
  // character, such as a letter, makes the whole number unusable rather than being dropped, so two
  // different users cannot shrink to the same digits.
  for (const char* p = number.c_str() + 1; p < number.end(); ++p) {
    // The test for 0 is needed because strchr() also finds the terminating null of its string, so
    // a null byte inside the number would otherwise pass as a separator.
    if (*p >= '0' && *p <= '9')
      digits.append(*p);
    else if (*p == 0 || !std::strchr("-.()", *p))
      return aString();
  }
  // A "+" with no digit after it counts as no number.
  return digits.getLength() > 1 ? digits : aString();
}

// Whether two URIs name one party of a call. A tel URI has no host, so
// against it the number is what counts: the network may assert a caller as
// "tel:+1-613-555-0123" where the client writes the same party as
// "sip:+16135550123@domain;user=phone".
bool sameParty(const SIP::Uri& a, const SIP::Uri& b) {
  if (a.matches(b)) return true;
  // Two URIs that both have a host must satisfy matches(). The same number at two different
  // domains is not taken as one party, since the comparison by number is reserved for pairs with a
  // tel URI.
  if (!a.isTel() && !b.isTel()) return false;
  const aString number = globalNumberOf(a);
  // The test for empty matters: two URIs without a global number both give an empty string and
  // would otherwise compare as equal.
  return !number.isEmpty() && number == globalNumberOf(b);
}

}  // namespace

// ================================================================ VsRetry503

VsRetry503::VsRetry503(SIP::SIPClient* client, VideoShareManagerImpl* manager, SAL::TimerManager* fallbackTimers) {
  // The timer manager comes from the client when there is one, and the fallback is used only
  // without a client. With neither, the object still exists, but handleVs503() declines every 503
  // because it has nothing to wait with.
  SAL::SmartPtr<SAL::TimerManager> timers;
  if (client) timers = client->getTimerManager();
  else if (fallbackTimers) timers = fallbackTimers;
  else SAL_LOG_ERROR(getRetryLog, "%s(): Client is not set", "VsRetry503");
  if (!timers) SAL_LOG_ERROR(getRetryLog, "%s(): Timer Mgr not set", "VsRetry503");
  SAL::MutexLock lock(m_refsLock);
  m_manager = manager;
  m_timerManager.swap(timers);
}

VsRetry503::~VsRetry503() {
  if (SAL::SmartPtr<SAL::TimerManager> t = timers()) t->cancel(m_token);
}

// Returns a counted reference taken under m_refsLock, so the object stays alive for the caller
// even if quit() empties the member meanwhile. The result is null after quit().
SAL::SmartPtr<VideoShareManagerImpl> VsRetry503::manager() {
  SAL::MutexLock lock(m_refsLock);
  return m_manager;
}

SAL::SmartPtr<SAL::TimerManager> VsRetry503::timers() {
  SAL::MutexLock lock(m_refsLock);
  return m_timerManager;
}

bool VsRetry503::isArmed() { return tokenArmed(timers().get(), m_token); }

// Decides whether a failed share is tried again after the time in Retry-After. True means that the
// timer is set and the caller must leave the dialog recorded; false means that the share ends as
// usual.
bool VsRetry503::handleVs503(const SIP::MessagePtr& response, const SIP::Uri& remote) {
  // Every final result clears the count, and only an accepted 503 sets it again, so two 503s in a
  // row are not both retried. Example: a first 503 finds 0, stores 1 and sets the timer; a 503 to
  // the retry finds 1, leaves 0 and is declined at the loop check below.
  const int32_t previous = m_count.exchange(0);
  if (!response || response->getStatusCode() != 503) return false;
  if (!response->hasHeader("Retry-After")) {
    SAL_LOG_INFO(getRetryLog, "%s(): No retry-after in 503", "handleVs503");
    return false;
  }
  const aString value = response->getHeader("Retry-After");
  // The leading decimal digits; anything else reads as 0.
  long seconds = 0;
  // Reads "120;duration=60" as 120 and "soon" as 0. The limit is tested before each digit is
  // added, so the largest result is 86399 * 10 + 9 = 863999 seconds. Times 1000 that is 863999000
  // ms, which still fits the uint32_t passed to setTimer().
  for (const char* c = value.c_str(); *c >= '0' && *c <= '9' && seconds < 86400; ++c) seconds = seconds * 10 + (*c - '0');
  if (seconds <= 0) {
    SAL_LOG_INFO(getRetryLog, "%s(): Retry-after value %s (%d) invalid", "handleVs503", value.c_str(),
                 int(seconds));
    return false;
  }
  SAL::SmartPtr<SAL::TimerManager> timerManager = timers();
  if (!timerManager) {
    SAL_LOG_ERROR(getRetryLog, "%s(): Timer Mgr not set", "handleVs503");
    return false;
  }
  if (isArmed()) {
    SAL_LOG_ERROR(getRetryLog, "%s(): Retry-after timer already set", "handleVs503");
    return false;
  }
  if (previous >= 1) {
    SAL_LOG_WARN(getRetryLog, "%s(): 503 loop detected, ignoring this 503", "handleVs503");
    return false;
  }
  if (ConfigurationStore::getInt("VideoShare.Handle503", 1) == 0) {
    SAL_LOG_INFO(getRetryLog, "%s(): Disabled by configuration", "handleVs503");
    return false;
  }
  m_count.store(1);
  // Stored before the timer is set, because onTimer() reads it from there to know whom to call
  // again.
  m_remote = SIP::SipUri(remote);
  timerManager->setTimer(uint32_t(seconds) * 1000u, this, nullptr, m_token);
  SAL_LOG_INFO(getRetryLog, "%s(): Setting retry-after for %d seconds for remote %s", "handleVs503",
               int(seconds), m_remote.getAddress(true).c_str());
  return true;
}

void VsRetry503::onTimer(uint64_t, void*, const aString&) {
  SAL_LOG_INFO(getRetryLog, "%s(): Retry-after timer hit for remote %s", "onTimer",
               m_remote.getAddress(true).c_str());
  // The reference is copied first so that m_refsLock is free during the call. The manager takes
  // m_refsLock through stop() and quit() while holding its own m_lock; holding the two in the
  // opposite order here could deadlock.
  SAL::SmartPtr<VideoShareManagerImpl> manager = this->manager();
  // The retry goes through startVideoOut(), which calls stop() on this object. The flag makes that
  // stop() return at once, so the count stays 1 and a second 503 is recognised as a loop.
  m_retrying.store(true);
  if (manager) manager->retryVideoShare(m_remote, true, 503);
  m_retrying.store(false);
}

// Cancels a waiting retry and forgets the earlier 503, so the next share starts with a clean
// count. During the retry made by onTimer() it does nothing.
void VsRetry503::stop() {
  SAL_LOG_INFO(getRetryLog, "%s(): Retrying=%d", "stop", int(m_retrying.load()));
  if (m_retrying.load()) return;
  SAL::SmartPtr<SAL::TimerManager> timerManager = timers();
  if (timerManager && isArmed()) timerManager->cancel(m_token);
  SAL_LOG_INFO(getRetryLog, "%s(): 503 fail count reset to 0", "stop");
  m_count.store(0);
}

void VsRetry503::quit() {
  SAL_LOG_INFO(getRetryLog, "%s(): ", "quit");
  stop();
  // Declared outside the locked block so that the references are released only after m_refsLock is
  // free. Dropping the last one could run a destructor, which should not happen under the lock.
  SAL::SmartPtr<VideoShareManagerImpl> manager;
  SAL::SmartPtr<SAL::TimerManager> timerManager;
  {
    SAL::MutexLock lock(m_refsLock);
    manager.swap(m_manager);
    timerManager.swap(m_timerManager);
  }
  // Cancels again because stop() returns early, without cancelling, while a retry is running.
  if (timerManager) timerManager->cancel(m_token);
}

// ================================================================ VideoShareRetry403

VideoShareRetry403::VideoShareRetry403(SIP::SIPClient* client, VideoShareManagerImpl* manager, const SIP::Uri& remote)
    : SIP::Retry403(client), m_remote(remote) {
  SAL::MutexLock lock(m_lock);
  m_manager = manager;
}

// Hands the outcome of the wait to the manager, at most once, since the swap leaves m_manager
// empty. The call is made after m_lock is released: cancelRetry403() takes this lock while the
// manager's own is held, so calling with it held would reverse the order.
void VideoShareRetry403::retry(bool registered) {
  SAL::SmartPtr<VideoShareManagerImpl> manager;
  {
    SAL::MutexLock lock(m_lock);
    manager.swap(m_manager);
  }
  if (manager) manager->retryVideoShare(m_remote, registered, 403);
}

// Takes away the manager so that a later retry() does nothing. Returns true only if the retry had
// not yet run or been detached, which tells cancelRetry403() whether a waiting share was really
// dropped.
bool VideoShareRetry403::detach() {
  SAL::SmartPtr<VideoShareManagerImpl> manager;
  // The lock is declared after the local reference and is therefore destroyed first, so the
  // manager is released with m_lock already free.
  SAL::MutexLock lock(m_lock);
  manager.swap(m_manager);
  return bool(manager);
}

// ================================================================ the manager

VideoShareManagerImpl::VideoShareManagerImpl(SIP::SIPClient* client, SIP::MediaDialogManager* manager) {
  SAL_LOG_INFO(getLog, "%s(%p)", "VideoShareManagerImpl", static_cast<void*>(this));
  {
    SAL::MutexLock lock(m_lock);
    m_client = client;
    m_manager = manager;
    // The client's timer manager is preferred; the dialog manager's is taken when there is no
    // client or the client has none. m_timers may remain null, in which case an outgoing share
    // runs without a timeout.
    if (client) m_timers = client->getTimerManager();
    if (!m_timers && manager) m_timers = manager->getTimerManager();
  }
  // Registered only after the members are filled in, since events may arrive from here on. quit()
  // withdraws both registrations.
  if (manager) manager->addHandler(this, true);
  if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->addListener(this);
}

VideoShareManagerImpl::~VideoShareManagerImpl() {
  SAL::MutexLock lock(m_lock);
  if (m_timers) m_timers->cancel(m_outgoingTimeout);
}

const char* VideoShareManagerImpl::stateName(int32_t state) {
  if (state == kPending) return "pending";
  if (state == kActive) return "active";
  return "idle";
}

// ---------------------------------------------------------------- states

void VideoShareManagerImpl::setStateOut(int32_t state, Pending& pending) {
  const int32_t old = m_stateOut.load();
  if (old == state) return;
  SAL_LOG_WARN(getLog, "%s() %d => %d", "setStateOut", old, state);
  m_stateOut.store(state);
  // Only the last value is kept for one report. When startVideoOut() replaces an active share, the
  // state goes active, idle, pending under one lock, and the listener is told just pending.
  pending.out = state;
  if (pending.order == 0) pending.order = ++m_changes;
}

void VideoShareManagerImpl::setStateIn(int32_t state, Pending& pending) {
  const int32_t old = m_stateIn.load();
  if (old == state) return;
  SAL_LOG_WARN(getLog, "%s() %d => %d", "setStateIn", old, state);
  m_stateIn.store(state);
  pending.in = state;
  if (pending.order == 0) pending.order = ++m_changes;
}

// Reports changes in the order of their numbers, one thread at a time, with no lock of this object
// taken for the callback itself. Example: 3 was told last and change 5 arrives before 4. Its
// thread finds 5 where 4 is due, leaves it in the map and returns; the thread bringing 4 then
// tells 4 and 5.
void VideoShareManagerImpl::tell(const Pending& pending) {
  if (pending.order == 0) return;
  {
    SAL::MutexLock lock(m_tellLock);
    m_toTell[pending.order] = pending;
    // The thread telling now (this one too, when a listener calls back)
    // tells this change in its turn.
    if (m_telling) return;
    m_telling = true;
  }
  for (;;) {
    Pending next;
    {
      SAL::MutexLock lock(m_tellLock);
      const auto first = m_toTell.begin();
      // An earlier change not yet here: its thread tells what follows it.
      if (first == m_toTell.end() || first->first != m_told + 1) {
        // Cleared under the same lock as the check of the map. A thread adding a change either did
        // so before the check, and is seen here, or comes later and finds m_telling false, so no
        // change is left without a teller.
        m_telling = false;
        return;
      }
      next = first->second;
      m_toTell.erase(first);
      m_told = next.order;
    }
    tellNow(next);
  }
}

void VideoShareManagerImpl::tellNow(const Pending& pending) {
  // A negative value means that this direction did not change. When both did, the outgoing state
  // is reported first.
  if (pending.out < 0 && pending.in < 0) return;
  SAL::SmartPtr<VideoShareManagerListener> target = listener();
  if (!target) return;
  if (pending.out >= 0) target->onVSOutState(pending.out);
  if (pending.in >= 0) target->onVSInState(pending.in);
}

SAL::SmartPtr<VideoShareManagerListener> VideoShareManagerImpl::listener() {
  SAL::MutexLock lock(m_listenerLock);
  return m_listener;
}

// After the swap the local holds the previous listener. It is declared before the lock, so that
// listener is released after m_listenerLock is free.
void VideoShareManagerImpl::setListener(VideoShareManagerListener* listener) {
  SAL::SmartPtr<VideoShareManagerListener> old(listener);
  SAL::MutexLock lock(m_listenerLock);
  m_listener.swap(old);
}

// Needs m_lock held, as it reads m_remoteUri. With no party recorded it accepts any URI; otherwise
// the URI must name the party of the current share.
bool VideoShareManagerImpl::checkUri(const SIP::Uri& uri) {
  if (!m_remoteUri.isValid()) {
    SAL_LOG_DEBUG(getLog, "%s(): No remote URI", "checkUri");
    return true;
  }
  if (sameParty(m_remoteUri, uri)) return true;
  SAL_LOG_WARN(getLog, "%s(): URI %s mismatch, current remote=%s", "checkUri",
               uri.getAddress(true).c_str(), m_remoteUri.getAddress(true).c_str());
  return false;
}

SAL::SmartPtr<SAL::TimerManager> VideoShareManagerImpl::timerManager() { return m_timers; }

void VideoShareManagerImpl::cancelOutgoingTimeout() {
  if (m_timers) m_timers->cancel(m_outgoingTimeout);
}

// The member is emptied first, then the retry is detached. This also works when called from within
// the retry itself: its manager reference is already gone, so detach() returns false and nothing
// is logged.
void VideoShareManagerImpl::cancelRetry403() {
  SAL::SmartPtr<VideoShareRetry403> retry;
  retry.swap(m_retry403);
  if (retry && retry->detach())
    SAL_LOG_INFO(getLog, "%s(): The share waiting for a registration after its 403 is not started again",
                 "cancelRetry403");
}

// Gives null for a missing dialog, a dialog without "video" media, or a session of another type,
// so callers need only one test.
SAL::SmartPtr<SIP::VideoMediaSession> VideoShareManagerImpl::videoOf(const SAL::SmartPtr<SIP::MediaDialog>& dialog) {
  if (!dialog) return nullptr;
  SIP::MediaSessionPtr session = dialog->getMediaSession("video");
  return SAL::SmartPtr<SIP::VideoMediaSession>(dynamic_cast<SIP::VideoMediaSession*>(session.get()));
}

SAL::SmartPtr<SIP::MediaDialog> VideoShareManagerImpl::incomingDialog() {
  SAL::MutexLock lock(m_lock);
  return m_inDialog;
}

SAL::SmartPtr<SIP::MediaDialog> VideoShareManagerImpl::outgoingDialog() {
  SAL::MutexLock lock(m_lock);
  return m_outDialog;
}

SIP::SipUri VideoShareManagerImpl::getRemoteUri() {
  SAL::MutexLock lock(m_lock);
  return m_remoteUri;
}

// ---------------------------------------------------------------- outgoing

void VideoShareManagerImpl::addVideoShareTags(SIP::MessagePtr& invite) {
  if (!invite) return;
  if (invite->hasHeader("Contact")) {
    SIP::SipUri contact;
    if (contact.parseAddress(invite->getHeader("Contact"))) {
      // Removes the circuit-switched voice tag from the Contact before the video share tags are
      // added. A Contact that cannot be parsed is left as it was.
      contact.removeParameter("+g.3gpp.cs-voice");
      aString text = contact.getNameAddrText();
      text.append(kVsContactTags);
      invite->replaceFirstHeaderValue("Contact", text);
      // The transport would rebuild the Contact from its parts and reorder
      // the tags: this text goes out as it is.
      invite->setKeepContact(true);
    }
  }
  // Earlier values are removed first, so the INVITE carries just these two, each in a header of
  // its own.
  invite->removeHeader("Accept-Contact");
  invite->addHeader("Accept-Contact", kAcceptMmtel);
  invite->addHeader("Accept-Contact", kAcceptVs);
}

void VideoShareManagerImpl::startVideoOut(const SIP::Uri& remote, bool inCall) {
  Pending pending;
  {
    SAL::MutexLock lock(m_lock);
    if (m_outDialog) {
      SAL_LOG_WARN(getLog, "%s(): Already a video out session, ending everything", "startVideoOut");
      // Ending both directions also clears m_remoteUri: the first call leaves it while an incoming
      // share exists, the second clears it once neither is left. The new share may therefore go to
      // a different party.
      stopVideoOutLocked(pending);
      stopVideoInLocked(pending);
    }
    // A new share replaces any retry still waiting, which would otherwise start a second share
    // later. When this call comes from the 503 timer itself, stop() leaves the count alone.
    if (m_retry503) m_retry503->stop();
    cancelRetry403();
    // Brought into the client's form before it is compared and stored.
    const SIP::Uri target = m_client ? m_client->formatUri(remote) : remote;
    if (!checkUri(target)) {
      // Nothing reported for the refused share; the ended ones are told.
    } else if (!m_manager) {
      SAL_LOG_WARN(getLog, "%s(): No media dialog manager", "startVideoOut");
    } else {
      // Kept so that retryVideoShare() can start the share again in the same way.
      m_inCall = inCall;
      SAL_LOG_INFO(getLog, "%s(): %s", "startVideoOut", inCall ? "In a call" : "Outside call");
      if (m_stateOut.load() != kIdle)
        SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "startVideoOut", m_stateOut.load());
      SAL::SmartPtr<SIP::MediaDialog> dialog;
      m_manager->createDialog(dialog, target, false);
      if (!dialog) {
        SAL_LOG_WARN(getLog, "%s(): No dialog made", "startVideoOut");
      } else {
        m_outDialog = dialog;
        dialog->setListener(this);
        dialog->setMediaHandler(this);
        dialog->requestSessionTimer(kSessionExpires, 0, 1);
        SIP::MediaDialog::Attributes attributes;
        attributes.setAt(aString("Direction"), aString("sendonly"));
        SIP::MediaSessionPtr session = dialog->addMedia(aString("video"), attributes);
        const int32_t bandwidth = ConfigurationStore::getInt("VideoShare.BW.AS", 0);
        // Zero or less leaves the offer without a b=AS value. The value has to be set before
        // sendOffer(), which sends the offer out.
        if (session && bandwidth > 0) {
          SAL_LOG_INFO(getLog, "%s(): Setting VS b=AS: attribute to %d", "startVideoOut",
                       bandwidth);
          session->getLocalSDPOffer().setBandwidth("AS", bandwidth);
        }
        if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(dialog)) {
          const aString level = ConfigurationStore::getString("RCS.VS.Level", "");
          // An empty setting leaves the session's own level limit in place.
          if (!level.isEmpty()) {
            SAL_LOG_INFO(getLog, "%s(): Forcing H.264 level '%s'", "startVideoOut", level.c_str());
            video->setH264MaxLevel(SIP::H264SDP::stringToLevel(level.c_str()));
          }
          const aString mode = ConfigurationStore::getString("RCS.VS.RcMode", "abr");
          // Only "crf", in any letter case, selects 1. The default "abr" and any unknown word give
          // 0.
          video->setH264RcMode(mode.compareNoCase("crf") == 0 ? 1 : 0);
        }
        // An incoming share may already have recorded the party; checkUri() has accepted the
        // target against it, so the stored form is kept.
        if (!m_remoteUri.isValid()) {
          SAL_LOG_DEBUG(getLog, "%s(): Setting remote URI %s", "startVideoOut",
                        target.getAddress(true).c_str());
          m_remoteUri = SIP::SipUri(target);
        }
        const int32_t timeout = ConfigurationStore::getInt("RCS.VideoShare.OutgoingTimeout", 30);
        // Set in seconds, so the default 30 becomes 30000 ms; zero or less means no timeout. The
        // timer is started before the INVITE is sent, so that a dialog ending inside the send
        // finds it and onDialogEnded() cancels it. The token's address is passed as the argument
        // by which onTimer() recognises this timer.
        if (timeout > 0 && m_timers) {
          SAL_LOG_INFO(getLog, "%s(): Setting %u second timeout for outgoing video share INVITE",
                       "startVideoOut", unsigned(timeout));
          m_timers->cancel(m_outgoingTimeout);
          m_timers->setTimer(uint32_t(timeout) * 1000u, this, &m_outgoingTimeout, m_outgoingTimeout);
        }
        // In a call the dialog sends its INVITE unchanged. Outside one, passing a message pointer
        // makes sendOffer() hand the INVITE back, so that the tags can be added before it is sent.
        if (inCall) {
          dialog->sendOffer();
        } else {
          // Stays empty when no INVITE can be made (no identity to send from).
          SIP::MessagePtr invite(nullptr);
          dialog->sendOffer(&invite);
          if (invite) {
            addVideoShareTags(invite);
            dialog->sendInvite(invite);
          } else {
            // Ended here as a dialog whose INVITE could not go out ends.
            stopVideoOutLocked(pending);
            // The local reference keeps the dialog alive here, since stopVideoOutLocked() has
            // already emptied m_outDialog. The check further down then sees that the share is
            // gone.
            m_manager->deleteSession(dialog.get());
          }
        }
        // The RTP transport exists once the offer is made.
        if (session) session->setTransportHandler(static_cast<SIP::CallHealthListener*>(this));
        // A dialog whose INVITE could not go out has ended inside the send
        // (onDialogEnded took it out): the share is not pending.
        if (m_outDialog == dialog) {
          setStateOut(kPending, pending);
          if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->addSession(dialog.get(), kTrackerKind);
        } else {
          SAL_LOG_WARN(getLog, "%s(): The INVITE was not sent", "startVideoOut");
        }
      }
    }
  }
  tell(pending);
}

// Ends the outgoing share with m_lock held by the caller, who must pass pending to tell()
// afterwards. Because the dialog's listener is removed, the cleanup that onDialogEnded() would do
// is done here.
void VideoShareManagerImpl::stopVideoOutLocked(Pending& pending) {
  // A share that ended with a 403 and waits for the next registration is
  // stopped too (the call with its party ended, or the user stopped it).
  cancelRetry403();
  SAL::SmartPtr<SIP::MediaDialog> dialog;
  dialog.swap(m_outDialog);
  if (!dialog) {
    SAL_LOG_WARN(getLog, "%s(): No video out", "stopVideoOut");
    return;
  }
  // The remote party is shared by both directions and is forgotten only when the last one ends.
  if (!m_inDialog) {
    SAL_LOG_DEBUG(getLog, "%s(): Clearing remote URI", "stopVideoOut");
    m_remoteUri = SIP::SipUri();
  }
  SAL_LOG_INFO(getLog, "%s", "stopVideoOut");
  setStateOut(kIdle, pending);
  if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->removeSession(dialog.get());
  // Detached before hangUp(), so the ending dialog does not call back into this object for a share
  // that is already taken out.
  dialog->setListener(nullptr);
  dialog->setMediaHandler(nullptr);
  dialog->hangUp(486, nullptr);
  // While a 503 waits for its Retry-After time the dialog is still in m_outDialog, so stopping the
  // share gets here and ends the wait as well.
  if (m_retry503) m_retry503->stop();
  cancelOutgoingTimeout();
}

void VideoShareManagerImpl::stopVideoOut() {
  Pending pending;
  {
    SAL::MutexLock lock(m_lock);
    stopVideoOutLocked(pending);
  }
  tell(pending);
}

// The counterpart of stopVideoOutLocked() for the incoming share, with the same rules: m_lock
// held, pending told by the caller, and the listener removed before hangUp().
void VideoShareManagerImpl::stopVideoInLocked(Pending& pending) {
  SAL::SmartPtr<SIP::MediaDialog> dialog;
  dialog.swap(m_inDialog);
  if (!dialog) {
    SAL_LOG_WARN(getLog, "%s(): No video in", "stopVideoIn");
    return;
  }
  SAL_LOG_INFO(getLog, "%s", "stopVideoIn");
  setStateIn(kIdle, pending);
  if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->removeSession(dialog.get());
  if (!m_outDialog) {
    SAL_LOG_DEBUG(getLog, "%s(): Clearing remote URI", "stopVideoIn");
    m_remoteUri = SIP::SipUri();
  }
  dialog->setListener(nullptr);
  dialog->setMediaHandler(nullptr);
  dialog->hangUp(486, nullptr);
}

void VideoShareManagerImpl::stopVideoIn() {
  Pending pending;
  {
    SAL::MutexLock lock(m_lock);
    stopVideoInLocked(pending);
  }
  tell(pending);
}

// Each direction is stopped under its own lock and reported separately, the outgoing one first.
void VideoShareManagerImpl::stopVideo() {
  SAL_LOG_INFO(getLog, "%s", "stopVideo");
  stopVideoOut();
  stopVideoIn();
}

// ---------------------------------------------------------------- incoming

void VideoShareManagerImpl::acceptVideoIn() {
  SAL_LOG_INFO(getLog, "%s", "acceptVideoIn");
  SAL::MutexLock lock(m_lock);
  // Only an offer still waiting can be accepted. The state is not changed here; it becomes active
  // when the dialog reports onDialogEstablished().
  if (m_stateIn.load() != kPending) {
    SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "acceptVideoIn", m_stateIn.load());
    return;
  }
  if (!m_inDialog) {
    SAL_LOG_WARN(getLog, "%s(): No incoming video session", "acceptVideoIn");
    return;
  }
  SAL_LOG_DEBUG(getLog, "%s(): Accepting", "acceptVideoIn");
  const int32_t bandwidth = ConfigurationStore::getInt("VideoShare.BW.AS", 0);
  // Has to be in the local answer before acceptPendingChange() accepts the offer with it.
  if (bandwidth > 0) {
    SAL_LOG_INFO(getLog, "%s(): Setting VS b=AS: attribute to %d", "acceptVideoIn", bandwidth);
    if (SIP::MediaSessionPtr session = m_inDialog->getMediaSession("video"))
      session->getLocalSDPAnswer().setBandwidth("AS", bandwidth);
  }
  m_inDialog->acceptPendingChange();
  SAL_LOG_DEBUG(getLog, "%s(): Accepted", "acceptVideoIn");
}

void VideoShareManagerImpl::rejectVideoIn() {
  SAL_LOG_INFO(getLog, "%s", "rejectVideoIn");
  SAL::MutexLock lock(m_lock);
  if (m_stateIn.load() != kPending) {
    SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "rejectVideoIn", m_stateIn.load());
    return;
  }
  if (!m_inDialog) {
    SAL_LOG_WARN(getLog, "%s(): No incoming video session", "rejectVideoIn");
    return;
  }
  SAL_LOG_DEBUG(getLog, "%s(): Rejecting", "rejectVideoIn");
  // Answers with 603 (Decline). The incoming state is left alone here and returns to idle through
  // onDialogEnded().
  m_inDialog->rejectPendingChange(603, nullptr);
  SAL_LOG_DEBUG(getLog, "%s(): Rejected", "rejectVideoIn");
}

// False means that the dialog is not a video share and is not touched. True means that it was
// dealt with, either taken as the incoming share or refused with a 603. Only a dialog with video
// as its single medium, sent one way by the caller, qualifies.
bool VideoShareManagerImpl::onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) {
  SAL_LOG_INFO(getLog, "%s()", "onDialogStart");
  if (!dialog) return false;
  if (dialog->getMediaCount() != 1) {
    SAL_LOG_INFO(getLog, "%s(): Wrong number of media", "onDialogStart");
    return false;
  }
  SIP::MediaSessionPtr session = dialog->getMediaSession("video");
  if (!session) {
    SAL_LOG_INFO(getLog, "%s(): No video media", "onDialogStart");
    return false;
  }
  // The direction of the caller's offer decides. If it reads 0, the direction of the active remote
  // description is used instead.
  const bool sendOnly = session->getRemoteOffer().isSendOnly() ||
                        (session->getRemoteOffer().getDirection() == 0 && session->getRemoteActive().isSendOnly());
  if (!sendOnly) {
    SAL_LOG_WARN(getLog, "%s(): Wrong direction", "onDialogStart");
    return false;
  }
  // The caller: the client picks it among every asserted identity (the
  // network may assert a name before the number); without a client, the
  // first one.
  SIP::SipUri caller;
  {
    SAL::Array<SIP::Uri> asserted;
    for (int i = 0; request && i < request->getHeaderCount("P-Asserted-Identity"); ++i) {
      SIP::SipUri uri;
      if (uri.parseAddress(request->getHeader("P-Asserted-Identity", i)) && uri.isValid()) asserted.add(uri);
    }
    SAL::SmartPtr<SIP::SIPClient> client;
    {
      SAL::MutexLock lock(m_lock);
      // Copied under the lock so that formatUris() can be called without holding it and quit()
      // cannot release the client meanwhile.
      client = m_client;
    }
    // Identities that do not parse or are not valid were skipped above, so a request with only
    // such headers counts as anonymous too.
    if (asserted.isEmpty()) {
      caller.setAnonymous();
    } else {
      const SAL::Array<SIP::Uri> picked = client ? client->formatUris(asserted) : asserted;
      // If the client picks none of them, the first asserted identity is used.
      caller = SIP::SipUri(picked.isEmpty() ? asserted[0] : picked[0]);
    }
  }
  Pending pending;
  {
    SAL::MutexLock lock(m_lock);
    if (m_stateIn.load() != kIdle) {
      SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "onDialogStart", m_stateIn.load());
      SAL_LOG_WARN(getLog, "%s(): Wrong in state '%s'", "onDialogStart",
                   stateName(m_stateIn.load()));
      dialog->rejectPendingChange(603, "Video is already active");
      return true;
    }
    if (m_inDialog) {
      SAL_LOG_WARN(getLog, "%s(): Incoming video already exists", "onDialogStart");
      dialog->rejectPendingChange(603, "Video is already active");
      return true;
    }
    // Without an outgoing share any caller is accepted. With one, checkUri() lets in only the
    // party that share goes to.
    if (!m_outDialog) {
      SAL_LOG_DEBUG(getLog, "%s(): Clearing remote URI", "onDialogStart");
      m_remoteUri = SIP::SipUri();
    }
    if (!checkUri(caller)) {
      dialog->rejectPendingChange(603, "Remote does not match the expected caller");
      return true;
    }
    SAL::SmartPtr<SIP::MediaDialog> held(dialog);
    if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(held)) {
      const aString level = ConfigurationStore::getString("RCS.VS.Level", "");
      if (!level.isEmpty()) {
        SAL_LOG_INFO(getLog, "%s(): Forcing H.264 level '%s'", "onDialogStart", level.c_str());
        video->setH264MaxLevel(SIP::H264SDP::stringToLevel(level.c_str()));
      }
    }
    m_inDialog = held;
    dialog->setListener(this);
    dialog->setMediaHandler(this);
    dialog->requestSessionTimer(kSessionExpires, 0, 1);
    session->setTransportHandler(static_cast<SIP::CallHealthListener*>(this));
    if (!m_remoteUri.isValid()) {
      SAL_LOG_DEBUG(getLog, "%s(): Setting remote URI to %s", "onDialogStart",
                    caller.getAddress(true).c_str());
      m_remoteUri = caller;
    }
    setStateIn(kPending, pending);
    if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->addSession(dialog, kTrackerKind);
  }
  // Told after m_lock is released, so the listener can accept or reject the share from another
  // thread without waiting for this one.
  tell(pending);
  return true;
}

// ---------------------------------------------------------------- dialog events

void VideoShareManagerImpl::onDialogEstablished(SIP::MediaDialog* dialog) {
  Pending pending;
  {
    SAL::MutexLock lock(m_lock);
    // Dialogs are compared by address with the two recorded ones. An event from a dialog already
    // replaced or stopped matches neither and is only logged.
    if (dialog && dialog == m_inDialog.get()) {
      if (m_stateIn.load() == kPending) {
        setStateIn(kActive, pending);
        if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->addSession(dialog, kTrackerKind);
      } else {
        SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "onDialogEstablished", m_stateIn.load());
      }
    } else if (dialog && dialog == m_outDialog.get()) {
      if (m_stateOut.load() == kPending) {
        // Without this the timeout would later end a share that had been answered in time.
        cancelOutgoingTimeout();
        setStateOut(kActive, pending);
        if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->addSession(dialog, kTrackerKind);
      } else {
        SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "onDialogEstablished", m_stateOut.load());
      }
    } else {
      SAL_LOG_WARN(getLog, "%s(): Unknown session", "onDialogEstablished");
    }
  }
  tell(pending);
}

void VideoShareManagerImpl::onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code,
                                          SIP::MessagePtr& message) {
  (void)code;
  if (!dialog) return;
  Pending pending;
  // Keeps the dialog alive to the end of the function, as clearing the member below may drop the
  // last other reference.
  SAL::SmartPtr<SIP::MediaDialog> held(dialog);
  const SIP::Uri remote = dialog->getRemoteUri();
  bool known = false;
  {
    SAL::MutexLock lock(m_lock);
    if (dialog == m_inDialog.get()) {
      known = true;
      m_inDialog.clear();
      m_endReasonIn.store(endReason);
      setStateIn(kIdle, pending);
      if (!m_outDialog) {
        SAL_LOG_DEBUG(getLog, "%s(): Clearing remote URI", "onDialogEnded");
        m_remoteUri = SIP::SipUri();
      }
    } else if (dialog == m_outDialog.get()) {
      known = true;
      cancelOutgoingTimeout();
      // Made at the first end of an outgoing share and kept until quit(), so that its count of
      // 503s carries over from one attempt to the next.
      if (!m_retry503) m_retry503.attach(new VsRetry503(m_client.get(), this, m_timers.get()));
      if (m_retry503->handleVs503(message, remote)) {
        SAL_LOG_INFO(getLog, "%s(): 503 handled", "onDialogEnded");
        // m_outDialog and the state stay as they are while the retry waits. No state has been set
        // yet, so pending has no number and returning without tell() leaves no gap in the order.
        return;
      }
      // Set by retryVideoShare() when a retry is given up. The share must then simply end, without
      // being considered for another 403 retry.
      if (!m_endingBy403Retry) {
        if (!SIP::Retry403::shouldRetry403Dialog(endReason, message, m_count403)) {
          m_count403 = 0;
        } else {
          SAL_LOG_INFO(getLog, "%s(): Got 403, waiting for registration", "onDialogEnded");
          // The client's listener list keeps the object alive; it is kept
          // here too, so that stopping the share stops its retry.
          cancelRetry403();
          m_retry403.attach(new VideoShareRetry403(m_client.get(), this, remote));
          // Started after it is stored in m_retry403, so that cancelRetry403() can reach it from
          // the start. Unlike after a 503, the share goes on to idle below and its dialog is
          // dropped during the wait.
          m_retry403->start();
        }
      }
      m_outDialog.clear();
      m_endReasonOut.store(endReason);
      setStateOut(kIdle, pending);
      if (!m_inDialog) {
        SAL_LOG_DEBUG(getLog, "%s(): Clearing remote URI", "onDialogEnded");
        m_remoteUri = SIP::SipUri();
      }
    } else {
      SAL_LOG_WARN(getLog, "%s(): Unknown session", "onDialogEnded");
    }
  }
  if (known) {
    if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) {
      // Reasons 4 and 5 depend on the direction: an incoming dialog is removed, an outgoing one is
      // ended together with its remote party. retryVideoShare() passes 5 for an outgoing share,
      // which thus goes to endSession(). Reasons outside 0 to 5 leave the tracker untouched.
      switch (endReason) {
        case 0:
        case 1:
          t->removeSession(dialog);
          break;
        case 2:
        case 3:
          t->endSession(dialog, remote);
          break;
        case 4:
        case 5:
          if (dialog->isIncoming()) t->removeSession(dialog);
          else t->endSession(dialog, remote);
          break;
        default:
          break;
      }
    }
  }
  tell(pending);
}

// Only the tracker is informed. The dialog stays recorded and the state is unchanged until the
// dialog reports its end.
void VideoShareManagerImpl::onDialogRefreshFailed(SIP::MediaDialog* dialog) {
  SAL_LOG_INFO(getLog, "%s()", "onDialogRefreshFailed");
  bool ours = false;
  {
    SAL::MutexLock lock(m_lock);
    ours = dialog && (dialog == m_inDialog.get() || dialog == m_outDialog.get());
  }
  if (ours)
    if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->endSession(dialog, dialog->getRemoteUri());
}

void VideoShareManagerImpl::onMediaUpdate(SIP::MediaDialog* dialog, SIP::MediaUpdate& update) {
  (void)update;
  SAL_LOG_WARN(getLog, "%s(): Re-invites are not supported for VS", "onMediaUpdate");
  // A changed offer of the peer's re-INVITE waits for its owner's answer: it
  // is refused, and the session stays as it was (RFC 3261 section 14.2). The
  // update that reports the answer to an offer of ours needs none.
  bool ours = false;
  {
    SAL::MutexLock lock(m_lock);
    ours = dialog && (dialog == m_inDialog.get() || dialog == m_outDialog.get());
  }
  if (ours && dialog->isReinviteOfferPending()) dialog->rejectPendingChange(488, nullptr);
}

void VideoShareManagerImpl::onLocalRecording(bool recording) {
  SAL_LOG_INFO(getLog, "%s(%d)", "onLocalRecording", int(recording));
}

void VideoShareManagerImpl::onRemoteRecording(bool recording) {
  SAL_LOG_INFO(getLog, "%s(%d)", "onRemoteRecording", int(recording));
  // The listener is fetched as a counted copy, so no lock of this object is taken for the callback
  // and setListener() may replace it meanwhile.
  if (SAL::SmartPtr<VideoShareManagerListener> target = listener()) target->onRemoteRecording(recording);
}

void VideoShareManagerImpl::onRecordingDeclined() {
  SAL_LOG_INFO(getLog, "%s()", "onRecordingDeclined");
  if (SAL::SmartPtr<VideoShareManagerListener> target = listener()) target->onRecordingDeclined();
}

// ---------------------------------------------------------------- call health

void VideoShareManagerImpl::onCallHealthRemote(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                               uint32_t bytesPerSecond) {
  SAL_LOG_INFO(getLog, "%s(%s, %d, %d, %d, %d)", "onCallHealthRemote", media.c_str(), latency,
               loss, one, int(bytesPerSecond));
  if (SAL::SmartPtr<VideoShareManagerListener> target = listener())
    target->onCallHealthRemote(media, latency, loss, one, bytesPerSecond);
}

void VideoShareManagerImpl::onCallHealthLocal(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                              uint32_t bytesPerSecond) {
  SAL_LOG_INFO(getLog, "%s(%s, %d, %d, %d, %d)", "onCallHealthLocal", media.c_str(), latency,
               loss, one, int(bytesPerSecond));
  if (SAL::SmartPtr<VideoShareManagerListener> target = listener())
    target->onCallHealthLocal(media, latency, loss, one, bytesPerSecond);
}

void VideoShareManagerImpl::onVideoPacketLoss() {
  SAL_LOG_INFO(getLog, "%s(): ", "onVideoPacketLoss");
  if (SAL::SmartPtr<VideoShareManagerListener> target = listener()) target->onVideoPacketLoss();
}

// ---------------------------------------------------------------- tracker and timers

void VideoShareManagerImpl::onMediaSessionEvent(const SIP::MediaSessionEvent& event) {
  // Only the end of a circuit-switched call matters here: a share with the same party is stopped
  // with it.
  if (event.kind != SIP::MEDIA_EVENT_CS_STOPPED) return;
  {
    SAL::MutexLock lock(m_lock);
    // With no share recorded this accepts any party; stopVideo() then finds no dialogs, but still
    // drops a retry waiting after a 403.
    if (!checkUri(event.remoteUri)) return;
  }
  SAL_LOG_INFO(getLog, "%s(): CS call ended, stopping video", "onMediaSessionEvent");
  stopVideo();
}

void VideoShareManagerImpl::onTimer(uint64_t, void* arg, const aString& timerName) {
  // Either the argument or the name is enough to recognise the timeout; other timers are ignored.
  if (arg != &m_outgoingTimeout && timerName != "OUTGOING_TIMEOUT") return;
  SAL::SmartPtr<SIP::MediaDialog> dialog = outgoingDialog();
  if (!dialog) return;
  const SIP::Uri remote = dialog->getRemoteUri();
  SAL_LOG_INFO(getLog, "%s(): Outgoing session timed out with URI %s", "onTimer",
               remote.getAddress(true).c_str());
  // Comes before stopVideoOut(), which removes the dialog from the tracker.
  if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->endSession(dialog.get(), remote);
  stopVideoOut();
}

// Called by both retry helpers. With retry true and a valid URI the share is started again;
// otherwise the attempt is given up, which for a 403 brings the outgoing share to idle.
void VideoShareManagerImpl::retryVideoShare(const SIP::Uri& uri, bool retry, int32_t statusCode) {
  SAL::SmartPtr<SIP::MediaDialog> dialog = outgoingDialog();
  if (retry && uri.isValid()) {
    bool inCall = true;
    SAL::SmartPtr<SIP::MediaDialog> ended;
    {
      SAL::MutexLock lock(m_lock);
      // Taken out without stopVideoOutLocked(). If it were still recorded, startVideoOut() would
      // see a running share and end the incoming one too. After a 503 the state is still pending,
      // so a successful restart reports no change to the listener.
      ended.swap(m_outDialog);
      inCall = m_inCall;
    }
    // The dialog that ended with the 503 was left recorded for its retry.
    if (ended)
      if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->removeSession(ended.get());
    startVideoOut(uri, inCall);
    return;
  }
  if (statusCode == 503) {
    SAL_LOG_ERROR(getLog, "%s(): For 503, URI is invalid", "retryVideoShare");
    return;
  }
  if (dialog) {
    {
      SAL::MutexLock lock(m_lock);
      // Set in a locked block of its own, because onDialogEnded() takes m_lock itself and reports
      // to the listener before returning.
      m_endingBy403Retry = true;
    }
    SIP::MessagePtr none;
    // The empty message makes handleVs503() decline, so the dialog is ended and not kept for
    // another wait.
    onDialogEnded(dialog.get(), 5, 403, none);
    SAL::MutexLock lock(m_lock);
    m_endingBy403Retry = false;
  } else {
    Pending pending;
    {
      SAL::MutexLock lock(m_lock);
      m_outDialog.clear();
      setStateOut(kIdle, pending);
    }
    tell(pending);
  }
}

// ---------------------------------------------------------------- media handlers, statistics, recording

void VideoShareManagerImpl::setRemoteMediaHandler(SAL::MediaSampleHandler* handler) {
  SAL::SmartPtr<SIP::MediaDialog> dialog;
  {
    SAL::MutexLock lock(m_lock);
    m_remoteHandler = handler;
    dialog = m_inDialog;
  }
  // Passed on outside m_lock, through the local reference to the dialog.
  if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(dialog)) video->setRemoteMediaHandler(handler);
}

SAL::SmartPtr<SAL::MediaSampleHandler> VideoShareManagerImpl::getRemoteMediaHandler() {
  SAL::MutexLock lock(m_lock);
  // Null without an incoming video session, even if a handler is still stored.
  if (!videoOf(m_inDialog)) return nullptr;
  return m_remoteHandler;
}

void VideoShareManagerImpl::setPreviewMediaHandler(SAL::MediaSampleHandler* handler) {
  // Reaches only the outgoing session that exists now; nothing is kept for a later share.
  if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(outgoingDialog())) video->setPreviewMediaHandler(handler);
}

void VideoShareManagerImpl::setIncomingSampleHandler(SAL::MediaSampleHandler* handler) {
  // The incoming video session's receiver of the encoded samples, in place
  // of its decoder and renderer (taken when its receiver is made, at the
  // first packet).
  if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(incomingDialog())) {
    video->setMediaDevice(handler);
    return;
  }
  SAL_LOG_WARN(getLog, "%s(): No video in", "setIncomingSampleHandler");
}

aString VideoShareManagerImpl::getIncomingCodecName() {
  if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(incomingDialog())) return video->getReceiveFormatName();
  return aString();
}

void VideoShareManagerImpl::getStatistics(SAL::Map<aString, aString>& incoming, SAL::Map<aString, aString>& outgoing) {
  // The map of a direction without a video session is left as the caller passed it.
  if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(incomingDialog())) video->getStatistics(incoming);
  if (SAL::SmartPtr<SIP::VideoMediaSession> video = videoOf(outgoingDialog())) video->getStatistics(outgoing);
}

bool VideoShareManagerImpl::startLocalRecording(RefCounter* argument) {
  SAL::SmartPtr<SIP::MediaDialog> dialog = incomingDialog();
  if (!dialog) {
    SAL_LOG_ERROR(getLog, "%s(): No incoming VS", "startLocalRecording");
    return false;
  }
  // Recording here concerns the incoming share, and starts only once its SDP negotiation is
  // active.
  if (dialog->getSDPState() == SIP::MediaDialog::SDPStateActive) return dialog->startLocalRecording(argument);
  SAL_LOG_ERROR(getLog, "%s(): Wrong SDP state %d", "startLocalRecording", dialog->getSDPState());
  return false;
}

void VideoShareManagerImpl::stopLocalRecording() {
  SAL::SmartPtr<SIP::MediaDialog> dialog = incomingDialog();
  if (!dialog) {
    SAL_LOG_ERROR(getLog, "%s(): No incoming VS", "stopLocalRecording");
    return;
  }
  dialog->stopLocalRecording();
}

bool VideoShareManagerImpl::isLocalRecording() {
  SAL::SmartPtr<SIP::MediaDialog> dialog = incomingDialog();
  if (!dialog) {
    SAL_LOG_ERROR(getLog, "%s(): No incoming VS", "isLocalRecording");
    return false;
  }
  return dialog->isLocalRecording();
}

// Concerns the outgoing share, where the peer is the one recording, whereas the local recording
// functions use the incoming one.
bool VideoShareManagerImpl::isRemoteRecording() {
  SAL::SmartPtr<SIP::MediaDialog> dialog = outgoingDialog();
  if (!dialog) {
    SAL_LOG_ERROR(getLog, "%s(): No outgoing VS", "isRemoteRecording");
    return false;
  }
  return dialog->isRemoteRecording();
}

void VideoShareManagerImpl::stopRemoteRecording() {
  SAL::SmartPtr<SIP::MediaDialog> dialog = outgoingDialog();
  if (!dialog) {
    SAL_LOG_ERROR(getLog, "%s(): No outgoing VS", "stopRemoteRecording");
    return;
  }
  dialog->refuseRemoteRecording();
}

// ---------------------------------------------------------------- quit

void VideoShareManagerImpl::quit() {
  SAL_LOG_INFO(getLog, "%s", "quit");
  stopVideo();
  if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> t = tracker()) t->removeListener(this);
  SAL::SmartPtr<VsRetry503> retry;
  SAL::SmartPtr<SIP::MediaDialogManager> manager;
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_lock);
    retry.swap(m_retry503);
    // Makes the retry object drop its reference to this manager. Each holds the other by a counted
    // pointer, so without this neither could be freed.
    if (retry) retry->quit();
    if (m_timers) {
      m_timers->cancel(m_outgoingTimeout);
      m_timers->removeAll(this);
    }
    // Moved into locals so that the handler is removed, and the last references are dropped, after
    // m_lock is released.
    client.swap(m_client);
    manager.swap(m_manager);
  }
  if (manager) manager->removeHandler(this);
  // Comes last so that the idle states set by stopVideo() can still reach the listener.
  setListener(nullptr);
}

}  // namespace RCS
