#pragma once
// The bearer monitor's listener and options (RcseBearerMonitor.h).
#include <chrono>
#include <cstdint>
#include <string>

#include "Platform/CellularConnection.h"
#include "Platform/MonitorClock.h"
#include "Platform/NetlinkMonitor.h"

// The bearer monitor's listener. Called on the bearer monitor's thread (see
// above); it reads the current bearer from the monitor.
class RcseBearerMonitorObserver {
 public:
  virtual ~RcseBearerMonitorObserver() = default;
  // Once per start of the monitor thread: the first bearer decision is made.
  virtual void OnBearerMonitorReady(int32_t available) = 0;
  virtual void OnBearerChanged() = 0;
  // After every decision of the availability check: 1 available, 0 not.
  virtual void OnPacketDataAvailable(int32_t available) = 0;
};

struct RcseBearerMonitorOptions {
  Platform::MonitorClock* clock = nullptr;                // steady clock when null
  Platform::CellularConnection* connection = nullptr;     // the simulated phone's when null
  // The resolver file; empty: "Platform.Bearer.ResolverFile", /etc/resolv.conf unless set.
  std::string resolverFile;
  Platform::NetlinkMonitorOptions netlink{std::chrono::milliseconds(200), std::chrono::milliseconds(2000), true};
};

