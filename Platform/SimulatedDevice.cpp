#include "Platform/SimulatedDevice.h"

#include "Platform/NetworkEvents.h"

namespace Platform {

bool SimulatedDevice::isBearer(int32_t value) {
  switch (value) {
    case 0:
    case 20:
    case 25:
    case 30:
    case 35:
    case 40:
    case 100:
      return true;
    default:
      return false;
  }
}

bool SimulatedDevice::isMccMnc(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() != 5 && text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool SimulatedDevice::setBearer(int32_t bearer) {
  if (!isBearer(bearer)) return false;
  bool roaming;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bearer == bearer) return true;
    m_bearer = bearer;
    roaming = m_roaming;
  }
  NetworkEvents::postNetworkTechnology(bearer, roaming);
  NetworkEvents::postConnectionEvent(ConnectionEvent::kConfigurationChanged, 0);
  return true;
}

bool SimulatedDevice::setRoaming(bool roaming) {
  int32_t bearer;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_roaming == roaming) return true;
    m_roaming = roaming;
    bearer = m_bearer;
  }
  NetworkEvents::postNetworkTechnology(bearer, roaming);
  return true;
}

bool SimulatedDevice::setDataConnection(bool connected) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_connected == connected) return true;
    m_connected = connected;
  }
  NetworkEvents::postConnectionEvent(connected ? ConnectionEvent::kConnected : ConnectionEvent::kNoDataConnection, 0);
  return true;
}

bool SimulatedDevice::setSimMccMnc(std::string_view mccMnc) { return changeMccMnc(&mccMnc, nullptr); }

bool SimulatedDevice::setOperatorMccMnc(std::string_view mccMnc) { return changeMccMnc(nullptr, &mccMnc); }

bool SimulatedDevice::setSimAndOperator(std::string_view simMccMnc, std::string_view operatorMccMnc) {
  return changeMccMnc(&simMccMnc, &operatorMccMnc);
}

bool SimulatedDevice::changeMccMnc(const std::string_view* sim, const std::string_view* op) {
  if ((sim && !isMccMnc(*sim)) || (op && !isMccMnc(*op))) return false;
  std::string simText, opText;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    simText = sim ? std::string(*sim) : m_simMccMnc;
    opText = op ? std::string(*op) : m_operatorMccMnc;
    if (m_simMccMnc == simText && m_operatorMccMnc == opText) return true;
    m_simMccMnc = simText;
    m_operatorMccMnc = opText;
  }
  NetworkEvents::postSimOrCarrierChanged(simText, opText);
  return true;
}

bool SimulatedDevice::setAccessNetworkInfo(std::string_view text) {
  // The text travels into a SIP header: no line breaks or NULs.
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  std::string info(text);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_accessNetworkInfo == info) return true;
    m_accessNetworkInfo = info;
  }
  NetworkEvents::postAccessNetworkInfo(info);
  return true;
}

int32_t SimulatedDevice::bearer() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bearer;
}

bool SimulatedDevice::roaming() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_roaming;
}

bool SimulatedDevice::dataConnection() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connected;
}

std::string SimulatedDevice::simMccMnc() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_simMccMnc;
}

std::string SimulatedDevice::operatorMccMnc() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_operatorMccMnc;
}

std::string SimulatedDevice::accessNetworkInfo() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_accessNetworkInfo;
}

}  // namespace Platform
