/*
 * Lets a library plug in the capabilities enabler at run time through one process-wide function
 * pointer, which is atomic because installing and creating may happen on different threads.
 */
#include "Enablers/Client/impl/CapabilityManagers.h"

#include <atomic>

namespace RCS {

namespace {
std::atomic<RcseCapabilities::Factory> g_factory{nullptr};
}  // namespace

void RcseCapabilities::setFactory(Factory factory) { g_factory.store(factory); }

SAL::SmartPtr<RcseCapabilities> RcseCapabilities::create(SIP::SIPClient* client,
                                                         OptionsManagerImpl* optionsManager) {
  SAL::SmartPtr<RcseCapabilities> out;
  // Loaded once, so the null test and the call use the same pointer.
  if (const Factory factory = g_factory.load()) factory(out, client, optionsManager);
  return out;
}

}  // namespace RCS
