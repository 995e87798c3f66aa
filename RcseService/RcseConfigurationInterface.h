#pragma once
// The phone-side configuration as the observer reads and feeds it: the
// record's getters and the monitor's stores and file reads. The service
// shell's configuration monitor implements it; texts stay valid while the
// configuration is unchanged. Entered from the observer's callers.
#include <cstdint>

#include "RcseService/RcseConfigFiles.h"
#include "RcseService/RcseConfigValueSink.h"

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
