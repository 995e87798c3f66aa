#pragma once
// The call monitor: the system's one entry to the phone's cellular side. It
// creates the platform's cellular object at Start, creates and owns the
// notification sinks (each on first use), answers the device, SIM,
// registration and call-state queries, and passes what the sinks observe to
// its observer (RcseCallMonitorObserver, the capability monitor).
//
// Threads: Start and Stop on the owner's start and stop thread; queries from
// any thread (the bearer monitor's, the uplink commands', the platform's);
// sink callbacks, and so every observer call, on the platform's threads. The
// sink fields are guarded by the monitor's lock; a sink handed out carries a
// reference for the caller.
#include <cstdint>
#include <string>

#include "Monitors/RcseCallMonitorObserver.h"
#include "Monitors/RcseSinkOwner.h"
#include "RcseService/RcseCallMonitorInterfaces.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"

class RcseClock;

// The current call as the capability monitor asks for it.
class RcseCallStateInterface {
 public:
  virtual bool IsCallOngoing() = 0;
  virtual bool IsConferenceCall() = 0;
  // The number of the last connected call; empty without one (or without a call model).
  virtual std::string CurrentPhoneNumber() = 0;
  virtual int32_t CurrentCallId() = 0;
  virtual int32_t CurrentDirection() = 0;
  virtual int32_t CurrentStatus() = 0;

 protected:
  ~RcseCallStateInterface() = default;
};

class RcseCallMonitor : public RcseSinkOwner, public RcseCallStateInterface, public RcseCallMonitorInterface {
 public:
  // Neither is owned; the configuration may be null (slot in use 0). clock:
  // what the device-information wait runs on (the steady clock when null).
  RcseCallMonitor(RcseCallMonitorObserver* observer, RcseConfigurationInterface* configuration,
                  RcseClock* clock = nullptr);
  ~RcseCallMonitor() override;
  RcseCallMonitor(const RcseCallMonitor&) = delete;
  RcseCallMonitor& operator=(const RcseCallMonitor&) = delete;

  // Creates the cellular object (Platform::Cellular::createCellular) and
  // connects the modem sink to it. True in every case.
  bool Start() override;
  // Unregisters every sink, drops them, shuts the cellular object down.
  void Stop() override;
  RcseCallStateInterface* CallState() override { return this; }

  // ---- RcseSinkOwner
  Ref<RcseCellularModem> Modem() override;
  Ref<RcseCan> Can() override;
  Ref<RcseSlot> Slot() override;
  Ref<RcseUicc> Uicc() override;
  Ref<RcseUiccApp> UiccApp() override;
  Ref<RcseCallModel> CallModel() override;
  RcseCallMonitorObserver* Observer() override { return m_observer; }
  RcseConfigurationInterface* ConfigurationMonitor() override { return m_configuration; }

  // ---- Queries: S_Ok (0), E_Fail when the sink that knows does not exist,
  // -1 for an empty text. out is written on S_Ok and -1.
  int32_t GetIMSI(std::string& out);
  int32_t GetMccMnc(std::string& out);
  int32_t GetMSISDN(std::string& out) override;
  int32_t GetAvailableDeviceInfo(std::string& out) override;
  // May wait up to 20000 ms for the platform.
  int32_t GetDeviceInfo(std::string& out) override;
  int32_t GetAvailableOperatorMccMnc(std::string& out) override;
  int32_t GetOperatorMccMnc(std::string& out) override;
  int32_t GetRegStatus(int32_t& out) override;
  // Accepts the request; ends no call.
  int32_t HangUpCall() override;

  // ---- RcseCallStateInterface
  bool IsCallOngoing() override;
  bool IsConferenceCall() override;
  std::string CurrentPhoneNumber() override;
  int32_t CurrentCallId() override;
  int32_t CurrentDirection() override;
  int32_t CurrentStatus() override;

  // Whether the cellular object exists (Start succeeded, Stop not yet run).
  bool HasCellular();

 private:
  // The sink when it exists, without creating it.
  template <typename T>
  Ref<T> Existing(Ref<T> RcseCallMonitor::*field);

  RcseCallMonitorObserver* const m_observer;
  RcseConfigurationInterface* const m_configuration;
  RcseClock* const m_clock;
  SAL::Mutex m_lock;
  Ref<Platform::Cellular::Cellular> m_cellular SAL_GUARDED_BY(m_lock);
  Ref<RcseCellularModem> m_modem SAL_GUARDED_BY(m_lock);
  Ref<RcseCan> m_can SAL_GUARDED_BY(m_lock);
  Ref<RcseSlot> m_slot SAL_GUARDED_BY(m_lock);
  Ref<RcseUicc> m_uicc SAL_GUARDED_BY(m_lock);
  Ref<RcseUiccApp> m_uiccApp SAL_GUARDED_BY(m_lock);
  Ref<RcseCallModel> m_callModel SAL_GUARDED_BY(m_lock);
  bool m_stopping SAL_GUARDED_BY(m_lock) = false;  // Stop runs: no sink is made
};
