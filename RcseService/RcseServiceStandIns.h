/*
 * Answers the configuration interface with fixed values for what it does not track and with stored
 * ones for the SIM texts, bearer, connection, roaming and hub guid. Stores come in through the
 * Store methods and are read back by the matching getters, sharing one mutex.
 */
#pragma once
// The least of the configuration monitor that the service needs until its
// own class joins it: values and stores.
#include <mutex>
#include <string>

#include "RcseService/RcseConfigurationInterface.h"
#include "RcseService/RcseObserverInterfaces.h"

class RcseConfigurationStandIn : public RcseConfigurationMonitor {
 public:
  const char* GetIdentity() override { return ""; }
  const char* GetProxyAddress() override { return ""; }
  // Fixed, as no store here changes it.
  int32_t GetProvisionType() override { return EProvisionTypeManual; }
  const char* GetMccMnc() override { return ""; }
  const char* GetAutoconfigUrl() override { return ""; }
  const char* GetClientVersion() override { return ""; }
  const char* GetUserAgent() override { return ""; }
  const char* GetHandsetSwVersion() override { return ""; }
  const char* GetHandsetModel() override { return ""; }
  const char* GetHandsetVendor() override { return ""; }
  int32_t GetPcapTracing() override { return 0; }
  int32_t Bearer() override;
  int32_t Connection() override;
  bool Roaming() override;
  // Hands out the member itself without the lock, so callers share one object that lives as long
  // as this one.
  RcseBearerAddresses& GetCellularAddresses() override { return m_cellular; }
  RcseBearerAddresses& GetWifiAddresses() override { return m_wifi; }
  // The texts are set before the service runs (Start of the capability
  // monitor) and stay.
  const char* Imsi() override { return m_imsi.c_str(); }
  const char* SimMsisdn() override { return m_simMsisdn.c_str(); }
  void StoreConfigValue(const char* key, const char* value) override;
  // Dropped: GetProxyAddress and GetIdentity go on answering an empty text.
  void StoreProxyAddress(const char*) override {}
  void StoreIdentity(const char*) override {}
  void StoreIMSI(const char* text) override;
  void StoreIMEI(const char* text) override;
  void StoreSIMMSISDN(const char* text) override;
  void StoreBearer(int32_t bearer) override;
  void StoreConnection(int32_t state) override;
  void StoreRoaming(bool roaming) override;
  void StoreHubGuid(const char* text) override;
  std::string GetHubGuid() override;

 private:
  // Guards the texts and numbers below in the methods that take it; Imsi and SimMsisdn read
  // without it and return pointers that a later store of the same text may invalidate.
  std::mutex m_lock;
  std::string m_imsi, m_imei, m_simMsisdn, m_hubGuid;
  // Bearer and connection read as 0, and roaming as false, until first stored.
  int32_t m_bearer = 0;
  int32_t m_connection = 0;
  bool m_roaming = false;
  RcseBearerAddresses m_cellular, m_wifi;
};
