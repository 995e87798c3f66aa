#pragma once
// The owner of the cellular sinks (the call monitor), as the sinks see it:
// it hands out the other sinks (creating each on first use), the observer the
// sinks report to and the configuration. Safe for any thread; a sink handed
// out comes with a reference of its own for the caller, so it stays valid
// while the caller uses it even when the owner stops meanwhile.
#include "Platform/Cellular/Cellular.h"

class RcseCallMonitorObserver;
class RcseConfigurationInterface;
class RcseCellularModem;
class RcseCan;
class RcseSlot;
class RcseUicc;
class RcseUiccApp;
class RcseCallModel;

class RcseSinkOwner {
 public:
  template <typename T>
  using Ref = Platform::Cellular::Ref<T>;

  virtual Ref<RcseCellularModem> Modem() = 0;
  virtual Ref<RcseCan> Can() = 0;
  virtual Ref<RcseSlot> Slot() = 0;
  virtual Ref<RcseUicc> Uicc() = 0;
  virtual Ref<RcseUiccApp> UiccApp() = 0;
  virtual Ref<RcseCallModel> CallModel() = 0;
  virtual RcseCallMonitorObserver* Observer() = 0;
  // Null when there is none (slot in use 0).
  virtual RcseConfigurationInterface* ConfigurationMonitor() = 0;

 protected:
  ~RcseSinkOwner() = default;
};
