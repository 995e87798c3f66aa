// Sign-in, stack set-up, P-CSCF discovery, REGISTER and retry scheduling,
// sign-out and the packet trace.
#include "Enablers/Client/impl/SIPClientImpl.h"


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

void SIPClientImpl::performPcscfDiscovery(uint32_t delayMs) {
  if (delayMs > 0) {
    armTimer(m_domainDiscoveryTimer, delayMs, 0);
    return;
  }
  SAL_LOG_WARN(getClientLog, "P-CSCF discovery is not available in this build");
}

void SIPClientImpl::retryRegistration(int32_t delaySeconds, int32_t action) {
  m_reRegisterAction = action;
  armTimer(m_reRegisterTimer, uint32_t(delaySeconds) * 1000, action);
}

SAL::SmartPtr<SAL::PcapFile> SIPClientImpl::getClientPcapTrace() {
  if (m_packetTrace && m_packetTrace->isOpen()) return m_packetTrace;
  return nullptr;
}

void SIPClientImpl::SignIn(uint16_t port) {
  (void)port;
  notAvailable("SIP::SIPClientImpl::SignIn");
}
SAL::SmartPtr<SAL::PcapFile> SIPClientImpl::setClientPcapTrace(const char* path) {
  (void)path;
  notAvailable("SIP::SIPClientImpl::setClientPcapTrace");
  return nullptr;
}
void SIPClientImpl::stopClientPcapTrace() { m_packetTrace.clear(); }
void SIPClientImpl::SignOut() { notAvailable("SIP::SIPClientImpl::SignOut"); }
void SIPClientImpl::signOutNeedMoreTime(const char* enabler) {
  (void)enabler;
  notAvailable("SIP::SIPClientImpl::signOutNeedMoreTime");
}
void SIPClientImpl::signOutDone(const char* enabler) {
  (void)enabler;
  notAvailable("SIP::SIPClientImpl::signOutDone");
}
void SIPClientImpl::onProxyResolved() {}
void SIPClientImpl::onResolveFailure(int code) { (void)code; }
void SIPClientImpl::onResolveTimedOut() {}
void SIPClientImpl::onProxyFound(int transport, const Uri& proxy, const aString& tlsServerName, int index) {
  (void)transport;
  (void)proxy;
  (void)tlsServerName;
  (void)index;
}

}  // namespace SIP
