#pragma once
// RCS::VideoShareManagerImpl: video share, one outgoing session (our camera
// to the remote party) and one incoming session (the remote party's video to
// us), each an INVITE dialog with one "video" RTP media session, bound to the
// one party of the current call. It times out an unanswered outgoing INVITE,
// retries an outgoing share once after a 503 with Retry-After
// (RCS::VsRetry503) and after a 403 once the client has registered again
// (RCS::VideoShareRetry403), and stops both shares when the circuit-switched
// call with the party ends.
//
// Threads: the API on the phone side's command thread; dialog events,
// call-health and recording callbacks on the socket-queue thread; the timers
// on the client's timer thread; tracker events on the reporting thread. One
// recursive lock guards the fields; listener calls of state changes are made
// after the lock is left, in the order of the changes. Log channels "rcs.videoshare" and
// "rcs.videoshare.retry503".
#include <atomic>
#include <cstdint>
#include <map>

#include "Enablers/Client/impl/Retry403.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/UA/MediaSessions/MediaSessionTransportRTP.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

namespace RCS {

using SAL::aString;

// Told of the video share's states and media events (the phone side).
// Called without the manager's lock. The states come in the order they
// changed, one at a time; a change may be told on the thread of the change
// that follows it, when that thread was there first.
class VideoShareManagerListener : public virtual RefCounter {
 public:
  ~VideoShareManagerListener() override = default;
  virtual void onVSOutState(int32_t state) = 0;
  virtual void onVSInState(int32_t state) = 0;
  virtual void onCallHealthRemote(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                  uint32_t bytesPerSecond) = 0;
  virtual void onCallHealthLocal(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                 uint32_t bytesPerSecond) = 0;
  virtual void onVideoPacketLoss() = 0;
  virtual void onRemoteRecording(bool state) = 0;
  virtual void onRecordingDeclined() = 0;
};

class VideoShareManager : public virtual RefCounter {
 public:
  ~VideoShareManager() override = default;
  virtual void quit() = 0;
  virtual SIP::SipUri getRemoteUri() = 0;
  virtual void startVideoOut(const SIP::Uri& remote, bool inCall) = 0;
  virtual void stopVideoOut() = 0;
  virtual void acceptVideoIn() = 0;
  virtual void rejectVideoIn() = 0;
  virtual void stopVideoIn() = 0;
  virtual void stopVideo() = 0;
  virtual int32_t getStateOut() = 0;
  virtual int32_t getStateIn() = 0;
  virtual int32_t getEndReasonIn() = 0;
  virtual int32_t getEndReasonOut() = 0;
  virtual void setListener(VideoShareManagerListener* listener) = 0;
  virtual void setRemoteMediaHandler(SAL::MediaSampleHandler* handler) = 0;
  virtual SAL::SmartPtr<SAL::MediaSampleHandler> getRemoteMediaHandler() = 0;
  virtual void setPreviewMediaHandler(SAL::MediaSampleHandler* handler) = 0;
  virtual void setIncomingSampleHandler(SAL::MediaSampleHandler* handler) = 0;
  virtual aString getIncomingCodecName() = 0;
  virtual void getStatistics(SAL::Map<aString, aString>& incoming, SAL::Map<aString, aString>& outgoing) = 0;
  virtual bool startLocalRecording(RefCounter* argument) = 0;
  virtual void stopLocalRecording() = 0;
  virtual bool isLocalRecording() = 0;
  virtual bool isRemoteRecording() = 0;
  virtual void stopRemoteRecording() = 0;
};

class VideoShareManagerImpl;

// One retry of an outgoing share after a 503 with Retry-After. Used under
// the manager's lock or from its own timer.
class VsRetry503 : public SAL::TimerHandler {
 public:
  VsRetry503(SIP::SIPClient* client, VideoShareManagerImpl* manager, SAL::TimerManager* fallbackTimers);
  ~VsRetry503() override;
  // True when the object takes care of the ended dialog (a retry is armed).
  bool handleVs503(const SIP::MessagePtr& response, const SIP::Uri& remote);
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void stop();
  void quit();
  int32_t getCount() const { return m_count.load(); }

 private:
  bool isArmed();
  // The share and the timers as they stand (null once quit).
  SAL::SmartPtr<VideoShareManagerImpl> manager();
  SAL::SmartPtr<SAL::TimerManager> timers();

