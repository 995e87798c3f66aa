#pragma once
// SIP::MediaSession: the media of one "m=" line of a media dialog (video,
// MSRP, application media, or an unknown kind). The base keeps the five
// media descriptions offer/answer juggles, the session state, the two hold
// flags, the event handler, the precondition policy and the link back to the
// dialog, and defines the interface through which dialogs, dialog managers
// and the services drive any kind of media.
//
// Also here: SIP::MediaSessionHandler (the session's event handler),
// SIP::MediaReadyListener (told when a session's local description became
// ready) and SIP::MediaSessionTransport (the base of the transports that the
// session kinds create and own).
//
// A session has no lock of its own: it is driven under its dialog's media
// lock and on the threads that reach the dialog (socket-queue thread, the
// stack's timer thread, the owner's thread); its handler is called on the
// same thread. Log channel "sip.media.session".
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/MediaSampleHandler.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Types/ConferenceInfo.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/MediaSessions/PreconditionPolicy.h"

namespace SAL {
class AbstractSocketQueue;
}

namespace SIP {

class MediaDialog;
class MediaSession;
class MediaPortPool;
class SIPStack;

// Results of a session's handleOffer for its m-line.
enum MediaOfferResult : int32_t {
  MEDIA_OFFER_ADD_ACCEPTABLE = 1,
  MEDIA_OFFER_ADD_NOT_ACCEPTABLE = 2,
  MEDIA_OFFER_REMOVE = 3,
  MEDIA_OFFER_NO_CHANGE = 4,
  MEDIA_OFFER_UPDATE_ACCEPTABLE = 5,
  MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE = 6,
};

// The event handler of a media session; called synchronously on the thread
// that drives the session (socket-queue thread, the stack's timer thread or
// the owner's thread).
class MediaSessionHandler : public virtual RefCounter {
 public:
  ~MediaSessionHandler() override = default;
  virtual void onMediaStarted(MediaSession* session) { (void)session; }
  virtual void onMediaUpdated(MediaSession* session) { (void)session; }
  virtual void onMediaEnded(MediaSession* session) { (void)session; }
  // Nothing in this layer calls it.
  virtual void onMediaReserved(MediaSession* session) { (void)session; }
  // The media needs QoS resources (a precondition of policy `policy`); an
  // answer other than 0 means the step may go on now.
  virtual int32_t onQosDesired(MediaSession* session, const aString& policy, const SDPMediaDescription& answer,
                               int32_t added) {
    (void)session;
    (void)policy;
    (void)answer;
    (void)added;
    return 1;
  }
};

// Told when a session's local description became ready after it was made
// not ready; called on the thread of the session that became ready.
class MediaReadyListener : public virtual RefCounter {
 public:
  ~MediaReadyListener() override = default;
  virtual void onMediaReady(MediaSession* session) = 0;
};

// The transport a session kind creates and owns (RTP, MSRP). Called on the
// threads that drive its session.
class MediaSessionTransport : public virtual RefCounter {
 public:
  // Transport kinds.
  enum Kind : int32_t { KIND_RTP = 1, KIND_MSRP = 5 };

  MediaSessionTransport(const char* mediaType, int32_t kind) : m_mediaType(mediaType), m_nKind(kind) {}
  ~MediaSessionTransport() override = default;

  // Opens the local end (family of the stack's local address: 1 IPv4,
  // 2 IPv6), taking its port from the pool when one is given.
  virtual bool bindLocal(int32_t family, SIPStack* stack, MediaPortPool* ports, SAL::AbstractSocketQueue* queue) = 0;
  // Writes the transport's lines (port, connection, its attributes).
  virtual bool addToSDP(SDPMediaDescription& media, const SAL::Host& localHost) = 0;
  // Starts towards the peer.
  virtual bool startTransport(const SAL::Host& remote, const SDPMediaDescription& media) = 0;
  // Closes the local end and forgets the peer.
  virtual void teardown() = 0;
  // The bound port, 0 when not bound.
  virtual uint16_t getLocalPort() = 0;

