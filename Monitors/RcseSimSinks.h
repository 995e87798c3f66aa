#pragma once
// The SIM side's sinks. The slot sink records the SIM slots of each modem
// and connects the UICC sink to each; the UICC sink records the UICCs (their
// order of report is the SIM slot index), connects the UICC-application sink
// to each and reports a slot state that leaves no usable SIM; the
// UICC-application sink keeps one record per SIM application, reads its
// IMSI, MCC-MNC and MSISDN from the card (the IMSI read, else EF IMSI) and
// reports the record of the slot in use ready, once between two resets.
//
// Notifications and completions come on the platform's threads, the queries
// from the system's; the records are guarded by the sink's lock, which is
// never held while the platform, the owner or the observer is called. A
// completion names its record by a number no later record reuses, so one
// that comes after Reset dropped its record changes nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Monitors/RcseComProxy.h"

class RcsePacketService;

class RcseSlot final : public RcseComProxy, public Platform::Cellular::SlotExistenceSink {
 public:
  explicit RcseSlot(RcseSinkOwner& owner);
  // x: a modem.
  void Connect(Counted* modem) override;
  void Disconnect(Counted* modem) override;

  int32_t OnOemSlotAdded(Platform::Cellular::Slot* slot, Platform::Cellular::Modem* modem) override;
  int32_t OnOemSlotRemoved(Platform::Cellular::Slot* slot, Platform::Cellular::Modem* modem) override;
  int32_t OnOemSlotExistenceDone(Platform::Cellular::Modem* modem) override;

 private:
  ~RcseSlot() override = default;
};

class RcseUicc final : public RcseComProxy, public Platform::Cellular::UiccExistenceSink {
 public:
  explicit RcseUicc(RcseSinkOwner& owner);
  // x: a slot.
  void Connect(Counted* slot) override;
  void Disconnect(Counted* slot) override;

  int32_t OnOemSlotStateChanged(uint32_t state) override;
  int32_t OnOemUiccAdded(Platform::Cellular::Uicc* uicc, Platform::Cellular::Slot* slot) override;
  int32_t OnOemUiccRemoved(Platform::Cellular::Uicc* uicc, Platform::Cellular::Slot* slot) override;
  int32_t OnOemFirstSnapshotDone() override;

  // Position of the UICC among those recorded; -1 when absent.
  int32_t Executor(Platform::Cellular::Uicc* uicc) const;

 private:
  ~RcseUicc() override = default;
};

class RcseUiccApp final : public RcseComProxy,
                          public Platform::Cellular::UiccAppExistenceSink,
                          public Platform::Cellular::ImsiCompletion,
                          public Platform::Cellular::SubscriberNumbersCompletion,
                          public Platform::Cellular::ReadRecordCompletion {
 public:
  static constexpr const char* SlotOverrideKey = "Vesmo.Rcse.4Test.SIMSlotInUseOverride";
  static constexpr size_t MaxAppId = 33;
  static constexpr size_t MaxMsisdn = 256;

  enum SimState { ENotReady = 0, EFailed = 1, EFetching = 2, EReady = 3 };

  // Chooses the slot in use from the owner's configuration.
  explicit RcseUiccApp(RcseSinkOwner& owner);

  // x: a UICC. Disconnect runs Reset first.
  void Connect(Counted* uicc) override;
  void Disconnect(Counted* uicc) override;

  int32_t UiccIccId() override;
  int32_t OnOemUiccAppAdded(Platform::Cellular::UiccApp* app, Platform::Cellular::Uicc* uicc) override;
  int32_t OnOemUiccAppRemoved(Platform::Cellular::UiccApp* app, Platform::Cellular::Uicc* uicc) override;
  int32_t OnOemUiccAppFetchDone(Platform::Cellular::Uicc* uicc) override;
  int32_t OnGetIMSICompletion(int32_t result, const Platform::Cellular::ImsiInfo* info, void* context) override;
  int32_t OnGetSubscriberNumbersCompletion(int32_t result,
                                           const std::vector<Platform::Cellular::SubscriberNumber>* numbers,
                                           void* context) override;
  int32_t OnReadRecordCompletion(int32_t result, const uint8_t* data, size_t length, void* context) override;

  // A packet service's report names its SIM application: starts that
  // record's reads; true when the packet service is the active packet-data
  // context (the CAN sink's first).
  bool OnSimAppNotify(Platform::Cellular::UiccApp* app, RcsePacketService* packetService);
  // Starts the reads of every record not ready or fetching; the number of records.
  int32_t QueryAll();
  void Reset();

  // The active SIM's values; false while there is none.
  bool IMSI(std::string& out) const;
  bool MccMnc(std::string& out) const;
  bool MSISDN(std::string& out) const;

  int32_t CurrentExecutor() const;
  size_t SimCount() const;
  // State of record index (tests and traces); -1 when there is no such record.
  int32_t SimStateAt(size_t index) const;
  std::string SimImsiAt(size_t index) const;
  std::string SimMccMncAt(size_t index) const;

  static std::vector<uint8_t> AppId(Platform::Cellular::UiccApp* app);
  static const char* StateName(int32_t state);

 private:
  struct Sim {
    uint64_t serial = 0;
    Platform::Cellular::Ref<RcsePacketService> packetService;
    // Held with a reference, so a read after the application's removal
    // still reaches a live object.
    Platform::Cellular::Ref<Platform::Cellular::UiccApp> simApp;
    std::string imsi;
    std::string mccMnc;
    int32_t executor = 0;
    std::string msisdn;
    std::vector<uint8_t> appId;
    SimState state = ENotReady;
  };

  ~RcseUiccApp() override;

  Sim* FindLocked(uint64_t serial) SAL_REQUIRES(m_lock);
  // The requests of one record; answer of the IMSI read (or the record read).
  void RequestReads(const Platform::Cellular::Ref<Platform::Cellular::UiccApp>& app, uint64_t serial, bool efImsi);
  int32_t GetIMSI(Platform::Cellular::UiccApp* app, uint64_t serial);
  int32_t GetMSISND(Platform::Cellular::UiccApp* app, uint64_t serial);
  void SetStateIfFetching(uint64_t serial, SimState state);
  // Stores the identity in the record and reports it when it is the slot in use.
  void UpdateSIM(const std::u16string& imsi, uint32_t mcc, uint32_t mnc, uint64_t serial);

  mutable SAL::Mutex m_lock;
  std::vector<std::unique_ptr<Sim>> m_sims SAL_GUARDED_BY(m_lock);
  uint64_t m_activeSerial SAL_GUARDED_BY(m_lock) = 0;  // 0: no active SIM
  int32_t m_currentExecutor SAL_GUARDED_BY(m_lock) = 0;
  uint64_t m_nextSerial SAL_GUARDED_BY(m_lock) = 1;
};
