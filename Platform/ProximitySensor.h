#pragma once
// The phone's proximity sensor. A sensor is opened, started with a callback
// that receives its data records on the sensor's own thread until it is
// stopped, and closed. The default sensor is the simulated phone's, which has
// none: open fails. Tests give their own.
//
// A data record is the platform's little-endian layout, of which the
// proximity monitor reads the size (offset 0), the data type (16, 1 is a
// proximity reading) and the value (24); a record shorter than that is not
// a reading.
#include <cstddef>
#include <cstdint>

namespace Platform {

class ProximitySensor {
 public:
  using Handle = intptr_t;
  static constexpr Handle kInvalid = -1;
  static constexpr size_t kRecordSize = 28;
  // Called on the sensor's thread with one data record of length bytes.
  using Callback = void (*)(void* context, const uint8_t* record, size_t length);

  virtual ~ProximitySensor() = default;
  // A handle, or kInvalid.
  virtual Handle open(int32_t kind, int32_t flags);
  virtual int32_t start(Handle handle, Callback callback, void* context, uint32_t interval, int32_t flags);
  // After it returns the callback is not called again.
  virtual int32_t stop(Handle handle);
  virtual int32_t close(Handle handle);

  // The simulated phone's sensor (none).
  static ProximitySensor& simulated();
};

}  // namespace Platform
