#pragma once
// The video-share application: image share and video share during a call
// become downlink events for the phone application; video frames go to it
// and the observer of its camera frames is installed on the datapath. It
// keeps no state of its own.
//
// Threads: the caller's (socket-queue thread for image share, the video-share
// manager's and the bridge's worker threads for media); no lock is needed.
#include <cstdint>

#include "RcseService/RcseObserverInterfaces.h"

class RcseCallMonitor;
class RcseIpcEventSender;
class RcseIpcMediaPath;
class RcseVsCommands;

class RcseVsApplication : public RcseVsApplicationInterface {
 public:
  // callMonitor: the call monitor, only kept. Sender and media path outlive
  // the object.
  RcseVsApplication(RcseCallMonitor* callMonitor, RcseIpcEventSender& sender, RcseIpcMediaPath& media);
  ~RcseVsApplication() override;

  // The observer's image and video share commands, once it has initialised;
  // only kept.
  void SetService(RcseVsCommands* commands) { m_commands = commands; }
  RcseVsCommands* Service() const { return m_commands; }
  RcseCallMonitor* CallMonitor() const { return m_callMonitor; }

  void OnImageShareRequest(const char* remote, const char* fileName, uint32_t size, const char* sessionId,
                           const char* nickName) override;
  void OnImageShareStarted(const char* remote, const char* sessionId) override;
  void OnImageShareProgress(const char* remote, const char* sessionId, int32_t percent) override;
  void OnImageShareCompleted(const char* remote, const char* sessionId) override;
  void OnImageShareCanceled(const char* remote, const char* sessionId, int32_t error) override;
  void OnImageShareFileQueued(const char* remote, uint32_t localId, const char* sessionId, bool flag) override;
  void OnLocalUnRegistered() override;
  void OnIncomingImageAutoRejected(const char* remote, const char* fileName, uint32_t size, int32_t reason,
                                   const char* nickName) override;
  void OnVideoShareRequest(const char* remote, const char* message, const char* sessionId,
                           const char* nickName) override;
  void OnVideoShareQueued(const char* remote, uint32_t localId, const char* sessionId) override;
  void OnVideoShareStarted(const char* remote, const char* sessionId, int32_t orientationMode) override;
  void OnVideoShareTerminated(const char* remote, const char* sessionId) override;
  void OnVideoShareCallHealth(int32_t direction, int32_t latency, int32_t packetLoss) override;
  bool OnVideoShareMediaSample(const uint8_t* bytes, uint32_t length) override;
  void OnVideoShareOpenMedia(IPenlarkUplinkMediaObserver* observer) override;
  void OnVideoShareCloseMedia(IPenlarkUplinkMediaObserver* observer) override;
  void OnUpdateReceivingRotation(int32_t rotation) override;

 private:
  RcseCallMonitor* m_callMonitor;
  RcseVsCommands* m_commands = nullptr;
  RcseIpcEventSender& m_sender;
  RcseIpcMediaPath& m_media;
};
