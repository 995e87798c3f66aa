/*
 * Receives raw notifications from a cellular modem and turns them into calls on the owner's
 * observer. Connect registers the object with the modem, and OnOpaqueModemNotifications then
 * checks and copies each record before handing it to the call or the message path. The call path
 * also keeps the last connected call under m_lock, which IsCallOngoing, IsConferenceCall and
 * StoredCall read. The message path stores nothing: it sorts a text message into an ordinary
 * message, a configuration request or a one-time password. The observer is optional and is called
 * without m_lock held.
 */
#include "Monitors/RcseCallModel.h"

#include <cstring>

#include "Monitors/RcseCallMonitorObserver.h"
#include "Monitors/RcseSinkOwner.h"
#include "RcseService/RcseConfigSms.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseTraceScope.h"

using namespace Platform::Cellular;

namespace {

// The copy is one char16_t longer than the field and starts zeroed, so the text is terminated even
// when the number fills the whole field.
std::string narrowNumber(const CallProgressRecord& record, size_t bytes) {
  char16_t copy[sizeof record.number / sizeof(char16_t) + 1] = {};
  std::memcpy(copy, record.number, sizeof record.number);
  return RcseTraceToNarrow(copy, bytes);
}

}  // namespace

RcseCallModel::RcseCallModel(RcseSinkOwner& owner) : RcseComProxy(owner) {}

// An object that is not a Modem, or a null pointer, fails the cast and is ignored. A failed
// registration is only traced, so the caller does not learn that no notifications will come.
void RcseCallModel::Connect(Counted* object) {
  RcseTraceScope scope("RcseCallModel::Connect");
  if (auto* modem = dynamic_cast<Modem*>(object)) {
    const int32_t result = modem->RegisterOpaqueNotifications(this);
    if (result < 0) RCSE_TRACE_TEXT("RcseCallModel::Connect", "FAILED");
  }
}

// Hands the modem the same sink pointer that Connect registered.
void RcseCallModel::Disconnect(Counted* object) {
  RcseTraceScope scope("RcseCallModel::Disconnect");
  if (auto* modem = dynamic_cast<Modem*>(object)) {
    const int32_t result = modem->UnregisterOpaqueNotifications(this);
    if (result < 0) RCSE_TRACE_TEXT("RcseCallModel::Disconnect", "FAILED");
  }
}

int32_t RcseCallModel::OnOpaqueModemNotifications(uint32_t code, const void* data, size_t size) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCallModel::OnOpaqueModemNotifications");
  RCSE_TRACE_LINE("RcseCallModel::OnOpaqueModemNotifications", "Code = 0x" << std::hex << code << " cbSize = "
                                                                            << std::dec << size);
  if (code == NotifyMessageIn) {
    // The size must be checked before the copy, which reads a full record. A longer buffer is
    // accepted and its extra bytes are ignored.
    if (!data || size < sizeof(MessageInRecord)) {
      RCSE_TRACE_TEXT("RcseCallModel::OnOpaqueModemNotifications", "Short record ignored");
      return S_Ok;
    }
    auto record = std::make_unique<MessageInRecord>();
    // Copying the bytes avoids any assumption about the alignment of the untyped buffer, and the
    // handler works on its own record.
    std::memcpy(record.get(), data, sizeof(MessageInRecord));
    HandleMessageInNotify(*record);
  } else if (code == NotifyCallProgress) {
    if (!data || size < sizeof(CallProgressRecord)) {
      RCSE_TRACE_TEXT("RcseCallModel::OnOpaqueModemNotifications", "Short record ignored");
      return S_Ok;
    }
    CallProgressRecord record;
    std::memcpy(&record, data, sizeof record);
    HandleCallProgressInfoNotify(record);
  } else {
    RCSE_TRACE_TEXT("RcseCallModel::OnOpaqueModemNotifications", "Unhandled event");
  }
  // Unknown codes end here too, so like short records they are reported to the modem as success.
  return S_Ok;
}

