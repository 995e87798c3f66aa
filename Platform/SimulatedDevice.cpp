/*
 * Keeps the phone's state under one mutex and turns real changes into dispatcher posts. A posting
 * setter compares and stores under the lock, keeps what the post needs in locals, and posts once
 * the lock is released. The identity setters only check and store. load feeds a text file through
 * these same setters, so its values meet the same checks and cause the same posts as direct calls.
 */
#include "Platform/SimulatedDevice.h"

#include <fstream>

#include "Platform/DataRoot.h"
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
  // A three-digit MCC plus a two- or three-digit MNC: "00101" and "001001" pass, "0010" does not.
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
    // True means the value was accepted, not that it changed.
    if (m_bearer == bearer) return true;
    m_bearer = bearer;
    // Read under the same lock as the store, so the post pairs the new bearer with the roaming
    // state of that moment.
    roaming = m_roaming;
  }
  // Technology goes first, so a sink handling the configuration change has already been told the
  // new bearer.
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
  // Both texts are checked before either is stored, so one bad text leaves the pair untouched.
  if ((sim && !isMccMnc(*sim)) || (op && !isMccMnc(*op))) return false;
  std::string simText, opText;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A null side takes its stored text, so the comparison and the post below always work on a
    // full pair.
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
  // This copy serves the comparison, the store and the post, which runs unlocked and so must not
  // read the member.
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

namespace {

// True for empty text, so callers that need a digit must check for emptiness themselves.
bool allDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Strips carriage returns too, so files with CRLF line ends work: " 40\r" has begin 1 and end 2,
// which gives "40".
std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

bool SimulatedDevice::setImsi(std::string_view imsi) {
  if (!imsi.empty() && (imsi.size() < 6 || imsi.size() > 15 || !allDigits(imsi))) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_imsi = std::string(imsi);
  return true;
}

bool SimulatedDevice::setImei(std::string_view imei) {
  // No separate test for empty is needed, because allDigits accepts it.
  if (imei.size() > 17 || !allDigits(imei)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_imei = std::string(imei);
  return true;
}

bool SimulatedDevice::setSimMsisdn(std::string_view msisdn) {
  if (msisdn.size() > 49) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
  // would be refused.
  for (char c : msisdn)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_simMsisdn = std::string(msisdn);
  return true;
}

std::string SimulatedDevice::imsi() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_imsi;
}

std::string SimulatedDevice::imei() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_imei;
}

std::string SimulatedDevice::simMsisdn() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_simMsisdn;
}

std::string SimulatedDevice::defaultConfigPath() { return folderPathWithSlash(Folder::AppLocal) + "device.conf"; }

// Lines take effect one by one in file order, so a repeated key ends with its last valid value.
// Setter results are ignored: a refused value or unknown key is skipped, and true only means the
// file could be opened.
bool SimulatedDevice::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // The cut applies anywhere in the line, so a value cannot contain '#'.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    // Splits at the first '='; later ones stay in the value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    // Any other text, including an empty value or "TRUE", counts as false, so "connected="
    // switches the connection off.
    const bool flag = value == "1" || value == "true" || value == "yes";
    if (key == "imsi") {
      setImsi(value);
    } else if (key == "imei") {
      setImei(value);
    } else if (key == "msisdn") {
      setSimMsisdn(value);
    } else if (key == "bearer") {
      // std::stoi throws on empty or overflowing input; these checks rule out both. "040" becomes
      // 40 and is accepted, "1000" is skipped for its length, and "50" gets through here but
      // setBearer refuses it.
      if (!value.empty() && value.size() <= 3 && allDigits(value)) setBearer(std::stoi(value));
    } else if (key == "connected") {
      setDataConnection(flag);
    } else if (key == "roaming") {
      setRoaming(flag);
    } else if (key == "mccmnc") {
      setSimMccMnc(value);
    } else if (key == "opmccmnc") {
      setOperatorMccMnc(value);
    }
  }
  return true;
}

}  // namespace Platform