  const aString& getMediaType() const { return m_mediaType; }
  int32_t getKind() const { return m_nKind; }

 private:
  aString m_mediaType;
  int32_t m_nKind;
};

class MediaSession : public virtual RefCounter {
 public:
  // Session states.
  enum State : int32_t { STATE_NONE = 0, STATE_NEW = 1, STATE_ACTIVE = 2, STATE_REMOVED = 3 };

  // dialog: the owning dialog (may be null); index: the media's m-line.
  MediaSession(MediaDialog* dialog, int32_t mediaIndex);
  ~MediaSession() override;

  // ---- the interface of every kind, in slot order ----
  virtual bool regenerateOffer() = 0;
  virtual void activateIce() {}
  // The word the kind is found by ("unknown", "msrp", "video", "application").
  virtual aString getMediaType() = 0;
  // The kind's own Accept-Contact and Contact feature tags (empty: none).
  virtual aString getAcceptContact() { return aString(); }
  virtual aString getFeatureTags(bool forAnswer, int32_t method, int32_t statusCode);
  virtual int32_t getLocalDirection();
  virtual int32_t getRemoteDirection();
  // Swaps the handler under its lock; the one replaced is let go outside it.
  virtual void setHandler(MediaSessionHandler* handler) SAL_EXCLUDES(m_handlerLock);
  virtual void setTransportHandler(RefCounter* handler) { (void)handler; }
  virtual void startMedia();
  virtual bool setDevicesOnHold();
  virtual void closeInputDevice() {}
  virtual void setOfferOnHold(bool hold);
  virtual void removeFromResponse();
  virtual void setPixelFormat(const aString& format) { (void)format; }
  virtual void setPreviewMediaHandler(SAL::MediaSampleHandler* handler) { (void)handler; }
  virtual void setRemoteMediaHandler(SAL::MediaSampleHandler* handler) { (void)handler; }
  virtual SAL::SmartPtr<RefCounter> getVideoSource() { return SAL::SmartPtr<RefCounter>(); }
  virtual void setMediaDevice(RefCounter* device) { (void)device; }
  virtual int32_t setCompressedMediaSource(RefCounter* source);
  virtual int32_t setSQM(int32_t value);
  virtual int32_t handleOffer(const SDPMediaDescription& offer) = 0;
  virtual bool handleAnswer(const SDPMediaDescription& answer) = 0;
  virtual void updateOfferPreconditions(int32_t value) { (void)value; }
  virtual void updatePreconditions(int32_t value) { (void)value; }
  virtual bool reservedOperation();
  virtual const SDPMediaDescription& getLocalSDP();
  virtual SDPMediaDescription& getLocalSDPOffer() { return m_LocalSDPOffer; }
  virtual SDPMediaDescription& getLocalSDPAnswer() { return m_LocalSDPAnswer; }
  virtual bool isIceEnabled() { return false; }
  virtual void setAllowedFormats(const aString& formats) { (void)formats; }
  virtual SDPMediaDescription& getOfferSDP() { return m_LocalSDPOffer; }
  // Copies of the local descriptions for the dialog that prints them: a kind
  // whose transport completes them on another thread (MSRP, when a relay
  // grants its path) copies them under its lock.
  virtual SDPMediaDescription copyLocalSDPOffer() { return getLocalSDPOffer(); }
  virtual SDPMediaDescription copyLocalSDPAnswer() { return getLocalSDPAnswer(); }
  virtual SDPMediaDescription copyLocalSDP() { return getLocalSDP(); }
  virtual void acceptPendingChange();
  virtual void remoteAccepted();
  virtual void teardownMedia() = 0;
  virtual bool isAlive(int32_t first, int32_t second) {
    (void)first;
    (void)second;
    return true;
  }
  virtual int32_t getAudioSetting() { return 0; }
  virtual void setAudioSetting(int32_t value) { (void)value; }
  virtual bool reservedCheck(SAL::SmartPtr<MediaSession> other);
  virtual void getStatistics(SAL::Map<aString, aString>& out) { (void)out; }
  virtual void onConferenceInfo(const ConferenceInfo& info, MessagePtr& notify) {
    (void)info;
    (void)notify;
  }
  virtual int32_t generateOffer(int32_t option) = 0;
  virtual void quit();
  virtual void onMuteChanged(bool muted, int32_t value) = 0;
  virtual void onAuxiliaryFlagChanged(bool flag, int32_t value) = 0;

