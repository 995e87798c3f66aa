#pragma once
// The phone-side configuration as the observer reads and feeds it: the
// record's getters and the monitor's stores and file reads. The service
// shell's configuration monitor implements it; texts stay valid while the
// configuration is unchanged. Entered from the observer's callers.
#include <cstdint>
#include <string>

#include "RcseService/RcseBearerAddresses.h"
#include "RcseService/RcseConfigFiles.h"
#include "RcseService/RcseConfigValueSink.h"

enum RcseBearer : int32_t {
  ERcseBearerNone = 0,
  ERcseBearer2G = 20,
  ERcseBearer2GEDGE = 25,
  ERcseBearer3G = 30,
  ERcseBearer3GPLUS = 35,
  ERcseBearerLTE = 40,
  ERcseBearerWIFI = 100,
};

// Provisioning types of the phone-side configuration.
enum RcseProvisionType : int32_t {
  EProvisionTypeManual = 0,
  EProvisionTypeAuto = 1,
  EProvisionTypeAutoUrl = 2,
};

class RcseConfigurationInterface {
 public:
  virtual ~RcseConfigurationInterface() = default;
  virtual const char* GetIdentity() = 0;
  virtual const char* GetProxyAddress() = 0;
  virtual int32_t GetProvisionType() = 0;
  virtual const char* GetMccMnc() = 0;
  virtual const char* GetAutoconfigUrl() = 0;
  virtual const char* GetClientVersion() = 0;
  virtual const char* GetUserAgent() = 0;
  virtual const char* GetHandsetSwVersion() = 0;
  virtual const char* GetHandsetModel() = 0;
  virtual const char* GetHandsetVendor() = 0;
  // Bearer values: 0 none, 20 2G, 25 2G EDGE, 30 3G, 35 3G+, 40 LTE, 100 Wi-Fi.
  virtual int32_t Bearer() = 0;
  virtual RcseBearerAddresses& GetCellularAddresses() = 0;
  virtual RcseBearerAddresses& GetWifiAddresses() = 0;
  // Non-zero: packet-capture tracing is on.
  virtual int32_t GetPcapTracing() = 0;
  // The user's service-enabled setting.
  virtual bool Enabled() { return true; }
  virtual bool Roaming() { return false; }
  virtual bool UseWhileRoaming() { return false; }
  // 0 no data connection, 5 connected.
  virtual int32_t Connection() { return 0; }
  virtual const char* Imsi() { return ""; }
  // "*" while the number is being asked from the application.
  virtual const char* Msisdn() { return ""; }
  virtual const char* SimMsisdn() { return ""; }
  virtual const char* Otp() { return ""; }
  virtual const char* NickName() { return ""; }
};

// The values of one configuration that the observer compares between a
// change's previous and current configuration.
struct RcseConfigurationSnapshot {
  bool enabled = false;
  bool roaming = false;
  bool useWhileRoaming = false;
  int32_t bearer = ERcseBearerNone;
  int32_t connection = 0;
  std::string imsi, msisdn, otp, nickName;

  static RcseConfigurationSnapshot Of(RcseConfigurationInterface& configuration) {
    RcseConfigurationSnapshot s;
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    s.enabled = configuration.Enabled();
    s.roaming = configuration.Roaming();
    s.useWhileRoaming = configuration.UseWhileRoaming();
    s.bearer = configuration.Bearer();
    s.connection = configuration.Connection();
    s.imsi = text(configuration.Imsi());
    s.msisdn = text(configuration.Msisdn());
    s.otp = text(configuration.Otp());
    s.nickName = text(configuration.NickName());
    return s;
  }
};

class RcseConfigurationObserver;
class RcseConfigWriter;

// The monitor: the configuration above, and its own value sink (the
// phone-side configuration, "service" in traces).
class RcseConfigurationMonitor : public RcseConfigurationInterface, public RcseConfigValueSink {
 public:
  virtual void StoreProxyAddress(const char* text) = 0;
  virtual void StoreIdentity(const char* text) = 0;
  // Reads a key and value line file into the sink, or into the phone-side
  // configuration when the sink is null.
  virtual void ReadConfigurationFile(const char* path, RcseConfigValueSink* sink) {
    DoReadConfigurationFile(path, sink ? sink : this);
  }
  // Observers of configuration and registration changes; the monitor calls
  // them after leaving its lock, one change at a time.
  virtual void AddConfigurationObserver(RcseConfigurationObserver* observer) { (void)observer; }
  virtual void RemoveConfigurationObserver(RcseConfigurationObserver* observer) { (void)observer; }
  // The one writer of the SDK values into the settings file.
  virtual void SetConfigWriter(RcseConfigWriter* writer) { (void)writer; }
  // Tells every configuration observer of a registration change.
  virtual void FireRegistrationChange(int32_t oldState, int32_t newState) {
    (void)oldState;
    (void)newState;
  }
  // Writes "rcseconfig.txt".
  virtual void WriteConfiguration() {}
  // which != 0: the user settings file, else the R&D settings file.
  virtual void ReadSettings(int32_t which) { (void)which; }
  virtual void StoreMSISDN(const char* text) { (void)text; }
  virtual void StoreSIMMSISDN(const char* text) { (void)text; }
  // Traces the phone-side configuration.
  virtual void PrintConfiguration() {}

  // Life cycle with the service.
  virtual bool Start() { return true; }
  virtual void Stop() {}
  // What the capability monitor learns of the SIM and the bearer.
  virtual void StoreIMSI(const char* text) { (void)text; }
  virtual void StoreIMEI(const char* text) { (void)text; }
  virtual void StoreBearer(int32_t bearer) { (void)bearer; }
  virtual void StoreConnection(int32_t state) { (void)state; }
  virtual void StoreRoaming(bool roaming) { (void)roaming; }
  // The hub application's identifier as the application announced it.
  virtual void StoreHubGuid(const char* text) { (void)text; }
  virtual std::string GetHubGuid() { return std::string(); }
};
