#pragma once
// The radio side's sinks: the modem sink follows the modems and their power
// state, the CAN sink follows each modem's CAN objects (the IMEI and one
// packet service per CAN object) and a packet service follows one CAN
// object's packet-data registration. Created and held by the call monitor,
// their owner; they report through the owner's observer. Notifications come
// on the platform's threads, queries from the system's; the stored values
// are guarded by each sink's lock, which is never held while the platform,
// the owner or the observer is called.
#include <cstdint>
#include <string>
#include <vector>

#include "Monitors/RcseComProxy.h"

class RcseCellularModem final : public RcseComProxy,
                                public Platform::Cellular::ModemExistenceSink,
                                public Platform::Cellular::PowerStateSink {
 public:
  explicit RcseCellularModem(RcseSinkOwner& owner);

  // x: the cellular object.
  void Connect(Counted* cellular) override;
  void Disconnect(Counted* cellular) override;
  using RcseComProxy::DisconnectAll;
  // Disconnects from the cellular object it was connected to, if any.
  void DisconnectAll();

  int32_t OnOemModemAdded(Platform::Cellular::Modem* modem) override;
  int32_t OnOemModemRemoved(Platform::Cellular::Modem* modem) override;
  int32_t OnOemModemExistenceDone() override;
  int32_t OnPowerStateChange(int32_t state) override;

  static const char* PowerStateName(int32_t state);

 private:
  ~RcseCellularModem() override = default;

  mutable SAL::Mutex m_lock;
  Platform::Cellular::Ref<Platform::Cellular::Cellular> m_cellular SAL_GUARDED_BY(m_lock);
};

class RcsePacketService final : public RcseComProxy, public Platform::Cellular::RegistrationStatusSink {
 public:
  // can: the CAN object it reports on (held with a reference).
  RcsePacketService(RcseSinkOwner& owner, Platform::Cellular::Can* can);

  void Connect(Counted* can) override;
  void Disconnect(Counted* can) override;
  using RcseComProxy::Connect;
  // Connects to its own CAN object; undone when the CAN sink is dropping it.
  void Connect();
  Platform::Cellular::Can* CanObject() const { return m_can.get(); }

  int32_t RegStatus() const;
  int32_t SystemType() const;
  std::string OperatorMccMnc() const;

  int32_t OnOemRegistrationStatusChanged(Platform::Cellular::RegistrationInfo* info, int32_t result) override;

  static const char* RegStatusName(int32_t status);
  static const char* RadioName(int32_t radio);
  // The cellular system type of a radio type (-1 undefined, 0 2G, 1 3G, 2 LTE).
  static int32_t SystemTypeOf(int32_t radio);

 private:
  ~RcsePacketService() override = default;

  const Platform::Cellular::Ref<Platform::Cellular::Can> m_can;
  mutable SAL::Mutex m_lock;
  int32_t m_status SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_systemType SAL_GUARDED_BY(m_lock) = -1;
  std::string m_operator SAL_GUARDED_BY(m_lock);
};

class RcseCan final : public RcseComProxy,
                      public Platform::Cellular::CanExistenceSink,
                      public Platform::Cellular::DeviceInfoCompletion {
 public:
  // Longest device-information text kept (the field holds 20 bytes).
  static constexpr size_t MaxDeviceInfo = 19;

  RcseCan(RcseSinkOwner& owner, RcseClock* clock = nullptr);

  // x: a modem.
  void Connect(Counted* modem) override;
  // Reset, then unregisters from the modem.
  void Disconnect(Counted* modem) override;

  int32_t OnOemCanAdded(Platform::Cellular::Can* can) override;
  int32_t OnOemCanRemoved(Platform::Cellular::Can* can) override;
  int32_t OnOemCanDone() override;
  int32_t OnGetInfoCompletion(int32_t result, const std::u16string& text, int32_t kind) override;

  // S_Ok with the IMEI when known; E_Fail (out untouched) when not.
  int32_t GetAvailableDeviceInfo(std::string& out) const;
  // As GetAvailableDeviceInfo; when not known, asks the first CAN object
  // and, without noWait, waits up to 20000 ms for its answer. A failed
  // answer gives E_Fail.
  int32_t GetDeviceInfo(std::string& out, bool noWait);
  int32_t GetAvailableOperatorMccMnc(std::string& out) const;
  int32_t GetOperatorMccMnc(std::string& out) const;

  Platform::Cellular::Ref<RcsePacketService> AddPDPContext(Platform::Cellular::Can* can);
  void ConnectAllPDPContexts();
  void Reset();
  // The first packet service (the active packet-data context), or null.
  Platform::Cellular::Ref<RcsePacketService> FirstPacketService() const;
  size_t PacketServiceCount() const;

 private:
  ~RcseCan() override = default;

  mutable SAL::Mutex m_lock;
  std::string m_deviceInfo SAL_GUARDED_BY(m_lock);
  bool m_deviceInfoKnown SAL_GUARDED_BY(m_lock) = false;
  bool m_requestSuppressed SAL_GUARDED_BY(m_lock) = false;
  std::vector<Platform::Cellular::Ref<RcsePacketService>> m_packetServices SAL_GUARDED_BY(m_lock);
};