const char* RcseCallModel::StatusName(uint32_t status) {
  switch (status) {
    case 1: return "UNKNOWN";
    case 2: return "NEW_OUTGOING";
    case 3: return "NEW_INCOMING";
    case 4: return "CONNECTED";
    case 5: return "DISCONNECTED";
    case 6: return "ONHOLD";
    default: return "unknown callstat";
  }
}

const char* RcseCallModel::DirectionName(uint32_t direction) {
  switch (direction) {
    case 1: return "INCOMING";
    case 2: return "OUTGOING";
    default: return "unknown callstat";
  }
}

// Only a connected call replaces the stored one. Disconnected and on hold share one branch and one
// observer method, where the status argument tells them apart. Any other status is traced and goes
// no further.
void RcseCallModel::HandleCallProgressInfoNotify(const CallProgressRecord& record) {
  RcseTraceScope scope("RcseCallModel::HandleCallProgressInfoNotify");
  constexpr const char* M = "RcseCallModel::HandleCallProgressInfoNotify";
  RCSE_TRACE_LINE(M, "executor: " << record.executor);
  RCSE_TRACE_LINE(M, "Call status: " << StatusName(record.status));
  RCSE_TRACE_LINE(M, "Call direction: " << DirectionName(record.direction));
  RCSE_TRACE_LINE(M, "Call id: " << record.callId);
  RCSE_TRACE_LINE(M, "Call multiparty: " << record.multiparty);
  RCSE_TRACE_LINE(M, "Call disconnect details2: " << record.disconnectDetails2);
  RCSE_TRACE_LINE(M, "Call disconnect details: " << record.disconnectDetails);
  const bool multiparty = record.multiparty == CallMultipartyConference;
  RcseCallMonitorObserver* observer = Owner().Observer();
  const auto status = static_cast<int32_t>(record.status);
  const auto direction = static_cast<int32_t>(record.direction);
  if (record.status == CallConnected) {
    const std::string number = narrowNumber(record, ConnectedNumberBytes);
    {
      // Record, flag and number change under one lock, so StoredCall cannot pair the number of one
      // call with the id of another.
      SAL::MutexLock guard(m_lock);
      m_call = record;
      m_hasCall = true;
      m_phoneNumber = number;
    }
    // The lock is already released here, so an observer may call IsCallOngoing or StoredCall from
    // inside the callback.
    if (observer) observer->OnCallConnected(number.c_str(), record.callId, status, direction, multiparty);
  } else if (record.status == CallDisconnected || record.status == CallOnHold) {
    bool existing;
    {
      SAL::MutexLock guard(m_lock);
      // With call 3 stored, an event for call 5 leaves the record alone and is reported with
      // existing false. An event for call 3 replaces the record, after which IsCallOngoing returns
      // false, while m_phoneNumber keeps the number taken at connection.
      existing = m_hasCall && record.callId == m_call.callId;
      if (existing) m_call = record;
    }
    if (existing) RCSE_TRACE_TEXT(M, "Existing call disconnected");
    const std::string number = narrowNumber(record, DisconnectedNumberBytes);
    if (observer)
      observer->OnCallDisconnected(number.c_str(), record.callId, status, direction, existing, multiparty);
  }
}

void RcseCallModel::HandleMessageInNotify(const MessageInRecord& record) {
  RcseTraceScope scope("RcseCallModel::HandleMessageInNotify");
  constexpr const char* M = "RcseCallModel::HandleMessageInNotify";
  RCSE_TRACE_LINE(M, "msg.dwExecutor = " << record.executor << " dwType = 0x" << std::hex << record.type);
  const RcseSmsMessage message = RcseSmsMessage::Parse(record);
  if (record.type == MsgTypeInDeliver)
    RCSE_TRACE_LINE(M, "raOrigAddress.dwType = " << record.addressType << " raOrigAddress.dwNumPlan = "
                                                 << record.numberingPlan << " cbHdrLength = " << record.headerLength
                                                 << " cchMsgLength = " << record.messageLength
                                                 << " dwAlphabet = " << record.alphabet);
  switch (message.kind) {
    case RcseSmsMessage::AppPort:
      HandleMessageInAppPortAddressing(message);
      break;
    case RcseSmsMessage::Ordinary:
      // The observer is told only who sent the message, not its text.
      if (RcseCallMonitorObserver* observer = Owner().Observer()) observer->OnSMSReceived(message.originator.c_str());
      break;
    case RcseSmsMessage::Ignored:
      break;
  }
}

