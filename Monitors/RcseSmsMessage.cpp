#include "Monitors/RcseSmsMessage.h"

#include "RcseService/RcseTrace.h"

using namespace Platform::Cellular;

namespace {

// The zero-terminated UTF-16 text within its field, converted to 8-bit
// text of at most bytes - 1 bytes.
template <size_t N>
std::string narrow(const char16_t (&field)[N], size_t bytes) {
  char16_t copy[N + 1];
  for (size_t i = 0; i < N; ++i) copy[i] = field[i];
  copy[N] = 0;
  return RcseTraceToNarrow(copy, bytes);
}

}  // namespace

bool RcseSmsMessage::ParsePortAddressing(const uint8_t* header, size_t length, uint32_t& destination,
                                         uint32_t& originator) {
  if (!header || length != 6 || header[0] != 5 || header[1] != 4) return false;
  destination = static_cast<uint32_t>(header[2]) << 8 | header[3];
  originator = static_cast<uint32_t>(header[4]) << 8 | header[5];
  return true;
}

RcseSmsMessage RcseSmsMessage::Parse(const MessageInRecord& record) {
  RcseSmsMessage message;
  if (record.type != MsgTypeInDeliver) return message;
  message.originator = narrow(record.address, AddressBytes);
  if (message.originator.empty()) return message;
  if (record.headerLength > sizeof record.header) return message;
  // An international telephone number is written with its "+", which the
  // modem may leave out: the sender is then known by one form whatever the
  // kind of message (the configuration request checks it against a list).
  const bool international = record.addressType == AddrTypeInternational && record.numberingPlan == NumPlanTelephone;
  if (international && message.originator[0] != '+') message.originator.insert(0, "+");
  uint32_t destination = 0;
  uint32_t originator = 0;
  if (record.alphabet == 3 && ParsePortAddressing(record.header, record.headerLength, destination, originator)) {
    message.kind = AppPort;
    message.destinationPort = destination;
    message.originatorPort = originator;
    if (record.messageLength == 0) {
      message.kind = Ignored;
      return message;
    }
    message.body = narrow(record.body, BodyBytes);
    return message;
  }
  if (international) message.kind = Ordinary;
  return message;
}
