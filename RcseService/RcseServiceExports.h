#pragma once
// What libdorvel exports to its host program: the service object's interface,
// the factory the host links against, the factory an update copy is asked for
// by name, and the version handshake both sides compute alike.
#include <bit>
#include <cstdint>

#define RCSE_SERVICE_EXPORT __attribute__((visibility("default")))

// The service object. The host calls Start once, Stop once, then deletes it;
// it must be deleted before the library that made it is unloaded.
class RcseServiceInterface {
 public:
  // Nonzero when what it started came up, 0 otherwise.
  virtual int32_t Start() = 0;
  // Returns when the service has stopped.
  virtual void Stop() = 0;
  virtual ~RcseServiceInterface() {}
};

class RcseServiceFactory {
 public:
  // A new service object, owned by the caller.
  RCSE_SERVICE_EXPORT RcseServiceInterface* NewInstance();
};

extern "C" {
// RcseServiceFactory().NewInstance(); looked up by name in an update copy.
RCSE_SERVICE_EXPORT RcseServiceInterface* RCS_CreateServiceInstance();
// The version handshake: answers RcseVersionHandshake(number).
RCSE_SERVICE_EXPORT uint32_t RCS_Version(uint32_t number);
}

// The handshake's rule. A compatibility check between host and library, not a
// credential: the host accepts a library only when RCS_Version(number) equals
// this.
inline constexpr uint32_t kRcseVersionHandshakeKey = 0x52435345u;  // "RCSE"
constexpr uint32_t RcseVersionHandshake(uint32_t number) {
  return std::rotl(number ^ kRcseVersionHandshakeKey, 13) * 0x9E3779B1u;
}