// A message to ConfigPort from port 0 is first tried as a configuration request. Otherwise the low
// byte of the originator port must be zero: 0x1200 passes, while 0x1201 leaves 1 and the message
// is dropped after the trace.
void RcseCallModel::HandleMessageInAppPortAddressing(const RcseSmsMessage& message) {
  RcseTraceScope scope("RcseCallModel::HandleMessageInAppPortAddressing");
  constexpr const char* M = "RcseCallModel::HandleMessageInAppPortAddressing";
  RCSE_TRACE_LINE(M, "destination port " << message.destinationPort << " originator port " << message.originatorPort);
  RcseCallMonitorObserver* observer = Owner().Observer();
  // The body is a one-time password: only its length is traced.
  if (message.destinationPort == RcseSmsMessage::ConfigPort && message.originatorPort == 0) {
    if (HandleConfigurationRequestedMessage(message.originator, message.body)) return;
    RCSE_TRACE_LINE(M, "OTP. OTP=(set, " << message.body.size() << " bytes)");
    if (observer) observer->OnOTPReceived(message.body.c_str(), RcseSmsMessage::ConfigPort);
  } else if ((message.originatorPort & 0xFF) == 0) {
    RCSE_TRACE_LINE(M, "OTP=(set, " << message.body.size() << " bytes)");
    if (observer) observer->OnOTPReceived(message.body.c_str(), message.destinationPort);
  }
}

// True means the text was consumed, not that an observer was told. False lets the caller go on to
// report it as a password.
bool RcseCallModel::HandleConfigurationRequestedMessage(const std::string& originator, const std::string& text) {
  RcseTraceScope scope("RcseCallModel::HandleConfigurationRequestedMessage");
  RCSE_TRACE_LINE("RcseCallModel::HandleConfigurationRequestedMessage", "Message= (" << text.size() << " bytes)");
  if (text.find("-rcscfg") == std::string::npos) return false;
  // A configuration request from an originator not listed, or with an
  // identity refused, is dropped: it is not a one-time password either.
  const RcseConfigSms sms = RcseConfigSms::Parse(originator, text);
  RcseCallMonitorObserver* observer = Owner().Observer();
  // Still true without an observer, because the marker was found and the text must not be taken
  // for a password.
  if (!observer) return true;
  if (sms.kind == RcseConfigSms::ReConfiguration) observer->OnReConfigurationRequested(sms.identity.c_str());
  else if (sms.kind == RcseConfigSms::FirstConfiguration) observer->OnFirstConfigurationRequested(sms.identity.c_str());
  return true;
}

bool RcseCallModel::IsCallOngoing() const {
  bool ongoing;
  {
    // The result is copied out under the lock so that tracing happens after its release.
    SAL::MutexLock guard(m_lock);
    ongoing = m_hasCall && m_call.status == CallConnected;
  }
  RCSE_TRACE_LINE("RcseCallModel::IsCallOngoing", "Checked, if there was a call with someone result=" << ongoing);
  return ongoing;
}

// Goes by the stored record whatever its status, so a conference on hold still counts.
bool RcseCallModel::IsConferenceCall() const {
  SAL::MutexLock guard(m_lock);
  return m_hasCall && m_call.multiparty == CallMultipartyConference;
}

// Returns a copy taken under the lock, so the caller can keep it while later notifications change
// the model. Before the first connected call, the call fields keep the defaults of CallState.
RcseCallModel::CallState RcseCallModel::StoredCall() const {
  CallState state;
  SAL::MutexLock guard(m_lock);
  if (m_hasCall) {
    state.callId = m_call.callId;
    state.direction = static_cast<int32_t>(m_call.direction);
    state.status = static_cast<int32_t>(m_call.status);
    state.multiparty = m_call.multiparty == CallMultipartyConference;
  }
  state.phoneNumber = m_phoneNumber;
  return state;
}
