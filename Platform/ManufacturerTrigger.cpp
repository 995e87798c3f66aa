/*
 * Records each raise as a count and a latest name, changed together under one mutex. The readers
 * take the same mutex and answer with copies, so a later raise cannot alter what a caller holds.
 */
#include "Platform/ManufacturerTrigger.h"

#include <mutex>

namespace Platform {

namespace {
std::mutex g_lock;
uint32_t g_count = 0;        // guarded by g_lock
std::u16string g_lastName;   // guarded by g_lock
}  // namespace

int32_t raiseDeviceManufacturerNotificationTrigger(std::u16string_view name) {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_count;
  g_lastName = std::u16string(name);
  return 0;
}

uint32_t manufacturerTriggerCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_count;
}

std::u16string lastManufacturerTrigger() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lastName;
}

}  // namespace Platform
