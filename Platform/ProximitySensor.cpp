/*
 * Every base call fails, open with kInvalid and the rest with -1, so no callback is stored or run
 * unless a subclass overrides them.
 */
#include "Platform/ProximitySensor.h"

namespace Platform {

ProximitySensor::Handle ProximitySensor::open(int32_t, int32_t) { return kInvalid; }
int32_t ProximitySensor::start(Handle, Callback, void*, uint32_t, int32_t) { return -1; }
int32_t ProximitySensor::stop(Handle) { return -1; }
int32_t ProximitySensor::close(Handle) { return -1; }

ProximitySensor& ProximitySensor::simulated() {
  static ProximitySensor sensor;
  return sensor;
}

}  // namespace Platform
