#pragma once
// The call model: the sink of each modem's opaque notifications. It keeps a
// copy of the current call (call progress) and picks three kinds out of
// incoming SMS: an ordinary SMS from an international number, a message to
// an application port (a one-time password) and a configuration request
// ("-rcscfg", heard only from an originator listed in
// "RcseService.ConfigSms.Originators"). Notifications come on the platform's
// threads; the stored call is read by the call monitor's queries under the
// model's lock. A notification shorter than its record is ignored.
#include <cstdint>
#include <string>

#include "Monitors/RcseComProxy.h"
#include "Monitors/RcseSmsMessage.h"

class RcseCallModel final : public RcseComProxy, public Platform::Cellular::OpaqueNotificationSink {
 public:
  // The stored call as the queries see it; -1 for each before any call.
  struct CallState {
    int32_t callId = -1;
    int32_t direction = -1;
    int32_t status = -1;
    bool multiparty = false;
    std::string phoneNumber;  // of the last connected call; empty until one has connected
  };
  static constexpr size_t ConnectedNumberBytes = 257;
  static constexpr size_t DisconnectedNumberBytes = 100;

  explicit RcseCallModel(RcseSinkOwner& owner);

  // x: a modem.
  void Connect(Counted* modem) override;
  void Disconnect(Counted* modem) override;

  int32_t OnOpaqueModemNotifications(uint32_t code, const void* data, size_t size) override;
  void HandleCallProgressInfoNotify(const Platform::Cellular::CallProgressRecord& record);
  void HandleMessageInNotify(const Platform::Cellular::MessageInRecord& record);
  void HandleMessageInAppPortAddressing(const RcseSmsMessage& message);
  // True when the text is a configuration request (answered or refused).
  bool HandleConfigurationRequestedMessage(const std::string& originator, const std::string& text);

  bool IsCallOngoing() const;
  bool IsConferenceCall() const;
  CallState StoredCall() const;

  static const char* StatusName(uint32_t status);
  static const char* DirectionName(uint32_t direction);

 private:
  ~RcseCallModel() override = default;

  mutable SAL::Mutex m_lock;
  bool m_hasCall SAL_GUARDED_BY(m_lock) = false;
  Platform::Cellular::CallProgressRecord m_call SAL_GUARDED_BY(m_lock);
  std::string m_phoneNumber SAL_GUARDED_BY(m_lock);
};