  // ---- accessors ----
  int32_t getState() const { return m_nState; }
  // Any state but removed also clears the end notice.
  void setState(int32_t state);
  bool isMuted() const { return m_bMuted; }
  void setMute(bool muted, int32_t value);
  bool getAuxiliaryFlag() const { return m_bAuxiliary; }
  void setAuxiliaryFlag(bool flag, int32_t value);
  SAL::SmartPtr<MediaDialog> getMediaDialog() const SAL_EXCLUDES(m_dialogLock);
  // Lets the dialog go, and the ready listener with it (its remote URI is
  // kept for getRemoteUri).
  void detachDialog() SAL_EXCLUDES(m_dialogLock);
  // The dialog's peer while a dialog is attached, else the copy quit kept.
  Uri getRemoteUri() const SAL_EXCLUDES(m_dialogLock);
  // The dialog's SDP state, 0 without a dialog.
  int32_t getDialogSDPState() const SAL_EXCLUDES(m_dialogLock);
  const aString& getLabel() const { return m_Label; }
  bool isLocalOnHold() const { return m_bLocalOnHold; }
  bool isRemoteOnHold() const { return m_bRemoteOnHold; }
  int32_t getMediaIndex() const { return m_nMediaIndex; }
  void setPreconditionPolicy(PreconditionPolicy* policy);
  SAL::SmartPtr<PreconditionPolicy> getPreconditionPolicy() const { return m_Policy; }
  // A copy taken under the handler's lock: call it outside any lock.
  SAL::SmartPtr<MediaSessionHandler> getHandler() const SAL_EXCLUDES(m_handlerLock);
  // Marks the media ready and tells the dialog.
  void setMediaReady();
  bool isMediaReady() const { return m_bMediaReady; }
  void setIgnoreRtpMedia(bool ignore);
  bool isIgnoreRtpMedia() const { return m_bIgnoreRtpMedia; }
  bool isStateNone() const { return m_nState == STATE_NONE; }
  bool isStateNew() const { return m_nState == STATE_NEW; }
  bool isStateActive() const { return m_nState == STATE_ACTIVE; }
  bool isStateRemoved() const { return m_nState == STATE_REMOVED; }
  // Directions of the local active description.
  bool isSendRecv() const { return m_LocalSDPActive.isSendRecv(); }
  bool isSendOnly() const { return m_LocalSDPActive.isSendOnly(); }
  bool isRecvOnly() const { return m_LocalSDPActive.isRecvOnly(); }
  bool isSending() const { return isSendOnly() || isSendRecv(); }
  bool isReceiving() const { return isRecvOnly() || isSendRecv(); }
  const SDPMediaDescription& getLocalActive() const { return m_LocalSDPActive; }
  const SDPMediaDescription& getRemoteActive() const { return m_RemoteSDPActive; }
  const SDPMediaDescription& getRemoteOffer() const { return m_RemoteSDPOffer; }

  // Active state with both ports, removed with a zero port; tells the handler.
  void updateState();
  // The handler's onMediaEnded, once per end.
  void notifyEnded();
  // Marks the end as told (the dialog told the handler itself).
  void markEndNotified() { m_bEndNotified = true; }

  // Our offer went without an answer (refused, or withdrawn by us): the
  // direction a hold or resume put into it goes back to the one it had, and
  // so does the local hold mark a hold offer set, so the line is offered,
  // answered and started again as it was agreed.
  void withdrawOffer();

