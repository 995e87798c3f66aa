// REGISTER outcomes and the registration operations of the client.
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

void SIPClientImpl::onEuaAccepted() {
  if (m_provisioning) m_provisioning->onEuaAccepted();
}
void SIPClientImpl::onEuaRejected() {
  if (m_provisioning) m_provisioning->onEuaRejected();
}
void SIPClientImpl::refreshRegistration() { notAvailable("SIP::SIPClientImpl::refreshRegistration"); }
void SIPClientImpl::initialRegistration() { notAvailable("SIP::SIPClientImpl::initialRegistration"); }
void SIPClientImpl::abandonRegistration() { notAvailable("SIP::SIPClientImpl::abandonRegistration"); }
void SIPClientImpl::unregisterContacts(const SAL::SmartPtr<SIPStackIdentity>& identity,
                                       const SAL::Array<Uri>& contacts) {
  (void)identity;
  (void)contacts;
  notAvailable("SIP::SIPClientImpl::unregisterContacts");
}
void SIPClientImpl::reRegister(bool newCallId) {
  (void)newCallId;
  notAvailable("SIP::SIPClientImpl::reRegister");
}
void SIPClientImpl::onRegistrationSuccessful(MessagePtr& response, int expires) {
  (void)response;
  (void)expires;
}
void SIPClientImpl::onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) { (void)bindings; }
bool SIPClientImpl::onRegistrationFailed(MessagePtr& response) {
  (void)response;
  notAvailable("SIP::SIPClientImpl::onRegistrationFailed");
  return false;
}
void SIPClientImpl::onRegistrationUpdated() {}
void SIPClientImpl::onRegistrationRefreshed(MessagePtr& response, int expires) {
  (void)response;
  (void)expires;
}

}  // namespace SIP
