#pragma once
// Video share during a call, between the video-share manager and the phone
// application:
// - RcseVsInterface owns the video-share manager and its media dialog
//   manager, carries out the application's video-share commands, turns the
//   manager's state changes and call-health reports into the application's
//   events, and passes every received video sample to the application one
//   H.264 NAL unit at a time.
// - VesmoVideoIn is the camera of the outgoing share: the application sends
//   its encoded camera frames over the uplink's media channel, and this
//   source hands them to the media pipeline. VesmoVideoIn::install makes it
//   the maker of SAL::VideoIn::createInstance.
//
// Threads: commands on the uplink command thread; the manager's listener
// operations on the thread that changes a share's state (socket-queue,
// timer or command thread); onMediaSample on the media thread that delivers
// received video; MediaReceived on the bridge's worker threads under the
// bridge's media lock. The session ids and health values are kept under a
// small lock that is never held while the manager or the application is
// called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/RCS/impl/VideoShareManagerImpl.h"
#include "Penlark/PenlarkUplink.h"
#include "RcseService/RcseConfigurationInterface.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Media.h"
#include "SAL/OS/MediaSampleHandler.h"
#include "SAL/OS/Mutex.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

class RcseVsInterface : public RCS::VideoShareManagerListener,
                        public SAL::MediaSampleHandler,
                        public RcseConfigurationObserver {
 public:
  // Share states of each direction, as the manager reports them.
  enum State : int32_t { kIdle = 0, kPending = 1, kActive = 2 };
  // The sample attribute word that carries the video's rotation (the same
  // word the video unpacker fills on received samples).
  static constexpr int kRotationAttribute = 2;
  // Received samples above this size are dropped.
  static constexpr uint32_t kMaxSampleSize = 63996;

  // Turns the application's phone number into the URI of the party.
  using UriFormatter = std::function<SIP::Uri(const char* number)>;

  // client may be null: no manager is made and every command does nothing.
  // application: the video-share application (outlives this object), also
  // made the camera's process-wide target. configuration: only kept.
  RcseVsInterface(SIP::SIPClient* client, RcseVsApplicationInterface* application,
                  RcseConfigurationInterface* configuration);
  // Over a media dialog manager of the caller's (tests and tools): the
  // video-share manager is made on it, phone numbers become URIs through
  // the formatter.
  RcseVsInterface(SIP::MediaDialogManager* manager, RcseVsApplicationInterface* application,
                  UriFormatter formatter);
  // Over a video-share manager of the caller's (tests): this object becomes
  // its listener; quit quits it.
  RcseVsInterface(RCS::VideoShareManager* manager, RcseVsApplicationInterface* application, UriFormatter formatter);
  ~RcseVsInterface() override;
  RcseVsInterface(const RcseVsInterface&) = delete;
  RcseVsInterface& operator=(const RcseVsInterface&) = delete;

  // Resigns from the manager and quits it and its media dialog manager.
  void quit();

  // ---- commands
  void startVsOut(const char* remoteNumber, uint32_t localId);
  // The incoming share when the id is its id, else the outgoing one when it
  // is that one's; a null or unknown id stops both.
  void stopVs(const char* sessionId);
  void stopVsOut();
  void stopVsIn();
  void acceptVsIn();
  void rejectVsIn();
  bool IsActiveSession();
  static void SetSendingRotation(int32_t rotation);
  static int32_t SendingRotation();
  void ClientConnected();
  // Stops an incoming share that is not pending and an outgoing one that is
  // not idle.
  void ClientDisconnected();

  // ---- RcseConfigurationObserver (traces only)
  void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) override;
  void OnRegistrationChanged(int32_t oldState, int32_t newState) override;

  // ---- RCS::VideoShareManagerListener (called without the manager's lock)
  void onVSOutState(int32_t state) override;
  void onVSInState(int32_t state) override;
  void onCallHealthRemote(const SAL::aString& media, int32_t latency, int32_t loss, int32_t one,
                          uint32_t bytesPerSecond) override;
  void onCallHealthLocal(const SAL::aString& media, int32_t latency, int32_t loss, int32_t one,
                         uint32_t bytesPerSecond) override;
  void onVideoPacketLoss() override;
  void onRemoteRecording(bool) override {}
  void onRecordingDeclined() override {}

  // ---- SAL::MediaSampleHandler: a received video sample, NAL units each
  // preceded by their length in 4 bytes (most significant first).
  void onMediaSample(SAL::MediaSample& sample) override;

  void ResetOutSessionInfo();
  void ResetInSessionInfo();
  void UpdateReceivingRotation(int32_t value);

  // The configuration monitor given at construction (only kept).
  RcseConfigurationInterface* Configuration() const { return m_configuration; }
  int32_t OutState() const { return m_outState.load(); }
  int32_t InState() const { return m_inState.load(); }
  std::string OutSessionId();
  std::string InSessionId();

  // The application the camera input reports to (the latest made);
  // ForgetCameraTarget clears it when it is that application (which is
  // going away).
  static RcseVsApplicationInterface* CameraTarget();
  static void ForgetCameraTarget(RcseVsApplicationInterface* application);

 private:
  void attach(RCS::VideoShareManager* manager);
  SAL::SmartPtr<RCS::VideoShareManager> manager();
  void onState(bool outgoing, int32_t state);
  int32_t orientationMode(const SIP::Uri& remote);
  static std::string newSessionId();

  SAL::Mutex m_lock;
  std::atomic<int32_t> m_inState{kIdle};
  std::atomic<int32_t> m_outState{kIdle};
  SAL::SmartPtr<SIP::MediaDialogManager> m_dialogs SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<RCS::VideoShareManager> m_manager SAL_GUARDED_BY(m_lock);
  std::string m_inSessionId SAL_GUARDED_BY(m_lock);
  std::string m_outSessionId SAL_GUARDED_BY(m_lock);
  // The party of each direction's share while it runs.
  std::string m_inRemote SAL_GUARDED_BY(m_lock);
  std::string m_outRemote SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPClient> m_client;
  UriFormatter m_formatter;
  // Whether quit quits the media dialog manager (not a caller's).
  bool m_ownsDialogs = true;
  int32_t m_remoteHealth[2] SAL_GUARDED_BY(m_lock) = {0, 0};
  int32_t m_localHealth[2] SAL_GUARDED_BY(m_lock) = {0, 0};
  std::atomic<uint32_t> m_localId{0};
  RcseVsApplicationInterface* m_application;
  RcseConfigurationInterface* m_configuration;
  std::atomic<int32_t> m_receivingRotation{0};
};

