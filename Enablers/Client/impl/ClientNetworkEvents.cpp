/*
 * Passes platform network events on to one SIP client, on whichever thread delivers them. Events
 * arrive only between attach and detach, and the held reference keeps the client alive for that
 * time. SIM and carrier changes take one more step, through the device store, before the client
 * hears of them.
 */
#include "Enablers/Client/impl/ClientNetworkEvents.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"

SAL_LOG_CHANNEL(getEventsLog, "sip.ua.client.netevents")

namespace SIP {

namespace {
// The device store's text for an MCC-MNC that is not known.
const char* storedMccMnc(const std::string& text) { return text.empty() ? "000000" : text.c_str(); }
}  // namespace

ClientNetworkEvents::ClientNetworkEvents(const SAL::SmartPtr<SIPClient>& client) : m_client(client) {}

ClientNetworkEvents::~ClientNetworkEvents() { detach(); }

bool ClientNetworkEvents::attach() {
  // The event methods use m_client without a check; refusing to attach without a client is what
  // allows that.
  if (!m_client) return false;
  if (!Platform::NetworkEvents::attach(this)) {
    SAL_LOG_WARN(getEventsLog, "another sink receives the network events");
    return false;
  }
  m_attached = true;
  return true;
}

void ClientNetworkEvents::detach() {
  Platform::NetworkEvents::detach(this);
  m_attached = false;
}

void ClientNetworkEvents::onConnectionEvent(int32_t event, int32_t detail) {
  SAL_LOG_DEBUG(getEventsLog, "%d, %d", event, detail);
  m_client->onConnectionEvent(event, detail);
}

void ClientNetworkEvents::onSimOrCarrierChanged(const std::string& simMccMnc, const std::string& operatorMccMnc) {
  SAL_LOG_DEBUG(getEventsLog, "SIM %s, network %s", storedMccMnc(simMccMnc),
                storedMccMnc(operatorMccMnc));
  // Both codes are stored before the client is told, so that it finds the new values if it reads
  // the store in its handler.
  RcseStack::StoreMccMnc(storedMccMnc(simMccMnc));
  RcseStack::StoreOpMccMnc(storedMccMnc(operatorMccMnc));
  m_client->onSimOrCarrierChanged();
}

void ClientNetworkEvents::onNetworkTechnology(int32_t technology, bool roaming) {
  SAL_LOG_DEBUG(getEventsLog, "%d, roaming %d", technology, int(roaming));
  m_client->setNetworkTechnology(technology, roaming);
}

void ClientNetworkEvents::onAccessNetworkInfo(const std::string& text) {
  SAL_LOG_DEBUG(getEventsLog, "%s", text.c_str());
  m_client->setNetworkInfo(text.c_str());
}

}  // namespace SIP
