/*
 * Stores and reads back configuration values in memory, with nothing written to disk. Apart from
 * StoreConfigValue, which touches no field, each method here holds m_lock for its whole body, so a
 * store and a read on different threads cannot overlap.
 */
#include "RcseService/RcseServiceStandIns.h"

#include "RcseService/RcseTrace.h"

int32_t RcseConfigurationStandIn::Bearer() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_bearer;
}

int32_t RcseConfigurationStandIn::Connection() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_connection;
}

bool RcseConfigurationStandIn::Roaming() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_roaming;
}

// Traces the key alone; the value is neither kept nor written to the trace.
void RcseConfigurationStandIn::StoreConfigValue(const char* key, const char*) {
  RCSE_TRACE_LINE("RcseConfigurationStandIn::StoreConfigValue", "key " << (key ? key : "(null)"));
}

// A null text is stored as an empty one, as in the other text stores below.
void RcseConfigurationStandIn::StoreIMSI(const char* text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_imsi = text ? text : "";
}

void RcseConfigurationStandIn::StoreIMEI(const char* text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_imei = text ? text : "";
}

void RcseConfigurationStandIn::StoreSIMMSISDN(const char* text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_simMsisdn = text ? text : "";
}

void RcseConfigurationStandIn::StoreBearer(int32_t bearer) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_bearer = bearer;
}

void RcseConfigurationStandIn::StoreConnection(int32_t state) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_connection = state;
}

void RcseConfigurationStandIn::StoreRoaming(bool roaming) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_roaming = roaming;
}

void RcseConfigurationStandIn::StoreHubGuid(const char* text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_hubGuid = text ? text : "";
}

// Returns a copy made under the lock, so a later StoreHubGuid cannot change the text the caller
// holds.
std::string RcseConfigurationStandIn::GetHubGuid() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_hubGuid;
}
