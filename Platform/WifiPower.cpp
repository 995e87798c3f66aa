/*
 * Grants requests with a fixed handle, switches nothing, and shares one instance.
 */
#include "Platform/WifiPower.h"

namespace Platform {

bool WifiPower::setActive(Handle& handle) {
  handle = 1;
  return true;
}

void WifiPower::setDormant(Handle) {}

WifiPower& WifiPower::simulated() {
  static WifiPower power;
  return power;
}

}  // namespace Platform
