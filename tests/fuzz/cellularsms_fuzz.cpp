// fuzz-links: monitors rcseservice
// An incoming SMS record from the modem (any bytes, any size) through the
// call model: the record check, the user-data header's port addressing, the
// OTP and configuration-request paths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Monitors/RcseCallModel.h"
#include "Monitors/RcseSinkOwner.h"
#include "Monitors/RcseSmsMessage.h"
#include "Monitors/RcseCallMonitorObserver.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

class Observer : public RcseCallMonitorObserver {
 public:
  void OnCallConnected(const char* n, int32_t, int32_t, int32_t, bool) override { m_bytes += std::strlen(n); }
  void OnCallDisconnected(const char* n, int32_t, int32_t, int32_t, bool, bool) override { m_bytes += std::strlen(n); }
  void OnRegStatusChanged(int32_t, int32_t) override {}
  void OnSIMRemoved() override {}
  void OnSIMReady(const char*, const char*) override {}
  void OnSMSReceived(const char* o) override { m_bytes += std::strlen(o); }
  int32_t OnOTPReceived(const char* m, uint32_t) override {
    m_bytes += std::strlen(m);
    return 0;
  }
  void OnFirstConfigurationRequested(const char* i) override { m_bytes += std::strlen(i); }
  void OnReConfigurationRequested(const char* i) override { m_bytes += std::strlen(i); }
  void OnEnteringFlightMode() override {}
  void OnExitingFlightMode() override {}
  size_t m_bytes = 0;
};

class Owner : public RcseSinkOwner {
 public:
  Ref<RcseCellularModem> Modem() override { return {}; }
  Ref<RcseCan> Can() override { return {}; }
  Ref<RcseSlot> Slot() override { return {}; }
  Ref<RcseUicc> Uicc() override { return {}; }
  Ref<RcseUiccApp> UiccApp() override { return {}; }
  Ref<RcseCallModel> CallModel() override { return {}; }
  RcseCallMonitorObserver* Observer() override { return &m_observer; }
  RcseConfigurationInterface* ConfigurationMonitor() override { return nullptr; }
  ::Observer m_observer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool configured = [] {
    SAL::ConfigurationStore::setString("RcseService.ConfigSms.Originators", "+4915550001");
    return true;
  }();
  (void)configured;
  static Owner owner;
  auto model = Platform::Cellular::Ref<RcseCallModel>::adopt(new RcseCallModel(owner));
  // The raw bytes as a notification of either code (short ones are refused).
  model->OnOpaqueModemNotifications(Platform::Cellular::NotifyMessageIn, data, size);
  model->OnOpaqueModemNotifications(Platform::Cellular::NotifyCallProgress, data, size);
  // A well-formed delivered message whose header and body come from the
  // input: the parser on every header length and alphabet.
  auto record = std::make_unique<Platform::Cellular::MessageInRecord>();
  record->type = Platform::Cellular::MsgTypeInDeliver;
  record->addressType = 1;
  record->numberingPlan = 1;
  const char16_t originator[] = u"+4915550001";
  std::memcpy(record->address, originator, sizeof originator);
  if (size >= 2) {
    record->alphabet = data[0] & 3;
    record->headerLength = data[1] % 12;
    const size_t header = std::min<size_t>(size - 2, sizeof record->header);
    std::memcpy(record->header, data + 2, header);
    const size_t rest = size - 2 - header;
    const size_t units = std::min<size_t>(rest / 2, sizeof record->body / sizeof(char16_t));
    std::memcpy(record->body, data + 2 + header, units * sizeof(char16_t));
    record->messageLength = static_cast<uint32_t>(units);
  }
  model->HandleMessageInNotify(*record);
  uint32_t destination = 0;
  uint32_t from = 0;
  RcseSmsMessage::ParsePortAddressing(data, size, destination, from);
  return 0;
}
