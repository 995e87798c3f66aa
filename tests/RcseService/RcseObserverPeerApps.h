#pragma once
// The applications, the capability monitor and the service in one object,
// for observer tests against real enablers: the observer starts as soon as
// it is initialised, the service is always ready.

#include <atomic>

#include "RcseEventCapture.h"
#include "RcseObserverDoubles.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseVsApplication.h"

namespace observertest {

struct PeerApps : RcseChatApplication, RcseVsApplication, RcseCapabilityMonitor, RcseObserverCallback {
  explicit PeerApps(eventtest::CapturingSender& sender)
      : RcseChatApplication(sender), RcseVsApplication(nullptr, sender, DiscardingPath::instance()) {}
  std::atomic<RcseObserver*> observer{nullptr};
  void EnsureWifi() override {}
  bool IsResourcesReserved() override { return true; }
  bool IsFlightMode() override { return false; }
  bool HasPacketData() override { return true; }
  void OnServiceReady() override {}
  void OnRcseObserverInitialized(RcseObserverCommands*, RcseVsCommands*, RcseObserverServices*) override {
    if (RcseObserver* o = observer.load()) o->Start();
  }
  void OnRcseObserverUnInitialized() override {}
  using RcseCapabilityMonitor::OnRcseObserverReady;
  void OnRcseObserverReady(bool) override {}
};

}  // namespace observertest
