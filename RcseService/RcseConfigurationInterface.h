#pragma once
// The phone-side configuration as the observer reads and feeds it: the
// record's getters and the monitor's stores and file reads. The service
// shell's configuration monitor implements it; texts stay valid while the
// configuration is unchanged. Entered from the observer's callers.
#include <cstdint>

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
};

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
};