// The camera of the outgoing share: the application's encoded frames.
class VesmoVideoIn : public SAL::VideoIn, public IPenlarkUplinkMediaObserver {
 public:
  static constexpr int32_t kWidth = 176;
  static constexpr int32_t kHeight = 144;
  static constexpr uint32_t kSampleCapacity = 64000;

  VesmoVideoIn();
  // Lets go of the frame queue when it still holds it.
  ~VesmoVideoIn() override;

  // Makes VesmoVideoIn the maker of SAL::VideoIn::createInstance.
  static void install();
  static SAL::SmartPtr<SAL::VideoIn> make();
  // Whether the process-wide frame queue is open.
  static bool IsQueueOpen();

  int getSupportedResolutions(SAL::Array<SAL::VideoResolution>& out) override;
  bool open(int32_t width, int32_t height, int32_t framesPerSecond) override;
  void setSize(int32_t width, int32_t height) override;
  void close() override;
  bool isOpen() override;
  void applyValue(int32_t v, int32_t w) override;

  void createVsDataQueue();
  void closeVsDataQueue();
  uint32_t FrameCount() const { return m_frames.load(); }

  // IPenlarkUplinkMediaObserver: one camera frame from the application; its
  // first 4 bytes are replaced by the length of the NAL unit that follows.
  void MediaReceived(const uint8_t* bytes, uint32_t length, int32_t timeMs) override;

 private:
  std::atomic<bool> m_closed{false};
  std::atomic<uint32_t> m_frames{0};
  std::atomic<int64_t> m_startTime{0};
  // Whether this source opened the process-wide queue (only the one that
  // opened it closes it).
  std::atomic<bool> m_ownsQueue{false};
  // Frames come one at a time under the bridge's media lock; this lock
  // keeps the reused sample safe even so.
  SAL::Mutex m_sampleLock;
  SAL::MediaSample m_sample SAL_GUARDED_BY(m_sampleLock);
};
