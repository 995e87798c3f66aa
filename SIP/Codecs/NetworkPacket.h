#pragma once
// The common base of the packets that travel over the media ports: the RTP
// packet, the RTCP packet and the STUN message. The UDP media transport
// works on packets only through this base.
#include <cstdint>

#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"

namespace SIP {

class NetworkPacket {
 public:
  NetworkPacket() = default;
  NetworkPacket(const NetworkPacket&) = default;
  NetworkPacket& operator=(const NetworkPacket&) = default;
  virtual ~NetworkPacket() = default;

  // Reads one datagram; false when it is not a packet of this kind.
  virtual bool parse(const uint8_t* data, int length) = 0;
  // Writes the wire form into out (replacing its content).
  virtual void serialize(aString& out) const = 0;
  // A pass-through hook: the RTP and RTCP packets return `value`, the STUN
  // message 0.
  virtual int passThrough(void* context, int value) = 0;

  uint64_t arrivalMs = 0;  // process time at which the datagram was parsed; 0 = made locally
  SAL::Host source;        // where the datagram came from
};

}  // namespace SIP
