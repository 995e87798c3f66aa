/*
 * Both base methods ignore their arguments and return 0; one shared instance is built on first
 * use.
 */
#include "Platform/PhoneContactStore.h"

namespace Platform {

int32_t PhoneContactStore::setCallback(Callback, void*) { return 0; }
int32_t PhoneContactStore::setCapability(uint32_t, const Capability*) { return 0; }

PhoneContactStore& PhoneContactStore::simulated() {
  static PhoneContactStore store;
  return store;
}

}  // namespace Platform
