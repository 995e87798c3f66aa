#pragma once
// What the cellular side reports to its owner (the capability monitor):
// calls, registration, SIM, SMS and flight mode. Called on the platform's
// callback threads; texts are 8-bit, zero-terminated, owned by the caller and
// valid only during the call.
#include <cstdint>

class RcseCallMonitorObserver {
 public:
  virtual ~RcseCallMonitorObserver() = default;

  // Call status CONNECTED; status 4, direction 1 incoming / 2 outgoing.
  virtual void OnCallConnected(const char* phoneNumber, int32_t callId, int32_t status, int32_t direction,
                               bool multiparty) = 0;
  // Call status DISCONNECTED (5) or ONHOLD (6); existingCall: the call is the
  // stored (connected) one.
  virtual void OnCallDisconnected(const char* phoneNumber, int32_t callId, int32_t status, int32_t direction,
                                  bool existingCall, bool multiparty) = 0;
  // Registration status 0..5 of the active packet-data context and its
  // cellular system type (-1 undefined, 0 2G, 1 3G, 2 LTE).
  virtual void OnRegStatusChanged(int32_t status, int32_t systemType) = 0;
  virtual void OnSIMRemoved() = 0;
  // IMSI digits and the SIM's MCC-MNC ("%.3d%.3d").
  virtual void OnSIMReady(const char* imsi, const char* mccMnc) = 0;
  // An ordinary SMS from an international number ("+" first).
  virtual void OnSMSReceived(const char* originator) = 0;
  // An SMS to an application port: its whole body and the destination port.
  // 1 when a new one-time password was stored, 0 otherwise.
  virtual int32_t OnOTPReceived(const char* message, uint32_t port) = 0;
  // A configuration-request SMS from a listed originator.
  virtual void OnFirstConfigurationRequested(const char* imsi) = 0;
  virtual void OnReConfigurationRequested(const char* privateIdentity) = 0;
  virtual void OnEnteringFlightMode() = 0;
  virtual void OnExitingFlightMode() = 0;
};
