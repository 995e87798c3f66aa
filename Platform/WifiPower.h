#pragma once
// The phone's Wi-Fi power mode: a request to keep Wi-Fi active, which gives
// a handle, and the release that lets it go dormant again. The default is
// the simulated phone's: every request succeeds doing nothing (handle 1).
// Tests give their own.
//
// Threads: called by the Wi-Fi activation monitor under its lock, from its
// callers' threads, its idle thread and its retry thread.
#include <cstdint>

namespace Platform {

class WifiPower {
 public:
  using Handle = uint64_t;  // 0: none

  virtual ~WifiPower() = default;
  // True with a non-zero handle when Wi-Fi was switched to active.
  virtual bool setActive(Handle& handle);
  // Wi-Fi may go dormant again.
  virtual void setDormant(Handle handle);

  static WifiPower& simulated();
};

}  // namespace Platform
