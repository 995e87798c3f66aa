#pragma once
// Where the phone side's application events go. In the service this is the
// datapath: a command event is encoded, the event gate decides whether it is
// written to the application, handed to its background agent, parked or
// dropped, and it is written. Producers (the chat and video-share
// applications, file browsing) build one record on their own stack and call
// Enqueue once; tests give a sender that keeps what it is given.
//
// Threads: called on the producer's thread (socket-queue, timer, monitor or
// bridge worker threads); an implementation is safe for concurrent calls.
#include <cstdint>

#include "Penlark/IpcArg/IpcArg.h"

class IPenlarkUplinkMediaObserver;

class RcseIpcEventSender {
 public:
  virtual ~RcseIpcEventSender() = default;
  // Sends one record whose code and fields are set; the record's texts stay
  // valid for the call. True when the event was written or kept by the gate.
  // Producers do not look at the result.
  virtual bool Enqueue(IpcArgRecord& record) = 0;
  // Whether the phone application runs in the foreground (the service's
  // answer, which the event gate asks too).
  virtual bool IsAppRunning() = 0;
};

// The media side of the datapath, as the video-share application uses it.
// Threads: the video-share manager's threads and the bridge's worker threads.
class RcseIpcMediaPath {
 public:
  virtual ~RcseIpcMediaPath() = default;
  // One frame to the application; false when it is not in the foreground or
  // there is no downlink.
  virtual bool WriteMedia(const uint8_t* bytes, uint32_t length) = 0;
  // Installs the observer of camera frames when there is an uplink and none
  // is installed; false otherwise (nothing changes).
  virtual bool SetMediaObserver(IPenlarkUplinkMediaObserver* observer) = 0;
  // Removes the installed observer when it is this one; false otherwise.
  virtual bool ClearMediaObserver(IPenlarkUplinkMediaObserver* observer) = 0;
};
