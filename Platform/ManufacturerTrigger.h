#pragma once
// The device-manufacturer notification trigger: how the phone side asks the
// platform to wake an application by a trigger name. Simulated: each raise
// is counted with its name, and the answer is 0 (S_OK). Safe from any
// thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace Platform {

int32_t raiseDeviceManufacturerNotificationTrigger(std::u16string_view name);

// For tests and tools: raises so far, and the last name raised.
uint32_t manufacturerTriggerCount();
std::u16string lastManufacturerTrigger();

}  // namespace Platform
