#pragma once
// The phone's contact store, as the capability publisher reaches it: a
// callback through which the store asks about a batch of contacts, and the
// call that hands it the capability values (1 or 2) of some contacts. The
// default store is the simulated phone's: it accepts both and drops them.
// Tests give their own.
//
// Contract: after setCallback(nullptr, nullptr) returns, no new call of the
// old callback begins (one in progress may still run).
#include <cstdint>

namespace Platform {

class PhoneContactStore {
 public:
  struct Capability {
    const char16_t* contact;
    int32_t capability;
  };
  // Called on the store's thread with count contact identifiers.
  using Callback = void (*)(void* context, uint32_t count, const char16_t* const* contacts);

  virtual ~PhoneContactStore() = default;
  // Registers the callback and its context; (null, null) removes it.
  virtual int32_t setCallback(Callback callback, void* context);
  // The entries and their texts need to live only for the call.
  virtual int32_t setCapability(uint32_t count, const Capability* entries);

  static PhoneContactStore& simulated();
};

}  // namespace Platform
