#pragma once
// The platform's cellular data connection, which the bearer monitor keeps
// activated while the service runs. The default connection is the simulated
// phone's: activation always succeeds at once with an empty access point
// name and handle 1, and deactivation succeeds; tests give their own.
//
// Threads: called on the bearer monitor's thread and on its stopping thread,
// one call at a time.
#include <cstdint>
#include <string>

namespace Platform {

class CellularConnection {
 public:
  using Handle = uint64_t;  // 0: none

  virtual ~CellularConnection() = default;
  // Asks for the connection towards a host; true with the access point name
  // and a non-zero handle filled in.
  virtual bool activate(const std::u16string& host, std::u16string& accessPointName, Handle& handle);
  // Releases an activated connection; true when it was released.
  virtual bool deactivate(Handle handle);

  // The simulated phone's connection.
  static CellularConnection& simulated();
};

}  // namespace Platform
