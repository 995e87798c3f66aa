#pragma once
// What an incoming SMS (the modem's message-in record) is to the system: an
// ordinary SMS from an international number, a message to an application
// port (TS 23.040 16-bit application port addressing in its user-data
// header), or nothing. Pure: no observer is called here.
#include <cstdint>
#include <string>

#include "Platform/Cellular/Cellular.h"

struct RcseSmsMessage {
  enum Kind { Ignored, Ordinary, AppPort };
  Kind kind = Ignored;
  std::string originator;      // 8-bit text of the originating address, as given; an
                               // international telephone number with its "+"
  std::string body;            // AppPort: the body up to its first zero byte
  uint32_t destinationPort = 0;
  uint32_t originatorPort = 0;

  // The configuration-request and OTP port.
  static constexpr uint32_t ConfigPort = 37273;
  // Buffer sizes of the conversions (texts are cut to one less byte).
  static constexpr size_t AddressBytes = 513;
  static constexpr size_t BodyBytes = 513;

  // The application port addressing element of a user-data header: exactly
  // six bytes, identifier 5, length 4. False for anything else.
  static bool ParsePortAddressing(const uint8_t* header, size_t length, uint32_t& destination, uint32_t& originator);

  // Classifies a delivered message. A record whose counts exceed its fields
  // is ignored.
  static RcseSmsMessage Parse(const Platform::Cellular::MessageInRecord& record);
};
