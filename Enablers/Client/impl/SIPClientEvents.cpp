// Network, SIM, transport and stack events; technology changes and proxy
// re-discovery.
#include "Enablers/Client/impl/SIPClientImpl.h"

#include "Enablers/Client/impl/OperatorTable.h"
#include "SAL/OS/Device.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

using SAL::ConfigurationStore;

namespace SIP {

namespace {
void notAvailable(const char* what) {
  if (SAL::Logger* logger = getClientLog(SAL::LOG_WARN))
    logger->log(SAL::LOG_WARN, "%s(): not available in this build", what);
}
}  // namespace

namespace {
// The last non-empty SIM and serving-network countries, process-wide.
SAL::Mutex g_countriesLock;
aString g_lastSimCountry;
aString g_lastOperatorCountry;

aString countryOfMccMnc(const aString& mccMnc) {
  if (mccMnc.length() < 3) return aString();
  return getCountryOfMcc(mccMnc.mid(0, 3).c_str());
}
}  // namespace

void SIPClientImpl::onSimOrCarrierChanged() {
  aString simCountry = countryOfMccMnc(SAL::Device::getMccMnc());
  aString operatorCountry = countryOfMccMnc(SAL::Device::getMccMncOperator());
  SAL_LOG_INFO(getClientLog, "%s(): sim_country=%s, op_country=%s", __func__, simCountry.c_str(),
               operatorCountry.c_str());
  {
    SAL::MutexLock lock(g_countriesLock);
    if (simCountry.isEmpty())
      simCountry = g_lastSimCountry;
    else
      g_lastSimCountry = simCountry;
    if (operatorCountry.isEmpty())
      operatorCountry = g_lastOperatorCountry;
    else
      g_lastOperatorCountry = operatorCountry;
  }
  if (simCountry.isEmpty()) simCountry = ConfigurationStore::getString("IsoCountry", "");
  if (operatorCountry.isEmpty()) operatorCountry = simCountry;
  SAL::SmartPtr<UriFormatterImpl> formatter;
  {
    SAL::MutexLock lock(m_uriFormatterLock);
    formatter = m_uriFormatter;
  }
  if (formatter) formatter->setCountries(simCountry.c_str(), operatorCountry.c_str());
}

void SIPClientImpl::onConnectionEvent(int32_t event, int32_t value) {
  SAL_LOG_DEBUG(getClientLog, "event %d, value %d", event, value);
}
void SIPClientImpl::rediscoverProxies(bool unconditionally, int32_t value) {
  (void)unconditionally;
  (void)value;
  notAvailable("SIP::SIPClientImpl::rediscoverProxies");
}
void SIPClientImpl::onUnhandledMessage(MessagePtr message) { (void)message; }
void SIPClientImpl::onDisconnected(SIPTransport* transport, const SAL::Host& remote) {
  (void)transport;
  (void)remote;
}
void SIPClientImpl::onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) {
  (void)transport;
  (void)remote;
  (void)local;
}
void SIPClientImpl::onSslError(const SAL::Host& remote, int error) {
  (void)remote;
  (void)error;
}
void SIPClientImpl::onMediaSessionEvent(const MediaSessionEvent& event) {
  SAL_LOG_DEBUG(getClientLog, "event %d for %s", event.kind, event.remoteUri.getAddress(true).c_str());
}
void SIPClientImpl::onStackEvent(int event) { SAL_LOG_DEBUG(getClientLog, "event %d", event); }
void SIPClientImpl::onMobileTechnologyChanged(int32_t technology, bool roaming) {
  SAL_LOG_DEBUG(getClientLog, "technology %d, roaming %d", technology, int(roaming));
}
void SIPClientImpl::onAccessNetworkInfoChanged(const SAL::aString& info) {
  if (m_stack) m_stack->setAccessNetworkInfo(info.c_str());
}
void SIPClientImpl::onRoutingChanged() {}
void SIPClientImpl::onServiceSchemeChanged() {}

}  // namespace SIP
