#pragma once
// SIP::MediaDialog: the user-agent object of one INVITE session. It owns the
// media sessions of the call in m-line order, keeps the SDP offer/answer
// state of the dialog, and turns the events of the stack's SIP dialog into
// offer/answer work and into calls of its owner's SIP::MediaDialogListener:
// offers and answers, re-INVITE and UPDATE, hold, PRACK and early media, QoS
// preconditions, session timers, liveness, REFER and conferences.
//
// The bodies are spread by subject: MediaDialog.cpp (object, dialog events),
// MediaDialogOffer.cpp (offer and answer), MediaDialogPending.cpp (pending
// changes, sending offers), MediaDialogTags.cpp (feature tags,
// Accept-Contact, SRTP), MediaDialogRequests.cpp (requests, hang-up,
// identity, media creation), MediaDialogGroup.cpp (group sessions, REFER,
// conference information) and MediaDialogTimers.cpp (timers, liveness,
// session timer, QoS, recording).
//
// Threads: dialog callbacks arrive on the socket-queue thread and, for
// time-outs and the dialog's timers, on the stack's timer thread; owner
// commands on the owner's thread. m_MediaLock guards the media list (readers
// work on a copy taken under it); the count of media not yet ready is
// atomic; every other field is used without a lock, as the callers
// serialise the work on one call. Log channel "sip.media.dialog".
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/ConferenceInfo.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/MediaSessions/ConferenceDelegates.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/MediaSession.h"
#include "SIP/UA/Subscription.h"

namespace SIP {

class MediaDialog;
class MediaDialogManager;
class SecureMediaPolicy;
class Subscription;
class ConferenceInfoReferDelegate;
class ConferenceInfoSubscribeDelegate;

// What an offer, or its failure, did to the media: passed to
// onMediaUpdate, built on the stack of the caller.
struct MediaUpdate {
  SAL::Array<MediaSessionPtr> added;
  SAL::Array<MediaSessionPtr> removed;
  SAL::Array<MediaSessionPtr> changed;
  int32_t status = -1;
};

// One camera resolution the owner offers the video session.
struct VideoResolution {
  SAL_RELOCATABLE(VideoResolution)
  int32_t width = 0;
  int32_t height = 0;
};

// The owner of a media dialog. Called on the socket-queue thread (SIP
// events), the stack's timer thread (time-outs and timers) or the owner's
// own thread (the results of its commands), never under a dialog lock.
class MediaDialogListener : public virtual RefCounter {
 public:
  ~MediaDialogListener() override = default;
  // A provisional response of an early outgoing dialog, or a 2xx that
  // leaves the dialog "completed".
  virtual void onDialogProgress(MediaDialog* dialog, MessagePtr& message) {
    (void)dialog;
    (void)message;
  }
  virtual void onEarlyMedia(MediaDialog* dialog) { (void)dialog; }
  virtual void onDialogEstablished(MediaDialog* dialog) { (void)dialog; }
  virtual void onDialogEnded(MediaDialog* dialog, int32_t endReason, int32_t code, MessagePtr& message) {
    (void)dialog;
    (void)endReason;
    (void)code;
    (void)message;
  }
  virtual void onMediaUpdate(MediaDialog* dialog, MediaUpdate& update) {
    (void)dialog;
    (void)update;
  }
  // A pending re-offer was rejected on the dialog's own decision; the types
  // of the media it would have added.
  virtual void onMediaRejected(MediaDialog* dialog, const SAL::Array<aString>& mediaTypes) {
    (void)dialog;
    (void)mediaTypes;
  }
  virtual void onDialogUpdated(MediaDialog* dialog) { (void)dialog; }
  virtual void onReferRequest(MediaDialog* dialog, const Uri& referTo, MessagePtr& request) {
    (void)dialog;
    (void)referTo;
    (void)request;
  }
  virtual void onReferStarted(MediaDialog* dialog, MediaDialog* newDialog) {
    (void)dialog;
    (void)newDialog;
  }
  virtual void onConferenceNotify(MediaDialog* dialog, const ConferenceInfo& current, const ConferenceInfo& previous,
                                  const SAL::Array<Uri>& changedUsers) {
    (void)dialog;
    (void)current;
    (void)previous;
    (void)changedUsers;
  }
  virtual void onLocalRecording(bool recording) { (void)recording; }
  virtual void onRemoteRecording(bool recording) { (void)recording; }
  virtual void onRecordingDeclined() {}
  virtual bool onAlternativeService(MediaDialog* dialog, MessagePtr& message) {
    (void)dialog;
    (void)message;
    return false;
  }
  virtual void onDialogRefreshFailed(MediaDialog* dialog) { (void)dialog; }
  virtual void onMediaError(MediaDialog* dialog, int32_t code) {
    (void)dialog;
    (void)code;
  }
  virtual void onInactivity(MediaDialog* dialog) { (void)dialog; }
  virtual int32_t getVideoDeviceResolutions(SAL::Array<VideoResolution>& list) {
    (void)list;
    return 0;
  }
  virtual int32_t getVideoDevice(SAL::SmartPtr<RefCounter>& device) {
    (void)device;
    return 0;
  }
};

// The outcome of a REFER this side sent (or of a transfer it followed).
// Called on the socket-queue thread.
class ReferProgressHandler : public virtual RefCounter {
 public:
  ~ReferProgressHandler() override = default;
  virtual void onReferProgress(MediaDialog* dialog, MessagePtr& sipfrag) = 0;
  virtual void onReferSucceeded(MediaDialog* dialog, MessagePtr& sipfrag) = 0;
  virtual void onReferFailed(MediaDialog* dialog, MessagePtr& sipfrag) = 0;
};

class MediaDialog : public DialogListener, public SAL::TimerHandler, public virtual MediaReadyListener {
 public:
  // SDP states.
  enum SDPState : int32_t {
    SDPStateNone = 0,
    SDPStateOfferPending = 5,
    SDPStateOfferSent = 10,
    SDPStateOfferRecvd = 11,
    SDPStateActive = 20,
    SDPStateActiveOfferPending = 25,
    SDPStateActiveOfferSent = 30,
    SDPStateActiveOfferRecvd = 31,
  };
  // Attribute name to value, as the owner gives them to a new media.
  typedef SAL::Map<aString, aString> Attributes;