  // Hold tests (false when the port concerned is 0).
  bool isLocalGoingOnHold() const;
  bool isLocalGoingOffHold() const;
  bool isRemoteGoingOnHold() const;
  bool isRemoteGoingOffHold() const;

 protected:
  // A hang-up on one thread and the dialog's end on the socket queue's
  // thread may tear a session down at once: the first takes the work and
  // the other leaves it to it. (Waiting could deadlock: the camera thread
  // the first one closes can hang up on a media error too.) False when
  // another teardown runs; endTeardown after a true.
  bool beginTeardown() { return !m_bTearingDown.exchange(true); }
  void endTeardown() { m_bTearingDown.store(false); }

  SDPMediaDescription m_LocalSDPActive;
  SDPMediaDescription m_RemoteSDPActive;
  SDPMediaDescription m_LocalSDPOffer;
  SDPMediaDescription m_LocalSDPAnswer;
  SDPMediaDescription m_RemoteSDPOffer;
  aString m_Label;
  // The descriptions' part of acceptPendingChange (hold flags, the answer
  // made active, the offer following it), before the handler hears of it.
  virtual void acceptDescriptions();
  SAL::SmartPtr<RefCounter> getCompressedSourceRef() const SAL_EXCLUDES(m_sourceLock) {
    SAL::MutexLock lock(m_sourceLock);
    return m_CompressedSource;
  }
  // Lets the handler go (quit, and subclasses that detach without teardown).
  void releaseHandler() SAL_EXCLUDES(m_handlerLock);
  // Set by the application while the socket queue's thread tells it of media
  // events, and cleared by quit on the caller's thread.
  mutable SAL::Mutex m_handlerLock;
  SAL::SmartPtr<MediaSessionHandler> m_Handler SAL_GUARDED_BY(m_handlerLock);
  SAL::SmartPtr<PreconditionPolicy> m_Policy;
  // Taken by getMediaDialog, getRemoteUri and getDialogSDPState (which
  // transport events call on the socket queue's thread), by setMediaReady
  // (the ICE machine's timer thread) and by detachDialog, which quit calls
  // on the caller's. Never held while the dialog is called.
  mutable SAL::Mutex m_dialogLock;
  SAL::SmartPtr<MediaDialog> m_Dialog SAL_GUARDED_BY(m_dialogLock);
  // The dialog again, told when the media is ready; it goes with the dialog.
  SAL::SmartPtr<MediaReadyListener> m_ReadyListener SAL_GUARDED_BY(m_dialogLock);
  SipUri m_RemoteUri SAL_GUARDED_BY(m_dialogLock);
  bool m_bMuted = false;
  bool m_bAuxiliary = false;
  bool m_bMediaReady = true;
  // The application's compressed source: set on its thread, read while the
  // sending chain is built, and let go by a teardown that a hang-up and the
  // dialog's end on the socket queue's thread may run at once.
  mutable SAL::Mutex m_sourceLock;
  SAL::SmartPtr<RefCounter> m_CompressedSource SAL_GUARDED_BY(m_sourceLock);
  bool m_bIgnoreRtpMedia = false;
  // Read by packets on the transport's thread while teardown moves it on.
  std::atomic<int32_t> m_nState{STATE_NONE};
  int32_t m_nMediaIndex;
  bool m_bLocalOnHold = false;
  bool m_bRemoteOnHold = false;
  // The direction attribute of our offer before setOfferOnHold changed it
  // (empty: none), kept until the offer is answered or withdrawn.
  bool m_bOfferDirectionKept = false;
  aString m_OfferDirectionBefore;
  bool m_bLocalOnHoldBefore = false;
  bool m_bEndNotified = false;
  std::atomic<bool> m_bTearingDown{false};
};

typedef SAL::SmartPtr<MediaSession> MediaSessionPtr;

}  // namespace SIP
