#pragma once
// Feeds the SIP client from the platform's network-event dispatcher: the
// netlink monitor's address changes and the device's bearer, connection,
// SIM, carrier, technology, roaming and access-network facts. The client
// creates no monitor of its own; the service host creates one of these per
// client, attaches it, and destroys it (which detaches it) before it quits
// the client.
//
// The sink operations run on the posting thread (the netlink monitor's
// thread for address changes, the phone side's or a test's thread for the
// rest), one at a time, as the dispatcher delivers them.
#include <atomic>
#include <cstdint>
#include <string>

#include "Enablers/Client/impl/SIPClient.h"
#include "Platform/NetworkEvents.h"
#include "SAL/Containers/SmartPtr.h"

namespace SIP {

class ClientNetworkEvents : public Platform::NetworkEventSink {
 public:
  explicit ClientNetworkEvents(const SAL::SmartPtr<SIPClient>& client);
  // Detaches first: once the destructor has begun no event reaches the client.
  ~ClientNetworkEvents() override;
  ClientNetworkEvents(const ClientNetworkEvents&) = delete;
  ClientNetworkEvents& operator=(const ClientNetworkEvents&) = delete;

  // Takes the dispatcher's one sink place; false when another sink holds it.
  bool attach();
  // Leaves it; returns after a delivery in progress on another thread ended.
  void detach();
  bool isAttached() const { return m_attached; }

  // Connection event with its detail: the client's onConnectionEvent.
  void onConnectionEvent(int32_t event, int32_t detail) override;
  // Stores both MCC-MNC texts in the device-information store ("" stored as
  // "000000", not known), then the client's onSimOrCarrierChanged.
  void onSimOrCarrierChanged(const std::string& simMccMnc, const std::string& operatorMccMnc) override;
  // The client's setNetworkTechnology.
  void onNetworkTechnology(int32_t technology, bool roaming) override;
  // The client's setNetworkInfo.
  void onAccessNetworkInfo(const std::string& text) override;

 private:
  const SAL::SmartPtr<SIPClient> m_client;
  std::atomic<bool> m_attached{false};
};

}  // namespace SIP
