#pragma once
// The call monitor as the capability monitor owns it: started and stopped
// with the capability monitor, asked for the device facts and the current
// call. RcseCallMonitor (Monitors/) is the one the service runs; tests give
// the capability monitor their own.
//
// Device queries answer HRESULT-style values: 0 (S_OK) with the text
// filled in, E_FAIL when the object that knows the answer does not exist,
// -1 for an empty text.
#include <cstdint>
#include <string>

class RcseCallStateInterface;

class RcseCallMonitorInterface {
 public:
  static constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);  // E_FAIL

  virtual ~RcseCallMonitorInterface() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual RcseCallStateInterface* CallState() = 0;
  // The IMEI when it is already known; never waits.
  virtual int32_t GetAvailableDeviceInfo(std::string& out) = 0;
  // The IMEI; may wait for the platform.
  virtual int32_t GetDeviceInfo(std::string& out) = 0;
  virtual int32_t GetRegStatus(int32_t& out) = 0;
  virtual int32_t GetMSISDN(std::string& out) = 0;
  virtual int32_t GetAvailableOperatorMccMnc(std::string& out) = 0;
  virtual int32_t GetOperatorMccMnc(std::string& out) = 0;
  // Uplink command 42: accepted; ends no call.
  virtual int32_t HangUpCall() = 0;
};
