#pragma once
// The phone-side configuration as every phone-side component reads and
// changes it. The configuration record and the configuration monitor both
// implement it: on a record the operations act on the record itself (the
// monitor-only operations do nothing there); on the monitor the getters copy
// from the current record under the monitor's lock and the stores lock,
// store and sometimes also push the value into the device-information store.
// Getters return copies: what they return stays valid whatever changes
// afterwards. Callers come from any thread (see the monitor).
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

enum RcseCellularSystemType : int32_t {
  ERcseCellularSystemTypeUndefined = -1,
  ERcseCellularSystemType2G = 0,
  ERcseCellularSystemType3G = 1,
  ERcseCellularSystemTypeLTE = 2,
};

class RcseConfigDictionary;
class RcseConfigurationObserver;
class RcseConfigWriter;

class RcseConfigurationInterface {
 public:
  virtual ~RcseConfigurationInterface() = default;

  virtual int32_t GetWLANUsage() = 0;
  virtual std::string GetIdentity() = 0;
  virtual std::string GetProxyAddress() = 0;
  virtual bool Roaming() = 0;
  // The effective bearer: 100 when Wi-Fi is stored, else the one the
  // cellular system gives (25, 30, 40 or 0).
  virtual int32_t Bearer() = 0;
  // -1 unknown, 0 no data connection, 5 connected.
  virtual int32_t Connection() = 0;
  // The user's service-enabled setting.
  virtual bool Enabled() = 0;
  virtual bool UseWhileRoaming() = 0;
  virtual bool GetAutomaticallyAccept() = 0;
  virtual std::u16string GetAccessPointName() = 0;
  virtual std::string Imsi() = 0;
  virtual int32_t GetProvisionType() = 0;
  virtual std::string GetMccMnc() = 0;
  virtual std::string GetAutoconfigUrl() = 0;
  virtual int32_t GetCellularSystem() = 0;
  // Non-zero: packet-capture tracing is on.
  virtual int32_t GetPcapTracing() = 0;
  virtual std::string GetHubGuid() = 0;
  virtual std::string GetHandsetLanguage() = 0;
  virtual std::string GetAllowedFileTypes() = 0;
  virtual int32_t GetMaxToastAdvertisementPerCall() = 0;
  virtual std::string GetServiceVersion() = 0;
  // The handset's identity texts, computed on every call.
  virtual std::string GetClientVersion() = 0;
  virtual std::string GetUserAgent() = 0;
  virtual std::string GetHandsetSwVersion() = 0;
  virtual std::string GetHandsetModel() = 0;
  virtual std::string GetHandsetVendor() = 0;
  virtual std::string GetNotAllowedFileTypes() = 0;
  virtual RcseBearerAddresses GetCellularAddresses() = 0;
  virtual RcseBearerAddresses GetWifiAddresses() = 0;
  // "*" while the number is being asked from the application.
  virtual std::string Msisdn() = 0;
  virtual std::string Otp() = 0;
  virtual std::string NickName() = 0;
  virtual std::string SimMsisdn() = 0;
  virtual bool GetValidateSMSPort() = 0;
  virtual int32_t GetSimSlotInUse() = 0;
  virtual std::string GetIMEI() = 0;

  // Texts longer than their record field are cut to it (on a character
  // boundary); a null text stores an empty one unless said otherwise.
  virtual void StoreWLANUsage(int32_t value) = 0;
  virtual void StoreIdentity(const char* text) = 0;
  virtual void StoreProxyAddress(const char* text) = 0;
  virtual void StoreRoaming(bool value) = 0;
  virtual void StoreBearer(int32_t value) = 0;
  virtual void StoreConnection(int32_t value) = 0;
  virtual void StoreAccessPointName(const char16_t* text) = 0;
  virtual void StoreAutoconfigUrl(const char* text) = 0;
  virtual void StoreCellularSystem(int32_t value) = 0;
  virtual void StorePcapTracing(bool value) = 0;
  virtual void StoreHubGuid(const char* text) = 0;
  virtual void StoreHandsetLanguage(const char* text) = 0;
  virtual void StoreAllowedFileTypes(const char* text) = 0;
  virtual void StoreMaxToastAdvertisementPerCall(int32_t value) = 0;
  virtual void StoreServiceVersion(const char* text) = 0;
  virtual void StoreNotAllowedFileTypes(const char* text) = 0;
  virtual void StoreMSISDN(const char* text) = 0;
  virtual void StoreOTP(const char* text) = 0;
  virtual void StoreNickName(const char* text) = 0;
  virtual void StoreSIMMSISDN(const char* text) = 0;
  virtual void StoreValidateSMSPort(bool value) = 0;
  virtual void StoreSimSlotInUse(int32_t value) = 0;
  virtual void StoreIMSI(const char* text) = 0;
  virtual void StoreMccMnc(const char* text) = 0;
  virtual void StoreProvisionType(int32_t value) = 0;
  virtual void StoreIMEI(const char* text) = 0;
  virtual void StoreOpMccMnc(const char* text) = 0;

  // Observers of configuration and registration changes; the monitor tells
  // them after leaving its lock, one change at a time.
  virtual void AddConfigurationObserver(RcseConfigurationObserver* observer) = 0;
  virtual void RemoveConfigurationObserver(RcseConfigurationObserver* observer) = 0;
  // A change observers must see: the working record (a copy of the current
  // one) for the caller to change through its own stores, and one change at
  // a time: the caller hands it back with FireConfigurationChange on the same
  // thread, which installs it and tells the observers. Null on a record.
  virtual RcseConfigurationInterface* CloneCurrentConfiguration() = 0;
  virtual void FireConfigurationChange(RcseConfigurationInterface* record) = 0;
  // Tells every configuration observer of a registration change.
  virtual void FireRegistrationChange(int32_t oldState, int32_t newState) = 0;
  // Writes "rcseconfig.txt".
  virtual void WriteConfiguration() = 0;
  // which != 0: the user settings file, else the older binary settings file.
  virtual void ReadSettings(int32_t which) = 0;
  // Traces every value of the configuration.
  virtual void PrintConfiguration() = 0;
  // Reads a key and value line file into the sink, or into the phone-side
  // configuration when the sink is null.
  virtual void ReadConfigurationFile(const char* path, RcseConfigValueSink* sink) = 0;
  // The one writer of the SDK values into "rcseconfig.txt".
  virtual void SetConfigWriter(RcseConfigWriter* writer) = 0;
  // The key dictionary of the operator profile files' keys.
  virtual RcseConfigDictionary& Dictionary() = 0;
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
    s.enabled = configuration.Enabled();
    s.roaming = configuration.Roaming();
    s.useWhileRoaming = configuration.UseWhileRoaming();
    s.bearer = configuration.Bearer();
    s.connection = configuration.Connection();
    s.imsi = configuration.Imsi();
    s.msisdn = configuration.Msisdn();
    s.otp = configuration.Otp();
    s.nickName = configuration.NickName();
    return s;
  }
};
