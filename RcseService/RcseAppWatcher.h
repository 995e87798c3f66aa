#pragma once
// The watcher of the hub application: whether it is installed, the uplink
// commands as signs of life, and what becomes of an event that needs the
// application while its user interface does not run.
#include <cstdint>

class RcseIpcCommandEvent;

// What IsOneAlive answers.
struct RcseAppLiveness {
  // 0 the application is there, 1 it is gone, 2 not decided.
  int32_t status = 0;
  // Milliseconds until the next question: 3,600,000 or 30,000.
  uint32_t nextWait = 0;
};

class RcseAppWatcher {
 public:
  static constexpr int32_t Installed = 0;
  static constexpr int32_t Uninstalled = 1;
  static constexpr int32_t Undecided = 2;
  static constexpr uint32_t LongWait = 3600000;
  static constexpr uint32_t ShortWait = 30000;

  virtual ~RcseAppWatcher() = default;
  virtual RcseAppLiveness& IsOneAlive(RcseAppLiveness& result) = 0;
  virtual void OnHeartbeatReceived(int32_t code) = 0;
  // 1: the caller may hand the event to the background agent now.
  virtual int32_t WaitForHeartbeat(RcseIpcCommandEvent& event, const char* imsi, int32_t flag) = 0;
};
