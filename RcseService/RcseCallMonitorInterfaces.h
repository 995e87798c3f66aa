#pragma once
// What the capability monitor and the cellular side say to each other.
//
// RcseCallMonitorObserver: the reports of the cellular side (SIM, calls,
// SMS, packet-data registration, power), implemented by the capability
// monitor. Called on the platform's cellular notification threads; texts are
// 8-bit, zero-terminated, owned by the caller and valid only for the call.
//
// RcseCallStateInterface: the current call, as the call monitor knows it.
// Safe from any thread.
//
// RcseCallMonitorInterface: the call monitor as the capability monitor owns
// it: started and stopped with the capability monitor, asked for the device
// facts. Device queries answer HRESULT-style values: 0 (S_OK) with the text
// filled in, E_FAIL when the object that knows the answer does not exist,
// -1 for an empty text; a text answered stays valid until the next query of
// the same kind on the same thread.
#include <cstdint>

class RcseCallMonitorObserver {
 public:
  virtual ~RcseCallMonitorObserver() = default;
  virtual void OnCallConnected(const char* number, int32_t callId, int32_t status, int32_t direction,
                               bool conference) = 0;
  virtual void OnCallDisconnected(const char* number, int32_t callId, int32_t status, int32_t direction,
                                  bool existingCall, bool conference) = 0;
  // status 2: registered at home; 5: registered and roaming.
  virtual void OnRegStatusChanged(int32_t status, int32_t cellularSystem) = 0;
  virtual void OnSIMRemoved() = 0;
  virtual void OnSIMReady(const char* imsi, const char* mccMnc) = 0;
  virtual void OnSMSReceived(const char* originator) = 0;
  // 1 when a new one-time password was stored.
  virtual int32_t OnOTPReceived(const char* text, int32_t port) = 0;
  virtual void OnFirstConfigurationRequested(const char* imsi) = 0;
  virtual void OnReConfigurationRequested(const char* privateIdentity) = 0;
  virtual void OnEnteringFlightMode() = 0;
  virtual void OnExitingFlightMode() = 0;
};

class RcseCallStateInterface {
 public:
  virtual ~RcseCallStateInterface() = default;
  virtual bool IsCallOngoing() = 0;
  virtual bool IsConferenceCall() = 0;
  // The number of the last connected call; null without a call model.
  virtual const char* CurrentPhoneNumber() = 0;
  virtual int32_t CurrentCallId() = 0;
  virtual int32_t CurrentDirection() = 0;
  virtual int32_t CurrentStatus() = 0;
};

class RcseCallMonitorInterface {
 public:
  static constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);  // E_FAIL

  virtual ~RcseCallMonitorInterface() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual RcseCallStateInterface* CallState() = 0;
  // The IMEI when it is already known; never waits.
  virtual int32_t GetAvailableDeviceInfo(const char** text) = 0;
  // The IMEI; may wait for the platform.
  virtual int32_t GetDeviceInfo(const char** text) = 0;
  virtual int32_t GetRegStatus(int32_t* status) = 0;
  virtual int32_t GetMSISDN(const char** text) = 0;
  virtual int32_t GetAvailableOperatorMccMnc(const char** text) = 0;
  virtual int32_t GetOperatorMccMnc(const char** text) = 0;
};
