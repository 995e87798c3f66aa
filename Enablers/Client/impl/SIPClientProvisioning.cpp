// The client's side of provisioning: binding, starting, applying
// documents, turning provisioned values into stack settings, and the
// provisioning object's callbacks.
#include "Enablers/Client/impl/SIPClientImpl.h"

#include "Enablers/Client/impl/RcseAutoconfig.h"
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
// Hands the client's state changes to the auto-configuration object, which
// is not a client-state listener itself. Called on the client's threads.
class AutoconfigStateForwarder : public ClientStateListener {
 public:
  explicit AutoconfigStateForwarder(RCS::RcseAutoconfig* target) : m_target(target) {}
  void onClientStateChange(int32_t oldState, int32_t newState) override {
    m_target->onClientStateChange(oldState, newState);
  }

 private:
  SAL::SmartPtr<RCS::RcseAutoconfig> m_target;
};

}  // namespace

void SIPClientImpl::initProvisioning(const char* imsi) {
  SAL_LOG_INFO(getClientLog, "");
  m_pendingMessage.flags = 0;
  SAL::SmartPtr<Provisioning> provisioning = m_provisioning;
  if (!provisioning) return;
  int32_t result = 0;
  if (auto* autoconfig = dynamic_cast<RCS::RcseAutoconfig*>(provisioning.get())) {
    // Auto-configuration borrows the client's clock, technology tracker and
    // HTTP time-out, and follows the client's state.
    RCS::RcseAutoconfig::Environment environment;
    environment.timers = m_timerManager;
    environment.technology = m_technologyTracker;
    environment.httpTimeoutMs = m_operatorSettings.httpRequestTimeout;
    autoconfig->setEnvironment(environment);
    if (!m_autoconfigForwarder) {
      m_autoconfigForwarder.attach(new AutoconfigStateForwarder(autoconfig));
      addHandler(m_autoconfigForwarder.get());
    }
    result = autoconfig->init(environment, (imsi && *imsi) ? imsi : nullptr);
  } else {
    result = provisioning->init();
  }
  if (result != 0) SAL_LOG_WARN(getClientLog, "Provisioning init failed - can't load identity");
}

bool SIPClientImpl::getPendingMessage(SAL::aString& firstText, SAL::aString& secondText, uint32_t& flags) {
  if (!(m_pendingMessage.flags & 1)) return false;
  firstText = m_pendingMessage.text;
  secondText = m_pendingMessage.title;
  flags = m_pendingMessage.flags;
  return true;
}

void SIPClientImpl::applyProvisioningFile(const char* path) {
  (void)path;
  notAvailable("SIP::SIPClientImpl::applyProvisioningFile");
}
void SIPClientImpl::applyProvisioningDocument(TiXmlDocument& document) {
  (void)document;
  notAvailable("SIP::SIPClientImpl::applyProvisioningDocument");
}
void SIPClientImpl::provisioning() { notAvailable("SIP::SIPClientImpl::provisioning"); }
void SIPClientImpl::resetProvisioning() { notAvailable("SIP::SIPClientImpl::resetProvisioning"); }
void SIPClientImpl::onReprovisionSms(const char* privateIdentity) {
  (void)privateIdentity;
  notAvailable("SIP::SIPClientImpl::onReprovisionSms");
}
void SIPClientImpl::onProvisioningSucceeded() {
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onProvisioningSucceeded();
}
void SIPClientImpl::onProvisioningDocument(const TiXmlDocument& document) {
  if (m_configuration) m_configuration->setDocument(document);
}
void SIPClientImpl::onProvisioningFailed(int32_t code, const ProvisioningMessage& message) {
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onProvisioningFailed(code, message);
}
void SIPClientImpl::showProvisioningEua(const ProvisioningMessage& message) {
  m_pendingMessage = message;
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
    handler->onAutoconfigMessage(message.title, message.text, message.flags);
}
void SIPClientImpl::showSystemMessage(const ProvisioningMessage& message) {
  m_pendingMessage = message;
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
    handler->onSystemMessage(message.title, message.text, message.flags);
}
int32_t SIPClientImpl::isNetworkAccessAvailable(const SAL::aString& url, int32_t flag) {
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  if (!handler) {
    SAL_LOG_WARN(getClientLog, "No ClientHandler defined");
    return 0;
  }
  return handler->ensureNetworkAccess(url, flag);
}
void SIPClientImpl::onValidationSucceeded() { m_waitReason = -1; }
void SIPClientImpl::onValidationFailed(int32_t code, const ProvisioningMessage& message) {
  (void)code;
  m_pendingMessage = message;
}
void SIPClientImpl::onMsisdnRequired(int32_t deviceKind) {
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onMsisdnRequired(deviceKind);
}
void SIPClientImpl::onOtpRequired(int32_t value) {
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler()) handler->onOtpRequired(value);
}
void SIPClientImpl::onProvisioningTimingOut() {
  if (SAL::SmartPtr<ClientHandler> handler = clientHandler())
    handler->onSignInTimingOut(getState(), ACTIVITY_PROVISIONING_HTTP);
}
int32_t SIPClientImpl::onOpenWebPage(const SAL::aString& url, int32_t protocol) {
  SAL::SmartPtr<ClientHandler> handler = clientHandler();
  return handler ? int32_t(handler->onWebPage(url, protocol)) : 0;
}

}  // namespace SIP