  SIP::SipUri m_remote;
  // Leaf lock over the two references: the timer thread takes the share as
  // the retry fires while quit drops it on another thread. Never held while
  // calling out.
  SAL::Mutex m_refsLock;
  SAL::SmartPtr<VideoShareManagerImpl> m_manager SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SAL::TimerManager> m_timerManager SAL_GUARDED_BY(m_refsLock);
  SAL::TimerToken m_token{"VS_RETRY_503", true};
  std::atomic<int32_t> m_count{0};
  std::atomic<bool> m_retrying{false};
};

// Starts an outgoing share again once the client has registered after a 403.
class VideoShareRetry403 : public SIP::Retry403 {
 public:
  VideoShareRetry403(SIP::SIPClient* client, VideoShareManagerImpl* manager, const SIP::Uri& remote);
  void retry(bool registered) override;
  // The share it would start again has been stopped or replaced: a later
  // registration or the end of the wait does nothing. False when it had
  // already fired.
  bool detach();

 private:
  SIP::SipUri m_remote;
  SAL::Mutex m_lock;
  SAL::SmartPtr<VideoShareManagerImpl> m_manager SAL_GUARDED_BY(m_lock);
};

class VideoShareManagerImpl : public VideoShareManager,
                              public SIP::MediaDialogHandler,
                              public SIP::MediaDialogListener,
                              public SIP::MediaSessionHandler,
                              public SIP::CallHealthListener,
                              public SIP::MediaSessionEventListener,
                              public SAL::TimerHandler {
 public:
  enum State : int32_t { kIdle = 0, kPending = 1, kActive = 2 };
  static constexpr int32_t kTrackerKind = 2;
  static constexpr int32_t kNoReason = 6;

  // client may be null (the timers then run on the media dialog manager's).
  VideoShareManagerImpl(SIP::SIPClient* client, SIP::MediaDialogManager* manager);
  ~VideoShareManagerImpl() override;

  // ---- VideoShareManager ----
  void quit() override;
  SIP::SipUri getRemoteUri() override;
  void startVideoOut(const SIP::Uri& remote, bool inCall) override;
  void stopVideoOut() override;
  void acceptVideoIn() override;
  void rejectVideoIn() override;
  void stopVideoIn() override;
  void stopVideo() override;
  int32_t getStateOut() override { return m_stateOut.load(); }
  int32_t getStateIn() override { return m_stateIn.load(); }
  int32_t getEndReasonIn() override { return m_endReasonIn.load(); }
  int32_t getEndReasonOut() override { return m_endReasonOut.load(); }
  void setListener(VideoShareManagerListener* listener) override;
  void setRemoteMediaHandler(SAL::MediaSampleHandler* handler) override;
  SAL::SmartPtr<SAL::MediaSampleHandler> getRemoteMediaHandler() override;
  void setPreviewMediaHandler(SAL::MediaSampleHandler* handler) override;
  void setIncomingSampleHandler(SAL::MediaSampleHandler* handler) override;
  aString getIncomingCodecName() override;
  void getStatistics(SAL::Map<aString, aString>& incoming, SAL::Map<aString, aString>& outgoing) override;
  bool startLocalRecording(RefCounter* argument) override;
  void stopLocalRecording() override;
  bool isLocalRecording() override;
  bool isRemoteRecording() override;
  void stopRemoteRecording() override;

  // ---- MediaDialogHandler ----
  bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) override;
  // ---- MediaDialogListener ----
  void onDialogEstablished(SIP::MediaDialog* dialog) override;
  void onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code, SIP::MessagePtr& message) override;
  void onMediaUpdate(SIP::MediaDialog* dialog, SIP::MediaUpdate& update) override;
  void onLocalRecording(bool recording) override;
  void onRemoteRecording(bool recording) override;
  void onRecordingDeclined() override;
  void onDialogRefreshFailed(SIP::MediaDialog* dialog) override;
  // ---- CallHealthListener ----
  void onCallHealthRemote(const aString& media, int32_t latency, int32_t loss, int32_t one,
                          uint32_t bytesPerSecond) override;
  void onCallHealthLocal(const aString& media, int32_t latency, int32_t loss, int32_t one,
                         uint32_t bytesPerSecond) override;
  void onVideoPacketLoss() override;
  // ---- MediaSessionEventListener ----
  void onMediaSessionEvent(const SIP::MediaSessionEvent& event) override;
  // ---- TimerHandler ----
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Called by the two retry objects; takes no lock itself.
  void retryVideoShare(const SIP::Uri& uri, bool retry, int32_t statusCode);

  static const char* stateName(int32_t state);
  // The Contact and Accept-Contact changes of an INVITE outside a call.
  static void addVideoShareTags(SIP::MessagePtr& invite);

 private:
  // State changes made under the lock, told to the listener after it.
  // order numbers the locked sections that changed a state, in the order
  // the lock serialised them (0: nothing changed).
  struct Pending {
    int32_t out = -1;
    int32_t in = -1;
    uint64_t order = 0;
  };
  void setStateOut(int32_t state, Pending& pending) SAL_REQUIRES(m_lock);
  void setStateIn(int32_t state, Pending& pending) SAL_REQUIRES(m_lock);
  // Tells the changes in their order: two threads that leave the lock one
  // after the other may reach here the other way round, so a change whose
  // predecessors are not yet told waits in m_toTell for the thread telling
  // them. Every section that changed a state ends here.
  void tell(const Pending& pending) SAL_EXCLUDES(m_tellLock);
  void tellNow(const Pending& pending);
  bool checkUri(const SIP::Uri& uri) SAL_REQUIRES(m_lock);
  void stopVideoOutLocked(Pending& pending) SAL_REQUIRES(m_lock);
  void stopVideoInLocked(Pending& pending) SAL_REQUIRES(m_lock);
  SAL::SmartPtr<SAL::TimerManager> timerManager() SAL_REQUIRES(m_lock);
  void cancelOutgoingTimeout() SAL_REQUIRES(m_lock);
  void cancelRetry403() SAL_REQUIRES(m_lock);
  SAL::SmartPtr<SIP::VideoMediaSession> videoOf(const SAL::SmartPtr<SIP::MediaDialog>& dialog);
  SAL::SmartPtr<SIP::MediaDialog> incomingDialog();
  SAL::SmartPtr<SIP::MediaDialog> outgoingDialog();
  SAL::SmartPtr<VideoShareManagerListener> listener();

  SAL::Mutex m_lock;
  SAL::SmartPtr<SIP::MediaDialog> m_outDialog SAL_GUARDED_BY(m_lock);
  std::atomic<int32_t> m_stateOut{kIdle};
  SAL::SmartPtr<SIP::MediaDialog> m_inDialog SAL_GUARDED_BY(m_lock);
  std::atomic<int32_t> m_endReasonIn{kNoReason};
  std::atomic<int32_t> m_endReasonOut{kNoReason};
  std::atomic<int32_t> m_stateIn{kIdle};
  uint64_t m_changes SAL_GUARDED_BY(m_lock) = 0;  // order of the last section that changed a state
  SAL::Mutex m_tellLock;
  std::map<uint64_t, Pending> m_toTell SAL_GUARDED_BY(m_tellLock);  // by order, waiting for their turn
  uint64_t m_told SAL_GUARDED_BY(m_tellLock) = 0;                   // order of the last change told
  bool m_telling SAL_GUARDED_BY(m_tellLock) = false;                // a thread is telling m_toTell
  SAL::Mutex m_listenerLock;
  SAL::SmartPtr<VideoShareManagerListener> m_listener SAL_GUARDED_BY(m_listenerLock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::MediaDialogManager> m_manager SAL_GUARDED_BY(m_lock);
  SIP::SipUri m_remoteUri SAL_GUARDED_BY(m_lock);
  SAL::TimerToken m_outgoingTimeout{"OUTGOING_TIMEOUT", true};
  int32_t m_count403 SAL_GUARDED_BY(m_lock) = 0;
  bool m_endingBy403Retry SAL_GUARDED_BY(m_lock) = false;
  bool m_inCall SAL_GUARDED_BY(m_lock) = true;
  SAL::SmartPtr<VsRetry503> m_retry503 SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<VideoShareRetry403> m_retry403 SAL_GUARDED_BY(m_lock);  // waiting for a registration
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_lock);
  // The handler given for the incoming video (the session keeps no getter).
  SAL::SmartPtr<SAL::MediaSampleHandler> m_remoteHandler SAL_GUARDED_BY(m_lock);
};

}  // namespace RCS
