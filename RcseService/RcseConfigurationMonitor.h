#pragma once
// The phone side's single owner of its configuration: the current record and
// a working copy, the key dictionary, the configuration observers, the
// settings files the phone application writes and "rcseconfig.txt" it reads.
// It also answers the uplink commands 103 to 110 (mute state, audio device,
// new settings).
//
// Threads: the service thread builds, starts and stops it; RPC worker threads
// (commands), the platform's cellular notification threads, the bearer
// monitor's thread and the socket-queue thread store and change values. One
// re-entrant lock guards the current record, the file writing and the
// settings reading; a change observers must see holds it from
// CloneCurrentConfiguration until its record is installed (so no store of
// another thread is overwritten), and holds a second re-entrant lock to the
// end of FireConfigurationChange, so changes come one at a time; the
// observers are told after the first lock is left: an observer that waits
// for another thread never keeps that thread from storing. An observer is
// never told anything once its removal has returned.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Penlark/PenlarkUplink.h"
#include "RcseService/RcseConfigDictionary.h"
#include "RcseService/RcseConfigurationInterface.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"

class RcseConfigurationMonitor : public RcseConfigurationInterface,
                                 public IPenlarkUplinkObserver,
                                 public RcseConfigValueSink {
 public:
  // One configuration: a plain value without a lock of its own. Texts are
  // kept within the sizes of their fields (the limits below, terminating
  // zero included). The dictionary is the monitor's; a copy refers to the
  // same one.
  class Configuration : public RcseConfigurationInterface, public RcseConfigValueSink {
   public:
    explicit Configuration(RcseConfigDictionary* dictionary);
    // Only for the monitor's working copy, always assigned before use.
    Configuration();
    Configuration(const Configuration&) = default;
    Configuration& operator=(const Configuration&) = default;

    int32_t GetWLANUsage() override { return WLANUsage; }
    std::string GetIdentity() override { return Identity; }
    std::string GetProxyAddress() override { return ProxyAddress; }
    bool Roaming() override { return RoamingFlag; }
    int32_t Bearer() override;
    int32_t Connection() override { return ConnectionState; }
    bool Enabled() override { return ServiceAvailability; }
    bool UseWhileRoaming() override { return UseWhileRoamingFlag; }
    bool GetAutomaticallyAccept() override { return AutomaticallyAccept; }
    std::u16string GetAccessPointName() override { return AccessPointName; }
    std::string Imsi() override { return IMSI; }
    int32_t GetProvisionType() override { return ProvisionType; }
    std::string GetMccMnc() override { return MccMnc; }
    std::string GetAutoconfigUrl() override { return AutoconfigUrl; }
    int32_t GetCellularSystem() override { return CellularSystem; }
    int32_t GetPcapTracing() override { return PcapTracing ? 1 : 0; }
    std::string GetHubGuid() override { return HubGuid; }
    std::string GetHandsetLanguage() override { return HandsetLanguage; }
    std::string GetAllowedFileTypes() override { return AllowedFileTypes; }
    int32_t GetMaxToastAdvertisementPerCall() override { return MaxToastAdvertisementPerCall; }
    std::string GetServiceVersion() override { return ServiceVersion; }
    std::string GetClientVersion() override;
    std::string GetUserAgent() override;
    std::string GetHandsetSwVersion() override;
    std::string GetHandsetModel() override;
    std::string GetHandsetVendor() override;
    std::string GetNotAllowedFileTypes() override { return NotAllowedFileTypes; }
    RcseBearerAddresses GetCellularAddresses() override { return CellularAddresses; }
    RcseBearerAddresses GetWifiAddresses() override { return WifiAddresses; }
    std::string Msisdn() override { return MSISDN; }
    std::string Otp() override { return OTP; }
    std::string NickName() override { return NickNameText; }
    std::string SimMsisdn() override { return SIMMSISDN; }
    bool GetValidateSMSPort() override { return ValidateSMSPort; }
    int32_t GetSimSlotInUse() override { return SimSlotInUse; }
    std::string GetIMEI() override { return IMEI; }

    void StoreWLANUsage(int32_t value) override { WLANUsage = value; }
    void StoreIdentity(const char* text) override { Identity = Fit(text, 256); }
    void StoreProxyAddress(const char* text) override { ProxyAddress = Fit(text, 256); }
    void StoreRoaming(bool value) override { RoamingFlag = value; }
    void StoreBearer(int32_t value) override { StoredBearer = value; }
    void StoreConnection(int32_t value) override { ConnectionState = value; }
    void StoreAccessPointName(const char16_t* text) override;
    void StoreAutoconfigUrl(const char* text) override { AutoconfigUrl = Fit(text, 256); }
    void StoreCellularSystem(int32_t value) override { CellularSystem = value; }
    void StorePcapTracing(bool value) override { PcapTracing = value; }
    void StoreHubGuid(const char* text) override { HubGuid = Fit(text, 50); }
    void StoreHandsetLanguage(const char* text) override { HandsetLanguage = Fit(text, 10); }
    void StoreAllowedFileTypes(const char* text) override { AllowedFileTypes = Fit(text, 256); }
    void StoreMaxToastAdvertisementPerCall(int32_t value) override { MaxToastAdvertisementPerCall = value; }
    void StoreServiceVersion(const char* text) override { ServiceVersion = Fit(text, 10); }
    void StoreNotAllowedFileTypes(const char* text) override { NotAllowedFileTypes = Fit(text, 256); }
    void StoreMSISDN(const char* text) override { MSISDN = Fit(text, 64); }
    void StoreOTP(const char* text) override { OTP = Fit(text, 64); }
    void StoreNickName(const char* text) override { NickNameText = Fit(text, 64); }
    void StoreSIMMSISDN(const char* text) override { SIMMSISDN = Fit(text, 256); }
    void StoreValidateSMSPort(bool value) override { ValidateSMSPort = value; }
    void StoreSimSlotInUse(int32_t value) override { SimSlotInUse = value; }
    void StoreIMSI(const char* text) override { IMSI = Fit(text, 50); }
    void StoreMccMnc(const char* text) override { MccMnc = Fit(text, 10); }
    void StoreProvisionType(int32_t value) override { ProvisionType = value; }
    void StoreIMEI(const char* text) override { IMEI = Fit(text, 20); }
    void StoreOpMccMnc(const char* text) override { OpMccMnc = Fit(text, 20); }

    // The settings file's flags, which only it sets.
    void StoreServiceAvailability(bool value) { ServiceAvailability = value; }
    void StoreUseWhileRoaming(bool value) { UseWhileRoamingFlag = value; }
    void StoreAutomaticallyAccept(bool value) { AutomaticallyAccept = value; }

    // The monitor's operations do nothing on a record.
    void AddConfigurationObserver(RcseConfigurationObserver*) override {}
    void RemoveConfigurationObserver(RcseConfigurationObserver*) override {}
    RcseConfigurationInterface* CloneCurrentConfiguration() override { return nullptr; }
    void FireConfigurationChange(RcseConfigurationInterface*) override {}
    void FireRegistrationChange(int32_t, int32_t) override {}
    void WriteConfiguration() override {}
    void ReadSettings(int32_t) override {}
    void PrintConfiguration() override;
    void ReadConfigurationFile(const char*, RcseConfigValueSink*) override {}
    void SetConfigWriter(RcseConfigWriter*) override {}
    RcseConfigDictionary& Dictionary() override;

    // Sets the pair in the dictionary and, for the ten typed "Vesmo.Rcse."
    // keys, the field too.
    void StoreConfigValue(const char* key, const char* value) override;

    // The text cut to fit a field of that many bytes with its terminating
    // zero (never inside a UTF-8 character); null gives "".
    static std::string Fit(const char* text, size_t field);

    int32_t WLANUsage = 1;
    std::string Identity;
    std::string ProxyAddress;
    bool RoamingFlag = false;
    int32_t StoredBearer = 0;
    int32_t ConnectionState = -1;
    bool ServiceAvailability = true;
    bool UseWhileRoamingFlag = true;
    // Set only by a settings file; off until then.
    bool AutomaticallyAccept = false;
    std::u16string AccessPointName;
    std::string IMSI;
    std::string MccMnc;
    int32_t ProvisionType = EProvisionTypeAuto;
    std::string IMEI;
    std::string OpMccMnc;
    std::string AutoconfigUrl;
    int32_t CellularSystem = ERcseCellularSystemTypeUndefined;
    bool PcapTracing = true;
    std::string HubGuid;
    std::string HandsetLanguage;
    std::string AllowedFileTypes = "JPG JPEG BMP";
    int32_t MaxToastAdvertisementPerCall = 3;
    int32_t SvcRestartSupported = 1;
    std::string ServiceVersion = "2.0";
    std::string NotAllowedFileTypes;
    RcseBearerAddresses CellularAddresses;
    RcseBearerAddresses WifiAddresses;
    std::string MSISDN;
    std::string OTP;
    std::string NickNameText;
    std::string SIMMSISDN;
    bool ValidateSMSPort = true;
    RcseConfigDictionary* DictionaryRef = nullptr;
    int32_t SimSlotInUse = 0;
  };

  RcseConfigurationMonitor();
  ~RcseConfigurationMonitor() override;
  RcseConfigurationMonitor(const RcseConfigurationMonitor&) = delete;
  RcseConfigurationMonitor& operator=(const RcseConfigurationMonitor&) = delete;

  // Opens the IPC datapath with the monitor as an uplink observer; 1.
  int Start();
  // Closes the IPC datapath (every observer of it goes).
  void Stop();

  int32_t GetWLANUsage() override;
  std::string GetIdentity() override;
  std::string GetProxyAddress() override;
  bool Roaming() override;
  int32_t Bearer() override;
  int32_t Connection() override;
  bool Enabled() override;
  bool UseWhileRoaming() override;
  bool GetAutomaticallyAccept() override;
  std::u16string GetAccessPointName() override;
  std::string Imsi() override;
  int32_t GetProvisionType() override;
  std::string GetMccMnc() override;
  std::string GetAutoconfigUrl() override;
  int32_t GetCellularSystem() override;
  int32_t GetPcapTracing() override;
  std::string GetHubGuid() override;
  std::string GetHandsetLanguage() override;
  std::string GetAllowedFileTypes() override;
  int32_t GetMaxToastAdvertisementPerCall() override;
  std::string GetServiceVersion() override;
  std::string GetClientVersion() override;
  std::string GetUserAgent() override;
  std::string GetHandsetSwVersion() override;
  std::string GetHandsetModel() override;
  std::string GetHandsetVendor() override;
  std::string GetNotAllowedFileTypes() override;
  RcseBearerAddresses GetCellularAddresses() override;
  RcseBearerAddresses GetWifiAddresses() override;
  std::string Msisdn() override;
  std::string Otp() override;
  std::string NickName() override;
  std::string SimMsisdn() override;
  bool GetValidateSMSPort() override;
  int32_t GetSimSlotInUse() override;
  std::string GetIMEI() override;

  void StoreWLANUsage(int32_t value) override;
  void StoreIdentity(const char* text) override;
  void StoreProxyAddress(const char* text) override;
  void StoreRoaming(bool value) override;
  void StoreBearer(int32_t value) override;
  void StoreConnection(int32_t value) override;
  void StoreAccessPointName(const char16_t* text) override;
  void StoreAutoconfigUrl(const char* text) override;
  void StoreCellularSystem(int32_t value) override;
  void StorePcapTracing(bool value) override;
  void StoreHubGuid(const char* text) override;
  void StoreHandsetLanguage(const char* text) override;
  void StoreAllowedFileTypes(const char* text) override;
  void StoreMaxToastAdvertisementPerCall(int32_t value) override;
  void StoreServiceVersion(const char* text) override;
  void StoreNotAllowedFileTypes(const char* text) override;
  void StoreMSISDN(const char* text) override;
  void StoreOTP(const char* text) override;
  void StoreNickName(const char* text) override;
  void StoreSIMMSISDN(const char* text) override;
  void StoreValidateSMSPort(bool value) override;
  void StoreSimSlotInUse(int32_t value) override;
  void StoreIMSI(const char* text) override;
  void StoreMccMnc(const char* text) override;
  void StoreProvisionType(int32_t value) override;
  void StoreIMEI(const char* text) override;
  void StoreOpMccMnc(const char* text) override;
  // The bearer monitor's decision: both bearers' address records at once.
  void StoreBearerAddresses(const RcseBearerAddresses& cellular, const RcseBearerAddresses& wifi);

  void AddConfigurationObserver(RcseConfigurationObserver* observer) override;
  // Once it returns the observer is told nothing more (a notice in progress
  // on another thread has ended): it may be destroyed.
  void RemoveConfigurationObserver(RcseConfigurationObserver* observer) override;
  // The working copy; the stores of other threads wait until
  // FireConfigurationChange has installed it.
  RcseConfigurationInterface* CloneCurrentConfiguration() override SAL_ACQUIRE(m_changeLock, m_lock);
  void FireConfigurationChange(RcseConfigurationInterface* record) override SAL_RELEASE(m_changeLock, m_lock);
  void FireRegistrationChange(int32_t oldState, int32_t newState) override;
  void WriteConfiguration() override;
  void ReadSettings(int32_t which) override;
  void PrintConfiguration() override;
  void ReadConfigurationFile(const char* path, RcseConfigValueSink* sink) override;
  void SetConfigWriter(RcseConfigWriter* writer) override;
  RcseConfigDictionary& Dictionary() override { return m_dictionary; }

  // The phone-side configuration's own sink: the current record's
  // StoreConfigValue under the lock; observers are not told.
  void StoreConfigValue(const char* key, const char* value) override;

  // Uplink commands 103 to 110; others are left to the other observers.
  void DataReceived(CRcseRpcData& data) override;
  void ClientConnected() override {}
  void ClientDisconnected() override {}

  // The settings readers. ReadConfiguration: a UTF-16LE "#"-separated
  // settings file into the record through its own stores; ReadSettingData:
  // the older 316-byte binary settings file; both change nothing when the
  // file cannot be read.
  static void ReadConfiguration(Configuration& record, std::u16string_view path);
  static void ReadSettingData(Configuration& record);
  // The nick name as the application carries it: each byte 0x03 back to "#".
  static std::string SafeDecodeString(const char* text);
  // Command 110: every observer's StoreOldTraces, then, when the file
  // exists, its settings installed as one change.
  void HandleCommandNewSettings(const char* path);

  // The mute and audio-device operations keep no state.
  static int32_t GetMuteState();
  static void SetMuteState(int32_t state);
  static int32_t GetDevice();
  static void SetDevice(int32_t device);

 private:
  // Calls each observer (a copy of the list, without a lock held), except
  // one removed meanwhile; a removal on another thread waits until it ends.
  template <typename Call>
  void Notify(const Call& call);
  void Reply(int32_t code, int32_t value);

  mutable SAL::Mutex m_observerLock;
  std::vector<RcseConfigurationObserver*> m_observers SAL_GUARDED_BY(m_observerLock);
  // The threads telling the observers now (once per notice in progress).
  std::vector<std::thread::id> m_notifiers SAL_GUARDED_BY(m_observerLock);
  SAL::Condition m_notified;  // a notice ended
  // The dictionary before the records that refer to it.
  RcseConfigDictionary m_dictionary;
  SAL::Mutex m_lock;
  Configuration m_current SAL_GUARDED_BY(m_lock);
  SAL::Mutex m_changeLock;
  Configuration m_working SAL_GUARDED_BY(m_changeLock);
  // The thread inside a change and how deep (a change may start another on
  // that thread from an observer).
  std::atomic<std::thread::id> m_changeOwner{};
  int m_changeDepth SAL_GUARDED_BY(m_changeLock) = 0;
  RcseConfigWriter* m_writer SAL_GUARDED_BY(m_lock) = nullptr;
};
