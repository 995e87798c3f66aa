#pragma once
// The simulated phone: bearer, data connection, roaming, SIM and serving
// network, and the access-network-information text, as the phone side would
// learn them from the modem and the packet service. Tests and the
// command-line tools drive it; every real change is posted through the
// network-event dispatcher (NetworkEvents.h) the way the phone side reports
// it to the client:
//   bearer        -> technology and roaming, then connection event 15 (0)
//   roaming       -> technology and roaming
//   connection    -> connection event 5 (connected) or 0 (none), detail 0
//   SIM, carrier  -> SIM or carrier changed, with both MCC-MNC texts
//   network info  -> access-network info
// A setter that changes nothing posts nothing. Posts run on the caller's
// thread after the device's lock is left, so a sink may read the device.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace Platform {

class SimulatedDevice {
 public:
  // Bearer values: 0 none, 20 2G, 25 2G/EDGE, 30 3G, 35 3G+, 40 LTE, 100 Wi-Fi.
  static bool isBearer(int32_t value);
  // An MCC-MNC text: empty (not known) or five or six digits.
  static bool isMccMnc(std::string_view text);

  SimulatedDevice() = default;
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // Each answers false for a value outside its range (nothing changes).
  bool setBearer(int32_t bearer);
  bool setRoaming(bool roaming);
  bool setDataConnection(bool connected);
  bool setSimMccMnc(std::string_view mccMnc);
  bool setOperatorMccMnc(std::string_view mccMnc);
  // SIM and serving network at once (a SIM swap): one post.
  bool setSimAndOperator(std::string_view simMccMnc, std::string_view operatorMccMnc);
  bool setAccessNetworkInfo(std::string_view text);
  // SIM identity: IMSI (6 to 15 digits or empty), IMEI (digits, at most 17,
  // or empty) and the SIM's own MSISDN (at most 49 bytes, no control bytes).
  // Nothing is posted for these.
  bool setImsi(std::string_view imsi);
  bool setImei(std::string_view imei);
  bool setSimMsisdn(std::string_view msisdn);

  // Reads "key=value" lines (keys: imsi, imei, msisdn, bearer, connected,
  // roaming, mccmnc, opmccmnc; "#" starts a comment) and applies each
  // valid value through its setter. False when the file cannot be read.
  bool load(const std::string& path);
  // The device file of the data root: local/device.conf.
  static std::string defaultConfigPath();

  int32_t bearer() const;
  bool roaming() const;
  bool dataConnection() const;
  std::string simMccMnc() const;
  std::string operatorMccMnc() const;
  std::string accessNetworkInfo() const;
  std::string imsi() const;
  std::string imei() const;
  std::string simMsisdn() const;

 private:
  // Null leaves that text as it is.
  bool changeMccMnc(const std::string_view* sim, const std::string_view* op);

  mutable std::mutex m_lock;  // guards every field below
  int32_t m_bearer = 0;
  bool m_roaming = false;
  bool m_connected = false;
  std::string m_simMccMnc;
  std::string m_operatorMccMnc;
  std::string m_accessNetworkInfo;
  std::string m_imsi;
  std::string m_imei;
  std::string m_simMsisdn;
};

}  // namespace Platform