  // A dialog for an incoming INVITE's SIP dialog; the pointer is filled
  // before the dialog makes itself the SIP dialog's listener.
  static SAL::SmartPtr<MediaDialog> createIncoming(MediaDialogManager* manager, DialogPtr dialog);
  // A dialog for a session this side starts; its SIP dialog comes with the INVITE.
  static SAL::SmartPtr<MediaDialog> createOutgoing(MediaDialogManager* manager, const Uri& remoteUri);
  ~MediaDialog() override;

  // ---- the SIP dialog's events ----
  void onDialogTimeout(DialogPtr dialog, MessagePtr& message) override;
  bool onDialogRequest(DialogPtr dialog, MessagePtr& request) override;
  bool onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) override;
  void onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message, bool& accept) override;
  bool onDialogReInvite(DialogPtr dialog, MessagePtr& request) override;
  void onDialogRefreshFailed(DialogPtr dialog) override;
  bool onDialogRefreshRequest(MessagePtr& request) override;

  // ---- the dialog's own operations ----
  // 1 for this kind (media manager), 2 for the MSRP dialogs.
  virtual int32_t getDialogType();
  virtual MediaSessionPtr addMedia(const aString& mediaType, const Attributes& attributes, bool secure);
  // The same, secured.
  virtual MediaSessionPtr addMedia(const aString& mediaType, const Attributes& attributes);
  virtual void sendDialogResponse(MessagePtr response);
  virtual void sendInvite(MessagePtr request);
  virtual void referTo(const Uri& target, ReferProgressHandler* handler);
  virtual void addAcceptContact(const aString& value);
  virtual void removeAcceptContact(const aString& value);
  virtual bool hasFeatureTag(const char* tag, int32_t selector);
  virtual bool hasFeatureTagLoose(const char* text, int32_t selector);
  virtual Uri getRemoteUri();
  virtual Uri getLocalIdentityUri(Uri target);
  virtual void hangUp(int32_t code, const char* text, int32_t byeOptions = 0);
  virtual bool acceptRefer(MediaDialogListener* listener, ReferProgressHandler* handler);
  virtual void refuseRemoteRecording();
  virtual void stopLocalRecording();
  virtual bool isLocalRecording();
  virtual bool isRemoteRecording();
  virtual SAL::SmartPtr<SIPStack> getStack();
  virtual SAL::SmartPtr<SAL::TimerManager> getTimerManager();
  virtual void addParticipant(const Uri& participant, int32_t flags);
  // Marks the session as a group (conference) session; a group INVITE then
  // carries the Event header "Conference".
  virtual void setIsGroupCall(bool groupCall);
  virtual void setPPI(const Uri& uri);
  virtual aString getAcceptContact();
  virtual aString getFeatureTags(bool forAnswer, int32_t method, int32_t statusCode);
  virtual void collectAcceptContactHdrs(MessagePtr& request);
  virtual void handleOffer(MessagePtr request);
  virtual void handleAnswer(MessagePtr message);
  virtual void handleNegativeAnswer(MessagePtr message);
  // Ends the dialog's ties: the conference subscription, the timers, the
  // media (quit), the listener and the SIP dialog. Once: the network's
  // thread (a remote BYE) and the owner (leaveAll, its own quit) may both
  // call it; a second caller waits for the first to finish and returns.
  virtual void quit() SAL_EXCLUDES(m_QuitLock);
  virtual MediaSessionPtr createMediaSession(const aString& mediaType, int32_t index, const SDPMediaDescription* media,
                                             const Attributes& attributes, bool secure);
  virtual void msrpPreResponseHook() {}
  virtual void sendConferenceInfoSubscribe();
  virtual void startLivenessTimer();
  virtual void stopLivenessTimer();

  // ---- MediaReadyListener ----
  void onMediaReady(MediaSession* session) override;
  // ---- TimerHandler: the dialog's timers, on the stack's timer thread ----
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // ---- owner commands and queries ----
  int32_t getSDPState() const { return m_nSDPState.load(); }
  void setListener(MediaDialogListener* listener);
  SAL::SmartPtr<MediaDialogListener> getListener() const;
  void setMediaHandler(MediaSessionHandler* handler);
  // The SIP dialog's remote target (the peer's contact with its parameters);
  // an empty "sip" URI without a SIP dialog.
  Uri getLocalUri();
  aString getRemoteInstanceId();
  bool isGroupCall() const { return m_bConference; }
  const aString& getEventHeader() const { return m_EventHeader; }
  // True when there is a SIP dialog and it is incoming.
  bool isIncoming() const;

  // Offer and answer.
  aString generateMyOfferedSDP();
  aString generateSDPResponse();
  void generateSDPBase(SDP& sdp);
  void precondStep(MessagePtr message, bool sendUpdate, bool* deferred);
  void teardownRemovedMedia();

  // Pending changes and our offers.
  void acceptPendingChange();
  void rejectPendingChange(int32_t code, const char* text);
  // Whether the peer's offer that waits for the owner (SDPStateActiveOfferRecvd)
  // came in a re-INVITE, which only the owner's accept or reject answers (an
  // UPDATE's offer is answered by the dialog itself, an ACK's needs none).
  // On the thread that reports the offer (onMediaUpdate).
  bool isReinviteOfferPending() const;
  void internalRejectPending(int32_t code, const char* text);
  bool divertPendingCall(const Uri& target);
  void sendOffer(MessagePtr* requestOut = nullptr, const char* callId = nullptr);
  void doSendOffer(MessagePtr* requestOut);

  // Feature tags and SRTP.
  static bool inviteHasFeatureTag(const MessagePtr& invite, const char* tag);
  bool mmtelUseSecureRtp();
  // The SRTP decision of "MediaDialog.SRTP" for a policy object (may be
  // null) and the transport in use; the one place of that switch.
  static bool mmtelUseSecureRtp(SecureMediaPolicy* policy, bool tls);

  // Requests, hang-up and identity.
  void sendEarlyProgressMessage();
  void sendAddressUpdate();
  void cancelOffer(int32_t code, const char* text);
  void resetOffer();
  bool setOfferOnHold();
  void setEarlyCallId(const char* callId);
  aString getCallID();
  SAL::SmartPtr<SIPStackIdentity> getIdentity();
  void markAsEmergency(bool emergency);
  bool isEmergency() const { return m_bEmergency; }
  Uri getReferredBy();
  void notifyOfferSent(int32_t value);
  void notifyOfferReceived(int32_t value);
  MediaSessionPtr getMediaSession(const char* mediaType);
  MediaSessionPtr getMedia(int32_t index);
  int32_t getMediaCount(const char* mediaType = nullptr);
  bool isEarlyMediaActive();
  static bool isUsableAddress(const aString& address);
  aString getRemoteConnectionAddress();
  bool hasRemoteConnectionAddress();
  SAL::Host getRemoteMediaHost(const SDPMediaDescription& media);
  bool isGoingOnHold();
  bool isGoingOffHold();
  bool isLocalHold();
  bool isRemoteHold();
  int64_t getCallDurationMs() const;
  int64_t getCallDuration() const { return getCallDurationMs() / 1000; }
  int32_t getAudioSetting();
  void setAudioSetting(int32_t value);
  SAL::SmartPtr<MediaDialogManager> getManager() const { return m_Manager; }
  SAL::SmartPtr<DialogManager> getDialogManager() const { return m_DialogManager; }
  DialogPtr getDialog() const {
    SAL::MutexLock lock(m_DialogLock);
    return m_Dialog;
  }
  // The dynamic payload types that the dialog's RTP media share (made on
  // first use, on the threads that drive the dialog).
  SDPPayloadTypeRegistry* getPayloadTypeRegistry() {
    if (!m_PayloadRegistry) SDPPayloadTypeRegistry::create(m_PayloadRegistry);
    return m_PayloadRegistry.get();
  }
  int64_t getCreatedMs() const { return m_nCreatedMs; }
  int64_t getEstablishedMs() const { return m_nEstablishedMs.load(); }
  int64_t getEndedMs() const { return m_nEndedMs.load(); }
  const SAL::Timeval& getStartTime() const { return m_StartTime; }
  int32_t getEndReason() const;
  void setPrivacy(int32_t privacy) { m_nPrivacy = privacy; }
  int32_t getPrivacy() const { return m_nPrivacy; }
  void addExtraHeader(const char* name, const char* value);
  void getExtraHeader(const char* name, SAL::Array<aString>& out);
  int32_t addMimePart(const SimpleMessage& part);
  void setMultipartRelated();
  void addSessionAttribute(const char* name, const char* value);
  void setRingingTimer(int32_t seconds, int32_t code, const char* text);
  void setRingbackTimer(int32_t seconds, const char* text);
  void setOutgoingReferHandler(ReferProgressHandler* handler);
  static void zeroRtcpBandwidth(SDP& sdp);

  // Group sessions, REFER and conference information.
  void rejectRefer();
  void referParticipant(const Uri& requestUri, const Uri& participant, int32_t flags);
  void sendGroupRefer(const Uri& requestUri, const SAL::Array<Uri>& recipients, int32_t flags,
                      const SAL::Map<aString, aString>* extraHeaders);
  void addResourceList(const SAL::Array<Uri>& users);
  const SAL::Array<Uri>& getInvitedUsers();
  void parseInitialConferenceState(const MessagePtr& invite);
  void setGroupReferDialog(DialogPtr dialog);
  DialogPtr getGroupReferDialog() const { return m_GroupReferDialog; }
  void acceptGroupCallRefer();
  void sendIncomingGroupReferNotify(int32_t code);
  void handleGroupInviteReferNotify(DialogPtr referDialog, MessagePtr& message);
  void endGroupRefer();
  void terminateConferenceSubscription();
  void handleConferenceInfoNotify(MessagePtr& notify);
  void onConferenceInfoNotify(MessagePtr& notify, const ConferenceInfo& info);
  void copyConferenceState(MediaDialog* other);
  void getRemoteUsers(SAL::Array<Uri>& out);
  const ConferenceInfo& getConferenceUsers() const { return m_ConferenceInfo.getConferenceInfo(); }
  void setConferenceSubscription(bool enabled) { m_bConferenceSubscribed = !enabled; }
  void setConferenceHandler(ConferenceUriTranslator* handler) SAL_EXCLUDES(m_ConferenceLock) {
    SAL::SmartPtr<ConferenceUriTranslator> former(handler);
    SAL::MutexLock lock(m_ConferenceLock);
    m_ConferenceHandler.swap(former);
  }
  SAL::SmartPtr<Subscription> getConferenceSubscription() const {
    SAL::MutexLock lock(m_ConferenceLock);
    return m_ConferenceSubscription;
  }
  static void appendContactFeatureTags(MessagePtr& request, const aString& tags);

  // Timers, session timer, QoS and recording.
  void stopRingTimers();
  void checkLiveness();
  void requestSessionTimer(int32_t seconds, int32_t minSE, int32_t refresher);
  void enableSessionExpires();
  void qosAvailable();
  void updatePreconditionStates();
  int32_t getPreconditionMode();
  int32_t getPreconditionState();
  bool startLocalRecording(RefCounter* target);
  void checkRecordAttributes();
  int32_t getVideoDeviceResolutions(SAL::Array<VideoResolution>& list);
  int32_t getVideoDevice(SAL::SmartPtr<RefCounter>& device);
  void notifyMediaError(int32_t code);
  void notifyInactivity();

  // Session-timer values asked for (tests and the MSRP dialogs read them).
  int32_t getSessionExpires() const { return m_nSessionExpires; }
  int32_t getRefresher() const { return m_nRefresher; }

 protected:
  MediaDialog(MediaDialogManager* manager, DialogPtr dialog);
  MediaDialog(MediaDialogManager* manager, const Uri& remoteUri);

  // A copy of the media list, taken under the lock.
  void copyMedias(SAL::Array<MediaSessionPtr>& out);
  // Tears down every media in state new from the last backwards, removing
  // each from the list (the lock held); the types when asked, with the log
  // of the given kind (0: "Removing", 1: "Auto-rejecting" without teardown).
  void removeNewMediaFromEnd();
  void collectNewMediaTypes(SAL::Array<aString>& types);
  // Removes every offered media (state new), counting down the media not ready.
  void removeOfferedMedia();
  // Our re-offer is over without an answer: each media's offer goes back to
  // the direction it had before a hold or resume changed it.
  void withdrawOffers();
  // Responds to a request of the dialog with a code.
  void respond(const MessagePtr& request, int32_t code);
  // Sends a response to a request of an early dialog's second INVITE
  // without touching the dialog's own answer.
  void respondOutsideDialogAnswer(const MessagePtr& request, int32_t code, const char* retryAfter);
  // Takes the media manager's collaborators.
  void attachManager(MediaDialogManager* manager);
  void initCommon();
  void doRejectPending(int32_t code, const char* text, const char* logName);
  void cancelOfferAs(int32_t code, const char* text, const char* logName);
  void handleReferNotify(MessagePtr& request);

  // The work of quit, under the quit lock and only once (see quit).
  void quitLocked() SAL_REQUIRES(m_QuitLock);

  // Held through quit so that it runs once and a second caller finds it
  // done; recursive: quit's own work may end the dialog again on its thread.
  SAL::Mutex m_QuitLock;
  bool m_bQuit SAL_GUARDED_BY(m_QuitLock) = false;

  // Fields, in the system's order.
  DialogPtr m_Dialog SAL_GUARDED_BY(m_DialogLock);
  // Taken where the dialog and m_CallId change, and by getDialog and
  // getCallID, which other threads call while a quit clears them (a leaf).
  mutable SAL::Mutex m_DialogLock;
  SipUri m_RemoteUri;
  mutable SAL::Mutex m_ListenerLock;
  SAL::SmartPtr<MediaDialogListener> m_Listener SAL_GUARDED_BY(m_ListenerLock);
  SAL::SmartPtr<ReferProgressHandler> m_OutgoingReferHandler;
  SAL::SmartPtr<RefCounter> m_IncomingReferHandler;
  MessagePtr m_ReferRequest{nullptr};
  SAL::Mutex m_MediaLock;
  SAL::Array<MediaSessionPtr> m_Medias SAL_GUARDED_BY(m_MediaLock);
  std::atomic<int32_t> m_nMediaNotReady{0};
  bool m_bOfferDeferred = false;
  bool m_bAnswerDeferred = false;
  MessagePtr m_DeferredAnswer{nullptr};
  bool m_bInitialAnswerDeferred = false;
  MessagePtr m_DeferredInitialAnswer{nullptr};
  SAL::SmartPtr<MediaDialogManager> m_Manager;
  SAL::SmartPtr<DialogManager> m_DialogManager;
  SAL::SmartPtr<SIPStack> m_Stack;
  // Written under m_MediaLock where the offer becomes pending; read anywhere.
  std::atomic<int32_t> m_nSDPState{SDPStateNone};
  MessagePtr m_ReinviteRequest{nullptr};
  // The branch of our re-INVITE whose offer we withdrew with a CANCEL, until
  // its final response: a 2xx that met the CANCEL is still the offer's answer.
  aString m_CancelledReofferBranch SAL_GUARDED_BY(m_MediaLock);
  SDP m_LocalSDPAnswer;
  SDP m_RemoteSDP;
  SDPPayloadTypeRegistryPtr m_PayloadRegistry;
  bool m_bAnswerPrepared = false;
  SDP m_LocalSDPOffered;
  SDP m_RemoteSDPOffered;
  uint64_t m_nSessionId = 0;
  uint64_t m_nSessionVersion = 0;
  int64_t m_nCreatedMs = 0;
  // Set where the SIP dialog is confirmed and where it ends (the network's
  // thread), read by the owner's thread (the call's length).
  std::atomic<int64_t> m_nEstablishedMs{0};
  std::atomic<int64_t> m_nEndedMs{0};
  SAL::Timeval m_StartTime;
  int32_t m_nAudioSetting = 0;
  SDPAttributeList m_SessionAttributes;
  int32_t m_nPrivacy = 0;
  SAL::Array<Uri> m_InvitedUsers;
  SAL::Array<Uri> m_PendingParticipants;
  SAL::NoCaseMap<SAL::Array<aString>> m_ExtraHeaders{17};
  SAL::Array<aString> m_AcceptContacts;
  bool m_bStartMediaOnConfirm = false;
  TimerToken m_LivenessTimer{"LIVENESS", true};
  TimerToken m_SendUpdateTimer{"SEND_UPDATE", true};
  TimerToken m_RingingTimer{"RINGING", true};
  TimerToken m_RingbackTimer{"RINGBACK", true};
  SAL::Array<SimpleMessage> m_MimeParts;
  aString m_MultipartType;
  int32_t m_nRingingTimeout = 0;
  int32_t m_nRingbackTimeout = 0;
  int32_t m_nRingingRejectCode = 486;
  aString m_RingingRejectText;
  aString m_RingbackCancelText;
  aString m_EventHeader;
  bool m_bConference = false;
  bool m_bReferToConferenceUri = false;
  bool m_bConferenceSubscribed = false;
  // The conference subscription and its delegate: set when the chat is
  // established (socket thread), dropped by a hang-up on another; and the
  // URI translator, read by a conference NOTIFY on the socket thread while
  // a quit on another lets it go; the linked group REFER, replaced by a
  // REFER sent on the application's thread while the outcome of an earlier
  // one is taken on the socket thread. A leaf lock, never held across a
  // call out.
  mutable SAL::Mutex m_ConferenceLock;
  SAL::SmartPtr<Subscription> m_ConferenceSubscription SAL_GUARDED_BY(m_ConferenceLock);
  SAL::SmartPtr<ConferenceInfoSubscribeDelegate> m_ConferenceSubscribeDelegate SAL_GUARDED_BY(m_ConferenceLock);
  ConferenceInfoNotifyImpl m_ConferenceInfo;
  SAL::SmartPtr<ConferenceUriTranslator> m_ConferenceHandler SAL_GUARDED_BY(m_ConferenceLock);
  SAL::SmartPtr<ConferenceInfoReferDelegate> m_LinkedDialog SAL_GUARDED_BY(m_ConferenceLock);
  DialogPtr m_GroupReferDialog;
  bool m_bReferNotifySent = false;
  bool m_bReferNotify = true;
  aString m_CallIdForInvite;
  aString m_CallId;
  aString m_RecordAttribute;
  aString m_RecordPrefAttribute;
  bool m_bEmergency = false;
  int32_t m_nSessionExpires = -1;
  int32_t m_nMinSE = -1;
  int32_t m_nRefresher = 0;
  SipUri m_PreferredIdentity;
  SAL::Mutex m_TimerManagerLock;
  SAL::SmartPtr<SAL::TimerManager> m_TimerManager SAL_GUARDED_BY(m_TimerManagerLock);
  bool m_bIgnoreEarlyMedia = false;
  bool m_bQosRequested = false;
  bool m_bUpdatePending = false;
};

typedef SAL::SmartPtr<MediaDialog> MediaDialogPtr;

}  // namespace SIP
